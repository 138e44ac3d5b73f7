#ifndef QUENDAL_CRYPTO_CHACHA20_SCALAR_BLOCK_H
#define QUENDAL_CRYPTO_CHACHA20_SCALAR_BLOCK_H

// One ChaCha20 block in the integer units, to run a quarter round at a time
// beside vector work; internal linkage, so that each unit has its own copy.

#include <bit>
#include <cstdint>

namespace {

/** One ChaCha20 block in sixteen integer registers, a quarter round at a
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

    /** Quarter round Q of a double round: the four columns, then the four diagonals. */
    template <int Q>
    void QuarterRound()
    {
        if constexpr (Q < 4) {
            Quarter(x[Q], x[4 + Q], x[8 + Q], x[12 + Q]);
        } else {
            Quarter(x[Q - 4], x[4 + (Q - 3) % 4], x[8 + (Q - 2) % 4], x[12 + (Q - 1) % 4]);
        }
    }

    /** Quarter rounds Q and Q + 1 one after the other. Side by side the
     *  compiler would pack them into vector registers, where they wait on
     *  the vector work they are meant to run beside; the empty asm after
     *  each keeps its words in integer registers. */
    template <int Q>
    void TwoQuarterRounds()
    {
        QuarterRound<Q>();
        Pin<Q>();
        QuarterRound<Q + 1>();
        Pin<Q + 1>();
    }

private:
    template <int Q>
    void Pin()
    {
        if constexpr (Q < 4) {
            __asm__("" : "+r"(x[Q]), "+r"(x[4 + Q]), "+r"(x[8 + Q]), "+r"(x[12 + Q]));
        } else {
            __asm__("" : "+r"(x[Q - 4]), "+r"(x[4 + (Q - 3) % 4]), "+r"(x[8 + (Q - 2) % 4]), "+r"(x[12 + (Q - 1) % 4]));
        }
    }
};

} // namespace

#endif // QUENDAL_CRYPTO_CHACHA20_SCALAR_BLOCK_H
