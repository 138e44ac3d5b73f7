/*
 * Checks how text typed on a command line becomes RPC parameters, and the table of argument
 * formats that decides it. The converters take a method name and its words, look up the format by
 * position or name, and give back JSON whose serialized form is compared, so a number and a string
 * with the same digits differ. The first test fixes the shape of the table, the next two feed
 * sample words through the converters, and the last compares the rows with the arguments that
 * registered commands document. That last test needs the process's RPC warmup to be over before it
 * dispatches a request.
 */
#include <rpc/client.h>

#include <rpc/register.h>
#include <rpc/server.h>
#include <wallet/rpc/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Comparing serialized JSON shows the type as well as the text: [7] and ["7"] are different
// results.
std::string Positional(const std::string& method, const std::vector<std::string>& texts)
{
    return ConvertPositionalArguments(method, texts).serialize();
}

std::string Named(const std::string& method, const std::vector<std::string>& texts)
{
    return ConvertNamedParams(method, texts).serialize();
}

// Gives the message of a std::runtime_error, or an empty text when nothing is thrown; an exception
// of another type passes through and fails the test.
template <typename F>
std::string ErrorText(F&& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(RpcClient, TableShape)
{
    const auto& rows{g_rpc_param_conversions};
    // The three format counts below add up to this total, 283 + 45 + 3 = 331, so no row can carry
    // another format. A new row has to raise both the total and the count of its format.
    EXPECT_EQ(rows.size(), 331u);
    EXPECT_EQ(std::ranges::count(rows, RPCParamFormat::JSON, &RPCParamConversion::format), 283);
    EXPECT_EQ(std::ranges::count(rows, RPCParamFormat::STRING, &RPCParamConversion::format), 45);
    EXPECT_EQ(std::ranges::count(rows, RPCParamFormat::JSON_OR_STRING, &RPCParamConversion::format), 3);
    // The rows of one command are contiguous, positions never decreasing.
    std::set<std::string_view> seen;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0 && rows[i].method == rows[i - 1].method) {
            // Equal positions are allowed because one position can have several names.
            EXPECT_GE(rows[i].position, rows[i - 1].position) << rows[i].method;
        } else {
            // A method reached here starts a new block of rows. If it had a block earlier on,
            // insert reports a duplicate and the check fails.
            EXPECT_TRUE(seen.insert(rows[i].method).second) << rows[i].method;
        }
    }
    EXPECT_EQ(seen.size(), 109u);
}

TEST(RpcClient, PositionalConversion)
{
    // Where an argument may be JSON or a string, text that parses is sent as JSON and the rest
    // stays text: for gettxoutsetinfo "100" becomes the number 100, while "00ab" is kept as a
    // string. A strict string argument such as the one of getnewaddress keeps "1" quoted.
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases{
        {"getblockhash", {"1000"}, "[1000]"},
        {"getblock", {"00ff", "2"}, R"(["00ff",2])"},
        {"getblock", {"00ff", "true"}, R"(["00ff",true])"},
        {"getbestblockhash", {"1", "[1]"}, R"(["1","[1]"])"},
        {"echo", {"{}", "null"}, R"(["{}","null"])"},
        {"stop", {"5", "6"}, R"([5,"6"])"}, // beyond the last row: a string
        {"waitforblockheight", {"null"}, "[null]"},
        {"gettxoutsetinfo", {"muhash", "100"}, R"(["muhash",100])"},
        {"gettxoutsetinfo", {"muhash", "00ab"}, R"(["muhash","00ab"])"},
        {"getblockstats", {"00ab"}, R"(["00ab"])"},
        {"getblockstats", {" 7 "}, "[7]"},
        {"getnewaddress", {"1"}, R"(["1"])"},
        {"sendtoaddress", {"addr", "0.1", "a \"b\""}, R"(["addr",0.1,"a \"b\""])"},
    };
    for (const auto& [method, texts, expected] : cases) EXPECT_EQ(Positional(method, texts), expected) << method;

    EXPECT_EQ(ErrorText([] { Positional("getblockhash", {"abc"}); }), "Error parsing JSON: abc");
    EXPECT_EQ(ErrorText([] { Positional("getblockhash", {""}); }), "Error parsing JSON: ");
    // Each half would parse alone, but text left over after the first value makes the whole
    // argument invalid.
    EXPECT_EQ(ErrorText([] { Positional("getblockhash", {"1 2"}); }), "Error parsing JSON: 1 2");
    // The options object comes first at position 2, so the third argument is strict JSON.
    EXPECT_EQ(ErrorText([] { Positional("dumptxoutset", {"f", "rollback", "00ab"}); }), "Error parsing JSON: 00ab");
}

TEST(RpcClient, NamedConversion)
{
    // Named values become members and the remaining words are gathered under "args", which comes
    // last in the object. When a name is given twice the later value wins, so amount=1 followed by
    // amount=2 sends 2. An equals sign alone does not make a word named, as the signmessage and
    // decodepsbt cases show.
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases{
        {"sendtoaddress", {"address=a1", "amount=1", "amount=2"}, R"({"address":"a1","amount":2})"},
        {"signmessage", {"addr", "a=b"}, R"({"args":["addr","a=b"]})"},
        {"decodepsbt", {"cHNidP8B=="}, R"({"args":["cHNidP8B=="]})"},
        {"getblock", {"foo=bar"}, R"({"foo":"bar"})"},
        {"fundrawtransaction", {"00ff", "fee_rate=10"}, R"({"fee_rate":10,"args":["00ff"]})"},
        {"dumptxoutset", {"path=f", "rollback=00ab"}, R"({"path":"f","rollback":"00ab"})"},
        {"dumptxoutset", {"rollback=100"}, R"({"rollback":100})"},
        {"send", {"fee_rate=3"}, R"({"fee_rate":3})"},
        {"getblock", {"hash=x", "verbosity=1"}, R"({"hash":"x","verbosity":1})"},
        {"echojson", {"arg1=[]"}, R"({"arg1":[]})"},
        {"getblockhash", {"\"a=b\""}, R"({"args":["a=b"]})"}, // JSON text with "=": positional
        {"getblockhash", {"1="}, R"({"1":""})"}, // "1=" is no JSON: a name after all
    };
    for (const auto& [method, texts, expected] : cases) EXPECT_EQ(Named(method, texts), expected) << method;
    EXPECT_EQ(FindRPCParamByName("send", "fee_rate")->position, 3);
    EXPECT_EQ(FindRPCParamByPosition("gethdkeys", 0)->name, "active_only");
    EXPECT_EQ(ErrorText([] { Named("getblockhash", {"height=abc"}); }), "Error parsing JSON: abc");
}

// Every row names a registered command's argument at its position, and a
// string row a string argument; every argument that is not a string has a
// row. Commands not registered in this program are listed, not failed.
TEST(RpcClient, TableAgreesWithRegisteredCommands)
{
    // The warmup state belongs to the whole process and another test may have ended it already,
    // hence the check first.
    if (InWarmup()) EndWarmup();
    JSONRPCRequest request;
    request.method = "help";
    request.params = UniValue{UniValue::VARR};
    request.params.append("dump_all_command_conversions");
    UniValue maps{g_rpc_table.Dispatch(request)};
    ASSERT_TRUE(maps.is_array());
    // The core command groups join through a table of their own, which
    // leaves the process-wide one as other tests expect it.
    CRPCTable core;
    RegisterAllCoreRPCCommands(core);
    for (const CRPCCommand& command : wallet::WalletRpcCommandTable()) core.appendCommand(command.name, &command);
    request.mode = JSONRPCRequest::ARG_MAP;
    // Both sources go into one list. A command found in both does no harm, since the map below is
    // keyed by method, name and position.
    maps.append_all(core.DumpArgumentMaps(request).element_values());
    // (method, name, position) -> whether the argument is a string
    std::map<std::tuple<std::string, std::string, int>, bool> documented;
    std::set<std::string> registered;
    for (const UniValue& entry : maps.element_values()) {
        const std::string method{entry.at_index(0).get_str()};
        registered.insert(method);
        // An entry holds the method, the position, the name and the string flag, in that order,
        // while the key puts the name before the position.
        documented[{method, entry.at_index(2).get_str(), entry.at_index(1).AsInteger<int>()}] =
            entry.at_index(3).as_bool();
    }
    // With nothing registered, each row would be set aside as unregistered and the loops below
    // would pass without checking anything.
    ASSERT_TRUE(registered.contains("stop"));
    ASSERT_TRUE(registered.contains("getblockhash"));

    std::set<std::string_view> not_registered;
    for (const RPCParamConversion& row : g_rpc_param_conversions) {
        const std::string method{row.method};
        if (!registered.contains(method)) {
            not_registered.insert(row.method);
            continue;
        }
        const auto it{documented.find({method, std::string{row.name}, row.position})};
        // This has to stop the test, because the iterator is dereferenced right after it.
        ASSERT_NE(it, documented.end()) << method << " has no argument " << row.name << " at " << row.position;
        if (row.format == RPCParamFormat::STRING) {
            EXPECT_TRUE(it->second) << method << " " << row.name;
        }
    }
    // The other direction: an argument that is not a string but lacks a row would be sent as
    // quoted text by the client.
    for (const auto& [key, is_string] : documented) {
        if (is_string) continue;
        const auto& [method, name, position]{key};
        EXPECT_TRUE(std::ranges::any_of(g_rpc_param_conversions, [&](const RPCParamConversion& row) {
            return row.method == method && row.name == name && row.position == position;
        })) << method << " " << name << " needs a row";
    }
    std::string listed;
    for (const auto method : not_registered) listed += std::string{method} + " ";
    // The names go into the test report as a property, so they can be read there without failing
    // the run.
    RecordProperty("rows_of_unregistered_commands", listed);
}
