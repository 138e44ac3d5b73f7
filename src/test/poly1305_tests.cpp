/*
 * Tests the Poly1305 code in its portable form and in the vector forms the processor offers. The
 * form in use is shared state set by SelectPoly1305Implementation, and Tag computes with whichever
 * form is selected at that moment. Tests that compare forms therefore select one, compute, and go
 * back to the default selection at the end. Known vectors fix the portable result, which then
 * serves as the reference for the other forms on random and extreme inputs.
 */
#include <crypto/poly1305.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

using test::FromHex;
using test::ToHex;

namespace {

// Hands over the message in a single Write, which gives a wide form the longest possible run of
// blocks.
std::string Tag(const std::vector<std::byte>& key, std::span<const std::byte> msg)
{
    std::array<std::byte, Poly1305Mac::TAGLEN> tag;
    Poly1305Mac(key).Write(msg).Finalize(tag);
    return ToHex(tag);
}

// The selection masks of the forms this processor has, with their names;
// the portable one first.
std::vector<std::pair<unsigned, std::string>> AvailableForms()
{
    std::vector<std::pair<unsigned, std::string>> forms{{POLY1305_STANDARD_ONLY, "standard"}};
    for (const unsigned kind : {POLY1305_USE_AVX2, POLY1305_USE_AVX512, POLY1305_USE_AVX512IFMA}) {
        // Asking for a form the processor lacks yields "standard", which is left out of the list.
        // A name containing "failed" means the form is there but did not pass its self-test, and
        // that fails the calling test.
        const std::string name = SelectPoly1305Implementation(kind);
        EXPECT_EQ(name.find("failed"), std::string::npos) << name;
        if (name != "standard") forms.emplace_back(kind, name);
    }
    SelectPoly1305Implementation();
    return forms;
}

} // namespace

TEST(Poly1305, ReproducesRfc8439Vectors)
{
    struct Case {
        std::string key;
        std::vector<std::byte> msg;
        std::string tag;
    };
    // A key is r followed by s, and a full block counts as its little-endian value plus 2^128. In
    // #5, r = 2 and a block of ones give 2 * (2^129 - 1) = 2^130 - 2, which leaves 3 modulo 2^130
    // - 5. In #9 the product is 2^130 - 6, just below the modulus, so it must not be reduced.
    const std::vector<Case> cases{
        // Section 2.5.2.
        {"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
         test::Bytes("Cryptographic Forum Research Group"), "a8061dc1305136c6c22b8baf0c0127a9"},
        // Appendix A.3 #1: zero key, 64 zero bytes.
        {std::string(64, '0'), std::vector<std::byte>(64), "00000000000000000000000000000000"},
        // Appendix A.3 #5: h reaches 2^130 - 5 + a little and must wrap.
        {"0200000000000000000000000000000000000000000000000000000000000000",
         FromHex("ffffffffffffffffffffffffffffffff"), "03000000000000000000000000000000"},
        // Appendix A.3 #6: the s addition overflows 2^128.
        {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff",
         FromHex("02000000000000000000000000000000"), "03000000000000000000000000000000"},
        // Appendix A.3 #7.
        {"0100000000000000000000000000000000000000000000000000000000000000",
         FromHex("ffffffffffffffffffffffffffffffff f0ffffffffffffffffffffffffffffff 11000000000000000000000000000000"),
         "05000000000000000000000000000000"},
        // Appendix A.3 #9.
        {"0200000000000000000000000000000000000000000000000000000000000000",
         FromHex("fdffffffffffffffffffffffffffffff"), "faffffffffffffffffffffffffffffff"},
        // Appendix A.3 #11.
        {"0100000000000000040000000000000000000000000000000000000000000000",
         FromHex("e33594d7505e43b90000000000000000 3394d7505e4379cd0100000000000000 00000000000000000000000000000000"),
         "13000000000000000000000000000000"},
    };
    for (const auto& [kinds, form] : AvailableForms()) {
        SelectPoly1305Implementation(kinds);
        for (const auto& c : cases) EXPECT_EQ(Tag(FromHex(c.key), c.msg), c.tag) << form << " " << c.tag;
    }
    SelectPoly1305Implementation();
}

// Steps around 16 exercise the buffer that joins partial blocks. The message is 12 full blocks and
// 8 bytes, so a partial last block is covered as well.
TEST(Poly1305, PiecewiseWritesGiveTheSameTag)
{
    const auto key = FromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    std::vector<std::byte> msg(200);
    // The factor 31 is odd, so the 200 values are all different modulo 256 and a swapped or
    // repeated piece would change the input.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = std::byte(i * 31 + 5);
    const std::string whole = Tag(key, msg);
    for (size_t step : {1, 3, 15, 16, 17, 64}) {
        Poly1305Mac mac(key);
        for (size_t pos = 0; pos < msg.size(); pos += step) {
            mac.Write(std::span{msg}.subspan(pos, std::min(step, msg.size() - pos)));
        }
        std::array<std::byte, 16> tag;
        mac.Finalize(tag);
        EXPECT_EQ(ToHex(tag), whole) << step;
    }
}

TEST(Poly1305, UnfinishedMacWipesKeyOnDestruction)
{
    // s (the second key half) is kept as is, so it is easy to look for.
    std::vector<std::byte> key(32);
    for (size_t i = 0; i < 32; ++i) key[i] = std::byte(0xC0 + i);
    // The object is built in a local byte array so that its memory can still be looked at after
    // the destructor has run.
    alignas(Poly1305Mac) std::byte storage[sizeof(Poly1305Mac)];
    auto* mac = new (storage) Poly1305Mac(key);
    // Five bytes are less than a block, so they stay in the buffer; they are also the first five
    // key bytes, which the last search looks for.
    mac->Write(std::span{key}.first(5));
    const auto end = storage + sizeof(storage);
    // Shows that the search does find s while the object lives; without this, finding nothing
    // afterwards would prove little.
    EXPECT_NE(std::search(storage, end, key.begin() + 16, key.end()), end);
    std::destroy_at(mac);
    EXPECT_EQ(std::search(storage, end, key.begin() + 16, key.end()), end);
    EXPECT_EQ(std::search(storage, end, key.begin(), key.begin() + 5), end) << "buffered message bytes left";
}

TEST(Poly1305, EveryFormMatchesThePortableOneOnRandomInputs)
{
    struct Case {
        std::vector<std::byte> key, msg;
        size_t split;
    };
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(1305);
    const auto random_bytes = [&](size_t n) {
        std::vector<std::byte> v(n);
        for (auto& b : v) b = std::byte(rng());
        return v;
    };
    std::vector<Case> cases;
    // The split lies anywhere from 0 to len inclusive, so either of the two writes may be empty.
    for (size_t len = 0; len <= 1000; ++len) cases.push_back({random_bytes(32), random_bytes(len), rng() % (len + 1)});
    // Around the wide forms' thresholds and steps (8 blocks from 32, 16 blocks
    // from 16): every remainder after one, two and three steps of sixteen,
    // with and without a partial last block, whole or after a first block
    // that leaves h nonzero when the wide form starts.
    for (size_t blocks = 15; blocks <= 16 * 5; ++blocks) {
        for (const size_t tail : {0, 9}) {
            for (const size_t split : {0, 16}) cases.push_back({random_bytes(32), random_bytes(16 * blocks + tail), split});
        }
    }
    cases.push_back({random_bytes(32), random_bytes((1 << 20) + 13), 1});
    // All-ones keys and messages push every limb to its top.
    for (const size_t len : {1000, 16 * 80 + 3, 16 * 111, 1 << 16}) {
        // A split of 17 leaves one byte in the buffer, so the second write has to complete that
        // block before whole blocks can follow.
        cases.push_back({std::vector<std::byte>(32, std::byte{0xff}), std::vector<std::byte>(len, std::byte{0xff}), 17});
    }

    // The reference tags must come from the portable form, so it is selected explicitly. They are
    // computed with one write; the portable form is then run again below with split writes.
    SelectPoly1305Implementation(POLY1305_STANDARD_ONLY);
    std::vector<std::string> want;
    for (const auto& c : cases) want.push_back(Tag(c.key, c.msg));
    for (const auto& [kinds, form] : AvailableForms()) {
        SelectPoly1305Implementation(kinds);
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            std::array<std::byte, Poly1305Mac::TAGLEN> tag;
            Poly1305Mac(c.key).Write(std::span{c.msg}.first(c.split)).Write(std::span{c.msg}.subspan(c.split)).Finalize(tag);
            ASSERT_EQ(ToHex(tag), want[i]) << form << " length " << c.msg.size() << " split " << c.split;
        }
    }
    SelectPoly1305Implementation();
}

TEST(Poly1305, FormFailingItsSelfTestIsNotUsed)
{
    // Claims eight blocks but absorbs none.
    const poly1305::MultiBlockFn broken = [](uint64_t*, const uint64_t*, const std::byte*, size_t blocks) -> size_t {
        return blocks >= 8 ? 8 : 0;
    };
    EXPECT_FALSE(poly1305::SelfTest(broken));
    const auto key = FromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    const std::vector<std::byte> msg(300, std::byte{0x5a});
    // Selected before the install, because the returned text begins with the name of the form that
    // stays in use.
    SelectPoly1305Implementation(POLY1305_STANDARD_ONLY);
    const std::string want = Tag(key, msg);

    EXPECT_EQ(poly1305::InstallMultiBlock(broken, "broken"), "standard; broken failed its self-test");
    // The 300 bytes hold 18 whole blocks, enough for the broken function to take some and change
    // the tag if it had been installed.
    EXPECT_EQ(Tag(key, msg), want);
    SelectPoly1305Implementation();
}
