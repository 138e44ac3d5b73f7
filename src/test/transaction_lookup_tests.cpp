/*
 * Runs a transaction look-up in a second thread while the main thread connects the block that
 * confirms the transaction, so that it leaves the pool between the look-up's steps. The pool's
 * lock decides when the look-up may go on, and a blocked scheduler thread keeps the index from
 * hearing of the new block. The look-up must still return the transaction, its block's hash and a
 * synced index.
 */
#include <node/transaction.h>

#include <consensus/consensus.h>
#include <crypto/sha256.h>
#include <index/txindex.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/index_harness.h>
#include <test/util/sanitizer.h>
#include <txmempool.h>
#include <util/scheduler.h>
#include <util/sync.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The transaction index of the look-up commands, for one test.
struct GlobalTxIndex {
    // Owns the index through g_txindex. Declare it after the harness, so that it is destroyed
    // first, while the harness still exists.
    explicit GlobalTxIndex(std::unique_ptr<TxIndex> index) { g_txindex = std::move(index); }
    ~GlobalTxIndex()
    {
        if (g_txindex) g_txindex->Stop();
        g_txindex.reset();
    }
};

TEST(LookupTransactionAtTip, FindsATransactionThatMovesIntoABlockDuringTheLookUp)
{
    if (test::UNDER_THREAD_SANITIZER) {
        GTEST_SKIP() << "the test holds the pool's lock across a block's connection to stop a look-up between its "
                        "steps, an order of locks the thread sanitizer reports";
    }
    test::IndexHarness h{"lookup_moves"};
    // A standard spend: of a coinbase paid to a witness script of OP_TRUE.
    const CScript witness_script{CScript() << OP_TRUE};
    uint256 program;
    SHA256Hasher().Write(witness_script.data(), witness_script.size()).Finalize(program.data());
    // Witness version 0 with a 32-byte program, the script's SHA-256. The spender reveals the
    // script itself, and OP_TRUE needs no signature.
    const CScript payee{CScript() << OP_0 << std::vector<uint8_t>{program.begin(), program.end()}};
    const auto funding{h.MineBlocks(1, payee)};
    // A coinbase can be spent only once COINBASE_MATURITY blocks bury it.
    h.MineBlocks(COINBASE_MATURITY);
    GlobalTxIndex index{std::make_unique<TxIndex>(h.MakeChain(), 1 << 20)};
    ASSERT_TRUE(h.StartAndSync(*g_txindex));
    CMutableTransaction spend;
    spend.version = 2;
    spend.vin.emplace_back(COutPoint{funding[0]->vtx[0]->GetHash(), 0});
    spend.vin[0].scriptWitness.stack.emplace_back(witness_script.begin(), witness_script.end());
    spend.vout.emplace_back(funding[0]->vtx[0]->vout[0].nValue - 1000, payee);
    const CTransactionRef tx{MakeTransactionRef(spend)};
    const MempoolAcceptResult accepted{h.SubmitToPool(tx)};
    ASSERT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accepted.m_tx_state.Describe();
    h.SyncWithSignals();
    CTxMemPool& pool{*h.node.mempool};

    // The index stays one block behind until released: the scheduler thread,
    // which delivers its events, waits.
    std::promise<void> release;
    // Shared, because a plain future cannot be copied into the task's lambda.
    std::shared_future<void> released{release.get_future().share()};
    h.node.scheduler->scheduleFromNow([released] { released.wait(); }, std::chrono::milliseconds{0});

    // The look-up thread writes these three; they are read here only after join.
    CTransactionRef found;
    uint256 block_hash;
    bool index_synced{false};
    std::shared_ptr<CBlock> block;
    {
        // The look-up finds the index caught up, then waits for the pool,
        // while the block that confirms the transaction is connected.
        MutexLockScope pool_lock{pool.cs};
        std::thread lookup{[&] {
            found = node::LookupTransactionAtTip(&pool, tx->GetHash(), block_hash, h.chain->State().m_blockman, index_synced)
                        .value();
        }};
        // Time for the thread to reach the pool's lock; nothing signals that it has.
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
        block = h.chain->Mine(nullptr, {spend}, 1000);
        EXPECT_TRUE(h.chain->Process(block));
        EXPECT_FALSE(pool.exists(tx->GetHash()));
        // Must come before join, or each thread would wait for the other.
        pool_lock.unlock();
        // The index is still held back here, so the look-up meets a pool without the transaction
        // and an index without its block.
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        release.set_value();
        lookup.join();
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetHash(), tx->GetHash());
    EXPECT_EQ(block_hash, block->GetHash());
    EXPECT_TRUE(index_synced);
}

} // namespace
