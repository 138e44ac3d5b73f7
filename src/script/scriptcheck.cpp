/*
 * Runs the script verification of one transaction input and turns a failure into an error code
 * with a readable location.
 */
#include <script/scriptcheck.h>

#include <script/verify.h>
#include <tinyformat/tinyformat.h>

std::optional<ScriptFailure> CScriptCheck::Run()
{
    // The at call throws when input_index is outside vin, so a bad index never reaches the
    // checker.
    const CTxIn& input{tx->vin.at(input_index)};
    const CachingTransactionSignatureChecker checker{tx, input_index, spent_output.nValue, tx_data,
                                                     MissingDataBehavior::ABORT, store_signatures, *sig_cache};
    ScriptError_t error{SERR_UNKNOWN};
    if (VerifyInputScript(input.scriptSig, spent_output.scriptPubKey, &input.scriptWitness, flags, checker, &error)) {
        return std::nullopt;
    }
    return ScriptFailure{error, strprintf("input %i of %s (wtxid %s), spending %s:%i", input_index,
                                          tx->GetHash().ToHexString(), tx->GetWitnessHash().ToHexString(),
                                          input.prevout.hash.ToHexString(), input.prevout.n)};
}
