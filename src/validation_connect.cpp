/*
 * Applies a block to a coins view, undoes one, and moves the tip back by one block. Connecting
 * rechecks the block, decides whether its scripts must run, then applies the transactions in order
 * while script checks may wait for worker threads; the reward and the queued results are judged
 * after that, and undo data is written once state is still valid. Disconnecting walks the
 * transactions backwards and uses that undo data to put spent coins back. Both alter coins in the
 * view they are given, so a caller can drop the view after a failure and keep its own coins
 * unchanged.
 */
#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <deploymentstatus.h>
#include <kernel/disconnected_transactions.h>
#include <kernel/notifications_interface.h>
#include <logging/logging.h>
#include <primitives/block.h>
#include <script/script.h>
#include <script/interpreter.h>
#include <script/script_error.h>
#include <tinyformat/tinyformat.h>
#include <txmempool.h>
#include <undo.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

//! Maximum summed signature-operation cost of a block.
constexpr int64_t MAX_BLOCK_SIGOPS_COST{80'000};
//! Minimum proof-equivalent depth below the best header for skipping scripts.
constexpr int64_t ASSUMEVALID_RECENCY_SECONDS{60 * 60 * 24 * 7 * 2};
//! From this height duplicate outputs are always looked for: the BIP34
//! height commitment no longer rules them out there.
constexpr int BIP34_IMPLIES_BIP30_LIMIT{1'983'702};
//! Flags only the memory pool's policy sets.
constexpr script_verify_flags POLICY_ONLY_SCRIPT_FLAGS{0x1df1ca};

using Clock = std::chrono::steady_clock;

// Clock is a steady clock, so a change of the system time cannot turn a stage's length negative.
int64_t ElapsedNanos(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

double Millis(int64_t nanos) { return static_cast<double>(nanos) / 1e6; }

/** Adds the stage's time to its counter and logs its bench line. */
void LogStage(const char* label, int64_t stage_nanos, int64_t& counter, int64_t blocks)
{
    // The counter is a running total over blocks, and blocks must not be zero. A stage of
    // 2,500,000 ns that brings the counter to 5,000,000,000 ns after 1,000 blocks prints 2.50ms
    // [5.00s (5.00ms/blk)].
    counter += stage_nanos;
    LogDebug(QDLog::BENCH, "    - %s: %.2fms [%.2fs (%.2fms/blk)]\n", label, Millis(stage_nanos), counter / 1e9,
             Millis(counter) / static_cast<double>(blocks));
}

/** Why this block's scripts must be checked, or null when the assume-valid
 *  block vouches for them. */
const char* ScriptCheckReason(const ChainstateManager& chainman, const CBlockIndex& entry)
{
    const uint256& assumed_valid{chainman.AssumedValidBlock()};
    if (assumed_valid.IsNull()) return "assumevalid=0 (always verify)";
    const CBlockIndex* assumed{chainman.m_blockman.LookupBlockIndex(assumed_valid)};
    if (!assumed) return "assumevalid hash not in headers";
    // Covered are the assumed block itself and its ancestors. GetAncestor gives null for a height
    // above its own block, so a block beyond the assumed one ends up here too, and the heights
    // then choose the wording.
    if (assumed->GetAncestor(entry.nHeight) != &entry) {
        return entry.nHeight > assumed->nHeight ? "block height above assumevalid height" : "block not in assumevalid chain";
    }
    const CBlockIndex* best{chainman.m_best_header};
    // An ancestor of the assumed block must also lie on the chain with the best known header;
    // otherwise the depth measured below would belong to another branch.
    if (!best || best->GetAncestor(entry.nHeight) != &entry) return "block not in best header chain";
    if (best->nChainWork < chainman.MinimumChainWork()) return "best header chainwork below minimumchainwork";
    // Depth is the work between the two blocks expressed as time, not a difference of timestamps.
    // Two weeks are 1,209,600 seconds: a block at exactly that depth still has its scripts
    // checked, a deeper one does not.
    if (ProofEquivalentSeconds(*best, entry, *best, chainman.GetConsensus()) <= ASSUMEVALID_RECENCY_SECONDS) {
        return "block too recent relative to best header";
    }
    // Null is the one answer that lets ConnectBlock skip scripts, so a further condition added
    // above has to return a text.
    return nullptr;
}

/** Whether the block may hold a transaction that overwrites an unspent one. */
bool MustCheckDuplicateOutputs(const CBlockIndex& entry, const Consensus::Params& params)
{
    // Genesis has no parent and would stop the node here; ConnectBlock returns for it before
    // calling.
    const CBlockIndex* prev{Assert(entry.pprev)};
    // Tested ahead of the BIP34 shortcut, so a block at height 1,983,702 or above is checked even
    // when it descends from the BIP34 block.
    if (entry.nHeight >= BIP34_IMPLIES_BIP30_LIMIT) return true;
    if (IsDuplicateCoinbaseExceptionBlock(entry)) return false;
    // Past a BIP34 block every coinbase commits to its height, so no later
    // transaction can repeat an earlier one's id.
    const CBlockIndex* bip34{prev->GetAncestor(params.bip34ActivationHeight)};
    // The ancestor is null while the parent is below the activation height, so early blocks are
    // checked. A chain with a different block at that height is checked as well.
    return !(bip34 && bip34->GetBlockHash() == params.bip34BlockHash);
}

// A hit is only recorded in state, which ConnectBlock reads before it enters the transaction loop.
// The search must come before the block's own outputs are added to the view, or the block would
// collide with itself.
void CheckDuplicateOutputs(const CBlock& block, const CCoinsViewCache& view, BlockValidationState& state)
{
    for (const auto& tx : block.vtx) {
        for (uint32_t o = 0; o < tx->vout.size(); ++o) {
            if (view.HaveCoin(COutPoint{tx->GetHash(), o})) {
                state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-BIP30", "tried to overwrite transaction");
            }
        }
    }
}

// After Unclean, DisconnectBlock goes on with the remaining coins and reports the block as unclean
// at the end; Failed ends it at once.
enum class RestoreResult { Ok, Unclean, Failed };

/** Puts a spent coin back into the view from its undo record. */
RestoreResult RestoreInput(Coin&& undo, CCoinsViewCache& view, const COutPoint& out)
{
    // Looked up before the coin is added, since afterwards the answer would be yes in any case.
    // The same answer tells AddCoin whether it may overwrite an unspent coin.
    const bool existed{view.HaveCoin(out)};
    if (undo.nHeight == 0) {
        // Old undo records kept height and coinbase flag only with the last
        // output of a transaction; take them from a sibling output.
        const Coin& sibling{AccessUnspentByTxid(view, out.hash)};
        // With no unspent output of that transaction left in the view, the height and coinbase
        // flag cannot be recovered, so the coin is not restored with made-up values.
        if (sibling.IsSpent()) return RestoreResult::Failed;
        undo.nHeight = sibling.nHeight;
        undo.fCoinBase = sibling.fCoinBase;
    }
    view.AddCoin(out, std::move(undo), /*possible_overwrite=*/existed);
    return existed ? RestoreResult::Unclean : RestoreResult::Ok;
}

} // namespace

// With pvChecks null, each input's check runs here and the first failure goes into state.
// Otherwise the checks are only appended, and true means queued, not passed. Each check holds a
// pointer to txdata, so txdata must stay alive and in place until the queued checks have run.
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                       script_verify_flags flags, bool cacheSigStore, bool cacheFullScriptStore,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* pvChecks)
{
    if (tx.IsCoinBase()) return true;
    if (pvChecks) pvChecks->reserve(pvChecks->size() + tx.vin.size());

    // Witness hash and flags both enter the key, so a result reached under one set of flags is not
    // taken for another.
    const uint256 cache_entry{validation_cache.ScriptExecutionCacheEntry(tx.GetWitnessHash(), flags)};
    // A hit skips the checks for the whole transaction. The entry is marked erasable when the
    // caller does not store results, as when a block is really connected and the entry has
    // probably served its purpose.
    if (validation_cache.script_cache.Contains(cache_entry, /*mark_erasable=*/!cacheFullScriptStore)) return true;

    // Prepared once per txdata, so a later call for the same transaction reuses the outputs. They
    // are copies for a reason: ApplyTransactionToCoins spends the coins from the view while queued
    // checks may still be waiting.
    if (!txdata.m_spent_outputs_ready) {
        std::vector<CTxOut> spent_outputs;
        spent_outputs.reserve(tx.vin.size());
        for (const CTxIn& in : tx.vin) {
            const Coin& coin{inputs.AccessCoinRef(in.prevout)};
            // Callers must already know that the inputs exist, as ConnectTransactions does through
            // CheckTxInputs. A spent coin here is a programming error, not an invalid transaction.
            assert(!coin.IsSpent());
            spent_outputs.emplace_back(coin.out);
        }
        txdata.Prepare(tx, std::move(spent_outputs));
    }
    assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (uint32_t i = 0; i < tx.vin.size(); ++i) {
        CScriptCheck check{txdata.m_spent_outputs[i], tx, validation_cache.sig_cache, i, flags, cacheSigStore, &txdata};
        if (pvChecks) {
            pvChecks->push_back(std::move(check));
            continue;
        }
        if (const auto failure{check.Run()}) {
            const std::string error{ScriptErrorText(failure->first)};
            // One policy-only bit in flags is enough to report the failure as non-standard,
            // because the same input might pass under the block rules alone.
            if (flags & POLICY_ONLY_SCRIPT_FLAGS) {
                return state.MarkInvalid(TxValidationResult::TX_NONSTANDARD,
                                         strprintf("mempool-script-verify-flag-failed (%s)", error), failure->second);
            }
            return state.MarkInvalid(TxValidationResult::TX_CONSENSUS,
                                     strprintf("block-script-verify-flag-failed (%s)", error), failure->second);
        }
    }
    // Reached with a result only if the checks ran in this call; for queued checks the outcome is
    // still open, so nothing may be cached.
    if (cacheFullScriptStore && !pvChecks) validation_cache.script_cache.Insert(cache_entry);
    return true;
}

// The inputs must be unspent in the view. Undo records are appended in input order, which
// DisconnectBlock needs when it pairs vprevout[j] with vin[j]. A coinbase spends nothing and
// leaves txundo empty.
void ApplyTransactionToCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int nHeight)
{
    if (!tx.IsCoinBase()) {
        txundo.vprevout.reserve(tx.vin.size());
        for (const CTxIn& in : tx.vin) {
            txundo.vprevout.emplace_back();
            const bool is_spent{inputs.SpendCoin(in.prevout, &txundo.vprevout.back())};
            assert(is_spent);
        }
    }
    AddCoins(inputs, tx, nHeight);
}

namespace {

/** Logs once per change whether scripts are checked, for the chain state
 *  that validates the chain from genesis. */
void LogScriptCheckChange(Chainstate& chainstate, const CBlockIndex& entry, const char* reason)
{
    // Nothing logged yet differs from a logged null: the first lets the opening message through,
    // the second says that skipping was already announced.
    auto& logged{chainstate.m_script_check_reason_logged};
    if (logged && *logged == reason) return;
    const kernel::ChainstateRole role{chainstate.GetRole()};
    // Leaves without recording the reason, so a chain state that takes on this role later still
    // logs its first message.
    if (!role.fully_validated || role.background) return;
    if (reason) {
        LogInfo("Enabling script verification at block #%d (%s): %s.", entry.nHeight, entry.GetBlockHash().ToHexString(),
                reason);
    } else {
        LogInfo("Disabling script verification at block #%d (%s).", entry.nHeight, entry.GetBlockHash().ToHexString());
    }
    logged = reason;
}

// Worked out once per block and shared by its transactions. check_scripts governs only the running
// of scripts; sigops and sequence locks are checked either way.
struct ConnectFlags {
    bool check_scripts{false};
    unsigned int lock_time{0};
    script_verify_flags script{0};
};

//! Checks handed to the queue at once; a transaction with more goes whole.
constexpr size_t CHECK_BUNDLE{128};

// Filled as the loop advances, so after a failure the totals cover just the transactions reached.
// inputs includes the coinbase's own input, which the bench lines subtract again.
struct ConnectTotals {
    CAmount fees{0};
    uint64_t inputs{0};
    int64_t sigops{0};
};

/** The transaction loop of block connection: input checks, sequence locks,
 *  sigops and scripts, applying each transaction to the view. False at the
 *  first failure, with state set. */
bool ConnectTransactions(ValidationCache& caches, const CBlock& block, BlockValidationState& state,
                         const CBlockIndex& entry, CCoinsViewCache& view, bool fJustCheck, const ConnectFlags& flags,
                         ConnectTotals& totals, CBlockUndo& blockundo, std::vector<PrecomputedTransactionData>& txsdata,
                         CheckQueueSession<CScriptCheck>* session)
{
    std::vector<int32_t> prev_heights;
    // Checks of small transactions go to the queue in bundles: one hand-off
    // per transaction of a few inputs costs the workers more in wake-ups and
    // lock traffic than the checks themselves.
    std::vector<CScriptCheck> bundle;
    const auto hand_over{[&] {
        // Without a session the checks have already run in CheckInputScripts and the bundle is
        // empty. The clear below puts the moved-from vector into a known state before it is filled
        // again.
        if (session && !bundle.empty()) session->Add(std::move(bundle));
        bundle.clear();
    }};
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        totals.inputs += tx.vin.size();
        if (!tx.IsCoinBase()) {
            TxValidationState tx_state;
            CAmount fee{0};
            // Has to come first: it establishes that the inputs exist unspent in the view, among
            // them outputs of earlier transactions in this block, and the later steps read those
            // coins without asking.
            if (!CheckTxInputs(tx, tx_state, view, entry.nHeight, fee)) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                                         tx_state.GetDebugMessage() + " in transaction " + tx.GetHash().ToHexString());
            }
            totals.fees += fee;
            // Tested after each addition instead of once at the end, so the sum cannot leave the
            // range and come back into it unnoticed.
            if (!MoneyRange(totals.fees)) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-accumulated-fee-outofrange",
                                         "accumulated fee in the block out of range");
            }
            // The heights must be read before the transaction is applied, as its inputs are gone
            // from the view afterwards. A coin created earlier in this block has the block's own
            // height.
            prev_heights.resize(tx.vin.size());
            for (size_t j = 0; j < tx.vin.size(); ++j) {
                prev_heights[j] = static_cast<int32_t>(view.AccessCoinRef(tx.vin[j].prevout).nHeight);
            }
            if (!CheckSequenceLocksForBlock(tx, flags.lock_time, prev_heights, entry)) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal",
                                         "contains a non-BIP68-final transaction " + tx.GetHash().ToHexString());
            }
        }

        // The coinbase counts too. The cost depends partly on the coins being spent, so it is
        // taken before they leave the view. A total of exactly 80,000 passes and 80,001 fails.
        totals.sigops += ComputeTransactionSigOpCost(tx, view, flags.script);
        if (totals.sigops > MAX_BLOCK_SIGOPS_COST) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "too many sigops");
        }

        if (!tx.IsCoinBase() && flags.check_scripts) {
            std::vector<CScriptCheck> checks;
            TxValidationState tx_state;
            // Both cache switches follow fJustCheck: results from a test run can serve when the
            // block is connected later, while a real connection stores none.
            if (!CheckInputScripts(tx, tx_state, view, flags.script, fJustCheck, fJustCheck, txsdata[i],
                                   caches, session ? &checks : nullptr)) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                                         tx_state.GetDebugMessage());
            }
            bundle.insert(bundle.end(), std::make_move_iterator(checks.begin()), std::make_move_iterator(checks.end()));
            // With 100 checks waiting, a transaction of 40 inputs brings the bundle to 140, and
            // all 140 go out together.
            if (bundle.size() >= CHECK_BUNDLE) hand_over();
        }

        CTxUndo coinbase_undo;
        // Applying each transaction before looking at the next lets later ones spend its outputs
        // and keeps them from spending its inputs again. The coinbase's record is thrown away, so
        // transaction i has its undo data at vtxundo[i - 1].
        ApplyTransactionToCoins(tx, view, i == 0 ? coinbase_undo : blockundo.vtxundo.emplace_back(), entry.nHeight);
    }
    // Sends the remainder of fewer than 128 checks. An early failure return skips it, which is
    // harmless because state is already invalid by then.
    hand_over();
    return true;
}

/** The context-free checks again; a block whose data does not match its
 *  header points at the disk or memory and ends the node. */
bool RecheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params,
                  kernel::Notifications& notifications, bool fJustCheck)
{
    // Proof of work and merkle root are checked only for a block that is really being connected;
    // one under test may not have them yet.
    if (CheckBlock(block, state, params, !fJustCheck, !fJustCheck)) return true;
    if (state.GetResult() == BlockValidationResult::BLOCK_MUTATED) {
        const bilingual_str message{
            TranslateToBilingual(TranslatableText{"Corrupt block found indicating potential hardware failure."})};
        notifications.fatalErrorOccurred(message);
        return state.MarkError(message.source_text);
    }
    LogError("%s: Consensus::CheckBlock: %s\n", "ConnectBlock", state.Describe());
    return false;
}

/** The coinbase against fees plus subsidy, then the queued script checks,
 *  which always finish; the first failure stays in state. */
void CheckRewardAndScripts(const CBlock& block, BlockValidationState& state, CAmount block_reward,
                           std::optional<CheckQueueSession<CScriptCheck>>& session)
{
    // Judged only while state is valid, since after a failure the fee total may be partial. With
    // fees of 1,000 and a subsidy of 5,000, a coinbase paying 6,000 or less passes and 6,001
    // fails.
    if (state.IsValid() && block.vtx[0]->GetValueOut() > block_reward) {
        state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-amount",
                          strprintf("coinbase pays too much (actual=%d vs limit=%d)", block.vtx[0]->GetValueOut(),
                                    block_reward));
    }
    if (!session) return;
    // Called even if state is already invalid, because queued checks point into data owned by
    // ConnectBlock and must be done before it returns.
    const auto failure{session->Finish()};
    if (failure && state.IsValid()) {
        state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS,
                          strprintf("block-script-verify-flag-failed (%s)", ScriptErrorText(failure->first)),
                          failure->second);
    }
}

//! Milliseconds per input, the coinbase's not counted.
double PerInput(double ms, uint64_t inputs) { return inputs <= 1 ? 0.0 : ms / static_cast<double>(inputs - 1); }

} // namespace

bool Chainstate::ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex,
                              CCoinsViewCache& view, bool fJustCheck)
{
    assert(pindex);
    const uint256 block_hash{block.GetHash()};
    assert(*pindex->phashBlock == block_hash);
    const auto time_start{Clock::now()};
    const Consensus::Params& params{m_chainman.GetConsensus()};
    auto& bench{m_chainman.m_bench};

    if (!RecheckBlock(block, state, params, m_chainman.GetNotifications(), fJustCheck)) return false;

    const uint256 hashPrevBlock{pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{}};
    // The view must stand exactly at the parent; on any other state the block would spend and
    // create the wrong coins.
    assert(hashPrevBlock == view.GetBestBlock());

    // Counted before the outcome is known, so test runs and later rejections enter the averages
    // too. It also makes the divisor in LogStage at least 1.
    ++bench.blocks_connected;
    const int64_t blocks{bench.blocks_connected};

    // The genesis block's outputs were never spendable.
    if (block_hash == params.hashGenesisBlock) {
        // Genesis adds no coins and writes no undo data. Moving the best block is enough for the
        // parent assertion to hold at the next block.
        if (!fJustCheck) view.SetBestBlock(block_hash);
        return true;
    }

    ConnectFlags flags;
    const char* script_check_reason{ScriptCheckReason(m_chainman, *pindex)};
    flags.check_scripts = script_check_reason != nullptr;

    const auto time_sanity{Clock::now()};
    LogStage("Sanity checks", ElapsedNanos(time_start, time_sanity), bench.time_check, blocks);

    // A duplicate does not return here: state turns invalid, the transaction loop is skipped, and
    // the rejection follows after CheckRewardAndScripts.
    if (MustCheckDuplicateOutputs(*pindex, params)) CheckDuplicateOutputs(block, view, state);

    flags.lock_time = BuriedDeploymentActiveAt(*pindex, params, Consensus::DEPLOYMENT_CSV) ? LOCKTIME_VERIFY_SEQUENCE : 0;
    flags.script = GetBlockScriptFlags(*pindex, m_chainman);

    const auto time_forks{Clock::now()};
    LogStage("Fork checks", ElapsedNanos(time_sanity, time_forks), bench.time_forks, blocks);

    LogScriptCheckChange(*this, *pindex, script_check_reason);

    CBlockUndo blockundo;
    // The subtraction cannot wrap, because CheckBlock has already rejected a block without
    // transactions.
    blockundo.vtxundo.reserve(block.vtx.size() - 1);
    // The queued checks point into these; they must outlive the session.
    std::vector<PrecomputedTransactionData> txsdata(block.vtx.size());
    std::optional<CheckQueueSession<CScriptCheck>> session;
    // Without workers there is no session, and CheckInputScripts runs the checks on this thread.
    if (flags.check_scripts && m_chainman.m_script_checks.HasWorkers()) session.emplace(m_chainman.m_script_checks);

    ConnectTotals totals;
    if (state.IsValid()) {
        // The result is not looked at because a failure is held in state, and an open session has
        // to be finished before this method returns in either case.
        ConnectTransactions(m_chainman.m_validation_caches, block, state, *pindex, view, fJustCheck, flags, totals,
                            blockundo, txsdata, session ? &*session : nullptr);
    }

    const int64_t connect_nanos{ElapsedNanos(time_forks, Clock::now())};
    bench.time_connect += connect_nanos;
    const double connect_ms{Millis(connect_nanos)};
    LogDebug(QDLog::BENCH, "      - Connect %u transactions: %.2fms (%.3fms/tx, %.3fms/txin) [%.2fs (%.2fms/blk)]\n",
             static_cast<unsigned>(block.vtx.size()), connect_ms, connect_ms / static_cast<double>(block.vtx.size()),
             PerInput(connect_ms, totals.inputs), bench.time_connect / 1e9,
             Millis(bench.time_connect) / static_cast<double>(blocks));

    CheckRewardAndScripts(block, state, totals.fees + BlockSubsidyAtHeight(pindex->nHeight, params), session);
    if (!state.IsValid()) {
        LogInfo("Block validation error: %s", state.Describe());
        return false;
    }

    const auto time_verify{Clock::now()};
    // Measured from time_forks, so it contains the connect time logged above plus the wait for the
    // queued scripts.
    const int64_t verify_nanos{ElapsedNanos(time_forks, time_verify)};
    bench.time_verify += verify_nanos;
    const double verify_ms{Millis(verify_nanos)};
    LogDebug(QDLog::BENCH, "    - Verify %u txins: %.2fms (%.3fms/txin) [%.2fs (%.2fms/blk)]\n",
             static_cast<unsigned>(totals.inputs <= 1 ? 0 : totals.inputs - 1), verify_ms,
             PerInput(verify_ms, totals.inputs), bench.time_verify / 1e9,
             Millis(bench.time_verify) / static_cast<double>(blocks));

    // A test run ends with the block's coins applied to the view but its best block unmoved, and
    // with no undo data or index change.
    if (fJustCheck) return true;

    // Comes before the index entry is raised, so that a block marked as connected has the undo
    // data needed to disconnect it.
    if (!m_blockman.WriteBlockUndo(blockundo, state, *pindex)) return false;
    const auto time_undo{Clock::now()};
    LogStage("Write undo data", ElapsedNanos(time_verify, time_undo), bench.time_undo, blocks);

    // A block that was connected before and then disconnected keeps this level, and its index
    // entry need not be written again.
    if (!pindex->MeetsValidity(BLOCK_VALID_CONNECTED)) {
        pindex->PromoteValidity(BLOCK_VALID_CONNECTED);
        m_blockman.m_dirty_entries.insert(pindex);
    }
    view.SetBestBlock(block_hash);
    LogStage("Index writing", ElapsedNanos(time_undo, Clock::now()), bench.time_index, blocks);
    return true;
}

// Works backwards because a transaction may spend outputs of an earlier one in the same block.
// Unclean means the walk was completed but some coin did not match; Failed can leave the view half
// changed. A caller that needs exact coins should keep the view only on Ok.
DisconnectResult Chainstate::DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view)
{
    CBlockUndo blockUndo;
    if (!m_blockman.ReadBlockUndo(blockUndo, *pindex)) {
        LogError("DisconnectBlock(): failure reading undo data\n");
        return DisconnectResult::Failed;
    }
    // The coinbase has no undo record: a block of 5 transactions needs exactly 4.
    if (blockUndo.vtxundo.size() + 1 != block.vtx.size()) {
        LogError("DisconnectBlock(): block and undo data inconsistent\n");
        return DisconnectResult::Failed;
    }

    bool clean{true};
    // These blocks' coinbase outputs were overwritten by a later copy, so
    // they are legitimately missing or different.
    const bool enforce{!IsOverwrittenCoinbaseBlock(pindex->GetBlockHash(), pindex->nHeight)};

    for (size_t i = block.vtx.size(); i-- > 0;) {
        const CTransaction& tx{*block.vtx[i]};
        const bool is_coinbase{tx.IsCoinBase()};
        for (uint32_t o = 0; o < tx.vout.size(); ++o) {
            // Unspendable outputs were not stored when the block was connected, so looking for
            // them would make a good block appear unclean.
            if (tx.vout[o].scriptPubKey.IsUnspendable()) continue;
            Coin coin;
            const bool spent{view.SpendCoin(COutPoint{tx.GetHash(), o}, &coin)};
            // The coin must be the one this block created, down to height and coinbase flag;
            // finding some coin at the same outpoint is not enough.
            const bool matches{spent && !coin.IsSpent() && tx.vout[o] == coin.out &&
                               static_cast<int>(coin.nHeight) == pindex->nHeight && coin.IsCoinBase() == is_coinbase};
            if (!matches && (enforce || !is_coinbase)) clean = false;
        }
        if (i == 0) continue;

        CTxUndo& txundo{blockUndo.vtxundo[i - 1]};
        if (txundo.vprevout.size() != tx.vin.size()) {
            LogError("DisconnectBlock(): transaction and undo data inconsistent\n");
            return DisconnectResult::Failed;
        }
        for (size_t j = tx.vin.size(); j-- > 0;) {
            const RestoreResult restored{RestoreInput(std::move(txundo.vprevout[j]), view, tx.vin[j].prevout)};
            if (restored == RestoreResult::Failed) return DisconnectResult::Failed;
            if (restored == RestoreResult::Unclean) clean = false;
        }
    }

    view.SetBestBlock(pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{});
    return clean ? DisconnectResult::Ok : DisconnectResult::Unclean;
}

namespace {

/** The tip line: hash, height, work, transactions, time, progress, cache. */
void AppendFixed(std::string& out, double value, int precision)
{
    char buf[64];
    const auto res{std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, precision)};
    // Work and progress are small; a value too long for the buffer keeps printf's form.
    out.append(buf, res.ec == std::errc{} ? res.ptr : buf);
    if (res.ec != std::errc{}) out += tfm::format("%.*f", precision, value);
}

template <typename Int>
void AppendInt(std::string& out, Int value, int base = 10)
{
    // A 64-bit value in base 10 takes at most 20 characters, sign included.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof(buf), value, base).ptr);
}

/** Written for every connected block, so built by hand rather than through the
 *  formatter; the text is the same as "%s%s: new best=%s height=%d
 *  version=0x%08x log2_work=%f tx=%lu date='%s' progress=%f
 *  cache=%.1fMiB(%utxo)%s\n" gives. */
void UpdateTipLog(const ChainstateManager& chainman, const CCoinsViewCache& coins_tip, const CBlockIndex& tip,
                  const std::string& func_name, const std::string& prefix, const std::string& warning_messages)
{
    std::string line;
    line.reserve(256 + warning_messages.size());
    line += prefix;
    line += func_name;
    line += ": new best=";
    line += tip.GetBlockHash().ToHexString();
    line += " height=";
    AppendInt(line, tip.nHeight);
    line += " version=0x";
    char hex[8];
    const auto end{std::to_chars(hex, hex + sizeof(hex), static_cast<uint32_t>(tip.nVersion), 16).ptr};
    // to_chars writes no leading zeros: version 4 gives one digit and gets 7 zeros, printing
    // 0x00000004. The unsigned cast above keeps a negative version within 8 digits and free of a
    // minus sign.
    line.append(static_cast<size_t>(hex + sizeof(hex) - end), '0');
    line.append(hex, end);
    line += " log2_work=";
    AppendFixed(line, Log2Work(tip), 6);
    line += " tx=";
    AppendInt(line, static_cast<unsigned long>(tip.m_chain_tx_count));
    line += " date='";
    line += FormatIso8601DateTime(tip.GetBlockTime());
    line += "' progress=";
    AppendFixed(line, chainman.GuessVerificationProgress(&tip), 6);
    line += " cache=";
    AppendFixed(line, static_cast<double>(coins_tip.DynamicMemoryUsage()) * (1.0 / (1 << 20)), 1);
    line += "MiB(";
    AppendInt(line, coins_tip.GetCacheSize());
    line += "txo)";
    if (!warning_messages.empty()) {
        line += " warning='";
        line += warning_messages;
        line += '\'';
    }
    line += '\n';
    LogWriteEntry(LogEntry{QDLog::ALL, util::log::Level::Info, /*should_ratelimit=*/false, QDLOG_SOURCE_LOCATION,
                           std::move(line)});
}

} // namespace

void Chainstate::UpdateTip(const CBlockIndex* pindexNew)
{
    const CBlockIndex& tip{*Assert(pindexNew)};
    // A chain state other than the current one logs at heights divisible by 2,000 and leaves the
    // memory pool and the warnings alone.
    if (this != &m_chainman.CurrentChainstate()) {
        if (tip.nHeight % 2000 == 0) UpdateTipLog(m_chainman, CoinsTip(), tip, "UpdateTip", "[background validation] ", "");
        return;
    }
    if (m_mempool) m_mempool->BumpUpdateCounter(1);
    std::vector<std::string> warnings;
    if (!m_chainman.InInitialDownload()) {
        for (const auto& [bit, active] : m_chainman.m_versionbits_cache.UnknownActivations(&tip, m_chainman.GetParams())) {
            const bilingual_str warning{FormatBilingual(TranslatableText{"Unknown new rules activated (versionbit %i)"}, bit)};
            // Rules already active go out as a notification; the others only appear in the tip
            // line.
            if (active) {
                m_chainman.GetNotifications().warningRaised(kernel::KernelWarning::UNKNOWN_NEW_RULES_ACTIVATED, warning);
            } else {
                warnings.push_back(warning.source_text);
            }
        }
    }
    std::string joined;
    for (const std::string& warning : warnings) joined += (joined.empty() ? "" : ", ") + warning;
    UpdateTipLog(m_chainman, CoinsTip(), tip, "UpdateTip", "", joined);
}

// Restores the coins first and moves the chain's tip near the end. Until the view is flushed, a
// false return leaves the coins cache as it was. Genesis cannot be removed, since a parent is
// required. disconnectpool may be null, and the block's transactions are then not queued.
bool Chainstate::DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
{
    CBlockIndex* pindexDelete{m_chain.Tip()};
    assert(pindexDelete);
    assert(pindexDelete->pprev);
    auto pblock{std::make_shared<CBlock>()};
    // Damaged data would put back coins other than the ones the block spent.
    if (const auto read{m_blockman.ReadCheckedBlock(*pblock, *pindexDelete)}; !read) {
        LogError("DisconnectTip(): %s\n", read.error().message);
        if (read.error().damaged) state.MarkError(read.error().message);
        return false;
    }

    const auto time_start{Clock::now()};
    {
        // Only a clean disconnection reaches the coins cache.
        CCoinsViewCache view{&CoinsTip()};
        assert(view.GetBestBlock() == pindexDelete->GetBlockHash());
        // Unclean counts as failure too; the temporary view is then dropped with its changes.
        if (DisconnectBlock(*pblock, pindexDelete, view) != DisconnectResult::Ok) {
            LogError("DisconnectTip(): DisconnectBlock %s failed\n", pindexDelete->GetBlockHash().ToHexString());
            return false;
        }
        view.Flush(/*reallocate=*/false);
    }
    LogDebug(QDLog::BENCH, "- Disconnect block: %.2fms\n", Millis(ElapsedNanos(time_start, Clock::now())));

    // Holders that need blocks above the new tip now need them from the new tip on.
    const int32_t new_tip_height{pindexDelete->nHeight - 1};
    for (auto& [name, hold] : m_blockman.m_prune_holds) {
        if (hold.height_first <= new_tip_height) continue;
        // When block 800 is removed, a hold starting at 805 moves to 799, while one starting at
        // 700 stays.
        hold.height_first = new_tip_height;
        LogDebug(QDLog::PRUNE, "%s prune lock moved back to %d\n", name, new_tip_height);
    }

    if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;

    if (disconnectpool && m_mempool) {
        MutexLockScope pool_lock{m_mempool->cs};
        // What the queue cannot hold leaves the pool with everything that spends it.
        for (const CTransactionRef& evicted : disconnectpool->AddBlockTransactions(pblock->vtx)) {
            m_mempool->removeWithDescendants(*evicted, MemPoolRemovalReason::REORG);
        }
    }

    // Between the flush of the view and this line the coins are one block behind m_chain, so steps
    // in between must not assume that the two agree.
    m_chain.MoveTipTo(*pindexDelete->pprev);
    m_chainman.UpdateIBDStatus();
    UpdateTip(pindexDelete->pprev);
    if (ValidationSignals* signals{m_chainman.m_options.signals}) signals->BlockDisconnected(pblock, pindexDelete);
    return true;
}
