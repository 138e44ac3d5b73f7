/*
 * Compares RIPEMD-160 digests with fixed expected values, first for short texts and a million-byte
 * message, then for lengths around the 64-byte block. The second test also feeds the same bytes in
 * pieces and expects the same digest.
 */
#include <crypto/ripemd160.h>
#include <test/util/hash_vectors.h>

#include <gtest/gtest.h>

using namespace test_hash;

namespace {

std::string Ripemd160Hex(const std::vector<unsigned char>& msg)
{
    unsigned char out[RIPEMD160Hasher::OUTPUT_SIZE];
    RIPEMD160Hasher().Write(msg.data(), msg.size()).Finalize(out);
    return BytesToHex(out);
}

// Adapts the member call to the plain callable that HashInPieces takes.
auto Write = [](RIPEMD160Hasher& h, const unsigned char* p, size_t n) { h.Write(p, n); };

} // namespace

TEST(RIPEMD160, MatchesTheAuthorsVectors)
{
    const std::pair<std::string, const char*> cases[] = {
        {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
        {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
        {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
        {MSG_448, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "b0e20b6e3116640286ed3a87a5713079b21f5189"},
        {Repeat("1234567890", 8), "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
        {std::string(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528"},
    };
    for (const auto& [msg, digest] : cases) EXPECT_EQ(Ripemd160Hex(FromText(msg)), digest) << msg.size();
}

TEST(RIPEMD160, PadsAroundBlockBoundariesAndAcceptsPieces)
{
    // Padding adds at least one byte and an 8-byte length: 55 + 1 + 8 = 64 still fits one block,
    // while 56 spills into a second. 63, 64 and 65 step across the block edge itself.
    const std::pair<size_t, const char*> cases[] = {
        {55, "ced4a416d2eddc4c54a59c57fa299bc86af70de9"},
        {56, "581330764dcfaa5bbe4de58601aa56a838cc58d7"},
        {63, "f946627df85129e38a6142b694aed087f2f85d71"},
        {64, "6049fc18acb2ba0205d12fbf2ebc57628031d28c"},
        {65, "a03bc7711af42632ce8e675adbdc1d690a850f07"},
    };
    for (const auto& [len, digest] : cases) {
        EXPECT_EQ(Ripemd160Hex(Pattern(len)), digest) << len;
        EXPECT_EQ(HashInPieces<RIPEMD160Hasher>(Pattern(len), {0, 1, 30, 64}, Write), digest) << len;
    }
}
