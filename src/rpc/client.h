#ifndef QUENDAL_RPC_CLIENT_H
#define QUENDAL_RPC_CLIENT_H

// The client side of RPC arguments: which parameters of which commands are
// JSON, so that the console and the command-line client can turn the texts a
// person types into typed JSON values. The node never reads this table. The
// table is immutable; everything here is safe from any thread.

#include <univalue/univalue.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class RPCParamFormat : int32_t {
    JSON = 0,           //!< parsed as JSON; text that does not parse is an error
    STRING = 1,         //!< stays a string; marks a positional string that may hold "="
    JSON_OR_STRING = 2, //!< parsed as JSON when it parses, else a string
};

/** One row: a parameter of a command that is not a plain string. */
struct RPCParamConversion {
    std::string_view method;
    int32_t position;
    std::string_view name;
    RPCParamFormat format{RPCParamFormat::JSON};
};

/** Every row, grouped by command, positions ascending within one. Lookups
 *  return the first matching row, so the order matters. */
extern const std::span<const RPCParamConversion> g_rpc_param_conversions;

/** The first row of method at position; null when there is none. */
const RPCParamConversion* FindRPCParamByPosition(std::string_view method, int32_t position);
/** The first row of method named name; null when there is none. */
const RPCParamConversion* FindRPCParamByName(std::string_view method, std::string_view name);

/** The whole text read as one JSON value; a string holding the text for
 *  JSON_OR_STRING when it does not read. Raises std::runtime_error
 *  "Error parsing JSON: <text>" otherwise. */
UniValue ParseArgumentJSON(std::string_view text, RPCParamFormat format);
/** The value that text stands for under row (a string without a row). */
UniValue ConvertArgumentValue(const RPCParamConversion* row, std::string_view text);

/** One JSON value per text, converted by position. Raises as ParseArgumentJSON. */
UniValue ConvertPositionalArguments(std::string_view method, const std::vector<std::string>& texts);
/** An object of name=value arguments, with positional ones gathered under
 *  "args" behind them. Raises as ParseArgumentJSON. */
UniValue ConvertNamedParams(std::string_view method, const std::vector<std::string>& texts);

#endif // QUENDAL_RPC_CLIENT_H
