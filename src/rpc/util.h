#ifndef QUENDAL_RPC_UTIL_H
#define QUENDAL_RPC_UTIL_H

// Method descriptions: one RPCHelpMan per RPC method holds its arguments,
// result shapes, examples and body. From it derive the argument checks, the
// named-argument mapping, the result check of -rpcdoccheck, the help page and
// the argument map. Descriptions are plain values; while one runs a call it
// is used by that thread only.

#include <common/messages.h>
#include <rpc/request.h>
#include <univalue/univalue.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct bilingual_str;
class arith_uint256;
class CBlockIndex;
class uint256;

/** Carries a method's whole help page as its message. */
class HelpResult : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct RPCArgOptions {
    bool no_type_check{false};       //!< the JSON kind is never checked
    std::string oneline_description; //!< shown in the usage line instead of the name
    std::vector<std::string> type_texts; //!< type words for help: nested object lines, then the type column
    bool hidden{false};              //!< left out of help, with every later argument
    bool also_positional{false};     //!< an options member whose name may also be a top-level argument
};

struct RPCArg {
    enum class Type : uint32_t {
        OBJ = 0,
        ARR = 1,
        STR = 2,
        NUM = 3,
        BOOL = 4,
        OBJ_NAMED_PARAMS = 5, //!< options object whose members may also be passed by name
        OBJ_USER_KEYS = 6,    //!< object with keys chosen by the caller
        AMOUNT = 7,           //!< a number or a string; checked by the amount parser
        STR_HEX = 8,
        RANGE = 9,            //!< a number or a pair; checked by the range parser
    };
    enum class Optional { REQUIRED = 0, OMITTABLE = 1 };
    //! A default the body applies itself; help shows the text.
    struct DefaultText {
        std::string text;
    };
    //! A default value that the accessors return when the argument is left out.
    struct Default {
        UniValue value;
    };
    using Fallback = std::variant<Optional, DefaultText, Default>;

    std::string m_names; //!< main name, then aliases, separated by '|'
    Type m_type;
    std::vector<RPCArg> m_inner;
    Fallback m_fallback;
    std::string m_description;
    RPCArgOptions m_opts;

    //! Without inner arguments; the type must not be an object or array kind.
    RPCArg(std::string names, Type type, Fallback fallback, std::string description, RPCArgOptions opts = {});
    //! With inner arguments; the type must be an object or array kind.
    RPCArg(std::string names, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
           RPCArgOptions opts = {});

    //! The single name; a non-fatal check failure when there are aliases.
    std::string GetName() const;
    std::string FirstName() const;
    bool MayBeOmitted() const;
    //! JSON true, or the text of a kind mismatch.
    UniValue CheckJsonType(const UniValue& value) const;

    std::string ToString(bool oneline) const;
    std::string ToStringObj(bool oneline) const;
    std::string HelpDescription(bool is_named) const;
};

struct RPCResult {
    enum class Type : uint32_t {
        OBJ = 0,
        ARR = 1,
        STR = 2,
        NUM = 3,
        BOOL = 4,
        JSON_NULL = 5,
        UNCHECKED = 6,  //!< any value; left out of help
        AMOUNT = 7,
        STR_HEX = 8,
        OBJ_USER_KEYS = 9,   //!< keys decided at run time; the first inner node describes each value
        ARR_FIXED_SIZE = 10, //!< inner node i describes element i
        NUM_TIMESTAMP = 11,
        ELLIPSIS = 12,       //!< further members or elements; not checked
    };

    Type m_type;
    std::string m_key;
    std::vector<RPCResult> m_inner;
    bool m_optional;
    bool m_no_type_check;
    std::string m_description;
    std::string m_cond; //!< for an alternative: when this shape is returned

    //! A conditional alternative; the condition must not be empty.
    RPCResult(std::string cond, Type type, std::string key, bool optional, std::string description,
              std::vector<RPCResult> inner = {});
    RPCResult(std::string cond, Type type, std::string key, std::string description, std::vector<RPCResult> inner = {})
        : RPCResult{std::move(cond), type, std::move(key), false, std::move(description), std::move(inner)}
    {
    }
    RPCResult(Type type, std::string key, bool optional, std::string description, std::vector<RPCResult> inner = {},
              bool no_type_check = false);
    RPCResult(Type type, std::string key, std::string description, std::vector<RPCResult> inner = {},
              bool no_type_check = false)
        : RPCResult{type, std::move(key), false, std::move(description), std::move(inner), no_type_check}
    {
    }

    //! A non-fatal check failure when the inner nodes do not suit the kind.
    void CheckInnerDoc() const;
    //! JSON true, or a description (text or object) of the mismatch.
    UniValue CheckReturned(const UniValue& value) const;
};

struct RPCResults {
    std::vector<RPCResult> m_alternatives;

    RPCResults(RPCResult result) : m_alternatives{std::move(result)} {}
    RPCResults(std::initializer_list<RPCResult> results) : m_alternatives{results} {}

    //! The "Result" blocks of the help page.
    std::string HelpText() const;
};

struct RPCExamples {
    std::string m_text;

    explicit RPCExamples(std::string text) : m_text{std::move(text)} {}

    //! Empty, or "\nExamples:\n" and the text.
    std::string HelpText() const;
};

class RPCHelpMan
{
public:
    using RPCMethodImpl = std::function<UniValue(const RPCHelpMan&, const JSONRPCRequest&)>;

    //! Runs the construction checks; a non-fatal check failure for a bad description.
    RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
               RPCExamples examples, RPCMethodImpl body);

    /** Answers the argument-map and help modes, checks the argument count
     *  (HelpResult) and kinds (-3), runs the body and, with -rpcdoccheck,
     *  checks its value against the documented results. */
    UniValue HandleRequest(const JSONRPCRequest& request) const;

    /** The value of argument i while the body runs: required or defaulted
     *  arguments only. R is const UniValue&, bool, int, uint32_t, uint64_t
     *  or std::string_view (which refers to the request's storage). */
    template <typename R>
    R ArgValue(size_t i) const;
    /** The value of argument i, empty when left out or null without a default
     *  value. R is double, std::string_view, int64_t or bool. */
    template <typename R>
    std::optional<R> OptionalArg(size_t i) const;
    //! Position of the argument whose single name is name.
    size_t GetParamIndex(std::string_view name) const;

    //! The whole help page.
    std::string ToString() const;
    //! One [method, position, name, is-string] row per argument name.
    UniValue ArgumentMap() const;
    //! The command table's positional names; options members precede their object.
    std::vector<std::pair<std::string, bool>> ArgNamesForTable() const;

    const std::string m_name;

private:
    const UniValue* DetailMaybeArg(bool check_required, size_t i) const;

    const RPCMethodImpl m_body;
    const std::string m_description;
    const std::vector<RPCArg> m_args;
    const RPCResults m_results;
    const RPCExamples m_examples;
    mutable const JSONRPCRequest* m_req{nullptr};
};

template <> const UniValue& RPCHelpMan::ArgValue<const UniValue&>(size_t i) const;
template <> bool RPCHelpMan::ArgValue<bool>(size_t i) const;
template <> int RPCHelpMan::ArgValue<int>(size_t i) const;
template <> uint32_t RPCHelpMan::ArgValue<uint32_t>(size_t i) const;
template <> uint64_t RPCHelpMan::ArgValue<uint64_t>(size_t i) const;
template <> std::string_view RPCHelpMan::ArgValue<std::string_view>(size_t i) const;
template <> std::optional<double> RPCHelpMan::OptionalArg<double>(size_t i) const;
template <> std::optional<std::string_view> RPCHelpMan::OptionalArg<std::string_view>(size_t i) const;
template <> std::optional<int64_t> RPCHelpMan::OptionalArg<int64_t>(size_t i) const;
template <> std::optional<bool> RPCHelpMan::OptionalArg<bool>(size_t i) const;

/** "> quendal-cli method args\n". */
std::string CliExampleLine(const std::string& method, const std::string& args);
/** "> quendal-cli -named method name=value ...\n", values shell-quoted where needed. */
std::string CliNamedExampleLine(const std::string& method, const std::vector<std::pair<std::string, UniValue>>& args);
/** The curl form of a call whose "params" array holds args. */
std::string RpcCurlExampleLine(const std::string& method, const std::string& args);
/** The comma-separated JSON values that the command-line client makes of
 *  args (as a shell splits them) for method; args unchanged when it cannot. */
std::string JsonParamsOfCliArgs(const std::string& method, const std::string& args);
/** The command-line and curl examples of one call with positional args. */
RPCExamples ExamplesOf(const std::string& method, const std::string& args);
/** The curl form of a call whose "params" object holds args. */
std::string RpcCurlNamedExampleLine(const std::string& method,
                                    const std::vector<std::pair<std::string, UniValue>>& args);
/** text as one single-quoted shell word. */
std::string QuoteForShell(std::string_view text);

/** The untranslated texts as a JSON array; a non-fatal check failure when there are none. */
UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& messages);
/** Sets "warnings" of obj to the texts; leaves obj alone when there are none. */
void AddWarningsField(const std::vector<bilingual_str>& warnings, UniValue& obj);
/** Sets "warnings" of obj to a copy of warnings when it holds any element. */
void AddWarningsArrayField(const UniValue& warnings, UniValue& obj);

/** What one member of an object argument may hold: any kind, or one kind. */
struct ExpectedFieldType {
    std::optional<UniValue::VType> kind; //!< empty: any kind
    ExpectedFieldType(UniValue::VType kind) : kind{kind} {}
    static ExpectedFieldType Any() { return ExpectedFieldType{}; }

private:
    ExpectedFieldType() = default;
};

/** Checks the members of obj named in types, in name order, then with strict
 *  that obj has no others; raises -3 at the first failure. With allow_null a
 *  null or missing member passes. */
void CheckObjectFieldTypes(const UniValue& obj, const std::map<std::string, ExpectedFieldType>& types, bool allow_null,
                           bool strict);

/** The error object of a PSBT error: -22, -8 or -25 with its text. */
UniValue PSBTErrorToRPCError(common::PSBTError error);
/** The error object of a submission error: -27, -26 or -25 with message, or
 *  the error's own text when message is empty. */
UniValue TransactionErrorToRPCError(TxSubmitError error, const std::string& message = "");

/** The five result records shared by every reply that shows an output script. */
std::vector<RPCResult> ScriptPubKeyResultDocs();
/** The names of the output-script kinds, joined with ", ". */
std::string ListOutputScriptTypes();

/** The block's target from its compact bits; a non-fatal check failure when they are invalid. */
arith_uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit);

#endif // QUENDAL_RPC_UTIL_H
