#ifndef QUENDAL_QT_PEERTABLESORTPROXY_H
#define QUENDAL_QT_PEERTABLESORTPROXY_H

#include <QSortFilterProxyModel>

/** Sorts the peer table by the raw statistics, not the shown texts. */
class PeerTableSortProxy : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit PeerTableSortProxy(QObject* parent = nullptr) : QSortFilterProxyModel(parent) {}

protected:
    bool lessThan(const QModelIndex& left_index, const QModelIndex& right_index) const override;
};

#endif // QUENDAL_QT_PEERTABLESORTPROXY_H
