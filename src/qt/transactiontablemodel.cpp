/*
 * Presents a wallet's transactions to Qt views as a table of five columns and keeps it current.
 * Wallet callbacks may arrive on other threads; transaction changes are queued or posted, and
 * updateTransaction then alters the rows on the model's own thread. Changes reported before
 * loadAll has finished, or while progress is below 100, wait in a queue and are posted in order
 * afterwards. Statuses are refreshed lazily: index() goes through rowAt, which asks the wallet
 * when a row is stale, while data() formats the status the row already holds. A view therefore has
 * to obtain an index before it reads a status.
 */
#include <qt/transactiontablemodel.h>

#include <core_io.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactiondesc.h>
#include <qt/transactionrecord.h>
#include <qt/walletmodel.h>
#include <tinyformat/tinyformat.h>
#include <uint256.h>

#include <QColor>
#include <QDateTime>
#include <QDebug>
#include <QIcon>
#include <QMetaObject>

#include <algorithm>
#include <cassert>
#include <mutex>
#include <vector>

namespace {

// One entry for each column, in the order of m_columns. headerData checks its section only against
// m_columns, so a new column needs an entry here too.
const int COLUMN_ALIGNMENTS[]{
    Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignLeft | Qt::AlignVCenter,
    Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignRight | Qt::AlignVCenter,
};

//! Queued notifications beyond this many are replayed with the processing flag up.
constexpr size_t SHOWN_NOTIFICATIONS{10};

// lower_bound passes the row first and upper_bound the txid first, so each needs its own
// comparison. Both use the same order, the one by which rows is sorted.
bool TxidLess(const TransactionRecord& rec, const Txid& txid) { return rec.txid < txid; }
bool TxidGreater(const Txid& txid, const TransactionRecord& rec) { return txid < rec.txid; }

} // namespace

//! A wallet notification held back while the table loads or the wallet rescans.
struct QueuedTxNotification {
    Txid txid;
    wallet::ChangeType status;
    bool showTransaction;

    void post(TransactionTableModel* model) const
    {
        // Text and plain integers are types that Qt can store in a queued call as they are;
        // updateTransaction parses the text back into a txid.
        const QString hash{QString::fromStdString(txid.ToHexString())};
        qDebug().noquote() << "NotifyTransactionChanged: " + hash + " status= " + QString::number(static_cast<int>(status));
        // The slot is found by name and argument types at run time, so renaming updateTransaction
        // or changing its parameters still compiles but trips the assertion below. Being queued,
        // the slot does not run inside this call, under the caller's lock.
        const bool invoked{QMetaObject::invokeMethod(model, "updateTransaction", Qt::QueuedConnection,
                                                     Q_ARG(QString, hash), Q_ARG(int, static_cast<int>(status)),
                                                     Q_ARG(bool, showTransaction))};
        assert(invoked);
    }
};

/** The table model's cache. rows is touched on the model's thread only; the
 *  queue and its two flags are shared with the wallet's threads under
 *  m_queue_mutex, which is also held while posting so that the posted calls
 *  keep the order the notifications arrived in. */
class TransactionTablePriv
{
public:
    explicit TransactionTablePriv(TransactionTableModel* parent) : m_parent{parent} {}

    TransactionTableModel* const m_parent;
    //! Ascending by txid bytes; a transaction's rows are adjacent, in decomposition order.
    QList<TransactionRecord> rows;

    // Reads the wallet without holding m_queue_mutex, so a thread that reports a change meanwhile
    // only queues it and does not wait for the whole load. Runs once: a second load would append
    // every row again.
    void loadAll(interfaces::Wallet& wallet)
    {
        {
            std::lock_guard lock{m_queue_mutex};
            assert(!m_loaded);
        }
        // A transaction may be both read here and waiting in the queue. updateWallet copes with
        // that: it ignores CT_NEW for rows it already has and treats CT_UPDATED for absent ones as
        // new.
        for (const interfaces::WalletTxView& wtx : wallet.getTxRecords()) {
            if (TransactionRecord::isListed(wtx)) rows.append(TransactionRecord::decompose(wtx));
        }
        // The flag and the flush share one lock, so no new notification can be posted ahead of
        // those already queued.
        std::lock_guard lock{m_queue_mutex};
        m_loaded = true;
        flushQueuedNotificationsLocked();
    }

    //! Runs on the thread that changed the wallet.
    void notifyTransactionChanged(const Txid& txid, wallet::ChangeType status)
    {
        // Every transaction is listed, so the flag needs no wallet access here.
        const QueuedTxNotification notification{txid, status, /*showTransaction=*/true};
        std::lock_guard lock{m_queue_mutex};
        if (!m_loaded || m_loading) {
            m_queued.push_back(notification);
        } else {
            notification.post(m_parent);
        }
    }

    //! Runs on the thread that reports the wallet's progress.
    void notifyProgress(int percent)
    {
        std::lock_guard lock{m_queue_mutex};
        // A report below 100 starts holding notifications back, and they stay queued until a
        // report of 100 or more arrives. If the table has not loaded by then, the flush does
        // nothing and loadAll does it later.
        m_loading = percent < 100;
        flushQueuedNotificationsLocked();
    }

    // The row at idx, its status brought up to date where possible, or null when idx is out of
    // range. The pointer leads into rows and holds only until rows are next inserted or removed.
    const TransactionRecord* rowAt(int idx)
    {
        if (idx < 0 || idx >= rows.size()) return nullptr;
        TransactionRecord& rec{rows[idx]};
        // The block hash is read before the status. If the wallet moves on in between, the status
        // carries the older hash, so the next read at the newer block computes it again; the other
        // order could mark an old status as current.
        const uint256 block_hash{m_parent->walletModel()->lastProcessedBlock()};
        if (!block_hash.IsNull() && rec.statusIsStale(block_hash)) {
            interfaces::WalletTxStatus status;
            int block_count;
            int64_t block_time;
            // Never waits for the wallet: a busy wallet keeps the old status until a later read.
            if (m_parent->walletModel()->walletInterface().tryGetTxStatus(rec.txid, status, block_count, block_time)) {
                rec.refreshStatus(status, block_hash);
            }
        }
        return &rec;
    }

    // Brings rows in line with one wallet change. CT_UPDATED first becomes CT_NEW or CT_DELETED
    // when the table and showTransaction disagree, and the switch then acts on the result.
    void updateWallet(interfaces::Wallet& wallet, const Txid& txid, int status, bool showTransaction)
    {
        const QString hash{QString::fromStdString(txid.ToHexString())};
        qDebug().noquote() << "TransactionTablePriv::updateWallet: " + hash + " " + QString::number(status);

        // The half-open range from lower to upper holds the transaction's rows. For an absent txid
        // both are the place where its rows belong, say 4 and 4, so inserting there keeps rows
        // sorted.
        const auto lower_it{std::lower_bound(rows.begin(), rows.end(), txid, TxidLess)};
        const auto upper_it{std::upper_bound(rows.begin(), rows.end(), txid, TxidGreater)};
        const int lower{static_cast<int>(lower_it - rows.begin())};
        const int upper{static_cast<int>(upper_it - rows.begin())};
        const bool in_model{lower != upper};

        if (status == wallet::CT_UPDATED) {
            if (showTransaction && !in_model) status = wallet::CT_NEW;
            if (!showTransaction && in_model) status = wallet::CT_DELETED;
        }
        qDebug().noquote() << "    inModel=" + QString::number(in_model) + " Index=" + QString::number(lower) + "-" +
                        QString::number(upper) + " showTransaction=" + QString::number(showTransaction) +
                        " derivedStatus=" + QString::number(status);

        switch (status) {
        case wallet::CT_NEW: {
            if (in_model) {
                qWarning().noquote() << "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is already in model";
                break;
            }
            if (!showTransaction) break;
            const interfaces::WalletTxView wtx{wallet.getTxRecord(txid)};
            if (!wtx.transaction) {
                qWarning().noquote() << "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is not in wallet";
                break;
            }
            const QList<TransactionRecord> to_insert{TransactionRecord::decompose(wtx)};
            // decompose may give no rows, and beginInsertRows must not get a last row that lies
            // before the first. Such a transaction stays absent, so its next CT_UPDATED with
            // showTransaction set comes here again as CT_NEW.
            if (to_insert.isEmpty()) break;
            // Both ends are inclusive: two rows at 4 are announced as 4 to 5. The insertion has to
            // stay between the begin and end calls, or views and persistent indexes lose track of
            // the rows.
            m_parent->beginInsertRows(QModelIndex(), lower, lower + static_cast<int>(to_insert.size()) - 1);
            int at{lower};
            for (const TransactionRecord& rec : to_insert) rows.insert(at++, rec);
            m_parent->endInsertRows();
            break;
        }
        case wallet::CT_DELETED:
            if (!in_model) {
                qWarning().noquote() << "TransactionTablePriv::updateWallet: Warning: Got CT_DELETED, but transaction is not in model";
                break;
            }
            m_parent->beginRemoveRows(QModelIndex(), lower, upper - 1);
            rows.erase(rows.begin() + lower, rows.begin() + upper);
            m_parent->endRemoveRows();
            break;
        case wallet::CT_UPDATED:
            // Recomputed when next shown; nothing to announce now.
            for (int i = lower; i < upper; ++i) rows[i].status.needsRefresh = true;
            break;
        }
    }

private:
    std::mutex m_queue_mutex;
    bool m_loaded{false};
    bool m_loading{false};
    std::vector<QueuedTxNotification> m_queued;

    void postProcessingFlag(bool value)
    {
        const bool invoked{QMetaObject::invokeMethod(m_parent, "setProcessingQueuedTransactions", Qt::QueuedConnection,
                                                     Q_ARG(bool, value))};
        assert(invoked);
    }

    // The caller must hold m_queue_mutex already; it is not recursive, so taking it here again
    // would be an error.
    void flushQueuedNotificationsLocked()
    {
        if (!m_loaded || m_loading) return;
        const size_t count{m_queued.size()};
        // With 12 queued, the flag goes up before the first two and comes down before the third,
        // where i is 2 and 12 - 2 is 10. Flag and notifications are posted to the same object in
        // order, so each update runs with the flag value posted before it. With ten or fewer the
        // flag is never raised.
        if (count > SHOWN_NOTIFICATIONS) postProcessingFlag(true);
        for (size_t i = 0; i < count; ++i) {
            // Only the last ten may raise desktop notifications.
            if (count - i <= SHOWN_NOTIFICATIONS) postProcessingFlag(false);
            m_queued[i].post(m_parent);
        }
        m_queued.clear();
    }
};

TransactionTableModel::TransactionTableModel(const PlatformStyle* platform_style, WalletModel* parent)
    : QAbstractTableModel(parent),
      m_wallet_model{parent},
      m_priv{std::make_unique<TransactionTablePriv>(this)},
      m_platform_style{platform_style}
{
    // Subscribing before loading leaves no gap: a change made during the load is queued, because
    // m_loaded is still false, and is posted when loadAll ends.
    subscribeToCoreSignals();
    m_columns << QString() << tr("Date") << tr("Type") << tr("Label")
              << QuendalUnits::AmountColumnTitle(unit());
    m_priv->loadAll(m_wallet_model->walletInterface());
    if (OptionsModel* options{m_wallet_model->optionsModel()}) {
        connect(options, &OptionsModel::displayUnitChanged, this, &TransactionTableModel::updateDisplayUnit);
    }
}

// The callbacks hold a raw pointer to the cache, so they have to be cut off before m_priv is
// destroyed.
TransactionTableModel::~TransactionTableModel() { unsubscribeFromCoreSignals(); }

void TransactionTableModel::subscribeToCoreSignals()
{
    interfaces::Wallet& wallet{m_wallet_model->walletInterface()};
    TransactionTablePriv* priv{m_priv.get()};
    m_handler_transaction_changed = wallet.handleTransactionChanged(
        [priv](const Txid& txid, wallet::ChangeType status) { priv->notifyTransactionChanged(txid, status); });
    m_handler_progress =
        wallet.handleProgressChanged([priv](const std::string&, int percent) { priv->notifyProgress(percent); });
}

void TransactionTableModel::unsubscribeFromCoreSignals()
{
    if (m_handler_transaction_changed) m_handler_transaction_changed->unsubscribe();
    if (m_handler_progress) m_handler_progress->unsubscribe();
}

QuendalUnit TransactionTableModel::unit() const
{
    const OptionsModel* options{m_wallet_model->optionsModel()};
    return options ? options->displayUnit() : QuendalUnit::QDX;
}

void TransactionTableModel::updateAmountColumnTitle()
{
    m_columns[AmountColumn] = QuendalUnits::AmountColumnTitle(unit());
    Q_EMIT headerDataChanged(Qt::Horizontal, AmountColumn, AmountColumn);
}

void TransactionTableModel::updateDisplayUnit()
{
    // The title changes even for an empty table. The signal for the cells needs at least one row,
    // since the last row would otherwise be -1.
    updateAmountColumnTitle();
    if (m_priv->rows.isEmpty()) return;
    Q_EMIT dataChanged(index(0, AmountColumn), index(m_priv->rows.size() - 1, AmountColumn));
}

void TransactionTableModel::updateTransaction(const QString& hash, int status, bool showTransaction)
{
    const std::optional<uint256> id{ParseUint256Hex(hash.toStdString())};
    assert(id);
    m_priv->updateWallet(m_wallet_model->walletInterface(), Txid::FromUint256(*id), status, showTransaction);
}

void TransactionTableModel::updateConfirmations()
{
    // The wallet has now read the block: a status taken while the node was
    // ahead of it would otherwise stand until the next block.
    for (TransactionRecord& rec : m_priv->rows) rec.status.needsRefresh = true;
    // The flags are set before the signals because a view may ask for its rows while handling
    // them, and index() then refreshes what is flagged. Rows that nobody asks for keep their flag
    // and cost no wallet call.
    if (m_priv->rows.isEmpty()) return;
    // Only status and label depend on the chain; views re-read what they show.
    const int last{static_cast<int>(m_priv->rows.size()) - 1};
    Q_EMIT dataChanged(index(0, StatusColumn), index(last, StatusColumn));
    Q_EMIT dataChanged(index(0, AddressColumn), index(last, AddressColumn));
}

int TransactionTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_priv->rows.size());
}

int TransactionTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QModelIndex TransactionTableModel::index(int row, int column, const QModelIndex&) const
{
    // More than a lookup: rowAt may refresh the status here, which is why data() can work from the
    // cached row. A row out of range gives an invalid index.
    const TransactionRecord* rec{m_priv->rowAt(row)};
    if (!rec || column < 0 || column >= columnCount()) return {};
    return createIndex(row, column, const_cast<TransactionRecord*>(rec));
}

QString TransactionTableModel::statusText(const TransactionRecord& rec) const
{
    const TransactionRecordStatus& s{rec.status};
    switch (s.state) {
    case TransactionRecordState::Confirmed:
        return tr("Confirmed (%1 confirmations)").arg(s.depth);
    case TransactionRecordState::Unconfirmed:
        return tr("Unconfirmed");
    case TransactionRecordState::Confirming:
        return tr("Confirming (%1 of %2 recommended confirmations)").arg(s.depth).arg(TransactionRecord::RecommendedConfirmations);
    case TransactionRecordState::Conflicted:
        return tr("Conflicted");
    case TransactionRecordState::Abandoned:
        return tr("Abandoned");
    case TransactionRecordState::Immature:
        // With 20 confirmations and 81 blocks left, the text names 101 as the number of
        // confirmations to reach.
        return tr("Immature (%1 confirmations, will be available after %2)").arg(s.depth).arg(s.depth + s.maturesIn);
    case TransactionRecordState::MinedNotAccepted:
        return tr("Generated but not accepted");
    }
    return {};
}

namespace {
// Empty for Other, so plainText leaves the type out and the tooltip has nothing after its line
// break.
QString TypeText(TransactionRecordType type)
{
    switch (type) {
    case TransactionRecordType::Mined:
        return TransactionTableModel::tr("Mined");
    case TransactionRecordType::SentToAddress:
    case TransactionRecordType::SentToOther:
        return TransactionTableModel::tr("Sent to");
    case TransactionRecordType::ReceivedWithAddress:
        return TransactionTableModel::tr("Received with");
    case TransactionRecordType::ReceivedFromOther:
        return TransactionTableModel::tr("Received from");
    case TransactionRecordType::Other:
        break;
    }
    return {};
}

// Kinds whose address is shown through addressText, with a label where there is one. SentToOther
// and ReceivedFromOther carry text from the value map, which is shown as it is, and Other has no
// address.
bool HasAddressText(TransactionRecordType type)
{
    return type == TransactionRecordType::Mined || type == TransactionRecordType::SentToAddress ||
           type == TransactionRecordType::ReceivedWithAddress;
}
} // namespace

QString TransactionTableModel::labelText(const std::string& address) const
{
    AddressTableModel* book{m_wallet_model->addressTableModel()};
    return book ? book->labelOf(QString::fromStdString(address)) : QString{};
}

QString TransactionTableModel::addressText(const TransactionRecord& rec, bool tooltip) const
{
    const QString label{labelText(rec.address)};
    QString text{label};
    // With the label Rent and the address abc, a cell shows Rent and a tooltip Rent (abc); without
    // a label both show (abc).
    if (label.isEmpty() || tooltip) text += " (" + QString::fromStdString(rec.address) + ")";
    return text;
}

QString TransactionTableModel::amountText(const TransactionRecord& rec, bool brackets,
                                          QuendalUnits::DigitGrouping grouping) const
{
    QString text{QuendalUnits::FormatAmount(unit(), rec.netAmount(), /*plus_sign=*/false, grouping, /*justify=*/false)};
    if (brackets && !rec.status.countsTowardBalance) text = "[" + text + "]";
    return text;
}

QString TransactionTableModel::tooltipText(const TransactionRecord& rec) const
{
    QString tooltip{statusText(rec) + "\n" + TypeText(rec.type)};
    switch (rec.type) {
    case TransactionRecordType::SentToAddress:
    case TransactionRecordType::ReceivedWithAddress:
        tooltip += " " + addressText(rec, /*tooltip=*/true);
        break;
    case TransactionRecordType::SentToOther:
    case TransactionRecordType::ReceivedFromOther:
        tooltip += " " + QString::fromStdString(rec.address);
        break;
    default:
        break;
    }
    return tooltip;
}

QVariant TransactionTableModel::statusIcon(const TransactionRecord& rec) const
{
    const TransactionRecordStatus& s{rec.status};
    switch (s.state) {
    case TransactionRecordState::Confirmed:
        return QIcon(":/icons/transaction_confirmed");
    case TransactionRecordState::Unconfirmed:
    case TransactionRecordState::MinedNotAccepted:
        return QIcon(":/icons/transaction_0");
    case TransactionRecordState::Confirming:
        // Depths 1 to 4 pick the icon of that number, and 5, the last depth before Confirmed,
        // takes transaction_5.
        if (s.depth >= 1 && s.depth <= 4) return QIcon(QString(":/icons/transaction_%1").arg(s.depth));
        return QIcon(":/icons/transaction_5");
    case TransactionRecordState::Conflicted:
        return QIcon(":/icons/transaction_conflicted");
    case TransactionRecordState::Abandoned:
        return QIcon(":/icons/transaction_abandoned");
    case TransactionRecordState::Immature: {
        const int64_t total{s.depth + s.maturesIn};
        // Four icons share the way to maturity: 50 deep with 51 left gives 200 / 101 + 1 = 2, and
        // 100 deep with 1 left gives 4. maturesIn is positive in this state, so depth stays below
        // total and the part cannot pass 4. The test on total keeps a zero out of the division.
        const int64_t part{total > 0 ? s.depth * 4 / total + 1 : 1};
        return QIcon(QString(":/icons/transaction_%1").arg(part));
    }
    }
    return QColor(0, 0, 0);
}

QVariant TransactionTableModel::rawIcon(const TransactionRecord& rec, int column) const
{
    if (column == StatusColumn) return statusIcon(rec);
    if (column != AddressColumn) return {};
    switch (rec.type) {
    case TransactionRecordType::Mined:
        return QIcon(":/icons/tx_mined");
    case TransactionRecordType::SentToAddress:
    case TransactionRecordType::SentToOther:
        return QIcon(":/icons/tx_output");
    case TransactionRecordType::ReceivedWithAddress:
    case TransactionRecordType::ReceivedFromOther:
        return QIcon(":/icons/tx_input");
    case TransactionRecordType::Other:
        break;
    }
    return QIcon(":/icons/tx_inout");
}

QVariant TransactionTableModel::foreground(const TransactionRecord& rec, int column) const
{
    // The order of the tests decides. Abandoned wins over everything, and other rows that do not
    // count toward the balance are grey in every column. Immature rows skip that grey and, like
    // counted ones, get their colour by column.
    if (rec.status.state == TransactionRecordState::Abandoned) return QColor(200, 100, 100);
    if (!rec.status.countsTowardBalance && rec.status.state != TransactionRecordState::Immature) {
        return QColor(128, 128, 128);
    }
    if (column == AmountColumn) return rec.netAmount() < 0 ? QVariant{QColor(255, 0, 0)} : QVariant{};
    if (column == AddressColumn && HasAddressText(rec.type) && labelText(rec.address).isEmpty()) {
        return QColor(140, 140, 140);
    }
    return {};
}

QVariant TransactionTableModel::displayData(const TransactionRecord& rec, int column) const
{
    switch (column) {
    case DateColumn:
        return rec.time ? GUIUtil::FormatDateTimeSecs(rec.time) : QString{};
    case TypeColumn:
        return TypeText(rec.type);
    case AddressColumn:
        if (HasAddressText(rec.type)) return addressText(rec, /*tooltip=*/false);
        if (rec.type == TransactionRecordType::Other) return tr("(n/a)");
        return QString::fromStdString(rec.address);
    case AmountColumn:
        return amountText(rec, /*brackets=*/true, QuendalUnits::DigitGrouping::Always);
    }
    // The status column has no text and ends up here; its icon and tooltip carry the state.
    return {};
}

QVariant TransactionTableModel::editData(const TransactionRecord& rec, int column) const
{
    switch (column) {
    case StatusColumn:
        return QString::fromStdString(rec.status.sortKey);
    case DateColumn:
        // Padding to twenty places makes text order follow time, so 999 sorts before 1000; sortKey
        // settles rows of the same second.
        return QString::fromStdString(tinyformat::format("%020s-%s", rec.time, rec.status.sortKey));
    case TypeColumn:
        return TypeText(rec.type);
    case AddressColumn:
        if (HasAddressText(rec.type)) return addressText(rec, /*tooltip=*/true);
        if (rec.type == TransactionRecordType::Other) return tr("(n/a)");
        return QString::fromStdString(rec.address);
    case AmountColumn:
        return static_cast<qint64>(rec.netAmount());
    }
    return {};
}

QString TransactionTableModel::plainText(const TransactionRecord& rec) const
{
    QString text{QDateTime::fromSecsSinceEpoch(rec.time).toString("M/d/yy HH:mm")};
    text += " " + statusText(rec) + ". ";
    const QString type{TypeText(rec.type)};
    if (!type.isEmpty()) text += type + " ";
    if (!rec.address.empty()) {
        const QString label{labelText(rec.address)};
        text += label.isEmpty() ? tr("(no label)") + " " : "(" + label + ") ";
        text += QString::fromStdString(rec.address) + " ";
    }
    return text + amountText(rec, /*brackets=*/false, QuendalUnits::DigitGrouping::Never);
}

QVariant TransactionTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.column() < 0) return {};
    // By row rather than the index's pointer: a persistent index outlives an insertion.
    if (index.row() >= m_priv->rows.size()) return {};
    const TransactionRecord& rec{m_priv->rows[index.row()]};
    const int column{index.column()};

    switch (role) {
    case Qt::DisplayRole:
        return displayData(rec, column);
    case Qt::EditRole:
        return editData(rec, column);
    case Qt::ToolTipRole:
        return tooltipText(rec);
    case Qt::TextAlignmentRole:
        return column < static_cast<int>(std::size(COLUMN_ALIGNMENTS)) ? QVariant{COLUMN_ALIGNMENTS[column]} : QVariant{};
    case Qt::DecorationRole: {
        const QVariant icon{rawIcon(rec, column)};
        // rawIcon may return a colour or nothing. Only a real icon can be tinted to the text
        // colour, so the rest passes through unchanged.
        if (!icon.canConvert<QIcon>() || icon.typeId() != QMetaType::QIcon) return icon;
        return m_platform_style->TextColoredIcon(icon.value<QIcon>());
    }
    case Qt::ForegroundRole:
        return foreground(rec, column);
    case TypeRole:
        return static_cast<int>(rec.type);
    case DateRole:
        return QDateTime::fromSecsSinceEpoch(rec.time);
    case DetailsHtmlRole:
        return TransactionDesc::DetailsHtml(m_wallet_model->node(), m_wallet_model->walletInterface(), rec, unit());
    case AddressRole:
        return QString::fromStdString(rec.address);
    case LabelRole:
        return labelText(rec.address);
    case AmountRole:
        return static_cast<qint64>(rec.netAmount());
    case TxIdRole:
        return rec.txidHex();
    case TxHexRole: {
        const CTransactionRef tx{m_wallet_model->walletInterface().getTransaction(rec.txid)};
        // Empty when the wallet has no such transaction; the row itself can outlast it until the
        // queued removal has run.
        return tx ? QString::fromStdString(TransactionToHex(*tx)) : QString{};
    }
    case PlainTextRole:
        return plainText(rec);
    case ConfirmedRole:
        // One confirmation is enough here, and a matured mined row counts as well, but an Immature
        // one does not.
        return rec.status.state == TransactionRecordState::Confirmed ||
               rec.status.state == TransactionRecordState::Confirming;
    case FormattedAmountRole:
        return amountText(rec, /*brackets=*/false, QuendalUnits::DigitGrouping::Never);
    case StatusRole:
        return static_cast<int>(rec.status.state);
    case RawIconRole:
        return rawIcon(rec, column);
    }
    return {};
}

QVariant TransactionTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The bound on section also keeps the COLUMN_ALIGNMENTS access below in range, because both
    // have five entries.
    if (orientation != Qt::Horizontal || section < 0 || section >= m_columns.size()) return {};
    switch (role) {
    case Qt::DisplayRole:
        return m_columns[section];
    case Qt::TextAlignmentRole:
        return COLUMN_ALIGNMENTS[section];
    case Qt::ToolTipRole:
        switch (section) {
        case StatusColumn:
            return tr("Transaction status. Hover over this field to show number of confirmations.");
        case DateColumn:
            return tr("Date and time that the transaction was received.");
        case TypeColumn:
            return tr("Type of transaction.");
        case AddressColumn:
            return tr("User-defined intent/purpose of the transaction.");
        case AmountColumn:
            return tr("Amount removed from or added to balance.");
        }
    }
    return {};
}
