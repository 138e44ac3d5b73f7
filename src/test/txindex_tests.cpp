#include <index/txindex.h>

#include <chain.h>
#include <crypto/common.h>
#include <index/base.h>
#include <kernel/chainstate_role.h>
#include <primitives/block.h>
#include <serialize.h>
#include <test/util/index_harness.h>
#include <uint256.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Counts the blocks the framework hands over, to see what a restart re-reads.
class CountingTxIndex : public TxIndex
{
public:
    using TxIndex::TxIndex;
    std::atomic<int> appended{0};
    std::atomic<int> removed{0};
    std::vector<int> removed_heights;

protected:
    bool CustomAppend(const interfaces::BlockInfo& block) override
    {
        ++appended;
        return TxIndex::CustomAppend(block);
    }
    bool CustomRemove(const interfaces::BlockInfo& block) override
    {
        ++removed;
        removed_heights.push_back(block.height);
        return TxIndex::CustomRemove(block);
    }
};

class TxIndexTest : public ::testing::Test
{
protected:
    TxIndexTest() : h{"txindex_" + TestName()} {}

    std::unique_ptr<CountingTxIndex> MakeIndex() { return std::make_unique<CountingTxIndex>(h.MakeChain(), 1 << 20); }

    //! Expects every transaction of block to be found with block's hash.
    static void ExpectFindsAll(const TxIndex& index, const CBlock& block)
    {
        for (const auto& tx : block.vtx) {
            const auto found{index.FindTx(tx->GetHash())};
            ASSERT_TRUE(found && *found) << tx->GetHash().ToHexString();
            EXPECT_EQ((*found)->block_hash, block.GetHash());
            EXPECT_EQ((*found)->tx->GetWitnessHash(), tx->GetWitnessHash());
        }
    }

    FlatFilePos BlockPos(const CBlock& block)
    {
        MutexLockScope lock{cs_main};
        return h.chain->Lookup(block.GetHash())->GetBlockPos();
    }

    //! Writes bytes over the blk file at offset, obfuscated as stored.
    void Overwrite(int file, uint64_t offset, std::vector<std::byte> bytes)
    {
        h.chain->Manager().m_blockman.BlocksKey()(bytes, static_cast<size_t>(offset));
        std::fstream out{h.chain->harness.DataDir() / "blocks" / strprintf("blk%05i.dat", file),
                         std::ios::in | std::ios::out | std::ios::binary};
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }

    test::IndexHarness h;
};

TEST_F(TxIndexTest, SyncsFromGenesisFindsEveryTransactionAndFollowsNewBlocks)
{
    auto blocks{h.chain->Extend(101)};
    const auto with_spends{h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[0], 1000),
                                                   test::TestChain::SpendCoinbase(*blocks[1], 1000)},
                                         2000)};
    ASSERT_TRUE(h.chain->Process(with_spends));

    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    EXPECT_EQ(index->appended, 103); // genesis included, though its coinbase is not indexed
    for (const auto& block : blocks) ExpectFindsAll(*index, *block);
    ExpectFindsAll(*index, *with_spends);

    EXPECT_FALSE(index->FindTx(h.chain->Params().GenesisBlock().vtx[0]->GetHash()).value());
    EXPECT_FALSE(index->FindTx(Txid::FromUint256(uint256::ONE)).value());

    // The first transaction's offset is the size of the transaction count.
    TxFilePos pos;
    ASSERT_TRUE(index->ReadTxPosition(with_spends->vtx[0]->GetHash(), pos));
    EXPECT_EQ(pos.nTxOffset, 1u);
    ASSERT_TRUE(index->ReadTxPosition(with_spends->vtx[1]->GetHash(), pos));
    EXPECT_EQ(pos.nTxOffset, 1 + GetSerializeSize(TX_WITH_WITNESS(*with_spends->vtx[0])));

    const auto later{h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[2], 1000)}, 1000)};
    ASSERT_TRUE(h.chain->Process(later));
    ASSERT_TRUE(h.Follow(*index));
    EXPECT_TRUE(index->BlockUntilSyncedToCurrentChain());
    ExpectFindsAll(*index, *later);
    EXPECT_TRUE(h.Messages().empty());
}

TEST_F(TxIndexTest, ResumesFromItsLocatorWithoutReadingTheChainAgain)
{
    h.chain->Extend(10);
    {
        auto index{MakeIndex()};
        ASSERT_TRUE(h.StartAndSync(*index));
        EXPECT_EQ(index->appended, 11);
    }
    const auto more{h.chain->Extend(5)};
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    EXPECT_EQ(index->appended, 5);
    for (const auto& block : more) ExpectFindsAll(*index, *block);
}

TEST_F(TxIndexTest, InterruptedSyncCommitsWhereItStoppedAndResumesThere)
{
    h.chain->Extend(30);
    int first_run;
    {
        auto index{MakeIndex()};
        ASSERT_TRUE(index->InitializeIndex());
        index->Interrupt(); // before the thread starts: it stops at once
        ASSERT_TRUE(index->StartBackgroundSync());
        index->Stop();
        first_run = index->appended;
        EXPECT_FALSE(index->GetIndexSummary().synced);
        EXPECT_FALSE(index->BlockUntilSyncedToCurrentChain());
    }
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    EXPECT_EQ(first_run + index->appended, 31);
}

TEST_F(TxIndexTest, RewindsAcrossReorganisationsWhileFollowingAndAtRestart)
{
    const auto blocks{h.chain->Extend(5)};
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));

    // A longer branch from height 3 replaces blocks 4 and 5 while the index follows.
    const auto fork{h.Branch(h.At(3), 3, 1)};
    ASSERT_TRUE(h.Follow(*index));
    EXPECT_EQ(index->removed_heights, (std::vector<int>{5, 4}));
    ExpectFindsAll(*index, *fork[2]);
    // The abandoned block's coinbase was mined again at its height: the entry names the block indexed last.
    ASSERT_EQ(blocks[4]->vtx[0]->GetHash(), fork[1]->vtx[0]->GetHash());
    ExpectFindsAll(*index, *fork[1]);

    // A stop without a commit since the sync: the rewind wrote its fork
    // point, whose entries stayed whole while the branch overwrote those of
    // the first tip's, and the restart resumes from there.
    index.reset();
    const auto other{h.Branch(h.At(5), 3, 2)};
    ASSERT_EQ(h.chain->Tip()->GetBlockHash(), other[2]->GetHash());
    index = MakeIndex();
    ASSERT_TRUE(h.StartAndSync(*index));
    EXPECT_TRUE(index->removed_heights.empty());
    EXPECT_EQ(index->appended, 5); // heights 4 to 8
    ExpectFindsAll(*index, *other[2]);
}

TEST_F(TxIndexTest, LocatorOfAnUnknownBlockFailsInitialization)
{
    {
        IndexDatabase db{h.IndexesDir() / "txindex", 1 << 20, false, false};
        CDBBatch batch{db};
        IndexDatabase::WriteLocatorRecord(batch, CBlockLocator{{uint256::ONE}});
        db.WriteBatch(batch);
    }
    auto index{MakeIndex()};
    EXPECT_FALSE(index->InitializeIndex());
    EXPECT_EQ(h.Messages(), (std::vector<std::string>{"best block of txindex not found. Please rebuild the index."}));
    EXPECT_THROW(index->StartBackgroundSync(), std::logic_error);
}

// After a crash the locator can name blocks the block index never wrote: the
// index resumes from the newest block of the locator that is still known.
TEST_F(TxIndexTest, LocatorAheadOfTheBlockIndexResumesFromItsNewestKnownBlock)
{
    const auto blocks{h.chain->Extend(10)};
    {
        auto index{MakeIndex()};
        ASSERT_TRUE(h.StartAndSync(*index));
    }
    {
        IndexDatabase db{h.IndexesDir() / "txindex", 1 << 20, false, false};
        CDBBatch batch{db};
        IndexDatabase::WriteLocatorRecord(batch, CBlockLocator{{uint256::ONE, blocks[5]->GetHash(), blocks[0]->GetHash()}});
        db.WriteBatch(batch);
    }
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    EXPECT_EQ(index->appended, 4); // heights 7 to 10
    for (const auto& block : blocks) ExpectFindsAll(*index, *block);
    EXPECT_TRUE(h.Messages().empty());
}

// Blocks reach the block index on disk only at a flush of the chain state:
// a catch-up over newer blocks leaves its commit to that flush, so that a
// crash before it finds no locator naming a block the block index lacks.
TEST_F(TxIndexTest, CatchUpOverUnwrittenBlocksLeavesItsCommitToTheNextFlush)
{
    h.chain->Extend(5);
    {
        auto index{MakeIndex()};
        ASSERT_TRUE(h.StartAndSync(*index));
    }
    h.chain->Extend(3);
    {
        auto index{MakeIndex()};
        ASSERT_TRUE(index->InitializeIndex() && index->StartBackgroundSync());
        ASSERT_TRUE(h.WaitSynced(*index, h.chain->Tip()));
        EXPECT_EQ(index->appended, 3);
    }
    // Stopped as by a crash: the locator still names block 5.
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    EXPECT_EQ(index->appended, 3);
    // Once the flush wrote the blocks, the synced index commits with it.
    h.chain->Extend(1);
    ASSERT_TRUE(h.Follow(*index));
    h.chain->State().ForceFlushStateToDisk(/*wipe_cache=*/false);
    h.node.validation_signals->SyncWithValidationInterfaceQueue();
    index.reset();
    index = MakeIndex();
    ASSERT_TRUE(index->InitializeIndex());
    EXPECT_TRUE(index->GetIndexSummary().synced);
    EXPECT_EQ(index->GetIndexSummary().best_block_height, 9);
}

TEST_F(TxIndexTest, FreshChainStartsSyncedAndIndexesTheGenesisBlockThroughEvents)
{
    // The harness has already connected the genesis block: a missing locator
    // means the sync thread starts from there.
    auto index{MakeIndex()};
    ASSERT_TRUE(index->InitializeIndex());
    const IndexSyncSummary before{index->GetIndexSummary()};
    EXPECT_FALSE(before.synced);
    EXPECT_EQ(before.best_block_height, 0);
    EXPECT_EQ(before.best_block_hash, h.chain->Params().GenesisBlock().GetHash());
    ASSERT_TRUE(index->StartBackgroundSync());
    ASSERT_TRUE(test::IndexHarness::WaitSynced(*index, h.chain->Tip()));
    EXPECT_EQ(index->appended, 1);
}

TEST_F(TxIndexTest, AGenesisEventArrivingAfterTheSyncIsIgnored)
{
    // The sync thread can take a block before that block's queued event
    // reaches the index; for the genesis block there is no parent to rewind to.
    h.chain->Extend(3);
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    const int appended{index->appended};
    const auto genesis{std::make_shared<const CBlock>(h.chain->Params().GenesisBlock())};
    h.node.validation_signals->BlockConnected(kernel::ChainstateRole{}, genesis, h.At(0));
    ASSERT_TRUE(h.Follow(*index));
    EXPECT_EQ(index->removed, 0);
    EXPECT_EQ(index->appended, appended);
    EXPECT_EQ(index->GetIndexSummary().best_block_hash, h.chain->Tip()->GetBlockHash());
    EXPECT_TRUE(h.Messages().empty());
}

TEST_F(TxIndexTest, EntryPointingElsewhereIsNotFound)
{
    const auto blocks{h.chain->Extend(2)};
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    TxFilePos pos;
    ASSERT_TRUE(index->ReadTxPosition(blocks[1]->vtx[0]->GetHash(), pos));
    TxFilePos past_end{pos};
    past_end.nTxOffset += 1 << 24;
    const Txid unknown{Txid::FromUint256(uint256::ONE)};
    // Past the end of the block file; another transaction's position.
    for (const TxFilePos& bad : {past_end, pos}) {
        ASSERT_TRUE(index->WriteBlockPositions({{unknown, bad}}));
        EXPECT_FALSE(index->FindTx(unknown).value());
    }
}

// An entry's position may hold other bytes than its transaction (the place
// of a block forgotten in an unclean stop taken by others, or damage). The
// look-up reads the one transaction there, never past the size stored before
// the block, and answers only the transaction asked for, with the block
// that holds it.
TEST_F(TxIndexTest, EntriesWhosePositionHoldsOtherBytesAreNotAnswered)
{
    const auto blocks{h.chain->Extend(101)};
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    // Followed, so that no catch-up has read these blocks whole.
    const auto block{h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[0], 1000),
                                             test::TestChain::SpendCoinbase(*blocks[1], 1000)},
                                   2000)};
    ASSERT_TRUE(h.chain->Process(block));
    const auto next{h.chain->Extend(1)[0]};
    ASSERT_TRUE(h.Follow(*index));
    const FlatFilePos pos{BlockPos(*block)};
    const FlatFilePos next_pos{BlockPos(*next)};
    const auto size{static_cast<uint32_t>(GetBlockSerializedSize(TX_WITH_WITNESS, *block))};
    ASSERT_EQ(next_pos.nPos, pos.nPos + size + 8);
    TxFilePos first;
    TxFilePos last;
    ASSERT_TRUE(index->ReadTxPosition(block->vtx[1]->GetHash(), first));
    ASSERT_TRUE(index->ReadTxPosition(block->vtx[2]->GetHash(), last));
    const Txid asked{block->vtx[2]->GetHash()};
    const Txid next_coinbase{next->vtx[0]->GetHash()};
    // Offsets count from the end of the block's header.
    const uint32_t next_header{size - 80 + 8};
    const struct {
        const char* what;
        Txid txid;
        TxFilePos pos;
    } cases[]{
        {"another transaction at the offset", asked, first},
        {"inside the transaction", asked, TxFilePos{last, last.nTxOffset + 1}},
        {"the transaction count", asked, TxFilePos{pos, 0}},
        {"the next block's header", asked, TxFilePos{pos, next_header}},
        {"the next block's transaction, past this block's end", next_coinbase, TxFilePos{pos, next_header + 81}},
        {"the next block's record, not a header", asked, TxFilePos{FlatFilePos{pos.nFile, next_pos.nPos - 8}, 1}},
        {"the next block, at the offset in this one", asked, TxFilePos{next_pos, last.nTxOffset}},
        {"no block's position", asked, TxFilePos{FlatFilePos{pos.nFile, pos.nPos + 1}, last.nTxOffset - 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(index->WriteBlockPositions({{c.txid, c.pos}}));
        const auto found{index->FindTx(c.txid)};
        ASSERT_TRUE(found) << found.error();
        EXPECT_FALSE(*found);
    }
    ASSERT_TRUE(index->WriteBlockPositions({{asked, last}, {next_coinbase, TxFilePos{next_pos, 1}}}));
    ExpectFindsAll(*index, *block);
    ExpectFindsAll(*index, *next);

    // A stored size that ends inside the last transaction, whose bytes still
    // follow: the block as stored is damaged, and named.
    std::vector<std::byte> cut(4);
    WriteLE32(reinterpret_cast<unsigned char*>(cut.data()), size - 1);
    Overwrite(pos.nFile, pos.nPos - 4, cut);
    const auto found{index->FindTx(asked)};
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find(block->GetHash().ToHexString()), std::string::npos) << found.error();
}

// Once its block was read whole, a look-up reads its own transaction alone:
// bytes of another transaction of the block damaged since do not hold it up,
// and a look-up of that one names the damage.
TEST_F(TxIndexTest, ALookUpReadsItsOwnTransactionNotTheRestOfItsBlock)
{
    const auto blocks{h.chain->Extend(101)};
    const auto block{h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[0], 1000),
                                             test::TestChain::SpendCoinbase(*blocks[1], 1000)},
                                   2000)};
    ASSERT_TRUE(h.chain->Process(block));
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    TxFilePos first;
    ASSERT_TRUE(index->ReadTxPosition(block->vtx[1]->GetHash(), first));
    const auto length{GetSerializeSize(TX_WITH_WITNESS(*block->vtx[1]))};
    Overwrite(first.nFile, uint64_t{first.nPos} + 80 + first.nTxOffset, std::vector<std::byte>(length));

    const auto found{index->FindTx(block->vtx[2]->GetHash())};
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->block_hash, block->GetHash());
    const auto damaged{index->FindTx(block->vtx[1]->GetHash())};
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().find("Corrupt block found"), std::string::npos) << damaged.error();
    EXPECT_NE(damaged.error().find(block->GetHash().ToHexString()), std::string::npos) << damaged.error();
}

// Entries are never removed: a transaction left in a block the chain gave up
// is still found there, with that block's hash; mined again in the other
// branch, it is found in the block indexed last.
TEST_F(TxIndexTest, ATransactionOfABlockOffTheActiveChainIsFoundWithThatBlock)
{
    const auto blocks{h.chain->Extend(102)};
    const CMutableTransaction both{test::TestChain::SpendCoinbase(*blocks[0], 1000)};
    const CMutableTransaction left{test::TestChain::SpendCoinbase(*blocks[1], 1000)};
    const auto first{h.chain->Mine(nullptr, {both, left}, 2000)};
    ASSERT_TRUE(h.chain->Process(first));
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));

    // A longer branch from the block before holds only one of the two.
    const auto branch{h.Branch(h.chain->Lookup(blocks.back()->GetHash()), 2, 7, {both}, 1000)};
    ASSERT_EQ(h.chain->Tip()->GetBlockHash(), branch.back()->GetHash());
    ASSERT_TRUE(h.Follow(*index));
    const auto expect_in{[&](const CMutableTransaction& tx, const CBlock& in) {
        const Txid txid{CTransaction{tx}.GetHash()};
        const auto found{index->FindTx(txid)};
        ASSERT_TRUE(found && *found) << txid.ToHexString();
        EXPECT_EQ((*found)->block_hash, in.GetHash());
        EXPECT_EQ((*found)->tx->GetHash(), txid);
    }};
    expect_in(left, *first);
    expect_in(both, *branch[0]);

    // Back to the first block's branch: it is indexed again, last.
    const auto longer{h.Branch(h.chain->Lookup(first->GetHash()), 3, 8)};
    ASSERT_EQ(h.chain->Tip()->GetBlockHash(), longer.back()->GetHash());
    ASSERT_TRUE(h.Follow(*index));
    expect_in(both, *first);
    expect_in(left, *first);
}

} // namespace
