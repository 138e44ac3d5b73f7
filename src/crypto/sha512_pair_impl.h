#ifndef QUENDAL_CRYPTO_SHA512_PAIR_IMPL_H
#define QUENDAL_CRYPTO_SHA512_PAIR_IMPL_H

// The parts of SHA-512 compression two blocks at a time, for units built
// with AVX2 and BMI2. Their message schedules are computed together, two
// words of each block per vector operation, and stored with the round
// constants added; the rounds then run on scalar registers, where BMI2's
// rotation without a destination clash shortens each round. A unit built
// with AVX-512VL as well gets one-instruction rotations and three-way
// exclusive-ors in the schedule. Everything here has internal linkage, so
// code built for these extensions is never shared with another unit.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {
namespace sha512_pair {

alignas(32) constexpr uint64_t K[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Maj(a, b, c) as b ^ ((a ^ b) & (b ^ c)), carrying a ^ b into the next
// round, where it is b ^ c. The three rotations of each sum are independent.
inline void Round(uint64_t a, uint64_t b, uint64_t, uint64_t& d, uint64_t e, uint64_t f, uint64_t g, uint64_t& h,
                  uint64_t kw, uint64_t& bc)
{
    const uint64_t t1 = h + (Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41)) + (g ^ (e & (f ^ g))) + kw;
    const uint64_t ab = a ^ b;
    const uint64_t t2 = (Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39)) + (b ^ (ab & bc));
    bc = ab;
    d += t1;
    h = t1 + t2;
}

#ifdef __AVX512VL__
template <int N>
inline __m256i Ror(__m256i x) { return _mm256_ror_epi64(x, N); }
inline __m256i Xor3(__m256i a, __m256i b, __m256i c) { return _mm256_ternarylogic_epi64(a, b, c, 0x96); }
#else
template <int N>
inline __m256i Ror(__m256i x) { return _mm256_or_si256(_mm256_srli_epi64(x, N), _mm256_slli_epi64(x, 64 - N)); }
inline __m256i Xor3(__m256i a, __m256i b, __m256i c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
#endif

inline __m256i SmallSigma0(__m256i x)
{
    // Rotation by a whole byte is one byte shuffle, on another port than the shifts.
    const __m256i ror8 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                          1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    return Xor3(Ror<1>(x), _mm256_shuffle_epi8(x, ror8), _mm256_srli_epi64(x, 7));
}

inline __m256i SmallSigma1(__m256i x) { return Xor3(Ror<19>(x), Ror<61>(x), _mm256_srli_epi64(x, 6)); }

/** Words 0 to 15 of blocks a and b (b may equal a): x[p] holds words 2p
 *  and 2p + 1 of a in its low half and of b in its high half. */
[[gnu::always_inline]] inline void LoadPair(const unsigned char* a, const unsigned char* b, __m256i (&x)[8])
{
    const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                                           7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
#pragma GCC unroll 8
    for (int p = 0; p < 8; ++p) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * p));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * p));
        x[p] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), bswap);
    }
}

} // namespace sha512_pair
} // namespace

#endif // QUENDAL_CRYPTO_SHA512_PAIR_IMPL_H
