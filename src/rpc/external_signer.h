#ifndef QUENDAL_RPC_EXTERNAL_SIGNER_H
#define QUENDAL_RPC_EXTERNAL_SIGNER_H

class CRPCTable;

/** Appends enumeratesigners to table. */
void AppendSignerCommands(CRPCTable& table);

#endif // QUENDAL_RPC_EXTERNAL_SIGNER_H
