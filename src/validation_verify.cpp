/*
 * Tests stored blocks against the coin database by undoing them from the tip downwards and, at the
 * highest level, applying them again. VerifyDB walks back through the chain with one coins cache
 * that takes the effects of each disconnect, then walks forward from where it stopped on that same
 * cache. The forward pass therefore depends on the backward one having disconnected every block it
 * passed. Constructor and destructor bracket the run with progress 0 and 100, while the reports
 * between stay within 1 to 99.
 */
#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <logging/logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <undo.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <algorithm>
#include <cassert>

namespace {

bilingual_str VerifyingTitle()
{
    return TranslateToBilingual(TranslatableText{"Verifying blocks…"});
}

/** The share done, truncated and kept off 0 and 100 so a display stays open. */
int ClampPercentage(double share)
{
    return std::clamp(static_cast<int>(share), 1, 99);
}

/** The check stopped for the shutdown; the log says so, as the caller only sees a failure. */
VerifyDBResult Interrupted()
{
    LogInfo("Verification interrupted by a shutdown\n");
    return VerifyDBResult::Interrupted;
}

} // namespace

CVerifyDB::CVerifyDB(kernel::Notifications& notifications) : m_notifications{notifications}
{
    m_notifications.progressUpdated(VerifyingTitle(), 0, false);
}

// Sending 100 from here closes the progress display on every way out of VerifyDB, early error
// returns included.
CVerifyDB::~CVerifyDB()
{
    m_notifications.progressUpdated(bilingual_str{}, 100, false);
}

// Levels add up: 0 reads blocks, 1 checks them, 2 reads undo data, 3 disconnects in memory, 4
// reconnects. From level 3 on, coinsview must stand at the chain's tip.
VerifyDBResult CVerifyDB::VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params,
                                   CCoinsView& coinsview, int32_t check_level, int32_t check_depth)
{
    const CChain& chain = chainstate.m_chain;
    // An empty chain, or one with only the genesis block, has nothing to disconnect and passes.
    // Beyond here the height is at least 1.
    if (chain.Tip() == nullptr || chain.Tip()->pprev == nullptr) return VerifyDBResult::Success;

    const int height = chain.Height();
    // Zero, negative or oversized depths mean the whole chain. This also keeps check_depth above 0
    // for the divisions below.
    if (check_depth <= 0 || check_depth > height) check_depth = height;
    check_level = std::clamp(check_level, 0, 4);
    LogInfo("Verifying last %i blocks at level %i\n", check_depth, check_level);

    // Disconnects and reconnects change this layer, which is not flushed to coinsview here.
    CCoinsViewCache coins(&coinsview);
    BlockValidationState state;
    const CBlockIndex* first_unclean{nullptr};
    int32_t good_transactions{0};
    int reported_step{0};
    bool skipped_level3{false};
    bool skipped_missing{false};
    const bool from_snapshot = chainstate.m_from_snapshot_blockhash.has_value();
    // Until its history is validated, a snapshot chain state has no undo data
    // at its base, whatever data the base block has; once it is, the history's
    // own undo data lies below.
    const CBlockIndex* snapshot_base =
        chainstate.m_assumeutxo == Assumeutxo::VALIDATED ? nullptr : chainstate.SnapshotBase();
    const util::SignalInterrupt& interrupt = chainstate.m_chainman.m_interrupt;
    LogInfo("Verification progress: 0%%\n");

    auto report = [&](int percentage) {
        // Logs once per ten percent: 37 gives step 3, and 39 then logs nothing. The notification
        // goes out on every call.
        if (reported_step < percentage / 10) {
            LogInfo("Verification progress: %d%%\n", percentage);
            reported_step = percentage / 10;
        }
        m_notifications.progressUpdated(VerifyingTitle(), percentage, false);
    };

    CBlockIndex* entry = chain.Tip();
    for (; entry != nullptr && entry->pprev != nullptr; entry = entry->pprev) {
        // At level 4 the walk back fills only half the bar. With height 100, depth 6 and entry 97,
        // the share is 25, or 50 at lower levels.
        report(ClampPercentage(static_cast<double>(height - entry->nHeight) / check_depth *
                               (check_level >= 4 ? 50 : 100)));
        // Leaves entry on the block just below the checked range: height 100 and depth 6 check 100
        // to 95 and stop at 94.
        if (entry->nHeight <= height - check_depth) break;
        // Without pruning or a snapshot, missing data is not excused here; the read below then
        // fails as corruption.
        if (((chainstate.m_blockman.IsPruneMode() || from_snapshot) && !(entry->nStatus & BLOCK_HAVE_DATA)) ||
            entry == snapshot_base) {
            LogInfo("Block verification stopping at height %d (no data). This could be due to pruning or use of an "
                    "assumeutxo snapshot.\n",
                    entry->nHeight);
            skipped_missing = true;
            break;
        }
        CBlock block;
        if (!chainstate.m_blockman.ReadBlock(block, *entry)) {
            LogError("Verification error: ReadBlock failed at %d, hash=%s\n", entry->nHeight,
                     entry->GetBlockHash().ToHexString());
            return VerifyDBResult::CorruptedBlockDb;
        }
        if (check_level >= 1 && !CheckBlock(block, state, consensus_params, true, true)) {
            LogError("Verification error: found bad block at %d, hash=%s (%s)\n", entry->nHeight,
                     entry->GetBlockHash().ToHexString(), state.Describe());
            return VerifyDBResult::CorruptedBlockDb;
        }
        if (check_level >= 2 && (entry->nStatus & BLOCK_HAVE_UNDO_DATA) && !entry->GetUndoPos().IsNull()) {
            CBlockUndo undo;
            if (!chainstate.m_blockman.ReadBlockUndo(undo, *entry)) {
                LogError("Verification error: found bad undo data at %d, hash=%s\n", entry->nHeight,
                         entry->GetBlockHash().ToHexString());
                return VerifyDBResult::CorruptedBlockDb;
            }
        }
        if (check_level >= 3) {
            // Once over budget, later blocks skip too, since this loop then changes neither cache.
            // The view is thus not asked to disconnect across a gap.
            if (coins.DynamicMemoryUsage() + chainstate.CoinsTip().DynamicMemoryUsage() > chainstate.m_coinstip_bytes) {
                skipped_level3 = true;
            } else {
                assert(coins.GetBestBlock() == entry->GetBlockHash());
                switch (chainstate.DisconnectBlock(block, entry, coins)) {
                case DisconnectResult::Failed:
                    LogError("Verification error: irrecoverable inconsistency in block data at %d, hash=%s\n",
                             entry->nHeight, entry->GetBlockHash().ToHexString());
                    return VerifyDBResult::CorruptedBlockDb;
                // The walk goes on, so first_unclean ends as the lowest such block and the count
                // restarts for the blocks beneath it.
                case DisconnectResult::Unclean:
                    first_unclean = entry;
                    good_transactions = 0;
                    break;
                case DisconnectResult::Ok:
                    good_transactions += static_cast<int32_t>(block.vtx.size());
                    break;
                }
            }
        }
        if (interrupt.IsRaised()) return Interrupted();
    }
    if (first_unclean != nullptr) {
        LogError("Verification error: coin database inconsistencies found (last %i blocks, %i good transactions "
                 "before that)\n",
                 height - first_unclean->nHeight + 1, good_transactions);
        return VerifyDBResult::CorruptedBlockDb;
    }
    if (skipped_level3) {
        LogWarning("Skipped verification of level >=3 (insufficient database cache size). Consider increasing "
                   "-dbcache.\n");
    }
    // Must be taken before the forward pass moves entry to the tip, which would make it 0.
    const int block_count = height - entry->nHeight;

    // A skipped disconnect leaves the view above entry, so nothing could be reconnected from
    // there. Stopping at missing data is fine, as the view then stands at entry.
    if (check_level >= 4 && !skipped_level3) {
        while (entry != chain.Tip()) {
            // Continues in the upper half: 6 of 6 blocks left gives 50, 3 left gives 75.
            report(ClampPercentage(100 - static_cast<double>(height - entry->nHeight) / check_depth * 50));
            entry = chain[entry->nHeight + 1];
            CBlock block;
            if (!chainstate.m_blockman.ReadBlock(block, *entry)) {
                LogError("Verification error: ReadBlock failed at %d, hash=%s\n", entry->nHeight,
                         entry->GetBlockHash().ToHexString());
                return VerifyDBResult::CorruptedBlockDb;
            }
            if (!chainstate.ConnectBlock(block, state, entry, coins)) {
                LogError("Verification error: found unconnectable block at %d, hash=%s (%s)\n", entry->nHeight,
                         entry->GetBlockHash().ToHexString(), state.Describe());
                return VerifyDBResult::CorruptedBlockDb;
            }
            if (interrupt.IsRaised()) return Interrupted();
        }
    }

    LogInfo("Verification: No coin database inconsistencies in last %i blocks (%i transactions)\n", block_count,
            good_transactions);
    // When both kinds of skip happened, the level 3 one is returned.
    if (skipped_level3) return VerifyDBResult::SkippedLevel3Checks;
    if (skipped_missing) return VerifyDBResult::SkippedMissingBlocks;
    return VerifyDBResult::Success;
}
