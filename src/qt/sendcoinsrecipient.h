#ifndef QUENDAL_QT_SENDCOINSRECIPIENT_H
#define QUENDAL_QT_SENDCOINSRECIPIENT_H

#include <consensus/amount.h>

#include <QString>

#include <string>

/** One payment recipient, as read from a payment URI or typed on the send
 *  page, passed unchanged from the payment server to the send page. */
class SendCoinsRecipient
{
public:
    SendCoinsRecipient() = default;
    SendCoinsRecipient(const QString& addr, const QString& label_, CAmount amount_, const QString& message_)
        : address(addr), label(label_), amount(amount_), message(message_)
    {
    }

    QString address;
    QString label;
    CAmount amount{0};
    QString message;
    //! The serialised payment request of the older merchant protocol (unused).
    std::string sPaymentRequest;
    //! The merchant text of such a request (unused).
    QString authenticatedMerchant;
    bool fSubtractFeeFromAmount{false};
    int nVersion{1};
};

#endif // QUENDAL_QT_SENDCOINSRECIPIENT_H
