/*
 * Stores orphan transactions as one entry per pair of transaction and announcing peer, and evicts
 * entries once a global limit on latency score or weight is passed. One container holds the
 * entries in two sort orders, by wtxid and by peer; the counters, the outpoint index and the set
 * of reconsiderable wtxids are derived from it and must change with it. AddTx and AddAnnouncer
 * update them on insertion, Erase on removal. Public calls that change the set of entries end in
 * LimitOrphans. Work flows from AddChildrenToWorkSet, which flags an entry, to TakeTxToReconsider,
 * which clears the flag.
 */
#include <node/txorphanage.h>

#include <logging/logging.h>
#include <primitives/salted_hashers.h>
#include <random/random.h>
#include <serialize.h>
#include <util/check.h>
#include <util/feefrac.h>

#include <boost/multi_index/indexed_by.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <cassert>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

namespace node {
namespace {

using Count = TxOrphanage::Count;
using Usage = TxOrphanage::Usage;

// Stripped bytes count four times and witness bytes once, because the stripped part is contained
// in the full size too. With 200 stripped bytes and 250 in full, the weight is 200 * 3 + 250 =
// 850.
int64_t OrphanWeight(const CTransaction& tx)
{
    return static_cast<int64_t>(GetSerializeSize(TX_NO_WITNESS(tx))) * 3 +
           static_cast<int64_t>(GetSerializeSize(TX_WITH_WITNESS(tx)));
}

// One peer's announcement of one orphan. Several entries can share the same transaction through
// m_tx, so the transaction lives until its last reference goes. The key fields are const;
// m_reconsider is the one field that changes, and only through modify(), since it is part of the
// ByPeer key.
struct OrphanAnnouncement {
    const CTransactionRef m_tx;
    const NodeId m_announcer;
    const uint64_t m_entry_sequence;
    bool m_reconsider{false};
    // The weight, computed once: every erasure needs it.
    const Usage m_usage;

    OrphanAnnouncement(CTransactionRef tx, NodeId peer, uint64_t seq, Usage usage)
        : m_tx{std::move(tx)}, m_announcer{peer}, m_entry_sequence{seq}, m_usage{usage}
    {
    }

    Usage GetMemUsage() const { return m_usage; }
    // One point for the announcement itself plus one for each full ten inputs: 9 inputs score 1,
    // 10 score 2 and 25 score 3. The part above 1 belongs to the transaction, which is why the
    // global total counts it once per unique orphan.
    Count GetLatencyScore() const { return 1 + static_cast<Count>(m_tx->vin.size() / 10); }
    const Wtxid& GetWtxid() const { return m_tx->GetWitnessHash(); }
};

struct ByWtxid {};
using ByWtxidView = std::tuple<Wtxid, NodeId>;
// Sorting by wtxid first puts all announcers of a transaction next to each other, which RangeOf,
// IsUnique and ListOrphans rely on. Uniqueness of this key is what rejects a second announcement
// of the same transaction by the same peer.
struct ByWtxidViewExtractor {
    using result_type = ByWtxidView;
    result_type operator()(const OrphanAnnouncement& ann) const { return {ann.GetWtxid(), ann.m_announcer}; }
};

struct ByPeer {};
using ByPeerView = std::tuple<NodeId, bool, uint64_t>;
// Within a peer, false sorts before true, so entries not waiting for reconsideration come first,
// and then older before newer. Eviction walks this order from the front, so flagged work is
// dropped last. A lower_bound at {peer, true, 0} lands on the peer's oldest flagged entry, if
// there is one.
struct ByPeerViewExtractor {
    using result_type = ByPeerView;
    result_type operator()(const OrphanAnnouncement& ann) const
    {
        return {ann.m_announcer, ann.m_reconsider, ann.m_entry_sequence};
    }
};

using AnnouncementMap = boost::multi_index_container<
    OrphanAnnouncement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByWtxid>, ByWtxidViewExtractor>,
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByPeer>, ByPeerViewExtractor>>>;

template <typename Tag>
using Iter = typename AnnouncementMap::index<Tag>::type::iterator;

// Outermost key values, used to build range bounds that take in every possible peer id or sequence
// number.
constexpr NodeId MIN_PEER{std::numeric_limits<NodeId>::min()};
constexpr NodeId MAX_PEER{std::numeric_limits<NodeId>::max()};
constexpr uint64_t MAX_SEQ{std::numeric_limits<uint64_t>::max()};

// Running totals for one peer. A transaction announced by several peers is charged in full to each
// of them, so the sums over peers can exceed the global totals.
struct PeerOrphanUsage {
    Usage usage{0};
    Count announcements{0};
    Count latency_score{0};

    void Add(const OrphanAnnouncement& ann)
    {
        usage += ann.GetMemUsage();
        ++announcements;
        latency_score += ann.GetLatencyScore();
    }
    //! True when the peer has nothing left.
    bool Subtract(const OrphanAnnouncement& ann)
    {
        usage -= ann.GetMemUsage();
        --announcements;
        latency_score -= ann.GetLatencyScore();
        // The caller must then drop the map entry, because the number of map entries is what
        // NumPeers reports and the limits are computed from.
        return announcements == 0;
    }
    // Lets CheckConsistency compare a freshly built map of totals with the stored one in a single
    // step.
    friend bool operator==(const PeerOrphanUsage&, const PeerOrphanUsage&) = default;
};

class TxOrphanageImpl final : public TxOrphanage
{
    // Grows by one with each stored announcement, so no two entries share a number and the ByPeer
    // key cannot collide. It records arrival order, which decides what is evicted first.
    uint64_t m_sequence{0};
    AnnouncementMap m_orphans;
    const Count m_max_global_latency_score;
    const Usage m_reserved_usage_per_peer;
    // This counter and the two after it count a transaction once, however many peers announced it.
    // They change only when the first announcer arrives or the last one goes.
    Count m_unique_orphans{0};
    Usage m_unique_orphan_usage{0};
    Count m_unique_rounded_input_scores{0};
    // Maps a spent outpoint to the orphans that spend it. Sets that become empty are removed, so a
    // key that is present has at least one orphan behind it.
    std::unordered_map<COutPoint, std::set<Wtxid>, OutPointMapHasher> m_outpoint_to_orphan_wtxids;
    // Wtxids with a flagged announcement. At most one announcement per wtxid is flagged at a time,
    // so a transaction is not queued for two peers at once.
    std::set<Wtxid> m_reconsiderable_wtxids;
    std::unordered_map<NodeId, PeerOrphanUsage> m_peer_orphanage_info;

    bool IsUnique(Iter<ByWtxid> it) const
    {
        // Entries with the same wtxid are adjacent in this index, so looking at the two neighbours
        // is enough to tell whether another announcer exists.
        const auto& index{m_orphans.get<ByWtxid>()};
        if (it != index.begin() && std::prev(it)->GetWtxid() == it->GetWtxid()) return false;
        const auto next{std::next(it)};
        return next == index.end() || next->GetWtxid() != it->GetWtxid();
    }

    // The common step of every erasure.
    template <typename Tag>
    Iter<Tag> Erase(Iter<Tag> it)
    {
        // The bookkeeping has to come before the container erase at the end, because it reads the
        // entry and, in IsUnique, its neighbours.
        const auto peer_it{m_peer_orphanage_info.find(it->m_announcer)};
        assert(peer_it != m_peer_orphanage_info.end());
        if (peer_it->second.Subtract(*it)) m_peer_orphanage_info.erase(peer_it);

        if (IsUnique(m_orphans.project<ByWtxid>(it))) {
            --m_unique_orphans;
            // The leading 1 of the score stands for the announcement, which the container size
            // already counts, so only the input part is taken off here. AddTx adds the same
            // amount.
            m_unique_rounded_input_scores -= it->GetLatencyScore() - 1;
            m_unique_orphan_usage -= it->GetMemUsage();
            for (const CTxIn& in : it->m_tx->vin) {
                const auto out_it{m_outpoint_to_orphan_wtxids.find(in.prevout)};
                // A transaction may name the same outpoint in two inputs. The first pass can then
                // remove the map entry, and the second finds nothing.
                if (out_it == m_outpoint_to_orphan_wtxids.end()) continue;
                out_it->second.erase(it->GetWtxid());
                if (out_it->second.empty()) m_outpoint_to_orphan_wtxids.erase(out_it);
            }
        }
        if (it->m_reconsider) m_reconsiderable_wtxids.erase(it->GetWtxid());
        return m_orphans.get<Tag>().erase(it);
    }

    std::pair<Iter<ByWtxid>, Iter<ByWtxid>> RangeOf(const Wtxid& wtxid) const
    {
        const auto& index{m_orphans.get<ByWtxid>()};
        // The bounds enclose all announcers of the wtxid. An unknown wtxid gives an empty range
        // with both iterators equal.
        return {index.lower_bound(ByWtxidView{wtxid, MIN_PEER}), index.upper_bound(ByWtxidView{wtxid, MAX_PEER})};
    }

    // Counts peers that hold at least one announcement, not connected peers. The usage limit grows
    // and the latency share shrinks with this number.
    Count NumPeers() const { return static_cast<Count>(m_peer_orphanage_info.size()); }

    bool NeedsTrim() const
    {
        // Both comparisons are strict, so a pool that sits exactly at a limit is left alone.
        return TotalLatency() > m_max_global_latency_score || TotalOrphanUsage() > GlobalUsageLimit();
    }

    // Gives the worse of two ratios of use to allowance, where above 1 means over the share. With
    // a latency score of 1500 against 1000 and a usage of 200 against 400, the ratios are 1.5 and
    // 0.5, and 1.5 wins. Keeping numerator and denominator apart avoids floating point.
    static FeeFraction Pressure(const PeerOrphanUsage& p, Count max_peer_latency_score, Usage max_peer_memory)
    {
        Assert(max_peer_latency_score > 0);
        Assert(max_peer_memory > 0);
        const FeeFraction by_latency{p.latency_score, static_cast<int32_t>(max_peer_latency_score)};
        const FeeFraction by_usage{p.usage, static_cast<int32_t>(max_peer_memory)};
        return std::max(by_latency, by_usage);
    }

    // Removes the transaction for all its announcers. It does not trim, so callers run
    // LimitOrphans afterwards, once for a whole batch.
    bool EraseTxInternal(const Wtxid& wtxid)
    {
        auto [it, end]{RangeOf(wtxid)};
        if (it == end) return false;
        // Copied by value, because the loop below may release the last reference to the
        // transaction before the log line needs the id.
        const Txid txid{it->m_tx->GetHash()};
        unsigned removed{0};
        while (it != end) {
            it = Erase<ByWtxid>(it);
            ++removed;
        }
        LogDebug(QDLog::TXPACKAGES, "removed orphan tx %s (wtxid=%s) (%u announcements)\n", txid.ToHexString(),
                 wtxid.ToHexString(), removed);
        return true;
    }

    void LimitOrphans();

public:
    TxOrphanageImpl(Count max_global_latency_score, Usage reserved_usage_per_peer)
        : m_max_global_latency_score{max_global_latency_score}, m_reserved_usage_per_peer{reserved_usage_per_peer}
    {
    }

    // Returns true only when the transaction was not in the pool at all. A new announcer for a
    // known orphan is stored but gives false, as do a repeat from the same peer and an overweight
    // transaction. Trimming runs before the return, so true does not promise that the orphan is
    // still stored.
    bool AddTx(const CTransactionRef& tx, NodeId peer) override
    {
        const Usage weight{OrphanWeight(*tx)};
        const Txid& txid{tx->GetHash()};
        const Wtxid& wtxid{tx->GetWitnessHash()};
        if (weight > MAX_ORPHAN_TX_WEIGHT) {
            LogDebug(QDLog::TXPACKAGES, "ignoring large orphan tx (size: %u, txid: %s, wtxid: %s)\n", weight,
                     txid.ToHexString(), wtxid.ToHexString());
            return false;
        }
        const auto [first, last]{RangeOf(wtxid)};
        // Has to be worked out before the emplace, after which the range would no longer be empty.
        const bool brand_new{first == last};
        const auto [it, inserted]{m_orphans.get<ByWtxid>().emplace(tx, peer, m_sequence, weight)};
        if (!inserted) return false;
        ++m_sequence;
        // operator[] creates a zeroed record for a peer's first orphan, which also raises
        // NumPeers.
        m_peer_orphanage_info[peer].Add(*it);
        if (brand_new) {
            for (const CTxIn& in : tx->vin) m_outpoint_to_orphan_wtxids[in.prevout].insert(wtxid);
            ++m_unique_orphans;
            m_unique_orphan_usage += weight;
            m_unique_rounded_input_scores += it->GetLatencyScore() - 1;
            LogDebug(QDLog::TXPACKAGES, "stored orphan tx %s (wtxid=%s), weight: %u (mapsz %u outsz %u)\n",
                     txid.ToHexString(), wtxid.ToHexString(), weight, m_orphans.size(),
                     m_outpoint_to_orphan_wtxids.size());
        } else {
            LogDebug(QDLog::TXPACKAGES, "added peer=%d as announcer of orphan tx %s (wtxid=%s)\n", peer,
                     txid.ToHexString(), wtxid.ToHexString());
        }
        // May evict the entry just added, so the iterator must not be used from here on.
        LimitOrphans();
        return brand_new;
    }

    bool AddAnnouncer(const Wtxid& wtxid, NodeId peer) override
    {
        const auto [first, last]{RangeOf(wtxid)};
        if (first == last) return false;
        // A copy of the shared pointer, so the new entry refers to the same transaction object and
        // no transaction data is duplicated.
        const CTransactionRef tx{first->m_tx};
        // The new entry starts unflagged even if another announcer's entry is flagged. The
        // outpoint index and the unique counters stay as they are, since the transaction was
        // already counted.
        const auto [it, inserted]{m_orphans.get<ByWtxid>().emplace(tx, peer, m_sequence, first->GetMemUsage())};
        if (!inserted) return false;
        ++m_sequence;
        m_peer_orphanage_info[peer].Add(*it);
        LogDebug(QDLog::TXPACKAGES, "added peer=%d as announcer of orphan tx %s (wtxid=%s)\n", peer,
                 tx->GetHash().ToHexString(), wtxid.ToHexString());
        LimitOrphans();
        return true;
    }

    CTransactionRef FindTx(const Wtxid& wtxid) const override
    {
        const auto [first, last]{RangeOf(wtxid)};
        return first == last ? nullptr : first->m_tx;
    }

    bool ContainsTx(const Wtxid& wtxid) const override
    {
        const auto [first, last]{RangeOf(wtxid)};
        return first != last;
    }

    bool ContainsTxFrom(const Wtxid& wtxid, NodeId peer) const override
    {
        return m_orphans.get<ByWtxid>().count(ByWtxidView{wtxid, peer}) > 0;
    }

    CTransactionRef TakeTxToReconsider(NodeId peer) override
    {
        auto& index{m_orphans.get<ByPeer>()};
        const auto it{index.lower_bound(ByPeerView{peer, true, 0})};
        // Without a flagged entry, lower_bound lands on the next peer's first entry or on the end,
        // hence the checks.
        if (it == index.end() || it->m_announcer != peer || !it->m_reconsider) return nullptr;
        // Clearing the flag moves the entry within this index, but modify() keeps the iterator
        // valid. The orphan stays in the pool; the caller removes it by RemoveTx if needed. With
        // the wtxid also out of the set, a later parent can queue it again.
        index.modify(it, [](OrphanAnnouncement& ann) { ann.m_reconsider = false; });
        m_reconsiderable_wtxids.erase(it->GetWtxid());
        return it->m_tx;
    }

    bool RemoveTx(const Wtxid& wtxid) override
    {
        const bool removed{EraseTxInternal(wtxid)};
        // A removal can call for more trimming, because the usage limit depends on the number of
        // peers. Take a reserve of 100 and peers using 20, 130 and 130 on different orphans: 280
        // fits under 300. Once the first peer's only orphan goes, 260 stands against a limit of
        // 200.
        LimitOrphans();
        return removed;
    }

    void EraseForPeer(NodeId peer) override
    {
        if (!m_peer_orphanage_info.contains(peer)) return;
        auto& index{m_orphans.get<ByPeer>()};
        // The smallest key this peer can have, so the loop covers its unflagged and flagged
        // entries alike. Orphans that other peers also announced survive under those peers.
        auto it{index.lower_bound(ByPeerView{peer, false, 0})};
        unsigned erased{0};
        while (it != index.end() && it->m_announcer == peer) {
            it = Erase<ByPeer>(it);
            ++erased;
        }
        LogDebug(QDLog::TXPACKAGES, "Erased %d orphan transaction(s) from peer=%d\n", erased, peer);
        LimitOrphans();
    }

    void EraseForBlock(const CBlock& block) override
    {
        if (m_orphans.empty()) return;
        // Collected first, because erasing changes the outpoint index being searched. The set also
        // folds together an orphan that is hit through several inputs.
        std::set<Wtxid> doomed;
        for (const CTransactionRef& tx : block.vtx) {
            for (const CTxIn& in : tx->vin) {
                const auto it{m_outpoint_to_orphan_wtxids.find(in.prevout)};
                // Any orphan spending an outpoint that the block spends is dropped, whether it is
                // the block's own transaction or a conflicting one.
                if (it != m_outpoint_to_orphan_wtxids.end()) doomed.insert(it->second.begin(), it->second.end());
            }
        }
        unsigned erased{0};
        for (const Wtxid& wtxid : doomed) erased += EraseTxInternal(wtxid);
        if (erased != 0) {
            LogDebug(QDLog::TXPACKAGES, "Erased %d orphan transaction(s) included or conflicted by block\n", erased);
        }
        LimitOrphans();
    }

    // Flags the orphans that spend an output of tx, and returns each newly flagged wtxid with the
    // peer it was assigned to. Orphans already flagged are skipped and not reported again, which
    // also covers a child spending two outputs of tx.
    std::vector<std::pair<Wtxid, NodeId>> AddChildrenToWorkSet(const CTransaction& tx, FastRandomContext& rng) override
    {
        std::vector<std::pair<Wtxid, NodeId>> queued;
        auto& index{m_orphans.get<ByWtxid>()};
        for (uint32_t i{0}; i < tx.vout.size(); ++i) {
            const auto out_it{m_outpoint_to_orphan_wtxids.find(COutPoint{tx.GetHash(), i})};
            if (out_it == m_outpoint_to_orphan_wtxids.end()) continue;
            for (const Wtxid& wtxid : out_it->second) {
                if (m_reconsiderable_wtxids.contains(wtxid)) continue;
                const auto [first, last]{RangeOf(wtxid)};
                const auto count{static_cast<uint64_t>(std::distance(first, last))};
                assert(count > 0);
                // Picks one announcer uniformly at random, so no announcer's position in the sort
                // order decides who gets the work. With three announcers the offset is 0, 1 or 2.
                const auto chosen{std::next(first, static_cast<std::ptrdiff_t>(rng.UniformBelow(count)))};
                // The flag is not part of the ByWtxid key, so the range here keeps its order,
                // while the entry moves to the flagged part of its peer's range in ByPeer.
                index.modify(chosen, [](OrphanAnnouncement& ann) { ann.m_reconsider = true; });
                queued.emplace_back(wtxid, chosen->m_announcer);
                m_reconsiderable_wtxids.insert(wtxid);
                LogDebug(QDLog::TXPACKAGES, "added %s (wtxid=%s) to peer %d workset\n",
                         chosen->m_tx->GetHash().ToHexString(), wtxid.ToHexString(), chosen->m_announcer);
            }
        }
        return queued;
    }

    bool HasTxToReconsider(NodeId peer) const override
    {
        const auto& index{m_orphans.get<ByPeer>()};
        const auto it{index.lower_bound(ByPeerView{peer, true, 0})};
        return it != index.end() && it->m_announcer == peer && it->m_reconsider;
    }

    // Walks the peer's range backwards, so flagged orphans come first and newer ones before older
    // within each group. Matching is by the parent's txid alone, so any of its outputs counts, and
    // any_of lists a child once even if it spends several.
    std::vector<CTransactionRef> ChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const override
    {
        std::vector<CTransactionRef> children;
        const auto& index{m_orphans.get<ByPeer>()};
        const auto first{index.lower_bound(ByPeerView{peer, false, 0})};
        auto it{index.upper_bound(ByPeerView{peer, true, MAX_SEQ})};
        const Txid& parent_txid{parent->GetHash()};
        while (it != first) {
            --it;
            const bool spends{std::any_of(it->m_tx->vin.begin(), it->m_tx->vin.end(),
                                          [&](const CTxIn& in) { return in.prevout.hash == parent_txid; })};
            if (spends) children.push_back(it->m_tx);
        }
        return children;
    }

    std::vector<OrphanInfo> ListOrphans() const override
    {
        std::vector<OrphanInfo> out;
        for (const OrphanAnnouncement& ann : m_orphans.get<ByWtxid>()) {
            // Entries of one transaction are adjacent, so comparing with the last group is enough
            // to know when a new one starts.
            if (out.empty() || out.back().tx->GetWitnessHash() != ann.GetWtxid()) out.push_back({ann.m_tx, {}});
            out.back().announcers.insert(ann.m_announcer);
        }
        return out;
    }

    Usage TotalOrphanUsage() const override { return m_unique_orphan_usage; }

    Usage UsageByPeer(NodeId peer) const override
    {
        const auto it{m_peer_orphanage_info.find(peer)};
        return it == m_peer_orphanage_info.end() ? 0 : it->second.usage;
    }

    void CheckConsistency() const override;

    Count AnnouncementCount() const override { return static_cast<Count>(m_orphans.size()); }
    Count CountUniqueOrphans() const override { return m_unique_orphans; }

    Count AnnouncementCountOf(NodeId peer) const override
    {
        const auto it{m_peer_orphanage_info.find(peer)};
        return it == m_peer_orphanage_info.end() ? 0 : it->second.announcements;
    }

    Count LatencyScoreOf(NodeId peer) const override
    {
        const auto it{m_peer_orphanage_info.find(peer)};
        return it == m_peer_orphanage_info.end() ? 0 : it->second.latency_score;
    }

    Count GlobalLatencyLimit() const override { return m_max_global_latency_score; }
    // A 25-input orphan announced by two peers adds 2 announcements plus 2 for its inputs, 4 in
    // all, although each peer is charged 3.
    Count TotalLatency() const override { return AnnouncementCount() + m_unique_rounded_input_scores; }
    Usage PerPeerUsageReserve() const override { return m_reserved_usage_per_peer; }

    // At least 1: with more peers than the global score, a share of 0 would
    // leave the pressure score without a denominator.
    Count PeerLatencyLimit() const override
    {
        return std::max<Count>(1, m_max_global_latency_score / std::max<Count>(1, NumPeers()));
    }

    // With no peers the limit is still one reserve, not zero.
    Usage GlobalUsageLimit() const override { return m_reserved_usage_per_peer * std::max<Usage>(1, NumPeers()); }
};

void TxOrphanageImpl::LimitOrphans()
{
    if (!NeedsTrim()) return;
    const Count unique_before{m_unique_orphans};
    // Both shares are fixed for the whole run. Pressures already in the heap stay comparable, even
    // when peers drop out and NumPeers changes; NeedsTrim still uses the current limits.
    const Count latency_limit{PeerLatencyLimit()};
    const Usage usage_limit{PerPeerUsageReserve()};

    using HeapEntry = std::pair<NodeId, FeeFraction>;
    // Worst first; at equal pressure the higher peer id first.
    const auto less{[](const HeapEntry& a, const HeapEntry& b) {
        if (a.second != b.second) return a.second < b.second;
        return a.first < b.first;
    }};
    std::vector<HeapEntry> heap;
    const auto build{[&](bool every_peer) {
        heap.clear();
        for (const auto& [peer, info] : m_peer_orphanage_info) {
            const FeeFraction pressure{Pressure(info, latency_limit, usage_limit)};
            if (every_peer || pressure.fee > pressure.size) heap.emplace_back(peer, pressure);
        }
        std::make_heap(heap.begin(), heap.end(), less);
    }};
    build(false);
    // Only reachable when more peers hold orphans than the global score
    // allows each one unit of: then no single peer is above its share.
    if (heap.empty()) build(true);

    unsigned total_removed{0};
    auto& index{m_orphans.get<ByPeer>()};
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), less);
        const NodeId peer{heap.back().first};
        heap.pop_back();
        // The peer is trimmed until it is no worse than the next one in the heap, or down to its
        // own share if it is alone. Pressures of 3, 2 and 1.5 thus bring the first peer down to
        // about 2 before the heap is asked again.
        const FeeFraction threshold{heap.empty() ? FeeFraction{1, 1} : heap.front().second};
        const Count count_before{AnnouncementCountOf(peer)};

        unsigned removed{0};
        auto it{index.lower_bound(ByPeerView{peer, false, 0})};
        bool peer_left{true};
        // At least one entry goes per round, because the pool is over a limit here and a peer in
        // the heap has entries. That progress is what ends the outer loop.
        while (NeedsTrim() && it != index.end() && it->m_announcer == peer) {
            it = Erase<ByPeer>(it);
            ++removed;
            // Looked up again after each erase, since Erase drops the peer's record along with its
            // last announcement.
            const auto info_it{m_peer_orphanage_info.find(peer)};
            if (info_it == m_peer_orphanage_info.end()) {
                peer_left = false;
                break;
            }
            if (!(Pressure(info_it->second, latency_limit, usage_limit) > threshold)) break;
        }
        total_removed += removed;
        LogDebug(QDLog::TXPACKAGES, "peer=%d orphanage overflow, removed %u of %u announcements\n", peer, removed,
                 count_before);
        if (!NeedsTrim()) {
            LogDebug(QDLog::TXPACKAGES, "orphanage overflow, removed %u tx (%u announcements)\n",
                     unique_before - m_unique_orphans, total_removed);
            return;
        }
        if (peer_left && m_peer_orphanage_info.contains(peer)) {
            // Goes back with its new pressure, as the heap does not follow changes in the totals.
            // Erasing touches only this peer's totals, so the other heap entries remain correct.
            heap.emplace_back(peer, Pressure(m_peer_orphanage_info.at(peer), latency_limit, usage_limit));
            std::push_heap(heap.begin(), heap.end(), less);
        }
        // The peers over their share may be used up while the pool is still too large, for
        // instance because the usage limit fell as peers left. All remaining peers then become
        // candidates.
        if (heap.empty()) build(true);
    }
}

// Rebuilds the derived state from the container alone and asserts that it matches what the
// mutators kept step by step. A new derived field needs a check here as well.
void TxOrphanageImpl::CheckConsistency() const
{
    std::unordered_map<NodeId, PeerOrphanUsage> per_peer;
    std::map<Wtxid, const OrphanAnnouncement*> unique;
    std::set<Wtxid> reconsider;
    for (const OrphanAnnouncement& ann : m_orphans) {
        per_peer[ann.m_announcer].Add(ann);
        // emplace keeps the first entry for a wtxid and ignores later ones, so unique ends up with
        // one announcement per transaction.
        unique.emplace(ann.GetWtxid(), &ann);
        if (ann.m_reconsider) reconsider.insert(ann.GetWtxid());
    }
    assert(per_peer == m_peer_orphanage_info);
    assert(reconsider == m_reconsiderable_wtxids);

    Count unique_scores{0};
    Usage unique_usage{0};
    std::unordered_map<COutPoint, std::set<Wtxid>, OutPointMapHasher> outpoints;
    for (const auto& [wtxid, ann] : unique) {
        unique_scores += ann->GetLatencyScore() - 1;
        unique_usage += ann->GetMemUsage();
        for (const CTxIn& in : ann->m_tx->vin) outpoints[in.prevout].insert(wtxid);
    }
    assert(outpoints.size() == m_outpoint_to_orphan_wtxids.size());
    for (const auto& [outpoint, wtxids] : m_outpoint_to_orphan_wtxids) {
        const auto it{outpoints.find(outpoint)};
        assert(it != outpoints.end() && it->second == wtxids);
    }
    assert(unique.size() == m_unique_orphans);
    assert(unique_usage == m_unique_orphan_usage);
    assert(unique_scores == m_unique_rounded_input_scores);
    assert(m_unique_orphans <= m_orphans.size());
    // A peer can announce a given orphan only once, so the product is the upper bound: 3 peers and
    // 4 orphans allow at most 12 entries.
    assert(m_orphans.size() <= static_cast<size_t>(NumPeers()) * m_unique_orphans);

    Usage peers_usage{0};
    Count peers_latency{0};
    for (const auto& [peer, info] : m_peer_orphanage_info) {
        peers_usage += info.usage;
        peers_latency += info.latency_score;
    }
    assert(peers_usage >= m_unique_orphan_usage);
    // Per-peer scores count the input part once per announcer and the global total once per
    // orphan, so the two are equal only when no orphan with ten or more inputs is shared.
    assert(peers_latency >= m_unique_rounded_input_scores + AnnouncementCount());
    assert(!NeedsTrim());
}

} // namespace

// Returns the pool through its interface, as the concrete class is local to this source file. The
// caller owns it.
std::unique_ptr<TxOrphanage> CreateOrphanPool()
{
    return std::make_unique<TxOrphanageImpl>(DEFAULT_MAX_ORPHANAGE_LATENCY_SCORE,
                                             DEFAULT_RESERVED_ORPHAN_WEIGHT_PER_PEER);
}

} // namespace node
