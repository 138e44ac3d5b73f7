#ifndef QUENDAL_RPC_REGISTER_H
#define QUENDAL_RPC_REGISTER_H

#include <rpc/blockchain.h>
#include <rpc/external_signer.h>
#include <rpc/fees.h>
#include <rpc/mempool.h>
#include <rpc/mining.h>
#include <rpc/net.h>
#include <rpc/node.h>
#include <rpc/output_script.h>
#include <rpc/rawtransaction.h>
#include <rpc/server.h>
#include <rpc/signmessage.h>

/** Appends the node's core command groups to table, group by group. The
 *  table's own commands (help, stop, uptime, getrpcinfo) are in g_rpc_table
 *  from its construction. Call once, before RPC starts. */
inline void RegisterAllCoreRPCCommands(CRPCTable& table)
{
    AppendBlockchainRPCCommands(table);
    AppendFeeRPCCommands(table);
    AppendMempoolRPCCommands(table);
    AppendMiningRPCCommands(table);
    AppendNodeCommands(table);
    AppendNetworkCommands(table);
    AppendOutputScriptCommands(table);
    AppendRawTransactionCommands(table);
    AppendMessageSigningCommands(table);
    AppendSignerCommands(table);
    AppendTxOutProofCommands(table);
    AppendBlockFetchCommands(table);
}

#endif // QUENDAL_RPC_REGISTER_H
