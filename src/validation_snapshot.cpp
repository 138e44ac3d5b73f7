// Chain states started from a UTXO snapshot: activation from a file, the
// reload at start-up, the check once the background chain state reaches the
// snapshot's base, and the clean-up of the databases afterwards.

#include <validation.h>

#include <chain.h>
#include <consensus/validation.h>
#include <chainparams.h>
#include <common/clientversion.h>
#include <consensus/amount.h>
#include <deploymentstatus.h>
#include <kernel/coinstats.h>
#include <kernel/notifications_interface.h>
#include <logging/logging.h>
#include <node/utxo_snapshot.h>
#include <random/random.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <leveldb/db.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

// Loads a coin set from a file into a second Chainstate, compares its hash with the one in the
// chain parameters, and later checks the same hash again over the coins the background chain state
// built from blocks. ActivateSnapshot creates the state, has PopulateAndValidateSnapshot fill it,
// and gives it to AddChainstate. MaybeValidateSnapshot settles whether it ends as VALIDATED or
// FAILED, and ValidatedSnapshotCleanup swaps the directories. A crash can fall between two steps
// on disk, so LoadAssumeutxoChainstate reads from the directories present, and from the base
// blockhash file, how far the work had got.
constexpr uint64_t COINS_PER_PROGRESS_LINE{1'000'000};
// The cache size is looked at on the same beat as the interrupt. A snapshot of 100,000 coins goes
// through the read loop without either check.
constexpr uint64_t COINS_PER_INTERRUPT_CHECK{120'000};
//! The fewest bytes a coin takes in a snapshot: its output index, its code,
//! its amount and its script's size, one byte each at the least.
constexpr uint64_t MIN_SNAPSHOT_COIN_SIZE{4};

// The separator goes before a height once out holds something, so {110, 200} gives "110, 200" and
// an empty list gives an empty string.
std::string JoinHeights(const std::vector<int32_t>& heights)
{
    std::string out;
    for (const int32_t h : heights) {
        if (!out.empty()) out += ", ";
        out += strprintf("%d", h);
    }
    return out;
}

// Appends to the last name of the path instead of adding a component: "data/chainstate" with
// "_todelete" becomes "data/chainstate_todelete". The result is a sibling, so renames between the
// two stay within one parent directory. A dir that ended in a separator would get a child instead.
fs::path WithSuffix(const fs::path& dir, const char* suffix)
{
    return fs::PathFromUtf8(fs::PathToUtf8(dir) + suffix);
}

/** A directory left by an earlier crash must not block a rename onto its
 *  name: an invalid snapshot is kept for diagnosis under a free name. */
void ClearRenameTarget(const fs::path& target)
{
    if (!fs::exists(target)) return;
    for (int i = 1;; ++i) {
        // Takes the first free number: if target.1 exists already, the leftover becomes target.2.
        // Errors from the file system calls are thrown to the caller, which has to expect
        // fs::filesystem_error.
        const fs::path aside{WithSuffix(target, strprintf(".%d", i).c_str())};
        if (fs::exists(aside)) continue;
        LogWarning("[snapshot] moving leftover directory %s to %s", fs::PathToUtf8(target), fs::PathToUtf8(aside));
        fs::rename(target, aside);
        return;
    }
}

/** The serialized-hash statistics of chainstate's coins database; nothing
 *  when they cannot be produced, with interrupted set when the node's
 *  interrupt stopped the walk. */
std::optional<kernel::CCoinsStats> SerializedHashStats(ChainstateManager& chainman, Chainstate& chainstate,
                                                       bool& interrupted)
{
    // Set before the walk starts, because the callers pass in a bool they have not initialised.
    interrupted = false;
    try {
        return kernel::ComputeUTXOStats(kernel::CoinStatsHashType::SerializedHash, &chainstate.CoinsDB(),
                                        chainman.m_blockman, [&chainman] {
                                            // The callback has no result through which to ask for
                                            // a stop, so it throws; the handler below turns that
                                            // into interrupted. Other exceptions pass through to
                                            // the caller.
                                            if (chainman.m_interrupt.IsRaised()) throw StopHashingException{};
                                        });
    } catch (const StopHashingException&) {
        interrupted = true;
        return std::nullopt;
    }
}

/** Whether path is a directory itself (not a link to one) holding a coins
 *  database: what the clean-up moves aside, and nothing else by that name. */
bool IsPlainCoinsDB(const fs::path& path)
{
    std::error_code ec;
    // symlink_status does not follow a link, and with an error code it reports a failure as a type
    // that matches neither test, so what cannot be read counts as not a database. CURRENT is the
    // file in which LevelDB names its manifest.
    return fs::symlink_status(path, ec).type() == fs::file_type::directory &&
           fs::symlink_status(path / fs::PathFromUtf8("CURRENT"), ec).type() == fs::file_type::regular;
}

/** Reports through the fatal-error path that the clean-up cannot go on
 *  because of what stands at path, and throws. */
[[noreturn]] void FailCleanup(kernel::Notifications& notifications, const fs::path& path, const std::string& why)
{
    const bilingual_str message{FormatBilingual(
        {"Cannot clean up the background chainstate leveldb directory: '%s' %s. Move it away, then restart."},
        fs::PathToUtf8(path), why)};
    LogError("[snapshot] %s\n", message.source_text);
    notifications.fatalErrorOccurred(message);
    // The throw ends the function even where the notification returns, so callers may rely on the
    // code after a call not running.
    throw std::runtime_error(message.source_text);
}

/** What an earlier clean-up left where the background database is moved
 *  aside goes, as a coins database; anything else there (a link, a file, a
 *  directory with other files) is not ours to delete and stops the node. */
void ClearCleanupLeftover(kernel::Notifications& notifications, const fs::path& tmp_old)
{
    std::error_code ec;
    const fs::file_type type{fs::symlink_status(tmp_old, ec).type()};
    // A path whose status cannot be read has type none, not not_found. It therefore fails the
    // directory test below instead of passing for a free name.
    if (type == fs::file_type::not_found) return;
    if (type != fs::file_type::directory) FailCleanup(notifications, tmp_old, "is in the way and is not a directory");
    LogWarning("[snapshot] removing leftover directory %s", fs::PathToUtf8(tmp_old));
    // A false result covers a directory that is still there after the database files were
    // destroyed, which is how foreign files show themselves.
    if (!DeleteCoinsDBFromDisk(tmp_old, /*is_snapshot=*/false)) {
        FailCleanup(notifications, tmp_old, "is in the way and holds files other than a chainstate's");
    }
}

/** Renames from to to; a failure is fatal to the node and thrown on. */
void RenameOrFail(kernel::Notifications& notifications, const fs::path& from, const fs::path& to)
{
    try {
        fs::rename(from, to);
    } catch (const fs::filesystem_error& e) {
        LogError("[snapshot] Error renaming path (%s) -> (%s): %s\n", fs::PathToUtf8(from), fs::PathToUtf8(to),
                 e.what());
        notifications.fatalErrorOccurred(FormatBilingual(
            {"Rename of '%s' -> '%s' failed. Cannot clean up the background chainstate leveldb directory."},
            fs::PathToUtf8(from), fs::PathToUtf8(to)));
        // Rethrown so that the caller's next step does not run. After a failed second rename
        // tmp_old has to survive, since its presence beside a missing normal directory tells the
        // next start to finish the job.
        throw;
    }
}

/** The clean-up's second half, once the background database is moved aside
 *  to tmp_old: the snapshot's takes the normal directory, tmp_old goes. */
void MoveSnapshotIntoPlace(kernel::Notifications& notifications, const fs::path& snapshot_dir,
                           const fs::path& validated_dir, const fs::path& tmp_old)
{
    LogInfo("[snapshot] moving snapshot chainstate (%s) to default chainstate directory (%s)",
            fs::PathToUtf8(snapshot_dir), fs::PathToUtf8(validated_dir));
    // The rename comes before the deletion. Were tmp_old deleted first and the node cut there,
    // neither directory would be left to show that the snapshot was validated, and the next start
    // would load it as one still to be checked.
    RenameOrFail(notifications, snapshot_dir, validated_dir);

    // A failure here is a warning and not fatal: the chain state already stands in its normal
    // directory, and LoadAssumeutxoChainstate tries the deletion again at a start that finds no
    // snapshot directory.
    if (DeleteCoinsDBFromDisk(tmp_old, /*is_snapshot=*/false)) {
        LogInfo("[snapshot] deleted background chainstate directory (%s)", fs::PathToUtf8(validated_dir));
    } else {
        LogWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.",
                   fs::PathToUtf8(tmp_old));
    }
}

} // namespace

bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot)
{
    // The base blockhash file is not part of the LevelDB database, so DestroyDB would leave it and
    // the directory could not be removed. Its absence gets a warning and no more, because a load
    // that failed before writing it is cleaned up through here too.
    if (is_snapshot) {
        const fs::path base_blockhash_path{db_path / node::SNAPSHOT_BLOCKHASH_FILENAME};
        std::error_code ec;
        if (!fs::exists(base_blockhash_path, ec)) {
            LogWarning("[snapshot] snapshot chainstate dir being removed lacks %s file",
                       fs::PathToUtf8(node::SNAPSHOT_BLOCKHASH_FILENAME));
        } else if (!fs::remove(base_blockhash_path, ec) || ec) {
            LogWarning("[snapshot] failed to remove file %s: %s\n", fs::PathToUtf8(base_blockhash_path), ec.message());
        }
    }
    LogInfo("Removing leveldb dir at %s\n", fs::PathToUtf8(db_path));
    // The database must be closed by now: DestroyDB takes LevelDB's lock on the directory and
    // fails while an open handle holds it. Callers therefore drop the owning Chainstate or its
    // views first.
    const leveldb::Status status{leveldb::DestroyDB(fs::PathToUtf8(db_path), leveldb::Options())};
    if (!status.ok()) {
        LogError("leveldb DestroyDB call failed on %s", fs::PathToUtf8(db_path));
        return false;
    }
    // DestroyDB leaves the directory when anything else is in it.
    std::error_code ec;
    // fs::remove takes away an empty directory but not a filled one. Its error is ignored because
    // the next line decides the result by whether the path is still there, so a directory that was
    // already gone counts as deleted.
    fs::remove(db_path, ec);
    return !fs::exists(db_path);
}

// Works in stages, with cs_main released in between: check the request, build the new chain state,
// load the coins, then take the lock again to compare work and publish. Errors in the first stage
// have nothing to undo; those after the build go through cleanup_bad_snapshot. The active chain
// can move while the lock is free, so what the first stage saw need not hold in the last.
util::Result<CBlockIndex*> ChainstateManager::ActivateSnapshot(AutoFile& coins_file,
                                                               const node::SnapshotMetadata& metadata, bool in_memory)
{
    const uint256& base_blockhash{metadata.m_base_blockhash};
    CBlockIndex* snapshot_start_block{nullptr};
    {
        MutexLockScope lock{cs_main};
        Chainstate& current{CurrentChainstate()};
        if (current.m_from_snapshot_blockhash) {
            return util::Error{BilingualFromString("Can't activate a snapshot-based chainstate more than once")};
        }
        // A base the chain parameters do not list has no expected hash to compare the coins with,
        // so it is turned away before a file is read or a cache resized.
        if (!GetParams().AssumeutxoForBlockhash(base_blockhash)) {
            return util::Error{BilingualFromString(strprintf(
                "assumeutxo block hash in snapshot metadata not recognized (hash: %s). The following snapshot heights "
                "are available: %s",
                base_blockhash.ToHexString(), JoinHeights(GetParams().SnapshotHeights())))};
        }
        snapshot_start_block = m_blockman.LookupBlockIndex(base_blockhash);
        if (!snapshot_start_block) {
            return util::Error{BilingualFromString(strprintf(
                "The base block header (%s) must appear in the headers chain. Make sure all headers are syncing, and "
                "call loadtxoutset again",
                base_blockhash.ToHexString()))};
        }
        if (snapshot_start_block->nStatus & BLOCK_FAILED_VALID) {
            return util::Error{BilingualFromString(
                strprintf("The base block header (%s) is part of an invalid chain", base_blockhash.ToHexString()))};
        }
        // Compares index entries at the base's height. With the base at height 100 and a best
        // header at 150 whose branch left that chain at 90, the ancestor at 100 is a different
        // block and the load is refused.
        if (!m_best_header || m_best_header->GetAncestor(snapshot_start_block->nHeight) != snapshot_start_block) {
            return util::Error{BilingualFromString(
                "A forked headers-chain with more work than the chain with the snapshot base block header exists. "
                "Please proceed to sync without AssumeUtxo.")};
        }
        if (current.m_mempool) {
            MutexLockScope pool_lock{current.m_mempool->cs};
            if (current.m_mempool->size() > 0) {
                return util::Error{BilingualFromString("Can't activate a snapshot when mempool not empty")};
            }
        }
    }

    std::unique_ptr<Chainstate> snapshot_chainstate;
    {
        MutexLockScope lock{cs_main};
        Chainstate& current{CurrentChainstate()};
        // Both sizes are copied before the resize below, so the 99 percent shares are taken from
        // the former totals and not from what the current chain state has left.
        const uint64_t coinsdb_bytes{current.m_coinsdb_bytes};
        const uint64_t coinstip_bytes{current.m_coinstip_bytes};
        const auto part{[](uint64_t total, double share) {
            return static_cast<uint64_t>(static_cast<double>(total) * share);
        }};
        // Shrinks the current caches before the new ones are created, so the sum stays about the
        // same. Of a 400 MB coins cache the current chain state keeps 4 MB and the loading one
        // gets 396 MB.
        current.ResizeCoinsCaches(part(coinstip_bytes, 0.01), part(coinsdb_bytes, 0.01));
        // Owned by this local pointer alone until AddChainstate, so a failed load can be dropped
        // without touching the list of chain states.
        snapshot_chainstate = std::make_unique<Chainstate>(nullptr, m_blockman, *this, base_blockhash);
        snapshot_chainstate->InitCoinsDB(part(coinsdb_bytes, 0.99), in_memory, /*should_wipe=*/false);
        snapshot_chainstate->InitCoinsCache(part(coinstip_bytes, 0.99));
        Assert(snapshot_chainstate->CanFlushToDisk());
    }

    // Called with cs_main free when the population failed and with it held by the checks further
    // down, so taking the lock here relies on cs_main being recursive. It must not be called once
    // snapshot_chainstate has been moved into AddChainstate, as it reads through that pointer.
    const auto cleanup_bad_snapshot{[&](bilingual_str reason) -> util::Error {
        MutexLockScope lock{cs_main};
        MaybeRebalanceCaches();
        // The path is read while the object still exists; the reset after it closes the database,
        // which has to happen before the directory can be destroyed.
        const fs::path snapshot_dir{snapshot_chainstate->DatabaseDirectory()};
        // An in-memory database has no directory of its own, so whatever stands at that path is
        // left alone.
        const bool on_disk{!in_memory && fs::exists(snapshot_dir)};
        snapshot_chainstate.reset();
        if (on_disk && !DeleteCoinsDBFromDisk(snapshot_dir, /*is_snapshot=*/true)) {
            GetNotifications().fatalErrorOccurred(FormatBilingual(
                {"Failed to remove snapshot chainstate dir (%s). Manually remove it before restarting.\n"},
                fs::PathToUtf8(snapshot_dir)));
        }
        return util::Error{std::move(reason)};
    }};

    // Runs without cs_main held across the call; the callee takes it for short steps, so the rest
    // of the node can go on during a long read.
    if (util::Result<void> populated{PopulateAndValidateSnapshot(*snapshot_chainstate, coins_file, metadata)};
        !populated) {
        bilingual_str reason{util::ResultErrorText(populated)};
        reason.source_text = strprintf("Population failed: %s", reason.source_text);
        reason.localized_text = strprintf("Population failed: %s", reason.localized_text);
        return cleanup_bad_snapshot(std::move(reason));
    }

    MutexLockScope lock{cs_main};
    // Repeats the comparison made before the read, this time with the loaded chain's tip. If the
    // active tip was at 800 and the base is at 900, the load starts, but should the tip pass the
    // base's work meanwhile, the snapshot has nothing left to offer.
    if (!node::BlockIndexCandidateLess{}(CurrentChainstate().m_chain.Tip(), snapshot_chainstate->m_chain.Tip())) {
        return cleanup_bad_snapshot(BilingualFromString("work does not exceed active chainstate"));
    }
    // The base blockhash file makes the snapshot count at the next start, so
    // the block index it needs (the headers' witness marks) goes first.
    if (BlockValidationState flush_state;
        !CurrentChainstate().FlushStateToDisk(flush_state, FlushStateMode::FORCE_SYNC)) {
        return cleanup_bad_snapshot(BilingualFromString(strprintf("could not write the block index (%s)",
                                                                  flush_state.Describe())));
    }
    if (!in_memory && !node::WriteSnapshotBaseBlockhash(*snapshot_chainstate)) {
        return cleanup_bad_snapshot(BilingualFromString("could not write base blockhash"));
    }
    // From here on snapshot_chainstate is empty and the list owns the object; no path below may
    // fail back into the clean-up.
    Chainstate& chainstate{AddChainstate(std::move(snapshot_chainstate))};
    m_blockman.m_snapshot_height = Assert(chainstate.SnapshotBase())->nHeight;
    // Blocks above the base stored before the load waited on it: its count is known now.
    LinkStoredDescendants(snapshot_start_block);
    // Comes after the linking, so that stored blocks above the base, which have their transaction
    // counts by now, can be considered as candidates.
    chainstate.SeedBlockIndexCandidates();
    LogInfo("[snapshot] successfully activated snapshot %s", base_blockhash.ToHexString());
    LogInfo("[snapshot] (%.2f MB)", static_cast<double>(chainstate.CoinsTip().DynamicMemoryUsage() / 1'000'000));
    MaybeRebalanceCaches();
    return snapshot_start_block;
}

// Fills the chain state's coins and, once their hash matches, its chain. The block index is not
// changed before the match, and half-loaded coins are not undone here: on an error the caller
// throws the whole chain state away. The coins database and cache must have been set up
// beforehand.
util::Result<void> ChainstateManager::PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                                  const node::SnapshotMetadata& metadata)
{
    const uint256& base_blockhash{metadata.m_base_blockhash};
    CCoinsViewCache* coins_cache;
    CBlockIndex* snapshot_start_block;
    {
        MutexLockScope lock{cs_main};
        // The pointer is used after the lock is released. That works because the chain state has
        // not been published yet and its owner waits in ActivateSnapshot.
        coins_cache = &snapshot_chainstate.CoinsTip();
        snapshot_start_block = m_blockman.LookupBlockIndex(base_blockhash);
    }
    if (!snapshot_start_block) {
        return util::Error{BilingualFromString(
            strprintf("Did not find snapshot start blockheader %s", base_blockhash.ToHexString()))};
    }
    const int base_height{snapshot_start_block->nHeight};
    const std::optional<AssumeutxoEntry> au_data{GetParams().AssumeutxoForHeight(base_height)};
    if (!au_data) {
        return util::Error{BilingualFromString(strprintf(
            "Assumeutxo height in snapshot metadata not recognized (%d) - refusing to load snapshot", base_height))};
    }
    {
        MutexLockScope lock{cs_main};
        // Spares the long read when its outcome is already settled; the caller compares again
        // afterwards.
        if (!node::BlockIndexCandidateLess{}(CurrentChainstate().m_chain.Tip(), snapshot_start_block)) {
            return util::Error{BilingualFromString("Work does not exceed active chainstate")};
        }
    }

    const uint64_t coins_count{metadata.m_coins_count};
    // Counts down while coins_processed counts up, so the two add up to coins_count after each
    // stored coin.
    uint64_t coins_left{coins_count};
    uint64_t coins_processed{0};
    // Checked before the long read: a count the file cannot hold would only
    // end at the file's end, however large the file.
    uint64_t remaining{0};
    try {
        remaining = coins_file.size() - static_cast<uint64_t>(coins_file.tell());
    } catch (const std::ios_base::failure&) {
        // Where the size cannot be told, the largest value lets the count pass the test below, and
        // a file that is too short is found by the read loop instead.
        remaining = std::numeric_limits<uint64_t>::max();
    }
    // With 400 bytes left, 100 coins are possible and 101 are refused. Dividing the size avoids
    // multiplying the claimed count, which could wrap: 2^62 times 4 is 0 in 64 bits.
    if (coins_count > remaining / MIN_SNAPSHOT_COIN_SIZE) {
        return util::Error{BilingualFromString(strprintf(
            "Bad snapshot - the metadata claims %d coins, more than the remaining %d bytes of the file can hold",
            coins_count, remaining))};
    }
    LogInfo("[snapshot] loading %d coins from snapshot %s", coins_count, base_blockhash.ToHexString());
    try {
        while (coins_left > 0) {
            // The data comes in groups: a transaction id with its number of coins, then that many
            // coins, each with its own output index.
            const auto [txid, group_size]{node::ReadSnapshotCoinGroupHead(coins_file)};
            // The writer never writes an empty group; reading them would neither advance nor be interrupted.
            if (group_size == 0) {
                return util::Error{BilingualFromString(
                    strprintf("Bad snapshot data after deserializing %d coins", coins_count - coins_left))};
            }
            // Keeps the unsigned coins_left from wrapping below zero in the inner loop. With 10
            // coins claimed and 8 read, a group of 3 is refused before its first coin.
            if (group_size > coins_left) {
                return util::Error{BilingualFromString("Mismatch in coins count in snapshot metadata and actual snapshot data")};
            }
            for (uint64_t i = 0; i < group_size; ++i) {
                auto [n, coin]{node::ReadSnapshotCoin(coins_file)};
                // A coin made above the base cannot belong to the set at the base. The largest
                // index is the one a null outpoint carries, so no real output has it.
                if (coin.nHeight > static_cast<uint32_t>(base_height) || n == std::numeric_limits<uint32_t>::max()) {
                    return util::Error{BilingualFromString(
                        strprintf("Bad snapshot data after deserializing %d coins", coins_count - coins_left))};
                }
                // The cast makes one comparison cover both ends of the range: an amount of -1
                // becomes 18446744073709551615, far above MAX_MONEY.
                if (static_cast<uint64_t>(coin.out.nValue) > static_cast<uint64_t>(MAX_MONEY)) {
                    return util::Error{BilingualFromString(strprintf(
                        "Bad snapshot data after deserializing %d coins - bad tx out value", coins_count - coins_left))};
                }
                // The coin is moved away here, so the checks that read its height and amount have
                // to come before.
                coins_cache->EmplaceDirtyCoin(COutPoint{txid, n}, std::move(coin));
                --coins_left;
                ++coins_processed;
                if (coins_processed % COINS_PER_PROGRESS_LINE == 0) {
                    LogInfo("[snapshot] %d coins loaded (%.2f%%, %.2f MB)", coins_processed,
                            static_cast<float>(coins_processed) * 100 / static_cast<float>(coins_count),
                            static_cast<double>(coins_cache->DynamicMemoryUsage() / 1'000'000));
                }
                if (coins_processed % COINS_PER_INTERRUPT_CHECK == 0) {
                    // An interrupted load is not resumed later: it ends as an error, and the
                    // caller deletes what was written.
                    if (m_interrupt.IsRaised()) {
                        return util::Error{BilingualFromString("Aborting after an interrupt was requested")};
                    }
                    MutexLockScope lock{cs_main};
                    if (snapshot_chainstate.GetCoinsCacheSizeState() == CoinsCacheSizeState::CRITICAL) {
                        // The real best block is set once every coin is in.
                        uint256 placeholder;
                        // The flush stores a best block along with the coins. A random value names
                        // no real block, so the partly filled database does not claim to be the
                        // state at one.
                        RandomBytes(std::span{placeholder.data(), uint256::WIDTH});
                        coins_cache->SetBestBlock(placeholder);
                        // Writes out what has been read so far to bring the cache's memory down,
                        // then the loop goes on with the next coin.
                        FlushSnapshotToDisk(*coins_cache, /*snapshot_loaded=*/false);
                    }
                }
            }
        }
    } catch (const std::ios_base::failure&) {
        return util::Error{BilingualFromString(
            strprintf("Bad snapshot format or truncated snapshot after deserializing %d coins", coins_processed))};
    }
    // Set before the final flush, so that the base replaces any placeholder an earlier flush
    // stored.
    coins_cache->SetBestBlock(base_blockhash);

    std::byte left_over;
    // Tries for one byte past the last coin. detail_fread returns the number of bytes read and the
    // end of the file is the good case here, so 0 is wanted; with 10 coins claimed and 11 in the
    // file it returns 1.
    if (coins_file.detail_fread(std::span{&left_over, 1}) != 0) {
        return util::Error{BilingualFromString(
            strprintf("Bad snapshot - coins left over after deserializing %d coins", coins_count))};
    }

    LogInfo("[snapshot] loaded %d (%.2f MB) coins from snapshot %s", coins_count,
            static_cast<double>(coins_cache->DynamicMemoryUsage() / 1'000'000), base_blockhash.ToHexString());
    {
        MutexLockScope lock{cs_main};
        // The hash below is computed from the coins database and not from the cache, so coins
        // still waiting in the cache would be missing from it.
        FlushSnapshotToDisk(*coins_cache, /*snapshot_loaded=*/true);
        Assert(coins_cache->GetBestBlock() == base_blockhash);
    }

    bool interrupted;
    // Walks the whole database with cs_main released, as it can take long.
    const std::optional<kernel::CCoinsStats> stats{SerializedHashStats(*this, snapshot_chainstate, interrupted)};
    if (interrupted) return util::Error{BilingualFromString("Aborting after an interrupt was requested")};
    if (!stats) return util::Error{BilingualFromString("Failed to generate coins stats")};
    // This decides whether the file's contents are accepted; the checks in the loop reject
    // malformed data early but cannot tell a wrong coin from a right one.
    if (stats->utxo_hash != au_data->hash_serialized) {
        return util::Error{BilingualFromString(strprintf("Bad snapshot content hash: expected %s, got %s",
                                                         au_data->hash_serialized.ToHexString(),
                                                         stats->utxo_hash.ToHexString()))};
    }

    MutexLockScope lock{cs_main};
    // Sets the chain up to the base, which lets the loop below reach its blocks by height.
    snapshot_chainstate.m_chain.MoveTipTo(*snapshot_start_block);
    CBlockIndex* index{nullptr};
    // Starts above the genesis block. For a base at height 3 it visits 1, 2 and 3 and leaves index
    // at the base; for a base at height 0 it would not run, and the assertion after it would fail.
    for (int height = 1; height <= snapshot_chainstate.m_chain.Height(); ++height) {
        index = snapshot_chainstate.m_chain[height];
        // The mark follows from the deployment's height alone, whether or not the block's data has
        // been stored.
        if (BuriedDeploymentActiveAt(*index, GetConsensus(), Consensus::DEPLOYMENT_SEGWIT)) {
            index->nStatus |= BLOCK_STORED_WITH_WITNESS;
        }
        // Entered as dirty so that the flush in ActivateSnapshot writes these entries.
        m_blockman.m_dirty_entries.insert(index);
    }
    Assert(index);
    Assert(index == snapshot_start_block);
    // Taken from the chain parameters because the blocks below the base may not be here to be
    // counted. LinkStoredDescendants builds the counts of later blocks on it, so it has to be set
    // before that call.
    index->m_chain_tx_count = au_data->m_chain_tx_count;
    LogInfo("[snapshot] validated snapshot (%.2f MB)",
            static_cast<double>(coins_cache->DynamicMemoryUsage() / 1'000'000));
    return {};
}

// Returns the snapshot's chain state, or null when the node goes on with the normal one: no
// directory, an unfinished one, an unreadable base hash, or a clean-up completed here. It has to
// run before the normal chain state's database is opened, since creating that directory would hide
// the sign of a cut clean-up.
Chainstate* ChainstateManager::LoadAssumeutxoChainstate()
{
    Assert(!CurrentChainstate().m_from_snapshot_blockhash);
    const std::optional<fs::path> path{node::SnapshotChainstateDirectory(m_options.data_directory)};
    if (!path) {
        // A clean-up cut after its renames left the old database aside: it
        // goes now, but only beside a normal directory, else it may be the
        // one copy of the chain state.
        const fs::path validated_dir{CurrentChainstate().DatabaseDirectory()};
        const fs::path tmp_old{WithSuffix(validated_dir, "_todelete")};
        std::error_code ec;
        if (fs::symlink_status(validated_dir, ec).type() == fs::file_type::directory &&
            fs::symlink_status(tmp_old, ec).type() == fs::file_type::directory) {
            LogWarning("[snapshot] removing the background chainstate directory a clean-up left (%s)",
                       fs::PathToUtf8(tmp_old));
            if (!DeleteCoinsDBFromDisk(tmp_old, /*is_snapshot=*/false)) {
                LogWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.",
                           fs::PathToUtf8(tmp_old));
            }
        }
        return nullptr;
    }
    // The error code is tested as well, so a look-up that failed is not taken for a missing file,
    // and the directory is not deleted because of it.
    if (std::error_code ec; !fs::exists(*path / node::SNAPSHOT_BLOCKHASH_FILENAME, ec) && !ec) {
        // The base blockhash file is written last when a snapshot is loaded
        // and removed first when one is deleted: without it the directory is
        // what a crash left of either, of no use.
        // Only a plain directory: what a link points to is not ours to delete.
        const bool plain_dir{fs::symlink_status(*path, ec).type() == fs::file_type::directory};
        if (plain_dir) LogWarning("[snapshot] removing the unfinished snapshot chainstate %s", fs::PathToUtf8(*path));
        // is_snapshot is false because the base blockhash file is known to be absent. For a link
        // the deletion is skipped, and the warning asks the user to remove it.
        if (!plain_dir || !DeleteCoinsDBFromDisk(*path, /*is_snapshot=*/false)) {
            LogWarning("[snapshot] could not remove %s; remove it before calling loadtxoutset again", fs::PathToUtf8(*path));
        }
        return nullptr;
    }
    const std::optional<uint256> base_blockhash{node::ReadSnapshotBaseBlockhash(*path)};
    if (!base_blockhash) return nullptr;
    // The background database is moved aside only once the snapshot is
    // validated: without the normal directory, a clean-up was cut between
    // its renames, and it is finished rather than the history checked again
    // (which a block marked invalid below the base since would stop for good).
    // Only a coins database moved aside there says so; anything else by that
    // name is not touched, and the node stops rather than guess.
    const fs::path validated_dir{CurrentChainstate().DatabaseDirectory()};
    const fs::path tmp_old{WithSuffix(validated_dir, "_todelete")};
    std::error_code ec;
    const fs::file_type validated_type{fs::symlink_status(validated_dir, ec).type()};
    const fs::file_type old_type{fs::symlink_status(tmp_old, ec).type()};
    // Type none means the status could not be read. Neither "present" nor "missing" may be assumed
    // then, as the choice decides whether directories are renamed.
    if (validated_type == fs::file_type::none) FailCleanup(GetNotifications(), validated_dir, "cannot be checked");
    // Normal directory missing and old one present: the first rename was done and the second was
    // not. If the normal one is present, or both are missing, the snapshot is loaded below as one
    // still to be checked.
    if (validated_type == fs::file_type::not_found && old_type != fs::file_type::not_found) {
        if (!IsPlainCoinsDB(tmp_old)) {
            FailCleanup(GetNotifications(), tmp_old, "is not the chainstate directory that a cut clean-up moves aside");
        }
        LogWarning("[snapshot] finishing the clean-up of the validated snapshot chainstate %s", fs::PathToUtf8(*path));
        MoveSnapshotIntoPlace(GetNotifications(), *path, validated_dir, tmp_old);
        return nullptr;
    }
    LogInfo("[snapshot] detected active snapshot chainstate (%s) - loading", fs::PathToUtf8(*path));
    // This method opens no coins database or cache for the new chain state, unlike
    // ActivateSnapshot.
    auto snapshot_chainstate{std::make_unique<Chainstate>(nullptr, m_blockman, *this, base_blockhash)};
    LogInfo("[snapshot] switching active chainstate to %s", snapshot_chainstate->ToString());
    return &AddChainstate(std::move(snapshot_chainstate));
}

// Compares the background chain state's coins with the chain parameters' hash; the snapshot's own
// database is not read again, having been held to that value when it was loaded. STATS_UNAVAILABLE
// has two meanings: after an interrupt the snapshot stays PENDING and can be checked another time,
// while after a failure it has been marked FAILED.
SnapshotCompletionResult ChainstateManager::MaybeValidateSnapshot(Chainstate& validated_cs, Chainstate& unvalidated_cs)
{
    // The order matters: the tests that the two hashes are present come before the comparison that
    // dereferences them. A chain state short of the base ends here without effect.
    if (unvalidated_cs.m_assumeutxo != Assumeutxo::PENDING || !unvalidated_cs.m_from_snapshot_blockhash ||
        validated_cs.m_assumeutxo != Assumeutxo::VALIDATED || !validated_cs.m_chain.Tip() ||
        !validated_cs.m_target_blockhash || *validated_cs.m_target_blockhash != *unvalidated_cs.m_from_snapshot_blockhash ||
        !validated_cs.AtTargetBlock()) {
        return SnapshotCompletionResult::NOT_APPLICABLE;
    }
    Assert(validated_cs.TargetBlock() == validated_cs.m_chain.Tip());

    BlockValidationState state;
    // Brings the database up to the tip, since the statistics are computed from it and not from
    // the cache.
    if (!validated_cs.FlushStateToDisk(state, FlushStateMode::FORCE_FLUSH)) {
        LogWarning("Failed to force flush state (%s)", state.Describe());
    }

    const int validated_height{validated_cs.m_chain.Height()};
    const auto handle_invalid_snapshot{[&] {
        bilingual_str message{FormatBilingual(
            {"%s failed to validate the -assumeutxo snapshot state. This indicates a hardware problem, or a bug in the "
             "software, or a bad software modification that allowed an invalid snapshot to be loaded. As a result of "
             "this, the node will shut down and stop using any state that was built on the snapshot, resetting the "
             "chain height from %d to %d. On the next restart, the node will resume syncing from %d without using any "
             "snapshot data. Please report this incident to %s, including how you obtained the snapshot. The invalid "
             "snapshot chainstate will be left on disk in case it is helpful in diagnosing the issue that caused this "
             "error."},
            CLIENT_PRODUCT_NAME, unvalidated_cs.m_chain.Height(), validated_height, validated_height,
            CLIENT_BUGREPORT)};
        LogError("[snapshot] !!! %s\n", message.source_text);
        LogError("[snapshot] deleting snapshot, reverting to validated chain, and stopping node\n");
        // Takes away the target at the base, so the validated chain state is no longer bound to it
        // once the snapshot is dropped.
        validated_cs.AssignTargetBlock(nullptr);
        unvalidated_cs.m_assumeutxo = Assumeutxo::FAILED;
        if (util::Result<void> renamed{unvalidated_cs.InvalidateCoinsDBOnDisk()}; !renamed) {
            // A failed rename does not replace the main message but is added to it, so the single
            // notification below tells the user of both.
            const bilingual_str error{util::ResultErrorText(renamed)};
            message.source_text += "\n" + error.source_text;
            message.localized_text += "\n" + error.localized_text;
        }
        GetNotifications().fatalErrorOccurred(message);
    }};

    // The background tip is at the base, as checked above, so its height finds the same entry the
    // snapshot was loaded with.
    const std::optional<AssumeutxoEntry> au_data{GetParams().AssumeutxoForHeight(validated_height)};
    if (!au_data) {
        LogWarning("[snapshot] assumeutxo data not found for height (%d) - refusing to validate snapshot",
                   validated_height);
        handle_invalid_snapshot();
        return SnapshotCompletionResult::NO_UTXO_DATA;
    }

    LogInfo("[snapshot] computing UTXO stats for background chainstate to validate snapshot - this could take a few "
            "minutes");
    bool interrupted;
    const std::optional<kernel::CCoinsStats> stats{SerializedHashStats(*this, validated_cs, interrupted)};
    // Nothing has been renamed or marked at this point, so an orderly shutdown does not cost the
    // user the snapshot.
    if (interrupted) return SnapshotCompletionResult::STATS_UNAVAILABLE;
    if (!stats) {
        LogWarning("[snapshot] failed to generate stats for validation coins db");
        handle_invalid_snapshot();
        return SnapshotCompletionResult::STATS_UNAVAILABLE;
    }
    if (stats->utxo_hash != au_data->hash_serialized) {
        LogWarning("[snapshot] hash mismatch: actual=%s, expected=%s", stats->utxo_hash.ToHexString(),
                   au_data->hash_serialized.ToHexString());
        handle_invalid_snapshot();
        return SnapshotCompletionResult::CONTENT_MISMATCH;
    }

    LogInfo("[snapshot] snapshot beginning at %s has been fully validated",
            unvalidated_cs.m_from_snapshot_blockhash->ToHexString());
    unvalidated_cs.m_assumeutxo = Assumeutxo::VALIDATED;
    // Tips that leave out the base were held back; with the history below it validated they can be taken.
    unvalidated_cs.SeedBlockIndexCandidates();
    validated_cs.m_target_utxohash = stats->utxo_hash;
    MaybeRebalanceCaches();
    return SnapshotCompletionResult::COMPLETED;
}

// Closes the coins database and renames its directory, so the next start does not find it under
// the snapshot's name. The Chainstate object lives on without its coins views. A failed rename is
// returned and not thrown, because the caller still has its fatal message to send.
util::Result<void> Chainstate::InvalidateCoinsDBOnDisk()
{
    Assert(m_from_snapshot_blockhash);
    ResetCoinsViews();
    const fs::path snapshot_datadir{DatabaseDirectory()};
    const fs::path invalid_path{WithSuffix(snapshot_datadir, "_INVALID")};
    LogInfo("[snapshot] renaming snapshot datadir %s to %s", fs::PathToUtf8(snapshot_datadir),
            fs::PathToUtf8(invalid_path));
    try {
        // Inside the try because it renames too and can throw the same exception.
        ClearRenameTarget(invalid_path);
        fs::rename(snapshot_datadir, invalid_path);
    } catch (const fs::filesystem_error& e) {
        LogError("While invalidating the coins db: Error renaming file '%s' -> '%s': %s", fs::PathToUtf8(snapshot_datadir),
                 fs::PathToUtf8(invalid_path), e.what());
        return util::Error{FormatBilingual(
            {"Rename of '%s' -> '%s' failed. You should resolve this by manually moving or deleting the invalid "
             "snapshot directory %s, otherwise you will encounter the same error again on the next startup."},
            fs::PathToUtf8(snapshot_datadir), fs::PathToUtf8(invalid_path), fs::PathToUtf8(snapshot_datadir))};
    }
    return {};
}

// Returns false, with nothing touched, unless the snapshot is validated. On true the list of chain
// states is empty and both arguments refer to destroyed objects, so the caller has to load the
// chain states anew.
bool ChainstateManager::ValidatedSnapshotCleanup(Chainstate& validated_cs, Chainstate& unvalidated_cs)
{
    if (unvalidated_cs.m_assumeutxo != Assumeutxo::VALIDATED) return false;
    // The paths are copied out now, as the two references dangle once the list is cleared.
    const fs::path validated_dir{validated_cs.DatabaseDirectory()};
    const fs::path snapshot_dir{unvalidated_cs.DatabaseDirectory()};
    const fs::path tmp_old{WithSuffix(validated_dir, "_todelete")};

    // Before the databases close, so that a leftover in the way leaves them as they were.
    ClearCleanupLeftover(GetNotifications(), tmp_old);
    // Destroying the chain states closes their databases, which must happen before their
    // directories are moved.
    m_chainstates.clear();
    Assert(m_chainstates.size() == 0);

    LogInfo("[snapshot] deleting background chainstate directory (now unnecessary) (%s)", fs::PathToUtf8(validated_dir));
    // Cut after this rename, the next start finds the normal directory missing beside tmp_old and
    // completes the move. Cut after the following one, it finds tmp_old beside a normal directory
    // and deletes it.
    RenameOrFail(GetNotifications(), validated_dir, tmp_old);
    MoveSnapshotIntoPlace(GetNotifications(), snapshot_dir, validated_dir, tmp_old);
    return true;
}

// Deletes the database first and changes the list afterwards, so when the deletion fails the chain
// state is still listed and keeps its mempool.
bool ChainstateManager::DeleteChainstate(Chainstate& chainstate)
{
    // The coins database must not be open, or destroying it on disk would fail.
    Assert(!chainstate.CanFlushToDisk());
    const fs::path db_path{chainstate.DatabaseDirectory()};
    if (!DeleteCoinsDBFromDisk(db_path, chainstate.m_from_snapshot_blockhash.has_value())) {
        LogError("Deletion of %s failed. Please remove it manually to continue reindexing.", fs::PathToUtf8(db_path));
        return false;
    }
    // Keeps the object alive after it leaves the list: its mempool pointer is still needed, and
    // the chainstate argument refers to it.
    std::unique_ptr<Chainstate> removed;
    for (auto it{m_chainstates.begin()}; it != m_chainstates.end(); ++it) {
        if (it->get() != &chainstate) continue;
        removed = std::move(*it);
        m_chainstates.erase(it);
        // Erasing invalidates the iterator, so the loop may not go on to advance it.
        break;
    }
    Assert(removed);
    // Asked for after the erase, so the answer cannot be the chain state being removed.
    Chainstate& current{CurrentChainstate()};
    if (removed->m_mempool) {
        MutexLockScope pool_lock{removed->m_mempool->cs};
        Assert(removed->m_mempool->size() == 0);
    }
    // The remaining chain state must have no mempool yet, or the assignment below would lose it.
    // The pool handed over was checked to be empty, and a null pointer is passed on as it is.
    Assert(!current.m_mempool);
    current.m_mempool = removed->m_mempool;
    return true;
}
