/*
 * Drives createmultisig, deriveaddresses, getdescriptorinfo and validateaddress with JSON argument
 * text. Answers are compared with addresses, scripts and descriptors built here from fixed keys,
 * and refusals with a single string holding code and message. Keys come from small integers or
 * constant bytes, so the expected texts are the same on every run. Address formatting and parsing
 * follow the selected network, which the fixture sets to main before each test; a test that
 * switches away must switch back before it calls a command.
 */
#include <rpc/output_script.h>

#include <addresstype.h>
#include <chainparamsbase.h>
#include <key.h>
#include <key_io.h>
#include <node/context.h>
#include <pubkey.h>
#include <rpc/destination.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/shared_docs.h>
#include <script/descriptor.h>
#include <test/util/bip32_vectors.h>
#include <test/util/key_context.h>
#include <test/util/rpc_call.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

using test::Quoted;

// Uses the key's own length, so the text has 66 digits for a compressed key and 130 for an
// uncompressed one.
std::string KeyHex(const CPubKey& key) { return BytesToHex(std::span{key.data(), key.size()}); }

// Writes n big-endian into the last two bytes of an otherwise zero secret: n = 258 gives 0x01,
// 0x02. Useful values are 1 to 65535, since 0 is not a valid secret and larger numbers lose their
// upper bits. `compressed` changes how the same point is serialized, not the point.
CPubKey TestPubKey(int n, bool compressed = true)
{
    std::vector<unsigned char> secret(32, 0);
    secret[30] = static_cast<unsigned char>(n >> 8);
    secret[31] = static_cast<unsigned char>(n);
    CKey key;
    key.SetSecret(secret, compressed);
    return key.DerivePubKey();
}

/** The JSON array of the hex of n compressed keys. */
std::string KeyArray(int n, int uncompressed_at = -1)
{
    std::string out{"["};
    for (int i = 0; i < n; ++i) {
        if (i > 0) out += ",";
        // Keys are numbered from 1 but `uncompressed_at` is an array index from 0: KeyArray(2, 1)
        // holds key 1 compressed and key 2 uncompressed. The default of -1 matches no index.
        out += Quoted(KeyHex(TestPubKey(i + 1, i != uncompressed_at)));
    }
    return out + "]";
}

const std::string& XPUB{test::BIP32_MASTER_XPUB};

/** The output-script commands on the main network, whose version bytes the
 *  BIP 32 vectors use. */
class RpcOutputScript : public test::KeyContextTest
{
protected:
    void SetUp() override
    {
        // Done before every test, so a network left selected by an earlier one has no effect here.
        SelectChainParams(ChainKind::MAIN);
        if (InWarmup()) EndWarmup();
        AppendOutputScriptCommands(table);
    }

    UniValue Call(const std::string& method, const std::string& params) { return test::CallRpc(table, node, method, params); }
    UniValue ErrorOf(const std::string& method, const std::string& params)
    {
        return test::RpcErrorOf(table, node, method, params);
    }
    /** "<code> <message>" of a failing call. */
    std::string Failure(const std::string& method, const std::string& params)
    {
        const UniValue error{ErrorOf(method, params)};
        // No expected text begins this way, so a call that wrongly succeeds shows up as a plain
        // mismatch.
        if (!error.is_object()) return "succeeded";
        return std::to_string(error.at_key("code").AsInteger<int>()) + " " + error.at_key("message").get_str();
    }
    // Adds the checksum that deriveaddresses insists on. `range` is raw JSON such as 2, [2,2] or
    // null. An empty string leaves the argument out altogether, which the command treats
    // differently from null.
    UniValue Derive(const std::string& descriptor, const std::string& range = "")
    {
        return Call("deriveaddresses",
                    "[" + Quoted(AppendDescriptorChecksum(descriptor)) + (range.empty() ? "" : ", " + range) + "]");
    }

    node::NodeContext node;
    CRPCTable table;
    test::RpcDocCheck doc_check;
};

std::string Wpkh(const CPubKey& key) { return FormatAddress(WitnessV0KeyHash{key}); }

} // namespace

TEST_F(RpcOutputScript, CreateMultisigReportsTheNestedDescriptorOfEachType)
{
    struct Case {
        std::string keys;
        std::string type; // empty: the default
        // Index of the alternative held by AddressDestination: 3 for the sh(...) rows and 4 for
        // the wsh(...) rows. Reordering the variant's alternatives would change these numbers.
        size_t destination_kind;
        std::string descriptor_prefix;
        bool warning;
    };
    // With an uncompressed key a bech32 request falls back to the legacy form and warns, while a
    // legacy request gives the same form without a warning. Fifteen compressed keys make a script
    // of 3 + 15 * 34 = 513 bytes, within the 520 allowed for legacy; the segwit forms take the
    // full 20 keys.
    const Case cases[]{
        {KeyArray(2), "", 3, "sh(multi(2,", false},
        {KeyArray(2), "legacy", 3, "sh(multi(2,", false},
        {KeyArray(2), "p2sh-segwit", 3, "sh(wsh(multi(2,", false},
        {KeyArray(2), "bech32", 4, "wsh(multi(2,", false},
        {KeyArray(2, /*uncompressed_at=*/1), "bech32", 3, "sh(multi(2,", true},
        {KeyArray(2, /*uncompressed_at=*/1), "legacy", 3, "sh(multi(2,", false},
        {KeyArray(15), "legacy", 3, "sh(multi(2,", false},
        {KeyArray(20), "p2sh-segwit", 3, "sh(wsh(multi(2,", false},
        {KeyArray(20), "bech32", 4, "wsh(multi(2,", false},
    };
    for (const Case& c : cases) {
        const std::string params{"[2, " + c.keys + (c.type.empty() ? "" : ", " + Quoted(c.type)) + "]"};
        const UniValue result{Call("createmultisig", params)};
        const AddressDestination dest{ParseAddress(result.at_key("address").get_str())};
        EXPECT_EQ(dest.index(), c.destination_kind) << params;
        const std::string descriptor{result.at_key("descriptor").get_str()};
        EXPECT_EQ(descriptor.rfind(c.descriptor_prefix, 0), 0u) << descriptor;
        // The descriptor pays to the address reported.
        FlatSigningProvider provider;
        std::string error;
        // Requiring the checksum here also proves that the reported descriptor carries a correct
        // one.
        const auto parsed{ParseDescriptorString(descriptor, provider, error, /*require_checksum=*/true)};
        // Has to stop the test on failure, because `parsed[0]` is used next. One element is
        // expected, as the descriptor has no multipath step.
        ASSERT_EQ(parsed.size(), 1u) << error;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // The descriptor has no wildcard, so position 0 stands for its only expansion.
        ASSERT_TRUE(parsed[0]->ExpandAt(0, provider, scripts, out));
        EXPECT_EQ(scripts, std::vector<CScript>{ScriptForDestination(dest)}) << descriptor;
        if (c.warning) {
            EXPECT_EQ(result.at_key("warnings").serialize(),
                      R"(["Unable to make chosen address type, please ensure no uncompressed public keys are present."])");
        } else {
            EXPECT_TRUE(result.at_key("warnings").is_null()) << params;
        }
    }
    // OP_2, two 33-byte pushes, OP_2, OP_CHECKMULTISIG.
    const UniValue two{Call("createmultisig", "[2, " + KeyArray(2) + "]")};
    EXPECT_EQ(two.at_key("redeemScript").get_str(),
              "5221" + KeyHex(TestPubKey(1)) + "21" + KeyHex(TestPubKey(2)) + "52ae");
}

TEST_F(RpcOutputScript, CreateMultisigRefusals)
{
    const std::string bad_hex{"[1, [\"zz\"]]"};
    // Each row breaks one rule, except that 21 keys would also be too long for a legacy script:
    // the count is reported, so it is checked first. With 16 keys the script takes 1 + 16 * 34 + 1
    // + 1 = 547 bytes. Type names are case-sensitive. "02aa" is proper hex but only two bytes
    // long, so it fails on length and not on its digits.
    const std::pair<std::string, std::string> cases[]{
        {"[0, " + KeyArray(2) + "]", "-8 a multisignature address must require at least one key to redeem"},
        {"[3, " + KeyArray(2) + "]", "-8 not enough keys supplied (got 2 keys, but need at least 3 to redeem)"},
        {"[1, " + KeyArray(21) + "]",
         "-8 Number of keys involved in the multisignature address creation > 20\nReduce the number"},
        {"[1, " + KeyArray(16) + ", \"legacy\"]", "-8 redeemScript exceeds size limit: 547 > 520"},
        {"[1, " + KeyArray(2) + ", \"Legacy\"]", "-5 Unknown address type 'Legacy'"},
        {"[1, " + KeyArray(2) + ", \"bech32m\"]", "-5 createmultisig cannot create bech32m multisig addresses"},
        {bad_hex, "-5 Pubkey \"zz\" must be a hex string"},
        {"[1, [\"02aa\"]]", "-5 Pubkey \"02aa\" must have a length of either 33 or 65 bytes"},
        {"[1.5, " + KeyArray(2) + "]", "-1 JSON integer out of range"},
    };
    for (const auto& [params, failure] : cases) EXPECT_EQ(Failure("createmultisig", params), failure) << params;
}

TEST_F(RpcOutputScript, DeriveAddressesRangesAndRefusals)
{
    const std::string ranged{"wpkh(" + XPUB + "/0/*)"};
    // A bare number is the end of a range that starts at 0 and includes its end, so 2 yields
    // positions 0, 1 and 2. The pair [2,2] yields just the last of these.
    const UniValue three{Derive(ranged, "2")};
    ASSERT_EQ(three.element_count(), 3u);
    const UniValue one{Derive(ranged, "[2,2]")};
    EXPECT_EQ(one.serialize(), "[" + Quoted(three.at_index(2).get_str()) + "]");
    // A null range derives position 0 of a ranged descriptor.
    EXPECT_EQ(Derive(ranged, "null").serialize(), "[" + Quoted(three.at_index(0).get_str()) + "]");

    const std::string key{KeyHex(TestPubKey(1))};
    // For a compressed key combo() stands for four scripts, but the bare public key script has no
    // address, which leaves three. The same script on its own is refused further down.
    EXPECT_EQ(Derive("combo(" + key + ")").element_count(), 3u);
    EXPECT_EQ(Derive("pkh(" + key + ")").serialize(), "[" + Quoted(FormatAddress(PKHash{TestPubKey(1)})) + "]");

    // `range` is appended as it stands, so it must bring its own leading comma; an empty string
    // omits the argument.
    const auto derive_failure = [&](const std::string& descriptor, const std::string& range) {
        return Failure("deriveaddresses", "[" + Quoted(AppendDescriptorChecksum(descriptor)) + range + "]");
    };
    EXPECT_EQ(derive_failure(ranged, ""), "-8 Range must be specified for a ranged descriptor");
    EXPECT_EQ(derive_failure(ranged, ", [1,0]"), "-8 Range specified as [begin,end] must not have begin after end");
    // Both ends count, so this asks for 1,000,001 positions, one more than the limit.
    EXPECT_EQ(derive_failure(ranged, ", [0,1000000]"), "-8 Range is too large");
    EXPECT_EQ(derive_failure(ranged, ", -1"), "-8 End of range is too high");
    // An explicit null still counts as giving a range when the descriptor has no wildcard, though
    // a ranged descriptor accepts it.
    EXPECT_EQ(derive_failure("pkh(" + key + ")", ", null"),
              "-8 Range should not be specified for an un-ranged descriptor");
    EXPECT_EQ(derive_failure("pk(" + key + ")", ""), "-5 Descriptor does not have a corresponding address");
    // The hardened step 0h cannot be derived from an extended public key.
    EXPECT_EQ(derive_failure("wpkh(" + XPUB + "/0h/*)", ", 1"), "-5 Cannot derive script without private keys");
    // Bypasses the lambda, which would have added the missing checksum.
    EXPECT_EQ(Failure("deriveaddresses", "[" + Quoted(ranged) + ", 1]"), "-5 Missing checksum");
}

TEST_F(RpcOutputScript, DeriveAddressesOverALongRangeGivesWayToAShutdown)
{
    int asked{0};
    // Stands in for the check that the command makes while it works: ten calls pass and the
    // eleventh throws, as a shutdown would.
    node.rpc_interrupt_check = [&] {
        if (++asked > 10) throw MakeRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down");
    };
    // Run with and without a multipath step, so that both shapes of request are shown to stop.
    for (const std::string multipath : {"0", "<0;1>"}) {
        // Without the reset the second pass would throw at its first check, and the count would
        // end at 12.
        asked = 0;
        const std::string descriptor{AppendDescriptorChecksum("wpkh(" + XPUB + "/" + multipath + "/*)")};
        EXPECT_EQ(Failure("deriveaddresses", "[" + Quoted(descriptor) + ", [0,999999]]"), "-9 Shutting down")
            << multipath;
        // Exactly 11 means that the command polled during the derivation and did nothing more
        // after the throw.
        EXPECT_EQ(asked, 11) << multipath;
    }
}

TEST_F(RpcOutputScript, DeriveAddressesGivesOneListPerMultipathAlternative)
{
    // The outer array has one entry per alternative, in the order written. Each entry must equal
    // the answer for the plain descriptor with that alternative filled in.
    const UniValue both{Derive("wpkh(" + XPUB + "/<0;1>/*)", "[0,1]")};
    ASSERT_EQ(both.element_count(), 2u);
    EXPECT_EQ(both.at_index(0).serialize(), Derive("wpkh(" + XPUB + "/0/*)", "[0,1]").serialize());
    EXPECT_EQ(both.at_index(1).serialize(), Derive("wpkh(" + XPUB + "/1/*)", "[0,1]").serialize());
}

// Derives each path from the master private key and compares the address with one made from the
// public key listed in the vector. The file is tab-separated: path, extended public key, extended
// private key.
TEST_F(RpcOutputScript, DeriveAddressesFollowsTheBip32Vectors)
{
    std::ifstream f(std::string(QUENDAL_TEST_DATA_DIR) + "/bip32.txt");
    ASSERT_TRUE(f);
    std::string line;
    std::string master_prv;
    int rows{0};
    while (std::getline(f, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        for (std::string col; std::getline(ss, col, '\t');) cols.push_back(col);
        // An empty line gives no columns, so the size test must come first to keep cols[0] and
        // line[0] from being read.
        if (cols.size() != 3 || cols[0] == "path" || line[0] == '#') continue;
        // Starts a new vector: the rows after it derive from this master key until the next "m"
        // row. Such rows are not counted.
        if (cols[0] == "m") {
            master_prv = cols[2];
            continue;
        }
        // The child key the vector lists, and its address made here.
        const CExtPubKey child{ParseExtPubKey(cols[1])};
        ASSERT_TRUE(child.pubkey.IsValid()) << cols[0];
        // Turns the file's notation into a descriptor path: "m/0H/1" becomes "/0h/1".
        std::string path{cols[0].substr(1)};
        for (char& c : path) {
            if (c == 'H') c = 'h';
        }
        EXPECT_EQ(Derive("wpkh(" + master_prv + path + ")").serialize(), "[" + Quoted(Wpkh(child.pubkey)) + "]")
            << cols[0];
        EXPECT_EQ(Derive("pkh(" + cols[1] + ")").serialize(), "[" + Quoted(FormatAddress(PKHash{child.pubkey})) + "]");
        // An unhardened last step derives from the parent's public key as well.
        const size_t slash{path.rfind('/')};
        // For "/0h/1" the parent is "/0h" and the range becomes [1,1], so the wildcard must land
        // on the same child as the written-out path.
        if (path.back() != 'h') {
            const std::string parent{path.substr(0, slash)};
            const UniValue from_prv{Derive("wpkh(" + master_prv + parent + "/*)",
                                           "[" + path.substr(slash + 1) + "," + path.substr(slash + 1) + "]")};
            EXPECT_EQ(from_prv.serialize(), "[" + Quoted(Wpkh(child.pubkey)) + "]") << cols[0];
        }
        ++rows;
    }
    // Guards against a file that opens but matches no rows, in which case the loop would check
    // nothing.
    EXPECT_EQ(rows, 13);
}

TEST_F(RpcOutputScript, GetDescriptorInfoAnalysesTheText)
{
    CKey key;
    std::vector<unsigned char> secret(32, 7);
    key.SetSecret(secret, true);
    const std::string wif{FormatWifKey(key)};
    const std::string pub{KeyHex(key.DerivePubKey())};
    struct Case {
        std::string text;
        std::string descriptor; // without checksum
        bool isrange;
        bool issolvable;
        bool hasprivatekeys;
    };
    // The first two rows differ only in whether the input already has its checksum. In the third
    // the private key goes in and the public key comes out, with `hasprivatekeys` recording what
    // was given. A raw script names no keys, so it is not solvable.
    const Case cases[]{
        {"wpkh(" + pub + ")", "wpkh(" + pub + ")", false, true, false},
        {AppendDescriptorChecksum("wpkh(" + pub + ")"), "wpkh(" + pub + ")", false, true, false},
        {"wpkh(" + wif + ")", "wpkh(" + pub + ")", false, true, true},
        {"pkh(" + XPUB + "/1/*)", "pkh(" + XPUB + "/1/*)", true, true, false},
        {"raw(deadbeef)", "raw(deadbeef)", false, false, false},
    };
    for (const Case& c : cases) {
        const UniValue info{Call("getdescriptorinfo", "[" + Quoted(c.text) + "]")};
        // The checksum at the end of `descriptor` belongs to the normalized text. The separate
        // `checksum` member belongs to the input, and the two differ in the private key row.
        EXPECT_EQ(info.at_key("descriptor").get_str(), AppendDescriptorChecksum(c.descriptor)) << c.text;
        EXPECT_EQ(info.at_key("checksum").get_str(), ExtractDescriptorChecksum(c.text)) << c.text;
        EXPECT_EQ(info.at_key("isrange").as_bool(), c.isrange) << c.text;
        EXPECT_EQ(info.at_key("issolvable").as_bool(), c.issolvable) << c.text;
        EXPECT_EQ(info.at_key("hasprivatekeys").as_bool(), c.hasprivatekeys) << c.text;
        EXPECT_TRUE(info.at_key("multipath_expansion").is_null()) << c.text;
    }
    // The checksum covers the text given, private key and all.
    EXPECT_NE(ExtractDescriptorChecksum("wpkh(" + wif + ")"), ExtractDescriptorChecksum("wpkh(" + pub + ")"));

    // `descriptor` holds only the first alternative, while `multipath_expansion` lists them all,
    // each with its own checksum.
    const UniValue multipath{Call("getdescriptorinfo", "[" + Quoted("wpkh(" + XPUB + "/<0;1>/*)") + "]")};
    EXPECT_EQ(multipath.at_key("descriptor").get_str(), AppendDescriptorChecksum("wpkh(" + XPUB + "/0/*)"));
    EXPECT_EQ(multipath.at_key("multipath_expansion").serialize(),
              "[" + Quoted(AppendDescriptorChecksum("wpkh(" + XPUB + "/0/*)")) + "," +
                  Quoted(AppendDescriptorChecksum("wpkh(" + XPUB + "/1/*)")) + "]");

    EXPECT_EQ(Failure("getdescriptorinfo", "[\"raw(deadbeef)#00000000\"]"),
              "-5 Provided checksum '00000000' does not match computed checksum '89f8spxm'");
    EXPECT_EQ(Failure("getdescriptorinfo", "[\"nonsense(1)\"]"), "-5 'nonsense(1)' is not a valid descriptor function");
}

TEST_F(RpcOutputScript, ValidateAddressDescribesValidAddresses)
{
    const CPubKey key{TestPubKey(1)};
    // One destination of each kind that has an address, including a witness version 2 program of
    // two bytes, which is a valid address although its kind is unknown.
    const AddressDestination dests[]{
        PKHash{key},
        ScriptHash{CScript() << OP_TRUE},
        WitnessV0KeyHash{key},
        WitnessV0ScriptHash{},
        WitnessV1Taproot{XOnlyPubKey{key}},
        WitnessUnknown{2, {0xab, 0xcd}},
    };
    for (const AddressDestination& dest : dests) {
        const std::string address{FormatAddress(dest)};
        const UniValue result{Call("validateaddress", "[" + Quoted(address) + "]")};
        // Members are added in the order the command must use, because the comparison below is on
        // serialized text. The fields specific to each kind come last.
        UniValue expected{UniValue::VOBJ};
        expected.set_member("isvalid", true);
        expected.set_member("address", address);
        const CScript script{ScriptForDestination(dest)};
        expected.set_member("scriptPubKey", BytesToHex(std::span{script.data(), script.size()}));
        expected.merge_members(DescribeDestination(dest));
        EXPECT_EQ(result.serialize(), expected.serialize());
    }
    // A bech32 address in capitals comes back in lower case.
    const std::string lower{FormatAddress(WitnessV0KeyHash{key})};
    EXPECT_EQ(Call("validateaddress", "[" + Quoted(ToUpperAscii(lower)) + "]").at_key("address").get_str(), lower);
    // The help's example address is one of this network.
    EXPECT_TRUE(Call("validateaddress", "[" + Quoted(g_example_addresses.front()) + "]").at_key("isvalid").as_bool());
}

TEST_F(RpcOutputScript, ValidateAddressLocatesAMistypedCharacter)
{
    const std::string address{FormatAddress(WitnessV0KeyHash{TestPubKey(1)})};
    // Tries a character near the front and the very last one. Reported positions count from the
    // start of the whole address, prefix included.
    for (const size_t index : {size_t{8}, address.size() - 1}) {
        std::string typo{address};
        // Picks a replacement that is sure to differ, and both letters belong to the bech32
        // alphabet, so the fault is a wrong character and not an illegal one.
        typo[index] = typo[index] == 'q' ? 'p' : 'q';
        const UniValue result{Call("validateaddress", "[" + Quoted(typo) + "]")};
        EXPECT_FALSE(result.at_key("isvalid").as_bool());
        EXPECT_EQ(result.at_key("error_locations").serialize(), "[" + std::to_string(index) + "]") << typo;
        EXPECT_FALSE(result.at_key("error").get_str().empty());
        // error_locations comes before error.
        EXPECT_EQ(result.member_names(), (std::vector<std::string>{"isvalid", "error_locations", "error"}));
    }
}

TEST_F(RpcOutputScript, ValidateAddressRefusesOtherNetworksWithTheDecodersText)
{
    // Formatting uses the selected network, so regtest is needed to make the foreign address. Main
    // must be back before decoding, or the address would be valid.
    SelectChainParams(ChainKind::REGTEST);
    const std::string regtest{FormatAddress(WitnessV0KeyHash{TestPubKey(1)})};
    SelectChainParams(ChainKind::MAIN);
    std::string error;
    // Only the error text matters here; comparing against it keeps the decoder's wording out of
    // this test.
    ParseAddressWithError(regtest, error);
    ASSERT_FALSE(error.empty());
    const UniValue result{Call("validateaddress", "[" + Quoted(regtest) + "]")};
    EXPECT_FALSE(result.at_key("isvalid").as_bool());
    EXPECT_EQ(result.at_key("error").get_str(), error);
    EXPECT_EQ(Call("validateaddress", "[\"\"]").at_key("isvalid").as_bool(), false);
}
