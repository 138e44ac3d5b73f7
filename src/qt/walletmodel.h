#ifndef QUENDAL_QT_WALLETMODEL_H
#define QUENDAL_QT_WALLETMODEL_H

#ifndef Q_MOC_RUN // the node and wallet headers use language features moc cannot read
#include <interfaces/wallet.h>
#include <support/allocators/secure.h>
#include <uint256.h>
#include <wallet/wallet.h>
#endif

#include <qt/sendcoinsrecipient.h>

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class AddressTableModel;
class ClientModel;
class OptionsModel;
class PlatformStyle;
class PreparedTransaction;
class QTimer;
class RecentRequestsTableModel;
class TransactionTableModel;

namespace interfaces {
class Handler;
class Node;
} // namespace interfaces

namespace wallet {
class CCoinControl;
} // namespace wallet

/** The graphical program's view of one loaded wallet. It owns the wallet's
 *  interface object and the table models built on it, turns the wallet's
 *  notifications (raised on wallet, node and RPC threads) into signals and
 *  slot calls on the GUI thread, polls the balances every 250 ms, prepares
 *  and sends payments, and hands out unlock scopes for actions that need the
 *  keys. Lives on the GUI thread once the wallet controller has moved it. */
class WalletModel : public QObject
{
    Q_OBJECT

public:
    enum EncryptionState {
        WithoutKeys = 0, //!< private keys disabled and no encryption keys
        NotEncrypted = 1,
        WalletLocked = 2,
        WalletUnlocked = 3,
    };

    enum SendStatus {
        SendOk = 0,
        BadAmount = 1,
        BadAddress = 2,
        OverBalance = 3,
        RepeatedAddress = 4,
        CreationFailed = 5,
        FeeTooHigh = 6,
        // The send pages' shorter name for success.
        Ok = SendOk,
    };

    //! What prepareSend answers; the send page words the message itself.
    struct SendOutcome {
        SendOutcome(SendStatus status_ = SendOk) : status{status_} {} // NOLINT(google-explicit-constructor)
        SendStatus status;
        QString reasonText;
    };

    /** The wallet made usable for one action: when it ends with both flags
     *  set, the wallet is locked again. Movable, not copyable, so that only
     *  one holder relocks. */
    class UnlockScope
    {
    public:
        UnlockScope(WalletModel* model, bool valid, bool relock);
        ~UnlockScope();
        UnlockScope(UnlockScope&& other) noexcept;
        UnlockScope& operator=(UnlockScope&& other) noexcept;
        UnlockScope(const UnlockScope&) = delete;
        UnlockScope& operator=(const UnlockScope&) = delete;

        //! Whether the wallet is usable for the action.
        bool isValid() const { return m_valid; }
        bool relocks() const { return m_relock; }

    private:
        WalletModel* m_model;
        bool m_valid;
        bool m_relock;
    };
    //! The send pages' name for the same scope.
    using WalletUnlockGuard = UnlockScope;

    WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel& client_model,
                const PlatformStyle* platform_style, QObject* parent = nullptr);
    ~WalletModel() override;

    OptionsModel* optionsModel() const { return m_options_model; }
    //! The model the address book windows use; see rebuildAddressTable.
    AddressTableModel* addressTableModel() const { return m_address_table_model; }
    TransactionTableModel* transactionTableModel() const { return m_transaction_table_model; }
    RecentRequestsTableModel* recentRequestsModel() const { return m_recent_requests_model; }
    interfaces::Wallet& walletInterface() const { return *m_wallet; }
    interfaces::Wallet& wallet() const { return *m_wallet; }
    interfaces::Node& node() const { return m_node; }
    ClientModel* clientModel() const { return m_client_model; }
    const PlatformStyle* platformStyle() const { return m_platform_style; }

    QString walletNameText() const;
    //! The name, or the default-wallet text for the unnamed wallet.
    QString shownWalletName() const;

    //! True unless -disablewallet is set.
    static bool walletFeatureEnabled();
    //! True when the node has more than one wallet loaded.
    bool multipleWalletsLoaded() const;
    bool hasSeveralWallets() const { return multipleWalletsLoaded(); }

    //! With none (shutdown) the poll stops.
    void attachClientModel(ClientModel* client_model);

    /** The key-hash-only address table of the message-signing picker: made
     *  on first use, a child of this model, fed by the same address-book
     *  notifications as the main table, which stays what
     *  addressTableModel() returns. With keyHashOnly false the main table. */
    AddressTableModel* rebuildAddressTable(bool keyHashOnly);
    //! The picker's table, null until rebuildAddressTable(true) made it.
    AddressTableModel* keyHashAddressTableModel() const { return m_key_hash_address_table_model; }

    //! The node's tip as the client model caches it; zero without one.
    uint256 lastProcessedBlock() const;
    interfaces::WalletBalances cachedBalances() const { return m_cached_balances; }
    interfaces::WalletBalances cachedBalance() const { return m_cached_balances; }
    //! With coins chosen in coin control, what the wallet can spend of
    //! them; otherwise the cached trusted balance.
    CAmount availableBalance(const wallet::CCoinControl* control) const;
    bool isValidAddress(const QString& address) const;
    bool addressIsValid(const QString& address) const { return isValidAddress(address); }

    EncryptionState encryptionState() const;
    bool applyEncryption(const SecureText& passphrase);
    bool setLockState(bool locked, const SecureText& passphrase = SecureText());
    //! Locks the wallet, then replaces the passphrase.
    bool renewPassphrase(const SecureText& old_passphrase, const SecureText& new_passphrase);
    //! Asks for the passphrase (requireUnlock) when the wallet is locked.
    UnlockScope unlockForAction();
    UnlockScope unlockForSend() { return unlockForAction(); }

    //! Checks the recipients and builds (and, with keys, signs) the
    //! transaction into tx; the first failing check decides.
    SendOutcome prepareSend(PreparedTransaction& tx, const wallet::CCoinControl& coin_control);
    SendOutcome buildTransaction(PreparedTransaction& tx, const wallet::CCoinControl* coin_control);
    //! Stores and broadcasts the prepared transaction, records the
    //! recipients in the address book and announces coinsSent for each.
    //! False, after showing why, when the wallet refused to store it (an
    //! input spent since it was built, a failed write).
    bool sendPrepared(PreparedTransaction& tx);
    bool commitTransaction(PreparedTransaction& tx) { return sendPrepared(tx); }

    //! Asks for confirmation and replaces the transaction by one paying a
    //! higher fee, or copies the unsigned replacement to the clipboard.
    bool bumpTransactionFee(const Txid& txid, Txid& new_txid);
    void showAddressOnDevice(const QString& address);

Q_SIGNALS:
    void balanceChanged(const interfaces::WalletBalances& balances);
    void encryptionStatusChanged();
    void requireUnlock();
    void message(const QString& title, const QString& message, unsigned int style);
    void coinsSent(WalletModel* wallet, SendCoinsRecipient recipient, QByteArray transaction);
    void showProgress(const QString& title, int nProgress);
    void unload();
    void canGetAddressesChanged();
    void timerTimeout();

public Q_SLOTS:
    void startPollBalance();
    void updateStatus();
    void updateTransaction();
    void updateAddressBook(const QString& address, const QString& label, bool isMine,
                           wallet::AddressPurpose purpose, int status);
    void pollBalanceChanged();

private:
    void subscribeToWalletSignals();
    void unsubscribeFromWalletSignals();
    void emitIfBalanceChanged(const interfaces::WalletBalances& balances);

    std::unique_ptr<interfaces::Wallet> m_wallet;
    std::unique_ptr<interfaces::Handler> m_handler_unload;
    std::unique_ptr<interfaces::Handler> m_handler_status_changed;
    std::unique_ptr<interfaces::Handler> m_handler_address_book_changed;
    std::unique_ptr<interfaces::Handler> m_handler_transaction_changed;
    std::unique_ptr<interfaces::Handler> m_handler_show_progress;
    std::unique_ptr<interfaces::Handler> m_handler_can_get_addrs_changed;
    ClientModel* m_client_model;
    interfaces::Node& m_node;
    const PlatformStyle* m_platform_style;
    bool m_force_check_balance_changed{false};
    OptionsModel* m_options_model;
    AddressTableModel* m_address_table_model{nullptr};
    AddressTableModel* m_key_hash_address_table_model{nullptr};
    TransactionTableModel* m_transaction_table_model{nullptr};
    RecentRequestsTableModel* m_recent_requests_model{nullptr};
    interfaces::WalletBalances m_cached_balances;
    EncryptionState m_cached_encryption_status{NotEncrypted};
    QTimer* m_timer;
    uint256 m_cached_last_update_tip{};
};

Q_DECLARE_METATYPE(WalletModel*)
Q_DECLARE_METATYPE(interfaces::WalletBalances)
Q_DECLARE_METATYPE(wallet::AddressPurpose)

#endif // QUENDAL_QT_WALLETMODEL_H
