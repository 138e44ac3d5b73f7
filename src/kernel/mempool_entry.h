#ifndef QUENDAL_KERNEL_MEMPOOL_ENTRY_H
#define QUENDAL_KERNEL_MEMPOOL_ENTRY_H

#include <consensus/amount.h>
#include <primitives/transaction.h>

#include <cstdint>

/** What the pool reports of a transaction it accepted. Copies share the
 *  transaction. */
struct NewMempoolTransactionInfo {
    CTransactionRef m_tx;
    CAmount m_base_fee{0};
    int32_t m_virtual_size{0};
    //! Height of the active chain at acceptance.
    uint32_t m_arrival_height{0};
    //! Accepted with the pool's limits skipped (re-added from a disconnected block).
    bool m_skip_limits{false};
    bool m_in_package_submission{false};
    //! The chain state counted as current for fee estimation.
    bool m_chain_current{false};
    //! No input spends a pool transaction.
    bool m_no_pool_parents{false};
};

/** What the pool reports of a transaction it removed for a connected block. */
struct RemovedMempoolTransactionInfo {
    CTransactionRef m_tx;
    CAmount m_base_fee{0};
    int32_t m_virtual_size{0};
    uint32_t m_arrival_height{0};
};

#endif // QUENDAL_KERNEL_MEMPOOL_ENTRY_H
