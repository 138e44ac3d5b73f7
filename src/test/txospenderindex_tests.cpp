#include <index/txospenderindex.h>

#include <chain.h>
#include <crypto/siphash.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/index_harness.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace {

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

class TxoSpenderIndexTest : public ::testing::Test
{
protected:
    TxoSpenderIndexTest() : h{"spenderindex_" + TestName()} {}

    std::unique_ptr<TxoSpenderIndex> MakeIndex() { return std::make_unique<TxoSpenderIndex>(h.MakeChain(), 1 << 20); }

    static COutPoint CoinbaseOutput(const CBlock& block) { return COutPoint{block.vtx[0]->GetHash(), 0}; }

    static void ExpectSpender(const TxoSpenderIndex& index, const COutPoint& prevout, const CBlock& block, size_t tx)
    {
        const auto found{index.FindSpender(prevout)};
        ASSERT_TRUE(found);
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ((*found)->tx->GetHash(), block.vtx[tx]->GetHash());
        EXPECT_EQ((*found)->block_hash, block.GetHash());
    }

    static void ExpectNoSpender(const TxoSpenderIndex& index, const COutPoint& prevout)
    {
        const auto found{index.FindSpender(prevout)};
        ASSERT_TRUE(found);
        EXPECT_FALSE(found->has_value());
    }

    test::IndexHarness h;
};

TEST_F(TxoSpenderIndexTest, FindsEverySpenderFollowsAndReorganises)
{
    const auto blocks{h.chain->Extend(103)};
    const auto spends{h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[0], 0),
                                              test::TestChain::SpendCoinbase(*blocks[1], 0)})};
    ASSERT_TRUE(h.chain->Process(spends));
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    ExpectSpender(*index, CoinbaseOutput(*blocks[0]), *spends, 1);
    ExpectSpender(*index, CoinbaseOutput(*blocks[1]), *spends, 2);
    ExpectNoSpender(*index, CoinbaseOutput(*blocks[2]));
    ExpectNoSpender(*index, COutPoint{Txid::FromUint256(uint256::ONE), 0});
    // The spending transaction's own output is unspent.
    ExpectNoSpender(*index, COutPoint{spends->vtx[1]->GetHash(), 0});

    const auto later{h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[2], 0)})};
    ASSERT_TRUE(h.chain->Process(later));
    ASSERT_TRUE(h.Follow(*index));
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    ExpectSpender(*index, CoinbaseOutput(*blocks[2]), *later, 1);

    // A longer branch spends block 0's output by another transaction and leaves block 1's unspent.
    const auto branch{h.Branch(h.chain->Lookup(blocks.back()->GetHash()), 3, 5,
                               {test::TestChain::SpendCoinbase(*blocks[0], 1000)}, 1000)};
    ASSERT_EQ(h.chain->Tip()->GetBlockHash(), branch.back()->GetHash());
    ASSERT_TRUE(h.Follow(*index));
    ExpectSpender(*index, CoinbaseOutput(*blocks[0]), *branch[0], 1);
    ExpectNoSpender(*index, CoinbaseOutput(*blocks[1]));
    ExpectNoSpender(*index, CoinbaseOutput(*blocks[2]));
}

TEST_F(TxoSpenderIndexTest, LostKeyRecordMakesEarlierEntriesUnreachable)
{
    const auto blocks{h.chain->Extend(101)};
    const auto spends{h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[0], 0)})};
    ASSERT_TRUE(h.chain->Process(spends));
    {
        auto index{MakeIndex()};
        ASSERT_TRUE(h.StartAndSync(*index));
        ExpectSpender(*index, CoinbaseOutput(*blocks[0]), *spends, 1);
    }
    {
        IndexDatabase db{h.IndexesDir() / "txospenderindex" / "db", 1 << 20, false, false};
        const std::array<uint8_t, 12> key{'s', 'i', 'p', 'h', 'a', 's', 'h', '_', 'k', 'e', 'y', 0};
        CDBBatch batch{db};
        batch.DeleteKey(key);
        db.WriteBatch(batch);
    }
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    ExpectNoSpender(*index, CoinbaseOutput(*blocks[0]));
}

// An unclean stop leaves the entries of blocks the node forgot; the space of
// such a block may then hold one of the active chain, where the entry's
// offset starts no transaction. Such an entry is passed over, not an error.
TEST_F(TxoSpenderIndexTest, EntryOfAForgottenBlockInsideAnActiveOneIsPassedOver)
{
    const auto blocks{h.chain->Extend(101)};
    const auto spends{h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[0], 0)})};
    ASSERT_TRUE(h.chain->Process(spends));
    FlatFilePos spends_pos;
    {
        MutexLockScope lock{cs_main};
        spends_pos = h.chain->Lookup(spends->GetHash())->GetBlockPos();
    }
    const COutPoint unspent{CoinbaseOutput(*blocks[1])};
    {
        auto index{MakeIndex()};
        ASSERT_TRUE(h.StartAndSync(*index));
    }
    {
        IndexDatabase db{h.IndexesDir() / "txospenderindex" / "db", 1 << 20, false, false};
        const std::array<uint8_t, 12> key_record{'s', 'i', 'p', 'h', 'a', 's', 'h', '_', 'k', 'e', 'y', 0};
        std::array<uint64_t, 2> key;
        ASSERT_TRUE(db.ReadValue(key_record, key));
        DataStream outpoint;
        outpoint << unspent.hash;
        WriteLE<DataStream, uint32_t>(outpoint, unspent.n);
        DataStream entry;
        WriteLE<DataStream, uint8_t>(entry, 's');
        WriteLE<DataStream, uint64_t>(entry, SipHasher{key[0], key[1]}.WriteBytes(outpoint.UnreadSpan()).Finalize());
        entry << TxFilePos{spends_pos, 1 << 24};
        CDBBatch batch{db};
        batch.PutValue(std::span{entry.UnreadSpan()}, uint8_t{0});
        db.WriteBatch(batch);
    }
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    ExpectNoSpender(*index, unspent);
    ExpectSpender(*index, CoinbaseOutput(*blocks[0]), *spends, 1);
}

} // namespace
