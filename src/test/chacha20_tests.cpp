/*
 * Tests the ChaCha20 key stream against RFC 8439 vectors, against a plain model for rekeying, and
 * across the multi-block forms the processor offers, with the portable form as reference. The form
 * in use is one setting for the whole process. Tests that change it therefore compute their
 * expected bytes first or take them from the RFC, run under each form, and go back to the default
 * selection at the end.
 */
#include <crypto/chacha20.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

using test::FromHex;
using test::ToHex;

namespace {

const auto KEY_SEQ = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// RFC 8439 reads the 12 nonce bytes as a little-endian 32-bit part then a 64-bit part.
ChaCha20Nonce NonceFromRfc(const std::vector<std::byte>& b)
{
    // For the nonce 00000009 0000004a 00000000 the first part becomes 0x09000000 and the second
    // 0x4a000000.
    uint32_t first = 0;
    uint64_t second = 0;
    for (int i = 0; i < 4; ++i) first |= uint32_t(std::to_integer<uint8_t>(b[i])) << (8 * i);
    for (int i = 0; i < 8; ++i) second |= uint64_t(std::to_integer<uint8_t>(b[4 + i])) << (8 * i);
    return {first, second};
}

// Moves the cipher on by N bytes: a second call returns the bytes that follow, not the same ones.
std::vector<std::byte> Keystream(ChaCha20Cipher& c, size_t n)
{
    std::vector<std::byte> out(n);
    c.GenerateKeystream(out);
    return out;
}

// The selection masks of the multi-block forms this processor has, with
// their names; the portable one first.
std::vector<std::pair<unsigned, std::string>> AvailableForms()
{
    std::vector<std::pair<unsigned, std::string>> forms{{CHACHA20_STANDARD_ONLY, "standard"}};
    for (unsigned kinds : {CHACHA20_USE_SSE2, CHACHA20_USE_AVX2, CHACHA20_USE_AVX512}) {
        // Asking for a kind both selects it and returns its name. A kind that is not to be had
        // gives "standard" and is left out, so the portable form is not listed twice.
        const std::string name = SelectChaCha20Implementation(kinds);
        EXPECT_EQ(name.find("failed"), std::string::npos) << name;
        if (name != "standard") forms.emplace_back(kinds, name);
    }
    // The loop has left its last kind selected; put the default back.
    SelectChaCha20Implementation();
    return forms;
}

// Repeatable bytes for a given generator state, so a failing case comes back on the next run.
std::vector<std::byte> RandomBytes(std::mt19937& rng, size_t n)
{
    std::vector<std::byte> v(n);
    for (auto& b : v) b = std::byte(rng());
    return v;
}

} // namespace

TEST(ChaCha20, ReproducesRfc8439Vectors)
{
    struct Case {
        std::vector<std::byte> key;
        std::string nonce;
        uint32_t block;
        std::string plain; // empty: key stream only
        std::string expected;
    };
    const std::vector<Case> cases{
        // Section 2.3.2, block function.
        {KEY_SEQ, "000000090000004a00000000", 1, "",
         "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
         "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
        // Appendix A.1, zero key, blocks 0 and 1.
        {std::vector<std::byte>(32), "000000000000000000000000", 0, "",
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
         "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
         "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
         "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
        // Section 2.4.2, encryption.
        {KEY_SEQ, "000000000000004a00000000", 1,
         "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.",
         "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
         "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
         "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
         "5af90bbf74a35be6b40b8eedf2785e42874d"},
    };
    for (const auto& [kinds, form] : AvailableForms()) {
    SelectChaCha20Implementation(kinds);
    SCOPED_TRACE(form);
    for (const auto& c : cases) {
        const auto expected = FromHex(c.expected);
        ChaCha20Cipher cipher(c.key);
        cipher.SetPosition(NonceFromRfc(FromHex(c.nonce)), c.block);
        if (c.plain.empty()) {
            EXPECT_EQ(ToHex(Keystream(cipher, expected.size())), c.expected);
            // The core works in whole 64-byte blocks only, so it gets the vectors whose length is
            // a multiple of 64.
            if (expected.size() % 64 == 0) {
                ChaCha20Core core(c.key);
                core.SetPosition(NonceFromRfc(FromHex(c.nonce)), c.block);
                std::vector<std::byte> out(expected.size());
                core.GenerateKeystream(out);
                EXPECT_EQ(ToHex(out), c.expected);
            }
        } else {
            const auto plain = test::Bytes(c.plain);
            std::vector<std::byte> out(plain.size());
            // The text has 114 bytes, one block and 50 bytes, so this also covers a partial last
            // block.
            cipher.XorKeystream(plain, out);
            EXPECT_EQ(ToHex(out), c.expected);
            // Decryption is the same operation.
            cipher.SetPosition(NonceFromRfc(FromHex(c.nonce)), c.block);
            std::vector<std::byte> back(out.size());
            cipher.XorKeystream(out, back);
            EXPECT_EQ(back, plain);
        }
    }
    }
    SelectChaCha20Implementation();
}

TEST(ChaCha20, EveryFormMatchesThePortableOneOnRandomInputs)
{
    struct Case {
        std::vector<std::byte> key, input;
        ChaCha20Nonce nonce;
        uint32_t block;
        size_t split;
    };
    std::mt19937 rng(20);
    std::vector<Case> cases;
    std::vector<size_t> lengths(1001);
    for (size_t len = 0; len <= 1000; ++len) lengths[len] = len;
    // Groups of sixteen blocks and every kind of rest after them.
    for (size_t blocks : {16, 17, 18, 23, 24, 25, 31, 32, 33, 47, 64, 1025}) {
        for (size_t extra : {0, 1, 63}) lengths.push_back(64 * blocks + extra);
    }
    // All random values are drawn here, before a form is chosen, so each form sees the same cases.
    // The split lies anywhere from 0 to the full length, and either part may be empty.
    for (const size_t len : lengths) {
        Case c{RandomBytes(rng, 32), RandomBytes(rng, len), {uint32_t(rng()), uint64_t(rng()) << 32 | rng()},
               uint32_t(rng()), len ? rng() % (len + 1) : 0};
        // Some runs cross the wrap of the block counter.
        if (len % 8 == 0) c.block = 0xFFFFFFFFu - rng() % 20;
        cases.push_back(std::move(c));
    }
    // Makes the output in two requests cut at c.split. A cut inside a block forces the second
    // request to begin with the bytes left over from the first.
    const auto run = [&](const Case& c, bool xor_input) {
        ChaCha20Cipher cipher(c.key);
        cipher.SetPosition(c.nonce, c.block);
        std::vector<std::byte> out(c.input.size());
        const auto head = std::span{out}.first(c.split), tail = std::span{out}.subspan(c.split);
        if (xor_input) {
            cipher.XorKeystream(std::span{c.input}.first(c.split), head);
            cipher.XorKeystream(std::span{c.input}.subspan(c.split), tail);
        } else {
            cipher.GenerateKeystream(head);
            cipher.GenerateKeystream(tail);
        }
        return out;
    };

    // The expected bytes must come from the portable form, so it is selected before they are
    // computed.
    SelectChaCha20Implementation(CHACHA20_STANDARD_ONLY);
    std::vector<std::vector<std::byte>> want_xor, want_stream;
    for (const auto& c : cases) {
        // The portable form in one request, the model for every split.
        ChaCha20Cipher cipher(c.key);
        cipher.SetPosition(c.nonce, c.block);
        want_xor.emplace_back(c.input.size());
        cipher.XorKeystream(c.input, want_xor.back());
        want_stream.push_back(run(c, false));
    }
    for (const auto& [kinds, form] : AvailableForms()) {
        SelectChaCha20Implementation(kinds);
        for (size_t i = 0; i < cases.size(); ++i) {
            // The expected bytes do not depend on the form or, for the XOR, on the split, so a
            // mismatch points at one of the two.
            ASSERT_EQ(run(cases[i], true), want_xor[i]) << form << " length " << i << " split " << cases[i].split;
            ASSERT_EQ(run(cases[i], false), want_stream[i]) << form << " length " << i;
        }
    }
    SelectChaCha20Implementation();
}

TEST(ChaCha20, FormFailingItsSelfTestIsNotUsed)
{
    // Claims two blocks but writes zeros.
    const chacha20::MultiBlockFn broken = [](const uint32_t*, const std::byte*, std::byte* out, size_t blocks) -> size_t {
        // The return value is the number of blocks done; 0 declines the request.
        if (blocks < 2) return 0;
        std::memset(out, 0, 128);
        return 2;
    };
    EXPECT_FALSE(chacha20::SelfTest(broken));
    SelectChaCha20Implementation(CHACHA20_STANDARD_ONLY);
    ChaCha20Cipher ref(KEY_SEQ);
    // 300 bytes are four whole blocks and 44 bytes, enough for a two-block form to be called if it
    // were installed.
    const auto want = Keystream(ref, 300);

    // The returned text names the form that stays in use and the one that was turned down. The key
    // stream below shows that the text is true.
    EXPECT_EQ(chacha20::InstallMultiBlock(broken, "broken(2way)"), "standard; broken(2way) failed its self-test");
    ChaCha20Cipher c(KEY_SEQ);
    EXPECT_EQ(Keystream(c, 300), want);
    SelectChaCha20Implementation();
}

TEST(ChaCha20, SplitRequestsContinueTheStream)
{
    ChaCha20Cipher whole(KEY_SEQ);
    const auto expected = Keystream(whole, 133);

    ChaCha20Cipher split(KEY_SEQ);
    std::vector<std::byte> got;
    // The sizes add up to 133. The first leaves 63 bytes of its block, the empty request must not
    // disturb them, the next uses them up exactly; then come a whole block and the start of
    // another.
    for (size_t n : {1, 0, 63, 64, 5}) {
        const auto part = Keystream(split, n);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected);

    std::vector<std::byte> input(133);
    for (size_t i = 0; i < input.size(); ++i) input[i] = std::byte(i * 7);
    ChaCha20Cipher xsplit(KEY_SEQ);
    std::vector<std::byte> xored(133);
    size_t pos = 0;
    // The empty request now falls on a block boundary, where no bytes are left over.
    for (size_t n : {1, 63, 0, 64, 5}) {
        xsplit.XorKeystream(std::span{input}.subspan(pos, n), std::span{xored}.subspan(pos, n));
        pos += n;
    }
    for (size_t i = 0; i < input.size(); ++i) EXPECT_EQ(xored[i], input[i] ^ expected[i]) << i;
}

TEST(ChaCha20, CounterOverflowMovesToNextNonce)
{
    ChaCha20Cipher c(KEY_SEQ);
    c.SetPosition({7, 0x1122334455667788}, 0xFFFFFFFF);
    const auto both = Keystream(c, 128);

    ChaCha20Cipher ref(KEY_SEQ);
    ref.SetPosition({7, 0x1122334455667788}, 0xFFFFFFFF);
    const auto last = Keystream(ref, 64);
    // The 32-bit block counter carries into the first nonce part: after block 0xFFFFFFFF of nonce
    // 7 comes block 0 of nonce 8, with the second part unchanged.
    ref.SetPosition({8, 0x1122334455667788}, 0);
    const auto next = Keystream(ref, 64);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), both.begin()));
    EXPECT_TRUE(std::equal(next.begin(), next.end(), both.begin() + 64));
}

TEST(ChaCha20, SetPositionAndLoadKeyDropBufferedBytes)
{
    ChaCha20Cipher ref(KEY_SEQ);
    ref.SetPosition({1, 2}, 3);
    const auto block3 = Keystream(ref, 64);

    ChaCha20Cipher c(KEY_SEQ);
    // Ten bytes leave 54 of the block waiting. SetPosition has to discard them, or they would come
    // out ahead of block 3.
    Keystream(c, 10);
    c.SetPosition({1, 2}, 3);
    EXPECT_EQ(Keystream(c, 64), block3);

    ChaCha20Cipher fresh(std::vector<std::byte>(32));
    const auto zero_block0 = Keystream(fresh, 64);
    Keystream(c, 17);
    // 47 bytes are waiting now. LoadKey must drop them and also return to the start position,
    // since the result is compared with a cipher that was just built.
    c.LoadKey(std::vector<std::byte>(32));
    EXPECT_EQ(Keystream(c, 64), zero_block0);
}

TEST(ChaCha20, EmptyRequestsChangeNothing)
{
    ChaCha20Core core(KEY_SEQ);
    // If an empty request moved the block counter, the next 64 bytes would differ from the first
    // block of a new core.
    core.GenerateKeystream({});
    core.XorKeystream({}, {});
    std::array<std::byte, 64> a, b;
    core.GenerateKeystream(a);
    ChaCha20Core ref(KEY_SEQ);
    ref.GenerateKeystream(b);
    EXPECT_EQ(a, b);
}

TEST(ChaCha20DeathTest, WrongSizesEndTheProgram)
{
    std::array<std::byte, 65> buf{};
    // EXPECT_DEATH runs its statement in a child process, so CORE and CIPHER stay usable here. The
    // pattern is the text of the failed assertion: rewording an assertion in the cipher means
    // changing it here too.
    EXPECT_DEATH(ChaCha20Core(std::span{buf}.first(31)), "key.size\\(\\) == KEYLEN");
    ChaCha20Core core(KEY_SEQ);
    EXPECT_DEATH(core.GenerateKeystream(std::span{buf}), "blocks \\* BLOCKLEN == output.size\\(\\)");
    EXPECT_DEATH(core.XorKeystream(std::span{buf}.first(64), std::span{buf}.first(63)), "in_bytes.size\\(\\) == out_bytes.size\\(\\)");
    // Equal sizes are not enough: 63 bytes are no whole number of blocks.
    EXPECT_DEATH(core.XorKeystream(std::span{buf}.first(63), std::span{buf}.first(63)), "blocks \\* BLOCKLEN == out_bytes.size\\(\\)");
    ChaCha20Cipher cipher(KEY_SEQ);
    EXPECT_DEATH(cipher.XorKeystream(std::span{buf}.first(3), std::span{buf}.first(4)), "input.size\\(\\) == output.size\\(\\)");
}

TEST(RekeyingChaCha20, RekeysFromOwnKeystreamAfterInterval)
{
    // Model: 224 chunks under the first key from nonce (0, 0); the next 32
    // key-stream bytes become the key used from nonce (0, 1).
    const std::vector<size_t> sizes{3, 0, 70, 3};
    RekeyingChaCha20 fs(KEY_SEQ, 224);
    ChaCha20Cipher model(KEY_SEQ);
    for (int i = 0; i < 224; ++i) {
        const size_t n = sizes[i % sizes.size()];
        std::vector<std::byte> in(n, std::byte(i)), out(n), exp(n);
        fs.XorChunk(in, out);
        model.XorKeystream(in, exp);
        ASSERT_EQ(out, exp) << i;
    }
    const auto new_key = Keystream(model, 32);
    ChaCha20Cipher model2(new_key);
    model2.SetPosition({0, 1}, 0);
    std::vector<std::byte> in(5), out(5), exp(5);
    fs.XorChunk(in, out);
    model2.XorKeystream(in, exp);
    EXPECT_EQ(out, exp);
}
