#include <qt/preparedtransaction.h>

#include <policy/policy.h>

PreparedTransaction::PreparedTransaction(const QList<SendCoinsRecipient>& recipients) : recipientList(recipients) {}

CAmount PreparedTransaction::totalAmount() const
{
    CAmount total{0};
    for (const SendCoinsRecipient& rcp : recipientList) total += rcp.amount;
    return total;
}

int64_t PreparedTransaction::virtualSize() const
{
    return createdTransaction ? TransactionVirtualSize(*createdTransaction, 0, 0) : 0;
}

void PreparedTransaction::takeAmountsFromOutputs(int change_position)
{
    if (!createdTransaction) return;
    int i{0};
    for (SendCoinsRecipient& rcp : recipientList) {
        if (i == change_position) ++i;
        // Fewer outputs than recipients: not a transaction built for this
        // list; the remaining amounts stay as they were.
        if (i >= static_cast<int>(createdTransaction->vout.size())) break;
        rcp.amount = createdTransaction->vout[static_cast<size_t>(i)].nValue;
        ++i;
    }
}
