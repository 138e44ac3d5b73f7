/*
 * Builds, signs and commits a fee-raising replacement in three calls that pass one
 * CMutableTransaction along: CreateBumpTransaction fills it, SignBumpTransaction adds signatures
 * and CommitBumpTransaction consumes it. CheckBumpPreconditions runs at creation and again at
 * commit, because each call takes the lock for itself and the original may have been mined or
 * spent in between. The rate comes from the caller, vetted by CheckNewFeeRate, or from
 * EstimateBumpFeeRate; CreateSpendTransaction then builds around the old inputs. Failures append
 * to errors and return a status.
 */
#include <wallet/feebumper.h>

#include <coins.h>
#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <policy/policy.h>
#include <psbt.h>
#include <script/sighash.h>
#include <script/verify.h>
#include <serialize.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>

#include <map>

namespace wallet::feebumper {
namespace {

// The wallet's own floor on how much a replacement raises the rate, per kvB.
constexpr CAmount WALLET_INCREMENTAL_RELAY_FEE{5000};

// Records the message and hands the status back, so that a check can refuse in a single return
// statement. It appends and leaves earlier messages in place.
BumpStatus Fail(std::vector<bilingual_str>& errors, BumpStatus status, std::string message)
{
    errors.push_back(BilingualFromString(std::move(message)));
    return status;
}

} // namespace

// A 71-byte signature under the base version adds 4 to count and 284 to weight, so
// DifferenceToMaximum gives 288 - 284 = 4. Under witness version 0 it adds 1 and 71, which leaves
// a difference of 1.
bool SignatureWeightChecker::CheckEcdsaSignature(std::span<const unsigned char> sig,
                                                 std::span<const unsigned char> pubkey, const CScript& script_code,
                                                 SigVersion sigversion) const
{
    // Only accepted signatures count. A multisig check may try one signature against several keys,
    // and the failed tries must not enter the tally.
    if (!m_checker.CheckEcdsaSignature(sig, pubkey, script_code, sigversion)) return false;
    // Base-version signatures sit in scriptSig, where a byte weighs four units; witness bytes
    // weigh one.
    const int32_t scale{sigversion == SigVersion::BASE ? static_cast<int32_t>(WITNESS_SCALE_FACTOR) : 1};
    m_tally.count += scale;
    m_tally.weight += static_cast<int64_t>(sig.size()) * scale;
    return true;
}

// The fixed parts are the 36-byte outpoint and the 4-byte sequence. With an empty scriptSig and
// witness items of 71 and 33 bytes, base is 36 + 1 + 0 + 4 = 41 and witness is 1 + 72 + 34 = 107,
// so the result is 164 + 107 = 271.
int64_t TransactionInputWeight(const CTxIn& input)
{
    const uint64_t script_size{input.scriptSig.size()};
    const int64_t base{static_cast<int64_t>(36 + GetSizeOfCompactSize(script_size) + script_size + 4)};
    // The item count takes a byte even for an empty stack, so an input without any witness still
    // gets 1 here.
    int64_t witness{static_cast<int64_t>(GetSizeOfCompactSize(input.scriptWitness.stack.size()))};
    for (const auto& item : input.scriptWitness.stack) {
        witness += static_cast<int64_t>(GetSizeOfCompactSize(item.size()) + item.size());
    }
    return base * static_cast<int64_t>(WITNESS_SCALE_FACTOR) + witness;
}

// Stops at the first failing check, so a refusal adds exactly one message. The descendant checks
// come first because replacing the original would invalidate whatever spends its outputs.
BumpStatus CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_mine,
                                  std::vector<bilingual_str>& errors)
{
    if (wallet.HasSpentOutput(*wtx.tx)) {
        return Fail(errors, BumpStatus::InvalidArgument, "Transaction has descendants in the wallet");
    }
    if (wallet.chain().mempoolHasDescendants(wtx.GetHash())) {
        return Fail(errors, BumpStatus::InvalidArgument, "Transaction has descendants in the mempool");
    }
    // Zero means unconfirmed and without a conflict in the chain. Both a mined and a conflicted
    // transaction give another depth, hence the shared message.
    if (wallet.TxDepthInMainChain(wtx) != 0) {
        return Fail(errors, BumpStatus::WalletRefusal, "Transaction has been mined, or is conflicted with a mined transaction");
    }
    // The mark left by an earlier bump. A further raise has to start from the replacement, not
    // from this transaction again.
    if (const auto it{wtx.mapValue.find("replaced_by_txid")}; it != wtx.mapValue.end()) {
        return Fail(errors, BumpStatus::WalletRefusal,
                    strprintf("Cannot bump transaction %s which was already bumped by transaction %s",
                              wtx.GetHash().ToHexString(), it->second));
    }
    // CommitBumpTransaction passes false here, so a replacement with foreign inputs can still be
    // committed once it has been built.
    if (require_mine && !AllInputsOwned(wallet, *wtx.tx)) {
        return Fail(errors, BumpStatus::WalletRefusal, "Transaction contains inputs that don't belong to this wallet");
    }
    return BumpStatus::Success;
}

// With an old fee of 1000, a size of 200 and an incremental rate of 1000 per kvB, the new total
// must reach 1200. If there is no bump fee, a rate of 6000 gives exactly 1200 and passes this
// test, while 5000 gives 1000 and fails.
BumpStatus CheckNewFeeRate(const CWallet& wallet, const CMutableTransaction& tx, const FeeRate& new_rate,
                           int64_t max_vsize, CAmount old_fee, std::vector<bilingual_str>& errors)
{
    interfaces::Chain& chain{wallet.chain()};
    const FeeRate pool_minimum{chain.mempoolMinimumFeeRate()};
    if (new_rate.FeePerThousand() < pool_minimum.FeePerThousand()) {
        return Fail(errors, BumpStatus::WalletRefusal,
                    strprintf("New fee rate (%s) is lower than the minimum fee rate (%s) to get into the mempool -- ",
                              FormatAmount(new_rate.FeePerThousand()), FormatAmount(pool_minimum.FeePerThousand())));
    }

    // Unconfirmed parents that pay less than new_rate make the replacement dearer, since it has to
    // pay for lifting them too. All inputs are asked about in one call, and no answer means
    // refusal rather than a fee that is too low.
    std::vector<COutPoint> outpoints;
    for (const CTxIn& in : tx.vin) outpoints.push_back(in.prevout);
    const std::optional<CAmount> bump_fee{chain.combinedBumpFee(outpoints, new_rate)};
    if (!bump_fee) {
        return Fail(errors, BumpStatus::WalletRefusal,
                    "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of "
                    "unconfirmed transactions.");
    }
    // CreateBumpTransaction turns away a negative size before it calls this function, so an
    // unknown size is not priced here.
    const int32_t vsize{static_cast<int32_t>(max_vsize)};
    const CAmount new_total{new_rate.FeeForSize(vsize) + *bump_fee};

    // Compares total fees, not rates: a replacement smaller than the original can have the higher
    // rate and still not pay the old fee plus its own relay cost.
    const CAmount incremental{chain.incrementalRelayFeeRate().FeeForSize(vsize)};
    if (new_total < old_fee + incremental) {
        return Fail(errors, BumpStatus::InvalidArgument,
                    strprintf("Insufficient total fee %s, must be at least %s (oldFee %s + incrementalFee %s)",
                              FormatAmount(new_total), FormatAmount(old_fee + incremental), FormatAmount(old_fee),
                              FormatAmount(incremental)));
    }
    // The wallet's own floor, the higher of its minimum rate and the node's relay minimum, applied
    // to the same size.
    const CAmount required{GetWalletRequiredFee(wallet, vsize)};
    if (new_total < required) {
        return Fail(errors, BumpStatus::InvalidArgument,
                    strprintf("Insufficient total fee (cannot be less than required fee %s)", FormatAmount(required)));
    }
    // The limit itself is allowed; only a total above it is refused.
    if (new_total > wallet.m_max_tx_fee_default) {
        return Fail(errors, BumpStatus::WalletRefusal,
                    strprintf("Specified or calculated fee %s is too high (cannot be higher than -maxtxfee %s)",
                              FormatAmount(new_total), FormatAmount(wallet.m_max_tx_fee_default)));
    }
    return BumpStatus::Success;
}

// An old fee of 1000 over 250 virtual bytes is 4000 per kvB, which becomes 4001 and, with the
// wallet's increment of 5000, 9001. A node increment or a floor above these values raises the
// result further.
FeeRate EstimateBumpFeeRate(const CWallet& wallet, const CWalletTx& wtx, CAmount old_fee,
                            const CCoinControl& coin_control)
{
    const int64_t old_vsize{TransactionVirtualSize(*wtx.tx, 0, 0)};
    // One unit above the old rate, which the division to a rate per kvB may have truncated.
    const FeeRate old_rate{old_fee, static_cast<int32_t>(old_vsize)};
    FeeRate rate{old_rate.FeePerThousand() + 1, 1000};

    const FeeRate node_increment{wallet.chain().incrementalRelayFeeRate()};
    const FeeRate wallet_increment{WALLET_INCREMENTAL_RELAY_FEE, 1000};
    // Takes the larger increment, because a node configured with a higher one than the wallet's
    // would refuse a smaller step.
    const FeeRate increment{FeeRateBelow(node_increment, wallet_increment) ? wallet_increment : node_increment};
    rate = FeeRate{rate.FeePerThousand() + increment.FeePerThousand(), 1000};

    // When fees have risen since the original was sent, the current minimum can lie above the old
    // rate plus the increment, and then it wins.
    const FeeRate floor{GetWalletMinimumFeeRate(wallet, coin_control, nullptr)};
    return FeeRateBelow(rate, floor) ? floor : rate;
}

// The answer holds only for the moment of the call, as the lock is released on return. The
// messages are dropped, and foreign inputs count as a refusal.
bool CanBumpTransaction(const CWallet& wallet, const Txid& txid)
{
    MutexLockScope lock{wallet.cs_wallet};
    const CWalletTx* wtx{wallet.FindWalletTx(txid)};
    if (!wtx) return false;
    std::vector<bilingual_str> scratch;
    return CheckBumpPreconditions(wallet, *wtx, /*require_mine=*/true, scratch) == BumpStatus::Success;
}

BumpStatus CreateBumpTransaction(CWallet& wallet, const Txid& txid, const CCoinControl& coin_control,
                                 std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                 CMutableTransaction& mtx, bool require_mine, const std::vector<CTxOut>& new_outputs,
                                 std::optional<uint32_t> original_change_index,
                                 std::optional<KeptDestination>* kept_change)
{
    if (!new_outputs.empty() && original_change_index) {
        return Fail(errors, BumpStatus::InvalidArgument,
                    "The options 'outputs' and 'original_change_index' are incompatible. You can only either specify "
                    "a new set of outputs, or designate a change output to be recycled.");
    }
    // A working copy takes the preset inputs, the change destination and the estimated rate. The
    // caller's object stays unchanged and is read again below to see whether a rate was chosen.
    CCoinControl new_control{coin_control};
    new_control.m_replaced_txid = txid;

    MutexLockScope lock{wallet.cs_wallet};
    errors.clear();
    const CWalletTx* found{wallet.FindWalletTx(txid)};
    if (!found) return Fail(errors, BumpStatus::UnknownTransaction, "Invalid or non-wallet transaction id");
    const CWalletTx& wtx{*found};
    const CTransaction& old_tx{*wtx.tx};
    // With an index given, new_outputs is empty, so the loop over outputs below runs over these
    // same old outputs and the index fits it.
    if (original_change_index && *original_change_index >= old_tx.vout.size()) {
        return Fail(errors, BumpStatus::InvalidArgument, "Change position is out of range");
    }

    std::map<COutPoint, Coin> coins;
    // The indexing inserts an empty coin for each outpoint, which tells fillCoins what to look up.
    // An entry that stays empty reads as spent in the loop below, and at() cannot miss.
    for (const CTxIn& in : old_tx.vin) coins[in.prevout];
    wallet.chain().fillCoins(coins);
    CAmount input_total{0};
    std::vector<CTxOut> spent_outputs;
    for (const CTxIn& in : old_tx.vin) {
        const Coin& coin{coins.at(in.prevout)};
        if (coin.IsSpent()) {
            return Fail(errors, BumpStatus::OtherFailure,
                        strprintf("%s:%u is already spent", in.prevout.hash.ToHexString(), in.prevout.n));
        }
        // Each old input is preset, so the replacement spends the same coins and conflicts with
        // the original.
        PresetInput& preset{new_control.AddPresetInput(in.prevout)};
        if (!wallet.IsMineOutpoint(in.prevout)) preset.SetPrevOutput(coin.out);
        input_total += coin.out.nValue;
        spent_outputs.push_back(coin.out);
    }

    // Another party signed each external input; its signatures may grow to
    // their largest size when it signs the replacement.
    PrecomputedTransactionData txdata;
    // Prepare gets its own copy because the loop below still reads spent_outputs by input index.
    txdata.Prepare(old_tx, std::vector<CTxOut>{spent_outputs}, /*force=*/true);
    for (unsigned int i = 0; i < old_tx.vin.size(); ++i) {
        const CTxIn& in{old_tx.vin[i]};
        if (!new_control.IsPresetExternal(in.prevout)) continue;
        const int64_t weight{TransactionInputWeight(in)};
        // Verification runs only to fill the tally; its verdict is ignored. Schnorr signatures are
        // not tallied, so they add no growth to the hint.
        SignatureWeightTally tally;
        const TransactionSignatureChecker inner{&old_tx, i, spent_outputs[i].nValue, &txdata,
                                                MissingDataBehavior::RETURN_FALSE};
        const SignatureWeightChecker checker{tally, inner};
        (void)VerifyInputScript(in.scriptSig, spent_outputs[i].scriptPubKey, &in.scriptWitness,
                                STANDARD_POLICY_SCRIPT_FLAGS, checker);
        // For a witness version 0 input that weighs 271 with one 71-byte signature, the hint is
        // 271 + 1 = 272.
        new_control.SetInputWeightHint(in.prevout, weight + tally.DifferenceToMaximum());
    }

    // Comes before old_fee is written, so a refused original leaves the caller's value alone.
    if (const BumpStatus status{CheckBumpPreconditions(wallet, wtx, require_mine, errors)}; status != BumpStatus::Success) {
        return status;
    }
    // Spent by another of the wallet's transactions in a block or the pool:
    // the replacement could not enter the pool, and its record would hold
    // the other inputs out of the balance.
    if (const std::optional<COutPoint> spent{wallet.KnownSpentInput(old_tx, std::nullopt, SpentBy::POOL_OR_BLOCK)}) {
        return Fail(errors, BumpStatus::OtherFailure,
                    strprintf("%s:%u is already spent", spent->hash.ToHexString(), spent->n));
    }

    CAmount output_total{0};
    for (const CTxOut& out : old_tx.vout) output_total += out.nValue;
    old_fee = input_total - output_total;

    const std::vector<CTxOut>& outputs{new_outputs.empty() ? old_tx.vout : new_outputs};
    std::vector<CRecipient> recipients;
    CAmount new_outputs_total{0};
    for (uint32_t i = 0; i < outputs.size(); ++i) {
        const CTxOut& out{outputs[i]};
        AddressDestination dest;
        ScriptToDestination(out.scriptPubKey, dest);
        // A designated index decides alone: other outputs then stay recipients even if they look
        // like change. Without one, every output recognised as change is dropped from the
        // recipients, and the last of them gives the destination.
        const bool is_change{original_change_index ? *original_change_index == i : IsChangeOutput(wallet, out)};
        if (is_change) {
            new_control.m_change_destination = dest;
        } else {
            recipients.push_back(CRecipient{dest, out.nValue, false});
        }
        new_outputs_total += out.nValue;
    }
    if (recipients.empty()) {
        if (std::holds_alternative<CNoDestination>(new_control.m_change_destination)) {
            return Fail(errors, BumpStatus::InvalidArgument,
                        "Unable to create transaction. Transaction must have at least one recipient");
        }
        // Everything went to change: that one output pays the whole fee.
        recipients.push_back(CRecipient{new_control.m_change_destination, new_outputs_total, true});
        // The address is now the recipient. Left set here, it could be paid a second time as
        // change.
        new_control.m_change_destination = CNoDestination{};
    }

    if (coin_control.m_chosen_fee_rate) {
        // The old signatures are stripped so that the size is estimated for fully signed inputs at
        // their maximum, using the presets and weight hints gathered above. Inputs added later by
        // the build are not part of this size.
        CMutableTransaction temp{old_tx};
        for (CTxIn& in : temp.vin) {
            in.scriptSig.clear();
            in.scriptWitness.SetNull();
        }
        temp.vout = outputs;
        const SignedTxSize size{MaxSignedTxSize(temp, wallet, &new_control)};
        // Pricing an unknown size would let the fee checks pass on nonsense.
        if (size.vsize < 0) {
            return Fail(errors, BumpStatus::OtherFailure,
                        "Unable to estimate the signed size of the replacement transaction");
        }
        if (const BumpStatus status{
                CheckNewFeeRate(wallet, temp, *coin_control.m_chosen_fee_rate, size.vsize, old_fee, errors)};
            status != BumpStatus::Success) {
            return status;
        }
    } else {
        // No rate is set in new_control yet, so the floor inside the estimate comes from current
        // fee data and not from a caller's choice.
        new_control.m_chosen_fee_rate = EstimateBumpFeeRate(wallet, wtx, old_fee, new_control);
    }

    // Inputs may be added, confirmed ones only.
    new_control.m_allow_automatic_inputs = true;
    // Replacement rules such as BIP 125 do not let a replacement bring in new unconfirmed inputs.
    new_control.m_min_confirmations = 1;

    util::Result<CreatedTransactionResult> created{
        CreateSpendTransaction(wallet, recipients, std::nullopt, new_control, /*sign=*/false)};
    if (!created) {
        errors.push_back(ConcatBilingual(BilingualFromString("Unable to create transaction. "),
                                         util::ResultErrorText(created)));
        return BumpStatus::WalletRefusal;
    }
    new_fee = created->fee_paid;
    mtx = CMutableTransaction{*created->transaction};
    if (kept_change) *kept_change = created->kept_change;
    return BumpStatus::Success;
}

// Wallets with keys sign mtx directly. An external signer works on a PSBT instead, built from the
// still unsigned mtx, and the finished transaction is written back into mtx.
bool SignBumpTransaction(CWallet& wallet, CMutableTransaction& mtx)
{
    MutexLockScope lock{wallet.cs_wallet};
    if (!wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) return wallet.SignWalletTransaction(mtx);

    PartiallySignedTransaction psbt{mtx};
    bool complete{false};
    // Filled first with the wallet's data, so the device is asked once and
    // sees everything.
    (void)wallet.ProcessPsbtInputs(psbt, complete, std::nullopt, /*sign=*/false, /*bip32derivs=*/true);
    // A returned value is an error. The complete flag is not consulted, because finalising below
    // fails by itself when an input lacks signatures.
    if (wallet.ProcessPsbtInputs(psbt, complete, std::nullopt, /*sign=*/true, /*bip32derivs=*/false)) return false;
    return FinalizeAndExtractPSBT(psbt, mtx);
}

BumpStatus CommitBumpTransaction(CWallet& wallet, const Txid& txid, CMutableTransaction&& mtx,
                                 std::vector<bilingual_str>& errors, Txid& bumped_txid,
                                 const std::optional<KeptDestination>& kept_change)
{
    MutexLockScope lock{wallet.cs_wallet};
    if (!errors.empty()) return BumpStatus::OtherFailure;
    const CWalletTx* old{txid.IsNull() ? nullptr : wallet.FindWalletTx(txid)};
    if (!old) return Fail(errors, BumpStatus::OtherFailure, "Invalid or non-wallet transaction id");
    // The original may have been mined, spent or bumped while the replacement was being signed, so
    // the earlier result no longer counts.
    if (const BumpStatus status{CheckBumpPreconditions(wallet, *old, /*require_mine=*/false, errors)};
        status != BumpStatus::Success) {
        return status;
    }

    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    // The copy carries the original's notes over. It cannot contain replaced_by_txid, since the
    // preconditions have just refused such a record.
    mapValue_t map_value{old->mapValue};
    // If the original was itself a replacement, its inherited entry is overwritten, so each record
    // points to its direct predecessor.
    map_value["replaces_txid"] = txid.ToHexString();
    std::vector<std::pair<std::string, std::string>> order_form{old->vOrderForm};
    // The new record and the mark of the original in one commit, before
    // the new transaction goes out.
    wallet.CommitBuiltTransaction(tx, std::move(map_value), std::move(order_form), kept_change, /*locked_by_call=*/{},
                                  txid);
    // Set after the commit, so an exception from there leaves the caller's value untouched.
    bumped_txid = tx->GetHash();
    return BumpStatus::Success;
}

} // namespace wallet::feebumper
