/*
 * Pins the byte layout of addresses in two network and two disk encodings, written as hex text.
 * Encode and Decode pass an object through a DataStream under explicit parameters, and DecodeError
 * does the same for input that must be refused. The tests start from complete known records, then
 * cover round trips per network, malformed records, mixed disk versions and the bucket key. They
 * share constants and helpers but no mutable state, so their order does not matter.
 */
#include <crypto/hex_base.h>
#include <netaddress.h>
#include <netbase.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
constexpr const char* ONION{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};

// Text that does not parse marks the test failed but still returns a default address, so the
// caller goes on without dereferencing an empty optional.
CNetAddr Ip(const std::string& text)
{
    const auto addr{ResolveHost(text, /*allow_lookup=*/false)};
    EXPECT_TRUE(addr) << text;
    return addr.value_or(CNetAddr{});
}

CNetAddr Named(const std::string& text)
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetFromSpecialName(text)) << text;
    return addr;
}

std::vector<uint8_t> Hex(const std::string& text) { return TryParseHexBytes(text).value(); }

template <typename T>
std::string Encode(const CAddress::SerParams& params, const T& obj)
{
    DataStream s;
    s << WithParams(params, obj);
    return BytesToHex(s.UnreadSpan());
}

// Requires the stream to be used up: leftover bytes would mean a misread length even if the
// decoded value looks right.
template <typename T>
T Decode(const CAddress::SerParams& params, const std::string& hex)
{
    DataStream s{Hex(hex)};
    T obj;
    s >> WithParams(params, obj);
    EXPECT_TRUE(s.empty()) << hex;
    return obj;
}

std::string DecodeError(const CAddress::SerParams& params, const std::string& hex)
{
    DataStream s{Hex(hex)};
    CAddress addr;
    try {
        s >> WithParams(params, addr);
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "";
}
} // namespace

TEST(AddrEncodingTest, NetworkRecordsHaveTheirFixedLayout)
{
    // Port 80 is 0x0050 and goes out high byte first, unlike the time and services. V1 spends 8
    // bytes on services and 16 on the IPv4-mapped address; V2 writes services, network id and
    // length in one byte each, then 4 address bytes.
    const CAddress addr{CService{Ip("1.2.3.4"), 80}, /*services=*/1, /*time=*/1'700'000'000};
    // time 1,700,000,000 = 0x6553f100, little-endian.
    EXPECT_EQ(Encode(ADDR_NETWORK_V1, addr), "00f15365" "0100000000000000" "00000000000000000000ffff01020304" "0050");
    EXPECT_EQ(Encode(ADDR_NETWORK_V2, addr), "00f15365" "01" "01" "04" "01020304" "0050");
    // Disk records start with a 4-byte little-endian version: 605b0300 is 0x00035b60, or 220000.
    // V2 writes the same number with bit 29 set, 0x20035b60.
    EXPECT_EQ(Encode(ADDR_DISK_V1, addr).substr(0, 8), "605b0300");
    EXPECT_EQ(Encode(ADDR_DISK_V2, addr).substr(0, 8), "605b0320");

    for (const auto& params : {ADDR_NETWORK_V1, ADDR_NETWORK_V2, ADDR_DISK_V1, ADDR_DISK_V2}) {
        const CAddress back{Decode<CAddress>(params, Encode(params, addr))};
        EXPECT_EQ(back, addr);
        EXPECT_EQ(back.m_time, addr.m_time);
        EXPECT_EQ(back.m_services, addr.m_services);
    }
}

TEST(AddrEncodingTest, EveryNetworkRoundTripsWhereItsEncodingCarriesIt)
{
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternalName("seed.example"));
    CNetAddr cjdns{Ip("fc00::1")};
    cjdns.MarkAsCJDNS();
    struct Case {
        CNetAddr addr;
        bool fits_v1;
    };
    const Case cases[]{
        {Ip("1.2.3.4"), true},
        {Ip("2001:4860::8888"), true},
        {internal, true},
        {Named(ONION), false},
        {Named("eaqseizeeutcokbjfivsyljof4ydcmrtgq2tmnzyhe5dwpb5hy7q.b32.i2p"), false},
        {cjdns, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr.FormatAddr());
        const CService service{c.addr, 8333};
        EXPECT_EQ(c.addr.FitsAddrV1(), c.fits_v1);
        EXPECT_EQ(Decode<CService>(ADDR_NETWORK_V2, Encode(ADDR_NETWORK_V2, service)), service);
        const CService v1{Decode<CService>(ADDR_NETWORK_V1, Encode(ADDR_NETWORK_V1, service))};
        // A network that has no V1 form comes back as the default address, yet the port 8333
        // survives.
        EXPECT_EQ(v1, (c.fits_v1 ? service : CService{CNetAddr{}, 8333}));
        EXPECT_EQ(c.addr.AddrBytes().size(), c.fits_v1 ? 16u : c.addr.Bytes().size());
    }
    // Internal addresses travel as IPv6 with their prefix.
    EXPECT_EQ(Encode(ADDR_NETWORK_V2, internal).substr(0, 16), "0210fd6b88c08724");
}

TEST(AddrEncodingTest, Bip155ReaderHandlesBadAndUnknownRecords)
{
    struct Case {
        const char* hex; // time, services, id, length, bytes, port
        const char* error;
        const char* result;
    };
    // In the 513 row, fd0102 is a CompactSize: the marker fd, then 0x0201 in little-endian order.
    // That record ends there, so the limit has to be enforced before address bytes are read.
    const Case cases[]{
        {"00000000" "00" "01" "10" "00000000000000000000000000000001" "0001",
         "BIP155 IPv4 address with length 16 (should be 4)", nullptr},
        {"00000000" "00" "02" "04" "01020304" "0001", "BIP155 IPv6 address with length 4 (should be 16)", nullptr},
        {"00000000" "00" "04" "10" "00000000000000000000000000000001" "0001",
         "BIP155 TORv3 address with length 16 (should be 32)", nullptr},
        {"00000000" "00" "05" "04" "01020304" "0001", "BIP155 I2P address with length 4 (should be 32)", nullptr},
        {"00000000" "00" "06" "04" "01020304" "0001", "BIP155 CJDNS address with length 4 (should be 16)", nullptr},
        {"00000000" "00" "01" "fd0102", "Address too long: 513 > 512", nullptr},
        // Retired onion id 3 and an unknown id are skipped and read as invalid.
        {"00000000" "00" "03" "0a" "0102030405060708090a" "0001", nullptr, "[::]:1"},
        {"00000000" "00" "09" "02" "0102" "0001", nullptr, "[::]:1"},
        // IPv4 and the retired onion prefix must not hide inside IPv6.
        {"00000000" "00" "02" "10" "00000000000000000000ffff01020304" "0001", nullptr, "[::]:1"},
        {"00000000" "00" "02" "10" "fd87d87eeb430102030405060708090a" "0001", nullptr, "[::]:1"},
        {"00000000" "00" "02" "10" "20014860000000000000000000008888" "0001", nullptr, "[2001:4860::8888]:1"},
        // Services of any size are accepted in BIP155 records.
        {"00000000" "ffffffffffffffffff" "01" "04" "01020304" "0001", nullptr, "1.2.3.4:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        if (c.error) {
            EXPECT_EQ(DecodeError(ADDR_NETWORK_V2, c.hex), c.error);
        } else {
            // Decode also demands an empty stream, so a skipped address must still be consumed by
            // its stated length and port 1 read after it.
            EXPECT_EQ(Decode<CAddress>(ADDR_NETWORK_V2, c.hex).FormatAddrPort(), c.result);
        }
    }
}

TEST(AddrEncodingTest, SkippedRecordLeavesTheNextOneReadable)
{
    // The leading 02 is the element count. Skipping more or fewer than the first record's 10
    // address bytes would shift the second record and spoil its address and port.
    DataStream s{Hex("02" "00000000" "00" "03" "0a" "0102030405060708090a" "0001"
                     "00000000" "00" "01" "04" "01020304" "0002")};
    std::vector<CAddress> list;
    s >> WithParams(ADDR_NETWORK_V2, list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[0].IsValidAddress());
    EXPECT_EQ(list[1].FormatAddrPort(), "1.2.3.4:2");
}

TEST(AddrEncodingTest, DiskVersionSelectsTheBodyEncoding)
{
    const std::string v1_body{"00000000" "0000000000000000" "00000000000000000000ffff01020304" "0001"};
    const std::string v2_body{"00000000" "00" "01" "04" "01020304" "0001"};
    struct Case {
        const char* version;
        bool v2_body;
        CAddress::SerParams params;
        bool ok;
    };
    // The low 19 bits of the version are ignored: 524287 is 0x7ffff and reads as 0, while 524288
    // sets bit 19 and is refused. The remaining bits pick the body: 0 means V1, 0x20000000 means
    // V2. ADDR_DISK_V2 reads both, but ADDR_DISK_V1 refuses the flag.
    const Case cases[]{
        {"605b0300", false, ADDR_DISK_V1, true}, // 220000
        {"00000000", false, ADDR_DISK_V2, true}, // 0
        {"ffff0700", false, ADDR_DISK_V2, true}, // 524287: only ignored bits
        {"605b0320", true, ADDR_DISK_V2, true},  // 537090912
        {"00000020", true, ADDR_DISK_V2, true},  // the flag alone
        {"605b0320", true, ADDR_DISK_V1, false},
        {"00000800", false, ADDR_DISK_V2, false}, // 524288
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const std::string hex{std::string{c.version} + (c.v2_body ? v2_body : v1_body)};
        if (c.ok) {
            EXPECT_EQ(Decode<CAddress>(c.params, hex).FormatAddrPort(), "1.2.3.4:1");
        } else {
            EXPECT_EQ(DecodeError(c.params, hex), "Unsupported CAddress disk format version");
        }
    }
}

TEST(AddrEncodingTest, BucketKeyIsAddressBytesThenPort)
{
    // 8080 is 0x1f90, appended high byte first to the 16-byte mapped form.
    EXPECT_EQ(BytesToHex(CService{Ip("1.2.3.4"), 8080}.BucketKey()), "00000000000000000000ffff010203041f90");
    const CService onion{Named(ONION), 1};
    const auto key{onion.BucketKey()};
    // 32 address bytes plus 2 for the port. An ASSERT is needed because the lines below read that
    // many bytes from key.
    ASSERT_EQ(key.size(), 34u);
    EXPECT_TRUE(std::equal(onion.Bytes().begin(), onion.Bytes().end(), key.begin()));
    EXPECT_EQ(BytesToHex(std::span{key}.last(2)), "0001");
}
