#include <index/txospenderindex.h>

#include <chain.h>
#include <crypto/siphash.h>
#include <serialize.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <test/util/index_harness.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

//! A database key as its bytes.
struct RawKey {
    std::vector<std::byte> bytes;
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        bytes.resize(s.size());
        s.read(std::span{bytes});
    }
};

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

    //! The key of prevout's entry at pos in the database of a closed index.
    static std::vector<std::byte> EntryKey(IndexDatabase& db, const COutPoint& prevout, const TxFilePos& pos)
    {
        const std::array<uint8_t, 12> key_record{'s', 'i', 'p', 'h', 'a', 's', 'h', '_', 'k', 'e', 'y', 0};
        std::array<uint64_t, 2> key;
        EXPECT_TRUE(db.ReadValue(key_record, key));
        DataStream outpoint;
        outpoint << prevout.hash;
        WriteLE<DataStream, uint32_t>(outpoint, prevout.n);
        DataStream entry;
        WriteLE<DataStream, uint8_t>(entry, 's');
        WriteLE<DataStream, uint64_t>(entry, SipHasher{key[0], key[1]}.WriteBytes(outpoint.UnreadSpan()).Finalize());
        entry << pos;
        return {entry.UnreadSpan().begin(), entry.UnreadSpan().end()};
    }

    IndexDatabase OpenDB() { return IndexDatabase{h.IndexesDir() / "txospenderindex" / "db", 1 << 20, false, false}; }

    //! Adds entries as a forgotten block would have left them.
    void AddEntries(const std::vector<std::pair<COutPoint, TxFilePos>>& entries)
    {
        IndexDatabase db{OpenDB()};
        CDBBatch batch{db};
        for (const auto& [prevout, pos] : entries) {
            std::vector<std::byte> key{EntryKey(db, prevout, pos)};
            batch.PutValue(std::span{key}, uint8_t{0});
        }
        db.WriteBatch(batch);
    }

    //! The positions of prevout's entries, in key order.
    std::vector<std::vector<std::byte>> EntryKeys(const COutPoint& prevout)
    {
        IndexDatabase db{OpenDB()};
        std::vector<std::byte> prefix{[&] {
            auto key{EntryKey(db, prevout, {})};
            key.resize(9);
            return key;
        }()};
        std::vector<std::vector<std::byte>> keys;
        const std::unique_ptr<CDBIterator> it{db.OpenIterator()};
        for (it->SeekToKey(std::span{prefix}); it->IsValid(); it->Advance()) {
            RawKey raw;
            if (!it->ReadKey(raw)) break;
            const std::vector<std::byte>& key{raw.bytes};
            if (key.size() < 9 || !std::equal(prefix.begin(), prefix.end(), key.begin())) break;
            keys.push_back(key);
        }
        return keys;
    }

    fs::path BlockFile(int file) const
    {
        return h.chain->harness.DataDir() / "blocks" / strprintf("blk%05i.dat", file);
    }

    //! 101 blocks and one that spends the first coinbase, indexed by an
    //! index closed again.
    struct ChainWithASpend {
        std::vector<std::shared_ptr<CBlock>> blocks;
        std::shared_ptr<CBlock> spends;
        FlatFilePos spends_pos;
    };
    void MakeChainWithASpend()
    {
        m_spend.blocks = h.chain->Extend(101);
        m_spend.spends = h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*m_spend.blocks[0], 0)});
        ASSERT_TRUE(h.chain->Process(m_spend.spends));
        {
            MutexLockScope lock{cs_main};
            m_spend.spends_pos = h.chain->Lookup(m_spend.spends->GetHash())->GetBlockPos();
        }
        auto index{MakeIndex()};
        ASSERT_TRUE(h.StartAndSync(*index));
    }
    ChainWithASpend m_spend;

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
    ASSERT_NO_FATAL_FAILURE(MakeChainWithASpend());
    const auto& [blocks, spends, spends_pos]{m_spend};
    const COutPoint unspent{CoinbaseOutput(*blocks[1])};
    AddEntries({{unspent, TxFilePos{spends_pos, 1 << 24}}});
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    ExpectNoSpender(*index, unspent);
    ExpectSpender(*index, CoinbaseOutput(*blocks[0]), *spends, 1);
    // Inside the block, only where one of its transactions starts.
    const uint32_t second{GetSizeOfCompactSize(spends->vtx.size()) +
                          static_cast<uint32_t>(GetSerializeSize(TX_WITH_WITNESS(*spends->vtx[0])))};
    const auto read{index->ReadSpendingTx(TxFilePos{spends_pos, second})};
    ASSERT_TRUE(read);
    EXPECT_EQ(read->tx->GetHash(), spends->vtx[1]->GetHash());
    EXPECT_EQ(read->block_hash, spends->GetHash());
    for (const uint32_t offset : {second - 1, second + 1, uint32_t{1} << 24}) {
        EXPECT_FALSE(index->ReadSpendingTx(TxFilePos{spends_pos, offset})) << offset;
    }
}

// A forgotten block's space may be taken by blocks that end sooner, and a
// finished file is cut to its used size: the forgotten block's entries then
// point past the file's end, or at bytes that are no block. Nothing of the
// active chain is there, so they answer nothing and are removed.
TEST_F(TxoSpenderIndexTest, EntriesOfAForgottenBlockInACutFileArePassedOverAndRemoved)
{
    ASSERT_NO_FATAL_FAILURE(MakeChainWithASpend());
    const auto& [blocks, spends, spends_pos]{m_spend};
    // Cut the file after the tip, as finishing it does.
    const uint32_t used{spends_pos.nPos + static_cast<uint32_t>(GetBlockSerializedSize(TX_WITH_WITNESS, *spends))};
    fs::resize_file(BlockFile(spends_pos.nFile), used);

    const COutPoint unspent{CoinbaseOutput(*blocks[1])};
    const COutPoint spent{CoinbaseOutput(*blocks[0])};
    const TxFilePos spent_entry{spends_pos, GetSizeOfCompactSize(spends->vtx.size()) +
                                                static_cast<uint32_t>(GetSerializeSize(TX_WITH_WITNESS(*spends->vtx[0])))};
    // Past the cut with a position whose longer encoding sorts first, so that
    // the lookup meets it before the active chain's entry.
    const TxFilePos before_spender{FlatFilePos{spends_pos.nFile, 2113664}, 1};
    {
        IndexDatabase db{OpenDB()};
        ASSERT_LT(EntryKey(db, spent, before_spender), EntryKey(db, spent, spent_entry));
    }
    const std::vector<TxFilePos> stale{
        {FlatFilePos{spends_pos.nFile, used + 1000}, 1}, // past the end of the cut file
        {FlatFilePos{spends_pos.nFile, used - 40}, 1},   // a header the cut ends
        {FlatFilePos{spends_pos.nFile, used - 100}, 90}, // a header there, the transaction past the end
        {FlatFilePos{spends_pos.nFile + 5, 8}, 1},       // a file that does not exist
        {FlatFilePos{spends_pos.nFile, 1000}, 1},        // bytes inside a block, no header
        {spends_pos, 1 << 24},                           // inside the active block, past its end
    };
    std::vector<std::pair<COutPoint, TxFilePos>> entries{{spent, before_spender}};
    for (const TxFilePos& pos : stale) entries.emplace_back(unspent, pos);
    AddEntries(entries);
    ASSERT_EQ(EntryKeys(unspent).size(), stale.size());
    ASSERT_EQ(EntryKeys(spent).size(), 2u);

    {
        auto index{MakeIndex()};
        ASSERT_TRUE(h.StartAndSync(*index));
        ExpectNoSpender(*index, unspent);
        ExpectSpender(*index, spent, *spends, 1);
        // The same once they are gone.
        ExpectNoSpender(*index, unspent);
        ExpectSpender(*index, spent, *spends, 1);
    }
    EXPECT_TRUE(EntryKeys(unspent).empty());
    const auto left{EntryKeys(spent)};
    ASSERT_EQ(left.size(), 1u);
    IndexDatabase db{OpenDB()};
    EXPECT_EQ(left[0], EntryKey(db, spent, spent_entry));
}

// Where the block index places the active chain's block, a cut is damage to
// that block: its entries answer the error and stay.
TEST_F(TxoSpenderIndexTest, ActiveBlockCutShortStillAnswersTheError)
{
    ASSERT_NO_FATAL_FAILURE(MakeChainWithASpend());
    const auto& [blocks, spends, spends_pos]{m_spend};
    const COutPoint spent{CoinbaseOutput(*blocks[0])};
    // A stale entry of another outpoint at the active block's position.
    const COutPoint other{CoinbaseOutput(*blocks[1])};
    AddEntries({{other, TxFilePos{spends_pos, 1}}});
    for (const uint32_t cut : {uint32_t{80 + 10}, uint32_t{40}, uint32_t{0}}) {
        SCOPED_TRACE(cut);
        fs::resize_file(BlockFile(spends_pos.nFile), spends_pos.nPos + cut);
        {
            auto index{MakeIndex()};
            ASSERT_TRUE(h.StartAndSync(*index));
            EXPECT_FALSE(index->FindSpender(spent));
            EXPECT_FALSE(index->FindSpender(other));
        }
        EXPECT_EQ(EntryKeys(spent).size(), 1u);
        EXPECT_EQ(EntryKeys(other).size(), 1u);
    }
}

// Entries at positions that hold other bytes than a spend of their output
// (a forgotten block's place taken by others): the one-transaction read of a
// look-up answers none of them, not even a spend of the output that lies past
// the end of the block placed there, and the true spender still answers with
// its own block.
TEST_F(TxoSpenderIndexTest, EntriesWhosePositionHoldsOtherBytesAreNotAnswered)
{
    const auto blocks{h.chain->Extend(102)};
    const auto block{h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[0], 0),
                                             test::TestChain::SpendCoinbase(*blocks[1], 0)})};
    ASSERT_TRUE(h.chain->Process(block));
    const auto next{h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[2], 0)})};
    ASSERT_TRUE(h.chain->Process(next));
    FlatFilePos pos;
    FlatFilePos next_pos;
    {
        MutexLockScope lock{cs_main};
        pos = h.chain->Lookup(block->GetHash())->GetBlockPos();
        next_pos = h.chain->Lookup(next->GetHash())->GetBlockPos();
    }
    const auto size{static_cast<uint32_t>(GetBlockSerializedSize(TX_WITH_WITNESS, *block))};
    ASSERT_EQ(next_pos.nPos, pos.nPos + size + 8);
    const uint32_t first{GetSizeOfCompactSize(block->vtx.size()) +
                         static_cast<uint32_t>(GetSerializeSize(TX_WITH_WITNESS(*block->vtx[0])))};
    const uint32_t second{first + static_cast<uint32_t>(GetSerializeSize(TX_WITH_WITNESS(*block->vtx[1])))};
    const uint32_t next_header{size - 80 + 8};
    // The output the next block spends, by its second transaction.
    const COutPoint spent_next{CoinbaseOutput(*blocks[2])};
    const uint32_t next_spend{next_header + 80 + GetSizeOfCompactSize(next->vtx.size()) +
                              static_cast<uint32_t>(GetSerializeSize(TX_WITH_WITNESS(*next->vtx[0])))};
    const COutPoint unspent{CoinbaseOutput(*blocks[3])};
    const struct {
        const char* what;
        COutPoint prevout;
        TxFilePos pos;
    } cases[]{
        {"another transaction at the offset", unspent, TxFilePos{pos, first}},
        {"inside a transaction", unspent, TxFilePos{pos, second + 1}},
        {"the transaction count", unspent, TxFilePos{pos, 0}},
        {"the next block's header", unspent, TxFilePos{pos, next_header}},
        {"the next block's record, not a header", unspent, TxFilePos{FlatFilePos{pos.nFile, next_pos.nPos - 8}, 1}},
        {"the next block's spend, past this block's end", spent_next, TxFilePos{pos, next_spend}},
    };
    std::vector<std::pair<COutPoint, TxFilePos>> entries;
    for (const auto& c : cases) entries.emplace_back(c.prevout, c.pos);
    {
        auto index{MakeIndex()};
        ASSERT_TRUE(h.StartAndSync(*index));
    }
    AddEntries(entries);
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.prevout == unspent) {
            ExpectNoSpender(*index, c.prevout);
        } else {
            ExpectSpender(*index, c.prevout, *next, 1);
        }
    }
    ExpectSpender(*index, CoinbaseOutput(*blocks[0]), *block, 1);
    ExpectSpender(*index, CoinbaseOutput(*blocks[1]), *block, 2);
}

// A block the node stored in this run was checked against its header just
// before it was written: the first look-up of a spend in it reads that spend
// alone, and bytes of another transaction of the block damaged since do not
// hold it up.
TEST_F(TxoSpenderIndexTest, TheFirstLookUpInABlockStoredThisRunReadsItsSpendAlone)
{
    const auto blocks{h.chain->Extend(102)};
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    const auto block{h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[0], 0),
                                             test::TestChain::SpendCoinbase(*blocks[1], 0)})};
    ASSERT_TRUE(h.chain->Process(block));
    // Followed with the block in memory: nothing has read it back whole.
    ASSERT_TRUE(h.Follow(*index));
    FlatFilePos pos;
    {
        MutexLockScope lock{cs_main};
        pos = h.chain->Lookup(block->GetHash())->GetBlockPos();
    }
    const uint64_t first{uint64_t{pos.nPos} + 80 + GetSizeOfCompactSize(block->vtx.size()) +
                         GetSerializeSize(TX_WITH_WITNESS(*block->vtx[0]))};
    std::vector<std::byte> zeros(GetSerializeSize(TX_WITH_WITNESS(*block->vtx[1])));
    h.chain->Manager().m_blockman.BlocksKey()(zeros, static_cast<size_t>(first));
    {
        std::fstream out{h.chain->harness.DataDir() / "blocks" / strprintf("blk%05i.dat", pos.nFile),
                         std::ios::in | std::ios::out | std::ios::binary};
        out.seekp(static_cast<std::streamoff>(first));
        out.write(reinterpret_cast<const char*>(zeros.data()), static_cast<std::streamsize>(zeros.size()));
        ASSERT_TRUE(out.good());
    }
    ExpectSpender(*index, CoinbaseOutput(*blocks[1]), *block, 2);
}

} // namespace
