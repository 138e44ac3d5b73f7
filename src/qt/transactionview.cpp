/*
 * Builds the history page and turns the filter widgets' input into settings on one proxy model
 * that sits between the table and the wallet's transaction model. A widget's signal reaches a
 * choose or changed slot, which passes the new limit to the proxy; the CSV export reads the same
 * proxy. Row actions start from the selection, read a role through the proxy index and hand the
 * result to the wallet model, the clipboard, a browser or a dialog. The constructor leaves the
 * table without a model, so the filter slots return early and the header widths wait until
 * attachWalletModel has run.
 */
#include <qt/transactionview.h>

#include <node/interface_ui.h>
#include <qt/addresstablemodel.h>
#include <qt/csvmodelwriter.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/quendalunits.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <uint256.h>

#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QDoubleValidator>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace {

// Default widths in pixels, used only when no saved header state can be restored; the date column
// may come out wider, see DateWidth.
constexpr int STATUS_COLUMN_WIDTH{30};
constexpr int DATE_COLUMN_WIDTH{120};
constexpr int TYPE_COLUMN_WIDTH{113};
constexpr int AMOUNT_MINIMUM_COLUMN_WIDTH{120};
constexpr int MINIMUM_COLUMN_WIDTH{23};
// Each change of the text restarts a single-shot timer, so the filter runs once, this long after
// the last one: keys at 0, 100 and 200 ms lead to one pass at 400 ms.
constexpr int INPUT_TYPING_DELAY_MS{200};
// Written by the destructor and read by applyHeaderLayout; under a different key, layouts that
// users have already saved would no longer be found.
const char* const HEADER_STATE_KEY{"TransactionViewHeaderState-2025"};

// Gives nothing for text that does not parse as a 256-bit hex id, which lets the callers stop
// before they ask the wallet about it.
std::optional<Txid> ParseTxid(const QString& text)
{
    const std::optional<uint256> id{ParseUint256Hex(text.toStdString())};
    if (!id) return std::nullopt;
    return Txid::FromUint256(*id);
}

} // namespace

// Creates the widgets first and connects them last, so filling the boxes and fields calls no slot.
// The widgets and timers are children of this view, or of its child widgets, and are deleted with
// it.
TransactionView::TransactionView(const PlatformStyle* platformStyle, QWidget* parent)
    : QWidget(parent), m_platform_style{platformStyle}
{
    setContentsMargins(0, 0, 0, 0);
    auto* filters{new QHBoxLayout()};
    filters->setContentsMargins(0, 0, 0, 0);
    if (m_platform_style->extraSpacing()) {
        filters->setSpacing(5);
        filters->addSpacing(26);
    } else {
        filters->setSpacing(0);
        filters->addSpacing(23);
    }
    const int combo_width{m_platform_style->extraSpacing() ? 121 : 120};

    // chooseDate reads the enum value stored with an entry, not the entry's position, so entries
    // can be reordered or inserted without touching the switch.
    m_date_filter = new QComboBox(this);
    m_date_filter->setObjectName("dateFilter");
    m_date_filter->setFixedWidth(combo_width);
    m_date_filter->addItem(tr("All"), All);
    m_date_filter->addItem(tr("Today"), Today);
    m_date_filter->addItem(tr("This week"), ThisWeek);
    m_date_filter->addItem(tr("This month"), ThisMonth);
    m_date_filter->addItem(tr("Last month"), LastMonth);
    m_date_filter->addItem(tr("This year"), ThisYear);
    m_date_filter->addItem(tr("Range…"), Range);
    filters->addWidget(m_date_filter);

    m_type_filter = new QComboBox(this);
    m_type_filter->setObjectName("typeFilter");
    m_type_filter->setFixedWidth(combo_width);
    using Type = TransactionRecordType;
    // An entry's data is a mask with one bit per record type. An entry that stands for two types,
    // such as "Received with", joins their bits with OR.
    const auto bit = [](Type t) { return TransactionFilterProxy::typeBit(static_cast<int>(t)); };
    m_type_filter->addItem(tr("All"), static_cast<int>(TransactionFilterProxy::AllTypes));
    m_type_filter->addItem(tr("Received with"), static_cast<int>(bit(Type::ReceivedWithAddress) | bit(Type::ReceivedFromOther)));
    m_type_filter->addItem(tr("Sent to"), static_cast<int>(bit(Type::SentToAddress) | bit(Type::SentToOther)));
    m_type_filter->addItem(tr("Mined"), static_cast<int>(bit(Type::Mined)));
    m_type_filter->addItem(tr("Other"), static_cast<int>(bit(Type::Other)));
    filters->addWidget(m_type_filter);

    m_search_field = new QLineEdit(this);
    m_search_field->setObjectName("searchField");
    m_search_field->setPlaceholderText(tr("Enter address, transaction id, or label to search"));
    filters->addWidget(m_search_field);

    m_min_amount_field = new QLineEdit(this);
    m_min_amount_field->setObjectName("minAmountField");
    m_min_amount_field->setPlaceholderText(tr("Min amount"));
    m_min_amount_field->setFixedWidth(m_platform_style->extraSpacing() ? 97 : 100);
    // Accepts up to eight decimals. The C locale fixes the decimal point as a dot whatever the
    // user's language, and group separators are refused, so "1,000" cannot be typed as a number.
    // Unfinished text such as an empty field still gets through to changedAmount.
    auto* amount_validator{new QDoubleValidator(0, 1e20, 8, this)};
    QLocale amount_locale{QLocale::c()};
    amount_locale.setNumberOptions(QLocale::RejectGroupSeparator);
    amount_validator->setLocale(amount_locale);
    m_min_amount_field->setValidator(amount_validator);
    filters->addWidget(m_min_amount_field);

    // Two timers, so that typing in one field neither delays nor triggers the filter of the other.
    auto* amount_timer{new QTimer(this)};
    amount_timer->setSingleShot(true);
    amount_timer->setInterval(INPUT_TYPING_DELAY_MS);
    auto* search_timer{new QTimer(this)};
    search_timer->setSingleShot(true);
    search_timer->setInterval(INPUT_TYPING_DELAY_MS);

    auto* layout{new QVBoxLayout(this)};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(filters);
    // Sits between the filters and the table, hidden, and takes up no room until "Range…" is
    // chosen.
    layout->addWidget(buildDateRangeFrame());
    m_table_view = new QTableView(this);
    m_table_view->setObjectName("transactionView");
    layout->addWidget(m_table_view);
    // The table's scroll bar is always shown, so the filter row can reserve its width once and for
    // all here.
    const int scroll_width{m_table_view->verticalScrollBar()->sizeHint().width()};
    // Lines the filters up with the columns.
    filters->addSpacing(m_platform_style->extraSpacing() ? scroll_width + 2 : scroll_width);

    m_table_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the next widget instead of stepping through the cells.
    m_table_view->setTabKeyNavigation(false);
    m_table_view->setContextMenuPolicy(Qt::CustomContextMenu);
    // Sends the table's events through eventFilter first, which handles Ctrl+C and the disabling
    // of the page.
    m_table_view->installEventFilter(this);
    m_table_view->setAlternatingRowColors(true);
    m_table_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table_view->setSortingEnabled(true);
    m_table_view->verticalHeader()->hide();

    // The header layout is applied once the table has its columns (attachWalletModel).
    buildContextMenu();

    // QComboBox emits activated only for a choice made by the user; code that sets the current
    // index has to call chooseDate or chooseType itself.
    connect(m_date_filter, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseDate);
    connect(m_type_filter, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseType);
    connect(m_min_amount_field, &QLineEdit::textChanged, amount_timer, qOverload<>(&QTimer::start));
    connect(amount_timer, &QTimer::timeout, this, &TransactionView::changedAmount);
    connect(m_search_field, &QLineEdit::textChanged, search_timer, qOverload<>(&QTimer::start));
    connect(search_timer, &QTimer::timeout, this, &TransactionView::changedSearch);
    connect(m_table_view, &QTableView::doubleClicked, this, &TransactionView::doubleClicked);
    connect(m_table_view, &QTableView::customContextMenuRequested, this, &TransactionView::contextualMenu);
    // The table's double click is passed on as this view's own signal, which then opens the
    // details. showDetails takes no index and uses the first selected row.
    connect(this, &TransactionView::doubleClicked, this, &TransactionView::showDetails);
    // After a fee bump the selection moves to the replacement transaction. qOverload is needed
    // because focusTransaction also exists for a model index.
    connect(this, &TransactionView::bumpedFee, this, qOverload<const Txid&>(&TransactionView::focusTransaction));
}

TransactionView::~TransactionView()
{
    // A header that never had columns would overwrite a good layout with an empty one.
    if (!m_header_applied) return;
    // The table can still be used here: child widgets are deleted by the QWidget destructor, which
    // runs after this body.
    QSettings settings;
    settings.setValue(HEADER_STATE_KEY, m_table_view->horizontalHeader()->saveState());
}

namespace {
// The width a date takes in the table's font, with the cell's margins: in
// some fonts the fixed width wraps every date onto two lines.
int DateWidth(const QTableView& table)
{
    // Day, month, hour and minute all have two digits in this sample, so a format that drops
    // leading zeros is still measured at its full length.
    const QString widest{GUIUtil::FormatDateTime(QDateTime(QDate(2026, 12, 28), QTime(22, 55)))};
    const int margins{4 * table.style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8};
    return table.fontMetrics().horizontalAdvance(widest) + margins;
}
} // namespace

void TransactionView::applyHeaderLayout()
{
    // Widths set while the table has no columns are lost, so this waits for the model.
    if (m_header_applied) return;
    // Set before the restore, so a restored layout counts as applied too and the destructor saves
    // it again.
    m_header_applied = true;
    QHeaderView* header{m_table_view->horizontalHeader()};
    QSettings settings;
    // restoreState returns false for an empty or unreadable value, as on a first start; only then
    // are the defaults below used. A restored state brings its own section sizes and resize modes.
    if (header->restoreState(settings.value(HEADER_STATE_KEY).toByteArray())) return;
    m_table_view->setColumnWidth(TransactionTableModel::StatusColumn, STATUS_COLUMN_WIDTH);
    m_table_view->setColumnWidth(TransactionTableModel::DateColumn,
                                 std::max(DATE_COLUMN_WIDTH, DateWidth(*m_table_view)));
    m_table_view->setColumnWidth(TransactionTableModel::TypeColumn, TYPE_COLUMN_WIDTH);
    m_table_view->setColumnWidth(TransactionTableModel::AmountColumn, AMOUNT_MINIMUM_COLUMN_WIDTH);
    header->setMinimumSectionSize(MINIMUM_COLUMN_WIDTH);
    // The labels and addresses take the width the window gives, not the amounts.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(TransactionTableModel::AddressColumn, QHeaderView::Stretch);
}

// Keeps pointers to the actions that contextualMenu switches on and off for the selection. The
// others need no pointer, as they stay enabled whenever the menu is shown.
void TransactionView::buildContextMenu()
{
    m_context_menu = new QMenu(this);
    m_context_menu->setObjectName("contextMenu");
    m_copy_address_action = m_context_menu->addAction(tr("&Copy address"), this, &TransactionView::copyAddress);
    m_copy_label_action = m_context_menu->addAction(tr("Copy &label"), this, &TransactionView::copyLabel);
    m_context_menu->addAction(tr("Copy &amount"), this, &TransactionView::copyAmount);
    m_context_menu->addAction(tr("Copy transaction &ID"), this, &TransactionView::copyTxID);
    m_context_menu->addAction(tr("Copy &raw transaction"), this, &TransactionView::copyTxHex);
    m_context_menu->addAction(tr("Copy full transaction &details"), this, &TransactionView::copyTxPlainText);
    m_context_menu->addAction(tr("&Show transaction details"), this, &TransactionView::showDetails);
    m_context_menu->addSeparator();
    m_bump_fee_action = m_context_menu->addAction(tr("Increase transaction &fee"));
    m_bump_fee_action->setObjectName("bumpFeeAction");
    connect(m_bump_fee_action, &QAction::triggered, this, &TransactionView::bumpFee);
    m_abandon_action = m_context_menu->addAction(tr("A&bandon transaction"), this, &TransactionView::abandonTx);
    m_abandon_action->setObjectName("abandonAction");
    m_context_menu->addAction(tr("&Edit address label"), this, &TransactionView::editLabel);
}

QWidget* TransactionView::buildDateRangeFrame()
{
    m_date_range_frame = new QFrame(this);
    m_date_range_frame->setObjectName("dateRangeFrame");
    m_date_range_frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    m_date_range_frame->setContentsMargins(1, 1, 1, 1);
    auto* layout{new QHBoxLayout(m_date_range_frame)};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addSpacing(23);
    layout->addWidget(new QLabel(tr("Range:"), m_date_range_frame));
    m_date_from_edit = new QDateTimeEdit(m_date_range_frame);
    m_date_from_edit->setObjectName("dateFrom");
    m_date_to_edit = new QDateTimeEdit(m_date_range_frame);
    m_date_to_edit->setObjectName("dateTo");
    for (QDateTimeEdit* edit : {m_date_from_edit, m_date_to_edit}) {
        edit->setDisplayFormat("dd/MM/yy");
        edit->setCalendarPopup(true);
        edit->setMinimumWidth(100);
    }
    // Set before the signals are connected, so the default range does not filter the table by
    // itself. It runs from seven days ago through today, eight calendar days in all.
    m_date_from_edit->setDate(QDate::currentDate().addDays(-7));
    m_date_to_edit->setDate(QDate::currentDate());
    layout->addWidget(m_date_from_edit);
    layout->addWidget(new QLabel(tr("to"), m_date_range_frame));
    layout->addWidget(m_date_to_edit);
    layout->addStretch();
    m_date_range_frame->hide();
    connect(m_date_from_edit, &QDateTimeEdit::dateChanged, this, &TransactionView::dateRangeChanged);
    connect(m_date_to_edit, &QDateTimeEdit::dateChanged, this, &TransactionView::dateRangeChanged);
    return m_date_range_frame;
}

// Puts the proxy between the wallet's table and the view, then adds menu entries for the
// configured transaction links. With a null model only m_model changes, and the slots that test it
// do nothing.
void TransactionView::attachWalletModel(WalletModel* model)
{
    m_model = model;
    if (!model) return;
    m_proxy_model = new TransactionFilterProxy(this);
    m_proxy_model->setSourceModel(model->transactionTableModel());
    // The proxy sorts and filters again as source rows change, so new transactions take their
    // place without a call from here.
    m_proxy_model->setDynamicSortFilter(true);
    m_proxy_model->setSortCaseSensitivity(Qt::CaseInsensitive);
    m_proxy_model->setFilterCaseSensitivity(Qt::CaseInsensitive);
    // Compares the values given for the edit role, not the displayed text, which would put
    // formatted dates and amounts in alphabetical order.
    m_proxy_model->setSortRole(Qt::EditRole);
    m_table_view->setModel(m_proxy_model);
    // Has to follow setModel, since only now do the header's columns exist.
    applyHeaderLayout();
    // Comes after the header layout because a restored state carries its own sort column; this
    // order makes the page start with the newest transactions on top.
    m_table_view->sortByColumn(TransactionTableModel::DateColumn, Qt::DescendingOrder);

    if (OptionsModel* options{model->optionsModel()}) {
        // The option holds several addresses separated by "|". Blank parts, and parts in which no
        // host is found, get no menu entry.
        for (const QString& part : options->thirdPartyTxUrls().split("|", Qt::SkipEmptyParts)) {
            const QString url{part.trimmed()};
            const QString host{QUrl(url, QUrl::StrictMode).host(QUrl::FullyDecoded)};
            if (host.isEmpty()) continue;
            // The separator is added with the first usable address, so a menu without such entries
            // does not end in a stray line.
            if (!m_menu_separated) {
                m_context_menu->addSeparator();
                m_menu_separated = true;
            }
            // The lambda keeps its own copy of the address, because the loop variable is gone by
            // the time the entry is clicked.
            m_context_menu->addAction(tr("Show in %1").arg(host), [this, url] { openThirdPartyTxUrl(url); });
        }
    }
}

// Turns a named period into a start and an optional end for the proxy. The limits are computed
// from today's date at the time of the choice and are not moved on when the day changes.
void TransactionView::chooseDate(int idx)
{
    if (!m_proxy_model) return;
    const QDate today{QDate::currentDate()};
    // Hidden for every choice first; only the Range case shows it again.
    m_date_range_frame->setVisible(false);
    switch (m_date_filter->itemData(idx).toInt()) {
    case All:
        m_proxy_model->setDateRange(std::nullopt, std::nullopt);
        break;
    case Today:
        m_proxy_model->setDateRange(GUIUtil::DayStart(today), std::nullopt);
        break;
    case ThisWeek: {
        // dayOfWeek counts from 1 for Monday to 7 for Sunday: on a Wednesday (3) two days are
        // taken off, on a Monday none.
        const QDate monday{today.addDays(-(today.dayOfWeek() - 1))};
        m_proxy_model->setDateRange(GUIUtil::DayStart(monday), std::nullopt);
        break;
    }
    case ThisMonth:
        m_proxy_model->setDateRange(GUIUtil::DayStart(QDate(today.year(), today.month(), 1)), std::nullopt);
        break;
    case LastMonth:
        // Going back from the first of the month avoids short months and crosses the year
        // correctly: in January 2026 the period runs from 1 December 2025 to 1 January 2026.
        m_proxy_model->setDateRange(GUIUtil::DayStart(QDate(today.year(), today.month(), 1).addMonths(-1)),
                                    GUIUtil::DayStart(QDate(today.year(), today.month(), 1)));
        break;
    case ThisYear:
        m_proxy_model->setDateRange(GUIUtil::DayStart(QDate(today.year(), 1, 1)), std::nullopt);
        break;
    case Range:
        m_date_range_frame->setVisible(true);
        // Applies the dates already in the two fields at once, as no dateChanged signal comes
        // until the user edits one.
        dateRangeChanged();
        break;
    }
}

void TransactionView::chooseType(int idx)
{
    if (!m_proxy_model) return;
    // The mask was stored as an int; the cast back to unsigned restores the same bits even if the
    // top one is set.
    m_proxy_model->setTypeMask(static_cast<quint32>(m_type_filter->itemData(idx).toInt()));
}

void TransactionView::changedSearch()
{
    if (!m_proxy_model) return;
    m_proxy_model->setSearchText(m_search_field->text());
}

// Reads the text in the unit now set for display, so the same digits mean another amount after the
// unit is changed.
void TransactionView::changedAmount()
{
    if (!m_proxy_model) return;
    CAmount amount{0};
    const QuendalUnit unit{m_model->optionsModel() ? m_model->optionsModel()->displayUnit() : QuendalUnit::QDX};
    // Text that does not parse, such as an empty field, counts as 0, whatever the parser may have
    // left in amount.
    if (!QuendalUnits::ParseAmount(unit, m_min_amount_field->text(), &amount)) amount = 0;
    m_proxy_model->setMinimumAmount(amount);
}

void TransactionView::dateRangeChanged()
{
    if (!m_proxy_model) return;
    // The end is the start of the day after the chosen one, so that the whole last day is
    // included: with 7 March in the field it is the start of 8 March.
    m_proxy_model->setDateRange(GUIUtil::DayStart(m_date_from_edit->date()),
                                GUIUtil::DayStart(m_date_to_edit->date()).addDays(1));
}

// Writes the history to a file picked by the user and reports the outcome through the message
// signal. An empty name means that no file was chosen and ends the export without a message.
void TransactionView::exportClicked()
{
    if (!m_model || !m_model->optionsModel()) return;
    const QString filename{GUIUtil::AskSaveFileName(this, tr("Export Transaction History"), QString(),
                                                    tr("Comma separated file") + " (*.csv)", nullptr)};
    if (filename.isEmpty()) return;

    CSVModelWriter writer{filename};
    // The proxy is the source, not the full table, so the file holds just the rows that pass the
    // current filters.
    writer.useModel(m_proxy_model);
    // Most values have a role of their own and are read from column 0. The type has only the
    // general edit role here, whose answer depends on the column, so its real column is named.
    writer.appendColumn(tr("Confirmed"), 0, TransactionTableModel::ConfirmedRole);
    writer.appendColumn(tr("Date"), 0, TransactionTableModel::DateRole);
    writer.appendColumn(tr("Type"), TransactionTableModel::TypeColumn, Qt::EditRole);
    writer.appendColumn(tr("Label"), 0, TransactionTableModel::LabelRole);
    writer.appendColumn(tr("Address"), 0, TransactionTableModel::AddressRole);
    writer.appendColumn(QuendalUnits::AmountColumnTitle(m_model->optionsModel()->displayUnit()), 0,
                        TransactionTableModel::FormattedAmountRole);
    writer.appendColumn(tr("ID"), 0, TransactionTableModel::TxIdRole);

    if (!writer.writeFile()) {
        Q_EMIT message(tr("Exporting Failed"),
                       tr("There was an error trying to save the transaction history to %1.").arg(filename),
                       NodeUiSignals::StyleError);
    } else {
        Q_EMIT message(tr("Exporting Successful"),
                       tr("The transaction history was successfully saved to %1.").arg(filename),
                       NodeUiSignals::StyleInformation);
    }
}

// The index belongs to the proxy model. Reading a role from it works directly, but it must not be
// used as an index of the wallet's own table.
QModelIndex TransactionView::firstSelected() const
{
    const QModelIndexList selection{GUIUtil::SelectedRows(m_table_view, 0)};
    return selection.isEmpty() ? QModelIndex{} : selection.at(0);
}

// Sets the menu up for the first selected row; the point only decides whether the menu opens,
// which it does not over an empty area. Without a selected row that has a valid id there is no
// menu.
void TransactionView::contextualMenu(const QPoint& point)
{
    const QModelIndex index{m_table_view->indexAt(point)};
    const QModelIndex selected{firstSelected()};
    if (!selected.isValid() || !m_model) return;
    const std::optional<Txid> txid{ParseTxid(selected.data(TransactionTableModel::TxIdRole).toString())};
    if (!txid) return;
    // Abandoning and fee bumping are judged by the first selected transaction, as those actions
    // work on that one, while the copy entries below look at the whole selection.
    m_abandon_action->setEnabled(m_model->walletInterface().canAbandon(*txid));
    m_bump_fee_action->setEnabled(m_model->walletInterface().canBumpFee(*txid));
    m_copy_address_action->setEnabled(GUIUtil::SelectedColumnHasText(m_table_view, 0, TransactionTableModel::AddressRole));
    m_copy_label_action->setEnabled(GUIUtil::SelectedColumnHasText(m_table_view, 0, TransactionTableModel::LabelRole));
    if (index.isValid()) GUIUtil::ShowPopupMenu(m_context_menu, m_table_view->viewport()->mapToGlobal(point));
}

void TransactionView::abandonTx()
{
    const QModelIndex selected{firstSelected()};
    if (!selected.isValid() || !m_model) return;
    const std::optional<Txid> txid{ParseTxid(selected.data(TransactionTableModel::TxIdRole).toString())};
    // The table follows through the wallet's change notification.
    if (txid) m_model->walletInterface().abandonTx(*txid);
}

// Replaces the first selected transaction by one with a higher fee, then refreshes the old row and
// announces the new id. The argument is the action's checked state and is not used.
void TransactionView::bumpFee(bool)
{
    const QModelIndex selected{firstSelected()};
    if (!selected.isValid() || !m_model) return;
    const QString hash{selected.data(TransactionTableModel::TxIdRole).toString()};
    const std::optional<Txid> txid{ParseTxid(hash)};
    if (!txid) return;
    Txid new_txid;
    // On false nothing in the table is touched, and new_txid is not used.
    if (!m_model->bumpTransactionFee(*txid, new_txid)) return;
    m_table_view->selectionModel()->clearSelection();
    // Updates the replaced transaction's row at once rather than waiting for the wallet's own
    // notification.
    m_model->transactionTableModel()->updateTransaction(hash, wallet::CT_UPDATED, true);
    // Lets posted work run before the signal, so that the new transaction can already have its row
    // when focusTransaction searches for it.
    QApplication::processEvents();
    Q_EMIT bumpedFee(new_txid);
}

// The copy slots differ only in the role they pass. Column 0 serves for all of them because the
// role, not the column, selects the value.
void TransactionView::copyAddress() { GUIUtil::CopySelectedColumn(m_table_view, 0, TransactionTableModel::AddressRole); }
void TransactionView::copyLabel() { GUIUtil::CopySelectedColumn(m_table_view, 0, TransactionTableModel::LabelRole); }
void TransactionView::copyAmount()
{
    GUIUtil::CopySelectedColumn(m_table_view, 0, TransactionTableModel::FormattedAmountRole);
}
void TransactionView::copyTxID() { GUIUtil::CopySelectedColumn(m_table_view, 0, TransactionTableModel::TxIdRole); }
void TransactionView::copyTxHex() { GUIUtil::CopySelectedColumn(m_table_view, 0, TransactionTableModel::TxHexRole); }
void TransactionView::copyTxPlainText()
{
    GUIUtil::CopySelectedColumn(m_table_view, 0, TransactionTableModel::PlainTextRole);
}

// Opens the address book entry of the first selected row's address, or offers to add one. A row
// without an address has nothing to label and is passed over.
void TransactionView::editLabel()
{
    const QModelIndex selected{firstSelected()};
    if (!m_table_view->selectionModel() || !m_model || !selected.isValid()) return;
    AddressTableModel* book{m_model->addressTableModel()};
    if (!book) return;
    const QString address{selected.data(TransactionTableModel::AddressRole).toString()};
    if (address.isEmpty()) return;
    const int row{book->rowOfAddress(address)};
    EditAddressDialog* dialog;
    // A negative row means that the address is not in the book. For a known address the stored
    // kind decides between the receiving and the sending form of the dialog.
    if (row >= 0) {
        const QString kind{book->index(row, 0).data(AddressTableModel::KindRole).toString()};
        dialog = new EditAddressDialog(kind == AddressTableModel::ReceivingTag ? EditAddressDialog::ChangeReceiving
                                                                              : EditAddressDialog::ChangeSending,
                                       this);
        dialog->attachModel(book);
        dialog->showRow(row);
    } else {
        // An unknown address can only be added as a sending one here, with the address already
        // filled in.
        dialog = new EditAddressDialog(EditAddressDialog::AddSending, this);
        dialog->attachModel(book);
        dialog->presetAddress(address);
    }
    GUIUtil::ShowApplicationModal(dialog);
}

void TransactionView::showDetails()
{
    const QModelIndex selected{firstSelected()};
    if (!selected.isValid()) return;
    // The dialog has no parent, so it is a window of its own that stays open beside the page; it
    // deletes itself on closing.
    auto* dialog{new TransactionDescDialog(selected)};
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    m_opened_dialogs.append(dialog);
    // Takes a deleted dialog off the list, so closeOpenedDialogs never meets a dangling pointer.
    // The pointer is only compared, not followed, and with this view as context the connection
    // ends if the view goes first.
    connect(dialog, &QObject::destroyed, this, [this, dialog] { m_opened_dialogs.removeAll(dialog); });
    dialog->show();
}

// Takes the address by value because replace changes it in place; the menu entry's template keeps
// its "%s" for the next click.
void TransactionView::openThirdPartyTxUrl(QString url)
{
    const QModelIndex selected{firstSelected()};
    if (!selected.isValid()) return;
    const QString hash{selected.data(TransactionTableModel::TxIdRole).toString()};
    QDesktopServices::openUrl(QUrl::fromUserInput(url.replace("%s", hash)));
}

// Expects an index of the wallet's table, not of the proxy, and maps it before use.
void TransactionView::focusTransaction(const QModelIndex& idx)
{
    if (!m_proxy_model) return;
    const QModelIndex target{m_proxy_model->mapFromSource(idx)};
    m_table_view->scrollTo(target);
    m_table_view->setCurrentIndex(target);
    m_table_view->setFocus();
}

// Selects the rows of one transaction, for example the replacement after a fee bump.
void TransactionView::focusTransaction(const Txid& txid)
{
    if (!m_model || !m_proxy_model) return;
    TransactionTableModel* table{m_model->transactionTableModel()};
    // The limit of -1 asks for all matches, since one transaction can fill several rows.
    const QModelIndexList hits{table->match(table->index(0, 0), TransactionTableModel::TxIdRole,
                                            QString::fromStdString(txid.ToHexString()), -1)};
    m_table_view->setFocus();
    m_table_view->selectionModel()->clearSelection();
    for (const QModelIndex& hit : hits) {
        const QModelIndex target{m_proxy_model->mapFromSource(hit)};
        // Select without Clear adds each row to the ones before it, which is why the old selection
        // is cleared ahead of the loop.
        m_table_view->selectionModel()->select(target, QItemSelectionModel::Rows | QItemSelectionModel::Select);
        m_table_view->scrollTo(target);
        // Once more for the first: the view may not have laid out the rows yet.
        if (hit == hits.first()) m_table_view->scrollTo(target);
    }
}

void TransactionView::closeOpenedDialogs()
{
    // Closing deletes them, which takes them off the list.
    const QList<TransactionDescDialog*> dialogs{m_opened_dialogs};
    for (TransactionDescDialog* dialog : dialogs) dialog->close();
    // Deletion on close goes through the event loop, so the destroyed signals may come later;
    // clearing here empties the list at once.
    m_opened_dialogs.clear();
}

bool TransactionView::eventFilter(QObject* obj, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key{static_cast<QKeyEvent*>(event)};
        if (key->key() == Qt::Key_C && (key->modifiers() & Qt::ControlModifier)) {
            GUIUtil::CopySelectedColumn(m_table_view, 0, TransactionTableModel::PlainTextRole);
            // Stops the event here, or the table's own handling of the copy key would put the
            // current cell's text on the clipboard instead.
            return true;
        }
    }
    // The table receives this event when the whole page is disabled, too. The details windows have
    // no parent and would otherwise stay open.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) closeOpenedDialogs();
    return QWidget::eventFilter(obj, event);
}

void TransactionView::changeEvent(QEvent* e) { QWidget::changeEvent(e); }
