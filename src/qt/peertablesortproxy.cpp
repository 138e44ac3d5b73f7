/*
 * Orders peers by comparing the statistics that the source model hands out under StatsRole, with
 * the column being sorted choosing the field.
 */
#include <qt/peertablesortproxy.h>

#include <qt/peertablemodel.h>

// Both indexes must be existing cells of a PeerTableModel, so that each yields a row pointer.
// Equal values give false both ways, which sorting relies on.
bool PeerTableSortProxy::lessThan(const QModelIndex& left_index, const QModelIndex& right_index) const
{
    const NodeStatsRecord& left{left_index.data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()->connection};
    const NodeStatsRecord& right{right_index.data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()->connection};
    switch (static_cast<PeerTableModel::PeerColumn>(left_index.column())) {
    case PeerTableModel::Peer: return left.m_peer_id < right.m_peer_id;
    // Younger connections first.
    case PeerTableModel::Age: return left.m_connected_time > right.m_connected_time;
    case PeerTableModel::Address: return left.m_peer_name.compare(right.m_peer_name) < 0;
    // Inbound counts as the smaller value, so ascending order lists inbound peers first.
    case PeerTableModel::Direction: return left.m_inbound && !right.m_inbound;
    case PeerTableModel::Type: return left.m_connection_type < right.m_connection_type;
    case PeerTableModel::Network: return left.m_network < right.m_network;
    // Compares the durations themselves: as texts, 10 would sort before 9.
    case PeerTableModel::Ping: return left.m_min_ping_rtt < right.m_min_ping_rtt;
    case PeerTableModel::Sent: return left.m_bytes_sent < right.m_bytes_sent;
    case PeerTableModel::Received: return left.m_bytes_received < right.m_bytes_received;
    case PeerTableModel::UserAgent: return left.m_user_agent.compare(right.m_user_agent) < 0;
    }
    return false;
}
