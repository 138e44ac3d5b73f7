/*
 * Builds a wallet's summary page in code and keeps it in step with two models. The constructor
 * lays out the widgets; the client model is then attached for alerts and the money font, the
 * wallet model for balances, display unit and transactions. Transactions reach the list through a
 * filter proxy sorted newest first, and a delegate paints each row. Both setBalance and the
 * delegate depend on the display unit, so updateDisplayUnit refreshes the two together. The
 * privacy flag is read whenever balances are written, while the transaction list is hidden as a
 * whole.
 */
#include <qt/overviewpage.h>

#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/quendalunits.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionoverviewwidget.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QBrush>
#include <QDateTime>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusTipEvent>
#include <QVBoxLayout>

#include <map>

namespace {

// Serves as the icon's side, the height of a row and the list's icon size, so a change here moves
// all three.
constexpr int DECORATION_SIZE{54};
// Measured from the row's left edge: with an icon 54 wide, the text starts 8 pixels to its right.
constexpr int TEXT_LEFT{62};
constexpr int YMARGIN{6};
constexpr int NUM_ITEMS{5};
// Five rows of 54 pixels need 270, so this leaves 10 to spare. Raising NUM_ITEMS or
// DECORATION_SIZE calls for a new value, since the list has no scroll bars.
constexpr int LIST_MIN_HEIGHT{280};

// The macro only marks the text for translators; the lookup happens in SyncWarningButton through
// OverviewPage::tr, so the context given here must stay "OverviewPage".
const char* const SYNC_WARNING_TIP{QT_TRANSLATE_NOOP(
    "OverviewPage", "The displayed information may be out of date. Your wallet automatically synchronizes with the "
                    "Quendal network after a connection is established, but this process has not completed yet.")};

} // namespace

/** Draws one recent transaction: icon, date and amount on top, label or
 *  address below. Remembers each row's minimum width and asks for a new
 *  layout only when it changes. */
class TxViewDelegate : public QAbstractItemDelegate
{
    Q_OBJECT

public:
    TxViewDelegate(const PlatformStyle* platform_style, QObject* parent)
        : QAbstractItemDelegate(parent), m_platform_style{platform_style}
    {
        // paint() is const and cannot emit the base class's non-const sizeHintChanged. It emits
        // the const width_changed instead, and this connection passes the signal on to the view.
        connect(this, &TxViewDelegate::width_changed, this, &TxViewDelegate::sizeHintChanged);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The view paints its rows with the same painter, so the pen colours set below must be
        // undone by the restore at the end.
        painter->save();
        const QRect& r{option.rect};
        const QRect decoration{r.topLeft(), QSize(DECORATION_SIZE, DECORATION_SIZE)};
        // Splits what is left between the margins into two text lines. A row 54 high gives (54 -
        // 12) / 2 = 21, so the upper line covers 6 to 27 and the lower one 27 to 48.
        const int half{(r.height() - 2 * YMARGIN) / 2};
        const QRect amount_rect{r.left() + TEXT_LEFT, r.top() + YMARGIN, r.width() - TEXT_LEFT, half};
        const QRect address_rect{r.left() + TEXT_LEFT, r.top() + YMARGIN + half, r.width() - TEXT_LEFT, half};

        const QIcon icon{m_platform_style->TintedIcon(index.data(TransactionTableModel::RawIconRole).value<QIcon>())};
        icon.paint(painter, decoration, Qt::AlignCenter, QIcon::Normal, QIcon::Off);

        const QDateTime date{index.data(TransactionTableModel::DateRole).toDateTime()};
        const QString address{index.data(Qt::DisplayRole).toString()};
        const qint64 amount{index.data(TransactionTableModel::AmountRole).toLongLong()};
        const bool confirmed{index.data(TransactionTableModel::ConfirmedRole).toBool()};
        const QColor text_colour{option.palette.color(QPalette::Text)};

        const QVariant foreground{index.data(Qt::ForegroundRole)};
        // The model may supply a brush of its own for the label; without a valid one the palette's
        // text colour is used.
        painter->setPen(foreground.canConvert<QBrush>() && foreground.isValid() ? foreground.value<QBrush>().color()
                                                                                  : text_colour);
        // A long address or label ends in an ellipsis rather than at the list's edge.
        painter->drawText(address_rect, Qt::AlignLeft | Qt::AlignVCenter,
                          painter->fontMetrics().elidedText(address, Qt::ElideRight, address_rect.width()));

        // The sign is tested first, so an unconfirmed outgoing amount is red rather than grey; the
        // brackets added below still mark it as unconfirmed.
        if (amount < 0) {
            painter->setPen(QColor(255, 0, 0));
        } else {
            painter->setPen(confirmed ? text_colour : QColor(128, 128, 128));
        }
        QString amount_text{QuendalUnits::FormatAmountWithUnit(m_unit, amount, /*plus_sign=*/true,
                                                               QuendalUnits::DigitGrouping::Always)};
        if (!confirmed) amount_text = "[" + amount_text + "]";
        // Receives the space the text really takes, which the width calculation below needs;
        // amount_rect is only the space on offer.
        QRect amount_bounds;
        painter->drawText(amount_rect, Qt::AlignRight | Qt::AlignVCenter, amount_text, &amount_bounds);

        // The amount may have left the pen red or grey, and the date must not inherit that.
        painter->setPen(text_colour);
        QRect date_bounds;
        painter->drawText(amount_rect, Qt::AlignLeft | Qt::AlignVCenter, GUIUtil::FormatDateTime(date), &date_bounds);

        // Date and amount share one line from opposite ends, so the row needs both widths plus a
        // gap of 0.4 of the date's. An amount 150 wide and a date 100 wide give 150 + 140 = 290.
        const int minimum_width{static_cast<int>(amount_bounds.width() + 1.4 * date_bounds.width())};
        const auto it{m_minimum_width.find(index.row())};
        // Emitting on every paint would make the view lay out and paint again without end, so an
        // unchanged width stays silent.
        if (it == m_minimum_width.end() || it->second != minimum_width) {
            m_minimum_width[index.row()] = minimum_width;
            Q_EMIT width_changed(index);
        }
        painter->restore();
    }

    // The width is known only after a row's first paint; until then the hint is TEXT_LEFT alone. A
    // remembered width of 290 gives 62 + 290 = 352. The height is the same for every row.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        const auto it{m_minimum_width.find(index.row())};
        return {TEXT_LEFT + (it == m_minimum_width.end() ? 0 : it->second), DECORATION_SIZE};
    }

    // A copy of the wallet's display unit, set by OverviewPage::updateDisplayUnit; the delegate
    // does not follow the options by itself.
    QuendalUnit m_unit{QuendalUnit::QDX};

Q_SIGNALS:
    void width_changed(const QModelIndex& index) const;

private:
    const PlatformStyle* const m_platform_style;
    // Keyed by row position, not by transaction: when another transaction moves into a row, its
    // next paint replaces the entry. Mutable because paint() is const.
    mutable std::map<int, int> m_minimum_width;
};

// Borrowed pointers to widgets that Qt's parent-child tree owns and deletes. They are null until
// buildForm() fills them, so nothing may use them earlier.
struct OverviewPage::Form {
    QVBoxLayout* topLayout;
    QLabel* labelAlerts;
    QFrame* frame;
    QFrame* frame_2;
    QLabel* label_5;
    QPushButton* labelWalletStatus;
    QLabel* labelBalanceText;
    QLabel* labelBalance;
    QLabel* labelPendingText;
    QLabel* labelUnconfirmed;
    QLabel* labelImmatureText;
    QLabel* labelImmature;
    QLabel* labelTotalText;
    QLabel* labelTotal;
    QLabel* label_4;
    QPushButton* labelTransactionsStatus;
    TransactionOverviewWidget* listTransactions;
};

namespace {

// Hands the pointer back with its own type, so that creating, naming and assigning fit in one
// expression. Works for layouts as well as widgets.
template <typename T>
T* Named(T* widget, const char* name)
{
    widget->setObjectName(name);
    return widget;
}

QPushButton* SyncWarningButton(QWidget* parent, const char* name)
{
    auto* button{Named(new QPushButton(parent), name)};
    QIcon icon;
    // A plain icon to start with; setWarningIcons() replaces it with one tinted for the platform
    // style.
    icon.addFile(":/icons/warning", QSize(), QIcon::Normal, QIcon::Off);
    icon.addFile(":/icons/warning", QSize(), QIcon::Disabled, QIcon::Off);
    button->setIcon(icon);
    button->setIconSize(QSize(24, 24));
    button->setMaximumWidth(45);
    button->setEnabled(true);
    button->setToolTip(OverviewPage::tr(SYNC_WARNING_TIP));
    return button;
}

// The placeholder stands until the first setBalance() call. Mouse and keyboard selection are
// enabled so that an amount can be copied.
QLabel* AmountLabel(QWidget* parent, const char* name, const QString& placeholder, const QString& tooltip)
{
    auto* label{Named(new QLabel(placeholder, parent), name)};
    label->setCursor(Qt::IBeamCursor);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByMouse |
                                   Qt::TextSelectableByKeyboard);
    label->setToolTip(tooltip);
    return label;
}

QFrame* Panel(QWidget* parent, const char* name)
{
    auto* frame{Named(new QFrame(parent), name)};
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    return frame;
}

QLabel* BoldLabel(QWidget* parent, const char* name, const QString& text)
{
    auto* label{Named(new QLabel(text, parent), name)};
    QFont font{label->font()};
    font.setWeight(QFont::Bold);
    label->setFont(font);
    return label;
}

//! A panel's title row: the bold title, its out-of-sync warning, then space.
QHBoxLayout* HeaderRow(const char* name, QLabel* title, QPushButton* warning)
{
    auto* row{Named(new QHBoxLayout(), name)};
    row->addWidget(title);
    row->addWidget(warning);
    row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    return row;
}

} // namespace

// Called once, first thing in the constructor. Each panel's widgets are children of its frame, and
// layouts are nested inside the page's top layout, so Qt frees the whole tree with the page.
void OverviewPage::buildForm()
{
    setObjectName("OverviewPage");
    setWindowTitle(tr("Form"));
    resize(798, 318);
    Form& f{*m_ui};
    f.topLayout = Named(new QVBoxLayout(this), "topLayout");
    f.labelAlerts = Named(new QLabel(this), "labelAlerts");
    f.labelAlerts->setVisible(false);
    f.labelAlerts->setStyleSheet("QLabel { background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop:0 "
                                 "#F0D0A0, stop:1 #F8D488); color:#000000; }");
    f.labelAlerts->setWordWrap(true);
    f.labelAlerts->setMargin(3);
    f.labelAlerts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    f.topLayout->addWidget(f.labelAlerts);

    auto* columns{Named(new QHBoxLayout(), "horizontalLayout")};
    f.topLayout->addLayout(columns);
    auto* left{Named(new QVBoxLayout(), "verticalLayout_2")};
    auto* right{Named(new QVBoxLayout(), "verticalLayout_3")};
    // Equal stretch factors share the width evenly between the balances and the transactions.
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);

    f.frame = Panel(this, "frame");
    auto* frame_layout{new QVBoxLayout(f.frame)};
    f.label_5 = BoldLabel(f.frame, "label_5", tr("Balances"));
    f.labelWalletStatus = SyncWarningButton(f.frame, "labelWalletStatus");
    frame_layout->addLayout(HeaderRow("horizontalLayout_4", f.label_5, f.labelWalletStatus));

    auto* grid{Named(new QGridLayout(), "gridLayout")};
    grid->setSpacing(12);
    const QString zero{"0.00000000 QDX"};
    const QString full{"21 000 000.00000000 QDX"};
    f.labelBalanceText = Named(new QLabel(tr("Available:"), f.frame), "labelBalanceText");
    f.labelBalance = AmountLabel(f.frame, "labelBalance", full, tr("Your current spendable balance"));
    f.labelPendingText = Named(new QLabel(tr("Pending:"), f.frame), "labelPendingText");
    f.labelUnconfirmed = AmountLabel(f.frame, "labelUnconfirmed", zero,
                                     tr("Total of transactions that have yet to be confirmed, and do not yet count "
                                        "toward the spendable balance"));
    f.labelImmatureText = Named(new QLabel(tr("Immature:"), f.frame), "labelImmatureText");
    f.labelImmature = AmountLabel(f.frame, "labelImmature", zero, tr("Mined balance that has not yet matured"));
    auto* line{Named(new QFrame(f.frame), "line")};
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    f.labelTotalText = Named(new QLabel(tr("Total:"), f.frame), "labelTotalText");
    f.labelTotal = AmountLabel(f.frame, "labelTotal", full, tr("Your current total balance"));
    grid->addWidget(f.labelBalanceText, 0, 0);
    grid->addWidget(f.labelBalance, 0, 1);
    grid->addWidget(f.labelPendingText, 1, 0);
    grid->addWidget(f.labelUnconfirmed, 1, 1);
    // The empty third column soaks up spare width, which keeps the amounts next to their captions.
    grid->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, 2);
    grid->addWidget(f.labelImmatureText, 2, 0);
    grid->addWidget(f.labelImmature, 2, 1);
    grid->addWidget(line, 3, 0, 1, 2);
    grid->addWidget(f.labelTotalText, 4, 0);
    grid->addWidget(f.labelTotal, 4, 1);
    frame_layout->addLayout(grid);
    left->addWidget(f.frame);
    // Takes the spare height below the panel, so the panel stays at the top instead of stretching.
    left->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    f.frame_2 = Panel(this, "frame_2");
    auto* list_layout{Named(new QVBoxLayout(f.frame_2), "verticalLayout")};
    f.label_4 = BoldLabel(f.frame_2, "label_4", tr("Recent transactions"));
    f.labelTransactionsStatus = SyncWarningButton(f.frame_2, "labelTransactionsStatus");
    list_layout->addLayout(HeaderRow("horizontalLayout_2", f.label_4, f.labelTransactionsStatus));
    f.listTransactions = Named(new TransactionOverviewWidget(f.frame_2), "listTransactions");
    f.listTransactions->setStyleSheet("QListView { background: transparent; }");
    f.listTransactions->setFrameShape(QFrame::NoFrame);
    f.listTransactions->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    f.listTransactions->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    f.listTransactions->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    f.listTransactions->setSelectionMode(QAbstractItemView::NoSelection);
    f.listTransactions->setUniformItemSizes(true);
    list_layout->addWidget(f.listTransactions);
    right->addWidget(f.frame_2);
    right->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

OverviewPage::OverviewPage(const PlatformStyle* platformStyle, QWidget* parent)
    : QWidget(parent), m_ui{std::make_unique<Form>()}, m_platform_style{platformStyle},
      m_tx_delegate{new TxViewDelegate(platformStyle, this)}
{
    // Must come before everything below, which dereferences the widgets it creates.
    buildForm();
    setWarningIcons();
    // A Qt view does not take ownership of its delegate; this one is a child of the page and is
    // deleted with it.
    m_ui->listTransactions->setItemDelegate(m_tx_delegate);
    m_ui->listTransactions->setIconSize(QSize(DECORATION_SIZE, DECORATION_SIZE));
    m_ui->listTransactions->setMinimumHeight(LIST_MIN_HEIGHT);
    m_ui->listTransactions->setAttribute(Qt::WA_MacShowFocusRect, false);
    connect(m_ui->listTransactions, &QListView::clicked, this, &OverviewPage::handleTransactionClicked);
    // Out of sync until the wallet view learns otherwise.
    setSyncWarningVisible(true);
    connect(m_ui->labelWalletStatus, &QPushButton::clicked, this, &OverviewPage::outOfSyncWarningClicked);
    connect(m_ui->labelTransactionsStatus, &QPushButton::clicked, this, &OverviewPage::outOfSyncWarningClicked);
}

// Defined here because the header only forward-declares Form and TransactionFilterProxy, and
// unique_ptr needs the complete types to delete them.
OverviewPage::~OverviewPage() = default;

// The tint is fixed when the icon is made, so changeEvent() calls this again after a palette
// change.
void OverviewPage::setWarningIcons()
{
    const QIcon warning{m_platform_style->TintedIcon(":/icons/warning")};
    m_ui->labelWalletStatus->setIcon(warning);
    m_ui->labelTransactionsStatus->setIcon(warning);
}

void OverviewPage::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) setWarningIcons();
    QWidget::changeEvent(e);
}

// The clicked index belongs to the sorted, filtered proxy, where row 0 is the newest transaction
// shown. It is mapped back because that row number means something else in the source table.
void OverviewPage::handleTransactionClicked(const QModelIndex& index)
{
    if (m_filter) Q_EMIT transactionClicked(m_filter->mapToSource(index));
}

QString OverviewPage::privacyTip()
{
    return tr("Privacy mode activated for the Overview tab. To unmask the values, uncheck Settings->Mask values.");
}

void OverviewPage::setPrivacy(bool privacy)
{
    // Set before setBalance() runs below, which reads the flag to decide whether to mask.
    m_privacy = privacy;
    if (m_client_model && m_client_model->optionsModel()) {
        m_client_model->optionsModel()->storeOption(OptionsModel::OptMaskValues, privacy);
    }
    if (m_wallet_model) setBalance(m_wallet_model->cachedBalances());
    // The delegate has no masking of its own, so privacy mode hides the list altogether.
    m_ui->listTransactions->setVisible(!privacy);
    const QString tip{privacy ? privacyTip() : QString{}};
    setStatusTip(tip);
    // setStatusTip() only stores the text for a later hover. Sending the event puts it in the
    // status bar at once, and an empty tip clears the old one when privacy is switched off.
    QStatusTipEvent event{tip};
    QApplication::sendEvent(this, &event);
}

// Writes amounts in the wallet's display unit, or in QDX while no wallet options are available.
// The total is summed here: 1.5 available, 0.25 pending and 2 immature show as 3.75.
void OverviewPage::setBalance(const interfaces::WalletBalances& balances)
{
    const OptionsModel* options{m_wallet_model ? m_wallet_model->optionsModel() : nullptr};
    const QuendalUnit unit{options ? options->displayUnit() : QuendalUnit::QDX};
    const auto show = [&](QLabel* label, CAmount amount) {
        label->setText(QuendalUnits::FormatAmountMasked(unit, amount, QuendalUnits::DigitGrouping::Always, m_privacy));
    };
    show(m_ui->labelBalance, balances.trusted_total);
    show(m_ui->labelUnconfirmed, balances.pending_total);
    show(m_ui->labelImmature, balances.immature_total);
    show(m_ui->labelTotal, balances.trusted_total + balances.pending_total + balances.immature_total);
    // A zero immature balance hides both its caption and its amount, as the two share a grid row.
    const bool show_immature{balances.immature_total != 0};
    m_ui->labelImmature->setVisible(show_immature);
    m_ui->labelImmatureText->setVisible(show_immature);
}

// Passing null just forgets the model. Otherwise its options model must exist already. Signals
// report only later changes, so after each connection the current value is fetched by hand.
void OverviewPage::attachClientModel(ClientModel* model)
{
    m_client_model = model;
    if (!model) return;
    connect(model, &ClientModel::alertsChanged, this, &OverviewPage::updateAlerts);
    updateAlerts(model->warningsText());
    connect(model->optionsModel(), &OptionsModel::fontForMoneyChanged, this, &OverviewPage::setMonospacedFont);
    setMonospacedFont(model->optionsModel()->moneyFont());
}

void OverviewPage::attachWalletModel(WalletModel* model)
{
    m_wallet_model = model;
    if (model && model->optionsModel()) {
        m_filter = std::make_unique<TransactionFilterProxy>();
        m_filter->setSourceModel(model->transactionTableModel());
        // Keeps order and filtering up to date as the source model changes, not just at the sort()
        // call below.
        m_filter->setDynamicSortFilter(true);
        m_filter->setSortRole(Qt::EditRole);
        m_filter->setShowInactive(false);
        // Newest first is what lets LimitTransactionRows() pick the recent transactions by row
        // number alone.
        m_filter->sort(TransactionTableModel::DateColumn, Qt::DescendingOrder);

        // Must precede the LimitTransactionRows() call below, which does nothing unless the list
        // is showing this proxy.
        m_ui->listTransactions->setModel(m_filter.get());
        m_ui->listTransactions->setModelColumn(TransactionTableModel::AddressColumn);

        // Any of these changes can push a transaction across the row limit, so visibility is
        // worked out again each time.
        connect(m_filter.get(), &TransactionFilterProxy::rowsInserted, this, &OverviewPage::LimitTransactionRows);
        connect(m_filter.get(), &TransactionFilterProxy::rowsRemoved, this, &OverviewPage::LimitTransactionRows);
        connect(m_filter.get(), &TransactionFilterProxy::rowsMoved, this, &OverviewPage::LimitTransactionRows);
        LimitTransactionRows();

        setBalance(model->cachedBalances());
        connect(model, &WalletModel::balanceChanged, this, &OverviewPage::setBalance);
        connect(model->optionsModel(), &OptionsModel::displayUnitChanged, this, &OverviewPage::updateDisplayUnit);
    }
    // Gives the delegate its unit, which setBalance() does not touch; without wallet options it
    // returns at once.
    updateDisplayUnit();
}

// Sets every row's state rather than only hiding, because a row hidden earlier may have moved up.
// With seven rows, 0 to 4 are shown and 5 and 6 hidden; if three are then removed, the remaining
// four all show.
void OverviewPage::LimitTransactionRows()
{
    if (!m_filter || !m_ui->listTransactions->model() || m_ui->listTransactions->model() != m_filter.get()) return;
    for (int i = 0; i < m_filter->rowCount(); ++i) m_ui->listTransactions->setRowHidden(i, i >= NUM_ITEMS);
}

void OverviewPage::updateDisplayUnit()
{
    if (!m_wallet_model || !m_wallet_model->optionsModel()) return;
    setBalance(m_wallet_model->cachedBalances());
    // setBalance() looks up the unit itself, but the delegate would go on formatting rows in the
    // old one without this.
    m_tx_delegate->m_unit = m_wallet_model->optionsModel()->displayUnit();
    m_ui->listTransactions->update();
}

// An empty string means there are no alerts and hides the banner.
void OverviewPage::updateAlerts(const QString& warnings)
{
    m_ui->labelAlerts->setVisible(!warnings.isEmpty());
    m_ui->labelAlerts->setText(warnings);
}

// Applies whatever font it is given, and only to the four amounts; captions and the transaction
// list keep theirs.
void OverviewPage::setMonospacedFont(const QFont& font)
{
    for (QLabel* label : {m_ui->labelBalance, m_ui->labelUnconfirmed, m_ui->labelImmature, m_ui->labelTotal}) {
        label->setFont(font);
    }
}

// Switches both panels' warnings together, since balances and transactions go out of date for the
// same reason.
void OverviewPage::setSyncWarningVisible(bool visible)
{
    m_ui->labelWalletStatus->setVisible(visible);
    m_ui->labelTransactionsStatus->setVisible(visible);
}

#include "overviewpage.moc"
