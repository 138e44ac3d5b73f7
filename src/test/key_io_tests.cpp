/*
 * Checks that destinations, WIF keys and BIP32 extended keys survive the trip to text and back,
 * and that malformed addresses give the exact error text. A test selects a network, gets a string
 * from the formatter or builds a broken one with the raw Base58Check and Bech32 encoders, and
 * hands it to the parser. Formatter and parser both read the currently selected network, which is
 * shared state, so the selection must come before either call.
 */
#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <key_io.h>
#include <test/util/json_vectors.h>
#include <test/util/key_context.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

class KeyIoTest : public test::KeyContextTest
{
protected:
    // Runs after a failed ASSERT too, so a test that stops halfway on another network does not
    // leave it selected for the next one.
    void TearDown() override { SelectChainParams(ChainKind::MAIN); }
};

namespace {

using test::KeyFromByte;

// Regroups bytes into 5-bit values, high bits first, behind the version, which takes a value of
// its own. Twenty bytes are 160 bits and give exactly 32 groups; 32 bytes give 52, the last
// holding one data bit. The version is not range-checked, which lets a test encode 17.
std::vector<uint8_t> ToFiveBit(unsigned int version, const std::vector<uint8_t>& program)
{
    std::vector<uint8_t> out{static_cast<uint8_t>(version)};
    int acc = 0, bits = 0;
    for (uint8_t b : program) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            // Bits already emitted stay in acc above the pending ones, and the mask drops them.
            // The bytes {1, 1} give 0, 4, 0 here and leave one bit, which the final step pads with
            // zeros to 16.
            out.push_back((acc >> bits) & 31);
        }
    }
    if (bits) out.push_back((acc << (5 - bits)) & 31);
    return out;
}

// Returns the parser's message after checking that nothing was parsed. The second check is the
// narrower one: the variant must hold CNoDestination itself, not just a destination that counts as
// invalid.
std::string ParseError(const std::string& text)
{
    std::string error;
    const AddressDestination dest = ParseAddressWithError(text, error);
    EXPECT_FALSE(IsValidDestination(dest)) << text;
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(dest));
    return error;
}

} // namespace

TEST_F(KeyIoTest, AddressesRoundTripOnEveryNetwork)
{
    const CPubKey k = KeyFromByte(1).DerivePubKey();
    const CScript s = CScript() << OP_1;
    struct Net {
        ChainKind kind;
        std::string hrp;
        char pkh_lead;
    };
    for (const Net& net : {Net{ChainKind::MAIN, "zvk", 'B'}, Net{ChainKind::TESTNET, "tz", 'm'},
                           Net{ChainKind::TESTNET4, "tz", 'm'}, Net{ChainKind::SIGNET, "tz", 'm'},
                           Net{ChainKind::REGTEST, "qdrt", 'm'}}) {
        SelectChainParams(net.kind);
        // The last entry sits on both upper limits, version 16 and a 40-byte program; version 17
        // and 41 bytes are refused in Bech32ErrorsHaveExactTexts.
        const std::vector<AddressDestination> dests{
            PKHash(k), ScriptHash(s), WitnessV0KeyHash(k), WitnessV0ScriptHash(s), WitnessV1Taproot(XOnlyPubKey(k)),
            PayToAnchor(), WitnessUnknown{16, std::vector<uint8_t>(40, 3)}};
        for (const auto& dest : dests) {
            const std::string text = FormatAddress(dest);
            ASSERT_FALSE(text.empty());
            std::string error;
            const AddressDestination back = ParseAddressWithError(text, error);
            EXPECT_EQ(error, "") << text;
            EXPECT_EQ(back, dest) << text;
            EXPECT_TRUE(IsValidAddressString(text));
            // Depends on the order of the variant's alternatives: those from index 4 on are taken
            // to be the Bech32 ones. An alternative inserted earlier would shift this bound. The
            // "1" is Bech32's separator.
            if (dest.index() >= 4) {
                EXPECT_EQ(text.substr(0, net.hrp.size() + 1), net.hrp + "1");
            }
        }
        // Upper case bech32 is recognised too.
        std::string upper = FormatAddress(WitnessV0KeyHash(k));
        // The whole string is raised, prefix included, because Bech32 forbids mixed case.
        for (char& c : upper) c = static_cast<char>(std::toupper(c));
        EXPECT_EQ(ParseAddress(upper), AddressDestination(WitnessV0KeyHash(k)));

        const CKey key = KeyFromByte(7, net.kind == ChainKind::REGTEST);
        const std::string wif = FormatWifKey(key);
        EXPECT_EQ(ParseWifKey(wif), key);
    }
}

// Pins the version bytes as literals; the round trips alone would pass with other values as long
// as both directions agreed.
TEST_F(KeyIoTest, PrefixBytesOfTheMainNetwork)
{
    SelectChainParams(ChainKind::MAIN);
    const auto& p = CurrentChainParams();
    std::vector<unsigned char> payload = p.Base58Prefix(CChainParams::PUBKEY_ADDRESS);
    EXPECT_EQ(payload, std::vector<unsigned char>{25});
    EXPECT_EQ(p.Base58Prefix(CChainParams::SCRIPT_ADDRESS), std::vector<unsigned char>{85});
    EXPECT_EQ(p.Base58Prefix(CChainParams::SECRET_KEY), std::vector<unsigned char>{153});
    // Addresses of one network are foreign to another.
    const std::string main_addr = FormatAddress(WitnessV0KeyHash(KeyFromByte(1).DerivePubKey()));
    // The string does not change, only the selection: the same text that belongs to the main
    // network must now be refused.
    SelectChainParams(ChainKind::TESTNET);
    EXPECT_FALSE(IsValidAddressString(main_addr));
    SelectChainParams(ChainKind::MAIN);
    const std::string main_wif = FormatWifKey(KeyFromByte(2));
    SelectChainParams(ChainKind::TESTNET);
    EXPECT_FALSE(ParseWifKey(main_wif).IsValid());
}

TEST_F(KeyIoTest, Base58ErrorsHaveExactTexts)
{
    SelectChainParams(ChainKind::MAIN);
    const auto& p = CurrentChainParams();
    std::vector<unsigned char> short_pkh = p.Base58Prefix(CChainParams::PUBKEY_ADDRESS);
    // Prefix plus 19 bytes is one short of a 20-byte hash. Checksum and prefix are right, so the
    // length alone is at fault.
    short_pkh.resize(short_pkh.size() + 19, 1);
    EXPECT_EQ(ParseError(Base58CheckEncode(short_pkh)), "Invalid length for Base58 address (P2PKH or P2SH)");
    // One byte more than the 21 of prefix and hash. This shares its message with a bad checksum,
    // unlike the short payload above.
    std::vector<unsigned char> long_payload(22, 1);
    EXPECT_EQ(ParseError(Base58CheckEncode(long_payload)), "Invalid checksum or length of Base58 address (P2PKH or P2SH)");
    std::vector<unsigned char> other_prefix(21, 0);
    // The length is right, but 200 is neither 25 nor 85, the main network's two address prefixes.
    other_prefix[0] = 200;
    EXPECT_EQ(ParseError(Base58CheckEncode(other_prefix)), "Invalid or unsupported Base58-encoded address.");
    std::string good = FormatAddress(PKHash(KeyFromByte(1).DerivePubKey()));
    // Picks a letter that surely differs from the old one. Both are in the Base58 alphabet, so the
    // checksum fails and not the decoding.
    good.back() = good.back() == 'a' ? 'b' : 'a';
    EXPECT_EQ(ParseError(good), "Invalid checksum or length of Base58 address (P2PKH or P2SH)");
    // These are the four characters that Base58 leaves out.
    EXPECT_EQ(ParseError("0OIl"), "Invalid or unsupported Segwit (Bech32) or Base58 encoding.");
    EXPECT_EQ(ParseError(""), "Invalid checksum or length of Base58 address (P2PKH or P2SH)");
}

TEST_F(KeyIoTest, Bech32ErrorsHaveExactTexts)
{
    SelectChainParams(ChainKind::MAIN);
    using bech32::Encoding;
    // The checksum is computed over the faulty data, so it holds for the chosen encoding and the
    // parser gets as far as the rule under test.
    auto enc = [](Encoding e, const std::string& hrp, unsigned int v, const std::vector<uint8_t>& prog) {
        return bech32::Bech32Encode(e, hrp, ToFiveBit(v, prog));
    };
    const std::vector<uint8_t> p20(20, 1), p32(32, 2), p21(21, 3), p1(1, 4), p41(41, 5);
    EXPECT_EQ(ParseError(bech32::Bech32Encode(Encoding::BECH32, "zvk", {})), "Empty Bech32 data section");
    EXPECT_EQ(ParseError(enc(Encoding::BECH32, "zvkx", 0, p20)),
              "Invalid or unsupported prefix for Segwit (Bech32) address (expected zvk, got zvkx).");
    // Version 0 goes with the Bech32 checksum and later versions with Bech32m; this line and the
    // next swap them.
    EXPECT_EQ(ParseError(enc(Encoding::BECH32M, "zvk", 0, p20)), "Version 0 witness address must use Bech32 checksum");
    EXPECT_EQ(ParseError(enc(Encoding::BECH32, "zvk", 1, p32)), "Version 1+ witness address must use Bech32m checksum");
    EXPECT_EQ(ParseError(enc(Encoding::BECH32, "zvk", 0, p21)), "Invalid Bech32 v0 address program size (21 bytes), per BIP141");
    // Programs of versions above 0 have 2 to 40 bytes, so 1 and 41 lie just outside.
    EXPECT_EQ(ParseError(enc(Encoding::BECH32M, "zvk", 2, p1)), "Invalid Bech32 address program size (1 byte)");
    EXPECT_EQ(ParseError(enc(Encoding::BECH32M, "zvk", 2, p41)), "Invalid Bech32 address program size (41 bytes)");
    EXPECT_EQ(ParseError(enc(Encoding::BECH32M, "zvk", 17, p20)), "Invalid Bech32 address witness version");
    // Leftover bits that are not zero.
    std::vector<uint8_t> bad_pad = ToFiveBit(0, p20);
    // Twenty bytes fill their groups exactly, so this adds five surplus bits, 00001, that belong
    // to no byte.
    bad_pad.push_back(1);
    EXPECT_EQ(ParseError(bech32::Bech32Encode(Encoding::BECH32, "zvk", bad_pad)), "Invalid padding in Bech32 data section");
    // A wrong character: the locator's message and positions.
    std::string text = FormatAddress(WitnessV0KeyHash(KeyFromByte(1).DerivePubKey()));
    // Both letters are in the Bech32 alphabet, so this is one substituted character. Reported
    // positions count from the start of the whole text, prefix included.
    text[10] = text[10] == 'q' ? 'p' : 'q';
    std::string error;
    std::vector<int> positions;
    ParseAddressWithError(text, error, &positions);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(positions, std::vector<int>{10});
    // A bech32 address of another network is never tried as base58 here: it fails as bech32.
    SelectChainParams(ChainKind::TESTNET);
    const std::string tz = FormatAddress(WitnessV0KeyHash(KeyFromByte(1).DerivePubKey()));
    SelectChainParams(ChainKind::REGTEST);
    EXPECT_FALSE(IsValidAddressString(tz));
}

TEST_F(KeyIoTest, WitnessUnknownOfVersionZeroHasNoAddress)
{
    SelectChainParams(ChainKind::MAIN);
    EXPECT_EQ(FormatAddress(WitnessUnknown{0, std::vector<uint8_t>(20, 1)}), "");
    EXPECT_EQ(FormatAddress(CNoDestination()), "");
    EXPECT_EQ(FormatAddress(PubKeyDestination(KeyFromByte(1).DerivePubKey())), "");
    // A version 1 program of one byte is below the minimum of two, so formatting refuses it just
    // as parsing does.
    EXPECT_EQ(FormatAddress(WitnessUnknown{1, std::vector<uint8_t>(1, 1)}), "");
    EXPECT_EQ(ParseAddress(FormatAddress(PayToAnchor())), AddressDestination(PayToAnchor()));
}

// Builds payloads by hand: the prefix, 32 secret bytes and, for a compressed key, one marker byte
// 0x01.
TEST_F(KeyIoTest, WifPayloadRules)
{
    SelectChainParams(ChainKind::MAIN);
    const auto& prefix = CurrentChainParams().Base58Prefix(CChainParams::SECRET_KEY);
    std::vector<unsigned char> payload = prefix;
    payload.resize(prefix.size() + 32, 0);
    // The secret is big-endian, so this makes it the number 5; all zeros would be refused, as the
    // last case shows.
    payload.back() = 5;
    const CKey uncompressed = ParseWifKey(Base58CheckEncode(payload));
    ASSERT_TRUE(uncompressed.IsValid());
    EXPECT_FALSE(uncompressed.IsCompressed());
    payload.push_back(0x01);
    EXPECT_TRUE(ParseWifKey(Base58CheckEncode(payload)).IsCompressed());
    payload.back() = 0x02;
    EXPECT_FALSE(ParseWifKey(Base58CheckEncode(payload)).IsValid());
    std::vector<unsigned char> zero = prefix;
    zero.resize(prefix.size() + 32, 0);
    EXPECT_FALSE(ParseWifKey(Base58CheckEncode(zero)).IsValid());
}

// The main network's extended-key prefixes are those of the BIP32 vectors.
TEST_F(KeyIoTest, ExtendedKeysOfBip32Vectors)
{
    SelectChainParams(ChainKind::MAIN);
    std::ifstream f(std::string(QUENDAL_TEST_DATA_DIR) + "/bip32.txt");
    ASSERT_TRUE(f);
    std::string line;
    bool invalid_section = false;
    int valid = 0, invalid = 0;
    while (std::getline(f, line)) {
        // Never reset, so the rows after this heading all count as invalid ones.
        if (line.rfind("== Test vector 5", 0) == 0) invalid_section = true;
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string item;
        while (std::getline(ss, item, '\t')) cols.push_back(item);
        if (line.empty() || line[0] == '#' || line[0] == '=' || cols.size() < 2) continue;
        if (cols[0] == "path" || cols[0] == "ext_key" || cols[0] == "seed") continue;
        // Here the first column is the key and the second the reason, shown on failure. The text
        // is tried as a public and as a private key, and neither parser may accept it.
        if (invalid_section) {
            EXPECT_FALSE(ParseExtPubKey(cols[0]).pubkey.IsValid()) << cols[1];
            EXPECT_FALSE(ParseExtPrivKey(cols[0]).key.IsValid()) << cols[1];
            ++invalid;
            continue;
        }
        const CExtPubKey pub = ParseExtPubKey(cols[1]);
        const CExtPrivKey priv = ParseExtPrivKey(cols[2]);
        ASSERT_TRUE(pub.pubkey.IsValid()) << cols[1];
        ASSERT_TRUE(priv.key.IsValid()) << cols[2];
        EXPECT_EQ(FormatExtPubKey(pub), cols[1]);
        EXPECT_EQ(FormatExtPrivKey(priv), cols[2]);
        EXPECT_EQ(priv.ToPublic(), pub);
        ++valid;
    }
    // Without these minimums a data file with no usable rows would pass unnoticed.
    EXPECT_GE(valid, 15);
    EXPECT_GE(invalid, 10);
}
