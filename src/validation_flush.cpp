// Writing a chain state to disk, pruning block files and sizing the coins caches.

#include <validation.h>

#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <logging/logging.h>
#include <logging/timer.h>
#include <random/random.h>
#include <tinyformat/tinyformat.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <set>
#include <string>

namespace {

using BenchTimer = QDLog::Timer<std::chrono::milliseconds>;

//! Shortest and longest wait between two periodic writes.
constexpr std::chrono::minutes PERIODIC_WRITE_INTERVAL{50};
constexpr std::chrono::minutes PERIODIC_WRITE_SPREAD{20};
//! A full coins write is followed by a background compaction once in this many.
constexpr uint64_t COMPACTION_CHANCE{320};
//! Margin below the tip cache's budget from which it counts as large.
constexpr int64_t LARGE_CACHE_MARGIN_BYTES{10 * 1024 * 1024};

// The random part is drawn in clock ticks and added to the fixed 50 minutes, so the next write
// falls due after at least 50 and just under 70 minutes. Nodes started together thus drift apart
// in their writes.
NodeClock::time_point NextWriteTime()
{
    FastRandomContext rng;
    const auto spread{std::chrono::duration_cast<NodeClock::duration>(PERIODIC_WRITE_SPREAD).count()};
    return NodeClock::now() + PERIODIC_WRITE_INTERVAL +
           NodeClock::duration{static_cast<int64_t>(rng.UniformBelow(static_cast<uint64_t>(spread)))};
}

// Gives the message to the node and marks state with the same text. The result is false, so
// callers can return it directly.
bool ReportFlushError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message)
{
    notifications.fatalErrorOccurred(message);
    return state.MarkError(message.source_text);
}

bool ReportLowDiskSpace(kernel::Notifications& notifications, BlockValidationState& state, const fs::path& dir)
{
    return ReportFlushError(notifications, state, node::LowDiskSpaceError(dir));
}

} // namespace

std::string FlushStateModeName(FlushStateMode mode)
{
    switch (mode) {
    case FlushStateMode::NONE: return "NONE";
    case FlushStateMode::IF_NEEDED: return "IF_NEEDED";
    case FlushStateMode::PERIODIC: return "PERIODIC";
    case FlushStateMode::FORCE_FLUSH: return "FORCE_FLUSH";
    case FlushStateMode::FORCE_SYNC: return "FORCE_SYNC";
    }
    return "UNKNOWN";
}

// The two answers are independent: the first is about whether the coins are validated, the second
// about whether the chain state works towards a fixed target block.
kernel::ChainstateRole Chainstate::GetRole() const
{
    return kernel::ChainstateRole{
        .fully_validated = m_assumeutxo == Assumeutxo::VALIDATED,
        .background = m_target_blockhash.has_value(),
    };
}

// Gives the first and last height that may be pruned. The last can lie below the first, for
// instance soon after a snapshot was loaded, and then no height qualifies.
std::pair<int, int> Chainstate::GetPruneRange(int last_height_can_prune)
{
    if (m_chain.Height() <= 0) return {0, 0};
    int first{0};
    if (m_from_snapshot_blockhash && m_assumeutxo != Assumeutxo::VALIDATED) {
        // The background chain state still has to validate the blocks up to the base.
        first = Assert(SnapshotBase())->nHeight + 1;
    }
    // A chain shorter than MIN_BLOCKS_TO_KEEP gives 0 here and not a negative height.
    const int last{std::min(last_height_can_prune, std::max(0, m_chain.Height() - MIN_BLOCKS_TO_KEEP))};
    return {first, last};
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState()
{
    // No memory pool lends its spare room yet: the budget is the tip cache's own.
    return GetCoinsCacheSizeState(static_cast<int64_t>(m_coinstip_bytes), 0);
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState(int64_t coinstip_bytes, int64_t mempool_spare_bytes)
{
    // A negative spare counts as 0, so the memory pool cannot shrink the coins cache's own budget.
    const int64_t budget{coinstip_bytes + std::max<int64_t>(0, mempool_spare_bytes)};
    const int64_t usage{static_cast<int64_t>(CoinsTip().DynamicMemoryUsage())};
    if (usage > budget) {
        LogInfo("Cache size (%s) exceeds total space (%s)\n", usage, budget);
        return CoinsCacheSizeState::CRITICAL;
    }
    // The higher of two marks applies. A budget of 450 MiB gives 405 and 440, so the cache is
    // large above 440; one of 50 MiB gives 45 and 40, so above 45. The marks meet at 100 MiB.
    // Usage equal to the budget is still large, not critical.
    const int64_t large_threshold{std::max(budget * 9 / 10, budget - LARGE_CACHE_MARGIN_BYTES)};
    return usage > large_threshold ? CoinsCacheSizeState::LARGE : CoinsCacheSizeState::OK;
}

// NONE writes only if files were picked for pruning. IF_NEEDED also writes when the cache is over
// budget, PERIODIC when it is large or the time has come, and the two forced modes do so in any
// case. False means a failed write or too little disk room; in the second case the data may have
// been written all the same.
bool Chainstate::FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int manual_prune_height)
{
    MutexLockScope lock_main{cs_main};
    Assert(this->CanFlushToDisk());
    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    std::set<int> files_to_prune;
    bool full_flush_completed{false};
    bool room{true};
    try {
        const CoinsCacheSizeState cache_state{GetCoinsCacheSizeState()};
        {
            MutexLockScope lock{m_blockman.cs_LastBlockFile};
            // Files are only picked here; they are forgotten and deleted once
            // the coins that no longer need them are on disk.
            if (m_blockman.IsPruneMode() && (m_blockman.m_prune_pending || manual_prune_height > 0) &&
                m_blockman.m_files_indexed) {
                files_to_prune = PickFilesToPrune(manual_prune_height);
            }
            const bool flush_for_prune{!files_to_prune.empty()};
            const NodeClock::time_point now{NodeClock::now()};
            // The comparison relies on the enum's values rising from OK through LARGE to CRITICAL.
            const bool cache_large{mode == FlushStateMode::PERIODIC && cache_state >= CoinsCacheSizeState::LARGE};
            const bool cache_critical{mode == FlushStateMode::IF_NEEDED && cache_state >= CoinsCacheSizeState::CRITICAL};
            const bool periodic_write{mode == FlushStateMode::PERIODIC && now >= m_next_write_time};
            // Decides whether coins leave memory after the write. FORCE_SYNC, a due periodic write
            // and a write for pruning keep them cached, so later lookups need not go back to the
            // database.
            const bool empty_cache{mode == FlushStateMode::FORCE_FLUSH || cache_large || cache_critical};
            const bool should_write{mode == FlushStateMode::FORCE_SYNC || empty_cache || periodic_write ||
                                    flush_for_prune};
            if (should_write) {
                LogDebug(QDLog::COINDB, "Writing chainstate to disk: flush mode=%s, prune=%d, large=%d, critical=%d, periodic=%d",
                         FlushStateModeName(mode), flush_for_prune, cache_large, cache_critical, periodic_write);
                // Too little room stops the node, yet what it accepted is
                // still written: the stop would lose it otherwise. A write
                // that then fails is reported as such. Nothing to write needs
                // no room: a start refused for want of space must not report
                // it a second time as it stops.
                const fs::path& data_dir{m_chainman.m_options.data_directory};
                const uint64_t coins_bytes{COINS_DB_BYTES_PER_DIRTY_ENTRY * CoinsTip().GetDirtyCount()};
                const bool changes{flush_for_prune || m_blockman.HasIndexChanges() || coins_bytes > 0};
                // The block directory is asked first, and the data directory only if that one has
                // room, so one call reports at most one shortage.
                if (changes && !HasFreeDiskSpace(m_blockman.BlocksDir(), 0)) {
                    room = ReportLowDiskSpace(notifications, state, m_blockman.BlocksDir());
                } else if (coins_bytes > 0 && !CoinsTip().GetBestBlock().IsNull() &&
                           !HasFreeDiskSpace(data_dir, coins_bytes)) {
                    room = ReportLowDiskSpace(notifications, state, data_dir);
                }
                if (!WriteChainstate(state, empty_cache, files_to_prune, full_flush_completed)) return false;
                // Drawn anew after a write of any cause, so the periodic wait counts from the
                // latest write.
                m_next_write_time = NextWriteTime();
            } else if (m_next_write_time == NodeClock::time_point::max()) {
                // The maximum time point stands for not yet scheduled. It keeps periodic_write
                // false until a first call has drawn a time, so a fresh start does not lead
                // straight to a periodic write.
                m_next_write_time = NextWriteTime();
            }
        }
        // Runs after the block file lock is released but still under cs_main.
        if (full_flush_completed) AfterFullFlush();
    } catch (const std::runtime_error& e) {
        // The writing steps report failure by throwing, and here that becomes a fatal error in
        // state instead of leaving the method as an exception.
        return ReportFlushError(notifications, state,
                                FormatBilingual(TranslatableText{"System error while flushing: %s"}, e.what()));
    }
    return room;
}

std::set<int> Chainstate::PickFilesToPrune(int manual_prune_height)
{
    // Starts at the tip, and the holds can only lower it. A height above 0 in manual_prune_height
    // selects the manual search, which takes the lower of that height and this limit.
    int last_prune{m_chain.Height()};
    const std::string* limiting_hold{nullptr};
    for (const auto& [name, hold] : m_blockman.m_prune_holds) {
        // The maximum value marks a hold that restricts nothing at the moment.
        if (hold.height_first == std::numeric_limits<int32_t>::max()) continue;
        const int lock_height{hold.height_first - PRUNE_LOCK_BUFFER};
        last_prune = std::max(1, std::min(last_prune, lock_height));
        // The limit does not fall below 1. The name is kept only if the hold's own height became
        // the limit; among several, the last one to do so is logged.
        if (last_prune == lock_height) limiting_hold = &name;
    }
    if (limiting_hold) LogDebug(QDLog::PRUNE, "%s limited pruning to height %d\n", *limiting_hold, last_prune);

    std::set<int> files;
    if (manual_prune_height > 0) {
        BenchTimer timer{"FlushStateToDisk", "find files to prune (manual)", QDLog::BENCH};
        files = m_blockman.PickFilesToPruneManual(std::min(last_prune, manual_prune_height), *this);
    } else {
        BenchTimer timer{"FlushStateToDisk", "find files to prune", QDLog::BENCH};
        files = m_blockman.PickFilesToPrune(last_prune, *this, m_chainman);
        // Only the automatic search uses up the request; a manual prune leaves it as it was.
        m_blockman.m_prune_pending = false;
    }
    if (!files.empty() && !m_blockman.m_have_pruned) {
        // Stored before any file is deleted, so that after a crash the database already says that
        // blocks may be missing. m_have_pruned keeps it to one write.
        m_blockman.TreeDB().StoreFlag("prunedblockfiles", true);
        m_blockman.m_have_pruned = true;
    }
    return files;
}

// The room is checked by the caller; a failed write throws.
bool Chainstate::WriteChainstate(BlockValidationState& /*state*/, bool empty_cache, const std::set<int>& files_to_prune,
                                 bool& full_flush_completed)
{
    {
        BenchTimer timer{"FlushStateToDisk", "write block and undo data to disk", QDLog::BENCH};
        // Undo data in any rev file, not only the current one, must be on disk
        // before the index and coins that rely on it.
        const bool undo_synced{m_blockman.SyncUndoFilesWritten()};
        // The undo files were synced in a statement of their own; called inside this condition,
        // they would be skipped whenever the block file sync fails.
        if (!m_blockman.SyncChainstateBlockFile(m_chain.Height()) || !undo_synced) {
            LogWarning("%s: Failed to flush block file.\n", "FlushStateToDisk");
        }
    }
    {
        BenchTimer timer{"FlushStateToDisk", "write block index to disk", QDLog::BENCH};
        // Written ahead of the coins, so that the best block stored with them is known to the
        // index on disk.
        m_blockman.WriteIndexChanges();
    }
    CCoinsViewCache& coins_tip{CoinsTip()};
    // A null best block means that no block has been applied yet. Nothing is written then, and
    // full_flush_completed stays false, so no flush is announced.
    if (!coins_tip.GetBestBlock().IsNull()) {
        if (empty_cache) {
            coins_tip.Flush(/*reallocate=*/true);
        } else {
            coins_tip.Sync();
        }
        full_flush_completed = true;
    }
    if (!files_to_prune.empty()) {
        // Only now may the files go: a crash before this point still finds on
        // disk every block a replay from the stored coins may need.
        for (const int file : files_to_prune) m_blockman.ForgetBlockFile(file);
        BenchTimer timer{"FlushStateToDisk", "unlink pruned files", QDLog::BENCH};
        // The index is written a second time, now without the forgotten files, before they are
        // unlinked. In the other order a crash could leave index entries that point to deleted
        // files.
        m_blockman.WriteIndexChanges();
        m_blockman.UnlinkPrunedFiles(files_to_prune);
    }
    return true;
}

void Chainstate::AfterFullFlush()
{
    if (ValidationSignals* signals{m_chainman.m_options.signals}) {
        // Sent only after the coins are on disk, so a listener may take the locator as a position
        // the stored chain state has reached.
        signals->ChainStateFlushed(GetRole(), CBlockLocator{LocatorEntries(m_chain.Tip())});
    }
    if (m_chainman.m_interrupt.IsRaised() || m_chainman.InInitialDownload()) return;
    FastRandomContext rng;
    // One full write in 320 on average goes on to the compaction.
    if (rng.UniformBelow(COMPACTION_CHANCE) != 0) return;
    try {
        (void)CoinsDB().CompactFull();
    } catch (const std::exception& e) {
        // The flush has already succeeded at this point, so a failed compaction is logged and not
        // passed on.
        LogWarning("Failed to start chainstate compaction (%s)", e.what());
    }
}

util::Result<void> Chainstate::ForceFlushStateToDisk(bool wipe_cache)
{
    BlockValidationState state;
    // Both modes write; wipe_cache only chooses whether the coins are dropped from memory as well.
    if (!FlushStateToDisk(state, wipe_cache ? FlushStateMode::FORCE_FLUSH : FlushStateMode::FORCE_SYNC)) {
        LogWarning("Failed to force flush state (%s)", state.Describe());
        return util::Error{BilingualFromString(state.Describe())};
    }
    return {};
}

// The raised request, not the mode, makes FlushStateToDisk search for files, and only files found
// lead to a write. Outside prune mode the call therefore writes nothing.
void Chainstate::PruneAndFlush()
{
    BlockValidationState state;
    m_blockman.m_prune_pending = true;
    if (!FlushStateToDisk(state, FlushStateMode::NONE)) LogWarning("Failed to flush state (%s)", state.Describe());
}

// manual_prune_height must be above 0. With 0 or less no manual search takes place, and success is
// returned if nothing else fails.
util::Result<void> PruneBlockFilesManual(Chainstate& chainstate, int manual_prune_height)
{
    BlockValidationState state;
    if (!chainstate.FlushStateToDisk(state, FlushStateMode::NONE, manual_prune_height)) {
        LogWarning("Failed to flush state after manual prune (%s)", state.Describe());
        return util::Error{BilingualFromString(state.Describe())};
    }
    return {};
}

void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded)
{
    QDLog::Timer<std::chrono::milliseconds> timer{
        "FlushSnapshotToDisk",
        strprintf("%s (%.2f MB)", snapshot_loaded ? "saving snapshot chainstate" : "flushing coins cache",
                  static_cast<double>(coins_cache.DynamicMemoryUsage() / 1'000'000)),
        QDLog::LogFlags::ALL, /*msg_on_completion=*/false};
    coins_cache.Flush(/*reallocate=*/true);
}

bool Chainstate::ResizeCoinsCaches(uint64_t coinstip_bytes, uint64_t coinsdb_bytes)
{
    if (coinstip_bytes == m_coinstip_bytes && coinsdb_bytes == m_coinsdb_bytes) return true;
    const uint64_t old_tip_bytes{m_coinstip_bytes};
    // The new budget must be in place before the flush at the end, because GetCoinsCacheSizeState
    // reads it to judge the cache.
    m_coinstip_bytes = coinstip_bytes;
    m_coinsdb_bytes = coinsdb_bytes;
    Assert(m_coins_views);
    CoinsDB().ResizeCache(coinsdb_bytes);
    LogInfo("[%s] resized coinsdb cache to %.1f MiB", ToString(), static_cast<double>(coinsdb_bytes) / 1'048'576);
    LogInfo("[%s] resized coinstip cache to %.1f MiB", ToString(), static_cast<double>(coinstip_bytes) / 1'048'576);
    BlockValidationState state;
    // A larger tip budget needs a write only if the cache is still over it. A smaller one empties
    // the cache at once, so usage falls under the new limit; an unchanged one, where only the
    // database share moved, does the same.
    return FlushStateToDisk(state, coinstip_bytes > old_tip_bytes ? FlushStateMode::IF_NEEDED
                                                                   : FlushStateMode::FORCE_FLUSH);
}

// Splits the total cache between the current chain state and one that validates in the background.
// It can be called repeatedly, since ResizeCoinsCaches returns early when the sizes stay the same.
void ChainstateManager::MaybeRebalanceCaches()
{
    Chainstate& current{CurrentChainstate()};
    Chainstate* background{nullptr};
    for (const auto& chainstate : m_chainstates) {
        // A target block without a target UTXO hash means background validation is still under
        // way; once that hash is set, the chain state needs no share.
        if (chainstate && chainstate->m_assumeutxo != Assumeutxo::FAILED && chainstate->m_target_blockhash &&
            !chainstate->m_target_utxohash) {
            background = chainstate.get();
            break;
        }
    }
    if (!background) {
        if (current.m_from_snapshot_blockhash) LogInfo("[snapshot] allocating all cache to the snapshot chainstate");
        current.ResizeCoinsCaches(m_total_coinstip_cache, m_total_coinsdb_cache);
        return;
    }
    const auto share = [](uint64_t total, double part) { return static_cast<uint64_t>(static_cast<double>(total) * part); };
    // With a total of 1,000 MB the small share is 50 MB and the large one 950 MB.
    const uint64_t small_tip{share(m_total_coinstip_cache, 0.05)}, small_db{share(m_total_coinsdb_cache, 0.05)};
    const uint64_t large_tip{share(m_total_coinstip_cache, 0.95)}, large_db{share(m_total_coinsdb_cache, 0.95)};
    // The chain state that shrinks goes first, so the two never hold more than the total.
    Chainstate& small{m_in_initial_download ? *background : current};
    // During initial download the current chain state has the most to catch up and gets the large
    // share; afterwards the background one does.
    Chainstate& large{m_in_initial_download ? current : *background};
    small.ResizeCoinsCaches(small_tip, small_db);
    large.ResizeCoinsCaches(large_tip, large_db);
}
