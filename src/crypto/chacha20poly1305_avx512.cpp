// Built with -mavx512f -mavx512vl -mavx512ifma; only called after the
// processor was checked.
#if defined(__x86_64__)

// GCC 12 reports the undefined merge source inside its own 512-bit
// intrinsics as (maybe) uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <crypto/chacha20_avx512_ops.h>
#include <crypto/chacha20_multiway.h>
#include <crypto/chacha20_scalar_block.h>
#include <crypto/common.h>
#include <crypto/poly1305_ifma_lanes.h>
#include <crypto/poly1305_lanes.h>
#include <crypto/poly1305_words.h>
#include <support/cleanse.h>

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The AVX-512 key stream and the AVX-512IFMA Poly1305 lanes, with the scalar
// work of a message hidden beside the first sixteen ChaCha20 blocks: block
// 0 (the Poly1305 key) in the integer units two quarter rounds at a time
// during the first half of the group, the powers of r the lanes need
// during the second. A seal's lanes then run over the whole ciphertext at
// once; an open's take the first sixteen blocks' ciphertext, which is there
// from the start, beside the second half too.

namespace chacha20_avx512 {
size_t Blocks(const uint32_t* input, const std::byte* in, std::byte* out, size_t blocks);
}
namespace poly1305_avx512ifma {
size_t BlocksWithPowers(uint64_t* h, const uint64_t (*p)[3], const uint64_t (*owed)[8], const std::byte* m,
                        size_t blocks);
}

namespace {

constexpr size_t L = 8, WIDE = 16, WIDE_BYTES = 64 * WIDE;

using MacPowers = poly1305_lanes::IfmaPowers;

/** The key stream of block 0 from its scalar rounds, and r and its powers'
 *  start from it. It runs between the vector rounds: a temporary wiped
 *  here would be a call, around which the state (as good as the key) is
 *  spilled to the stack, so r goes straight into k, which the caller wipes. */
__attribute__((always_inline)) inline void MacKeyFrom(const ScalarBlock& key, const uint32_t* input, std::byte* mac_key,
                                                      uint64_t (&r)[2], MacPowers& k)
{
    for (int j = 0; j < 8; ++j) {
        WriteLE32(reinterpret_cast<unsigned char*>(mac_key) + 4 * j, key.x[j] + ScalarBlock::Start(input, input[8], j));
    }
    poly1305_words::LoadR(reinterpret_cast<const unsigned char*>(mac_key), r[0], r[1]);
    poly1305_words::To44(r, 2, k.p[0]);
}

/** h = the accumulator over the zero-padded AAD, from zero, in words. */
__attribute__((always_inline)) inline void AbsorbAad(const uint64_t (&r)[2], const std::byte* aad, size_t aad_len,
                                                     uint64_t* h)
{
    const uint64_t s1 = r[1] + (r[1] >> 2);
    const auto* ad = reinterpret_cast<const unsigned char*>(aad);
    h[0] = h[1] = h[2] = 0;
    for (size_t j = 0; j < aad_len / 16; ++j) poly1305_words::Block(h[0], h[1], h[2], r[0], r[1], s1, ad + 16 * j, 1);
    if (aad_len % 16) {
        unsigned char last[16] = {};
        std::memcpy(last, ad + aad_len / 16 * 16, aad_len % 16);
        poly1305_words::Block(h[0], h[1], h[2], r[0], r[1], s1, last, 1);
    }
}

/** h after the ciphertext's blocks (a multiple of sixteen) in the lanes and
 *  then, if not null, the final block. */
void AbsorbCipher(const uint64_t (&r)[2], const MacPowers& k, const std::byte* cipher, size_t poly_blocks,
                  const std::byte* final_block, uint64_t* h)
{
    uint64_t l[3];
    poly1305_words::To44(h, 3, l);
    poly1305_avx512ifma::BlocksWithPowers(l, k.p, k.owed, cipher, poly_blocks);
    poly1305_words::From44(l, h);
    if (final_block) {
        poly1305_words::Block(h[0], h[1], h[2], r[0], r[1], r[1] + (r[1] >> 2),
                              reinterpret_cast<const unsigned char*>(final_block), 1);
    }
}

/** Block 0 beside the first five vector double rounds, two of its
 *  quarter rounds after each vector one. */
__attribute__((always_inline)) inline void FirstHalf(V16 (&x)[16], ScalarBlock& key)
{
    for (int i = 0; i < 5; ++i) {
        chacha20_multiway::DoubleRound<V16, Avx512Wide>(x, [&](auto q) {
            key.TwoQuarterRounds<2 * (decltype(q)::value % 4)>();
        });
    }
}

/** The key stream of blocks 1 to 16 XORed with in into out, or stored
 *  when in is null, with block 0 made into mac_key and r beside it, and
 *  then the powers of r. */
void FirstGroup(const uint32_t* input, const std::byte* in, std::byte* out, std::byte* mac_key, uint64_t (&r)[2],
                MacPowers& k)
{
    const uint32_t ctr = input[8];
    ScalarBlock key;
    for (int j = 0; j < 16; ++j) key.x[j] = ScalarBlock::Start(input, ctr, j);
    V16 x[16];
    // A step of the powers after every fourth vector quarter round of the
    // second half; each half a loop of its own, so that no test splits the
    // rounds.
    chacha20_multiway::Start<V16>(x, input, ctr + 1);
    FirstHalf(x, key);
    MacKeyFrom(key, input, mac_key, r, k);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
        chacha20_multiway::DoubleRound<V16, Avx512Wide>(x, [&](auto q) {
            constexpr int Q = decltype(q)::value;
            if constexpr (Q == 2 || Q == 6) k.Step(2 * i + Q / 4);
        });
    }
    chacha20_multiway::Finish<V16>(x, input, ctr + 1);
    if (in) {
        Avx512Wide::Store<true>(x, in, out);
    } else {
        Avx512Wide::Store<false>(x, nullptr, out);
    }
    // Block 0 is the one-time key, and went through memory on its way to it.
    SecureZero(&key, sizeof(key));
}

/** stream ^= in over n bytes, a multiple of 64. */
void XorInto(std::byte* stream, const std::byte* in, size_t n)
{
    for (size_t i = 0; i < n; i += 64) {
        const __m512i v = _mm512_xor_si512(_mm512_loadu_si512(stream + i), _mm512_loadu_si512(in + i));
        _mm512_storeu_si512(stream + i, v);
    }
}

/** FirstGroup for an open: the key stream XORed with cipher into plain
 *  (only stored when `whole` is false), h the accumulator over the AAD and
 *  h44 (in limbs) over it and the first poly_blocks (32 or 64) blocks of
 *  the ciphertext. As those are there from the start, the lanes take them
 *  beside the second half, once r^16 is made: each of their steps waits on
 *  the one before, and so leaves the vector units room. */
void OpenFirstGroup(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* cipher,
                    size_t poly_blocks, bool whole, std::byte* plain, std::byte* mac_key, uint64_t (&r)[2],
                    MacPowers& k, uint64_t* h, uint64_t* h44)
{
    const uint32_t ctr = input[8];
    ScalarBlock key;
    for (int j = 0; j < 16; ++j) key.x[j] = ScalarBlock::Start(input, ctr, j);
    V16 x[16];
    chacha20_multiway::Start<V16>(x, input, ctr + 1);
    FirstHalf(x, key);
    MacKeyFrom(key, input, mac_key, r, k);
    // In the caller's h, which it wipes, for the reason MacKeyFrom gives.
    AbsorbAad(r, aad, aad_len, h);
    poly1305_words::To44(h, 3, h44);
    // r^16 first (the steps that make r^2, r^4, r^8 and r^16), the other
    // powers beside the lanes.
    constexpr int ORDER[MacPowers::STEPS] = {0, 2, 6, 7, 1, 3, 4, 5, 8};
    const size_t lane_steps = poly_blocks / 16;
    poly1305_ifma::Lanes lanes;
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
        chacha20_multiway::DoubleRound<V16, Avx512Wide>(x, [&](auto q) {
            constexpr int Q = decltype(q)::value;
            if constexpr (Q == 2 || Q == 6) {
                if (2 * i + Q / 4 < MacPowers::STEPS) k.Step(ORDER[2 * i + Q / 4]);
            } else if constexpr (Q == 0 || Q == 4) {
                // Lane step 0 at round 2, then one every half round.
                const int step = 2 * i + Q / 4 - 4;
                if (step == 0) {
                    lanes.Begin(h44, k.p, cipher);
                } else if (step > 0 && size_t(step) < lane_steps) {
                    lanes.Step(cipher + 256 * step);
                }
            }
        });
    }
    chacha20_multiway::Finish<V16>(x, input, ctr + 1);
    if (whole) {
        Avx512Wide::Store<true>(x, cipher, plain);
    } else {
        Avx512Wide::Store<false>(x, nullptr, plain);
    }
    lanes.End(k.p, k.owed, h44);
    SecureZero(&key, sizeof(key));
}

/** Whether `groups` groups of eight from the counter at input fit before it
 *  wraps, the sixteen blocks of the first group included. */
bool Fits(const uint32_t* input, size_t groups)
{
    return groups > 0 && (uint64_t{1} << 32) - 1 - input[8] >= std::max(groups * L, WIDE);
}

} // namespace

namespace chacha20poly1305_avx512 {

size_t Seal(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* in, std::byte* out,
            size_t blocks, const std::byte* final_block, std::byte* mac_key, uint64_t* h)
{
    const size_t groups = blocks / L;
    if (!Fits(input, groups)) return 0;
    const size_t first = std::min(groups * L, WIDE);
    uint64_t r[2];
    MacPowers k;
    if (first == WIDE) {
        FirstGroup(input, in, out, mac_key, r, k);
    } else {
        // Eight blocks: their key stream goes through a buffer.
        alignas(64) std::byte stream[WIDE_BYTES];
        FirstGroup(input, nullptr, stream, mac_key, r, k);
        XorInto(stream, in, 64 * first);
        std::memcpy(out, stream, 64 * first);
        SecureZero(stream, sizeof(stream));
    }
    if (groups * L > WIDE) {
        uint32_t rest[12];
        std::memcpy(rest, input, sizeof(rest));
        rest[8] += uint32_t(1 + WIDE);
        chacha20_avx512::Blocks(rest, in + WIDE_BYTES, out + WIDE_BYTES, groups * L - WIDE);
        SecureZero(rest, sizeof(rest)); // the key's words
    }
    AbsorbAad(r, aad, aad_len, h);
    AbsorbCipher(r, k, out, 4 * L * groups, final_block && groups * L == blocks ? final_block : nullptr, h);
    SecureZero(&k, sizeof(k));
    SecureZero(r, sizeof(r));
    return groups * L;
}

size_t Open(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* cipher, size_t blocks,
            const std::byte* final_block, std::byte* mac_key, uint64_t* h, std::byte* plain)
{
    const size_t groups = blocks / L;
    if (!Fits(input, groups)) return 0;
    uint64_t r[2], h44[3];
    MacPowers k;
    const size_t poly_blocks = 4 * L * groups, first = std::min(poly_blocks, 4 * WIDE);
    const bool whole = groups * L >= WIDE;
    OpenFirstGroup(input, aad, aad_len, cipher, first, whole, plain, mac_key, r, k, h, h44);
    // Eight blocks: the key stream of the other eight stays unused.
    if (!whole) XorInto(plain, cipher, 64 * L);
    poly1305_words::From44(h44, h);
    const std::byte* last = final_block && groups * L == blocks ? final_block : nullptr;
    if (poly_blocks > first) {
        AbsorbCipher(r, k, cipher + 16 * first, poly_blocks - first, last, h);
    } else if (last) {
        poly1305_words::Block(h[0], h[1], h[2], r[0], r[1], r[1] + (r[1] >> 2),
                              reinterpret_cast<const unsigned char*>(last), 1);
    }
    SecureZero(&k, sizeof(k));
    SecureZero(r, sizeof(r));
    SecureZero(h44, sizeof(h44));
    return groups * L;
}

} // namespace chacha20poly1305_avx512

#endif
