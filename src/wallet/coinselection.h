#ifndef QUENDAL_WALLET_COINSELECTION_H
#define QUENDAL_WALLET_COINSELECTION_H

// Coin selection: the candidate outputs, their groups, the selection
// parameters and results, and the four solvers that choose groups for a
// target. Everything here runs on the thread that builds the transaction
// while it holds the wallet's lock; nothing takes a lock of its own, and no
// record or random context is shared between threads.

#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/outpoint.h>
#include <primitives/transaction.h>
#include <random/random.h>
#include <util/result.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {

/** Change added on top of the target by single random draw, and the lower
 *  and upper end of the random change target. */
static constexpr CAmount MIN_RANDOM_CHANGE{50000};
static constexpr CAmount MAX_RANDOM_CHANGE{1000000};

/** Steps after which the exhaustive searches stop and keep their best. */
static constexpr int SEARCH_STEP_LIMIT{100000};

/** Transaction weight allowed when the parameters set no limit. */
static constexpr int32_t DEFAULT_SELECTION_WEIGHT_LIMIT{400000};

/** One spendable output of the wallet, priced for spending. Shared by the
 *  groups and results that hold it; a group writes its long-term fee. */
struct COutput {
    //! Value minus fee; set when a fee rate was given.
    std::optional<CAmount> effective_value;
    //! Fee to spend it at the target rate, plus its ancestors' bump fee once applied.
    std::optional<CAmount> fee;
    COutPoint outpoint;
    CTxOut txout;
    //! Confirmations of the parent (0: unconfirmed).
    int32_t depth;
    //! Virtual size of the signed input that spends it; -1 when not solvable.
    int32_t input_bytes;
    bool solvable;
    //! The parent is trusted and neither replaces nor is replaced.
    bool safe;
    //! The parent's transaction time.
    int64_t time;
    //! The parent was sent by this wallet.
    bool from_me;
    //! Fee to spend it at the long-term rate; written when it joins a group.
    CAmount long_term_fee{0};
    //! Fee that raises its unconfirmed ancestors to the target rate.
    CAmount ancestor_bump_fees{0};

    /** Without a fee rate, fee and effective_value stay unset. With one, the
     *  fee is the rate's fee for input_bytes (0 when negative). */
    COutput(const COutPoint& outpoint, const CTxOut& txout, int32_t depth, int32_t input_bytes, bool solvable, bool safe,
            int64_t time, bool from_me, std::optional<FeeRate> feerate = std::nullopt);

    //! The nominal value.
    CAmount Value() const { return txout.nValue; }
    //! The fee and the effective value; reading one that is unset ends the process.
    CAmount Fee() const;
    CAmount EffectiveValue() const;

    /** Adds the fee that raises its unconfirmed ancestors to the target rate
     *  (not negative); fee and effective value must be set. */
    void ApplyBumpFee(CAmount bump_fee);
};

/** The parameters of one selection run, filled by transaction creation. The
 *  random context is borrowed and used by this run's thread only. */
struct SelectionParams {
    FastRandomContext& m_rng;
    //! Serialised size of the change output.
    int32_t m_change_bytes{0};
    //! Virtual size of an input that later spends the change.
    int32_t m_change_spend_vbytes{0};
    //! Smallest change the knapsack and minimum-weight solvers aim to leave.
    CAmount m_change_target_min{0};
    //! Change below this is not created but goes to the fee.
    CAmount m_smallest_change{0};
    //! Fee for the change output at the target rate.
    CAmount m_change_output_fee{0};
    //! m_change_output_fee plus the fee to spend the change later at the discard rate.
    CAmount m_change_cost{0};
    FeeRate m_target_fee_rate{};
    FeeRate m_long_term_rate{};
    FeeRate m_discard_rate{};
    //! Virtual bytes of the transaction without inputs and change.
    int32_t m_base_size{0};
    //! The recipients pay the fee: selection counts nominal values.
    bool m_subtract_fee_outputs{false};
    //! Outputs to one script are grouped.
    bool m_no_partial_spends{false};
    bool m_allow_unsafe_inputs{false};
    uint32_t m_tx_version{2};
    //! Maximum transaction weight; DEFAULT_SELECTION_WEIGHT_LIMIT when unset.
    std::optional<int32_t> m_weight_limit{};
};

/** Which groups one rung of the selection ladder may use. Ordered field by
 *  field, so filters can key a map. */
struct EligibilityFilter {
    //! Minimum depth of a group the wallet sent to itself, and of any other group.
    int32_t min_depth_own;
    int32_t min_depth_foreign;
    uint64_t ancestor_limit;
    uint64_t descendant_limit;
    bool allow_partial_groups{false};

    friend auto operator<=>(const EligibilityFilter&, const EligibilityFilter&) = default;
};

/** Outputs spent together. A value: copies share the output records. */
struct OutputGroup {
    std::vector<std::shared_ptr<COutput>> m_coins;
    bool m_all_from_me{true};
    CAmount m_total_value{0};
    int32_t m_min_depth{999};
    //! Sum of the unconfirmed-ancestor counts, so shared ancestors count more than once.
    uint64_t m_ancestor_sum{0};
    //! Largest descendant count: each is seen from the top ancestor.
    uint64_t m_max_descendants{0};
    CAmount m_effective_total{0};
    CAmount m_fee_total{0};
    CAmount m_long_term_fee_total{0};
    FeeRate m_long_term_rate{};
    bool m_subtract_fee{false};
    //! Weight of the inputs that spend all outputs.
    int32_t m_total_weight{0};

    /** An empty group carrying the parameters' long-term rate and subtract-fee flag. */
    explicit OutputGroup(const SelectionParams& params);

    /** Appends output and updates every total; writes the output's long-term
     *  fee. The output's fee and effective value must be set. */
    void AddCoin(const std::shared_ptr<COutput>& output, uint64_t ancestors, uint64_t descendants);

    /** Deep enough for its kind (own or foreign) and within both chain limits. */
    bool PassesFilter(const EligibilityFilter& filter) const;

    /** What a solver counts: the nominal total when the recipients pay the
     *  fee, else the effective total. */
    CAmount GetSelectionAmount() const;
};

/** Groups of positive selection amount, and groups of any amount. */
struct GroupLists {
    std::vector<OutputGroup> positive_groups;
    std::vector<OutputGroup> mixed_groups;
};

/** The groups of one eligibility filter, per output type and over all types. */
struct TypedGroups {
    std::map<OutputType, GroupLists> by_type;
    GroupLists all_types;

    /** Files copies of group under its type and under all types: in the
     *  positive lists when asked and its amount is above 0, in the mixed lists
     *  when asked. A group without outputs is ignored. */
    void Add(const OutputGroup& group, OutputType type, bool insert_positive, bool insert_mixed);
};

using GroupsByFilter = std::map<EligibilityFilter, TypedGroups>;

/** Orders shared outputs by outpoint: transaction id bytes in storage order, then index. */
struct OutputPtrComparator {
    bool operator()(const std::shared_ptr<COutput>& a, const std::shared_ptr<COutput>& b) const
    {
        return a->outpoint < b->outpoint;
    }
};

using OutputSet = std::set<std::shared_ptr<COutput>, OutputPtrComparator>;

/** The solver that produced a result. */
enum class SolverKind : uint8_t {
    BranchAndBound = 0,
    Knapsack = 1,
    SingleRandomDraw = 2,
    MinimumWeight = 3,
    Manual = 4,
};

/** "bnb", "knapsack", "srd", "cg" or "manual"; any other value ends the process. */
std::string SolverName(SolverKind kind);

/** The outputs chosen for a target and what they cost. A value: copies
 *  share the output records. */
class SelectionResult
{
public:
    SelectionResult(CAmount target, SolverKind solver) : m_target{target}, m_solver{solver} {}

    /** Adds every output of group. Throws std::runtime_error with the
     *  internal-bug report "Shared UTXOs among selection results" when one is
     *  already selected; the other fields are then unchanged. */
    void AddGroup(const OutputGroup& group);

    /** Adds pre-selected outputs; throws as AddGroup does. */
    void AddCoinSet(const OutputSet& outputs, bool subtract_fee);

    /** The insertion step under AddGroup, AddCoinSet and Absorb, for a vector
     *  or a set of shared outputs. The set keeps what was inserted even when
     *  it throws. */
    template <typename Outputs>
    void InsertInputs(const Outputs& outputs);

    /** Drops the inputs, their weight and the waste. */
    void ClearInputs();

    /** Merges other's inputs, target and weight into this result; a manual
     *  result takes other's solver. Throws before changing anything else when
     *  an input is shared. The waste is left for the caller to recompute. */
    void Absorb(const SelectionResult& other);

    CAmount SelectedNominalValue() const;
    //! Sum of effective values plus the bump-fee discount.
    CAmount SelectedEffectiveValue() const;
    //! Sum of the ancestor bump fees minus the discount.
    CAmount TotalBumpFees() const;

    /** The change left after the target (and, in effective values, the
     *  change output's fee); 0 when below smallest_change. */
    CAmount ChangeAmount(CAmount smallest_change, CAmount change_fee) const;

    /** Stores the waste: inputs' fee now over their long-term fee, less the
     *  discount, plus change_cost when change is made, else the excess that
     *  goes to the fee. Needs at least one input. */
    void ComputeWaste(CAmount smallest_change, CAmount change_cost, CAmount change_fee);

    /** Replaces the bump-fee discount; it must not be negative. */
    void ApplyBumpFeeDiscount(CAmount discount);

    /** The stored waste; reading it before ComputeWaste ends the process. */
    CAmount GetWaste() const;

    /** The inputs in a fresh uniformly random order, drawn from a context of
     *  its own seeded by the node's generator. */
    std::vector<std::shared_ptr<COutput>> ShuffledInputs() const;

    /** Less waste first; on equal waste, more inputs first. Both wastes must be set. */
    bool operator<(SelectionResult other) const;

    const OutputSet& GetInputSet() const { return m_selected_inputs; }
    CAmount GetTarget() const { return m_target; }
    SolverKind GetSolver() const { return m_solver; }
    int32_t GetInputWeight() const { return m_input_weight; }

private:
    OutputSet m_selected_inputs;
    CAmount m_target;
    SolverKind m_solver;
    bool m_uses_effective_values{false};
    std::optional<CAmount> m_waste;
    int32_t m_input_weight{0};
    CAmount m_bump_fee_discount{0};
};

/** change_fee + 50000 for an average payment up to 25000; else that plus a
 *  uniform draw below min(2 x payment_value, 1000000) - 50000. */
CAmount RandomChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng);

/** The failure of a selection whose solutions are all too heavy. */
util::Result<SelectionResult> MaxWeightError();

// The solvers. Each answers with a result covering its target, or fails:
// with MaxWeightError when some selection went over the weight budget and no
// other was found, else with an empty message (no selection). A shared output
// among the chosen groups throws from AddGroup.

/** The change-free selection of least waste (excess counted as waste) whose
 *  amount lies in [selection_target, selection_target + cost_of_change].
 *  groups must all have a positive selection amount; they are sorted in
 *  place. Stops after SEARCH_STEP_LIMIT steps with the best found. The result
 *  carries its waste. */
util::Result<SelectionResult> SolveBranchAndBound(std::vector<OutputGroup>& groups, CAmount selection_target,
                                                  CAmount cost_of_change, int32_t max_selection_weight);

/** The lightest selection covering selection_target + change_target within
 *  max_selection_weight (a selection of exactly that weight counts); among
 *  equal weights the smaller amount. groups must all have a positive
 *  selection amount; they are sorted in place. Stops after
 *  SEARCH_STEP_LIMIT selections with the best found. m_target is
 *  selection_target; the waste is left unset. */
util::Result<SelectionResult> SolveMinimumWeight(std::vector<OutputGroup>& groups, CAmount selection_target,
                                                 CAmount change_target, int32_t max_selection_weight);

/** A lower bound on the weight of any selection that extends one of weight
 *  `weight` still `missing` short, when each further group weighs at least
 *  min_tail_weight and is worth at most tail_amount (> 0). Saturates at the
 *  largest 64-bit value instead of overflowing. */
int64_t MinimumWeightBound(int32_t weight, int32_t min_tail_weight, CAmount missing, CAmount tail_amount);

/** Draws groups in random order until target + MIN_RANDOM_CHANGE +
 *  change_fee is covered, dropping the smallest drawn groups whenever the
 *  weight goes over the budget. groups is not changed. */
util::Result<SelectionResult> SolveSingleRandomDraw(const std::vector<OutputGroup>& groups, CAmount target,
                                                    CAmount change_fee, FastRandomContext& rng,
                                                    int32_t max_selection_weight);

/** An exact match, else the random approximation of the smallest subset
 *  sum from target (aiming for target + change_target), else the smallest
 *  single group above target + change_target. groups may hold any selection
 *  amount, negative ones too; they are shuffled in place. */
util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& groups, const CAmount& target,
                                             CAmount change_target, FastRandomContext& rng,
                                             int32_t max_selection_weight);

/** Repeated random trials for the subset of groups (whose amounts sum to
 *  total_lower) with the smallest sum at or above target within the weight
 *  budget. Out: best, one flag per group (all set to start), and best_sum
 *  (total_lower to start). Stops early at an exact match. */
void ApproximateSubsetSearch(FastRandomContext& rng, const std::vector<OutputGroup>& groups, const CAmount& total_lower,
                             const CAmount& target, std::vector<char>& best, CAmount& best_sum,
                             int32_t max_selection_weight, int iterations);

} // namespace wallet

#endif // QUENDAL_WALLET_COINSELECTION_H
