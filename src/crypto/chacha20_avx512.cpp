// Built with -mavx512f -mavx512vl; only called after the processor was checked.
#if defined(__x86_64__) || defined(__i386__)

// GCC 12's 512-bit intrinsics pass an undefined value as the unused merge
// source, which its own flow analysis then reports (as "maybe" or, in the
// sanitizer builds, for certain); the header must be read with both off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <crypto/chacha20_avx2_store.h>
#include <crypto/chacha20_multiway.h>

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Eight lanes as with AVX2, but every rotation is one instruction.
struct Avx512Ops : Avx2Store {
    static V8 Rotl16(V8 x) { return (V8)_mm256_rol_epi32((__m256i)x, 16); }
    static V8 Rotl12(V8 x) { return (V8)_mm256_rol_epi32((__m256i)x, 12); }
    static V8 Rotl8(V8 x) { return (V8)_mm256_rol_epi32((__m256i)x, 8); }
    static V8 Rotl7(V8 x) { return (V8)_mm256_rol_epi32((__m256i)x, 7); }
};

inline void RowRound(__m128i& a, __m128i& b, __m128i& c, __m128i& d)
{
    a = _mm_add_epi32(a, b); d = _mm_rol_epi32(_mm_xor_si128(d, a), 16);
    c = _mm_add_epi32(c, d); b = _mm_rol_epi32(_mm_xor_si128(b, c), 12);
    a = _mm_add_epi32(a, b); d = _mm_rol_epi32(_mm_xor_si128(d, a), 8);
    c = _mm_add_epi32(c, d); b = _mm_rol_epi32(_mm_xor_si128(b, c), 7);
}

/** One block with the state's four rows in four registers: the column
 *  rounds work on whole rows, and rotating the rows by one, two and three
 *  words turns the diagonals into columns. Cheaper than a group of lanes
 *  when a single block is wanted, such as a one-time key. */
void OneBlock(const uint32_t* input, uint32_t ctr, const std::byte* in, std::byte* out)
{
    const __m128i row0 = _mm_setr_epi32(0x61707865, 0x3320646e, 0x79622d32, 0x6b206574);
    const __m128i row1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input));
    const __m128i row2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 4));
    const __m128i row3 = _mm_setr_epi32(int(ctr), int(input[9]), int(input[10]), int(input[11]));
    __m128i a = row0, b = row1, c = row2, d = row3;
    for (int i = 0; i < 10; ++i) {
        RowRound(a, b, c, d);
        b = _mm_shuffle_epi32(b, _MM_SHUFFLE(0, 3, 2, 1));
        c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
        d = _mm_shuffle_epi32(d, _MM_SHUFFLE(2, 1, 0, 3));
        RowRound(a, b, c, d);
        b = _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 1, 0, 3));
        c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
        d = _mm_shuffle_epi32(d, _MM_SHUFFLE(0, 3, 2, 1));
    }
    const __m128i rows[4] = {_mm_add_epi32(a, row0), _mm_add_epi32(b, row1), _mm_add_epi32(c, row2),
                             _mm_add_epi32(d, row3)};
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        __m128i v = rows[r];
        if (in) v = _mm_xor_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * r)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * r), v);
    }
}

typedef uint32_t V16 __attribute__((vector_size(64)));

// Sixteen lanes, one block each, in the whole 512-bit registers.
struct Avx512Wide {
    template <int N>
    static V16 Rol(V16 x) { return (V16)_mm512_rol_epi32((__m512i)x, N); }

    static V16 Rotl16(V16 x) { return Rol<16>(x); }
    static V16 Rotl12(V16 x) { return Rol<12>(x); }
    static V16 Rotl8(V16 x) { return Rol<8>(x); }
    static V16 Rotl7(V16 x) { return Rol<7>(x); }

    template <bool XOR>
    static void Put(__m512i v, const std::byte* in, std::byte* out, size_t at)
    {
        if constexpr (XOR) v = _mm512_xor_si512(v, _mm512_loadu_si512(in + at));
        _mm512_storeu_si512(out + at, v);
    }

    /** Writes (or XORs) the sixteen blocks, one whole block per store. */
    template <bool XOR>
    static void Store(const V16 (&x)[16], const std::byte* in, std::byte* out)
    {
        // 4x4 transposes within each 128-bit lane: rows[g][r], lane k, holds
        // words 4g..4g+3 of block r + 4k.
        __m512i rows[4][4];
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            const __m512i a = (__m512i)x[4 * g], b = (__m512i)x[4 * g + 1];
            const __m512i c = (__m512i)x[4 * g + 2], d = (__m512i)x[4 * g + 3];
            const __m512i ab_lo = _mm512_unpacklo_epi32(a, b), ab_hi = _mm512_unpackhi_epi32(a, b);
            const __m512i cd_lo = _mm512_unpacklo_epi32(c, d), cd_hi = _mm512_unpackhi_epi32(c, d);
            rows[g][0] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
            rows[g][1] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
            rows[g][2] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
            rows[g][3] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
        }
        // Then a 4x4 transpose of the 128-bit lanes gathers each block.
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            const __m512i t0 = _mm512_shuffle_i32x4(rows[0][r], rows[1][r], 0x44);
            const __m512i t1 = _mm512_shuffle_i32x4(rows[0][r], rows[1][r], 0xee);
            const __m512i t2 = _mm512_shuffle_i32x4(rows[2][r], rows[3][r], 0x44);
            const __m512i t3 = _mm512_shuffle_i32x4(rows[2][r], rows[3][r], 0xee);
            Put<XOR>(_mm512_shuffle_i32x4(t0, t2, 0x88), in, out, 64 * r);
            Put<XOR>(_mm512_shuffle_i32x4(t0, t2, 0xdd), in, out, 64 * (r + 4));
            Put<XOR>(_mm512_shuffle_i32x4(t1, t3, 0x88), in, out, 64 * (r + 8));
            Put<XOR>(_mm512_shuffle_i32x4(t1, t3, 0xdd), in, out, 64 * (r + 12));
        }
    }
};

} // namespace

namespace chacha20_avx512 {

size_t Blocks(const uint32_t* input, const std::byte* in, std::byte* out, size_t blocks)
{
    // Whole groups of sixteen, then eight lanes for a rest of two or more,
    // then one block by itself.
    constexpr size_t WIDE = 16;
    size_t done = 0;
    if (blocks >= WIDE) {
        done = chacha20_multiway::Blocks<V16, Avx512Wide>(input, in, out, blocks - blocks % WIDE);
    }
    if (blocks - done >= 2) {
        uint32_t rest_input[12];
        std::memcpy(rest_input, input, sizeof(rest_input));
        rest_input[8] += uint32_t(done);
        done += chacha20_multiway::Blocks<V8, Avx512Ops>(rest_input, in ? in + 64 * done : nullptr, out + 64 * done,
                                                         blocks - done);
        SecureZero(rest_input, sizeof(rest_input)); // the key's words
    }
    if (done + 1 == blocks) {
        OneBlock(input, input[8] + uint32_t(done), in ? in + 64 * done : nullptr, out + 64 * done);
        done = blocks;
    }
    return done;
}

} // namespace chacha20_avx512

#endif
