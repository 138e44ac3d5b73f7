#ifndef QUENDAL_NODE_TRANSACTION_H
#define QUENDAL_NODE_TRANSACTION_H

// Finding a transaction by txid, and making a locally built transaction known.

#include <primitives/transaction.h>
#include <uint256.h>

class CBlockIndex;
class CTxMemPool;

namespace node {

class BlockManager;

/** Finds a transaction: in the pool when one is given and no block is, else
 *  in the given block, read from disk. hash_block receives the block's hash
 *  only when the transaction was found in it. A block that cannot be read
 *  is no error: the result is then empty. Takes no lock of its own. */
CTransactionRef LookupTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const Txid& txid,
                                  uint256& hash_block, const BlockManager& blockman);

} // namespace node

#endif // QUENDAL_NODE_TRANSACTION_H
