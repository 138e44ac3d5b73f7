#include <wallet/wallet.h>

#include <consensus/consensus.h>
#include <random/random.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <stdexcept>

namespace wallet {

namespace {

// Flags of the upper half that a wallet cannot be opened without knowing.
constexpr uint64_t UPPER_HALF{0xFFFFFFFF00000000ULL};
constexpr uint64_t KNOWN_UPPER_FLAGS{KNOWN_WALLET_FLAGS & UPPER_HALF};

bool UpperFlagsKnown(uint64_t flags) { return (flags & UPPER_HALF & ~KNOWN_UPPER_FLAGS) == 0; }

NodeClock::time_point FirstResubmitTime()
{
    FastRandomContext rng;
    const auto spread{std::chrono::duration_cast<NodeClock::duration>(std::chrono::hours{24})};
    return NodeClock::now() + std::chrono::hours{12} +
           NodeClock::duration{static_cast<NodeClock::rep>(rng.UniformBelow(static_cast<uint64_t>(spread.count())))};
}

} // namespace

std::string PurposeToString(AddressPurpose purpose)
{
    switch (purpose) {
    case AddressPurpose::RECEIVE: return "receive";
    case AddressPurpose::SEND: return "send";
    case AddressPurpose::REFUND: return "refund";
    }
    Assert(false);
    return {};
}

std::optional<AddressPurpose> PurposeFromString(std::string_view text)
{
    if (text == "receive") return AddressPurpose::RECEIVE;
    if (text == "send") return AddressPurpose::SEND;
    if (text == "refund") return AddressPurpose::REFUND;
    return std::nullopt;
}

CWallet::CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database)
    : m_resubmit_due{FirstResubmitTime()}, m_chain{chain}, m_wallet_name{name}, m_database{std::move(database)}
{
}

CWallet::~CWallet()
{
    // Holders must have dropped the wallet when it announced its unload.
    Assert(NotifyUnload.empty());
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

bool CWallet::IsWalletFlagSet(uint64_t flag) const
{
    return (m_wallet_flags & flag) != 0;
}

void CWallet::InitWalletFlags(uint64_t flags)
{
    MutexLockScope lock{cs_wallet};
    Assert(UpperFlagsKnown(flags) && m_wallet_flags == 0);
    WalletBatch batch{Database()};
    if (!batch.WriteWalletFlags(flags)) {
        throw std::runtime_error(std::string{"InitWalletFlags"} + ": writing wallet flags failed");
    }
    Assert(UpperFlagsKnown(flags));
    m_wallet_flags = flags;
}

bool CWallet::AdoptStoredFlags(uint64_t flags)
{
    MutexLockScope lock{cs_wallet};
    if (!UpperFlagsKnown(flags)) return false;
    m_wallet_flags = flags;
    return true;
}

void CWallet::StoreFlagWord(WalletBatch& batch, uint64_t previous, const char* op)
{
    if (batch.WriteWalletFlags(m_wallet_flags)) return;
    // The caller is told the change failed, so it must not act either.
    m_wallet_flags = previous;
    throw std::runtime_error(std::string{op} + ": writing wallet flags failed");
}

void CWallet::SetWalletFlagWithDB(WalletBatch& batch, uint64_t flags)
{
    MutexLockScope lock{cs_wallet};
    const uint64_t previous{m_wallet_flags.fetch_or(flags)};
    StoreFlagWord(batch, previous, "SetWalletFlagWithDB");
}

void CWallet::SetWalletFlagAndStore(uint64_t flags)
{
    WalletBatch batch{Database()};
    SetWalletFlagWithDB(batch, flags);
}

void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flags)
{
    MutexLockScope lock{cs_wallet};
    const uint64_t previous{m_wallet_flags.fetch_and(~flags)};
    StoreFlagWord(batch, previous, "UnsetWalletFlagWithDB");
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

bool CWallet::IsLockedWithMasterKey() const
{
    MutexLockScope lock{cs_wallet};
    return !m_master_keys.empty() && m_plain_master_key.empty();
}

void CWallet::KeyManagerToppedUp(const std::set<CScript>& scripts, ScriptPubKeyMan* spkm)
{
    MutexLockScope lock{cs_wallet};
    for (const CScript& script : scripts) m_script_owner_cache[script].push_back(spkm);
}

void CWallet::WaitUntilCaughtUpWithChain()
{
    uint256 last_block;
    {
        MutexLockScope lock{cs_wallet};
        last_block = m_last_block_processed_hash;
    }
    chain().syncNotificationsIfTipChanged(last_block);
}

void CWallet::DetachFromChain()
{
    if (!m_chain_handler) return;
    m_chain_handler->unsubscribe();
    chain().syncNotifications();
    m_chain_handler.reset();
}

const CWalletTx* CWallet::FindWalletTx(const Txid& txid) const
{
    const auto it{mapWallet.find(txid)};
    return it == mapWallet.end() ? nullptr : &it->second;
}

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

std::set<Txid> CWallet::SpendConflicts(const Txid& txid) const
{
    std::set<Txid> result;
    const CWalletTx* wtx{FindWalletTx(txid)};
    if (!wtx) return result;
    for (const CTxIn& in : wtx->tx->vin) {
        if (m_outpoint_spenders.count(in.prevout) <= 1) continue;
        const auto [first, last]{m_outpoint_spenders.equal_range(in.prevout)};
        for (auto it{first}; it != last; ++it) result.insert(it->second);
    }
    return result;
}

std::set<Txid> CWallet::TxConflicts(const CWalletTx& wtx) const
{
    std::set<Txid> result{SpendConflicts(wtx.GetHash())};
    result.erase(wtx.GetHash());
    return result;
}

bool CWallet::IsOutputSpent(const COutPoint& outpoint) const
{
    const auto [first, last]{m_outpoint_spenders.equal_range(outpoint)};
    for (auto it{first}; it != last; ++it) {
        const CWalletTx* spender{FindWalletTx(it->second)};
        if (spender && !spender->isAbandoned() && !spender->isBlockConflicted() && !spender->isMempoolConflicted()) {
            return true;
        }
    }
    return false;
}

bool CWallet::HasSpentOutput(const CTransaction& tx) const
{
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        if (IsOutputSpent(COutPoint{tx.GetHash(), i})) return true;
    }
    return false;
}

bool CWallet::LockOutpoint(const COutPoint& outpoint, bool persist)
{
    auto [it, inserted]{m_locked_outpoints.emplace(outpoint, persist)};
    if (!persist) return true;
    WalletBatch batch{Database()};
    if (!batch.WriteLockedOutpointRecord(outpoint)) return false;
    // The record now exists, so unlocking must erase it, whoever locked first.
    it->second = true;
    return true;
}

bool CWallet::UnlockOutpoint(const COutPoint& outpoint)
{
    const auto it{m_locked_outpoints.find(outpoint)};
    if (it == m_locked_outpoints.end()) return true;
    const bool persisted{it->second};
    m_locked_outpoints.erase(it);
    if (!persisted) return true;
    WalletBatch batch{Database()};
    return batch.EraseLockedOutpointRecord(outpoint);
}

bool CWallet::UnlockAllOutpoints()
{
    WalletBatch batch{Database()};
    bool success{true};
    for (const auto& [outpoint, persisted] : m_locked_outpoints) {
        if (persisted && success) success = batch.EraseLockedOutpointRecord(outpoint);
    }
    m_locked_outpoints.clear();
    return success;
}

bool CWallet::IsOutpointLocked(const COutPoint& outpoint) const
{
    return m_locked_outpoints.contains(outpoint);
}

void CWallet::ListLockedOutpoints(std::vector<COutPoint>& out) const
{
    for (const auto& [outpoint, persisted] : m_locked_outpoints) out.push_back(outpoint);
}

void CWallet::LoadLockedOutpoint(const COutPoint& outpoint, bool persisted)
{
    m_locked_outpoints.emplace(outpoint, persisted);
}

} // namespace wallet
