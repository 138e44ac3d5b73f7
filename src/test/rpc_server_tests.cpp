/*
 * Exercises the RPC command table and dispatcher: name lookup, named-argument conversion, error
 * translation, warm-up, the running flag, and the built-in help, stop, uptime and getrpcinfo
 * commands. Tests add commands to a local CRPCTable or to the global g_rpc_table and send requests
 * through Dispatch, while ErrorOf turns a thrown error object into a value to compare. Warm-up and
 * the running flag are process-wide, so tests that depend on them run a child body in a new
 * process, and the other dispatching tests end the warm-up first. Tables are given pointers to
 * commands, so tests using the global table drop what they added before those objects go out of
 * scope.
 */
#include <common/args.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <test/util/json_text.h>
#include <test/util/rpc_table.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <stdexcept>
#include <string>

namespace {

using test::Json;

// The error object a call raises, or null when it returns.
template <typename F>
UniValue ErrorOf(F&& f)
{
    // Only UniValue, the type thrown for RPC errors, is caught. Any other exception leaves the
    // helper, so an untranslated std::runtime_error can't be mistaken for an RPC error.
    try {
        f();
    } catch (const UniValue& error) {
        return error;
    }
    return {};
}

// Lets dispatching tests run in any order within one process: the first caller ends the warm-up
// and later calls do nothing.
void EnsureWarmupEnded()
{
    if (InWarmup()) EndWarmup();
}

// Returns its parameters as the result.
CRPCCommand EchoCommand(const std::string& name, CRPCCommand::ArgNames arg_names)
{
    return CRPCCommand{"test", name,
                       [](const JSONRPCRequest& request, UniValue& result, bool) {
                           // The parameters are returned as the command received them, so the
                           // result shows what the named-to-positional conversion in Dispatch
                           // produced.
                           result = request.params;
                           return true;
                       },
                       std::move(arg_names), 1};
}

// Builds a request from JSON text: an array gives positional parameters, an object gives named
// ones. The id, version and context keep their defaults, so a test that depends on one of them
// must set it.
JSONRPCRequest Request(const std::string& method, const std::string& params)
{
    JSONRPCRequest request;
    request.method = method;
    request.params = Json(params);
    return request;
}


// Bodies of tests that need a process of their own: the warm-up and the
// running flag change only once per process, and earlier tests in this one
// may have changed them. Their tests run them in a new process (the
// threadsafe death-test style), not in a copy of this one.
[[noreturn]] void WarmupChild()
{
    // A fresh process: the warm-up is still on here.
    CRPCTable table;
    const CRPCCommand echo{EchoCommand("echo", {})};
    table.appendCommand("echo", &echo);
    SetWarmupStatus("Loading block index…");
    // "nosuchmethod" is registered nowhere yet must get the same answer, so the warm-up check has
    // to come before the name lookup. Otherwise it would yield "Method not found".
    for (const char* name : {"echo", "help", "stop", "uptime", "getrpcinfo", "nosuchmethod"}) {
        const UniValue error{ErrorOf([&] { table.Dispatch(Request(name, "[]")); })};
        if (error.serialize() != MakeRPCErrorObject(RPC_IN_WARMUP, "Loading block index…").serialize()) {
            // Each failed step exits with its own nonzero code, which the parent's report shows. A
            // failed EXPECT inside the child would not reach the parent.
            std::exit(1);
        }
    }
    std::string status;
    // With a pointer argument, InWarmup also hands out the current status text, which must still
    // be the one set above.
    if (!InWarmup(&status) || status != "Loading block index…") std::exit(2);
    EndWarmup();
    if (InWarmup()) std::exit(3);
    // The same table and command that were refused above now work, so ending the warm-up needs no
    // new registration.
    if (table.Dispatch(Request("echo", "[5]")).serialize() != "[5]") std::exit(4);
    std::exit(0);
}

// Takes the running flag from off to on and back to off. RpcInterruptionCheck must throw in both
// off states and pass in between, and registration must be refused while the flag is on.
[[noreturn]] void RunningChild()
{
    CRPCTable table;
    const CRPCCommand echo{EchoCommand("echo", {})};
    if (ErrorOf(RpcInterruptionCheck).serialize() !=
        MakeRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down").serialize()) {
        std::exit(1);
    }
    StartRPC();
    if (!IsRPCRunning() || !ErrorOf(RpcInterruptionCheck).is_null()) std::exit(2);
    try {
        table.appendCommand("echo", &echo);
        // Reached only when appendCommand accepted the command although RPC is running.
        std::exit(3);
    } catch (const NonFatalCheckError& e) {
        // The check's message contains the failed condition, so finding it proves that this check
        // refused the command and not some other one.
        if (std::string{e.what()}.find("!IsRPCRunning()") == std::string::npos) std::exit(4);
    }
    // The refusal must come before any change to the table, so no name may be left behind.
    if (!table.ListCommandNames().empty()) std::exit(5);
    InterruptRPC();
    // Interrupting twice must be harmless, and so must stopping twice below.
    InterruptRPC();
    if (IsRPCRunning() || ErrorOf(RpcInterruptionCheck).is_null()) std::exit(6);
    // StopRPC may only follow InterruptRPC; with the flag still on it ends the process, as
    // StopRpcWhileRunningEndsTheProcess shows.
    StopRPC();
    StopRPC();
    std::exit(0);
}

} // namespace

// Runs NamedToPositional alone, without a table, over pairs of named input and expected positional
// array or error message.
TEST(RpcServer, NamedToPositionalMapsNamesToPositions)
{
    const CRPCCommand::ArgNames abc{{"a", false}, {"b", false}, {"c", false}};
    // "a|b" gives two names to one position, so a call may use either but not both: the first
    // match fills the position and the other name is left over as unknown.
    const CRPCCommand::ArgNames aliases{{"a|b", false}, {"z", false}};
    // The flag true marks x and y as members of the options object. They take no position of their
    // own, so "options" is position 1 although it is the fourth entry.
    const CRPCCommand::ArgNames options{{"a", false}, {"x", true}, {"y", true}, {"options", false}};
    struct Case {
        // A reference to one of the three lists above, which must outlive the cases.
        const CRPCCommand::ArgNames& names;
        std::string params;
        std::string positional; // empty when an error is expected
        std::string error;
    };
    // Gaps before the last given name become null and missing trailing positions are left out:
    // {"c":3,"a":1} puts 1 at position 0 and 3 at position 2, giving [1,null,3], while {"a":1}
    // gives just [1]. An "args" array fills the first positions and named values go after it; an
    // "args" that isn't an array is ignored. Option members are gathered in declared order, not
    // request order, so {"y":2,"x":1,"a":0} gives [0,{"x":1,"y":2}].
    const Case cases[]{
        {abc, "{}", "[]", ""},
        {abc, R"({"b":2})", "[null,2]", ""},
        {abc, R"({"a":1})", "[1]", ""},
        {abc, R"({"c":3,"a":1})", "[1,null,3]", ""},
        {aliases, R"({"b":2})", "[2]", ""},
        {aliases, R"({"a":1,"b":2})", "", "Unknown named parameter b"},
        {abc, R"({"args":[1,2],"c":3})", "[1,2,3]", ""},
        {abc, R"({"args":[1],"b":2})", "[1,2]", ""},
        {abc, R"({"args":[1],"a":1})", "", "Parameter a specified twice both as positional and named argument"},
        {abc, R"({"args":"x","b":2})", "[null,2]", ""},
        {abc, R"({"args":[1,2,3,4]})", "[1,2,3,4]", ""},
        {options, R"({"x":1})", R"([null,{"x":1}])", ""},
        {options, R"({"y":2,"x":1,"a":0})", R"([0,{"x":1,"y":2}])", ""},
        {options, R"({"x":1,"options":{}})", "", "Parameter options conflicts with parameter x"},
        {abc, R"({"a":1,"a":2})", "", "Parameter a specified multiple times"},
        {abc, R"({"a":1,"d":4})", "", "Unknown named parameter d"},
    };
    for (const auto& c : cases) {
        JSONRPCRequest positional;
        // When the call throws, the assignment never happens and positional stays default, so it
        // is compared only in the branch that expects no error.
        const UniValue error{ErrorOf([&] { positional = NamedToPositional(Request("m", c.params), c.names); })};
        if (c.error.empty()) {
            EXPECT_TRUE(error.is_null()) << c.params << " " << error.serialize();
            EXPECT_EQ(positional.params.serialize(), c.positional) << c.params;
        } else {
            EXPECT_EQ(error.serialize(), MakeRPCErrorObject(RPC_INVALID_PARAMETER, c.error).serialize()) << c.params;
        }
    }
}

TEST(RpcServer, EveryNameAnswersWarmupUntilEndWarmup)
{
    // Has to be set before EXPECT_EXIT. The "fast" style would fork this process and carry over a
    // warm-up that has already ended.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(WarmupChild(), testing::ExitedWithCode(0), "");
}

TEST(RpcServer, DispatchFindsCommandsAndTranslatesErrors)
{
    EnsureWarmupEnded();
    CRPCTable table;
    // Declines by returning false unless it is the last command for the name. As second is
    // registered after it, Dispatch must go on to that one; asked as the last, it would return
    // true with a null result.
    const CRPCCommand decline{"test", "multi", [](const JSONRPCRequest&, UniValue&, bool last) { return last; },
                              {}, 2};
    // The result text records the flag, so the test also proves that the final command for a name
    // is told it is the last.
    const CRPCCommand second{"test", "multi",
                             [](const JSONRPCRequest&, UniValue& result, bool last) {
                                 result = UniValue{last ? "second" : "not last"};
                                 return true;
                             },
                             {}, 3};
    // The parameters are an array, so get_str throws, and Dispatch must report that as a type
    // error rather than a general one.
    const CRPCCommand type_error{"test", "type", [](const JSONRPCRequest& r, UniValue&, bool) {
                                     return r.params.get_str().empty();
                                 }, {}, 4};
    const CRPCCommand runtime_error{"test", "boom", [](const JSONRPCRequest&, UniValue&, bool) -> bool {
                                        throw std::runtime_error("boom");
                                    }, {}, 5};
    // An error object thrown by the body must come out with its own code and message, unlike the
    // exceptions around it, which Dispatch translates.
    const CRPCCommand rpc_error{"test", "rpc", [](const JSONRPCRequest&, UniValue&, bool) -> bool {
                                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "bad");
                                }, {}, 6};
    const CRPCCommand check{"test", "check", [](const JSONRPCRequest&, UniValue&, bool) {
                                return CHECK_NONFATAL(false);
                            }, {}, 7};
    const CRPCCommand named{EchoCommand("named", {{"a", false}, {"b", false}})};
    // The order matters for "multi": decline has to be registered before second, or it would never
    // be asked first.
    for (const CRPCCommand* c : {&decline, &second, &type_error, &runtime_error, &rpc_error, &check, &named}) {
        table.appendCommand(c->name, c);
    }

    EXPECT_EQ(table.Dispatch(Request("multi", "[]")).get_str(), "second");
    EXPECT_EQ(table.Dispatch(Request("named", R"({"b":2})")).serialize(), "[null,2]");
    struct Case {
        std::string method;
        int code;
        std::string message;
    };
    const Case cases[]{
        {"type", RPC_TYPE_ERROR, "JSON value of type array is not of expected type string"},
        {"boom", RPC_MISC_ERROR, "boom"},
        {"rpc", RPC_INVALID_PARAMETER, "bad"},
        {"absent", RPC_METHOD_NOT_FOUND, "Method not found"},
        {"named", RPC_INVALID_PARAMETER, "Unknown named parameter c"},
    };
    for (const auto& c : cases) {
        // "named" fails during the conversion of its arguments, before its body runs; the other
        // cases need only an empty array.
        const std::string params{c.method == "named" ? R"({"c":1})" : "[]"};
        const UniValue error{ErrorOf([&] { table.Dispatch(Request(c.method, params)); })};
        EXPECT_EQ(error.serialize(), MakeRPCErrorObject(c.code, c.message).serialize()) << c.method;
    }
    // Checked apart from the table above because this message also carries details of the failed
    // check, so only its fixed part is compared.
    const UniValue check_error{ErrorOf([&] { table.Dispatch(Request("check", "[]")); })};
    EXPECT_EQ(check_error.at_key("code").AsInteger<int>(), RPC_MISC_ERROR);
    EXPECT_NE(check_error.at_key("message").get_str().find("Internal bug detected"), std::string::npos);

    // A name whose commands were all dropped is answered like an unknown one.
    EXPECT_TRUE(table.dropCommand("rpc", &rpc_error));
    // Removal goes by name and command pointer, so a second attempt finds nothing and returns
    // false.
    EXPECT_FALSE(table.dropCommand("rpc", &rpc_error));
    EXPECT_EQ(ErrorOf([&] { table.Dispatch(Request("rpc", "[]")); }).at_key("code").AsInteger<int>(),
              RPC_METHOD_NOT_FOUND);
    // The names come back sorted, and "multi" appears once despite its two commands. "rpc" is
    // still listed after its only command was dropped: dropCommand removes the command but keeps
    // the name.
    EXPECT_EQ(table.ListCommandNames(),
              (std::vector<std::string>{"boom", "check", "multi", "named", "rpc", "type"}));
}

// The second argument of ExecuteJSONRPCRequest decides where an error goes: true puts it into the
// reply object, false lets it reach the caller as an exception.
TEST(RpcServer, ExecuteJSONRPCRequestWrapsOrPropagates)
{
    const test::SavedRpcTable saved_table;
    EnsureWarmupEnded();
    const CRPCCommand echo{EchoCommand("rpc_server_tests_echo", {})};
    g_rpc_table.appendCommand(echo.name, &echo);
    JSONRPCRequest request{Request(echo.name, "[1]")};
    request.id = UniValue{"i"};
    request.version = RPCProtocolVersion::V2;
    // A version 2 reply carries the "jsonrpc" member and, on success, no "error" member.
    EXPECT_EQ(ExecuteJSONRPCRequest(request, true).serialize(), R"({"jsonrpc":"2.0","result":[1],"id":"i"})");

    request.method = "rpc_server_tests_absent";
    request.version = RPCProtocolVersion::LEGACY;
    // A legacy reply holds both "result" and "error", with the unused one null.
    EXPECT_EQ(ExecuteJSONRPCRequest(request, true).serialize(),
              R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":"i"})");
    EXPECT_EQ(ErrorOf([&] { ExecuteJSONRPCRequest(request, false); }).at_key("code").AsInteger<int>(),
              RPC_METHOD_NOT_FOUND);
    EXPECT_TRUE(g_rpc_table.dropCommand(echo.name, &echo));
}

TEST(RpcServer, RegistrationRefusedWhileRunningAndInterruptionCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunningChild(), testing::ExitedWithCode(0), "");
}

TEST(RpcServer, StopRpcWhileRunningEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The flag is still on when StopRPC runs, so its check ends the process. The pattern is
    // matched against what the child writes to stderr. InterruptRPC between the two calls would
    // make the stop succeed and this test fail.
    EXPECT_DEATH(
        {
            StartRPC();
            StopRPC();
        },
        "!g_rpc_running");
}

namespace {

// Describes a command with one optional string argument. The name given here is the one on its
// help page; whether it is hidden depends on the category used when it is registered.
RPCHelpMan hiddenhelper()
{
    return RPCHelpMan{"rpc_server_tests_hidden", "A hidden command.", {{"x", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, ""}},
                      RPCResult{RPCResult::Type::NUM, "", ""}, RPCExamples{""},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return 1; }};
}

// Goes straight to Dispatch on the global table, so errors arrive as exceptions for ErrorOf to
// catch. Without a node the request's context stays empty, which matters only to commands that
// look for one, such as stop.
UniValue CallServer(const std::string& method, const std::string& params, node::NodeContext* node = nullptr)
{
    JSONRPCRequest request{Request(method, params)};
    if (node) request.context = node;
    return g_rpc_table.Dispatch(request);
}

} // namespace

TEST(RpcServer, HelpListsCommandsByCategory)
{
    const test::SavedRpcTable saved_table;
    EnsureWarmupEnded();
    // The whole text is compared, so a visible command left in the global table by another test
    // would break this check.
    EXPECT_EQ(CallServer("help", "[]").get_str(),
              "== Control ==\ngetrpcinfo\nhelp ( \"command\" )\nstop\nuptime");
    // An unknown name is answered with an ordinary string result, not with an error.
    EXPECT_EQ(CallServer("help", R"(["nosuch"])").get_str(), "help: unknown command: nosuch");
    EXPECT_EQ(CallServer("help", R"(["uptime"])").get_str(),
              "uptime\n\nReturns the total uptime of the server.\n\nResult:\nn    (numeric) The number of seconds that "
              "the server has been running\n\nExamples:\n> quendal-cli uptime \n> curl --user myusername "
              "--data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"uptime\", \"params\": []}' "
              "-H 'content-type: application/json' http://127.0.0.1:8337/\n");
    // The argument is passed by name here, so this also covers the conversion for a built-in
    // command.
    EXPECT_EQ(CallServer("help", R"({"command":"stop"})").get_str(),
              "stop\n\nRequest a graceful shutdown of Zolta Core.\n\nResult:\n\"str\"    (string) A string with the "
              "content 'Zolta Core stopping'\n");

    // Hidden commands stay out of the overview but have their page.
    const CRPCCommand hidden{"hidden", &hiddenhelper};
    // A second command object for the same function, so that it can be registered and dropped
    // under the alias independently of the first.
    const CRPCCommand again{"hidden", &hiddenhelper};
    g_rpc_table.appendCommand(hidden.name, &hidden);
    g_rpc_table.appendCommand("rpc_server_tests_alias", &again);
    EXPECT_EQ(CallServer("help", "[]").get_str().find("rpc_server_tests"), std::string::npos);
    EXPECT_EQ(CallServer("help", R"(["rpc_server_tests_hidden"])").get_str(),
              "rpc_server_tests_hidden ( \"x\" )\n\nA hidden command.\n\nArguments:\n1. x    (string, optional)\n\nResult:\nn    (numeric)\n");
    // Each row holds the method, the argument position, its name and whether it is a string: true
    // for "command", false for the numeric "wait". The alias gives a second row under the
    // function's own name, since the method name comes from the description and not from the
    // table. Commands without arguments, such as uptime, give no row.
    EXPECT_EQ(CallServer("help", R"(["dump_all_command_conversions"])").serialize(),
              R"([["help",0,"command",true],["rpc_server_tests_hidden",0,"x",true],)"
              R"(["rpc_server_tests_hidden",0,"x",true],["stop",0,"wait",false]])");
    EXPECT_TRUE(g_rpc_table.dropCommand(hidden.name, &hidden));
    EXPECT_TRUE(g_rpc_table.dropCommand("rpc_server_tests_alias", &again));

    // A wrong argument count answers the page as a general error.
    const UniValue error{ErrorOf([] { CallServer("uptime", "[1]"); })};
    EXPECT_EQ(error.at_key("code").AsInteger<int>(), RPC_MISC_ERROR);
    // Eight characters cover "uptime" and the two line breaks after it, which shows that the
    // message starts with the help page.
    EXPECT_EQ(error.at_key("message").get_str().substr(0, 8), "uptime\n\n");
}

TEST(RpcServer, StopAsksForShutdownThenWaits)
{
    EnsureWarmupEnded();
    node::NodeContext node;
    std::chrono::steady_clock::time_point asked;
    // Stands in for the node's shutdown hook. It notes when it was called, and its true return
    // means that the request was accepted.
    node.shutdown_request = [&] {
        asked = std::chrono::steady_clock::now();
        return true;
    };
    EXPECT_EQ(CallServer("stop", "[]", &node).get_str(), "Zolta Core stopping");
    EXPECT_EQ(CallServer("stop", "[50]", &node).get_str(), "Zolta Core stopping");
    // The second call set asked last, so this interval covers the 50 milliseconds spent after the
    // request. A stop that waited first and asked afterwards would leave less than 50 here.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds{50});
    // The wait must be a number; the string "50" is refused and not converted.
    EXPECT_EQ(ErrorOf([&] { CallServer("stop", R"(["50"])", &node); }).at_key("code").AsInteger<int>(), RPC_TYPE_ERROR);
    EXPECT_EQ(ErrorOf([] { CallServer("stop", "[]"); }).serialize(),
              MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Node context not found").serialize());
    // When the hook reports failure, stop must raise an error instead of announcing a shutdown.
    node.shutdown_request = [] { return false; };
    EXPECT_EQ(ErrorOf([&] { CallServer("stop", "[]", &node); }).at_key("code").AsInteger<int>(), RPC_MISC_ERROR);
}

TEST(RpcServer, UptimeAndRpcInfo)
{
    EnsureWarmupEnded();
    EXPECT_GE(CallServer("uptime", "[]").AsInteger<int64_t>(), 0);
    const UniValue info{CallServer("getrpcinfo", "[]")};
    // Refers into info, which must therefore stay alive as long as active is used.
    const UniValue& active{info.at_key("active_commands")};
    // getrpcinfo is itself running while it builds the list, so one entry, its own, is the least
    // it can report.
    ASSERT_EQ(active.element_count(), 1u);
    EXPECT_EQ(active.at_index(0).at_key("method").get_str(), "getrpcinfo");
    EXPECT_LT(active.at_index(0).at_key("duration").AsInteger<int64_t>(), 1'000'000);
    EXPECT_TRUE(info.at_key("logpath").is_str());
    EXPECT_EQ(info.member_names(), (std::vector<std::string>{"active_commands", "logpath"}));
    // Failing calls leave no record behind.
    ErrorOf([] { CallServer("uptime", "[1]"); });
    // Again only getrpcinfo's own entry: the record of a call has to be removed when the call
    // throws as well as when it returns.
    EXPECT_EQ(CallServer("getrpcinfo", "[]").at_key("active_commands").element_count(), 1u);
}

TEST(RpcServer, CommandsRunInParallelAndAreListedInStartOrder)
{
    const test::SavedRpcTable saved_table;
    EnsureWarmupEnded();
    // Keeps the held command inside its body until the test has seen it listed.
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    const CRPCCommand held{"test", "rpc_server_tests_held",
                           [released](const JSONRPCRequest&, UniValue& result, bool) {
                               released.wait();
                               result = UniValue{"done"};
                               return true;
                           },
                           {}, 8};
    g_rpc_table.appendCommand(held.name, &held);
    // This thread stays inside Dispatch until the release. If Dispatch held an exclusive lock
    // during a command's body, the getrpcinfo calls below would block and the loop could never
    // check its deadline.
    std::thread caller{[&] { EXPECT_EQ(CallServer(held.name, "[]").get_str(), "done"); }};
    UniValue active;
    // Generous: on a loaded machine the caller's thread may start late.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{20}};
    // Polls until the held call is listed first. If the deadline passes, active keeps the last
    // snapshot and the checks after the cleanup fail on it.
    while (std::chrono::steady_clock::now() < deadline) {
        active = CallServer("getrpcinfo", "[]").at_key("active_commands");
        // The held call may start while a getrpcinfo is already running; the
        // next getrpcinfo then sees the two in start order.
        if (active.element_count() == 2 && active.at_index(0).at_key("method").get_str() == held.name) break;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    // Released before any check, so that a failure never leaves the caller waiting.
    release.set_value();
    // The thread must be finished before held is dropped and destroyed, since it runs that
    // command's body. Destroying a joinable std::thread would also end the process, so no ASSERT
    // may return before this point.
    caller.join();
    EXPECT_TRUE(g_rpc_table.dropCommand(held.name, &held));
    ASSERT_EQ(active.element_count(), 2u);
    EXPECT_EQ(active.at_index(0).at_key("method").get_str(), held.name);
    EXPECT_EQ(active.at_index(1).at_key("method").get_str(), "getrpcinfo");
    EXPECT_EQ(CallServer("getrpcinfo", "[]").at_key("active_commands").element_count(), 1u);
}

namespace {

// Its page depends on an option, as the deprecated "warnings" member does.
RPCHelpMan optiondoc()
{
    // Read each time the function builds its description, so a description kept from an earlier
    // call would show the wrong text once the option changes.
    const bool old_form{g_option_store.BoolOptionOr("-rpc_server_tests_old_form", false)};
    return RPCHelpMan{"rpc_server_tests_swap", old_form ? "The old form." : "The new form.", {},
                      RPCResult{RPCResult::Type::STR, "", ""}, RPCExamples{""},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return "optiondoc"; }};
}

// Another command for the same name, with a required argument.
RPCHelpMan onearg()
{
    return RPCHelpMan{"rpc_server_tests_swap", "One argument.", {{"x", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, ""}},
                      RPCResult{RPCResult::Type::NUM, "", ""}, RPCExamples{""},
                      [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue { return self.ArgValue<int>(0); }};
}

// Calls itself from its body on the same thread until depth 2; each level
// still reads its own argument after the inner call returned.
RPCHelpMan nested()
{
    // Called with [], depth goes 0, 1, 2. The innermost call returns 2, the middle one 2 * 10 + 1
    // = 21 and the outer one 21 * 10 + 0 = 210.
    return RPCHelpMan{"rpc_server_tests_nested", "", {{"depth", RPCArg::Type::NUM, RPCArg::Default{0}, ""}},
                      RPCResult{RPCResult::Type::NUM, "", ""}, RPCExamples{""},
                      [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
                          const int depth{self.ArgValue<int>(0)};
                          if (depth == 2) return depth;
                          // Copies the request so that method and context carry over; only the
                          // parameters are replaced.
                          JSONRPCRequest inner{request};
                          inner.params = UniValue{UniValue::VARR};
                          inner.params.append(depth + 1);
                          // ArgValue is read after the inner Dispatch on purpose: if the inner
                          // call's arguments replaced the outer ones, the last digit would be
                          // wrong.
                          return g_rpc_table.Dispatch(inner).AsInteger<int>() * 10 + self.ArgValue<int>(0);
                      }};
}

void SetOldForm(bool on)
{
    g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) {
        if (on) {
            layers.forced[SettingKey("-rpc_server_tests_old_form")] = common::SettingsValue{"1"};
        } else {
            // Erasing the entry, rather than storing a false value, brings back the default that
            // optiondoc passes to BoolOptionOr.
            layers.forced.erase(SettingKey("-rpc_server_tests_old_form"));
        }
    });
}

} // namespace

TEST(RpcServer, DescriptionsFollowOptionsCommandChangesAndNestedCalls)
{
    const test::SavedRpcTable saved_table;
    EnsureWarmupEnded();
    const CRPCCommand first{"test", &optiondoc};
    g_rpc_table.appendCommand(first.name, &first);
    EXPECT_EQ(CallServer(first.name, "[]").get_str(), "optiondoc");
    EXPECT_NE(CallServer("help", R"(["rpc_server_tests_swap"])").get_str().find("The new form."), std::string::npos);
    // A description made before the option changed is not used after it.
    SetOldForm(true);
    EXPECT_NE(CallServer("help", R"(["rpc_server_tests_swap"])").get_str().find("The old form."), std::string::npos);
    SetOldForm(false);
    EXPECT_NE(CallServer("help", R"(["rpc_server_tests_swap"])").get_str().find("The new form."), std::string::npos);

    // The name's command replaced at run time: the new one's checks and body apply.
    EXPECT_TRUE(g_rpc_table.dropCommand(first.name, &first));
    // Has the same name as first but a different description, so anything remembered for the name
    // alone would apply the wrong argument checks.
    const CRPCCommand second{"test", &onearg};
    g_rpc_table.appendCommand(second.name, &second);
    EXPECT_EQ(CallServer(second.name, "[7]").AsInteger<int>(), 7);
    const UniValue error{ErrorOf([&] { CallServer(second.name, "[]"); })};
    EXPECT_EQ(error.at_key("code").AsInteger<int>(), RPC_MISC_ERROR);
    // The message must show the new command's page, not the page of the command it replaced.
    EXPECT_NE(error.at_key("message").get_str().find("One argument."), std::string::npos);
    EXPECT_TRUE(g_rpc_table.dropCommand(second.name, &second));
    EXPECT_EQ(ErrorOf([&] { CallServer(second.name, "[7]"); }).at_key("code").AsInteger<int>(), RPC_METHOD_NOT_FOUND);

    const CRPCCommand recursive{"test", &nested};
    g_rpc_table.appendCommand(recursive.name, &recursive);
    EXPECT_EQ(CallServer(recursive.name, "[]").AsInteger<int>(), 210);
    // Starting at depth 1 leaves out the outer level: 2 * 10 + 1 = 21.
    EXPECT_EQ(CallServer(recursive.name, "[1]").AsInteger<int>(), 21);
    EXPECT_TRUE(g_rpc_table.dropCommand(recursive.name, &recursive));
}
