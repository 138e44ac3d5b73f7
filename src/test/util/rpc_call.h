#ifndef QUENDAL_TEST_UTIL_RPC_CALL_H
#define QUENDAL_TEST_UTIL_RPC_CALL_H

#include <common/args.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/json_text.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace test {

/** Checks every reply against its documentation while it lives. */
struct RpcDocCheck {
    RpcDocCheck() { g_option_store.OverrideOption("-rpcdoccheck", "1"); }
    ~RpcDocCheck() { g_option_store.OverrideOption("-rpcdoccheck", "0"); }
};

/** Points a context's member at object without handing it ownership, be
 *  the member a plain or an owning pointer. */
template <typename Member, typename T>
void SetUnowned(Member& member, T* object)
{
    if constexpr (std::is_pointer_v<Member>) {
        member = object;
    } else {
        (void)member.release();
        member.reset(object);
    }
}

/** text as a JSON string, for building the params of a call. */
inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

/** Runs method with params (a JSON array text) through table for node. */
inline UniValue CallRpc(const CRPCTable& table, node::NodeContext& node, const std::string& method,
                        const std::string& params = "[]")
{
    JSONRPCRequest request;
    request.method = method;
    request.params = Json(params);
    request.context = &node;
    return table.Dispatch(request);
}

/** The error object a call raised; null when it succeeded. */
inline UniValue RpcErrorOf(const CRPCTable& table, node::NodeContext& node, const std::string& method,
                           const std::string& params)
{
    try {
        CallRpc(table, node, method, params);
    } catch (const UniValue& error) {
        return error;
    }
    return {};
}

/** Runs call until it does not fail with an error of code; for a command
 *  whose resource another call holds for an instant. */
template <typename Call>
UniValue RetryWhileFailingWith(int code, Call call)
{
    while (true) {
        try {
            return call();
        } catch (const UniValue& error) {
            if (error.at_key("code").AsInteger<int>() != code) throw;
        }
    }
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_RPC_CALL_H
