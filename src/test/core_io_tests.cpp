/*
 * Checks how scripts, amounts, transactions and blocks are written as text and JSON, and how hex
 * is parsed back into them. Small samples are built from the shared key and signature constants,
 * so expected strings can be put together from the same pieces. Key order in JSON objects is part
 * of what is tested, as member names are compared as ordered lists. Tests that write addresses use
 * a fixture that selects the main chain first. Published test vectors then cover whole signed
 * transactions and blocks.
 */
#include <core_io.h>

#include <chainparamsbase.h>
#include <coins.h>
#include <consensus/amount.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <addresstype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <test/util/json_vectors.h>
#include <test/util/key_context.h>
#include <uint256.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

// Callers pass valid hex; empty text gives an empty script.
CScript ScriptFromHex(std::string_view hex)
{
    const auto bytes{TryParseHexBytes(hex)};
    EXPECT_TRUE(bytes) << hex;
    return CScript{std::span<const uint8_t>{*bytes}};
}

// A strict-DER signature with hash type ALL and a compressed key.
const std::string SIGNATURE_HEX{"304402203609e17b84f6a7d30c80bfa610b5b4542f32a8a0d5447a12fb1366d7f01cc44a0220573a954c451833156"
                                "1406f90300e8f3358f51928d43c212a8caed02de67eebee01"};
// This and the uncompressed key below are one point: x is the same, and the prefix 03 says that y
// is odd, as its last byte 35 shows.
const std::string KEY_HEX{"03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd"};
const std::string UNCOMPRESSED_KEY_HEX{"04a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd5b8dec5235a0fa"
                                       "8722476c7709c02559e3aa73aa03918ba2d492eea75abea235"};

// Writes the length as a single direct push opcode, which works for 1 to 75 bytes. The 33-byte key
// gives "21" followed by its hex.
std::string Push(const std::string& hex) { return strprintf("%02x", hex.size() / 2) + hex; }

/** A transaction of one input spending a 5-coin output and two outputs. */
CMutableTransaction SampleTransaction()
{
    // The outputs pay 3 and 1 coins, so with 5 coins spent the fee is 1 coin. The tests below rely
    // on these amounts and on the 1-coin output being second.
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 3}, ScriptFromHex(Push(SIGNATURE_HEX) + Push(KEY_HEX)),
                        0xfffffffd);
    tx.vout.emplace_back(3 * COIN, ScriptFromHex("0014751e76e8199196d454941c45d1b3a323f1433bd6"));
    tx.vout.emplace_back(COIN, ScriptFromHex("6a0401020304"));
    return tx;
}

// Holds one spent output for the sample's one input. The height 7 and the coinbase flag come out
// as "height" and "generated" in the prevout test.
CTxUndo SampleUndo(CAmount spent)
{
    CTxUndo undo;
    undo.vprevout.emplace_back(CTxOut{spent, ScriptFromHex("51")}, 7, true);
    return undo;
}

} // namespace

TEST(SighashTypeName, NamesTheSixDefinedTypesOnly)
{
    EXPECT_EQ(SighashTypeName(0x01), "ALL");
    EXPECT_EQ(SighashTypeName(0x02), "NONE");
    EXPECT_EQ(SighashTypeName(0x03), "SINGLE");
    EXPECT_EQ(SighashTypeName(0x81), "ALL|ANYONECANPAY");
    EXPECT_EQ(SighashTypeName(0x82), "NONE|ANYONECANPAY");
    EXPECT_EQ(SighashTypeName(0x83), "SINGLE|ANYONECANPAY");
    // 0x80 is the ANYONECANPAY bit without a base type. 0x00 has no name here, although
    // SighashFromName() accepts DEFAULT for it.
    for (const unsigned char other : {0x00, 0x04, 0x80, 0x84, 0xff}) EXPECT_EQ(SighashTypeName(other), "") << int{other};
    EXPECT_EQ(SighashTypeNames.size(), 6U);
}

TEST(SighashFromName, TakesExactNamesOnly)
{
    // ANYONECANPAY adds 128 to the base type, so SINGLE|ANYONECANPAY is 3 + 128 = 131.
    const std::pair<std::string, int> names[]{
        {"DEFAULT", 0}, {"ALL", 1}, {"ALL|ANYONECANPAY", 129}, {"NONE", 2},
        {"NONE|ANYONECANPAY", 130}, {"SINGLE", 3}, {"SINGLE|ANYONECANPAY", 131},
    };
    for (const auto& [name, value] : names) {
        const auto result{SighashFromName(name)};
        ASSERT_TRUE(result) << name;
        EXPECT_EQ(*result, value);
    }
    // Names must match in case and length, and the modifier is not a type by itself.
    for (const char* bad : {"all", "ALL ", "", "ANYONECANPAY"}) {
        const auto result{SighashFromName(bad)};
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ResultErrorText(result).source_text, "'" + std::string{bad} + "' is not a valid sighash parameter.");
    }
}

TEST(AmountToJSON, WritesExactlyEightDecimals)
{
    // Amounts between -1 and 0 coins need their sign written although the whole part is 0. The
    // smallest int64 value is included because its magnitude does not fit in the type, so it
    // cannot simply be negated.
    const std::pair<CAmount, std::string> cases[]{
        {0, "0.00000000"},
        {1, "0.00000001"},
        {-1, "-0.00000001"},
        {COIN, "1.00000000"},
        {-150'000'000, "-1.50000000"},
        {MAX_MONEY, "21000000.00000000"},
        {std::numeric_limits<int64_t>::max(), "92233720368.54775807"},
        {std::numeric_limits<int64_t>::min(), "-92233720368.54775808"},
    };
    for (const auto& [amount, text] : cases) {
        const UniValue value{AmountToJSON(amount)};
        EXPECT_TRUE(value.is_number());
        // The number keeps its text, trailing zeros included, both as stored and when serialised.
        EXPECT_EQ(value.raw_text(), text);
        EXPECT_EQ(value.serialize(), text);
    }
}

TEST(ScriptToAsm, WritesNumbersHexOpcodesAndErrors)
{
    // Pushes of up to four bytes are shown as script numbers, little-endian with the sign in the
    // top bit: 01020304 is 0x04030201 = 67305985, and ffffffff is -0x7fffffff = -2147483647. Five
    // bytes stay hex. A push whose length or data is cut off ends the text with [error], after the
    // opcodes that could still be read.
    const std::pair<std::string, std::string> cases[]{
        {"", ""},
        {"4c", "[error]"},
        {"764c", "OP_DUP [error]"},
        {"4d0100", "[error]"},
        {"00", "0"},
        {"4f", "-1"},
        {"51", "1"},
        {"60", "16"},
        {"020500", "5"},
        {"04ffffffff", "-2147483647"},
        {"6a0401020304", "OP_RETURN 67305985"},
        {"4c0181", "-1"},
        {"0501020304ff", "01020304ff"},
        {"76a914751e76e8199196d454941c45d1b3a323f1433bd688ac",
         "OP_DUP OP_HASH160 751e76e8199196d454941c45d1b3a323f1433bd6 OP_EQUALVERIFY OP_CHECKSIG"},
    };
    for (const auto& [hex, text] : cases) EXPECT_EQ(ScriptToAsm(ScriptFromHex(hex), true), text) << hex;
}

TEST(ScriptToAsm, NamesTheHashTypeOfSignaturesInSpendableScripts)
{
    // Cuts the last byte, the hash type, so that other types can be put in its place.
    const std::string der{SIGNATURE_HEX.substr(0, SIGNATURE_HEX.size() - 2)};
    const std::string signature{der + "81"};
    const CScript script_sig{ScriptFromHex(Push(signature) + Push(KEY_HEX))};
    // With the flag set, the type byte leaves the hex and appears as a name in brackets; without
    // it the push is shown unchanged.
    EXPECT_EQ(ScriptToAsm(script_sig, true), der + "[ALL|ANYONECANPAY] " + KEY_HEX);
    EXPECT_EQ(ScriptToAsm(script_sig, false), signature + " " + KEY_HEX);
    // A script starting with OP_RETURN (6a) can never be spent, so its data is not taken for a
    // signature.
    EXPECT_EQ(ScriptToAsm(ScriptFromHex("6a" + Push(signature) + Push(KEY_HEX)), true),
              "OP_RETURN " + signature + " " + KEY_HEX);
    // An undefined hash type, or no DER at all, stays hex.
    EXPECT_EQ(ScriptToAsm(ScriptFromHex(Push(der + "04")), true), der + "04");
    // Five bytes are too many for a number, so this push reaches the signature check, and it stays
    // hex there.
    EXPECT_EQ(ScriptToAsm(ScriptFromHex(Push("3000000001")), true), "3000000001");
}

/** Addresses are written for the main network. */
class CoreIoTest : public test::KeyContextTest
{
protected:
    // Addresses depend on the selected chain parameters, so the choice is made before each test.
    void SetUp() override { SelectChainParams(ChainKind::MAIN); }
};
using ScriptToJSONObjectTest = CoreIoTest;
using TxToUnivTest = CoreIoTest;

TEST_F(ScriptToJSONObjectTest, DescribesScriptsByThemselves)
{
    struct Case {
        std::string script;
        std::string desc;
        std::string address; // empty: none
        std::string type;
    };
    // Where the script shows its keys, the descriptor names them; where it holds just a hash, the
    // descriptor falls back to the address. The taproot key of all f digits is larger than the
    // curve's field allows, so it is no valid key and gets addr() instead of rawtr(). Bare key and
    // multisig scripts have a descriptor but no address.
    const Case cases[]{
        {"21" + KEY_HEX + "ac", "pk(" + KEY_HEX + ")#9pcxlpvx", "", "pubkey"},
        {"41" + UNCOMPRESSED_KEY_HEX + "ac", "pk(" + UNCOMPRESSED_KEY_HEX + ")#fm6gcqk2", "", "pubkey"},
        {"5121" + KEY_HEX + "41" + UNCOMPRESSED_KEY_HEX + "52ae",
         "multi(1," + KEY_HEX + "," + UNCOMPRESSED_KEY_HEX + ")#evpem6ml", "", "multisig"},
        {"76a914751e76e8199196d454941c45d1b3a323f1433bd688ac", "addr(BF8MAsLp7aSfb9g9qGSHwzDerit8nAZAJX)#f4wk96f4", "BF8MAsLp7aSfb9g9qGSHwzDerit8nAZAJX", "pubkeyhash"},
        {"a914eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee87", "addr(baWdkGMA9W9tkBSyhnZFjmvYDgYKsriZ5N)#74kc8u8w",
         "baWdkGMA9W9tkBSyhnZFjmvYDgYKsriZ5N", "scripthash"},
        {"512053a1f6e454df1aa2776a2814a721372d6258050de330b3c6d10ee8f4e0dda343",
         "rawtr(53a1f6e454df1aa2776a2814a721372d6258050de330b3c6d10ee8f4e0dda343)#9xf6eq0k", "zvk1p2wsldez5mud2yam29q22wgfh9439spgduvct83k3pm50fcxa5dpsqpcr5j",
         "witness_v1_taproot"},
        {"5120" + std::string(64, 'f'), "addr(zvk1plllllllllllllllllllllllllllllllllllllllllllllllllllsh6v7v2)#evpv5la9",
         "zvk1plllllllllllllllllllllllllllllllllllllllllllllllllllsh6v7v2", "witness_v1_taproot"},
        {"6a0401020304", "raw(6a0401020304)#g0fz96j4", "", "nulldata"},
        {"deadbeef", "raw(deadbeef)#89f8spxm", "", "nonstandard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const CScript script{ScriptFromHex(c.script)};
        UniValue full{UniValue::VOBJ};
        ScriptToJSONObject(script, full, true, true);
        // The expected order is fixed, with "address" between "hex" and "type". A script without
        // an address lacks the key altogether.
        std::vector<std::string> keys{"asm", "desc", "hex"};
        if (!c.address.empty()) keys.push_back("address");
        keys.push_back("type");
        EXPECT_EQ(full.member_names(), keys);
        EXPECT_EQ(full.at_key("desc").get_str(), c.desc);
        if (!c.address.empty()) {
            EXPECT_EQ(full.at_key("address").get_str(), c.address);
        }
        EXPECT_EQ(full.at_key("type").get_str(), c.type);
        EXPECT_EQ(full.at_key("hex").get_str(), c.script);
        EXPECT_EQ(full.at_key("asm").get_str(), ScriptToAsm(script));

        // Without the address flag there is neither "desc" nor "address".
        UniValue bare{UniValue::VOBJ};
        ScriptToJSONObject(script, bare, true, false);
        EXPECT_EQ(bare.member_names(), (std::vector<std::string>{"asm", "hex", "type"}));
        UniValue no_hex{UniValue::VOBJ};
        ScriptToJSONObject(script, no_hex, false, false);
        EXPECT_EQ(no_hex.member_names(), (std::vector<std::string>{"asm", "type"}));
    }
}

TEST_F(ScriptToJSONObjectTest, InfersWithWhatTheProviderKnows)
{
    const std::vector<uint8_t> key_bytes{*TryParseHexBytes(KEY_HEX)};
    const CPubKey key{std::span<const uint8_t>{key_bytes}};
    // A 1-of-1 multisig: 51 is the count 1 on both sides of the key.
    const CScript multisig{ScriptFromHex("5121" + KEY_HEX + "51ae")};
    FlatSigningProvider provider;
    provider.pubkeys.emplace(key.GetID(), key);
    // This one entry serves both the wsh() and the sh() case below.
    provider.scripts.emplace(ScriptIdFromScript(multisig), multisig);
    const std::pair<CScript, std::string> cases[]{
        {ScriptForDestination(PKHash{key}), "pkh(" + KEY_HEX + ")"},
        {ScriptForDestination(WitnessV0KeyHash{key}), "wpkh(" + KEY_HEX + ")"},
        {ScriptForDestination(WitnessV0ScriptHash{WitnessScriptHashOf(multisig)}), "wsh(multi(1," + KEY_HEX + "))"},
        {ScriptForDestination(ScriptHash{multisig}), "sh(multi(1," + KEY_HEX + "))"},
    };
    for (const auto& [script, desc] : cases) {
        UniValue out{UniValue::VOBJ};
        ScriptToJSONObject(script, out, false, true, &provider);
        EXPECT_EQ(out.at_key("desc").get_str(), AppendDescriptorChecksum(desc));
        // Without the provider only the address is known.
        UniValue bare{UniValue::VOBJ};
        ScriptToJSONObject(script, bare, false, true);
        // The expected address is taken from the same object, so this checks that the descriptor
        // wraps that address and has the right checksum.
        EXPECT_EQ(bare.at_key("desc").get_str(), AppendDescriptorChecksum("addr(" + bare.at_key("address").get_str() + ")"));
    }
}

TEST_F(TxToUnivTest, WritesTheFieldsInOrder)
{
    const CTransaction tx{SampleTransaction()};
    UniValue entry{UniValue::VOBJ};
    // The zero block hash and the missing undo data are why neither "blockhash" nor "fee" appears
    // in the list below.
    TxToUniv(tx, uint256{}, entry, true);
    EXPECT_EQ(entry.member_names(), (std::vector<std::string>{"txid", "hash", "version", "size", "vsize", "weight",
                                                             "locktime", "vin", "vout", "hex"}));
    const UniValue& in{entry.at_key("vin").at_index(0)};
    EXPECT_EQ(in.member_names(), (std::vector<std::string>{"txid", "vout", "scriptSig", "sequence"}));
    EXPECT_EQ(in.at_key("txid").get_str(), uint256::ONE.ToHexString());
    EXPECT_EQ(in.at_key("vout").raw_text(), "3");
    // The sample's sequence 0xfffffffd in decimal.
    EXPECT_EQ(in.at_key("sequence").raw_text(), "4294967293");
    // The signature ends in 01, so that byte is replaced by [ALL] in the text.
    EXPECT_EQ(in.at_key("scriptSig").at_key("asm").get_str(),
              SIGNATURE_HEX.substr(0, SIGNATURE_HEX.size() - 2) + "[ALL] " + KEY_HEX);
    const UniValue& out{entry.at_key("vout").at_index(1)};
    EXPECT_EQ(out.member_names(), (std::vector<std::string>{"value", "n", "scriptPubKey"}));
    EXPECT_EQ(out.at_key("value").raw_text(), "1.00000000");
    EXPECT_EQ(out.at_key("n").raw_text(), "1");
    EXPECT_EQ(entry.at_key("hex").get_str(), TransactionToHex(tx));
    // Two hex digits make a byte, so the size must be half the length of the hex.
    EXPECT_EQ(entry.at_key("size").AsInteger<int>(), TransactionToHex(tx).size() / 2);
}

TEST_F(TxToUnivTest, AddsBlockHashFeePrevoutsAndChangeOnlyWhenAsked)
{
    const CTransaction tx{SampleTransaction()};
    const CTxUndo undo{SampleUndo(5 * COIN)};

    UniValue details{UniValue::VOBJ};
    // The fee is 5 - (3 + 1) = 1 coin. The callback decides what counts as change and picks the
    // second output by its amount.
    TxToUniv(tx, uint256::ONE, details, false, &undo, TxVerbosity::SHOW_DETAILS,
             [](const CTxOut& out) { return out.nValue == COIN; });
    EXPECT_EQ(details.at_key("fee").raw_text(), "1.00000000");
    EXPECT_EQ(details.at_key("blockhash").get_str(), uint256::ONE.ToHexString());
    // At this verbosity the undo data is used for the fee, but the spent outputs are not shown.
    EXPECT_TRUE(details.at_key("vin").at_index(0).at_key("prevout").is_null());
    EXPECT_TRUE(details.at_key("vout").at_index(1).at_key("ischange").as_bool());
    // Absent rather than false.
    EXPECT_TRUE(details.at_key("vout").at_index(0).at_key("ischange").is_null());

    UniValue prevouts{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, prevouts, false, &undo, TxVerbosity::SHOW_PREVOUTS);
    const UniValue& in{prevouts.at_key("vin").at_index(0)};
    // The prevout goes before the sequence, not at the end.
    EXPECT_EQ(in.member_names(), (std::vector<std::string>{"txid", "vout", "scriptSig", "prevout", "sequence"}));
    const UniValue& prevout{in.at_key("prevout")};
    EXPECT_EQ(prevout.member_names(), (std::vector<std::string>{"generated", "height", "value", "scriptPubKey"}));
    EXPECT_TRUE(prevout.at_key("generated").as_bool());
    EXPECT_EQ(prevout.at_key("height").raw_text(), "7");
    EXPECT_EQ(prevout.at_key("value").raw_text(), "5.00000000");
    EXPECT_EQ(prevout.at_key("scriptPubKey").at_key("type").get_str(), "nonstandard");
    EXPECT_TRUE(prevouts.at_key("blockhash").is_null());
}

TEST_F(TxToUnivTest, RefusesIdsOnlyAndFeesOutsideTheMoneyRange)
{
    const CTransaction tx{SampleTransaction()};
    UniValue entry{UniValue::VOBJ};
    EXPECT_THROW(TxToUniv(tx, uint256{}, entry, false, nullptr, TxVerbosity::SHOW_IDS), NonFatalCheckError);
    // The refusal comes before the first field is written.
    EXPECT_TRUE(entry.empty());

    // Spending less than the outputs pay: a negative fee.
    const CTxUndo undo{SampleUndo(COIN)};
    UniValue negative{UniValue::VOBJ};
    EXPECT_THROW(TxToUniv(tx, uint256::ONE, negative, true, &undo), NonFatalCheckError);
    // The exception comes after the outputs have been written and before the fee, so the object is
    // left half filled and a caller that catches it should not use it.
    EXPECT_TRUE(negative.at_key("fee").is_null());
    EXPECT_FALSE(negative.at_key("vout").is_null());

    // Outputs whose sum leaves the integer range are refused the same way.
    CMutableTransaction huge{SampleTransaction()};
    // Each output is 2^62, and their sum of 2^63 is one more than the largest int64 value.
    huge.vout.assign(2, CTxOut{CAmount{1} << 62, CScript() << OP_TRUE});
    UniValue overflowing{UniValue::VOBJ};
    EXPECT_THROW(TxToUniv(CTransaction{huge}, uint256::ONE, overflowing, true, &undo), NonFatalCheckError);
    EXPECT_TRUE(overflowing.at_key("fee").is_null());
}

TEST_F(TxToUnivTest, CoinbaseInputsShowTheirScriptOnly)
{
    CMutableTransaction mtx;
    // A single input with a null outpoint is what makes this a coinbase transaction.
    mtx.vin.emplace_back(COutPoint{}, ScriptFromHex("03010203"), 0xffffffff);
    mtx.vin[0].scriptWitness.stack.push_back(std::vector<uint8_t>(32, 0));
    mtx.vout.emplace_back(50 * COIN, ScriptFromHex("51"));
    const CTransaction tx{mtx};
    ASSERT_TRUE(tx.IsCoinBase());
    UniValue entry{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, entry, false);
    const UniValue& in{entry.at_key("vin").at_index(0)};
    // The previous output does not exist, so "txid", "vout" and "scriptSig" are replaced by the
    // raw script hex under "coinbase".
    EXPECT_EQ(in.member_names(), (std::vector<std::string>{"coinbase", "txinwitness", "sequence"}));
    EXPECT_EQ(in.at_key("coinbase").get_str(), "03010203");
    EXPECT_EQ(in.at_key("txinwitness").at_index(0).get_str(), std::string(64, '0'));
}

TEST_F(TxToUnivTest, SignedStandardTransactionsRoundTrip)
{
    std::vector<std::string> hexes;
    std::ifstream bip143{std::string{QUENDAL_TEST_DATA_DIR} + "/bip143.txt"};
    for (std::string line; std::getline(bip143, line);) {
        // The value starts two characters after the colon, past the separator itself.
        if (line.starts_with("signed_tx")) hexes.push_back(line.substr(line.find(": ") + 2));
    }
    // Without this count a missing or changed file would leave the loop below with fewer
    // transactions and still let the test pass.
    EXPECT_EQ(hexes.size(), 8U);
    const UniValue bip341{test::ReadJsonVectors("bip341.json")};
    for (const UniValue& spend : bip341.at_key("keyPathSpending").element_values()) {
        hexes.push_back(spend.at_key("auxiliary").at_key("fullySignedTx").get_str());
    }
    for (const std::string& hex : hexes) {
        CMutableTransaction mtx;
        ASSERT_TRUE(ParseHexTransaction(mtx, hex)) << hex;
        const CTransaction tx{mtx};
        EXPECT_TRUE(tx.HasWitnessData());
        // Output is lower case, so the vector is brought to lower case before the comparison.
        EXPECT_EQ(TransactionToHex(tx), ToLowerAscii(hex));
        // Upper-case digits read the same.
        CMutableTransaction upper;
        ASSERT_TRUE(ParseHexTransaction(upper, ToUpperAscii(hex)));
        // The witness hash also covers the witness data, which the plain transaction hash leaves
        // out.
        EXPECT_EQ(CTransaction{upper}.GetWitnessHash(), tx.GetWitnessHash());

        UniValue entry{UniValue::VOBJ};
        TxToUniv(tx, uint256{}, entry, false);
        const int64_t size{static_cast<int64_t>(hex.size() / 2)};
        // The size without witness data, which is what the weight counts four times: three times
        // here and once more within the full size.
        const int64_t stripped{static_cast<int64_t>(GetSerializeSize(TX_NO_WITNESS(tx)))};
        EXPECT_EQ(entry.at_key("size").AsInteger<int64_t>(), size);
        EXPECT_EQ(entry.at_key("weight").AsInteger<int64_t>(), 3 * stripped + size);
        // Adding 3 before the division rounds up: a weight of 561 gives 564 / 4 = 141.
        EXPECT_EQ(entry.at_key("vsize").AsInteger<int64_t>(), (3 * stripped + size + 3) / 4);
    }
}

TEST(ParseHexTransaction, RefusesBadHexAndTrailingBytes)
{
    const std::string hex{TransactionToHex(CTransaction{SampleTransaction()})};
    CMutableTransaction tx;
    // A value that the sample does not have, so that a partial overwrite by a failed parse would
    // be noticed.
    tx.nLockTime = 77;
    // In order: nothing, half a byte more, a whole byte more, a byte too few, digits that are not
    // hex, and a trailing space.
    for (const std::string& bad : {std::string{}, hex + "0", hex + "00", hex.substr(0, hex.size() - 2),
                                  "zz" + hex.substr(2), hex + " "}) {
        // Both readings are allowed here, so a refusal means that neither of them fits.
        EXPECT_FALSE(ParseHexTransaction(tx, bad, true, true)) << bad;
    }
    // A failed parse leaves the target alone.
    EXPECT_EQ(tx.nLockTime, 77U);
    ASSERT_TRUE(ParseHexTransaction(tx, hex));
    EXPECT_EQ(CTransaction{tx}.GetHash(), CTransaction{SampleTransaction()}.GetHash());
}

TEST(ParseHexTransaction, ZeroInputLegacyFormNeedsTheLegacyReading)
{
    // Version 2, no inputs, one output of 0 with an empty script, lock time 0:
    // read with witness data allowed, "00 01" looks like the marker and flag.
    const std::string hex{"02000000" "00" "01" "0000000000000000" "00" "00000000"};
    CMutableTransaction tx;
    // Read with a witness, the zero amount would be taken for the input list, and the parse fails.
    EXPECT_FALSE(ParseHexTransaction(tx, hex, /*try_no_witness=*/false, /*try_witness=*/true));
    // With both readings allowed the legacy one is found, so callers need not know the form
    // beforehand.
    ASSERT_TRUE(ParseHexTransaction(tx, hex, /*try_no_witness=*/true, /*try_witness=*/true));
    EXPECT_TRUE(tx.vin.empty());
    ASSERT_EQ(tx.vout.size(), 1U);
    EXPECT_EQ(tx.vout[0].nValue, 0);
}

TEST_F(TxToUnivTest, StandardBlocksDecodeToTheirHashes)
{
    const UniValue rows{test::ReadJsonVectors("bip158.json")};
    size_t blocks{0};
    for (const UniValue& row : rows.element_values()) {
        // Skips rows that are not block entries, such as a row of column titles, by asking for a
        // number in the first column.
        if (row.element_count() < 3 || !row.at_index(0).is_number()) continue;
        const std::string& hex{row.at_index(2).get_str()};
        CBlock block;
        ASSERT_TRUE(ParseHexBlock(block, hex));
        EXPECT_EQ(block.GetHash().ToHexString(), row.at_index(1).get_str());
        // Starts with the 80 bytes of the block header; the transactions are added in the loop.
        size_t total{80};
        for (const CTransactionRef& tx : block.vtx) {
            UniValue entry{UniValue::VOBJ};
            TxToUniv(*tx, uint256{}, entry, true);
            EXPECT_EQ(entry.at_key("size").AsInteger<size_t>(), entry.at_key("hex").get_str().size() / 2);
            total += entry.at_key("size").AsInteger<size_t>();
        }
        // Header, transaction count and the reported transaction sizes must add up to the whole
        // block, so a wrong "size" in one entry would show here.
        EXPECT_EQ(total + GetSizeOfCompactSize(block.vtx.size()), hex.size() / 2);
        // Trailing bytes are ignored, for the block and for its header.
        CBlock again;
        // Unlike ParseHexTransaction(), which refuses the same extra byte.
        EXPECT_TRUE(ParseHexBlock(again, hex + "00"));
        EXPECT_EQ(again.GetHash(), block.GetHash());
        CBlockHeader header;
        ASSERT_TRUE(ParseHexBlockHeader(header, hex));
        EXPECT_EQ(header.GetHash(), block.GetHash());
        ++blocks;
    }
    // Guards against a vector file whose rows were all skipped, which would otherwise pass without
    // testing a block.
    EXPECT_GT(blocks, 5U);
}

TEST(ParseHexBlock, RefusesNonHexAndShortData)
{
    CBlock block;
    CBlockHeader header;
    // 160 digits are 80 zero bytes, exactly one header.
    const std::string header_hex(160, '0');
    EXPECT_TRUE(ParseHexBlockHeader(header, header_hex));
    // In order: nothing, one byte short, an odd number of digits, and a digit that is not hex. The
    // odd one fails for its half byte, as whole extra bytes would be accepted.
    for (const std::string& bad : {std::string{}, header_hex.substr(2), header_hex + "0", "g" + header_hex.substr(1)}) {
        EXPECT_FALSE(ParseHexBlockHeader(header, bad)) << bad;
        EXPECT_FALSE(ParseHexBlock(block, bad)) << bad;
    }
    // A header alone lacks the transaction count.
    EXPECT_FALSE(ParseHexBlock(block, header_hex));
}
