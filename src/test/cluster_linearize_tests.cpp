/*
 * Checks the ordering of transaction clusters from the graph up: dependency bookkeeping, chunking
 * by fee rate, the random source, the budgeted search and the post-pass. The search tests build a
 * DependencyGraph with InsertEntry, link positions with AddParents, run SearchLinearization and
 * compare order, cost and the optimal flag. Exact costs are pinned where a seed fixes them;
 * batches of random graphs are checked by properties, or against BestDiagram, which tries each
 * permutation. A change to the draw sequence or to the cost steps shifts the pinned numbers even
 * if the orders stay right.
 */
#include <cluster_linearize.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

using namespace cluster_linearize;

namespace {

// Negative puts a first, positive puts b first, and zero is left for equal positions; the reversed
// comparator further down swaps the signs.
const TieBreakFn BY_POSITION{[](DepGraphIndex a, DepGraphIndex b) { return a < b ? -1 : (a > b ? 1 : 0); }};

/** A random acyclic graph of n transactions: each may depend on earlier ones. */
DependencyGraph RandomGraph(std::mt19937_64& rng, unsigned n, unsigned dep_percent)
{
    DependencyGraph graph;
    for (unsigned i = 0; i < n; ++i) {
        // Fee and size are drawn in separate statements, which fixes their order; the pinned
        // results below depend on the graph taking the same draws.
        const int64_t fee{static_cast<int64_t>(rng() % 1000)};
        const int32_t size{static_cast<int32_t>(1 + rng() % 100)};
        graph.InsertEntry({fee, size});
    }
    // The entries exist by now, so positions 0 to n - 1 can be named. Parents have lower positions
    // than their child, which rules out cycles.
    for (unsigned child = 1; child < n; ++child) {
        SetType parents;
        for (unsigned parent = 0; parent < child; ++parent) {
            if (rng() % 100 < dep_percent) parents.Set(parent);
        }
        graph.AddParents(parents, child);
    }
    return graph;
}

/** The best diagram over all topological orders. */
std::vector<FeeFraction> BestDiagram(const DependencyGraph& graph)
{
    // next_permutation ends when it wraps round to ascending order, so the list has to start out
    // ascending or some orders would be missed.
    std::vector<DepGraphIndex> order;
    for (const DepGraphIndex pos : graph.Positions()) order.push_back(pos);
    std::vector<FeeFraction> best;
    bool have{false};
    do {
        // In a do-while loop, continue jumps to the condition, so a rejected order still moves on
        // to the next permutation.
        if (!IsTopological(graph, order)) continue;
        auto diagram{ChunkLinearization(graph, order)};
        // Diagrams are only partially ordered, and one that cannot be compared with best does not
        // replace it. The flag lets the first valid order in without a comparison against an empty
        // diagram.
        if (!have || CompareFeeDiagrams(diagram, best) > 0) {
            best = std::move(diagram);
            have = true;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    return best;
}

} // namespace

TEST(DependencyGraph, ReusesHolesAndTrimsTrailingEntries)
{
    DependencyGraph graph;
    for (int i = 0; i < 3; ++i) graph.InsertEntry({1, 1});
    graph.RemovePositions(SetType::Singleton(1));
    // Position 1 is a hole in the middle, so the range stays 3 while position 2 is in use.
    // Removing 2 later trims the end: the range drops to 2 and the next insert gets position 2.
    EXPECT_EQ(graph.PositionRange(), 3u);
    EXPECT_EQ(graph.InsertEntry({2, 2}), 1u); // the hole is reused
    graph.RemovePositions(SetType::Singleton(2));
    EXPECT_EQ(graph.PositionRange(), 2u);
    EXPECT_EQ(graph.InsertEntry({3, 3}), 2u); // appended
    // Full width is an edge case of its own, since shifting a 64-bit word by 64 is undefined in
    // C++.
    EXPECT_EQ(SetType::Fill(64).Count(), 64u);
    EXPECT_TRUE(SetType::Fill(0).None());
}

TEST(DependencyGraph, KeepsClosureThroughRemovedMiddle)
{
    DependencyGraph graph;
    const auto a{graph.InsertEntry({1, 1})}, b{graph.InsertEntry({1, 1})}, c{graph.InsertEntry({1, 1})};
    graph.AddParents(SetType::Singleton(a), b);
    graph.AddParents(SetType::Singleton(b), c);
    // Direct parents are the reduced relation: a is an ancestor of c but is reached through b, so
    // it is not listed.
    EXPECT_EQ(graph.DirectParents(c), SetType::Singleton(b));
    EXPECT_TRUE(graph.Ancestors(c)[a]);
    const DependencyGraph before{graph};
    graph.AddParents(SetType::Singleton(a), c); // already an ancestor: nothing changes
    EXPECT_TRUE(graph == before);
    SetType ac{SetType::Singleton(a) | SetType::Singleton(c)};
    EXPECT_TRUE(graph.IsConnected(ac));
    graph.RemovePositions(SetType::Singleton(b));
    EXPECT_EQ(graph.DirectParents(c), SetType::Singleton(a));
    EXPECT_TRUE(graph.IsAcyclic());
}

TEST(Chunking, MergesRisingFeeRates)
{
    DependencyGraph graph;
    for (const auto& f : {FeeFraction{3, 1}, FeeFraction{1, 1}, FeeFraction{5, 1}}) graph.InsertEntry(f);
    const std::vector<DepGraphIndex> lin{0, 1, 2};
    // Trace: 1 after 3 starts a new chunk; 5 beats 1 and joins it as fee 6 over size 2, rate 3.
    // That equals the first chunk's rate and is not higher, so merging stops at two chunks.
    EXPECT_EQ(ChunkLinearization(graph, lin), (std::vector<FeeFraction>{{3, 1}, {6, 2}}));
    const auto info{ChunkLinearizationInfo(graph, lin)};
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[1].transactions, SetType::Singleton(1) | SetType::Singleton(2));

    DependencyGraph equal;
    equal.InsertEntry({2, 1});
    equal.InsertEntry({2, 1});
    EXPECT_EQ(ChunkLinearization(equal, std::vector<DepGraphIndex>{0, 1}).size(), 2u); // equal rates stay apart

    const std::vector<FeeFraction> chunks{{6, 2}, {3, 1}, {1, 1}};
    // Sizes add up along a run of equal rates and start over when the rate changes: 6/2 and 3/1
    // both have rate 3, giving 2 and 2 + 1 = 3, then 1/1 gives 1.
    EXPECT_EQ(EqualFeeratePrefixSizes(chunks), (std::vector<int32_t>{2, 3, 1}));
}

TEST(QuickRandom, IsDeterministicAndInRange)
{
    QuickRandom a{42}, b{42}, c{43};
    for (int i = 0; i < 100; ++i) EXPECT_EQ(a.Next64(), b.Next64());
    EXPECT_NE(a.Next64(), c.Next64());
    for (int i = 0; i < 1000; ++i) {
        EXPECT_LT(a.RandRange(7), 7u);
        EXPECT_LT(a.RandBits(5), 32u);
    }
    EXPECT_EQ(a.RandRange(1), 0u);
}

TEST(QuickRandom, DrawsTheFixedSequenceOfItsSeed)
{
    // SplitMix64 of 1234567 gives the state words 6457827717110365317 and
    // 3203168211198807973; the values below follow from them.
    QuickRandom rng{1234567};
    EXPECT_EQ(rng.Next64(), 15769203264901220522ULL);
    EXPECT_EQ(rng.Next64(), 3267596636534650564ULL);
    // Cached bits are used up before a new word is drawn, low bits first.
    EXPECT_EQ(rng.RandBits(63), 2931582560325206773ULL);
    // The 63-bit draw left one bit cached, so this takes that bit and one from a new word. The 63
    // bits then left serve the next call exactly, and RandBits(1) has to draw again.
    EXPECT_EQ(rng.RandBits(2), 0u);
    EXPECT_EQ(rng.RandBits(63), 7642914279886135443ULL);
    EXPECT_EQ(rng.RandBits(1), 0u);
    std::vector<uint64_t> below;
    for (int i = 0; i < 8; ++i) below.push_back(rng.RandRange(6));
    EXPECT_EQ(below, (std::vector<uint64_t>{0, 4, 4, 3, 3, 4, 0, 1}));
    EXPECT_EQ(rng.RandRange(1), 0u);
    EXPECT_EQ(rng.RandRange((uint64_t{1} << 63) + 1), 5300688612668613203ULL);
}

TEST(SearchLinearization, SingleTransactionCostSequence)
{
    DependencyGraph graph;
    graph.InsertEntry({5, 10});
    const std::vector<DepGraphIndex> old{0};
    // A step begins while the cost so far is below the budget and then runs to its end, so the
    // cost can pass the budget: 88 admits the step from 87 to 122. The stages add 35, 18 and 22 to
    // the setup's 87, reaching 162. The optimal flag needs a budget above the final cost, hence
    // false at 162 and true at 163.
    const struct {
        uint64_t budget;
        uint64_t cost;
        bool optimal;
    } cases[]{{0, 87, false}, {87, 87, false}, {88, 122, false}, {122, 122, false},
              {123, 140, false}, {141, 162, false}, {162, 162, false}, {163, 162, true}, {1000, 162, true}};
    for (const auto& c : cases) {
        const auto result{SearchLinearization(graph, c.budget, 7, BY_POSITION, old, true)};
        EXPECT_EQ(result.cost, c.cost) << c.budget;
        EXPECT_EQ(result.optimal, c.optimal) << c.budget;
        EXPECT_EQ(result.linearization, old);
    }
}

TEST(SearchLinearization, CostsOfJoiningAndSplitting)
{
    // a -> b and a -> c; adopting the order a, b, c joins all three, and
    // the search then cuts b off again: every cost constant shows up once.
    DependencyGraph graph;
    graph.InsertEntry({1, 1});
    graph.InsertEntry({2, 1});
    graph.InsertEntry({10, 1});
    graph.AddParents(SetType::Singleton(0), 1);
    graph.AddParents(SetType::Singleton(0), 2);
    const std::vector<DepGraphIndex> old{0, 1, 2};
    // From 339 the stages add 81, 30, 22, 36 and 55, giving 420, 450, 472, 508 and 563. Order {0,
    // 2, 1} is there even at budget 0, since b and c both wait for a alone and c pays more. The
    // best chunks are a with c at 11/2, then b at 2/1.
    const struct {
        uint64_t budget;
        uint64_t cost;
        bool optimal;
        std::vector<DepGraphIndex> linearization;
    } cases[]{
        {0, 339, false, {0, 2, 1}},    // setup and adoption run whatever the budget
        {340, 420, false, {0, 2, 1}},  // one turn of phase 1, which cuts the chunk
        {421, 450, false, {0, 2, 1}},
        {451, 472, false, {0, 2, 1}},  // phase 1 ran out of work, at the budget
        {473, 508, false, {0, 2, 1}},  // phase 2 started only
        {563, 563, false, {0, 2, 1}},
        {564, 563, true, {0, 2, 1}},
    };
    for (const auto& c : cases) {
        const auto result{SearchLinearization(graph, c.budget, 3, BY_POSITION, old, true)};
        EXPECT_EQ(result.cost, c.cost) << c.budget;
        EXPECT_EQ(result.optimal, c.optimal) << c.budget;
        EXPECT_EQ(result.linearization, c.linearization) << c.budget;
    }

    // Without an old order the topological repair runs: 87 + 20 + 28, then as above.
    DependencyGraph single;
    single.InsertEntry({5, 10});
    // These tests pass true as the last argument where the old order already respects the
    // dependencies; an empty or shuffled one goes with false. The repair brings the cost to 135,
    // and the single-transaction stages of 35, 18 and 22 bring it to 210.
    const auto repaired{SearchLinearization(single, 1000, 3, BY_POSITION, {}, false)};
    EXPECT_EQ(repaired.cost, 210u);
    EXPECT_TRUE(repaired.optimal);

    // Equal fee rates: phase 2 splits the chunk, straight away or after
    // trying the other direction, depending on the seed.
    DependencyGraph equal;
    equal.InsertEntry({1, 1});
    equal.InsertEntry({1, 1});
    equal.AddParents(SetType::Singleton(0), 1);
    // The two paths differ by 33. Sixteen seeds are enough to meet both, and a third cost would
    // show up in the set.
    std::set<uint64_t> costs;
    for (uint64_t seed = 0; seed < 16; ++seed) {
        const auto result{SearchLinearization(equal, 1000, seed, BY_POSITION, std::vector<DepGraphIndex>{0, 1}, true)};
        EXPECT_TRUE(result.optimal);
        EXPECT_EQ(result.linearization, (std::vector<DepGraphIndex>{0, 1}));
        costs.insert(result.cost);
    }
    EXPECT_EQ(costs, (std::set<uint64_t>{388, 421}));
}

TEST(SearchLinearization, OrdersSmallCases)
{
    DependencyGraph independent;
    independent.InsertEntry({1, 1});
    independent.InsertEntry({2, 1});
    EXPECT_EQ(SearchLinearization(independent, 10000, 1, BY_POSITION, {}, false).linearization,
              (std::vector<DepGraphIndex>{1, 0}));

    DependencyGraph ties;
    ties.InsertEntry({1, 1});
    ties.InsertEntry({1, 1});
    // Equal rate and size: the smaller under the tie-break order comes first.
    EXPECT_EQ(SearchLinearization(ties, 10000, 1, BY_POSITION, {}, false).linearization,
              (std::vector<DepGraphIndex>{0, 1}));
    const TieBreakFn reversed{[](DepGraphIndex a, DepGraphIndex b) { return a > b ? -1 : (a < b ? 1 : 0); }};
    EXPECT_EQ(SearchLinearization(ties, 10000, 1, reversed, {}, false).linearization,
              (std::vector<DepGraphIndex>{1, 0}));

    // Equal rates: the smaller size first, whatever the tie-break says.
    DependencyGraph sizes;
    sizes.InsertEntry({2, 2});
    sizes.InsertEntry({1, 1});
    EXPECT_EQ(SearchLinearization(sizes, 10000, 1, BY_POSITION, {}, false).linearization,
              (std::vector<DepGraphIndex>{1, 0}));
    EXPECT_EQ(SearchLinearization(sizes, 10000, 1, reversed, {}, false).linearization,
              (std::vector<DepGraphIndex>{1, 0}));

    // Equal chunks {0, 3} and {1, 2} go by their greatest members, 3 and 2.
    DependencyGraph pairs;
    for (const auto& f : {FeeFraction{1, 1}, FeeFraction{1, 1}, FeeFraction{3, 1}, FeeFraction{3, 1}}) pairs.InsertEntry(f);
    pairs.AddParents(SetType::Singleton(0), 3);
    pairs.AddParents(SetType::Singleton(1), 2);
    // Both chunks are worth 4 over size 2, so rate and size cannot decide. Going by least members
    // would put {0, 3} first instead.
    EXPECT_EQ(SearchLinearization(pairs, 10000, 1, BY_POSITION, {}, false).linearization,
              (std::vector<DepGraphIndex>{1, 2, 0, 3}));

    DependencyGraph cpfp;
    cpfp.InsertEntry({1, 1});
    cpfp.InsertEntry({3, 1});
    cpfp.AddParents(SetType::Singleton(0), 1);
    const auto result{SearchLinearization(cpfp, 10000, 1, BY_POSITION, {}, false)};
    EXPECT_EQ(result.linearization, (std::vector<DepGraphIndex>{0, 1}));
    EXPECT_EQ(ChunkLinearization(cpfp, result.linearization), (std::vector<FeeFraction>{{4, 2}}));
    EXPECT_TRUE(result.optimal);
}

TEST(SearchLinearization, PinnedResultsOfARandomCluster)
{
    // Costs and orders follow from the seed through the fixed draw sequence.
    std::mt19937_64 rng{2024};
    const auto graph{RandomGraph(rng, 16, 25)};
    const std::vector<DepGraphIndex> expected{1, 3, 0, 7, 2, 6, 10, 12, 13, 9, 15, 4, 8, 14, 5, 11};
    const struct {
        uint64_t budget, seed, cost;
        bool optimal;
    } cases[]{{3000, 1, 3176, false}, {3000, 2, 3191, false}, {1'000'000, 1, 3928, true}, {1'000'000, 2, 3943, true}};
    // Seeds alter the cost but not the order. At budget 3000 the expected order is already in
    // place though not yet proven optimal: the search stops at 3176 or 3191, just past the budget.
    for (const auto& c : cases) {
        const auto result{SearchLinearization(graph, c.budget, c.seed, BY_POSITION, {}, false)};
        EXPECT_EQ(result.cost, c.cost) << c.budget << " " << c.seed;
        EXPECT_EQ(result.optimal, c.optimal) << c.budget << " " << c.seed;
        EXPECT_EQ(result.linearization, expected) << c.budget << " " << c.seed;
    }

    // All fee rates equal: the work is phase 2 splitting chunks down to single transactions.
    std::mt19937_64 deps_rng{5};
    DependencyGraph equal;
    for (unsigned i = 0; i < 16; ++i) equal.InsertEntry({1, 1});
    for (unsigned child = 1; child < 16; ++child) {
        SetType parents;
        for (unsigned parent = 0; parent < child; ++parent) {
            if (deps_rng() % 100 < 30) parents.Set(parent);
        }
        equal.AddParents(parents, child);
    }
    // Parents have lower positions, so ascending order is valid, and with equal rates and sizes
    // the tie-break by position settles on it for each seed.
    std::vector<DepGraphIndex> in_order(16);
    for (unsigned i = 0; i < 16; ++i) in_order[i] = i;
    for (const auto& [seed, cost] : {std::pair<uint64_t, uint64_t>{1, 10073}, {2, 6863}, {3, 7511}}) {
        const auto result{SearchLinearization(equal, 1'000'000, seed, BY_POSITION, {}, false)};
        EXPECT_EQ(result.cost, cost) << seed;
        EXPECT_TRUE(result.optimal);
        EXPECT_EQ(result.linearization, in_order);
    }
}

TEST(SearchLinearization, TopologicalForAnyBudgetAndDeterministic)
{
    std::mt19937_64 rng{1234};
    for (int round = 0; round < 200; ++round) {
        const unsigned n{1 + static_cast<unsigned>(rng() % 64)};
        const auto graph{RandomGraph(rng, n, 1 + rng() % 30)};
        // A shuffled, usually non-topological old order.
        std::vector<DepGraphIndex> old;
        for (const DepGraphIndex pos : graph.Positions()) old.push_back(pos);
        // std::shuffle may give different orders in different standard libraries, so this test
        // pins no order or cost; it compares repeated runs and checks properties.
        std::shuffle(old.begin(), old.end(), rng);
        for (const uint64_t budget : {uint64_t{0}, uint64_t{1000}, uint64_t{75000}}) {
            const uint64_t seed{rng()};
            const auto result{SearchLinearization(graph, budget, seed, BY_POSITION, old, false)};
            ASSERT_TRUE(IsTopological(graph, result.linearization));
            // The setup alone uses up a zero budget, before optimality can be shown.
            if (budget == 0) {
                EXPECT_FALSE(result.optimal);
            }
            const auto again{SearchLinearization(graph, budget, seed, BY_POSITION, old, false)};
            EXPECT_EQ(again.linearization, result.linearization);
            EXPECT_EQ(again.cost, result.cost);
            std::vector<DepGraphIndex> post{result.linearization};
            PostLinearizeTwoPass(graph, post);
            ASSERT_TRUE(IsTopological(graph, post));
            // Post-linearization never makes the diagram worse.
            EXPECT_TRUE(CompareFeeDiagrams(ChunkLinearization(graph, post), ChunkLinearization(graph, result.linearization)) >= 0);
        }
    }
}

TEST(SearchLinearization, OptimalAgainstExhaustiveSearch)
{
    std::mt19937_64 rng{99};
    for (int round = 0; round < 150; ++round) {
        // Mostly mid-sized clusters of sparse to dense dependencies; a few of 9.
        const unsigned n{round < 140 ? 2 + static_cast<unsigned>(rng() % 7) : 9};
        // Brute force goes through n! orders: sizes 2 to 8 need at most 40,320, and the ten rounds
        // of 9 need 362,880 each.
        const auto graph{RandomGraph(rng, n, round < 140 ? 1 + rng() % 60 : 50)};
        const auto best{BestDiagram(graph)};
        const auto result{SearchLinearization(graph, 1'000'000, rng(), BY_POSITION, {}, false)};
        ASSERT_TRUE(result.optimal);
        ASSERT_TRUE(IsTopological(graph, result.linearization));
        // Diagrams are compared, not orders, because several orders can share the best diagram.
        EXPECT_EQ(CompareFeeDiagrams(ChunkLinearization(graph, result.linearization), best), std::partial_ordering::equivalent)
            << "round " << round;
    }
}

TEST(PostLinearizeTwoPass, MovesBetterIndependentTransactionsForward)
{
    DependencyGraph independent;
    independent.InsertEntry({1, 1});
    independent.InsertEntry({2, 1});
    std::vector<DepGraphIndex> lin{0, 1};
    PostLinearizeTwoPass(independent, lin);
    EXPECT_EQ(lin, (std::vector<DepGraphIndex>{1, 0}));

    DependencyGraph chain;
    chain.InsertEntry({1, 1});
    chain.InsertEntry({3, 1});
    chain.AddParents(SetType::Singleton(0), 1);
    lin = {0, 1};
    PostLinearizeTwoPass(chain, lin);
    EXPECT_EQ(lin, (std::vector<DepGraphIndex>{0, 1}));

    // The child pulls its parent ahead of the independent (3, 1); the two
    // groups then have equal rates and keep their places.
    DependencyGraph mixed;
    mixed.InsertEntry({1, 1});
    mixed.InsertEntry({5, 1});
    mixed.InsertEntry({3, 1});
    mixed.AddParents(SetType::Singleton(0), 1);
    lin = {0, 2, 1};
    PostLinearizeTwoPass(mixed, lin);
    // Group {0, 1} has fee 6 over size 2, rate 3, the same as transaction 2.
    EXPECT_EQ(lin, (std::vector<DepGraphIndex>{0, 1, 2}));

    // Only a strictly higher rate moves a group: equal rates stay put.
    DependencyGraph equal;
    for (int i = 0; i < 3; ++i) equal.InsertEntry({1, 1});
    equal.AddParents(SetType::Singleton(0), 1);
    lin = {0, 2, 1};
    PostLinearizeTwoPass(equal, lin);
    EXPECT_EQ(lin, (std::vector<DepGraphIndex>{0, 2, 1}));
}
