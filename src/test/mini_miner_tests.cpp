/*
 * Checks the fee bumps that BumpFeeMiner reports for chosen outpoints against sums worked out by
 * hand. The fixture fills a real CTxMemPool with entries of exact size and fee, and the tests
 * chain them into small ancestries by naming earlier outputs as inputs. With the pool filled, a
 * miner is built from it and the outpoints, then asked for a fee per outpoint or for one combined
 * fee at 10 per virtual byte.
 */
#include <node/mini_miner.h>

#include <kernel/mempool_options.h>
#include <policy/policy.h>
#include <txmempool.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace {

// Pool entries of exact virtual sizes: small transactions whose signature
// operation cost sets the size (cost x bytes per sigop over 4).
class BumpFeeTest : public ::testing::Test
{
protected:
    BumpFeeTest()
    {
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    }

    CTransactionRef Add(const std::vector<COutPoint>& ins, int outputs, int64_t vsize, CAmount fee)
    {
        CMutableTransaction tx;
        tx.version = 2;
        // A new lock time per transaction keeps the txids apart even when inputs and outputs are
        // equal.
        tx.nLockTime = m_salt++;
        for (const COutPoint& in : ins) tx.vin.emplace_back(in, CScript{});
        for (int i = 0; i < outputs; ++i) tx.vout.emplace_back(1000, CScript{} << OP_TRUE);
        const auto ref{MakeTransactionRef(std::move(tx))};
        MutexLockScope lock{m_pool->cs};
        auto changeset{m_pool->OpenChangeSet()};
        // The wanted size becomes a signature operation cost: 100 virtual bytes ask for 400 /
        // g_sigop_bytes. The division must leave no remainder and the size must exceed the
        // transaction's real one; the size check after the commit catches a miss.
        changeset->StageEntry(ref, fee, 1000, 1, m_pool->GetSequence(), false, vsize * 4 / g_sigop_bytes, LockPoints{});
        changeset->LinkStagedEntries();
        changeset->Commit();
        EXPECT_EQ(m_pool->GetEntry(ref->GetHash())->GetTxSize(), vsize);
        return ref;
    }

    // An output of a txid that no pool entry has, so it acts as a coin outside the pool.
    static COutPoint Confirmed(uint32_t n) { return COutPoint{Txid::FromUint256(uint256::ONE), n}; }
    static COutPoint Out(const CTransactionRef& tx, uint32_t n) { return COutPoint{tx->GetHash(), n}; }

    const FeeRate m_target{10'000, 1000};
    std::unique_ptr<CTxMemPool> m_pool;
    uint32_t m_salt{0};
};

} // namespace

TEST_F(BumpFeeTest, BumpCoversTheShortfallOfTheRemainingAncestry)
{
    const auto parent{Add({Confirmed(0)}, 3, 100, 100)};
    const auto child{Add({Out(parent, 0)}, 1, 200, 200)};
    const auto lone{Add({Confirmed(1)}, 1, 200, 200)};
    const auto rich_parent{Add({Confirmed(2)}, 1, 100, 5000)};
    const auto rich_child{Add({Out(rich_parent, 0)}, 1, 100, 1000)};

    node::BumpFeeMiner miner{*m_pool, {Out(child, 0), Out(lone, 0), Out(rich_child, 0), Confirmed(9), Out(parent, 1)}};
    const auto fees{miner.BumpFeesByOutpoint(m_target)};
    // The lone transaction needs 2000 and pays 200. rich_child pays 1000 for 100 virtual bytes,
    // exactly the target. The second output of parent needs parent alone: 1000 less the 100 paid.
    const std::map<COutPoint, CAmount> expected{
        // The package needs 3000 and pays 300.
        {Out(child, 0), 2700},
        {Out(lone, 0), 1800},
        // Mined at the target already.
        {Out(rich_child, 0), 0},
        {Confirmed(9), 0},
        {Out(parent, 1), 900},
    };
    EXPECT_EQ(fees, expected);
    // One calculation per miner.
    EXPECT_TRUE(miner.BumpFeesByOutpoint(m_target).empty());
    EXPECT_FALSE(miner.CombinedBumpFee(m_target));
}

TEST_F(BumpFeeTest, CombinedBumpCountsASharedParentOnce)
{
    const auto parent{Add({Confirmed(0)}, 2, 100, 100)};
    const auto first{Add({Out(parent, 0)}, 1, 200, 200)};
    const auto second{Add({Out(parent, 1)}, 1, 200, 200)};
    const std::vector<COutPoint> outpoints{Out(first, 0), Out(second, 0)};

    // Asked separately, both outpoints carry the parent's shortfall of 900, 5400 together. The
    // combined fee takes the 500 virtual bytes once: 5000 less the 500 paid.
    const auto each{node::BumpFeeMiner{*m_pool, outpoints}.BumpFeesByOutpoint(m_target)};
    EXPECT_EQ(each, (std::map<COutPoint, CAmount>{{Out(first, 0), 2700}, {Out(second, 0), 2700}}));
    EXPECT_EQ(node::BumpFeeMiner(*m_pool, outpoints).CombinedBumpFee(m_target), 5000 - 500);
    EXPECT_EQ(node::BumpFeeMiner(*m_pool, {Confirmed(4)}).CombinedBumpFee(m_target), 0);
}

TEST_F(BumpFeeTest, SpentOutpointsReplaceTheirSpenders)
{
    const auto parent{Add({Confirmed(0)}, 1, 100, 100)};
    const auto child{Add({Out(parent, 0)}, 1, 200, 200)};
    const auto grandchild{Add({Out(child, 0)}, 1, 100, 100)};
    // Spending parent:0 again replaces child and grandchild; an output of a replaced transaction needs nothing.
    const auto fees{node::BumpFeeMiner{*m_pool, {Out(parent, 0), Out(grandchild, 0)}}.BumpFeesByOutpoint(m_target)};
    EXPECT_EQ(fees, (std::map<COutPoint, CAmount>{{Out(parent, 0), 900}, {Out(grandchild, 0), 0}}));
}

TEST_F(BumpFeeTest, EnormousClustersCannotBeCalculated)
{
    COutPoint prev{Confirmed(0)};
    CTransactionRef last;
    // Eleven chains of 50, each its own cluster: 550 members in all.
    std::vector<COutPoint> tips;
    for (uint32_t c = 0; c < 11; ++c) {
        // A separate coin per chain keeps the chains unconnected, so no cluster has more than 50
        // members.
        prev = Confirmed(100 + c);
        for (int i = 0; i < 50; ++i) {
            last = Add({prev}, 1, 100, 100);
            prev = Out(last, 0);
        }
        tips.push_back(prev);
    }
    node::BumpFeeMiner miner{*m_pool, tips};
    EXPECT_TRUE(miner.BumpFeesByOutpoint(m_target).empty());
    EXPECT_FALSE(node::BumpFeeMiner(*m_pool, tips).CombinedBumpFee(m_target));
}
