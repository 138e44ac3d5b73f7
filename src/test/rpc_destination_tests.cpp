/*
 * Checks how a destination is described as JSON and how a multisignature script is built and
 * wrapped into an address. The multisig tests feed fixed public keys into one builder, which
 * returns the destination, writes the script to an output argument and records it in a signing
 * provider. Successful calls are compared with destinations put together by hand from that script,
 * and refused ones with their error code and message. Script and provider are shared by the calls
 * within a test, so the order of the calls matters.
 */
#include <rpc/destination.h>

#include <key.h>
#include <rpc/protocol.h>
#include <script/script_template.h>
#include <script/signingprovider.h>
#include <test/util/key_context.h>
#include <test/util/rpc_failure.h>
#include <tinyformat/tinyformat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The secrets are the numbers 1 to n in the last of 32 bytes, so the keys are the same on each
// run. The key at index uncompressed_at is uncompressed, and the default of -1 matches no index.
// Keep n below 256, or the byte wraps to zero, which is no valid secret.
std::vector<CPubKey> Keys(int n, int uncompressed_at = -1)
{
    std::vector<CPubKey> keys;
    for (int i = 0; i < n; ++i) {
        std::vector<unsigned char> secret(32, 0);
        secret[31] = static_cast<unsigned char>(i + 1);
        CKey key;
        key.SetSecret(secret, /*compressed=*/i != uncompressed_at);
        keys.push_back(key.DerivePubKey());
    }
    return keys;
}


} // namespace

TEST(DescribeDestination, ReportsScriptAndWitnessFacts)
{
    // Default-made destinations hold zero bytes, so a 20-byte program prints as 40 zeros and a
    // 32-byte one as 64. An unknown witness version leaves out "isscript", and the anchor leaves
    // out version and program.
    const std::pair<AddressDestination, std::string> cases[]{
        {CNoDestination{}, "{}"},
        {PKHash{}, R"({"isscript":false,"iswitness":false})"},
        {ScriptHash{}, R"({"isscript":true,"iswitness":false})"},
        {WitnessV0KeyHash{}, R"({"isscript":false,"iswitness":true,"witness_version":0,"witness_program":")" +
                                 std::string(40, '0') + "\"}"},
        {WitnessV0ScriptHash{}, R"({"isscript":true,"iswitness":true,"witness_version":0,"witness_program":")" +
                                    std::string(64, '0') + "\"}"},
        {WitnessV1Taproot{}, R"({"isscript":true,"iswitness":true,"witness_version":1,"witness_program":")" +
                                 std::string(64, '0') + "\"}"},
        {PayToAnchor{}, R"({"isscript":true,"iswitness":true})"},
        {WitnessUnknown{2, {0xab, 0xcd}}, R"({"iswitness":true,"witness_version":2,"witness_program":"abcd"})"},
    };
    for (const auto& [dest, json] : cases) EXPECT_EQ(DescribeDestination(dest).serialize(), json);
}

class BuildMultisigDestinationTest : public test::KeyContextTest
{
};

TEST_F(BuildMultisigDestinationTest, WrapsTheScriptAsAsked)
{
    FlatSigningProvider provider;
    CScript script;
    const auto keys{Keys(3)};
    const AddressDestination bech32{BuildMultisigDestination(2, keys, OutputType::BECH32, provider, script)};
    EXPECT_EQ(script, BuildMultisigScript(2, keys));
    EXPECT_EQ(bech32, AddressDestination{WitnessV0ScriptHash{script}});
    EXPECT_TRUE(provider.scripts.contains(ScriptIdFromScript(script)));

    const AddressDestination legacy{BuildMultisigDestination(2, keys, OutputType::LEGACY, provider, script)};
    EXPECT_EQ(legacy, AddressDestination{ScriptHash{script}});
    const AddressDestination nested{BuildMultisigDestination(2, keys, OutputType::P2SH_SEGWIT, provider, script)};
    // The script hash here covers the witness output script, not the multisig script itself.
    EXPECT_EQ(nested, AddressDestination{ScriptHash{ScriptForDestination(WitnessV0ScriptHash{script})}});

    // An uncompressed key forces the legacy form.
    const AddressDestination forced{BuildMultisigDestination(2, Keys(3, 1), OutputType::BECH32, provider, script)};
    EXPECT_TRUE(std::holds_alternative<ScriptHash>(forced));

    // 15 keys fit the legacy limit (513 bytes), 16 (547 bytes) only a witness script.
    EXPECT_NO_THROW(BuildMultisigDestination(1, Keys(15), OutputType::LEGACY, provider, script));
    // Each compressed key takes 34 bytes, a length byte and 33 of data, and three opcodes are
    // added: 15 * 34 + 3 = 513, and with 16 keys 547.
    EXPECT_EQ(script.size(), 513U);
    EXPECT_NO_THROW(BuildMultisigDestination(1, Keys(16), OutputType::BECH32, provider, script));
}

TEST_F(BuildMultisigDestinationTest, RefusesBadThresholdsAndSizes)
{
    FlatSigningProvider provider;
    CScript script;
    // The calls are wrapped in lambdas so that they throw inside RpcFailure and not while the
    // table is built. They share script and provider, and the oversized case must stay last for
    // the size check after the loop.
    const std::pair<std::function<void()>, std::string> cases[]{
        {[&] { BuildMultisigDestination(0, Keys(2), OutputType::LEGACY, provider, script); },
         "-8 a multisignature address must require at least one key to redeem"},
        {[&] { BuildMultisigDestination(3, Keys(2), OutputType::LEGACY, provider, script); },
         "-8 not enough keys supplied (got 2 keys, but need at least 3 to redeem)"},
        {[&] { BuildMultisigDestination(1, Keys(21), OutputType::BECH32, provider, script); },
         "-8 Number of keys involved in the multisignature address creation > 20\nReduce the number"},
        {[&] { BuildMultisigDestination(1, Keys(16), OutputType::LEGACY, provider, script); },
         "-8 redeemScript exceeds size limit: 547 > 520"},
    };
    for (const auto& [call, message] : cases) EXPECT_EQ(test::RpcFailure(call), message);
    // The failed size check leaves the script replaced and records nothing.
    EXPECT_EQ(script.size(), 547U);
    EXPECT_TRUE(provider.scripts.empty());
}
