#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <chain.h>
#include <test/util/wallet_chain.h>

#include <test/util/wallet_test_util.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

using namespace wallet;

namespace {

int CountCommit(void* count)
{
    ++*static_cast<int*>(count);
    return 0;
}

//! Wallets over plain SQLite files whose commits and changed rows are counted.
class WriteGroupTest : public test::WalletChainTest
{
protected:
    std::shared_ptr<CWallet> Counted(const std::string& name, int64_t lookahead)
    {
        const fs::path dir{m_dir.path() / name};
        auto db{std::make_unique<SQLiteDatabase>(dir, dir / "wallet.dat", DatabaseOptions{})};
        m_db = db.get();
        auto wallet{std::make_shared<CWallet>(&m_node.Chain(), name, std::move(db))};
        wallet->m_lookahead_size = lookahead;
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(7), {OutputType::BECH32});
        sqlite3_commit_hook(m_db->m_db, CountCommit, &m_commits);
        return wallet;
    }
    void Reset()
    {
        m_commits = 0;
        m_changes = sqlite3_total_changes64(m_db->m_db);
    }
    int64_t Changes() const { return sqlite3_total_changes64(m_db->m_db) - m_changes; }

    CWallet::ScanResult ScanAll(CWallet& wallet)
    {
        const CBlockIndex* tip{m_node.chain->Tip()};
        {
            MutexLockScope lock{wallet.cs_wallet};
            wallet.m_last_block_processed_hash = tip->GetBlockHash();
            wallet.m_last_block_processed_height = tip->nHeight;
        }
        WalletRescanReserver reserver{wallet};
        EXPECT_TRUE(reserver.reserve());
        return wallet.ScanForWalletTransactions(m_node.chain->Params().GenesisBlock().GetHash(), 0, std::nullopt,
                                                reserver, /*update=*/true, /*save_progress=*/false);
    }

    SQLiteDatabase* m_db{nullptr};
    int m_commits{0};
    int64_t m_changes{0};
};

} // namespace

// A first scan stores each paying block's records with one commit, past the
// look-ahead too; scanning the same blocks again writes nothing at all.
TEST_F(WriteGroupTest, ScanCommitsOncePerPayingBlockAndRescanWritesNothing)
{
    auto payer{Open("payer", 7, /*lookahead=*/3)};
    std::vector<CScript> scripts;
    for (int i = 0; i < 6; ++i) scripts.push_back(NewScript(*payer));
    // Two payments in one block, then one far past a look-ahead of 3.
    m_node.MineBlocks(1, scripts[0]);
    m_node.MineBlocks(1);
    m_node.MineBlocks(1, scripts[2]);
    m_node.MineBlocks(1, scripts[5]);

    auto wallet{Counted("counted", /*lookahead=*/3)};
    Reset();
    ASSERT_EQ(ScanAll(*wallet).status, CWallet::ScanResult::SCAN_OK);
    EXPECT_EQ(wallet->mapWallet.size(), 3u);
    EXPECT_EQ(m_commits, 3);
    EXPECT_GT(Changes(), 0);

    Reset();
    ASSERT_EQ(ScanAll(*wallet).status, CWallet::ScanResult::SCAN_OK);
    EXPECT_EQ(m_commits, 0);
    EXPECT_EQ(Changes(), 0);
}

// A new address: its top-up, descriptor and address-book records in one
// commit; a key manager left with nothing to do writes nothing.
TEST_F(WriteGroupTest, NewAddressCommitsOnce)
{
    auto wallet{Counted("address", /*lookahead=*/5)};
    for (int i = 0; i < 3; ++i) {
        Reset();
        ASSERT_TRUE(wallet->NewReceiveDestination(OutputType::BECH32, "label"));
        EXPECT_EQ(m_commits, 1);
    }
    // A top-up runs under the wallet's lock, as every caller holds it.
    MutexLockScope lock{wallet->cs_wallet};
    for (ScriptPubKeyMan* spkm : wallet->ActiveScriptPubKeyMans()) EXPECT_TRUE(spkm->TopUpKeypool());
    Reset();
    for (ScriptPubKeyMan* spkm : wallet->ActiveScriptPubKeyMans()) EXPECT_TRUE(spkm->TopUpKeypool());
    EXPECT_EQ(m_commits, 0);
    EXPECT_EQ(Changes(), 0);
}

// Batches made while a group is open see its writes, an aborted transaction
// takes back only its own, and nothing reaches the file before the commit;
// the stored actions run only once the records are on disk.
TEST_F(WriteGroupTest, GroupedBatchesReadTheirWritesAndAbortTheirOwn)
{
    auto wallet{Counted("group", 1)};
    WalletDatabase& db{wallet->Database()};
    const auto read{[&](const std::string& key) -> std::optional<std::string> {
        auto batch{db.NewBatch()};
        std::string value;
        if (!batch->ReadValue(key, value)) return std::nullopt;
        return value;
    }};
    Reset();
    bool stored{false};
    {
        WriteGroup group{db};
        WalletBatch first{db};
        ASSERT_TRUE(first.Batch().WriteValue(std::string{"k1"}, std::string{"a"}));
        ASSERT_TRUE(first.Batch().WriteValue(std::string{"k1"}, std::string{"b"}));
        ASSERT_FALSE(first.Batch().WriteValue(std::string{"k1"}, std::string{"c"}, /*overwrite=*/false));
        {
            WalletBatch second{db};
            std::string value;
            ASSERT_TRUE(second.Batch().ReadValue(std::string{"k1"}, value));
            EXPECT_EQ(value, "b");
            ASSERT_TRUE(second.TxnBegin());
            ASSERT_TRUE(second.Batch().WriteValue(std::string{"k1"}, std::string{"x"}));
            ASSERT_TRUE(second.Batch().WriteValue(std::string{"k2"}, std::string{"y"}));
            ASSERT_TRUE(second.TxnAbort());
            ASSERT_TRUE(second.Batch().ReadValue(std::string{"k1"}, value));
            EXPECT_EQ(value, "b");
            EXPECT_FALSE(second.Batch().HasValue(std::string{"k2"}));
        }
        first.OnStored([&] { stored = true; });
        EXPECT_EQ(read("k1"), std::nullopt);
        EXPECT_FALSE(stored);
        EXPECT_TRUE(group.Commit());
    }
    EXPECT_TRUE(stored);
    EXPECT_EQ(m_commits, 1);
    EXPECT_EQ(read("k1"), "b");
    EXPECT_EQ(read("k2"), std::nullopt);
}

// A top-up whose commit fails is not taken as stored: the same top-up
// afterwards writes the descriptor record, which then holds the new range.
TEST_F(WriteGroupTest, FailedCommitIsNotTakenAsStored)
{
    auto wallet{Open("refused", 7, /*lookahead=*/2)};
    auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->ActiveScriptPubKeyManFor(OutputType::BECH32, false))};
    ASSERT_NE(spkm, nullptr);
    dynamic_cast<test::RefusingDatabase&>(wallet->Database()).faults->fail_commit = true;
    {
        MutexLockScope lock{wallet->cs_wallet};
        EXPECT_THROW(spkm->TopUpKeypool(10), std::runtime_error);
        ASSERT_TRUE(spkm->TopUpKeypool(10));
    }
    DataStream key;
    key << DBKeys::WALLETDESCRIPTOR << spkm->ManagerId();
    auto batch{wallet->Database().NewBatch()};
    DataStream value;
    ASSERT_TRUE(batch->ReadKey(std::move(key), value));
    WalletDescriptor stored;
    value >> stored;
    EXPECT_EQ(stored.range_end, 10);
}
