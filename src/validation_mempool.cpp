// Acceptance of transactions and packages into the memory pool, and the pool
// upkeep that follows the chain.

#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <kernel/disconnected_transactions.h>
#include <kernel/mempool_entry.h>
#include <logging/logging.h>
#include <policy/ephemeral_policy.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <policy/truc_policy.h>
#include <serialize.h>
#include <tinyformat/tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validationinterface.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

/** fee_a / size_a > fee_b / size_b, exactly (sizes positive). */
bool RateAbove(CAmount fee_a, int64_t size_a, CAmount fee_b, int64_t size_b)
{
    // Cross-multiplying avoids the rounding of a division: 10/3 against 3/1 gives 10 > 9, so true,
    // where integer division would see 3 on both sides. Equal rates give false. The 128-bit type
    // is needed because a fee near the money supply, about 2.1e15, times a size of 1,000,000 no
    // longer fits 64 bits.
    return static_cast<__int128>(fee_a) * size_b > static_cast<__int128>(fee_b) * size_a;
}

/** The settings of one acceptance request. */
struct ATMPArgs {
    const CChainParams& m_params;
    const int64_t m_time;
    // Set when blocks are disconnected and their transactions return. It turns off the fee floors,
    // the TRUC rules, the spent-dust check and the trimming of the pool, while script and
    // consensus checks still run.
    const bool m_skip_limits;
    // Owned by the caller. PreChecks appends the outpoints that were not in the tip's coin cache
    // before it looked them up, so that the caller can drop them again when the request leaves
    // nothing in the pool.
    std::vector<COutPoint>& m_uncache_list;
    const bool m_test_only;
    // When false, an input already spent by a pool transaction ends the evaluation at once, so no
    // conflict is ever recorded for it.
    const bool m_replacement_allowed;
    const bool m_sibling_eviction_allowed;
    // Set while a package is being submitted. The pool is then not trimmed after a single member,
    // as a parent with a low fee could be trimmed before the child that pays for it is looked at;
    // AcceptPackage trims once at the end.
    const bool m_in_package_submission;
    // Moves the fee floor from the single transaction to the group: PreChecks skips it and
    // AcceptTransactionGroup applies it to the summed fees and sizes.
    const bool m_use_package_feerate;
    // A ceiling set by the submitter, not a pool rule. Without a value there is no ceiling.
    const std::optional<FeeRate> m_max_client_feerate;

    static ATMPArgs ForSingle(const CChainParams& params, int64_t time, bool skip_limits,
                              std::vector<COutPoint>& uncache, bool test_only)
    {
        // The values are positional and follow the order of the fields, so a new field must be
        // added at the same place in all four factories. Here replacement and sibling eviction are
        // allowed, and the transaction must meet the fee floors by itself.
        return ATMPArgs{params, time, skip_limits, uncache, test_only, true, true, false, false, std::nullopt};
    }
    static ATMPArgs ForPackageTest(const CChainParams& params, int64_t time, std::vector<COutPoint>& uncache)
    {
        // With replacement and sibling eviction both off, a tested package can't gather conflicts,
        // so the package replacement checks are not reached. Each member must also meet the fee
        // floors on its own.
        return ATMPArgs{params, time, false, uncache, true, false, false, false, false, std::nullopt};
    }
    static ATMPArgs ForPackage(const CChainParams& params, int64_t time, std::vector<COutPoint>& uncache,
                               const std::optional<FeeRate>& max_client_feerate)
    {
        // Sibling eviction is off for the group, while the package fee rate is on, which lets a
        // child pay for its parents.
        return ATMPArgs{params, time, false, uncache, false, true, false, true, true, max_client_feerate};
    }
    static ATMPArgs ForPackageMember(const ATMPArgs& package_args)
    {
        // A package member tried alone is judged by its own fee, and sibling eviction is allowed
        // again. The package submission flag is carried over, which keeps the pool from being
        // trimmed between members.
        return ATMPArgs{package_args.m_params, package_args.m_time, false, package_args.m_uncache_list,
                        package_args.m_test_only, true, true, package_args.m_in_package_submission, false,
                        package_args.m_max_client_feerate};
    }
};

/** The evaluator of one request over one pool and chain state. Every
 *  operation but the constructor needs cs_main and the pool's lock. */
class MemPoolAccept
{
public:
    // The coin cache starts on the empty view and is tied to the pool view just for the lookups in
    // PreChecks. Taking the address of m_null_view here is fine although it is declared later,
    // since the address is merely stored.
    MemPoolAccept(CTxMemPool& pool, Chainstate& active_chainstate)
        : m_pool{pool},
          m_view{&m_null_view},
          m_pool_view{&active_chainstate.CoinsTip(), pool},
          m_active_chainstate{active_chainstate}
    {
    }

    MempoolAcceptResult AcceptSingleTransactionInternal(const CTransactionRef& ptx, ATMPArgs& args);
    PackageMempoolAcceptResult AcceptTransactionGroup(const std::vector<CTransactionRef>& txns, ATMPArgs& args);
    PackageMempoolAcceptResult AcceptPackage(const TxPackage& package, ATMPArgs& args);
    void ResetPackageState();

private:
    /** What is learnt of one transaction under evaluation. */
    struct Workspace {
        // Both the transaction pointer and the id are kept as references, so the caller's
        // CTransactionRef must outlive the workspace. AcceptTransactionGroup meets this by
        // building workspaces from the vector it was given.
        explicit Workspace(const CTransactionRef& ptx) : m_ptx{ptx}, m_txid{ptx->GetHash()} {}
        // Ids of the pool transactions that this one would push out directly: those spending the
        // same inputs, plus a TRUC sibling if one is to be evicted. Descendants are not in here;
        // they are gathered in the replacement checks.
        std::set<Txid> m_conflict_txids;
        EntrySet m_conflict_entries;
        //! In txid order.
        std::vector<const CTxMemPoolEntry*> m_parent_entries;
        // The entry as staged in the shared change set, which owns it. Null until PreChecks has
        // staged it.
        CTxMemPoolEntry* m_staged{nullptr};
        bool m_evicts_sibling{false};
        int64_t m_virtual_size{0};
        CAmount m_base_fee{0};
        // The base fee plus the adjustment the pool holds for this transaction. Fee floors,
        // replacement and fee rates use this figure, while results report the base fee.
        CAmount m_modified_fee{0};
        // Holds the rate of the whole group once AcceptTransactionGroup has worked it out; until
        // then a rate of zero.
        FeeRate m_group_feerate{0, 1000};
        const CTransactionRef& m_ptx;
        const Txid& m_txid;
        TxValidationState m_tx_state;
        // Shared by the policy and the consensus script checks, so that data hashed for the first
        // run can serve the second.
        PrecomputedTransactionData m_sighash_cache;
    };

    /** State spanning the transactions evaluated together. */
    struct PackageScratch {
        CAmount m_group_fees{0};
        int64_t m_group_vsize{0};
        // Raised by any transaction with a conflict and then kept for the whole group, so one
        // conflicting member sends all of them through the replacement checks.
        bool m_has_conflicts{false};
        std::list<CTransactionRef> m_replaced_txs;
        // Opened by the first PreChecks and shared by the transactions of the group. Until Commit
        // the pool itself is unchanged; dropping the set abandons what was staged.
        std::unique_ptr<CTxMemPool::ChangeSet> m_changes;
        // Fees and sizes of everything to be evicted, descendants included. They are added up
        // rather than assigned, so they must be zero when an evaluation starts, which
        // ResetPackageState sees to.
        CAmount m_conflict_fees{0};
        uint64_t m_conflict_vsize{0};
    };

    bool PreChecks(ATMPArgs& args, Workspace& ws);
    bool CheckMinimumFeeRate(int64_t size, CAmount fee, TxValidationState& state);
    bool CheckReplacement(Workspace& ws);
    bool PolicyScriptChecks(const ATMPArgs& args, Workspace& ws);
    bool ConsensusScriptChecks(const ATMPArgs& args, Workspace& ws);
    void FinalizeSubpackage(const ATMPArgs& args);
    bool PackageRBFChecks(const std::vector<CTransactionRef>& txns, std::vector<Workspace>& workspaces,
                          int64_t total_vsize, PackageValidationState& package_state);
    bool SubmitPackage(const ATMPArgs& args, std::vector<Workspace>& workspaces, PackageValidationState& package_state,
                       std::map<Wtxid, MempoolAcceptResult>& results);
    PackageMempoolAcceptResult EvaluateSubpackage(const std::vector<CTransactionRef>& subpackage, ATMPArgs& args);
    void DropTemporaryCoins();
    void PublishAdded(const Workspace& ws, const ATMPArgs& args);
    //! The fee rate a transaction of the group is judged by, and the transactions behind it.
    std::pair<FeeRate, std::vector<Wtxid>> FeerateUsed(const ATMPArgs& args, const Workspace& ws,
                                                       const std::vector<Wtxid>& all_wtxids) const;

    CTxMemPool& m_pool;
    CCoinsViewCache m_view;
    CCoinsViewMemPool m_pool_view;
    CCoinsView m_null_view;
    Chainstate& m_active_chainstate;
    PackageScratch m_scratch;
};

// Runs the checks that need no scripts, cheap ones first, and fills the workspace as it goes:
// conflicts, coins, fees, staged entry, parents. On failure the reason is in ws.m_tx_state. A
// staged entry may remain after a failure, so the caller has to end with ResetPackageState.
bool MemPoolAccept::PreChecks(ATMPArgs& args, Workspace& ws)
{
    const CTransactionRef& ptx{ws.m_ptx};
    const CTransaction& tx{*ptx};
    const Txid& txid{ws.m_txid};
    TxValidationState& state{ws.m_tx_state};
    const kernel::MemPoolOptions& opts{m_pool.Options()};
    CCoinsViewCache& coins_cache{m_active_chainstate.CoinsTip()};
    CBlockIndex* tip{m_active_chainstate.m_chain.Tip()};
    // The checks below measure against the block after the tip, so the chain must have at least
    // its genesis block.
    Assert(tip != nullptr);

    if (!CheckTransactionSanity(tx, state)) return false;
    // A coinbase is valid only as part of a block, so it can't wait in the pool.
    if (tx.IsCoinBase()) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "coinbase");

    std::string reason;
    if (opts.standard_only &&
        !CheckTransactionStandard(tx, opts.datacarrier_max_bytes, opts.allow_bare_multisig, opts.dust_feerate, reason)) {
        return state.MarkInvalid(TxValidationResult::TX_NONSTANDARD, reason);
    }
    if (GetSerializeSize(TX_NO_WITNESS(tx)) < STANDARD_TX_NONWITNESS_SIZE_MIN) {
        return state.MarkInvalid(TxValidationResult::TX_NONSTANDARD, "tx-size-small");
    }
    if (!IsFinalAtNextBlock(tip, tx)) return state.MarkInvalid(TxValidationResult::TX_SPEND_TOO_EARLY, "non-final");
    // The witness hash is tested first to tell an identical transaction from one with the same
    // txid but another witness. Both are refused, with different reasons.
    if (m_pool.exists(tx.GetWitnessHash())) {
        return state.MarkInvalid(TxValidationResult::TX_ALREADY_KNOWN, "txn-already-in-mempool");
    }
    if (m_pool.exists(txid)) {
        return state.MarkInvalid(TxValidationResult::TX_ALREADY_KNOWN, "txn-same-nonwitness-data-in-mempool");
    }

    // The ids go into a set, so a pool transaction that spends several of the same inputs counts
    // as one conflict.
    for (const CTxIn& txin : tx.vin) {
        if (const CTransaction* spender{m_pool.SpenderOf(txin.prevout)}) {
            if (!args.m_replacement_allowed) {
                return state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "bip125-replacement-disallowed");
            }
            ws.m_conflict_txids.insert(spender->GetHash());
        }
    }

    // Through this backend the lookups see the chain tip, the pool and the outputs of package
    // members already checked. Each coin found is kept in m_view and stays there after the backend
    // is detached.
    m_view.SetBackend(m_pool_view);
    for (const CTxIn& txin : tx.vin) {
        // This must come before HaveCoin, because that lookup may itself load the coin into the
        // tip's cache, after which a freshly loaded coin could not be told from one that was there
        // already.
        if (!coins_cache.HaveCoinInCache(txin.prevout)) args.m_uncache_list.push_back(txin.prevout);
        if (!m_view.HaveCoin(txin.prevout)) {
            // If an output of this very transaction is in the tip's cache, the transaction has
            // been confirmed, which explains its spent inputs. Just the cache is searched, so a
            // miss proves nothing and the plain missing-inputs answer follows.
            for (uint32_t i = 0; i < tx.vout.size(); ++i) {
                if (coins_cache.HaveCoinInCache(COutPoint{txid, i})) {
                    m_view.SetBackend(m_null_view);
                    return state.MarkInvalid(TxValidationResult::TX_ALREADY_KNOWN, "txn-already-known");
                }
            }
            m_view.SetBackend(m_null_view);
            return state.MarkInvalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
        }
    }
    // From here on only the coins already fetched are visible.
    const uint256 best_block{m_view.GetBestBlock()};
    m_view.SetBackend(m_null_view);
    Assert(best_block == tip->GetBlockHash());

    // Relative lock times are computed from the coins in m_view, including those of pool parents.
    // The points are stored with the entry so that a reorganisation can test them again without a
    // new computation.
    const std::optional<LockPoints> lock_points{CalculateLockPointsAtTip(tip, m_view, tx)};
    if (!lock_points ||
        !SequenceLocksPassAtTip(tip, LockPair{lock_points->required_height, lock_points->required_time})) {
        return state.MarkInvalid(TxValidationResult::TX_SPEND_TOO_EARLY, "non-BIP68-final");
    }

    // The transaction can be mined in the next block at the earliest, so its inputs are judged at
    // that height. The call also writes the base fee, inputs minus outputs, into the workspace.
    const int spend_height{m_active_chainstate.m_chain.Height() + 1};
    if (!CheckTxInputs(tx, state, m_view, spend_height, ws.m_base_fee)) return false;

    if (opts.standard_only && !CheckInputsStandard(tx, m_view)) {
        return state.MarkInvalid(TxValidationResult::TX_NONSTANDARD_INPUTS, "bad-txns-nonstandard-inputs");
    }
    if (tx.HasWitnessData() && opts.standard_only && !CheckWitnessStandard(tx, m_view)) {
        return state.MarkInvalid(TxValidationResult::TX_WITNESS_ALTERED, "bad-witness-nonstandard");
    }

    const int64_t sigops_cost{ComputeTransactionSigOpCost(tx, m_view, STANDARD_POLICY_SCRIPT_FLAGS)};
    // Remembered in the entry so that RemoveAfterReorg has to look at coinbase maturity for just
    // these entries.
    bool spends_coinbase{false};
    for (const CTxIn& txin : tx.vin) {
        if (m_view.AccessCoinRef(txin.prevout).IsCoinBase()) {
            spends_coinbase = true;
            break;
        }
    }

    // The second and later members of a group find the set already open and stage into it, so that
    // cluster limits and evictions are judged for the group as a whole.
    if (!m_scratch.m_changes) m_scratch.m_changes = m_pool.OpenChangeSet();
    // Entries added without limits, as on return from a disconnected block, get sequence 0 in
    // place of the pool's current number.
    const uint64_t sequence{args.m_skip_limits ? 0 : m_pool.GetSequence()};
    ws.m_staged = &m_scratch.m_changes->StageEntry(ptx, ws.m_base_fee, args.m_time,
                                                    static_cast<uint32_t>(m_active_chainstate.m_chain.Height()),
                                                    sequence, spends_coinbase, sigops_cost, *lock_points);
    // Fee and size are read back from the staged entry, not taken from the base fee, because the
    // entry also holds the fee adjustment and the size as adjusted for signature operations.
    ws.m_modified_fee = ws.m_staged->GetModifiedFee();
    ws.m_virtual_size = ws.m_staged->GetTxSize();

    if (opts.standard_only &&
        !CheckEphemeralDustFee(tx, opts.dust_feerate, ws.m_base_fee, ws.m_modified_fee, state)) {
        return false;
    }
    if (sigops_cost > STANDARD_TX_SIGOPS_COST_LIMIT) {
        return state.MarkInvalid(TxValidationResult::TX_NONSTANDARD, "bad-txns-too-many-sigops",
                                 strprintf("%d", sigops_cost));
    }
    if (!args.m_skip_limits && !args.m_use_package_feerate &&
        !CheckMinimumFeeRate(ws.m_virtual_size, ws.m_modified_fee, state)) {
        return false;
    }

    // Turns the ids into entries while they are certain to be in the pool: the lock has been held
    // since the ids were gathered.
    ws.m_conflict_entries = m_pool.FindIterators(ws.m_conflict_txids);
    const EntrySet parents{m_pool.InPoolParents(*ws.m_staged)};
    ws.m_parent_entries.assign(parents.begin(), parents.end());

    // Without limits the TRUC rules are skipped, but the conflict flag must still be set before
    // leaving, or a conflicting transaction would be added without its rivals being evicted.
    if (args.m_skip_limits) {
        m_scratch.m_has_conflicts |= !ws.m_conflict_txids.empty();
        return true;
    }

    // A returned error may name a sibling: a pool transaction whose eviction would cure the
    // violation. It is then treated like a conflict, though the two share no input, and must be
    // outbid in CheckReplacement.
    if (const auto truc_error{CheckTrucSingle(m_pool, ptx, ws.m_parent_entries, ws.m_conflict_txids,
                                              ws.m_virtual_size)}) {
        const auto& [message, sibling]{*truc_error};
        if (args.m_sibling_eviction_allowed && sibling) {
            const CTxMemPoolEntry* sibling_entry{m_pool.GetEntry(sibling->GetHash())};
            Assert(sibling_entry != nullptr);
            ws.m_conflict_txids.insert(sibling->GetHash());
            ws.m_conflict_entries.insert(sibling_entry);
            ws.m_evicts_sibling = true;
        } else {
            return state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "TRUC-violation", message);
        }
    }

    // Set after the TRUC check so that an eviction of a sibling alone, with no double spend, also
    // leads to the replacement checks.
    m_scratch.m_has_conflicts |= !ws.m_conflict_txids.empty();
    return true;
}

// Works for one transaction or a whole group, as the caller passes the summed size and fee. With a
// relay floor of 1000 per 1000 bytes and a size of 200, the fee must be at least 200; 199 is
// refused. Both failures are of the kind that a package may still cure.
bool MemPoolAccept::CheckMinimumFeeRate(int64_t size, CAmount fee, TxValidationState& state)
{
    const kernel::MemPoolOptions& opts{m_pool.Options()};
    const int32_t vsize{static_cast<int32_t>(size)};
    // The pool's own floor moves with how full it is. At 0 it is skipped, but the relay floor
    // below is always compared, so a negative modified fee fails even when both floors are 0.
    const CAmount pool_floor{m_pool.CurrentMinFeeRate(opts.max_pool_bytes).FeeForSize(vsize)};
    if (pool_floor > 0 && fee < pool_floor) {
        return state.MarkInvalid(TxValidationResult::TX_FEE_RETRY, "mempool min fee not met",
                                 strprintf("%d < %d", fee, pool_floor));
    }
    const CAmount relay_floor{opts.relay_floor_feerate.FeeForSize(vsize)};
    if (fee < relay_floor) {
        return state.MarkInvalid(TxValidationResult::TX_FEE_RETRY, "min relay fee not met",
                                 strprintf("%d < %d", fee, relay_floor));
    }
    return true;
}

// Decides whether a single transaction may push out its conflicts, and stages their eviction. It
// relies on PreChecks having staged the new entry, since the cluster and diagram checks look at
// the change set with both sides in it.
bool MemPoolAccept::CheckReplacement(Workspace& ws)
{
    TxValidationState& state{ws.m_tx_state};
    const std::string suffix{ws.m_evicts_sibling ? " (including sibling eviction)" : ""};
    // Filled with the direct conflicts and their descendants, which can't stay once a transaction
    // they build on is gone. It is a set, so an entry reached by two paths is paid for once.
    EntrySet all_conflicts;
    if (const auto error{CollectReplacementConflicts(*ws.m_ptx, m_pool, ws.m_conflict_entries, all_conflicts)}) {
        return state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "too many potential replacements" + suffix, *error);
    }
    for (const CTxMemPoolEntry* entry : all_conflicts) {
        m_scratch.m_conflict_fees += entry->GetModifiedFee();
        m_scratch.m_conflict_vsize += entry->GetTxSize();
    }
    if (const auto error{CheckReplacementFees(m_scratch.m_conflict_fees, ws.m_modified_fee,
                                              static_cast<int32_t>(ws.m_virtual_size),
                                              m_pool.Options().incremental_feerate, ws.m_txid)}) {
        return state.MarkInvalid(TxValidationResult::TX_FEE_RETRY, "insufficient fee" + suffix, *error);
    }
    // The evictions must be staged before the two checks below. Otherwise the limits would be
    // measured on clusters that still hold the transactions about to leave, and the diagrams would
    // compare the wrong pools.
    for (const CTxMemPoolEntry* entry : all_conflicts) m_scratch.m_changes->StageEviction(*entry);
    if (!m_scratch.m_changes->WithinClusterLimits()) {
        return state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "too-large-cluster");
    }
    if (const auto failure{CheckDiagramImprovement(*m_scratch.m_changes)}) {
        // Only the text of the failure is passed on, with a code that lets a package try again
        // with a higher combined fee.
        return state.MarkInvalid(TxValidationResult::TX_FEE_RETRY, "replacement-failed", failure->second);
    }
    return true;
}

// Runs the scripts with the given flags and stores a full success in the script cache, where block
// validation can find it. That is why it first proves that each coin in the view equals the one in
// the pool or at the tip: a cached success for a wrong coin would carry over to the block.
bool CheckInputsAgainstPoolAndTip(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& view,
                                  const CTxMemPool& pool, script_verify_flags flags,
                                  PrecomputedTransactionData& txdata, CCoinsViewCache& coins_tip,
                                  ValidationCache& validation_cache)
{
    Assert(!tx.IsCoinBase());
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin{view.AccessCoinRef(txin.prevout)};
        // A missing or spent coin ends the check without marking the state, so the caller sees
        // false with no reason set.
        if (coin.IsSpent()) return false;
        // The coins came from the pool or the tip and nothing has moved since.
        if (const CTransactionRef parent{pool.get(txin.prevout.hash)}) {
            Assert(parent->GetHash() == txin.prevout.hash);
            Assert(parent->vout.size() > txin.prevout.n);
            Assert(parent->vout[txin.prevout.n] == coin.out);
        } else {
            const Coin& tip_coin{coins_tip.AccessCoinRef(txin.prevout)};
            Assert(!tip_coin.IsSpent());
            Assert(tip_coin.out == coin.out);
        }
    }
    return CheckInputScripts(tx, state, view, flags, /*cacheSigStore=*/true, /*cacheFullScriptStore=*/true, txdata,
                             validation_cache);
}

// Checks the scripts under the relay flags, which are stricter than those of a block. Signature
// results are cached, but not the success of the whole transaction, which ConsensusScriptChecks
// stores under the flags blocks use.
bool MemPoolAccept::PolicyScriptChecks(const ATMPArgs&, Workspace& ws)
{
    const CTransaction& tx{*ws.m_ptx};
    TxValidationState& state{ws.m_tx_state};
    if (CheckInputScripts(tx, state, m_view, STANDARD_POLICY_SCRIPT_FLAGS, /*cacheSigStore=*/true,
                          /*cacheFullScriptStore=*/false, ws.m_sighash_cache,
                          m_active_chainstate.m_chainman.m_validation_caches)) {
        return true;
    }
    // A spend of a witness output with no witness at all may have lost it on the way, so the
    // failure gets its own code. Reason and debug text are copied out first, because MarkInvalid
    // writes to the same state they are read from.
    if (!tx.HasWitnessData() && MayHaveStrippedWitness(tx, m_view)) {
        const std::string reason{state.GetRejectReason()};
        const std::string debug{state.GetDebugMessage()};
        state.MarkInvalid(TxValidationResult::TX_WITNESS_REMOVED, reason, debug);
    }
    return false;
}

// Repeats the script check with the flags of the current tip. As the relay flags are meant to
// include these, a failure here after a pass in PolicyScriptChecks points to an error in the
// program, hence the log text.
bool MemPoolAccept::ConsensusScriptChecks(const ATMPArgs&, Workspace& ws)
{
    const CBlockIndex* tip{m_active_chainstate.m_chain.Tip()};
    const script_verify_flags flags{GetBlockScriptFlags(*tip, m_active_chainstate.m_chainman)};
    if (!CheckInputsAgainstPoolAndTip(*ws.m_ptx, ws.m_tx_state, m_view, m_pool, flags, ws.m_sighash_cache,
                                      m_active_chainstate.CoinsTip(),
                                      m_active_chainstate.m_chainman.m_validation_caches)) {
        LogError("BUG! PLEASE REPORT THIS! CheckInputScripts failed against latest-block but not STANDARD flags %s, %s",
                 ws.m_txid.ToHexString(), ws.m_tx_state.Describe());
        return false;
    }
    return true;
}

// Writes the staged additions and evictions to the pool in one step. The replaced transactions are
// logged and kept first, since their entries can't be relied on once Commit has removed them.
void MemPoolAccept::FinalizeSubpackage(const ATMPArgs&)
{
    CTxMemPool::ChangeSet& changes{*m_scratch.m_changes};
    const auto& added{changes.StagedEntries()};
    for (const CTxMemPoolEntry* replaced : changes.StagedRemovals()) {
        std::string line{strprintf("replacing mempool tx %s (wtxid=%s, fees=%s, vsize=%s). ",
                                   replaced->GetTx().GetHash().ToHexString(),
                                   replaced->GetTx().GetWitnessHash().ToHexString(), replaced->GetFee(),
                                   replaced->GetTxSize())};
        // One staged entry is named directly. For more, the line gives the hash of the package,
        // together with the group's summed fee and size.
        if (added.size() == 1) {
            const CTransaction& tx{added.front()->GetTx()};
            line += strprintf("New tx %s (wtxid=%s, fees=%s, vsize=%s)", tx.GetHash().ToHexString(),
                              tx.GetWitnessHash().ToHexString(), m_scratch.m_group_fees, m_scratch.m_group_vsize);
        } else {
            TxPackage package;
            for (const CTxMemPoolEntry* entry : added) package.push_back(entry->GetSharedTx());
            line += strprintf("New package %s with %lu txs, fees=%s, vsize=%s", ComputePackageHash(package).ToHexString(),
                              added.size(), m_scratch.m_group_fees, m_scratch.m_group_vsize);
        }
        LogDebug(QDLog::MEMPOOL, "%s\n", line);
        // Sharing ownership keeps the transaction alive after its entry has gone, so that the
        // result can hand it to the caller.
        m_scratch.m_replaced_txs.push_back(replaced->GetSharedTx());
    }
    changes.Commit();
    // The set is spent once committed. Clearing the pointer lets later code, such as the failure
    // path of SubmitPackage, open a new one.
    m_scratch.m_changes.reset();
}

// Must run after the commit, and after any trimming, because it looks the entry up in the pool and
// asserts that it is there. Without registered signals it does nothing.
void MemPoolAccept::PublishAdded(const Workspace& ws, const ATMPArgs& args)
{
    ValidationSignals* signals{m_pool.Options().signals};
    if (!signals) return;
    const CTxMemPoolEntry* entry{m_pool.FindIterator(ws.m_txid)};
    Assert(entry != nullptr);
    const NewMempoolTransactionInfo info{
        .m_tx = ws.m_ptx,
        .m_base_fee = ws.m_base_fee,
        .m_virtual_size = static_cast<int32_t>(ws.m_virtual_size),
        .m_arrival_height = entry->GetHeight(),
        .m_skip_limits = args.m_skip_limits,
        .m_in_package_submission = args.m_in_package_submission,
        .m_chain_current = m_active_chainstate.TipIsCurrentForFees(),
        .m_no_pool_parents = m_pool.SpendsNothingInPool(*ws.m_ptx),
    };
    // Each announcement takes a sequence number from the pool, which puts additions in an order
    // listeners can follow.
    signals->TransactionAddedToMempool(info, m_pool.NextSequence());
}

// Takes one transaction through all stages: PreChecks, replacement, cluster limits, fee ceiling,
// dust, both script checks, then commit, trimming and the signal. Until the commit the pool is
// unchanged, so each earlier return leaves it as it was. The caller has to call ResetPackageState
// afterwards on every path.
MempoolAcceptResult MemPoolAccept::AcceptSingleTransactionInternal(const CTransactionRef& ptx, ATMPArgs& args)
{
    Workspace ws{ptx};
    const std::vector<Wtxid> wtxids{ptx->GetWitnessHash()};
    // Failures that a higher fee could cure also carry the fee rate and the hash it was computed
    // from; others carry just the state. It is evaluated when called, so it sees the fee and size
    // PreChecks filled in.
    const auto fee_failure{[&] {
        if (ws.m_tx_state.GetResult() == TxValidationResult::TX_FEE_RETRY) {
            return MempoolAcceptResult::RejectedForFee(ws.m_tx_state,
                                                       FeeRate{ws.m_modified_fee, static_cast<int32_t>(ws.m_virtual_size)},
                                                       wtxids);
        }
        return MempoolAcceptResult::Rejected(ws.m_tx_state);
    }};

    if (!PreChecks(args, ws)) return fee_failure();
    if (m_scratch.m_has_conflicts && !CheckReplacement(ws)) return fee_failure();
    // This also covers transactions without conflicts, for which CheckReplacement and its own
    // limit check were not run.
    if (!m_scratch.m_changes->WithinClusterLimits()) {
        ws.m_tx_state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "too-large-cluster");
        return MempoolAcceptResult::Rejected(ws.m_tx_state);
    }
    if (!ws.m_conflict_txids.empty()) {
        // A transaction can't both replace another and build on it: evicting the conflict would
        // take away its own input. The ancestors are taken from the change set, where the new
        // entry is already linked.
        if (const auto error{CheckAncestorsNotConflicting(m_scratch.m_changes->AncestorsOfStaged(*ws.m_staged),
                                                          ws.m_conflict_txids, ws.m_txid)}) {
            ws.m_tx_state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx", *error);
            return MempoolAcceptResult::Rejected(ws.m_tx_state);
        }
    }
    m_scratch.m_group_vsize = ws.m_virtual_size;
    m_scratch.m_group_fees = ws.m_modified_fee;

    // Compared exactly. With a ceiling of 10000 per 1000 and a size of 100, a fee of 1000 gives
    // 1,000,000 on both sides and passes; 1001 gives 1,001,000 and is refused.
    if (args.m_max_client_feerate &&
        RateAbove(ws.m_modified_fee, ws.m_virtual_size, args.m_max_client_feerate->FeePerThousand(), 1000)) {
        ws.m_tx_state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "max feerate exceeded");
        return MempoolAcceptResult::Rejected(ws.m_tx_state);
    }
    if (!args.m_skip_limits && m_pool.Options().standard_only) {
        // Needed for the call, but not read: with a single transaction it is clear which one
        // failed.
        Wtxid dummy_wtxid;
        if (!CheckEphemeralDustSpent(TxPackage{ptx}, m_pool.Options().dust_feerate, m_pool, ws.m_tx_state,
                                     dummy_wtxid)) {
            return MempoolAcceptResult::Rejected(ws.m_tx_state);
        }
    }
    if (!PolicyScriptChecks(args, ws)) return MempoolAcceptResult::Rejected(ws.m_tx_state);
    // Can run before the commit here, as a lone transaction has its parents in the pool or at the
    // tip already.
    if (!ConsensusScriptChecks(args, ws)) return MempoolAcceptResult::Rejected(ws.m_tx_state);

    const FeeRate feerate_used{ws.m_modified_fee, static_cast<int32_t>(ws.m_virtual_size)};
    // A test stops here with the verdict but without touching the pool. The staged changes are
    // dropped later by ResetPackageState.
    if (args.m_test_only) {
        return MempoolAcceptResult::Accepted(std::move(m_scratch.m_replaced_txs), ws.m_virtual_size, ws.m_base_fee,
                                             feerate_used, wtxids);
    }

    FinalizeSubpackage(args);

    if (!args.m_in_package_submission && !args.m_skip_limits) {
        // Trimming may throw out the transaction just added if it is among the worst paying, so
        // its presence is tested again and "mempool full" is returned. The coins taken from the
        // pool are dropped too, as they may belong to entries that have gone.
        LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());
        DropTemporaryCoins();
        if (!m_pool.exists(ws.m_txid)) {
            ws.m_tx_state.MarkInvalid(TxValidationResult::TX_FEE_RETRY, "mempool full");
            return MempoolAcceptResult::RejectedForFee(ws.m_tx_state, feerate_used, wtxids);
        }
    }

    PublishAdded(ws, args);

    if (!m_scratch.m_replaced_txs.empty()) {
        LogDebug(QDLog::MEMPOOL,
                 "replaced %u mempool transactions with 1 new transaction for %s additional fees, %d delta bytes\n",
                 m_scratch.m_replaced_txs.size(), ws.m_modified_fee - m_scratch.m_conflict_fees,
                 ws.m_virtual_size - static_cast<int64_t>(m_scratch.m_conflict_vsize));
    }
    return MempoolAcceptResult::Accepted(std::move(m_scratch.m_replaced_txs), ws.m_virtual_size, ws.m_base_fee,
                                         feerate_used, wtxids);
}

// Coins of pool or package transactions lose their meaning when the pool changes, so they are
// removed from m_view. Coins of the chain tip stay cached for the next subpackage. The list is
// read before the view behind it is cleared.
void MemPoolAccept::DropTemporaryCoins()
{
    for (const COutPoint& outpoint : m_pool_view.GetNonBaseCoins()) m_view.Uncache(outpoint);
    m_pool_view.ClearPackageOutputs();
}

// Brings the evaluator back to an empty state between subpackages and before the pool lock is
// released. Dropping the change set abandons whatever was staged but not committed, which is how
// failed evaluations and tests are undone.
void MemPoolAccept::ResetPackageState()
{
    m_scratch.m_group_fees = 0;
    m_scratch.m_group_vsize = 0;
    m_scratch.m_has_conflicts = false;
    std::list<CTransactionRef> old_replaced;
    old_replaced.swap(m_scratch.m_replaced_txs);
    m_scratch.m_changes.reset();
    m_scratch.m_conflict_fees = 0;
    m_scratch.m_conflict_vsize = 0;
    old_replaced.clear();
    DropTemporaryCoins();
}

// Packages.

std::pair<FeeRate, std::vector<Wtxid>> MemPoolAccept::FeerateUsed(const ATMPArgs& args, const Workspace& ws,
                                                                  const std::vector<Wtxid>& all_wtxids) const
{
    // With the package rate, the result names all members, as each of them was judged by the same
    // combined fee and size. Otherwise it names just the transaction itself.
    if (args.m_use_package_feerate) return {ws.m_group_feerate, all_wtxids};
    return {FeeRate{ws.m_modified_fee, static_cast<int32_t>(ws.m_virtual_size)}, {ws.m_ptx->GetWitnessHash()}};
}

// The package form of CheckReplacement, in which the combined fee of parent and child pays for all
// evictions. It covers one parent with one child and nothing else. Failures are recorded for the
// package, not for a single member.
bool MemPoolAccept::PackageRBFChecks(const std::vector<CTransactionRef>& txns, std::vector<Workspace>& workspaces,
                                     int64_t total_vsize, PackageValidationState& package_state)
{
    Assert(txns.size() == workspaces.size());
    for (const CTransactionRef& tx : txns) Assert(!m_pool.exists(tx->GetHash()));
    const auto fail{[&](const std::string& reason, const std::string& debug = "") {
        return package_state.MarkInvalid(PackageValidationCode::PACKAGE_POLICY, reason, debug);
    }};
    if (txns.size() != 2 || !IsChildAndParents(txns)) {
        return fail("package RBF failed: package must be 1-parent-1-child");
    }
    // With no ancestors in the pool, the new transactions form a cluster of just the two, apart
    // from what is already there.
    for (const Workspace& ws : workspaces) {
        if (!ws.m_parent_entries.empty()) return fail("package RBF failed: new transaction cannot have mempool ancestors");
    }
    EntrySet direct_conflicts;
    // Merged into one set, so that an entry in conflict with both parent and child is counted once
    // in the fees to be outbid.
    for (const Workspace& ws : workspaces) direct_conflicts.insert(ws.m_conflict_entries.begin(), ws.m_conflict_entries.end());

    const Workspace& parent_ws{workspaces.front()};
    const Workspace& child_ws{workspaces.back()};
    EntrySet all_conflicts;
    if (const auto error{CollectReplacementConflicts(*child_ws.m_ptx, m_pool, direct_conflicts, all_conflicts)}) {
        return fail("package RBF failed: too many potential replacements", *error);
    }
    for (const CTxMemPoolEntry* entry : all_conflicts) {
        m_scratch.m_changes->StageEviction(*entry);
        m_scratch.m_conflict_fees += entry->GetModifiedFee();
        m_scratch.m_conflict_vsize += entry->GetTxSize();
    }
    if (const auto error{CheckReplacementFees(m_scratch.m_conflict_fees, m_scratch.m_group_fees,
                                              static_cast<int32_t>(total_vsize), m_pool.Options().incremental_feerate,
                                              child_ws.m_txid)}) {
        return fail("package RBF failed: insufficient anti-DoS fees", *error);
    }
    // The child must lift the parent, not lean on it. With 1200 over 400 for the package and 200
    // over 200 for the parent, 240,000 > 80,000 passes. If the parent's rate is equal or higher,
    // the package is refused.
    if (!RateAbove(m_scratch.m_group_fees, m_scratch.m_group_vsize, parent_ws.m_modified_fee, parent_ws.m_virtual_size)) {
        const FeeRate package_rate{m_scratch.m_group_fees, static_cast<int32_t>(m_scratch.m_group_vsize)};
        const FeeRate parent_rate{parent_ws.m_modified_fee, static_cast<int32_t>(parent_ws.m_virtual_size)};
        return fail("package RBF failed: package feerate is less than or equal to parent feerate",
                    strprintf("package feerate %s <= parent feerate is %s", package_rate.ToString(),
                              parent_rate.ToString()));
    }
    if (!m_scratch.m_changes->WithinClusterLimits()) return fail("too-large-cluster");
    if (const auto failure{CheckDiagramImprovement(*m_scratch.m_changes)}) {
        return fail("package RBF failed: " + failure->second);
    }
    LogDebug(QDLog::TXPACKAGES,
             "package RBF checks passed: parent %s (wtxid=%s), child %s (wtxid=%s), package hash (%s)\n",
             txns.front()->GetHash().ToHexString(), txns.front()->GetWitnessHash().ToHexString(),
             txns.back()->GetHash().ToHexString(), txns.back()->GetWitnessHash().ToHexString(),
             ComputePackageHash(txns).ToHexString());
    return true;
}

// Adds a fully checked group to the pool. The commit comes before the consensus script checks
// because a child's parent must be found in the pool there. If a check fails, the transaction
// concerned is taken out again and the package is marked as failed.
bool MemPoolAccept::SubmitPackage(const ATMPArgs& args, std::vector<Workspace>& workspaces,
                                  PackageValidationState& package_state, std::map<Wtxid, MempoolAcceptResult>& results)
{
    for (const Workspace& ws : workspaces) Assert(!m_pool.exists(ws.m_txid));
    FinalizeSubpackage(args);

    bool all_submitted{true};
    for (Workspace& ws : workspaces) {
        if (ConsensusScriptChecks(args, ws)) continue;
        results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Rejected(ws.m_tx_state));
        all_submitted = false;
        package_state.MarkInvalid(PackageValidationCode::PACKAGE_POOL_ERROR,
                                  strprintf("BUG! PolicyScriptChecks succeeded but ConsensusScriptChecks failed: %s",
                                            ws.m_txid.ToHexString()));
        // The first change set was used up by FinalizeSubpackage, so the first failure opens a new
        // one and later failures join it.
        if (!m_scratch.m_changes) m_scratch.m_changes = m_pool.OpenChangeSet();
        const CTxMemPoolEntry* entry{m_pool.FindIterator(ws.m_txid)};
        Assert(entry != nullptr);
        m_scratch.m_changes->StageEviction(*entry);
    }
    // No signal has been sent at this point, so listeners never hear of a group that failed here.
    if (!all_submitted) {
        m_scratch.m_changes->Commit();
        m_scratch.m_changes.reset();
        return false;
    }

    if (!m_scratch.m_replaced_txs.empty()) {
        LogDebug(QDLog::MEMPOOL,
                 "replaced %u mempool transactions with %u new one(s) for %s additional fees, %d delta bytes\n",
                 m_scratch.m_replaced_txs.size(), workspaces.size(), m_scratch.m_group_fees - m_scratch.m_conflict_fees,
                 m_scratch.m_group_vsize - static_cast<int64_t>(m_scratch.m_conflict_vsize));
    }
    std::vector<Wtxid> all_wtxids;
    for (const Workspace& ws : workspaces) all_wtxids.push_back(ws.m_ptx->GetWitnessHash());
    for (Workspace& ws : workspaces) {
        auto [feerate, wtxids]{FeerateUsed(args, ws, all_wtxids)};
        // The list of replaced transactions belongs to the group but is moved into the first
        // result alone. Clearing it afterwards makes sure the results that follow get an empty
        // list.
        results.emplace(ws.m_ptx->GetWitnessHash(),
                        MempoolAcceptResult::Accepted(std::move(m_scratch.m_replaced_txs), ws.m_virtual_size,
                                                      ws.m_base_fee, feerate, wtxids));
        m_scratch.m_replaced_txs.clear();
        PublishAdded(ws, args);
    }
    return true;
}

// Evaluates several transactions as one unit, for a test or as the second try of AcceptPackage.
// Each stage runs over the whole group before the next begins, and the pool is first changed in
// SubmitPackage. A failure tied to one transaction is filed under its hash; a failure of the
// package as a whole leaves just the package state.
PackageMempoolAcceptResult MemPoolAccept::AcceptTransactionGroup(const std::vector<CTransactionRef>& txns,
                                                                 ATMPArgs& args)
{
    PackageValidationState package_state;
    std::map<Wtxid, MempoolAcceptResult> results;
    const auto done{[&] { return PackageMempoolAcceptResult{package_state, std::move(results)}; }};
    if (!CheckPackageWellFormed(txns, package_state)) return done();

    std::vector<Workspace> workspaces;
    // One workspace per transaction, in the same order as txns; later stages rely on front being
    // the parent and back the child.
    workspaces.reserve(txns.size());
    for (const CTransactionRef& tx : txns) workspaces.emplace_back(tx);

    for (Workspace& ws : workspaces) {
        if (!PreChecks(args, ws)) {
            package_state.MarkInvalid(PackageValidationCode::PACKAGE_TX, "transaction failed");
            results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Rejected(ws.m_tx_state));
            return done();
        }
        if (args.m_max_client_feerate &&
            RateAbove(ws.m_modified_fee, ws.m_virtual_size, args.m_max_client_feerate->FeePerThousand(), 1000)) {
            ws.m_tx_state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "max feerate exceeded");
            package_state.MarkInvalid(PackageValidationCode::PACKAGE_TX, "transaction failed");
            results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Rejected(ws.m_tx_state));
            return done();
        }
        // Makes the new outputs visible to the members that follow. Parents must therefore come
        // before children, or a child would fail for missing inputs.
        m_pool_view.AddPackageOutputs(*ws.m_ptx);
    }

    // A separate pass, since the rules concern relations within the package and not just those to
    // the pool, and all members must have passed PreChecks first.
    for (Workspace& ws : workspaces) {
        if (const auto error{CheckTrucPackage(m_pool, ws.m_ptx, ws.m_virtual_size, txns, ws.m_parent_entries)}) {
            package_state.MarkInvalid(PackageValidationCode::PACKAGE_POLICY, "TRUC-violation", *error);
            return done();
        }
    }

    std::vector<Wtxid> all_wtxids;
    for (const Workspace& ws : workspaces) {
        m_scratch.m_group_vsize += ws.m_virtual_size;
        m_scratch.m_group_fees += ws.m_modified_fee;
        all_wtxids.push_back(ws.m_ptx->GetWitnessHash());
    }
    // For example, a parent with fee 0 and size 200 and a child with fee 1000 and size 200 give
    // 1000 over 400, or 2500 per 1000, for both of them.
    const FeeRate package_feerate{m_scratch.m_group_fees, static_cast<int32_t>(m_scratch.m_group_vsize)};

    if (args.m_use_package_feerate) {
        TxValidationState fee_state;
        if (!CheckMinimumFeeRate(m_scratch.m_group_vsize, m_scratch.m_group_fees, fee_state)) {
            package_state.MarkInvalid(PackageValidationCode::PACKAGE_TX, "transaction failed");
            // A shortfall of the group is filed under the last transaction, the child whose fee
            // was to pay for the rest.
            results.emplace(txns.back()->GetWitnessHash(),
                            MempoolAcceptResult::RejectedForFee(fee_state, package_feerate, all_wtxids));
            return done();
        }
    }
    if (m_scratch.m_has_conflicts &&
        !PackageRBFChecks(txns, workspaces, m_scratch.m_group_vsize, package_state)) {
        return done();
    }
    if (!m_scratch.m_changes->WithinClusterLimits()) {
        package_state.MarkInvalid(PackageValidationCode::PACKAGE_POLICY, "too-large-cluster");
        return done();
    }
    if (m_pool.Options().standard_only) {
        // The check covers the whole group, as dust made by a parent has to be spent by its child.
        // It reports which child failed, and the result is filed under that hash.
        TxValidationState child_state;
        Wtxid child_wtxid;
        if (!CheckEphemeralDustSpent(txns, m_pool.Options().dust_feerate, m_pool, child_state, child_wtxid)) {
            package_state.MarkInvalid(PackageValidationCode::PACKAGE_TX, "unspent-dust");
            results.emplace(child_wtxid, MempoolAcceptResult::Rejected(child_state));
            return done();
        }
    }
    // Scripts come last because they cost the most. In a test, members that passed keep their
    // accepted result even if a later one fails; the package state then shows the failure.
    for (Workspace& ws : workspaces) {
        ws.m_group_feerate = package_feerate;
        if (!PolicyScriptChecks(args, ws)) {
            package_state.MarkInvalid(PackageValidationCode::PACKAGE_TX, "transaction failed");
            results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Rejected(ws.m_tx_state));
            return done();
        }
        if (args.m_test_only) {
            auto [feerate, wtxids]{FeerateUsed(args, ws, all_wtxids)};
            results.emplace(ws.m_ptx->GetWitnessHash(),
                            MempoolAcceptResult::Accepted({}, ws.m_virtual_size, ws.m_base_fee, feerate, wtxids));
        }
    }
    if (args.m_test_only) return done();

    SubmitPackage(args, workspaces, package_state, results);
    return done();
}

// Evaluates one part of a package and leaves the evaluator clean for the next. A single
// transaction takes the single path, where its own fee counts and sibling eviction is allowed; its
// result is wrapped to look like that of a group.
PackageMempoolAcceptResult MemPoolAccept::EvaluateSubpackage(const std::vector<CTransactionRef>& subpackage,
                                                             ATMPArgs& args)
{
    std::optional<PackageMempoolAcceptResult> outcome;
    if (subpackage.size() > 1) {
        outcome.emplace(AcceptTransactionGroup(subpackage, args));
    } else {
        ATMPArgs member_args{ATMPArgs::ForPackageMember(args)};
        MempoolAcceptResult result{AcceptSingleTransactionInternal(subpackage.front(), member_args)};
        PackageValidationState state;
        if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
            state.MarkInvalid(PackageValidationCode::PACKAGE_TX, "transaction failed");
        }
        std::map<Wtxid, MempoolAcceptResult> results;
        results.emplace(subpackage.front()->GetWitnessHash(), std::move(result));
        outcome.emplace(state, std::move(results));
    }
    ResetPackageState();
    return std::move(*outcome);
}

// Tries each transaction alone first and gathers those that fail for want of fee or inputs into
// one group for a second try. So a parent that pays for itself doesn't profit from the child, and
// a failed child doesn't keep it out. The pool is trimmed once at the end, and the results are
// then corrected for what was evicted.
PackageMempoolAcceptResult MemPoolAccept::AcceptPackage(const TxPackage& package, ATMPArgs& args)
{
    Assert(!package.empty());
    PackageValidationState quit_early;
    if (!CheckPackageWellFormed(package, quit_early)) return PackageMempoolAcceptResult{quit_early, {}};
    if (package.size() > 1 && !IsChildAndParents(package)) {
        quit_early.MarkInvalid(PackageValidationCode::PACKAGE_POLICY, "package-not-child-with-parents");
        return PackageMempoolAcceptResult{quit_early, {}};
    }

    // Held from the first lookup to the last, so that the presence checks and assertions below
    // can't be upset by another thread. The caller must not depend on it being held before the
    // call.
    MutexLockScope pool_lock{m_pool.cs};
    // Results that need no second try, whereas provisional holds failures that a group result may
    // still replace.
    std::map<Wtxid, MempoolAcceptResult> final_results;
    std::map<Wtxid, MempoolAcceptResult> provisional;
    std::vector<CTransactionRef> group;
    for (const CTransactionRef& tx : package) {
        const Wtxid& wtxid{tx->GetWitnessHash()};
        if (m_pool.exists(wtxid)) {
            const CTxMemPoolEntry* entry{m_pool.GetEntry(tx->GetHash())};
            Assert(entry != nullptr);
            final_results.emplace(wtxid, MempoolAcceptResult::AlreadyInPool(entry->GetTxSize(), entry->GetFee()));
            continue;
        }
        // The same txid with another witness is in the pool already. The pool's version stays, and
        // the result tells its witness hash.
        if (m_pool.exists(tx->GetHash())) {
            const CTxMemPoolEntry* entry{m_pool.GetEntry(tx->GetHash())};
            Assert(entry != nullptr);
            final_results.emplace(wtxid, MempoolAcceptResult::SameTxidInPool(entry->GetTx().GetWitnessHash()));
            continue;
        }
        PackageMempoolAcceptResult alone{EvaluateSubpackage({tx}, args)};
        MempoolAcceptResult& result{alone.m_tx_results.at(wtxid)};
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            Assert(m_pool.exists(tx->GetHash()));
            final_results.emplace(wtxid, std::move(result));
            continue;
        }
        const TxValidationResult code{result.m_tx_state.GetResult()};
        // Missing inputs qualify too, because a child tried alone can't see a parent that was
        // itself refused for its fee. Package order is kept in the group, so parents still come
        // first.
        if (package.size() >= 2 &&
            (code == TxValidationResult::TX_FEE_RETRY || code == TxValidationResult::TX_INPUTS_MISSING)) {
            group.push_back(tx);
        } else {
            // The group will not be tried, but the loop goes on, so that later members still get
            // their own verdict and may enter the pool.
            quit_early.MarkInvalid(PackageValidationCode::PACKAGE_TX, "transaction failed");
        }
        provisional.emplace(wtxid, std::move(result));
    }

    PackageMempoolAcceptResult group_outcome{quit_early, {}};
    if (quit_early.IsValid() && !group.empty()) group_outcome = EvaluateSubpackage(group, args);

    // Must precede the trimming: the evaluator may not keep coins or staged changes that refer to
    // entries about to be evicted.
    ResetPackageState();
    LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());

    PackageValidationState& state{group_outcome.m_package_state};
    std::map<Wtxid, MempoolAcceptResult> results;
    // Also marks the whole package as failed, since a member that was accepted or present did not
    // survive the trimming.
    const auto mempool_full{[&] {
        state.MarkInvalid(PackageValidationCode::PACKAGE_TX, "transaction failed");
        TxValidationState full;
        full.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "mempool full");
        return MempoolAcceptResult::Rejected(full);
    }};
    for (const CTransactionRef& tx : package) {
        const Wtxid& wtxid{tx->GetWitnessHash()};
        // The group's verdict goes before the earlier ones. If the group failed as a whole without
        // naming a transaction, the provisional reasons from the single tries are reported.
        if (const auto it{group_outcome.m_tx_results.find(wtxid)}; it != group_outcome.m_tx_results.end()) {
            if (it->second.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED && !m_pool.exists(wtxid)) {
                results.emplace(wtxid, mempool_full());
            } else {
                results.emplace(wtxid, it->second);
            }
        } else if (const auto final_it{final_results.find(wtxid)}; final_it != final_results.end()) {
            // Looked up by txid, not by witness hash, because a member may be represented here by
            // a pool entry with a different witness.
            if (!m_pool.exists(tx->GetHash())) {
                results.emplace(wtxid, mempool_full());
            } else {
                results.emplace(wtxid, final_it->second);
            }
        } else if (const auto prov_it{provisional.find(wtxid)}; prov_it != provisional.end()) {
            results.emplace(wtxid, prov_it->second);
        }
    }
    return PackageMempoolAcceptResult{state, std::move(results)};
}

/** Whether a pool entry must go once the chain has changed under it; fresh
 *  lock points are stored when the old ones no longer hold. */
bool RemoveAfterReorg(Chainstate& chainstate, CTxMemPool& pool, CTxMemPoolEntry& entry)
{
    CBlockIndex* tip{chainstate.m_chain.Tip()};
    Assert(tip != nullptr);
    const CTransaction& tx{entry.GetTx()};
    if (!IsFinalAtNextBlock(tip, tx)) return true;

    const LockPoints& lp{entry.GetLockPoints()};
    // The stored points hold as long as the block they were measured from is still in the chain.
    // The tip may have changed even so, hence the locks are tested against it again without a new
    // computation.
    if (TestLockPointValidity(chainstate.m_chain, lp)) {
        if (!SequenceLocksPassAtTip(tip, LockPair{lp.required_height, lp.required_time})) return true;
    } else {
        // The view includes the pool, as inputs may come from parents that are not confirmed, or
        // no longer confirmed.
        const CCoinsViewMemPool view{&chainstate.CoinsTip(), pool};
        const std::optional<LockPoints> fresh{CalculateLockPointsAtTip(tip, view, tx)};
        if (!fresh || !SequenceLocksPassAtTip(tip, LockPair{fresh->required_height, fresh->required_time})) return true;
        entry.UpdateLockPoints(*fresh);
    }

    if (entry.GetSpendsCoinbase()) {
        for (const CTxIn& txin : tx.vin) {
            // An output of a pool transaction can't be a coinbase, and it would not be found in
            // the chain's coins.
            if (pool.exists(txin.prevout.hash)) continue;
            const Coin& coin{chainstate.CoinsTip().AccessCoinRef(txin.prevout)};
            Assert(!coin.IsSpent());
            // Maturity is counted at the next block. With the tip at 150 and a maturity of 100, a
            // coinbase from height 52 has depth 99 and the entry goes, while one from height 51
            // has 100 and it stays.
            if (coin.IsCoinBase() && tip->nHeight + 1 - static_cast<int>(coin.nHeight) < COINBASE_MATURITY) return true;
        }
    }
    return false;
}

} // namespace

// Fields that describe an accepted transaction are left at their defaults, so readers must look at
// the result type first.
MempoolAcceptResult MempoolAcceptResult::Rejected(TxValidationState state)
{
    MempoolAcceptResult result{ResultType::REJECTED};
    result.m_tx_state = std::move(state);
    return result;
}

MempoolAcceptResult MempoolAcceptResult::RejectedForFee(TxValidationState state, FeeRate feerate,
                                                        const std::vector<Wtxid>& wtxids)
{
    MempoolAcceptResult result{Rejected(std::move(state))};
    result.m_feerate_used = feerate;
    result.m_feerate_wtxids = wtxids;
    return result;
}

// The replaced list is taken over from the caller, whose own list should be treated as used up
// afterwards.
MempoolAcceptResult MempoolAcceptResult::Accepted(std::list<CTransactionRef>&& replaced, int64_t virtual_size,
                                                  CAmount base_fee, FeeRate feerate, const std::vector<Wtxid>& wtxids)
{
    MempoolAcceptResult result{ResultType::ACCEPTED};
    result.m_replaced = std::move(replaced);
    result.m_virtual_size = virtual_size;
    result.m_base_fee = base_fee;
    result.m_feerate_used = feerate;
    result.m_feerate_wtxids = wtxids;
    return result;
}

// Size and fee are those of the entry in the pool. No fee rate is set, because nothing was judged
// anew.
MempoolAcceptResult MempoolAcceptResult::AlreadyInPool(int64_t virtual_size, CAmount base_fee)
{
    MempoolAcceptResult result{ResultType::MEMPOOL_ENTRY};
    result.m_virtual_size = virtual_size;
    result.m_base_fee = base_fee;
    return result;
}

MempoolAcceptResult MempoolAcceptResult::SameTxidInPool(const Wtxid& pool_wtxid)
{
    MempoolAcceptResult result{ResultType::SAME_TXID_ENTRY};
    result.m_pool_wtxid = pool_wtxid;
    return result;
}

// Tests the lock time for the block after the tip. At tip height 100, a height lock of 100 is
// final, as 100 < 101, while 101 has to wait unless the inputs opt out of it. Time locks compare
// against the tip's median time past, not the clock.
bool IsFinalAtNextBlock(const CBlockIndex* tip, const CTransaction& tx)
{
    Assert(tip != nullptr);
    return IsFinalTransaction(tx, tip->nHeight + 1, tip->MedianTimePast());
}

// Returns one height per input, in input order, or nothing if a coin can't be found. With the tip
// at 800, a coin from block 790 and one from a pool parent give 790 and 801.
std::optional<std::vector<int32_t>> CalculatePrevHeights(const CBlockIndex& tip, const CCoinsView& coins,
                                                         const CTransaction& tx)
{
    std::vector<int32_t> heights;
    heights.reserve(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const std::optional<Coin> coin{coins.GetCoin(tx.vin[i].prevout)};
        if (!coin) {
            LogInfo("ERROR: %s: Missing input %d in transaction '%s'\n", "CalculatePrevHeights", i,
                    tx.GetHash().ToHexString());
            return std::nullopt;
        }
        // A pool transaction is taken to confirm in the next block.
        heights.push_back(coin->nHeight == MEMPOOL_HEIGHT ? tip.nHeight + 1 : static_cast<int32_t>(coin->nHeight));
    }
    return heights;
}

// Works out from which height and time the relative locks of the inputs are met, seen from the
// block after the tip. Also records the highest block holding an input, on which the result
// depends: if that block leaves the chain, the points must be computed anew.
std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins, const CTransaction& tx)
{
    Assert(tip != nullptr);
    std::optional<std::vector<int32_t>> heights{CalculatePrevHeights(*tip, coins, tx)};
    if (!heights) return std::nullopt;
    const int32_t next_height{tip->nHeight + 1};
    // Inputs from the pool are left out, since they lie above the tip and have no block yet. If
    // all inputs are such, the height stays 0 and the block is the genesis block, which a
    // reorganisation doesn't remove.
    int32_t max_input_height{0};
    for (const int32_t height : *heights) {
        if (height != next_height) max_input_height = std::max(max_input_height, height);
    }
    // A stand-alone index for the block to come, linked to the tip so that past median times can
    // be reached through it. It lives just for this call, so the returned points must not refer to
    // it.
    CBlockIndex next;
    next.pprev = tip;
    next.nHeight = next_height;
    const LockPair locks{CalculateSequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, *heights, next)};
    CBlockIndex* max_input_block{tip->GetAncestor(max_input_height)};
    Assert(max_input_block != nullptr);
    return LockPoints{.required_height = locks.first, .required_time = locks.second, .max_input_block = max_input_block};
}

// Removes what is too old, then the worst paying entries until the pool fits its limit. Expiry
// goes first, as it may free enough room by itself. With the clock at 10,000 and an expiry of
// 3,600, entries from before 6,400 go.
void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache)
{
    // Some callers already hold this lock, so it has to allow a second entry by the same thread.
    MutexLockScope lock{pool.cs};
    const int expired{pool.ExpireOlderThan(NodeClock::Current() - pool.Options().entry_expiry)};
    if (expired != 0) LogDebug(QDLog::MEMPOOL, "Expired %i transactions from the memory pool\n", expired);
    std::vector<COutPoint> no_spends_remaining;
    pool.TrimToSize(pool.Options().max_pool_bytes, &no_spends_remaining);
    // Coins that no pool transaction spends any longer needn't stay in memory; they can be loaded
    // again from the chain state.
    for (const COutPoint& outpoint : no_spends_remaining) coins_cache.Uncache(outpoint);
}

// Entry point for a single transaction. Lock order is cs_main and then the pool's lock. The chain
// state must have a pool, which is asserted, so callers test for one first.
MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       bool bypass_limits, bool test_accept)
{
    MutexLockScope main_lock{cs_main};
    CTxMemPool& pool{*Assert(active_chainstate.m_mempool)};
    std::vector<COutPoint> uncache;
    ATMPArgs args{ATMPArgs::ForSingle(active_chainstate.m_chainman.GetParams(), accept_time, bypass_limits, uncache,
                                      test_accept)};
    std::optional<MempoolAcceptResult> result;
    {
        // Built before the pool lock is taken and therefore destroyed after its release.
        // ResetPackageState has to run inside the scope so that no open change set is left for the
        // destructor.
        MemPoolAccept evaluator{pool, active_chainstate};
        MutexLockScope pool_lock{pool.cs};
        result.emplace(evaluator.AcceptSingleTransactionInternal(tx, args));
        evaluator.ResetPackageState();
    }
    if (result->m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
        // A refused transaction should not make the tip's cache grow, so the coins loaded for it
        // are dropped. Coins that were cached before are not in the list and stay.
        for (const COutPoint& outpoint : uncache) active_chainstate.CoinsTip().Uncache(outpoint);
    }
    BlockValidationState flush_state;
    // The lookups may have enlarged the coin cache, so this gives it a chance to be written out. A
    // failure is kept in its own state and does not change the verdict returned.
    active_chainstate.FlushStateToDisk(flush_state, FlushStateMode::PERIODIC);
    return std::move(*result);
}

PackageMempoolAcceptResult SubmitPackageToMempool(Chainstate& active_chainstate, CTxMemPool& pool,
                                                  const TxPackage& package, bool test_accept,
                                                  const std::optional<FeeRate>& client_maxfeerate)
{
    MutexLockScope main_lock{cs_main};
    Assert(!package.empty());
    Assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx) { return tx != nullptr; }));
    std::vector<COutPoint> uncache;
    const CChainParams& params{active_chainstate.m_chainman.GetParams()};
    const int64_t now{NodeClock::Current()};
    std::optional<PackageMempoolAcceptResult> result;
    // A test evaluates the package as one group and needs the pool lock here, whereas
    // AcceptPackage takes it itself. The submitter's fee ceiling is passed on for real submissions
    // only.
    if (test_accept) {
        ATMPArgs args{ATMPArgs::ForPackageTest(params, now, uncache)};
        MemPoolAccept evaluator{pool, active_chainstate};
        MutexLockScope pool_lock{pool.cs};
        result.emplace(evaluator.AcceptTransactionGroup(package, args));
        evaluator.ResetPackageState();
    } else {
        ATMPArgs args{ATMPArgs::ForPackage(params, now, uncache, client_maxfeerate)};
        MemPoolAccept evaluator{pool, active_chainstate};
        result.emplace(evaluator.AcceptPackage(package, args));
    }
    // After a test nothing stays in the pool, so its coins are dropped even if all members passed.
    if (test_accept || result->m_package_state.IsInvalid()) {
        for (const COutPoint& outpoint : uncache) active_chainstate.CoinsTip().Uncache(outpoint);
    }
    BlockValidationState flush_state;
    active_chainstate.FlushStateToDisk(flush_state, FlushStateMode::PERIODIC);
    return std::move(*result);
}

// Wraps AcceptToMemoryPool for callers without a chain state at hand. A node without a pool gets a
// rejection of its own kind and not an assertion. The pool is checked against the coins and the
// next height after the attempt, whatever its outcome.
MempoolAcceptResult ChainstateManager::SubmitToMempool(const CTransactionRef& tx, bool test_accept)
{
    MutexLockScope main_lock{cs_main};
    Chainstate& active_chainstate{CurrentChainstate()};
    if (!active_chainstate.m_mempool) {
        TxValidationState state;
        state.MarkInvalid(TxValidationResult::TX_NO_POOL, "no-mempool");
        return MempoolAcceptResult::Rejected(state);
    }
    MempoolAcceptResult result{AcceptToMemoryPool(active_chainstate, tx, NodeClock::Current(),
                                                  /*bypass_limits=*/false, test_accept)};
    active_chainstate.m_mempool->check(active_chainstate.CoinsTip(), active_chainstate.m_chain.Height() + 1);
    return result;
}

// Brings the pool in line after blocks were disconnected: returns their transactions, relinks
// them, removes entries that the new tip makes invalid, and trims last. The queue is emptied in
// any case, even when there is no pool or nothing is to be added.
void Chainstate::MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool fAddToMempool)
{
    if (!m_mempool) {
        (void)disconnectpool.TakeAll();
        return;
    }
    MutexLockScope main_lock{cs_main};
    MutexLockScope pool_lock{m_mempool->cs};
    const std::list<CTransactionRef> queued{disconnectpool.TakeAll()};
    std::vector<Txid> returned;
    // The queue holds the newest first: walk it back so parents come before children.
    for (auto it{queued.rbegin()}; it != queued.rend(); ++it) {
        const CTransactionRef& tx{*it};
        // Limits are off, since these transactions had already made it into a block, and trimming
        // here could evict a parent before its children return. The pool may therefore exceed its
        // size until the last step. The call takes both locks again on the same thread.
        const bool accepted{fAddToMempool && !tx->IsCoinBase() &&
                            AcceptToMemoryPool(*this, tx, NodeClock::Current(), /*bypass_limits=*/true,
                                               /*test_accept=*/false)
                                    .m_result_type == MempoolAcceptResult::ResultType::ACCEPTED};
        if (!accepted) {
            // A transaction that does not return leaves its outputs without a source, so pool
            // entries that spend them have to go as well. This applies to disconnected coinbases
            // too.
            m_mempool->removeWithDescendants(*tx, MemPoolRemovalReason::REORG);
        } else if (m_mempool->exists(tx->GetHash())) {
            returned.push_back(tx->GetHash());
        }
    }
    // A returned transaction may already have children in the pool, which entered while it was
    // confirmed and so have no link to it. The links must be made before entries are removed
    // below, so that descendants can be found.
    m_mempool->RelinkAfterReorg(returned);
    m_mempool->removeForReorg(m_chain, [this](CTxMemPoolEntry& entry) {
        return RemoveAfterReorg(*this, *m_mempool, entry);
    });
    // Comes last, so that room is not made at the cost of good entries while invalid ones still
    // take up space.
    LimitMempoolSize(*m_mempool, CoinsTip());
}
