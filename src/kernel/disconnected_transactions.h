#ifndef QUENDAL_KERNEL_DISCONNECTED_TRANSACTIONS_H
#define QUENDAL_KERNEL_DISCONNECTED_TRANSACTIONS_H

#include <primitives/transaction.h>
#include <primitives/salted_hashers.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

/** Limit of the pool for one reorganisation step. */
static constexpr size_t MAX_DISCONNECTED_TX_POOL_BYTES{20'000'000};

/** The transactions of blocks taken off the chain during one reorganisation,
 *  kept for the memory pool within a memory limit. Reading the queue from its
 *  back gives chain order, oldest block first. Used under cs_main only; must
 *  be emptied (TakeAll) before it is destroyed. */
class DisconnectedBlockTransactions
{
public:
    explicit DisconnectedBlockTransactions(size_t max_mem_bytes) : m_max_mem_bytes{max_mem_bytes} {}
    ~DisconnectedBlockTransactions();

    DisconnectedBlockTransactions(const DisconnectedBlockTransactions&) = delete;
    DisconnectedBlockTransactions& operator=(const DisconnectedBlockTransactions&) = delete;

    /** Queues a disconnected block's transactions (last first) and evicts the
     *  oldest queued ones over the limit; returns those, oldest first. */
    [[nodiscard]] std::vector<CTransactionRef> AddBlockTransactions(const std::vector<CTransactionRef>& vtx);

    /** Drops the transactions of a block being connected again. */
    void RemoveBlockTransactions(const std::vector<CTransactionRef>& vtx);

    /** The whole queue in queue order; the pool is left empty. */
    [[nodiscard]] std::list<CTransactionRef> TakeAll();

    size_t MemoryUsage() const;
    size_t size() const { return queuedTx.size(); }

private:
    struct TxidHasher {
        Uint256MapHasher inner;
        size_t operator()(const Txid& txid) const noexcept { return inner(txid.ToUint256()); }
    };

    using TxidMap = std::unordered_map<Txid, std::list<CTransactionRef>::iterator, TxidHasher>;

    std::vector<CTransactionRef> EvictOverLimit();

    const uint64_t m_max_mem_bytes;
    uint64_t cachedInnerUsage{0};
    std::list<CTransactionRef> queuedTx;
    //! Made on the first disconnected block: every connection step builds a
    //! pool, and salting the hasher draws on the system's randomness.
    std::optional<TxidMap> iters_by_txid;
};

#endif // QUENDAL_KERNEL_DISCONNECTED_TRANSACTIONS_H
