/*
 * Signs as many inputs of a transaction as the provider and the known coins allow, and records per
 * input index why others failed. A first pass collects the spent outputs so that txdata is
 * prepared once for the whole transaction; a second pass produces, applies and checks each input
 * by itself, so a failing input does not stop the ones after it.
 */
#include <script/sign.h>

#include <coins.h>
#include <script/script_error.h>

namespace {
// The amount callers pass when they were not given the spent amount.
constexpr CAmount AMOUNT_NOT_GIVEN = 2'100'000'000'000'000;
} // namespace

// input_errors is both input and output: an entry left by the caller for an input that now
// succeeds is erased, and the result is true only if the map ends up empty.
bool SignTransactionInputs(CMutableTransaction& mtx, const SigningProvider& keystore, const std::map<COutPoint, Coin>& coins,
                           int n_hash_type, std::map<int, bilingual_str>& input_errors)
{
    const bool hash_single{IsSingleHashType(n_hash_type)};

    // Hashing and verification read an immutable copy.
    const CTransaction tx_const(mtx);

    PrecomputedTransactionData txdata;
    std::vector<CTxOut> spent_outputs;
    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        const auto coin = coins.find(mtx.vin[i].prevout);
        if (coin == coins.end() || coin->second.IsSpent()) {
            // A break at index 2 of 3 inputs leaves two entries in spent_outputs, so the size test
            // after the loop fails and Prepare is not run again.
            txdata.Prepare(tx_const, /*spent_outputs=*/{}, /*force=*/true);
            break;
        }
        spent_outputs.emplace_back(coin->second.out.nValue, coin->second.out.scriptPubKey);
    }
    // Without every spent output no taproot input can be signed.
    if (spent_outputs.size() == mtx.vin.size()) txdata.Prepare(tx_const, std::move(spent_outputs), true);

    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        CTxIn& txin = mtx.vin[i];
        const auto coin = coins.find(txin.prevout);
        if (coin == coins.end() || coin->second.IsSpent()) {
            input_errors[i] = TranslateToBilingual("Input not found or already spent");
            continue;
        }
        const CScript& prev_pub_key = coin->second.out.scriptPubKey;
        const CAmount& amount = coin->second.out.nValue;

        SignatureData sigdata = ExtractSignatureData(mtx, i, coin->second.out);
        // With SIGHASH_SINGLE an input without a matching output is left unsigned.
        if (!hash_single || i < mtx.vout.size()) {
            ProduceInputSignature(keystore, MutableTransactionSignatureCreator(mtx, i, amount, &txdata, n_hash_type),
                                  prev_pub_key, sigdata);
        }
        // txin refers to this same element, so the witness test and the verification below see
        // what is written here.
        ApplySignatureData(mtx.vin[i], sigdata);

        // The amount callers pass when they were not given the spent amount.
        if (amount == AMOUNT_NOT_GIVEN && !txin.scriptWitness.IsNull()) {
            // Segwit signatures commit to the amount and legacy ones do not, so only an input with
            // a witness is rejected.
            input_errors[i] = TranslateToBilingual("Missing amount");
            continue;
        }

        ScriptError_t serror = SERR_OK;
        // tx_const was copied before signing, which is why scriptSig and the witness are passed in
        // from txin.
        if (!sigdata.complete &&
            !VerifyInputScript(txin.scriptSig, prev_pub_key, &txin.scriptWitness, STANDARD_SCRIPT_CHECKS,
                               TransactionSignatureChecker(&tx_const, i, amount, &txdata, MissingDataBehavior::RETURN_FALSE),
                               &serror)) {
            if (serror == SERR_STACK_OPERATION) {
                input_errors[i] = BilingualFromString("Unable to sign input, invalid stack size (possibly missing key)");
            } else if (serror == SERR_NULLFAIL) {
                input_errors[i] = BilingualFromString("CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)");
            } else {
                input_errors[i] = BilingualFromString(ScriptErrorText(serror));
            }
        } else {
            input_errors.erase(i);
        }
    }
    return input_errors.empty();
}
