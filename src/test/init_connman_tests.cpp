/*
 * Checks how connection options turn into CConnman::Options, and which errors and warnings they
 * raise on the way. Two helpers, the duplicate-address search and the upload target parser, are
 * tested directly from tables. The rest goes through ConnmanOptions::Run, which performs the
 * network steps and then the bind and peer readers on a fresh ArgsManager, and returns the flag,
 * the filled options and the captured messages. Reachable networks, proxies and the -port setting
 * are shared by the process, so Run resets or removes them around each use.
 */
#include <init/connman.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <init.h>
#include <net_settings.h>
#include <netbase.h>
#include <test/util/args_test_util.h>
#include <test/util/init_test_util.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The addresses passed in here all name a port, so the 0 is never the port under test.
CService Service(const std::string& text) { return ParseNumericService(text, 0); }

// Keeps the order of the list, so comparisons also check the order in which addresses were added.
// Comparing text makes a failed expectation readable.
std::vector<std::string> Texts(const std::vector<CService>& services)
{
    std::vector<std::string> out;
    for (const CService& s : services) out.push_back(s.FormatAddrPort());
    return out;
}

TEST(FindDuplicateBindAddress, FirstAddressNamedTwiceAcrossTheThreeLists)
{
    struct Case {
        std::vector<std::string> whitebinds, binds, onion_binds;
        std::optional<std::string> duplicate;
    };
    const std::vector<Case> cases{
        {{}, {}, {}, std::nullopt},
        {{}, {"127.0.0.1:5000"}, {"127.0.0.1:5001"}, std::nullopt},
        // The port is part of the address.
        {{"127.0.0.1:5000"}, {"127.0.0.1:5001"}, {"[::1]:5000"}, std::nullopt},
        {{}, {"127.0.0.1:5000", "127.0.0.1:5000"}, {}, "127.0.0.1:5000"},
        {{"127.0.0.1:5000"}, {"127.0.0.1:5000"}, {}, "127.0.0.1:5000"},
        {{}, {"127.0.0.1:5001"}, {"127.0.0.1:5001"}, "127.0.0.1:5001"},
        {{"[::1]:7"}, {}, {"[::1]:7"}, "[::1]:7"},
        // White binds go in first, so the repeat is found among the binds.
        {{"10.0.0.1:1"}, {"10.0.0.2:2", "10.0.0.1:1", "10.0.0.2:2"}, {}, "10.0.0.1:1"},
    };
    for (const Case& c : cases) {
        CConnman::Options options;
        for (const auto& text : c.whitebinds) options.whitebinds.push_back(WhitebindEntry{NetPermissionFlags::NoBan, Service(text)});
        for (const auto& text : c.binds) options.bind_addresses.push_back(Service(text));
        for (const auto& text : c.onion_binds) options.onion_bind_addresses.push_back(Service(text));
        const auto found{FindDuplicateBindAddress(options)};
        EXPECT_EQ(found ? std::optional{found->FormatAddrPort()} : std::nullopt, c.duplicate);
    }
}

TEST(ParseUploadTarget, ByteUnitsWithMebibytesByDefault)
{
    struct Case {
        std::string value;
        std::optional<uint64_t> bytes;
    };
    // A capital unit is a power of 1024 and a small one a power of 1000: "5G" is 5 * 1024^3 =
    // 5368709120 and "5g" is 5 * 1000^3. A bare "5" counts mebibytes, 5 * 1024^2 = 5242880. "0" is
    // a valid value and differs from nullopt, which means the text was refused.
    const std::vector<Case> cases{
        {"5G", 5'368'709'120}, {"5g", 5'000'000'000}, {"5", 5'242'880}, {"0", 0}, {"5X", std::nullopt}, {"-1", std::nullopt},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        RegisterNodeOptions(args, false);
        ASSERT_EQ(ParseWords(args, {"-maxuploadtarget=" + c.value}), "");
        // Created per case, so the errors compared below belong to this value alone.
        InitMessageCapture capture;
        EXPECT_EQ(init::ParseUploadTarget(args), c.bytes) << c.value;
        EXPECT_EQ(capture.errors, c.bytes ? std::vector<std::string>{}
                                          : std::vector<std::string>{"Unable to parse -maxuploadtarget: '" + c.value + "'"});
    }
    ArgsManager unset;
    RegisterNodeOptions(unset, false);
    // An option that is not given yields 0, not nullopt, so callers can treat nullopt purely as a
    // failure.
    EXPECT_EQ(init::ParseUploadTarget(unset), 0U);
}

// Runs the network steps that precede the connection options, then the
// option readers, on a fresh store; host names never reach a resolver.
class ConnmanOptions : public OfflineNetworkTest
{
protected:
    // What one run leaves behind. `options` may be partly filled when `ok` is false, since a
    // reader can fail after earlier ones have stored their values.
    struct Outcome {
        bool ok{false};
        CConnman::Options options;
        std::vector<std::string> errors, warnings;
    };

    // Each call stands alone, so a test may call it several times and compare the outcomes.
    Outcome Run(const std::vector<std::string>& words)
    {
        // Both are process-wide, and an -onlynet or proxy setting from an earlier run would
        // otherwise change what this one finds reachable.
        g_reachable_networks.Reset();
        ClearAllProxies();
        ArgsManager args;
        RegisterNodeOptions(args, false);
        EXPECT_EQ(ParseWords(args, words), "");
        // ListenPort reads -port from the process-wide store.
        const auto port{args.StringOption("-port")};
        // Copies the parsed port into the process-wide store for the length of this run. When no
        // -port is given nothing is written, and the default port applies.
        g_option_store.WithLayersLocked([&port](common::SettingsLayers& layers) {
            if (port) layers.command_line["port"] = {common::SettingsValue{*port}};
        });
        InitMessageCapture capture;
        Outcome out;
        // The chain stops at the first step that fails, so later steps add no errors of their own.
        // The order matters: the peer options are judged against the networks and proxies set up
        // by the first two steps.
        out.ok = InitReachableNetworks(args) && InitProxies(args) && init::ReadBindOptions(args, out.options) &&
                 init::ReadPeerOptions(args, out.options);
        out.errors = capture.errors;
        out.warnings = capture.warnings;
        // Takes the port out again so that the next run starts without it. Erasing a key that was
        // never set does nothing.
        g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.command_line.erase("port"); });
        return out;
    }
};

TEST_F(ConnmanOptions, BindValuesBecomeBindAndOnionBindLists)
{
    // Regtest listens on 18444 and its onion binds default to one port higher.
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> binds, onion_binds;
        bool wildcard;
        std::vector<std::string> warnings;
        std::string onion_target;
    };
    // Shared by the two warnings, which differ only in the option named in front of it.
    const std::string bad_port_text{" request to listen on port 25. This port is considered \"bad\" and thus it is "
                                    "unlikely that any peer will connect to it. See doc/p2p-bad-ports.md for details "
                                    "and a full list."};
    // Without -bind the node listens on the wildcard address and adds an onion bind one port above
    // its own: 18445 by default, 26 with -port=25. A plain -bind turns both off, and the onion
    // target falls back to that address. With any onion bind present the target is the onion one,
    // even beside a plain bind. A port written in the value wins over -port, and the bad-port
    // warning names -bind when that option led to the listening address.
    const std::vector<Case> cases{
        {{}, {}, {"127.0.0.1:18445"}, true, {}, "127.0.0.1:18445"},
        {{"-bind=127.0.0.1"}, {"127.0.0.1:18444"}, {}, false, {}, "127.0.0.1:18444"},
        {{"-bind=127.0.0.1=onion"}, {}, {"127.0.0.1:18445"}, false, {}, "127.0.0.1:18445"},
        {{"-bind=127.0.0.1=onion", "-bind=127.0.0.1"}, {"127.0.0.1:18444"}, {"127.0.0.1:18445"}, false, {}, "127.0.0.1:18445"},
        {{"-bind=127.0.0.1:4000=onion", "-bind=[::1]:4001"}, {"[::1]:4001"}, {"127.0.0.1:4000"}, false, {}, "127.0.0.1:4000"},
        {{"-port=5000", "-bind=127.0.0.1=onion"}, {}, {"127.0.0.1:5001"}, false, {}, "127.0.0.1:5001"},
        {{"-bind=0.0.0.0", "-port=25"}, {"0.0.0.0:25"}, {}, false, {"-bind" + bad_port_text}, "0.0.0.0:25"},
        {{"-port=25"}, {}, {"127.0.0.1:26"}, true, {"-port" + bad_port_text}, "127.0.0.1:26"},
        // -port does not choose the listening port once -whitebind is given.
        {{"-port=25", "-whitebind=127.0.0.1:5000"}, {}, {"127.0.0.1:26"}, false, {}, "127.0.0.1:26"},
    };
    for (const Case& c : cases) {
        const Outcome out{Run(c.words)};
        // The first case has no words, and front() on an empty vector is undefined.
        const std::string label{c.words.empty() ? "(none)" : c.words.front()};
        EXPECT_TRUE(out.ok) << label;
        EXPECT_EQ(Texts(out.options.bind_addresses), c.binds) << label;
        EXPECT_EQ(Texts(out.options.onion_bind_addresses), c.onion_binds) << label;
        EXPECT_EQ(out.options.bind_wildcard, c.wildcard) << label;
        EXPECT_EQ(out.warnings, c.warnings) << label;
        EXPECT_EQ(init::OnionServiceTarget(out.options).FormatAddrPort(), c.onion_target) << label;
    }
}

TEST_F(ConnmanOptions, EachStartupErrorOfTheConnectionOptions)
{
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"-bind=127.0.0.1=tor"}, "Cannot resolve -bind address: '127.0.0.1=tor'"},
        {{"-bind=127.0.0.1="}, "Cannot resolve -bind address: '127.0.0.1='"},
        // Bind addresses are never looked up by name.
        {{"-bind=localhost"}, "Cannot resolve -bind address: 'localhost'"},
        {{"-whitebind=127.0.0.1"}, "Need to specify a port with -whitebind: '127.0.0.1'"},
        {{"-whitelist=bogus@127.0.0.1"}, "Invalid P2P permission: 'bogus'"},
        {{"-bind=127.0.0.1:5000", "-whitebind=127.0.0.1:5000"},
         "Duplicate binding configuration for address 127.0.0.1:5000. Please check your -bind, -bind=...=onion and "
         "-whitebind settings."},
        {{"-bind=127.0.0.1:18445", "-bind=127.0.0.1=onion"},
         "Duplicate binding configuration for address 127.0.0.1:18445. Please check your -bind, -bind=...=onion and "
         "-whitebind settings."},
        {{"-privatebroadcast", "-onlynet=ipv4"},
         "Private broadcast of own transactions requested (-privatebroadcast), but none of Tor or I2P networks is "
         "reachable"},
        {{"-privatebroadcast", "-connect=0"},
         "Private broadcast of own transactions requested (-privatebroadcast), but -connect is also configured. They "
         "are incompatible because the private broadcast needs to open new connections to randomly chosen Tor or I2P "
         "peers. Consider using -maxconnections=0 -addnode=... instead"},
        {{"-onlynet=i2p"}, "Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"},
    };
    for (const Case& c : cases) {
        const Outcome out{Run(c.words)};
        EXPECT_FALSE(out.ok) << c.words.front();
        // Compares the whole list, so a second message after the first error would fail the case
        // as well.
        EXPECT_EQ(out.errors, std::vector<std::string>{c.error}) << c.words.front();
    }
}

TEST_F(ConnmanOptions, ConnectWhitelistAndPrivateBroadcastSettings)
{
    {
        // -connect=0 and -noconnect stop automatic connections and name none.
        for (const char* word : {"-connect=0", "-noconnect"}) {
            const Outcome out{Run({word, "-seednode=10.0.0.1"})};
            ASSERT_TRUE(out.ok) << word;
            EXPECT_FALSE(out.options.outbound_from_addrman) << word;
            EXPECT_TRUE(out.options.specified_outbound.empty()) << word;
            // Seed nodes are kept even though automatic connections are off.
            EXPECT_EQ(out.options.seed_nodes, std::vector<std::string>{"10.0.0.1"});
        }
        const Outcome out{Run({"-connect=10.0.0.1", "-connect=10.0.0.2:5"})};
        ASSERT_TRUE(out.ok);
        EXPECT_FALSE(out.options.outbound_from_addrman);
        // The names are stored as typed, so the first gets no port added. The extra parentheses
        // keep the preprocessor from splitting the macro's arguments at the comma inside the
        // braces.
        EXPECT_EQ(out.options.specified_outbound, (std::vector<std::string>{"10.0.0.1", "10.0.0.2:5"}));
        EXPECT_TRUE(Run({}).options.outbound_from_addrman);
    }
    {
        const Outcome out{Run({"-whitelist=10.0.0.0/8", "-whitelist=out,noban@10.1.0.0/16", "-whitelist=in,out,relay@10.2.0.0/16"})};
        ASSERT_TRUE(out.ok) << testing::PrintToString(out.errors);
        ASSERT_EQ(out.options.inbound_whitelist.size(), 2U);
        ASSERT_EQ(out.options.outbound_whitelist.size(), 2U);
        EXPECT_EQ(out.options.inbound_whitelist[0].m_subnet.FormatSubnet(), "10.0.0.0/8");
        EXPECT_EQ(out.options.inbound_whitelist[1].m_subnet.FormatSubnet(), "10.2.0.0/16");
        EXPECT_EQ(out.options.outbound_whitelist[0].m_subnet.FormatSubnet(), "10.1.0.0/16");
    }
    {
        EXPECT_TRUE(Run({"-i2pacceptincoming=0"}).ok);
        // Only the inbound flag changes; the run itself succeeds without any I2P proxy being set.
        EXPECT_FALSE(Run({"-i2pacceptincoming=0"}).options.accept_i2p_inbound);
        EXPECT_TRUE(Run({}).options.accept_i2p_inbound);
    }
    {
        // Onion may still become reachable through the Tor control connection.
        const Outcome out{Run({"-privatebroadcast"})};
        EXPECT_TRUE(out.ok);
        EXPECT_TRUE(out.warnings.empty());
        const Outcome unrandomized{Run({"-privatebroadcast", "-proxyrandomize=0"})};
        EXPECT_TRUE(unrandomized.ok);
        ASSERT_EQ(unrandomized.warnings.size(), 1U);
        // rfind with position 0 can match only at the start, so a result of 0 means the warning
        // begins with this text.
        EXPECT_EQ(unrandomized.warnings[0].rfind("Private broadcast of own transactions requested (-privatebroadcast) "
                                                 "and -proxyrandomize is disabled.",
                                                 0),
                  0U);
        // I2P alone is enough for private broadcast. The -i2psam value is needed, because
        // -onlynet=i2p without it is one of the startup errors tested above.
        EXPECT_TRUE(Run({"-privatebroadcast", "-onlynet=i2p", "-i2psam=127.0.0.1"}).ok);
    }
}

} // namespace
