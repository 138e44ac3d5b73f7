#ifndef QUENDAL_TXGRAPH_H
#define QUENDAL_TXGRAPH_H

#include <util/feefrac.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

/** The memory pool's transactions with their fees, sizes and dependencies,
 *  partitioned into clusters that are each kept linearized, with a main level
 *  and an optional staging level on top of it. Changes are recorded and
 *  applied lazily, when a query needs them.
 *
 *  Not thread-safe: callers serialize every call, including the destruction
 *  of bound Refs. */
class TxGraph
{
public:
    using GraphIndex = uint32_t;

    /** HIGHEST is staging when it exists, otherwise main. */
    enum class Level { HIGHEST = 0, MAIN = 1 };

    /** A user-owned handle of one transaction. Bound by AdmitTransaction;
     *  destroying a bound Ref removes its transaction from every level. */
    class Ref
    {
        friend class TxGraph;
        TxGraph* m_graph{nullptr};
        GraphIndex m_index{GraphIndex(-1)};

    public:
        Ref() noexcept = default;
        virtual ~Ref();
        /** Moving a bound Ref re-points the graph at the new object; the old one is left unbound. */
        Ref(Ref&& other) noexcept;
        Ref& operator=(Ref&& other) noexcept;
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;
    };

    /** Walks the main chunks in mining order. Main must not change while one lives. */
    class BlockBuilder
    {
    public:
        virtual ~BlockBuilder() = default;
        /** The current chunk (its Refs in linearization order and its fee rate), or nothing at the end. */
        virtual std::optional<std::pair<std::vector<Ref*>, FeePerUnit<WeightTag>>> PeekChunk() = 0;
        /** Includes the current chunk and moves on. */
        virtual void TakeChunk() = 0;
        /** Skips the current chunk and every later chunk of its cluster. */
        virtual void PassChunk() = 0;
    };

    virtual ~TxGraph() = default;

    /** Binds an unbound ref to a new transaction at the highest level. */
    virtual void AdmitTransaction(Ref& ref, const FeePerUnit<WeightTag>& feerate) = 0;
    virtual void EraseTransaction(const Ref& ref) = 0;
    virtual void LinkDependency(const Ref& parent, const Ref& child) = 0;
    virtual void UpdateFee(const Ref& ref, int64_t fee) = 0;
    /** Spends up to budget on better linearizations; true when no work is left. */
    virtual bool RefineLinearizations(uint64_t budget) = 0;
    virtual void OpenStaging() = 0;
    virtual void DiscardStaging() = 0;
    virtual void ApplyStaging() = 0;
    virtual bool StagingExists() const = 0;
    /** Whether the level, with its pending work applied, holds a cluster over a limit. */
    virtual bool IsOversized(Level level) = 0;
    virtual bool Contains(const Ref& ref, Level level) = 0;
    virtual FeePerUnit<WeightTag> GetOwnFeerate(const Ref& ref) = 0;
    virtual FeePerUnit<WeightTag> GetChunkFeerateInMain(const Ref& ref) = 0;
    virtual std::vector<Ref*> GetClusterMembers(const Ref& ref, Level level) = 0;
    virtual std::vector<Ref*> GetAncestorsOf(const Ref& ref, Level level) = 0;
    virtual std::vector<Ref*> GetDescendantsOf(const Ref& ref, Level level) = 0;
    virtual std::vector<Ref*> GetAncestorsOfSet(std::span<const Ref* const> refs, Level level) = 0;
    virtual std::vector<Ref*> GetDescendantsOfSet(std::span<const Ref* const> refs, Level level) = 0;
    virtual uint32_t CountTransactions(Level level) = 0;
    /** Compares two transactions present in main by the mining order. */
    virtual std::strong_ordering OrderInMain(const Ref& a, const Ref& b) = 0;
    /** Every transaction of main, in the order OrderInMain gives, from one walk
     *  of main's chunks. Main must not be oversized. */
    virtual std::vector<Ref*> GetMainOrder() = 0;
    /** Sorts Refs of transactions present in main by OrderInMain. */
    virtual void SortInMainOrder(std::span<const Ref*> refs) = 0;
    virtual uint32_t CountClustersOf(std::span<const Ref* const> refs, Level level) = 0;
    /** Chunk fee rates of what staging replaces and of what it puts in its place. Staging must exist. */
    virtual std::pair<std::vector<FeeFraction>, std::vector<FeeFraction>> GetLevelDiagrams() = 0;
    /** Chooses transactions to remove so that the highest level fits the limits; queues their removal. */
    virtual std::vector<Ref*> TrimOversized() = 0;
    virtual std::unique_ptr<BlockBuilder> MakeBlockBuilder() = 0;
    /** The last main chunk in mining order, its last transaction first, with its fee rate. */
    virtual std::pair<std::vector<Ref*>, FeePerUnit<WeightTag>> GetLowestMainChunk() = 0;
    virtual size_t EstimateMainMemory() = 0;
    /** Ends the process on the first broken invariant. */
    virtual void CheckConsistency() const = 0;

protected:
    static TxGraph*& GetRefGraph(Ref& ref) noexcept { return ref.m_graph; }
    static TxGraph* GetRefGraph(const Ref& ref) noexcept { return ref.m_graph; }
    static GraphIndex& GetRefIndex(Ref& ref) noexcept { return ref.m_index; }
    static GraphIndex GetRefIndex(const Ref& ref) noexcept { return ref.m_index; }
    virtual void RelocateRef(GraphIndex index, Ref& ref) noexcept = 0;
    virtual void DetachRef(GraphIndex index) noexcept = 0;
};

/** Total order of transactions that decides between otherwise equal choices. */
using TxGraphTieBreak = std::function<std::strong_ordering(const TxGraph::Ref&, const TxGraph::Ref&)>;

std::unique_ptr<TxGraph> BuildTxGraph(uint32_t max_cluster_count, uint64_t max_cluster_size, uint64_t acceptable_budget,
                                      TxGraphTieBreak tie_break);

#endif // QUENDAL_TXGRAPH_H
