/*
 * Checks the stored byte form of a payment request in both directions against one hex string
 * written out by hand. An entry filled in code has to encode to that string, and decoding the
 * string has to give the same fields back. The other tests alter the string by changing versions,
 * adding bytes or cutting it short, and check what the decoder accepts and what it refuses with an
 * exception. A change to the layout means changing the string and the offsets taken from it.
 */
#include <qt/test/util.h>

#include <qt/recentrequeststablemodel.h>
#include <serialize.h>
#include <util/strencodings.h>

#include <QTest>

#include <ios>
#include <string>

namespace {

std::string Hex(const std::string& bytes)
{
    return BytesToHex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Text that is not hex gives an empty string, so a slip in a table row would look like the empty
// input.
std::string Bytes(const std::string& hex)
{
    const auto v{TryParseHexBytes(hex)};
    return v ? std::string(v->begin(), v->end()) : std::string{};
}

RequestHistoryEntry Decode(const std::string& bytes)
{
    return RequestHistoryEntry::fromStoredBytes(std::as_bytes(std::span{bytes}));
}

// Field by field as the wallet keeps a request.
const std::string STORED_HEX{
    "01000000"           // entry version
    "0700000000000000"   // id
    "c0fd306b"           // 2026-12-27 12:00:00 UTC in seconds
    "01000000"           // recipient version
    "04" "61646472"      // address "addr"
    "05" "4bc3a47365"    // label "Käse" in UTF-8
    "80d1f00800000000"   // amount 1.5 coins
    "00"                 // message ""
    "02" "00ff"          // request data, raw bytes
    "01" "6d"            // auxiliary text "m"
};

} // namespace

class RequestRecordTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void storedFormIsByteExact()
    {
        // The versions and the message are left at their defaults, which the reference expects to
        // be 1, 1 and an empty text.
        RequestHistoryEntry entry;
        entry.id = 7;
        entry.date = QDateTime::fromSecsSinceEpoch(1798372800).addMSecs(999); // whole seconds are kept
        entry.recipient.address = "addr";
        entry.recipient.label = QString::fromUtf8("Käse");
        entry.recipient.amount = 150000000;
        // The length 2 has to be given, as a plain literal would end at its leading zero byte.
        entry.recipient.sPaymentRequest = std::string("\x00\xff", 2);
        entry.recipient.authenticatedMerchant = "m";
        QCOMPARE(Hex(entry.toStoredBytes()), STORED_HEX);

        const RequestHistoryEntry back{Decode(Bytes(STORED_HEX))};
        QCOMPARE(back.version, 1);
        QCOMPARE(back.id, int64_t{7});
        QCOMPARE(back.date.toSecsSinceEpoch(), qint64{1798372800});
        QCOMPARE(back.date.timeSpec(), Qt::LocalTime);
        QCOMPARE(back.recipient.nVersion, 1);
        QCOMPARE(back.recipient.address, QString("addr"));
        QCOMPARE(back.recipient.label, QString::fromUtf8("Käse"));
        QCOMPARE(back.recipient.amount, CAmount{150000000});
        QVERIFY(back.recipient.message.isEmpty());
        QCOMPARE(back.recipient.sPaymentRequest, std::string("\x00\xff", 2));
        QCOMPARE(back.recipient.authenticatedMerchant, QString("m"));
        QCOMPARE(Hex(back.toStoredBytes()), STORED_HEX);
    }

    void readsOtherVersionsAndTrailingBytes()
    {
        std::string bytes{Bytes(STORED_HEX)};
        bytes[0] = 2;  // entry version
        // The recipient version starts after 4 + 8 + 4 = 16 bytes, and its lowest byte comes
        // first.
        bytes[16] = 2; // recipient version
        bytes += "extra";
        const RequestHistoryEntry entry{Decode(bytes)};
        QCOMPARE(entry.version, 2);
        QCOMPARE(entry.recipient.nVersion, 2);
        QCOMPARE(entry.recipient.authenticatedMerchant, QString("m"));
    }

    void undecodableBytesThrow_data()
    {
        QTest::addColumn<QString>("hex");
        const QString full{QString::fromStdString(STORED_HEX)};
        QTest::newRow("empty") << "";
        // Thirty digits are 15 bytes, which leaves 3 of the 4 date bytes.
        QTest::newRow("ends in the header") << full.left(30);
        QTest::newRow("ends in the label") << full.left(2 * 30);
        QTest::newRow("ends before the last text") << full.left(full.size() - 4);
        // Forty digits reach up to the address. The prefix fd announces a two-byte length, here 4,
        // which would fit in the single byte 04.
        QTest::newRow("non-canonical length") << full.left(40) + "fd0400" + "61646472";
        // The prefix ff announces an eight-byte length, here 4294967296, with nothing behind it.
        QTest::newRow("oversized length") << full.left(40) + "ff0000000001000000";
    }
    void undecodableBytesThrow()
    {
        QFETCH(QString, hex);
        bool threw{false};
        try {
            Decode(Bytes(hex.toStdString()));
        } catch (const std::ios_base::failure&) {
            threw = true;
        }
        QVERIFY(threw);
    }
};

QUENDAL_QT_TEST(RequestRecordTests);
#include "requestrecord_tests.moc"
