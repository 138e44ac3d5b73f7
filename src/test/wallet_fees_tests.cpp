/*
 * Checks how the wallet picks a fee rate from the caller's choice, the node's estimates, the
 * fallback rate and the floors of wallet and pool. A fixture runs a wallet on a test node whose
 * relay and dust rates are fixed, so expected fees can be worked out by hand. Tests set the
 * wallet's rate fields directly, then call the fee functions and compare rates per thousand vbytes
 * together with the reason recorded. Where estimates are needed, a made-up history is fed straight
 * into the node's estimator, after its pending signals have been drained.
 */
#include <wallet/fees.h>

#include <common/messages.h>
#include <policy/fees.h>
#include <test/util/args_test_util.h>
#include <test/util/fee_history.h>
#include <test/util/pool_entries.h>
#include <test/util/test_node.h>
#include <wallet/coincontrol.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

using namespace wallet;

namespace {

FeeRate PerKvB(CAmount fee) { return FeeRate{fee, 1000}; }

// Both rates are set explicitly, because the tests below count on 200 and 150 as the lowest
// results.
kernel::MemPoolOptions PoolOptions()
{
    kernel::MemPoolOptions opts;
    opts.relay_floor_feerate = PerKvB(200);
    opts.dust_feerate = PerKvB(150);
    return opts;
}

// Needs a running test, since current_test_info() is null outside one. The fixture's members call
// it while they are being built, when the test is already current, and each test gets a name of
// its own.
std::string TestName()
{
    return std::string{"wallet_fees_"} + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// A wallet over the in-process node, its relay floor 200 and dust rate 150 per kvB.
class WalletFeesTest : public ::testing::Test
{
protected:
    // The order of the members matters: the wallet uses this node's chain and a database inside
    // m_dir, and members are destroyed in reverse, so the wallet goes first and the node last.
    test::TestNode t{TestName(), PoolOptions()};
    ScratchDirectory m_dir{TestName()};
    std::unique_ptr<CWallet> m_wallet{std::make_unique<CWallet>(
        &t.Chain(), "w", std::make_unique<SQLiteDatabase>(m_dir.path(), m_dir.path() / "wallet.dat", DatabaseOptions{}))};

    //! Evicts the cheapest of two pool entries, so the pool's floor becomes
    //! its rate plus the incremental rate.
    FeeRate RaisePoolMinimum()
    {
        CTxMemPool& pool{*t.node.mempool};
        EXPECT_TRUE(test::AddToPool(pool, test::MakePoolTx({test::ConfirmedOutpoint(1)}, {5000}), 100000));
        // The same shape as the entry above but a fee of 300 against 100000, which makes this the
        // one to be evicted.
        EXPECT_TRUE(test::AddToPool(pool, test::MakePoolTx({test::ConfirmedOutpoint(2)}, {5000}), 300));
        {
            MutexLockScope lock{pool.cs};
            // One byte under the current usage is enough to force an eviction. The usage is read
            // under the same lock, so it cannot change in between.
            pool.TrimToSize(static_cast<int64_t>(pool.DynamicMemoryUsage()) - 1);
        }
        return t.Chain().mempoolMinimumFeeRate();
    }

    //! The rate and the reason it leaves in a fresh record.
    std::pair<FeeRate, FeeChoiceReason> MinimumRate(const CCoinControl& cc)
    {
        // A new record for each call, so a reason left by an earlier case cannot pass for this
        // one's.
        FeeEstimateDetail detail;
        const FeeRate rate{GetWalletMinimumFeeRate(*m_wallet, cc, &detail)};
        return {rate, detail.choiceReason};
    }
};

} // namespace

TEST_F(WalletFeesTest, RequiredFeeIsTheHigherOfMinTxFeeAndRelayFloor)
{
    m_wallet->m_min_tx_feerate = PerKvB(1000);
    // 1000 per kvB asks 250 for 250 vbytes, more than the relay floor's 50. With 10 per kvB below,
    // the wallet's own minimum drops under the floor and 200 * 250 / 1000 = 50 wins.
    EXPECT_EQ(GetWalletRequiredFee(*m_wallet, 250), 250);
    m_wallet->m_min_tx_feerate = PerKvB(10);
    EXPECT_EQ(GetWalletRequiredFee(*m_wallet, 250), 50);
    // Rounded up.
    EXPECT_EQ(GetWalletRequiredFee(*m_wallet, 141), 29);
}

// Without estimates: the chosen rate, the fallback rate, the pool floor and
// the required rate, in that order of precedence.
TEST_F(WalletFeesTest, MinimumRateWithoutEstimates)
{
    const FeeRate pool_floor{RaisePoolMinimum()};
    // The exact pool floor depends on the entry's size, so it is just bracketed: the table needs
    // it above the fallback of 500 and below the required rate of 90000.
    ASSERT_GT(pool_floor.FeePerThousand(), 500);
    ASSERT_LT(pool_floor.FeePerThousand(), 90000);
    // Rates are in units per kvB. An empty chosen leaves the coin control without a rate; exact
    // keeps a chosen rate from being raised, so 50 stays 50 although the required rate is 1000.
    struct Case {
        const char* what;
        std::optional<CAmount> chosen;
        bool exact;
        CAmount fallback;
        CAmount min_tx;
        FeeRate rate;
        FeeChoiceReason reason;
    } cases[]{
        {"exact chosen rate below the relay floor", 50, true, 500, 1000, PerKvB(50), FeeChoiceReason::NONE},
        {"chosen rate raised to the required rate", 50, false, 500, 1000, PerKvB(1000), FeeChoiceReason::MINIMUM_REQUIRED_FEE},
        // A chosen rate skips the pool floor.
        {"chosen rate above the required rate", 250, false, 500, 100, PerKvB(250), FeeChoiceReason::NONE},
        {"zero fallback: zero, nothing raised", std::nullopt, false, 0, 1000, PerKvB(0), FeeChoiceReason::FALLBACK_FEE},
        {"fallback below the pool floor", std::nullopt, false, 500, 100, pool_floor, FeeChoiceReason::MEMPOOL_MIN_FEE},
        {"pool floor below the required rate", std::nullopt, false, 500, 90000, PerKvB(90000), FeeChoiceReason::MINIMUM_REQUIRED_FEE},
        {"fallback above both", std::nullopt, false, 200000, 1000, PerKvB(200000), FeeChoiceReason::FALLBACK_FEE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CCoinControl cc;
        if (c.chosen) cc.m_chosen_fee_rate = PerKvB(*c.chosen);
        cc.m_fee_rate_exact = c.exact;
        // Both wallet rates are set again for each row, so no row depends on the one before it.
        m_wallet->m_fallback_feerate = PerKvB(c.fallback);
        m_wallet->m_min_tx_feerate = PerKvB(c.min_tx);
        const auto [rate, reason]{MinimumRate(cc)};
        EXPECT_EQ(rate.FeePerThousand(), c.rate.FeePerThousand());
        EXPECT_EQ(reason, c.reason);
        // The fee must follow from the same rate, 141 units at 1000 per kvB for example. Passing
        // null shows that the detail record is optional.
        EXPECT_EQ(GetWalletMinimumFee(*m_wallet, 141, cc, nullptr), c.rate.FeeForSize(141));
    }
}

// Estimates exist: the mode follows the coin control, else replaceability.
TEST_F(WalletFeesTest, EstimateModeFollowsReplaceability)
{
    // Drains pending notifications first, so that they do not mix with the blocks fed to the
    // estimator by hand.
    t.SyncWithSignals();
    uint32_t next{0};
    // For long 1000 per kvB took 20 blocks while 2000 went at once; lately
    // 1000 goes at once too. The short horizon follows, the long one still
    // remembers the slower past.
    CBlockPolicyEstimator& estimator{*t.node.fee_estimator};
    // Transactions by the height at which they are to confirm, filled on arrival and handed over
    // when the loop reaches that height.
    std::map<unsigned int, std::vector<RemovedMempoolTransactionInfo>> confirm_at;
    const unsigned int start{estimator.BestSeenHeight() + 1};
    for (unsigned int height = start; height < start + 400; ++height) {
        // The block comes before the arrivals at the same height, so a delay of 1 means the next
        // block. A height with nothing due gets an empty list from operator[].
        estimator.processBlock(confirm_at[height], height);
        confirm_at.erase(height);
        // The first 300 blocks are slow for the 1000 rate and the last 100 are quick. The last
        // slow arrivals, at start + 299, confirm at start + 319, well before the loop ends.
        const unsigned int slow_delay{height < start + 300 ? 20u : 1u};
        for (const auto& [rate, delay] : {std::pair{CAmount{2000}, 1u}, {CAmount{1000}, slow_delay}}) {
            for (int i = 0; i < 10; ++i) {
                const auto info{test::Arrival(test::UniqueTx(next++), rate, height)};
                estimator.processTransaction(info);
                confirm_at[height + delay].push_back(test::Confirmation(info));
            }
        }
    }
    // Keeps the wallet's minimum, like the relay floor of 200, below both estimates, so neither
    // can hide which one was used.
    m_wallet->m_min_tx_feerate = PerKvB(100);
    const int target{3};
    const CAmount economical{t.Chain().estimateFeeRate(target, false).FeePerThousand()};
    const CAmount conservative{t.Chain().estimateFeeRate(target, true).FeePerThousand()};
    // The two modes must give different rates, or the table below could not tell them apart.
    ASSERT_EQ(economical, 1000);
    ASSERT_EQ(conservative, 2000);

    // An explicit mode wins, then the coin control's replaceable, then the wallet's setting. With
    // UNSET, false and a wallet that opts in, the transaction cannot be replaced later, so the
    // conservative 2000 is expected.
    struct Case {
        EstimateMode mode;
        std::optional<bool> replaceable;
        bool wallet_rbf;
        CAmount expected;
    } cases[]{
        {EstimateMode::UNSET, std::nullopt, true, economical},
        {EstimateMode::UNSET, std::nullopt, false, conservative},
        {EstimateMode::UNSET, false, true, conservative},
        {EstimateMode::UNSET, true, false, economical},
        {EstimateMode::ECONOMICAL, false, false, economical},
        {EstimateMode::CONSERVATIVE, true, true, conservative},
    };
    for (const Case& c : cases) {
        CCoinControl cc;
        cc.m_target_blocks = target;
        cc.m_fee_estimate_mode = c.mode;
        cc.m_replaceable = c.replaceable;
        m_wallet->m_opt_in_rbf = c.wallet_rbf;
        FeeEstimateDetail detail;
        EXPECT_EQ(GetWalletMinimumFeeRate(*m_wallet, cc, &detail).FeePerThousand(), c.expected);
        // The estimator's own record reaches the caller.
        EXPECT_EQ(detail.requestedTarget, target);
    }

    // Without a target of its own the coin control uses the wallet's.
    m_wallet->m_opt_in_rbf = true;
    m_wallet->m_fee_target_blocks = 2;
    EXPECT_EQ(GetWalletMinimumFeeRate(*m_wallet, CCoinControl{}, nullptr).FeePerThousand(),
              t.Chain().estimateFeeRate(2, false).FeePerThousand());
}

TEST_F(WalletFeesTest, DiscardRateIsTheCappedEstimateAboveDust)
{
    // No estimate: -discardfee, never below the dust relay rate.
    m_wallet->m_discard_feerate = PerKvB(10000);
    // With no estimate there is nothing to cap the setting, so 10000 stands, while 20 is lifted to
    // the dust rate of 150.
    EXPECT_EQ(GetWalletDiscardFeeRate(*m_wallet).FeePerThousand(), 10000);
    m_wallet->m_discard_feerate = PerKvB(20);
    EXPECT_EQ(GetWalletDiscardFeeRate(*m_wallet).FeePerThousand(), 150);

    t.SyncWithSignals();
    uint32_t next{0};
    test::SimulateFeeHistory(*t.node.fee_estimator, 200, next);
    // The estimate for the longest target, in economical mode, is the cap expected of the discard
    // rate.
    const CAmount estimate{t.Chain().estimateFeeRate(static_cast<int>(t.Chain().longestEstimateTarget()), false).FeePerThousand()};
    // Above 300, estimate - 100 is still over the dust rate of 150, so the middle case below tests
    // the setting itself.
    ASSERT_GT(estimate, 300);
    // Twice the estimate is cut to the estimate, a setting 100 below it is kept, and 20 rises to
    // 150.
    for (const auto& [discard, expected] : {std::pair{estimate * 2, estimate}, {estimate - 100, estimate - 100}, {CAmount{20}, CAmount{150}}}) {
        m_wallet->m_discard_feerate = PerKvB(discard);
        EXPECT_EQ(GetWalletDiscardFeeRate(*m_wallet).FeePerThousand(), expected) << discard;
    }
}
