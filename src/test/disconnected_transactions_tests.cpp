#include <kernel/disconnected_transactions.h>

#include <script/script.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

/** A block's transactions: a coinbase-like first one and n more, all distinct by tag. */
std::vector<CTransactionRef> Block(int tag, int n)
{
    std::vector<CTransactionRef> vtx;
    for (int i = 0; i <= n; ++i) {
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{static_cast<uint8_t>(tag)}), static_cast<uint32_t>(i)));
        tx.vout.emplace_back(i + 1, CScript() << OP_TRUE);
        vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    return vtx;
}

std::vector<CTransactionRef> InOrder(std::list<CTransactionRef> queue) { return {queue.rbegin(), queue.rend()}; }

} // namespace

TEST(DisconnectedBlockTransactions, QueueReadBackwardsIsChainOrder)
{
    DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
    const auto tip = Block(2, 2);
    const auto below = Block(1, 1);
    // Blocks come off the tip downwards.
    EXPECT_TRUE(pool.AddBlockTransactions(tip).empty());
    EXPECT_TRUE(pool.AddBlockTransactions(below).empty());
    std::vector<CTransactionRef> expect = below;
    expect.insert(expect.end(), tip.begin(), tip.end());
    EXPECT_EQ(pool.size(), 5U);
    EXPECT_EQ(InOrder(pool.TakeAll()), expect);
    EXPECT_EQ(pool.size(), 0U);
}

TEST(DisconnectedBlockTransactions, ReconnectedTransactionsLeaveThePool)
{
    DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
    pool.RemoveBlockTransactions(Block(1, 3)); // empty pool: nothing to do
    const auto a = Block(1, 3);
    (void)pool.AddBlockTransactions(a);
    const size_t full = pool.MemoryUsage();
    pool.RemoveBlockTransactions({a[1], a[3], Block(9, 0)[0]});
    EXPECT_EQ(pool.size(), 2U);
    EXPECT_LT(pool.MemoryUsage(), full);
    EXPECT_EQ(InOrder(pool.TakeAll()), (std::vector<CTransactionRef>{a[0], a[2]}));
}

TEST(DisconnectedBlockTransactions, OverflowEvictsTheOldestBlocksFirst)
{
    // Room for about two blocks: a deep reorganisation keeps the most recently disconnected ones.
    DisconnectedBlockTransactions probe{MAX_DISCONNECTED_TX_POOL_BYTES};
    (void)probe.AddBlockTransactions(Block(1, 9));
    const size_t one_block = probe.MemoryUsage();
    (void)probe.TakeAll();

    DisconnectedBlockTransactions pool{one_block * 2 + one_block / 2};
    const auto b3 = Block(3, 9), b2 = Block(2, 9), b1 = Block(1, 9);
    EXPECT_TRUE(pool.AddBlockTransactions(b3).empty());
    EXPECT_TRUE(pool.AddBlockTransactions(b2).empty());
    const auto evicted = pool.AddBlockTransactions(b1);
    ASSERT_FALSE(evicted.empty());
    // The first evicted is the tip block's last transaction: the oldest in the queue.
    EXPECT_EQ(evicted.front(), b3.back());
    EXPECT_LE(pool.MemoryUsage(), one_block * 2 + one_block / 2);
    const auto kept = InOrder(pool.TakeAll());
    EXPECT_EQ(kept.front(), b1.front());
    EXPECT_EQ(kept.size() + evicted.size(), 30U);
}
