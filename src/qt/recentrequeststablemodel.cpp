/*
 * Turns the payment requests kept in a wallet into table rows, newest first until a sort, and
 * passes changes back to the wallet. Records travel as byte strings that toStoredBytes writes and
 * fromStoredBytes reads back. The constructor decodes what the wallet holds, while storeNewRequest
 * and removeRows change the wallet first and touch the rows only for what it accepted. The rows
 * live in entries, and highestId carries the largest number used so far from loading to the next
 * new request.
 */
#include <qt/recentrequeststablemodel.h>

#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/quendalunits.h>
#include <qt/walletmodel.h>
#include <serialize.h>
#include <streams.h>

#include <QDebug>

#include <algorithm>
#include <ios>

namespace {

void WriteText(DataStream& s, const QString& text)
{
    s << text.toStdString();
}

// A length that runs past the remaining bytes makes the stream throw, which fromStoredBytes lets
// through to its caller.
QString ReadText(SpanReader& s)
{
    std::string bytes;
    s >> bytes;
    return QString::fromStdString(bytes);
}

//! The wallet's key for a request: its number in decimal, without grouping.
std::string IdText(int64_t id)
{
    return std::to_string(id);
}

} // namespace

// Field order and widths must stay in step with fromStoredBytes, because the stored form carries
// no field names. The version is written but does not select a layout on reading.
std::string RequestHistoryEntry::toStoredBytes() const
{
    DataStream s;
    // The cast fixes the time at four bytes and drops the milliseconds, so a request read back has
    // whole seconds.
    s << version << id << static_cast<uint32_t>(date.toSecsSinceEpoch());
    s << static_cast<int32_t>(recipient.nVersion);
    WriteText(s, recipient.address);
    WriteText(s, recipient.label);
    s << static_cast<int64_t>(recipient.amount);
    WriteText(s, recipient.message);
    s << recipient.sPaymentRequest;
    WriteText(s, recipient.authenticatedMerchant);
    // Pointer and size are both passed because the integers contain zero bytes, at which a plain C
    // string would end.
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

RequestHistoryEntry RequestHistoryEntry::fromStoredBytes(std::span<const std::byte> bytes)
{
    SpanReader s{bytes};
    RequestHistoryEntry entry;
    // Fixed-width locals take the integers from the stream, so the number of bytes consumed does
    // not depend on the types of the recipient's fields.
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

RecentRequestsTableModel::RecentRequestsTableModel(WalletModel* parent)
    : QAbstractTableModel(parent), walletModel{parent}
{
    for (const std::string& stored : walletModel->walletInterface().getReceiveRequests()) {
        // Declared outside the try block so that the decoded entry is still there after it.
        RequestHistoryEntry entry;
        try {
            entry = RequestHistoryEntry::fromStoredBytes(std::as_bytes(std::span{stored}));
        } catch (const std::ios_base::failure& e) {
            // One damaged record must not keep the wallet's other requests from showing.
            qWarning() << "RecentRequestsTableModel: skipped a stored request that cannot be read:" << e.what();
            continue;
        }
        // Number 0 stands for no request, so such a record gets no row and does not count towards
        // highestId.
        if (entry.id == 0) continue;
        // The wallet's order does not matter here: stored numbers 3, 7 and 5 leave 7, and the next
        // new request becomes 8.
        highestId = std::max(highestId, entry.id);
        addRow(entry);
    }

    // The titles must follow the order of RequestColumn, since headerData and updateDisplayUnit
    // use the column number as index.
    columns << tr("Date") << tr("Label") << tr("Message") << amountTitle();
    if (OptionsModel* options{walletModel->optionsModel()}) {
        connect(options, &OptionsModel::displayUnitChanged, this, &RecentRequestsTableModel::updateDisplayUnit);
    }
}

RecentRequestsTableModel::~RecentRequestsTableModel() = default;

// A valid parent is a cell, and cells of a flat table have no children.
int RecentRequestsTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(entries.size());
}

int RecentRequestsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : NUMBER_OF_COLUMNS;
}

// Makes an index for whatever numbers it is given, without a range check, which is why data()
// checks the row itself.
QModelIndex RecentRequestsTableModel::index(int row, int column, const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    return createIndex(row, column);
}

QVariant RecentRequestsTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= entries.size()) return {};
    const RequestHistoryEntry& rec{entries[index.row()]};

    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        // The display role puts a placeholder where something is empty, while the edit role
        // returns the bare value: an empty label shows as "(no label)" but is edited as an empty
        // text.
        const bool display{role == Qt::DisplayRole};
        switch (index.column()) {
        case Date:
            return GUIUtil::FormatDateTime(rec.date);
        case Label:
            return display && rec.recipient.label.isEmpty() ? tr("(no label)") : rec.recipient.label;
        case Message:
            return display && rec.recipient.message.isEmpty() ? tr("(no message)") : rec.recipient.message;
        case Amount: {
            if (display && rec.recipient.amount == 0) return tr("(no amount requested)");
            const OptionsModel* options{walletModel->optionsModel()};
            const QuendalUnit unit{options ? options->displayUnit() : QuendalUnit::QDX};
            return QuendalUnits::FormatAmount(unit, rec.recipient.amount, false,
                                              display ? QuendalUnits::DigitGrouping::AboveFourDigits
                                                      : QuendalUnits::DigitGrouping::Never);
        }
        default:
            return {};
        }
    }
    if (role == Qt::TextAlignmentRole && index.column() == Amount) {
        return static_cast<int>(Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
}

bool RecentRequestsTableModel::setData(const QModelIndex&, const QVariant&, int)
{
    return true;
}

QVariant RecentRequestsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columns.size()) {
        return columns[section];
    }
    return {};
}

QString RecentRequestsTableModel::amountTitle() const
{
    const OptionsModel* options{walletModel->optionsModel()};
    if (!options) return {};
    return tr("Requested") + " (" + QuendalUnits::UnitSymbol(options->displayUnit()) + ")";
}

void RecentRequestsTableModel::updateDisplayUnit()
{
    // The stored title is replaced before the signal, so a view that answers it through headerData
    // reads the new unit.
    columns[Amount] = amountTitle();
    Q_EMIT headerDataChanged(Qt::Horizontal, Amount, Amount);
}

Qt::ItemFlags RecentRequestsTableModel::flags(const QModelIndex&) const
{
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

// Works in two passes: the wallet erases first while the rows stay put, then the erased rows leave
// in one block. With row 2 and count 3, a refusal of the third request gives erased 2, removes
// rows 2 and 3 and returns false.
bool RecentRequestsTableModel::removeRows(int row, int count, const QModelIndex& parent)
{
    if (count < 1 || row < 0 || row + count > entries.size()) return false;
    interfaces::Wallet& wallet{walletModel->walletInterface()};
    int erased{0};
    while (erased < count) {
        const RequestHistoryEntry& rec{entries[row + erased]};
        // Address and number together form the key, the same pair under which storeNewRequest put
        // the record.
        if (!wallet.putReceiveRequest(ParseAddress(rec.recipient.address.toStdString()), IdText(rec.id), "")) break;
        ++erased;
    }
    // The rows of what the wallet did erase go even when it refused a later one.
    if (erased > 0) {
        beginRemoveRows(parent, row, row + erased - 1);
        entries.erase(entries.begin() + row, entries.begin() + row + erased);
        endRemoveRows();
    }
    return erased == count;
}

void RecentRequestsTableModel::storeNewRequest(const SendCoinsRecipient& recipient)
{
    RequestHistoryEntry entry;
    // Counting up before use makes the first number 1, never 0. A number stays used even if the
    // wallet then refuses the record.
    entry.id = ++highestId;
    entry.date = QDateTime::currentDateTime();
    entry.recipient = recipient;
    const std::string stored{entry.toStoredBytes()};
    if (!walletModel->walletInterface().putReceiveRequest(ParseAddress(recipient.address.toStdString()),
                                                          IdText(entry.id), stored)) {
        return;
    }
    addRow(entry);
}

// Puts the entry at row 0, so loading shows the wallet's records in reverse order.
void RecentRequestsTableModel::addRow(const RequestHistoryEntry& entry)
{
    beginInsertRows(QModelIndex(), 0, 0);
    entries.prepend(entry);
    endInsertRows();
}

void RecentRequestsTableModel::sort(int column, Qt::SortOrder order)
{
    // Dates compare in whole seconds, the precision that is stored. A column outside the four,
    // such as -1, sorts by number and so by order of creation.
    const auto key_less{[column](const RequestHistoryEntry& a, const RequestHistoryEntry& b) {
        switch (column) {
        case Date:
            return a.date.toSecsSinceEpoch() < b.date.toSecsSinceEpoch();
        case Label:
            return a.recipient.label < b.recipient.label;
        case Message:
            return a.recipient.message < b.recipient.message;
        case Amount:
            return a.recipient.amount < b.recipient.amount;
        default:
            return a.id < b.id;
        }
    }};
    if (order == Qt::DescendingOrder) {
        // Descending order swaps the arguments instead of negating the result. Negation would call
        // equal entries less than each other, which std::sort does not allow.
        std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) { return key_less(b, a); });
    } else {
        std::sort(entries.begin(), entries.end(), key_less);
    }
    // With no rows the last index would be row -1, so nothing is reported then.
    if (!entries.isEmpty()) Q_EMIT dataChanged(index(0, 0, QModelIndex()), index(entries.size() - 1, NUMBER_OF_COLUMNS - 1, QModelIndex()));
}
