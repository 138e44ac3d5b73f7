#ifndef QUENDAL_NODE_TRANSACTION_H
#define QUENDAL_NODE_TRANSACTION_H

// Finding a transaction by txid, and making a locally built transaction known.

#include <common/messages.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <node/mempool_persist.h>
#include <uint256.h>
#include <util/expected.h>

#include <string>

class CBlockIndex;
class ChainstateManager;
class CTxMemPool;

namespace node {

class BlockManager;
struct NodeContext;

/** How a submitted transaction travels. */
enum class BroadcastMethod {
    //! Added to the pool and its unbroadcast set, announced to all peers.
    PoolAndAnnounce = 0,
    //! Added to the pool only.
    PoolOnly = 1,
    //! Only test-accepted, then handed to the peer manager's private broadcast.
    PrivateWithoutPool = 2,
};

/** Makes a locally built transaction known: refuses one whose outputs are
 *  already coins of the chain, checks max_fee (0: none) by a test
 *  acceptance, adds it to the pool unless a transaction with its txid is
 *  there already, with wait_callback waits until the validation events
 *  of the addition have been delivered, and for PoolAndAnnounce hands the
 *  txid and the pool's wtxid to the node's peer manager when it has one.
 *  error is written only when acceptance refuses the transaction.
 *  PrivateWithoutPool always runs the test acceptance, leaves the pool alone
 *  and queues the transaction for private broadcast. The node must hold a
 *  chain state manager and a pool, and for PrivateWithoutPool a peer manager.
 *  Takes cs_main; the caller must not hold it. */
TxSubmitError SubmitTransactionForBroadcast(NodeContext& node, CTransactionRef tx, std::string& error, CAmount max_fee,
                                            BroadcastMethod method, bool wait_callback);

/** The pool-file loader's submission: acceptance into the active chain
 *  state's pool at the stored time, under cs_main. */
MempoolSubmitFn PoolFileSubmitter(ChainstateManager& chainman);

/** The submission error of a refused acceptance; error gets the state's text. */
TxSubmitError ToSubmitError(const TxValidationState& state, std::string& error);

/** Finds a transaction: in the pool when one is given and no block is, then
 *  through the transaction index when it runs (only in the given block, when
 *  one is given), else in the given block, read from disk. hash_block
 *  receives the block's hash only when the transaction was found in a block. A block that cannot be read
 *  is no error: the result is then empty; one whose data does not match its
 *  header is, and its text names the block. Takes no lock of its own. */
util::Expected<CTransactionRef, std::string> LookupTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const Txid& txid,
                                  uint256& hash_block, const BlockManager& blockman);

/** Finds a transaction of the pool or of an indexed block, with no block
 *  given: the transaction index first catches up with the tip. A block
 *  connected during the look-up takes the transaction out of the pool before
 *  the index holds it, so a miss is looked up once more after the index has
 *  caught up again. index_synced is false while the index is still being
 *  built. Waits for the validation queue; call it without cs_main. */
util::Expected<CTransactionRef, std::string> LookupTransactionAtTip(const CTxMemPool* mempool, const Txid& txid, uint256& hash_block,
                                       const BlockManager& blockman, bool& index_synced);

} // namespace node

#endif // QUENDAL_NODE_TRANSACTION_H
