/*
 * Checks that fee filter values snap to a fixed ladder of levels, with the choice between a level
 * and the one below it left to chance. The first test reads the ladder directly, while the others
 * draw many times and judge the set or the share of outcomes. The last one has four threads draw
 * from a single quantizer.
 */
#include <policy/fee_filter.h>

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <thread>
#include <vector>

TEST(FeeFilterQuantizer, LadderFromHalfTheIncrementalRate)
{
    const FeeFilterQuantizer quantizer{FeeRate{100, 1000}};
    const std::set<double>& levels{quantizer.Levels()};
    ASSERT_EQ(levels.size(), 130u);
    EXPECT_EQ(*levels.begin(), 0.0);
    EXPECT_EQ(*std::next(levels.begin()), 50.0);
    EXPECT_EQ(static_cast<CAmount>(*levels.rbegin()), 9'936'506);
    // Half of a rate below 2 per kvB truncates below 1: the ladder starts at 1.
    for (const CAmount low : {0, 1, 3}) {
        const FeeFilterQuantizer small{FeeRate{low, 1000}};
        EXPECT_EQ(*std::next(small.Levels().begin()), 1.0) << low;
    }
}

TEST(FeeFilterQuantizer, RoundsToALevelOrTheOneBelow)
{
    FeeFilterQuantizer quantizer{FeeRate{100, 1000}};
    struct Case {
        CAmount input;
        std::set<CAmount> allowed;
    };
    // Input at or below 0 has no lower level to fall to, and input above the top level can only
    // give the top. 30 lies between 0 and 50, so either may come back.
    const Case cases[]{
        {0, {0}},
        {-7, {0}},
        {30, {0, 50}},
        {50, {0, 50}},
        {55, {50, 55}},
        {MAX_MONEY, {9'936'506}},
    };
    for (const Case& c : cases) {
        std::set<CAmount> seen;
        for (int i = 0; i < 300; ++i) seen.insert(quantizer.Quantize(c.input));
        // Both outcomes show up in 300 draws unless only one is possible.
        EXPECT_EQ(seen, c.allowed) << c.input;
    }
}

TEST(FeeFilterQuantizer, ConcurrentCallersShareOneQuantizer)
{
    FeeFilterQuantizer quantizer{FeeRate{1000, 1000}};
    std::vector<std::thread> threads;
    std::vector<int> lowered(4, 0);
    for (size_t t = 0; t < lowered.size(); ++t) {
        threads.emplace_back([&, t] {
            // 600 falls between the levels 550 and 605. Each thread adds to its own element, so
            // the counters need no lock.
            for (int i = 0; i < 3000; ++i) lowered[t] += quantizer.Quantize(600) < 600;
        });
    }
    for (auto& thread : threads) thread.join();
    // Two in three are lowered; far from either end with 12000 draws.
    int total{0};
    for (const int n : lowered) total += n;
    EXPECT_GT(total, 7000);
    EXPECT_LT(total, 9000);
}
