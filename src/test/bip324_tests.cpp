/*
 * Checks the encrypted packet cipher for peer connections, from key agreement to sealing and
 * opening packets. One test replays two tables of known results; the rest pair up ciphers and pass
 * packets between them. In each, both sides derive their keys first, then packets are opened in
 * the order they were sealed, and for each packet the length is opened before the remainder.
 */
#include <bip324.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <pubkey.h>
#include <test/util/key_context.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {
using Row = std::map<std::string, std::string>;

// Reads a comma-separated file into one map per line, keyed by the names in its first line. Quotes
// have no special meaning, so a field cannot contain a comma.
std::vector<Row> ReadCsv(const std::string& name)
{
    std::ifstream file{std::string{QUENDAL_TEST_DATA_DIR} + "/" + name};
    EXPECT_TRUE(file) << name;
    std::vector<Row> rows;
    std::vector<std::string> header;
    for (std::string line; std::getline(file, line);) {
        // Lines ending in CR LF keep the CR after getline, and it would otherwise stick to the
        // last field.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        std::stringstream ss{line};
        for (std::string f; std::getline(ss, f, ',');) fields.push_back(f);
        if (header.empty()) {
            header = fields;
            continue;
        }
        // Splitting drops an empty last field, so "a,b," gives two fields. Padding to the header's
        // width gives every row all columns, and the at() lookups in the tests then find empty
        // text instead of throwing.
        fields.resize(header.size());
        Row row;
        for (size_t i = 0; i < header.size(); ++i) row[header[i]] = fields[i];
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::byte> Hex(const std::string& text)
{
    const auto bytes{TryParseHexBytes(text).value()};
    return std::vector<std::byte>(reinterpret_cast<const std::byte*>(bytes.data()),
                                  reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size());
}

std::string ToHex(std::span<const std::byte> bytes) { return BytesToHex(bytes); }

using test::NewKey;

// Filling all 32 bytes with one value keeps this input fixed, and the tests give the two sides
// different values.
std::array<std::byte, 32> Entropy(uint8_t v)
{
    std::array<std::byte, 32> e;
    e.fill(std::byte{v});
    return e;
}

// Selects the chain before each test body runs, since the derived keys depend on the network's
// salt.
class Bip324CipherTest : public test::KeyContextTest
{
protected:
    // The derivation table was computed for the main network's message start.
    void SetUp() override { SelectChainParams(ChainKind::MAIN); }
};
} // namespace

// The published vectors fix the key agreement and the cipher; this network's
// salt changes every derived key, so those outputs come from a table computed
// independently (HMAC-SHA256 and ChaCha20-Poly1305 of a general library).
TEST_F(Bip324CipherTest, ReproducesThePacketEncodingVectors)
{
    const auto vectors{ReadCsv("packet_encoding.csv")};
    const auto derived{ReadCsv("bip324_derivation.csv")};
    // The two tables are matched by row number alone, so their rows must stay in the same order
    // and number.
    ASSERT_EQ(vectors.size(), derived.size());
    ASSERT_FALSE(vectors.empty());
    for (size_t i = 0; i < vectors.size(); ++i) {
        SCOPED_TRACE(i);
        const Row& v{vectors[i]};
        const Row& d{derived[i]};
        const bool initiating{v.at("in_initiating") == "1"};
        const auto priv{Hex(v.at("in_priv_ours"))};
        CKey key;
        key.SetSecret(std::span{reinterpret_cast<const unsigned char*>(priv.data()), priv.size()}, true);
        ASSERT_TRUE(key.IsValid());
        // Our public encoding comes from the table instead of being made from the key, because the
        // expected secret depends on that exact encoding.
        const ElligatorSwiftKey ours{Hex(v.at("in_ellswift_ours"))};
        const ElligatorSwiftKey theirs{Hex(v.at("in_ellswift_theirs"))};
        EXPECT_EQ(ToHex(key.EllSwiftSharedSecret(theirs, ours, initiating)), v.at("mid_shared_secret"));

        Bip324Cipher cipher{key, ours};
        cipher.DeriveKeys(theirs, initiating);
        EXPECT_EQ(ToHex(cipher.GetSendGarbageTerminator()), d.at("send_garbage_terminator"));
        EXPECT_EQ(ToHex(cipher.GetReceiveGarbageTerminator()), d.at("recv_garbage_terminator"));
        EXPECT_EQ(ToHex(cipher.GetSessionID()), d.at("session_id"));

        std::array<std::byte, Bip324Cipher::EXPANSION> skipped;
        // Seals and discards in_idx empty packets, because the output depends on how many packets
        // came before. An in_idx of 2 makes the packet under test the third. Each one overwrites
        // the same buffer, which is just large enough for a packet without contents.
        for (int n = std::stoi(v.at("in_idx")); n > 0; --n) cipher.SealPacket({}, {}, false, skipped);
        const auto unit{Hex(v.at("in_contents"))};
        std::vector<std::byte> contents;
        // Long contents are stored as a short unit and a repeat count, which keeps the table
        // small.
        for (int n = std::stoi(v.at("in_multiply")); n > 0; --n) contents.insert(contents.end(), unit.begin(), unit.end());
        std::vector<std::byte> out(contents.size() + Bip324Cipher::EXPANSION);
        cipher.SealPacket(contents, Hex(v.at("in_aad")), v.at("in_ignore") == "1", out);
        if (!d.at("ciphertext").empty()) {
            EXPECT_EQ(ToHex(out), d.at("ciphertext"));
        } else {
            // For rows without a full ciphertext only the last 128 bytes are compared. Those bytes
            // include the authentication tag, which covers the whole packet.
            EXPECT_EQ(ToHex(std::span{out}.last(128)), d.at("ciphertext_endswith"));
        }
    }
}

TEST_F(Bip324CipherTest, PeersAgreeAndOpenEachOthersPackets)
{
    Bip324Cipher init{NewKey(), Entropy(1)}, resp{NewKey(), Entropy(2)};
    // Each side needs the other's public key and the opposite role. With equal roles both would
    // send with the same keys and neither could open the other's packets.
    init.DeriveKeys(resp.GetOurPubKey(), true);
    resp.DeriveKeys(init.GetOurPubKey(), false);
    EXPECT_TRUE(std::ranges::equal(init.GetSessionID(), resp.GetSessionID()));
    EXPECT_TRUE(std::ranges::equal(init.GetSendGarbageTerminator(), resp.GetReceiveGarbageTerminator()));
    EXPECT_TRUE(std::ranges::equal(resp.GetSendGarbageTerminator(), init.GetReceiveGarbageTerminator()));

    const std::vector<std::byte> aad(7, std::byte{3});
    // Directions alternate, so each side seals 250 packets and goes past the 224-packet rekey
    // interval once.
    for (int i = 0; i < 500; ++i) { // past two rekeys
        // Lengths run from 0 to 39, so empty contents come up as well.
        std::vector<std::byte> contents(i % 40, std::byte(i));
        std::vector<std::byte> packet(contents.size() + Bip324Cipher::EXPANSION);
        const bool ignore{i % 3 == 0};
        Bip324Cipher& from{i % 2 ? init : resp};
        Bip324Cipher& to{i % 2 ? resp : init};
        from.SealPacket(contents, aad, ignore, packet);
        // The first three bytes hold the encrypted length. It is opened once per packet and before
        // the rest, since both steps move the receiver's state along with the sender's.
        ASSERT_EQ(to.OpenLength(std::span{packet}.first(3)), contents.size());
        std::vector<std::byte> opened(contents.size());
        // Starts as the opposite of the expected flag, so the check below fails if opening does
        // not write it.
        bool got_ignore{!ignore};
        ASSERT_TRUE(to.OpenPacket(std::span{packet}.subspan(3), aad, got_ignore, opened)) << i;
        EXPECT_EQ(got_ignore, ignore);
        EXPECT_EQ(opened, contents);
    }
}

TEST_F(Bip324CipherTest, TamperedPacketsFailToOpen)
{
    // The packet has 5 + 20 = 25 bytes: three of length, one header byte at index 3, contents at 4
    // to 8 and the tag at 9 to 24. The flips hit the header, the inside of the tag and its last
    // byte.
    for (const size_t flip : {size_t{3}, size_t{10}, size_t{24}}) {
        Bip324Cipher init{NewKey(), Entropy(1)}, resp{NewKey(), Entropy(2)};
        init.DeriveKeys(resp.GetOurPubKey(), true);
        resp.DeriveKeys(init.GetOurPubKey(), false);
        const std::vector<std::byte> contents(5, std::byte{9});
        std::vector<std::byte> packet(contents.size() + Bip324Cipher::EXPANSION);
        init.SealPacket(contents, {}, false, packet);
        packet[flip] ^= std::byte{1};
        // The length is encrypted apart from the rest and was not touched, so it still opens to 5;
        // the change shows only when the packet itself is opened.
        EXPECT_EQ(resp.OpenLength(std::span{packet}.first(3)), 5u);
        std::vector<std::byte> opened(5);
        bool ignore;
        EXPECT_FALSE(resp.OpenPacket(std::span{packet}.subspan(3), {}, ignore, opened)) << flip;
    }
}

// With self-decrypt the directions are swapped: an object opens what an
// object of the same key and role seals.
TEST_F(Bip324CipherTest, SelfDecryptOpensWhatItsOwnRoleSeals)
{
    const CKey key{NewKey()};
    Bip324Cipher peer{NewKey(), Entropy(1)}, sender{key, Entropy(2)};
    // The mirror takes the sender's public encoding along with its key, since an encoding of its
    // own would lead to a different shared secret.
    Bip324Cipher mirror{key, sender.GetOurPubKey()};
    sender.DeriveKeys(peer.GetOurPubKey(), true);
    // The role is the sender's own, not the opposite one; only the self-decrypt flag turns the
    // mirror's receiving side into a match for what the sender seals.
    mirror.DeriveKeys(peer.GetOurPubKey(), true, /*self_decrypt=*/true);
    EXPECT_TRUE(std::ranges::equal(sender.GetSessionID(), mirror.GetSessionID()));
    const std::vector<std::byte> contents(3, std::byte{7});
    std::vector<std::byte> packet(contents.size() + Bip324Cipher::EXPANSION);
    sender.SealPacket(contents, {}, true, packet);
    EXPECT_EQ(mirror.OpenLength(std::span{packet}.first(3)), 3u);
    std::vector<std::byte> opened(3);
    bool ignore{false};
    EXPECT_TRUE(mirror.OpenPacket(std::span{packet}.subspan(3), {}, ignore, opened));
    EXPECT_TRUE(ignore);
    EXPECT_EQ(opened, contents);

    // Empty contents make a 20-byte packet whose length opens to 0.
    std::array<std::byte, Bip324Cipher::EXPANSION> empty;
    // This is the second packet for both objects, so it opens only because the mirror has already
    // opened the first.
    sender.SealPacket({}, {}, false, empty);
    EXPECT_EQ(mirror.OpenLength(std::span{empty}.first(3)), 0u);
    // The flag is still true from the first packet, so finding it false afterwards shows that
    // opening wrote it.
    EXPECT_TRUE(mirror.OpenPacket(std::span{empty}.subspan(3), {}, ignore, {}));
    EXPECT_FALSE(ignore);
}
