#ifndef QUENDAL_QT_TRANSACTIONDESCDIALOG_H
#define QUENDAL_QT_TRANSACTIONDESCDIALOG_H

#include <QDialog>

class QDialogButtonBox;
class QModelIndex;
class QTextEdit;

/** Shows the details document of one row of the transaction table. The
 *  history page opens it without parent and without blocking. */
class TransactionDescDialog : public QDialog
{
    Q_OBJECT

public:
    explicit TransactionDescDialog(const QModelIndex& idx, QWidget* parent = nullptr);

private:
    QTextEdit* m_detail_text;
    QDialogButtonBox* m_button_box;
};

#endif // QUENDAL_QT_TRANSACTIONDESCDIALOG_H
