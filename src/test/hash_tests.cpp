/*
 * Checks the hash helpers mostly by rebuilding their result from simpler hashers and comparing the
 * two digests; the Murmur3Hash32 cases and one Hash160Hasher case compare with fixed values
 * instead. The rebuilt side writes out by hand the bytes that the helper should feed to its hash,
 * so a change in field order, byte order or prefix shows up as a mismatch. The tests share no
 * state and can run in any order.
 */
#include <hash.h>
#include <crypto/hmac_sha512.h>
#include <test/util/hash_vectors.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace test_hash;

TEST(Hash160Hasher, IsRipemd160OfSha256)
{
    // Splitting the 200 bytes at 100 leaves 36 bytes past the first 64-byte SHA-256 block, so the
    // second Write has to continue a partly filled block.
    const auto msg = Pattern(200);
    unsigned char h160[20], sha[32], two_step[20];
    Hash160Hasher().Write(msg.data(), 100).Write(msg.data() + 100, 100).Finalize(h160);
    SHA256Hasher().Write(msg.data(), msg.size()).Finalize(sha);
    RIPEMD160Hasher().Write(sha, sizeof(sha)).Finalize(two_step);
    EXPECT_EQ(BytesToHex(h160), BytesToHex(two_step));

    Hash160Hasher().Write(reinterpret_cast<const unsigned char*>("abc"), 3).Finalize(h160);
    EXPECT_EQ(BytesToHex(h160), "bb1be98c142444d7a56aa3981c3942a978e4dc33");
}

TEST(Hash160HasherDeathTest, RefusesAnOutputOfTheWrongSize)
{
    unsigned char out[32];
    // The size is checked at run time, and the pattern matches the text of the failed condition,
    // so rewording that condition breaks this test.
    EXPECT_DEATH(Hash160Hasher().Finalize(std::span<unsigned char>(out, 32)), "output.size\\(\\) == OUTPUT_SIZE");
}

TEST(HashWriter, HashesTheSerializedBytes)
{
    // 0x01020304 as a little-endian uint32, then a CompactSize-prefixed
    // vector of three bytes.
    const std::vector<unsigned char> bytes = FromHex("04030201" "03" "aabbcc");
    unsigned char once[32], twice[32];
    SHA256Hasher().Write(bytes.data(), bytes.size()).Finalize(once);
    SHA256Hasher().Write(once, 32).Finalize(twice);

    HashWriter w;
    w << uint32_t{0x01020304} << std::vector<unsigned char>{0xaa, 0xbb, 0xcc};
    // Copied before GetHash, so each digest is finalized from its own writer holding the same
    // eight bytes.
    HashWriter single = w;
    const uint256 hash = w.GetHash();
    EXPECT_EQ(BytesToHex(std::span<const uint8_t>(hash.data(), 32)), BytesToHex(twice));
    const uint256 sha = single.GetSHA256();
    EXPECT_EQ(BytesToHex(std::span<const uint8_t>(sha.data(), 32)), BytesToHex(once));
}

TEST(HashWriter, CopiesContinueIndependently)
{
    HashWriter prepared;
    prepared << uint8_t{7};
    HashWriter a = prepared, b = prepared;
    a << uint8_t{1};
    b << uint8_t{1};
    HashWriter c = prepared;
    c << uint8_t{2};
    const uint256 ha = a.GetHash(), hb = b.GetHash(), hc = c.GetHash();
    EXPECT_EQ(ha, hb);
    EXPECT_NE(ha, hc);
    HashWriter direct;
    direct << uint8_t{7} << uint8_t{2};
    EXPECT_EQ(direct.GetHash(), hc);
}

TEST(Murmur3Hash32, MatchesPublishedVectors)
{
    struct Case {
        uint32_t seed;
        std::vector<unsigned char> data;
        uint32_t expected;
    };
    // Four-byte inputs fill one block exactly; those of three, two and one bytes leave only a
    // tail, which the algorithm mixes in separately.
    const std::vector<Case> cases{
        {0, {}, 0},
        {1, {}, 0x514e28b7},
        {0xffffffff, {}, 0x81f16f39},
        {0, {0xff, 0xff, 0xff, 0xff}, 0x76293b50},
        {0, {0x21, 0x43, 0x65, 0x87}, 0xf55b516b},
        {0x5082edee, {0x21, 0x43, 0x65, 0x87}, 0x2362f9de},
        {0, {0x21, 0x43, 0x65}, 0x7e4a8634},
        {0, {0x21, 0x43}, 0xa0f7b07a},
        {0, {0x21}, 0x72661cf4},
        {0, {0x00, 0x00, 0x00, 0x00}, 0x2362f9de},
    };
    for (const auto& c : cases) EXPECT_EQ(Murmur3Hash32(c.seed, c.data), c.expected) << c.seed;
}

TEST(BIP32Hash, WritesHeaderDataAndBigEndianIndex)
{
    std::array<unsigned char, 32> chain_code{}, data{};
    // The two ranges, 00 to 1f and 40 to 5f, do not overlap, so swapping chain code and data would
    // change the result.
    for (int i = 0; i < 32; ++i) chain_code[i] = static_cast<unsigned char>(i), data[i] = static_cast<unsigned char>(0x40 + i);
    std::array<unsigned char, 64> out{}, expected{};
    BIP32Hash(chain_code, 0x80000000, 0x00, data, out);
    std::vector<unsigned char> msg{0x00};
    msg.insert(msg.end(), data.begin(), data.end());
    // The index goes most significant byte first and completes a message of 1 + 32 + 4 = 37 bytes.
    msg.insert(msg.end(), {0x80, 0x00, 0x00, 0x00});
    HMACSHA512(chain_code.data(), chain_code.size()).Write(msg.data(), msg.size()).Finalize(expected.data());
    EXPECT_EQ(out, expected);
}

TEST(TaggedHashWriter, EqualsShaOfDoubledTagHash)
{
    unsigned char tag_hash[32];
    SHA256Hasher().Write(reinterpret_cast<const unsigned char*>("TapLeaf"), 7).Finalize(tag_hash);
    uint256 expected;
    // Two copies of the 32-byte tag hash fill exactly one 64-byte block.
    SHA256Hasher().Write(tag_hash, 32).Write(tag_hash, 32).Finalize(expected.data());
    EXPECT_EQ(TaggedHashWriter("TapLeaf").GetSHA256(), expected);
    HashWriter prepared{HASHER_TAPLEAF};
    EXPECT_EQ(prepared.GetSHA256(), expected);
    HashWriter other{HASHER_TAPSIGHASH};
    EXPECT_NE(other.GetSHA256(), expected);
}

TEST(SHA256Of256, IsSingleShaOfStoredBytes)
{
    uint256 value;
    // A single non-zero byte at the front makes order matter: hashing the bytes reversed, as
    // uint256 prints them, would give another digest.
    value.data()[0] = 1;
    uint256 expected;
    SHA256Hasher().Write(value.data(), 32).Finalize(expected.data());
    EXPECT_EQ(SHA256Of256(value), expected);
}
