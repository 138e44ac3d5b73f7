/*
 * Builds the dialog in which the user names a new wallet and picks its options, and keeps those
 * options from contradicting each other. The constructor lays out the form, then connects a
 * handler to each checkbox that enables, greys out or unticks the others. The handlers can trigger
 * one another, because changing a tick from code emits toggled just as a click does; the chain
 * ends because setting a tick to the value it already has emits nothing. offerSigners presets the
 * form for an external signer, and the accessors at the end read the choices straight from the
 * widgets.
 */
#include <qt/createwalletdialog.h>

#include <interfaces/node.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace Ui {
// Holds pointers to the form's widgets without owning them: the Qt parent of each widget deletes
// it. The pointers are not usable until setupUi has run.
class CreateWalletDialog
{
    // The form's texts belong to the dialog's translation context.
    Q_DECLARE_TR_FUNCTIONS(CreateWalletDialog)

public:
    QVBoxLayout* verticalLayout;
    QLabel* label_description;
    QLabel* label_subdescription;
    QHBoxLayout* horizontalLayout;
    QLabel* wallet_name_label;
    QLineEdit* wallet_name_line_edit;
    QCheckBox* encrypt_wallet_checkbox;
    QGroupBox* groupBox;
    QVBoxLayout* verticalLayout_groupbox;
    QCheckBox* disable_privkeys_checkbox;
    QCheckBox* blank_wallet_checkbox;
    QCheckBox* external_signer_checkbox;
    QDialogButtonBox* buttonBox;

    // Creates the widgets top to bottom in display order and hooks the button box to the dialog.
    // Meant to run once per dialog, before anything else touches the form.
    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("CreateWalletDialog");
        dialog->resize(371, 298);
        verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName("verticalLayout");

        label_description = new QLabel(dialog);
        label_description->setObjectName("label_description");
        label_description->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        label_description->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label_description->setWordWrap(false);
        verticalLayout->addWidget(label_description);

        label_subdescription = new QLabel(dialog);
        label_subdescription->setObjectName("label_subdescription");
        verticalLayout->addWidget(label_subdescription);
        verticalLayout->addItem(new QSpacerItem(20, 3, QSizePolicy::Minimum, QSizePolicy::Fixed));

        // Created without a parent; addLayout below hands it to the vertical layout, which then
        // owns it.
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName("horizontalLayout");
        wallet_name_label = new QLabel(dialog);
        wallet_name_label->setObjectName("wallet_name_label");
        horizontalLayout->addWidget(wallet_name_label);
        wallet_name_line_edit = new QLineEdit(dialog);
        wallet_name_line_edit->setObjectName("wallet_name_line_edit");
        wallet_name_line_edit->setMinimumWidth(262);
        horizontalLayout->addWidget(wallet_name_line_edit);
        verticalLayout->addLayout(horizontalLayout);

        encrypt_wallet_checkbox = new QCheckBox(dialog);
        encrypt_wallet_checkbox->setObjectName("encrypt_wallet_checkbox");
        verticalLayout->addWidget(encrypt_wallet_checkbox);
        verticalLayout->addItem(new QSpacerItem(20, 8, QSizePolicy::Minimum, QSizePolicy::Fixed));

        groupBox = new QGroupBox(dialog);
        groupBox->setObjectName("groupBox");
        groupBox->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        groupBox->setFlat(false);
        groupBox->setCheckable(false);
        verticalLayout_groupbox = new QVBoxLayout(groupBox);
        verticalLayout_groupbox->setObjectName("verticalLayout_groupbox");
        disable_privkeys_checkbox = new QCheckBox(groupBox);
        disable_privkeys_checkbox->setObjectName("disable_privkeys_checkbox");
        verticalLayout_groupbox->addWidget(disable_privkeys_checkbox);
        blank_wallet_checkbox = new QCheckBox(groupBox);
        blank_wallet_checkbox->setObjectName("blank_wallet_checkbox");
        verticalLayout_groupbox->addWidget(blank_wallet_checkbox);
        external_signer_checkbox = new QCheckBox(groupBox);
        external_signer_checkbox->setObjectName("external_signer_checkbox");
        verticalLayout_groupbox->addWidget(external_signer_checkbox);
        verticalLayout->addWidget(groupBox);
        // The only expanding spacer, so extra height gathers above the buttons instead of
        // stretching the gaps between the options.
        verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName("buttonBox");
        buttonBox->setOrientation(Qt::Horizontal);
        buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        verticalLayout->addWidget(buttonBox);

        // Each call links one pair, so the chain runs name, encrypt, disable keys, blank, signer.
        QWidget::setTabOrder(wallet_name_line_edit, encrypt_wallet_checkbox);
        QWidget::setTabOrder(encrypt_wallet_checkbox, disable_privkeys_checkbox);
        QWidget::setTabOrder(disable_privkeys_checkbox, blank_wallet_checkbox);
        QWidget::setTabOrder(blank_wallet_checkbox, external_signer_checkbox);

        // Has to follow the creation of all widgets, since it writes through their pointers.
        retranslateUi(dialog);
        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    }

    void retranslateUi(QDialog* dialog)
    {
        dialog->setWindowTitle(tr("Create Wallet"));
        label_description->setText(tr("You are one step away from creating your new wallet!"));
        label_subdescription->setText(tr("Please provide a name and, if desired, enable any advanced options"));
        wallet_name_label->setText(tr("Wallet Name"));
        // A placeholder is only a hint: the field's text stays empty, so it does not count as a
        // name.
        wallet_name_line_edit->setPlaceholderText(tr("Wallet"));
        encrypt_wallet_checkbox->setText(tr("Encrypt Wallet"));
        encrypt_wallet_checkbox->setToolTip(
            tr("Encrypt the wallet. The wallet will be encrypted with a passphrase of your choice."));
        groupBox->setTitle(tr("Advanced Options"));
        disable_privkeys_checkbox->setText(tr("Disable Private Keys"));
        disable_privkeys_checkbox->setToolTip(
            tr("Disable private keys for this wallet. Wallets with private keys disabled will have no private keys "
               "and cannot have an HD seed or imported private keys. This is ideal for watch-only wallets."));
        blank_wallet_checkbox->setText(tr("Make Blank Wallet"));
        blank_wallet_checkbox->setToolTip(
            tr("Make a blank wallet. Blank wallets do not initially have private keys or scripts. Private keys and "
               "addresses can be imported using descriptors at a later time."));
        external_signer_checkbox->setText(tr("External signer"));
        external_signer_checkbox->setToolTip(
            tr("Use an external signing device such as a hardware wallet. Configure the external signer script in "
               "wallet preferences first."));
    }
};
} // namespace Ui

// Starts with no name and Create greyed out. Passing the window flags explicitly limits the title
// bar to the title, system menu and close button.
CreateWalletDialog::CreateWalletDialog(QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      form(new Ui::CreateWalletDialog)
{
    form->setupUi(this);
    // The button box owns this button, so the pointer captured below stays valid as long as the
    // dialog's widgets do. Only the caption changes; the button keeps its accepting role.
    QPushButton* create{form->buttonBox->button(QDialogButtonBox::Ok)};
    create->setText(tr("Create"));
    create->setEnabled(false);
    form->wallet_name_line_edit->setFocus(Qt::ActiveWindowFocusReason);

    // textEdited reports typing but not setText, so code that fills in the name must enable Create
    // itself. Typing "a" enables the button, and deleting it again disables it.
    connect(form->wallet_name_line_edit, &QLineEdit::textEdited, this,
            [create](const QString& text) { create->setEnabled(!text.isEmpty()); });

    // Encryption excludes both disabled private keys and an external signer, but leaves the blank
    // option alone, so a wallet may be blank and encrypted.
    connect(form->encrypt_wallet_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        form->disable_privkeys_checkbox->setEnabled(!checked);
        // Without the signersPresent test, ticking and unticking encryption would enable the
        // signer box even when no signer was found.
        form->external_signer_checkbox->setEnabled(signersPresent && !checked);
        if (!form->disable_privkeys_checkbox->isEnabled()) form->disable_privkeys_checkbox->setChecked(false);
        if (!form->external_signer_checkbox->isEnabled()) form->external_signer_checkbox->setChecked(false);
    });

    // Ticking forces private keys off and clears encryption and blank. Unticking leaves those
    // three boxes enabled and unticked, so choices made before the signer was ticked are not
    // restored.
    connect(form->external_signer_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        form->encrypt_wallet_checkbox->setEnabled(!checked);
        form->blank_wallet_checkbox->setEnabled(!checked);
        form->disable_privkeys_checkbox->setEnabled(!checked);
        // A signer holds the keys, so the wallet itself has none.
        form->encrypt_wallet_checkbox->setChecked(false);
        // Follows the signer box both ways, and a change here also runs the handler for disabled
        // private keys below.
        form->disable_privkeys_checkbox->setChecked(checked);
        form->blank_wallet_checkbox->setChecked(false);
    });

    // While ticked, encryption and blank are greyed out and cleared. Unticking only makes them
    // available again.
    connect(form->disable_privkeys_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        form->encrypt_wallet_checkbox->setEnabled(!checked);
        form->blank_wallet_checkbox->setEnabled(!checked);
        if (checked) form->blank_wallet_checkbox->setChecked(false);
        if (!form->encrypt_wallet_checkbox->isEnabled()) form->encrypt_wallet_checkbox->setChecked(false);
    });

    // Blank and disabled private keys exclude each other; encryption is not touched here.
    connect(form->blank_wallet_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        form->disable_privkeys_checkbox->setEnabled(!checked);
        if (checked) form->disable_privkeys_checkbox->setChecked(false);
    });
}

// Frees only the struct of pointers. The widgets go afterwards, when the base class destroys the
// dialog's children.
CreateWalletDialog::~CreateWalletDialog() { delete form; }

// Call before showing the dialog, as the constructor leaves the signer box enabled. An empty list
// greys that box out and changes nothing else; otherwise the signer setup is preselected, and the
// user can still untick it.
void CreateWalletDialog::offerSigners(const std::vector<std::unique_ptr<interfaces::ExternalSigner>>& signers)
{
    signersPresent = !signers.empty();
    if (!signersPresent) {
        form->external_signer_checkbox->setEnabled(false);
        return;
    }
    form->external_signer_checkbox->setEnabled(true);
    // Runs the signer handler at once if the box was unticked. The lines below set the same state
    // explicitly, which also covers a box that was already ticked and settles whatever the nested
    // handlers left enabled.
    form->external_signer_checkbox->setChecked(true);
    form->encrypt_wallet_checkbox->setEnabled(false);
    form->encrypt_wallet_checkbox->setChecked(false);
    form->blank_wallet_checkbox->setEnabled(false);
    form->blank_wallet_checkbox->setChecked(false);
    form->disable_privkeys_checkbox->setEnabled(false);
    form->disable_privkeys_checkbox->setChecked(true);
    // Takes the first signer's name, replacing any text in the field: with signers A and B it
    // shows A. front() is valid because the empty list returned above.
    form->wallet_name_line_edit->setText(QString::fromStdString(signers.front()->signerName()));
    // Needed because setText does not emit textEdited, so the handler that normally enables Create
    // has not run.
    form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
}

// Returns the text exactly as entered, without trimming. Like the accessors below, it reads the
// live widget, so it must be called before the dialog is destroyed, though the dialog may already
// be closed.
QString CreateWalletDialog::chosenWalletName() const { return form->wallet_name_line_edit->text(); }
bool CreateWalletDialog::encryptChosen() const { return form->encrypt_wallet_checkbox->isChecked(); }
// A greyed-out box still reports its tick, so this is true when the signer option forced it on.
bool CreateWalletDialog::disablePrivateKeysChosen() const { return form->disable_privkeys_checkbox->isChecked(); }
bool CreateWalletDialog::blankChosen() const { return form->blank_wallet_checkbox->isChecked(); }
bool CreateWalletDialog::externalSignerChosen() const { return form->external_signer_checkbox->isChecked(); }
