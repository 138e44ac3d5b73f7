#ifndef QUENDAL_TEST_UTIL_RPC_CALL_H
#define QUENDAL_TEST_UTIL_RPC_CALL_H

#include <common/args.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <string>

namespace test {

/** Checks every reply against its documentation while it lives. */
struct RpcDocCheck {
    RpcDocCheck() { g_option_store.OverrideOption("-rpcdoccheck", "1"); }
    ~RpcDocCheck() { g_option_store.OverrideOption("-rpcdoccheck", "0"); }
};

inline UniValue ParseJsonText(const std::string& text)
{
    UniValue v;
    EXPECT_TRUE(v.parse_json(text)) << text;
    return v;
}

/** Runs method with params (a JSON array text) through table for node. */
inline UniValue CallRpc(const CRPCTable& table, node::NodeContext& node, const std::string& method,
                        const std::string& params = "[]")
{
    JSONRPCRequest request;
    request.method = method;
    request.params = ParseJsonText(params);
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

} // namespace test

#endif // QUENDAL_TEST_UTIL_RPC_CALL_H
