// Committing a built transaction, handing wallet transactions to the node and
// handing the unconfirmed ones to it again later.

#include <wallet/wallet.h>

#include <coins.h>
#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <node/transaction.h>
#include <random/random.h>
#include <script/sigcheck.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/transaction.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

const char* BroadcastMethodText(node::BroadcastMethod method)
{
    switch (method) {
    case node::BroadcastMethod::PoolAndAnnounce: return "to mempool and for broadcast to peers";
    case node::BroadcastMethod::PoolOnly: return "to mempool without broadcast";
    case node::BroadcastMethod::PrivateWithoutPool: return "for private broadcast without adding to the mempool";
    }
    Assert(false);
    return "";
}

//! Whether tx can enter the pool only once the chain has grown: the pool
//! knows one of its inputs neither in the chain nor in the pool, the next
//! block does not reach its height lock time, or it spends a coinbase not
//! yet mature at the next block. Never while an input is an output of a
//! transaction the wallet knows cannot confirm: no block brings that coin.
//! Caller holds cs_wallet.
bool WaitsForChain(const CWallet& wallet, const CTransaction& tx, UnconfirmableWalk& walk)
{
    if (walk.UnconfirmableInput(tx)) return false;
    interfaces::Chain& chain{wallet.chain()};
    const std::optional<int> tip{chain.tipHeight()};
    if (!tip) return true;
    const bool height_locked{tx.nLockTime != 0 && tx.nLockTime < LOCKTIME_THRESHOLD &&
                             std::any_of(tx.vin.begin(), tx.vin.end(),
                                         [](const CTxIn& in) { return in.nSequence != CTxIn::SEQUENCE_FINAL; })};
    if (height_locked && int64_t{tx.nLockTime} > int64_t{*tip}) return true;
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& in : tx.vin) coins[in.prevout];
    chain.fillCoins(coins);
    const int64_t spend_height{int64_t{*tip} + 1};
    return std::any_of(coins.begin(), coins.end(), [&](const auto& entry) {
        const Coin& coin{entry.second};
        return coin.IsSpent() || (coin.IsCoinBase() && spend_height - coin.nHeight < COINBASE_MATURITY);
    });
}

//! Whether the block a loaded record was confirmed or conflicted in may
//! still be connected, once the initial download is over: one on the
//! active chain (its notification is on the way) or one above the tip.
bool BlockMayComeBack(interfaces::Chain& chain, const uint256& block_hash)
{
    // One look, as a record's block state takes it: a block marked invalid
    // above the tip is not still to come.
    bool active{false};
    bool invalid{false};
    int height{-1};
    int tip{-1};
    if (!chain.findBlock(block_hash,
                         interfaces::FoundBlock().onActiveChain(active).height(height).invalid(invalid).tipHeight(tip))) {
        return false;
    }
    return active || (!invalid && height > tip);
}

} // namespace

std::string SpentInputError(const COutPoint& outpoint)
{
    return strprintf("Input not available. UTXO (%s:%d) was already spent.", outpoint.hash.ToHexString(), outpoint.n);
}

std::string UnconfirmableInputError(const COutPoint& outpoint)
{
    return strprintf("Input not available. UTXO (%s:%d) is an output of a transaction that cannot confirm "
                     "(conflicted by a block, or abandoned).",
                     outpoint.hash.ToHexString(), outpoint.n);
}

std::string ReplacedInputError(const COutPoint& outpoint)
{
    return strprintf("Input not available. UTXO (%s:%d) is an output of a transaction that one in the mempool "
                     "replaced.",
                     outpoint.hash.ToHexString(), outpoint.n);
}

NodeClock::time_point NextResubmitTime()
{
    FastRandomContext rng;
    const auto spread{std::chrono::duration_cast<NodeClock::duration>(std::chrono::hours{24})};
    return NodeClock::now() + std::chrono::hours{12} +
           NodeClock::duration{static_cast<NodeClock::rep>(rng.UniformBelow(static_cast<uint64_t>(spread.count())))};
}

void CWallet::CommitTransaction(CTransactionRef tx, mapValue_t map_value,
                                std::vector<std::pair<std::string, std::string>> order_form,
                                const std::optional<Txid>& replaced, const std::optional<KeptDestination>& change)
{
    MutexLockScope lock{cs_wallet};
    std::string text{tx->DebugString()};
    if (!text.empty() && text.back() == '\n') text.pop_back();
    WalletLogPrintf("CommitTransaction:\n%s\n", text);

    CWalletTx* wtx{AddToWalletAtomically(tx, TxStateInactive{}, [&](CWalletTx& record, bool) {
        CHECK_NONFATAL(record.mapValue.empty());
        CHECK_NONFATAL(record.vOrderForm.empty());
        record.mapValue = std::move(map_value);
        record.vOrderForm = std::move(order_form);
        return true;
    }, replaced, change ? &*change : nullptr)};
    if (!wtx) throw std::runtime_error{"CommitTransaction: Wallet db error, transaction commit failed"};

    // An input may spend a transaction that is not the wallet's (an external
    // input); there is no record to refresh for it, and the transaction must
    // still go out.
    for (const CTxIn& in : tx->vin) {
        const auto prev{mapWallet.find(in.prevout.hash)};
        if (prev == mapWallet.end()) continue;
        prev->second.ResetCaches();
        NotifyTxChanged(prev->first, CT_UPDATED);
    }

    // Only once the records are stored: a transaction the file does not
    // hold is never sent.
    if (m_relay_own_txs) {
        std::string error;
        if (!SubmitWalletTx(*wtx, error, node::BroadcastMethod::PoolAndAnnounce)) {
            WalletLogPrintf("CommitTransaction(): Transaction cannot be broadcast immediately, %s\n", error);
            TakeKnownConflicts(*wtx);
        }
    }
    if (replaced) {
        CWalletTx& original{mapWallet.at(*replaced)};
        RefreshMempoolState(original);
        NotifyTxChanged(*replaced, CT_UPDATED);
    }
}

void CWallet::TakeKnownConflicts(CWalletTx& wtx)
{
    const Txid txid{wtx.GetHash()};
    for (const CTxIn& in : wtx.tx->vin) {
        std::vector<Txid> others;
        const auto [first, last]{m_outpoint_spenders.equal_range(in.prevout)};
        for (auto it{first}; it != last; ++it) {
            if (it->second != txid) others.push_back(it->second);
        }
        for (const Txid& other : others) {
            const CWalletTx* spender{FindWalletTx(other)};
            if (!spender) continue;
            if (const auto* confirmed{spender->state<TxStateConfirmed>()}) {
                MarkConflicted(confirmed->confirmed_block_hash, confirmed->confirmed_block_height, txid);
            } else if (chain().inMempool(other) && wtx.mempool_conflicts.insert(other).second) {
                wtx.ResetCaches();
            }
        }
    }
    ResetSpentCaches(*wtx.tx);
}

std::optional<COutPoint> CWallet::KnownSpentInput(const CTransaction& tx, const std::optional<Txid>& replaced,
                                                  SpentBy by) const
{
    // The versions of one chain of bumps spend the same coins, in the pool
    // or not: none holds them against another.
    std::vector<Txid> ignored{ReplacementChain(replaced.value_or(tx.GetHash()))};
    ignored.push_back(tx.GetHash());
    for (const CTxIn& in : tx.vin) {
        if (by != SpentBy::POOL_OR_BLOCK) {
            if (IsOutputSpent(in.prevout, ignored, /*confirmed_only=*/by == SpentBy::BLOCK)) return in.prevout;
            continue;
        }
        // Versions made otherwise (signed and sent by hand, a send of the
        // same coin) are linked by nothing: out of the pool, they too hold
        // nothing against each other.
        const auto [first, last]{m_outpoint_spenders.equal_range(in.prevout)};
        for (auto it{first}; it != last; ++it) {
            if (std::find(ignored.begin(), ignored.end(), it->second) != ignored.end()) continue;
            const CWalletTx* spender{FindWalletTx(it->second)};
            if (spender && (spender->isConfirmed() || chain().inMempool(it->second))) return in.prevout;
        }
    }
    return std::nullopt;
}

std::optional<std::string> CWallet::ReplacementRefusal(const CTransaction& tx, const std::optional<Txid>& replaced)
{
    if (!KnownSpentInput(tx, replaced)) return std::nullopt;
    // A record the pool refuses would conflict with a live spend and could
    // never go out.
    std::string error;
    const CTransactionRef ref{MakeTransactionRef(tx)};
    if (chain().testClientTransaction(ref, error)) return std::nullopt;
    UnconfirmableWalk walk{*this};
    if (WaitsForChain(*this, tx, walk)) return std::nullopt;
    return error;
}

void CWallet::CommitBuiltTransaction(const CTransactionRef& tx, mapValue_t map_value,
                                     std::vector<std::pair<std::string, std::string>> order_form,
                                     const std::optional<KeptDestination>& kept_change,
                                     const std::vector<COutPoint>& locked_by_call, const std::optional<Txid>& replaced)
{
    MutexLockScope lock{cs_wallet};
    // The pool would refuse it, and the record would hold the other inputs
    // out of the balance. A signer's final scripts come unchecked. A spend
    // in the pool only may be replaced: the pool judges.
    std::optional<std::string> refusal;
    if (const std::optional<COutPoint> spent{KnownSpentInput(*tx, replaced, SpentBy::BLOCK)}) {
        refusal = SpentInputError(*spent);
    } else if (const std::optional<COutPoint> dead{UnconfirmableInput(*tx)}) {
        refusal = UnconfirmableInputError(*dead);
    } else {
        for (const CTxIn& in : tx->vin) {
            if (!ReplacedInPool(in.prevout.hash)) continue;
            refusal = ReplacedInputError(in.prevout);
            break;
        }
    }
    if (!refusal) refusal = FailingInputError(*tx);
    if (!refusal) refusal = ReplacementRefusal(*tx, replaced);
    if (refusal) {
        if (kept_change) kept_change->GiveBack();
        UnlockOutpoints(locked_by_call);
        throw std::runtime_error{*refusal};
    }
    try {
        CommitTransaction(tx, std::move(map_value), std::move(order_form), replaced, kept_change);
    } catch (const std::runtime_error&) {
        // Stored after all (a later step failed): the transaction keeps them.
        if (FindWalletTx(tx->GetHash())) throw;
        if (kept_change) kept_change->GiveBack();
        // Session locks only: no record to erase.
        UnlockOutpoints(locked_by_call);
        throw;
    }
}

void CWallet::StoreKeptChange(const KeptDestination& kept)
{
    MutexLockScope lock{cs_wallet};
    auto* spkm{kept.stored ? nullptr : dynamic_cast<DescriptorScriptPubKeyMan*>(kept.spkm)};
    if (!spkm) return;
    // An open group of this thread would store the draw later, where a
    // failure could no longer be taken back.
    bool stored{Assume(!WriteGroup::ActiveOn(Database()))};
    DescriptorScriptPubKeyMan::DrawState saved{spkm->SaveDrawState()};
    if (stored) {
        WriteGroup group{Database()};
        {
            WalletBatch batch{Database()};
            stored = spkm->StoreDrawn(batch);
        }
        if (!stored) group.Truncate(0);
        stored = group.Commit() && stored;
    }
    if (!stored) {
        spkm->RestoreDrawState(std::move(saved), spkm->CurrentDrawMark());
        kept.GiveBack();
        throw std::runtime_error{"Error: the change address could not be written to the wallet file"};
    }
}

bool CWallet::SubmitWalletTx(CWalletTx& wtx, std::string& error, node::BroadcastMethod method,
                             UnconfirmableWalk* walk)
{
    if (!m_relay_own_txs || wtx.isAbandoned() || wtx.IsCoinBase() || TxDepthInMainChain(wtx) != 0) return false;
    // Confirmed or conflicted by a block the node has yet to connect (a
    // reindex, a chain still behind): the pool is no place for it.
    if (wtx.isInactive() && m_awaiting_block.contains(wtx.GetHash())) {
        error = "its block is not connected yet";
        return false;
    }
    WalletLogPrintf("Submitting wtx %s %s\n", wtx.GetHash().ToHexString(), BroadcastMethodText(method));
    const bool accepted{chain().submitClientTransaction(wtx.tx, m_max_tx_fee_default, method, error)};
    // Set at once rather than on the pool's notification, so that a caller
    // sending again right away can spend the change.
    if (accepted) wtx.m_state = TxStateInMempool{};
    // The chain may only be behind: one that restarts below the wallet's
    // records gets their blocks back later.
    std::optional<UnconfirmableWalk> own_walk;
    if (!walk) walk = &own_walk.emplace(*this);
    if (!accepted && WaitsForChain(*this, *wtx.tx, *walk)) {
        // Held, it has reached no peer: once the pool takes it, it goes out
        // as a new send does.
        m_awaiting_chain[wtx.GetHash()] =
            method == node::BroadcastMethod::PoolOnly ? node::BroadcastMethod::PoolAndAnnounce : method;
    } else {
        m_awaiting_chain.erase(wtx.GetHash());
    }
    m_chain_awaited = !m_awaiting_chain.empty() || !m_awaiting_block.empty();
    return accepted;
}

void CWallet::AwaitRecordBlock(const Txid& txid, const uint256& block_hash)
{
    m_awaiting_block[txid] = block_hash;
    m_chain_awaited = true;
}

void CWallet::RetryAwaitingChain()
{
    // Each tip comes here: with nothing awaited the wallet's lock, which a
    // long call may hold, is not waited for.
    if (!m_chain_awaited) return;
    MutexLockScope lock{cs_wallet};
    // While the initial download lasts any block may still come, and a walk
    // at each of its tips would cost a large wallet dearly: the records wait
    // for its end, those the chain gave a state since drop out then.
    const bool judged{!m_awaiting_block.empty() && !chain().inInitialDownload()};
    for (auto it{m_awaiting_block.begin()}; judged && it != m_awaiting_block.end();) {
        const auto found{mapWallet.find(it->first)};
        // Gone, or given a state by the chain (its block, or a conflict).
        if (found == mapWallet.end() || !found->second.isInactive()) {
            it = m_awaiting_block.erase(it);
        } else if (BlockMayComeBack(chain(), it->second)) {
            ++it;
        } else {
            // Its block is off the chain for good: an unconfirmed send like any other.
            m_awaiting_chain.try_emplace(it->first, node::BroadcastMethod::PoolAndAnnounce);
            it = m_awaiting_block.erase(it);
        }
    }
    std::map<int64_t, std::pair<CWalletTx*, node::BroadcastMethod>> due;
    for (auto it{m_awaiting_chain.begin()}; it != m_awaiting_chain.end();) {
        const auto found{mapWallet.find(it->first)};
        if (found == mapWallet.end() || !found->second.isUnconfirmed() || found->second.InMempool()) {
            it = m_awaiting_chain.erase(it);
            continue;
        }
        // Parents first, in the order the wallet stored them.
        due.emplace(found->second.order_pos, std::make_pair(&found->second, it->second));
        ++it;
    }
    m_chain_awaited = !m_awaiting_chain.empty() || !m_awaiting_block.empty();
    unsigned int submitted{0};
    std::string error;
    // One walk for the pass: a long chain of waiting records costs its length.
    UnconfirmableWalk walk{*this};
    for (const auto& [pos, entry] : due) {
        if (WaitsForChain(*this, *entry.first->tx, walk)) continue;
        if (SubmitWalletTx(*entry.first, error, entry.second, &walk)) ++submitted;
    }
    if (submitted > 0) {
        WalletLogPrintf("%s: resubmit %u transactions the chain has caught up with\n", "RetryAwaitingChain", submitted);
    }
}

void CWallet::ResubmitWalletTransactions(node::BroadcastMethod method, bool force)
{
    if (!m_relay_own_txs) return;
    unsigned int submitted{0};
    {
        MutexLockScope lock{cs_wallet};
        const int64_t cutoff{m_tip_received_time.load() - 300};
        std::map<int64_t, CWalletTx*> due;
        for (auto& [txid, wtx] : mapWallet) {
            if (!wtx.isUnconfirmed()) continue;
            if (!force && static_cast<int64_t>(wtx.time_received) > cutoff) continue;
            due.emplace(wtx.order_pos, &wtx);
        }
        std::string error;
        UnconfirmableWalk walk{*this};
        for (auto& [pos, wtx] : due) {
            if (SubmitWalletTx(*wtx, error, method, &walk)) ++submitted;
        }
    }
    if (submitted > 0) {
        WalletLogPrintf("%s: resubmit %u unconfirmed transactions\n", "ResubmitWalletTransactions", submitted);
    }
}

void ResubmitDueWalletTxs(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(context)) {
        if (!wallet->m_relay_own_txs || !wallet->chain().readyToBroadcast()) continue;
        if (NodeClock::now() < wallet->m_resubmit_due) continue;
        wallet->ResubmitWalletTransactions(node::BroadcastMethod::PoolAndAnnounce, /*force=*/false);
        wallet->m_resubmit_due = NextResubmitTime();
    }
}

} // namespace wallet
