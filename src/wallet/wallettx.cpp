// Putting transactions into the wallet, keeping the indexes that hang off
// its transaction map consistent, and carrying state changes (conflicts,
// abandonment, replacement, removal) to descendants.

#include <wallet/wallet.h>

#include <common/system.h>
#include <node/transaction.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet {

namespace {

//! Replaces every occurrence of placeholder by value, as it stands.
void ReplacePlain(std::string& text, std::string_view placeholder, std::string_view value)
{
    // The search resumes behind the inserted text, so a value that itself contains the placeholder
    // is not expanded again and the loop ends.
    for (size_t pos{text.find(placeholder)}; pos != std::string::npos; pos = text.find(placeholder, pos + value.size())) {
        text.replace(pos, placeholder.size(), value);
    }
}

} // namespace

// Enters the transaction, or merges it into the entry already held, then updates the indexes,
// writes the record and tells listeners. Returns null when that last write fails. The changes in
// memory stay in that case, which is why AddToWalletAtomically takes a snapshot first and undoes
// them itself.
CWalletTx* CWallet::AddToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx,
                                bool rescanning_old_block, bool notify)
{
    MutexLockScope lock{cs_wallet};
    WalletBatch batch{Database()};
    const Txid txid{tx->GetHash()};

    // The destinations looked at are those of the outputs being spent, so this works on
    // transactions the wallet already holds. The set collects just the ones newly marked, which
    // keeps the cache reset away when nothing changed.
    if (IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
        std::set<AddressDestination> used;
        for (const CTxIn& in : tx->vin) MarkSpentDestinationUsed(batch, in.prevout.hash, in.prevout.n, true, used);
        ResetCachesForDestinations(used);
    }

    // An entry already present is left as it is, and its differences are merged below. References
    // to map elements outlive later insertions; m_tx_order relies on that, since it keeps the
    // address of the entry.
    auto [it, inserted]{mapWallet.try_emplace(txid, tx, state)};
    CWalletTx& wtx{it->second};
    bool updated{update_wtx ? update_wtx(wtx, inserted) : false};

    if (inserted) {
        wtx.time_received = static_cast<uint32_t>(NodeClock::Current());
        // The order matters from here on: ComputeTimeSmart falls back on time_received and walks
        // m_tx_order, and RecordSpends compares order_pos between spenders of the same coin. Each
        // needs its value set beforehand.
        wtx.order_pos = m_next_order_pos++;
        batch.WriteOrderPosNext(m_next_order_pos);
        wtx.ordered_entry = m_tx_order.emplace(wtx.order_pos, &wtx);
        wtx.time_smart = ComputeTimeSmart(wtx, rescanning_old_block);
        RecordSpends(wtx);
        LowerBirthTime(wtx.TxTime());
    } else {
        if (wtx.m_state.index() != state.index()) {
            wtx.m_state = state;
            updated = true;
        }
        // A copy held without witness data is exchanged for one that has it. The reverse does not
        // happen, so a stripped copy arriving later cannot remove signatures already held.
        if (tx->HasWitnessData() && !wtx.tx->HasWitnessData()) {
            wtx.ReplaceTransaction(tx);
            updated = true;
        }
    }

    // A coinbase out of the chain is given up with everything built on it,
    // until its block comes back.
    if (wtx.IsCoinBase() && wtx.isInactive()) {
        // Depth-first walk over the coinbase and its descendants. A transaction that spends two
        // outputs of the same parent, or is reached along two paths, is queued once thanks to
        // seen.
        std::vector<CWalletTx*> todo{&wtx};
        std::set<Txid> seen{txid};
        while (!todo.empty()) {
            CWalletTx& desc{*todo.back()};
            todo.pop_back();
            // What the user gave up stays given up.
            if (&desc != &wtx && !desc.isAbandoned()) desc.abandoned_with_coinbase = true;
            desc.m_state = TxStateInactive{.abandoned = true};
            desc.ResetCaches();
            batch.WriteTxRecord(desc);
            // The outputs this transaction spent may count as available again, so the cached
            // amounts of its parents are stale too.
            ResetSpentCaches(*desc.tx);
            for (uint32_t i = 0; i < desc.tx->vout.size(); ++i) {
                const auto [first, last]{m_outpoint_spenders.equal_range(COutPoint{desc.GetHash(), i})};
                for (auto spender{first}; spender != last; ++spender) {
                    const auto child{mapWallet.find(spender->second)};
                    if (child != mapWallet.end() && seen.insert(spender->second).second) todo.push_back(&child->second);
                }
            }
        }
    }

    // This needs the confirmed state stored above: GiveBackWithCoinbase looks the coinbase up in
    // the map and holds its children back while it is unconfirmed.
    if (wtx.IsCoinBase() && wtx.isConfirmed()) GiveBackWithCoinbase(batch, TxSpenders(wtx), notify);

    // "AddToWallet %s  %s%s %s\n", put together by hand: a rescan logs it for
    // every transaction it finds again, and the format pass was most of that.
    std::string line{"AddToWallet "};
    line += txid.ToHexString();
    line += "  ";
    if (inserted) line += "new";
    if (updated) line += "update";
    line += ' ';
    line += TxStateText(state);
    line += '\n';
    WalletLogPrintf(WalletLogMessage{std::move(line)});

    // A transaction found again without any change skips the write, and the entry is still
    // returned.
    if ((inserted || updated) && !batch.WriteTxRecord(wtx)) return nullptr;

    wtx.ResetCaches();
    RefreshOwnOutputs(wtx);
    // A spender held before this transaction counted the outputs it spends
    // as foreign: its amounts, fee and category change now.
    const std::set<Txid> spenders{inserted ? TxSpenders(wtx) : std::set<Txid>{}};
    // The spenders set is empty unless the transaction was inserted, because an update does not
    // turn foreign inputs into own ones. The at() lookup relies on TxSpenders listing just
    // transactions present in the map.
    for (const Txid& spender : spenders) mapWallet.at(spender).ResetCaches();
    // AddToWalletAtomically passes false here and sends the same notices itself once the file
    // holds the records.
    if (notify) {
        NotifyTxChanged(txid, inserted ? CT_NEW : CT_UPDATED);
        for (const Txid& spender : spenders) NotifyTxChanged(spender, CT_UPDATED);
        RunTxNotifyCommand(wtx);
    }
    return &wtx;
}

// Undoes the abandonment that a lost coinbase caused, working from parents to children. A child
// that is skipped can be queued again by a later parent: if C spends A and B, it is passed over
// while B is still away, and comes back when B is given back and queues its spenders anew.
void CWallet::GiveBackWithCoinbase(WalletBatch& batch, std::set<Txid> todo, bool notify)
{
    // Tells whether the parent of an input still holds the child back. A parent the wallet does
    // not know cannot be judged and does not count as given up.
    const auto given_up{[&](const CTxIn& in) {
        const CWalletTx* parent{FindWalletTx(in.prevout.hash)};
        return parent && (parent->isAbandoned() || parent->isBlockConflicted() ||
                          (parent->IsCoinBase() && !parent->isConfirmed()));
    }};
    while (!todo.empty()) {
        // Taking the id out of the set before looking at it lets merge() put it back later if
        // another of its parents returns.
        const auto found{mapWallet.find(todo.extract(todo.begin()).value())};
        if (found == mapWallet.end()) continue;
        // The flag and the state are both tested below because the flag can outlive the state:
        // AddToWallet assigns a new state without clearing it. A transaction the user abandoned
        // has the flag unset and is left alone.
        CWalletTx& desc{found->second};
        // A child with another parent still away comes back with that one.
        if (!desc.abandoned_with_coinbase || !desc.isAbandoned()) continue;
        if (std::any_of(desc.tx->vin.begin(), desc.tx->vin.end(), given_up)) continue;
        desc.abandoned_with_coinbase = false;
        desc.m_state = TxStateInactive{};
        desc.ResetCaches();
        batch.WriteTxRecord(desc);
        ResetSpentCaches(*desc.tx);
        WalletLogPrintf("Transaction %s is given back with its coinbase\n", desc.GetHash().ToHexString());
        // The coinbase may only be mature at a later tip.
        m_awaiting_chain.try_emplace(desc.GetHash(), node::BroadcastMethod::PoolAndAnnounce);
        // Goes with the m_awaiting_chain entry made just before. An entry already waiting there
        // keeps its own broadcast method, since try_emplace does not overwrite.
        m_chain_awaited = true;
        if (notify) NotifyTxChanged(desc.GetHash(), CT_UPDATED);
        todo.merge(TxSpenders(desc));
    }
}

// Adds a transaction so that memory and file change together or not at all. It saves what
// AddToWallet may touch, runs it with its writes gathered in one group, then either commits and
// notifies, or puts the saved values back and returns null. An exception is passed on after the
// same undo. A replaced id must be in the wallet, or at() throws.
CWalletTx* CWallet::AddToWalletAtomically(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx,
                                          const std::optional<Txid>& replaced, const KeptDestination* change)
{
    MutexLockScope lock{cs_wallet};
    // An open group of this thread would store the records later, where a
    // failure could no longer be taken back.
    if (!Assume(!WriteGroup::ActiveOn(Database()))) return nullptr;
    const Txid txid{tx->GetHash()};

    // What the call may change in memory, to be put back when the file
    // keeps none of it.
    struct KnownTx {
        CTransactionRef tx;
        TxState state;
        mapValue_t map_value;
        std::vector<std::pair<std::string, std::string>> order_form;
        uint32_t time_smart;
    };
    // Left empty when the transaction is new. The undo then removes the entry instead of restoring
    // it, and the final notice says CT_NEW instead of CT_UPDATED.
    std::optional<KnownTx> known;
    if (const auto it{mapWallet.find(txid)}; it != mapWallet.end()) {
        const CWalletTx& before{it->second};
        known = KnownTx{before.tx, before.m_state, before.mapValue, before.vOrderForm, before.time_smart};
    }
    // AddToWallet advances the next position and may lower the birth time. With 41 as the next
    // position, a failed call would otherwise leave it at 42 and a gap in the numbering.
    const int64_t next_order_pos{m_next_order_pos};
    const int64_t birth_time{m_birthtime};
    // RecordSpends unlocks the coins that the transaction spends, and MarkSpentDestinationUsed may
    // change or create address book entries. Both are saved per input.
    std::vector<std::pair<COutPoint, bool>> locks;
    std::map<AddressDestination, std::optional<AddressBookEntry>> book;
    for (const CTxIn& in : tx->vin) {
        if (const auto lock_it{m_locked_outpoints.find(in.prevout)}; lock_it != m_locked_outpoints.end()) {
            locks.emplace_back(*lock_it);
        }
        const CWalletTx* prev{FindWalletTx(in.prevout.hash)};
        AddressDestination dest;
        if (!prev || in.prevout.n >= prev->tx->vout.size() ||
            !ScriptToDestination(prev->tx->vout[in.prevout.n].scriptPubKey, dest)) {
            continue;
        }
        const auto entry{m_address_book.find(dest)};
        // An empty optional records that there was no entry, so that the undo erases one created
        // meanwhile instead of leaving an empty one behind.
        book.emplace(dest, entry == m_address_book.end() ? std::nullopt : std::optional{entry->second});
    }
    // The pointer stays good while AddToWallet inserts, because map elements do not move. The
    // saved values let the undo drop the "replaced_by_txid" mark.
    CWalletTx* original{replaced ? &mapWallet.at(*replaced) : nullptr};
    const std::optional<mapValue_t> original_values{original ? std::optional{original->mapValue} : std::nullopt};
    // The change draw and its top-up go back by the draw state: the caller
    // gives the index back when the commit fails.
    auto* change_spkm{change && !change->stored ? dynamic_cast<DescriptorScriptPubKeyMan*>(change->spkm) : nullptr};
    // Stays empty without a change destination, when its draw is already stored, or when its
    // manager is not a descriptor one. StoreDrawn is then left out as well.
    std::optional<DescriptorScriptPubKeyMan::DrawState> change_saved;
    if (change_spkm) change_saved = change_spkm->SaveDrawState();

    // Runs at most once per call, since it moves the saved values out. Any pointer to a newly
    // added entry is invalid afterwards, which is why both failure paths return no entry.
    const auto put_back{[&] {
        if (original) original->mapValue = *original_values;
        if (change_saved) change_spkm->RestoreDrawState(std::move(*change_saved), change_spkm->CurrentDrawMark());
        if (const auto it{mapWallet.find(txid)}; it != mapWallet.end()) {
            CWalletTx& added{it->second};
            if (known) {
                added.ReplaceTransaction(known->tx);
                added.m_state = known->state;
                added.mapValue = std::move(known->map_value);
                added.vOrderForm = std::move(known->order_form);
                added.time_smart = known->time_smart;
                // The restored transaction, state and metadata feed the cached amounts, so these
                // go once all of them are back.
                added.ResetCaches();
            } else {
                // Never announced: nobody is told of its removal either.
                ForgetWalletTx(txid, /*notify=*/false);
            }
        }
        // Set after the entry is gone, so the position that was handed out is free when the next
        // transaction takes it.
        m_next_order_pos = next_order_pos;
        m_birthtime = birth_time;
        // Puts back the locks that were released, together with their persisted flag.
        for (const auto& [outpoint, persisted] : locks) m_locked_outpoints.insert_or_assign(outpoint, persisted);
        std::set<AddressDestination> dests;
        for (auto& [dest, entry] : book) {
            dests.insert(dest);
            if (entry) {
                m_address_book.insert_or_assign(dest, std::move(*entry));
            } else {
                m_address_book.erase(dest);
            }
        }
        // Address marks, spent coins and totals were computed while the transaction was present.
        // All three kinds of cache have to be dropped for balances to match the restored state.
        ResetCachesForDestinations(dests);
        ResetSpentCaches(*tx);
        InvalidateAmountCaches();
        WalletLogPrintf("Error: cannot write transaction %s to the wallet file\n", txid.ToHexString());
    }};

    // Every write of the call, made through whichever batch, in one commit.
    WriteGroup group{Database()};
    // A null pointer is the one failure signal for all steps below, so a failed write of the
    // original or of the change draw leads to the same undo as a failed add.
    CWalletTx* wtx{nullptr};
    try {
        // Notices are held back, since a listener must not hear of a transaction that the file may
        // yet refuse.
        wtx = AddToWallet(tx, state, update_wtx, /*rescanning_old_block=*/false, /*notify=*/false);
        if (wtx && original) {
            // Checked before the assignment, as a transaction already marked as replaced would
            // lose the id of its first replacement.
            Assert(!original->mapValue.contains("replaced_by_txid"));
            original->mapValue["replaced_by_txid"] = txid.ToHexString();
            WalletBatch batch{Database()};
            if (!batch.WriteTxRecord(*original)) wtx = nullptr;
        }
        if (wtx && change_spkm) {
            WalletBatch batch{Database()};
            if (!change_spkm->StoreDrawn(batch)) wtx = nullptr;
        }
    } catch (...) {
        // The gathered writes are dropped before memory is restored, so that nothing of the
        // abandoned attempt reaches the file when the group goes out of scope.
        group.Truncate(0);
        put_back();
        throw;
    }
    if (!wtx) group.Truncate(0);
    // Commit is called in either case; after a truncation its success does not count, as the null
    // pointer still leads to the undo.
    if (!group.Commit() || !wtx) {
        put_back();
        return nullptr;
    }
    // From here on the records are stored and the call can no longer be taken back, so listeners
    // and the command may act on them.
    NotifyTxChanged(txid, known ? CT_UPDATED : CT_NEW);
    if (!known) {
        for (const Txid& spender : TxSpenders(*wtx)) NotifyTxChanged(spender, CT_UPDATED);
    }
    RunTxNotifyCommand(*wtx);
    if (original) NotifyTxChanged(*replaced, CT_UPDATED);
    return wtx;
}

// Fills the configured command for one transaction and either starts it or queues it. Without a
// block, "%b" becomes "unconfirmed" and "%h" becomes "-1", so a script gets the same number of
// arguments in both cases.
void CWallet::RunTxNotifyCommand(const CWalletTx& wtx) const
{
    if (m_tx_notify_command.empty()) return;
    std::string command{m_tx_notify_command};
    ReplacePlain(command, "%s", wtx.GetHash().ToHexString());
    if (const auto* confirmed{wtx.state<TxStateConfirmed>()}) {
        ReplacePlain(command, "%b", confirmed->confirmed_block_hash.ToHexString());
        ReplacePlain(command, "%h", std::to_string(confirmed->confirmed_block_height));
    } else {
        ReplacePlain(command, "%b", "unconfirmed");
        ReplacePlain(command, "%h", "-1");
    }
    // Last, so that the name is never searched for the other placeholders.
    FillCommandPlaceholder(command, "%w", m_wallet_name);
    {
        // While a holding list exists, commands are collected there in order. The scope ends
        // before the command is started, so the mutex is not held during the launch.
        MutexLockScope lock{m_held_commands_mutex};
        if (m_held_commands) {
            m_held_commands->push_back(std::move(command));
            return;
        }
    }
    StartDetachedCommand(std::move(command));
}

// Sets or clears the reuse mark on the address behind one output. Outputs of transactions the
// wallet does not hold, indexes out of range and foreign addresses are ignored. Only addresses
// going from unmarked to marked enter changed, so the caller resets caches for real changes alone.
void CWallet::MarkSpentDestinationUsed(WalletBatch& batch, const Txid& txid, unsigned int n, bool used,
                                       std::set<AddressDestination>& changed)
{
    const CWalletTx* prev{FindWalletTx(txid)};
    if (!prev || n >= prev->tx->vout.size()) return;
    AddressDestination dest;
    if (!ScriptToDestination(prev->tx->vout[n].scriptPubKey, dest) || !IsMineDestination(dest)) return;
    const auto entry{m_address_book.find(dest)};
    // An address without an entry counts as unmarked, so clearing it is a no-op that writes
    // nothing.
    const bool marked{entry != m_address_book.end() && entry->second.used};
    if (marked == used) return;
    if (used) changed.insert(dest);
    if (std::holds_alternative<CNoDestination>(dest)) return;
    if (used) {
        // Creates the entry if there is none, whereas clearing below touches just an existing one.
        m_address_book[dest].used = true;
    } else if (entry != m_address_book.end()) {
        entry->second.used = false;
    }
    batch.WriteAddressUsedRecord(dest, used);
}

// Drops cached amounts of every held transaction that pays one of these destinations. There is no
// index from address to transaction, so the whole map is walked; the early return and the
// cache_empty test keep that cheap.
void CWallet::ResetCachesForDestinations(const std::set<AddressDestination>& dests)
{
    if (dests.empty()) return;
    for (auto& [txid, wtx] : mapWallet) {
        if (wtx.cache_empty) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            AddressDestination dest;
            if (ScriptToDestination(txout.scriptPubKey, dest) && dests.contains(dest)) {
                wtx.ResetCaches();
                break;
            }
        }
    }
}

void CWallet::RecordSpends(CWalletTx& wtx)
{
    // The input of a coinbase names no real output, so it must not enter the index.
    if (wtx.IsCoinBase()) return;
    for (const CTxIn& in : wtx.tx->vin) {
        // One outpoint may have several spenders, as conflicting transactions are held side by
        // side. The entry has to be in place before ShareSpenderMetadata, which looks at all
        // spenders of the outpoint, this one included.
        m_outpoint_spenders.emplace(in.prevout, wtx.GetHash());
        if (IsOutpointLocked(in.prevout)) UnlockOutpoint(in.prevout);
        ShareSpenderMetadata(in.prevout);
    }
}

// Gives variants of the same payment the same user data. The spender with the lowest order_pos is
// the source: with positions 7 and 12, the data of 7 is copied onto 12 if the two match apart from
// scripts. This changes memory alone; writing a record is up to the caller.
void CWallet::ShareSpenderMetadata(const COutPoint& outpoint)
{
    const auto [first, last]{m_outpoint_spenders.equal_range(outpoint)};
    // A single spender has nobody to share with.
    if (first == last || std::next(first) == last) return;
    const CWalletTx* oldest{nullptr};
    for (auto it{first}; it != last; ++it) {
        const CWalletTx& spender{mapWallet.at(it->second)};
        if (!oldest || spender.order_pos < oldest->order_pos) oldest = &spender;
    }
    if (!oldest) return;
    for (auto it{first}; it != last; ++it) {
        CWalletTx& spender{mapWallet.at(it->second)};
        if (&spender == oldest || !spender.MatchesIgnoringScripts(*oldest)) continue;
        spender.mapValue = oldest->mapValue;
        spender.vOrderForm = oldest->vOrderForm;
        spender.time_smart = oldest->time_smart;
    }
}

// Picks the time shown for a transaction. Outside a block it is the receipt time, in a rescan of
// old blocks the block's maxTime, and otherwise the block time kept between the previous entry's
// time and now. Received at 1000 in a block timed 900 after an entry at 950, it gives 950, so the
// list does not run backwards.
uint32_t CWallet::ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const
{
    std::optional<uint256> block_hash;
    if (const auto* confirmed{wtx.state<TxStateConfirmed>()}) {
        block_hash = confirmed->confirmed_block_hash;
    } else if (const auto* conflicted{wtx.state<TxStateBlockConflicted>()}) {
        block_hash = conflicted->conflicting_block_hash;
    }
    if (!block_hash) return wtx.time_received;

    int64_t block_time{0};
    int64_t block_max_time{0};
    if (!m_chain || !m_chain->findBlock(*block_hash, interfaces::FoundBlock().time(block_time).maxTime(block_max_time))) {
        WalletLogPrintf("%s: found %s in block %s not in index\n", "ComputeTimeSmart", wtx.GetHash().ToHexString(),
                        block_hash->ToHexString());
        return wtx.time_received;
    }
    if (rescanning_old_block) return static_cast<uint32_t>(block_max_time);

    int64_t latest_now{wtx.time_received};
    int64_t latest_entry{0};
    // Entries dated more than 300 seconds after receipt are passed over, so one with a clock far
    // ahead does not drag later ones along.
    const int64_t latest_tolerated{latest_now + 300};
    // Walks from the highest position down and stops at the first tolerable entry. That is the
    // most recent in wallet order, not necessarily the one with the latest time.
    for (auto it{m_tx_order.rbegin()}; it != m_tx_order.rend(); ++it) {
        const CWalletTx* other{it->second};
        // AddToWallet has already put this transaction into the order map, and it must not serve
        // as its own reference.
        if (other == &wtx) continue;
        const int64_t other_time{other->TxTime()};
        if (other_time <= latest_tolerated) {
            latest_entry = other_time;
            latest_now = std::max(latest_now, other_time);
            break;
        }
    }
    // The upper limit is applied first, then the lower. With receipt at 1000, a block time of 5000
    // and a previous entry at 1200, the limit is 1200 and so is the result.
    return static_cast<uint32_t>(std::max(latest_entry, std::min(block_time, latest_now)));
}

// Whether an output counts as spent depends on its spenders, so a change to tx makes its parents'
// caches stale. Inputs from transactions not held are skipped.
void CWallet::ResetSpentCaches(const CTransaction& tx)
{
    for (const CTxIn& in : tx.vin) {
        const auto it{mapWallet.find(in.prevout.hash)};
        if (it != mapWallet.end()) it->second.ResetCaches();
    }
}

// Direct children only; callers that need further generations repeat the call. The set folds a
// child that spends several outputs into one id.
std::set<Txid> CWallet::TxSpenders(const CWalletTx& wtx) const
{
    std::set<Txid> spenders;
    for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
        const auto [first, last]{m_outpoint_spenders.equal_range(COutPoint{wtx.GetHash(), i})};
        for (auto it{first}; it != last; ++it) {
            if (mapWallet.contains(it->second)) spenders.insert(it->second);
        }
    }
    return spenders;
}

// Decides whether a transaction concerns the wallet and adds it if so. False means nothing was
// added, though conflicts may have been marked; a failed write raises a runtime error.
bool CWallet::AddIfInvolvesWallet(const CTransactionRef& tx, const TxSyncState& sync_state, bool update,
                                  bool rescanning_old_block)
{
    const Txid& txid{tx->GetHash()};
    // This comes before the test for relevance: a foreign transaction in a block can spend the
    // same coin as one of ours, and that conflict must be recorded even though the foreign one is
    // not kept.
    if (const auto* confirmed{std::get_if<TxStateConfirmed>(&sync_state)}) {
        for (const CTxIn& in : tx->vin) {
            // Copied: marking a conflict does not touch the index, but the
            // walk must not depend on that.
            std::vector<Txid> others;
            // The transaction itself may already be in the index from when it was unconfirmed, so
            // its own id is left out below.
            const auto [first, last]{m_outpoint_spenders.equal_range(in.prevout)};
            for (auto it{first}; it != last; ++it) {
                if (it->second != txid) others.push_back(it->second);
            }
            for (const Txid& other : others) {
                WalletLogPrintf("Transaction %s (in block %s) conflicts with wallet transaction %s (both spend %s:%i)\n",
                                txid.ToHexString(), confirmed->confirmed_block_hash.ToHexString(),
                                other.ToHexString(), in.prevout.hash.ToHexString(), in.prevout.n);
                MarkConflicted(confirmed->confirmed_block_hash, confirmed->confirmed_block_height, other);
            }
        }
    }

    if (mapWallet.contains(txid)) {
        if (!update) return false;
    } else if (!TxPaysWallet(*tx) && !TxSpendsFromWallet(*tx)) {
        return false;
    }

    for (const CTxOut& txout : tx->vout) {
        for (ScriptPubKeyMan* spkm : ScriptPubKeyMansForScript(txout.scriptPubKey)) {
            for (const UsedDestination& used : spkm->MarkUnusedAddresses(txout.scriptPubKey)) {
                // The answer for the single address goes first, and the manager's own is used when
                // it has none. If neither can tell, the address is treated like change and gets no
                // address book entry.
                const std::optional<bool> internal{used.internal ? used.internal : IsInternalScriptPubKeyMan(spkm)};
                if (!internal || *internal) continue;
                if (!FindAddressBookEntry(used.dest, /*allow_change=*/false)) {
                    WalletBatch batch{Database()};
                    PutAddressBookEntryWithDB(batch, used.dest, "", AddressPurpose::RECEIVE);
                }
            }
        }
    }

    if (!AddToWallet(tx, ToTxState(sync_state), nullptr, rescanning_old_block)) {
        throw std::runtime_error("DB error adding transaction to wallet, write failed");
    }
    return true;
}

// The parents are reset after the add, when the new spender and its state are in place.
bool CWallet::SyncWalletTx(const CTransactionRef& tx, const TxSyncState& state, bool update, bool rescanning_old_block)
{
    if (!AddIfInvolvesWallet(tx, state, update, rescanning_old_block)) return false;
    ResetSpentCaches(*tx);
    return true;
}

// The entry starts without a transaction, so fill has to set one before returning true: the
// indexing that follows reads its inputs and outputs.
bool CWallet::LoadWalletTx(const Txid& txid, const UpdateWalletTxFn& fill, std::vector<CWalletTx*>* unindexed)
{
    auto [it, inserted]{mapWallet.try_emplace(txid, nullptr, TxStateInactive{})};
    CWalletTx& wtx{it->second};
    if (!fill(wtx, inserted)) return false;
    IndexLoadedWalletTx(txid, wtx, inserted, unindexed, LoadedTxFacts{});
    return true;
}

// Takes over a record prepared outside the map. On a duplicate the node goes back to the caller
// and the held entry is unchanged.
bool CWallet::LoadWalletTx(WalletTxMap::node_type& node, std::vector<CWalletTx*>& unindexed, const LoadedTxFacts& facts)
{
    auto result{mapWallet.insert(std::move(node))};
    if (!result.inserted) {
        node = std::move(result.node);
        return false;
    }
    try {
        IndexLoadedWalletTx(result.position->first, result.position->second, /*inserted=*/true, &unindexed, facts);
    } catch (...) {
        // The list of unindexed records gets its pointer as the last step of the indexing, so
        // erasing the entry here leaves no dangling pointer in it.
        mapWallet.erase(result.position);
        throw;
    }
    return true;
}

void CWallet::IndexLoadedWalletTx(const Txid& txid, CWalletTx& wtx, bool inserted, std::vector<CWalletTx*>* unindexed,
                                  const LoadedTxFacts& facts)
{
    if (m_chain) {
        // A block the node has not connected yet: the attach scans from
        // where the chain stood, and a coinbase in it is not given up.
        const uint256 block_hash{TxStateSerializedBlockHash(wtx.m_state)};
        // The block hash was read before this call, which may change the state it comes from.
        if (const std::optional<int> tip{wtx.RefreshBlockState(*m_chain)}) {
            // Keeps the lowest height over all loaded records: 120 followed by 100 leaves 100, so
            // one scan covers them all.
            m_rescan_floor = std::min(m_rescan_floor.value_or(*tip), *tip);
            if (wtx.IsCoinBase()) m_coinbases_awaiting_block.insert(txid);
            else AwaitRecordBlock(txid, block_hash);
        }
    }
    // With a list given, the record is left out of m_tx_order and handed over at the end, for
    // IndexLoadedTxs to enter in bulk.
    if (inserted && !unindexed) wtx.ordered_entry = m_tx_order.emplace(wtx.order_pos, &wtx);
    RecordSpends(wtx);
    // When the caller knows that no parent can be conflicted, the empty span saves a map lookup
    // per input. Otherwise a conflicted parent passes its block on to this transaction, as it
    // cannot confirm without that parent.
    for (const CTxIn& in : facts.conflicted_parents_possible ? std::span{wtx.tx->vin} : std::span<const CTxIn>{}) {
        const CWalletTx* parent{FindWalletTx(in.prevout.hash)};
        if (!parent) continue;
        if (const auto* conflicted{parent->state<TxStateBlockConflicted>()}) {
            MarkConflicted(conflicted->conflicting_block_hash, conflicted->conflicting_block_height, txid);
        }
    }
    LowerBirthTime(wtx.TxTime());
    if (!facts.owned_later) RefreshOwnOutputs(wtx);
    if (inserted && unindexed) unindexed->push_back(&wtx);
}

// Second half of a bulk load. Until it has run, these records have no ordered_entry and a walk
// over m_tx_order does not see them.
void CWallet::IndexLoadedTxs(std::vector<CWalletTx*>& records)
{
    // Sorted, each entry goes in at the end; stable, records that share a
    // position keep the order in which they were loaded.
    // The positions sit beside the pointers, so that sorting reads no record.
    std::vector<std::pair<int64_t, CWalletTx*>> by_pos;
    by_pos.reserve(records.size());
    for (CWalletTx* wtx : records) by_pos.emplace_back(wtx->order_pos, wtx);
    std::stable_sort(by_pos.begin(), by_pos.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The stored iterator is what ForgetWalletTx and ReorderWalletTxs later use to remove exactly
    // this entry, even where several share a position.
    for (const auto& [pos, wtx] : by_pos) wtx->ordered_entry = m_tx_order.emplace_hint(m_tx_order.end(), pos, wtx);
    records.clear();
}

// The counts are added to the present sizes and only avoid rehashing during a load; a wrong
// estimate costs time, not correctness.
void CWallet::ReserveForLoadedTxs(size_t count, size_t inputs, size_t outputs)
{
    mapWallet.reserve(mapWallet.size() + count);
    m_outpoint_spenders.reserve(m_outpoint_spenders.size() + inputs);
    m_own_outputs.reserve(m_own_outputs.size() + outputs);
}

// Gives positions to records that have none (-1), by time received, and moves later ones up to
// make room. With positions 0, -1 and 1 in time order, the second takes 1 and the third moves from
// 1 to 2. A failed write ends the pass with LOAD_REFUSED.
DBErrors CWallet::ReorderWalletTxs()
{
    MutexLockScope lock{cs_wallet};
    WalletBatch batch{Database()};
    std::vector<CWalletTx*> by_time;
    by_time.reserve(mapWallet.size());
    for (auto& [txid, wtx] : mapWallet) by_time.push_back(&wtx);
    std::stable_sort(by_time.begin(), by_time.end(),
                     [](const CWalletTx* a, const CWalletTx* b) { return a->time_received < b->time_received; });

    const auto reindex{[&](CWalletTx& wtx) {
        // The old entry is removed through its stored iterator, as order_pos has already changed
        // and no longer matches the key it was filed under.
        if (wtx.ordered_entry) m_tx_order.erase(*wtx.ordered_entry);
        wtx.ordered_entry = m_tx_order.emplace(wtx.order_pos, &wtx);
    }};
    m_next_order_pos = 0;
    std::vector<int64_t> offsets;
    for (CWalletTx* wtx : by_time) {
        if (wtx->order_pos == -1) {
            wtx->order_pos = m_next_order_pos++;
            offsets.push_back(wtx->order_pos);
            reindex(*wtx);
            if (!batch.WriteTxRecord(*wtx)) return DBErrors::LOAD_REFUSED;
            continue;
        }
        // Counts the newly given positions at or below the old one. Each of them pushed this
        // record up by one.
        const int64_t shift{std::count_if(offsets.begin(), offsets.end(),
                                          [&](int64_t offset) { return offset <= wtx->order_pos; })};
        wtx->order_pos += shift;
        m_next_order_pos = std::max(m_next_order_pos, wtx->order_pos + 1);
        // An unmoved record keeps its entry in the order map and needs no write.
        if (shift == 0) continue;
        reindex(*wtx);
        if (!batch.WriteTxRecord(*wtx)) return DBErrors::LOAD_REFUSED;
    }
    batch.WriteOrderPosNext(m_next_order_pos);
    return DBErrors::LOADED;
}

// Applies fn to a transaction and carries on to its spenders wherever fn reports a change;
// NO_CHANGE ends that branch. A null batch keeps the change in memory. A failed write does not
// stop the walk but makes the result false, so a caller that needs all or nothing must undo it, as
// AbandonTransaction does.
bool CWallet::UpdateTxStateRecursively(WalletBatch* batch, const Txid& txid, const TryUpdatingStateFn& fn)
{
    bool written{true};
    std::set<Txid> todo{txid};
    std::set<Txid> done;
    while (!todo.empty()) {
        const Txid now{*todo.begin()};
        todo.erase(todo.begin());
        // Marked as done before its children are queued, so each transaction is visited once even
        // when several paths lead to it.
        done.insert(now);
        CWalletTx& wtx{mapWallet.at(now)};
        const TxUpdate result{fn(wtx)};
        if (result == TxUpdate::NO_CHANGE) continue;
        wtx.ResetCaches();
        if (batch && !batch->WriteTxRecord(wtx)) written = false;
        for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
            const auto [first, last]{m_outpoint_spenders.equal_range(COutPoint{now, i})};
            for (auto it{first}; it != last; ++it) {
                if (!done.contains(it->second)) todo.insert(it->second);
            }
        }
        if (result == TxUpdate::CHANGED_NOTIFY) NotifyTxChanged(now, CT_UPDATED);
        // A changed state can free or use up the coins this transaction spends, so its parents are
        // recomputed as well.
        ResetSpentCaches(*wtx.tx);
    }
    return written;
}

bool CWallet::UpdateTxStateRecursively(const Txid& txid, const TryUpdatingStateFn& fn)
{
    WalletBatch batch{Database()};
    return UpdateTxStateRecursively(&batch, txid, fn);
}

// Marks a transaction and its descendants as conflicting with a block. Heights not known yet
// (negative) leave everything as it is.
void CWallet::MarkConflicted(const uint256& block_hash, int block_height, const Txid& txid)
{
    MutexLockScope lock{cs_wallet};
    // Not yet placed in the main chain (a reindex, a wallet not attached).
    if (m_last_block_processed_height < 0 || block_height < 0) return;
    // The depth is negative and counts the block itself: with the last block at 105 and the
    // conflict at 101 it is -5. A block above the last one processed gives 0 or more and is
    // ignored.
    const int conflict_depth{-(m_last_block_processed_height - block_height + 1)};
    if (conflict_depth >= 0) return;
    UpdateTxStateRecursively(txid, [&](CWalletTx& wtx) {
        // The deeper conflict wins. At -5, a transaction at -7 keeps its block, while one at -3 or
        // a confirmed one is changed.
        if (conflict_depth >= TxDepthInMainChain(wtx)) return TxUpdate::NO_CHANGE;
        wtx.m_state = TxStateBlockConflicted{block_hash, block_height};
        return TxUpdate::CHANGED;
    });
}

bool CWallet::AbandonTransaction(const Txid& txid, std::string* storage_error)
{
    MutexLockScope lock{cs_wallet};
    // The called overload locks cs_wallet again, so that mutex has to allow a second lock by the
    // same thread.
    return AbandonTransaction(mapWallet.at(txid), storage_error);
}

// Gives up an unconfirmed transaction and its descendants, in the file and in memory alike. False
// without a text in storage_error means the transaction was not eligible; the text is set when
// storing failed. The wtx passed in must be the map's own entry, because it is told apart from its
// descendants by address.
bool CWallet::AbandonTransaction(CWalletTx& wtx, std::string* storage_error, bool with_coinbase)
{
    MutexLockScope lock{cs_wallet};
    if (TxDepthInMainChain(wtx) != 0 || wtx.InMempool()) return false;
    std::vector<std::tuple<Txid, TxState, bool>> before;
    // Every record in one transaction, so that a failure leaves none of them
    // abandoned in the file.
    WalletBatch batch{Database()};
    const bool begun{batch.TxnBegin()};
    // If the transaction cannot be begun, the walk does not start, so memory is unchanged and
    // before stays empty.
    bool written{begun && UpdateTxStateRecursively(&batch, wtx.GetHash(), [&](CWalletTx& desc) {
        // A descendant the pool still holds (its removal may still be on
        // its way to the wallet) or one in a block keeps its state, and so
        // does everything below it.
        if (desc.isConfirmed() || desc.InMempool() || desc.isBlockConflicted()) return TxUpdate::NO_CHANGE;
        if (desc.isAbandoned()) {
            // Given up with a coinbase, and now by the user too: it stays
            // given up when the coinbase comes back.
            if (with_coinbase || !desc.abandoned_with_coinbase) return TxUpdate::NO_CHANGE;
            // The state was abandoned before and remains so; just the flag is cleared. CHANGED
            // without a notice is enough, as nothing visible differs, but the record still has to
            // be written.
            before.emplace_back(desc.GetHash(), desc.m_state, true);
            desc.abandoned_with_coinbase = false;
            return TxUpdate::CHANGED;
        }
        before.emplace_back(desc.GetHash(), desc.m_state, desc.abandoned_with_coinbase);
        desc.m_state = TxStateInactive{.abandoned = true};
        // The root does not get the flag even when with_coinbase is set; it marks descendants that
        // GiveBackWithCoinbase may bring back.
        desc.abandoned_with_coinbase = with_coinbase && &desc != &wtx;
        return TxUpdate::CHANGED_NOTIFY;
    })};
    if (written) {
        // A failed commit counts like a failed write and leads to the restoration below.
        written = batch.TxnCommit();
    } else if (begun) {
        batch.TxnAbort();
    }
    if (!written) {
        // Memory goes back to what the file holds, so that a retry writes
        // every record again instead of finding them abandoned already.
        for (const auto& [txid, state, with] : before) {
            CWalletTx& desc{mapWallet.at(txid)};
            desc.m_state = state;
            desc.abandoned_with_coinbase = with;
            desc.ResetCaches();
            ResetSpentCaches(*desc.tx);
            // Listeners may already have been told of the abandonment during the walk, so they are
            // told again to read the restored state.
            NotifyTxChanged(txid, CT_UPDATED);
        }
        WalletLogPrintf("Error: cannot write the abandoned transaction %s\n", wtx.GetHash().ToHexString());
        if (storage_error) *storage_error = "Error: the abandoned transaction could not be written to the wallet file";
        return false;
    }
    return true;
}

// Same conditions as AbandonTransaction, except that an already abandoned transaction is answered
// with false here. An unknown id is also false instead of an exception.
bool CWallet::CanAbandonTransaction(const Txid& txid) const
{
    MutexLockScope lock{cs_wallet};
    const CWalletTx* wtx{FindWalletTx(txid)};
    return wtx && !wtx->isAbandoned() && TxDepthInMainChain(*wtx) == 0 && !wtx->InMempool();
}

// Presence in the pool overrides any earlier state. Absence changes just the in-mempool state, so
// confirmed, conflicted and abandoned transactions keep theirs.
void CWallet::RefreshMempoolState(CWalletTx& wtx)
{
    if (chain().inMempool(wtx.GetHash())) {
        wtx.m_state = TxStateInMempool{};
    } else if (wtx.InMempool()) {
        wtx.m_state = TxStateInactive{};
    }
}

// Adds or removes child as a mempool conflict of the other spenders of parent's outputs, and of
// their descendants. It applies to siblings that spend different outputs as well, not just the
// same coin.
void CWallet::UpdateTrucSiblingConflicts(const CWalletTx& parent, const Txid& child, bool add)
{
    std::vector<Txid> siblings;
    for (uint32_t i = 0; i < parent.tx->vout.size(); ++i) {
        const auto [first, last]{m_outpoint_spenders.equal_range(COutPoint{parent.GetHash(), i})};
        for (auto it{first}; it != last; ++it) {
            if (it->second != child) siblings.push_back(it->second);
        }
    }
    for (const Txid& sibling : siblings) {
        // The null batch keeps this set out of the file. A sibling listed twice is harmless: on
        // the second visit the insert or erase changes nothing and the walk stops there.
        UpdateTxStateRecursively(nullptr, sibling, [&](CWalletTx& wtx) {
            const bool changed{add ? wtx.mempool_conflicts.insert(child).second : wtx.mempool_conflicts.erase(child) > 0};
            return changed ? TxUpdate::CHANGED : TxUpdate::NO_CHANGE;
        });
    }
}

// Runs the removal in a database transaction of its own. A reason found inside, such as an unknown
// id, is reported in preference to the general message about starting or committing.
util::Result<void> CWallet::RemoveTxs(const std::vector<Txid>& txids)
{
    MutexLockScope lock{cs_wallet};
    std::optional<bilingual_str> error;
    const bool committed{RunWithinTxn(Database(), "remove transactions", [&](WalletBatch& batch) {
        auto result{RemoveTxs(batch, txids)};
        if (!result) error = ResultErrorText(result);
        return result.has_value();
    })};
    if (error) return util::Error{*error};
    if (!committed) {
        return util::Error{TranslateToBilingual("Error starting/committing db txn for wallet transactions removal process")};
    }
    return {};
}

// Erases the records through batch at once but leaves memory alone until the commit. On any error
// the caller has to abort the transaction, because records earlier in the list have already been
// erased in it.
util::Result<void> CWallet::RemoveTxs(WalletBatch& batch, const std::vector<Txid>& txids)
{
    MutexLockScope lock{cs_wallet};
    if (!batch.Batch().HasActiveTxn()) {
        return util::Error{TranslateToBilingual("The transactions removal process can only be executed within a db txn")};
    }
    std::vector<Txid> removed;
    std::set<Txid> listed;
    for (const Txid& txid : txids) {
        if (!mapWallet.contains(txid)) {
            return util::Error{FormatBilingual(TranslatableText{"Transaction %s does not belong to this wallet"},
                                               txid.ToHexString())};
        }
        // A txid listed twice is removed once.
        if (!listed.insert(txid).second) continue;
        if (!batch.EraseTxRecord(txid.ToUint256())) {
            return util::Error{FormatBilingual(TranslatableText{"Failure removing transaction: %s"}, txid.ToHexString())};
        }
        removed.push_back(txid);
    }
    // The listener runs at commit time, possibly long after this call, so it owns the list of ids
    // and takes the lock itself. An abort needs no action, as memory was not touched.
    batch.AddTxnListener(TxnListener{.commit_action = [this, removed = std::move(removed)] {
        MutexLockScope lock{cs_wallet};
        for (const Txid& txid : removed) ForgetWalletTx(txid);
        InvalidateAmountCaches();
    }, .abort_action = [] {}});
    return {};
}

// Takes a transaction out of the map and the indexes that refer to it; an unknown id does nothing.
// Cached amounts are left to the callers. The txid must not be a reference to the map's own key,
// as it is used again after the entry is erased.
void CWallet::ForgetWalletTx(const Txid& txid, bool notify)
{
    MutexLockScope lock{cs_wallet};
    const auto it{mapWallet.find(txid)};
    if (it == mapWallet.end()) return;
    CWalletTx& wtx{it->second};
    // Done while the entry still exists, since the order map holds its address. A record loaded
    // but not yet put in order has no entry here.
    if (wtx.ordered_entry) m_tx_order.erase(*wtx.ordered_entry);
    for (const CTxIn& in : wtx.tx->vin) {
        const auto [first, last]{m_outpoint_spenders.equal_range(in.prevout)};
        for (auto spender{first}; spender != last; ++spender) {
            if (spender->second == txid) {
                // Erasing invalidates the iterator, so the loop has to end here. Other spenders of
                // the same outpoint stay in the index.
                m_outpoint_spenders.erase(spender);
                break;
            }
        }
    }
    for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) m_own_outputs.erase(COutPoint{txid, i});
    mapWallet.erase(it);
    if (notify) NotifyTxChanged(txid, CT_DELETED);
}

} // namespace wallet
