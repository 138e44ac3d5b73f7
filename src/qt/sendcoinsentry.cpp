/*
 * Builds and runs one recipient row. The form creates the widgets; the row object wires them,
 * fills them from a recipient or the wallet's address book, and reads them back. The widgets
 * themselves are the state: recipient() collects their contents on demand, and storedRecipient
 * keeps the fields that have no widget. A caller attaches a wallet model first, fills the row,
 * calls validateRow and only then recipient(). Removing the row or using the available balance is
 * not done here; the row emits a signal with itself as argument and leaves the action to the
 * receiver.
 */
#include <qt/sendcoinsentry.h>

#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/quendalamountfield.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace {
// Returns the same pointer with its concrete type, so a widget can be created, named and assigned
// in one expression. The names matter: connectSlotsByName finds the senders of the on_... slots by
// them.
template <typename T>
T* Named(T* widget, const char* name)
{
    widget->setObjectName(name);
    return widget;
}

QToolButton* IconButton(const char* name, const char* icon, const QString& tip)
{
    auto* button{Named(new QToolButton, name)};
    button->setIcon(QIcon(icon));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tip);
    return button;
}

QLabel* RowLabel(const char* name, const QString& text)
{
    auto* label{Named(new QLabel(text), name)};
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}
} // namespace

// Lays the row out as a grid with captions in column 0 and fields in column 1; the separator in
// grid row 4 spans both. Expects a widget without a layout, since the grid installs itself on it.
void SendCoinsEntryForm::setupUi(QWidget* entry)
{
    entry->setObjectName("SendCoinsEntry");
    entry->resize(729, 150);
    entry->setFocusPolicy(Qt::TabFocus);
    entry->setAutoFillBackground(false);
    gridLayout = Named(new QGridLayout(entry), "gridLayout");
    gridLayout->setHorizontalSpacing(12);
    gridLayout->setVerticalSpacing(8);
    const QMargins m{gridLayout->contentsMargins()};
    gridLayout->setContentsMargins(m.left(), 8, m.right(), 4);

    payToLabel = RowLabel("payToLabel", SendCoinsEntry::tr("Pay &To:"));
    gridLayout->addWidget(payToLabel, 0, 0);
    payToLayout = Named(new QHBoxLayout, "payToLayout");
    payToLayout->setSpacing(0);
    payTo = Named(new QValidatedLineEdit, "payTo");
    payTo->setToolTip(SendCoinsEntry::tr("The Quendal address to send the payment to"));
    payToLayout->addWidget(payTo);
    addressBookButton = IconButton("addressBookButton", ":/icons/address-book",
                                   SendCoinsEntry::tr("Choose previously used address"));
    addressBookButton->setShortcut(QKeySequence("Alt+A"));
    payToLayout->addWidget(addressBookButton);
    pasteButton = IconButton("pasteButton", ":/icons/editpaste", SendCoinsEntry::tr("Paste address from clipboard"));
    pasteButton->setShortcut(QKeySequence("Alt+P"));
    payToLayout->addWidget(pasteButton);
    deleteButton = IconButton("deleteButton", ":/icons/remove", SendCoinsEntry::tr("Remove this entry"));
    payToLayout->addWidget(deleteButton);
    gridLayout->addLayout(payToLayout, 0, 1);
    payToLabel->setBuddy(payTo);

    labellLabel = RowLabel("labellLabel", SendCoinsEntry::tr("&Label:"));
    gridLayout->addWidget(labellLabel, 1, 0);
    addAsLabel = Named(new QLineEdit, "addAsLabel");
    const QString label_tip{SendCoinsEntry::tr("Enter a label for this address to add it to the list of used addresses")};
    addAsLabel->setToolTip(label_tip);
    addAsLabel->setPlaceholderText(label_tip);
    gridLayout->addWidget(addAsLabel, 1, 1);
    labellLabel->setBuddy(addAsLabel);

    amountLabel = RowLabel("amountLabel", SendCoinsEntry::tr("A&mount:"));
    gridLayout->addWidget(amountLabel, 2, 0);
    horizontalLayoutAmount = Named(new QHBoxLayout, "horizontalLayoutAmount");
    payAmount = Named(new QuendalAmountField, "payAmount");
    payAmount->setToolTip(SendCoinsEntry::tr("The amount to send in the selected unit"));
    horizontalLayoutAmount->addWidget(payAmount);
    checkboxSubtractFeeFromAmount = Named(new QCheckBox(SendCoinsEntry::tr("S&ubtract fee from amount")),
                                          "checkboxSubtractFeeFromAmount");
    checkboxSubtractFeeFromAmount->setToolTip(
        SendCoinsEntry::tr("The fee will be deducted from the amount being sent. The recipient will receive less "
                           "quendals than you enter in the amount field. If multiple recipients are selected, the "
                           "fee is split equally."));
    horizontalLayoutAmount->addWidget(checkboxSubtractFeeFromAmount, 1);
    useAvailableBalanceButton = Named(new QPushButton(SendCoinsEntry::tr("Use available balance")),
                                      "useAvailableBalanceButton");
    horizontalLayoutAmount->addWidget(useAvailableBalanceButton);
    gridLayout->addLayout(horizontalLayoutAmount, 2, 1);
    amountLabel->setBuddy(payAmount);

    messageLabel = RowLabel("messageLabel", SendCoinsEntry::tr("Message:"));
    gridLayout->addWidget(messageLabel, 3, 0);
    messageTextLabel = Named(new QLabel, "messageTextLabel");
    // The message can come from a payment URI, so it is shown as plain text: tags in it appear as
    // typed and are not rendered.
    messageTextLabel->setTextFormat(Qt::PlainText);
    messageTextLabel->setToolTip(
        SendCoinsEntry::tr("A message that was attached to the quendal: URI which will be stored with the "
                           "transaction for your reference. Note: This message will not be sent over the Quendal "
                           "network."));
    gridLayout->addWidget(messageTextLabel, 3, 1);

    line = Named(new QFrame, "line");
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    gridLayout->addWidget(line, 4, 0, 1, 2);

    // Runs after the layouts are attached: Qt chains only widgets of the same window, and before
    // that the fields had no common parent.
    QWidget::setTabOrder(payTo, addressBookButton);
    QWidget::setTabOrder(addressBookButton, pasteButton);
    QWidget::setTabOrder(pasteButton, deleteButton);
    QWidget::setTabOrder(deleteButton, addAsLabel);
    QWidget::setTabOrder(addAsLabel, payAmount);
}

// platform_style is used at once without a check, so it must not be null, and it must outlive the
// row, which keeps the pointer for later tinting.
SendCoinsEntry::SendCoinsEntry(const PlatformStyle* platform_style, QWidget* parent)
    : QWidget(parent), form(new SendCoinsEntryForm), iconStyle(platform_style)
{
    form->setupUi(this);
    tintButtons();
    if (iconStyle->extraSpacing()) form->payToLayout->setSpacing(4);
    GUIUtil::SetupAddressEntry(form->payTo, this);
    // Binds on_payTo_textChanged, on_addressBookButton_clicked and on_pasteButton_clicked by
    // object name, so it needs the names from setupUi. The connections below are for slots and
    // signals without such a name.
    QMetaObject::connectSlotsByName(this);

    connect(form->payAmount, &QuendalAmountField::valueChanged, this, &SendCoinsEntry::payAmountChanged);
    connect(form->checkboxSubtractFeeFromAmount, &QCheckBox::toggled, this,
            &SendCoinsEntry::subtractFeeFromAmountChanged);
    connect(form->deleteButton, &QToolButton::clicked, this, &SendCoinsEntry::deleteClicked);
    connect(form->useAvailableBalanceButton, &QPushButton::clicked, this,
            &SendCoinsEntry::useAvailableBalanceClicked);
    form->messageLabel->hide();
    form->messageTextLabel->hide();
}

SendCoinsEntry::~SendCoinsEntry() { delete form; }

void SendCoinsEntry::tintButtons()
{
    form->addressBookButton->setIcon(iconStyle->TintedIcon(":/icons/address-book"));
    form->pasteButton->setIcon(iconStyle->TintedIcon(":/icons/editpaste"));
    form->deleteButton->setIcon(iconStyle->TintedIcon(":/icons/remove"));
}

// The model is not owned. clear() runs last so that the fee default and the display unit come from
// the new model.
void SendCoinsEntry::attachWalletModel(WalletModel* model)
{
    walletModel = model;
    if (walletModel && walletModel->optionsModel()) {
        connect(walletModel->optionsModel(), &OptionsModel::displayUnitChanged, this,
                &SendCoinsEntry::updateDisplayUnit);
    }
    clear();
}

// Empties the fields and takes the defaults from the wallet's options; without options the
// checkbox and the unit stay as they are. storedRecipient is left alone.
void SendCoinsEntry::clear()
{
    form->payTo->clearInput();
    // Cleared after the address, so that a label which on_payTo_textChanged filled in does not
    // stay behind.
    form->addAsLabel->clear();
    form->payAmount->clearAmount();
    if (walletModel && walletModel->optionsModel()) {
        form->checkboxSubtractFeeFromAmount->setChecked(walletModel->optionsModel()->subtractFeeByDefault());
    }
    form->messageTextLabel->clear();
    form->messageTextLabel->hide();
    form->messageLabel->hide();
    updateDisplayUnit();
}

void SendCoinsEntry::checkSubtractFeeFromAmount() { form->checkboxSubtractFeeFromAmount->setChecked(true); }

void SendCoinsEntry::deleteClicked() { Q_EMIT removeEntry(this); }

void SendCoinsEntry::useAvailableBalanceClicked() { Q_EMIT useAvailableBalance(this); }

// Runs on typing and on setText alike, so pasted, picked and preset addresses also get their
// address-book label. An address without one leaves the label field untouched, which keeps a label
// typed by the user.
void SendCoinsEntry::on_payTo_textChanged(const QString& address)
{
    if (!walletModel || !walletModel->addressTableModel()) return;
    const QString label{walletModel->addressTableModel()->labelOf(address)};
    if (!label.isEmpty()) form->addAsLabel->setText(label);
}

void SendCoinsEntry::on_addressBookButton_clicked()
{
    if (!walletModel) return;
    AddressBookPage dlg(iconStyle, AddressBookPage::Picker, AddressBookPage::SendingList, this);
    dlg.attachModel(walletModel->addressTableModel());
    if (dlg.exec()) {
        // Setting the text also fetches the label through on_payTo_textChanged, so the amount is
        // the next thing to enter. A cancelled dialog changes nothing.
        form->payTo->setText(dlg.chosenAddress());
        form->payAmount->setFocus(Qt::OtherFocusReason);
    }
}

void SendCoinsEntry::on_pasteButton_clicked() { form->payTo->setText(QApplication::clipboard()->text()); }

void SendCoinsEntry::updateDisplayUnit()
{
    if (walletModel && walletModel->optionsModel()) form->payAmount->selectUnit(walletModel->optionsModel()->displayUnit());
}

// Does not stop at a bad address, so one call can mark both fields: with a wrong address and an
// amount of 0, payTo is marked first and payAmount after it, then false is returned.
bool SendCoinsEntry::validateRow(interfaces::Node& node)
{
    if (!walletModel) return false;

    bool ok{true};
    if (!walletModel->isValidAddress(form->payTo->text())) {
        form->payTo->setValid(false);
        ok = false;
    }
    const bool amount_ok{form->payAmount->checkValue()};
    if (form->payAmount->amountValue() <= 0) {
        form->payAmount->showValidity(false);
        return false;
    }
    // The dust test needs a readable address and amount.
    if (ok && amount_ok && GUIUtil::IsDustAmount(node, form->payTo->text(), form->payAmount->amountValue())) {
        form->payAmount->showValidity(false);
        return false;
    }
    return ok && amount_ok;
}

// Const for callers, yet it refreshes the mutable storedRecipient. Five fields are read from the
// widgets; the others, such as nVersion, keep what the last setRecipient stored, or their
// defaults.
SendCoinsRecipient SendCoinsEntry::recipient() const
{
    storedRecipient.address = form->payTo->text();
    storedRecipient.label = form->addAsLabel->text();
    storedRecipient.amount = form->payAmount->amountValue();
    storedRecipient.message = form->messageTextLabel->text();
    storedRecipient.fSubtractFeeFromAmount = form->checkboxSubtractFeeFromAmount->checkState() == Qt::Checked;
    return storedRecipient;
}

void SendCoinsEntry::setRecipient(const SendCoinsRecipient& value)
{
    storedRecipient = value;
    form->messageTextLabel->setText(value.message);
    form->messageTextLabel->setVisible(!value.message.isEmpty());
    form->messageLabel->setVisible(!value.message.isEmpty());
    // Without this the label of the previous recipient would remain when neither the address book
    // nor value supplies one. For a new address known as Shop, a value.label of Rent leaves Rent
    // in the field, and an empty value.label leaves Shop.
    form->addAsLabel->clear();
    // The address may bring its address-book label; a label of the recipient's own wins.
    form->payTo->setText(value.address);
    if (!value.label.isEmpty()) form->addAsLabel->setText(value.label);
    form->payAmount->setAmountValue(value.amount);
}

void SendCoinsEntry::setPayToAddress(const QString& address)
{
    form->payTo->setText(address);
    form->payAmount->setFocus();
}

void SendCoinsEntry::setPayAmount(CAmount amount) { form->payAmount->setAmountValue(amount); }

bool SendCoinsEntry::isEmptyRow() const { return form->payTo->text().isEmpty(); }

void SendCoinsEntry::focusAddress() { form->payTo->setFocus(Qt::OtherFocusReason); }

// Links address, label, amount, checkbox and then the three icon buttons, replacing the order set
// in setupUi. Pass the returned button as prev for the next row to chain several rows.
QWidget* SendCoinsEntry::chainTabOrder(QWidget* prev)
{
    QWidget::setTabOrder(prev, form->payTo);
    QWidget::setTabOrder(form->payTo, form->addAsLabel);
    QWidget* w{form->payAmount->chainTabOrder(form->addAsLabel)};
    QWidget::setTabOrder(w, form->checkboxSubtractFeeFromAmount);
    QWidget::setTabOrder(form->checkboxSubtractFeeFromAmount, form->addressBookButton);
    QWidget::setTabOrder(form->addressBookButton, form->pasteButton);
    QWidget::setTabOrder(form->pasteButton, form->deleteButton);
    return form->deleteButton;
}

void SendCoinsEntry::changeEvent(QEvent* e)
{
    // The tinted icons were made for the old palette, so they are fetched again.
    if (e->type() == QEvent::PaletteChange) tintButtons();
    QWidget::changeEvent(e);
}
