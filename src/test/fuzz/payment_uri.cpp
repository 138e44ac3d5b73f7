// Payment URIs of the graphical program.
#include <test/fuzz/fuzz.h>

#include <qt/guiutil.h>
#include <qt/quendalunits.h>
#include <qt/sendcoinsrecipient.h>

#include <QString>
#include <QUrl>

bool fuzz::PaymentUri(Input data)
{
    const QString text{QString::fromUtf8(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()))};
    SendCoinsRecipient parsed;
    parsed.label = "unset";
    const bool ok{GUIUtil::ParsePaymentUri(text, &parsed)};
    if (!ok) FUZZ_CHECK(parsed.label == "unset");
    // Accepted amounts are at most 18 digits long.
    if (ok) FUZZ_CHECK(parsed.amount > -1'000'000'000'000'000'000 && parsed.amount < 1'000'000'000'000'000'000);

    // Any label and message survives the written form: the input's text,
    // split in two at a code point boundary.
    qsizetype half{text.size() / 2};
    if (half < text.size() && text.at(half).isLowSurrogate()) ++half;
    const QString label{text.left(half)};
    const QString message{text.mid(half)};
    const QString address{"qdrt1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqkwy3k0"};
    SendCoinsRecipient read;
    FUZZ_CHECK(GUIUtil::ParsePaymentUri(QString("quendal:%1?label=%2&message=%3")
                                            .arg(address, QString(QUrl::toPercentEncoding(label)),
                                                 QString(QUrl::toPercentEncoding(message))),
                                        &read));
    FUZZ_CHECK(read.address == address && read.label == label && read.message == message);
    return ok;
}

QUENDAL_FUZZ_ENTRY(fuzz::PaymentUri)
