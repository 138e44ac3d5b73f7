/*
 * Mirrors the node's peer list into a flat table by polling: each refresh takes a new snapshot,
 * matches it by peer id against the rows held, and announces removals, additions and changed
 * values to the views. Views read back through rowCount, index and data, which work straight from
 * m_rows. A column number ties together the header texts, the PeerColumn values and the cases in
 * data, so their order must agree.
 */
#include <qt/peertablemodel.h>

#include <qt/guiutil.h>

// Fills the table once at construction; after that it is polled only while startRefreshTimer has
// the timer running.
PeerTableModel::PeerTableModel(interfaces::Node& node, QObject* parent)
    : QAbstractTableModel(parent), m_node{node},
      m_columns{tr("Peer"), tr("Age"), tr("Address"), tr("Direction"), tr("Type"),
                tr("Network"), tr("Ping"), tr("Sent"), tr("Received"), tr("User Agent")},
      m_timer{this}
{
    m_timer.setInterval(250);
    connect(&m_timer, &QTimer::timeout, this, &PeerTableModel::refresh);
    refresh();
}

void PeerTableModel::refresh()
{
    interfaces::Node::NodesStats stats;
    m_node.collectPeerStats(stats);
    std::vector<CNodeCombinedStats> rows;
    rows.reserve(stats.size());
    // The snapshot has the availability flag in the middle and the row struct has it last, hence
    // the reordering. Binding by reference lets the moves take the strings out of stats instead of
    // copying them.
    for (auto& [connection, available, state] : stats) rows.push_back({std::move(connection), std::move(state), available});

    // Ids only grow and come sorted, so departed peers go where they stand
    // and new ones join at the end: a selection of a staying peer survives.
    for (size_t i = 0; i < m_rows.size();) {
        // Held ids 1, 2, 4 against new ids 1, 4, 7: 1 matches, 2 is removed, 4 slides to position
        // 1 and matches. Held rows beyond the end of the new list are removed too.
        if (i < rows.size() && m_rows[i].connection.m_peer_id == rows[i].connection.m_peer_id) {
            ++i;
            continue;
        }
        beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
        m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(i));
        endRemoveRows();
    }
    // m_rows now has the same ids as the front of rows, so a longer rows only adds at the end:
    // with 2 kept out of 5, rows 2 to 4 are announced before the data is replaced.
    if (rows.size() > m_rows.size()) {
        beginInsertRows({}, static_cast<int>(m_rows.size()), static_cast<int>(rows.size()) - 1);
        m_rows = std::move(rows);
        endInsertRows();
    } else {
        m_rows = std::move(rows);
    }
    // An empty table has no last cell to name, so no change is announced for it.
    if (!m_rows.empty()) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

QModelIndex PeerTableModel::index(int row, int column, const QModelIndex&) const
{
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return {};
    return createIndex(row, column, const_cast<CNodeCombinedStats*>(&m_rows[static_cast<size_t>(row)]));
}

int PeerTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells have no children in a table.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int PeerTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QVariant PeerTableModel::data(const QModelIndex& index, int role) const
{
    // By row, not by the index's pointer: a persistent index outlives a refresh.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    auto* row{const_cast<CNodeCombinedStats*>(&m_rows[static_cast<size_t>(index.row())])};
    const NodeStatsRecord& r{row->connection};
    const auto column{static_cast<PeerColumn>(index.column())};
    if (role == Qt::DisplayRole) {
        switch (column) {
        case Peer: return qlonglong{r.m_peer_id};
        case Age: return GUIUtil::FormatAgeText(r.m_connected_time.count());
        case Address: return QString::fromStdString(r.m_peer_name);
        case Direction: return r.m_inbound ? tr("Inbound") : tr("Outbound");
        case Type: return GUIUtil::ConnectionTypeText(r.m_connection_type, /*prepend_direction=*/false);
        case Network: return GUIUtil::NetworkNameText(r.m_network);
        case Ping: return GUIUtil::FormatPingText(r.m_min_ping_rtt.count());
        case Sent: return GUIUtil::FormatByteCount(r.m_bytes_sent);
        case Received: return GUIUtil::FormatByteCount(r.m_bytes_received);
        case UserAgent: return QString::fromStdString(r.m_user_agent);
        }
        return {};
    }
    if (role == Qt::TextAlignmentRole) {
        switch (column) {
        case Peer:
        case Age:
        case Ping:
        case Sent:
        case Received: return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        case Direction:
        case Type:
        case Network: return QVariant(Qt::AlignCenter);
        case Address:
        case UserAgent: return {};
        }
        return {};
    }
    // The pointer leads into m_rows and is the same for each column of the row.
    if (role == StatsRole) return QVariant::fromValue(row);
    return {};
}

QVariant PeerTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_columns.size()) return {};
    return m_columns[section];
}

Qt::ItemFlags PeerTableModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}
