#ifndef QUENDAL_BANMAN_H
#define QUENDAL_BANMAN_H

#include <common/bloom.h>
#include <netaddress.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/sync.h>
#include <util/translation.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class NodeUiSignals;

/** Default length of a ban, in seconds (the "-bantime" option). */
inline constexpr int64_t DEFAULT_MISBEHAVING_BANTIME{60 * 60 * 24};
/** How often the scheduler writes the ban list. */
inline constexpr std::chrono::minutes DUMP_BANS_INTERVAL{15};

/** One ban: when it was set and when it ends, in seconds since the epoch. */
class CBanEntry
{
public:
    static constexpr int CURRENT_VERSION{1};
    int32_t version{CURRENT_VERSION};
    int64_t created{0};
    int64_t ban_until{0};

    CBanEntry() = default;
    explicit CBanEntry(int64_t create_time) : created{create_time} {}
    /** From a ban-list object; throws std::runtime_error on a missing or
     *  non-integer member. */
    explicit CBanEntry(const UniValue& json);

    /** "version", "ban_created" and "banned_until". */
    UniValue AsJson() const;
};

using BanMap = std::map<CSubNet, CBanEntry>;

/** The ban map as the "banned_nets" array, each entry with its "address". */
UniValue BanMapAsJson(const BanMap& bans);
/** Adds the entries of a "banned_nets" value to bans. Entries of an unknown
 *  version, an unparseable address or a malformed shape are dropped with an
 *  info line; throws std::runtime_error when the value is no array or object. */
void BanMapFromJson(const UniValue& bans_json, BanMap& bans);

/** The ban list file, "<base>.json"; "<base>.dat" of an older format only
 *  draws a warning. */
class CBanDB
{
public:
    explicit CBanDB(fs::path ban_list_path);
    /** True when the file was read and parsed; false when it is missing. An
     *  error saying why when something is there that cannot be read (no
     *  permission, not a regular file, too large, damaged content; bans may
     *  then hold part of it): it must then be kept (SetAside). */
    util::Result<bool> Read(BanMap& bans);
    /** Moves what stands at the list's path aside (SetAsideUnreadableFile),
     *  so that a fresh list can be written; its new path, or no value with
     *  error saying why. */
    std::optional<fs::path> SetAside(std::string& error);
    const fs::path& JsonPath() const { return m_json_path; }
    /** Writes a temporary file, commits it and renames it over the list, so a
     *  crash never leaves half a list. True on success; else error, when
     *  given, says why, naming the list. */
    bool Write(const BanMap& bans, std::string* error = nullptr);

private:
    const fs::path m_legacy_path;
    const fs::path m_json_path;
};

/** Explicit bans (persistent, by subnet, until an end time) and
 *  discouragement (volatile, by address, in a rolling filter). Safe from any
 *  thread. */
class BanMan
{
public:
    /** Loads the list from ban_file (the base path, without extension) and
     *  writes it back when anything changed. ui may be null; write_failed,
     *  when set, is told why a write of the list failed, to stop the node. */
    BanMan(fs::path ban_file, NodeUiSignals* ui, int64_t default_ban_time,
           std::function<void(const std::string&)> write_failed = {});
    ~BanMan();
    BanMan(const BanMan&) = delete;
    BanMan& operator=(const BanMan&) = delete;

    /** Bans for ban_time_offset seconds, or until that time when absolute;
     *  an offset of 0 or less means the default duration from now. A ban is
     *  never shortened. */
    void BanAddress(const CNetAddr& net_addr, int64_t ban_time_offset = 0, bool since_unix_epoch = false);
    void BanSubnet(const CSubNet& sub_net, int64_t ban_time_offset = 0, bool since_unix_epoch = false);
    /** False when that exact subnet is not banned. */
    bool LiftBan(const CSubNet& sub_net);
    bool LiftAddressBan(const CNetAddr& net_addr);
    void ClearAllBans();
    void DiscourageAddress(const CNetAddr& net_addr);
    void CopyBanMap(BanMap& banmap);
    /** Some banned subnet holds the address and its ban has not ended. */
    bool IsAddressBanned(const CNetAddr& net_addr);
    /** That exact subnet is banned. */
    bool IsSubnetBanned(const CSubNet& sub_net);
    bool IsAddressDiscouraged(const CNetAddr& net_addr);
    /** Writes the list when it changed since the last successful write;
     *  never when the list file could not be read. A failure goes to
     *  write_failed. */
    void DumpBanlist();
    /** The last write of the list failed: a change made since is not on
     *  disk, and the node is being stopped. */
    bool LastWriteFailed();
    /** Set when the list file is there but could neither be read nor moved
     *  out of the way: why, naming it. The file is then left as it is, and
     *  the owner should not go on without the bans it holds. (One that is
     *  moved aside gives a fresh, empty list.) */
    const std::optional<bilingual_str>& LoadError() const { return m_load_error; }

private:
    void LoadBanlist();
    /** Moves a list that could not be read out of the way (true); else sets
     *  m_load_error. Needs m_bans_mutex. */
    bool SetAsideUnreadList(const std::string& reason);
    /** Drops ended bans; needs m_bans_mutex. */
    void SweepBanned();
    void NotifyUi();

    Mutex m_bans_mutex;
    BanMap m_bans;
    bool m_dirty{false};
    bool m_write_failed_last{false};
    NodeUiSignals* const m_ui;
    const std::function<void(const std::string&)> m_write_failed;
    CBanDB m_store;
    const int64_t m_default_ban_seconds;
    std::optional<bilingual_str> m_load_error; // set once, by the constructor
    RollingBloomSet m_discouraged_filter{50000, 0.000001};
};

#endif // QUENDAL_BANMAN_H
