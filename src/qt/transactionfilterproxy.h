#ifndef QUENDAL_QT_TRANSACTIONFILTERPROXY_H
#define QUENDAL_QT_TRANSACTIONFILTERPROXY_H

#ifndef Q_MOC_RUN
#include <consensus/amount.h>
#endif

#include <QDateTime>
#include <QSortFilterProxyModel>

#include <cstdint>
#include <optional>

/** Sorts and filters the transaction table by date range, row kind, search
 *  text, minimum amount and whether conflicted rows show. Each setter
 *  re-runs the filter. GUI thread only. */
class TransactionFilterProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit TransactionFilterProxy(QObject* parent = nullptr);

    static constexpr quint32 AllTypes{0xFFFFFFFF};
    static quint32 typeBit(int type) { return 1u << type; }

    //! Both bounds are inclusive; none means unbounded.
    void setDateRange(const std::optional<QDateTime>& from, const std::optional<QDateTime>& to);
    //! Matched case-insensitively inside address, label or txid; an
    //! unchanged text does not re-filter.
    void setSearchText(const QString& text);
    void setTypeMask(quint32 mask);
    //! Rows whose absolute net amount is below this are hidden.
    void setMinimumAmount(const CAmount& minimum);
    //! False hides conflicted rows.
    void setShowInactive(bool show_inactive);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    std::optional<QDateTime> m_date_from;
    std::optional<QDateTime> m_date_to;
    QString m_search_text;
    quint32 m_type_mask{AllTypes};
    CAmount m_min_amount{0};
    bool m_show_inactive{true};
};

#endif // QUENDAL_QT_TRANSACTIONFILTERPROXY_H
