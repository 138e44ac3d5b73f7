#ifndef QUENDAL_TEST_UTIL_FEE_HISTORY_H
#define QUENDAL_TEST_UTIL_FEE_HISTORY_H

#include <kernel/mempool_entry.h>
#include <policy/fees.h>
#include <primitives/transaction.h>

#include <map>
#include <utility>
#include <vector>

namespace test {

//! Virtual size of every transaction of a simulated history.
inline constexpr int32_t HISTORY_VSIZE{250};

//! A transaction that differs from every other by n.
inline CTransactionRef UniqueTx(uint32_t n)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = n;
    tx.vin.emplace_back(COutPoint{Txid{}, n}, CScript{});
    tx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    return MakeTransactionRef(std::move(tx));
}

//! A pool arrival at height, valid for estimation, paying fee_per_kvb.
inline NewMempoolTransactionInfo Arrival(const CTransactionRef& tx, CAmount fee_per_kvb, uint32_t height)
{
    NewMempoolTransactionInfo info;
    info.m_tx = tx;
    info.m_base_fee = fee_per_kvb * HISTORY_VSIZE / 1000;
    info.m_virtual_size = HISTORY_VSIZE;
    info.m_arrival_height = height;
    info.m_chain_current = true;
    info.m_no_pool_parents = true;
    return info;
}

inline RemovedMempoolTransactionInfo Confirmation(const NewMempoolTransactionInfo& info)
{
    return RemovedMempoolTransactionInfo{info.m_tx, info.m_base_fee, info.m_virtual_size, info.m_arrival_height};
}

/** Feeds blocks to estimator past its seen height. Every block, ten
 *  transactions arrive at each of four rates per kvB: 10000 and 5000 confirm
 *  in the next block, 2000 after three blocks, 1000 never. */
inline void SimulateFeeHistory(CBlockPolicyEstimator& estimator, unsigned int blocks, uint32_t& next_id)
{
    std::map<unsigned int, std::vector<RemovedMempoolTransactionInfo>> confirm_at;
    const unsigned int start{estimator.BestSeenHeight() + 1};
    for (unsigned int height = start; height < start + blocks; ++height) {
        estimator.processBlock(confirm_at[height], height);
        confirm_at.erase(height);
        for (const auto& [rate, delay] : {std::pair{10000, 1}, {5000, 1}, {2000, 3}, {1000, 0}}) {
            for (int i = 0; i < 10; ++i) {
                const auto info{Arrival(UniqueTx(next_id++), rate, height)};
                estimator.processTransaction(info);
                if (delay > 0) confirm_at[height + delay].push_back(Confirmation(info));
            }
        }
    }
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_FEE_HISTORY_H
