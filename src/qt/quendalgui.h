/*
 * Declares the main window and the status-bar control for the display unit. Wallet events reach
 * the window as calls to its slots, and its menus and tool bar share the QAction members. Wallet
 * mode is optional: its pointers start null, and several of its methods test m_wallet_frame or
 * m_wallet_controller before they act. The setup order matters, since the actions must exist
 * before the menus and tool bar that hold them, and the client model must be attached before the
 * wallet controller.
 */
#ifndef QUENDAL_QT_QUENDALGUI_H
#define QUENDAL_QT_QUENDALGUI_H

#ifndef Q_MOC_RUN // the node headers use language features moc cannot read
#include <consensus/amount.h>
#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <qt/quendalunits.h>
#endif

#include <QDateTime>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>

// Pointers and references are enough for these here; a source file that calls into one of them
// must include its header.
class ModalOverlay;
class NetworkLook;
class Notificator;
class OptionsModel;
class PlatformStyle;
class RPCConsole;
class HelpMessageDialog;
class SendCoinsRecipient;
class WalletController;
class WalletFrame;
class WalletModel;
class QComboBox;
class QFrame;
class QAction;
class QActionGroup;
class QMenu;
class QProgressDialog;

namespace GUIUtil {
class ClickableLabel;
class ClickableProgressBar;
class ThemedLabel;
} // namespace GUIUtil

namespace interfaces {
class Handler;
}

//! The connection indicator's icon for a peer count.
QString ConnectionIcon(int count, bool network_active);

/** The status-bar control that shows and switches the display unit. */
class UnitDisplayStatusBarControl : public QLabel
{
    Q_OBJECT

public:
    // The options model is not taken here but through attachOptionsModel, so the control can be
    // built before a model exists.
    explicit UnitDisplayStatusBarControl(const PlatformStyle* platform_style);
    void attachOptionsModel(OptionsModel* model);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* e) override;

private Q_SLOTS:
    void updateDisplayUnit(QuendalUnit new_units);
    void onMenuSelection(QAction* action);

private:
    QString styleSheetText() const;

    OptionsModel* m_options_model{nullptr};
    // No default value here or for the platform style below: the constructor must set both.
    QMenu* m_menu;
    const PlatformStyle* m_platform_style;
};

/** The main window: menus, tray icon, status bar and the synchronisation
 *  overlay over the central widget (the node window while wallets are
 *  off). It follows the node through the client model. GUI thread only. */
class QuendalGUI : public QMainWindow
{
    Q_OBJECT

public:
    // The node is kept by reference, so it must outlive the window.
    QuendalGUI(interfaces::Node& node, const PlatformStyle* platform_style, const NetworkLook* network_look,
               QWidget* parent = nullptr);
    // Must be defined where interfaces::Handler is a complete type, because it destroys the
    // unique_ptr members that hold one; this header only forward declares it.
    ~QuendalGUI() override;

    //! With none (shutdown) the window stops following the node.
    void attachClientModel(ClientModel* client_model, interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);
    void dropCoreSubscriptions();
    // Also read when a wallet is added, so that its new view starts with the mask in its current
    // state.
    bool privacyMaskActive() const;
    void openOptionsAt(int tab);
    bool walletEnabled() const { return m_wallet_enabled; }

    //! For tests: the widgets the status bar shows.
    GUIUtil::ClickableLabel* connectionsIndicator() const { return m_connections_control; }
    GUIUtil::ClickableLabel* blocksIndicator() const { return m_blocks_icon; }
    QLabel* progressLabel() const { return m_progress_label; }
    GUIUtil::ClickableProgressBar* progressBar() const { return m_progress_bar; }
    ModalOverlay* overlay() const { return m_overlay; }
    RPCConsole* nodeWindow() const { return m_rpc_console; }
    QSystemTrayIcon* trayIcon() const { return m_tray_icon; }
    QMenu* trayMenu() const { return m_tray_menu; }
    //! The icon resource the connection indicator shows.
    const QString& connectionIconName() const { return m_connection_icon; }
    const QString& blocksIconName() const { return m_blocks_icon_name; }

    // Wallet mode.
    //! Once, after the client model: wallets then come and go through it.
    void attachWalletController(WalletController* wallet_controller, bool show_loading_minimized = false);
    WalletFrame* walletFrame() const { return m_wallet_frame; }
    QComboBox* walletSelector() const { return m_wallet_selector; }
    // Show or hide the selector through this action: a widget placed in a tool bar follows the
    // visibility of its action.
    QAction* walletSelectorAction() const { return m_wallet_selector_action; }
    // Hidden for a wallet that is not encrypted or has no keys; otherwise it shows a closed or
    // open lock.
    GUIUtil::ThemedLabel* encryptionIcon() const { return m_encryption_icon; }
    // Shows an eye instead of the HD state when the wallet's private keys are disabled.
    GUIUtil::ThemedLabel* hdIcon() const { return m_hd_icon; }

Q_SIGNALS:
    void quitRequested();
    void receivedURI(const QString& uri);
    void consoleShown(RPCConsole* console);
    // Each wallet view is connected to this when it is inserted, so one emission reaches them
    // together.
    void setPrivacy(bool privacy);

public Q_SLOTS:
    void setNumConnections(int count);
    void setNetworkActive(bool network_active);
    void setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype,
                      SynchronizationState sync_state);
    void message(const QString& title, QString message, unsigned int style, bool* ret = nullptr,
                 const QString& detailed_message = QString());
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    void incomingTransaction(const QString& date, QuendalUnit unit, const CAmount& amount, const QString& type,
                             const QString& address, const QString& label, const QString& walletName);
    void detectShutdown();
    void showProgress(const QString& title, int nProgress);

    void gotoOverviewPage();
    // Wallet views lead here too, when a transaction is clicked or coins are sent.
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = "");
    void openClicked();
    void optionsClicked();
    void aboutClicked();
    void showDebugWindow();
    void showDebugWindowActivateConsole();
    void showHelpMessageClicked();
    void toggleHidden();
    void showModalOverlay();
    void enableHistoryAction(bool privacy);
    void showNormalIfMinimized(bool fToggleHidden = false);

    // Wallet mode.
    void setCurrentWallet(WalletModel* wallet_model);
    // The index is a row of the wallet selector, whose item data holds the WalletModel pointer;
    // -1, an empty selector, changes nothing.
    void setCurrentWalletBySelectorIndex(int index);
    // Reads the current wallet only, whichever view reported a change.
    void updateWalletStatus();
    void createWallet();
    void gotoSignMessageTab(QString addr = "");
    void gotoVerifyMessageTab(QString addr = "");
    // False loads from a file, true from the clipboard.
    void gotoLoadPSBT(bool from_clipboard = false);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* e) override;

private:
    void createActions();
    void createMenuBar();
    void createTrayIcon();
    void createTrayIconMenu();
    void createStatusBar();
    //! Shows a status text in the status bar, elided to the room beside the
    //! icons, with the whole text as the bar's tool tip when it is elided.
    void showStatusText(const QString& text);
    //! A progress bar's width that shows the whole text.
    static int progressBarWidth(const QFontMetrics& metrics, const QString& text);
    void subscribeToCoreSignals();
    void enableWalletActions(bool enabled);
    void refreshNetworkIndicator();
    void refreshProxyIndicator();
    void showHeaderSyncProgress();
    void updateWindowTitle();
    void setTabIcons();
    // Wallet mode.
    void createWalletActions();
    // Both menus must exist, and so must the actions: a pointer that is still null would add no
    // entry.
    void addWalletMenuEntries(QMenu* file, QMenu* settings);
    void createWalletToolBar();
    // Runs on the controller's walletAdded signal, as dropWallet does on walletRemoved. Together
    // they keep the frame, this window's selector and the console's selector in step.
    void insertWallet(WalletModel* wallet_model);
    void dropWallet(WalletModel* wallet_model);
    // The state is a WalletModel enumerator passed as int, since the nested names of a class that
    // is only forward declared cannot be used here.
    void applyEncryptionState(int state);
    void applyHdState(bool private_keys_disabled, bool hd_enabled);
    void fillOpenWalletMenu();
    void fillMigrateWalletMenu();
    void restoreWallet();
    void restoreAndMigrateWallet();

    interfaces::Node& m_node;
    const PlatformStyle* m_platform_style;
    const NetworkLook* m_network_look;
    bool m_wallet_enabled;
    ClientModel* m_client_model{nullptr};
    RPCConsole* m_rpc_console{nullptr};
    HelpMessageDialog* m_help_dialog{nullptr};
    ModalOverlay* m_overlay{nullptr};
    QActionGroup* m_tab_group{nullptr};
    QAction* m_overview_action{nullptr};
    QAction* m_send_coins_action{nullptr};
    QAction* m_receive_coins_action{nullptr};
    QAction* m_history_action{nullptr};
    QAction* m_quit_action{nullptr};
    QAction* m_about_action{nullptr};
    QAction* m_about_qt_action{nullptr};
    QAction* m_options_action{nullptr};
    QAction* m_open_rpc_console_action{nullptr};
    QAction* m_open_action{nullptr};
    QAction* m_show_help_action{nullptr};
    QAction* m_mask_values_action{nullptr};
    QAction* m_minimize_action{nullptr};
    QMenu* m_network_menu{nullptr};
    QSystemTrayIcon* m_tray_icon{nullptr};
    QMenu* m_tray_menu{nullptr};
    Notificator* m_notificator{nullptr};
    UnitDisplayStatusBarControl* m_unit_control{nullptr};
    GUIUtil::ClickableLabel* m_proxy_icon{nullptr};
    GUIUtil::ClickableLabel* m_connections_control{nullptr};
    GUIUtil::ClickableLabel* m_blocks_icon{nullptr};
    QLabel* m_progress_label{nullptr};
    GUIUtil::ClickableProgressBar* m_progress_bar{nullptr};
    QProgressDialog* m_progress_dialog{nullptr};
    QString m_connection_icon;
    QString m_blocks_icon_name;
    int m_prev_blocks{0};
    int m_spinner_frame{0};
    //! The status bar's permanent icons, and the status text shown beside
    //! them: whole, and as shown.
    QFrame* m_status_frame{nullptr};
    QString m_status_text;
    QString m_status_shown;
    //! A window width where the status bar's texts fit (first start).
    int m_status_bar_width{0};
    // Owned here, so these two end with the window at the latest.
    std::unique_ptr<interfaces::Handler> m_handler_message_box;
    std::unique_ptr<interfaces::Handler> m_handler_question;

    // Wallet mode.
    WalletController* m_wallet_controller{nullptr};
    // Null until a frame is made; insertWallet, dropWallet and setCurrentWallet return at once
    // while it is.
    WalletFrame* m_wallet_frame{nullptr};
    // The wallet actions are made in createWalletActions as children of the window and are null
    // before it.
    QAction* m_encrypt_wallet_action{nullptr};
    QAction* m_backup_wallet_action{nullptr};
    QAction* m_change_passphrase_action{nullptr};
    QAction* m_sign_message_action{nullptr};
    QAction* m_verify_message_action{nullptr};
    QAction* m_load_psbt_action{nullptr};
    QAction* m_load_psbt_clipboard_action{nullptr};
    QAction* m_used_sending_addresses_action{nullptr};
    QAction* m_used_receiving_addresses_action{nullptr};
    // This one and the create, restore and migrate actions stay disabled until a wallet controller
    // is attached.
    QAction* m_open_wallet_action{nullptr};
    QAction* m_close_wallet_action{nullptr};
    QAction* m_create_wallet_action{nullptr};
    QAction* m_restore_wallet_action{nullptr};
    QAction* m_close_all_wallets_action{nullptr};
    QAction* m_migrate_wallet_action{nullptr};
    QMenu* m_open_wallet_menu{nullptr};
    QMenu* m_migrate_wallet_menu{nullptr};
    QLabel* m_wallet_selector_label{nullptr};
    QComboBox* m_wallet_selector{nullptr};
    // The tool bar's actions for the label and the selector; they are shown and hidden together,
    // and are visible only with two or more wallets.
    QAction* m_wallet_selector_label_action{nullptr};
    QAction* m_wallet_selector_action{nullptr};
    GUIUtil::ThemedLabel* m_encryption_icon{nullptr};
    GUIUtil::ThemedLabel* m_hd_icon{nullptr};
};

#endif // QUENDAL_QT_QUENDALGUI_H
