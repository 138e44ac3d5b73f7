#ifndef QUENDAL_TEST_UTIL_WALLET_CHAIN_H
#define QUENDAL_TEST_UTIL_WALLET_CHAIN_H

#include <chain.h>
#include <index/blockfilterindex.h>
#include <test/util/args_test_util.h>
#include <test/util/index_harness.h>
#include <test/util/key_context.h>
#include <test/util/wallet_test_util.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test {

/** Wallets over real SQLite files beside an in-process test node, with the
 *  node's basic block filter index on request. Wallets made from one seed
 *  own the same scripts. */
class WalletChainTest : public KeyContextTest
{
protected:
    ~WalletChainTest() override
    {
        // The subscription holds the wallet: it goes only once detached.
        for (const auto& wallet : m_attached) wallet->DetachFromChain();
        m_attached.clear();
        if (m_filter_index) DestroyAllBlockFilterIndexes();
    }

    /** AttachToChain over the node (or chain); the error text, empty on success. */
    std::string Attach(const std::shared_ptr<wallet::CWallet>& wallet, bool rescan_required = false,
                       interfaces::Chain* chain = nullptr)
    {
        bilingual_str error;
        const bool attached{
            wallet::CWallet::AttachToChain(wallet, chain ? *chain : m_node.Chain(), rescan_required, error)};
        m_attached.push_back(wallet);
        EXPECT_EQ(attached, error.empty()) << error.source_text;
        return error.source_text;
    }

    /** Ends the wallet's subscription, as unloading it does. */
    void Detach(const std::shared_ptr<wallet::CWallet>& wallet)
    {
        wallet->DetachFromChain();
        std::erase(m_attached, wallet);
    }

    /** The wallet of file: new, with bech32 key managers over seed; or, when
     *  the file exists, its flags and transactions read back, with the key
     *  managers rebuilt from seed (their records stay as they are). */
    std::shared_ptr<wallet::CWallet> Open(const std::string& file, unsigned char seed = 7, int64_t lookahead = 1000,
                                          interfaces::Chain* chain = nullptr)
    {
        const bool exists{fs::exists(m_dir.path() / file / "wallet.dat")};
        auto db{std::make_unique<RefusingDatabase>(m_dir.path() / file)};
        m_refuse[file] = db->refuse;
        m_faults[file] = db->faults;
        auto wallet{std::make_shared<wallet::CWallet>(chain ? chain : &m_node.Chain(), file, std::move(db))};
        wallet->m_lookahead_size = lookahead;
        if (!exists) {
            wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
            AddDefaultKeyManagers(*wallet, MasterKey(seed), {OutputType::BECH32});
            return wallet;
        }
        DataStream flags;
        uint64_t word{0};
        if (ReadRecord(wallet->Database(), flags, wallet::DBKeys::FLAGS)) flags >> word;
        EXPECT_TRUE(wallet->AdoptStoredFlags(word));
        RefusingDatabase scratch{m_dir.path() / ("scratch_" + file + std::to_string(m_scratch_files++))};
        {
            MutexLockScope lock{wallet->cs_wallet};
            wallet::WalletBatch batch{scratch};
            for (bool internal : {false, true}) {
                auto spkm{std::make_unique<wallet::DescriptorScriptPubKeyMan>(*wallet, lookahead)};
                spkm->SetupDescriptorGeneration(batch, MasterKey(seed), OutputType::BECH32, internal);
                const uint256 id{spkm->ManagerId()};
                wallet->StoreScriptPubKeyMan(id, std::move(spkm));
                wallet->LoadActiveScriptPubKeyMan(id, OutputType::BECH32, internal);
            }
        }
        LoadRecords(*wallet);
        return wallet;
    }

    /** Makes every write and erase of file's database fail, or succeed again. */
    void Refuse(const std::string& file, bool refuse) { *m_refuse.at(file) = refuse; }
    /** The single faults (a chosen write or erase, the next commit) of file's database. */
    RefusingDatabase::Faults& Faults(const std::string& file) { return *m_faults.at(file); }

    /** Reads back every "tx" record of the file as the loader does. */
    static void LoadRecords(wallet::CWallet& wallet)
    {
        MutexLockScope lock{wallet.cs_wallet};
        auto batch{wallet.Database().NewBatch()};
        DataStream prefix;
        prefix << wallet::DBKeys::TX;
        auto cursor{batch->GetPrefixCursor(prefix)};
        DataStream key, value;
        bool unordered{false};
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::HAS_RECORD) {
            std::string type;
            uint256 hash;
            key >> type >> hash;
            EXPECT_TRUE(wallet.LoadWalletTx(Txid::FromUint256(hash), [&](wallet::CWalletTx& wtx, bool inserted) {
                value >> wtx;
                unordered |= wtx.order_pos == -1;
                return inserted && wtx.GetHash().ToUint256() == hash;
            }));
            key.clear();
            value.clear();
        }
        if (unordered) {
            EXPECT_EQ(wallet.ReorderWalletTxs(), wallet::DBErrors::LOADED);
        }
    }

    /** The best-block locator the file holds; empty when none. */
    static std::vector<uint256> StoredBestBlock(wallet::CWallet& wallet)
    {
        CBlockLocator locator;
        wallet::WalletBatch batch{wallet.Database()};
        if (!batch.ReadBestBlockLocator(locator)) return {};
        return locator.vHave;
    }

    /** A new receiving script of the wallet. */
    static CScript NewScript(wallet::CWallet& wallet)
    {
        return ScriptForDestination(*wallet.NewReceiveDestination(OutputType::BECH32, ""));
    }

    /** A signed spend of the wallet's outpoint: pay to `to`, the rest less
     *  fee to change (no change output when nothing is left). */
    static CTransactionRef SignedSpend(wallet::CWallet& wallet, const COutPoint& from, CAmount pay, const CScript& to,
                                       const CScript& change, CAmount fee = 10000)
    {
        MutexLockScope lock{wallet.cs_wallet};
        const CAmount in_value{wallet.FindWalletTx(from.hash)->tx->vout[from.n].nValue};
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(from);
        mtx.vout.emplace_back(pay, to);
        if (in_value - pay - fee > 0) mtx.vout.emplace_back(in_value - pay - fee, change);
        EXPECT_TRUE(wallet.SignWalletTransaction(mtx));
        return MakeTransactionRef(std::move(mtx));
    }

    /** Starts the node's basic block filter index and waits until it is synced. */
    void StartFilterIndex()
    {
        ASSERT_TRUE(CreateBlockFilterIndex([this] { return m_node.MakeChain(); }, BlockFilterType::Basic, 1 << 20));
        m_filter_index = true;
        ASSERT_TRUE(m_node.StartAndSync(*FindBlockFilterIndex(BlockFilterType::Basic)));
    }

    /** After new blocks: waits until the filter index has them. */
    void FollowFilterIndex() { ASSERT_TRUE(m_node.Follow(*FindBlockFilterIndex(BlockFilterType::Basic))); }

    /** The record of each wallet transaction: state, block and position as text. */
    static std::map<Txid, std::string> States(const wallet::CWallet& wallet)
    {
        MutexLockScope lock{wallet.cs_wallet};
        std::map<Txid, std::string> states;
        for (const auto& [txid, wtx] : wallet.mapWallet) states.emplace(txid, wallet::TxStateText(wtx.m_state));
        return states;
    }

    IndexHarness m_node{"wallet_chain"};
    ScratchDirectory m_dir{"wallet_chain_files"};

private:
    std::vector<std::shared_ptr<wallet::CWallet>> m_attached;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> m_refuse;
    std::map<std::string, std::shared_ptr<RefusingDatabase::Faults>> m_faults;
    int m_scratch_files{0};
    bool m_filter_index{false};
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_WALLET_CHAIN_H
