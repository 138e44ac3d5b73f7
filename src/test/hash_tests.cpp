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
