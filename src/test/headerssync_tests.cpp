#include <headerssync.h>

#include <chain.h>
#include <chainparams.h>
#include <pow.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr uint32_t START_TIME{1'700'000'000};
constexpr size_t FULL_MESSAGE{2000};

/** Block index entries from a genesis entry up to height, the last (the
 *  chain start) at START_TIME with the given chain work; each entry's key is
 *  its header's hash, as in the block index. */
struct ChainStart {
    std::deque<uint256> hashes;
    std::deque<CBlockIndex> entries;
    uint256 hash;
    CBlockIndex& index;

    ChainStart(int height, uint32_t bits, const arith_uint256& work) : index{Build(height, bits, work)}
    {
        hash = index.GetBlockHash();
    }

private:
    CBlockIndex& Build(int height, uint32_t bits, const arith_uint256& work)
    {
        for (int h = 0; h <= height; ++h) {
            CBlockHeader header;
            header.nVersion = 4;
            header.hashPrevBlock = h ? hashes.back() : uint256{};
            header.nTime = START_TIME - 600 * static_cast<uint32_t>(height - h);
            header.nBits = bits;
            CBlockIndex& entry{entries.emplace_back(header)};
            entry.phashBlock = &hashes.emplace_back(header.BlockHash());
            entry.nHeight = h;
            entry.pprev = h ? &entries[h - 1] : nullptr;
            entry.LinkSkip();
        }
        entries.back().nChainWork = work;
        return entries.back();
    }
};

/** count headers after prev, 600 s apart; salt tells chains with the same
 *  targets apart. No proof of work: pre-synchronisation does not check it. */
std::vector<CBlockHeader> Headers(const uint256& prev, uint32_t prev_time, size_t count, uint32_t bits,
                                  uint32_t salt = 0)
{
    std::vector<CBlockHeader> headers(count);
    uint256 hash{prev};
    for (size_t i = 0; i < count; ++i) {
        CBlockHeader& header{headers[i]};
        header.nVersion = 4;
        header.hashPrevBlock = hash;
        header.nTime = prev_time + 600 * static_cast<uint32_t>(i + 1);
        header.nBits = bits;
        header.nNonce = salt;
        hash = header.BlockHash();
    }
    return headers;
}

std::vector<CBlockHeader> Slice(const std::vector<CBlockHeader>& all, size_t from, size_t count)
{
    return {all.begin() + from, all.begin() + std::min(all.size(), from + count)};
}

/** The unsigned compact form of a quarter of the target of bits, and that
 *  target one step lower: the last that passes and the first that fails. */
std::pair<uint32_t, uint32_t> QuarterTargets(uint32_t bits)
{
    arith_uint256 target;
    target.FromCompact(bits);
    const uint32_t quarter{(target >> 2).ToCompact()};
    return {quarter, quarter - 1};
}

class HeadersSyncTest : public testing::Test
{
protected:
    void SetUp() override { SetMockTime(std::chrono::seconds{START_TIME + 600 * 30'000}); }
    void TearDown() override { SetMockTime(std::chrono::seconds{0}); }

    /** Feeds all in messages of at most size, the last one short unless all
     *  divides evenly; returns the released headers, or nothing at the first
     *  failure. */
    static std::optional<std::vector<CBlockHeader>> Feed(HeadersSyncState& sync, const std::vector<CBlockHeader>& all,
                                                        size_t size = FULL_MESSAGE)
    {
        std::vector<CBlockHeader> released;
        for (size_t from = 0; from < all.size(); from += size) {
            const auto batch{Slice(all, from, size)};
            auto result{sync.ProcessNextHeaders(batch, batch.size() == size)};
            if (!result.success) return std::nullopt;
            released.insert(released.end(), result.headers.begin(), result.headers.end());
        }
        return released;
    }
};

} // namespace

// Above the ASERT height a header may lower the target to a quarter of the one
// before and no further, in either pass.
TEST_F(HeadersSyncTest, MainNetworkRefusesMoreThanFourfoldDifficultyRise)
{
    const auto params{CChainParams::ForMain()};
    const Consensus::Params& consensus{params->GetConsensus()};
    ASSERT_FALSE(consensus.powAllowMinDifficulty);
    const uint32_t bits{0x1c100000};
    const auto [quarter, below_quarter] = QuarterTargets(bits);
    ASSERT_EQ(quarter, 0x1c040000U);
    ASSERT_GT(consensus.asertActivationHeight, 0);
    ChainStart start{consensus.asertActivationHeight + 1000, bits, arith_uint256{0}};

    struct Case {
        uint32_t presync_bits;
        uint32_t redownload_bits;
        bool presync_ok;
        bool redownload_ok;
    };
    const Case cases[]{
        {quarter, quarter, true, true},
        {below_quarter, below_quarter, false, false},
        {quarter, below_quarter, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.presync_bits << "/" << c.redownload_bits);
        // 100 headers, then a rise at the 101st, then 99 more at the new target.
        auto chain{Headers(start.hash, START_TIME, 100, bits)};
        const auto make_tail{[&](uint32_t tail_bits) {
            auto tail{Headers(chain.back().BlockHash(), chain.back().nTime, 100, tail_bits)};
            auto full{chain};
            full.insert(full.end(), tail.begin(), tail.end());
            return full;
        }};
        const auto presync_chain{make_tail(c.presync_bits)};
        const auto redownload_chain{make_tail(c.redownload_bits)};
        HeadersSyncState sync{1, consensus, params->HeadersSync(), start.index, SumHeadersWork(presync_chain)};

        const auto presync{sync.ProcessNextHeaders(presync_chain, true)};
        EXPECT_EQ(presync.success, c.presync_ok);
        if (!c.presync_ok) {
            EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Final);
            continue;
        }
        ASSERT_EQ(sync.GetState(), HeadersSyncState::State::Redownload);
        const auto redownload{sync.ProcessNextHeaders(redownload_chain, false)};
        EXPECT_EQ(redownload.success, c.redownload_ok);
        EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Final);
        if (c.redownload_ok) {
            EXPECT_EQ(redownload.headers, presync_chain);
        }
    }
}

// Below the ASERT height the legacy rule holds: no change off a retarget height.
TEST_F(HeadersSyncTest, MainNetworkBelowAsertKeepsTheTargetBetweenRetargets)
{
    const auto params{CChainParams::ForMain()};
    const Consensus::Params& consensus{params->GetConsensus()};
    const int64_t interval{consensus.DifficultyAdjustmentInterval()};
    ASSERT_GT(consensus.asertActivationHeight, 3 * interval);
    const uint32_t bits{0x1c0fffff};
    ChainStart start{static_cast<int>(interval + 10), bits, arith_uint256{0}};
    auto chain{Headers(start.hash, START_TIME, 5, bits)};
    chain.push_back(Headers(chain.back().BlockHash(), chain.back().nTime, 1, QuarterTargets(bits).first)[0]);
    HeadersSyncState sync{1, consensus, params->HeadersSync(), start.index, SumHeadersWork(chain) * 2};
    EXPECT_FALSE(sync.ProcessNextHeaders(chain, true).success);
}

// The first pass stores nothing it hands out and asks on from its last header;
// reaching the work restarts from the chain start; the second pass holds back
// the buffer and releases exactly the excess until the work is reached, then all.
TEST_F(HeadersSyncTest, RedownloadHoldsBackTheBufferThenReleasesAll)
{
    const auto params{CChainParams::ForRegtest({})};
    const HeadersSyncParams sync_params{.commitment_period = 5, .redownload_holdback = 30};
    const uint32_t bits{0x207fffff};
    ChainStart start{10, bits, arith_uint256{1000}};
    const auto chain{Headers(start.hash, START_TIME, 100, bits)};
    HeadersSyncState sync{7, params->GetConsensus(), sync_params, start.index,
                          start.index.nChainWork + SumHeadersWork(chain)};

    for (size_t from = 0; from < 100; from += 20) {
        const auto result{sync.ProcessNextHeaders(Slice(chain, from, 20), true)};
        ASSERT_TRUE(result.success);
        EXPECT_TRUE(result.request_more);
        EXPECT_TRUE(result.headers.empty());
        const auto locator{sync.NextRequestLocator()};
        ASSERT_FALSE(locator.empty());
        EXPECT_EQ(std::vector(locator.begin() + 1, locator.end()), LocatorEntries(&start.index));
        if (from < 80) {
            EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Presync);
            EXPECT_EQ(locator[0], chain[from + 19].BlockHash());
            EXPECT_EQ(sync.GetPresyncHeight(), 10 + static_cast<int64_t>(from) + 20);
            EXPECT_EQ(sync.GetPresyncTime(), chain[from + 19].nTime);
        } else {
            EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Redownload);
            EXPECT_EQ(locator[0], start.hash);
        }
    }

    const size_t expected_released[]{0, 10, 20, 20, 50};
    std::vector<CBlockHeader> released;
    for (size_t i = 0; i < 5; ++i) {
        const auto result{sync.ProcessNextHeaders(Slice(chain, i * 20, 20), true)};
        ASSERT_TRUE(result.success);
        EXPECT_EQ(result.headers.size(), expected_released[i]) << "message " << i;
        EXPECT_EQ(result.request_more, i < 4);
        released.insert(released.end(), result.headers.begin(), result.headers.end());
    }
    EXPECT_EQ(released, chain);
    EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Final);
    EXPECT_TRUE(sync.NextRequestLocator().empty());
    EXPECT_EQ(sync.MemoryUsage(), 0U);
}

// A short message ends the pass: in the first with nothing released, in the
// second after releasing what was ready.
TEST_F(HeadersSyncTest, ShortMessageEndsEitherPass)
{
    const auto params{CChainParams::ForRegtest({})};
    const HeadersSyncParams sync_params{.commitment_period = 5, .redownload_holdback = 30};
    const uint32_t bits{0x207fffff};
    ChainStart start{0, bits, arith_uint256{0}};
    const auto chain{Headers(start.hash, START_TIME, 100, bits)};
    const arith_uint256 work{SumHeadersWork(chain)};
    {
        HeadersSyncState sync{1, params->GetConsensus(), sync_params, start.index, work};
        const auto result{sync.ProcessNextHeaders(Slice(chain, 0, 50), false)};
        EXPECT_TRUE(result.success);
        EXPECT_FALSE(result.request_more);
        EXPECT_TRUE(result.headers.empty());
        EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Final);
    }
    {
        HeadersSyncState sync{1, params->GetConsensus(), sync_params, start.index, work};
        ASSERT_TRUE(sync.ProcessNextHeaders(chain, true).success);
        ASSERT_TRUE(sync.ProcessNextHeaders(Slice(chain, 0, 40), true).success);
        const auto result{sync.ProcessNextHeaders(Slice(chain, 40, 10), false)};
        EXPECT_TRUE(result.success);
        EXPECT_FALSE(result.request_more);
        EXPECT_EQ(result.headers, Slice(chain, 10, 10));
        EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Final);
    }
}

// Headers that do not continue the last one end the pass in either phase.
TEST_F(HeadersSyncTest, NonContinuousBatchEndsThePass)
{
    const auto params{CChainParams::ForRegtest({})};
    const uint32_t bits{0x207fffff};
    ChainStart start{0, bits, arith_uint256{0}};
    const auto chain{Headers(start.hash, START_TIME, 40, bits)};
    const auto other{Headers(start.hash, START_TIME, 40, bits, 1)};
    for (const bool in_redownload : {false, true}) {
        SCOPED_TRACE(in_redownload);
        HeadersSyncState sync{1, params->GetConsensus(), params->HeadersSync(), start.index,
                              in_redownload ? SumHeadersWork(Slice(chain, 0, 20)) : SumHeadersWork(chain) * 2};
        ASSERT_TRUE(sync.ProcessNextHeaders(Slice(chain, 0, 20), true).success);
        if (in_redownload) {
            ASSERT_TRUE(sync.ProcessNextHeaders(Slice(chain, 0, 10), true).success);
        }
        EXPECT_FALSE(sync.ProcessNextHeaders(Slice(other, 20, 10), true).success);
        EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Final);
    }
}

// A second pass that sends another chain from some height on fails at a
// committed height at or after it and never releases a header of the other
// chain. With the real regtest values and several thousand headers behind the
// fork the chance of passing unnoticed is below 2^-60.
TEST_F(HeadersSyncTest, RedownloadOfAnotherChainFailsTheCommitments)
{
    const auto params{CChainParams::ForRegtest({})};
    const HeadersSyncParams& sync_params{params->HeadersSync()};
    ASSERT_EQ(sync_params.commitment_period, 275U);
    const uint32_t bits{0x207fffff};
    ChainStart start{0, bits, arith_uint256{0}};
    const size_t length{20'000};
    const size_t fork{1'000};
    const auto chain{Headers(start.hash, START_TIME, length, bits)};
    auto forked{Slice(chain, 0, fork)};
    const auto tail{Headers(chain[fork - 1].BlockHash(), chain[fork - 1].nTime, length - fork, bits, 1)};
    forked.insert(forked.end(), tail.begin(), tail.end());

    HeadersSyncState sync{1, params->GetConsensus(), sync_params, start.index, SumHeadersWork(chain)};
    ASSERT_TRUE(Feed(sync, chain));
    ASSERT_EQ(sync.GetState(), HeadersSyncState::State::Redownload);

    std::vector<CBlockHeader> released;
    size_t failed_at{0};
    for (size_t i = 0; i < length; ++i) {
        const auto result{sync.ProcessNextHeaders({forked[i]}, true)};
        if (!result.success) {
            failed_at = i;
            break;
        }
        released.insert(released.end(), result.headers.begin(), result.headers.end());
    }
    EXPECT_GE(failed_at, fork);
    EXPECT_LT(failed_at, length - 1);
    EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Final);
    ASSERT_LE(released.size(), fork);
    EXPECT_EQ(released, Slice(chain, 0, released.size()));
}

// Memory per peer: at most one bit per commitment_period headers (within the
// bound drawn at the start) and, in the second pass, the buffer plus one message.
TEST_F(HeadersSyncTest, MemoryStaysWithinTheBound)
{
    const auto params{CChainParams::ForRegtest({})};
    const HeadersSyncParams& sync_params{params->HeadersSync()};
    const uint32_t bits{0x207fffff};
    ChainStart start{0, bits, arith_uint256{0}};
    const size_t length{24'000};
    const auto chain{Headers(start.hash, START_TIME, length, bits)};
    HeadersSyncState sync{1, params->GetConsensus(), sync_params, start.index, SumHeadersWork(chain)};

    const uint64_t bits_bound{length / sync_params.commitment_period + 1};
    ASSERT_LE(bits_bound, sync.MaxCommitments());
    const size_t bits_bytes{(bits_bound + CommitmentBitQueue::BLOCK_BITS - 1) / CommitmentBitQueue::BLOCK_BITS *
                            (CommitmentBitQueue::BLOCK_BITS / 8)};
    const size_t buffer_bytes{(sync_params.redownload_holdback + FULL_MESSAGE) * sizeof(CompressedHeader)};
    EXPECT_EQ(sizeof(CompressedHeader), 48U);

    size_t peak{0};
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t from = 0; from < length; from += FULL_MESSAGE) {
            ASSERT_TRUE(sync.ProcessNextHeaders(Slice(chain, from, FULL_MESSAGE), true).success);
            peak = std::max(peak, sync.MemoryUsage());
            EXPECT_LE(sync.MemoryUsage(), bits_bytes + buffer_bytes);
        }
    }
    EXPECT_GT(peak, sync_params.redownload_holdback * sizeof(CompressedHeader));
    EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Final);
}

// A chain longer than its time since the chain start allows cannot make us
// keep more bits than the bound: the pass ends once the bound is passed.
TEST_F(HeadersSyncTest, CommitmentsBeyondTheBoundEndThePass)
{
    const auto params{CChainParams::ForRegtest({})};
    const HeadersSyncParams sync_params{.commitment_period = 1, .redownload_holdback = 10};
    const uint32_t bits{0x207fffff};
    ChainStart start{0, bits, arith_uint256{0}};
    SetMockTime(std::chrono::seconds{START_TIME});
    const auto chain{Headers(start.hash, START_TIME, 50'000, bits)};
    HeadersSyncState sync{1, params->GetConsensus(), sync_params, start.index, SumHeadersWork(chain) * 2};
    EXPECT_EQ(sync.MaxCommitments(), 7200U * 6);

    size_t accepted{0};
    for (size_t from = 0; from < chain.size(); from += FULL_MESSAGE) {
        if (!sync.ProcessNextHeaders(Slice(chain, from, FULL_MESSAGE), true).success) break;
        accepted += FULL_MESSAGE;
    }
    EXPECT_EQ(accepted, 7200U * 6 / FULL_MESSAGE * FULL_MESSAGE);
    EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Final);
}

TEST(CommitmentBitQueue, KeepsOrderAcrossBlocksAndReleasesDrainedOnes)
{
    CommitmentBitQueue queue;
    const uint64_t count{CommitmentBitQueue::BLOCK_BITS * 2 + 5};
    for (uint64_t i = 0; i < count; ++i) queue.PushBack(i % 3 == 0);
    EXPECT_EQ(queue.Size(), count);
    EXPECT_EQ(queue.MemoryUsage(), 3 * CommitmentBitQueue::BLOCK_BITS / 8);
    for (uint64_t i = 0; i < CommitmentBitQueue::BLOCK_BITS + 1; ++i) ASSERT_EQ(queue.PopFront(), i % 3 == 0) << i;
    EXPECT_EQ(queue.MemoryUsage(), 2 * CommitmentBitQueue::BLOCK_BITS / 8);
    queue.PushBack(true);
    for (uint64_t i = CommitmentBitQueue::BLOCK_BITS + 1; i < count; ++i) ASSERT_EQ(queue.PopFront(), i % 3 == 0);
    EXPECT_TRUE(queue.PopFront());
    EXPECT_EQ(queue.Size(), 0U);
    EXPECT_EQ(queue.MemoryUsage(), 0U);
}
