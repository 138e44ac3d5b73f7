#include <consensus/tx_verify.h>

#include <chain.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

/** A straight chain whose block at height h has time 1000 + 100 * h. */
struct Line {
    std::vector<std::unique_ptr<CBlockIndex>> e;
    explicit Line(int n)
    {
        for (int i = 0; i < n; ++i) {
            auto b = std::make_unique<CBlockIndex>();
            b->nHeight = i;
            b->pprev = i ? e.back().get() : nullptr;
            b->nTimestamp = 1000 + 100 * i;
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
    for (uint32_t s : sequences) tx.vin.emplace_back(COutPoint(), CScript(), s);
    tx.vout.emplace_back(1, CScript());
    return CTransaction(tx);
}

constexpr uint32_t TIME_LOCK = 1U << 22;
constexpr uint32_t DISABLE = 1U << 31;

} // namespace

TEST(SequenceLocks, VersionAndFlagGateTheRule)
{
    Line line(30);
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
    auto pair = CalculateSequenceLocks(TxWith(2, {DISABLE | 50, 0}), LOCKTIME_VERIFY_SEQUENCE, heights, tip);
    EXPECT_EQ(heights, (std::vector<int32_t>{0, 12}));
    EXPECT_EQ(pair, LockPair(11, -1)); // value 0 on a coin of height 12
    // A height lock of 1 needs a block above the coin's height.
    heights = {12};
    pair = CalculateSequenceLocks(TxWith(2, {1}), LOCKTIME_VERIFY_SEQUENCE, heights, tip);
    EXPECT_EQ(pair, LockPair(12, -1));
    EXPECT_FALSE(EvaluateLockPair(*line.e[12], pair));
    EXPECT_TRUE(EvaluateLockPair(*line.e[13], pair));
    // A time lock of 1 unit counts from the median time past of the block before the coin's.
    heights = {12};
    pair = CalculateSequenceLocks(TxWith(2, {TIME_LOCK | 1}), LOCKTIME_VERIFY_SEQUENCE, heights, tip);
    EXPECT_EQ(pair, LockPair(-1, line.e[11]->MedianTimePast() + 511));
    heights = {0};
    pair = CalculateSequenceLocks(TxWith(2, {TIME_LOCK | 1}), LOCKTIME_VERIFY_SEQUENCE, heights, tip);
    EXPECT_EQ(pair.second, line.e[0]->MedianTimePast() + 511);
    // The unconstrained pair is met by every block with a predecessor.
    EXPECT_TRUE(EvaluateLockPair(*line.e[1], LockPair(-1, -1)));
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
    EXPECT_EQ(LegacySigOpCount(CTransaction(tx)), 2U + 20U + 20U);
}
