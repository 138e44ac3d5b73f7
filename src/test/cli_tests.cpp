/*
 * Checks the client's helpers around an RPC call: reading options, choosing the endpoint and
 * timeout, building the request, ordering batch replies and turning results or errors into text
 * and an exit status. Nothing connects to a server; replies are JSON literals. Each option case
 * parses its arguments into an ArgsManager of its own, so no setting carries over to the next. Two
 * things are shared beyond a single call: the selected base chain, which supplies the default
 * port, and the pending libevent error.
 */
#include <cli/cli.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <test/util/json_text.h>

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {
// A fresh client option store parsed from args (after the program name).
void ParseClientArgs(ArgsManager& args, std::vector<const char*> argv)
{
    // Options must be registered before parsing so that the parser knows their names.
    RegisterClientOptions(args);
    argv.insert(argv.begin(), "quendal-cli");
    std::string error;
    // A failed ASSERT returns from this helper alone, and the calling test carries on with
    // whatever was parsed. It also needs the helper to return void.
    ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
}

using test::Json;
} // namespace

TEST(CliErrorStatus, KeepsCodesThatFitEightBitsAndMapsTheRest)
{
    // A code from 1 to 255, taken without its sign, is the status itself, so -28 gives 28. An exit
    // status holds eight bits, so 256 would be cut to 0 and look like success; such codes, and 0
    // itself, get the fallback. INT64_MIN is listed because its positive value doesn't fit in 64
    // bits.
    const struct {
        int64_t code;
        int status;
    } cases[] = {
        {-1, 1},      {1, 1},       {-28, 28},   {-255, 255}, {255, 255}, {-256, OUT_OF_RANGE_ERROR_STATUS},
        {256, OUT_OF_RANGE_ERROR_STATUS},        {-32601, OUT_OF_RANGE_ERROR_STATUS},
        {-32768, OUT_OF_RANGE_ERROR_STATUS},     {0, OUT_OF_RANGE_ERROR_STATUS},
        {INT32_MIN, OUT_OF_RANGE_ERROR_STATUS},  {INT64_MIN, OUT_OF_RANGE_ERROR_STATUS},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorCodeStatus(c.code), c.status) << c.code;
    // A fallback of zero would report a failed call as a success.
    static_assert(OUT_OF_RANGE_ERROR_STATUS != 0);
}

TEST(CliPrintErrorReply, PrintsCodeMessageHintsAndStatus)
{
    // Without a message the text stops after the code line, and that line keeps its line break.
    // The -19 row expects advice about -rpcwallet joined to the server's own message. A code of
    // 1.5 is a number but not an integer, so it is treated like a missing code.
    const struct {
        const char* error;
        const char* text;
        int status;
    } cases[] = {
        {R"({"code":-32601,"message":"Method not found"})", "error code: -32601\nerror message:\nMethod not found",
         OUT_OF_RANGE_ERROR_STATUS},
        {R"({"code":-8,"message":"bad"})", "error code: -8\nerror message:\nbad", 8},
        {R"({"code":-5})", "error code: -5\n", 5},
        {R"({"code":-19,"message":"Wallet file not specified."})",
         "error code: -19\nerror message:\nWallet file not specified. Or for the CLI, specify the "
         "\"-rpcwallet=<walletname>\" option before the command (run \"quendal-cli -h\" for help or \"quendal-cli "
         "listwallets\" to see which wallets are currently loaded).",
         19},
        // Not an object, or no numeric code: the error itself, status 1.
        {R"("boom")", R"(error: "boom")", 1},
        {R"({"message":"x"})", R"(error: {"message":"x"})", 1},
        {R"({"code":"-5","message":"x"})", R"(error: {"code":"-5","message":"x"})", 1},
        {R"({"code":1.5})", R"(error: {"code":1.5})", 1},
    };
    for (const auto& c : cases) {
        std::string text;
        int status{0};
        PrintErrorReply(Json(c.error), text, status);
        EXPECT_EQ(text, c.text) << c.error;
        EXPECT_EQ(status, c.status) << c.error;
    }
}

TEST(CliFormatResult, StringVerbatimNullNothingElsePrettyJson)
{
    // The same string is reused throughout, which also shows that each call replaces the old text
    // and doesn't append to it. Strings come out without quotes or escapes.
    std::string text;
    FormatResult(UniValue{}, text);
    EXPECT_EQ(text, "");
    FormatResult(Json(R"("a \"b\"")"), text);
    EXPECT_EQ(text, "a \"b\"");
    FormatResult(Json(R"({"a":[1,2]})"), text);
    EXPECT_EQ(text, "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
    FormatResult(Json("42"), text);
    EXPECT_EQ(text, "42");
}

TEST(CliEndpoint, RpcconnectAndRpcportCases)
{
    // The port 8337 expected below is the default of the selected chain, so this must come before
    // any endpoint is resolved.
    SelectBaseChainParams(ChainKind::MAIN);
    // Brackets are removed from an IPv6 host, and a bare ::1 is all host, not a host with port 1.
    // Leading zeros are still decimal, so 00123 is 123. When both options name a port, -rpcport
    // wins with a warning and no error.
    const struct {
        std::vector<const char*> args;
        const char* host;
        uint16_t port;
        bool warns;
    } good[] = {
        {{}, "127.0.0.1", 8337, false},
        {{"-rpcconnect=[::1]:9000"}, "::1", 9000, false},
        {{"-rpcconnect=::1"}, "::1", 8337, false},
        {{"-rpcconnect=node.local"}, "node.local", 8337, false},
        {{"-rpcport=00123"}, "127.0.0.1", 123, false},
        {{"-rpcconnect=host:9000", "-rpcport=9001"}, "host", 9001, true},
    };
    for (const auto& c : good) {
        ArgsManager args;
        ParseClientArgs(args, c.args);
        std::string warning;
        const RpcEndpoint endpoint{ResolveRpcEndpoint(args, warning)};
        EXPECT_EQ(endpoint.host, c.host);
        EXPECT_EQ(endpoint.port, c.port);
        EXPECT_EQ(warning.empty(), !c.warns);
    }
    ArgsManager both;
    ParseClientArgs(both, {"-rpcconnect=host:9000", "-rpcport=9001"});
    std::string warning;
    ResolveRpcEndpoint(both, warning);
    EXPECT_EQ(warning, "Warning: Port specified in both -rpcconnect and -rpcport. Using -rpcport 9001\n");

    // A port must be plain digits from 1 to 65535, so signs, spaces and zero fail. An empty
    // -rpcport is an error too and doesn't fall back to the default. Messages repeat the value as
    // typed.
    const struct {
        const char* arg;
        const char* message;
    } bad[] = {
        {"-rpcconnect=host:0", "Invalid port provided in -rpcconnect: host:0"},
        {"-rpcconnect=host:70000", "Invalid port provided in -rpcconnect: host:70000"},
        {"-rpcport=0", "Invalid port provided in -rpcport: 0"},
        {"-rpcport=+80", "Invalid port provided in -rpcport: +80"},
        {"-rpcport=", "Invalid port provided in -rpcport: "},
        {"-rpcport=65536", "Invalid port provided in -rpcport: 65536"},
        {"-rpcport= 80", "Invalid port provided in -rpcport:  80"},
    };
    for (const auto& c : bad) {
        ArgsManager args;
        ParseClientArgs(args, {c.arg});
        try {
            ResolveRpcEndpoint(args, warning);
            ADD_FAILURE() << c.arg;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(CliTimeout, LargeValuesSaturateInsteadOfWrapping)
{
    // Zero and negative values both mean no limit. The clamp has to work before the value is
    // narrowed: -4294967295 cut to 32 bits would also become 1 second.
    const struct {
        const char* arg;
        int32_t timeout;
    } cases[] = {
        {"-rpcclienttimeout=1", 1},
        {"-rpcclienttimeout=0", UNLIMITED_HTTP_TIMEOUT},
        {"-rpcclienttimeout=-5", UNLIMITED_HTTP_TIMEOUT},
        // 2^32 + 1 would wrap to 1 second, 2^32 to "no time at all".
        {"-rpcclienttimeout=4294967297", INT32_MAX},
        {"-rpcclienttimeout=4294967296", INT32_MAX},
        {"-rpcclienttimeout=-4294967295", UNLIMITED_HTTP_TIMEOUT},
    };
    for (const auto& c : cases) {
        ArgsManager args;
        ParseClientArgs(args, {c.arg});
        EXPECT_EQ(HttpClientTimeout(args), c.timeout) << c.arg;
    }
    ArgsManager unset;
    ParseClientArgs(unset, {});
    EXPECT_EQ(HttpClientTimeout(unset), DEFAULT_HTTP_CLIENT_TIMEOUT);
    EXPECT_EQ(ClampToInt32(INT64_MIN), INT32_MIN);
}

TEST(CliBooleanOptions, ReadLikeTheOptionStoreSays)
{
    // A bare option or an empty value means true. Other text is read as an integer and compared
    // with zero: 2 and " 7 " are true, while abc reads as 0 and is false.
    const struct {
        std::vector<const char*> args;
        bool named;
    } cases[] = {
        {{}, false},          {{"-named"}, true},     {{"-named="}, true},   {{"-named=2"}, true},
        {{"-named=abc"}, false}, {{"-nonamed"}, false}, {{"-named= 7 "}, true}, {{"-named=0"}, false},
    };
    for (const auto& c : cases) {
        ArgsManager args;
        ParseClientArgs(args, c.args);
        EXPECT_EQ(args.BoolOptionOr("-named", DEFAULT_NAMED), c.named) << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(CliCommandOptions, AtMostOneSummaryEvenWhenNegatedOrZero)
{
    // The message lists the options in the order of this vector, not of the command line, where
    // -getinfo comes second below.
    const std::vector<std::string> names{"-addrinfo", "-generate", "-getinfo", "-netinfo"};
    ArgsManager one;
    ParseClientArgs(one, {"-getinfo"});
    EXPECT_NO_THROW(RequireAtMostOneOf(one, names));
    // Being present is what counts, so -nonetinfo and -netinfo=0 clash with -getinfo even though
    // they switch the option off.
    for (const char* second : {"-netinfo", "-nonetinfo", "-netinfo=0"}) {
        ArgsManager args;
        ParseClientArgs(args, {second, "-getinfo"});
        try {
            RequireAtMostOneOf(args, names);
            ADD_FAILURE() << second;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Only one of -getinfo, -netinfo may be specified.");
        }
    }
}

TEST(CliBatchReply, OrdersByIdAndRejectsMalformedBatches)
{
    // The result has as many slots as the reply has members, and each id picks its slot. With two
    // replies for id 0 the later one wins, and slot 1, which got none, stays null.
    const auto batch{ProcessBatchReply(Json(R"([{"id":2,"result":"c"},{"id":0,"result":"a"},{"id":0,"result":"a2"}])"))};
    ASSERT_EQ(batch.size(), 3U);
    EXPECT_EQ(batch[0].find_member("result").get_str(), "a2");
    EXPECT_TRUE(batch[1].is_null());
    EXPECT_EQ(batch[2].find_member("result").get_str(), "c");

    // An id must be below the batch size, so id 1 in a batch of one is refused, and so is -1. The
    // id 4294967296 fails earlier, while being read, so it can't wrap round to slot 0.
    const struct {
        const char* reply;
        const char* message;
    } bad[] = {
        {R"({"id":0})", "Batch must be an array"},
        {R"([1])", "Batch member must be an object"},
        {R"([{"id":1}])", "Batch member id is larger than batch size"},
        {R"([{"id":-1}])", "Batch member id is larger than batch size"},
        {R"([{"id":4294967296}])", "JSON integer out of range"},
    };
    for (const auto& c : bad) {
        try {
            ProcessBatchReply(Json(c.reply));
            ADD_FAILURE() << c.reply;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(CliRequest, CompactBodyHasMethodParamsIdJsonrpcInOrder)
{
    // A call without arguments still sends params as an empty array. Comparing the serialized text
    // fixes the member order as well.
    EXPECT_EQ(MakeJsonRpcRequest("getblockcount", UniValue{UniValue::VARR}, UniValue{1}).serialize(),
              R"({"method":"getblockcount","params":[],"id":1,"jsonrpc":"2.0"})");
}

TEST(CliLibeventLog, ErrorIsRaisedAfterTheLibraryReturnsOnlyOnce)
{
    // In libevent's numbering 2 is a warning and 3 an error, and only the error is kept. It is
    // stored and thrown later because an exception must not pass through the C library that calls
    // the logger.
    ClientLibeventLog(2, "just a warning");
    EXPECT_NO_THROW(ThrowPendingLibeventError());
    ClientLibeventLog(3, "broken");
    // The first error is kept, and this second one is dropped.
    ClientLibeventLog(3, "later");
    try {
        ThrowPendingLibeventError();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "libevent error: broken");
    }
    // Throwing clears the stored error, so a second call finds nothing.
    EXPECT_NO_THROW(ThrowPendingLibeventError());
}

TEST(CliHttpErrorText, NamesLibeventCodes)
{
    // Zero is a real error here, libevent's timeout, and not a sign of success. The known codes
    // end at 5, and anything outside gives "unknown".
    EXPECT_EQ(HttpErrorText(0), "timeout reached");
    EXPECT_EQ(HttpErrorText(5), "response body is larger than allowed");
    EXPECT_EQ(HttpErrorText(6), "unknown");
    EXPECT_EQ(HttpErrorText(-1), "unknown");
}
