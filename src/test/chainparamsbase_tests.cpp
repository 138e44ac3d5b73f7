/*
 * Checks the RPC port and data directory of each listed network, and that selecting a network
 * switches which config section the shared option store reads.
 */
#include <chainparamsbase.h>

#include <common/args.h>

#include <gtest/gtest.h>

TEST(ChainBaseParamsTest, PortsAndDirectoriesPerNetwork)
{
    const std::vector<std::tuple<ChainKind, uint16_t, std::string>> table{
        {ChainKind::MAIN, 8337, ""},
        {ChainKind::TESTNET, 18332, "testnet3"},
        {ChainKind::SIGNET, 38332, "signet"},
        {ChainKind::REGTEST, 18443, "regtest"},
        {ChainKind::TESTNET4, 48332, "testnet4"},
    };
    for (const auto& [kind, port, dir] : table) {
        const auto params = MakeChainBaseParams(kind);
        EXPECT_EQ(params->rpcPort, port);
        EXPECT_EQ(params->dataDir, dir);
    }
}

TEST(ChainBaseParamsTest, SelectionPointsTheOptionStoreAtTheNetworkSection)
{
    g_option_store.AddArg("-chainparamsbasetestvalue", "", ArgsManager::ANY_VALUE, OptionsCategory::NOT_LISTED);
    g_option_store.WithLayersLocked([](common::SettingsLayers& layers) {
        // The same option gets a different value in each section, so the value read back tells
        // which section is in use.
        layers.config_by_section["signet"]["chainparamsbasetestvalue"] = {common::SettingsValue{"s"}};
        layers.config_by_section["regtest"]["chainparamsbasetestvalue"] = {common::SettingsValue{"r"}};
    });
    // The full selection must switch the base parameters and the section too; the later base
    // selection does so alone.
    SelectChainParams(ChainKind::SIGNET);
    EXPECT_EQ(CurrentBaseChainParams().dataDir, "signet");
    EXPECT_EQ(g_option_store.StringOption("-chainparamsbasetestvalue"), "s");
    SelectBaseChainParams(ChainKind::REGTEST);
    EXPECT_EQ(CurrentBaseChainParams().rpcPort, 18443);
    EXPECT_EQ(g_option_store.StringOption("-chainparamsbasetestvalue"), "r");
    // Clears the sections because the store is shared with other tests.
    g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.config_by_section.clear(); });
}
