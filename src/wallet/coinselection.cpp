/*
 * Chooses which unspent outputs pay for a transaction. COutput holds the fee figures of one coin,
 * OutputGroup sums the coins that are spent together, and TypedGroups sorts groups into the lists
 * to choose from. A solver takes such groups with a target and a weight limit and returns a
 * SelectionResult or an error. Results are compared by waste, so ComputeWaste must have run first;
 * SolveBranchAndBound does this itself, the other solvers leave it to the caller.
 */
#include <wallet/coinselection.h>

#include <consensus/consensus.h>
#include <logging/logging.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <source_location>
#include <stdexcept>

namespace wallet {

// Without a fee rate, fee and effective_value are not set here, and Fee() and EffectiveValue()
// assert. A negative input_bytes, meaning no usable size, gives a fee of 0. If a coin of 10,000
// costs 340 to spend, its effective value is 9,660.
COutput::COutput(const COutPoint& outpoint_in, const CTxOut& txout_in, int32_t depth_in, int32_t input_bytes_in,
                 bool solvable_in, bool safe_in, int64_t time_in, bool from_me_in, std::optional<FeeRate> feerate)
    : outpoint{outpoint_in}, txout{txout_in}, depth{depth_in}, input_bytes{input_bytes_in}, solvable{solvable_in},
      safe{safe_in}, time{time_in}, from_me{from_me_in}
{
    if (feerate) {
        fee = input_bytes < 0 ? 0 : feerate->FeeForSize(input_bytes);
        effective_value = txout.nValue - *fee;
    }
}

CAmount COutput::Fee() const { return *Assert(fee); }

CAmount COutput::EffectiveValue() const { return *Assert(effective_value); }

// Raises the cost of spending by what the coin's ancestors need: value 10,000, fee 340 and a bump
// of 200 give fee 540 and effective value 9,460. The fee is added to while ancestor_bump_fees is
// overwritten, so the two agree only if this runs once per coin. It belongs before AddCoin, which
// copies the fee into the group's totals.
void COutput::ApplyBumpFee(CAmount bump_fee)
{
    Assert(bump_fee >= 0);
    ancestor_bump_fees = bump_fee;
    fee = *Assert(fee) + bump_fee;
    Assert(effective_value);
    effective_value = txout.nValue - *fee;
}

OutputGroup::OutputGroup(const SelectionParams& params)
    : m_long_term_rate{params.m_long_term_rate}, m_subtract_fee{params.m_subtract_fee_outputs}
{
}

// Adds the coin's current figures to the running totals, so later changes to the coin do not reach
// the group. The coin needs its fee set, or Fee() asserts. It also writes long_term_fee into the
// shared COutput, where ComputeWaste reads it later.
void OutputGroup::AddCoin(const std::shared_ptr<COutput>& output, uint64_t ancestors, uint64_t descendants)
{
    m_coins.push_back(output);
    m_fee_total += output->Fee();
    output->long_term_fee = output->input_bytes < 0 ? 0 : m_long_term_rate.FeeForSize(output->input_bytes);
    m_long_term_fee_total += output->long_term_fee;
    m_effective_total += output->EffectiveValue();
    // One foreign coin makes the whole group foreign, and PassesFilter then asks for
    // min_depth_foreign.
    m_all_from_me &= output->from_me;
    m_total_value += output->Value();
    m_min_depth = std::min(m_min_depth, output->depth);
    // Ancestors are summed, so one shared by two coins counts twice, while for descendants the
    // largest count is kept. The limits in PassesFilter apply to these figures.
    m_ancestor_sum += ancestors;
    m_max_descendants = std::max(m_max_descendants, descendants);
    if (output->input_bytes > 0) m_total_weight += output->input_bytes * static_cast<int32_t>(WITNESS_SCALE_FACTOR);
}

bool OutputGroup::PassesFilter(const EligibilityFilter& filter) const
{
    return m_min_depth >= (m_all_from_me ? filter.min_depth_own : filter.min_depth_foreign) &&
           m_ancestor_sum <= filter.ancestor_limit && m_max_descendants <= filter.descendant_limit;
}

// When the recipients pay the fee, a coin counts with its full value; otherwise what is left after
// its own fee counts.
CAmount OutputGroup::GetSelectionAmount() const { return m_subtract_fee ? m_total_value : m_effective_total; }

// A group can land in up to four lists: positive and mixed, each once for its type and once for
// all types. The positive lists leave out amounts of 0 or less, which SolveBranchAndBound and
// SolveMinimumWeight assert against. The empty group is turned away first, so it creates no entry
// in by_type.
void TypedGroups::Add(const OutputGroup& group, OutputType type, bool insert_positive, bool insert_mixed)
{
    if (group.m_coins.empty()) return;
    GroupLists& lists = by_type[type];
    if (insert_positive && group.GetSelectionAmount() > 0) {
        lists.positive_groups.push_back(group);
        all_types.positive_groups.push_back(group);
    }
    if (insert_mixed) {
        lists.mixed_groups.push_back(group);
        all_types.mixed_groups.push_back(group);
    }
}

std::string SolverName(SolverKind kind)
{
    switch (kind) {
    case SolverKind::BranchAndBound: return "bnb";
    case SolverKind::Knapsack: return "knapsack";
    case SolverKind::SingleRandomDraw: return "srd";
    case SolverKind::MinimumWeight: return "cg";
    case SolverKind::Manual: return "manual";
    }
    ReportAssertionFailure(std::source_location::current(), "kind is a SolverKind");
}

// The set drops duplicates silently, so the size shows them: 3 inputs plus 2 new ones must give 5,
// and 4 means that one was already there. Counting a coin twice would overstate the selected
// value, hence the exception.
template <typename Outputs>
void SelectionResult::InsertInputs(const Outputs& outputs)
{
    const size_t expected = m_selected_inputs.size() + outputs.size();
    m_selected_inputs.insert(outputs.begin(), outputs.end());
    if (m_selected_inputs.size() != expected) {
        throw std::runtime_error(FormatInternalBugReport("Shared UTXOs among selection results", std::source_location::current()));
    }
}

template void SelectionResult::InsertInputs(const std::vector<std::shared_ptr<COutput>>&);
template void SelectionResult::InsertInputs(const OutputSet&);

void SelectionResult::AddGroup(const OutputGroup& group)
{
    InsertInputs(group.m_coins);
    // Taken from the latest group, so the groups put into one result must agree on m_subtract_fee.
    m_uses_effective_values = !group.m_subtract_fee;
    m_input_weight += group.m_total_weight;
}

void SelectionResult::AddCoinSet(const OutputSet& outputs, bool subtract_fee)
{
    InsertInputs(outputs);
    m_uses_effective_values = !subtract_fee;
    for (const auto& output : outputs) {
        m_input_weight += std::max(output->input_bytes, 0) * static_cast<int32_t>(WITNESS_SCALE_FACTOR);
    }
}

// Keeps target and solver, so the result can be refilled, as KnapsackSolver does when a subset is
// too heavy. The waste is dropped because it described the old inputs.
void SelectionResult::ClearInputs()
{
    m_selected_inputs.clear();
    m_waste.reset();
    m_input_weight = 0;
}

// Merges another selection: a manual one with target 3,000 that absorbs a branch-and-bound one
// with target 7,000 gets target 10,000 and that solver's name. m_waste is not recomputed, so
// ComputeWaste has to run again before the result is compared. A coin present in both throws in
// InsertInputs.
void SelectionResult::Absorb(const SelectionResult& other)
{
    InsertInputs(other.m_selected_inputs);
    m_target += other.m_target;
    m_uses_effective_values |= other.m_uses_effective_values;
    if (m_solver == SolverKind::Manual) m_solver = other.m_solver;
    m_input_weight += other.m_input_weight;
}

CAmount SelectionResult::SelectedNominalValue() const
{
    return std::accumulate(m_selected_inputs.begin(), m_selected_inputs.end(), CAmount{0},
                           [](CAmount sum, const auto& output) { return sum + output->Value(); });
}

// Each coin has paid for its ancestors separately. If two coins each carry 500 for the same
// ancestor, 500 is paid twice, and a discount of 500 adds it back.
CAmount SelectionResult::SelectedEffectiveValue() const
{
    return std::accumulate(m_selected_inputs.begin(), m_selected_inputs.end(), CAmount{0},
                           [](CAmount sum, const auto& output) { return sum + output->EffectiveValue(); }) +
           m_bump_fee_discount;
}

CAmount SelectionResult::TotalBumpFees() const
{
    return std::accumulate(m_selected_inputs.begin(), m_selected_inputs.end(), CAmount{0},
                           [](CAmount sum, const auto& output) { return sum + output->ancestor_bump_fees; }) -
           m_bump_fee_discount;
}

// With an effective value of 10,000, a target of 8,000 and a change_fee of 100, the change is
// 1,900. If smallest_change is 2,000, the answer is 0, which means no change output.
CAmount SelectionResult::ChangeAmount(CAmount smallest_change, CAmount change_fee) const
{
    // With the fee taken from the recipients, the change pays no fee of its own.
    const CAmount change = m_uses_effective_values ? SelectedEffectiveValue() - m_target - change_fee
                                                   : SelectedNominalValue() - m_target;
    return change < smallest_change ? 0 : change;
}

// Waste is what spending now costs over spending at the long-term rate, plus the price of the
// change or the excess given away. Fees of 500 against 300 in the long term give 200; change
// costing 150 makes it 350, while no change and an excess of 40 makes it 240. It is negative when
// spending now is cheap enough.
void SelectionResult::ComputeWaste(CAmount smallest_change, CAmount change_cost, CAmount change_fee)
{
    Assert(!m_selected_inputs.empty());
    CAmount waste = 0;
    for (const auto& output : m_selected_inputs) waste += output->Fee() - output->long_term_fee;
    waste -= m_bump_fee_discount;
    if (ChangeAmount(smallest_change, change_fee) != 0) {
        waste += change_cost;
    } else {
        // No change output: whatever exceeds the target goes to the fee.
        const CAmount selected = m_uses_effective_values ? SelectedEffectiveValue() : SelectedNominalValue();
        // A selection short of the target would lower the waste here and look better than a valid
        // one.
        Assert(selected >= m_target);
        waste += selected - m_target;
    }
    m_waste = waste;
}

// Has to be set before ComputeWaste, which reads the discount both directly and through the
// effective value.
void SelectionResult::ApplyBumpFeeDiscount(CAmount discount)
{
    Assert(discount >= 0);
    m_bump_fee_discount = discount;
}

CAmount SelectionResult::GetWaste() const { return *Assert(m_waste); }

std::vector<std::shared_ptr<COutput>> SelectionResult::ShuffledInputs() const
{
    std::vector<std::shared_ptr<COutput>> inputs(m_selected_inputs.begin(), m_selected_inputs.end());
    FastRandomContext rng;
    Shuffle(inputs.begin(), inputs.end(), rng);
    return inputs;
}

// Less waste sorts first. On equal waste the result with more inputs does: at 200 each, three
// inputs come before two, which uses up more coins for the same cost.
bool SelectionResult::operator<(SelectionResult other) const
{
    Assert(m_waste.has_value());
    Assert(other.m_waste.has_value());
    if (*m_waste == *other.m_waste) return m_selected_inputs.size() > other.m_selected_inputs.size();
    return *m_waste < *other.m_waste;
}

// Draws from change_fee plus MIN_RANDOM_CHANGE up to, but not including, change_fee plus upper.
// With a minimum of 50,000 and a cap far above, a payment of 60,000 has an upper of 120,000 and
// gives 50,000 to 119,999 before the fee. The early return keeps the range handed to UniformBelow
// from being 0 or negative for small payments.
CAmount RandomChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng)
{
    if (payment_value <= MIN_RANDOM_CHANGE / 2) return change_fee + MIN_RANDOM_CHANGE;
    // Compared before doubling, so no average payment can overflow.
    const CAmount upper = payment_value >= MAX_RANDOM_CHANGE / 2 ? MAX_RANDOM_CHANGE : payment_value * 2;
    return change_fee + MIN_RANDOM_CHANGE + static_cast<CAmount>(rng.UniformBelow(static_cast<uint64_t>(upper - MIN_RANDOM_CHANGE)));
}

util::Result<SelectionResult> MaxWeightError()
{
    return util::Error{TranslateToBilingual("The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs")};
}

namespace {

// Larger amount first; equal amounts with the cheaper spend now first.
bool DescendingAmountThenWaste(const OutputGroup& a, const OutputGroup& b)
{
    const CAmount amount_a = a.GetSelectionAmount(), amount_b = b.GetSelectionAmount();
    if (amount_a != amount_b) return amount_a > amount_b;
    return a.m_fee_total - a.m_long_term_fee_total < b.m_fee_total - b.m_long_term_fee_total;
}

// Larger amount first; equal amounts with the lighter group first.
bool DescendingAmountThenWeight(const OutputGroup& a, const OutputGroup& b)
{
    const CAmount amount_a = a.GetSelectionAmount(), amount_b = b.GetSelectionAmount();
    if (amount_a != amount_b) return amount_a > amount_b;
    return a.m_total_weight < b.m_total_weight;
}

// What the exhaustive searches read of each sorted group, kept in flat
// arrays so the walk touches no group record.
struct SearchColumns {
    std::vector<CAmount> amount;
    std::vector<CAmount> waste;
    std::vector<int32_t> weight;

    // Must be built after any sorting or shuffling of groups: position i here stands for
    // groups[i], and the solvers use the same index for both.
    explicit SearchColumns(const std::vector<OutputGroup>& groups)
    {
        amount.reserve(groups.size());
        waste.reserve(groups.size());
        weight.reserve(groups.size());
        for (const OutputGroup& group : groups) {
            amount.push_back(group.GetSelectionAmount());
            waste.push_back(group.m_fee_total - group.m_long_term_fee_total);
            weight.push_back(group.m_total_weight);
        }
    }
};

// Separates two reasons for coming up empty: the weight message when some candidate was dropped
// for its weight, a plain error otherwise.
util::Result<SelectionResult> NoSelection(bool weight_exceeded)
{
    if (weight_exceeded) return MaxWeightError();
    return util::Error{};
}

SelectionResult ResultOf(const std::vector<OutputGroup>& groups, const std::vector<size_t>& chosen, CAmount target,
                         SolverKind solver)
{
    SelectionResult result(target, solver);
    for (size_t index : chosen) result.AddGroup(groups[index]);
    return result;
}

} // namespace

// Looks for a subset whose amount lies between the target and the target plus cost_of_change, so
// that no change is needed. The walk goes depth first and tries each group selected before
// omitted. For groups 5, 4, 3 with target 7 and cost 0, 5+4 and 5+3 overshoot, 5 alone cannot
// reach 7 any more, and then 4+3 matches. It reorders groups.
util::Result<SelectionResult> SolveBranchAndBound(std::vector<OutputGroup>& groups, CAmount selection_target,
                                                  CAmount cost_of_change, int32_t max_selection_weight)
{
    CAmount available = 0;
    for (const OutputGroup& group : groups) {
        // The cuts rest on positive amounts: with a negative one, a subset over the limit could
        // still come back into range.
        Assert(group.GetSelectionAmount() > 0);
        available += group.GetSelectionAmount();
    }
    // An empty list has nothing to select even for a target of 0 or less.
    if (available < selection_target || groups.empty()) return util::Error{};

    std::sort(groups.begin(), groups.end(), DescendingAmountThenWaste);
    const SearchColumns col(groups);

    CAmount best_waste = MAX_MONEY;
    std::vector<size_t> best;
    std::vector<size_t> current;
    bool weight_exceeded = false;
    // When spending now is no dearer than later, adding inputs can lower the
    // waste, so a branch cannot be cut for its waste.
    const bool fee_rate_high = groups[0].m_fee_total > groups[0].m_long_term_fee_total;
    CAmount value = 0, waste = 0;
    int64_t weight = 0;
    size_t index = 0;

    // The loop's ++index moves on in both directions: after a selection to the next group, after a
    // step back to the one behind the group just omitted. At the step limit the best subset so far
    // is used.
    for (int step = 0; step < SEARCH_STEP_LIMIT; ++step, ++index) {
        bool back = true;
        if (value + available < selection_target || value > selection_target + cost_of_change ||
            (waste > best_waste && fee_rate_high)) {
            // Out of reach, too much, or already dearer than the best.
        } else if (weight > max_selection_weight) {
            weight_exceeded = true;
        } else if (value >= selection_target) {
            // The excess over the target goes to the fee and counts as waste.
            const CAmount candidate = waste + (value - selection_target);
            // On a tie the later subset replaces the earlier one.
            if (candidate <= best_waste) {
                best = current;
                best_waste = candidate;
            }
        } else {
            back = false;
        }

        if (back) {
            // Stepping back with nothing selected means that the branches without the first groups
            // are done too, so the search is complete.
            if (current.empty()) break;
            // Give back the omitted groups after the last selected one, then
            // try the branch without it.
            for (--index; index > current.back(); --index) available += col.amount[index];
            Assert(index == current.back());
            value -= col.amount[index];
            waste -= col.waste[index];
            weight -= col.weight[index];
            current.pop_back();
        } else {
            // Subtracted whether the group is selected or skipped as a clone, because either way
            // it is decided. With 5, 3, 3, once 5 has been tried without the first 3, the second 3
            // is skipped, as it would repeat 5+3.
            available -= col.amount[index];
            // A clone of an omitted predecessor leads to the same subsets.
            const bool clone_of_omitted = !current.empty() && current.back() != index - 1 &&
                                          col.amount[index] == col.amount[index - 1] &&
                                          groups[index].m_fee_total == groups[index - 1].m_fee_total;
            if (!clone_of_omitted) {
                current.push_back(index);
                value += col.amount[index];
                waste += col.waste[index];
                weight += col.weight[index];
            }
        }
    }

    if (best.empty()) return NoSelection(weight_exceeded);
    SelectionResult result = ResultOf(groups, best, selection_target, SolverKind::BranchAndBound);
    // The excess is at most cost_of_change. Below that, ChangeAmount gives 0 and the excess itself
    // is added; at exactly that amount the change branch adds change_cost, which is the same
    // number. So the assertion below holds in both cases.
    result.ComputeWaste(cost_of_change, cost_of_change, 0);
    Assert(result.GetWaste() == best_waste);
    return result;
}

// Least weight a branch can end with. Groups are sorted by falling amount, so a later one brings
// no more than tail_amount. With weight 800, a least tail weight of 272, 10,000 missing and a tail
// amount of 3,000, four more groups are needed and the bound is 800 + 4 * 272 = 1,888. The result
// stops at the int64_t maximum instead of overflowing.
int64_t MinimumWeightBound(int32_t weight, int32_t min_tail_weight, CAmount missing, CAmount tail_amount)
{
    const int64_t groups_needed = missing / tail_amount + (missing % tail_amount != 0 ? 1 : 0);
    if (min_tail_weight > 0 && groups_needed > (std::numeric_limits<int64_t>::max() - weight) / min_tail_weight) {
        return std::numeric_limits<int64_t>::max();
    }
    return weight + int64_t{min_tail_weight} * groups_needed;
}

// Finds the lightest subset that covers the target plus the change, and on equal weight the one
// with the smaller amount. lookahead and min_tail_weight let it drop branches that cannot reach
// the target or cannot get lighter than the best. It reorders groups, and the result still needs
// ComputeWaste.
util::Result<SelectionResult> SolveMinimumWeight(std::vector<OutputGroup>& groups, CAmount selection_target,
                                                 CAmount change_target, int32_t max_selection_weight)
{
    std::sort(groups.begin(), groups.end(), DescendingAmountThenWeight);
    const SearchColumns col(groups);
    const size_t n = groups.size();

    // Amount and least weight of the groups after each position.
    std::vector<CAmount> lookahead(n);
    std::vector<int32_t> min_tail_weight(n);
    CAmount total = 0;
    int32_t min_weight = std::numeric_limits<int32_t>::max();
    // Runs backwards so that each position sees only what follows it: amounts 5, 3, 2 give
    // lookahead 5, 2, 0. The last position has nothing behind it and keeps the int32_t maximum as
    // its least weight.
    for (size_t i = n; i-- > 0;) {
        // The bound divides by a group's amount.
        Assert(col.amount[i] > 0);
        lookahead[i] = total;
        min_tail_weight[i] = min_weight;
        total += col.amount[i];
        min_weight = std::min(min_weight, col.weight[i]);
    }

    const CAmount total_target = selection_target + change_target;
    if (total < total_target || n == 0) return util::Error{};

    std::vector<size_t> best;
    std::vector<size_t> current;
    // Starts at the permitted maximum, so one comparison covers both the limit and the best so
    // far. A first subset exactly at the limit still gets in, because its amount is below
    // MAX_MONEY.
    int64_t best_weight = max_selection_weight;
    CAmount best_amount = MAX_MONEY;
    CAmount amount = 0;
    int64_t weight = 0;
    size_t next = 0;
    int steps = 0;
    bool weight_exceeded = false;

    const auto deselect_tail = [&] {
        amount -= col.amount[current.back()];
        weight -= col.weight[current.back()];
        current.pop_back();
    };

    while (true) {
        amount += col.amount[next];
        weight += col.weight[next];
        current.push_back(next);
        ++next;
        ++steps;
        const size_t tail = current.back();
        // Cutting drops every extension of the tail's branch; shifting only
        // moves on to the tail's next sibling.
        bool cut = false;
        bool shift = false;
        // A lighter tail could still be swapped for a later group of less
        // weight, so only the lightest tail cuts.
        const auto cut_or_shift = [&] { (col.weight[tail] <= min_tail_weight[tail] ? cut : shift) = true; };

        // Even with all later groups the tail's branch falls short. Its later siblings lack the
        // tail's amount as well, so they are cut with it.
        if (amount + lookahead[tail] < total_target) {
            cut = true;
        } else if (weight > best_weight) {
            // Being heavier than the best is normal pruning; the weight error is reported only if
            // the real limit was passed.
            if (weight > max_selection_weight) weight_exceeded = true;
            cut_or_shift();
        } else if (amount >= total_target) {
            shift = true;
            if (weight < best_weight || (weight == best_weight && amount < best_amount)) {
                best = current;
                best_weight = weight;
                best_amount = amount;
            }
        } else if (!best.empty()) {
            const int64_t bound = MinimumWeightBound(static_cast<int32_t>(weight), min_tail_weight[tail],
                                                     total_target - amount, col.amount[tail]);
            // Equality goes on, because a subset of the same weight may still win with a smaller
            // amount.
            if (bound > best_weight) cut_or_shift();
        }

        if (steps >= SEARCH_STEP_LIMIT) break;

        // A cut drops the tail without trying its siblings, and the shift then omits the group
        // selected before it. A tail at the last position is dropped the same way, so next, taken
        // from an earlier group, stays below n when the loop reads the columns again.
        if (next == n || cut) {
            deselect_tail();
            shift = true;
        }
        if (!shift) continue;

        bool exhausted = false;
        while (true) {
            if (current.empty()) {
                exhausted = true;
                break;
            }
            const size_t t = current.back();
            deselect_tail();
            next = t + 1;
            // Skip the clones of the omitted group: they give the same subsets.
            bool again = false;
            // Equal amounts are sorted by rising weight, so a clone is no lighter than the group
            // just omitted. If the clones run to the end of the list, nothing different is left at
            // this level, and the loop omits the selected group before it.
            while (next < n && col.amount[next] == col.amount[next - 1]) {
                if (next >= n - 1) {
                    again = true;
                    break;
                }
                ++next;
            }
            if (!again) break;
        }
        if (exhausted) break;
    }

    if (best.empty()) return NoSelection(weight_exceeded);
    return ResultOf(groups, best, selection_target, SolverKind::MinimumWeight);
}

// Adds groups in random order until they cover the target, a minimum change and its fee. With a
// weight of 100 each, a limit of 200 and a goal of 9, drawing 2, 5, 4 goes over the limit at the
// third, evicts 2 and finishes with 9. An evicted group is not drawn again.
util::Result<SelectionResult> SolveSingleRandomDraw(const std::vector<OutputGroup>& groups, CAmount target,
                                                    CAmount change_fee, FastRandomContext& rng,
                                                    int32_t max_selection_weight)
{
    SelectionResult result(target, SolverKind::SingleRandomDraw);
    const CAmount goal = target + MIN_RANDOM_CHANGE + change_fee;

    std::vector<size_t> indexes(groups.size());
    std::iota(indexes.begin(), indexes.end(), size_t{0});
    Shuffle(indexes.begin(), indexes.end(), rng);

    // Smallest amount on top, so going over the budget evicts it first. The
    // heap holds positions in groups; the groups are copied only into the
    // result, and the draw reads their amounts and weights from flat columns.
    const SearchColumns col(groups);
    using Entry = std::pair<CAmount, size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    CAmount selected = 0;
    int64_t weight = 0;
    bool weight_exceeded = false;

    for (size_t index : indexes) {
        const CAmount amount = col.amount.at(index);
        heap.emplace(amount, index);
        selected += amount;
        weight += col.weight[index];
        if (weight > max_selection_weight) {
            weight_exceeded = true;
            while (!heap.empty() && weight > max_selection_weight) {
                selected -= heap.top().first;
                weight -= col.weight[heap.top().second];
                heap.pop();
            }
        }
        // Tested after the eviction, so a returned selection is within the weight limit.
        if (selected >= goal) {
            for (; !heap.empty(); heap.pop()) result.AddGroup(groups[heap.top().second]);
            return result;
        }
    }
    return NoSelection(weight_exceeded);
}

// Looks at random for a subset sum as close above target as it can find. best starts with all
// groups and best_sum with total_lower, and that starting set is not checked for weight, so
// KnapsackSolver tests the weight at the end. An exact match stops the repetitions.
void ApproximateSubsetSearch(FastRandomContext& rng, const std::vector<OutputGroup>& groups, const CAmount& total_lower,
                             const CAmount& target, std::vector<char>& best, CAmount& best_sum,
                             int32_t max_selection_weight, int iterations)
{
    const size_t n = groups.size();
    best.assign(n, 1);
    best_sum = total_lower;
    const SearchColumns col(groups);
    std::vector<char> included;

    for (int rep = 0; rep < iterations && best_sum != target; ++rep) {
        included.assign(n, 0);
        CAmount total = 0;
        int64_t weight = 0;
        bool reached = false;
        for (int pass = 0; pass < 2 && !reached; ++pass) {
            for (size_t i = 0; i < n; ++i) {
                // The coin is flipped for every group on the first pass; the
                // second takes whatever the first left out.
                if (pass == 0 ? !rng.RandomBit() : included[i]) continue;
                total += col.amount[i];
                weight += col.weight[i];
                included[i] = 1;
                if (total >= target && weight <= max_selection_weight) {
                    // Ends the search after the current pass, not at once: the rest of the pass
                    // can still find a smaller sum once this group is taken out again.
                    reached = true;
                    if (total < best_sum) {
                        best_sum = total;
                        best = included;
                    }
                    // Take it back out to look for a smaller sum with the rest.
                    total -= col.amount[i];
                    weight -= col.weight[i];
                    included[i] = 0;
                }
            }
        }
    }
}

// Prefers an exact match, then a subset of smaller groups, then the smallest larger group. With
// target 10 and change_target 2, the amounts 4, 11, 12, 15 put 4 and 11 into applicable, and 12
// becomes lowest_larger. The shuffle decides which of several equal groups is met first.
util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& groups, const CAmount& target,
                                             CAmount change_target, FastRandomContext& rng,
                                             int32_t max_selection_weight)
{
    SelectionResult result(target, SolverKind::Knapsack);
    bool weight_exceeded = false;
    std::optional<OutputGroup> lowest_larger;
    std::vector<OutputGroup> applicable;
    CAmount total_lower = 0;

    Shuffle(groups.begin(), groups.end(), rng);
    for (const OutputGroup& group : groups) {
        // A group that is too heavy by itself fits no valid answer, so it is neither applicable
        // nor lowest_larger.
        if (group.m_total_weight > max_selection_weight) {
            weight_exceeded = true;
            continue;
        }
        const CAmount amount = group.GetSelectionAmount();
        if (amount == target) {
            result.AddGroup(group);
            return result;
        }
        if (amount < target + change_target) {
            applicable.push_back(group);
            total_lower += amount;
        } else if (!lowest_larger || amount < lowest_larger->GetSelectionAmount()) {
            lowest_larger = group;
        }
    }

    // With a target of 0 or less and no smaller group, an empty selection
    // would "cover" it; a result without inputs is no answer.
    if (applicable.empty() && target <= 0) {
        if (!lowest_larger) return NoSelection(weight_exceeded);
        result.AddGroup(*lowest_larger);
        return result;
    }
    // All smaller groups together hit the target. If they are too heavy, the code goes on with
    // best_sum equal to the target, so the search loops do not run and the weight test near the
    // end decides between lowest_larger and the error.
    if (total_lower == target) {
        for (const OutputGroup& group : applicable) result.AddGroup(group);
        if (result.GetInputWeight() <= max_selection_weight) return result;
        weight_exceeded = true;
        result.ClearInputs();
    }
    // The smaller groups cannot reach the target even together, so a larger one has to pay alone.
    if (total_lower < target) {
        if (!lowest_larger) return NoSelection(weight_exceeded);
        result.AddGroup(*lowest_larger);
        return result;
    }

    std::sort(applicable.begin(), applicable.end(), DescendingAmountThenWaste);
    std::vector<char> best;
    CAmount best_sum;
    ApproximateSubsetSearch(rng, applicable, total_lower, target, best, best_sum, max_selection_weight, 1000);
    // Without an exact match there will be change, so a second search aims for enough to make it
    // change_target. It overwrites best and best_sum, and runs only if the smaller groups can
    // reach that sum.
    if (best_sum != target && total_lower >= target + change_target) {
        ApproximateSubsetSearch(rng, applicable, total_lower, target + change_target, best, best_sum,
                                max_selection_weight, 1000);
    }

    // The single larger group wins when the subset leaves too little change
    // or is no smaller.
    if (lowest_larger && ((best_sum != target && best_sum < target + change_target) ||
                          lowest_larger->GetSelectionAmount() <= best_sum)) {
        result.AddGroup(*lowest_larger);
        return result;
    }

    for (size_t i = 0; i < applicable.size(); ++i) {
        if (best[i]) result.AddGroup(applicable[i]);
    }
    // Happens when no lighter subset replaced the starting set of all groups. lowest_larger passed
    // the weight test in the first loop, so it can stand in; without it the weight error is
    // returned.
    if (result.GetInputWeight() > max_selection_weight) {
        if (!lowest_larger) return MaxWeightError();
        result.ClearInputs();
        result.AddGroup(*lowest_larger);
    }

    // Tested first so that the text is not built when the category is off. It has no effect on the
    // selection.
    if (LogCategoryEnabled(QDLog::SELECTCOINS, util::log::Level::Debug)) {
        std::string subset = "Coin selection best subset: ";
        for (size_t i = 0; i < applicable.size(); ++i) {
            if (best[i]) subset += FormatAmount(applicable[i].m_total_value) + " ";
        }
        LogPrintFormatted(QDLOG_SOURCE_LOCATION, QDLog::SELECTCOINS, util::log::Level::Debug, false, "%stotal %s\n",
                          subset, FormatAmount(best_sum));
    }
    return result;
}

} // namespace wallet
