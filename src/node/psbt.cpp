#include <node/psbt.h>

#include <coins.h>
#include <consensus/tx_verify.h>
#include <policy/policy.h>
#include <script/signingprovider.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <utility>

namespace node {

void PSBTEvaluation::MarkInvalid(const std::string& why)
{
    estimated_vsize.reset();
    estimated_feerate.reset();
    fee.reset();
    inputs.clear();
    next = PSBTRole::CREATOR;
    error = why;
}

namespace {

/** The role that acts next on an input that is neither final nor finalizable. */
PSBTRole RoleForMissing(const PSBTInputEvaluation& input)
{
    const bool only_signatures = input.missing_pubkeys.empty() && input.missing_redeemscript.IsNull() &&
                                 input.missing_witnessscript.IsNull() && !input.missing_signatures.empty();
    return only_signatures ? PSBTRole::SIGNER : PSBTRole::UPDATER;
}

/** The sum of the output amounts, or nothing when a step leaves the amount range. */
std::optional<CAmount> OutputTotal(const CMutableTransaction& tx)
{
    CAmount total = 0;
    for (const CTxOut& out : tx.vout) {
        if (!MoneyRange(out.nValue) || !MoneyRange(total + out.nValue)) return std::nullopt;
        total += out.nValue;
    }
    return total;
}

/** The virtual size of psbt's transaction once every input is final, on the
 *  copy psbt; nothing when some input cannot be completed. */
std::optional<int64_t> EstimateVirtualSize(PartiallySignedTransaction& psbt)
{
    CMutableTransaction mtx = *psbt.tx;
    CCoinsView empty_view;
    CCoinsViewCache coins(&empty_view);
    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        PSBTInputRecord& input = psbt.inputs[i];
        // Final scripts were verified, or just made, with the precomputed
        // data. Re-signing them without it could not verify a taproot
        // signature, and the estimate of a signed taproot input would be lost.
        if (!PSBTInputHasFinalScripts(input) &&
            SignOnePSBTInput(DUMMY_SIGNING_PROVIDER, psbt, i, nullptr, input.sighash, nullptr, /*finalize=*/true) !=
                common::PSBTError::NO_ERRORS) {
            return std::nullopt;
        }
        CTxOut utxo;
        if (!psbt.SpentOutputOf(utxo, i)) return std::nullopt;
        mtx.vin[i].scriptSig = input.final_scriptSig;
        mtx.vin[i].scriptWitness = input.final_scriptwitness;
        coins.AddCoin(psbt.tx->vin[i].prevout, Coin(utxo, 1, false), /*possible_overwrite=*/true);
    }
    const CTransaction tx{mtx};
    return TransactionVirtualSize(tx, ComputeTransactionSigOpCost(tx, coins, STANDARD_POLICY_SCRIPT_FLAGS), g_sigop_bytes);
}

} // namespace

PSBTEvaluation EvaluatePSBT(PartiallySignedTransaction psbt)
{
    Assert(psbt.tx);
    const CMutableTransaction& tx = *psbt.tx;
    PSBTEvaluation result;
    result.inputs.resize(tx.vin.size());

    const PrecomputedTransactionData txdata = PrecomputeTxDataForPSBT(psbt);
    CAmount in_total = 0;
    bool all_utxos = true;
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        PSBTInputEvaluation& eval = result.inputs[i];
        PSBTInputRecord& input = psbt.inputs[i];
        eval.next = PSBTRole::EXTRACTOR;

        CTxOut utxo;
        const bool found = psbt.SpentOutputOf(utxo, i);
        if (found) {
            if (!MoneyRange(utxo.nValue) || !MoneyRange(in_total + utxo.nValue)) {
                result.MarkInvalid(strprintf("PSBT is not valid. Input %u has invalid value", i));
                return result;
            }
            in_total += utxo.nValue;
            eval.has_utxo = true;
        } else {
            if (input.non_witness_utxo && tx.vin[i].prevout.n >= input.non_witness_utxo->vout.size()) {
                result.MarkInvalid(strprintf("PSBT is not valid. Input %u specifies invalid prevout", i));
                return result;
            }
            eval.has_utxo = false;
            eval.is_final = false;
            eval.next = PSBTRole::UPDATER;
            all_utxos = false;
        }
        if (found && utxo.scriptPubKey.IsUnspendable()) {
            result.MarkInvalid(strprintf("PSBT is not valid. Input %u spends unspendable output", i));
            return result;
        }

        if (VerifyFinalizedPSBTInput(psbt, i, &txdata)) {
            if (found) eval.is_final = true;
            continue;
        }
        eval.is_final = false;
        // The record's own type: an input signed with another than the
        // default would otherwise be refused as not matching.
        SignatureData missing;
        if (SignOnePSBTInput(DUMMY_SIGNING_PROVIDER, psbt, i, &txdata, input.sighash, &missing, /*finalize=*/true) ==
            common::PSBTError::NO_ERRORS) {
            eval.next = PSBTRole::FINALIZER;
            continue;
        }
        eval.missing_pubkeys = std::move(missing.missing_pubkeys);
        eval.missing_signatures = std::move(missing.missing_signatures);
        eval.missing_redeemscript = missing.missing_redeemscript;
        eval.missing_witnessscript = missing.missing_witnessscript;
        eval.next = RoleForMissing(eval);
    }

    result.next = PSBTRole::EXTRACTOR;
    for (const PSBTInputEvaluation& eval : result.inputs) result.next = std::min(result.next, eval.next);
    Assert(result.inputs.empty() || result.next > PSBTRole::CREATOR);

    if (all_utxos) {
        const std::optional<CAmount> out_total = OutputTotal(tx);
        if (!out_total) {
            result.MarkInvalid("PSBT is not valid. Output amount invalid");
            return result;
        }
        const CAmount fee = in_total - *out_total;
        result.fee = fee;
        if (const auto vsize = EstimateVirtualSize(psbt)) {
            result.estimated_vsize = static_cast<size_t>(*vsize);
            result.estimated_feerate = FeeRate(fee, static_cast<int32_t>(*vsize));
        }
    }
    return result;
}

} // namespace node
