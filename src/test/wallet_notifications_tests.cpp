#include <wallet/receive.h>
#include <wallet/wallet.h>

#include <chain.h>
#include <common/args.h>
#include <consensus/consensus.h>
#include <kernel/chain.h>
#include <test/util/forwarding_chain.h>
#include <test/util/wallet_chain.h>
#include <txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;

namespace {

const std::string CROSS_CHAIN_ERROR{
    "Wallet files should not be reused across chains. Restart quendald with -walletcrosschain to override."};
const std::string PRUNE_ERROR{"Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex "
                              "(download the whole blockchain again in case of a pruned node)"};

class WalletNotificationsTest : public test::WalletChainTest
{
protected:
    ~WalletNotificationsTest() override
    {
        g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.forced.erase("walletcrosschain"); });
    }

    //! Writes the locator of the active block at height as the wallet's best block.
    void StoreBestBlock(CWallet& wallet, int height)
    {
        CBlockLocator locator;
        ASSERT_TRUE(m_node.Chain().findBlock(m_node.At(height)->GetBlockHash(), interfaces::FoundBlock().locator(locator)));
        WalletBatch batch{wallet.Database()};
        ASSERT_TRUE(batch.WriteBestBlock(locator));
    }

    //! What pruning (or, with pruned unset, a download still to come) does
    //! to the entries of the blocks from 0 to height.
    void DropDataUpTo(int height, bool drop = true, bool pruned = true)
    {
        MutexLockScope lock{cs_main};
        for (int h = 0; h <= height; ++h) {
            auto* index{const_cast<CBlockIndex*>(m_node.chain->Manager().ActiveChain()[h])};
            if (drop) {
                index->nStatus &= ~BLOCK_HAVE_DATA;
            } else {
                index->nStatus |= BLOCK_HAVE_DATA;
            }
        }
        m_node.chain->Manager().m_blockman.m_have_pruned = drop && pruned;
    }

    //! Hands the wallet the active block at height as the node would.
    void Connect(CWallet& wallet, int height, kernel::ChainstateRole role = {})
    {
        const CBlockIndex* index{m_node.At(height)};
        CBlock block;
        ASSERT_TRUE(m_node.Chain().findBlock(index->GetBlockHash(), interfaces::FoundBlock().blockData(block)));
        wallet.blockConnected(role, kernel::BuildBlockInfo(index, &block));
    }

    static int LastHeight(const CWallet& wallet)
    {
        MutexLockScope lock{wallet.cs_wallet};
        return wallet.m_last_block_processed_height;
    }
};

} // namespace

// A record that cannot be written while a block is connected ends the node
// through its fatal-error path, and no best block past the lost transaction
// is stored; reopened on a writable file, the wallet rescans from the stored
// block and finds the payment.
TEST_F(WalletNotificationsTest, FailedWriteEndsTheNodeAndRestartRescans)
{
    auto w{Open("w")};
    const CScript mine{NewScript(*w)};
    EXPECT_EQ(Attach(w), "");
    const auto before{m_node.MineBlocks(3, mine)};
    m_node.SyncWithSignals();
    ASSERT_EQ(StoredBestBlock(*w).front(), before.back()->GetHash());

    Refuse("w", true);
    const auto lost{m_node.MineBlocks(1, mine)};
    m_node.SyncWithSignals();
    EXPECT_EQ(m_node.shutdown_requests, 1);
    EXPECT_EQ(m_node.node.exit_code, 1);
    const auto messages{m_node.Messages()};
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "A fatal internal error occurred, see debug.log for details: Wallet w could not store the "
                           "changes of a chain event: DB error adding transaction to wallet, write failed");

    // Writable again before the node is down: a later payment is stored,
    // but the best block stays before the lost one, also when unloading.
    Refuse("w", false);
    const auto after{m_node.MineBlocks(1, mine)};
    m_node.SyncWithSignals();
    w->SaveBestBlock();
    EXPECT_EQ(StoredBestBlock(*w).front(), before.back()->GetHash());
    Detach(w);
    w.reset();

    auto reopened{Open("w")};
    EXPECT_EQ(Attach(reopened), "");
    {
        MutexLockScope lock{reopened->cs_wallet};
        EXPECT_EQ(reopened->mapWallet.size(), 5u);
        EXPECT_TRUE(reopened->FindWalletTx(lost[0]->vtx[0]->GetHash())->isConfirmed());
    }
    EXPECT_EQ(StoredBestBlock(*reopened).front(), after.back()->GetHash());
    m_node.node.exit_code = 0;
}

// A file that followed another chain is refused unless -walletcrosschain is
// set; a wallet that would need blocks the node pruned is refused.
TEST_F(WalletNotificationsTest, AttachRefusesForeignChainsAndPrunedHistory)
{
    m_node.MineBlocks(10);

    auto foreign{Open("foreign")};
    {
        WalletBatch batch{foreign->Database()};
        ASSERT_TRUE(batch.WriteBestBlock(CBlockLocator{{uint256{uint8_t{7}}, uint256{uint8_t{9}}}}));
    }
    EXPECT_EQ(Attach(foreign), CROSS_CHAIN_ERROR);
    g_option_store.OverrideOption("-walletcrosschain", "1");
    EXPECT_EQ(Attach(foreign), "");
    EXPECT_EQ(LastHeight(*foreign), 10);

    struct Case {
        int stored_height;
        std::string error;
    };
    for (const Case& c : {Case{2, PRUNE_ERROR}, Case{5, PRUNE_ERROR}, Case{6, ""}, Case{9, ""}}) {
        SCOPED_TRACE(c.stored_height);
        auto w{Open("pruned" + std::to_string(c.stored_height))};
        StoreBestBlock(*w, c.stored_height);
        DropDataUpTo(5);
        EXPECT_EQ(Attach(w), c.error);
        DropDataUpTo(5, false);
        if (c.error.empty()) {
            EXPECT_EQ(StoredBestBlock(*w).front(), m_node.chain->Tip()->GetBlockHash());
        }
    }
}

// On a snapshot chain a wallet whose blocks are still to be downloaded is
// told the height from which it can load.
TEST_F(WalletNotificationsTest, AttachOnASnapshotChainNamesTheHeightToWaitFor)
{
    m_node.MineBlocks(10);
    struct SnapshotChain : test::ForwardingChain {
        using ForwardingChain::ForwardingChain;
        bool snapshotChainActive() override { return true; }
    } snapshot{m_node.Chain()};
    auto w{Open("w", 7, 1000, &snapshot)};
    StoreBestBlock(*w, 2);
    DropDataUpTo(5, true, /*pruned=*/false);
    EXPECT_EQ(Attach(w, false, &snapshot),
              "Error loading wallet. Wallet requires blocks to be downloaded, and software does not currently support "
              "loading wallets while blocks are being downloaded out of order when using assumeutxo snapshots. "
              "Wallet should be able to load successfully after node sync reaches height 6");
    DropDataUpTo(5, false);
    // The subscription goes through the forwarding chain, which goes first.
    Detach(w);
}

// A rescan at attach needs the wallet's reservation and must succeed.
TEST_F(WalletNotificationsTest, AttachFailsWithoutReservationOrWhenTheRescanFails)
{
    m_node.MineBlocks(4);
    {
        auto busy{Open("busy")};
        WalletRescanReserver reserver{*busy};
        ASSERT_TRUE(reserver.reserve());
        EXPECT_EQ(Attach(busy), "Failed to acquire rescan reserver during wallet initialization");
    }
    auto failing{Open("failing")};
    {
        // A block whose data is gone without the node having pruned.
        MutexLockScope lock{cs_main};
        const_cast<CBlockIndex*>(m_node.chain->Manager().ActiveChain()[2])->nStatus &= ~BLOCK_HAVE_DATA;
    }
    EXPECT_EQ(Attach(failing), "Failed to rescan the wallet during initialization");
    {
        MutexLockScope lock{cs_main};
        const_cast<CBlockIndex*>(m_node.chain->Manager().ActiveChain()[2])->nStatus |= BLOCK_HAVE_DATA;
    }
    EXPECT_TRUE(StoredBestBlock(*failing).empty());
}

// Born after the tip, a wallet still scans the tip block, and only it; a
// wallet with a stored block rescans from there on.
TEST_F(WalletNotificationsTest, AttachRescansFromBirthOrStoredBlock)
{
    auto funder{Open("funder")};
    const CScript mine{NewScript(*funder)};
    const auto blocks{m_node.MineBlocks(4, mine)};

    auto late{Open("funder_late_copy")};
    (void)NewScript(*late);
    late->m_birthtime = m_node.chain->Tip()->GetBlockTime() + 100000;
    EXPECT_EQ(Attach(late), "");
    EXPECT_EQ(States(*late).size(), 1u);
    EXPECT_TRUE(late->FindWalletTx(blocks[3]->vtx[0]->GetHash()));

    auto resumed{Open("funder_resumed_copy")};
    (void)NewScript(*resumed);
    StoreBestBlock(*resumed, 2);
    EXPECT_EQ(Attach(resumed), "");
    // Blocks 2 to 4; block 1 lies before the stored block.
    EXPECT_EQ(States(*resumed).size(), 3u);
    EXPECT_FALSE(resumed->FindWalletTx(blocks[0]->vtx[0]->GetHash()));
    // A required rescan ignores the stored block.
    auto full{Open("funder_full_copy")};
    (void)NewScript(*full);
    StoreBestBlock(*full, 2);
    EXPECT_EQ(Attach(full, /*rescan_required=*/true), "");
    EXPECT_EQ(States(*full).size(), 4u);
}

// When a connected block saves the best block, and which blocks are looked
// at: heights divisible by 144 save, others only with a wallet transaction;
// blocks from before the birth window and from a background chain state are
// not looked at.
TEST_F(WalletNotificationsTest, BlockConnectedSavesAndBirthWindow)
{
    auto payee{Open("payee")};
    m_node.MineBlocks(288);
    const auto paying{m_node.MineBlocks(1, NewScript(*payee))};
    const int64_t max_time{m_node.At(289)->GetBlockTimeMax()};

    struct Case {
        unsigned char seed;
        int height;
        std::optional<int64_t> birth;
        bool background;
        std::optional<int> saved;
        int last_height;
        bool synced;
    };
    const std::optional<int64_t> too_late{max_time + BLOCK_TIME_GRACE + 1};
    const Case cases[]{
        {9, 288, {}, false, 288, 288, false},
        {9, 289, {}, false, {}, 289, false},
        {7, 289, {}, false, 289, 289, true},
        {7, 288, too_late, false, {}, 288, false},
        {7, 289, too_late, false, {}, 289, false},
        {7, 289, max_time + BLOCK_TIME_GRACE, false, 289, 289, true},
        {7, 289, {}, true, {}, -1, false},
    };
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        auto w{Open("w" + std::to_string(n++), c.seed)};
        (void)NewScript(*w);
        if (c.birth) w->m_birthtime = *c.birth;
        Connect(*w, c.height, kernel::ChainstateRole{.fully_validated = !c.background, .background = c.background});
        const auto stored{StoredBestBlock(*w)};
        if (c.saved) {
            ASSERT_FALSE(stored.empty());
            EXPECT_EQ(stored.front(), m_node.At(*c.saved)->GetBlockHash());
        } else {
            EXPECT_TRUE(stored.empty());
        }
        EXPECT_EQ(LastHeight(*w), c.last_height);
        EXPECT_EQ(w->FindWalletTx(paying[0]->vtx[0]->GetHash()) != nullptr, c.synced);
    }

    // Disconnecting the block gives its wallet coinbase up, with the spend
    // built on it, and stores the block before it.
    auto w{Open("disconnected")};
    Connect(*w, 289);
    const CTransactionRef spend{SignedSpend(*w, COutPoint{paying[0]->vtx[0]->GetHash(), 0}, 1000,
                                            CScript() << OP_TRUE, CScript() << OP_TRUE)};
    {
        MutexLockScope lock{w->cs_wallet};
        ASSERT_TRUE(w->SyncWalletTx(spend, TxStateInactive{}));
    }
    CBlock block;
    ASSERT_TRUE(m_node.Chain().findBlock(paying[0]->GetHash(), interfaces::FoundBlock().blockData(block)));
    w->blockDisconnected(kernel::BuildBlockInfo(m_node.At(289), &block));
    EXPECT_EQ(LastHeight(*w), 288);
    EXPECT_EQ(StoredBestBlock(*w).front(), m_node.At(288)->GetBlockHash());
    MutexLockScope lock{w->cs_wallet};
    for (const Txid& txid : {paying[0]->vtx[0]->GetHash(), spend->GetHash()}) {
        EXPECT_TRUE(w->FindWalletTx(txid)->isAbandoned());
    }
}

// A pool transaction conflicting with unbroadcast wallet transactions marks
// them and their descendants; when it expires from the pool the marks go and
// its own record becomes inactive. A wallet made ready later gets the pool's
// transactions replayed.
TEST_F(WalletNotificationsTest, ExpiryClearsMempoolConflicts)
{
    auto w{Open("w")};
    const CScript mine{NewScript(*w)};
    EXPECT_EQ(Attach(w), "");
    const auto coinbase_block{m_node.MineBlocks(1, mine)};
    m_node.MineBlocks(COINBASE_MATURITY);
    m_node.SyncWithSignals();
    const COutPoint coin{coinbase_block[0]->vtx[0]->GetHash(), 0};
    const CScript foreign{CScript() << OP_0 << std::vector<unsigned char>(20, 0x11)};

    const CTransactionRef kept{SignedSpend(*w, coin, 100000, foreign, mine)};
    {
        MutexLockScope lock{w->cs_wallet};
        ASSERT_TRUE(w->SyncWalletTx(kept, TxStateInactive{}));
    }
    const CTransactionRef child{SignedSpend(*w, COutPoint{kept->GetHash(), 1}, 100000, foreign, mine)};
    {
        MutexLockScope lock{w->cs_wallet};
        ASSERT_TRUE(w->SyncWalletTx(child, TxStateInactive{}));
    }
    const CTransactionRef rival{SignedSpend(*w, coin, 200000, foreign, mine)};
    ASSERT_EQ(m_node.SubmitToPool(rival).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    m_node.SyncWithSignals();
    {
        MutexLockScope lock{w->cs_wallet};
        EXPECT_TRUE(w->FindWalletTx(rival->GetHash())->InMempool());
        for (const Txid& txid : {kept->GetHash(), child->GetHash()}) {
            EXPECT_EQ(w->FindWalletTx(txid)->mempool_conflicts, std::set<Txid>{rival->GetHash()});
        }
    }

    auto later{Open("later")};
    (void)NewScript(*later);
    CWallet::SyncWithMempoolAfterLoad(*later);
    ASSERT_TRUE(later->FindWalletTx(rival->GetHash()));
    EXPECT_TRUE(later->FindWalletTx(rival->GetHash())->InMempool());

    {
        MutexLockScope main{cs_main};
        MutexLockScope pool{m_node.node.mempool->cs};
        EXPECT_EQ(m_node.node.mempool->ExpireOlderThan(NodeClock::Current() + 1), 1);
    }
    m_node.SyncWithSignals();
    MutexLockScope lock{w->cs_wallet};
    for (const Txid& txid : {kept->GetHash(), child->GetHash()}) {
        EXPECT_TRUE(w->FindWalletTx(txid)->mempool_conflicts.empty());
    }
    const CWalletTx& expired{*w->FindWalletTx(rival->GetHash())};
    EXPECT_TRUE(expired.isInactive());
    EXPECT_FALSE(expired.isAbandoned());
}

// Notifications on the scheduler thread beside threads that read balances,
// abandon and rescan; each takes cs_wallet before any key manager's lock and
// pauses between rounds, since cs_wallet is not fair.
TEST_F(WalletNotificationsTest, NotificationsBesideReadersAbandonAndRescan)
{
    // The rescans use block filters too; the index follows on a thread of its own.
    StartFilterIndex();
    auto w{Open("w", 7, /*lookahead=*/20)};
    const CScript mine{NewScript(*w)};
    EXPECT_EQ(Attach(w), "");
    const auto coinbase_block{m_node.MineBlocks(1, mine)};
    m_node.MineBlocks(COINBASE_MATURITY);
    m_node.SyncWithSignals();
    // An unbroadcast chain that the abandoning thread can give up.
    const CTransactionRef unsent{
        SignedSpend(*w, COutPoint{coinbase_block[0]->vtx[0]->GetHash(), 0}, 100000, CScript() << OP_TRUE, mine)};
    {
        MutexLockScope lock{w->cs_wallet};
        ASSERT_TRUE(w->SyncWalletTx(unsent, TxStateInactive{}));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> rescans{0};
    const auto pause{[] { std::this_thread::sleep_for(std::chrono::milliseconds{1}); }};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) {
            (void)WalletBalance(*w, 1);
            pause();
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            if (w->CanAbandonTransaction(unsent->GetHash())) w->AbandonTransaction(unsent->GetHash());
            pause();
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            WalletRescanReserver reserver{*w};
            if (reserver.reserve()) {
                const int height{std::max(0, LastHeight(*w) - 5)};
                const auto result{w->ScanForWalletTransactions(m_node.At(height)->GetBlockHash(), height,
                                                               std::nullopt, reserver, true, false)};
                if (result.status == CWallet::ScanResult::SCAN_OK) ++rescans;
            }
            pause();
        }
    });
    for (int i = 0; i < 40; ++i) {
        m_node.MineBlocks(1, i % 2 ? NewScript(*w) : CScript() << OP_TRUE);
        pause();
    }
    m_node.SyncWithSignals();
    stop = true;
    for (std::thread& t : threads) t.join();

    EXPECT_GT(rescans, 0);
    EXPECT_EQ(LastHeight(*w), m_node.chain->Tip()->nHeight);
    MutexLockScope lock{w->cs_wallet};
    EXPECT_EQ(w->mapWallet.size(), 22u);
    EXPECT_TRUE(w->FindWalletTx(unsent->GetHash())->isAbandoned());
}

namespace {

//! Holds the first block read of a scan until released, so that a test can
//! act while the scan runs.
class GatedChain : public test::ForwardingChain
{
public:
    using ForwardingChain::ForwardingChain;

    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        if (block.m_data && !m_passed.exchange(true)) {
            m_reached.set_value();
            m_release.get_future().wait();
        }
        return ForwardingChain::findBlock(hash, block);
    }

    void AwaitReached() { m_reached_future.wait(); }
    void Release() { m_release.set_value(); }

private:
    std::atomic<bool> m_passed{false};
    std::promise<void> m_reached;
    std::future<void> m_reached_future{m_reached.get_future()};
    std::promise<void> m_release;
};

} // namespace

namespace {

//! Connects the node's best chain right after the first look at whether a
//! record's block is on the active chain, as a node would between that look
//! and any later one.
class ConnectingChain : public test::ForwardingChain
{
public:
    ConnectingChain(interfaces::Chain& inner, std::function<void()> connect, std::set<uint256> blocks)
        : ForwardingChain{inner}, m_connect{std::move(connect)}, m_blocks{std::move(blocks)}
    {
    }

    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        const bool found{ForwardingChain::findBlock(hash, block)};
        if (block.m_on_active_chain && m_blocks.contains(hash) && !m_fired) {
            m_fired = true;
            m_connect();
        }
        return found;
    }

    bool Fired() const { return m_fired; }

private:
    const std::function<void()> m_connect;
    const std::set<uint256> m_blocks;
    bool m_fired{false};
};

} // namespace

// Records loaded while the node had yet to connect their blocks (a node that
// syncs or reindexes): no coinbase among them is given up, and the blocks
// connected before the attach are scanned though the stored best block lies
// beyond them, so that every transaction ends up confirmed. The node
// connects them either before the attach or in the middle of a record's look
// at its block; the wallet hears of no block.
TEST_F(WalletNotificationsTest, RecordsLoadedAheadOfTheChainConfirmAtAttach)
{
    auto w{Open("w")};
    const CScript mine{NewScript(*w)};
    EXPECT_EQ(Attach(w), "");
    const auto blocks{m_node.MineBlocks(30, mine)};
    m_node.SyncWithSignals();
    ASSERT_EQ(StoredBestBlock(*w).front(), blocks.back()->GetHash());
    Detach(w);
    w.reset();
    std::set<uint256> ahead;
    for (size_t i = 10; i < blocks.size(); ++i) ahead.insert(blocks[i]->GetHash());

    for (const bool during_look : {false, true}) {
        SCOPED_TRACE(during_look ? "connected during a look" : "connected before the attach");
        // The node stands at height 10, the rest of the chain known but
        // still to connect.
        BlockValidationState state;
        CBlockIndex* first_ahead{m_node.chain->Lookup(blocks[10]->GetHash())};
        ASSERT_TRUE(m_node.chain->State().InvalidateBlock(state, first_ahead));
        {
            MutexLockScope lock{cs_main};
            m_node.chain->State().ClearFailureFlagsAround(first_ahead);
            m_node.chain->Manager().RecomputeBestHeader();
        }
        ASSERT_EQ(*m_node.Chain().tipHeight(), 10);
        const auto connect{[&] {
            BlockValidationState connected;
            ASSERT_TRUE(m_node.chain->State().ActivateBestChain(connected));
        }};

        ConnectingChain chain{m_node.Chain(), connect, during_look ? ahead : std::set<uint256>{}};
        auto loaded{std::make_shared<CWallet>(&chain, "w", std::make_unique<test::RefusingDatabase>(m_dir.path() / "w"))};
        ASSERT_EQ(WalletBatch{loaded->Database()}.LoadWalletRecords(*loaded), DBErrors::LOADED);
        if (during_look) {
            EXPECT_TRUE(chain.Fired());
        } else {
            MutexLockScope lock{loaded->cs_wallet};
            for (const auto& block : blocks) {
                const CWalletTx* coinbase{loaded->FindWalletTx(block->vtx[0]->GetHash())};
                ASSERT_TRUE(coinbase);
                EXPECT_FALSE(coinbase->isAbandoned()) << TxStateText(coinbase->m_state);
            }
            connect();
        }
        m_node.SyncWithSignals();
        EXPECT_EQ(Attach(loaded, false, &chain), "");
        {
            MutexLockScope lock{loaded->cs_wallet};
            for (const auto& block : blocks) {
                const CWalletTx* coinbase{loaded->FindWalletTx(block->vtx[0]->GetHash())};
                EXPECT_TRUE(coinbase->isConfirmed()) << TxStateText(coinbase->m_state);
            }
            EXPECT_EQ(loaded->m_last_block_processed_height, 30);
        }
        Detach(loaded);
    }
}

// After an invalidation, a wallet that followed it and a copy loaded
// afterwards give the removed blocks' coinbases one state, the one a reload
// of either gives: a block marked invalid is not still to come.
TEST_F(WalletNotificationsTest, InvalidatedBlocksGiveUpCoinbasesAlikeLiveAndLoaded)
{
    auto live{Open("live")};
    auto copy{Open("copy")};
    const CScript mine{NewScript(*live)};
    ASSERT_EQ(mine, NewScript(*copy));
    EXPECT_EQ(Attach(live), "");
    EXPECT_EQ(Attach(copy), "");
    const auto blocks{m_node.MineBlocks(8, mine)};
    m_node.SyncWithSignals();
    Detach(copy);
    copy.reset();

    BlockValidationState state;
    ASSERT_TRUE(m_node.chain->State().InvalidateBlock(state, m_node.chain->Lookup(blocks[3]->GetHash())));
    m_node.SyncWithSignals();
    const auto load{[&](const std::string& file) {
        auto loaded{std::make_shared<CWallet>(&m_node.Chain(), file,
                                              std::make_unique<test::RefusingDatabase>(m_dir.path() / file))};
        EXPECT_EQ(WalletBatch{loaded->Database()}.LoadWalletRecords(*loaded), DBErrors::LOADED);
        EXPECT_EQ(Attach(loaded), "");
        return loaded;
    }};
    const auto states{States(*live)};
    {
        MutexLockScope lock{live->cs_wallet};
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(live->FindWalletTx(blocks[i]->vtx[0]->GetHash())->isAbandoned(), i >= 3) << i;
        }
    }
    // Each file once, then both again.
    for (auto* wallet : {&copy, &live, &copy}) {
        const std::string file{wallet == &copy ? "copy" : "live"};
        if (*wallet) Detach(*wallet);
        wallet->reset();
        *wallet = load(file);
        EXPECT_EQ(States(**wallet), states) << file;
    }
}

// A long attach scan holds up neither the node's events nor anyone who waits
// for them; the blocks connected meanwhile reach the wallet after the scan,
// each once and in order, more than one part of them, before a call that
// waits for the chain goes on. When the scan fails, the wallet stores
// nothing of them.
TEST_F(WalletNotificationsTest, AttachScanLetsEventsFlowAndMissesNoBlock)
{
    using namespace std::chrono_literals;
    // The wallets keep their chain until the end.
    std::vector<std::unique_ptr<GatedChain>> gates;
    std::map<Txid, int> news;
    uint256 last_processed;
    const auto attach_during{[&](const std::string& file, const std::function<void()>& meanwhile) {
        GatedChain& gated{*gates.emplace_back(std::make_unique<GatedChain>(m_node.Chain()))};
        auto w{Open(file, 7, 1000, &gated)};
        (void)NewScript(*w);
        w->NotifyTxChanged.connect([&news](const Txid& txid, ChangeType change) {
            if (change == CT_NEW) ++news[txid];
        });
        std::string error;
        std::thread attach{[&] { error = Attach(w, false, &gated); }};
        gated.AwaitReached();
        meanwhile();
        auto synced{std::async(std::launch::async, [&] { m_node.SyncWithSignals(); })};
        EXPECT_EQ(synced.wait_for(20s), std::future_status::ready) << "the node's events waited for the scan";
        gated.Release();
        attach.join();
        synced.wait();
        w->WaitUntilCaughtUpWithChain();
        {
            MutexLockScope lock{w->cs_wallet};
            last_processed = w->m_last_block_processed_hash;
        }
        Detach(w);
        return std::make_pair(w, error);
    }};

    const CScript mine{NewScript(*Open("payee"))};
    const auto before{m_node.MineBlocks(3, mine)};
    std::vector<std::shared_ptr<CBlock>> during;
    // More than a part of the hand-over.
    const auto [w, error]{attach_during("payee_copy", [&] { during = m_node.MineBlocks(150, mine); })};
    EXPECT_EQ(error, "");
    EXPECT_EQ(last_processed, during.back()->GetHash());
    {
        MutexLockScope lock{w->cs_wallet};
        EXPECT_EQ(w->mapWallet.size(), 153u);
        for (size_t i = 0; i < during.size(); ++i) {
            const auto* confirmed{w->FindWalletTx(during[i]->vtx[0]->GetHash())->state<TxStateConfirmed>()};
            ASSERT_TRUE(confirmed);
            EXPECT_EQ(confirmed->confirmed_block_height, m_node.chain->Lookup(during[i]->GetHash())->nHeight);
        }
    }
    EXPECT_EQ(news.size(), 153u);
    for (const auto& [txid, count] : news) EXPECT_EQ(count, 1) << txid.ToHexString();
    EXPECT_EQ(StoredBestBlock(*w).front(), during.back()->GetHash());

    const auto [failed, failed_error]{attach_during("payee_failing", [&] {
        Refuse("payee_failing", true);
        m_node.MineBlocks(1, mine);
    })};
    EXPECT_EQ(failed_error, "DB error adding transaction to wallet, write failed");
    EXPECT_TRUE(StoredBestBlock(*failed).empty());
}

namespace {

//! A gated chain that holds back the second part of the hand-over until
//! released, so that a test can unload the wallet in the middle of it.
class HeldHandOverChain : public GatedChain
{
public:
    using GatedChain::GatedChain;

    void callAfterQueuedNotifications(std::function<void()> fn) override
    {
        if (++m_posted == 2) {
            m_held = std::move(fn);
            return;
        }
        GatedChain::callAfterQueuedNotifications(std::move(fn));
    }

    bool Holding() const { return static_cast<bool>(m_held); }
    void PostHeld() { GatedChain::callAfterQueuedNotifications(std::move(m_held)); }

private:
    std::atomic<int> m_posted{0};
    std::function<void()> m_held;
};

} // namespace

// A wallet unloaded while the blocks connected during its attach are still
// being applied stores no best block past those applied, and the rest of
// the hand-over then does nothing: opened again, it scans on from there and
// finds every block.
TEST_F(WalletNotificationsTest, UnloadInTheMiddleOfTheHandOverLeavesNoGap)
{
    const CScript mine{NewScript(*Open("payee"))};
    m_node.MineBlocks(3, mine);
    HeldHandOverChain chain{m_node.Chain()};
    auto w{Open("payee_copy", 7, 1000, &chain)};
    (void)NewScript(*w);
    std::string error;
    std::thread attach{[&] { error = Attach(w, false, &chain); }};
    chain.AwaitReached();
    const auto during{m_node.MineBlocks(150, mine)};
    m_node.SyncWithSignals();
    chain.Release();
    attach.join();
    ASSERT_EQ(error, "");
    // The first part applied; the second waits.
    m_node.SyncWithSignals();
    ASSERT_TRUE(chain.Holding());
    const int applied{LastHeight(*w)};
    EXPECT_LT(applied, m_node.chain->Tip()->nHeight);
    Detach(w);
    chain.PostHeld();
    m_node.SyncWithSignals();
    EXPECT_EQ(LastHeight(*w), applied);
    const auto stored{StoredBestBlock(*w)};
    ASSERT_FALSE(stored.empty());
    EXPECT_LE(m_node.chain->Lookup(stored.front())->nHeight, applied);
    w.reset();

    auto reopened{Open("payee_copy")};
    EXPECT_EQ(Attach(reopened), "");
    MutexLockScope lock{reopened->cs_wallet};
    for (const auto& block : during) EXPECT_TRUE(reopened->FindWalletTx(block->vtx[0]->GetHash())->isConfirmed());
    EXPECT_EQ(reopened->m_last_block_processed_height, m_node.chain->Tip()->nHeight);
}
