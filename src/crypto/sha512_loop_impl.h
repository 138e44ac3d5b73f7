#ifndef QUENDAL_CRYPTO_SHA512_LOOP_IMPL_H
#define QUENDAL_CRYPTO_SHA512_LOOP_IMPL_H

// SHA-512 compression in loops of sixteen rounds, for the units built with
// AVX2 and BMI2 (and those built with AVX-512VL as well, whose schedule then
// gets one-instruction rotations and three-way exclusive-ors); internal
// linkage, so that each unit builds its own copy for its own extensions.

#include <crypto/sha512_pair_impl.h>
#include <support/cleanse.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace {
namespace sha512_loop {

using namespace sha512_pair;

// Fully unrolled compressors several times the size of the processor's
// decoded-instruction cache left the rounds waiting on the decoders; a
// sixteen-round loop body stays in that cache.

/** Stores x[J] with the constants k[2J], k[2J + 1] added at wk[4J..4J + 3]. */
template <int J>
[[gnu::always_inline]] inline void StoreWords(const __m256i (&x)[8], const uint64_t* k, uint64_t* wk)
{
    const __m256i kk = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(k + 2 * J)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 4 * J), _mm256_add_epi64(x[J], kk));
}

/** The next two words of both schedules in place of the oldest two, x[J]
 *  (x holds the last sixteen words of each), then stored as StoreWords. */
template <int J>
[[gnu::always_inline]] inline void NextWords(__m256i (&x)[8], const uint64_t* k, uint64_t* wk)
{
    const __m256i w15 = _mm256_alignr_epi8(x[(J + 1) % 8], x[J], 8);
    const __m256i w7 = _mm256_alignr_epi8(x[(J + 5) % 8], x[(J + 4) % 8], 8);
    x[J] = _mm256_add_epi64(_mm256_add_epi64(x[J], SmallSigma0(w15)),
                            _mm256_add_epi64(w7, SmallSigma1(x[(J + 7) % 8])));
    StoreWords<J>(x, k, wk);
}

/** The working variables of one block, and a ^ b of the last round. */
struct Vars {
    uint64_t a, b, c, d, e, f, g, h, bc;
};

[[gnu::always_inline]] inline Vars Start(const uint64_t* s)
{
    return Vars{s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[1] ^ s[2]};
}

/** Rounds 2J and 2J + 1 of sixteen, whose schedule words plus constants are
 *  w[0], w[1], w[4], w[5], ... (the other two of each four are the other
 *  block's). After eight rounds the variables are back in their places. */
template <int J>
[[gnu::always_inline]] inline void TwoRounds(Vars& v, const uint64_t* w)
{
    if constexpr (J % 4 == 0) {
        Round(v.a, v.b, v.c, v.d, v.e, v.f, v.g, v.h, w[4 * J], v.bc);
        Round(v.h, v.a, v.b, v.c, v.d, v.e, v.f, v.g, w[4 * J + 1], v.bc);
    } else if constexpr (J % 4 == 1) {
        Round(v.g, v.h, v.a, v.b, v.c, v.d, v.e, v.f, w[4 * J], v.bc);
        Round(v.f, v.g, v.h, v.a, v.b, v.c, v.d, v.e, w[4 * J + 1], v.bc);
    } else if constexpr (J % 4 == 2) {
        Round(v.e, v.f, v.g, v.h, v.a, v.b, v.c, v.d, w[4 * J], v.bc);
        Round(v.d, v.e, v.f, v.g, v.h, v.a, v.b, v.c, w[4 * J + 1], v.bc);
    } else {
        Round(v.c, v.d, v.e, v.f, v.g, v.h, v.a, v.b, w[4 * J], v.bc);
        Round(v.b, v.c, v.d, v.e, v.f, v.g, v.h, v.a, w[4 * J + 1], v.bc);
    }
}

template <typename F, int... J>
[[gnu::always_inline]] inline void ForEach(F f, std::integer_sequence<int, J...>)
{
    (f.template operator()<J>(), ...);
}

constexpr auto EIGHT = std::make_integer_sequence<int, 8>{};

/** Sixteen rounds from w. */
[[gnu::always_inline]] inline void Rounds16(Vars& v, const uint64_t* w)
{
    ForEach([&]<int J>() __attribute__((always_inline)) { TwoRounds<J>(v, w); }, EIGHT);
}

/** The 80 rounds of the first block of a pair whose words 0 to 15 are in x,
 *  while the rest of both blocks' schedules is made into wk, eight steps in
 *  each sixteen rounds, one before each two: the vector units keep ahead of
 *  the scalar ones, and a lone block does not wait for its whole schedule. */
[[gnu::always_inline]] inline void FirstBlockRounds(Vars& v, __m256i (&x)[8], uint64_t* wk)
{
    ForEach([&]<int J>() __attribute__((always_inline)) { StoreWords<J>(x, K, wk); }, EIGHT);
    for (int i = 0; i < 4; ++i) {
        const uint64_t* w = wk + 32 * i;
        uint64_t* next = wk + 32 * (i + 1);
        const uint64_t* k = K + 16 * (i + 1);
        ForEach([&]<int J>() __attribute__((always_inline)) {
            NextWords<J>(x, k, next);
            TwoRounds<J>(v, w);
        }, EIGHT);
    }
    Rounds16(v, wk + 128);
}

[[gnu::always_inline]] inline void AddTo(uint64_t* s, const Vars& v)
{
    s[0] += v.a;
    s[1] += v.b;
    s[2] += v.c;
    s[3] += v.d;
    s[4] += v.e;
    s[5] += v.f;
    s[6] += v.g;
    s[7] += v.h;
}

/** Compresses the blocks at a and then b, or a alone when b is null. */
[[gnu::noinline]] void CompressPair(uint64_t* s, const unsigned char* a, const unsigned char* b)
{
    alignas(32) uint64_t wk[4 * 40];
    __m256i x[8];
    LoadPair(a, b ? b : a, x);
    Vars v = Start(s);
    FirstBlockRounds(v, x, wk);
    AddTo(s, v);
    if (!b) return;
    v = Start(s);
    for (int i = 0; i < 5; ++i) Rounds16(v, wk + 2 + 32 * i);
    AddTo(s, v);
}

constexpr uint64_t INITIAL_STATE[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};


/** Compresses `blocks` consecutive 128-byte blocks at `in` (any alignment). */
[[gnu::always_inline]] inline void CompressBlocks(uint64_t* state, const unsigned char* in, size_t blocks)
{
    for (; blocks >= 2; blocks -= 2, in += 256) CompressPair(state, in, in + 128);
    if (blocks) CompressPair(state, in, nullptr);
}

/** Replaces the eight words at `words` (a 64-byte message read as
 *  big-endian words) by those of its digest, `times` times over. */
[[gnu::always_inline]] inline void Repeat64(uint64_t* words, uint64_t times)
{
    alignas(32) uint64_t wk[4 * 40];
    // Words 8 to 15 of a 64-byte message's block are its padding: 0x80,
    // zeros, and the length of 512 bits.
    const __m256i pad[4] = {_mm256_set_epi64x(0, 1ull << 63, 0, 1ull << 63), _mm256_setzero_si256(),
                            _mm256_setzero_si256(), _mm256_set_epi64x(512, 0, 512, 0)};
    uint64_t w[8] = {words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7]};
    for (; times; --times) {
        // Each digest goes from registers into the next schedule, not
        // through bytes in memory.
        __m256i x[8];
        for (int p = 0; p < 4; ++p) x[p] = _mm256_broadcastsi128_si256(_mm_set_epi64x(w[2 * p + 1], w[2 * p]));
        for (int p = 0; p < 4; ++p) x[4 + p] = pad[p];
        Vars v = Start(INITIAL_STATE);
        FirstBlockRounds(v, x, wk);
        w[0] = INITIAL_STATE[0] + v.a;
        w[1] = INITIAL_STATE[1] + v.b;
        w[2] = INITIAL_STATE[2] + v.c;
        w[3] = INITIAL_STATE[3] + v.d;
        w[4] = INITIAL_STATE[4] + v.e;
        w[5] = INITIAL_STATE[5] + v.f;
        w[6] = INITIAL_STATE[6] + v.g;
        w[7] = INITIAL_STATE[7] + v.h;
    }
    for (int i = 0; i < 8; ++i) words[i] = w[i];
    SecureZero(wk, sizeof(wk));
    SecureZero(w, sizeof(w));
}

} // namespace sha512_loop
} // namespace

#endif // QUENDAL_CRYPTO_SHA512_LOOP_IMPL_H
