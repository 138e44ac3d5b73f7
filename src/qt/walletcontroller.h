#ifndef QUENDAL_QT_WALLETCONTROLLER_H
#define QUENDAL_QT_WALLETCONTROLLER_H

#ifndef Q_MOC_RUN
#include <interfaces/wallet.h>
#include <support/allocators/secure.h>
#include <util/translation.h>
#endif

#include <qt/sendcoinsrecipient.h>

#include <QByteArray>
#include <QDialog>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class AskPassphraseDialog;
class ClientModel;
class OptionsModel;
class PlatformStyle;
class QProgressDialog;
class QThread;
class QWidget;
class WalletModel;

namespace interfaces {
class Handler;
class Node;
} // namespace interfaces

/** The graphical program's list of open wallets: one WalletModel for every
 *  wallet the node loads, whoever loads it, removed again when the wallet
 *  unloads. The long wallet operations run as activities whose node work
 *  goes to the thread "qt-walletctrl". Lives on the GUI thread. */
class WalletController : public QObject
{
    Q_OBJECT

public:
    WalletController(ClientModel& client_model, const PlatformStyle* platform_style, QObject* parent);
    ~WalletController() override;

    //! The model of that wallet, existing or new; callable from any thread.
    //! It never waits for the GUI thread, so a loader holding its own lock
    //! can call it while the GUI thread asks that loader something.
    WalletModel* modelForWallet(std::unique_ptr<interfaces::Wallet> wallet);
    void dropWalletModel(WalletModel* wallet_model);
    //! Path -> (open, format) of every wallet in the wallet directory.
    std::map<std::string, std::pair<bool, std::string>> walletDirectoryEntries();
    void askCloseWallet(WalletModel* wallet_model, QWidget* parent);
    void askCloseAllWallets(QWidget* parent);

    interfaces::Node& node() const { return m_node; }
    QObject* activityWorker() const { return m_activity_worker; }
    //! The open wallets' models, in the order they were made.
    std::vector<WalletModel*> walletModels();

Q_SIGNALS:
    void walletAdded(WalletModel* wallet_model);
    void walletRemoved(WalletModel* wallet_model);
    void coinsSent(WalletModel* wallet_model, SendCoinsRecipient recipient, QByteArray transaction);

private:
    //! The one message of a close that left wallets open.
    static void showCloseFailure(QWidget* parent, const bilingual_str& error, const QStringList& still_open);
    void removeAndDeleteWallet(WalletModel* wallet_model);
    //! On the GUI thread: parent the new model here and announce it.
    void adoptModel(WalletModel* wallet_model);

    QThread* const m_activity_thread;
    QObject* const m_activity_worker;
    ClientModel& m_client_model;
    interfaces::Node& m_node;
    const PlatformStyle* const m_platform_style;
    OptionsModel* const m_options_model;
    QMutex m_mutex;
    std::vector<WalletModel*> m_wallets; // guarded by m_mutex
    std::unique_ptr<interfaces::Handler> m_handler_load_wallet;
};

/** One long wallet operation started from the main window: its dialogs and
 *  busy dialog on the GUI thread, the node work on "qt-walletctrl", the
 *  outcome in a message box and a signal. Deletes itself once finished. */
class WalletControllerActivity : public QObject
{
    Q_OBJECT

public:
    WalletControllerActivity(WalletController* wallet_controller, QWidget* parent_widget);
    ~WalletControllerActivity() override = default;

Q_SIGNALS:
    void finished();

protected:
    interfaces::Node& node() const { return m_wallet_controller->node(); }
    QObject* worker() const { return m_wallet_controller->activityWorker(); }
    void showBusyDialog(const QString& title, const QString& label_text, bool show_minimized = false);

    WalletController* const m_wallet_controller;
    QWidget* const m_parent_widget;
    WalletModel* m_wallet_model{nullptr};
    bilingual_str m_error_message;
    std::vector<bilingual_str> m_warning_message;
};

class CreateWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    CreateWalletActivity(WalletController* wallet_controller, QWidget* parent_widget);
    ~CreateWalletActivity() override;

    //! Shows the create-wallet dialog; the rest follows its answer.
    void beginCreate();
    //! The steps after the dialog was accepted with these choices.
    void createChosen(const QString& name, bool encrypt, bool disable_private_keys, bool blank,
                      bool external_signer);

Q_SIGNALS:
    void created(WalletModel* wallet_model);

private:
    void askNewPassphrase();
    void runCreate();
    void finish();

    SecureText m_passphrase;
    QPointer<QDialog> m_create_wallet_dialog;
    QPointer<AskPassphraseDialog> m_passphrase_dialog;
    QString m_name;
    uint64_t m_flags{0};
};

class OpenWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void openPath(const std::string& path);

Q_SIGNALS:
    void opened(WalletModel* wallet_model);

private:
    void finish();
};

class LoadWalletsActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void loadAll(bool show_loading_minimized = false);
};

class RestoreWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void restoreFrom(const fs::path& backup_file, const std::string& wallet_name);

Q_SIGNALS:
    void restored(WalletModel* wallet_model);

private:
    void finish();
};

class MigrateWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void confirmAndMigrate(const std::string& name);
    void restoreThenMigrate(const fs::path& backup_file, const std::string& wallet_name);

Q_SIGNALS:
    void migrated(WalletModel* wallet_model);

private:
    //! False when the passphrase was asked for and refused.
    bool runMigration(const std::string& name);
    void finish();

    QString m_success_message;
};

#endif // QUENDAL_QT_WALLETCONTROLLER_H
