#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/poly1305.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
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
const std::string RFC_CIPHER =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
    "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
    "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116"
    "1ae10b594f09e26a7e902ecbd0600691";

std::vector<std::byte> Seal(ChaCha20Poly1305Aead& aead, std::span<const std::byte> p1, std::span<const std::byte> p2,
                            std::span<const std::byte> aad, ChaCha20Nonce nonce)
{
    std::vector<std::byte> out(p1.size() + p2.size() + ChaCha20Poly1305Aead::EXPANSION);
    aead.Seal(p1, p2, aad, nonce, out);
    return out;
}

} // namespace

TEST(ChaCha20Poly1305, ReproducesRfc8439Vector)
{
    ChaCha20Poly1305Aead aead(RFC_KEY);
    EXPECT_EQ(ToHex(Seal(aead, RFC_PLAIN, {}, RFC_AAD, RFC_NONCE)), RFC_CIPHER);

    std::vector<std::byte> plain(RFC_PLAIN.size());
    EXPECT_TRUE(aead.Open(FromHex(RFC_CIPHER), RFC_AAD, RFC_NONCE, plain, {}));
    EXPECT_EQ(plain, RFC_PLAIN);
}

TEST(ChaCha20Poly1305, SplitPlaintextGivesIdenticalCiphertext)
{
    ChaCha20Poly1305Aead aead(RFC_KEY);
    const auto whole = Seal(aead, RFC_PLAIN, {}, RFC_AAD, RFC_NONCE);
    const std::span<const std::byte> p{RFC_PLAIN};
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
        cc.SetPosition({1, 2}, 0);
        std::vector<std::byte> block(64);
        cc.GenerateKeystream(block);
        std::vector<std::byte> data = aad;
        data.resize((aad_len + 15) / 16 * 16);
        data.insert(data.end(), c.begin(), c.begin() + 4);
        data.resize(data.size() + 12);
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
    const std::vector<std::byte> untouched(RFC_PLAIN.size(), std::byte{0x5a});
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
    EXPECT_FALSE(aead.Open(good, RFC_AAD, {8, RFC_NONCE.second}, plain, {}));
}

TEST(ChaCha20Poly1305DeathTest, WrongCipherSizeEndsTheProgram)
{
    ChaCha20Poly1305Aead aead(RFC_KEY);
    std::vector<std::byte> out(20);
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
    for (uint32_t i = 0; i < 224; ++i) {
        fs.Seal(msg, {}, {}, out);
        ASSERT_EQ(out, Seal(model, msg, {}, {}, {i, 0})) << i;
    }
    std::vector<std::byte> block(64);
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
        fields.resize(header.size());
        auto col = [&](const std::string& name) {
            return fields[std::find(header.begin(), header.end(), name) - header.begin()];
        };
        const bool initiating = col("in_initiating") == "1";
        const auto l_key = FromHex(col(initiating ? "mid_initiator_l" : "mid_responder_l"));
        const auto p_key = FromHex(col(initiating ? "mid_initiator_p" : "mid_responder_p"));
        RekeyingChaCha20 len_cipher(l_key, 224);
        RekeyingChaCha20Poly1305 pkt_cipher(p_key, 224);

        std::array<std::byte, 3> len{}, len_out;
        std::array<std::byte, 1> hdr{};
        std::array<std::byte, 17> empty_out;
        for (int i = 0, n = std::stoi(col("in_idx")); i < n; ++i) {
            len_cipher.XorChunk(len, len_out);
            pkt_cipher.Seal(hdr, {}, {}, empty_out);
        }

        const auto unit = FromHex(col("in_contents"));
        std::vector<std::byte> contents;
        for (int i = 0, n = std::stoi(col("in_multiply")); i < n; ++i) contents.insert(contents.end(), unit.begin(), unit.end());
        const auto aad = FromHex(col("in_aad"));
        hdr[0] = std::byte(col("in_ignore") == "1" ? 0x80 : 0);
        for (int i = 0; i < 3; ++i) len[i] = std::byte(contents.size() >> (8 * i));

        std::vector<std::byte> packet(3 + 1 + contents.size() + 16);
        len_cipher.XorChunk(len, std::span{packet}.first(3));
        pkt_cipher.Seal(hdr, contents, aad, std::span{packet}.subspan(3));

        if (!col("out_ciphertext").empty()) {
            EXPECT_EQ(ToHex(packet), col("out_ciphertext")) << "row " << rows;
        } else {
            const std::string tail = col("out_ciphertext_endswith");
            EXPECT_EQ(ToHex(std::span{packet}.last(tail.size() / 2)), tail) << "row " << rows;
        }
        ++rows;
    }
    EXPECT_EQ(rows, 7);
}

} // namespace

TEST(RekeyingChaCha20Poly1305, ReproducesPublishedPacketVectors)
{
    // Under every pair of ChaCha20 and Poly1305 forms this processor has.
    for (unsigned chacha : {CHACHA20_STANDARD_ONLY, CHACHA20_USE_SSE2, CHACHA20_USE_AVX2, CHACHA20_USE_AVX512}) {
        for (unsigned poly : {POLY1305_STANDARD_ONLY, POLY1305_USE_AVX2, POLY1305_USE_AVX512, POLY1305_USE_ALL}) {
            const std::string forms = SelectChaCha20Implementation(chacha) + " " + SelectPoly1305Implementation(poly);
            SCOPED_TRACE(forms);
            ReproducePacketVectors();
        }
    }
    SelectChaCha20Implementation();
    SelectPoly1305Implementation();
}
