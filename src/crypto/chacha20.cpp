/*
 * Produces ChaCha20 key stream and XORs it into data. The shared working state is twelve words: 0
 * to 7 the key, 8 the block counter, 9 to 11 the nonce. ChaCha20Core feeds whole blocks to a
 * process-wide multi-block form held in an atomic pointer, and the portable loop finishes what
 * that form leaves. ChaCha20Cipher buffers the tail of a block so requests may have any length,
 * and RekeyingChaCha20 draws its next key from the same stream. The first request for blocks
 * selects the form unless a caller selected one earlier.
 */
#include <crypto/chacha20.h>

#include <crypto/common.h>
#include <crypto/implementation_choice.h>
#include <support/cleanse.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define QUENDAL_CHACHA20_X86 1
// Multi-block forms built for instruction-set extensions, each in a unit of its own.
namespace chacha20_sse2 {
size_t Blocks(const uint32_t* input, const std::byte* in, std::byte* out, size_t blocks);
}
namespace chacha20_avx2 {
size_t Blocks(const uint32_t* input, const std::byte* in, std::byte* out, size_t blocks);
}
namespace chacha20_avx512 {
// A single remaining block is handled here too, so even a one-block request leaves nothing to the
// portable routine.
size_t Blocks(const uint32_t* input, const std::byte* in, std::byte* out, size_t blocks);
}
#endif

namespace {

inline uint32_t LoadLE32(const std::byte* p)
{
    return ReadLE32(reinterpret_cast<const unsigned char*>(p));
}

inline void StoreLE32(std::byte* p, uint32_t v)
{
    WriteLE32(reinterpret_cast<unsigned char*>(p), v);
}

// Updates its four arguments in place and evaluates them repeatedly, so pass plain variables.
// Additions wrap modulo 2^32, as the cipher requires.
#define QR(a, b, c, d) \
    a += b; d = std::rotl(d ^ a, 16); \
    c += d; b = std::rotl(b ^ c, 12); \
    a += b; d = std::rotl(d ^ a, 8);  \
    c += d; b = std::rotl(b ^ c, 7);

/** Runs `blocks` ChaCha20 blocks from the 12 input words, XORing into out
 *  (or storing, when in is null), and advances the counter in input. */
void PortableBlocks(std::array<uint32_t, 12>& input, const std::byte* in, std::byte* out, size_t blocks)
{
    // Only the counter and the nonce's first word change between blocks; they are kept in locals
    // and written back once after the loop.
    const uint32_t k0 = input[0], k1 = input[1], k2 = input[2], k3 = input[3];
    const uint32_t k4 = input[4], k5 = input[5], k6 = input[6], k7 = input[7];
    uint32_t ctr = input[8], n0 = input[9];
    const uint32_t n1 = input[10], n2 = input[11];

    while (blocks--) {
        uint32_t x0 = 0x61707865, x1 = 0x3320646e, x2 = 0x79622d32, x3 = 0x6b206574;
        uint32_t x4 = k0, x5 = k1, x6 = k2, x7 = k3, x8 = k4, x9 = k5, x10 = k6, x11 = k7;
        uint32_t x12 = ctr, x13 = n0, x14 = n1, x15 = n2;
#pragma GCC unroll 2
        // Each pass is a column round followed by a diagonal round, so ten passes make the 20
        // rounds.
        for (int i = 0; i < 10; ++i) {
            QR(x0, x4, x8, x12)
            QR(x1, x5, x9, x13)
            QR(x2, x6, x10, x14)
            QR(x3, x7, x11, x15)
            QR(x0, x5, x10, x15)
            QR(x1, x6, x11, x12)
            QR(x2, x7, x8, x13)
            QR(x3, x4, x9, x14)
        }
        // Adding the starting state back is essential: the rounds alone can be inverted, which
        // would expose the key from known key stream.
        const uint32_t words[16] = {
            x0 + 0x61707865, x1 + 0x3320646e, x2 + 0x79622d32, x3 + 0x6b206574,
            x4 + k0, x5 + k1, x6 + k2, x7 + k3, x8 + k4, x9 + k5, x10 + k6, x11 + k7,
            x12 + ctr, x13 + n0, x14 + n1, x15 + n2};
        if (in) {
#pragma GCC unroll 16
            // Each word is read before the same position is written, so in and out may be the same
            // memory.
            for (int i = 0; i < 16; ++i) StoreLE32(out + 4 * i, LoadLE32(in + 4 * i) ^ words[i]);
            in += 64;
        } else {
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i) StoreLE32(out + 4 * i, words[i]);
        }
        out += 64;
        // Counter and the nonce's first part form one 64-bit counter, so a
        // long stream moves on to the next nonce instead of repeating.
        if (++ctr == 0) ++n0;
    }
    input[8] = ctr;
    input[9] = n0;
}

#undef QR

// Claims no blocks, which makes Blocks hand the whole request to PortableBlocks; callers need no
// null check on the pointer.
size_t NoMultiBlock(const uint32_t*, const std::byte*, std::byte*, size_t) { return 0; }

// Declared ahead because the pointer below starts out at this function, while its body reads that
// pointer.
size_t SelectOnFirstUse(const uint32_t* input, const std::byte* in, std::byte* out, size_t blocks);

// Written only by the selection; every form it may hold gives the same bytes.
std::atomic<chacha20::MultiBlockFn> g_multi_block{&SelectOnFirstUse};

// Replaces itself on the first request, then forwards that request to the installed form. Relaxed
// ordering is enough because the pointer publishes no other data, only the address of a function.
size_t SelectOnFirstUse(const uint32_t* input, const std::byte* in, std::byte* out, size_t blocks)
{
    SelectChaCha20Implementation();
    return g_multi_block.load(std::memory_order_relaxed)(input, in, out, blocks);
}

/** PortableBlocks with as many blocks as possible done by `multi`. */
void Blocks(chacha20::MultiBlockFn multi, std::array<uint32_t, 12>& input, const std::byte* in, std::byte* out,
            size_t blocks)
{
    // The multi-block forms stop where the counter wraps; the portable
    // routine carries it into the nonce's first part.
    const size_t room = std::min<uint64_t>(blocks, (uint64_t{1} << 32) - input[8]);
    // With counter 0xfffffffe and 5 blocks, room is 2. If the form does both, the counter becomes
    // 0, the nonce's first word goes up, and PortableBlocks does the other 3.
    const size_t done = multi(input.data(), in, out, room);
    if (done) {
        // A full run of 2^32 blocks from counter 0 truncates to an addition of 0, and the zero
        // test below still carries into the nonce.
        input[8] += uint32_t(done);
        if (input[8] == 0) ++input[9];
        if (in) in += 64 * done;
        out += 64 * done;
        blocks -= done;
    }
    if (blocks) PortableBlocks(input, in, out, blocks);
}

inline void ChaCha20Blocks(std::array<uint32_t, 12>& input, const std::byte* in, std::byte* out, size_t blocks)
{
    Blocks(g_multi_block.load(std::memory_order_relaxed), input, in, out, blocks);
}

} // namespace

namespace chacha20 {

// Runs the candidate through Blocks, as real requests do, but passes it directly instead of
// through g_multi_block, so testing during a selection cannot start another one.
bool SelfTest(MultiBlockFn fn)
{
    // RFC 8439 section 2.3.2: key 00..1f, nonce 000000090000004a00000000, block 1.
    static constexpr uint8_t EXPECTED_BLOCK[64] = {
        0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
        0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
        0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
        0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
    // Two groups of sixteen and every kind of rest.
    constexpr size_t MAX_BLOCKS = 40;
    std::array<uint32_t, 12> start;
    for (uint32_t i = 0; i < 8; ++i) {
        // Packs key bytes in little-endian order: i = 1 gives 0x07060504, which is bytes 04 05 06
        // 07.
        start[i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
    }
    start[8] = 1;
    start[9] = 0x09000000;
    start[10] = 0x4a000000;
    start[11] = 0;

    // One byte past an aligned start, so the form sees unaligned memory.
    alignas(64) std::byte want[1 + 64 * MAX_BLOCKS], got[1 + 64 * MAX_BLOCKS], text[1 + 64 * MAX_BLOCKS];
    for (size_t i = 0; i < sizeof(text); ++i) text[i] = std::byte(i * 7 + 3);
    for (size_t n = 1; n <= MAX_BLOCKS; ++n) {
        // The null pass checks plain storing, the second pass XORing.
        for (const std::byte* in : {static_cast<const std::byte*>(nullptr), static_cast<const std::byte*>(text + 1)}) {
            auto a = start, b = start;
            PortableBlocks(a, in, want + 1, n);
            Blocks(fn, b, in, got + 1, n);
            // The state words are compared as well, so the position after the run must agree, not
            // just the bytes.
            if (a != b || std::memcmp(want + 1, got + 1, 64 * n) != 0) return false;
            // Only the null pass yields bare key stream, and its first block is the same for every
            // n.
            if (!in && std::memcmp(got + 1, EXPECTED_BLOCK, 64) != 0) return false;
        }
    }
    return true;
}

std::string InstallMultiBlock(MultiBlockFn fn, const std::string& name)
{
    return crypto_choice::InstallIfSound<MultiBlockFn>(g_multi_block, fn, &NoMultiBlock, name, &SelfTest);
}

} // namespace chacha20

// Tests the widest extension first and offers only one form; if that fails its self-test, narrower
// ones are not tried. For example, allowed = 3 on an AVX-512 processor skips the first branch and
// takes AVX2. With no match, fn stays null.
std::string SelectChaCha20Implementation(unsigned allowed)
{
    chacha20::MultiBlockFn fn = nullptr;
    std::string name;
#ifdef QUENDAL_CHACHA20_X86
    __builtin_cpu_init(); // may run before the constructors that set up the query
    // Both are needed: the unit uses 512-bit registers and also the 256-bit and 128-bit forms of
    // the rotations.
    const bool avx512vl = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    if ((allowed & CHACHA20_USE_AVX512) && avx512vl) {
        fn = &chacha20_avx512::Blocks;
        name = "avx512vl(16way)";
    } else if ((allowed & CHACHA20_USE_AVX2) && __builtin_cpu_supports("avx2")) {
        fn = &chacha20_avx2::Blocks;
        name = "avx2(8way)";
    } else if ((allowed & CHACHA20_USE_SSE2) && __builtin_cpu_supports("sse2")) {
        fn = &chacha20_sse2::Blocks;
        name = "sse2(4way)";
    }
#else
    (void)allowed;
#endif
    return chacha20::InstallMultiBlock(fn, name);
}

ChaCha20Core::ChaCha20Core(std::span<const std::byte> key) noexcept
{
    LoadKey(key);
}

ChaCha20Core::~ChaCha20Core()
{
    // An ordinary memset on a dying object could be optimised away, leaving the key in memory.
    SecureZero(m_input.data(), sizeof(m_input));
}

void ChaCha20Core::LoadKey(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    for (int i = 0; i < 8; ++i) m_input[i] = LoadLE32(key.data() + 4 * i);
    m_input[8] = 0;
    m_input[9] = 0;
    m_input[10] = 0;
    m_input[11] = 0;
}

void ChaCha20Core::SetPosition(ChaCha20Nonce nonce, uint32_t block) noexcept
{
    m_input[8] = block;
    m_input[9] = nonce.first;
    m_input[10] = uint32_t(nonce.second);
    // The low half goes first: second = 0x1122334455667788 puts 0x55667788 in word 10 and
    // 0x11223344 in word 11.
    m_input[11] = uint32_t(nonce.second >> 32);
}

void ChaCha20Core::GenerateKeystream(std::span<std::byte> output) noexcept
{
    const size_t blocks = output.size() / BLOCKLEN;
    // Division drops a remainder, so 100 bytes would give 1 block and fail here.
    assert(blocks * BLOCKLEN == output.size());
    if (blocks) ChaCha20Blocks(m_input, nullptr, output.data(), blocks);
}

void ChaCha20Core::XorKeystream(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes) noexcept
{
    assert(in_bytes.size() == out_bytes.size());
    const size_t blocks = out_bytes.size() / BLOCKLEN;
    assert(blocks * BLOCKLEN == out_bytes.size());
    if (blocks) ChaCha20Blocks(m_input, in_bytes.data(), out_bytes.data(), blocks);
}

ChaCha20Cipher::~ChaCha20Cipher()
{
    SecureZero(m_buffer.data(), m_buffer.size());
}

void ChaCha20Cipher::LoadKey(std::span<const std::byte> key) noexcept
{
    m_core.LoadKey(key);
    m_bufleft = 0;
    // Leftover bytes belong to the old key's stream and must neither be used nor linger.
    SecureZero(m_buffer.data(), m_buffer.size());
}

// Drains the buffer, writes whole blocks directly, then buffers one block for the tail. From a
// fresh start, 100 bytes take 64 directly and 36 from the buffer, leaving 28; a following request
// for 50 takes those 28 from offset 36, then 22 of a new block, leaving 42.
void ChaCha20Cipher::GenerateKeystream(std::span<std::byte> output) noexcept
{
    if (output.empty()) return;
    if (m_bufleft) {
        const size_t m = std::min<size_t>(output.size(), m_bufleft);
        std::memcpy(output.data(), m_buffer.data() + m_buffer.size() - m_bufleft, m);
        m_bufleft -= m;
        output = output.subspan(m);
    }
    if (output.size() >= ChaCha20Core::BLOCKLEN) {
        const size_t whole = output.size() - output.size() % ChaCha20Core::BLOCKLEN;
        m_core.GenerateKeystream(output.first(whole));
        output = output.subspan(whole);
    }
    if (!output.empty()) {
        // Reached only with the buffer drained, so no unread key stream is overwritten.
        m_core.GenerateKeystream(m_buffer);
        std::memcpy(output.data(), m_buffer.data(), output.size());
        m_bufleft = ChaCha20Core::BLOCKLEN - output.size();
    }
}

void ChaCha20Cipher::XorKeystream(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    assert(input.size() == output.size());
    if (input.empty()) return;
    if (m_bufleft) {
        const size_t m = std::min<size_t>(input.size(), m_bufleft);
        // Unread bytes are the buffer's tail; this address must be taken before m_bufleft is
        // reduced.
        const std::byte* ks = m_buffer.data() + m_buffer.size() - m_bufleft;
        for (size_t i = 0; i < m; ++i) output[i] = input[i] ^ ks[i];
        m_bufleft -= m;
        input = input.subspan(m);
        output = output.subspan(m);
    }
    if (input.size() >= ChaCha20Core::BLOCKLEN) {
        const size_t whole = input.size() - input.size() % ChaCha20Core::BLOCKLEN;
        m_core.XorKeystream(input.first(whole), output.first(whole));
        input = input.subspan(whole);
        output = output.subspan(whole);
    }
    if (!input.empty()) {
        m_core.GenerateKeystream(m_buffer);
        for (size_t i = 0; i < input.size(); ++i) output[i] = input[i] ^ m_buffer[i];
        m_bufleft = ChaCha20Core::BLOCKLEN - input.size();
    }
}

RekeyingChaCha20::RekeyingChaCha20(std::span<const std::byte> key, uint32_t rekey_interval) noexcept
    : m_chacha20(key), m_rekey_interval(rekey_interval)
{
}

// Chunks under one key continue a single stream, so both ends must process them in the same order
// with the same sizes. With an interval of 2 and 10-byte chunks, stream bytes 0 to 19 cover the
// data and bytes 20 to 51 become the next key.
void RekeyingChaCha20::XorChunk(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    assert(input.size() == output.size());
    m_chacha20.XorKeystream(input, output);
    if (++m_chunk_counter == m_rekey_interval) {
        std::array<std::byte, ChaCha20Core::KEYLEN> new_key;
        m_chacha20.GenerateKeystream(new_key);
        m_chacha20.LoadKey(new_key);
        SecureZero(new_key.data(), new_key.size());
        ++m_rekey_counter;
        // Must follow LoadKey, which resets the position to zero. The counter was already raised,
        // so the first replacement key uses nonce {0, 1}.
        m_chacha20.SetPosition({0, m_rekey_counter}, 0);
        m_chunk_counter = 0;
    }
}
