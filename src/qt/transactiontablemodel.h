#ifndef QUENDAL_QT_TRANSACTIONTABLEMODEL_H
#define QUENDAL_QT_TRANSACTIONTABLEMODEL_H

#include <qt/quendalunits.h>

#include <QAbstractTableModel>
#include <QStringList>

#include <memory>

class PlatformStyle;
class TransactionRecord;
class TransactionTablePriv;
class WalletModel;

namespace interfaces {
class Handler;
} // namespace interfaces

/** The transaction history of one wallet as a table: every row of every
 *  wallet transaction, cached and kept in step with the wallet's change
 *  notifications, each row's status refreshed lazily when a view asks for
 *  it. Lives on the GUI thread; the wallet's callbacks, which run on the
 *  wallet's threads, only queue or post work to it. */
class TransactionTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit TransactionTableModel(const PlatformStyle* platform_style, WalletModel* parent);
    ~TransactionTableModel() override;

    enum ColumnIndex { StatusColumn = 0, DateColumn = 1, TypeColumn = 2, AddressColumn = 3, AmountColumn = 4 };

    enum RoleIndex {
        TypeRole = Qt::UserRole,
        DateRole,
        DetailsHtmlRole,
        AddressRole,
        LabelRole,
        AmountRole,
        TxIdRole,
        TxHexRole,
        PlainTextRole,
        ConfirmedRole,
        FormattedAmountRole,
        StatusRole,
        RawIconRole,
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    //! Refreshes the row's status first when it is stale and the wallet is free.
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;

    //! True while queued notifications are replayed, but for the last ten.
    bool isProcessingQueuedTransactions() const { return m_processing_queued; }
    WalletModel* walletModel() const { return m_wallet_model; }

    QString amountText(const TransactionRecord& rec, bool brackets, QuendalUnits::DigitGrouping grouping) const;
    QString addressText(const TransactionRecord& rec, bool tooltip) const;
    QString tooltipText(const TransactionRecord& rec) const;
    QVariant statusIcon(const TransactionRecord& rec) const;

public Q_SLOTS:
    void updateTransaction(const QString& hash, int status, bool showTransaction);
    void updateConfirmations();
    void updateDisplayUnit();
    void updateAmountColumnTitle();
    void setProcessingQueuedTransactions(bool value) { m_processing_queued = value; }

private:
    void subscribeToCoreSignals();
    void unsubscribeFromCoreSignals();
    QString labelText(const std::string& address) const;
    QString statusText(const TransactionRecord& rec) const;
    QVariant addressColor(const TransactionRecord& rec) const;
    QVariant foreground(const TransactionRecord& rec, int column) const;
    QVariant displayData(const TransactionRecord& rec, int column) const;
    QVariant editData(const TransactionRecord& rec, int column) const;
    QVariant rawIcon(const TransactionRecord& rec, int column) const;
    QString plainText(const TransactionRecord& rec) const;
    QuendalUnit unit() const;

    WalletModel* const m_wallet_model;
    std::unique_ptr<interfaces::Handler> m_handler_transaction_changed;
    std::unique_ptr<interfaces::Handler> m_handler_progress;
    QStringList m_columns;
    std::unique_ptr<TransactionTablePriv> m_priv;
    bool m_processing_queued{false};
    const PlatformStyle* const m_platform_style;

    friend class TransactionTablePriv;
};

#endif // QUENDAL_QT_TRANSACTIONTABLEMODEL_H
