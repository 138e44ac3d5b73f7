#include <index/base.h>

#include <chain.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <node/blockstorage.h>
#include <test/util/index_harness.h>
#include <util/sync.h>
#include <validation.h>

#include <gtest/gtest.h>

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

// An index that may run pruned reads every block it has not indexed yet: from
// its start on, before its first commit, a prune must leave them to it.
TEST(BaseIndexPruneHold, AFreshIndexKeepsItsBlocksFromAPruneDuringItsCatchUp)
{
    using MakeIndex = std::function<std::unique_ptr<BaseIndex>(test::IndexHarness&)>;
    const std::vector<std::pair<std::string, MakeIndex>> kinds{
        {"filter",
         [](test::IndexHarness& h) {
             return std::make_unique<BlockFilterIndex>(h.MakeChain(), BlockFilterType::Basic, 1 << 20);
         }},
        {"coinstats", [](test::IndexHarness& h) { return std::make_unique<CoinStatsIndex>(h.MakeChain(), 1 << 20); }},
    };
    for (const auto& [name, make] : kinds) {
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

} // namespace
