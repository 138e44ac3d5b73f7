// The SHA-instruction routines cannot run on processors without those
// instructions, so their code is checked here on a model of the three
// instructions written from the processor manuals' definitions.
#include <crypto/sha256.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1")
#endif
#include <immintrin.h>

namespace {

struct Lanes {
    uint32_t w[4]; // w[0] is bits 31:0
};

inline Lanes Get(__m128i v)
{
    Lanes l;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l.w), v);
    return l;
}

inline __m128i Put(const Lanes& l) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.w)); }

inline uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t S0(uint32_t x) { return Ror(x, 2) ^ Ror(x, 13) ^ Ror(x, 22); }
inline uint32_t S1(uint32_t x) { return Ror(x, 6) ^ Ror(x, 11) ^ Ror(x, 25); }
inline uint32_t s0(uint32_t x) { return Ror(x, 7) ^ Ror(x, 18) ^ (x >> 3); }
inline uint32_t s1(uint32_t x) { return Ror(x, 17) ^ Ror(x, 19) ^ (x >> 10); }

// SHA256RNDS2: two rounds; src1 holds C, D, G, H and src2 A, B, E, F (top
// lane first); the low two lanes of wk are the two round inputs.
inline __m128i Rnds2(__m128i src1, __m128i src2, __m128i wk)
{
    const Lanes x = Get(src1), y = Get(src2), k = Get(wk);
    uint32_t a = y.w[3], b = y.w[2], c = x.w[3], d = x.w[2];
    uint32_t e = y.w[1], f = y.w[0], g = x.w[1], h = x.w[0];
    for (int i = 0; i < 2; ++i) {
        const uint32_t ch = (e & f) ^ (~e & g), maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t = ch + S1(e) + k.w[i] + h;
        const uint32_t na = t + maj + S0(a), ne = t + d;
        h = g, g = f, f = e, e = ne, d = c, c = b, b = a, a = na;
    }
    return Put(Lanes{{f, e, b, a}});
}

// SHA256MSG1: w[i] + sigma0(w[i+1]) for the four words of src1, the fifth
// word being the low lane of src2.
inline __m128i Msg1(__m128i src1, __m128i src2)
{
    const Lanes x = Get(src1), y = Get(src2);
    return Put(Lanes{{x.w[0] + s0(x.w[1]), x.w[1] + s0(x.w[2]), x.w[2] + s0(x.w[3]), x.w[3] + s0(y.w[0])}});
}

// SHA256MSG2: adds sigma1 of the two words before each; the first two come
// from the top lanes of src2 (words 14 and 15).
inline __m128i Msg2(__m128i src1, __m128i src2)
{
    const Lanes x = Get(src1), y = Get(src2);
    const uint32_t w16 = x.w[0] + s1(y.w[2]);
    const uint32_t w17 = x.w[1] + s1(y.w[3]);
    const uint32_t w18 = x.w[2] + s1(w16);
    const uint32_t w19 = x.w[3] + s1(w17);
    return Put(Lanes{{w16, w17, w18, w19}});
}

} // namespace

#include <crypto/sha256_shani_impl.h>

namespace {
void ModelCompress(uint32_t* s, const unsigned char* in, size_t n) { shani::CompressBlocks(s, in, n); }
void ModelDoubleHash64(unsigned char* out, const unsigned char* in) { shani::DoubleHash64<1>(out, in); }
void ModelDoubleHash64_2way(unsigned char* out, const unsigned char* in) { shani::DoubleHash64<2>(out, in); }
void ModelDoubleHash80_2way(unsigned char* out, const uint32_t* mid, const uint32_t* tail, uint32_t first)
{
    shani::DoubleHash80<2>(out, mid, tail, first);
}
} // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

TEST(SHA256ShaInstructions, ModelledRoutinesMatchTheStandardOnes)
{
    if (!__builtin_cpu_supports("sse4.1")) GTEST_SKIP() << "no SSE4.1";
    SelectSHA256Implementation(SHA256_STANDARD_ONLY);
    std::mt19937 rng(5);
    std::vector<unsigned char> data(64 * 9 + 1);
    for (int round = 0; round < 20; ++round) {
        for (auto& b : data) b = static_cast<unsigned char>(rng());
        const unsigned char* in = data.data() + 1; // unaligned
        for (size_t n : {0, 1, 9}) {
            uint32_t want[8], got[8];
            for (int i = 0; i < 8; ++i) want[i] = got[i] = static_cast<uint32_t>(rng());
            SHA256CompressBlocks.load()(want, in, n);
            ModelCompress(got, in, n);
            ASSERT_EQ(std::memcmp(want, got, sizeof(want)), 0) << n;
        }
        unsigned char want[64], got[64];
        SHA256DoubleHash64Batch(want, in, 2);
        ModelDoubleHash64(got, in);
        ASSERT_EQ(std::memcmp(want, got, 32), 0);
        ModelDoubleHash64_2way(got, in);
        ASSERT_EQ(std::memcmp(want, got, 64), 0);
        // In place: the outputs overwrite the inputs being hashed.
        std::vector<unsigned char> level(in, in + 128);
        ModelDoubleHash64_2way(level.data(), level.data());
        ASSERT_EQ(std::memcmp(want, level.data(), 64), 0);

        // Two headers from a midstate, the second nonce wrapping to 0 on the
        // last round.
        const uint32_t first = round == 19 ? 0xffffffffu : static_cast<uint32_t>(rng());
        uint32_t mid[8] = {0x6a09e667ul, 0xbb67ae85ul, 0x3c6ef372ul, 0xa54ff53aul,
                           0x510e527ful, 0x9b05688cul, 0x1f83d9abul, 0x5be0cd19ul};
        SHA256CompressBlocks.load()(mid, in, 1);
        uint32_t tail[3];
        for (int i = 0; i < 3; ++i) {
            tail[i] = uint32_t{in[64 + 4 * i]} << 24 | uint32_t{in[65 + 4 * i]} << 16 | uint32_t{in[66 + 4 * i]} << 8 |
                      in[67 + 4 * i];
        }
        SHA256DoubleHash80Nonces(want, in, first, 2);
        ModelDoubleHash80_2way(got, mid, tail, first);
        ASSERT_EQ(std::memcmp(want, got, 64), 0) << first;
    }
    SelectSHA256Implementation();
}

#endif
