#ifndef QUENDAL_QT_RECENTREQUESTSTABLEMODEL_H
#define QUENDAL_QT_RECENTREQUESTSTABLEMODEL_H

#include <qt/sendcoinsrecipient.h>

#include <QAbstractTableModel>
#include <QDateTime>
#include <QList>
#include <QStringList>

#include <cstdint>
#include <span>
#include <string>

class WalletModel;

/** One payment request the user made on the receive page, as it is kept
 *  in the wallet (the stored form below) and listed in the history. */
class RequestHistoryEntry
{
public:
    int32_t version{1};
    //! Unique within the wallet; 0 never names a real request.
    int64_t id{0};
    QDateTime date;
    SendCoinsRecipient recipient;

    /** The stored form: version, id, creation time as 32-bit seconds,
     *  then the recipient (its version, address, label, amount, message,
     *  request data, auxiliary text); little-endian integers, texts in
     *  UTF-8 behind CompactSize lengths. */
    std::string toStoredBytes() const;
    /** Reads the stored form; bytes after the last text are ignored.
     *  Throws the stream's failure for bytes that end early or carry a
     *  malformed length. */
    static RequestHistoryEntry fromStoredBytes(std::span<const std::byte> bytes);
};

/** The payment requests of one wallet: loaded from the wallet once, then
 *  stored, erased and sorted here. Owned by the wallet model; GUI thread
 *  only. */
class RecentRequestsTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit RecentRequestsTableModel(WalletModel* parent);
    ~RecentRequestsTableModel() override;

    enum RequestColumn {
        Date = 0,
        Label = 1,
        Message = 2,
        Amount = 3,
        NUMBER_OF_COLUMNS
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    //! Requests are not edited: true, and nothing changes.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    /** Erases the requests from the wallet and drops their rows. When the
     *  wallet refuses one, the rows of those already erased go, and false. */
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    //! row must exist.
    const RequestHistoryEntry& entryAt(int row) const { return entries[row]; }
    //! Stores a new request in the wallet and lists it first.
    void storeNewRequest(const SendCoinsRecipient& recipient);

public Q_SLOTS:
    void updateDisplayUnit();

private:
    void addRow(const RequestHistoryEntry& entry);
    QString amountTitle() const;

    WalletModel* walletModel;
    QStringList columns;
    QList<RequestHistoryEntry> entries;
    int64_t highestId{0};
};

#endif // QUENDAL_QT_RECENTREQUESTSTABLEMODEL_H
