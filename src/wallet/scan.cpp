// Rescanning the active chain for the wallet's transactions: the one
// reservation per wallet, the block-filter shortcut and the scan itself.

#include <wallet/wallet.h>

#include <blockfilter.h>
#include <chain.h>
#include <logging/logging.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <map>
#include <set>
#include <vector>

namespace wallet {

using interfaces::FoundBlock;

WalletRescanReserver::~WalletRescanReserver()
{
    if (!m_reserved) return;
    m_wallet.m_scan_running = false;
    m_wallet.m_scan_holds_passphrase = false;
}

bool WalletRescanReserver::reserve(bool with_passphrase)
{
    if (m_wallet.m_scan_running.exchange(true)) return false;
    m_wallet.m_scan_holds_passphrase = with_passphrase;
    m_wallet.m_scan_started_at = now();
    m_wallet.m_scan_fraction = 0;
    // Cleared here and not when the scan starts: callers prepare between the
    // two, and an abort asked for meanwhile must not be lost.
    m_wallet.m_abort_scan = false;
    m_reserved = true;
    return true;
}

bool WalletRescanReserver::isReserved() const
{
    return m_reserved && m_wallet.m_scan_running;
}

//! The output scripts of every key manager of a wallet, for testing blocks
//! against their basic filters; grows when a ranged key manager derives
//! further during the scan.
class BlockFilterScanSet
{
public:
    explicit BlockFilterScanSet(const CWallet& wallet) : m_wallet{wallet}
    {
        MutexLockScope lock{m_wallet.cs_wallet};
        for (ScriptPubKeyMan* spkm : m_wallet.AllScriptPubKeyMans()) {
            const auto& desc{*Assert(dynamic_cast<DescriptorScriptPubKeyMan*>(spkm))};
            const int32_t end{AddFrom(desc, 0)};
            if (desc.IsHDCapable()) m_last_range_ends.emplace(desc.ManagerId(), end);
        }
    }

    //! Adds the scripts derived since the last look.
    void UpdateIfNeeded()
    {
        MutexLockScope lock{m_wallet.cs_wallet};
        for (auto& [id, last_end] : m_last_range_ends) {
            const auto& desc{*Assert(dynamic_cast<DescriptorScriptPubKeyMan*>(m_wallet.ScriptPubKeyManById(id)))};
            MutexLockScope desc_lock{desc.cs_desc_man};
            if (desc.CachedRangeEnd() > last_end) last_end = AddFrom(desc, last_end);
        }
    }

    //! Whether the block may pay one of the scripts; empty without a filter for it.
    std::optional<bool> Matches(const uint256& block_hash) const
    {
        return m_wallet.chain().blockFilterMatchesAnyOf(BlockFilterType::Basic, block_hash, m_scripts);
    }

private:
    //! Adds the scripts derived at min_index or later; returns the range end
    //! they were read at.
    int32_t AddFrom(const DescriptorScriptPubKeyMan& desc, int32_t min_index)
    {
        // Under the key manager's lock, so that the end and the scripts agree.
        MutexLockScope lock{desc.cs_desc_man};
        for (const CScript& script : desc.ScriptPubKeysFrom(min_index)) m_scripts.emplace(script.begin(), script.end());
        return desc.CachedRangeEnd();
    }

    const CWallet& m_wallet;
    std::map<uint256, int32_t> m_last_range_ends;
    GolombRiceFilter::ElementSet m_scripts;
};

namespace {

//! What a scanned block may change of the wallet's transactions, kept under
//! cs_wallet before the block is synced, so that a block whose records could
//! not be stored is taken back from memory too: the transactions it added go,
//! those it changed (its own, and those it marks as conflicted with their
//! descendants) get their earlier form back, and so do the order counter,
//! the birth time and the locks of the coins it spends. Keys derived and
//! address entries made for the block's outputs stay: they describe the
//! wallet's own keys and are made again when the block is scanned again.
class ScannedBlockUndo
{
public:
    ScannedBlockUndo(const CWallet& wallet, const CBlock& block)
        : m_next_order_pos{wallet.m_next_order_pos}, m_birthtime{wallet.m_birthtime}
    {
        std::vector<Txid> conflicts;
        for (const CTransactionRef& tx : block.vtx) {
            const Txid& txid{tx->GetHash()};
            if (const auto it{wallet.mapWallet.find(txid)}; it != wallet.mapWallet.end()) {
                m_saved.try_emplace(txid, it->second);
            }
            for (const CTxIn& in : tx->vin) {
                if (const auto lock{wallet.m_locked_outpoints.find(in.prevout)}; lock != wallet.m_locked_outpoints.end()) {
                    m_locks.insert(*lock);
                }
                const auto [first, last]{wallet.m_outpoint_spenders.equal_range(in.prevout)};
                for (auto it{first}; it != last; ++it) {
                    if (it->second != txid) conflicts.push_back(it->second);
                }
            }
        }
        // A conflict marks the other spenders and everything built on them.
        std::set<Txid> seen;
        while (!conflicts.empty()) {
            const Txid txid{conflicts.back()};
            conflicts.pop_back();
            const auto it{wallet.mapWallet.find(txid)};
            if (it == wallet.mapWallet.end() || !seen.insert(txid).second) continue;
            m_saved.try_emplace(txid, it->second);
            for (uint32_t i = 0; i < it->second.tx->vout.size(); ++i) {
                const auto [first, last]{wallet.m_outpoint_spenders.equal_range(COutPoint{txid, i})};
                for (auto spender{first}; spender != last; ++spender) conflicts.push_back(spender->second);
            }
        }
    }

    //! block is the one given when this was made.
    void Restore(CWallet& wallet, const CBlock& block) const
    {
        for (const CTransactionRef& tx : block.vtx) {
            if (!m_saved.contains(tx->GetHash())) wallet.ForgetWalletTx(tx->GetHash());
        }
        for (const auto& [txid, saved] : m_saved) {
            const auto it{wallet.mapWallet.find(txid)};
            if (it == wallet.mapWallet.end()) continue;
            CWalletTx& wtx{it->second};
            const auto entry{wtx.ordered_entry};
            wtx = saved;
            wtx.ordered_entry = entry;
            wtx.ResetCaches();
            // The entries point into the transaction, which may have been
            // replaced by another copy of it (with a witness).
            for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) wallet.m_own_outputs.erase(COutPoint{txid, i});
            wallet.RefreshOwnOutputs(wtx);
            wallet.NotifyTxChanged(txid, CT_UPDATED);
        }
        for (const auto& lock : m_locks) wallet.m_locked_outpoints.insert(lock);
        wallet.m_next_order_pos = m_next_order_pos;
        wallet.m_birthtime = m_birthtime;
        wallet.InvalidateAmountCaches();
    }

private:
    const int64_t m_next_order_pos;
    const int64_t m_birthtime;
    std::map<Txid, CWalletTx> m_saved;
    std::map<COutPoint, bool> m_locks;
};

} // namespace

CWallet::ScanResult CWallet::ScanForWalletTransactions(const uint256& start_block, int start_height,
                                                       std::optional<int> max_height,
                                                       const WalletRescanReserver& reserver, bool update,
                                                       bool save_progress)
{
    constexpr auto LOG_INTERVAL{std::chrono::seconds{60}};
    const SteadyTimePoint start_time{reserver.now()};
    SteadyTimePoint current_time{start_time};
    Assert(reserver.isReserved());

    ScanResult result;
    uint256 block_hash{start_block};
    int block_height{start_height};

    std::optional<BlockFilterScanSet> filter;
    if (chain().blockFilterIndexPresent(BlockFilterType::Basic)) filter.emplace(*this);
    WalletLogPrintf("Rescan started from block %s... (%s)\n", start_block.ToHexString(),
                    filter ? "fast variant using block filters" : "slow variant inspecting all blocks");

    const std::string title{strprintf("[%s] %s", UserDisplayName(), TranslateLiteral(TranslatableText{"Rescanning…"}))};
    NotifyProgress(title, 0);

    uint256 tip_hash;
    {
        MutexLockScope lock{cs_wallet};
        Assert(m_last_block_processed_height >= 0);
        tip_hash = m_last_block_processed_hash;
    }
    uint256 end_hash{tip_hash};
    if (max_height) chain().findAncestorByHeight(tip_hash, *max_height, FoundBlock().hash(end_hash));
    const double progress_begin{chain().verificationProgressAt(block_hash)};
    double progress_end{chain().verificationProgressAt(end_hash)};
    double progress_current{progress_begin};
    // Set when the scan got to its last block, whatever is asked meanwhile.
    bool reached_end{false};

    while (!m_abort_scan && !chain().shutdownRequested()) {
        const double span{progress_end - progress_begin};
        m_scan_fraction = span > 0 ? (progress_current - progress_begin) / span : 0;
        if (block_height % 100 == 0 && span > 0) {
            NotifyProgress(title, std::max(1, std::min(99, static_cast<int>(m_scan_fraction * 100))));
        }

        const SteadyTimePoint now{reserver.now()};
        const bool next_interval{now >= current_time + LOG_INTERVAL};
        if (next_interval) {
            current_time = now;
            WalletLogPrintf("Still rescanning. At block %d. Progress=%f\n", block_height, progress_current);
        }

        bool fetch{true};
        if (filter) {
            filter->UpdateIfNeeded();
            const std::optional<bool> matched{filter->Matches(block_hash)};
            if (!matched) {
                LogDebug(QDLog::SCAN, "Fast rescan: inspect block %d [%s] (WARNING: block filter not found!)\n",
                         block_height, block_hash.ToHexString());
            } else if (*matched) {
                LogDebug(QDLog::SCAN, "Fast rescan: inspect block %d [%s] (filter matched)\n", block_height,
                         block_hash.ToHexString());
            } else {
                result.last_scanned_block = block_hash;
                result.last_scanned_height = block_height;
                fetch = false;
            }
        }

        // Looked up apart from the block's data: the chain may reorganise
        // while the data is read.
        bool still_active{false};
        uint256 next_hash;
        const FoundBlock next{FoundBlock().hash(next_hash)};
        chain().findBlock(block_hash, FoundBlock().onActiveChain(still_active).successor(next));
        const bool has_next{next.found()};

        if (fetch) {
            CBlock block;
            CBlockLocator locator;
            FoundBlock request;
            request.blockData(block);
            if (save_progress && next_interval) request.locator(locator);
            chain().findBlock(block_hash, request);
            if (!block.IsNull()) {
                MutexLockScope lock{cs_wallet};
                if (!still_active) {
                    // Its transactions must not be taken as confirmed in a
                    // block that left the chain.
                    result.last_failed_block = block_hash;
                    result.status = ScanResult::SCAN_FAILED;
                    break;
                }
                // The block's records in one transaction, stored before any
                // best-block record that covers them.
                const ScannedBlockUndo undo{*this, block};
                bool stored{false};
                {
                    WriteGroup group{Database()};
                    try {
                        for (size_t i = 0; i < block.vtx.size(); ++i) {
                            SyncWalletTx(block.vtx[i],
                                         TxStateConfirmed{block_hash, block_height, static_cast<int32_t>(i)}, update,
                                         /*rescanning_old_block=*/true);
                        }
                        stored = group.Commit();
                    } catch (...) {
                        // What was synced before the failure is stored all the
                        // same; taken back only when it is not.
                        if (!group.Commit()) undo.Restore(*this, block);
                        throw;
                    }
                }
                // As a failed write of a transaction record would; memory
                // stays as the file is.
                if (!stored) {
                    undo.Restore(*this, block);
                    throw std::runtime_error("DB error adding transaction to wallet, write failed");
                }
                result.last_scanned_block = block_hash;
                result.last_scanned_height = block_height;
                // Not past a chain event whose records could not be stored.
                if (!locator.IsNull() && !m_chain_event_failed) {
                    WalletLogPrintf("Saving scan progress %d.\n", block_height);
                    WalletBatch batch{Database()};
                    batch.WriteBestBlock(locator);
                }
            } else {
                // Gone (pruned, unreadable): noted, and the scan goes on.
                result.last_failed_block = block_hash;
                result.status = ScanResult::SCAN_FAILED;
            }
        }

        if (max_height && block_height >= *max_height) {
            reached_end = true;
            break;
        }
        {
            MutexLockScope lock{cs_wallet};
            if (block_height >= m_last_block_processed_height || !has_next) {
                reached_end = true;
                break;
            }
        }

        block_hash = next_hash;
        ++block_height;
        progress_current = chain().verificationProgressAt(block_hash);
        uint256 last_processed;
        {
            MutexLockScope lock{cs_wallet};
            last_processed = m_last_block_processed_hash;
        }
        if (!max_height && last_processed != tip_hash) {
            tip_hash = last_processed;
            progress_end = chain().verificationProgressAt(tip_hash);
        }
    }

    if (!max_height) {
        WalletLogPrintf("Scanning current mempool transactions.\n");
        MutexLockScope lock{cs_wallet};
        chain().replayMempoolTransactions(*this);
    }
    NotifyProgress(title, 100);

    // A scan from the genesis block stopped before its first block is
    // aborted too: nothing of the range was read.
    if (!reached_end && m_abort_scan) {
        WalletLogPrintf("Rescan aborted at block %d. Progress=%f\n", block_height, progress_current);
        result.status = ScanResult::SCAN_ABORTED;
    } else if (!reached_end && chain().shutdownRequested()) {
        WalletLogPrintf("Rescan interrupted by shutdown request at block %d. Progress=%f\n", block_height,
                        progress_current);
        result.status = ScanResult::SCAN_ABORTED;
    } else {
        const auto elapsed{std::chrono::duration_cast<std::chrono::milliseconds>(reserver.now() - start_time)};
        WalletLogPrintf("Rescan completed in %15dms\n", elapsed.count());
    }
    return result;
}

bool CWallet::HoldScanFrom(int64_t start_time)
{
    MutexLockScope lock{cs_wallet};
    int start_height{0};
    if (!chain().findEarliestBlockAtLeast(start_time - TIMESTAMP_WINDOW, 0, FoundBlock().height(start_height))) {
        return false;
    }
    return HoldScanAt(start_height);
}

bool CWallet::HoldScanAt(int height)
{
    MutexLockScope lock{cs_wallet};
    // A pruned node may no longer have the blocks a later load would scan.
    if (chain().blockFilesPruned()) return false;
    if (!m_scan_hold_height || height < *m_scan_hold_height) m_scan_hold_height = height;
    SaveBestBlock();
    return true;
}

void CWallet::ReleaseScanHold(int from_height)
{
    MutexLockScope lock{cs_wallet};
    if (m_scan_hold_height && *m_scan_hold_height >= from_height) m_scan_hold_height.reset();
    SaveBestBlock();
}

std::optional<int64_t> CWallet::RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver, bool update)
{
    uint256 start_block;
    int start_height{0};
    const bool found{chain().findEarliestBlockAtLeast(start_time - TIMESTAMP_WINDOW, 0,
                                                      FoundBlock().hash(start_block).height(start_height))};
    {
        MutexLockScope lock{cs_wallet};
        Assert(m_last_block_processed_height >= 0);
        WalletLogPrintf("%s: Rescanning last %i blocks\n", "RescanFromTime",
                        found ? m_last_block_processed_height - start_height + 1 : 0);
    }
    if (!found) return start_time;

    const ScanResult result{ScanForWalletTransactions(start_block, start_height, std::nullopt, reserver, update,
                                                      /*save_progress=*/false)};
    // An aborted scan leaves any hold in place: the next load scans on.
    if (result.status == ScanResult::SCAN_ABORTED) return std::nullopt;
    ReleaseScanHold(start_height);
    if (result.status == ScanResult::SCAN_FAILED) {
        int64_t time_max{0};
        CHECK_NONFATAL(chain().findBlock(result.last_failed_block, FoundBlock().maxTime(time_max)));
        return time_max + TIMESTAMP_WINDOW + 1;
    }
    return start_time;
}

} // namespace wallet
