/*
 * Keeps the peer addresses the node has heard of in a "new" table and those it has reached in a
 * "tried" table, both split into buckets chosen by keyed hashes. Entries live in mapInfo under an
 * id; mapIdByAddr, vRandom and the two tables hold ids, and nNew, nTried and mapNetworkCounts
 * count them, so a change to one must be matched in the others, as CheckAddrman verifies.
 * Addresses enter through AddSingle, move through Good_ and MakeTried, and wait in
 * setTriedCollisions when their tried slot is taken. AddrMan forwards to AddrManImpl, whose public
 * methods lock cs before calling the underscored ones.
 */
#include <addrman.h>
#include <addrman_impl.h>

#include <common/clientversion.h>
#include <hash.h>
#include <logging/logging.h>
#include <logging/timer.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

// Reads the first eight digest bytes of the double SHA-256 as a little-endian number.
uint64_t CheapHash(HashWriter& hasher)
{
    const uint256 digest{hasher.GetHash()};
    uint64_t v{0};
    // Starts at byte 7 so that byte 0 ends in the lowest position on any host: digest bytes 01 02
    // followed by zeros give 0x0201, or 513.
    for (int i = 7; i >= 0; --i) v = (v << 8) | digest.data()[i];
    return v;
}

// Writes CService::BucketKey as a byte vector without building it: the bucket
// hashes run for every entry on every load and check.
void WriteBucketKey(HashWriter& hasher, const CService& s)
{
    // Declared outside the if because bytes may point into it until the write below.
    std::array<uint8_t, ADDR_IPV6_SIZE> v1;
    std::span<const uint8_t> bytes{s.Bytes()};
    if (s.FitsAddrV1()) {
        v1 = s.ToV1Array();
        bytes = v1;
    }
    // High byte first, whatever the host's byte order: port 8333, or 0x208d, is written as 20 8d.
    const uint8_t port[2]{static_cast<uint8_t>(s.Port() >> 8), static_cast<uint8_t>(s.Port() & 0xFF)};
    // The length prefix counts the two port bytes as well; a 16-byte address gives 18.
    EmitCompactSize(hasher, bytes.size() + 2);
    hasher.write(std::as_bytes(bytes));
    hasher.write(std::as_bytes(std::span{port}));
}

constexpr uint8_t ADDRMAN_FORMAT_WRITTEN{4};
// Added to the lowest compatible format when writing and subtracted again when reading: format 4
// is stored as 36, and a stored value below 32 marks the data as corrupt.
constexpr uint8_t INCOMPATIBILITY_BASE{32};
// Readers older than this format cannot read what we write.
constexpr uint8_t LOWEST_COMPATIBLE{4};
// From this format on addresses are read with ADDR_DISK_V2, before it with ADDR_DISK_V1.
constexpr uint8_t FORMAT_BIP155{3};
// XORed into the stored bucket count. Applying it a second time on reading restores the count.
constexpr int32_t BUCKET_MARKER_BIT{1 << 30};

} // namespace

// Hashes twice to limit how far one network group can spread. The first hash, over address and
// port, is reduced to a small number; the second sees just the group and that number. However many
// addresses a group supplies, they reach at most ADDRMAN_TRIED_BUCKETS_PER_GROUP buckets. The
// secret key keeps outsiders from computing which ones.
int AddrInfo::TriedBucket(const uint256& key, const NetGroupManager& netgroupman) const
{
    HashWriter h1w;
    h1w << key;
    WriteBucketKey(h1w, *this);
    const uint64_t h1{CheapHash(h1w)};
    HashWriter h2w;
    h2w << key << netgroupman.ComputeGroupKey(*this) << uint64_t{h1 % ADDRMAN_TRIED_BUCKETS_PER_GROUP};
    return static_cast<int>(CheapHash(h2w) % ADDRMAN_TRIED_BUCKET_COUNT);
}

// The second hash sees the source's group and a small number, so one source group reaches at most
// ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP buckets. The address itself counts by its group only: two
// addresses of one group told by the same source share a bucket and are told apart by BucketSlot.
int AddrInfo::NewBucket(const uint256& key, const CNetAddr& src, const NetGroupManager& netgroupman) const
{
    const std::vector<unsigned char> source_group{netgroupman.ComputeGroupKey(src)};
    HashWriter h1w;
    h1w << key << netgroupman.ComputeGroupKey(*this) << source_group;
    const uint64_t h1{CheapHash(h1w)};
    HashWriter h2w;
    h2w << key << source_group << uint64_t{h1 % ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP};
    return static_cast<int>(CheapHash(h2w) % ADDRMAN_NEW_BUCKET_COUNT);
}

int AddrInfo::BucketSlot(const uint256& key, bool fNew, int bucket) const
{
    HashWriter hw;
    // The letter separates the two tables, and the bucket number gives an address a different slot
    // in each bucket. Within one bucket an address has exactly one possible slot, which lets other
    // methods find it without a search.
    hw << key << uint8_t{fNew ? uint8_t{'N'} : uint8_t{'K'}} << int32_t{bucket};
    WriteBucketKey(hw, *this);
    return static_cast<int>(CheapHash(hw) % ADDRMAN_BUCKET_SIZE);
}

// Decides whether an entry may be displaced from the new table or left out of filtered GetAddr_
// results. The order matters: a recent attempt protects the entry from all the later tests.
bool AddrInfo::IsLowQuality(int64_t now) const
{
    if (now - nLastAttemptTime <= ADDRMAN_RECENT_ATTEMPT_GRACE) return false; // never drop what we just tried
    if (m_time > now + ADDRMAN_FUTURE_TOLERANCE) return true;
    if (now - m_time > ADDRMAN_HORIZON) return true;
    // An address that never worked is given up after ADDRMAN_RETRIES counted failures; one that
    // did work falls under the next rule, which also needs its last success to be long past.
    if (nLastSuccessTime == 0 && nAttemptCount >= ADDRMAN_RETRIES) return true;
    if (now - nLastSuccessTime > ADDRMAN_MIN_FAIL && nAttemptCount >= ADDRMAN_MAX_FAILURES) return true;
    return false;
}

// Gives a weight above 0 and up to 1; Select_ relies on it not being zero, or its loop might not
// end. The exponent stops at 8, where the weight is about 0.036, and a recent attempt lowers that
// to about 0.00036.
double AddrInfo::SelectionChance(int64_t now) const
{
    double chance{1.0};
    if (now - nLastAttemptTime < ADDRMAN_SELECT_RECENT_ATTEMPT) chance *= 0.01;
    chance *= std::pow(0.66, std::min(nAttemptCount, 8));
    return chance;
}

// The salted hash keeps peers from choosing addresses that all fall into one hash chain. The
// network is mixed in so that equal bytes on two networks hash as different services.
size_t AddrManImpl::CServiceHash::operator()(const CService& s) const noexcept
{
    SipHasher hasher{k0, k1};
    hasher.WriteUint64(s.GetNetwork());
    hasher.WriteUint64(s.Port());
    hasher.WriteBytes(s.Bytes());
    return static_cast<size_t>(hasher.Finalize());
}

namespace {
uint64_t FreshSalt()
{
    FastRandomContext rng;
    return rng.NextUint64();
}
} // namespace

AddrManImpl::AddrManImpl(const NetGroupManager& netgroupman_in, bool deterministic, int32_t consistency_check_ratio)
    : rng{deterministic},
      mapIdByAddr{0, CServiceHash{FreshSalt(), FreshSalt()}},
      nCheckRatio{consistency_check_ratio},
      netgroupman{netgroupman_in}
{
    if (deterministic) {
        // Fixed for repeatable runs, yet not null: CheckAddrman returns -16 for a null secret.
        nBucketSecret.data()[0] = 1;
    } else {
        rng.FillBytes(std::span{nBucketSecret.data(), uint256::WIDTH});
    }
    // Ids start at 0, so an empty slot needs a value that is no id; slots filled with zero would
    // all point to the first entry.
    for (auto& bucket : vvNew) std::fill(std::begin(bucket), std::end(bucket), AddrId{-1});
    for (auto& bucket : vvTried) std::fill(std::begin(bucket), std::end(bucket), AddrId{-1});
}

AddrManImpl::~AddrManImpl() { nBucketSecret.SetNull(); }

std::string AddrManImpl::AsText(const CNetAddr& addr) const
{
    const uint32_t asn{netgroupman.LookupAutonomousSystem(addr)};
    // A result of 0 means no mapping. The text starts with a space because log lines append it
    // directly to the address.
    return asn == 0 ? std::string{} : strprintf(" mapped to AS%i", asn);
}

// Leaves id_out untouched when the address is unknown, so callers start it at -1.
AddrInfo* AddrManImpl::FindEntry(const CService& addr, AddrId* id_out)
{
    const auto it{mapIdByAddr.find(addr)};
    if (it == mapIdByAddr.end()) return nullptr;
    if (id_out) *id_out = it->second;
    const auto it2{mapInfo.find(it->second)};
    return it2 == mapInfo.end() ? nullptr : &it2->second;
}

const AddrInfo* AddrManImpl::FindEntry(const CService& addr, AddrId* id_out) const
{
    // Casting away const is sound because the other overload only performs lookups.
    return const_cast<AddrManImpl*>(this)->FindEntry(addr, id_out);
}

// The entry is counted as new but has no table slot yet. The caller must give it one or call
// DeleteEntry before the lock is released, as CheckAddrman rejects an entry without references
// with -4.
AddrInfo* AddrManImpl::CreateEntry(const CAddress& addr, const CNetAddr& source, AddrId* id_out)
{
    const AddrId id{nNextId++};
    AddrInfo& info{mapInfo[id] = AddrInfo{addr, source}};
    mapIdByAddr[addr] = id;
    // The size before the push is the position the id is about to take.
    info.nRandomIndex = static_cast<int32_t>(vRandom.size());
    vRandom.push_back(id);
    ++nNew;
    ++mapNetworkCounts[info.RoutableNetwork()].nNewCount;
    if (id_out) *id_out = id;
    return &info;
}

// Keeps vRandom and nRandomIndex inverse to each other: the entry with id vRandom[i] has
// nRandomIndex i.
void AddrManImpl::SwapRandomPositions(int32_t p1, int32_t p2)
{
    if (p1 == p2) return;
    Assert(p1 >= 0 && p2 >= 0 && static_cast<size_t>(p1) < vRandom.size() && static_cast<size_t>(p2) < vRandom.size());
    const AddrId id1{vRandom[p1]}, id2{vRandom[p2]};
    // Must come before the writes, since operator[] on mapInfo would silently create an entry for
    // an unknown id.
    Assert(mapInfo.count(id1) == 1 && mapInfo.count(id2) == 1);
    mapInfo[id1].nRandomIndex = p2;
    mapInfo[id2].nRandomIndex = p1;
    vRandom[p1] = id2;
    vRandom[p2] = id1;
}

void AddrManImpl::DeleteEntry(AddrId id)
{
    const auto it{mapInfo.find(id)};
    Assert(it != mapInfo.end());
    AddrInfo& info{it->second};
    // An entry still named by a table slot must not go: the slot would keep an id that mapInfo no
    // longer knows.
    Assert(!info.fInTried && info.nRefCount == 0);
    // Moving the id to the end lets pop_back remove it without shifting the rest. With vRandom 7,
    // 4, 9, deleting 4 gives 7, 9, 4 and then 7, 9, and entry 9 now has index 1.
    SwapRandomPositions(info.nRandomIndex, static_cast<int32_t>(vRandom.size() - 1));
    --mapNetworkCounts[info.RoutableNetwork()].nNewCount;
    vRandom.pop_back();
    // info refers into mapInfo, so it has to be used here before the next line destroys it.
    mapIdByAddr.erase(info);
    mapInfo.erase(it);
    --nNew;
}

// Empties one slot of the new table and deletes the entry when that was its last reference. An
// empty slot is left as it is, so callers need not test first.
void AddrManImpl::ClearNew(int bucket, int pos)
{
    const AddrId id{vvNew[bucket][pos]};
    if (id == -1) return;
    const auto it{mapInfo.find(id)};
    Assert(it != mapInfo.end());
    AddrInfo& info{it->second};
    Assert(info.nRefCount > 0);
    --info.nRefCount;
    vvNew[bucket][pos] = -1;
    LogDebug(QDLog::ADDRMAN, "Removed %s from new[%i][%i]\n", info.FormatAddrPort(), bucket, pos);
    // Has to be the last step: after the deletion info no longer refers to a live entry.
    if (info.nRefCount == 0) DeleteEntry(id);
}

// Moves an entry from the new table to its slot in the tried table. info must be the entry stored
// under id and not be tried already. An occupant of the tried slot is pushed back to the new
// table, never dropped.
void AddrManImpl::MakeTried(AddrInfo& info, AddrId id)
{
    // Leave every new-table slot first.
    const int start{info.NewBucket(nBucketSecret, netgroupman)};
    // The entry does not record which buckets hold it, as each source that told it may have led to
    // another one. The search starts at the bucket of its stored source and stops once all
    // references are found, at worst after a full round.
    for (int n = 0; n < ADDRMAN_NEW_BUCKET_COUNT && info.nRefCount > 0; ++n) {
        const int bucket{(start + n) % ADDRMAN_NEW_BUCKET_COUNT};
        const int pos{info.BucketSlot(nBucketSecret, true, bucket)};
        if (vvNew[bucket][pos] == id) {
            vvNew[bucket][pos] = -1;
            --info.nRefCount;
        }
    }
    --nNew;
    --mapNetworkCounts[info.RoutableNetwork()].nNewCount;
    Assert(info.nRefCount == 0);

    const int bucket{info.TriedBucket(nBucketSecret, netgroupman)};
    const int pos{info.BucketSlot(nBucketSecret, false, bucket)};
    // Good_ reaches this with a taken slot only when called without test_before_evict, which
    // ResolveCollisions_ does.
    if (vvTried[bucket][pos] != -1) {
        // The occupant goes back to the new table.
        const AddrId evict_id{vvTried[bucket][pos]};
        const auto it{mapInfo.find(evict_id)};
        Assert(it != mapInfo.end());
        AddrInfo& old{it->second};
        old.fInTried = false;
        vvTried[bucket][pos] = -1;
        --nTried;
        --mapNetworkCounts[old.RoutableNetwork()].nTriedCount;
        const int new_bucket{old.NewBucket(nBucketSecret, netgroupman)};
        const int new_pos{old.BucketSlot(nBucketSecret, true, new_bucket)};
        // This may delete whichever entry held the slot. old and info stay valid, because erasing
        // one map element leaves references to others intact, and no new-table slot names either
        // of them now.
        ClearNew(new_bucket, new_pos);
        Assert(vvNew[new_bucket][new_pos] == -1);
        // A demoted entry restarts with a single reference, in the bucket of its stored source.
        old.nRefCount = 1;
        vvNew[new_bucket][new_pos] = evict_id;
        ++nNew;
        ++mapNetworkCounts[old.RoutableNetwork()].nNewCount;
        LogDebug(QDLog::ADDRMAN, "Moved %s from tried[%i][%i] to new[%i][%i] to make space\n", old.FormatAddrPort(),
                 bucket, pos, new_bucket, new_pos);
    }
    vvTried[bucket][pos] = id;
    ++nTried;
    ++mapNetworkCounts[info.RoutableNetwork()].nTriedCount;
    info.fInTried = true;
}

// Records one address told by source and returns true only when it took a slot in the new table.
// Refreshing the time or services of a known entry does not count as adding.
bool AddrManImpl::AddSingle(const CAddress& addr, const CNetAddr& source, int64_t time_penalty)
{
    if (!addr.IsPubliclyRoutable()) return false;
    // A peer that announces itself is taken at its word; the penalty applies to addresses passed
    // on by others.
    if (static_cast<const CNetAddr&>(addr) == source) time_penalty = 0;

    const int64_t now{NodeClock::Current()};
    AddrId id{-1};
    AddrInfo* info{FindEntry(addr, &id)};
    if (info) {
        const bool recently_seen{now - addr.m_time < 24 * 60 * 60};
        const int64_t update_interval{recently_seen ? 60 * 60 : 24 * 60 * 60};
        // The time moves only when the gain is large enough. For an address seen within the last
        // day and a penalty of 7200, the stored time must lag by more than 3600 + 7200 = 10800
        // seconds, and it is then set to the announced time less 7200.
        if (info->m_time < addr.m_time - update_interval - time_penalty) {
            info->m_time = std::max<int64_t>(0, addr.m_time - time_penalty);
        }
        info->m_services |= addr.m_services;
        // Nothing newer was announced, so no further reference is given. After an update without a
        // penalty the two times are equal, and the call ends here as well.
        if (addr.m_time <= info->m_time) return false;
        if (info->fInTried) return false;
        if (info->nRefCount == ADDRMAN_NEW_BUCKETS_PER_ADDRESS) return false;
        // Each further reference is half as likely as the one before.
        if (info->nRefCount > 0 && rng.UniformBelow(uint64_t{1} << info->nRefCount) != 0) return false;
    } else {
        info = CreateEntry(addr, source, &id);
        info->m_time = std::max<int64_t>(0, info->m_time - time_penalty);
    }

    // Uses the source of this call, not the one stored in the entry. That is how an address told
    // by several groups can gain references in several buckets.
    const int bucket{info->NewBucket(nBucketSecret, source, netgroupman)};
    const int pos{info->BucketSlot(nBucketSecret, true, bucket)};
    const AddrId occupant{vvNew[bucket][pos]};
    // The address already holds this slot; another count would claim a reference that no slot
    // backs.
    if (occupant == id) return false;
    bool take{occupant == -1};
    if (!take) {
        const auto it{mapInfo.find(occupant)};
        Assert(it != mapInfo.end());
        const AddrInfo& existing{it->second};
        // The occupant gives way if it is of low quality, or if it has further slots while the
        // newcomer has none. In the second case neither address is lost.
        take = existing.IsLowQuality(now) || (existing.nRefCount > 1 && info->nRefCount == 0);
    }
    if (take) {
        // Must precede the write below, so that the occupant's reference count drops together with
        // its slot.
        ClearNew(bucket, pos);
        ++info->nRefCount;
        vvNew[bucket][pos] = id;
        LogDebug(QDLog::ADDRMAN, "Added %s%s to new[%i][%i]\n", addr.FormatAddrPort(), AsText(addr), bucket, pos);
    } else if (info->nRefCount == 0) {
        // An entry just created by CreateEntry found no place; it has to go again, since an entry
        // without references breaks the table's rules.
        DeleteEntry(id);
    }
    return take;
}

bool AddrManImpl::Add_(const std::vector<CAddress>& addrs, const CNetAddr& source, int64_t time_penalty)
{
    int added{0};
    for (const CAddress& addr : addrs) added += AddSingle(addr, source, time_penalty) ? 1 : 0;
    if (added > 0) {
        LogDebug(QDLog::ADDRMAN, "Added %i addresses (of %i) from %s: %i tried, %i new\n", added, addrs.size(),
                 source.FormatAddr(), nTried, nNew);
    }
    return added > 0;
}

bool AddrManImpl::Good_(const CService& addr, bool test_before_evict, int64_t time)
{
    // Set even when the address is unknown, because MarkAttempt uses it as a sign that the node
    // had a working connection.
    nLastGoodTime = time;
    AddrId id{-1};
    AddrInfo* info{FindEntry(addr, &id)};
    if (!info) return false;
    info->nLastSuccessTime = time;
    info->nLastAttemptTime = time;
    info->nAttemptCount = 0;
    // A tried entry needs no move, and one without references cannot be moved by MakeTried.
    if (info->fInTried || info->nRefCount <= 0) return false;

    const int bucket{info->TriedBucket(nBucketSecret, netgroupman)};
    const int pos{info->BucketSlot(nBucketSecret, false, bucket)};
    // The occupant is not evicted yet. The newcomer's id is queued, its entry stays in the new
    // table, and ResolveCollisions_ decides later. When the queue is full the id is simply not
    // queued.
    if (test_before_evict && vvTried[bucket][pos] != -1) {
        if (setTriedCollisions.size() < ADDRMAN_SET_TRIED_COLLISION_SIZE) setTriedCollisions.insert(id);
        const auto it{mapInfo.find(vvTried[bucket][pos])};
        LogDebug(QDLog::ADDRMAN, "Collision with %s while attempting to move %s to tried table. Collisions=%d\n",
                 it != mapInfo.end() ? it->second.FormatAddrPort() : std::string{}, addr.FormatAddrPort(),
                 setTriedCollisions.size());
        return false;
    }
    MakeTried(*info, id);
    LogDebug(QDLog::ADDRMAN, "Moved %s%s to tried[%i][%i]\n", addr.FormatAddrPort(), AsText(addr), bucket, pos);
    return true;
}

// Settles each queued collision by how the occupant of the tried slot has fared: a recent success
// keeps it, a recent attempt without such a success loses the slot, and no attempt at all leaves
// the question open for a while.
void AddrManImpl::ResolveCollisions_()
{
    for (auto it = setTriedCollisions.begin(); it != setTriedCollisions.end();) {
        const AddrId id{*it};
        // The id leaves the queue unless a branch below asks to wait. This also clears ids whose
        // entry has been deleted in the meantime.
        bool drop{true};
        const auto found{mapInfo.find(id)};
        if (found != mapInfo.end() && found->second.IsValidAddress()) {
            const CService candidate{found->second};
            const int bucket{found->second.TriedBucket(nBucketSecret, netgroupman)};
            const int pos{found->second.BucketSlot(nBucketSecret, false, bucket)};
            const int64_t now{NodeClock::Current()};
            // The slot was freed since the collision was recorded, so the move needs no eviction.
            if (vvTried[bucket][pos] == -1) {
                Good_(candidate, false, now);
            } else {
                const AddrInfo& occupant{mapInfo.at(vvTried[bucket][pos])};
                const int64_t new_success{found->second.nLastSuccessTime};
                if (now - occupant.nLastSuccessTime < ADDRMAN_REPLACEMENT) {
                    // The occupant proved itself lately: it stays.
                } else if (now - occupant.nLastAttemptTime < ADDRMAN_REPLACEMENT) {
                    // The occupant was tried lately but had no success recent enough for the
                    // branch above. Once the grace period is over the attempt counts as failed.
                    if (now - occupant.nLastAttemptTime > ADDRMAN_RECENT_ATTEMPT_GRACE) {
                        LogDebug(QDLog::ADDRMAN, "Replacing %s with %s in tried table\n", occupant.FormatAddrPort(),
                                 candidate.FormatAddrPort());
                        Good_(candidate, false, now);
                    } else {
                        drop = false; // the test connection may still be under way
                    }
                } else if (now - new_success > ADDRMAN_TEST_WINDOW) {
                    // The newcomer's success is older than ADDRMAN_TEST_WINDOW and nobody tested
                    // the occupant; waiting longer would block the queue.
                    LogDebug(QDLog::ADDRMAN, "Unable to test; replacing %s with %s in tried table anyway\n",
                             occupant.FormatAddrPort(), candidate.FormatAddrPort());
                    Good_(candidate, false, now);
                } else {
                    drop = false;
                }
            }
        }
        // erase returns the next element, which keeps the loop valid. The Good_ calls above pass
        // false and so cannot insert into the set during the loop.
        it = drop ? setTriedCollisions.erase(it) : std::next(it);
    }
}

// Picks a random address, favouring those with few failures, together with the time of its last
// attempt. The result is a default pair when nothing matches.
std::pair<CAddress, int64_t> AddrManImpl::Select_(bool new_only, const std::unordered_set<Network>& networks)
{
    if (vRandom.empty()) return {};
    uint64_t new_count{static_cast<uint64_t>(nNew)}, tried_count{static_cast<uint64_t>(nTried)};
    if (!networks.empty()) {
        new_count = tried_count = 0;
        for (const Network net : networks) {
            const auto it{mapNetworkCounts.find(net)};
            if (it == mapNetworkCounts.end()) continue;
            new_count += it->second.nNewCount;
            tried_count += it->second.nTriedCount;
        }
    }
    if (new_only && new_count == 0) return {};
    // Needed for termination: the loop below ends only by finding an entry that matches.
    if (new_count + tried_count == 0) return {};

    bool search_tried;
    if (new_only || tried_count == 0) {
        search_tried = false;
    } else if (new_count == 0) {
        search_tried = true;
    } else {
        // With candidates in both tables each is chosen half of the time, whatever their sizes.
        search_tried = rng.UniformBelow(uint64_t{2}) == 1;
    }
    const uint64_t bucket_count{search_tried ? uint64_t{ADDRMAN_TRIED_BUCKET_COUNT} : uint64_t{ADDRMAN_NEW_BUCKET_COUNT}};
    const int64_t now{NodeClock::Current()};
    double factor{1.0};
    while (true) {
        const int bucket{static_cast<int>(rng.UniformBelow(bucket_count))};
        // The scan begins at a random slot and wraps around, so low positions are not preferred. A
        // bucket without a match leads to a new draw and leaves factor unchanged.
        const int start{static_cast<int>(rng.UniformBelow(uint64_t{ADDRMAN_BUCKET_SIZE}))};
        const AddrInfo* chosen{nullptr};
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE && !chosen; ++i) {
            const int pos{(start + i) % ADDRMAN_BUCKET_SIZE};
            const AddrId id{search_tried ? vvTried[bucket][pos] : vvNew[bucket][pos]};
            if (id == -1) continue;
            const auto it{mapInfo.find(id)};
            if (networks.empty()) {
                chosen = &mapInfo.at(id);
            } else if (it != mapInfo.end() && networks.count(it->second.RoutableNetwork())) {
                chosen = &it->second;
            }
        }
        if (!chosen) continue;
        // Accepts with probability factor times the entry's chance. Each refusal raises factor by
        // a fifth, so even poor entries are accepted in the end: at a chance of 0.01, factor is
        // about 114 after 26 refusals and the next such entry is certain to pass.
        const double bound{factor * chosen->SelectionChance(now) * double(uint64_t{1} << 30)};
        if (static_cast<double>(rng.UniformBelow(uint64_t{1} << 30)) < bound) {
            LogDebug(QDLog::ADDRMAN, "Selected %s from %s\n", chosen->FormatAddrPort(), search_tried ? "tried" : "new");
            return {*chosen, chosen->nLastAttemptTime};
        }
        factor *= 1.2;
    }
}

std::vector<CAddress> AddrManImpl::GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                            bool filtered)
{
    size_t wanted{vRandom.size()};
    // Rounds down, and 0 means no limit: 23 percent of 50 entries is 1150 / 100 = 11. The share is
    // taken of all entries, before network and quality are considered.
    if (max_pct != 0) wanted = std::min<size_t>(max_pct, 100) * wanted / 100;
    if (max_addresses != 0) wanted = std::min(wanted, max_addresses);

    const int64_t now{NodeClock::Current()};
    std::vector<CAddress> addresses;
    for (size_t n = 0; n < vRandom.size() && addresses.size() < wanted; ++n) {
        // A partial shuffle: position n receives a random pick from the positions not yet visited,
        // so no entry is returned twice and the work stops once enough are found. vRandom stays
        // reordered, which does no harm because its order carries no meaning.
        const size_t swap_with{n + static_cast<size_t>(rng.UniformBelow(uint64_t{vRandom.size() - n}))};
        SwapRandomPositions(static_cast<int32_t>(n), static_cast<int32_t>(swap_with));
        const AddrInfo& info{mapInfo.at(vRandom[n])};
        if (network && info.NetClass() != *network) continue;
        if (filtered && info.IsLowQuality(now)) continue;
        addresses.push_back(info);
    }
    LogDebug(QDLog::ADDRMAN, "GetAddr returned %d random addresses\n", addresses.size());
    return addresses;
}

void AddrManImpl::Check() const
{
    if (nCheckRatio == 0) return;
    // Runs the full check in about one of nCheckRatio calls; a ratio of 1 checks on every call.
    if (rng.UniformBelow(uint64_t(nCheckRatio)) != 0) return;
    const int err{CheckAddrman()};
    if (err != 0) {
        LogError("ADDRMAN CONSISTENCY CHECK FAILED!!! err=%i", err);
        ReportAssertionFailure(std::source_location::current(), "addrman consistency check");
    }
}

// Walks the whole structure and returns 0, or the negative code of the first rule found broken. It
// changes nothing, and Unserialize runs it regardless of nCheckRatio.
int AddrManImpl::CheckAddrman() const
{
    QDLog::Timer<std::chrono::milliseconds> timer{
        "CheckAddrman", strprintf("new %i, tried %i, total %u", nNew, nTried, vRandom.size()), QDLog::ADDRMAN,
        /*msg_on_completion=*/false};

    if (vRandom.size() != static_cast<size_t>(nTried + nNew)) return -7;

    std::unordered_set<AddrId> tried_ids;
    std::unordered_map<AddrId, int> new_refs;
    std::unordered_map<Network, NetworkCounts> counts;
    for (const auto& [id, info] : mapInfo) {
        if (info.fInTried) {
            if (info.nLastSuccessTime == 0) return -1;
            if (info.nRefCount != 0) return -2;
            tried_ids.insert(id);
            ++counts[info.RoutableNetwork()].nTriedCount;
        } else {
            if (info.nRefCount < 0 || info.nRefCount > ADDRMAN_NEW_BUCKETS_PER_ADDRESS) return -3;
            if (info.nRefCount == 0) return -4;
            new_refs[id] = info.nRefCount;
            ++counts[info.RoutableNetwork()].nNewCount;
        }
        const auto it{mapIdByAddr.find(info)};
        if (it == mapIdByAddr.end() || it->second != id) return -5;
        // vRandom and nRandomIndex must point at each other, or SwapRandomPositions would damage
        // both.
        if (info.nRandomIndex < 0 || static_cast<size_t>(info.nRandomIndex) >= vRandom.size() ||
            vRandom[info.nRandomIndex] != id) {
            return -14;
        }
        if (info.nLastAttemptTime < 0) return -6;
        if (info.nLastSuccessTime < 0) return -8;
    }
    if (tried_ids.size() != static_cast<size_t>(nTried)) return -9;
    if (new_refs.size() != static_cast<size_t>(nNew)) return -10;

    for (int bucket = 0; bucket < ADDRMAN_TRIED_BUCKET_COUNT; ++bucket) {
        for (int pos = 0; pos < ADDRMAN_BUCKET_SIZE; ++pos) {
            const AddrId id{vvTried[bucket][pos]};
            if (id == -1) continue;
            if (!tried_ids.count(id)) return -11;
            const auto it{mapInfo.find(id)};
            if (it == mapInfo.end() || it->second.TriedBucket(nBucketSecret, netgroupman) != bucket) return -17;
            if (it->second.BucketSlot(nBucketSecret, false, bucket) != pos) return -18;
            // Each id is crossed off when met. An id in a second slot therefore fails as -11, and
            // one that no slot holds is left over and fails as -13.
            tried_ids.erase(id);
        }
    }
    for (int bucket = 0; bucket < ADDRMAN_NEW_BUCKET_COUNT; ++bucket) {
        for (int pos = 0; pos < ADDRMAN_BUCKET_SIZE; ++pos) {
            const AddrId id{vvNew[bucket][pos]};
            if (id == -1) continue;
            const auto ref{new_refs.find(id)};
            if (ref == new_refs.end()) return -12;
            const auto it{mapInfo.find(id)};
            // Only the position is verified here. The bucket depends on whichever source told the
            // address, and the entry does not keep that for each reference.
            if (it == mapInfo.end() || it->second.BucketSlot(nBucketSecret, true, bucket) != pos) return -19;
            // Counts the recorded references down: a slot too many fails as -12, a slot too few
            // leaves a remainder and fails as -15.
            if (--ref->second == 0) new_refs.erase(ref);
        }
    }
    if (!tried_ids.empty()) return -13;
    if (!new_refs.empty()) return -15;
    if (nBucketSecret.IsNull()) return -16;

    // The stored map may keep networks whose counts fell back to zero, so it can be the larger
    // one. Such networks are compared with zero counts below.
    if (mapNetworkCounts.size() < counts.size()) return -20;
    for (const auto& [net, stored] : mapNetworkCounts) {
        const auto it{counts.find(net)};
        const NetworkCounts computed{it == counts.end() ? NetworkCounts{} : it->second};
        if (stored.nNewCount != computed.nNewCount || stored.nTriedCount != computed.nTriedCount) return -21;
    }
    return 0;
}

void AddrManImpl::Serialize(AddrManStream& stream) const
{
    MutexLockScope<Mutex> lock{cs};
    ParameterStream<AddrManStream, CAddress::SerParams> s{stream, ADDR_DISK_V2};
    // The second byte is 32 + 4 = 36 and tells a reader the lowest format it must understand. The
    // secret is saved because the buckets and slots derive from it.
    s << ADDRMAN_FORMAT_WRITTEN << uint8_t{INCOMPATIBILITY_BASE + LOWEST_COMPATIBLE} << nBucketSecret;
    s << int32_t{nNew} << int32_t{nTried} << int32_t{ADDRMAN_NEW_BUCKET_COUNT ^ BUCKET_MARKER_BIT};

    // Ids are not written. New entries are numbered in the order they are stored, and the bucket
    // lists refer to those numbers, which Unserialize uses as the new ids.
    std::unordered_map<AddrId, int32_t> index_of;
    int32_t written{0};
    for (const auto& [id, info] : mapInfo) {
        if (info.nRefCount == 0) continue;
        Assert(written != nNew);
        index_of[id] = written++;
        s << info;
    }
    written = 0;
    for (const auto& [id, info] : mapInfo) {
        // Tried entries follow without any bucket data, because their only possible slot can be
        // computed from the secret and the address.
        if (!info.fInTried) continue;
        Assert(written != nTried);
        ++written;
        s << info;
    }
    for (int bucket = 0; bucket < ADDRMAN_NEW_BUCKET_COUNT; ++bucket) {
        int32_t size{0};
        // The length goes in front of each list. Positions inside the bucket are left out, as
        // BucketSlot yields them again on loading.
        for (int pos = 0; pos < ADDRMAN_BUCKET_SIZE; ++pos) size += vvNew[bucket][pos] != -1 ? 1 : 0;
        s << size;
        for (int pos = 0; pos < ADDRMAN_BUCKET_SIZE; ++pos) {
            if (vvNew[bucket][pos] != -1) s << index_of.at(vvNew[bucket][pos]);
        }
    }
    // Identifies the mapping used to group addresses, so that a reader can tell whether the stored
    // buckets still apply.
    s << netgroupman.AsmapVersionHash();
}

namespace {

//! The fewest bytes an address record takes: version word, time, one-byte
//! service flags, network id, zero length and port, then a source of network
//! id and zero length, the last success and the attempt count.
constexpr uint64_t MIN_RECORD_BYTES{4 + 4 + 1 + 1 + 1 + 2 + 2 + 8 + 4};

//! Refuses a count whose items cannot fit in what is left of the stream, before
//! anything is sized from it.
void RequireBytesLeft(const AddrManStream& stream, uint64_t needed, const std::string& what)
{
    const uint64_t left{stream.BytesLeft()};
    if (needed > left) {
        throw AddrFormatError(strprintf("Corrupt AddrMan serialization: %s need at least %u bytes, but only %u are left",
                                        what, needed, left));
    }
}

} // namespace

// Fills an empty manager from stream, accepting older formats. It may throw after part of the data
// is in place, so a manager whose loading failed must be thrown away.
void AddrManImpl::Unserialize(AddrManStream& stream)
{
    MutexLockScope<Mutex> lock{cs};
    Assert(vRandom.empty());

    uint8_t format;
    ::Unserialize(stream, format);
    // The format byte had to be read from the bare stream, because its value decides how the
    // addresses behind this wrapper are encoded.
    ParameterStream<AddrManStream, CAddress::SerParams> s{stream, format >= FORMAT_BIP155 ? ADDR_DISK_V2 : ADDR_DISK_V1};

    uint8_t compat;
    s >> compat;
    if (compat < INCOMPATIBILITY_BASE) {
        throw AddrFormatError(strprintf(
            "Corrupted addrman database: The compat value (%u) is lower than the expected minimum value %u.", compat,
            INCOMPATIBILITY_BASE));
    }
    const uint8_t lowest_compatible = compat - INCOMPATIBILITY_BASE;
    // The lowest compatible format decides, not the format itself: data of format 5 with a compat
    // byte of 36 is still read. The separate error type lets LoadAddrman back the file up instead
    // of reporting damage.
    if (lowest_compatible > ADDRMAN_FORMAT_WRITTEN) {
        throw InvalidAddrManVersionError(strprintf(
            "Unsupported format of addrman database: %u. It is compatible with formats >=%u, but the maximum supported "
            "by this version of %s is %u.",
            format, lowest_compatible, CLIENT_PRODUCT_NAME, ADDRMAN_FORMAT_WRITTEN));
    }

    int32_t stored_new, stored_tried, bucket_count;
    s >> nBucketSecret >> stored_new >> stored_tried >> bucket_count;
    if (format >= 1) bucket_count ^= BUCKET_MARKER_BIT;
    // Both counts are bounded before they are added or used as sizes, which keeps the sums below
    // within range.
    if (stored_new > ADDRMAN_NEW_MAX || stored_new < 0) {
        throw AddrFormatError(strprintf("Corrupt AddrMan serialization: nNew=%d, should be in [0, %d]", stored_new,
                                        ADDRMAN_NEW_MAX));
    }
    if (stored_tried > ADDRMAN_TRIED_MAX || stored_tried < 0) {
        throw AddrFormatError(strprintf("Corrupt AddrMan serialization: nTried=%d, should be in [0, %d]",
                                        stored_tried, ADDRMAN_TRIED_MAX));
    }
    // No writer ever used more buckets than this; a smaller count is re-bucketed.
    if (bucket_count > ADDRMAN_NEW_BUCKET_COUNT || bucket_count < 0) {
        throw AddrFormatError(strprintf("Corrupt AddrMan serialization: bucket count=%d, should be in [0, %d]",
                                        bucket_count, ADDRMAN_NEW_BUCKET_COUNT));
    }

    // The counts are bounded now, and each record needs bytes of its own:
    // reserving for them costs at most a few hundred KiB, and never more than
    // the data itself could hold.
    RequireBytesLeft(stream, uint64_t(stored_new + stored_tried) * MIN_RECORD_BYTES,
                     strprintf("%d address records", stored_new + stored_tried));
    mapInfo.reserve(static_cast<size_t>(stored_new + stored_tried));
    mapIdByAddr.reserve(static_cast<size_t>(stored_new + stored_tried));
    // The ids 0 to stored_new - 1 equal the numbers Serialize put into the bucket lists, so those
    // can be used as ids directly.
    for (AddrId n = 0; n < stored_new; ++n) {
        AddrInfo info;
        s >> info;
        info.nRandomIndex = static_cast<int32_t>(vRandom.size());
        mapIdByAddr[info] = n;
        vRandom.push_back(n);
        ++mapNetworkCounts[info.RoutableNetwork()].nNewCount;
        // Moved last, since the lines above still read info.
        mapInfo[n] = std::move(info);
        ++nNew;
    }
    nNextId = stored_new;

    int lost_tried{0};
    for (int32_t n = 0; n < stored_tried; ++n) {
        AddrInfo info;
        s >> info;
        const int bucket{info.TriedBucket(nBucketSecret, netgroupman)};
        const int pos{info.BucketSlot(nBucketSecret, false, bucket)};
        // An invalid address is dropped, as is one whose slot is taken; that can happen when a
        // changed grouping sends two entries to the same place. No id is used up for it.
        if (!info.IsValidAddress() || vvTried[bucket][pos] != -1) {
            ++lost_tried;
            continue;
        }
        info.nRandomIndex = static_cast<int32_t>(vRandom.size());
        info.fInTried = true;
        vRandom.push_back(nNextId);
        mapIdByAddr[info] = nNextId;
        vvTried[bucket][pos] = nNextId;
        ++mapNetworkCounts[info.RoutableNetwork()].nTriedCount;
        mapInfo[nNextId] = std::move(info);
        ++nNextId;
        ++nTried;
    }

    // Even an empty list takes the four bytes of its length, so 1024 buckets need at least 4096
    // bytes.
    RequireBytesLeft(stream, uint64_t(bucket_count) * sizeof(int32_t), strprintf("%d bucket lists", bucket_count));
    // The references are collected first and placed later, because the digest that tells whether
    // the stored buckets still hold comes after the lists in the stream.
    std::vector<std::pair<int, AddrId>> references;
    for (int32_t bucket = 0; bucket < bucket_count; ++bucket) {
        int32_t num;
        s >> num;
        // A bucket has this many slots; a longer list was never written.
        if (num > ADDRMAN_BUCKET_SIZE) {
            throw AddrFormatError(strprintf("Corrupt AddrMan serialization: bucket %d lists %d entries, should be at most %d",
                                            bucket, num, ADDRMAN_BUCKET_SIZE));
        }
        // A negative length would become a huge unsigned number here. It is treated as an empty
        // list, as the loop below does not run for it either.
        if (num > 0) {
            RequireBytesLeft(stream, uint64_t(num) * sizeof(int32_t), strprintf("the %d entries of bucket %d", num, bucket));
        }
        for (int32_t n = 0; n < num; ++n) {
            int32_t index;
            s >> index;
            // Indexes that name no stored entry are skipped; mapInfo.at below would throw on them.
            if (index >= 0 && index < stored_new) references.emplace_back(bucket, index);
        }
    }

    uint256 stored_digest;
    // Older formats end without a digest, and reading one would take in whatever follows in the
    // stream.
    if (format >= 2) s >> stored_digest;
    // Stored buckets are reused only if both their number and the address grouping are unchanged;
    // under another grouping the bucket numbers mean nothing.
    const bool restore{bucket_count == ADDRMAN_NEW_BUCKET_COUNT && stored_digest == netgroupman.AsmapVersionHash()};
    if (!restore) {
        LogDebug(QDLog::ADDRMAN, "Bucketing method was updated, re-bucketing addrman entries from disk\n");
    }
    for (const auto& [stored_bucket, id] : references) {
        AddrInfo& info{mapInfo.at(id)};
        if (!info.IsValidAddress() || info.nRefCount >= ADDRMAN_NEW_BUCKETS_PER_ADDRESS) continue;
        if (restore) {
            const int pos{info.BucketSlot(nBucketSecret, true, stored_bucket)};
            if (vvNew[stored_bucket][pos] == -1) {
                vvNew[stored_bucket][pos] = id;
                ++info.nRefCount;
                continue;
            }
        }
        // Reached when the buckets are rebuilt or the stored slot is taken. It goes by the entry's
        // own source, so several references of one entry lead to the same slot, and the first that
        // finds it empty fills it.
        const int bucket{info.NewBucket(nBucketSecret, netgroupman)};
        const int pos{info.BucketSlot(nBucketSecret, true, bucket)};
        if (vvNew[bucket][pos] == -1) {
            vvNew[bucket][pos] = id;
            ++info.nRefCount;
        }
    }

    int lost_new{0};
    // New entries that got no slot are removed, which also corrects the counts made while reading
    // them.
    for (AddrId id = 0; id < stored_new; ++id) {
        const auto it{mapInfo.find(id)};
        if (it != mapInfo.end() && !it->second.fInTried && it->second.nRefCount == 0) {
            DeleteEntry(id);
            ++lost_new;
        }
    }
    if (lost_new + lost_tried > 0) {
        LogDebug(QDLog::ADDRMAN, "addrman lost %i new and %i tried addresses due to collisions or invalid addresses\n",
                 lost_new, lost_tried);
    }

    // Runs whatever the configured ratio is, so contradictory data, for example a null secret with
    // code -16, is refused here and not met later in use.
    const int err{CheckAddrman()};
    if (err != 0) throw AddrFormatError(strprintf("Corrupt data. Consistency check failed with code %s", err));
}

size_t AddrManImpl::Count(std::optional<Network> net, std::optional<bool> in_new) const
{
    MutexLockScope<Mutex> lock{cs};
    Check();
    size_t result;
    if (!net) {
        // An absent in_new means both tables together, an absent net means all networks.
        result = in_new ? static_cast<size_t>(*in_new ? nNew : nTried) : vRandom.size();
    } else if (const auto it{mapNetworkCounts.find(*net)}; it == mapNetworkCounts.end()) {
        result = 0;
    } else {
        const NetworkCounts& c{it->second};
        result = in_new ? (*in_new ? c.nNewCount : c.nTriedCount) : c.nNewCount + c.nTriedCount;
    }
    Check();
    return result;
}

bool AddrManImpl::Add(const std::vector<CAddress>& addrs, const CNetAddr& source, int64_t time_penalty)
{
    MutexLockScope<Mutex> lock{cs};
    Check();
    const bool result{Add_(addrs, source, time_penalty)};
    Check();
    return result;
}

bool AddrManImpl::Good(const CService& addr, int64_t time)
{
    MutexLockScope<Mutex> lock{cs};
    Check();
    // Callers from outside always get the test before an eviction; only ResolveCollisions_
    // bypasses it.
    const bool result{Good_(addr, /*test_before_evict=*/true, time)};
    Check();
    return result;
}

void AddrManImpl::MarkAttempt(const CService& addr, bool fCountFailure, int64_t time)
{
    MutexLockScope<Mutex> lock{cs};
    Check();
    if (AddrInfo* info{FindEntry(addr)}) {
        info->nLastAttemptTime = time;
        // A failure counts once per success of the node as a whole, so a lost connection does not
        // ruin every address. With the last success at 100, a failure at 110 counts and one at 120
        // does not; after a success at 130, a failure at 140 counts again.
        if (fCountFailure && info->nLastCountedTime < nLastGoodTime) {
            info->nLastCountedTime = time;
            ++info->nAttemptCount;
        }
    }
    Check();
}

void AddrManImpl::ResolveCollisions()
{
    MutexLockScope<Mutex> lock{cs};
    Check();
    ResolveCollisions_();
    Check();
}

// Returns the occupant of the disputed tried slot, not the queued newcomer, so that the caller can
// try to connect to it. The result is a default pair when there is nothing to test.
std::pair<CAddress, int64_t> AddrManImpl::PickTriedCollision()
{
    MutexLockScope<Mutex> lock{cs};
    Check();
    std::pair<CAddress, int64_t> result{};
    if (!setTriedCollisions.empty()) {
        auto it{setTriedCollisions.begin()};
        std::advance(it, static_cast<long>(rng.UniformBelow(uint64_t{setTriedCollisions.size()})));
        const auto found{mapInfo.find(*it)};
        if (found == mapInfo.end()) {
            // The entry was deleted while it waited, so its id is removed from the queue at once.
            setTriedCollisions.erase(it);
        } else {
            const int bucket{found->second.TriedBucket(nBucketSecret, netgroupman)};
            const int pos{found->second.BucketSlot(nBucketSecret, false, bucket)};
            // An empty slot has no occupant to test; the collision resolves on its own.
            if (vvTried[bucket][pos] != -1) {
                const AddrInfo& occupant{mapInfo.at(vvTried[bucket][pos])};
                result = {occupant, occupant.nLastAttemptTime};
            }
        }
    }
    Check();
    return result;
}

std::pair<CAddress, int64_t> AddrManImpl::Select(bool new_only, const std::unordered_set<Network>& networks)
{
    MutexLockScope<Mutex> lock{cs};
    Check();
    auto result{Select_(new_only, networks)};
    Check();
    return result;
}

std::vector<CAddress> AddrManImpl::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                           bool filtered)
{
    MutexLockScope<Mutex> lock{cs};
    Check();
    auto result{GetAddr_(max_addresses, max_pct, network, filtered)};
    Check();
    return result;
}

std::vector<std::pair<AddrInfo, AddrPosition>> AddrManImpl::ListEntries(bool from_tried) const
{
    MutexLockScope<Mutex> lock{cs};
    Check();
    std::vector<std::pair<AddrInfo, AddrPosition>> entries;
    const int buckets{from_tried ? ADDRMAN_TRIED_BUCKET_COUNT : ADDRMAN_NEW_BUCKET_COUNT};
    for (int bucket = 0; bucket < buckets; ++bucket) {
        for (int pos = 0; pos < ADDRMAN_BUCKET_SIZE; ++pos) {
            const AddrId id{from_tried ? vvTried[bucket][pos] : vvNew[bucket][pos]};
            if (id == -1) continue;
            const AddrInfo& info{mapInfo.at(id)};
            // One item per slot: an address with three references in the new table appears three
            // times, each time with the count 3.
            entries.emplace_back(info, AddrPosition{from_tried, from_tried ? 1 : info.nRefCount, bucket, pos});
        }
    }
    Check();
    return entries;
}

void AddrManImpl::MarkConnected(const CService& addr, int64_t time)
{
    MutexLockScope<Mutex> lock{cs};
    Check();
    // The time is written only when it lags by more than ADDRMAN_CONNECTED_REFRESH; smaller steps
    // are ignored.
    if (AddrInfo* info{FindEntry(addr)}; info && time - info->m_time > ADDRMAN_CONNECTED_REFRESH) info->m_time = time;
    Check();
}

void AddrManImpl::UpdateServices(const CService& addr, uint64_t services)
{
    MutexLockScope<Mutex> lock{cs};
    Check();
    // Replaces the flags, so bits can also disappear, whereas AddSingle only adds bits to them.
    if (AddrInfo* info{FindEntry(addr)}) info->m_services = services;
    Check();
}

AddrMan::AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : m_impl{std::make_unique<AddrManImpl>(netgroupman, deterministic, consistency_check_ratio)}
{
}

// Defined here, where AddrManImpl is a complete type, as deleting it through m_impl requires.
AddrMan::~AddrMan() = default;

void AddrMan::SerializeErased(AddrManStream& s) const { m_impl->Serialize(s); }
// The manager must still be empty; AddrManImpl::Unserialize asserts this.
void AddrMan::UnserializeErased(AddrManStream& s) { m_impl->Unserialize(s); }

size_t AddrMan::Count(std::optional<Network> net, std::optional<bool> in_new) const { return m_impl->Count(net, in_new); }

bool AddrMan::Add(const std::vector<CAddress>& addrs, const CNetAddr& source, int64_t time_penalty)
{
    return m_impl->Add(addrs, source, time_penalty);
}

bool AddrMan::Good(const CService& addr, int64_t time) { return m_impl->Good(addr, time); }

void AddrMan::MarkAttempt(const CService& addr, bool fCountFailure, int64_t time)
{
    m_impl->MarkAttempt(addr, fCountFailure, time);
}

void AddrMan::ResolveCollisions() { m_impl->ResolveCollisions(); }

std::pair<CAddress, int64_t> AddrMan::PickTriedCollision() { return m_impl->PickTriedCollision(); }

// Const although the call advances the random generator: constness of AddrMan does not extend to
// the object m_impl points to. GetAddr, which reorders vRandom, relies on the same rule.
std::pair<CAddress, int64_t> AddrMan::Select(bool new_only, const std::unordered_set<Network>& networks) const
{
    return m_impl->Select(new_only, networks);
}

std::vector<CAddress> AddrMan::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                       bool filtered) const
{
    return m_impl->GetAddr(max_addresses, max_pct, network, filtered);
}

std::vector<std::pair<AddrInfo, AddrPosition>> AddrMan::ListEntries(bool from_tried) const
{
    return m_impl->ListEntries(from_tried);
}

void AddrMan::MarkConnected(const CService& addr, int64_t time) { m_impl->MarkConnected(addr, time); }

void AddrMan::UpdateServices(const CService& addr, uint64_t services) { m_impl->UpdateServices(addr, services); }
