#ifndef QUENDAL_INTERFACES_WALLET_H
#define QUENDAL_INTERFACES_WALLET_H

#include <interfaces/chain.h>

#include <addresstype.h>
#include <common/messages.h>
#include <consensus/amount.h>
#include <interfaces/handler.h>
#include <message.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/wallet.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;
struct PartiallySignedTransaction;

namespace wallet {
class CCoinControl;
struct CreatedTransactionResult;
struct WalletContext;
} // namespace wallet

namespace interfaces {

//! Balances of a wallet, in the smallest unit.
struct WalletBalances {
    CAmount trusted_total{0};
    CAmount pending_total{0};
    CAmount immature_total{0};
};

//! Where a wallet transaction stands in the chain.
struct WalletTxStatus {
    int confirm_height{0};
    int maturity_blocks_left{0};
    int chain_depth{0};
    uint32_t received_at{0};
    uint32_t tx_lock_time{0};
    bool counts_as_trusted{false};
    bool abandoned{false};
    bool coinbase{false};
    bool confirmed_on_chain{false};
};

//! A wallet transaction as the views show it, one entry per input and output.
struct WalletTxView {
    CTransactionRef transaction;
    std::vector<bool> input_owned;
    std::vector<bool> output_owned;
    std::vector<bool> output_change;
    std::vector<AddressDestination> output_destination;
    std::vector<bool> output_destination_owned;
    CAmount credit_amount{0};
    CAmount debit_amount{0};
    CAmount change_amount{0};
    int64_t display_time{0};
    std::map<std::string, std::string> metadata;
    bool coinbase{false};

    //! By txid; an empty view sorts first.
    bool operator<(const WalletTxView& other) const;
};

//! An output of a wallet transaction; the empty value has the null output.
struct WalletOutputView {
    CTxOut output;
    int64_t display_time{0};
    int chain_depth{-1};
    bool spent{false};
};

//! An address-book entry that is not a change entry.
struct WalletAddress {
    AddressDestination destination;
    bool owned{false};
    wallet::AddressPurpose purpose{wallet::AddressPurpose::RECEIVE};
    std::string label;
};

/** One loaded wallet as the graphical program reaches it. Each object holds
 *  the wallet alive; destroying it never unloads the wallet. Safe to call
 *  from any thread: each operation takes the wallet's locks it needs. An
 *  ordinary failure is an answer (false, an error result, an empty record);
 *  what the wallet raises for a failed write or an amount out of range
 *  passes through. The try forms never wait for the wallet's lock. */
class Wallet
{
public:
    virtual ~Wallet() = default;

    virtual bool encryptWithPassphrase(const SecureText& passphrase) = 0;
    virtual bool hasMasterKeys() = 0;
    virtual bool lockWallet() = 0;
    virtual bool unlockWallet(const SecureText& passphrase) = 0;
    //! False for a wallet that is not encrypted.
    virtual bool isWalletLocked() = 0;
    virtual bool changePassphrase(const SecureText& old_passphrase, const SecureText& new_passphrase) = 0;
    //! Asks a running rescan to stop.
    virtual void stopRescan() = 0;
    //! Writes a backup to destination (UTF-8 path); the error says why it failed.
    virtual util::Result<void> copyWalletFile(const std::string& destination) = 0;
    virtual std::string getName() = 0;

    virtual util::Result<AddressDestination> getNewReceiveDestination(OutputType type, const std::string& label) = 0;
    virtual bool getPublicKeyFor(const CScript& script, const CKeyID& key_id, CPubKey& pubkey) = 0;
    virtual MessageSignResult signMessageFor(const std::string& message, const PKHash& pkhash,
                                             std::string& signature) = 0;
    virtual bool isOwnedDestination(const AddressDestination& dest) = 0;
    virtual bool putAddressEntry(const AddressDestination& dest, const std::string& label,
                                 const std::optional<wallet::AddressPurpose>& purpose) = 0;
    virtual bool deleteAddressEntry(const AddressDestination& dest) = 0;
    //! False when dest has no entry other than a change entry; label and
    //! purpose are filled when not null.
    virtual bool getAddressEntry(const AddressDestination& dest, std::string* label,
                                 wallet::AddressPurpose* purpose) = 0;
    virtual std::vector<WalletAddress> getAddresses() = 0;
    virtual std::vector<std::string> getReceiveRequests() = 0;
    //! An empty value erases the request.
    virtual bool putReceiveRequest(const AddressDestination& dest, const std::string& id,
                                   const std::string& value) = 0;
    virtual util::Result<void> showAddressOnSigner(const AddressDestination& dest) = 0;

    virtual bool lockOutpoint(const COutPoint& outpoint, bool persist) = 0;
    virtual bool unlockOutpoint(const COutPoint& outpoint) = 0;
    virtual bool isOutpointLocked(const COutPoint& outpoint) = 0;
    virtual void getLockedOutpoints(std::vector<COutPoint>& outpoints) = 0;

    //! Builds (and with sign, signs) a transaction paying recipients; failures
    //! come back as the result's error.
    virtual util::Result<wallet::CreatedTransactionResult> buildTransaction(
        const std::vector<wallet::CRecipient>& recipients, const wallet::CCoinControl& coin_control, bool sign,
        std::optional<unsigned int> change_pos) = 0;
    //! Stores and submits tx; throws std::runtime_error when it cannot be
    //! stored, and then gives kept_change, the change its build kept, back.
    virtual void commitBuiltTransaction(CTransactionRef tx, std::map<std::string, std::string> metadata,
                                        std::vector<std::pair<std::string, std::string>> order_form,
                                        const std::optional<wallet::KeptDestination>& kept_change) = 0;
    virtual bool canAbandon(const Txid& txid) = 0;
    virtual bool abandonTx(const Txid& txid) = 0;
    virtual bool canBumpFee(const Txid& txid) = 0;
    virtual bool prepareFeeBump(const Txid& txid, const wallet::CCoinControl& coin_control,
                                std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                CMutableTransaction& mtx) = 0;
    virtual bool signFeeBump(CMutableTransaction& mtx) = 0;
    virtual bool commitFeeBump(const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors,
                               Txid& new_txid) = 0;

    //! Null for an unknown txid.
    virtual CTransactionRef getTransaction(const Txid& txid) = 0;
    //! The empty view for an unknown txid.
    virtual WalletTxView getTxRecord(const Txid& txid) = 0;
    virtual std::set<WalletTxView> getTxRecords() = 0;
    //! False at once when the wallet is busy, for an unknown txid, or while
    //! the wallet has processed no block.
    virtual bool tryGetTxStatus(const Txid& txid, WalletTxStatus& status, int& block_count,
                                int64_t& block_time) = 0;
    //! The empty view, outputs untouched, for an unknown txid; block_count
    //! is -1 while the wallet has processed no block.
    virtual WalletTxView getTxRecordWithStatus(const Txid& txid, WalletTxStatus& status,
                                               std::vector<std::pair<std::string, std::string>>& order_form,
                                               bool& in_mempool, int& block_count) = 0;
    virtual std::optional<common::PSBTError> processPsbt(std::optional<int> sighash_type, bool sign,
                                                         bool bip32derivs, size_t* n_signed,
                                                         PartiallySignedTransaction& psbt, bool& complete) = 0;

    virtual WalletBalances getBalanceRecord() = 0;
    //! False at once when the wallet is busy or has processed no block; the
    //! balances and the hash are taken at the same moment.
    virtual bool tryGetBalanceRecord(WalletBalances& balances, uint256& block_hash) = 0;
    virtual CAmount getTrustedBalance() = 0;
    virtual CAmount getSpendableAmount(const wallet::CCoinControl& coin_control) = 0;
    virtual bool isOwnedInput(const CTxIn& txin) = 0;
    virtual bool isOwnedOutput(const CTxOut& txout) = 0;
    virtual CAmount getInputDebit(const CTxIn& txin) = 0;
    virtual CAmount getOutputCredit(const CTxOut& txout) = 0;
    virtual std::map<AddressDestination, std::vector<std::pair<COutPoint, WalletOutputView>>>
    getCoinsByDestination() = 0;
    //! One entry per outpoint; the empty value for one the wallet lacks.
    virtual std::vector<WalletOutputView> getOutputsFor(const std::vector<COutPoint>& outpoints) = 0;

    virtual CAmount getRequiredFeeFor(unsigned int tx_bytes) = 0;
    virtual CAmount getMinimumFeeFor(unsigned int tx_bytes, const wallet::CCoinControl& coin_control,
                                     int* returned_target, FeeChoiceReason* reason) = 0;
    virtual unsigned int getTargetBlocks() = 0;
    virtual bool isHdActive() = 0;
    virtual bool canHandOutAddresses() = 0;
    virtual bool hasPrivateKeysDisabled() = 0;
    virtual bool hasTaprootReceiving() = 0;
    virtual bool usesExternalSigner() = 0;
    virtual OutputType getAddressTypeDefault() = 0;
    virtual CAmount getMaxTxFeeDefault() = 0;

    //! Drops the wallet from the start-up list, then unloads it. When the
    //! settings file cannot take the change the wallet stays loaded and the
    //! error names the file.
    virtual util::Result<void> unloadWallet() = 0;

    // Subscriptions; the function runs on the thread that emits the change.
    virtual std::unique_ptr<Handler> handleWalletUnload(std::function<void()> fn) = 0;
    virtual std::unique_ptr<Handler> handleProgressChanged(std::function<void(const std::string& title, int percent)> fn) = 0;
    virtual std::unique_ptr<Handler> handleStatusChanged(std::function<void()> fn) = 0;
    virtual std::unique_ptr<Handler> handleAddressBookChanged(
        std::function<void(const AddressDestination& dest, const std::string& label, bool is_mine,
                           wallet::AddressPurpose purpose, wallet::ChangeType status)>
            fn) = 0;
    virtual std::unique_ptr<Handler> handleTransactionChanged(
        std::function<void(const Txid& txid, wallet::ChangeType status)> fn) = 0;
    virtual std::unique_ptr<Handler> handleAddressAvailabilityChanged(std::function<void()> fn) = 0;

    //! The wallet object, for callers inside this program.
    virtual wallet::CWallet* walletObject() = 0;
};

//! Called with every newly loaded wallet.
using WalletLoadedFn = std::function<void(std::unique_ptr<Wallet> wallet)>;

//! A new interface object over wallet; null when wallet is null.
std::unique_ptr<Wallet> WrapWallet(wallet::WalletContext& context, const std::shared_ptr<wallet::CWallet>& wallet);

//! What migrating a legacy wallet produced.
struct MigrationOutcome {
    std::unique_ptr<Wallet> wallet;
    //! The wallets split off for watch-only and solvable scripts, if any.
    std::optional<std::string> watchonly_wallet_name;
    std::optional<std::string> solvables_wallet_name;
    //! The backup made before migrating.
    fs::path backup_path;
};

/** The chain client that creates, loads and lists the wallets, and owns the
 *  wallet context. Callable from any thread; an ordinary failure comes back
 *  as the result's error, in the words of the path that failed, and warnings
 *  are appended to the caller's list even then. */
class WalletLoader : public ChainClient
{
public:
    //! Creates the wallet and adds it to the wallets loaded at start-up.
    virtual util::Result<std::unique_ptr<Wallet>> createNewWallet(const std::string& name,
                                                                  const SecureText& passphrase,
                                                                  uint64_t creation_flags,
                                                                  std::vector<bilingual_str>& warnings) = 0;
    //! Loads an existing wallet and adds it to the wallets loaded at start-up.
    virtual util::Result<std::unique_ptr<Wallet>> loadOneWallet(const std::string& name,
                                                                std::vector<bilingual_str>& warnings) = 0;
    virtual std::string getWalletDirectory() = 0;
    //! Without load_after_restore a successful restore holds no wallet.
    virtual util::Result<std::unique_ptr<Wallet>> restoreFromBackup(const std::string& backup_file,
                                                                    const std::string& wallet_name,
                                                                    std::vector<bilingual_str>& warnings,
                                                                    bool load_after_restore) = 0;
    virtual util::Result<MigrationOutcome> migrateLegacyWallet(const std::string& name,
                                                               const SecureText& passphrase) = 0;
    //! Whether the wallet holds master keys: from memory when it is loaded,
    //! else from its file; false when there is no file to open.
    virtual bool isFileEncrypted(const std::string& wallet_name) = 0;
    //! (path relative to the wallet directory, format) of each wallet found there.
    virtual std::vector<std::pair<std::string, std::string>> listWalletDirectory() = 0;
    virtual std::vector<std::unique_ptr<Wallet>> getLoadedWallets() = 0;
    //! fn runs, with the registry's lock held, for every wallet loaded from now on.
    virtual std::unique_ptr<Handler> handleWalletLoaded(WalletLoadedFn fn) = 0;
    virtual wallet::WalletContext* walletContext() = 0;
};

//! A loader over chain and args whose context has them set; it registers
//! nothing and touches no file until it is driven.
std::unique_ptr<WalletLoader> CreateWalletLoader(Chain& chain, ArgsManager& args);

} // namespace interfaces

#endif // QUENDAL_INTERFACES_WALLET_H
