#ifndef QUENDAL_TEST_UTIL_SPEND_FIXTURE_H
#define QUENDAL_TEST_UTIL_SPEND_FIXTURE_H

#include <coins.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/sigcheck.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/verify.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <map>
#include <type_traits>
#include <vector>

namespace test {

/** What each spent output holds unless a test says otherwise. */
inline constexpr CAmount SPEND_AMOUNT{50'000};

inline const CTxOut& SpentOutput(const CTxOut& out) { return out; }
inline const CTxOut& SpentOutput(const Coin& coin) { return coin.out; }

/** A transaction spending one output per script, in order; coins maps each
 *  prevout to what it spends, as a CTxOut or as a confirmed Coin. */
template <typename Spent>
struct SpendFixture {
    CMutableTransaction tx;
    std::map<COutPoint, Spent> coins;

    explicit SpendFixture(const std::vector<CScript>& scripts, CAmount amount = SPEND_AMOUNT)
    {
        for (size_t i = 0; i < scripts.size(); ++i) {
            uint256 txid_bytes{static_cast<uint8_t>(i + 1)};
            const COutPoint prevout{Txid::FromUint256(txid_bytes), static_cast<uint32_t>(i)};
            CTxIn in;
            in.prevout = prevout;
            tx.vin.push_back(in);
            if constexpr (std::is_same_v<Spent, Coin>) {
                coins[prevout] = Coin(CTxOut(amount, scripts[i]), 1, false);
            } else {
                coins[prevout] = CTxOut(amount, scripts[i]);
            }
        }
        tx.vout.emplace_back(amount - 1000, CScript() << OP_TRUE);
    }

    const CTxOut& Spends(unsigned int input) const { return SpentOutput(coins.at(tx.vin[input].prevout)); }

    // Every input verifies under the standard flags.
    void ExpectAllVerify() const
    {
        const CTransaction txc(tx);
        std::vector<CTxOut> spent;
        for (unsigned int i = 0; i < tx.vin.size(); ++i) spent.push_back(Spends(i));
        PrecomputedTransactionData txdata;
        txdata.Prepare(txc, std::move(spent), true);
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            const CTxOut& out = Spends(i);
            ScriptError_t err;
            EXPECT_TRUE(VerifyInputScript(tx.vin[i].scriptSig, out.scriptPubKey, &tx.vin[i].scriptWitness, STANDARD_SCRIPT_CHECKS,
                                          TransactionSignatureChecker(&txc, i, out.nValue, &txdata, MissingDataBehavior::ABORT),
                                          &err))
                << "input " << i << ": " << ScriptErrorText(err);
        }
    }
};

/** The witness forms of a few inputs of a signed spend of EveryTemplateOutput's outputs. */
inline void ExpectTemplateWitnessForms(const CMutableTransaction& tx)
{
    EXPECT_TRUE(tx.vin[0].scriptWitness.IsNull());
    EXPECT_EQ(tx.vin[4].scriptSig.size(), 23u); // one push of the 22-byte redeem script
    EXPECT_EQ(tx.vin[4].scriptWitness.stack.size(), 2u);
    EXPECT_EQ(tx.vin[6].scriptWitness.stack.size(), 1u);
    EXPECT_EQ(tx.vin[6].scriptWitness.stack[0].size(), 64u);
    EXPECT_EQ(tx.vin[7].scriptWitness.stack.size(), 3u); // signature, script, control block
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_SPEND_FIXTURE_H
