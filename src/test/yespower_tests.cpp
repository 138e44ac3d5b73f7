/*
 * Checks yespower results against a data file of known hashes, and the portable routine against
 * the main one. Expected values are parsed from the file at run time, so the tests first assert
 * how many were found. The fixture gives each test one working region that its calls share, which
 * also shows that leftovers from an earlier call don't alter a later hash. Further tests cover
 * refused parameters, growth of the region, and the SHA-256, HMAC and PBKDF2 helpers, which need
 * no region.
 */
#include <crypto/yespower/yespower.h>

#include <crypto/yespower/sha256.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// One single-hash line of the data file; line keeps the whole text so that a failure can name the
// vector.
struct Vector {
    std::string line;
    uint32_t version, N, r;
    std::string pers; // quoted text, "NULL" or "BSTY"
    std::vector<uint8_t> expected;
};

// Reads two hex digits at every third position, skipping one separator: "ba 78" has size 5, so i
// takes 0 and 3 and yields two bytes. Empty text yields none.
std::vector<uint8_t> ParseBytes(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Returns the single-hash vectors and appends the XOR results to xors, both in file order. Lines
// that match neither pattern are skipped, and a file that can't be opened gives empty lists, so
// callers must check the counts.
std::vector<Vector> ReadVectors(std::vector<std::vector<uint8_t>>* xors)
{
    std::ifstream f(std::string(QUENDAL_TEST_DATA_DIR) + "/yespower.txt");
    std::vector<Vector> out;
    const std::regex one(R"re(^yespower\((\d+), (\d+), (\d+), ("[^"]*"|NULL|BSTY)\) = ([0-9a-f ]+)$)re");
    const std::regex x(R"re(^XOR of yespower\((\d+), \.\.\.\) = ([0-9a-f ]+)$)re");
    std::string line;
    std::smatch m;
    while (std::getline(f, line)) {
        if (std::regex_match(line, m, one)) {
            out.push_back({line, static_cast<uint32_t>(std::stoul(m[1])), static_cast<uint32_t>(std::stoul(m[2])),
                           static_cast<uint32_t>(std::stoul(m[3])), m[4], ParseBytes(m[5])});
        } else if (std::regex_match(line, m, x)) {
            xors->push_back(ParseBytes(m[2]));
        }
    }
    return out;
}

// Bytes 0, 3, 6 and so on; the last is 3 * 79 = 237, so no value wraps.
std::vector<uint8_t> StandardInput()
{
    std::vector<uint8_t> in(80);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(3 * i);
    return in;
}

// SetUp and TearDown run around each test, so every test starts with a freshly initialised region
// and releases it even after a failed ASSERT.
class YespowerTest : public ::testing::Test
{
protected:
    YespowerLocal local;
    void SetUp() override { yespower_init_local(&local); }
    void TearDown() override { yespower_release_local(&local); }
};

} // namespace

TEST_F(YespowerTest, ReproducesPublishedVectors)
{
    std::vector<std::vector<uint8_t>> xors;
    const auto vectors = ReadVectors(&xors);
    // Without this check a missing file would leave the loop empty and the test would pass.
    ASSERT_EQ(vectors.size(), 14U);
    const auto input = StandardInput();
    for (const auto& v : vectors) {
        // Lives outside the branch because p only points into its buffer, which must last through
        // both hash calls.
        std::string text;
        YespowerParams p{v.version, v.N, v.r, nullptr, 0};
        // BSTY means that the 80 input bytes also serve as the personalisation.
        if (v.pers == "BSTY") {
            p.personalisation = input.data();
            p.personalisation_length = input.size();
        } else if (v.pers != "NULL") {
            // Drops the two quotes: the quoted text "Client Key" is 12 characters long, so
            // substr(1, 10) remains.
            text = v.pers.substr(1, v.pers.size() - 2);
            p.personalisation = reinterpret_cast<const uint8_t*>(text.data());
            p.personalisation_length = text.size();
        }
        uint8_t out[32], portable[32];
        ASSERT_EQ(yespower(&local, input.data(), input.size(), p, out), 0) << v.line;
        EXPECT_EQ(std::vector<uint8_t>(out, out + 32), v.expected) << v.line;
        ASSERT_EQ(yespower_portable(&local, input.data(), input.size(), p, portable), 0) << v.line;
        EXPECT_EQ(std::vector<uint8_t>(portable, portable + 32), v.expected) << "portable " << v.line;
    }
}

TEST_F(YespowerTest, ReproducesXorSweepsOverNAndR)
{
    std::vector<std::vector<uint8_t>> xors;
    ReadVectors(&xors);
    // xors[k] below relies on the file listing the 0.5 sweep before the 1.0 sweep.
    ASSERT_EQ(xors.size(), 2U);
    auto input = StandardInput();
    input[0] = 43;
    // The published 0.5 sweep was made with the personalisation "Client Key"
    // (the data file's header says none; only the 1.0 sweep has none).
    const uint32_t versions[] = {YESPOWER_0_5, YESPOWER_1_0};
    const std::string client_key = "Client Key";
    const YespowerParams base[] = {
        {YESPOWER_0_5, 0, 0, reinterpret_cast<const uint8_t*>(client_key.data()), client_key.size()},
        {YESPOWER_1_0, 0, 0, nullptr, 0}};
    for (int k = 0; k < 2; ++k) {
        // Starts at zero, the neutral value of XOR. N takes 1024, 2048 and 4096 and r takes 25
        // values, so 75 hashes are folded into each result; one wrong hash changes it.
        uint8_t acc[32] = {};
        for (uint32_t N = 1024; N <= 4096; N <<= 1) {
            for (uint32_t r = 8; r <= 32; ++r) {
                uint8_t out[32];
                YespowerParams p = base[k];
                p.N = N;
                p.r = r;
                ASSERT_EQ(yespower(&local, input.data(), input.size(), p, out), 0);
                for (int i = 0; i < 32; ++i) acc[i] ^= out[i];
            }
        }
        EXPECT_EQ(std::vector<uint8_t>(acc, acc + 32), xors[k]) << "version " << versions[k];
    }
}

TEST_F(YespowerTest, SimdAndPortableAgreeOnRandomInputs)
{
    // A fixed seed makes every run use the same cases. It must not be zero, since these shifts and
    // XORs would then return zero forever.
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    // The array has 20 bytes with its terminating NUL; the length 19 used below leaves that out.
    const uint8_t pers[] = "Tarnbek/yespower1.0";
    for (int i = 0; i < 8; ++i) {
        // Lengths run from 0 to 199, so empty input is possible too.
        std::vector<uint8_t> in(next() % 200);
        for (auto& b : in) b = static_cast<uint8_t>(next());
        // Odd cases use 1.0 and even ones 0.5; r is 8 to 11. Cases 0, 3 and 6 have no
        // personalisation, so both versions are run with and without one.
        const YespowerParams p{i % 2 ? YESPOWER_1_0 : YESPOWER_0_5, 1024, static_cast<uint32_t>(8 + next() % 4),
                               i % 3 ? pers : nullptr, i % 3 ? size_t{19} : 0};
        uint8_t a[32], b[32];
        ASSERT_EQ(yespower(&local, in.data(), in.size(), p, a), 0);
        ASSERT_EQ(yespower_portable(&local, in.data(), in.size(), p, b), 0);
        EXPECT_EQ(std::memcmp(a, b, 32), 0) << "case " << i;
    }
}

TEST_F(YespowerTest, RefusesInvalidParametersWithoutTouchingRegion)
{
    const uint8_t pers = 'x';
    // Each entry has one fault: three versions, then N too small, too large and not a power of two
    // (3072), then r on either side of 8 to 32, and last a null personalisation with length 1.
    const YespowerParams bad[] = {
        {4, 2048, 8, nullptr, 0},   {6, 2048, 8, nullptr, 0},  {11, 2048, 8, nullptr, 0},
        {10, 512, 8, nullptr, 0},   {10, 1048576, 8, nullptr, 0}, {10, 3072, 8, nullptr, 0},
        {10, 2048, 7, nullptr, 0},  {10, 2048, 33, nullptr, 0}, {5, 2048, 8, nullptr, 1},
    };
    const auto input = StandardInput();
    for (const auto& p : bad) {
        uint8_t out[32] = {};
        // Cleared each time, so EINVAL can't be left over from the previous entry.
        errno = 0;
        EXPECT_EQ(yespower(&local, input.data(), input.size(), p, out), -1);
        EXPECT_EQ(errno, EINVAL);
        // out was zeroed above, so 0xff shows that a refused call overwrites the result.
        for (uint8_t b : out) EXPECT_EQ(b, 0xff);
        EXPECT_EQ(local.allocation, nullptr);
        EXPECT_EQ(local.area_size, 0U);
    }
    uint8_t out[32];
    // The opposite case: an empty input and an r that is not a power of two are accepted.
    EXPECT_EQ(yespower(&local, input.data(), 0, {10, 1024, 9, &pers, 1}, out), 0);
}

TEST_F(YespowerTest, RegionGrowsOnlyWhenNeededAndReuseDoesNotChangeResults)
{
    const auto input = StandardInput();
    const YespowerParams p10{YESPOWER_1_0, 2048, 8, nullptr, 0};
    // The predicted size must equal the area_size that the first hash really leaves behind.
    EXPECT_EQ(yespower_region_need(p10), 2197568U);
    uint8_t first[32], again[32];
    ASSERT_EQ(yespower(&local, input.data(), input.size(), p10, first), 0);
    EXPECT_EQ(local.area_size, 2197568U);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(local.area) % 64, 0U);
    // Comparing the address as well as the size shows that the second call reused the area.
    void* const area = local.area;

    ASSERT_EQ(yespower(&local, input.data(), input.size(), p10, again), 0);
    EXPECT_EQ(local.area, area);
    EXPECT_EQ(std::memcmp(first, again, 32), 0);

    // Larger need reallocates; a later smaller need keeps the larger area and
    // still gives the same result over its leftovers.
    uint8_t big[32];
    ASSERT_EQ(yespower(&local, input.data(), input.size(), {YESPOWER_0_5, 4096, 16, nullptr, 0}, big), 0);
    const size_t big_size = local.area_size;
    EXPECT_GT(big_size, 2197568U);
    ASSERT_EQ(yespower(&local, input.data(), input.size(), p10, again), 0);
    EXPECT_EQ(local.area_size, big_size);
    EXPECT_EQ(std::memcmp(first, again, 32), 0);
}

TEST_F(YespowerTest, PersonalisationNullAndEmptyDifferOnlyInVersion05)
{
    const auto input = StandardInput();
    // Gives a non-null pointer to pass with length 0, so that only the pointer differs between the
    // calls.
    const uint8_t dummy = 0;
    uint8_t a[32], b[32];
    ASSERT_EQ(yespower(&local, input.data(), input.size(), {YESPOWER_1_0, 1024, 8, nullptr, 0}, a), 0);
    ASSERT_EQ(yespower(&local, input.data(), input.size(), {YESPOWER_1_0, 1024, 8, &dummy, 0}, b), 0);
    EXPECT_EQ(std::memcmp(a, b, 32), 0);
    ASSERT_EQ(yespower(&local, input.data(), input.size(), {YESPOWER_0_5, 1024, 8, nullptr, 0}, a), 0);
    ASSERT_EQ(yespower(&local, input.data(), input.size(), {YESPOWER_0_5, 1024, 8, &dummy, 0}, b), 0);
    EXPECT_NE(std::memcmp(a, b, 32), 0);
}

TEST(YespowerSha256, MatchesStandardVectors)
{
    uint8_t out[32];
    const std::string abc = "abc";
    yespower_sha256_buf(reinterpret_cast<const uint8_t*>(abc.data()), abc.size(), out);
    const uint8_t abc_hash[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                  0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(std::memcmp(out, abc_hash, 32), 0);

    // RFC 4231 test case 2.
    const std::string key = "Jefe", msg = "what do ya want for nothing?";
    yespower_hmac_sha256_buf(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                             reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), out);
    const uint8_t mac[32] = {0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e, 0x6a, 0x04, 0x24, 0x26, 0x08, 0x95, 0x75, 0xc7,
                             0x5a, 0x00, 0x3f, 0x08, 0x9d, 0x27, 0x39, 0x83, 0x9d, 0xec, 0x58, 0xb9, 0x64, 0xec, 0x38, 0x43};
    EXPECT_EQ(std::memcmp(out, mac, 32), 0);
}

TEST(YespowerSha256, Pbkdf2FastPathMatchesGeneralLoop)
{
    // RFC 7914 section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1, 64).
    const uint8_t expect[64] = {
        0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f, 0xec, 0x16, 0x91, 0xc2, 0x25, 0x44, 0xb6, 0x05,
        0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde, 0x04, 0x65, 0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc,
        0x49, 0xca, 0x9c, 0xcc, 0xf1, 0x79, 0xb6, 0x45, 0x99, 0x16, 0x64, 0xb3, 0x9d, 0x77, 0xef, 0x31,
        0x7c, 0x71, 0xb8, 0x45, 0xb1, 0xe3, 0x0b, 0xd5, 0x09, 0x11, 0x20, 0x41, 0xd3, 0xa1, 0x97, 0x83};
    // Plain byte arrays have no terminating NUL, so sizeof gives the exact lengths 6 and 4.
    const uint8_t pw[] = {'p', 'a', 's', 's', 'w', 'd'}, salt[] = {'s', 'a', 'l', 't'};
    uint8_t out[64];
    yespower_pbkdf2_sha256(pw, sizeof(pw), salt, sizeof(salt), 1, out, 64);
    EXPECT_EQ(std::memcmp(out, expect, 64), 0);
    uint8_t cut[33]; // not a multiple of 32: general loop, truncated last block
    yespower_pbkdf2_sha256(pw, sizeof(pw), salt, sizeof(salt), 1, cut, 33);
    // Byte 33 is the first byte of the second block, 0x49, so this also checks that block
    // numbering moves on.
    EXPECT_EQ(std::memcmp(cut, expect, 33), 0);
    // Salt lengths around the fast-path limit agree with the general loop.
    std::vector<uint8_t> long_salt(140, 0x5a);
    // The salt is hashed with a 4-byte block number and at least 9 bytes of padding: 51 + 4 + 9 =
    // 64 just fills a SHA-256 block, while 52 spills into the next. 115 and 116 do the same one
    // block later.
    for (size_t len : {51, 52, 63, 64, 115, 116, 140}) {
        // Asking for 65 bytes forces the general loop. The first 64 stay comparable because a
        // PBKDF2 block doesn't depend on the total length requested.
        uint8_t fast[64], slow[65];
        yespower_pbkdf2_sha256(pw, sizeof(pw), long_salt.data(), len, 1, fast, 64);
        yespower_pbkdf2_sha256(pw, sizeof(pw), long_salt.data(), len, 1, slow, 65);
        EXPECT_EQ(std::memcmp(fast, slow, 64), 0) << len;
    }
}
