/*
 * Runs the node window: a console for RPC commands, tabs with node and traffic figures, and tables
 * of peers and bans. The constructor builds the widgets and restores the saved layout;
 * bindClientModel then fills the tabs, follows the model's signals and starts the worker thread,
 * and a call with null stops that thread. A typed line goes from on_lineEdit_returnPressed to
 * RPCExecutor::request on executorThread and returns through the reply signal to handleReply. The
 * flag commandRunning admits one such command at a time. Peer details are redrawn from the
 * selected row by updateDetailWidget.
 */
#include <qt/rpcconsole.h>

#include <chainparams.h>
#include <net_permissions.h>
#include <interfaces/node.h>
#include <qt/bantablemodel.h>
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole_form.h>
#include <qt/trafficgraphwidget.h>
#include <qt/walletmodel.h>
#include <univalue/univalue.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <QComboBox>
#include <QCompleter>
#include <QFontInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextDocumentFragment>
#include <QTabWidget>
#include <QTime>
#include <QTimer>
#include <QToolButton>

#include <chrono>

namespace {

// Commands kept for the arrow keys; beyond this number the oldest drops out.
constexpr int CONSOLE_HISTORY{50};
// Console font sizes in points. setFontSize accepts both limits and ignores anything outside them.
constexpr int MIN_FONT_SIZE{4};
constexpr int MAX_FONT_SIZE{40};
//! Item data of a wallet row besides the model pointer: the wallet's name.
constexpr int WALLET_NAME_ROLE{Qt::UserRole + 1};

// The name is the address that message() writes into the img tag, and the resource is the icon
// registered under it.
struct MessageImage {
    const char* name;
    const char* resource;
};
//! The console's row images in category order: request, reply, error, other.
constexpr MessageImage MESSAGE_IMAGES[]{
    {"cmd-request", ":/icons/tx_input"},
    {"cmd-reply", ":/icons/tx_output"},
    {"cmd-error", ":/icons/tx_output"},
    {"misc", ":/icons/tx_inout"},
};

// The result serves twice in message(), as style class and as image name, so it must match both
// MESSAGE_IMAGES and the style sheet in clear(). An unknown category falls back to "misc".
QString CategoryClass(int category)
{
    switch (category) {
    case RPCConsole::CategoryRequest: return "cmd-request";
    case RPCConsole::CategoryReply: return "cmd-reply";
    case RPCConsole::CategoryError: return "cmd-error";
    default: return "misc";
    }
}

// Answer to the command help-console, which RPCExecutor::request gives itself without asking the
// node.
const char HELP_CONSOLE_TEXT[]{
    "\n"
    "This console accepts RPC commands using the standard syntax.\n"
    "   example:    getblockhash 0\n\n"
    "This console can also accept RPC commands using the parenthesized syntax.\n"
    "   example:    getblockhash(0)\n\n"
    "Commands may be nested when specified with the parenthesized syntax.\n"
    "   example:    getblock(getblockhash(0) 1)\n\n"
    "A space or a comma can be used to delimit arguments for either syntax.\n"
    "   example:    getblockhash 0\n"
    "               getblockhash,0\n\n"
    "Named results can be queried with a non-quoted key string in brackets using the parenthesized syntax.\n"
    "   example:    getblock(getblockhash(0) 1)[tx]\n\n"
    "Results without keys can be queried with an integer in brackets using the parenthesized syntax.\n"
    "   example:    getblock(getblockhash(0),1)[tx][0]\n\n"};

//! Leaves three blanks right of the right-aligned peer ids.
class PeerIdViewDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant& value, const QLocale& locale) const override
    {
        return QStyledItemDelegate::displayText(value, locale) + "   ";
    }
};

QString HtmlList(const QStringList& items) { return "<ul><li>" + items.join("</li><li>") + "</li></ul>"; }

} // namespace

// Offers the selection as plain text only, so the tables, colours and images of the console rows
// do not reach the clipboard. The caller takes ownership of the returned object.
QMimeData* PlainCopyTextEdit::createMimeDataFromSelection() const
{
    auto* data{new QMimeData};
    data->setText(textCursor().selection().toPlainText());
    return data;
}

void ElidedLabel::setFullText(const QString& text)
{
    m_full_text = text;
    showElided();
}

QSize ElidedLabel::minimumSizeHint() const
{
    // As narrow as the ellipsis, so that a long text never widens the layout.
    return {fontMetrics().horizontalAdvance(QChar{0x2026}) + 2 * margin(), QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    showElided();
}

// A new font changes how much text fits into the same width, so the text is shortened afresh.
void ElidedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) showElided();
}

// Maps a selection in the shortened text back to the full text. Take "abcdefghij" shown as
// "abc…hij" with "c…h" selected: head and tail are both 3, the start 2 stays 2, the end 5 becomes
// 10 - (7 - 5) = 8, and the result is "cdefgh".
QString ElidedLabel::selectedFullText() const
{
    const QString shown{text()};
    const qsizetype start{selectionStart()};
    // A start of -1 means that nothing is selected. When the whole text is shown, the selection
    // needs no mapping.
    if (start < 0 || shown == m_full_text) return selectedText();
    const qsizetype end{start + selectedText().size()};
    // The shown text is a head and a tail of the whole with the ellipsis between them.
    qsizetype head{0};
    while (head < shown.size() && head < m_full_text.size() && shown[head] == m_full_text[head]) ++head;
    qsizetype tail{0};
    // Characters already counted in the head are left out, so head and tail cannot overlap in a
    // text that repeats itself.
    while (tail < shown.size() - head && tail < m_full_text.size() - head &&
           shown[shown.size() - 1 - tail] == m_full_text[m_full_text.size() - 1 - tail]) {
        ++tail;
    }
    const auto whole_position = [&](qsizetype at, bool is_end) {
        // Positions in the head are the same in both texts, and those in the tail keep their
        // distance from the end. A position inside the ellipsis widens the selection to all hidden
        // text: a start moves to where the hidden part begins, an end to where it stops.
        if (at <= head) return at;
        if (at >= shown.size() - tail) return m_full_text.size() - (shown.size() - at);
        return is_end ? m_full_text.size() - tail : head;
    };
    const qsizetype from{whole_position(start, false)};
    return m_full_text.mid(from, whole_position(end, true) - from);
}

void ElidedLabel::copySelection() const
{
    if (hasSelectedText()) GUIUtil::CopyToClipboard(selectedFullText());
}

// Copy is handled here because QLabel's own handling would put the shortened text with its
// ellipsis on the clipboard.
void ElidedLabel::keyPressEvent(QKeyEvent* event)
{
    if (event == QKeySequence::Copy && hasSelectedText()) {
        copySelection();
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

void ElidedLabel::showElided()
{
    // A label narrower than its margins would give a negative width, so the room stops at 0.
    const int room{std::max(contentsRect().width() - 2 * margin(), 0)};
    const QString shown{fontMetrics().elidedText(m_full_text, Qt::ElideMiddle, room)};
    // The tooltip carries the full text only while something is hidden; an empty one removes it.
    setToolTip(shown == m_full_text ? QString{} : m_full_text);
    // An unchanged text is left alone, so a resize that hides no more and no less keeps the user's
    // selection.
    if (shown != text()) setText(shown);
}

RPCConsole::RPCConsole(interfaces::Node& node, const PlatformStyle* platform_style, QWidget* parent)
    : QWidget(parent),
      commonTexts{tr("Yes"), tr("No"), tr("To"), tr("From"), tr("Ban for"), tr("N/A"), tr("Unknown")},
      nodeInterface{node}, form{new RPCConsoleForm}, iconStyle{platform_style}
{
    form->setupUi(this);

    QSettings settings;
    // Window and embedded widget keep their splitter sizes under separate keys. Position and size
    // are restored only for the window, since a parent layout decides them otherwise.
    if (WalletModel::walletFeatureEnabled()) {
        if (!restoreGeometry(settings.value("RPCConsoleWindowGeometry").toByteArray())) {
            // Without usable saved geometry the window is centred on the primary screen.
            move(QGuiApplication::primaryScreen()->availableGeometry().center() - frameGeometry().center());
        }
        form->splitter->restoreState(settings.value("RPCConsoleWindowPeersTabSplitterSizes").toByteArray());
    } else {
        form->splitter->restoreState(settings.value("RPCConsoleWidgetPeersTabSplitterSizes").toByteArray());
    }
    // The header states are only held here. setUpPeerTables applies them once the tables have
    // their models, because a header without columns has nothing to restore.
    peerHeaderState = settings.value("PeersTabPeerHeaderState").toByteArray();
    banHeaderState = settings.value("PeersTabBanlistHeaderState").toByteArray();

    setUpDetailToolTips();
    // U+2011 is a hyphen that does not allow a line break, so a tooltip cannot split an option
    // name after its dash.
    const QString hyphen{QChar(0x2011)};
    // The tooltips in the form contain a placeholder, which is filled in here; running this twice
    // would find none left.
    form->dataDir->setToolTip(form->dataDir->toolTip().arg(hyphen + "datadir"));
    form->blocksDir->setToolTip(form->blocksDir->toolTip().arg(hyphen + "blocksdir"));
    form->openDebugLogfileButton->setToolTip(form->openDebugLogfileButton->toolTip().arg("Zolta Core"));
    if (iconStyle->imagesOnButtons()) form->openDebugLogfileButton->setIcon(iconStyle->TintedIcon(":/icons/export"));

    form->clearButton->setIcon(iconStyle->TintedIcon(":/icons/remove"));
    form->fontBiggerButton->setIcon(iconStyle->TintedIcon(":/icons/fontbigger"));
    form->fontBiggerButton->setShortcut(QKeySequence(tr("Ctrl++")));
    // A second shortcut for the same button: on many keyboards the plus sign needs Shift, and the
    // unshifted key sends an equals sign.
    GUIUtil::AddButtonShortcut(form->fontBiggerButton, QKeySequence(tr("Ctrl+=")));
    form->fontSmallerButton->setIcon(iconStyle->TintedIcon(":/icons/fontsmaller"));
    form->fontSmallerButton->setShortcut(QKeySequence(tr("Ctrl+-")));
    GUIUtil::AddButtonShortcut(form->fontSmallerButton, QKeySequence(tr("Ctrl+_")));
    form->promptIcon->setIcon(iconStyle->TintedIcon(":/icons/prompticon"));

    // Both widgets report their key presses to eventFilter. The completer's popup joins them in
    // bindClientModel, where it is created.
    form->lineEdit->installEventFilter(this);
    form->messagesWidget->installEventFilter(this);
    // QLineEdit stops at 32767 characters by default, too few for commands that carry long
    // hexadecimal data.
    form->lineEdit->setMaxLength(16 * 1024 * 1024);

    connect(form->hidePeersDetailButton, &QToolButton::clicked, this, &RPCConsole::clearSelectedNode);
    connect(form->clearButton, &QToolButton::clicked, this, [this] { clear(false); });
    connect(form->fontBiggerButton, &QToolButton::clicked, this, &RPCConsole::fontBigger);
    connect(form->fontSmallerButton, &QToolButton::clicked, this, &RPCConsole::fontSmaller);
    connect(form->btnClearTrafficGraph, &QPushButton::clicked, form->trafficGraph, &TrafficGraphWidget::clear);

    // The wallet choice stays hidden until addWalletToSelector finds that there is something to
    // choose.
    form->WalletSelector->setVisible(false);
    form->WalletSelectorLabel->setVisible(false);

    form->trafficGraph->setGraphRange(std::chrono::minutes{30});
    form->lblGraphRange->setText(GUIUtil::FormatDurationText(1800));

    // With no model bound yet this hides the detail panel and shows the hint to select a peer.
    updateDetailWidget();
    // Must be read before clear(), which builds the style sheet and the image size from it.
    // Without a saved value the application font's size is used.
    fontPointSize = settings.value("consoleFontSize", QFont().pointSize()).toInt();
    clear(false);
    GUIUtil::AddCloseShortcut(this);

    if (CurrentChainParams().GetChainType() != ChainKind::MAIN) {
        setWindowTitle(tr("Node window - [%1]").arg(QString::fromStdString(CurrentChainParams().GetChainTypeString())));
    }
}

// The header states written here are the ones taken by the last hideEvent, or those loaded at the
// start if the window was never hidden. The form is deleted last because the saving above still
// reads its widgets.
RPCConsole::~RPCConsole()
{
    QSettings settings;
    if (WalletModel::walletFeatureEnabled()) {
        settings.setValue("RPCConsoleWindowGeometry", saveGeometry());
        settings.setValue("RPCConsoleWindowPeersTabSplitterSizes", form->splitter->saveState());
    } else {
        settings.setValue("RPCConsoleWidgetPeersTabSplitterSizes", form->splitter->saveState());
    }
    settings.setValue("PeersTabPeerHeaderState", peerHeaderState);
    settings.setValue("PeersTabBanlistHeaderState", banHeaderState);
    GUIUtil::SyncWindowSettings(settings, "node window's geometry");
    // A window destroyed while still bound must not leave its thread running.
    if (executorThread.isRunning()) {
        executorThread.quit();
        executorThread.wait();
    }
    delete form;
}

// Fills the placeholder in three tooltips of the peer panel with HTML lists that explain the
// possible values. The bandwidth list reuses commonTexts, so its wording matches what
// updateDetailWidget shows.
void RPCConsole::setUpDetailToolTips()
{
    const QString hyphen{QChar(0x2011)};
    const QStringList types{
        tr("Inbound: initiated by peer"),
        tr("Outbound Full Relay: default"),
        tr("Outbound Block Relay: does not relay transactions or addresses"),
        tr("Outbound Manual: added using RPC %1 or %2/%3 configuration options")
            .arg("addnode", hyphen + "addnode", hyphen + "connect"),
        tr("Outbound Feeler: short-lived, for testing addresses"),
        tr("Outbound Address Fetch: short-lived, for soliciting addresses"),
        tr("Private broadcast: short-lived, for broadcasting privacy-sensitive transactions")};
    form->peerConnectionTypeLabel->setToolTip(form->peerConnectionTypeLabel->toolTip().arg(HtmlList(types)));
    const QStringList transports{tr("detecting: peer could be v1 or v2"),
                                 tr("v1: unencrypted, plaintext transport protocol"),
                                 tr("v2: BIP324 encrypted transport protocol")};
    form->peerTransportTypeLabel->setToolTip(form->peerTransportTypeLabel->toolTip().arg(HtmlList(transports)));
    const QString dash{QString(" ") + QChar(0x2013) + " "};
    const QStringList bandwidth{"\"" + commonTexts.toText + "\"" + dash + tr("we selected the peer for high bandwidth relay"),
                                "\"" + commonTexts.fromText + "\"" + dash + tr("the peer selected us for high bandwidth relay"),
                                "\"" + commonTexts.noText + "\"" + dash + tr("no high bandwidth relay selected")};
    form->peerHighBandwidthLabel->setToolTip(form->peerHighBandwidthLabel->toolTip().arg(HtmlList(bandwidth)));
}

// The enum value is used directly as tab index, here and in setTabFocus, so TabTypes must follow
// the order of the tabs in the form.
QString RPCConsole::tabCaption(TabTypes tab_type) const { return form->tabWidget->tabText(tab_type); }

QKeySequence RPCConsole::tabKeySequence(TabTypes tab_type) const
{
    switch (tab_type) {
    case Information: return QKeySequence(tr("Ctrl+I"));
    case Console: return QKeySequence(tr("Ctrl+T"));
    case NetworkTraffic: return QKeySequence(tr("Ctrl+N"));
    case Peers: return QKeySequence(tr("Ctrl+P"));
    }
    return {};
}

void RPCConsole::setTabFocus(RPCConsole::TabTypes tabType) { form->tabWidget->setCurrentIndex(tabType); }

// Binds the window to a model or, with null, unbinds it. Each group of labels is filled with the
// current values as well as connected, because the signals report later changes only. The executor
// starts at the end, when the tabs and the completer are ready.
void RPCConsole::bindClientModel(ClientModel* model, int bestblock_height, int64_t bestblock_date,
                                 double verification_progress)
{
    currentClientModel = model;
    // When wallets are disabled, this window shows the node's warnings itself.
    if (model && !WalletModel::walletFeatureEnabled()) {
        connect(model, &ClientModel::alertsChanged, this, &RPCConsole::updateAlerts);
        updateAlerts(model->warningsText());
    }
    form->trafficGraph->bindClientModel(model);
    if (!model) {
        // A running command is finished first: quit ends the thread's event loop only once control
        // returns to it, and wait blocks the GUI thread until then. After that, nothing on the
        // worker uses the node any more.
        executorThread.quit();
        executorThread.wait();
        // The executor went with its thread; later lines have nowhere to run.
        executor = nullptr;
        return;
    }
    // Without peer and ban models the rest stays unbound and no executor is started, so entered
    // commands other than "stop" are not run.
    if (!model->peerModel() || !model->banModel()) return;

    setNumConnections(model->connectionCount(ClientModel::All));
    connect(model, &ClientModel::numConnectionsChanged, this, &RPCConsole::setNumConnections);
    setNumBlocks(bestblock_height, QDateTime::fromSecsSinceEpoch(bestblock_date), verification_progress,
                 SyncType::Blocks);
    connect(model, &ClientModel::numBlocksChanged, this,
            [this](int count, const QDateTime& date, double progress, SyncType type, SynchronizationState) {
                setNumBlocks(count, date, progress, type);
            });
    refreshNetworkInfo();
    connect(model, &ClientModel::networkActiveChanged, this, &RPCConsole::setNetworkActive);
    updateTrafficStats(static_cast<quint64>(model->node().totalBytesReceived()),
                       static_cast<quint64>(model->node().totalBytesSent()));
    connect(model, &ClientModel::bytesChanged, this, &RPCConsole::updateTrafficStats);
    connect(model, &ClientModel::mempoolSizeChanged, this, &RPCConsole::setMempoolSize);

    setUpPeerTables();

    form->clientVersion->setText(model->versionText());
    form->clientUserAgent->setText(model->userAgentText());
    form->dataDir->setText(model->dataDirectoryText());
    form->blocksDir->setText(model->blocksDirectoryText());
    form->startupTime->setText(model->startedAtText());
    form->networkName->setText(QString::fromStdString(CurrentChainParams().GetChainTypeString()));

    // Each command is offered twice, by its name and after "help ", so completion also works for
    // help requests.
    QStringList words;
    for (const std::string& name : nodeInterface.rpcCommandNames()) {
        words << QString::fromStdString(name) << "help " + QString::fromStdString(name);
    }
    words << "help-console";
    // The completer is told below that the list is sorted by case and searches it on that
    // assumption, so sort and setting must agree.
    words.sort(Qt::CaseSensitive);
    commandCompleter = new QCompleter(words, this);
    commandCompleter->setModelSorting(QCompleter::CaseSensitivelySortedModel);
    form->lineEdit->setEnabled(true);
    form->lineEdit->setCompleter(commandCompleter);
    // Lets eventFilter turn Enter in the list of suggestions into an immediate run of the command.
    commandCompleter->popup()->installEventFilter(this);

    launchExecutor();
}

void RPCConsole::launchExecutor()
{
    // Created without a parent, because an object with a parent cannot be moved to another thread.
    executor = new RPCExecutor(nodeInterface);
    executor->moveToThread(&executorThread);
    // Sender and receiver live in different threads, so the reply is queued and handleReply runs
    // on the GUI thread, where widgets may be touched.
    connect(executor, &RPCExecutor::reply, this, &RPCConsole::handleReply);
    // Deletes the executor as its thread ends; bindClientModel only has to drop the pointer.
    connect(&executorThread, &QThread::finished, executor, &QObject::deleteLater);
    // Qt hands the object name to the system as the thread's name.
    executorThread.setObjectName("qt-rpcconsole");
    executorThread.start(QThread::InheritPriority);
    // With the executor as context the call runs in the worker thread once its event loop is up,
    // so it names that thread and not the GUI's.
    QTimer::singleShot(0, executor, [] { util::NameThread("qt-rpcconsole"); });
}

// Runs on the GUI thread when the worker has answered: takes the waiting row away, shows the
// answer and lets the next command in. The flag set by on_lineEdit_returnPressed is cleared only
// here.
void RPCConsole::handleReply(int category, const QString& command)
{
    // The latest edit is the "Executing…" row of this command.
    form->messagesWidget->undo();
    message(category, command);
    scrollToEnd();
    commandRunning = false;
}

// Runs on the worker thread, so a slow command does not freeze the window. Success, parse errors
// and failures alike end in a reply, because handleReply must run for the console to accept
// another command.
void RPCExecutor::request(const QString& command, const QString& wallet_name)
{
    try {
        std::string result;
        // The newline marks the end of the command, which is why the comparison below includes it.
        const std::string line{command.toStdString() + "\n"};
        if (line == "help-console\n") {
            Q_EMIT reply(RPCConsole::CategoryReply, QString::fromUtf8(HELP_CONSOLE_TEXT));
            return;
        }
        // A false result means that a quote was left open; errors from the command itself arrive
        // as exceptions.
        if (!RPCConsole::ParseConsoleLine(&nodeInterface, result, line, /*execute=*/true, nullptr, wallet_name)) {
            Q_EMIT reply(RPCConsole::CategoryError, QString("Parse error: unbalanced ' or \""));
            return;
        }
        Q_EMIT reply(RPCConsole::CategoryReply, QString::fromStdString(result));
    } catch (const UniValue& error) {
        // An error object with code and message reads, for code -8, as the message followed by "
        // (code -8)". If either is missing or has another type, reading it throws and the whole
        // object is shown as JSON.
        try {
            const int code{error.find_member("code").AsInteger<int32_t>()};
            const std::string& text{error.find_member("message").get_str()};
            Q_EMIT reply(RPCConsole::CategoryError, QString::fromStdString(text) + " (code " + QString::number(code) + ")");
        } catch (const std::runtime_error&) {
            Q_EMIT reply(RPCConsole::CategoryError, QString::fromStdString(error.serialize()));
        }
    } catch (const std::exception& e) {
        Q_EMIT reply(RPCConsole::CategoryError, QString("Error: ") + QString::fromStdString(e.what()));
    }
}

// Checks the line, shows it and hands it to the worker. Two texts are in play: cmd, the line as
// typed, goes to the executor, while the filtered form from the check goes to the screen and into
// the history.
void RPCConsole::on_lineEdit_returnPressed()
{
    const QString cmd{form->lineEdit->text().trimmed()};
    if (cmd.isEmpty()) return;

    std::string filtered;
    try {
        std::string dummy;
        // A trial run without a node and with execution off: it reports bad syntax before anything
        // is shown and yields the filtered text.
        if (!ParseConsoleLine(nullptr, dummy, cmd.toStdString(), /*execute=*/false, &filtered)) {
            throw std::runtime_error("Invalid command line");
        }
    } catch (const std::exception& e) {
        QMessageBox::critical(this, "Error", QString("Error: ") + QString::fromStdString(e.what()));
        return;
    }

    // Runs directly on the GUI thread and before the test below, so the node can be stopped while
    // another command is still running. Whatever it throws is dropped, and no row or history entry
    // is made.
    if (cmd == QLatin1String("stop")) {
        std::string dummy;
        try {
            ParseConsoleLine(&nodeInterface, dummy, cmd.toStdString(), /*execute=*/true);
        } catch (...) {
        }
        return;
    }
    // While a command runs, the line stays in the input field and can be sent later.
    if (commandRunning || !executor) return;

    // setText, unlike clear(), leaves no undo step that holds the line.
    form->lineEdit->setText(QString());
    auto* wallet_model{static_cast<WalletModel*>(form->WalletSelector->currentData(Qt::UserRole).value<void*>())};
    const QString wallet_name{form->WalletSelector->currentData(WALLET_NAME_ROLE).toString()};
    // The wallet is announced only when it differs from that of the previous command, so a series
    // for one wallet gets a single notice.
    if (wallet_model != lastCommandWallet) {
        message(CategoryRequest, wallet_model ? tr("Executing command using \"%1\" wallet").arg(wallet_name)
                                              : tr("Executing command without any wallet"));
        lastCommandWallet = wallet_model;
    }

    const QString shown{QString::fromStdString(filtered)};
    message(CategoryRequest, shown);
    message(CategoryReply, tr("Executing…"));
    // Set before the request is posted; handleReply clears it.
    commandRunning = true;
    // Executor, command and wallet name are captured by value, because the call runs later on the
    // worker thread, after this method has returned.
    QMetaObject::invokeMethod(executor, [target = executor, cmd, wallet_name] { target->request(cmd, wallet_name); });

    // A repeated command moves to the end instead of appearing twice: a, b, c followed by a
    // becomes b, c, a.
    commandHistory.removeOne(shown);
    commandHistory.append(shown);
    while (commandHistory.size() > CONSOLE_HISTORY) commandHistory.removeFirst();
    // One past the last entry stands for the line being typed, so the next Up key brings back this
    // command.
    historyPosition = static_cast<int>(commandHistory.size());
    scrollToEnd();
}

// Adds one row with time, icon and text. Unless html is set, the text is escaped, so that angle
// brackets in commands or results show as characters and are not read as markup.
void RPCConsole::message(int category, const QString& text, bool html)
{
    const QString cls{CategoryClass(category)};
    QString out{"<table><tr><td class=\"time\" width=\"65\">" + QTime::currentTime().toString() + "</td>"};
    out += "<td class=\"icon\" width=\"32\"><img src=\"" + cls + "\"></td>";
    out += "<td class=\"message " + cls + "\" valign=\"middle\">";
    out += html ? text : GUIUtil::EscapeHtmlText(text, false);
    out += "</td></tr></table>";
    // The row goes in with a single append, which handleReply relies on when it removes the
    // waiting row with one undo.
    form->messagesWidget->append(out);
}

// Puts the tinted icons into the document under the names used by message(), at twice the font
// size. It runs again after the document is emptied, after a font change through clear(), and when
// the palette changes.
void RPCConsole::registerMessageImages()
{
    QTextDocument* document{form->messagesWidget->document()};
    for (const MessageImage& image : MESSAGE_IMAGES) {
        document->addResource(QTextDocument::ImageResource, QUrl(image.name),
                              iconStyle->TintedImage(image.resource)
                                  .scaled(QSize(fontPointSize * 2, fontPointSize * 2), Qt::IgnoreAspectRatio,
                                          Qt::SmoothTransformation));
    }
}

// Empties the console and prints the welcome text. With keep_prompt the half-typed line survives,
// which setFontSize needs.
void RPCConsole::clear(bool keep_prompt)
{
    form->messagesWidget->clear();
    if (!keep_prompt) form->lineEdit->setText(QString());
    form->lineEdit->setFocus();
    registerMessageImages();

    // The family is resolved to the font really in use, since the style sheet refers to it by
    // name.
    const QString family{QFontInfo(GUIUtil::MonospaceFont(false)).family()};
    const QString size{QString("%1pt").arg(fontPointSize)};
    // Must come before the message below: a default style sheet affects only HTML that is inserted
    // after it is set.
    form->messagesWidget->document()->setDefaultStyleSheet(
        QString("table { }"
                "td.time { color: #808080; font-size: %2; padding-top: 3px; } "
                "td.message { font-family: %1; font-size: %2; white-space:pre-wrap; } "
                "td.cmd-request { color: #006060; } "
                "td.cmd-error { color: red; } "
                ".secwarning { color: red; }"
                "b { color: #006060; } ")
            .arg(family, size));

    // Built once, at the first call, so the shortcuts it names must be set before then; the
    // constructor does so.
    static const QString welcome{
        tr("Welcome to the %1 RPC console.\nUse up and down arrows to navigate history, and %2 to clear screen.\nUse "
           "%3 and %4 to increase or decrease the font size.\nType %5 for an overview of available commands.\nFor "
           "more information on using this console, type %6.\n\n%7WARNING: Scammers have been active, telling users "
           "to type commands here, stealing their wallet contents. Do not use this console without fully "
           "understanding the ramifications of a command.%8")
            .arg("Zolta Core",
                 "<b>" + form->clearButton->shortcut().toString(QKeySequence::NativeText) + "</b>",
                 "<b>" + form->fontBiggerButton->shortcut().toString(QKeySequence::NativeText) + "</b>",
                 "<b>" + form->fontSmallerButton->shortcut().toString(QKeySequence::NativeText) + "</b>",
                 "<b>help</b>", "<b>help-console</b>", "<span class=\"secwarning\">", "</span>")};
    // Passed as HTML because the text brings its own tags.
    message(CategoryReply, welcome, true);
}

void RPCConsole::fontBigger() { setFontSize(fontPointSize + 1); }
void RPCConsole::fontSmaller() { setFontSize(fontPointSize - 1); }

// Changes the size of rows already shown by rewriting their HTML. The HTML is taken first, since
// clear() empties the console while it rebuilds style sheet and icons for the new size; setHtml
// then puts the old rows in place of the welcome text.
void RPCConsole::setFontSize(int newSize)
{
    if (newSize < MIN_FONT_SIZE || newSize > MAX_FONT_SIZE) return;
    QString html{form->messagesWidget->toHtml()};
    // The search needs the old size, so it comes before fontPointSize is overwritten.
    html.replace(QString("font-size:%1pt").arg(fontPointSize), QString("font-size:%1pt").arg(newSize));
    fontPointSize = newSize;
    QSettings().setValue("consoleFontSize", newSize);

    QScrollBar* bar{form->messagesWidget->verticalScrollBar()};
    // The position is kept as a fraction, because the height changes with the font: 200 of 400 is
    // 0.5 and becomes 300 of 600. A console that does not scroll has maximum 0 and must not be
    // divided by.
    const float factor{bar->maximum() > 0 ? 1.0f / static_cast<float>(bar->maximum()) * static_cast<float>(bar->value())
                                          : 0.0f};
    clear(/*keep_prompt=*/true);
    form->messagesWidget->setHtml(html);
    bar->setValue(static_cast<int>(static_cast<float>(bar->maximum()) * factor));
}

// Moves through the history, where a position equal to its size means the unsent line. With three
// commands, Up from 3 saves the typed text and shows entry 2, and Down from there returns to 3 and
// restores it. The clamp makes further presses at either end harmless.
void RPCConsole::browseHistory(int offset)
{
    if (historyPosition == commandHistory.size()) pendingCommandLine = form->lineEdit->text();
    historyPosition = std::clamp(historyPosition + offset, 0, static_cast<int>(commandHistory.size()));
    form->lineEdit->setText(historyPosition < commandHistory.size() ? commandHistory.at(historyPosition)
                                                                     : pendingCommandLine);
}

void RPCConsole::scrollToEnd()
{
    QScrollBar* bar{form->messagesWidget->verticalScrollBar()};
    bar->setValue(bar->maximum());
}

// Handles key presses from the input line, the suggestion list and the output area. Returning true
// consumes the key; everything else continues to its widget.
bool RPCConsole::eventFilter(QObject* obj, QEvent* event)
{
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(obj, event);
    auto* key_event{static_cast<QKeyEvent*>(event)};
    const int key{key_event->key()};
    const Qt::KeyboardModifiers mod{key_event->modifiers()};
    if (obj == form->lineEdit) {
        switch (key) {
        case Qt::Key_Up: browseHistory(-1); return true;
        case Qt::Key_Down: browseHistory(1); return true;
        case Qt::Key_PageUp:
        // The forwarded key passes through this filter again with the output area as target. Page
        // keys carry no text, so they are not sent back and the area scrolls.
        case Qt::Key_PageDown: QApplication::sendEvent(form->messagesWidget, key_event); return true;
        default: break;
        }
    } else if (commandCompleter && obj == commandCompleter->popup()) {
        // Enter goes on to the input line, so a picked suggestion runs with one press instead of
        // two.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            QApplication::sendEvent(form->lineEdit, key_event);
            commandCompleter->popup()->hide();
            return true;
        }
    } else if (obj == form->messagesWidget) {
        // Typing or pasting over the output goes to the input line instead. Other combinations
        // such as Ctrl+C stay here, so copying works, and Tab keeps moving the focus.
        const bool typed{mod == Qt::NoModifier && !key_event->text().isEmpty() && key != Qt::Key_Tab};
        const bool paste{(mod == Qt::ControlModifier && key == Qt::Key_V) ||
                         (mod == Qt::ShiftModifier && key == Qt::Key_Insert)};
        if (typed || paste) {
            form->lineEdit->setFocus();
            QApplication::sendEvent(form->lineEdit, key_event);
            return true;
        }
    }
    return QWidget::eventFilter(obj, event);
}

void RPCConsole::keyPressEvent(QKeyEvent* event)
{
    // Embedded in another window the widget has the type Qt::Widget, and Escape must not hide it
    // there.
    if (event->key() == Qt::Key_Escape && windowType() != Qt::Widget) close();
}

void RPCConsole::changeEvent(QEvent* event)
{
    // Icons are tinted for the current colours, so a change of theme needs new ones.
    if (event->type() == QEvent::PaletteChange) {
        form->clearButton->setIcon(iconStyle->TintedIcon(":/icons/remove"));
        form->fontBiggerButton->setIcon(iconStyle->TintedIcon(":/icons/fontbigger"));
        form->fontSmallerButton->setIcon(iconStyle->TintedIcon(":/icons/fontsmaller"));
        form->promptIcon->setIcon(iconStyle->TintedIcon(":/icons/prompticon"));
        registerMessageImages();
    }
    QWidget::changeEvent(event);
}

// Appends the wallet and adjusts the selector by entry count. At two entries the one at index 1 is
// selected; from three on there is a real choice and the selector becomes visible.
void RPCConsole::addWalletToSelector(WalletModel* wallet_model)
{
    // The model's pointer picks the wallet; its name is the endpoint commands go to.
    form->WalletSelector->addItem(wallet_model->shownWalletName(), QVariant::fromValue(static_cast<void*>(wallet_model)));
    form->WalletSelector->setItemData(form->WalletSelector->count() - 1, wallet_model->walletNameText(), WALLET_NAME_ROLE);
    if (form->WalletSelector->count() == 2) form->WalletSelector->setCurrentIndex(1);
    if (form->WalletSelector->count() > 2) {
        form->WalletSelector->setVisible(true);
        form->WalletSelectorLabel->setVisible(true);
    }
}

// The reverse of addWalletToSelector: back at two entries the selector is hidden again. A wallet
// that is not listed removes nothing.
void RPCConsole::removeWalletFromSelector(WalletModel* wallet_model)
{
    const int index{form->WalletSelector->findData(QVariant::fromValue(static_cast<void*>(wallet_model)))};
    if (index >= 0) form->WalletSelector->removeItem(index);
    if (form->WalletSelector->count() == 2) {
        form->WalletSelector->setVisible(false);
        form->WalletSelectorLabel->setVisible(false);
    }
}

void RPCConsole::setCurrentWallet(WalletModel* wallet_model)
{
    // A model that is not listed gives index -1, which leaves nothing selected; commands then run
    // without a wallet.
    form->WalletSelector->setCurrentIndex(form->WalletSelector->findData(QVariant::fromValue(static_cast<void*>(wallet_model))));
}

// Information and traffic tabs.

void RPCConsole::setNumConnections(int)
{
    // The number passed in is not used, since the text also needs the inbound and outbound counts,
    // which are read from the model.
    if (currentClientModel) refreshNetworkInfo();
}

void RPCConsole::setNetworkActive(bool) { refreshNetworkInfo(); }

// Rebuilds the connection and local address texts from the model. Ten connections, two of them
// inbound, read "10 (In: 2 / Out: 8)".
void RPCConsole::refreshNetworkInfo()
{
    if (!currentClientModel) return;
    QString connections{QString("%1 (%2 %3 / %4 %5)")
                            .arg(currentClientModel->connectionCount(ClientModel::All))
                            .arg(tr("In:"))
                            .arg(currentClientModel->connectionCount(ClientModel::Inbound))
                            .arg(tr("Out:"))
                            .arg(currentClientModel->connectionCount(ClientModel::Outbound))};
    if (!currentClientModel->node().networkActive()) connections += " (" + tr("Network activity disabled") + ")";
    form->numberOfConnections->setText(connections);

    QString local;
    for (const auto& [addr, info] : currentClientModel->localAddressTable()) {
        local += QString::fromStdString(addr.FormatAddr());
        // I2P addresses are shown without a port.
        if (!addr.IsI2P()) local += ":" + QString::number(info.port);
        local += ", ";
    }
    // Removes the separator after the last address; an empty text stays empty and becomes "None".
    local.chop(2);
    form->localAddresses->setText(local.isEmpty() ? tr("None") : local);
}

void RPCConsole::setNumBlocks(int count, const QDateTime& blockDate, double, SyncType synctype)
{
    // Header progress comes through the same signal and must not overwrite the height and time of
    // the last block.
    if (synctype != SyncType::Blocks) return;
    form->numberOfBlocks->setText(QString::number(count));
    form->lastBlockTime->setText(blockDate.toString(Qt::TextDate));
}

void RPCConsole::setMempoolSize(long numberOfTxs, size_t dynUsage, size_t maxUsage)
{
    form->mempoolNumberTxs->setText(QString::number(numberOfTxs));
    // Decimal units: 250000 bytes read "250.00 kB", and from 1000000 on the text changes to "1.00
    // MB". The limit is always given in MB.
    const QString usage{dynUsage < 1'000'000 ? QObject::tr("%1 kB").arg(dynUsage / 1000.0, 0, 'f', 2)
                                             : QObject::tr("%1 MB").arg(dynUsage / 1000000.0, 0, 'f', 2)};
    form->mempoolSize->setText(usage + " / " + QObject::tr("%1 MB").arg(maxUsage / 1000000.0, 0, 'f', 2));
}

void RPCConsole::updateAlerts(const QString& warnings)
{
    form->label_alerts->setVisible(!warnings.isEmpty());
    form->label_alerts->setText(warnings);
}

void RPCConsole::updateTrafficStats(quint64 totalBytesIn, quint64 totalBytesOut)
{
    form->lblBytesIn->setText(GUIUtil::FormatByteCount(totalBytesIn));
    form->lblBytesOut->setText(GUIUtil::FormatByteCount(totalBytesOut));
}

void RPCConsole::on_tabWidget_currentChanged(int index)
{
    if (form->tabWidget->widget(index) == form->tab_console) form->lineEdit->setFocus(Qt::OtherFocusReason);
}

void RPCConsole::on_openDebugLogfileButton_clicked()
{
    QString error;
    if (GUIUtil::OpenDebugLog(error)) return;
    QMessageBox failed(QMessageBox::Critical, tr("Error"), tr("The debug log could not be opened."), QMessageBox::Ok,
                       this);
    failed.setObjectName("debugLogError");
    // The error is shown as plain text, so characters in it are not taken for markup.
    failed.setTextFormat(Qt::PlainText);
    failed.setInformativeText(error);
    failed.exec();
}

void RPCConsole::on_sldGraphRange_valueChanged(int value)
{
    // One slider step is five minutes: value 6 gives 30 minutes and the text for 1800 seconds.
    form->trafficGraph->setGraphRange(std::chrono::minutes{value * 5});
    form->lblGraphRange->setText(GUIUtil::FormatDurationText(int64_t{value} * 5 * 60));
}

void RPCConsole::resizeEvent(QResizeEvent* event) { QWidget::resizeEvent(event); }

void RPCConsole::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Peer data is refreshed only while the window is visible; hideEvent stops the timer again.
    if (currentClientModel && currentClientModel->peerModel()) currentClientModel->peerModel()->startRefreshTimer();
}

void RPCConsole::hideEvent(QHideEvent* event)
{
    // The column layout is taken here, on hiding, and written to the settings by the destructor.
    peerHeaderState = form->peerWidget->horizontalHeader()->saveState();
    banHeaderState = form->banlistWidget->horizontalHeader()->saveState();
    QWidget::hideEvent(event);
    if (currentClientModel && currentClientModel->peerModel()) currentClientModel->peerModel()->stopRefreshTimer();
}

// Peers tab.

void RPCConsole::setUpPeerTables()
{
    // Connects both tables to their models and builds their context menus. It needs
    // currentClientModel with its peer and ban models, which bindClientModel has checked before
    // the call.
    QTableView* peers{form->peerWidget};
    peers->setModel(currentClientModel->peerSortProxy());
    peers->verticalHeader()->hide();
    peers->setSelectionBehavior(QAbstractItemView::SelectRows);
    peers->setSelectionMode(QAbstractItemView::ExtendedSelection);
    peers->setContextMenuPolicy(Qt::CustomContextMenu);
    // The state fails to restore when none was saved or it does not fit, and the default widths
    // apply.
    if (!peers->horizontalHeader()->restoreState(peerHeaderState)) {
        peers->setColumnWidth(PeerTableModel::Address, 200);
        peers->setColumnWidth(PeerTableModel::UserAgent, 150);
        peers->setColumnWidth(PeerTableModel::Ping, 80);
    }
    peers->horizontalHeader()->setSectionResizeMode(PeerTableModel::Age, QHeaderView::ResizeToContents);
    peers->horizontalHeader()->setStretchLastSection(true);
    peers->setItemDelegateForColumn(PeerTableModel::Peer, new PeerIdViewDelegate(this));

    peerContextMenu = new QMenu(this);
    peerContextMenu->addAction(tr("&Copy address"), this, [this] {
        GUIUtil::CopySelectedColumn(form->peerWidget, PeerTableModel::Address, Qt::DisplayRole);
    });
    peerContextMenu->addSeparator();
    peerContextMenu->addAction(tr("&Disconnect"), this, &RPCConsole::disconnectSelectedNode);
    // Ban lengths in seconds; the year counts 365 days. QT_TR_NOOP only marks the texts for
    // translation, and tr() looks them up when the menu is built.
    const std::pair<const char*, int> bans[]{{QT_TR_NOOP("1 &hour"), 3600},
                                             {QT_TR_NOOP("1 d&ay"), 86400},
                                             {QT_TR_NOOP("1 &week"), 604800},
                                             {QT_TR_NOOP("1 &year"), 31536000}};
    for (const auto& [text, secs] : bans) {
        peerContextMenu->addAction(commonTexts.banForText + " " + tr(text), this,
                                   [this, secs = secs] { banSelectedNode(secs); });
    }
    connect(peers, &QTableView::customContextMenuRequested, this, &RPCConsole::showPeersTableContextMenu);
    // The selection model comes with setModel, so this connection must follow it.
    connect(peers->selectionModel(), &QItemSelectionModel::selectionChanged, this, &RPCConsole::updateDetailWidget);
    // Keeps the details of the selected peer current when the model refreshes its rows.
    connect(currentClientModel->peerModel(), &QAbstractItemModel::dataChanged, this, [this] { updateDetailWidget(); });

    QTableView* bans_view{form->banlistWidget};
    bans_view->setModel(currentClientModel->banModel());
    bans_view->verticalHeader()->hide();
    bans_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    bans_view->setSelectionMode(QAbstractItemView::SingleSelection);
    bans_view->setContextMenuPolicy(Qt::CustomContextMenu);
    if (!bans_view->horizontalHeader()->restoreState(banHeaderState)) {
        bans_view->setColumnWidth(BanTableModel::Subnet, 200);
        bans_view->setColumnWidth(BanTableModel::BannedUntil, 250);
    }
    bans_view->horizontalHeader()->setSectionResizeMode(BanTableModel::Subnet, QHeaderView::ResizeToContents);
    bans_view->horizontalHeader()->setStretchLastSection(true);

    banContextMenu = new QMenu(this);
    banContextMenu->addAction(tr("&Copy IP/Netmask"), this, [this] {
        GUIUtil::CopySelectedColumn(form->banlistWidget, BanTableModel::Subnet, Qt::DisplayRole);
    });
    banContextMenu->addSeparator();
    banContextMenu->addAction(tr("&Unban"), this, &RPCConsole::unbanSelectedNode);
    connect(bans_view, &QTableView::customContextMenuRequested, this, &RPCConsole::showBanTableContextMenu);
    // Selecting a ban ends the peer selection, so the detail panel does not show a peer meanwhile.
    connect(bans_view, &QTableView::clicked, this, &RPCConsole::clearSelectedNode);
    connect(currentClientModel->banModel(), &QAbstractItemModel::layoutChanged, this,
            &RPCConsole::showOrHideBanTableIfRequired);
    showOrHideBanTableIfRequired();
}

void RPCConsole::showPeersTableContextMenu(const QPoint& point)
{
    // The menu opens only over a row, since its actions work on the selected peers.
    if (form->peerWidget->indexAt(point).isValid()) peerContextMenu->exec(QCursor::pos());
}

void RPCConsole::showBanTableContextMenu(const QPoint& point)
{
    if (form->banlistWidget->indexAt(point).isValid()) banContextMenu->exec(QCursor::pos());
}

void RPCConsole::showOrHideBanTableIfRequired()
{
    if (!currentClientModel) return;
    const bool visible{currentClientModel->banModel()->hasBans()};
    form->banlistWidget->setVisible(visible);
    form->banHeading->setVisible(visible);
}

void RPCConsole::clearSelectedNode()
{
    // Before setModel the table has no selection model.
    if (form->peerWidget->selectionModel()) form->peerWidget->selectionModel()->clearSelection();
    // Called directly because selectionChanged is not sent when nothing was selected.
    updateDetailWidget();
}

// A time of 0 means that the event has not happened; without this case the text would give the
// time since 1970.
QString RPCConsole::elapsedOrNever(int64_t now, int64_t time_point) const
{
    return time_point == 0 ? tr("Never") : GUIUtil::FormatDurationText(now - time_point);
}

// Fills the panel for exactly one selected peer. With none or several selected, or without a
// model, the panel is hidden and a hint takes its place.
void RPCConsole::updateDetailWidget()
{
    const QModelIndexList rows{GUIUtil::SelectedRows(form->peerWidget, PeerTableModel::Peer)};
    if (!currentClientModel || !currentClientModel->peerModel() || rows.size() != 1) {
        form->peersTabRightPanel->hide();
        form->peerHeading->setText(tr("Select a peer to view detailed information."));
        return;
    }
    const auto* stats{rows.first().data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()};
    const NodeStatsRecord& c{stats->connection};
    QString heading{QString::fromStdString(c.m_peer_name) + " " + tr("(peer: %1)").arg(c.m_peer_id)};
    if (!c.m_local_addr_text.empty()) heading += "<br />" + tr("via %1").arg(QString::fromStdString(c.m_local_addr_text));
    form->peerHeading->setText(heading);

    QString bandwidth;
    if (c.m_hb_compact_to) bandwidth = commonTexts.toText;
    // Gives "To", "From", "To/From" or, when neither side selected the other, "No".
    if (c.m_hb_compact_from) bandwidth += (bandwidth.isEmpty() ? "" : "/") + commonTexts.fromText;
    form->peerHighBandwidth->setText(bandwidth.isEmpty() ? commonTexts.noText : bandwidth);

    const int64_t now{std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count()};
    form->peerConnTime->setText(GUIUtil::FormatDurationText(now - c.m_connected_time.count()));
    form->peerLastBlock->setText(elapsedOrNever(now, c.m_last_new_block_time.count()));
    form->peerLastTx->setText(elapsedOrNever(now, c.m_last_new_tx_time.count()));
    form->peerLastSend->setText(elapsedOrNever(now, c.m_last_send_time.count()));
    form->peerLastRecv->setText(elapsedOrNever(now, c.m_last_recv_time.count()));
    form->peerBytesSent->setText(GUIUtil::FormatByteCount(c.m_bytes_sent));
    form->peerBytesRecv->setText(GUIUtil::FormatByteCount(c.m_bytes_received));
    form->peerPingTime->setText(GUIUtil::FormatPingText(c.m_last_ping_rtt.count()));
    form->peerMinPing->setText(GUIUtil::FormatPingText(c.m_min_ping_rtt.count()));
    // A version of 0 means that none is known, and the same goes for the mapped AS below.
    form->peerVersion->setText(c.m_peer_version ? QString::number(c.m_peer_version) : commonTexts.notAvailableText);
    form->peerSubversion->setFullText(c.m_user_agent.empty() ? commonTexts.notAvailableText
                                                              : QString::fromStdString(c.m_user_agent));
    form->peerConnectionType->setText(GUIUtil::ConnectionTypeText(c.m_connection_type, /*prepend_direction=*/true));
    form->peerTransportType->setText(QString::fromStdString(TransportTypeName(c.m_transport_type)));
    // The session id row is shown for version 2 transport only.
    const bool v2{c.m_transport_type == TransportProtocolType::V2};
    form->peerSessionIdLabel->setVisible(v2);
    form->peerSessionId->setVisible(v2);
    // In groups of 16 digits, so that the 64 wrap in the narrow panel.
    QString session_id{QString::fromStdString(c.m_session_id_hex)};
    // Works from the end so that earlier positions stay valid: for 64 digits blanks go in at 48,
    // 32 and 16. An empty id starts at -16 and is left alone.
    for (qsizetype i = session_id.size() - 16; i > 0; i -= 16) session_id.insert(i, ' ');
    form->peerSessionId->setText(session_id);
    form->peerNetwork->setText(GUIUtil::NetworkNameText(c.m_network));
    QStringList permissions;
    for (const std::string& name : NetPermissionFlagNames(c.m_permissions)) permissions << QString::fromStdString(name);
    form->peerPermissions->setText(permissions.isEmpty() ? commonTexts.notAvailableText : permissions.join(" & "));
    form->peerMappedAS->setText(c.m_mapped_as ? QString::number(c.m_mapped_as) : commonTexts.notAvailableText);

    if (stats->stateAvailable) {
        const PeerStateStats& s{stats->state};
        form->timeoffset->setText(GUIUtil::FormatSecondsOffset(static_cast<int32_t>(s.time_offset.count())));
        form->peerServices->setText(GUIUtil::ServiceFlagsText(s.their_services));
        // Negative heights stand for a height that is not known.
        form->peerSyncHeight->setText(s.sync_height >= 0 ? QString::number(s.sync_height) : commonTexts.unknownText);
        form->peerCommonHeight->setText(s.common_height >= 0 ? QString::number(s.common_height) : commonTexts.unknownText);
        form->peerPingWait->setText(GUIUtil::FormatPingText(s.ping_wait.count()));
        form->peerAddrRelayEnabled->setText(s.addr_relay_enabled ? commonTexts.yesText : commonTexts.noText);
        form->peerAddrProcessed->setText(QString::number(s.addr_processed));
        form->peerAddrRateLimited->setText(QString::number(s.addr_rate_limited));
        form->peerRelayTxes->setText(s.relay_txs ? commonTexts.yesText : commonTexts.noText);
    }
    form->hidePeersDetailButton->setIcon(iconStyle->TintedIcon(":/icons/remove"));
    form->peersTabRightPanel->show();
}

void RPCConsole::disconnectSelectedNode()
{
    // The list of rows is a copy, so clearing the selection inside the loop does not disturb it.
    const QModelIndexList rows{GUIUtil::SelectedRows(form->peerWidget, PeerTableModel::Peer)};
    for (const QModelIndex& row : rows) {
        const NodeId id{row.data().toLongLong()};
        if (nodeInterface.disconnectPeerById(id)) clearSelectedNode();
    }
}

void RPCConsole::banSelectedNode(int bantime)
{
    if (!currentClientModel) return;
    for (const QModelIndex& row : GUIUtil::SelectedRows(form->peerWidget, PeerTableModel::Peer)) {
        const auto* stats{row.data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()};
        if (!stats) continue;
        // The address is copied, so both calls below use the same value whatever becomes of the
        // row's record.
        const CNetAddr addr{stats->connection.m_addr};
        // The ban comes first, so a peer that reconnects right after the disconnect already meets
        // it.
        nodeInterface.banAddress(addr, bantime);
        nodeInterface.disconnectPeerByAddress(addr);
    }
    clearSelectedNode();
    // The ban table is refreshed explicitly so that the new entries show up.
    currentClientModel->banModel()->refresh();
}

void RPCConsole::unbanSelectedNode()
{
    if (!currentClientModel) return;
    bool lifted{false};
    for (const QModelIndex& row : GUIUtil::SelectedRows(form->banlistWidget, BanTableModel::Subnet)) {
        // The call stands on the right of |=, so it runs for each row even after one has
        // succeeded.
        lifted |= currentClientModel->banModel()->liftBanAt(row);
    }
    if (lifted) currentClientModel->banModel()->refresh();
}
