#ifndef QUENDAL_TEST_UTIL_RPC_FAILURE_H
#define QUENDAL_TEST_UTIL_RPC_FAILURE_H

#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>

#include <exception>
#include <functional>
#include <string>

namespace test {

/** What a call raised: "<code> <message>" of an RPC error object, or another
 *  exception's text; empty when it raised nothing. */
inline std::string RpcFailure(const std::function<void()>& call)
{
    try {
        call();
    } catch (const UniValue& error) {
        return strprintf("%d %s", error.at_key("code").AsInteger<int>(), error.at_key("message").get_str());
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_RPC_FAILURE_H
