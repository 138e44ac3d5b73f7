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

    // Labels and messages of letters, digits and spaces survive the written form.
    QString plain;
    for (const QChar c : text) {
        if (c.isLetterOrNumber() && c.unicode() < 128) plain += c;
        if (c == ' ') plain += c;
    }
    const QString label{plain.left(plain.size() / 2)};
    const QString message{plain.mid(plain.size() / 2)};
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
