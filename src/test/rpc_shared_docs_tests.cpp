/*
 * Checks the argument and result descriptions that several RPC help pages share. Some tests
 * compare keys, sizes and texts directly; others wrap the shared members in an RPCResult and run
 * CheckReturned on sample JSON, which shows which shapes the documentation accepts. The example
 * addresses are also parsed and rebuilt under the main chain's parameters.
 */
#include <rpc/shared_docs.h>

#include <addresstype.h>
#include <chainparamsbase.h>
#include <key_io.h>
#include <test/util/json_text.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test::Json;

// Keeps the order of the documented members, so the comparisons also fix the order in which help
// prints them.
std::vector<std::string> Keys(const std::vector<RPCResult>& docs)
{
    std::vector<std::string> keys;
    for (const RPCResult& doc : docs) keys.push_back(doc.m_key);
    return keys;
}

} // namespace

TEST(SharedDocs, ChainstateMembersCheckReturnedValues)
{
    EXPECT_EQ(Keys(g_chainstate_result_fields),
              (std::vector<std::string>{"blocks", "bestblockhash", "bits", "target", "difficulty",
                                        "verificationprogress", "snapshot_blockhash", "coins_db_cache_bytes",
                                        "coins_tip_cache_bytes", "validated"}));
    const RPCResult chainstate{RPCResult::Type::OBJ, "", "", g_chainstate_result_fields};
    // Leaves out "snapshot_blockhash", so the check below passes only while that member is
    // documented as optional.
    const std::string base{R"("blocks":1,"bestblockhash":"00","bits":"207fffff","target":"00","difficulty":1,)"
                           R"("verificationprogress":1,"coins_db_cache_bytes":1,"coins_tip_cache_bytes":1,"validated":true)"};
    // CheckReturned gives a boolean for a match and an object naming the mismatch otherwise, so
    // is_bool tells the two apart.
    EXPECT_TRUE(chainstate.CheckReturned(Json("{" + base + "}")).is_bool());
    EXPECT_EQ(chainstate.CheckReturned(Json("{" + base + R"(,"extra":1})")).serialize(),
              R"({"extra":"key returned that was not in doc"})");
}

TEST(SharedDocs, DeploymentMembersAllowBuriedAndBip9Forms)
{
    const RPCResult deployment{RPCResult::Type::OBJ, "", "", g_deployment_result_fields};
    // A buried deployment has no "bip9" member and the bip9 form below has no "height", so both
    // must stay optional for the two forms to share one description.
    EXPECT_TRUE(deployment.CheckReturned(Json(R"({"type":"buried","height":1,"active":true})")).is_bool());
    EXPECT_TRUE(deployment
                    .CheckReturned(Json(R"({"type":"bip9","active":false,"bip9":{"start_time":0,"timeout":1,)"
                                        R"("min_activation_height":0,"status":"defined","since":0,"status_next":"defined"}})"))
                    .is_bool());
}

TEST(SharedDocs, BlockInputsWithPrevoutsAreNotCheckedInDetail)
{
    EXPECT_EQ(g_block_prevout_vin_doc.m_key, "vin");
    // The first at(0) is the object that describes one input. Its item 0 is the ellipsis, which
    // puts the prevout description at index 1; a new entry before it would shift this path.
    const RPCResult& prevout{g_block_prevout_vin_doc.m_inner.at(0).m_inner.at(1)};
    EXPECT_EQ(Keys(prevout.m_inner), (std::vector<std::string>{"generated", "height", "value", "scriptPubKey"}));
    EXPECT_EQ(prevout.m_inner.at(2).m_description, "The value in ZLTA");
    // The element object begins with an ellipsis: an input without prevout passes.
    EXPECT_TRUE(g_block_prevout_vin_doc.CheckReturned(Json(R"([{"txid":"00"}])")).is_bool());
}

TEST(SharedDocs, ScanRecordsHoldTheirShapes)
{
    EXPECT_EQ(g_scan_objects_arg.m_opts.oneline_description, "[scanobjects,...]");
    ASSERT_EQ(g_scan_objects_arg.m_inner.size(), 2U);
    EXPECT_EQ(g_scan_objects_arg.m_inner[1].m_description, g_scan_object_arg.m_description);
    EXPECT_EQ(g_scan_object_arg.m_inner.at(1).m_names, "range");
    // The default is held as a JSON value; its raw text has no quotes, which shows the number
    // 1000.
    EXPECT_EQ(std::get<RPCArg::Default>(g_scan_object_arg.m_inner.at(1).m_fallback).value.raw_text(), "1000");
    EXPECT_EQ(g_scan_idle_status_result.m_type, RPCResult::Type::JSON_NULL);
    EXPECT_EQ(g_scan_abort_result.m_key, "success");
    EXPECT_EQ(g_scan_progress_status_result.m_inner.at(0).m_key, "progress");
}

TEST(SharedDocs, HelpListsHaveTheirEntries)
{
    EXPECT_EQ(g_check_level_descriptions.size(), 6U);
    // The last entry is a remark on all the levels and not a level itself, so a new level has to
    // go before it.
    EXPECT_EQ(g_check_level_descriptions.back(), "each level includes the checks of the previous levels");
    EXPECT_EQ(g_connection_type_descriptions.size(), 7U);
    EXPECT_EQ(g_transport_type_descriptions.size(), 3U);
}

TEST(SharedDocs, ExampleAddressesAreMainNetworkWitnessKeyHashes)
{
    // Must come before any address is parsed or formatted, since the address prefix depends on the
    // selected chain.
    SelectChainParams(ChainKind::MAIN);
    ASSERT_EQ(g_example_addresses.size(), 2U);
    EXPECT_NE(g_example_addresses[0], g_example_addresses[1]);
    for (const std::string& address : g_example_addresses) {
        // A 20-byte program is 160 bits, or 32 characters of 5 bits. With the prefix "zvk", the
        // separator "1", the version character "q" and 6 checksum characters that makes 3 + 1 + 1
        // + 32 + 6 = 43.
        EXPECT_EQ(address.size(), 43U);
        EXPECT_TRUE(address.starts_with("zvk1q")) << address;
        EXPECT_TRUE(std::holds_alternative<WitnessV0KeyHash>(ParseAddress(address))) << address;
    }
    // The values come from two fixed programs.
    EXPECT_EQ(FormatAddress(WitnessV0KeyHash{Blob160{std::vector<uint8_t>(20, 0x11)}}), g_example_addresses[0]);
    EXPECT_EQ(FormatAddress(WitnessV0KeyHash{Blob160{std::vector<uint8_t>(20, 0x22)}}), g_example_addresses[1]);
}
