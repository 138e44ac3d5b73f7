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

#endif // QUENDAL_QT_RECENTREQUESTSTABLEMODEL_H
