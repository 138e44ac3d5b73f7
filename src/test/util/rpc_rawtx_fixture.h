#ifndef QUENDAL_TEST_UTIL_RPC_RAWTX_FIXTURE_H
#define QUENDAL_TEST_UTIL_RPC_RAWTX_FIXTURE_H

// A regression-test chain and an empty pool behind a node context whose
// command table holds the raw-transaction commands (the PSBT ones among them).

#include <chainparamsbase.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <rpc/rawtransaction.h>
#include <rpc/server.h>
#include <test/util/chainstate_harness.h>
#include <test/util/key_context.h>
#include <test/util/rpc_call.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/translation.h>
#include <validation.h>

#include <memory>
#include <string>

namespace test {

class RawTransactionRpcTest : public KeyContextTest
{
protected:
    /** name names the chain's data files. */
    explicit RawTransactionRpcTest(const std::string& name) : chain{name}
    {
        SelectChainParams(ChainKind::REGTEST);
        if (InWarmup()) EndWarmup();
        node.chainman.reset(&chain.Manager());
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        AppendRawTransactionCommands(table);
    }
    // The context does not own the harness's manager.
    ~RawTransactionRpcTest() override { (void)node.chainman.release(); }

    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        return CallRpc(table, node, method, params);
    }
    /** The error object of a call, or null when it succeeds. */
    UniValue ErrorOf(const std::string& method, const std::string& params)
    {
        return RpcErrorOf(table, node, method, params);
    }

    TestChain chain;
    node::NodeContext node;
    CRPCTable table;
    RpcDocCheck doc_check;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_RPC_RAWTX_FIXTURE_H
