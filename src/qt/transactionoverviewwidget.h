#ifndef QUENDAL_QT_TRANSACTIONOVERVIEWWIDGET_H
#define QUENDAL_QT_TRANSACTIONOVERVIEWWIDGET_H

#include <qt/transactiontablemodel.h>

#include <QListView>
#include <QSize>

class QShowEvent;
class QWidget;

/** The overview page's list of recent transactions: a list view that is as
 *  wide as its rows and as tall as a plain scroll area. GUI thread only. */
class TransactionOverviewWidget : public QListView
{
    Q_OBJECT

public:
    explicit TransactionOverviewWidget(QWidget* parent = nullptr) : QListView(parent) {}

    QSize sizeHint() const override
    {
        return {sizeHintForColumn(TransactionTableModel::AddressColumn), QAbstractScrollArea::sizeHint().height()};
    }

protected:
    void showEvent(QShowEvent*) override
    {
        // Only the width policy changes; the base class's show handling is not wanted here.
        QSizePolicy policy{sizePolicy()};
        policy.setHorizontalPolicy(QSizePolicy::Minimum);
        setSizePolicy(policy);
    }
};

#endif // QUENDAL_QT_TRANSACTIONOVERVIEWWIDGET_H
