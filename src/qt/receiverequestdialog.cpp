/*
 * Builds and fills a dialog that presents one payment request as a QR code, a link and separate
 * rows, with buttons to copy, save and verify. attachWalletModel has to run before setRequestInfo,
 * which takes the wallet name, the signer check and the amount's unit from the model. The dialog
 * keeps its own copy of the request in info, and the copy buttons and later unit changes work from
 * that.
 */
#include <qt/receiverequestdialog.h>

#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/qrimagewidget.h>
#include <qt/quendalunits.h>
#include <qt/walletmodel.h>

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>

ReceiveRequestDialog::ReceiveRequestDialog(QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), form(new Form)
{
    buildForm();
    GUIUtil::AddCloseShortcut(this);
}

ReceiveRequestDialog::~ReceiveRequestDialog()
{
    // Only the struct is freed here; the widgets are children of the dialog and go with it.
    delete form;
}

void ReceiveRequestDialog::buildForm()
{
    setObjectName("ReceiveRequestDialog");
    resize(413, 229);
    setWindowTitle(tr("Request payment to …"));
    auto* grid{new QGridLayout(this)};
    grid->setObjectName("gridLayout");
    // Holds the dialog at the size its layout asks for, so it shrinks when setRequestInfo hides
    // rows, and the user can't resize it.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->setColumnStretch(1, 1);

    form->qr_code = new QRImageWidget(this);
    form->qr_code->setObjectName("qr_code");
    form->qr_code->setText(tr("QR image"));
    form->qr_code->setTextInteractionFlags(Qt::NoTextInteraction);
    grid->addWidget(form->qr_code, 0, 0, 1, 2, Qt::AlignHCenter);

    form->payment_header = new QLabel(tr("Payment information"), this);
    form->payment_header->setObjectName("payment_header");
    QFont bold{form->payment_header->font()};
    bold.setWeight(QFont::Bold);
    form->payment_header->setFont(bold);
    form->payment_header->setTextInteractionFlags(Qt::NoTextInteraction);
    grid->addWidget(form->payment_header, 1, 0, 1, 2);

    // add_row advances this counter. The six calls fill rows 2 to 7, which leaves row 8 for the
    // buttons, so a further row needs no renumbering.
    int row{2};
    const auto add_row{[&](QLabel*& tag, QLabel*& content, const char* tag_name, const char* content_name,
                           const QString& tag_text, bool wrap) {
        tag = new QLabel(tag_text, this);
        tag->setObjectName(tag_name);
        tag->setFont(bold);
        tag->setAlignment(Qt::AlignRight | Qt::AlignTop);
        tag->setTextInteractionFlags(Qt::NoTextInteraction);
        content = new QLabel(this);
        content->setObjectName(content_name);
        content->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // Labels and messages are free text; without this, QLabel would guess the format and could
        // render markup found in them.
        content->setTextFormat(Qt::PlainText);
        content->setTextInteractionFlags(Qt::TextSelectableByMouse);
        content->setWordWrap(wrap);
        grid->addWidget(tag, row, 0);
        grid->addWidget(content, row, 1);
        ++row;
    }};
    add_row(form->uri_tag, form->uri_content, "uri_tag", "uri_content", "URI:", true);
    // The exception among the rows, needed for the link. Whatever is put in this label has to be
    // escaped first, as setRequestInfo does.
    form->uri_content->setTextFormat(Qt::RichText);
    add_row(form->address_tag, form->address_content, "address_tag", "address_content", tr("Address:"), false);
    add_row(form->amount_tag, form->amount_content, "amount_tag", "amount_content", tr("Amount:"), false);
    add_row(form->label_tag, form->label_content, "label_tag", "label_content", tr("Label:"), true);
    add_row(form->message_tag, form->message_content, "message_tag", "message_content", tr("Message:"), true);
    add_row(form->wallet_tag, form->wallet_content, "wallet_tag", "wallet_content", tr("Wallet:"), true);

    auto* buttons{new QHBoxLayout};
    buttons->setObjectName("horizontalLayout");
    const auto button{[&](QPushButton*& field, const char* name, const QString& text) {
        field = new QPushButton(text, this);
        field->setObjectName(name);
        field->setAutoDefault(false);
        buttons->addWidget(field);
    }};
    button(form->btnCopyURI, "btnCopyURI", tr("Copy &URI"));
    button(form->btnCopyAddress, "btnCopyAddress", tr("Copy &Address"));
    button(form->btnVerify, "btnVerify", tr("&Verify"));
    form->btnVerify->setToolTip(tr("Verify this address on e.g. a hardware wallet screen"));
    button(form->btnSaveAs, "btnSaveAs", tr("&Save Image…"));
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    form->buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    form->buttonBox->setObjectName("buttonBox");
    form->buttonBox->setFocusPolicy(Qt::StrongFocus);
    buttons->addWidget(form->buttonBox);
    grid->addLayout(buttons, row, 0, 1, 2);
    connect(form->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);

    setTabOrder(form->buttonBox, form->btnCopyURI);
    setTabOrder(form->btnCopyURI, form->btnCopyAddress);
    setTabOrder(form->btnCopyAddress, form->btnSaveAs);

    // Connects the two copy buttons to their slots by object name. btnSaveAs and btnVerify have no
    // such slots; setRequestInfo connects them once it knows whether they apply.
    QMetaObject::connectSlotsByName(this);
}

void ReceiveRequestDialog::attachWalletModel(WalletModel* model_)
{
    model = model_;
    if (model && model->optionsModel()) {
        connect(model->optionsModel(), &OptionsModel::displayUnitChanged, this, &ReceiveRequestDialog::updateDisplayUnit);
    }
    update();
}

// Meant to be called once per dialog: it hides rows without a value but never shows them again,
// and it adds button connections each time.
void ReceiveRequestDialog::setRequestInfo(const SendCoinsRecipient& info_)
{
    info = info_;
    setWindowTitle(tr("Request payment to %1").arg(info.label.isEmpty() ? info.address : info.label));
    const QString uri{GUIUtil::FormatPaymentUri(info)};

    // The result tells whether there is an image to save; if not, the save button is disabled.
    if (form->qr_code->showQRCode(uri, info.address)) {
        connect(form->btnSaveAs, &QPushButton::clicked, form->qr_code, &QRImageWidget::saveImage);
    } else {
        form->btnSaveAs->setEnabled(false);
    }

    // The target is escaped as well as the text: an attribute is rich text too.
    const QString escaped{GUIUtil::EscapeHtmlText(uri)};
    form->uri_content->setText("<a href=\"" + escaped + "\">" + escaped + "</a>");
    form->address_content->setText(info.address);

    // Zero stands for no particular amount, so the row is hidden. updateDisplayUnit still sets the
    // label's text afterwards, which doesn't make it visible.
    if (info.amount == 0) {
        form->amount_tag->hide();
        form->amount_content->hide();
    }
    updateDisplayUnit();

    const auto show_or_hide{[](QLabel* tag, QLabel* content, const QString& text) {
        if (text.isEmpty()) {
            tag->hide();
            content->hide();
        } else {
            content->setText(text);
        }
    }};
    show_or_hide(form->label_tag, form->label_content, info.label);
    show_or_hide(form->message_tag, form->message_content, info.message);
    // Without a model the empty name hides the wallet row.
    show_or_hide(form->wallet_tag, form->wallet_content, model ? model->walletNameText() : QString());

    const bool signer{model && model->walletInterface().usesExternalSigner()};
    form->btnVerify->setVisible(signer);
    if (signer) {
        // The lambda reads model and info at the time of the click, and passing this as the
        // context ends the connection with the dialog.
        connect(form->btnVerify, &QPushButton::clicked, this, [this] { model->showAddressOnDevice(info.address); });
    }
}

void ReceiveRequestDialog::updateDisplayUnit()
{
    // Without options there is no unit to format in, so the amount label keeps the text it has.
    if (!model || !model->optionsModel()) return;
    form->amount_content->setText(QuendalUnits::FormatAmountWithUnit(model->optionsModel()->displayUnit(), info.amount));
}

void ReceiveRequestDialog::on_btnCopyURI_clicked()
{
    // Built afresh from info rather than taken from uri_content, whose text is escaped HTML: an
    // ampersand between parameters would reach the clipboard as an entity.
    GUIUtil::CopyToClipboard(GUIUtil::FormatPaymentUri(info));
}

void ReceiveRequestDialog::on_btnCopyAddress_clicked()
{
    GUIUtil::CopyToClipboard(info.address);
}
