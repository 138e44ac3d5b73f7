#ifndef QUENDAL_CLUSTER_LINEARIZE_H
#define QUENDAL_CLUSTER_LINEARIZE_H

#include <util/bitset.h>
#include <util/feefrac.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace cluster_linearize {

/** Position of a transaction inside a cluster (0 to 63). */
using DepGraphIndex = uint32_t;
/** A set of positions; its width limits a cluster to 64 transactions. */
using SetType = bitset_detail::IntBitSet<uint64_t>;

/** A set of positions with the sum of their fee fractions. */
struct SetWithFee {
    SetType transactions;
    FeeFraction feerate;
};

/** The transactions of one cluster and the dependencies among them, with
 *  ancestor and descendant sets kept transitively closed. Not thread-safe. */
class DependencyGraph
{
    struct Entry {
        FeeFraction feerate;
        SetType ancestors;   // includes the position itself
        SetType descendants; // includes the position itself
    };
    std::vector<Entry> m_entries;
    SetType m_used;

public:
    /** Entries in use plus the holes below the highest used one. */
    DepGraphIndex PositionRange() const noexcept { return m_entries.size(); }
    DepGraphIndex TxCount() const noexcept { return m_used.Count(); }
    const SetType& Positions() const noexcept { return m_used; }
    const SetType& Ancestors(DepGraphIndex pos) const noexcept { return m_entries[pos].ancestors; }
    const SetType& Descendants(DepGraphIndex pos) const noexcept { return m_entries[pos].descendants; }
    const FeeFraction& FeeRate(DepGraphIndex pos) const noexcept { return m_entries[pos].feerate; }
    FeeFraction& FeeRate(DepGraphIndex pos) noexcept { return m_entries[pos].feerate; }
    /** Bytes per entry, for memory accounting. */
    static constexpr size_t ENTRY_SIZE{sizeof(Entry)};
    size_t EntryCapacity() const noexcept { return m_entries.capacity(); }
    void ShrinkToFit() { m_entries.shrink_to_fit(); }

    /** Puts a transaction at the lowest free position and returns it. The graph must not be full. */
    DepGraphIndex InsertEntry(const FeeFraction& feerate);
    /** Makes every member of parents an ancestor of child, keeping the closure. */
    void AddParents(const SetType& parents, DepGraphIndex child);
    /** Removes transactions; relations among the remaining ones are kept. */
    void RemovePositions(const SetType& del);
    /** The strict ancestors of pos that are not ancestors of another strict ancestor. */
    SetType DirectParents(DepGraphIndex pos) const noexcept;
    /** Members of subset reachable from its lowest member through ancestors and descendants inside subset. */
    SetType ConnectedPart(const SetType& subset) const noexcept;
    bool IsConnected(const SetType& subset) const noexcept { return ConnectedPart(subset) == subset; }
    bool IsAcyclic() const noexcept;
    void Clear() noexcept
    {
        m_entries.clear();
        m_used = SetType{};
    }

    friend bool operator==(const DependencyGraph& a, const DependencyGraph& b) noexcept;
};

/** Fee fractions of the chunks of a linearization, best first. */
std::vector<FeeFraction> ChunkLinearization(const DependencyGraph& depgraph, std::span<const DepGraphIndex> linearization);
/** The chunks of a linearization with their position sets. */
std::vector<SetWithFee> ChunkLinearizationInfo(const DependencyGraph& depgraph, std::span<const DepGraphIndex> linearization);
/** For each chunk, the size of the run of equal-fee-rate chunks that ends at it. */
std::vector<int32_t> EqualFeeratePrefixSizes(std::span<const FeeFraction> chunks);

/** Whether linearization holds every used position once, parents before children. */
bool IsTopological(const DependencyGraph& depgraph, std::span<const DepGraphIndex> linearization);

/** Non-cryptographic generator of the linearization search: xoroshiro128++
 *  seeded through SplitMix64, with a cache of unused random bits. */
class QuickRandom
{
    uint64_t m_s0;
    uint64_t m_s1;
    uint64_t m_cache{0};
    unsigned m_cache_bits{0};

public:
    explicit QuickRandom(uint64_t seed) noexcept;
    uint64_t Next64() noexcept;
    /** bits random bits, 1 <= bits <= 63. */
    uint64_t RandBits(unsigned bits) noexcept;
    bool RandBool() noexcept { return RandBits(1); }
    /** Uniform in [0, n), n >= 1. */
    uint64_t RandRange(uint64_t n) noexcept;
    /** A uniformly chosen member of a non-empty set. */
    DepGraphIndex RandMember(const SetType& set) noexcept;
};

/** Orders two positions for tie-breaking: > 0 when a is the greater. */
using TieBreakFn = std::function<int(DepGraphIndex a, DepGraphIndex b)>;

struct LinearizationResult {
    uint64_t cost{0};
    bool optimal{false};
    std::vector<DepGraphIndex> linearization;
};

/** Searches for a good linearization within a cost budget. The result always
 *  holds every position once and is topological; optimal is set only when
 *  the search proved it within the budget. Deterministic in all arguments. */
LinearizationResult SearchLinearization(const DependencyGraph& depgraph, uint64_t budget, uint64_t seed,
                                        const TieBreakFn& tie_break, std::span<const DepGraphIndex> old_linearization,
                                        bool old_is_topological);

/** Improves a topological linearization in place by a backward and a forward
 *  pass of group merging; the result stays topological. */
void PostLinearizeTwoPass(const DependencyGraph& depgraph, std::span<DepGraphIndex> linearization);

} // namespace cluster_linearize

#endif // QUENDAL_CLUSTER_LINEARIZE_H
