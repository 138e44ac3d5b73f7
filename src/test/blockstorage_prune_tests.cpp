/*
 * Tests how block files are chosen for pruning, how leftover files are cleaned from a blocks
 * directory, and how the index forgets a pruned file. The selection and role-name tests call free
 * functions on values built in memory and touch no disk. The other two work on a harness with its
 * own blocks directory, then look at the directory, the index entries and the stored byte count.
 * Index entries are changed there with cs_main held.
 */
#include <node/blockstorage.h>

#include <test/util/block_files.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

CBlockFileInfo FileOf(uint32_t data_size, uint32_t undo_size, uint32_t first, uint32_t last)
{
    CBlockFileInfo info;
    info.data_size = data_size;
    info.undo_size = undo_size;
    info.height_first = first;
    info.height_last = last;
    return info;
}

struct SelectCase {
    const char* name;
    uint64_t usage;
    std::optional<uint64_t> target;
    int end_file;
    int highest;
    std::vector<int> picked;
    uint64_t usage_after;
};

// Files of 100 + 10 bytes; file 2 holds no data, file 3 reaches above the
// prunable height of most cases.
TEST(SelectFilesToPrune, PicksOldFilesUntilTheTargetIsMet)
{
    // Usage plus the buffer is compared with the target: 449 + 50 = 499 stays under 500, while 450
    // + 50 = 500 prunes file 0, leaves 340 and stops. With a usage of 10,000 the target is out of
    // reach, so every eligible file goes: three of 110 bytes leave 9,670.
    const std::vector<CBlockFileInfo> infos{FileOf(100, 10, 0, 9),  FileOf(100, 10, 10, 19), FileOf(0, 0, 0, 0),
                                            FileOf(100, 10, 20, 60), FileOf(100, 10, 30, 39), FileOf(100, 10, 40, 49)};
    const uint64_t buffer{50};
    const SelectCase cases[]{
        {"one byte below the target prunes nothing", 449, 500, 5, 50, {}, 449},
        {"equal to the target starts pruning", 450, 500, 5, 50, {0}, 340},
        {"a file above the highest height is skipped, later ones are not", 10'000, 500, 5, 50, {0, 1, 4}, 9'670},
        {"the file being written is never picked", 10'000, 500, 4, 100, {0, 1, 3}, 9'670},
        {"manual pruning has no target", 0, std::nullopt, 6, 100, {0, 1, 3, 4, 5}, 0},
        {"nothing at or below the highest height", 10'000, 500, 6, 5, {}, 10'000},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t usage{c.usage};
        EXPECT_EQ(node::SelectFilesToPrune(infos, c.end_file, usage, buffer, c.target, 0, c.highest), c.picked);
        // Usage is compared only where a target steers the choice; manual pruning starts from 0
        // here and still picks five files.
        if (c.target) {
            EXPECT_EQ(usage, c.usage_after);
        }
    }
    // File 1 spans heights 10 to 19 and so straddles the lowest height 15: its first height
    // decides, and it stays.
    uint64_t usage{10'000};
    EXPECT_EQ(node::SelectFilesToPrune(infos, 6, usage, buffer, 500, 15, 100), (std::vector<int>{3, 4, 5}))
        << "files below the lowest height stay";
}

TEST(ChainstateRoleText, NamesTheRole)
{
    EXPECT_EQ(node::ChainstateRoleText({.fully_validated = false, .background = false}), "assumedvalid");
    EXPECT_EQ(node::ChainstateRoleText({.fully_validated = true, .background = true}), "background");
    EXPECT_EQ(node::ChainstateRoleText({}), "normal");
}

// Only the unbroken run of blk files from blk00000.dat survives, and no rev file.
TEST(CleanupBlockRevFiles, KeepsTheBlkRunWithoutAGap)
{
    test::BlockManagerHarness harness{"prune_cleanup"};
    const fs::path dir{harness.BlocksDir()};
    // The gap at 2 dooms blk00003.dat. A six-digit number is left alone, while five letters in
    // place of the number are removed.
    for (const char* name : {"blk00000.dat", "blk00001.dat", "blk00003.dat", "rev00000.dat", "rev00007.dat",
                             "blk100000.dat", "blkabcde.dat", "other.txt"}) {
        std::FILE* f{std::fopen(fs::PathToUtf8(dir / name).c_str(), "wb")};
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    harness.Manager().CleanupBlockRevFiles();
    for (const char* kept : {"blk00000.dat", "blk00001.dat", "blk100000.dat", "other.txt", "xor.dat"}) {
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    }
    for (const char* gone : {"blk00003.dat", "rev00000.dat", "rev00007.dat", "blkabcde.dat"}) {
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    }
}

TEST(ForgetBlockFile, ClearsTheEntriesAndTheFileStatistics)
{
    test::BlockManagerHarness harness{"prune_forget"};
    const CChainParams& params{harness.Params()};
    CBlockIndex* genesis{harness.Store(params.GenesisBlock())};
    ASSERT_NE(genesis, nullptr);
    CBlockIndex* header_only;
    {
        MutexLockScope lock{cs_main};
        const CBlock next{test::MineBlock(params, genesis->GetBlockHash(), 1, params.GenesisBlock().nTime + 1)};
        CBlockIndex* best{genesis};
        header_only = harness.Manager().AddHeaderEntry(next, best);
        ASSERT_EQ(header_only->pprev, genesis);
        // Puts in a parent and child pair by hand, so that forgetting file 0 has an entry to drop.
        harness.Manager().m_unlinked_blocks.emplace(genesis, header_only);
        harness.Manager().ForgetBlockFile(0);
        EXPECT_FALSE(genesis->nStatus & BLOCK_HAVE_DATA);
        EXPECT_EQ(genesis->nBlockDataPos, 0u);
        EXPECT_TRUE(harness.Manager().m_unlinked_blocks.empty()) << "the entry without data carries file 0 too";
        harness.Manager().WriteIndexChanges();
    }
    EXPECT_EQ(harness.Manager().StoredBytes(), 0u);
}

} // namespace
