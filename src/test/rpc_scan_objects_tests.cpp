/*
 * Checks how a scan object, either a descriptor string or an object with "desc" and "range",
 * becomes a list of output scripts. The expected scripts are derived separately through the
 * descriptor parser, and their order is compared as well as their content. Other tests cover the
 * callback that can stop a long range, the private keys left in the provider and the text of
 * refusals.
 */
#include <rpc/scan_objects.h>

#include <chainparamsbase.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/bip32_vectors.h>
#include <test/util/json_text.h>
#include <test/util/key_context.h>
#include <test/util/rpc_failure.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string& XPUB{test::BIP32_MASTER_XPUB};
const std::string& XPRV{test::BIP32_MASTER_XPRV};

class ScanObjectTest : public test::KeyContextTest
{
protected:
    // The prefix of an extended key depends on the chain, so the chain is selected before a
    // descriptor is parsed.
    void SetUp() override { SelectChainParams(ChainKind::MAIN); }
};

using test::Json;

std::vector<CScript> Expand(const std::string& json, bool private_keys = false)
{
    FlatSigningProvider provider;
    // The empty callback lets the range run to its end, and the provider is dropped with whatever
    // it collected.
    return ExpandScanObject(Json(json), provider, private_keys, [] {});
}

/** The scripts of a descriptor text at pos, expanded here. */
std::vector<CScript> At(const std::string& text, int pos, size_t which = 0)
{
    FlatSigningProvider keys;
    std::string error;
    const auto descriptors{ParseDescriptorString(text, keys, error)};
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    // A multipath text gives several descriptors, and which selects one. at() throws when that
    // index does not exist, instead of reading past the end.
    EXPECT_TRUE(descriptors.at(which)->ExpandAt(pos, keys, scripts, out)) << error;
    return scripts;
}

} // namespace

TEST_F(ScanObjectTest, ExpandsPositionByPositionOverTheRange)
{
    const std::string ranged{"wpkh(" + XPUB + "/0/*)"};
    // A bare string has no range, so the default of 0 to 1000 applies. Both ends count, which
    // gives 1001 scripts.
    const std::vector<CScript> all{Expand("\"" + ranged + "\"")};
    ASSERT_EQ(all.size(), 1001u);
    EXPECT_EQ(all.back(), At(ranged, 1000).front());

    // A single number is the inclusive end, so 4 covers positions 0 to 4. A null range acts like
    // an absent one, and [10, 12] gives three scripts.
    EXPECT_EQ(Expand(R"({"desc": ")" + ranged + R"(", "range": 4})").size(), 5u);
    EXPECT_EQ(Expand(R"({"desc": ")" + ranged + R"(", "range": null})").size(), 1001u);
    const std::vector<CScript> three{Expand(R"({"desc": ")" + ranged + R"(", "range": [10, 12]})")};
    ASSERT_EQ(three.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(three[i], At(ranged, 10 + i).front());

    // Without ranged keys only position 0 counts, whatever the range.
    const std::string fixed{"pkh(" + XPUB + "/7)"};
    EXPECT_EQ(Expand(R"({"desc": ")" + fixed + R"(", "range": [5, 9]})"), At(fixed, 0));

    // A multipath text: within a position, descriptor by descriptor.
    const std::string multipath{"wpkh(" + XPUB + "/<0;1>/*)"};
    // <0;1> stands for two descriptors and the range covers positions 0 and 1, which makes four
    // scripts.
    const std::vector<CScript> both{Expand(R"({"desc": ")" + multipath + R"(", "range": 1})")};
    const std::vector<CScript> expected{At(multipath, 0, 0)[0], At(multipath, 0, 1)[0], At(multipath, 1, 0)[0],
                                        At(multipath, 1, 1)[0]};
    EXPECT_EQ(both, expected);
}

TEST_F(ScanObjectTest, ALongRangeGivesWayToItsInterruptionPoint)
{
    // Asked before each position: a shutdown ends a range of a million at once.
    int asked{0};
    // Ten calls pass and the eleventh throws, so the final count of 11 shows that nothing was
    // asked after the throw.
    const auto stop_after_ten{[&] {
        if (++asked > 10) throw MakeRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down");
    }};
    FlatSigningProvider provider;
    // The first raw string ends at its first )", so its text stops after "wpkh(". The j delimiter
    // lets the second one contain )" itself.
    const UniValue object{Json(R"({"desc": "wpkh()" + XPUB + R"j(/0/*)", "range": 999999})j")};
    EXPECT_EQ(test::RpcFailure([&] { ExpandScanObject(object, provider, false, stop_after_ten); }), "-9 Shutting down");
    EXPECT_EQ(asked, 11);
}

TEST_F(ScanObjectTest, AddsPrivateKeysOnlyOnRequest)
{
    // The text brings its own quotes, so it is pasted after "desc" without adding any.
    const std::string text{"\"wpkh(" + XPRV + "/0/*)\""};
    FlatSigningProvider without;
    ExpandScanObject(Json(R"({"desc": )" + text + R"(, "range": 1})"), without, false, [] {});
    // Parsing keeps the key the text holds; expansion adds the derived ones.
    EXPECT_EQ(without.keys.size(), 1u);
    FlatSigningProvider with;
    ExpandScanObject(Json(R"({"desc": )" + text + R"(, "range": 1})"), with, true, [] {});
    // The parsed master key plus the keys derived for positions 0 and 1.
    EXPECT_EQ(with.keys.size(), 3u);
}

TEST_F(ScanObjectTest, RefusesMalformedObjects)
{
    // The 0h step is hardened, which a public key cannot derive. The checksum is added because the
    // error quotes the descriptor with it, so input and message can share one string.
    const std::string hardened{AppendDescriptorChecksum("wpkh(" + XPUB + "/0h/*)")};
    // Each row pairs the JSON with its failure text. Where raw(51) appears without a checksum the
    // descriptor is valid, so the refusal comes from the range or the outer JSON type.
    const std::pair<std::string, std::string> cases[]{
        {R"({"range": 5})", "-8 Descriptor needs to be provided in scan object"},
        {R"({"desc": null})", "-8 Descriptor needs to be provided in scan object"},
        {"5", "-8 Scan object needs to be either a string or an object"},
        {"[\"raw(51)\"]", "-8 Scan object needs to be either a string or an object"},
        // The range is read before the text is parsed.
        {R"({"desc": "nonsense", "range": [-1, 5]})", "-8 Range should be greater or equal than 0"},
        {R"j({"desc": "raw(51)", "range": "5"})j", "-8 Range must be specified as end or as [begin,end]"},
        {"\"raw(51)#00000000\"", "-5 Provided checksum '00000000' does not match computed checksum '8lvh9jxk'"},
        {"\"" + hardened + "\"", "-5 Cannot derive script without private keys: '" + hardened + "'"},
        {R"({"desc": 5})", "JSON value of type number is not of expected type string"},
    };
    for (const auto& [json, failure] : cases) {
        EXPECT_EQ(test::RpcFailure([&] { Expand(json); }), failure) << json;
    }
}
