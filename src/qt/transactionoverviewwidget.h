#ifndef QUENDAL_QT_TRANSACTIONOVERVIEWWIDGET_H
#define QUENDAL_QT_TRANSACTIONOVERVIEWWIDGET_H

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

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent*) override;
};

#endif // QUENDAL_QT_TRANSACTIONOVERVIEWWIDGET_H
