/*
 * Feeds command-line words through the network option steps and checks what they leave behind:
 * error texts, proxy slots, reachable networks, the user agent and the local addresses. Run does
 * the work for each case: it resets the global state, parses the words, runs the steps and returns
 * the result with the captured errors. The tests then read the globals directly or through the
 * small lookup helpers. Those globals hold only what the latest Run left, so checks on them must
 * come before the next Run.
 */
#include <init.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <net_settings.h>
#include <netbase.h>
#include <test/util/args_test_util.h>
#include <test/util/init_test_util.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Runs the network steps in start-up order on a fresh store and fresh
// connection-layer settings; host names never reach a resolver.
class NetworkOptions : public OfflineNetworkTest
{
protected:
    // Clears the globals after the last Run of a test as well, so that other tests in the same
    // process don't inherit its proxies or addresses.
    void TearDown() override
    {
        OfflineNetworkTest::TearDown();
        Reset();
    }

    static void Reset()
    {
        g_reachable_networks.Reset();
        ClearAllProxies();
        ClearLocalAddresses();
        g_user_agent.clear();
    }

    struct Outcome {
        bool ok;
        std::vector<std::string> errors;
    };

    // The && chain stops at the first step that fails, so after a failure the globals may be only
    // partly set. Tests that read them therefore assert ok first.
    Outcome Run(const std::vector<std::string>& words)
    {
        Reset();
        ArgsManager args;
        RegisterNodeOptions(args, false);
        // EXPECT rather than ASSERT, because the fatal gtest macros can't be used in a function
        // that returns a value.
        EXPECT_EQ(ParseWords(args, words), "");
        InitMessageCapture capture;
        const bool ok{ValidateAddressOptions(args) && InitReachableNetworks(args) && CheckBindOptions(args) &&
                      InitUserAgent(args) && CheckDnsSeedOption(args) && InitProxies(args) &&
                      InitExternalAddresses(args) && InitI2POptions(args)};
        // Ties the two results together for each run: a step that fails without a message, or
        // reports an error and still returns true, is caught here.
        EXPECT_EQ(ok, capture.errors.empty());
        return {ok, capture.errors};
    }

    // An empty string means that the lookup found no proxy for the network.
    static std::string ProxyText(Network net)
    {
        Proxy proxy;
        return LookupProxyForNetwork(net, proxy) ? proxy.m_endpoint.FormatAddrPort() : "";
    }
    // False both for a proxy without isolation and for no proxy at all, so a false result says
    // something only beside a ProxyText check that the slot is filled.
    static bool Isolated(Network net)
    {
        Proxy proxy;
        return LookupProxyForNetwork(net, proxy) && proxy.m_stream_isolation;
    }
    static std::string NameProxyText()
    {
        Proxy proxy;
        return GetHostNameProxy(proxy) ? proxy.m_endpoint.FormatAddrPort() : "";
    }
};

TEST_F(NetworkOptions, EachErrorOfTheEdgeCases)
{
    struct Case {
        std::vector<std::string> words;
        std::string error; // empty: passes
    };
    // The frame around the comment takes 19 characters, which leaves 256 - 19 = 237 for the
    // comment itself. That case passes at exactly 256, and one more 'a' gives the 257 quoted in
    // the error. The parentheses matter: braces would select the initializer-list constructor.
    const std::string uncomment(256 - std::string{"/Wendrik:31.1.12()/"}.size(), 'a');
    // Limits are tested from both sides where possible, such as port 65535 against 65536. The
    // texts must match exactly, including the quoted value.
    const std::vector<Case> cases{
        {{"-port=0"}, "Invalid port specified in -port: '0'"},
        {{"-port=65536"}, "Invalid port specified in -port: '65536'"},
        {{"-port=+1"}, "Invalid port specified in -port: '+1'"},
        {{"-port=12a"}, "Invalid port specified in -port: '12a'"},
        {{"-port= 12"}, "Invalid port specified in -port: ' 12'"},
        {{"-port=65535"}, ""},
        {{"-rpcport=0"}, "Invalid port specified in -rpcport: '0'"},
        {{"-bind=127.0.0.1:4000=onion"}, ""},
        {{"-rpcbind=127.0.0.1:4001=onion"}, "Invalid port specified in -rpcbind: '127.0.0.1:4001=onion'"},
        {{"-bind=[::1]:0"}, "Invalid port specified in -bind: '[::1]:0'"},
        {{"-zmqpubrawtx=1.2.3.4:99999"}, "Invalid port specified in -zmqpubrawtx: '1.2.3.4:99999'"},
        {{"-torcontrol=127.0.0.1:9051"}, ""},
        {{"-onlynet=bogus"}, "Unknown network specified in -onlynet: 'bogus'"},
        {{"-onlynet=cjdns"}, "Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided"},
        {{"-onlynet=cjdns", "-cjdnsreachable"}, ""},
        {{"-uacomment=ok comment"}, ""},
        {{"-uacomment=bad/comment"}, "User Agent comment (bad/comment) contains unsafe characters."},
        {{"-uacomment=" + uncomment}, ""},
        {{"-uacomment=" + uncomment + "a"},
         "Total length of network version string (257) exceeds maximum length (256). Reduce the number or size of "
         "uacomments."},
        {{"-onlynet=ipv4", "-dnsseed=1"}, ""},
        {{"-onlynet=onion", "-dnsseed=1"},
         "Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids connections to IPv4/IPv6"},
        {{"-onlynet=onion"}, ""},
        {{"-proxy=127.0.0.1:9050="}, "Invalid -proxy address or hostname, ends with '=': '127.0.0.1:9050='"},
        {{"-proxy=no.such.host", "-dns=0"}, "Invalid -proxy address or hostname: 'no.such.host'"},
        {{"-proxy=0.0.0.0:9050"}, "Invalid -proxy address or hostname: '0.0.0.0:9050'"},
        {{"-proxy=127.0.0.1:9050=carrierpigeon"}, "Unrecognized network in -proxy='127.0.0.1:9050=carrierpigeon': 'carrierpigeon'"},
        {{"-onlynet=onion", "-onion=0"},
         "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is "
         "explicitly forbidden: -onion=0"},
        {{"-onlynet=onion", "-listenonion=0"},
         "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is not "
         "provided: none of -proxy, -onion or -listenonion is given"},
        {{"-onlynet=onion", "-listenonion=0", "-proxy=127.0.0.1:9050"}, ""},
        {{"-onion=no.such.host"}, "Invalid -onion address or hostname: 'no.such.host'"},
        {{"-externalip=1.2.3.4"}, ""},
        {{"-externalip=no.such.host"}, "Cannot resolve -externalip address: 'no.such.host'"},
        {{"-i2psam=127.0.0.1:7656"}, ""},
        {{"-i2psam=no.such.host"}, "Invalid -i2psam address or hostname: 'no.such.host'"},
        {{"-onlynet=i2p"}, "Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"},
        {{"-onlynet=i2p", "-i2psam=127.0.0.1"}, ""},
    };
    for (const Case& c : cases) {
        const Outcome outcome{Run(c.words)};
        // Prints only the first word, so each case needs at least one, and cases that share it
        // look alike in a failure message.
        EXPECT_EQ(outcome.ok, c.error.empty()) << c.words[0];
        // Compares the whole list, so a second message fails the case even if the expected one is
        // present.
        EXPECT_EQ(outcome.errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error})
            << c.words[0];
    }
}

TEST_F(NetworkOptions, ProxySlotsFollowTheNetworkSuffix)
{
    // The suffix limits the proxy to IPv4, but host name lookups get it too.
    ASSERT_TRUE(Run({"-proxy=127.0.0.1:9050=ipv4"}).ok);
    EXPECT_EQ(ProxyText(NET_IPV4), "127.0.0.1:9050");
    EXPECT_EQ(NameProxyText(), "127.0.0.1:9050");
    EXPECT_EQ(ProxyText(NET_IPV6), "");
    EXPECT_EQ(ProxyText(NET_ONION), "");
    EXPECT_EQ(ProxyText(NET_CJDNS), "");

    // For the same network the later word wins, and 0 empties both the IPv4 slot and the name
    // proxy.
    ASSERT_TRUE(Run({"-proxy=127.0.0.1:9050=ipv4", "-proxy=0=ipv4"}).ok);
    EXPECT_EQ(ProxyText(NET_IPV4), "");
    EXPECT_EQ(NameProxyText(), "");

    // The value without a suffix fills the slots that no suffixed value claims, here IPv4 and
    // onion, and gets port 9050. The name proxy follows the IPv6 entry, not the cjdns one given
    // last. The spelling "IPv6" shows that case is ignored.
    ASSERT_TRUE(Run({"-proxy=127.0.0.2", "-proxy=[::1]:7000=IPv6", "-proxy=127.0.0.3:1=cjdns"}).ok);
    EXPECT_EQ(ProxyText(NET_IPV4), "127.0.0.2:9050");
    EXPECT_EQ(ProxyText(NET_IPV6), "[::1]:7000");
    EXPECT_EQ(NameProxyText(), "[::1]:7000");
    EXPECT_EQ(ProxyText(NET_ONION), "127.0.0.2:9050");
    EXPECT_EQ(ProxyText(NET_CJDNS), "127.0.0.3:1");
    // Isolation is on when -proxyrandomize is not given.
    EXPECT_TRUE(Isolated(NET_IPV4));

    // The help offers "tor" for the onion proxy; "onion" stays accepted.
    for (const char* name : {"tor", "onion", "TOR"}) {
        ASSERT_TRUE(Run({std::string{"-proxy=127.0.0.1:9150="} + name, "-proxyrandomize=0"}).ok) << name;
        EXPECT_EQ(ProxyText(NET_ONION), "127.0.0.1:9150") << name;
        EXPECT_FALSE(Isolated(NET_ONION)) << name;
        EXPECT_EQ(ProxyText(NET_IPV4), "") << name;
        EXPECT_TRUE(g_reachable_networks.Contains(NET_ONION)) << name;
    }

    // -onion overrides the onion slot of -proxy; -noonion empties it.
    ASSERT_TRUE(Run({"-proxy=127.0.0.1:9050", "-onion=127.0.0.5"}).ok);
    EXPECT_EQ(ProxyText(NET_ONION), "127.0.0.5:9050");
    ASSERT_TRUE(Run({"-proxy=127.0.0.1:9050", "-noonion"}).ok);
    EXPECT_EQ(ProxyText(NET_ONION), "");
    // Without a proxy the onion network is also unreachable, even though -proxy was given.
    EXPECT_FALSE(g_reachable_networks.Contains(NET_ONION));
}

TEST_F(NetworkOptions, ReachableNetworks)
{
    ASSERT_TRUE(Run({}).ok);
    EXPECT_TRUE(g_reachable_networks.Contains(NET_IPV4));
    EXPECT_TRUE(g_reachable_networks.Contains(NET_IPV6));
    EXPECT_FALSE(g_reachable_networks.Contains(NET_CJDNS));
    EXPECT_FALSE(g_reachable_networks.Contains(NET_ONION)); // no proxy yet; Tor control may add one
    EXPECT_FALSE(g_reachable_networks.Contains(NET_I2P));

    ASSERT_TRUE(Run({"-onlynet=cjdns", "-cjdnsreachable"}).ok);
    for (Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P}) EXPECT_FALSE(g_reachable_networks.Contains(net)) << net;
    EXPECT_TRUE(g_reachable_networks.Contains(NET_CJDNS));

    ASSERT_TRUE(Run({"-cjdnsreachable"}).ok);
    EXPECT_TRUE(g_reachable_networks.Contains(NET_CJDNS));

    // The run succeeds although no onion proxy is set yet, so onion stays unreachable.
    ASSERT_TRUE(Run({"-onlynet=onion"}).ok);
    EXPECT_FALSE(g_reachable_networks.Contains(NET_IPV4));
    EXPECT_FALSE(g_reachable_networks.Contains(NET_ONION));

    ASSERT_TRUE(Run({"-onlynet=i2p", "-i2psam=127.0.0.1"}).ok);
    EXPECT_TRUE(g_reachable_networks.Contains(NET_I2P));
    // The port was left out above, so 7656 is filled in.
    EXPECT_EQ(ProxyText(NET_I2P), "127.0.0.1:7656");
    EXPECT_FALSE(Isolated(NET_I2P));
}

TEST_F(NetworkOptions, UserAgentAndManualAddresses)
{
    ASSERT_TRUE(Run({}).ok);
    // Without comments the parentheses are dropped too; several comments are joined with "; ".
    EXPECT_EQ(g_user_agent, "/Wendrik:31.1.12/");
    ASSERT_TRUE(Run({"-uacomment=one", "-uacomment=two 2"}).ok);
    EXPECT_EQ(g_user_agent, "/Wendrik:31.1.12(one; two 2)/");

    ASSERT_TRUE(Run({"-externalip=1.2.3.4", "-externalip=5.6.7.8:99"}).ok);
    const auto locals{CopyLocalAddresses()};
    ASSERT_EQ(locals.size(), 2u);
    // Without a port the node's listening port (the regtest default here) applies.
    EXPECT_EQ(locals.begin()->first.FormatAddrPort(), "1.2.3.4:18444");
    EXPECT_EQ(locals.begin()->second, LOCAL_MANUAL);
    EXPECT_EQ(std::next(locals.begin())->first.FormatAddrPort(), "5.6.7.8:99");
}

} // namespace
