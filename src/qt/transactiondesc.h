#ifndef QUENDAL_QT_TRANSACTIONDESC_H
#define QUENDAL_QT_TRANSACTIONDESC_H

#include <qt/quendalunits.h>

#include <QObject>
#include <QString>

#include <string>

class TransactionRecord;

namespace interfaces {
class Node;
class Wallet;
struct WalletTxStatus;
} // namespace interfaces

/** The HTML document that describes one wallet transaction in detail. The
 *  class is only the translation context; its functions keep no state and
 *  run on the GUI thread, each wallet call taking the wallet's lock alone. */
class TransactionDesc : public QObject
{
    Q_OBJECT

public:
    //! The document of rec's transaction, amounts in unit. A transaction the
    //! wallet no longer holds gives a short document naming only its id.
    static QString DetailsHtml(interfaces::Node& node, interfaces::Wallet& wallet, const TransactionRecord& rec,
                               QuendalUnit unit);
    static QString StatusText(const interfaces::WalletTxStatus& status, bool in_mempool);
    //! Finds the (unverified) merchant name in a stored payment request;
    //! false, name untouched, when there is none within the request's bytes.
    static bool MerchantName(const std::string& request, QString& name);

private:
    TransactionDesc() = default;
};

#endif // QUENDAL_QT_TRANSACTIONDESC_H
