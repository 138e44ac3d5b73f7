/*
 * Loads and verifies a node's block index and coins database from data directories that a
 * restartable node has just written. The usual path is to start a node, add a few blocks, stop it,
 * alter the directory, then load it again and compare the status and message with the expected
 * ones. Failure cases sit in tables whose optional hooks run at fixed points of that path: changes
 * made through open databases come before the stop, changes to the files after it. The log tests
 * run the load in a child process and match what it writes to standard error.
 */
#include <chain.h>
#include <chainparams.h>
#include <dbwrapper.h>
#include <kernel/blocktreedb.h>
#include <serialize.h>
#include <node/blockmanager_args.h>
#include <node/chainstate.h>
#include <test/util/chainstate_harness.h>
#include <test/util/log_to_stderr.h>
#include <test/util/restartable_node.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using node::ChainstateLoadOptions;
using node::ChainstateLoadStatus;

// XOR with a value other than zero changes the byte whatever it held: 0x00 becomes 0x5a and 0x5a
// becomes 0x00. A failed ASSERT returns from this helper only, so the caller runs on and fails
// later at its own checks.
void FlipByte(const fs::path& file, long offset)
{
    std::FILE* f{std::fopen(file.c_str(), "r+b")};
    ASSERT_NE(f, nullptr) << file;
    ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
    const int c{std::fgetc(f)};
    ASSERT_NE(c, EOF);
    // Needed twice over: the read moved the position one byte on, and C demands a seek between
    // reading and writing on a stream opened for update.
    ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
    ASSERT_NE(std::fputc(c ^ 0x5a, f), EOF);
    // Buffered output may reach the file only on closing, so a write error can first show up here.
    ASSERT_EQ(std::fclose(f), 0);
}

// Loading alone activates nothing. Genesis is indexed with its data, yet the active chain has no
// tip and the coins view names no best block until a first activation.
TEST(LoadChainstateTest, FreshDirectoryStoresGenesisAndLoadsNoTip)
{
    test::RestartableNode node{"load_fresh"};
    const auto [status, message]{node.Load()};
    ASSERT_EQ(status, ChainstateLoadStatus::Success);
    EXPECT_TRUE(message.empty());
    {
        MutexLockScope lock{cs_main};
        ChainstateManager& chainman{node.Manager()};
        ASSERT_EQ(chainman.m_chainstates.size(), 1u);
        const CBlockIndex* genesis{chainman.m_blockman.LookupBlockIndex(node.Params().GenesisBlock().GetHash())};
        ASSERT_NE(genesis, nullptr);
        EXPECT_TRUE(genesis->nStatus & BLOCK_HAVE_DATA);
        EXPECT_EQ(chainman.m_best_header, genesis);
        EXPECT_EQ(node.State().m_chain.Tip(), nullptr);
        EXPECT_TRUE(node.State().CoinsTip().GetBestBlock().IsNull());
        // Genesis waits as the only candidate for the first activation.
        EXPECT_EQ(node.State().setBlockIndexCandidates.size(), 1u);
    }
    // An empty chain gives verification nothing to object to, so it succeeds, and up to here no
    // new tip has been announced.
    EXPECT_EQ(node.Verify().first, ChainstateLoadStatus::Success);
    EXPECT_TRUE(node.notifications.block_tips.empty());
}

TEST(LoadChainstateTest, RestartReachesTheSameTipAndUtxoSet)
{
    test::RestartableNode node{"load_restart"};
    node.Start();
    node.Grow(test::COINBASE_MATURITY + 20);
    // Kept as a hash instead of an index pointer, because the restarted node is compared through
    // index entries of its own.
    const uint256 tip{node.Tip()->GetBlockHash()};
    const uint256 utxo{node.UtxoHash()};
    node.Stop();

    // The second round loads what the first restart left behind, so a load or stop that altered
    // the stored state would show there.
    for (int restart = 0; restart < 2; ++restart) {
        // Emptied so that the comparison below sees only this start, which has to announce exactly
        // one tip, the loaded one.
        node.notifications.block_tips.clear();
        node.Start(ChainstateLoadOptions{.check_blocks = 0, .check_level = 4});
        MutexLockScope lock{cs_main};
        const CBlockIndex* loaded{node.State().m_chain.Tip()};
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->GetBlockHash(), tip);
        EXPECT_EQ(node.Manager().m_best_header, loaded);
        EXPECT_EQ(node.notifications.block_tips, std::vector<int>{loaded->nHeight});
        // The loaded chain ranks first among equal-work candidates.
        for (const CBlockIndex* e{loaded}; e; e = e->pprev) EXPECT_EQ(e->nSequenceId, 0);
        EXPECT_EQ(test::UtxoSetHash(node.State()), utxo);
        node.Stop();
    }
}

// With the block index and the coins database both wiped, loading succeeds but leaves even genesis
// out of the index, unlike a fresh directory, where it is stored at once.
TEST(LoadChainstateTest, PendingReindexLoadsNothingAndVerificationSkipsIt)
{
    test::RestartableNode node{"load_reindex"};
    node.Start();
    node.Extend(3);
    node.Stop();

    const ChainstateLoadOptions reindex{.wipe_coins_db = true};
    const auto [status, message]{node.Load(reindex, /*wipe_block_index=*/true)};
    ASSERT_EQ(status, ChainstateLoadStatus::Success) << message.source_text;
    {
        MutexLockScope lock{cs_main};
        EXPECT_FALSE(node.Manager().m_blockman.m_files_indexed);
        EXPECT_TRUE(node.Manager().m_blockman.m_block_index.empty());
        EXPECT_EQ(node.State().m_chain.Tip(), nullptr);
        EXPECT_TRUE(node.State().CoinsTip().GetBestBlock().IsNull());
    }
    // Verify gets the same options as Load, so it is told of the wipe as well. There is no tip to
    // check, and that counts as success.
    EXPECT_EQ(node.Verify(reindex).first, ChainstateLoadStatus::Success);
}

/** A database key: a prefix byte and a hash. */
struct PrefixedHashKey {
    // Written first, so it decides which group of records the key sorts into. The tests below use
    // 'b' in the block index and 'c' in the coins database.
    uint8_t prefix;
    uint256 hash;
    // Gives 33 bytes, the prefix and then the 32 of the hash, with no length or padding between
    // them.
    SERIALIZE_METHODS(PrefixedHashKey, obj) { READWRITE(obj.prefix, obj.hash); }
};

/** One way a data directory can be unusable, and what loading says about it. */
struct LoadFailureCase {
    // Shown by SCOPED_TRACE when an expectation fails, which is how a failing row of the table is
    // found.
    const char* name;
    //! Runs on the running node before it stops.
    std::function<void(test::RestartableNode&)> while_running;
    //! Runs on the stopped node's directory.
    std::function<void(test::RestartableNode&)> when_stopped;
    ChainstateLoadStatus status;
    // Expected as source text and as localized text alike. "{dir}" stands for the data directory,
    // whose path is known only at run time.
    std::string message;
};

TEST(LoadChainstateTest, DirectoryOfAnotherNetworkIsIncompatible)
{
    // Test-network blocks have real proof of work, so only its genesis block is stored.
    test::RestartableNode node{"load_network", CChainParams::ForTestnet()};
    ASSERT_EQ(node.Load().first, ChainstateLoadStatus::Success);
    node.Stop();
    // Same directory, other parameters: the index now holds a genesis block, but not the one the
    // main network asks for.
    node.UseParams(CChainParams::ForMain());
    const auto [status, message]{node.Load()};
    EXPECT_EQ(status, ChainstateLoadStatus::IncompatibleDatabase);
    EXPECT_EQ(message.source_text, "Incorrect or no genesis block found. Wrong datadir for network?");
}

// The hooks are std::function objects. An empty pair of braces in the table leaves one unset, and
// the loop tests for that before calling it.
TEST(LoadChainstateTest, EveryUnusableDatabaseGetsItsStatusAndMessage)
{
    const auto coins_dir{[](test::RestartableNode& node) { return node.DataDir() / "chainstate"; }};
    // The order of the cases carries no meaning, as each gets a node of its own. In the first, the
    // shutdown request is already pending when Load begins; an interruption is no fault of the
    // data, so its message is empty.
    const std::vector<LoadFailureCase> cases{
        {"interrupted", {}, [](test::RestartableNode& node) { node.interrupt.SignalShutdownRequest(); },
         ChainstateLoadStatus::Interrupted, ""},
        {"unreadable index",
         [](test::RestartableNode& node) {
             // The key looks like that of a block index entry, but the value is a single byte, too
             // short to be read back as one.
             node.Manager().m_blockman.TreeDB().WriteValue(PrefixedHashKey{'b', uint256::ONE}, uint8_t{7},
                                                           /*fSync=*/true);
         },
         {}, ChainstateLoadStatus::Failure, "Error loading block database"},
        {"block file missing", {},
         [](test::RestartableNode& node) { fs::remove(node.DataDir() / "blocks" / "blk00000.dat"); },
         ChainstateLoadStatus::Failure, "Error loading block database"},
        {"pruned files without prune mode",
         [](test::RestartableNode& node) { node.Manager().m_blockman.TreeDB().StoreFlag("prunedblockfiles", true); },
         {}, ChainstateLoadStatus::Failure,
         "You need to rebuild the database using -reindex to go back to unpruned mode.  This will redownload the "
         "entire blockchain"},
        {"coins database unopenable", {},
         [=](test::RestartableNode& node) {
             // LevelDB refuses a database whose current manifest is missing.
             std::FILE* f{std::fopen((coins_dir(node) / "CURRENT").c_str(), "w")};
             ASSERT_NE(f, nullptr);
             // The newline matters: LevelDB rejects a CURRENT file that does not end in one with a
             // different error, and the expected message would not match.
             std::fputs("MANIFEST-999999\n", f);
             std::fclose(f);
         },
         ChainstateLoadStatus::Failure,
         "Error opening coins database.\nFatal LevelDB error: Corruption: CURRENT points to a non-existent file: "
         "NotFound: {dir}/chainstate/MANIFEST-999999: No such file or directory"},
        {"legacy coins records", {},
         [=](test::RestartableNode& node) {
             // LevelDB lets one owner at a time open a database, so this works only on a stopped
             // node. The handle closes at the end of the hook, before Load needs the directory.
             CDBWrapper db{DBParams{.db_path = coins_dir(node), .cache_size_bytes = 1 << 20}};
             // One record under this prefix is enough for the whole database to be refused as an
             // old format.
             db.WriteValue(PrefixedHashKey{'c', uint256::ONE}, uint8_t{0}, /*fSync=*/true);
         },
         ChainstateLoadStatus::IncompatibleDatabase,
         "Unsupported chainstate database format found. Please restart with -reindex-chainstate. This will rebuild "
         "the chainstate database."},
        {"one head block", {},
         [=](test::RestartableNode& node) { test::SetFlushHeads(coins_dir(node), {uint256::ONE}); },
         ChainstateLoadStatus::Failure,
         "Unable to replay blocks. You will need to rebuild the database using -reindex-chainstate."},
        {"three head blocks", {},
         [=](test::RestartableNode& node) {
             // Replaying an interrupted coins write needs a pair of heads, the state being written
             // and the one it started from. One and three are tried because they lie on either
             // side of that.
             test::SetFlushHeads(coins_dir(node), {uint256::ONE, uint256::ONE, uint256::ONE});
         },
         ChainstateLoadStatus::Failure,
         "Unable to replay blocks. You will need to rebuild the database using -reindex-chainstate."},
        {"best block not in the index", {},
         [=](test::RestartableNode& node) { test::SetCoinsBestBlock(coins_dir(node), uint256::ONE); },
         ChainstateLoadStatus::Failure, "Error initializing block database"},
        {"tip stored without witness checks",
         [](test::RestartableNode& node) {
             // Guards the active chain and the status bits of its entries.
             MutexLockScope lock{cs_main};
             CBlockIndex* tip{node.State().m_chain.Tip()};
             tip->nStatus &= ~uint32_t{BLOCK_STORED_WITH_WITNESS};
             // Only entries marked dirty are written out. Without this the cleared flag would
             // exist in memory alone and be gone after the restart.
             node.Manager().m_blockman.m_dirty_entries.insert(tip);
         },
         {}, ChainstateLoadStatus::Failure,
         strprintf("Witness data for blocks after height %d requires validation. Please restart with -reindex.",
                   CChainParams::ForRegtest({})->GetConsensus().segwitActivationHeight)},
    };
    // A new node per case keeps the damage of one from reaching the next. The three blocks give it
    // a tip above genesis and coins to load.
    for (const LoadFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::RestartableNode node{"load_failure"};
        node.Start();
        node.Extend(3);
        // Has to come before Stop, as these hooks use the open databases and the index in memory.
        if (c.while_running) c.while_running(node);
        node.Stop();
        if (c.when_stopped) c.when_stopped(node);

        const auto [status, message]{node.Load()};
        std::string expected{c.message};
        // The placeholder is five characters long, hence the 5 below. Messages without it yield
        // npos and stay as they are.
        if (const size_t at{expected.find("{dir}")}; at != std::string::npos) {
            expected.replace(at, 5, fs::PathToUtf8(node.DataDir()));
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(message.source_text, expected);
        EXPECT_EQ(message.localized_text, expected);
        node.Drop();
    }
}

// Corruption and missing files are damage that a rebuild can mend, so they give Failure. Denied
// access, a full disk or a read-only file system would stop the rebuild too, so they give
// FatalFailure.
TEST(LoadChainstateTest, DatabaseErrorsAreNamedAndARebuildOfferedOnlyWhereItCanHelp)
{
    const std::vector<std::pair<std::string, ChainstateLoadStatus>> cases{
        {"Fatal LevelDB error: Corruption: bad block", ChainstateLoadStatus::Failure},
        {"Fatal LevelDB error: IO error: /d/000005.ldb: No such file or directory", ChainstateLoadStatus::Failure},
        {"Fatal LevelDB error: IO error: /d/CURRENT: Permission denied", ChainstateLoadStatus::FatalFailure},
        {"Fatal LevelDB error: IO error: /d/000006.log: No space left on device", ChainstateLoadStatus::FatalFailure},
        {"Fatal LevelDB error: IO error: /d/LOCK: Read-only file system", ChainstateLoadStatus::FatalFailure},
    };
    for (const auto& [error, status] : cases) {
        SCOPED_TRACE(error);
        const auto [got, message]{node::DatabaseLoadFailure({"Error opening coins database"}, error)};
        EXPECT_EQ(got, status);
        // The database's own words follow the headline after a newline, whichever status was
        // chosen.
        EXPECT_EQ(message.source_text, "Error opening coins database.\n" + error);
    }
}

/** A state of a loaded directory and what start-up verification says about it. */
struct VerifyCase {
    const char* name;
    //! Runs on the stopped node, then on the loaded one.
    std::function<void(test::RestartableNode&)> before_load;
    // Can rely on a loaded tip, which the clock hooks read.
    std::function<void(test::RestartableNode&)> before_verify;
    // Passed to Verify alone; Load runs with its defaults.
    ChainstateLoadOptions options;
    ChainstateLoadStatus status;
    std::string message;
};

TEST(VerifyChainstateAtStartupTest, EachOutcomeGetsItsStatusAndMessage)
{
    // Returns a hook instead of setting the clock at once, since the tip's time can be read only
    // after loading. With 7200 the clock stands exactly two hours behind the tip, which is still
    // accepted; 7201 is one second too many.
    const auto clock_behind_tip{[](int64_t seconds) {
        return [=](test::RestartableNode& node) { SetMockTimeSeconds(node.Tip()->GetBlockTime() - seconds); };
    }};
    // Used as a before_load hook, so that the node is loaded with the tiny budget already in
    // place.
    const auto small_coins_cache{[](test::RestartableNode& node) { node.cache_sizes.coins = 1; }};
    const std::vector<VerifyCase> cases{
        {"healthy", {}, {}, {.check_blocks = 0, .check_level = 4}, ChainstateLoadStatus::Success, ""},
        {"tip two hours ahead", {}, clock_behind_tip(7200), {}, ChainstateLoadStatus::Success, ""},
        {"tip further ahead", {}, clock_behind_tip(7201), {}, ChainstateLoadStatus::Failure,
         "The block database contains a block which appears to be from the future. This may be due to your "
         "computer's date and time being set incorrectly. Only rebuild the block database if you are sure that your "
         "computer's date and time are correct"},
        {"corrupt tip block", {},
         [](test::RestartableNode& node) {
             // Inside the stored header: the block's hash no longer matches its entry.
             const FlatFilePos pos{[&] {
                 // Held just long enough to copy the position out; the file is changed without the
                 // lock.
                 MutexLockScope lock{cs_main};
                 return node.Tip()->GetBlockPos();
             }()};
             // A header begins with 4 version bytes and the 32-byte hash of the previous block, so
             // offset 20 falls inside that hash. The change comes after Load, which leaves it to
             // verification, reading the block back, to notice.
             FlipByte(node.DataDir() / "blocks" / "blk00000.dat", static_cast<long>(pos.nPos) + 20);
         },
         {}, ChainstateLoadStatus::Failure, "Corrupted block database detected"},
        {"interrupted", {}, [](test::RestartableNode& node) { node.interrupt.SignalShutdownRequest(); }, {},
         ChainstateLoadStatus::Interrupted, "Block verification was interrupted"},
        // A coins cache budget too small for any throw-away cache skips level 3.
        {"level 3 skipped", small_coins_cache, {}, {}, ChainstateLoadStatus::Success, ""},
        {"level 3 skipped, full verification required", small_coins_cache, {}, {.full_verification_required = true},
         ChainstateLoadStatus::InsufficientDbCache, "Insufficient dbcache for block verification"},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::RestartableNode node{"verify"};
        node.Start();
        node.Extend(3);
        node.Stop();
        if (c.before_load) c.before_load(node);
        // Loading has to succeed for all rows, so that the outcome compared below belongs to
        // verification alone.
        ASSERT_EQ(node.Load().first, ChainstateLoadStatus::Success);
        if (c.before_verify) c.before_verify(node);
        const auto [status, message]{node.Verify(c.options)};
        // The mocked clock is global. Zero turns it off again before the next case starts a node.
        SetMockTimeSeconds(0);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(message.source_text, c.message);
        EXPECT_EQ(message.localized_text, c.message);
    }
}

/** Network parameters with a default minimum chain work above zero. */
class MinimumWorkParams : public CChainParams
{
public:
    // Copies the base parameters and changes the copy, so the object passed in keeps its own
    // minimum.
    explicit MinimumWorkParams(const CChainParams& base) : CChainParams{base}
    {
        // Sets the lowest byte only, so the value prints as zeros followed by 40. A configured
        // minimum of 1 lies below it, which is what the last log test needs.
        consensus.nMinimumChainWork = uint256{uint8_t{0x40}};
    }
};

/** Loads a fresh directory in a child whose log goes to standard error. */
void LoadLogging(test::RestartableNode& node)
{
    // Comes before Load, or the settings logged while loading would miss the stream that the
    // parent matches.
    StartLoggingToStderr();
    const bool loaded{node.Load().first == ChainstateLoadStatus::Success};
    // The child ends without destructors; its directory must not stay behind.
    node.Drop();
    fs::remove_all(node.DataDir());
    // The exit code is the only result the parent gets besides the log text: 0 for a successful
    // load, which the tests require, and 1 otherwise.
    std::_Exit(loaded ? 0 : 1);
}

TEST(LoadChainstateTest, LogsTheSignatureAndPruneSettings)
{
    // This style runs the child as a newly started process instead of a bare fork, which would
    // carry over the calling thread alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        test::RestartableNode node{"load_log_manual"};
        node.configure_blocks = [](kernel::BlockManagerOpts& o) { o.prune_target_bytes = node::PRUNE_TARGET_MANUAL; };
        // One pattern covers several messages, so it fixes their order too: signatures first, then
        // minimum work, then pruning.
        EXPECT_EXIT(LoadLogging(node), testing::ExitedWithCode(0),
                    "Validating signatures for all blocks\\..*Setting nMinimumChainWork=0+\n.*Block pruning enabled. "
                    "Use RPC call pruneblockchain\\(height\\) to manually prune block and undo files\\.");
    }
    {
        test::RestartableNode node{"load_log_target"};
        // 1 << 30 bytes are 1073741824, which the log shows as 1024 MiB.
        node.configure_blocks = [](kernel::BlockManagerOpts& o) { o.prune_target_bytes = uint64_t{1} << 30; };
        node.configure = [](ChainstateManagerOptions& o) { o.assumed_valid_block = uint256::ONE; };
        EXPECT_EXIT(LoadLogging(node), testing::ExitedWithCode(0),
                    "Assuming ancestors of block 0+1 have valid signatures\\..*Prune configured to target 1024 MiB on "
                    "disk for block and undo files\\.");
    }
    {
        test::RestartableNode node{"load_log_work", std::make_unique<MinimumWorkParams>(*CChainParams::ForRegtest({}))};
        // A minimum of 1 is under the default of hexadecimal 40, so two lines are due: the value
        // in use and the warning that it is below the default.
        node.configure = [](ChainstateManagerOptions& o) { o.minimum_chain_work = arith_uint256{1}; };
        EXPECT_EXIT(LoadLogging(node), testing::ExitedWithCode(0),
                    "Setting nMinimumChainWork=0+1\n.*nMinimumChainWork set below default value of 0+40\n");
    }
}

} // namespace
