#ifndef QUENDAL_QT_PEERTABLEMODEL_H
#define QUENDAL_QT_PEERTABLEMODEL_H

#ifndef Q_MOC_RUN // the node headers use language features moc cannot read
#include <interfaces/node.h>
#endif

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>

#include <vector>

/** The connected peers, one row each, re-read from the node on refresh.
 *  GUI thread only. */
class PeerTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum ColumnIndex { NetNodeId, Address, ConnectionType, Network, Ping, Sent, Received, Subversion, COLUMN_COUNT };

    PeerTableModel(interfaces::Node& node, QObject* parent);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

public Q_SLOTS:
    void refresh();

private:
    interfaces::Node& m_node;
    std::vector<NodeStatsRecord> m_rows;
};

//! Sorts peers by the value each column shows.
class PeerTableSortProxy : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit PeerTableSortProxy(QObject* parent);
};

/** The banned subnets, re-read from the node on refresh. GUI thread only. */
class BanTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum ColumnIndex { Address, Bantime, COLUMN_COUNT };

    BanTableModel(interfaces::Node& node, QObject* parent);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

public Q_SLOTS:
    void refresh();

private:
    interfaces::Node& m_node;
    std::vector<std::pair<CSubNet, CBanEntry>> m_rows;
};

#endif // QUENDAL_QT_PEERTABLEMODEL_H
