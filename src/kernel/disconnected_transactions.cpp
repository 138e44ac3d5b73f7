/*
 * Keeps disconnected transactions in a list, with a map from txid to list position so that a
 * reconnected block's transactions can be dropped without a search. The list, the map and the
 * running byte count must change together. Adding a block may evict from the front, and TakeAll
 * empties all three, as the destructor demands.
 */
#include <kernel/disconnected_transactions.h>

#include <memusage.h>

#include <cassert>

namespace {

//! Heap bytes of the shared holder of one transaction.
constexpr size_t SHARED_HOLDER_BYTES = 192;
//! Bytes of one queue node and of one map node.
constexpr size_t LIST_NODE_BYTES = 48;
constexpr size_t MAP_NODE_BYTES = 64;

size_t InnerUsage(const CTransaction& tx) { return TransactionDynamicUsage(tx) + SHARED_HOLDER_BYTES; }

} // namespace

DisconnectedBlockTransactions::~DisconnectedBlockTransactions()
{
    assert(queuedTx.empty());
    assert(!iters_by_txid || iters_by_txid->empty());
    assert(cachedInnerUsage == 0);
}

size_t DisconnectedBlockTransactions::MemoryUsage() const
{
    // An empty map keeps its single bucket inside itself.
    const size_t entries{iters_by_txid ? iters_by_txid->size() : 0};
    const size_t buckets{iters_by_txid ? iters_by_txid->bucket_count() : 1};
    return queuedTx.size() * LIST_NODE_BYTES + entries * MAP_NODE_BYTES + AllocationUsage(sizeof(void*) * buckets) +
           cachedInnerUsage;
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::EvictOverLimit()
{
    std::vector<CTransactionRef> evicted;
    // The empty test also ends the loop when the map's buckets alone exceed the limit.
    while (!queuedTx.empty() && MemoryUsage() > m_max_mem_bytes) {
        CTransactionRef tx = queuedTx.front();
        // The same formula is used for adding and subtracting, so the count returns to zero with
        // an empty queue.
        cachedInnerUsage -= InnerUsage(*tx);
        iters_by_txid->erase(tx->GetHash());
        queuedTx.pop_front();
        evicted.push_back(std::move(tx));
    }
    return evicted;
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::AddBlockTransactions(const std::vector<CTransactionRef>& vtx)
{
    if (!iters_by_txid) iters_by_txid.emplace();
    iters_by_txid->reserve(iters_by_txid->size() + vtx.size());
    // Disconnecting block (c, d) and then its predecessor (a, b) queues d, c, b, a; read from the
    // back, that is a, b, c, d.
    for (auto it = vtx.rbegin(); it != vtx.rend(); ++it) {
        const auto pos = queuedTx.insert(queuedTx.end(), *it);
        const bool inserted = iters_by_txid->emplace((*it)->GetHash(), pos).second;
        // A txid already queued would leave a list node that the map cannot reach.
        assert(inserted);
        cachedInnerUsage += InnerUsage(**it);
    }
    return EvictOverLimit();
}

void DisconnectedBlockTransactions::RemoveBlockTransactions(const std::vector<CTransactionRef>& vtx)
{
    // Also covers a pool that never received a block, whose map does not exist yet.
    if (queuedTx.empty()) return;
    for (const auto& tx : vtx) {
        const auto found = iters_by_txid->find(tx->GetHash());
        if (found == iters_by_txid->end()) continue;
        // Must precede the erasures, which invalidate the iterator and may release the
        // transaction.
        cachedInnerUsage -= InnerUsage(**found->second);
        queuedTx.erase(found->second);
        iters_by_txid->erase(found);
    }
}

std::list<CTransactionRef> DisconnectedBlockTransactions::TakeAll()
{
    std::list<CTransactionRef> all = std::move(queuedTx);
    // A moved-from list has no guaranteed content, so it is emptied explicitly.
    queuedTx.clear();
    if (iters_by_txid) iters_by_txid->clear();
    cachedInnerUsage = 0;
    return all;
}
