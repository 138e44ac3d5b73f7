/*
 * Keeps the GUI's list of wallet models in step with the wallets the node has loaded, and runs
 * slow wallet work off the GUI thread. The loader's callback and the activities both go through
 * modelForWallet(), which lists one model per wallet name under m_mutex and has it adopted and
 * announced on the GUI thread. An activity asks its questions on the GUI thread, posts the loader
 * call to the shared worker thread, then posts its last step back to itself. Between those posts
 * one thread at a time touches its result fields, so they have no lock. That last step reports the
 * outcome, then emits finished(), which closes the busy dialog and schedules the activity for
 * deletion.
 */
#include <qt/walletcontroller.h>

#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/createwalletdialog.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>
#include <support/cleanse.h>
#include <util/check.h>
#include <util/threadnames.h>
#include <wallet/walletconstants.h>


#include <QApplication>
#include <QMessageBox>
#include <QMutexLocker>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <stdexcept>

using namespace std::chrono_literals;

WalletController::WalletController(ClientModel& client_model, const PlatformStyle* platform_style, QObject* parent)
    : QObject(parent), m_activity_thread{new QThread(this)}, m_activity_worker{new QObject},
      m_client_model{client_model}, m_node{client_model.node()}, m_platform_style{platform_style},
      m_options_model{client_model.optionsModel()}
{
    // The loader may run this callback on a thread other than the GUI thread; modelForWallet()
    // copes with both. The subscription lasts as long as m_handler_load_wallet holds the handler.
    m_handler_load_wallet = m_node.walletLoader().handleWalletLoaded(
        [this](std::unique_ptr<interfaces::Wallet> wallet) { modelForWallet(std::move(wallet)); });
    // The worker was created without a parent because Qt refuses to move an object that has one to
    // another thread. The destructor therefore has to delete it by hand.
    m_activity_worker->moveToThread(m_activity_thread);
    m_activity_thread->setObjectName("qt-walletctrl");
    m_activity_thread->start();
    // Posted to the worker so that it runs on the new thread: NameThread acts on the thread that
    // calls it.
    QTimer::singleShot(0, m_activity_worker, [] { util::NameThread("qt-walletctrl"); });
}

// The order matters: the worker thread is stopped before its worker object is deleted, and the
// load callback is dropped before the list is emptied, so neither can add a model afterwards.
// wait() lasts until a loader call already in progress returns. That call cannot in turn be
// waiting for the GUI thread through modelForWallet(), which only queues work to it.
WalletController::~WalletController()
{
    m_activity_thread->quit();
    m_activity_thread->wait();
    delete m_activity_worker;
    m_handler_load_wallet.reset();
    // A model whose hand-over to the GUI thread had not run yet has no parent.
    QMutexLocker lock{&m_mutex};
    // Adopted models are children of the controller and are deleted by the QObject destructor;
    // deleting them here as well is not needed.
    for (WalletModel* model : m_wallets) {
        if (model->parent() != this) delete model;
    }
    m_wallets.clear();
}

// Returns a copy, so callers iterate without holding the lock. The pointers in it remain owned by
// the controller and are valid only until dropWalletModel() deletes the model, which happens on
// the GUI thread.
std::vector<WalletModel*> WalletController::walletModels()
{
    QMutexLocker lock{&m_mutex};
    return m_wallets;
}

// Maps each wallet path in the directory to a pair: whether a model is listed for it, and its
// format. With "a" and "b" on disk and only "a" open, the result is a: (true, format) and b:
// (false, format).
std::map<std::string, std::pair<bool, std::string>> WalletController::walletDirectoryEntries()
{
    // Asked of the loader before the list lock is taken: a loader calling
    // modelForWallet holds its own lock and then takes ours.
    std::map<std::string, std::pair<bool, std::string>> entries;
    for (auto& [path, format] : m_node.walletLoader().listWalletDirectory()) {
        entries[path] = std::make_pair(false, format);
    }
    QMutexLocker lock{&m_mutex};
    for (WalletModel* model : m_wallets) {
        // Matched on walletNameText(), the name modelForWallet() also compares, and not on the
        // name shown to the user. An open wallet that the directory listing does not contain is
        // skipped, not added.
        auto it{entries.find(model->walletNameText().toStdString())};
        if (it != entries.end()) it->second.first = true;
    }
    return entries;
}

// Asks first, then only requests the unload. The model is still listed when this returns, because
// its removal is queued. Closing the question without choosing Yes changes nothing.
void WalletController::askCloseWallet(WalletModel* wallet_model, QWidget* parent)
{
    QMessageBox box{parent};
    box.setWindowTitle(tr("Close wallet"));
    // The message contains markup, so the name is escaped to keep characters such as < from being
    // read as tags.
    box.setText(tr("Are you sure you wish to close the wallet <i>%1</i>?")
                    .arg(GUIUtil::EscapeHtmlText(wallet_model->shownWalletName())));
    box.setInformativeText(tr("Closing the wallet for too long can result in having to resync the entire chain if "
                              "pruning is enabled."));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() != QMessageBox::Yes) return;
    // The unload notice comes back as the model's unload signal, which
    // removes the model.
    const util::Result<void> unloaded{wallet_model->walletInterface().unloadWallet()};
    if (!unloaded) showCloseFailure(parent, util::ResultErrorText(unloaded), {wallet_model->shownWalletName()});
}

void WalletController::askCloseAllWallets(QWidget* parent)
{
    const QMessageBox::StandardButton answer{
        QMessageBox::question(parent, tr("Close all wallets"), tr("Are you sure you wish to close all wallets?"),
                              QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes)};
    if (answer != QMessageBox::Yes) return;
    // Unloading takes the loader's lock, which a loader calling
    // modelForWallet holds before ours: so not under the list lock. Models
    // are deleted only here on the GUI thread, after their queued unload.
    // A wallet whose start-up entry cannot be removed stays open; the others close.
    bilingual_str error;
    QStringList still_open;
    // walletModels() hands over a copy and releases the lock before the first unload, so the loop
    // also stays valid if the list changes meanwhile.
    for (WalletModel* model : walletModels()) {
        const util::Result<void> unloaded{model->walletInterface().unloadWallet()};
        if (unloaded) continue;
        // Only the last error is kept, while every failed name is collected. If "a" and "c" fail
        // and "b" closes, the message shows the error of "c" and lists "a, c".
        error = util::ResultErrorText(unloaded);
        still_open << model->shownWalletName();
    }
    // The report below runs later from the event loop. The QPointer turns null if the parent
    // widget is destroyed in the meantime, and the message box then simply has no parent.
    if (still_open.isEmpty()) return;
    // After the queued removals of the wallets that closed, which wait
    // while a message box is up.
    QMetaObject::invokeMethod(
        this, [parent = QPointer<QWidget>{parent}, error, still_open] { showCloseFailure(parent, error, still_open); },
        Qt::QueuedConnection);
}

void WalletController::showCloseFailure(QWidget* parent, const bilingual_str& error, const QStringList& still_open)
{
    QMessageBox box{parent};
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(tr("Close wallet failed"));
    // Plain: the path and the names are the user's own text.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(error.localized_text) + "\n\n" + tr("Still open: %1").arg(still_open.join(", ")));
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

// Returns the model listed under the wallet's name, or creates, lists and connects a new one. It
// may run on the GUI thread, the worker thread or a loader's thread. The controller keeps
// ownership of the returned model. Called off the GUI thread, it can return before the model has a
// parent and before walletAdded has been emitted.
WalletModel* WalletController::modelForWallet(std::unique_ptr<interfaces::Wallet> wallet)
{
    WalletModel* model{nullptr};
    {
        // One lock covers both the search and the insertion. Without that, two threads bringing
        // the same wallet could each find nothing and list two models for it.
        QMutexLocker lock{&m_mutex};
        if (!m_wallets.empty()) {
            const QString name{QString::fromStdString(wallet->getName())};
            for (WalletModel* listed : m_wallets) {
                if (listed->walletNameText() == name) return listed; // the extra interface object goes here
            }
        }
        // Created without a parent because a QObject and its parent must live in the same thread,
        // and this may not be the controller's. adoptModel() sets the parent later.
        model = new WalletModel(std::move(wallet), m_client_model, m_platform_style, nullptr);
        // An object can only be pushed to another thread from the one it lives in, so this must
        // happen here, on the creating thread.
        model->moveToThread(thread());
        m_wallets.push_back(model);
    }
    // The model now lives in the controller's thread, so this is a direct call when already there
    // and a queued one otherwise. The method is looked up by name at run time; the assertion
    // catches a name that does not resolve.
    const bool invoked{QMetaObject::invokeMethod(model, "startPollBalance", Qt::AutoConnection)};
    assert(invoked);
    // Queued even on the GUI thread, so that the model is not deleted while it is still inside the
    // emission of its own signal.
    connect(model, &WalletModel::unload, this, [this, model] { removeAndDeleteWallet(model); }, Qt::QueuedConnection);
    connect(model, &WalletModel::coinsSent, this, &WalletController::coinsSent);
    if (QThread::currentThread() == thread()) {
        adoptModel(model);
    } else {
        // Never a blocking hand-over: this caller may hold the loader's
        // lock, which the GUI thread may be waiting for.
        QMetaObject::invokeMethod(this, [this, model] { adoptModel(model); }, Qt::QueuedConnection);
    }
    return model;
}

// Must run on the controller's thread, since setParent() needs both objects in one thread. From
// here on the controller's destruction also deletes the model, and listeners learn of it.
void WalletController::adoptModel(WalletModel* wallet_model)
{
    wallet_model->setParent(this);
    Q_EMIT walletAdded(wallet_model);
}

// Drops an unloaded wallet's model now, or later if a modal dialog is open. Progress dialogs do
// not delay it: with a busy dialog up the model goes at once, with a message box up it waits.
void WalletController::removeAndDeleteWallet(WalletModel* wallet_model)
{
    QWidget* modal{QApplication::activeModalWidget()};
    if (modal && !qobject_cast<QProgressDialog*>(modal)) {
        // Not while a dialog may still use the model: once the modal
        // widget is gone and the focus moved on.
        auto* waiting{new QMetaObject::Connection};
        *waiting = connect(
            qApp, &QGuiApplication::focusWindowChanged, wallet_model,
            [this, wallet_model, waiting] {
                // Runs on every change of the focus window, so a change that leaves some modal
                // widget open is ignored and the connection stays for the next one.
                if (QApplication::activeModalWidget()) return;
                // The connection handle is on the heap so that this lambda can disconnect itself.
                // It has to be disconnected before the handle is deleted, and doing both before
                // the drop makes the removal happen once.
                disconnect(*waiting);
                delete waiting;
                dropWalletModel(wallet_model);
            },
            Qt::QueuedConnection);
        return;
    }
    dropWalletModel(wallet_model);
}

// The model leaves the list first, so a listener that calls walletModels() no longer finds it, and
// the signal goes out after the lock is released. The pointer is still valid during the emission
// but not after it, so a receiver must be finished with it when its slot returns.
void WalletController::dropWalletModel(WalletModel* wallet_model)
{
    {
        QMutexLocker lock{&m_mutex};
        m_wallets.erase(std::remove(m_wallets.begin(), m_wallets.end(), wallet_model), m_wallets.end());
    }
    Q_EMIT walletRemoved(wallet_model);
    delete wallet_model;
}

// The controller is the parent, so an activity that is still around when the controller is
// destroyed goes with it.
WalletControllerActivity::WalletControllerActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : QObject(wallet_controller), m_wallet_controller{wallet_controller}, m_parent_widget{parent_widget}
{
    // deleteLater() waits for the event loop, so the code that emits finished() can still return
    // through the activity's own methods.
    connect(this, &WalletControllerActivity::finished, this, &QObject::deleteLater);
}

// Shows a progress dialog the user cannot cancel. It closes when the activity emits finished(),
// and closing also deletes it, so no pointer to it is kept.
void WalletControllerActivity::showBusyDialog(const QString& title, const QString& label_text, bool show_minimized)
{
    auto* dialog{new QProgressDialog(m_parent_widget)};
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(this, &WalletControllerActivity::finished, dialog, &QWidget::close);
    dialog->setWindowTitle(title);
    dialog->setLabelText(label_text);
    // Equal minimum and maximum make Qt show a busy indicator without a percentage, as the loader
    // calls report no progress here.
    dialog->setRange(0, 0);
    dialog->setCancelButton(nullptr);
    dialog->setWindowModality(Qt::ApplicationModal);
    GUIUtil::PrepareProgressDialog(dialog);
    // A progress dialog appears by itself only after it has been given a value, which starts its
    // timing of the operation.
    dialog->setValue(0);
    if (show_minimized) dialog->showMinimized();
}

namespace {
QString JoinedWarnings(const std::vector<bilingual_str>& warnings)
{
    QStringList texts;
    for (const bilingual_str& w : warnings) texts << QString::fromStdString(w.localized_text);
    return texts.join("\n");
}

//! The model of the wallet the loader answered with, or its error.
template <typename Result>
void TakeResult(Result& result, WalletController* controller, WalletModel*& model, bilingual_str& error)
{
    // Runs on the worker thread. If the loader's callback has already listed this wallet,
    // modelForWallet() returns that same model, so there is still only one. On failure the model
    // pointer is left as it was.
    if (result) {
        model = controller->modelForWallet(std::move(*result));
    } else {
        error = util::ResultErrorText(result);
    }
}
} // namespace

CreateWalletActivity::CreateWalletActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : WalletControllerActivity(wallet_controller, parent_widget)
{
    // Room is reserved before the passphrase dialog gets a pointer to this string, so text of up
    // to 1024 characters can be written in without moving to a new buffer.
    m_passphrase.reserve(1024);
}

CreateWalletActivity::~CreateWalletActivity()
{
    // The dialogs go first because the passphrase dialog holds a pointer to m_passphrase. A dialog
    // its parent widget has already deleted reads as null here, and deleting null does nothing.
    delete m_create_wallet_dialog.data();
    delete m_passphrase_dialog.data();
    // Wiped before clear(), which resets the length but does not overwrite the characters, and
    // after which size() would be 0.
    if (!m_passphrase.empty()) SecureZero(m_passphrase.data(), m_passphrase.size());
    m_passphrase.clear();
}

// Opens the dialog without blocking; the work continues in createChosen() when it is accepted, and
// rejecting it ends the activity. Trouble with signers does not stop the creation: after an
// exception, or with two or more signers found, the dialog is offered an empty list.
void CreateWalletActivity::beginCreate()
{
    auto* dialog{new CreateWalletDialog(m_parent_widget)};
    m_create_wallet_dialog = dialog;
    std::vector<std::unique_ptr<interfaces::ExternalSigner>> signers;
    try {
        signers = node().enumerateExternalSigners();
    } catch (const std::runtime_error& e) {
        QMessageBox::critical(nullptr, tr("Can't list signers"), e.what());
    }
    if (signers.size() > 1) {
        QMessageBox::critical(nullptr, tr("Too many external signers found"),
                              QString::fromStdString("More than one external signer found. Please connect only one "
                                                     "at a time."));
        signers.clear();
    }
    dialog->offerSigners(std::move(signers));
    // Set before show(), because a change of modality has no effect on a window that is already
    // visible.
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
    connect(dialog, &QDialog::rejected, this, &WalletControllerActivity::finished);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        createChosen(dialog->chosenWalletName(), dialog->encryptChosen(), dialog->disablePrivateKeysChosen(),
                     dialog->blankChosen(), dialog->externalSignerChosen());
    });
}

void CreateWalletActivity::createChosen(const QString& name, bool encrypt, bool disable_private_keys, bool blank,
                                        bool external_signer)
{
    m_name = name;
    // Each new wallet is a descriptor wallet, and the choices only add bits. Ticking blank and
    // disabling private keys gives DESCRIPTORS | DISABLE_PRIVATE_KEYS | BLANK.
    m_flags = wallet::WALLET_FLAG_DESCRIPTORS;
    if (disable_private_keys) m_flags |= wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    if (blank) m_flags |= wallet::WALLET_FLAG_BLANK;
    if (external_signer) m_flags |= wallet::WALLET_FLAG_EXTERNAL_SIGNER;
    if (encrypt) {
        askNewPassphrase();
    } else {
        runCreate();
    }
}

// The dialog writes what is typed straight into m_passphrase, so the string must outlive it.
// Rejecting it ends the activity before the loader has been asked for anything.
void CreateWalletActivity::askNewPassphrase()
{
    m_passphrase_dialog = new AskPassphraseDialog(AskPassphraseDialog::FirstPassphrase, m_parent_widget, &m_passphrase);
    m_passphrase_dialog->setWindowModality(Qt::ApplicationModal);
    m_passphrase_dialog->show();
    connect(m_passphrase_dialog, &QDialog::accepted, this, [this] { runCreate(); });
    connect(m_passphrase_dialog, &QDialog::rejected, this, [this] { Q_EMIT finished(); });
}

void CreateWalletActivity::runCreate()
{
    showBusyDialog(tr("Create Wallet"), tr("Creating Wallet <b>%1</b>…").arg(GUIUtil::EscapeHtmlText(m_name)));
    // The lambda runs on the worker's thread because the worker is the timer's context object. The
    // two delays of 500 ms keep the busy dialog up for at least about a second, even if the
    // creation itself is instant.
    QTimer::singleShot(500ms, worker(), [this] {
        auto result{node().walletLoader().createNewWallet(m_name.toStdString(), m_passphrase, m_flags,
                                                           m_warning_message)};
        TakeResult(result, m_wallet_controller, m_wallet_model, m_error_message);
        // With the activity as context, finish() runs back on the GUI thread, where message boxes
        // are allowed. It reads the fields the worker has finished writing.
        QTimer::singleShot(500ms, this, &CreateWalletActivity::finish);
    });
}

// An error takes precedence, and any warnings are then not shown. A warning does not prevent
// success: the model is still announced after the box is closed.
void CreateWalletActivity::finish()
{
    if (!m_error_message.empty()) {
        QMessageBox::critical(m_parent_widget, tr("Create wallet failed"),
                              QString::fromStdString(m_error_message.localized_text));
    } else if (!m_warning_message.empty()) {
        QMessageBox::warning(m_parent_widget, tr("Create wallet warning"), JoinedWarnings(m_warning_message));
    }
    // Sent before finished(), which schedules this activity for deletion.
    if (m_wallet_model) Q_EMIT created(m_wallet_model);
    Q_EMIT finished();
}

// The path is copied into the task, since the caller's string may be gone by the time the worker
// runs. Unlike the creation, this adds no delay.
void OpenWalletActivity::openPath(const std::string& path)
{
    showBusyDialog(tr("Open Wallet"),
                   tr("Opening Wallet <b>%1</b>…").arg(GUIUtil::EscapeHtmlText(GUIUtil::WalletTitle(path))));
    QTimer::singleShot(0, worker(), [this, path] {
        auto result{node().walletLoader().loadOneWallet(path, m_warning_message)};
        TakeResult(result, m_wallet_controller, m_wallet_model, m_error_message);
        QTimer::singleShot(0, this, &OpenWalletActivity::finish);
    });
}

void OpenWalletActivity::finish()
{
    if (!m_error_message.empty()) {
        QMessageBox::critical(m_parent_widget, tr("Open wallet failed"),
                              QString::fromStdString(m_error_message.localized_text));
    } else if (!m_warning_message.empty()) {
        QMessageBox::warning(m_parent_widget, tr("Open wallet warning"), JoinedWarnings(m_warning_message));
    }
    if (m_wallet_model) Q_EMIT opened(m_wallet_model);
    Q_EMIT finished();
}

// Makes models for wallets the node already had loaded. One that the load callback has delivered
// as well is found by name and not listed twice. There is no result to report, so the last step
// only emits finished().
void LoadWalletsActivity::loadAll(bool show_loading_minimized)
{
    showBusyDialog(tr("Load Wallets"), tr("Loading wallets…"), show_loading_minimized);
    QTimer::singleShot(0, worker(), [this] {
        for (auto& wallet : node().walletLoader().getLoadedWallets()) {
            m_wallet_controller->modelForWallet(std::move(wallet));
        }
        QTimer::singleShot(0, this, [this] { Q_EMIT finished(); });
    });
}

// Copies the backup into place and loads the wallet in a single loader call, so success yields a
// model just as opening does.
void RestoreWalletActivity::restoreFrom(const fs::path& backup_file, const std::string& wallet_name)
{
    showBusyDialog(tr("Restore Wallet"),
                   tr("Restoring Wallet <b>%1</b>…").arg(GUIUtil::EscapeHtmlText(QString::fromStdString(wallet_name))));
    QTimer::singleShot(0, worker(), [this, backup_file, wallet_name] {
        auto result{node().walletLoader().restoreFromBackup(fs::PathToUtf8(backup_file), wallet_name,
                                                             m_warning_message, /*load_after_restore=*/true)};
        TakeResult(result, m_wallet_controller, m_wallet_model, m_error_message);
        QTimer::singleShot(0, this, &RestoreWalletActivity::finish);
    });
}

void RestoreWalletActivity::finish()
{
    if (!m_error_message.empty()) {
        QMessageBox::critical(m_parent_widget, tr("Restore wallet failed"),
                              QString::fromStdString(m_error_message.localized_text));
    } else if (!m_warning_message.empty()) {
        // Warnings replace the success message, so the user sees exactly one box whatever the
        // outcome.
        QMessageBox::warning(m_parent_widget, tr("Restore wallet warning"), JoinedWarnings(m_warning_message));
    } else {
        QMessageBox::information(m_parent_widget, tr("Restore wallet message"),
                                 QString::fromStdString("Wallet restored successfully \n"));
    }
    if (m_wallet_model) Q_EMIT restored(m_wallet_model);
    Q_EMIT finished();
}

namespace {
// The macro only marks the text for translators; tr() looks it up when the question is asked. The
// context name must match the class whose tr() is called, or the translation would not be found.
const char* const MIGRATION_EXPLAINED{QT_TRANSLATE_NOOP(
    "MigrateWalletActivity",
    "Migrating the wallet will convert this wallet to one or more descriptor wallets. A new wallet backup will need "
    "to be made.\nIf this wallet contains any watchonly scripts, a new wallet will be created which contains those "
    "watchonly scripts.\nIf this wallet contains any solvable but not watched scripts, a different and new wallet "
    "will be created which contains those scripts.\n\nThe migration process will create a backup of the wallet "
    "before migrating. This backup file will be named <wallet name>-<timestamp>.legacy.bak and can be found in the "
    "directory for this wallet. In the event of an incorrect migration, the backup can be restored with the "
    "\"Restore Wallet\" functionality.")};

const char* const RESTORE_THEN_MIGRATE_EXPLAINED{QT_TRANSLATE_NOOP(
    "MigrateWalletActivity",
    "Restoring the wallet will copy the backup file to the wallets directory and place it in the standard wallet "
    "directory layout. The original file will not be modified.\n\nMigrating the wallet will convert the restored "
    "wallet to one or more descriptor wallets. A new wallet backup will need to be made.\nIf this wallet contains "
    "any watchonly scripts, a new wallet will be created which contains those watchonly scripts.\nIf this wallet "
    "contains any solvable but not watched scripts, a different and new wallet will be created which contains those "
    "scripts.\n\nThe migration process will create a backup of the wallet before migrating. This backup file will be "
    "named <wallet name>-<timestamp>.legacy.bak and can be found in the directory for this wallet. In the event of "
    "an incorrect migration, the backup can be restored with the \"Restore Wallet\" functionality.")};

// Blocks until answered. Cancel, Escape and closing the window all count as no.
bool AskYes(QWidget* parent, const QString& title, const QString& text, const QString& informative)
{
    QMessageBox box{parent};
    box.setWindowTitle(title);
    box.setText(text);
    box.setInformativeText(informative);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}
} // namespace

// The question comes before anything is read or changed; the passphrase, if one is needed, is
// asked for afterwards in runMigration().
void MigrateWalletActivity::confirmAndMigrate(const std::string& name)
{
    if (!AskYes(m_parent_widget, tr("Migrate wallet"),
                tr("Are you sure you wish to migrate the wallet <i>%1</i>?")
                    .arg(GUIUtil::EscapeHtmlText(GUIUtil::WalletTitle(name))),
                tr(MIGRATION_EXPLAINED))) {
        return;
    }
    runMigration(name);
}

// Must run on the GUI thread because it may open a dialog. False means the passphrase was refused,
// before any busy dialog or task existed. True means only that the task has been posted; whether
// the migration worked is known in finish().
bool MigrateWalletActivity::runMigration(const std::string& name)
{
    SecureText passphrase;
    if (node().walletLoader().isFileEncrypted(name)) {
        AskPassphraseDialog dialog{AskPassphraseDialog::UnlockForMigration, m_parent_widget, &passphrase};
        if (dialog.exec() == QDialog::Rejected) return false;
    }
    showBusyDialog(tr("Migrate Wallet"),
                   tr("Migrating Wallet <b>%1</b>…").arg(GUIUtil::EscapeHtmlText(QString::fromStdString(name))));
    // The task's copy lives in locked memory and is wiped with the task.
    auto task_passphrase{std::make_shared<SecureText>(passphrase)};
    // The lambda's copies share one passphrase buffer through the shared pointer, so there is a
    // single place to wipe. The pointer also gives the lambda write access to it.
    QTimer::singleShot(0, worker(), [this, name, task_passphrase] {
        auto result{node().walletLoader().migrateLegacyWallet(name, *task_passphrase)};
        // Wiped directly after the one call that needs it, whether or not the migration succeeded.
        if (!task_passphrase->empty()) SecureZero(task_passphrase->data(), task_passphrase->size());
        if (result) {
            m_success_message = tr("The wallet '%1' was migrated successfully.")
                                    .arg(GUIUtil::EscapeHtmlText(GUIUtil::WalletTitle(name)));
            // The message grows by one sentence for each extra wallet. With a watch-only wallet
            // but no solvables wallet it has two sentences. The extra wallets are only named here;
            // the model passed on is that of the main wallet.
            if (result->watchonly_wallet_name) {
                m_success_message += QChar(' ') + tr("Watchonly scripts have been migrated to a new wallet named '%1'.")
                                                      .arg(GUIUtil::EscapeHtmlText(
                                                          GUIUtil::WalletTitle(*result->watchonly_wallet_name)));
            }
            if (result->solvables_wallet_name) {
                m_success_message +=
                    QChar(' ') + tr("Solvable but not watched scripts have been migrated to a new wallet named '%1'.")
                                     .arg(GUIUtil::EscapeHtmlText(GUIUtil::WalletTitle(*result->solvables_wallet_name)));
            }
            m_wallet_model = m_wallet_controller->modelForWallet(std::move(result->wallet));
        } else {
            m_error_message = util::ResultErrorText(result);
        }
        QTimer::singleShot(0, this, &MigrateWalletActivity::finish);
    });
    // The task has its own copy by now, so wiping this one does not affect it.
    if (!passphrase.empty()) SecureZero(passphrase.data(), passphrase.size());
    return true;
}

// Two worker tasks with a GUI step between them: restore the file, return to the GUI thread for a
// possible passphrase, then migrate. The first busy dialog stays until finished(), which closes
// both.
void MigrateWalletActivity::restoreThenMigrate(const fs::path& backup_file, const std::string& wallet_name)
{
    if (!AskYes(m_parent_widget, tr("Restore and Migrate wallet"),
                tr("Are you sure you wish to restore the wallet file <i>%1</i> to <i>%2</i> and migrate it?")
                    .arg(GUIUtil::EscapeHtmlText(QString::fromStdString(fs::PathToUtf8(backup_file))),
                         GUIUtil::EscapeHtmlText(GUIUtil::WalletTitle(wallet_name))),
                tr(RESTORE_THEN_MIGRATE_EXPLAINED))) {
        return;
    }
    showBusyDialog(tr("Restore Wallet"), tr("Restoring Wallet <b>%1</b>…")
                                             .arg(GUIUtil::EscapeHtmlText(GUIUtil::WalletTitle(wallet_name))));
    QTimer::singleShot(0, worker(), [this, backup_file, wallet_name] {
        std::vector<bilingual_str> warnings;
        // Restored without loading, as the migration that follows takes the wallet by name and
        // returns the loaded one itself.
        auto result{node().walletLoader().restoreFromBackup(fs::PathToUtf8(backup_file), wallet_name, warnings,
                                                             /*load_after_restore=*/false)};
        if (!result) {
            m_error_message = util::ResultErrorText(result);
            // A failed restore skips the migration and is reported through the same finish() as a
            // failed migration.
            QTimer::singleShot(0, this, &MigrateWalletActivity::finish);
            return;
        }
        QTimer::singleShot(0, this, [this, wallet_name] {
            // Once the migration is posted, its own finish() ends the activity, so nothing more
            // may be emitted here.
            if (runMigration(wallet_name)) return;
            // A refused passphrase: the file is restored and stays as it was.
            QMessageBox::information(m_parent_widget, tr("Migrate wallet"),
                                     tr("The wallet '%1' was restored but not migrated.")
                                         .arg(GUIUtil::EscapeHtmlText(GUIUtil::WalletTitle(wallet_name))));
            // finish() is not reached on this path, so the signal is sent here to close the busy
            // dialog and release the activity.
            Q_EMIT finished();
        });
    });
}

// Last step for both entry points. m_success_message was composed on the worker thread, and it is
// shown only when no error was recorded.
void MigrateWalletActivity::finish()
{
    if (!m_error_message.empty()) {
        QMessageBox::critical(m_parent_widget, tr("Migration failed"),
                              QString::fromStdString(m_error_message.localized_text));
    } else {
        QMessageBox::information(m_parent_widget, tr("Migration Successful"), m_success_message);
    }
    if (m_wallet_model) Q_EMIT migrated(m_wallet_model);
    Q_EMIT finished();
}
