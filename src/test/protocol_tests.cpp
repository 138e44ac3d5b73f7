/*
 * Checks the peer-to-peer message types against fixed bytes and texts. Headers and inventory
 * entries are serialized and compared with their wire layout, and type fields, inventory types and
 * service bits are turned into names, known and unknown ones alike. The last test covers the
 * estimate of a message's heap use.
 */
#include <crypto/hex_base.h>
#include <protocol.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

TEST(ProtocolTest, HeaderSerializesInItsWireLayout)
{
    P2PMessageHeader header{{0xF9, 0xBE, 0xB4, 0xD9}, "ping", 8};
    header.m_checksum = {1, 2, 3, 4};
    std::vector<unsigned char> wire;
    ByteVectorWriter{wire, 0, header};
    // The 24 bytes are 4 of network magic, 12 of type padded with zeros, 4 of size in
    // little-endian order (8 gives 08000000) and 4 of checksum.
    EXPECT_EQ(BytesToHex(wire), "f9beb4d9" "70696e670000000000000000" "08000000" "01020304");
    EXPECT_EQ(header.TypeText(), "ping");
}

TEST(ProtocolTest, TypeFieldValidity)
{
    struct Case {
        std::array<uint8_t, 12> type;
        bool valid;
        std::string text;
    };
    // A valid field holds characters from 0x20 to 0x7e and then only zeros. Twelve characters need
    // no terminator. TypeText stops at the first zero, so "ver", 0, "x" reads as "ver" although
    // the field is invalid.
    const Case cases[]{
        {{}, true, ""},
        {{'v', 'e', 'r', 's', 'i', 'o', 'n'}, true, "version"},
        {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'}, true, "abcdefghijkl"},
        {{'v', 'e', 'r', 0, 'x'}, false, "ver"},
        {{'a', 0x7F}, false, "a\x7f"},
        {{'a', 0x1F}, false, "a\x1f"},
        {{' ', '~'}, true, " ~"},
    };
    for (const auto& c : cases) {
        P2PMessageHeader header;
        header.m_type = c.type;
        EXPECT_EQ(header.HasValidType(), c.valid) << c.text;
        EXPECT_EQ(header.TypeText(), c.text);
    }
}

TEST(ProtocolTest, KnownMessageTypesInTheirOrder)
{
    EXPECT_EQ(KnownMessageTypes.front(), "version");
    EXPECT_EQ(KnownMessageTypes[3], "addrv2");
    EXPECT_EQ(KnownMessageTypes[15], "ping");
    EXPECT_EQ(KnownMessageTypes.back(), "sendtxrcncl");
    for (const auto& type : KnownMessageTypes) EXPECT_LE(type.size(), P2PMessageHeader::MESSAGE_TYPE_SIZE);
}

TEST(ProtocolTest, InventoryTypeTexts)
{
    const uint256 hash{uint256::ONE};
    struct Case {
        uint32_t type;
        const char* text;
    };
    // In the last row bit 31 is set beside INV_TX, and the name still comes from the lower bits.
    const Case cases[]{
        {INV_TX, "tx"},
        {INV_BLOCK | INV_WITNESS_FLAG, "witness-block"},
        {INV_FILTERED_BLOCK, "merkleblock"},
        {INV_CMPCT_BLOCK, "cmpctblock"},
        {INV_WTX, "wtx"},
        {INV_TX | (uint32_t{1} << 31), "tx"},
    };
    for (const auto& c : cases) EXPECT_EQ(CInv(c.type, hash).GetMessageType(), c.text);
    EXPECT_EQ(CInv(INV_TX, hash).Describe(), "tx " + hash.ToHexString());

    try {
        CInv(7, hash).GetMessageType();
        // Reached only when the call above fails to throw.
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "CInv::GetMessageType(): type=7 unknown type");
    }
    // Describe does not throw for an unknown type; it prints the type as eight hex digits.
    EXPECT_EQ(CInv(7, hash).Describe(), "0x00000007 " + hash.ToHexString());
    EXPECT_EQ(CInv(0x80000000, hash).Describe(), "0x80000000 " + hash.ToHexString());

    EXPECT_TRUE(CInv(INV_TX | INV_WITNESS_FLAG, hash).IsGenTxMsg());
    EXPECT_FALSE(CInv(INV_BLOCK, hash).IsGenTxMsg());

    DataStream s;
    s << CInv(INV_BLOCK, hash);
    // Four bytes of type and 32 of hash.
    EXPECT_EQ(s.size(), 36u);
    CInv back;
    s >> back;
    EXPECT_EQ(back, CInv(INV_BLOCK, hash));
}

TEST(ProtocolTest, ServiceFlagNames)
{
    // The sum sets bits 0, 3 and 10. A bit without a name is reported by its position, as bit 5
    // shows.
    EXPECT_EQ(ServiceFlagsToNames(1 + 8 + 1024), (std::vector<std::string>{"NETWORK", "WITNESS", "NETWORK_LIMITED"}));
    EXPECT_EQ(ServiceFlagsToNames(uint64_t{1} << 5), std::vector<std::string>{"UNKNOWN[2^5]"});
    // Takes the bit's position, not its mask.
    EXPECT_EQ(ServiceFlagName(11), "P2P_V2");
    EXPECT_EQ(ServiceFlagName(6), "COMPACT_FILTERS");
    EXPECT_EQ(ServiceFlagName(2), "BLOOM");
}

TEST(ProtocolTest, MemoryEstimatesRoundHeapBlocks)
{
    EXPECT_EQ(MallocUsage(0), 0u);
    EXPECT_EQ(MallocUsage(1), 32u);
    EXPECT_EQ(MallocUsage(16), 32u);
    // The estimate grows in steps of 16: sizes 1 to 16 cost 32 and 17 costs 48.
    EXPECT_EQ(MallocUsage(17), 48u);
    CSerializedNetMsg msg;
    msg.m_msg_type = "ping";
    EXPECT_EQ(msg.MemoryUsage(), sizeof(CSerializedNetMsg));
    msg.m_bytes.reserve(100);
    // The reserved capacity counts although the vector holds no bytes.
    EXPECT_EQ(msg.MemoryUsage(), sizeof(CSerializedNetMsg) + MallocUsage(msg.m_bytes.capacity()));
}
