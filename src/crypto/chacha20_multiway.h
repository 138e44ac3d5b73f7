#ifndef QUENDAL_CRYPTO_CHACHA20_MULTIWAY_H
#define QUENDAL_CRYPTO_CHACHA20_MULTIWAY_H

// ChaCha20 on several consecutive blocks at once, one block per vector lane
// (GCC vector types). Included only by the translation units built for one
// instruction-set extension each; everything here has internal linkage so
// that no code built for one extension is shared with another unit.

#include <support/cleanse.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace {
namespace chacha20_multiway {

template <typename V>
constexpr size_t LANES = sizeof(V) / sizeof(uint32_t);

template <typename V>
inline V Splat(uint32_t x)
{
    V v{};
    return v + x;
}

template <typename V, int N>
inline V ShiftRotl(V x)
{
    return (x << N) | (x >> (32 - N));
}

// Ops supplies the unit's fastest rotations.
template <typename V, typename Ops>
inline void QuarterRound(V& a, V& b, V& c, V& d)
{
    a += b; d = Ops::Rotl16(d ^ a);
    c += d; b = Ops::Rotl12(b ^ c);
    a += b; d = Ops::Rotl8(d ^ a);
    c += d; b = Ops::Rotl7(b ^ c);
}

/** The start state of LANES consecutive blocks from the twelve input
 *  words, from block counter ctr: word j of lane i in x[j][i]. */
template <typename V>
__attribute__((always_inline)) inline void Start(V (&x)[16], const uint32_t* input, uint32_t ctr)
{
    V lane{};
#pragma GCC unroll 16
    for (size_t i = 0; i < LANES<V>; ++i) lane[i] = uint32_t(i);
    x[0] = Splat<V>(0x61707865);
    x[1] = Splat<V>(0x3320646e);
    x[2] = Splat<V>(0x79622d32);
    x[3] = Splat<V>(0x6b206574);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) x[4 + j] = Splat<V>(input[j]);
    x[12] = Splat<V>(ctr) + lane;
    x[13] = Splat<V>(input[9]);
    x[14] = Splat<V>(input[10]);
    x[15] = Splat<V>(input[11]);
}

/** One double round, calling between(q) after quarter round q (0 to 7, a
 *  std::integral_constant), so that scalar work can run in the integer
 *  units alongside the vector rounds. Scalar work placed a quarter round at
 *  a time sits in the processor's window together with the vector work; a
 *  double round's worth at once largely waited for it. */
template <typename V, typename Ops, typename Between>
__attribute__((always_inline)) inline void DoubleRound(V (&x)[16], Between&& between)
{
    QuarterRound<V, Ops>(x[0], x[4], x[8], x[12]);
    between(std::integral_constant<int, 0>{});
    QuarterRound<V, Ops>(x[1], x[5], x[9], x[13]);
    between(std::integral_constant<int, 1>{});
    QuarterRound<V, Ops>(x[2], x[6], x[10], x[14]);
    between(std::integral_constant<int, 2>{});
    QuarterRound<V, Ops>(x[3], x[7], x[11], x[15]);
    between(std::integral_constant<int, 3>{});
    QuarterRound<V, Ops>(x[0], x[5], x[10], x[15]);
    between(std::integral_constant<int, 4>{});
    QuarterRound<V, Ops>(x[1], x[6], x[11], x[12]);
    between(std::integral_constant<int, 5>{});
    QuarterRound<V, Ops>(x[2], x[7], x[8], x[13]);
    between(std::integral_constant<int, 6>{});
    QuarterRound<V, Ops>(x[3], x[4], x[9], x[14]);
    between(std::integral_constant<int, 7>{});
}

/** The key stream from the state after the rounds: the start state added. */
template <typename V>
__attribute__((always_inline)) inline void Finish(V (&x)[16], const uint32_t* input, uint32_t ctr)
{
    V start[16];
    Start<V>(start, input, ctr);
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) x[j] += start[j];
}

/** Key stream of LANES consecutive blocks from the twelve input words,
 *  starting at block counter ctr, word j of lane i in x[j][i]. The counter
 *  must not wrap within the group (the caller splits there). After quarter
 *  round q of double round i (0 to 9) it calls between(i, q), as
 *  DoubleRound does. */
template <typename V, typename Ops, typename Between>
__attribute__((always_inline)) inline void Group(V (&x)[16], const uint32_t* input, uint32_t ctr, Between&& between)
{
    Start<V>(x, input, ctr);
    for (int i = 0; i < 10; ++i) DoubleRound<V, Ops>(x, [&](auto q) { between(i, q); });
    Finish<V>(x, input, ctr);
}

template <typename V, typename Ops>
__attribute__((always_inline)) inline void Group(V (&x)[16], const uint32_t* input, uint32_t ctr)
{
    Group<V, Ops>(x, input, ctr, [](int, auto) {});
}

/** Runs whole groups of LANES blocks, then one group for a rest of two or
 *  more blocks, of which only the needed ones are used; returns the number
 *  of blocks done (a single last block is left to the caller). XORs into
 *  out, or stores when in is null. Ops::Store writes one group. */
template <typename V, typename Ops>
size_t Blocks(const uint32_t* input, const std::byte* in, std::byte* out, size_t blocks)
{
    constexpr size_t L = LANES<V>;
    uint32_t ctr = input[8];
    size_t done = 0;
    V x[16];
    for (; blocks - done >= L; done += L, ctr += L) {
        Group<V, Ops>(x, input, ctr);
        if (in) {
            Ops::template Store<true>(x, in + 64 * done, out + 64 * done);
        } else {
            Ops::template Store<false>(x, nullptr, out + 64 * done);
        }
    }
    const size_t rest = blocks - done;
    if (rest < 2) return done;
    alignas(32) std::byte stream[64 * L];
    Group<V, Ops>(x, input, ctr);
    Ops::template Store<false>(x, nullptr, stream);
    const size_t bytes = 64 * rest;
    out += 64 * done;
    if (in) {
        in += 64 * done;
        for (size_t i = 0; i < bytes; ++i) out[i] = in[i] ^ stream[i];
    } else {
        std::memcpy(out, stream, bytes);
    }
    SecureZero(stream, sizeof(stream));
    return blocks;
}

} // namespace chacha20_multiway
} // namespace

#endif // QUENDAL_CRYPTO_CHACHA20_MULTIWAY_H
