/*
 * Tests CVerifyDB against real block files: good chains, flipped bytes on disk, a coins view that
 * disagrees with the blocks, too small a cache and a raised interrupt. The fixture builds 110
 * blocks, and its helper runs one verification under cs_main while a recorder collects the
 * progress reports. Higher levels include the checks of the lower ones, so the tests look for the
 * first level that notices a fault. Depth counts blocks back from the tip, with zero or less
 * meaning the whole chain.
 */
#include <chain.h>
#include <coins.h>
#include <kernel/notifications_interface.h>
#include <primitives/block.h>
#include <test/util/chainstate_harness.h>
#include <util/fs.h>
#include <util/sync.h>
#include <util/translation.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int HEIGHT{110};
constexpr CAmount FEE{1000};

class ProgressRecorder : public kernel::Notifications
{
public:
    void progressUpdated(bilingual_str title, int progress_percent, bool resume_possible) override
    {
        EXPECT_FALSE(resume_possible);
        reports.emplace_back(title.source_text, progress_percent);
    }
    // Grows across runs, so a test that counts reports clears it first.
    std::vector<std::pair<std::string, int>> reports;
};

/** Flips one byte of a file in place, as a failing disk would. */
void FlipByte(const fs::path& file, long offset)
{
    // Opens for update without truncating, so the rest of the file stays as it is.
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << file;
    ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
    const int c = std::fgetc(f);
    ASSERT_NE(c, EOF);
    // Reading moved the position on by one, and C requires a repositioning between a read and a
    // write on the same stream. The XOR below uses a non-zero mask, so the byte is sure to change.
    ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
    ASSERT_NE(std::fputc(c ^ 0x5a, f), EOF);
    ASSERT_EQ(std::fclose(f), 0);
}

class VerifyDBTest : public testing::Test
{
protected:
    VerifyDBTest()
    {
        // The first coinbases mature for the last ten blocks, whose spends give
        // level 3 coins to restore and level 4 scripts to run.
        const auto first = chain.Extend(HEIGHT - 10);
        // Spends the coinbases of heights 1 to 10 in blocks 101 to 110, each exactly 100 blocks
        // deep and so just mature.
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(chain.Process(chain.Mine(nullptr, {test::TestChain::SpendCoinbase(*first[i], FEE)}, FEE)));
        }
    }

    // Without a view the check runs on the coins cache of the active chain state.
    VerifyDBResult Verify(int32_t level, int32_t depth, CCoinsView* view = nullptr)
    {
        MutexLockScope lock{cs_main};
        CVerifyDB verifier{progress};
        return verifier.VerifyDB(chain.State(), chain.Params().GetConsensus(), view ? *view : chain.State().CoinsTip(),
                                 level, depth);
    }

    CBlockIndex* Entry(int height)
    {
        MutexLockScope lock{cs_main};
        return chain.State().m_chain[height];
    }

    test::TestChain chain{"verify_db"};
    ProgressRecorder progress;
};

TEST_F(VerifyDBTest, EveryLevelPassesOnAGoodChainAndChangesNothing)
{
    ASSERT_EQ(Entry(HEIGHT), chain.Tip());
    const uint256 utxo_before = chain.UtxoHash();
    // Includes -1 and 7, which lie outside the range 0 to 4 and must be accepted too.
    for (int32_t level : {-1, 0, 1, 2, 3, 4, 7}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(Verify(level, 0), VerifyDBResult::Success);
        // Verifying against the database view itself, as at start-up.
        EXPECT_EQ(Verify(level, 0, &chain.State().CoinsDB()), VerifyDBResult::Success);
    }
    EXPECT_EQ(chain.Tip(), Entry(HEIGHT));
    EXPECT_EQ(chain.UtxoHash(), utxo_before);
}

TEST_F(VerifyDBTest, ProgressOpensAndClosesAndCoversTheDepth)
{
    struct Case {
        int32_t depth;
        // Depth 6 covers heights 110 to 105 and also reports 104, hence 7. Depths 0, -3, 110 and
        // 1000 cover the whole chain, where genesis lies below the range and 110 reports remain.
        size_t block_reports;
    };
    // The walk also reports the block just below the range, unless it is the genesis block.
    const Case cases[]{{6, 7}, {0, HEIGHT}, {-3, HEIGHT}, {HEIGHT, HEIGHT}, {1000, HEIGHT}, {1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        progress.reports.clear();
        EXPECT_EQ(Verify(2, c.depth), VerifyDBResult::Success);
        // Two more for the bracket: the opening title at 0 and the empty title at 100.
        ASSERT_EQ(progress.reports.size(), c.block_reports + 2);
        EXPECT_EQ(progress.reports.front(), std::make_pair(std::string{"Verifying blocks…"}, 0));
        EXPECT_EQ(progress.reports.back(), std::make_pair(std::string{}, 100));
        for (size_t i = 1; i + 1 < progress.reports.size(); ++i) {
            EXPECT_GE(progress.reports[i].second, 1);
            EXPECT_LE(progress.reports[i].second, 99);
        }
    }
    // Level 4 walks back to 50 % and forward again.
    progress.reports.clear();
    EXPECT_EQ(Verify(4, 10), VerifyDBResult::Success);
    // Eleven reports backward, ten forward and the bracket make 23. Index 0 is the opening, so 11
    // is the last backward report and 21 the last forward one.
    ASSERT_EQ(progress.reports.size(), 11U + 10U + 2U);
    EXPECT_EQ(progress.reports[11].second, 50);
    EXPECT_GT(progress.reports[21].second, 90);
}

TEST_F(VerifyDBTest, ChainWithOnlyGenesisPasses)
{
    test::TestChain fresh{"verify_db_genesis"};
    MutexLockScope lock{cs_main};
    CVerifyDB verifier{progress};
    EXPECT_EQ(verifier.VerifyDB(fresh.State(), fresh.Params().GetConsensus(), fresh.State().CoinsTip(), 4, 0),
              VerifyDBResult::Success);
}

TEST_F(VerifyDBTest, CorruptedBlockFailsFromItsLevelOnlyWithinTheDepth)
{
    struct Case {
        const char* name;
        const char* file;
        int height;
        long offset; // from the start of the stored record's data
        int first_failing_level;
    };
    // A block header takes 80 bytes, so offset 4 hits the header and 100 the coinbase transaction.
    // Block 25 spends nothing, so its undo data is a single count byte and the checksum begins at
    // offset 1.
    const Case cases[]{
        {"header byte", "blk", 25, 4, 0},
        {"transaction byte", "blk", 25, 100, 1},
        {"undo checksum", "rev", 25, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Damage on disk persists, so each case gets its own chain, in a directory named after
        // file and offset.
        test::TestChain spoilt{std::string{"verify_db_"} + c.file + std::to_string(c.offset)};
        spoilt.Extend(HEIGHT);
        const CBlockIndex* entry;
        {
            MutexLockScope lock{cs_main};
            entry = spoilt.State().m_chain[c.height];
        }
        const bool undo = std::string{c.file} == "rev";
        // Both positions point at the record's data, and a chain this short fits in the first file
        // of each kind.
        const uint32_t pos = undo ? entry->nUndoDataPos : entry->nBlockDataPos;
        FlipByte(spoilt.harness.DataDir() / "blocks" / (std::string{c.file} + "00000.dat"), pos + c.offset);
        MutexLockScope lock{cs_main};
        for (int32_t level = 0; level <= 4; ++level) {
            SCOPED_TRACE(level);
            CVerifyDB verifier{progress};
            // Run with depth 0 it reaches block 25; with 110 - 25 = 85 it covers heights 110 to 26
            // and leaves the damaged record out.
            auto run = [&](int32_t depth) {
                return verifier.VerifyDB(spoilt.State(), spoilt.Params().GetConsensus(), spoilt.State().CoinsTip(),
                                         level, depth);
            };
            EXPECT_EQ(run(0), level >= c.first_failing_level ? VerifyDBResult::CorruptedBlockDb
                                                             : VerifyDBResult::Success);
            // The block just below the range is never read.
            EXPECT_EQ(run(HEIGHT - c.height), VerifyDBResult::Success);
        }
    }
}

TEST_F(VerifyDBTest, CoinsViewDisagreeingWithTheBlocksIsFoundFromLevelThree)
{
    CBlock block;
    ASSERT_TRUE(chain.Manager().m_blockman.ReadBlock(block, *Entry(20)));
    // A layer above the real cache: the spend below stays in it, so the chain state itself keeps
    // the coin. Only the coinbases of heights 1 to 10 were spent, so the one from height 20 is
    // there to lose.
    CCoinsViewCache spoilt{&chain.State().CoinsTip()};
    {
        MutexLockScope lock{cs_main};
        // An output created at height 20 that the view has lost.
        ASSERT_TRUE(spoilt.SpendCoin(COutPoint{block.vtx.back()->GetHash(), 0}));
    }
    for (int32_t level = 0; level <= 4; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(Verify(level, 0, &spoilt), level >= 3 ? VerifyDBResult::CorruptedBlockDb : VerifyDBResult::Success);
        // Depth 90 ends at height 21, so the block that created the lost coin is not undone.
        EXPECT_EQ(Verify(level, HEIGHT - 20, &spoilt), VerifyDBResult::Success);
    }
}

TEST_F(VerifyDBTest, SmallCacheBudgetSkipsLevelThreeAndFour)
{
    {
        MutexLockScope lock{cs_main};
        // With no budget there is no room for the coins that undoing blocks brings into memory, so
        // level 3 is skipped and reported as such rather than as corruption.
        chain.State().m_coinstip_bytes = 0;
    }
    EXPECT_EQ(Verify(2, 0), VerifyDBResult::Success);
    EXPECT_EQ(Verify(3, 0), VerifyDBResult::SkippedLevel3Checks);
    progress.reports.clear();
    EXPECT_EQ(Verify(4, 0), VerifyDBResult::SkippedLevel3Checks);
    // No forward walk: only the backward reports and the bracket.
    EXPECT_EQ(progress.reports.size(), static_cast<size_t>(HEIGHT) + 2);
}

TEST_F(VerifyDBTest, RaisedInterruptEndsTheRun)
{
    ASSERT_TRUE(chain.harness.interrupt.SignalShutdownRequest());
    EXPECT_EQ(Verify(4, 0), VerifyDBResult::Interrupted);
    progress.reports.clear();
    EXPECT_EQ(Verify(0, 0), VerifyDBResult::Interrupted);
    // One block checked, then the run ends, still closing its progress display.
    EXPECT_EQ(progress.reports.size(), 3U);
    EXPECT_EQ(progress.reports.back().second, 100);
    // Lowered again so that the fixture's chain is torn down without a pending shutdown request.
    chain.harness.interrupt.Clear();
}

} // namespace
