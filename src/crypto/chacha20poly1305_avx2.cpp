// Built with -mavx2 -mbmi2; only called after the processor was checked.
#if defined(__x86_64__)

#include <crypto/chacha20_avx2_ops.h>
#include <crypto/chacha20_multiway.h>
#include <crypto/chacha20_scalar_block.h>
#include <crypto/common.h>
#include <crypto/poly1305_lanes.h>
#include <crypto/poly1305_words.h>
#include <support/cleanse.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Encryption in groups of eight ChaCha20 blocks in the vector units, while
// the integer units do the scalar work: block 0 (the Poly1305 key) during
// the first group, and Poly1305 over the ciphertext of each group during
// the next. The MAC of the last group has no cipher work beside it, so it
// runs as two independent chains, joined with a power of r.

namespace {

constexpr size_t L = 8, GROUP_BYTES = 64 * L, POLY_BLOCKS = GROUP_BYTES / 16;
// Of the last group's blocks (and the final one) a chain from zero takes
// the last TAIL_CHAIN, the running chain those before; it ends early enough
// to be multiplied by r^TAIL_CHAIN while the other finishes. A third chain
// measured no faster: the multiplier is then the limit.
constexpr size_t TAIL_CHAIN = 17;

/** A Poly1305 accumulator in the words of poly1305_words::Block, h2 below 5. */
struct MacChain {
    uint64_t h0, h1, h2;

    /** h = (h + the 16 bytes at m + 2^128) * r, as poly1305_words::Block,
     *  with r = {r0, r1, r1 + r1 / 4}. Written out because the compiler's
     *  code for the 128-bit sums went through the stack, and r is read from
     *  memory so that the registers suffice beside the vector rounds. */
    void Block(const uint64_t (&r)[3], const unsigned char* m)
    {
        uint64_t t0, t1, t2, t3, d;
        __asm__("addq %[m0], %[h0]\n\t"
                "adcq %[m1], %[h1]\n\t"
                "adcq $1, %[h2]\n\t"
                // d0 = h0 * r0 + h1 * s1 in t1:t0, d1 = h0 * r1 + h1 * r0 + h2 * s1 in t2:h0
                "movq %[h0], %%rdx\n\t"
                "mulxq %[r0], %[t0], %[t1]\n\t"
                "mulxq %[r1], %[h0], %[t2]\n\t"
                "movq %[h1], %%rdx\n\t"
                "mulxq %[s1], %[h1], %[t3]\n\t"
                "addq %[h1], %[t0]\n\t"
                "adcq %[t3], %[t1]\n\t"
                "mulxq %[r0], %[h1], %[t3]\n\t"
                "addq %[h1], %[h0]\n\t"
                "adcq %[t3], %[t2]\n\t"
                "movq %[h2], %%rdx\n\t"
                "imulq %[s1], %%rdx\n\t"
                "imulq %[r0], %[h2]\n\t"
                "addq %%rdx, %[h0]\n\t"
                "adcq $0, %[t2]\n\t"
                // d1 += the top of d0; d2 = h2 * r0 + the top of d1, in h2
                "addq %[t1], %[h0]\n\t"
                "adcq %[t2], %[h2]\n\t"
                // The bits from 2^130 up come back multiplied by 5.
                "movq %[h2], %[t1]\n\t"
                "movq %[h2], %[t3]\n\t"
                "andq $-4, %[t1]\n\t"
                "shrq $2, %[t3]\n\t"
                "andq $3, %[h2]\n\t"
                "addq %[t3], %[t1]\n\t"
                "addq %[t1], %[t0]\n\t"
                "adcq $0, %[h0]\n\t"
                "adcq $0, %[h2]\n\t"
                "movq %[h0], %[h1]\n\t"
                "movq %[t0], %[h0]"
                : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2),
                  [t3] "=&r"(t3), "=&d"(d)
                : [m0] "m"(*reinterpret_cast<const unsigned char(*)[8]>(m)),
                  [m1] "m"(*reinterpret_cast<const unsigned char(*)[8]>(m + 8)), [r0] "m"(r[0]), [r1] "m"(r[1]),
                  [s1] "m"(r[2])
                : "cc");
    }
};

/** The one-time key as the MAC reads it: r = {r0, r1, r1 + r1 / 4}, r in
 *  44-bit limbs, and r^TAIL_CHAIN in them, made a step at a time. */
struct MacKey {
    uint64_t r[3];
    uint64_t r44[3];
    uint64_t power[3];

    static constexpr int POWER_STEPS{5};

    /** r^2, r^4, r^8, r^16, r^17. */
    void PowerStep(int step)
    {
        static_assert(TAIL_CHAIN == 17, "the steps below");
        if (step == 0) {
            poly1305_words::To44(r, 2, r44);
            poly1305_lanes::Mul44(r44, r44, power);
        } else {
            poly1305_lanes::Mul44(power, step == 4 ? r44 : power, power);
        }
    }
};

/** h = a * r^TAIL_CHAIN + b; h[2] ends below 5. */
void Join(const MacChain& a, const MacChain& b, const MacKey& k, uint64_t* h)
{
    const uint64_t wa[3] = {a.h0, a.h1, a.h2}, wb[3] = {b.h0, b.h1, b.h2};
    uint64_t la[3], lb[3], pa[3];
    poly1305_words::To44(wa, 3, la);
    poly1305_words::To44(wb, 3, lb);
    poly1305_lanes::Mul44(la, k.power, pa);
    for (int i = 0; i < 3; ++i) lb[i] += pa[i];
    poly1305_words::From44(lb, h);
}

} // namespace

namespace chacha20poly1305_avx2 {

size_t Seal(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* in, std::byte* out,
            size_t blocks, const std::byte* final_block, std::byte* mac_key, uint64_t* h)
{
    const size_t groups = blocks / L;
    // A whole group at least; and the counter must not wrap.
    if (groups == 0 || (uint64_t{1} << 32) - 1 - input[8] < groups * L) return 0;
    const uint32_t ctr = input[8];

    // Group 0 holds blocks 1 to 8; block 0 runs in the integer units beside it.
    ScalarBlock key;
    for (int j = 0; j < 16; ++j) key.x[j] = ScalarBlock::Start(input, ctr, j);
    V8 x[16];
    chacha20_multiway::Group<V8, Avx2Ops>(x, input, ctr + 1,
                                          [&](int, auto q) { key.QuarterRound<decltype(q)::value>(); });
    Avx2Ops::Store<true>(x, in, out);
    for (int j = 0; j < 8; ++j) {
        WriteLE32(reinterpret_cast<unsigned char*>(mac_key) + 4 * j, key.x[j] + ScalarBlock::Start(input, ctr, j));
    }

    MacKey k;
    poly1305_words::LoadR(reinterpret_cast<const unsigned char*>(mac_key), k.r[0], k.r[1]);
    k.r[2] = k.r[1] + (k.r[1] >> 2);
    MacChain a{0, 0, 0};
    const auto* ad = reinterpret_cast<const unsigned char*>(aad);
    for (size_t j = 0; j < aad_len / 16; ++j) a.Block(k.r, ad + 16 * j);
    if (aad_len % 16) {
        unsigned char last[16] = {};
        std::memcpy(last, ad + aad_len / 16 * 16, aad_len % 16);
        a.Block(k.r, last);
    }

    for (size_t g = 1; g < groups; ++g) {
        const auto* prev = reinterpret_cast<const unsigned char*>(out + GROUP_BYTES * (g - 1));
        chacha20_multiway::Group<V8, Avx2Ops>(x, input, ctr + 1 + uint32_t(L * g), [&](int i, auto q) {
            // Three blocks in every double round and a fourth in the first two: 32.
            constexpr int Q = decltype(q)::value;
            if constexpr (Q == 1 || Q == 4 || Q == 6 || Q == 7) {
                if (Q != 7 || i < 2) {
                    a.Block(k.r, prev);
                    prev += 16;
                }
            }
            // The power for the end, beside the first group that has room.
            if constexpr (Q == 3) {
                if (g == 1 && i < MacKey::POWER_STEPS) k.PowerStep(i);
            }
        });
        Avx2Ops::Store<true>(x, in + GROUP_BYTES * g, out + GROUP_BYTES * g);
    }
    if (groups == 1) {
        for (int step = 0; step < MacKey::POWER_STEPS; ++step) k.PowerStep(step);
    }

    // The final block goes to the end of the second chain, so that the
    // first one is shorter by one when there is none.
    const auto* tail = reinterpret_cast<const unsigned char*>(out + GROUP_BYTES * (groups - 1));
    const bool with_final = final_block && groups * L == blocks;
    const size_t first = POLY_BLOCKS + with_final - TAIL_CHAIN;
    MacChain b{0, 0, 0};
    for (size_t j = 0; j < first; ++j) {
        a.Block(k.r, tail + 16 * j);
        b.Block(k.r, tail + 16 * (first + j));
    }
    for (size_t j = 2 * first; j < POLY_BLOCKS; ++j) b.Block(k.r, tail + 16 * j);
    if (with_final) b.Block(k.r, reinterpret_cast<const unsigned char*>(final_block));
    Join(a, b, k, h);
    SecureZero(&k, sizeof(k));
    return groups * L;
}

} // namespace chacha20poly1305_avx2

#endif
