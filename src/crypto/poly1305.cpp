/*
 * Computes the Poly1305 one-time MAC: each 16-byte block is added to h, which is then multiplied
 * by r modulo 2^130 - 5, and the tag is h plus the pad modulo 2^128. Write cuts the message into
 * blocks for Blocks, and Finalize pads the last one, writes the tag and wipes the key, so an
 * object gives one tag. Where 128-bit integers exist, h is kept in 64-bit words and long runs go
 * through g_multi_block, a pointer set by a self-tested selection; elsewhere five 26-bit limbs do
 * all the work.
 */
#include <crypto/poly1305.h>

#include <crypto/common.h>
#include <crypto/implementation_choice.h>
#include <crypto/poly1305_words.h>
#include <support/cleanse.h>

#include <atomic>
#include <cassert>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#define QUENDAL_POLY1305_X86_64 1
// Built for AVX2 and AVX-512 in units of their own.
namespace poly1305_avx2 {
// Takes h and r in the limbs that To44 makes and returns how many blocks it absorbed; the caller
// does the rest.
size_t Blocks(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks);
}
namespace poly1305_avx512 {
size_t Blocks(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks);
}
namespace poly1305_avx512ifma {
size_t Blocks(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks);
}
#endif

namespace {

// The word form uses the 64-bit helpers and the 26-bit form the 32-bit ones, so one pair is idle
// in each build.
[[maybe_unused]] inline uint32_t LoadLE32(const std::byte* p)
{
    return ReadLE32(reinterpret_cast<const unsigned char*>(p));
}

[[maybe_unused]] inline void StoreLE32(std::byte* p, uint32_t v)
{
    WriteLE32(reinterpret_cast<unsigned char*>(p), v);
}

[[maybe_unused]] inline uint64_t LoadLE64(const std::byte* p)
{
    return ReadLE64(reinterpret_cast<const unsigned char*>(p));
}

[[maybe_unused]] inline void StoreLE64(std::byte* p, uint64_t v)
{
    WriteLE64(reinterpret_cast<unsigned char*>(p), v);
}

} // namespace

#ifdef __SIZEOF_INT128__

namespace {
using u128 = unsigned __int128;
using poly1305_words::Fold;
using poly1305_words::From44;
using poly1305_words::To44;
} // namespace

Poly1305Mac::Poly1305Mac(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    const std::byte* k = key.data();
    poly1305_words::LoadR(reinterpret_cast<const unsigned char*>(k), m_key.r[0], m_key.r[1]);
    // A second copy of r, in the limbs the multi-block forms take.
    To44(m_key.r, 2, m_key.r44);
    for (auto& h : m_key.h) h = 0;
    m_key.pad[0] = LoadLE64(k + 16);
    m_key.pad[1] = LoadLE64(k + 24);
    m_buffer.fill(std::byte{0});
}

namespace {

/** h = (h + each block + hibit * 2^128) * r, block after block; h[2] stays
 *  below 5. */
void PortableBlocks(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks, uint64_t hibit)
{
    // s1 is 5 * r1 / 4, exact because the clamp clears the two low bits of r1: 8 gives 8 + 2 = 10.
    // It folds products at 2^128, as 2^130 is 5 modulo the prime.
    const uint64_t r0 = r[0], r1 = r[1], s1 = r1 + (r1 >> 2);
    uint64_t h0 = h[0], h1 = h[1], h2 = h[2];
    for (; blocks; --blocks, m += 16) {
        poly1305_words::Block(h0, h1, h2, r0, r1, s1, reinterpret_cast<const unsigned char*>(m), hibit);
    }
    h[0] = h0; h[1] = h1; h[2] = h2;
}

/** h (h[2] below 5) fully reduced modulo 2^130 - 5, as its low 128 bits. */
u128 Reduce(const uint64_t* h)
{
    return poly1305_words::Tag(h[0], h[1], h[2], 0);
}

// Taking no blocks leaves them all to PortableBlocks, so the pointer never has to be null.
size_t NoMultiBlock(uint64_t*, const uint64_t*, const std::byte*, size_t) { return 0; }

size_t SelectOnFirstUse(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks);

// Written only by the selection; every form it may hold gives the same tags.
std::atomic<poly1305::MultiBlockFn> g_multi_block{&SelectOnFirstUse};

size_t SelectOnFirstUse(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks)
{
    // Replaces this function in g_multi_block, so the load below cannot lead back here. Threads
    // that race on the first use just repeat the selection; relaxed order is enough, as the
    // pointer is all they share.
    SelectPoly1305Implementation();
    return g_multi_block.load(std::memory_order_relaxed)(h, r, m, blocks);
}

/** The multi-block form on h in words: converts to its limbs and back. */
size_t MultiBlocks(poly1305::MultiBlockFn fn, uint64_t* h, const uint64_t* r44, const std::byte* m, size_t blocks)
{
    // The limbs the forms expect: the top one of at most 42 bits (or just over).
    Fold(h);
    uint64_t l[3];
    To44(h, 3, l);
    const size_t done = fn(l, r44, m, blocks);
    if (done) From44(l, h);
    SecureZero(l, sizeof(l));
    return done;
}

// Below this many blocks no multi-block form is worth its set-up.
constexpr size_t MIN_MULTI_BLOCKS{16};

} // namespace

void Poly1305Mac::Blocks(const std::byte* m, size_t bytes) noexcept
{
    size_t blocks = bytes / 16;
    // The multi-block forms take no hibit and add 2^128 to every block, so the padded final block
    // must not reach them.
    if (!m_final && blocks >= MIN_MULTI_BLOCKS) {
        const size_t done = MultiBlocks(g_multi_block.load(std::memory_order_relaxed), m_key.h, m_key.r44, m, blocks);
        m += 16 * done;
        blocks -= done;
    }
    // Finishes what the form left: if it took 32 of 40 blocks, the last 8 go here.
    if (blocks) PortableBlocks(m_key.h, m_key.r, m, blocks, m_final ? 0 : 1);
}

namespace poly1305 {

bool SelfTest(MultiBlockFn fn)
{
    constexpr size_t MAX_BLOCKS{63};
    // The extra byte lets the data start at msg + 1, so that unaligned input is tested too.
    std::byte msg[1 + 16 * MAX_BLOCKS];
    for (size_t i = 0; i < sizeof(msg); ++i) msg[i] = std::byte(i * 29 + 11);
    // A clamped r and a start value of h near its top.
    const uint64_t r[2] = {0x0ffffffc0fffffff & 0x7f4a7c159e3779b9, 0x0ffffffc0ffffffc & 0x2545f4914f6cdd1d};
    uint64_t r44[3];
    To44(r, 2, r44);
    // Every length up to 63 is tried, those below MIN_MULTI_BLOCKS included, so a form must cope
    // with runs too short for it.
    for (size_t n = 0; n <= MAX_BLOCKS; ++n) {
        uint64_t want[3] = {~uint64_t{0} - 3, ~uint64_t{0} - 1, 4}, got[3] = {want[0], want[1], want[2]};
        PortableBlocks(want, r, msg + 1, n, 1);
        const size_t done = MultiBlocks(fn, got, r44, msg + 1, n);
        // Checked before n - done, which would wrap around.
        if (done > n) return false;
        PortableBlocks(got, r, msg + 1 + 16 * done, n - done, 1);
        // Compared after reduction, since two unequal h can stand for the same residue.
        if (Reduce(want) != Reduce(got)) return false;
    }
    return true;
}

std::string InstallMultiBlock(MultiBlockFn fn, const std::string& name)
{
    return crypto_choice::InstallIfSound<MultiBlockFn>(g_multi_block, fn, &NoMultiBlock, name, &SelfTest);
}

} // namespace poly1305

std::string SelectPoly1305Implementation(unsigned allowed)
{
    poly1305::MultiBlockFn fn = nullptr;
    std::string name;
#ifdef QUENDAL_POLY1305_X86_64
    __builtin_cpu_init(); // may run before the constructors that set up the query
    // The first form that is both allowed and supported wins. If it then fails its self-test, the
    // next one is not tried: InstallMultiBlock falls back to NoMultiBlock.
    if ((allowed & POLY1305_USE_AVX512IFMA) && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512ifma")) {
        fn = &poly1305_avx512ifma::Blocks;
        name = "avx512ifma(16way)";
    } else if ((allowed & POLY1305_USE_AVX512) && __builtin_cpu_supports("avx512f")) {
        fn = &poly1305_avx512::Blocks;
        name = "avx512f(16way)";
    } else if ((allowed & POLY1305_USE_AVX2) && __builtin_cpu_supports("avx2")) {
        fn = &poly1305_avx2::Blocks;
        name = "avx2(8way)";
    }
#else
    (void)allowed;
#endif
    return poly1305::InstallMultiBlock(fn, name);
}

std::pair<uint64_t*, const uint64_t*> Poly1305Mac::WordState() noexcept
{
    // The caller may advance h through these pointers, behind the back of Write; bytes still in
    // the buffer would then be absorbed out of order.
    assert(m_leftover == 0);
    return {m_key.h, m_key.r};
}

void Poly1305Mac::WriteTag(std::byte* out) const noexcept
{
    // (h + s) mod 2^128
    const u128 tag = poly1305_words::Tag(m_key.h[0], m_key.h[1], m_key.h[2], (u128(m_key.pad[1]) << 64) | m_key.pad[0]);
    StoreLE64(out, uint64_t(tag));
    StoreLE64(out + 8, uint64_t(tag >> 64));
}

#else // five 26-bit limbs, for processors without 64-bit products

std::string SelectPoly1305Implementation(unsigned)
{
    return "standard";
}

Poly1305Mac::Poly1305Mac(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    const std::byte* k = key.data();
    // r with the clamp applied, split into 26-bit limbs.
    m_key.r[0] = (LoadLE32(k + 0)) & 0x3ffffff;
    // Limb i starts at bit 26 * i: 3 bytes and 2 bits make 26, 6 bytes and 4 bits make 52. The
    // masks cut the limb and clamp r in one go.
    m_key.r[1] = (LoadLE32(k + 3) >> 2) & 0x3ffff03;
    m_key.r[2] = (LoadLE32(k + 6) >> 4) & 0x3ffc0ff;
    m_key.r[3] = (LoadLE32(k + 9) >> 6) & 0x3f03fff;
    m_key.r[4] = (LoadLE32(k + 12) >> 8) & 0x00fffff;
    for (auto& h : m_key.h) h = 0;
    for (int i = 0; i < 4; ++i) m_key.pad[i] = LoadLE32(k + 16 + 4 * i);
    m_buffer.fill(std::byte{0});
}

void Poly1305Mac::Blocks(const std::byte* m, size_t bytes) noexcept
{
    // Limb 4 starts at bit 104, so its bit 24 is 2^128.
    const uint32_t hibit = m_final ? 0 : (1UL << 24);
    const uint32_t r0 = m_key.r[0], r1 = m_key.r[1], r2 = m_key.r[2], r3 = m_key.r[3], r4 = m_key.r[4];
    // Products at 2^130 and above come back times 5: h1 * r4 weighs 2^(26 + 104), so it joins d0
    // as h1 * s4.
    const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    uint32_t h0 = m_key.h[0], h1 = m_key.h[1], h2 = m_key.h[2], h3 = m_key.h[3], h4 = m_key.h[4];

    while (bytes >= 16) {
        h0 += (LoadLE32(m + 0)) & 0x3ffffff;
        h1 += (LoadLE32(m + 3) >> 2) & 0x3ffffff;
        h2 += (LoadLE32(m + 6) >> 4) & 0x3ffffff;
        h3 += (LoadLE32(m + 9) >> 6) & 0x3ffffff;
        h4 += (LoadLE32(m + 12) >> 8) | hibit;

        const uint64_t d0 = uint64_t(h0) * r0 + uint64_t(h1) * s4 + uint64_t(h2) * s3 + uint64_t(h3) * s2 + uint64_t(h4) * s1;
        uint64_t d1 = uint64_t(h0) * r1 + uint64_t(h1) * r0 + uint64_t(h2) * s4 + uint64_t(h3) * s3 + uint64_t(h4) * s2;
        uint64_t d2 = uint64_t(h0) * r2 + uint64_t(h1) * r1 + uint64_t(h2) * r0 + uint64_t(h3) * s4 + uint64_t(h4) * s3;
        uint64_t d3 = uint64_t(h0) * r3 + uint64_t(h1) * r2 + uint64_t(h2) * r1 + uint64_t(h3) * r0 + uint64_t(h4) * s4;
        uint64_t d4 = uint64_t(h0) * r4 + uint64_t(h1) * r3 + uint64_t(h2) * r2 + uint64_t(h3) * r1 + uint64_t(h4) * r0;

        uint32_t c = uint32_t(d0 >> 26); h0 = uint32_t(d0) & 0x3ffffff;
        d1 += c; c = uint32_t(d1 >> 26); h1 = uint32_t(d1) & 0x3ffffff;
        d2 += c; c = uint32_t(d2 >> 26); h2 = uint32_t(d2) & 0x3ffffff;
        d3 += c; c = uint32_t(d3 >> 26); h3 = uint32_t(d3) & 0x3ffffff;
        d4 += c; c = uint32_t(d4 >> 26); h4 = uint32_t(d4) & 0x3ffffff;
        // The carry out of limb 4 wraps to limb 0 times 5. h1 may stay slightly above 26 bits,
        // which the next round's 64-bit sums have room for and WriteTag settles.
        h0 += c * 5; c = h0 >> 26; h0 &= 0x3ffffff;
        h1 += c;

        m += 16;
        bytes -= 16;
    }
    m_key.h[0] = h0; m_key.h[1] = h1; m_key.h[2] = h2; m_key.h[3] = h3; m_key.h[4] = h4;
}

void Poly1305Mac::WriteTag(std::byte* out) const noexcept
{
    uint32_t h0 = m_key.h[0], h1 = m_key.h[1], h2 = m_key.h[2], h3 = m_key.h[3], h4 = m_key.h[4];
    uint32_t c;
    // Starts at h1, the limb that Blocks may leave too wide.
    c = h1 >> 26; h1 &= 0x3ffffff;
    h2 += c; c = h2 >> 26; h2 &= 0x3ffffff;
    h3 += c; c = h3 >> 26; h3 &= 0x3ffffff;
    h4 += c; c = h4 >> 26; h4 &= 0x3ffffff;
    h0 += c * 5; c = h0 >> 26; h0 &= 0x3ffffff;
    h1 += c;

    // g = h + 5 - 2^130; pick h or g by mask, not by branch.
    uint32_t g0 = h0 + 5; c = g0 >> 26; g0 &= 0x3ffffff;
    uint32_t g1 = h1 + c; c = g1 >> 26; g1 &= 0x3ffffff;
    uint32_t g2 = h2 + c; c = g2 >> 26; g2 &= 0x3ffffff;
    uint32_t g3 = h3 + c; c = g3 >> 26; g3 &= 0x3ffffff;
    uint32_t g4 = h4 + c - (1UL << 26);

    // When h is below the prime, g4 has borrowed, its top bit is set and the mask is 0, which
    // keeps h. For h = 2^130 - 5, g is 0 without a borrow, the mask is all ones and g is taken.
    uint32_t mask = (g4 >> 31) - 1;
    g0 &= mask; g1 &= mask; g2 &= mask; g3 &= mask; g4 &= mask;
    mask = ~mask;
    h0 = (h0 & mask) | g0;
    h1 = (h1 & mask) | g1;
    h2 = (h2 & mask) | g2;
    h3 = (h3 & mask) | g3;
    h4 = (h4 & mask) | g4;

    // Packs five 26-bit limbs into four 32-bit words; the bits from 2^128 up fall away.
    h0 = (h0) | (h1 << 26);
    h1 = (h1 >> 6) | (h2 << 20);
    h2 = (h2 >> 12) | (h3 << 14);
    h3 = (h3 >> 18) | (h4 << 8);

    uint64_t f;
    f = uint64_t(h0) + m_key.pad[0]; h0 = uint32_t(f);
    f = uint64_t(h1) + m_key.pad[1] + (f >> 32); h1 = uint32_t(f);
    f = uint64_t(h2) + m_key.pad[2] + (f >> 32); h2 = uint32_t(f);
    // The carry out of this last word is dropped, as the tag is taken modulo 2^128.
    f = uint64_t(h3) + m_key.pad[3] + (f >> 32); h3 = uint32_t(f);

    StoreLE32(out + 0, h0);
    StoreLE32(out + 4, h1);
    StoreLE32(out + 8, h2);
    StoreLE32(out + 12, h3);
}

#endif

Poly1305Mac::~Poly1305Mac()
{
    // A MAC dropped before Finalize still holds its one-time key.
    SecureZero(&m_key, sizeof(m_key));
    // Finalize wipes the key alone, so buffered message bytes are cleared here.
    SecureZero(m_buffer.data(), m_buffer.size());
}

Poly1305Mac& Poly1305Mac::Write(std::span<const std::byte> msg) noexcept
{
    const std::byte* m = msg.data();
    size_t bytes = msg.size();
    // Tops up a started block first, then passes whole blocks straight from the input and buffers
    // the rest. With 10 bytes waiting, a write of 30 spends 6 on the old block, 16 directly and
    // keeps 8.
    if (m_leftover) {
        size_t want = 16 - m_leftover;
        if (want > bytes) want = bytes;
        std::memcpy(m_buffer.data() + m_leftover, m, want);
        bytes -= want;
        m += want;
        m_leftover += want;
        if (m_leftover < 16) return *this;
        Blocks(m_buffer.data(), 16);
        m_leftover = 0;
    }
    if (bytes >= 16) {
        const size_t want = bytes & ~size_t{15};
        Blocks(m, want);
        m += want;
        bytes -= want;
    }
    if (bytes) {
        std::memcpy(m_buffer.data() + m_leftover, m, bytes);
        m_leftover += bytes;
    }
    return *this;
}

void Poly1305Mac::Finalize(std::span<std::byte> out) noexcept
{
    assert(out.size() == TAGLEN);
    if (m_leftover) {
        size_t i = m_leftover;
        // The 1 marks where the message ends, so trailing zeros in it still count: after 5 bytes,
        // byte 5 is 1 and bytes 6 to 15 are 0.
        m_buffer[i++] = std::byte{1};
        for (; i < 16; ++i) m_buffer[i] = std::byte{0};
        // Must be set before Blocks, which would otherwise add 2^128 on top of the marker byte.
        m_final = 1;
        Blocks(m_buffer.data(), 16);
    }
    // With an empty message no block was absorbed, h is 0 and the tag equals the pad.
    WriteTag(out.data());
    SecureZero(&m_key, sizeof(m_key));
}
