/*
 * Exercises how a chain state decides when to write its coins cache and block index to disk, when
 * to empty the cache, and which block files pruning may delete. The fixture builds a real manager
 * over a scratch directory, extends the chain without validating blocks, and then triggers one
 * flush or prune at a time. The outcome is read from two sides: the best block stored in the coins
 * database against the tip in memory, and the blk and rev files against the flags in the index.
 * Start has to come before any other fixture call. A test that checks what survives a restart
 * closes the manager, calls Start again on the same directory and loads the block index itself.
 */
#include <validation.h>

#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <kernel/blockmanager_opts.h>
#include <test/util/args_test_util.h>
#include <test/util/block_files.h>
#include <test/util/log_to_stderr.h>
#include <undo.h>
#include <util/signalinterrupt.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

//! Coinbase padding that puts three blocks into one fast-prune blk file.
constexpr size_t BLOCK_PADDING{20'000};

/** A chain state manager over a scratch data directory, with a small driver
 *  that connects coinbase-only blocks: each block is stored in a real blk
 *  file, gets (empty) undo data in its rev file, and its coinbase enters the
 *  tip cache, which is written only when a flush writes it. */
class FlushFixture : public ::testing::Test
{
protected:
    // Can be called again in one test to imitate a restart, because the directory stays and
    // nothing in it is wiped. The new chain state begins with an empty m_chain, and the block
    // index is not loaded here. A prune target of 0 leaves pruning off.
    void Start(uint64_t prune_target, CoinsViewOptions coins_options = {}, ValidationSignals* signals = nullptr)
    {
        // Destroys the old manager before the new one is built. Plain assignment would construct
        // the new one first, and both would then have the same databases open at once.
        m_chainman.reset();
        m_chainman = std::make_unique<ChainstateManager>(
            m_interrupt,
            ChainstateManagerOptions{.chainparams = *m_params,
                                     .data_directory = m_dir.path(),
                                     .coins_view_options = coins_options,
                                     .kernel_notifications = m_notifications,
                                     .signals = signals},
            kernel::BlockManagerOpts{
                .chain_params = *m_params,
                .prune_target_bytes = prune_target,
                .fast_prune_files = true,
                .blocks_directory = m_dir.path() / "blocks",
                .kernel_notifications = m_notifications,
                .tree_db_params = DBParams{.db_path = m_dir.path() / "blocks" / "index", .cache_size_bytes = 1 << 20},
            });
        MutexLockScope lock{cs_main};
        m_chainstate = &m_chainman->InitializeChainstate(nullptr);
        // Kept on disk and not wiped, so that a second Start finds the coins and best block an
        // earlier run wrote.
        m_chainstate->InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        m_chainstate->InitCoinsCache(64 << 20);
    }

    node::BlockManager& Blockman() { return m_chainman->m_blockman; }
    CBlockIndex* Tip() { return m_chainstate->m_chain.Tip(); }

    /** Stores and connects blocks up to height, starting with genesis. */
    void ConnectTo(int height)
    {
        MutexLockScope lock{cs_main};
        // Resumes above the current tip. An empty chain has height -1, so the first round is
        // genesis; after ConnectTo(10), ConnectTo(400) begins at 11. A height already reached adds
        // nothing.
        for (int h = m_chainstate->m_chain.Height() + 1; h <= height; ++h) {
            const CBlock block{h == 0 ? m_params->GenesisBlock()
                                      : test::MineBlock(*m_params, Tip()->GetBlockHash(), h,
                                                        m_params->GenesisBlock().nTime + h, BLOCK_PADDING)};
            CBlockIndex* entry{Blockman().AddHeaderEntry(block, m_chainman->m_best_header)};
            const FlatFilePos pos{Blockman().WriteBlock(block, h)};
            ASSERT_FALSE(pos.IsNull());
            // These fields are set by hand because the driver bypasses normal block processing.
            // Reads find the block through the position, and pruning and HasBlocksAndUndo both
            // look at the BLOCK_HAVE_DATA flag.
            entry->nFile = pos.nFile;
            entry->nBlockDataPos = pos.nPos;
            entry->nTx = static_cast<uint32_t>(block.vtx.size());
            entry->nStatus |= BLOCK_HAVE_DATA;
            // Genesis gets neither undo data nor coins, which is why HasBlocksAndUndo does not ask
            // for its undo data.
            if (h > 0) {
                BlockValidationState state;
                ASSERT_TRUE(Blockman().WriteBlockUndo(CBlockUndo{}, state, *entry));
                AddCoins(m_chainstate->CoinsTip(), *block.vtx[0], h);
            }
            entry->PromoteValidity(BLOCK_VALID_CONNECTED);
            // The cache's best block moves together with the chain tip. After a flush that writes,
            // the stored best block therefore equals Tip(), which is what the tests compare.
            m_chainstate->CoinsTip().SetBestBlock(entry->GetBlockHash());
            m_chainstate->m_chain.MoveTipTo(*entry);
        }
    }

    // Reports only success or failure; the reason held in the state is dropped. Success does not
    // mean that something was written, so tests look at StoredBestBlock() as well.
    bool Flush(FlushStateMode mode)
    {
        BlockValidationState state;
        return m_chainstate->FlushStateToDisk(state, mode);
    }

    // Asks the database beneath the cache, not the cache itself. It stays null until a flush has
    // written coins, and afterwards names the tip of the last completed write.
    uint256 StoredBestBlock() { return m_chainstate->CoinsDB().GetBestBlock(); }

    /** Whether the stored index has readable block and undo data for every
     *  height in [from, to] of the chain. */
    ::testing::AssertionResult HasBlocksAndUndo(int from, int to)
    {
        MutexLockScope lock{cs_main};
        for (int h = from; h <= to; ++h) {
            const CBlockIndex* entry{m_chainstate->m_chain[h]};
            CBlock block;
            CBlockUndo undo;
            // The flag is tested before the read, so an index entry marked as pruned fails here
            // without touching a file.
            if (!(entry->nStatus & BLOCK_HAVE_DATA) || !Blockman().ReadBlock(block, *entry)) {
                return ::testing::AssertionFailure() << "no block at height " << h;
            }
            if (h > 0 && (!(entry->nStatus & BLOCK_HAVE_UNDO_DATA) || !Blockman().ReadBlockUndo(undo, *entry))) {
                return ::testing::AssertionFailure() << "no undo data at height " << h;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Members are destroyed in reverse order: the manager goes first and closes its files, then
    // the objects it was given references to, and the directory last. Keep m_dir at the top and
    // m_chainman below everything it refers to.
    ScratchDirectory m_dir{"validation_flush"};
    std::unique_ptr<const CChainParams> m_params{CChainParams::ForRegtest({})};
    test::RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<ChainstateManager> m_chainman;
    // Owned by m_chainman and set by Start. It must not be used between m_chainman.reset() and the
    // next Start.
    Chainstate* m_chainstate{nullptr};
};

// One row of the mode table: a flush mode, how full the cache is made to look, and the two
// expected results. "written" means the stored best block has reached the tip; "emptied" means the
// cache holds no entries afterwards.
struct ModeCase {
    const char* name;
    FlushStateMode mode;
    //! Tip cache budget relative to its usage: 0 fits (OK), 1 equals it (LARGE), -1 is one byte short (CRITICAL).
    int budget;
    bool written;
    bool emptied;
};

// Which modes write for which cache state, and whether the cache is kept.
TEST_F(FlushFixture, ModesWriteAndEmptyAsTheCacheStateAsks)
{
    // The rows differ in how much pressure each mode needs. PERIODIC already acts on LARGE,
    // IF_NEEDED waits for CRITICAL, and NONE ignores even CRITICAL. FORCE_SYNC and FORCE_FLUSH
    // both write without pressure, but only the latter drops the cache.
    const ModeCase cases[]{
        {"if-needed, ok", FlushStateMode::IF_NEEDED, 0, false, false},
        {"if-needed, large", FlushStateMode::IF_NEEDED, 1, false, false},
        {"if-needed, critical", FlushStateMode::IF_NEEDED, -1, true, true},
        {"periodic before the timer, ok", FlushStateMode::PERIODIC, 0, false, false},
        {"periodic, large", FlushStateMode::PERIODIC, 1, true, true},
        {"none", FlushStateMode::NONE, -1, false, false},
        {"force sync", FlushStateMode::FORCE_SYNC, 0, true, false},
        {"force flush", FlushStateMode::FORCE_FLUSH, 0, true, true},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Start would also reset the manager, but only after the directories below are gone. The
        // databases have to be closed before their files are removed.
        m_chainman.reset();
        fs::remove_all(m_dir.path() / "chainstate");
        fs::remove_all(m_dir.path() / "blocks");
        Start(0);
        ConnectTo(5);
        ASSERT_TRUE(Flush(FlushStateMode::NONE)) << "arms the periodic timer";
        {
            MutexLockScope lock{cs_main};
            const uint64_t usage{m_chainstate->CoinsTip().DynamicMemoryUsage()};
            // With a usage of 1000 bytes the budgets are 2000 (half full, OK), 1000 (over 90 % but
            // not over the budget, LARGE) and 999 (over the budget, CRITICAL). The usage is
            // measured after the NONE flush, right before the flush under test.
            m_chainstate->m_coinstip_bytes = c.budget == 0 ? usage * 2 : c.budget == 1 ? usage : usage - 1;
        }
        ASSERT_TRUE(Flush(c.mode));
        // Each case starts from an empty database, so without a write the stored best block is
        // null and differs from the tip.
        EXPECT_EQ(StoredBestBlock() == Tip()->GetBlockHash(), c.written);
        MutexLockScope lock{cs_main};
        EXPECT_EQ(m_chainstate->CoinsTip().GetCacheSize() == 0, c.emptied);
    }
}

TEST_F(FlushFixture, PeriodicWriteKeepsTheCacheOnceTheIntervalHasPassed)
{
    Start(0);
    ConnectTo(3);
    const auto start{std::chrono::seconds{m_params->GenesisBlock().nTime}};
    // The mocked clock is shared by the whole process, so the test sets it back at its end.
    SetMockTime(start);
    ASSERT_TRUE(Flush(FlushStateMode::PERIODIC));
    EXPECT_TRUE(StoredBestBlock().IsNull()) << "the first call only arms the timer";
    // The timer is armed for a moment 50 to 70 minutes ahead. At 49 minutes no choice within that
    // range can be due; at 70 minutes every choice is.
    SetMockTime(start + std::chrono::minutes{49});
    ASSERT_TRUE(Flush(FlushStateMode::PERIODIC));
    EXPECT_TRUE(StoredBestBlock().IsNull());
    SetMockTime(start + std::chrono::minutes{70});
    ASSERT_TRUE(Flush(FlushStateMode::PERIODIC));
    EXPECT_EQ(StoredBestBlock(), Tip()->GetBlockHash());
    {
        MutexLockScope lock{cs_main};
        // A write caused by the timer keeps the entries, unlike the PERIODIC write of a LARGE
        // cache in the mode table.
        EXPECT_GT(m_chainstate->CoinsTip().GetCacheSize(), 0u);
        // The write has armed the timer again, counted from the mocked now: start + 70 minutes
        // gives a next write from start + 120 up to, but not including, start + 140.
        EXPECT_GE(m_chainstate->m_next_write_time, NodeClock::now() + std::chrono::minutes{50});
        EXPECT_LT(m_chainstate->m_next_write_time, NodeClock::now() + std::chrono::minutes{70});
    }
    // Zero ends the mocking and returns to the real clock for the tests that follow.
    SetMockTime(std::chrono::seconds{0});
}

/** Runs posted callbacks only when asked. */
class QueuedRunner : public util::TaskRunnerInterface
{
public:
    void Post(std::function<void()> func) override { m_queue.push_back(std::move(func)); }
    void RunPendingNow() override
    {
        // Each callback is taken off the queue before it runs, so it may post further ones while
        // running. Those are run by the same call, since the loop ends only on an empty queue.
        while (!m_queue.empty()) {
            auto func{std::move(m_queue.front())};
            m_queue.pop_front();
            func();
        }
    }
    size_t PendingCount() override { return m_queue.size(); }

private:
    std::deque<std::function<void()>> m_queue;
};

// Keeps the first hash of every locator it is told about, which is the tip, in order of delivery.
// An empty locator is recorded as a null hash, so the notification still counts.
class FlushedRecorder : public CValidationInterface
{
public:
    void ChainStateFlushed(const kernel::ChainstateRole&, const CBlockLocator& locator) override
    {
        tips.push_back(locator.vHave.empty() ? uint256{} : locator.vHave.front());
    }
    std::vector<uint256> tips;
};

// Only a full coins write tells the subscribers, with the tip it reached.
TEST_F(FlushFixture, ChainStateFlushedFollowsOnlyACoinsWrite)
{
    ValidationSignals signals{std::make_unique<QueuedRunner>()};
    FlushedRecorder recorder;
    signals.RegisterValidationInterface(&recorder);
    Start(0, {}, &signals);
    // ConnectTo has not run yet, so the cache has no best block. Even a forced flush then succeeds
    // without writing or notifying.
    ASSERT_TRUE(Flush(FlushStateMode::FORCE_FLUSH));
    EXPECT_TRUE(StoredBestBlock().IsNull()) << "no best block: nothing to write";
    signals.RunPendingCallbacks();
    EXPECT_TRUE(recorder.tips.empty());

    ConnectTo(4);
    // Four coins are far from filling the 64 MiB cache, so this flush writes nothing. The single
    // tip expected below must come from the FORCE_SYNC that follows.
    ASSERT_TRUE(Flush(FlushStateMode::IF_NEEDED));
    ASSERT_TRUE(Flush(FlushStateMode::FORCE_SYNC));
    // Notifications wait in the QueuedRunner until this call; checking the recorder earlier would
    // find it empty.
    signals.RunPendingCallbacks();
    EXPECT_EQ(recorder.tips, (std::vector<uint256>{Tip()->GetBlockHash()}));
    // The manager holds a pointer to the local signals object but belongs to the fixture, which
    // outlives it. It is therefore destroyed here, before signals goes out of scope.
    m_chainman.reset();
    signals.RemoveAllSubscribers();
}

// Automatic pruning below the 550 MiB floor deletes nothing and, with mode
// NONE, writes nothing; the pending mark is consumed.
TEST_F(FlushFixture, AutomaticPruneBelowTheTargetLeavesEverything)
{
    // 400 blocks with 20,000 bytes of padding come to about 8 MB, far below this target, so
    // automatic pruning finds no reason to delete a file.
    Start(node::MIN_DISK_SPACE_FOR_BLOCK_FILES);
    ConnectTo(400);
    m_chainstate->PruneAndFlush();
    EXPECT_FALSE(Blockman().m_prune_pending);
    EXPECT_FALSE(Blockman().m_have_pruned);
    EXPECT_TRUE(StoredBestBlock().IsNull());
    EXPECT_TRUE(HasBlocksAndUndo(0, 400));
}

// A snapshot chain state: its blocks at and below the base stay for the
// background chain state, and the two share the cache budgets 5 % / 95 %.
TEST_F(FlushFixture, SnapshotChainstateKeepsTheBaseAndSharesTheCaches)
{
    Start(0);
    ConnectTo(400);
    MutexLockScope lock{cs_main};
    const CBlockIndex* base{m_chainstate->m_chain[100]};
    auto snapshot{std::make_unique<Chainstate>(nullptr, Blockman(), *m_chainman, base->GetBlockHash())};
    // In memory, so that it needs no directory of its own beside the first chain state's database.
    snapshot->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
    snapshot->InitCoinsCache(1 << 20);
    // Both chain states now stand at height 400 on the same index entries; only the snapshot base
    // at height 100 sets them apart.
    snapshot->m_chain.MoveTipTo(*Tip());
    Chainstate& current{m_chainman->AddChainstate(std::move(snapshot))};

    // The upper end is 400 - 288 = 112 for both, as the requested 1000 lies above it. The snapshot
    // chain state starts at 101, just past its base, while the background one may prune from 0.
    EXPECT_EQ(current.GetPruneRange(1000), std::make_pair(101, 400 - MIN_BLOCKS_TO_KEEP));
    EXPECT_EQ(m_chainstate->GetPruneRange(1000), std::make_pair(0, 400 - MIN_BLOCKS_TO_KEEP));
    EXPECT_FALSE(current.GetRole().fully_validated);
    EXPECT_TRUE(m_chainstate->GetRole().background);

    m_chainman->m_total_coinstip_cache = 1000;
    m_chainman->m_total_coinsdb_cache = 2000;
    // The flag decides who gets the large share. During initial download it is the snapshot chain
    // state: 95 % of 1000 is 950 and of 2000 is 1900, leaving 50 and 100. Once the flag is
    // cleared, the shares swap.
    m_chainman->m_in_initial_download = true;
    m_chainman->MaybeRebalanceCaches();
    EXPECT_EQ(current.m_coinstip_bytes, 950u);
    EXPECT_EQ(current.m_coinsdb_bytes, 1900u);
    EXPECT_EQ(m_chainstate->m_coinstip_bytes, 50u);
    EXPECT_EQ(m_chainstate->m_coinsdb_bytes, 100u);
    m_chainman->m_in_initial_download = false;
    m_chainman->MaybeRebalanceCaches();
    EXPECT_EQ(current.m_coinstip_bytes, 50u);
    EXPECT_EQ(m_chainstate->m_coinstip_bytes, 950u);
    current.m_chain.Clear();
}

TEST_F(FlushFixture, CacheSizeStateThresholds)
{
    Start(0);
    ConnectTo(3);
    MutexLockScope lock{cs_main};
    const int64_t usage{static_cast<int64_t>(m_chainstate->CoinsTip().DynamicMemoryUsage())};
    ASSERT_GT(usage, 0);
    EXPECT_EQ(m_chainstate->GetCoinsCacheSizeState(usage, 0), CoinsCacheSizeState::LARGE) << "equal is not over";
    EXPECT_EQ(m_chainstate->GetCoinsCacheSizeState(usage - 1, 0), CoinsCacheSizeState::CRITICAL);
    // The pool's spare byte is added to the budget: usage - 1 + 1 equals the usage again, and
    // equal is not over.
    EXPECT_EQ(m_chainstate->GetCoinsCacheSizeState(usage - 1, 1), CoinsCacheSizeState::LARGE) << "the pool lends room";
    EXPECT_EQ(m_chainstate->GetCoinsCacheSizeState(usage, -1000), CoinsCacheSizeState::LARGE) << "an over-full pool lends nothing";
    // Small budgets: large above 90 % of the budget.
    const int64_t at_ninety{usage * 10 / 9 + 10};
    // With a usage of 900, at_ninety is 900 * 10 / 9 + 10 = 1010, whose 90 % is 909, so 900 still
    // fits. The extra 10 keeps integer rounding from tipping the result. A budget of 901 has its
    // 90 % mark near 811 and counts as LARGE.
    EXPECT_EQ(m_chainstate->GetCoinsCacheSizeState(at_ninety, 0), CoinsCacheSizeState::OK);
    EXPECT_EQ(m_chainstate->GetCoinsCacheSizeState(usage + 1, 0), CoinsCacheSizeState::LARGE);
}

TEST_F(FlushFixture, PruneRangeKeepsTheLast288Blocks)
{
    Start(0);
    // Owns the bare index entries that m_chain points to. They carry only a height and a
    // predecessor, which is enough for a range computed from heights.
    std::vector<std::unique_ptr<CBlockIndex>> entries;
    const auto chain_of = [&](int height) {
        entries.clear();
        for (int h = 0; h <= height; ++h) {
            entries.push_back(std::make_unique<CBlockIndex>());
            entries.back()->nHeight = h;
            entries.back()->pprev = h > 0 ? entries[h - 1].get() : nullptr;
        }
        m_chainstate->m_chain.MoveTipTo(*entries.back());
    };
    MutexLockScope lock{cs_main};
    EXPECT_EQ(m_chainstate->GetPruneRange(1000), std::make_pair(0, 0)) << "empty chain";
    chain_of(300);
    // 300 - 288 = 12 caps the requested 1000. In the next check the request of 5 is lower and
    // wins. At height 288 the difference is 0, so nothing may be pruned.
    EXPECT_EQ(m_chainstate->GetPruneRange(1000), std::make_pair(0, 12));
    EXPECT_EQ(m_chainstate->GetPruneRange(5), std::make_pair(0, 5));
    chain_of(288);
    EXPECT_EQ(m_chainstate->GetPruneRange(1000), std::make_pair(0, 0));
    // The entries die with this test while the chain state lives on in the fixture, so the chain
    // must let go of them first.
    m_chainstate->m_chain.Clear();
}

// Manual pruning deletes the files of blocks below the last 288 and keeps
// every later block with its undo data; the coins are written too.
TEST_F(FlushFixture, ManualPruneKeepsTheLast288BlocksAndTheirUndoData)
{
    Start(node::PRUNE_TARGET_MANUAL);
    ConnectTo(400);
    const fs::path first_blk{m_dir.path() / "blocks" / "blk00000.dat"};
    ASSERT_TRUE(fs::exists(first_blk));

    // The request of 1000 is cut to 400 - 288 = 112, so heights 113 to 400 must survive, as
    // checked below. Files are deleted whole.
    ASSERT_TRUE(PruneBlockFilesManual(*m_chainstate, 1000));

    EXPECT_FALSE(fs::exists(first_blk));
    EXPECT_FALSE(fs::exists(m_dir.path() / "blocks" / "rev00000.dat"));
    EXPECT_EQ(StoredBestBlock(), Tip()->GetBlockHash());
    EXPECT_TRUE(Blockman().m_have_pruned);
    EXPECT_TRUE(HasBlocksAndUndo(400 - MIN_BLOCKS_TO_KEEP + 1, 400));
    {
        MutexLockScope lock{cs_main};
        EXPECT_FALSE(m_chainstate->m_chain[1]->nStatus & BLOCK_HAVE_DATA);
        EXPECT_TRUE(Blockman().BlockDataPruned(*m_chainstate->m_chain[1]));
    }

    // The pruning survives a restart, and leftover files of pruned numbers go.
    m_chainman.reset();
    {
        // Puts back an empty file under a pruned number, as if its deletion had never reached the
        // disk.
        std::FILE* f{std::fopen(fs::PathToUtf8(first_blk).c_str(), "wb")};
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    Start(node::PRUNE_TARGET_MANUAL);
    {
        MutexLockScope lock{cs_main};
        // Start does not read the stored index. The knowledge that files were pruned, which the
        // clean-up below builds on, comes back only through this load.
        ASSERT_TRUE(Blockman().LoadBlockIndexDB(std::nullopt));
    }
    EXPECT_TRUE(Blockman().m_have_pruned);
    Blockman().DeleteLeftoverPrunedFiles();
    EXPECT_FALSE(fs::exists(first_blk));
}

TEST_F(FlushFixture, PruneHoldLimitsThePrunedHeight)
{
    Start(node::PRUNE_TARGET_MANUAL);
    ConnectTo(400);
    {
        MutexLockScope lock{cs_main};
        Blockman().SetPruneHold("index", node::PruneHold{60});
        // A hold without a height sets no limit; the one at 60 alone decides the result.
        Blockman().SetPruneHold("ignored", node::PruneHold{});
    }
    // Without the hold this call could prune up to height 112.
    ASSERT_TRUE(PruneBlockFilesManual(*m_chainstate, 1000));
    // Blocks from 60 - 11 = 49 up stay.
    EXPECT_TRUE(HasBlocksAndUndo(49, 400));
    MutexLockScope lock{cs_main};
    EXPECT_FALSE(m_chainstate->m_chain[1]->nStatus & BLOCK_HAVE_DATA);
}

TEST_F(FlushFixture, ManualPruneWithPruningOffOrAtHeightZeroIsRefused)
{
    Start(0);
    ConnectTo(3);
    // Height 0 is answered with success, but no flush follows, so the stored best block stays
    // null.
    ASSERT_TRUE(PruneBlockFilesManual(*m_chainstate, 0));
    EXPECT_TRUE(StoredBestBlock().IsNull()) << "nothing to prune, nothing written";
    // Searching for files with pruning off ends the process, so the call runs in a child process
    // and the test itself goes on.
    EXPECT_DEATH(
        {
            std::set<int> files;
            Blockman().FindFilesToPruneManual(files, 5, *m_chainstate);
        },
        "");
}

// A crash in the middle of the coins write of a pruning flush: the stored
// coins still stand at the old head, so a replay needs every block after it.
// Those blocks must still be in the index and on disk.
TEST_F(FlushFixture, CrashDuringThePruningCoinsWriteLeavesEveryBlockAReplayNeeds)
{
    Start(node::PRUNE_TARGET_MANUAL);
    ConnectTo(10);
    // Fixes the stored coins at height 10, the old head that an interrupted later write has to be
    // replayed from.
    ASSERT_TRUE(Flush(FlushStateMode::FORCE_SYNC));
    const uint256 old_head{StoredBestBlock()};
    ConnectTo(400);
    // The child process below opens the databases itself, so they must be closed here before it is
    // forked.
    m_chainman.reset();

    // In this style the child is forked on the spot and goes on with this test's scratch
    // directory. The "threadsafe" style would run the test again from its beginning.
    GTEST_FLAG_SET(death_test_style, "fast");
    // A batch size of one byte splits the coins write into many batches, and a ratio of 1 crashes
    // at the first chance between them. The child reaches _Exit(0) only if no crash took place,
    // and then the expected exit code is missed.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            Start(node::PRUNE_TARGET_MANUAL, CoinsViewOptions{.batch_write_bytes = 1, .simulate_crash_ratio = 1});
            ConnectTo(400);
            PruneBlockFilesManual(*m_chainstate, 1000);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(CoinsViewOptions::SIMULATED_CRASH_EXIT_CODE), "Simulating a crash. Goodbye.");

    Start(node::PRUNE_TARGET_MANUAL);
    {
        MutexLockScope lock{cs_main};
        ASSERT_TRUE(Blockman().LoadBlockIndexDB(std::nullopt));
    }
    // While a coins write is under way the database names two heads, the target first and the
    // starting point second. A finished write leaves none, so two entries prove that the crash
    // fell inside it.
    const std::vector<uint256> heads{m_chainstate->CoinsDB().GetFlushHeads()};
    ASSERT_EQ(heads.size(), 2u) << "the coins write stopped half-way";
    EXPECT_EQ(heads[1], old_head);
    MutexLockScope lock{cs_main};
    // The child's new head is found only if the block index was stored before the coins write
    // began.
    const CBlockIndex* new_head{Blockman().LookupBlockIndex(heads[0])};
    ASSERT_NE(new_head, nullptr);
    // Walks from the new head back to height 11, the first block a replay must apply. The prune
    // request covered heights up to 112, so this holds only if files are deleted and their flags
    // cleared after the coins are written.
    for (const CBlockIndex* walk{new_head}; walk && walk->GetBlockHash() != old_head; walk = walk->pprev) {
        CBlock block;
        CBlockUndo undo;
        ASSERT_TRUE(walk->nStatus & BLOCK_HAVE_DATA) << "height " << walk->nHeight;
        ASSERT_TRUE(Blockman().ReadBlock(block, *walk)) << "height " << walk->nHeight;
        ASSERT_TRUE(Blockman().ReadBlockUndo(undo, *walk)) << "height " << walk->nHeight;
    }
}

TEST_F(FlushFixture, ResizeFlushesFullyUnlessTheTipBudgetGrew)
{
    Start(0);
    ConnectTo(3);
    MutexLockScope lock{cs_main};
    const uint64_t tip{m_chainstate->m_coinstip_bytes}, db{m_chainstate->m_coinsdb_bytes};
    // Three steps from, for example, a 64 MiB tip and a 1 MiB database budget. The same sizes
    // change nothing; 128 and 1 is growth, so a flush happens only if needed; 128 and 2 leaves the
    // tip budget equal, which counts as not grown and empties the cache.
    EXPECT_TRUE(m_chainstate->ResizeCoinsCaches(tip, db));
    EXPECT_TRUE(StoredBestBlock().IsNull()) << "unchanged sizes write nothing";
    EXPECT_TRUE(m_chainstate->ResizeCoinsCaches(tip * 2, db));
    EXPECT_TRUE(StoredBestBlock().IsNull()) << "a grown budget writes only when needed";
    EXPECT_TRUE(m_chainstate->ResizeCoinsCaches(tip * 2, db * 2));
    EXPECT_EQ(StoredBestBlock(), Tip()->GetBlockHash()) << "an equal tip budget flushes fully";
    EXPECT_EQ(m_chainstate->CoinsTip().GetCacheSize(), 0u);
}

TEST_F(FlushFixture, RebalanceGivesTheOnlyChainstateEverything)
{
    Start(0);
    MutexLockScope lock{cs_main};
    m_chainman->m_total_coinstip_cache = 8 << 20;
    m_chainman->m_total_coinsdb_cache = 4 << 20;
    // With a single chain state there is no 5 % / 95 % split: it receives both totals whole, 8 MiB
    // and 4 MiB.
    m_chainman->MaybeRebalanceCaches();
    EXPECT_EQ(m_chainstate->m_coinstip_bytes, uint64_t{8 << 20});
    EXPECT_EQ(m_chainstate->m_coinsdb_bytes, uint64_t{4 << 20});
}

TEST(FlushStateMode, NamesAsLogged)
{
    EXPECT_EQ(FlushStateModeName(FlushStateMode::NONE), "NONE");
    EXPECT_EQ(FlushStateModeName(FlushStateMode::IF_NEEDED), "IF_NEEDED");
    EXPECT_EQ(FlushStateModeName(FlushStateMode::PERIODIC), "PERIODIC");
    EXPECT_EQ(FlushStateModeName(FlushStateMode::FORCE_FLUSH), "FORCE_FLUSH");
    EXPECT_EQ(FlushStateModeName(FlushStateMode::FORCE_SYNC), "FORCE_SYNC");
}

} // namespace
