// Transaction creation over real wallets on the in-process node: the
// builds are signed and offered to its memory pool.

#include <wallet/spend.h>

#include <consensus/amount.h>
#include <policy/policy.h>
#include <psbt.h>
#include <test/util/wallet_db_test_util.h>
#include <test/util/wallet_spend_fixture.h>
#include <util/time.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <set>

using namespace wallet;

namespace {

// OP_0 followed by a 20-byte push has the P2WPKH form. ChangePositions also tells change from
// payment by comparing scripts with this one, so recipients there must keep using it.
const CScript FOREIGN{CScript() << OP_0 << std::vector<unsigned char>(20, 0x42)};
const CRecipient PAY_FOREIGN{CNoDestination{FOREIGN}, COIN, false};

// Assertions match source_text literally, so rewording a wallet error means updating the expected
// strings here.
std::string ErrorText(const util::Result<CreatedTransactionResult>& result)
{
    return util::ResultErrorText(result).source_text;
}

class WalletCreateTxTest : public test::WalletChainTest
{
protected:
    // Takes the coin control before the change position, the reverse of CreateSpendTransaction, so
    // that tests can leave the position out. With sign left false, callers get an unsigned
    // transaction to inspect.
    util::Result<CreatedTransactionResult> Build(const std::vector<CRecipient>& recipients,
                                                 const CCoinControl& cc = CCoinControl{},
                                                 std::optional<uint32_t> change_pos = std::nullopt, bool sign = false)
    {
        return CreateSpendTransaction(*m_wallet, recipients, change_pos, cc, sign);
    }

    // The outpoint is made up, which is enough where only the lock time is examined. The sequence
    // is below 0xFFFFFFFF because a lock time has no effect when every input is final.
    CMutableTransaction OneInputTx() const
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0}, CScript{}, 0xFFFFFFFD);
        return mtx;
    }
};

} // namespace

// One coin of 5 COIN backs every case. The steps run in order on shared wallet settings: the
// fallback fee is switched off and back on, and the fee cap of 100 stays in force to the end, so a
// new case that needs a normal build belongs before it.
TEST_F(WalletCreateTxTest, RefusedBeforeSelection)
{
    FundOne(*m_wallet, 5 * COIN);
    EXPECT_EQ(ErrorText(Build({})), "Transaction must have at least one recipient");
    EXPECT_EQ(ErrorText(Build({CRecipient{CNoDestination{FOREIGN}, -1, false}})), "Transaction amounts must not be negative");
    EXPECT_EQ(ErrorText(Build({CRecipient{CNoDestination{FOREIGN}, 100, false}})), "Transaction amount too small");

    // Both ends of the range are inclusive, so each is tried together with its nearest refused
    // neighbour.
    for (const auto& [limit, accepted] : std::vector<std::pair<int32_t, bool>>{
             {259, false}, {260, true}, {400000, true}, {400001, false}}) {
        CCoinControl cc;
        cc.m_weight_limit = limit;
        const auto built{Build({PAY_FOREIGN}, cc)};
        // The range error is recognised by its text, not by failure alone, because a limit of 260
        // passes the range check yet holds no payment. One input, one output to FOREIGN and the
        // overhead take 41 + 31 + 10 = 82 bytes before any witness, or 328 weight units.
        const bool refused{!built && ErrorText(built) == "Maximum transaction weight must be between 260 and 400000"};
        EXPECT_EQ(refused, !accepted) << limit << ": " << ErrorText(built);
    }

    CCoinControl low;
    // 500 units per 1000 vbytes is 0.500 per vbyte, half the minimum rate quoted in the message.
    low.m_chosen_fee_rate = FeeRate{500, 1000};
    EXPECT_EQ(ErrorText(Build({PAY_FOREIGN}, low)),
              "Fee rate (0.500 vkp/vB) is lower than the minimum fee rate setting (1.000 vkp/vB)");
    EXPECT_EQ(ErrorText(Build({CRecipient{CNoDestination{FOREIGN}, 6 * COIN, false}})), "Insufficient funds");
    // Paying the full 5 COIN is covered by the balance but leaves nothing for the fee, hence a
    // different message from the 6 COIN case. Calling rfind with position 0 can only match at the
    // start, so this is a prefix test and the rest of the text is free to vary.
    EXPECT_EQ(ErrorText(Build({CRecipient{CNoDestination{FOREIGN}, 5 * COIN, false}})).rfind(
                  "The total exceeds your balance when the ", 0),
              0u);
    // PAY_FOREIGN is built without a chosen rate, so turning off the fallback leaves no source for
    // a fee rate.
    m_wallet->m_fallback_fee_enabled = false;
    EXPECT_EQ(ErrorText(Build({PAY_FOREIGN})),
              "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee.");
    // Must come back on before the cap is tested, or the next build would stop at the fee
    // estimation error instead.
    m_wallet->m_fallback_fee_enabled = true;
    // At the minimum rate of 1.000 per vbyte, one input, the payment and a change output already
    // cost more than 100 units, so the cap is sure to be hit.
    m_wallet->m_max_tx_fee_default = 100;
    EXPECT_EQ(ErrorText(Build({PAY_FOREIGN})), "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
}

// Change goes where the caller says, up to one past the recipients.
TEST_F(WalletCreateTxTest, ChangePositions)
{
    FundOne(*m_wallet, 5 * COIN);
    const std::vector<CRecipient> two{PAY_FOREIGN, PAY_FOREIGN};
    // Two payments and change make three outputs, so position 2 puts the change last, after both
    // recipients.
    for (uint32_t pos : {0u, 1u, 2u}) {
        const auto built{Build(two, CCoinControl{}, pos)};
        ASSERT_TRUE(built) << ErrorText(built);
        ASSERT_EQ(built->change_position, pos);
        EXPECT_EQ(built->transaction->vout.size(), 3u);
        // Both recipients pay FOREIGN, so an output with any other script must be the change.
        EXPECT_NE(built->transaction->vout[pos].scriptPubKey, FOREIGN);
    }
    EXPECT_EQ(ErrorText(Build(two, CCoinControl{}, 3)), "Transaction change output index out of range");
}

// The fee taken from two recipients: the first pays the odd unit.
TEST_F(WalletCreateTxTest, SubtractedFeeSharedOut)
{
    FundOne(*m_wallet, 5 * COIN);
    bool odd_seen{false};
    // Small rate steps move the fee through odd and even values. At 200 vbytes, for example, a
    // rate of 1000 gives a fee of 200 and 1005 gives 201.
    for (CAmount rate = 1000; rate < 1020; ++rate) {
        CCoinControl cc;
        cc.m_chosen_fee_rate = FeeRate{rate, 1000};
        const auto built{Build({CRecipient{CNoDestination{FOREIGN}, COIN, true}, CRecipient{CNoDestination{FOREIGN}, COIN, true}},
                               cc)};
        ASSERT_TRUE(built) << ErrorText(built);
        const CTransaction& tx{*built->transaction};
        std::vector<CAmount> paid;
        for (uint32_t i = 0; i < tx.vout.size(); ++i) {
            // An empty change_position compares unequal to every index, so without change all
            // outputs count as payments. Skipping the change leaves the payments in recipient
            // order, which the shares below depend on.
            if (built->change_position != i) paid.push_back(tx.vout[i].nValue);
        }
        ASSERT_EQ(paid.size(), 2u);
        const CAmount fee{built->fee_paid};
        // With a fee of 201 the first recipient gives up 100 + 1 = 101 and the second 100, which
        // together make the whole fee.
        EXPECT_EQ(COIN - paid[0], fee / 2 + fee % 2);
        EXPECT_EQ(COIN - paid[1], fee / 2);
        odd_seen |= fee % 2 == 1;
    }
    // Without an odd fee in the loop, the remainder rule would have passed untested.
    EXPECT_TRUE(odd_seen);

    // 400 is large enough to get past the first amount check, which refused 100 in an earlier
    // test, and becomes too small only once the fee comes out of it.
    EXPECT_EQ(ErrorText(Build({CRecipient{CNoDestination{FOREIGN}, 400, true}})),
              "The transaction amount is too small to send after the fee has been deducted");
}

// The grouped retry: never with -maxapsfee -1, taken at 0 only when it
// costs no more, taken within a larger allowance.
TEST_F(WalletCreateTxTest, GroupedRetryWithinAllowance)
{
    // Both coins share one script, so grouping by script spends them together. Half a coin needs
    // only one of them, which makes the input count show whether the grouped result was taken.
    const CScript reused{NewScript(*m_wallet)};
    Fund({CTxOut{COIN, reused}, CTxOut{COIN, reused}});
    const CRecipient half{CNoDestination{FOREIGN}, COIN / 2, false};
    // At 0 the second input makes the grouped build dearer, so it is turned down. COIN / 100 is
    // far more than one extra input costs.
    for (const auto& [allowance, inputs] : std::vector<std::pair<CAmount, size_t>>{{-1, 1}, {0, 1}, {COIN / 100, 2}}) {
        m_wallet->m_partial_spend_fee_limit = allowance;
        CCoinControl cc;
        cc.m_no_partial_spends = false;
        const auto built{Build({half}, cc)};
        ASSERT_TRUE(built) << ErrorText(built);
        EXPECT_EQ(built->transaction->vin.size(), inputs) << "allowance " << allowance;
    }
}

// Lock time at the tip, or up to 99 below it one time in ten, for a tip up
// to 28,800 seconds old; 0 for an older tip or a caller's sequence.
TEST_F(WalletCreateTxTest, AntiFeeSniping)
{
    const CBlockIndex* tip{m_node.chain->Tip()};
    const int height{tip->nHeight};
    // A deterministic generator gives the same draws on every run, so the counts checked below
    // cannot fail by chance.
    FastRandomContext rng{true};
    CMutableTransaction mtx{OneInputTx()};

    // Exactly the maximum age still counts as current; one second more, further down, is the first
    // age that does not.
    SetMockTimeSeconds(tip->GetBlockTime() + MAX_ANTI_FEE_SNIPING_TIP_AGE);
    int below{0};
    for (int i = 0; i < 2000; ++i) {
        ApplyAntiFeeSniping(mtx, rng, m_node.Chain(), tip->GetBlockHash(), height);
        ASSERT_LE(mtx.nLockTime, static_cast<uint32_t>(height));
        // The subtraction is cast to unsigned, so the fixture's chain must be at least 99 blocks
        // high or this bound would wrap to a huge number.
        ASSERT_GE(mtx.nLockTime, static_cast<uint32_t>(height - 99));
        below += mtx.nLockTime < static_cast<uint32_t>(height);
    }
    // One draw in ten moves back by 0 to 99, and a move of 0 is not counted, so about 2000 × 0.1 ×
    // 0.99 = 198 are expected. The limits lie some five standard deviations away on either side.
    EXPECT_GT(below, 130);
    EXPECT_LT(below, 270);
    // Near genesis the lock time never goes below 0.
    for (int i = 0; i < 200; ++i) {
        // The height is passed separately from the tip hash, so 3 can be tried on the longer
        // chain. Taking up to 99 from it without a floor would wrap to a huge unsigned value and
        // fail the check.
        ApplyAntiFeeSniping(mtx, rng, m_node.Chain(), tip->GetBlockHash(), 3);
        ASSERT_LE(mtx.nLockTime, 3u);
    }
    SetMockTimeSeconds(tip->GetBlockTime() + MAX_ANTI_FEE_SNIPING_TIP_AGE + 1);
    ApplyAntiFeeSniping(mtx, rng, m_node.Chain(), tip->GetBlockHash(), height);
    EXPECT_EQ(mtx.nLockTime, 0u);
    // Leaving the clock at the stale-tip time could by itself give lock time 0 below, hiding the
    // effect of the caller's sequence.
    SetMockTimeSeconds(0);

    const COutPoint funded{FundOne(*m_wallet, 5 * COIN)};
    CCoinControl sequenced;
    sequenced.AddPresetInput(funded).SetInputSequence(0xFFFFFFFD);
    const auto built{Build({PAY_FOREIGN}, sequenced)};
    ASSERT_TRUE(built) << ErrorText(built);
    EXPECT_EQ(built->transaction->nLockTime, 0u);
    CCoinControl fixed;
    fixed.m_fixed_lock_time = 77;
    EXPECT_EQ(Build({PAY_FOREIGN}, fixed)->transaction->nLockTime, 77u);
}

// Funding given inputs keeps their order, lock time and version; an
// outside input must exist.
TEST_F(WalletCreateTxTest, FundGivenInputs)
{
    const COutPoint a{FundOne(*m_wallet, COIN)};
    const COutPoint b{FundOne(*m_wallet, COIN)};
    FundOne(*m_wallet, 5 * COIN);
    CMutableTransaction given;
    given.version = 3;
    given.nLockTime = 5;
    // The inputs are listed as b then a, the reverse of their funding, so keeping the given order
    // can be told apart from sorting by age.
    given.vin.emplace_back(b, CScript{}, 0xFFFFFFFD);
    given.vin.emplace_back(a, CScript{}, 0xFFFFFFFD);
    const auto funded{FundTransactionInputs(*m_wallet, given, {CRecipient{CNoDestination{FOREIGN}, 3 * COIN, false}},
                                            std::nullopt, /*lock_inputs=*/true, CCoinControl{})};
    ASSERT_TRUE(funded) << ErrorText(funded);
    const CTransaction& tx{*funded->transaction};
    // The two given coins hold 2 COIN and the payment is 3 COIN, so at least one more input has to
    // be selected.
    ASSERT_GE(tx.vin.size(), 3u);
    EXPECT_EQ(tx.vin[0].prevout, b);
    EXPECT_EQ(tx.vin[1].prevout, a);
    EXPECT_EQ(tx.version, 3u);
    EXPECT_EQ(tx.nLockTime, 5u);
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        // lock_inputs covers the inputs added by selection as well as those the caller gave.
        for (const CTxIn& in : tx.vin) EXPECT_TRUE(m_wallet->IsOutpointLocked(in.prevout));
    }

    CMutableTransaction outside;
    outside.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 3});
    EXPECT_EQ(ErrorText(FundTransactionInputs(*m_wallet, outside, {PAY_FOREIGN}, std::nullopt, false, CCoinControl{})),
              "Unable to find UTXO for external input");
}

// 500 builds over a wallet of every type, with unconfirmed parents,
// pre-selected and external inputs and subtracted fees; each is signed and
// enters the pool.
TEST_F(WalletCreateTxTest, RandomBuildsEnterThePool)
{
    // This wallet owns the external coins: the wallet under test can spend them only with the
    // output and size supplied by the caller, and only this one can sign for them.
    CWallet& other{*MakeWallet("other", 41)};
    FastRandomContext rng{true};
    std::vector<CTxOut> funding;
    for (int i = 0; i < 80; ++i) {
        const OutputType type{OUTPUT_TYPES[rng.UniformBelow(uint64_t{OUTPUT_TYPES.size()})]};
        funding.emplace_back(static_cast<CAmount>(COIN / 20 + rng.UniformBelow(uint64_t{COIN / 2})), NewScript(*m_wallet, type));
    }
    Fund(funding);
    std::vector<CTxOut> other_funding;
    for (int i = 0; i < 40; ++i) other_funding.emplace_back(COIN / 10, NewScript(other));
    std::vector<COutPoint> external_coins{Fund(other_funding)};
    Mine(1);

    const FeeRate dust{m_node.Chain().dustRelayFeeRate()};
    int subtracted{0}, external_used{0}, preset_used{0}, unconfirmed_used{0};
    for (int build = 0; build < 500; ++build) {
        // A block comes at build 24, 49 and so on. In between, change and payments to self stay
        // unconfirmed, which supplies the unconfirmed parents for later builds.
        if (build % 25 == 24) Mine(1);
        CCoinControl cc;
        cc.m_no_partial_spends = false;
        // Rates run from 1 to just under 21 units per vbyte.
        cc.m_chosen_fee_rate = FeeRate{static_cast<CAmount>(1000 + rng.UniformBelow(uint64_t{20000})), 1000};
        std::vector<CRecipient> recipients;
        const int n{1 + static_cast<int>(rng.UniformBelow(uint64_t{3}))};
        for (int i = 0; i < n; ++i) {
            const bool to_self{rng.UniformBelow(uint64_t{3}) == 0};
            const CScript script{to_self ? NewScript(*m_wallet, OUTPUT_TYPES[rng.UniformBelow(uint64_t{4})]) : FOREIGN};
            AddressDestination dest;
            ScriptToDestination(script, dest);
            const bool subtract{rng.UniformBelow(uint64_t{5}) == 0};
            subtracted += subtract;
            recipients.push_back({dest, static_cast<CAmount>(100000 + rng.UniformBelow(uint64_t{COIN / 20})), subtract});
        }
        std::optional<COutPoint> external;
        if (rng.UniformBelow(uint64_t{8}) == 0 && !external_coins.empty()) {
            external = external_coins.back();
            // Taken off the list so that no later build offers a spent coin; a failed build puts
            // it back.
            external_coins.pop_back();
            MutexLockScope lock{other.cs_wallet};
            const CTxOut txout{other.FindOwnedOutput(*external)->txout};
            cc.AddPresetInput(*external).SetPrevOutput(txout);
            // Virtual size is rounded up, so four times it is never below the real weight: an
            // input of 68 vbytes gives a hint of 272.
            cc.SetInputWeightHint(*external, int64_t{4} * MaxSignedInputSize(txout, other, nullptr));
        }
        if (rng.UniformBelow(uint64_t{6}) == 0) {
            MutexLockScope lock{m_wallet->cs_wallet};
            const OutputsByType available{CollectAvailableOutputs(*m_wallet, &cc, std::nullopt)};
            std::vector<COutput> all{available.Flatten()};
            // Half the time an unconfirmed one, which selection itself seldom needs.
            std::vector<COutput> unconfirmed;
            for (const COutput& output : all) {
                if (output.depth == 0) unconfirmed.push_back(output);
            }
            if (!unconfirmed.empty() && rng.RandomBit()) all = unconfirmed;
            if (!all.empty()) cc.AddPresetInput(all[rng.UniformBelow(uint64_t{all.size()})].outpoint);
        }

        // Left unsigned because an external input needs the other wallet's signature, and so that
        // size and fee can be checked against the estimate first.
        const auto built{CreateSpendTransaction(*m_wallet, recipients, std::nullopt, cc, /*sign=*/false)};
        if (!built) {
            // Funds run short now and then; nothing else may fail.
            const std::string error{ErrorText(built)};
            EXPECT_TRUE(error == "Insufficient funds" || error.starts_with("The total exceeds your balance") ||
                        error.starts_with("The transaction amount is too small"))
                << "build " << build << ": " << error;
            if (external) external_coins.push_back(*external);
            continue;
        }
        const CTransaction& tx{*built->transaction};
        SignedTxSize estimate;
        CAmount inputs_total{0};
        std::set<COutPoint> seen;
        {
            MutexLockScope lock{m_wallet->cs_wallet};
            // Passing cc lets the estimate use the weight hint for an external input.
            estimate = MaxSignedTxSize(tx, *m_wallet, &cc);
            for (const CTxIn& in : tx.vin) {
                EXPECT_TRUE(seen.insert(in.prevout).second) << "build " << build;
                EXPECT_FALSE(m_wallet->IsOutpointLocked(in.prevout));
                EXPECT_EQ(in.nSequence, 0xFFFFFFFDu);
                // An empty external equals no outpoint. A match takes its value from cc and skips
                // the ownership lookup, since the coin belongs to the other wallet.
                if (in.prevout == external) {
                    ++external_used;
                    inputs_total += cc.FindExternalOutput(in.prevout)->nValue;
                    continue;
                }
                const auto owned{m_wallet->FindOwnedOutput(in.prevout)};
                ASSERT_TRUE(owned);
                inputs_total += owned->txout.nValue;
                unconfirmed_used += m_wallet->TxDepthInMainChain(owned->wtx) == 0;
            }
            preset_used += cc.HasPresetInputs() && !external;
        }
        CAmount outputs_total{0};
        for (const CTxOut& out : tx.vout) {
            EXPECT_FALSE(IsDustOutput(out, dust)) << "build " << build;
            outputs_total += out.nValue;
        }
        if (built->change_position) {
            // Change below what spending it later costs at the discard rate is never made.
            const CTxOut& change{tx.vout[*built->change_position]};
            const FeeRate discard{GetWalletDiscardFeeRate(*m_wallet)};
            int32_t spend_size{MaxSignedInputSize(change, *m_wallet, nullptr)};
            // A size of -1 means none could be worked out for the change script, so a nested
            // P2WPKH input stands in for it.
            if (spend_size == -1) spend_size = DUMMY_NESTED_P2WPKH_INPUT_SIZE;
            // The + 1 asks for strictly more than the later spending cost: if spending costs 680,
            // change must be at least 681, or the dust threshold if that is higher.
            EXPECT_GE(change.nValue, std::max(discard.FeeForSize(spend_size) + 1,
                                              OutputDustThreshold(CTxOut{0, change.scriptPubKey}, discard)))
                << "build " << build;
        }
        ASSERT_GT(estimate.vsize, 0);
        EXPECT_EQ(built->fee_paid, inputs_total - outputs_total);
        // The fee may exceed the chosen rate, since a remainder too small to become change is left
        // to it.
        EXPECT_GE(built->fee_paid, cc.m_chosen_fee_rate->FeeForSize(static_cast<int32_t>(estimate.vsize)));
        EXPECT_LE(tx.nLockTime, static_cast<uint32_t>(m_node.chain->Tip()->nHeight));

        // Signed by the wallet and, for an outside input, by its owner.
        PartiallySignedTransaction psbt{CMutableTransaction{tx}};
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            // The signers need the spent output, and the wallet under test has no record of an
            // external one.
            if (tx.vin[i].prevout == external) psbt.inputs[i].witness_utxo = *cc.FindExternalOutput(*external);
        }
        bool complete{false};
        // A false result means no error here. The complete flag is not checked, as the first
        // wallet cannot finish a transaction with an external input; finalizing decides whether
        // every signature is present.
        EXPECT_FALSE(m_wallet->ProcessPsbtInputs(psbt, complete));
        if (external) {
            EXPECT_FALSE(other.ProcessPsbtInputs(psbt, complete));
        }
        CMutableTransaction signed_tx;
        ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, signed_tx)) << "build " << build;
        const CTransactionRef final_tx{MakeTransactionRef(std::move(signed_tx))};
        // The fee was set from the estimate, so a signed transaction larger than it could fall
        // below the chosen rate.
        EXPECT_LE(TransactionVirtualSize(*final_tx, 0, 0), estimate.vsize) << "build " << build;
        // Later builds spend outputs of this transaction and must avoid its inputs, so a refusal
        // ends the test rather than letting the errors pile up.
        ASSERT_TRUE(Submit(final_tx)) << "build " << build;
    }
    // These floors make sure the random draws really reached each case. They sit well below the
    // expected counts; external coins, for instance, number 40 in all.
    EXPECT_GT(subtracted, 50);
    EXPECT_GT(external_used, 10);
    EXPECT_GT(preset_used, 30);
    EXPECT_GT(unconfirmed_used, 10);
}

// A node still in its initial download gets lock time 0.
TEST(WalletAntiFeeSniping, InitialDownload)
{
    // A separate node is needed because the fixture's chain already counts as current.
    test::TestNode node{"wallet_createtx_ibd"};
    ASSERT_TRUE(node.Chain().inInitialDownload());
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0}, CScript{}, 0xFFFFFFFE);
    // Starts at a nonzero value so that the 0 has to be written by the call.
    mtx.nLockTime = 9;
    FastRandomContext rng{true};
    ApplyAntiFeeSniping(mtx, rng, node.Chain(), node.chain->Tip()->GetBlockHash(), 0);
    EXPECT_EQ(mtx.nLockTime, 0u);
    // At height 0 a current tip would give lock time 0 too, so the currency check is also asked
    // directly.
    EXPECT_FALSE(IsCurrentForAntiFeeSniping(node.Chain(), node.chain->Tip()->GetBlockHash()));
}

// Without a change address the wallet can still pay exactly; change it
// cannot make is an error only when change is needed.
TEST_F(WalletCreateTxTest, ChangeAddressOnlyWhenNeeded)
{
    FundOne(*m_wallet, COIN);
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        // Every type has to go, since a single change manager left active could still supply an
        // address. The coin was funded beforehand, while all were in place.
        for (OutputType type : OUTPUT_TYPES) {
            ScriptPubKeyMan* spkm{m_wallet->ActiveScriptPubKeyManFor(type, true)};
            ASSERT_TRUE(spkm);
            m_wallet->DeactivateScriptPubKeyMan(spkm->ManagerId(), type, true);
        }
    }
    const auto needs_change{Build({CRecipient{CNoDestination{FOREIGN}, COIN / 2, false}})};
    ASSERT_FALSE(needs_change);
    // Only the start is compared because the message goes on with the underlying reason.
    EXPECT_TRUE(ErrorText(needs_change).starts_with("Transaction needs a change address, but we can't generate it. "))
        << ErrorText(needs_change);
    // The whole coin, less the fee, to the recipient.
    const auto exact{Build({CRecipient{CNoDestination{FOREIGN}, COIN, true}})};
    ASSERT_TRUE(exact) << ErrorText(exact);
    // Input value equals the payment plus the fee taken from it, so nothing is left over and no
    // change address is asked for.
    EXPECT_FALSE(exact->change_position);
    EXPECT_EQ(exact->transaction->vout.size(), 1u);
}

// Both lines of a build, and the grouped retry's, reach the wallet's log.
TEST_F(WalletCreateTxTest, BuildLogLines)
{
    const CScript reused{NewScript(*m_wallet)};
    Fund({CTxOut{COIN, reused}, CTxOut{COIN, reused}});
    // Large enough for the two-input grouped build to be accepted, so that its log lines appear as
    // well.
    m_wallet->m_partial_spend_fee_limit = COIN / 100;
    const std::string log{test::LogOfChild(m_dir.path() / "build.log", false, [&] {
        CCoinControl cc;
        cc.m_no_partial_spends = false;
        // Runs in the child process, where a failed assertion would not count in the parent, so
        // failure is reported by exit status. std::_Exit ends the child without running
        // destructors or exit handlers.
        if (!Build({CRecipient{CNoDestination{FOREIGN}, COIN / 2, false}}, cc)) std::_Exit(4);
    })};
    EXPECT_NE(log.find("[w] Coin Selection: Algorithm:"), std::string::npos) << log;
    EXPECT_NE(log.find(", Waste Metric Score:"), std::string::npos) << log;
    EXPECT_NE(log.find("[w] Fee Calculation: Fee:"), std::string::npos) << log;
    // No rate was chosen in the coin control, so the fallback fee is the expected reason.
    EXPECT_NE(log.find("Reason:\"Fallback fee\""), std::string::npos) << log;
    EXPECT_NE(log.find("using grouped"), std::string::npos) << log;
    EXPECT_NE(log.find("[w] Fee non-grouped = "), std::string::npos) << log;
}
