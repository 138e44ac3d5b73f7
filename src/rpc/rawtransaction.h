#ifndef QUENDAL_RPC_RAWTRANSACTION_H
#define QUENDAL_RPC_RAWTRANSACTION_H

// The raw-transaction commands: lookup, decoding, construction, combining
// and signing with given keys. They keep no state; each raises JSON error
// objects and never stores or relays a transaction.

#include <core_io.h>

#include <vector>

class Chainstate;
class CRPCTable;
struct RPCArg;
class CTransaction;
class CTxUndo;
class UniValue;
class uint256;

/** The five arguments of createrawtransaction, which createpsbt shares. */
std::vector<RPCArg> RawTransactionArgDocs();

/** Appends the raw-transaction commands to table, in their fixed order. */
void AppendRawTransactionCommands(CRPCTable& table);

/** Fills entry with tx's JSON form (with hex) and, for a non-zero block_hash,
 *  "blockhash" and, when the block is known, "confirmations" (0 off the active
 *  chain) and on the active chain "time" and "blocktime". txundo (may be null)
 *  adds the fee and, at SHOW_PREVOUTS, the spent outputs. Takes cs_main for
 *  the block context. verbosity must be at least SHOW_DETAILS. */
void TxToJSON(const CTransaction& tx, const uint256& block_hash, UniValue& entry, Chainstate& active_chainstate,
              const CTxUndo* txundo = nullptr, TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS);

#endif // QUENDAL_RPC_RAWTRANSACTION_H
