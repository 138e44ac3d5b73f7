#ifndef QUENDAL_TEST_UTIL_WALLET_RPC_H
#define QUENDAL_TEST_UTIL_WALLET_RPC_H

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/wallet_chain.h>
#include <univalue/univalue.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/rpc/wallet.h>

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test {

/** The wallet command table registered with a node's RPC table for one
 *  wallet context, each row wrapped as the wallet loader wraps it: a copy of
 *  the request carries the context. Withdrawn when destroyed. */
class WalletRpcRegistration
{
public:
    WalletRpcRegistration(interfaces::Chain& chain, wallet::WalletContext& context)
    {
        if (InWarmup()) EndWarmup();
        for (const CRPCCommand& row : wallet::WalletRpcCommandTable()) {
            m_wrappers.emplace_back(
                row.category, row.name,
                [&context, &row](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
                    JSONRPCRequest copy{request};
                    copy.context = &context;
                    return row.handler(copy, result, last_handler);
                },
                row.arg_names, row.identity);
            m_handlers.push_back(chain.registerRpcCommand(m_wrappers.back()));
        }
    }
    void Withdraw() { m_handlers.clear(); }

private:
    std::list<CRPCCommand> m_wrappers; // the node's table refers to them
    std::vector<std::unique_ptr<interfaces::Handler>> m_handlers;
};

/** The wallet commands of one wallet context over an in-process node and
 *  its wallet files; the wallets still listed are unloaded at the end. */
class WalletRpcTest : public WalletChainTest
{
protected:
    wallet::WalletContext m_context;
    std::unique_ptr<WalletRpcRegistration> m_rpc;

    void SetUp() override
    {
        m_node.node.args = &g_option_store;
        m_context.chain = &m_node.Chain();
        m_context.args = &g_option_store;
        m_rpc = std::make_unique<WalletRpcRegistration>(m_node.Chain(), m_context);
    }
    void TearDown() override
    {
        m_rpc.reset();
        for (const auto& wallet : wallet::ListLoadedWallets(m_context)) {
            wallet::UnregisterWallet(m_context, wallet, std::nullopt);
        }
    }

    //! Registers wallet as having processed block 0, as a wallet the commands find.
    void RegisterAtGenesis(const std::shared_ptr<wallet::CWallet>& wallet)
    {
        {
            MutexLockScope lock{wallet->cs_wallet};
            wallet->m_last_block_processed_hash = m_node.At(0)->GetBlockHash();
            wallet->m_last_block_processed_height = 0;
        }
        EXPECT_TRUE(wallet::RegisterWallet(m_context, wallet));
    }
};

/** An error's code and message, as WalletRpcError reports it. */
inline std::pair<int, std::string> Err(int code, std::string message) { return {code, std::move(message)}; }

/** One call through the node's RPC table, as the HTTP server makes it for uri. */
inline UniValue CallWalletRpc(const std::string& uri, const std::string& method, std::vector<UniValue> params = {})
{
    JSONRPCRequest request;
    request.URI = uri;
    request.method = method;
    for (UniValue& param : params) request.params.append(std::move(param));
    return g_rpc_table.Dispatch(request);
}

/** The code and message of the error a call raises. */
inline std::pair<int, std::string> WalletRpcError(const std::string& uri, const std::string& method,
                                                  std::vector<UniValue> params = {})
{
    try {
        CallWalletRpc(uri, method, std::move(params));
    } catch (const UniValue& error) {
        return {error.find_member("code").AsInteger<int>(), error.find_member("message").get_str()};
    }
    ADD_FAILURE() << method << " raised no error";
    return {0, ""};
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_WALLET_RPC_H
