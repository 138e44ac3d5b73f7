// Fee bumping over real wallets on the in-process node: every replacement
// is signed and must pass the pool's replacement rules.

#include <wallet/feebumper.h>

#include <consensus/amount.h>
#include <policy/policy.h>
#include <psbt.h>
#include <script/descriptor.h>
#include <test/util/wallet_spend_fixture.h>
#include <txmempool.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <tuple>

using namespace wallet;
using namespace wallet::feebumper;

namespace {

// A version 0 witness program over a fixed 20-byte hash. The test wallets hold no key for it, so
// outputs to it count as payments and not as change.
const CScript FOREIGN{CScript() << OP_0 << std::vector<unsigned char>(20, 0x42)};

class WalletFeeBumperTest : public test::WalletChainTest
{
protected:
    // What one CreateBumpTransaction call hands back. The fees start at -1, a value no fee can
    // have, so a test can tell a refusal that came before the fees were worked out from a real
    // fee; RefusedBumps relies on this.
    struct Bump {
        BumpStatus status;
        std::vector<bilingual_str> errors;
        CAmount old_fee{-1};
        CAmount new_fee{-1};
        CMutableTransaction mtx;
    };

    // The defaults ask for the plain bump: no coin control wishes, all inputs must be the
    // wallet's, outputs kept from the original and no output named as change. A refusal is not a
    // test failure here; the caller checks status and errors.
    Bump Create(const Txid& txid, const CCoinControl& cc = CCoinControl{}, bool require_mine = true,
                const std::vector<CTxOut>& outputs = {}, std::optional<uint32_t> change_index = std::nullopt)
    {
        Bump bump;
        bump.status = CreateBumpTransaction(*m_wallet, txid, cc, bump.errors, bump.old_fee, bump.new_fee, bump.mtx,
                                            require_mine, outputs, change_index);
        return bump;
    }

    // Compares on the untranslated text, so the expected strings do not depend on the language. An
    // empty list gives an empty string, which also makes it usable in the message of an assertion
    // that passes no errors.
    static std::string FirstError(const Bump& bump) { return bump.errors.empty() ? "" : bump.errors[0].source_text; }

    //! A sent transaction: the wallet's coin pays outs, signed and in the pool.
    CTransactionRef Sent(const COutPoint& coin, const std::vector<CTxOut>& outs)
    {
        // The fee is whatever outs leaves of the coin: a coin of COIN paying COIN - 500 pays 500.
        // Submit is checked with EXPECT because gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        const CTransactionRef tx{SignedSpend(*m_wallet, {coin}, outs)};
        EXPECT_TRUE(Submit(tx));
        return tx;
    }

    //! Signs the replacement and hands it to the pool, which must take it
    //! in place of the original.
    void ExpectReplaces(Bump& bump, const Txid& original)
    {
        // A failed ASSERT leaves this helper but not the test that called it, so a caller that
        // reads bump.mtx by index needs its own ASSERT first.
        ASSERT_EQ(bump.status, BumpStatus::Success) << FirstError(bump);
        // Signs bump.mtx in place, which is why bump is not const; after this call the caller's
        // copy is the signed one.
        ASSERT_TRUE(SignBumpTransaction(*m_wallet, bump.mtx));
        const CTransactionRef replacement{MakeTransactionRef(bump.mtx)};
        const MempoolAcceptResult result{m_node.SubmitToPool(replacement)};
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_tx_state.GetRejectReason();
        // The pool may be queried only under its own lock, taken after SubmitToPool has returned.
        MutexLockScope lock{m_node.node.mempool->cs};
        EXPECT_FALSE(m_node.node.mempool->exists(original));
    }

    // A new script on each call, asked for as change. That is what lets the bump find the output
    // it may shrink, unlike the plain NewScript used for the recycled output below.
    CScript Change() { return NewScript(*m_wallet, OutputType::BECH32, /*change=*/true); }
};

} // namespace

// Three ways to find the money for a higher fee: shrink the wallet's own output, add an input, or
// shrink an output the caller names. Each part funds its own coin and ends with the replacement in
// the pool.
TEST_F(WalletFeeBumperTest, ReplacementShapes)
{
    // Paying only the wallet's change: one output to it, paying the whole fee.
    const COutPoint a{FundOne(*m_wallet, COIN)};
    const CTransactionRef to_self{Sent(a, {CTxOut{COIN - 500, Change()}})};
    Bump self_bump{Create(to_self->GetHash())};
    EXPECT_EQ(self_bump.old_fee, 500);
    // ASSERT, because vout[0] is read next and a refused bump would leave the vector empty.
    ASSERT_EQ(self_bump.mtx.vout.size(), 1u);
    EXPECT_EQ(self_bump.mtx.vout[0].scriptPubKey, to_self->vout[0].scriptPubKey);
    // With one output there is nowhere else to take the fee from: the output falls from COIN - 500
    // to COIN - new_fee, so old and new fee are not added together.
    EXPECT_EQ(self_bump.mtx.vout[0].nValue, COIN - self_bump.new_fee);
    EXPECT_GT(self_bump.new_fee, 500);
    ExpectReplaces(self_bump, to_self->GetHash());

    // Without change the payment stays whole and a confirmed input pays more.
    const COutPoint b{FundOne(*m_wallet, COIN)};
    // A spare confirmed coin. The transaction below keeps back just 1000 and has no change to
    // shrink, so the bump must bring in another coin to raise the fee.
    FundOne(*m_wallet, COIN);
    const CTransactionRef no_change{Sent(b, {CTxOut{COIN - 1000, FOREIGN}})};
    Bump added{Create(no_change->GetHash())};
    ASSERT_EQ(added.status, BumpStatus::Success) << FirstError(added);
    EXPECT_EQ(added.mtx.vin.size(), 2u);
    EXPECT_EQ(added.mtx.vout.size(), 2u);
    // Two coins of COIN go in, and payment, new change and fee must add up to 2 * COIN. The sum is
    // checked because it holds in whichever order the two outputs stand.
    EXPECT_EQ(added.mtx.vout[0].nValue + added.mtx.vout[1].nValue + added.new_fee, 2 * COIN);
    ExpectReplaces(added, no_change->GetHash());

    // A named output that is not change is recycled as change.
    const COutPoint c{FundOne(*m_wallet, COIN)};
    // Pays COIN / 2 and COIN / 2 - 1000, so the old fee is 1000. The second script is an ordinary
    // receiving one, which is why the call below has to name index 1.
    const CTransactionRef two{Sent(c, {CTxOut{COIN / 2, FOREIGN}, CTxOut{COIN / 2 - 1000, NewScript(*m_wallet)}})};
    Bump recycled{Create(two->GetHash(), CCoinControl{}, true, {}, 1)};
    ASSERT_EQ(recycled.status, BumpStatus::Success) << FirstError(recycled);
    ASSERT_EQ(recycled.mtx.vout.size(), 2u);
    // Outputs are told apart by script, since the replacement need not keep their order.
    for (const CTxOut& out : recycled.mtx.vout) {
        if (out.scriptPubKey == FOREIGN) {
            EXPECT_EQ(out.nValue, COIN / 2);
        } else {
            EXPECT_EQ(out.scriptPubKey, two->vout[1].scriptPubKey);
            // The recycled output gets what the payment and the new fee leave of the coin: COIN -
            // COIN / 2 - new_fee. The old fee of 1000 goes back into it before the new one is
            // taken.
            EXPECT_EQ(out.nValue, COIN / 2 - recycled.new_fee);
        }
    }
    ExpectReplaces(recycled, two->GetHash());
}

// The refusals share one sent transaction, and each obstacle is removed before the next is set up,
// so that every message comes from the cause being tested. Mining comes last because it cannot be
// undone here.
TEST_F(WalletFeeBumperTest, RefusedBumps)
{
    const COutPoint a{FundOne(*m_wallet, COIN)};
    const CTransactionRef sent{Sent(a, {CTxOut{COIN / 2, FOREIGN}, CTxOut{COIN / 2 - 1000, Change()}})};
    const Txid txid{sent->GetHash()};

    Bump both{Create(txid, CCoinControl{}, true, {CTxOut{COIN / 4, FOREIGN}}, 0)};
    EXPECT_EQ(both.status, BumpStatus::InvalidArgument);
    EXPECT_TRUE(FirstError(both).starts_with("The options 'outputs' and 'original_change_index' are incompatible."));
    // Still the starting value: conflicting arguments are refused before any fee is worked out.
    EXPECT_EQ(both.old_fee, -1);
    EXPECT_EQ(Create(Txid::FromUint256(uint256::ONE)).status, BumpStatus::UnknownTransaction);
    // The transaction has outputs 0 and 1, so 2 is the first index out of range.
    EXPECT_EQ(FirstError(Create(txid, CCoinControl{}, true, {}, 2)), "Change position is out of range");

    // A wallet descendant counts even outside the pool.
    CMutableTransaction child;
    // Spends the change output at index 1. The child is unsigned and never submitted; it exists
    // just as a wallet record.
    child.vin.emplace_back(COutPoint{txid, 1});
    child.vout.emplace_back(COIN / 4, FOREIGN);
    const CTransactionRef child_tx{MakeTransactionRef(child)};
    ASSERT_TRUE(m_wallet->AddToWallet(child_tx, TxStateInactive{}));
    Bump with_child{Create(txid)};
    EXPECT_EQ(with_child.status, BumpStatus::InvalidArgument);
    EXPECT_EQ(FirstError(with_child), "Transaction has descendants in the wallet");
    EXPECT_FALSE(CanBumpTransaction(*m_wallet, txid));
    // Abandoning the child lifts the refusal, so an abandoned descendant does not block a bump.
    ASSERT_TRUE(m_wallet->AbandonTransaction(child_tx->GetHash()));
    EXPECT_TRUE(CanBumpTransaction(*m_wallet, txid));

    {
        MutexLockScope lock{m_wallet->cs_wallet};
        // Not a real transaction id; the refusal below repeats the stored text as it stands.
        // mapWallet is changed under cs_wallet, in a block of its own so the lock is gone before
        // Create runs.
        m_wallet->mapWallet.at(txid).mapValue["replaced_by_txid"] = "ab";
    }
    Bump replaced{Create(txid)};
    EXPECT_EQ(replaced.status, BumpStatus::WalletRefusal);
    EXPECT_EQ(FirstError(replaced), "Cannot bump transaction " + txid.ToHexString() + " which was already bumped by transaction ab");
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        // Without this the marker would still be there to cause a refusal in the checks after
        // mining.
        m_wallet->mapWallet.at(txid).mapValue.erase("replaced_by_txid");
    }

    // An input whose coin is nowhere.
    CMutableTransaction lost;
    lost.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 4});
    lost.vout.emplace_back(COIN, FOREIGN);
    const CTransactionRef lost_tx{MakeTransactionRef(lost)};
    // Recorded as being in the pool though it was never submitted. The wallet therefore has a live
    // transaction to bump, while a lookup of output 4 of the made-up id finds no coin.
    ASSERT_TRUE(m_wallet->AddToWallet(lost_tx, TxStateInMempool{}));
    Bump spent{Create(lost_tx->GetHash())};
    EXPECT_EQ(spent.status, BumpStatus::OtherFailure);
    EXPECT_EQ(FirstError(spent), uint256::ONE.ToHexString() + ":4 is already spent");

    // Mined: its inputs are spent in the chain, and it may not be bumped.
    Mine(1);
    // Create stops at the missing coin and so never reports that the transaction was mined. The
    // message names a, the outpoint the original spent.
    EXPECT_EQ(FirstError(Create(txid)), a.hash.ToHexString() + ":0 is already spent");
    EXPECT_FALSE(CanBumpTransaction(*m_wallet, txid));
    std::vector<bilingual_str> errors;
    MutexLockScope lock{m_wallet->cs_wallet};
    // Called directly to reach the refusal for mined transactions, which Create hides behind the
    // spent input. The lock is held from here on because the record is passed by reference out of
    // mapWallet.
    EXPECT_EQ(CheckBumpPreconditions(*m_wallet, m_wallet->mapWallet.at(txid), true, errors), BumpStatus::WalletRefusal);
    EXPECT_EQ(errors.at(0).source_text, "Transaction has been mined, or is conflicted with a mined transaction");
}

// The chosen-rate checks at their boundaries: equal passes.
TEST_F(WalletFeeBumperTest, NewFeeRateBoundaries)
{
    const COutPoint a{FundOne(*m_wallet, COIN)};
    const CTransactionRef sent{Sent(a, {CTxOut{COIN - 1000, FOREIGN}})};
    const CMutableTransaction tx{*sent};
    // A round size passed both as the size of the rate and as the size of the replacement, so each
    // total in the table is exactly the fee being checked, with no rounding in between.
    const int64_t vsize{200};
    const CAmount incremental{m_node.Chain().incrementalRelayFeeRate().FeeForSize(vsize)};
    // 50000 units are 0.0005, the limit quoted in the refusal below.
    m_wallet->m_max_tx_fee_default = 50000;
    // total is the whole fee offered for vsize. starts is a prefix, because the rest of a message
    // may quote amounts that depend on the node's incremental rate.
    struct Case {
        CAmount total;
        BumpStatus status;
        const char* starts;
    };
    // The old fee is 1000. The lower limit is 1000 plus the increment for 200 vbytes, where one
    // unit less fails; the upper limit is 50000, where one unit more fails.
    const std::vector<Case> cases{
        {1000 + incremental, BumpStatus::Success, ""},
        {1000 + incremental - 1, BumpStatus::InvalidArgument, "Insufficient total fee 0.0000"},
        {50000, BumpStatus::Success, ""},
        {50001, BumpStatus::WalletRefusal, "Specified or calculated fee 0.00050001 is too high (cannot be higher than -maxtxfee 0.0005)"},
    };
    for (const Case& c : cases) {
        std::vector<bilingual_str> errors;
        MutexLockScope lock{m_wallet->cs_wallet};
        EXPECT_EQ(CheckNewFeeRate(*m_wallet, tx, FeeRate{c.total, static_cast<int32_t>(vsize)}, vsize, 1000, errors), c.status)
            << c.total;
        if (c.status != BumpStatus::Success) {
            // One refusal gives one message, and errors[0] is read next.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors[0].source_text.starts_with(c.starts)) << errors[0].source_text;
        }
    }
    // The required fee: -mintxfee above what the increment asks.
    m_wallet->m_min_tx_feerate = FeeRate{100000, 1000};
    std::vector<bilingual_str> errors;
    MutexLockScope lock{m_wallet->cs_wallet};
    EXPECT_EQ(CheckNewFeeRate(*m_wallet, tx, FeeRate{2000, 200}, vsize, 1000, errors), BumpStatus::InvalidArgument);
    EXPECT_EQ(errors.at(0).source_text, "Insufficient total fee (cannot be less than required fee 0.0002)");

    // Without a chosen rate: one unit above the old rate plus the larger increment.
    const FeeRate estimated{EstimateBumpFeeRate(*m_wallet, m_wallet->mapWallet.at(sent->GetHash()), 1000, CCoinControl{})};
    // The old rate from the sent transaction's own size, not from the 200 vbytes used in the
    // table.
    const CAmount old_per_k{FeeRate{1000, static_cast<int32_t>(TransactionVirtualSize(*sent, 0, 0))}.FeePerThousand()};
    // The wallet's minimum still stands at 100000. A fee of 1000 on more than 10 vbytes is at most
    // 90909 per thousand, and adding 5001 stays under that minimum, so the minimum decides here.
    EXPECT_EQ(estimated.FeePerThousand(), std::max<CAmount>(old_per_k + 1 + 5000, 100000));
}

// Someone else's input: its weight is recorded from its signatures grown
// to the largest size, and the replacement still enters the pool once its
// owner signs again.
TEST_F(WalletFeeBumperTest, ForeignInputWeights)
{
    CWallet& other{*MakeWallet("other", 41)};
    const COutPoint mine{FundOne(*m_wallet, COIN)};
    const COutPoint theirs{FundOne(other, COIN)};
    // The joint transaction has no change, so the bump needs this spare coin to pay a higher fee.
    FundOne(*m_wallet, COIN);
    CMutableTransaction joint;
    joint.version = 2;
    // A sequence below 0xFFFFFFFE signals that the transaction may be replaced (BIP 125).
    joint.vin.emplace_back(mine, CScript{}, 0xFFFFFFFD);
    joint.vin.emplace_back(theirs, CScript{}, 0xFFFFFFFD);
    joint.vout.emplace_back(2 * COIN - 2000, FOREIGN);
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        MutexLockScope lock_other{other.cs_wallet};
        m_wallet->SignWalletTransaction(joint);
        PartiallySignedTransaction psbt{joint};
        bool complete{false};
        // False means that no error was reported: both wallets return it, and the psbt can be
        // finalized right after. Each wallet signs its own input, so both must have run before
        // that.
        EXPECT_FALSE(m_wallet->ProcessPsbtInputs(psbt, complete));
        EXPECT_FALSE(other.ProcessPsbtInputs(psbt, complete));
        ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, joint));
    }
    const CTransactionRef sent{MakeTransactionRef(joint)};
    ASSERT_TRUE(Submit(sent));

    // With require_mine left at true, one input of another owner is enough for a refusal.
    EXPECT_EQ(Create(sent->GetHash()).status, BumpStatus::WalletRefusal);
    Bump bump{Create(sent->GetHash(), CCoinControl{}, /*require_mine=*/false)};
    ASSERT_EQ(bump.status, BumpStatus::Success) << FirstError(bump);
    // Inputs of 2 * COIN less the output of 2 * COIN - 2000. The other owner's coin has to be
    // counted for this to come out.
    EXPECT_EQ(bump.old_fee, 2000);
    const int64_t real_weight{TransactionInputWeight(sent->vin[1])};
    // The least expected of a one-key witness input: 4 * 41 = 164 for outpoint, empty script
    // length and sequence, then 107 witness bytes at weight 1 for the item count, a 71-byte
    // signature and a 33-byte key, 271 in all.
    EXPECT_GE(real_weight, 4 * (36 + 1 + 4) + 1 + 1 + 71 + 1 + 33);

    // Both owners sign the replacement; the pool takes it.
    MutexLockScope lock{m_wallet->cs_wallet};
    MutexLockScope lock_other{other.cs_wallet};
    PartiallySignedTransaction psbt{bump.mtx};
    for (size_t i = 0; i < bump.mtx.vin.size(); ++i) {
        // A psbt made from a bare transaction carries no coins, and signing a witness input needs
        // the amount and script it spends. The input is found by its outpoint because the
        // replacement may order its inputs differently; psbt.inputs runs parallel to vin.
        if (bump.mtx.vin[i].prevout == theirs) psbt.inputs[i].witness_utxo = other.FindOwnedOutput(theirs)->txout;
    }
    bool complete{false};
    EXPECT_FALSE(m_wallet->ProcessPsbtInputs(psbt, complete));
    EXPECT_FALSE(other.ProcessPsbtInputs(psbt, complete));
    CMutableTransaction signed_tx;
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, signed_tx));
    for (const CTxIn& in : signed_tx.vin) {
        if (in.prevout == theirs) {
            // A witness byte weighs 1, so the new signature may be one byte longer than the first,
            // 72 after 71, without breaking the estimate.
            EXPECT_LE(TransactionInputWeight(in), real_weight + 1);
        }
    }
    const MempoolAcceptResult result{m_node.SubmitToPool(MakeTransactionRef(signed_tx))};
    EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_tx_state.GetRejectReason();
}

// A tally of the signatures seen: four per base signature, one per witness one.
TEST(WalletFeeBumperTally, DifferenceToMaximum)
{
    SignatureWeightTally tally;
    // One base signature counted four times and one witness signature counted once. At 72 bytes
    // each the five would weigh 360; the tally holds 71 * 4 + 72 = 356, which leaves 4.
    tally.count = 4 + 1;
    tally.weight = 71 * 4 + 72;
    EXPECT_EQ(tally.DifferenceToMaximum(), 4);
    // Pushing 300 bytes takes a 3-byte push prefix, so the script has 303 bytes, and its length in
    // turn needs 3 bytes.
    CTxIn in{COutPoint{Txid::FromUint256(uint256::ONE), 0}, CScript() << std::vector<unsigned char>(300, 1)};
    in.scriptWitness.stack = {std::vector<unsigned char>(72, 2), std::vector<unsigned char>(33, 3)};
    // Base bytes weigh 4 and witness bytes 1: 4 * 346 = 1384 plus 108 for the item count and the
    // two items with their length bytes, 1492 together.
    EXPECT_EQ(TransactionInputWeight(in), 4 * (36 + 3 + 303 + 4) + 1 + 73 + 34);
}

// An owned input the wallet watches but cannot size (a raw script) stops a
// chosen-rate bump with a message instead of pricing the replacement at no size.
TEST_F(WalletFeeBumperTest, UnboundedReplacementSize)
{
    // Pushes 2, drops it and leaves true. It has no key and fits no standard template, so nothing
    // tells how large an input spending it would be.
    const CScript opaque{CScript() << OP_2 << OP_DROP << OP_TRUE};
    {
        FlatSigningProvider keys;
        std::string error;
        // A raw() descriptor names one exact script and says nothing about how to spend it.
        auto parsed{ParseDescriptorString("raw(" + BytesToHex(std::span<const uint8_t>{opaque.data(), opaque.size()}) + ")", keys, error)};
        ASSERT_EQ(parsed.size(), 1u) << error;
        const WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed[0])}, 0, 0, 0, 0};
        MutexLockScope lock{m_wallet->cs_wallet};
        m_wallet->LoadDescriptorScriptPubKeyManRecord(desc.descriptor_id, desc).TopUpKeypool();
        // The test depends on this: an input that is not the wallet's would be refused for its
        // owner, as in ForeignInputWeights, and not for its size.
        ASSERT_TRUE(m_wallet->IsMineScript(opaque));
    }
    const COutPoint coin{Fund({CTxOut{COIN, opaque}})[0]};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(coin, CScript{}, 0xFFFFFFFD);
    mtx.vout.emplace_back(COIN - 1000, FOREIGN);
    const CTransactionRef tx{MakeTransactionRef(mtx)};
    // Recorded without being submitted; the bump needs the wallet record, and the coin funded
    // above is there to be looked up.
    ASSERT_TRUE(m_wallet->AddToWallet(tx, TxStateInMempool{}));
    CCoinControl cc;
    cc.m_chosen_fee_rate = FeeRate{5000, 1000};
    Bump bump{Create(tx->GetHash(), cc)};
    EXPECT_EQ(bump.status, BumpStatus::OtherFailure);
    EXPECT_EQ(FirstError(bump), "Unable to estimate the signed size of the replacement transaction");
}

// The whole bump: created, signed, committed into the pool in place of the
// original, the link between the two kept in the file; the original can
// then not be bumped again.
TEST_F(WalletFeeBumperTest, CommitLinksReplacementAndOriginal)
{
    m_wallet->m_relay_own_txs = true;
    const COutPoint coin{FundOne(*m_wallet, COIN)};
    const CTransactionRef sent{Sent(coin, {CTxOut{COIN / 2, FOREIGN}, CTxOut{COIN / 2 - 1000, Change()}})};
    const Txid original{sent->GetHash()};
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        // Notes on the original that the replacement must inherit; both are read back after the
        // reload.
        m_wallet->mapWallet.at(original).mapValue["comment"] = "rent";
        m_wallet->mapWallet.at(original).vOrderForm.emplace_back("Message", "March");
    }

    // A list that already holds an error makes the commit refuse, even for a known transaction.
    // Callers have to pass an empty one, hence the clear() before the real commit.
    std::vector<bilingual_str> stale{BilingualFromString("earlier")};
    Txid unused;
    CMutableTransaction nothing;
    EXPECT_EQ(CommitBumpTransaction(*m_wallet, original, std::move(nothing), stale, unused), BumpStatus::OtherFailure);
    std::vector<bilingual_str> errors;
    CMutableTransaction nothing_either;
    EXPECT_EQ(CommitBumpTransaction(*m_wallet, Txid{}, std::move(nothing_either), errors, unused), BumpStatus::OtherFailure);
    EXPECT_EQ(errors.at(0).source_text, "Invalid or non-wallet transaction id");

    Bump bump{Create(original)};
    ASSERT_EQ(bump.status, BumpStatus::Success) << FirstError(bump);
    ASSERT_TRUE(SignBumpTransaction(*m_wallet, bump.mtx));
    // Counted before the commit: the replacement gets a record of its own and the original keeps
    // its one, so the number grows by one.
    const size_t records{m_wallet->mapWallet.size()};
    errors.clear();
    Txid replacement;
    // The transaction is moved in, so bump.mtx must not be used after this line; the new id comes
    // back through replacement.
    ASSERT_EQ(CommitBumpTransaction(*m_wallet, original, std::move(bump.mtx), errors, replacement), BumpStatus::Success);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(m_wallet->mapWallet.size(), records + 1);
    {
        MutexLockScope lock{m_node.node.mempool->cs};
        EXPECT_TRUE(m_node.node.mempool->exists(replacement));
        EXPECT_FALSE(m_node.node.mempool->exists(original));
    }

    // Lets queued notifications reach the wallet before it is closed and read again.
    m_node.SyncWithSignals();
    // What is checked from here on was read back from the database and not left over in memory.
    // Work continues on the returned wallet.
    CWallet* reloaded{Reload(m_wallet)};
    MutexLockScope lock{reloaded->cs_wallet};
    const CWalletTx& old_record{reloaded->mapWallet.at(original)};
    const CWalletTx& new_record{reloaded->mapWallet.at(replacement)};
    EXPECT_EQ(old_record.mapValue.at("replaced_by_txid"), replacement.ToHexString());
    EXPECT_EQ(new_record.mapValue.at("replaces_txid"), original.ToHexString());
    EXPECT_EQ(new_record.mapValue.at("comment"), "rent");
    EXPECT_EQ(new_record.vOrderForm, old_record.vOrderForm);
    errors.clear();
    // The stored replaced_by_txid alone is enough for the refusal, so it survives a restart.
    EXPECT_EQ(CheckBumpPreconditions(*reloaded, old_record, true, errors), BumpStatus::WalletRefusal);
    EXPECT_EQ(errors.at(0).source_text, "Cannot bump transaction " + original.ToHexString() +
                                            " which was already bumped by transaction " + replacement.ToHexString());
}
