// Transaction creation: one build from recipients to a settled, optionally
// signed transaction, the grouped retry, funding of given inputs and the
// anti-fee-sniping lock time.

#include <wallet/spend.h>

#include <coins.h>
#include <common/args.h>
#include <common/messages.h>
#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <policy/policy.h>
#include <serialize.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <source_location>

namespace wallet {
namespace {

constexpr uint32_t SEQUENCE_REPLACEABLE{0xFFFFFFFD};
constexpr uint32_t SEQUENCE_NOT_REPLACEABLE{0xFFFFFFFE};

// Serialized size of one output: 8 bytes of value, the length prefix and the script. A 22-byte
// script gives 8 + 1 + 22 = 31.
int32_t OutputSize(const CTxOut& txout)
{
    const uint64_t script_size{txout.scriptPubKey.size()};
    return static_cast<int32_t>(8 + GetSizeOfCompactSize(script_size) + script_size);
}

// The default argument is evaluated where the function is called, so the report names the line of
// the failed check and not this helper. Callers should leave loc unset.
util::Error InternalBug(std::string_view what, const std::source_location loc = std::source_location::current())
{
    return util::Error{BilingualFromString(FormatInternalBugReport(what, loc))};
}

// Callers subtract this from the selected input value to get the fee, so it has to be called again
// after each change to an output value.
CAmount OutputsTotal(const CMutableTransaction& tx)
{
    CAmount total{0};
    for (const CTxOut& txout : tx.vout) total += txout.nValue;
    return total;
}

// Share of all tracked transactions in the range that confirmed in time. With 85 confirmed (80
// within target), 10 still in the pool and 5 gone, the result is 80. An empty range gives 0
// instead of dividing by zero.
double PercentWithinTarget(const BucketRangeStats& range)
{
    const double total{range.confirmedTotal + range.stillInPool + range.leftPool};
    return total > 0 ? 100 * range.confirmedInTarget / total : 0;
}

// An unset change destination is the no-destination form without a script.
bool HasChangeDestination(const AddressDestination& dest)
{
    // Any other destination form counts as set, and so does the no-destination form once it
    // carries a script.
    const auto* none{std::get_if<CNoDestination>(&dest)};
    return !none || !none->GetScript().empty();
}

} // namespace

// False during initial download or when the given block is too old. A lock time taken from a stale
// tip would make the transaction stand out and protect nothing.
bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash)
{
    if (chain.inInitialDownload()) return false;
    int64_t block_time{0};
    CHECK_NONFATAL(chain.findBlock(block_hash, interfaces::FoundBlock().time(block_time)));
    return block_time >= NodeClock::Current() - MAX_ANTI_FEE_SNIPING_TIP_AGE;
}

// Sets the lock time from the given block height, or to 0 when that block is not current. Inputs
// must already be in place with their final sequences, because the checks at the end read them.
void ApplyAntiFeeSniping(CMutableTransaction& tx, FastRandomContext& rng, interfaces::Chain& chain,
                         const uint256& block_hash, int block_height)
{
    Assert(!tx.vin.empty());
    if (!IsCurrentForAntiFeeSniping(chain, block_hash)) {
        tx.nLockTime = 0;
        return;
    }
    // A lock time at the tip makes mining a fork that takes this payment no
    // better than mining on; now and then a lower one hides transactions
    // that were delayed.
    tx.nLockTime = static_cast<uint32_t>(block_height);
    if (rng.UniformBelow(uint64_t{10}) == 0) {
        // The draw is below 100, so the height goes back by 0 to 99 blocks. The subtraction is
        // done in signed 64 bits and clamped: height 50 with a draw of 80 gives 0 and not a
        // wrapped unsigned value.
        tx.nLockTime = static_cast<uint32_t>(std::max<int64_t>(0, block_height - static_cast<int64_t>(rng.UniformBelow(uint64_t{100}))));
    }
    // Values from the threshold upwards are read as timestamps instead of block heights.
    Assert(tx.nLockTime < LOCKTIME_HEIGHT_THRESHOLD);
    Assert(static_cast<int64_t>(tx.nLockTime) <= block_height);
    for (const CTxIn& in : tx.vin) {
        // A lock time is ignored when all inputs have the final sequence 0xFFFFFFFF. Both accepted
        // values are below that, and both have the top bit set, which turns off relative lock
        // times.
        Assert(in.nSequence == SEQUENCE_NOT_REPLACEABLE || in.nSequence == SEQUENCE_REPLACEABLE);
    }
}

// Does one complete build. The order matters: fee rates and change costs feed the selection
// target, selection fixes the inputs and change, the finished shape gives the real size, and only
// then are fees settled, the transaction signed and the limits checked. CreateSpendTransaction may
// run it twice, holding cs_wallet.
util::Result<CreatedTransactionResult> CreateTransactionInternal(CWallet& wallet,
                                                                 const std::vector<CRecipient>& recipients,
                                                                 std::optional<uint32_t> change_pos,
                                                                 const CCoinControl& coin_control, bool sign)
{
    if (recipients.empty()) return util::Error{TranslateToBilingual("Transaction must have at least one recipient")};
    interfaces::Chain& chain{wallet.chain()};

    CMutableTransaction tx;
    tx.version = coin_control.m_tx_version;
    tx.nLockTime = 0;
    FastRandomContext rng;
    SelectionParams params{rng};
    params.m_no_partial_spends = coin_control.m_no_partial_spends;
    params.m_allow_unsafe_inputs = coin_control.m_allow_unsafe_inputs;
    params.m_tx_version = coin_control.m_tx_version;

    if (coin_control.m_weight_limit) {
        // Both bounds are inclusive. Without a caller limit the upper bound applies.
        if (*coin_control.m_weight_limit < MIN_STANDARD_TX_WEIGHT || *coin_control.m_weight_limit > MAX_BUILT_TX_WEIGHT) {
            return util::Error{FormatBilingual("Maximum transaction weight must be between %d and %d", MIN_STANDARD_TX_WEIGHT,
                                               MAX_BUILT_TX_WEIGHT)};
        }
        params.m_weight_limit = *coin_control.m_weight_limit;
    } else {
        params.m_weight_limit = MAX_BUILT_TX_WEIGHT;
    }

    params.m_long_term_rate = wallet.m_consolidation_feerate;
    // Start of the size without inputs: fixed bytes plus the output count prefix. The loop below
    // adds each recipient output, so two outputs of 31 bytes give 10 + 1 + 62 = 73. Change is not
    // in here; its size is kept in m_change_bytes.
    params.m_base_size = static_cast<int32_t>(10 + GetSizeOfCompactSize(recipients.size()));

    const OutputType change_type{wallet.ChooseChangeType(
        coin_control.m_change_output_type ? coin_control.m_change_output_type : wallet.m_change_type_default, recipients)};
    DestinationReservation reservation{wallet, change_type};

    const FeeRate dust_rate{chain.dustRelayFeeRate()};
    CAmount recipients_sum{0};
    unsigned int outputs_to_subtract{0};
    for (const CRecipient& recipient : recipients) {
        const CTxOut txout{recipient.amount, ScriptForDestination(recipient.destination)};
        // Tests the full amount before any fee is deducted. Outputs that pay the fee are tested
        // again after the deduction.
        if (IsDustOutput(txout, dust_rate)) return util::Error{TranslateToBilingual("Transaction amount too small")};
        params.m_base_size += OutputSize(txout);
        recipients_sum += recipient.amount;
        if (recipient.subtract_fee_from_amount) {
            ++outputs_to_subtract;
            // One such recipient is enough to switch the whole build to this mode. The counter
            // later serves as divisor, so it must be above zero whenever this flag is set.
            params.m_subtract_fee_outputs = true;
        }
    }

    CScript change_script;
    std::optional<bilingual_str> change_error;
    // A given destination is used as it stands and nothing is reserved. The grouped retry relies
    // on this to share the first build's change address.
    if (HasChangeDestination(coin_control.m_change_destination)) {
        change_script = ScriptForDestination(coin_control.m_change_destination);
    } else {
        const util::Result<AddressDestination> dest{reservation.Reserve(/*internal=*/true, coin_control.m_store_change_at_commit)};
        if (dest) {
            change_script = ScriptForDestination(*dest);
            CHECK_NONFATAL(IsValidDestination(*dest) != change_script.empty());
        } else {
            // Only an error once change turns out to be needed.
            change_error = ConcatBilingual(
                ConcatBilingual(TranslateToBilingual("Transaction needs a change address, but we can't generate it."),
                                BilingualFromString(" ")),
                util::ResultErrorText(dest));
        }
    }

    // The value is 0 because only the script affects the size. If no address could be reserved the
    // script is empty and the size is 8 + 1 + 0 = 9, which lets selection go on in case no change
    // is needed.
    const CTxOut change_prototype{0, change_script};
    params.m_change_bytes = OutputSize(change_prototype);
    params.m_change_spend_vbytes = MaxSignedInputSize(change_prototype, wallet, nullptr);
    // -1 means the wallet cannot work out the size of an input spending this change, for example
    // with a foreign change script. An assumed input size keeps the cost calculations below from
    // using a negative number.
    if (params.m_change_spend_vbytes == -1) params.m_change_spend_vbytes = DUMMY_NESTED_P2WPKH_INPUT_SIZE;

    params.m_discard_rate = GetWalletDiscardFeeRate(wallet);
    FeeEstimateDetail fee_calc;
    params.m_target_fee_rate = GetWalletMinimumFeeRate(wallet, coin_control, &fee_calc);

    // A chosen rate below the wallet's minimum is refused rather than raised silently.
    if (coin_control.m_chosen_fee_rate && FeeRateAbove(params.m_target_fee_rate, *coin_control.m_chosen_fee_rate)) {
        return util::Error{FormatBilingual("Fee rate (%s) is lower than the minimum fee rate setting (%s)",
                                           coin_control.m_chosen_fee_rate->ToString(FeeRateFormat::PER_VB),
                                           params.m_target_fee_rate.ToString(FeeRateFormat::PER_VB))};
    }
    // This can only be tested after the rate was computed, since fee_calc then tells which source
    // supplied it.
    if (fee_calc.choiceReason == FeeChoiceReason::FALLBACK_FEE && !wallet.m_fallback_fee_enabled) {
        return util::Error{FormatBilingual("Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable %s.",
                                           "-fallbackfee")};
    }

    // Spending the change happens later, so it is priced at the discard rate, while creating the
    // output is priced at the current target rate. The two together are the cost of having change.
    const CAmount change_spend_fee{params.m_discard_rate.FeeForSize(params.m_change_spend_vbytes)};
    params.m_change_output_fee = params.m_target_fee_rate.FeeForSize(params.m_change_bytes);
    params.m_change_cost = change_spend_fee + params.m_change_output_fee;
    // Uses the average payment, so 900 over three recipients passes 300. The divisor cannot be
    // zero because empty recipient lists were refused at the top.
    params.m_change_target_min = RandomChangeTarget(recipients_sum / static_cast<CAmount>(recipients.size()),
                                                    params.m_change_output_fee, rng);
    // Change has to be worth at least one unit more than its own spending fee and must not be
    // dust. With a spending fee of 68 and a threshold of 294 the minimum is 294; with a spending
    // fee of 500 it is 501.
    params.m_smallest_change = std::max(change_spend_fee + 1, OutputDustThreshold(change_prototype, params.m_discard_rate));

    // When recipients pay the fee, the target holds only the amounts, because the fee comes out of
    // them later. Otherwise the fee for everything except inputs and change is added.
    const CAmount selection_target{recipients_sum + params.m_target_fee_rate.FeeForSize(
                                                        params.m_subtract_fee_outputs ? 0 : params.m_base_size)};
    // With a zero target and no preset input, selection would have no reason to pick an input, and
    // a transaction needs at least one.
    if (selection_target == 0 && !coin_control.HasPresetInputs()) {
        return util::Error{TranslateToBilingual("Transaction requires one destination of non-zero value, a non-zero feerate, "
                                                "or a pre-selected input")};
    }

    OutputsByType preset;
    if (coin_control.HasPresetInputs()) {
        util::Result<OutputsByType> collected{CollectPresetInputs(wallet, coin_control, params)};
        if (!collected) return util::Error{util::ResultErrorText(collected)};
        preset = std::move(*collected);
    }
    OutputsByType available;
    // Otherwise this stays empty and the preset inputs alone must cover the target.
    if (coin_control.m_allow_automatic_inputs) {
        available = CollectAvailableOutputs(wallet, &coin_control, params.m_target_fee_rate);
    }

    util::Result<SelectionResult> selected{SelectInputs(wallet, available, preset, selection_target, coin_control, params)};
    if (!selected) {
        const bilingual_str error{util::ResultErrorText(selected)};
        // A specific reason from selection wins over the generic messages below.
        if (!error.empty()) return util::Error{error};
        const CAmount plain{available.total_amount + preset.total_amount};
        // Effective totals count inputs net of the fee for spending them. With recipients of 100,
        // a target of 103, a plain total of 101 and an effective total of 98, the funds cover the
        // payment but not the fees, and the message reports 103 - 100 = 3.
        const CAmount effective{available.GetEffectiveTotalAmount().value_or(0) + preset.GetEffectiveTotalAmount().value_or(0)};
        if (plain >= recipients_sum && effective < selection_target) {
            return util::Error{FormatBilingual("The total exceeds your balance when the %s transaction fee is included.",
                                               FormatAmount(selection_target - recipients_sum))};
        }
        return util::Error{TranslateToBilingual("Insufficient funds")};
    }
    const SelectionResult& result{*selected};

    // Outputs follow the order of the recipients. The fee deduction below depends on this to pair
    // each recipient with its output.
    for (const CRecipient& recipient : recipients) {
        tx.vout.emplace_back(recipient.amount, ScriptForDestination(recipient.destination));
    }

    const CAmount change_amount{result.ChangeAmount(params.m_smallest_change, params.m_change_output_fee)};
    std::optional<uint32_t> change_position;
    if (change_amount >= 1) {
        if (change_pos) {
            // A position equal to the number of recipients is valid and puts change last. The
            // check runs only when there is change, so a position is otherwise ignored.
            if (*change_pos > tx.vout.size()) {
                return util::Error{TranslateToBilingual("Transaction change output index out of range")};
            }
            change_position = *change_pos;
        } else {
            // The extra 1 allows the place after the last output: two recipients give position 0,
            // 1 or 2.
            change_position = static_cast<uint32_t>(rng.UniformBelow(uint64_t{tx.vout.size() + 1}));
        }
        tx.vout.insert(tx.vout.begin() + *change_position, CTxOut{change_amount, change_script});
    }

    std::vector<std::shared_ptr<COutput>> inputs{result.ShuffledInputs()};
    if (coin_control.HasPresetInputs() && coin_control.m_next_position > 0) {
        // Preset inputs with a position come first in ascending order. The rest compare as equal,
        // and the stable sort keeps their shuffled order: x, p1, y, p0 becomes p0, p1, x, y.
        std::stable_sort(inputs.begin(), inputs.end(), [&](const auto& a, const auto& b) {
            const std::optional<uint32_t> pos_a{coin_control.FindPresetPosition(a->outpoint)};
            const std::optional<uint32_t> pos_b{coin_control.FindPresetPosition(b->outpoint)};
            if (pos_a && pos_b) return *pos_a < *pos_b;
            return pos_a.has_value() && !pos_b.has_value();
        });
    }

    const uint32_t default_sequence{coin_control.m_replaceable.value_or(wallet.m_opt_in_rbf) ? SEQUENCE_REPLACEABLE
                                                                                            : SEQUENCE_NOT_REPLACEABLE};
    bool anti_fee_sniping{true};
    for (const auto& input : inputs) {
        const std::optional<uint32_t> sequence{coin_control.FindInputSequence(input->outpoint)};
        // A caller's sequence may mean something only with the lock time it chose.
        if (sequence) anti_fee_sniping = false;
        // The reference stays valid for the script assignments below, as nothing is appended to
        // vin until the next round.
        CTxIn& in{tx.vin.emplace_back(input->outpoint, CScript{}, sequence.value_or(default_sequence))};
        const auto [script_sig, witness]{coin_control.FindInputScripts(input->outpoint)};
        if (script_sig) in.scriptSig = *script_sig;
        if (witness) in.scriptWitness = *witness;
    }

    // A fixed lock time wins even when it is 0. If there is none and an input has its own
    // sequence, the lock time stays at the 0 set at the start.
    if (coin_control.m_fixed_lock_time) {
        tx.nLockTime = *coin_control.m_fixed_lock_time;
    } else if (anti_fee_sniping) {
        // The clamp covers a negative height. Cast to unsigned, -1 would become 4294967295 and
        // fail the threshold assertion.
        ApplyAntiFeeSniping(tx, rng, chain, wallet.m_last_block_processed_hash,
                            std::max(0, wallet.m_last_block_processed_height));
    }

    // Measured once inputs, outputs and scripts are in place. The fee steps below only alter
    // output values, which have a fixed width of 8 bytes, so the size remains right.
    const SignedTxSize size{MaxSignedTxSize(tx, wallet, &coin_control)};
    if (size.vsize == -1) return util::Error{TranslateToBilingual("Missing solving data for estimating transaction size")};

    const CAmount fee_needed{params.m_target_fee_rate.FeeForSize(static_cast<int32_t>(size.vsize)) + result.TotalBumpFees()};
    // The fee is whatever the inputs hold beyond the outputs, at their nominal value.
    CAmount fee_paid{result.SelectedNominalValue() - OutputsTotal(tx)};
    if (fee_paid < 0) return InternalBug("Fee paid < 0");

    // Selection worked with estimates, so the surplus goes back to change. With a fee paid of 10
    // and 8 needed, change grows by 2 and the fee becomes 8. Without change the surplus stays in
    // the fee, unless recipients pay the fee.
    if (change_position && fee_needed < fee_paid) {
        tx.vout[*change_position].nValue += fee_paid - fee_needed;
        fee_paid = result.SelectedNominalValue() - OutputsTotal(tx);
        if (fee_paid != fee_needed) return InternalBug("Change adjustment: Fee needed != fee paid");
    }

    if (params.m_subtract_fee_outputs) {
        // Negative when there is no change and the selection overpaid: the
        // recipients then receive the excess.
        const CAmount to_reduce{fee_needed - fee_paid};
        const CAmount share{to_reduce / static_cast<CAmount>(outputs_to_subtract)};
        // Division truncates toward zero and the remainder keeps the sign, so share times count
        // plus remainder is exact both ways. Reducing by 10 over three outputs takes 4 from the
        // first and 3 from each other one; with -10 they gain the same amounts.
        const CAmount remainder{to_reduce % static_cast<CAmount>(outputs_to_subtract)};
        uint32_t index{0};
        bool first{true};
        for (const CRecipient& recipient : recipients) {
            // Steps over the change output, which is no recipient's. With change at 1, two
            // recipients map to outputs 0 and 2.
            if (change_position && index == *change_position) ++index;
            CTxOut& txout{tx.vout[index]};
            if (recipient.subtract_fee_from_amount) {
                txout.nValue -= share;
                if (first) {
                    txout.nValue -= remainder;
                    first = false;
                }
                if (IsDustOutput(txout, dust_rate)) {
                    // A negative value also lands in the dust branch, so it is told apart here to
                    // report that the fee exceeds the amount.
                    if (txout.nValue < 0) {
                        return util::Error{TranslateToBilingual("The transaction amount is too small to pay the fee")};
                    }
                    return util::Error{
                        TranslateToBilingual("The transaction amount is too small to send after the fee has been deducted")};
                }
            }
            ++index;
        }
        fee_paid = result.SelectedNominalValue() - OutputsTotal(tx);
        if (fee_paid != fee_needed) return InternalBug("SFFO: Fee needed != fee paid");
    } else if (fee_needed > fee_paid) {
        return InternalBug("Fee needed > fee paid");
    }

    // The postponed reservation failure is reported here, now that change is known to be part of
    // the transaction.
    if (change_position && change_script.empty()) return util::Error{*change_error};

    // Comes after the last change to the outputs, since signatures normally commit to them and
    // later edits would make them invalid.
    if (sign && !wallet.SignWalletTransaction(tx)) return util::Error{TranslateToBilingual("Signing transaction failed")};

    const CTransaction final_tx{tx};
    // Weight is three times the size without witness plus the full size: 200 and 340 bytes give
    // 200 * 3 + 340 = 940. An unsigned transaction has no complete witness to measure, so the
    // earlier estimate is used.
    const int64_t weight{sign ? static_cast<int64_t>(GetSerializeSize(TX_NO_WITNESS(final_tx)) * (WITNESS_SCALE_FACTOR - 1) +
                                                     GetSerializeSize(TX_WITH_WITNESS(final_tx)))
                              : size.weight};
    if (weight > MAX_BUILT_TX_WEIGHT) return util::Error{TranslateToBilingual("Transaction too large")};

    // Compares the fee really paid, including any surplus left in it for lack of change.
    if (fee_paid > wallet.m_max_tx_fee_default) {
        return util::Error{common::TransactionErrorText(TxSubmitError::FEE_EXCEEDS_MAXIMUM)};
    }

    if (g_option_store.BoolOptionOr("-walletrejectlongchains", DEFAULT_WALLET_REJECT_LONG_CHAINS)) {
        const util::Result<void> fits{chain.checkClusterLimit(final_tx)};
        if (!fits) return util::Error{util::ResultErrorText(fits)};
    }

    // The change address counts as used from now on, change or not.
    std::optional<KeptDestination> kept_change{reservation.Keep()};
    wallet.WalletLogPrintf("Coin Selection: Algorithm:%s, Waste Metric Score:%d\n", SolverName(result.GetSolver()),
                           result.GetWaste());
    const EstimationResult& est{fee_calc.estimation};
    wallet.WalletLogPrintf("Fee Calculation: Fee:%d Bytes:%u Tgt:%d (requested %d) Reason:\"%s\" Decay %.5f: "
                           "Estimation: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) "
                           "Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
                           fee_paid, size.vsize, fee_calc.usedTarget, fee_calc.requestedTarget,
                           common::FeeReasonText(fee_calc.choiceReason), est.decayUsed, est.passRange.rangeStart,
                           est.passRange.rangeEnd, PercentWithinTarget(est.passRange), est.passRange.confirmedInTarget,
                           est.passRange.confirmedTotal, est.passRange.stillInPool, est.passRange.leftPool,
                           est.failRange.rangeStart, est.failRange.rangeEnd, PercentWithinTarget(est.failRange),
                           est.failRange.confirmedInTarget, est.failRange.confirmedTotal, est.failRange.stillInPool,
                           est.failRange.leftPool);
    return CreatedTransactionResult{MakeTransactionRef(std::move(tx)), fee_paid, fee_calc, change_position,
                                    std::move(kept_change)};
}

// Builds once as requested and, if allowed, a second time with partial spends avoided, then
// returns the grouped result when its extra fee is within the wallet's limit.
util::Result<CreatedTransactionResult> CreateSpendTransaction(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                              std::optional<uint32_t> change_pos,
                                                              const CCoinControl& coin_control, bool sign)
{
    if (recipients.empty()) return util::Error{TranslateToBilingual("Transaction must have at least one recipient")};
    // Refused before any sum is formed, as a negative amount would lower the total to be selected.
    if (std::any_of(recipients.begin(), recipients.end(), [](const CRecipient& r) { return r.amount < 0; })) {
        return util::Error{TranslateToBilingual("Transaction amounts must not be negative")};
    }

    MutexLockScope lock{wallet.cs_wallet};
    util::Result<CreatedTransactionResult> first{CreateTransactionInternal(wallet, recipients, change_pos, coin_control, sign)};
    // A retry makes no sense if the first build failed, paid no fee or already avoided partial
    // spends. A negative limit turns the comparison off.
    if (!first || first->fee_paid <= 0 || wallet.m_partial_spend_fee_limit < 0 || coin_control.m_no_partial_spends) {
        return first;
    }

    CCoinControl grouped_control{coin_control};
    grouped_control.m_no_partial_spends = true;
    // The grouped build reuses the first build's change address.
    if (first->change_position) {
        ScriptToDestination(first->transaction->vout[*first->change_position].scriptPubKey,
                            grouped_control.m_change_destination);
    }
    util::Result<CreatedTransactionResult> grouped{
        CreateTransactionInternal(wallet, recipients, change_pos, grouped_control, sign)};
    // The retry is optional, so its failure is not reported and the first result stands.
    if (!grouped) return first;
    // The limit is the extra fee accepted for grouping, and ties go to grouped. With a first fee
    // of 1000 and a limit of 200, a grouped fee of 1200 is taken and 1201 is not; a limit of 0
    // accepts only an equal or lower fee.
    const bool use_grouped{grouped->fee_paid <= first->fee_paid + wallet.m_partial_spend_fee_limit};
    wallet.WalletLogPrintf("Fee non-grouped = %lld, grouped = %lld, using %s\n", first->fee_paid, grouped->fee_paid,
                           use_grouped ? "grouped" : "non-grouped");
    // Reusing the first build's change, the grouped one reserved none.
    if (use_grouped && !grouped->kept_change) grouped->kept_change = first->kept_change;
    return use_grouped ? std::move(grouped) : std::move(first);
}

// Turns the inputs of a partial transaction into preset inputs and runs the normal build without
// signing. coin_control is taken by value, so these additions do not reach the caller's object.
util::Result<CreatedTransactionResult> FundTransactionInputs(CWallet& wallet, const CMutableTransaction& tx,
                                                             const std::vector<CRecipient>& recipients,
                                                             std::optional<uint32_t> change_pos, bool lock_inputs,
                                                             CCoinControl coin_control)
{
    // Outputs must be passed as recipients. Any left in tx would be dropped, as the build starts
    // from an empty transaction.
    Assert(tx.vout.empty());
    // The caller's lock time and version stand; no anti-fee-sniping.
    coin_control.m_fixed_lock_time = tx.nLockTime;
    coin_control.m_tx_version = tx.version;

    // Held until the chosen inputs are locked, so no other thread holding this lock can intervene.
    // CreateSpendTransaction takes the same mutex again, so it must allow re-entry by its owner.
    MutexLockScope lock{wallet.cs_wallet};
    std::map<COutPoint, Coin> coins;
    // Indexing inserts an empty coin for each outpoint, which forms the list that fillCoins looks
    // up.
    for (const CTxIn& in : tx.vin) coins[in.prevout];
    wallet.chain().fillCoins(coins);
    for (const CTxIn& in : tx.vin) {
        PresetInput& preset{coin_control.AddPresetInput(in.prevout)};
        if (!wallet.IsMineOutpoint(in.prevout)) {
            const Coin& coin{coins.at(in.prevout)};
            // An entry still empty after the lookup reads as spent, so this covers both unknown
            // and spent outputs.
            if (coin.IsSpent()) return util::Error{TranslateToBilingual("Unable to find UTXO for external input")};
            // The build needs the value and script of an input the wallet does not own, so they
            // are attached from the coin found.
            preset.SetPrevOutput(coin.out);
        }
        // Sequence and scripts are carried over so that the build puts them back on the matching
        // input.
        preset.SetInputSequence(in.nSequence);
        preset.SetUnlockingScript(in.scriptSig);
        preset.SetUnlockingWitness(in.scriptWitness);
    }

    util::Result<CreatedTransactionResult> result{
        CreateSpendTransaction(wallet, recipients, change_pos, coin_control, /*sign=*/false)};
    if (result && lock_inputs) {
        // Covers every input of the result, including those added by selection, and happens only
        // after a successful build.
        for (const CTxIn& in : result->transaction->vin) wallet.LockOutpoint(in.prevout, /*persist=*/false);
    }
    return result;
}

} // namespace wallet
