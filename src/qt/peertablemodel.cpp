#include <qt/peertablemodel.h>

#include <qt/guiutil.h>

#include <QDateTime>

PeerTableModel::PeerTableModel(interfaces::Node& node, QObject* parent) : QAbstractTableModel(parent), m_node{node}
{
    refresh();
}

void PeerTableModel::refresh()
{
    interfaces::Node::NodesStats stats;
    std::vector<NodeStatsRecord> rows;
    if (m_node.collectPeerStats(stats)) {
        for (const auto& entry : stats) rows.push_back(std::get<0>(entry));
    }
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int PeerTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int PeerTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMN_COUNT; }

QVariant PeerTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= static_cast<int>(m_rows.size()) || role != Qt::DisplayRole) return {};
    const NodeStatsRecord& r{m_rows[index.row()]};
    switch (index.column()) {
    case NetNodeId: return qlonglong{r.m_peer_id};
    case Address: return QString::fromStdString(r.m_peer_name);
    case ConnectionType: return GUIUtil::ConnectionTypeText(r.m_connection_type, true);
    case Network: return GUIUtil::NetworkNameText(r.m_network);
    case Ping: return GUIUtil::FormatPingText(r.m_min_ping_rtt.count());
    case Sent: return GUIUtil::FormatByteCount(r.m_bytes_sent);
    case Received: return GUIUtil::FormatByteCount(r.m_bytes_received);
    case Subversion: return QString::fromStdString(r.m_user_agent);
    }
    return {};
}

QVariant PeerTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const titles[]{"Peer", "Address", "Type", "Network", "Ping", "Sent", "Received", "User Agent"};
    return section >= 0 && section < COLUMN_COUNT ? tr(titles[section]) : QVariant{};
}

PeerTableSortProxy::PeerTableSortProxy(QObject* parent) : QSortFilterProxyModel(parent) {}

BanTableModel::BanTableModel(interfaces::Node& node, QObject* parent) : QAbstractTableModel(parent), m_node{node}
{
    refresh();
}

void BanTableModel::refresh()
{
    BanMap bans;
    std::vector<std::pair<CSubNet, CBanEntry>> rows;
    if (m_node.copyBanList(bans)) rows.assign(bans.begin(), bans.end());
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int BanTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int BanTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMN_COUNT; }

QVariant BanTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= static_cast<int>(m_rows.size()) || role != Qt::DisplayRole) return {};
    const auto& [subnet, entry] = m_rows[index.row()];
    if (index.column() == Address) return QString::fromStdString(subnet.FormatSubnet());
    if (index.column() == Bantime) return GUIUtil::FormatDateTime(QDateTime::fromSecsSinceEpoch(entry.ban_until));
    return {};
}

QVariant BanTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section == Address) return tr("IP/Netmask");
    if (section == Bantime) return tr("Banned Until");
    return {};
}
