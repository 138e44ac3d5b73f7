#ifndef QUENDAL_RPC_FEES_H
#define QUENDAL_RPC_FEES_H

// The fee estimation commands: estimatesmartfee and estimaterawfee.

class CRPCTable;

/** Appends the fee estimation commands to table. */
void AppendFeeRPCCommands(CRPCTable& table);

#endif // QUENDAL_RPC_FEES_H
