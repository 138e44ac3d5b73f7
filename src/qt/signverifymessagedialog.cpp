/*
 * Runs a dialog with two tabs, one that signs a message with a wallet key and one that checks a
 * signature. The form builds and names the widgets, and the slots are bound to the buttons by
 * those names. Signing goes from address check to wallet unlock to the wallet's signer, so it
 * needs an attached wallet model; checking calls a free function and works without one. Both
 * report through a coloured status label on their tab. The dialog watches its text fields and
 * wipes the visible tab's status once the user returns to one.
 */
#include <qt/signverifymessagedialog.h>

#include <addresstype.h>
#include <common/clientversion.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <message.h>
#include <qt/addressbookpage.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QTabWidget>
#include <QVBoxLayout>

#include <variant>

namespace Ui {
// Creates the widgets and keeps plain pointers to them; Qt's parent chain owns them, so the struct
// has no destructor. Members with the suffix _SM belong to the signing tab, those with _VM to the
// verifying tab. The pointers are unset until setupUi has run.
class SignVerifyMessageDialog
{
    // The form's texts belong to the dialog's translation context.
    Q_DECLARE_TR_FUNCTIONS(SignVerifyMessageDialog)

public:
    QVBoxLayout* verticalLayout;
    QTabWidget* tabWidget;
    QWidget* tabSignMessage;
    QVBoxLayout* verticalLayout_SM;
    QLabel* infoLabel_SM;
    QHBoxLayout* horizontalLayout_1_SM;
    QValidatedLineEdit* addressIn_SM;
    QPushButton* addressBookButton_SM;
    QPushButton* pasteButton_SM;
    QPlainTextEdit* messageIn_SM;
    QHBoxLayout* horizontalLayout_2_SM;
    QLabel* signatureLabel_SM;
    QLineEdit* signatureOut_SM;
    QPushButton* copySignatureButton_SM;
    QHBoxLayout* horizontalLayout_3_SM;
    QPushButton* signMessageButton_SM;
    QPushButton* clearButton_SM;
    QLabel* statusLabel_SM;
    QWidget* tabVerifyMessage;
    QVBoxLayout* verticalLayout_VM;
    QLabel* infoLabel_VM;
    QHBoxLayout* horizontalLayout_1_VM;
    QValidatedLineEdit* addressIn_VM;
    QPushButton* addressBookButton_VM;
    QPlainTextEdit* messageIn_VM;
    QValidatedLineEdit* signatureIn_VM;
    QHBoxLayout* horizontalLayout_2_VM;
    QPushButton* verifyMessageButton_VM;
    QPushButton* clearButton_VM;
    QLabel* statusLabel_VM;

    // The name decides what a click does, because connectSlotsByName pairs it with a slot of the
    // dialog: pasteButton_SM leads to on_pasteButton_SM_clicked.
    static QPushButton* makeButton(QWidget* parent, const char* name, const char* icon)
    {
        auto* button = new QPushButton(parent);
        button->setObjectName(name);
        button->setIcon(QIcon(icon));
        // In a dialog push buttons are auto-default, and Enter in a line edit would press one of
        // them; this turns that off.
        button->setAutoDefault(false);
        return button;
    }
    static QLabel* makeStatus(QWidget* parent, const char* name)
    {
        auto* label = new QLabel(parent);
        label->setObjectName(name);
        QFont font{label->font()};
        font.setWeight(QFont::Bold);
        label->setFont(font);
        // Error texts can be long, so they wrap; NoBreak keeps the short ones on one line.
        label->setWordWrap(true);
        return label;
    }
    // A negative spacing means that the style's default is kept: the callers pass 0 for fields
    // joined to their buttons and -1 for the rows of action buttons.
    static QHBoxLayout* makeRow(const char* name, int spacing)
    {
        auto* layout = new QHBoxLayout();
        layout->setObjectName(name);
        if (spacing >= 0) layout->setSpacing(spacing);
        return layout;
    }

    // Builds both tabs and then runs two steps that depend on them: the texts and the slot
    // connections. Call it once, from the dialog's constructor, before any other use of the form.
    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("SignVerifyMessageDialog");
        dialog->resize(700, 380);
        verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName("verticalLayout");
        tabWidget = new QTabWidget(dialog);
        tabWidget->setObjectName("tabWidget");

        tabSignMessage = new QWidget();
        tabSignMessage->setObjectName("tabSignMessage");
        verticalLayout_SM = new QVBoxLayout(tabSignMessage);
        verticalLayout_SM->setObjectName("verticalLayout_SM");
        infoLabel_SM = new QLabel(tabSignMessage);
        infoLabel_SM->setObjectName("infoLabel_SM");
        infoLabel_SM->setTextFormat(Qt::PlainText);
        infoLabel_SM->setWordWrap(true);
        verticalLayout_SM->addWidget(infoLabel_SM);
        horizontalLayout_1_SM = makeRow("horizontalLayout_1_SM", 0);
        addressIn_SM = new QValidatedLineEdit(tabSignMessage);
        addressIn_SM->setObjectName("addressIn_SM");
        horizontalLayout_1_SM->addWidget(addressIn_SM);
        addressBookButton_SM = makeButton(tabSignMessage, "addressBookButton_SM", ":/icons/address-book");
        addressBookButton_SM->setShortcut(QKeySequence("Alt+A"));
        horizontalLayout_1_SM->addWidget(addressBookButton_SM);
        pasteButton_SM = makeButton(tabSignMessage, "pasteButton_SM", ":/icons/editpaste");
        pasteButton_SM->setShortcut(QKeySequence("Alt+P"));
        horizontalLayout_1_SM->addWidget(pasteButton_SM);
        verticalLayout_SM->addLayout(horizontalLayout_1_SM);
        messageIn_SM = new QPlainTextEdit(tabSignMessage);
        messageIn_SM->setObjectName("messageIn_SM");
        verticalLayout_SM->addWidget(messageIn_SM);
        horizontalLayout_2_SM = makeRow("horizontalLayout_2_SM", 0);
        signatureLabel_SM = new QLabel(tabSignMessage);
        signatureLabel_SM->setObjectName("signatureLabel_SM");
        signatureLabel_SM->setTextFormat(Qt::PlainText);
        // The row has no spacing, so the label keeps its own gap to the field.
        signatureLabel_SM->setContentsMargins(0, 0, 6, 0);
        horizontalLayout_2_SM->addWidget(signatureLabel_SM);
        signatureOut_SM = new QLineEdit(tabSignMessage);
        signatureOut_SM->setObjectName("signatureOut_SM");
        signatureOut_SM->setReadOnly(true);
        horizontalLayout_2_SM->addWidget(signatureOut_SM);
        copySignatureButton_SM = makeButton(tabSignMessage, "copySignatureButton_SM", ":/icons/editcopy");
        horizontalLayout_2_SM->addWidget(copySignatureButton_SM);
        verticalLayout_SM->addLayout(horizontalLayout_2_SM);
        horizontalLayout_3_SM = makeRow("horizontalLayout_3_SM", -1);
        signMessageButton_SM = makeButton(tabSignMessage, "signMessageButton_SM", ":/icons/edit");
        horizontalLayout_3_SM->addWidget(signMessageButton_SM);
        clearButton_SM = makeButton(tabSignMessage, "clearButton_SM", ":/icons/remove");
        horizontalLayout_3_SM->addWidget(clearButton_SM);
        // An equal expanding spacer on each side of the status label centres it in the space the
        // buttons leave.
        horizontalLayout_3_SM->addItem(new QSpacerItem(40, 48, QSizePolicy::Expanding, QSizePolicy::Minimum));
        statusLabel_SM = makeStatus(tabSignMessage, "statusLabel_SM");
        horizontalLayout_3_SM->addWidget(statusLabel_SM);
        horizontalLayout_3_SM->addItem(new QSpacerItem(40, 48, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout_SM->addLayout(horizontalLayout_3_SM);
        // The caption is set by retranslateUi. The order of the addTab calls fixes the indices:
        // signing is 0, verifying is 1, and openSignTab, openVerifyTab and eventFilter rely on it.
        tabWidget->addTab(tabSignMessage, QString());

        tabVerifyMessage = new QWidget();
        tabVerifyMessage->setObjectName("tabVerifyMessage");
        verticalLayout_VM = new QVBoxLayout(tabVerifyMessage);
        verticalLayout_VM->setObjectName("verticalLayout_VM");
        infoLabel_VM = new QLabel(tabVerifyMessage);
        infoLabel_VM->setObjectName("infoLabel_VM");
        infoLabel_VM->setTextFormat(Qt::PlainText);
        infoLabel_VM->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        infoLabel_VM->setWordWrap(true);
        verticalLayout_VM->addWidget(infoLabel_VM);
        horizontalLayout_1_VM = makeRow("horizontalLayout_1_VM", 0);
        addressIn_VM = new QValidatedLineEdit(tabVerifyMessage);
        addressIn_VM->setObjectName("addressIn_VM");
        horizontalLayout_1_VM->addWidget(addressIn_VM);
        addressBookButton_VM = makeButton(tabVerifyMessage, "addressBookButton_VM", ":/icons/address-book");
        addressBookButton_VM->setShortcut(QKeySequence("Alt+A"));
        horizontalLayout_1_VM->addWidget(addressBookButton_VM);
        verticalLayout_VM->addLayout(horizontalLayout_1_VM);
        messageIn_VM = new QPlainTextEdit(tabVerifyMessage);
        messageIn_VM->setObjectName("messageIn_VM");
        verticalLayout_VM->addWidget(messageIn_VM);
        signatureIn_VM = new QValidatedLineEdit(tabVerifyMessage);
        signatureIn_VM->setObjectName("signatureIn_VM");
        verticalLayout_VM->addWidget(signatureIn_VM);
        horizontalLayout_2_VM = makeRow("horizontalLayout_2_VM", -1);
        verifyMessageButton_VM = makeButton(tabVerifyMessage, "verifyMessageButton_VM", ":/icons/transaction_0");
        horizontalLayout_2_VM->addWidget(verifyMessageButton_VM);
        clearButton_VM = makeButton(tabVerifyMessage, "clearButton_VM", ":/icons/remove");
        horizontalLayout_2_VM->addWidget(clearButton_VM);
        horizontalLayout_2_VM->addItem(new QSpacerItem(40, 48, QSizePolicy::Expanding, QSizePolicy::Minimum));
        statusLabel_VM = makeStatus(tabVerifyMessage, "statusLabel_VM");
        horizontalLayout_2_VM->addWidget(statusLabel_VM);
        horizontalLayout_2_VM->addItem(new QSpacerItem(40, 48, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout_VM->addLayout(horizontalLayout_2_VM);
        tabWidget->addTab(tabVerifyMessage, QString());

        verticalLayout->addWidget(tabWidget);
        tabWidget->setCurrentIndex(0);
        // Must follow both addTab calls, because it sets the captions by tab index.
        retranslateUi(dialog);
        // Looks up children by object name, so it has to come after the last setObjectName; a
        // renamed button would lose its slot with no compile error.
        QMetaObject::connectSlotsByName(dialog);
    }

    void retranslateUi(QDialog* dialog)
    {
        dialog->setWindowTitle(tr("Signatures - Sign / Verify a Message"));
        tabWidget->setTabText(0, tr("&Sign Message"));
        tabWidget->setTabText(1, tr("&Verify Message"));
        infoLabel_SM->setText(
            tr("You can sign messages/agreements with your legacy (P2PKH) addresses to prove you can receive quendals "
               "sent to them. Be careful not to sign anything vague or random, as phishing attacks may try to trick "
               "you into signing your identity over to them. Only sign fully-detailed statements you agree to."));
        addressIn_SM->setToolTip(tr("The Quendal address to sign the message with"));
        addressBookButton_SM->setToolTip(tr("Choose previously used address"));
        pasteButton_SM->setToolTip(tr("Paste address from clipboard"));
        messageIn_SM->setToolTip(tr("Enter the message you want to sign here"));
        messageIn_SM->setPlaceholderText(tr("Enter the message you want to sign here"));
        signatureLabel_SM->setText(tr("Signature"));
        signatureOut_SM->setPlaceholderText(tr("Click \"Sign Message\" to generate signature"));
        copySignatureButton_SM->setToolTip(tr("Copy the current signature to the clipboard"));
        signMessageButton_SM->setText(tr("Sign &Message"));
        signMessageButton_SM->setToolTip(tr("Sign the message to prove you own this Quendal address"));
        clearButton_SM->setText(tr("Clear &All"));
        clearButton_SM->setToolTip(tr("Reset all sign message fields"));
        infoLabel_VM->setText(
            tr("Enter the receiver's address, message (ensure you copy line breaks, spaces, tabs, etc. exactly) and "
               "signature below to verify the message. Be careful not to read more into the signature than what is "
               "in the signed message itself, to avoid being tricked by a man-in-the-middle attack. Note that this "
               "only proves the signing party receives with the address, it cannot prove sendership of any "
               "transaction!"));
        addressIn_VM->setToolTip(tr("The Quendal address the message was signed with"));
        addressBookButton_VM->setToolTip(tr("Choose previously used address"));
        messageIn_VM->setToolTip(tr("The signed message to verify"));
        messageIn_VM->setPlaceholderText(tr("The signed message to verify"));
        signatureIn_VM->setToolTip(tr("The signature given when the message was signed"));
        signatureIn_VM->setPlaceholderText(tr("The signature given when the message was signed"));
        verifyMessageButton_VM->setText(tr("Verify &Message"));
        verifyMessageButton_VM->setToolTip(
            tr("Verify the message to ensure it was signed with the specified Quendal address"));
        clearButton_VM->setText(tr("Clear &All"));
        clearButton_VM->setToolTip(tr("Reset all verify message fields"));
    }
};
} // namespace Ui

namespace {
const QString RED{"QLabel { color: red; }"};
const QString GREEN{"QLabel { color: green; }"};

// Shared by both tabs for an address that does not stand for a key hash. Borrows the dialog's tr
// so that the free function's text stays in the dialog's translation context.
QString NotKeyHashText()
{
    return SignVerifyMessageDialog::tr(
               "The entered address does not refer to a legacy (P2PKH) key. Message signing for SegWit and other "
               "non-P2PKH address types is not supported in this version of %1. Please check the address and try "
               "again.")
        .arg(CLIENT_PRODUCT_NAME);
}
QString InvalidAddressText()
{
    return SignVerifyMessageDialog::tr("The entered address is invalid.") + " " +
           SignVerifyMessageDialog::tr("Please check the address and try again.");
}
// The tag makes Qt treat the text as rich text and keeps it on one line although the status labels
// wrap. The text is not escaped, so pass only fixed messages without markup characters.
QString NoBreak(const QString& text) { return "<nobr>" + text + "</nobr>"; }
} // namespace

// The form comes first, then everything that touches its widgets. platformStyle is used at once
// through tintIcons, so it must not be null, and it has to outlive the dialog.
SignVerifyMessageDialog::SignVerifyMessageDialog(const PlatformStyle* platformStyle, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      form(new Ui::SignVerifyMessageDialog), iconStyle(platformStyle)
{
    form->setupUi(this);
    tintIcons();

    // Only legacy addresses sign and verify messages.
    GUIUtil::SetupAddressEntry(form->addressIn_SM, this, true);
    GUIUtil::SetupAddressEntry(form->addressIn_VM, this, true);

    for (QWidget* watched : std::initializer_list<QWidget*>{form->addressIn_SM, form->messageIn_SM,
                                                            form->signatureOut_SM, form->addressIn_VM,
                                                            form->messageIn_VM, form->signatureIn_VM}) {
        watched->installEventFilter(this);
    }
    const QFont fixed{GUIUtil::MonospaceFont(/*use_embedded=*/false)};
    form->signatureOut_SM->setFont(fixed);
    form->signatureIn_VM->setFont(fixed);

    GUIUtil::AddCloseShortcut(this);
}

SignVerifyMessageDialog::~SignVerifyMessageDialog() { delete form; }

// Replaces the plain icons from makeButton. Runs in the constructor and again from changeEvent on
// a palette change, so a new icon button has to be added here too.
void SignVerifyMessageDialog::tintIcons()
{
    form->addressBookButton_SM->setIcon(iconStyle->TintedIcon(":/icons/address-book"));
    form->pasteButton_SM->setIcon(iconStyle->TintedIcon(":/icons/editpaste"));
    form->copySignatureButton_SM->setIcon(iconStyle->TintedIcon(":/icons/editcopy"));
    form->signMessageButton_SM->setIcon(iconStyle->TintedIcon(":/icons/edit"));
    form->clearButton_SM->setIcon(iconStyle->TintedIcon(":/icons/remove"));
    form->addressBookButton_VM->setIcon(iconStyle->TintedIcon(":/icons/address-book"));
    form->verifyMessageButton_VM->setIcon(iconStyle->TintedIcon(":/icons/transaction_0"));
    form->clearButton_VM->setIcon(iconStyle->TintedIcon(":/icons/remove"));
}

// The dialog does not own the model. Null is allowed here: the slots that need a wallet check for
// it and do nothing, and verifying works regardless.
void SignVerifyMessageDialog::attachWalletModel(WalletModel* model) { walletModel = model; }

// Also the common end of picking and pasting: the address is set and the focus moves on to the
// message, the next thing to enter.
void SignVerifyMessageDialog::presetSignAddress(const QString& address)
{
    form->addressIn_SM->setText(address);
    form->messageIn_SM->setFocus();
}

void SignVerifyMessageDialog::presetVerifyAddress(const QString& address)
{
    form->addressIn_VM->setText(address);
    form->messageIn_VM->setFocus();
}

// Index 0 is the tab added first in setupUi. With show false only the tab changes, and a hidden
// dialog stays hidden.
void SignVerifyMessageDialog::openSignTab(bool show)
{
    form->tabWidget->setCurrentIndex(0);
    if (show) this->show();
}

void SignVerifyMessageDialog::openVerifyTab(bool show)
{
    form->tabWidget->setCurrentIndex(1);
    if (show) this->show();
}

// Offers the wallet's receiving addresses, since signing needs a private key the wallet holds. A
// cancelled picker leaves the address field as it was.
void SignVerifyMessageDialog::on_addressBookButton_SM_clicked()
{
    if (!walletModel || !walletModel->addressTableModel()) return;
    // The picker lists only key-hash addresses: no other kind can sign.
    AddressTableModel* key_hash_table{walletModel->rebuildAddressTable(/*keyHashOnly=*/true)};
    AddressBookPage page{iconStyle, AddressBookPage::Picker, AddressBookPage::ReceivingList, this};
    page.attachModel(key_hash_table);
    if (page.exec() == QDialog::Accepted) presetSignAddress(page.chosenAddress());
}

void SignVerifyMessageDialog::on_pasteButton_SM_clicked()
{
    presetSignAddress(QApplication::clipboard()->text());
}

// Checks the address syntax, then the address kind, and only then unlocks, so the wallet is not
// asked to unlock for an address that cannot sign. Past the model check, each failure writes its
// reason to the status label and returns.
void SignVerifyMessageDialog::on_signMessageButton_SM_clicked()
{
    if (!walletModel) return;
    // Cleared before the checks, so that a failed attempt cannot leave the signature of an earlier
    // message next to the new text.
    form->signatureOut_SM->clear();

    const AddressDestination dest{ParseAddress(form->addressIn_SM->text().toStdString())};
    if (!IsValidDestination(dest)) {
        form->statusLabel_SM->setStyleSheet(RED);
        form->statusLabel_SM->setText(InvalidAddressText());
        return;
    }
    // get_if returns null when the destination holds another kind of address. The pointer refers
    // into dest, so dest must stay alive until the signing call.
    const auto* pkhash = std::get_if<PKHash>(&dest);
    if (!pkhash) {
        form->addressIn_SM->setValid(false);
        form->statusLabel_SM->setStyleSheet(RED);
        form->statusLabel_SM->setText(NotKeyHashText());
        return;
    }

    // Kept as a named local so that it lives until the slot returns and spans the signing call; a
    // temporary would end before it.
    const WalletModel::UnlockScope scope{walletModel->unlockForAction()};
    if (!scope.isValid()) {
        form->statusLabel_SM->setStyleSheet(RED);
        form->statusLabel_SM->setText(tr("Wallet unlock was cancelled."));
        return;
    }

    // The text is signed as UTF-8 with line breaks as newline characters. The verifying slot reads
    // its message the same way, and any difference, even a trailing space, makes the check fail.
    const std::string message{form->messageIn_SM->document()->toPlainText().toStdString()};
    std::string signature;
    const MessageSignResult result{walletModel->walletInterface().signMessageFor(message, *pkhash, signature)};
    if (result == MessageSignResult::OK) {
        form->statusLabel_SM->setStyleSheet(GREEN);
        form->statusLabel_SM->setText(NoBreak(tr("Message signed.")));
        form->signatureOut_SM->setText(QString::fromStdString(signature));
        return;
    }
    form->statusLabel_SM->setStyleSheet(RED);
    form->statusLabel_SM->setText(NoBreak(result == MessageSignResult::PRIVATE_KEY_NOT_AVAILABLE
                                              ? tr("Private key for the entered address is not available.")
                                              : tr("Message signing failed.")));
}

void SignVerifyMessageDialog::on_copySignatureButton_SM_clicked()
{
    GUIUtil::CopyToClipboard(form->signatureOut_SM->text());
}

void SignVerifyMessageDialog::on_clearButton_SM_clicked()
{
    form->addressIn_SM->clearInput();
    form->messageIn_SM->clear();
    form->signatureOut_SM->clear();
    form->statusLabel_SM->clear();
    form->addressIn_SM->setFocus();
}

// The sending list is used here, as the message to check comes from someone else; it is not
// narrowed to key hashes, so an unsuitable pick is reported when verifying.
void SignVerifyMessageDialog::on_addressBookButton_VM_clicked()
{
    if (!walletModel || !walletModel->addressTableModel()) return;
    AddressBookPage page{iconStyle, AddressBookPage::Picker, AddressBookPage::SendingList, this};
    page.attachModel(walletModel->addressTableModel());
    if (page.exec() == QDialog::Accepted) presetVerifyAddress(page.chosenAddress());
}

// Needs neither wallet nor unlock: address, signature and message are enough. On success it
// returns early; otherwise the label turns red once and the switch picks the text and the field to
// mark.
void SignVerifyMessageDialog::on_verifyMessageButton_VM_clicked()
{
    const std::string address{form->addressIn_VM->text().toStdString()};
    const std::string signature{form->signatureIn_VM->text().toStdString()};
    const std::string message{form->messageIn_VM->document()->toPlainText().toStdString()};
    const MessageCheckResult result{VerifySignedMessage(address, signature, message)};

    if (result == MessageCheckResult::OK) {
        form->statusLabel_VM->setStyleSheet(GREEN);
        form->statusLabel_VM->setText(NoBreak(tr("Message verified.")));
        return;
    }
    form->statusLabel_VM->setStyleSheet(RED);
    switch (result) {
    case MessageCheckResult::INVALID_ADDRESS:
        form->statusLabel_VM->setText(InvalidAddressText());
        break;
    // The address itself was read, but it is no key hash, so the address field is marked and the
    // text of the signing tab is reused.
    case MessageCheckResult::ADDRESS_HAS_NO_KEY:
        form->addressIn_VM->setValid(false);
        form->statusLabel_VM->setText(NotKeyHashText());
        break;
    case MessageCheckResult::MALFORMED_SIGNATURE:
        form->signatureIn_VM->setValid(false);
        form->statusLabel_VM->setText(tr("The signature could not be decoded.") + " " +
                                      tr("Please check the signature and try again."));
        break;
    // Differs from the case above: the signature text was decoded but gave no public key. The same
    // field is marked, since the signature is what to look at.
    case MessageCheckResult::KEY_NOT_RECOVERED:
        form->signatureIn_VM->setValid(false);
        form->statusLabel_VM->setText(tr("The signature did not match the message digest.") + " " +
                                      tr("Please check the signature and try again."));
        break;
    // No field is marked, because a mismatch does not tell whether address, message or signature
    // is the wrong one.
    case MessageCheckResult::NOT_SIGNED:
    case MessageCheckResult::OK:
        form->statusLabel_VM->setText(NoBreak(tr("Message verification failed.")));
        break;
    }
}

// Address and signature are emptied through clearInput, as both are validated fields that an
// earlier check may have marked invalid.
void SignVerifyMessageDialog::on_clearButton_VM_clicked()
{
    form->addressIn_VM->clearInput();
    form->signatureIn_VM->clearInput();
    form->messageIn_VM->clear();
    form->statusLabel_VM->clear();
    form->addressIn_VM->setFocus();
}

// Sees the events of the six watched fields before the fields do. A mouse press or a gained focus
// means the user has moved on, so the status of the visible tab is cleared; the other tab keeps
// its own.
bool SignVerifyMessageDialog::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::FocusIn) {
        if (form->tabWidget->currentIndex() == 0) {
            form->statusLabel_SM->clear();
            if (object == form->signatureOut_SM) {
                // Select the whole signature for copying; the click must not move the cursor.
                form->signatureOut_SM->selectAll();
                // True ends the event here; for the other fields it goes on to the base class and
                // the field handles it as usual.
                return true;
            }
        } else if (form->tabWidget->currentIndex() == 1) {
            form->statusLabel_VM->clear();
        }
    }
    return QDialog::eventFilter(object, event);
}

// A palette change, for example between light and dark, makes the tinted icons stale. The base
// class gets the event in either case.
void SignVerifyMessageDialog::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) tintIcons();
    QDialog::changeEvent(e);
}
