#include <hash.h>
#include <test/util/hash_vectors.h>

#include <gtest/gtest.h>

using namespace test_hash;

TEST(Hash160Hasher, IsRipemd160OfSha256)
{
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
