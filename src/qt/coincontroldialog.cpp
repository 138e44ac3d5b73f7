/*
 * Lets the user pick, lock and inspect the coins a payment will spend, and estimates the resulting
 * size, fee and change. rebuildTree creates rows from the wallet's coins and stores the outpoint
 * and raw sort values in item data; a tick reaches viewItemChanged, which edits the shared coin
 * control object directly. refreshSummaryLabels then has Summarize compute the figures and
 * ShowSummary write them to labels found by name. While the tree is disabled, ticks still change
 * the selection but the summary is not recomputed, so bulk changes refresh it once afterwards.
 */
#include <qt/coincontroldialog.h>

#include <addresstype.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <policy/policy.h>
#include <qt/addresstablemodel.h>
#include <qt/coincontroltreewidget.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/quendalunits.h>
#include <qt/walletmodel.h>
#include <util/check.h>
#include <wallet/coincontrol.h>

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHash>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <optional>
#include <set>

// Shared by all instances and read by refreshSummaryLabels. The amounts must be set before that
// call, because the change and the size estimate depend on them.
QList<CAmount> CoinControlDialog::recipientAmounts;
// When set, the fee comes out of the recipients' amounts, so Summarize does not take it from the
// change.
bool CoinControlDialog::subtractFeeFromRecipients{false};

namespace Ui {
// Builds the dialog's widgets in code. The object names given to the labels matter beyond styling:
// ShowSummary finds the labels by them, so a renamed label silently stops being updated.
class CoinControlDialog
{
    // The form's texts belong to the dialog's translation context.
    Q_DECLARE_TR_FUNCTIONS(CoinControlDialog)

public:
    QVBoxLayout* verticalLayout;
    QHBoxLayout* horizontalLayoutTop;
    QFormLayout* formLayoutCoinControl1;
    QLabel* labelCoinControlQuantityText;
    QLabel* labelCoinControlQuantity;
    QLabel* labelCoinControlBytesText;
    QLabel* labelCoinControlBytes;
    QFormLayout* formLayoutCoinControl2;
    QLabel* labelCoinControlAmountText;
    QLabel* labelCoinControlAmount;
    QFormLayout* formLayoutCoinControl3;
    QLabel* labelCoinControlFeeText;
    QLabel* labelCoinControlFee;
    QFormLayout* formLayoutCoinControl4;
    QLabel* labelCoinControlAfterFeeText;
    QLabel* labelCoinControlAfterFee;
    QLabel* labelCoinControlChangeText;
    QLabel* labelCoinControlChange;
    QFrame* frame;
    QHBoxLayout* horizontalLayout;
    QHBoxLayout* horizontalLayoutPanel;
    QPushButton* pushButtonSelectAll;
    QRadioButton* radioTreeMode;
    QRadioButton* radioListMode;
    QLabel* labelLocked;
    CoinControlTreeWidget* treeWidget;
    QDialogButtonBox* buttonBox;

    // The layout starts without a parent; adding it to the top row in setupUi hands over its
    // ownership. Only the side margins are fixed, while top and bottom keep the style's values.
    QFormLayout* makeFormLayout(const char* name)
    {
        auto* layout = new QFormLayout();
        layout->setObjectName(name);
        layout->setHorizontalSpacing(10);
        layout->setVerticalSpacing(10);
        QMargins m{layout->contentsMargins()};
        layout->setContentsMargins(6, m.top(), 6, m.bottom());
        layout->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        return layout;
    }
    QLabel* makeLabel(QDialog* dialog, const char* name, bool caption)
    {
        auto* label = new QLabel(dialog);
        label->setObjectName(name);
        if (caption) {
            QFont font{label->font()};
            font.setWeight(QFont::Bold);
            label->setFont(font);
        } else {
            label->setCursor(QCursor(Qt::IBeamCursor));
            // With this policy Qt builds the label's context menu from the actions added to it,
            // which is how the copy actions from the constructor appear.
            label->setContextMenuPolicy(Qt::ActionsContextMenu);
            label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard |
                                           Qt::TextSelectableByMouse);
        }
        return label;
    }

    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("CoinControlDialog");
        dialog->resize(1000, 500);
        verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName("verticalLayout");

        horizontalLayoutTop = new QHBoxLayout();
        horizontalLayoutTop->setObjectName("horizontalLayoutTop");
        QMargins top{horizontalLayoutTop->contentsMargins()};
        horizontalLayoutTop->setContentsMargins(top.left(), 0, top.right(), 10);

        formLayoutCoinControl1 = makeFormLayout("formLayoutCoinControl1");
        labelCoinControlQuantityText = makeLabel(dialog, "labelCoinControlQuantityText", true);
        labelCoinControlQuantity = makeLabel(dialog, "labelCoinControlQuantity", false);
        formLayoutCoinControl1->addRow(labelCoinControlQuantityText, labelCoinControlQuantity);
        labelCoinControlBytesText = makeLabel(dialog, "labelCoinControlBytesText", true);
        labelCoinControlBytes = makeLabel(dialog, "labelCoinControlBytes", false);
        formLayoutCoinControl1->addRow(labelCoinControlBytesText, labelCoinControlBytes);
        horizontalLayoutTop->addLayout(formLayoutCoinControl1);

        formLayoutCoinControl2 = makeFormLayout("formLayoutCoinControl2");
        labelCoinControlAmountText = makeLabel(dialog, "labelCoinControlAmountText", true);
        labelCoinControlAmount = makeLabel(dialog, "labelCoinControlAmount", false);
        formLayoutCoinControl2->addRow(labelCoinControlAmountText, labelCoinControlAmount);
        horizontalLayoutTop->addLayout(formLayoutCoinControl2);

        formLayoutCoinControl3 = makeFormLayout("formLayoutCoinControl3");
        labelCoinControlFeeText = makeLabel(dialog, "labelCoinControlFeeText", true);
        labelCoinControlFee = makeLabel(dialog, "labelCoinControlFee", false);
        formLayoutCoinControl3->addRow(labelCoinControlFeeText, labelCoinControlFee);
        horizontalLayoutTop->addLayout(formLayoutCoinControl3);

        formLayoutCoinControl4 = makeFormLayout("formLayoutCoinControl4");
        labelCoinControlAfterFeeText = makeLabel(dialog, "labelCoinControlAfterFeeText", true);
        labelCoinControlAfterFee = makeLabel(dialog, "labelCoinControlAfterFee", false);
        formLayoutCoinControl4->addRow(labelCoinControlAfterFeeText, labelCoinControlAfterFee);
        labelCoinControlChangeText = makeLabel(dialog, "labelCoinControlChangeText", true);
        // The change pair starts greyed out and is enabled by ShowSummary once there is an amount
        // to pay.
        labelCoinControlChangeText->setEnabled(false);
        labelCoinControlChange = makeLabel(dialog, "labelCoinControlChange", false);
        labelCoinControlChange->setEnabled(false);
        formLayoutCoinControl4->addRow(labelCoinControlChangeText, labelCoinControlChange);
        horizontalLayoutTop->addLayout(formLayoutCoinControl4);
        verticalLayout->addLayout(horizontalLayoutTop);

        frame = new QFrame(dialog);
        frame->setObjectName("frame");
        frame->setMinimumHeight(40);
        frame->setFrameShape(QFrame::StyledPanel);
        frame->setFrameShadow(QFrame::Sunken);
        horizontalLayout = new QHBoxLayout(frame);
        horizontalLayout->setObjectName("horizontalLayout");
        horizontalLayoutPanel = new QHBoxLayout();
        horizontalLayoutPanel->setObjectName("horizontalLayoutPanel");
        horizontalLayoutPanel->setSpacing(14);
        pushButtonSelectAll = new QPushButton(frame);
        pushButtonSelectAll->setObjectName("pushButtonSelectAll");
        pushButtonSelectAll->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        // Push buttons in a dialog are auto-default, so without this the Enter key could toggle
        // the whole selection.
        pushButtonSelectAll->setAutoDefault(false);
        horizontalLayoutPanel->addWidget(pushButtonSelectAll);
        radioTreeMode = new QRadioButton(frame);
        radioTreeMode->setObjectName("radioTreeMode");
        horizontalLayoutPanel->addWidget(radioTreeMode);
        radioListMode = new QRadioButton(frame);
        radioListMode->setObjectName("radioListMode");
        // Set before the constructor connects the toggled signals, so this choice does not trigger
        // a rebuild.
        radioListMode->setChecked(true);
        horizontalLayoutPanel->addWidget(radioListMode);
        labelLocked = new QLabel(frame);
        labelLocked->setObjectName("labelLocked");
        horizontalLayoutPanel->addWidget(labelLocked);
        horizontalLayoutPanel->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        horizontalLayout->addLayout(horizontalLayoutPanel);
        verticalLayout->addWidget(frame);

        treeWidget = new CoinControlTreeWidget(dialog);
        treeWidget->setObjectName("treeWidget");
        // Makes the tree emit customContextMenuRequested, which opens showMenu.
        treeWidget->setContextMenuPolicy(Qt::CustomContextMenu);
        // The tree does not sort by itself; applySort does it on request. That leaves the checkbox
        // column unsortable and keeps rows from moving while they change.
        treeWidget->setSortingEnabled(false);
        treeWidget->setColumnCount(6);
        treeWidget->header()->setSortIndicatorShown(true);
        treeWidget->header()->setStretchLastSection(false);
        treeWidget->header()->setSectionsClickable(true);
        verticalLayout->addWidget(treeWidget);

        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName("buttonBox");
        buttonBox->setOrientation(Qt::Horizontal);
        buttonBox->setStandardButtons(QDialogButtonBox::Ok);
        verticalLayout->addWidget(buttonBox);

        // Called last, because it writes to widgets that must all exist by then.
        retranslateUi(dialog);
    }

    // This also sets the figures back to zero, so a call on a filled dialog has to be followed by
    // refreshSummaryLabels.
    void retranslateUi(QDialog* dialog)
    {
        dialog->setWindowTitle(tr("Coin Selection"));
        labelCoinControlQuantityText->setText(tr("Quantity:"));
        labelCoinControlQuantity->setText("0");
        labelCoinControlBytesText->setText(tr("Bytes:"));
        labelCoinControlBytes->setText("0");
        labelCoinControlAmountText->setText(tr("Amount:"));
        labelCoinControlAmount->setText("0.00 QDX");
        labelCoinControlFeeText->setText(tr("Fee:"));
        labelCoinControlFee->setText("0.00 QDX");
        labelCoinControlAfterFeeText->setText(tr("After Fee:"));
        labelCoinControlAfterFee->setText("0.00 QDX");
        labelCoinControlChangeText->setText(tr("Change:"));
        labelCoinControlChange->setText("0.00 QDX");
        pushButtonSelectAll->setText(tr("(un)select all"));
        radioTreeMode->setText(tr("Tree mode"));
        radioListMode->setText(tr("List mode"));
        labelLocked->setText(tr("(1 locked)"));
        QTreeWidgetItem* header{treeWidget->headerItem()};
        // The leading colons are needed: inside this class the plain name means the form class,
        // not the dialog that owns the column constants.
        header->setText(::CoinControlDialog::COLUMN_CHECKBOX, QString());
        header->setText(::CoinControlDialog::COLUMN_AMOUNT, tr("Amount"));
        header->setText(::CoinControlDialog::COLUMN_LABEL, tr("Received with label"));
        header->setText(::CoinControlDialog::COLUMN_ADDRESS, tr("Received with address"));
        header->setText(::CoinControlDialog::COLUMN_DATE, tr("Date"));
        header->setText(::CoinControlDialog::COLUMN_CONFIRMATIONS, tr("Confirmations"));
        header->setToolTip(::CoinControlDialog::COLUMN_CONFIRMATIONS, tr("Confirmed"));
    }
};
} // namespace Ui

namespace {
//! The outpoint of an output row; address rows of tree mode have none.
std::optional<COutPoint> OutpointOf(const QTreeWidgetItem* item)
{
    // Address rows never get TxidRole data, so there is no hash to parse and the result is empty.
    // Callers use that to tell the two kinds of row apart.
    const auto txid{ParseUint256Hex(item->data(CoinControlDialog::COLUMN_ADDRESS, CoinControlDialog::TxidRole)
                                        .toString()
                                        .toStdString())};
    if (!txid) return std::nullopt;
    return COutPoint{Txid::FromUint256(*txid),
                     item->data(CoinControlDialog::COLUMN_ADDRESS, CoinControlDialog::OutputIndexRole).toUInt()};
}

//! An outpoint as the menu copies it: "txid:index".
QString OutpointText(const COutPoint& outpoint)
{
    return QString("%1:%2").arg(QString::fromStdString(outpoint.hash.ToHexString())).arg(outpoint.n);
}

//! Estimated size of the input spending one coin.
unsigned int InputBytes(interfaces::Wallet& wallet, const CScript& script, bool& has_witness)
{
    int version{0};
    std::vector<uint8_t> program;
    // Integer division rounds the witness part down: version 0 gives 41 + 26 = 67 bytes, version 1
    // gives 41 + 16 = 57. The flag is only ever set, never cleared, so one witness coin marks the
    // whole transaction.
    if (script.MatchWitnessProgram(version, program)) {
        has_witness = true;
        // Outpoint, script length and sequence, plus the witness units a quarter each.
        if (version == 0) return 41 + 107 / 4;
        if (version == 1) return 41 + 66 / 4;
        throw NonFatalCheckError("Trying to spend future segwit version script", std::source_location::current());
    }
    // For a key hash output the size depends on the public key, which only the wallet knows: 148
    // bytes with a compressed key, 180 otherwise. Other scripts and unknown keys fall back to 148.
    AddressDestination dest;
    if (ScriptToDestination(script, dest)) {
        if (const auto* pkhash = std::get_if<PKHash>(&dest)) {
            CPubKey pubkey;
            if (wallet.getPublicKeyFor(script, KeyIdFromPKHash(*pkhash), pubkey)) {
                return pubkey.size() == CPubKey::COMPRESSED_SIZE ? 148 : 180;
            }
        }
    }
    return 148;
}

// Cuts the unit off a formatted amount: "1.50 QDX" gives "1.50". Text without a space comes back
// whole.
QString TextBeforeSpace(const QString& text)
{
    const auto space{text.indexOf(' ')};
    return space < 0 ? text : text.left(space);
}
} // namespace

// Sorts number columns by the raw value in UserRole, since as text "10" would come before "9".
// Address rows have no date or confirmations stored and count as 0 there. Both items must already
// be in a tree, because the column is read from it.
bool CCoinControlWidgetItem::operator<(const QTreeWidgetItem& other) const
{
    const int column{treeWidget()->sortColumn()};
    if (column == CoinControlDialog::COLUMN_AMOUNT || column == CoinControlDialog::COLUMN_DATE ||
        column == CoinControlDialog::COLUMN_CONFIRMATIONS) {
        return data(column, Qt::UserRole).toLongLong() < other.data(column, Qt::UserRole).toLongLong();
    }
    return QTreeWidgetItem::operator<(other);
}

// Signals are connected before the saved mode and sort order are restored, so restoring them goes
// through the same slots as a user's click. The coin control object is kept by reference and
// changed as the user ticks, so it has to outlive the dialog.
CoinControlDialog::CoinControlDialog(wallet::CCoinControl& coin_control, WalletModel* _walletModel,
                                     const PlatformStyle* platformStyle, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      form(new Ui::CoinControlDialog), coinControl(coin_control), walletModel(_walletModel), iconStyle(platformStyle)
{
    form->setupUi(this);

    coinMenu = new QMenu(this);
    coinMenu->addAction(tr("&Copy address"), this, &CoinControlDialog::copyAddress);
    coinMenu->addAction(tr("Copy &label"), this, &CoinControlDialog::copyLabel);
    coinMenu->addAction(tr("Copy &amount"), this, &CoinControlDialog::copyAmount);
    // The outpoint, lock and unlock actions are kept in members because showMenu enables or
    // disables them for the clicked row.
    copyOutpointAction =
        coinMenu->addAction(tr("Copy transaction &ID and output index"), this, &CoinControlDialog::copyTransactionOutpoint);
    coinMenu->addSeparator();
    lockCoinAction = coinMenu->addAction(tr("L&ock unspent"), this, &CoinControlDialog::lockCoin);
    unlockCoinAction = coinMenu->addAction(tr("&Unlock unspent"), this, &CoinControlDialog::unlockCoin);
    connect(form->treeWidget, &QWidget::customContextMenuRequested, this, &CoinControlDialog::showMenu);

    const std::pair<QLabel*, void (CoinControlDialog::*)()> label_copies[]{
        {form->labelCoinControlQuantity, &CoinControlDialog::clipboardQuantity},
        {form->labelCoinControlAmount, &CoinControlDialog::clipboardAmount},
        {form->labelCoinControlFee, &CoinControlDialog::clipboardFee},
        {form->labelCoinControlAfterFee, &CoinControlDialog::clipboardAfterFee},
        {form->labelCoinControlBytes, &CoinControlDialog::clipboardBytes},
        {form->labelCoinControlChange, &CoinControlDialog::clipboardChange},
    };
    const QString copy_texts[]{tr("Copy quantity"), tr("Copy amount"), tr("Copy fee"),
                               tr("Copy after fee"), tr("Copy bytes"), tr("Copy change")};
    // Both arrays are read with the same index, so a new entry has to go to the same position in
    // each.
    for (size_t i = 0; i < std::size(label_copies); ++i) {
        auto* action = new QAction(copy_texts[i], this);
        connect(action, &QAction::triggered, this, label_copies[i].second);
        label_copies[i].first->addAction(action);
    }

    connect(form->radioTreeMode, &QRadioButton::toggled, this, &CoinControlDialog::radioTreeMode);
    connect(form->radioListMode, &QRadioButton::toggled, this, &CoinControlDialog::radioListMode);
    connect(form->treeWidget, &QTreeWidget::itemChanged, this, &CoinControlDialog::viewItemChanged);
    form->treeWidget->header()->setSectionsClickable(true);
    connect(form->treeWidget->header(), &QHeaderView::sectionClicked, this, &CoinControlDialog::headerSectionClicked);
    connect(form->buttonBox, &QDialogButtonBox::clicked, this, &CoinControlDialog::buttonBoxClicked);
    connect(form->pushButtonSelectAll, &QPushButton::clicked, this, &CoinControlDialog::buttonSelectAllClicked);

    // One width per column, in the order of the COLUMN constants.
    const int widths[]{84, 110, 190, 320, 130, 110};
    for (int column = 0; column < 6; ++column) form->treeWidget->setColumnWidth(column, widths[column]);

    // The default is the largest amount first; a saved order below replaces it.
    applySort(COLUMN_AMOUNT, Qt::DescendingOrder);

    QSettings settings;
    // True stands for list mode, which the form already has checked, so only a stored false needs
    // a click. The contains test matters because a missing value also reads as false and would
    // select tree mode.
    if (settings.contains("nCoinControlMode") && !settings.value("nCoinControlMode").toBool()) {
        form->radioTreeMode->click();
    }
    if (settings.contains("nCoinControlSortColumn") && settings.contains("nCoinControlSortOrder")) {
        applySort(settings.value("nCoinControlSortColumn").toInt(),
                  static_cast<Qt::SortOrder>(settings.value("nCoinControlSortOrder").toInt()));
    }

    GUIUtil::AddCloseShortcut(this);

    // Without a wallet, options or address model there is nothing to list, and the dialog stays
    // empty with its zero figures.
    if (walletModel && walletModel->optionsModel() && walletModel->addressTableModel()) {
        rebuildTree();
        updateLabelLocked();
        refreshSummaryLabels(coinControl, walletModel, this);
    }
}

// Saves the view settings however the dialog was closed. They must be read before the form is
// deleted. Deleting the form frees only the struct of pointers; the widgets are children of the
// dialog and go with it.
CoinControlDialog::~CoinControlDialog()
{
    QSettings settings;
    settings.setValue("nCoinControlMode", form->radioListMode->isChecked());
    settings.setValue("nCoinControlSortColumn", currentSortColumn);
    settings.setValue("nCoinControlSortOrder", static_cast<int>(currentSortOrder));
    delete form;
}

// Stores the order so that rebuildTree can apply it again to new rows. The indicator is set by
// hand because the tree's own sorting is off.
void CoinControlDialog::applySort(int column, Qt::SortOrder order)
{
    currentSortColumn = column;
    currentSortOrder = order;
    form->treeWidget->sortItems(column, order);
    form->treeWidget->header()->setSortIndicator(column, order);
}

// Replaces all rows with the wallet's current coins and ticks those already selected. Tree mode
// puts coins below a row for their address, list mode makes each coin a top-level row. It also
// edits the selection: locked coins are taken out of it.
void CoinControlDialog::rebuildTree()
{
    if (!walletModel || !walletModel->optionsModel() || !walletModel->addressTableModel()) return;

    const bool tree_mode{form->radioTreeMode->isChecked()};
    QTreeWidget* tree{form->treeWidget};
    tree->clear();
    tree->setEnabled(false); // ticks below update the selection, the summary follows once
    tree->setAlternatingRowColors(!tree_mode);
    const QuendalUnit unit{walletModel->optionsModel()->displayUnit()};
    interfaces::Wallet& wallet{walletModel->walletInterface()};
    const QIcon lock_icon{iconStyle->TintedIcon(":/icons/lock_closed")};
    // One wallet call each for the locks and for every address's label, not one per coin.
    std::vector<COutPoint> locked_list;
    wallet.getLockedOutpoints(locked_list);
    const std::set<COutPoint> locked(locked_list.begin(), locked_list.end());
    QHash<QString, QString> labels;
    // Looks a label up once per address and keeps it. The returned reference points into the hash
    // and holds only until the next insertion, so the group label below is copied.
    auto stored_label = [&](const QString& address) -> const QString& {
        auto it{labels.find(address)};
        if (it == labels.end()) it = labels.insert(address, walletModel->addressTableModel()->labelOf(address));
        return *it;
    };

    QList<QTreeWidgetItem*> new_rows;
    for (const auto& [dest, coins] : wallet.getCoinsByDestination()) {
        const QString group_address{QString::fromStdString(FormatAddress(dest))};
        QString group_label{stored_label(group_address)};
        if (group_label.isEmpty()) group_label = tr("(no label)");

        // Rows are filled before they join the tree: no change signals per cell.
        CCoinControlWidgetItem* group{nullptr};
        if (tree_mode) {
            // The cast selects the constructor that takes a tree; a bare null would be ambiguous.
            // The row belongs to new_rows until it is added.
            group = new CCoinControlWidgetItem(static_cast<QTreeWidget*>(nullptr));
            new_rows << group;
            // With auto-tristate, Qt derives the group's tick from its coins and passes a tick on
            // the group down to them. The group needs no outpoint of its own for this.
            group->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
            group->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);
            group->setText(COLUMN_LABEL, group_label);
            group->setText(COLUMN_ADDRESS, group_address);
        }

        CAmount sum{0};
        int count{0};
        for (const auto& [outpoint, coin] : coins) {
            sum += coin.output.nValue;
            ++count;
            // In tree mode the group owns the coin's row, so only list rows go into new_rows
            // directly.
            auto* row = group ? new CCoinControlWidgetItem(group)
                              : new CCoinControlWidgetItem(static_cast<QTreeWidget*>(nullptr));
            if (!group) new_rows << row;
            row->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            row->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);

            QString address;
            AddressDestination out_dest;
            if (ScriptToDestination(coin.output.scriptPubKey, out_dest)) {
                // Most of the formatting work is saved when the coin pays to the group's own
                // destination, as the text is already there.
                address = out_dest == dest ? group_address : QString::fromStdString(FormatAddress(out_dest));
            }
            // In tree mode the address stays blank when it equals the group's; copyAddress relies
            // on that blank to fall back to the parent row.
            if (!address.isEmpty() && !(tree_mode && address == group_address)) row->setText(COLUMN_ADDRESS, address);
            // A coin listed under this destination but paying to another address is shown as
            // change. An output whose script yields no destination has an empty address and is
            // labelled the same way.
            if (address != group_address) {
                row->setText(COLUMN_LABEL, tr("(change)"));
                row->setToolTip(COLUMN_LABEL, tr("change from %1 (%2)").arg(group_label, group_address));
            } else if (!tree_mode) {
                const QString& label{stored_label(address)};
                row->setText(COLUMN_LABEL, label.isEmpty() ? tr("(no label)") : label);
            }
            row->setText(COLUMN_AMOUNT, QuendalUnits::FormatAmount(unit, coin.output.nValue));
            // The visible text follows the display unit, so the base amount is stored next to it
            // for sorting. Date and confirmations are handled alike.
            row->setData(COLUMN_AMOUNT, Qt::UserRole, QVariant(qlonglong(coin.output.nValue)));
            row->setText(COLUMN_DATE, GUIUtil::FormatDateTimeSecs(coin.display_time));
            row->setData(COLUMN_DATE, Qt::UserRole, QVariant(qlonglong(coin.display_time)));
            row->setText(COLUMN_CONFIRMATIONS, QString::number(coin.chain_depth));
            row->setData(COLUMN_CONFIRMATIONS, Qt::UserRole, QVariant(qlonglong(coin.chain_depth)));
            // These two values are what OutpointOf reads back; without them a row would be treated
            // as an address row and its tick ignored.
            row->setData(COLUMN_ADDRESS, TxidRole, QString::fromStdString(outpoint.hash.ToHexString()));
            row->setData(COLUMN_ADDRESS, OutputIndexRole, QVariant(outpoint.n));

            // This comes before the check for selected coins, so a locked coin that was selected
            // is dropped first and does not get a tick.
            if (locked.contains(outpoint)) {
                coinControl.RemovePresetInput(outpoint);
                row->setDisabled(true);
                row->setIcon(COLUMN_CHECKBOX, lock_icon);
            }
            // Selected again, as a tick would: the selection's order becomes the tree's.
            if (coinControl.IsPreset(outpoint)) {
                row->setCheckState(COLUMN_CHECKBOX, Qt::Checked);
                coinControl.AddPresetInput(outpoint);
            }
        }

        if (group) {
            // The checkbox column shows the number of coins in the group: three coins give "(3)".
            group->setText(COLUMN_CHECKBOX, "(" + QString::number(count) + ")");
            group->setText(COLUMN_AMOUNT, QuendalUnits::FormatAmount(unit, sum));
            group->setData(COLUMN_AMOUNT, Qt::UserRole, QVariant(qlonglong(sum)));
        }
    }

    tree->addTopLevelItems(new_rows);
    // Only partly ticked groups are opened, since their own tick does not tell which coins are
    // selected. This has to wait until the rows are in the tree, because the view keeps the
    // expanded state.
    if (tree_mode) {
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            if (tree->topLevelItem(i)->checkState(COLUMN_CHECKBOX) == Qt::PartiallyChecked) {
                tree->topLevelItem(i)->setExpanded(true);
            }
        }
    }

    // The new rows are in the wallet's order until this call, as adding them does not sort.
    applySort(currentSortColumn, currentSortOrder);
    tree->setEnabled(true);
}

void CoinControlDialog::headerSectionClicked(int logicalIndex)
{
    if (logicalIndex == COLUMN_CHECKBOX) {
        // The header flips its indicator on every click; this column does not sort.
        form->treeWidget->header()->setSortIndicator(currentSortColumn, currentSortOrder);
        return;
    }
    // A click on the current column reverses it. A new column starts ascending for the two text
    // columns and descending for the rest, so a first click on the date shows the newest coins
    // first.
    Qt::SortOrder order;
    if (logicalIndex == currentSortColumn) {
        order = currentSortOrder == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    } else {
        order = (logicalIndex == COLUMN_LABEL || logicalIndex == COLUMN_ADDRESS) ? Qt::AscendingOrder
                                                                                : Qt::DescendingOrder;
    }
    applySort(logicalIndex, order);
}

// Carries a tick over to the selection. Address rows are skipped because Qt passes their tick to
// the coins below, and each of those arrives here by itself.
void CoinControlDialog::viewItemChanged(QTreeWidgetItem* item, int column)
{
    if (column != COLUMN_CHECKBOX) return;
    const auto outpoint{OutpointOf(item)};
    if (!outpoint) return;
    // Unticking is handled first, also for disabled rows; this is what ends the round trip when a
    // locked coin is unticked below. The disabled test asks the row, so it still holds while the
    // whole tree is disabled.
    if (item->checkState(COLUMN_CHECKBOX) == Qt::Unchecked) {
        coinControl.RemovePresetInput(*outpoint);
    } else if (item->isDisabled()) {
        // A locked coin never enters the selection; this comes back here and deselects it.
        item->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);
    } else {
        coinControl.AddPresetInput(*outpoint);
    }
    // During rebuilds and (un)select all the tree is disabled, which avoids a full wallet query
    // and estimate for each tick.
    if (form->treeWidget->isEnabled()) refreshSummaryLabels(coinControl, walletModel, this);
}

// One top-level row that is fully or partly ticked is enough to make this untick everything; only
// with no ticks at all does it select. With three rows and one ticked, the first click clears and
// the second ticks all three.
void CoinControlDialog::buttonSelectAllClicked()
{
    QTreeWidget* tree{form->treeWidget};
    Qt::CheckState target{Qt::Checked};
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->checkState(COLUMN_CHECKBOX) != Qt::Unchecked) {
            target = Qt::Unchecked;
            break;
        }
    }
    tree->setEnabled(false);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        // A partly ticked group also differs from the target, so it is set as well. Locked coins
        // reached by a tick are unticked again in viewItemChanged.
        if (tree->topLevelItem(i)->checkState(COLUMN_CHECKBOX) != target) {
            tree->topLevelItem(i)->setCheckState(COLUMN_CHECKBOX, target);
        }
    }
    tree->setEnabled(true);
    // Also drops selected outpoints that have no row.
    if (target == Qt::Unchecked) coinControl.ClearPresetInputs();
    refreshSummaryLabels(coinControl, walletModel, this);
}

void CoinControlDialog::buttonBoxClicked(QAbstractButton* button)
{
    // Nothing has to be handed over here: the ticks have already changed the coin control object.
    // Closing the dialog another way therefore keeps the selection too.
    if (form->buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole) done(QDialog::Accepted);
}

// Switching modes toggles both radio buttons. Only the one being checked rebuilds, so the tree is
// filled once per switch.
void CoinControlDialog::radioTreeMode(bool checked)
{
    if (checked && walletModel) rebuildTree();
}

void CoinControlDialog::radioListMode(bool checked)
{
    if (checked && walletModel) rebuildTree();
}

void CoinControlDialog::changeEvent(QEvent* e)
{
    // The lock icons are tinted when the rows are made, so a new palette needs new rows.
    if (e->type() == QEvent::PaletteChange) rebuildTree();
    QDialog::changeEvent(e);
}

// Opens the menu for the row under the pointer. The chosen action's slot works on menuItem, so
// that is set before the menu runs. A click on empty space opens nothing.
void CoinControlDialog::showMenu(const QPoint& point)
{
    QTreeWidgetItem* item{form->treeWidget->itemAt(point)};
    if (!item) return;
    menuItem = item;
    if (const auto outpoint{OutpointOf(item)}) {
        copyOutpointAction->setEnabled(true);
        // The wallet is asked, not the row, so that exactly one of lock and unlock is offered
        // according to the real state.
        const bool locked{walletModel->walletInterface().isOutpointLocked(*outpoint)};
        lockCoinAction->setEnabled(!locked);
        unlockCoinAction->setEnabled(locked);
    } else {
        // Address rows have no outpoint, so only address, label and amount can be copied from
        // them.
        copyOutpointAction->setEnabled(false);
        lockCoinAction->setEnabled(false);
        unlockCoinAction->setEnabled(false);
    }
    coinMenu->exec(QCursor::pos());
}

void CoinControlDialog::copyAddress()
{
    // A coin in tree mode shows no address when it shares its group's, so the parent's is copied.
    // A change coin has its own address and copies that.
    if (form->radioTreeMode->isChecked() && menuItem->text(COLUMN_ADDRESS).isEmpty() && menuItem->parent()) {
        GUIUtil::CopyToClipboard(menuItem->parent()->text(COLUMN_ADDRESS));
    } else {
        GUIUtil::CopyToClipboard(menuItem->text(COLUMN_ADDRESS));
    }
}

void CoinControlDialog::copyLabel()
{
    // Coins on the group's address have a blank label in tree mode and take the parent's; change
    // coins copy their own "(change)" text.
    if (form->radioTreeMode->isChecked() && menuItem->text(COLUMN_LABEL).isEmpty() && menuItem->parent()) {
        GUIUtil::CopyToClipboard(menuItem->parent()->text(COLUMN_LABEL));
    } else {
        GUIUtil::CopyToClipboard(menuItem->text(COLUMN_LABEL));
    }
}

void CoinControlDialog::copyAmount()
{
    QString text{menuItem->text(COLUMN_AMOUNT)};
    // Takes out both kinds of space the text may contain, so the pasted number has no gaps.
    text.remove(' ');
    text.remove(QChar(0x2009));
    GUIUtil::CopyToClipboard(text);
}

// Gives the same "txid:index" form as OutpointText. showMenu enables this action only for rows
// that have an outpoint.
void CoinControlDialog::copyTransactionOutpoint()
{
    GUIUtil::CopyToClipboard(QString("%1:%2").arg(menuItem->data(COLUMN_ADDRESS, TxidRole).toString(),
                                                  QString::number(menuItem->data(COLUMN_ADDRESS, OutputIndexRole).toUInt())));
}

void CoinControlDialog::lockCoin()
{
    const auto outpoint{OutpointOf(menuItem)};
    if (!outpoint) return;
    interfaces::Wallet& wallet{walletModel->walletInterface()};
    // The result says whether the lock was stored, not whether the coin is locked. The row and the
    // error message therefore ask the wallet for the state afterwards, as it may differ from what
    // was requested.
    const bool stored{wallet.lockOutpoint(*outpoint, /*persist=*/true)};
    showLockState(menuItem, wallet.isOutpointLocked(*outpoint));
    if (!stored) {
        reportLockFailure(tr("The wallet could not store the lock of coin %1: its file could not be written (the "
                             "disk may be full).")
                              .arg(OutpointText(*outpoint)),
                          wallet.isOutpointLocked(*outpoint));
    }
}

void CoinControlDialog::unlockCoin()
{
    const auto outpoint{OutpointOf(menuItem)};
    if (!outpoint) return;
    interfaces::Wallet& wallet{walletModel->walletInterface()};
    // As with locking, a failure concerns the wallet file; the row is drawn from the state the
    // wallet reports after the call.
    const bool erased{wallet.unlockOutpoint(*outpoint)};
    showLockState(menuItem, wallet.isOutpointLocked(*outpoint));
    if (!erased) {
        reportLockFailure(tr("The wallet could not remove the lock of coin %1 from its file: the file could not be "
                             "written (the disk may be full).")
                              .arg(OutpointText(*outpoint)),
                          wallet.isOutpointLocked(*outpoint));
    }
}

// Brings one row in line with the wallet's lock state without a rebuild, which would replace the
// item being worked on. Unticking goes through viewItemChanged, so the selection and the summary
// follow.
void CoinControlDialog::showLockState(QTreeWidgetItem* item, bool locked)
{
    // A locked coin never stays selected.
    if (locked && item->checkState(COLUMN_CHECKBOX) == Qt::Checked) item->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);
    item->setDisabled(locked);
    // An empty icon removes the lock symbol from an unlocked row.
    item->setIcon(COLUMN_CHECKBOX, locked ? iconStyle->TintedIcon(":/icons/lock_closed") : QIcon());
    updateLabelLocked();
}

// Adds the actual lock state to the message, because a failed write alone does not tell the user
// whether the coin can be spent now.
void CoinControlDialog::reportLockFailure(const QString& what, bool locked)
{
    const QString state{locked ? tr("The coin is locked.") : tr("The coin is not locked.")};
    QMessageBox::critical(this, tr("Coin lock failed"), what + " " + state);
}

// Counts the locks the wallet reports, not the disabled rows, and hides the label when there are
// none. It needs a wallet model and does not check for one.
void CoinControlDialog::updateLabelLocked()
{
    std::vector<COutPoint> locked;
    walletModel->walletInterface().getLockedOutpoints(locked);
    if (!locked.empty()) {
        form->labelLocked->setText(tr("(%1 locked)").arg(locked.size()));
        form->labelLocked->setVisible(true);
    } else {
        form->labelLocked->setVisible(false);
    }
}

void CoinControlDialog::clipboardQuantity() { GUIUtil::CopyToClipboard(form->labelCoinControlQuantity->text()); }

void CoinControlDialog::clipboardAmount()
{
    GUIUtil::CopyToClipboard(TextBeforeSpace(form->labelCoinControlAmount->text()));
}

void CoinControlDialog::clipboardFee()
{
    // The unit is cut first and the approximation sign then removed: "≈0.00002 QDX" is copied as
    // "0.00002".
    GUIUtil::CopyToClipboard(TextBeforeSpace(form->labelCoinControlFee->text()).remove(QString("≈")));
}

void CoinControlDialog::clipboardAfterFee()
{
    GUIUtil::CopyToClipboard(TextBeforeSpace(form->labelCoinControlAfterFee->text()).remove(QString("≈")));
}

void CoinControlDialog::clipboardBytes()
{
    // The size has no unit, so only the sign has to go: "≈226" becomes "226".
    GUIUtil::CopyToClipboard(form->labelCoinControlBytes->text().remove(QString("≈")));
}

void CoinControlDialog::clipboardChange()
{
    GUIUtil::CopyToClipboard(TextBeforeSpace(form->labelCoinControlChange->text()).remove(QString("≈")));
}

namespace {
//! What refreshSummaryLabels shows, in base units and bytes.
struct SelectionSummary {
    // pay_total is what the recipients are to get, amount is what the selected coins hold.
    CAmount pay_total{0};
    CAmount amount{0};
    // Includes change too small to be worth an output, which Summarize adds to the fee.
    CAmount fee{0};
    CAmount after_fee{0};
    // Becomes negative when the selected coins do not cover the payment; ShowSummary uses that
    // sign to warn.
    CAmount change{0};
    unsigned int bytes{0};
    unsigned int quantity{0};
};

//! Counts the selected coins (dropping those found spent) and estimates the
//! transaction that would spend them to the recipients.
SelectionSummary Summarize(wallet::CCoinControl& coin_control, WalletModel& model, const QList<CAmount>& recipients,
                           bool subtract)
{
    interfaces::Wallet& wallet{model.walletInterface()};
    SelectionSummary r;
    for (const CAmount a : recipients) r.pay_total += a;
    unsigned int input_bytes{0};
    bool has_witness{false};

    // A copy of the selection, so removing spent coins inside the loop does not disturb the
    // iteration. Outpoints and coins are matched by position, and the loop stops at the shorter
    // list.
    const std::vector<COutPoint> selected{coin_control.ListPresetOutpoints()};
    const std::vector<interfaces::WalletOutputView> coins{wallet.getOutputsFor(selected)};
    for (size_t k = 0; k < coins.size() && k < selected.size(); ++k) {
        const interfaces::WalletOutputView& coin{coins[k]};
        // A coin with negative depth is left out of the figures but stays selected, unlike a spent
        // one.
        if (coin.chain_depth < 0) continue;
        if (coin.spent) {
            coin_control.RemovePresetInput(selected[k]);
            continue;
        }
        ++r.quantity;
        r.amount += coin.output.nValue;
        input_bytes += InputBytes(wallet, coin.output.scriptPubKey, has_witness);
    }

    if (r.quantity > 0) {
        // One output per recipient plus the change, and the fixed part.
        const unsigned int outputs{recipients.isEmpty() ? 2u : static_cast<unsigned int>(recipients.size()) + 1};
        // One 148-byte input and one recipient give 148 + 2 * 34 + 10 = 226 bytes. With no
        // recipients yet, two outputs are assumed as well.
        r.bytes = input_bytes + outputs * 34 + 10;
        // Witness data adds 2 bytes and one more per input: a single version 0 input to one
        // recipient gives 67 + 68 + 10 + 3 = 148.
        if (has_witness) r.bytes += 2 + r.quantity;
        // Coins that match the payment exactly leave no change when the recipients bear the fee.
        // The output is removed before the fee is asked for, so the fee is for the smaller size,
        // 192 instead of 226 bytes in the first example.
        if (subtract && r.amount == r.pay_total) r.bytes -= 34;

        r.fee = wallet.getMinimumFeeFor(r.bytes, coin_control, nullptr, nullptr);

        if (r.pay_total > 0) {
            // With 100000 selected, 60000 to pay and a fee of 1000, the change is 39000, or 40000
            // when the recipients pay the fee. Without recipients this block is skipped and the
            // change stays 0.
            r.change = r.amount - r.pay_total;
            if (!subtract) r.change -= r.fee;
            if (r.change > 0) {
                // Judged as a key-hash-sized output: a push of 24 bytes.
                const CTxOut change_out{r.change, CScript() << std::vector<unsigned char>(24, 0)};
                // Change judged as dust goes to the fee: a change of 200 with a fee of 1000
                // becomes a fee of 1200 and no change.
                if (IsDustOutput(change_out, model.node().dustRelayFeeRate())) {
                    r.fee += r.change;
                    r.change = 0;
                    // Done here only for the subtract case; the check after this block removes the
                    // change output for the other case, so it is not taken off twice.
                    if (subtract) r.bytes -= 34;
                }
            }
            // This corrects the size that is shown; the fee is not asked for again and still
            // matches the larger size.
            if (r.change == 0 && !subtract) r.bytes -= 34;
        }
        // A fee above the selected amount shows as 0, not as a negative figure.
        r.after_fee = std::max<CAmount>(r.amount - r.fee, 0);
    }

    return r;
}

// Writes the figures to any dialog that has labels with these names, which lets another page show
// the same summary.
void ShowSummary(const SelectionSummary& r, QuendalUnit unit, bool subtract, QDialog* dialog)
{
    // A page may lack some of the labels; the others are still filled.
    auto with = [dialog](const char* name, const auto& fill) {
        if (QLabel* label{dialog->findChild<QLabel*>(name)}) fill(label);
    };
    auto tool_tip_of = [dialog](const char* name) {
        const QLabel* label{dialog->findChild<QLabel*>(name)};
        return label ? label->toolTip() : QString();
    };

    const QString approx{"≈"};
    QString fee_text{QuendalUnits::FormatAmountWithUnit(unit, r.fee)};
    QString after_fee_text{QuendalUnits::FormatAmountWithUnit(unit, r.after_fee)};
    QString change_text{QuendalUnits::FormatAmountWithUnit(unit, r.change)};
    // The fee is an estimate, and so is what remains after it. The change is marked only when the
    // fee was taken from it; if the recipients pay, it does not depend on the estimate.
    if (r.fee > 0) {
        fee_text.prepend(approx);
        after_fee_text.prepend(approx);
        if (r.change > 0 && !subtract) change_text.prepend(approx);
    }
    // The fee for one byte, so the tip tells how far the fee moves if an input is a byte larger or
    // smaller than estimated. A fee of 1130 for 226 bytes gives 5. With no coins the size is 0 and
    // the division is skipped.
    const double per_byte{r.bytes > 0 ? static_cast<double>(r.fee) / r.bytes : 0.0};
    const QString tool_tip{CoinControlDialog::tr("Can vary +/- %1 wendrik(s) per input.").arg(QString::number(per_byte))};

    // Change has a meaning only when there is something to pay, so the caption and its value are
    // greyed out otherwise.
    with("labelCoinControlChangeText", [&](QLabel* l) { l->setEnabled(r.pay_total > 0); });
    with("labelCoinControlQuantity", [&](QLabel* l) { l->setText(QString::number(r.quantity)); });
    with("labelCoinControlAmount", [&](QLabel* l) { l->setText(QuendalUnits::FormatAmountWithUnit(unit, r.amount)); });
    with("labelCoinControlFee", [&](QLabel* l) {
        l->setText(fee_text);
        l->setToolTip(tool_tip);
    });
    with("labelCoinControlAfterFee", [&](QLabel* l) {
        l->setText(after_fee_text);
        l->setToolTip(tool_tip);
    });
    with("labelCoinControlChange", [&](QLabel* l) {
        l->setEnabled(r.pay_total > 0);
        l->setText(change_text);
        l->setToolTip(tool_tip);
    });
    with("labelCoinControlBytes", [&](QLabel* l) { l->setText(r.bytes > 0 ? approx + QString::number(r.bytes) : "0"); });
    // Each caption takes its value label's tool tip.
    const std::pair<const char*, const char*> captions[]{{"labelCoinControlFeeText", "labelCoinControlFee"},
                                                         {"labelCoinControlAfterFeeText", "labelCoinControlAfterFee"},
                                                         {"labelCoinControlBytesText", "labelCoinControlBytes"},
                                                         {"labelCoinControlChangeText", "labelCoinControlChange"}};
    // Runs after the value labels are filled, because it copies the tool tips they have at this
    // point.
    for (const auto& [caption, value] : captions) {
        const QString tip{tool_tip_of(value)};
        with(caption, [&](QLabel* l) { l->setToolTip(tip); });
    }
    // Selecting 50000 for a payment of 60000 makes the change negative and shows the warning. With
    // nothing selected the change is 0 and the warning stays hidden.
    with("labelCoinControlInsuffFunds", [&](QLabel* l) { l->setVisible(r.change < 0); });
}
} // namespace

// Recomputes the summary and shows it in the given dialog. This is more than a display step, since
// Summarize removes spent coins from coin_control. Without a model the labels keep their texts;
// without options the amounts are shown in QDX.
void CoinControlDialog::refreshSummaryLabels(wallet::CCoinControl& coin_control, WalletModel* model, QDialog* dialog)
{
    if (!model) return;
    const SelectionSummary summary{Summarize(coin_control, *model, recipientAmounts, subtractFeeFromRecipients)};
    const QuendalUnit unit{model->optionsModel() ? model->optionsModel()->displayUnit() : QuendalUnit::QDX};
    ShowSummary(summary, unit, subtractFeeFromRecipients, dialog);
}
