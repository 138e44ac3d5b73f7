/*
 * Ties the wallet's in-memory indexes to its database and answers from them which scripts and
 * outputs are the wallet's, which are spent or locked, and which key managers are active. Key
 * managers report their scripts into m_script_owner_cache; ownership tests read that map, and
 * outputs found to be owned go into m_own_outputs, which the test for spending reads in turn.
 * m_spk_managers owns the managers, while the active maps and the script owners hold bare pointers
 * to them. Changes to flags, coin locks and active managers are tied to their database write, so
 * that a failed write does not leave memory ahead of the file.
 */
#include <wallet/wallet.h>

#include <consensus/consensus.h>
#include <key_io.h>
#include <random/random.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/legacy_spkm.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace wallet {

namespace {

// Flags of the upper half that a wallet cannot be opened without knowing.
constexpr uint64_t UPPER_HALF{0xFFFFFFFF00000000ULL};
// Known flags of the lower half drop out here, as the test below does not look at that half.
constexpr uint64_t KNOWN_UPPER_FLAGS{KNOWN_WALLET_FLAGS & UPPER_HALF};

// An unknown bit 5 passes, because the mask strips it; an unknown bit 40 survives both masks,
// makes the result non-zero and so fails.
bool UpperFlagsKnown(uint64_t flags) { return (flags & UPPER_HALF & ~KNOWN_UPPER_FLAGS) == 0; }

} // namespace

// PurposeFromString reads these same words back, so the two lists must change together.
std::string PurposeToString(AddressPurpose purpose)
{
    switch (purpose) {
    case AddressPurpose::RECEIVE: return "receive";
    case AddressPurpose::SEND: return "send";
    case AddressPurpose::REFUND: return "refund";
    }
    // The switch has no default, which lets a compiler warn about an enumerator without a case.
    // Only a value outside the listed ones gets this far.
    Assert(false);
    return {};
}

// The match is exact, case included. Other text, the empty string among it, gives nullopt, so the
// caller can tell an unknown purpose from the three known ones.
std::optional<AddressPurpose> PurposeFromString(std::string_view text)
{
    if (text == "receive") return AddressPurpose::RECEIVE;
    if (text == "send") return AddressPurpose::SEND;
    if (text == "refund") return AddressPurpose::REFUND;
    return std::nullopt;
}

// Takes over the database but reads nothing from it here. The chain may be null; StopRequested,
// for one, tests for that.
CWallet::CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database)
    : m_resubmit_due{NextResubmitTime()}, m_chain{chain}, m_wallet_name{name}, m_database{std::move(database)}
{
}

CWallet::~CWallet()
{
    // Holders must have dropped the wallet when it announced its unload.
    Assert(NotifyUnload.empty());
    // Held commands are not started from here; whether they run is settled in DetachFromChain, by
    // its argument or by a shutdown of the node.
    EndTxNotifyCommands(/*start_all=*/false);
}

std::string CWallet::DisplayName() const
{
    return m_wallet_name.empty() ? "default wallet" : m_wallet_name;
}

std::string CWallet::UserDisplayName() const
{
    return m_wallet_name.empty() ? TranslateLiteral(TranslatableText{"default wallet"}) : m_wallet_name;
}

WalletDatabase& CWallet::Database() const
{
    return *Assert(m_database);
}

// True when at least one bit of flag is set: with 0b0100 stored, a mask of 0b0110 gives true. A
// caller that needs several flags together must ask for each one.
bool CWallet::IsWalletFlagSet(uint64_t flag) const
{
    return (m_wallet_flags & flag) != 0;
}

// For a wallet whose flag word is still zero; later changes go through the set and unset methods.
// The record is written before memory changes, so a throw leaves the word at zero.
void CWallet::InitWalletFlags(uint64_t flags)
{
    MutexLockScope lock{cs_wallet};
    Assert(UpperFlagsKnown(flags) && m_wallet_flags == 0);
    WalletBatch batch{Database()};
    if (!batch.WriteWalletFlags(flags)) {
        throw std::runtime_error(batch.WriteFailureText());
    }
    Assert(UpperFlagsKnown(flags));
    m_wallet_flags = flags;
}

// Takes the word read from the file and writes nothing. An unknown upper flag leaves memory
// untouched and returns false. Unknown lower flags are kept, and since StoreFlagWord writes the
// whole word, later changes carry them back to the file.
bool CWallet::AdoptStoredFlags(uint64_t flags)
{
    MutexLockScope lock{cs_wallet};
    if (!UpperFlagsKnown(flags)) return false;
    m_wallet_flags = flags;
    return true;
}

// Writes the word the caller has already changed in memory; previous is what fetch_or or fetch_and
// returned. The callers hold cs_wallet over both steps, so putting previous back cannot wipe out a
// change another setter made in between.
void CWallet::StoreFlagWord(WalletBatch& batch, uint64_t previous)
{
    if (batch.WriteWalletFlags(m_wallet_flags)) return;
    // The caller is told the change failed, so it must not act either.
    m_wallet_flags = previous;
    throw std::runtime_error(batch.WriteFailureText());
}

void CWallet::SetWalletFlagWithDB(WalletBatch& batch, uint64_t flags)
{
    MutexLockScope lock{cs_wallet};
    // fetch_or hands back the word from before the change. With 0b001 stored and flags 0b100,
    // memory becomes 0b101 and previous is 0b001, which a failed write restores.
    const uint64_t previous{m_wallet_flags.fetch_or(flags)};
    StoreFlagWord(batch, previous);
}

// Opens a batch of its own; a caller with a batch already open uses SetWalletFlagWithDB, so that
// the record goes through that one.
void CWallet::SetWalletFlagAndStore(uint64_t flags)
{
    WalletBatch batch{Database()};
    SetWalletFlagWithDB(batch, flags);
}

void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flags)
{
    MutexLockScope lock{cs_wallet};
    // Clears the given bits and leaves the others: 0b111 with flags 0b010 becomes 0b101. Clearing
    // a bit that is not set changes nothing, yet the word is still written.
    const uint64_t previous{m_wallet_flags.fetch_and(~flags)};
    StoreFlagWord(batch, previous);
}

void CWallet::UnsetWalletFlagAndStore(uint64_t flags)
{
    WalletBatch batch{Database()};
    UnsetWalletFlagWithDB(batch, flags);
}

void CWallet::UnsetBlankFlagWithDB(WalletBatch& batch)
{
    UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK);
}

// The callback runs with cs_wallet held and gets a reference to the wallet's own key bytes, so it
// must not keep that reference. The key is empty while an encrypted wallet is locked, which the
// callback has to handle.
bool CWallet::RunWithMasterKey(const std::function<bool(const SecureKeyBytes&)>& cb) const
{
    MutexLockScope lock{cs_wallet};
    return cb(m_plain_master_key);
}

bool CWallet::HasMasterKeys() const
{
    MutexLockScope lock{cs_wallet};
    return !m_master_keys.empty();
}

// Three states come out of two members: no master keys means not encrypted, hence not locked;
// master keys with an empty plain key means locked; both present means unlocked.
bool CWallet::IsLockedWithMasterKey() const
{
    MutexLockScope lock{cs_wallet};
    return !m_master_keys.empty() && m_plain_master_key.empty();
}

// One script may have several owners. The manager is appended without looking for it first, so
// scripts must hold only those it has not reported before.
void CWallet::KeyManagerToppedUp(const OrderedScriptSet& scripts, ScriptPubKeyMan* spkm)
{
    MutexLockScope lock{cs_wallet};
    for (const CScript& script : scripts) m_script_owner_cache[script].push_back(spkm);
}

void CWallet::KeyManagerDropped(const OrderedScriptSet& scripts, ScriptPubKeyMan* spkm)
{
    MutexLockScope lock{cs_wallet};
    for (const CScript& script : scripts) {
        const auto it{m_script_owner_cache.find(script)};
        // A script without an entry is passed over, so dropping it again does no harm.
        if (it == m_script_owner_cache.end()) continue;
        std::erase(it->second, spkm);
        // An entry goes with its last owner, so that the map does not keep scripts nobody owns.
        if (it->second.empty()) m_script_owner_cache.erase(it);
    }
}

// Takes map nodes built beforehand and splices them in, so the scripts are not copied under the
// lock. insert gives the position of the new entry or of the one already there, and the owner is
// added to either. No node may be empty: insert would then give the end position, which is
// dereferenced at once.
void CWallet::KeyManagerLoaded(ScriptOwnerNodes& nodes, ScriptPubKeyMan* spkm)
{
    MutexLockScope lock{cs_wallet};
    for (ScriptOwnerMap::node_type& node : nodes) {
        // A script another manager owns already keeps its entry, and the
        // node goes; a new entry has room for the owner.
        m_script_owner_cache.insert(std::move(node)).position->second.push_back(spkm);
    }
    // What remains are emptied handles; a node refused for an existing entry was freed along with
    // the result of insert.
    nodes.clear();
}

// A wallet without a chain has nobody to ask and reports no stop.
bool CWallet::StopRequested() const { return m_chain && m_chain->shutdownRequested(); }

void CWallet::DrawReservedIndexes(uint64_t count, HeldIndexes& into) { m_reserved_indexes.Draw(count, into); }

// count comes on top of what the map holds, so adding that many new scripts needs no rehash on the
// way.
void CWallet::ReserveScriptOwners(size_t count)
{
    MutexLockScope lock{cs_wallet};
    m_script_owner_cache.reserve(m_script_owner_cache.size() + count);
}

// One active manager able to hand out an address is enough, whatever its output type.
bool CWallet::CanProvideAddresses(bool internal) const
{
    MutexLockScope lock{cs_wallet};
    if (m_spk_managers.empty()) return false;
    for (OutputType type : OUTPUT_TYPES) {
        const ScriptPubKeyMan* spkm{ActiveScriptPubKeyManFor(type, internal)};
        if (spkm && spkm->CanHandOutAddresses(internal)) return true;
    }
    return false;
}

void CWallet::WaitUntilCaughtUpWithChain()
{
    // The blocks noted during the attach reach the wallet a part at a time,
    // each part queued behind the events that came meanwhile.
    while (HandingOver() && !chain().shutdownRequested()) chain().syncNotifications();
    // Copied out under the lock, which is released before the wait below, so that the events
    // waited for can take cs_wallet.
    uint256 last_block;
    {
        MutexLockScope lock{cs_wallet};
        last_block = m_last_block_processed_hash;
    }
    chain().syncNotificationsIfTipChanged(last_block);
}

void CWallet::DetachFromChain(bool start_held_commands)
{
    // Unsubscribing stops new events, the sync then waits out those already queued, and only after
    // that is the handler released. A wallet that was not attached, or is detached already, has no
    // handler and skips this.
    if (m_chain_handler) {
        m_chain_handler->unsubscribe();
        chain().syncNotifications();
        m_chain_handler.reset();
    }
    // Only now, so that no event is applied past a noted one left out: the
    // stored best block stays at or before the last block applied, and the
    // next load scans on from there.
    EndAttaching();
    // An unload or a stop loses none of them; a load that did not complete
    // keeps no records to notify.
    EndTxNotifyCommands(/*start_all=*/start_held_commands || (HaveChain() && chain().shutdownRequested()));
}

void CWallet::LogWalletSizes() const
{
    WalletLogPrintf("setKeyPool.size() = %u\n", ActiveKeyPoolSize());
    WalletLogPrintf("mapWallet.size() = %u\n", mapWallet.size());
    WalletLogPrintf("m_address_book.size() = %u\n", m_address_book.size());
}

// Gives a pointer into mapWallet, not a copy, so it must not outlive the record. Null when the
// wallet does not hold the transaction.
const CWalletTx* CWallet::FindWalletTx(const Txid& txid) const
{
    const auto it{mapWallet.find(txid)};
    return it == mapWallet.end() ? nullptr : &it->second;
}

// With the last processed block at 105, a transaction confirmed at 100 has depth 6 and one
// confirmed at 105 has depth 1. One that conflicts with block 103 gets -3. Zero stands for all
// other states, in the pool or not.
int CWallet::TxDepthInMainChain(const CWalletTx& wtx) const
{
    if (const auto* confirmed{wtx.state<TxStateConfirmed>()}) {
        Assume(confirmed->confirmed_block_height >= 0);
        return m_last_block_processed_height - confirmed->confirmed_block_height + 1;
    }
    if (const auto* conflicted{wtx.state<TxStateBlockConflicted>()}) {
        Assume(conflicted->conflicting_block_height >= 0);
        return -(m_last_block_processed_height - conflicted->conflicting_block_height + 1);
    }
    return 0;
}

// Counts down from the depth. Were COINBASE_MATURITY 100, a coinbase in the last block (depth 1)
// would need 100 more blocks, one at depth 100 one more, and from depth 101 on the result is 0.
// Other transactions give 0 at once.
int CWallet::BlocksUntilMature(const CWalletTx& wtx) const
{
    if (!wtx.IsCoinBase()) return 0;
    const int depth{TxDepthInMainChain(wtx)};
    Assume(depth >= 0);
    return std::max(0, (COINBASE_MATURITY + 1) - depth);
}

bool CWallet::IsImmatureCoinbase(const CWalletTx& wtx) const
{
    return BlocksUntilMature(wtx) > 0;
}

// The result includes txid itself as soon as there is a conflict: if A and B spend the same
// output, asking for A gives both. It is empty without a rival or without a record of txid.
std::set<Txid> CWallet::SpendConflicts(const Txid& txid) const
{
    std::set<Txid> result;
    const CWalletTx* wtx{FindWalletTx(txid)};
    if (!wtx) return result;
    for (const CTxIn& in : wtx->tx->vin) {
        // The transaction is a spender of its own inputs, so a count of one means no rival.
        if (m_outpoint_spenders.count(in.prevout) <= 1) continue;
        const auto [first, last]{m_outpoint_spenders.equal_range(in.prevout)};
        for (auto it{first}; it != last; ++it) result.insert(it->second);
    }
    return result;
}

// Takes the transaction itself out of the set, leaving just its rivals.
std::set<Txid> CWallet::TxConflicts(const CWalletTx& wtx) const
{
    std::set<Txid> result{SpendConflicts(wtx.GetHash())};
    result.erase(wtx.GetHash());
    return result;
}

// Tells whether a recorded spender still claims its inputs. m_outpoint_spenders can also list
// transactions that are dead, so being listed there is not enough. Confirmation is tested before
// the replacement link, because a confirmed original has spent its coins whatever replaced it.
bool CWallet::IsLiveSpender(const CWalletTx& spender) const
{
    if (spender.isAbandoned() || spender.isBlockConflicted() || spender.isMempoolConflicted()) return false;
    if (spender.isConfirmed()) return true;
    // Replaced by the wallet itself: its replacement is in the pool at once,
    // the pool's notice that the original left it comes later.
    const auto replaced_by{spender.mapValue.find("replaced_by_txid")};
    if (replaced_by == spender.mapValue.end()) return true;
    const std::optional<uint256> replacement_id{ParseUint256Hex(replaced_by->second)};
    const CWalletTx* replacement{replacement_id ? FindWalletTx(Txid::FromUint256(*replacement_id)) : nullptr};
    // The original gives way only to a replacement that is in the pool or in a block. If the link
    // cannot be parsed, or its record is not held, the original still counts as a spender.
    return !replacement || !(replacement->InMempool() || replacement->isConfirmed());
}

// Looks for one spender that counts. Those listed in ignored are passed over, which lets a caller
// ask as if they did not exist, and a spender without a record does not count. With confirmed_only
// set, an unconfirmed spender leaves the output unspent.
bool CWallet::IsOutputSpent(const COutPoint& outpoint, std::span<const Txid> ignored, bool confirmed_only) const
{
    const auto [first, last]{m_outpoint_spenders.equal_range(outpoint)};
    for (auto it{first}; it != last; ++it) {
        if (std::find(ignored.begin(), ignored.end(), it->second) != ignored.end()) continue;
        const CWalletTx* spender{FindWalletTx(it->second)};
        if (spender && (confirmed_only ? spender->isConfirmed() : IsLiveSpender(*spender))) return true;
    }
    return false;
}

// Each call starts a fresh walk, so verdicts remembered by an earlier one cannot outlive a change
// of transaction state.
bool CWallet::CannotConfirm(const Txid& txid) const { return UnconfirmableWalk{*this}.CannotConfirm(txid); }

std::optional<COutPoint> CWallet::UnconfirmableInput(const CTransaction& tx) const
{
    // A single walk serves all inputs, so ancestors they share are judged once.
    return UnconfirmableWalk{*this}.UnconfirmableInput(tx);
}

// Being absent from the pool is not enough, as a transaction can leave it without being replaced:
// a conflicting one must be in the pool now. Both the wallet's record and the node are asked
// whether txid is still there, and either one saying so gives false.
bool CWallet::ReplacedInPool(const Txid& txid) const
{
    const CWalletTx* wtx{FindWalletTx(txid)};
    if (!wtx || wtx->isConfirmed() || wtx->InMempool() || chain().inMempool(txid)) return false;
    // The conflicts are marked down the record's descendants too.
    for (const Txid& conflict : wtx->mempool_conflicts) {
        if (chain().inMempool(conflict)) return true;
    }
    // The wallet's own replacement is in the pool before the pool's notice
    // that this one left it.
    const auto replaced_by{wtx->mapValue.find("replaced_by_txid")};
    if (replaced_by == wtx->mapValue.end()) return false;
    const std::optional<uint256> replacement{ParseUint256Hex(replaced_by->second)};
    return replacement && chain().inMempool(Txid::FromUint256(*replacement));
}

// Gives the verdict if it can be told from the record alone, and remembers it. Otherwise the
// record is put on the path and nullopt tells the caller that its inputs must be looked at first.
std::optional<bool> UnconfirmableWalk::Judge(const Txid& txid)
{
    if (const auto known{m_known.find(txid)}; known != m_known.end()) return known->second;
    const CWalletTx* wtx{m_wallet.FindWalletTx(txid)};
    // A transaction the wallet does not hold counts as able to confirm, since nothing here speaks
    // against it.
    if (!wtx || wtx->isConfirmed() || wtx->InMempool()) return m_known.emplace(txid, false).first->second;
    if (wtx->isBlockConflicted() || wtx->isAbandoned()) return m_known.emplace(txid, true).first->second;
    // The zero is the index of the input to look at next.
    m_path.emplace_back(wtx, 0);
    return std::nullopt;
}

// A depth-first search with its own stack, so a long chain of unconfirmed transactions does not
// deepen the call stack. Example: C spends B, which spends the abandoned A. The path grows to C,
// B; judging A gives true, and both B and C are noted as unable to confirm.
bool UnconfirmableWalk::CannotConfirm(const Txid& txid)
{
    // Up through records neither in a block nor in the pool: one that an
    // earlier version stored over such a coin is marked by no walk.
    m_path.clear();
    if (const std::optional<bool> known{Judge(txid)}) return *known;
    while (!m_path.empty()) {
        auto& [wtx, next]{m_path.back()};
        // All inputs were passed without meeting a dead ancestor, so this record can confirm. The
        // verdict is noted before the pop, because wtx refers into the element being removed.
        if (next == wtx->tx->vin.size()) {
            m_known.emplace(wtx->GetHash(), false);
            m_path.pop_back();
            continue;
        }
        // A copy: Judge may grow the path.
        const Txid parent{wtx->tx->vin[next++].prevout.hash};
        // No verdict means that the parent is now on top of the path. The loop goes on with it and
        // comes back to this record, at its next input, once the parent is done.
        if (Judge(parent).value_or(false)) {
            // Each record on the path descends from the dead one.
            for (const auto& [descendant, _] : m_path) m_known.insert_or_assign(descendant->GetHash(), true);
            m_path.clear();
            return true;
        }
    }
    return false;
}

// Stops at the first input whose parent cannot confirm, in input order. m_known carries over from
// one input to the next.
std::optional<COutPoint> UnconfirmableWalk::UnconfirmableInput(const CTransaction& tx)
{
    for (const CTxIn& in : tx.vin) {
        if (CannotConfirm(in.prevout.hash)) return in.prevout;
    }
    return std::nullopt;
}

// The result starts with txid, then goes back to older versions, then on to newer ones, so it is
// not in order of age. If A was replaced by B and B by C, asking for B gives B, A, C.
std::vector<Txid> CWallet::ReplacementChain(const Txid& txid) const
{
    std::vector<Txid> versions{txid};
    // Both ways from txid; a link to a record the wallet does not hold ends
    // the walk, and a version seen already (a damaged file) as well.
    for (const char* link : {"replaces_txid", "replaced_by_txid"}) {
        const CWalletTx* wtx{FindWalletTx(txid)};
        while (wtx) {
            const auto it{wtx->mapValue.find(link)};
            if (it == wtx->mapValue.end()) break;
            const std::optional<uint256> next_id{ParseUint256Hex(it->second)};
            if (!next_id) break;
            const Txid next{Txid::FromUint256(*next_id)};
            if (std::find(versions.begin(), versions.end(), next) != versions.end()) break;
            // Added before its record is looked up, so the last one in a direction may be a
            // transaction the wallet does not hold.
            versions.push_back(next);
            wtx = FindWalletTx(next);
        }
    }
    return versions;
}

bool CWallet::HasSpentOutput(const CTransaction& tx) const
{
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        if (IsOutputSpent(COutPoint{tx.GetHash(), i})) return true;
    }
    return false;
}

namespace {
//! Writes (or erases) the lock record of each outpoint in one transaction:
//! every record or none.
bool StoreLockRecords(WalletDatabase& database, std::span<const COutPoint> outpoints, bool write)
{
    // Nothing to write counts as success, without opening a transaction.
    if (outpoints.empty()) return true;
    return RunWithinTxn(database, write ? "storing coin locks" : "erasing coin locks", [&](WalletBatch& batch) {
        // Stops at the first record that fails, and the false it returns makes the whole
        // transaction fail.
        return std::ranges::all_of(outpoints, [&](const COutPoint& outpoint) {
            return write ? batch.WriteLockedOutpointRecord(outpoint) : batch.EraseLockedOutpointRecord(outpoint);
        });
    });
}
} // namespace

bool CWallet::LockOutpoint(const COutPoint& outpoint, bool persist)
{
    return LockOutpoints(std::span{&outpoint, 1}, persist);
}

bool CWallet::LockOutpoints(std::span<const COutPoint> outpoints, bool persist)
{
    // Memory changes only once the records are in: a lock the caller was
    // told failed must not hold a coin for the session either. A coin whose
    // record is stored already needs no write.
    std::vector<COutPoint> unstored;
    // Collects coins that are not locked and those locked for the session only, whose stored mark
    // is false.
    for (const COutPoint& outpoint : outpoints) {
        const auto it{m_locked_outpoints.find(outpoint)};
        if (it == m_locked_outpoints.end() || !it->second) unstored.push_back(outpoint);
    }
    if (persist && !StoreLockRecords(Database(), unstored, /*write=*/true)) return false;
    for (const COutPoint& outpoint : outpoints) {
        // emplace leaves an existing entry alone. A session lock on a coin whose record is stored
        // therefore keeps the mark true, and a later unlock still erases that record.
        auto [it, inserted]{m_locked_outpoints.emplace(outpoint, persist)};
        // The record now exists, so unlocking must erase it, whoever locked first.
        if (persist) it->second = true;
    }
    return true;
}

bool CWallet::UnlockOutpoint(const COutPoint& outpoint)
{
    return UnlockOutpoints(std::span{&outpoint, 1});
}

// Only coins with a stored record need the file; session locks go from memory alone. Unlocking a
// coin that is not locked succeeds.
bool CWallet::UnlockOutpoints(std::span<const COutPoint> outpoints)
{
    std::vector<COutPoint> stored;
    for (const COutPoint& outpoint : outpoints) {
        const auto it{m_locked_outpoints.find(outpoint)};
        if (it != m_locked_outpoints.end() && it->second) stored.push_back(outpoint);
    }
    // A record left in the file would lock its coin again at the next load:
    // a coin the caller was told is still locked stays locked for the
    // session too.
    if (!StoreLockRecords(Database(), stored, /*write=*/false)) return false;
    for (const COutPoint& outpoint : outpoints) m_locked_outpoints.erase(outpoint);
    return true;
}

bool CWallet::UnlockAllOutpoints()
{
    // Copied out first, because UnlockOutpoints erases from the very map that would otherwise be
    // walked.
    std::vector<COutPoint> all;
    all.reserve(m_locked_outpoints.size());
    for (const auto& [outpoint, persisted] : m_locked_outpoints) all.push_back(outpoint);
    return UnlockOutpoints(all);
}

bool CWallet::IsOutpointLocked(const COutPoint& outpoint) const
{
    return m_locked_outpoints.contains(outpoint);
}

void CWallet::ListLockedOutpoints(std::vector<COutPoint>& out) const
{
    for (const auto& [outpoint, persisted] : m_locked_outpoints) out.push_back(outpoint);
}

// Changes memory only. persisted must be true for a lock that has a record in the file, or
// unlocking would leave that record behind.
void CWallet::LoadLockedOutpoint(const COutPoint& outpoint, bool persisted)
{
    m_locked_outpoints.emplace(outpoint, persisted);
}

// Only adds entries, so it can be run again for the same transaction.
void CWallet::RefreshOwnOutputs(const CWalletTx& wtx)
{
    for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
        const CTxOut& txout{wtx.tx->vout[i]};
        // try_emplace leaves an entry already there as it is.
        if (IsMineOutput(txout)) m_own_outputs.try_emplace(COutPoint{wtx.GetHash(), i}, OwnedOutput{wtx, txout});
    }
}

// The entries are ready-made map nodes, moved in without copying; the caller is left with empty
// handles.
void CWallet::AddOwnOutputs(std::span<OwnOutputMap::node_type> entries)
{
    // An entry already there stays, as with try_emplace.
    for (OwnOutputMap::node_type& entry : entries) m_own_outputs.insert(std::move(entry));
}

// Picks up outputs of older transactions whose scripts became the wallet's only after the records
// came in. It goes through each output of each record, so it costs more as the wallet grows.
void CWallet::RefreshAllOwnOutputs()
{
    MutexLockScope lock{cs_wallet};
    for (const auto& [txid, wtx] : mapWallet) RefreshOwnOutputs(wtx);
}

ScriptPubKeyMan* CWallet::ScriptPubKeyManById(const uint256& id) const
{
    const auto it{m_spk_managers.find(id)};
    return it == m_spk_managers.end() ? nullptr : it->second.get();
}

// Looks in the internal legacy slot. An empty slot, or a manager of another class, gives null, as
// the cast of a null pointer is null too.
LegacyDataSPKM* CWallet::FindLegacyDataSPKM() const
{
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return nullptr;
    return dynamic_cast<LegacyDataSPKM*>(ActiveScriptPubKeyManFor(OutputType::LEGACY, /*internal=*/true));
}

// Still null for a wallet with the descriptors flag, so callers must check the result.
LegacyDataSPKM* CWallet::EnsureLegacyDataSPKM()
{
    SetupLegacyScriptPubKeyMan();
    return FindLegacyDataSPKM();
}

ScriptPubKeyMan* CWallet::ActiveScriptPubKeyManFor(OutputType type, bool internal) const
{
    const auto& active{internal ? m_internal_spk_managers : m_external_spk_managers};
    const auto it{active.find(type)};
    return it == active.end() ? nullptr : it->second;
}

// Being a set, it lists a manager once even if it serves several output types or both sides.
std::set<ScriptPubKeyMan*> CWallet::ActiveScriptPubKeyMans() const
{
    std::set<ScriptPubKeyMan*> result;
    for (bool internal : {false, true}) {
        for (OutputType type : OUTPUT_TYPES) {
            if (ScriptPubKeyMan* spkm{ActiveScriptPubKeyManFor(type, internal)}) result.insert(spkm);
        }
    }
    return result;
}

std::set<ScriptPubKeyMan*> CWallet::AllScriptPubKeyMans() const
{
    std::set<ScriptPubKeyMan*> result;
    for (const auto& [id, spkm] : m_spk_managers) result.insert(spkm.get());
    return result;
}

// Compares pointers only and does not look into spkm.
bool CWallet::IsScriptPubKeyManActive(const ScriptPubKeyMan* spkm) const
{
    for (const auto* active : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const auto& [type, candidate] : *active) {
            if (candidate == spkm) return true;
        }
    }
    return false;
}

// nullopt means not active at all, which is different from false, meaning active on the external
// side. An active manager that is not a descriptor one raises an error.
std::optional<bool> CWallet::IsInternalScriptPubKeyMan(ScriptPubKeyMan* spkm) const
{
    if (!ActiveScriptPubKeyMans().contains(spkm)) return std::nullopt;
    const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)};
    if (!desc_spkm) throw std::runtime_error("IsInternalScriptPubKeyMan: unexpected ScriptPubKeyMan type.");
    std::optional<OutputType> type;
    {
        // The manager's own lock covers just the read of its descriptor and is released before the
        // active maps are consulted.
        MutexLockScope lock{desc_spkm->cs_desc_man};
        type = desc_spkm->CopyWalletDescriptor().descriptor->OutputTypeOf();
    }
    Assert(type.has_value());
    return ActiveScriptPubKeyManFor(*type, /*internal=*/true) == spkm;
}

std::set<ScriptPubKeyMan*> CWallet::ScriptPubKeyMansForScript(const CScript& script) const
{
    const auto it{m_script_owner_cache.find(script)};
    if (it == m_script_owner_cache.end()) return {};
    return {it->second.begin(), it->second.end()};
}

// When several managers own the script, the first one recorded provides the solving data. An
// unowned script gives null.
std::unique_ptr<SigningProvider> CWallet::SigningProviderForScript(const CScript& script) const
{
    const auto it{m_script_owner_cache.find(script)};
    if (it == m_script_owner_cache.end() || it->second.empty()) return nullptr;
    return it->second.front()->SolvingProviderFor(script);
}

// Each descriptor is copied under its manager's lock. Owners of other kinds are left out, so the
// result can be empty for a script the wallet owns.
std::vector<WalletDescriptor> CWallet::WalletDescriptorsForScript(const CScript& script) const
{
    std::vector<WalletDescriptor> result;
    for (ScriptPubKeyMan* spkm : ScriptPubKeyMansForScript(script)) {
        if (const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)}) {
            MutexLockScope lock{desc_spkm->cs_desc_man};
            result.push_back(desc_spkm->CopyWalletDescriptor());
        }
    }
    return result;
}

// For descriptor wallets only. Managers are asked one at a time, inactive ones too, each under its
// own lock, and the first that has the key ends the search.
std::optional<CKey> CWallet::GetKey(const CKeyID& key_id) const
{
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    for (const auto& [id, spkm] : m_spk_managers) {
        const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm.get())};
        if (!desc_spkm) continue;
        MutexLockScope lock{desc_spkm->cs_desc_man};
        if (std::optional<CKey> key{desc_spkm->GetKey(key_id)}) return key;
    }
    return std::nullopt;
}

std::set<CExtPubKey, ExtPubKeyOrder> CWallet::GetActiveHDPubKeys() const
{
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    std::set<CExtPubKey, ExtPubKeyOrder> result;
    for (ScriptPubKeyMan* spkm : ActiveScriptPubKeyMans()) {
        const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)};
        Assert(desc_spkm);
        MutexLockScope lock{desc_spkm->cs_desc_man};
        const WalletDescriptor desc{desc_spkm->CopyWalletDescriptor()};
        // CollectKeys fills both sets; the plain keys are not used. Inserting into result drops
        // keys that ExtPubKeyOrder treats as equal, so a key shared by several descriptors is
        // listed once.
        std::set<CPubKey> pubkeys;
        std::set<CExtPubKey> ext_pubs;
        desc.descriptor->CollectKeys(pubkeys, ext_pubs);
        result.insert(ext_pubs.begin(), ext_pubs.end());
    }
    return result;
}

bool CWallet::AllActiveAreHD() const
{
    const std::set<ScriptPubKeyMan*> active{ActiveScriptPubKeyMans()};
    // all_of is true for an empty range, so without the first test a wallet with no active manager
    // would pass as HD.
    return !active.empty() && std::all_of(active.begin(), active.end(), [](ScriptPubKeyMan* spkm) {
        return spkm->IsHDCapable();
    });
}

// Asks inactive managers as well, since their keys stay in the wallet.
bool CWallet::AnyEncryptedKeys() const
{
    return std::any_of(m_spk_managers.begin(), m_spk_managers.end(), [](const auto& entry) {
        return entry.second->HasEncryptedKeys();
    });
}

// Walks the set of active managers, so one that serves several output types is counted once.
unsigned int CWallet::ActiveKeyPoolSize() const
{
    unsigned int count{0};
    for (ScriptPubKeyMan* spkm : ActiveScriptPubKeyMans()) count += spkm->KeypoolRemaining();
    return count;
}

unsigned int CWallet::ExternalKeyPoolSize() const
{
    unsigned int count{0};
    for (const auto& [type, spkm] : m_external_spk_managers) count += spkm->KeypoolRemaining();
    return count;
}

// Moves the birth time down, not up, without a lock. A failed exchange reloads current: going from
// 500 to 300 while another thread stores 200, the retry sees 200, finds 300 not lower and stops. A
// weak exchange may also fail for no reason, which the loop absorbs.
void CWallet::LowerBirthTime(int64_t time)
{
    int64_t current{m_birthtime};
    while (time < current && !m_birthtime.compare_exchange_weak(current, time)) {
    }
}

void CWallet::StoreScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spkm)
{
    // The manager held under id is pointed at by the active maps and the
    // script owners: replacing it would leave them dangling.
    const auto [it, stored]{m_spk_managers.try_emplace(id, std::move(spkm))};
    // try_emplace does not move from spkm when the id is taken, so the manager already held stays
    // untouched and the refused one is destroyed with the throw.
    if (!stored) throw std::runtime_error(strprintf("A key manager with id %s is held already", id.ToHexString()));
    LowerBirthTime(it->second->FirstKeyTime());
}

DescriptorScriptPubKeyMan& CWallet::LoadDescriptorScriptPubKeyManRecord(const uint256& id, const WalletDescriptor& desc)
{
    std::unique_ptr<DescriptorScriptPubKeyMan> spkm;
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        spkm = std::make_unique<ExternalSignerScriptPubKeyMan>(*this, desc, m_lookahead_size);
    } else {
        spkm = std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_lookahead_size);
    }
    // Taken before the move below empties spkm. The object itself stays where it is, so the
    // reference holds as long as m_spk_managers keeps the manager.
    DescriptorScriptPubKeyMan& result{*spkm};
    result.NoteDescriptorRecordStored();
    StoreScriptPubKeyMan(id, std::move(spkm));
    return result;
}

// Changes memory only; AddActiveScriptPubKeyManWithDb writes the record first. The manager must be
// held already, since at() throws for an unknown id. A manager that served this type before loses
// the role but stays in the wallet, and so do its scripts.
void CWallet::LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    WalletLogPrintf("Setting spkMan to active: id = %s, type = %s, internal = %s\n", id.ToHexString(),
                    OutputTypeName(type), internal ? "true" : "false");
    ScriptPubKeyMan* spkm{m_spk_managers.at(id).get()};
    auto& chosen{internal ? m_internal_spk_managers : m_external_spk_managers};
    auto& other{internal ? m_external_spk_managers : m_internal_spk_managers};
    chosen[type] = spkm;
    const auto it{other.find(type)};
    // For one output type a manager is either internal or external, so choosing it for one side
    // takes it off the other. A different manager on that side stays.
    if (it != other.end() && it->second == spkm) other.erase(it);
    NotifyAddressAvailabilityChanged();
}

void CWallet::AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal)
{
    // Written first, so a failure leaves the active maps as they were.
    if (!batch.WriteActiveSpkmRecord(type, id, internal)) {
        throw std::runtime_error(batch.WriteFailureText());
    }
    LoadActiveScriptPubKeyMan(id, type, internal);
}

// Acts only if the manager with this id holds the slot; otherwise just the notice is sent. The
// manager is not deleted, so its scripts remain the wallet's.
void CWallet::DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    const ScriptPubKeyMan* active{ActiveScriptPubKeyManFor(type, internal)};
    if (active && active->ManagerId() == id) {
        WalletLogPrintf("Deactivate spkMan: id = %s, type = %s, internal = %s\n", id.ToHexString(),
                        OutputTypeName(type), internal ? "true" : "false");
        WalletBatch batch{Database()};
        if (!batch.EraseActiveSpkmRecord(type, internal)) {
            throw std::runtime_error(batch.WriteFailureText());
        }
        (internal ? m_internal_spk_managers : m_external_spk_managers).erase(type);
    }
    NotifyAddressAvailabilityChanged();
}

// Covers the managers active at this moment. Calling it again would connect the same ones a second
// time. The handlers capture this, so the wallet must live as long as they can fire.
void CWallet::ConnectScriptPubKeyManSignals()
{
    for (ScriptPubKeyMan* spkm : ActiveScriptPubKeyMans()) {
        spkm->NotifyAddressesAvailable.connect([this] { NotifyAddressAvailabilityChanged(); });
        spkm->NotifyBirthTimeChanged.connect(
            [this](const ScriptPubKeyMan*, int64_t birth_time) { LowerBirthTime(birth_time); });
    }
}

// Adds up what each active descriptor manager would grow by for count. Other managers add nothing,
// and nothing is changed.
uint64_t CWallet::ActiveTopUpGrowth(unsigned int count) const
{
    MutexLockScope lock{cs_wallet};
    uint64_t growth{0};
    for (const ScriptPubKeyMan* spkm : ActiveScriptPubKeyMans()) {
        if (const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)}) {
            growth += desc_spkm->TopUpGrowth(count);
        }
    }
    return growth;
}

// Reserves the indexes, sorts out the managers that have to grow, saves their state and grows them
// in one transaction. A refusal, or a transaction that cannot be opened, returns false; a failed
// write or commit throws.
bool CWallet::TopUpActiveKeyPools(unsigned int count)
{
    MutexLockScope lock{cs_wallet};
    // All of them or none: a bound that refused a later manager would leave
    // the earlier ones grown.
    const CallIndexBudget budget{m_reserved_indexes, ActiveTopUpGrowth(count)};
    if (!budget.Taken()) return false;
    // And in one transaction: a shutdown, a refusal or a failed write after
    // some managers grew puts every one back as it was.
    std::vector<DescriptorScriptPubKeyMan*> growing;
    bool success{true};
    for (ScriptPubKeyMan* spkm : ActiveScriptPubKeyMans()) {
        auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
        if (!desc_spkm) {
            // This manager writes outside the transaction below, so its failure only lowers the
            // result and does not stop the others.
            if (!spkm->TopUpKeypool(count)) success = false;
        } else if (desc_spkm->TopUpChangesNothing(count)) {
            // Nothing to write, so it stays out of the transaction, yet its listeners are still
            // told that addresses are available.
            desc_spkm->NotifyAddressesAvailable();
        } else {
            growing.push_back(desc_spkm);
        }
    }
    if (growing.empty()) return success;

    // Kept in the same order as growing, because roll_back pairs the two by index.
    std::vector<DescriptorScriptPubKeyMan::SavedState> saved;
    for (const DescriptorScriptPubKeyMan* spkm : growing) saved.push_back(spkm->SaveState());
    WalletBatch batch{Database()};
    const auto roll_back{[&] {
        // The transaction may be over already, for instance after a failed commit. The saved
        // states are moved out below, so this can run only once, and each path that calls it
        // leaves the function right after.
        if (batch.Batch().HasActiveTxn()) batch.TxnAbort();
        for (size_t i = 0; i < growing.size(); ++i) {
            growing[i]->RestoreState(std::move(saved[i]));
            RenameScriptOwner(*this, *growing[i]);
        }
    }};
    // No manager has grown yet, so there is nothing to roll back.
    if (!batch.TxnBegin()) return false;
    try {
        for (DescriptorScriptPubKeyMan* spkm : growing) {
            if (!spkm->TopUpWithDB(batch, count)) {
                roll_back();
                return false;
            }
        }
    } catch (const std::runtime_error& e) {
        // Read before the roll back, which aborts on the same batch and could change what it
        // reports.
        const std::string why{batch.WriteFailed() ? batch.WriteFailureText() : e.what()};
        roll_back();
        throw std::runtime_error(why);
    } catch (...) {
        // Other exceptions, such as running out of memory, need the same undoing and go on
        // unchanged.
        roll_back();
        throw;
    }
    // By now the managers have grown in memory, so a failed commit has to undo that as well.
    if (!batch.TxnCommit()) {
        const std::string why{batch.WriteFailed() ? batch.WriteFailureText()
                                                  : DescriptorScriptPubKeyMan::TopUpCommitFailureText(DisplayName())};
        roll_back();
        throw std::runtime_error(why);
    }
    return success;
}

// Runs to the end once per wallet. While the wallet is locked it does nothing and leaves the flag
// unset, so a call after unlocking can do the work.
void CWallet::UpgradeAllDescriptorCaches()
{
    MutexLockScope lock{cs_wallet};
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) || IsLockedWithMasterKey() ||
        IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)) {
        return;
    }
    for (const auto& [id, spkm] : m_spk_managers) {
        if (auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm.get())}) desc_spkm->UpgradeDescriptorCache();
    }
    // Set last, so that an exception or a crash among the managers leaves the flag unset and the
    // next call goes through them again.
    SetWalletFlagAndStore(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
}

// The map only names the candidates; each owner's own IsMine decides. A script without an entry is
// not the wallet's.
bool CWallet::IsMineScript(const CScript& script) const
{
    const auto it{m_script_owner_cache.find(script)};
    if (it == m_script_owner_cache.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const ScriptPubKeyMan* spkm) { return spkm->IsMine(script); });
}

bool CWallet::IsMineOutput(const CTxOut& txout) const
{
    return IsMineScript(txout.scriptPubKey);
}

bool CWallet::IsMineDestination(const AddressDestination& dest) const
{
    return IsMineScript(ScriptForDestination(dest));
}

// The index comes from the outpoint and may lie past the outputs of the transaction, so it is
// checked before it is used.
bool CWallet::IsMineOutpoint(const COutPoint& outpoint) const
{
    const CWalletTx* wtx{FindWalletTx(outpoint.hash)};
    return wtx && outpoint.n < wtx->tx->vout.size() && IsMineOutput(wtx->tx->vout[outpoint.n]);
}

bool CWallet::TxPaysWallet(const CTransaction& tx) const
{
    return std::any_of(tx.vout.begin(), tx.vout.end(), [&](const CTxOut& txout) { return IsMineOutput(txout); });
}

// One owned input is enough. It relies on m_own_outputs, so the outputs spent must have been noted
// before, by RefreshOwnOutputs or AddOwnOutputs.
bool CWallet::TxSpendsFromWallet(const CTransaction& tx) const
{
    MutexLockScope lock{cs_wallet};
    return std::any_of(tx.vin.begin(), tx.vin.end(),
                       [&](const CTxIn& in) { return m_own_outputs.contains(in.prevout); });
}

std::optional<OwnedOutput> CWallet::FindOwnedOutput(const COutPoint& outpoint) const
{
    const auto it{m_own_outputs.find(outpoint)};
    if (it == m_own_outputs.end()) return std::nullopt;
    return it->second;
}

// A script with no address form counts as not reused. find is used so that asking does not create
// an address book entry.
bool CWallet::IsDestinationReused(const CScript& script) const
{
    AddressDestination dest;
    if (!ScriptToDestination(script, dest)) return false;
    const auto it{m_address_book.find(dest)};
    return it != m_address_book.end() && it->second.used;
}

} // namespace wallet
