// The coin selection driver: pre-selected inputs, the eligibility ladder and
// the solvers run over it.

#include <wallet/spend.h>

#include <common/args.h>
#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <policy/policy.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace wallet {
namespace {

// The cap covers the whole transaction, not the inputs alone: both users below first take off
// WITNESS_SCALE_FACTOR times m_base_size to get what is left for inputs.
int32_t WeightLimit(const SelectionParams& params) { return params.m_weight_limit.value_or(DEFAULT_SELECTION_WEIGHT_LIMIT); }

// Picks the same measure as the totals in SelectInputs: full value when the recipients pay the
// fee, effective value otherwise. Mixing the two would make sums and targets incomparable.
CAmount SelectionAmount(const COutput& output, bool subtract_fee)
{
    return subtract_fee ? output.Value() : output.EffectiveValue();
}

// Each output is copied into a shared pointer of its own, so the set does not point into
// `outputs`.
OutputSet SharedOutputs(const OutputsByType& outputs)
{
    OutputSet set;
    for (const COutput& output : outputs.Flatten()) set.insert(std::make_shared<COutput>(output));
    return set;
}

// The least result; the first of equals.
SelectionResult Least(std::vector<SelectionResult>& results)
{
    // An empty vector would dereference end(): both callers return before this when no solver
    // succeeded.
    return *std::min_element(results.begin(), results.end());
}

} // namespace

// Works in two passes: the first refuses coins that cannot be spent, the second sizes and prices
// the rest. The first bad outpoint fails the whole call, so a caller never gets only part of its
// pre-selected inputs.
util::Result<OutputsByType> CollectPresetInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                                const SelectionParams& params)
{
    OutputsByType result;
    const std::vector<COutPoint> outpoints{coin_control.ListPresetOutpoints()};
    const std::vector<Txid> replaced{coin_control.m_replaced_txid ? wallet.ReplacementChain(*coin_control.m_replaced_txid)
                                                                   : std::vector<Txid>{}};
    UnconfirmableWalk walk{wallet};
    for (const COutPoint& outpoint : outpoints) {
        // Spent in a block, the coin is gone; a spend in the pool only may
        // be replaced, and the pool judges the replacement.
        if (wallet.IsOutputSpent(outpoint, replaced, /*confirmed_only=*/true)) {
            return util::Error{BilingualFromString(SpentInputError(outpoint))};
        }
        // Its transaction lost to a block or was given up: the pool would
        // refuse the spend, and its other inputs would leave the balance.
        if (walk.CannotConfirm(outpoint.hash)) {
            return util::Error{BilingualFromString(UnconfirmableInputError(outpoint))};
        }
        if (wallet.ReplacedInPool(outpoint.hash)) return util::Error{BilingualFromString(ReplacedInputError(outpoint))};
    }
    // Asked once for all outpoints. An outpoint may be absent from the answer, which the loop
    // below treats as a failure, not as a fee of zero.
    const std::map<COutPoint, CAmount> bump_fees{wallet.chain().perOutpointBumpFees(outpoints, params.m_target_fee_rate)};
    for (const COutPoint& outpoint : outpoints) {
        // -1 stands for a size not known yet. A weight set in coin control wins; then comes the
        // wallet's own estimate for an owned output, then one made with the solving data of coin
        // control.
        int32_t input_bytes{-1};
        if (const std::optional<int64_t> weight{coin_control.FindInputWeight(outpoint)}) {
            input_bytes = static_cast<int32_t>(VirtualSizeFromWeight(*weight, 0, 0));
        }
        CTxOut txout;
        // The wallet's own record goes first; an output supplied through coin control is looked up
        // only when the wallet does not know the outpoint.
        if (const std::optional<OwnedOutput> owned{wallet.FindOwnedOutput(outpoint)}) {
            txout = owned->txout;
            if (input_bytes == -1) input_bytes = MaxSignedInputSize(txout, wallet, &coin_control);
            // Version 3 must match in both directions while the parent is unconfirmed: a version 3
            // parent refuses a version 2 spender, and a version 2 parent refuses a version 3
            // spender. At depth 1 or more, either combination passes.
            if (wallet.TxDepthInMainChain(owned->wtx) == 0) {
                const uint32_t parent_version{owned->wtx.tx->version};
                if (parent_version == 3 && coin_control.m_tx_version != 3) {
                    return util::Error{FormatBilingual("Can't spend unconfirmed version 3 pre-selected input with a version %d tx",
                                                       coin_control.m_tx_version)};
                }
                if (coin_control.m_tx_version == 3 && parent_version != 3) {
                    return util::Error{FormatBilingual("Can't spend unconfirmed version %d pre-selected input with a version 3 tx",
                                                       parent_version)};
                }
            }
        } else if (const std::optional<CTxOut> external{coin_control.FindExternalOutput(outpoint)}) {
            txout = *external;
        } else {
            return util::Error{FormatBilingual("Not found pre-selected input %s", outpoint.DebugString())};
        }
        // Also reached by an owned output that the wallet could not size: the solving data may
        // still describe its script.
        if (input_bytes == -1) {
            input_bytes = MaxSignedInputSize(txout, outpoint, &coin_control.m_solving_data, wallet.PrivateKeysEnabled(),
                                             &coin_control);
        }
        // Without a size the input's fee cannot be worked out, so the coin is refused rather than
        // priced wrongly.
        if (input_bytes == -1) {
            return util::Error{FormatBilingual("Not solvable pre-selected input %s", outpoint.DebugString())};
        }
        // Depth, time and from_me are fixed values here, not looked up. SelectInputs adds
        // pre-selected coins straight to the result, so the ladder's depth filters do not see
        // them.
        COutput output{outpoint, txout, /*depth=*/0, input_bytes, /*solvable=*/true, /*safe=*/true, /*time=*/0,
                       /*from_me=*/false, params.m_target_fee_rate};
        const auto bump{bump_fees.find(outpoint)};
        if (bump == bump_fees.end()) {
            return util::Error{TranslateToBilingual("Failed to calculate bump fees, because unconfirmed UTXOs depend on "
                                                    "an enormous cluster of unconfirmed transactions.")};
        }
        // Has to come before Append: `output` is local to this turn of the loop, and a fee applied
        // later would be set on an object about to go away.
        output.ApplyBumpFee(bump->second);
        // All pre-selected coins are filed under one type whatever their script, since they are
        // taken together and not solved type by type.
        result.Append(OutputType::UNKNOWN, output);
    }
    return result;
}

// Pre-selected coins are counted first and the solvers look only for the rest. With a target of
// 100 and pre-selected coins worth 70, AutoSelectInputs is asked for 30. An error without text
// means plain lack of funds; a text names a particular cause.
util::Result<SelectionResult> SelectInputs(const CWallet& wallet, OutputsByType& available,
                                           const OutputsByType& preset, CAmount target,
                                           const CCoinControl& coin_control, const SelectionParams& params)
{
    const bool subtract{params.m_subtract_fee_outputs};
    // A missing effective total counts as zero, which leaves the full target to be found.
    const CAmount preset_total{subtract ? preset.total_amount : preset.GetEffectiveTotalAmount().value_or(0)};
    const CAmount remaining{target - preset_total};
    if (!coin_control.m_allow_automatic_inputs && remaining > 0) {
        return util::Error{TranslateToBilingual("The preselected coins total amount does not cover the transaction target. "
                                                "Please allow other inputs to be automatically selected or include more coins manually")};
    }
    const OutputSet preset_set{SharedOutputs(preset)};
    // Pre-selected coins worth 120 for a target of 100 give -20 and end here: all of them are
    // used, even those not needed to reach the target, and no solver runs.
    if (remaining <= 0) {
        SelectionResult result{target, SolverKind::Manual};
        result.AddCoinSet(preset_set, subtract);
        result.ComputeWaste(params.m_smallest_change, params.m_change_cost, params.m_change_output_fee);
        return result;
    }
    const CAmount available_total{subtract ? available.total_amount : available.GetEffectiveTotalAmount().value_or(0)};
    // A cheap early exit. Passing it does not promise success, as the ladder may still rule out
    // some of these coins.
    if (available_total < remaining) return util::Error{};

    util::Result<SelectionResult> result{AutoSelectInputs(wallet, available, remaining, params)};
    // Without pre-selected coins the solvers' own weight budget already covered every input, so
    // the check below has nothing to add.
    if (!result || preset_set.empty()) return result;

    // Its target is preset_total, so that together with the `remaining` solved for above the two
    // add up to the full target.
    SelectionResult preset_result{preset_total, SolverKind::Manual};
    preset_result.AddCoinSet(preset_set, subtract);
    result->Absorb(preset_result);
    // The solver's figure covered the automatic inputs only, so waste is worked out again for the
    // merged set.
    result->ComputeWaste(params.m_smallest_change, params.m_change_cost, params.m_change_output_fee);
    // The solvers did not know the weight of the pre-selected inputs, so two sets that fit
    // separately can be too heavy together. The product is widened to 64 bits before it is
    // subtracted.
    if (result->GetInputWeight() > WeightLimit(params) - int64_t{WITNESS_SCALE_FACTOR} * params.m_base_size) {
        return util::Error{TranslateToBilingual("The combination of the pre-selected inputs and the wallet automatic inputs "
                                                "selection exceeds the transaction maximum weight. Please try sending a "
                                                "smaller amount or manually consolidating your wallet's UTXOs")};
    }
    return result;
}

// The order matters: AutoSelectInputs stops at the first rung that yields a selection, so a looser
// rung placed earlier would spend less settled coins while confirmed ones would do.
std::vector<LadderStep> SelectionLadder(const CWallet& wallet, const SelectionParams& params)
{
    int64_t ancestor_limit{0}, descendant_limit{0};
    wallet.chain().mempoolChainLimits(ancestor_limit, descendant_limit);
    // At least 1, because a negative limit would wrap to a huge unsigned number, and so would the
    // `max_ancestors - 1` below if the limit were 0.
    const uint64_t max_ancestors{static_cast<uint64_t>(std::max<int64_t>(1, ancestor_limit))};
    const uint64_t max_descendants{static_cast<uint64_t>(std::max<int64_t>(1, descendant_limit))};
    const bool reject_long_chains{g_option_store.BoolOptionOr("-walletrejectlongchains", DEFAULT_WALLET_REJECT_LONG_CHAINS)};

    // From well-confirmed outputs only to the most permissive rung.
    std::vector<LadderStep> ladder{
        {{1, 6, 0, 0}, false},
        {{1, 1, 0, 0}, true},
    };
    // Returning here also leaves out the unsafe and unlimited rungs, whatever their own settings
    // say.
    if (!wallet.m_spend_unconfirmed_change) return ladder;
    ladder.push_back({{0, 1, 2, 2}, true});
    // Limits of 25 give 25 / 3 = 8, cut to 4; limits of 9 give 3. The next rung allows 25 / 2 =
    // 12.
    ladder.push_back({{0, 1, std::min<uint64_t>(4, max_ancestors / 3), std::min<uint64_t>(4, max_descendants / 3)}, true});
    ladder.push_back({{0, 1, max_ancestors / 2, max_descendants / 2}, true});
    // One below the limit leaves room for the transaction being built: with a limit of 25, chains
    // up to 24 are admitted.
    ladder.push_back({{0, 1, max_ancestors - 1, max_descendants - 1, /*allow_partial_groups=*/true}, true});
    // The only rung that takes foreign outputs with no confirmation; the unlimited rung after it
    // asks for one again.
    if (params.m_allow_unsafe_inputs) ladder.push_back({{0, 0, max_ancestors - 1, max_descendants - 1, true}, true});
    if (!reject_long_chains) {
        ladder.push_back({{0, 1, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(), true}, true});
    }
    return ladder;
}

// Groups the outputs once, checks that enough value survives the grouping, then climbs the ladder.
// A stricter rung that succeeds wins even if a later one would have found a cheaper selection.
util::Result<SelectionResult> AutoSelectInputs(const CWallet& wallet, OutputsByType& available, CAmount target,
                                               const SelectionParams& params)
{
    int64_t ancestor_limit{0}, descendant_limit{0};
    wallet.chain().mempoolChainLimits(ancestor_limit, descendant_limit);
    // Clamped as in SelectionLadder, so that the long-chain test below and the rungs agree on the
    // limit.
    const uint64_t max_ancestors{static_cast<uint64_t>(std::max<int64_t>(1, ancestor_limit))};
    const uint64_t max_descendants{static_cast<uint64_t>(std::max<int64_t>(1, descendant_limit))};

    // With more outputs than one group may hold, the order can decide which coins end up grouped
    // together, so the shuffle has to come before PreparedGroups is built.
    if (params.m_no_partial_spends && available.Size() > OUTPUT_GROUP_MAX_ENTRIES) {
        ShuffleGroupedOutputs(available, params.m_rng);
    }
    const std::vector<LadderStep> ladder{SelectionLadder(wallet, params)};

    std::vector<OutputGroup> discarded;
    const PreparedGroups prepared{wallet, available, params, ladder};
    prepared.AppendDiscarded(discarded);

    // A group of positive outputs is discarded from both maps when partial
    // spends are avoided: each output counts once.
    CAmount discarded_sum{0}, long_chain_sum{0};
    std::set<COutPoint> counted;
    for (const OutputGroup& group : discarded) {
        // The counterpart of the `- 1` rungs: with a limit of 25, a group with 25 ancestors counts
        // as a long chain and one with 24 does not.
        const bool long_chain{group.m_ancestor_sum >= max_ancestors || group.m_max_descendants >= max_descendants};
        for (const auto& output : group.m_coins) {
            if (!counted.insert(output->outpoint).second) continue;
            const CAmount amount{SelectionAmount(*output, params.m_subtract_fee_outputs)};
            discarded_sum += amount;
            if (long_chain) long_chain_sum += amount;
        }
    }
    // With a total of 100, 40 discarded and 30 of that in long chains, a target of 80 fails at 60,
    // but 60 + 30 exceeds it and the chains are blamed. A target of 95 is out of reach either way
    // and gets the error without text.
    if (available.total_amount - discarded_sum < target) {
        if (available.total_amount - discarded_sum + long_chain_sum > target) {
            return util::Error{TranslateToBilingual("Unconfirmed UTXOs are available, but spending them creates a chain of "
                                                    "transactions that will be rejected by the mempool")};
        }
        return util::Error{};
    }

    // A copy, as the weight limit may be tightened on the way up.
    SelectionParams rung_params{params};
    std::optional<bilingual_str> first_error;
    // Filed on the first rung that asks; a later rung of the same filter
    // sees the groups as the solvers left them.
    std::map<EligibilityFilter, std::optional<TypedGroups>> groups;
    for (const LadderStep& step : ladder) {
        // Rungs can coincide: with both limits at 6, 6 / 3 = 2 makes the fourth filter equal to
        // the third. A filter that produced no groups is remembered as empty and skipped the next
        // time.
        auto it{groups.find(step.filter)};
        if (it == groups.end()) {
            TypedGroups filed;
            std::optional<TypedGroups> taken;
            if (prepared.File(step.filter, filed, /*for_selection=*/true)) taken = std::move(filed);
            it = groups.emplace(step.filter, std::move(taken)).first;
        }
        if (!it->second) continue;
        const bool admits_unconfirmed{step.filter.min_depth_own == 0 || step.filter.min_depth_foreign == 0};
        // The cap applies from the first rung that admits unconfirmed coins and stays for the
        // later ones, which all admit them too. Confirmed-only rungs keep the caller's limit.
        if (params.m_tx_version == 3 && admits_unconfirmed && rung_params.m_weight_limit) {
            rung_params.m_weight_limit = std::min(*rung_params.m_weight_limit, TRUC_CHILD_MAX_WEIGHT);
        }
        util::Result<SelectionResult> result{
            SelectPerOutputType(wallet.chain(), target, *it->second, rung_params, step.mix_output_types)};
        if (result) return result;
        // A text does not stop the climb, since a later rung may still succeed; if none does, the
        // earliest text is reported.
        if (!util::ResultErrorText(result).empty() && !first_error) first_error = util::ResultErrorText(result);
    }
    if (first_error) return util::Error{*first_error};
    return util::Error{};
}

// Each output type is tried alone, and the types are combined only when no single one can reach
// the target and the rung allows it.
util::Result<SelectionResult> SelectPerOutputType(interfaces::Chain& chain, CAmount target, TypedGroups& groups,
                                                  const SelectionParams& params, bool allow_mixed_output_types)
{
    std::vector<SelectionResult> results;
    size_t types_with_groups{0};
    for (auto& [type, lists] : groups.by_type) {
        if (!lists.positive_groups.empty() || !lists.mixed_groups.empty()) ++types_with_groups;
        util::Result<SelectionResult> result{RunSelectionAlgorithms(chain, target, lists, params)};
        if (result) {
            results.push_back(std::move(*result));
        } else if (!util::ResultErrorText(result).empty()) {
            // A text ends the whole attempt, even if an earlier type had a result; an error
            // without text just moves on to the next type.
            return result;
        }
    }
    if (!results.empty()) return Least(results);
    // With groups in one type only, the combined list would offer nothing that was not already
    // tried.
    if (allow_mixed_output_types && types_with_groups > 1) {
        return RunSelectionAlgorithms(chain, target, groups.all_types, params);
    }
    return util::Error{};
}

// Runs several solvers on the same groups, corrects their results for shared ancestors and returns
// the least. One solver failing does not matter as long as another succeeds.
util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, CAmount target, GroupLists& groups,
                                                     const SelectionParams& params)
{
    // What inputs may weigh: a limit of 400000 and a base of 200 bytes leave 400000 - 4 * 200 =
    // 399200.
    int32_t budget{static_cast<int32_t>(WeightLimit(params) - int64_t{WITNESS_SCALE_FACTOR} * params.m_base_size)};
    if (budget <= 0) {
        return util::Error{TranslateToBilingual("Maximum transaction weight is less than transaction weight without inputs")};
    }
    std::vector<SelectionResult> results;
    std::vector<bilingual_str> errors;
    const auto keep = [&](util::Result<SelectionResult>&& result) {
        if (result) {
            results.push_back(std::move(*result));
        } else if (!util::ResultErrorText(result).empty()) {
            errors.push_back(util::ResultErrorText(result));
        }
    };

    // Branch and bound looks for a match without change, so it has to run before the weight of a
    // change output is taken off the budget.
    if (!params.m_subtract_fee_outputs) {
        keep(SolveBranchAndBound(groups.positive_groups, target, params.m_change_cost, budget));
    }
    budget -= static_cast<int32_t>(WITNESS_SCALE_FACTOR) * params.m_change_bytes;
    // A changeless result found above is still valid when change does not fit, so this is an error
    // only without one.
    if (budget < 0 && results.empty()) {
        return util::Error{TranslateToBilingual("Maximum transaction weight is too low, can not accommodate change output")};
    }
    keep(KnapsackSolver(groups.mixed_groups, target, params.m_change_target_min, params.m_rng, budget));
    // Strictly above three times the long-term rate: with a long-term rate of 10, a target rate of
    // 30 does not run this solver and 31 does.
    if (FeeRateAbove(params.m_target_fee_rate, FeeRateTimes(params.m_long_term_rate, 3))) {
        util::Result<SelectionResult> grind{
            SolveMinimumWeight(groups.positive_groups, target, params.m_change_target_min, budget)};
        if (grind) grind->ComputeWaste(params.m_smallest_change, params.m_change_cost, params.m_change_output_fee);
        keep(std::move(grind));
    }
    keep(SolveSingleRandomDraw(groups.positive_groups, target, params.m_change_output_fee, params.m_rng, budget));

    if (results.empty()) {
        if (!errors.empty()) return util::Error{errors.front()};
        return util::Error{};
    }

    for (SelectionResult& result : results) {
        std::vector<COutPoint> unconfirmed;
        CAmount summed_bump_fees{0};
        for (const auto& output : result.GetInputSet()) {
            // Confirmed coins have no unconfirmed ancestors to pay for.
            if (output->depth > 0) continue;
            unconfirmed.push_back(output->outpoint);
            summed_bump_fees += output->ancestor_bump_fees;
        }
        if (!unconfirmed.empty()) {
            const std::optional<CAmount> combined{chain.combinedBumpFee(unconfirmed, params.m_target_fee_rate)};
            // More than the inputs were priced with: the scan could not
            // evaluate their ancestry, and this selection would leave the
            // ancestors short of the target rate.
            if (!combined || *combined > summed_bump_fees) {
                // Fails the whole run, not just this result, even when another solver's result
                // could be priced.
                return util::Error{TranslateToBilingual("Failed to calculate bump fees, because unconfirmed UTXOs depend on "
                                                        "an enormous cluster of unconfirmed transactions.")};
            }
            // Ancestors shared by several inputs are paid for once.
            if (summed_bump_fees > *combined) result.ApplyBumpFeeDiscount(summed_bump_fees - *combined);
        }
        // Computed once the discount is settled, and for every result before Least compares them.
        result.ComputeWaste(params.m_smallest_change, params.m_change_cost, params.m_change_output_fee);
    }
    return Least(results);
}

} // namespace wallet
