/*
 * Checks which source a transaction lookup searches, using a short chain and a pool that each
 * supply one known transaction to ask for. The fixture builds both for each test, and its helper
 * passes a block, a pool or neither to the lookup and unwraps the answer. One test walks through
 * combinations of the two sources; the other gives a block whose data cannot be read.
 */
#include <node/transaction.h>

#include <chain.h>
#include <test/util/chainstate_harness.h>
#include <test/util/pool_entries.h>
#include <txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// A chain of two blocks, and a pool holding a transaction of its own.
class LookupTransactionTest : public ::testing::Test
{
protected:
    LookupTransactionTest() : chain{"node_lookup_tx"}
    {
        const auto blocks{chain.Extend(2)};
        confirmed = blocks[1]->vtx[0];
        block = chain.Tip();
        // Spends output 0 of the first block's coinbase, so this transaction is in the pool but in
        // neither block.
        pooled = test::MakePoolTx({COutPoint{blocks[0]->vtx[0]->GetHash(), 0}}, {1000});
        EXPECT_TRUE(test::AddToPool(*pool, pooled, 500));
    }

    // The outer result must hold a value even when nothing is found; a null pointer inside it is
    // the ordinary "not found" answer that the tests compare.
    CTransactionRef Lookup(const CBlockIndex* in_block, const CTxMemPool* in_pool, const CTransactionRef& tx,
                           uint256& hash_block)
    {
        auto found{node::LookupTransaction(in_block, in_pool, tx->GetHash(), hash_block, chain.Manager().m_blockman)};
        EXPECT_TRUE(found);
        return found ? *found : nullptr;
    }

    test::TestChain chain;
    // Initialised before the constructor body, which already adds a transaction to it.
    std::unique_ptr<CTxMemPool> pool{test::MakeTestPool()};
    CTransactionRef confirmed;
    CTransactionRef pooled;
    const CBlockIndex* block{nullptr};
};

TEST_F(LookupTransactionTest, PoolFirstWithoutABlockThenOnlyTheGivenBlock)
{
    // A non-zero marker tells an output hash that was left alone from one that was cleared.
    const uint256 untouched{uint256::ONE};
    const struct {
        std::string name;
        bool give_block;
        bool give_pool;
        bool ask_confirmed;
        bool found;
    } cases[]{
        {"pool only, pooled", false, true, false, true},
        {"pool only, confirmed (no transaction index)", false, true, true, false},
        {"block and pool, confirmed", true, true, true, true},
        {"block and pool, pooled: the pool is not asked", true, true, false, false},
        {"block alone, confirmed", true, false, true, true},
        {"neither", false, false, true, false},
    };
    for (const auto& c : cases) {
        uint256 hash_block{untouched};
        const CTransactionRef& wanted{c.ask_confirmed ? confirmed : pooled};
        const CTransactionRef found{Lookup(c.give_block ? block : nullptr, c.give_pool ? pool.get() : nullptr, wanted,
                                           hash_block)};
        EXPECT_EQ(found != nullptr, c.found) << c.name;
        if (found) {
            EXPECT_EQ(found->GetWitnessHash(), wanted->GetWitnessHash()) << c.name;
        }
        // Only a block find names the block.
        EXPECT_EQ(hash_block, found && c.give_block ? block->GetBlockHash() : untouched) << c.name;
    }
}

TEST_F(LookupTransactionTest, AnUnreadableBlockGivesNothing)
{
    const uint256 hash{uint256::ONE};
    CBlockIndex unknown;
    // The index entry stores only a pointer, so hash must outlive it.
    unknown.phashBlock = &hash;
    unknown.nStatus = BLOCK_HAVE_DATA;
    unknown.nFile = 999;
    unknown.nBlockDataPos = 8;
    uint256 hash_block;
    EXPECT_EQ(Lookup(&unknown, pool.get(), confirmed, hash_block), nullptr);
    EXPECT_TRUE(hash_block.IsNull());
}

} // namespace
