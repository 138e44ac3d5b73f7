/*
 * Builds the main window and the status bar's unit selector and keeps both in step with the node
 * and the wallets. The constructor makes the widgets in dependency order: console and central
 * widget, actions, menus, tray, notificator, status bar. attachClientModel then connects the live
 * data, from which setNumBlocks and the indicators draw the status bar; passing null takes the
 * window off the model again before that is deleted. Node threads enter through
 * ForwardNodeMessage, which ends in message() on the GUI thread. A quit is asked for with
 * quitRequested, and the shutdown itself is left to the receiver.
 */
#include <qt/quendalgui.h>

#include <chainparams.h>
#include <common/clientversion.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <node/interface_ui.h>
#include <qt/guiutil.h>
#include <qt/modaloverlay.h>
#include <qt/networklook.h>
#include <qt/notificator.h>
#include <qt/openuridialog.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/utilitydialog.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <util/time.h>

#include <algorithm>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStringList>
#include <QMimeData>
#include <QProgressDialog>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QTimer>
#include <QWindow>

#include <utility>
#include <vector>

Q_DECLARE_METATYPE(bool*)

namespace {

// A tip younger than these 5400 seconds counts as up to date in setNumBlocks; one exactly that old
// is shown as catching up.
constexpr int64_t MAX_BLOCK_AGE_SECS{90 * 60};
// Header progress is shown only while more than this many blocks are estimated to be missing; at
// 24 or fewer the label keeps its text.
constexpr int HEADER_HEIGHT_DELTA_SYNC{24};
constexpr int STATUS_ICON_SIZE{16};
constexpr int NOTIFY_TIMEOUT_MS{10000};
constexpr unsigned int MSG_ICON_WARNING{0x1};
constexpr unsigned int MSG_ICON_ERROR{0x2};
constexpr unsigned int MSG_BUTTON_MASK{0x07FD4400};
constexpr unsigned int MSG_MODAL{0x10000000};
constexpr unsigned int MSG_SECURE{0x40000000};
// Holds the modal bit, the bit of QMessageBox::Ok (0x400) and the warning icon bit. message()
// compares the whole value, so a style with a further bit set gets no "Warning" title.
constexpr unsigned int MSG_WARNING{0x10000401};
constexpr unsigned int MSG_ERROR{0x10000402};

int64_t TargetSpacing() { return CurrentChainParams().GetConsensus().nPowTargetSpacing; }

// Runs on the node thread that raises the request; the window is reached
// only through its message slot.
bool ForwardNodeMessage(QuendalGUI* gui, const bilingual_str& message, unsigned int style)
{
    // A modal request holds the node thread until the user has answered and returns that answer.
    // Any other style is queued and false comes back at once.
    const bool modal{(style & MSG_MODAL) != 0};
    // message() recognises a warning or an error by comparing the whole style, so an extra bit
    // would spoil the match: 0x50000402 becomes 0x10000402, which equals MSG_ERROR.
    style &= ~MSG_SECURE;
    // message() writes through the pointer to this local only for a modal style, when this call is
    // still waiting. For a queued call the variable is gone by the time the slot runs, so the slot
    // must not touch it then.
    bool answer{false};
    QString detailed;
    if (message.source_text != message.localized_text) {
        detailed = QuendalGUI::tr("Original message:") + "\n" + QString::fromStdString(message.source_text);
    }
    [[maybe_unused]] const bool invoked{QMetaObject::invokeMethod(
        gui, "message", modal ? GUIUtil::GuiThreadBlockingConnection() : Qt::QueuedConnection, Q_ARG(QString, QString()),
        Q_ARG(QString, QString::fromStdString(message.localized_text)), Q_ARG(unsigned int, style),
        Q_ARG(bool*, &answer), Q_ARG(QString, detailed))};
    assert(invoked);
    return answer;
}

} // namespace

// The window comes up without data and with its wallet actions off; attachClientModel fills it
// later. Several steps rely on earlier ones: the menus on the actions, the notificator on the tray
// icon, the starting size on the width that createStatusBar measured.
QuendalGUI::QuendalGUI(interfaces::Node& node, const PlatformStyle* platform_style, const NetworkLook* network_look,
                       QWidget* parent)
    : QMainWindow(parent), m_node{node}, m_platform_style{platform_style}, m_network_look{network_look},
      m_wallet_enabled{WalletModel::walletFeatureEnabled()}
{
    qRegisterMetaType<bool*>("bool*");
    setObjectName("QuendalGUI");
    setContextMenuPolicy(Qt::PreventContextMenu);
    QApplication::setWindowIcon(m_network_look->windowIcon());
    setWindowIcon(m_network_look->windowIcon());
    updateWindowTitle();

    // Has no parent, so that it can be a window of its own beside the main one; the destructor
    // deletes it.
    m_rpc_console = new RPCConsole(node, m_platform_style, nullptr);
    m_help_dialog = new HelpMessageDialog(this, false);
    if (m_wallet_enabled) {
        m_wallet_frame = new WalletFrame(m_platform_style, this);
        setCentralWidget(m_wallet_frame);
        connect(m_wallet_frame, &WalletFrame::createWalletButtonClicked, this, &QuendalGUI::createWallet);
        connect(m_wallet_frame, &WalletFrame::message, this,
                [this](const QString& title, const QString& msg, unsigned int style) { message(title, msg, style); });
        connect(m_wallet_frame, &WalletFrame::currentWalletSet, this, &QuendalGUI::updateWalletStatus);
    } else {
        // Without wallets the node window is the main window's content.
        setCentralWidget(m_rpc_console);
        Q_EMIT consoleShown(m_rpc_console);
    }

    m_overlay = new ModalOverlay(m_wallet_enabled, centralWidget());
    setAcceptDrops(true);
    createActions();
    if (m_wallet_enabled) createWalletActions();
    createMenuBar();
    if (m_wallet_enabled) createWalletToolBar();
    if (QSystemTrayIcon::isSystemTrayAvailable()) createTrayIcon();
    m_notificator = new Notificator(m_tray_icon, this);
    createStatusBar();
    QSettings settings;
    // Fails when no geometry is stored, as on a first start, or the stored bytes cannot be used;
    // size and position are then worked out here.
    if (!restoreGeometry(settings.value("MainWindowGeometry").toByteArray())) {
        // Wide enough for the status bar's texts and the synchronisation
        // overlay's, which a narrower window cuts.
        const QSize hint{sizeHint()};
        resize(std::max({hint.width(), m_status_bar_width, m_overlay->minimumSizeHint().width() + 2 * 60}), hint.height());
        const QRect available{QGuiApplication::primaryScreen()->availableGeometry()};
        // Shifts the window by the distance between the two centres: with the screen's at (960,
        // 520), the frame's at (400, 300) and the window at (0, 0) it goes to (560, 220).
        move(available.center() - frameGeometry().center() + pos());
    }
    installEventFilter(this);
    enableWalletActions(false);
    subscribeToCoreSignals();

    connect(m_proxy_icon, &GUIUtil::ClickableLabel::clicked, this, [this] { openOptionsAt(OptionsDialog::NetworkTab); });
    connect(m_blocks_icon, &GUIUtil::ClickableLabel::clicked, this, &QuendalGUI::showModalOverlay);
    connect(m_progress_bar, &GUIUtil::ClickableProgressBar::clicked, this, &QuendalGUI::showModalOverlay);
    GUIUtil::AddCloseShortcut(this);
}

QuendalGUI::~QuendalGUI()
{
    // First of all the node threads are kept from calling into a window that is being taken apart.
    dropCoreSubscriptions();
    QSettings settings;
    settings.setValue("MainWindowGeometry", saveGeometry());
    GUIUtil::SyncWindowSettings(settings, "main window's geometry");
    // A tray icon would otherwise linger until the process ends.
    if (m_tray_icon) m_tray_icon->hide();
    // setCentralWidget gave the window ownership of the console. Taking it back first leaves one
    // owner, so the delete below is the only one.
    if (centralWidget() == m_rpc_console) takeCentralWidget();
    delete m_rpc_console;
    delete m_tray_menu;
}

void QuendalGUI::createActions()
{
    m_tab_group = new QActionGroup(this);
    // The group is exclusive, as QActionGroup is by default: checking one page's action unchecks
    // the one before, so a single page is marked as current.
    const auto tab_action = [this](const QString& text, const QString& tip, const char* shortcut) {
        auto* action{new QAction(text, this)};
        action->setStatusTip(tip);
        action->setToolTip(tip);
        action->setShortcut(QKeySequence(shortcut));
        action->setCheckable(true);
        m_tab_group->addAction(action);
        return action;
    };
    m_overview_action = tab_action(tr("&Overview"), tr("Show general overview of wallet"), "Alt+1");
    m_send_coins_action = tab_action(tr("&Send"), tr("Send coins to a Quendal address"), "Alt+2");
    m_receive_coins_action =
        tab_action(tr("&Receive"), tr("Request payments (generates QR codes and quendal: URIs)"), "Alt+3");
    m_history_action = tab_action(tr("&Transactions"), tr("Browse transaction history"), "Alt+4");
    setTabIcons();
    // triggered comes from a click or shortcut but not from setChecked, so the goto functions can
    // check the action without calling themselves again.
    connect(m_overview_action, &QAction::triggered, this, [this] {
        showNormalIfMinimized();
        gotoOverviewPage();
    });
    connect(m_send_coins_action, &QAction::triggered, this, [this] {
        showNormalIfMinimized();
        gotoSendCoinsPage();
    });
    connect(m_receive_coins_action, &QAction::triggered, this, [this] {
        showNormalIfMinimized();
        gotoReceiveCoinsPage();
    });
    connect(m_history_action, &QAction::triggered, this, [this] {
        showNormalIfMinimized();
        gotoHistoryPage();
    });

    m_quit_action = new QAction(tr("E&xit"), this);
    m_quit_action->setStatusTip(tr("Quit application"));
    m_quit_action->setShortcut(QKeySequence(tr("Ctrl+Q")));
    m_quit_action->setMenuRole(QAction::QuitRole);
    m_about_action = new QAction(tr("&About %1").arg(CLIENT_PRODUCT_NAME), this);
    m_about_action->setStatusTip(tr("Show information about %1").arg(CLIENT_PRODUCT_NAME));
    m_about_action->setMenuRole(QAction::AboutRole);
    // Stays off, like the options and node window actions, until showEvent has seen the window on
    // screen.
    m_about_action->setEnabled(false);
    m_about_qt_action = new QAction(tr("About &Qt"), this);
    m_about_qt_action->setStatusTip(tr("Show information about Qt"));
    m_about_qt_action->setMenuRole(QAction::AboutQtRole);
    m_options_action = new QAction(tr("&Options…"), this);
    m_options_action->setStatusTip(tr("Modify configuration options for %1").arg(CLIENT_PRODUCT_NAME));
    m_options_action->setMenuRole(QAction::PreferencesRole);
    m_options_action->setEnabled(false);
    m_open_rpc_console_action = new QAction(tr("Node window"), this);
    m_open_rpc_console_action->setStatusTip(tr("Open node debugging and diagnostic console"));
    m_open_rpc_console_action->setObjectName("openRPCConsoleAction");
    m_open_rpc_console_action->setEnabled(false);
    m_open_action = new QAction(tr("Open &URI…"), this);
    m_open_action->setStatusTip(tr("Open a quendal: URI"));
    m_show_help_action = new QAction(tr("&Command-line options"), this);
    m_show_help_action->setMenuRole(QAction::NoRole);
    m_show_help_action->setStatusTip(
        tr("Show the %1 help message to get a list with possible Quendal command-line options").arg(CLIENT_PRODUCT_NAME));
    m_mask_values_action = new QAction(tr("&Mask values"), this);
    m_mask_values_action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M));
    m_mask_values_action->setStatusTip(tr("Mask the values in the Overview tab"));
    m_mask_values_action->setCheckable(true);

    connect(m_quit_action, &QAction::triggered, this, [this] {
        Q_EMIT quitRequested();
        m_rpc_console->hide();
    });
    connect(m_about_action, &QAction::triggered, this, &QuendalGUI::aboutClicked);
    connect(m_about_qt_action, &QAction::triggered, qApp, &QApplication::aboutQt);
    connect(m_options_action, &QAction::triggered, this, &QuendalGUI::optionsClicked);
    connect(m_open_rpc_console_action, &QAction::triggered, this, &QuendalGUI::showDebugWindow);
    connect(m_open_action, &QAction::triggered, this, &QuendalGUI::openClicked);
    connect(m_show_help_action, &QAction::triggered, this, &QuendalGUI::showHelpMessageClicked);
    // toggled also fires when attachClientModel checks the action from the stored option, so a
    // restored mask takes the same path as a click.
    connect(m_mask_values_action, &QAction::toggled, this, [this](bool checked) {
        Q_EMIT setPrivacy(checked);
        enableHistoryAction(checked);
    });

    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), this), &QShortcut::activated, this,
            &QuendalGUI::showDebugWindowActivateConsole);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D), this), &QShortcut::activated, this,
            &QuendalGUI::showDebugWindow);
}

void QuendalGUI::setTabIcons()
{
    m_overview_action->setIcon(m_platform_style->TintedIcon(":/icons/overview"));
    m_send_coins_action->setIcon(m_platform_style->TintedIcon(":/icons/send"));
    m_receive_coins_action->setIcon(m_platform_style->TintedIcon(":/icons/receiving_addresses"));
    m_history_action->setIcon(m_platform_style->TintedIcon(":/icons/history"));
}

void QuendalGUI::createMenuBar()
{
    QMenuBar* bar{menuBar()};
    QMenu* file{bar->addMenu(tr("&File"))};
    QMenu* settings{bar->addMenu(tr("&Settings"))};
    if (m_wallet_enabled) addWalletMenuEntries(file, settings);
    file->addAction(m_quit_action);
    settings->addAction(m_options_action);

    QMenu* window{bar->addMenu(tr("&Window"))};
    m_minimize_action = window->addAction(tr("&Minimize"));
    m_minimize_action->setShortcut(QKeySequence(tr("Ctrl+M")));
    connect(m_minimize_action, &QAction::triggered, [] {
        if (QWindow* w{QGuiApplication::focusWindow()}) w->showMinimized();
    });
    const auto update_minimize = [this] {
        QWindow* w{QGuiApplication::focusWindow()};
        // Off with no focused window, for a dialog and for a window already minimised. It is
        // worked out anew on each focus change and once below for the start.
        m_minimize_action->setEnabled(w && w->type() != Qt::Dialog && w->windowState() != Qt::WindowMinimized);
    };
    connect(qApp, &QGuiApplication::focusWindowChanged, this, update_minimize);
    update_minimize();
    if (m_wallet_enabled) {
        window->addSeparator();
        window->addAction(m_used_sending_addresses_action);
        window->addAction(m_used_receiving_addresses_action);
    }
    window->addSeparator();
    for (const auto tab : {RPCConsole::Information, RPCConsole::Console, RPCConsole::NetworkTraffic,
                           RPCConsole::Peers}) {
        QAction* action{window->addAction(m_rpc_console->tabCaption(tab))};
        action->setShortcut(m_rpc_console->tabKeySequence(tab));
        connect(action, &QAction::triggered, this, [this, tab] {
            m_rpc_console->setTabFocus(tab);
            showDebugWindow();
        });
    }

    QMenu* help{bar->addMenu(tr("&Help"))};
    help->addAction(m_show_help_action);
    help->addSeparator();
    help->addAction(m_about_action);
    help->addAction(m_about_qt_action);
}

void QuendalGUI::createTrayIcon()
{
    m_tray_icon = new QSystemTrayIcon(m_network_look->windowIcon(), this);
    m_tray_icon->setToolTip(tr("%1 client").arg(CLIENT_PRODUCT_NAME) + " " + m_network_look->titleSuffix());
    connect(m_tray_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) toggleHidden();
    });
}

void QuendalGUI::createTrayIconMenu()
{
    if (!m_tray_icon) return;
    if (!m_tray_menu) m_tray_menu = new QMenu;
    m_tray_menu->clear();
    QAction* show_hide{m_tray_menu->addAction(QString(), this, &QuendalGUI::toggleHidden)};
    m_tray_menu->addSeparator();
    // Each wallet item beside the action it triggers, for the enabled states below.
    std::vector<std::pair<QAction*, QAction*>> wallet_items;
    if (m_wallet_enabled) {
        const auto add = [&](QAction* action) {
            // The tray gets items of its own that trigger the window's actions. Disabling an item
            // while a dialog is open therefore leaves the action in the window's own menus as it
            // was.
            wallet_items.emplace_back(m_tray_menu->addAction(action->text(), action, &QAction::trigger), action);
        };
        add(m_send_coins_action);
        add(m_receive_coins_action);
        m_tray_menu->addSeparator();
        add(m_sign_message_action);
        add(m_verify_message_action);
        m_tray_menu->addSeparator();
    }
    QAction* options{m_tray_menu->addAction(m_options_action->text(), m_options_action, &QAction::trigger)};
    options->setMenuRole(QAction::PreferencesRole);
    QAction* node_window{
        m_tray_menu->addAction(m_open_rpc_console_action->text(), m_open_rpc_console_action, &QAction::trigger)};
    m_tray_menu->addSeparator();
    QAction* quit{m_tray_menu->addAction(m_quit_action->text(), m_quit_action, &QAction::trigger)};
    m_tray_icon->setContextMenu(m_tray_menu);
    connect(m_tray_menu, &QMenu::aboutToShow, this, [this, show_hide, wallet_items, options, node_window, quit] {
        if (m_node.shutdownRequested()) return;
        show_hide->setText(!isHidden() && !isMinimized() && !GUIUtil::IsWindowCovered(this) ? tr("&Hide") : tr("S&how"));
        // Under a modal dialog the window cannot be used, so the whole tray menu is greyed out,
        // quit included. The lines below set each item again the next time the menu opens without
        // such a dialog.
        if (QApplication::activeModalWidget()) {
            for (QAction* a : m_tray_menu->actions()) a->setEnabled(false);
            return;
        }
        show_hide->setEnabled(true);
        for (const auto& [item, action] : wallet_items) item->setEnabled(action->isEnabled());
        options->setEnabled(m_options_action->isEnabled());
        node_window->setEnabled(m_open_rpc_console_action->isEnabled());
        quit->setEnabled(true);
    });
}

void QuendalGUI::createStatusBar()
{
    statusBar()->setSizeGripEnabled(false);
    auto* frame{new QFrame};
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* layout{new QHBoxLayout(frame)};
    layout->setContentsMargins(3, 0, 3, 0);
    layout->setSpacing(3);
    m_unit_control = new UnitDisplayStatusBarControl(m_platform_style);
    m_proxy_icon = new GUIUtil::ClickableLabel(m_platform_style);
    m_proxy_icon->setObjectName("proxyIcon");
    m_connections_control = new GUIUtil::ClickableLabel(m_platform_style);
    m_connections_control->setObjectName("connectionsControl");
    m_blocks_icon = new GUIUtil::ClickableLabel(m_platform_style);
    m_blocks_icon->setObjectName("labelBlocksIcon");
    if (m_wallet_enabled) {
        m_encryption_icon = new GUIUtil::ThemedLabel(m_platform_style);
        m_encryption_icon->setObjectName("labelWalletEncryptionIcon");
        m_encryption_icon->hide();
        m_hd_icon = new GUIUtil::ThemedLabel(m_platform_style);
        m_hd_icon->setObjectName("labelWalletHDStatusIcon");
        m_hd_icon->hide();
        layout->addStretch();
        layout->addWidget(m_unit_control);
        layout->addStretch();
        layout->addWidget(m_encryption_icon);
        layout->addWidget(m_hd_icon);
    }
    layout->addWidget(m_proxy_icon);
    layout->addStretch();
    layout->addWidget(m_connections_control);
    layout->addStretch();
    layout->addWidget(m_blocks_icon);
    layout->addStretch();

    m_progress_label = new QLabel;
    m_progress_label->setObjectName("progressBarLabel");
    m_progress_label->setVisible(false);
    m_progress_bar = new GUIUtil::ClickableProgressBar;
    m_progress_bar->setObjectName("progressBar");
    m_progress_bar->setAlignment(Qt::AlignCenter);
    m_progress_bar->setVisible(false);
    const QString style_name{QApplication::style()->metaObject()->className()};
    if (style_name == "QWindowsStyle" || style_name == "QWindowsXPStyle") {
        m_progress_bar->setStyleSheet(
            "QProgressBar { background-color: #e8e8e8; border: 1px solid grey; border-radius: 7px; padding: 1px; "
            "text-align: center; } QProgressBar::chunk { background: QLinearGradient(x1: 0, y1: 0, x2: 1, y2: 0, "
            "stop: 0 #FF8000, stop: 1 orange); border-radius: 7px; margin: 0px; }");
    }
    statusBar()->addWidget(m_progress_label);
    statusBar()->addWidget(m_progress_bar);
    statusBar()->addPermanentWidget(frame);
    m_status_frame = frame;
    // Lets eventFilter see resizes of the bar and, with the next line, moves of its icon frame,
    // after which the status text has to be cut anew.
    statusBar()->installEventFilter(this);
    frame->installEventFilter(this);
    connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& shown) {
        // showStatusText notes the shown text before it shows it, so its own change is recognised
        // here. Any other change drops the saved text, or the next resize would bring an old tip
        // back.
        if (shown == m_status_shown) return;
        // Set or cleared elsewhere: the whole text is no longer ours.
        m_status_text.clear();
        m_status_shown.clear();
        statusBar()->setToolTip({});
    });

    // The longest synchronisation texts and, with wallets, the overview's
    // privacy tip, beside the icons.
    const QFontMetrics metrics{statusBar()->font()};
    // 99 years of 31556952 seconds and 51 weeks of 604800 make 3154983048 seconds, a duration
    // whose text is long. The sum exceeds a 32-bit int, hence the LL constants.
    constexpr int64_t LONG_BEHIND_SECS{99 * 31556952LL + 51 * 604800LL};
    const int sync{metrics.horizontalAdvance(tr("Pre-syncing Headers (%1%)…").arg("100.00")) +
                   progressBarWidth(metrics, tr("%1 behind").arg(GUIUtil::FormatRoughDuration(LONG_BEHIND_SECS)))};
    const int tip{m_wallet_enabled ? metrics.horizontalAdvance(OverviewPage::privacyTip()) : 0};
    // The rest: the bar's spacing and margins.
    m_status_bar_width = std::max(sync, tip) + frame->sizeHint().width() + 60;
}

void QuendalGUI::showStatusText(const QString& text)
{
    // The bar draws its text from 6 pixels in to 2 pixels short of its
    // permanent icons, cut where it ends: a narrow window elides it instead
    // and keeps the whole text as tool tip.
    QStatusBar* bar{statusBar()};
    // Example: a bar 800 pixels wide with the icons starting at 600 gives right = min(788, 598) =
    // 598, and the text gets 598 - 6 = 592 pixels. In a right-to-left layout the icons sit on the
    // left and push up the left limit instead.
    int left{6}, right{bar->width() - 12};
    if (m_status_frame && m_status_frame->isVisible()) {
        if (bar->layoutDirection() == Qt::RightToLeft) {
            left = std::max(left, m_status_frame->geometry().right() + 3);
        } else {
            right = std::min(right, m_status_frame->x() - 2);
        }
    }
    const QString shown{bar->fontMetrics().elidedText(text, Qt::ElideRight, std::max(right - left, 0))};
    m_status_text = text;
    // Both members are set before showMessage, which emits messageChanged while it runs: the
    // handler compares with m_status_shown and would otherwise take this text for a foreign one
    // and clear it.
    m_status_shown = shown;
    bar->setToolTip(shown == text ? QString{} : text);
    bar->showMessage(shown);
}

int QuendalGUI::progressBarWidth(const QFontMetrics& metrics, const QString& text)
{
    // The four average characters leave room for the bar's edges around its text. createStatusBar
    // measures with this and setNumBlocks sets the minimum width with it, so the two agree.
    return metrics.horizontalAdvance(text) + 4 * metrics.averageCharWidth();
}

void QuendalGUI::subscribeToCoreSignals()
{
    // The callback runs on the node thread that raised the message and returns the user's answer
    // to it for a modal request. The handler kept here ends the subscription later.
    m_handler_message_box = m_node.handleMessageBoxRequest(
        [this](const bilingual_str& message, unsigned int style) { return ForwardNodeMessage(this, message, style); });
    m_handler_question = m_node.handleQuestionRequest(
        [this](const bilingual_str& message, const std::string&, unsigned int style) {
            return ForwardNodeMessage(this, message, style);
        });
}

void QuendalGUI::dropCoreSubscriptions()
{
    // Called when the shutdown begins and again from the destructor. After it the GUI thread can
    // wait for the node without a node thread waiting for a box on this thread.
    if (m_handler_message_box) m_handler_message_box->unsubscribe();
    if (m_handler_question) m_handler_question->unsubscribe();
}

void QuendalGUI::attachClientModel(ClientModel* client_model, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    if (m_client_model) disconnect(m_client_model, nullptr, this, nullptr);
    m_client_model = client_model;
    // Null detaches: the shutdown calls it this way before it deletes the model. The menus are
    // emptied, so no entry is left to choose, and the wallet frame and console are told to let go
    // too.
    if (!client_model) {
        if (m_tray_menu) m_tray_menu->clear();
        if (m_wallet_frame) m_wallet_frame->attachClientModel(nullptr);
        m_rpc_console->bindClientModel(nullptr);
        menuBar()->clear();
        return;
    }
    createTrayIconMenu();
    // Creates m_network_menu on its first run, so it must come before the click handler below can
    // show that menu.
    setNetworkActive(m_node.networkActive());
    connect(m_connections_control, &GUIUtil::ClickableLabel::clicked, this,
            [this] { GUIUtil::ShowPopupMenu(m_network_menu, QCursor::pos()); });
    connect(client_model, &ClientModel::numConnectionsChanged, this, &QuendalGUI::setNumConnections);
    connect(client_model, &ClientModel::networkActiveChanged, this, &QuendalGUI::setNetworkActive);
    const interfaces::BlockAndHeaderTipInfo tip{tip_info ? *tip_info : interfaces::BlockAndHeaderTipInfo{}};
    // The known header and block tips are shown first and the signal for new ones is connected
    // after, so the status bar has its content from the start rather than from the next block on.
    m_overlay->noteBestHeader(tip.header_height, QDateTime::fromSecsSinceEpoch(tip.header_time), false);
    setNumBlocks(tip.block_height, QDateTime::fromSecsSinceEpoch(tip.block_time), tip.verification_progress,
                 SyncType::Blocks, SynchronizationState::INIT_DOWNLOAD);
    connect(client_model, &ClientModel::numBlocksChanged, this, &QuendalGUI::setNumBlocks);
    connect(client_model, &ClientModel::message, this,
            [this](const QString& title, const QString& msg, unsigned int style) { message(title, msg, style); });
    connect(client_model, &ClientModel::showProgress, this, &QuendalGUI::showProgress);
    m_rpc_console->bindClientModel(client_model, tip.block_height, tip.block_time, tip.verification_progress);
    if (m_wallet_frame) m_wallet_frame->attachClientModel(client_model);
    refreshProxyIndicator();
    OptionsModel* options{client_model->optionsModel()};
    m_unit_control->attachOptionsModel(options);
    if (options && m_tray_icon) {
        connect(options, &OptionsModel::showTrayIconChanged, m_tray_icon, &QSystemTrayIcon::setVisible);
        m_tray_icon->setVisible(options->showTrayIcon());
    }
    if (options) m_mask_values_action->setChecked(options->optionValue(OptionsModel::OptMaskValues).toBool());
}

bool QuendalGUI::privacyMaskActive() const
{
    assert(m_mask_values_action);
    return m_mask_values_action->isChecked();
}

void QuendalGUI::enableWalletActions(bool enabled)
{
    m_overview_action->setEnabled(enabled);
    m_send_coins_action->setEnabled(enabled);
    m_receive_coins_action->setEnabled(enabled);
    // An enabled wallet is not enough: with the mask on, the history stays closed until
    // enableHistoryAction opens it again.
    m_history_action->setEnabled(enabled && !privacyMaskActive());
    m_open_action->setEnabled(enabled);
    for (QAction* action : {m_encrypt_wallet_action, m_backup_wallet_action, m_change_passphrase_action,
                            m_sign_message_action, m_verify_message_action, m_used_sending_addresses_action,
                            m_used_receiving_addresses_action, m_close_wallet_action, m_close_all_wallets_action}) {
        // The wallet actions exist only when createWalletActions has run, so they are null in a
        // program without wallets.
        if (action) action->setEnabled(enabled);
    }
}

void QuendalGUI::gotoOverviewPage()
{
    m_overview_action->setChecked(true);
    if (m_wallet_frame) m_wallet_frame->gotoOverviewPage();
}

void QuendalGUI::gotoHistoryPage()
{
    m_history_action->setChecked(true);
    if (m_wallet_frame) m_wallet_frame->gotoHistoryPage();
}

void QuendalGUI::gotoReceiveCoinsPage()
{
    m_receive_coins_action->setChecked(true);
    if (m_wallet_frame) m_wallet_frame->gotoReceiveCoinsPage();
}

void QuendalGUI::gotoSendCoinsPage(QString addr)
{
    m_send_coins_action->setChecked(true);
    if (m_wallet_frame) m_wallet_frame->gotoSendCoinsPage(addr);
}

void QuendalGUI::enableHistoryAction(bool privacy)
{
    // Only a current wallet's history can be masked.
    if (!m_wallet_frame || !m_wallet_frame->currentModel()) return;
    // Without the check above, unmasking with no wallet loaded would switch on an action that
    // enableWalletActions(false) had switched off.
    m_history_action->setEnabled(!privacy);
    // A window on the history page must leave it when the mask goes on, as disabling the action
    // alone would keep the page open.
    if (m_history_action->isChecked()) gotoOverviewPage();
}

void QuendalGUI::openClicked()
{
    OpenURIDialog dialog{m_platform_style, this};
    if (dialog.exec() == QDialog::Accepted) Q_EMIT receivedURI(dialog.uriText());
}

void QuendalGUI::optionsClicked() { openOptionsAt(OptionsDialog::MainTab); }

void QuendalGUI::openOptionsAt(int tab)
{
    // The dialog edits the options model, so nothing opens before a client model is attached or
    // after it has been taken away.
    if (!m_client_model || !m_client_model->optionsModel()) return;
    auto* dialog{new OptionsDialog(this, m_wallet_enabled)};
    connect(dialog, &OptionsDialog::quitOnReset, this, &QuendalGUI::quitRequested);
    dialog->showTab(static_cast<OptionsDialog::StartTab>(tab));
    dialog->attachClientModel(m_client_model);
    dialog->attachOptionsModel(m_client_model->optionsModel());
    GUIUtil::ShowApplicationModal(dialog);
}

void QuendalGUI::aboutClicked()
{
    if (!m_client_model) return;
    GUIUtil::ShowApplicationModal(new HelpMessageDialog(this, true));
}

void QuendalGUI::showDebugWindow()
{
    GUIUtil::RaiseWindow(m_rpc_console);
    Q_EMIT consoleShown(m_rpc_console);
}

void QuendalGUI::showDebugWindowActivateConsole()
{
    m_rpc_console->setTabFocus(RPCConsole::Console);
    showDebugWindow();
}

void QuendalGUI::showHelpMessageClicked() { GUIUtil::RaiseWindow(m_help_dialog); }

void QuendalGUI::showNormalIfMinimized(bool fToggleHidden)
{
    // Without a client model the window is either not started up yet or shutting down, and must
    // stay as it is.
    if (!m_client_model) return;
    // With the toggle, a window in plain view is hidden; one that is hidden, minimised or covered
    // is raised. Without it the window is raised in every case: page actions and payment requests
    // rely on that.
    if (fToggleHidden && !isHidden() && !isMinimized() && !GUIUtil::IsWindowCovered(this)) {
        hide();
    } else {
        GUIUtil::RaiseWindow(this);
    }
}

void QuendalGUI::toggleHidden() { showNormalIfMinimized(true); }

void QuendalGUI::showModalOverlay()
{
    // Opens while the progress bar is visible, which means blocks are missing; a layer already up
    // can be toggled even after the bar has gone.
    if (m_overlay && (m_progress_bar->isVisible() || m_overlay->layerShown())) m_overlay->toggleVisibility();
}

void QuendalGUI::updateWindowTitle()
{
    QString title{CLIENT_PRODUCT_NAME};
    // The first call comes from the constructor before the wallet frame exists. The parts are
    // joined as product - wallet - suffix, and an empty wallet name or suffix is left out together
    // with its dash.
    if (m_wallet_frame) {
        WalletModel* model{m_wallet_frame->currentModel()};
        if (model && !model->walletNameText().isEmpty()) title += " - " + model->shownWalletName();
    }
    if (!m_network_look->titleSuffix().isEmpty()) title += " - " + m_network_look->titleSuffix();
    setWindowTitle(title);
}

bool QuendalGUI::eventFilter(QObject* object, QEvent* event)
{
    // The synchronisation text stays while menus are hovered.
    if (event->type() == QEvent::StatusTip && (m_progress_label->isVisible() || m_progress_bar->isVisible())) {
        // A temporary status message would hide the progress label and bar, so the tip is
        // swallowed for as long as one of them is visible.
        return true;
    }
    // QMainWindow would put the tip into the status bar uncut; taking it here sends it through
    // showStatusText, which shortens it to fit.
    if (event->type() == QEvent::StatusTip && object == this) {
        showStatusText(static_cast<QStatusTipEvent*>(event)->tip());
        return true;
    }
    const bool resized_or_moved{event->type() == QEvent::Resize || event->type() == QEvent::Move};
    const bool bar_or_icons_moved{(object == statusBar() && event->type() == QEvent::Resize) ||
                                  (object == m_status_frame && resized_or_moved)};
    if (bar_or_icons_moved && !m_status_text.isEmpty()) {
        // Once the bar has placed its icons.
        QTimer::singleShot(0, this, [this] {
            if (!m_status_text.isEmpty()) showStatusText(m_status_text);
        });
    }
    return QMainWindow::eventFilter(object, event);
}

void QuendalGUI::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) setTabIcons();
    QMainWindow::changeEvent(e);
    if (e->type() != QEvent::WindowStateChange || !m_client_model || !m_client_model->optionsModel() ||
        !m_client_model->optionsModel()->minimizeToTray()) {
        return;
    }
    auto* state_event{static_cast<QWindowStateChangeEvent*>(e)};
    const bool was_minimized{(state_event->oldState() & Qt::WindowMinimized) != 0};
    // Minimising with the tray option on hides the window altogether. The hide is delayed to a
    // later round of the event loop so that the state change in progress finishes first; restoring
    // is handled the same way with show.
    if (!was_minimized && isMinimized()) {
        QTimer::singleShot(0, this, &QuendalGUI::hide);
        e->ignore();
    } else if (was_minimized && !isMinimized()) {
        QTimer::singleShot(0, this, &QuendalGUI::show);
        e->ignore();
    }
}

void QuendalGUI::closeEvent(QCloseEvent* event)
{
    // Before start-up is done and during the shutdown there is no option to consult, so the window
    // just closes and no quit is requested.
    if (!m_client_model || !m_client_model->optionsModel()) {
        QMainWindow::closeEvent(event);
        return;
    }
    if (!m_client_model->optionsModel()->minimizeOnClose()) {
        m_rpc_console->close();
        Q_EMIT quitRequested();
        QMainWindow::closeEvent(event);
        return;
    }
    // The ignored event keeps the window open. With the tray option also set, changeEvent sees
    // this minimising and hides the window.
    QMainWindow::showMinimized();
    event->ignore();
}

void QuendalGUI::showEvent(QShowEvent* event)
{
    // A start minimised to the tray shows no window, so these actions, and the tray items that
    // mirror two of them, stay off until the window is first shown.
    m_open_rpc_console_action->setEnabled(true);
    m_about_action->setEnabled(true);
    m_options_action->setEnabled(true);
    QMainWindow::showEvent(event);
}

void QuendalGUI::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void QuendalGUI::dropEvent(QDropEvent* event)
{
    if (event->mimeData()->hasUrls()) {
        for (const QUrl& uri : event->mimeData()->urls()) Q_EMIT receivedURI(uri.toString());
    }
    event->acceptProposedAction();
}

// The number passed in is unused; the count is read again from the model together with the network
// state, so icon and tool tip are drawn from fresh values.
void QuendalGUI::setNumConnections(int) { refreshNetworkIndicator(); }

void QuendalGUI::refreshNetworkIndicator()
{
    if (!m_client_model) return;
    const int count{m_client_model->connectionCount(ClientModel::All)};
    QString icon{ConnectionIcon(count, m_node.networkActive())};
    QString tooltip;
    if (m_node.networkActive()) {
        tooltip = tr("%n active connection(s) to Quendal network.", "", count);
    } else {
        tooltip = tr("Network activity disabled.");
    }
    m_connections_control->setToolTip("<nobr>" + tooltip + "<br>" + tr("Click for more actions.") + "</nobr>");
    m_connection_icon = icon;
    m_connections_control->setIconPixmap(icon, STATUS_ICON_SIZE, STATUS_ICON_SIZE);
}

// The icons cover the counts 0, 1 to 3, 4 to 6, 7 to 9, and 10 and up. A disabled network wins
// over the count, so 5 connections with the network off still give network_disabled.
QString ConnectionIcon(int count, bool network_active)
{
    if (!network_active) return ":/icons/network_disabled";
    if (count == 0) return ":/icons/connect_0";
    if (count < 4) return ":/icons/connect_1";
    if (count < 7) return ":/icons/connect_2";
    if (count < 10) return ":/icons/connect_3";
    return ":/icons/connect_4";
}

// Also called once by attachClientModel. The menu is rebuilt each time because its second entry
// offers the opposite of the present state: the value is captured when built, so a stale menu
// would switch the wrong way.
void QuendalGUI::setNetworkActive(bool network_active)
{
    refreshNetworkIndicator();
    if (!m_network_menu) m_network_menu = new QMenu(this);
    m_network_menu->clear();
    m_network_menu->addAction(tr("Show Peers tab"), this, [this] {
        m_rpc_console->setTabFocus(RPCConsole::Peers);
        showDebugWindow();
    });
    m_network_menu->addAction(network_active ? tr("Disable network activity") : tr("Enable network activity"), this,
                              [this, network_active] { m_node.switchNetworkActive(!network_active); });
}

void QuendalGUI::refreshProxyIndicator()
{
    if (!m_client_model) return;
    QString address;
    if (m_client_model->proxyAddress(address)) {
        if (!GUIUtil::LabelHasPixmap(m_proxy_icon)) {
            m_proxy_icon->setIconPixmap(":/icons/proxy", STATUS_ICON_SIZE, STATUS_ICON_SIZE);
            m_proxy_icon->setToolTip(tr("Proxy is <b>enabled</b>: %1").arg(address));
        } else {
            m_proxy_icon->show();
        }
    } else {
        m_proxy_icon->hide();
    }
}

void QuendalGUI::showHeaderSyncProgress()
{
    const int height{m_client_model->bestHeaderHeight()};
    const int64_t time{m_client_model->bestHeaderTime()};
    // Guesses the missing blocks as the age of the best header divided by the target spacing. At
    // height 900 with 100 missing the label shows 100 * 900 / 1000 = 90.0%.
    const int64_t estimate{(NodeClock::Current() - time) / TargetSpacing()};
    if (estimate > HEADER_HEIGHT_DELTA_SYNC) {
        m_progress_label->setText(
            tr("Syncing Headers (%1%)…").arg(QString::number(100.0 * height / (height + estimate), 'f', 1)));
    }
}

// Takes block, header and header pre-sync reports. With the network as origin the two header kinds
// change just the overlay and the label text and return; block reports go on to the age, the icon
// and the bar.
void QuendalGUI::setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype,
                              SynchronizationState)
{
    if (m_overlay) {
        if (synctype == SyncType::Blocks) {
            m_overlay->noteTip(count, blockDate, nVerificationProgress);
        } else {
            m_overlay->noteBestHeader(count, blockDate, synctype == SyncType::HeaderPresync);
        }
    }
    if (!m_client_model) return;
    // A temporary message covers the label and the bar; clearing it also makes the messageChanged
    // handler forget a saved tip.
    statusBar()->clearMessage();
    switch (m_client_model->blockOrigin()) {
    case BlockOrigin::Network:
        if (synctype == SyncType::HeaderPresync) {
            // Uses the count and date passed in, where showHeaderSyncProgress asks the model for
            // its best header: count 3000 and an estimate of 1000 give 75.0%.
            const int64_t estimate{blockDate.secsTo(QDateTime::currentDateTime()) / TargetSpacing()};
            if (estimate > HEADER_HEIGHT_DELTA_SYNC) {
                m_progress_label->setText(tr("Pre-syncing Headers (%1%)…")
                                              .arg(QString::number(100.0 * count / (count + estimate), 'f', 1)));
            }
            return;
        }
        if (synctype == SyncType::Headers) {
            showHeaderSyncProgress();
            return;
        }
        // Set first as the fallback: showHeaderSyncProgress replaces it while the headers lag by
        // more than 24 blocks and otherwise leaves it.
        m_progress_label->setText(tr("Synchronizing with network…"));
        showHeaderSyncProgress();
        break;
    case BlockOrigin::Disk:
        m_progress_label->setText(synctype == SyncType::Blocks ? tr("Processing blocks on disk…")
                                                               : tr("Indexing blocks on disk…"));
        break;
    case BlockOrigin::None:
        // With no source of blocks, header reports end here; a block report goes on and shows the
        // connecting text.
        if (synctype != SyncType::Blocks) return;
        m_progress_label->setText(tr("Connecting to peers…"));
        break;
    }
    const int64_t secs{blockDate.secsTo(QDateTime::currentDateTime())};
    QString tooltip{tr("Processed %n block(s) of transaction history.", "", count)};
    if (secs < MAX_BLOCK_AGE_SECS) {
        tooltip = tr("Up to date") + ".<br>" + tooltip;
        m_blocks_icon_name = ":/icons/synced";
        m_blocks_icon->setIconPixmap(m_blocks_icon_name, STATUS_ICON_SIZE, STATUS_ICON_SIZE);
        if (m_wallet_frame) m_wallet_frame->setSyncWarningVisible(false);
        m_overlay->setLayerHidden(true, true);
        m_progress_label->setVisible(false);
        m_progress_bar->setVisible(false);
    } else {
        const QString behind{GUIUtil::FormatRoughDuration(secs)};
        m_progress_label->setVisible(true);
        m_progress_bar->setFormat(tr("%1 behind").arg(behind));
        // The bar is as wide as its text, which it would otherwise cut.
        m_progress_bar->setMinimumWidth(progressBarWidth(m_progress_bar->fontMetrics(), m_progress_bar->format()));
        m_progress_bar->setMaximum(1'000'000'000);
        // The scale of 1000000000 fits an int and gives fine steps. Adding 0.5 before the cast
        // rounds to the nearest: a progress of 0.25 becomes 250000000.
        m_progress_bar->setValue(static_cast<int>(nVerificationProgress * 1'000'000'000.0 + 0.5));
        m_progress_bar->setVisible(true);
        tooltip = tr("Catching up…") + "<br>" + tooltip;
        // The spinner moves on only when the height changed, so repeated reports of one height
        // leave it still. Frame 7 gives spinner-007, and after frame 35 it starts again at 0.
        if (count != m_prev_blocks) {
            m_blocks_icon_name = QString(":/animation/spinner-%1").arg(m_spinner_frame, 3, 10, QChar('0'));
            m_blocks_icon->setIconPixmap(m_blocks_icon_name, STATUS_ICON_SIZE, STATUS_ICON_SIZE);
            m_spinner_frame = (m_spinner_frame + 1) % 36;
        }
        m_prev_blocks = count;
        if (m_wallet_frame) m_wallet_frame->setSyncWarningVisible(true);
        m_overlay->setLayerHidden(false, false);
        tooltip += "<br>" + tr("Last received block was generated %1 ago.").arg(behind) + "<br>" +
                   tr("Transactions after this will not yet be visible.");
    }
    tooltip = "<nobr>" + tooltip + "</nobr>";
    m_blocks_icon->setToolTip(tooltip);
    m_progress_label->setToolTip(tooltip);
    m_progress_bar->setToolTip(tooltip);
}

// Also a slot that ForwardNodeMessage calls by name with an empty title. The title and the prefix
// then come from the style, by exact match with 0, MSG_WARNING or MSG_ERROR; another style leaves
// the product name alone in the title. ret is written for a modal box only.
void QuendalGUI::message(const QString& title, QString message, unsigned int style, bool* ret,
                         const QString& detailed_message)
{
    QString box_title{CLIENT_PRODUCT_NAME};
    QString type{title};
    if (type.isEmpty()) {
        if (style == 0) {
            type = tr("Information");
        } else if (style == MSG_WARNING) {
            type = tr("Warning");
            message = tr("Warning: %1").arg(message);
        } else if (style == MSG_ERROR) {
            type = tr("Error");
            message = tr("Error: %1").arg(message);
        }
    }
    if (!type.isEmpty()) box_title += " - " + type;
    QMessageBox::Icon icon{QMessageBox::Information};
    Notificator::Class cls{Notificator::Information};
    if (style & MSG_ICON_ERROR) {
        icon = QMessageBox::Critical;
        cls = Notificator::Critical;
    } else if (style & MSG_ICON_WARNING) {
        icon = QMessageBox::Warning;
        cls = Notificator::Warning;
    }
    if (style & MSG_MODAL) {
        // The mask keeps the button bits, dropping icon and modal bits, and a style without
        // buttons gets Ok, as the box needs a way to be closed.
        QMessageBox::StandardButtons buttons{static_cast<QMessageBox::StandardButton>(style & MSG_BUTTON_MASK)};
        if (!buttons) buttons = QMessageBox::Ok;
        showNormalIfMinimized();
        QMessageBox box(icon, box_title, message, buttons, this);
        box.setTextFormat(Qt::PlainText);
        box.setDetailedText(detailed_message);
        const int answer{box.exec()};
        if (ret) *ret = answer == QMessageBox::Ok;
    } else {
        // Does not wait and does not write ret, which queued callers depend on: their variable is
        // gone by now.
        m_notificator->notify(cls, box_title, message, QIcon(), NOTIFY_TIMEOUT_MS);
    }
}

bool QuendalGUI::handlePaymentRequest(const SendCoinsRecipient& recipient)
{
    // Payment requests go to a wallet's send page; without wallets none takes them.
    if (!m_wallet_frame || !m_wallet_frame->forwardPaymentRequest(recipient)) return false;
    showNormalIfMinimized(false);
    gotoSendCoinsPage();
    return true;
}

void QuendalGUI::incomingTransaction(const QString& date, QuendalUnit unit, const CAmount& amount, const QString& type,
                                     const QString& address, const QString& label, const QString& walletName)
{
    QString text{tr("Date: %1\n").arg(date)};
    text += tr("Amount: %1\n").arg(QuendalUnits::FormatAmountWithUnit(unit, amount, true));
    if (!walletName.isEmpty() && m_node.walletLoader().getLoadedWallets().size() > 1) {
        text += tr("Wallet: %1\n").arg(walletName);
    }
    text += tr("Type: %1\n").arg(type);
    if (!label.isEmpty()) {
        text += tr("Label: %1\n").arg(label);
    } else if (!address.isEmpty()) {
        text += tr("Address: %1\n").arg(address);
    }
    // Style 0 sends this as a passing notification, not a box. A negative amount means sent; zero
    // counts as incoming.
    message(amount < 0 ? tr("Sent transaction") : tr("Incoming transaction"), text, 0);
}

// Called by the application's poll timer, and the way in which a stop asked of the node itself,
// not of the window, reaches the GUI. It may emit on several polls while dialogs close;
// requestShutdown acts once.
void QuendalGUI::detectShutdown()
{
    if (m_node.shutdownRequested()) {
        if (m_rpc_console) m_rpc_console->hide();
        Q_EMIT quitRequested();
    }
}

// 0 opens the dialog, 100 removes it and values between move the bar; a value between that arrives
// with no dialog open is ignored.
void QuendalGUI::showProgress(const QString& title, int nProgress)
{
    if (nProgress == 0) {
        // A report that starts again replaces the dialog of the one before.
        if (m_progress_dialog) {
            m_progress_dialog->close();
            m_progress_dialog->deleteLater();
        }
        // The null label text leaves out the cancel button, and auto-close is off below, so the
        // dialog stays up until a report of 100 closes it or a new 0 replaces it.
        m_progress_dialog = new QProgressDialog(title, QString(), 0, 100);
        GUIUtil::PrepareProgressDialog(m_progress_dialog);
        m_progress_dialog->setWindowModality(Qt::ApplicationModal);
        m_progress_dialog->setAutoClose(false);
        m_progress_dialog->setValue(0);
    } else if (nProgress == 100) {
        if (m_progress_dialog) {
            m_progress_dialog->close();
            m_progress_dialog->deleteLater();
            m_progress_dialog = nullptr;
        }
    } else if (m_progress_dialog) {
        m_progress_dialog->setValue(nProgress);
    }
}

UnitDisplayStatusBarControl::UnitDisplayStatusBarControl(const PlatformStyle* platform_style)
    : m_menu{new QMenu(this)}, m_platform_style{platform_style}
{
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    for (const QuendalUnit unit : QuendalUnits::AllUnits()) {
        QAction* action{m_menu->addAction(QuendalUnits::UnitName(unit))};
        action->setData(QVariant::fromValue(unit));
    }
    connect(m_menu, &QMenu::triggered, this, &UnitDisplayStatusBarControl::onMenuSelection);
    setToolTip(tr("Unit to show amounts in. Click to select another unit."));
    int width{0};
    for (const QuendalUnit unit : QuendalUnits::AllUnits()) {
        // The widest unit name sets the minimum width, so changing the unit does not shift the
        // icons beside it.
        width = std::max(width, fontMetrics().horizontalAdvance(QuendalUnits::UnitName(unit)));
    }
    setMinimumSize(width, 0);
    setStyleSheet(styleSheetText());
}

QString UnitDisplayStatusBarControl::styleSheetText() const
{
    return QString("QLabel { color : %1 }").arg(m_platform_style->TintColor().name());
}

void UnitDisplayStatusBarControl::attachOptionsModel(OptionsModel* model)
{
    if (!model) return;
    m_options_model = model;
    connect(model, &OptionsModel::displayUnitChanged, this, &UnitDisplayStatusBarControl::updateDisplayUnit);
    // displayUnitChanged reports later changes; the unit in force now has to be read once here.
    updateDisplayUnit(model->displayUnit());
}

void UnitDisplayStatusBarControl::updateDisplayUnit(QuendalUnit new_units) { setText(QuendalUnits::UnitName(new_units)); }

void UnitDisplayStatusBarControl::mousePressEvent(QMouseEvent* event)
{
    m_menu->exec(event->globalPosition().toPoint());
}

void UnitDisplayStatusBarControl::onMenuSelection(QAction* action)
{
    if (!action || !m_options_model) return;
    QStringList failures;
    // Listens just for the duration of the call: a failed store reports its reasons by signal
    // while changeDisplayUnit runs. The lambda writes to a local variable, so the connection must
    // be cut before this function ends.
    const QMetaObject::Connection collect{connect(m_options_model, &OptionsModel::optionNotStored, this,
                                                  [&failures](const QString& message) { failures << message; })};
    // On success the label is not touched here; it follows displayUnitChanged through
    // updateDisplayUnit.
    const bool stored{m_options_model->changeDisplayUnit(action->data())};
    disconnect(collect);
    // The unit stays as it was: the user is told why the choice did nothing.
    if (!stored) {
        QMessageBox failed(QMessageBox::Warning, tr("Error"), failures.join("\n"), QMessageBox::Ok, this);
        failed.setObjectName("optionNotStoredError");
        failed.setTextFormat(Qt::PlainText);
        failed.exec();
    }
}

void UnitDisplayStatusBarControl::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) {
        const QString style{styleSheetText()};
        // Setting a style sheet can itself cause a palette change; the comparison stops that from
        // repeating without end.
        if (style != styleSheet()) setStyleSheet(style);
    }
    QLabel::changeEvent(e);
}
