/*
 * Checks SHA1Hasher against fixed hex digests, hashing each message with two different lists of
 * piece sizes.
 */
#include <crypto/sha1.h>
#include <test/util/hash_vectors.h>

#include <gtest/gtest.h>

using namespace test_hash;

// Padding adds at least one byte plus an 8-byte length: 55 + 9 = 64 fills one block, 56 + 9 = 65
// spills over.
TEST(SHA1, MatchesFips180ExamplesAndPadding)
{
    const std::pair<std::vector<unsigned char>, const char*> cases[] = {
        {FromText(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {FromText("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {FromText(MSG_448), "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {FromText(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {Pattern(55), "ddf57317ef34bfee3b6df83d359098930eb278bc"}, // pads in one block
        {Pattern(56), "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"}, // needs two
    };
    auto write = [](SHA1Hasher& h, const unsigned char* p, size_t n) { h.Write(p, n); };
    for (const auto& [msg, digest] : cases) {
        EXPECT_EQ(HashInPieces<SHA1Hasher>(msg, {1 << 30}, write), digest) << msg.size();
        // Sizes around the 64-byte block, and an empty write, exercise the buffering between
        // calls.
        EXPECT_EQ(HashInPieces<SHA1Hasher>(msg, {0, 1, 63, 64, 65}, write), digest) << msg.size();
    }
}
