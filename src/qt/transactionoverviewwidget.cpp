#include <qt/transactionoverviewwidget.h>

#include <qt/transactiontablemodel.h>

QSize TransactionOverviewWidget::sizeHint() const
{
    return {sizeHintForColumn(TransactionTableModel::AddressColumn), QAbstractScrollArea::sizeHint().height()};
}

void TransactionOverviewWidget::showEvent(QShowEvent*)
{
    // Only the width policy changes; the list's own show handling is not wanted here.
    QSizePolicy policy{sizePolicy()};
    policy.setHorizontalPolicy(QSizePolicy::Minimum);
    setSizePolicy(policy);
}
