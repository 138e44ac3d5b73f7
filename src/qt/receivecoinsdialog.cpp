/*
 * Builds the receive page in code, fills it from a wallet model and turns button, menu and table
 * events into calls on that model. The constructor makes and connects the widgets;
 * attachWalletModel later supplies the history table's model, the address types and the display
 * unit. Creating a request gets an address from the address table, opens a dialog for it and then
 * stores the request in the history. The history actions look up the table's selection when they
 * run, so they share no remembered row.
 */
#include <qt/receivecoinsdialog.h>

#include <outputtype.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/quendalamountfield.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/walletmodel.h>

#include <QAction>
#include <QItemSelectionModel>
#include <QComboBox>
#include <QCursor>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpacerItem>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// The destructor writes this settings key and applyHeaderLayout reads it; a changed key makes
// saved column layouts unreachable.
const char* const HEADER_STATE_KEY{"RecentRequestsViewHeaderState"};
} // namespace

ReceiveCoinsDialog::ReceiveCoinsDialog(const PlatformStyle* platformStyle_, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      form(new Form),
      platformStyle(platformStyle_)
{
    // new Form leaves its pointers uninitialised, so this has to run before anything below reads
    // one of them.
    buildForm();

    // Where the platform style wants no images on buttons, the empty QIcon leaves the text alone.
    const auto icon{[&](const char* path) { return platformStyle->imagesOnButtons() ? platformStyle->TintedIcon(path) : QIcon(); }};
    form->clearButton->setIcon(icon(":/icons/remove"));
    form->receiveButton->setIcon(icon(":/icons/receiving_addresses"));
    form->showRequestButton->setIcon(icon(":/icons/eye"));
    form->removeRequestButton->setIcon(icon(":/icons/remove"));

    contextMenu = new QMenu(this);
    contextMenu->addAction(tr("Copy &URI"), this, &ReceiveCoinsDialog::copyURI);
    contextMenu->addAction(tr("&Copy address"), this, &ReceiveCoinsDialog::copyAddress);
    // This action and the next two are kept in members so that showMenu can disable each one when
    // the request has no such value.
    copyLabelAction = contextMenu->addAction(tr("Copy &label"), this, &ReceiveCoinsDialog::copyLabel);
    copyMessageAction = contextMenu->addAction(tr("Copy &message"), this, &ReceiveCoinsDialog::copyMessage);
    copyAmountAction = contextMenu->addAction(tr("Copy &amount"), this, &ReceiveCoinsDialog::copyAmount);
    connect(form->recentRequestsView, &QWidget::customContextMenuRequested, this, &ReceiveCoinsDialog::showMenu);
    connect(form->clearButton, &QPushButton::clicked, this, &ReceiveCoinsDialog::clear);

    QTableView* view{form->recentRequestsView};
    view->verticalHeader()->hide();
    view->setAlternatingRowColors(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    // on_removeRequestButton_clicked depends on this mode, since it removes a number of rows
    // counted from the top one. If gaps were allowed, selecting rows 2 and 5 would remove rows 2
    // and 3.
    view->setSelectionMode(QAbstractItemView::ContiguousSelection);
}

ReceiveCoinsDialog::~ReceiveCoinsDialog()
{
    // A header that never had columns would overwrite a good layout with an empty one.
    if (m_header_applied) {
        // The view still exists here, as the base class deletes child widgets only after this body
        // has run.
        QSettings settings;
        settings.setValue(HEADER_STATE_KEY, form->recentRequestsView->horizontalHeader()->saveState());
    }
    // Frees only the struct of pointers; the widgets it points to belong to their Qt parents.
    delete form;
}

void ReceiveCoinsDialog::buildForm()
{
    setObjectName("ReceiveCoinsDialog");
    resize(776, 396);
    auto* outer{new QVBoxLayout(this)};

    auto* frame2{new QFrame(this)};
    frame2->setObjectName("frame2");
    frame2->setFrameShape(QFrame::StyledPanel);
    frame2->setFrameShadow(QFrame::Sunken);
    auto* grid{new QGridLayout(frame2)};
    grid->setObjectName("gridLayout");

    // Puts a right-aligned caption in column 0 of the given row. The buddy makes the ampersand
    // shortcut in the caption move the focus to that field, so a caption without a field passes
    // null.
    const auto tag{[&](const char* name, const QString& text, QWidget* buddy, const QString& tip, int row) {
        auto* label{new QLabel(text, frame2)};
        label->setObjectName(name);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setToolTip(tip);
        if (buddy) label->setBuddy(buddy);
        grid->addWidget(label, row, 0);
    }};

    auto* intro{new QLabel(tr("Use this form to request payments. All fields are <b>optional</b>."), frame2)};
    intro->setObjectName("label_5");
    grid->addWidget(intro, 2, 2);

    form->reqLabel = new QLineEdit(frame2);
    form->reqLabel->setObjectName("reqLabel");
    form->reqLabel->setToolTip(tr("An optional label to associate with the new receiving address (used by you to "
                                  "identify an invoice).  It is also attached to the payment request."));
    tag("label_2", tr("&Label:"), form->reqLabel, tr("An optional label to associate with the new receiving address."), 4);
    grid->addWidget(form->reqLabel, 4, 2);

    const QString amount_tip{tr("An optional amount to request. Leave this empty or zero to not request a specific amount.")};
    form->reqAmount = new QuendalAmountField(frame2);
    form->reqAmount->setObjectName("reqAmount");
    form->reqAmount->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    form->reqAmount->setMinimumWidth(80);
    form->reqAmount->setMaximumSize(1000, 100);
    form->reqAmount->setToolTip(amount_tip);
    tag("label", tr("&Amount:"), form->reqAmount, amount_tip, 5);
    form->addressType = new QComboBox(frame2);
    form->addressType->setObjectName("addressType");
    form->addressType->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    form->addressType->setMaximumWidth(1000);
    form->addressType->setFocusPolicy(Qt::StrongFocus);
    auto* amount_row{new QHBoxLayout};
    amount_row->addWidget(form->reqAmount);
    amount_row->addWidget(form->addressType);
    amount_row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    grid->addLayout(amount_row, 5, 2);

    form->reqMessage = new QLineEdit(frame2);
    form->reqMessage->setObjectName("reqMessage");
    form->reqMessage->setToolTip(tr("An optional message that is attached to the payment request and may be displayed to the sender."));
    tag("label_3", tr("&Message:"), form->reqMessage,
        tr("An optional message to attach to the payment request, which will be displayed when the request is opened. "
           "Note: The message will not be sent with the payment over the Quendal network."),
        6);
    grid->addWidget(form->reqMessage, 6, 2);

    tag("label_7", QString(), nullptr, QString(), 7);
    const auto push_button{[](QPushButton*& field, QWidget* parent, const char* name, const QString& text,
                              const QString& tip) {
        field = new QPushButton(text, parent);
        field->setObjectName(name);
        field->setToolTip(tip);
        // Buttons in a QDialog are auto-default unless told otherwise: one that gets the focus
        // would take over as the default button, and Return would press it instead of
        // receiveButton.
        field->setAutoDefault(false);
    }};
    push_button(form->receiveButton, frame2, "receiveButton", tr("&Create new receiving address"), QString());
    form->receiveButton->setMinimumWidth(150);
    form->receiveButton->setDefault(true);
    push_button(form->clearButton, frame2, "clearButton", tr("Clear"), tr("Clear all fields of the form."));
    auto* button_row{new QHBoxLayout};
    button_row->addWidget(form->receiveButton);
    button_row->addWidget(form->clearButton);
    button_row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    grid->addLayout(button_row, 7, 2);
    outer->addWidget(frame2);

    outer->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Expanding));

    auto* frame{new QFrame(this)};
    frame->setObjectName("frame");
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    auto* history{new QVBoxLayout(frame)};
    auto* title{new QLabel(tr("Requested payments history"), frame)};
    title->setObjectName("label_6");
    QFont bold{title->font()};
    bold.setWeight(QFont::Bold);
    title->setFont(bold);
    history->addWidget(title);
    form->recentRequestsView = new QTableView(frame);
    form->recentRequestsView->setObjectName("recentRequestsView");
    // This policy makes the view emit customContextMenuRequested, which the constructor connects
    // to showMenu.
    form->recentRequestsView->setContextMenuPolicy(Qt::CustomContextMenu);
    form->recentRequestsView->setTabKeyNavigation(false);
    form->recentRequestsView->setSortingEnabled(true);
    history->addWidget(form->recentRequestsView);
    auto* history_buttons{new QHBoxLayout};
    push_button(form->showRequestButton, frame, "showRequestButton", tr("Show"),
                tr("Show the selected request (does the same as double clicking an entry)"));
    // Both history buttons start disabled, as nothing is selected yet;
    // recentRequestsView_selectionChanged switches them from then on.
    form->showRequestButton->setEnabled(false);
    push_button(form->removeRequestButton, frame, "removeRequestButton", tr("Remove"),
                tr("Remove the selected entries from the list"));
    form->removeRequestButton->setEnabled(false);
    history_buttons->addWidget(form->showRequestButton);
    history_buttons->addWidget(form->removeRequestButton);
    history_buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    history->addLayout(history_buttons);
    // The stretch factor gives the history the extra height when the page grows.
    outer->addWidget(frame, 1);

    setTabOrder(form->reqLabel, form->reqAmount);
    setTabOrder(form->reqAmount, form->addressType);
    setTabOrder(form->addressType, form->reqMessage);
    setTabOrder(form->reqMessage, form->receiveButton);
    setTabOrder(form->receiveButton, form->clearButton);
    setTabOrder(form->clearButton, form->recentRequestsView);
    setTabOrder(form->recentRequestsView, form->showRequestButton);
    setTabOrder(form->showRequestButton, form->removeRequestButton);

    // Connects the slots whose names start with on_ by matching the rest against object names and
    // signals, for example on_receiveButton_clicked with the clicked signal of the object named
    // receiveButton. It searches the children that exist now, so it has to come after all widgets
    // are made and named. Renaming an object without its slot cuts the connection while the code
    // still compiles.
    QMetaObject::connectSlotsByName(this);
}

// Restores the saved column layout. restoreState returns false for bytes it can't use, including
// the empty array read when nothing has been saved, and then the default widths apply.
void ReceiveCoinsDialog::applyHeaderLayout()
{
    // Widths set while the table has no columns are lost, so this waits for the model.
    QTableView* view{form->recentRequestsView};
    // Set before the outcome is known, because restored or default, the header now has columns and
    // the destructor may save it.
    m_header_applied = true;
    const QSettings settings;
    if (!view->horizontalHeader()->restoreState(settings.value(HEADER_STATE_KEY).toByteArray())) {
        view->setColumnWidth(RecentRequestsTableModel::Date, 130);
        view->setColumnWidth(RecentRequestsTableModel::Label, 120);
        view->setColumnWidth(RecentRequestsTableModel::Amount, 180);
        view->horizontalHeader()->setMinimumSectionSize(130);
        // The label and the message take the width the window gives, not the amount.
        view->horizontalHeader()->setStretchLastSection(false);
        view->horizontalHeader()->setSectionResizeMode(RecentRequestsTableModel::Label, QHeaderView::Stretch);
        view->horizontalHeader()->setSectionResizeMode(RecentRequestsTableModel::Message, QHeaderView::Stretch);
    }
}

void ReceiveCoinsDialog::attachWalletModel(WalletModel* model_)
{
    model = model_;
    // A null model is stored all the same, and the slots test for it. Without options there is no
    // display unit, so the page is not filled.
    if (!model || !model->optionsModel()) return;

    RecentRequestsTableModel* requests{model->recentRequestsModel()};
    requests->sort(RecentRequestsTableModel::Date, Qt::DescendingOrder);
    connect(model->optionsModel(), &OptionsModel::displayUnitChanged, this, &ReceiveCoinsDialog::updateDisplayUnit);
    updateDisplayUnit();

    QTableView* view{form->recentRequestsView};
    view->setModel(requests);
    // Has to follow setModel, which gives the header its columns, and happens for the first model
    // only, so that a later one doesn't undo widths the user has changed since.
    if (!m_header_applied) applyHeaderLayout();
    // A restored layout brings back the sort indicator it was saved with, so the indicator is set
    // to the date column again, in line with the descending sort requested above.
    view->horizontalHeader()->setSortIndicator(RecentRequestsTableModel::Date, Qt::DescendingOrder);
    // The selection model comes into being with setModel, so this connection can't be made in
    // buildForm. The slot's name has no on_ prefix, which keeps connectSlotsByName from looking
    // for it.
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ReceiveCoinsDialog::recentRequestsView_selectionChanged);

    interfaces::Wallet& wallet{model->walletInterface()};
    addAddressTypeItem(static_cast<int>(OutputType::LEGACY), tr("Base58 (Legacy)"),
                       tr("Not recommended due to higher fees and less protection against typos."));
    addAddressTypeItem(static_cast<int>(OutputType::P2SH_SEGWIT), tr("Base58 (P2SH-SegWit)"),
                       tr("Generates an address compatible with older wallets."));
    addAddressTypeItem(static_cast<int>(OutputType::BECH32), tr("Bech32 (SegWit)"),
                       tr("Generates a native segwit address (BIP-173). Some old wallets don't support it."));
    if (wallet.hasTaprootReceiving()) {
        addAddressTypeItem(static_cast<int>(OutputType::BECH32M), tr("Bech32m (Taproot)"),
                           tr("Bech32m (BIP-350) is an upgrade to Bech32, wallet support is still limited."));
    }

    const auto update_receive_button{[this] {
        form->receiveButton->setEnabled(model->walletInterface().canHandOutAddresses());
    }};
    // Called once directly, because the signal reports only later changes and the button would
    // otherwise stay enabled for a wallet that can't hand out addresses.
    update_receive_button();
    connect(model, &WalletModel::canGetAddressesChanged, this, update_receive_button);
}

// Appends one address type and selects it when it is the wallet's default. If no listed type is
// the default, the first one stays selected, since a combo box selects the first item added to it
// when empty.
void ReceiveCoinsDialog::addAddressTypeItem(int type, const QString& text, const QString& tooltip)
{
    // The count before the insertion is the row the new item gets: with two items present, the
    // third goes to index 2.
    const int index{form->addressType->count()};
    // The type is stored under Qt::UserRole, where on_receiveButton_clicked reads it back, so the
    // order of the items carries no meaning.
    form->addressType->addItem(text, type);
    form->addressType->setItemData(index, tooltip, Qt::ToolTipRole);
    if (type == static_cast<int>(model->walletInterface().getAddressTypeDefault())) {
        form->addressType->setCurrentIndex(index);
    }
}

// Empties the amount, label and message but leaves the address type alone, so the next request
// starts with the same type.
void ReceiveCoinsDialog::clear()
{
    form->reqAmount->clearAmount();
    form->reqLabel->setText("");
    form->reqMessage->setText("");
    // Puts the amount field back on the unit chosen in the options.
    updateDisplayUnit();
}

void ReceiveCoinsDialog::reject()
{
    // QDialog::reject is deliberately not called, as it would hide the page; accept leaves out its
    // base call for the same reason.
    clear();
}

void ReceiveCoinsDialog::accept()
{
    clear();
}

void ReceiveCoinsDialog::updateDisplayUnit()
{
    // clear can run before a wallet is attached, hence the test.
    if (model && model->optionsModel()) form->reqAmount->selectUnit(model->optionsModel()->displayUnit());
}

void ReceiveCoinsDialog::on_receiveButton_clicked()
{
    if (!model || !model->optionsModel() || !model->addressTableModel() || !model->recentRequestsModel()) return;

    const QString label{form->reqLabel->text()};
    const auto type{static_cast<OutputType>(form->addressType->currentData(Qt::UserRole).toInt())};
    AddressTableModel* book{model->addressTableModel()};
    // createEntry returns only the address and leaves its verdict in the table model, where
    // editOutcome reads it. No other edit of the address table may come between the two calls.
    const QString address{book->createEntry(AddressTableModel::ReceivingTag, label, "", type)};

    switch (book->editOutcome()) {
    case AddressTableModel::Ok: {
        // An empty address opens no dialog and stores no request, even though the outcome is Ok.
        if (address.isEmpty()) break;
        // The fields are copied into info here, before the clear at the end empties them.
        SendCoinsRecipient info(address, label, form->reqAmount->amountValue(), form->reqMessage->text());
        // show returns at once, so several request dialogs can be open side by side. Each deletes
        // itself when closed, or goes with this page, its parent, if that is destroyed first.
        auto* dialog{new ReceiveRequestDialog(this)};
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // The model has to be attached before setRequestInfo, which reads it for the amount's
        // unit, the wallet name and the signer check.
        dialog->attachWalletModel(model);
        dialog->setRequestInfo(info);
        dialog->show();
        model->recentRequestsModel()->storeNewRequest(info);
        break;
    }
    case AddressTableModel::UnlockRefused:
        QMessageBox::critical(this, windowTitle(), tr("Could not unlock wallet."), QMessageBox::Ok, QMessageBox::Ok);
        break;
    case AddressTableModel::NoNewKey:
        QMessageBox::critical(this, windowTitle(),
                              tr("Could not generate new %1 address").arg(QString::fromStdString(OutputTypeName(type))),
                              QMessageBox::Ok, QMessageBox::Ok);
        break;
    default:
        break;
    }
    // Success and failure both end here, so after an error message the user finds an empty form
    // too.
    clear();
}

// Reopens a stored request without adding it to the history again. The caller must have checked
// the model and the row. The view shows the model directly, with no sorting proxy in between, so a
// view row is also a model row.
void ReceiveCoinsDialog::openRequest(int row)
{
    const RecentRequestsTableModel* requests{model->recentRequestsModel()};
    auto* dialog{new ReceiveRequestDialog(this)};
    dialog->attachWalletModel(model);
    dialog->setRequestInfo(requests->entryAt(row).recipient);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void ReceiveCoinsDialog::on_recentRequestsView_doubleClicked(const QModelIndex& index)
{
    if (!model || !model->recentRequestsModel() || !index.isValid()) return;
    openRequest(index.row());
}

void ReceiveCoinsDialog::on_showRequestButton_clicked()
{
    // The view has no selection model until a table model is set, so this pointer is tested as
    // well.
    QItemSelectionModel* selection{form->recentRequestsView->selectionModel()};
    if (!model || !model->recentRequestsModel() || !selection) return;
    // Opens one dialog per selected row: with rows 1 to 3 selected, three appear.
    for (const QModelIndex& index : selection->selectedRows()) openRequest(index.row());
}

void ReceiveCoinsDialog::on_removeRequestButton_clicked()
{
    // An invalid index also covers a missing model or selection model, so the lines below can use
    // both without tests of their own.
    const QModelIndex first{selectedRequestIndex()};
    if (!first.isValid()) return;
    // From the top row: with contiguous selection that is exactly the selected range.
    const auto count{form->recentRequestsView->selectionModel()->selectedRows().size()};
    // With rows 2 to 4 selected, first is row 2 and count is 3, so rows 2, 3 and 4 are removed in
    // one call.
    model->recentRequestsModel()->removeRows(first.row(), static_cast<int>(count), first.parent());
}

void ReceiveCoinsDialog::recentRequestsView_selectionChanged(const QItemSelection&, const QItemSelection&)
{
    // The slot's arguments describe only what changed, so the whole selection is read again:
    // deselecting one of two rows must leave the buttons enabled.
    const QItemSelectionModel* selection{form->recentRequestsView->selectionModel()};
    const bool any{selection && !selection->selectedRows().isEmpty()};
    form->showRequestButton->setEnabled(any);
    form->removeRequestButton->setEnabled(any);
}

// Finds the one row that the context menu and its copy actions work on, even when several are
// selected. selectedRows promises no order, so the indexes are sorted: rows 5, 3 and 4 give row 3.
QModelIndex ReceiveCoinsDialog::selectedRequestIndex() const
{
    if (!model || !model->recentRequestsModel()) return {};
    const QItemSelectionModel* selection{form->recentRequestsView->selectionModel()};
    if (!selection) return {};
    QModelIndexList selected{selection->selectedRows()};
    if (selected.isEmpty()) return {};
    // The top row of the (contiguous) selection.
    std::sort(selected.begin(), selected.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    return selected.first();
}

void ReceiveCoinsDialog::copyRequestColumn(int column)
{
    const QModelIndex first{selectedRequestIndex()};
    if (!first.isValid()) return;
    // Copies the value the model gives under EditRole, which may differ from the text the table
    // displays.
    GUIUtil::CopyToClipboard(model->recentRequestsModel()->index(first.row(), column).data(Qt::EditRole).toString());
}

void ReceiveCoinsDialog::showMenu(const QPoint& point)
{
    // The menu acts on the selected row and not on the one under this point, and it opens at the
    // mouse cursor.
    Q_UNUSED(point);
    const QModelIndex selected{selectedRequestIndex()};
    if (!selected.isValid()) return;
    // This reference into the model is used only before exec, whose event loop may let the history
    // change. The copy actions therefore look the row up again.
    const RequestHistoryEntry& entry{model->recentRequestsModel()->entryAt(selected.row())};
    copyLabelAction->setEnabled(!entry.recipient.label.isEmpty());
    copyMessageAction->setEnabled(!entry.recipient.message.isEmpty());
    // An amount of zero means that the request names no amount.
    copyAmountAction->setEnabled(entry.recipient.amount != 0);
    contextMenu->exec(QCursor::pos());
}

void ReceiveCoinsDialog::copyURI()
{
    const QModelIndex selected{selectedRequestIndex()};
    if (!selected.isValid()) return;
    GUIUtil::CopyToClipboard(GUIUtil::FormatPaymentUri(model->recentRequestsModel()->entryAt(selected.row()).recipient));
}

void ReceiveCoinsDialog::copyAddress()
{
    const QModelIndex selected{selectedRequestIndex()};
    if (!selected.isValid()) return;
    GUIUtil::CopyToClipboard(model->recentRequestsModel()->entryAt(selected.row()).recipient.address);
}

void ReceiveCoinsDialog::copyLabel()
{
    copyRequestColumn(RecentRequestsTableModel::Label);
}

void ReceiveCoinsDialog::copyMessage()
{
    copyRequestColumn(RecentRequestsTableModel::Message);
}

void ReceiveCoinsDialog::copyAmount()
{
    copyRequestColumn(RecentRequestsTableModel::Amount);
}
