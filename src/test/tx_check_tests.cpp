/*
 * Checks the context-free transaction rules by breaking a minimal valid transaction in one way at
 * a time and comparing the reject reason. Valid supplies the starting point and Reason runs the
 * check with a fresh state, returning an empty string on success. Where a transaction breaks two
 * rules, the expected reason pins down which is tested first. A last test feeds decoded random
 * bytes to the same check.
 */
#include <consensus/tx_check.h>

#include <consensus/validation.h>
#include <primitives/transaction.h>

#include <streams.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <string>

namespace {

CMutableTransaction Valid()
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    tx.vin[0].prevout = COutPoint(Txid::FromUint256(uint256{uint8_t{1}}), 0);
    tx.vout.emplace_back(1000, CScript() << OP_1);
    return tx;
}

// Besides returning the reason, this holds each refusal to the same contract: a consensus result,
// no debug message, and a return value that agrees with the state.
std::string Reason(const CMutableTransaction& mtx)
{
    TxValidationState state;
    const bool ok{CheckTransactionSanity(CTransaction{mtx}, state)};
    EXPECT_EQ(ok, state.IsValid());
    if (!ok) {
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
        EXPECT_TRUE(state.GetDebugMessage().empty());
    }
    return ok ? "" : state.GetRejectReason();
}

} // namespace

TEST(TxCheckTest, ReasonsInCheckOrder)
{
    EXPECT_EQ(Reason(Valid()), "");
    // Inputs and outputs are both missing here, so the reason shows that inputs are looked at
    // first.
    EXPECT_EQ(Reason(CMutableTransaction{}), "bad-txns-vin-empty");
    CMutableTransaction tx{Valid()};
    tx.vout.clear();
    EXPECT_EQ(Reason(tx), "bad-txns-vout-empty");

    tx = Valid();
    // The sum equals MAX_MONEY exactly and passes; raising the second output to 1 makes only the
    // total too large, as each output is still in range.
    tx.vout = {CTxOut(MAX_MONEY, CScript()), CTxOut(0, CScript())};
    EXPECT_EQ(Reason(tx), "");
    tx.vout[1].nValue = 1;
    EXPECT_EQ(Reason(tx), "bad-txns-txouttotal-toolarge");
    tx.vout = {CTxOut(MAX_MONEY, CScript()), CTxOut(-1, CScript())};
    EXPECT_EQ(Reason(tx), "bad-txns-vout-negative") << "an output's own range comes before the sum";
    tx.vout = {CTxOut(MAX_MONEY + 1, CScript())};
    EXPECT_EQ(Reason(tx), "bad-txns-vout-toolarge");

    tx = Valid();
    tx.vin.push_back(tx.vin[0]);
    EXPECT_EQ(Reason(tx), "bad-txns-inputs-duplicate");
    // A null outpoint is allowed only as the sole input, which makes a coinbase. Beside a second
    // input it is refused.
    tx.vin[1].prevout.SetNull();
    EXPECT_EQ(Reason(tx), "bad-txns-prevout-null");
    tx.vin[0].prevout.SetNull();
    EXPECT_EQ(Reason(tx), "bad-txns-inputs-duplicate") << "two null outpoints are duplicates first";

    // A state that records an internal error keeps its mode.
    TxValidationState state;
    state.MarkError("earlier");
    EXPECT_FALSE(CheckTransactionSanity(CTransaction{CMutableTransaction{}}, state));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-vin-empty");
}

TEST(TxCheckTest, CoinbaseScriptLengthAndSizeLimit)
{
    CMutableTransaction coinbase{Valid()};
    coinbase.vin[0].prevout.SetNull();
    for (const auto& [len, reason] : std::vector<std::pair<size_t, std::string>>{
             {1, "bad-cb-length"}, {2, ""}, {100, ""}, {101, "bad-cb-length"}}) {
        coinbase.vin[0].scriptSig = CScript();
        // Raw bytes are inserted because pushing them as data would add a length opcode and shift
        // the tested lengths. The accepted range is 2 to 100, both included.
        coinbase.vin[0].scriptSig.insert(coinbase.vin[0].scriptSig.end(), len, static_cast<uint8_t>(OP_1));
        EXPECT_EQ(Reason(coinbase), reason) << len;
    }

    // Plain size of exactly 1,000,000 bytes passes; one more fails; witness bytes do not count.
    CMutableTransaction big{Valid()};
    const size_t base{GetSerializeSize(TX_NO_WITNESS(CTransaction{big}))};
    const size_t script_len{1'000'000 - base - 4}; // the script's length prefix grows by 4
    big.vout[0].scriptPubKey.insert(big.vout[0].scriptPubKey.end(), script_len, static_cast<uint8_t>(OP_1));
    ASSERT_EQ(GetSerializeSize(TX_NO_WITNESS(CTransaction{big})), 1'000'000U);
    // The plain size is already at the limit, so counting these 1000 bytes would fail the next
    // expectation.
    big.vin[0].scriptWitness.stack.push_back(std::vector<uint8_t>(1000, 1));
    EXPECT_EQ(Reason(big), "");
    big.vout[0].scriptPubKey.push_back(OP_1);
    EXPECT_EQ(Reason(big), "bad-txns-oversize");
}

TEST(TxCheckTest, RandomDecodedTransactionsNeverCrash)
{
    // A fixed seed makes each run test the same byte strings, so a failure can be repeated.
    std::mt19937 rng{17};
    for (int i = 0; i < 5000; ++i) {
        std::vector<unsigned char> bytes(rng() % 150);
        // About a third of the bytes are kept between 0 and 2, which gives small counts and
        // lengths that more often decode.
        for (auto& b : bytes) b = static_cast<unsigned char>(rng() % 3 == 0 ? rng() % 3 : rng());
        if (bytes.size() > 4 && rng() % 2) bytes[4] = 1; // one input more often
        DataStream ds{std::span<const unsigned char>{bytes}};
        CMutableTransaction mtx;
        try {
            ds >> TX_WITH_WITNESS(mtx);
        } catch (const std::ios_base::failure&) {
            continue;
        }
        TxValidationState state;
        const bool ok{CheckTransactionSanity(CTransaction{mtx}, state)};
        EXPECT_EQ(ok, state.IsValid());
    }
}
