/*
 * Checks the on-disk coin database through real LevelDB files in a scratch directory. Write stacks
 * a cache on the database, changes coins, sets the best block and flushes, and that flush is what
 * the database splits into batches. While a write is unfinished, stored head markers name its
 * target and its old head and the best block reads as null; the final batch swaps them for the new
 * best block. Death tests stop a process between batches so that the parent can inspect what
 * remains. Other tests cover damaged records, cache resizing, background compaction and its
 * option.
 */
#include <txdb.h>

#include <common/args.h>
#include <test/util/args_test_util.h>
#include <test/util/coins_test_util.h>
#include <test/util/log_to_stderr.h>

#include <gtest/gtest.h>

#include <leveldb/db.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const uint256 BLOCK_A{uint8_t{0xa}}, BLOCK_B{uint8_t{0xb}}, BLOCK_C{uint8_t{0xc}};

// Every key of a closed database as stored, read with LevelDB itself.
std::vector<std::string> RawKeys(const fs::path& path)
{
    leveldb::DB* db{nullptr};
    EXPECT_TRUE(leveldb::DB::Open(leveldb::Options{}, fs::PathToUtf8(path), &db).ok());
    std::vector<std::string> keys;
    std::unique_ptr<leveldb::Iterator> it{db->NewIterator({})};
    for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
    // LevelDB requires its iterators to be gone before the database is deleted.
    it.reset();
    delete db;
    return keys;
}

std::string CoinKeyBytes(const COutPoint& outpoint)
{
    std::string key{"C"};
    key.append(reinterpret_cast<const char*>(outpoint.hash.data()), 32);
    key.push_back(static_cast<char>(outpoint.n)); // the VarInt of an index below 128
    return key;
}

class CoinsDBTest : public ::testing::Test
{
protected:
    ScratchDirectory m_dir{"txdb"};

    // Each call names the same directory and keeps what is there, so a test can close the database
    // and open it again to see what was stored.
    DBParams Params(bool in_memory = false) const
    {
        return {.db_path = m_dir.path() / "chainstate", .cache_size_bytes = 1 << 20, .in_memory = in_memory,
                .wipe_existing = false, .obfuscate_values = true, .compact_on_open = false};
    }

    // A batch_bytes of 1 sends each coin change out as a partial batch of its own. A crash_ratio
    // of 1 ends the process after the first partial batch, and 0 turns that off.
    std::unique_ptr<CCoinsViewDB> Open(size_t batch_bytes = CoinsViewOptions::DEFAULT_DB_BATCH_SIZE, int crash_ratio = 0,
                                       bool in_memory = false) const
    {
        return std::make_unique<CCoinsViewDB>(Params(in_memory), CoinsViewOptions{batch_bytes, crash_ratio});
    }

    // Ends a re-executed death-test child, which has a scratch directory of its own.
    [[noreturn]] void ExitCleanly(int status) const
    {
        // std::_Exit runs no destructors, so the directory has to be removed by hand.
        fs::remove_all(m_dir.path());
        std::_Exit(status);
    }

    // Adds coins first..first+count-1 (value = number), spends those in spend, writes at block.
    static void Write(CCoinsView& db, uint32_t first, uint32_t count, const std::vector<uint32_t>& spend, const uint256& block)
    {
        // Spends come after additions, so a number in both lists is created and spent within one
        // flush. The best block is set before Flush because it is written along with the coins.
        CCoinsViewCache cache{&db};
        for (uint32_t i = first; i < first + count; ++i) cache.AddCoin(TestOutPoint(i), TestCoin(i), false);
        for (uint32_t i : spend) cache.SpendCoin(TestOutPoint(i));
        cache.SetBestBlock(block);
        cache.Flush();
    }
};

} // namespace

TEST_F(CoinsDBTest, OneBatchWriteLeavesOnlyTheBestBlockAndTheCoins)
{
    {
        auto db{Open()};
        EXPECT_TRUE(db->GetBestBlock().IsNull());
        EXPECT_TRUE(db->GetFlushHeads().empty());
        Write(*db, 0, 3, {}, BLOCK_A);
        EXPECT_EQ(db->GetBestBlock(), BLOCK_A);
        EXPECT_TRUE(db->GetFlushHeads().empty());
        EXPECT_EQ(db->GetCoin(TestOutPoint(2))->out, TestCoin(2).out);
        EXPECT_TRUE(db->HaveCoin(TestOutPoint(1)));
        EXPECT_FALSE(db->GetCoin(TestOutPoint(3)));
        // Spent coins are erased keys; a spend of an absent key is harmless.
        CCoinsViewCache cache{db.get()};
        EXPECT_TRUE(cache.SpendCoin(TestOutPoint(1)));
        // Puts the coin in as a dirty entry, so its spend is flushed as an erase of a key the
        // database never held.
        cache.EmplaceDirtyCoin(TestOutPoint(9), TestCoin(9));
        EXPECT_TRUE(cache.SpendCoin(TestOutPoint(9)));
        cache.SetBestBlock(BLOCK_B);
        cache.Flush();
        EXPECT_FALSE(db->HaveCoin(TestOutPoint(1)));
        EXPECT_FALSE(db->HaveCoin(TestOutPoint(9)));
    }
    // The length 15 is given because the first key contains a zero byte, which would otherwise end
    // the string. No head marker is left, and coins 1 and 9 have no key.
    const std::vector<std::string> expected{std::string{"\x0e\x00obfuscate_key", 15}, "B", CoinKeyBytes(TestOutPoint(0)),
                                            CoinKeyBytes(TestOutPoint(2))};
    EXPECT_EQ(RawKeys(m_dir.path() / "chainstate"), expected);
}

TEST_F(CoinsDBTest, TinyBatchesReachTheSameState)
{
    for (const size_t batch_bytes : {size_t{1}, CoinsViewOptions::DEFAULT_DB_BATCH_SIZE}) {
        // Each round gets its own directory, as Params would point both at the same one. It is
        // declared before the database, which is therefore closed before the files go.
        ScratchDirectory dir{"txdb_batches"};
        DBParams params{Params()};
        params.db_path = dir.path() / "chainstate";
        CCoinsViewDB db{params, CoinsViewOptions{batch_bytes, 0}};
        Write(db, 0, 50, {}, BLOCK_A);
        Write(db, 50, 10, {3, 4, 55}, BLOCK_B);
        EXPECT_EQ(db.GetBestBlock(), BLOCK_B);
        EXPECT_TRUE(db.GetFlushHeads().empty());
        auto cursor{db.Cursor()};
        EXPECT_EQ(cursor->GetBestBlock(), BLOCK_B);
        size_t n{0};
        for (; cursor->Valid(); cursor->Next()) {
            COutPoint key;
            Coin coin;
            ASSERT_TRUE(cursor->GetKey(key));
            ASSERT_TRUE(cursor->GetValue(coin));
            // A test coin's value is its number, so the outpoint can be rebuilt from the value and
            // compared with the key.
            EXPECT_EQ(key, TestOutPoint(static_cast<uint32_t>(coin.out.nValue)));
            ++n;
        }
        // 50 coins plus 10 new ones, less the three spent: 3 and 4 from the first write, 55 from
        // the second.
        EXPECT_EQ(n, 57U);
    }
}

TEST_F(CoinsDBTest, PartialBatchesAreLogged)
{
    // This style runs the test again in a new process with its own directory, hence ExitCleanly.
    // Two coins with a limit of 1 give two partial batches, and a final one follows them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            LoggerInstance().SwitchOnCategory("coindb");
            Write(*Open(1), 0, 2, {}, BLOCK_A);
            ExitCleanly(0);
        },
        ::testing::ExitedWithCode(0),
        "Writing partial batch of 0.00 MiB\n.*Writing partial batch of 0.00 MiB\n.*Writing final batch of 0.00 MiB\n"
        ".*Committed 2 changed transaction outputs \\(out of 2\\) to coin database");
}

// A write that stops between two batches leaves the two heads to replay
// between; a second open finds them and may only go on towards the same head.
TEST_F(CoinsDBTest, HeadMarkersSurviveAnInterruptionBetweenBatches)
{
    // The crash simulation ends the process after the first partial batch.
    // The fast style forks, so the child writes into this test's directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The database is a temporary that closes at the end of its statement, so parent and child
    // never hold LevelDB's lock together. Exit code 1 is reached only if the simulated crash does
    // not happen, and then the test fails.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            Write(*Open(1, 1), 0, 20, {}, BLOCK_A);
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(CoinsViewOptions::SIMULATED_CRASH_EXIT_CODE), "Simulating a crash. Goodbye.");
    // The target comes first and the old head second.
    EXPECT_EQ(Open()->GetFlushHeads(), (std::vector<uint256>{BLOCK_A, uint256{}})) << "a new database has no old head";
    // Repeating the whole write towards the recorded target finishes it and clears the markers.
    Write(*Open(), 0, 20, {}, BLOCK_A);
    EXPECT_TRUE(Open()->GetFlushHeads().empty());

    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            Write(*Open(1, 1), 20, 20, {0, 1, 2}, BLOCK_B);
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(CoinsViewOptions::SIMULATED_CRASH_EXIT_CODE), "Simulating a crash. Goodbye.");

    {
        auto db{Open()};
        // With the coins between two blocks, neither can be named as best, so callers have to ask
        // for the heads instead.
        EXPECT_TRUE(db->GetBestBlock().IsNull());
        EXPECT_EQ(db->GetFlushHeads(), (std::vector<uint256>{BLOCK_B, BLOCK_A}));
        EXPECT_TRUE(db->HaveCoin(TestOutPoint(5))) << "old coins are still in place";
        // The first batch held the markers and exactly one coin change.
        EXPECT_EQ(db->HaveCoin(TestOutPoint(20)) + !db->HaveCoin(TestOutPoint(0)) + !db->HaveCoin(TestOutPoint(1)) +
                      !db->HaveCoin(TestOutPoint(2)),
                  1);
    }

    // Stopping again on the way to the same head keeps the original old head.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            Write(*Open(1, 1), 20, 20, {0, 1, 2}, BLOCK_B);
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(CoinsViewOptions::SIMULATED_CRASH_EXIT_CODE), "Simulating a crash. Goodbye.");
    // The best block was already null when that run began, so the old head had to come from the
    // stored markers. Taking it from the best block would have lost BLOCK_A.
    EXPECT_EQ(Open()->GetFlushHeads(), (std::vector<uint256>{BLOCK_B, BLOCK_A}));

    // Any other head cannot be reached from a half-written set.
    EXPECT_DEATH(
        {
            StartLoggingToStderr();
            Write(*Open(), 100, 1, {}, BLOCK_C);
        },
        "The coins database detected an inconsistent state, likely due to a previous crash or shutdown. You will need to "
        "restart quendald with the -reindex-chainstate or -reindex configuration option.\n.*old_heads\\[0\\] == hashBlock");

    // Replaying the same changes towards the recorded head completes the move.
    auto db{Open()};
    EXPECT_EQ(db->GetFlushHeads(), (std::vector<uint256>{BLOCK_B, BLOCK_A})) << "the refused write changed nothing";
    EXPECT_FALSE(db->HaveCoin(TestOutPoint(100)));
    // Replay may meet coins already added or erased by the interrupted runs. Both changes can be
    // repeated, so no record of finished batches is needed.
    Write(*db, 20, 20, {0, 1, 2}, BLOCK_B);
    EXPECT_EQ(db->GetBestBlock(), BLOCK_B);
    EXPECT_TRUE(db->GetFlushHeads().empty());
    // Coins 0 to 2 were spent; 3 to 19 come from the first write and 20 to 39 from the second.
    for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(db->HaveCoin(TestOutPoint(i)), i > 2) << i;
}

TEST_F(CoinsDBTest, CursorOnAnEmptyDatabase)
{
    auto db{Open()};
    auto cursor{db->Cursor()};
    EXPECT_FALSE(cursor->Valid());
    EXPECT_TRUE(cursor->GetBestBlock().IsNull());
    COutPoint key;
    // On an invalid cursor GetKey reports failure, so the key must not be used.
    EXPECT_FALSE(cursor->GetKey(key));
    EXPECT_EQ(db->EstimateDiskSize(), 0U);
}

namespace {

// Writes its bytes with no length in front, unlike a serialized vector, so a test can place a
// record under an exact key.
struct RawKey {
    std::vector<uint8_t> bytes;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{bytes}));
    }
};

} // namespace

TEST_F(CoinsDBTest, UndecodableRecordsReadAsAbsentAndLegacyRecordsAreDetected)
{
    Write(*Open(), 0, 3, {}, BLOCK_A);
    EXPECT_FALSE(Open()->HasLegacyCoinRecords()) << "B, C, H and the key record are no legacy records";
    {
        // Opened on the same files with the same parameters, and closed at the end of this scope
        // before the coin database opens them again.
        CDBWrapper raw{Params()};
        std::vector<uint8_t> bad_coin{'C'};
        const COutPoint bad{TestOutPoint(1, 1)};
        bad_coin.insert(bad_coin.end(), bad.hash.begin(), bad.hash.end());
        bad_coin.push_back(1);
        raw.WriteValue(RawKey{bad_coin}, uint8_t{0x80}); // a VarInt cut short
        std::vector<uint8_t> legacy(33, 0);
        legacy[0] = 'c';
        raw.WriteValue(RawKey{legacy}, uint8_t{0});
    }
    auto db{Open()};
    EXPECT_TRUE(db->HasLegacyCoinRecords());
    EXPECT_TRUE(db->HaveCoin(TestOutPoint(1, 1))) << "HaveCoin does not decode the value";
    // A value that cannot be decoded looks just like a missing coin here, so HaveCoin and GetCoin
    // can disagree on the same outpoint.
    EXPECT_FALSE(db->GetCoin(TestOutPoint(1, 1)));

    auto cursor{db->Cursor()};
    size_t good{0}, bad{0};
    // The undecodable record does not end the walk. The legacy record is not visited, which leaves
    // the three written coins and the bad one.
    for (; cursor->Valid(); cursor->Next()) {
        Coin coin;
        cursor->GetValue(coin) ? ++good : ++bad;
    }
    EXPECT_EQ(good, 3U);
    EXPECT_EQ(bad, 1U);
}

TEST_F(CoinsDBTest, ResizeCacheKeepsTheRecords)
{
    // An in-memory database has no files to reload from, so the second round would fail if
    // resizing dropped its contents.
    for (const bool in_memory : {false, true}) {
        auto db{Open(CoinsViewOptions::DEFAULT_DB_BATCH_SIZE, 0, in_memory)};
        Write(*db, 0, 5, {}, BLOCK_A);
        db->ResizeCache(4 << 20);
        EXPECT_EQ(db->GetBestBlock(), BLOCK_A);
        EXPECT_TRUE(db->HaveCoin(TestOutPoint(4)));
    }
}

TEST_F(CoinsDBTest, CompactionRunsInTheBackgroundUnderItsThreadName)
{
    // A fresh process keeps the compaction thread out of a forked copy of this one. The child
    // exits with 3 if a coin is lost, and closes the database before its directory is removed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            LoggerInstance().m_log_threadnames = true;
            LoggerInstance().SwitchOnCategory("coindb");
            auto db{Open()};
            Write(*db, 0, 2000, {}, BLOCK_A);
            const std::shared_future<void> compaction{db->CompactFull()};
            db->ResizeCache(2 << 20); // never at the same time as the compaction
            compaction.wait();
            const bool kept{db->HaveCoin(TestOutPoint(1999))};
            db.reset();
            ExitCleanly(kept ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "\\[utxocompact\\] \\[coindb\\] Starting chainstate compaction of .*chainstate\n.*"
                                      "\\[utxocompact\\] \\[coindb\\] Finished chainstate compaction of ");
}

TEST_F(CoinsDBTest, CompactFullHandsOutTheRunningCompaction)
{
    auto db{Open()};
    Write(*db, 0, 2000, {}, BLOCK_A);
    const std::shared_future<void> first{db->CompactFull()};
    // The first compaction may or may not have ended by now; in both cases the two waits must
    // return.
    const std::shared_future<void> second{db->CompactFull()};
    first.wait();
    second.wait();
    // A finished compaction does not block a new one; the destructor waits for it.
    const std::shared_future<void> third{db->CompactFull()};
    EXPECT_TRUE(third.valid());
    db.reset();
    // A wait of zero seconds does not block, so a ready result shows that destroying the database
    // finished the work first. The future shares ownership of its state and can be asked after the
    // database is gone.
    EXPECT_EQ(third.wait_for(std::chrono::seconds{0}), std::future_status::ready);
}

TEST(CoinsDBOptions, ForceCompactComesFromTheOptionWhenGiven)
{
    struct Case {
        std::vector<std::string> words;
        bool before;
        bool after;
    };
    // Without the option the earlier setting stays, whether true or false. When given, it
    // overrides in both directions: bare means true, while =0 and the -no form mean false.
    const std::vector<Case> cases{
        {{}, false, false},
        {{}, true, true},
        {{"-forcecompactdb"}, false, true},
        {{"-forcecompactdb=0"}, true, false},
        {{"-noforcecompactdb"}, true, false},
    };
    for (const Case& c : cases) {
        // A new manager per case keeps one case's words from reaching the next.
        ArgsManager args;
        args.AddArg("-forcecompactdb", "", ArgsManager::ANY_VALUE, OptionsCategory::NOT_LISTED);
        ASSERT_EQ(ParseWords(args, c.words), "");
        DBOptions options{.force_compact = c.before};
        ApplyForceCompactDbArg(args, options);
        EXPECT_EQ(options.force_compact, c.after);
    }
}
