/*
 * Checks two text helpers of TransactionDesc against tables of cases: the status line made from a
 * depth, an abandoned flag and a mempool flag, and the merchant name found in the bytes of a
 * payment request. The requests are joined from small byte strings, so that a bad case can differ
 * from a good one in a single spot. The helpers are called without an object, and the two tests
 * share no state.
 */
#include <qt/test/util.h>

#include <interfaces/wallet.h>
#include <qt/transactiondesc.h>

#include <QTest>

#include <string>

namespace {

interfaces::WalletTxStatus Depth(int depth, bool abandoned = false)
{
    interfaces::WalletTxStatus status;
    status.chain_depth = depth;
    status.abandoned = abandoned;
    return status;
}

const std::string CN{"\x06\x03\x55\x04\x03", 5};
// The second byte is the length of the text after it: 0x0b = 11 for x509+sha256, and 9 for
// x509+sha1.
const std::string SHA256_TYPE{"\x12\x0bx509+sha256"};
const std::string SHA1_TYPE{"\x12\x09x509+sha1"};

// Puts an issuer entry before the tail, so a merchant in the tail is the second CN entry. With an
// empty tail only the issuer is left, and it must not be taken for the merchant.
std::string Request(const std::string& type, const std::string& tail)
{
    return std::string{"\x08\x01", 2} + type + std::string{"\x1a\x20", 2} + CN + "\x13\x06Issuer" + tail;
}

} // namespace

class TransactionDescTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void statusText()
    {
        // Depths 5 and 6 pin where the wording changes; 5 with in_mempool set shows that the flag
        // adds nothing there.
        const struct {
            interfaces::WalletTxStatus status;
            bool in_mempool;
            const char* text;
        } cases[]{
            {Depth(-2), false, "conflicted with a transaction with 2 confirmations"},
            {Depth(0), true, "0/unconfirmed, in memory pool"},
            {Depth(0), false, "0/unconfirmed, not in memory pool"},
            {Depth(0, true), false, "0/unconfirmed, not in memory pool, abandoned"},
            {Depth(1), false, "1/unconfirmed"},
            {Depth(5), true, "5/unconfirmed"},
            {Depth(6), false, "6 confirmations"},
        };
        for (const auto& c : cases) QCOMPARE(TransactionDesc::StatusText(c.status, c.in_mempool), QString(c.text));
    }

    void merchantName()
    {
        // Shop has four bytes, so length 4 ends exactly at the end and is accepted, while 5 is
        // refused. The letters A and B are literals of their own because a hex escape takes in
        // every hex digit after it. The cases without a proper type hold two names, so a missing
        // second name cannot be why they fail.
        const struct {
            const char* name;
            std::string request;
            const char* merchant; //!< null: none found
        } cases[]{
            {"printable string, sha256", Request(SHA256_TYPE, CN + "\x13\x08Merchant" + "\x30"), "Merchant"},
            {"UTF-8 string, sha1", Request(SHA1_TYPE, CN + "\x0c\x07" + "Caf\xc3\xa9 X"), "Caf\u00e9 X"},
            {"name ends the request", Request(SHA256_TYPE, CN + "\x13\x04Shop"), "Shop"},
            {"no certificate type", std::string{"\x08\x01", 2} + CN + "\x13\x01" "A" + CN + "\x13\x01" "B", nullptr},
            {"type text without its field bytes", "x509+sha256" + CN + "\x13\x01" "A" + CN + "\x13\x01" "B", nullptr},
            {"issuer only", Request(SHA256_TYPE, ""), nullptr},
            {"another string type", Request(SHA256_TYPE, CN + "\x04\x04Shop"), nullptr},
            {"long-form length", Request(SHA256_TYPE, CN + "\x13\x81\x04Shop"), nullptr},
            {"length past the end", Request(SHA256_TYPE, CN + "\x13\x20Shop"), nullptr},
            {"length one past the end", Request(SHA256_TYPE, CN + "\x13\x05Shop"), nullptr},
            {"no length byte", Request(SHA256_TYPE, CN + "\x13"), nullptr},
            {"no string type byte", Request(SHA256_TYPE, CN), nullptr},
        };
        for (const auto& c : cases) {
            // A failed search must leave the caller's string as it was, which this marker text
            // makes visible.
            QString name{"untouched"};
            const bool found{TransactionDesc::MerchantName(c.request, name)};
            QVERIFY2(found == (c.merchant != nullptr), c.name);
            QCOMPARE(name, c.merchant ? QString::fromUtf8(c.merchant) : QString("untouched"));
        }
    }
};

QUENDAL_QT_TEST(TransactionDescTests);
#include "transactiondesc_tests.moc"
