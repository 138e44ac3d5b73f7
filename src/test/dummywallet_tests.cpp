/*
 * Checks a wallet hook that reports no wallet support: wallet options still parse but stay out of
 * the help text, a request for a wallet is refused with one message, and construction adds no
 * chain client or loader. Parsing uses a local ArgsManager, while the interaction cases go through
 * the global g_option_store.
 */
#include <walletinitinterface.h>

#include <common/args.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <test/util/args_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Erases both names first, so a case never inherits the previous one's values; an empty list just
// clears them.
void SetCommandLine(const std::vector<std::pair<std::string, common::SettingsValue>>& values)
{
    g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) {
        layers.command_line.erase("wallet");
        layers.command_line.erase("disablewallet");
        for (const auto& [name, value] : values) layers.command_line[name].push_back(value);
    });
}

TEST(NoWalletHook, OptionsParseHiddenAndWalletsAreRefusedUnlessDisabled)
{
    EXPECT_FALSE(g_wallet_init_interface.SupportsWallets());

    ArgsManager args;
    g_wallet_init_interface.RegisterWalletOptions(args);
    EXPECT_EQ(ParseWords(args, {"-wallet=w1", "-disablewallet", "-walletdir=/x", "-keypool=5", "-unsafesqlitesync"}), "");
    EXPECT_EQ(args.BuildHelpMessage().find("wallet"), std::string::npos);

    std::vector<std::string> errors;
    // The handler holds a reference to errors, so the connection is declared after it and
    // disconnects before it is destroyed.
    boost::signals2::scoped_connection slot{NodeUiSignals::ConnectThreadSafeMessageBox(
        [&](const bilingual_str& m, unsigned int) { errors.push_back(m.source_text); return false; })};
    struct Case {
        std::vector<std::pair<std::string, common::SettingsValue>> command_line;
        bool accepted;
    };
    // The value counts, not just the name: disablewallet=false still leaves w1 refused, and
    // wallet=false requests nothing.
    const Case cases[]{
        {{}, true},
        {{{"wallet", "w1"}}, false},
        {{{"wallet", "w1"}, {"disablewallet", ""}}, true},
        {{{"wallet", "w1"}, {"disablewallet", false}}, false},
        {{{"wallet", false}}, true},
    };
    for (const Case& c : cases) {
        SetCommandLine(c.command_line);
        errors.clear();
        EXPECT_EQ(g_wallet_init_interface.ParameterInteraction(), c.accepted);
        EXPECT_EQ(errors.size(), c.accepted ? 0u : 1u);
        if (!errors.empty()) {
            EXPECT_NE(errors[0].find("not available"), std::string::npos);
        }
    }
    // The last case leaves wallet=false in the global store, which would outlive this test.
    SetCommandLine({});

    node::NodeContext node;
    node.args = &g_option_store;
    g_wallet_init_interface.Construct(node);
    EXPECT_TRUE(node.chain_client_list.empty());
    EXPECT_EQ(node.wallet_loader, nullptr);
}

} // namespace
