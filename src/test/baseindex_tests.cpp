#include <index/base.h>

#include <chain.h>
#include <flatfile.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <kernel/blocktreedb.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <test/util/index_harness.h>
#include <util/sync.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

//! The heights of the active chain whose block data is gone.
std::vector<int> PrunedHeights(test::IndexHarness& h)
{
    std::vector<int> pruned;
    MutexLockScope lock{cs_main};
    const CChain& chain{h.chain->State().m_chain};
    for (int height{0}; height <= chain.Height(); ++height) {
        if (!(chain[height]->nStatus & BLOCK_HAVE_DATA)) pruned.push_back(height);
    }
    return pruned;
}

using MakeIndex = std::function<std::unique_ptr<BaseIndex>(test::IndexHarness&)>;

//! The indexes that may run pruned and read old blocks in their catch-up.
std::vector<std::pair<std::string, MakeIndex>> PrunableIndexes()
{
    return {
        {"filter",
         [](test::IndexHarness& h) {
             return std::make_unique<BlockFilterIndex>(h.MakeChain(), BlockFilterType::Basic, 1 << 20);
         }},
        {"coinstats", [](test::IndexHarness& h) { return std::make_unique<CoinStatsIndex>(h.MakeChain(), 1 << 20); }},
    };
}

// An index that may run pruned reads every block it has not indexed yet: from
// its start on, before its first commit, a prune must leave them to it.
TEST(BaseIndexPruneHold, AFreshIndexKeepsItsBlocksFromAPruneDuringItsCatchUp)
{
    for (const auto& [name, make] : PrunableIndexes()) {
        SCOPED_TRACE(name);
        test::IndexHarness h{"baseindex_prune_" + name, node::PRUNE_TARGET_MANUAL};
        // Many small block files, most of them old enough to prune.
        h.chain->Extend(900);
        const int tip{h.chain->Tip()->nHeight};
        h.chain->State().ForceFlushStateToDisk(/*wipe_cache=*/false);
        h.SyncWithSignals();
        auto index{make(h)};
        ASSERT_TRUE(index->InitializeIndex());

        ASSERT_TRUE(PruneBlockFilesManual(h.chain->State(), tip - 10));
        EXPECT_TRUE(PrunedHeights(h).empty());
        ASSERT_TRUE(index->StartBackgroundSync());
        ASSERT_TRUE(h.WaitSynced(*index, h.chain->Tip()));
        EXPECT_EQ(h.shutdown_requests, 0);
        EXPECT_TRUE(h.Messages().empty());

        // Caught up, it holds only what is left to follow.
        ASSERT_TRUE(PruneBlockFilesManual(h.chain->State(), tip - 10));
        const std::vector<int> pruned{PrunedHeights(h)};
        ASSERT_FALSE(pruned.empty());
        EXPECT_EQ(pruned.front(), 0);
        // The prune's flush queued a notice for the index: served before it goes.
        h.SyncWithSignals();
        index->Interrupt();
        index->Stop();
    }
}

//! Makes the statistics of every block file but the one being written claim
//! about size bytes, as reindexing records a block found at that offset: the
//! usage passes the automatic prune's floor with only a few small files on disk.
void InflateOldFileStatistics(test::IndexHarness& h, uint32_t size)
{
    node::BlockManager& blockman{h.chain->Manager().m_blockman};
    int last_file{0};
    ASSERT_TRUE(blockman.TreeDB().LoadLastFile(last_file));
    ASSERT_GT(last_file, 1);
    MutexLockScope lock{cs_main};
    for (int file{0}; file < last_file; ++file) {
        CBlockFileInfo info;
        ASSERT_TRUE(blockman.TreeDB().LoadFileInfo(file, info));
        CBlock filler;
        filler.nTime = static_cast<uint32_t>(info.time_first);
        blockman.RecordStoredBlock(filler, static_cast<int>(info.height_first), FlatFilePos{file, size});
    }
}

// The automatic prune, which a flush runs as the block files grow, leaves a
// fresh index's blocks as the manual one does; once caught up it prunes.
TEST(BaseIndexPruneHold, AFreshIndexKeepsItsBlocksFromAnAutomaticPruneDuringItsCatchUp)
{
    for (const auto& [name, make] : PrunableIndexes()) {
        SCOPED_TRACE(name);
        test::IndexHarness h{"baseindex_autoprune_" + name, node::MIN_DISK_SPACE_FOR_BLOCK_FILES};
        // Past the height from which the network prunes at all.
        h.chain->Extend(static_cast<int>(h.chain->Params().PruneAfterHeight()) + 100);
        const int tip{h.chain->Tip()->nHeight};
        h.chain->State().ForceFlushStateToDisk(/*wipe_cache=*/false);
        InflateOldFileStatistics(h, 1U << 30);
        ASSERT_GT(h.chain->Manager().m_blockman.StoredBytes(), node::MIN_DISK_SPACE_FOR_BLOCK_FILES);
        h.SyncWithSignals();
        auto index{make(h)};
        ASSERT_TRUE(index->InitializeIndex());

        h.chain->State().PruneAndFlush();
        EXPECT_TRUE(PrunedHeights(h).empty());
        ASSERT_TRUE(index->StartBackgroundSync());
        ASSERT_TRUE(h.WaitSynced(*index, h.chain->Tip()));
        EXPECT_EQ(h.shutdown_requests, 0);
        EXPECT_TRUE(h.Messages().empty());

        h.chain->State().PruneAndFlush();
        const std::vector<int> pruned{PrunedHeights(h)};
        ASSERT_FALSE(pruned.empty());
        EXPECT_EQ(pruned.front(), 0);
        EXPECT_LE(pruned.back(), tip - MIN_BLOCKS_TO_KEEP);
        h.SyncWithSignals();
        index->Interrupt();
        index->Stop();
    }
}

} // namespace
