#ifndef QUENDAL_QT_BANTABLEMODEL_H
#define QUENDAL_QT_BANTABLEMODEL_H

#ifndef Q_MOC_RUN // the node headers use language features moc cannot read
#include <interfaces/node.h>
#endif

#include <QAbstractTableModel>
#include <QStringList>

#include <vector>

//! One banned subnet and its ban.
struct BannedSubnetRow {
    CSubNet subnet;
    CBanEntry banEntry;
};

//! Orders ban rows by one column; descending swaps the two rows first.
struct BanTableRowOrder {
    int column;
    Qt::SortOrder order;
    bool operator()(const BannedSubnetRow& left, const BannedSubnetRow& right) const;
};

/** The node's banned subnets, one row each, sorted by the view's request;
 *  re-read on refresh, keeping the chosen sort. GUI thread only. */
class BanTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum BanColumn { Subnet = 0, BannedUntil = 1 };

    BanTableModel(interfaces::Node& node, QObject* parent);

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order) override;

    bool hasBans() const { return !m_rows.empty(); }
    //! Lifts the ban of the index's row; false when the index has no row.
    bool liftBanAt(const QModelIndex& index);

public Q_SLOTS:
    void refresh();

private:
    interfaces::Node& m_node;
    const QStringList m_columns;
    std::vector<BannedSubnetRow> m_rows;
    int m_sort_column{-1};
    Qt::SortOrder m_sort_order{Qt::AscendingOrder};
};

#endif // QUENDAL_QT_BANTABLEMODEL_H
