/*
 * Checks how a chainstate manager is configured and what it answers about its chains, mostly
 * without connecting blocks. Command-line words are turned into options, and options left unset
 * are filled from the network's parameters. The other tests put the manager into a wanted state by
 * hand: they add bare headers to the block index, move a chain's tip onto one of them and set the
 * clock, then change one condition at a time. State guarded by cs_main is set up under that lock,
 * and restarting the harness gives a manager with other options.
 */
#include <chain.h>
#include <chainparams.h>
#include <checkqueue.h>
#include <common/args.h>
#include <common/system.h>
#include <consensus/tx_verify.h>
#include <kernel/blockmanager_opts.h>
#include <test/util/args_test_util.h>
#include <test/util/chainstate_harness.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::ChainstateManagerHarness;

/** Registers every option the manager reads, then parses words. */
void ParseManagerArgs(ArgsManager& args, const std::vector<std::string>& words)
{
    // Parsing comes after registration, since the parser has to know a name before it can accept
    // it.
    for (const char* name : {"-checkblockindex", "-minimumchainwork", "-assumevalid", "-maxtipage", "-forcecompactdb",
                             "-dbbatchsize", "-dbcrashratio", "-par", "-maxsigcachesize", "-alertnotify"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
    }
    // The parser returns its error text, so an empty string means success. As this is a helper, a
    // failed ASSERT ends only the helper and not the test.
    ASSERT_EQ(ParseWords(args, words), "");
}

/** Headers on top of the network's genesis block, each one time_step later. */
class HeaderChain
{
public:
    HeaderChain(ChainstateManager& chainman, const CChainParams& params) : m_chainman{chainman}, m_params{params}
    {
        MutexLockScope lock{cs_main};
        // Genesis takes slot 0, so a position in m_entries is also the block's height, which
        // operator[] relies on.
        m_entries.push_back(chainman.m_blockman.AddHeaderEntry(params.GenesisBlock(), chainman.m_best_header));
    }

    /** n more headers on top of from (the last one when null); the last new one. */
    CBlockIndex* Extend(int n, int64_t time_step = 600, const CBlockIndex* from = nullptr)
    {
        MutexLockScope lock{cs_main};
        // With from given, the headers form a side branch. They enter the block index but not
        // m_entries, so operator[] and later calls without from keep following the main line.
        const CBlockIndex* prev{from ? from : m_entries.back()};
        for (int i = 0; i < n; ++i) {
            CBlockHeader header;
            header.nVersion = 4;
            header.hashPrevBlock = prev->GetBlockHash();
            header.nTime = static_cast<uint32_t>(prev->GetBlockTime() + time_step);
            header.nBits = m_params.GenesisBlock().nBits;
            // A running count, not a solved proof of work. It keeps siblings apart: two headers on
            // the same parent with the same time step would otherwise be identical and share one
            // hash.
            header.nNonce = ++m_nonce;
            CBlockIndex* entry{m_chainman.m_blockman.AddHeaderEntry(header, m_chainman.m_best_header)};
            if (!from) m_entries.push_back(entry);
            prev = entry;
        }
        // The walk uses a const pointer because from is const, while tests need to change the
        // entries, for instance to set a transaction count. With n = 0 the starting block itself
        // comes back.
        return const_cast<CBlockIndex*>(prev);
    }

    // Throws for a height beyond the main line and never returns a block of a side branch.
    CBlockIndex* operator[](int height) const { return m_entries.at(height); }

private:
    ChainstateManager& m_chainman;
    const CChainParams& m_params;
    std::vector<CBlockIndex*> m_entries;
    uint32_t m_nonce{0};
};

class MockTime
{
public:
    explicit MockTime(int64_t seconds) { SetMockTimeSeconds(seconds); }
    // Setting zero returns to the real clock. Doing it in the destructor covers an ASSERT that
    // leaves the test early, so no later test inherits the fixed time. Tests may move the clock in
    // between with SetMockTimeSeconds.
    ~MockTime() { SetMockTimeSeconds(0); }
};

TEST(ChainstateManagerArgsTest, ReadsEachOption)
{
    // The expected thread counts depend on the machine running the test, so they are computed from
    // this value. A count of 0 is treated as 1 below.
    const int32_t hardware{static_cast<int32_t>(LogicalProcessorCount())};
    struct Case {
        std::vector<std::string> words;
        std::function<void(const ChainstateManagerOptions&)> expect;
    };
    const Case cases[]{
        {{}, [&](const auto& o) {
             // This field is an optional, so false means that nothing was set. That differs from
             // the explicit 0 which -checkblockindex=0 stores; only an unset field is filled from
             // the network later.
             EXPECT_FALSE(o.check_block_index);
             EXPECT_FALSE(o.minimum_chain_work);
             EXPECT_FALSE(o.assumed_valid_block);
             EXPECT_EQ(o.stale_tip_age, DEFAULT_MAX_TIP_AGE);
             // The thread that hands out the checks counts as one, hence the minus 1: 8 processors
             // give 7 extra threads, and -par=20 gives 19. A negative value leaves processors
             // free, so -par=-2 on 8 gives 8 - 2 - 1 = 5. On a small machine the result can be
             // negative here; the range is enforced when the manager is built.
             EXPECT_EQ(o.script_check_threads, std::max(hardware, 1) - 1);
             EXPECT_EQ(o.sig_cache_bytes, DEFAULT_SIGNATURE_CACHE_BYTES);
             EXPECT_EQ(o.coins_view_options.batch_write_bytes, CoinsViewOptions::DEFAULT_DB_BATCH_SIZE);
         }},
        {{"-checkblockindex"}, [](const auto& o) { EXPECT_EQ(o.check_block_index, 1); }},
        {{"-checkblockindex=0"}, [](const auto& o) { EXPECT_EQ(o.check_block_index, 0); }},
        {{"-checkblockindex=250"}, [](const auto& o) { EXPECT_EQ(o.check_block_index, 250); }},
        {{"-minimumchainwork=0x1"}, [](const auto& o) { EXPECT_EQ(o.minimum_chain_work, arith_uint256{1}); }},
        {{"-minimumchainwork=ff00"}, [](const auto& o) { EXPECT_EQ(o.minimum_chain_work, arith_uint256{0xff00}); }},
        {{"-assumevalid=0"}, [](const auto& o) { EXPECT_EQ(o.assumed_valid_block, uint256::ZERO); }},
        {{"-assumevalid=0x" + std::string(63, '0') + "1"}, [](const auto& o) { EXPECT_EQ(o.assumed_valid_block, uint256::ONE); }},
        {{"-maxtipage=100"}, [](const auto& o) { EXPECT_EQ(o.stale_tip_age, 100); }},
        {{"-forcecompactdb"}, [](const auto& o) { EXPECT_TRUE(o.coins_db_options.force_compact); }},
        {{"-dbbatchsize=1000", "-dbcrashratio=7"}, [](const auto& o) {
             EXPECT_EQ(o.coins_view_options.batch_write_bytes, 1000U);
             EXPECT_EQ(o.coins_view_options.simulate_crash_ratio, 7);
         }},
        // Out-of-range values saturate instead of wrapping into sizes nobody asked for.
        {{"-dbbatchsize=-5", "-dbcrashratio=99999999999"}, [](const auto& o) {
             // Too low ends at 0, and 99999999999, which doesn't fit in 32 bits, ends at
             // 2147483647.
             EXPECT_EQ(o.coins_view_options.batch_write_bytes, 0U);
             EXPECT_EQ(o.coins_view_options.simulate_crash_ratio, std::numeric_limits<int32_t>::max());
         }},
        {{"-par=1"}, [](const auto& o) { EXPECT_EQ(o.script_check_threads, 0); }},
        {{"-par=20"}, [](const auto& o) { EXPECT_EQ(o.script_check_threads, 19); }},
        {{"-par=-2"}, [&](const auto& o) { EXPECT_EQ(o.script_check_threads, std::max(hardware, 1) - 3); }},
        {{"-maxsigcachesize=32"}, [](const auto& o) {
             // The one option is split evenly between two caches: 32 MiB is 33554432 bytes, and
             // half of that is 16777216.
             EXPECT_EQ(o.script_cache_bytes, 16777216U);
             EXPECT_EQ(o.sig_cache_bytes, 16777216U);
         }},
        {{"-maxsigcachesize=-5"}, [](const auto& o) {
             // A negative size becomes 0 before the split, so neither half can wrap round to a
             // huge unsigned number.
             EXPECT_EQ(o.script_cache_bytes, 0U);
             EXPECT_EQ(o.sig_cache_bytes, 0U);
         }},
    };
    const auto params{CChainParams::ForRegtest({})};
    kernel::Notifications notifications;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "(none)" : c.words.front());
        // Parser and options are made anew for each case, so a value set by one can't hide a
        // missing one in the next.
        ArgsManager args;
        ParseManagerArgs(args, c.words);
        ChainstateManagerOptions opts{.chainparams = *params, .kernel_notifications = notifications};
        const auto result{ApplyArgsManOptions(args, opts)};
        ASSERT_TRUE(result) << util::ResultErrorText(result).source_text;
        c.expect(opts);
    }
}

TEST(ChainstateManagerArgsTest, RefusesBadValuesWithTheirMessage)
{
    // One digit too many: 64 hex digits are 256 bits, the full width of the value. The messages
    // quote the text as it was typed, including a 0x prefix.
    const std::string long_hex(65, 'a');
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    const Case cases[]{
        {{"-minimumchainwork=" + long_hex},
         "Invalid minimum work specified (" + long_hex + "), must be up to 64 hex digits"},
        {{"-minimumchainwork=0xzz"}, "Invalid minimum work specified (0xzz), must be up to 64 hex digits"},
        {{"-assumevalid=nothex"},
         "Invalid assumevalid block hash specified (nothex), must be up to 64 hex digits (or 0 to disable)"},
        // A negative sampling interval has no meaning: refused, not guessed at.
        {{"-checkblockindex=-1"},
         "Invalid -checkblockindex value (-1): must be a number of operations from 0 to 2147483647 (0 disables the check)"},
        {{"-checkblockindex=3000000000"},
         "Invalid -checkblockindex value (3000000000): must be a number of operations from 0 to 2147483647 (0 disables the check)"},
    };
    const auto params{CChainParams::ForRegtest({})};
    kernel::Notifications notifications;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.front());
        ArgsManager args;
        ParseManagerArgs(args, c.words);
        ChainstateManagerOptions opts{.chainparams = *params, .kernel_notifications = notifications};
        const auto result{ApplyArgsManOptions(args, opts)};
        // Must stop here on success, because there would be no error text to compare.
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ResultErrorText(result).source_text, c.error);
    }

    // The options read before the bad one stay applied.
    ArgsManager args;
    // The first option is read before the bad one and keeps its 3. -maxtipage is read after it, so
    // its 5 never reaches opts and the default remains.
    ParseManagerArgs(args, {"-checkblockindex=3", "-assumevalid=nothex", "-maxtipage=5"});
    ChainstateManagerOptions opts{.chainparams = *params, .kernel_notifications = notifications};
    ASSERT_FALSE(ApplyArgsManOptions(args, opts));
    EXPECT_EQ(opts.check_block_index, 3);
    EXPECT_EQ(opts.stale_tip_age, DEFAULT_MAX_TIP_AGE);
}

TEST(ChainstateManagerTest, FillsUnsetOptionsFromTheNetwork)
{
    ChainstateManagerHarness h{"csm_fill"};
    ChainstateManager& chainman{h.Start()};
    EXPECT_EQ(chainman.m_options.check_block_index, 1); // regtest checks by default
    EXPECT_EQ(chainman.MinimumChainWork(), ToArith(h.Params().GetConsensus().nMinimumChainWork));
    EXPECT_EQ(chainman.AssumedValidBlock(), h.Params().GetConsensus().assumedValidBlock);
    EXPECT_TRUE(chainman.InInitialDownload());
    EXPECT_EQ(chainman.m_next_sequence_id, 2);
    EXPECT_EQ(chainman.m_next_reverse_sequence_id, -1);

    // Given values win; the worker count is clamped to the queue's range.
    auto opts{h.Options()};
    opts.check_block_index = 0;
    opts.minimum_chain_work = arith_uint256{77};
    opts.script_check_threads = 0;
    ChainstateManager& other{h.Start(std::move(opts))};
    EXPECT_EQ(other.m_options.check_block_index, 0);
    EXPECT_EQ(other.MinimumChainWork(), arith_uint256{77});
    // With 0 threads no worker exists, so script checks are left to the calling thread; a count of
    // 1 is enough to create one.
    EXPECT_FALSE(other.m_script_checks.HasWorkers());
    auto one_worker{h.Options()};
    one_worker.script_check_threads = 1;
    EXPECT_TRUE(h.Start(std::move(one_worker)).m_script_checks.HasWorkers());
}

TEST(ChainstateManagerTest, SnapshotChainstateBecomesCurrentAndTakesThePool)
{
    ChainstateManagerHarness h{"csm_roles"};
    ChainstateManager& chainman{h.Start()};
    HeaderChain headers{chainman, h.Params()};
    // The base has to be in the block index before the snapshot is added, because SnapshotBase and
    // TargetBlock below turn a hash into this entry.
    const CBlockIndex* base{headers.Extend(5)};

    int pool_stand_in{0}; // the pointer is only handed over, never followed
    CTxMemPool* pool{reinterpret_cast<CTxMemPool*>(&pool_stand_in)};
    MutexLockScope lock{cs_main};
    Chainstate& normal{chainman.InitializeChainstate(pool)};
    // The only chainstate is the active one. Without a snapshot it has no target, so there is no
    // background range either, and an empty chain prints as height -1 with a null tip.
    EXPECT_EQ(&chainman.GetActiveChainstate(), &normal);
    EXPECT_EQ(normal.m_assumeutxo, Assumeutxo::VALIDATED);
    EXPECT_EQ(normal.SnapshotBase(), nullptr);
    EXPECT_EQ(normal.DatabaseDirectory(), h.DataDir() / "chainstate");
    EXPECT_EQ(normal.ToString(), "Chainstate [ibd] @ height -1 (null)");
    EXPECT_FALSE(chainman.BackgroundSyncRange());

    // Built without a pool. Adding it moves the pool over from the old chainstate and gives that
    // one the snapshot's base as its target, so that it validates up to there and no further.
    Chainstate& snapshot{chainman.AddChainstate(
        std::make_unique<Chainstate>(nullptr, chainman.m_blockman, chainman, base->GetBlockHash()))};
    EXPECT_EQ(&chainman.GetActiveChainstate(), &snapshot);
    EXPECT_EQ(snapshot.m_assumeutxo, Assumeutxo::PENDING);
    EXPECT_EQ(snapshot.SnapshotBase(), base);
    EXPECT_EQ(normal.m_target_blockhash, base->GetBlockHash());
    EXPECT_EQ(normal.TargetBlock(), base);
    EXPECT_EQ(snapshot.m_mempool, pool);
    EXPECT_EQ(normal.m_mempool, nullptr);
    EXPECT_EQ(snapshot.DatabaseDirectory(), h.DataDir() / "chainstate_snapshot");

    // With the old chain at height 2 and the base at 5, the range is the pair of tip and target:
    // blocks 3, 4 and 5 are still to be fetched.
    normal.m_chain.MoveTipTo(*headers[2]);
    EXPECT_EQ(normal.ToString(), "Chainstate [ibd] @ height 2 (" + headers[2]->GetBlockHash().ToHexString() + ")");
    const auto range{chainman.BackgroundSyncRange()};
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, headers[2]);
    EXPECT_EQ(range->second, base);
    // Once background validation has served its purpose it has nothing to fetch.
    normal.m_target_utxohash = uint256::ONE;
    EXPECT_FALSE(chainman.BackgroundSyncRange());

    // Passing null removes the target altogether, so there is no hash left to look up.
    normal.AssignTargetBlock(nullptr);
    EXPECT_FALSE(normal.m_target_blockhash);
    EXPECT_EQ(normal.TargetBlock(), nullptr);
}

TEST(ChainstateManagerDeathTest, RefusesImpossibleChainstateLists)
{
    // Forked at the statement, so the parent alone owns and removes the scratch directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    ChainstateManagerHarness h{"csm_death"};
    ChainstateManager& chainman{h.Start()};
    MutexLockScope lock{cs_main};
    Chainstate& normal{chainman.InitializeChainstate(nullptr)};
    // EXPECT_DEATH runs its statement in a child process. The parent's manager is unchanged and
    // still has exactly one chainstate for the checks that follow.
    EXPECT_DEATH(chainman.InitializeChainstate(nullptr), "m_chainstates.empty\\(\\)");
    // InitCoinsDB hasn't been called, so there are no views to hand out.
    EXPECT_DEATH(normal.CoinsDB(), "m_coins_views");
    EXPECT_DEATH(normal.CoinsTip(), "m_coins_views");
    // The sole chainstate is now unusable, so none can be the current one. The empty pattern
    // accepts any message: only the abort matters. The state is put back afterwards so that the
    // next check fails for its own reason.
    normal.m_assumeutxo = Assumeutxo::FAILED;
    EXPECT_DEATH(chainman.CurrentChainstate(), "");
    normal.m_assumeutxo = Assumeutxo::VALIDATED;
    normal.m_target_blockhash = uint256::ONE; // no such block in the index
    EXPECT_DEATH(normal.TargetBlock(), "LookupBlockIndex");
}

TEST(ChainstateManagerTest, CoinsViewsStackOverTheChainstateDatabase)
{
    ChainstateManagerHarness h{"csm_coins"};
    ChainstateManager& chainman{h.Start()};
    MutexLockScope lock{cs_main};
    Chainstate& cs{chainman.InitializeChainstate(nullptr)};
    // Kept on disk, as the test looks for the directory. The database must come first because the
    // cache is stacked on top of it, and flushing is possible only once both exist.
    cs.InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
    EXPECT_TRUE(fs::exists(h.DataDir() / "chainstate"));
    EXPECT_FALSE(cs.CanFlushToDisk());
    EXPECT_EQ(cs.m_coinsdb_bytes, 1U << 20);
    cs.InitCoinsCache(2 << 20);
    EXPECT_TRUE(cs.CanFlushToDisk());
    EXPECT_EQ(cs.m_coinstip_bytes, 2U << 20);

    // A coin written through the tip cache reaches the database on flush.
    const COutPoint outpoint{Txid::FromUint256(uint256::ONE), 0};
    Coin coin{CTxOut{50, CScript{} << OP_TRUE}, 1, false};
    cs.CoinsTip().AddCoin(outpoint, std::move(coin), false);
    // The best block is written along with the coins, so one is set before the flush.
    cs.CoinsTip().SetBestBlock(uint256::ONE);
    cs.CoinsTip().Flush();
    EXPECT_TRUE(cs.CoinsDB().HaveCoin(outpoint));
    // Output 1 was never added. The lookup passes through the overlay to the layers below and
    // comes back empty instead of failing.
    EXPECT_FALSE(cs.CoinsOverlay().GetCoin(COutPoint{Txid::FromUint256(uint256::ONE), 1}));
}

TEST(ChainstateManagerTest, InitialDownloadLatchesOnceOnARecentTipWithEnoughWork)
{
    ChainstateManagerHarness h{"csm_ibd"};
    auto opts{h.Options()};
    opts.stale_tip_age = 3600;
    ChainstateManager& chainman{h.Start(std::move(opts))};
    HeaderChain headers{chainman, h.Params()};
    CBlockIndex* tip{headers.Extend(3)};
    const int64_t tip_time{tip->GetBlockTime()};
    MutexLockScope lock{cs_main};
    Chainstate& cs{chainman.InitializeChainstate(nullptr)};

    // An empty chain keeps the node in initial download.
    const MockTime now{tip_time + 3600};
    chainman.UpdateIBDStatus();
    EXPECT_TRUE(chainman.InInitialDownload());
    cs.m_chain.MoveTipTo(*tip);

    // The tip is in place now and the limit is 3600 seconds, so 3601 shows on which side the
    // boundary falls.
    SetMockTimeSeconds(tip_time + 3601); // one second too old
    chainman.UpdateIBDStatus();
    EXPECT_TRUE(chainman.InInitialDownload());

    // The clock is right again, so the two flags below are tested one at a time, each being the
    // only thing in the way.
    SetMockTimeSeconds(tip_time + 3600);
    chainman.m_blockman.m_importing = true;
    chainman.UpdateIBDStatus();
    EXPECT_TRUE(chainman.InInitialDownload());
    chainman.m_blockman.m_importing = false;
    chainman.m_blockman.m_files_indexed = false;
    chainman.UpdateIBDStatus();
    EXPECT_TRUE(chainman.InInitialDownload());
    chainman.m_blockman.m_files_indexed = true;

    // All conditions hold for the first time, and this call flips the state.
    chainman.UpdateIBDStatus();
    EXPECT_FALSE(chainman.InInitialDownload());
    // Never back, even once the tip is stale.
    SetMockTimeSeconds(tip_time + 100000);
    chainman.UpdateIBDStatus();
    EXPECT_FALSE(chainman.InInitialDownload());
}

TEST(ChainstateManagerTest, InitialDownloadNeedsTheMinimumChainWork)
{
    ChainstateManagerHarness h{"csm_ibd_work"};
    auto opts{h.Options()};
    // Genesis and three headers at 2 each make a work of 8, far below 1000.
    opts.minimum_chain_work = arith_uint256{1000};
    ChainstateManager& chainman{h.Start(std::move(opts))};
    HeaderChain headers{chainman, h.Params()};
    CBlockIndex* tip{headers.Extend(3)};
    // The clock stands at the tip's own time, so age can't be what keeps the node in initial
    // download.
    const MockTime now{tip->GetBlockTime()};
    MutexLockScope lock{cs_main};
    chainman.InitializeChainstate(nullptr).m_chain.MoveTipTo(*tip);
    chainman.UpdateIBDStatus();
    EXPECT_TRUE(chainman.InInitialDownload()); // regtest blocks are worth 2 each
}

TEST(ChainstateManagerTest, GuessesVerificationProgress)
{
    ChainstateManagerHarness h{"csm_progress"};
    ChainstateManager& chainman{h.Start()};
    HeaderChain headers{chainman, h.Params()};
    CBlockIndex* block{headers.Extend(2)};
    // Regtest's statistics: nothing at time 0, 0.001 transactions a second.
    const ChainTxEstimate& data{h.Params().TxData()};
    // The figures below are worked out from these two values. Should the network's statistics
    // change, the test stops here and not at a puzzling fraction.
    ASSERT_EQ(data.tx_count, 0U);
    ASSERT_DOUBLE_EQ(data.dTxRate, 0.001);

    EXPECT_EQ(chainman.GuessVerificationProgress(nullptr), 0.0);
    MutexLockScope lock{cs_main};
    EXPECT_EQ(chainman.GuessVerificationProgress(block), 0.0); // unknown chain transaction count
    // The estimate is the block's count divided by that count plus the transactions expected
    // since. A count of 0 means unknown and gives 0, as seen just above.
    block->m_chain_tx_count = 5;

    const MockTime now{block->GetBlockTime() + 1000};
    // Without a best header the gap is taken from the clock: 1000 seconds at 0.001 make 1 expected
    // transaction, so 5 / 6.
    chainman.m_best_header = nullptr;
    EXPECT_DOUBLE_EQ(chainman.GuessVerificationProgress(block), 5.0 / (5.0 + 1000 * 0.001));
    // With the best header ten blocks ahead of a recent block, the end is ten spacings before now.
    chainman.m_best_header = headers.Extend(10);
    EXPECT_DOUBLE_EQ(chainman.GuessVerificationProgress(block), 5.0 / (5.0 + 10 * 600 * 0.001));
    // An old block ignores the header chain.
    SetMockTimeSeconds(block->GetBlockTime() + 7201);
    EXPECT_DOUBLE_EQ(chainman.GuessVerificationProgress(block), 5.0 / (5.0 + 7201 * 0.001));
    // Never above 1, nor below 0 when the clock lags far behind the block.
    chainman.m_best_header = nullptr;
    // The clock is behind the block, so the expected number turns negative: 5 - 1 = 4 would give
    // 1.25, which is capped at 1.
    SetMockTimeSeconds(block->GetBlockTime() - 1000);
    EXPECT_EQ(chainman.GuessVerificationProgress(block), 1.0);
    // Here the sum itself is negative, 5 - 100 = -95, and the plain quotient would drop below 0;
    // the answer is still 1.
    SetMockTimeSeconds(block->GetBlockTime() - 100000);
    EXPECT_EQ(chainman.GuessVerificationProgress(block), 1.0);
}

TEST(ChainstateManagerTest, ChainQueries)
{
    ChainstateManagerHarness h{"csm_queries"};
    ChainstateManager& chainman{h.Start()};
    HeaderChain headers{chainman, h.Params()};
    headers.Extend(6);
    // Branches off after height 2 and reaches height 6, level with headers[6], without containing
    // headers[3].
    const CBlockIndex* fork{headers.Extend(4, 600, headers[2])}; // height 6, less work than height 6? equal work
    MutexLockScope lock{cs_main};
    Chainstate& cs{chainman.InitializeChainstate(nullptr)};
    EXPECT_FALSE(chainman.BestHeaderBlocksAhead()); // no tip

    cs.m_chain.MoveTipTo(*headers[3]);
    EXPECT_EQ(chainman.ActiveTip(), headers[3]);
    chainman.m_best_header = headers[6];
    EXPECT_EQ(chainman.BestHeaderBlocksAhead(), 3);
    // Has more work than the tip at height 3, yet gives no answer: the tip isn't among its
    // ancestors, so a difference in height would mean nothing.
    chainman.m_best_header = const_cast<CBlockIndex*>(fork); // not on top of the tip
    EXPECT_FALSE(chainman.BestHeaderBlocksAhead());
    chainman.m_best_header = headers[3];
    EXPECT_FALSE(chainman.BestHeaderBlocksAhead()); // no more work

    // Fee estimation: not during initial download, and only near the best header.
    const MockTime now{headers[3]->GetBlockTime() + 100};
    chainman.m_best_header = headers[4];
    // Clock and best header already fit; the initial download flag alone makes this false. It is
    // then cleared directly, without the latch's own conditions.
    EXPECT_FALSE(cs.TipIsCurrentForFees());
    chainman.m_in_initial_download = false;
    EXPECT_TRUE(cs.TipIsCurrentForFees());
    // One header ahead of the tip was accepted, two are not.
    chainman.m_best_header = headers[5];
    EXPECT_FALSE(cs.TipIsCurrentForFees());
    chainman.m_best_header = headers[4];
    // One second more than three hours after the tip, with the best header put back in range so
    // that only the age can fail.
    SetMockTimeSeconds(headers[3]->GetBlockTime() + 3 * 3600 + 1);
    EXPECT_FALSE(cs.TipIsCurrentForFees());

    cs.ClearBlockIndexCandidates();
    // Something has to be in the set for the second clear to prove anything.
    cs.setBlockIndexCandidates.insert(headers[3]);
    cs.ClearBlockIndexCandidates();
    EXPECT_TRUE(cs.setBlockIndexCandidates.empty());
}

TEST(ChainstateManagerTest, SequenceLocksAtTip)
{
    ChainstateManagerHarness h{"csm_seqlocks"};
    ChainstateManager& chainman{h.Start()};
    HeaderChain headers{chainman, h.Params()};
    const CBlockIndex* tip{headers.Extend(12)};
    // The median covers the last 11 blocks, heights 2 to 12, so it is the time of block 7: five
    // spacings, or 3000 seconds, before the tip.
    const int64_t mtp{tip->MedianTimePast()};
    // Each lock is a height and a time, both the last at which the transaction is still barred. To
    // pass, the height must be below that of the next block and the time below the tip's median
    // time; -1 stands for no lock.
    struct Case {
        LockPair lock;
        bool pass;
    };
    const Case cases[]{
        {{-1, -1}, true},
        {{12, mtp - 1}, true},
        {{13, mtp - 1}, false}, // the next block is 13: a lock height of 13 still holds
        {{12, mtp}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(SequenceLocksPassAtTip(tip, c.lock), c.pass) << c.lock.first;
}

TEST(ChainstateManagerTest, BlockIndexCheckSamplingAndGathering)
{
    // Forked at the statement, so the parent alone owns and removes the scratch directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    ChainstateManagerHarness h{"csm_check"};
    auto opts{h.Options()};
    opts.check_block_index = 0;
    ChainstateManager& never{h.Start(std::move(opts))};
    // Asked many times, since an interval above 1 would make the answer vary: 0 must never say
    // yes, and 1 must always do so.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(never.ShouldCheckBlockIndex());

    ChainstateManager& always{h.Start()}; // regtest: every call
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(always.ShouldCheckBlockIndex());
    HeaderChain headers{always, h.Params()};
    {
        // The lock is held for this one step only, so CheckBlockTree is called without it.
        MutexLockScope lock{cs_main};
        always.InitializeChainstate(nullptr);
    }
    always.CheckBlockTree(); // genesis alone before the first activation
    // The chain still has no tip, and in that state the check tolerates no entry besides genesis.
    // A second header is enough to make it abort.
    headers.Extend(1);
    EXPECT_DEATH(always.CheckBlockTree(), "entries.size\\(\\) <= 1");
}

TEST(ChainstateManagerTest, AlertNotifyRunsTheCommandWithASafeQuotedMessage)
{
    ScratchDirectory dir{"alertnotify"};
    const fs::path out{dir.path() / "alert.txt"};
    ArgsManager args;
    // The %s is replaced by the message, and the shell writes the output to a file that the test
    // can read back.
    ParseManagerArgs(args, {"-alertnotify=echo %s > " + out.string()});
    AlertNotify(args, "Warning: $(touch pwned) 'quoted'; `x`");
    std::string text;
    // The command runs in the background, so the file is polled, 500 times 10 ms or about 5
    // seconds at most. While it is missing or empty, text stays empty; if that never changes, the
    // comparison below fails and the test doesn't hang.
    for (int i = 0; i < 500 && text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
        std::ifstream file{out};
        std::getline(file, text);
    }
    // Dollar sign, single quotes and backticks are dropped from the message. The parentheses and
    // the semicolon stay and arrive as plain text because the whole message is quoted.
    EXPECT_EQ(text, "Warning: (touch pwned) quoted; x");
    // Had the shell run the text in the parentheses, this file would now exist in the working
    // directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    ArgsManager none;
    ParseManagerArgs(none, {});
    AlertNotify(none, "nothing runs"); // no command: nothing to do
}

} // namespace
