/*
 * Renders the help of the commands a node with a wallet offers, and tests that the examples
 * printed there would work when pasted into a shell. A guard object fills the process-wide command
 * table for the length of a test, and pages are fetched by dispatching "help" like any other
 * request. From the argument maps of the same table comes a summary of what each command accepts,
 * and each example line is judged against it. The judge returns a reason or an empty text, and the
 * last test runs it on good and bad lines to show that it can tell them apart.
 */
#include <common/system.h>
#include <rpc/client.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/rpc_table.h>
#include <univalue/univalue.h>
#include <wallet/rpc/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The process-wide table as a node with its wallet has it: the table's own
// commands, the core groups and the wallet's. The table is put back after.
class NodeWithWalletTable
{
public:
    // The saved copy is a member, so it is taken before this body runs and holds the table without
    // the additions. Each wallet row is passed by address, so the rows have to outlive their time
    // in the table.
    NodeWithWalletTable()
    {
        RegisterAllCoreRPCCommands(g_rpc_table);
        for (const CRPCCommand& row : wallet::WalletRpcCommandTable()) g_rpc_table.appendCommand(row.name, &row);
    }

private:
    test::SavedRpcTable m_saved;
};

// With no argument this gives the listing, with a name the page of that command. An RPC error
// comes back as text starting with "error: ", so the caller's comparison fails and prints it
// instead of the exception ending the test.
std::string Help(const std::vector<std::string>& args)
{
    JSONRPCRequest request;
    request.method = "help";
    request.params = UniValue{UniValue::VARR};
    for (const std::string& arg : args) request.params.append(arg);
    try {
        return g_rpc_table.Dispatch(request).get_str();
    } catch (const UniValue& error) {
        return "error: " + error.serialize();
    }
}


// What the table's argument maps say of one command's parameters.
struct CommandParams {
    size_t count{0};                          //!< positions it takes
    std::map<size_t, bool> string_at;         //!< whether the parameter at a position is a string
    std::map<std::string, bool> string_named; //!< the same by name
};

std::map<std::string, CommandParams> ParamsOfAllCommands()
{
    std::map<std::string, CommandParams> params;
    // Commands without arguments have no row in the maps, so each name gets an entry first. A
    // lookup can then tell an unknown method from one that takes nothing.
    for (const std::string& name : g_rpc_table.ListCommandNames()) params[name];
    const UniValue maps{g_rpc_table.DumpArgumentMaps(JSONRPCRequest{})};
    for (const UniValue& row : maps.element_values()) {
        CommandParams& command{params[row.at_index(0).get_str()]};
        const size_t position{static_cast<size_t>(row.at_index(1).AsInteger<int64_t>())};
        const bool is_string{row.at_index(3).as_bool()};
        // The highest position plus one, not the number of rows: several names can share a
        // position, and counting rows would allow too many arguments.
        command.count = std::max(command.count, position + 1);
        command.string_at.emplace(position, is_string); // the positional name comes first
        command.string_named.emplace(row.at_index(2).get_str(), is_string);
    }
    return params;
}

// A JSON array or object sent as a string where the command takes it as JSON.
bool JsonInAString(const UniValue& value, bool parameter_is_string)
{
    UniValue inner;
    // The order of the tests matters: get_str needs a string, and front needs at least one
    // character.
    return !parameter_is_string && value.is_str() && !value.get_str().empty() &&
           (value.get_str().front() == '[' || value.get_str().front() == '{') && inner.parse_json(value.get_str());
}

// Why an example line of page would not work when pasted, or empty.
std::string ExampleFault(const std::string& line, const std::map<std::string, CommandParams>& commands)
{
    static constexpr std::string_view CLI{"> quendal-cli "}, CURL{"> curl "};
    static constexpr std::string_view BODY_BEGIN{"--data-binary '"}, BODY_END{"' -H"};
    if (line.starts_with(CURL)) {
        // The body is what stands between the opening quote after --data-binary and the quote
        // before the first -H that follows a closing quote. An example laid out differently is
        // reported as having no body.
        const size_t begin{line.find(BODY_BEGIN)}, end{line.find(BODY_END)};
        if (begin == std::string::npos || end == std::string::npos) return "no body";
        UniValue body;
        if (!body.parse_json(line.substr(begin + BODY_BEGIN.size(), end - begin - BODY_BEGIN.size()))) return "body is not JSON";
        const UniValue& params{body.find_member("params")};
        const UniValue& method{body.find_member("method")};
        if (!method.is_str() || !commands.contains(method.get_str())) return "unknown method";
        const CommandParams& command{commands.at(method.get_str())};
        if (!params.is_array() && !params.is_object()) return "params neither array nor object";
        // The limit applies to arrays, where the number of elements is the number of positions
        // used; named parameters have no such limit here.
        if (params.is_array() && params.element_count() > command.count) return "too many params";
        for (size_t i = 0; i < params.element_count(); ++i) {
            const auto string_at{command.string_at.find(i)};
            // A name the command does not know yields end() and is treated as not a string. The
            // name itself is not reported, but JSON text sent under it is.
            const auto string_named{params.is_object() ? command.string_named.find(params.member_names()[i])
                                                       : command.string_named.end()};
            const bool is_string{params.is_object() ? string_named != command.string_named.end() && string_named->second
                                                    : string_at != command.string_at.end() && string_at->second};
            if (JsonInAString(params.element_values()[i], is_string)) return "JSON text sent as a string";
        }
        return "";
    }
    if (!line.starts_with(CLI)) return "";
    // Quotes and backslashes are resolved here as a shell does it, and a line that cannot be split
    // gives its error as the fault. The piped echo line in the last test is refused.
    const auto words{SplitShellWords(std::string_view{line}.substr(CLI.size()))};
    if (!words) return words.error();
    std::vector<std::string> args{*words};
    // The client's own options come before the method.
    bool named{false};
    // Each option is expected to be a single word; a value written as a separate word would be
    // taken for the method.
    while (!args.empty() && args.front().starts_with("-")) {
        named = named || args.front() == "-named";
        args.erase(args.begin());
    }
    if (args.empty() || !commands.contains(args.front())) return "unknown method";
    const std::string method{args.front()};
    args.erase(args.begin());
    try {
        // For named arguments a conversion that does not throw is enough. Positional ones are
        // counted as well, which is how "getblockcount 1 2 3" is caught.
        if (named) {
            ConvertNamedParams(method, args);
        } else if (ConvertPositionalArguments(method, args).element_count() > commands.at(method).count) {
            return "too many arguments";
        }
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

} // namespace

// One help object whose type words help cannot read fails every page and the
// whole listing; every command of every table is rendered here, hidden ones too.
TEST(RpcHelp, EveryCommandAndTheListingRenderWithTheWallet)
{
    if (InWarmup()) EndWarmup();
    const NodeWithWalletTable table;

    const std::string listing{Help({})};
    EXPECT_TRUE(listing.starts_with("== ")) << listing;
    EXPECT_NE(listing.find("== Wallet ==\n"), std::string::npos);
    // The leading newline ties the match to the start of a line, so a mention inside other text
    // does not count.
    EXPECT_NE(listing.find("\nimportdescriptors "), std::string::npos);
    EXPECT_NE(listing.find("\ngetblockcount"), std::string::npos);
    EXPECT_NE(listing.find("\nhelp "), std::string::npos);

    const std::vector<std::string> names{g_rpc_table.ListCommandNames()};
    // Guards the loop below against passing on a nearly empty table.
    ASSERT_GT(names.size(), 100u);
    for (const std::string& name : names) {
        const std::string page{Help({name})};
        // An error text starts with "error: " and not with the command's name, so a page that
        // fails to render is caught here and printed.
        EXPECT_TRUE(page.starts_with(name)) << name << ": " << page;
        EXPECT_NE(page.find("\n\n"), std::string::npos) << name << ": " << page;
    }

    const std::string import{Help({"importdescriptors"})};
    // An argument that takes either of two types must show both words, in the JSON outline and in
    // the description.
    EXPECT_NE(import.find("\"timestamp\": integer / string,"), std::string::npos) << import;
    EXPECT_NE(import.find("(integer / string, required)"), std::string::npos) << import;
}

// What a user pastes from help must work once real values stand in for the
// samples: each command line splits into words the client converts, and each
// curl line sends a JSON-RPC body the node parses.
TEST(RpcHelp, EveryExamplePastesIntoAShellAndParses)
{
    if (InWarmup()) EndWarmup();
    const NodeWithWalletTable table;
    const std::map<std::string, CommandParams> commands{ParamsOfAllCommands()};
    size_t cli{0}, curl{0};
    for (const std::string& name : g_rpc_table.ListCommandNames()) {
        std::istringstream page{Help({name})};
        for (std::string line; std::getline(page, line);) {
            // The comparison adds 1 for a matching line and 0 otherwise.
            cli += line.starts_with("> quendal-cli ");
            curl += line.starts_with("> curl ");
            const std::string fault{ExampleFault(line, commands)};
            EXPECT_EQ(fault, "") << name << ": " << line;
        }
    }
    // Other lines count as faultless, so without these floors a changed prompt would let the test
    // pass with no example checked.
    EXPECT_GT(cli, 150u);
    EXPECT_GT(curl, 100u);
}

TEST(RpcHelp, ExampleCheckCatchesLinesThatFailWhenPasted)
{
    if (InWarmup()) EndWarmup();
    const NodeWithWalletTable table;
    const std::map<std::string, CommandParams> commands{ParamsOfAllCommands()};
    // The flag tells whether the line should be found good. Several lines come in pairs that
    // differ in one detail: inside single quotes a shell keeps backslashes, so the escaped object
    // is no longer JSON, and [100 1000] lacks the comma that [100, 1000] has.
    const std::vector<std::pair<std::string, bool>> cases{
        {R"(> quendal-cli send '{"addr": 0.1}' 6 economical)", true},
        {R"(> quendal-cli send '{\"addr\": 0.1}' 6 economical)", false},
        {R"(> quendal-cli getblockhash 1000)", true},
        {R"(> quendal-cli getblockhash abc)", false},
        {R"(> quendal-cli bumpfee <txid>)", true},
        {R"(> quendal-cli getblockcount 1 2 3)", false},
        {R"(> quendal-cli echo "a b" 'c' d\ e)", true},
        {R"(> quendal-cli echo a | sh)", false},
        {R"(> quendal-cli -named send outputs='{"a": 1}' fee_rate=25)", true},
        {R"(> curl --user u --data-binary '{"jsonrpc": "2.0", "id": "t", "method": "waitforblockheight", "params": [100, 1000]}' -H x)", true},
        {R"(> curl --user u --data-binary '{"jsonrpc": "2.0", "id": "t", "method": "waitforblockheight", "params": [100 1000]}' -H x)", false},
        {R"(> curl --user u --data-binary '{"jsonrpc": "2.0", "id": "t", "method": "getindexinfo", "params": [txindex]}' -H x)", false},
        {R"(> curl --user u --data-binary '{"jsonrpc": "2.0", "id": "t", "method": "lockunspent", "params": [false, "[{\"txid\":\"a\",\"vout\":1}]"]}' -H x)", false},
        {R"(> curl --user u --data-binary '{"jsonrpc": "2.0", "id": "t", "method": "echo", "params": ["[1]"]}' -H x)", true},
    };
    for (const auto& [line, good] : cases) EXPECT_EQ(ExampleFault(line, commands).empty(), good) << line;
}
