#include <qt/editaddressdialog.h>

#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/qvalidatedlineedit.h>

#include <QDataWidgetMapper>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

EditAddressDialog::EditAddressDialog(Mode mode_, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      form(new Form),
      mapper(nullptr),
      mode(mode_)
{
    buildForm();

    GUIUtil::SetupAddressEntry(form->addressEdit, this);

    switch (mode) {
    case AddSending:
        setWindowTitle(tr("New sending address"));
        break;
    case ChangeReceiving:
        setWindowTitle(tr("Edit receiving address"));
        form->addressEdit->setEnabled(false);
        break;
    case ChangeSending:
        setWindowTitle(tr("Edit sending address"));
        break;
    }

    mapper = new QDataWidgetMapper(this);
    mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    auto* delegate{new GUIUtil::ItemDelegate(mapper)};
    connect(delegate, &GUIUtil::ItemDelegate::keyEscapePressed, this, &EditAddressDialog::reject);
    mapper->setItemDelegate(delegate);

    GUIUtil::AddCloseShortcut(this);
}

EditAddressDialog::~EditAddressDialog()
{
    delete form;
}

void EditAddressDialog::buildForm()
{
    setObjectName("EditAddressDialog");
    resize(457, 126);
    setWindowTitle(tr("Edit Address"));
    auto* vertical{new QVBoxLayout(this)};
    vertical->setObjectName("verticalLayout");
    auto* fields{new QFormLayout};
    fields->setObjectName("formLayout");
    fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    form->label = new QLabel(tr("&Label"), this);
    form->label->setObjectName("label");
    form->labelEdit = new QLineEdit(this);
    form->labelEdit->setObjectName("labelEdit");
    form->labelEdit->setToolTip(tr("The label associated with this address list entry"));
    form->label->setBuddy(form->labelEdit);
    fields->addRow(form->label, form->labelEdit);

    form->label_2 = new QLabel(tr("&Address"), this);
    form->label_2->setObjectName("label_2");
    form->addressEdit = new QValidatedLineEdit(this);
    form->addressEdit->setObjectName("addressEdit");
    form->addressEdit->setToolTip(
        tr("The address associated with this address list entry. This can only be modified for sending addresses."));
    form->label_2->setBuddy(form->addressEdit);
    fields->addRow(form->label_2, form->addressEdit);
    vertical->addLayout(fields);

    form->buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    form->buttonBox->setObjectName("buttonBox");
    connect(form->buttonBox, &QDialogButtonBox::accepted, this, &EditAddressDialog::accept);
    connect(form->buttonBox, &QDialogButtonBox::rejected, this, &EditAddressDialog::reject);
    vertical->addWidget(form->buttonBox);
}

void EditAddressDialog::attachModel(AddressTableModel* model_)
{
    model = model_;
    if (!model) return;
    mapper->setModel(model);
    mapper->addMapping(form->labelEdit, AddressTableModel::LabelCol);
    mapper->addMapping(form->addressEdit, AddressTableModel::AddressCol);
}

void EditAddressDialog::showRow(int row)
{
    mapper->setCurrentIndex(row);
}

void EditAddressDialog::presetAddress(const QString& address)
{
    m_saved_address = address;
    form->addressEdit->setText(address);
}

bool EditAddressDialog::save()
{
    if (!model) return false;
    switch (mode) {
    case AddSending:
        m_saved_address = model->createEntry(AddressTableModel::SendingTag, form->labelEdit->text(),
                                             form->addressEdit->text(), model->defaultAddressType());
        break;
    case ChangeReceiving:
    case ChangeSending: {
        // Both texts are read first and written field by field: the label's
        // write makes the mapper fill the fields from the row again, which
        // would put the old address back before it is written.
        const int row{mapper->currentIndex()};
        if (row < 0) break;
        const QString label{form->labelEdit->text()};
        const QString address{form->addressEdit->text()};
        model->setData(model->index(row, AddressTableModel::LabelCol), label, Qt::EditRole);
        model->setData(model->index(row, AddressTableModel::AddressCol), address, Qt::EditRole);
        m_saved_address = address;
        break;
    }
    }
    return !m_saved_address.isEmpty();
}

void EditAddressDialog::accept()
{
    if (!model) return;
    if (save()) {
        QDialog::accept();
        return;
    }
    switch (model->editOutcome()) {
    case AddressTableModel::Ok:
    case AddressTableModel::NothingChanged:
        break;
    case AddressTableModel::NotAnAddress:
        QMessageBox::warning(this, windowTitle(),
                             tr("The entered address \"%1\" is not a valid Quendal address.").arg(form->addressEdit->text()),
                             QMessageBox::Ok, QMessageBox::Ok);
        break;
    case AddressTableModel::AlreadyInBook:
        QMessageBox::warning(this, windowTitle(), duplicateWarning(), QMessageBox::Ok, QMessageBox::Ok);
        break;
    case AddressTableModel::UnlockRefused:
        QMessageBox::critical(this, windowTitle(), tr("Could not unlock wallet."), QMessageBox::Ok, QMessageBox::Ok);
        break;
    case AddressTableModel::NoNewKey:
        QMessageBox::critical(this, windowTitle(), tr("New key generation failed."), QMessageBox::Ok, QMessageBox::Ok);
        break;
    }
}

QString EditAddressDialog::duplicateWarning() const
{
    const QString address{form->addressEdit->text()};
    const QString label{model->labelOf(address)};
    const auto purpose{model->purposeOf(address)};
    if (purpose == wallet::AddressPurpose::RECEIVE && (mode == AddSending || mode == ChangeSending)) {
        return tr("Address \"%1\" already exists as a receiving address with label \"%2\" and so cannot be added as a "
                  "sending address.")
            .arg(address, label);
    }
    return tr("The entered address \"%1\" is already in the address book with label \"%2\".").arg(address, label);
}
