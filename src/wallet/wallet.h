#ifndef QUENDAL_WALLET_WALLET_H
#define QUENDAL_WALLET_WALLET_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <logging/logging.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/salted_hashers.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/sync.h>
#include <util/time.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/transaction.h>
#include <wallet/walletconstants.h>
#include <wallet/walletstorage.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wallet {

class WalletBatch;

//! What happened to an address-book entry or a transaction, as the signals
//! report it.
enum ChangeType {
    CT_NEW = 0,
    CT_UPDATED = 1,
    CT_DELETED = 2,
};

//! Why an address is in the address book; stored as its text.
enum class AddressPurpose {
    RECEIVE = 0,
    SEND = 1,
    REFUND = 2,
};

//! "receive", "send" or "refund".
std::string PurposeToString(AddressPurpose purpose);
//! The purpose named exactly by text, if any.
std::optional<AddressPurpose> PurposeFromString(std::string_view text);

//! An output of a wallet transaction that the wallet owns. Refers into the
//! record in mapWallet, which stays put while the record exists.
struct OwnedOutput {
    const CWalletTx& wtx;
    const CTxOut& txout;
};

//! Txids hashed with a randomly keyed Uint256MapHasher.
struct WalletTxidHasher {
    Uint256MapHasher inner;
    size_t operator()(const Txid& txid) const noexcept { return inner(txid.ToUint256()); }
};

//! Output scripts hashed with a randomly keyed RandomKeySipHasher.
struct WalletScriptHasher {
    RandomKeySipHasher inner;
    size_t operator()(const CScript& script) const noexcept
    {
        return inner(std::span<const unsigned char>{script.data(), script.size()});
    }
};

//! One open wallet: its transactions, key managers, address book, locked
//! coins, master keys and flags, with the options that govern spending and
//! the signals through which user interfaces follow it.
//!
//! Always held through a shared pointer whose deleter releases it. cs_wallet
//! guards the containers, the last processed block and the order counter;
//! the options, name, chain and database are set before the wallet is shared
//! and only read afterwards; the atomics and signals need no lock. Signals
//! run synchronously on the emitting thread.
class CWallet final : public WalletStorage, public interfaces::Chain::Notifications
{
public:
    //! Takes over database; touches neither it nor the chain. chain may be
    //! null for a wallet opened without a node.
    CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database);
    ~CWallet() override;
    CWallet(const CWallet&) = delete;
    CWallet& operator=(const CWallet&) = delete;

    // The wallet's storage view for its key managers.
    std::string DisplayName() const override;
    WalletDatabase& Database() const override;
    bool IsWalletFlagSet(uint64_t flag) const override;
    void UnsetBlankFlagWithDB(WalletBatch& batch) override;
    bool RunWithMasterKey(const std::function<bool(const SecureKeyBytes&)>& cb) const override;
    bool HasMasterKeys() const override;
    bool IsLockedWithMasterKey() const override;
    void KeyManagerToppedUp(const std::set<CScript>& scripts, ScriptPubKeyMan* spkm) override;

    //! The name, or the translated "default wallet" when empty; for titles
    //! shown to the user.
    std::string UserDisplayName() const;

    //! One always-written log line "[name] message".
    template <typename... Args>
    void WalletLogPrintf(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args) const
    {
        LogInfo("[%s] %s", DisplayName(), tfm::format(fmt, args...));
    }

    //! The node; only for wallets opened with one (asserted).
    interfaces::Chain& chain() const { return *Assert(m_chain); }
    bool HaveChain() const { return m_chain != nullptr; }

    //! The whole flag word.
    uint64_t GetWalletFlags() const { return m_wallet_flags; }
    bool PrivateKeysEnabled() const { return !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS); }

    //! The first flags of a brand-new wallet, written and then kept. Raises
    //! std::runtime_error when the write fails.
    void InitWalletFlags(uint64_t flags);
    //! The stored flags as read at load; false, with nothing changed, when
    //! they hold an upper bit this program does not know.
    bool AdoptStoredFlags(uint64_t flags);
    //! Add or remove flag bits and write the word. On a failed write the
    //! previous word is put back and std::runtime_error is raised.
    void SetWalletFlagAndStore(uint64_t flags);
    void SetWalletFlagWithDB(WalletBatch& batch, uint64_t flags);
    void UnsetWalletFlagAndStore(uint64_t flags);
    void UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flags);

    //! Returns once the chain events queued up to the last processed block
    //! were delivered. Not with cs_wallet held.
    void WaitUntilCaughtUpWithChain();
    //! Ends the chain subscription and waits for events already queued; no
    //! event reaches the wallet afterwards. Not with cs_wallet held.
    void DetachFromChain();

    // Wallet transaction records: callers hold cs_wallet.
    //! Blocks on top of the record's block (negative when a block conflicts
    //! with it); 0 for records in no block.
    int TxDepthInMainChain(const CWalletTx& wtx) const;
    //! Blocks a coinbase still needs before it can be spent; 0 otherwise.
    int BlocksUntilMature(const CWalletTx& wtx) const;
    bool IsImmatureCoinbase(const CWalletTx& wtx) const;
    //! Every wallet transaction that shares a spent output with another one,
    //! over the inputs of txid (itself included when it has such an input).
    std::set<Txid> SpendConflicts(const Txid& txid) const;
    //! SpendConflicts of the record without the record itself.
    std::set<Txid> TxConflicts(const CWalletTx& wtx) const;

    //! The wallet transaction of txid, or null.
    const CWalletTx* FindWalletTx(const Txid& txid) const;

    // Spending state; callers hold cs_wallet.
    //! Spent by a wallet transaction that is neither abandoned nor conflicted.
    bool IsOutputSpent(const COutPoint& outpoint) const;
    bool HasSpentOutput(const CTransaction& tx) const;

    // Coins locked against spending; callers hold cs_wallet. With persist
    // the lock is also written and comes back at the next load; false
    // reports a failed write or erase (memory is changed regardless).
    bool LockOutpoint(const COutPoint& outpoint, bool persist);
    bool UnlockOutpoint(const COutPoint& outpoint);
    bool UnlockAllOutpoints();
    bool IsOutpointLocked(const COutPoint& outpoint) const;
    void ListLockedOutpoints(std::vector<COutPoint>& out) const;
    void LoadLockedOutpoint(const COutPoint& outpoint, bool persisted);

    // Members, in construction order.
    SecureKeyBytes m_plain_master_key;
    std::atomic<bool> m_abort_scan{false};
    std::atomic<bool> m_scan_running{false};
    std::atomic<bool> m_scan_holds_passphrase{false};
    std::atomic<SteadyTimePoint> m_scan_started_at{SteadyTimePoint{}};
    std::atomic<double> m_scan_fraction{0};
    NodeClock::time_point m_resubmit_due;
    bool m_relay_own_txs{false};
    std::atomic<int64_t> m_tip_received_time{0};
    //! No key yet: the largest value, lowered as key managers report.
    std::atomic<int64_t> m_birthtime{std::numeric_limits<int64_t>::max()};
    std::unordered_multimap<COutPoint, Txid, OutPointMapHasher> m_outpoint_spenders;

private:
    std::atomic<uint64_t> m_wallet_flags{0};
    interfaces::Chain* m_chain;
    std::string m_wallet_name;
    std::unique_ptr<WalletDatabase> m_database;

public:
    uint256 m_last_block_processed_hash;
    int32_t m_last_block_processed_height{-1};
    //! The key managers that produced each script; a list may name one twice.
    std::unordered_map<CScript, std::vector<ScriptPubKeyMan*>, WalletScriptHasher> m_script_owner_cache;
    std::unordered_map<COutPoint, OwnedOutput, OutPointMapHasher> m_own_outputs;

    mutable RecursiveMutex cs_wallet;

    std::map<uint32_t, CMasterKey> m_master_keys;
    uint32_t m_master_key_max_id{0};
    std::unordered_map<Txid, CWalletTx, WalletTxidHasher> mapWallet;
    TxItems m_tx_order;
    int64_t m_next_order_pos{0};
    //! Outpoint to whether its lock is also stored.
    std::map<COutPoint, bool> m_locked_outpoints;
    std::unique_ptr<interfaces::Handler> m_chain_handler;
    int64_t m_relock_at{0};
    Mutex m_unlock_guard;
    //! Taken before cs_wallet when locking the wallet or changing its master keys.
    RecursiveMutex m_crypt_state_mutex;

    // Options (set before the wallet is shared).
    int m_fee_target_blocks{6};
    bool m_spend_unconfirmed_change{true};
    bool m_opt_in_rbf{true};
    bool m_fallback_fee_enabled{true};
    FeeRate m_min_tx_feerate{1000, 1000};
    FeeRate m_fallback_feerate{0, 1000};
    FeeRate m_discard_feerate{10000, 1000};
    FeeRate m_consolidation_feerate{10000, 1000};
    CAmount m_partial_spend_fee_limit{0};
    OutputType m_address_type_default{OutputType::BECH32};
    std::optional<OutputType> m_change_type_default;
    CAmount m_max_tx_fee_default{10000000};
    int64_t m_lookahead_size{1000};
    std::string m_tx_notify_command;

    boost::signals2::signal<void()> NotifyUnload;
    boost::signals2::signal<void(const AddressDestination& dest, const std::string& label, bool is_mine,
                                 AddressPurpose purpose, ChangeType status)>
        NotifyAddressEntryChanged;
    boost::signals2::signal<void(const Txid& txid, ChangeType status)> NotifyTxChanged;
    boost::signals2::signal<void(const std::string& title, int percent)> NotifyProgress;
    boost::signals2::signal<void()> NotifyAddressAvailabilityChanged;
    boost::signals2::signal<void(CWallet* wallet)> NotifyLockStateChanged;

private:
    //! Writes the word; on failure restores previous and raises "<op>: writing wallet flags failed".
    void StoreFlagWord(WalletBatch& batch, uint64_t previous, const char* op);
};

} // namespace wallet

#endif // QUENDAL_WALLET_WALLET_H
