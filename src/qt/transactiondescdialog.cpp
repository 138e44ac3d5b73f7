/*
 * Lays out a read-only text pane above a Close button and fills it from the model row it is given.
 * The index is read in the constructor and not kept, so later changes to the row do not reach an
 * open dialog.
 */
#include <qt/transactiondescdialog.h>

#include <qt/guiutil.h>
#include <qt/transactiontablemodel.h>

#include <QDialogButtonBox>
#include <QModelIndex>
#include <QTextEdit>
#include <QVBoxLayout>

TransactionDescDialog::TransactionDescDialog(const QModelIndex& idx, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setObjectName("TransactionDescDialog");
    resize(620, 250);
    setWindowTitle(tr("Transaction details"));
    auto* layout{new QVBoxLayout(this)};
    layout->setObjectName("verticalLayout");
    // The dialog is the parent of its widgets and deletes them with itself.
    m_detail_text = new QTextEdit(this);
    m_detail_text->setObjectName("detailText");
    m_detail_text->setReadOnly(true);
    m_detail_text->setToolTip(tr("This pane shows a detailed description of the transaction"));
    layout->addWidget(m_detail_text);
    m_button_box = new QDialogButtonBox(QDialogButtonBox::Close, Qt::Horizontal, this);
    m_button_box->setObjectName("buttonBox");
    layout->addWidget(m_button_box);
    connect(m_button_box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    // Close has the reject role in Qt, so pressing it arrives here and not at accept.
    connect(m_button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);

    setWindowTitle(tr("Details for %1").arg(idx.data(TransactionTableModel::TxIdRole).toString()));
    m_detail_text->setHtml(idx.data(TransactionTableModel::DetailsHtmlRole).toString());
    GUIUtil::AddCloseShortcut(this);
}
