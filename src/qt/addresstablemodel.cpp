/*
 * Serves the address book of one wallet as a two-column table from a cache sorted by address text.
 * Reads for a view come from that cache, while edits, creations and deletions are checked here and
 * then sent to the wallet without touching the rows. The rows change when updateEntry receives the
 * wallet's notification and passes it to applyChange, which finds the place by bisection and
 * brackets the change with Qt's begin and end signals. Look-ups by bookEntry ask the wallet
 * directly. setData and createEntry share m_edit_outcome, so a caller reads the reason for a
 * failure before starting the next edit.
 */
#include <qt/addresstablemodel.h>

#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>

#include <QDebug>
#include <QFont>

#include <algorithm>
#include <variant>

// createEntry compares its kind argument with these two texts and KindRole hands them out, so a
// filter on the role must use the same constants.
const QString AddressTableModel::SendingTag{QStringLiteral("S")};
const QString AddressTableModel::ReceivingTag{QStringLiteral("R")};

namespace {

// Refund entries, and a value that no case lists, become Concealed, so an unexpected purpose never
// shows up as a payee or as an own address.
AddressBookRow::Kind KindOf(wallet::AddressPurpose purpose)
{
    switch (purpose) {
    case wallet::AddressPurpose::SEND:
        return AddressBookRow::Payee;
    case wallet::AddressPurpose::RECEIVE:
        return AddressBookRow::Own;
    case wallet::AddressPurpose::REFUND:
        return AddressBookRow::Concealed;
    }
    return AddressBookRow::Concealed;
}

// The way back from KindOf. Concealed maps to REFUND, so a purpose that KindOf did not recognise
// also comes back as REFUND.
wallet::AddressPurpose PurposeOf(AddressBookRow::Kind kind)
{
    switch (kind) {
    case AddressBookRow::Payee:
        return wallet::AddressPurpose::SEND;
    case AddressBookRow::Own:
        return wallet::AddressPurpose::RECEIVE;
    case AddressBookRow::Concealed:
        break;
    }
    return wallet::AddressPurpose::REFUND;
}

// A concealed row gets an empty text, which data() turns into an invalid QVariant for KindRole.
QString KindTag(AddressBookRow::Kind kind)
{
    switch (kind) {
    case AddressBookRow::Payee:
        return AddressTableModel::SendingTag;
    case AddressBookRow::Own:
        return AddressTableModel::ReceivingTag;
    case AddressBookRow::Concealed:
        break;
    }
    return {};
}

// True for the PKHash alternative alone. Both reload and updateEntry apply this test when
// m_key_hash_only is set, which keeps the first load and later changes in agreement.
bool IsKeyHash(const AddressDestination& dest)
{
    return std::holds_alternative<PKHash>(dest);
}

// The sort and the bisections must share this order, or lower_bound misses rows that exist. The
// comparison is case-sensitive: an address starting with "B" sorts before one starting with "a".
bool LessByAddress(const AddressBookRow& a, const AddressBookRow& b)
{
    return a.address < b.address;
}

} // namespace

/** The cached rows, ascending by address text compared by UTF-16 code
 *  units, so that a change finds its row by bisection. */
class AddressTablePriv
{
public:
    explicit AddressTablePriv(AddressTableModel& model) : m_model{model} {}

    QList<AddressBookRow> rows;

    // Sends no reset signals, so it suits only a model that no view is attached to yet. The
    // constructor is its one caller.
    void reload(interfaces::Wallet& wallet, bool key_hash_only)
    {
        rows.clear();
        for (const interfaces::WalletAddress& entry : wallet.getAddresses()) {
            if (key_hash_only && !IsKeyHash(entry.destination)) continue;
            rows.append(AddressBookRow{KindOf(entry.purpose), QString::fromStdString(entry.label),
                                       QString::fromStdString(FormatAddress(entry.destination))});
        }
        // One sort after the load instead of keeping the list sorted while it grows.
        std::sort(rows.begin(), rows.end(), LessByAddress);
    }

    // Applies one notification to the cache, with the address as the key. With rows A, C, E, a
    // change for C gives lower_index 1, present true and upper_index 2. A change for D gives
    // lower_index 2, present false and upper_index 2, and inserting there yields A, C, D, E. A
    // notification that doesn't fit the cache is logged and dropped, leaving rows and views as
    // they were.
    void applyChange(const QString& address, const QString& label, wallet::AddressPurpose purpose, int status)
    {
        const AddressBookRow probe{AddressBookRow::Payee, {}, address};
        const auto lower{std::lower_bound(rows.begin(), rows.end(), probe, LessByAddress)};
        const int lower_index{static_cast<int>(lower - rows.begin())};
        // Addresses are unique, so the row at the lower position is the only candidate.
        const bool present{lower != rows.end() && lower->address == address};
        const int upper_index{lower_index + (present ? 1 : 0)};
        const AddressBookRow::Kind kind{KindOf(purpose)};

        switch (status) {
        case wallet::CT_NEW:
            if (present) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_NEW, but entry is already in model";
                break;
            }
            // The list may change only between the begin and end calls. Attached views and proxies
            // adjust their own row mappings there and would go out of step otherwise.
            m_model.beginInsertRows(QModelIndex(), lower_index, lower_index);
            rows.insert(lower_index, AddressBookRow{kind, label, address});
            m_model.endInsertRows();
            break;
        case wallet::CT_UPDATED:
            if (!present) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_UPDATED, but entry is not in model";
                break;
            }
            // The address stays, so the row keeps its place in the order and no move is needed.
            rows[lower_index].kind = kind;
            rows[lower_index].label = label;
            // Emitted after both fields are set, because views read the new values back through
            // data(). The range covers both columns since the kind applies to the whole row.
            Q_EMIT m_model.dataChanged(m_model.index(lower_index, 0, QModelIndex()),
                                       m_model.index(lower_index, m_model.columnCount() - 1, QModelIndex()));
            break;
        case wallet::CT_DELETED:
            if (!present) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_DELETED, but entry is not in model";
                break;
            }
            // Qt takes an inclusive last row while erase takes an exclusive end. For C in A, C, E
            // that is rows 1 to 1 here and the range from 1 up to 2 below.
            m_model.beginRemoveRows(QModelIndex(), lower_index, upper_index - 1);
            rows.erase(rows.begin() + lower_index, rows.begin() + upper_index);
            m_model.endRemoveRows();
            break;
        default:
            break;
        }
    }

    //! The row of address, or none.
    const AddressBookRow* find(const QString& address) const
    {
        const AddressBookRow probe{AddressBookRow::Payee, {}, address};
        const auto lower{std::lower_bound(rows.begin(), rows.end(), probe, LessByAddress)};
        return lower != rows.end() && lower->address == address ? &*lower : nullptr;
    }

    // Null for an index out of range, which the callers use as their bounds check. The pointer
    // goes into the list itself, so it holds only until the next change of rows.
    const AddressBookRow* row(int index) const
    {
        return index >= 0 && index < rows.size() ? &rows[index] : nullptr;
    }

private:
    AddressTableModel& m_model;
};

// AddressTablePriv receives a reference to a model still under construction and merely stores it.
// The load waits for the constructor body, when every member exists.
AddressTableModel::AddressTableModel(WalletModel* parent, bool keyHashOnly)
    : QAbstractTableModel(parent),
      m_wallet_model{parent},
      m_key_hash_only{keyHashOnly},
      m_priv{std::make_unique<AddressTablePriv>(*this)}
{
    // The order must follow ColumnIndex: headerData looks the titles up by section number, and
    // columnCount is the length of this list.
    m_columns << tr("Label") << tr("Address");
    m_priv->reload(m_wallet_model->walletInterface(), m_key_hash_only);
}

AddressTableModel::~AddressTableModel() = default;

int AddressTableModel::rowCount(const QModelIndex& parent) const
{
    // The table is flat. A valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_priv->rows.size());
}

int AddressTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QModelIndex AddressTableModel::index(int row, int column, const QModelIndex& parent) const
{
    // Yields an invalid index for a cell outside the table, including any cell of an empty one.
    if (parent.isValid() || !m_priv->row(row) || column < 0 || column >= m_columns.size()) return {};
    return createIndex(row, column);
}

QVariant AddressTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return {};
    const AddressBookRow* rec{m_priv->row(index.row())};
    if (!rec) return {};

    const bool label_col{index.column() == LabelCol};
    switch (role) {
    case Qt::DisplayRole:
        // The placeholder belongs to the display role only. An editor asks for EditRole and so
        // starts with an empty text for an unnamed row, not with "(no label)", which could
        // otherwise be saved as a real label.
        if (label_col) return rec->label.isEmpty() ? tr("(no label)") : rec->label;
        return rec->address;
    case Qt::EditRole:
        return label_col ? rec->label : rec->address;
    case Qt::FontRole:
        return label_col ? QFont() : GUIUtil::MonospaceFont(false);
    case KindRole:
        return KindTag(rec->kind).isEmpty() ? QVariant() : QVariant(KindTag(rec->kind));
    default:
        return {};
    }
}

bool AddressTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid()) return false;
    // Reset before the checks, so that a false result with Ok means a refusal without a stated
    // reason, such as a wrong role or a failed write.
    m_edit_outcome = Ok;
    if (role != Qt::EditRole) return false;
    const AddressBookRow* rec{m_priv->row(index.row())};
    if (!rec) return false;
    // A copy: the wallet's notifications change the cache during the writes.
    const AddressBookRow row{*rec};
    if (index.column() == LabelCol) return setLabel(row, value.toString());
    if (index.column() == AddressCol) return setPayeeAddress(row, value.toString());
    return false;
}

bool AddressTableModel::setLabel(const AddressBookRow& row, const QString& label)
{
    // An unchanged label is reported as NothingChanged and spares the wallet a write.
    if (label == row.label) {
        m_edit_outcome = NothingChanged;
        return false;
    }
    const wallet::AddressPurpose purpose{row.kind == AddressBookRow::Payee ? wallet::AddressPurpose::SEND
                                                                          : wallet::AddressPurpose::RECEIVE};
    return m_wallet_model->walletInterface().putAddressEntry(ParseAddress(row.address.toStdString()),
                                                             label.toStdString(), purpose);
}

bool AddressTableModel::setPayeeAddress(const AddressBookRow& row, const QString& address)
{
    const AddressDestination current{ParseAddress(row.address.toStdString())};
    const AddressDestination next{ParseAddress(address.toStdString())};
    if (!IsValidDestination(next)) {
        m_edit_outcome = NotAnAddress;
        return false;
    }
    // Compares decoded destinations, not texts, so two spellings of one destination count as no
    // change.
    if (next == current) {
        m_edit_outcome = NothingChanged;
        return false;
    }
    interfaces::Wallet& wallet{m_wallet_model->walletInterface()};
    if (wallet.getAddressEntry(next, nullptr, nullptr)) {
        m_edit_outcome = AlreadyInBook;
        return false;
    }
    // Own addresses can't be replaced. flags() already keeps views from offering this, and the
    // check covers direct calls of setData.
    if (row.kind != AddressBookRow::Payee) return false;
    // The new entry, with the row's label, is written before the old one
    // goes: a refused write then loses nothing.
    if (!wallet.putAddressEntry(next, row.label.toStdString(), wallet::AddressPurpose::SEND)) return false;
    // If this erase fails, the old and the new entry are both in the book and the caller gets
    // false with the outcome Ok.
    return wallet.deleteAddressEntry(current);
}

QVariant AddressTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_columns.size()) {
        return m_columns[section];
    }
    return {};
}

Qt::ItemFlags AddressTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    const AddressBookRow* rec{m_priv->row(index.row())};
    if (!rec) return Qt::NoItemFlags;
    Qt::ItemFlags flags{Qt::ItemIsSelectable | Qt::ItemIsEnabled};
    // A payee row is editable in both columns, an own row in its label only, and a concealed row
    // not at all.
    if (rec->kind == AddressBookRow::Payee || (rec->kind == AddressBookRow::Own && index.column() == LabelCol)) {
        flags |= Qt::ItemIsEditable;
    }
    return flags;
}

bool AddressTableModel::removeRows(int row, int count, const QModelIndex& parent)
{
    Q_UNUSED(parent);
    const AddressBookRow* rec{m_priv->row(row)};
    // One entry at a time, and never one of the wallet's own addresses.
    if (count != 1 || !rec || rec->kind == AddressBookRow::Own) return false;
    // Decoded before the wallet call, since the resulting notification may remove the row that rec
    // points to. No begin or end signals are sent here: applyChange sends them when the deletion
    // is reported.
    const AddressDestination dest{ParseAddress(rec->address.toStdString())};
    return m_wallet_model->walletInterface().deleteAddressEntry(dest);
}

// An unknown kind falls through to the end and returns an empty text with the outcome still Ok. On
// success the new row isn't necessarily in the table yet, because it arrives by notification.
QString AddressTableModel::createEntry(const QString& kind, const QString& label, const QString& address,
                                       OutputType type)
{
    m_edit_outcome = Ok;
    interfaces::Wallet& wallet{m_wallet_model->walletInterface()};
    if (kind == SendingTag) {
        if (!m_wallet_model->isValidAddress(address)) {
            m_edit_outcome = NotAnAddress;
            return {};
        }
        const AddressDestination dest{ParseAddress(address.toStdString())};
        if (wallet.getAddressEntry(dest, nullptr, nullptr)) {
            m_edit_outcome = AlreadyInBook;
            return {};
        }
        if (!wallet.putAddressEntry(dest, label.toStdString(), wallet::AddressPurpose::SEND)) return {};
        return address;
    }
    if (kind == ReceivingTag) {
        // Tried first without an unlock, so the user is asked for a passphrase only when the
        // wallet can't deliver an address as it is.
        auto dest{wallet.getNewReceiveDestination(type, label.toStdString())};
        if (!dest) {
            // An encrypted wallet may need its keys to derive the next one.
            const WalletModel::UnlockScope scope{m_wallet_model->unlockForAction()};
            if (!scope.isValid()) {
                m_edit_outcome = UnlockRefused;
                return {};
            }
            // Runs inside the block that owns scope, so the unlock is still held during this
            // second attempt.
            dest = wallet.getNewReceiveDestination(type, label.toStdString());
            if (!dest) {
                m_edit_outcome = NoNewKey;
                return {};
            }
        }
        return QString::fromStdString(FormatAddress(*dest));
    }
    return {};
}

std::optional<AddressBookRow> AddressTableModel::bookEntry(const QString& address) const
{
    // The wallet answers, not the cache: it also knows entries the cache
    // does not list, and the purpose of an entry stored without one.
    std::string label;
    // Has no initial value and is read only after the look-up has succeeded.
    wallet::AddressPurpose purpose;
    if (!m_wallet_model->walletInterface().getAddressEntry(ParseAddress(address.toStdString()), &label, &purpose)) {
        return std::nullopt;
    }
    return AddressBookRow{KindOf(purpose), QString::fromStdString(label), address};
}

// An empty result means either no entry or an entry without a label. purposeOf tells the two
// apart.
QString AddressTableModel::labelOf(const QString& address) const
{
    const auto entry{bookEntry(address)};
    return entry ? entry->label : QString();
}

std::optional<wallet::AddressPurpose> AddressTableModel::purposeOf(const QString& address) const
{
    const auto entry{bookEntry(address)};
    if (!entry) return std::nullopt;
    return PurposeOf(entry->kind);
}

int AddressTableModel::rowOfAddress(const QString& address) const
{
    // With no rows, index(0, AddressCol) would be invalid and match() would have no starting cell.
    if (rowCount() == 0) return -1;
    // Starts at the first row and stops at the first hit, which is enough as addresses are unique.
    // EditRole gives the bare address text.
    const QModelIndexList hits{match(index(0, AddressCol, QModelIndex()), Qt::EditRole, address, 1, Qt::MatchExactly)};
    return hits.isEmpty() ? -1 : hits.first().row();
}

OutputType AddressTableModel::defaultAddressType() const
{
    return m_wallet_model->walletInterface().getAddressTypeDefault();
}

QString AddressTableModel::shownWalletName() const
{
    return m_wallet_model->shownWalletName();
}

// Entries the key-hash table skipped on loading are dropped here too. Otherwise their updates and
// deletions would reach applyChange as changes to rows it doesn't have.
void AddressTableModel::updateEntry(const QString& address, const QString& label, bool isMine,
                                    wallet::AddressPurpose purpose, int status)
{
    Q_UNUSED(isMine);
    // The picker's table stays key-hash only: other kinds cannot sign.
    if (m_key_hash_only && !IsKeyHash(ParseAddress(address.toStdString()))) return;
    m_priv->applyChange(address, label, purpose, status);
}
