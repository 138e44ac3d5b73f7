/*
 * Estimates fee bumps by replaying block building on a private copy of the pool. The constructor
 * fills the copy under the pool's lock. SimulateSelection then mines ancestor packages from it,
 * best score first, until the best one falls short of the target. What remains is too poor to be
 * mined at that rate, and both public calculations derive their bumps from those leftovers. The
 * simulation consumes the copy, so one object yields one result.
 */
#include <node/mini_miner.h>

#include <txmempool.h>
#include <util/feefrac.h>
#include <util/sync.h>

#include <algorithm>

namespace node {

namespace {

// The lower of the entry's own rate and its ancestor rate, so a poor child gains nothing from a
// rich parent. A child of 100 vB paying 2,000 with a parent of 100 vB paying 200 scores 2,200/200
// = 11, not 20.
FeeFraction Score(const BumpFeeEntry& e)
{
    const FeeFraction own{e.fee, static_cast<int32_t>(e.vsize)};
    const FeeFraction ancestors{e.ancestor_fee, static_cast<int32_t>(e.ancestor_vsize)};
    return own < ancestors ? own : ancestors;
}

CAmount FeeFor(const FeeRate& rate, int64_t vsize) { return rate.FeeForSize(static_cast<int32_t>(vsize)); }

} // namespace

BumpFeeMiner::BumpFeeMiner(const CTxMemPool& pool, const std::vector<COutPoint>& outpoints)
{
    MutexLockScope lock{pool.cs};
    for (const COutPoint& outpoint : outpoints) {
        if (!pool.exists(outpoint.hash)) {
            m_bump_fees.emplace(outpoint, 0);
            continue;
        }
        m_outpoints_by_txid[outpoint.hash].push_back(outpoint);
        if (const CTransaction* spender{pool.SpenderOf(outpoint)}) {
            EntrySet replaced;
            pool.DescendantSet(*pool.FindIterator(spender->GetHash()), replaced);
            for (const CTxMemPoolEntry* e : replaced) m_replaced_txids.insert(e->GetTx().GetHash());
        }
    }
    // With every outpoint outside the pool the miner stays calculable, and the zeros stored above
    // are the answer.
    if (m_outpoints_by_txid.empty()) return;

    std::vector<Txid> txids;
    for (const auto& [txid, _] : m_outpoints_by_txid) txids.push_back(txid);
    const auto cluster{pool.ClusterMembersOf(txids)};
    if (cluster.empty()) {
        m_calculable = false;
        return;
    }
    for (const CTxMemPoolEntry* e : cluster) {
        const Txid& txid{e->GetTx().GetHash()};
        if (!m_replaced_txids.contains(txid)) {
            // Replacement takes descendants along, so a kept entry has no replaced ancestor and
            // the pool's ancestor totals hold for the copy too.
            const auto totals{pool.AncestorTotals(*e)};
            auto [it, _]{m_work_entries.emplace(
                txid, BumpFeeEntry{e->GetSharedTx(), e->GetTxSize(), totals.vsize, e->GetModifiedFee(), totals.fee})};
            m_candidates.push_back(it);
        } else if (auto group{m_outpoints_by_txid.find(txid)}; group != m_outpoints_by_txid.end()) {
            // Spending an output of a replaced transaction needs no bump here.
            for (const COutPoint& outpoint : group->second) m_bump_fees.emplace(outpoint, 0);
            m_outpoints_by_txid.erase(group);
        }
    }
    // A second pass, because the iterators stored here can only be found once all kept entries are
    // in m_work_entries. Each kept entry gets a list, even an empty one, which RetirePackage's
    // at() relies on.
    for (const CTxMemPoolEntry* e : cluster) {
        const Txid& txid{e->GetTx().GetHash()};
        if (m_replaced_txids.contains(txid)) continue;
        EntrySet descendants;
        pool.DescendantSet(*e, descendants);
        auto& kept{m_descendants[txid]};
        for (const CTxMemPoolEntry* d : descendants) {
            const auto it{m_work_entries.find(d->GetTx().GetHash())};
            if (it != m_work_entries.end()) kept.push_back(it);
        }
    }
}

std::set<Txid> BumpFeeMiner::PackageOf(EntryMap::iterator entry) const
{
    std::set<Txid> package;
    std::set<Txid> work{entry->first};
    while (!work.empty()) {
        const Txid txid{*work.begin()};
        work.erase(work.begin());
        package.insert(txid);
        for (const CTxIn& in : m_work_entries.at(txid).tx->vin) {
            // Parents that are confirmed or already retired are not in the copy and end the walk.
            if (m_work_entries.contains(in.prevout.hash) && !package.contains(in.prevout.hash)) {
                work.insert(in.prevout.hash);
            }
        }
    }
    return package;
}

void BumpFeeMiner::RetirePackage(const std::set<Txid>& package)
{
    for (const Txid& txid : package) {
        m_selected_txids.insert(txid);
        const BumpFeeEntry& member{m_work_entries.at(txid)};
        // Descendants left behind no longer have to pay for this member, so their scores may
        // change.
        for (const auto& descendant : m_descendants.at(txid)) {
            descendant->second.ancestor_vsize -= member.vsize;
            descendant->second.ancestor_fee -= member.fee;
        }
    }
    // Erasing waits until all totals are adjusted, since the lists hold iterators into
    // m_work_entries. No remaining list can point at an erased entry: its owner would be an
    // ancestor of a member and so in the package itself.
    for (const Txid& txid : package) {
        m_descendants.erase(txid);
        std::erase_if(m_candidates, [&](const EntryMap::iterator& it) { return it->first == txid; });
        m_work_entries.erase(txid);
    }
}

void BumpFeeMiner::SimulateSelection(const std::optional<FeeRate>& target)
{
    while (!m_work_entries.empty()) {
        // Sorted anew each round because retiring a package changes its descendants' scores; the
        // txid breaks ties.
        std::sort(m_candidates.begin(), m_candidates.end(), [](const EntryMap::iterator& a, const EntryMap::iterator& b) {
            const FeeFraction score_a{Score(a->second)};
            const FeeFraction score_b{Score(b->second)};
            if (score_a != score_b) return score_a > score_b;
            return a->first < b->first;
        });
        const auto best{m_candidates.front()};
        if (target && best->second.ancestor_fee < FeeFor(*target, best->second.ancestor_vsize)) break;
        RetirePackage(PackageOf(best));
    }
    // The copy is used up, so a later call to either calculation returns nothing.
    m_calculable = false;
}

std::map<COutPoint, CAmount> BumpFeeMiner::BumpFeesByOutpoint(const FeeRate& target)
{
    if (!m_calculable) return {};
    SimulateSelection(target);
    // Selected transactions reach the target without help.
    for (const Txid& txid : m_selected_txids) {
        const auto group{m_outpoints_by_txid.find(txid)};
        if (group == m_outpoints_by_txid.end()) continue;
        for (const COutPoint& outpoint : group->second) m_bump_fees.emplace(outpoint, 0);
        m_outpoints_by_txid.erase(group);
    }
    for (const auto& [txid, outpoints] : m_outpoints_by_txid) {
        const auto it{m_work_entries.find(txid)};
        if (it == m_work_entries.end()) continue;
        const BumpFeeEntry& e{it->second};
        // At 10 per vB, an entry of 100 vB paying 1,500 with a parent of 200 vB paying 400 lacks
        // 3,000 - 1,900 = 1,100, though alone it pays enough.
        const CAmount bump{std::max(FeeFor(target, e.ancestor_vsize) - e.ancestor_fee, FeeFor(target, e.vsize) - e.fee)};
        for (const COutPoint& outpoint : outpoints) m_bump_fees.emplace(outpoint, bump);
    }
    return m_bump_fees;
}

std::optional<CAmount> BumpFeeMiner::CombinedBumpFee(const FeeRate& target)
{
    if (!m_calculable) return std::nullopt;
    SimulateSelection(target);
    std::set<Txid> ancestors;
    std::set<Txid> work;
    for (const auto& [txid, _] : m_outpoints_by_txid) {
        if (m_selected_txids.contains(txid) || !m_work_entries.contains(txid)) continue;
        ancestors.insert(txid);
        work.insert(txid);
    }
    std::set<Txid> processed;
    while (!work.empty()) {
        const Txid txid{*work.begin()};
        for (const CTxIn& in : m_work_entries.at(txid).tx->vin) {
            if (!m_work_entries.contains(in.prevout.hash)) continue;
            ancestors.insert(in.prevout.hash);
            if (!processed.contains(in.prevout.hash)) work.insert(in.prevout.hash);
        }
        processed.insert(txid);
        work.erase(txid);
    }
    int64_t vsize{0};
    CAmount fee{0};
    // Two entries sharing a parent, all 100 vB and paying 100, need 3,000 - 300 = 2,700 together
    // at 10 per vB; separate bumps would sum to 3,600.
    for (const Txid& txid : ancestors) {
        vsize += m_work_entries.at(txid).vsize;
        fee += m_work_entries.at(txid).fee;
    }
    return FeeFor(target, vsize) - fee;
}

} // namespace node
