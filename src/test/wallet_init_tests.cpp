/*
 * Checks the wallet's startup interface: the options it registers, how it adjusts them to one
 * another and whether it creates a loader. The help test works on an argument manager of its own
 * and searches the printed text by section. The other tests write into the global option store,
 * call ParameterInteraction and look at what the store or the node context then holds. Because
 * that store is shared, they set it up through one helper and empty it again at the end.
 */
#include <walletinitinterface.h>

#include <common/args.h>
#include <node/context.h>
#include <test/util/args_test_util.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Replaces the command-line values of the four options these tests touch; other options and layers
// stay as they are. A name given twice in values ends up with two entries.
void SetCommandLine(const std::vector<std::pair<std::string, common::SettingsValue>>& values)
{
    g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) {
        for (const char* name : {"wallet", "disablewallet", "blocksonly", "walletbroadcast"}) {
            layers.command_line.erase(name);
            // The forced layer is cleared too, or a value placed there during one case would carry
            // over into the next.
            layers.forced.erase(name);
        }
        for (const auto& [name, value] : values) layers.command_line[name].push_back(value);
    });
}

//! The text of the help section under heading, up to the next heading.
std::string Section(const std::string& help, const std::string& heading)
{
    // The newlines around the heading make it match as a whole line. The text must therefore begin
    // with a newline for its first heading to be found, which the caller sees to.
    const size_t start{help.find("\n" + heading + "\n")};
    if (start == std::string::npos) return {};
    // Headings end in a colon followed by an empty line. The search starts behind this section's
    // own colon so as not to stop there; the next heading's words remain at the end of the result,
    // which does not disturb the searches.
    const size_t end{help.find(":\n\n", start + heading.size() + 2)};
    return help.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

//! text with every run of white space made one blank, as wrapping leaves it.
std::string Flat(const std::string& text)
{
    std::string out;
    for (char c : text) {
        const bool space{c == ' ' || c == '\n'};
        // A blank is kept if something other than a blank precedes it, so leading ones vanish and
        // a trailing one stays: "a\n  b " becomes "a b ".
        if (!space || (!out.empty() && out.back() != ' ')) out += space ? ' ' : c;
    }
    return out;
}

} // namespace

TEST(WalletInit, OptionsAreListedByCategoryAndDebugOnlyWithHelpDebug)
{
    EXPECT_TRUE(g_wallet_init_interface.SupportsWallets());
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "-help-debug" : "-help");
        ArgsManager args;
        // Registered here because the wallet options do not include it and parsing has to accept
        // it in the debug run.
        args.AddArg("-help-debug", "", ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
        g_wallet_init_interface.RegisterWalletOptions(args);
        ASSERT_EQ(ParseWords(args, debug ? std::vector<std::string>{"-help-debug"} : std::vector<std::string>{}), "");
        // The added newline lets Section find a heading on the very first line.
        const std::string help{"\n" + args.BuildHelpMessage()};
        const std::string wallet{Section(help, "Wallet options:")};
        for (const char* name : {"-addresstype", "-avoidpartialspends", "-changetype", "-consolidatefeerate=<amt>",
                                 "-disablewallet", "-discardfee=<amt>", "-fallbackfee=<amt>", "-keypool=<n>",
                                 "-maxapsfee=<n>", "-mintxfee=<amt>", "-signer=<cmd>", "-spendzeroconfchange",
                                 "-txconfirmtarget=<n>", "-wallet=<path>", "-walletbroadcast", "-walletdir=<dir>",
                                 "-walletnotify=<cmd>", "-walletrbf"}) {
            // Name and placeholder must fill the line, so one option cannot pass for another that
            // begins with the same letters.
            EXPECT_NE(wallet.find(std::string{"\n  "} + name + "\n"), std::string::npos) << name;
        }
        EXPECT_EQ(wallet.find("-maxtxfee"), std::string::npos);
        EXPECT_NE(Section(help, "Debugging/Testing options:").find("\n  -maxtxfee=<amt>\n"), std::string::npos);
        const std::string testing{Section(help, "Wallet debugging/testing options:")};
        for (const char* name : {"-unsafesqlitesync", "-walletrejectlongchains", "-walletcrosschain"}) {
            // Compared with debug itself, so one line checks that the option is present with
            // -help-debug and absent without it.
            EXPECT_EQ(testing.find(std::string{"\n  "} + name + "\n") != std::string::npos, debug) << name;
            // Searches the whole text, so an option shown under another heading in the plain help
            // would also be caught.
            EXPECT_EQ(help.find(name) != std::string::npos, debug) << name;
        }
        // Descriptions are wrapped over indented lines, and the phrases below can be found only
        // once the breaks are gone.
        const std::string flat{Flat(wallet)};
        EXPECT_NE(flat.find("What type of addresses to use (legacy, p2sh-segwit, bech32, bech32m, default: "
                              "\"bech32\")"),
                  std::string::npos);
        EXPECT_NE(flat.find("(in ZLTA/kvB) at which transaction building may use more inputs than strictly "
                              "necessary so that the wallet's UTXO pool can be reduced (default: 0.0001)."),
                  std::string::npos);
        EXPECT_NE(Flat(help).find("this too low may abort large transactions (default: 0.10)"), std::string::npos);
        EXPECT_NE(flat.find("considered zero fee for transaction creation (default: 0.00001)"), std::string::npos);
        EXPECT_EQ(args.OptionFlags("-wallet"), ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK);
        EXPECT_EQ(args.OptionFlags("-walletdir"), ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK);
        EXPECT_EQ(args.OptionFlags("-walletcrosschain"), ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP);
    }
}

// -blocksonly turns broadcasting off unless it was asked for; -disablewallet
// leaves everything alone.
TEST(WalletInit, BlocksOnlySoftSetsWalletBroadcast)
{
    // An empty broadcast means the option must remain unset, which is not the same as false. In
    // command_line an empty value switches an option on and "0" switches it off.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, common::SettingsValue>> command_line;
        std::optional<bool> broadcast;
    } cases[]{
        {"nothing", {}, std::nullopt},
        {"-blocksonly", {{"blocksonly", ""}}, false},
        {"-blocksonly -walletbroadcast=1", {{"blocksonly", ""}, {"walletbroadcast", "1"}}, true},
        {"-blocksonly -disablewallet", {{"blocksonly", ""}, {"disablewallet", ""}}, std::nullopt},
        {"-blocksonly=0", {{"blocksonly", "0"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetCommandLine(c.command_line);
        EXPECT_TRUE(g_wallet_init_interface.ParameterInteraction());
        if (c.broadcast) {
            // The default passed is the opposite of what is expected, so an option that was never
            // set fails the check instead of passing by luck.
            EXPECT_EQ(g_option_store.BoolOptionOr("-walletbroadcast", !*c.broadcast), *c.broadcast);
        } else {
            EXPECT_FALSE(g_option_store.HasOption("-walletbroadcast"));
        }
    }
    // The store is global; values left in it would reach tests that run later in the same process.
    SetCommandLine({});
}

TEST(WalletInit, DisabledWalletMakesNoLoader)
{
    // A wallet is named as well, to show that -disablewallet wins over it.
    SetCommandLine({{"wallet", "a"}, {"disablewallet", ""}});
    EXPECT_TRUE(g_wallet_init_interface.ParameterInteraction());
    node::NodeContext node;
    // Construct gets its options through the node context, so the context must point at the store
    // filled above.
    node.args = &g_option_store;
    g_wallet_init_interface.Construct(node);
    // Both places are checked, since a loader could be listed as a chain client or be set as the
    // node's wallet loader.
    EXPECT_TRUE(node.chain_client_list.empty());
    EXPECT_EQ(node.wallet_loader, nullptr);
    SetCommandLine({});
}
