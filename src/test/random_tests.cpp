/*
 * Exercises the process-wide generator behind RandomBytes and StrongRandomBytes, and
 * FastRandomContext, whose objects each carry a stream of their own. The first can be checked only
 * for outputs that differ, its size limit and what it logs. A FastRandomContext built with true
 * repeats one fixed stream, so its tests compare contexts in step and tell exactly which bits a
 * call has used.
 */
#include <random/random.h>

#include <crypto/chacha20.h>
#include <logging/logging.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

TEST(Random, SelfCheckPasses)
{
    EXPECT_TRUE(RandomSelfCheck());
}

TEST(Random, SuccessiveRequestsDiffer)
{
    std::array<unsigned char, 32> a{}, b{}, c{}, d{};
    RandomBytes(a);
    RandomBytes(std::span<unsigned char>{}); // mixes without output
    RandomBytes(b);
    StrongRandomBytes(c);
    StrongRandomBytes(d);
    // A set drops duplicates, so a size of four means that all outputs differ. For 32 random bytes
    // a chance match is out of the question.
    std::set<std::array<unsigned char, 32>> all{a, b, c, d};
    EXPECT_EQ(all.size(), 4u);
    EXPECT_NE(a, (std::array<unsigned char, 32>{}));
    MixPeriodicEntropy();
    MixEventEntropy(12345);
    InitRandomness();
    // Draws d anew after the mixing calls, while c still holds its value from before them.
    StrongRandomBytes(d);
    EXPECT_NE(c, d);
}

TEST(RandomDeathTest, RequestOver32BytesEndsTheProgram)
{
    std::array<unsigned char, 33> big;
    EXPECT_DEATH(RandomBytes(big), "num <= 32");
}

TEST(RandomDeathTest, StartupSeedingIsLoggedOnce)
{
    // A fresh process, so the first request is really the first.
    const std::string old_style = GTEST_FLAG_GET(death_test_style);
    // This style starts the test program again for the child instead of only forking it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Named in the child: under this style the child runs the whole body again with its own pid.
    auto child = [] {
        const std::string path = testing::TempDir() + "rand_seed_log_" + std::to_string(getpid()) + ".log";
        auto& logger = LoggerInstance();
        logger.SwitchOnCategory("rand");
        logger.m_print_to_file = true;
        logger.m_file_path = fs::u8path(path);
        logger.StartLogging();
        std::array<unsigned char, 16> buf;
        // Three requests through both entry points; only the first may log the seeding.
        RandomBytes(buf);
        RandomBytes(buf);
        StrongRandomBytes(buf);
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        std::remove(path.c_str());
        const std::string text = ss.str();
        int count = 0;
        for (size_t pos = 0; (pos = text.find("bytes of environment data into RNG", pos)) != std::string::npos; ++pos) ++count;
        // The exit status carries the count back to the parent process, so ExitedWithCode(1) means
        // exactly one such line.
        std::_Exit(count);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(1), "");
    GTEST_FLAG_SET(death_test_style, old_style);
}

TEST(FastRandomContext, DeterministicContextsRepeatTheZeroKeyStream)
{
    FastRandomContext a(true), b(true);
    ChaCha20Cipher zero(std::array<std::byte, 32>{});
    for (int i = 0; i < 10; ++i) {
        std::array<std::byte, 8> ks;
        zero.GenerateKeystream(ks);
        uint64_t expected = 0;
        // Reads the eight bytes as little-endian: a stream starting 01 02 and then zeros gives
        // 0x0201.
        for (int j = 7; j >= 0; --j) expected = (expected << 8) | std::to_integer<uint64_t>(ks[j]);
        const uint64_t va = a.NextUint64();
        EXPECT_EQ(va, b.NextUint64());
        EXPECT_EQ(va, expected);
    }
    std::array<std::byte, 40> fa, fb;
    a.FillBytes(fa);
    b.FillBytes(fb);
    EXPECT_EQ(fa, fb);
}

TEST(FastRandomContext, SeededContextsDiffer)
{
    FastRandomContext a, b;
    EXPECT_NE(a.NextUint64(), b.NextUint64());
    FastRandomContext det(true);
    FastRandomContext c;
    EXPECT_NE(c.NextUint64(), det.NextUint64());
    // Reseeding a deterministic context leaves the fixed stream.
    FastRandomContext d(true), e(true);
    d.Reseed();
    EXPECT_NE(d.NextUint64(), e.NextUint64());
}

TEST(FastRandomContext, UniformBelowUsesOnlyTheBitsItNeeds)
{
    FastRandomContext ref(true);
    const uint64_t first = ref.NextUint64();
    const uint64_t second = ref.NextUint64();

    // Bound 1: always 0, no key stream consumed.
    FastRandomContext one(true);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(one.UniformBelow(uint64_t{1}), 0u);
    EXPECT_EQ(one.NextUint64(), first);

    // Bound 2^32: 32 bits per draw, low half first.
    FastRandomContext half(true);
    EXPECT_EQ(half.UniformBelow(uint64_t{1} << 32), first & 0xFFFFFFFF);
    // The upper half left over from the first draw must be used here; otherwise the next full word
    // would not be second.
    EXPECT_EQ(half.UniformBelow(uint64_t{1} << 32), first >> 32);
    EXPECT_EQ(half.NextUint64(), second);

    // Bound 2^64 - 1 would need rejection; 2^63 + 1 takes 64 bits.
    FastRandomContext wide(true);
    // The largest allowed result, 2^63, needs all 64 bits, and about half of the raw draws lie
    // above it and must be drawn again.
    EXPECT_LE(wide.UniformBelow((uint64_t{1} << 63) + 1), uint64_t{1} << 63);
}

TEST(FastRandomContext, UniformBelowStaysInRangeAndCoversIt)
{
    FastRandomContext ctx(true);
    for (uint32_t n : {2u, 3u, 7u, 10u, 1000u}) {
        std::vector<int> hits(n);
        // 200 draws for each value make 200 hits the mean, with a deviation of at most about 14,
        // so 100 is far below chance. The fixed stream also makes the outcome the same in every
        // run.
        for (uint32_t i = 0; i < 200 * n; ++i) {
            const uint32_t v = ctx.UniformBelow(n);
            ASSERT_LT(v, n);
            ++hits[v];
        }
        for (uint32_t v = 0; v < n; ++v) EXPECT_GT(hits[v], 100) << n << " " << v;
    }
}

TEST(Random, ExponentialFromUniformEnds)
{
    EXPECT_EQ(ExponentialFromUniform(0), 0.0);
    // 53·ln 2, about 36.74, is -ln(2^-53): the top end gives a finite value, not infinity.
    EXPECT_NEAR(ExponentialFromUniform(~uint64_t{0}), 53 * std::log(2.0), 1e-9);
    FastRandomContext ctx(true);
    double sum = 0;
    for (int i = 0; i < 10000; ++i) sum += ExponentialFromUniform(ctx.NextUint64());
    // The mean of 10000 draws with deviation 1 strays by about 0.01, a fifth of the tolerance.
    EXPECT_NEAR(sum / 10000, 1.0, 0.05);
    const auto d = ctx.ExponentialDuration(std::chrono::milliseconds{0});
    EXPECT_EQ(d.count(), 0);
}

TEST(FastRandomContext, RandomBitTakesTheBufferedBitsLowestFirst)
{
    FastRandomContext bits(true), words(true);
    for (int word = 0; word < 3; ++word) {
        // Both contexts follow the same stream, one by words and one by bits, so a bit skipped or
        // repeated between words would show in the next word.
        const uint64_t value = words.NextUint64();
        for (int i = 0; i < 64; ++i) EXPECT_EQ(bits.RandomBit(), ((value >> i) & 1) != 0) << word << " " << i;
    }
}
