#ifndef QUENDAL_QT_PREPAREDTRANSACTION_H
#define QUENDAL_QT_PREPAREDTRANSACTION_H

#ifndef Q_MOC_RUN
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <wallet/scriptpubkeyman.h>
#endif
#include <qt/sendcoinsrecipient.h>

#include <QList>

#include <cstdint>
#include <optional>

/** One send of the graphical wallet from preparation to commitment: its
 *  recipients in row order, the transaction the wallet built and its fee.
 *  A plain value owned by the send page for the time of one send. */
class PreparedTransaction
{
public:
    explicit PreparedTransaction(const QList<SendCoinsRecipient>& recipients);

    QList<SendCoinsRecipient> recipients() const { return recipientList; }
    CAmount totalAmount() const;
    CAmount fee() const { return transactionFee; }
    void setFee(CAmount fee) { transactionFee = fee; }
    //! Where the wallet model stores the transaction it built.
    CTransactionRef& transaction() { return createdTransaction; }
    const CTransactionRef& transaction() const { return createdTransaction; }
    void setTransaction(const CTransactionRef& tx) { createdTransaction = tx; }
    //! The change the build kept, given back when the commit fails.
    const std::optional<wallet::KeptDestination>& keptChange() const { return m_kept_change; }
    void setKeptChange(const std::optional<wallet::KeptDestination>& kept) { m_kept_change = kept; }
    //! 0 before a transaction is set.
    int64_t virtualSize() const;
    /** Sets each recipient's amount to the value of its output, skipping
     *  the change output (-1 for none); the outputs must hold the recipients
     *  in order. Used after the fee was taken from the amounts. */
    void takeAmountsFromOutputs(int change_position);

private:
    QList<SendCoinsRecipient> recipientList;
    CTransactionRef createdTransaction;
    CAmount transactionFee{0};
    std::optional<wallet::KeptDestination> m_kept_change;
};

#endif // QUENDAL_QT_PREPAREDTRANSACTION_H
