/*
 * Works out what transactions mean for a wallet's money, from single inputs and outputs up to
 * balances per wallet and per address. Per-transaction sums ask the wallet which scripts and
 * outputs it owns, and the cached getters keep the results on the transaction record until its
 * caches are reset. The balance functions walk the owned outputs and use a recursive trust check,
 * sharing one set of trusted txids per walk so that common ancestors are judged once. Grouping
 * links addresses through the inputs and change of each stored transaction, then merges the groups
 * that overlap.
 */
#include <wallet/receive.h>

#include <logging/logging.h>

#include <stdexcept>
#include <vector>

namespace wallet {

namespace {

void CheckRange(CAmount amount, const char* what)
{
    if (!MoneyRange(amount)) throw std::runtime_error(std::string{what} + ": value out of range");
}

CAmount CachedAmount(const CWallet& wallet, const CWalletTx& wtx, CWalletTx::AmountKind kind, bool avoid_reuse)
{
    // The record is const here but its cache is written, so even a read-only query changes shared
    // state and needs the caller's lock.
    CachableAmount& amount{wtx.m_amounts[kind]};
    const auto& slot{avoid_reuse ? amount.m_avoid_reuse_value : amount.m_all_value};
    if (!slot) {
        // The sum is evaluated before Set runs, so an out-of-range exception leaves the slot empty
        // and the next call computes again.
        amount.Set(avoid_reuse, kind == CWalletTx::DEBIT ? GetDebit(wallet, *wtx.tx) : TxGetCredit(wallet, *wtx.tx));
        wtx.cache_empty = false;
    }
    return amount.Get(avoid_reuse);
}

} // namespace

CAmount CWallet::InputDebit(const CTxIn& in) const
{
    MutexLockScope lock{cs_wallet};
    const auto owned{FindOwnedOutput(in.prevout)};
    return owned ? owned->txout.nValue : 0;
}

void CWallet::InvalidateAmountCaches()
{
    MutexLockScope lock{cs_wallet};
    // The cached getters test only whether a value is present, so a change in what the wallet owns
    // goes unnoticed by them until this reset.
    for (auto& [txid, wtx] : mapWallet) wtx.ResetCaches();
}

CAmount GetDebit(const CWallet& wallet, const CTransaction& tx)
{
    CAmount debit{0};
    for (const CTxIn& in : tx.vin) {
        debit += wallet.InputDebit(in);
        // Checking the running sum after each input stops at the first one that leaves the range,
        // so a later input cannot bring a bad total back into it.
        CheckRange(debit, "GetDebit");
    }
    return debit;
}

CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout)
{
    // The check comes before the ownership test, so an out-of-range output raises even when it
    // belongs to someone else.
    CheckRange(txout.nValue, "OutputGetCredit");
    MutexLockScope lock{wallet.cs_wallet};
    return wallet.IsMineOutput(txout) ? txout.nValue : 0;
}

CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx)
{
    CAmount credit{0};
    for (const CTxOut& txout : tx.vout) {
        credit += OutputGetCredit(wallet, txout);
        CheckRange(credit, "TxGetCredit");
    }
    return credit;
}

bool IsChangeScript(const CWallet& wallet, const CScript& script)
{
    if (!wallet.IsMineScript(script)) return false;
    AddressDestination dest;
    // An owned script that has no address form cannot be in the address book, so it counts as
    // change.
    if (!ScriptToDestination(script, dest)) return true;
    return wallet.FindAddressBookEntry(dest, /*allow_change=*/false) == nullptr;
}

bool IsChangeOutput(const CWallet& wallet, const CTxOut& txout)
{
    return IsChangeScript(wallet, txout.scriptPubKey);
}

CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx)
{
    MutexLockScope lock{wallet.cs_wallet};
    CAmount change{0};
    for (const CTxOut& txout : tx.vout) {
        CheckRange(txout.nValue, "OutputGetChange");
        if (IsChangeOutput(wallet, txout)) change += txout.nValue;
        CheckRange(change, "TxGetChange");
    }
    return change;
}

CAmount CachedTxDebit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse)
{
    if (wtx.tx->vin.empty()) return 0;
    return CachedAmount(wallet, wtx, CWalletTx::DEBIT, avoid_reuse);
}

CAmount CachedTxCredit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse)
{
    // Tested before the cache, so the zero is never stored; once the coinbase matures, the next
    // call computes the real credit.
    if (wallet.IsImmatureCoinbase(wtx)) return 0;
    return CachedAmount(wallet, wtx, CWalletTx::CREDIT, avoid_reuse);
}

CAmount CachedTxChange(const CWallet& wallet, const CWalletTx& wtx)
{
    if (!wtx.m_change_cached) {
        wtx.m_cached_change = TxGetChange(wallet, *wtx.tx);
        // Set only after the sum succeeds; if TxGetChange throws, the record stays uncached.
        wtx.m_change_cached = true;
    }
    return wtx.m_cached_change;
}

bool CachedTxFromMe(const CWallet& wallet, const CWalletTx& wtx)
{
    // An empty value means not yet computed, which keeps a cached false distinct from no answer.
    if (!wtx.m_cached_from_me) wtx.m_cached_from_me = wallet.TxSpendsFromWallet(*wtx.tx);
    return *wtx.m_cached_from_me;
}

bool InputOwned(const CWallet& wallet, const CTxIn& in)
{
    const CWalletTx* prev{wallet.FindWalletTx(in.prevout.hash)};
    // The order matters: the record must exist and the index be within its outputs before the
    // output is read.
    return prev && in.prevout.n < prev->tx->vout.size() && wallet.IsMineOutput(prev->tx->vout[in.prevout.n]);
}

bool AllInputsOwned(const CWallet& wallet, const CTransaction& tx)
{
    MutexLockScope lock{wallet.cs_wallet};
    for (const CTxIn& in : tx.vin) {
        if (!InputOwned(wallet, in)) return false;
    }
    return true;
}

bool IsTxTrusted(const CWallet& wallet, const CWalletTx& wtx, std::set<Txid>& trusted)
{
    // A hit ends the recursion early. Only parents are added to the set, further down, so the
    // transaction first asked about is not recorded by its own call.
    if (trusted.contains(wtx.GetHash())) return true;
    if (wtx.isConfirmed()) return true;
    if (wtx.isBlockConflicted()) return false;
    if (!wallet.m_spend_unconfirmed_change || !CachedTxFromMe(wallet, wtx) || !wtx.InMempool()) return false;
    // One untrusted parent is enough to fail. For example, if C spends B and B spends confirmed A,
    // A is accepted first, then B, and C passes; if B also spent an output the wallet does not
    // own, both B and C would fail.
    for (const CTxIn& in : wtx.tx->vin) {
        const CWalletTx* parent{wallet.FindWalletTx(in.prevout.hash)};
        if (!parent || in.prevout.n >= parent->tx->vout.size()) return false;
        if (!wallet.IsMineOutput(parent->tx->vout[in.prevout.n])) return false;
        if (trusted.contains(parent->GetHash())) continue;
        if (!IsTxTrusted(wallet, *parent, trusted)) return false;
        trusted.insert(parent->GetHash());
    }
    return true;
}

bool IsTxTrusted(const CWallet& wallet, const CWalletTx& wtx)
{
    MutexLockScope lock{wallet.cs_wallet};
    std::set<Txid> trusted;
    return IsTxTrusted(wallet, wtx, trusted);
}

void CWalletTx::GetAmounts(const CWallet& wallet, std::list<OutputEntry>& received, std::list<OutputEntry>& sent,
                           CAmount& fee, bool include_change) const
{
    fee = 0;
    received.clear();
    sent.clear();
    const CAmount debit{CachedTxDebit(wallet, *this, /*avoid_reuse=*/false)};
    // A positive debit marks the transaction as spending wallet money. With a debit of 10 and
    // outputs of 7 and 2, the fee is 1.
    if (debit > 0) fee = debit - tx->GetValueOut();

    MutexLockScope lock{wallet.cs_wallet};
    for (uint32_t i = 0; i < tx->vout.size(); ++i) {
        const CTxOut& txout{tx->vout[i]};
        const bool mine{wallet.IsMineOutput(txout)};
        if (debit > 0) {
            // Skipping here keeps change out of both lists, while the fee above still accounts for
            // it.
            if (!include_change && IsChangeOutput(wallet, txout)) continue;
        } else if (!mine) {
            continue;
        }
        AddressDestination dest;
        if (!ScriptToDestination(txout.scriptPubKey, dest)) {
            dest = CNoDestination{};
            // Unspendable scripts are expected to have no address, so only other unrecognised
            // scripts are logged; both kinds are still listed.
            if (!txout.scriptPubKey.IsUnspendable()) {
                wallet.WalletLogPrintf("CWalletTx::GetAmounts: Unknown transaction type found, txid %s\n",
                                       GetHash().ToHexString());
            }
        }
        const OutputEntry entry{dest, txout.nValue, static_cast<int32_t>(i)};
        if (debit > 0) sent.push_back(entry);
        // Not an alternative to the line above: a payment to oneself appears in both lists.
        if (mine) received.push_back(entry);
    }
}

BalanceTotals WalletBalance(const CWallet& wallet, int min_depth, bool avoid_reuse)
{
    BalanceTotals totals;
    // Used destinations are filtered only when the caller asks for it and the wallet has the flag;
    // otherwise every unspent output is considered.
    const bool allow_used{!avoid_reuse || !wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
    MutexLockScope lock{wallet.cs_wallet};
    std::set<Txid> trusted_set;
    for (const auto& [outpoint, owned] : wallet.m_own_outputs) {
        const CWalletTx& wtx{owned.wtx};
        const bool trusted{IsTxTrusted(wallet, wtx, trusted_set)};
        const int depth{wallet.TxDepthInMainChain(wtx)};
        if (wallet.IsOutputSpent(outpoint)) continue;
        if (!allow_used && wallet.IsDestinationReused(owned.txout.scriptPubKey)) continue;
        const CAmount value{owned.txout.nValue};
        if (wallet.IsImmatureCoinbase(wtx) && wtx.isConfirmed()) {
            totals.immature += value;
        } else if (trusted) {
            // A trusted output below min_depth is added to no total. With min_depth 1, unconfirmed
            // change of our own at depth 0 is left out rather than counted as pending.
            if (depth >= min_depth) totals.trusted += value;
        } else if (wtx.InMempool()) {
            totals.untrusted_pending += value;
        }
    }
    return totals;
}

std::map<AddressDestination, CAmount> AddressBalances(const CWallet& wallet)
{
    std::map<AddressDestination, CAmount> balances;
    MutexLockScope lock{wallet.cs_wallet};
    std::set<Txid> trusted_set;
    for (const auto& [outpoint, owned] : wallet.m_own_outputs) {
        const CWalletTx& wtx{owned.wtx};
        if (!IsTxTrusted(wallet, wtx, trusted_set) || wallet.IsImmatureCoinbase(wtx)) continue;
        const int depth{wallet.TxDepthInMainChain(wtx)};
        // Our own transactions count from depth 0, those from others need one confirmation.
        if (depth < (CachedTxFromMe(wallet, wtx) ? 0 : 1)) continue;
        AddressDestination dest;
        if (!ScriptToDestination(owned.txout.scriptPubKey, dest)) continue;
        // Adding 0 still creates the entry, so an address whose outputs are all spent is reported
        // with a zero balance.
        balances[dest] += wallet.IsOutputSpent(outpoint) ? 0 : owned.txout.nValue;
    }
    return balances;
}

std::set<std::set<AddressDestination>> AddressGroupings(const CWallet& wallet)
{
    using Group = std::set<AddressDestination>;
    std::set<Group> raw;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        if (!wtx.tx->vin.empty()) {
            Group group;
            bool any_mine{false};
            for (const CTxIn& in : wtx.tx->vin) {
                if (!InputOwned(wallet, in)) continue;
                // InputOwned has just proved that the record and index exist, so at() does not
                // throw and the index is valid.
                const CTxOut& spent{wallet.mapWallet.at(in.prevout.hash).tx->vout[in.prevout.n]};
                AddressDestination dest;
                if (ScriptToDestination(spent.scriptPubKey, dest)) {
                    group.insert(dest);
                    any_mine = true;
                }
            }
            // Change is linked only when an owned input gave an address; without one there is
            // nothing to tie it to.
            if (any_mine) {
                for (const CTxOut& txout : wtx.tx->vout) {
                    AddressDestination dest;
                    if (IsChangeOutput(wallet, txout) && ScriptToDestination(txout.scriptPubKey, dest)) group.insert(dest);
                }
            }
            if (!group.empty()) raw.insert(std::move(group));
        }
        // Each owned output also gets a group of its own, so an address that has received but
        // never spent still appears in the result.
        for (const CTxOut& txout : wtx.tx->vout) {
            AddressDestination dest;
            if (wallet.IsMineOutput(txout) && ScriptToDestination(txout.scriptPubKey, dest)) raw.insert(Group{dest});
        }
    }

    // Union the groups that share a destination; merged groups are owned by
    // the list and found through the map.
    std::list<Group> merged;
    std::map<AddressDestination, std::list<Group>::iterator> where;
    for (const Group& group : raw) {
        // Several addresses can lead to the same merged group. The set keeps each iterator once,
        // ordered by element address because list iterators have no ordering, so no group is
        // erased twice.
        std::set<std::list<Group>::iterator, bool (*)(std::list<Group>::iterator, std::list<Group>::iterator)> hits{
            [](std::list<Group>::iterator a, std::list<Group>::iterator b) { return &*a < &*b; }};
        for (const AddressDestination& dest : group) {
            const auto found{where.find(dest)};
            if (found != where.end()) hits.insert(found->second);
        }
        Group joined{group};
        for (auto hit : hits) {
            joined.insert(hit->begin(), hit->end());
            // Erasing from a list leaves iterators to its other elements valid, which the map
            // relies on.
            merged.erase(hit);
        }
        const auto added{merged.insert(merged.end(), std::move(joined))};
        // Repoints every member, including those taken from erased groups, so no stale iterator
        // stays in the map. For {A}, {A,B}, {B,C}: the second absorbs the first, the third finds
        // {A,B} through B, and A, B and C all end up pointing at {A,B,C}.
        for (const AddressDestination& dest : *added) where[dest] = added;
    }
    return {merged.begin(), merged.end()};
}

} // namespace wallet
