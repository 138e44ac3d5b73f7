#include <rpc/request.h>

#include <common/args.h>
#include <logging/logging.h>
#include <rpc/protocol.h>
#include <util/strencodings.h>

#include <utility>

UniValue MakeRPCErrorObject(int32_t code, const std::string& message)
{
    UniValue error{UniValue::VOBJ};
    error.append_member("code", code);
    error.append_member("message", message);
    return error;
}

UniValue MakeRPCReplyObject(UniValue result, UniValue error, std::optional<UniValue> id,
                            RPCProtocolVersion version)
{
    UniValue reply{UniValue::VOBJ};
    if (version == RPCProtocolVersion::V2) {
        reply.append_member("jsonrpc", "2.0");
        if (error.is_null()) {
            reply.append_member("result", std::move(result));
        } else {
            reply.append_member("error", std::move(error));
        }
    } else if (error.is_null()) {
        reply.append_member("result", std::move(result));
        reply.append_member("error", UniValue{});
    } else {
        reply.append_member("result", UniValue{});
        reply.append_member("error", std::move(error));
    }
    if (id) reply.append_member("id", std::move(*id));
    return reply;
}

void JSONRPCRequest::parse(const UniValue& request)
{
    if (!request.is_object()) throw MakeRPCErrorObject(RPC_INVALID_REQUEST, "Invalid Request object");

    // The id comes first so that every later error reply carries it.
    size_t index;
    if (request.find_key("id", index)) {
        id = request.element_values()[index];
    } else {
        id.reset();
    }

    version = RPCProtocolVersion::LEGACY;
    const UniValue& jsonrpc{request.at_key("jsonrpc")};
    if (!jsonrpc.is_null()) {
        if (!jsonrpc.is_str()) throw MakeRPCErrorObject(RPC_INVALID_REQUEST, "jsonrpc field must be a string");
        if (jsonrpc.get_str() == "2.0") {
            version = RPCProtocolVersion::V2;
        } else if (jsonrpc.get_str() != "1.0") {
            throw MakeRPCErrorObject(RPC_INVALID_REQUEST, "JSON-RPC version not supported");
        }
    }

    const UniValue& method_value{request.at_key("method")};
    if (method_value.is_null()) throw MakeRPCErrorObject(RPC_INVALID_REQUEST, "Missing method");
    if (!method_value.is_str()) throw MakeRPCErrorObject(RPC_INVALID_REQUEST, "Method must be a string");
    method = method_value.get_str();

    if (g_option_store.BoolOptionOr("-logips", false)) {
        LogDebug(QDLog::RPC, "ThreadRPCServer method=%s user=%s peeraddr=%s\n", FilterSafeChars(method), user,
                 peerAddress);
    } else {
        LogDebug(QDLog::RPC, "ThreadRPCServer method=%s user=%s\n", FilterSafeChars(method), user);
    }

    const UniValue& params_value{request.at_key("params")};
    if (params_value.is_array() || params_value.is_object()) {
        params = params_value;
    } else if (params_value.is_null()) {
        params = UniValue{UniValue::VARR};
    } else {
        throw MakeRPCErrorObject(RPC_INVALID_REQUEST, "Params must be an array or object");
    }
}

int JSONRPCErrorStatus(int32_t code)
{
    switch (code) {
    case RPC_INVALID_REQUEST: return 400;
    case RPC_METHOD_NOT_FOUND: return 404;
    default: return 500;
    }
}

std::string JSONRPCErrorReplyBody(const UniValue& error, const JSONRPCRequest& req)
{
    return MakeRPCReplyObject(UniValue{}, error, req.id, req.version).serialize() + "\n";
}
