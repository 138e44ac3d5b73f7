/*
 * Orders the transactions of a dependency graph so that high fee rates come early while parents
 * stay ahead of their children. DependencyGraph keeps transitively closed ancestor and descendant
 * sets, which the rest of the code reads. SearchLinearization drives a ChunkForest through fixed
 * stages: adopt or repair an order, improve chunks by splitting them, refine them to minimal size,
 * then emit a list. These stages share the forest's slots, work queues, random generator and cost
 * counter, so their sequence matters. The chunking helpers and the post-linearization passes work
 * directly on a list of positions and need no search state.
 */
#include <cluster_linearize.h>

#include <algorithm>
#include <array>
#include <bit>
#include <queue>

namespace cluster_linearize {

// Reuses the lowest free position, so holes left by RemovePositions fill up before the vector
// grows. Because trailing unused entries are trimmed there, the lowest free position is at most
// m_entries.size(). At least one position must be free.
DepGraphIndex DependencyGraph::InsertEntry(const FeeFraction& feerate)
{
    const SetType free_positions{SetType::Fill(SetType::MAX_SIZE) - m_used};
    const DepGraphIndex pos{free_positions.First()};
    if (pos == m_entries.size()) {
        m_entries.emplace_back();
    }
    // An entry counts as its own ancestor and descendant; the set arithmetic in the other methods
    // relies on that.
    m_entries[pos] = Entry{feerate, SetType::Singleton(pos), SetType::Singleton(pos)};
    m_used.Set(pos);
    return pos;
}

// Keeps both relations transitively closed: every new ancestor gains all descendants of child, and
// every descendant of child gains all new ancestors. Adding a parent that is already an ancestor
// changes nothing.
void DependencyGraph::AddParents(const SetType& parents, DepGraphIndex child)
{
    const SetType& known{m_entries[child].ancestors};
    SetType added;
    // The ancestor set of a known parent is already contained in known, so only unknown parents
    // need a look.
    for (const DepGraphIndex parent : parents - known) added |= m_entries[parent].ancestors;
    added -= known;
    if (added.None()) return;
    const SetType descendants{m_entries[child].descendants};
    for (const DepGraphIndex anc : added) m_entries[anc].descendants |= descendants;
    for (const DepGraphIndex desc : descendants) m_entries[desc].ancestors |= added;
}

// Relations that ran through a removed position survive, since the sets are transitive. With 0 ->
// 1 -> 2, removing 1 leaves 0 as an ancestor of 2.
void DependencyGraph::RemovePositions(const SetType& del)
{
    m_used -= del;
    while (!m_entries.empty() && !m_used[m_entries.size() - 1]) m_entries.pop_back();
    for (const DepGraphIndex pos : m_used) {
        m_entries[pos].ancestors &= m_used;
        m_entries[pos].descendants &= m_used;
    }
}

// Reduces the ancestors to those not implied by another one. For a chain 0 -> 1 -> 2, position 2
// starts with {0, 1}; handling 1 removes its ancestors {0, 1} and puts 1 back, which leaves {1}.
SetType DependencyGraph::DirectParents(DepGraphIndex pos) const noexcept
{
    SetType parents{m_entries[pos].ancestors};
    parents.Reset(pos);
    for (const DepGraphIndex anc : parents) {
        // An ancestor already dropped through another one needs no work, as its own ancestors were
        // dropped along with it.
        if (parents[anc]) {
            parents -= m_entries[anc].ancestors;
            parents.Set(anc);
        }
    }
    return parents;
}

// Flood fill from the first member of subset, expanding only the positions added in the last
// round. Transitive relations are used, so two members linked through a position outside subset
// still count as connected.
SetType DependencyGraph::ConnectedPart(const SetType& subset) const noexcept
{
    if (subset.None()) return {};
    SetType result{SetType::Singleton(subset.First())};
    SetType frontier{result};
    while (frontier.Any()) {
        SetType next{result};
        for (const DepGraphIndex pos : frontier) next |= m_entries[pos].ancestors | m_entries[pos].descendants;
        next &= subset;
        frontier = next - result;
        result = next;
    }
    return result;
}

// In a cycle each position is both ancestor and descendant of the others, so the intersection
// grows beyond the position itself.
bool DependencyGraph::IsAcyclic() const noexcept
{
    for (const DepGraphIndex pos : m_used) {
        if ((m_entries[pos].ancestors & m_entries[pos].descendants) != SetType::Singleton(pos)) return false;
    }
    return true;
}

bool operator==(const DependencyGraph& a, const DependencyGraph& b) noexcept
{
    if (a.m_used != b.m_used) return false;
    for (const DepGraphIndex pos : a.m_used) {
        const auto& x{a.m_entries[pos]};
        const auto& y{b.m_entries[pos]};
        if (x.feerate != y.feerate || x.ancestors != y.ancestors || x.descendants != y.descendants) return false;
    }
    return true;
}

// Each transaction starts a chunk that absorbs its predecessors while its fee rate is strictly
// higher, so the resulting rates never increase. Fee/size values 1/1, 3/1, 2/1 give 4/2 and then
// 2/1: the last one equals the chunk before it and stays separate.
std::vector<SetWithFee> ChunkLinearizationInfo(const DependencyGraph& depgraph, std::span<const DepGraphIndex> linearization)
{
    std::vector<SetWithFee> chunks;
    chunks.reserve(linearization.size());
    for (const DepGraphIndex pos : linearization) {
        SetWithFee chunk{SetType::Singleton(pos), depgraph.FeeRate(pos)};
        while (!chunks.empty() && chunk.feerate >> chunks.back().feerate) {
            chunk.transactions |= chunks.back().transactions;
            chunk.feerate += chunks.back().feerate;
            chunks.pop_back();
        }
        chunks.push_back(chunk);
    }
    return chunks;
}

// Same merging rule as ChunkLinearizationInfo, so the boundaries match, but without tracking which
// transactions each chunk holds.
std::vector<FeeFraction> ChunkLinearization(const DependencyGraph& depgraph, std::span<const DepGraphIndex> linearization)
{
    std::vector<FeeFraction> chunks;
    chunks.reserve(linearization.size());
    for (const DepGraphIndex pos : linearization) {
        FeeFraction chunk{depgraph.FeeRate(pos)};
        while (!chunks.empty() && chunk >> chunks.back()) {
            chunk += chunks.back();
            chunks.pop_back();
        }
        chunks.push_back(chunk);
    }
    return chunks;
}

// For each chunk, gives the total size of the run of equal-rate chunks up to and including it.
// Chunks 4/2, 2/1, 1/1 yield 2, 3, 1. The input is expected in non-increasing rate order, so a
// lower rate marks the start of a new run.
std::vector<int32_t> EqualFeeratePrefixSizes(std::span<const FeeFraction> chunks)
{
    std::vector<int32_t> sizes;
    sizes.reserve(chunks.size());
    FeeFraction prefix;
    for (const FeeFraction& chunk : chunks) {
        if (chunk << prefix) {
            prefix = chunk;
        } else {
            prefix += chunk;
        }
        sizes.push_back(prefix.size);
    }
    return sizes;
}

bool IsTopological(const DependencyGraph& depgraph, std::span<const DepGraphIndex> linearization)
{
    SetType done;
    for (const DepGraphIndex pos : linearization) {
        // The range and membership tests must come first, because Ancestors is only looked up for
        // positions that exist. The last test rejects duplicates.
        if (pos >= depgraph.PositionRange() || !depgraph.Positions()[pos] || done[pos]) return false;
        // Set before the superset check, since a position is contained in its own ancestors.
        done.Set(pos);
        if (!done.IsSupersetOf(depgraph.Ancestors(pos))) return false;
    }
    // Without this, a list that leaves out some transactions would pass.
    return done == depgraph.Positions();
}

// ---------------------------------------------------------------------------
// QuickRandom

namespace {
// Advances state through the reference, so successive calls return different words. The mixing is
// a bijection, hence two different states never give the same output.
uint64_t SplitMix64(uint64_t& state) noexcept
{
    uint64_t z{state += 0x9e3779b97f4a7c15ULL};
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
} // namespace

// The two words differ, so they cannot both be zero. That matters because Next64 would stay at
// zero forever from an all-zero state.
QuickRandom::QuickRandom(uint64_t seed) noexcept
{
    m_s0 = SplitMix64(seed);
    m_s1 = SplitMix64(seed);
}

uint64_t QuickRandom::Next64() noexcept
{
    const uint64_t s0{m_s0}, s1{m_s1};
    const uint64_t result{std::rotl(s0 + s1, 17) + s0};
    const uint64_t t{s1 ^ s0};
    m_s0 = std::rotl(s0, 49) ^ t ^ (t << 21);
    m_s1 = std::rotl(t, 28);
    return result;
}

// Serves small draws from leftover bits to save generator steps. The low m_cache_bits bits of
// m_cache are unused random bits and those above are zero. bits must be below 64, as the mask
// shift is undefined otherwise.
uint64_t QuickRandom::RandBits(unsigned bits) noexcept
{
    const uint64_t mask{(uint64_t{1} << bits) - 1};
    if (m_cache_bits >= bits) {
        const uint64_t ret{m_cache & mask};
        m_cache >>= bits;
        m_cache_bits -= bits;
        return ret;
    }
    const uint64_t r{Next64()};
    // Cached bits form the low end and fresh ones fill the rest. With 3 cached bits and a request
    // for 5, two bits come from r and 62 remain, matching 3 + 64 - 5.
    const uint64_t ret{(m_cache | (r << m_cache_bits)) & mask};
    m_cache = r >> (bits - m_cache_bits);
    m_cache_bits += 64 - bits;
    return ret;
}

// Uniform draw from 0 to n - 1 by rejection, for n of at least 1. For n = 5 three bits are drawn
// and 5, 6 and 7 are thrown away; taking a remainder instead would favour small values. More than
// half of the draws are accepted on average.
uint64_t QuickRandom::RandRange(uint64_t n) noexcept
{
    const unsigned bits = std::bit_width(n - 1);
    if (bits == 0) return 0;
    while (true) {
        const uint64_t r{bits == 64 ? Next64() : RandBits(bits)};
        if (r < n) return r;
    }
}

// Draws a rank and walks to the member with that rank. The set must not be empty.
DepGraphIndex QuickRandom::RandMember(const SetType& set) noexcept
{
    uint64_t k{RandRange(set.Count())};
    for (const DepGraphIndex pos : set) {
        if (k-- == 0) return pos;
    }
    return set.First(); // not reached: k < Count()
}

// ---------------------------------------------------------------------------
// Spanning-forest search

namespace {

/** A FIFO over a ring buffer that grows to twice its capacity plus two. */
template <typename T>
class RingQueue
{
    std::vector<T> m_buf;
    size_t m_head{0};
    size_t m_size{0};

public:
    size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    T& operator[](size_t i) noexcept { return m_buf[(m_head + i) % m_buf.size()]; }
    void push_back(const T& value)
    {
        // Also covers the first push: the buffer grows from 0 to 2 places before the modulo below,
        // which would otherwise divide by zero.
        if (m_size == m_buf.size()) {
            std::vector<T> grown(m_buf.size() * 2 + 2);
            // Copies in queue order, not buffer order, so that the head can restart at 0.
            for (size_t i = 0; i < m_size; ++i) grown[i] = (*this)[i];
            m_buf = std::move(grown);
            m_head = 0;
        }
        m_buf[(m_head + m_size) % m_buf.size()] = value;
        ++m_size;
    }
    // The caller must make sure that the queue is not empty.
    T pop_front() noexcept
    {
        T value{m_buf[m_head]};
        m_head = (m_head + 1) % m_buf.size();
        --m_size;
        return value;
    }
};

// Refinement work for one chunk: the pivot is a member of the chunk in slot, and the direction bit
// selects whether to look for upper parts with or without it.
struct RefineItem {
    unsigned flags{0}; // bit 0: direction; bit 1: the other direction was tried
    DepGraphIndex pivot{0};
    uint8_t slot{0};
};

constexpr int NO_SLOT{-1};

/** State of one search: a spanning forest of active dependencies whose trees
 *  are the chunks. Slots hold either a live chunk or the upper part of one
 *  active dependency. */
class ChunkForest
{
    struct TxData {
        SetType parents;
        SetType children;
        SetType active_children;
        uint8_t slot{0};
        // Only meaningful for children in active_children; names the slot holding the upper part
        // of that dependency.
        std::array<uint8_t, SetType::MAX_SIZE> saved_slot{}; // by child position
    };

    const DependencyGraph& m_depgraph;
    // Held by reference like the graph, so both must outlive the forest.
    const TieBreakFn& m_tie_break;
    QuickRandom m_rng;
    uint64_t m_cost{0};
    SetType m_transactions;
    std::array<TxData, SetType::MAX_SIZE> m_tx;
    std::array<SetWithFee, SetType::MAX_SIZE> m_slots;
    // Direct parents, and below direct children, of a chunk's members that lie outside the chunk.
    // Kept current for live slots only.
    std::array<SetType, SetType::MAX_SIZE> m_out_parents;
    std::array<SetType, SetType::MAX_SIZE> m_out_children;
    SetType m_live;
    SetType m_queued;
    RingQueue<uint8_t> m_work;
    RingQueue<RefineItem> m_refine;

    // A slot sits in the queue at most once; m_queued mirrors the content of m_work. A queued slot
    // may stop being live later, so consumers check m_live after popping.
    void Enqueue(unsigned slot)
    {
        if (m_queued[slot]) return;
        m_work.push_back(slot);
        m_queued.Set(slot);
    }

    unsigned PopWork() noexcept
    {
        const unsigned slot{m_work.pop_front()};
        m_queued.Reset(slot);
        return slot;
    }

    /** Swaps the element just pushed to the back into a uniformly drawn place. */
    template <typename Q>
    void ShuffleLast(Q& queue) noexcept
    {
        const size_t j{m_rng.RandRange(queue.size())};
        if (j != queue.size() - 1) std::swap(queue[j], queue[queue.size() - 1]);
    }

    void QueueLiveShuffled()
    {
        for (const unsigned slot : m_live) {
            Enqueue(slot);
            ShuffleLast(m_work);
        }
    }

    // Needed after a split: an outside transaction may be a parent or child of both halves, so the
    // unions cannot be divided by subtraction.
    void RecomputeOutside(unsigned slot) noexcept
    {
        SetType parents, children;
        for (const DepGraphIndex tx : m_slots[slot].transactions) {
            parents |= m_tx[tx].parents;
            children |= m_tx[tx].children;
        }
        m_out_parents[slot] = parents - m_slots[slot].transactions;
        m_out_children[slot] = children - m_slots[slot].transactions;
    }

    /** Adds delta to the upper part of every active dependency inside chunk
     *  whose upper part holds member. */
    void GrowUpperParts(unsigned chunk, DepGraphIndex member, const SetWithFee& delta) noexcept
    {
        for (const DepGraphIndex tx : m_slots[chunk].transactions) {
            for (const DepGraphIndex child : m_tx[tx].active_children) {
                SetWithFee& upper{m_slots[m_tx[tx].saved_slot[child]]};
                if (upper.transactions[member]) {
                    upper.transactions |= delta.transactions;
                    upper.feerate += delta.feerate;
                }
            }
        }
    }

    // Exact reverse of GrowUpperParts, for a tree that has been cut off at member.
    void ShrinkUpperParts(unsigned chunk, DepGraphIndex member, const SetWithFee& delta) noexcept
    {
        for (const DepGraphIndex tx : m_slots[chunk].transactions) {
            for (const DepGraphIndex child : m_tx[tx].active_children) {
                SetWithFee& upper{m_slots[m_tx[tx].saved_slot[child]]};
                if (upper.transactions[member]) {
                    upper.transactions -= delta.transactions;
                    upper.feerate -= delta.feerate;
                }
            }
        }
    }

    // Merges two different chunks into the slot of the child's chunk; the parent's slot stops
    // being live and from then on describes the new dependency.
    void Activate(DepGraphIndex parent, DepGraphIndex child) noexcept
    {
        const unsigned upper{m_tx[parent].slot};
        const unsigned lower{m_tx[child].slot};
        const SetWithFee upper_set{m_slots[upper]};
        const SetWithFee lower_set{m_slots[lower]};
        // Both updates must run before the chunks are merged and before the new dependency is
        // marked active. Otherwise they would walk the wrong half, or enlarge the new dependency's
        // own upper part.
        GrowUpperParts(upper, parent, lower_set);
        GrowUpperParts(lower, child, upper_set);
        for (const DepGraphIndex tx : upper_set.transactions) m_tx[tx].slot = lower;
        SetWithFee& merged{m_slots[lower]};
        merged.transactions |= upper_set.transactions;
        merged.feerate += upper_set.feerate;
        m_out_parents[lower] = (m_out_parents[upper] | m_out_parents[lower]) - merged.transactions;
        m_out_children[lower] = (m_out_children[upper] | m_out_children[lower]) - merged.transactions;
        // The upper slot keeps its old contents: exactly the upper part of the new dependency.
        m_tx[parent].saved_slot[child] = upper;
        m_tx[parent].active_children.Set(child);
        m_live.Reset(upper);
        m_cost += 10 * merged.transactions.Count() - 9;
    }

    /** Cuts the active dependency parent -> child; returns (upper slot, lower slot). */
    std::pair<unsigned, unsigned> Deactivate(DepGraphIndex parent, DepGraphIndex child) noexcept
    {
        const unsigned chunk{m_tx[child].slot};
        const unsigned upper{m_tx[parent].saved_slot[child]};
        const unsigned size_before{m_slots[chunk].transactions.Count()};
        m_live.Set(upper);
        // The upper part was kept current during all later merges, so subtracting it leaves
        // exactly the lower chunk. The cut dependency's slot becomes the live slot of the upper
        // chunk.
        m_slots[chunk].transactions -= m_slots[upper].transactions;
        m_slots[chunk].feerate -= m_slots[upper].feerate;
        m_tx[parent].active_children.Reset(child);
        for (const DepGraphIndex tx : m_slots[upper].transactions) m_tx[tx].slot = upper;
        const SetWithFee upper_set{m_slots[upper]};
        const SetWithFee lower_set{m_slots[chunk]};
        // Each half is walked separately: dependencies whose upper part reached across the cut
        // through parent or child lose the other side.
        ShrinkUpperParts(upper, parent, lower_set);
        ShrinkUpperParts(chunk, child, upper_set);
        RecomputeOutside(upper);
        RecomputeOutside(chunk);
        m_cost += 11 * size_before - 3;
        return {upper, chunk};
    }

    /** The parent chunk to join above chunk, or NO_SLOT. */
    int LowestParentChunk(unsigned chunk) noexcept
    {
        int best{NO_SLOT};
        FeeFraction best_rate{m_slots[chunk].feerate};
        uint64_t best_key{0};
        SetType todo{m_out_parents[chunk]};
        while (todo.Any()) {
            const unsigned candidate{m_tx[todo.First()].slot};
            // Removing the whole candidate makes sure each parent chunk is compared once, however
            // many dependencies lead to it.
            todo -= m_slots[candidate].transactions;
            m_cost += 8;
            const auto cmp{FeeRateCompare(m_slots[candidate].feerate, best_rate)};
            if (cmp > 0) continue;
            const uint64_t key{m_rng.Next64()};
            // Among equal rates the largest random key wins, which gives an unbiased pick without
            // collecting the candidates first. A key of 0 is enough for the first one.
            if (cmp < 0 || key >= best_key) {
                best = candidate;
                best_rate = m_slots[candidate].feerate;
                best_key = key;
            }
        }
        return best;
    }

    /** The child chunk to join below chunk, or NO_SLOT. */
    int HighestChildChunk(unsigned chunk) noexcept
    {
        int best{NO_SLOT};
        FeeFraction best_rate{m_slots[chunk].feerate};
        uint64_t best_key{0};
        SetType todo{m_out_children[chunk]};
        while (todo.Any()) {
            const unsigned candidate{m_tx[todo.First()].slot};
            todo -= m_slots[candidate].transactions;
            m_cost += 8;
            const auto cmp{FeeRateCompare(m_slots[candidate].feerate, best_rate)};
            if (cmp < 0) continue;
            const uint64_t key{m_rng.Next64()};
            if (cmp > 0 || key >= best_key) {
                best = candidate;
                best_rate = m_slots[candidate].feerate;
                best_key = key;
            }
        }
        return best;
    }

    /** Joins chunk upper above chunk lower along a random dependency between
     *  them; returns the joined slot, or NO_SLOT when none links them. */
    int Join(unsigned upper, unsigned lower) noexcept
    {
        const SetType& upper_txs{m_slots[upper].transactions};
        const SetType& lower_txs{m_slots[lower].transactions};
        uint64_t count{0};
        // Counts the dependencies first, so that one draw selects uniformly among them and the
        // walk below finds it by rank.
        for (const DepGraphIndex tx : upper_txs) count += (m_tx[tx].children & lower_txs).Count();
        m_cost += 2 * upper_txs.Count();
        if (count == 0) return NO_SLOT;
        uint64_t k{m_rng.RandRange(count)};
        unsigned walked{0};
        for (const DepGraphIndex tx : upper_txs) {
            ++walked;
            const SetType into{m_tx[tx].children & lower_txs};
            if (k < into.Count()) {
                for (const DepGraphIndex child : into) {
                    if (k-- == 0) {
                        m_cost += 3 * walked + 5;
                        Activate(tx, child);
                        // Activate keeps the lower slot, so this is the slot that was passed as
                        // lower.
                        return m_tx[child].slot;
                    }
                }
            }
            k -= into.Count();
        }
        return NO_SLOT; // not reached
    }

    /** Joins chunk with its lowest parent chunks as long as one is found. */
    unsigned JoinParents(unsigned chunk) noexcept
    {
        while (true) {
            const int parent{LowestParentChunk(chunk)};
            if (parent == NO_SLOT) return chunk;
            const int joined{Join(parent, chunk)};
            if (joined == NO_SLOT) return chunk;
            chunk = joined;
        }
    }

    // Here the chunk is the upper side, so it moves to the child's slot on every join; callers
    // must continue with the returned slot.
    unsigned JoinChildren(unsigned chunk) noexcept
    {
        while (true) {
            const int child{HighestChildChunk(chunk)};
            if (child == NO_SLOT) return chunk;
            const int joined{Join(chunk, child)};
            if (joined == NO_SLOT) return chunk;
            chunk = joined;
        }
    }

    /** Orders two candidates for emission: true when a should come after b. */
    bool EmitsAfter(const FeeFraction& rate_a, DepGraphIndex a, const FeeFraction& rate_b, DepGraphIndex b) const
    {
        const auto cmp{FeeRateCompare(rate_a, rate_b)};
        if (cmp != 0) return cmp < 0;
        if (rate_a.size != rate_b.size) return rate_a.size > rate_b.size;
        const int tie{m_tie_break(a, b)};
        if (tie != 0) return tie > 0;
        return a < b;
    }

    // The member that the callback ranks greatest stands for the whole chunk when chunks tie on
    // rate and size.
    DepGraphIndex Representative(unsigned slot) const
    {
        const SetType& txs{m_slots[slot].transactions};
        DepGraphIndex best{txs.First()};
        for (const DepGraphIndex tx : txs) {
            if (tx != best && m_tie_break(tx, best) > 0) best = tx;
        }
        return best;
    }

public:
    // Starts with every transaction as its own chunk. Slots are numbered densely from 0,
    // independent of the positions, which may have holes.
    ChunkForest(const DependencyGraph& depgraph, uint64_t seed, const TieBreakFn& tie_break)
        : m_depgraph{depgraph}, m_tie_break{tie_break}, m_rng{seed}, m_transactions{depgraph.Positions()}
    {
        uint64_t links{0};
        for (const DepGraphIndex tx : m_transactions) {
            m_tx[tx].parents = depgraph.DirectParents(tx);
            links += m_tx[tx].parents.Count();
            for (const DepGraphIndex parent : m_tx[tx].parents) m_tx[parent].children.Set(tx);
        }
        unsigned slot{0};
        for (const DepGraphIndex tx : m_transactions) {
            m_slots[slot] = SetWithFee{SetType::Singleton(tx), depgraph.FeeRate(tx)};
            m_tx[tx].slot = slot;
            m_out_parents[slot] = m_tx[tx].parents;
            m_out_children[slot] = m_tx[tx].children;
            ++slot;
        }
        m_live = SetType::Fill(slot);
        m_cost += 87 * uint64_t{slot} + 4 * links;
    }

    uint64_t Cost() const noexcept { return m_cost; }

    // Adds transactions in the old order, joining each with parent chunks of equal or lower rate.
    // If that order is topological, every remaining parent chunk ends up with a strictly higher
    // rate than its children; if not, RepairOrder must follow.
    void Adopt(std::span<const DepGraphIndex> old_linearization) noexcept
    {
        for (const DepGraphIndex tx : old_linearization) JoinParents(m_tx[tx].slot);
    }

    // Joins chunks until no child chunk has a rate equal to or above that of a parent chunk.
    void RepairOrder()
    {
        const bool only_down{m_rng.RandBool()};
        m_cost += 20 * uint64_t{m_live.Count()};
        QueueLiveShuffled();
        SetType joined;
        while (!m_work.empty()) {
            const unsigned chunk{PopWork()};
            m_cost += 28;
            if (!m_live[chunk]) continue;
            // A misplaced dependency is visible from both of its ends, so looking one way from
            // each untouched chunk is enough. A joined chunk has a new rate and can conflict on
            // either side, so it checks both.
            const bool up_ok{joined[chunk] || !only_down};
            const bool down_ok{joined[chunk] || only_down};
            const bool up_first{m_rng.RandBool()};
            for (int attempt = 0; attempt < 2; ++attempt) {
                const bool up{(attempt == 0) == up_first};
                if (up ? !up_ok : !down_ok) continue;
                int result{NO_SLOT};
                if (up) {
                    const int parent{LowestParentChunk(chunk)};
                    if (parent != NO_SLOT) result = Join(parent, chunk);
                } else {
                    const int child{HighestChildChunk(chunk)};
                    if (child != NO_SLOT) result = Join(chunk, child);
                }
                if (result == NO_SLOT) continue;
                Enqueue(result);
                joined.Set(result);
                break;
            }
        }
    }

    /** Splits chunks at dependencies whose upper part is better than the
     *  whole. Returns whether the work ran out (rather than the budget). */
    bool Improve(uint64_t budget)
    {
        QueueLiveShuffled();
        m_cost += 13 * uint64_t{m_work.size()};
        while (true) {
            int chunk{NO_SLOT};
            unsigned pops{0};
            while (!m_work.empty()) {
                const unsigned slot{PopWork()};
                ++pops;
                if (m_live[slot]) {
                    chunk = slot;
                    break;
                }
            }
            m_cost += pops + 4;
            if (chunk == NO_SLOT) return true;

            const SetWithFee& whole{m_slots[chunk]};
            DepGraphIndex best_parent{0}, best_child{0};
            uint64_t best_key{0};
            bool found{false};
            for (const DepGraphIndex tx : whole.transactions) {
                for (const DepGraphIndex child : m_tx[tx].active_children) {
                    // Only an upper part strictly better than the whole gains from a split; equal
                    // ones are left for RefineStep.
                    if (!(m_slots[m_tx[tx].saved_slot[child]].feerate >> whole.feerate)) continue;
                    const uint64_t key{m_rng.Next64()};
                    if (key >= best_key) {
                        best_key = key;
                        best_parent = tx;
                        best_child = child;
                        found = true;
                    }
                }
            }
            m_cost += 8 * uint64_t{whole.transactions.Count()} + 9;
            if (found) {
                auto [upper, lower]{Deactivate(best_parent, best_child)};
                // The upper part also has a parent in the lower part, so the two cannot be ordered
                // as separate chunks. Rejoining them with lower on top restores the same chunk
                // with a different tree, which may offer other splits.
                if (m_out_parents[upper].Overlaps(m_slots[lower].transactions)) {
                    lower = Join(lower, upper);
                } else {
                    // The upper chunk now has a higher rate and may beat its parents, while the
                    // lower one has dropped and may fall behind its children.
                    Enqueue(JoinParents(upper));
                    lower = JoinChildren(lower);
                }
                Enqueue(lower);
            }
            if (m_work.empty()) return true;
            // Checked only between complete steps, so the chunk order is consistent on return and
            // the cost can exceed the budget by one step.
            if (m_cost >= budget) return false;
        }
    }

    void StartRefine()
    {
        for (const unsigned slot : m_live) {
            RefineItem item;
            item.pivot = m_rng.RandMember(m_slots[slot].transactions);
            item.flags = m_rng.RandBool();
            item.slot = slot;
            m_refine.push_back(item);
            ShuffleLast(m_refine);
        }
        m_cost += 18 * uint64_t{m_refine.size()};
    }

    bool RefineDone() const noexcept { return m_refine.empty(); }

    /** One step of splitting chunks at equal-fee-rate upper parts, so that
     *  every chunk ends up minimal. */
    void RefineStep()
    {
        const RefineItem item{m_refine.pop_front()};
        const unsigned chunk{item.slot};
        const SetWithFee& whole{m_slots[chunk]};
        const bool want_without_pivot{(item.flags & 1) != 0};
        bool any{false}, found{false};
        uint64_t best_key{0};
        DepGraphIndex best_parent{0}, best_child{0};
        for (const DepGraphIndex tx : whole.transactions) {
            for (const DepGraphIndex child : m_tx[tx].active_children) {
                const SetWithFee& upper{m_slots[m_tx[tx].saved_slot[child]]};
                if (FeeRateCompare(upper.feerate, whole.feerate) < 0) continue;
                any = true;
                if (upper.transactions[item.pivot] == want_without_pivot) continue;
                // Setting the low bit keeps the key above 0, so the first candidate always passes
                // the strict comparison.
                const uint64_t key{m_rng.Next64() | 1};
                if (key > best_key) {
                    best_key = key;
                    best_parent = tx;
                    best_child = child;
                    found = true;
                }
            }
        }
        m_cost += 11 * uint64_t{whole.transactions.Count()} + 11;
        // No equal-rate upper part exists, so the chunk is finished and leaves the queue.
        if (!any) return;
        if (!found) {
            // Flips the direction and marks the first one as tried: flags 0 become 3 and 1 become
            // 2. After both directions fail for this pivot, the chunk is dropped.
            if (!(item.flags & 2)) m_refine.push_back(RefineItem{item.flags ^ 3, item.pivot, item.slot});
            return;
        }
        const auto [upper, lower]{Deactivate(best_parent, best_child)};
        // The halves depend on each other in a circle, so they are rejoined the other way round
        // and the search goes on with the same pivot and flags.
        if (m_out_parents[upper].Overlaps(m_slots[lower].transactions)) {
            const int joined{Join(lower, upper)};
            m_refine.push_back(RefineItem{item.flags, item.pivot, static_cast<uint8_t>(joined)});
            m_cost += 7;
            return;
        }
        // The half with the pivot keeps its progress; the other half gets a new pivot and a fresh
        // direction.
        RefineItem upper_item, lower_item;
        if (want_without_pivot) {
            // The pivot went with the lower part.
            upper_item.slot = upper;
            upper_item.pivot = m_rng.RandMember(m_slots[upper].transactions);
            upper_item.flags = m_rng.RandBool();
            lower_item = RefineItem{item.flags, item.pivot, static_cast<uint8_t>(lower)};
        } else {
            upper_item = RefineItem{item.flags, item.pivot, static_cast<uint8_t>(upper)};
            lower_item.slot = lower;
            lower_item.pivot = m_rng.RandMember(m_slots[lower].transactions);
            lower_item.flags = m_rng.RandBool();
        }
        m_refine.push_back(upper_item);
        m_refine.push_back(lower_item);
        if (m_rng.RandBool()) std::swap(m_refine[m_refine.size() - 2], m_refine[m_refine.size() - 1]);
        m_cost += 24;
    }

    // Emits whole chunks, best ready one first, and within a chunk the best ready transaction
    // first. It relies on the chunks not depending on each other in a circle, since such chunks
    // would never become ready.
    std::vector<DepGraphIndex> Emit() const
    {
        std::vector<DepGraphIndex> result;
        result.reserve(m_transactions.Count());
        std::array<unsigned, SetType::MAX_SIZE> tx_waiting{};
        std::array<unsigned, SetType::MAX_SIZE> chunk_waiting{};
        for (const DepGraphIndex tx : m_transactions) {
            tx_waiting[tx] = m_tx[tx].parents.Count();
            // Counts dependencies from outside rather than distinct parents, matching the
            // decrement made for each dependency below.
            chunk_waiting[m_tx[tx].slot] += (m_tx[tx].parents - m_slots[m_tx[tx].slot].transactions).Count();
        }
        struct ChunkCand {
            unsigned slot;
            DepGraphIndex rep;
        };
        const auto chunk_after = [&](const ChunkCand& a, const ChunkCand& b) {
            return EmitsAfter(m_slots[a.slot].feerate, a.rep, m_slots[b.slot].feerate, b.rep);
        };
        const auto tx_after = [&](DepGraphIndex a, DepGraphIndex b) {
            return EmitsAfter(m_depgraph.FeeRate(a), a, m_depgraph.FeeRate(b), b);
        };
        std::priority_queue<ChunkCand, std::vector<ChunkCand>, decltype(chunk_after)> chunks{chunk_after};
        std::priority_queue<DepGraphIndex, std::vector<DepGraphIndex>, decltype(tx_after)> txs{tx_after};
        for (const unsigned slot : m_live) {
            if (chunk_waiting[slot] == 0) chunks.push({slot, Representative(slot)});
        }
        while (!chunks.empty()) {
            const unsigned slot{chunks.top().slot};
            chunks.pop();
            const SetType& members{m_slots[slot].transactions};
            for (const DepGraphIndex tx : members) {
                if (tx_waiting[tx] == 0) txs.push(tx);
            }
            // Drained completely before the next chunk is opened, which keeps the members of a
            // chunk adjacent.
            while (!txs.empty()) {
                const DepGraphIndex tx{txs.top()};
                txs.pop();
                result.push_back(tx);
                for (const DepGraphIndex child : m_tx[tx].children) {
                    --tx_waiting[child];
                    if (members[child]) {
                        if (tx_waiting[child] == 0) txs.push(child);
                    } else {
                        // The child is not queued itself; it is picked up through tx_waiting once
                        // its own chunk is opened.
                        const unsigned other{m_tx[child].slot};
                        if (--chunk_waiting[other] == 0) chunks.push({other, Representative(other)});
                    }
                }
            }
        }
        return result;
    }
};

} // namespace

// The repair stage ignores the budget, so even a budget of 0 yields a full order. optimal is set
// only if refinement runs out of work while the cost is still below the budget.
LinearizationResult SearchLinearization(const DependencyGraph& depgraph, uint64_t budget, uint64_t seed,
                                        const TieBreakFn& tie_break, std::span<const DepGraphIndex> old_linearization,
                                        bool old_is_topological)
{
    ChunkForest forest{depgraph, seed, tie_break};
    if (!old_linearization.empty()) {
        forest.Adopt(old_linearization);
        if (!old_is_topological) forest.RepairOrder();
    } else {
        forest.RepairOrder();
    }
    bool optimal{false};
    // Improve also returns true when its last step used up the budget, hence the second cost
    // check.
    if (forest.Cost() < budget && forest.Improve(budget) && forest.Cost() < budget) {
        forest.StartRefine();
        while (forest.Cost() < budget) {
            if (forest.RefineDone()) {
                optimal = true;
                break;
            }
            forest.RefineStep();
        }
    }
    return LinearizationResult{forest.Cost(), optimal, forest.Emit()};
}

// ---------------------------------------------------------------------------
// Post-linearization

namespace {

/** One pass of group merging; backward passes walk from the end, with
 *  descendant sets and negated fees. */
void PostLinearizePass(const DependencyGraph& depgraph, std::span<DepGraphIndex> linearization, bool backward)
{
    struct Group {
        SetType members;
        SetType deps;
        FeeFraction feerate;
        std::vector<DepGraphIndex> list; // creator first, then what it absorbed
    };
    std::vector<Group> groups; // in walking order, earliest first
    groups.reserve(linearization.size());
    const size_t n{linearization.size()};
    for (size_t step = 0; step < n; ++step) {
        const DepGraphIndex tx{linearization[backward ? n - 1 - step : step]};
        FeeFraction rate{depgraph.FeeRate(tx)};
        // With negated fees the strict comparison moves low-rate groups towards the end, while the
        // merging logic stays the same for both directions.
        if (backward) rate.fee = -rate.fee;
        groups.push_back(Group{SetType::Singleton(tx), backward ? depgraph.Descendants(tx) : depgraph.Ancestors(tx), rate, {tx}});
        size_t k{groups.size() - 1};
        // The new group moves ahead past every worse group it does not depend on and absorbs those
        // it does. Every round either swaps or erases, and both leave it at index k - 1.
        while (k > 0 && groups[k].feerate >> groups[k - 1].feerate) {
            Group& before{groups[k - 1]};
            // deps includes the group's own members, but groups are disjoint, so an overlap means
            // a real dependency.
            if (before.members.Overlaps(groups[k].deps)) {
                Group& self{groups[k]};
                self.members |= before.members;
                self.deps |= before.deps;
                self.feerate += before.feerate;
                self.list.insert(self.list.end(), before.list.begin(), before.list.end());
                groups.erase(groups.begin() + (k - 1));
            } else {
                std::swap(groups[k - 1], groups[k]);
            }
            --k;
        }
    }
    // Write back against the walking direction, latest group first.
    size_t place{0};
    for (auto group{groups.rbegin()}; group != groups.rend(); ++group) {
        for (const DepGraphIndex tx : group->list) {
            // In a forward pass the creator is written behind what it absorbed: parent A and child
            // B give the list {B, A}, and filling from the end restores A, B.
            linearization[backward ? place : n - 1 - place] = tx;
            ++place;
        }
    }
}

} // namespace

// Works in place, so the forward pass refines the order left by the backward one. The input must
// be topological; groups trade places only when independent, so the result is too.
void PostLinearizeTwoPass(const DependencyGraph& depgraph, std::span<DepGraphIndex> linearization)
{
    PostLinearizePass(depgraph, linearization, /*backward=*/true);
    PostLinearizePass(depgraph, linearization, /*backward=*/false);
}

} // namespace cluster_linearize
