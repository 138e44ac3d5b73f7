// Built with -mavx2 -mbmi2; only called after the processor was checked.
#if defined(__x86_64__)

#include <crypto/chacha20_avx2_ops.h>
#include <crypto/chacha20_multiway.h>
#include <crypto/common.h>
#include <crypto/poly1305_words.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Encryption in groups of eight ChaCha20 blocks in the vector units, while
// the integer units do the scalar work: block 0 (the Poly1305 key) during
// the first group, and Poly1305 over the ciphertext of each group during
// the next. The two then cost little more than the cipher alone.

namespace {

constexpr size_t L = 8, GROUP_BYTES = 64 * L, POLY_BLOCKS = GROUP_BYTES / 16;

/** One ChaCha20 block in sixteen integer registers, a double round at a
 *  time. Like the Poly1305 accumulator it lives in registers, which is why
 *  neither is wiped here (taking its address would move it to memory). */
struct ScalarBlock {
    uint32_t x[16];

    static void Quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d)
    {
        a += b; d = std::rotl(d ^ a, 16);
        c += d; b = std::rotl(b ^ c, 12);
        a += b; d = std::rotl(d ^ a, 8);
        c += d; b = std::rotl(b ^ c, 7);
    }

    /** Word j of the start state: the constants, then the twelve input words with counter ctr. */
    static uint32_t Start(const uint32_t* input, uint32_t ctr, int j)
    {
        constexpr uint32_t SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
        return j < 4 ? SIGMA[j] : j == 12 ? ctr : input[j - 4];
    }

    void DoubleRound()
    {
        Quarter(x[0], x[4], x[8], x[12]);
        Quarter(x[1], x[5], x[9], x[13]);
        Quarter(x[2], x[6], x[10], x[14]);
        Quarter(x[3], x[7], x[11], x[15]);
        Quarter(x[0], x[5], x[10], x[15]);
        Quarter(x[1], x[6], x[11], x[12]);
        Quarter(x[2], x[7], x[8], x[13]);
        Quarter(x[3], x[4], x[9], x[14]);
    }
};

} // namespace

namespace chacha20poly1305_avx2 {

size_t Seal(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* in, std::byte* out,
            size_t blocks, std::byte* mac_key, uint64_t* h)
{
    const size_t groups = blocks / L;
    // A whole group at least; and the counter must not wrap.
    if (groups == 0 || (uint64_t{1} << 32) - 1 - input[8] < groups * L) return 0;
    const uint32_t ctr = input[8];

    // Group 0 holds blocks 1 to 8; block 0 runs in the integer units beside it.
    ScalarBlock key;
    for (int j = 0; j < 16; ++j) key.x[j] = ScalarBlock::Start(input, ctr, j);
    V8 x[16];
    chacha20_multiway::Group<V8, Avx2Ops>(x, input, ctr + 1, [&](int) { key.DoubleRound(); });
    Avx2Ops::Store<true>(x, in, out);
    for (int j = 0; j < 8; ++j) {
        WriteLE32(reinterpret_cast<unsigned char*>(mac_key) + 4 * j, key.x[j] + ScalarBlock::Start(input, ctr, j));
    }

    const auto* k = reinterpret_cast<const unsigned char*>(mac_key);
    uint64_t r0, r1;
    poly1305_words::LoadR(k, r0, r1);
    const uint64_t s1 = r1 + (r1 >> 2);
    uint64_t h0 = 0, h1 = 0, h2 = 0;
    const auto absorb = [&](const unsigned char* m, size_t n) {
        for (size_t j = 0; j < n; ++j) poly1305_words::Block(h0, h1, h2, r0, r1, s1, m + 16 * j, 1);
    };
    const auto* a = reinterpret_cast<const unsigned char*>(aad);
    absorb(a, aad_len / 16);
    if (aad_len % 16) {
        unsigned char last[16] = {};
        std::memcpy(last, a + aad_len / 16 * 16, aad_len % 16);
        absorb(last, 1);
    }

    for (size_t g = 1; g < groups; ++g) {
        const auto* prev = reinterpret_cast<const unsigned char*>(out + GROUP_BYTES * (g - 1));
        // About three blocks after each of the ten double rounds.
        chacha20_multiway::Group<V8, Avx2Ops>(x, input, ctr + 1 + uint32_t(L * g), [&](int i) {
            absorb(prev + 16 * (POLY_BLOCKS * i / 10), POLY_BLOCKS * (i + 1) / 10 - POLY_BLOCKS * i / 10);
        });
        Avx2Ops::Store<true>(x, in + GROUP_BYTES * g, out + GROUP_BYTES * g);
    }
    absorb(reinterpret_cast<const unsigned char*>(out + GROUP_BYTES * (groups - 1)), POLY_BLOCKS);
    h[0] = h0;
    h[1] = h1;
    h[2] = h2;
    return groups * L;
}

} // namespace chacha20poly1305_avx2

#endif
