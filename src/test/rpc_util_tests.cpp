/*
 * Pins down how RPC methods are described, checked and called: help pages, argument tables,
 * construction checks, typed argument access, result checks, example lines and error objects. Most
 * tests describe a tiny method through Method, hand it JSON text through Request and compare the
 * answer or the error. CheckFailure turns a failed internal check into text, in which the tests
 * look for the failed condition. Result checking is off until a test::RpcDocCheck object is
 * created, so the place of that object within a test matters.
 */
#include <arith_uint256.h>
#include <chain.h>
#include <common/args.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <test/util/json_text.h>
#include <test/util/rpc_call.h>
#include <tinyformat/tinyformat.h>
#include <uint256.h>
#include <util/check.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;

using test::Json;

// Parses params from JSON text, so null and the exact spelling of numbers reach the method as a
// client would send them. The name "m" matches the one given by Method.
JSONRPCRequest Request(const std::string& params, JSONRPCRequest::Mode mode = JSONRPCRequest::EXECUTE)
{
    JSONRPCRequest request;
    request.method = "m";
    request.params = Json(params);
    request.mode = mode;
    return request;
}

// One description shared by the help page test and the argument map test, so a change here has to
// be carried into both expectations. It mixes a required string, an alias, a default given as
// text, named options with a nested array, and two results under conditions.
RPCHelpMan SetLimits()
{
    return RPCHelpMan{
        "setlimits",
        "Sets the limits.",
        {
            {"target", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The target hash"},
            {"count|n", Type::NUM, RPCArg::DefaultText{"10"}, "How many\nat most"},
            {"options", Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"verbose", Type::BOOL, RPCArg::Default{false}, "Print more"},
                 {"addresses", Type::ARR, RPCArg::Optional::OMITTABLE, "Addresses to use",
                  {
                      {"address", Type::STR, RPCArg::Optional::REQUIRED, "An address"},
                  }},
             }},
        },
        RPCResults{
            RPCResult{"if verbose is not set", RType::STR, "", "The hash"},
            RPCResult{"if verbose is set", RType::OBJ, "", "",
                      {
                          {RType::STR, "status", "The status"},
                          {RType::NUM, "count", true, "The count"},
                          {RType::ARR, "items", "", {{RType::STR, "", "An item"}}},
                      }},
        },
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return "ok"; },
    };
}

// A method over the given arguments whose body runs body.
RPCHelpMan Method(std::vector<RPCArg> args, std::function<UniValue(const RPCHelpMan&)> body,
                  RPCResults results = RPCResult{RType::UNCHECKED, "", ""})
{
    // body is captured by copy because the description outlives this call. It receives self,
    // through which it can read the arguments of the running request. The default UNCHECKED result
    // spares callers from documenting what they return.
    return RPCHelpMan{"m", "A method.", std::move(args), std::move(results), RPCExamples{""},
                      [body](const RPCHelpMan& self, const JSONRPCRequest&) { return body(self); }};
}

// Body for tests about what happens before the body runs: an answer of "ok" shows that the request
// passed the checks.
UniValue Ok(const RPCHelpMan&) { return "ok"; }

// Returns the message of a failed check, or an empty string when f finishes. Other exception types
// pass through, so an error of the wrong kind fails the test instead of looking like a failed
// check.
template <typename F>
std::string CheckFailure(F&& f)
{
    try {
        f();
    } catch (const NonFatalCheckError& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(RpcUtil, HelpPageOfTheWorkedExample)
{
    // Spaces count. Descriptions start four columns after the widest left part: "3. options" is 10
    // wide, so the argument texts, and the second line "at most", start at column 14 counted from
    // 0. The alias n does not appear, the options object gets a stock description because its own
    // is empty, and empty examples leave out their section.
    const std::string expected{
        R"(setlimits "target" ( count {"verbose":bool,"addresses":["address",...],...} )

Sets the limits.

Arguments:
1. target     (string, required) The target hash
2. count      (numeric, optional, default=10) How many
              at most
3. options    (json object, optional) Options object that can be used to pass named arguments, listed below.

Named Arguments:
verbose              (boolean, optional, default=false) Print more
addresses            (json array, optional) Addresses to use
     [
       "address",    (string, required) An address
       ...
     ]

Result (if verbose is not set):
"str"    (string) The hash

Result (if verbose is set):
{                      (json object)
  "status" : "str",    (string) The status
  "count" : n,         (numeric, optional) The count
  "items" : [          (json array)
    "str",             (string) An item
    ...
  ]
}
)"};
    EXPECT_EQ(SetLimits().ToString(), expected);
}

TEST(RpcUtil, HelpPageLayoutRules)
{
    // One arm is spelled as Fallback so that the conditional has a common type to which
    // DefaultText can convert.
    const auto num{[](const std::string& name, bool required) {
        return RPCArg{name, Type::NUM, required ? RPCArg::Fallback{RPCArg::Optional::REQUIRED} : RPCArg::DefaultText{"1"},
                      ""};
    }};
    // A required argument closes the bracket of the optional ones before it, and the next optional
    // one opens a new bracket. The 18 characters are the usage line with its line break.
    EXPECT_EQ(Method({num("a", true), num("b", false), num("c", true), num("d", false)}, Ok).ToString().substr(0, 18),
              "m a ( b ) c ( d )\n");

    RPCArgOptions hidden;
    hidden.hidden = true;
    // With no arguments, an UNCHECKED result and empty examples, the page shrinks to the name and
    // the description.
    const std::string without_args{Method({}, Ok).ToString()};
    EXPECT_EQ(without_args, "m\n\nA method.\n");
    // The argument "later" is not hidden itself, yet it vanishes too: a hidden argument ends the
    // list for the page.
    EXPECT_EQ(Method({RPCArg{"secret", Type::NUM, RPCArg::Optional::OMITTABLE, "", hidden}, num("later", false)}, Ok)
                  .ToString(),
              without_args);

    // Continuation lines, an ellipsis that ends an object, an added "..." for
    // user keys, and an empty nested object losing its separator.
    const RPCHelpMan shapes{"m", "A method.", {},
                            RPCResults{
                                RPCResult{"x", RType::STR, "", "a\n\nb"},
                                RPCResult{"y", RType::OBJ, "", "",
                                          {{RType::NUM, "n", ""}, {RType::ELLIPSIS, "", ""}}},
                                RPCResult{"z", RType::OBJ_USER_KEYS, "", "", {{RType::NUM, "n", ""}}},
                                RPCResult{"w", RType::OBJ, "", "", {{RType::OBJ, "k", ""}}},
                                RPCResult{RType::UNCHECKED, "", ""},
                            },
                            RPCExamples{CliExampleLine("m", "")}, [](const RPCHelpMan&, const JSONRPCRequest&) {
                                // Not reached in this test, which only prints the page.
                                return UniValue{};
                            }};
    // The "k" line has five spaces before its text, not four, because the column is measured with
    // the comma that is then dropped: 10 characters, 1 comma and 4 spaces make 15. In y and z the
    // comma after n stays, as "..." follows it. The UNCHECKED result adds no section.
    EXPECT_EQ(shapes.ToString(), "m\n\nA method.\n"
                                 "\nResult (x):\n\"str\"    (string) a\n         \nb\n"
                                 "\nResult (y):\n{             (json object)\n  \"n\" : n,    (numeric)\n  ...\n}\n"
                                 "\nResult (z):\n{             (json object)\n  \"n\" : n,    (numeric)\n  ...\n}\n"
                                 "\nResult (w):\n{              (json object)\n  \"k\" : {}     (empty JSON object)\n}\n"
                                 "\nExamples:\n> quendal-cli m \n");

    // An object member of an object argument has no compact form.
    const RPCHelpMan nested{Method({RPCArg{"o", Type::OBJ, RPCArg::Optional::REQUIRED, "",
                                           {RPCArg{"inner", Type::OBJ, RPCArg::Optional::OMITTABLE, "", std::vector<RPCArg>{}}}}},
                                   Ok)};
    // Building the description above succeeds; the check fails only when the page is printed.
    EXPECT_NE(CheckFailure([&] { nested.ToString(); }).find("Unreachable code reached"), std::string::npos);
}

TEST(RpcUtil, ArgumentMapAndTableNames)
{
    const RPCHelpMan m{SetLimits()};
    // A row holds the method, the position, one name and whether the argument is a string. An
    // alias gets a row of its own at the same position, and the members of the options object
    // share position 2 with it.
    EXPECT_EQ(m.ArgumentMap().serialize(),
              R"([["setlimits",0,"target",true],["setlimits",1,"count",false],["setlimits",1,"n",false],)"
              R"(["setlimits",2,"options",false],["setlimits",2,"verbose",false],["setlimits",2,"addresses",false]])");
    // Here an alias stays joined as "count|n". The flag marks names that can be passed by name
    // only; these members come before the options object that holds them.
    const std::vector<std::pair<std::string, bool>> names{
        {"target", false}, {"count|n", false}, {"verbose", true}, {"addresses", true}, {"options", false}};
    EXPECT_EQ(m.ArgNamesForTable(), names);
    // The empty request lacks the required target, but this mode answers with the map instead of
    // checking the number of arguments.
    EXPECT_EQ(m.HandleRequest(Request("[]", JSONRPCRequest::ARG_MAP)).serialize(), m.ArgumentMap().serialize());
}

// Runs a table of descriptions, sound and unsound. Those with a condition must fail the check that
// names it, and the rest must build without a failed check.
TEST(RpcUtil, ConstructionChecksRefuseBadDescriptions)
{
    const auto options{[](std::vector<RPCArg> inner) {
        return RPCArg{"opts", Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "", std::move(inner)};
    }};
    // Lets a member of the options object share its name with a positional argument. The arguments
    // a and a_also differ in this alone, so the cases below show what the flag changes.
    RPCArgOptions also;
    also.also_positional = true;
    const RPCArg a{"a", Type::NUM, RPCArg::Optional::OMITTABLE, ""};
    const RPCArg a_also{"a", Type::NUM, RPCArg::Optional::OMITTABLE, "", also};
    // A member of an object in an array, as the import requests have it.
    const auto texts{[](std::vector<std::string> type_texts) {
        RPCArgOptions opts;
        opts.type_texts = std::move(type_texts);
        // opts is captured by copy, since the closure runs from the table long after this call has
        // returned.
        return [opts] {
            Method({RPCArg{"requests", Type::ARR, RPCArg::Optional::REQUIRED, "",
                           {RPCArg{"", Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                                   {RPCArg{"t", Type::NUM, RPCArg::Optional::REQUIRED, "", opts}}}}}},
                   Ok);
        };
    }};
    // Either no type texts or exactly two are allowed; the cases below try 0, 1, 2 and 3.
    const std::string texts_condition{"arg.m_opts.type_texts.empty() || arg.m_opts.type_texts.size() == 2"};
    struct Case {
        std::string what;
        std::function<void()> build;
        std::string condition; // empty when the description is sound
    };
    // The conditions are the source text of the checks, so rewording a check means changing it
    // here. For repeated names the order decides which check fires: a before the options object
    // trips the positional one, a after it the named-only one. For defaults, the condition lists
    // the types that the given kind of value would fit, which is why a number and a string both
    // suit AMOUNT.
    const Case cases[]{
        {"repeated alias", [&] { Method({RPCArg{"a|b", Type::NUM, RPCArg::Optional::OMITTABLE, ""},
                                         RPCArg{"b", Type::NUM, RPCArg::Optional::OMITTABLE, ""}}, Ok); },
         "!(param_type & POSITIONAL)"},
        {"options member named like an argument", [&] { Method({a, options({a})}, Ok); },
         "!(param_type & POSITIONAL) || inner.m_opts.also_positional"},
        {"also positional after", [&] { Method({a, options({a_also})}, Ok); }, ""},
        {"also positional before", [&] { Method({options({a_also}), a}, Ok); }, ""},
        {"argument named like a named-only member", [&] { Method({options({a}), a}, Ok); },
         "!(param_type & NAMED_ONLY)"},
        {"two options objects", [&] { Method({options({a}), RPCArg{"o2", Type::OBJ_NAMED_PARAMS,
                                                                   RPCArg::Optional::OMITTABLE, "", {a}}}, Ok); },
         "!(param_type & NAMED_ONLY)"},
        {"bool with string default", [] { Method({RPCArg{"b", Type::BOOL, RPCArg::Default{"x"}, ""}}, Ok); },
         "type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT"},
        {"bool with numeric default", [] { Method({RPCArg{"b", Type::BOOL, RPCArg::Default{0}, ""}}, Ok); },
         "type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE"},
        {"number with bool default", [] { Method({RPCArg{"n", Type::NUM, RPCArg::Default{false}, ""}}, Ok); },
         "type == RPCArg::Type::BOOL"},
        {"string with numeric default", [] { Method({RPCArg{"s", Type::STR, RPCArg::Default{1}, ""}}, Ok); },
         "type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE"},
        {"amount with numeric default", [] { Method({RPCArg{"x", Type::AMOUNT, RPCArg::Default{1}, ""}}, Ok); }, ""},
        {"amount with string default", [] { Method({RPCArg{"x", Type::AMOUNT, RPCArg::Default{"1"}, ""}}, Ok); }, ""},
        {"null default", [] { Method({RPCArg{"x", Type::BOOL, RPCArg::Default{UniValue{}}, ""}}, Ok); }, ""},
        {"array without inner list", [] { RPCArg{"x", Type::ARR, RPCArg::Optional::OMITTABLE, ""}; },
         "type != Type::ARR"},
        {"string with inner list", [] { RPCArg{"x", Type::STR, RPCArg::Optional::OMITTABLE, "", std::vector<RPCArg>{}}; },
         "type == Type::ARR || type == Type::OBJ"},
        {"result array without inner", [] { RPCResult{RType::ARR, "", ""}; }, "inner_needed != m_inner.empty()"},
        {"result string with inner", [] { RPCResult{RType::STR, "", "", {{RType::NUM, "", ""}}}; },
         "inner_needed != m_inner.empty()"},
        {"empty result object", [] { RPCResult{RType::OBJ, "", ""}; }, ""},
        {"empty condition", [] { RPCResult{"", RType::STR, "", ""}; }, "!m_cond.empty()"},
        {"no type texts", texts({}), ""},
        {"one type text", texts({"integer / string"}), texts_condition},
        {"a pair of type texts", texts({"integer / string", "integer / string"}), ""},
        {"three type texts", texts({"a", "b", "c"}), texts_condition},
        {"one type text on a top-level argument",
         [] {
             // The same rule on an argument that is not nested, so the check has to cover the top
             // level as well as members inside arrays.
             RPCArgOptions opts;
             opts.type_texts = {"x"};
             Method({RPCArg{"t", Type::NUM, RPCArg::Optional::REQUIRED, "", opts}}, Ok);
         },
         texts_condition},
        {"name with aliases", [] { RPCArg{"a|b", Type::NUM, RPCArg::Optional::OMITTABLE, ""}.GetName(); },
         "std::string::npos == m_names.find('|')"},
    };
    for (const auto& c : cases) {
        const std::string failure{CheckFailure(c.build)};
        // Sound descriptions are compared with the empty string, because searching for an empty
        // condition would succeed in any message.
        if (c.condition.empty()) {
            EXPECT_EQ(failure, "") << c.what;
        } else {
            EXPECT_NE(failure.find(c.condition), std::string::npos) << c.what << ": " << failure;
        }
    }
    // FirstName accepts a name with aliases and cuts at the bar, whereas GetName refuses it in the
    // last case above.
    EXPECT_EQ(RPCArg("a|b", Type::NUM, RPCArg::Optional::OMITTABLE, "").FirstName(), "a");
}

TEST(RpcUtil, HandleRequestChecksCountAndKinds)
{
    const RPCHelpMan m{Method({{"a", Type::STR, RPCArg::Optional::REQUIRED, ""},
                               {"b", Type::NUM, RPCArg::Optional::OMITTABLE, ""},
                               {"amount", Type::AMOUNT, RPCArg::Optional::OMITTABLE, ""}},
                              Ok)};
    // One argument is required and three exist, so zero and four are both outside the range and
    // give the help page.
    for (const char* params : {"[]", R"(["x",1,2,3])"}) {
        EXPECT_THROW(m.HandleRequest(Request(params)), HelpResult) << params;
    }
    // The request is valid in count and kind; the mode alone brings up the help.
    EXPECT_THROW(m.HandleRequest(Request(R"(["x"])", JSONRPCRequest::HELP)), HelpResult);
    // An optional argument may be null, and an amount may come as a string or as a number.
    for (const char* params : {R"(["x"])", R"(["x",null])", R"(["x",2,"1.5"])", R"(["x",2,1.5])"}) {
        EXPECT_EQ(m.HandleRequest(Request(params)).get_str(), "ok") << params;
    }

    try {
        // Both arguments are wrong, and one error has to report them together. Positions in the
        // message count from 1. The null fails here because a is required.
        m.HandleRequest(Request(R"([null,"2"])"));
        FAIL();
    } catch (const UniValue& error) {
        EXPECT_EQ(error.at_key("code").AsInteger<int>(), RPC_TYPE_ERROR);
        EXPECT_EQ(error.at_key("message").get_str(),
                  "Wrong type passed:\n{\n"
                  "    \"Position 1 (a)\": \"JSON value of type null is not of expected type string\",\n"
                  "    \"Position 2 (b)\": \"JSON value of type string is not of expected type number\"\n}");
    }

    // Only the second of three is required; a null first element is accepted.
    const RPCHelpMan second{Method({{"a", Type::NUM, RPCArg::Optional::OMITTABLE, ""},
                                    {"b", Type::NUM, RPCArg::Optional::REQUIRED, ""},
                                    {"c", Type::NUM, RPCArg::Optional::OMITTABLE, ""}},
                                   Ok)};
    // The range starts at the last required argument, so one value is too few although just one
    // argument is required.
    EXPECT_THROW(second.HandleRequest(Request("[1]")), HelpResult);
    // The null fills the place of the optional a, which lets a caller reach b by position.
    EXPECT_EQ(second.HandleRequest(Request("[null,1]")).get_str(), "ok");

    RPCArgOptions unchecked;
    unchecked.no_type_check = true;
    const RPCHelpMan any{Method({{"a", Type::NUM, RPCArg::Optional::REQUIRED, "", unchecked}}, Ok)};
    // An object passes for a number once the type check is switched off for that argument.
    EXPECT_EQ(any.HandleRequest(Request(R"([{}])")).get_str(), "ok");
}

TEST(RpcUtil, TypedArgumentAccess)
{
    // The first three have a default value and can be read with ArgValue. The last two have none,
    // as DefaultText is mere text for the page, so they are read with OptionalArg.
    const std::vector<RPCArg> args{
        {"flag", Type::BOOL, RPCArg::Default{true}, ""},
        {"n", Type::NUM, RPCArg::Default{7}, ""},
        {"s", Type::STR, RPCArg::Default{"def"}, ""},
        {"maybe", Type::NUM, RPCArg::Optional::OMITTABLE, ""},
        {"hint", Type::STR, RPCArg::DefaultText{"described"}, ""},
    };
    // Builds a new method over args for the given body and runs it once. The accessors are called
    // inside the body because they need the running request.
    const auto run{[&](const std::string& params, std::function<UniValue(const RPCHelpMan&)> body) {
        return Method(args, std::move(body)).HandleRequest(Request(params));
    }};
    // Defaults when left out or null.
    EXPECT_EQ(run("[null]", [](const RPCHelpMan& self) {
                  // The null flag becomes its default true, printed as 1, and the missing n and s
                  // become 7 and def. The two zeros say that maybe and hint hold no value,
                  // although hint has a described default.
                  return UniValue{strprintf("%d %d %s %d %d", self.ArgValue<bool>(0), self.ArgValue<int>(1),
                                            std::string{self.ArgValue<std::string_view>(2)},
                                            self.OptionalArg<int64_t>(3).has_value(),
                                            self.OptionalArg<std::string_view>(4).has_value())};
              }).get_str(),
              "1 7 def 0 0");
    // 4294967295 is 2^32 - 1, the largest uint32_t, so it shows that the unsigned form does not
    // pass through a signed 32-bit int. Reading the same index as a UniValue gives the JSON value
    // itself.
    EXPECT_EQ(run(R"([false,4294967295,"x",-3,"h"])", [](const RPCHelpMan& self) {
                  return UniValue{strprintf("%d %u %s %d %s %s", self.ArgValue<bool>(0), self.ArgValue<uint32_t>(1),
                                            std::string{self.ArgValue<std::string_view>(2)}, *self.OptionalArg<int64_t>(3),
                                            std::string{*self.OptionalArg<std::string_view>(4)},
                                            self.ArgValue<const UniValue&>(1).serialize())};
              }).get_str(),
              "0 4294967295 x -3 h 4294967295");
    EXPECT_DOUBLE_EQ(Method(args, [](const RPCHelpMan& self) { return UniValue{*self.OptionalArg<double>(3)}; })
                          .HandleRequest(Request("[true,1,\"s\",2.5]"))
                          .as_real(),
                     2.5);
    // Indexes count from 0, so the fifth argument is 4.
    EXPECT_EQ(run("[]", [](const RPCHelpMan& self) { return UniValue{self.GetParamIndex("hint")}; }).serialize(), "4");

    // The unsigned forms refuse signs, fractions and exponents.
    for (const char* n : {"-1", "1.5", "1e3"}) {
        // The number is pasted in without quotes so that its spelling survives: 1e3 equals 1000
        // but is refused for its exponent.
        const std::string params{std::string{"[true,"} + n + "]"};
        try {
            run(params, [](const RPCHelpMan& self) { return UniValue{self.ArgValue<uint64_t>(1)}; });
            ADD_FAILURE() << n;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "JSON integer out of range") << n;
        }
    }
    // The required accessor refuses arguments without a default value.
    EXPECT_NE(CheckFailure([&] { run("[]", [](const RPCHelpMan& self) { return UniValue{self.ArgValue<int>(3)}; }); })
                  .find("std::holds_alternative<RPCArg::Default>"),
              std::string::npos);
    // There are five arguments, so index 9 is past the end and the bounds check fails first.
    EXPECT_NE(CheckFailure([&] { run("[]", [](const RPCHelpMan& self) { return UniValue{self.ArgValue<int>(9)}; }); })
                  .find("i < params.size()"),
              std::string::npos);
    // Outside the body there is no request to read.
    const RPCHelpMan idle{Method(args, Ok)};
    // Calls the accessor directly on a method that is not handling a request; the check on the
    // missing request has to fail.
    EXPECT_NE(CheckFailure([&] { idle.ArgValue<int>(1); }).find("req"), std::string::npos);
}

TEST(RpcUtil, DocCheckComparesResultsWithTheirDocumentation)
{
    // The key a is required, b and c are optional. The array c documents two elements, and the
    // last one stands for whatever follows: [1,"s","t"] fits, while the 3 in [1,"s",3] is held
    // against the string.
    const RPCResults doc{RPCResult{RType::OBJ, "", "",
                                   {{RType::STR, "a", ""},
                                    {RType::NUM, "b", true, ""},
                                    {RType::ARR, "c", true, "", {{RType::NUM, "", ""}, {RType::STR, "", ""}}}}}};
    // Makes a method that returns the given JSON whatever the request, documented by doc. The
    // value is copied into the body, so the method can be returned and run later.
    const auto returning{[&](const std::string& json) {
        const UniValue value{Json(json)};
        return Method({}, [value](const RPCHelpMan&) { return value; }, doc);
    }};
    // Pairs of a returned value and the problem expected in the message; an empty problem means
    // that the value fits.
    const std::pair<std::string, std::string> cases[]{
        {R"({"a":"x"})", ""},
        {R"({"a":"x","b":1,"c":[1,"s","t"]})", ""},
        {R"({"a":"x","z":1})", "key returned that was not in doc"},
        {R"({"b":1})", "key missing, despite not being optional in doc"},
        {R"({"a":1})", "returned type is number, but declared as string in doc"},
        {R"({"a":"x","c":[1,"s",3]})", "returned type is number, but declared as string in doc"},
    };
    for (const auto& [json, problem] : cases) {
        {
            // Without the option nothing is checked.
            EXPECT_NO_THROW(returning(json).HandleRequest(Request("[]")));
        }
        // Created after the unchecked call and gone at the end of the iteration, so the next case
        // starts again with checking off.
        test::RpcDocCheck on;
        try {
            returning(json).HandleRequest(Request("[]"));
            // Reached when nothing was thrown, which is right only for a value without an expected
            // problem.
            EXPECT_EQ(problem, "") << json;
        } catch (const std::runtime_error& e) {
            const std::string what{e.what()};
            // The opposite case: a throw for a value that fits is a failure too.
            EXPECT_NE(problem, "") << json << what;
            EXPECT_NE(what.find("Internal bug detected"), std::string::npos);
            EXPECT_NE(what.find("RPC call \"m\" returned incorrect type:"), std::string::npos);
            EXPECT_NE(what.find(problem), std::string::npos) << json << what;
        }
    }
    test::RpcDocCheck on;
    // A method without usable result documentation is itself reported once checking is on,
    // whatever it returns.
    const RPCHelpMan undocumented{"m", "A method.", {}, RPCResults{{}}, RPCExamples{""},
                                  [](const RPCHelpMan&, const JSONRPCRequest&) { return UniValue{}; }};
    try {
        undocumented.HandleRequest(Request("[]"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string{e.what()}.find("no possible results defined"), std::string::npos);
    }
}

TEST(RpcUtil, ExampleLines)
{
    // The space after the method name stays even without arguments.
    EXPECT_EQ(CliExampleLine("getblockcount", ""), "> quendal-cli getblockcount \n");
    // Plain words stay bare, while a space, brackets or quotes bring single quotes. A quote inside
    // such a word closes the quoting, adds an escaped quote and opens it again, so it's becomes
    // 'it'\''s'.
    EXPECT_EQ(CliNamedExampleLine("m", {{"a", 5}, {"b", "hello world"}, {"c", Json(R"(["x"])")}, {"d", "it's"},
                                        {"e", "qd1qaddress"}}),
              "> quendal-cli -named m a=5 b='hello world' c='[\"x\"]' d='it'\\''s' e=qd1qaddress\n");
    // Without arguments the positional form sends an empty array; the named form below sends an
    // empty object.
    EXPECT_EQ(RpcCurlExampleLine("uptime", ""),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": "
              "\"uptime\", \"params\": []}' -H 'content-type: application/json' http://127.0.0.1:8337/\n");
    EXPECT_EQ(RpcCurlNamedExampleLine("m", {}),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": "
              "\"m\", \"params\": {}}' -H 'content-type: application/json' http://127.0.0.1:8337/\n");
    // The curl line carries what the client makes of the command line's words.
    EXPECT_EQ(JsonParamsOfCliArgs("waitforblockheight", "100 1000"), "100, 1000");
    // A word that is a string gets JSON quotes, unlike the heights above, which stay bare numbers.
    EXPECT_EQ(JsonParamsOfCliArgs("getindexinfo", "txindex"), R"("txindex")");
    // The quoted word holds a space and still makes one parameter.
    EXPECT_EQ(JsonParamsOfCliArgs("restorewallet", R"("w" "a\\b c")"), R"("w", "a\\b c")");
    // The single quotes belong to the shell and are removed, leaving the array as JSON and not as
    // a string.
    EXPECT_EQ(JsonParamsOfCliArgs("testmempoolaccept", R"('["signedhex"]')"), R"(["signedhex"])");
    // For a repeated name the later value wins but keeps the first place: a is 2 and still stands
    // before b.
    EXPECT_NE(RpcCurlNamedExampleLine("m", {{"a", 1}, {"b", "x"}, {"a", 2}}).find(R"("params": {"a":2,"b":"x"}})"),
              std::string::npos);
}

TEST(RpcUtil, OnelineDescriptionQuotedForANonStringIsABugUnderDocCheck)
{
    RPCArgOptions quoted;
    // The quotes are part of the text, which makes the numeric argument look like a string on the
    // usage line.
    quoted.oneline_description = "\"n\"";
    const RPCHelpMan m{Method({{"n", Type::NUM, RPCArg::Optional::OMITTABLE, "", quoted}}, Ok)};
    // Without the option the text is printed as given. The same object is printed again below, so
    // the option alone makes the difference.
    EXPECT_EQ(m.ToString().substr(0, 10), "m ( \"n\" )\n");
    test::RpcDocCheck on;
    try {
        m.ToString();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string{e.what()}.find("non-string RPC arg \"n\" quotes oneline_description:\n\"n\""),
                  std::string::npos);
    }
}

TEST(RpcUtil, TargetFromCompactBits)
{
    const uint256 limit{"00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
    CBlockIndex index;
    index.nBits = 0x1d00ffff;
    // In compact bits the top byte is the length, 0x1d = 29 bytes, and the rest the leading digits
    // 0x00ffff. This puts ffff ahead of 26 zero bytes, with 4 zero bytes in front.
    EXPECT_EQ(GetTarget(index, limit).ToHexString(), "00000000ffff0000000000000000000000000000000000000000000000000000");
    // 0x1d80ffff has the sign bit 0x00800000 set. 0x1e00ffff is one byte longer than the good
    // value, so its ffff starts after 3 zero bytes and exceeds the limit.
    for (const uint32_t bits : {0u, 0x1d80ffffu, 0x1e00ffffu}) { // zero, negative, above the limit
        index.nBits = bits;
        EXPECT_NE(CheckFailure([&] { GetTarget(index, limit); }).find("DeriveTarget(blockindex.nBits, pow_limit)"),
                  std::string::npos);
    }
}

TEST(RpcUtil, WarningsAndObjectMemberKinds)
{
    UniValue obj{UniValue::VOBJ};
    AddWarningsField({}, obj);
    AddWarningsArrayField(UniValue{UniValue::VARR}, obj);
    AddWarningsArrayField(UniValue{"text"}, obj);
    // No warnings, an empty array and a value that is not an array leave the object without the
    // field.
    EXPECT_EQ(obj.serialize(), "{}");
    AddWarningsField({BilingualFromString("a"), bilingual_str{"b", "B"}}, obj);
    // The field takes the original text "b" and not the translation "B".
    EXPECT_EQ(obj.serialize(), R"({"warnings":["a","b"]})");
    AddWarningsArrayField(Json(R"(["c"])"), obj);
    // A second call replaces the field instead of appending to it.
    EXPECT_EQ(obj.serialize(), R"({"warnings":["c"]})");
    // Direct conversion of an empty list fails a check, whereas AddWarningsField above accepts
    // one.
    EXPECT_NE(CheckFailure([] { BilingualStringsToUniValue({}); }), "");

    const std::map<std::string, ExpectedFieldType> types{{"a", UniValue::VNUM}, {"b", UniValue::VSTR},
                                                         {"c", ExpectedFieldType::Any()}};
    // Returns the message of the thrown error, or an empty string if the object is accepted, and
    // confirms the error code along the way.
    const auto check{[&](const std::string& json, bool allow_null, bool strict) -> std::string {
        try {
            CheckObjectFieldTypes(Json(json), types, allow_null, strict);
        } catch (const UniValue& error) {
            EXPECT_EQ(error.at_key("code").AsInteger<int>(), RPC_TYPE_ERROR);
            return error.at_key("message").get_str();
        }
        return "";
    }};
    EXPECT_EQ(check(R"({"b":"x","c":0})", false, false), "Missing a");
    EXPECT_EQ(check(R"({"a":"1","b":"x","c":0})", false, false),
              "JSON value of type string for field a is not of expected type number");
    // The extra key d is ignored unless strict is set, as the next line shows, and c may be an
    // array because its type is Any.
    EXPECT_EQ(check(R"({"a":1,"b":"x","c":[],"d":0})", false, false), "");
    EXPECT_EQ(check(R"({"a":1,"b":"x","c":[],"d":0})", false, true), "Unexpected key d");
    // With allow_null, a null a passes and so do the missing b and c.
    EXPECT_EQ(check(R"({"a":null})", true, true), "");
}

TEST(RpcUtil, OutputScriptResultDocs)
{
    const std::vector<RPCResult> docs{ScriptPubKeyResultDocs()};
    // Stops the test before docs[3] and docs[4] are read from a shorter list.
    ASSERT_EQ(docs.size(), 5u);
    EXPECT_TRUE(docs[3].m_optional);
    EXPECT_EQ(docs[4].m_description,
              "The type (one of: nonstandard, anchor, pubkey, pubkeyhash, scripthash, multisig, nulldata, "
              "witness_v0_scripthash, witness_v0_keyhash, witness_v1_taproot, witness_unknown)");
}

// The codes are written as numbers, so a changed constant shows up here as a changed answer to
// clients.
TEST(RpcUtil, SubmissionAndPsbtErrorsMapToCodes)
{
    EXPECT_EQ(PSBTErrorToRPCError(common::PSBTError::SIGHASH_NOT_MATCHING).serialize(),
              MakeRPCErrorObject(-22, "Specified sighash value does not match value stored in PSBT").serialize());
    EXPECT_EQ(PSBTErrorToRPCError(common::PSBTError::SIGNER_NO_PSBT_SUPPORT).at_key("code").AsInteger<int>(), -8);
    EXPECT_EQ(PSBTErrorToRPCError(common::PSBTError::SIGNER_FAILED).at_key("code").AsInteger<int>(), -25);
    EXPECT_EQ(TransactionErrorToRPCError(TxSubmitError::ALREADY_IN_UTXO_SET).serialize(),
              MakeRPCErrorObject(-27, "Transaction outputs already in utxo set").serialize());
    // A text passed along takes the place of the stock message for the error.
    EXPECT_EQ(TransactionErrorToRPCError(TxSubmitError::REJECTED_BY_MEMPOOL, "min relay fee not met").serialize(),
              MakeRPCErrorObject(-26, "min relay fee not met").serialize());
    EXPECT_EQ(TransactionErrorToRPCError(TxSubmitError::MEMPOOL_INTERNAL_ERROR).serialize(),
              MakeRPCErrorObject(-25, "Mempool internal error").serialize());
}
