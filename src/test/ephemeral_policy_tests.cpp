/*
 * Pins two policy rules for dust outputs: a transaction that creates one must pay no fee, and a
 * child of such a transaction must spend the dust. The fee rule is a plain table; the spend rule
 * goes through a fixture whose pool can hold parents that are not in the package. SpendFailure
 * runs the check, verifies the state and the offender, and hands back the debug message for
 * comparison with DidNotSpend.
 */
#include <policy/ephemeral_policy.h>

#include <policy/feerate.h>
#include <test/util/pool_test_util.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const FeeRate DUST_RATE{3000, 1000};

class EphemeralDust : public PoolFixture
{
protected:
    //! The debug message of a failed spend check naming tx, or "" on success.
    std::string SpendFailure(const TxPackage& package, const CTransactionRef& expected_offender = nullptr)
    {
        // Both start empty, and the success branch requires that the check left them so: a valid
        // state and a null offender.
        TxValidationState state;
        Wtxid offender;
        if (CheckEphemeralDustSpent(package, DUST_RATE, *m_pool, state, offender)) {
            EXPECT_TRUE(state.IsValid());
            EXPECT_TRUE(offender.ToUint256().IsNull());
            return "";
        }
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_POOL_POLICY);
        EXPECT_EQ(state.GetRejectReason(), "missing-ephemeral-spends");
        // Without an expected offender a failure still returns its message, so a caller that
        // expects "" sees the mismatch.
        if (expected_offender) {
            EXPECT_EQ(offender, expected_offender->GetWitnessHash());
        }
        return state.GetDebugMessage();
    }
};

std::string DidNotSpend(const CTransactionRef& tx)
{
    return "tx " + tx->GetHash().ToHexString() + " (wtxid=" + tx->GetWitnessHash().ToHexString() +
           ") did not spend parent's ephemeral dust";
}

} // namespace

TEST(EphemeralDustFee, DustMayOnlyComeWithoutFee)
{
    // The two transactions differ only in the zero-value output, so any difference in the verdict
    // comes from the dust.
    const auto with_dust{MakePoolTx({TestOutPoint(1)}, {0, 5000})};
    const auto without_dust{MakePoolTx({TestOutPoint(1)}, {5000})};
    const struct {
        CTransactionRef tx;
        CAmount base_fee;
        CAmount modified_fee;
        bool ok;
    } cases[]{
        {with_dust, 0, 0, true},
        {with_dust, 1, 1, false},
        {with_dust, 0, 5, false},  // a prioritisation delta counts
        {with_dust, 5, 0, false},
        {without_dust, 1000, 1000, true},
    };
    for (const auto& c : cases) {
        TxValidationState state;
        EXPECT_EQ(CheckEphemeralDustFee(*c.tx, DUST_RATE, c.base_fee, c.modified_fee, state), c.ok);
        if (!c.ok) {
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_NONSTANDARD);
            EXPECT_EQ(state.GetRejectReason(), "dust");
            EXPECT_EQ(state.GetDebugMessage(), "tx with dust output must be 0-fee");
        }
    }
}

TEST_F(EphemeralDust, EveryChildMustSpendAllOfItsParentsDust)
{
    // Output 0 is the dust. Two ordinary outputs follow so that spends_all (output 1) and
    // skips_dust_too (output 2) can share a package without spending the same coin.
    const auto parent{MakePoolTx({TestOutPoint(1)}, {0, 5000, 5000})};
    const auto spends_all{MakePoolTx({OutOf(parent, 0), OutOf(parent, 1)}, {4000})};
    const auto skips_dust{MakePoolTx({OutOf(parent, 1)}, {4000})};
    const auto skips_dust_too{MakePoolTx({OutOf(parent, 2)}, {4000})};
    const auto confirmed_dust_child{MakePoolTx({TestOutPoint(7, 1)}, {4000})};
    EXPECT_EQ(SpendFailure({parent, skips_dust}, skips_dust), DidNotSpend(skips_dust));
    EXPECT_EQ(SpendFailure({parent, spends_all}), "");
    // Each child is judged on its own: the first that leaves dust is named.
    EXPECT_EQ(SpendFailure({parent, spends_all, skips_dust_too}, skips_dust_too), DidNotSpend(skips_dust_too));
    EXPECT_EQ(SpendFailure({parent, skips_dust, skips_dust_too}, skips_dust), DidNotSpend(skips_dust));
    // Outputs of transactions in neither the package nor the pool are confirmed.
    EXPECT_EQ(SpendFailure({confirmed_dust_child}), "");
    // A null entry in the package is passed over, not treated as a child.
    EXPECT_EQ(SpendFailure({parent, nullptr}), "");
}

TEST_F(EphemeralDust, PoolParentsDustMustBeSpentToo)
{
    const auto parent{MakePoolTx({TestOutPoint(1)}, {0, 5000})};
    // The parent is left out of the packages below, so its dust can be found only through the
    // pool.
    Add(parent, 0);
    const auto skips_dust{MakePoolTx({OutOf(parent, 1)}, {4000})};
    const auto spends_dust{MakePoolTx({OutOf(parent, 1), OutOf(parent, 0)}, {4000})};
    EXPECT_EQ(SpendFailure({skips_dust}, skips_dust), DidNotSpend(skips_dust));
    EXPECT_EQ(SpendFailure({spends_dust}), "");
}
