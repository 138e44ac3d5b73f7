/*
 * Checks the text and JSON that the client's summary commands make from server replies, with no
 * server involved. The handler tests call BuildRequest for the outgoing call and pass hand-written
 * JSON to HandleReply, while the getinfo layout tests hand an already merged result straight to
 * PrintGetinfoResult. For netinfo the order matters, because BuildRequest also parses the level
 * and filter that HandleReply later applies. Colour comes from the shared option store, so the
 * getinfo tests run under a fixture that sets it. Most expectations compare exact text, so a
 * changed space or column width fails here.
 */
#include <cli/cli.h>

#include <common/args.h>
#include <common/clientversion.h>
#include <test/util/json_text.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {
using test::Json;

// A count of zero gives an empty string, which the progress bar cases rely on for a missing half.
std::string Repeat(const std::string& piece, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Each shade character takes three bytes in UTF-8, so the tests build bars by repeating whole
// strings and don't measure them by byte length.
const std::string DARK{"\u2592"};
const std::string LIGHT{"\u2591"};

// The option store outlives a single test, so colour is switched off before each one and set to
// its default value afterwards. Without that, a test ending with "always" would put escape codes
// into the next one's plain text.
class CliReports : public ::testing::Test
{
protected:
    void SetUp() override { g_option_store.OverrideOption("-color", "never"); }
    void TearDown() override { g_option_store.OverrideOption("-color", DEFAULT_COLOR_SETTING); }
};

// PrintGetinfoResult replaces the object it is given with the finished string. Taking the argument
// by value keeps the caller's object intact, so a test can change one member and print it again.
std::string Report(UniValue result)
{
    PrintGetinfoResult(result);
    return result.get_str();
}

// This has the merged shape, with connections already an object, so it can go to the printer
// without a handler. Numbers such as 1.50000000 and 4.656542373906925e-10 are expected in the
// report with the same digits as here.
const char* GETINFO_RESULT{R"({"version":250000,"blocks":5,"headers":6,"verificationprogress":0.5,"timeoffset":0,
    "connections":{"in":1,"out":2,"total":3},
    "networks":[{"name":"ipv4","proxy":"127.0.0.1:9050"},{"name":"ipv6","proxy":"127.0.0.1:9050"},
                {"name":"onion","proxy":"127.0.0.1:9051"},{"name":"i2p","proxy":""}],
    "difficulty":4.656542373906925e-10,"chain":"regtest","has_wallet":true,"keypoolsize":1000,"walletname":"",
    "balance":1.50000000,"relayfee":0.00001000,"warnings":""})"};
} // namespace

TEST_F(CliReports, GetinfoMergesTheBatchAndPassesChainErrorsThrough)
{
    GetinfoRequestHandler handler;
    // The command takes no arguments, and a stray one is refused before a request exists.
    EXPECT_THROW(handler.BuildRequest("", {"x"}), std::runtime_error);
    const UniValue batch{handler.BuildRequest("", {})};
    ASSERT_EQ(batch.element_count(), 4U);
    EXPECT_EQ(batch.element_values()[3].find_member("method").get_str(), "getbalances");

    // Replies out of order; the wallet calls fail, which only drops their lines.
    const UniValue reply{Json(R"([
        {"result":null,"error":{"code":-18,"message":"no wallet"},"id":3},
        {"result":{"version":250000,"timeoffset":-2,"connections":3,"connections_in":1,"connections_out":2,
                   "networks":[],"relayfee":0.00001,"warnings":["a"]},"error":null,"id":0},
        {"result":{"blocks":5,"headers":6,"verificationprogress":1,"difficulty":1,"chain":"regtest"},"error":null,"id":1},
        {"result":null,"error":{"code":-18,"message":"no wallet"},"id":2}])")};
    // Replies are matched by id and not by position: version comes from the reply with id 0, which
    // stands second here, and blocks from id 1, which stands third.
    const UniValue merged{handler.HandleReply(reply)};
    EXPECT_EQ(merged.find_member("id").raw_text(), "1");
    const UniValue& result{merged.find_member("result")};
    // The order of names is part of the check. The chain fields from id 1 sit between version and
    // timeoffset, both from id 0, so the merge sets its own order. No wallet name such as
    // keypoolsize or balance appears, since ids 2 and 3 failed.
    EXPECT_EQ(result.member_names(), (std::vector<std::string>{"version", "blocks", "headers", "verificationprogress",
                                                                "timeoffset", "connections", "networks", "difficulty",
                                                                "chain", "relayfee", "warnings"}));
    // The three flat counters connections, connections_in and connections_out are folded into one
    // object.
    EXPECT_EQ(result.find_member("connections").serialize(), R"({"in":1,"out":2,"total":3})");

    // Here the chain call, id 1, is the one that fails. Unlike a wallet failure it can't be
    // dropped, so its error becomes the error of the whole reply.
    const UniValue failed{Json(R"([{"result":{},"error":null,"id":0},
        {"result":null,"error":{"code":-28,"message":"Loading"},"id":1},
        {"result":{},"error":null,"id":2},{"result":{},"error":null,"id":3}])")};
    EXPECT_EQ(handler.HandleReply(failed).find_member("error").find_member("code").raw_text(), "-28");
}

TEST_F(CliReports, GetinfoReportLines)
{
    // A progress of 0.5 fills 10 of 20 cells. Proxies are grouped by address, so ipv4 and ipv6
    // share one entry, and i2p is left out because its proxy is empty. The unnamed wallet is shown
    // as a pair of quotes, and the report ends without a line break.
    const std::string expected{"Chain: regtest\nBlocks: 5\nHeaders: 6\nVerification progress: " + Repeat(DARK, 10) +
                               Repeat(LIGHT, 10) + " 50.0000%\nDifficulty: 4.656542373906925e-10\n\n"
                               "Network: in 1, out 2, total 3\nVersion: 250000\nTime offset (s): 0\n"
                               "Proxies: 127.0.0.1:9050 (ipv4, ipv6), 127.0.0.1:9051 (onion)\n"
                               "Min tx relay fee rate (ZLTA/kvB): 0.00001000\n\n"
                               "Wallet: \"\"\nKeypool size: 1000\nBalance: 1.50000000\n\nWarnings: (none)"};
    EXPECT_EQ(Report(Json(GETINFO_RESULT)), expected);

    // Nearly synced: no bar and no space; no proxy; several wallets; a list of warnings.
    UniValue result{Json(GETINFO_RESULT)};
    result.set_member("verificationprogress", UniValue{0.999});
    result.set_member("networks", Json(R"([{"name":"ipv4","proxy":""}])"));
    // Amounts are right-aligned to the widest one: 12345678.12345678 has 17 characters, so 0.5
    // gets 14 spaces in front. The amount keeps its own digits and isn't padded to eight decimals.
    result.set_member("balances", Json(R"({"":0.5,"big":12345678.12345678})"));
    result.set_member("warnings", Json(R"(["low disk","clock"])"));
    const std::string text{Report(result)};
    EXPECT_NE(text.find("Verification progress: 99.9000%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Proxies: n/a\n"), std::string::npos);
    EXPECT_NE(text.find("Balances\n              0.5 \"\"\n12345678.12345678 big\n\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("Warnings:\nlow disk\nclock")) << text;
    // An empty list must read the same as the empty string in the basic report.
    result.set_member("warnings", Json("[]"));
    EXPECT_TRUE(Report(result).ends_with("Warnings: (none)"));

    // Colour: whole Chain and Network lines, labels only for Balance and Warnings.
    g_option_store.OverrideOption("-color", "always");
    const std::string coloured{Report(Json(GETINFO_RESULT))};
    // These are the standard terminal colour codes: 34 is blue, 32 green, 35 magenta, 36 cyan and
    // 33 yellow, while 0 resets. The reset stands before the line break, so the colour ends with
    // its line.
    EXPECT_TRUE(coloured.starts_with("\x1b[34mChain: regtest\x1b[0m\n"));
    EXPECT_NE(coloured.find("\x1b[32mNetwork: in 1, out 2, total 3\x1b[0m\n"), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[35mWallet: \"\"\x1b[0m\n"), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[36mBalance:\x1b[0m 1.50000000\n"), std::string::npos);
    EXPECT_TRUE(coloured.ends_with("\x1b[33mWarnings:\x1b[0m (none)"));

    // The store accepts the bad word, and the error is raised only when a report is printed. The
    // try block is there to compare the message, which EXPECT_THROW can't do.
    g_option_store.OverrideOption("-color", "sometimes");
    try {
        Report(Json(GETINFO_RESULT));
        ADD_FAILURE() << "a bad -color value passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid value for -color option. Valid values: always, auto, never.");
    }
    // Colour must be valid again before the next check. Otherwise the -color error, also a
    // std::runtime_error, would satisfy EXPECT_THROW for the wrong reason.
    g_option_store.OverrideOption("-color", "never");
    UniValue no_progress{Json(GETINFO_RESULT)};
    // A null in place of the number is an error, not a progress of zero.
    no_progress.set_member("verificationprogress", UniValue{});
    EXPECT_THROW(Report(no_progress), std::runtime_error);
}

TEST(CliProgressBar, EachPartRoundsUpToWholeCharacters)
{
    // The two parts are rounded up separately, so a bar may be 21 cells long. For 0.37, 7.4 dark
    // cells become 8 and 12.6 light ones become 13; for 0.98, 19.6 becomes 20 and 0.4 becomes 1.
    // Values below 0 or above 1 give no bar at all.
    const struct {
        double progress;
        int dark;
        int light;
    } cases[] = {{0.5, 10, 10}, {0.37, 8, 13}, {0.98, 20, 1}, {0, 0, 20}, {1, 20, 0}, {-0.1, 0, 0}, {1.1, 0, 0}};
    for (const auto& c : cases) {
        std::string bar;
        ProgressBarText(c.progress, bar);
        EXPECT_EQ(bar, Repeat(DARK, c.dark) + Repeat(LIGHT, c.light)) << c.progress;
    }
}

TEST(CliNetinfo, ArgumentsAndTextHelpers)
{
    // The level must be plain digits from 0 to 255: leading zeros pass, while a sign, a trailing
    // letter or an empty string fails. The second argument is "outonly" or "o", case-sensitive,
    // and needs a level above 0. A third argument is ignored.
    const struct {
        std::vector<std::string> args;
        const char* error; // nullptr: accepted
    } cases[] = {
        {{}, nullptr},
        {{"255"}, nullptr},
        {{"007"}, nullptr},
        {{"1", "outonly", "ignored"}, nullptr},
        {{"4", "o"}, nullptr},
        {{"256"}, "invalid -netinfo level argument: 256\nFor more information, run: quendal-cli -netinfo help"},
        {{"-1"}, "invalid -netinfo level argument: -1\nFor more information, run: quendal-cli -netinfo help"},
        {{"+1"}, "invalid -netinfo level argument: +1\nFor more information, run: quendal-cli -netinfo help"},
        {{"1x"}, "invalid -netinfo level argument: 1x\nFor more information, run: quendal-cli -netinfo help"},
        {{""}, "invalid -netinfo level argument: \nFor more information, run: quendal-cli -netinfo help"},
        {{"0", "outonly"}, "invalid -netinfo outonly argument: outonly\nThe outonly argument is only valid for a level "
                           "greater than 0 (the first argument). For more information, run: quendal-cli -netinfo help"},
        {{"1", "Outonly"}, "invalid -netinfo outonly argument: Outonly\nFor more information, run: quendal-cli -netinfo help"},
    };
    for (const auto& c : cases) {
        // The handler keeps the parsed arguments, so each case starts with a new one.
        NetinfoRequestHandler handler;
        if (!c.error) {
            // An accepted argument list shows itself as a batch of two calls, whatever the level.
            EXPECT_EQ(handler.BuildRequest("", c.args).element_count(), 2U);
            continue;
        }
        try {
            handler.BuildRequest("", c.args);
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }

    // Seconds become whole milliseconds, rounded to nearest: 0.0125 is 12.5 ms and prints as 13.
    // The text has room for six digits, so 999.9994 still gives 999999, while 999.9995 rounds to
    // 1000000 and becomes a dash. A negative time gives an empty cell.
    for (const auto& [seconds, text] : std::vector<std::pair<double, std::string>>{
             {-1, ""}, {0.0004, "0"}, {0.0125, "13"}, {999.9994, "999999"}, {999.9995, "-"}, {5000, "-"}}) {
        EXPECT_EQ(NetinfoRequestHandler::PingText(seconds), text) << seconds;
    }
    // Each service becomes one character, mostly its first letter in lower case. NETWORK_LIMITED
    // is l because n already stands for NETWORK, and P2P_V2 is 2.
    EXPECT_EQ(NetinfoRequestHandler::ServicesText(Json(R"(["NETWORK","BLOOM","WITNESS","COMPACT_FILTERS","NETWORK_LIMITED","P2P_V2","UNKNOWN[1]"])")),
              "nbwcl2u");
    EXPECT_EQ(NetinfoRequestHandler::ServicesText(UniValue{}), "");
    EXPECT_EQ(LocalServicesText(Json(R"(["NETWORK","NETWORK_LIMITED"])")), "network, network limited");
    EXPECT_EQ(NetinfoRequestHandler::ConnectionTypeLabel("addr-fetch"), "addr");
    // An inbound peer gets no type label, since the direction column already says so.
    EXPECT_EQ(NetinfoRequestHandler::ConnectionTypeLabel("inbound"), "");
    EXPECT_EQ(NetinfoRequestHandler::NetworkIndex("internal"), 6U);
    // Names are matched case-sensitively, so upper-case IPV4 counts as unknown.
    EXPECT_EQ(NetinfoRequestHandler::NetworkIndex("IPV4"), UNKNOWN_NETWORK);
    NetinfoRequestHandler handler;
    EXPECT_TRUE(handler.HelpText().starts_with("-netinfo (level [outonly]) | help\n"));
    EXPECT_TRUE(handler.HelpText().ends_with("Full dashboard\n> quendal-cli -netinfo 4\n\nFull dashboard, but with outbound "
                                             "peers only\n> quendal-cli -netinfo 4 outonly\n\nFull live dashboard, adjust "
                                             "--interval or --no-title as needed (Linux)\n> watch --interval 1 --no-title "
                                             "quendal-cli -netinfo 4\n\nSee this help\n> quendal-cli -netinfo help\n"));
}

namespace {
// Runs one whole netinfo round trip and returns the finished text. BuildRequest has to come first
// although its result is dropped, because it stores the level and the outonly flag in the handler.
std::string NetinfoText(const std::vector<std::string>& args, const std::string& peers, const std::string& local = "[]")
{
    NetinfoRequestHandler handler;
    handler.BuildRequest("", args);
    // Of these networks, ipv6 is unreachable and "later" is a name the client doesn't know.
    // Neither gets a column in the expected tables.
    const std::string network{R"({"version":250000,"protocolversion":70016,"subversion":"/Wendrik:1.0.0/",
        "localservicesnames":["NETWORK","WITNESS","NETWORK_LIMITED"],
        "networks":[{"name":"ipv4","reachable":true},{"name":"ipv6","reachable":false},
                    {"name":"onion","reachable":true},{"name":"later","reachable":true}],
        "localaddresses":)" + local + "}"};
    // The two replies are put in reverse order on purpose, so a handler that went by position
    // would take the network info for the peer list.
    const UniValue reply{handler.HandleReply(
        Json(R"([{"result":)" + network + R"(,"error":null,"id":1},{"result":)" + peers + R"(,"error":null,"id":0}])"))};
    return reply.find_member("result").get_str();
}

// Builds one peer entry as JSON. The extra text is pasted in before the closing brace, so it must
// start with a comma.
std::string Peer(const std::string& network, bool inbound, const std::string& type, const std::string& extra = "")
{
    // Times are set relative to now because the listing shows ages in minutes: 600 seconds ago
    // appears as age 10, and 120 seconds ago as 2 in the blk column. The zero times further on
    // leave their cells blank.
    const int64_t now{static_cast<int64_t>(std::time(nullptr))};
    return R"({"network":")" + network + R"(","inbound":)" + (inbound ? "true" : "false") + R"(,"connection_type":")" +
           type + R"(","addr":"1.2.3.4:8333","subver":"/x:1/","conntime":)" + std::to_string(now - 600) +
           R"(,"servicesnames":["NETWORK","WITNESS"],"last_block":)" + std::to_string(now - 120) +
           R"(,"lastrecv":0,"lastsend":0,"last_transaction":0,"id":7,"version":70016,"bip152_hb_from":false,)"
           R"("bip152_hb_to":true)" + extra + "}";
}
} // namespace

TEST(CliNetinfo, CountsTableAndLocalLines)
{
    // The peer on "somewhere" is counted nowhere, so four entries give a total of 3: two outbound
    // on ipv4 and one inbound under npr. The block column counts the single block-relay-only peer
    // and is filled in the out row alone.
    const std::string peers{"[" + Peer("ipv4", false, "outbound-full-relay") + "," +
                            Peer("not_publicly_routable", true, "inbound") + "," + Peer("ipv4", false, "block-relay-only") +
                            "," + Peer("somewhere", true, "inbound") + "]"};
    const std::string text{NetinfoText({}, peers)};
    EXPECT_TRUE(text.starts_with(std::string{"Zolta Core client "} + FullVersionString())) << text;
    const std::string table{" - server 70016/Wendrik:1.0.0/\n\n"
                            "         ipv4   onion     npr   total   block"
                            "\nin          0       0       1       1"
                            "\nout         2       0       0       2       1"
                            "\ntotal       2       0       1       3"
                            "\n\nLocal services: network, witness, network limited"
                            "\n\nLocal addresses: n/a\n"};
    EXPECT_TRUE(text.ends_with(table)) << text;

    // A manual peer adds its column; local addresses end without a line break.
    const std::string with_manual{NetinfoText({}, "[" + Peer("onion", false, "manual") + "]",
                                              R"([{"address":"1.2.3.4","port":8333,"score":4},{"address":"::1","port":1,"score":10}])")};
    EXPECT_NE(with_manual.find("   total   block  manual\n"), std::string::npos) << with_manual;
    EXPECT_NE(with_manual.find("\nout         0       1       1       0       1"), std::string::npos) << with_manual;
    // The shorter address is padded to the length of the longest, and ports and scores are
    // right-aligned, so the lines stay in columns.
    EXPECT_TRUE(with_manual.ends_with("Local addresses\n1.2.3.4     port   8333    score      4\n::1         port      1    score     10"))
        << with_manual;
}

TEST(CliNetinfo, PeerListingColumnsByLevel)
{
    // The outbound peer comes first in the input, yet the listing below expects the inbound row on
    // top.
    const std::string peers{"[" + Peer("ipv4", false, "outbound-full-relay",
                                       R"(,"transport_protocol_type":"v2","minping":0.0125,"pingtime":0.0004,"relaytxes":false)") +
                            "," + Peer("ipv4", true, "inbound", R"(,"addr_relay_enabled":true,"addr_processed":12)") + "]"};
    const std::string header{"<->   type   net   serv  v  mping   ping send recv  txn  blk  hb addrp addrl  age "};
    // The star under txn comes from relaytxes being false, and the dot under hb from bip152_hb_to
    // being true. The dot under addrp marks a peer without addr_relay_enabled. The pings are 12.5
    // ms rounded to 13 and 0.4 ms rounded to 0.
    const std::string out_row{"out   full  ipv4     nw  2     13      0              *    2  .      .         10  7 "};
    // Without a transport protocol type the version column shows 1, and missing pings leave
    // blanks. The addrp cell shows the 12 processed addresses because address relay is enabled
    // here.
    const std::string in_row{" in         ipv4     nw  1                                 2  .     12         10  7 "};
    const std::string footer{"                               ms     ms  sec  sec  min  min                  min\n\n"};

    const std::string level1{NetinfoText({"1"}, peers)};
    // From level 1 on, the server's services move up to the title line as letters, nwl, and the
    // separate local services line goes away.
    EXPECT_NE(level1.find(" - services nwl\n\n" + header + "id \n" + in_row + "\n" + out_row + "\n" + footer), std::string::npos)
        << level1;
    EXPECT_EQ(level1.find("Local services"), std::string::npos);

    // Levels above 4 act like 4, with both the address and version columns. The address column is
    // as wide as the longest address, 12 characters here.
    const std::string level4{NetinfoText({"9"}, peers)};
    EXPECT_NE(level4.find(header + "id address      version\n"), std::string::npos) << level4;
    EXPECT_NE(level4.find(out_row + "1.2.3.4:8333 70016/x:1/\n"), std::string::npos) << level4;

    // Outbound only trims the listing, not the counts.
    const std::string outonly{NetinfoText({"1", "o"}, peers)};
    EXPECT_EQ(outonly.find(in_row), std::string::npos);
    EXPECT_NE(outonly.find("\nin          1       0       1"), std::string::npos) << outonly;

    // No listed peer: no listing at all.
    EXPECT_EQ(NetinfoText({"1"}, "[]").find("<->"), std::string::npos);
}

TEST(CliAddrinfo, CountsListedNetworksInFixedOrder)
{
    AddrinfoRequestHandler handler;
    EXPECT_THROW(handler.BuildRequest("", {"1"}), std::runtime_error);
    EXPECT_EQ(handler.BuildRequest("", {}).find_member("params").serialize(), "[0]");
    // The names "internal", "not_publicly_routable" and "mars" are skipped and also stay out of
    // the total, which is 2 + 1 = 3.
    const UniValue reply{handler.HandleReply(Json(R"({"result":[{"network":"ipv4"},{"network":"ipv4"},{"network":"onion"},
        {"network":"internal"},{"network":"not_publicly_routable"},{"network":"mars"}],"error":null,"id":1})"))};
    EXPECT_EQ(reply.find_member("result").serialize(),
              R"({"addresses_known":{"ipv4":2,"ipv6":0,"onion":1,"i2p":0,"cjdns":0,"total":3}})");
    // An empty list still yields every network with a zero, so the shape of the result doesn't
    // depend on the data.
    EXPECT_EQ(handler.HandleReply(Json(R"({"result":[],"error":null,"id":1})")).find_member("result").serialize(),
              R"({"addresses_known":{"ipv4":0,"ipv6":0,"onion":0,"i2p":0,"cjdns":0,"total":0}})");
    try {
        // An entry without a network member is taken as a sign of a server too old for this
        // command, and the whole reply is refused.
        handler.HandleReply(Json(R"({"result":[{"address":"1.2.3.4"}],"error":null,"id":1})"));
        ADD_FAILURE() << "an old server passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "-addrinfo requires quendald server to be running v22.0 and up");
    }
    const UniValue error{Json(R"({"result":null,"error":{"code":-1,"message":"x"},"id":1})")};
    // A server error passes through unchanged, so the caller can print it like any other.
    EXPECT_EQ(handler.HandleReply(error).serialize(), error.serialize());
}
