#include <qt/preparedtransaction.h>

#include <policy/policy.h>

PreparedTransaction::PreparedTransaction(const QList<SendCoinsRecipient>& recipients) : recipientList{recipients} {}

CAmount PreparedTransaction::totalAmount() const
{
    CAmount total{0};
    for (const SendCoinsRecipient& r : recipientList) total += r.amount;
    return total;
}

unsigned int PreparedTransaction::virtualSize() const
{
    if (!createdTransaction) return 0;
    return static_cast<unsigned int>(TransactionVirtualSize(*createdTransaction, 0, 0));
}

void PreparedTransaction::takeAmountsFromOutputs(int change_pos)
{
    if (!createdTransaction) return;
    int i{0};
    for (SendCoinsRecipient& r : recipientList) {
        if (i == change_pos) ++i;
        // A transaction with fewer outputs than recipients is not one the
        // wallet built for this list; leave the rest as they were.
        if (i >= static_cast<int>(createdTransaction->vout.size())) break;
        r.amount = createdTransaction->vout[i].nValue;
        ++i;
    }
}
