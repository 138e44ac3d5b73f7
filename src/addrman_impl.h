/*
 * Declares the state and operations behind AddrMan. An entry is known by its AddrId: mapInfo leads
 * from id to entry, mapIdByAddr from service to id, and vRandom and the two bucket tables hold ids
 * rather than copies, so adding or removing an entry has to keep all of these in step. Several
 * operations come in pairs, such as Add and Add_ or Select and Select_, split by who takes cs.
 * CheckAddrman reports a broken invariant as a code, and Check turns such a failure into the end
 * of the process.
 */
#ifndef QUENDAL_ADDRMAN_IMPL_H
#define QUENDAL_ADDRMAN_IMPL_H

#include <addrman.h>
#include <crypto/siphash.h>
#include <netaddress.h>
#include <netgroup.h>
#include <random/random.h>
#include <serialize.h>
#include <uint256.h>
#include <util/sync.h>

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

inline constexpr int ADDRMAN_TRIED_BUCKET_COUNT{256};
inline constexpr int ADDRMAN_NEW_BUCKET_COUNT{1024};
inline constexpr int ADDRMAN_BUCKET_SIZE{64};
inline constexpr int ADDRMAN_TRIED_BUCKETS_PER_GROUP{8};
inline constexpr int ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP{64};
inline constexpr int ADDRMAN_NEW_BUCKETS_PER_ADDRESS{8};
inline constexpr size_t ADDRMAN_SET_TRIED_COLLISION_SIZE{10};
// Durations are written as products that end in seconds: this one is 30 days, or 2,592,000, which
// still fits the int in which the product is computed before it widens to int64_t.
inline constexpr int64_t ADDRMAN_HORIZON{30 * 24 * 60 * 60};
inline constexpr int32_t ADDRMAN_RETRIES{3};
inline constexpr int32_t ADDRMAN_MAX_FAILURES{10};
inline constexpr int64_t ADDRMAN_MIN_FAIL{7 * 24 * 60 * 60};
inline constexpr int64_t ADDRMAN_REPLACEMENT{4 * 60 * 60};
inline constexpr int64_t ADDRMAN_TEST_WINDOW{40 * 60};
inline constexpr int64_t ADDRMAN_RECENT_ATTEMPT_GRACE{60};
inline constexpr int64_t ADDRMAN_FUTURE_TOLERANCE{10 * 60};
inline constexpr int64_t ADDRMAN_CONNECTED_REFRESH{20 * 60};
inline constexpr int64_t ADDRMAN_SELECT_RECENT_ATTEMPT{10 * 60};
// The number of cells in the table, and so the most ids it can hold: 1024 * 64 = 65,536. The tried
// table has 256 * 64 = 16,384.
inline constexpr int32_t ADDRMAN_NEW_MAX{ADDRMAN_NEW_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE};
inline constexpr int32_t ADDRMAN_TRIED_MAX{ADDRMAN_TRIED_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE};

/** Per-network entry counts. */
struct NetworkCounts {
    // The zero defaults matter because indexing mapNetworkCounts with a new network creates its
    // counts on the spot, and they have to start from zero.
    uint64_t nNewCount{0};
    uint64_t nTriedCount{0};
};

/** The address manager behind AddrMan. Every function expects the caller to
 *  hold cs, except the public-facing ones that take it. */
class AddrManImpl
{
public:
    AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrManImpl();

    void Serialize(AddrManStream& s) const;
    void Unserialize(AddrManStream& s);

    size_t Count(std::optional<Network> net, std::optional<bool> in_new) const;
    bool Add(const std::vector<CAddress>& addrs, const CNetAddr& source, int64_t time_penalty);
    bool Good(const CService& addr, int64_t time);
    void MarkAttempt(const CService& addr, bool fCountFailure, int64_t time);
    void ResolveCollisions();
    std::pair<CAddress, int64_t> PickTriedCollision();
    std::pair<CAddress, int64_t> Select(bool new_only, const std::unordered_set<Network>& networks);
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered);
    std::vector<std::pair<AddrInfo, AddrPosition>> ListEntries(bool from_tried) const;
    void MarkConnected(const CService& addr, int64_t time);
    void UpdateServices(const CService& addr, uint64_t services);

    /** 0 when every invariant holds, else the negative code of the first
     *  violation. */
    int CheckAddrman() const;

    // The hasher carries state without initialisers, so mapIdByAddr has to be built from a filled
    // instance rather than a default one.
    struct CServiceHash {
        uint64_t k0, k1;
        size_t operator()(const CService& s) const noexcept;
    };

    // Mutable so that const members such as Count and Serialize can lock it. The generator below
    // is mutable too, so even a const call can advance the random sequence.
    mutable Mutex cs;
    mutable FastRandomContext rng;
    uint256 nBucketSecret;
    AddrId nNextId{0};
    // Pointers to values in an unordered_map survive inserts and rehashes but not the erasure of
    // their own entry, so an AddrInfo pointer into this map must not be used once that id is
    // erased.
    std::unordered_map<AddrId, AddrInfo> mapInfo;
    std::unordered_map<CService, AddrId, CServiceHash> mapIdByAddr;
    std::vector<AddrId> vRandom;
    int nTried{0};
    // Stored inside the object, as is vvNew: together 81,920 ids, which makes an AddrManImpl a
    // poor fit for the stack.
    AddrId vvTried[ADDRMAN_TRIED_BUCKET_COUNT][ADDRMAN_BUCKET_SIZE];
    int nNew{0};
    AddrId vvNew[ADDRMAN_NEW_BUCKET_COUNT][ADDRMAN_BUCKET_SIZE];
    int64_t nLastGoodTime{1};
    std::set<AddrId> setTriedCollisions;
    const int32_t nCheckRatio;
    // Held by reference, so the NetGroupManager must outlive this object.
    const NetGroupManager& netgroupman;
    std::unordered_map<Network, NetworkCounts> mapNetworkCounts;

    AddrInfo* FindEntry(const CService& addr, AddrId* id_out = nullptr);
    const AddrInfo* FindEntry(const CService& addr, AddrId* id_out = nullptr) const;
    AddrInfo* CreateEntry(const CAddress& addr, const CNetAddr& source, AddrId* id_out);
    void DeleteEntry(AddrId id);
    void SwapRandomPositions(int32_t p1, int32_t p2);
    void ClearNew(int bucket, int pos);
    void MakeTried(AddrInfo& info, AddrId id);
    bool AddSingle(const CAddress& addr, const CNetAddr& source, int64_t time_penalty);
    bool Add_(const std::vector<CAddress>& addrs, const CNetAddr& source, int64_t time_penalty);
    bool Good_(const CService& addr, bool test_before_evict, int64_t time);
    void ResolveCollisions_();
    std::pair<CAddress, int64_t> Select_(bool new_only, const std::unordered_set<Network>& networks);
    std::vector<CAddress> GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered);
    /** Runs CheckAddrman on a sample of calls; a failure ends the process. */
    void Check() const;
    /** " mapped to AS%i" when the asmap knows the address, else "". */
    std::string AsText(const CNetAddr& addr) const;
};

#endif // QUENDAL_ADDRMAN_IMPL_H
