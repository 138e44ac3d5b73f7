// Signing with a wallet: always through its key managers.

#include <wallet/wallet.h>

#include <coins.h>
#include <script/script_error.h>
#include <script/sigcheck.h>
#include <script/sign.h>
#include <script/verify.h>
#include <tinyformat/tinyformat.h>
#include <wallet/external_signer_scriptpubkeyman.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace wallet {

// Each key manager gets the same psbt in turn and adds what it can, so inputs owned by different
// managers can be served in one call. The first error ends the run: psbt keeps what was already
// added, n_signed counts only the managers before the failing one, and complete is not written.
std::optional<common::PSBTError> CWallet::ProcessPsbtInputs(PartiallySignedTransaction& psbt, bool& complete,
                                                            std::optional<int> sighash_type, bool sign,
                                                            bool bip32derivs, size_t* n_signed, bool finalize) const
{
    if (n_signed) *n_signed = 0;
    MutexLockScope lock{cs_wallet};
    const CMutableTransaction& tx{*psbt.tx};
    // The loop below indexes psbt.inputs by position in tx.vin, so a shorter record list would be
    // read out of bounds.
    if (psbt.inputs.size() < tx.vin.size()) throw std::out_of_range("PSBT has fewer input records than inputs");
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        PSBTInputRecord& input{psbt.inputs[i]};
        if (PSBTInputHasFinalScripts(input) || input.non_witness_utxo) continue;
        if (const CWalletTx* wtx{FindWalletTx(tx.vin[i].prevout.hash)}) input.non_witness_utxo = wtx->tx;
    }

    // Computed after the loop above, so that the previous transactions just filled in count as
    // known spent outputs. The same data serves the managers and the final verification.
    const PrecomputedTransactionData txdata{PrecomputeTxDataForPSBT(psbt)};
    for (ScriptPubKeyMan* spkm : AllScriptPubKeyMans()) {
        int signed_here{0};
        if (auto error{spkm->FillPSBT(psbt, txdata, sighash_type, sign, bip32derivs, &signed_here, finalize)}) {
            return error;
        }
        if (n_signed) *n_signed += static_cast<size_t>(signed_here);
    }
    DropRedundantNonWitnessUtxos(psbt);

    // Final scripts alone are not enough, they must also verify; an input with only partial
    // signatures leaves this false. A psbt with no inputs ends as complete.
    complete = true;
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        complete &= PSBTInputHasFinalScripts(psbt.inputs[i]) &&
                    VerifyFinalizedPSBTInput(psbt, static_cast<unsigned int>(i), &txdata);
    }
    return std::nullopt;
}

// Returns the text for the first input that fails. An empty result means that no checked input
// failed, not that every input was verified, since some are skipped below.
std::optional<std::string> CWallet::FailingInputError(const CTransaction& tx) const
{
    std::map<COutPoint, Coin> coins;
    std::map<COutPoint, Coin> others;
    for (const CTxIn& in : tx.vin) {
        const CWalletTx* prev{FindWalletTx(in.prevout.hash)};
        // The index is checked too: output 2 of a wallet transaction with two outputs goes to the
        // others.
        if (prev && in.prevout.n < prev->tx->vout.size()) {
            coins[in.prevout].out = prev->tx->vout[in.prevout.n];
        } else {
            // Inserts an empty coin as the key to look up; if it is not filled in, it still reads
            // as spent, which below means unknown.
            others[in.prevout];
        }
    }
    // Another's coin, as the node knows it.
    if (!others.empty()) chain().fillCoins(others);
    coins.merge(others);
    std::vector<CTxOut> spent;
    // In input order, as the digest data expects; every prevout was put in one of the two maps, so
    // at() finds it.
    for (const CTxIn& in : tx.vin) spent.push_back(coins.at(in.prevout).out);
    const bool all_known{std::none_of(coins.begin(), coins.end(), [](const auto& entry) { return entry.second.IsSpent(); })};
    PrecomputedTransactionData txdata;
    // The spent outputs are given all or none: with two of three coins known, the list passed is
    // empty.
    txdata.Prepare(tx, all_known ? std::move(spent) : std::vector<CTxOut>{}, /*force=*/true);
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& in{tx.vin[i]};
        const Coin& coin{coins.at(in.prevout)};
        // Nothing to verify against (a taproot digest commits to every
        // spent output); the pool checks these.
        if (coin.IsSpent() || (!all_known && coin.out.scriptPubKey.IsP2TR())) continue;
        const TransactionSignatureChecker checker{&tx, i, coin.out.nValue, &txdata, MissingDataBehavior::RETURN_FALSE};
        ScriptError_t error{SERR_OK};
        if (!VerifyInputScript(in.scriptSig, coin.out.scriptPubKey, &in.scriptWitness, STANDARD_SCRIPT_CHECKS, checker,
                               &error)) {
            return strprintf("Signing transaction failed: input %u does not verify against the coin it spends (%s)", i,
                             ScriptErrorText(error));
        }
    }
    return std::nullopt;
}

// Stops at the first manager that reports success. All attempts work on the same tx, so a false
// result can still leave it changed.
bool CWallet::SignTransactionWithCoins(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                       std::map<int, bilingual_str>& input_errors) const
{
    for (ScriptPubKeyMan* spkm : AllScriptPubKeyMans()) {
        if (spkm->SignTransactionWithKeys(tx, coins, sighash, input_errors)) return true;
    }
    return false;
}

// Signs only when each input spends an existing output of a transaction the wallet holds;
// otherwise returns false with tx untouched. The per-input errors are dropped.
bool CWallet::SignWalletTransaction(CMutableTransaction& tx) const
{
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& in : tx.vin) {
        const CWalletTx* spent{FindWalletTx(in.prevout.hash)};
        if (!spent || in.prevout.n >= spent->tx->vout.size()) return false;
        const auto* confirmed{spent->state<TxStateConfirmed>()};
        // Unconfirmed counts as height 0. The clamp comes before the unsigned cast, where -1 would
        // turn into 4294967295.
        const int32_t height{confirmed ? std::max(0, confirmed->confirmed_block_height) : 0};
        coins.emplace(in.prevout, Coin{spent->tx->vout[in.prevout.n], static_cast<uint32_t>(height), spent->IsCoinBase()});
    }
    std::map<int, bilingual_str> input_errors;
    return SignTransactionWithCoins(tx, coins, /*sighash=*/0, input_errors);
}

MessageSignResult CWallet::SignMessageForAddress(const std::string& message, const PKHash& pkhash,
                                                 std::string& signature) const
{
    const CScript script{ScriptForDestination(pkhash)};
    // Under the lock: a descriptor import may insert into the table meanwhile.
    MutexLockScope lock{cs_wallet};
    for (const auto& [id, spkm] : m_spk_managers) {
        SignatureData sigdata;
        // The first manager able to provide for the script decides: its result is returned even
        // when it is a failure, and no other is tried.
        if (spkm->CanProvideFor(script, sigdata)) return spkm->SignTextMessage(message, pkhash, signature);
    }
    return MessageSignResult::PRIVATE_KEY_NOT_AVAILABLE;
}

util::Result<void> CWallet::ShowAddressOnSigner(const AddressDestination& dest) const
{
    std::set<ScriptPubKeyMan*> owners;
    {
        // Held for the lookup only, so that waiting on the device does not block the wallet.
        MutexLockScope lock{cs_wallet};
        owners = ScriptPubKeyMansForScript(ScriptForDestination(dest));
    }
    for (ScriptPubKeyMan* spkm : owners) {
        const auto* signer_spkm{dynamic_cast<ExternalSignerScriptPubKeyMan*>(spkm)};
        if (!signer_spkm) continue;
        // Looked up only once an owner of the right kind is found, so an address without one gets
        // the error below, while a missing signer raises.
        const util::Result<ExternalSigner> signer{ExternalSignerScriptPubKeyMan::FindSigner()};
        if (!signer) throw std::runtime_error(util::ResultErrorText(signer).source_text);
        return signer_spkm->ShowAddressOnSigner(dest, *signer);
    }
    return util::Error{TranslateToBilingual("There is no ScriptPubKeyManager for this address")};
}

} // namespace wallet
