/*
 * Exercises the network RPC commands and the JSON builders behind them, comparing results, error
 * codes and messages exactly. Fixture tests send a method name and JSON text through the command
 * table to a hand-built node context, then look at the reply or at what a later command reports.
 * The plain tests at the end call the builders directly with filled-in records. Clock, chain
 * choice, option store, proxies and reachable networks are process-wide, so a test that changes
 * one has to put it back for those that run after it. Expected times are offsets from one fixed
 * mocked second.
 */
#include <rpc/net.h>

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <net.h>
#include <netbase.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <test/util/args_test_util.h>
#include <test/util/rpc_call.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

namespace {

// Mocked "now" of each fixture test, in seconds. Expected ban ends and address times are written
// relative to it, so a 3600 second ban must end at 1700003600.
constexpr int64_t T0{1'700'000'000};
// Both a unit for times and the default ban length handed to the ban manager in SetUp, which is
// why a ban without a duration is expected to end at T0 + DAY.
constexpr int64_t DAY{86400};

using BanList = std::vector<std::pair<std::string, int64_t>>;

// A node context with address, ban and connection managers (never started)
// behind a table holding the network commands.
class RpcNetTest : public testing::Test
{
protected:
    // Builds the managers in dependency order: the address manager takes a reference to the group
    // manager, and the connection manager takes references to both. The clock is mocked before
    // they exist, so nothing they record carries the real time.
    void SetUp() override
    {
        // The warmup state belongs to the process, not to the fixture, so it is ended by the first
        // test that finds it still on and left alone afterwards.
        if (InWarmup()) EndWarmup();
        SelectChainParams(ChainKind::REGTEST);
        SetMockTimeSeconds(T0);
        node.netgroupman = std::make_unique<NetGroupManager>(NetGroupManager::WithoutAsmap());
        // Deterministic mode makes the placement of addresses in buckets repeatable from run to
        // run, which the collision test benefits from.
        node.addrman = std::make_unique<AddrMan>(*node.netgroupman, /*deterministic=*/true,
                                                 /*consistency_check_ratio=*/1);
        // The path has no extension; the list is stored beside it as banlist.json. The last
        // argument is the ban length used when setban gets no duration, or one that is zero or
        // negative.
        node.banman = std::make_unique<BanMan>(m_dir.path() / "banlist", nullptr, DAY);
        m_connman = std::make_unique<CConnman>(1, 2, *node.addrman, *node.netgroupman, CurrentChainParams());
        SetConnman(m_connman.get());
        AppendNetworkCommands(table);
    }
    // The context must let go of the connection manager before the members are destroyed:
    // m_connman owns it, and a context with an owning pointer would delete it a second time.
    // Setting the mock time to 0 returns the process to the real clock.
    void TearDown() override
    {
        SetConnman(nullptr);
        SetMockTimeSeconds(0);
    }

    // The context may own its connection manager or only point at it.
    void SetConnman(CConnman* connman) { test::SetUnowned(node.connman, connman); }

    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        return test::CallRpc(table, node, method, params);
    }
    // Returns the error object of a call that is expected to fail. A null result means that no
    // error was raised, which ExpectError relies on.
    UniValue ErrorOf(const std::string& method, const std::string& params = "[]")
    {
        return test::RpcErrorOf(table, node, method, params);
    }
    // Requires both code and message to match exactly. The ASSERT keeps at_key from running on a
    // null value when the call succeeded, but it only leaves this helper, so the calling test goes
    // on after such a failure.
    void ExpectError(const std::string& method, const std::string& params, int code, const std::string& message)
    {
        const UniValue error{ErrorOf(method, params)};
        ASSERT_FALSE(error.is_null()) << method << " " << params;
        EXPECT_EQ(error.at_key("code").AsInteger<int>(), code) << method << " " << params;
        EXPECT_EQ(error.at_key("message").get_str(), message) << method << " " << params;
    }
    // address -> banned_until of listbanned, in list order.
    BanList Bans()
    {
        BanList bans;
        const UniValue listed{Call("listbanned")};
        for (const UniValue& ban : listed.element_values()) {
            bans.emplace_back(ban.at_key("address").get_str(), ban.at_key("banned_until").AsInteger<int64_t>());
        }
        return bans;
    }

    // Declared first and therefore destroyed last, so the directory object outlives the context
    // and the ban manager that keeps its file there.
    ScratchDirectory m_dir{"rpc_net"};
    // Owns the connection manager; the context only refers to it through SetConnman, so a test can
    // detach it there and the object stays alive.
    std::unique_ptr<CConnman> m_connman;
    node::NodeContext node;
    CRPCTable table;
    test::RpcDocCheck doc_check;
};

// Runs each row against an empty ban list. A relative duration is added to the mocked now, with
// zero and negative values falling back to the default day, while a true third argument makes the
// number an absolute end time that must lie ahead of now.
TEST_F(RpcNetTest, SetbanDurationsAndAbsoluteTimes)
{
    struct Case {
        std::string params;
        // Zero can serve as the marker for refusal because no accepted row ends at time 0.
        int64_t until; // 0: refused with -8
    };
    // The value 4611686018427387904 is 2^62, and adding T0 to it still fits in 64 signed bits, so
    // it is kept exactly. Only the next row, with 2^63-1, has to be clamped. The fallback for zero
    // applies to relative durations alone: with the absolute flag, 0 is a moment in the past and
    // is refused.
    const Case cases[] = {
        {R"(["1.2.3.4", "add", 3600])", T0 + 3600},
        {R"(["1.2.3.4", "add"])", T0 + DAY},
        {R"(["1.2.3.4", "add", 0])", T0 + DAY},
        {R"(["1.2.3.4", "add", -5])", T0 + DAY},
        {R"(["1.2.3.4", "add", )" + std::to_string(T0 + 1) + ", true]", T0 + 1},
        {R"(["1.2.3.4", "add", 4611686018427387904])", T0 + (int64_t{1} << 62)},
        // now + 2^63-1 would overflow: the ban lasts until the end of time.
        {R"(["1.2.3.4", "add", 9223372036854775807])", std::numeric_limits<int64_t>::max()},
        {R"(["1.2.3.4", "add", 0, true])", 0},
        {R"(["1.2.3.4", "add", )" + std::to_string(T0 - 1) + ", true]", 0},
    };
    for (const Case& c : cases) {
        // Every row bans the same address, and a ban still in force would make the next setban
        // fail as already banned.
        Call("clearbanned");
        if (c.until == 0) {
            ExpectError("setban", c.params, RPC_INVALID_PARAMETER, "Error: Absolute timestamp is in the past");
            EXPECT_TRUE(Bans().empty());
            continue;
        }
        EXPECT_TRUE(Call("setban", c.params).is_null());
        // A single IPv4 address is stored and listed as a subnet of full length, hence the /32.
        EXPECT_EQ(Bans(), (BanList{{"1.2.3.4/32", c.until}})) << c.params;
        const UniValue ban{Call("listbanned").at_index(0)};
        EXPECT_EQ(ban.at_key("ban_created").AsInteger<int64_t>(), T0);
        // Duration is end minus creation. As the clock stands still during the test, the time
        // remaining equals it, even for the clamped row, where both are 2^63-1 minus T0.
        EXPECT_EQ(ban.at_key("ban_duration").AsInteger<int64_t>(), c.until - T0);
        EXPECT_EQ(ban.at_key("time_remaining").AsInteger<int64_t>(), c.until - T0);
    }
}

// Follows the difference between the two kinds of target. A plain address is refused if any banned
// subnet covers it, whereas a subnet is refused only if that same subnet is listed. Removal needs
// an exact entry in both cases.
TEST_F(RpcNetTest, SetbanAddressAndSubnetRules)
{
    // Host names are not looked up: only a literal address or subnet gets through. A prefix of 33
    // exceeds the 32 bits of an IPv4 address.
    ExpectError("setban", R"(["localhost", "add"])", RPC_CLIENT_INVALID_IP_OR_SUBNET, "Error: Invalid IP/Subnet");
    ExpectError("setban", R"(["1.2.3.4/33", "add"])", RPC_CLIENT_INVALID_IP_OR_SUBNET, "Error: Invalid IP/Subnet");

    // A subnet after one of its addresses is a new entry; an address inside a
    // banned subnet counts as banned and cannot be unbanned alone.
    Call("setban", R"(["192.168.0.6", "add"])");
    Call("setban", R"(["192.168.0.0/24", "add"])");
    Call("setban", R"(["[2a00::1]", "add"])");
    Call("setban", R"(["10.0.0.0/255.0.0.0", "add"])");
    EXPECT_EQ(Bans(), (BanList{{"10.0.0.0/8", T0 + DAY},
                            {"192.168.0.0/24", T0 + DAY},
                            {"192.168.0.6/32", T0 + DAY},
                            {"2a00::1/128", T0 + DAY}}));
    ExpectError("setban", R"(["192.168.0.7", "add"])", RPC_CLIENT_NODE_ALREADY_ADDED, "Error: IP/Subnet already banned");
    ExpectError("setban", R"(["192.168.0.0/24", "add"])", RPC_CLIENT_NODE_ALREADY_ADDED,
                "Error: IP/Subnet already banned");
    const std::string unban_failed{"Error: Unban failed. Requested address/subnet was not previously manually banned."};
    ExpectError("setban", R"(["192.168.0.7", "remove"])", RPC_CLIENT_INVALID_IP_OR_SUBNET, unban_failed);
    EXPECT_TRUE(Call("setban", R"(["192.168.0.0/24", "remove"])").is_null());
    EXPECT_TRUE(Call("setban", R"(["192.168.0.6", "remove"])").is_null());
    ExpectError("setban", R"(["192.168.0.6", "remove"])", RPC_CLIENT_INVALID_IP_OR_SUBNET, unban_failed);
    EXPECT_EQ(Bans().size(), 2U);
}

// Separates being listed from being in force. At the exact second of its end a ban is still listed
// with 0 seconds left but no longer blocks a new one; one second later listing sweeps it away.
TEST_F(RpcNetTest, ExpiredBansLeaveTheListAndMayBeRenewedOrRemoved)
{
    Call("setban", R"(["1.2.3.4", "add", 100])");
    Call("setban", R"(["5.6.7.8", "add", 200])");
    SetMockTimeSeconds(T0 + 100); // the first expires in this second: still listed, nothing remains
    const UniValue listed{Call("listbanned")};
    ASSERT_EQ(listed.element_count(), 2U);
    EXPECT_EQ(listed.at_index(0).at_key("time_remaining").AsInteger<int64_t>(), 0);
    // No longer in force: a new ban of it is accepted and replaces it.
    EXPECT_TRUE(Call("setban", R"(["1.2.3.4", "add", 50])").is_null());
    // The renewed ban counts from the current mock time, T0 + 100 + 50, and takes the place of the
    // old entry, so there are still two.
    EXPECT_EQ(Bans(), (BanList{{"1.2.3.4/32", T0 + 150}, {"5.6.7.8/32", T0 + 200}}));

    // An expired entry still stored can be removed; listbanned sweeps the rest.
    SetMockTimeSeconds(T0 + 201);
    EXPECT_TRUE(Call("setban", R"(["5.6.7.8", "remove"])").is_null());
    EXPECT_TRUE(Bans().empty());
}

// Takes the managers out of the context one after another and checks that each command names the
// component it lacks. The ban commands have their own error code; a missing connection or address
// manager shares one code with differing messages.
TEST_F(RpcNetTest, BanCommandsWithoutTheirComponents)
{
    // An unknown command word is answered with the help text before the ban manager is looked for.
    node.banman.reset();
    JSONRPCRequest help_request;
    help_request.context = &node;
    const std::string help{table.HelpText("setban", help_request)};
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // It ensures the comparison below is made against real help text and not against an empty
    // string.
    ASSERT_EQ(help.rfind("setban \"subnet\" \"command\"", 0), 0U) << help;
    ExpectError("setban", R"(["1.2.3.4", "del"])", RPC_MISC_ERROR, help);
    for (const auto& [method, params] : {std::pair{"setban", R"(["1.2.3.4", "add"])"}, std::pair{"listbanned", "[]"},
                                         std::pair{"clearbanned", "[]"}}) {
        ExpectError(method, params, RPC_DATABASE_ERROR, "Error: Ban database not loaded");
    }
    // The connection manager was built over *node.addrman, so it is detached from the context
    // before that object is destroyed; no command can then reach it.
    SetConnman(nullptr);
    node.addrman.reset();
    for (const char* method : {"getconnectioncount", "getnettotals"}) {
        ExpectError(method, "[]", RPC_CLIENT_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
    }
    ExpectError("setnetworkactive", "[true]", RPC_CLIENT_P2P_DISABLED,
                "Error: Peer-to-peer functionality missing or disabled");
    for (const auto& [method, params] : {std::pair{"addpeeraddress", R"(["1.2.3.4", 18444])"},
                                         std::pair{"getaddrmaninfo", "[]"}, std::pair{"getrawaddrman", "[]"}}) {
        ExpectError(method, params, RPC_CLIENT_P2P_DISABLED, "Error: Address manager functionality missing or disabled");
    }
}

TEST_F(RpcNetTest, ClearbannedWritesTheListEvenWhenEmpty)
{
    const fs::path file{m_dir.path() / "banlist.json"};
    // Deleting a file that does not exist is no error, so the test need not know whether one was
    // written earlier. What counts is that clearbanned on an empty list creates it.
    fs::remove(file);
    EXPECT_TRUE(Call("clearbanned").is_null());
    EXPECT_TRUE(fs::exists(file));
    Call("setban", R"(["1.2.3.4", "add"])");
    Call("clearbanned");
    BanMan reloaded{m_dir.path() / "banlist", nullptr, DAY};
    EXPECT_FALSE(reloaded.IsAddressBanned(*ResolveHost("1.2.3.4", false)));
}

// The rows share one address manager and depend on their order: the second is refused because the
// first stored the same address and port. The counts at the end cover only the three successful
// rows.
TEST_F(RpcNetTest, AddpeeraddressResults)
{
    struct Case {
        std::string params;
        std::string error; // empty: success
    };
    const Case cases[] = {
        {R"(["1.2.3.4", 18444])", ""},
        {R"(["1.2.3.4", 18444])", "failed-adding-to-new"}, // known: takes no further slot
        {R"(["127.0.0.1", 18444])", "failed-adding-to-new"},
        {R"(["2.3.4.5", 18444, true])", ""},
        {R"(["[2001:db8:1::1]", 8338])", "failed-adding-to-new"}, // documentation range: not routable
        {R"(["2a00::1", 65535, false])", ""},
    };
    for (const Case& c : cases) {
        const UniValue result{Call("addpeeraddress", c.params)};
        EXPECT_EQ(result.at_key("success").as_bool(), c.error.empty()) << c.params;
        if (!c.error.empty()) {
            // The error key exists only on failure and comes before success in the reply.
            EXPECT_EQ(result.member_names(), (std::vector<std::string>{"error", "success"}));
            EXPECT_EQ(result.at_key("error").get_str(), c.error) << c.params;
        }
    }
    ExpectError("addpeeraddress", R"(["example.org", 18444])", RPC_CLIENT_INVALID_IP_OR_SUBNET, "Invalid IP address");
    // The port must fit 16 bits, so 65535 passes above while 65536 and -1 do not. A fraction is
    // refused with the same message.
    for (const char* port : {"65536", "-1", "1.5"}) {
        ExpectError("addpeeraddress", std::string{R"(["1.2.3.4", )"} + port + "]", RPC_MISC_ERROR,
                    "JSON integer out of range");
    }

    const UniValue info{Call("getaddrmaninfo")};
    EXPECT_EQ(info.member_names(), (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns", "all_networks"}));
    EXPECT_EQ(info.at_key("ipv4").serialize(), R"({"new":1,"tried":1,"total":2})");
    EXPECT_EQ(info.at_key("ipv6").serialize(), R"({"new":1,"tried":0,"total":1})");
    EXPECT_EQ(info.at_key("onion").serialize(), R"({"new":0,"tried":0,"total":0})");
    EXPECT_EQ(info.at_key("all_networks").serialize(), R"({"new":2,"tried":1,"total":3})");
}

TEST_F(RpcNetTest, AddpeeraddressCollisionInTheTriedTableLeavesTheAddressNew)
{
    // Addresses of one group share a few tried buckets, so a collision comes soon.
    for (int i = 1; i < 2000; ++i) {
        const std::string address{"1.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)};
        const UniValue result{Call("addpeeraddress", "[\"" + address + "\", 18444, true]")};
        if (result.at_key("success").as_bool()) continue;
        EXPECT_EQ(result.at_key("error").get_str(), "failed-adding-to-tried");
        const UniValue ipv4{Call("getaddrmaninfo").at_key("ipv4")};
        EXPECT_EQ(ipv4.at_key("new").AsInteger<int>(), 1);
        // All i - 1 earlier additions succeeded, or the loop would have ended sooner, so they make
        // up the tried table and the current address is the single new one.
        EXPECT_EQ(ipv4.at_key("tried").AsInteger<int>(), i - 1);
        return;
    }
    FAIL() << "no tried-table collision";
}

// Each table is an object whose keys have the form bucket/position. The test splits the key and
// checks the two numbers against the table sizes: 1024 buckets for new, 256 for tried, 64
// positions in either.
TEST_F(RpcNetTest, GetrawaddrmanListsSlotsOfBothTables)
{
    EXPECT_EQ(Call("getrawaddrman").serialize(), R"({"new":{},"tried":{}})");
    Call("addpeeraddress", R"(["1.2.3.4", 18444])");
    Call("addpeeraddress", R"(["5.6.7.8", 8338, true])");
    const UniValue raw{Call("getrawaddrman")};
    ASSERT_EQ(raw.at_key("new").element_count(), 1U);
    ASSERT_EQ(raw.at_key("tried").element_count(), 1U);
    // The loop variable named table hides the fixture's command table here, so the raw listing is
    // fetched before the loop.
    for (const auto& [table, address, port] : {std::tuple{"new", "1.2.3.4", 18444}, std::tuple{"tried", "5.6.7.8", 8338}}) {
        const std::string key{raw.at_key(table).member_names()[0]};
        const size_t slash{key.find('/')};
        ASSERT_NE(slash, std::string::npos) << key;
        const int bucket{std::stoi(key.substr(0, slash))};
        const int position{std::stoi(key.substr(slash + 1))};
        EXPECT_LT(bucket, std::string{table} == "new" ? 1024 : 256);
        EXPECT_LT(position, 64);
        const UniValue entry{raw.at_key(table).at_index(0)};
        EXPECT_EQ(entry.member_names(), (std::vector<std::string>{"address", "port", "services", "time", "network",
                                                                   "source", "source_network"}));
        EXPECT_EQ(entry.at_key("address").get_str(), address);
        EXPECT_EQ(entry.at_key("port").AsInteger<int>(), port);
        // 9 is NODE_NETWORK (1) plus NODE_WITNESS (8), which addpeeraddress sets on the addresses
        // it stores.
        EXPECT_EQ(entry.at_key("services").AsInteger<int>(), 9);
        EXPECT_EQ(entry.at_key("time").AsInteger<int64_t>(), T0);
        EXPECT_EQ(entry.at_key("network").get_str(), "ipv4");
        // An address added by this command is recorded as its own source.
        EXPECT_EQ(entry.at_key("source").get_str(), address);
    }
}

TEST_F(RpcNetTest, TrafficAndNetworkSwitchWithoutPeers)
{
    EXPECT_EQ(Call("getconnectioncount").AsInteger<int>(), 0);
    const UniValue totals{Call("getnettotals")};
    EXPECT_EQ(totals.at_key("totalbytesrecv").AsInteger<int>(), 0);
    EXPECT_EQ(totals.at_key("totalbytessent").AsInteger<int>(), 0);
    // The wall clock, not the mock time.
    EXPECT_GT(totals.at_key("timemillis").AsInteger<int64_t>(), (T0 + 30 * DAY) * 1000);
    // A target of 0 means no limit, so historical blocks are served and the remaining bytes and
    // time are reported as 0 although nothing is used up.
    EXPECT_EQ(totals.at_key("uploadtarget").serialize(),
              R"({"timeframe":86400,"target":0,"target_reached":false,"serve_historical_blocks":true,)"
              R"("bytes_left_in_cycle":0,"time_left_in_cycle":0})");
    // A target whose first cycle has not begun: the whole day is left, and
    // the reserve for recent blocks exceeds a small target.
    CConnman::Options options;
    options.upload_target = 10'000'000;
    m_connman->ApplyOptions(options);
    EXPECT_EQ(Call("getnettotals").at_key("uploadtarget").serialize(),
              R"({"timeframe":86400,"target":10000000,"target_reached":false,"serve_historical_blocks":false,)"
              R"("bytes_left_in_cycle":10000000,"time_left_in_cycle":86400})");

    // The command answers with the state after the call, so switching off gives false, and
    // repeating it changes nothing.
    EXPECT_FALSE(Call("setnetworkactive", "[false]").as_bool());
    EXPECT_FALSE(m_connman->NetworkActive());
    EXPECT_FALSE(Call("setnetworkactive", "[false]").as_bool());
    EXPECT_TRUE(Call("setnetworkactive", "[true]").as_bool());
}

TEST_F(RpcNetTest, SinglePeerCommandErrorsWithoutPeers)
{
    struct Case {
        const char* method;
        std::string params;
        int code;
        std::string message;
    };
    // An empty address counts as not given when a node id is present, so ["", 5] searches by id,
    // but alone it is still searched for and not found. Message types may have up to 12
    // characters. Hex of odd length or with other letters is refused, while empty data and "00 11"
    // with its space parse and fail only for want of a peer.
    const Case cases[] = {
        {"disconnectnode", "[]", RPC_INVALID_PARAMS, "Only one of address and nodeid should be provided."},
        {"disconnectnode", R"(["1.2.3.4:18444", 5])", RPC_INVALID_PARAMS,
         "Only one of address and nodeid should be provided."},
        {"disconnectnode", R"([""])", RPC_CLIENT_NODE_NOT_CONNECTED, "Node not found in connected nodes"},
        {"disconnectnode", R"(["", 5])", RPC_CLIENT_NODE_NOT_CONNECTED, "Node not found in connected nodes"},
        {"disconnectnode", R"(["1.2.3.4:18444"])", RPC_CLIENT_NODE_NOT_CONNECTED, "Node not found in connected nodes"},
        {"sendmsgtopeer", R"([0, "abcdefghijklm", ""])", RPC_INVALID_PARAMETER,
         "Error: msg_type too long, max length is 12"},
        {"sendmsgtopeer", R"([0, "abcdefghijkl", "abc"])", RPC_INVALID_PARAMETER, "Error parsing input for msg"},
        {"sendmsgtopeer", R"([0, "abcdefghijkl", "zz"])", RPC_INVALID_PARAMETER, "Error parsing input for msg"},
        {"sendmsgtopeer", R"([0, "abcdefghijkl", ""])", RPC_MISC_ERROR, "Error: Could not send message to peer"},
        {"sendmsgtopeer", R"([7, "ping", "00 11"])", RPC_MISC_ERROR, "Error: Could not send message to peer"},
    };
    for (const Case& c : cases) ExpectError(c.method, c.params, c.code, c.message);
    // The argument checks come before the connection manager is needed.
    SetConnman(nullptr);
    // The 13-letter type is reported even with no manager present. The disconnectnode arguments
    // below are valid, so that call gets as far as needing the manager.
    ExpectError("sendmsgtopeer", R"([0, "abcdefghijklm", ""])", RPC_INVALID_PARAMETER,
                "Error: msg_type too long, max length is 12");
    ExpectError("disconnectnode", R"(["", 1])", RPC_CLIENT_P2P_DISABLED,
                "Error: Peer-to-peer functionality missing or disabled");
}

// Walks the list of manually added peers through adding, listing and removing, then tries
// addconnection. The steps build on one another, since later counts depend on what earlier
// commands left in the list.
TEST_F(RpcNetTest, ManualPeerListAndTestConnections)
{
    JSONRPCRequest help_request;
    help_request.context = &node;
    // Command words are case-sensitive, so "ADD" is unknown and gets the help text.
    ExpectError("addnode", R"(["1.2.3.4", "ADD"])", RPC_MISC_ERROR, table.HelpText("addnode", help_request));
    EXPECT_EQ(Call("getaddednodeinfo").serialize(), "[]");
    ExpectError("getaddednodeinfo", R"(["1.2.3.4"])", RPC_CLIENT_NODE_NOT_ADDED, "Error: Node has not been added.");

    // This manager offers no encrypted transport.
    for (const char* command : {"add", "remove", "onetry"}) {
        ExpectError("addnode", std::string{R"(["1.2.3.4", ")"} + command + R"(", true])", RPC_INVALID_PARAMETER,
                    "Error: v2transport requested but not enabled (see -v2transport)");
    }
    // The default port written out is the same peer for adding, another text for removing.
    EXPECT_TRUE(Call("addnode", R"(["1.2.3.4", "add"])").is_null());
    ExpectError("addnode", R"(["1.2.3.4:18444", "add"])", RPC_CLIENT_NODE_ALREADY_ADDED, "Error: Node already added");
    ExpectError("addnode", R"(["1.2.3.4:18444", "remove"])", RPC_CLIENT_NODE_NOT_ADDED,
                "Error: Node could not be removed. It has not been added previously.");
    EXPECT_TRUE(Call("addnode", R"(["example.org", "add", false])").is_null());
    EXPECT_EQ(Call("getaddednodeinfo").serialize(),
              R"([{"addednode":"1.2.3.4","connected":false,"addresses":[]},)"
              R"({"addednode":"example.org","connected":false,"addresses":[]}])");
    EXPECT_EQ(Call("getaddednodeinfo", R"(["example.org"])").element_count(), 1U);
    EXPECT_TRUE(Call("addnode", R"(["1.2.3.4", "remove"])").is_null());
    // A one-off attempt while the network is off does nothing and is not listed.
    m_connman->SetNetworkActive(false);
    EXPECT_TRUE(Call("addnode", R"(["5.6.7.8", "onetry"])").is_null());
    EXPECT_EQ(Call("getaddednodeinfo").element_count(), 1U);

    ExpectError("addconnection", R"(["1.2.3.4:18444", "inbound", false])", RPC_INVALID_PARAMETER,
                table.HelpText("addconnection", help_request));
    // JSON turns the \t into a tab, and the blanks around the connection type are ignored. The
    // word is thus accepted as feeler and the call moves on to the transport check.
    ExpectError("addconnection", R"(["1.2.3.4:18444", " feeler\t", true])", RPC_INVALID_PARAMETER,
                "Error: Adding v2transport connections requires -v2transport init flag to be set.");
    // A manager that was never started has no outbound slot to give.
    ExpectError("addconnection", R"(["1.2.3.4:18444", " feeler\t", false])", RPC_CLIENT_NODE_CAPACITY_REACHED,
                "Error: Already at capacity for specified connection type.");
    SelectChainParams(ChainKind::MAIN);
    // The chain is checked before the connection type, otherwise "nonsense" would produce the help
    // text as "inbound" did above.
    ExpectError("addconnection", R"(["1.2.3.4:8338", "nonsense", false])", RPC_MISC_ERROR,
                "addconnection is for regression testing (-regtest mode) only.");
    // The chain choice is process-wide, and tests without the fixture do not select one
    // themselves.
    SelectChainParams(ChainKind::REGTEST);
}

// The ban is made after the addresses are stored, so the filter has to work when addresses are
// read out. An argument of 0 asks for all of them; without an argument one is returned.
TEST_F(RpcNetTest, GetnodeaddressesFiltersAndNeverReturnsBannedAddresses)
{
    for (const char* address : {"1.2.3.4", "5.6.7.8", "9.9.9.9", "2a00::1"}) {
        Call("addpeeraddress", std::string{"[\""} + address + "\", 18444]");
    }
    CConnman::Options options;
    // The connection manager knows the ban list only through its options, and without this it
    // could not leave out the banned address.
    options.ban_manager = node.banman.get();
    m_connman->ApplyOptions(options);
    Call("setban", R"(["5.6.7.8", "add"])");
    EXPECT_EQ(Call("getnodeaddresses").element_count(), 1U);
    const UniValue all{Call("getnodeaddresses", "[0]")};
    std::vector<std::string> addresses;
    for (const UniValue& a : all.element_values()) addresses.push_back(a.at_key("address").get_str());
    // The order of the reply is not fixed, so the addresses are sorted as text before comparing,
    // which puts 2a00::1 between the two IPv4 addresses.
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"1.2.3.4", "2a00::1", "9.9.9.9"}));
    const UniValue v6{Call("getnodeaddresses", R"([0, "IPV6"])")};
    ASSERT_EQ(v6.element_count(), 1U);
    EXPECT_EQ(v6.at_index(0).serialize(),
              R"({"time":1700000000,"services":9,"address":"2a00::1","port":18444,"network":"ipv6"})");
    ExpectError("getnodeaddresses", "[-1]", RPC_INVALID_PARAMETER, "Address count out of range");
    // 2147483648 is 2^31, one more than a 32-bit int holds, so it fails in the number conversion.
    // The -1 above converts and is then refused by the command's own range check.
    ExpectError("getnodeaddresses", "[2147483648]", RPC_MISC_ERROR, "JSON integer out of range");
    // Network names are matched without regard to case, as IPV6 showed, but Tor's network goes by
    // "onion", and the internal network cannot be asked for.
    for (const char* name : {"tor", "internal"}) {
        ExpectError("getnodeaddresses", std::string{"[1, \""} + name + "\"]", RPC_INVALID_PARAMETER,
                    std::string{"Network not recognized: "} + name);
    }
}

std::vector<std::string> KeysOf(const UniValue& obj) { return obj.member_names(); }

// Builds the same peer twice, first with the optional values unset and then with all of them
// present. Whole key lists are compared, so the order of the keys is checked along with their
// presence.
TEST(PeerInfoJson, OptionalKeysAppearOnlyWithTheirValues)
{
    NodeStatsRecord stats;
    stats.m_peer_id = 7;
    stats.m_peer_name = "1.2.3.4:18444";
    // The largest duration stands for "no ping measured yet" and keeps minping out of the object.
    stats.m_min_ping_rtt = std::chrono::microseconds::max();
    stats.mapSendBytesPerMsgType = {{"ping", 32}, {"addrv2", 0}, {"feefilter", 32}, {"addr", 5}};
    stats.m_permissions = NetPermissionFlags::NoBan;
    stats.m_transport_type = TransportProtocolType::V1;
    PeerStateStats state;
    const std::vector<std::string> always{
        "id", "addr", "network", "services", "servicesnames", "relaytxes", "last_inv_sequence", "inv_to_send",
        "lastsend", "lastrecv", "last_transaction", "last_block", "bytessent", "bytesrecv", "conntime", "timeoffset",
        "version", "subver", "inbound", "bip152_hb_to", "bip152_hb_from", "presynced_headers", "synced_headers",
        "synced_blocks", "inflight", "addr_relay_enabled", "addr_processed", "addr_rate_limited", "permissions",
        "minfeefilter", "bytessent_per_msg", "bytesrecv_per_msg", "connection_type", "transport_protocol_type",
        "session_id"};
    UniValue obj{PeerInfoJson(stats, state)};
    EXPECT_EQ(KeysOf(obj), always);
    // Message types with 0 bytes are left out, as addrv2 is, and the rest come in alphabetical
    // order.
    EXPECT_EQ(obj.at_key("bytessent_per_msg").serialize(), R"({"addr":5,"feefilter":32,"ping":32})");
    EXPECT_EQ(obj.at_key("bytesrecv_per_msg").serialize(), "{}");
    // The NoBan flag includes the download permission, so one flag yields two names.
    EXPECT_EQ(obj.at_key("permissions").serialize(), R"(["noban","download"])");
    EXPECT_EQ(obj.at_key("minfeefilter").serialize(), "0.00000000");
    EXPECT_EQ(obj.at_key("services").get_str(), "0000000000000000");
    EXPECT_EQ(obj.at_key("transport_protocol_type").get_str(), "v1");
    EXPECT_EQ(obj.at_key("synced_headers").AsInteger<int>(), -1);

    stats.m_bind_addr = CService{*ResolveHost("127.0.0.1", false), 18444};
    stats.m_local_addr_text = "5.6.7.8:18444";
    stats.m_mapped_as = 64496;
    stats.m_last_ping_rtt = std::chrono::microseconds{1234};
    stats.m_min_ping_rtt = std::chrono::microseconds{1000};
    state.ping_wait = std::chrono::microseconds{2'500'000};
    state.their_services = ServiceFlags(NODE_NETWORK | NODE_WITNESS);
    g_option_store.OverrideOption("-deprecatedrpc", "startingheight");
    obj = PeerInfoJson(stats, state);
    // The option store is shared by the whole process, so the override lasts just for this one
    // call and is undone before anything can fail.
    g_option_store.OverrideOption("-deprecatedrpc", "");
    std::vector<std::string> all{always};
    // Positions count from the growing list: the two address keys go in after id and addr, which
    // moves network to index 4, so index 5 places mapped_as right before services.
    all.insert(all.begin() + 2, {"addrbind", "addrlocal"});
    all.insert(all.begin() + 5, "mapped_as");
    all.insert(std::find(all.begin(), all.end(), "version"), {"pingtime", "minping", "pingwait"});
    all.insert(std::find(all.begin(), all.end(), "presynced_headers"), "startingheight");
    EXPECT_EQ(KeysOf(obj), all);
    // Microseconds are shown as seconds without trailing zeros: 1234 becomes 0.001234 and 1000
    // becomes 0.001. The fee above keeps its eight decimals instead.
    EXPECT_EQ(obj.at_key("pingtime").serialize(), "0.001234");
    EXPECT_EQ(obj.at_key("minping").serialize(), "0.001");
    EXPECT_EQ(obj.at_key("pingwait").serialize(), "2.5");
    EXPECT_EQ(obj.at_key("services").get_str(), "0000000000000009");
    EXPECT_EQ(obj.at_key("servicesnames").serialize(), R"(["NETWORK","WITNESS"])");
}

// Names come out by rising bit, whatever the order in the expression, so the unknown bit 5 lands
// between BLOOM (bit 2) and COMPACT_FILTERS (bit 6). The shifts use a 64-bit one because bit 63
// does not fit an int.
TEST(ServiceNamesToJSON, NamesKnownBitsAndNumbersTheRest)
{
    EXPECT_EQ(ServiceNamesToJSON(0).serialize(), "[]");
    EXPECT_EQ(ServiceNamesToJSON(NODE_NETWORK | NODE_BLOOM | NODE_COMPACT_FILTERS | NODE_NETWORK_LIMITED | NODE_P2P_V2 |
                                 (uint64_t{1} << 5) | (uint64_t{1} << 63))
                  .serialize(),
              R"(["NETWORK","BLOOM","UNKNOWN[2^5]","COMPACT_FILTERS","NETWORK_LIMITED","P2P_V2","UNKNOWN[2^63]"])");
}

// SetUp creates neither warnings nor a peer manager. The first is added here because
// getnetworkinfo cannot answer without it; getpeerinfo fails although a connection manager is
// present.
TEST_F(RpcNetTest, NetworkInfoLeavesOutWhatIsMissing)
{
    node.warnings = std::make_unique<node::Warnings>();
    ExpectError("getpeerinfo", "[]", RPC_CLIENT_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
    UniValue info{Call("getnetworkinfo")};
    EXPECT_EQ(KeysOf(info), (std::vector<std::string>{"version", "subversion", "protocolversion", "localservices",
                                                      "localservicesnames", "networkactive", "connections",
                                                      "connections_in", "connections_out", "networks",
                                                      "localaddresses", "warnings"}));
    EXPECT_EQ(info.at_key("version").AsInteger<int>(), 310112);
    EXPECT_EQ(info.at_key("protocolversion").AsInteger<int>(), 70016);
    EXPECT_EQ(info.at_key("connections").AsInteger<int>(), 0);
    EXPECT_EQ(info.at_key("networks").element_count(), 5U);
    EXPECT_EQ(info.at_key("warnings").serialize(), "[]");
    g_option_store.OverrideOption("-deprecatedrpc", "warnings");
    // With the deprecated option the field is a single string, empty when there are no warnings,
    // in place of an array.
    EXPECT_EQ(Call("getnetworkinfo").at_key("warnings").serialize(), R"("")");
    g_option_store.OverrideOption("-deprecatedrpc", "");

    SetConnman(nullptr);
    info = Call("getnetworkinfo");
    // Without a connection manager the command still succeeds, but the local services, the network
    // switch and the connection counts disappear from the reply.
    EXPECT_EQ(KeysOf(info), (std::vector<std::string>{"version", "subversion", "protocolversion", "networks",
                                                      "localaddresses", "warnings"}));
    node.warnings.reset();
    const UniValue error{ErrorOf("getnetworkinfo")};
    EXPECT_EQ(error.at_key("code").AsInteger<int>(), RPC_MISC_ERROR);
    // Only the name of the missing component is looked for, since the message carries further
    // text.
    EXPECT_NE(error.at_key("message").get_str().find("node.warnings"), std::string::npos);
}

// Makes I2P unreachable and gives the onion network a proxy, so one entry differs in reachability
// and another in its proxy. The indices below follow the fixed order of names, with onion at 2 and
// i2p at 3.
TEST(NetworksInfoToJSON, FiveNetworksWithReachabilityAndProxies)
{
    g_reachable_networks.Reset();
    g_reachable_networks.Remove(NET_I2P);
    const Proxy tor{*ResolveService("127.0.0.1", 9050, false), /*stream_isolation=*/true};
    ASSERT_TRUE(SetProxyForNetwork(NET_ONION, tor));
    const UniValue networks{NetworksInfoToJSON()};
    // The reply is already captured, so the shared proxy and reachability settings are restored
    // before the checks, where a failing ASSERT would leave the test early.
    ClearAllProxies();
    g_reachable_networks.Reset();
    ASSERT_EQ(networks.element_count(), 5U);
    const char* names[]{"ipv4", "ipv6", "onion", "i2p", "cjdns"};
    for (size_t i = 0; i < 5; ++i) {
        const UniValue& net{networks.at_index(i)};
        EXPECT_EQ(net.at_key("name").get_str(), names[i]);
        EXPECT_EQ(net.at_key("limited").as_bool(), i == 3);
        EXPECT_EQ(net.at_key("reachable").as_bool(), i != 3);
        EXPECT_EQ(net.at_key("proxy").get_str(), i == 2 ? "127.0.0.1:9050" : "");
        EXPECT_EQ(net.at_key("proxy_randomize_credentials").as_bool(), i == 2);
    }
}

} // namespace
