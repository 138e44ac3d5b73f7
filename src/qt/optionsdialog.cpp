/*
 * Builds the tabbed settings dialog and moves values between its widgets and an OptionsModel
 * through a QDataWidgetMapper that submits only on OK. The constructor creates the form and then
 * wires validators and slots; attachOptionsModel later maps and loads the widgets, applies what
 * the command line sets and only then connects the restart warnings. The money font is not mapped
 * and is loaded and stored by hand. Restart and proxy messages share one status label, and the
 * proxy checks decide whether OK is enabled.
 */
#include <qt/optionsdialog.h>

#include <common/args.h>
#include <common/clientversion.h>
#include <interfaces/node.h>
#include <netbase.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/quendalunits.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <util/strencodings.h>

#include <QCheckBox>
#include <QDataWidgetMapper>
#include <QDir>
#include <QFontDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <limits>

using namespace std::chrono_literals;

namespace {

constexpr int MAX_INT{std::numeric_limits<int>::max()};
const QString RED_LABEL{"QLabel { color: red; }"};

// Returns the widget with its own type, so it can be created and named in one expression. The
// names matter beyond styling: connectSlotsByName ties slots such as on_okButton_clicked to them,
// and showTab finds pages by them.
template <typename W>
W* Named(W* widget, const char* name)
{
    widget->setObjectName(name);
    return widget;
}

// The box has no parent yet; the layout it is added to gives it one.
QCheckBox* Check(const QString& text, const char* name, const QString& tip = {})
{
    auto* box{Named(new QCheckBox(text), name)};
    box->setToolTip(tip);
    return box;
}

// Shared by every options dialog of the process, so that a cancelled font
// dialog returns to the last real choice.
int g_font_index{-1};

// Makes the entry for choice the current one, adding it if the list has none, and returns its
// index. The "Custom…" entry carries no data and so never matches.
int SelectFontChoice(QComboBox* combo, const OptionsModel::FontChoice& choice)
{
    int index{-1};
    for (int i = combo->count() - 1; i >= 0; --i) {
        const QVariant data{combo->itemData(i)};
        if (data.canConvert<OptionsModel::FontChoice>() && data.value<OptionsModel::FontChoice>() == choice) {
            index = i;
            break;
        }
    }
    if (index == -1) {
        // Inserting at the front shifts the current index, which would run the change handler for
        // a mere shift. The blocker ends with this block, so setCurrentIndex below does reach the
        // handler.
        const QSignalBlocker blocker{combo};
        // New fonts go to the front: with three entries at 0 to 2, the added one becomes 0 and the
        // others move to 1 to 3.
        combo->insertItem(0, OptionsModel::fontForChoice(choice).family(), QVariant::fromValue(choice));
        index = 0;
    }
    combo->setCurrentIndex(index);
    return index;
}

// Adds two fixed choices and a "Custom…" entry that opens a font dialog, and keeps the preview
// label in the chosen font.
void FillFontChoices(QComboBox* combo, QLabel* preview)
{
    combo->addItem(QObject::tr("Embedded \"%1\"").arg(GUIUtil::MonospaceFont(true).family()),
                   QVariant::fromValue(OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::Embedded}));
    combo->addItem(QObject::tr("Default system font \"%1\"").arg(GUIUtil::MonospaceFont(false).family()),
                   QVariant::fromValue(OptionsModel::UseBestSystemFont));
    combo->addItem(QObject::tr("Custom…"));
    // Runs for the user's choices and for changes made by code. It can nest: selecting a font
    // inside it runs it again for the new index, which sets the same font and index.
    const auto on_change = [combo, preview](int index) {
        const QVariant data{combo->itemData(index)};
        QFont font;
        // An entry without a font choice is "Custom…", which asks the user for a font.
        if (data.canConvert<OptionsModel::FontChoice>()) {
            font = OptionsModel::fontForChoice(data.value<OptionsModel::FontChoice>());
        } else {
            bool ok{false};
            font = QFontDialog::getFont(&ok, GUIUtil::MonospaceFont(false), combo->parentWidget());
            if (!ok) {
                // A cancelled dialog goes back to the last font entry, so "Custom…" does not stay
                // selected.
                combo->setCurrentIndex(g_font_index);
                return;
            }
            index = SelectFontChoice(combo, font);
        }
        preview->setFont(font);
        g_font_index = index;
    };
    QObject::connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), combo, on_change);
    // The entries were added before the connection, so the first preview and index have to be set
    // by this direct call.
    on_change(combo->currentIndex());
}

} // namespace

ProxyAddressValidator::ProxyAddressValidator(QObject* parent) : QValidator(parent) {}

QValidator::State ProxyAddressValidator::validate(QString& input, int&) const
{
    uint16_t port{0};
    std::string host;
    // The port has a field of its own.
    if (!SplitHostAndPort(input.toStdString(), port, host) || port != 0) return QValidator::Invalid;
    // The port here only completes the address so that a proxy can be formed and tested; the port
    // field is checked in updateProxyValidationState.
    const CService service{ParseNumericService(host, 9050)};
    const Proxy proxy{service, /*stream_isolation=*/true};
    return proxy.IsValid() ? QValidator::Acceptable : QValidator::Invalid;
}

// buildForm has to run first, since the rest works on its widgets. The model comes later through
// attachOptionsModel.
OptionsDialog::OptionsDialog(QWidget* parent, bool enable_wallet)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowCloseButtonHint)
{
    setObjectName("OptionsDialog");
    buildForm(enable_wallet);
    m_mapper = new QDataWidgetMapper(this);
    // Edits stay in the widgets until submit() is called, so Cancel needs to undo nothing.
    m_mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    // With vertical orientation each mapped section is a row of the model, so an option's number
    // is its row.
    m_mapper->setOrientation(Qt::Vertical);
    auto* delegate{new GUIUtil::ItemDelegate(m_mapper)};
    // Esc pressed in a mapped field goes to the delegate, which reports it here so that it still
    // cancels the dialog.
    connect(delegate, &GUIUtil::ItemDelegate::keyEscapePressed, this, &OptionsDialog::reject);
    m_mapper->setItemDelegate(delegate);

    m_proxy_ip->setAcceptanceValidator(new ProxyAddressValidator(this));
    m_proxy_ip_tor->setAcceptanceValidator(new ProxyAddressValidator(this));
    connect(m_proxy_ip, &QValidatedLineEdit::validationDidChange, this, &OptionsDialog::updateProxyValidationState);
    connect(m_proxy_ip_tor, &QValidatedLineEdit::validationDidChange, this,
            &OptionsDialog::updateProxyValidationState);
    connect(m_proxy_port, &QLineEdit::textChanged, this, &OptionsDialog::updateProxyValidationState);
    connect(m_proxy_port_tor, &QLineEdit::textChanged, this, &OptionsDialog::updateProxyValidationState);
    // Without a system tray both options are off and greyed. They are set one by one because
    // on_showTrayIcon_stateChanged is not connected yet. mapWidgets leaves both out as well.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        m_show_tray_icon->setChecked(false);
        m_show_tray_icon->setEnabled(false);
        m_minimize_to_tray->setChecked(false);
        m_minimize_to_tray->setEnabled(false);
    }
    FillFontChoices(m_money_font, m_money_font_preview);
    GUIUtil::AddCloseShortcut(this);
    // Connects the slots named on_<object>_<signal>. It has to come after the widgets exist, and
    // renaming a widget or its slot silently breaks the pair.
    QMetaObject::connectSlotsByName(this);
}

// Creates and arranges the widgets without reading any setting. Several members are filled here
// and have no value before, so nothing may use them earlier.
void OptionsDialog::buildForm(bool enable_wallet)
{
    setWindowTitle(tr("Options"));
    resize(560, 440);
    setModal(true);
    auto* layout{new QVBoxLayout(this)};
    m_tabs = Named(new QTabWidget(this), "tabWidget");
    layout->addWidget(m_tabs, 1);

    auto* main{Named(new QWidget, "tabMain")};
    auto* main_layout{new QVBoxLayout(main)};
    m_at_startup = Check(tr("&Start %1 on system login").arg(CLIENT_PRODUCT_NAME), "quendalAtStartup",
                         tr("Automatically start %1 after logging in to the system.").arg(CLIENT_PRODUCT_NAME));
    main_layout->addWidget(m_at_startup);
    auto* prune_row{new QHBoxLayout};
    m_prune = Check(tr("Prune &block storage to"), "prune",
                    tr("Enabling pruning significantly reduces the disk space required to store transactions. All "
                       "blocks are still fully validated. Reverting this setting requires re-downloading the entire "
                       "blockchain."));
    m_prune_size = Named(new QSpinBox, "pruneSize");
    // Greyed until pruning is ticked. The toggled connection below also fires when the mapper
    // loads the check box, so a stored setting enables the field as well.
    m_prune_size->setEnabled(false);
    prune_row->addWidget(m_prune);
    prune_row->addWidget(m_prune_size);
    prune_row->addWidget(Named(new QLabel(tr("GB")), "pruneSizeUnitLabel"));
    prune_row->addStretch();
    main_layout->addLayout(prune_row);
    m_prune_warning = Named(new QLabel(tr("Reverting this setting requires re-downloading the entire blockchain.")),
                            "pruneWarning");
    m_prune_warning->setStyleSheet(RED_LABEL);
    m_prune_warning->setVisible(false);
    main_layout->addWidget(m_prune_warning);
    connect(m_prune, &QCheckBox::toggled, m_prune_size, &QWidget::setEnabled);
    auto* form{new QFormLayout};
    m_database_cache = Named(new QSpinBox, "databaseCache");
    m_database_cache->setRange(4, MAX_INT);
    auto* cache_label{Named(new QLabel(tr("Size of &database cache")), "databaseCacheLabel")};
    cache_label->setToolTip(tr("Maximum database cache size. A larger cache can contribute to faster sync, after "
                               "which the benefit is less pronounced for most use cases. Memory the memory pool "
                               "does not use is shared with it."));
    cache_label->setBuddy(m_database_cache);
    auto* cache_row{new QHBoxLayout};
    cache_row->addWidget(m_database_cache);
    cache_row->addWidget(Named(new QLabel(tr("MiB")), "databaseCacheUnitLabel"));
    form->addRow(cache_label, cache_row);
    m_threads = Named(new QSpinBox, "threadsScriptVerif");
    // With 8 hardware threads the range is -8 to 15.
    m_threads->setRange(-QThread::idealThreadCount(), 15);
    m_threads->setToolTip(tr("(0 = auto, <0 = leave that many cores free)"));
    auto* threads_label{Named(new QLabel(tr("Number of script &verification threads")), "threadsScriptVerifLabel")};
    threads_label->setToolTip(tr("Set the number of script verification threads. Negative values correspond to the "
                                 "number of cores you want to leave free to the system."));
    threads_label->setBuddy(m_threads);
    form->addRow(threads_label, m_threads);
    main_layout->addLayout(form);
    m_enable_server = Check(tr("Enable R&PC server"), "enableServer",
                            tr("This allows you or a third party tool to communicate with the node through "
                               "command-line and JSON-RPC commands."));
    main_layout->addWidget(m_enable_server);
    main_layout->addStretch();
    m_tabs->addTab(main, tr("&Main"));

    auto* wallet{Named(new QWidget, "tabWallet")};
    auto* wallet_layout{new QVBoxLayout(wallet)};
    m_sub_fee_from_amount = Check(tr("Subtract &fee from amount by default"), "subFeeFromAmount",
                                  tr("Whether to set subtract fee from amount as default or not."));
    wallet_layout->addWidget(m_sub_fee_from_amount);
    auto* expert{Named(new QGroupBox(tr("Expert")), "groupBox")};
    auto* expert_layout{new QVBoxLayout(expert)};
    m_coin_control = Check(tr("Enable coin &control features"), "coinControlFeatures",
                           tr("Whether to show coin control features or not."));
    m_spend_zero_conf = Check(tr("&Spend unconfirmed change"), "spendZeroConfChange",
                              tr("If you disable the spending of unconfirmed change, the change from a transaction "
                                 "cannot be used until that transaction has at least one confirmation. This also "
                                 "affects how your balance is computed."));
    m_psbt_controls = Check(tr("Enable &PSBT controls"), "m_enable_psbt_controls",
                            tr("Whether to show PSBT controls."));
    expert_layout->addWidget(m_coin_control);
    expert_layout->addWidget(m_spend_zero_conf);
    expert_layout->addWidget(m_psbt_controls);
    wallet_layout->addWidget(expert);
    auto* hww{Named(new QGroupBox(tr("External Signer (e.g. hardware wallet)")), "groupBoxHww")};
    auto* hww_layout{new QHBoxLayout(hww)};
    m_signer_path = Named(new QLineEdit, "externalSignerPath");
    m_signer_path->setToolTip(tr("Full path to a %1 compatible script (e.g. C:\\Downloads\\signer.exe or "
                                 "/home/you/Downloads/signer.py). Beware: malware can steal your coins!")
                                  .arg(CLIENT_PRODUCT_NAME));
    auto* signer_label{Named(new QLabel(tr("&External signer script path")), "externalSignerPathLabel")};
    signer_label->setBuddy(m_signer_path);
    hww_layout->addWidget(signer_label);
    hww_layout->addWidget(m_signer_path, 1);
    wallet_layout->addWidget(hww);
    wallet_layout->addStretch();
    m_tabs->addTab(wallet, tr("W&allet"));
    // Without wallets the widgets stay mapped but out of sight.
    if (!enable_wallet) m_tabs->removeTab(m_tabs->indexOf(wallet));

    auto* network{Named(new QWidget, "tabNetwork")};
    auto* net_layout{new QVBoxLayout(network)};
    m_map_port = Check(tr("Map port using PCP or NA&T-PMP"), "mapPortNatpmp",
                       tr("Automatically open the Quendal client port on the router. This only works when your "
                          "router supports PCP or NAT-PMP and it is enabled. The external port could be random."));
    m_allow_incoming = Check(tr("Allow incomin&g connections"), "allowIncoming", tr("Accept connections from outside."));
    net_layout->addWidget(m_map_port);
    net_layout->addWidget(m_allow_incoming);
    // Builds the controls of one proxy. ip and port are references to the member pointers, which
    // this call fills in, so both must be set before anything else uses them; enable must exist
    // already.
    const auto proxy_rows = [&](QCheckBox* enable, QValidatedLineEdit*& ip, QLineEdit*& port, const char* ip_name,
                                const char* port_name, const char* ip_label, const char* port_label) {
        net_layout->addWidget(enable);
        auto* row{new QHBoxLayout};
        ip = Named(new QValidatedLineEdit, ip_name);
        ip->setFixedWidth(140);
        ip->setEnabled(false);
        ip->setToolTip(tr("IP address of the proxy (e.g. IPv4: 127.0.0.1 / IPv6: ::1)"));
        port = Named(new QLineEdit, port_name);
        port->setFixedWidth(55);
        port->setEnabled(false);
        port->setToolTip(tr("Port of the proxy (e.g. 9050)"));
        // The validator keeps out numbers above 65535 but lets the field be empty while typing, so
        // updateProxyValidationState has to test for that.
        port->setValidator(new QIntValidator(1, 65535, this));
        auto* ipl{Named(new QLabel(tr("Proxy &IP:")), ip_label)};
        ipl->setBuddy(ip);
        auto* portl{Named(new QLabel(tr("&Port:")), port_label)};
        portl->setBuddy(port);
        row->addWidget(ipl);
        row->addWidget(ip);
        row->addWidget(portl);
        row->addWidget(port);
        row->addStretch();
        net_layout->addLayout(row);
        // setEnabled is not virtual in QWidget, so the address field is connected through its own
        // class.
        connect(enable, &QCheckBox::toggled, ip, &QValidatedLineEdit::setEnabled);
        connect(enable, &QCheckBox::toggled, port, &QWidget::setEnabled);
        // Connected last on purpose: Qt calls slots in the order of connection, and the check
        // reads whether the port field is enabled, which the line above has just changed.
        connect(enable, &QCheckBox::toggled, this, &OptionsDialog::updateProxyValidationState);
    };
    m_connect_socks = Check(tr("&Connect through SOCKS5 proxy (default proxy):"), "connectSocks",
                            tr("Connect to the Quendal network through a SOCKS5 proxy."));
    proxy_rows(m_connect_socks, m_proxy_ip, m_proxy_port, "proxyIp", "proxyPort", "proxyIpLabel", "proxyPortLabel");
    auto* reach{new QHBoxLayout};
    reach->addWidget(Named(new QLabel(tr("Used for reaching peers via:")), "proxyActiveNets"));
    const QString reach_tip{tr("Shows if the supplied default SOCKS5 proxy is used to reach peers via this network type.")};
    // These boxes only display a state and are never enabled; updateDefaultProxyNets ticks them.
    const auto reach_box = [&](const char* name, const char* label_name, const QString& label) {
        auto* box{Check(QString(), name, reach_tip)};
        box->setEnabled(false);
        reach->addWidget(box);
        reach->addWidget(Named(new QLabel(label), label_name));
        return box;
    };
    m_reach_ipv4 = reach_box("proxyReachIPv4", "proxyReachIPv4Label", "IPv4");
    m_reach_ipv6 = reach_box("proxyReachIPv6", "proxyReachIPv6Label", "IPv6");
    m_reach_tor = reach_box("proxyReachTor", "proxyReachTorLabel", "Tor");
    reach->addStretch();
    net_layout->addLayout(reach);
    m_connect_socks_tor = Check(tr("Use separate SOCKS&5 proxy to reach peers via Tor onion services:"),
                                "connectSocksTor",
                                tr("Connect to the Quendal network through a separate SOCKS5 proxy for Tor onion "
                                   "services."));
    proxy_rows(m_connect_socks_tor, m_proxy_ip_tor, m_proxy_port_tor, "proxyIpTor", "proxyPortTor", "proxyIpTorLabel",
               "proxyPortTorLabel");
    net_layout->addStretch();
    m_tabs->addTab(network, tr("&Network"));

    auto* window{Named(new QWidget, "tabWindow")};
    auto* window_layout{new QVBoxLayout(window)};
    m_show_tray_icon = Check(tr("&Show tray icon"), "showTrayIcon", tr("Show the icon in the system tray."));
    m_show_tray_icon->setChecked(true);
    m_minimize_to_tray = Check(tr("&Minimize to the tray instead of the taskbar"), "minimizeToTray",
                               tr("Show only a tray icon after minimizing the window."));
    m_minimize_on_close = Check(tr("M&inimize on close"), "minimizeOnClose",
                                tr("Minimize instead of exit the application when the window is closed. When this "
                                   "option is enabled, the application will be closed only after selecting Exit in "
                                   "the menu."));
    window_layout->addWidget(m_show_tray_icon);
    window_layout->addWidget(m_minimize_to_tray);
    window_layout->addWidget(m_minimize_on_close);
    window_layout->addStretch();
    m_tabs->addTab(window, tr("&Window"));

    auto* display{Named(new QWidget, "tabDisplay")};
    auto* display_form{new QFormLayout(display)};
    m_lang = Named(new QValueComboBox, "lang");
    m_lang->setToolTip(tr("The user interface language can be set here. This setting will take effect after "
                          "restarting %1.")
                           .arg(CLIENT_PRODUCT_NAME));
    m_lang->addItem("(" + tr("default") + ")", QString());
    // Each entry name is a locale code and is also stored as the item's value. A code with a
    // territory, such as pt_BR, shows language, territory and code, while de shows just the
    // language and code.
    for (const QString& entry : QDir(":translations").entryList()) {
        const QLocale locale{entry};
        const QString name{entry.contains('_') ? locale.nativeLanguageName() + " - " + locale.nativeTerritoryName() +
                                                     " (" + entry + ")"
                                               : locale.nativeLanguageName() + " (" + entry + ")"};
        m_lang->addItem(name, entry);
    }
    auto* lang_label{Named(new QLabel(tr("User Interface &language:")), "langLabel")};
    lang_label->setBuddy(m_lang);
    display_form->addRow(lang_label, m_lang);
    m_unit = Named(new QValueComboBox, "unit");
    m_unit->setModel(new QuendalUnits(this));
    // currentValue() and the mapper then work with the unit itself instead of its place in the
    // list.
    m_unit->setRole(QuendalUnits::UnitValueRole);
    m_unit->setToolTip(tr("Choose the default subdivision unit to show in the interface and when sending coins."));
    auto* unit_label{Named(new QLabel(tr("&Unit to show amounts in:")), "unitLabel")};
    unit_label->setBuddy(m_unit);
    display_form->addRow(unit_label, m_unit);
    m_third_party_urls = Named(new QLineEdit, "thirdPartyTxUrls");
    auto* urls_label{Named(new QLabel(tr("&Third-party transaction URLs")), "thirdPartyTxUrlsLabel")};
    const QString urls_tip{tr("Third-party URLs (e.g. a block explorer) that appear in the transactions tab as "
                              "context menu items. %s in the URL is replaced by transaction hash. Multiple URLs are "
                              "separated by vertical bar |.")};
    m_third_party_urls->setToolTip(urls_tip);
    urls_label->setToolTip(urls_tip);
    urls_label->setBuddy(m_third_party_urls);
    m_third_party_urls->setPlaceholderText("https://example.com/tx/%s");
    display_form->addRow(urls_label, m_third_party_urls);
    // The field is hidden but still created and mapped, so mapWidgets needs no special case.
    if (!enable_wallet) {
        urls_label->hide();
        m_third_party_urls->hide();
    }
    m_money_font = Named(new QComboBox, "moneyFont");
    display_form->addRow(Named(new QLabel(tr("Font in the Overview tab: ")), "moneyFontLabel"), m_money_font);
    m_money_font_preview = Named(new QLabel, "moneyFont_preview");
    display_form->addRow(QString(), m_money_font_preview);
    // The preview names the unit chosen for display, not a fixed one.
    const auto preview_unit = [this] {
        // Falls back to QDX when the box yields no unit.
        const QVariant value{m_unit->currentValue()};
        const QuendalUnit unit{value.canConvert<QuendalUnit>() ? value.value<QuendalUnit>() : QuendalUnit::QDX};
        // Two amounts of eleven digits, one all ones and one of nines and zeros, show whether the
        // chosen font gives digits the same width.
        m_money_font_preview->setText(QuendalUnits::FormatAmountWithUnit(unit, 11'111'111'111) + "\n" +
                                      QuendalUnits::FormatAmountWithUnit(unit, 90'909'090'909));
    };
    connect(m_unit, &QValueComboBox::valueChanged, this, preview_unit);
    // Fills the preview for the unit selected now; the connection above covers later changes.
    preview_unit();
    m_tabs->addTab(display, tr("&Display"));
    m_tabs->setCurrentIndex(0);

    auto* frame{Named(new QFrame, "frame")};
    auto* frame_layout{new QVBoxLayout(frame)};
    frame_layout->addWidget(Named(new QLabel(tr("Options set in this dialog are overridden by the command line:")),
                                  "overriddenByCommandLineInfoLabel"));
    m_overridden = Named(new QLabel, "overriddenByCommandLineLabel");
    m_overridden->setWordWrap(true);
    frame_layout->addWidget(m_overridden);
    layout->addWidget(frame);
    auto* buttons{new QHBoxLayout};
    auto* open_conf{Named(new QPushButton(tr("Open Configuration File")), "openQuendalConfButton")};
    open_conf->setToolTip(tr("Open the %1 configuration file from the working directory.").arg(CLIENT_PRODUCT_NAME));
    // Buttons in a dialog are auto-default in Qt, so Enter could press whichever has the focus.
    // Turning that off for all of them leaves Enter to OK, the default button.
    open_conf->setAutoDefault(false);
    auto* reset{Named(new QPushButton(tr("&Reset Options")), "resetButton")};
    reset->setToolTip(tr("Reset all client options to default."));
    reset->setAutoDefault(false);
    m_status = Named(new QLabel, "statusLabel");
    QFont bold{m_status->font()};
    bold.setBold(true);
    m_status->setFont(bold);
    m_status->setWordWrap(true);
    m_status->setMinimumWidth(200);
    m_ok = Named(new QPushButton(tr("&OK")), "okButton");
    m_ok->setAutoDefault(false);
    m_ok->setDefault(true);
    auto* cancel{Named(new QPushButton(tr("&Cancel")), "cancelButton")};
    cancel->setAutoDefault(false);
    buttons->addWidget(open_conf);
    buttons->addWidget(reset);
    buttons->addWidget(m_status, 1);
    buttons->addWidget(m_ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
}

// The pointer is used for the data directory named in the reset question, and that code copes with
// null.
void OptionsDialog::attachClientModel(ClientModel* client_model) { m_client_model = client_model; }

// Loads the widgets from the model; the order of the steps matters. Call it once per dialog: a
// second call would connect the warnings again, and a prune warning toggled twice for each click
// would not change.
void OptionsDialog::attachOptionsModel(OptionsModel* model)
{
    m_model = model;
    if (model) {
        if (model->restartPending()) showRestartWarning(true);
        // A spin box starts with the range 0 to 99 and clamps what it is given, so this must come
        // before the mapper loads: a stored 550 would otherwise become 99.
        m_prune_size->setRange(1, MAX_INT);
        const QString overridden{model->overriddenByCommandLine()};
        m_overridden->setText(overridden.isEmpty() ? tr("none") : overridden);
        // Setting a model clears the mapper's existing mappings, so the widgets are mapped after
        // it. toFirst() then copies the model's values into them.
        m_mapper->setModel(model);
        mapWidgets();
        m_mapper->toFirst();
        // Comes after the load, which would otherwise overwrite the values taken from the command
        // line.
        showCommandLineValues();
        // The font box is not mapped, so its value is fetched here and written back in
        // on_okButton_clicked.
        SelectFontChoice(m_money_font, model->optionValue(OptionsModel::OptMoneyFont).value<OptionsModel::FontChoice>());
        // Reads the proxy fields, so it needs them loaded.
        updateDefaultProxyNets();
    }
    // Connected after loading, so that filling the widgets warns of nothing.
    connect(m_prune, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    // clicked fires for the user's clicks only, not when code sets the box, so the warning follows
    // what the user does.
    connect(m_prune, &QCheckBox::clicked, this, &OptionsDialog::togglePruneWarning);
    // A value other than zero gives the lasting message and zero the one that disappears.
    for (QSpinBox* box : {m_prune_size, m_database_cache, m_threads}) {
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) { showRestartWarning(v != 0); });
    }
    // clicked passes the new state on as fPersistent: ticking a box gives the lasting message,
    // unticking it the short one.
    for (QCheckBox* box : {m_spend_zero_conf, m_allow_incoming, m_enable_server, m_connect_socks, m_connect_socks_tor}) {
        connect(box, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    }
    // The lambdas drop the signal's argument, which is not the flag showRestartWarning takes.
    connect(m_signer_path, &QLineEdit::textChanged, this, [this] { showRestartWarning(); });
    connect(m_third_party_urls, &QLineEdit::textChanged, this, [this] { showRestartWarning(); });
    connect(m_lang, &QValueComboBox::valueChanged, this, [this] { showRestartWarning(); });
}

// Ties each widget to its option's row. The mapper uses these pairs both to load and to store, so
// a widget missing here is neither filled nor saved by it.
void OptionsDialog::mapWidgets()
{
    m_mapper->addMapping(m_at_startup, OptionsModel::OptStartOnLogin);
    m_mapper->addMapping(m_threads, OptionsModel::OptScriptThreads);
    m_mapper->addMapping(m_database_cache, OptionsModel::OptDbCache);
    m_mapper->addMapping(m_prune, OptionsModel::OptPrune);
    m_mapper->addMapping(m_prune_size, OptionsModel::OptPruneSize);
    m_mapper->addMapping(m_spend_zero_conf, OptionsModel::OptSpendUnconfirmed);
    m_mapper->addMapping(m_coin_control, OptionsModel::OptCoinControl);
    m_mapper->addMapping(m_sub_fee_from_amount, OptionsModel::OptSubtractFee);
    m_mapper->addMapping(m_signer_path, OptionsModel::OptSignerPath);
    m_mapper->addMapping(m_psbt_controls, OptionsModel::OptPsbtControls);
    m_mapper->addMapping(m_map_port, OptionsModel::OptMapPortNatpmp);
    m_mapper->addMapping(m_allow_incoming, OptionsModel::OptListen);
    m_mapper->addMapping(m_enable_server, OptionsModel::OptRpcServer);
    m_mapper->addMapping(m_connect_socks, OptionsModel::OptProxyEnabled);
    m_mapper->addMapping(m_proxy_ip, OptionsModel::OptProxyHost);
    m_mapper->addMapping(m_proxy_port, OptionsModel::OptProxyPort);
    m_mapper->addMapping(m_connect_socks_tor, OptionsModel::OptTorProxyEnabled);
    m_mapper->addMapping(m_proxy_ip_tor, OptionsModel::OptTorProxyHost);
    m_mapper->addMapping(m_proxy_port_tor, OptionsModel::OptTorProxyPort);
    // Without a tray the two boxes were forced off. Leaving them unmapped keeps submit() from
    // storing that over the user's choice.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_mapper->addMapping(m_show_tray_icon, OptionsModel::OptShowTrayIcon);
        m_mapper->addMapping(m_minimize_to_tray, OptionsModel::OptMinimizeToTray);
    }
    m_mapper->addMapping(m_minimize_on_close, OptionsModel::OptMinimizeOnClose);
    m_mapper->addMapping(m_lang, OptionsModel::OptLanguage);
    m_mapper->addMapping(m_unit, OptionsModel::OptDisplayUnit);
    m_mapper->addMapping(m_third_party_urls, OptionsModel::OptThirdPartyTxUrls);
}

void OptionsDialog::showCommandLineValues()
{
    // What the command line sets is what runs: its control shows that and is
    // greyed, and the saved setting stays as it was.
    using O = OptionsModel;
    // A proxy's address and port, and the prune size, are listed under the option of their check
    // box. They are greyed together with it, and since a greyed box cannot be clicked, the user
    // cannot enable its fields again.
    const std::pair<QWidget*, O::Option> controls[]{
        {m_map_port, O::OptMapPortNatpmp},      {m_allow_incoming, O::OptListen},
        {m_enable_server, O::OptRpcServer},     {m_spend_zero_conf, O::OptSpendUnconfirmed},
        {m_database_cache, O::OptDbCache},      {m_threads, O::OptScriptThreads},
        {m_prune, O::OptPrune},                 {m_prune_size, O::OptPrune},
        {m_signer_path, O::OptSignerPath},      {m_connect_socks, O::OptProxyEnabled},
        {m_proxy_ip, O::OptProxyEnabled},       {m_proxy_port, O::OptProxyEnabled},
        {m_connect_socks_tor, O::OptTorProxyEnabled}, {m_proxy_ip_tor, O::OptTorProxyEnabled},
        {m_proxy_port_tor, O::OptTorProxyEnabled},    {m_lang, O::OptLanguage},
    };
    for (const auto& [widget, option] : controls) {
        if (!m_model->setOnCommandLine(option)) continue;
        const std::string name{O::settingNameOf(option)};
        widget->setEnabled(false);
        widget->setToolTip(tr("Set by %1 on the command line.").arg(O::commandLineText(name)));
        auto* box{qobject_cast<QCheckBox*>(widget)};
        // The prune and proxy boxes, and the controls that are not check boxes, keep their mapping
        // and the value the mapper loaded.
        if (box && option != O::OptPrune && option != O::OptProxyEnabled && option != O::OptTorProxyEnabled) {
            // Unmapped, so that OK does not store the command line's value over the saved one.
            m_mapper->removeMapping(box);
            // Falls back to the loaded state when the option gives no value.
            box->setChecked(g_option_store.BoolOptionOr("-" + name, box->isChecked()));
        }
    }
}

// Only the main and network tabs can be opened this way; other values leave the current tab. The
// page is found by its object name, since buildForm keeps no pointer to it.
void OptionsDialog::showTab(StartTab tab)
{
    if (tab == MainTab || tab == NetworkTab) {
        QWidget* page{findChild<QWidget*>(tab == MainTab ? "tabMain" : "tabNetwork")};
        if (m_tabs->currentWidget() != page) m_tabs->setCurrentWidget(page);
    }
}

void OptionsDialog::setOkButtonState(bool fState) { m_ok->setEnabled(fState); }

// Asks first, then resets the model and has the program quit. The question is built from the
// model's stored values, so edits not yet confirmed with OK do not show in it.
void OptionsDialog::on_resetButton_clicked()
{
    if (!m_model) return;
    const QString data_dir{m_client_model ? m_client_model->dataDirectoryText() : QString()};
    QString text{tr("Client restart required to activate changes.") + "<br><br>" +
                 tr("Current settings will be backed up at \"%1\".").arg(data_dir) + "<br><br>"};
    // Blocks already pruned cannot be had back: the reset keeps pruning on.
    if (m_model->data(m_model->index(OptionsModel::OptPrune), Qt::EditRole).toBool()) {
        text += tr("Pruning is kept on at %1 GB, since the blocks this node has pruned cannot be restored without "
                   "downloading the whole block chain again.")
                    .arg(m_model->data(m_model->index(OptionsModel::OptPruneSize), Qt::EditRole).toInt()) +
                "<br><br>";
    }
    text += tr("Client will be shut down. Do you want to proceed?");
    // Cancel is the default button, so pressing Enter at once resets nothing.
    const auto answer{QMessageBox::question(this, tr("Confirm options reset"), text,
                                            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel)};
    if (answer == QMessageBox::Cancel) return;
    // On failure the reason is shown and the dialog stays open, without asking the program to
    // quit.
    if (const util::Result<void> reset{m_model->resetToDefaults()}; !reset) {
        QMessageBox failed(QMessageBox::Critical, tr("Options not reset"), OptionsModel::resetFailedText(), QMessageBox::Ok,
                           this);
        failed.setObjectName("resetError");
        // Plain text, so that a character such as < in an error or path is shown and not read as
        // markup.
        failed.setTextFormat(Qt::PlainText);
        failed.setInformativeText(QString::fromStdString(util::ResultErrorText(reset).localized_text));
        failed.exec();
        return;
    }
    // The dialog closes before the signal that asks for the shutdown is sent.
    close();
    Q_EMIT quitOnReset();
}

void OptionsDialog::on_openQuendalConfButton_clicked()
{
    QMessageBox box(QMessageBox::Information, tr("Configuration options"),
                    tr("The configuration file is used to specify advanced user options which override GUI "
                       "settings. Additionally, any command-line options will override this configuration file."));
    QPushButton* continue_button{box.addButton(tr("Continue"), QMessageBox::AcceptRole)};
    box.addButton(tr("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(continue_button);
    box.exec();
    // Comparing with the one accepting button makes every other way of closing the box count as
    // cancel.
    if (box.clickedButton() != continue_button) return;
    QString error;
    if (!GUIUtil::OpenConfigFile(error)) {
        QMessageBox failed(QMessageBox::Critical, tr("Error"), tr("The configuration file could not be opened."),
                           QMessageBox::Ok, this);
        failed.setObjectName("configFileError");
        failed.setTextFormat(Qt::PlainText);
        failed.setInformativeText(error);
        failed.exec();
    }
}

// Stores the edits, reports the options that could not be stored and closes the dialog in either
// case.
void OptionsDialog::on_okButton_clicked()
{
    QStringList failures;
    // setData runs in this thread, so the list is complete when submit() returns. The lambda
    // refers to a local variable, so the connection has to be cut before this function ends.
    const QMetaObject::Connection collect{connect(m_model, &OptionsModel::optionNotStored, this,
                                                  [&failures](const QString& message) { failures << message; })};
    // Writes the font by hand because the mapper does not know its box.
    m_model->setData(m_model->index(OptionsModel::OptMoneyFont), m_money_font->itemData(m_money_font->currentIndex()));
    m_mapper->submit();
    disconnect(collect);
    if (!failures.isEmpty()) {
        QMessageBox failed(QMessageBox::Warning, tr("Error"), failures.join("\n"), QMessageBox::Ok, this);
        failed.setObjectName("optionNotStoredError");
        failed.setTextFormat(Qt::PlainText);
        failed.exec();
    }
    accept();
    // The stored address may differ from the one in use, so the network boxes are worked out
    // again.
    updateDefaultProxyNets();
}

void OptionsDialog::on_cancelButton_clicked() { reject(); }

// Minimizing to the tray needs the tray icon, so hiding the icon also unticks that option, and the
// box stays greyed until the icon is back.
void OptionsDialog::on_showTrayIcon_stateChanged(int state)
{
    if (state == Qt::Checked) {
        m_minimize_to_tray->setEnabled(true);
    } else {
        m_minimize_to_tray->setChecked(false);
        m_minimize_to_tray->setEnabled(false);
    }
}

// Called once per click on the prune box: the first click away from the loaded state shows the
// warning and a second click, which restores that state, hides it.
void OptionsDialog::togglePruneWarning(bool) { m_prune_warning->setVisible(!m_prune_warning->isVisible()); }

// A persistent message stays in the label; the other kind is cleared after ten seconds.
void OptionsDialog::showRestartWarning(bool fPersistent)
{
    m_status->setStyleSheet(RED_LABEL);
    if (fPersistent) {
        m_status->setText(tr("Client restart required to activate changes."));
    } else {
        m_status->setText(tr("This change would require a client restart."));
        // With this as the context object, the timer does nothing if the dialog is destroyed
        // first.
        QTimer::singleShot(10s, this, &OptionsDialog::clearStatusLabel);
    }
}

void OptionsDialog::clearStatusLabel()
{
    m_status->clear();
    // When the model already has a change waiting for a restart, the lasting message comes back at
    // once, so clearing a proxy error or a short message does not hide it.
    if (m_model && m_model->restartPending()) showRestartWarning(true);
}

// Runs after each change to a proxy box, address or port. OK is enabled only if both addresses are
// acceptable and each enabled port is above zero.
void OptionsDialog::updateProxyValidationState()
{
    // A disabled port field passes whatever it holds. toInt() gives 0 for empty or non-numeric
    // text, so an empty enabled field fails while "9050" passes.
    const auto port_ok = [](QLineEdit* port) { return !port->isEnabled() || port->text().toInt() > 0; };
    if (m_proxy_ip->isAcceptable() && port_ok(m_proxy_port) && port_ok(m_proxy_port_tor)) {
        setOkButtonState(m_proxy_ip_tor->isAcceptable());
        clearStatusLabel();
    } else {
        setOkButtonState(false);
        m_status->setStyleSheet(RED_LABEL);
        m_status->setText(tr("The supplied proxy address is invalid."));
    }
}

// Ticks a network's box when the proxy the node uses for it is the one typed in the default proxy
// fields. It compares with the running node and not with the saved setting, so a new proxy can
// leave the boxes empty until a restart.
void OptionsDialog::updateDefaultProxyNets()
{
    if (!m_model) return;
    // Name lookup is off, so the call does not hold up the GUI thread. Text that gives no address
    // becomes an empty CNetAddr.
    const std::optional<CNetAddr> addr{ResolveHost(m_proxy_ip->text().toStdString(), /*allow_lookup=*/false)};
    const CService service{addr.value_or(CNetAddr{}), static_cast<uint16_t>(m_proxy_port->text().toInt())};
    // Both sides are compared as text made by the same function, so different spellings of one
    // address do not matter.
    const std::string typed{service.FormatAddrPort()};
    interfaces::Node& node{m_model->nodeInterface()};
    const auto reaches = [&](Network net) {
        Proxy proxy;
        if (!node.lookupProxy(net, proxy)) return false;
        // A proxy on a local socket has no address and port, so its path is compared instead.
        return (proxy.m_is_local_socket ? proxy.m_local_socket_path : proxy.m_endpoint.FormatAddrPort()) == typed;
    };
    m_reach_ipv4->setChecked(reaches(NET_IPV4));
    m_reach_ipv6->setChecked(reaches(NET_IPV6));
    m_reach_tor->setChecked(reaches(NET_ONION));
}
