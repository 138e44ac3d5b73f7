// Built with -mavx512f -mavx512vl; only called after the processor was checked.
#if defined(__x86_64__) || defined(__i386__)

// GCC 12's 512-bit intrinsics pass an undefined value as the unused merge
// source, which its own flow analysis then reports (as "maybe" or, in the
// sanitizer builds, for certain); the header must be read with both off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <crypto/chacha20_avx512_ops.h>
#include <crypto/chacha20_multiway.h>

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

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
