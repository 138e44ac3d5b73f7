/*
 * Turns values such as times, sizes, flags, paths, names and payment requests into text for the
 * GUI, and reads paths and payment URIs back from text. The functions are free-standing: overloads
 * for std::string or raw seconds convert their argument and hand it to the QString or QDateTime
 * form. FormatPaymentUri and ParsePaymentUri are a pair, so a change to the fields or the encoding
 * of one has to be matched in the other. The payment and placeholder helpers depend on the
 * selected network through CurrentChainParams, which must be set first. The embedded font is
 * shared state of the application: LoadEmbeddedFont registers it and MonospaceFont later asks for
 * it by family name.
 */
#include <qt/guiutil.h>

#include <chainparams.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <addresstype.h>
#include <base58.h>
#include <net.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <qt/quendalunits.h>
#include <qt/sendcoinsrecipient.h>

#include <QFontDatabase>
#include <QFontMetrics>
#include <QLocale>
#include <QStringList>
#include <QUrlQuery>

#include <cassert>
#include <limits>

namespace GUIUtil {

QString FormatDateTime(const QDateTime& date)
{
    // The date follows the system locale, while the time is 24-hour hours and minutes whatever the
    // locale.
    return QLocale::system().toString(date.date(), QLocale::ShortFormat) + QString(" ") + date.toString("hh:mm");
}

QString FormatDateTimeSecs(int64_t secs) { return FormatDateTime(QDateTime::fromSecsSinceEpoch(secs)); }

// The first valid moment of the day in local time, which is later than 00:00 where a clock change
// skips midnight.
QDateTime DayStart(const QDate& date) { return date.startOfDay(); }

QString FormatDurationText(int64_t secs)
{
    QStringList parts;
    const int64_t days{secs / 86400};
    const int64_t hours{(secs % 86400) / 3600};
    const int64_t mins{(secs % 3600) / 60};
    const int64_t seconds{secs % 60};
    if (days) parts << QObject::tr("%1 d").arg(days);
    if (hours) parts << QObject::tr("%1 h").arg(hours);
    if (mins) parts << QObject::tr("%1 m").arg(mins);
    // Zero units are dropped, so 3605 gives "1 h 5 s". Seconds are still shown when nothing else
    // was, so 0 gives "0 s" and not an empty text.
    if (seconds || parts.isEmpty()) parts << QObject::tr("%1 s").arg(seconds);
    return parts.join(" ");
}

// Each unit is kept until two of the next one are reached, so 7199 seconds read as 119 minutes and
// 7200 as 2 hours. From a year on, the whole weeks of the remainder are added: 40000000 gives 1
// year and 13 weeks.
QString FormatRoughDuration(int64_t secs)
{
    constexpr int64_t YEAR{31556952};
    // The plural form of tr() takes an int, so each count is narrowed after its division.
    const auto n = [](int64_t v) { return static_cast<int>(v); };
    if (secs < 60) return QObject::tr("%n second(s)", "", n(secs));
    if (secs < 7200) return QObject::tr("%n minute(s)", "", n(secs / 60));
    if (secs < 172800) return QObject::tr("%n hour(s)", "", n(secs / 3600));
    if (secs < 1209600) return QObject::tr("%n day(s)", "", n(secs / 86400));
    if (secs < YEAR) return QObject::tr("%n week(s)", "", n(secs / 604800));
    return QObject::tr("%1 and %2")
        .arg(QObject::tr("%n year(s)", "", n(secs / YEAR)))
        .arg(QObject::tr("%n week(s)", "", n((secs % YEAR) / 604800)));
}

QString FormatAgeText(int64_t time)
{
    // Only the largest unit is shown, rounded down: 7199 seconds ago is "1 h". A time ahead of the
    // clock falls through to the last line as negative seconds.
    const int64_t age{QDateTime::currentSecsSinceEpoch() - time};
    if (age >= 86400) return QObject::tr("%1 d").arg(age / 86400);
    if (age >= 3600) return QObject::tr("%1 h").arg(age / 3600);
    if (age >= 60) return QObject::tr("%1 m").arg(age / 60);
    return QObject::tr("%1 s").arg(age);
}

QString FormatByteCount(uint64_t bytes)
{
    // Units are decimal and the division truncates, so 1999 bytes show as "1 kB".
    if (bytes < 1'000) return QObject::tr("%1 B").arg(bytes);
    if (bytes < 1'000'000) return QObject::tr("%1 kB").arg(bytes / 1'000);
    if (bytes < 1'000'000'000) return QObject::tr("%1 MB").arg(bytes / 1'000'000);
    return QObject::tr("%1 GB").arg(bytes / 1'000'000'000);
}

QString FormatPingText(int64_t ping_usec)
{
    // Zero and the largest int64_t mean that there is no measurement. Other values are cut to
    // whole milliseconds, so 999 microseconds show as "0 ms".
    if (ping_usec == 0 || ping_usec == std::numeric_limits<int64_t>::max()) return QObject::tr("N/A");
    return QObject::tr("%1 ms").arg(QString::number(ping_usec / 1000));
}

QString FormatSecondsOffset(int32_t secs) { return QObject::tr("%1 s").arg(QString::number(secs)); }

QString ServiceFlagsText(uint64_t flags)
{
    QStringList names;
    for (const std::string& name : ServiceFlagsToNames(flags)) names << QString::fromStdString(name);
    return names.isEmpty() ? QObject::tr("None") : names.join(", ");
}

QString NetworkNameText(Network net)
{
    switch (net) {
    case NET_UNROUTABLE: return QObject::tr("Unroutable");
    case NET_IPV4: return QObject::tr("IPv4", "network name");
    case NET_IPV6: return QObject::tr("IPv6", "network name");
    case NET_ONION: return QObject::tr("Onion", "network name");
    case NET_I2P: return QObject::tr("I2P", "network name");
    case NET_CJDNS: return QObject::tr("CJDNS", "network name");
    case NET_INTERNAL: return "Internal";
    default: break;
    }
    assert(false);
    return {};
}

QString ConnectionTypeText(ConnectionType type, bool prepend_direction)
{
    QString prefix;
    if (prepend_direction) {
        // Inbound is the whole result for its type and gets no trailing space; "Outbound " is
        // followed by the kind. Without the direction, an inbound type gives an empty string.
        prefix = type == ConnectionType::INBOUND ? QObject::tr("Inbound") : QObject::tr("Outbound") + " ";
    }
    switch (type) {
    case ConnectionType::INBOUND: return prefix;
    case ConnectionType::OUTBOUND_FULL_RELAY: return prefix + QObject::tr("Full Relay");
    case ConnectionType::MANUAL: return prefix + QObject::tr("Manual");
    case ConnectionType::FEELER: return prefix + QObject::tr("Feeler");
    case ConnectionType::BLOCK_RELAY: return prefix + QObject::tr("Block Relay");
    case ConnectionType::ADDR_FETCH: return prefix + QObject::tr("Address Fetch");
    case ConnectionType::PRIVATE_BROADCAST: return prefix + QObject::tr("Private Broadcast");
    }
    assert(false);
    return {};
}

QString EscapeHtmlText(const QString& text, bool multi_line)
{
    QString escaped{text.toHtmlEscaped()};
    // This has to follow the escaping, which would otherwise turn the inserted tags into visible
    // text.
    if (multi_line) escaped.replace("\n", "<br>\n");
    return escaped;
}

QString EscapeHtmlText(const std::string& text, bool multi_line)
{
    return EscapeHtmlText(QString::fromStdString(text), multi_line);
}

QString LinkifyText(const QString& source, const QString& link)
{
    QString out{source};
    out.replace(link, QString("<a href=\"%1\">%1</a>").arg(link));
    return out;
}

QString WalletTitle(const QString& name)
{
    return name.isEmpty() ? "[" + QObject::tr("default wallet") + "]" : name;
}

QString WalletTitle(const std::string& name) { return WalletTitle(QString::fromStdString(name)); }

// Paths cross into Qt as UTF-8 in both directions, so a path shown here and read back by
// TextToPath keeps its characters.
QString PathToText(const fs::path& path) { return QString::fromStdString(fs::PathToUtf8(path)); }

fs::path TextToPath(const QString& text) { return fs::PathFromUtf8(text.toStdString()); }

QFont MonospaceFont(bool use_embedded)
{
    if (use_embedded) return QFont(EMBEDDED_FONT_FAMILY);
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

void LoadEmbeddedFont(const QString& resource)
{
    // Qt returns -1 when the font cannot be loaded. The id is read only by the assert, hence the
    // attribute for builds that drop it.
    [[maybe_unused]] const int id{QFontDatabase::addApplicationFont(resource)};
    assert(id != -1);
}

int TextPixelWidth(const QFontMetrics& metrics, const QString& text) { return metrics.horizontalAdvance(text); }

// Steps down by half a point until the text is strictly narrower than `width`. The font is taken
// by value, so the caller's copy keeps its size.
qreal FitFontSize(qreal width, const QString& text, QFont font, qreal min_point_size, qreal start_point_size)
{
    qreal size{start_point_size};
    while (size >= min_point_size) {
        font.setPointSizeF(size);
        if (TextPixelWidth(QFontMetrics(font), text) < width) break;
        size -= 0.5;
    }
    return size;
}

QString FormatPaymentUri(const SendCoinsRecipient& info)
{
    QString address{info.address};
    // Upper case keeps a QR code of a bech32 address in its compact mode.
    if (address.startsWith(QString::fromStdString(CurrentChainParams().Bech32HRP()) + "1", Qt::CaseSensitive)) {
        address = address.toUpper();
    }
    QString ret{QString("quendal:%1").arg(address)};
    // Counts the parameters written so far: the first is joined with "?", later ones with "&". An
    // amount of zero counts as none and is left out.
    int params{0};
    if (info.amount != 0) {
        ret += QString("?amount=%1").arg(QuendalUnits::FormatAmount(QuendalUnit::QDX, info.amount, false,
                                                                      QuendalUnits::DigitGrouping::Never));
        ++params;
    }
    if (!info.label.isEmpty()) {
        // Encoding keeps an "&" or "=" in the label from splitting the query. Both arguments go
        // into one arg() call, so a "%20" in the encoded text is not taken for a place marker.
        ret += QString("%1label=%2").arg(params++ == 0 ? "?" : "&", QString(QUrl::toPercentEncoding(info.label)));
    }
    if (!info.message.isEmpty()) {
        ret += QString("%1message=%2").arg(params++ == 0 ? "?" : "&", QString(QUrl::toPercentEncoding(info.message)));
    }
    return ret;
}

bool ParsePaymentUri(const QUrl& uri, SendCoinsRecipient* out)
{
    if (!uri.isValid() || uri.scheme() != QString("quendal")) return false;
    SendCoinsRecipient rv;
    rv.address = uri.path(QUrl::FullyDecoded);
    if (rv.address.endsWith("/")) rv.address.chop(1);
    const QUrlQuery query{uri};
    // Every percent-encoded byte is decoded, as the writer encodes all but the
    // unreserved characters: Qt's pretty form keeps "%", ":", "+" and others
    // encoded, and its fully decoded form turns noncharacters into U+FFFD.
    for (const auto& [encoded_name, encoded_value] : query.queryItems(QUrl::FullyEncoded)) {
        QString name{QUrl::fromPercentEncoding(encoded_name.toUtf8())};
        const QString value{QUrl::fromPercentEncoding(encoded_value.toUtf8())};
        bool required{false};
        // A "req-" prefix marks a parameter the reader must understand: an unknown "req-foo"
        // rejects the URI, while a plain "foo" is ignored. The prefix is removed first, so
        // "req-amount" is handled as "amount".
        if (name.startsWith("req-")) {
            name.remove(0, 4);
            required = true;
        }
        if (name == "label") {
            rv.label = value;
            // The label is tested apart from the chain below, so without this reset "req-label"
            // would reach its last branch and be refused.
            required = false;
        }
        if (name == "message") {
            rv.message = value;
        } else if (name == "amount") {
            // An empty amount leaves the field as it was, while text that does not parse rejects
            // the whole URI. Where a name is repeated, the later value replaces the earlier one.
            if (!value.isEmpty() && !QuendalUnits::ParseAmount(QuendalUnit::QDX, value, &rv.amount)) return false;
        } else if (required) {
            return false;
        }
    }
    if (out) *out = rv;
    return true;
}

bool ParsePaymentUri(const QString& uri, SendCoinsRecipient* out)
{
    return ParsePaymentUri(QUrl(uri, QUrl::TolerantMode), out);
}

bool IsDustAmount(interfaces::Node& node, const QString& address, CAmount amount)
{
    const AddressDestination dest{ParseAddress(address.toStdString())};
    // The dust limit depends on the size of the output as well as its amount, so the script for
    // this address is built.
    const CTxOut txout{amount, ScriptForDestination(dest)};
    return IsDustOutput(txout, node.dustRelayFeeRate());
}

QString PlaceholderAddress()
{
    QString text;
    switch (CurrentChainParams().GetChainType()) {
    case ChainKind::MAIN: text = "qd1p35yvjel7srp783ztf8v6jdra7dhfzk5jaun8xz2qp6ws7z80n4tq2jku9f"; break;
    case ChainKind::TESTNET:
    case ChainKind::TESTNET4:
    case ChainKind::SIGNET: text = "tz1p35yvjel7srp783ztf8v6jdra7dhfzk5jaun8xz2qp6ws7z80n4tqa6qnlg"; break;
    case ChainKind::REGTEST: text = "qdrt1p35yvjel7srp783ztf8v6jdra7dhfzk5jaun8xz2qp6ws7z80n4tqsr2427"; break;
    }
    // The switch has no default, so a chain kind without an example text is caught here.
    assert(!text.isEmpty());
    // Should the example ever pass as a valid address, an empty string is returned in its place.
    return IsValidAddressString(text.toStdString()) ? QString{} : text;
}

QString PlaceholderLegacyAddress()
{
    // The network's own prefix and a checksum made wrong on purpose: it reads
    // as the kind of address that can sign, and can never receive coins.
    std::vector<unsigned char> data{CurrentChainParams().Base58Prefix(CChainParams::PUBKEY_ADDRESS)};
    const size_t prefix_size{data.size()};
    // Twenty filler bytes, the length of a key hash. The largest is 53 + 7 * 19 = 186, so none
    // wraps.
    for (unsigned char i = 0; i < 20; ++i) data.push_back(static_cast<unsigned char>(0x35 + 7 * i));
    std::vector<unsigned char> checked;
    // Decoding the finished text again gives the raw bytes with the four checksum bytes at the
    // end: prefix + 20 + 4.
    const bool decoded{Base58Decode(Base58CheckEncode(data), checked, 64)};
    assert(decoded && checked.size() == prefix_size + 24);
    // The first checksum byte; with a one-byte prefix this is index 21 of 25. Flipping one bit
    // breaks the checksum and leaves prefix and hash intact.
    checked[prefix_size + 20] ^= 1;
    const std::string text{Base58Encode(checked)};
    return IsValidAddressString(text) ? QString{} : QString::fromStdString(text);
}

} // namespace GUIUtil
