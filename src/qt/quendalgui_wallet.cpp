// The main window's wallet mode: the wallet actions and menus, the tab tool
// bar with the wallet selector, the encryption and HD indicators, and adding,
// removing and switching wallets through the wallet controller.

#include <qt/quendalgui.h>

#include <qt/guiutil.h>
#include <qt/rpcconsole.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <util/check.h>

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QToolBar>

namespace {
constexpr int STATUS_ICON_SIZE{16};

// Text for a menu item. Qt reads a single & as the mark of a shortcut letter, so each is doubled:
// a title "R&D" becomes "R&&D" and shows as "R&D". Use it for labels only; the activities need the
// path itself.
QString MenuText(const std::string& path)
{
    return GUIUtil::WalletTitle(path).replace('&', "&&");
}
} // namespace

// Needs m_wallet_frame to exist, since some actions are connected straight to it, but not the
// controller: the lambdas read m_wallet_controller when they run. The open, create, restore and
// migrate actions are left disabled for attachWalletController to enable.
void QuendalGUI::createWalletActions()
{
    const auto make = [this](const QString& text, const QString& tip, const char* name) {
        auto* action{new QAction(text, this)};
        action->setStatusTip(tip);
        action->setObjectName(name);
        return action;
    };
    m_encrypt_wallet_action = make(tr("&Encrypt Wallet…"), tr("Encrypt the private keys that belong to your wallet"),
                                   "encryptWalletAction");
    m_encrypt_wallet_action->setCheckable(true);
    m_backup_wallet_action = make(tr("&Backup Wallet…"), tr("Backup wallet to another location"), "backupWalletAction");
    m_change_passphrase_action = make(tr("&Change Passphrase…"), tr("Change the passphrase used for wallet encryption"),
                                      "changePassphraseAction");
    m_sign_message_action = make(tr("Sign &message…"),
                                 tr("Sign messages with your Quendal addresses to prove you own them"),
                                 "signMessageAction");
    m_verify_message_action = make(tr("&Verify message…"),
                                   tr("Verify messages to ensure they were signed with specified Quendal addresses"),
                                   "verifyMessageAction");
    m_load_psbt_action = make(tr("&Load PSBT from file…"), tr("Load Partially Signed Quendal Transaction"),
                              "loadPSBTAction");
    m_load_psbt_clipboard_action = make(tr("Load PSBT from &clipboard…"),
                                        tr("Load Partially Signed Quendal Transaction from clipboard"),
                                        "loadPSBTClipboardAction");
    m_used_sending_addresses_action = make(tr("&Sending addresses"),
                                           tr("Show the list of used sending addresses and labels"),
                                           "usedSendingAddressesAction");
    m_used_receiving_addresses_action = make(tr("&Receiving addresses"),
                                             tr("Show the list of used receiving addresses and labels"),
                                             "usedReceivingAddressesAction");
    m_open_wallet_action = make(tr("Open Wallet"), tr("Open a wallet"), "openWalletAction");
    m_open_wallet_action->setEnabled(false);
    m_close_wallet_action = make(tr("Close Wallet…"), tr("Close wallet"), "closeWalletAction");
    m_create_wallet_action = make(tr("Create Wallet…"), tr("Create a new wallet"), "createWalletAction");
    m_create_wallet_action->setEnabled(false);
    m_restore_wallet_action = make(tr("Restore Wallet…"), tr("Restore a wallet from a backup file"),
                                   "restoreWalletAction");
    m_restore_wallet_action->setEnabled(false);
    m_close_all_wallets_action = make(tr("Close All Wallets…"), tr("Close all wallets"), "closeAllWalletsAction");
    m_migrate_wallet_action = make(tr("Migrate Wallet"), tr("Migrate a wallet"), "migrateWalletAction");
    m_migrate_wallet_action->setEnabled(false);
    m_open_wallet_menu = new QMenu(this);
    m_migrate_wallet_menu = new QMenu(this);

    connect(m_encrypt_wallet_action, &QAction::triggered, m_wallet_frame, &WalletFrame::encryptWallet);
    connect(m_backup_wallet_action, &QAction::triggered, m_wallet_frame, &WalletFrame::backupWallet);
    connect(m_change_passphrase_action, &QAction::triggered, m_wallet_frame, &WalletFrame::changePassphrase);
    connect(m_sign_message_action, &QAction::triggered, this, [this] {
        showNormalIfMinimized();
        gotoSignMessageTab();
    });
    connect(m_verify_message_action, &QAction::triggered, this, [this] {
        showNormalIfMinimized();
        gotoVerifyMessageTab();
    });
    // Without the lambdas the checked flag of triggered, false for these actions, would arrive as
    // from_clipboard, and both entries would load from a file.
    connect(m_load_psbt_action, &QAction::triggered, this, [this] { gotoLoadPSBT(false); });
    connect(m_load_psbt_clipboard_action, &QAction::triggered, this, [this] { gotoLoadPSBT(true); });
    connect(m_used_sending_addresses_action, &QAction::triggered, m_wallet_frame, &WalletFrame::usedSendingAddresses);
    connect(m_used_receiving_addresses_action, &QAction::triggered, m_wallet_frame,
            &WalletFrame::usedReceivingAddresses);
    // Filling on aboutToShow keeps the lists current: a wallet opened, closed or created since the
    // last time is seen at the next showing.
    connect(m_open_wallet_menu, &QMenu::aboutToShow, this, &QuendalGUI::fillOpenWalletMenu);
    connect(m_migrate_wallet_menu, &QMenu::aboutToShow, this, &QuendalGUI::fillMigrateWalletMenu);
    connect(m_restore_wallet_action, &QAction::triggered, this, &QuendalGUI::restoreWallet);
    connect(m_close_wallet_action, &QAction::triggered, this, [this] {
        if (WalletModel* model{m_wallet_frame->currentModel()}) m_wallet_controller->askCloseWallet(model, this);
    });
    connect(m_create_wallet_action, &QAction::triggered, this, &QuendalGUI::createWallet);
    connect(m_close_all_wallets_action, &QAction::triggered, this,
            [this] { m_wallet_controller->askCloseAllWallets(this); });
}

void QuendalGUI::addWalletMenuEntries(QMenu* file, QMenu* settings)
{
    file->addAction(m_create_wallet_action);
    file->addAction(m_open_wallet_action);
    file->addAction(m_close_wallet_action);
    file->addAction(m_close_all_wallets_action);
    file->addAction(m_migrate_wallet_action);
    file->addSeparator();
    file->addAction(m_backup_wallet_action);
    file->addAction(m_restore_wallet_action);
    file->addSeparator();
    file->addAction(m_open_action);
    file->addAction(m_sign_message_action);
    file->addAction(m_verify_message_action);
    file->addAction(m_load_psbt_action);
    file->addAction(m_load_psbt_clipboard_action);
    file->addSeparator();
    settings->addAction(m_encrypt_wallet_action);
    settings->addAction(m_change_passphrase_action);
    settings->addSeparator();
    settings->addAction(m_mask_values_action);
    settings->addSeparator();
}

// Takes the four tab actions as they are, so they must exist by now. The selector starts empty;
// insertWallet and dropWallet fill it and decide when it is visible.
void QuendalGUI::createWalletToolBar()
{
    QToolBar* toolbar{addToolBar(tr("Tabs toolbar"))};
    toolbar->setObjectName("tabsToolbar");
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->addAction(m_overview_action);
    toolbar->addAction(m_send_coins_action);
    toolbar->addAction(m_receive_coins_action);
    toolbar->addAction(m_history_action);
    m_overview_action->setChecked(true);
    auto* spacer{new QWidget};
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    toolbar->addWidget(spacer);
    m_wallet_selector = new QComboBox;
    m_wallet_selector->setObjectName("walletSelector");
    m_wallet_selector->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_wallet_selector_label = new QLabel;
    m_wallet_selector_label->setText(tr("Wallet:") + " ");
    m_wallet_selector_label->setBuddy(m_wallet_selector);
    m_wallet_selector_label_action = toolbar->addWidget(m_wallet_selector_label);
    m_wallet_selector_action = toolbar->addWidget(m_wallet_selector);
    m_wallet_selector_label_action->setVisible(false);
    m_wallet_selector_action->setVisible(false);
    // This also fires without the user: the first item added to an empty selector moves the index
    // from -1 to 0, and so the first wallet becomes the current one. Removing the current item
    // fires it too.
    connect(m_wallet_selector, &QComboBox::currentIndexChanged, this, &QuendalGUI::setCurrentWalletBySelectorIndex);
}

// Must follow createWalletActions, as it enables actions and attaches menus made there, and may
// run once: the first assert stops a second controller. Loading starts last, after the signals are
// connected, so that each wallet it adds reaches insertWallet.
void QuendalGUI::attachWalletController(WalletController* wallet_controller, bool show_loading_minimized)
{
    assert(!m_wallet_controller);
    assert(wallet_controller);
    m_wallet_controller = wallet_controller;
    m_create_wallet_action->setEnabled(true);
    m_open_wallet_action->setEnabled(true);
    m_open_wallet_action->setMenu(m_open_wallet_menu);
    m_restore_wallet_action->setEnabled(true);
    m_migrate_wallet_action->setEnabled(true);
    m_migrate_wallet_action->setMenu(m_migrate_wallet_menu);
    GUIUtil::ExceptionGuardedConnect(wallet_controller, &WalletController::walletAdded, this,
                                     &QuendalGUI::insertWallet);
    connect(wallet_controller, &WalletController::walletRemoved, this, &QuendalGUI::dropWallet);
    // The window does not own the controller. Clearing the pointer lets later null checks, such as
    // those in restoreWallet and createWallet, turn a request into a no-op.
    connect(wallet_controller, &QObject::destroyed, this, [this] { m_wallet_controller = nullptr; });
    auto* activity{new LoadWalletsActivity(m_wallet_controller, this)};
    activity->loadAll(show_loading_minimized);
}

// Builds one item for each wallet in the controller's directory listing. The old items are cleared
// first, so without a controller the menu ends up empty rather than stale.
void QuendalGUI::fillOpenWalletMenu()
{
    m_open_wallet_menu->clear();
    if (!m_wallet_controller) return;
    for (const auto& [path, info] : m_wallet_controller->walletDirectoryEntries()) {
        const auto& [open, format] = info;
        QString text{MenuText(path)};
        if (format == "bdb") text += tr(" (needs migration)");
        QAction* item{m_open_wallet_menu->addAction(text)};
        // An open wallet has nothing to load, and a "bdb" one must be migrated first. Both stay
        // listed but greyed out; a title "old" in that format reads "old (needs migration)".
        if (open || format == "bdb") {
            item->setEnabled(false);
            continue;
        }
        // The init-capture copies the path into the lambda, because the binding refers to a
        // listing entry that may be gone by the time the item is clicked.
        connect(item, &QAction::triggered, this, [this, path = path] {
            auto* activity{new OpenWalletActivity(m_wallet_controller, this)};
            // Queued, so both switches run from the event loop after the code that emits opened
            // has returned, the window before the console. Connect before openPath, or an early
            // signal would be missed.
            connect(activity, &OpenWalletActivity::opened, this, &QuendalGUI::setCurrentWallet, Qt::QueuedConnection);
            connect(activity, &OpenWalletActivity::opened, m_rpc_console, &RPCConsole::setCurrentWallet,
                    Qt::QueuedConnection);
            activity->openPath(path);
        });
    }
    if (m_open_wallet_menu->isEmpty()) m_open_wallet_menu->addAction(tr("No wallets available"))->setEnabled(false);
}

void QuendalGUI::fillMigrateWalletMenu()
{
    m_migrate_wallet_menu->clear();
    if (!m_wallet_controller) return;
    for (const auto& [path, info] : m_wallet_controller->walletDirectoryEntries()) {
        if (info.second != "bdb") continue;
        QAction* item{m_migrate_wallet_menu->addAction(MenuText(path))};
        connect(item, &QAction::triggered, this, [this, path = path] {
            auto* activity{new MigrateWalletActivity(m_wallet_controller, this)};
            connect(activity, &MigrateWalletActivity::migrated, this, &QuendalGUI::setCurrentWallet);
            connect(activity, &MigrateWalletActivity::migrated, m_rpc_console, &RPCConsole::setCurrentWallet);
            activity->confirmAndMigrate(path);
        });
    }
    // Test this before adding the restore entry below, which would make isEmpty false and suppress
    // the placeholder.
    if (m_migrate_wallet_menu->isEmpty()) {
        m_migrate_wallet_menu->addAction(tr("No wallets available"))->setEnabled(false);
    }
    m_migrate_wallet_menu->addSeparator();
    QAction* restore{m_migrate_wallet_menu->addAction(tr("Restore and Migrate Wallet File…"))};
    connect(restore, &QAction::triggered, this, &QuendalGUI::restoreAndMigrateWallet);
}

// Asks for a backup file and then a name, and starts an activity only when it has both. The result
// comes back through restored, which makes the wallet current in the window and the console.
void QuendalGUI::restoreWallet()
{
    if (!m_wallet_controller) return;
    const QString file{GUIUtil::AskOpenFileName(this, tr("Load Wallet Backup"), QString(),
                                                tr("Wallet Data") + QLatin1String(" (*.dat)"), nullptr)};
    if (file.isEmpty()) return;
    bool ok{false};
    const QString name{QInputDialog::getText(this, tr("Restore Wallet"), tr("Wallet Name"), QLineEdit::Normal,
                                             QString(), &ok)};
    // The flag tells Cancel from an accepted empty field: Cancel ends quietly, while an empty name
    // gets the error box below.
    if (!ok) return;
    if (name.isEmpty()) {
        QMessageBox::critical(nullptr, tr("Invalid Wallet Name"), tr("Wallet name cannot be empty"));
        return;
    }
    auto* activity{new RestoreWalletActivity(m_wallet_controller, this)};
    connect(activity, &RestoreWalletActivity::restored, this, &QuendalGUI::setCurrentWallet, Qt::QueuedConnection);
    connect(activity, &RestoreWalletActivity::restored, m_rpc_console, &RPCConsole::setCurrentWallet,
            Qt::QueuedConnection);
    activity->restoreFrom(GUIUtil::TextToPath(file), name.toStdString());
}

// Asks the same questions as restoreWallet, but the backup goes through restoreThenMigrate and the
// result arrives on migrated. Here an empty name ends the request without a message, just as
// Cancel does.
void QuendalGUI::restoreAndMigrateWallet()
{
    if (!m_wallet_controller) return;
    const QString file{GUIUtil::AskOpenFileName(this, tr("Restore and Migrate Wallet Backup"), QString(),
                                                tr("Wallet Data") + QLatin1String(" (*.dat)"), nullptr)};
    if (file.isEmpty()) return;
    bool ok{false};
    const QString name{QInputDialog::getText(this, tr("Restore and Migrate Wallet"), tr("Wallet Name"),
                                             QLineEdit::Normal, QString(), &ok)};
    if (!ok || name.isEmpty()) return;
    auto* activity{new MigrateWalletActivity(m_wallet_controller, this)};
    connect(activity, &MigrateWalletActivity::migrated, this, &QuendalGUI::setCurrentWallet);
    connect(activity, &MigrateWalletActivity::migrated, m_rpc_console, &RPCConsole::setCurrentWallet);
    activity->restoreThenMigrate(GUIUtil::TextToPath(file), name.toStdString());
}

void QuendalGUI::createWallet()
{
    if (!m_wallet_controller) return;
    auto* activity{new CreateWalletActivity(m_wallet_controller, this)};
    connect(activity, &CreateWalletActivity::created, this, &QuendalGUI::setCurrentWallet);
    connect(activity, &CreateWalletActivity::created, m_rpc_console, &RPCConsole::setCurrentWallet);
    activity->beginCreate();
}

// Adds a wallet in a fixed order: the view into the frame, the console, the selector's visibility,
// the signal connections, and the selector item last, because adding the item can switch to the
// wallet at once.
void QuendalGUI::insertWallet(WalletModel* wallet_model)
{
    if (!m_wallet_frame || !m_wallet_controller) return;
    auto* view{new WalletView(wallet_model, m_platform_style, m_wallet_frame)};
    // A view that the frame refuses is deleted before the console or the selector has heard of the
    // wallet, so nothing has to be undone.
    if (!m_wallet_frame->insertWalletView(view)) {
        delete view;
        return;
    }
    m_rpc_console->addWalletToSelector(wallet_model);
    // The count is taken before this wallet's item is added. At 0 this is the first wallet and the
    // actions come on; at 1 it is the second, so there is now something to choose and the selector
    // appears. Later wallets change neither.
    if (m_wallet_selector->count() == 0) {
        enableWalletActions(true);
    } else if (m_wallet_selector->count() == 1) {
        m_wallet_selector_label_action->setVisible(true);
        m_wallet_selector_action->setVisible(true);
    }
    connect(view, &WalletView::outOfSyncWarningClicked, this, &QuendalGUI::showModalOverlay);
    connect(view, &WalletView::transactionClicked, this, &QuendalGUI::gotoHistoryPage);
    connect(view, &WalletView::coinsSent, this, &QuendalGUI::gotoHistoryPage);
    // The lambda is needed because the slot has two more parameters than the signal, and default
    // arguments do not count when connecting by member pointer.
    connect(view, &WalletView::message, this,
            [this](const QString& title, const QString& msg, unsigned int style) { message(title, msg, style); });
    connect(view, &WalletView::encryptionStatusChanged, this, &QuendalGUI::updateWalletStatus);
    connect(view, &WalletView::incomingTransaction, this, &QuendalGUI::incomingTransaction);
    connect(this, &QuendalGUI::setPrivacy, view, &WalletView::setPrivacy);
    // The connection above carries only later changes, so the new view is given the present mask
    // state directly.
    Q_EMIT view->setPrivacy(privacyMaskActive());
    // Keep this last. For the first wallet it sets off currentIndexChanged,
    // setCurrentWalletBySelectorIndex and setCurrentWallet, which selects a view that must be in
    // the frame already.
    m_wallet_selector->addItem(wallet_model->shownWalletName(), QVariant::fromValue(wallet_model));
}

// Removes the selector item before the view: if the wallet was current and others remain, the
// selector moves to one of them and setCurrentWallet switches the frame while the old view is
// still there.
void QuendalGUI::dropWallet(WalletModel* wallet_model)
{
    if (!m_wallet_frame) return;
    // Hide before removeItem: if the switch to another wallet refreshes the status, the icons come
    // back for that wallet, and hiding them later would undo it.
    m_hd_icon->hide();
    m_encryption_icon->hide();
    const int index{m_wallet_selector->findData(QVariant::fromValue(wallet_model))};
    if (index >= 0) m_wallet_selector->removeItem(index);
    // The count is now the one after removal: 0 means that no wallet is left, 1 that two have
    // become one and there is nothing to choose.
    if (m_wallet_selector->count() == 0) {
        enableWalletActions(false);
        m_overview_action->setChecked(true);
    } else if (m_wallet_selector->count() == 1) {
        m_wallet_selector_label_action->setVisible(false);
        m_wallet_selector_action->setVisible(false);
    }
    m_rpc_console->removeWalletFromSelector(wallet_model);
    m_wallet_frame->removeWalletView(wallet_model);
    updateWindowTitle();
}

// Setting the selector's row fires currentIndexChanged when the row changes, which calls this
// method again with the same wallet. That inner call finds the row already set, so no further
// signal follows and the recursion stops after one round.
void QuendalGUI::setCurrentWallet(WalletModel* wallet_model)
{
    if (!m_wallet_frame || !m_wallet_controller) return;
    m_wallet_frame->selectWallet(wallet_model);
    const int index{m_wallet_selector->findData(QVariant::fromValue(wallet_model))};
    if (index >= 0) m_wallet_selector->setCurrentIndex(index);
    updateWindowTitle();
}

void QuendalGUI::setCurrentWalletBySelectorIndex(int index)
{
    if (!m_wallet_selector) return;
    // Row -1, sent when the last item goes, has no data and yields a null model, so nothing is
    // switched.
    if (auto* model{m_wallet_selector->itemData(index).value<WalletModel*>()}) setCurrentWallet(model);
}

// Reads the wallet on view, even if another view's signal led here. Without a current view the
// icons and actions keep their last state.
void QuendalGUI::updateWalletStatus()
{
    if (!m_wallet_frame) return;
    WalletView* view{m_wallet_frame->currentView()};
    if (!view) return;
    WalletModel* model{view->getWalletModel()};
    applyEncryptionState(model->encryptionState());
    applyHdState(model->walletInterface().hasPrivateKeysDisabled(), model->walletInterface().isHdActive());
}

void QuendalGUI::applyEncryptionState(int state)
{
    switch (state) {
    case WalletModel::WithoutKeys:
    case WalletModel::NotEncrypted:
        m_encryption_icon->hide();
        m_encrypt_wallet_action->setChecked(false);
        m_change_passphrase_action->setEnabled(false);
        // The two states differ only here: a wallet without keys has nothing to encrypt, so the
        // entry is offered for NotEncrypted alone.
        m_encrypt_wallet_action->setEnabled(state == WalletModel::NotEncrypted);
        break;
    case WalletModel::WalletLocked:
    case WalletModel::WalletUnlocked: {
        const bool locked{state == WalletModel::WalletLocked};
        m_encryption_icon->show();
        m_encryption_icon->setIconPixmap(locked ? ":/icons/lock_closed" : ":/icons/lock_open", STATUS_ICON_SIZE,
                                         STATUS_ICON_SIZE);
        m_encryption_icon->setToolTip(locked ? tr("Wallet is <b>encrypted</b> and currently <b>locked</b>")
                                             : tr("Wallet is <b>encrypted</b> and currently <b>unlocked</b>"));
        m_encrypt_wallet_action->setChecked(true);
        m_change_passphrase_action->setEnabled(true);
        m_encrypt_wallet_action->setEnabled(false);
        break;
    }
    default:
        break;
    }
}

// Disabled private keys take precedence: the eye is shown and hd_enabled is ignored, so (true,
// true) and (true, false) look the same.
void QuendalGUI::applyHdState(bool private_keys_disabled, bool hd_enabled)
{
    if (private_keys_disabled) {
        m_hd_icon->setIconPixmap(":/icons/eye", STATUS_ICON_SIZE, STATUS_ICON_SIZE);
        m_hd_icon->setToolTip(tr("Private key <b>disabled</b>"));
    } else {
        m_hd_icon->setIconPixmap(hd_enabled ? ":/icons/hd_enabled" : ":/icons/hd_disabled", STATUS_ICON_SIZE,
                                 STATUS_ICON_SIZE);
        m_hd_icon->setToolTip(hd_enabled ? tr("HD key generation is <b>enabled</b>")
                                         : tr("HD key generation is <b>disabled</b>"));
    }
    m_hd_icon->show();
}

// This and the two slots below pass the request to the frame and do nothing without one.
void QuendalGUI::gotoSignMessageTab(QString addr)
{
    if (m_wallet_frame) m_wallet_frame->gotoSignMessageTab(addr);
}

void QuendalGUI::gotoVerifyMessageTab(QString addr)
{
    if (m_wallet_frame) m_wallet_frame->gotoVerifyMessageTab(addr);
}

void QuendalGUI::gotoLoadPSBT(bool from_clipboard)
{
    if (m_wallet_frame) m_wallet_frame->gotoLoadPSBT(from_clipboard);
}
