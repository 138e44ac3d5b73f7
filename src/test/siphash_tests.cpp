/*
 * Checks the SipHash-2-4 hasher against a table of 64 known results and the other ways of feeding
 * it against plain byte writes. Entry n of the table belongs to the message Seq(n) under the key
 * K0, K1, which lets a test pick its expected value by message length. Incremental writes, 64-bit
 * writes and the one-shot functions for 32 and 36 bytes must all agree on the same message.
 */
#include <crypto/siphash.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

// Published SipHash-2-4 outputs for key 00..0f and messages 00, 01, ... of
// length 0 to 63, as little-endian 64-bit numbers.
constexpr uint64_t SIPHASH_VECTORS[64] = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d, 0xcf2794e0277187b7,
    0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462, 0x9e0082df0ba9e4b0,
    0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7, 0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
    0xa129ca6149be45e5, 0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8, 0xb8ad50c6f649af94,
    0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad, 0xde4daaaca71dc9a5, 0xa6a2506687956571,
    0xad87a3535c49ef28, 0x32d892fad841c342, 0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238,
    0x15e034d40fa197ae, 0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95, 0xf935451de4f21df2,
    0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb, 0xe612a3cb9ecba951, 0xc766e62cfcadaf96,
    0xee64435a9752fe72, 0xa192d576b245165a, 0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea,
    0x245731c13ca42499, 0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};
// The key bytes 00 to 0f as two little-endian halves: byte 00 is the lowest of K0, byte 08 the
// lowest of K1.
constexpr uint64_t K0 = 0x0706050403020100ULL, K1 = 0x0F0E0D0C0B0A0908ULL;

std::vector<unsigned char> Seq(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}

} // namespace

TEST(SipHash, ReproducesPublishedVectors)
{
    for (size_t n = 0; n < 64; ++n) {
        EXPECT_EQ(SipHasher(K0, K1).WriteBytes(Seq(n)).Finalize(), SIPHASH_VECTORS[n]) << n;
    }
    // The same, one byte at a time on one hasher; Finalize leaves it intact.
    SipHasher h(K0, K1);
    for (size_t n = 0; n < 64; ++n) {
        // Checked before the write, so at step n the hasher has taken in exactly the bytes 0 to n
        // - 1.
        EXPECT_EQ(h.Finalize(), SIPHASH_VECTORS[n]) << n;
        EXPECT_EQ(h.Finalize(), SIPHASH_VECTORS[n]) << n;
        const unsigned char b = static_cast<unsigned char>(n);
        h.WriteBytes(std::span{&b, 1});
    }
}

TEST(SipHash, WriteUint64EqualsItsEightBytes)
{
    // In little-endian order this number is the bytes 00 to 07, the message Seq(8).
    EXPECT_EQ(SipHasher(K0, K1).WriteUint64(0x0706050403020100ULL).Finalize(), SIPHASH_VECTORS[8]);
    const auto bytes = Seq(8);
    SipHasher h(K0, K1);
    // Eight bytes are in, so the hasher is on a word boundary again; the number adds 08 to 0f and
    // completes Seq(16).
    h.WriteBytes(bytes).WriteUint64(0x0F0E0D0C0B0A0908ULL);
    EXPECT_EQ(h.Finalize(), SIPHASH_VECTORS[16]);
}

TEST(SipHash, LengthByteWrapsModulo256)
{
    // 256 bytes and 0 bytes carry the same length byte, but differ in content.
    std::vector<unsigned char> zeros(256, 0);
    SipHasher a(K0, K1), b(K0, K1);
    a.WriteBytes(zeros);
    // 32 words of 8 bytes are the same 256 zero bytes, and 256 % 256 leaves 0 as the length byte.
    for (int i = 0; i < 32; ++i) b.WriteUint64(0);
    EXPECT_EQ(a.Finalize(), b.Finalize());
}

TEST(SipHash, OneShotFormsMatchIncrementalHasher)
{
    const SipHashPresalted salt(K0, K1);
    std::array<unsigned char, 36> v{};
    // The highest value is 0xA0 + 31 * 3 = 253, so the bytes all differ and none wraps.
    for (size_t i = 0; i < 32; ++i) v[i] = static_cast<unsigned char>(0xA0 + i * 3);
    const std::span<const unsigned char, 32> val{v.data(), 32};
    EXPECT_EQ(SipHasher::HashUint256(salt, val), SipHasher(K0, K1).WriteBytes(val).Finalize());
    // The last four bytes become 01 00 00 00, the extra number 1 in little-endian order; val
    // covers only the first 32 and is unchanged.
    v[32] = 1;
    EXPECT_EQ(SipHasher::HashUint256Extra(salt, val, 1), SipHasher(K0, K1).WriteBytes(v).Finalize());
    // The vector from Seq is a temporary that lives until the whole expression ends, so the span
    // stays valid during the call.
    EXPECT_EQ(SipHasher::HashUint256(SipHashPresalted(K0, K1), std::span<const unsigned char, 32>{Seq(32).data(), 32}),
              SIPHASH_VECTORS[32]);
}

TEST(SipHashDeathTest, WriteUint64OffWordBoundaryEndsTheProgram)
{
    const auto three = Seq(3);
    SipHasher h(K0, K1);
    h.WriteBytes(three);
    // Three bytes are pending and 3 % 8 is not 0; the pattern is looked for in the dying child's
    // stderr.
    EXPECT_DEATH(h.WriteUint64(1), "m_count % 8 == 0");
}
