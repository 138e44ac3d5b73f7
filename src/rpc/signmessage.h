#ifndef QUENDAL_RPC_SIGNMESSAGE_H
#define QUENDAL_RPC_SIGNMESSAGE_H

class CRPCTable;

/** Appends verifymessage and signmessagewithprivkey to table. */
void AppendMessageSigningCommands(CRPCTable& table);

#endif // QUENDAL_RPC_SIGNMESSAGE_H
