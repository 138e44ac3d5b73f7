#ifndef QUENDAL_CRYPTO_SHA256_SHANI_IMPL_H
#define QUENDAL_CRYPTO_SHA256_SHANI_IMPL_H

// SHA-256 on the x86 SHA extensions. The including unit supplies, before
// including this file, the three operations Rnds2, Msg1 and Msg2 with the
// semantics of SHA256RNDS2, SHA256MSG1 and SHA256MSG2, and is built with
// SSE4.1 enabled. Everything here has internal linkage, so code built for
// these extensions is never shared with another unit.
//
// The state is kept as the instructions want it: one register holds
// A, B, E, F (A in the top lane), the other C, D, G, H.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {
namespace shani {

alignas(16) constexpr uint32_t K[64] = {
    0x428a2f98ul, 0x71374491ul, 0xb5c0fbcful, 0xe9b5dba5ul, 0x3956c25bul, 0x59f111f1ul, 0x923f82a4ul, 0xab1c5ed5ul,
    0xd807aa98ul, 0x12835b01ul, 0x243185beul, 0x550c7dc3ul, 0x72be5d74ul, 0x80deb1feul, 0x9bdc06a7ul, 0xc19bf174ul,
    0xe49b69c1ul, 0xefbe4786ul, 0x0fc19dc6ul, 0x240ca1ccul, 0x2de92c6ful, 0x4a7484aaul, 0x5cb0a9dcul, 0x76f988daul,
    0x983e5152ul, 0xa831c66dul, 0xb00327c8ul, 0xbf597fc7ul, 0xc6e00bf3ul, 0xd5a79147ul, 0x06ca6351ul, 0x14292967ul,
    0x27b70a85ul, 0x2e1b2138ul, 0x4d2c6dfcul, 0x53380d13ul, 0x650a7354ul, 0x766a0abbul, 0x81c2c92eul, 0x92722c85ul,
    0xa2bfe8a1ul, 0xa81a664bul, 0xc24b8b70ul, 0xc76c51a3ul, 0xd192e819ul, 0xd6990624ul, 0xf40e3585ul, 0x106aa070ul,
    0x19a4c116ul, 0x1e376c08ul, 0x2748774cul, 0x34b0bcb5ul, 0x391c0cb3ul, 0x4ed8aa4aul, 0x5b9cca4ful, 0x682e6ff3ul,
    0x748f82eeul, 0x78a5636ful, 0x84c87814ul, 0x8cc70208ul, 0x90befffaul, 0xa4506cebul, 0xbef9a3f7ul, 0xc67178f2ul};

// Round constants plus the fixed schedule of the padding block of a
// 64-byte message.
alignas(16) constexpr uint32_t PADDING_KW[64] = {
    0xc28a2f98ul, 0x71374491ul, 0xb5c0fbcful, 0xe9b5dba5ul, 0x3956c25bul, 0x59f111f1ul, 0x923f82a4ul, 0xab1c5ed5ul,
    0xd807aa98ul, 0x12835b01ul, 0x243185beul, 0x550c7dc3ul, 0x72be5d74ul, 0x80deb1feul, 0x9bdc06a7ul, 0xc19bf374ul,
    0x649b69c1ul, 0xf0fe4786ul, 0x0fe1edc6ul, 0x240cf254ul, 0x4fe9346ful, 0x6cc984beul, 0x61b9411eul, 0x16f988faul,
    0xf2c65152ul, 0xa88e5a6dul, 0xb019fc65ul, 0xb9d99ec7ul, 0x9a1231c3ul, 0xe70eeaa0ul, 0xfdb1232bul, 0xc7353eb0ul,
    0x3069bad5ul, 0xcb976d5ful, 0x5a0f118ful, 0xdc1eeefdul, 0x0a35b689ul, 0xde0b7a04ul, 0x58f4ca9dul, 0xe15d5b16ul,
    0x007f3e86ul, 0x37088980ul, 0xa507ea32ul, 0x6fab9537ul, 0x17406110ul, 0x0d8cd6f1ul, 0xcdaa3b6dul, 0xc0bbbe37ul,
    0x83613bdaul, 0xdb48a363ul, 0x0b02e931ul, 0x6fd15ca7ul, 0x521afacaul, 0x31338431ul, 0x6ed41a95ul, 0x6d437890ul,
    0xc39c91f2ul, 0x9eccabbdul, 0xb5c9a0e6ul, 0x532fb63cul, 0xd2c741c6ul, 0x07237ea3ul, 0xa4954b68ul, 0x4c191d76ul};

alignas(16) constexpr uint32_t INITIAL_STATE[8] = {
    0x6a09e667ul, 0xbb67ae85ul, 0x3c6ef372ul, 0xa54ff53aul, 0x510e527ful, 0x9b05688cul, 0x1f83d9abul, 0x5be0cd19ul};

inline __m128i LoadK(const uint32_t* k, int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(k + i)); }

// Byte order of each 32-bit lane reversed: big-endian message words.
inline __m128i ByteSwapMask() { return _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll); }

inline __m128i LoadMessage(const unsigned char* p, __m128i mask)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask);
}

// Four rounds with the four round-constant-plus-word sums in kw.
inline void QuadRound(__m128i& abef, __m128i& cdgh, __m128i kw)
{
    cdgh = Rnds2(cdgh, abef, kw);
    abef = Rnds2(abef, cdgh, _mm_shuffle_epi32(kw, 0x0e));
}

// Schedule words i+16..i+19 from words i..i+15 (four per register).
inline __m128i NextWords(__m128i m0, __m128i m1, __m128i m2, __m128i m3)
{
    return Msg2(_mm_add_epi32(Msg1(m0, m1), _mm_alignr_epi8(m3, m2, 4)), m3);
}

// Eight words in order (a..d, e..h) to the two-register form and back.
inline void ToAbefCdgh(__m128i abcd, __m128i efgh, __m128i& abef, __m128i& cdgh)
{
    const __m128i badc = _mm_shuffle_epi32(abcd, 0xb1);
    const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1b);
    abef = _mm_alignr_epi8(badc, hgfe, 8);
    cdgh = _mm_blend_epi16(hgfe, badc, 0xf0);
}

inline void FromAbefCdgh(__m128i abef, __m128i cdgh, __m128i& abcd, __m128i& efgh)
{
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    abcd = _mm_blend_epi16(feba, dchg, 0xf0);
    efgh = _mm_alignr_epi8(dchg, feba, 8);
}

// 64 rounds over the message words m[0..3] (consumed) on N independent
// states, interleaved so that the rounds of the lanes overlap. The loops are
// unrolled fully so that the word indices are constants and the words stay
// in registers.
template <int N>
inline void Rounds(__m128i (&abef)[N], __m128i (&cdgh)[N], __m128i (&m)[N][4])
{
    #pragma GCC unroll 16
    for (int i = 0; i < 16; i += 4) {
        #pragma GCC unroll 16
        for (int j = 0; j < N; ++j) QuadRound(abef[j], cdgh[j], _mm_add_epi32(m[j][i / 4], LoadK(K, i)));
    }
    #pragma GCC unroll 16
    for (int i = 16; i < 64; i += 4) {
        #pragma GCC unroll 16
        for (int j = 0; j < N; ++j) {
            const int q = i / 4;
            __m128i& w = m[j][q % 4];
            w = NextWords(w, m[j][(q + 1) % 4], m[j][(q + 2) % 4], m[j][(q + 3) % 4]);
            QuadRound(abef[j], cdgh[j], _mm_add_epi32(w, LoadK(K, i)));
        }
    }
}

inline void CompressBlocks(uint32_t* s, const unsigned char* in, size_t blocks)
{
    const __m128i mask = ByteSwapMask();
    __m128i abef[1], cdgh[1];
    const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
    ToAbefCdgh(abcd, efgh, abef[0], cdgh[0]);
    while (blocks--) {
        const __m128i save_abef = abef[0], save_cdgh = cdgh[0];
        __m128i m[1][4];
        #pragma GCC unroll 16
        for (int i = 0; i < 4; ++i) m[0][i] = LoadMessage(in + 16 * i, mask);
        Rounds<1>(abef, cdgh, m);
        abef[0] = _mm_add_epi32(abef[0], save_abef);
        cdgh[0] = _mm_add_epi32(cdgh[0], save_cdgh);
        in += 64;
    }
    __m128i out_abcd, out_efgh;
    FromAbefCdgh(abef[0], cdgh[0], out_abcd, out_efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), out_abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), out_efgh);
}

// SHA-256d of N 64-byte inputs at in + 64*j to out + 32*j. All input is
// read before any output is written.
template <int N>
inline void DoubleHash64(unsigned char* out, const unsigned char* in)
{
    const __m128i mask = ByteSwapMask();
    __m128i init_abef, init_cdgh;
    ToAbefCdgh(LoadK(INITIAL_STATE, 0), LoadK(INITIAL_STATE, 4), init_abef, init_cdgh);

    // First hash, block 1: the input.
    __m128i abef[N], cdgh[N], m[N][4];
    #pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
        abef[j] = init_abef;
        cdgh[j] = init_cdgh;
        #pragma GCC unroll 16
        for (int i = 0; i < 4; ++i) m[j][i] = LoadMessage(in + 64 * j + 16 * i, mask);
    }
    Rounds<N>(abef, cdgh, m);
    __m128i mid_abef[N], mid_cdgh[N];
    #pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
        mid_abef[j] = abef[j] = _mm_add_epi32(abef[j], init_abef);
        mid_cdgh[j] = cdgh[j] = _mm_add_epi32(cdgh[j], init_cdgh);
    }

    // First hash, block 2: the fixed padding block.
    #pragma GCC unroll 16
    for (int i = 0; i < 64; i += 4) {
        #pragma GCC unroll 16
        for (int j = 0; j < N; ++j) QuadRound(abef[j], cdgh[j], LoadK(PADDING_KW, i));
    }

    // Second hash: the 32-byte digest followed by its padding.
    #pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
        FromAbefCdgh(_mm_add_epi32(abef[j], mid_abef[j]), _mm_add_epi32(cdgh[j], mid_cdgh[j]), m[j][0], m[j][1]);
        m[j][2] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
        m[j][3] = _mm_set_epi32(0x100, 0, 0, 0);
        abef[j] = init_abef;
        cdgh[j] = init_cdgh;
    }
    Rounds<N>(abef, cdgh, m);
    #pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
        __m128i abcd, efgh;
        FromAbefCdgh(_mm_add_epi32(abef[j], init_abef), _mm_add_epi32(cdgh[j], init_cdgh), abcd, efgh);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * j), _mm_shuffle_epi8(abcd, mask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * j + 16), _mm_shuffle_epi8(efgh, mask));
    }
}

// SHA-256d of N 80-byte messages to out + 32*j: their first 64 bytes
// compressed to `mid` (eight words in order), then the big-endian words
// tail[0..2] and the little-endian counter first + j.
template <int N>
inline void DoubleHash80(unsigned char* out, const uint32_t* mid, const uint32_t* tail, uint32_t first)
{
    const __m128i mask = ByteSwapMask();
    __m128i init_abef, init_cdgh, mid_abef, mid_cdgh;
    ToAbefCdgh(LoadK(INITIAL_STATE, 0), LoadK(INITIAL_STATE, 4), init_abef, init_cdgh);
    ToAbefCdgh(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mid)),
               _mm_loadu_si128(reinterpret_cast<const __m128i*>(mid + 4)), mid_abef, mid_cdgh);

    // First hash, block 2: the tail, the counter and the padding.
    __m128i abef[N], cdgh[N], m[N][4];
    #pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
        const uint32_t nonce = __builtin_bswap32(first + static_cast<uint32_t>(j));
        m[j][0] = _mm_set_epi32(static_cast<int>(nonce), static_cast<int>(tail[2]), static_cast<int>(tail[1]),
                                static_cast<int>(tail[0]));
        m[j][1] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
        m[j][2] = _mm_setzero_si128();
        m[j][3] = _mm_set_epi32(80 * 8, 0, 0, 0);
        abef[j] = mid_abef;
        cdgh[j] = mid_cdgh;
    }
    Rounds<N>(abef, cdgh, m);

    // Second hash: the 32-byte digest followed by its padding.
    #pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
        FromAbefCdgh(_mm_add_epi32(abef[j], mid_abef), _mm_add_epi32(cdgh[j], mid_cdgh), m[j][0], m[j][1]);
        m[j][2] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
        m[j][3] = _mm_set_epi32(32 * 8, 0, 0, 0);
        abef[j] = init_abef;
        cdgh[j] = init_cdgh;
    }
    Rounds<N>(abef, cdgh, m);
    #pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
        __m128i abcd, efgh;
        FromAbefCdgh(_mm_add_epi32(abef[j], init_abef), _mm_add_epi32(cdgh[j], init_cdgh), abcd, efgh);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * j), _mm_shuffle_epi8(abcd, mask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * j + 16), _mm_shuffle_epi8(efgh, mask));
    }
}

} // namespace shani
} // namespace

#endif // QUENDAL_CRYPTO_SHA256_SHANI_IMPL_H
