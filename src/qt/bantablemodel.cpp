/*
 * Shows the node's ban list as a flat two-column table and lifts a ban by row. The rows are a copy
 * held in m_rows: refresh re-reads the node's list and sorts it, sort stores the wanted order and
 * then goes through refresh, and the view's reads touch only that copy. Rows are looked up by
 * position and checked against the current count, because an index can be older than the last
 * refresh.
 */
#include <qt/bantablemodel.h>

#include <QDateTime>
#include <QLocale>

#include <algorithm>

bool BanTableRowOrder::operator()(const BannedSubnetRow& left_row, const BannedSubnetRow& right_row) const
{
    // Descending swaps the inputs instead of negating the result, so equal rows still compare as
    // not less, which std::stable_sort requires. With ban_until 100 and 200, the row with 200
    // comes first.
    const BannedSubnetRow& left{order == Qt::DescendingOrder ? right_row : left_row};
    const BannedSubnetRow& right{order == Qt::DescendingOrder ? left_row : right_row};
    // Compared as text, so a subnet that starts with 10 sorts before one that starts with 9.
    if (column == BanTableModel::Subnet) return left.subnet.FormatSubnet().compare(right.subnet.FormatSubnet()) < 0;
    return left.banEntry.ban_until < right.banEntry.ban_until;
}

BanTableModel::BanTableModel(interfaces::Node& node, QObject* parent)
    : QAbstractTableModel(parent), m_node{node}, m_columns{tr("IP/Netmask"), tr("Banned Until")}
{
    refresh();
}

void BanTableModel::refresh()
{
    Q_EMIT layoutAboutToBeChanged();
    BanMap bans;
    m_node.copyBanList(bans);
    m_rows.clear();
    for (const auto& [subnet, entry] : bans) m_rows.push_back({subnet, entry});
    // Column -1 means no sort was requested yet; the rows then keep the order of the node's map.
    if (m_sort_column >= 0) std::stable_sort(m_rows.begin(), m_rows.end(), BanTableRowOrder{m_sort_column, m_sort_order});
    Q_EMIT layoutChanged();
}

void BanTableModel::sort(int column, Qt::SortOrder order)
{
    m_sort_column = column;
    m_sort_order = order;
    refresh();
}

QModelIndex BanTableModel::index(int row, int column, const QModelIndex&) const
{
    if (row < 0 || row >= rowCount()) return {};
    return createIndex(row, column, const_cast<BannedSubnetRow*>(&m_rows[static_cast<size_t>(row)]));
}

int BanTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int BanTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QVariant BanTableModel::data(const QModelIndex& index, int role) const
{
    // By row, not by the index's pointer: a persistent index outlives a refresh.
    if (!index.isValid() || role != Qt::DisplayRole || index.row() >= rowCount()) return {};
    const BannedSubnetRow* row{&m_rows[static_cast<size_t>(index.row())]};
    if (index.column() == Subnet) return QString::fromStdString(row->subnet.FormatSubnet());
    if (index.column() == BannedUntil) {
        QDateTime until{QDateTime::fromMSecsSinceEpoch(0)};
        // ban_until counts seconds, so 86400 shows as one day after the epoch.
        until = until.addSecs(row->banEntry.ban_until);
        return QLocale::system().toString(until, QLocale::LongFormat);
    }
    return {};
}

QVariant BanTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_columns.size()) return {};
    return m_columns[section];
}

Qt::ItemFlags BanTableModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

bool BanTableModel::liftBanAt(const QModelIndex& index)
{
    if (!index.isValid() || index.row() >= rowCount()) return false;
    return m_node.liftBan(m_rows[static_cast<size_t>(index.row())].subnet);
}
