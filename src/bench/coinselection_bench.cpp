// The coin-selection solvers, each beside the plain work it is made of: the
// exhaustive searches per step beside enumerating subsets, the knapsack
// beside drawing its coin flips, single random draw beside a shuffle and a
// bounded min-heap of the same amounts.

#include <wallet/coinselection.h>

#include <policy/feerate.h>
#include <random/random.h>
#include <test/util/coin_groups.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

using namespace wallet;

namespace {

// Even amounts, so an odd target is never met exactly and the searches run
// to their step limit.
std::vector<CAmount> EvenAmounts(size_t count, uint64_t spread)
{
    FastRandomContext rng(true);
    std::vector<CAmount> amounts;
    for (size_t i = 0; i < count; ++i) amounts.push_back(2 * (5000 + static_cast<CAmount>(rng.UniformBelow(spread))));
    return amounts;
}

CAmount OddHalf(const std::vector<CAmount>& amounts)
{
    CAmount total = 0;
    for (CAmount a : amounts) total += a;
    return total / 2 | 1;
}

void PerStep(benchmark::State& state, int64_t steps)
{
    state.counters["s_per_step"] = benchmark::Counter(static_cast<double>(steps),
                                                      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void CoinSelectionBnB(benchmark::State& state)
{
    FastRandomContext rng(true);
    SelectionParams params{.m_rng = rng};
    test::CoinMaker maker{params};
    const std::vector<CAmount> amounts = EvenAmounts(static_cast<size_t>(state.range(0)), 50000);
    std::vector<OutputGroup> groups = maker.Groups(amounts);
    const CAmount target = OddHalf(amounts);
    for (auto _ : state) {
        const auto res = SolveBranchAndBound(groups, target, 0, 400000);
        if (res) state.SkipWithError("an exact match was found");
    }
    PerStep(state, SEARCH_STEP_LIMIT);
}
BENCHMARK(CoinSelectionBnB)->Arg(100)->Arg(1000)->ArgName("groups");

void CoinSelectionMinimumWeight(benchmark::State& state)
{
    FastRandomContext rng(true);
    SelectionParams params{.m_rng = rng};
    test::CoinMaker maker{params};
    const std::vector<CAmount> amounts = EvenAmounts(static_cast<size_t>(state.range(0)), 50000);
    std::vector<OutputGroup> groups;
    FastRandomContext sizes(true);
    for (CAmount a : amounts) groups.push_back(maker.Group(a, 40 + static_cast<int32_t>(sizes.UniformBelow(uint64_t{200}))));
    const CAmount target = OddHalf(amounts);
    for (auto _ : state) {
        const auto res = SolveMinimumWeight(groups, target, 50000, 4000000);
        if (!res) state.SkipWithError("no selection");
    }
    PerStep(state, SEARCH_STEP_LIMIT);
}
BENCHMARK(CoinSelectionMinimumWeight)->Arg(100)->Arg(1000)->ArgName("groups");

// Every subset of 17 of the same amounts, sums kept by Gray code.
void SubsetSumEnumerate17(benchmark::State& state)
{
    const std::vector<CAmount> amounts = EvenAmounts(17, 50000);
    const CAmount target = OddHalf(amounts) / 8 * 2;
    for (auto _ : state) {
        CAmount sum = 0;
        uint32_t gray = 0;
        int64_t hits = 0;
        for (uint32_t i = 1; i < (uint32_t{1} << 17); ++i) {
            const int bit = __builtin_ctz(i);
            gray ^= uint32_t{1} << bit;
            sum += (gray >> bit & 1) ? amounts[bit] : -amounts[bit];
            hits += sum == target;
        }
        benchmark::DoNotOptimize(hits);
    }
    PerStep(state, int64_t{1} << 17);
}
BENCHMARK(SubsetSumEnumerate17);

// 1,000 groups, some below their fee, all of them below target + change
// target and no exact subset: two full subset searches of 1,000 repetitions.
std::vector<OutputGroup> KnapsackGroups(SelectionParams& params)
{
    params.m_target_fee_rate = FeeRate(2, 1);
    test::CoinMaker maker{params};
    FastRandomContext rng(true);
    std::vector<OutputGroup> groups;
    for (int i = 0; i < 1000; ++i) {
        const CAmount value = i % 10 == 0 ? 2 * static_cast<CAmount>(rng.UniformBelow(uint64_t{60}))
                                          : 2 * (1000 + static_cast<CAmount>(rng.UniformBelow(uint64_t{20000})));
        groups.push_back(maker.Group(value, 68));
    }
    return groups;
}

void CoinSelectionKnapsack(benchmark::State& state)
{
    FastRandomContext rng(true);
    SelectionParams params{.m_rng = rng};
    std::vector<OutputGroup> groups = KnapsackGroups(params);
    for (auto _ : state) {
        const auto res = KnapsackSolver(groups, 1'000'001, 2'000'000, rng, 400000);
        if (!res) state.SkipWithError("no selection");
    }
}
BENCHMARK(CoinSelectionKnapsack)->Unit(benchmark::kMillisecond);

// The coin flips of one knapsack run: N repetitions of one per group.
void RandomBits1000xN(benchmark::State& state)
{
    FastRandomContext rng(true);
    const int64_t draws = 1000 * state.range(0);
    for (auto _ : state) {
        uint64_t ones = 0;
        for (int64_t i = 0; i < draws; ++i) ones += rng.RandomBit();
        benchmark::DoNotOptimize(ones);
    }
}
BENCHMARK(RandomBits1000xN)->Arg(2000)->Unit(benchmark::kMillisecond);

// 10,000 groups of which about 1,470 fit the budget, against a target out of
// reach: every group is drawn and most are evicted again.
constexpr int SRD_GROUPS{10000};
constexpr int32_t SRD_BUDGET{400000};

void CoinSelectionSrd(benchmark::State& state)
{
    FastRandomContext rng(true);
    SelectionParams params{.m_rng = rng};
    test::CoinMaker maker{params};
    const std::vector<CAmount> amounts = EvenAmounts(SRD_GROUPS, 100000);
    const std::vector<OutputGroup> groups = maker.Groups(amounts);
    CAmount total = 0;
    for (CAmount a : amounts) total += a;
    for (auto _ : state) {
        const auto res = SolveSingleRandomDraw(groups, total, 0, rng, SRD_BUDGET);
        if (res) state.SkipWithError("the goal was reached");
    }
}
BENCHMARK(CoinSelectionSrd)->Unit(benchmark::kMicrosecond);

void ShufflePriorityQueue10000(benchmark::State& state)
{
    FastRandomContext rng(true);
    std::vector<CAmount> amounts = EvenAmounts(SRD_GROUPS, 100000);
    const size_t fits = SRD_BUDGET / 272;
    for (auto _ : state) {
        std::shuffle(amounts.begin(), amounts.end(), rng);
        std::priority_queue<CAmount, std::vector<CAmount>, std::greater<CAmount>> heap;
        for (CAmount a : amounts) {
            heap.push(a);
            if (heap.size() > fits) heap.pop();
        }
        benchmark::DoNotOptimize(heap.top());
    }
}
BENCHMARK(ShufflePriorityQueue10000)->Unit(benchmark::kMicrosecond);

} // namespace
