/*
 * Brings the chain states from disk into use at start-up and turns each problem into a status with
 * a user message. LoadChainstate stores the cache budgets and creates the chain states;
 * CompleteChainstateInitialization then loads the block index, opens the coins of each chain
 * state, rewinds invalid tips and seeds block candidates. When a snapshot proves valid, the old
 * chain states are cleaned away and that completion step runs a second time on a single new one.
 * VerifyChainstateAtStartup comes last and relies on the tips loaded before. These steps share the
 * ChainstateManager under cs_main.
 */
#include <node/chainstate.h>

#include <arith_uint256.h>
#include <chain.h>
#include <coins.h>
#include <consensus/params.h>
#include <dbwrapper.h>
#include <logging/logging.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <txdb.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <memory>

namespace node {

namespace {

//! A tip further ahead of the clock than this means a wrong clock or bad data.
constexpr int64_t MAX_FUTURE_TIP_SECONDS{2 * 60 * 60};
//! Share of the cache budgets the chain states get while a background one exists.
constexpr double BACKGROUND_CACHE_FRACTION{0.2};

ChainstateLoadResult Fail(ChainstateLoadStatus status, const TranslatableText& message)
{
    return {status, TranslateToBilingual(message)};
}

ChainstateLoadResult Ok() { return {ChainstateLoadStatus::Success, {}}; }

//! Causes that a rebuilt database meets again: only the user can mend them.
bool RebuildCannotMend(const std::string& error)
{
    // The match is case-sensitive and may sit anywhere in the text: "IO error: No space left on
    // device" makes DatabaseLoadFailure return FatalFailure, while "Corruption: bad record"
    // matches nothing and gives Failure.
    for (const char* cause : {"Permission denied", "Operation not permitted", "No space left on device",
                              "Read-only file system", "Input/output error"}) {
        if (error.find(cause) != std::string::npos) return true;
    }
    return false;
}

void LogLoadSettings(const ChainstateManager& chainman)
{
    if (!chainman.AssumedValidBlock().IsNull()) {
        LogInfo("Assuming ancestors of block %s have valid signatures.", chainman.AssumedValidBlock().ToHexString());
    } else {
        LogInfo("Validating signatures for all blocks.");
    }
    LogInfo("Setting nMinimumChainWork=%s", chainman.MinimumChainWork().ToHexString());
    const arith_uint256 default_work{ToArith(chainman.GetConsensus().nMinimumChainWork)};
    if (chainman.MinimumChainWork() < default_work) {
        LogWarning("nMinimumChainWork set below default value of %s", default_work.ToHexString());
    }
    const uint64_t prune_target{chainman.m_blockman.GetPruneTarget()};
    // The manual marker is tested first because the next branch takes any nonzero value for a size
    // in bytes: 576716800 is logged as 550 MiB.
    if (prune_target == PRUNE_TARGET_MANUAL) {
        LogInfo("Block pruning enabled. Use RPC call pruneblockchain(height) to manually prune block and undo files.");
    } else if (prune_target != 0) {
        LogInfo("Prune configured to target %u MiB on disk for block and undo files.", prune_target / (1024 * 1024));
    }
}

/** A chain state still validating toward a snapshot's base. */
bool IsBackgroundChainstate(const Chainstate& chainstate)
{
    // A target block without a target UTXO hash marks the background role. A chain state marked
    // FAILED does not count, so it does not shrink the cache shares.
    return chainstate.m_assumeutxo != Assumeutxo::FAILED && chainstate.m_target_blockhash &&
           !chainstate.m_target_utxohash;
}

// The cast back drops any part of a byte: 1004 bytes at 0.2 become 200. With a fraction of 1.0,
// totals below 2^53 come back unchanged.
uint64_t ScaledBytes(uint64_t total, double fraction)
{
    return static_cast<uint64_t>(static_cast<double>(total) * fraction);
}

/** Opens, checks and replays one chain state's coins, creates its cache and loads its tip. */
ChainstateLoadResult InitializeCoins(Chainstate* chainstate, const ChainstateManager& chainman,
                                     const ChainstateLoadOptions& options, double fraction)
{
    LogInfo("Initializing chainstate %s", chainstate->ToString());
    try {
        // A dbwrapper_error from here becomes a result whose status depends on the error's text;
        // exceptions of other types pass on to the caller.
        chainstate->InitCoinsDB(ScaledBytes(chainman.m_total_coinsdb_cache, fraction), options.coins_db_memory_only,
                               options.wipe_coins_db);
    } catch (const dbwrapper_error& e) {
        LogError("%s\n", e.what());
        return DatabaseLoadFailure({"Error opening coins database"}, e.what());
    }
    // Calling an empty std::function throws, so an unset callback is not registered.
    if (options.coins_read_error_callback) {
        chainstate->CoinsErrorCatcher().AddReadErrorCallback(options.coins_read_error_callback);
    }
    // Old records are refused before ReplayBlocks gets to work on a format that is not supported.
    if (chainstate->CoinsDB().HasLegacyCoinRecords()) {
        return Fail(ChainstateLoadStatus::IncompatibleDatabase,
                    {"Unsupported chainstate database format found. Please restart with -reindex-chainstate. This "
                     "will rebuild the chainstate database."});
    }
    if (!chainstate->ReplayBlocks()) {
        return Fail(ChainstateLoadStatus::Failure,
                    {"Unable to replay blocks. You will need to rebuild the database using -reindex-chainstate."});
    }
    // The cache is created only after the replay succeeded, so it starts on top of a database that
    // needs no further repair.
    chainstate->InitCoinsCache(ScaledBytes(chainman.m_total_coinstip_cache, fraction));
    Assert(chainstate->CanFlushToDisk());

    // A wiped or new database has no best block, so its chain stays without a tip and the result
    // is still Success. Later steps must therefore accept a null tip; VerifyChainstateAtStartup
    // skips such chain states by the same test.
    if (!options.wipe_coins_db && !chainstate->CoinsTip().GetBestBlock().IsNull()) {
        if (!chainstate->LoadChainTip()) {
            return Fail(ChainstateLoadStatus::Failure, {"Error initializing block database"});
        }
        Assert(chainstate->m_chain.Tip() != nullptr);
    }
    return Ok();
}

} // namespace

ChainstateLoadResult DatabaseLoadFailure(const TranslatableText& message, const std::string& error)
{
    const ChainstateLoadStatus status{RebuildCannotMend(error) ? ChainstateLoadStatus::FatalFailure
                                                               : ChainstateLoadStatus::Failure};
    // The database's own text is appended untranslated.
    return {status, ConcatBilingual(TranslateToBilingual(message), BilingualFromString(".\n" + error))};
}

// Expects the chain states to exist and both cache totals to be set. Each stage is a loop of its
// own over the chain states, because later stages depend on what the earlier one did for all of
// them. It must also work when LoadChainstate calls it a second time.
ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    if (chainman.m_interrupt.IsRaised()) return {ChainstateLoadStatus::Interrupted, {}};

    if (!chainman.LoadBlockIndexFromDisk()) {
        // An interrupt during the load also ends in a false return. Without this second look, a
        // user who stopped the node would be told that the block database is broken.
        if (chainman.m_interrupt.IsRaised()) return {ChainstateLoadStatus::Interrupted, {}};
        return Fail(ChainstateLoadStatus::Failure, {"Error loading block database"});
    }

    BlockManager& blockman{chainman.m_blockman};
    // An empty index is normal for a new data directory, so the genesis block is looked up only
    // when the index has entries.
    if (!blockman.m_block_index.empty() &&
        !blockman.LookupBlockIndex(chainman.GetConsensus().hashGenesisBlock)) {
        return Fail(ChainstateLoadStatus::IncompatibleDatabase,
                    {"Incorrect or no genesis block found. Wrong datadir for network?"});
    }
    // Blocks that were pruned are gone from disk, so leaving prune mode takes a full download. The
    // reverse change, turning pruning on, passes this test.
    if (blockman.m_have_pruned && !options.prune_mode) {
        return Fail(ChainstateLoadStatus::Failure,
                    {"You need to rebuild the database using -reindex to go back to unpruned mode.  This will "
                     "redownload the entire blockchain"});
    }
    // While a reindex is pending, the import writes the genesis block once the files are read.
    if (blockman.m_files_indexed && !chainman.CurrentChainstate().LoadGenesisBlock()) {
        return Fail(ChainstateLoadStatus::Failure, {"Error initializing block database"});
    }

    Assert(chainman.m_total_coinstip_cache > 0);
    Assert(chainman.m_total_coinsdb_cache > 0);

    // Until the caches are rebalanced, two chain states together stay within 40 % of the budgets.
    double fraction{1.0};
    // The fraction must be known before the first database is opened, and one background chain
    // state lowers it for the others too: from a budget of 450 MiB, two chain states get 90 MiB
    // each.
    for (const auto& chainstate : chainman.m_chainstates) {
        if (IsBackgroundChainstate(*chainstate)) fraction = BACKGROUND_CACHE_FRACTION;
    }
    // The first failure ends the loop, so the chain states after it stay without coins database
    // and cache.
    for (const auto& chainstate : chainman.m_chainstates) {
        ChainstateLoadResult result{InitializeCoins(chainstate.get(), chainman, options, fraction)};
        if (result.first != ChainstateLoadStatus::Success) return result;
    }
    // A background chain state at the snapshot's base is checked there next
    // (LoadChainstate), and on success only the snapshot's chain state stays,
    // rewound once it stands alone. Taken back now, below a block marked
    // invalid after the validation, it would leave the snapshot unvalidated
    // for good.
    const bool validation_due{std::ranges::any_of(chainman.m_chainstates, [](const auto& chainstate) {
        // A chain state without a target cannot be due. One that has reached its target holds back
        // the rewind for the whole list, not just for itself.
        const CBlockIndex* target{chainstate->TargetBlock()};
        return target && chainstate->m_chain.Tip() == target;
    })};
    for (const auto& chainstate : chainman.m_chainstates) {
        // While a validation is due, the short circuit keeps RewindFailedTip from being called at
        // all. A false return from it has three meanings, which the lines below tell apart in
        // order: interrupted, rewound but not written, and not rewound.
        if (validation_due || chainstate->RewindFailedTip()) continue;
        if (chainman.m_interrupt.IsRaised()) return {ChainstateLoadStatus::Interrupted, {}};
        const CBlockIndex* tip{chainstate->m_chain.Tip()};
        if (tip && !(tip->nStatus & BLOCK_FAILED_VALID)) {
            // Taken off, but not written: the fatal error named the cause, which a rebuild would meet again.
            return Fail(ChainstateLoadStatus::FatalFailure, {"Error initializing block database"});
        }
        return Fail(ChainstateLoadStatus::Failure,
                    {"Unable to take the chain back below a block marked invalid. You will need to rebuild the "
                     "database using -reindex-chainstate."});
    }
    // Seeding waits until the rewinds are over, so that candidates are chosen against the tips the
    // chain states will really start from.
    for (const auto& chainstate : chainman.m_chainstates) chainstate->SeedBlockIndexCandidates();

    for (const auto& chainstate : chainman.m_chainstates) {
        if (chainstate->NeedsWitnessRevalidation()) {
            return {ChainstateLoadStatus::Failure,
                    FormatBilingual({"Witness data for blocks after height %d requires validation. Please restart "
                                     "with -reindex."},
                                    chainman.GetConsensus().segwitActivationHeight)};
        }
    }

    // Replaces the provisional shares, now that each chain state is loaded.
    chainman.MaybeRebalanceCaches();
    return Ok();
}

ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes,
                                    const ChainstateLoadOptions& options)
{
    LogLoadSettings(chainman);

    // Held until the function returns, which covers both runs of CompleteChainstateInitialization
    // and the snapshot check between them.
    MutexLockScope lock{cs_main};
    chainman.m_total_coinstip_cache = cache_sizes.coins;
    chainman.m_total_coinsdb_cache = cache_sizes.coins_db;
    chainman.InitializeChainstate(options.mempool);

    Chainstate* snapshot_chainstate{chainman.LoadAssumeutxoChainstate()};
    // A wipe discards the snapshot's coins as well, so its chain state is deleted. The first chain
    // state loses its target beforehand, because it no longer works toward the snapshot's base.
    if (snapshot_chainstate && options.wipe_coins_db) {
        chainman.m_chainstates.front()->AssignTargetBlock(nullptr);
        LogInfo("[snapshot] deleting snapshot chainstate due to reindexing");
        if (!chainman.DeleteChainstate(*snapshot_chainstate)) {
            return {ChainstateLoadStatus::FatalFailure, BilingualFromString("Couldn't remove snapshot chainstate.")};
        }
        // The object is gone; the null pointer makes the test after the initialization return
        // before the snapshot check.
        snapshot_chainstate = nullptr;
    }

    ChainstateLoadResult result{CompleteChainstateInitialization(chainman, options)};
    if (result.first != ChainstateLoadStatus::Success || !snapshot_chainstate) return result;

    // The first chain state in the list is the one whose validation is compared with the snapshot.
    switch (chainman.MaybeValidateSnapshot(*chainman.m_chainstates.front(), *snapshot_chainstate)) {
    case SnapshotCompletionResult::NOT_APPLICABLE:
        // There is nothing to conclude yet, so both chain states stay and the node goes on with
        // them.
        return Ok();
    case SnapshotCompletionResult::COMPLETED:
        LogInfo("[snapshot] cleaning up unneeded background chainstate, then reinitializing");
        if (!chainman.ValidatedSnapshotCleanup(*chainman.m_chainstates.front(), *snapshot_chainstate)) {
            return {ChainstateLoadStatus::FatalFailure,
                    BilingualFromString("Background chainstate cleanup failed unexpectedly.")};
        }
        // After the cleanup the list is empty and snapshot_chainstate must not be used any more. A
        // new chain state is created, and index, coins and tip are loaded again for it.
        Assert(chainman.m_chainstates.empty());
        chainman.InitializeChainstate(options.mempool);
        chainman.GetActiveChainstate().ClearBlockIndexCandidates();
        return CompleteChainstateInitialization(chainman, options);
    // These outcomes share one fatal result, so no rebuild is offered for a snapshot that could
    // not be confirmed.
    case SnapshotCompletionResult::NO_UTXO_DATA:
    case SnapshotCompletionResult::STATS_UNAVAILABLE:
    case SnapshotCompletionResult::CONTENT_MISMATCH:
        break;
    }
    return Fail(ChainstateLoadStatus::FatalFailure, {"UTXO snapshot failed to validate. Restart to resume normal "
                                                     "initial block download, or try loading a different snapshot."});
}

ChainstateLoadResult VerifyChainstateAtStartup(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    MutexLockScope lock{cs_main};
    for (const auto& chainstate : chainman.m_chainstates) {
        // These chain states had no tip loaded by InitializeCoins, so there is nothing to verify.
        if (options.wipe_coins_db || chainstate->CoinsTip().GetBestBlock().IsNull()) continue;

        const CBlockIndex* tip{chainstate->m_chain.Tip()};
        // With the clock at 1700000000 the limit is 1700007200: a tip with exactly that time
        // passes, one second more is refused. The cast keeps the comparison signed.
        if (tip && static_cast<int64_t>(tip->nTimestamp) > NodeClock::Current() + MAX_FUTURE_TIP_SECONDS) {
            return Fail(ChainstateLoadStatus::Failure,
                        {"The block database contains a block which appears to be from the future. This may be due to "
                         "your computer's date and time being set incorrectly. Only rebuild the block database if you "
                         "are sure that your computer's date and time are correct"});
        }

        // Declared outside the inner block, so that the verifier is destroyed before its result is
        // handled.
        VerifyDBResult result;
        {
            CVerifyDB verifier{chainman.GetNotifications()};
            result = verifier.VerifyDB(*chainstate, chainman.GetConsensus(), chainstate->CoinsDB(),
                                       static_cast<int32_t>(options.check_level),
                                       static_cast<int32_t>(options.check_blocks));
        }
        switch (result) {
        case VerifyDBResult::CorruptedBlockDb:
            return Fail(ChainstateLoadStatus::Failure, {"Corrupted block database detected"});
        case VerifyDBResult::Interrupted:
            return Fail(ChainstateLoadStatus::Interrupted, {"Block verification was interrupted"});
        case VerifyDBResult::SkippedLevel3Checks:
            // Skipped checks are tolerated unless full verification was asked for. The break
            // leaves only the switch, so the next chain state is still verified.
            if (options.full_verification_required) {
                return Fail(ChainstateLoadStatus::InsufficientDbCache, {"Insufficient dbcache for block verification"});
            }
            break;
        case VerifyDBResult::Success:
        case VerifyDBResult::SkippedMissingBlocks:
            break;
        }
    }
    return Ok();
}

} // namespace node
