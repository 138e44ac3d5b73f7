/*
 * Keeps unconfirmed transactions as owned entries under several indices, while a TxGraph orders
 * them by fee and dependency. Each entry is itself the graph's Ref, so destroying an entry also
 * takes its transaction out of the graph. Additions go through a ChangeSet: entries are staged,
 * linked to their parents, measured against the cluster limits and moved into the pool by Commit.
 * Removals end in removeEntry, which undoes what registerEntry recorded, so the totals, the
 * spender map and the wtxid list stay in step with the entries. Methods call each other with cs
 * held, so that mutex must be recursive.
 */
#include <txmempool.h>

#include <chain.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <logging/logging.h>
#include <memusage.h>
#include <policy/policy.h>
#include <random/random.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validationinterface.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

//! Heap bytes of the shared holder of one transaction.
constexpr size_t SHARED_TX_HOLDER_BYTES{192};
//! Accounting of the pool's containers per item.
constexpr size_t ENTRY_BYTES{224};
constexpr size_t FEE_DELTA_BYTES{96};
constexpr size_t NEXT_TX_BYTES{64};
constexpr size_t WTXID_LIST_ITEM_BYTES{40};
//! Work the graph may spend making one cluster acceptable, and after a change.
constexpr uint64_t ACCEPTABLE_WORK{75000};
constexpr uint64_t POST_CHANGE_WORK{375000};
//! Decay of the rolling minimum fee.
constexpr int64_t ROLLING_FEE_HALFLIFE{60 * 60 * 12};
// CurrentMinFeeRate leaves the floor untouched until more than this many seconds have passed since
// its last update.
constexpr int64_t ROLLING_FEE_STEP_SECONDS{10};
//! Largest result of ClusterMembersOf.
constexpr size_t MAX_CLUSTER_MEMBERS_RESULT{500};

// Clamps to the nearest end of the range instead of overflowing. The direction follows the sign of
// value alone, so factor must be positive.
int64_t SaturatingMultiply(int64_t value, int64_t factor)
{
    int64_t product;
    if (__builtin_mul_overflow(value, factor, &product)) {
        return value < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return product;
}

// Clamping addition for fees and fee deltas. A sum can overflow only when both operands have the
// same sign, so the sign of b is enough to pick the end of the range.
CAmount SaturatingAdd(CAmount a, CAmount b)
{
    CAmount sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<CAmount>::max() : std::numeric_limits<CAmount>::min();
    }
    return sum;
}

} // namespace

// Lock points stay valid while the block they were computed from is still the one at its height in
// this chain. Without such a block there is nothing a reorg could replace, so they hold.
bool TestLockPointValidity(const CChain& chain, const LockPoints& lp)
{
    if (!lp.max_input_block) return true;
    return chain[lp.max_input_block->nHeight] == lp.max_input_block;
}

CTxMemPoolEntry::CTxMemPoolEntry(CTransactionRef tx, CAmount base_fee, int64_t arrival_time, uint64_t arrival_sequence,
                                 uint32_t arrival_height, bool spends_coinbase, int64_t sigops_cost, LockPoints lp)
    : m_tx{std::move(tx)},
      m_base_fee{base_fee},
      m_weight{TransactionWeight(*m_tx)},
      m_heap_usage{m_tx ? TransactionDynamicUsage(*m_tx) + SHARED_TX_HOLDER_BYTES : 0},
      m_arrival_time{arrival_time},
      m_arrival_sequence{arrival_sequence},
      m_arrival_height{arrival_height},
      m_spends_coinbase_output{spends_coinbase},
      m_sigops_cost{sigops_cost},
      m_effective_fee{base_fee},
      m_lock_points{lp}
{
}

// Recomputed from g_sigop_bytes on each call, as GetTxSize is. That global must stay fixed while
// entries exist, or removeEntry would subtract another size than registerEntry added.
int64_t CTxMemPoolEntry::GetAdjustedWeight() const
{
    return SigOpAdjustedWeight(m_weight, m_sigops_cost, g_sigop_bytes);
}

int32_t CTxMemPoolEntry::GetTxSize() const
{
    return static_cast<int32_t>(VirtualSizeFromWeight(m_weight, m_sigops_cost, g_sigop_bytes));
}

// Copies out what is needed, including a shared reference to the transaction, so the result
// outlives the entry. The fee is the base fee, without any prioritisation.
RemovedMempoolTransactionInfo RemovedInfoFromEntry(const CTxMemPoolEntry& entry)
{
    return {entry.GetSharedTx(), entry.GetFee(), entry.GetTxSize(), entry.GetHeight()};
}

// Takes ownership through the txid map; the wtxid and time indices hold plain pointers to the same
// object. Both ids must be new to the index. The entry keeps its address, so pointers taken before
// the call remain good.
CTxMemPoolEntry& PoolEntryIndex::Insert(std::unique_ptr<CTxMemPoolEntry> entry)
{
    CTxMemPoolEntry& e{*entry};
    const CTransaction& tx{e.GetTx()};
    Assert(!m_by_wtxid.contains(tx.GetWitnessHash()));
    // The insertion itself happens inside Assert, so the pool relies on Assert evaluating its
    // argument in every build.
    Assert(m_by_txid.emplace(tx.GetHash(), std::move(entry)).second);
    m_by_wtxid.emplace(tx.GetWitnessHash(), &e);
    m_by_time.emplace(e.GetTime(), &e);
    return e;
}

// Hands ownership back to the caller without destroying the entry. The keys are read from the
// entry, so its hashes and arrival time must be the same as when it was inserted.
std::unique_ptr<CTxMemPoolEntry> PoolEntryIndex::Extract(const CTxMemPoolEntry& entry)
{
    const CTransaction& tx{entry.GetTx()};
    // The pointer is part of the key because several entries can share one arrival time.
    m_by_time.erase({entry.GetTime(), &entry});
    m_by_wtxid.erase(tx.GetWitnessHash());
    auto node{m_by_txid.extract(tx.GetHash())};
    Assert(!node.empty());
    return std::move(node.mapped());
}

CTxMemPoolEntry* PoolEntryIndex::Find(const Txid& txid) const
{
    const auto it{m_by_txid.find(txid)};
    return it == m_by_txid.end() ? nullptr : it->second.get();
}

CTxMemPoolEntry* PoolEntryIndex::Find(const Wtxid& wtxid) const
{
    const auto it{m_by_wtxid.find(wtxid)};
    return it == m_by_wtxid.end() ? nullptr : it->second;
}

// The owning map goes last, so the other two indices do not hold dangling pointers in between.
void PoolEntryIndex::clear()
{
    m_by_time.clear();
    m_by_wtxid.clear();
    m_by_txid.clear();
}

// A pool that is too small is reported through error, but construction goes on and the graph is
// still built. The caller has to look at error before using the pool.
CTxMemPool::CTxMemPool(const kernel::MemPoolOptions& opts, bilingual_str& error) : m_opts{opts}
{
    m_last_min_fee_update = NodeClock::Current();
    m_opts.consistency_check_ratio = std::clamp(m_opts.consistency_check_ratio, 0, 1'000'000);
    const int64_t cluster_limit_bytes{SaturatingMultiply(m_opts.pool_limits.cluster_vbytes_max, 40)};
    // A maximum of 0 is accepted, a negative one is not. The message rounds up to whole megabytes:
    // a cluster limit of 101,000 vbytes gives 4,040,000 bytes, which is reported as 5 MB.
    if (m_opts.max_pool_bytes < 0 || (m_opts.max_pool_bytes > 0 && m_opts.max_pool_bytes < cluster_limit_bytes)) {
        error = FormatBilingual("-maxmempool must be at least %d MB", cluster_limit_bytes / 1'000'000 + (cluster_limit_bytes % 1'000'000 != 0));
    }
    m_txgraph = BuildTxGraph(m_opts.pool_limits.cluster_count_max,
                             static_cast<uint64_t>(std::max<int64_t>(0, SaturatingMultiply(m_opts.pool_limits.cluster_vbytes_max, 4))),
                             ACCEPTABLE_WORK, [](const TxGraph::Ref& a, const TxGraph::Ref& b) {
                                 return AsEntry(a).GetTx().GetHash() <=> AsEntry(b).GetTx().GetHash();
                             });
}

CTxMemPool::~CTxMemPool() = default;

// Adds the graph's own estimate for main, a fixed charge per container item and the running sum of
// the entries' inner usage. Transactions that are only staged do not count. TrimToSize compares
// this figure with its limit.
size_t CTxMemPool::DynamicMemoryUsage() const
{
    MutexLockScope lock{cs};
    return m_txgraph->EstimateMainMemory() + ENTRY_BYTES * mapTx.size() + cachedInnerUsage +
           FEE_DELTA_BYTES * m_fee_deltas.size() + NEXT_TX_BYTES * mapNextTx.size() +
           AllocationUsage(m_wtxid_list.capacity() * WTXID_LIST_ITEM_BYTES);
}

bool CTxMemPool::WasLoadAttempted() const
{
    MutexLockScope lock{cs};
    return m_load_attempted;
}

void CTxMemPool::SetLoadAttempted(bool attempted)
{
    MutexLockScope lock{cs};
    m_load_attempted = attempted;
}

bool CTxMemPool::exists(const Txid& txid) const
{
    MutexLockScope lock{cs};
    return mapTx.Find(txid) != nullptr;
}

bool CTxMemPool::exists(const Wtxid& wtxid) const
{
    MutexLockScope lock{cs};
    return mapTx.Find(wtxid) != nullptr;
}

EntrySet CTxMemPool::FindIterators(const std::set<Txid>& txids) const
{
    EntrySet found;
    for (const Txid& txid : txids) {
        if (const auto* entry{mapTx.Find(txid)}) found.insert(entry);
    }
    return found;
}

const CTransaction* CTxMemPool::SpenderOf(const COutPoint& outpoint) const
{
    const auto it{mapNextTx.find(outpoint)};
    return it == mapNextTx.end() ? nullptr : &it->second->GetTx();
}

EntrySet CTxMemPool::InPoolParents(const CTxMemPoolEntry& entry) const
{
    MutexLockScope lock{cs};
    EntrySet parents;
    for (const CTxIn& txin : entry.GetTx().vin) {
        if (const auto* parent{mapTx.Find(txin.prevout.hash)}) parents.insert(parent);
    }
    return parents;
}

// The spender map is ordered by outpoint, so the spends of one transaction's outputs lie side by
// side, starting at output 0. A child that spends outputs 0 and 2 is met twice but kept once by
// the set.
EntrySet CTxMemPool::InPoolChildren(const CTxMemPoolEntry& entry) const
{
    MutexLockScope lock{cs};
    EntrySet children;
    const Txid& txid{entry.GetTx().GetHash()};
    for (auto it{mapNextTx.lower_bound(COutPoint{txid, 0})}; it != mapNextTx.end() && it->first.hash == txid; ++it) {
        children.insert(it->second);
    }
    return children;
}

bool CTxMemPool::SpendsNothingInPool(const CTransaction& tx) const
{
    for (const CTxIn& txin : tx.vin) {
        if (exists(txin.prevout.hash)) return false;
    }
    return true;
}

CTransactionRef CTxMemPool::get(const Txid& txid) const
{
    MutexLockScope lock{cs};
    const auto* entry{mapTx.Find(txid)};
    return entry ? entry->GetSharedTx() : nullptr;
}

bool CTxMemPool::IsOutpointSpent(const COutPoint& outpoint) const
{
    MutexLockScope lock{cs};
    return mapNextTx.contains(outpoint);
}

// Returns the in-pool ancestors without the entry itself. It works for an entry in main and for
// one that is only staged.
EntrySet CTxMemPool::AncestorSet(const CTxMemPoolEntry& entry) const
{
    EntrySet result;
    const auto ancestors{m_txgraph->GetAncestorsOf(entry, TxGraph::Level::MAIN)};
    // The graph counts a transaction among its own ancestors, so an empty answer means that the
    // entry is not in main.
    if (!ancestors.empty()) {
        for (const TxGraph::Ref* ref : ancestors) {
            if (ref != &entry) result.insert(&AsEntry(*ref));
        }
        return result;
    }
    // A staged entry is not in main yet: gather its parents' ancestries.
    std::vector<const TxGraph::Ref*> parents;
    for (const CTxIn& txin : entry.GetTx().vin) {
        if (const auto* parent{mapTx.Find(txin.prevout.hash)}) parents.push_back(parent);
    }
    for (const TxGraph::Ref* ref : m_txgraph->GetAncestorsOfSet(parents, TxGraph::Level::MAIN)) {
        result.insert(&AsEntry(*ref));
    }
    return result;
}

// Adds to out without clearing it, so results for several entries can be merged. The entry itself
// is included.
void CTxMemPool::DescendantSet(const CTxMemPoolEntry& entry, EntrySet& out) const
{
    for (const TxGraph::Ref* ref : m_txgraph->GetDescendantsOf(entry, TxGraph::Level::MAIN)) {
        out.insert(&AsEntry(*ref));
    }
}

unsigned CTxMemPool::CountConflictClusters(const EntrySet& entries) const
{
    std::vector<const TxGraph::Ref*> refs(entries.begin(), entries.end());
    return m_txgraph->CountClustersOf(refs, TxGraph::Level::MAIN);
}

// The count includes the entry itself, so a transaction without in-pool parents gives 1.
// CountDescendants counts the same way.
unsigned CTxMemPool::CountAncestors(const CTxMemPoolEntry& entry) const
{
    MutexLockScope lock{cs};
    return m_txgraph->GetAncestorsOf(entry, TxGraph::Level::MAIN).size();
}

unsigned CTxMemPool::CountDescendants(const CTxMemPoolEntry& entry) const
{
    MutexLockScope lock{cs};
    return m_txgraph->GetDescendantsOf(entry, TxGraph::Level::MAIN).size();
}

// Uses modified fees, so prioritisation shows in the totals, and clamps the fee sum instead of
// overflowing.
CTxMemPool::Totals CTxMemPool::SumOver(const std::vector<TxGraph::Ref*>& refs) const
{
    Totals totals;
    for (const TxGraph::Ref* ref : refs) {
        const CTxMemPoolEntry& e{AsEntry(*ref)};
        totals.fee = SaturatingAdd(totals.fee, e.GetModifiedFee());
        totals.vsize += e.GetTxSize();
        ++totals.count;
    }
    return totals;
}

CTxMemPool::Totals CTxMemPool::AncestorTotals(const CTxMemPoolEntry& entry) const
{
    return SumOver(m_txgraph->GetAncestorsOf(entry, TxGraph::Level::MAIN));
}

CTxMemPool::Totals CTxMemPool::DescendantTotals(const CTxMemPoolEntry& entry) const
{
    return SumOver(m_txgraph->GetDescendantsOf(entry, TxGraph::Level::MAIN));
}

// For an unknown txid both counts become 0, but the optional size and fee outputs are left as they
// were.
void CTxMemPool::Ancestry(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestor_size,
                          CAmount* ancestor_fees) const
{
    MutexLockScope lock{cs};
    ancestors = 0;
    cluster_count = 0;
    const auto* entry{mapTx.Find(txid)};
    if (!entry) return;
    const Totals totals{AncestorTotals(*entry)};
    ancestors = totals.count;
    cluster_count = m_txgraph->GetClusterMembers(*entry, TxGraph::Level::MAIN).size();
    if (ancestor_size) *ancestor_size = totals.vsize;
    if (ancestor_fees) *ancestor_fees = totals.fee;
}

bool CTxMemPool::HasInPoolDescendants(const Txid& txid) const
{
    MutexLockScope lock{cs};
    const auto* entry{mapTx.Find(txid)};
    // The transaction is among its own descendants, so one result means that it has no children.
    return entry && m_txgraph->GetDescendantsOf(*entry, TxGraph::Level::MAIN).size() > 1;
}

// True when a is mined before b. A missing a comes before a present b, while a missing b gives
// false whatever a is. Two missing ids therefore compare as equivalent, which keeps the relation
// strict for sorting.
bool CTxMemPool::CompareMiningScoreWithTopology(const Wtxid& a, const Wtxid& b) const
{
    MutexLockScope lock{cs};
    const auto* entry_b{mapTx.Find(b)};
    if (!entry_b) return false;
    const auto* entry_a{mapTx.Find(a)};
    if (!entry_a) return true;
    return m_txgraph->OrderInMain(*entry_a, *entry_b) < 0;
}

std::vector<const CTxMemPoolEntry*> CTxMemPool::EntriesInMiningOrder() const
{
    // Outside Apply, main holds exactly the entries of mapTx.
    std::vector<const CTxMemPoolEntry*> entries;
    entries.reserve(mapTx.size());
    for (const TxGraph::Ref* ref : m_txgraph->GetMainOrder()) entries.push_back(static_cast<const CTxMemPoolEntry*>(ref));
    return entries;
}

// Each entry must be in main. The pointers are converted to Refs, sorted by the graph and written
// back over the same slots, so the vector keeps its length.
void CTxMemPool::SortInMiningOrder(std::vector<const CTxMemPoolEntry*>& entries) const
{
    std::vector<const TxGraph::Ref*> refs(entries.begin(), entries.end());
    m_txgraph->SortInMainOrder(refs);
    std::transform(refs.begin(), refs.end(), entries.begin(),
                   [](const TxGraph::Ref* ref) { return static_cast<const CTxMemPoolEntry*>(ref); });
}

std::vector<PoolTransactionInfo> CTxMemPool::AllTransactionInfos() const
{
    MutexLockScope lock{cs};
    std::vector<PoolTransactionInfo> infos;
    infos.reserve(mapTx.size());
    for (const CTxMemPoolEntry* e : EntriesInMiningOrder()) {
        // The last field is the fee delta, recovered as the modified fee less the base fee.
        infos.push_back({e->GetSharedTx(), e->GetTime(), e->GetFee(), e->GetTxSize(), e->GetModifiedFee() - e->GetFee()});
    }
    return infos;
}

// Returns the running sums of fee and weight after each chunk, starting from zero. Chunks of fee
// 100 and 50, both of weight 400, give (0,0), (100,400) and (150,800). It borrows m_builder, so it
// must not be called while a block is being built.
std::vector<FeeFraction> CTxMemPool::MiningDiagram()
{
    Assert(!m_builder);
    std::vector<FeeFraction> diagram{FeeFraction{}};
    m_builder = m_txgraph->MakeBlockBuilder();
    while (const auto chunk{m_builder->PeekChunk()}) {
        diagram.push_back(diagram.back() + chunk->second);
        m_builder->TakeChunk();
    }
    // Main must not change while a builder lives, so it is released before returning.
    m_builder.reset();
    return diagram;
}

// The pool's main level has to stay unchanged from here until StopBlockBuilder.
void CTxMemPool::StartBlockBuilder()
{
    Assert(!m_builder);
    m_builder = m_txgraph->MakeBlockBuilder();
}

// Appends the current chunk to entries without clearing them and does not advance: until
// IncludeBuilderChunk or SkipBuilderChunk is called, the same chunk comes back. An empty fraction
// means that the walk is over or that no builder is running.
FeeFraction CTxMemPool::NextBuilderChunk(std::vector<const CTxMemPoolEntry*>& entries)
{
    if (!m_builder) return {};
    auto chunk{m_builder->PeekChunk()};
    if (!chunk) return {};
    for (const TxGraph::Ref* ref : chunk->first) entries.push_back(&AsEntry(*ref));
    return chunk->second;
}

void CTxMemPool::IncludeBuilderChunk()
{
    if (m_builder) m_builder->TakeChunk();
}

// Later chunks of the same cluster are passed over too, since they may depend on the one left out.
void CTxMemPool::SkipBuilderChunk()
{
    if (m_builder) m_builder->PassChunk();
}

void CTxMemPool::StopBlockBuilder() { m_builder.reset(); }

// Collects the clusters of the given transactions, each cluster once. Unknown ids are ignored.
std::vector<const CTxMemPoolEntry*> CTxMemPool::ClusterMembersOf(const std::vector<Txid>& txids) const
{
    std::vector<const CTxMemPoolEntry*> result;
    std::set<const TxGraph::Ref*> seen_clusters;
    for (const Txid& txid : txids) {
        const auto* entry{mapTx.Find(txid)};
        if (!entry) continue;
        const auto members{m_txgraph->GetClusterMembers(*entry, TxGraph::Level::MAIN)};
        // Members of one cluster get the same list back, so its first element identifies the
        // cluster. Two ids from one cluster thus add its members a single time.
        if (members.empty() || !seen_clusters.insert(members.front()).second) continue;
        for (const TxGraph::Ref* ref : members) result.push_back(&AsEntry(*ref));
    }
    // Too large a result is dropped whole rather than cut short, so an empty vector can mean
    // either nothing found or more than the maximum.
    if (result.size() > MAX_CLUSTER_MEMBERS_RESULT) result.clear();
    return result;
}

std::vector<const CTxMemPoolEntry*> CTxMemPool::ClusterOf(const Txid& txid) const
{
    std::vector<const CTxMemPoolEntry*> result;
    const auto* entry{mapTx.Find(txid)};
    if (!entry) return result;
    for (const TxGraph::Ref* ref : m_txgraph->GetClusterMembers(*entry, TxGraph::Level::MAIN)) {
        result.push_back(&AsEntry(*ref));
    }
    return result;
}

FeePerUnit<WeightTag> CTxMemPool::ChunkFeeRateOf(const CTxMemPoolEntry& entry) const
{
    return m_txgraph->GetChunkFeerateInMain(entry);
}

// A budget of 0 allows no improvement work, so this only asks whether any is left.
bool CTxMemPool::IsOrderingOptimal()
{
    return m_txgraph->RefineLinearizations(0);
}

void CTxMemPool::LogOrderingIfNotOptimal(bool optimal, const char* after) const
{
    if (!optimal) LogDebug(QDLog::MEMPOOL, "Mempool in non-optimal ordering after %s.", after);
}

// Change sets.

std::unique_ptr<CTxMemPool::ChangeSet> CTxMemPool::OpenChangeSet()
{
    return std::make_unique<ChangeSet>(*this);
}

// The graph has a single staging level, so a pool can have just one change set open at a time.
CTxMemPool::ChangeSet::ChangeSet(CTxMemPool& pool) : m_owner{pool}
{
    m_owner.m_txgraph->OpenStaging();
}

// Abandons whatever was not committed. After Commit the staging level has already been merged,
// hence the test. Staging is discarded before the staged entries, which are bound to it, are
// destroyed.
CTxMemPool::ChangeSet::~ChangeSet()
{
    MutexLockScope lock{m_owner.cs};
    if (m_owner.m_txgraph->StagingExists()) m_owner.m_txgraph->DiscardStaging();
    m_staged_order.clear();
    m_staged.clear();
}

CTxMemPoolEntry& CTxMemPool::ChangeSet::StageEntry(const CTransactionRef& tx, CAmount base_fee, int64_t arrival_time,
                                                   uint32_t arrival_height, uint64_t arrival_sequence,
                                                   bool spends_coinbase, int64_t sigops_cost, LockPoints lp)
{
    MutexLockScope lock{m_owner.cs};
    // The new entry has no links yet. The next LinkStagedEntries walks the whole staged order
    // again, so links made earlier are submitted once more.
    m_links_done = false;
    const auto delta_it{m_owner.m_fee_deltas.find(tx->GetHash())};
    const CAmount delta{delta_it == m_owner.m_fee_deltas.end() ? 0 : delta_it->second};
    CTxMemPoolEntry& entry{m_staged.Insert(std::make_unique<CTxMemPoolEntry>(
        tx, base_fee, arrival_time, arrival_sequence, arrival_height, spends_coinbase, sigops_cost, lp))};
    m_owner.m_txgraph->AdmitTransaction(entry, FeePerUnit<WeightTag>{base_fee, static_cast<int32_t>(entry.GetAdjustedWeight())});
    // A delta recorded before the transaction arrived takes effect now, so both the entry and the
    // graph see the modified fee. The base fee stays separate in the entry.
    if (delta != 0) {
        entry.m_effective_fee = SaturatingAdd(base_fee, delta);
        m_owner.m_txgraph->UpdateFee(entry, entry.m_effective_fee);
    }
    m_staged_order.push_back(&entry);
    return entry;
}

// Removes the entry from staging only. The entry object stays alive in the pool until Apply
// destroys it, so dropping the change set leaves the pool as it was.
void CTxMemPool::ChangeSet::StageEviction(const CTxMemPoolEntry& entry)
{
    MutexLockScope lock{m_owner.cs};
    m_owner.m_txgraph->EraseTransaction(entry);
    m_staged_removals.insert(&entry);
}

// Parents are looked up in the pool first and then among the staged entries, so a package may be
// staged in any order. Inputs whose transaction is in neither place create no dependency.
void CTxMemPool::ChangeSet::LinkStagedEntries()
{
    MutexLockScope lock{m_owner.cs};
    for (const CTxMemPoolEntry* entry : m_staged_order) {
        for (const CTxIn& txin : entry->GetTx().vin) {
            const CTxMemPoolEntry* parent{m_owner.mapTx.Find(txin.prevout.hash)};
            if (!parent) parent = m_staged.Find(txin.prevout.hash);
            if (parent) m_owner.m_txgraph->LinkDependency(*parent, *entry);
        }
    }
    m_links_done = true;
}

bool CTxMemPool::ChangeSet::WithinClusterLimits()
{
    MutexLockScope lock{m_owner.cs};
    // Dependencies are what join clusters. Measured before linking, a child of a full cluster
    // would count as a cluster of one and pass.
    if (!m_links_done) LinkStagedEntries();
    return !m_owner.m_txgraph->IsOversized(TxGraph::Level::HIGHEST);
}

util::Result<std::pair<std::vector<FeeFraction>, std::vector<FeeFraction>>> CTxMemPool::ChangeSet::ReplacementDiagrams()
{
    MutexLockScope lock{m_owner.cs};
    // The diagrams are requested only once the staged level fits the limits; this call also makes
    // sure that the links are in place.
    if (!WithinClusterLimits()) return util::Error{BilingualFromString("cluster size limit exceeded")};
    return m_owner.m_txgraph->GetLevelDiagrams();
}

// Finds ancestors already in the pool; staged parents are not among them, because AncestorSet
// searches main. The result is cached per entry until Commit, which assumes that main does not
// change meanwhile.
EntrySet CTxMemPool::ChangeSet::AncestorsOfStaged(const CTxMemPoolEntry& entry)
{
    const auto it{m_staged_ancestors.find(&entry)};
    if (it != m_staged_ancestors.end()) return it->second;
    MutexLockScope lock{m_owner.cs};
    EntrySet ancestors{m_owner.AncestorSet(entry)};
    m_staged_ancestors.emplace(&entry, ancestors);
    return ancestors;
}

// Does not test the cluster limits, so callers ask WithinClusterLimits first. Links have to be
// made before Apply, since the graph merges staging with the dependencies it knows at that point.
void CTxMemPool::ChangeSet::Commit()
{
    MutexLockScope lock{m_owner.cs};
    if (!m_links_done) LinkStagedEntries();
    m_owner.Apply(*this);
    m_staged.clear();
    m_staged_order.clear();
    m_staged_removals.clear();
    m_staged_ancestors.clear();
}

void CTxMemPool::Apply(ChangeSet& changeset)
{
    // From here until both loops below have finished, the graph's main level and mapTx do not hold
    // the same transactions.
    m_txgraph->ApplyStaging();
    // Removing an entry destroys it, so the set is copied before it is walked.
    const std::vector<const CTxMemPoolEntry*> removals(changeset.m_staged_removals.begin(),
                                                       changeset.m_staged_removals.end());
    // The pointers in this set would dangle once the loop below has destroyed the entries.
    changeset.m_staged_removals.clear();
    // Replaced entries must go before new ones are registered, as both may spend the same
    // outpoint. The other way round, the new spender would not be recorded, and removing the old
    // entry would then erase the outpoint from the spender map.
    for (const CTxMemPoolEntry* entry : removals) removeEntry(*entry, MemPoolRemovalReason::REPLACED);
    for (CTxMemPoolEntry* staged : changeset.m_staged_order) {
        // Ownership moves from the change set to the pool, but the entry is not moved in memory,
        // so its binding to the graph stays valid.
        CTxMemPoolEntry& entry{mapTx.Insert(changeset.m_staged.Extract(*staged))};
        registerEntry(entry);
    }
    changeset.m_staged_order.clear();
    LogOrderingIfNotOptimal(m_txgraph->RefineLinearizations(POST_CHANGE_WORK), "addition(s)");
}

// A dry run: the transaction is staged and measured, then the change set's destructor discards it.
// The fee is 0 because the limits concern count and size. The change set is declared after the
// lock and so is destroyed while cs is still held.
bool CTxMemPool::FitsClusterLimits(const CTransactionRef& tx)
{
    MutexLockScope lock{cs};
    const auto changeset{OpenChangeSet()};
    changeset->StageEntry(tx, 0, 0, 0, 0, false, 0, LockPoints{});
    return changeset->WithinClusterLimits();
}

// Prioritisation and the unbroadcast set.

void CTxMemPool::PrioritiseTransaction(const Txid& txid, CAmount fee_delta)
{
    MutexLockScope lock{cs};
    // Creates a zero delta if there was none. Deltas are kept for transactions outside the pool
    // too, and StageEntry applies them on arrival.
    CAmount& delta{m_fee_deltas[txid]};
    delta = SaturatingAdd(delta, fee_delta);
    CTxMemPoolEntry* entry{mapTx.Find(txid)};
    if (entry) {
        // The entry receives the change, not the accumulated delta, which its effective fee
        // already contains.
        entry->m_effective_fee = SaturatingAdd(entry->m_effective_fee, fee_delta);
        m_txgraph->UpdateFee(*entry, entry->m_effective_fee);
        ++m_update_counter;
    }
    const char* in_pool{entry ? "" : "not "};
    if (delta == 0) {
        // Deltas of +500 and then -500 leave no record behind. The reference delta dangles after
        // this line and must not be read again.
        m_fee_deltas.erase(txid);
        LogInfo("PrioritiseTransaction: %s (%sin mempool) delta cleared\n", txid.ToHexString(), in_pool);
    } else {
        LogInfo("PrioritiseTransaction: %s (%sin mempool) fee += %s, new delta=%s\n", txid.ToHexString(), in_pool,
                FormatAmount(fee_delta), FormatAmount(delta));
    }
}

std::vector<CTxMemPool::PriorityRecord> CTxMemPool::PrioritisedList() const
{
    MutexLockScope lock{cs};
    std::vector<PriorityRecord> records;
    records.reserve(m_fee_deltas.size());
    for (const auto& [txid, delta] : m_fee_deltas) {
        const auto* entry{mapTx.Find(txid)};
        // A transaction outside the pool has a delta but no modified fee, so that field stays
        // empty.
        records.push_back({entry != nullptr, delta, entry ? std::optional{entry->GetModifiedFee()} : std::nullopt, txid});
    }
    return records;
}

std::set<Txid> CTxMemPool::CopyUnbroadcastSet() const
{
    MutexLockScope lock{cs};
    return m_unbroadcast;
}

bool CTxMemPool::IsUnbroadcast(const Txid& txid) const
{
    MutexLockScope lock{cs};
    return m_unbroadcast.contains(txid);
}

// Ids outside the pool are ignored and removeEntry drops the id again, so the set names only
// transactions in the pool.
void CTxMemPool::AddToUnbroadcastSet(const Txid& txid)
{
    MutexLockScope lock{cs};
    if (exists(txid)) m_unbroadcast.insert(txid);
}

// Does nothing for an id that is not in the set. The unchecked flag affects only the log text.
void CTxMemPool::RemoveUnbroadcastTx(const Txid& txid, bool unchecked)
{
    MutexLockScope lock{cs};
    if (m_unbroadcast.erase(txid) != 0) {
        LogDebug(QDLog::MEMPOOL, "Removed %i from set of unbroadcast txns%s\n", txid.ToHexString(),
                 unchecked ? " before confirmation that txn was sent out" : "");
    }
}

// Fee floor, trimming and expiry.

FeeRate CTxMemPool::CurrentMinFeeRate(int64_t size_limit)
{
    MutexLockScope lock{cs};
    const auto rounded{[this] { return FeeRate{static_cast<CAmount>(std::llround(m_rolling_min_fee)), 1000}; }};
    // After TrimToSize raises the floor, it holds still until a block arrives. Only then does the
    // decay below begin.
    if (!m_block_since_min_fee_bump || m_rolling_min_fee == 0) return rounded();
    const int64_t now{NodeClock::Current()};
    if (now > m_last_min_fee_update + ROLLING_FEE_STEP_SECONDS) {
        // The floor falls faster while the pool has room to spare.
        int64_t halflife{ROLLING_FEE_HALFLIFE};
        const int64_t usage{static_cast<int64_t>(DynamicMemoryUsage())};
        // With a limit of 300 MB, usage below 75 MB gives a half-life of 3 hours, below 150 MB one
        // of 6 hours, and otherwise the full 12 hours.
        if (usage < size_limit / 4) {
            halflife /= 4;
        } else if (usage < size_limit / 2) {
            halflife /= 2;
        }
        // Decay is computed from the time elapsed, so it does not depend on how often this is
        // called: one half-life halves the floor, two leave a quarter.
        m_rolling_min_fee /= std::pow(2.0, static_cast<double>(now - m_last_min_fee_update) / halflife);
        m_last_min_fee_update = now;
        // Exponential decay would never reach zero by itself, so a floor under half the
        // incremental rate is dropped entirely.
        if (m_rolling_min_fee < static_cast<double>(m_opts.incremental_feerate.FeePerThousand()) / 2) {
            m_rolling_min_fee = 0;
            return FeeRate{0, 1000};
        }
    }
    // While a floor is in force, the result is at least the incremental rate, even if the decayed
    // value lies between half of that rate and the whole.
    return std::max(rounded(), m_opts.incremental_feerate);
}

void CTxMemPool::TrimToSize(int64_t size_limit, std::vector<COutPoint>* no_spends_remaining)
{
    FeeRate max_removed{0, 1000};
    unsigned int removed{0};
    // Usage is measured again after each chunk. Descendants come later in mining order, so
    // removing the last chunk leaves no child behind without its parent.
    while (!mapTx.empty() && static_cast<int64_t>(DynamicMemoryUsage()) > size_limit) {
        const auto [refs, chunk]{m_txgraph->GetLowestMainChunk()};
        // The chunk's size is in weight units and is rounded up to vbytes: a weight of 401 becomes
        // 101.
        const FeeRate chunk_rate{chunk.fee, (chunk.size + 3) / 4};
        // The incremental rate is added so that newcomers must pay more than what was just
        // evicted.
        const FeeRate rate{chunk_rate.FeePerThousand() + m_opts.incremental_feerate.FeePerThousand(), 1000};
        if (m_rolling_min_fee < static_cast<double>(rate.FeePerThousand())) {
            m_rolling_min_fee = static_cast<double>(rate.FeePerThousand());
            // Stops the decay in CurrentMinFeeRate until removeForBlock sets the flag again.
            m_block_since_min_fee_bump = false;
        }
        if (rate > max_removed) max_removed = rate;
        removed += refs.size();
        std::vector<CTransactionRef> txs;
        if (no_spends_remaining) {
            // Shared references are taken now because the entries, and the Refs in the chunk, are
            // gone after the removal.
            for (const TxGraph::Ref* ref : refs) txs.push_back(AsEntry(*ref).GetSharedTx());
        }
        EntrySet chunk_entries;
        for (const TxGraph::Ref* ref : refs) chunk_entries.insert(&AsEntry(*ref));
        for (const CTxMemPoolEntry* entry : chunk_entries) removeEntry(*entry, MemPoolRemovalReason::SIZELIMIT);
        if (no_spends_remaining) {
            for (const CTransactionRef& tx : txs) {
                for (const CTxIn& txin : tx->vin) {
                    // Tested after the whole chunk has gone, so outputs created by other members
                    // of the chunk are reported as well. Outpoints whose transaction is still in
                    // the pool are left out.
                    if (!exists(txin.prevout.hash)) no_spends_remaining->push_back(txin.prevout);
                }
            }
        }
    }
    if (max_removed > FeeRate{0, 1000}) {
        LogDebug(QDLog::MEMPOOL, "Removed %u txn, rolling minimum fee bumped to %s\n", removed, max_removed.ToString());
    }
}

// Removes entries that arrived strictly before time, together with their descendants, however
// recent those are. The returned count includes the descendants.
int CTxMemPool::ExpireOlderThan(int64_t time)
{
    EntrySet expired;
    // The index is sorted by time, so the walk ends at the first entry that is new enough. Entries
    // are only collected here, because removing them would invalidate the iterator.
    for (auto it{mapTx.byTime().begin()}; it != mapTx.byTime().end() && it->first < time; ++it) {
        expired.insert(it->second);
    }
    EntrySet to_remove;
    // One shared set keeps an entry that descends from two expired ones from being removed twice.
    for (const CTxMemPoolEntry* entry : expired) DescendantSet(*entry, to_remove);
    for (const CTxMemPoolEntry* entry : to_remove) removeEntry(*entry, MemPoolRemovalReason::EXPIRY);
    return static_cast<int>(to_remove.size());
}

// Restores the dependencies between the given transactions and their spenders already in the pool,
// which were admitted when these parents were not there to be linked. Ids no longer in the pool
// are skipped.
void CTxMemPool::RelinkAfterReorg(const std::vector<Txid>& txids)
{
    for (auto txid_it{txids.rbegin()}; txid_it != txids.rend(); ++txid_it) {
        const CTxMemPoolEntry* parent{mapTx.Find(*txid_it)};
        if (!parent) continue;
        for (auto it{mapNextTx.lower_bound(COutPoint{*txid_it, 0})}; it != mapNextTx.end() && it->first.hash == *txid_it;
             ++it) {
            const CTxMemPoolEntry* child{mapTx.Find(it->second->GetTx().GetHash())};
            Assert(child != nullptr);
            m_txgraph->LinkDependency(*parent, *child);
        }
    }
    // The new links can join clusters into one that exceeds a limit. The graph picks what has to
    // go, and the pool must then destroy those entries so that both hold the same transactions.
    RemoveRefs(m_txgraph->TrimOversized(), MemPoolRemovalReason::SIZELIMIT);
}

// Bookkeeping and removal.

void CTxMemPool::registerEntry(CTxMemPoolEntry& entry)
{
    cachedInnerUsage += entry.DynamicMemoryUsage();
    // An outpoint can have one spender in the pool, and emplace would keep an older one, so
    // conflicting entries have to be gone already.
    for (const CTxIn& txin : entry.GetTx().vin) mapNextTx.emplace(txin.prevout, &entry);
    ++m_update_counter;
    totalTxSize += entry.GetTxSize();
    m_total_fee += entry.GetFee();
    m_wtxid_list.emplace_back(entry.GetTx().GetWitnessHash(), &entry);
    // Remembering the slot lets removeEntry find the entry in the list without a search.
    entry.m_list_position = m_wtxid_list.size() - 1;
}

// Removes this one entry and destroys it, so the reference is dead on return. Descendants are not
// touched; callers that need them gone remove them as well.
void CTxMemPool::removeEntry(const CTxMemPoolEntry& entry, MemPoolRemovalReason reason)
{
    // The counter advances for block removals too, although no signal is sent for them here.
    const uint64_t sequence{m_sequence_counter++};
    if (reason != MemPoolRemovalReason::BLOCK && m_opts.signals) {
        m_opts.signals->TransactionRemovedFromMempool(entry.GetSharedTx(), reason, sequence);
    }
    for (const CTxIn& txin : entry.GetTx().vin) mapNextTx.erase(txin.prevout);
    RemoveUnbroadcastTx(entry.GetTx().GetHash(), true);

    if (m_wtxid_list.size() > 1) {
        const size_t slot{entry.m_list_position};
        // The last item fills the gap, so removal takes constant time but does not keep the order:
        // removing B from A, B, C leaves A, C, with C now in slot 1. If the entry is itself the
        // last, it is copied onto itself and then popped.
        m_wtxid_list[slot] = m_wtxid_list.back();
        m_wtxid_list[slot].second->m_list_position = slot;
        m_wtxid_list.pop_back();
        // Give back storage once the list has shrunk well below it.
        if (m_wtxid_list.size() * 2 < m_wtxid_list.capacity() && m_wtxid_list.size() != m_wtxid_list.capacity()) {
            m_wtxid_list.shrink_to_fit();
        }
    } else {
        m_wtxid_list.clear();
    }

    // These subtractions mirror registerEntry and read the entry, so they must precede its
    // destruction.
    totalTxSize -= entry.GetTxSize();
    m_total_fee -= entry.GetFee();
    cachedInnerUsage -= entry.DynamicMemoryUsage();
    // Destroying the entry destroys its Ref, which is what removes the transaction from the graph.
    mapTx.Extract(entry).reset();
    ++m_update_counter;
}

// Works on a list already fetched from the graph, so removals do not disturb the walk. A Ref may
// appear only once, since its entry is destroyed on the first visit.
void CTxMemPool::RemoveRefs(const std::vector<TxGraph::Ref*>& refs, MemPoolRemovalReason reason)
{
    for (const TxGraph::Ref* ref : refs) removeEntry(AsEntry(*ref), reason);
}

void CTxMemPool::removeWithDescendants(const CTxMemPoolEntry& entry, MemPoolRemovalReason reason)
{
    RemoveRefs(m_txgraph->GetDescendantsOf(entry, TxGraph::Level::MAIN), reason);
}

// If the transaction itself is not in the pool, entries spending its outputs may still be. They
// are found through the spender map and removed with their descendants.
void CTxMemPool::removeWithDescendants(const CTransaction& tx, MemPoolRemovalReason reason)
{
    if (const auto* entry{mapTx.Find(tx.GetHash())}) return removeWithDescendants(*entry, reason);
    std::vector<const TxGraph::Ref*> spenders;
    const Txid& txid{tx.GetHash()};
    for (auto it{mapNextTx.lower_bound(COutPoint{txid, 0})}; it != mapNextTx.end() && it->first.hash == txid; ++it) {
        spenders.push_back(it->second);
    }
    if (spenders.empty()) return;
    // Spenders can share descendants. One query for the whole set returns a shared one once, where
    // a query per spender would lead to a second removal of a destroyed entry.
    RemoveRefs(m_txgraph->GetDescendantsOfSet(spenders, TxGraph::Level::MAIN), reason);
}

void CTxMemPool::removeForBlock(const std::vector<CTransactionRef>& vtx, unsigned int block_height)
{
    std::vector<RemovedMempoolTransactionInfo> removed;
    if (!mapTx.empty() || !mapNextTx.empty() || !m_fee_deltas.empty()) {
        removed.reserve(vtx.size());
        for (const CTransactionRef& tx : vtx) {
            if (const auto* entry{mapTx.Find(tx->GetHash())}) {
                removed.push_back(RemovedInfoFromEntry(*entry));
                // Only the mined transaction goes; its descendants stay, as their parent is now
                // confirmed.
                removeEntry(*entry, MemPoolRemovalReason::BLOCK);
            }
            for (const CTxIn& txin : tx->vin) {
                const auto it{mapNextTx.find(txin.prevout)};
                if (it == mapNextTx.end() || it->second->GetTx().GetHash() == tx->GetHash()) continue;
                const CTxMemPoolEntry& spender{*it->second};
                // The delta is erased first because the next line destroys spender. Deltas of the
                // spender's descendants are kept.
                m_fee_deltas.erase(spender.GetTx().GetHash());
                removeWithDescendants(spender, MemPoolRemovalReason::CONFLICT);
            }
            // A mined transaction needs no priority any more, so its delta goes even if the
            // transaction was not in the pool.
            m_fee_deltas.erase(tx->GetHash());
        }
    }
    if (m_opts.signals) m_opts.signals->MempoolTransactionsRemovedForBlock(removed, block_height);
    // Decay of the minimum fee counts from this block. This and the signal above happen even when
    // the pool is empty.
    m_last_min_fee_update = NodeClock::Current();
    m_block_since_min_fee_bump = true;
    LogOrderingIfNotOptimal(m_txgraph->RefineLinearizations(POST_CHANGE_WORK), "block");
}

// The predicate returns true for an entry that must be removed. Those entries and their
// descendants go. For the ones that stay, it has to leave lock points that are valid on this
// chain, as the loop below asserts.
void CTxMemPool::removeForReorg(const CChain& chain, const std::function<bool(CTxMemPoolEntry&)>& check_final_and_mature)
{
    std::vector<const TxGraph::Ref*> to_remove;
    for (const auto& [txid, entry] : mapTx.byTxid()) {
        // Only collected at this stage, since removing an entry would invalidate the iteration
        // over the txid map.
        if (check_final_and_mature(*entry)) to_remove.push_back(entry.get());
    }
    if (!to_remove.empty()) RemoveRefs(m_txgraph->GetDescendantsOfSet(to_remove, TxGraph::Level::MAIN), MemPoolRemovalReason::REORG);
    for (const auto& [txid, it] : mapTx.byTxid()) Assert(TestLockPointValidity(chain, it->GetLockPoints()));
    LogOrderingIfNotOptimal(m_txgraph->RefineLinearizations(POST_CHANGE_WORK), "reorg");
}

// Consistency check.

void CTxMemPool::check(const CCoinsViewCache& coins_tip, int64_t spend_height)
{
    if (m_opts.consistency_check_ratio == 0) return;
    // Runs about one call in consistency_check_ratio: a ratio of 1 checks each time, while 0
    // turned the check off above.
    if (FastRandomContext().UniformBelow(uint64_t(m_opts.consistency_check_ratio)) != 0) return;

    MutexLockScope lock{cs};
    LogDebug(QDLog::MEMPOOL, "Checking mempool with %u transactions and %u inputs\n", mapTx.size(), mapNextTx.size());
    Assert(!m_txgraph->IsOversized(TxGraph::Level::MAIN));
    m_txgraph->CheckConsistency();

    // The scratch cache only reads its base: it is never flushed.
    CCoinsViewCache mempoolDuplicate{const_cast<CCoinsViewCache*>(&coins_tip)};
    const auto score_with_topo{EntriesInMiningOrder()};
    const auto diagram{MiningDiagram()};
    // A chunk holds at least one transaction, so there are at most as many chunks as entries, plus
    // the starting point at zero.
    Assert(diagram.size() <= score_with_topo.size() + 1);
    Assert(diagram.size() >= 1);

    uint64_t checkTotal{0};
    int64_t check_total_adjusted_weight{0};
    CAmount check_total_fee{0};
    CAmount check_total_modified_fee{0};
    uint64_t innerUsage{0};
    auto diagram_iter{diagram.cbegin()};
    const Wtxid* last_wtxid{nullptr};
    for (const CTxMemPoolEntry* entry : score_with_topo) {
        Assert(diagram_iter != diagram.cend());
        Assert(diagram_iter->size >= check_total_adjusted_weight);
        // The running totals have reached a chunk boundary, so the next entry belongs to the next
        // chunk. With points (0,0), (100,400) and (150,800), the iterator moves at the first entry
        // and again when the totals stand at 100 and 400.
        if (diagram_iter->fee == check_total_modified_fee && diagram_iter->size == check_total_adjusted_weight) {
            ++diagram_iter;
        }
        const CTransaction& tx{entry->GetTx()};
        checkTotal += entry->GetTxSize();
        check_total_adjusted_weight += entry->GetAdjustedWeight();
        check_total_fee += entry->GetFee();
        check_total_modified_fee += entry->GetModifiedFee();
        innerUsage += entry->DynamicMemoryUsage();
        // Neighbours must be strictly ordered, so two entries comparing as equal would fail as
        // well.
        if (last_wtxid) Assert(CompareMiningScoreWithTopology(*last_wtxid, tx.GetWitnessHash()));
        last_wtxid = &tx.GetWitnessHash();

        EntrySet setParentCheck;
        for (const CTxIn& txin : tx.vin) {
            if (const CTxMemPoolEntry* parent{mapTx.Find(txin.prevout.hash)}) {
                const CTransaction& tx2{parent->GetTx()};
                Assert(tx2.vout.size() > txin.prevout.n && !tx2.vout[txin.prevout.n].IsNull());
                setParentCheck.insert(parent);
            }
            // The scratch cache gains a transaction's outputs only once that transaction has been
            // visited. This therefore also proves that parents come before children, and that no
            // earlier entry spent the same coin.
            Assert(mempoolDuplicate.HaveCoin(txin.prevout));
            const auto it3{mapNextTx.find(txin.prevout)};
            Assert(it3 != mapNextTx.end());
            Assert(&it3->second->GetTx() == &tx);
        }
        // Entry sets of one pool hold the same entries exactly when their
        // sizes and elements agree in txid order.
        Assert(setParentCheck == InPoolParents(*entry));

        EntrySet setChildrenCheck;
        const Txid& txid{tx.GetHash()};
        for (auto it{mapNextTx.lower_bound(COutPoint{txid, 0})}; it != mapNextTx.end() && it->first.hash == txid; ++it) {
            Assert(mapTx.Find(it->second->GetTx().GetHash()) == it->second);
            setChildrenCheck.insert(it->second);
        }
        Assert(setChildrenCheck == InPoolChildren(*entry));

        Assert(!tx.IsCoinBase());
        TxValidationState dummy_state;
        CAmount txfee{0};
        Assert(CheckTxInputs(tx, dummy_state, mempoolDuplicate, static_cast<int>(spend_height), txfee));
        // Applies the transaction to the scratch cache as if it were mined, so that the following
        // entries are checked against the result.
        for (const CTxIn& txin : tx.vin) mempoolDuplicate.SpendCoin(txin.prevout);
        AddCoins(mempoolDuplicate, tx, MEMPOOL_HEIGHT, false);
    }
    // The loop above showed that each input has its spender recorded. This covers the other
    // direction: no record is left for an entry that is gone.
    for (const auto& [outpoint, spender] : mapNextTx) {
        Assert(mapTx.Find(spender->GetTx().GetHash()) == spender);
    }
    // The loop stops on the last point without stepping past it. In an empty pool that is the
    // starting point, so the step is right there too.
    ++diagram_iter;
    Assert(diagram_iter == diagram.cend());
    Assert(totalTxSize == checkTotal);
    Assert(m_total_fee == check_total_fee);
    Assert(diagram.back().fee == check_total_modified_fee);
    Assert(diagram.back().size == check_total_adjusted_weight);
    Assert(innerUsage == cachedInnerUsage);
}

// The coins view over the pool.

CCoinsViewMemPool::CCoinsViewMemPool(CCoinsView* base, const CTxMemPool& pool) : CCoinsViewBacked(base), m_pool_ref{pool}
{
}

// Looks in the package outputs first, then in the pool, then in the base view. It does not test
// whether another pool transaction already spends the output.
std::optional<Coin> CCoinsViewMemPool::GetCoin(const COutPoint& outpoint) const
{
    if (const auto it{m_package_coins.find(outpoint)}; it != m_package_coins.end()) return it->second;
    const CTransactionRef tx{m_pool_ref.get(outpoint.hash)};
    if (tx) {
        // The transaction is known, so an output index beyond its end is answered here without
        // asking the base view.
        if (outpoint.n >= tx->vout.size()) return std::nullopt;
        m_non_base_outpoints.insert(outpoint);
        return Coin{tx->vout[outpoint.n], MEMPOOL_HEIGHT, false};
    }
    return CCoinsViewBacked::GetCoin(outpoint);
}

// Makes the outputs of a transaction that is not in the pool available to later members of its
// package. Outpoints already present keep their first coin.
void CCoinsViewMemPool::AddPackageOutputs(const CTransaction& tx)
{
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const COutPoint outpoint{tx.GetHash(), i};
        m_package_coins.emplace(outpoint, Coin{tx.vout[i], MEMPOOL_HEIGHT, false});
        m_non_base_outpoints.insert(outpoint);
    }
}

// Also forgets the outpoints that GetCoin noted for pool transactions, so the record of non-base
// outpoints starts afresh.
void CCoinsViewMemPool::ClearPackageOutputs()
{
    m_package_coins.clear();
    m_non_base_outpoints.clear();
}
