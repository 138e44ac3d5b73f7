#ifndef QUENDAL_WALLET_WALLET_H
#define QUENDAL_WALLET_WALLET_H

#include <addresstype.h>
#include <common/run_command.h>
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
#include <psbt.h>
#include <script/signingprovider.h>
#include <util/result.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/walletconstants.h>
#include <wallet/logname.h>
#include <wallet/walletstorage.h>

#include <boost/signals2/signal.hpp>

#include <functional>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CScheduler;

namespace wallet {

class HeldCommandStarter;
class LegacyDataSPKM;
struct MigrationData;
class UnconfirmableWalk;
struct WalletContext;
class WalletBatch;
struct WalletContext;
class WalletRescanReserver;

//! How far before a key's birth a block may lie and still hold its payments.
constexpr int64_t TIMESTAMP_WINDOW{7200};
//! Connected blocks whose largest time is this much older than the wallet's
//! birth are not looked at.
constexpr int64_t BLOCK_TIME_GRACE{2 * TIMESTAMP_WINDOW};
//! The best-block record is also stored at every block height divisible by this.
constexpr int BEST_BLOCK_SAVE_PERIOD{144};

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

//! A wallet log message already put together, without the format pass.
struct WalletLogMessage {
    std::string text;
};

//! One entry of the address book. An entry without a label is a change
//! entry: it exists only to hold other data of the destination.
struct AddressBookEntry {
    std::optional<std::string> label;
    std::optional<AddressPurpose> purpose;
    //! The destination has been spent from.
    bool used{false};
    //! Receive requests by request id.
    std::map<std::string, std::string> requests;

    bool IsChange() const { return !label.has_value(); }
};

//! Which address-book entries a listing passes.
struct AddressBookFilter {
    //! When set, only entries with exactly this label.
    std::optional<std::string> label;
    bool ignore_change{true};
};

//! A payment of a transaction being built.
struct CRecipient {
    AddressDestination destination;
    CAmount amount{0};
    bool subtract_fee_from_amount{false};
};

//! An output of a wallet transaction that the wallet owns. Refers into the
//! record in mapWallet, which stays put while the record exists.
struct OwnedOutput {
    const CWalletTx& wtx;
    const CTxOut& txout;
};

//! The type of a wallet's owned outputs, m_own_outputs.
using OwnOutputMap = std::unordered_map<COutPoint, OwnedOutput, OutPointMapHasher>;

//! Txids hashed with a randomly keyed Uint256MapHasher.
struct WalletTxidHasher {
    Uint256MapHasher inner;
    size_t operator()(const Txid& txid) const noexcept { return inner(txid.ToUint256()); }
};

//! Which of the wallet's spenders of an input CWallet::KnownSpentInput counts:
//! any live one, one in a block or the node's pool, or one in a block.
enum class SpentBy : uint8_t { LIVE_SPENDER, POOL_OR_BLOCK, BLOCK };

//! The type of a wallet's transaction map, mapWallet.
using WalletTxMap = std::unordered_map<Txid, CWalletTx, WalletTxidHasher>;

//! What a reader of many stored records learnt of one beforehand, sparing
//! CWallet::LoadWalletTx its own look-ups.
struct LoadedTxFacts {
    //! The key managers are not loaded yet: the owned outputs are entered
    //! later, with AddOwnOutputs.
    bool owned_later{false};
    //! False when neither the map nor any record of the reader is block
    //! conflicted: no parent can be, and none is looked up.
    bool conflicted_parents_possible{true};
};

//! Output scripts hashed with a randomly keyed RandomKeySipHasher.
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
    void KeyManagerToppedUp(const OrderedScriptSet& scripts, ScriptPubKeyMan* spkm) override;
    void KeyManagerDropped(const OrderedScriptSet& scripts, ScriptPubKeyMan* spkm) override;
    void KeyManagerLoaded(ScriptOwnerNodes& nodes, ScriptPubKeyMan* spkm) override;
    bool StopRequested() const override;
    void DrawReservedIndexes(uint64_t count, HeldIndexes& into) override;
    //! Room for count more scripts in the owner cache: a load announces
    //! thousands, and growing the cache step by step rehashes it each time.
    void ReserveScriptOwners(size_t count);

    //! The name, or the translated "default wallet" when empty; for titles
    //! shown to the user.
    std::string UserDisplayName() const;
    //! The name as given; empty for the unnamed wallet.
    const std::string& GetName() const { return m_wallet_name; }

    //! One always-written log line "[name] message".
    template <typename... Args>
    void WalletLogPrintf(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args) const
    {
        WalletLogPrintf(WalletLogMessage{tfm::format(fmt, args...)});
    }
    //! The same line from a message put together by the caller: for lines
    //! written per transaction, where the format pass costs more than the work.
    //! Every wallet line comes from here, under one rate-limit location.
    void WalletLogPrintf(WalletLogMessage message) const
    {
        LogWalletLine(DisplayName(), message.text, QDLOG_SOURCE_LOCATION);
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

    //! Whether an active key manager of the chain can hand out an address.
    bool CanProvideAddresses(bool internal) const;

    //! Returns once the chain events queued up to the last processed block
    //! were delivered, and the blocks connected during the attach applied.
    //! Not with cs_wallet held, nor on the notification thread.
    void WaitUntilCaughtUpWithChain();
    //! Ends the chain subscription and waits for events already queued; no
    //! event reaches the wallet afterwards. Ends the -walletnotify commands
    //! held since the attach (EndTxNotifyCommands): for an unload
    //! (start_held_commands) or a stop none is lost, else they are dropped,
    //! as for a load that did not complete. Not with cs_wallet held.
    void DetachFromChain(bool start_held_commands = false);
    //! Starts the -walletnotify commands held since the attach, each on its
    //! own with a bounded number running at once, and the later ones at once:
    //! the wallet is in the list of loaded wallets, where the commands find it.
    //! Those held by a later attach queue behind the first ones.
    void ReleaseTxNotifyCommands();
    //! Three size lines in the log; caller holds cs_wallet.
    void LogWalletSizes() const;

    // Creating and opening a wallet object over its database (walletload.cpp).
    //! A new wallet with the creation flags (and its default key managers
    //! unless blank or without private keys), its "version" record, the
    //! chain's tip as last processed block, attached to the chain. Null with
    //! error set on failure; std::runtime_error from the key set-up passes.
    static std::shared_ptr<CWallet> CreateNew(WalletContext& context, const std::string& name,
                                              std::unique_ptr<WalletDatabase> database, uint64_t wallet_creation_flags,
                                              bilingual_str& error, std::vector<bilingual_str>& warnings);
    //! The wallet stored in database, read, topped up and attached to the
    //! chain; null with error set when it cannot be used.
    static std::shared_ptr<CWallet> OpenExisting(WalletContext& context, const std::string& name,
                                                 std::unique_ptr<WalletDatabase> database, bilingual_str& error,
                                                 std::vector<bilingual_str>& warnings);
    //! A wallet read from its database, not yet topped up nor attached.
    struct ReadWallet {
        std::shared_ptr<CWallet> wallet;
        bool rescan_required{false};
    };
    //! OpenExisting's first half: the wallet stored in database, read; no
    //! wallet, with error set, when it cannot be used. Nothing is written to
    //! grow it, so that wallets read together are all read before any grows.
    static ReadWallet ReadExisting(WalletContext& context, const std::string& name,
                                   std::unique_ptr<WalletDatabase> database, bilingual_str& error,
                                   std::vector<bilingual_str>& warnings);
    //! The second half: tops the key pools up to -keypool when that fits
    //! beside the loaded wallets (a warning says so when it does not) and
    //! attaches the wallet to the chain; false with error set on failure.
    static bool FinishOpening(WalletContext& context, const ReadWallet& read, bilingual_str& error,
                              std::vector<bilingual_str>& warnings);
    //! Copies the wallet options of context's option store into wallet;
    //! false with error set at the first bad one (earlier ones stay applied).
    static bool LoadWalletArgs(const std::shared_ptr<CWallet>& wallet, const WalletContext& context,
                               bilingual_str& error, std::vector<bilingual_str>& warnings);
    //! Reads every record of an empty wallet and turns the outcome into error
    //! or a warning. Takes cs_wallet.
    DBErrors PopulateWalletFromDB(bilingual_str& error, std::vector<bilingual_str>& warnings);
    //! Stores the last processed block, then writes a complete copy of the
    //! wallet's database to destination (UTF-8 path), owner-only; on failure
    //! the error names the file and says why. A shutdown ends a long copy,
    //! failed (restore.cpp).
    util::Result<void> BackupWalletFile(const std::string& destination);
    //! BackupWalletFile; whether it succeeded.
    bool CopyWalletFile(const std::string& destination);

    // Migrating a legacy wallet (migration.cpp); callers hold cs_wallet.
    //! Copies every record of the legacy file into a new SQLite database
    //! under a temporary name beside the wallet's place, committed and
    //! synced, and makes it the wallet's database; false with error set.
    //! The legacy file stays untouched until PlaceMigratedStorage.
    bool MoveStorageToSQLite(bilingual_str& error);
    //! Once the conversion committed: moves the new database over the legacy
    //! file by one rename (a plain-file wallet's file is exchanged with the
    //! directory of its name) and reopens it there; with remove, deletes the
    //! legacy file and the new database instead. False with error set; the
    //! legacy file is still in place unless the reopening failed.
    bool PlaceMigratedStorage(bool remove, bilingual_str& error);
    //! Where a moved storage waits for PlaceMigratedStorage.
    struct PendingStorage {
        fs::path target;
        fs::path legacy_file;
        fs::path temp_dir;
        fs::path temp_file;
        bool plain_file{false};
    };
    std::optional<PendingStorage> m_pending_storage;
    //! The legacy key data as descriptors; none with error set.
    std::optional<MigrationData> GetDescriptorsForLegacy(bilingual_str& error) const;
    //! Replaces the legacy key manager by the data's descriptor key managers
    //! and hands transactions and address-book entries to the extra wallets,
    //! all through batch, whose transaction the caller commits.
    util::Result<void> ApplyMigrationData(WalletBatch& local_wallet_batch, MigrationData& data);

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

    //! Adds the owned outputs of wtx that m_own_outputs lacks.
    void RefreshOwnOutputs(const CWalletTx& wtx);
    //! RefreshOwnOutputs with the entries made beforehand (a map of
    //! OwnOutputMap's type hands them out as nodes), in their order.
    void AddOwnOutputs(std::span<OwnOutputMap::node_type> entries);
    //! RefreshOwnOutputs for every wallet transaction.
    void RefreshAllOwnOutputs();

    // Adding, synchronising and loading wallet transactions (wallettx.cpp).
    // Callers hold cs_wallet unless a comment says the call takes it.

    //! Changes a record being added or loaded; true when it changed it.
    using UpdateWalletTxFn = std::function<bool(CWalletTx& wtx, bool inserted)>;
    //! Stores or updates the record of tx and tells listeners; null when
    //! the record could not be written. Takes cs_wallet.
    CWalletTx* AddToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx = nullptr,
                           bool rescanning_old_block = false, bool notify = true);
    //! AddToWallet for a call that commits a transaction: its records, and
    //! the replacement mark of replaced when given, go to the file in one
    //! commit. Null when that fails; memory is then as before. Listeners
    //! hear of it only after the commit. A change draw that change holds in
    //! memory only is stored in the same commit. Takes cs_wallet.
    CWalletTx* AddToWalletAtomically(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx,
                                     const std::optional<Txid>& replaced = std::nullopt,
                                     const KeptDestination* change = nullptr);
    //! Stores tx when it pays or spends from the wallet (or updates it when
    //! known and update is set). Raises std::runtime_error on a failed write.
    bool AddIfInvolvesWallet(const CTransactionRef& tx, const TxSyncState& state, bool update, bool rescanning_old_block);
    //! AddIfInvolvesWallet, then the spent records' caches when it stored tx.
    bool SyncWalletTx(const CTransactionRef& tx, const TxSyncState& state, bool update = true,
                      bool rescanning_old_block = false);
    //! Forgets the cached amounts of the wallet transactions tx spends from.
    void ResetSpentCaches(const CTransaction& tx);
    //! The wallet transactions that spend an output of wtx.
    std::set<Txid> TxSpenders(const CWalletTx& wtx) const;
    //! Gives back, from todo on down, the records abandoned only with a
    //! coinbase once none of their parents is given up or off the chain any
    //! more: unconfirmed again, and offered to the pool with the next tip.
    void GiveBackWithCoinbase(WalletBatch& batch, std::set<Txid> todo, bool notify);
    //! The display time: the receive time, bounded by the block's and the
    //! neighbouring records' times.
    uint32_t ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const;
    //! Builds the record of txid from a stored one; false when fill refuses it.
    //! With unindexed, a new record is appended there instead of entering
    //! m_tx_order, for IndexLoadedTxs: a reader of many records indexes them
    //! at once.
    bool LoadWalletTx(const Txid& txid, const UpdateWalletTxFn& fill, std::vector<CWalletTx*>* unindexed = nullptr);
    //! LoadWalletTx for a record decoded beforehand into node, keyed by its
    //! txid, appending it to unindexed: false, node kept, when the map holds
    //! that txid already. Raising, it takes the record out again.
    bool LoadWalletTx(WalletTxMap::node_type& node, std::vector<CWalletTx*>& unindexed, const LoadedTxFacts& facts);
    //! Enters records, loaded in this order, into m_tx_order as LoadWalletTx
    //! would have one after another; empties records.
    void IndexLoadedTxs(std::vector<CWalletTx*>& records);
    //! Makes room in the transaction indexes for count more records with
    //! inputs and outputs in all, so that loading them rehashes nothing.
    void ReserveForLoadedTxs(size_t count, size_t inputs, size_t outputs);
    //! Gives records read without an order position one and renumbers the
    //! rest around them. Takes cs_wallet.
    DBErrors ReorderWalletTxs();
    //! Marks the destination paid by the output (txid, n) as spent from, when it is ours.
    void MarkSpentDestinationUsed(WalletBatch& batch, const Txid& txid, unsigned int n, bool used,
                                  std::set<AddressDestination>& changed);
    //! Resets the caches of every record with a cached amount paying one of dests.
    void ResetCachesForDestinations(const std::set<AddressDestination>& dests);

    // Conflicts, abandonment, replacement and removal (wallettx.cpp).

    //! What a state-update function did to a record.
    enum class TxUpdate { NO_CHANGE = 0, CHANGED = 1, CHANGED_NOTIFY = 2 };
    using TryUpdatingStateFn = std::function<TxUpdate(CWalletTx& wtx)>;
    //! Applies fn to txid and, where it changed a record, to its descendants;
    //! changed records are written through batch when given. False when a
    //! write failed (the records in memory are changed all the same).
    bool UpdateTxStateRecursively(WalletBatch* batch, const Txid& txid, const TryUpdatingStateFn& fn);
    //! The same, writing through a batch of its own.
    bool UpdateTxStateRecursively(const Txid& txid, const TryUpdatingStateFn& fn);
    //! A block at height conflicts with txid: it and its descendants become
    //! block-conflicted unless already conflicted deeper. Takes cs_wallet.
    void MarkConflicted(const uint256& block_hash, int block_height, const Txid& txid);
    //! Gives up an unconfirmed transaction outside the pool and its
    //! descendants; false when it is not eligible, or when the records
    //! cannot be written, with *storage_error set and the states in memory
    //! put back. Takes cs_wallet. with_coinbase: the wallet gives up a
    //! coinbase off the chain, and the descendants come back with it.
    bool AbandonTransaction(const Txid& txid, std::string* storage_error = nullptr);
    bool AbandonTransaction(CWalletTx& wtx, std::string* storage_error = nullptr, bool with_coinbase = false);
    //! Takes cs_wallet.
    bool CanAbandonTransaction(const Txid& txid) const;
    //! Adds or removes child as a pool conflict of the parent's other spenders and their descendants.
    void UpdateTrucSiblingConflicts(const CWalletTx& parent, const Txid& child, bool add);
    //! In the pool or not, as the node now says.
    void RefreshMempoolState(CWalletTx& wtx);
    //! Removes the transactions from the wallet and its file, all or none.
    util::Result<void> RemoveTxs(const std::vector<Txid>& txids);
    //! The same within the open database transaction of batch; memory
    //! changes when it commits.
    util::Result<void> RemoveTxs(WalletBatch& batch, const std::vector<Txid>& txids);
    //! Drops the transaction from memory and its indexes, not from the file;
    //! listeners hear of it when notify is set.
    void ForgetWalletTx(const Txid& txid, bool notify = true);

    // Following the chain (notifications.cpp). The slots run on the node's
    // notification thread, one at a time, each under cs_wallet; a block or
    // pool event whose records cannot be written ends the node through its
    // fatal-error path. While AttachToChain scans, they only note block
    // events for it and return.
    void transactionAddedToMempool(const CTransactionRef& tx) override;
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override;
    void blockConnected(const kernel::ChainstateRole& role, const interfaces::BlockInfo& block) override;
    void blockDisconnected(const interfaces::BlockInfo& block) override;
    //! Only notes the time; takes no lock.
    void updatedBlockTip() override;
    void chainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override;

    //! Stores the locator of the last processed block as the best-block
    //! record; a failed write is ignored. Stores nothing once a chain event
    //! failed to write its records, so that a restart rescans from before
    //! them. Takes cs_wallet.
    void SaveBestBlock();
    //! Moves the last processed block, and with save stores it. Takes cs_wallet.
    void SetLastBlockProcessed(const uint256& hash, int height, bool save);
    //! Checks that the wallet's file belongs to chain, subscribes the wallet
    //! to chain events and rescans what it missed, from the lower of its
    //! best block and where the chain stood for records loaded ahead of it.
    //! The scan holds up no one: block events that come meanwhile are
    //! applied after it, in order, and pool events wait for
    //! SyncWithMempoolAfterLoad. False, with error set,
    //! when it cannot (a record of the rescan that cannot be written too):
    //! the wallet is then off the chain again, drops the events delivered
    //! meanwhile and has stored no best block past what it scanned, and the
    //! caller discards it.
    static bool AttachToChain(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required,
                              bilingual_str& error);
    //! Hands the wallet every transaction of the pool, once the wallet is ready.
    static void SyncWithMempoolAfterLoad(CWallet& wallet);

    // Rescanning the chain (scan.cpp).

    //! What a rescan achieved.
    struct ScanResult {
        enum Status { SCAN_OK = 0, SCAN_FAILED = 1, SCAN_ABORTED = 2 } status{SCAN_OK};
        //! The last block scanned, or skipped because its filter matched nothing.
        uint256 last_scanned_block;
        std::optional<int> last_scanned_height;
        //! The last block that could not be scanned.
        uint256 last_failed_block;
    };
    //! Hands every transaction of the active chain from start_block up to
    //! max_height (or the last processed block) to SyncWalletTx, then the
    //! pool's when no max_height is given. Runs on the caller's thread and
    //! takes cs_wallet per block; the caller holds the reservation and not
    //! cs_wallet (except while attaching). Raises std::runtime_error when a
    //! found transaction cannot be written.
    ScanResult ScanForWalletTransactions(const uint256& start_block, int start_height, std::optional<int> max_height,
                                         const WalletRescanReserver& reserver, bool update, bool save_progress);
    //! Rescans from the first block at most TIMESTAMP_WINDOW older than
    //! start_time. Returns start_time, or after a failed block the time just
    //! past it from which a further rescan should start; nothing when the
    //! scan was aborted (by the user or a shutdown).
    std::optional<int64_t> RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver, bool update);

    // Committing and resubmitting transactions (commit.cpp).
    //! Stores tx with map_value and order_form and, when the wallet relays
    //! its own transactions, submits it; a refused submission is only
    //! logged. replaced, when given, is marked as replaced by tx in the same
    //! commit. Raises std::runtime_error when the records cannot be stored;
    //! the wallet is then as before. change, the change its build kept, is
    //! stored with the records when the build left it in memory only.
    //! Takes cs_wallet.
    void CommitTransaction(CTransactionRef tx, mapValue_t map_value,
                           std::vector<std::pair<std::string, std::string>> order_form,
                           const std::optional<Txid>& replaced = std::nullopt,
                           const std::optional<KeptDestination>& change = std::nullopt);
    //! CommitTransaction of a transaction the call built (replacing replaced
    //! when given). When that fails
    //! what the call took for it goes back: the change address its build
    //! kept (nobody has seen it) and locked_by_call, the coins it locked for
    //! the session. Takes cs_wallet.
    void CommitBuiltTransaction(const CTransactionRef& tx, mapValue_t map_value,
                                std::vector<std::pair<std::string, std::string>> order_form,
                                const std::optional<KeptDestination>& kept_change,
                                const std::vector<COutPoint>& locked_by_call = {},
                                const std::optional<Txid>& replaced = std::nullopt);
    //! Stores the change draw that kept holds in memory only, for a built
    //! transaction that leaves the wallet without a commit. When that fails
    //! the index is given back and std::runtime_error raised. Takes cs_wallet.
    void StoreKeptChange(const KeptDestination& kept);
    //! Hands wtx to the node by method; true when it accepted, and the record
    //! is then in the pool. error gets the node's reason. walk, when given,
    //! is one a pass over many records shares. Caller holds cs_wallet.
    bool SubmitWalletTx(CWalletTx& wtx, std::string& error, node::BroadcastMethod method,
                        UnconfirmableWalk* walk = nullptr);
    //! Submits the unconfirmed records in insertion order; unless forced, only
    //! those received at least 5 minutes before the last tip update. Takes cs_wallet.
    void ResubmitWalletTransactions(node::BroadcastMethod method, bool force);
    //! Offers again the records the pool refused while the chain was behind
    //! them (an input unknown to the pool, a height lock time above the next
    //! block, a coinbase not yet mature), once it no longer is: announced to
    //! peers unless last offered privately. A record of m_awaiting_block
    //! joins them once its block cannot come back. Called at each new tip.
    //! Takes cs_wallet.
    void RetryAwaitingChain();
    //! Enters txid in m_awaiting_block. Caller holds cs_wallet.
    void AwaitRecordBlock(const Txid& txid, const uint256& block_hash);
    //! Gives a record the pool refused the conflicts the wallet already knows
    //! of, as a reload or a rescan would: block-conflicted by a confirmed
    //! spender of one of its inputs, mempool-conflicted by one in the pool.
    //! Caller holds cs_wallet.
    void TakeKnownConflicts(CWalletTx& wtx);
    //! The first input of tx spent by a spender of the kind by names outside
    //! the chain of replacements of replaced (else of tx); none when there is
    //! none. Caller holds cs_wallet.
    std::optional<COutPoint> KnownSpentInput(const CTransaction& tx, const std::optional<Txid>& replaced,
                                             SpentBy by = SpentBy::LIVE_SPENDER) const;
    //! The pool's reason to refuse tx when it spends again an input a live
    //! unconfirmed spender outside the chain of replacements of replaced
    //! spends; none when the pool takes it, when there is no such spender,
    //! or when the pool only waits for the chain. Caller holds cs_wallet.
    std::optional<std::string> ReplacementRefusal(const CTransaction& tx, const std::optional<Txid>& replaced);
    //! Why tx may not be sent: the error of the first input whose scripts do
    //! not verify against the coin it spends (the wallet's record of it, else
    //! the node's); none when all verify. Caller holds cs_wallet.
    std::optional<std::string> FailingInputError(const CTransaction& tx) const;

    // Credits, debits and balances (receive.cpp).
    //! The value of the owned output that in spends, or 0. Takes cs_wallet.
    CAmount InputDebit(const CTxIn& in) const;
    //! Forgets every record's cached amounts. Takes cs_wallet.
    void InvalidateAmountCaches();

    // Key managers. Callers hold cs_wallet where the tables may change
    // concurrently; a key manager's own lock is taken inside it.
    ScriptPubKeyMan* ScriptPubKeyManById(const uint256& id) const;
    ScriptPubKeyMan* ActiveScriptPubKeyManFor(OutputType type, bool internal) const;
    //! The distinct active key managers of both chains.
    std::set<ScriptPubKeyMan*> ActiveScriptPubKeyMans() const;
    std::set<ScriptPubKeyMan*> AllScriptPubKeyMans() const;
    bool IsScriptPubKeyManActive(const ScriptPubKeyMan* spkm) const;
    //! Whether an active key manager serves change; empty when it is not active.
    std::optional<bool> IsInternalScriptPubKeyMan(ScriptPubKeyMan* spkm) const;
    std::set<ScriptPubKeyMan*> ScriptPubKeyMansForScript(const CScript& script) const;
    //! The legacy data key manager of a legacy wallet being read for
    //! migration; none in a descriptor wallet.
    LegacyDataSPKM* FindLegacyDataSPKM() const;
    //! SetupLegacyScriptPubKeyMan, then FindLegacyDataSPKM.
    LegacyDataSPKM* EnsureLegacyDataSPKM();
    //! Gives a wallet with no key manager one legacy data key manager, active
    //! for the three legacy output types; only legacy files are read that way.
    void SetupLegacyScriptPubKeyMan();
    //! The solving data of the first key manager that produced script.
    std::unique_ptr<SigningProvider> SigningProviderForScript(const CScript& script) const;
    std::vector<WalletDescriptor> WalletDescriptorsForScript(const CScript& script) const;
    //! The first key manager's private key of key_id.
    std::optional<CKey> GetKey(const CKeyID& key_id) const;
    std::set<CExtPubKey, ExtPubKeyOrder> GetActiveHDPubKeys() const;
    bool AllActiveAreHD() const;
    bool AnyEncryptedKeys() const;
    unsigned int ActiveKeyPoolSize() const;
    unsigned int ExternalKeyPoolSize() const;

    //! Takes over spkm under id and lowers the birth time to its first key
    //! time. Raises std::runtime_error when id has a manager already.
    void StoreScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spkm);
    DescriptorScriptPubKeyMan& LoadDescriptorScriptPubKeyManRecord(const uint256& id, const WalletDescriptor& desc);
    //! Makes the key manager of id the active one of type in one chain (and
    //! not of the other). Raises std::out_of_range for an unknown id.
    void LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal);
    //! The same after writing the active record; raises std::runtime_error
    //! when the write fails.
    void AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal);
    //! Deactivates id when it is the active key manager of type in that chain.
    void DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal);
    //! Passes the active key managers' signals on to the wallet.
    void ConnectScriptPubKeyManSignals();
    //! Asks every active key manager to derive up to count (0: the look-ahead),
    //! with the indexes of them all taken from the bound at once and their
    //! records written in one transaction: false, with none grown in memory
    //! or on disk, when they do not fit, one cannot derive or the node shuts
    //! down meanwhile; raises std::runtime_error, with none grown, when a
    //! write fails.
    bool TopUpActiveKeyPools(unsigned int count = 0);
    //! The indexes that TopUpActiveKeyPools(count) would take from the bound.
    uint64_t ActiveTopUpGrowth(unsigned int count) const;

    // Setting up key managers (walletsetup.cpp); each takes cs_wallet.
    //! The default key managers of a new wallet: eight over a fresh seed in
    //! one transaction, or, in an external-signer wallet, those the signer
    //! reports for account 0 (its program given signer_timeout to answer).
    //! Raises std::runtime_error with the failure's text; nothing is stored
    //! when the signer's reply is unusable.
    void SetupDescriptorScriptPubKeyMans(std::chrono::milliseconds signer_timeout = DEFAULT_COMMAND_TIMEOUT);
    //! A new active key manager of type and chain over master_key, its key
    //! encrypted when the wallet is. Raises std::runtime_error when the
    //! wallet is locked or a write fails.
    DescriptorScriptPubKeyMan& SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const CExtPrivKey& master_key,
                                                              OutputType type, bool internal);
    //! The eight active key managers over master_key, receiving chain first.
    void SetupDescriptorsFromMasterKey(WalletBatch& batch, const CExtPrivKey& master_key);
    //! SetupDescriptorsFromMasterKey over a fresh random master key, which is
    //! wiped afterwards.
    void SetupDescriptorsFromRandomKey(WalletBatch& batch);
    //! Adds desc with the private keys of signing_provider (or updates the
    //! key manager already holding it), tops it up and labels the receiving
    //! scripts of a non-ranged descriptor. A new manager, or the update of
    //! the one holding desc, is stored with its keys and cache in one
    //! transaction, and kept only when the top-up and the commit complete:
    //! otherwise the wallet is as it was. A manager whose later labelling
    //! fails stays in the wallet.
    util::Result<DescriptorScriptPubKeyMan*> AddWalletDescriptor(const WalletDescriptor& desc,
                                                                 const FlatSigningProvider& signing_provider,
                                                                 const std::string& label, bool internal);
    //! The key managers and which are active, as a call that adds managers
    //! finds them, with the wallet's flags.
    struct KeyManagerSet {
        std::set<uint256> ids;
        std::map<OutputType, ScriptPubKeyMan*> external;
        std::map<OutputType, ScriptPubKeyMan*> internal;
        uint64_t flags{0};
    };
    KeyManagerSet SaveKeyManagers() const;
    //! After a call that failed before its commit: drops the managers added
    //! since saved, with their scripts and the indexes they held against the
    //! bound, and puts back the active ones and the flags. The file is left
    //! to the call's transaction to roll back. Caller holds cs_wallet.
    void RestoreKeyManagers(const KeyManagerSet& saved);

    //! A descriptor new to the wallet, made active for its type when given.
    struct NewWalletDescriptor {
        WalletDescriptor desc;
        bool internal{false};
        std::optional<OutputType> active_type;
    };
    //! Adds every one of descs, none held yet, with the private keys of
    //! signing_provider, all or none: their indexes are taken from the bound
    //! at once, and their records (and with unset_blank the cleared "blank"
    //! flag) written in one transaction; the wallet holds them only once it
    //! is committed. Raises std::runtime_error when a write fails.
    util::Result<std::vector<DescriptorScriptPubKeyMan*>> AddNewWalletDescriptors(
        const std::vector<NewWalletDescriptor>& descs, const FlatSigningProvider& signing_provider, bool unset_blank);

    // Encrypting, locking and unlocking (walletencrypt.cpp). Lock order:
    // m_crypt_state_mutex before cs_wallet, so a caller holding cs_wallet
    // must hold m_crypt_state_mutex first to call the operations taking it.
    // NotifyLockStateChanged follows each change once these operations have
    // released their own locks.

    //! Encrypts an unencrypted descriptor wallet under a new random master
    //! key wrapped by passphrase; it ends encrypted, locked and compacted,
    //! with a fresh seed unless blank, all committed in one transaction.
    //! False when already encrypted or when a step fails (a write, the bound
    //! on indexes for the new seed's key pool): the wallet then stays
    //! unencrypted and usable with its old seed, in memory and on disk, and
    //! error, when given and the step said why, says why. Takes
    //! m_crypt_state_mutex, then cs_wallet.
    bool EncryptWallet(const SecureText& passphrase, bilingual_str* error = nullptr);
    //! Unlocks with the first master-key record that passphrase opens and
    //! every key manager accepts. Takes cs_wallet. Raises std::runtime_error
    //! when a manager's keys decrypt only in part (nothing then changes).
    bool UnlockWallet(const SecureText& passphrase);
    //! The same with an already decrypted master key.
    bool UnlockWithMasterKey(const SecureKeyBytes& master_key);
    //! Forgets the decrypted master key; false for an unencrypted wallet.
    //! Takes m_crypt_state_mutex, then cs_wallet.
    bool LockWallet();
    //! Re-wraps the master key of the first record that old_passphrase opens
    //! under new_passphrase. True leaves the wallet locked or unlocked as it
    //! was; false leaves it locked with the old record in memory and on disk.
    //! Takes m_crypt_state_mutex, then cs_wallet. write_failed tells a
    //! passphrase that was right but whose record could not be stored.
    bool ChangePassphrase(const SecureText& old_passphrase, const SecureText& new_passphrase, bool& write_failed);
    bool ChangePassphrase(const SecureText& old_passphrase, const SecureText& new_passphrase);

    // The timed unlock of the management commands: they hold m_unlock_guard
    // while they unlock, set the relock time and schedule the relock.
    //! m_relock_at := now (node clock, mock time honoured) + timeout, the
    //! timeout taken within 0 to MAX_UNLOCK_TIMEOUT; returns it. Takes cs_wallet.
    int64_t SetRelockAfter(int64_t timeout_seconds);
    //! Locks the wallet and clears m_relock_at when it still equals relock_at
    //! (no later unlock replaced it); whether it did. Takes
    //! m_crypt_state_mutex, then cs_wallet.
    bool RelockIfDue(int64_t relock_at);

    // Bringing loaded records up to date.
    //! Once per descriptor wallet, while unlocked: every key manager caches
    //! its last hardened extended keys, then the flag saying so is stored.
    //! Raises std::runtime_error when a write fails.
    void UpgradeAllDescriptorCaches();

    // Ownership, through the script-owner cache only; callers hold cs_wallet.
    bool IsMineScript(const CScript& script) const;
    bool IsMineOutput(const CTxOut& txout) const;
    bool IsMineDestination(const AddressDestination& dest) const;
    bool IsMineOutpoint(const COutPoint& outpoint) const;
    bool TxPaysWallet(const CTransaction& tx) const;
    //! Takes cs_wallet.
    bool TxSpendsFromWallet(const CTransaction& tx) const;
    std::optional<OwnedOutput> FindOwnedOutput(const COutPoint& outpoint) const;
    //! The wallet transaction of txid, or null.
    const CWalletTx* FindWalletTx(const Txid& txid) const;

    // Spending state; callers hold cs_wallet.
    //! Whether spender holds its inputs: neither abandoned nor conflicted,
    //! nor replaced by the wallet with a replacement in the pool or a block.
    bool IsLiveSpender(const CWalletTx& spender) const;
    //! Spent by a live spender other than the transactions ignored; with
    //! confirmed_only by one in a block.
    bool IsOutputSpent(const COutPoint& outpoint, std::span<const Txid> ignored = {},
                       bool confirmed_only = false) const;
    //! Whether the wallet holds txid and knows it cannot confirm as it
    //! stands: it, or a record it descends from through records neither in
    //! a block nor in the pool, is conflicted by a block or abandoned. Its
    //! outputs never exist.
    bool CannotConfirm(const Txid& txid) const;
    //! The first input of tx whose transaction CannotConfirm; none if none.
    std::optional<COutPoint> UnconfirmableInput(const CTransaction& tx) const;
    //! Whether the wallet holds txid neither in a block nor in the pool while
    //! the pool holds a transaction that replaced it (the wallet's own bump,
    //! or a conflict it was told of): the pool takes no spend of its outputs.
    bool ReplacedInPool(const Txid& txid) const;
    //! txid and the other versions of its chain of the wallet's own
    //! replacements, the ones it replaced and the ones that replaced it.
    std::vector<Txid> ReplacementChain(const Txid& txid) const;
    bool HasSpentOutput(const CTransaction& tx) const;
    //! The "used" marker of the script's destination.
    bool IsDestinationReused(const CScript& script) const;

    // Coins locked against spending; callers hold cs_wallet. With persist
    // the lock is also written and comes back at the next load. Each call
    // writes or erases its records in one transaction; false reports a
    // failed write, erase or commit, which leaves every coin of the call as
    // it was before, in memory and in the file. Locks without persist and
    // unlocks of coins with no record touch no file and cannot fail. An
    // outpoint may appear more than once.
    bool LockOutpoint(const COutPoint& outpoint, bool persist);
    bool LockOutpoints(std::span<const COutPoint> outpoints, bool persist);
    bool UnlockOutpoint(const COutPoint& outpoint);
    bool UnlockOutpoints(std::span<const COutPoint> outpoints);
    bool UnlockAllOutpoints();
    bool IsOutpointLocked(const COutPoint& outpoint) const;
    void ListLockedOutpoints(std::vector<COutPoint>& out) const;
    void LoadLockedOutpoint(const COutPoint& outpoint, bool persisted);

    // Destinations and the address book.
    //! A new receiving destination, labelled and marked "receive". Takes
    //! cs_wallet. When the address-book entry cannot be written the call
    //! fails with that error (and sets *storage_failed); the destination
    //! stays drawn, so it is never handed out twice.
    util::Result<AddressDestination> NewReceiveDestination(OutputType type, const std::string& label,
                                                           bool* storage_failed = nullptr);
    //! A new change destination, kept at once. Takes cs_wallet.
    util::Result<AddressDestination> NewChangeDestination(OutputType type);
    //! The output type for change of a transaction paying recipients.
    OutputType ChooseChangeType(const std::optional<OutputType>& change_type,
                                const std::vector<CRecipient>& recipients) const;
    // Callers hold cs_wallet for these four.
    const AddressBookEntry* FindAddressBookEntry(const AddressDestination& dest, bool allow_change = false) const;
    void ForEachAddressBookEntry(const std::function<void(const AddressDestination& dest, const std::string& label,
                                                          bool is_change, const std::optional<AddressPurpose>& purpose)>&
                                     fn) const;
    std::vector<AddressDestination> ListAddrBookAddresses(const std::optional<AddressBookFilter>& filter) const;
    std::set<std::string> ListAddrBookLabels(const std::optional<AddressPurpose>& purpose) const;
    //! Sets the label (and purpose when given) and writes them; false, with
    //! memory already changed, no signal and the logged text in error when
    //! given, when a write fails.
    bool PutAddressBookEntry(const AddressDestination& dest, const std::string& label,
                             const std::optional<AddressPurpose>& purpose, std::string* error = nullptr);
    bool PutAddressBookEntryWithDB(WalletBatch& batch, const AddressDestination& dest, const std::string& label,
                                   const std::optional<AddressPurpose>& purpose, std::string* error = nullptr);
    //! Removes an entry that is not the wallet's own, all records in one
    //! transaction; false (nothing changed) otherwise.
    bool DelAddressBook(const AddressDestination& dest);
    bool DelAddressBookWithDB(WalletBatch& batch, const AddressDestination& dest);
    // Receive requests; callers hold cs_wallet. Memory changes only after the write.
    bool StoreReceiveRequest(WalletBatch& batch, const AddressDestination& dest, const std::string& id,
                             const std::string& request);
    bool EraseReceiveRequest(WalletBatch& batch, const AddressDestination& dest, const std::string& id);
    std::vector<std::string> AllReceiveRequests() const;
    void LoadPreviouslySpent(const AddressDestination& dest);
    void LoadReceiveRequest(const AddressDestination& dest, const std::string& id, const std::string& request);
    //! Writes every record of entry, for migration; false when one was not written.
    bool WriteAddressBookEntry(WalletBatch& batch, const AddressDestination& dest, const AddressBookEntry& entry);

    // Signing, always through the key managers.
    //! Fills and signs psbt with every key manager; complete reports whether
    //! every input is signed and verifies. Takes cs_wallet.
    std::optional<common::PSBTError> ProcessPsbtInputs(PartiallySignedTransaction& psbt, bool& complete,
                                                       std::optional<int> sighash_type = std::nullopt,
                                                       bool sign = true, bool bip32derivs = true,
                                                       size_t* n_signed = nullptr, bool finalize = true) const;
    //! True once a key manager completes the transaction.
    bool SignTransactionWithCoins(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                  std::map<int, bilingual_str>& input_errors) const;
    //! Signs inputs spending wallet transactions; false, unsigned, when an
    //! input spends anything else. Caller holds cs_wallet.
    bool SignWalletTransaction(CMutableTransaction& tx) const;
    MessageSignResult SignMessageForAddress(const std::string& message, const PKHash& pkhash,
                                            std::string& signature) const;
    //! Has the external signer show dest, through the first external-signer
    //! key manager owning it. Throws std::runtime_error when no single device
    //! is found. Holds cs_wallet only while looking up the owners, not while
    //! the device waits for its user.
    util::Result<void> ShowAddressOnSigner(const AddressDestination& dest) const;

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
    //! The records RetryAwaitingChain offers again, with their method. Under cs_wallet.
    std::map<Txid, node::BroadcastMethod> m_awaiting_chain;
    //! Loaded records confirmed or conflicted by a block the node had yet to
    //! connect, with that block: kept from the pool until the chain gives
    //! them a state or the block cannot come back. Under cs_wallet.
    std::map<Txid, uint256> m_awaiting_block;
    //! Whether m_awaiting_chain or m_awaiting_block holds any, readable
    //! without cs_wallet.
    std::atomic<bool> m_chain_awaited{false};

private:
    //! The records of a removed entry, under cs_wallet; memory is the caller's.
    bool EraseAddressBookRecords(WalletBatch& batch, const AddressDestination& dest);

    std::atomic<uint64_t> m_wallet_flags{0};
    interfaces::Chain* m_chain;
    std::string m_wallet_name;
    std::unique_ptr<WalletDatabase> m_database;

public:
    uint256 m_last_block_processed_hash;
    int32_t m_last_block_processed_height{-1};
    //! The lowest tip height at which a loaded record's block was still to be
    //! connected: the attach scans from there, whatever the best-block record
    //! says. Under cs_wallet.
    std::optional<int> m_rescan_floor;
    //! The loaded coinbases among those records, kept from being given up
    //! as orphaned. Under cs_wallet, while the records load.
    std::set<Txid> m_coinbases_awaiting_block;
    //! While set, the stored best block stays at this height: the blocks
    //! from it on are not yet scanned for keys added since, and the next load
    //! scans them. Under cs_wallet.
    std::optional<int> m_scan_hold_height;
    //! Under cs_wallet, before storing keys that a rescan from start_time
    //! must complete: keeps the stored best block at that rescan's first
    //! block (or lower) until ReleaseScanHold. False when it cannot (no block
    //! is that recent, or pruned blocks could not be scanned again).
    bool HoldScanFrom(int64_t start_time);
    //! The same from the block at height on.
    bool HoldScanAt(int height);
    //! Ends a hold that a rescan from from_height covered, and stores the best block.
    void ReleaseScanHold(int from_height);
    std::map<OutputType, ScriptPubKeyMan*> m_external_spk_managers;
    std::map<OutputType, ScriptPubKeyMan*> m_internal_spk_managers;
    std::map<uint256, std::unique_ptr<ScriptPubKeyMan>> m_spk_managers;
    //! The key managers that produced each script; a list may name one twice.
    ScriptOwnerMap m_script_owner_cache;
    OwnOutputMap m_own_outputs;

    mutable RecursiveMutex cs_wallet;

    std::map<uint32_t, CMasterKey> m_master_keys;
    uint32_t m_master_key_max_id{0};
    WalletTxMap mapWallet;
    TxItems m_tx_order;
    int64_t m_next_order_pos{0};
    std::map<AddressDestination, AddressBookEntry> m_address_book;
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
    //! What the running call took for its top-ups (see CallIndexBudget).
    IndexReserve m_reserved_indexes;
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
    //! Runs a block or pool event; when it raises (a record write failed),
    //! logs the error, stops storing the best block and ends the node.
    void RunChainEvent(const char* event, const std::function<void()>& handle);
    void MempoolTxAdded(const CTransactionRef& tx);
    void MempoolTxRemoved(const CTransactionRef& tx, MemPoolRemovalReason reason);
    //! Set once a chain event failed to store its records.
    std::atomic<bool> m_chain_event_failed{false};
    //! Set, under cs_wallet, when AttachToChain failed: chain events are
    //! then no longer the wallet's to handle.
    bool m_attach_failed{false};
    //! A block event that came while the attach ran, applied after it with
    //! the block read again from disk.
    struct DeferredBlockEvent {
        bool connected;
        uint256 hash;
        int height;
    };
    //! Held alone (cs_wallet may be held when it is taken, never the other
    //! way round): while m_attaching, block events are noted in
    //! m_deferred_blocks and pool events dropped (the pool is replayed once
    //! the noted blocks are applied), so that the notification thread never
    //! waits for the scan. From the end of the attach (m_handing_over) the
    //! notification thread applies the noted blocks, a part at a time,
    //! before the events queued after them.
    Mutex m_attach_mutex;
    bool m_attaching{false};
    bool m_handing_over{false};
    bool m_pool_events_dropped{false};
    std::vector<DeferredBlockEvent> m_deferred_blocks;
    //! True when the event was noted for the hand-over to apply.
    bool DeferBlockEvent(bool connected, const interfaces::BlockInfo& block);
    //! True when a pool event is dropped, the pool to be replayed later.
    bool DropPoolEvent();
    bool HandingOver();
    //! Stops noting events and drops those noted.
    void EndAttaching();
    //! On the notification thread: applies the next part of the noted
    //! blocks; queues itself again while any is left, else ends the noting.
    static void HandOverDeferredBlocks(const std::weak_ptr<CWallet>& weak);
    //! Replays the pool to the wallet, whose pool events were dropped.
    void ReplayPool();
    //! One noted block event; a block connected that the wallet processed
    //! already (by the scan) is not applied again. May raise.
    void ApplyDeferredBlock(const DeferredBlockEvent& event);
    void ConnectBlock(const uint256& hash, int height, unsigned chain_time_max, const CBlock& data);
    void DisconnectBlock(const uint256& prev_hash, int height, const CBlock& data);
    //! AttachToChain's steps; may raise.
    static bool SubscribeAndRescan(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain,
                                   bool rescan_required, bilingual_str& error);

    //! Writes the word; on failure restores previous and raises the batch's write failure.
    void StoreFlagWord(WalletBatch& batch, uint64_t previous);
    //! Lowers m_birthtime to time; it never rises.
    void LowerBirthTime(int64_t time);
    //! Indexes the inputs of wtx as spends and unlocks the outpoints.
    void RecordSpends(CWalletTx& wtx);
    //! The steps of LoadWalletTx after the record of txid is filled.
    void IndexLoadedWalletTx(const Txid& txid, CWalletTx& wtx, bool inserted, std::vector<CWalletTx*>* unindexed,
                             const LoadedTxFacts& facts);
    //! Gives the spenders of outpoint that differ only in signatures the
    //! metadata of the oldest.
    void ShareSpenderMetadata(const COutPoint& outpoint);
    //! Runs the -walletnotify command for the record, if one is set.
    void RunTxNotifyCommand(const CWalletTx& wtx) const;
    //! While set, from the start of the attach until the wallet is listed,
    //! the -walletnotify commands wait here.
    mutable Mutex m_held_commands_mutex;
    mutable std::optional<std::vector<std::string>> m_held_commands;
    //! Starts the released ones; ended at the detach.
    std::shared_ptr<HeldCommandStarter> m_held_command_starter;
    void HoldTxNotifyCommands();
    //! Without start_all, drops the held commands not started yet (logged).
    //! With start_all none is lost: at an unload the rest keep their pace on
    //! a starter that outlives the wallet; at a stop this returns once they
    //! are started at that pace, or the stop's deadline has passed, and those
    //! not started are counted in the log.
    void EndTxNotifyCommands(bool start_all);

    // Master-key steps; callers hold cs_wallet (and m_crypt_state_mutex where
    // the master keys change).
    void WipePlainMasterKey();
    //! Whether every key manager accepts master_key, which is then kept.
    bool UnlockWithMasterKeyHeld(const SecureKeyBytes& master_key);
    bool UnlockWithPassphraseHeld(const SecureText& passphrase);
    //! Adds record and writes it with every key encrypted under
    //! plain_master_key, and with new_seed the managers of a fresh seed, in
    //! one transaction; the old managers' keys change only once it commits,
    //! and a failure undoes everything, saying why. Leaves the wallet
    //! unlocked with plain_master_key on success.
    util::Result<void> CommitEncryption(const SecureKeyBytes& plain_master_key, const CMasterKey& record, bool new_seed);
};

//! The longest timed unlock, in seconds (about three years).
inline constexpr int64_t MAX_UNLOCK_TIMEOUT{100000000};

//! The clock the passphrase calibration reads; empty: the monotonic clock.
using CalibrationClock = std::function<std::chrono::steady_clock::time_point()>;

//! Calibrates master_key's iteration count towards 100 ms per derivation
//! (three derivations, starting from its count; never below
//! MASTER_KEY_MIN_ITERATIONS) and encrypts plain_master_key into it under
//! passphrase. False when the final derivation or the encryption fails.
bool WrapMasterKey(const SecureText& passphrase, const SecureKeyBytes& plain_master_key, CMasterKey& master_key,
                   const CalibrationClock& clock = {});
//! Decrypts master_key's key under passphrase; false when the derivation or
//! the decryption fails (a wrong passphrase may still pass: callers check).
bool UnwrapMasterKey(const SecureText& passphrase, const CMasterKey& master_key, SecureKeyBytes& plain_master_key);

//! The scripts spkm derives, named as its own again after a failed call
//! put its state back. Caller holds cs_wallet.
void RenameScriptOwner(CWallet& wallet, DescriptorScriptPubKeyMan& spkm);

//! Queues on scheduler, timeout from now on the monotonic clock, the relock
//! of a timed unlock that ends at relock_at; the task holds only a weak
//! reference and does nothing once the wallet is gone.
void ScheduleRelock(CScheduler& scheduler, const std::shared_ptr<CWallet>& wallet, int64_t relock_at,
                    std::chrono::seconds timeout);

//! A destination reserved from an active key manager of one output type
//! while a transaction is built: kept when the transaction goes out, given
//! back otherwise (also when the reservation is destroyed). Used by one
//! thread; the wallet must outlive it.
class DestinationReservation
{
public:
    DestinationReservation(CWallet& wallet, OutputType type) : m_wallet{wallet}, m_type{type} {}
    ~DestinationReservation() { Release(); }
    DestinationReservation(const DestinationReservation&) = delete;
    DestinationReservation& operator=(const DestinationReservation&) = delete;

    //! Reserves once per reservation; later calls return the same destination.
    //! at_commit: the transaction is committed next, and its commit stores
    //! the draw when it can (see ReserveUnstoredDestination).
    util::Result<AddressDestination> Reserve(bool internal, bool at_commit = false);
    //! The destination was used: the key manager keeps it handed out. What
    //! was kept, when anything was, for a caller that may give it back.
    std::optional<KeptDestination> Keep();
    //! Gives an unused destination back.
    void Release();

private:
    CWallet& m_wallet;
    ScriptPubKeyMan* m_spkm{nullptr};
    OutputType m_type;
    bool m_internal{false};
    bool m_stored{true};
    int64_t m_index{-1};
    std::optional<AddressDestination> m_dest;
};

//! The one rescan of a wallet: a rescan runs only while a reservation
//! holds it, and ends when the reservation goes. Used by one thread.
class WalletRescanReserver
{
public:
    using Clock = std::function<SteadyTimePoint()>;

    explicit WalletRescanReserver(CWallet& wallet) : m_wallet{wallet} {}
    ~WalletRescanReserver();
    WalletRescanReserver(const WalletRescanReserver&) = delete;
    WalletRescanReserver& operator=(const WalletRescanReserver&) = delete;

    //! False when another rescan of the wallet holds it. A successful
    //! reservation clears earlier abort requests, so that one asked for
    //! between here and the scan is kept.
    bool reserve(bool with_passphrase = false);
    bool isReserved() const;
    //! The steady clock, or the replacement set for tests.
    SteadyTimePoint now() const { return m_clock ? m_clock() : SteadyNow(); }
    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    CWallet& m_wallet;
    bool m_reserved{false};
    Clock m_clock;
};

//! Now plus 12 hours plus a uniformly random delay below 24 hours, so that
//! a wallet's resubmissions show no regular pattern.
NodeClock::time_point NextResubmitTime();

//! The end of a stop, once the wallets are unloaded: the -walletnotify
//! commands that unloaded wallets handed over are started until the stop's
//! deadline, and those left are counted in the log. Returns once no command
//! is left to start.
void FinishHandedOverTxNotifyCommands();

//! Answers CWallet::CannotConfirm for many transactions of one wallet while
//! judging each record of their ancestry once, so that a pass over many inputs
//! or records costs the number of records walked, not its square. Its answers
//! hold while the caller keeps cs_wallet and abandons or conflicts nothing.
class UnconfirmableWalk
{
public:
    explicit UnconfirmableWalk(const CWallet& wallet) : m_wallet{wallet} {}

    //! As CWallet::CannotConfirm.
    bool CannotConfirm(const Txid& txid);
    //! The first input of tx whose transaction CannotConfirm; none if none.
    std::optional<COutPoint> UnconfirmableInput(const CTransaction& tx);

private:
    //! The answer for txid when it is known or needs no walk; else its record
    //! is pushed on the path and none is returned.
    std::optional<bool> Judge(const Txid& txid);

    const CWallet& m_wallet;
    std::unordered_map<Txid, bool, WalletTxidHasher> m_known;
    //! The records being walked with the next input of each to look at;
    //! each spends an output of the one below it.
    std::vector<std::pair<const CWalletTx*, size_t>> m_path;
};

//! Why a transaction spending outpoint, which the wallet knows is spent, is refused.
std::string SpentInputError(const COutPoint& outpoint);
//! Why a transaction spending outpoint, an output of a transaction that
//! cannot confirm (CWallet::CannotConfirm), is refused.
std::string UnconfirmableInputError(const COutPoint& outpoint);
//! Why a transaction spending outpoint, an output of a transaction the pool
//! holds a replacement of (CWallet::ReplacedInPool), is refused.
std::string ReplacedInputError(const COutPoint& outpoint);

//! The periodic resubmission pass over the loaded wallets: each one that
//! relays its own transactions and is due resubmits them (when the node is
//! ready to broadcast) and is next due 12 to 36 hours from now. Reads the
//! wallets' relay flag and due time without their lock.
void ResubmitDueWalletTxs(WalletContext& context);

} // namespace wallet

#endif // QUENDAL_WALLET_WALLET_H
