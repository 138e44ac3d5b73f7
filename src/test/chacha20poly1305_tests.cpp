/*
 * Tests the ChaCha20-Poly1305 AEAD and its rekeying packet form against RFC 8439, published packet
 * vectors and small models. Three parts can be chosen separately for the whole process: the
 * ChaCha20 form, the Poly1305 form and a combined form that does both in one pass. Most tests seal
 * with the portable parts first, keep those bytes as the expected ones, then select each form in
 * turn and seal and open the same messages. Others alter messages, install faulty forms, or scan
 * the stack for remains of key stream and text. Tests that change the selection end with
 * SelectAll().
 */
#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/poly1305.h>

#include <test/util/guarded_pages.h>
#include <test/util/hexbytes.h>
#include <test/util/sanitizer.h>

#include <gtest/gtest.h>


#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using test::FromHex;
using test::ToHex;

namespace {

const auto RFC_KEY = FromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const auto RFC_AAD = FromHex("50515253c0c1c2c3c4c5c6c7");
// Nonce 07000000 4041424344454647: first part 7, second part little-endian.
const ChaCha20Nonce RFC_NONCE{7, 0x4746454443424140};
const auto RFC_PLAIN = test::Bytes(
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
// The first four strings hold the 114 bytes of ciphertext, the last the 16-byte tag, in the order
// Seal writes them.
const std::string RFC_CIPHER =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
    "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
    "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116"
    "1ae10b594f09e26a7e902ecbd0600691";

// The output must have exactly the size of both plaintext parts plus the tag: Seal asserts it, so
// the helper computes it.
std::vector<std::byte> Seal(ChaCha20Poly1305Aead& aead, std::span<const std::byte> p1, std::span<const std::byte> p2,
                            std::span<const std::byte> aad, ChaCha20Nonce nonce)
{
    std::vector<std::byte> out(p1.size() + p2.size() + ChaCha20Poly1305Aead::EXPANSION);
    aead.Seal(p1, p2, aad, nonce, out);
    return out;
}

std::vector<std::byte> RandomBytes(std::mt19937& rng, size_t n)
{
    std::vector<std::byte> v(n);
    for (auto& b : v) b = std::byte(rng());
    return v;
}

/** Every selection of the three dispatched parts this processor has, named;
 *  the all-portable one first. */
struct Forms {
    // The selection masks for the three parts. The name joins theirs in the order combined form,
    // ChaCha20, Poly1305.
    unsigned chacha20, poly1305, aead;
    std::string name;
};
// Asks for each kind in turn, keeps those that do not fall back to "standard", and returns every
// combination of the three lists. Each list starts with its portable entry, so the first
// combination is portable throughout; tests rely on that when they use forms.front(). The call
// leaves the last kinds it tried selected, so the caller has to select a form before using a
// cipher.
std::vector<Forms> AvailableForms()
{
    std::vector<std::pair<unsigned, std::string>> chacha20{{CHACHA20_STANDARD_ONLY, "standard"}},
        poly1305{{POLY1305_STANDARD_ONLY, "standard"}}, aead{{CHACHA20POLY1305_STANDARD_ONLY, "standard"}};
    for (const unsigned kind : {CHACHA20_USE_SSE2, CHACHA20_USE_AVX2, CHACHA20_USE_AVX512}) {
        const std::string name = SelectChaCha20Implementation(kind);
        if (name != "standard") chacha20.emplace_back(kind, name);
    }
    for (const unsigned kind : {POLY1305_USE_AVX2, POLY1305_USE_AVX512, POLY1305_USE_AVX512IFMA}) {
        const std::string name = SelectPoly1305Implementation(kind);
        if (name != "standard") poly1305.emplace_back(kind, name);
    }
    for (const unsigned kind : {CHACHA20POLY1305_USE_AVX2, CHACHA20POLY1305_USE_AVX512}) {
        const std::string name = SelectChaCha20Poly1305Implementation(kind);
        EXPECT_EQ(name.find("failed"), std::string::npos) << name;
        if (name != "standard") aead.emplace_back(kind, name);
    }
    std::vector<Forms> forms;
    // Two forms of each part, for instance, give eight entries, and a test that loops over them
    // repeats its whole work for each.
    for (const auto& [a, a_name] : aead) {
        for (const auto& [c, c_name] : chacha20) {
            for (const auto& [p, p_name] : poly1305) forms.push_back({c, p, a, a_name + "/" + c_name + "/" + p_name});
        }
    }
    return forms;
}

// The selection belongs to the process and not to an Aead object, so it must not change while
// another thread is sealing or opening.
void Select(const Forms& forms)
{
    SelectChaCha20Implementation(forms.chacha20);
    SelectPoly1305Implementation(forms.poly1305);
    SelectChaCha20Poly1305Implementation(forms.aead);
}

// Puts the default selection back, so that a test does not hand its own choice on to the next one.
void SelectAll()
{
    SelectChaCha20Implementation();
    SelectPoly1305Implementation();
    SelectChaCha20Poly1305Implementation();
}

} // namespace

TEST(ChaCha20Poly1305, ReproducesRfc8439Vector)
{
    ChaCha20Poly1305Aead aead(RFC_KEY);
    EXPECT_EQ(ToHex(Seal(aead, RFC_PLAIN, {}, RFC_AAD, RFC_NONCE)), RFC_CIPHER);

    std::vector<std::byte> plain(RFC_PLAIN.size());
    // The opened text goes to two outputs whose sizes add up to the text; here the second is
    // empty.
    EXPECT_TRUE(aead.Open(FromHex(RFC_CIPHER), RFC_AAD, RFC_NONCE, plain, {}));
    EXPECT_EQ(plain, RFC_PLAIN);
}

TEST(ChaCha20Poly1305, SplitPlaintextGivesIdenticalCiphertext)
{
    ChaCha20Poly1305Aead aead(RFC_KEY);
    const auto whole = Seal(aead, RFC_PLAIN, {}, RFC_AAD, RFC_NONCE);
    const std::span<const std::byte> p{RFC_PLAIN};
    // Both ends, 0 and 114, and the places around the 64-byte block edge, where a part ends just
    // before, on or just after a block.
    for (size_t split : {0, 1, 63, 64, 65, 114}) {
        EXPECT_EQ(Seal(aead, p.first(split), p.subspan(split), RFC_AAD, RFC_NONCE), whole) << split;
        std::vector<std::byte> a(split), b(p.size() - split);
        ASSERT_TRUE(aead.Open(whole, RFC_AAD, RFC_NONCE, a, b)) << split;
        EXPECT_TRUE(std::equal(a.begin(), a.end(), p.begin()));
        EXPECT_TRUE(std::equal(b.begin(), b.end(), p.begin() + split));
    }
}

TEST(ChaCha20Poly1305, EmptyMessageIsJustTheTag)
{
    ChaCha20Poly1305Aead aead(RFC_KEY);
    // With no text and no additional data only the 16 bytes of the tag remain, and opening them
    // still checks the tag.
    const auto c = Seal(aead, {}, {}, {}, {0, 0});
    EXPECT_EQ(c.size(), 16u);
    EXPECT_TRUE(aead.Open(c, {}, {0, 0}, {}, {}));
}

TEST(ChaCha20Poly1305, AadPaddingMatchesModel)
{
    // The tag covers aad || zero pad to 16 || ciphertext || pad || lengths:
    // recompute it with a bare Poly1305 for aad sizes around block edges.
    for (size_t aad_len : {0, 1, 15, 16, 17, 32}) {
        std::vector<std::byte> aad(aad_len, std::byte{0xaa});
        const auto plain = FromHex("00112233");
        ChaCha20Poly1305Aead aead(RFC_KEY);
        const auto c = Seal(aead, plain, {}, aad, {1, 2});

        ChaCha20Cipher cc(RFC_KEY);
        // Block 0 of the nonce is kept for the MAC: its first 32 bytes are the Poly1305 key, and
        // the text is encrypted from block 1 on.
        cc.SetPosition({1, 2}, 0);
        std::vector<std::byte> block(64);
        cc.GenerateKeystream(block);
        std::vector<std::byte> data = aad;
        // Rounds up to a multiple of 16: 17 becomes 32, 16 stays, and 0 stays 0, so empty
        // additional data gets no padding at all.
        data.resize((aad_len + 15) / 16 * 16);
        data.insert(data.end(), c.begin(), c.begin() + 4);
        // Four bytes of ciphertext and twelve zeros make one 16-byte block.
        data.resize(data.size() + 12);
        // The real lengths, without padding, as 64-bit little-endian numbers: they tell apart
        // inputs that would be the same after padding.
        for (uint64_t len : {uint64_t(aad_len), uint64_t(4)}) {
            for (int i = 0; i < 8; ++i) data.push_back(std::byte(len >> (8 * i)));
        }
        std::array<std::byte, 16> tag;
        Poly1305Mac(std::span{block}.first(32)).Write(data).Finalize(tag);
        EXPECT_TRUE(std::equal(tag.begin(), tag.end(), c.end() - 16)) << aad_len;
    }
}

TEST(ChaCha20Poly1305, AnyFlippedBitFailsOpenAndLeavesOutputs)
{
    ChaCha20Poly1305Aead aead(RFC_KEY);
    const auto good = FromHex(RFC_CIPHER);
    // A marker value: output that still holds it after a refused Open was not written, not even
    // for a moment that was wiped with zeros afterwards.
    const std::vector<std::byte> untouched(RFC_PLAIN.size(), std::byte{0x5a});
    // The sealed message has 130 bytes, 1040 bits. A step of 13 tries 80 of them, in text and tag,
    // and since 13 is odd it reaches each of the eight bit positions within a byte.
    for (size_t bit = 0; bit < good.size() * 8; bit += 13) {
        auto bad = good;
        bad[bit / 8] ^= std::byte(1 << (bit % 8));
        auto plain = untouched;
        EXPECT_FALSE(aead.Open(bad, RFC_AAD, RFC_NONCE, plain, {})) << bit;
        EXPECT_EQ(plain, untouched);
    }
    for (size_t bit = 0; bit < RFC_AAD.size() * 8; ++bit) {
        auto aad = RFC_AAD;
        aad[bit / 8] ^= std::byte(1 << (bit % 8));
        auto plain = untouched;
        EXPECT_FALSE(aead.Open(good, aad, RFC_NONCE, plain, {})) << bit;
        EXPECT_EQ(plain, untouched);
    }
    auto plain = untouched;
    // The same message under another nonce, 8 in place of 7, must fail as well.
    EXPECT_FALSE(aead.Open(good, RFC_AAD, {8, RFC_NONCE.second}, plain, {}));
}

TEST(ChaCha20Poly1305, EveryFormRejectsAFlippedBitInALongMessageAndLeavesOutputs)
{
    std::mt19937 rng(1305);
    const auto key = RandomBytes(rng, 32);
    const auto aad = RandomBytes(rng, 19);
    const ChaCha20Nonce nonce{3, 0x0102030405060708};
    for (const auto& f : AvailableForms()) {
        Select(f);
        ChaCha20Poly1305Aead aead(key);
        // One group of eight blocks, two, more than the key stream a
        // combined open hands back, and lengths with a partial block.
        for (const size_t len : {512, 1024, 1041, 1600, 3000}) {
            const auto plain = RandomBytes(rng, len);
            const auto good = Seal(aead, plain, {}, aad, nonce);
            const std::vector<std::byte> untouched(len, std::byte{0x5a});
            // In the first group, the second, past the key stream handed
            // back, in the last byte of text, and in the tag.
            for (const size_t at : {size_t{0}, size_t{600}, size_t{1030}, len - 1, len, len + 15}) {
                // Not every position exists for every length: with 512 bytes of text the message
                // ends at 528, so 600 and 1030 are left out.
                if (at >= good.size()) continue;
                auto bad = good;
                bad[at] ^= std::byte{0x10};
                auto out = untouched;
                // Cutting at a third puts the border of the two outputs inside a block: 512 / 3 is
                // 170, two blocks and 42 bytes.
                EXPECT_FALSE(aead.Open(bad, aad, nonce, std::span{out}.first(len / 3), std::span{out}.subspan(len / 3)))
                    << f.name << " length " << len << " at " << at;
                EXPECT_EQ(out, untouched) << f.name << " length " << len << " at " << at;
            }
            auto bad_aad = aad;
            // The last of the 19 bytes, which shares its 16-byte MAC block with the padding.
            bad_aad[18] ^= std::byte{1};
            auto out = untouched;
            EXPECT_FALSE(aead.Open(good, bad_aad, nonce, out, {})) << f.name << " length " << len;
            EXPECT_EQ(out, untouched) << f.name;
            // And the good message opens, in place as well.
            ASSERT_TRUE(aead.Open(good, aad, nonce, out, {})) << f.name << " length " << len;
            EXPECT_EQ(out, plain) << f.name << " length " << len;
            auto buf = good;
            // The output is the front of the input itself, so ciphertext is overwritten by its own
            // plaintext and must be read before that happens.
            ASSERT_TRUE(aead.Open(buf, aad, nonce, std::span{buf}.first(len), {})) << f.name << " in place";
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin())) << f.name << " in place, length " << len;
        }
    }
    SelectAll();
}

TEST(ChaCha20Poly1305DeathTest, WrongCipherSizeEndsTheProgram)
{
    ChaCha20Poly1305Aead aead(RFC_KEY);
    std::vector<std::byte> out(20);
    // Five bytes of text need 21 bytes of output; the buffer has 20.
    EXPECT_DEATH(aead.Seal(std::span{RFC_PLAIN}.first(5), {}, {}, {0, 0}, out),
                 "cipher.size\\(\\) == plain1.size\\(\\) \\+ plain2.size\\(\\) \\+ EXPANSION");
    EXPECT_DEATH(ChaCha20Poly1305Aead(std::span{RFC_KEY}.first(16)), "key.size\\(\\) == KEYLEN");
}

TEST(RekeyingChaCha20Poly1305, NoncesAndRekeyFollowPacketCount)
{
    RekeyingChaCha20Poly1305 fs(RFC_KEY, 224);
    ChaCha20Poly1305Aead model(RFC_KEY);
    const auto msg = FromHex("0102030405");
    std::vector<std::byte> out(msg.size() + 16);
    // The packet number is the first part of the nonce and the second part stays 0 until the
    // rekey: packets 0 to 223 use (0, 0) to (223, 0).
    for (uint32_t i = 0; i < 224; ++i) {
        fs.Seal(msg, {}, {}, out);
        ASSERT_EQ(out, Seal(model, msg, {}, {}, {i, 0})) << i;
    }
    std::vector<std::byte> block(64);
    // The next key is the first 32 bytes of key stream at nonce (0xFFFFFFFF, 0). With an interval
    // of 224 no packet has that first part, so the key is never also used to hide text. Packets
    // then start again at (0, 1).
    model.KeystreamAt({0xFFFFFFFF, 0}, block);
    ChaCha20Poly1305Aead model2(std::span{block}.first(32));
    fs.Seal(msg, {}, {}, out);
    EXPECT_EQ(out, Seal(model2, msg, {}, {}, {0, 1}));
}

TEST(RekeyingChaCha20Poly1305, RejectedPacketStillAdvancesReceiver)
{
    RekeyingChaCha20Poly1305 sender(RFC_KEY, 224), receiver(RFC_KEY, 224);
    const auto msg = FromHex("aabbcc");
    std::vector<std::byte> c(msg.size() + 16), plain(msg.size());
    for (int i = 0; i < 7; ++i) {
        sender.Seal(msg, {}, {}, c);
        // Only packet 5 is damaged. Packet 6 opens only if the receiver counted the refused packet
        // too; otherwise its nonce would lag one behind the sender's for good.
        if (i == 5) c[0] ^= std::byte{1};
        EXPECT_EQ(receiver.Open(c, {}, plain, {}), i != 5) << i;
    }
}

namespace {

// Encrypted-transport packets: 3-byte length under the length cipher, then
// header byte and contents under the packet AEAD, both with interval 224.
// The keys are given, so only the ciphers are exercised.
void ReproducePacketVectors()
{
    std::ifstream file(QUENDAL_TEST_DATA_DIR "/packet_encoding.csv");
    // A failed ASSERT leaves this helper only, not the test that called it.
    ASSERT_TRUE(file);
    std::string line;
    // The file keeps its original CRLF line ends.
    auto next_line = [&] {
        if (!std::getline(file, line)) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    };
    ASSERT_TRUE(next_line());
    std::vector<std::string> header;
    {
        std::stringstream ss(line);
        for (std::string f; std::getline(ss, f, ',');) header.push_back(f);
    }
    int rows = 0;
    while (next_line()) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        for (std::string f; std::getline(ss, f, ',');) fields.push_back(f);
        // Splitting at commas yields no field for an empty last column, so the row is filled up
        // with empty strings to the width of the header. Without that, looking up the last column
        // would read past the end.
        fields.resize(header.size());
        // Finds a field by the name of its column, so the order of columns in the file does not
        // matter. NAME has to be one of the header's names.
        auto col = [&](const std::string& name) {
            return fields[std::find(header.begin(), header.end(), name) - header.begin()];
        };
        const bool initiating = col("in_initiating") == "1";
        const auto l_key = FromHex(col(initiating ? "mid_initiator_l" : "mid_responder_l"));
        const auto p_key = FromHex(col(initiating ? "mid_initiator_p" : "mid_responder_p"));
        // Length and packet have keys and counters of their own. The receiver starts from the same
        // key as the packet cipher and has to be moved on in step with it.
        RekeyingChaCha20 len_cipher(l_key, 224);
        RekeyingChaCha20Poly1305 pkt_cipher(p_key, 224), receiver(p_key, 224);

        std::array<std::byte, 3> len{}, len_out;
        std::array<std::byte, 1> hdr{};
        std::array<std::byte, 17> empty_out;
        // A row describes packet number in_idx, so this many empty packets go first. Each one
        // counts as a chunk in the length cipher and as a packet in the other, which also takes
        // both through the rekeys: index 224, for example, is the first packet under the second
        // key.
        for (int i = 0, n = std::stoi(col("in_idx")); i < n; ++i) {
            len_cipher.XorChunk(len, len_out);
            pkt_cipher.Seal(hdr, {}, {}, empty_out);
            // The receiver only counts the packet; there is no need to open it.
            receiver.AdvancePacket();
        }

        const auto unit = FromHex(col("in_contents"));
        std::vector<std::byte> contents;
        for (int i = 0, n = std::stoi(col("in_multiply")); i < n; ++i) contents.insert(contents.end(), unit.begin(), unit.end());
        const auto aad = FromHex(col("in_aad"));
        hdr[0] = std::byte(col("in_ignore") == "1" ? 0x80 : 0);
        // Three bytes, lowest first, counting the contents alone and neither the header byte nor
        // the tag: 300 bytes give 2c 01 00.
        for (int i = 0; i < 3; ++i) len[i] = std::byte(contents.size() >> (8 * i));

        std::vector<std::byte> packet(3 + 1 + contents.size() + 16);
        len_cipher.XorChunk(len, std::span{packet}.first(3));
        // Header and contents are passed as the two plaintext parts, so they are sealed as one
        // text without being joined first.
        pkt_cipher.Seal(hdr, contents, aad, std::span{packet}.subspan(3));

        if (!col("out_ciphertext").empty()) {
            EXPECT_EQ(ToHex(packet), col("out_ciphertext")) << "row " << rows;
        } else {
            // Rows without the full ciphertext give only its end, in hex, so half as many bytes
            // are compared as the string has characters.
            const std::string tail = col("out_ciphertext_endswith");
            EXPECT_EQ(ToHex(std::span{packet}.last(tail.size() / 2)), tail) << "row " << rows;
        }
        // And the receiving side opens it.
        std::array<std::byte, 1> hdr_back;
        std::vector<std::byte> contents_back(contents.size());
        EXPECT_TRUE(receiver.Open(std::span{packet}.subspan(3), aad, hdr_back, contents_back)) << "row " << rows;
        EXPECT_EQ(hdr_back, hdr) << "row " << rows;
        EXPECT_TRUE(contents_back == contents) << "row " << rows;
        ++rows;
    }
    // A file cut short would otherwise pass with fewer rows checked.
    EXPECT_EQ(rows, 7);
}

} // namespace

TEST(RekeyingChaCha20Poly1305, ReproducesPublishedPacketVectors)
{
    // Under every pair of ChaCha20 and Poly1305 forms this processor has
    // with the parts one after the other, and under each combined form.
    for (const auto& f : AvailableForms()) {
        // Takes all pairs of ChaCha20 and Poly1305 forms without a combined form, and each
        // combined form once with portable parts. The other combinations are skipped to save time.
        if (f.aead != CHACHA20POLY1305_STANDARD_ONLY && (f.chacha20 != CHACHA20_STANDARD_ONLY || f.poly1305 != POLY1305_STANDARD_ONLY)) continue;
        Select(f);
        // The trace names the form in each failure that the helper reports.
        SCOPED_TRACE(f.name);
        ReproducePacketVectors();
    }
    SelectAll();
}

TEST(ChaCha20Poly1305, EveryFormMatchesThePortableOneOnRandomInputs)
{
    struct Case {
        std::vector<std::byte> key, aad, plain;
        ChaCha20Nonce nonce;
        size_t split;
    };
    std::mt19937 rng(8439);
    std::vector<size_t> lengths;
    // Around blocks, groups of eight blocks and the size where the combined
    // form starts, and some at random up to 4 KiB.
    for (const size_t blocks : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 63, 64, 65}) {
        for (const int delta : {-1, 0, 1, 17}) {
            // For 0 blocks and delta -1 the unsigned sum wraps to a huge number and is dropped.
            // The longest length kept is 65 blocks and 17 bytes, 4177.
            if (64 * blocks + delta <= 64 * 65 + 17 && int(64 * blocks) + delta >= 0) lengths.push_back(64 * blocks + delta);
        }
    }
    // Short lengths, at most 4199 bytes, at no particular distance from a block edge.
    for (int i = 0; i < 30; ++i) lengths.push_back(rng() % 4200);
    // Long messages, where the combined form runs many groups.
    for (const size_t len : {16383, 16384, 16385, 16384 + 512, 65536 + 17}) lengths.push_back(len);
    std::vector<Case> cases;
    for (const size_t len : lengths) {
        const size_t aad_len = std::vector<size_t>{0, 1, 12, 15, 16, 17, 40}[rng() % 7];
        const size_t split = std::vector<size_t>{0, 1, len / 2, len}[rng() % 4];
        cases.push_back({RandomBytes(rng, 32), RandomBytes(rng, aad_len), RandomBytes(rng, len),
                         {uint32_t(rng()), uint64_t(rng()) << 32 | rng()}, std::min(split, len)});
    }
    // Plaintexts whose ciphertext is all ones, with an AAD of ones: the MAC's
    // sums then run near their bounds.
    for (const size_t len : {512, 1024, 1088, 4096, 16384}) {
        Case c{RandomBytes(rng, 32), std::vector<std::byte>(17, std::byte{0xff}), std::vector<std::byte>(len),
               {uint32_t(rng()), uint64_t(rng()) << 32 | rng()}, len / 3};
        // Fills the plaintext with the key stream that will encrypt it, then flips every bit:
        // sealing XORs the same key stream again and leaves 0xff in every byte.
        ChaCha20Poly1305Aead(c.key).KeystreamAt(c.nonce, c.plain);
        for (auto& b : c.plain) b ^= std::byte{0xff};
        cases.push_back(std::move(c));
    }

    const auto forms = AvailableForms();
    // The first entry is portable throughout, and its output is what every form has to reproduce.
    // It is computed from undivided text, so the split in a case must not change a byte either.
    Select(forms.front());
    std::vector<std::vector<std::byte>> want;
    for (const auto& c : cases) {
        ChaCha20Poly1305Aead aead(c.key);
        want.push_back(Seal(aead, c.plain, {}, c.aad, c.nonce));
    }
    for (const auto& f : forms) {
        Select(f);
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            ChaCha20Poly1305Aead aead(c.key);
            const auto p1 = std::span{c.plain}.first(c.split), p2 = std::span{c.plain}.subspan(c.split);
            ASSERT_EQ(ToHex(Seal(aead, p1, p2, c.aad, c.nonce)), ToHex(want[i]))
                << f.name << " length " << c.plain.size() << " aad " << c.aad.size() << " split " << c.split;
            // Sealing in place: the plaintext already where the ciphertext goes.
            std::vector<std::byte> buf(want[i].size());
            // The buffer has the size of the sealed message; the text fills its front, and the
            // last 16 bytes are left for the tag.
            std::copy(c.plain.begin(), c.plain.end(), buf.begin());
            aead.Seal(std::span{buf}.first(c.plain.size()), {}, c.aad, c.nonce, buf);
            ASSERT_EQ(buf, want[i]) << f.name << " in place, length " << c.plain.size();
            std::vector<std::byte> back(c.plain.size());
            // Opens the expected bytes and not the form's own output, so a fault shared by its
            // seal and open cannot cancel out.
            ASSERT_TRUE(aead.Open(want[i], c.aad, c.nonce, std::span{back}.first(c.split), std::span{back}.subspan(c.split)));
            ASSERT_EQ(back, c.plain) << f.name;
        }
    }
    SelectAll();
}

#if defined(__x86_64__)
// Compares the name of the default selection with what the processor reports. The AVX-512 form
// needs all three of its features, and the AVX2 form needs BMI2 as well. A form that failed its
// self-test would return another text, so a silent fall back to slower code fails here. Renaming a
// form means changing the strings.
TEST(ChaCha20Poly1305, SelectionTakesTheAvx512FormWhereTheProcessorHasIt)
{
    __builtin_cpu_init();
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                        __builtin_cpu_supports("avx512ifma");
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    const std::string want = avx512 ? "avx512vl(16way)+avx512ifma(16way) with open" : avx2 ? "avx2(8way+scalar)" : "standard";
    EXPECT_EQ(SelectChaCha20Poly1305Implementation(), want);
}
#endif

TEST(ChaCha20Poly1305, FormFailingItsSelfTestIsNotUsed)
{
    EXPECT_EQ(SelectChaCha20Poly1305Implementation().find("failed"), std::string::npos);
    SelectChaCha20Poly1305Implementation(CHACHA20POLY1305_STANDARD_ONLY);
    // Right ciphertext and key, but an accumulator that absorbed nothing.
    const chacha20poly1305::SealFn broken = [](const uint32_t* input, const std::byte*, size_t, const std::byte* in,
                                               std::byte* out, size_t blocks, const std::byte*, std::byte* mac_key,
                                               uint64_t* h) -> size_t {
        // Takes sixteen blocks at a time and declines less by returning 0.
        if (blocks < 16) return 0;
        std::array<std::byte, 32> key;
        // The input words are the cipher's state after the constants: words 0 to 7 the key, 8 the
        // block counter, 9 to 11 the nonce. The core wants the key as bytes, lowest first.
        for (int i = 0; i < 8; ++i) {
            for (int b = 0; b < 4; ++b) key[4 * i + b] = std::byte(input[i] >> (8 * b));
        }
        ChaCha20Core core(key);
        // Starts at block 0, whose first half is the MAC key, so the text below is encrypted from
        // block 1 on as it should be.
        core.SetPosition({input[9], uint64_t{input[11]} << 32 | input[10]}, 0);
        std::array<std::byte, 64> block0;
        core.GenerateKeystream(block0);
        std::memcpy(mac_key, block0.data(), 32);
        core.XorKeystream(std::span{in, 64 * 16}, std::span{out, 64 * 16});
        // The only fault: the running sum of the MAC is reported as zero although 1024 bytes were
        // encrypted. A self-test that compared just ciphertext and key would accept this form.
        h[0] = h[1] = h[2] = 0;
        return 16;
    };
    EXPECT_FALSE(chacha20poly1305::SelfTest(broken));
    std::mt19937 rng(5);
    const auto key = RandomBytes(rng, 32);
    const std::vector<std::byte> plain(3000, std::byte{0x5a});
    ChaCha20Poly1305Aead aead(key);
    // Sealed under the portable selection made above. 3000 bytes hold 46 whole blocks, so the
    // faulty form would be called if it were installed.
    const auto want = Seal(aead, plain, {}, {}, {1, 2});

    EXPECT_EQ(chacha20poly1305::InstallSeal(broken, "broken"), "standard; broken failed its self-test");
    EXPECT_EQ(Seal(aead, plain, {}, {}, {1, 2}), want);
    SelectAll();
}

namespace {

/** A combined open made of the portable parts, for 16 blocks at least and
 *  then all whole groups; FAULT 1 hands back the plaintext of the key
 *  stream one block late, 2 leaves the accumulator empty. */
template <int FAULT>
size_t ModelOpen(const uint32_t* input, const std::byte* aad, size_t aad_len, const std::byte* cipher, size_t blocks,
                 const std::byte* final_block, std::byte* mac_key, uint64_t* h, std::byte* plain)
{
    // Declines short messages, and also runs that would take the block counter past 0xffffffff,
    // where it would carry into the nonce.
    if (blocks < 16 || uint64_t{input[8]} + blocks > 0xffffffffu) return 0;
    // Whole groups of eight: of 23 blocks it does 16 and leaves 7 to the caller.
    const size_t done = blocks / 8 * 8;
    std::array<std::byte, 32> k;
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 4; ++b) k[4 * i + b] = std::byte(input[i] >> (8 * b));
    }
    ChaCha20Core core(k);
    // Starts at the block number in the input: this first block gives the MAC key, and the text
    // uses the ones after it.
    core.SetPosition({input[9], uint64_t{input[11]} << 32 | input[10]}, input[8]);
    std::array<std::byte, 64> block0;
    core.GenerateKeystream(block0);
    std::memcpy(mac_key, block0.data(), 32);
    Poly1305Mac mac(std::span{block0}.first(32));
    // Throws one more block away, so the key stream below is a block late. It comes after the MAC
    // has been set up from block0, and the tag therefore stays right: only the plaintext shows
    // this fault.
    if (FAULT == 1) core.GenerateKeystream(std::span{block0});
    // Only a fixed number of blocks is decrypted into PLAIN, however many the MAC below covers.
    core.GenerateKeystream(std::span{plain, 64 * chacha20poly1305::OPEN_PLAIN_BLOCKS});
    for (size_t i = 0; i < 64 * chacha20poly1305::OPEN_PLAIN_BLOCKS; ++i) plain[i] ^= cipher[i];
    const std::array<std::byte, 16> zeroes{};
    mac.Write(std::span{aad, aad_len});
    // Additional data is padded to 16 bytes; data that already ends on such a border gets nothing
    // more.
    if (aad_len % 16) mac.Write(std::span{zeroes}.first(16 - aad_len % 16));
    mac.Write(std::span{cipher, 64 * done});
    // The final block closes the MAC input, so it may go in only when no ciphertext is left: with
    // 24 blocks it does, with 23 seven blocks would still have to come before it.
    if (final_block && done == blocks) mac.Write(std::span{final_block, 16});
    const uint64_t* words = mac.WordState().first;
    // Hands back the unfinished sum of the MAC as three words, from which the caller can go on.
    for (int i = 0; i < 3; ++i) h[i] = FAULT == 2 ? 0 : words[i];
    return done;
}

} // namespace

TEST(ChaCha20Poly1305, OpenFailingItsSelfTestIsNotUsed)
{
    std::mt19937 rng(6);
    const auto key = RandomBytes(rng, 32);
    const auto plain = RandomBytes(rng, 3000);
    ChaCha20Poly1305Aead aead(key);
    const auto sealed = Seal(aead, plain, {}, {}, {1, 2});
    // The self-test takes the model itself, and sees each fault.
    EXPECT_TRUE(chacha20poly1305::SelfTest(&ModelOpen<0>));
    const std::pair<const char*, chacha20poly1305::OpenFn> broken[] = {
        {"late key stream", &ModelOpen<1>},
        {"empty MAC", &ModelOpen<2>},
    };
    for (const auto& [name, fn] : broken) {
        EXPECT_FALSE(chacha20poly1305::SelfTest(fn)) << name;
        EXPECT_EQ(chacha20poly1305::InstallOpen(fn, "broken"), "standard; broken failed its self-test") << name;
        std::vector<std::byte> out(plain.size());
        // Opening still gives the right text after the refused installation. With 3000 bytes the
        // message is long enough for the faulty form to have been called.
        ASSERT_TRUE(aead.Open(sealed, {}, {1, 2}, out, {})) << name;
        EXPECT_EQ(out, plain) << name;
    }
    SelectAll();
}

#if defined(__unix__)
TEST(ChaCha20Poly1305, EveryFormStaysInsideBuffersThatEndAtAGuardPage)
{
    constexpr size_t MAX_LEN{2100};
    // AtEnd(n) returns n bytes whose end touches a page that may not be accessed, so reading or
    // writing a single byte too far stops the program at once.
    test::GuardedPages text_pages(MAX_LEN + 16), plain_pages(MAX_LEN), aad_pages(64);
    ASSERT_TRUE(text_pages.Ok() && plain_pages.Ok() && aad_pages.Ok());
    std::mt19937 rng(2100);
    const auto key = RandomBytes(rng, 32);
    const auto source = RandomBytes(rng, MAX_LEN);
    const ChaCha20Nonce nonce{9, 0x1122334455667788};
    const auto forms = AvailableForms();
    // The portable bytes first, for every length.
    Select(forms.front());
    ChaCha20Poly1305Aead aead(key);
    std::vector<std::vector<std::byte>> want;
    // The length of the additional data goes round 0 to 36 with the text length, which stays
    // within the 64 bytes set aside for it.
    const auto aad_of = [&](size_t len) { return std::span<const std::byte>{source}.first(len % 37); };
    for (size_t len = 0; len <= MAX_LEN; ++len) {
        want.push_back(Seal(aead, std::span{source}.first(len), {}, aad_of(len), nonce));
    }
    for (const auto& f : forms) {
        Select(f);
        for (size_t len = 0; len <= MAX_LEN; ++len) {
            const auto plain = std::span<const std::byte>{source}.first(len);
            const auto aad = aad_pages.AtEnd(aad_of(len).size());
            std::copy(aad_of(len).begin(), aad_of(len).end(), aad.begin());
            const auto cipher = text_pages.AtEnd(len + 16);
            const auto opened = plain_pages.AtEnd(len);
            // Out of place: plaintext, ciphertext and AAD each end at a guard page.
            std::copy(plain.begin(), plain.end(), opened.begin());
            // The two halves lie next to each other in memory, so the second one ends at the guard
            // page and the first runs up to it.
            aead.Seal(opened.first(len / 2), opened.subspan(len / 2), aad, nonce, cipher);
            ASSERT_TRUE(std::equal(cipher.begin(), cipher.end(), want[len].begin(), want[len].end()))
                << f.name << " seal, length " << len;
            // Clear the text, or an Open that wrote nothing would still find the right bytes
            // there.
            std::fill(opened.begin(), opened.end(), std::byte{0});
            ASSERT_TRUE(aead.Open(cipher, aad, nonce, opened.first(len / 3), opened.subspan(len / 3)))
                << f.name << " open, length " << len;
            ASSERT_TRUE(std::equal(opened.begin(), opened.end(), plain.begin(), plain.end()))
                << f.name << " open, length " << len;
            // In place, the text ending just before the tag.
            std::copy(plain.begin(), plain.end(), cipher.begin());
            // The output is the whole buffer and the input its front, so only the tag touches the
            // guard page.
            aead.Seal(cipher.first(len), {}, aad, nonce, cipher);
            ASSERT_TRUE(std::equal(cipher.begin(), cipher.end(), want[len].begin(), want[len].end()))
                << f.name << " seal in place, length " << len;
            // Start again from the expected bytes, so that this check does not depend on what the
            // seal just wrote.
            std::copy(want[len].begin(), want[len].end(), text_pages.AtEnd(len + 16).begin());
            ASSERT_TRUE(aead.Open(text_pages.AtEnd(len + 16), aad, nonce, text_pages.AtEnd(len + 16).first(len), {}))
                << f.name << " open in place, length " << len;
            ASSERT_TRUE(std::equal(plain.begin(), plain.end(), text_pages.AtEnd(len + 16).begin()))
                << f.name << " open in place, length " << len;
        }
    }
    SelectAll();
}
#endif

TEST(ChaCha20Poly1305, EveryFormOpensAtEverySplitAndAlignment)
{
    std::mt19937 rng(64);
    const auto key = RandomBytes(rng, 32);
    const auto aad = RandomBytes(rng, 17);
    const ChaCha20Nonce nonce{5, 0x0a0b0c0d0e0f1011};
    const auto forms = AvailableForms();
    // Around one group of eight blocks, sixteen (the key stream a combined
    // open hands back) and sixteen more.
    const std::vector<size_t> lengths{511, 512, 513, 1023, 1024, 1025, 1087, 1088, 1089, 2047, 2048, 2049};
    std::vector<std::vector<std::byte>> plains, want;
    Select(forms.front());
    ChaCha20Poly1305Aead aead(key);
    for (const size_t len : lengths) {
        plains.push_back(RandomBytes(rng, len));
        want.push_back(Seal(aead, plains.back(), {}, aad, nonce));
    }
    std::vector<std::byte> in_buf(64 + 2049 + 16), out_buf(64 + 2049);
    for (const auto& f : forms) {
        Select(f);
        for (size_t i = 0; i < lengths.size(); ++i) {
            const size_t len = lengths[i];
            // Every split within 70 bytes of either end, then steps of 61 between. As 61 is odd,
            // the steps in the middle fall on changing places within a block; the last split, LEN
            // itself, is always reached.
            for (size_t split = 0; split <= len; split += split < 70 || len - split < 70 ? 1 : 61) {
                std::vector<std::byte> a(split), b(len - split);
                ASSERT_TRUE(aead.Open(want[i], aad, nonce, a, b)) << f.name << " length " << len << " split " << split;
                ASSERT_TRUE(std::equal(a.begin(), a.end(), plains[i].begin()) &&
                            std::equal(b.begin(), b.end(), plains[i].begin() + split))
                    << f.name << " length " << len << " split " << split;
                // In place, in two pieces.
                auto buf = want[i];
                const auto text = std::span{buf}.first(len);
                // Both outputs lie in the input buffer, one after the other, at the place of the
                // ciphertext they replace.
                ASSERT_TRUE(aead.Open(buf, aad, nonce, text.first(split), text.subspan(split)))
                    << f.name << " in place, length " << len << " split " << split;
                ASSERT_TRUE(std::equal(text.begin(), text.end(), plains[i].begin()))
                    << f.name << " in place, length " << len << " split " << split;
            }
            for (size_t in_at = 0; in_at < 64; ++in_at) {
                // As 37 is odd, each of the 64 output offsets comes up exactly once, mostly
                // different from the input offset: input 1 goes with output 37, input 2 with 10.
                const size_t out_at = (in_at * 37) % 64;
                // The buffers have 64 spare bytes, enough for the largest offset with the longest
                // message.
                const auto cipher = std::span{in_buf}.subspan(in_at, len + 16);
                const auto plain = std::span{out_buf}.subspan(out_at, len);
                std::copy(plains[i].begin(), plains[i].end(), plain.begin());
                aead.Seal(plain.first(len / 2), plain.subspan(len / 2), aad, nonce, cipher);
                ASSERT_TRUE(std::equal(cipher.begin(), cipher.end(), want[i].begin()))
                    << f.name << " length " << len << " at " << in_at << ", " << out_at;
                std::fill(plain.begin(), plain.end(), std::byte{0});
                ASSERT_TRUE(aead.Open(cipher, aad, nonce, plain, {})) << f.name << " length " << len << " at " << in_at;
                ASSERT_TRUE(std::equal(plain.begin(), plain.end(), plains[i].begin()))
                    << f.name << " length " << len << " at " << in_at << ", " << out_at;
            }
        }
    }
    SelectAll();
}

namespace {

/** The combined forms this processor has, each with the fastest parts. */
std::vector<std::pair<unsigned, std::string>> CombinedForms()
{
    std::vector<std::pair<unsigned, std::string>> forms;
    // The parts handle what a combined form leaves over, such as short messages and ends. As in
    // AvailableForms(), the last combined kind tried stays selected, so callers select one before
    // use.
    SelectChaCha20Implementation();
    SelectPoly1305Implementation();
    for (const unsigned kind : {CHACHA20POLY1305_USE_AVX2, CHACHA20POLY1305_USE_AVX512}) {
        const std::string name = SelectChaCha20Poly1305Implementation(kind);
        // A form that failed its self-test would leave only the portable one to test.
        EXPECT_EQ(name.find("failed"), std::string::npos) << name;
        if (name != "standard") forms.emplace_back(kind, name);
    }
    return forms;
}

} // namespace

TEST(ChaCha20Poly1305, CombinedFormsMatchThePortableOneAtEveryLengthAndAad)
{
    struct Case {
        size_t len, aad_len;
    };
    std::vector<Case> cases;
    // Every length up to 3000, the AAD going round 0 to 300; the group
    // edges of long messages; every AAD length on the edges of the first group.
    for (size_t len = 0; len <= 3000; ++len) cases.push_back({len, len % 301});
    for (const size_t len : {4095, 4096, 4097, 8191, 8192, 8193, 65535, 65536, 65537}) cases.push_back({len, len % 41});
    for (const size_t len : {511, 512, 1023, 1024, 1088, 2048}) {
        for (size_t aad_len = 0; aad_len <= 300; ++aad_len) cases.push_back({len, aad_len});
    }
    std::mt19937 rng(3000);
    const auto key = RandomBytes(rng, 32);
    const auto source = RandomBytes(rng, 65537 + 300);
    const ChaCha20Nonce nonce{0x01020304, 0xa1a2a3a4a5a6a7a8};
    // Text is taken from the front of SOURCE and additional data from its end. The 300 extra bytes
    // keep the two apart even for the longest text, 65537.
    const auto text = [&](const Case& c) { return std::span<const std::byte>{source}.first(c.len); };
    const auto aad = [&](const Case& c) { return std::span<const std::byte>{source}.last(c.aad_len); };
    SelectAll();
    // Only the combined form is switched off here; ChaCha20 and Poly1305 keep their default forms
    // and run one after the other.
    SelectChaCha20Poly1305Implementation(CHACHA20POLY1305_STANDARD_ONLY);
    ChaCha20Poly1305Aead aead(key);
    std::vector<std::vector<std::byte>> want;
    for (const auto& c : cases) want.push_back(Seal(aead, text(c), {}, aad(c), nonce));
    for (const auto& [kind, name] : CombinedForms()) {
        // The Aead object made above is used again under each form, so a selection has to take
        // effect for objects that exist already.
        SelectChaCha20Poly1305Implementation(kind);
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            const auto got = Seal(aead, text(c), {}, aad(c), nonce);
            ASSERT_EQ(got, want[i]) << name << " length " << c.len << " aad " << c.aad_len;
            // Filled with a marker, so bytes that Open fails to write are seen in the comparison.
            std::vector<std::byte> back(c.len, std::byte{0x5a});
            ASSERT_TRUE(aead.Open(want[i], aad(c), nonce, back, {})) << name << " length " << c.len << " aad " << c.aad_len;
            ASSERT_TRUE(std::equal(back.begin(), back.end(), text(c).begin(), text(c).end()))
                << name << " length " << c.len << " aad " << c.aad_len;
        }
    }
    SelectAll();
}

TEST(ChaCha20Poly1305, CombinedFormsFailEveryAlteredByteAndLeaveTheText)
{
    std::mt19937 rng(16);
    const auto key = RandomBytes(rng, 32);
    const auto aad = RandomBytes(rng, 33);
    // All bits set in both parts of the nonce, so a carry out of the block counter's word would
    // have nowhere to hide.
    const ChaCha20Nonce nonce{0xffffffff, 0xffffffffffffffff};
    for (const auto& [kind, name] : CombinedForms()) {
        SelectChaCha20Poly1305Implementation(kind);
        ChaCha20Poly1305Aead aead(key);
        for (const size_t len : {512, 1023, 1024, 1088, 2048, 2049}) {
            const auto plain = RandomBytes(rng, len);
            const auto good = Seal(aead, plain, {}, aad, nonce);
            const std::vector<std::byte> untouched(len, std::byte{0x5a});
            // Every byte of text and tag, out of place and in place.
            for (size_t at = 0; at < good.size(); ++at) {
                auto bad = good;
                bad[at] ^= std::byte{0x80};
                auto out = untouched;
                // Decryption may well be finished when the tag turns out wrong, but none of its
                // result may reach the caller's buffer.
                ASSERT_FALSE(aead.Open(bad, aad, nonce, out, {})) << name << " length " << len << " at " << at;
                ASSERT_EQ(out, untouched) << name << " length " << len << " at " << at;
                const auto before = bad;
                ASSERT_FALSE(aead.Open(bad, aad, nonce, std::span{bad}.first(len), {})) << name << " in place at " << at;
                // In place, the refused message itself has to stay as it was, ciphertext and
                // altered byte included.
                ASSERT_EQ(bad, before) << name << " in place, length " << len << " at " << at;
            }
            // 33 bytes are two full MAC blocks and one byte, so both full blocks and the padded
            // one are altered.
            for (size_t bit = 0; bit < 8 * aad.size(); ++bit) {
                auto bad_aad = aad;
                bad_aad[bit / 8] ^= std::byte(1 << (bit % 8));
                auto out = untouched;
                ASSERT_FALSE(aead.Open(good, bad_aad, nonce, out, {})) << name << " length " << len << " aad bit " << bit;
                ASSERT_EQ(out, untouched) << name << " length " << len << " aad bit " << bit;
            }
        }
    }
    SelectAll();
}

TEST(ChaCha20Poly1305, CombinedFormsWorkInPlaceAtEveryAlignmentAndWithExtremeKeys)
{
    std::mt19937 rng(63);
    const auto plain = RandomBytes(rng, 4097);
    const auto aad = RandomBytes(rng, 16);
    const std::vector<std::byte> zeroes(32), ones(32, std::byte{0xff});
    // Keys and nonces of all zeros and all ones, alone and mixed, for arithmetic at the ends of
    // the word range.
    const std::pair<std::vector<std::byte>, ChaCha20Nonce> keys[] = {
        {zeroes, {0, 0}}, {ones, {0xffffffff, 0xffffffffffffffff}}, {zeroes, {0xffffffff, 0}}, {ones, {0, 0xffffffff}}};
    const std::vector<size_t> lengths{512, 1023, 1024, 1025, 2047, 2048, 2049, 4095, 4096, 4097};
    std::vector<std::vector<std::byte>> want;
    SelectChaCha20Poly1305Implementation(CHACHA20POLY1305_STANDARD_ONLY);
    for (const auto& [key, nonce] : keys) {
        ChaCha20Poly1305Aead aead(key);
        // Results are stored key by key and, within a key, length by length. The counter i below
        // depends on that order: both loops must stay nested the same way.
        for (const size_t len : lengths) want.push_back(Seal(aead, std::span{plain}.first(len), {}, aad, nonce));
    }
    std::vector<std::byte> buf(64 + 4097 + 16);
    for (const auto& [kind, name] : CombinedForms()) {
        SelectChaCha20Poly1305Implementation(kind);
        size_t i = 0;
        for (const auto& [key, nonce] : keys) {
            ChaCha20Poly1305Aead aead(key);
            for (const size_t len : lengths) {
                // The start of the buffer need not be aligned itself: 64 offsets in a row meet
                // every alignment to 64 bytes in any case.
                for (size_t at = 0; at < 64; ++at) {
                    const auto text = std::span{buf}.subspan(at, len + 16);
                    std::copy(plain.begin(), plain.begin() + len, text.begin());
                    aead.Seal(text.first(len), {}, aad, nonce, text);
                    ASSERT_TRUE(std::equal(text.begin(), text.end(), want[i].begin(), want[i].end()))
                        << name << " seal, length " << len << " at " << at;
                    // Opens what was just sealed, in place and in two halves; for an odd length
                    // such as 1025 the second is one byte longer.
                    ASSERT_TRUE(aead.Open(text, aad, nonce, text.first(len / 2), text.subspan(len / 2, len - len / 2)))
                        << name << " open, length " << len << " at " << at;
                    ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + len, text.begin()))
                        << name << " open, length " << len << " at " << at;
                }
                ++i;
            }
        }
    }
    SelectAll();
}

TEST(ChaCha20Poly1305, CombinedFormsSealAndOpenOnTwoThreadsAtOnce)
{
    constexpr int THREADS{2}, ROUNDS{300};
    std::mt19937 rng(2);
    std::vector<std::vector<std::byte>> keys, plains, want;
    const std::vector<size_t> lengths{512, 1024, 1088, 2049, 4096};
    SelectChaCha20Poly1305Implementation(CHACHA20POLY1305_STANDARD_ONLY);
    for (int t = 0; t < THREADS; ++t) {
        keys.push_back(RandomBytes(rng, 32));
        ChaCha20Poly1305Aead aead(keys.back());
        for (const size_t len : lengths) {
            plains.push_back(RandomBytes(rng, len));
            // Each thread has its own key, which also serves as additional data, and its own
            // nonce, so a mix-up between the threads changes the result.
            want.push_back(Seal(aead, plains.back(), {}, keys.back(), {uint32_t(t), 0}));
        }
    }
    for (const auto& [kind, name] : CombinedForms()) {
        // Selected before the threads start and left alone until they are joined, since the
        // selection is shared by all of them.
        SelectChaCha20Poly1305Implementation(kind);
        std::atomic<int> faults{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                ChaCha20Poly1305Aead aead(keys[t]);
                for (int round = 0; round < ROUNDS; ++round) {
                    // With five lengths, thread 0 uses entries 0 to 4 and thread 1 entries 5 to 9.
                    // The vectors are only read, so no lock is needed.
                    const size_t i = t * lengths.size() + round % lengths.size();
                    // Faults are counted and reported once after the join, so a broken form gives
                    // one number and not hundreds of messages.
                    if (Seal(aead, plains[i], {}, keys[t], {uint32_t(t), 0}) != want[i]) ++faults;
                    std::vector<std::byte> back(plains[i].size());
                    if (!aead.Open(want[i], keys[t], {uint32_t(t), 0}, back, {}) || back != plains[i]) ++faults;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(faults, 0) << name;
    }
    SelectAll();
}

namespace {

using Lanes16 = std::array<uint32_t, 16>;

/** Every vector of sixteen lanes the wide forms hold of the first group,
 *  blocks 1 to 16 of the nonce, from the start to the end of the rounds,
 *  of the start only the key's rows: any of them gives back the key. */
std::vector<Lanes16> GroupStates(std::span<const std::byte> key, ChaCha20Nonce nonce)
{
    std::array<uint32_t, 16> x[16];
    for (uint32_t b = 0; b < 16; ++b) {
        // The state of a block: four constant words, eight key words, the block counter and three
        // nonce words, one array per block.
        x[b] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
        for (int j = 0; j < 8; ++j) {
            uint32_t w = 0;
            for (int i = 0; i < 4; ++i) w |= uint32_t(key[4 * j + i]) << (8 * i);
            x[b][4 + j] = w;
        }
        // Counts from 1, because block 0 gives the MAC key and the text starts after it.
        x[b][12] = 1 + b;
        x[b][13] = nonce.first;
        x[b][14] = uint32_t(nonce.second);
        x[b][15] = uint32_t(nonce.second >> 32);
    }
    // The ChaCha quarter round on four words of one block.
    const auto qr = [](std::array<uint32_t, 16>& s, int a, int b, int c, int d) {
        s[a] += s[b]; s[d] = std::rotl(s[d] ^ s[a], 16);
        s[c] += s[d]; s[b] = std::rotl(s[b] ^ s[c], 12);
        s[a] += s[b]; s[d] = std::rotl(s[d] ^ s[a], 8);
        s[c] += s[d]; s[b] = std::rotl(s[b] ^ s[c], 7);
    };
    std::vector<Lanes16> states;
    // Records the state before each double round and after the tenth. The first time only words 4
    // to 11 are taken, the key; constants, counter and nonce are no secrets. That makes 8 + 10 *
    // 16 = 168 vectors.
    for (int round = 0; round <= 10; ++round) {
        for (int j = round == 0 ? 4 : 0; j < (round == 0 ? 12 : 16); ++j) {
            Lanes16 v;
            // Turns the layout round: a vector holds the same word of all sixteen blocks, as a
            // wide register does, and not sixteen words of one block.
            for (int b = 0; b < 16; ++b) v[b] = x[b][j];
            states.push_back(v);
        }
        for (auto& s : x) {
            // Four quarter rounds on the columns and then four on the diagonals make one double
            // round; ten of them are the 20 rounds of the cipher.
            qr(s, 0, 4, 8, 12); qr(s, 1, 5, 9, 13); qr(s, 2, 6, 10, 14); qr(s, 3, 7, 11, 15);
            qr(s, 0, 5, 10, 15); qr(s, 1, 6, 11, 12); qr(s, 2, 7, 8, 13); qr(s, 3, 4, 9, 14);
        }
    }
    return states;
}

/** The stack tests' premise: the forms' frames are those of the built
 *  program, which the wipe's area is sized for. Instrumented or unoptimised
 *  code runs in larger frames. */
bool FramesAsBuilt()
{
#ifdef __OPTIMIZE__
    // Optimised builds count only without a sanitizer. The two stack tests skip themselves when
    // this is false.
    return !test::UNDER_SANITIZER;
#else
    return false;
#endif
}

/** Whether the stack below the caller's frame, where a call it just made
 *  ran, still holds one of `vectors` at a boundary of `step` words; on the
 *  real stack even where the address sanitizer moves locals elsewhere. */
__attribute__((noinline, no_sanitize_address)) bool StackHolds(const std::vector<Lanes16>& vectors, size_t step = 16)
{
    // 64 KiB, left unset on purpose: the array lies over the stack that the previous call used,
    // and its old contents are what is searched. The function must not be inlined, or the array
    // would become part of the caller's frame, and other calls made before it could overwrite what
    // is looked for.
    alignas(64) uint32_t below[16 * 1024];
    // What calls left there: as far as the compiler knows, written just now.
    __asm__ volatile("" : : "r"(below) : "memory");
    // Steps count 32-bit words: 16 looks at every 64-byte boundary, where aligned vectors lie, and
    // 1 at every word, at sixteen times the cost.
    for (size_t at = 0; at + 16 <= std::size(below); at += step) {
        for (const auto& v : vectors) {
            if (std::memcmp(below + at, v.data(), sizeof(v)) == 0) return true;
        }
    }
    return false;
}

} // namespace

TEST(ChaCha20Poly1305, CombinedFormsLeaveNoCipherStateOnTheStack)
{
    if (!FramesAsBuilt()) GTEST_SKIP() << "instrumented or unoptimised forms run in larger frames than the wipe covers";
    std::mt19937 rng(17);
    const auto key = RandomBytes(rng, 32);
    const auto aad = RandomBytes(rng, 20);
    const ChaCha20Nonce nonce{0x0badcafe, 0x0123456789abcdef};
    const auto states = GroupStates(key, nonce);
    // 1500 bytes are 23 whole blocks and a rest, which covers the first group of sixteen that
    // GroupStates() computes.
    const auto plain = RandomBytes(rng, 1500);
    // Both buffers are made before the calls under test, so that little runs between a call and
    // the scan of its stack.
    std::vector<std::byte> sealed(plain.size() + ChaCha20Poly1305Aead::EXPANSION), back(plain.size());
    for (const auto& [kind, name] : CombinedForms()) {
        SelectChaCha20Poly1305Implementation(kind);
        ChaCha20Poly1305Aead aead(key);
        aead.Seal(plain, {}, aad, nonce, sealed);
        // Look directly after the call: each further call made before it may overwrite the remains
        // and hide them.
        EXPECT_FALSE(StackHolds(states)) << name << " seal";
        ASSERT_TRUE(aead.Open(sealed, aad, nonce, back, {})) << name;
        EXPECT_FALSE(StackHolds(states)) << name << " open";
        EXPECT_EQ(back, plain) << name;
    }
    SelectAll();
}

TEST(ChaCha20Poly1305, CombinedFormsLeaveNoPlaintextOfARejectedMessageOnTheStack)
{
    if (!FramesAsBuilt()) GTEST_SKIP() << "instrumented or unoptimised forms run in larger frames than the wipe covers";
    std::mt19937 rng(18);
    const auto key = RandomBytes(rng, 32);
    const ChaCha20Nonce nonce{7, 0x0706050403020100};
    for (const auto& [kind, name] : CombinedForms()) {
        SelectChaCha20Poly1305Implementation(kind);
        ChaCha20Poly1305Aead aead(key);
        for (const size_t len : {512, 1024, 1500}) {
            const auto plain = RandomBytes(rng, len);
            // Each 64-byte block the combined open buffers.
            std::vector<Lanes16> blocks(std::min<size_t>(len / 64, 16));
            for (size_t b = 0; b < blocks.size(); ++b) std::memcpy(blocks[b].data(), plain.data() + 64 * b, 64);
            auto sealed = Seal(aead, plain, {}, {}, nonce);
            // Only the tag is wrong, so a form that decrypts before it knows the tag has the true
            // text in its buffers when it refuses.
            sealed.back() ^= std::byte{1};
            std::vector<std::byte> out(len);
            ASSERT_FALSE(aead.Open(sealed, {}, nonce, out, {})) << name;
            // Searches at every word, since the buffered text need not lie on a 64-byte boundary.
            EXPECT_FALSE(StackHolds(blocks, 1)) << name << " length " << len;
        }
    }
    SelectAll();
}
