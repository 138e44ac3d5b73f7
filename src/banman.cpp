/*
 * Keeps the node's bans in memory and mirrors them to a JSON file. BanMan guards the map with
 * m_bans_mutex; a change sets m_dirty, and DumpBanlist then writes a snapshot through CBanDB,
 * setting the flag again if the write fails. Loading tells a missing file from an unreadable one,
 * which is moved aside rather than overwritten. Expired bans are removed lazily by SweepBanned, so
 * lookups compare the end time themselves. Discouraged addresses live in a separate filter that is
 * not part of the file.
 */
#include <banman.h>

#include <addrdb.h>

#include <common/file_text.h>
#include <common/settings.h>
#include <logging/logging.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <tinyformat/tinyformat.h>
#include <util/fs_helpers.h>
#include <util/time.h>
#include <util/translation.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

namespace {
// Serialises every dump, of all ban managers; taken before m_bans_mutex.
Mutex g_dump_mutex;

int64_t ElapsedMillis(SteadyTimePoint start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow() - start).count();
}
} // namespace

CBanEntry::CBanEntry(const UniValue& json)
{
    // Checking the type here lets the exception name the key at fault. BanMapFromJson catches it
    // and drops just that entry.
    const auto member = [&](const char* key) -> const UniValue& {
        const UniValue& v{json.find_member(key)};
        if (!v.is_number()) throw std::runtime_error(strprintf("%s is missing or not an integer", key));
        return v;
    };
    version = member("version").AsInteger<int32_t>();
    created = member("ban_created").AsInteger<int64_t>();
    ban_until = member("banned_until").AsInteger<int64_t>();
}

UniValue CBanEntry::AsJson() const
{
    UniValue json{UniValue::VOBJ};
    json.append_member("version", version);
    json.append_member("ban_created", created);
    json.append_member("banned_until", ban_until);
    return json;
}

UniValue BanMapAsJson(const BanMap& bans)
{
    UniValue array{UniValue::VARR};
    for (const auto& [subnet, entry] : bans) {
        UniValue j{entry.AsJson()};
        // The subnet is the map key and not part of the entry, so it is added here. BanMapFromJson
        // looks up these same member names; renaming one would make existing files unreadable.
        j.append_member("address", subnet.FormatSubnet());
        array.append(std::move(j));
    }
    return array;
}

void BanMapFromJson(const UniValue& bans_json, BanMap& bans)
{
    if (!bans_json.is_array() && !bans_json.is_object()) throw std::runtime_error("banned_nets is not an array");
    for (const UniValue& element : bans_json.element_values()) {
        try {
            // The version is checked before the other members are read, so an entry of another
            // version is skipped without assuming its layout.
            const UniValue& version{element.find_member("version")};
            if (!version.is_number()) throw std::runtime_error("version is missing or not an integer");
            const int32_t v{version.AsInteger<int32_t>()};
            if (v != CBanEntry::CURRENT_VERSION) {
                LogInfo("Dropping entry with unknown version (%s) from ban list\n", v);
                continue;
            }
            const std::string& text{element.find_member("address").get_str()};
            const CSubNet subnet{ParseSubNet(text)};
            if (!subnet.IsValidSubnet()) {
                LogInfo("Dropping entry with unparseable address or subnet (%s) from ban list\n", text);
                continue;
            }
            // The entry is parsed before the map is touched, so a bad one leaves no trace. If a
            // subnet appears twice, the later entry wins.
            bans.insert_or_assign(subnet, CBanEntry{element});
        } catch (const std::exception& e) {
            // One damaged entry must not cost every other ban.
            LogInfo("Dropping malformed entry (%s) from ban list\n", e.what());
        }
    }
}

// The extensions are appended, not substituted: a path ending in "my.list" gives "my.list.json".
CBanDB::CBanDB(fs::path ban_list_path)
    : m_legacy_path{fs::path{ban_list_path} += ".dat"}, m_json_path{fs::path{ban_list_path} += ".json"}
{
}

// There are three outcomes, and LoadBanlist treats each differently: true when a list was read,
// false when there is no file, and an error when a file is there but cannot be used.
util::Result<bool> CBanDB::Read(BanMap& bans)
{
    // A path that cannot be looked at (a loop of links) is there, not missing.
    if (std::error_code ec; fs::exists(m_legacy_path, ec) || ec) {
        LogWarning("banlist.dat ignored because it can only be read by Zolta Core version 22.x. Remove %s to silence "
                   "this warning.",
                   m_legacy_path);
    }
    const auto kept{[](const std::string& reason) -> util::Result<bool> {
        return util::Error{BilingualFromString(reason)};
    }};
    RegularFileContent content{ReadRegularFile(m_json_path, common::MAX_SETTINGS_FILE_SIZE)};
    if (!content.bytes) {
        // Only ENOENT counts as "no list yet". Any other failure is returned as an error, so that
        // the caller does not write a fresh list over a file that still exists.
        if (content.error == ENOENT) return false;
        return kept(content.reason);
    }
    // A damaged list (cut short by a full disk, or a hand edit) is kept too:
    // a fresh one written over it would lose every ban it still holds.
    std::map<std::string, common::SettingsValue, std::less<>> settings;
    std::vector<std::string> errors;
    if (!common::ParseSettingsJson(*content.bytes, m_json_path, settings, errors)) {
        // The text is parsed a second time only to choose the message: valid JSON of the wrong
        // shape, or not JSON at all.
        return kept(UniValue{}.parse_json(*content.bytes) ? "Not a JSON object of distinct members"
                                                          : "Not valid JSON (damaged or cut short)");
    }
    try {
        const auto it{settings.find("banned_nets")};
        // A missing member is passed on as a default UniValue, which leaves the type check in
        // BanMapFromJson to judge it.
        BanMapFromJson(it == settings.end() ? UniValue{} : it->second, bans);
    } catch (const std::runtime_error& e) {
        return kept(e.what());
    }
    return true;
}

std::optional<fs::path> CBanDB::SetAside(std::string& error)
{
    const auto now{std::chrono::system_clock::now().time_since_epoch()};
    return SetAsideUnreadableFile(m_json_path, std::chrono::duration_cast<std::chrono::seconds>(now).count(), error);
}

bool CBanDB::Write(const BanMap& bans, std::string* error)
{
    std::map<std::string, common::SettingsValue, std::less<>> settings{{"banned_nets", BanMapAsJson(bans)}};
    // Claim a temporary name exclusively, fill it, commit it and rename it
    // over the list: the old list survives any failure on the way.
    const auto [tmp, claimed]{CreateTemporaryFile(m_json_path.parent_path(), fs::PathToUtf8(m_json_path.filename()))};
    if (!claimed) {
        // Saved at once, because the logging and formatting that follow may change errno.
        const int err{errno};
        LogError("%s\n", strprintf("Error: Unable to open settings file %s for writing", fs::PathToUtf8(tmp)));
        if (error) *error = FileWriteError(m_json_path, ErrnoMessage(err));
        return false;
    }
    // The open handle served only to claim the name; WriteSettingsJson is given the path instead.
    std::fclose(claimed);
    std::error_code ec;
    std::vector<std::string> errors;
    // Cleared so that a non-zero value after a failure comes from this step; if it is still 0, a
    // fixed text is reported instead.
    errno = 0;
    if (!common::WriteSettingsJson(tmp, settings, errors)) {
        const int err{errno};
        for (const auto& text : errors) LogError("%s\n", text);
        fs::remove(tmp, ec);
        if (error) *error = FileWriteError(m_json_path, err != 0 ? ErrnoMessage(err) : "Cannot write the file");
        return false;
    }
    errno = 0;
    // Append mode gives a handle to commit without truncating what was just written.
    FILE* reopened{OpenPathFile(tmp, "ab")};
    const bool committed{reopened && FileCommit(reopened)};
    // Taken before fclose, which may overwrite errno.
    const int commit_err{errno};
    if (reopened && std::fclose(reopened) != 0) LogError("%s\n", strprintf("Error: Unable to close settings file %s", fs::PathToUtf8(tmp)));
    errno = 0;
    // The rename is tried only after a successful commit, so the old list is not replaced by data
    // that may not have reached the disk.
    if (!committed || !RenameReplacing(tmp, m_json_path)) {
        const int err{committed ? errno : commit_err};
        LogError("%s\n", strprintf("Error: Unable to write settings file %s", fs::PathToUtf8(m_json_path)));
        fs::remove(tmp, ec);
        const char* fallback{committed ? "Cannot copy the file into place" : "Cannot commit the file"};
        if (error) *error = FileWriteError(m_json_path, err != 0 ? ErrnoMessage(err) : fallback);
        return false;
    }
    return true;
}

BanMan::BanMan(fs::path ban_file, NodeUiSignals* ui, int64_t default_ban_time,
               std::function<void(const std::string&)> write_failed)
    : m_ui{ui}, m_write_failed{std::move(write_failed)}, m_store{std::move(ban_file)},
      m_default_ban_seconds{default_ban_time}
{
    // The order matters: loading may mark the list dirty, by sweeping expired bans or by starting
    // afresh, and the dump then brings the file up to date at once.
    LoadBanlist();
    DumpBanlist();
}

// A failing last write calls m_write_failed from here, so whatever that callback captures must
// outlive this object.
BanMan::~BanMan() { DumpBanlist(); }

void BanMan::NotifyUi()
{
    if (m_ui) m_ui->BanListChanged();
}

void BanMan::LoadBanlist()
{
    MutexLockScope<Mutex> lock{m_bans_mutex};
    if (m_ui) m_ui->InitMessage(TranslateLiteral(TranslatableText{"Loading banlist…"}));
    const auto start{SteadyNow()};
    const util::Result<bool> read{m_store.Read(m_bans)};
    if (read && *read) {
        SweepBanned();
        LogDebug(QDLog::NET, "Loaded %d banned node addresses/subnets  %dms\n", m_bans.size(), ElapsedMillis(start));
        return;
    }
    // A failed read may have filled part of the map. From here the list starts empty, whether the
    // file was missing or unusable.
    m_bans.clear();
    // A missing file needs no setting aside. If an unusable one cannot be moved, the method
    // returns before m_dirty is set, and m_load_error keeps DumpBanlist from writing over it.
    if (!read && !SetAsideUnreadList(util::ResultErrorText(read).source_text)) return;
    LogInfo("Recreating the banlist database");
    m_dirty = true;
}

bool BanMan::SetAsideUnreadList(const std::string& reason)
{
    // Replacing what could not be read would lose every ban in it: it is
    // moved out of the way first, and kept for the user.
    const std::string path{fs::PathToUtf8(m_store.JsonPath())};
    std::string why;
    if (const auto moved{m_store.SetAside(why)}) {
        LogWarning("Cannot read the ban list %s: %s. It is kept as %s, and the node starts with no bans.", path, reason,
                   fs::PathToUtf8(*moved));
        return true;
    }
    // While this is set, DumpBanlist returns without writing, so bans made during this run stay in
    // memory only.
    m_load_error = FormatBilingual(
        TranslatableText{"Cannot read the ban list %s: %s, nor move it out of the way: %s. It is left as it is: make "
                         "it readable, or move it out of the way (rename, move, or delete) to start with no bans."},
        path, reason, why);
    return false;
}

void BanMan::DumpBanlist()
{
    // Declared outside the locked block because m_write_failed runs after both locks are released;
    // the callback may therefore call LastWriteFailed.
    std::string error;
    {
        // Held from snapshot to the end of the write, so that a slower dump with an older snapshot
        // cannot land on top of a newer one.
        MutexLockScope<Mutex> dump_lock{g_dump_mutex};
        BanMap banmap;
        {
            MutexLockScope<Mutex> lock{m_bans_mutex};
            // Must come before the m_dirty test, since removing an expired ban sets that flag.
            SweepBanned();
            if (!m_dirty || m_load_error) return;
            banmap = m_bans;
            // Cleared under the same lock as the copy. A ban added during the write sets it again,
            // and that caller's own dump waits for g_dump_mutex and then writes it.
            m_dirty = false;
        }
        const auto start{SteadyNow()};
        // The file is written without m_bans_mutex, so ban lookups do not wait for the disk.
        const bool written{m_store.Write(banmap, &error)};
        MutexLockScope<Mutex> lock{m_bans_mutex};
        m_write_failed_last = !written;
        if (written) {
            LogDebug(QDLog::NET, "Flushed %d banned node addresses/subnets to disk  %dms\n", banmap.size(),
                     ElapsedMillis(start));
            return;
        }
        // The snapshot did not reach the file, so the next dump has to try again even if nothing
        // else changes.
        m_dirty = true;
    }
    // A ban the user set would be gone at the next start without a word.
    if (m_write_failed) m_write_failed(error);
}

bool BanMan::LastWriteFailed()
{
    MutexLockScope<Mutex> lock{m_bans_mutex};
    return m_write_failed_last;
}

// Marks the list dirty even if it was already empty, and leaves the discouraged filter as it is.
void BanMan::ClearAllBans()
{
    {
        MutexLockScope<Mutex> lock{m_bans_mutex};
        m_bans.clear();
        m_dirty = true;
    }
    DumpBanlist();
    NotifyUi();
}

bool BanMan::IsAddressDiscouraged(const CNetAddr& net_addr)
{
    MutexLockScope<Mutex> lock{m_bans_mutex};
    return m_discouraged_filter.Holds(net_addr.AddrBytes());
}

bool BanMan::IsAddressBanned(const CNetAddr& net_addr)
{
    const int64_t now{NodeClock::Current()};
    MutexLockScope<Mutex> lock{m_bans_mutex};
    // An address can fall inside any stored subnet, so a key lookup is not enough and the whole
    // map is scanned. The end time is tested because expired entries stay until the next sweep.
    for (const auto& [subnet, entry] : m_bans) {
        if (now < entry.ban_until && subnet.Contains(net_addr)) return true;
    }
    return false;
}

// Matches the exact subnet only: a ban on a wider subnet that covers sub_net is not found here.
bool BanMan::IsSubnetBanned(const CSubNet& sub_net)
{
    const int64_t now{NodeClock::Current()};
    MutexLockScope<Mutex> lock{m_bans_mutex};
    const auto it{m_bans.find(sub_net)};
    return it != m_bans.end() && now < it->second.ban_until;
}

void BanMan::BanAddress(const CNetAddr& net_addr, int64_t ban_time_offset, bool since_unix_epoch)
{
    BanSubnet(CSubNet{net_addr}, ban_time_offset, since_unix_epoch);
}

void BanMan::DiscourageAddress(const CNetAddr& net_addr)
{
    MutexLockScope<Mutex> lock{m_bans_mutex};
    m_discouraged_filter.Add(net_addr.AddrBytes());
}

void BanMan::BanSubnet(const CSubNet& sub_net, int64_t ban_time_offset, bool since_unix_epoch)
{
    CBanEntry entry{NodeClock::Current()};
    // Zero or a negative offset selects the default, which is a duration; the flag is reset so
    // that it is not read as an absolute time just after 1970.
    if (ban_time_offset <= 0) {
        ban_time_offset = m_default_ban_seconds;
        since_unix_epoch = false;
    }
    // A huge relative ban lasts until the end of time rather than overflowing.
    const int64_t now{since_unix_epoch ? 0 : entry.created};
    // With created at 1,000, a relative offset of 500 ends at 1,500; with since_unix_epoch, now is
    // 0 and the offset itself is the end time. Subtracting now from the maximum makes the test
    // without overflowing.
    entry.ban_until = ban_time_offset > std::numeric_limits<int64_t>::max() - now ? std::numeric_limits<int64_t>::max()
                                                                                  : now + ban_time_offset;
    {
        MutexLockScope<Mutex> lock{m_bans_mutex};
        CBanEntry& stored{m_bans[sub_net]};
        // A ban is replaced only by one that ends later. To shorten one, lift it first.
        if (stored.ban_until >= entry.ban_until) return;
        stored = entry;
        m_dirty = true;
    }
    // Runs after m_bans_mutex is released: DumpBanlist takes g_dump_mutex first, and calling it
    // with the lock held would reverse that order.
    NotifyUi();
    DumpBanlist();
}

bool BanMan::LiftAddressBan(const CNetAddr& net_addr) { return LiftBan(CSubNet{net_addr}); }

// Removes an exact match only and returns false, with no notice or write, if there is none. An
// address inside a wider banned subnet stays banned.
bool BanMan::LiftBan(const CSubNet& sub_net)
{
    {
        MutexLockScope<Mutex> lock{m_bans_mutex};
        if (m_bans.erase(sub_net) == 0) return false;
        m_dirty = true;
    }
    NotifyUi();
    DumpBanlist();
    return true;
}

void BanMan::CopyBanMap(BanMap& banmap)
{
    MutexLockScope<Mutex> lock{m_bans_mutex};
    // Sweeping first keeps expired bans out of the copy. It may set m_dirty, but the file is not
    // updated until the next dump.
    SweepBanned();
    banmap = m_bans;
}

// The caller must hold m_bans_mutex, as LoadBanlist, DumpBanlist and CopyBanMap do.
void BanMan::SweepBanned()
{
    const int64_t now{NodeClock::Current()};
    bool changed{false};
    for (auto it = m_bans.begin(); it != m_bans.end();) {
        // The lookups need now < ban_until, so at the exact end time a ban no longer applies but
        // is still kept; it goes once the clock has moved past it.
        if (!it->first.IsValidSubnet() || now > it->second.ban_until) {
            LogDebug(QDLog::NET, "Removed banned node address/subnet: %s\n", it->first.FormatSubnet());
            // erase returns the next element, which is why the iterator advances only in the other
            // branch.
            it = m_bans.erase(it);
            m_dirty = true;
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) NotifyUi();
}
