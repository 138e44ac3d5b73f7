#ifndef QUENDAL_QT_PEERTABLEMODEL_H
#define QUENDAL_QT_PEERTABLEMODEL_H

#ifndef Q_MOC_RUN // the node headers use language features moc cannot read
#include <interfaces/node.h>
#endif

#include <QAbstractTableModel>
#include <QStringList>
#include <QTimer>

#include <vector>

//! One row of the peer table: the connection's statistics and, when the
//! node could give them without waiting, its message-processing ones.
struct CNodeCombinedStats {
    NodeStatsRecord connection;
    PeerStateStats state;
    bool stateAvailable{false};
};
Q_DECLARE_METATYPE(CNodeCombinedStats*)

/** The connected peers in ascending id order, re-read from the node on
 *  refresh (every 250 ms while the refresh timer runs). GUI thread only. */
class PeerTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum PeerColumn { Peer = 0, Age, Address, Direction, Type, Network, Ping, Sent, Received, UserAgent };
    //! The row's CNodeCombinedStats*, valid until the next refresh.
    static constexpr int StatsRole{Qt::UserRole};

    PeerTableModel(interfaces::Node& node, QObject* parent);

    void startRefreshTimer() { m_timer.start(); }
    void stopRefreshTimer() { m_timer.stop(); }

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

public Q_SLOTS:
    void refresh();

private:
    std::vector<CNodeCombinedStats> m_rows;
    interfaces::Node& m_node;
    const QStringList m_columns;
    QTimer m_timer;
};

#endif // QUENDAL_QT_PEERTABLEMODEL_H
