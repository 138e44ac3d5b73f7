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
    int i{0};
    for (SendCoinsRecipient& rcp : recipientList) {
        if (i == change_position) ++i;
        rcp.amount = createdTransaction->vout.at(static_cast<size_t>(i)).nValue;
        ++i;
    }
}
