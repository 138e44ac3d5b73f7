#include <qt/test/txtestutil.h>

#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <util/sync.h>
#include <wallet/wallet.h>

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using Model = TransactionTableModel;

//! What the table model writes to the debug stream, with the processing
//! flag as it stood when each queued update ran.
struct MessageLog {
    std::mutex mutex;
    std::vector<std::string> events;
    const Model* model{nullptr};
    QtMessageHandler previous{nullptr};
};
MessageLog g_log;

void RecordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    const std::string line{text.toStdString()};
    if (line.starts_with("NotifyTransactionChanged: ")) {
        std::lock_guard lock{g_log.mutex};
        g_log.events.push_back("post " + line.substr(26, 64));
    } else if (line.starts_with("TransactionTablePriv::updateWallet: ") && g_log.model) {
        std::lock_guard lock{g_log.mutex};
        g_log.events.push_back(std::string{g_log.model->isProcessingQueuedTransactions() ? "run+ " : "run- "} +
                               line.substr(36, 64));
    }
    if (g_log.previous) g_log.previous(type, context, text);
}

//! The txids of the model's rows in row order.
std::vector<Txid> RowTxids(const Model& model)
{
    std::vector<Txid> ids;
    for (int r = 0; r < model.rowCount(); ++r) {
        ids.push_back(TxTestFixture::ParseTxidText(model.index(r, 0).data(Model::TxIdRole).toString().toStdString()));
    }
    return ids;
}

const QString RANDOM_TXID{"1111111111111111111111111111111111111111111111111111111111111111"};

} // namespace

/** The transaction table model over real wallets of a node in this process. */
class TransactionTableModelTests : public QObject
{
    Q_OBJECT

    TxTestFixture m_fixture;
    std::unique_ptr<WalletModel> m_payer;
    std::unique_ptr<WalletModel> m_four;
    std::string m_payment;
    std::vector<std::string> m_received;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        m_payer = m_fixture.makeModel(m_fixture.createWallet("payer"));
        m_fixture.fund("payer");
        auto four{m_fixture.createWallet("four")};
        QVERIFY(four);
        // Two payments to the wallet, then one from it to two outside addresses.
        for (const char* amount : {"1.0", "2.0"}) {
            m_received.push_back(m_fixture.rpc("sendtoaddress", {m_fixture.newAddress("four"), amount}, "payer").get_str());
        }
        m_fixture.mine(1, m_fixture.newAddress("payer"));
        const std::string recipients{"{\"" + m_fixture.newAddress("payer") + "\":0.5,\"" +
                                     m_fixture.newAddress("payer") + "\":0.7}"};
        m_payment = m_fixture.rpc("sendmany", {"", recipients}, "four").get_str();
        m_four = m_fixture.makeModel(std::move(four));
        // Blocks that come from elsewhere reach the node while a test holds the wallet's lock.
        QVERIFY(m_fixture.startRpcPeer("tablepeer"));
        QVERIFY(m_fixture.waitSynced());
    }

    void cleanupTestCase()
    {
        m_four.reset();
        m_payer.reset();
        m_fixture.stop();
    }

    // Four rows ordered by txid bytes, the payment's two adjacent.
    void fourRows()
    {
        const Model& model{*m_four->transactionTableModel()};
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.columnCount(), 5);
        const std::vector<Txid> ids{RowTxids(model)};
        QVERIFY(std::is_sorted(ids.begin(), ids.end()));
        const int first{RowOf(model, m_payment, static_cast<int>(TransactionRecordType::SentToAddress))};
        QVERIFY(first >= 0 && first < 3);
        QCOMPARE(model.index(first + 1, 0).data(Model::TxIdRole).toString().toStdString(), m_payment);
        QCOMPARE(model.index(first + 1, 0).data(Model::TypeRole).toInt(),
                 static_cast<int>(TransactionRecordType::SentToAddress));
        for (const std::string& txid : m_received) {
            QVERIFY(RowOf(model, txid, static_cast<int>(TransactionRecordType::ReceivedWithAddress)) >= 0);
        }
        // The fee rides on the payment's first row only.
        const qint64 a{model.index(first, 0).data(Model::AmountRole).toLongLong()};
        const qint64 b{model.index(first + 1, 0).data(Model::AmountRole).toLongLong()};
        const auto plain = [](qint64 v) { return v == -50'000'000 || v == -70'000'000; };
        QVERIFY(!plain(a) && plain(b));
        QVERIFY(a + b < -120'000'000);
        QCOMPARE(model.headerData(Model::DateColumn, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Date"));
        QCOMPARE(model.headerData(Model::StatusColumn, Qt::Horizontal, Qt::DisplayRole).toString(), QString());
        QCOMPARE(model.headerData(Model::AmountColumn, Qt::Horizontal, Qt::ToolTipRole).toString(),
                 QString("Amount removed from or added to balance."));
        QVERIFY(!model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    }

    // The change types as the queued updates see them.
    void changeTypes()
    {
        Model& model{*m_four->transactionTableModel()};
        const QString payment{QString::fromStdString(m_payment)};
        QSignalSpy inserted{&model, &Model::rowsInserted};
        QSignalSpy removed{&model, &Model::rowsRemoved};
        QSignalSpy changed{&model, &Model::dataChanged};
        const int first{RowOf(model, m_payment, static_cast<int>(TransactionRecordType::SentToAddress))};

        model.updateTransaction(payment, wallet::CT_DELETED, true);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.at(0).at(1).toInt(), first);
        QCOMPARE(removed.at(0).at(2).toInt(), first + 1);
        QCOMPARE(model.rowCount(), 2);

        // An update of a transaction the table lacks brings its rows back where they belong.
        model.updateTransaction(payment, wallet::CT_UPDATED, true);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.at(0).at(1).toInt(), first);
        QCOMPARE(inserted.at(0).at(2).toInt(), first + 1);
        QCOMPARE(model.rowCount(), 4);

        // An update of a transaction it holds only marks the rows.
        model.updateTransaction(payment, wallet::CT_UPDATED, true);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(changed.count(), 0);

        const struct {
            QString hash;
            int status;
            const char* warning;
        } refused[]{
            {payment, wallet::CT_NEW, "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is already in model"},
            {RANDOM_TXID, wallet::CT_NEW, "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is not in wallet"},
            {RANDOM_TXID, wallet::CT_DELETED, "TransactionTablePriv::updateWallet: Warning: Got CT_DELETED, but transaction is not in model"},
        };
        for (const auto& r : refused) {
            QTest::ignoreMessage(QtWarningMsg, r.warning);
            model.updateTransaction(r.hash, r.status, true);
        }
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(removed.count(), 1);

        // An update of a listed transaction that should not show removes it.
        model.updateTransaction(payment, wallet::CT_UPDATED, false);
        QCOMPARE(model.rowCount(), 2);
        model.updateTransaction(payment, wallet::CT_UPDATED, true);
        QCOMPARE(model.rowCount(), 4);

        // A real payment arrives through the wallet's notice.
        const std::string txid{m_fixture.rpc("sendtoaddress", {m_fixture.newAddress("four"), "0.25"}, "payer").get_str()};
        QVERIFY(WaitFor([&] { return model.rowCount() == 5; }));
        QVERIFY(RowOf(model, txid, static_cast<int>(TransactionRecordType::ReceivedWithAddress)) >= 0);
    }

    // During a rescan notices are held; at its end they are posted in the
    // order they came, the processing flag up for all but the last ten.
    void rescanHoldsNotices()
    {
        Model& model{*m_payer->transactionTableModel()};
        const int txs{static_cast<int>(m_payer->walletInterface().getTxRecords().size())};
        QVERIFY(txs > 100);
        QCoreApplication::processEvents();
        {
            std::lock_guard lock{g_log.mutex};
            g_log.events.clear();
            g_log.model = &model;
        }
        auto progress{m_payer->walletInterface().handleProgressChanged([](const std::string&, int percent) {
            std::lock_guard lock{g_log.mutex};
            g_log.events.push_back("progress " + std::to_string(percent));
        })};
        g_log.previous = qInstallMessageHandler(RecordMessage);
        std::thread rescan{[&] { m_fixture.rpc("rescanblockchain", {}, "payer"); }};
        rescan.join();
        const auto runs = [] {
            std::lock_guard lock{g_log.mutex};
            return std::count_if(g_log.events.begin(), g_log.events.end(),
                                 [](const std::string& e) { return e.starts_with("run"); });
        };
        QVERIFY(WaitFor([&] { return runs() >= txs; }));
        qInstallMessageHandler(g_log.previous);
        progress->unsubscribe();

        std::vector<std::string> posted, ran, flags;
        bool held{true};
        bool seen_start{false};
        {
            std::lock_guard lock{g_log.mutex};
            for (const std::string& e : g_log.events) {
                if (e == "progress 0") seen_start = true;
                if (e.starts_with("progress ") && e != "progress 0" && e != "progress 100" && !posted.empty()) held = false;
                if (e.starts_with("post ")) posted.push_back(e.substr(5));
                if (e.starts_with("run")) {
                    ran.push_back(e.substr(5));
                    flags.push_back(e.substr(0, 4));
                }
            }
            QVERIFY(g_log.events.back() == "progress 100" || !posted.empty());
        }
        QVERIFY(seen_start);
        QVERIFY(held);
        QCOMPARE(static_cast<int>(posted.size()), txs);
        QVERIFY(posted == ran);
        for (size_t i = 0; i < flags.size(); ++i) {
            QCOMPARE(QString::fromStdString(flags[i]), QString(i + 10 < flags.size() ? "run+" : "run-"));
        }
        QVERIFY(!model.isProcessingQueuedTransactions());
        g_log.model = nullptr;
    }

    // A status read while another thread holds the wallet's lock keeps the
    // state shown before; the next read after the lock is free catches up.
    void busyWalletKeepsStatus()
    {
        Model& model{*m_four->transactionTableModel()};
        // The poll tells the table when the wallet has read a new block.
        m_four->startPollBalance();
        m_fixture.mine(1, m_fixture.newAddress("payer"));
        QVERIFY(WaitFor([&] { return m_four->lastProcessedBlock() == m_fixture.node().tipBlockHash(); }));
        const int row{RowOf(model, m_payment, static_cast<int>(TransactionRecordType::SentToAddress))};
        QVERIFY(WaitFor([&] {
            return model.index(row, 0).data(Qt::ToolTipRole).toString().startsWith("Confirming (1 of 6");
        }));

        {
            const WalletLockHolder busy{m_four->walletInterface()};
            // The wallet cannot see the block while its lock is held, but the
            // client model already follows the node's new tip.
            m_fixture.mine(1, m_fixture.newAddress("payer"));
            QVERIFY(WaitFor([&] { return m_four->lastProcessedBlock() == m_fixture.node().tipBlockHash(); }));
            // Read through the status icon: the texts with an address ask the
            // address book, which waits for the wallet's lock.
            const auto iconShows = [&](const char* name) {
                const QIcon icon{model.index(row, Model::StatusColumn).data(Model::RawIconRole).value<QIcon>()};
                return icon.pixmap(16).toImage() == QIcon(name).pixmap(16).toImage();
            };
            QVERIFY(iconShows(":/icons/transaction_1"));
            QVERIFY(!iconShows(":/icons/transaction_2"));
            QCOMPARE(model.index(row, 0).data(Model::StatusRole).toInt(), static_cast<int>(TransactionRecordState::Confirming));
        }
        QVERIFY(WaitFor([&] {
            return model.index(row, 0).data(Qt::ToolTipRole).toString().startsWith("Confirming (2 of 6");
        }));
    }

    // A new unit renames the amount column and re-requests that column only.
    void unitChangeTouchesAmountsOnly()
    {
        Model& model{*m_four->transactionTableModel()};
        QSignalSpy changed{&model, &Model::dataChanged};
        QSignalSpy header{&model, &Model::headerDataChanged};
        const int row{RowOf(model, m_received[0], static_cast<int>(TransactionRecordType::ReceivedWithAddress))};
        QCOMPARE(model.index(row, Model::AmountColumn).data(Qt::DisplayRole).toString(), QString("1.00000000"));
        m_fixture.options->changeDisplayUnit(QVariant::fromValue(QuendalUnit::mQDX));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toModelIndex().column(), int{Model::AmountColumn});
        QCOMPARE(changed.at(0).at(1).toModelIndex().column(), int{Model::AmountColumn});
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 0);
        QCOMPARE(changed.at(0).at(1).toModelIndex().row(), model.rowCount() - 1);
        QCOMPARE(header.count(), 1);
        QCOMPARE(header.at(0).at(1).toInt(), int{Model::AmountColumn});
        QCOMPARE(header.at(0).at(2).toInt(), int{Model::AmountColumn});
        QCOMPARE(model.headerData(Model::AmountColumn, Qt::Horizontal, Qt::DisplayRole).toString(),
                 QuendalUnits::AmountColumnTitle(QuendalUnit::mQDX));
        QCOMPARE(model.index(row, Model::AmountColumn).data(Qt::DisplayRole).toString(),
                 QString("1") + QChar(0x2009) + "000.00000");
        m_fixture.options->changeDisplayUnit(QVariant::fromValue(QuendalUnit::QDX));
    }
};

QUENDAL_QT_TEST(TransactionTableModelTests);
#include "transactiontablemodel_tests.moc"
