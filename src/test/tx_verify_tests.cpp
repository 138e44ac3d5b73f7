/*
 * Checks the transaction rules that depend on chain position or spent coins: relative locks,
 * absolute lock time, signature operation counts and input amounts. Line builds a linked chain
 * with predictable times for the lock tests, while Inputs holds an in-memory coin view for the
 * tests that look up what is spent. TxWith and Spending build transactions with just the fields
 * their rule reads. Lock results are pairs of the last height and last time at which the
 * transaction is still invalid, with -1 for no constraint.
 */
#include <consensus/tx_verify.h>

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

/** A straight chain whose block at height h has time 1000 + 100 * h. */
struct Line {
    // Owns the blocks, while pprev holds plain pointers into them. Growing the vector moves the
    // owners and not the blocks, so those pointers stay valid.
    std::vector<std::unique_ptr<CBlockIndex>> e;
    explicit Line(int n)
    {
        for (int i = 0; i < n; ++i) {
            auto b = std::make_unique<CBlockIndex>();
            b->nHeight = i;
            b->pprev = i ? e.back().get() : nullptr;
            b->nTimestamp = 1000 + 100 * i;
            // Called once height and predecessor are set, since the skip pointer is derived from
            // them.
            b->LinkSkip();
            e.push_back(std::move(b));
        }
    }
};

CTransaction TxWith(uint32_t version, std::vector<uint32_t> sequences, uint32_t lock_time = 0)
{
    CMutableTransaction tx;
    tx.version = version;
    tx.nLockTime = lock_time;
    // One input per sequence, each with a null outpoint: the lock functions get coin heights from
    // the caller and look up no coins.
    for (uint32_t s : sequences) tx.vin.emplace_back(COutPoint(), CScript(), s);
    tx.vout.emplace_back(1, CScript());
    return CTransaction(tx);
}

// Bit 22 of a sequence makes its value count units of 512 seconds instead of blocks; bit 31
// switches the relative lock off for that input.
constexpr uint32_t TIME_LOCK = 1U << 22;
constexpr uint32_t DISABLE = 1U << 31;

} // namespace

TEST(SequenceLocks, VersionAndFlagGateTheRule)
{
    Line line(30);
    // Each pair lacks one of the two conditions, a version of at least 2 or the flag. The result
    // is then unconstrained, and the heights stay as passed in.
    for (const auto& [version, flags] : std::vector<std::pair<uint32_t, unsigned>>{{1, LOCKTIME_VERIFY_SEQUENCE}, {2, 0}}) {
        std::vector<int32_t> heights{10};
        EXPECT_EQ(CalculateSequenceLocks(TxWith(version, {5}), flags, heights, *line.e[20]), LockPair(-1, -1));
        EXPECT_EQ(heights, std::vector<int32_t>{10});
    }
}

TEST(SequenceLocks, HeightAndTimeLocks)
{
    Line line(30);
    const CBlockIndex& tip = *line.e[29];
    // Disabled inputs add nothing and have their height zeroed.
    std::vector<int32_t> heights{10, 12};
    // The second input gives 12 + 0 - 1 = 11, the last height at which the spend is invalid.
    auto pair = CalculateSequenceLocks(TxWith(2, {DISABLE | 50, 0}), LOCKTIME_VERIFY_SEQUENCE, heights, tip);
    EXPECT_EQ(heights, (std::vector<int32_t>{0, 12}));
    EXPECT_EQ(pair, LockPair(11, -1)); // value 0 on a coin of height 12
    // A height lock of 1 needs a block above the coin's height.
    heights = {12};
    pair = CalculateSequenceLocks(TxWith(2, {1}), LOCKTIME_VERIFY_SEQUENCE, heights, tip);
    // Here 12 + 1 - 1 = 12, so block 12 is refused and block 13 is the first that passes.
    EXPECT_EQ(pair, LockPair(12, -1));
    EXPECT_FALSE(EvaluateLockPair(*line.e[12], pair));
    EXPECT_TRUE(EvaluateLockPair(*line.e[13], pair));
    // A time lock of 1 unit counts from the median time past of the block before the coin's.
    heights = {12};
    pair = CalculateSequenceLocks(TxWith(2, {TIME_LOCK | 1}), LOCKTIME_VERIFY_SEQUENCE, heights, tip);
    // One unit is 512 seconds, and taking off 1 turns it into the last invalid time, hence 511.
    EXPECT_EQ(pair, LockPair(-1, line.e[11]->MedianTimePast() + 511));
    // A coin at height 0 has no block before it, so the time of block 0 itself is used.
    heights = {0};
    pair = CalculateSequenceLocks(TxWith(2, {TIME_LOCK | 1}), LOCKTIME_VERIFY_SEQUENCE, heights, tip);
    EXPECT_EQ(pair.second, line.e[0]->MedianTimePast() + 511);
    // The unconstrained pair is met by every block with a predecessor.
    EXPECT_TRUE(EvaluateLockPair(*line.e[1], LockPair(-1, -1)));
    // The lock works out to 28 + 5 - 1 = 32, which the block at height 29 does not exceed.
    std::vector<int32_t> h2{28};
    EXPECT_FALSE(CheckSequenceLocksForBlock(TxWith(2, {5}), LOCKTIME_VERIFY_SEQUENCE, h2, tip));
}

TEST(IsFinalTransaction, HeightOrTimeBySize)
{
    struct Case {
        uint32_t lock_time;
        uint32_t sequence;
        bool final;
    };
    const int32_t height = 100;
    const int64_t time = 600'000'000;
    // Values below 500,000,000 are heights and the rest are times, and a lock must be strictly
    // below what it is compared with. So 99 passes at height 100 while 100 does not, and
    // 499,999,999 fails as a height while 500,000,000 passes as a time. A final sequence on the
    // only input lifts the lock.
    for (const Case& c : std::vector<Case>{{0, 0, true},
                                           {99, 0, true},
                                           {100, 0, false},
                                           {100, CTxIn::SEQUENCE_FINAL, true},
                                           {499'999'999, 0, false},
                                           {500'000'000, 0, true},
                                           {600'000'000, 0, false},
                                           {599'999'999, 0, true}}) {
        EXPECT_EQ(IsFinalTransaction(TxWith(2, {c.sequence}, c.lock_time), height, time), c.final) << c.lock_time;
    }
}

TEST(LegacySigOpCount, CountsInputsAndOutputsWorstCase)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(), CScript() << OP_CHECKSIG << OP_CHECKSIGVERIFY);
    tx.vout.emplace_back(1, CScript() << OP_CHECKMULTISIG);
    tx.vout.emplace_back(1, CScript() << OP_2 << OP_CHECKMULTISIGVERIFY);
    // Each multisig counts as 20, the worst case, even behind OP_2: the legacy count ignores the
    // key number in front. The input script adds its two checks.
    EXPECT_EQ(LegacySigOpCount(CTransaction(tx)), 2U + 20U + 20U);
}

namespace {

struct Inputs {
    CCoinsView empty;
    // Reads through to empty by pointer, so empty is declared first and outlives it.
    CCoinsViewCache view{&empty};
    // The tag becomes the transaction hash and the index is 0, so coins in one view need different
    // tags.
    COutPoint Add(uint8_t tag, CAmount value, int height, bool coinbase, CScript script = CScript() << OP_TRUE)
    {
        const COutPoint out{Txid::FromUint256(uint256{tag}), 0};
        view.AddCoin(out, Coin(CTxOut(value, script), static_cast<uint32_t>(height), coinbase), false);
        return out;
    }
};

CTransaction Spending(std::vector<COutPoint> ins, CAmount out_value)
{
    CMutableTransaction tx;
    tx.version = 2;
    for (const auto& in : ins) tx.vin.emplace_back(in);
    tx.vout.emplace_back(out_value, CScript() << OP_TRUE);
    return CTransaction(tx);
}

} // namespace

TEST(CheckTxInputs, RefusalsAndFee)
{
    struct Case {
        const char* name;
        CAmount in1, in2;
        bool coinbase;
        int coin_height, spend_height;
        CAmount out;
        const char* reason;
        TxValidationResult result;
        const char* debug;
    };
    using R = TxValidationResult;
    // Depth is spend height minus coin height: 100 - 1 = 99 is too early and 101 - 1 = 100 is
    // enough. For the money limit, MAX_MONEY - 20 + 20 just fits, while MAX_MONEY - 19 + 20 is one
    // too many.
    const std::vector<Case> cases{
        {"fee", 30, 20, false, 5, 6, 45, "", R::TX_RESULT_NONE, ""},
        {"zero fee", 30, 20, false, 5, 6, 50, "", R::TX_RESULT_NONE, ""},
        {"below outputs", 30, 20, false, 5, 6, 51, "bad-txns-in-belowout", R::TX_CONSENSUS,
         "value in (0.0000005) < value out (0.00000051)"},
        {"coinbase at depth 99", 30, 20, true, 1, 100, 1, "bad-txns-premature-spend-of-coinbase",
         R::TX_SPEND_TOO_EARLY, "tried to spend coinbase at depth 99"},
        {"coinbase at depth 100", 30, 20, true, 1, 101, 1, "", R::TX_RESULT_NONE, ""},
        {"sum at the money limit", MAX_MONEY - 20, 20, false, 5, 6, 1, "", R::TX_RESULT_NONE, ""},
        {"sum above the money limit", MAX_MONEY - 19, 20, false, 5, 6, 1, "bad-txns-inputvalues-outofrange",
         R::TX_CONSENSUS, ""},
    };
    for (const Case& c : cases) {
        Inputs in;
        const auto a = in.Add(1, c.in1, c.coin_height, c.coinbase);
        // Only the first coin may be a coinbase, so one immature input is enough to refuse the
        // whole transaction.
        const auto b = in.Add(2, c.in2, c.coin_height, false);
        TxValidationState state;
        // No valid fee is negative, so a -7 that survives shows that a refusal leaves the caller's
        // fee untouched.
        CAmount fee = -7;
        const bool ok = CheckTxInputs(Spending({a, b}, c.out), state, in.view, c.spend_height, fee);
        EXPECT_EQ(ok, std::string(c.reason).empty()) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        EXPECT_EQ(state.GetResult(), c.result) << c.name;
        EXPECT_EQ(state.GetDebugMessage(), c.debug) << c.name;
        EXPECT_EQ(fee, ok ? c.in1 + c.in2 - c.out : -7) << c.name;
    }
    Inputs in;
    const auto a = in.Add(1, 10, 5, false);
    TxValidationState state;
    CAmount fee = 0;
    // The first input exists and the second does not; one absent coin refuses the spend.
    EXPECT_FALSE(CheckTxInputs(Spending({a, COutPoint(Txid::FromUint256(uint256{9}), 0)}, 1), state, in.view, 6, fee));
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-inputs-missingorspent");
    EXPECT_EQ(state.GetDebugMessage(), "CheckTxInputs: inputs missing/spent");
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_INPUTS_MISSING);
}

TEST(SigOpCost, LegacyP2shAndWitnessWeights)
{
    Inputs in;
    // A P2SH coin whose redeem script holds two checks.
    const CScript redeem = CScript() << OP_CHECKSIG << OP_CHECKSIG;
    const std::vector<uint8_t> redeem_bytes(redeem.begin(), redeem.end());
    CScript p2sh;
    {
        CScript probe;
        // The hash is filler and does not match the redeem script. Counting depends on the
        // script's shape and runs no hash check.
        probe << OP_HASH160 << std::vector<uint8_t>(20, 0xab) << OP_EQUAL;
        p2sh = probe;
    }
    const auto a = in.Add(1, 10, 5, false, p2sh);
    CMutableTransaction tx;
    // Pushing a byte vector makes the redeem script a single data item, which is where the P2SH
    // count reads it.
    tx.vin.emplace_back(a, CScript() << redeem_bytes);
    tx.vout.emplace_back(1, CScript() << OP_CHECKSIG);
    const CTransaction spend{tx};
    // Legacy operations weigh 4 each. The output's one check gives 4, and the redeem script's two
    // add 2 * 4 = 8 only when the P2SH flag is set.
    EXPECT_EQ(ComputeTransactionSigOpCost(spend, in.view, SCRIPT_VERIFY_NONE), 4);
    EXPECT_EQ(ComputeTransactionSigOpCost(spend, in.view, SCRIPT_VERIFY_P2SH), 4 + 8);
    // A coinbase counts its legacy operations only, whatever the flags.
    CMutableTransaction cb;
    cb.vin.emplace_back(COutPoint(), CScript() << OP_CHECKSIG);
    cb.vout.emplace_back(1, CScript() << OP_CHECKSIG);
    // One check in the input and one in the output give 2 * 4 = 8. The null outpoint has no coin
    // in the view.
    EXPECT_EQ(ComputeTransactionSigOpCost(CTransaction(cb), in.view, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS), 8);
}
