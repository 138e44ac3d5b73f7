#ifndef QUENDAL_TEST_UTIL_WALLET_SPEND_FIXTURE_H
#define QUENDAL_TEST_UTIL_WALLET_SPEND_FIXTURE_H

#include <chain.h>
#include <consensus/amount.h>
#include <kernel/mempool_options.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <test/util/key_context.h>
#include <test/util/test_node.h>
#include <test/util/wallet_test_util.h>
#include <txmempool.h>
#include <validation.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test {

inline std::string CurrentTestName(const std::string& prefix)
{
    const auto* info{::testing::UnitTest::GetInstance()->current_test_info()};
    return prefix + info->test_suite_name() + "_" + info->name();
}

/** Descriptor wallets in real SQLite files over the in-process node: 150
 *  blocks of anyone-can-spend coinbases, the first 50 of them mature and
 *  used one by one to fund wallets in blocks of their own. Wallets follow
 *  the chain and the pool through Mine and Submit, as their notifications
 *  would. */
class WalletChainTest : public KeyContextTest
{
protected:
    explicit WalletChainTest(kernel::MemPoolOptions pool_opts = {})
        : m_node{CurrentTestName("spend_node_"), pool_opts}, m_dir{CurrentTestName("spend_files_")}
    {
    }

    void SetUp() override
    {
        m_node.MineBlocks(150);
        m_wallet = MakeWallet("w", 23);
    }
    void TearDown() override
    {
        m_node.SyncWithSignals();
        m_wallets.clear();
    }

    //! A new wallet with a key manager of every type and chain, at the tip.
    wallet::CWallet* MakeWallet(const std::string& name, unsigned char seed)
    {
        auto wallet{std::make_unique<wallet::CWallet>(
            &m_node.Chain(), name,
            std::make_unique<wallet::SQLiteDatabase>(m_dir.path() / name, m_dir.path() / name / "wallet.dat",
                                                     wallet::DatabaseOptions{}))};
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK);
        wallet->m_lookahead_size = 5;
        wallet->m_fallback_feerate = FeeRate{2000, 1000};
        AddDefaultKeyManagers(*wallet, MasterKey(seed));
        {
            MutexLockScope lock{wallet->cs_wallet};
            const CBlockIndex* tip{m_node.chain->Tip()};
            wallet->m_last_block_processed_hash = tip->GetBlockHash();
            wallet->m_last_block_processed_height = tip->nHeight;
        }
        m_wallets.push_back(std::move(wallet));
        return m_wallets.back().get();
    }

    //! Closes wallet and reads its file back into a new wallet object of
    //! the same name, which takes its place.
    wallet::CWallet* Reload(wallet::CWallet* wallet)
    {
        for (auto& held : m_wallets) {
            if (held.get() != wallet) continue;
            const std::string name{held->DisplayName()};
            const bool primary{m_wallet == wallet};
            held.reset();
            held = std::make_unique<wallet::CWallet>(
                &m_node.Chain(), name,
                std::make_unique<wallet::SQLiteDatabase>(m_dir.path() / name, m_dir.path() / name / "wallet.dat",
                                                         wallet::DatabaseOptions{}));
            held->m_lookahead_size = 5;
            wallet::WalletBatch batch{held->Database()};
            EXPECT_EQ(batch.LoadWalletRecords(*held), wallet::DBErrors::LOADED);
            if (primary) m_wallet = held.get();
            return held.get();
        }
        ADD_FAILURE() << "not a wallet of this test";
        return nullptr;
    }

    CScript NewScript(wallet::CWallet& wallet, OutputType type = OutputType::BECH32, bool change = false)
    {
        auto dest{change ? wallet.NewChangeDestination(type) : wallet.NewReceiveDestination(type, "")};
        EXPECT_TRUE(dest);
        return ScriptForDestination(*dest);
    }

    //! Hands a block's transactions to every wallet, as confirmed.
    void SyncBlock(const CBlock& block)
    {
        const CBlockIndex* index{m_node.chain->Lookup(block.GetHash())};
        for (auto& wallet : m_wallets) {
            MutexLockScope lock{wallet->cs_wallet};
            wallet->m_last_block_processed_hash = block.GetHash();
            wallet->m_last_block_processed_height = index->nHeight;
            for (size_t i = 0; i < block.vtx.size(); ++i) {
                wallet->SyncWalletTx(block.vtx[i],
                                     wallet::TxStateConfirmed{block.GetHash(), index->nHeight, static_cast<int32_t>(i)});
            }
        }
    }

    //! Mines n blocks with the pool's transactions, followed by every wallet.
    void Mine(int n)
    {
        for (const auto& block : m_node.MineBlocks(n)) SyncBlock(*block);
    }

    //! A block paying outputs from the next mature anyone-can-spend
    //! coinbase; the outpoints of outputs, in order.
    std::vector<COutPoint> Fund(const std::vector<CTxOut>& outputs)
    {
        const CBlockIndex* source{m_node.At(m_next_coinbase++)};
        CBlock coinbase_block;
        {
            MutexLockScope lock{cs_main};
            EXPECT_TRUE(m_node.chain->Manager().m_blockman.ReadBlock(coinbase_block, *source));
        }
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(COutPoint{coinbase_block.vtx[0]->GetHash(), 0}, CScript{});
        CAmount total{0};
        for (const CTxOut& out : outputs) total += out.nValue;
        mtx.vout = outputs;
        const CAmount rest{coinbase_block.vtx[0]->vout[0].nValue - total - 100000};
        EXPECT_GE(rest, 0);
        if (rest > 0) mtx.vout.emplace_back(rest, CScript() << OP_TRUE);
        const Txid txid{CTransaction{mtx}.GetHash()};
        // Timed now (or just after the tip), so that blocks never run ahead of the clock.
        const CBlockIndex* tip{m_node.chain->Tip()};
        const int64_t time{std::max<int64_t>(tip->GetBlockTime() + 1, NodeClock::Current())};
        const auto block{m_node.chain->MineOn(tip->GetBlockHash(), tip->nHeight, static_cast<uint32_t>(time - 600), {mtx},
                                              100000)};
        EXPECT_TRUE(m_node.chain->Process(block));
        SyncBlock(*block);
        std::vector<COutPoint> outpoints;
        for (uint32_t i = 0; i < outputs.size(); ++i) outpoints.emplace_back(txid, i);
        return outpoints;
    }

    //! Funds wallet with one output of value to a new address of type.
    COutPoint FundOne(wallet::CWallet& wallet, CAmount value, OutputType type = OutputType::BECH32)
    {
        return Fund({CTxOut{value, NewScript(wallet, type)}})[0];
    }

    //! Offers tx to the pool; on acceptance every wallet sees it there.
    bool Submit(const CTransactionRef& tx)
    {
        const MempoolAcceptResult result{m_node.SubmitToPool(tx)};
        if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
            ADD_FAILURE() << "pool refused " << tx->GetHash().ToHexString() << ": " << result.m_tx_state.GetRejectReason();
            return false;
        }
        for (auto& wallet : m_wallets) {
            MutexLockScope lock{wallet->cs_wallet};
            wallet->SyncWalletTx(tx, wallet::TxStateInMempool{});
        }
        return true;
    }

    //! A spend of the wallet's outpoints into outs, signed by the wallet.
    CTransactionRef SignedSpend(wallet::CWallet& wallet, const std::vector<COutPoint>& ins, const std::vector<CTxOut>& outs,
                                int32_t version = 2)
    {
        CMutableTransaction mtx;
        mtx.version = version;
        for (const COutPoint& in : ins) mtx.vin.emplace_back(in, CScript{}, 0xFFFFFFFD);
        mtx.vout = outs;
        MutexLockScope lock{wallet.cs_wallet};
        EXPECT_TRUE(wallet.SignWalletTransaction(mtx));
        return MakeTransactionRef(std::move(mtx));
    }

    TestNode m_node;
    ScratchDirectory m_dir;
    std::vector<std::unique_ptr<wallet::CWallet>> m_wallets;
    wallet::CWallet* m_wallet{nullptr};
    int m_next_coinbase{1};
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_WALLET_SPEND_FIXTURE_H
