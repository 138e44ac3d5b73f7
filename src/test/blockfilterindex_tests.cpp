#include <index/blockfilterindex.h>

#include <blockfilter.h>
#include <chain.h>
#include <index/db_key.h>
#include <serialize.h>
#include <test/util/index_harness.h>
#include <test/util/log_to_stderr.h>
#include <undo.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

class BlockFilterIndexTest : public ::testing::Test
{
protected:
    BlockFilterIndexTest() : h{"filterindex_" + TestName()} {}

    std::unique_ptr<BlockFilterIndex> MakeIndex(bool wipe = false)
    {
        return std::make_unique<BlockFilterIndex>(h.MakeChain(), BlockFilterType::Basic, 1 << 20, false, wipe);
    }

    //! The filter of the block of entry, built from its data on disk.
    BlockFilter Expected(const CBlockIndex* entry)
    {
        CBlock block;
        CBlockUndo undo;
        MutexLockScope lock{cs_main};
        const node::BlockManager& blockman{h.chain->Manager().m_blockman};
        EXPECT_TRUE(blockman.ReadBlock(block, *entry));
        if (entry->nHeight > 0) {
            EXPECT_TRUE(blockman.ReadBlockUndo(undo, *entry));
        }
        return BlockFilter{BlockFilterType::Basic, block, undo};
    }

    //! Every block of the active chain has its filter and chained header.
    void ExpectWholeChain(BlockFilterIndex& index)
    {
        uint256 prev_header;
        for (int height{0}; height <= h.chain->Tip()->nHeight; ++height) {
            SCOPED_TRACE(height);
            const CBlockIndex* entry{h.At(height)};
            const BlockFilter expected{Expected(entry)};
            BlockFilter filter;
            ASSERT_TRUE(index.FindFilter(entry, filter));
            EXPECT_EQ(filter.GetEncodedFilter(), expected.GetEncodedFilter());
            EXPECT_EQ(filter.GetBlockHash(), entry->GetBlockHash());
            uint256 header;
            ASSERT_TRUE(index.FindFilterHeader(entry, header));
            EXPECT_EQ(header, expected.ChainHeader(prev_header));
            prev_header = header;
        }
    }

    test::IndexHarness h;
};

TEST_F(BlockFilterIndexTest, SyncsFollowsAndServesRanges)
{
    const auto blocks{h.chain->Extend(101)};
    ASSERT_TRUE(h.chain->Process(h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[0], 0)})));
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    EXPECT_EQ(index->IndexName(), "basic block filter index");
    ExpectWholeChain(*index);
    EXPECT_TRUE(fs::exists(h.IndexesDir() / "blockfilter" / "basic" / "fltr00000.dat"));

    h.chain->Extend(2);
    ASSERT_TRUE(h.Follow(*index));
    ExpectWholeChain(*index);

    const CBlockIndex* tip{h.chain->Tip()};
    std::vector<BlockFilter> filters;
    std::vector<uint256> hashes;
    ASSERT_TRUE(index->FindFilterRange(0, tip, filters));
    ASSERT_TRUE(index->FindFilterHashRange(0, tip, hashes));
    ASSERT_EQ(filters.size(), static_cast<size_t>(tip->nHeight + 1));
    ASSERT_EQ(hashes.size(), filters.size());
    for (size_t i{0}; i < filters.size(); ++i) EXPECT_EQ(filters[i].FilterHash(), hashes[i]);
    ASSERT_TRUE(index->FindFilterRange(tip->nHeight, tip, filters));
    EXPECT_EQ(filters.size(), 1u);
    EXPECT_FALSE(index->FindFilterRange(-1, tip, filters));
    EXPECT_FALSE(index->FindFilterHashRange(tip->nHeight + 1, tip, hashes));

    // A block above the index's best block has no filter.
    index.reset();
    ASSERT_TRUE(h.chain->Process(h.chain->Mine(nullptr, {}, 0, 3)));
    index = MakeIndex();
    ASSERT_TRUE(index->InitializeIndex());
    BlockFilter filter;
    EXPECT_FALSE(index->FindFilter(h.chain->Tip(), filter));
}

TEST_F(BlockFilterIndexTest, FiltersOfRemovedBlocksStayReachable)
{
    h.chain->Extend(4);
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    const CBlockIndex* stale{h.chain->Tip()};
    const BlockFilter stale_filter{Expected(stale)};

    h.Branch(h.At(3), 2, 1);
    ASSERT_TRUE(h.Follow(*index));
    ExpectWholeChain(*index);

    BlockFilter filter;
    ASSERT_TRUE(index->FindFilter(stale, filter));
    EXPECT_EQ(filter.GetEncodedFilter(), stale_filter.GetEncodedFilter());
    EXPECT_EQ(filter.GetBlockHash(), stale->GetBlockHash());
    // A range ending on the stale block reads it under its hash.
    std::vector<uint256> hashes;
    ASSERT_TRUE(index->FindFilterHashRange(3, stale, hashes));
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[1], stale_filter.FilterHash());

    // A restart resumes after the new branch with its headers.
    index.reset();
    h.chain->Extend(1);
    index = MakeIndex();
    ASSERT_TRUE(h.StartAndSync(*index));
    ExpectWholeChain(*index);
}

// What an unclean stop left before the rewind wrote its fork point: the
// height entries of a fork the node then forgot lie over those of the stored
// branch, whose entries were kept under their hashes. Lookups and the removal
// of those blocks, when another fork arrives, find them there.
TEST_F(BlockFilterIndexTest, HeightsTakenByAForgottenForkAreReadUnderTheBlocksHashes)
{
    h.chain->Extend(10);
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    index.reset();
    {
        IndexDatabase db{h.IndexesDir() / "blockfilter" / "basic" / "db", 1 << 20, false, false};
        CDBBatch batch{db};
        for (int height{8}; height <= 10; ++height) {
            HeightEntry<BlockFilterIndex::DBVal> entry;
            ASSERT_TRUE(db.ReadValue(IndexHeightKey{height}, entry));
            batch.PutValue(IndexHashKey{entry.hash}, entry.value);
            entry.hash = uint256{static_cast<uint8_t>(height)};
            batch.PutValue(IndexHeightKey{height}, entry);
        }
        db.WriteBatch(batch);
    }
    index = MakeIndex();
    ASSERT_TRUE(h.StartAndSync(*index));
    ExpectWholeChain(*index);
    h.Branch(h.At(7), 4, 1);
    ASSERT_TRUE(h.Follow(*index));
    ExpectWholeChain(*index);
    EXPECT_EQ(h.shutdown_requests, 0);
}

TEST_F(BlockFilterIndexTest, CorruptedFilterFileOrStateFailsLookupsAndStartWithoutTouchingTheChain)
{
    h.chain->Extend(3);
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    const fs::path file{h.IndexesDir() / "blockfilter" / "basic" / "fltr00000.dat"};
    {
        // The first record's filter starts after the 32-byte block hash and a 1-byte length.
        std::fstream f{file, std::ios::in | std::ios::out | std::ios::binary};
        f.seekp(33);
        f.put('\x55');
    }
    BlockFilter filter;
    EXPECT_FALSE(index->FindFilter(h.At(0), filter));
    EXPECT_TRUE(index->FindFilter(h.At(1), filter));
    index.reset();

    {
        IndexDatabase db{h.IndexesDir() / "blockfilter" / "basic" / "db", 1 << 20, false, false};
        db.WriteValue(uint8_t{'P'}, uint8_t{0xff}); // a VarInt cut short
    }
    const uint256 tip{h.chain->Tip()->GetBlockHash()};
    index = MakeIndex();
    EXPECT_FALSE(index->InitializeIndex());
    EXPECT_EQ(h.chain->Tip()->GetBlockHash(), tip);
    index.reset();
    index = MakeIndex(/*wipe=*/true);
    ASSERT_TRUE(h.StartAndSync(*index));
    ExpectWholeChain(*index);
}

TEST_F(BlockFilterIndexTest, CutFilterFileIsNamedWithTheReason)
{
    h.chain->Extend(1);
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    const fs::path file{h.IndexesDir() / "blockfilter" / "basic" / "fltr00000.dat"};
    fs::resize_file(file, 20);
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            BlockFilter filter;
            std::_Exit(index->FindFilter(h.At(0), filter) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0),
        "Failed to read block filter from [^\n]*fltr00000\\.dat at offset 0: Unexpected end of file");
}

// Where the index puts its next filter record, as its database keeps it.
struct NextFilterPos {
    int32_t file;
    uint32_t offset;
    SERIALIZE_METHODS(NextFilterPos, obj)
    {
        READWRITE(Using<VarIntField<VarIntMode::NONNEGATIVE_SIGNED>>(obj.file), Using<VarIntField<>>(obj.offset));
    }
};

// A record never crosses the end of a 16 MiB file: one that ends exactly
// there stays, one that would end a byte later starts the next file at
// offset 0, and the full file is cut after its last record. The index is
// started at a position near the end, as records of earlier blocks leave it.
TEST_F(BlockFilterIndexTest, RecordsRollOverToTheNextFileAt16MiB)
{
    h.chain->Extend(3);
    const auto record_size{[this](int height) {
        const size_t size{Expected(h.At(height)).GetEncodedFilter().size()};
        return static_cast<uint32_t>(uint256::WIDTH + GetSizeOfCompactSize(size) + size);
    }};
    const fs::path dir{h.IndexesDir() / "blockfilter" / "basic"};
    for (const uint32_t past_the_end : {0u, 1u}) {
        SCOPED_TRACE(past_the_end);
        // The index starts as if earlier records had filled its first file up to here.
        const uint32_t start{FILTER_FILE_MAX_SIZE - record_size(0) - record_size(1) + past_the_end};
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            IndexDatabase db{dir / "db", 1 << 20, false, false};
            db.WriteValue(uint8_t{'P'}, NextFilterPos{0, start});
        }
        { std::ofstream file{dir / "fltr00000.dat"}; }
        fs::resize_file(dir / "fltr00000.dat", start);
        auto index{MakeIndex()};
        ASSERT_TRUE(h.StartAndSync(*index));
        ExpectWholeChain(*index);
        index.reset();

        const int first_moved{past_the_end == 0 ? 2 : 1};
        uint32_t kept{0};
        for (int height{0}; height < first_moved; ++height) kept += record_size(height);
        EXPECT_EQ(fs::file_size(dir / "fltr00000.dat"), start + kept);
        std::ifstream next{dir / "fltr00001.dat", std::ios::binary};
        uint256 hash;
        next.read(reinterpret_cast<char*>(hash.data()), uint256::WIDTH);
        EXPECT_EQ(hash, h.At(first_moved)->GetBlockHash());
        EXPECT_FALSE(fs::exists(dir / "fltr00002.dat"));

        // After a restart the next file goes on filling.
        h.chain->Extend(1);
        index = MakeIndex();
        ASSERT_TRUE(h.StartAndSync(*index));
        ExpectWholeChain(*index);
        index.reset();
        EXPECT_EQ(fs::file_size(dir / "fltr00000.dat"), start + kept);
    }
}

// Headers at heights that are multiples of 1,000 are cached by block, not by
// height: after block 1000 is replaced, both blocks get their own header.
TEST_F(BlockFilterIndexTest, HeaderCacheAtMultiplesOf1000FollowsTheBlock)
{
    h.chain->Extend(1000);
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    uint256 prev, first, again;
    ASSERT_TRUE(index->FindFilterHeader(h.At(999), prev));
    const CBlockIndex* old{h.At(1000)};
    ASSERT_TRUE(index->FindFilterHeader(old, first));
    EXPECT_EQ(first, Expected(old).ChainHeader(prev));
    ASSERT_TRUE(index->FindFilterHeader(old, again));
    EXPECT_EQ(again, first);

    h.Branch(h.At(999), 2, 1);
    ASSERT_TRUE(h.Follow(*index));
    const CBlockIndex* replacement{h.At(1000)};
    ASSERT_NE(replacement, old);
    uint256 header;
    ASSERT_TRUE(index->FindFilterHeader(replacement, header));
    EXPECT_EQ(header, Expected(replacement).ChainHeader(prev));
    EXPECT_NE(header, first);
    ASSERT_TRUE(index->FindFilterHeader(old, again));
    EXPECT_EQ(again, first);
}

TEST_F(BlockFilterIndexTest, RegistryHoldsOneIndexPerType)
{
    const auto make_chain{[this] { return h.MakeChain(); }};
    ASSERT_TRUE(CreateBlockFilterIndex(make_chain, BlockFilterType::Basic, 1 << 20));
    BlockFilterIndex* first{FindBlockFilterIndex(BlockFilterType::Basic)};
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(CreateBlockFilterIndex(make_chain, BlockFilterType::Basic, 1 << 20));
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Basic), first);
    int visited{0};
    VisitBlockFilterIndexes([&](BlockFilterIndex& index) {
        EXPECT_EQ(&index, first);
        ++visited;
    });
    EXPECT_EQ(visited, 1);
    DestroyAllBlockFilterIndexes();
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Basic), nullptr);
    EXPECT_THROW(BlockFilterIndex(h.MakeChain(), BlockFilterType::Invalid, 0), std::invalid_argument);
}

} // namespace
