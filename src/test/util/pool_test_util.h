#ifndef QUENDAL_TEST_UTIL_POOL_TEST_UTIL_H
#define QUENDAL_TEST_UTIL_POOL_TEST_UTIL_H

// Small transactions and a pool to put them in, for the policy tests.

#include <kernel/mempool_options.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/coins_test_util.h>
#include <txmempool.h>
#include <util/sync.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

//! A transaction spending ins, one P2WPKH output per value. salt (the lock
//! time) makes otherwise equal transactions distinct.
inline CTransactionRef MakePoolTx(const std::vector<COutPoint>& ins, const std::vector<CAmount>& outs,
                                  int32_t version = 2, uint32_t sequence = CTxIn::SEQUENCE_FINAL, uint32_t salt = 0)
{
    CMutableTransaction tx;
    tx.version = version;
    tx.nLockTime = salt;
    for (const COutPoint& in : ins) tx.vin.emplace_back(in, CScript{}, sequence);
    for (const CAmount value : outs) tx.vout.emplace_back(value, CScript{} << OP_0 << std::vector<uint8_t>(20, 7));
    return MakeTransactionRef(std::move(tx));
}

inline COutPoint OutOf(const CTransactionRef& tx, uint32_t n = 0) { return COutPoint{tx->GetHash(), n}; }

/** A pool of default options without events, and a way to fill it. */
class PoolFixture : public ::testing::Test
{
protected:
    PoolFixture() { m_pool = MakePool({}); }

    static std::unique_ptr<CTxMemPool> MakePool(const kernel::MemPoolOptions& opts)
    {
        bilingual_str error;
        auto pool{std::make_unique<CTxMemPool>(opts, error)};
        EXPECT_TRUE(error.empty()) << error.source_text;
        return pool;
    }

    //! Adds tx paying fee through a change set and returns its entry.
    const CTxMemPoolEntry& Add(const CTransactionRef& tx, CAmount fee, int64_t time = 1000)
    {
        MutexLockScope lock{m_pool->cs};
        auto changeset{m_pool->OpenChangeSet()};
        changeset->StageEntry(tx, fee, time, 1, m_pool->GetSequence(), false, 0, LockPoints{});
        EXPECT_TRUE(changeset->WithinClusterLimits());
        changeset->Commit();
        return *m_pool->GetEntry(tx->GetHash());
    }

    const CTxMemPoolEntry& Entry(const CTransactionRef& tx) const { return *m_pool->GetEntry(tx->GetHash()); }

    std::unique_ptr<CTxMemPool> m_pool;
};

#endif // QUENDAL_TEST_UTIL_POOL_TEST_UTIL_H
