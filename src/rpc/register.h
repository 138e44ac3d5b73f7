#ifndef QUENDAL_RPC_REGISTER_H
#define QUENDAL_RPC_REGISTER_H

#include <rpc/blockchain.h>
#include <rpc/fees.h>
#include <rpc/mining.h>
#include <rpc/server.h>

/** Appends the node's core command groups to table, group by group. The
 *  table's own commands (help, stop, uptime, getrpcinfo) are in g_rpc_table
 *  from its construction. Call once, before RPC starts. */
inline void RegisterAllCoreRPCCommands(CRPCTable& table)
{
    AppendBlockchainRPCCommands(table);
    AppendFeeRPCCommands(table);
    AppendMiningRPCCommands(table);
}

#endif // QUENDAL_RPC_REGISTER_H
