#include <kernel/blocktreedb.h>

#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const DataStream& s) { return test::ToHex(s.UnreadSpan()); }

CBlockIndex EntryWithStatus(uint32_t status)
{
    CBlockIndex entry;
    entry.nHeight = 300;
    entry.nStatus = status;
    entry.nTx = 2;
    entry.nFile = 1;
    entry.nBlockDataPos = 8;
    entry.nUndoDataPos = 200;
    entry.nVersion = 4;
    entry.hashMerkleRoot = uint256{1};
    entry.nTimestamp = 0x01020304;
    entry.nBits = 0x207fffff;
    entry.nHeaderNonce = 9;
    return entry;
}

} // namespace

TEST(StoredBlockIndexTest, StoresPositionsAsTheStatusSays)
{
    // version 8E ED 3C, height 300 = 81 2C, status, nTx 2, then what the
    // status bits ask for, then the 80-byte header.
    const uint256 merkle{1};
    const std::string header_hex{"04000000" + std::string(64, '0') + test::ToHex(std::as_bytes(std::span{merkle.data(), 32})) +
                                 "04030201" "ffff7f20" "09000000"};
    struct Case {
        uint32_t status;
        std::string positions;
    };
    const Case cases[]{
        {BLOCK_VALID_TREE, ""},
        {BLOCK_VALID_TRANSACTIONS | BLOCK_HAVE_DATA, "01" "08"},
        {BLOCK_HAVE_UNDO_DATA, "01" "8048"},
        {BLOCK_VALID_CONNECTED | BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA, "01" "08" "8048"},
    };
    for (const Case& c : cases) {
        const CBlockIndex entry{EntryWithStatus(c.status)};
        DataStream s;
        s << StoredBlockIndex{entry};
        EXPECT_EQ(Hex(s), "8eed3c" "812c" + strprintf("%02x", c.status) + "02" + c.positions + header_hex) << c.status;

        StoredBlockIndex back;
        s >> back;
        EXPECT_TRUE(s.empty());
        CBlockIndex loaded;
        back.CopyTo(loaded);
        EXPECT_EQ(loaded.nHeight, 300);
        EXPECT_EQ(loaded.nStatus, c.status);
        EXPECT_EQ(loaded.nFile, c.positions.empty() ? 0 : 1);
        EXPECT_EQ(loaded.nBlockDataPos, (c.status & BLOCK_HAVE_DATA) ? 8u : 0u);
        EXPECT_EQ(loaded.nUndoDataPos, (c.status & BLOCK_HAVE_UNDO_DATA) ? 200u : 0u);
        EXPECT_EQ(back.Header().GetHash(), entry.GetBlockHeader().GetHash());
    }
}

TEST(StoredBlockIndexTest, AcceptsAnyRecordVersionAndTakesThePredecessorHash)
{
    CBlockIndex parent{EntryWithStatus(0)};
    const uint256 parent_hash{7};
    parent.phashBlock = &parent_hash;
    CBlockIndex child{EntryWithStatus(BLOCK_HAVE_DATA)};
    child.pprev = &parent;
    DataStream s;
    s << StoredBlockIndex{child};
    std::string hex{Hex(s)};
    ASSERT_EQ(hex.substr(0, 6), "8eed3c");
    hex.replace(0, 6, "05"); // an old record version
    DataStream old{test::FromHex(hex)};
    StoredBlockIndex back;
    old >> back;
    EXPECT_TRUE(old.empty());
    EXPECT_EQ(back.hashPrev, parent_hash);
    EXPECT_EQ(back.nBlockDataPos, 8u);
}

TEST(CBlockFileInfoTest, CountsBlocksAndKeepsTheirRanges)
{
    CBlockFileInfo info;
    EXPECT_EQ(info, CBlockFileInfo{});
    info.AddBlock(10, 1'700'000'000);
    info.AddBlock(5, 1'800'000'000);
    info.AddBlock(12, 1'600'000'000);
    EXPECT_EQ(info.block_count, 3u);
    EXPECT_EQ(info.height_first, 5u);
    EXPECT_EQ(info.height_last, 12u);
    EXPECT_EQ(info.time_first, 1'600'000'000u);
    EXPECT_EQ(info.time_last, 1'800'000'000u);
    info.data_size = 1000;
    EXPECT_EQ(info.ToString(), "CBlockFileInfo(blocks=3, size=1000, heights=5...12, time=2020-09-13...2027-01-15)");

    // The first block sets the lower bounds even when they are above zero.
    CBlockFileInfo one;
    one.AddBlock(7, 100);
    EXPECT_EQ(one.height_first, 7u);
    EXPECT_EQ(one.time_first, 100u);
}

TEST(CBlockFileInfoTest, StoresSevenVarInts)
{
    CBlockFileInfo info;
    info.block_count = 1;
    info.data_size = 128;
    info.undo_size = 255;
    info.height_first = 0;
    info.height_last = 16511;
    info.time_first = 16512;
    info.time_last = 127;
    DataStream s;
    s << info;
    EXPECT_EQ(Hex(s), "01" "8000" "807f" "00" "ff7f" "808000" "7f");
    CBlockFileInfo back;
    s >> back;
    EXPECT_EQ(back, info);
}
