/*
 * Submits transactions to the pool and to peers, and finds them again in the pool, the transaction
 * index or a block on disk. Submission does its chain and pool checks under one hold of cs_main,
 * then waits for callbacks and announces with the lock released. Look-ups separate an error from a
 * miss: a miss is a null transaction inside a successful result. The look-up at the tip wraps the
 * general one and adds waiting for the index and one retry.
 */
#include <node/transaction.h>

#include <chain.h>
#include <index/txindex.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/sync.h>
#include <validation.h>
#include <validationinterface.h>

namespace node {

// The returned function holds a reference to chainman, which must outlive it. The lock is taken
// anew for each transaction, and the active chain state is looked up each time.
MempoolSubmitFn PoolFileSubmitter(ChainstateManager& chainman)
{
    return [&chainman](const CTransactionRef& tx, int64_t accept_time) {
        MutexLockScope lock{cs_main};
        return AcceptToMemoryPool(chainman.GetActiveChainstate(), tx, accept_time, /*bypass_limits=*/false,
                                  /*test_accept=*/false)
                   .m_result_type == MempoolAcceptResult::ResultType::ACCEPTED;
    };
}

TxSubmitError ToSubmitError(const TxValidationState& state, std::string& error)
{
    error = state.Describe();
    // Acceptance failed without the state being marked invalid, so the failure is no verdict on
    // the transaction.
    if (!state.IsInvalid()) return TxSubmitError::MEMPOOL_INTERNAL_ERROR;
    if (state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) return TxSubmitError::INPUTS_MISSING_OR_SPENT;
    return TxSubmitError::REJECTED_BY_MEMPOOL;
}

TxSubmitError SubmitTransactionForBroadcast(NodeContext& node, CTransactionRef tx, std::string& error, CAmount max_fee,
                                            BroadcastMethod method, bool wait_callback)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    CTxMemPool& pool{*Assert(node.mempool)};
    const Txid txid{tx->GetHash()};
    Wtxid wtxid{tx->GetWitnessHash()};
    bool wait{false};
    {
        MutexLockScope lock{cs_main};
        // An output that is already a coin means the transaction is confirmed.
        const CCoinsViewCache& view{chainman.GetActiveChainstate().CoinsTip()};
        // One unspent output is enough to stop here; a transaction whose outputs have all been
        // spent goes on to the checks below.
        for (uint32_t i = 0; i < tx->vout.size(); ++i) {
            if (view.HaveCoin(COutPoint{tx->GetHash(), i})) return TxSubmitError::ALREADY_IN_UTXO_SET;
        }
        if (const CTransactionRef in_pool{pool.get(txid)}) {
            // Its witness may differ from the caller's: announce the pool's.
            wtxid = in_pool->GetWitnessHash();
        } else {
            // A transaction already in the pool skips this branch, so it meets neither the fee
            // limit nor a test run, and there is no addition to wait for. Without a fee limit the
            // pool methods go straight to the real acceptance.
            if (max_fee > 0 || method == BroadcastMethod::PrivateWithoutPool) {
                const MempoolAcceptResult test{chainman.ProcessTransaction(tx, /*test_accept=*/true)};
                if (test.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
                    return ToSubmitError(test.m_tx_state, error);
                }
                // The limit itself is allowed: with max_fee 1000, a base fee of 1000 passes and
                // 1001 is refused.
                if (max_fee > 0 && *Assert(test.m_base_fee) > max_fee) return TxSubmitError::FEE_EXCEEDS_MAXIMUM;
            }
            if (method != BroadcastMethod::PrivateWithoutPool) {
                const MempoolAcceptResult result{chainman.ProcessTransaction(tx)};
                if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
                    return ToSubmitError(result.m_tx_state, error);
                }
                if (method == BroadcastMethod::PoolAndAnnounce) pool.AddToUnbroadcastSet(tx->GetHash());
            }
            // Only recorded here; the wait itself comes after the scope ends, because queued
            // callbacks may need cs_main.
            wait = wait_callback && node.validation_signals;
        }
    }
    // Every subscriber, the wallets included, has then seen the addition.
    if (wait) node.validation_signals->SyncWithValidationInterfaceQueue();
    // Without a peer manager (networking off, or a test) there is no one to
    // announce to: the unbroadcast set keeps the transaction until one exists.
    if (method == BroadcastMethod::PoolAndAnnounce && node.peerman) node.peerman->AnnounceTx(txid, wtxid);
    if (method == BroadcastMethod::PrivateWithoutPool) Assert(node.peerman)->InitiateTxBroadcastPrivate(tx);
    return TxSubmitError::OK;
}

util::Expected<CTransactionRef, std::string> LookupTransaction(const CBlockIndex* block_index,
                                                               const CTxMemPool* mempool, const Txid& txid,
                                                               uint256& hash_block, const BlockManager& blockman)
{
    if (mempool && !block_index) {
        if (CTransactionRef tx{mempool->get(txid)}) return tx;
    }
    if (g_txindex) {
        auto found{g_txindex->FindTx(txid)};
        // An index error ends the look-up, even when a block was given that could still be
        // searched.
        if (!found) return util::Unexpected{std::move(found.error())};
        // A transaction the index places in another block than the given one is searched there instead.
        if (*found && (!block_index || block_index->GetBlockHash() == (*found)->block_hash)) {
            hash_block = (*found)->block_hash;
            return std::move((*found)->tx);
        }
    }
    // From here on only the given block can hold the answer; hash_block is still untouched.
    if (!block_index) return CTransactionRef{};
    CBlock block;
    if (auto read{blockman.ReadCheckedBlock(block, *block_index)}; !read) {
        if (read.error().damaged) return util::Unexpected{std::move(read.error().message)};
        return CTransactionRef{};
    }
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->GetHash() == txid) {
            hash_block = block_index->GetBlockHash();
            return tx;
        }
    }
    return CTransactionRef{};
}

util::Expected<CTransactionRef, std::string> LookupTransactionAtTip(const CTxMemPool* mempool, const Txid& txid,
                                                                    uint256& hash_block, const BlockManager& blockman,
                                                                    bool& index_synced)
{
    // Without an index this is true, and a miss in the pool is final.
    index_synced = !g_txindex || g_txindex->BlockUntilSyncedToCurrentChain();
    auto found{LookupTransaction(nullptr, mempool, txid, hash_block, blockman)};
    // The first test catches an error, the second a transaction that was found; only a plain miss
    // with an index running goes on to the retry.
    if (!found || *found || !g_txindex) return found;
    index_synced = g_txindex->BlockUntilSyncedToCurrentChain();
    return LookupTransaction(nullptr, mempool, txid, hash_block, blockman);
}

} // namespace node
