/*
 * Decides for each row of the transaction table whether it is shown, by testing it against the
 * stored criteria. A row must pass all tests, and the first one that fails ends the check. The
 * values are read through the source model's roles, so this code depends on those roles and not on
 * columns or displayed text.
 */
#include <qt/transactionfilterproxy.h>

#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>

#include <cstdlib>
#include <limits>

TransactionFilterProxy::TransactionFilterProxy(QObject* parent) : QSortFilterProxyModel(parent) {}

bool TransactionFilterProxy::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const
{
    const QModelIndex index{sourceModel()->index(source_row, 0, source_parent)};

    const int state{index.data(TransactionTableModel::StatusRole).toInt()};
    if (!m_show_inactive && state == static_cast<int>(TransactionRecordState::Conflicted)) return false;

    const int type{index.data(TransactionTableModel::TypeRole).toInt()};
    // The range check comes first because shifting a 32-bit value by a negative count or by 32 or
    // more is undefined. A row of type 3 passes if the mask has the bit of value 8 set.
    if (type < 0 || type > 31 || !(m_type_mask & typeBit(type))) return false;

    const QDateTime date{index.data(TransactionTableModel::DateRole).toDateTime()};
    if (m_date_from && date < *m_date_from) return false;
    if (m_date_to && date > *m_date_to) return false;

    const QString address{index.data(TransactionTableModel::AddressRole).toString()};
    const QString label{index.data(TransactionTableModel::LabelRole).toString()};
    const QString txid{index.data(TransactionTableModel::TxIdRole).toString()};
    // One match among the three fields is enough. An empty search text is contained in any string,
    // so it hides nothing.
    if (!address.contains(m_search_text, Qt::CaseInsensitive) && !label.contains(m_search_text, Qt::CaseInsensitive) &&
        !txid.contains(m_search_text, Qt::CaseInsensitive)) {
        return false;
    }

    const qint64 amount{index.data(TransactionTableModel::AmountRole).toLongLong()};
    // The lowest amount has no positive counterpart; it is below no minimum.
    if (amount != std::numeric_limits<qint64>::min() && std::llabs(amount) < m_min_amount) return false;
    return true;
}

void TransactionFilterProxy::setDateRange(const std::optional<QDateTime>& from, const std::optional<QDateTime>& to)
{
    // Both bounds are stored before the filter runs again, so no row is tested against one new and
    // one old bound.
    m_date_from = from;
    m_date_to = to;
    invalidateFilter();
}

void TransactionFilterProxy::setSearchText(const QString& text)
{
    if (text == m_search_text) return;
    m_search_text = text;
    invalidateFilter();
}

void TransactionFilterProxy::setTypeMask(quint32 mask)
{
    m_type_mask = mask;
    invalidateFilter();
}

void TransactionFilterProxy::setMinimumAmount(const CAmount& minimum)
{
    m_min_amount = minimum;
    invalidateFilter();
}

void TransactionFilterProxy::setShowInactive(bool show_inactive)
{
    m_show_inactive = show_inactive;
    invalidateFilter();
}
