#include <qt/recentrequeststablemodel.h>

#include <serialize.h>
#include <streams.h>

namespace {

void WriteText(DataStream& s, const QString& text)
{
    s << text.toStdString();
}

QString ReadText(SpanReader& s)
{
    std::string bytes;
    s >> bytes;
    return QString::fromStdString(bytes);
}

} // namespace

std::string RequestHistoryEntry::toStoredBytes() const
{
    DataStream s;
    s << version << id << static_cast<uint32_t>(date.toSecsSinceEpoch());
    s << static_cast<int32_t>(recipient.nVersion);
    WriteText(s, recipient.address);
    WriteText(s, recipient.label);
    s << static_cast<int64_t>(recipient.amount);
    WriteText(s, recipient.message);
    s << recipient.sPaymentRequest;
    WriteText(s, recipient.authenticatedMerchant);
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

RequestHistoryEntry RequestHistoryEntry::fromStoredBytes(std::span<const std::byte> bytes)
{
    SpanReader s{bytes};
    RequestHistoryEntry entry;
    uint32_t secs;
    s >> entry.version >> entry.id >> secs;
    entry.date = QDateTime::fromSecsSinceEpoch(secs);
    int32_t recipient_version;
    s >> recipient_version;
    entry.recipient.nVersion = recipient_version;
    entry.recipient.address = ReadText(s);
    entry.recipient.label = ReadText(s);
    int64_t amount;
    s >> amount;
    entry.recipient.amount = amount;
    entry.recipient.message = ReadText(s);
    s >> entry.recipient.sPaymentRequest;
    entry.recipient.authenticatedMerchant = ReadText(s);
    return entry;
}
