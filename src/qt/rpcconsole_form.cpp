/*
 * Builds the widget tree of the node window: an alert strip above tabs for node information,
 * console, traffic and peers. setupUi creates the tab widget first; then each tab function fills
 * one page, keeps the widgets needed later in the form's members and hands the page to the tab
 * widget. Small helpers give labels, buttons, tables and legend lines a common look and an object
 * name. Those names matter, because setupUi ends by connecting the window's slots by name. The
 * peers tab also measures sample texts to find the least width at which a peer's details fit.
 */
#include <qt/rpcconsole_form.h>

#include <net.h>
#include <net_permissions.h>
#include <net_settings.h>
#include <qt/guiutil.h>
#include <qt/rpcconsole.h>
#include <qt/trafficgraphwidget.h>

#include <algorithm>

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The object name is what findChild and style sheets look for; setupInformationTab fetches one
// caption back that way.
QLabel* NamedLabel(QWidget* parent, const char* name, const QString& text)
{
    auto* label{new QLabel(text, parent)};
    label->setObjectName(name);
    return label;
}

//! A value label: selectable plain text that starts as "N/A".
template <typename Label = QLabel>
Label* ValueLabel(QWidget* parent, const char* name)
{
    // A free function has no tr() of its own, so the translation context is spelled out.
    // fitDetailPanel puts the same text back after measuring, so the two must stay alike.
    auto* label{new Label(QCoreApplication::translate("RPCConsole", "N/A"), parent)};
    label->setObjectName(name);
    label->setCursor(Qt::IBeamCursor);
    // QLabel guesses the format by default and would render a value containing HTML tags as
    // formatted text; here the tags show as typed.
    label->setTextFormat(Qt::PlainText);
    // The selection flags also let the label take focus on a click, which it needs in order to
    // receive the copy key.
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard |
                                   Qt::TextSelectableByMouse);
    return label;
}

// Starts from the label's own font and changes just the weight, so a heading keeps the family and
// size of the captions around it.
QLabel* Heading(QWidget* parent, const char* name, const QString& text)
{
    auto* label{NamedLabel(parent, name, text)};
    QFont font{label->font()};
    font.setWeight(QFont::Bold);
    label->setFont(font);
    return label;
}

// icon is a Qt resource path such as ":/icons/remove". The hide button of the peers tab is built
// by hand with the same icon size, so a change of size here has to be repeated there.
QToolButton* ToolButton(QWidget* parent, const char* name, const QString& tip, const char* icon)
{
    auto* button{new QToolButton(parent)};
    button->setObjectName(name);
    button->setToolTip(tip);
    button->setIcon(QIcon(icon));
    button->setIconSize(QSize(22, 22));
    return button;
}

// The fixed size policy keeps the line at its small size hint, at least 10 pixels wide, instead of
// letting it stretch across the grid cell.
QFrame* LegendLine(QWidget* parent, const char* name, const QColor& color)
{
    auto* line{new QFrame(parent)};
    line->setObjectName(name);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setMinimumWidth(10);
    line->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QPalette palette{line->palette()};
    // A sunken frame line is drawn from shades of the palette, not from one pen colour. Giving
    // these roles the same colour makes the line uniform; a role left out could show through in
    // the theme's grey.
    for (auto role : {QPalette::Light, QPalette::Dark, QPalette::Mid, QPalette::WindowText}) {
        palette.setColor(role, color);
    }
    line->setPalette(palette);
    return line;
}

// The view is returned without a model. Sorting is already switched on, so a click on a column
// header sorts whatever model is set later.
QTableView* TableView(QWidget* parent, const char* name)
{
    auto* view{new QTableView(parent)};
    view->setObjectName(name);
    // Tab moves the focus on to the next widget instead of walking through the table cell by cell.
    view->setTabKeyNavigation(false);
    view->setAlternatingRowColors(true);
    view->setSortingEnabled(true);
    view->horizontalHeader()->setHighlightSections(false);
    return view;
}

} // namespace

// Call it once per window: it installs the window's layout, and a widget takes only one. The
// widgets end up as direct or indirect children of window, which deletes them, so the form's
// pointers are valid only while the window lives.
void RPCConsoleForm::setupUi(QWidget* window)
{
    window->setObjectName("RPCConsole");
    window->resize(740, 430);
    window->setWindowTitle(tr("Node window"));
    auto* layout{new QVBoxLayout(window)};
    layout->setObjectName("verticalLayout_2");

    label_alerts = new QLabel(window);
    label_alerts->setObjectName("label_alerts");
    // Hidden explicitly, so showing the window does not show the strip; it takes no room until a
    // warning makes it visible.
    label_alerts->setVisible(false);
    // Background and text colour are both fixed, so the text stays dark on a light strip even
    // under a dark theme.
    label_alerts->setStyleSheet("QLabel { background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop:0 "
                                "#F0D0A0, stop:1 #F8D488); color:#000000; }");
    label_alerts->setWordWrap(true);
    label_alerts->setMargin(3);
    label_alerts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label_alerts);

    tabWidget = new QTabWidget(window);
    tabWidget->setObjectName("tabWidget");
    layout->addWidget(tabWidget);

    // The order of these calls decides the tab indexes, and RPCConsole::TabTypes has to match
    // them: Information 0, Console 1, NetworkTraffic 2, Peers 3. A tab inserted in between shifts
    // the ones after it, so the enum must change too. tabWidget must exist first, since each call
    // adds its page to it.
    setupInformationTab();
    setupConsoleTab();
    setupTrafficTab();
    setupPeersTab();
    // Done before the slots are connected, so on_tabWidget_currentChanged does not run while the
    // window is still being set up.
    tabWidget->setCurrentIndex(0);
    // Searches the children at any depth and ties a slot to a child by name:
    // on_lineEdit_returnPressed goes to the returnPressed signal of the object called "lineEdit".
    // It sees only children that exist by now, so it stays last. Renaming such an object still
    // compiles but loses the connection.
    QMetaObject::connectSlotsByName(window);
}

// Lays the page out as a grid: captions in column 0, values in column 1, the debug log button in
// column 2. row is the next free line, so the order of the calls is the order on the screen.
void RPCConsoleForm::setupInformationTab()
{
    // Created without a parent; addTab at the end gives the page to the tab widget, which then
    // owns it. The other tabs work the same way.
    tab_info = new QWidget;
    tab_info->setObjectName("tab_info");
    auto* grid{new QGridLayout(tab_info)};
    grid->setObjectName("gridLayout");
    grid->setHorizontalSpacing(12);
    grid->setColumnStretch(1, 1);
    int row{0};
    // value refers to the form's own member, so one call creates the label, stores it for the
    // window and moves on to the next line. Headings go through addWidget directly and have to
    // advance row themselves.
    auto add_row = [&](const char* name, const QString& text, QLabel*& value, const char* value_name) {
        grid->addWidget(NamedLabel(tab_info, name, text), row, 0);
        value = ValueLabel(tab_info, value_name);
        grid->addWidget(value, row, 1);
        ++row;
    };
    grid->addWidget(Heading(tab_info, "label_9", tr("General")), row++, 0);
    add_row("label_6", tr("Client version"), clientVersion, "clientVersion");
    add_row("labelClientUserAgent", tr("User Agent"), clientUserAgent, "clientUserAgent");
    // add_row hands back the value but not its caption, so the caption is looked up by name. The
    // indent sets it off as a detail of the client version above.
    tab_info->findChild<QLabel*>("labelClientUserAgent")->setIndent(10);
    add_row("label_12", tr("Datadir"), dataDir, "dataDir");
    dataDir->setWordWrap(true);
    // The tool tip is stored with its %1 unfilled, as are those of blocksDir and the debug log
    // button; the text has to be completed with arg() before users see it.
    dataDir->setToolTip(tr("To specify a non-default location of the data directory use the '%1' option."));
    add_row("label_11", tr("Blocksdir"), blocksDir, "blocksDir");
    blocksDir->setWordWrap(true);
    blocksDir->setToolTip(tr("To specify a non-default location of the blocks directory use the '%1' option."));
    add_row("label_13", tr("Startup time"), startupTime, "startupTime");
    grid->addWidget(Heading(tab_info, "labelNetwork", tr("Network")), row++, 0);
    add_row("label_8", tr("Name"), networkName, "networkName");
    add_row("label_7", tr("Number of connections"), numberOfConnections, "numberOfConnections");
    add_row("label_14", tr("Local Addresses"), localAddresses, "localAddresses");
    localAddresses->setWordWrap(true);
    localAddresses->setToolTip(
        tr("Network addresses that your Quendal node is currently using to communicate with other nodes."));
    grid->addWidget(Heading(tab_info, "label_10", tr("Block chain")), row++, 0);
    add_row("label_3", tr("Current block height"), numberOfBlocks, "numberOfBlocks");
    add_row("labelLastBlockTime", tr("Last block time"), lastBlockTime, "lastBlockTime");
    grid->addWidget(Heading(tab_info, "labelMempoolTitle", tr("Memory Pool")), row++, 0);
    add_row("labelNumberOfTransactions", tr("Current number of transactions"), mempoolNumberTxs, "mempoolNumberTxs");
    add_row("labelMemoryUsage", tr("Memory usage"), mempoolSize, "mempoolSize");
    // The expanding spacer in the last line takes up spare height, so the rows above stay close
    // together when the window grows.
    grid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), row, 0);

    auto* debug{new QVBoxLayout};
    debug->setObjectName("verticalLayoutDebugButton");
    debug->setSpacing(3);
    // Pushes the caption and the button to the bottom of the cells they span.
    debug->addItem(new QSpacerItem(10, 5, QSizePolicy::Minimum, QSizePolicy::Expanding));
    labelDebugLogfile = NamedLabel(tab_info, "labelDebugLogfile", tr("Debug log file"));
    debug->addWidget(labelDebugLogfile);
    openDebugLogfileButton = new QPushButton(tr("&Open"), tab_info);
    openDebugLogfileButton->setObjectName("openDebugLogfileButton");
    openDebugLogfileButton->setAutoDefault(false);
    openDebugLogfileButton->setToolTip(tr("Open the %1 debug log file from the current data directory. This can "
                                          "take a few seconds for large log files."));
    debug->addWidget(openDebugLogfileButton);
    grid->addLayout(debug, 13, 2, 3, 1);
    tabWidget->addTab(tab_info, tr("&Information"));
}

// Stacks the tool row, the message view and the prompt. Of the widgets made here only lineEdit has
// a slot that is connected by its name; the buttons and the wallet selector need explicit
// connections.
void RPCConsoleForm::setupConsoleTab()
{
    tab_console = new QWidget;
    tab_console->setObjectName("tab_console");
    auto* layout{new QVBoxLayout(tab_console)};
    layout->setObjectName("verticalLayout_3");
    layout->setSpacing(3);
    // A negative margin means the style's default, so only the bottom margin is really set, to 5
    // pixels.
    layout->setContentsMargins(-1, -1, -1, 5);

    auto* tools{new QHBoxLayout};
    tools->setObjectName("horizontalLayout");
    tools->setSpacing(4);
    WalletSelectorLabel = NamedLabel(tab_console, "WalletSelectorLabel", tr("Wallet: "));
    WalletSelector = new QComboBox(tab_console);
    WalletSelector->setObjectName("WalletSelector");
    // The box is resized whenever its entries change, so a longer wallet name added later is not
    // cut off.
    WalletSelector->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The first entry stands for no wallet. Its data is an invalid QVariant, which converts to a
    // null pointer when read as a wallet model.
    WalletSelector->addItem(tr("(none)"), QVariant{});
    tools->addWidget(WalletSelectorLabel);
    tools->addWidget(WalletSelector);
    tools->addStretch();
    fontSmallerButton = ToolButton(tab_console, "fontSmallerButton", tr("Decrease font size"), ":/icons/fontsmaller");
    fontBiggerButton = ToolButton(tab_console, "fontBiggerButton", tr("Increase font size"), ":/icons/fontbigger");
    clearButton = ToolButton(tab_console, "clearButton", tr("Clear console"), ":/icons/remove");
    // A button's shortcut works only while the button is visible, so Ctrl+L clears the console
    // only when this tab is open.
    clearButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+L")));
    clearButton->setLayoutDirection(Qt::LeftToRight);
    tools->addWidget(fontSmallerButton);
    tools->addWidget(fontBiggerButton);
    tools->addWidget(clearButton);
    layout->addLayout(tools);

    messagesWidget = new PlainCopyTextEdit(tab_console);
    messagesWidget->setObjectName("messagesWidget");
    // Read-only still allows selecting and copying; PlainCopyTextEdit then decides what reaches
    // the clipboard.
    messagesWidget->setReadOnly(true);
    messagesWidget->setMinimumHeight(100);
    messagesWidget->setProperty("tabKeyNavigation", false);
    messagesWidget->setProperty("columnCount", 2);
    layout->addWidget(messagesWidget);

    auto* prompt{new QHBoxLayout};
    prompt->setObjectName("horizontalLayoutPrompt");
    promptIcon = new QPushButton(tab_console);
    promptIcon->setObjectName("promptIcon");
    // The button serves as a picture in front of the input line; disabled, it takes neither clicks
    // nor focus.
    promptIcon->setEnabled(false);
    promptIcon->setFlat(true);
    promptIcon->setAutoDefault(false);
    promptIcon->setMaximumSize(16, 24);
    promptIcon->setIcon(QIcon(":/icons/prompticon"));
    promptIcon->setIconSize(QSize(14, 14));
    lineEdit = new QLineEdit(tab_console);
    lineEdit->setObjectName("lineEdit");
    // Input starts out disabled, because no executor exists to run a command until the window is
    // bound to a client model.
    lineEdit->setEnabled(false);
    prompt->addWidget(promptIcon);
    prompt->addWidget(lineEdit);
    layout->addLayout(prompt);
    tabWidget->addTab(tab_console, tr("&Console"));
}

// Puts the graph with its range controls on the left and the totals on the right. The graph's
// expanding size policy gives it the spare room.
void RPCConsoleForm::setupTrafficTab()
{
    tab_nettraffic = new QWidget;
    tab_nettraffic->setObjectName("tab_nettraffic");
    auto* columns{new QHBoxLayout(tab_nettraffic)};
    columns->setObjectName("horizontalLayout_3");

    auto* left{new QVBoxLayout};
    left->setObjectName("verticalLayout_4");
    trafficGraph = new TrafficGraphWidget(tab_nettraffic);
    trafficGraph->setObjectName("trafficGraph");
    trafficGraph->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    left->addWidget(trafficGraph);
    auto* range_row{new QHBoxLayout};
    range_row->setObjectName("horizontalLayout_2");
    sldGraphRange = new QSlider(Qt::Horizontal, tab_nettraffic);
    sldGraphRange->setObjectName("sldGraphRange");
    sldGraphRange->setRange(1, 288);
    sldGraphRange->setPageStep(12);
    // Set before the slots are connected, so on_sldGraphRange_valueChanged does not run for this
    // start value. lblGraphRange is also created empty, so the window has to set the first range
    // and its text itself.
    sldGraphRange->setValue(6);
    lblGraphRange = new QLabel(tab_nettraffic);
    lblGraphRange->setObjectName("lblGraphRange");
    lblGraphRange->setMinimumWidth(100);
    lblGraphRange->setAlignment(Qt::AlignCenter);
    btnClearTrafficGraph = new QPushButton(tr("&Reset"), tab_nettraffic);
    btnClearTrafficGraph->setObjectName("btnClearTrafficGraph");
    btnClearTrafficGraph->setAutoDefault(false);
    range_row->addWidget(sldGraphRange);
    range_row->addWidget(lblGraphRange);
    range_row->addWidget(btnClearTrafficGraph);
    left->addLayout(range_row);
    columns->addLayout(left);

    auto* right{new QVBoxLayout};
    right->setObjectName("verticalLayout");
    groupBox = new QGroupBox(tr("Totals"), tab_nettraffic);
    groupBox->setObjectName("groupBox");
    auto* totals{new QGridLayout(groupBox)};
    // Green belongs to the received total and red to the sent one: each line shares a grid row
    // with its caption and number below.
    line = LegendLine(groupBox, "line", QColor(0, 255, 0));
    line_2 = LegendLine(groupBox, "line_2", QColor(255, 0, 0));
    lblBytesIn = new QLabel(groupBox);
    lblBytesIn->setObjectName("lblBytesIn");
    lblBytesOut = new QLabel(groupBox);
    lblBytesOut->setObjectName("lblBytesOut");
    // Right alignment keeps the ends of the two totals under each other while their lengths
    // change.
    for (QLabel* total : {lblBytesIn, lblBytesOut}) {
        total->setMinimumWidth(50);
        total->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    totals->addWidget(line, 0, 0);
    totals->addWidget(NamedLabel(groupBox, "label_16", tr("Received")), 0, 1);
    totals->addWidget(lblBytesIn, 0, 2);
    totals->addWidget(line_2, 1, 0);
    totals->addWidget(NamedLabel(groupBox, "label_17", tr("Sent")), 1, 1);
    totals->addWidget(lblBytesOut, 1, 2);
    totals->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 2, 0);
    right->addWidget(groupBox);
    columns->addLayout(right);
    tabWidget->addTab(tab_nettraffic, tr("&Network Traffic"));
}

// The peer table stands above the ban table on the left, the details of one peer on the right. The
// right side depends on its order: fill the grid, put it in the scroll area, measure it, then
// raise the panel's minimum width to the result.
void RPCConsoleForm::setupPeersTab()
{
    tab_peers = new QWidget;
    tab_peers->setObjectName("tab_peers");
    auto* layout{new QVBoxLayout(tab_peers)};
    layout->setObjectName("verticalLayout_6");
    splitter = new QSplitter(Qt::Horizontal, tab_peers);
    splitter->setObjectName("splitter");
    // Dragging the handle stops at the minimum widths of the two sides and cannot fold one away.
    splitter->setChildrenCollapsible(false);
    layout->addWidget(splitter);

    // A widget created with the splitter as parent is inserted into it at once, so creation order
    // is screen order: this side first, peersTabRightPanel second.
    auto* left{new QWidget(splitter)};
    left->setObjectName("widget_1");
    left->setMinimumWidth(400);
    auto* left_layout{new QVBoxLayout(left)};
    left_layout->setObjectName("verticalLayout_7");
    peerWidget = TableView(left, "peerWidget");
    peerWidget->setTextElideMode(Qt::ElideMiddle);
    peerWidget->setWordWrap(false);
    banHeading = NamedLabel(left, "banHeading", tr("Banned peers"));
    banHeading->setFixedHeight(32);
    QFont heading_font{banHeading->font()};
    heading_font.setPointSize(12);
    banHeading->setFont(heading_font);
    banHeading->setCursor(Qt::IBeamCursor);
    banHeading->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    banHeading->setWordWrap(true);
    banHeading->setTextInteractionFlags(Qt::NoTextInteraction);
    banlistWidget = TableView(left, "banlistWidget");
    left_layout->addWidget(peerWidget);
    left_layout->addWidget(banHeading);
    left_layout->addWidget(banlistWidget);

    peersTabRightPanel = new QWidget(splitter);
    peersTabRightPanel->setObjectName("peersTabRightPanel");
    peersTabRightPanel->setMinimumWidth(300);
    auto* right{new QVBoxLayout(peersTabRightPanel)};
    right->setObjectName("verticalLayout_8");
    auto* heading_row{new QHBoxLayout};
    heading_row->setObjectName("horizontalLayout_8");
    heading_row->setContentsMargins(-1, 0, -1, 0);
    peerHeading = NamedLabel(peersTabRightPanel, "peerHeading", tr("Select a peer to view detailed information."));
    peerHeading->setMinimumHeight(32);
    QFont peer_font{peerHeading->font()};
    peer_font.setPointSize(10);
    peerHeading->setFont(peer_font);
    peerHeading->setCursor(Qt::IBeamCursor);
    peerHeading->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    peerHeading->setWordWrap(true);
    peerHeading->setTextFormat(Qt::AutoText);
    peerHeading->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    // A holder of fixed size keeps the button's place in the row, so the heading does not move
    // when the button itself is hidden.
    auto* hide{new QWidget(peersTabRightPanel)};
    hide->setObjectName("hidePeersDetail");
    hide->setFixedSize(32, 32);
    hidePeersDetailButton = new QToolButton(hide);
    hidePeersDetailButton->setObjectName("hidePeersDetailButton");
    hidePeersDetailButton->setMinimumSize(32, 32);
    hidePeersDetailButton->setBaseSize(32, 32);
    hidePeersDetailButton->setToolTip(tr("Hide Peers Detail"));
    // This key passes through tr(), so a translation may change it, unlike the fixed Ctrl+L of the
    // console.
    hidePeersDetailButton->setShortcut(QKeySequence(tr("Ctrl+X")));
    hidePeersDetailButton->setIcon(QIcon(":/icons/remove"));
    hidePeersDetailButton->setIconSize(QSize(22, 22));
    heading_row->addWidget(peerHeading);
    heading_row->addWidget(hide);
    right->addLayout(heading_row);

    scrollArea = new QScrollArea(peersTabRightPanel);
    scrollArea->setObjectName("scrollArea");
    // Lets the details follow the width of the scroll area; otherwise they would keep their own
    // size and the values would gain nothing from a wider panel.
    scrollArea->setWidgetResizable(true);
    detailWidget = new QWidget;
    detailWidget->setObjectName("detailWidget");
    detailWidget->setGeometry(0, 0, 300, 426);
    auto* grid{new QGridLayout(detailWidget)};
    grid->setObjectName("gridLayout_2");
    grid->setColumnStretch(1, 1);
    setupDetailGrid(grid);
    // The scroll area takes ownership of detailWidget here. The layout is already installed, as
    // QScrollArea requires for the widget to become visible.
    scrollArea->setWidget(detailWidget);
    // Sets the scroll area's minimum width, which the layout's minimum size below takes in, so it
    // has to run before that size is read.
    fitDetailPanel(grid);
    right->addWidget(scrollArea);
    // Its own minimum width would otherwise win over what the values need.
    peersTabRightPanel->setMinimumWidth(std::max(peersTabRightPanel->minimumWidth(), right->minimumSize().width()));
    tabWidget->addTab(tab_peers, tr("&Peers"));
}

// Fills the grid with one caption and one value per row, in display order. Values that wrap and
// may hold long words also belong in the list of samples in fitDetailPanel, or the panel may be
// too narrow for them.
void RPCConsoleForm::setupDetailGrid(QGridLayout* grid)
{
    QWidget* parent{detailWidget};
    int row{0};
    // Label is deduced from the pointer passed as value, so the type of the form's member decides
    // whether the row gets a plain QLabel or a subclass such as ElidedLabel. The caption is
    // returned for the rows that need it later; the other calls ignore it.
    auto add = [&]<typename Label>(const char* label_name, const QString& text, const QString& tip, Label*& value,
                                   const char* value_name) -> QLabel* {
        QLabel* label{NamedLabel(parent, label_name, text)};
        if (!tip.isEmpty()) label->setToolTip(tip);
        value = ValueLabel<Label>(parent, value_name);
        grid->addWidget(label, row, 0);
        grid->addWidget(value, row, 1);
        ++row;
        return label;
    };
    add("label_30", tr("Permissions"), {}, peerPermissions, "peerPermissions");
    peerPermissions->setWordWrap(true);
    // The caption is kept along with the value because its tool tip is a template: %1 is still to
    // be filled in. The transport and high bandwidth rows do the same.
    peerConnectionTypeLabel = add("peerConnectionTypeLabel", tr("Direction/Type"),
                                  tr("The direction and type of peer connection: %1"), peerConnectionType,
                                  "peerConnectionType");
    peerConnectionType->setWordWrap(true);
    peerTransportTypeLabel = add("peerTransportTypeLabel", tr("Transport"), tr("The transport layer version: %1"),
                                 peerTransportType, "peerTransportType");
    peerSessionIdLabel = add("peerSessionIdLabel", tr("Session ID"), tr("The BIP324 session ID string in hex."),
                             peerSessionId, "peerSessionId");
    // Wrapping works between words only, so the ID has to be written in groups separated by
    // spaces; 64 digits in one run would force the panel to their full width.
    peerSessionId->setWordWrap(true);
    add("peerNetworkLabel", tr("Network"),
        tr("The network protocol this peer is connected through: IPv4, IPv6, Onion, I2P, or CJDNS."), peerNetwork,
        "peerNetwork");
    add("label_21", tr("Version"), {}, peerVersion, "peerVersion");
    add("label_28", tr("User Agent"), {}, peerSubversion, "peerSubversion");
    add("label_4", tr("Services"), {}, peerServices, "peerServices");
    peerServices->setWordWrap(true);
    add("peerRelayTxesLabel", tr("Transaction Relay"), tr("Whether we relay transactions to this peer."),
        peerRelayTxes, "peerRelayTxes");
    peerHighBandwidthLabel = add("peerHighBandwidthLabel", tr("High Bandwidth"),
                                 tr("High bandwidth BIP152 compact block relay: %1"), peerHighBandwidth,
                                 "peerHighBandwidth");
    add("label_27", tr("Synced Headers"), {}, peerSyncHeight, "peerSyncHeight");
    add("label_25", tr("Synced Blocks"), {}, peerCommonHeight, "peerCommonHeight");
    add("label_22", tr("Connection Time"), {}, peerConnTime, "peerConnTime");
    add("peerLastBlockLabel", tr("Last Block"),
        tr("Elapsed time since a novel block passing initial validity checks was received from this peer."),
        peerLastBlock, "peerLastBlock");
    add("peerLastTxLabel", tr("Last Transaction"),
        tr("Elapsed time since a novel transaction accepted into our mempool was received from this peer."),
        peerLastTx, "peerLastTx");
    add("label_15", tr("Last Send"), {}, peerLastSend, "peerLastSend");
    add("label_19", tr("Last Receive"), {}, peerLastRecv, "peerLastRecv");
    add("label_18", tr("Sent"), {}, peerBytesSent, "peerBytesSent");
    add("label_20", tr("Received"), {}, peerBytesRecv, "peerBytesRecv");
    add("label_26", tr("Ping Time"), {}, peerPingTime, "peerPingTime");
    add("peerPingWaitLabel", tr("Ping Wait"), tr("The duration of a currently outstanding ping."), peerPingWait,
        "peerPingWait");
    add("peerMinPingLabel", tr("Min Ping"), {}, peerMinPing, "peerMinPing");
    add("label_timeoffset", tr("Time Offset"), {}, timeoffset, "timeoffset");
    add("peerMappedASLabel", tr("Mapped AS"), tr("The mapped Autonomous System used for diversifying peer selection."),
        peerMappedAS, "peerMappedAS");
    add("peerAddrRelayEnabledLabel", tr("Address Relay"), tr("Whether we relay addresses to this peer."),
        peerAddrRelayEnabled, "peerAddrRelayEnabled");
    add("peerAddrProcessedLabel", tr("Addresses Processed"),
        tr("The total number of addresses received from this peer that were processed (excludes addresses that "
           "were dropped due to rate-limiting)."),
        peerAddrProcessed, "peerAddrProcessed");
    add("peerAddrRateLimitedLabel", tr("Addresses Rate-Limited"),
        tr("The total number of addresses received from this peer that were dropped (not processed) due to "
           "rate-limiting."),
        peerAddrRateLimited, "peerAddrRateLimited");
    // The calls above fill rows 0 to 26, so the spacer goes into row 27. This number is not
    // counted along: one more add() would use row 27 itself, and the spacer would have to move to
    // 28.
    grid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 27, 0);
}

void RPCConsoleForm::fitDetailPanel(QGridLayout* grid)
{
    // The values wrap between words, and the panel is as wide as the widest
    // word the node itself writes there: a group of the session ID, a
    // service, a permission or a connection type. The one value the peer
    // chooses, its user agent, is elided to the room left.
    const QFontMetrics metrics{peerSessionId->fontMetrics()};
    // In a proportional font hex digits differ in width, so a group is measured with the widest
    // one repeated. If "d" takes 8 pixels and "0" takes 7, a group of 16 counts as 128 pixels,
    // enough for any real group.
    QChar widest_digit{'0'};
    for (const QChar c : QStringLiteral("0123456789abcdef")) {
        if (metrics.horizontalAdvance(c) > metrics.horizontalAdvance(widest_digit)) widest_digit = c;
    }
    const QString group{16, widest_digit};
    QStringList permissions, types;
    // Names are taken from the All mask instead of a list kept here. The connection types below
    // are listed by hand, so a type added to the enum has to be added there to be measured.
    for (const std::string& name : NetPermissionFlagNames(NetPermissionFlags::All)) permissions << QString::fromStdString(name);
    for (const ConnectionType type : {ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL,
                                      ConnectionType::FEELER, ConnectionType::BLOCK_RELAY, ConnectionType::ADDR_FETCH,
                                      ConnectionType::PRIVATE_BROADCAST}) {
        types << GUIUtil::ConnectionTypeText(type, /*prepend_direction=*/true);
    }
    // Each sample holds the words its label may show, joined by spaces so that they can wrap. A
    // wrapping QLabel reports its widest word as minimum width, so four groups of 16 digits need
    // the width of one group, not of all 64 digits.
    const std::vector<std::pair<QLabel*, QString>> widest{
        {peerSessionId, QStringList{group, group, group, group}.join(' ')},
        {peerServices, GUIUtil::ServiceFlagsText(NODE_NETWORK | NODE_BLOOM | NODE_WITNESS | NODE_COMPACT_FILTERS |
                                                 NODE_NETWORK_LIMITED | NODE_P2P_V2)},
        {peerPermissions, permissions.join(" & ")},
        {peerConnectionType, types.join(' ')},
    };
    // The samples go into the real labels, so the grid measures them with the real fonts, captions
    // and spacing. They are replaced before control returns to the event loop, so they are not
    // painted.
    for (const auto& [label, text] : widest) label->setText(text);
    // The layout caches its sizes; without this, minimumSize() could still answer for the "N/A"
    // texts. The second call below discards the sample sizes in the same way.
    grid->invalidate();
    const int content{grid->minimumSize().width()};
    for (const auto& [label, text] : widest) label->setText(QCoreApplication::translate("RPCConsole", "N/A"));
    grid->invalidate();
    // Room for the vertical scroll bar is reserved even while it is hidden; otherwise its
    // appearance would narrow the view and bring up a horizontal bar as well.
    const int vertical_bar{scrollArea->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scrollArea)};
    // With a content width of 350, a frame of 1 pixel on each side and a bar of 14, the minimum is
    // 350 + 2 + 14 = 366.
    scrollArea->setMinimumWidth(content + 2 * scrollArea->frameWidth() + vertical_bar);
}
