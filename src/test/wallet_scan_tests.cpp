#include <wallet/receive.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <chain.h>
#include <consensus/consensus.h>
#include <streams.h>
#include <test/util/log_to_stderr.h>
#include <test/util/wallet_chain.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

using namespace wallet;

namespace {

class WalletScanTest : public test::WalletChainTest
{
protected:
    //! Points the wallet's last processed block at the node's tip, as
    //! following the chain would have.
    void AtTip(CWallet& wallet)
    {
        const CBlockIndex* tip{m_node.chain->Tip()};
        MutexLockScope lock{wallet.cs_wallet};
        wallet.m_last_block_processed_hash = tip->GetBlockHash();
        wallet.m_last_block_processed_height = tip->nHeight;
    }

    //! A rescan of the whole active chain under a reservation of its own.
    CWallet::ScanResult ScanAll(CWallet& wallet, std::optional<int> max_height = std::nullopt)
    {
        WalletRescanReserver reserver{wallet};
        EXPECT_TRUE(reserver.reserve());
        return wallet.ScanForWalletTransactions(m_node.chain->Params().GenesisBlock().GetHash(), 0, max_height,
                                                reserver, /*update=*/true, /*save_progress=*/false);
    }

    //! What pruning the block's file does to its entry.
    void DropBlockData(const uint256& hash, bool drop = true)
    {
        MutexLockScope lock{cs_main};
        CBlockIndex* index{m_node.chain->Manager().m_blockman.LookupBlockIndex(hash)};
        if (drop) {
            index->nStatus &= ~BLOCK_HAVE_DATA;
        } else {
            index->nStatus |= BLOCK_HAVE_DATA;
        }
    }
};

} // namespace

// A wallet rebuilt by rescanning, with and without block filters, ends with
// the records of the wallet that saw every block arrive, including payments
// to addresses that only the scan's own key-pool top-up reveals.
TEST_F(WalletScanTest, SlowAndFilterVariantsFindWhatTheLiveWalletFound)
{
    auto live{Open("live", 7, /*lookahead=*/3)};
    EXPECT_EQ(Attach(live), "");
    std::vector<CScript> scripts;
    for (int i = 0; i < 7; ++i) scripts.push_back(NewScript(*live));
    const auto first{m_node.MineBlocks(1, scripts[0])};
    m_node.MineBlocks(COINBASE_MATURITY);
    m_node.SyncWithSignals();

    // A spend of the first coinbase to the third address, through the pool.
    const CTransactionRef spend{SignedSpend(*live, COutPoint{first[0]->vtx[0]->GetHash(), 0},
                                            first[0]->vtx[0]->vout[0].nValue - 10000, scripts[2], CScript{})};
    ASSERT_EQ(m_node.SubmitToPool(spend).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    m_node.MineBlocks(1);
    m_node.MineBlocks(1, scripts[4]);
    m_node.MineBlocks(1, scripts[6]);
    m_node.MineBlocks(1);
    m_node.SyncWithSignals();
    const auto expected{States(*live)};
    ASSERT_EQ(expected.size(), 4u);
    const CAmount expected_balance{WalletBalance(*live, 0).immature};
    const uint256 tip{m_node.chain->Tip()->GetBlockHash()};

    for (bool filters : {false, true}) {
        SCOPED_TRACE(filters ? "filter variant" : "slow variant");
        if (filters) StartFilterIndex();
        auto rebuilt{Open(filters ? "fast" : "slow", 7, /*lookahead=*/3)};
        AtTip(*rebuilt);
        const CWallet::ScanResult result{ScanAll(*rebuilt)};
        EXPECT_EQ(result.status, CWallet::ScanResult::SCAN_OK);
        EXPECT_EQ(result.last_scanned_block, tip);
        EXPECT_EQ(result.last_scanned_height, m_node.chain->Tip()->nHeight);
        EXPECT_TRUE(result.last_failed_block.IsNull());
        EXPECT_EQ(States(*rebuilt), expected);
        EXPECT_EQ(WalletBalance(*rebuilt, 0).immature, expected_balance);
    }
}

// A block whose data is gone fails the scan without stopping it: later
// blocks are still scanned. The filter variant never reads a block that pays
// nobody of the wallet, so a missing one of those does not fail it.
TEST_F(WalletScanTest, MissingBlockFailsWhileLaterBlocksAreScanned)
{
    auto w{Open("w")};
    const CScript mine{NewScript(*w)};
    m_node.MineBlocks(2);
    const uint256 paid_gone{m_node.MineBlocks(1, mine)[0]->GetHash()};
    const uint256 unpaid_gone{m_node.MineBlocks(1)[0]->GetHash()};
    const auto paid_later{m_node.MineBlocks(1, mine)};
    m_node.MineBlocks(1);
    const uint256 tip{m_node.chain->Tip()->GetBlockHash()};

    const auto scan{[&](const std::string& file, const uint256& failed) {
        auto scanner{Open(file)};
        AtTip(*scanner);
        DropBlockData(paid_gone);
        DropBlockData(unpaid_gone);
        const CWallet::ScanResult result{ScanAll(*scanner)};
        DropBlockData(paid_gone, false);
        DropBlockData(unpaid_gone, false);
        EXPECT_EQ(result.status, CWallet::ScanResult::SCAN_FAILED);
        EXPECT_EQ(result.last_failed_block, failed);
        EXPECT_EQ(result.last_scanned_block, tip);
        MutexLockScope lock{scanner->cs_wallet};
        EXPECT_TRUE(scanner->FindWalletTx(paid_later[0]->vtx[0]->GetHash()));
        EXPECT_EQ(scanner->mapWallet.size(), 1u);
    }};
    scan("slow", unpaid_gone);
    StartFilterIndex();
    scan("fast", paid_gone);
}

// RescanFromTime starts a timestamp window before the time given, and after
// a failed block returns the time just past that block's window, from which
// a later rescan should start again.
TEST_F(WalletScanTest, RescanFromTimeReturnsThePointAfterTheFailedBlock)
{
    const int64_t early{NodeClock::Current()};
    const int64_t late{early + 10000};
    SetMockTimeSeconds(early);
    auto w{Open("w")};
    const CScript mine{NewScript(*w)};
    m_node.MineBlocks(2, mine);
    const auto gone{m_node.MineBlocks(1)};
    SetMockTimeSeconds(late);
    m_node.MineBlocks(2, mine);
    AtTip(*w);
    int64_t gone_max_time{0};
    ASSERT_TRUE(m_node.Chain().findBlock(gone[0]->GetHash(), interfaces::FoundBlock().maxTime(gone_max_time)));

    struct Case {
        int64_t start;
        int64_t returned;
        size_t found;
        int progress_reports;
    };
    const Case cases[]{
        // From genesis on, past the missing block.
        {0, gone_max_time + TIMESTAMP_WINDOW + 1, 4, 2},
        // Within the window of the last two blocks: only they are scanned.
        {late, late, 2, 2},
        // After the tip: nothing to scan.
        {late + TIMESTAMP_WINDOW + 1, late + TIMESTAMP_WINDOW + 1, 0, 0},
    };
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        auto scanner{Open("scanner" + std::to_string(n++))};
        AtTip(*scanner);
        int progress_reports{0};
        scanner->NotifyProgress.connect([&](const std::string&, int) { ++progress_reports; });
        WalletRescanReserver reserver{*scanner};
        ASSERT_TRUE(reserver.reserve());
        DropBlockData(gone[0]->GetHash());
        EXPECT_EQ(scanner->RescanFromTime(c.start, reserver, true), c.returned);
        DropBlockData(gone[0]->GetHash(), false);
        EXPECT_EQ(scanner->mapWallet.size(), c.found);
        EXPECT_EQ(progress_reports > 0, c.progress_reports > 0);
    }
    SetMockTimeSeconds(0);
}

// Abort and shutdown end a scan with SCAN_ABORTED and the last block scanned
// still set. An abort asked for after the reservation is kept for the scan
// that follows; one asked for before it belongs to an earlier scan.
TEST_F(WalletScanTest, AbortAndShutdownEndTheScan)
{
    auto funder{Open("funder")};
    const CScript mine{NewScript(*funder)};
    const auto blocks{m_node.MineBlocks(3, mine)};

    enum class Stop { NONE, ABORT_BEFORE_RESERVE, ABORT_AFTER_RESERVE, SHUTDOWN_AFTER_RESERVE, ABORT_AT_FIRST_TX,
                      SHUTDOWN_AT_FIRST_TX };
    struct Case {
        Stop stop;
        CWallet::ScanResult::Status status;
        std::optional<int> last_height;
        size_t found;
        int from{1};
    };
    const Case cases[]{
        {Stop::NONE, CWallet::ScanResult::SCAN_OK, 3, 3},
        {Stop::ABORT_BEFORE_RESERVE, CWallet::ScanResult::SCAN_OK, 3, 3},
        {Stop::ABORT_AFTER_RESERVE, CWallet::ScanResult::SCAN_ABORTED, std::nullopt, 0},
        {Stop::ABORT_AT_FIRST_TX, CWallet::ScanResult::SCAN_ABORTED, 1, 1},
        {Stop::SHUTDOWN_AT_FIRST_TX, CWallet::ScanResult::SCAN_ABORTED, 1, 1},
        // From the genesis block, stopped before it was read.
        {Stop::NONE, CWallet::ScanResult::SCAN_OK, 3, 3, 0},
        {Stop::ABORT_AFTER_RESERVE, CWallet::ScanResult::SCAN_ABORTED, std::nullopt, 0, 0},
        {Stop::SHUTDOWN_AFTER_RESERVE, CWallet::ScanResult::SCAN_ABORTED, std::nullopt, 0, 0},
    };
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        auto w{Open("w" + std::to_string(n++))};
        AtTip(*w);
        if (c.stop == Stop::ABORT_BEFORE_RESERVE) w->m_abort_scan = true;
        w->NotifyTxChanged.connect([&](const Txid&, ChangeType) {
            if (c.stop == Stop::ABORT_AT_FIRST_TX) w->m_abort_scan = true;
            if (c.stop == Stop::SHUTDOWN_AT_FIRST_TX) m_node.shutdown.SignalShutdownRequest();
        });
        WalletRescanReserver reserver{*w};
        ASSERT_TRUE(reserver.reserve());
        if (c.stop == Stop::ABORT_AFTER_RESERVE) w->m_abort_scan = true;
        if (c.stop == Stop::SHUTDOWN_AFTER_RESERVE) m_node.shutdown.SignalShutdownRequest();
        const uint256 from{c.from == 0 ? m_node.At(0)->GetBlockHash() : blocks[0]->GetHash()};
        const CWallet::ScanResult result{w->ScanForWalletTransactions(from, c.from, std::nullopt, reserver, true,
                                                                      false)};
        m_node.shutdown.Clear();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.last_scanned_height, c.last_height);
        if (c.last_height) {
            EXPECT_EQ(result.last_scanned_block, blocks[*c.last_height - 1]->GetHash());
        }
        EXPECT_EQ(w->mapWallet.size(), c.found);
    }
}

// One rescan per wallet at a time; a reservation describes its scan and
// clears its marks when it goes. A scan of the last block alone reports
// progress 0 and 100 only.
TEST_F(WalletScanTest, ReservationAndOneBlockProgress)
{
    auto w{Open("w")};
    const auto blocks{m_node.MineBlocks(3, NewScript(*w))};
    AtTip(*w);
    const SteadyTimePoint fixed{std::chrono::seconds{1234}};
    {
        WalletRescanReserver first{*w};
        first.setClock([&] { return fixed; });
        EXPECT_FALSE(first.isReserved());
        ASSERT_TRUE(first.reserve(/*with_passphrase=*/true));
        EXPECT_TRUE(first.isReserved());
        EXPECT_TRUE(w->m_scan_running && w->m_scan_holds_passphrase);
        EXPECT_EQ(w->m_scan_started_at.load(), fixed);
        {
            WalletRescanReserver second{*w};
            EXPECT_FALSE(second.reserve());
            EXPECT_FALSE(second.isReserved());
        }
        // The failed reservation left the running one's marks alone.
        EXPECT_TRUE(w->m_scan_running && w->m_scan_holds_passphrase);

        std::vector<int> progress;
        w->NotifyProgress.connect([&](const std::string& title, int percent) {
            EXPECT_EQ(title, "[w] Rescanning…");
            progress.push_back(percent);
        });
        const CWallet::ScanResult result{
            w->ScanForWalletTransactions(blocks[2]->GetHash(), 3, std::nullopt, first, true, false)};
        EXPECT_EQ(result.status, CWallet::ScanResult::SCAN_OK);
        EXPECT_EQ(result.last_scanned_block, blocks[2]->GetHash());
        EXPECT_EQ(progress, (std::vector<int>{0, 100}));
        EXPECT_EQ(w->m_scan_fraction.load(), 0);
    }
    EXPECT_FALSE(w->m_scan_running || w->m_scan_holds_passphrase);
    WalletRescanReserver again{*w};
    EXPECT_TRUE(again.reserve());
}

namespace {

//! Every record of the wallet's file.
std::map<std::vector<std::byte>, std::vector<std::byte>> Records(CWallet& wallet)
{
    std::map<std::vector<std::byte>, std::vector<std::byte>> records;
    auto batch{wallet.Database().NewBatch()};
    auto cursor{batch->GetNewCursor()};
    DataStream key, value;
    while (cursor && cursor->Next(key, value) == DatabaseCursor::Status::HAS_RECORD) {
        records.emplace(std::vector<std::byte>{key.begin(), key.end()}, std::vector<std::byte>{value.begin(), value.end()});
    }
    return records;
}

} // namespace

// A rescan that finds only what the wallet already has, with and without
// filters, stores nothing and still logs and announces each transaction.
TEST_F(WalletScanTest, RescanOfKnownTransactionsStoresNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto w{Open("w")};
    const CScript mine{NewScript(*w)};
    const auto blocks{m_node.MineBlocks(3, mine)};
    AtTip(*w);
    ASSERT_EQ(ScanAll(*w).status, CWallet::ScanResult::SCAN_OK);
    ASSERT_EQ(w->mapWallet.size(), 3u);
    const auto states{States(*w)};
    std::vector<std::pair<Txid, ChangeType>> notes;
    w->NotifyTxChanged.connect([&](const Txid& txid, ChangeType kind) { notes.emplace_back(txid, kind); });

    std::string lines;
    std::vector<std::pair<Txid, ChangeType>> expected_notes;
    for (int height = 1; height <= 3; ++height) {
        const Txid txid{blocks[height - 1]->vtx[0]->GetHash()};
        // The hashes differ in the death test's own run of the test.
        lines += ".*\\[w\\] AddToWallet [0-9a-f]{64}   Confirmed \\(block=[0-9a-f]{64}, height=" +
                 std::to_string(height) + ", index=0\\)";
        expected_notes.emplace_back(txid, CT_UPDATED);
    }
    for (bool filters : {false, true}) {
        SCOPED_TRACE(filters ? "filter variant" : "slow variant");
        if (filters) StartFilterIndex();
        const auto before{Records(*w)};
        notes.clear();
        ASSERT_EQ(ScanAll(*w).status, CWallet::ScanResult::SCAN_OK);
        EXPECT_EQ(Records(*w), before);
        EXPECT_EQ(States(*w), states);
        EXPECT_EQ(notes, expected_notes);
        EXPECT_EXIT(
            {
                StartLoggingToStderr();
                ScanAll(*w);
                // This child leaves without the fixture's clean-up of its
                // own directories.
                std::error_code ec;
                fs::remove_all(m_dir.path(), ec);
                fs::remove_all(m_node.chain->harness.DataDir(), ec);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), lines);
    }
    GTEST_FLAG_SET(death_test_style, "fast");
}

// Keys an import stores are scanned for from a held block on: until that
// scan completes, the stored best block stays there, so that an aborted
// scan (a shutdown, a crash) is finished by the next load; a completed scan
// from it or earlier lets the tip be stored.
TEST_F(WalletScanTest, AnImportScanHoldsTheStoredBestBlockUntilItCompletes)
{
    m_node.MineBlocks(4);
    auto w{Open("w")};
    AtTip(*w);
    const auto stored_height{[&]() -> std::optional<int> {
        CBlockLocator locator;
        WalletBatch batch{w->Database()};
        if (!batch.ReadBestBlockLocator(locator)) return std::nullopt;
        return m_node.Chain().locatorForkHeight(locator);
    }};
    const auto rescan{[&](bool abort) {
        WalletRescanReserver reserver{*w};
        EXPECT_TRUE(reserver.reserve());
        if (abort) w->m_abort_scan = true;
        return w->RescanFromTime(0, reserver, /*update=*/true);
    }};
    ASSERT_TRUE(w->HoldScanFrom(0));
    EXPECT_EQ(stored_height(), 0);
    EXPECT_FALSE(rescan(/*abort=*/true));
    {
        MutexLockScope lock{w->cs_wallet};
        w->SaveBestBlock();
    }
    EXPECT_EQ(stored_height(), 0);
    // An import after the tip has no block to hold, and leaves the hold as it is.
    EXPECT_FALSE(w->HoldScanFrom(NodeClock::Current() + 10 * TIMESTAMP_WINDOW));
    EXPECT_EQ(stored_height(), 0);
    EXPECT_EQ(rescan(/*abort=*/false), 0);
    EXPECT_EQ(stored_height(), 4);
}

// A block whose records cannot be stored is taken back from memory: the
// transactions it added go, and one it marked conflicted is as it was, while
// the blocks before it stay, in memory as in the file. A scan afterwards
// finds the block again.
TEST_F(WalletScanTest, ABlockWhoseRecordsFailToCommitIsTakenBackFromMemory)
{
    auto funder{Open("funder")};
    const CScript mine{NewScript(*funder)};
    const auto blocks{m_node.MineBlocks(COINBASE_MATURITY + 1, mine)};
    AtTip(*funder);
    ASSERT_EQ(ScanAll(*funder).status, CWallet::ScanResult::SCAN_OK);
    const COutPoint coin{blocks[0]->vtx[0]->GetHash(), 0};
    const CTransactionRef pending{SignedSpend(*funder, coin, 1 * COIN, mine, mine)};
    const CTransactionRef mined{SignedSpend(*funder, coin, 2 * COIN, mine, mine)};
    ASSERT_EQ(m_node.SubmitToPool(mined).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    const auto last{m_node.MineBlocks(1, mine)};
    ASSERT_EQ(last[0]->vtx.size(), 2u);

    // The same keys; it knows the pending spend, not yet the blocks.
    auto w{Open("w")};
    AtTip(*w);
    ASSERT_TRUE(w->AddToWallet(pending, TxStateInactive{}));
    const std::string pending_state{States(*w).at(pending->GetHash())};
    const auto file_txids{[&] {
        std::set<Txid> txids;
        auto batch{w->Database().NewBatch()};
        DataStream prefix;
        prefix << DBKeys::TX;
        auto cursor{batch->GetPrefixCursor(prefix)};
        DataStream key, value;
        while (cursor->Next(key, value) == DatabaseCursor::Status::HAS_RECORD) {
            std::string type;
            uint256 hash;
            key >> type >> hash;
            txids.insert(Txid::FromUint256(hash));
            key.clear();
        }
        return txids;
    }};
    const auto memory_txids{[&] {
        std::set<Txid> txids;
        for (const auto& [txid, state] : States(*w)) txids.insert(txid);
        return txids;
    }};
    bool armed{true};
    std::vector<std::pair<Txid, ChangeType>> notes;
    w->NotifyTxChanged.connect([&](const Txid& txid, ChangeType kind) {
        notes.emplace_back(txid, kind);
        if (armed && txid == mined->GetHash() && kind == CT_NEW) Faults("w").fail_commit = true;
    });
    EXPECT_THROW(ScanAll(*w), std::runtime_error);
    armed = false;
    // Views told of the block's transactions are told they went.
    const std::vector<std::pair<Txid, ChangeType>> last_notes(notes.end() - 3, notes.end());
    EXPECT_EQ(last_notes, (std::vector<std::pair<Txid, ChangeType>>{{last[0]->vtx[0]->GetHash(), CT_DELETED},
                                                                     {mined->GetHash(), CT_DELETED},
                                                                     {pending->GetHash(), CT_UPDATED}}));
    const auto states{States(*w)};
    EXPECT_EQ(states.size(), COINBASE_MATURITY + 2u);
    EXPECT_FALSE(states.contains(mined->GetHash()));
    EXPECT_FALSE(states.contains(last[0]->vtx[0]->GetHash()));
    EXPECT_EQ(states.at(pending->GetHash()), pending_state);
    EXPECT_EQ(memory_txids(), file_txids());
    {
        MutexLockScope lock{w->cs_wallet};
        EXPECT_FALSE(w->m_own_outputs.contains(COutPoint{mined->GetHash(), 0}));
        EXPECT_EQ(w->m_outpoint_spenders.count(coin), 1u);
        EXPECT_EQ(w->m_tx_order.size(), states.size());
    }

    ASSERT_EQ(ScanAll(*w).status, CWallet::ScanResult::SCAN_OK);
    EXPECT_EQ(States(*w).size(), COINBASE_MATURITY + 4u);
    EXPECT_NE(States(*w).at(pending->GetHash()), pending_state);
    EXPECT_EQ(memory_txids(), file_txids());
}
