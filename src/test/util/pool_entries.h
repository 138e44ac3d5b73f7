#ifndef QUENDAL_TEST_UTIL_POOL_ENTRIES_H
#define QUENDAL_TEST_UTIL_POOL_ENTRIES_H

#include <consensus/amount.h>
#include <kernel/mempool_options.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/translation.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace test {

/** A pool of opts; a size-limit error throws. */
inline std::unique_ptr<CTxMemPool> MakeTestPool(const kernel::MemPoolOptions& opts = {})
{
    bilingual_str error;
    auto pool{std::make_unique<CTxMemPool>(opts, error)};
    if (!error.empty()) throw std::runtime_error{error.source_text};
    return pool;
}

/** A version-2 transaction spending ins with one P2WSH-sized output per
 *  value; salt (the lock time) makes otherwise equal transactions differ. */
inline CTransactionRef MakePoolTx(const std::vector<COutPoint>& ins, const std::vector<CAmount>& outs,
                                  uint32_t salt = 0, uint32_t sequence = CTxIn::SEQUENCE_FINAL)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = salt;
    for (const COutPoint& in : ins) tx.vin.emplace_back(in, CScript{}, sequence);
    for (const CAmount value : outs) tx.vout.emplace_back(value, CScript{} << OP_0 << std::vector<uint8_t>(32, 7));
    return MakeTransactionRef(std::move(tx));
}

/** Puts tx straight into pool with fee, as acceptance would after its
 *  checks; false when the cluster limits refuse it. */
inline bool AddToPool(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee, int64_t time = 1000,
                      int64_t sigops = 0, uint32_t height = 1)
{
    MutexLockScope lock{pool.cs};
    auto changeset{pool.OpenChangeSet()};
    changeset->StageEntry(tx, fee, time, height, pool.GetSequence(), false, sigops, LockPoints{});
    if (!changeset->WithinClusterLimits()) return false;
    changeset->Commit();
    return true;
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_POOL_ENTRIES_H
