/*
 * Puts a node's data directory into the state an interrupted coins write or a damaged block would
 * leave, loads it again and checks the outcome. The replay tests share one route: grow a chain,
 * stop the node, put back an older coins copy where one is needed, write flush heads by hand and
 * load. Flush heads are listed with the new head first and the old head second, and the coins on
 * disk have to fit the old one. The last two tests look at what loading does with stored headers
 * and with the genesis block.
 */
#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <node/chainstate.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/util/chainstate_harness.h>
#include <test/util/log_to_stderr.h>
#include <test/util/restartable_node.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using node::ChainstateLoadStatus;

/** Loads and expects the replay to have left a consistent database at tip. */
void ExpectReplayedTo(test::RestartableNode& node, const uint256& tip, const uint256& utxo)
{
    const auto [status, message]{node.Load()};
    ASSERT_EQ(status, ChainstateLoadStatus::Success) << message.source_text;
    {
        MutexLockScope lock{cs_main};
        ASSERT_NE(node.State().m_chain.Tip(), nullptr);
        EXPECT_EQ(node.State().m_chain.Tip()->GetBlockHash(), tip);
        // Flush heads exist only while a write is unfinished, so an empty list together with the
        // best block at tip shows that the replay was completed and recorded.
        EXPECT_TRUE(node.State().CoinsDB().GetFlushHeads().empty());
        EXPECT_EQ(node.State().CoinsDB().GetBestBlock(), tip);
    }
    EXPECT_EQ(node.UtxoHash(), utxo);
}

TEST(ReplayBlocksTest, RollsForwardFromAnEmptyDatabase)
{
    test::RestartableNode node{"replay_empty"};
    ASSERT_EQ(node.Load().first, ChainstateLoadStatus::Success);
    // The database is let go before its directory is copied. The copy is taken before Start and
    // Extend, so it holds no coins of the five blocks.
    node.Drop();
    node.SaveCoins();
    node.Start();
    node.Extend(5);
    const uint256 tip{node.Tip()->GetBlockHash()};
    const uint256 utxo{node.UtxoHash()};
    node.Stop();

    // The first write stopped half-way: the old head is all zero, the fork height counts as 0.
    node.RestoreCoins();
    test::SetFlushHeads(node.DataDir() / "chainstate", {tip, uint256{}});
    // Reports from the earlier load and from mining would otherwise end up in the comparison
    // below.
    node.notifications.progress.clear();
    ExpectReplayedTo(node, tip, utxo);
    const std::string title{"Replaying blocks…"};
    // With five blocks to replay from height 0, each adds 100 / 5 = 20 percent. The empty title at
    // the end closes the progress display.
    const std::vector<std::pair<std::string, int>> expected{{title, 0},  {title, 20}, {title, 40}, {title, 60},
                                                            {title, 80}, {title, 100}, {"", 100}};
    EXPECT_EQ(node.notifications.progress, expected);
}

TEST(ReplayBlocksTest, RollsForwardFromTheOldHeadWithSpends)
{
    test::RestartableNode node{"replay_forward"};
    node.Start();
    node.Grow(test::COINBASE_MATURITY + 3);
    const uint256 old_head{node.Tip()->GetBlockHash()};
    node.Stop();
    // The copy holds the coins at old_head. Blocks mined later stay in the block files, which is
    // where the replay reads them from after the coins are put back.
    node.SaveCoins();
    node.Start();
    node.Grow(test::COINBASE_MATURITY + 8);
    const uint256 tip{node.Tip()->GetBlockHash()};
    const uint256 utxo{node.UtxoHash()};
    node.Stop();

    node.RestoreCoins();
    test::SetFlushHeads(node.DataDir() / "chainstate", {tip, old_head});
    ExpectReplayedTo(node, tip, utxo);
}

TEST(ReplayBlocksTest, RollsBackAcrossAForkAndForwardOnTheNewBranch)
{
    test::RestartableNode node{"replay_fork"};
    node.Start();
    node.Grow(test::COINBASE_MATURITY + 5);
    const uint256 old_head{node.Tip()->GetBlockHash()};
    node.Stop();
    node.SaveCoins();

    // A heavier branch from two blocks below the old head.
    node.Start();
    const CBlockIndex* fork{[&] {
        MutexLockScope lock{cs_main};
        return node.State().m_chain[test::COINBASE_MATURITY + 3];
    }()};
    uint256 prev{fork->GetBlockHash()};
    uint32_t time{static_cast<uint32_t>(fork->GetBlockTime())};
    // MineOn is given the height of the parent. Three blocks on the fork at COINBASE_MATURITY + 3
    // reach COINBASE_MATURITY + 6, one above the old head, which is enough to reorganise.
    for (int height = fork->nHeight; height < fork->nHeight + 3; ++height) {
        const auto block{test::MineOn(node.Params(), prev, height, time, {}, 0, /*salt=*/1)};
        ASSERT_TRUE(node.Process(block));
        prev = block->GetHash();
        time = block->nTime;
    }
    ASSERT_EQ(node.Tip()->GetBlockHash(), prev);
    const uint256 utxo{node.UtxoHash()};
    node.Stop();

    node.RestoreCoins();
    // The replay has to undo two blocks from old_head down to the fork and then connect the three
    // new ones.
    test::SetFlushHeads(node.DataDir() / "chainstate", {prev, old_head});
    ExpectReplayedTo(node, prev, utxo);
}

TEST(ReplayBlocksTest, RollsBackToAnAncestorWithoutRollingForward)
{
    test::RestartableNode node{"replay_back"};
    node.Start();
    node.Grow(test::COINBASE_MATURITY + 3);
    const uint256 ancestor{node.Tip()->GetBlockHash()};
    const uint256 utxo{node.UtxoHash()};
    node.Grow(test::COINBASE_MATURITY + 6);
    const uint256 old_head{node.Tip()->GetBlockHash()};
    node.Stop();

    // No copy is needed here, as the coins on disk already belong to old_head. The new head is
    // itself the fork point, so three blocks are undone and none connected.
    test::SetFlushHeads(node.DataDir() / "chainstate", {ancestor, old_head});
    ExpectReplayedTo(node, ancestor, utxo);
}

/** Zeroes the outpoint the tip's one spend names, leaving the header intact. */
void DamageTipSpend(test::RestartableNode& node)
{
    CBlock block;
    FlatFilePos pos;
    {
        MutexLockScope lock{cs_main};
        ASSERT_TRUE(node.Manager().m_blockman.ReadBlock(block, *node.Tip()));
        pos = node.Tip()->GetBlockPos();
    }
    // One coinbase and one spend are expected; the spend at index 1 supplies the hash to look for.
    ASSERT_EQ(block.vtx.size(), 2U);
    DataStream bytes;
    bytes << TX_WITH_WITNESS(block);
    const auto hash{std::as_bytes(std::span{block.vtx[1]->vin.at(0).prevout.hash})};
    const auto found{std::ranges::search(std::span{bytes}, hash)};
    ASSERT_FALSE(found.empty());
    AutoFile file{node.Manager().m_blockman.OpenBlockFile(pos, /*read_only=*/false)};
    ASSERT_FALSE(file.IsNull());
    // The match offset counts from the start of the serialized block, and pos.nPos is where that
    // block begins in its file. A hash found at offset 200 is thus overwritten at nPos + 200.
    file.seek(int64_t{pos.nPos} + (found.begin() - std::span{bytes}.begin()), SEEK_SET);
    const std::vector<std::byte> zeros(uint256::size());
    file.write(zeros);
}

TEST(ReplayBlocksTest, StopsAtBlockDataThatDoesNotMatchItsHeader)
{
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "rolling forward" : "rolling back");
        test::RestartableNode node{"replay_damaged"};
        node.Start();
        node.Grow(test::COINBASE_MATURITY + 3);
        const uint256 low{node.Tip()->GetBlockHash()};
        node.Stop();
        node.SaveCoins();
        node.Start();
        node.Grow(test::COINBASE_MATURITY + 6);
        const uint256 high{node.Tip()->GetBlockHash()};
        DamageTipSpend(node);
        node.Stop();

        // Replayed, the damaged inputs would spend or restore a coin the block never named.
        if (forward) node.RestoreCoins();
        // The damaged block is the one at high, so it has to lie on the replayed path both ways.
        // Going forward, the coins are those of low and high is connected; going back, the coins
        // are still those of high and it is undone.
        test::SetFlushHeads(node.DataDir() / "chainstate", forward ? std::vector{high, low} : std::vector{low, high});
        EXPECT_EQ(node.Load().first, ChainstateLoadStatus::Failure);
        node.Drop();
    }
}

TEST(ReplayBlocksTest, FailedReplayKeepsTheHeadsForTheNextStart)
{
    test::RestartableNode node{"replay_unknown"};
    node.Start();
    node.Extend(2);
    const uint256 tip{node.Tip()->GetBlockHash()};
    node.Stop();

    // First the new head is unknown, further down the old one. Either way the load has to fail.
    const std::vector<uint256> unknown_new{uint256::ONE, tip};
    test::SetFlushHeads(node.DataDir() / "chainstate", unknown_new);
    EXPECT_EQ(node.Load().first, ChainstateLoadStatus::Failure);
    node.Drop();
    // The node is dropped first so that the database can be opened from outside. Had the heads
    // been erased, the next start would take half-written coins for a finished state.
    EXPECT_EQ(test::ReadFlushHeads(node.DataDir() / "chainstate"), unknown_new);

    const std::vector<uint256> unknown_old{tip, uint256::ONE};
    test::SetFlushHeads(node.DataDir() / "chainstate", unknown_old);
    EXPECT_EQ(node.Load().first, ChainstateLoadStatus::Failure);
    node.Drop();
    EXPECT_EQ(test::ReadFlushHeads(node.DataDir() / "chainstate"), unknown_old);
}

TEST(ReplayBlocksTest, LogsWhyItFailed)
{
    // In this style the child process runs the test again from the beginning instead of continuing
    // from a bare fork, which matters once the process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        std::vector<uint256> heads;
        const char* log;
    } cases[]{
        {{uint256::ONE}, "ReplayBlocks\\(\\): unknown inconsistent state"},
        {{uint256::ONE, uint256{}}, "ReplayBlocks\\(\\): reorganization to unknown block requested"},
    };
    for (const auto& c : cases) {
        test::RestartableNode node{"replay_log"};
        node.Start();
        node.Stop();
        test::SetFlushHeads(node.DataDir() / "chainstate", c.heads);
        // The pattern is matched against the child's stderr, hence the logging switch. _Exit runs
        // no destructors, so the child drops the node and removes its directory itself, and it
        // returns 0 only if the load reported Failure.
        EXPECT_EXIT(
            {
                StartLoggingToStderr();
                const bool failed{node.Load().first == ChainstateLoadStatus::Failure};
                node.Drop();
                fs::remove_all(node.DataDir());
                std::_Exit(failed ? 0 : 1);
            },
            testing::ExitedWithCode(0), c.log);
    }
}

TEST(LoadBlockIndexFromDiskTest, FindsTheBestHeaderAndTheMostWorkInvalidEntry)
{
    test::RestartableNode node{"load_headers"};
    node.Start();
    node.Extend(3);
    // Five headers without blocks branch off at height 2; the fourth is marked failed.
    std::vector<CBlockHeader> headers;
    {
        const CBlockIndex* prev{[&] {
            MutexLockScope lock{cs_main};
            return node.State().m_chain[2];
        }()};
        uint256 hash{prev->GetBlockHash()};
        uint32_t time{static_cast<uint32_t>(prev->GetBlockTime())};
        // The parent heights 2 to 6 give headers at heights 3 to 7, so headers[3] is at height 6.
        for (int height = 2; height < 7; ++height) {
            headers.push_back(*test::MineOn(node.Params(), hash, height, time, {}, 0, /*salt=*/1));
            hash = headers.back().GetHash();
            time = headers.back().nTime;
        }
    }
    BlockValidationState state;
    ASSERT_TRUE(node.Manager().ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state)) << state.Describe();
    {
        MutexLockScope lock{cs_main};
        CBlockIndex* failed{node.Manager().m_blockman.LookupBlockIndex(headers[3].GetHash())};
        failed->nStatus |= BLOCK_FAILED_VALID;
        // Only entries in the dirty set are written out, so without this the mark would be lost at
        // Stop. The child headers[4] is left unmarked on purpose of the check below.
        node.Manager().m_blockman.m_dirty_entries.insert(failed);
    }
    node.Stop();

    ASSERT_EQ(node.Load().first, ChainstateLoadStatus::Success);
    MutexLockScope lock{cs_main};
    const node::BlockManager& blockman{node.Manager().m_blockman};
    // headers[2] at height 5 is the last one below the failure and still has more work than the
    // block chain, which ends at height 3.
    EXPECT_EQ(node.Manager().m_best_header, blockman.LookupBlockIndex(headers[2].GetHash()));
    // The failure passed to the last header, which has the most work.
    EXPECT_EQ(node.Manager().m_most_work_invalid, blockman.LookupBlockIndex(headers[4].GetHash()));
}

TEST(LoadGenesisBlockTest, StoresTheGenesisBlockOnce)
{
    test::RestartableNode node{"load_genesis"};
    ASSERT_EQ(node.Load().first, ChainstateLoadStatus::Success);
    const uint256 genesis{node.Params().GenesisBlock().GetHash()};
    const auto stored{[&] {
        MutexLockScope lock{cs_main};
        const CBlockIndex* entry{node.Manager().m_blockman.LookupBlockIndex(genesis)};
        return std::pair{entry->GetBlockPos(), node.Manager().m_blockman.StoredBytes()};
    }()};
    EXPECT_GT(stored.second, 0u);
    // The genesis block is already indexed by the load above. The second call still reports
    // success, and the unchanged position and byte count show that nothing was written again.
    EXPECT_TRUE(node.State().LoadGenesisBlock());
    MutexLockScope lock{cs_main};
    EXPECT_EQ(node.Manager().m_blockman.m_block_index.size(), 1u);
    EXPECT_EQ(node.Manager().m_blockman.LookupBlockIndex(genesis)->GetBlockPos(), stored.first);
    EXPECT_EQ(node.Manager().m_blockman.StoredBytes(), stored.second);
}

} // namespace
