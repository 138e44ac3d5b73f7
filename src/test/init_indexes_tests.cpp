/*
 * Starts the background sync of one or two indexes over a short chain in which one block's status
 * may say that its data is gone, and compares the return value and the reported messages with a
 * table. The indexes are put in the node's list and initialised first, since the start works from
 * that list. A new harness is built for every case, so no block status or index carries over to
 * the next one.
 */
#include <init/indexes.h>

#include <chain.h>
#include <index/blockfilterindex.h>
#include <index/txindex.h>
#include <test/util/index_harness.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The data an unsynced index still needs is checked before any sync thread
// starts: block and undo data for an index that reads undo records, block
// data for the others. The status bits stand in for pruned files.
TEST(StartIndexBackgroundSync, RefusesIndexesWhoseBlocksArePruned)
{
    const std::string undo_message{
        "basic block filter index best block of the index goes beyond pruned data (including undo data). Please "
        "disable the index or reindex (which will download the whole blockchain again)"};
    const std::string data_message{
        "txindex best block of the index goes beyond pruned data. Please disable the index or reindex (which will "
        "download the whole blockchain again)"};
    struct Case {
        const char* what;
        bool with_filter_index;
        uint32_t cleared_bits;
        std::string message; // empty: the indexes start
    };
    const Case cases[]{
        {"all data present", true, 0, ""},
        {"undo data gone", true, BLOCK_HAVE_UNDO_DATA, undo_message},
        {"undo data gone, no index reads it", false, BLOCK_HAVE_UNDO_DATA, ""},
        {"block data gone", false, BLOCK_HAVE_DATA, data_message},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::IndexHarness h{"init_indexes"};
        h.chain->Extend(4);
        TxIndex txindex{h.MakeChain(), 1 << 20};
        // Declared outside the if because the node's list takes a raw pointer to it, which has to
        // stay valid until the list is cleared at the end of the case.
        std::unique_ptr<BlockFilterIndex> filter_index;
        h.node.active_indexes.push_back(&txindex);
        if (c.with_filter_index) {
            filter_index = std::make_unique<BlockFilterIndex>(h.MakeChain(), BlockFilterType::Basic, 1 << 20);
            h.node.active_indexes.push_back(filter_index.get());
        }
        for (BaseIndex* index : h.node.active_indexes) ASSERT_TRUE(index->InitializeIndex());
        CBlockIndex* entry{const_cast<CBlockIndex*>(h.At(2))};
        {
            MutexLockScope lock{cs_main};
            entry->nStatus &= ~c.cleared_bits;
        }
        EXPECT_EQ(StartIndexBackgroundSync(h.node), c.message.empty());
        EXPECT_EQ(h.Messages(), c.message.empty() ? std::vector<std::string>{} : std::vector{c.message});
        {
            MutexLockScope lock{cs_main};
            // Puts the bits back before the indexes are stopped, as a sync may still be running in
            // a case that started.
            entry->nStatus |= c.cleared_bits;
        }
        InterruptIndexes(h.node);
        for (BaseIndex* index : h.node.active_indexes) index->Stop();
        // The list points to txindex and filter_index, which are destroyed before h because they
        // are declared after it, so it is emptied while both still exist.
        h.node.active_indexes.clear();
    }
}

} // namespace
