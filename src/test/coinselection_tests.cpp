/*
 * Checks coin selection from single groups up to whole solvers, comparing answers with hand-worked
 * tables and, at the end, with brute force. A maker prices outputs at the rates in the shared
 * parameters and packs them into groups; solvers take a list of groups and return a result, which
 * is then checked for its inputs, waste, weight and target. The rates must therefore be set before
 * a group is built. A failed solve carries either an empty text, meaning no selection fits, or the
 * maximum-weight message. Most randomness comes from fixed-key contexts, so the drawn cases repeat
 * from run to run.
 */
#include <wallet/coinselection.h>

#include <consensus/amount.h>
#include <logging/logging.h>
#include <policy/feerate.h>
#include <random/random.h>
#include <test/util/coin_groups.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

// Solvers fail with this text when the weight budget got in the way and with an empty text
// otherwise, so the tables below use it to tell the two kinds of failure apart.
const std::string MAX_WEIGHT_TEXT{"The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs"};

class CoinSelection : public ::testing::Test
{
protected:
    // Declaration order matters here: params is initialised from rng and maker from params, and
    // members are constructed in the order they are declared. Tests change the rates in params
    // after maker exists and expect the next group to be priced at the new rates.
    FastRandomContext rng{true};
    SelectionParams params{.m_rng = rng};
    test::CoinMaker maker{params};

    // A result of `count` inputs of 1000 whose excess over the target, and
    // so its waste at zero fee rates, is `waste`.
    SelectionResult ResultWithWaste(int count, CAmount waste)
    {
        // The target is set below the inputs by the wanted waste. For a count of 3 and a waste of
        // 100 it is 2900 against inputs of 3000, which leaves an excess of 100.
        SelectionResult result(1000 * count - waste, SolverKind::Knapsack);
        for (int i = 0; i < count; ++i) result.AddGroup(maker.Group(1000, 68));
        // No change can reach a smallest change of MAX_MONEY, so no change output is formed and
        // the whole excess counts as waste.
        result.ComputeWaste(MAX_MONEY, 0, 0);
        return result;
    }
};

std::string ErrorText(const util::Result<SelectionResult>& res) { return util::ResultErrorText(res).source_text; }

// The nominal values of a result's inputs, largest first.
std::vector<CAmount> Values(const SelectionResult& result)
{
    std::vector<CAmount> values;
    for (const auto& output : result.GetInputSet()) values.push_back(output->Value());
    // Sorting through reverse iterators gives descending order. The input set makes no promise
    // about values being in order, so the tables list their expected values largest first and
    // compare directly.
    std::sort(values.rbegin(), values.rend());
    return values;
}

// Keeps the iteration order of the input set. Unlike the values, outpoints tell apart two inputs
// of the same amount, which the repeatability and thread tests need.
std::vector<COutPoint> Outpoints(const SelectionResult& result)
{
    std::vector<COutPoint> outpoints;
    for (const auto& output : result.GetInputSet()) outpoints.push_back(output->outpoint);
    return outpoints;
}

// Checks a solver's answer against a table row: the nominal values chosen,
// or, when none are, the failure text. True when there is a result to inspect.
bool AnswerIs(const util::Result<SelectionResult>& res, const std::vector<CAmount>& chosen, const std::string& error,
              SolverKind solver, CAmount target)
{
    // An empty list of chosen values stands for an expected failure, so a row can't express a
    // successful but empty selection. The error text is compared even when it is empty, which
    // catches a weight message given for a plain lack of funds.
    if (chosen.empty()) {
        EXPECT_FALSE(res);
        EXPECT_EQ(ErrorText(res), error);
        return false;
    }
    EXPECT_TRUE(res) << ErrorText(res);
    // The ASSERT macros return without a value and can't be used in a function returning bool.
    // This check takes their place and keeps the lines below from dereferencing a failed result.
    if (!res) return false;
    EXPECT_EQ(Values(*res), chosen);
    EXPECT_EQ(res->GetSolver(), solver);
    EXPECT_EQ(res->GetTarget(), target);
    return true;
}

} // namespace

// ---- Groups ----------------------------------------------------------------

TEST_F(CoinSelection, AddCoinPricesWeightsAndTotalsEachOutput)
{
    // The rates are 10 and 3 units per byte, so an input of 68 bytes costs 680 now and 204 in the
    // long term. Its weight is four times its size, 272.
    params.m_target_fee_rate = FeeRate(10, 1);
    params.m_long_term_rate = FeeRate(3, 1);
    struct Row {
        int32_t input_bytes;
        CAmount long_term_fee;
        int32_t weight;
    };
    // A size that cannot be computed adds no weight and no long-term fee; size 0 adds a fee of 0.
    for (const Row& row : {Row{-1, 0, 0}, Row{0, 0, 0}, Row{68, 204, 272}}) {
        SCOPED_TRACE(row.input_bytes);
        OutputGroup group(params);
        auto output = maker.Output(5000, row.input_bytes);
        group.AddCoin(output, 0, 0);
        EXPECT_EQ(output->long_term_fee, row.long_term_fee);
        EXPECT_EQ(group.m_long_term_fee_total, row.long_term_fee);
        EXPECT_EQ(group.m_total_weight, row.weight);
        EXPECT_EQ(group.m_fee_total, row.input_bytes > 0 ? 10 * row.input_bytes : 0);
        EXPECT_EQ(group.m_effective_total, 5000 - group.m_fee_total);
    }

    // Two different outputs show how each total is combined. Fees add up as 680 + 1000, long-term
    // fees as 204 + 300 and weights as 272 + 400. Depth takes the minimum of 3 and 1, ancestors
    // are summed as 2 + 3, descendants take the maximum of 7 and 4, and a single foreign output
    // clears m_all_from_me.
    OutputGroup group(params);
    group.AddCoin(maker.Output(5000, 68, /*depth=*/3, /*from_me=*/true), 2, 7);
    group.AddCoin(maker.Output(7000, 100, /*depth=*/1, /*from_me=*/false), 3, 4);
    EXPECT_EQ(group.m_coins.size(), 2u);
    EXPECT_EQ(group.m_total_value, 12000);
    EXPECT_EQ(group.m_fee_total, 1680);
    EXPECT_EQ(group.m_effective_total, 12000 - 1680);
    EXPECT_EQ(group.m_long_term_fee_total, 504);
    EXPECT_EQ(group.m_total_weight, 672);
    EXPECT_EQ(group.m_min_depth, 1);
    EXPECT_EQ(group.m_ancestor_sum, 5u);
    EXPECT_EQ(group.m_max_descendants, 7u);
    EXPECT_FALSE(group.m_all_from_me);
}

TEST_F(CoinSelection, PassesFilterByKindOfGroupAndChainLimits)
{
    struct Row {
        bool from_me;
        int32_t depth;
        uint64_t ancestors, descendants;
        bool passes;
    };
    // The limits are inclusive: 5 ancestors with 8 descendants pass, while 6 ancestors or 9
    // descendants fail. A depth of 5 is enough for an own group but not for a foreign one, which
    // needs 6.
    const EligibilityFilter filter{.min_depth_own = 1, .min_depth_foreign = 6, .ancestor_limit = 5, .descendant_limit = 8};
    for (const Row& row : {Row{true, 1, 0, 0, true}, Row{true, 0, 0, 0, false}, Row{false, 5, 0, 0, false},
                           Row{false, 6, 0, 0, true}, Row{true, 9, 5, 8, true}, Row{true, 9, 6, 0, false},
                           Row{true, 9, 0, 9, false}}) {
        OutputGroup group(params);
        group.AddCoin(maker.Output(1000, 68, row.depth, row.from_me), row.ancestors, row.descendants);
        EXPECT_EQ(group.PassesFilter(filter), row.passes) << row.from_me << " " << row.depth << " " << row.ancestors;
    }
    // The group's depth is its shallowest output's, and one foreign output makes it foreign.
    OutputGroup group(params);
    // The depths are chosen so that both rules are needed for the refusal. A minimum depth of 2
    // would pass as an own group, and a depth of 9 would pass even as a foreign one.
    group.AddCoin(maker.Output(1000, 68, 9, true), 0, 0);
    group.AddCoin(maker.Output(1000, 68, 2, false), 0, 0);
    EXPECT_FALSE(group.PassesFilter(filter));
}

TEST_F(CoinSelection, SelectionAmountIsNominalWhenRecipientsPayTheFee)
{
    // At 10 units per byte the fee is 680, so an output of 500 is worth -180. The flag changes
    // between the two groups, and the first still reports -180 afterwards: a group keeps the
    // setting it was built with. Its effective total is computed either way.
    params.m_target_fee_rate = FeeRate(10, 1);
    const OutputGroup effective = maker.Group(500, 68);
    params.m_subtract_fee_outputs = true;
    const OutputGroup nominal = maker.Group(500, 68);
    EXPECT_EQ(effective.GetSelectionAmount(), -180);
    EXPECT_EQ(nominal.m_effective_total, -180);
    EXPECT_EQ(nominal.GetSelectionAmount(), 500);
}

TEST_F(CoinSelection, FilingKeepsEmptyAndNonPositiveGroupsOutOfThePositiveLists)
{
    // With a fee of 680 per input, the values 680, 100 and 1000 give effective amounts of 0, -580
    // and 320. Only the last is positive, so zero falls on the same side as negative.
    params.m_target_fee_rate = FeeRate(10, 1);
    struct Row {
        const char* name;
        CAmount value; // 0: no outputs
        bool insert_positive, insert_mixed;
        size_t positive, mixed;
    };
    for (const Row& row : {Row{"empty", 0, true, true, 0, 0}, Row{"zero", 680, true, true, 0, 1},
                           Row{"negative", 100, true, true, 0, 1}, Row{"positive", 1000, true, true, 1, 1},
                           Row{"positive, mixed only", 1000, false, true, 0, 1},
                           Row{"positive, positive only", 1000, true, false, 1, 0}}) {
        SCOPED_TRACE(row.name);
        TypedGroups typed;
        OutputGroup group(params);
        if (row.value != 0) group.AddCoin(maker.Output(row.value, 68), 0, 0);
        typed.Add(group, OutputType::BECH32, row.insert_positive, row.insert_mixed);
        // An empty group must not even create an entry for its type, so the map itself is checked
        // rather than the lengths of its lists.
        if (row.value == 0) {
            EXPECT_TRUE(typed.by_type.empty());
            continue;
        }
        ASSERT_EQ(typed.by_type.count(OutputType::BECH32), 1u);
        // The list of the type and the combined list must agree here, since only one group has
        // been filed.
        for (const GroupLists* lists : {&typed.by_type.at(OutputType::BECH32), &typed.all_types}) {
            EXPECT_EQ(lists->positive_groups.size(), row.positive);
            EXPECT_EQ(lists->mixed_groups.size(), row.mixed);
        }
    }
    // Every type has its own lists; all_types holds them all.
    TypedGroups typed;
    typed.Add(maker.Group(1000, 68), OutputType::BECH32, true, true);
    typed.Add(maker.Group(2000, 68), OutputType::LEGACY, true, true);
    EXPECT_EQ(typed.by_type.size(), 2u);
    EXPECT_EQ(typed.all_types.positive_groups.size(), 2u);
    EXPECT_EQ(typed.by_type.at(OutputType::LEGACY).positive_groups.size(), 1u);
}

TEST(EligibilityFilter, OrdersFieldByField)
{
    // The first differing field decides. c sorts after b because 7 exceeds 6, although its later
    // limits are smaller, and d sorts first because of its 0. a and b differ only in the last
    // flag, where false comes before true.
    const EligibilityFilter a{1, 6, 25, 25}, b{1, 6, 25, 25, true}, c{1, 7, 0, 0}, d{0, 100, 100, 100};
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(d, a);
    // The filter is the map key, so the repeated a collapses into one entry and three remain. b
    // stays separate from a, which shows that the flag is part of the key.
    EXPECT_EQ(GroupsByFilter({{a, {}}, {b, {}}, {c, {}}, {a, {}}}).size(), 3u);
}

// ---- Results ---------------------------------------------------------------

TEST_F(CoinSelection, ChangeAmountAtItsThresholds)
{
    struct Row {
        const char* name;
        bool subtract_fee;
        CAmount inputs, target, smallest_change, change_fee, change;
    };
    // Change is the input amount less target and change fee, and it counts only if it is positive
    // and at least the smallest change. 10000 - 7000 - 1000 gives exactly 2000 and is kept; a
    // target one higher gives 1999 and becomes 0. With nominal values the fee is not taken off,
    // which leaves 3000.
    for (const Row& row : {
             Row{"exactly the smallest change", false, 10000, 7000, 2000, 1000, 2000},
             Row{"one below", false, 10000, 7001, 2000, 1000, 0},
             Row{"zero, smallest 0", false, 10000, 9000, 0, 1000, 0},
             Row{"zero, smallest negative", false, 10000, 9000, -5, 1000, 0},
             Row{"nominal values pay no change fee", true, 10000, 7000, 2000, 1000, 3000},
         }) {
        SCOPED_TRACE(row.name);
        params.m_subtract_fee_outputs = row.subtract_fee;
        SelectionResult result(row.target, SolverKind::Knapsack);
        result.AddGroup(maker.Group(row.inputs, 68));
        EXPECT_EQ(result.ChangeAmount(row.smallest_change, row.change_fee), row.change);
    }
}

TEST_F(CoinSelection, WasteCountsInputCostsAndChangeCostOrExcess)
{
    // Each input costs 680 - 272 = 408 more now than later, so the two inputs bring 816 of waste
    // to every sum on this result below.
    params.m_target_fee_rate = FeeRate(10, 1);
    params.m_long_term_rate = FeeRate(4, 1);
    // Two inputs of 68 bytes: 680 now, 272 later each; effective 19320 + 9320.
    SelectionResult result(20000, SolverKind::BranchAndBound);
    result.AddGroup(maker.Group(20000, 68));
    result.AddGroup(maker.Group(10000, 68));
    EXPECT_EQ(result.SelectedEffectiveValue(), 28640);

    // Change would be 28640 - 20000 - 100 = 8540. That reaches a smallest change of 1000, so the
    // change cost is added, but not the 9000 of the next call, where the excess of 8640 is added
    // instead.
    result.ComputeWaste(/*smallest_change=*/1000, /*change_cost=*/300, /*change_fee=*/100);
    EXPECT_EQ(result.GetWaste(), 816 + 300);

    // No change output: the whole excess is waste.
    result.ComputeWaste(/*smallest_change=*/9000, /*change_cost=*/300, /*change_fee=*/100);
    EXPECT_EQ(result.GetWaste(), 816 + 8640);

    // A change of exactly 0 also takes the excess (0), not the change cost.
    SelectionResult exact(8640, SolverKind::BranchAndBound);
    // Absorbing adds the targets too: 8640 + 20000 = 28640, exactly the effective value of the
    // inputs, so the excess is 0.
    exact.Absorb(result);
    exact.ComputeWaste(0, 300, 0);
    EXPECT_EQ(exact.GetWaste(), 816);

    // The bump-fee discount lowers the waste and is replaced, not added.
    result.ApplyBumpFeeDiscount(50);
    // Had the two discounts been added, 90 would come off the waste instead of 40. The waste has
    // to be computed again afterwards for the new discount to show.
    result.ApplyBumpFeeDiscount(40);
    result.ComputeWaste(1000, 300, 100);
    EXPECT_EQ(result.GetWaste(), 816 - 40 + 300);

    // Spending now at a lower rate than later gives negative waste.
    params.m_target_fee_rate = FeeRate(1, 1);
    params.m_long_term_rate = FeeRate(20, 1);
    // One input of 100 bytes costs 100 now and 2000 later. Its effective value of 900 equals the
    // target, so there is no excess and the waste is -1900.
    SelectionResult cheap(900, SolverKind::BranchAndBound);
    cheap.AddGroup(maker.Group(1000, 100));
    cheap.ComputeWaste(MAX_MONEY, 0, 0);
    EXPECT_EQ(cheap.GetWaste(), (100 - 2000) + 0);
}

TEST_F(CoinSelection, SumsCarryTheBumpFeeDiscount)
{
    params.m_target_fee_rate = FeeRate(1, 1);
    auto a = maker.Output(5000, 100);
    auto b = maker.Output(3000, 100);
    // The bump fees are set after pricing, and the effective values stay at 4900 + 2900 = 7800.
    // The discount of 30 then raises the effective sum to 7830 and lowers the bump fees from 120
    // to 90, so both sums must apply it.
    a->ancestor_bump_fees = 70;
    b->ancestor_bump_fees = 50;
    SelectionResult result(1000, SolverKind::Manual);
    result.AddCoinSet(OutputSet{a, b}, false);
    EXPECT_EQ(result.SelectedNominalValue(), 8000);
    EXPECT_EQ(result.SelectedEffectiveValue(), 7800);
    EXPECT_EQ(result.TotalBumpFees(), 120);
    result.ApplyBumpFeeDiscount(30);
    EXPECT_EQ(result.SelectedEffectiveValue(), 7830);
    EXPECT_EQ(result.TotalBumpFees(), 90);
}

TEST_F(CoinSelection, InputWeightOfGroupsAndCoinSets)
{
    SelectionResult result(0, SolverKind::Manual);
    // A coin set counts a size that cannot be computed as 0.
    result.AddCoinSet(OutputSet{maker.Output(1000, -1), maker.Output(1000, 50)}, true);
    EXPECT_EQ(result.GetInputWeight(), 200);
    EXPECT_EQ(result.ChangeAmount(0, 500), 2000); // nominal values: the recipients pay
    // This group was built without the fee being subtracted from recipients, and adding it
    // switches the whole result to effective values. The change becomes 3000 - 500 = 2500, where
    // before the fee of 500 was left out. Its 25 bytes add a weight of 100.
    result.AddGroup(maker.Group(1000, 25));
    EXPECT_EQ(result.GetInputWeight(), 300);
    EXPECT_EQ(result.ChangeAmount(0, 500), 2500); // the group counts effective values
    result.ComputeWaste(0, 0, 0);
    // Clearing drops the inputs and their weight but keeps solver and target, so the result still
    // describes the same payment.
    result.ClearInputs();
    EXPECT_TRUE(result.GetInputSet().empty());
    EXPECT_EQ(result.GetInputWeight(), 0);
    EXPECT_EQ(result.GetSolver(), SolverKind::Manual);
    EXPECT_EQ(result.GetTarget(), 0);
}

TEST_F(CoinSelection, OrderingPrefersLessWasteThenMoreInputs)
{
    // Less means better in this ordering. Waste is compared first, and the number of inputs breaks
    // a tie, with more inputs winning: 1 input at waste 99 still beats 5 inputs at 100.
    EXPECT_TRUE(ResultWithWaste(3, 100) < ResultWithWaste(2, 100));
    EXPECT_FALSE(ResultWithWaste(2, 100) < ResultWithWaste(3, 100));
    EXPECT_TRUE(ResultWithWaste(1, 99) < ResultWithWaste(5, 100));
    EXPECT_FALSE(ResultWithWaste(5, 100) < ResultWithWaste(1, 99));
    // Two equal results must not be less than each other in either direction; standard algorithms
    // that sort or pick a minimum rely on this.
    EXPECT_FALSE(ResultWithWaste(2, 100) < ResultWithWaste(2, 100));
    EXPECT_EQ(ResultWithWaste(3, 100).GetWaste(), 100);
}

TEST_F(CoinSelection, SharedOutputsAreRefused)
{
    const OutputGroup group = maker.Group(1000, 68);
    SelectionResult result(500, SolverKind::Knapsack);
    result.AddGroup(group);
    // A plain try block is used because the message is checked as well as the type. FAIL stops the
    // test if nothing is thrown.
    try {
        result.AddGroup(group);
        FAIL() << "a group added twice was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string{e.what()}.find("Internal bug detected: Shared UTXOs among selection results"), std::string::npos) << e.what();
    }
    // The refused group must leave no trace in the weight: 272 is one input of 68 bytes, not two.
    EXPECT_EQ(result.GetInputWeight(), 272);

    // Absorb checks before it merges anything.
    SelectionResult other(700, SolverKind::Knapsack);
    // One new and one shared output: the union holds 2 distinct outputs where the two sides
    // together count 3, which is how the overlap shows.
    other.AddGroup(maker.Group(2000, 68));
    other.AddGroup(group);
    EXPECT_THROW(result.Absorb(other), std::runtime_error);
    EXPECT_EQ(result.GetTarget(), 500);
    EXPECT_EQ(result.GetInputWeight(), 272);
    // The set keeps the union inserted before the check.
    EXPECT_EQ(result.GetInputSet().size(), 2u);
}

TEST_F(CoinSelection, AbsorbMergesAndKeepsAnAutomaticSolver)
{
    struct Row {
        SolverKind own, other, merged;
    };
    // The solver of the result changes only when it was Manual, so preselected coins merged with a
    // solver's answer carry that solver's name whichever side absorbs the other.
    for (const Row& row : {Row{SolverKind::Manual, SolverKind::Knapsack, SolverKind::Knapsack},
                           Row{SolverKind::BranchAndBound, SolverKind::Manual, SolverKind::BranchAndBound},
                           Row{SolverKind::Manual, SolverKind::Manual, SolverKind::Manual}}) {
        SelectionResult own(1000, row.own), other(2500, row.other);
        // This side starts with nominal values and the other side uses effective ones. After
        // merging, the change fee of 100 is charged and the change is 900; with nominal values
        // kept it would be 1000. The weights add as 40 + 80.
        own.AddCoinSet(OutputSet{maker.Output(1500, 10)}, /*subtract_fee=*/true);
        other.AddGroup(maker.Group(3000, 20));
        own.Absorb(other);
        EXPECT_EQ(own.GetSolver(), row.merged);
        EXPECT_EQ(own.GetTarget(), 3500);
        EXPECT_EQ(own.GetInputWeight(), 120);
        EXPECT_EQ(own.GetInputSet().size(), 2u);
        // Effective values as soon as either side used them.
        EXPECT_EQ(own.ChangeAmount(0, 100), 4500 - 3500 - 100);
    }
}

TEST_F(CoinSelection, ShuffledInputsAreAUniformPermutation)
{
    SelectionResult result(0, SolverKind::Manual);
    // Distinct values make each order recognisable by its list of values, so the map below counts
    // permutations directly.
    for (CAmount v : {1, 2, 3, 4}) result.AddCoinSet(OutputSet{maker.Output(v, 10)}, true);
    std::map<std::vector<CAmount>, int> seen;
    constexpr int draws = 100000;
    for (int i = 0; i < draws; ++i) {
        std::vector<CAmount> order;
        for (const auto& output : result.ShuffledInputs()) order.push_back(output->Value());
        ++seen[order];
    }
    // Four inputs have 4! = 24 orders, each expected about 4167 times in 100000 draws. An order
    // that never occurs would add no term to the sum below, so the count of orders is checked
    // first.
    ASSERT_EQ(seen.size(), 24u);
    double chi2 = 0;
    for (const auto& [order, count] : seen) chi2 += (count - draws / 24.0) * (count - draws / 24.0) / (draws / 24.0);
    EXPECT_LT(chi2, 71.0); // 23 degrees of freedom, p = 1e-6
}

TEST(CoinSelectionNames, SolverNamesAndTheWeightMessage)
{
    const std::map<SolverKind, std::string> names{{SolverKind::BranchAndBound, "bnb"}, {SolverKind::Knapsack, "knapsack"},
                                                  {SolverKind::SingleRandomDraw, "srd"}, {SolverKind::MinimumWeight, "cg"},
                                                  {SolverKind::Manual, "manual"}};
    for (const auto& [kind, name] : names) EXPECT_EQ(SolverName(kind), name);
    const auto error = MaxWeightError();
    ASSERT_FALSE(error);
    EXPECT_EQ(util::ResultErrorText(error).source_text, MAX_WEIGHT_TEXT);
    EXPECT_EQ(util::ResultErrorText(error).localized_text, MAX_WEIGHT_TEXT);
}

TEST(RandomChangeTarget, SmallPaymentsTakeTheMinimumWithoutDrawing)
{
    // Both contexts start from the same key, so equal next numbers at the end prove that the two
    // calls before drew nothing from rng.
    FastRandomContext rng(true), fresh(true);
    // Twice the payment of 25000 is 50000, which equals the minimum and leaves no range to draw
    // from. The second argument is added on top of the target.
    EXPECT_EQ(RandomChangeTarget(25000, 123, rng), 123 + 50000);
    EXPECT_EQ(RandomChangeTarget(0, 0, rng), 50000);
    EXPECT_EQ(rng.NextUint64(), fresh.NextUint64());
}

TEST(RandomChangeTarget, UniformWithinItsBounds)
{
    FastRandomContext rng(true);
    struct Row {
        CAmount payment;
        CAmount lowest, highest;
    };
    // The upper bound is one below twice the payment, capped at 999999. A payment of 25001 leaves
    // just the two outcomes 50000 and 50001; 500000 reaches the cap exactly, and MAX_MONEY shows
    // that it holds.
    for (const Row& row : {Row{25001, 50000, 50001}, Row{100000, 50000, 199999}, Row{500000, 50000, 999999},
                           Row{MAX_MONEY, 50000, 999999}}) {
        SCOPED_TRACE(row.payment);
        constexpr int draws = 100000, bins = 20;
        // A range with fewer values than bins gets one bin per value, so that the first row uses 2
        // bins and no bin is empty by construction.
        const int used_bins = std::min<CAmount>(bins, row.highest - row.lowest + 1);
        std::vector<int> count(used_bins);
        CAmount lo = std::numeric_limits<CAmount>::max(), hi = 0;
        for (int i = 0; i < draws; ++i) {
            const CAmount t = RandomChangeTarget(row.payment, 700, rng) - 700;
            lo = std::min(lo, t);
            hi = std::max(hi, t);
            // Maps the range evenly onto the bins. For the second row the highest value gives
            // 149999 * 20 / 150000 = 19, the last index. A result far enough above the range makes
            // at() throw; one just below it can round into bin 0, which the check of the lowest
            // value catches.
            ++count.at((t - row.lowest) * used_bins / (row.highest - row.lowest + 1));
        }
        EXPECT_GE(lo, row.lowest);
        EXPECT_LE(hi, row.highest);
        double chi2 = 0;
        const double expected = double{draws} / used_bins;
        for (int c : count) chi2 += (c - expected) * (c - expected) / expected;
        EXPECT_LT(chi2, used_bins == 2 ? 24.0 : 64.0); // 1 or 19 degrees of freedom, p = 1e-6
    }
}

// ---- Fatal invariants ------------------------------------------------------

TEST_F(CoinSelection, BrokenInvariantsEndTheProcess)
{
    // ComputeWaste has not been called on this result, so reading its waste must abort, and so
    // must a comparison that needs it. EXPECT_DEATH runs its statement in a child process and
    // matches the pattern against the error output, so the objects here stay unchanged from one
    // check to the next.
    SelectionResult empty(100, SolverKind::Knapsack);
    EXPECT_DEATH(empty.GetWaste(), "m_waste");
    EXPECT_DEATH((void)(ResultWithWaste(1, 0) < empty), "m_waste");
    EXPECT_DEATH(empty.ComputeWaste(0, 0, 0), "m_selected_inputs.empty");
    EXPECT_DEATH(empty.ApplyBumpFeeDiscount(-1), "discount >= 0");
    EXPECT_DEATH(SolverName(static_cast<SolverKind>(5)), "kind is a SolverKind");

    // An unpriced output has no fee to add to a group.
    auto unpriced = std::make_shared<COutput>(COutPoint{}, CTxOut{1000, CScript{}}, 1, 68, true, true, 0, false);
    OutputGroup group(params);
    EXPECT_DEATH(group.AddCoin(unpriced, 0, 0), "fee");

    // Excess below the target with no change made.
    SelectionResult short_of_target(5000, SolverKind::Knapsack);
    // The effective value is 1000 against a target of 5000. A smallest change of MAX_MONEY rules
    // out change, so the excess would be negative if the waste were computed.
    short_of_target.AddGroup(maker.Group(1000, 68));
    EXPECT_DEATH(short_of_target.ComputeWaste(MAX_MONEY, 0, 0), "selected >= m_target");

    // The exhaustive searches take positive groups only.
    params.m_target_fee_rate = FeeRate(10, 1);
    // At a fee of 680 these groups are worth 4320 and -580. The second breaks the precondition
    // that makes it valid to prune: with positive amounts only, adding a group can never lower the
    // sum.
    std::vector<OutputGroup> groups{maker.Group(5000, 68), maker.Group(100, 68)};
    EXPECT_DEATH(SolveBranchAndBound(groups, 1000, 0, 400000), "GetSelectionAmount\\(\\) > 0");
    groups.push_back(maker.Group(680, 68)); // worth exactly its fee
    // The patterns are regular expressions, so brackets and parentheses in the asserted conditions
    // need the escapes.
    EXPECT_DEATH(SolveMinimumWeight(groups, 1000, 0, 400000), "amount\\[i\\] > 0");
}

// ---- Exhaustive solvers ----------------------------------------------------

TEST_F(CoinSelection, BranchAndBoundFindsChangeFreeSelections)
{
    struct Row {
        const char* name;
        std::vector<CAmount> values;
        CAmount target, cost_of_change;
        int32_t budget;
        std::vector<CAmount> chosen; // empty: fails
        std::string error;
    };
    // Sums must lie between the target and the target plus the cost of change. For 16 with a cost
    // of 1 only 10 + 7 fits. For 14 with a cost of 3 both 10 + 5 and 7 + 5 + 3 leave an excess of
    // 1, and the one found later wins. Each input weighs 272, so a pair needs a budget of 544.
    for (const Row& row : {
             Row{"exact pair", {10, 7, 5, 3}, 12, 0, 400000, {7, 5}, ""},
             Row{"no sum in 14 ... 14", {10, 7, 5, 3}, 14, 0, 400000, {}, ""},
             Row{"only with too much excess", {10, 7}, 8, 1, 400000, {}, ""},
             Row{"least excess within the cost of change", {10, 7, 5, 3}, 16, 1, 400000, {10, 7}, ""},
             Row{"equal waste: the later solution", {10, 7, 5, 3}, 14, 3, 400000, {7, 5, 3}, ""},
             Row{"weight exactly the budget", {10, 7, 5, 3}, 12, 0, 544, {7, 5}, ""},
             Row{"one unit over the budget", {10, 7, 5, 3}, 12, 0, 543, {}, MAX_WEIGHT_TEXT},
             Row{"not enough in all", {10, 7, 5, 3}, 26, 100, 400000, {}, ""},
         }) {
        SCOPED_TRACE(row.name);
        std::vector<OutputGroup> groups = maker.Groups(row.values);
        const auto res = SolveBranchAndBound(groups, row.target, row.cost_of_change, row.budget);
        if (AnswerIs(res, row.chosen, row.error, SolverKind::BranchAndBound, row.target)) {
            // The fee rates are zero in this test, so inputs cost nothing now or later and the
            // waste is the excess alone.
            EXPECT_EQ(res->GetWaste(), res->SelectedEffectiveValue() - row.target);
        }
    }
}

TEST_F(CoinSelection, BranchAndBoundSkipsTheCloneOfAnOmittedGroup)
{
    // Equal amount and fee make two groups clones even though their weights
    // differ: once the heavy one is left out, its light twin is not tried.
    std::vector<OutputGroup> groups{maker.Group(10, 1), maker.Group(5, 250), maker.Group(5, 1)};
    groups[1].m_long_term_fee_total = 3; // sorts the heavy twin first
    const auto res = SolveBranchAndBound(groups, 15, 0, 999);
    ASSERT_FALSE(res);
    EXPECT_EQ(ErrorText(res), MAX_WEIGHT_TEXT);

    // Without the twin the light group is found.
    std::vector<OutputGroup> single{maker.Group(10, 1), maker.Group(5, 1)};
    EXPECT_TRUE(SolveBranchAndBound(single, 15, 0, 999));
}

TEST_F(CoinSelection, BranchAndBoundStopsAtTheStepLimitWithTheBestFound)
{
    // Every sum with the largest group is even and the target is odd, so
    // inside its huge subtree only target + 1 (waste 1) is met. The exact
    // match (waste 0) needs the second group without the first and lies
    // beyond the step limit.
    std::vector<CAmount> values{70000, 69999};
    CAmount fifteen_smallest = 0;
    for (int i = 0; i < 30; ++i) {
        values.push_back(1000 + 20 * i);
        if (i < 15) fifteen_smallest += 1000 + 20 * i;
    }
    const CAmount target = 69999 + fifteen_smallest;
    std::vector<OutputGroup> groups = maker.Groups(values);
    // A cost of change of 1 admits just these two sums. The search must hand back the best it has
    // when it runs out of steps, rather than fail.
    const auto res = SolveBranchAndBound(groups, target, 1, 400000);
    ASSERT_TRUE(res) << ErrorText(res);
    EXPECT_EQ(res->GetWaste(), 1);
    EXPECT_EQ(Values(*res).front(), 70000);
}

TEST_F(CoinSelection, MinimumWeightFindsTheLightestCover)
{
    struct Row {
        const char* name;
        std::vector<std::pair<CAmount, int32_t>> groups; // amount, input bytes (weight / 4)
        CAmount target, change_target;
        int32_t budget;
        std::vector<CAmount> chosen;
        std::string error;
    };
    // The sum to cover is target plus change target, and weight decides before amount. In the
    // second row 11 is needed: 6 + 5 weighs 80, while any cover with the group of 10 weighs at
    // least 440. In the last row 9 and 8 both weigh 80, so the smaller amount wins.
    for (const Row& row : {
             Row{"lighter of two fives", {{6, 25}, {5, 20}, {5, 30}}, 3, 2, 400000, {5}, ""},
             Row{"two light beat one heavy", {{10, 100}, {6, 10}, {5, 10}}, 9, 2, 400000, {6, 5}, ""},
             Row{"all exactly reach", {{3, 68}, {2, 68}, {1, 68}}, 5, 1, 816, {3, 2, 1}, ""},
             Row{"all, one unit over", {{3, 68}, {2, 68}, {1, 68}}, 5, 1, 815, {}, MAX_WEIGHT_TEXT},
             Row{"not enough", {{3, 68}, {2, 68}, {1, 68}}, 5, 2, 400000, {}, ""},
             Row{"weight ties keep the smaller amount", {{9, 20}, {8, 20}, {2, 1}}, 7, 0, 400000, {8}, ""},
         }) {
        SCOPED_TRACE(row.name);
        std::vector<OutputGroup> groups = maker.Groups(row.groups);
        AnswerIs(SolveMinimumWeight(groups, row.target, row.change_target, row.budget), row.chosen, row.error,
                 SolverKind::MinimumWeight, row.target);
    }
    // The 5/80 group is the answer however the clones arrive.
    std::vector<OutputGroup> groups{maker.Group(5, 30), maker.Group(6, 25), maker.Group(5, 20)};
    // Two groups of amount 5 differ only in weight, 120 and 80. The heavier one stands first in
    // the list, so skipping clones must not depend on the order given.
    const auto res = SolveMinimumWeight(groups, 3, 2, 400000);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->GetInputWeight(), 80);
}

TEST_F(CoinSelection, EmptyListsSelectNothingEvenForNoTarget)
{
    // A target of 0 or below would be met by selecting nothing at all. The solvers must still
    // report failure, so that a success always has inputs to spend.
    for (CAmount target : {CAmount{0}, CAmount{-5}, CAmount{1}}) {
        std::vector<OutputGroup> none;
        // The single random draw adds MIN_RANDOM_CHANGE to its target by itself. Subtracting it
        // here makes its goal 0, -5 or 1 as well, the same as for the other solvers.
        for (const auto& res : {SolveBranchAndBound(none, target, 0, 400000), SolveMinimumWeight(none, target, 0, 400000),
                                SolveSingleRandomDraw(none, target - MIN_RANDOM_CHANGE, 0, rng, 400000),
                                KnapsackSolver(none, target, 0, rng, 400000)}) {
            ASSERT_FALSE(res) << target;
            EXPECT_EQ(ErrorText(res), "");
        }
    }
}

TEST(MinimumWeightBound, SaturatesInsteadOfOverflowing)
{
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    struct Row {
        int32_t weight, min_tail_weight;
        CAmount missing, tail_amount;
        int64_t bound;
    };
    // The bound is the weight so far plus the lightest remaining weight times the number of groups
    // still needed, rounded up: 10 missing at 3 per group takes 4 groups, hence 100 + 40 * 4 =
    // 260, while 9 missing takes 3. In the third saturating row, 1 * max fits exactly, so the
    // limit itself is a valid bound.
    for (const Row& row : {Row{100, 40, 10, 3, 100 + 40 * 4}, Row{100, 40, 9, 3, 100 + 40 * 3}, Row{5, 0, 1000, 1, 5},
                           // A heavy group worth 1 unit with 10^12 still missing.
                           Row{400, 10'000'000, 1'000'000'000'000, 1, max},
                           Row{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), MAX_MONEY, 1, max},
                           Row{0, 1, max, 1, max}}) {
        EXPECT_EQ(MinimumWeightBound(row.weight, row.min_tail_weight, row.missing, row.tail_amount), row.bound)
            << row.weight << " " << row.min_tail_weight << " " << row.missing;
    }
}

// ---- Randomised solvers ----------------------------------------------------

TEST_F(CoinSelection, SingleRandomDrawCoversTargetChangeAndItsFee)
{
    struct Row {
        const char* name;
        std::vector<std::pair<CAmount, int32_t>> groups;
        int32_t budget;
        std::vector<CAmount> chosen;
        std::string error;
    };
    // Target 10000 and change fee 500: the goal is 60500.
    for (const Row& row : {
             Row{"exactly the goal", {{60500, 68}}, 400000, {60500}, ""},
             Row{"one short", {{60499, 68}}, 400000, {}, ""},
             Row{"short in all", {{30000, 68}, {30499, 68}}, 400000, {}, ""},
             Row{"together", {{30000, 68}, {30500, 68}}, 400000, {30500, 30000}, ""},
             Row{"a group over the budget is dropped", {{100000, 1000}, {70000, 68}}, 3999, {70000}, ""},
             Row{"nothing else reaches the goal", {{100000, 1000}, {10000, 68}}, 3999, {}, MAX_WEIGHT_TEXT},
         }) {
        SCOPED_TRACE(row.name);
        // Zero fee rates make the values count in full. The group of 1000 bytes weighs 4000, one
        // over 3999, and is dropped. With 70000 left the goal is still met; with 10000 left it
        // isn't, and the failure is put down to weight.
        AnswerIs(SolveSingleRandomDraw(maker.Groups(row.groups), 10000, 500, rng, row.budget), row.chosen, row.error,
                 SolverKind::SingleRandomDraw, 10000);
    }
}

TEST_F(CoinSelection, SingleRandomDrawEvictsTheSmallestOverTheBudget)
{
    // Two inputs fit; whatever the order, the answer is two groups reaching the goal.
    for (int run = 0; run < 20; ++run) {
        // Three inputs weigh 816 against a budget of 544. The pair 30000 and 25000 gives 55000,
        // short of 60500, so that order has to draw the third group and drop the smallest, ending
        // at 70000. The other pairs reach the goal at once. Repeated runs draw on the same
        // context, which varies the order.
        const std::vector<OutputGroup> groups = maker.Groups({40000, 30000, 25000});
        const auto res = SolveSingleRandomDraw(groups, 10000, 500, rng, 544);
        ASSERT_TRUE(res) << ErrorText(res);
        EXPECT_EQ(res->GetInputSet().size(), 2u);
        EXPECT_GE(res->SelectedEffectiveValue(), 60500);
    }
}

TEST_F(CoinSelection, KnapsackPrefersExactThenSubsetThenOneLargerGroup)
{
    // Each input of 68 bytes costs 680, so the nominal values in the table are the intended
    // effective amounts plus 680: 5680 counts as 5000, and 180 as -500.
    params.m_target_fee_rate = FeeRate(10, 1);
    struct Row {
        const char* name;
        std::vector<std::pair<CAmount, int32_t>> groups; // nominal value, input bytes
        CAmount target, change_target;
        int32_t budget;
        std::vector<CAmount> chosen; // nominal values
        std::string error;
    };
    // Groups below target plus change target are candidates for a subset; the smallest one at or
    // above it is kept as a fallback. In the row with 4680, 3680 and 6680, the only subset large
    // enough is 4000 + 3000 = 7000, so the single group of 6000 wins. With 3000 + 2000 = 5000 the
    // subset misses 4500 + 1000, and the group of 8000 is taken.
    for (const Row& row : {
             Row{"an exact group alone", {{3680, 68}, {5680, 68}, {2680, 68}, {8680, 68}}, 5000, 1000, 400000, {5680}, ""},
             Row{"applicable groups exactly reach", {{1680, 68}, {2680, 68}, {3680, 68}, {9680, 68}}, 6000, 1000, 400000,
                 {3680, 2680, 1680}, ""},
             Row{"too heavy, so the larger group", {{1680, 68}, {2680, 68}, {3680, 68}, {9680, 68}}, 6000, 1000, 815,
                 {9680}, ""},
             Row{"all at or above target + change", {{9680, 68}, {8680, 68}, {12680, 68}}, 5000, 1000, 400000, {8680}, ""},
             Row{"negative groups count", {{3680, 68}, {2680, 68}, {180, 68}}, 4500, 1000, 400000, {3680, 2680, 180}, ""},
             Row{"smallest subset sum", {{6680, 68}, {4680, 68}, {3680, 68}, {2680, 68}}, 5000, 0, 400000, {3680, 2680}, ""},
             Row{"larger group no bigger than the subset", {{4680, 68}, {3680, 68}, {6680, 68}}, 4500, 1000, 400000, {6680}, ""},
             Row{"subset leaves too little change", {{3680, 68}, {2680, 68}, {8680, 68}}, 4500, 1000, 400000, {8680}, ""},
             Row{"one group too heavy, the rest short", {{100680, 1000}, {1680, 68}}, 5000, 1000, 3999, {}, MAX_WEIGHT_TEXT},
             Row{"short, nothing too heavy", {{1680, 68}}, 5000, 1000, 400000, {}, ""},
             // An empty selection is no answer, even for a target of 0.
             Row{"no target, only a larger group", {{5680, 68}}, 0, 1000, 400000, {5680}, ""},
         }) {
        SCOPED_TRACE(row.name);
        std::vector<OutputGroup> groups = maker.Groups(row.groups);
        AnswerIs(KnapsackSolver(groups, row.target, row.change_target, rng, row.budget), row.chosen, row.error,
                 SolverKind::Knapsack, row.target);
    }
}

TEST_F(CoinSelection, SubsetSearchFlipsOneCoinPerGroupOnTheFirstPass)
{
    // No subset reaches the target, so every repetition runs both passes and
    // draws exactly one bit per group.
    const std::vector<OutputGroup> groups = maker.Groups({5, 4, 3});
    std::vector<char> best;
    CAmount best_sum;
    FastRandomContext used(true), expected(true);
    // The groups add up to 12, far below the target of 100, so the answer stays at its starting
    // point: all groups, with a sum of 12.
    ApproximateSubsetSearch(used, groups, 12, 100, best, best_sum, 400000, 10);
    EXPECT_EQ(best, std::vector<char>(3, 1));
    EXPECT_EQ(best_sum, 12);
    // Ten repetitions over three groups make 30 bits. Skipping as many on the second context must
    // bring both to the same position; the 40 bits compared below would expose a draw too many or
    // too few.
    for (int i = 0; i < 30; ++i) (void)expected.RandomBit();
    for (int i = 0; i < 40; ++i) EXPECT_EQ(used.RandomBit(), expected.RandomBit()) << i;
}

TEST_F(CoinSelection, FixedKeyContextsRepeatTheRandomisedSolvers)
{
    FastRandomContext values(true);
    std::vector<CAmount> amounts;
    for (int i = 0; i < 60; ++i) amounts.push_back(1000 + static_cast<CAmount>(values.UniformBelow(uint64_t{100000})));
    const std::vector<OutputGroup> groups = maker.Groups(amounts);
    const auto run = [&](FastRandomContext& r) {
        // The knapsack gets a fresh copy for each run, so a change to the order of the list in one
        // run can't carry over into the next. The random draw shares the context and comes second,
        // so its answer also depends on how much the knapsack drew.
        std::vector<OutputGroup> copy = groups;
        const auto knapsack = KnapsackSolver(copy, 123456, 50000, r, 400000);
        const auto srd = SolveSingleRandomDraw(groups, 123456, 500, r, 400000);
        EXPECT_TRUE(knapsack && srd);
        return std::make_pair(Outpoints(*knapsack), Outpoints(*srd));
    };
    FastRandomContext a(true), b(true);
    const auto first = run(a);
    EXPECT_EQ(first, run(b));
    // A second run on the same context draws on, so it differs.
    EXPECT_NE(first, run(a));
}

TEST_F(CoinSelection, KnapsackDebugLineOnlyWithTheCategory)
{
    // The process id keeps test processes that run at the same time from writing to the same file.
    // The name is built before the child starts, so both children use it in turn.
    const std::string log_path = testing::TempDir() + "coinselection_" + std::to_string(getpid()) + ".log";
    // In a child, so the logger of this process keeps its settings.
    const auto run = [&](bool category_on) {
        auto& logger = LoggerInstance();
        logger.m_print_to_file = true;
        logger.m_log_timestamps = false;
        logger.m_file_path = fs::u8path(log_path);
        if (!logger.StartLogging()) std::_Exit(3);
        if (category_on) logger.SwitchOnCategory("selectcoins");
        params.m_target_fee_rate = FeeRate{};
        // The group of 6000 is the larger fallback. The others add up to 9000 rather than 5000, so
        // the subset search has to run, and 3000 + 2000 meets the target exactly. Those are the
        // amounts in the logged line, in coins instead of base units.
        std::vector<OutputGroup> groups = maker.Groups({6000, 4000, 3000, 2000});
        const auto res = KnapsackSolver(groups, 5000, 0, rng, 400000);
        std::ifstream in{log_path};
        std::stringstream text;
        text << in.rdbuf();
        // The file is removed before the process ends, so the second child can't read the line
        // left by the first.
        std::remove(log_path.c_str());
        const bool found = text.str().find("Coin selection best subset: 0.00003 0.00002 total 0.00005") != std::string::npos;
        const bool any = text.str().find("best subset") != std::string::npos;
        // The exit code tells the parent what happened: 0 for the expected line, 1 for no such
        // line, 5 for a line with other contents, 4 for a failed solve and 3 for a logger that
        // didn't start.
        std::_Exit(!res ? 4 : found ? 0 : any ? 5 : 1);
    };
    EXPECT_EXIT(run(true), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run(false), testing::ExitedWithCode(1), "");
}

TEST_F(CoinSelection, TwoWalletsSelectAtOnce)
{
    // Each thread has its own groups and context; nothing is shared but the
    // logger's category switch.
    const auto select = [](std::vector<COutPoint>& out) {
        FastRandomContext r(true);
        SelectionParams p{.m_rng = r};
        p.m_target_fee_rate = FeeRate(5, 1);
        p.m_long_term_rate = FeeRate(2, 1);
        test::CoinMaker m{p};
        for (int round = 0; round < 20; ++round) {
            std::vector<CAmount> amounts;
            for (int i = 0; i < 40; ++i) amounts.push_back(2000 + static_cast<CAmount>(r.UniformBelow(uint64_t{50000})));
            std::vector<OutputGroup> groups = m.Groups(amounts);
            // The elements of a braced list are evaluated from left to right. That fixes the order
            // in which the last two solvers draw from r, and the comparison between threads
            // depends on it.
            for (auto res : {SolveBranchAndBound(groups, 60000, 2000, 400000), SolveMinimumWeight(groups, 60000, 50000, 400000),
                             KnapsackSolver(groups, 60000, 50000, r, 400000), SolveSingleRandomDraw(groups, 60000, 300, r, 400000)}) {
                if (!res) continue;
                EXPECT_EQ(res->ShuffledInputs().size(), res->GetInputSet().size());
                for (const COutPoint& o : Outpoints(*res)) out.push_back(o);
            }
        }
    };
    std::vector<COutPoint> alone, first, second;
    // A run without other threads gives the reference. Comparing the two threads just with each
    // other would miss a disturbance that affects both in the same way.
    select(alone);
    // std::thread copies its arguments, so std::ref is needed to have each thread fill the vector
    // declared here.
    std::thread t1{select, std::ref(first)}, t2{select, std::ref(second)};
    t1.join();
    t2.join();
    // Without this check, three empty vectors would compare equal and prove nothing.
    EXPECT_FALSE(alone.empty());
    EXPECT_EQ(first, alone);
    EXPECT_EQ(second, alone);
}

// ---- Against a brute-force oracle ------------------------------------------

namespace {

// Sums of every subset of up to 14 groups, by bit mask.
struct Subsets {
    // Indexed by mask, with bit i standing for group i. Entry 0 is the empty subset and the last
    // entry holds the totals of the whole list. The waste covers the input costs alone, without
    // the excess, which depends on the target.
    std::vector<CAmount> amount, waste, smallest;
    std::vector<int64_t> weight;

    explicit Subsets(const std::vector<OutputGroup>& groups)
    {
        const size_t count = size_t{1} << groups.size();
        amount.assign(count, 0);
        waste.assign(count, 0);
        weight.assign(count, 0);
        // MAX_MONEY is the starting value for the minimum, so the first group added to the empty
        // subset always replaces it.
        smallest.assign(count, MAX_MONEY);
        for (size_t mask = 1; mask < count; ++mask) {
            const size_t low = static_cast<size_t>(__builtin_ctzll(mask));
            // Clearing the lowest set bit gives a smaller mask whose sums are already known, so
            // each subset costs one addition. Mask 6 is group 1 added to mask 4. The loop starts
            // at 1 because counting trailing zeros is undefined for 0.
            const size_t rest = mask & (mask - 1);
            const OutputGroup& g = groups[low];
            amount[mask] = amount[rest] + g.GetSelectionAmount();
            waste[mask] = waste[rest] + g.m_fee_total - g.m_long_term_fee_total;
            weight[mask] = weight[rest] + g.m_total_weight;
            smallest[mask] = std::min(smallest[rest], g.GetSelectionAmount());
        }
    }
    size_t size() const { return amount.size(); }
};

// What every successful result must satisfy.
void ExpectSound(const SelectionResult& result, CAmount covers, int32_t budget)
{
    // The value to cover differs by solver: the knapsack may leave no change and is held to the
    // target alone, while others also owe change or its fee.
    EXPECT_GE(result.SelectedEffectiveValue(), covers);
    EXPECT_LE(result.GetInputWeight(), budget);
    int64_t weight = 0;
    std::set<COutPoint> distinct;
    for (const auto& output : result.GetInputSet()) {
        // The weight is added up again from the outputs, independently of the running total, with
        // a size that can't be computed counted as 0. Outpoints are collected separately, so two
        // entries for the same coin would show up as a smaller set.
        weight += 4 * std::max(output->input_bytes, 0);
        distinct.insert(output->outpoint);
    }
    EXPECT_EQ(weight, result.GetInputWeight());
    EXPECT_EQ(distinct.size(), result.GetInputSet().size());
}

} // namespace

TEST(CoinSelectionOracle, SolversAgreeWithExhaustiveEnumeration)
{
    // Instances and solvers draw from separate contexts. If a solver starts to use more or fewer
    // random numbers, the generated instances stay the same.
    FastRandomContext gen(true);
    FastRandomContext solver_rng(true);
    const auto below = [&](uint64_t n) { return static_cast<CAmount>(gen.UniformBelow(n)); };
    const std::vector<int32_t> sizes{58, 68, 91, 148, 272};
    // These counts guard against a generator that drifts into one kind of case, where most of the
    // checks below would never run.
    int bnb_found = 0, weight_errors = 0, mw_found = 0;

    for (int instance = 0; instance < 2000; ++instance) {
        SCOPED_TRACE(instance);
        SelectionParams params{.m_rng = solver_rng};
        // Both rates range from 1 to 50, so spending now can be cheaper or dearer than spending
        // later, and the input waste takes either sign.
        params.m_target_fee_rate = FeeRate(1 + below(50), 1);
        params.m_long_term_rate = FeeRate(1 + below(50), 1);
        test::CoinMaker maker{params};

        std::vector<OutputGroup> positive, mixed;
        // At most 14 groups keeps the tables of all subsets at 16384 entries for each instance.
        const size_t n = 1 + static_cast<size_t>(below(14));
        while (positive.size() + mixed.size() < n) {
            OutputGroup group(params);
            const int outputs = below(4) == 0 ? 2 : 1;
            for (int o = 0; o < outputs; ++o) {
                // Some round amounts, so that clones occur; some dust below its fee.
                const CAmount value = below(6) == 0 ? 100 + below(2000) : below(3) == 0 ? 10000 * (1 + below(3)) : 5000 + below(100000);
                group.AddCoin(maker.Output(value, sizes[below(sizes.size())]), 0, 0);
            }
            (group.GetSelectionAmount() > 0 ? positive : mixed).push_back(group);
        }
        // Done after the loop because the loop counts both lists. From here on mixed holds every
        // group, the positive ones included.
        mixed.insert(mixed.end(), positive.begin(), positive.end());

        const Subsets pos(positive), all(mixed);
        CAmount positive_total = pos.amount.back();
        // Targets reach about a fifth beyond the total, so some instances can't be funded. The
        // added 1 keeps the bound of the draw above zero and the target at least 1, even if there
        // are no positive groups.
        const CAmount target = 1 + below(positive_total + positive_total / 5 + 1);
        const CAmount cost_of_change = below(20000);
        const CAmount change_target = below(60000);
        const CAmount change_fee = below(5000);
        // About one instance in three gets a budget between 0 and the weight of everything.
        // Otherwise 400000 never binds, as 14 groups of two inputs of 272 bytes weigh 30464 at
        // most.
        const int32_t budget = below(3) == 0 ? static_cast<int32_t>(below(all.weight.back() + 1)) : 400000;
        const auto over_budget = [&](const Subsets& s) { return s.weight.back() > budget; };

        // Branch and bound: least waste, excess included, among change-free
        // selections. The search turns back at the first covering selection on
        // its path, so it weighs only selections that stop covering without
        // their smallest group; at a target rate below the long-term rate a
        // superset can waste less and is not looked at.
        std::optional<CAmount> least_waste;
        for (size_t m = 1; m < pos.size(); ++m) {
            if (pos.amount[m] < target || pos.amount[m] > target + cost_of_change || pos.weight[m] > budget) continue;
            // Leaves out selections that would still cover the target without their smallest
            // group. With amounts 8, 5 and 2 and a target of 12, 8 + 5 is kept, but 8 + 5 + 2 = 15
            // is not, since it still has 13 without the 2.
            if (pos.amount[m] - pos.smallest[m] >= target) continue;
            const CAmount w = pos.waste[m] + pos.amount[m] - target;
            if (!least_waste || w < *least_waste) least_waste = w;
        }
        {
            // The solver works on a copy, so the groups keep the same order for the solvers that
            // follow.
            std::vector<OutputGroup> groups = positive;
            const auto res = SolveBranchAndBound(groups, target, cost_of_change, budget);
            if (least_waste) {
                ASSERT_TRUE(res) << ErrorText(res);
                ++bnb_found;
                EXPECT_EQ(res->GetWaste(), *least_waste);
                ExpectSound(*res, target, budget);
                EXPECT_LE(res->SelectedEffectiveValue(), target + cost_of_change);
            } else {
                ASSERT_FALSE(res);
                // The check runs one way. A weight message is right only if the whole list exceeds
                // the budget, but an instance over the budget may also fail with an empty text.
                if (!ErrorText(res).empty()) {
                    ++weight_errors;
                    EXPECT_EQ(ErrorText(res), MAX_WEIGHT_TEXT);
                    EXPECT_TRUE(over_budget(pos));
                }
            }
        }

        // Minimum weight: the least weight covering target and change, then the least amount.
        std::optional<std::pair<int64_t, CAmount>> lightest;
        for (size_t m = 1; m < pos.size(); ++m) {
            if (pos.amount[m] < target + change_target || pos.weight[m] > budget) continue;
            // Pairs compare by their first member and then by their second, so the lightest
            // selection wins and the amount decides between equal weights.
            const std::pair<int64_t, CAmount> key{pos.weight[m], pos.amount[m]};
            if (!lightest || key < *lightest) lightest = key;
        }
        {
            std::vector<OutputGroup> groups = positive;
            const auto res = SolveMinimumWeight(groups, target, change_target, budget);
            if (lightest) {
                ASSERT_TRUE(res) << ErrorText(res);
                ++mw_found;
                EXPECT_EQ(res->GetInputWeight(), lightest->first);
                EXPECT_EQ(res->SelectedEffectiveValue(), lightest->second);
                EXPECT_EQ(res->GetTarget(), target);
                ExpectSound(*res, target + change_target, budget);
            } else {
                ASSERT_FALSE(res);
                if (!ErrorText(res).empty()) {
                    EXPECT_TRUE(over_budget(pos));
                }
            }
        }

        // Single random draw: no selection only when the goal is out of reach.
        {
            // Which groups are drawn is a matter of chance, so there is no single answer to
            // compare with. The checks are limited to what must hold for any draw: the goal is
            // covered, the budget is kept and a failure has a matching cause.
            const auto res = SolveSingleRandomDraw(positive, target, change_fee, solver_rng, budget);
            if (res) {
                ExpectSound(*res, target + MIN_RANDOM_CHANGE + change_fee, budget);
            } else if (ErrorText(res).empty()) {
                EXPECT_LT(positive_total, target + MIN_RANDOM_CHANGE + change_fee);
            } else {
                EXPECT_TRUE(over_budget(pos));
            }
        }

        // Knapsack over every group, negative ones too.
        {
            std::vector<OutputGroup> groups = mixed;
            const auto res = KnapsackSolver(groups, target, change_target, solver_rng, budget);
            if (res) {
                // Only the target is required here, not the change target, because an exact match
                // without change is a valid answer.
                ExpectSound(*res, target, budget);
            } else if (!ErrorText(res).empty()) {
                EXPECT_EQ(ErrorText(res), MAX_WEIGHT_TEXT);
                EXPECT_TRUE(over_budget(all));
            }
        }
    }
    // The instances reach every kind of answer.
    EXPECT_GT(bnb_found, 100);
    EXPECT_GT(mw_found, 500);
    EXPECT_GT(weight_errors, 10);
}
