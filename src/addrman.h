#ifndef QUENDAL_ADDRMAN_H
#define QUENDAL_ADDRMAN_H

#include <netaddress.h>
#include <netgroup.h>
#include <serialize.h>
#include <uint256.h>
#include <util/time.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

/** A peers.dat body that only a newer reader understands. The loader backs
 *  the file up and starts afresh instead of refusing to start. */
class InvalidAddrManVersionError : public std::ios_base::failure
{
public:
    explicit InvalidAddrManVersionError(std::string msg) : std::ios_base::failure(msg), m_msg{std::move(msg)} {}
    const char* what() const noexcept override { return m_msg.c_str(); }

private:
    std::string m_msg;
};

class AddrManImpl;

/** Names one entry; -1 marks an empty slot. */
using AddrId = int64_t;

/** A CAddress with the manager's bookkeeping. */
class AddrInfo : public CAddress
{
public:
    int64_t nLastAttemptTime{0};
    int64_t nLastCountedTime{0};
    CNetAddr sourceAddr;
    int64_t nLastSuccessTime{0};
    int32_t nAttemptCount{0};
    int32_t nRefCount{0};
    bool fInTried{false};
    int32_t nRandomIndex{-1};

    AddrInfo() = default;
    AddrInfo(const CAddress& addr, const CNetAddr& source) : CAddress(addr), sourceAddr(source) {}

    /** The tried bucket the secret gives this address. */
    int TriedBucket(const uint256& key, const NetGroupManager& netgroupman) const;
    /** The new bucket for this address heard from src. */
    int NewBucket(const uint256& key, const CNetAddr& src, const NetGroupManager& netgroupman) const;
    int NewBucket(const uint256& key, const NetGroupManager& netgroupman) const
    {
        return NewBucket(key, sourceAddr, netgroupman);
    }
    /** The slot inside bucket of the new (fNew) or tried table. */
    int BucketSlot(const uint256& key, bool fNew, int bucket) const;

    /** Whether the entry may be replaced by a newcomer. */
    bool IsLowQuality(int64_t now) const;
    /** The relative chance of choosing this entry. */
    double SelectionChance(int64_t now) const;

    SERIALIZE_METHODS(AddrInfo, obj)
    {
        READWRITE(AsBase<CAddress>(obj), obj.sourceAddr, obj.nLastSuccessTime, obj.nAttemptCount);
    }
};


/** Where one table slot sits, as listed by AddrMan::ListEntries. */
struct AddrPosition {
    bool fTried;
    int nMultiplicity; // 1 in the tried table, the entry's reference count in the new table
    int nBucket;
    int nPosition;

    bool operator==(const AddrPosition&) const = default;
};

/** A stream of any type behind a few function pointers, so that the body
 *  reader and writer are compiled once. The stream must outlive it. A stream
 *  whose size() is the bytes left to read (or any bound above them) lets the
 *  reader refuse counts that the rest of the data cannot hold. */
class AddrManStream
{
public:
    template <typename Stream>
    explicit AddrManStream(Stream& s) : m_stream{&s}
    {
        if constexpr (requires(Stream& t, std::span<const std::byte> b) { t.write(b); }) {
            m_write = [](void* p, std::span<const std::byte> b) { static_cast<Stream*>(p)->write(b); };
        }
        if constexpr (requires(Stream& t, std::span<std::byte> b) { t.read(b); }) {
            m_read = [](void* p, std::span<std::byte> b) { static_cast<Stream*>(p)->read(b); };
            m_ignore = [](void* p, size_t n) { static_cast<Stream*>(p)->ignore(n); };
        }
        if constexpr (requires(Stream& t) { { t.size() } -> std::convertible_to<uint64_t>; }) {
            m_size = [](void* p) -> uint64_t { return static_cast<Stream*>(p)->size(); };
        }
    }
    void write(std::span<const std::byte> b) { m_write(m_stream, b); }
    void read(std::span<std::byte> b) { m_read(m_stream, b); }
    void ignore(size_t n) { m_ignore(m_stream, n); }
    /** At least the bytes left to read; the largest value when the stream
     *  cannot tell. */
    uint64_t BytesLeft() const { return m_size ? m_size(m_stream) : std::numeric_limits<uint64_t>::max(); }

private:
    void* m_stream;
    void (*m_write)(void*, std::span<const std::byte>){nullptr};
    void (*m_read)(void*, std::span<std::byte>){nullptr};
    void (*m_ignore)(void*, size_t){nullptr};
    uint64_t (*m_size)(void*){nullptr};
};

/** Remembers the addresses of other nodes in a "new" table (heard of) and a
 *  "tried" table (connected to once), bucketed by keyed hashes of network
 *  groups so that no group can take over either table, and hands out
 *  candidates for outbound connections. Thread-safe: every operation holds
 *  the manager's one mutex for its whole run. Times are whole seconds since
 *  the epoch on the node clock. */
class AddrMan
{
public:
    /** netgroupman must outlive the manager. A deterministic manager has a
     *  fixed seed and bucket secret (tests). The consistency check runs on
     *  average once every consistency_check_ratio operations; 0 = never. */
    AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrMan();
    AddrMan(const AddrMan&) = delete;
    AddrMan& operator=(const AddrMan&) = delete;

    /** The peers.dat body. Reading needs an empty manager and throws a
     *  stream failure (InvalidAddrManVersionError for a newer format). */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        AddrManStream erased{s};
        SerializeErased(erased);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        AddrManStream erased{s};
        UnserializeErased(erased);
    }

    /** Entries: all, or of one network; in the new table (true), the tried
     *  table (false) or both (none). */
    size_t Count(std::optional<Network> net = std::nullopt, std::optional<bool> in_new = std::nullopt) const;

    /** Adds addresses heard from source, their times lowered by time_penalty
     *  seconds. True when at least one took a new-table slot. */
    bool Add(const std::vector<CAddress>& addrs, const CNetAddr& source, int64_t time_penalty = 0);

    /** A successful connection. True when the entry moved to the tried table;
     *  an occupied tried slot records a collision instead. */
    bool Good(const CService& addr, int64_t time = NodeClock::Current());

    /** A connection attempt; a failure is counted at most once between two
     *  successes to any address. */
    void MarkAttempt(const CService& addr, bool fCountFailure, int64_t time = NodeClock::Current());

    /** Settles pending tried-table collisions. */
    void ResolveCollisions();

    /** The tried occupant a pending collision wants to replace, to be tested
     *  with a feeler connection, and its last attempt time; the empty pair
     *  when none. */
    std::pair<CAddress, int64_t> PickTriedCollision();

    /** One address chosen at random, favouring good entries, from the new
     *  table only when new_only, from the given networks (empty = any), with
     *  its last attempt time; the empty pair when none qualifies. */
    std::pair<CAddress, int64_t> Select(bool new_only = false, const std::unordered_set<Network>& networks = {}) const;

    /** A random sample for address relay: at most max_addresses (0 = no
     *  limit) and max_pct percent (0 = no limit) of the entries, of one
     *  network class when given, without low-quality ones when filtered. */
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                  bool filtered = true) const;

    /** Every occupied slot of one table, bucket by bucket, slot by slot. */
    std::vector<std::pair<AddrInfo, AddrPosition>> ListEntries(bool from_tried) const;

    /** Refreshes the time of an address whose connection ended. */
    void MarkConnected(const CService& addr, int64_t time = NodeClock::Current());

    /** Replaces the entry's service bits. */
    void UpdateServices(const CService& addr, uint64_t services);

private:
    void SerializeErased(AddrManStream& s) const;
    void UnserializeErased(AddrManStream& s);

    const std::unique_ptr<AddrManImpl> m_impl;
};

#endif // QUENDAL_ADDRMAN_H
