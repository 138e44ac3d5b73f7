#ifndef QUENDAL_QT_PREPAREDTRANSACTION_H
#define QUENDAL_QT_PREPAREDTRANSACTION_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <qt/sendcoinsrecipient.h>

#include <QList>

/** One send of the graphical wallet from preparation to commitment: the
 *  recipients, and once the wallet model has built it, the transaction and
 *  its fee. A plain value owned by the send page for one send. */
class PreparedTransaction
{
public:
    explicit PreparedTransaction(const QList<SendCoinsRecipient>& recipients);

    QList<SendCoinsRecipient> recipients() const { return recipientList; }
    CAmount totalAmount() const;
    CAmount fee() const { return transactionFee; }
    void setFee(CAmount fee) { transactionFee = fee; }
    CTransactionRef& transaction() { return createdTransaction; }
    const CTransactionRef& transaction() const { return createdTransaction; }
    void setTransaction(const CTransactionRef& tx) { createdTransaction = tx; }
    //! 0 before the transaction is set.
    unsigned int virtualSize() const;
    /** Gives each recipient the value of its output, skipping the change
     *  output at change_pos (-1 for none): the amounts actually paid once
     *  the fee was taken from them. */
    void takeAmountsFromOutputs(int change_pos);

private:
    QList<SendCoinsRecipient> recipientList;
    CTransactionRef createdTransaction;
    CAmount transactionFee{0};
};

#endif // QUENDAL_QT_PREPAREDTRANSACTION_H
