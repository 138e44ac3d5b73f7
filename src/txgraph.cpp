/*
 * Groups transactions joined by dependencies into clusters, keeps a linearization for each, and
 * derives one mining order for main from their chunks. Erasing and linking only queue work;
 * queries flush it in a fixed order: removals, splits, grouping, merges, linearization. Main is
 * level 0, and an optional staging level 1 holds just the clusters that differ, until it is
 * discarded or moved over main. Clusters and m_entries refer to each other by index and pointer,
 * so a change on one side must be repeated on the other. Chunk records exist only for main
 * clusters of acceptable or optimal quality.
 */
#include <txgraph.h>

#include <cluster_linearize.h>
#include <random/random.h>
#include <util/check.h>
#include <util/stable_sort.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>
#include <unordered_set>

namespace {

using namespace cluster_linearize;
using GraphIndex = TxGraph::GraphIndex;
using LinearizationIndex = uint32_t;
using Ref = TxGraph::Ref;

constexpr int MAX_LEVELS{2};
constexpr GraphIndex NO_INDEX{GraphIndex(-1)};
// Has two uses: as a chunk count it marks a cluster's final chunk of one transaction, and as a
// linearization index it marks a transaction that was removed from main.
constexpr LinearizationIndex LIN_END{LinearizationIndex(-1)};

// The value is also the number of the list that holds the cluster. In the two repair states the
// linearization may put a child before its parent; in the two split states the cluster may have
// holes, several components or no transaction left. From Improvable to Optimal it is connected and
// in topological order. Unassigned belongs to a cluster that is in no list.
enum class ClusterQuality : int32_t {
    Oversized = 0,
    SplitAndRepair = 1,
    NeedsSplit = 2,
    NeedsRepair = 3,
    Improvable = 4,
    Acceptable = 5,
    Optimal = 6,
    Unassigned = 7,
};
// Counts the qualities that have a list, which leaves out Unassigned.
constexpr int NUM_QUALITIES{7};

bool IsAcceptableOrBetter(ClusterQuality q) { return q == ClusterQuality::Acceptable || q == ClusterQuality::Optimal; }
bool NeedsRepairing(ClusterQuality q) { return q == ClusterQuality::NeedsRepair || q == ClusterQuality::SplitAndRepair; }

class Cluster;
class TxGraphImpl;

/** Where a transaction is at one level: missing (the level below decides),
 *  removed (staging only: present in main, removed here) or present. */
struct TxLocator {
    // A null cluster has two meanings, told apart by the index: 0 for missing and the largest
    // index for removed. Change both fields together through the setters, or a locator may match
    // none of the three states.
    Cluster* cluster{nullptr};
    DepGraphIndex index{0};

    bool IsMissing() const noexcept { return cluster == nullptr && index == 0; }
    bool IsRemoved() const noexcept { return cluster == nullptr && index == DepGraphIndex(-1); }
    bool IsPresent() const noexcept { return cluster != nullptr; }
    void SetMissing() noexcept { cluster = nullptr, index = 0; }
    void SetRemoved() noexcept { cluster = nullptr, index = DepGraphIndex(-1); }
    void SetPresent(Cluster* c, DepGraphIndex i) noexcept { cluster = c, index = i; }
};

// Stands for one chunk of main and is attached to the entry of the chunk's last transaction. With
// that transaction at linearization index 4 and a count of 3, the chunk covers the indices 2 to 4.
struct ChunkRecord {
    // Renumbered in place by compaction, which keeps the order.
    mutable GraphIndex m_tx_index;
    LinearizationIndex m_chunk_count;
};

/** Orders chunk records by the main mining order of their transactions. */
struct ChunkOrder {
    const TxGraphImpl* m_graph;
    // The comparison reads the entries of both transactions each time. Their ordering fields must
    // therefore not change while a record is in the set, except by a renumbering that leaves the
    // order as it is.
    bool operator()(const ChunkRecord& a, const ChunkRecord& b) const noexcept;
};
using ChunkIndex = std::set<ChunkRecord, ChunkOrder>;

// The shared data of one transaction, found by its GraphIndex. The m_main_ fields are a cache of
// main's linearization and are current only while the main cluster is acceptable or optimal.
struct TxEntry {
    // Null once the owner's Ref is gone; the entry then lives on until CompactEntries drops it.
    Ref* m_ref{nullptr};
    // Equal to the set's end() unless this transaction is the last one of a main chunk that has a
    // record.
    ChunkIndex::iterator m_main_chunkindex_iterator;
    std::array<TxLocator, MAX_LEVELS> m_locator{};
    FeePerUnit<WeightTag> m_main_chunk_feerate;
    // Total size of the chunks of equal feerate in the same cluster, up to and including this
    // transaction's chunk.
    int32_t m_main_equal_feerate_chunk_prefix_size{0};
    LinearizationIndex m_main_lin_index{0};
    // The member of the chunk that ranks highest in the tie-break order; it represents the chunk
    // against chunks of other clusters.
    GraphIndex m_main_chunk_tiebreak{NO_INDEX};
};

/** One transaction of a group being trimmed. */
struct TrimRecord {
    FeeFraction m_chunk_feerate;
    GraphIndex m_index{0};
    int32_t m_tx_size{0};
    // Counts pairs and not distinct parents. That is consistent, since a pair listed twice is also
    // counted down twice.
    int32_t m_parents_left{0}; // -1 once taken
    // The parents are the run [offset, offset + count) of the pairs sorted by child; the children
    // are a like run of the pairs sorted by parent.
    uint32_t m_parent_count{0}, m_parent_offset{0};
    uint32_t m_children_count{0}, m_children_offset{0};
    // Null until the transaction is taken. The count and size beside it are valid only at the root
    // of a group.
    TrimRecord* m_uf_parent{nullptr};
    uint32_t m_uf_count{0};
    uint64_t m_uf_size{0};
};

using DepPair = std::pair<GraphIndex, GraphIndex>; // (parent, child)
using ClusterPos = std::pair<Cluster*, DepGraphIndex>;

/** The common interface of generic (2 to 64 transactions) and singleton clusters. */
class Cluster
{
    friend class TxGraphImpl;
    friend class BlockBuilderImpl;

protected:
    ClusterQuality m_quality{ClusterQuality::Unassigned};
    int32_t m_setindex{-1};
    // Given from a counter that only grows, so no two clusters share it. Sorting by it gives a
    // repeatable order, which sorting by pointers would not.
    const uint64_t m_sequence;

public:
    explicit Cluster(uint64_t sequence) noexcept : m_sequence{sequence} {}
    virtual ~Cluster() = default;
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    bool IsOversized() const noexcept { return m_quality == ClusterQuality::Oversized; }

    virtual DepGraphIndex GetMinIntendedTxCount() const noexcept = 0;
    virtual DepGraphIndex GetMaxTxCount() const noexcept = 0;
    virtual size_t EstimateMemoryUsage() const noexcept = 0;
    // One past the highest position in use. It can be larger than the transaction count while
    // removals have left holes.
    virtual DepGraphIndex GetPositionRange() const noexcept = 0;
    virtual DepGraphIndex GetTxCount() const noexcept = 0;
    virtual int64_t GetTotalTxSize() const noexcept = 0;
    virtual GraphIndex GetClusterEntry(DepGraphIndex pos) const noexcept = 0;
    virtual DepGraphIndex InsertTransaction(GraphIndex index, const FeePerUnit<WeightTag>& feerate) = 0;
    virtual void LinkParents(const SetType& parents, DepGraphIndex child) = 0;
    // Hands over all transactions first and then all their parents, and leaves the cluster empty.
    // The receiver can thus translate any parent position when the second callback runs.
    virtual void DrainTransactions(const std::function<void(DepGraphIndex, GraphIndex, FeePerUnit<WeightTag>)>& tx_fn,
                                   const std::function<void(DepGraphIndex, GraphIndex, SetType)>& dep_fn) = 0;
    virtual int GetLevel(const TxGraphImpl& graph) const = 0;
    virtual void SetClusterEntry(DepGraphIndex pos, GraphIndex index) noexcept = 0;
    // Writes this cluster's places back into the entries, and for main the cached ordering as
    // well. With rename set only indices have changed: the ordering is the same, so existing chunk
    // records are kept.
    virtual void RefreshGraphEntries(TxGraphImpl& graph, int level, bool rename) = 0;
    virtual void DropChunkIndexEntries(TxGraphImpl& graph) = 0;
    virtual Cluster* CloneForStaging(TxGraphImpl& graph) const = 0;
    virtual void CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const = 0;
    virtual void ClearStagingLocators(TxGraphImpl& graph) = 0;
    virtual void RemoveAll(TxGraphImpl& graph, int level) = 0;
    virtual void PromoteToMain(TxGraphImpl& graph) = 0;
    virtual void ShrinkStorage() = 0;
    // Consumes from the front of to_remove the run that belongs to this cluster and leaves the
    // rest to the caller.
    virtual void RemoveTransactions(TxGraphImpl& graph, int level, std::span<const GraphIndex>& to_remove) = 0;
    // True means that the cluster has handed everything over, or is empty, and the caller must
    // delete it. False means it stays, in another quality list.
    virtual bool SplitComponents(TxGraphImpl& graph, int level) = 0;
    virtual void Merge(TxGraphImpl& graph, int level, Cluster& other) = 0;
    virtual void AddDependencyPairs(TxGraphImpl& graph, int level, std::span<DepPair> deps) = 0;
    // Returns the cost spent and whether the quality changed. RefineLinearizations stops when it
    // did not, so a wrong answer here could end the work early or repeat it forever.
    virtual std::pair<uint64_t, bool> ImproveLinearization(TxGraphImpl& graph, int level, uint64_t budget) = 0;
    virtual void AppendChunkRates(std::vector<FeeFraction>& out) const = 0;
    virtual int64_t CollectTrimEntries(std::vector<TrimRecord>& records, std::vector<DepPair>& deps) const = 0;
    virtual void CollectAncestorRefs(const TxGraphImpl& graph, std::span<ClusterPos>& args, std::vector<Ref*>& out) const = 0;
    virtual void CollectDescendantRefs(const TxGraphImpl& graph, std::span<ClusterPos>& args, std::vector<Ref*>& out) const = 0;
    // Fills out with the Refs from linearization index start on, and tells whether this reaches
    // the end of the cluster.
    virtual bool CollectRefsInOrder(const TxGraphImpl& graph, std::span<Ref*> out, LinearizationIndex start) const = 0;
    virtual FeePerUnit<WeightTag> GetTxFeerate(DepGraphIndex pos) const noexcept = 0;
    virtual void ChangeFee(TxGraphImpl& graph, int level, DepGraphIndex pos, int64_t fee) = 0;
    virtual void CheckConsistency(const TxGraphImpl& graph, int level) const = 0;
};

class GenericClusterImpl final : public Cluster
{
    // Three views of the same transactions: the graph is indexed by position, m_mapping turns a
    // position into a GraphIndex, and m_linearization lists the positions in use in mining order.
    DependencyGraph m_depgraph;
    std::vector<GraphIndex> m_mapping;
    std::vector<DepGraphIndex> m_linearization;

    template <bool ANCESTORS>
    void CollectRelatives(const TxGraphImpl& graph, std::span<ClusterPos>& args, std::vector<Ref*>& out) const;

public:
    using Cluster::Cluster;

    DepGraphIndex GetMinIntendedTxCount() const noexcept override { return 2; }
    DepGraphIndex GetMaxTxCount() const noexcept override { return SetType::MAX_SIZE; }
    size_t EstimateMemoryUsage() const noexcept override;
    DepGraphIndex GetPositionRange() const noexcept override { return m_depgraph.PositionRange(); }
    DepGraphIndex GetTxCount() const noexcept override { return m_linearization.size(); }
    int64_t GetTotalTxSize() const noexcept override;
    GraphIndex GetClusterEntry(DepGraphIndex pos) const noexcept override { return m_mapping[pos]; }
    DepGraphIndex InsertTransaction(GraphIndex index, const FeePerUnit<WeightTag>& feerate) override;
    void LinkParents(const SetType& parents, DepGraphIndex child) override { m_depgraph.AddParents(parents, child); }
    void DrainTransactions(const std::function<void(DepGraphIndex, GraphIndex, FeePerUnit<WeightTag>)>& tx_fn,
                           const std::function<void(DepGraphIndex, GraphIndex, SetType)>& dep_fn) override;
    int GetLevel(const TxGraphImpl& graph) const override;
    void SetClusterEntry(DepGraphIndex pos, GraphIndex index) noexcept override { m_mapping[pos] = index; }
    void RefreshGraphEntries(TxGraphImpl& graph, int level, bool rename) override;
    void DropChunkIndexEntries(TxGraphImpl& graph) override;
    Cluster* CloneForStaging(TxGraphImpl& graph) const override;
    void CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const override;
    void ClearStagingLocators(TxGraphImpl& graph) override;
    void RemoveAll(TxGraphImpl& graph, int level) override;
    void PromoteToMain(TxGraphImpl& graph) override;
    void ShrinkStorage() override;
    void RemoveTransactions(TxGraphImpl& graph, int level, std::span<const GraphIndex>& to_remove) override;
    bool SplitComponents(TxGraphImpl& graph, int level) override;
    void Merge(TxGraphImpl& graph, int level, Cluster& other) override;
    void AddDependencyPairs(TxGraphImpl& graph, int level, std::span<DepPair> deps) override;
    std::pair<uint64_t, bool> ImproveLinearization(TxGraphImpl& graph, int level, uint64_t budget) override;
    void AppendChunkRates(std::vector<FeeFraction>& out) const override;
    int64_t CollectTrimEntries(std::vector<TrimRecord>& records, std::vector<DepPair>& deps) const override;
    void CollectAncestorRefs(const TxGraphImpl& graph, std::span<ClusterPos>& args, std::vector<Ref*>& out) const override
    {
        CollectRelatives<true>(graph, args, out);
    }
    void CollectDescendantRefs(const TxGraphImpl& graph, std::span<ClusterPos>& args, std::vector<Ref*>& out) const override
    {
        CollectRelatives<false>(graph, args, out);
    }
    bool CollectRefsInOrder(const TxGraphImpl& graph, std::span<Ref*> out, LinearizationIndex start) const override;
    FeePerUnit<WeightTag> GetTxFeerate(DepGraphIndex pos) const noexcept override { return m_depgraph.FeeRate(pos); }
    void ChangeFee(TxGraphImpl& graph, int level, DepGraphIndex pos, int64_t fee) override;
    void CheckConsistency(const TxGraphImpl& graph, int level) const override;
};

class SingletonClusterImpl final : public Cluster
{
    FeePerUnit<WeightTag> m_feerate;
    GraphIndex m_graph_index{NO_INDEX};

    // A singleton becomes empty when its transaction is removed or drained. It can stay in its
    // list in that state until it is deleted.
    bool HasTx() const noexcept { return m_graph_index != NO_INDEX; }
    void CollectSelf(const TxGraphImpl& graph, std::span<ClusterPos>& args, std::vector<Ref*>& out) const;

public:
    using Cluster::Cluster;
    static constexpr size_t MEMORY_USAGE{72};

    DepGraphIndex GetMinIntendedTxCount() const noexcept override { return 1; }
    DepGraphIndex GetMaxTxCount() const noexcept override { return 1; }
    size_t EstimateMemoryUsage() const noexcept override { return MEMORY_USAGE; }
    // The bool turns into 0 or 1, which is the only range a singleton can have.
    DepGraphIndex GetPositionRange() const noexcept override { return HasTx(); }
    DepGraphIndex GetTxCount() const noexcept override { return HasTx(); }
    int64_t GetTotalTxSize() const noexcept override { return HasTx() ? m_feerate.size : 0; }
    GraphIndex GetClusterEntry(DepGraphIndex) const noexcept override { return m_graph_index; }
    DepGraphIndex InsertTransaction(GraphIndex index, const FeePerUnit<WeightTag>& feerate) override
    {
        m_graph_index = index;
        m_feerate = feerate;
        return 0;
    }
    // A lone transaction has no parent inside its cluster. SplitComponents calls this for
    // components of any size, with an empty set here.
    void LinkParents(const SetType&, DepGraphIndex) override {}
    void DrainTransactions(const std::function<void(DepGraphIndex, GraphIndex, FeePerUnit<WeightTag>)>& tx_fn,
                           const std::function<void(DepGraphIndex, GraphIndex, SetType)>& dep_fn) override;
    int GetLevel(const TxGraphImpl& graph) const override;
    void SetClusterEntry(DepGraphIndex, GraphIndex index) noexcept override { m_graph_index = index; }
    void RefreshGraphEntries(TxGraphImpl& graph, int level, bool rename) override;
    void DropChunkIndexEntries(TxGraphImpl& graph) override;
    Cluster* CloneForStaging(TxGraphImpl& graph) const override;
    void CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const override;
    void ClearStagingLocators(TxGraphImpl& graph) override;
    void RemoveAll(TxGraphImpl& graph, int level) override;
    void PromoteToMain(TxGraphImpl& graph) override;
    void ShrinkStorage() override {}
    void RemoveTransactions(TxGraphImpl& graph, int level, std::span<const GraphIndex>& to_remove) override;
    bool SplitComponents(TxGraphImpl& graph, int level) override;
    // Not reached with work to do: MergeGroup replaces a target whose capacity is below the total,
    // and a singleton's capacity is 1.
    void Merge(TxGraphImpl&, int, Cluster&) override {}
    // A pair needs two different transactions, so the cluster that receives pairs is a generic
    // one.
    void AddDependencyPairs(TxGraphImpl&, int, std::span<DepPair>) override {}
    std::pair<uint64_t, bool> ImproveLinearization(TxGraphImpl&, int, uint64_t) override
    {
        // Singletons are filed as Oversized, Optimal or, when emptied, NeedsSplit. None of these
        // is picked for linearization.
        Assert(false);
        return {0, false};
    }
    void AppendChunkRates(std::vector<FeeFraction>& out) const override
    {
        if (HasTx()) out.push_back(m_feerate);
    }
    int64_t CollectTrimEntries(std::vector<TrimRecord>& records, std::vector<DepPair>& deps) const override;
    void CollectAncestorRefs(const TxGraphImpl& graph, std::span<ClusterPos>& args, std::vector<Ref*>& out) const override
    {
        CollectSelf(graph, args, out);
    }
    void CollectDescendantRefs(const TxGraphImpl& graph, std::span<ClusterPos>& args, std::vector<Ref*>& out) const override
    {
        CollectSelf(graph, args, out);
    }
    bool CollectRefsInOrder(const TxGraphImpl& graph, std::span<Ref*> out, LinearizationIndex start) const override;
    FeePerUnit<WeightTag> GetTxFeerate(DepGraphIndex) const noexcept override { return m_feerate; }
    void ChangeFee(TxGraphImpl& graph, int level, DepGraphIndex pos, int64_t fee) override;
    void CheckConsistency(const TxGraphImpl& graph, int level) const override;
};

class BlockBuilderImpl;

/** The graph's source of seeds and random choices, keyed from the node's
 *  random generator on first use. */
class RandomSource
{
    FastRandomContext m_rng;

public:
    uint64_t Draw64() noexcept { return m_rng.NextUint64(); }
    uint64_t DrawBelow(uint64_t n) noexcept { return m_rng.UniformBelow(n); }
};

// The levels are declared outside the graph class: inside it, clang does not yet
// count GraphLevel as default-constructible where std::optional asks.
struct ClusterGroup {
    // Offsets and counts cut two flat vectors into runs: the clusters from m_grouped_clusters, the
    // dependencies from the level's m_pending_deps. Reordering either vector invalidates the
    // groups.
    uint32_t m_cluster_offset{0};
    uint32_t m_cluster_count{0};
    uint32_t m_deps_offset{0};
    uint32_t m_deps_count{0};
};

struct Grouping {
    std::vector<ClusterGroup> m_group_list;
    std::vector<Cluster*> m_grouped_clusters;
};

struct GraphLevel {
    // Each list owns its clusters. The unique_ptrs move about when lists change, but the clusters
    // stay at their addresses, so the pointers in locators remain good.
    std::array<std::vector<std::unique_ptr<Cluster>>, NUM_QUALITIES> m_clusters_by_quality;
    // May name a transaction more than once, or one that is already gone from this level;
    // FlushRemovals copes with both.
    std::vector<GraphIndex> m_pending_removals;
    std::vector<DepPair> m_pending_deps;
    // Engaged and empty means there is nothing to group; disengaged means that ComputeGrouping has
    // to run again. Whatever changes the queues must reset it.
    std::optional<Grouping> m_grouping{Grouping{}};
    // Staging only: the indices whose staging locator was set to removed while main still had the
    // transaction.
    std::vector<GraphIndex> m_removed_from_main;
    // For staging this counts what is visible there, including transactions that are found only
    // through main. Removals in main therefore have to lower it too.
    uint32_t m_tx_total{0};
    uint32_t m_oversized_tx_total{0};
    // Unset means unknown. An unset optional compares equal to neither true nor false, and the
    // tests in this code rely on that.
    std::optional<bool> m_oversized{false};
    // The running sum of EstimateMemoryUsage over this level's clusters. Any change to a cluster's
    // capacities needs a subtraction before it and an addition after it.
    size_t m_cluster_usage{0};
};

class TxGraphImpl final : public TxGraph
{
    friend class Cluster;
    friend class GenericClusterImpl;
    friend class SingletonClusterImpl;
    friend class BlockBuilderImpl;
    friend struct ChunkOrder;

    RandomSource m_random;
    const uint32_t m_max_cluster_count;
    const uint64_t m_max_cluster_size;
    const uint64_t m_acceptable_budget;
    const TxGraphTieBreak m_tie_break;
    GraphLevel m_main_level;
    std::optional<GraphLevel> m_staging_level;
    uint64_t m_next_sequence_counter{0};
    ChunkIndex m_main_chunkindex;
    // Number of live block builders. They hold an iterator into m_main_chunkindex, so
    // RefineLinearizations leaves main alone while this is not zero.
    size_t m_builder_count{0};
    // Set nodes taken out of m_main_chunkindex and kept for reuse, so that a refresh of a cluster
    // need not free and allocate a node for each chunk.
    std::vector<ChunkIndex::node_type> m_spare_chunk_nodes;
    std::vector<TxEntry> m_entries;
    // Entries without a Ref. They keep their slot until no queue can name their index any more.
    std::vector<GraphIndex> m_unlinked_indices;

    // --- levels and cluster lists

    int GetTopLevel() const noexcept { return m_staging_level ? 1 : 0; }
    // Asking for the highest level without a staging level gives main, so callers need not test
    // for staging first.
    int GetSpecifiedLevel(Level level) const noexcept { return level == Level::HIGHEST && m_staging_level ? 1 : 0; }
    GraphLevel& GetClusterSet(int level) noexcept { return level == 0 ? m_main_level : *m_staging_level; }
    const GraphLevel& GetClusterSet(int level) const noexcept { return level == 0 ? m_main_level : *m_staging_level; }

    std::unique_ptr<Cluster> NewClusterFor(DepGraphIndex count)
    {
        std::unique_ptr<Cluster> ret;
        // The count decides the representation: 1 gives a singleton, 2 to 64 a generic cluster.
        // Zero or more than the set can hold is a caller's error.
        if (count == 1) {
            ret = std::make_unique<SingletonClusterImpl>(m_next_sequence_counter);
        } else if (count >= 2 && count <= SetType::MAX_SIZE) {
            ret = std::make_unique<GenericClusterImpl>(m_next_sequence_counter);
        } else {
            Assert(false);
        }
        ++m_next_sequence_counter;
        return ret;
    }

    Cluster* InsertCluster(int level, std::unique_ptr<Cluster> cluster, ClusterQuality quality)
    {
        auto& list{GetClusterSet(level).m_clusters_by_quality[int(quality)]};
        cluster->m_quality = quality;
        // The index is taken before the push, when the size equals the new element's position.
        cluster->m_setindex = list.size();
        list.push_back(std::move(cluster));
        return list.back().get();
    }

    std::unique_ptr<Cluster> DetachCluster(int level, ClusterQuality quality, int32_t setindex)
    {
        auto& list{GetClusterSet(level).m_clusters_by_quality[int(quality)]};
        std::unique_ptr<Cluster> ret{std::move(list[setindex])};
        // The gap is filled with the last cluster, whose own index must follow. In a list of five,
        // detaching number 1 moves number 4 there and sets its index to 1. Hence the order within
        // a list carries no meaning.
        if (size_t(setindex) + 1 != list.size()) {
            list[setindex] = std::move(list.back());
            list[setindex]->m_setindex = setindex;
        }
        list.pop_back();
        ret->m_quality = ClusterQuality::Unassigned;
        ret->m_setindex = -1;
        return ret;
    }

    void SetClusterQuality(int level, Cluster& cluster, ClusterQuality quality)
    {
        // Leaving early also keeps the cluster's place in the list when nothing changes.
        if (cluster.m_quality == quality) return;
        InsertCluster(level, DetachCluster(level, cluster.m_quality, cluster.m_setindex), quality);
    }

    void DeleteCluster(Cluster& cluster, int level) { DetachCluster(level, cluster.m_quality, cluster.m_setindex); }

    /** Moves a staging cluster into main's list of the same quality. */
    void MoveToMain(Cluster& cluster)
    {
        // Read before detaching, because DetachCluster resets the field to Unassigned.
        const ClusterQuality quality{cluster.m_quality};
        InsertCluster(0, DetachCluster(1, quality, cluster.m_setindex), quality);
    }

    // --- entries and chunk records

    std::pair<Cluster*, int> FindCluster(GraphIndex index, int level) const noexcept
    {
        // Staging stores only differences, so a missing locator there sends the search on to main.
        // A removed one ends it: the transaction must look absent from staging although main still
        // has it.
        for (int l = level; l >= 0; --l) {
            const TxLocator& loc{m_entries[index].m_locator[l]};
            if (loc.IsPresent()) return {loc.cluster, l};
            if (loc.IsRemoved()) break;
        }
        return {nullptr, -1};
    }
    Cluster* LocateCluster(GraphIndex index, int level) const noexcept { return FindCluster(index, level).first; }

    // A Ref that was moved from, or whose graph is gone, fails one of the two tests, so the public
    // methods can treat it as an unknown transaction.
    bool Usable(const Ref& ref) const noexcept { return GetRefGraph(ref) == this && GetRefIndex(ref) < m_entries.size(); }

    /** The tie-break order on two graph indices, > 0 when a is the greater. */
    int TieBreak(GraphIndex a, GraphIndex b) const
    {
        const Ref* ra{m_entries[a].m_ref};
        const Ref* rb{m_entries[b].m_ref};
        if (ra && rb) {
            const auto cmp{m_tie_break(*ra, *rb)};
            return cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
        }
        // Transactions whose Ref is gone are about to be removed; any fixed order will do.
        return a < b ? -1 : (a > b ? 1 : 0);
    }

    void DropChunkRecord(TxEntry& entry)
    {
        if (entry.m_main_chunkindex_iterator == m_main_chunkindex.end()) return;
        // Extracting keeps the node alive for AddChunkRecord; the iterator is then set to end(),
        // so a second call does nothing.
        m_spare_chunk_nodes.push_back(m_main_chunkindex.extract(entry.m_main_chunkindex_iterator));
        entry.m_main_chunkindex_iterator = m_main_chunkindex.end();
    }

    void AddChunkRecord(GraphIndex index, LinearizationIndex count)
    {
        // The entry's ordering fields must be final before this call, because the insertion
        // compares them at once.
        TxEntry& entry{m_entries[index]};
        if (m_spare_chunk_nodes.empty()) {
            entry.m_main_chunkindex_iterator = m_main_chunkindex.insert(ChunkRecord{index, count}).first;
        } else {
            ChunkIndex::node_type node{std::move(m_spare_chunk_nodes.back())};
            m_spare_chunk_nodes.pop_back();
            node.value().m_tx_index = index;
            node.value().m_chunk_count = count;
            entry.m_main_chunkindex_iterator = m_main_chunkindex.insert(std::move(node)).position;
        }
    }

    /** Appends the Refs of a main chunk in linearization order; true when the chunk ends its cluster. */
    bool AppendChunkRefs(const ChunkRecord& record, std::vector<Ref*>& out) const
    {
        const TxEntry& entry{m_entries[record.m_tx_index]};
        // This marker answers both questions without asking the cluster: the chunk is one
        // transaction, and it is the last.
        if (record.m_chunk_count == LIN_END) {
            out.push_back(entry.m_ref);
            return true;
        }
        const size_t start{out.size()};
        out.resize(start + record.m_chunk_count);
        // The record sits on the chunk's last transaction, so the start is computed backwards:
        // index 4 with a count of 3 starts at 4 - 3 + 1 = 2.
        return entry.m_locator[0].cluster->CollectRefsInOrder(*this, std::span{out}.subspan(start),
                                                              entry.m_main_lin_index - record.m_chunk_count + 1);
    }

    std::strong_ordering MainOrder(GraphIndex a, GraphIndex b) const noexcept
    {
        if (a == b) return std::strong_ordering::equal;
        const TxEntry& ea{m_entries[a]};
        const TxEntry& eb{m_entries[b]};
        const auto by_rate{FeeRateCompare(ea.m_main_chunk_feerate, eb.m_main_chunk_feerate)};
        // The higher chunk feerate is mined first and so counts as less; the set then begins with
        // the best chunk.
        if (by_rate != 0) return by_rate > 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        // At equal feerate the chunk with less equal-feerate weight in front of it, itself
        // included, goes first. This also keeps equal chunks of one cluster in their linearization
        // order, since the prefix grows along it.
        if (ea.m_main_equal_feerate_chunk_prefix_size != eb.m_main_equal_feerate_chunk_prefix_size) {
            return ea.m_main_equal_feerate_chunk_prefix_size <=> eb.m_main_equal_feerate_chunk_prefix_size;
        }
        const Cluster* ca{ea.m_locator[0].cluster};
        const Cluster* cb{eb.m_locator[0].cluster};
        // Within one cluster the linearization alone decides, so that parents stay ahead of their
        // children.
        if (ca != nullptr && ca == cb) return ea.m_main_lin_index <=> eb.m_main_lin_index;
        // Chunks of different clusters are compared through their representatives. Each member of
        // a chunk holds the same one, so a chunk is never interleaved with another by this step.
        if (ea.m_main_chunk_tiebreak != NO_INDEX && eb.m_main_chunk_tiebreak != NO_INDEX) {
            const int tie{TieBreak(ea.m_main_chunk_tiebreak, eb.m_main_chunk_tiebreak)};
            if (tie != 0) return tie <=> 0;
        }
        if (ca == nullptr || cb == nullptr) return (ca != nullptr) <=> (cb != nullptr);
        // The last resort when the caller's order calls two transactions equal: distinct clusters
        // have distinct sequence numbers.
        return ca->m_sequence <=> cb->m_sequence;
    }

    // --- maintenance

    void ReleaseLocator(int level, GraphIndex index, bool oversized);
    void FlushRemovals(int up_to_level);
    void SplitClusters(int up_to_level);
    void ComputeGrouping(int level);
    void FlushDependencies(int level);
    void MergeGroup(std::span<Cluster*> clusters, int level);
    void SettleMain()
    {
        // FlushDependencies returns at once for a level known to be oversized, so removals and
        // splits are carried out separately first.
        SplitClusters(0);
        FlushDependencies(0);
    }
    void CompactEntries();
    void SwapEntries(GraphIndex a, GraphIndex b, std::vector<Cluster*>& affected_main);
    void EnsureAllAcceptable(int level);
    void MakeAcceptable(Cluster& cluster, int level)
    {
        // Oversized and split states are left as they are; callers flush first, so that the split
        // states are gone.
        if (cluster.m_quality == ClusterQuality::NeedsRepair || cluster.m_quality == ClusterQuality::Improvable) {
            cluster.ImproveLinearization(*this, level, m_acceptable_budget);
        }
    }
    Cluster* CopyUpToStaging(Cluster* cluster, int level)
    {
        if (level == 1) return cluster;
        // The main cluster is linearized before copying, so the copy starts with that result and
        // the work is not done twice.
        MakeAcceptable(*cluster, 0);
        return cluster->CloneForStaging(*this);
    }
    std::vector<Cluster*> CollectAffectedMainClusters() const;

    template <bool ANCESTORS>
    std::vector<Ref*> GetRelativesOfSet(std::span<const Ref* const> refs, Level level);

public:
    TxGraphImpl(uint32_t max_cluster_count, uint64_t max_cluster_size, uint64_t acceptable_budget, TxGraphTieBreak tie_break)
        : m_max_cluster_count{max_cluster_count},
          m_max_cluster_size{max_cluster_size},
          m_acceptable_budget{acceptable_budget},
          m_tie_break{std::move(tie_break)},
          m_main_chunkindex{ChunkOrder{this}}
    {
    }
    ~TxGraphImpl() override;

    void AdmitTransaction(Ref& ref, const FeePerUnit<WeightTag>& feerate) override;
    void EraseTransaction(const Ref& ref) override;
    void LinkDependency(const Ref& parent, const Ref& child) override;
    void UpdateFee(const Ref& ref, int64_t fee) override;
    bool RefineLinearizations(uint64_t budget) override;
    void OpenStaging() override;
    void DiscardStaging() override;
    void ApplyStaging() override;
    bool StagingExists() const override { return m_staging_level.has_value(); }
    bool IsOversized(Level level) override;
    bool Contains(const Ref& ref, Level level) override;
    FeePerUnit<WeightTag> GetOwnFeerate(const Ref& ref) override;
    FeePerUnit<WeightTag> GetChunkFeerateInMain(const Ref& ref) override;
    std::vector<Ref*> GetClusterMembers(const Ref& ref, Level level) override;
    std::vector<Ref*> GetAncestorsOf(const Ref& ref, Level level) override;
    std::vector<Ref*> GetDescendantsOf(const Ref& ref, Level level) override;
    std::vector<Ref*> GetAncestorsOfSet(std::span<const Ref* const> refs, Level level) override
    {
        return GetRelativesOfSet<true>(refs, level);
    }
    std::vector<Ref*> GetDescendantsOfSet(std::span<const Ref* const> refs, Level level) override
    {
        return GetRelativesOfSet<false>(refs, level);
    }
    uint32_t CountTransactions(Level level) override;
    std::strong_ordering OrderInMain(const Ref& a, const Ref& b) override;
    std::vector<Ref*> GetMainOrder() override;
    void SortInMainOrder(std::span<const Ref*> refs) override;
    uint32_t CountClustersOf(std::span<const Ref* const> refs, Level level) override;
    std::pair<std::vector<FeeFraction>, std::vector<FeeFraction>> GetLevelDiagrams() override;
    std::vector<Ref*> TrimOversized() override;
    std::unique_ptr<BlockBuilder> MakeBlockBuilder() override;
    std::pair<std::vector<Ref*>, FeePerUnit<WeightTag>> GetLowestMainChunk() override;
    size_t EstimateMainMemory() override;
    void CheckConsistency() const override;

protected:
    // Called when a Ref moves in memory; without it the entry would point at the old address.
    void RelocateRef(GraphIndex index, Ref& ref) noexcept override { m_entries[index].m_ref = &ref; }
    void DetachRef(GraphIndex index) noexcept override;
};

bool ChunkOrder::operator()(const ChunkRecord& a, const ChunkRecord& b) const noexcept
{
    return m_graph->MainOrder(a.m_tx_index, b.m_tx_index) < 0;
}

// Each non-empty allocation is charged 16 extra bytes and rounded up to a multiple of 16: 1 and 16
// bytes both give 32, 17 give 48, and 0 give 0.
size_t RoundedAllocation(size_t bytes) { return bytes == 0 ? 0 : (bytes + 16 + 15) / 16 * 16; }

// ---------------------------------------------------------------------------
// GenericClusterImpl

size_t GenericClusterImpl::EstimateMemoryUsage() const noexcept
{
    // Uses capacities and not sizes, so the estimate changes only when storage is reallocated or
    // shrunk.
    return 136 + RoundedAllocation(m_depgraph.EntryCapacity() * DependencyGraph::ENTRY_SIZE) +
           RoundedAllocation(m_mapping.capacity() * sizeof(GraphIndex)) +
           RoundedAllocation(m_linearization.capacity() * sizeof(DepGraphIndex));
}

int64_t GenericClusterImpl::GetTotalTxSize() const noexcept
{
    int64_t total{0};
    for (const DepGraphIndex pos : m_linearization) total += m_depgraph.FeeRate(pos).size;
    return total;
}

DepGraphIndex GenericClusterImpl::InsertTransaction(GraphIndex index, const FeePerUnit<WeightTag>& feerate)
{
    const DepGraphIndex pos{m_depgraph.InsertEntry(feerate)};
    // Insertion relies on a graph without holes: the new position has to be the next slot of
    // m_mapping.
    Assume(pos == m_mapping.size());
    m_mapping.push_back(index);
    m_linearization.push_back(pos);
    return pos;
}

void GenericClusterImpl::DrainTransactions(const std::function<void(DepGraphIndex, GraphIndex, FeePerUnit<WeightTag>)>& tx_fn,
                                           const std::function<void(DepGraphIndex, GraphIndex, SetType)>& dep_fn)
{
    for (const DepGraphIndex pos : m_linearization) tx_fn(pos, m_mapping[pos], m_depgraph.FeeRate(pos));
    // A second pass is needed because the linearization may list a child before its parent while
    // the cluster awaits repair. With a single pass the parent might have no new position yet.
    for (const DepGraphIndex pos : m_linearization) dep_fn(pos, m_mapping[pos], m_depgraph.DirectParents(pos));
    m_depgraph.Clear();
    m_mapping.clear();
    m_linearization.clear();
}

int GenericClusterImpl::GetLevel(const TxGraphImpl& graph) const
{
    // An empty cluster has no entry that could tell its level, hence -1.
    if (m_linearization.empty()) return -1;
    const TxEntry& entry{graph.m_entries[m_mapping[m_linearization.front()]]};
    for (int level = 0; level < MAX_LEVELS; ++level) {
        // The first transaction is enough, since all members of a cluster are at the same level. A
        // staging copy is told from its main original by the pointer.
        if (entry.m_locator[level].cluster == this) return level;
    }
    Assert(false);
    return -1;
}

void GenericClusterImpl::RefreshGraphEntries(TxGraphImpl& graph, int level, bool rename)
{
    for (const DepGraphIndex pos : m_linearization) {
        TxEntry& entry{graph.m_entries[m_mapping[pos]]};
        // The records of the whole cluster go before any ordering field is rewritten; otherwise
        // the set would be searched with keys that no longer match its order.
        if (!rename && level == 0) graph.DropChunkRecord(entry);
        entry.m_locator[level].SetPresent(this, pos);
    }
    // Staging has no chunk records and no cached order; its locators are all there is to update.
    if (level == 1) return;
    // The cluster is left without chunk records until it is linearized, which is why the readers
    // of m_main_chunkindex first call EnsureAllAcceptable. A renaming goes on regardless, since
    // the cached tie-break index may be out of date.
    if (!rename && !IsAcceptableOrBetter(m_quality)) return;

    const auto chunks{ChunkLinearizationInfo(m_depgraph, m_linearization)};
    FeeFraction prefix;
    LinearizationIndex lin_index{0};
    for (size_t chunk_num = 0; chunk_num < chunks.size(); ++chunk_num) {
        const SetWithFee& chunk{chunks[chunk_num]};
        // A lower feerate starts a new prefix, an equal one extends it. Chunks with fee/size 10/2,
        // 5/1 and 3/1 get the prefix sizes 2, 3 and 1.
        if (chunk.feerate << prefix) {
            prefix = chunk.feerate;
        } else {
            prefix += chunk.feerate;
        }
        DepGraphIndex tiebreak{chunk.transactions.First()};
        for (const DepGraphIndex pos : chunk.transactions) {
            // Looks for the greatest member in the tie-break order, so the choice does not depend
            // on the positions inside the cluster.
            if (graph.TieBreak(m_mapping[pos], m_mapping[tiebreak]) > 0) tiebreak = pos;
        }
        const LinearizationIndex count{chunk.transactions.Count()};
        for (LinearizationIndex i = 0; i < count; ++i, ++lin_index) {
            // The entries of the whole chunk are written before its record is added below, because
            // the insertion reads them.
            TxEntry& entry{graph.m_entries[m_mapping[m_linearization[lin_index]]]};
            entry.m_main_lin_index = lin_index;
            entry.m_main_chunk_feerate = chunk.feerate;
            entry.m_main_equal_feerate_chunk_prefix_size = prefix.size;
            entry.m_main_chunk_tiebreak = m_mapping[tiebreak];
        }
        if (!rename) {
            // The marker is used only for a final chunk of one transaction; a longer final chunk
            // keeps its real count, which is needed to find its start.
            const bool last_single{count == 1 && chunk_num + 1 == chunks.size()};
            // lin_index has already moved past the chunk, so lin_index - 1 is the chunk's last
            // transaction.
            graph.AddChunkRecord(m_mapping[m_linearization[lin_index - 1]], last_single ? LIN_END : count);
        }
    }
}

void GenericClusterImpl::DropChunkIndexEntries(TxGraphImpl& graph)
{
    for (const DepGraphIndex pos : m_linearization) graph.DropChunkRecord(graph.m_entries[m_mapping[pos]]);
}

Cluster* GenericClusterImpl::CloneForStaging(TxGraphImpl& graph) const
{
    // The copy gets its own sequence number. Positions and linearization are taken over unchanged,
    // so main's cached order is not affected.
    auto copy{std::make_unique<GenericClusterImpl>(graph.m_next_sequence_counter++)};
    copy->m_depgraph = m_depgraph;
    copy->m_mapping = m_mapping;
    copy->m_linearization = m_linearization;
    Cluster* ret{graph.InsertCluster(1, std::move(copy), m_quality)};
    ret->RefreshGraphEntries(graph, 1, false);
    graph.GetClusterSet(1).m_cluster_usage += ret->EstimateMemoryUsage();
    return ret;
}

void GenericClusterImpl::CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const
{
    for (const DepGraphIndex pos : m_linearization) {
        // Run on a staging cluster, this finds the main clusters that hold the same transactions.
        // One that is new in staging has none; duplicates are removed by the caller.
        const TxLocator& loc{graph.m_entries[m_mapping[pos]].m_locator[0]};
        if (loc.IsPresent()) out.push_back(loc.cluster);
    }
}

void GenericClusterImpl::ClearStagingLocators(TxGraphImpl& graph)
{
    for (const DepGraphIndex pos : m_linearization) graph.m_entries[m_mapping[pos]].m_locator[1].SetMissing();
}

void GenericClusterImpl::RemoveAll(TxGraphImpl& graph, int level)
{
    // Subtracted while the vectors still have the capacity that was added for them.
    graph.GetClusterSet(level).m_cluster_usage -= EstimateMemoryUsage();
    for (const DepGraphIndex pos : m_linearization) graph.ReleaseLocator(level, m_mapping[pos], IsOversized());
    m_depgraph.Clear();
    m_mapping.clear();
    m_linearization.clear();
}

void GenericClusterImpl::PromoteToMain(TxGraphImpl& graph)
{
    // A transaction that moves to main must not keep a staging locator, or it would still point
    // here when the next staging level is opened.
    for (const DepGraphIndex pos : m_linearization) graph.m_entries[m_mapping[pos]].m_locator[1].SetMissing();
    const size_t usage{EstimateMemoryUsage()};
    graph.GetClusterSet(1).m_cluster_usage -= usage;
    graph.GetClusterSet(0).m_cluster_usage += usage;
    graph.MoveToMain(*this);
    // Follows the move because it writes main locators; for acceptable clusters it also creates
    // the chunk records that staging did not have.
    RefreshGraphEntries(graph, 0, false);
}

void GenericClusterImpl::ShrinkStorage()
{
    m_depgraph.ShrinkToFit();
    m_mapping.shrink_to_fit();
    m_linearization.shrink_to_fit();
}

void GenericClusterImpl::RemoveTransactions(TxGraphImpl& graph, int level, std::span<const GraphIndex>& to_remove)
{
    auto& clusterset{graph.GetClusterSet(level)};
    clusterset.m_cluster_usage -= EstimateMemoryUsage();
    SetType removed;
    while (!to_remove.empty()) {
        const GraphIndex index{to_remove.front()};
        TxEntry& entry{graph.m_entries[index]};
        // The caller sorted the list by cluster, so the first foreign index ends the run. An index
        // listed twice has lost its locator the first time, and ends the run as well; the caller
        // then skips it.
        if (entry.m_locator[level].cluster != this) break;
        const DepGraphIndex pos{entry.m_locator[level].index};
        m_mapping[pos] = NO_INDEX;
        // Clears the stale position in the cached order, as the transaction no longer has one.
        if (level == 0) entry.m_main_lin_index = LIN_END;
        graph.ReleaseLocator(level, index, IsOversized());
        removed.Set(pos);
        to_remove = to_remove.subspan(1);
    }
    m_depgraph.RemovePositions(removed);
    // Only trailing positions are cut off. Holes in the middle stay, marked by NO_INDEX, until
    // SplitComponents rebuilds the cluster.
    m_mapping.resize(m_depgraph.PositionRange());
    // Dropping elements keeps the order of the others, so a topological linearization remains one.
    std::erase_if(m_linearization, [&](DepGraphIndex pos) { return removed[pos]; });
    ShrinkStorage();
    clusterset.m_cluster_usage += EstimateMemoryUsage();
    // The state remembers whether a repair was already due, so that a split does not pass off a
    // broken linearization as a topological one.
    graph.SetClusterQuality(level, *this, NeedsRepairing(m_quality) ? ClusterQuality::SplitAndRepair : ClusterQuality::NeedsSplit);
    // Needed even though the positions did not change: it drops the chunk records, since chunks
    // without the removed members are no longer right.
    RefreshGraphEntries(graph, level, false);
}

bool GenericClusterImpl::SplitComponents(TxGraphImpl& graph, int level)
{
    auto& clusterset{graph.GetClusterSet(level)};
    const ClusterQuality new_quality{NeedsRepairing(m_quality) ? ClusterQuality::NeedsRepair : ClusterQuality::Improvable};
    SetType todo{m_depgraph.Positions()};
    if (todo.Any()) {
        const SetType first{m_depgraph.ConnectedPart(todo)};
        const DepGraphIndex count{m_depgraph.TxCount()};
        // The cluster can stay as it is only if it is connected, has no holes and has at least two
        // transactions. Positions {0, 1, 2} pass; {0, 2} fail because of the hole, even when
        // connected.
        if (first == todo && todo == SetType::Fill(count) && count >= 2) {
            graph.SetClusterQuality(level, *this, new_quality);
            RefreshGraphEntries(graph, level, false);
            return false;
        }
    }
    std::array<Cluster*, SetType::MAX_SIZE> new_cluster{};
    std::array<DepGraphIndex, SetType::MAX_SIZE> new_pos{};
    std::vector<Cluster*> created;
    while (todo.Any()) {
        const SetType component{m_depgraph.ConnectedPart(todo)};
        todo -= component;
        const DepGraphIndex size{component.Count()};
        // A single transaction has one possible order and is optimal at once; larger parts take
        // over the quality worked out above.
        Cluster* cluster{graph.InsertCluster(level, graph.NewClusterFor(size), size == 1 ? ClusterQuality::Optimal : new_quality)};
        created.push_back(cluster);
        for (const DepGraphIndex pos : component) new_cluster[pos] = cluster;
    }
    clusterset.m_cluster_usage -= EstimateMemoryUsage();
    // Walking the old linearization appends the transactions in the same relative order to each
    // part, so a topological order is kept.
    for (const DepGraphIndex pos : m_linearization) {
        new_pos[pos] = new_cluster[pos]->InsertTransaction(m_mapping[pos], m_depgraph.FeeRate(pos));
    }
    // Parents are linked in a separate pass, when new_pos is filled for all of them. They are in
    // the same component as the child, so their new positions refer to the same cluster.
    for (const DepGraphIndex pos : m_linearization) {
        SetType parents;
        for (const DepGraphIndex parent : m_depgraph.DirectParents(pos)) parents.Set(new_pos[parent]);
        new_cluster[pos]->LinkParents(parents, new_pos[pos]);
    }
    for (Cluster* cluster : created) {
        // The locators now point to the new clusters; the old one must no longer be reached
        // through an entry when the caller deletes it.
        cluster->RefreshGraphEntries(graph, level, false);
        cluster->ShrinkStorage();
        // Added after shrinking, so the sum holds the final capacity.
        clusterset.m_cluster_usage += cluster->EstimateMemoryUsage();
    }
    m_depgraph.Clear();
    m_mapping.clear();
    m_linearization.clear();
    return true;
}

void GenericClusterImpl::Merge(TxGraphImpl& graph, int level, Cluster& other)
{
    // Maps the other cluster's positions to the ones given here. It is sized by the position
    // range, as the positions are used as indices.
    std::vector<DepGraphIndex> remap(other.GetPositionRange());
    other.DrainTransactions(
        [&](DepGraphIndex pos, GraphIndex index, FeePerUnit<WeightTag> feerate) {
            const DepGraphIndex mine{m_depgraph.InsertEntry(feerate)};
            remap[pos] = mine;
            Assume(mine == m_mapping.size());
            m_mapping.push_back(index);
            m_linearization.push_back(mine);
        },
        [&](DepGraphIndex pos, GraphIndex index, SetType parents) {
            SetType mine;
            for (const DepGraphIndex parent : parents) mine.Set(remap[parent]);
            m_depgraph.AddParents(mine, remap[pos]);
            TxEntry& entry{graph.m_entries[index]};
            if (level == 0) graph.DropChunkRecord(entry);
            // The entry is pointed at this cluster before MergeGroup deletes the emptied one. The
            // cached order is not rebuilt here; AddDependencyPairs does that for the merged
            // cluster.
            entry.m_locator[level].SetPresent(this, remap[pos]);
        });
}

void GenericClusterImpl::AddDependencyPairs(TxGraphImpl& graph, int level, std::span<DepPair> deps)
{
    // Sorting by child lets all new parents of one child be added in a single call.
    std::sort(deps.begin(), deps.end(), [](const DepPair& a, const DepPair& b) { return a.second < b.second; });
    for (size_t i = 0; i < deps.size();) {
        const GraphIndex child{deps[i].second};
        SetType parents;
        for (; i < deps.size() && deps[i].second == child; ++i) parents.Set(graph.m_entries[deps[i].first].m_locator[level].index);
        m_depgraph.AddParents(parents, graph.m_entries[child].m_locator[level].index);
    }
    // A new parent may stand behind its child in the linearization, since merging simply appended
    // one order to the other.
    graph.SetClusterQuality(level, *this, ClusterQuality::NeedsRepair);
    RefreshGraphEntries(graph, level, false);
}

std::pair<uint64_t, bool> GenericClusterImpl::ImproveLinearization(TxGraphImpl& graph, int level, uint64_t budget)
{
    if (m_quality == ClusterQuality::Optimal) return {0, false};
    const uint64_t seed{graph.m_random.Draw64()};
    const TieBreakFn tie_break{[&](DepGraphIndex a, DepGraphIndex b) { return graph.TieBreak(m_mapping[a], m_mapping[b]); }};
    // The present order is passed as a starting point, with a flag that tells whether it is
    // topological. In the repair state it is not known to be.
    auto result{SearchLinearization(m_depgraph, budget, seed, tie_break, m_linearization, !NeedsRepairing(m_quality))};
    PostLinearizeTwoPass(m_depgraph, result.linearization);
    // Copy into place, so that the vector's capacity, and with it the memory estimate, stays.
    std::copy(result.linearization.begin(), result.linearization.end(), m_linearization.begin());
    ClusterQuality quality{m_quality};
    if (result.optimal) {
        quality = ClusterQuality::Optimal;
    } else if (budget >= graph.m_acceptable_budget && m_quality != ClusterQuality::Acceptable) {
        quality = ClusterQuality::Acceptable;
    } else if (NeedsRepairing(m_quality)) {
        quality = ClusterQuality::Improvable;
    }
    const bool changed{quality != m_quality};
    graph.SetClusterQuality(level, *this, quality);
    // The order may have changed while the quality did not, so the entries are refreshed in either
    // case.
    RefreshGraphEntries(graph, level, false);
    return {result.cost, changed};
}

void GenericClusterImpl::AppendChunkRates(std::vector<FeeFraction>& out) const
{
    const auto chunks{ChunkLinearization(m_depgraph, m_linearization)};
    out.insert(out.end(), chunks.begin(), chunks.end());
}

int64_t GenericClusterImpl::CollectTrimEntries(std::vector<TrimRecord>& records, std::vector<DepPair>& deps) const
{
    const auto chunks{ChunkLinearizationInfo(m_depgraph, m_linearization)};
    int64_t total{0};
    size_t lin_index{0};
    for (const SetWithFee& chunk : chunks) {
        for (DepGraphIndex i = 0; i < chunk.transactions.Count(); ++i, ++lin_index) {
            const DepGraphIndex pos{m_linearization[lin_index]};
            TrimRecord record;
            record.m_chunk_feerate = chunk.feerate;
            record.m_index = m_mapping[pos];
            record.m_tx_size = m_depgraph.FeeRate(pos).size;
            records.push_back(record);
            // Links each transaction to the one before it in the linearization. What TrimOversized
            // keeps of a cluster is therefore a prefix of its order, so no transaction is kept
            // without its parents.
            if (lin_index > 0) deps.emplace_back(m_mapping[m_linearization[lin_index - 1]], m_mapping[pos]);
            total += record.m_tx_size;
        }
    }
    return total;
}

template <bool ANCESTORS>
void GenericClusterImpl::CollectRelatives(const TxGraphImpl& graph, std::span<ClusterPos>& args, std::vector<Ref*>& out) const
{
    SetType relatives;
    while (!args.empty() && args.front().first == this) {
        // Collects into one set, so a relative shared by several of the given transactions is
        // reported once.
        relatives |= ANCESTORS ? m_depgraph.Ancestors(args.front().second) : m_depgraph.Descendants(args.front().second);
        args = args.subspan(1);
    }
    for (const DepGraphIndex pos : relatives) out.push_back(graph.m_entries[m_mapping[pos]].m_ref);
}

bool GenericClusterImpl::CollectRefsInOrder(const TxGraphImpl& graph, std::span<Ref*> out, LinearizationIndex start) const
{
    for (size_t i = 0; i < out.size(); ++i) out[i] = graph.m_entries[m_mapping[m_linearization[start + i]]].m_ref;
    // For a cluster of five, start 3 with two slots reaches 3 + 2 = 5, the end; start 0 with two
    // slots does not.
    return start + out.size() == m_linearization.size();
}

void GenericClusterImpl::ChangeFee(TxGraphImpl& graph, int level, DepGraphIndex pos, int64_t fee)
{
    if (m_depgraph.FeeRate(pos).fee == fee) return;
    m_depgraph.FeeRate(pos).fee = fee;
    // A topological order stays valid under a new fee, so the cluster falls to Improvable and
    // needs no repair. Worse states already say more and are kept.
    if (IsAcceptableOrBetter(m_quality)) graph.SetClusterQuality(level, *this, ClusterQuality::Improvable);
    RefreshGraphEntries(graph, level, false);
}

// ---------------------------------------------------------------------------
// SingletonClusterImpl

void SingletonClusterImpl::DrainTransactions(const std::function<void(DepGraphIndex, GraphIndex, FeePerUnit<WeightTag>)>& tx_fn,
                                             const std::function<void(DepGraphIndex, GraphIndex, SetType)>& dep_fn)
{
    if (!HasTx()) return;
    tx_fn(0, m_graph_index, m_feerate);
    dep_fn(0, m_graph_index, SetType{});
    // Marks the cluster as empty, so that its deletion after a merge does not concern the
    // transaction any more.
    m_graph_index = NO_INDEX;
}

int SingletonClusterImpl::GetLevel(const TxGraphImpl& graph) const
{
    if (!HasTx()) return -1;
    const TxEntry& entry{graph.m_entries[m_graph_index]};
    for (int level = 0; level < MAX_LEVELS; ++level) {
        if (entry.m_locator[level].cluster == this) return level;
    }
    Assert(false);
    return -1;
}

void SingletonClusterImpl::RefreshGraphEntries(TxGraphImpl& graph, int level, bool rename)
{
    if (!HasTx()) return;
    TxEntry& entry{graph.m_entries[m_graph_index]};
    if (level == 1 || rename) {
        entry.m_locator[level].SetPresent(this, 0);
        if (level == 1) return;
    } else {
        // The old record goes first, while its entry still has the values under which it was
        // filed.
        graph.DropChunkRecord(entry);
        entry.m_locator[0].SetPresent(this, 0);
    }
    // An oversized singleton gets a locator but no chunk record, and so takes no part in the
    // mining order.
    if (rename || IsAcceptableOrBetter(m_quality)) {
        entry.m_main_lin_index = 0;
        entry.m_main_chunk_feerate = m_feerate;
        entry.m_main_equal_feerate_chunk_prefix_size = m_feerate.size;
        // The transaction is its own representative. A renaming changes its index, so this has to
        // be written again then.
        entry.m_main_chunk_tiebreak = m_graph_index;
        if (!rename) graph.AddChunkRecord(m_graph_index, LIN_END);
    }
}

void SingletonClusterImpl::DropChunkIndexEntries(TxGraphImpl& graph)
{
    if (HasTx()) graph.DropChunkRecord(graph.m_entries[m_graph_index]);
}

Cluster* SingletonClusterImpl::CloneForStaging(TxGraphImpl& graph) const
{
    auto copy{std::make_unique<SingletonClusterImpl>(graph.m_next_sequence_counter++)};
    copy->m_feerate = m_feerate;
    copy->m_graph_index = m_graph_index;
    Cluster* ret{graph.InsertCluster(1, std::move(copy), m_quality)};
    ret->RefreshGraphEntries(graph, 1, false);
    graph.GetClusterSet(1).m_cluster_usage += MEMORY_USAGE;
    return ret;
}

void SingletonClusterImpl::CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const
{
    if (!HasTx()) return;
    const TxLocator& loc{graph.m_entries[m_graph_index].m_locator[0]};
    if (loc.IsPresent()) out.push_back(loc.cluster);
}

void SingletonClusterImpl::ClearStagingLocators(TxGraphImpl& graph)
{
    if (HasTx()) graph.m_entries[m_graph_index].m_locator[1].SetMissing();
}

void SingletonClusterImpl::RemoveAll(TxGraphImpl& graph, int level)
{
    graph.GetClusterSet(level).m_cluster_usage -= MEMORY_USAGE;
    if (HasTx()) graph.ReleaseLocator(level, m_graph_index, IsOversized());
    m_graph_index = NO_INDEX;
}

void SingletonClusterImpl::PromoteToMain(TxGraphImpl& graph)
{
    if (HasTx()) graph.m_entries[m_graph_index].m_locator[1].SetMissing();
    graph.GetClusterSet(1).m_cluster_usage -= MEMORY_USAGE;
    graph.GetClusterSet(0).m_cluster_usage += MEMORY_USAGE;
    graph.MoveToMain(*this);
    RefreshGraphEntries(graph, 0, false);
}

void SingletonClusterImpl::RemoveTransactions(TxGraphImpl& graph, int level, std::span<const GraphIndex>& to_remove)
{
    while (!to_remove.empty() && to_remove.front() == m_graph_index) to_remove = to_remove.subspan(1);
    // Only the locator and the counters are updated. The memory estimate stays, because the empty
    // cluster remains in a list until SplitComponents subtracts it.
    graph.ReleaseLocator(level, m_graph_index, IsOversized());
    m_graph_index = NO_INDEX;
    // Files the empty cluster where SplitClusters will find and delete it.
    graph.SetClusterQuality(level, *this, ClusterQuality::NeedsSplit);
}

bool SingletonClusterImpl::SplitComponents(TxGraphImpl& graph, int level)
{
    // A singleton gets into a split state only by losing its transaction, so there is nothing to
    // divide and the caller deletes it.
    graph.GetClusterSet(level).m_cluster_usage -= MEMORY_USAGE;
    return true;
}

int64_t SingletonClusterImpl::CollectTrimEntries(std::vector<TrimRecord>& records, std::vector<DepPair>&) const
{
    if (!HasTx()) return 0;
    TrimRecord record;
    record.m_chunk_feerate = m_feerate;
    record.m_index = m_graph_index;
    record.m_tx_size = m_feerate.size;
    records.push_back(record);
    return m_feerate.size;
}

void SingletonClusterImpl::CollectSelf(const TxGraphImpl& graph, std::span<ClusterPos>& args, std::vector<Ref*>& out) const
{
    bool any{false};
    // Takes all requests for this cluster, duplicates too, but reports the one transaction once.
    while (!args.empty() && args.front().first == this) {
        args = args.subspan(1);
        any = true;
    }
    if (any && HasTx()) out.push_back(graph.m_entries[m_graph_index].m_ref);
}

bool SingletonClusterImpl::CollectRefsInOrder(const TxGraphImpl& graph, std::span<Ref*> out, LinearizationIndex) const
{
    if (!out.empty()) out[0] = graph.m_entries[m_graph_index].m_ref;
    return true;
}

void SingletonClusterImpl::ChangeFee(TxGraphImpl& graph, int level, DepGraphIndex, int64_t fee)
{
    m_feerate.fee = fee;
    if (!HasTx()) return;
    TxEntry& entry{graph.m_entries[m_graph_index]};
    // Main's chunk records do not depend on staging, so a staged fee change stops here.
    if (level == 1) {
        entry.m_locator[1].SetPresent(this, 0);
        return;
    }
    graph.DropChunkRecord(entry);
    entry.m_locator[0].SetPresent(this, 0);
    // A fee cannot make one transaction less than optimal, so the quality stays and the record is
    // filed again under the new feerate.
    if (IsAcceptableOrBetter(m_quality)) {
        entry.m_main_lin_index = 0;
        entry.m_main_chunk_feerate = m_feerate;
        entry.m_main_equal_feerate_chunk_prefix_size = m_feerate.size;
        entry.m_main_chunk_tiebreak = m_graph_index;
        graph.AddChunkRecord(m_graph_index, LIN_END);
    }
}

// ---------------------------------------------------------------------------
// TxGraphImpl: maintenance

void TxGraphImpl::ReleaseLocator(int level, GraphIndex index, bool oversized)
{
    TxEntry& entry{m_entries[index]};
    GraphLevel& clusterset{GetClusterSet(level)};
    // While main has the transaction, staging must say outright that it is removed; a missing
    // locator would let main's copy show through.
    if (level == 1 && entry.m_locator[0].IsPresent()) {
        entry.m_locator[1].SetRemoved();
        clusterset.m_removed_from_main.push_back(index);
    } else {
        entry.m_locator[level].SetMissing();
    }
    --clusterset.m_tx_total;
    // The flag is passed in by the cluster, so both counters fall together.
    if (oversized) --clusterset.m_oversized_tx_total;
    if (level == 0) {
        if (m_staging_level) {
            TxLocator& staged{entry.m_locator[1]};
            // With main's copy gone there is nothing left to hide, so the removal marker becomes a
            // plain missing one.
            if (staged.IsRemoved()) {
                staged.SetMissing();
            } else if (staged.IsMissing()) {
                --m_staging_level->m_tx_total;
                if (oversized) --m_staging_level->m_oversized_tx_total;
            }
        }
        DropChunkRecord(entry);
    }
}

void TxGraphImpl::FlushRemovals(int up_to_level)
{
    // Main goes first. A transaction whose Ref is gone may be queued at both levels, and removing
    // it from main decides what staging still has to do.
    for (int level = 0; level <= up_to_level; ++level) {
        GraphLevel& clusterset{GetClusterSet(level)};
        auto& pending{clusterset.m_pending_removals};
        if (pending.empty()) continue;
        if (level == 1) {
            // The removal must change only staging's copy of a main cluster.
            for (const GraphIndex index : pending) {
                auto [cluster, found_level]{FindCluster(index, 1)};
                if (cluster != nullptr && found_level == 0) CopyUpToStaging(cluster, 0);
            }
        }
        const auto key = [&](GraphIndex index) -> std::pair<bool, uint64_t> {
            const TxLocator& loc{m_entries[index].m_locator[level]};
            if (!loc.IsPresent()) return {false, 0};
            return {true, loc.cluster->m_sequence};
        };
        // Entries that are already gone come first, then the others in runs of one cluster, so
        // each cluster can handle its removals in one call.
        StableSort(pending, [&](GraphIndex a, GraphIndex b) { return key(a) < key(b); });
        std::span<const GraphIndex> todo{pending};
        while (!todo.empty()) {
            const TxLocator& loc{m_entries[todo.front()].m_locator[level]};
            if (loc.IsPresent()) {
                loc.cluster->RemoveTransactions(*this, level, todo);
            } else {
                // Skips an index that is absent from this level, such as the second mention of a
                // transaction just removed.
                todo = todo.subspan(1);
            }
        }
        pending.clear();
    }
    CompactEntries();
}

void TxGraphImpl::SplitClusters(int up_to_level)
{
    FlushRemovals(up_to_level);
    for (int level = 0; level <= up_to_level; ++level) {
        for (const ClusterQuality quality : {ClusterQuality::SplitAndRepair, ClusterQuality::NeedsSplit}) {
            auto& list{GetClusterSet(level).m_clusters_by_quality[int(quality)]};
            // Each round takes the cluster out of this list: it is either deleted or filed under a
            // quality that is not a split state. New clusters go to other lists too, so the loop
            // ends.
            while (!list.empty()) {
                Cluster* cluster{list.back().get()};
                FlushRemovals(level);
                if (cluster->SplitComponents(*this, level)) DeleteCluster(*cluster, level);
            }
        }
    }
}

void TxGraphImpl::ComputeGrouping(int level)
{
    GraphLevel& clusterset{GetClusterSet(level)};
    // The stored grouping is good until a change to the queues resets it.
    if (clusterset.m_grouping) return;
    // Grouping has to see the final clusters. A removal can cut one in two, and then only one half
    // belongs to a new dependency.
    SplitClusters(level);

    std::vector<std::pair<uint64_t, Cluster*>> clusters; // (key, cluster)
    struct KeptDep {
        DepPair dep;
        uint64_t parent_seq;
        uint64_t child_seq;
        uint64_t key;
    };
    std::vector<KeptDep> deps;
    // Oversized singletons have to be in the grouping even without a dependency, as they make the
    // level oversized by themselves. Those of main count for staging unless staging removed them.
    for (int l = 0; l <= level; ++l) {
        for (const auto& cluster : GetClusterSet(l).m_clusters_by_quality[int(ClusterQuality::Oversized)]) {
            if (Cluster* found{LocateCluster(cluster->GetClusterEntry(0), level)}) clusters.emplace_back(found->m_sequence, found);
        }
    }
    for (const DepPair& dep : clusterset.m_pending_deps) {
        Cluster* parent{LocateCluster(dep.first, level)};
        Cluster* child{LocateCluster(dep.second, level)};
        // One end was erased in the meantime, so the dependency has nothing left to connect.
        if (parent == nullptr || child == nullptr) continue; // dropped for good
        clusters.emplace_back(parent->m_sequence, parent);
        if (child != parent) clusters.emplace_back(child->m_sequence, child);
        deps.push_back(KeptDep{dep, parent->m_sequence, child->m_sequence, child->m_sequence});
    }
    // The lookup below is a binary search by sequence number, so the list must be sorted and free
    // of duplicates before the partitions are built from it.
    std::sort(clusters.begin(), clusters.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
    StableSort(deps, [](const KeptDep& a, const KeptDep& b) { return a.key < b.key; });

    // Union-find over the clusters, keyed by sequence number.
    struct Partition {
        uint64_t sequence;
        Partition* parent;
        unsigned rank;
    };
    std::vector<Partition> partitions(clusters.size());
    // Each cluster starts as its own root. The vector must not grow from here on, since the
    // partitions point at one another.
    for (size_t i = 0; i < clusters.size(); ++i) partitions[i] = Partition{clusters[i].first, &partitions[i], 0};
    const auto locate = [&](uint64_t sequence) {
        auto it{std::lower_bound(partitions.begin(), partitions.end(), sequence,
                                 [](const Partition& p, uint64_t seq) { return p.sequence < seq; })};
        return &*it;
    };
    const auto find_root = [](Partition* p) {
        while (p->parent != p) {
            Partition* next{p->parent};
            // Shortens the path on the way up, so later searches take fewer steps.
            p->parent = next->parent;
            p = next;
        }
        return p;
    };
    for (const KeptDep& dep : deps) {
        Partition* a{find_root(locate(dep.parent_seq))};
        Partition* b{find_root(locate(dep.child_seq))};
        if (a == b) continue;
        // The tree of lower rank is hung below the other; the rank grows only when both are equal,
        // which keeps the trees shallow.
        if (a->rank < b->rank) {
            a->parent = b;
        } else if (b->rank < a->rank) {
            b->parent = a;
        } else {
            b->parent = a;
            ++a->rank;
        }
    }
    // From here on the key is the sequence of the group's root. If clusters 3 and 5 are joined,
    // both get the same key and sort next to each other, while an unrelated cluster 8 keeps its
    // own.
    for (auto& [key, cluster] : clusters) key = find_root(locate(cluster->m_sequence))->sequence;
    for (KeptDep& dep : deps) dep.key = find_root(locate(dep.child_seq))->sequence;
    StableSort(clusters, [](const auto& a, const auto& b) { return a.first < b.first; });
    StableSort(deps, [](const KeptDep& a, const KeptDep& b) { return a.key < b.key; });

    clusterset.m_grouping.emplace();
    Grouping& grouping{*clusterset.m_grouping};
    // The queue is rebuilt in group order, without the dropped pairs, so that each group's
    // dependencies form one run.
    clusterset.m_pending_deps.clear();
    // Starts as not oversized; one group above a limit is enough to change that.
    clusterset.m_oversized = false;
    size_t di{0};
    for (size_t ci = 0; ci < clusters.size();) {
        const uint64_t key{clusters[ci].first};
        ClusterGroup group;
        group.m_cluster_offset = grouping.m_grouped_clusters.size();
        group.m_deps_offset = clusterset.m_pending_deps.size();
        uint64_t tx_count{0}, tx_size{0};
        for (; ci < clusters.size() && clusters[ci].first == key; ++ci) {
            grouping.m_grouped_clusters.push_back(clusters[ci].second);
            tx_count += clusters[ci].second->GetTxCount();
            tx_size += clusters[ci].second->GetTotalTxSize();
        }
        // Both lists are sorted by the same keys, so a second index moving along finds the
        // dependencies of each group.
        for (; di < deps.size() && deps[di].key == key; ++di) clusterset.m_pending_deps.push_back(deps[di].dep);
        group.m_cluster_count = grouping.m_grouped_clusters.size() - group.m_cluster_offset;
        group.m_deps_count = clusterset.m_pending_deps.size() - group.m_deps_offset;
        // The limits apply to the cluster that the merge would produce. Clusters of 40 and 30
        // transactions pass a count limit of 64 singly, but not together with 70.
        if (tx_count > m_max_cluster_count || tx_size > m_max_cluster_size) clusterset.m_oversized = true;
        grouping.m_group_list.push_back(group);
    }
    CompactEntries();
}

void TxGraphImpl::FlushDependencies(int level)
{
    GraphLevel& clusterset{GetClusterSet(level)};
    // An oversized level keeps its dependencies queued: the merged cluster would exceed the limits
    // and possibly the 64 positions of a set.
    if (clusterset.m_oversized == true) return;
    ComputeGrouping(level);
    // Without dependencies the grouping has no merge to do. The oversized state is tested again,
    // as it may have been settled only just now.
    if (clusterset.m_pending_deps.empty() || clusterset.m_oversized == true) return;
    Grouping& grouping{*clusterset.m_grouping};
    for (const ClusterGroup& group : grouping.m_group_list) {
        std::span<Cluster*> members{grouping.m_grouped_clusters.data() + group.m_cluster_offset, group.m_cluster_count};
        if (level == 1) {
            // Staging may not merge main's clusters, so those found there are copied first. The
            // copies replace the originals in the group, since they are what gets merged.
            for (Cluster*& cluster : members) cluster = CopyUpToStaging(cluster, cluster->GetLevel(*this));
        }
        MergeGroup(members, level);
        if (group.m_deps_count == 0) continue;
        std::span<DepPair> run{clusterset.m_pending_deps.data() + group.m_deps_offset, group.m_deps_count};
        // The target is found through a transaction, because MergeGroup may have moved everything
        // to a new cluster.
        Cluster* target{m_entries[run.front().second].m_locator[level].cluster};
        target->AddDependencyPairs(*this, level, run);
    }
    clusterset.m_pending_deps.clear();
    CompactEntries();
    // All groups are merged, so an empty grouping is the correct one; the old one may name deleted
    // clusters.
    clusterset.m_grouping.emplace();
}

void TxGraphImpl::MergeGroup(std::span<Cluster*> clusters, int level)
{
    if (clusters.size() <= 1) return;
    GraphLevel& clusterset{GetClusterSet(level)};
    size_t largest{0};
    DepGraphIndex total{0};
    for (size_t i = 0; i < clusters.size(); ++i) {
        clusterset.m_cluster_usage -= clusters[i]->EstimateMemoryUsage();
        total += clusters[i]->GetTxCount();
        if (clusters[i]->GetTxCount() > clusters[largest]->GetTxCount()) largest = i;
    }
    // Merging into the largest cluster moves the fewest transactions.
    std::swap(clusters[0], clusters[largest]);
    Cluster* target{clusters[0]};
    size_t first_merged{1};
    // A singleton has no room for a second transaction. Three singletons go into a new cluster,
    // all of them drained; a generic cluster of 5 and a singleton merge into the first.
    if (target->GetMaxTxCount() < total) {
        target = InsertCluster(level, NewClusterFor(total), ClusterQuality::Optimal);
        first_merged = 0;
    }
    for (size_t i = first_merged; i < clusters.size(); ++i) {
        target->Merge(*this, level, *clusters[i]);
        // Drained by Merge, so no entry refers to it any more. Its memory was subtracted above.
        DeleteCluster(*clusters[i], level);
    }
    target->ShrinkStorage();
    clusterset.m_cluster_usage += target->EstimateMemoryUsage();
}

void TxGraphImpl::CompactEntries()
{
    // The queues store graph indices, and these would name other transactions after a renumbering.
    // Compaction waits until all of them are empty, also staging's list of transactions removed
    // from main.
    if (!m_main_level.m_pending_deps.empty() || !m_main_level.m_pending_removals.empty()) return;
    if (m_staging_level && (!m_staging_level->m_pending_deps.empty() || !m_staging_level->m_pending_removals.empty() ||
                            !m_staging_level->m_removed_from_main.empty())) {
        return;
    }
    m_spare_chunk_nodes.clear();
    m_spare_chunk_nodes.shrink_to_fit();
    // From the highest down, so that a swap never moves an entry that is still to be dropped. With
    // six entries and 1 and 4 unlinked, 5 moves to 4 and then, as the last one, to 1; four entries
    // remain.
    std::sort(m_unlinked_indices.begin(), m_unlinked_indices.end(), std::greater<>{});
    std::vector<Cluster*> affected_main;
    for (const GraphIndex index : m_unlinked_indices) {
        const GraphIndex last{GraphIndex(m_entries.size() - 1)};
        if (index != last) SwapEntries(index, last, affected_main);
        m_entries.pop_back();
    }
    std::sort(affected_main.begin(), affected_main.end());
    affected_main.erase(std::unique(affected_main.begin(), affected_main.end()), affected_main.end());
    // Done after all swaps, because an entry may move twice. Only the cached tie-break indices
    // need it; the mining order is unchanged.
    for (Cluster* cluster : affected_main) cluster->RefreshGraphEntries(*this, 0, true);
    m_unlinked_indices.clear();
}

void TxGraphImpl::SwapEntries(GraphIndex a, GraphIndex b, std::vector<Cluster*>& affected_main)
{
    std::swap(m_entries[a], m_entries[b]);
    // Both slots are fixed up, as the unlinked entry is still there until the caller pops it.
    for (const GraphIndex index : {a, b}) {
        TxEntry& entry{m_entries[index]};
        if (entry.m_ref) GetRefIndex(*entry.m_ref) = index;
        // Changes a record inside the set. The order follows the entry's data and not the number
        // itself, so the record stays in the right place.
        if (entry.m_main_chunkindex_iterator != m_main_chunkindex.end()) entry.m_main_chunkindex_iterator->m_tx_index = index;
        for (int level = 0; level < MAX_LEVELS; ++level) {
            const TxLocator& loc{entry.m_locator[level]};
            if (!loc.IsPresent()) continue;
            loc.cluster->SetClusterEntry(loc.index, index);
            if (level == 0) affected_main.push_back(loc.cluster);
        }
    }
}

void TxGraphImpl::EnsureAllAcceptable(int level)
{
    FlushDependencies(level);
    GraphLevel& clusterset{GetClusterSet(level)};
    if (clusterset.m_oversized == true) return;
    // Each run moves a cluster out of its list, to Acceptable or better as the full acceptable
    // budget is given, so both lists run empty.
    for (const ClusterQuality quality : {ClusterQuality::NeedsRepair, ClusterQuality::Improvable}) {
        auto& list{clusterset.m_clusters_by_quality[int(quality)]};
        while (!list.empty()) list.back()->ImproveLinearization(*this, level, m_acceptable_budget);
    }
}

std::vector<Cluster*> TxGraphImpl::CollectAffectedMainClusters() const
{
    std::vector<Cluster*> ret;
    const GraphLevel& staging{*m_staging_level};
    // A main cluster is affected if staging removed one of its transactions or holds a copy of
    // one. Both sources are needed: a cluster whose transactions are all removed has no copy left
    // in staging.
    for (const GraphIndex index : staging.m_removed_from_main) {
        const TxLocator& loc{m_entries[index].m_locator[0]};
        if (loc.IsPresent()) ret.push_back(loc.cluster);
    }
    for (const auto& list : staging.m_clusters_by_quality) {
        for (const auto& cluster : list) cluster->CollectMainClusters(*this, ret);
    }
    // Sorted by sequence number, so that the result does not depend on memory addresses; equal
    // pointers become neighbours as well and can be dropped.
    std::sort(ret.begin(), ret.end(), [](const Cluster* a, const Cluster* b) { return a->m_sequence < b->m_sequence; });
    ret.erase(std::unique(ret.begin(), ret.end()), ret.end());
    return ret;
}

// ---------------------------------------------------------------------------
// TxGraphImpl: interface

TxGraphImpl::~TxGraphImpl()
{
    for (TxEntry& entry : m_entries) {
        if (entry.m_ref) {
            // The Refs belong to the callers and may outlive the graph. With their graph pointer
            // null, their destructors do not call into it.
            GetRefGraph(*entry.m_ref) = nullptr;
            GetRefIndex(*entry.m_ref) = NO_INDEX;
        }
    }
}

void TxGraphImpl::AdmitTransaction(Ref& ref, const FeePerUnit<WeightTag>& feerate)
{
    const GraphIndex index{GraphIndex(m_entries.size())};
    TxEntry& entry{m_entries.emplace_back()};
    // A default-made iterator is not the end() that the other methods test for, so it has to be
    // set.
    entry.m_main_chunkindex_iterator = m_main_chunkindex.end();
    entry.m_ref = &ref;
    GetRefGraph(ref) = this;
    GetRefIndex(ref) = index;

    const int level{GetTopLevel()};
    GraphLevel& clusterset{GetClusterSet(level)};
    // A transaction above the size limit is admitted all the same, in an oversized cluster that is
    // neither linearized nor merged until it is trimmed or erased.
    const bool oversized{uint64_t(uint32_t(feerate.size)) > m_max_cluster_size};
    auto cluster{NewClusterFor(1)};
    cluster->InsertTransaction(index, feerate);
    clusterset.m_cluster_usage += cluster->EstimateMemoryUsage();
    Cluster* filed{InsertCluster(level, std::move(cluster), oversized ? ClusterQuality::Oversized : ClusterQuality::Optimal)};
    filed->RefreshGraphEntries(*this, level, false);
    ++clusterset.m_tx_total;
    if (oversized) {
        ++clusterset.m_oversized_tx_total;
        clusterset.m_oversized = true;
        // The grouping must list this cluster so that TrimOversized finds it. A transaction of
        // normal size needs no reset: alone, it belongs to no group.
        clusterset.m_grouping.reset();
    }
}

void TxGraphImpl::EraseTransaction(const Ref& ref)
{
    if (!Usable(ref)) return;
    const int level{GetTopLevel()};
    const GraphIndex index{GetRefIndex(ref)};
    if (LocateCluster(index, level) == nullptr) return;
    GraphLevel& clusterset{GetClusterSet(level)};
    // The transaction stays in its cluster until the next flush, and its dependencies with it.
    clusterset.m_pending_removals.push_back(index);
    clusterset.m_grouping.reset();
    // Removing can only make groups smaller: a level that was oversized may have ceased to be, one
    // that was not stays so.
    if (clusterset.m_oversized == true) clusterset.m_oversized.reset();
}

void TxGraphImpl::LinkDependency(const Ref& parent, const Ref& child)
{
    if (!Usable(parent) || !Usable(child)) return;
    const GraphIndex par{GetRefIndex(parent)}, chl{GetRefIndex(child)};
    // A transaction cannot depend on itself; CheckConsistency relies on such pairs never being
    // queued.
    if (par == chl) return;
    const int level{GetTopLevel()};
    if (LocateCluster(par, level) == nullptr || LocateCluster(chl, level) == nullptr) return;
    GraphLevel& clusterset{GetClusterSet(level)};
    clusterset.m_pending_deps.emplace_back(par, chl);
    clusterset.m_grouping.reset();
    // The reverse of erasing: a dependency can only join groups, so a level already oversized
    // remains it.
    if (clusterset.m_oversized == false) clusterset.m_oversized.reset();
}

void TxGraphImpl::UpdateFee(const Ref& ref, int64_t fee)
{
    if (!Usable(ref)) return;
    const GraphIndex index{GetRefIndex(ref)};
    // Staging has its own copy of the feerate, so both levels are changed where both hold the
    // transaction.
    for (int level = 0; level <= GetTopLevel(); ++level) {
        const TxLocator& loc{m_entries[index].m_locator[level]};
        if (loc.IsPresent()) loc.cluster->ChangeFee(*this, level, loc.index, fee);
    }
}

bool TxGraphImpl::RefineLinearizations(uint64_t budget)
{
    uint64_t spent{0};
    // The order spends the budget where it helps most: broken orders first, then those below
    // acceptable, and only then the search for optimal ones.
    for (const ClusterQuality quality : {ClusterQuality::NeedsRepair, ClusterQuality::Improvable, ClusterQuality::Acceptable}) {
        for (int level = GetTopLevel(); level >= 0; --level) {
            // A new linearization would replace chunk records while a builder holds an iterator
            // into them.
            if (level == 0 && m_builder_count != 0) continue;
            FlushDependencies(level);
            GraphLevel& clusterset{GetClusterSet(level)};
            if (clusterset.m_oversized == true) continue;
            auto& list{clusterset.m_clusters_by_quality[int(quality)]};
            while (!list.empty()) {
                if (spent >= budget) return false;
                // A random pick, so that one cluster that eats up the budget does not hold back
                // the same others on each call.
                Cluster* cluster{list[m_random.DrawBelow(list.size())].get()};
                uint64_t allowance{budget - spent};
                // Caps the share of one cluster until the others are acceptable as well.
                if (quality != ClusterQuality::Acceptable) allowance = std::min(allowance, m_acceptable_budget);
                const auto [cost, changed]{cluster->ImproveLinearization(*this, level, allowance)};
                spent += cost;
                // An unchanged quality means that what is left of the budget was too small to
                // finish this cluster. Going on would offer it the same work again.
                if (!changed) return false;
            }
        }
    }
    return true;
}

void TxGraphImpl::OpenStaging()
{
    // Leaves main without queued removals, and without queued dependencies unless it is oversized.
    // Staging can then start from main's counters alone.
    SettleMain();
    m_staging_level.emplace();
    GraphLevel& staging{*m_staging_level};
    staging.m_tx_total = m_main_level.m_tx_total;
    staging.m_oversized_tx_total = m_main_level.m_oversized_tx_total;
    staging.m_oversized = m_main_level.m_oversized;
    // Not empty only when main is oversized. Staging takes the same dependencies and grouping
    // over, so that it can be trimmed without touching main.
    staging.m_pending_deps = m_main_level.m_pending_deps;
    staging.m_grouping = m_main_level.m_grouping;
    staging.m_cluster_usage = 0;
}

void TxGraphImpl::DiscardStaging()
{
    // The entries outlive the staging level, and the next one expects their staging locators to be
    // missing.
    for (const GraphIndex index : m_staging_level->m_removed_from_main) m_entries[index].m_locator[1].SetMissing();
    for (const auto& list : m_staging_level->m_clusters_by_quality) {
        for (const auto& cluster : list) cluster->ClearStagingLocators(*this);
    }
    m_staging_level.reset();
    CompactEntries();
    // While staging existed, a destroyed Ref could queue a removal in main without clearing main's
    // oversized state. It is settled now: oversized clusters still counted with no removal pending
    // prove it, otherwise it is unknown.
    if (!m_main_level.m_grouping) {
        if (m_main_level.m_pending_removals.empty() && m_main_level.m_oversized_tx_total > 0) {
            m_main_level.m_oversized = true;
        } else {
            m_main_level.m_oversized.reset();
        }
    }
}

void TxGraphImpl::ApplyStaging()
{
    // Removals are done before the move, so that clusters do not bring transactions without a Ref
    // into main's chunk records.
    FlushRemovals(1);
    // Staging holds replacements for these clusters. They must be gone first, as each transaction
    // can have only one cluster in main.
    for (Cluster* cluster : CollectAffectedMainClusters()) {
        cluster->RemoveAll(*this, 0);
        DeleteCluster(*cluster, 0);
    }
    GraphLevel& staging{*m_staging_level};
    for (const GraphIndex index : staging.m_removed_from_main) m_entries[index].m_locator[1].SetMissing();
    for (auto& list : staging.m_clusters_by_quality) {
        while (!list.empty()) list.back()->PromoteToMain(*this);
    }
    // The queues go over with the clusters; main's own state described the clusters before the
    // change.
    m_main_level.m_pending_deps = std::move(staging.m_pending_deps);
    m_main_level.m_pending_removals = std::move(staging.m_pending_removals);
    m_main_level.m_grouping = std::move(staging.m_grouping);
    m_main_level.m_oversized = staging.m_oversized;
    // The staging counters cover the whole graph as seen there, so they replace main's and are not
    // added to them.
    m_main_level.m_tx_total = staging.m_tx_total;
    m_main_level.m_oversized_tx_total = staging.m_oversized_tx_total;
    m_staging_level.reset();
    CompactEntries();
}

bool TxGraphImpl::IsOversized(Level level_sel)
{
    const int level{GetSpecifiedLevel(level_sel)};
    GraphLevel& clusterset{GetClusterSet(level)};
    if (!clusterset.m_oversized.has_value()) {
        FlushRemovals(level);
        // An oversized singleton settles the question without computing groups. The count is
        // reliable only after the removals above.
        if (clusterset.m_oversized_tx_total != 0) {
            clusterset.m_oversized = true;
        } else {
            ComputeGrouping(level);
        }
    }
    return *clusterset.m_oversized;
}

bool TxGraphImpl::Contains(const Ref& ref, Level level_sel)
{
    if (!Usable(ref)) return false;
    const int level{GetSpecifiedLevel(level_sel)};
    FlushRemovals(level);
    return LocateCluster(GetRefIndex(ref), level) != nullptr;
}

FeePerUnit<WeightTag> TxGraphImpl::GetOwnFeerate(const Ref& ref)
{
    if (!Usable(ref)) return {};
    // The levels hold the same feerate for a transaction, since UpdateFee changes both; the first
    // copy found will do.
    for (int level = 0; level <= GetTopLevel(); ++level) {
        FlushRemovals(level);
        // Flushing may compact the entries and renumber this one.
        const TxLocator& loc{m_entries[GetRefIndex(ref)].m_locator[level]};
        if (loc.IsPresent()) return loc.cluster->GetTxFeerate(loc.index);
    }
    return {};
}

FeePerUnit<WeightTag> TxGraphImpl::GetChunkFeerateInMain(const Ref& ref)
{
    if (!Usable(ref)) return {};
    FlushDependencies(0);
    const TxEntry& entry{m_entries[GetRefIndex(ref)]};
    if (!entry.m_locator[0].IsPresent()) return {};
    MakeAcceptable(*entry.m_locator[0].cluster, 0);
    // The entry is read again, so the value is the one written by the linearization just made.
    return m_entries[GetRefIndex(ref)].m_main_chunk_feerate;
}

std::vector<Ref*> TxGraphImpl::GetClusterMembers(const Ref& ref, Level level_sel)
{
    if (!Usable(ref)) return {};
    const int level{GetSpecifiedLevel(level_sel)};
    FlushDependencies(level);
    auto [cluster, found_level]{FindCluster(GetRefIndex(ref), level)};
    if (cluster == nullptr) return {};
    // Uses the level where the cluster was found: a query on staging may end at a main cluster.
    MakeAcceptable(*cluster, found_level);
    std::vector<Ref*> ret(cluster->GetTxCount());
    cluster->CollectRefsInOrder(*this, ret, 0);
    return ret;
}

std::vector<Ref*> TxGraphImpl::GetAncestorsOf(const Ref& ref, Level level_sel)
{
    // The temporary array lives until the call is complete, so the span is good for as long as it
    // is read.
    return GetRelativesOfSet<true>(std::span<const Ref* const>{std::array<const Ref*, 1>{&ref}}, level_sel);
}

std::vector<Ref*> TxGraphImpl::GetDescendantsOf(const Ref& ref, Level level_sel)
{
    return GetRelativesOfSet<false>(std::span<const Ref* const>{std::array<const Ref*, 1>{&ref}}, level_sel);
}

template <bool ANCESTORS>
std::vector<Ref*> TxGraphImpl::GetRelativesOfSet(std::span<const Ref* const> refs, Level level_sel)
{
    const int level{GetSpecifiedLevel(level_sel)};
    FlushDependencies(level);
    std::vector<ClusterPos> found;
    for (const Ref* ref : refs) {
        if (ref == nullptr || !Usable(*ref)) continue;
        auto [cluster, found_level]{FindCluster(GetRefIndex(*ref), level)};
        if (cluster == nullptr) continue;
        // The position is taken from the level that FindCluster reports; the same transaction may
        // have another position in the other level.
        found.emplace_back(cluster, m_entries[GetRefIndex(*ref)].m_locator[found_level].index);
    }
    // Puts requests for one cluster side by side, because each Collect call takes only the run at
    // the front.
    std::sort(found.begin(), found.end(),
              [](const ClusterPos& a, const ClusterPos& b) { return a.first->m_sequence < b.first->m_sequence; });
    std::vector<Ref*> ret;
    std::span<ClusterPos> todo{found};
    // Each call consumes at least the front element, which belongs to the cluster it is called on.
    while (!todo.empty()) {
        if constexpr (ANCESTORS) {
            todo.front().first->CollectAncestorRefs(*this, todo, ret);
        } else {
            todo.front().first->CollectDescendantRefs(*this, todo, ret);
        }
    }
    return ret;
}

uint32_t TxGraphImpl::CountTransactions(Level level_sel)
{
    const int level{GetSpecifiedLevel(level_sel)};
    // Erased transactions are still counted until their removal is carried out. Dependencies do
    // not matter for the count.
    FlushRemovals(level);
    return GetClusterSet(level).m_tx_total;
}

std::strong_ordering TxGraphImpl::OrderInMain(const Ref& a, const Ref& b)
{
    FlushDependencies(0);
    for (const Ref* ref : {&a, &b}) {
        // The cached order of a cluster is current only once it is acceptable, so both are brought
        // up to date before the comparison.
        if (Cluster* cluster{m_entries[GetRefIndex(*ref)].m_locator[0].cluster}) MakeAcceptable(*cluster, 0);
    }
    return MainOrder(GetRefIndex(a), GetRefIndex(b));
}

void TxGraphImpl::SortInMainOrder(std::span<const Ref*> refs)
{
    FlushDependencies(0);
    for (const Ref* ref : refs) {
        if (Cluster* cluster{m_entries[GetRefIndex(*ref)].m_locator[0].cluster}) MakeAcceptable(*cluster, 0);
    }
    // The clusters are all linearized beforehand; the comparison function only reads cached fields
    // and must not change them during the sort.
    std::sort(refs.begin(), refs.end(),
              [this](const Ref* a, const Ref* b) { return MainOrder(GetRefIndex(*a), GetRefIndex(*b)) < 0; });
}

uint32_t TxGraphImpl::CountClustersOf(std::span<const Ref* const> refs, Level level_sel)
{
    const int level{GetSpecifiedLevel(level_sel)};
    FlushDependencies(level);
    std::vector<Cluster*> clusters;
    for (const Ref* ref : refs) {
        if (ref == nullptr || !Usable(*ref)) continue;
        if (Cluster* cluster{LocateCluster(GetRefIndex(*ref), level)}) clusters.push_back(cluster);
    }
    std::sort(clusters.begin(), clusters.end());
    // Counts distinct clusters, so two Refs of one cluster count once. The pointer order is of no
    // consequence here.
    return std::unique(clusters.begin(), clusters.end()) - clusters.begin();
}

std::pair<std::vector<FeeFraction>, std::vector<FeeFraction>> TxGraphImpl::GetLevelDiagrams()
{
    // Both levels must be linearized before the comparison, and staging has to exist. Clusters
    // that are the same in both levels appear in neither result.
    EnsureAllAcceptable(0);
    EnsureAllAcceptable(1);
    std::pair<std::vector<FeeFraction>, std::vector<FeeFraction>> ret;
    for (Cluster* cluster : CollectAffectedMainClusters()) cluster->AppendChunkRates(ret.first);
    for (const auto& list : m_staging_level->m_clusters_by_quality) {
        for (const auto& cluster : list) cluster->AppendChunkRates(ret.second);
    }
    const auto best_first = [](const FeeFraction& a, const FeeFraction& b) { return a > b; };
    std::sort(ret.first.begin(), ret.first.end(), best_first);
    std::sort(ret.second.begin(), ret.second.end(), best_first);
    return ret;
}

std::vector<Ref*> TxGraphImpl::TrimOversized()
{
    const int level{GetTopLevel()};
    GraphLevel& clusterset{GetClusterSet(level)};
    if (clusterset.m_oversized == false) return {};
    // The groups are needed even if the level is known to be oversized, because each is trimmed by
    // itself.
    ComputeGrouping(level);
    if (clusterset.m_oversized == false) return {};

    std::vector<Ref*> ret;
    std::vector<TrimRecord> records;
    std::vector<DepPair> deps_by_child, deps_by_parent;
    const Grouping& grouping{*clusterset.m_grouping};
    for (const ClusterGroup& group : grouping.m_group_list) {
        records.clear();
        deps_by_child.clear();
        uint64_t total_size{0};
        for (uint32_t i = 0; i < group.m_cluster_count; ++i) {
            Cluster* cluster{grouping.m_grouped_clusters[group.m_cluster_offset + i]};
            // Puts the linearization in topological order before CollectTrimEntries turns it into
            // a chain of dependencies.
            MakeAcceptable(*cluster, cluster->GetLevel(*this));
            total_size += cluster->CollectTrimEntries(records, deps_by_child);
        }
        // Groups within both limits lose nothing.
        if (records.size() <= m_max_cluster_count && total_size <= m_max_cluster_size) continue;

        // Sorted by graph index for the binary search in record_of. The vector must not change
        // size afterwards, as the heap and the union-find keep pointers to its elements.
        std::sort(records.begin(), records.end(), [](const TrimRecord& a, const TrimRecord& b) { return a.m_index < b.m_index; });
        // The queued dependencies join the clusters' inner chains, so the order below respects
        // both.
        for (uint32_t i = 0; i < group.m_deps_count; ++i) deps_by_child.push_back(clusterset.m_pending_deps[group.m_deps_offset + i]);
        deps_by_parent = deps_by_child;
        std::sort(deps_by_child.begin(), deps_by_child.end(), [](const DepPair& a, const DepPair& b) {
            return std::tie(a.second, a.first) < std::tie(b.second, b.first);
        });
        std::sort(deps_by_parent.begin(), deps_by_parent.end());
        const auto record_of = [&](GraphIndex index) {
            return &*std::lower_bound(records.begin(), records.end(), index,
                                      [](const TrimRecord& r, GraphIndex i) { return r.m_index < i; });
        };
        for (size_t i = 0; i < deps_by_child.size();) {
            TrimRecord* record{record_of(deps_by_child[i].second)};
            // Pairs of one child are consecutive after sorting, so an offset and a count describe
            // them.
            record->m_parent_offset = i;
            while (i < deps_by_child.size() && deps_by_child[i].second == record->m_index) ++i;
            record->m_parent_count = i - record->m_parent_offset;
        }
        for (size_t i = 0; i < deps_by_parent.size();) {
            TrimRecord* record{record_of(deps_by_parent[i].first)};
            record->m_children_offset = i;
            while (i < deps_by_parent.size() && deps_by_parent[i].first == record->m_index) ++i;
            record->m_children_count = i - record->m_children_offset;
        }
        const auto heap_less = [](const TrimRecord* a, const TrimRecord* b) { return a->m_chunk_feerate < b->m_chunk_feerate; };
        std::vector<TrimRecord*> heap;
        for (TrimRecord& record : records) {
            record.m_parents_left = record.m_parent_count;
            // Only transactions without parents can be taken at the start. One that is too large
            // alone is left out here, and its descendants then never become ready.
            if (record.m_parent_count == 0 && uint64_t(uint32_t(record.m_tx_size)) <= m_max_cluster_size) heap.push_back(&record);
        }
        std::make_heap(heap.begin(), heap.end(), heap_less);
        const auto find_rep = [](TrimRecord* r) {
            while (r->m_uf_parent != r) {
                TrimRecord* next{r->m_uf_parent};
                r->m_uf_parent = next->m_uf_parent;
                r = next;
            }
            return r;
        };
        std::vector<TrimRecord*> reps;
        // Takes the transaction with the best chunk feerate among those whose parents were all
        // taken. It is kept if the group it would form stays within the limits.
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), heap_less);
            TrimRecord* top{heap.back()};
            heap.pop_back();
            top->m_uf_parent = top;
            top->m_uf_count = 1;
            top->m_uf_size = uint32_t(top->m_tx_size);
            reps.clear();
            for (uint32_t i = 0; i < top->m_parent_count; ++i) {
                // All parents have been taken before this point, so each one is in the union-find
                // and has a root.
                reps.push_back(find_rep(record_of(deps_by_child[top->m_parent_offset + i].first)));
            }
            std::sort(reps.begin(), reps.end());
            // Several parents can be in the same group; counted once, a group of 3 adds 3 and not
            // 6.
            reps.erase(std::unique(reps.begin(), reps.end()), reps.end());
            uint64_t count{1}, size{top->m_uf_size};
            for (const TrimRecord* rep : reps) {
                count += rep->m_uf_count;
                size += rep->m_uf_size;
            }
            // Skipped for good: its children wait for it and are left out with it. With a count
            // limit of 3, joining groups of 2 and 1 gives 2 + 1 + 1 = 4 and fails.
            if (count > m_max_cluster_count || size > m_max_cluster_size) continue;
            for (TrimRecord* rep : reps) {
                // Looked up anew each time, since the root may have changed in the previous round.
                TrimRecord* mine{find_rep(top)};
                if (mine->m_uf_count > rep->m_uf_count) {
                    rep->m_uf_parent = mine;
                    mine->m_uf_count += rep->m_uf_count;
                    mine->m_uf_size += rep->m_uf_size;
                } else {
                    mine->m_uf_parent = rep;
                    rep->m_uf_count += mine->m_uf_count;
                    rep->m_uf_size += mine->m_uf_size;
                }
            }
            // Set only when the transaction is kept, so the loop at the end can tell it from those
            // skipped or never reached.
            top->m_parents_left = -1;
            for (uint32_t i = 0; i < top->m_children_count; ++i) {
                TrimRecord* child{record_of(deps_by_parent[top->m_children_offset + i].second)};
                if (--child->m_parents_left == 0) {
                    heap.push_back(child);
                    std::push_heap(heap.begin(), heap.end(), heap_less);
                }
            }
        }
        for (const TrimRecord& record : records) {
            // What remains is closed under descendants: a child gets ready only after all its
            // parents were taken.
            if (record.m_parents_left == -1) continue;
            ret.push_back(m_entries[record.m_index].m_ref);
            clusterset.m_pending_removals.push_back(record.m_index);
        }
    }
    clusterset.m_grouping.reset();
    // Every group now fits the limits once the queued removals are done. The dependencies stay
    // queued, and the grouping is computed again after the removals.
    clusterset.m_oversized = false;
    return ret;
}

size_t TxGraphImpl::EstimateMainMemory()
{
    // Removals and merges change the counts and capacities that are added up below, so they are
    // carried out first.
    SettleMain();
    return 80 * size_t{m_main_level.m_tx_total} + 64 * m_main_chunkindex.size() + m_main_level.m_cluster_usage;
}

void TxGraphImpl::DetachRef(GraphIndex index) noexcept
{
    TxEntry& entry{m_entries[index]};
    // Comes before the Ref is cleared: the tie-break compares Refs, so the order of this cluster's
    // chunks could change while their records are in the set.
    if (entry.m_locator[0].IsPresent()) entry.m_locator[0].cluster->DropChunkIndexEntries(*this);
    entry.m_ref = nullptr;
    bool exists_below{false}, anywhere{false};
    const int top{GetTopLevel()};
    for (int level = 0; level <= top; ++level) {
        const TxLocator& loc{entry.m_locator[level]};
        // Present, or missing here but visible from the level below. A removed marker makes it
        // absent from staging even when main has it.
        const bool exists{loc.IsPresent() || (loc.IsMissing() && exists_below)};
        if (exists) {
            GraphLevel& clusterset{GetClusterSet(level)};
            clusterset.m_pending_removals.push_back(index);
            clusterset.m_grouping.reset();
            // Main's state stays as it was while staging exists, and DiscardStaging settles it
            // later. Clearing it could let main merge clusters whose transactions staging has
            // already copied.
            if (level == top && clusterset.m_oversized == true) clusterset.m_oversized.reset();
            anywhere = true;
        }
        exists_below = exists;
    }
    m_unlinked_indices.push_back(index);
    // With a removal queued, compaction has to wait for the flush. A transaction that is in no
    // level needs none, so its slot may be freed at once.
    if (!anywhere) CompactEntries();
}

// ---------------------------------------------------------------------------
// Block builder and the lowest chunk

class BlockBuilderImpl final : public TxGraph::BlockBuilder
{
    // Walks the chunk records from best to worst. The builder count of the graph keeps
    // RefineLinearizations from replacing the records under the iterator.
    TxGraphImpl& m_source;
    // Sequence numbers of clusters with a chunk that was passed over and was not their last.
    std::unordered_set<uint64_t> m_excluded;
    ChunkIndex::const_iterator m_position;
    Cluster* m_current_cluster{nullptr};
    bool m_chunk_ends_cluster{false};

    void SettleOnPosition()
    {
        while (m_position != m_source.m_main_chunkindex.end()) {
            m_current_cluster = m_source.m_entries[m_position->m_tx_index].m_locator[0].cluster;
            m_chunk_ends_cluster = false;
            // Stops at the first chunk whose cluster may still be used; at the end of the set the
            // current cluster becomes null.
            if (!m_excluded.contains(m_current_cluster->m_sequence)) return;
            ++m_position;
        }
        m_current_cluster = nullptr;
    }

    void Advance()
    {
        if (m_position == m_source.m_main_chunkindex.end()) return;
        ++m_position;
        SettleOnPosition();
    }

public:
    explicit BlockBuilderImpl(TxGraphImpl& source) : m_source{source}, m_position{source.m_main_chunkindex.begin()}
    {
        ++m_source.m_builder_count;
        // No search is needed at the start, since nothing is excluded yet.
        if (m_position != m_source.m_main_chunkindex.end()) {
            m_current_cluster = m_source.m_entries[m_position->m_tx_index].m_locator[0].cluster;
        }
    }
    ~BlockBuilderImpl() override { --m_source.m_builder_count; }

    std::optional<std::pair<std::vector<Ref*>, FeePerUnit<WeightTag>>> PeekChunk() override
    {
        if (m_position == m_source.m_main_chunkindex.end()) return std::nullopt;
        std::vector<Ref*> refs;
        // Remembers whether anything of this cluster follows, which PassChunk needs to know.
        m_chunk_ends_cluster = m_source.AppendChunkRefs(*m_position, refs);
        return std::make_pair(std::move(refs), m_source.m_entries[m_position->m_tx_index].m_main_chunk_feerate);
    }

    void TakeChunk() override { Advance(); }

    void PassChunk() override
    {
        // Later chunks of the cluster may depend on the one passed over, so they are skipped too.
        // After a cluster's last chunk there is nothing to skip.
        if (m_current_cluster != nullptr && !m_chunk_ends_cluster) m_excluded.insert(m_current_cluster->m_sequence);
        Advance();
    }
};

std::unique_ptr<TxGraph::BlockBuilder> TxGraphImpl::MakeBlockBuilder()
{
    // Brings every main cluster that is not oversized to a quality with chunk records, so that the
    // walk covers them all.
    EnsureAllAcceptable(0);
    return std::make_unique<BlockBuilderImpl>(*this);
}

std::vector<Ref*> TxGraphImpl::GetMainOrder()
{
    EnsureAllAcceptable(0);
    // The chunk records are kept in mining order, and the members of one chunk
    // share every key but their linearization position: expanding each record
    // in place gives the order of all transactions.
    std::vector<Ref*> ret;
    ret.reserve(m_main_level.m_tx_total);
    for (const ChunkRecord& record : m_main_chunkindex) AppendChunkRefs(record, ret);
    return ret;
}

std::pair<std::vector<Ref*>, FeePerUnit<WeightTag>> TxGraphImpl::GetLowestMainChunk()
{
    EnsureAllAcceptable(0);
    if (m_main_chunkindex.empty()) return {};
    // The set is sorted from best to worst, so its last record is the chunk to be evicted or mined
    // last.
    const ChunkRecord& record{*m_main_chunkindex.rbegin()};
    std::vector<Ref*> refs;
    AppendChunkRefs(record, refs);
    // Reversed, children come before their parents, so the transactions can be removed one by one
    // from the front without leaving a child behind.
    std::reverse(refs.begin(), refs.end());
    return {std::move(refs), m_entries[record.m_tx_index].m_main_chunk_feerate};
}

// ---------------------------------------------------------------------------
// Consistency checks

void GenericClusterImpl::CheckConsistency(const TxGraphImpl& graph, int level) const
{
    Assert(m_depgraph.PositionRange() == m_mapping.size());
    Assert(m_depgraph.TxCount() == m_linearization.size());
    // Holes in the positions are allowed only while a split is due.
    if (m_quality != ClusterQuality::NeedsSplit && m_quality != ClusterQuality::SplitAndRepair) {
        Assert(m_depgraph.Positions() == SetType::Fill(m_depgraph.TxCount()));
    }
    Assert(m_depgraph.IsAcyclic());
    const bool check_chunks{level == 0 && IsAcceptableOrBetter(m_quality)};
    // A destroyed Ref takes the chunk records of its whole cluster away until the removal is
    // flushed, so records are checked only when none is queued.
    const bool no_removals{graph.m_main_level.m_pending_removals.empty()};
    std::vector<SetWithFee> linchunking;
    std::vector<int32_t> prefixes;
    if (check_chunks) {
        linchunking = ChunkLinearizationInfo(m_depgraph, m_linearization);
        std::vector<FeeFraction> rates;
        for (const auto& chunk : linchunking) rates.push_back(chunk.feerate);
        prefixes = EqualFeeratePrefixSizes(rates);
    }
    SetType m_done;
    size_t chunk_num{0};
    LinearizationIndex chunk_pos{0};
    FeeFraction equal_feerate_prefix;
    for (LinearizationIndex linindex = 0; linindex < m_linearization.size(); ++linindex) {
        const DepGraphIndex lin_pos{m_linearization[linindex]};
        Assert(lin_pos < m_mapping.size());
        m_done.Set(lin_pos);
        // Checks the topological order: at each step all ancestors must already have been seen.
        // This does not hold for clusters that await repair.
        if (!NeedsRepairing(m_quality)) Assert(m_done.IsSupersetOf(m_depgraph.Ancestors(lin_pos)));
        const TxEntry& entry{graph.m_entries[m_mapping[lin_pos]]};
        Assert(entry.m_locator[level].cluster == this);
        Assert(entry.m_locator[level].index == lin_pos);
        if (!check_chunks) continue;
        Assert(entry.m_main_lin_index == linindex);
        Assert(chunk_num < linchunking.size());
        if (chunk_pos == 0) {
            // Repeats the prefix rule of RefreshGraphEntries once per chunk, at its first
            // transaction.
            if (linchunking[chunk_num].feerate << equal_feerate_prefix) {
                equal_feerate_prefix = linchunking[chunk_num].feerate;
            } else {
                equal_feerate_prefix += linchunking[chunk_num].feerate;
            }
        }
        ++chunk_pos;
        Assert(!(linchunking[chunk_num].feerate >> equal_feerate_prefix));
        Assert(entry.m_main_chunk_feerate == linchunking[chunk_num].feerate);
        Assert(entry.m_main_equal_feerate_chunk_prefix_size == equal_feerate_prefix.size);
        const bool is_chunk_end{chunk_pos == linchunking[chunk_num].transactions.Count()};
        if (no_removals) {
            Assert((entry.m_main_chunkindex_iterator != graph.m_main_chunkindex.end()) == is_chunk_end);
            if (is_chunk_end) {
                const ChunkRecord& chunk_data{*entry.m_main_chunkindex_iterator};
                // Matches the rule for the marker: it is set for the last chunk of the cluster,
                // and only if that has one transaction.
                if (chunk_num + 1 == linchunking.size() && chunk_pos == 1) {
                    Assert(chunk_data.m_chunk_count == LinearizationIndex(-1));
                } else {
                    Assert(chunk_data.m_chunk_count == chunk_pos);
                }
            }
        }
        Assert(m_depgraph.IsConnected(linchunking[chunk_num].transactions));
        if (is_chunk_end) {
            ++chunk_num;
            chunk_pos = 0;
        }
    }
    // Every position in use must have come up in the linearization, and no other.
    Assert(m_done == m_depgraph.Positions());
}

void SingletonClusterImpl::CheckConsistency(const TxGraphImpl& graph, int level) const
{
    if (!HasTx()) return;
    const TxEntry& entry{graph.m_entries[m_graph_index]};
    Assert(entry.m_locator[level].cluster == this);
    Assert(entry.m_locator[level].index == 0);
    if (level == 0 && IsAcceptableOrBetter(m_quality)) {
        Assert(entry.m_main_lin_index == 0);
        Assert(entry.m_main_chunk_feerate == m_feerate);
        Assert(entry.m_main_equal_feerate_chunk_prefix_size == m_feerate.size);
        // Records are absent for a while after a Ref was destroyed, as in the generic cluster.
        if (graph.m_main_level.m_pending_removals.empty()) {
            Assert(entry.m_main_chunkindex_iterator != graph.m_main_chunkindex.end());
            const ChunkRecord& chunk_data{*entry.m_main_chunkindex_iterator};
            Assert(chunk_data.m_chunk_count == LinearizationIndex(-1));
        }
    }
}

void TxGraphImpl::CheckConsistency() const
{
    std::set<GraphIndex> expected_unlinked;
    std::set<GraphIndex> expected_chunkindex;
    std::array<std::set<const Cluster*>, MAX_LEVELS> expected_clusters;
    std::array<std::set<GraphIndex>, MAX_LEVELS> expected_removed;
    // The first pass gathers from the entries what the levels should contain; the later ones
    // compare this with the real lists.
    for (GraphIndex idx = 0; idx < m_entries.size(); ++idx) {
        const TxEntry& entry{m_entries[idx]};
        if (entry.m_ref == nullptr) {
            expected_unlinked.insert(idx);
        } else {
            Assert(GetRefGraph(*entry.m_ref) == this);
            Assert(GetRefIndex(*entry.m_ref) == idx);
        }
        if (entry.m_main_chunkindex_iterator != m_main_chunkindex.end()) {
            expected_chunkindex.insert(idx);
            Assert(entry.m_locator[0].IsPresent());
        }
        bool was_present{false}, was_removed{false};
        for (int level = 0; level < MAX_LEVELS; ++level) {
            const TxLocator& locator{entry.m_locator[level]};
            // The three states must exclude each other; bools add up as 0 or 1.
            Assert(locator.IsMissing() + locator.IsRemoved() + locator.IsPresent() == 1);
            if (locator.IsPresent()) {
                Assert(!was_removed);
                Assert(locator.cluster->GetClusterEntry(locator.index) == idx);
                expected_clusters[level].insert(locator.cluster);
                was_present = true;
            } else if (locator.IsRemoved()) {
                Assert(level > 0);
                // A removed marker is meaningful only above a level that has the transaction.
                Assert(was_present && !was_removed);
                expected_removed[level].insert(idx);
                was_removed = true;
            }
        }
    }

    std::set<uint64_t> sequences;
    bool pending_work{false};
    for (int level = 0; level <= GetTopLevel(); ++level) {
        Assert(level < MAX_LEVELS);
        const GraphLevel& clusterset{GetClusterSet(level)};
        std::set<const Cluster*> actual_clusters;
        size_t recomputed_cluster_usage{0};
        for (int q = 0; q < NUM_QUALITIES; ++q) {
            const ClusterQuality quality{static_cast<ClusterQuality>(q)};
            const auto& list{clusterset.m_clusters_by_quality[q]};
            for (int32_t setindex = 0; setindex < int32_t(list.size()); ++setindex) {
                const Cluster& cluster{*list[setindex]};
                Assert(cluster.GetTxCount() <= m_max_cluster_count);
                Assert(cluster.GetTxCount() == 0 || level == cluster.GetLevel(*this));
                // Sizes are never negative, so the mixed-sign comparison is exact.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
                Assert(cluster.IsOversized() || cluster.GetTotalTxSize() <= m_max_cluster_size);
#pragma GCC diagnostic pop
                // A cluster becomes oversized only at admission, as a single transaction; merging
                // is refused before it could exceed the limits.
                Assert(!cluster.IsOversized() || cluster.GetTxCount() == 1);
                Assert(cluster.GetTxCount() <= cluster.GetMaxTxCount());
                if (cluster.m_quality != ClusterQuality::SplitAndRepair && cluster.m_quality != ClusterQuality::NeedsSplit) {
                    Assert(cluster.GetTxCount() >= cluster.GetMinIntendedTxCount());
                }
                Assert(cluster.m_sequence < m_next_sequence_counter);
                // One set for both levels, so a staging copy may not share its original's number.
                Assert(!sequences.contains(cluster.m_sequence));
                sequences.insert(cluster.m_sequence);
                if (cluster.GetTxCount() != 0) {
                    cluster.CheckConsistency(*this, level);
                    actual_clusters.insert(&cluster);
                }
                Assert(cluster.m_quality == quality);
                Assert(cluster.m_setindex == setindex);
                recomputed_cluster_usage += cluster.EstimateMemoryUsage();
            }
        }
        // Finds a change of capacity that was not followed in the running sum.
        Assert(clusterset.m_cluster_usage == recomputed_cluster_usage);
        for (const GraphIndex idx : clusterset.m_pending_removals) Assert(idx < m_entries.size());
        for (const auto& [par_idx, chl_idx] : clusterset.m_pending_deps) {
            Assert(par_idx != chl_idx);
            Assert(par_idx < m_entries.size());
            Assert(chl_idx < m_entries.size());
        }
        Assert(actual_clusters == expected_clusters[level]);
        std::set<GraphIndex> actual_removed(clusterset.m_removed_from_main.begin(), clusterset.m_removed_from_main.end());
        // Unlinked entries are left out of this comparison: removing one from main clears its
        // staging marker, while the list may still name it.
        for (const GraphIndex idx : expected_unlinked) {
            actual_removed.erase(idx);
            expected_removed[level].erase(idx);
        }
        Assert(actual_removed == expected_removed[level]);
        // OpenStaging settles main's state, and it may not become unknown before staging is gone.
        if (level == 0 && m_staging_level) Assert(clusterset.m_oversized.has_value());
        pending_work |= !clusterset.m_pending_removals.empty() || !clusterset.m_pending_deps.empty() ||
                        !clusterset.m_removed_from_main.empty();
    }

    const std::set<GraphIndex> actual_unlinked(m_unlinked_indices.begin(), m_unlinked_indices.end());
    Assert(actual_unlinked == expected_unlinked);
    // With all queues empty nothing stands in the way of CompactEntries, so no unlinked entry
    // should be left.
    if (!pending_work) Assert(actual_unlinked.empty());

    std::set<GraphIndex> actual_chunkindex;
    FeeFraction last_chunk_feerate;
    bool first{true};
    for (const ChunkRecord& chunk : m_main_chunkindex) {
        actual_chunkindex.insert(chunk.m_tx_index);
        const FeeFraction chunk_feerate{m_entries[chunk.m_tx_index].m_main_chunk_feerate};
        // The feerates along the set may not rise from one chunk to the next.
        if (!first) Assert(FeeRateCompare(last_chunk_feerate, chunk_feerate) >= 0);
        last_chunk_feerate = chunk_feerate;
        first = false;
    }
    Assert(actual_chunkindex == expected_chunkindex);
}

} // namespace

// ---------------------------------------------------------------------------
// Refs and construction

TxGraph::Ref::~Ref()
{
    if (m_graph) {
        // Queues the transaction for removal in each level where it exists, so a destroyed Ref
        // acts like an erasure.
        m_graph->DetachRef(m_index);
        m_graph = nullptr;
    }
}

TxGraph::Ref::Ref(Ref&& other) noexcept
{
    if (other.m_graph) {
        m_graph = other.m_graph;
        m_index = other.m_index;
        // The entry must point to the new address before the old Ref is cleared. The moved-from
        // Ref has no graph, so its destructor does nothing.
        m_graph->RelocateRef(m_index, *this);
        other.m_graph = nullptr;
        other.m_index = GraphIndex(-1);
    }
}

TxGraph::Ref& TxGraph::Ref::operator=(Ref&& other) noexcept
{
    if (this == &other) return *this;
    // The transaction held so far is given up first. This may compact the entries and renumber the
    // one of other, which the graph writes into other; its index is therefore read only
    // afterwards.
    if (m_graph) m_graph->DetachRef(m_index);
    m_graph = other.m_graph;
    m_index = other.m_index;
    if (m_graph) m_graph->RelocateRef(m_index, *this);
    other.m_graph = nullptr;
    other.m_index = GraphIndex(-1);
    return *this;
}

std::unique_ptr<TxGraph> BuildTxGraph(uint32_t max_cluster_count, uint64_t max_cluster_size, uint64_t acceptable_budget,
                                      TxGraphTieBreak tie_break)
{
    return std::make_unique<TxGraphImpl>(max_cluster_count, max_cluster_size, acceptable_budget, std::move(tie_break));
}
