/*
 * Shows a wallet's address list for one tab, either to manage the entries or to pick one address.
 * Rows go from the address table model through a proxy that keeps one kind of address and applies
 * the search text, then into the table view. The constructor builds the widgets, and attachModel
 * must follow before there are rows to act on. The handlers read the view's selection, whose row
 * numbers belong to the proxy, and map them to the source model where that model is used directly.
 * However the dialog is closed, done() settles the chosen address and the result code.
 */
#include <qt/addressbookpage.h>

#include <qt/addresstablemodel.h>
#include <qt/csvmodelwriter.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableView>
#include <QVBoxLayout>

AddressBookSortFilterProxyModel::AddressBookSortFilterProxyModel(const QString& kind, QObject* parent)
    : QSortFilterProxyModel(parent), m_kind{kind}
{
    // Rows are sorted and filtered again when the source model changes, so an edited label moves
    // to its new place without a manual refresh.
    setDynamicSortFilter(true);
    setFilterCaseSensitivity(Qt::CaseInsensitive);
    setSortCaseSensitivity(Qt::CaseInsensitive);
}

// Replaces the base class test, which looks at a single key column, so that one search covers
// address and label alike. The kind is compared first: a row of the other kind stays hidden
// whatever the search says. With "ali" typed, a row labelled "Alice" passes through its label even
// if its address has no such text.
bool AddressBookSortFilterProxyModel::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const
{
    const QAbstractItemModel* source{sourceModel()};
    const QModelIndex label{source->index(source_row, AddressTableModel::LabelCol, source_parent)};
    if (label.data(AddressTableModel::KindRole).toString() != m_kind) return false;
    const QModelIndex address{source->index(source_row, AddressTableModel::AddressCol, source_parent)};
    const QRegularExpression expression{filterRegularExpression()};
    return address.data().toString().contains(expression) || label.data().toString().contains(expression);
}

AddressBookPage::AddressBookPage(const PlatformStyle* platformStyle, Mode mode_, Tab tab_, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      form(new Form),
      mode(mode_),
      tab(tab_)
{
    // Has to come first, as the rest of the constructor dereferences the widgets it creates.
    buildForm();

    // Yields an empty icon when the platform style wants no images on buttons, so the calls below
    // need no condition of their own.
    const auto icon{[&](const char* path) { return platformStyle->imagesOnButtons() ? platformStyle->TintedIcon(path) : QIcon(); }};
    form->newAddress->setIcon(icon(":/icons/add"));
    form->copyAddress->setIcon(icon(":/icons/editcopy"));
    form->deleteAddress->setIcon(icon(":/icons/remove"));
    form->exportButton->setIcon(icon(":/icons/export"));

    // Picking turns a double click into acceptance, so in-place editing is switched off, or the
    // same double click would also open an editor in the cell.
    if (mode == Picker) {
        setWindowTitle(tab == SendingList ? tr("Choose the address to send coins to")
                                          : tr("Choose the address to receive coins with"));
        connect(form->tableView, &QTableView::doubleClicked, this, &QDialog::accept);
        form->tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
        form->tableView->setFocus();
        form->closeButton->setText(tr("C&hoose"));
        form->exportButton->hide();
    }

    if (tab == SendingList) {
        form->labelExplanation->setText(tr("These are your Quendal addresses for sending payments. Always check the "
                                           "amount and the receiving address before sending coins."));
        form->deleteAddress->setVisible(true);
        form->newAddress->setVisible(true);
    } else {
        form->labelExplanation->setText(
            tr("These are your Quendal addresses for receiving payments. Use the 'Create new receiving address' "
               "button in the receive tab to create new addresses.\nSigning is only possible with addresses of the "
               "type 'legacy'."));
        form->deleteAddress->setVisible(false);
        form->newAddress->setVisible(false);
    }

    contextMenu = new QMenu(this);
    contextMenu->addAction(tr("&Copy Address"), this, &AddressBookPage::on_copyAddress_clicked);
    contextMenu->addAction(tr("Copy &Label"), this, &AddressBookPage::onCopyLabelAction);
    contextMenu->addAction(tr("&Edit"), this, &AddressBookPage::onEditAction);
    // Receiving addresses get no Delete entry, in line with the hidden button above.
    if (tab == SendingList) {
        contextMenu->addAction(tr("&Delete"), this, &AddressBookPage::on_deleteAddress_clicked);
    }
    // The view emits this signal only because buildForm sets its context menu policy to
    // CustomContextMenu.
    connect(form->tableView, &QWidget::customContextMenuRequested, this, &AddressBookPage::contextualMenu);
    // The button accepts in both modes, whether it reads Close or Choose; done() turns that into a
    // rejection when there is no address to return.
    connect(form->closeButton, &QPushButton::clicked, this, &QDialog::accept);

    GUIUtil::AddCloseShortcut(this);
}

AddressBookPage::~AddressBookPage()
{
    // Frees only the structure of pointers. The widgets have the dialog as their parent, and Qt
    // deletes them with it.
    delete form;
}

void AddressBookPage::buildForm()
{
    setObjectName("AddressBookPage");
    resize(760, 380);
    auto* vertical{new QVBoxLayout(this)};
    vertical->setObjectName("verticalLayout");

    form->labelExplanation = new QLabel(this);
    form->labelExplanation->setObjectName("labelExplanation");
    form->labelExplanation->setTextFormat(Qt::PlainText);
    form->labelExplanation->setWordWrap(true);
    vertical->addWidget(form->labelExplanation);

    form->searchLineEdit = new QLineEdit(this);
    form->searchLineEdit->setObjectName("searchLineEdit");
    form->searchLineEdit->setPlaceholderText(tr("Enter address or label to search"));
    vertical->addWidget(form->searchLineEdit);

    QTableView* table{form->tableView = new QTableView(this)};
    table->setObjectName("tableView");
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    table->setTabKeyNavigation(false);
    table->setAlternatingRowColors(true);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSortingEnabled(true);
    table->verticalHeader()->setVisible(false);
    table->setToolTip(tr("Right-click to edit address or label"));
    vertical->addWidget(table);

    auto* buttons{new QHBoxLayout};
    buttons->setObjectName("horizontalLayout");
    // Takes the form's pointer by reference in order to fill it in. Auto-default is turned off
    // because Enter in the search field would otherwise press one of these buttons.
    const auto button{[&](QPushButton*& field, const char* name, const QString& text, const QString& tip) {
        field = new QPushButton(text, this);
        field->setObjectName(name);
        field->setToolTip(tip);
        field->setAutoDefault(false);
        buttons->addWidget(field);
    }};
    button(form->newAddress, "newAddress", tr("&New"), tr("Create a new address"));
    button(form->copyAddress, "copyAddress", tr("&Copy"), tr("Copy the currently selected address to the clipboard"));
    button(form->deleteAddress, "deleteAddress", tr("&Delete"), tr("Delete the currently selected address from the list"));
    // The expanding spacer takes up the spare width, keeping Export and Close at the right edge
    // and the other buttons at the left.
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    button(form->exportButton, "exportButton", tr("&Export"), tr("Export the data in the current tab to a file"));
    button(form->closeButton, "closeButton", tr("C&lose"), QString());
    form->closeButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    vertical->addLayout(buttons);

    // Connects the slots named on_<object>_<signal> to child widgets by object name, which is how
    // on_copyAddress_clicked and its like are reached. It must stay after the widgets are created
    // and named; renaming an object or its slot alone breaks the link without a compile error.
    QMetaObject::connectSlotsByName(this);
}

// Puts the proxy between model and view and completes what the constructor could not do without
// data. A null model is stored and nothing else happens, which is why several handlers test for
// it.
void AddressBookPage::attachModel(AddressTableModel* model_)
{
    model = model_;
    if (!model) return;

    proxyModel = new AddressBookSortFilterProxyModel(tab == ReceivingList ? AddressTableModel::ReceivingTag
                                                                          : AddressTableModel::SendingTag,
                                                     this);
    proxyModel->setSourceModel(model);
    connect(form->searchLineEdit, &QLineEdit::textChanged, proxyModel, &QSortFilterProxyModel::setFilterWildcard);

    QTableView* table{form->tableView};
    // The column settings and the selection connection below depend on this call: the header has
    // no sections before a model is set, and setting one gives the view a new selection model.
    table->setModel(proxyModel);
    table->sortByColumn(AddressTableModel::LabelCol, Qt::AscendingOrder);
    table->horizontalHeader()->setSectionResizeMode(AddressTableModel::LabelCol, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(AddressTableModel::AddressCol, QHeaderView::ResizeToContents);

    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &AddressBookPage::selectionChanged);
    // Connected after setSourceModel, so the proxy's own handler for inserted rows runs first and
    // the new row can already be mapped when selectNewAddress asks for it.
    connect(model, &QAbstractItemModel::rowsInserted, this, &AddressBookPage::selectNewAddress);
    // Nothing has signalled a selection change yet, so the buttons get their starting state from
    // this direct call.
    selectionChanged();

    if (mode == Manager) {
        setWindowTitle((tab == SendingList ? tr("Sending addresses - %1") : tr("Receiving addresses - %1"))
                           .arg(model->shownWalletName()));
    }
}

void AddressBookPage::on_copyAddress_clicked()
{
    GUIUtil::CopySelectedColumn(form->tableView, AddressTableModel::AddressCol);
}

void AddressBookPage::onCopyLabelAction()
{
    GUIUtil::CopySelectedColumn(form->tableView, AddressTableModel::LabelCol);
}

void AddressBookPage::onEditAction()
{
    if (!model || !form->tableView->selectionModel()) return;
    const QModelIndexList selected{form->tableView->selectionModel()->selectedRows()};
    if (selected.isEmpty()) return;

    auto* dialog{new EditAddressDialog(
        tab == SendingList ? EditAddressDialog::ChangeSending : EditAddressDialog::ChangeReceiving, this)};
    dialog->attachModel(model);
    // The edit dialog works on the source model, so the proxy row is mapped back. After sorting,
    // the row shown at 0 may be row 5 of the source.
    dialog->showRow(proxyModel->mapToSource(selected.at(0)).row());
    GUIUtil::ShowApplicationModal(dialog);
}

void AddressBookPage::on_newAddress_clicked()
{
    if (!model || tab == ReceivingList) return;
    EditAddressDialog dialog(EditAddressDialog::AddSending, this);
    dialog.attachModel(model);
    if (dialog.exec() != QDialog::Accepted) return;
    // The wallet's notification usually added the row while the dialog
    // ran; otherwise selectNewAddress picks it up when it arrives.
    newAddressToSelect = dialog.savedAddress();
    // If the row is not there yet, or the search hides it, the address stays remembered for a
    // later insertion.
    if (selectAddressRow(newAddressToSelect)) newAddressToSelect.clear();
}

void AddressBookPage::on_deleteAddress_clicked()
{
    QTableView* table{form->tableView};
    if (!table->selectionModel()) return;
    const QModelIndexList selected{table->selectionModel()->selectedRows()};
    if (selected.isEmpty()) return;
    // The row number comes from the proxy and is handed to that same proxy, so no mapping is
    // needed here.
    table->model()->removeRow(selected.at(0).row());
}

void AddressBookPage::selectionChanged()
{
    QTableView* table{form->tableView};
    if (!table->selectionModel()) return;
    if (table->selectionModel()->hasSelection()) {
        if (tab == SendingList) {
            form->deleteAddress->setEnabled(true);
            form->deleteAddress->setVisible(true);
        } else {
            form->deleteAddress->setEnabled(false);
            form->deleteAddress->setVisible(false);
        }
        form->copyAddress->setEnabled(true);
    } else {
        // Without a selection the buttons are only disabled; their visibility stays as the tab set
        // it.
        form->deleteAddress->setEnabled(false);
        form->copyAddress->setEnabled(false);
    }
}

// QDialog's accept() and reject() both end up here, so the choice is settled in one place.
void AddressBookPage::done(int retval)
{
    QTableView* table{form->tableView};
    if (!table->selectionModel() || !table->model()) return;
    // Cleared before anything else, so a rejected dialog leaves no address from an earlier run.
    m_chosen_address.clear();
    if (retval == QDialog::Accepted) {
        for (const QModelIndex& index : table->selectionModel()->selectedRows(AddressTableModel::AddressCol)) {
            m_chosen_address = index.data().toString();
        }
        // The view highlights its current row before any click selects it:
        // Choose takes what the person sees highlighted.
        const QModelIndex current{table->currentIndex()};
        // A selected row takes precedence over the current one, and when managing addresses the
        // current row is not considered at all.
        if (m_chosen_address.isEmpty() && mode == Picker && current.isValid()) {
            m_chosen_address = current.siblingAtColumn(AddressTableModel::AddressCol).data().toString();
        }
    }
    // Accepted is reported only together with an address: pressing Close with no row selected
    // arrives as Accepted and leaves as Rejected.
    QDialog::done(m_chosen_address.isEmpty() ? QDialog::Rejected : retval);
}

void AddressBookPage::on_exportButton_clicked()
{
    const QString filename{GUIUtil::AskSaveFileName(this, tr("Export Address List"), QString(),
                                                    tr("Comma separated file") + QLatin1String(" (*.csv)"), nullptr)};
    // An empty name means that no file was chosen, so nothing is written and no error is shown.
    if (filename.isEmpty()) return;

    CSVModelWriter writer(filename, this);
    // The rows of this tab that the search shows, in the shown order.
    writer.useModel(proxyModel);
    // The column titles are not passed through tr(), so they are the same in every interface
    // language.
    writer.appendColumn("Label", AddressTableModel::LabelCol, Qt::EditRole);
    writer.appendColumn("Address", AddressTableModel::AddressCol, Qt::EditRole);
    if (!writer.writeFile()) {
        QMessageBox::critical(this, tr("Exporting Failed"),
                              tr("There was an error trying to save the address list to %1. Please try again.").arg(filename),
                              QMessageBox::Ok);
    }
}

void AddressBookPage::contextualMenu(const QPoint& point)
{
    // A click below the last row has no valid index and opens no menu.
    if (form->tableView->indexAt(point).isValid()) contextMenu->exec(QCursor::pos());
}

// Selects the row holding this address and reports whether it could. False also covers an address
// that the model has but the proxy filters out, since its index then maps to an invalid one.
bool AddressBookPage::selectAddressRow(const QString& address)
{
    if (!model || !proxyModel || address.isEmpty()) return false;
    const int row{model->rowOfAddress(address)};
    if (row < 0) return false;
    const QModelIndex shown{proxyModel->mapFromSource(model->index(row, AddressTableModel::AddressCol))};
    if (!shown.isValid()) return false;
    form->tableView->setFocus();
    form->tableView->selectRow(shown.row());
    return true;
}

void AddressBookPage::selectNewAddress(const QModelIndex& parent, int begin, int /*end*/)
{
    if (newAddressToSelect.isEmpty()) return;
    // The signal comes from the source model, so parent and begin are looked up there and not in
    // the proxy.
    const QModelIndex inserted{model->index(begin, AddressTableModel::AddressCol, parent)};
    if (inserted.data(Qt::EditRole).toString() != newAddressToSelect) return;
    if (selectAddressRow(newAddressToSelect)) newAddressToSelect.clear();
}
