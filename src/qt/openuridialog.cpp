/*
 * Builds a small dialog with one URI field and lets it close as accepted only if the text parses.
 * OK runs accept(), which tests the text, and the caller then reads it through uriText() and
 * parses it again for its own use.
 */
#include <qt/openuridialog.h>

#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsrecipient.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

namespace Ui {
// Creates the widgets and holds plain pointers to them. They belong to the dialog through Qt's
// parent ownership, so deleting this object deletes none of them.
class OpenURIDialog
{
    // The form's texts belong to the dialog's translation context.
    Q_DECLARE_TR_FUNCTIONS(OpenURIDialog)

public:
    QVBoxLayout* verticalLayout;
    QHBoxLayout* horizontalLayout;
    QLabel* label;
    QValidatedLineEdit* uriEdit;
    QToolButton* pasteButton;
    QDialogButtonBox* buttonBox;

    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("OpenURIDialog");
        dialog->resize(564, 109);
        verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName("verticalLayout");
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName("horizontalLayout");
        label = new QLabel(dialog);
        label->setObjectName("label");
        horizontalLayout->addWidget(label);
        uriEdit = new QValidatedLineEdit(dialog);
        uriEdit->setObjectName("uriEdit");
        horizontalLayout->addWidget(uriEdit);
        pasteButton = new QToolButton(dialog);
        pasteButton->setObjectName("pasteButton");
        pasteButton->setIconSize(QSize(22, 22));
        horizontalLayout->addWidget(pasteButton);
        verticalLayout->addLayout(horizontalLayout);
        // Takes up extra height, so the field stays at the top and the buttons at the bottom.
        verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName("buttonBox");
        buttonBox->setOrientation(Qt::Horizontal);
        buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
        verticalLayout->addWidget(buttonBox);

        dialog->setWindowTitle(tr("Open quendal URI"));
        label->setText(tr("URI:"));
        uriEdit->setPlaceholderText(tr("quendal:"));
        pasteButton->setToolTip(tr("Paste address from clipboard"));

        // accept() is virtual, so this connection reaches the dialog's override and its check.
        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    }
};
} // namespace Ui

OpenURIDialog::OpenURIDialog(const PlatformStyle* platformStyle, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      form(new Ui::OpenURIDialog), m_platform_style(platformStyle)
{
    // Has to come first: it creates the widgets used below.
    form->setupUi(this);
    form->pasteButton->setIcon(m_platform_style->TintedIcon(":/icons/editpaste"));
    // Inserts at the cursor, so a URI can be completed from the clipboard.
    connect(form->pasteButton, &QToolButton::clicked, form->uriEdit, &QLineEdit::paste);
    GUIUtil::AddCloseShortcut(this);
}

OpenURIDialog::~OpenURIDialog() { delete form; }

QString OpenURIDialog::uriText() { return form->uriEdit->text(); }

void OpenURIDialog::accept()
{
    // Only receives the parsed values for the check and is then dropped.
    SendCoinsRecipient scratch;
    if (GUIUtil::ParsePaymentUri(uriText(), &scratch)) {
        QDialog::accept();
    } else {
        // The dialog stays open with the text kept, so the user can correct it.
        form->uriEdit->setValid(false);
    }
}

void OpenURIDialog::changeEvent(QEvent* e)
{
    // The icon is tinted when it is made, so a new palette needs a new icon.
    if (e->type() == QEvent::PaletteChange) {
        form->pasteButton->setIcon(m_platform_style->TintedIcon(":/icons/editpaste"));
    }
    QDialog::changeEvent(e);
}
