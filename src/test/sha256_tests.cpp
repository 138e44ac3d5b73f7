/*
 * Checks SHA-256 against published digests, then uses the streaming hasher and the routine
 * selected at run time to check one another. Fixed seeds make the random inputs repeatable.
 * SHA256CompressBlocks and SHA256DoubleHash64 are loaded afresh at the point of use, because
 * SelectSHA256Implementation changes what they hold for the whole process. Tests that force a
 * selection therefore end with a call without arguments, so that later tests do not inherit the
 * forced one.
 */
#include <crypto/hex_base.h>
#include <crypto/sha256.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The cast keeps the low eight bits: index 36 gives 255 and index 37 gives 262 - 256 = 6. As 7 is
// odd, the sequence repeats only after 256 bytes, so neighbouring 64-byte blocks differ and a
// skipped or swapped block changes the digest.
std::vector<unsigned char> Pattern(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
    return v;
}

// Uses a new hasher per call, so nothing carries over between digests; the result depends only on
// the bytes and on the routine selected at that moment.
std::string Sha256Hex(const unsigned char* data, size_t len)
{
    unsigned char out[SHA256Hasher::OUTPUT_SIZE];
    SHA256Hasher().Write(data, len).Finalize(out);
    return BytesToHex(out);
}

// Passes the length along with the pointer, so the text is hashed without its terminator and a
// zero byte inside it would count as data.
std::string Sha256Hex(const std::string& s)
{
    return Sha256Hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

} // namespace

TEST(SHA256, MatchesFips180Examples)
{
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The comparison is between std::string and a C string, so it looks at characters, not
    // pointers. A failure prints the message length, since one message is a million characters
    // long.
    for (const Case& c : cases) EXPECT_EQ(Sha256Hex(c.message), c.digest) << c.message.size();
}

// Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 = 64 just fits. The lengths 119
// and 120 are the same two edges after one whole block, 64 + 55 and 64 + 56.
TEST(SHA256, PadsAroundBlockBoundaries)
{
    // Byte i of each message is i*7+3; 55 bytes pad in one block, 56 spill
    // into a second, 64 and 128 end on a boundary.
    const std::pair<size_t, const char*> cases[] = {
        {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
        {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
        {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
        {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
        {1000, "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371"},
    };
    for (const auto& [len, digest] : cases) {
        const auto msg = Pattern(len);
        EXPECT_EQ(Sha256Hex(msg.data(), msg.size()), digest) << len;
    }
}

TEST(SHA256, PiecewiseWritesMatchOneWrite)
{
    const auto msg = Pattern(1000);
    const std::string whole = Sha256Hex(msg.data(), msg.size());
    // The fixed seed replays the same 200 ways of cutting the message, so the round number printed
    // on failure is enough to find the cut again.
    std::mt19937 rng(42);
    for (int round = 0; round < 200; ++round) {
        SHA256Hasher h;
        size_t pos = 0;
        // About a third of the draws give 0 or 1 byte, the others 0 to 199, which can be more than
        // three blocks. The minimum stops the last piece at the end of the message. An empty piece
        // leaves pos where it is, and the loop just draws again.
        while (pos < msg.size()) {
            // Empty pieces, single bytes and pieces straddling several blocks.
            const size_t n = std::min<size_t>(msg.size() - pos, rng() % 3 == 0 ? rng() % 2 : rng() % 200);
            h.Write(msg.data() + pos, n);
            pos += n;
        }
        unsigned char out[32];
        h.Finalize(out);
        ASSERT_EQ(BytesToHex(out), whole) << round;
    }
    SHA256Hasher h;
    // With single bytes no write ever holds a whole block, so every block has to be put together
    // inside the hasher.
    for (unsigned char b : msg) h.Write(&b, 1);
    unsigned char out[32];
    h.Finalize(out);
    EXPECT_EQ(BytesToHex(out), whole);
}

TEST(SHA256, ResetAndCopiesStartOver)
{
    const auto msg = Pattern(100);
    SHA256Hasher h;
    // 70 bytes are one whole block and 6 bytes of the next, so a right copy needs both the running
    // state and the unfinished block.
    h.Write(msg.data(), 70);
    SHA256Hasher fork = h; // continues independently from byte 70
    unsigned char out[32];
    // Finishing the original before the fork goes on would spoil the fork's digest if the two
    // shared any state.
    h.Finalize(out);
    // Reset must come first, because the hasher has already been finalized; the digest of "abc"
    // alone shows that none of the 70 bytes remain.
    h.Reset().Write(reinterpret_cast<const unsigned char*>("abc"), 3).Finalize(out);
    EXPECT_EQ(BytesToHex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    fork.Write(msg.data() + 70, 30).Finalize(out);
    EXPECT_EQ(BytesToHex(out), Sha256Hex(msg.data(), msg.size()));
}

TEST(SHA256, CompressBlocksHandlesZeroBlocksAndUnalignedInput)
{
    // The one extra byte leaves room to read five whole blocks starting at offset 1.
    const auto msg = Pattern(64 * 5 + 1);
    // Any eight words will do as a start, since the compression function is tested alone, without
    // padding or the standard initial state.
    const uint32_t init[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t s[8];
    std::memcpy(s, init, sizeof(s));
    // With a count of zero the state must come back unchanged.
    SHA256CompressBlocks.load()(s, msg.data(), 0);
    EXPECT_EQ(std::memcmp(s, init, sizeof(s)), 0);

    // Holds the same 320 bytes as msg from offset 1, but at the start of an allocation. The two
    // runs differ only in the address they read from, so equal states show that alignment does not
    // matter.
    std::vector<unsigned char> aligned(msg.begin() + 1, msg.end());
    uint32_t a[8], u[8];
    std::memcpy(a, init, sizeof(a));
    std::memcpy(u, init, sizeof(u));
    SHA256CompressBlocks.load()(a, aligned.data(), 5);
    SHA256CompressBlocks.load()(u, msg.data() + 1, 5);
    EXPECT_EQ(std::memcmp(a, u, sizeof(a)), 0);
}

TEST(SHA256, DoubleHash64MatchesTwoPasses)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        unsigned char in[64], twice[32], tmp[32], d64[32];
        for (auto& b : in) b = static_cast<unsigned char>(rng());
        SHA256Hasher h;
        // The reference takes two passes: 64 bytes to a 32-byte digest, then that digest hashed
        // again. The Reset between them starts the second pass afresh.
        h.Write(in, 64).Finalize(tmp);
        h.Reset().Write(tmp, 32).Finalize(twice);
        SHA256DoubleHash64.load()(d64, in);
        ASSERT_EQ(BytesToHex(d64), BytesToHex(twice));
    }
}

TEST(SHA256, BatchWorksInPlaceAndWithZeroBlocks)
{
    constexpr size_t N = 37; // not a multiple of any lane count
    std::vector<unsigned char> in(64 * N), out(32 * N, 0xee);
    std::mt19937 rng(9);
    for (auto& b : in) b = static_cast<unsigned char>(rng());

    // The 0xee filler makes a stray write visible: after a batch of zero, the whole output must
    // still hold it.
    SHA256DoubleHash64Batch(out.data(), in.data(), 0);
    EXPECT_EQ(out, std::vector<unsigned char>(32 * N, 0xee));

    SHA256DoubleHash64Batch(out.data(), in.data(), N);
    for (size_t i = 0; i < N; ++i) {
        unsigned char one[32];
        SHA256DoubleHash64.load()(one, in.data() + 64 * i);
        ASSERT_EQ(std::memcmp(one, out.data() + 32 * i, 32), 0) << i;
    }
    // Message i is read at 64 * i and its hash written at 32 * i, so hashes 2 and 3 land on
    // message 1. This works only if a group's messages are read before its hashes are stored. Only
    // the first 32 * N bytes hold results.
    std::vector<unsigned char> level = in;
    SHA256DoubleHash64Batch(level.data(), level.data(), N);
    EXPECT_EQ(std::memcmp(level.data(), out.data(), out.size()), 0);
}

TEST(SHA256, SelectionWithoutExtensionsIsStandardAndPassesSelfTest)
{
    EXPECT_EQ(SelectSHA256Implementation(SHA256_STANDARD_ONLY), "standard");
    EXPECT_TRUE(sha256::SelfTest());
    // Runs the self-test a second time on the default selection, which may be an accelerated one.
    SelectSHA256Implementation();
    EXPECT_TRUE(sha256::SelfTest());
}

TEST(SHA256, EveryAvailableImplementationMatchesTheStandardOne)
{
    std::mt19937 rng(2024);
    // 41 messages leave one over after groups of 4, 8 or 16; the spare byte allows the read from
    // offset 1.
    std::vector<unsigned char> data(64 * 41 + 1);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    const unsigned char* unaligned = data.data() + 1;

    // Results of the portable routines.
    SelectSHA256Implementation(SHA256_STANDARD_ONLY);
    // One batch of 41 serves as reference for the smaller sizes too, as the first n hashes do not
    // depend on how many follow.
    std::vector<unsigned char> want_batch(32 * 41);
    SHA256DoubleHash64Batch(want_batch.data(), unaligned, 41);
    uint32_t want_state[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SHA256CompressBlocks.load()(want_state, unaligned, 41);
    const std::string want_long = Sha256Hex(unaligned, 64 * 41);

    const unsigned choices[] = {SHA256_USE_SSE41, SHA256_USE_AVX2, SHA256_USE_SHANI, SHA256_USE_SSE41 | SHA256_USE_AVX2,
                                SHA256_USE_ALL};
    for (unsigned kinds : choices) {
        const std::string name = SelectSHA256Implementation(kinds);
        if (name == "standard") continue; // the processor lacks these extensions
        // The sizes lie below, at and just above groups of 4 and 8, with 16 and 41 for longer
        // runs, so both the grouped path and the leftovers are used.
        for (size_t n : {1, 2, 3, 4, 7, 8, 9, 16, 41}) {
            std::vector<unsigned char> got(32 * n);
            SHA256DoubleHash64Batch(got.data(), unaligned, n);
            ASSERT_EQ(std::memcmp(got.data(), want_batch.data(), got.size()), 0) << name << " " << n;
        }
        // In place, across the groups of every lane count.
        std::vector<unsigned char> level(unaligned, unaligned + 64 * 41);
        SHA256DoubleHash64Batch(level.data(), level.data(), 41);
        ASSERT_EQ(std::memcmp(level.data(), want_batch.data(), want_batch.size()), 0) << name;

        uint32_t state[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        SHA256CompressBlocks.load()(state, unaligned, 41);
        EXPECT_EQ(std::memcmp(state, want_state, sizeof(state)), 0) << name;
        EXPECT_EQ(Sha256Hex(unaligned, 64 * 41), want_long) << name;
    }
    SelectSHA256Implementation();
}

// The 80-byte input is a fixed 76-byte prefix and a 4-byte nonce counting up from first. The
// expected hashes come from building each header in full and hashing it twice with the ordinary
// hasher.
TEST(SHA256, DoubleHash80NoncesMatchesHashingEachHeader)
{
    std::mt19937 rng(80);
    const unsigned choices[] = {SHA256_STANDARD_ONLY, SHA256_USE_SSE41, SHA256_USE_AVX2, SHA256_USE_AVX512,
                                SHA256_USE_ALL};
    // Even rounds start at most 19 below 0xffffffff, so 61 nonces always pass the top: from
    // 0xfffffffe they run 0xfffffffe, 0xffffffff, 0, 1. Odd rounds start anywhere.
    for (int round = 0; round < 8; ++round) {
        unsigned char prefix[76];
        for (auto& b : prefix) b = static_cast<unsigned char>(rng());
        // Near the top of the range, so that some runs wrap to nonce 0.
        const uint32_t first = round % 2 ? static_cast<uint32_t>(rng()) : 0xffffffffu - (rng() % 20);
        constexpr size_t N = 61; // groups of 16, 8 and 4 plus a rest of 1
        std::vector<unsigned char> want(32 * N);
        for (size_t i = 0; i < N; ++i) {
            unsigned char header[80], once[32];
            std::memcpy(header, prefix, 76);
            const uint32_t nonce = first + static_cast<uint32_t>(i);
            // Writes the nonce least significant byte first: 0x01020304 becomes 04 03 02 01.
            for (int k = 0; k < 4; ++k) header[76 + k] = static_cast<unsigned char>(nonce >> (8 * k));
            SHA256Hasher().Write(header, 80).Finalize(once);
            SHA256Hasher().Write(once, 32).Finalize(want.data() + 32 * i);
        }
        for (unsigned kinds : choices) {
            const std::string name = SelectSHA256Implementation(kinds);
            for (size_t n : {0, 1, 3, 4, 5, 8, 13, 16, 45, 61}) {
                // The buffer has one byte beyond N hashes, so the check of the byte after the last
                // hash stays in bounds even for n = 61.
                std::vector<unsigned char> got(32 * N + 1, 0xee);
                SHA256DoubleHash80Nonces(got.data(), prefix, first, n);
                ASSERT_EQ(std::memcmp(got.data(), want.data(), 32 * n), 0) << name << " " << n << " " << first;
                // Nothing is written past the last hash.
                ASSERT_EQ(got[32 * n], 0xee);
            }
        }
    }
    SelectSHA256Implementation();
}
