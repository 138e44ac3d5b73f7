/*
 * Checks how addresses are sorted into network groups and how the AS map behind that is validated,
 * evaluated, hashed and read from disk. The NetGroup tests give parsed addresses to a manager with
 * no map, an owned map or a borrowed one, and compare AS numbers and the hex of the group key. The
 * Asmap tests work one level lower: they assemble small programs with the builder and pass the
 * bytes straight to validation, evaluation and digest. The tests that need files work in a
 * directory of their own under the temporary path and remove it at the end.
 */
#include <netbase.h>
#include <netgroup.h>
#include <test/util/asmap_builder.h>
#include <util/asmap.h>
#include <util/strencodings.h>

#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Accepts numeric addresses alone, so no test depends on DNS. Text that does not parse throws and
// fails the test instead of yielding an empty address.
CNetAddr Addr(const std::string& text)
{
    const auto addr{ResolveHost(text, /*allow_lookup=*/false)};
    if (!addr) throw std::invalid_argument(text);
    return *addr;
}

std::string KeyHex(const NetGroupManager& ngm, const CNetAddr& addr) { return BytesToHex(ngm.ComputeGroupKey(addr)); }

// A default AS, then a one-bit match on a leading 0, then AS 13335: every
// address whose first bit is 0 (IPv4 as ::ffff:a.b.c.d, 2000::/3) is AS 13335,
// every other falls back to AS 5.
std::vector<std::byte> FirstBitAsmap()
{
    // The leading one of Match's argument marks where the pattern starts, so 0b10 is the one-bit
    // pattern 0. When it does not match, evaluation ends with the default, here 5.
    return test::AsmapBuilder{}.Default(5).Match(0b10).Return(13335).Bytes();
}

} // namespace

TEST(NetGroup, GroupKeysWithoutAsmap)
{
    const auto ngm{NetGroupManager::WithoutAsmap()};
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternalName("seed.example"));
    const auto internal_v1{internal.ToV1Array()};
    // The first six bytes of the 16-byte form are the prefix for internal names; the ten after
    // them go into the key whole.
    const std::string internal_hex{BytesToHex(std::span{internal_v1}.subspan(6))};
    CNetAddr onion;
    ASSERT_TRUE(onion.SetFromSpecialName("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"));
    // Four bits of the onion address count; the low half of the byte is filled with ones.
    const std::string onion_hex{strprintf("03%02x", onion.Bytes()[0] | 0x0F)};
    CNetAddr cjdns{Addr("fc00:1234:5678::1")};
    // Parsing gives a plain IPv6 address. The mark is what moves it to the CJDNS network and to a
    // key that starts with 05.
    cjdns.MarkAsCJDNS();

    // The key's first byte is the network class, then come the prefix bytes, with the unused low
    // bits of the last byte set to one. IPv4 keeps 16 bits: 01, then 01 02. The 2a00 address keeps
    // 32, but 2001:470::/32 keeps 36, so its next byte 0x12 becomes 0x12 | 0x0F = 0x1f. CJDNS
    // keeps 12: fc, then 0x00 | 0x0F = 0f. Unroutable addresses share the lone byte 00.
    const struct {
        CNetAddr addr;
        std::string key;
    } cases[]{
        {Addr("1.2.3.4"), "010102"},
        {Addr("::ffff:1.2.3.4"), "010102"},
        {Addr("2002:102:304::1"), "010102"}, // 6to4 carries 1.2.3.4
        {Addr("127.0.0.1"), "00"},
        {Addr("::1"), "00"},
        {Addr("10.0.0.1"), "00"},
        {Addr("2001:470:1234:5678::"), "0220010470" "1f"},
        {Addr("2a00:1450:4001:82b::200e"), "022a001450"},
        {onion, onion_hex},
        {cjdns, "05fc0f"},
        {internal, "06" + internal_hex},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyHex(ngm, c.addr), c.key) << c.addr.FormatAddr();
    }
}

TEST(NetGroup, AsmapGroupsIPv4AndIPv6OfOneAS)
{
    const auto ngm{NetGroupManager::OwningAsmap(FirstBitAsmap())};
    ASSERT_TRUE(ngm.HasAsmap());
    EXPECT_EQ(ngm.LookupAutonomousSystem(Addr("1.2.3.4")), 13335U);
    EXPECT_EQ(ngm.LookupAutonomousSystem(Addr("2a00:1450::1")), 13335U);
    EXPECT_EQ(ngm.LookupAutonomousSystem(Addr("c000::1")), 5U);
    // The AS number follows the class byte 02 in little-endian order: 13335 is 0x3417, so 17 34 00
    // 00. IPv4 gets 02 as well, which is what puts both families of one AS in the same group.
    EXPECT_EQ(KeyHex(ngm, Addr("1.2.3.4")), "0217340000");
    EXPECT_EQ(KeyHex(ngm, Addr("2a00:1450::1")), "0217340000");
    EXPECT_EQ(KeyHex(ngm, Addr("c000::1")), "0205000000");
    // Unroutable addresses and other networks are never looked up.
    EXPECT_EQ(ngm.LookupAutonomousSystem(Addr("10.0.0.1")), 0U);
    EXPECT_EQ(KeyHex(ngm, Addr("10.0.0.1")), "00");
    EXPECT_EQ(ngm.AsmapVersionHash(), AsmapDigest(FirstBitAsmap()));
}

TEST(NetGroup, BorrowedAsmapIsUsedInPlace)
{
    const std::vector<std::byte> data{FirstBitAsmap()};
    // The manager reads data where it lies, so data must outlive it; being declared first, it is
    // destroyed last.
    const auto ngm{NetGroupManager::BorrowingAsmap(data)};
    EXPECT_EQ(ngm.LookupAutonomousSystem(Addr("8.8.8.8")), 13335U);
    EXPECT_FALSE(NetGroupManager::WithoutAsmap().HasAsmap());
    EXPECT_TRUE(NetGroupManager::WithoutAsmap().AsmapVersionHash().IsNull());
}

TEST(Asmap, ValidationTable)
{
    using B = test::AsmapBuilder;
    const auto ret{B{}.Return(13335)}; // 17 bits: 7 padding bits
    // A jump consumes one input bit: 0 goes on with the next instruction, 1 skips the given number
    // of bits. Skipping exactly ret's 17 bits lands on Return(7).
    const auto jump_tree{B{}.Jump(static_cast<uint32_t>(ret.BitCount())).Append(ret).Return(7)};
    // Several rows turn on bit positions. Jump(18) over a 17-bit return lands one bit inside
    // Return(7). A jump of 17 + 17 passes Return(8) as well, which no path then reaches. The extra
    // zero byte makes 15 padding bits, where at most seven are allowed. A full eight-bit match,
    // 0x1FF (the marker and eight ones), ends the run of short ones, so another short match may
    // follow it.
    const struct {
        const char* name;
        std::vector<std::byte> data;
        // Number of input bits the program may consume; with 0, a match or a jump already runs
        // past the input.
        int bits;
        bool valid;
    } cases[]{
        {"empty", {}, 128, false},
        {"single return", ret.Bytes(), 128, true},
        {"return and an extra zero byte",
         [&] { auto d{ret.Bytes()}; d.push_back(std::byte{0}); return d; }(), 128, false},
        {"a one among the padding bits",
         [&] { auto d{ret.Bytes()}; d.back() |= std::byte{0x80}; return d; }(), 128, false},
        {"two successive defaults", B{}.Default(1).Default(2).Match(0b10).Return(3).Bytes(), 128, false},
        {"return right after default", B{}.Default(1).Return(3).Bytes(), 128, false},
        {"two short matches in a run", B{}.Match(0b10).Match(0b11).Return(3).Bytes(), 128, false},
        {"short, full, short match", B{}.Match(0b10).Match(0x1FF).Match(0b11).Return(3).Bytes(), 128, true},
        {"default, match, return", FirstBitAsmap(), 128, true},
        {"match longer than the input", FirstBitAsmap(), 0, false},
        {"jump with both branches", jump_tree.Bytes(), 128, true},
        {"jump without input bits", jump_tree.Bytes(), 0, false},
        {"jump into an instruction", B{}.Jump(18).Append(ret).Return(7).Bytes(), 128, false},
        {"jump past the end", B{}.Jump(200).Append(ret).Bytes(), 128, false},
        {"unreachable code after a branch", B{}.Jump(static_cast<uint32_t>(ret.BitCount()) + 17).Append(ret).Return(8).Return(7).Bytes(), 128, false},
        {"cut inside an instruction", [&] { auto d{B{}.Return(100000).Bytes()}; d.pop_back(); return d; }(), 128, false},
        {"no return at the end", B{}.Default(1).Match(0b10).Bytes(), 128, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ValidateAsmap(c.data, c.bits), c.valid) << c.name;
        // CheckStandardAsmap takes no length and must agree with validation at 128 bits, the
        // length of an IPv6 address.
        if (c.bits == 128) {
            EXPECT_EQ(CheckStandardAsmap(c.data), c.valid) << c.name;
        }
    }
}

TEST(Asmap, EvaluatesJumpsMatchesAndDefaults)
{
    using B = test::AsmapBuilder;
    const auto ret{B{}.Return(100)};
    // bit 0 = 0: AS 100; bit 0 = 1: default 300, then bits "01" must follow for AS 200.
    const auto data{B{}.Jump(static_cast<uint32_t>(ret.BitCount())).Append(ret).Default(300).Match(0b101).Return(200).Bytes()};
    ASSERT_TRUE(CheckStandardAsmap(data));
    // The first byte is enough, as the program reads at most three bits. 0x7F is 0111 1111: its
    // first bit alone sends it to AS 100.
    const auto eval = [&](uint8_t first_byte) {
        std::array<uint8_t, 16> ip{};
        ip[0] = first_byte;
        return EvaluateAsmap(data, ip);
    };
    EXPECT_EQ(eval(0x00), 100U);
    EXPECT_EQ(eval(0x7F), 100U);
    EXPECT_EQ(eval(0xA0), 200U); // 1 01 …
    EXPECT_EQ(eval(0xC0), 300U); // 1 10 …: the match fails
    EXPECT_EQ(eval(0x80), 300U); // 1 00 …
}

TEST(Asmap, DigestOfEmptyIsZeroAndOfDataIsDoubleSha256)
{
    EXPECT_TRUE(AsmapDigest({}).IsNull());
    // SHA-256d of the single byte 0x00, digest bytes in output order.
    const std::vector<std::byte> zero{std::byte{0}};
    const uint256 digest{AsmapDigest(zero)};
    EXPECT_EQ(BytesToHex(std::span{digest.data(), uint256::WIDTH}), "1406e05881e299367766d313e26c05564ec91bf721d31726bd6e46e60689539a");
    EXPECT_NE(AsmapDigest(zero), AsmapDigest(FirstBitAsmap()));
}

TEST(Asmap, DecodeAsmapFile)
{
    // The process id keeps test processes that run at the same time out of each other's files.
    const fs::path dir{fs::temp_directory_path() / ("quendal_asmap_" + std::to_string(::getpid()))};
    fs::create_directories(dir);
    // The stream is closed as the lambda returns, so the bytes are in the file before DecodeAsmap
    // opens it.
    const auto write = [&](const std::string& name, const std::vector<std::byte>& data) {
        std::ofstream f{dir / name, std::ios::binary};
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return dir / name;
    };
    EXPECT_EQ(DecodeAsmap(write("good", FirstBitAsmap())), FirstBitAsmap());
    // A file that can be read but fails validation gives the same empty result as a missing one.
    EXPECT_TRUE(DecodeAsmap(write("bad", {std::byte{0xFF}, std::byte{0xFF}})).empty());
    EXPECT_TRUE(DecodeAsmap(write("empty", {})).empty());
    EXPECT_TRUE(DecodeAsmap(dir / "missing").empty());
    fs::remove_all(dir);
}

TEST(Asmap, DecodeAsmapRefusesWhatIsNotARegularFile)
{
    const fs::path dir{fs::temp_directory_path() / ("quendal_asmap_types_" + std::to_string(::getpid()))};
    fs::create_directories(dir / "dir");
    // The fifo has no writer, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Each is refused at once with its reason, before anything is sized from it.
    for (const auto& [path, reason] : std::vector<std::pair<fs::path, std::string>>{
             {dir / "dir", "Is a directory (21)"},
             {dir / "fifo", "Not a regular file"},
             {"/dev/zero", "Not a regular file"},
             {dir / "missing", "No such file or directory (2)"},
         }) {
        SCOPED_TRACE(fs::PathToUtf8(path));
        std::string open_error;
        EXPECT_TRUE(DecodeAsmap(path, &open_error).empty());
        EXPECT_EQ(open_error, reason);
    }
    // A file too large to be an asmap is refused by its size, before its
    // bytes are allocated (sparse: it takes no room on the disk).
    for (const uint64_t size : {uint64_t{1} << 40, MAX_ASMAP_FILE_SIZE + 1}) {
        // 2^40 cut to 32 bits would be 0 and look small; the second size is a single byte over the
        // limit.
        SCOPED_TRACE(size);
        // Creates the file, or cuts the one from the previous round back to zero, before it is
        // resized.
        std::ofstream{dir / "huge"};
        fs::resize_file(dir / "huge", size);
        std::string open_error;
        EXPECT_TRUE(DecodeAsmap(dir / "huge", &open_error).empty());
        EXPECT_EQ(open_error, "File is too large (over 536870911 bytes)");
    }
    fs::remove(dir / "huge");
    // A valid asmap leaves the reason empty.
    const std::vector<std::byte> good{FirstBitAsmap()};
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before it is read below.
    std::ofstream{dir / "good", std::ios::binary}.write(reinterpret_cast<const char*>(good.data()),
                                                        static_cast<std::streamsize>(good.size()));
    std::string open_error;
    EXPECT_EQ(DecodeAsmap(dir / "good", &open_error), good);
    EXPECT_TRUE(open_error.empty());
    fs::remove_all(dir);
}
