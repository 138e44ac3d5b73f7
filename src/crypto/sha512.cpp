/*
 * Computes SHA-512 digests and chooses at run time which compression routine does the work.
 * CSHA512 cuts appended data into 128-byte blocks and hands them to CompressBlocks, which calls
 * through the atomic pointer g_compress; SHA512Repeat64 goes through a second pointer, g_repeat64,
 * to a routine for one-block messages. Both pointers start at functions that run
 * SelectSHA512Implementation on first use and then pass the call on. Routines for processor
 * extensions are compared with the portable one before they are used.
 */
#include <crypto/sha512.h>

#include <crypto/common.h>
#include <crypto/implementation_choice.h>
#include <support/cleanse.h>

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
// Guards the declarations below and their use in the selection. The units defining these functions
// test the same processor macros, so other builds refer to neither.
#define QUENDAL_SHA512_X86 1
// Built for instruction-set extensions in a unit of its own.
namespace sha512_avx2 {
void CompressBlocks(uint64_t* state, const unsigned char* in, size_t blocks);
void Repeat64(uint64_t* words, uint64_t times);
}
namespace sha512_avx512 {
void CompressBlocks(uint64_t* state, const unsigned char* in, size_t blocks);
void Repeat64(uint64_t* words, uint64_t times);
}
#endif

namespace {

// Every message starts from these words: the constructor and Reset load them, and RepeatWith
// reloads them for each repetition.
constexpr uint64_t INITIAL_STATE[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

// n must be 1 to 63, since 0 would shift left by 64, which is undefined; the callers here pass
// constants from 1 to 42.
inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
// Bitwise choice without a complement: where x is 1 the result is z ^ y ^ z = y, and where x is 0
// it is z.
inline uint64_t Ch(uint64_t x, uint64_t y, uint64_t z) { return z ^ (x & (y ^ z)); }
// Nested rotations (rotr28(x ^ rotr6(x ^ rotr5(x))) is rotr28 ^ rotr34 ^
// rotr39) copy x once rather than once per rotation.
inline uint64_t Sigma0(uint64_t x) { return Rotr(x ^ Rotr(x ^ Rotr(x, 5), 6), 28); }
// Comes to rotr14 ^ rotr18 ^ rotr41, the inner counts adding up: 14, 14 + 4, 14 + 4 + 23.
inline uint64_t Sigma1(uint64_t x) { return Rotr(x ^ Rotr(x ^ Rotr(x, 23), 4), 14); }
// Comes to rotr1 ^ rotr8 ^ shr7. The shift drops bits instead of turning them round, so it stays
// outside the nesting.
inline uint64_t sigma0(uint64_t x) { return Rotr(x ^ Rotr(x, 7), 1) ^ (x >> 7); }
// Comes to rotr19 ^ rotr61 ^ shr6, with 61 = 19 + 42.
inline uint64_t sigma1(uint64_t x) { return Rotr(x ^ Rotr(x, 42), 19) ^ (x >> 6); }

// Maj(a, b, c) as b ^ ((a ^ b) & (b ^ c)), carrying a ^ b into the next
// round, where it is b ^ c.
inline void Round(uint64_t a, uint64_t b, uint64_t, uint64_t& d, uint64_t e, uint64_t f, uint64_t g, uint64_t& h, uint64_t kw, uint64_t& bc)
{
    // Must be computed before h is overwritten below, as h is both an input and the place for the
    // result.
    const uint64_t t1 = h + Sigma1(e) + Ch(e, f, g) + kw;
    const uint64_t ab = a ^ b;
    // The second term is the majority of a, b and c, and needs bc to equal b ^ c on entry. For
    // bits a = 1, b = 0, c = 1, both ab and bc are 1, giving 0 ^ (1 & 1) = 1.
    const uint64_t t2 = Sigma0(a) + (b ^ (ab & bc));
    bc = ab;
    d += t1;
    h = t1 + t2;
}

// Compresses one 128-byte block at any alignment: straight-line rounds with
// the schedule in sixteen rolling words.
void Compress(uint64_t* s, const unsigned char* in)
{
    uint64_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    // Sets up the b ^ c that the first Round expects; from then on each Round leaves the right
    // value for the next.
    uint64_t bc = b ^ c;
    uint64_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;

    // The variables never move; the argument list shifts by one place instead. This round leaves
    // the new a in h and the new e in d, so the next call starts its list at h. The names are back
    // in their first positions after every eight rounds.
    Round(a, b, c, d, e, f, g, h, 0x428a2f98d728ae22ull + (w0 = ReadBE64(in + 0)), bc);
    Round(h, a, b, c, d, e, f, g, 0x7137449123ef65cdull + (w1 = ReadBE64(in + 8)), bc);
    Round(g, h, a, b, c, d, e, f, 0xb5c0fbcfec4d3b2full + (w2 = ReadBE64(in + 16)), bc);
    Round(f, g, h, a, b, c, d, e, 0xe9b5dba58189dbbcull + (w3 = ReadBE64(in + 24)), bc);
    Round(e, f, g, h, a, b, c, d, 0x3956c25bf348b538ull + (w4 = ReadBE64(in + 32)), bc);
    Round(d, e, f, g, h, a, b, c, 0x59f111f1b605d019ull + (w5 = ReadBE64(in + 40)), bc);
    Round(c, d, e, f, g, h, a, b, 0x923f82a4af194f9bull + (w6 = ReadBE64(in + 48)), bc);
    Round(b, c, d, e, f, g, h, a, 0xab1c5ed5da6d8118ull + (w7 = ReadBE64(in + 56)), bc);
    Round(a, b, c, d, e, f, g, h, 0xd807aa98a3030242ull + (w8 = ReadBE64(in + 64)), bc);
    Round(h, a, b, c, d, e, f, g, 0x12835b0145706fbeull + (w9 = ReadBE64(in + 72)), bc);
    Round(g, h, a, b, c, d, e, f, 0x243185be4ee4b28cull + (w10 = ReadBE64(in + 80)), bc);
    Round(f, g, h, a, b, c, d, e, 0x550c7dc3d5ffb4e2ull + (w11 = ReadBE64(in + 88)), bc);
    Round(e, f, g, h, a, b, c, d, 0x72be5d74f27b896full + (w12 = ReadBE64(in + 96)), bc);
    Round(d, e, f, g, h, a, b, c, 0x80deb1fe3b1696b1ull + (w13 = ReadBE64(in + 104)), bc);
    Round(c, d, e, f, g, h, a, b, 0x9bdc06a725c71235ull + (w14 = ReadBE64(in + 112)), bc);
    Round(b, c, d, e, f, g, h, a, 0xc19bf174cf692694ull + (w15 = ReadBE64(in + 120)), bc);
    // From round 16 on, each word is built over the oldest of the sixteen: w0 becomes W[16] = W[0]
    // + sigma1(W[14]) + W[9] + sigma0(W[1]). The order of the statements matters, because later
    // ones read words already replaced.
    Round(a, b, c, d, e, f, g, h, 0xe49b69c19ef14ad2ull + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, 0xefbe4786384f25e3ull + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, 0x0fc19dc68b8cd5b5ull + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, 0x240ca1cc77ac9c65ull + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, 0x2de92c6f592b0275ull + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, 0x4a7484aa6ea6e483ull + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, 0x5cb0a9dcbd41fbd4ull + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, 0x76f988da831153b5ull + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, 0x983e5152ee66dfabull + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, 0xa831c66d2db43210ull + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, 0xb00327c898fb213full + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, 0xbf597fc7beef0ee4ull + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, 0xc6e00bf33da88fc2ull + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, 0xd5a79147930aa725ull + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, 0x06ca6351e003826full + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    // Round 31 shows the wrap: w8 and w0 already hold W[24] and W[16], which is what W[31] needs
    // beside W[29] and W[15].
    Round(b, c, d, e, f, g, h, a, 0x142929670a0e6e70ull + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);
    Round(a, b, c, d, e, f, g, h, 0x27b70a8546d22ffcull + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, 0x2e1b21385c26c926ull + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, 0x4d2c6dfc5ac42aedull + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, 0x53380d139d95b3dfull + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, 0x650a73548baf63deull + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, 0x766a0abb3c77b2a8ull + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, 0x81c2c92e47edaee6ull + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, 0x92722c851482353bull + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, 0xa2bfe8a14cf10364ull + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, 0xa81a664bbc423001ull + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, 0xc24b8b70d0f89791ull + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, 0xc76c51a30654be30ull + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, 0xd192e819d6ef5218ull + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, 0xd69906245565a910ull + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, 0xf40e35855771202aull + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, 0x106aa07032bbd1b8ull + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);
    Round(a, b, c, d, e, f, g, h, 0x19a4c116b8d2d0c8ull + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, 0x1e376c085141ab53ull + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, 0x2748774cdf8eeb99ull + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, 0x34b0bcb5e19b48a8ull + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, 0x391c0cb3c5c95a63ull + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, 0x4ed8aa4ae3418acbull + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, 0x5b9cca4f7763e373ull + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, 0x682e6ff3d6b2b8a3ull + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, 0x748f82ee5defb2fcull + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, 0x78a5636f43172f60ull + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, 0x84c87814a1f0ab72ull + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, 0x8cc702081a6439ecull + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, 0x90befffa23631e28ull + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, 0xa4506cebde82bde9ull + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, 0xbef9a3f7b2c67915ull + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, 0xc67178f2e372532bull + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);
    Round(a, b, c, d, e, f, g, h, 0xca273eceea26619cull + (w0 += sigma1(w14) + w9 + sigma0(w1)), bc);
    Round(h, a, b, c, d, e, f, g, 0xd186b8c721c0c207ull + (w1 += sigma1(w15) + w10 + sigma0(w2)), bc);
    Round(g, h, a, b, c, d, e, f, 0xeada7dd6cde0eb1eull + (w2 += sigma1(w0) + w11 + sigma0(w3)), bc);
    Round(f, g, h, a, b, c, d, e, 0xf57d4f7fee6ed178ull + (w3 += sigma1(w1) + w12 + sigma0(w4)), bc);
    Round(e, f, g, h, a, b, c, d, 0x06f067aa72176fbaull + (w4 += sigma1(w2) + w13 + sigma0(w5)), bc);
    Round(d, e, f, g, h, a, b, c, 0x0a637dc5a2c898a6ull + (w5 += sigma1(w3) + w14 + sigma0(w6)), bc);
    Round(c, d, e, f, g, h, a, b, 0x113f9804bef90daeull + (w6 += sigma1(w4) + w15 + sigma0(w7)), bc);
    Round(b, c, d, e, f, g, h, a, 0x1b710b35131c471bull + (w7 += sigma1(w5) + w0 + sigma0(w8)), bc);
    Round(a, b, c, d, e, f, g, h, 0x28db77f523047d84ull + (w8 += sigma1(w6) + w1 + sigma0(w9)), bc);
    Round(h, a, b, c, d, e, f, g, 0x32caab7b40c72493ull + (w9 += sigma1(w7) + w2 + sigma0(w10)), bc);
    Round(g, h, a, b, c, d, e, f, 0x3c9ebe0a15c9bebcull + (w10 += sigma1(w8) + w3 + sigma0(w11)), bc);
    Round(f, g, h, a, b, c, d, e, 0x431d67c49c100d4cull + (w11 += sigma1(w9) + w4 + sigma0(w12)), bc);
    Round(e, f, g, h, a, b, c, d, 0x4cc5d4becb3e42b6ull + (w12 += sigma1(w10) + w5 + sigma0(w13)), bc);
    Round(d, e, f, g, h, a, b, c, 0x597f299cfc657e2aull + (w13 += sigma1(w11) + w6 + sigma0(w14)), bc);
    Round(c, d, e, f, g, h, a, b, 0x5fcb6fab3ad6faecull + (w14 += sigma1(w12) + w7 + sigma0(w15)), bc);
    Round(b, c, d, e, f, g, h, a, 0x6c44198c4a475817ull + (w15 += sigma1(w13) + w8 + sigma0(w0)), bc);

    // s still holds the incoming chaining value, which has to be added, not replaced. 80 rounds
    // are a multiple of eight, so a to h line up with s[0] to s[7] again.
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
}

void PortableCompress(uint64_t* state, const unsigned char* in, size_t blocks)
{
    for (; blocks; --blocks, in += 128) Compress(state, in);
}

// Declared ahead because g_compress starts out pointing at it while its own body reads g_compress.
void SelectOnFirstUse(uint64_t* state, const unsigned char* in, size_t blocks);

// Written only by the selection; every routine it may hold gives the same digests.
std::atomic<sha512::CompressFn> g_compress{&SelectOnFirstUse};

void SelectOnFirstUse(uint64_t* state, const unsigned char* in, size_t blocks)
{
    SelectSHA512Implementation();
    // Loads the pointer afresh, so the call that set off the selection is already served by the
    // routine it installed.
    g_compress.load(std::memory_order_relaxed)(state, in, blocks);
}

inline void CompressBlocks(uint64_t* state, const unsigned char* in, size_t blocks)
{
    // Relaxed order is enough: the pointer leads to code, and no other data is published with it.
    // The load happens once per call, so passing many blocks together spreads its cost.
    g_compress.load(std::memory_order_relaxed)(state, in, blocks);
}

// Each repetition hashes one padded block: the message, 0x80, zeros, and its
// length of 512 bits.
void RepeatWith(sha512::CompressFn compress, uint64_t* words, uint64_t times)
{
    // Only the first 64 bytes change between repetitions, so the padding is written once, outside
    // the loop.
    unsigned char block[CSHA512::BLOCK_SIZE] = {};
    block[CSHA512::OUTPUT_SIZE] = 0x80;
    // Bytes 126 and 127 end the big-endian length: 0x02 followed by 0x00 is 512.
    block[CSHA512::BLOCK_SIZE - 2] = 0x02;
    for (; times; --times) {
        // The previous digest has to be copied into the block before the next line overwrites
        // words with the initial state; compress then turns words into the new digest.
        for (int i = 0; i < 8; ++i) WriteBE64(block + 8 * i, words[i]);
        std::memcpy(words, INITIAL_STATE, sizeof(INITIAL_STATE));
        compress(words, block, 1);
    }
    // The block still holds the last message hashed, which in a key derivation is secret.
    SecureZero(block, sizeof(block));
}

void RepeatThroughCompressor(uint64_t* words, uint64_t times)
{
    // Goes through g_compress for each repetition, so it follows whatever compressor is installed.
    RepeatWith(&CompressBlocks, words, times);
}

void RepeatOnFirstUse(uint64_t* words, uint64_t times);

// Written only by the installation, as g_compress.
std::atomic<sha512::Repeat64Fn> g_repeat64{&RepeatOnFirstUse};

void RepeatOnFirstUse(uint64_t* words, uint64_t times)
{
    // The selection installs a one-block routine beside its compressor; a
    // compressor installed on its own is used for repetitions as well.
    if (g_compress.load(std::memory_order_relaxed) == &SelectOnFirstUse) SelectSHA512Implementation();
    // If only a compressor was installed, this still yields RepeatOnFirstUse itself. Calling that
    // would recurse without end, so the next line substitutes RepeatThroughCompressor.
    const sha512::Repeat64Fn fn = g_repeat64.load(std::memory_order_relaxed);
    (fn == &RepeatOnFirstUse ? &RepeatThroughCompressor : fn)(words, times);
}

} // namespace

namespace sha512 {

bool SelfTest(CompressFn fn)
{
    // The padded one-block message "abc" and its FIPS 180-4 digest.
    unsigned char abc[128] = {'a', 'b', 'c', 0x80};
    // The length field counts bits: 3 bytes are 24.
    abc[127] = 24;
    static constexpr uint64_t ABC_DIGEST[8] = {
        0xddaf35a193617abaull, 0xcc417349ae204131ull, 0x12e6fa4e89a97ea2ull, 0x0a9eeee64b55d39aull,
        0x2192992a274fc1a8ull, 0x36ba3c23a3feebbdull, 0x454d4423643ce80eull, 0x2a9ac94fa54ca49full};
    uint64_t state[8];
    std::memcpy(state, INITIAL_STATE, sizeof(state));
    fn(state, abc, 1);
    if (std::memcmp(state, ABC_DIGEST, sizeof(state)) != 0) return false;

    // One byte past an aligned start, so the routine sees unaligned input.
    constexpr size_t MAX_BLOCKS = 9;
    alignas(64) unsigned char buf[1 + 128 * MAX_BLOCKS];
    // As 131 is odd, the byte pattern repeats only after 256 bytes. Neighbouring 128-byte blocks
    // therefore differ, and a routine that mixes up the two blocks of a pair is caught.
    for (size_t i = 0; i < sizeof(buf); ++i) buf[i] = static_cast<unsigned char>(i * 131 + 7);
    // Covers both paths of a routine that works in pairs: 1 is a lone block, 2 a pair, and 9 four
    // pairs with one left over.
    for (size_t n = 0; n <= MAX_BLOCKS; ++n) {
        uint64_t want[8], got[8];
        std::memcpy(want, INITIAL_STATE, sizeof(want));
        std::memcpy(got, INITIAL_STATE, sizeof(got));
        // Calls the portable routine directly. Going through g_compress during the first selection
        // would enter SelectOnFirstUse again.
        PortableCompress(want, buf + 1, n);
        fn(got, buf + 1, n);
        if (std::memcmp(want, got, sizeof(got)) != 0) return false;
    }
    return true;
}

std::string InstallCompress(CompressFn fn, const std::string& name)
{
    return crypto_choice::InstallIfSound<CompressFn>(g_compress, fn, &PortableCompress, name, &SelfTest);
}

bool SelfTest(Repeat64Fn fn)
{
    uint64_t start[8];
    // Eight different words, so a routine that swaps or drops one gives a different chain.
    for (int i = 0; i < 8; ++i) start[i] = 0x0123456789abcdefull * (2 * i + 1);
    for (const uint64_t times : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100}) {
        uint64_t want[8], got[8];
        std::memcpy(want, start, sizeof(want));
        std::memcpy(got, start, sizeof(got));
        // Passing PortableCompress keeps the reference independent of the installed pointers, one
        // of which may be under selection now.
        RepeatWith(&PortableCompress, want, times);
        fn(got, times);
        if (std::memcmp(want, got, sizeof(got)) != 0) return false;
    }
    return true;
}

std::string InstallRepeat64(Repeat64Fn fn, const std::string& name)
{
    // The fallback here is the route through the compressor and not the portable code, so a failed
    // one-block routine does not cost the accelerated compressor.
    return crypto_choice::InstallIfSound<Repeat64Fn>(g_repeat64, fn, &RepeatThroughCompressor, name, &SelfTest);
}

} // namespace sha512

std::string SelectSHA512Implementation(unsigned allowed)
{
    sha512::CompressFn fn = nullptr;
    sha512::Repeat64Fn repeat = nullptr;
    std::string name;
#ifdef QUENDAL_SHA512_X86
    __builtin_cpu_init(); // may run before the constructors that set up the query
    // Both extensions are required together, as the units are built to use both; the AVX-512
    // branch needs them too.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    // A set bit only permits a kind. With allowed = 3 on a processor that has AVX2 and BMI2 but no
    // AVX-512, this test fails and the next branch is taken; with allowed = 2 on the same
    // processor fn stays null and the portable routine is installed.
    if ((allowed & SHA512_USE_AVX512) && avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
        fn = &sha512_avx512::CompressBlocks;
        repeat = &sha512_avx512::Repeat64;
        name = "avx512vl,bmi2";
    } else if ((allowed & SHA512_USE_AVX2) && avx2) {
        fn = &sha512_avx2::CompressBlocks;
        repeat = &sha512_avx2::Repeat64;
        name = "avx2,bmi2";
    }
#else
    (void)allowed;
#endif
    // Comes before the one-block routine, whose use depends on the name returned here.
    std::string in_force = sha512::InstallCompress(fn, name);
    // A one-block routine is used only beside the compressor it came with.
    const bool with_repeat = repeat != nullptr && in_force == name;
    const std::string repeat_name = name + " one-block";
    // Called even without a routine to offer: the null replaces a one-block routine left from an
    // earlier selection, for instance when a caller now allows fewer extensions.
    const std::string repeat_in_force = sha512::InstallRepeat64(with_repeat ? repeat : nullptr, repeat_name);
    if (with_repeat) in_force += repeat_in_force == repeat_name ? " with one-block" : "; " + repeat_name + " failed its self-test";
    return in_force;
}

void SHA512Repeat64(unsigned char digest[CSHA512::OUTPUT_SIZE], uint64_t times)
{
    // Leaves the digest as it is and does not set off a selection.
    if (times == 0) return;
    uint64_t words[8];
    // The repeat routines work on words, so the byte order is converted once on the way in and
    // once on the way out, not in each repetition.
    for (int i = 0; i < 8; ++i) words[i] = ReadBE64(digest + 8 * i);
    g_repeat64.load(std::memory_order_relaxed)(words, times);
    for (int i = 0; i < 8; ++i) WriteBE64(digest + 8 * i, words[i]);
    // words is a copy of the result, which the caller may be using as key material.
    SecureZero(words, sizeof(words));
}

CSHA512::CSHA512()
{
    // m_buf stays unset: only its first m_bytes % BLOCK_SIZE bytes have a meaning, and Append
    // writes them before anything reads them.
    std::memcpy(m_state, INITIAL_STATE, sizeof(m_state));
}

CSHA512& CSHA512::Reset()
{
    std::memcpy(m_state, INITIAL_STATE, sizeof(m_state));
    // Also discards buffered bytes, because the fill level is derived from this count.
    m_bytes = 0;
    return *this;
}

CSHA512& CSHA512::Append(const unsigned char* data, size_t len)
{
    // Has to be taken before m_bytes grows, since it is the number of bytes already waiting in
    // m_buf.
    size_t fill = m_bytes % BLOCK_SIZE;
    m_bytes += len;
    // Completes a partly filled block first. With 100 bytes waiting and 300 arriving, 28 finish
    // the block, two whole blocks are compressed straight from the input, and 16 are kept; 400 %
    // 128 is also 16.
    if (fill > 0 && fill + len >= BLOCK_SIZE) {
        const size_t take = BLOCK_SIZE - fill;
        std::memcpy(m_buf + fill, data, take);
        CompressBlocks(m_state, m_buf, 1);
        data += take;
        len -= take;
        fill = 0;
    }
    // Nothing is waiting here: had fill been above 0 with this much data, the branch above would
    // have emptied the buffer. Blocks can thus bypass m_buf without getting out of order.
    if (len >= BLOCK_SIZE) {
        const size_t blocks = len / BLOCK_SIZE;
        CompressBlocks(m_state, data, blocks);
        data += blocks * BLOCK_SIZE;
        len -= blocks * BLOCK_SIZE;
    }
    // The test also keeps a null data pointer with len 0 away from memcpy. fill + len is below
    // BLOCK_SIZE, so the copy fits.
    if (len > 0) std::memcpy(m_buf + fill, data, len);
    return *this;
}

void CSHA512::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    // Pads in the buffer itself: 0x80, zeros, and the length in bits as 128
    // bits (the high half zero), in one block or, past 111 bytes, two.
    const uint64_t bits = m_bytes << 3;
    size_t fill = m_bytes % BLOCK_SIZE;
    // Counts the padding as if appended, so the total is a multiple of 128 and no bytes count as
    // waiting. For fill = 3 it adds 1 + 108 + 16 = 125, making 128; for fill = 112 it adds 1 + 127
    // + 16 = 144, making 256.
    m_bytes += 1 + (239 - fill) % BLOCK_SIZE + 16;
    m_buf[fill++] = 0x80;
    // fill already includes the 0x80. From 111 message bytes it is 112 and the 16 length bytes
    // just fit; from 112 it is 113, so this block is closed with zeros and the length goes into
    // another.
    if (fill > BLOCK_SIZE - 16) {
        std::memset(m_buf + fill, 0, BLOCK_SIZE - fill);
        CompressBlocks(m_state, m_buf, 1);
        fill = 0;
    }
    // Zeros up to byte 120, which takes in the high half of the length field; the low half follows
    // in the last eight bytes.
    std::memset(m_buf + fill, 0, BLOCK_SIZE - 8 - fill);
    WriteBE64(m_buf + BLOCK_SIZE - 8, bits);
    CompressBlocks(m_state, m_buf, 1);
    for (int i = 0; i < 8; ++i) WriteBE64(hash + 8 * i, m_state[i]);
}
