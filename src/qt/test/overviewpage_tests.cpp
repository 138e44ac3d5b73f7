/*
 * Runs an overview page against two wallets, "miner" and "payee", of a node started in this
 * process, and checks the balance labels, the short transaction list, value masking and the alert
 * line. Initialization funds the miner and builds one page on it, which the test slots share and
 * read through its child widgets. Qt Test runs the slots in declaration order, and state carries
 * over: the payment sent in balances() is one of the rows that fiveNewestRows() counts. Each slot
 * therefore puts back the display unit or masking it changes.
 */
#include <qt/test/txtestutil.h>

#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionoverviewwidget.h>
#include <qt/walletmodel.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {
using Model = TransactionTableModel;
} // namespace

/** The overview page over real wallets of a node in this process. */
class OverviewPageTests : public QObject
{
    Q_OBJECT

    TxTestFixture m_fixture;
    std::unique_ptr<WalletModel> m_miner;
    std::unique_ptr<WalletModel> m_payee;
    // Declared last, so that even without cleanupTestCase() the page is destroyed before the
    // wallet models and the fixture it was given as raw pointers.
    std::unique_ptr<OverviewPage> m_page;

    // Looks the label up by its Qt object name, so the strings in these tests must match the names
    // set in the page. It searches m_page only; balances() queries its second page directly.
    QLabel* label(const char* name) { return m_page->findChild<QLabel*>(name); }
    //! A balance as shown, without the padding of its justified form.
    QString figure(const char* name) { return label(name)->text().trimmed(); }
    TransactionOverviewWidget* list() { return m_page->findChild<TransactionOverviewWidget*>("listTransactions"); }

    std::unique_ptr<OverviewPage> makePage(WalletModel* model)
    {
        auto page{std::make_unique<OverviewPage>(m_fixture.style.get())};
        page->attachWalletModel(model);
        page->attachClientModel(m_fixture.client.get());
        page->resize(800, 400);
        // isVisible() is false for children of a window that was never shown, so the visibility
        // checks depend on this call.
        page->show();
        return page;
    }

    //! The txids of the visible rows, newest first.
    QStringList visibleRows()
    {
        QStringList rows;
        for (int r = 0; r < list()->model()->rowCount(); ++r) {
            // The limit hides rows in the view and leaves them in the model: rowCount() can be 102
            // while five rows are visible.
            if (!list()->isRowHidden(r)) rows << list()->model()->index(r, 0).data(Model::TxIdRole).toString();
        }
        return rows;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        m_miner = m_fixture.makeModel(m_fixture.createWallet("miner"));
        m_payee = m_fixture.makeModel(m_fixture.createWallet("payee"));
        m_miner->startPollBalance();
        m_payee->startPollBalance();
        m_fixture.fund("miner");
        // The balance arrives by polling, so the page is built only once the cached figure holds
        // the spendable 50 coins.
        QVERIFY(WaitFor([&] { return m_miner->cachedBalances().trusted_total == 50 * COIN; }));
        m_page = makePage(m_miner.get());
    }

    void cleanupTestCase()
    {
        // The page goes first because it is attached to the miner's model and the client model;
        // the wallet models go before the node stops.
        m_page.reset();
        m_miner.reset();
        m_payee.reset();
        m_fixture.stop();
    }

    void balances()
    {
        QCOMPARE(figure("labelBalance"), QString("50.00000000 ZLTA"));
        QCOMPARE(figure("labelUnconfirmed"), QString("0.00000000 ZLTA"));
        // U+2009, a thin space, groups the thousands. The total below is 50 + 0 + 5000 = 5050.
        QCOMPARE(figure("labelImmature"), QString("5") + QChar(0x2009) + "000.00000000 ZLTA");
        QCOMPARE(figure("labelTotal"), QString("5") + QChar(0x2009) + "050.00000000 ZLTA");
        QVERIFY(label("labelImmature")->isVisible() && label("labelImmatureText")->isVisible());
        QVERIFY(m_page->findChild<QPushButton*>("labelWalletStatus")->isVisible());
        m_page->setSyncWarningVisible(false);
        QVERIFY(!m_page->findChild<QPushButton*>("labelWalletStatus")->isVisible());
        QVERIFY(!m_page->findChild<QPushButton*>("labelTransactionsStatus")->isVisible());

        // A new unit re-formats the four figures.
        m_fixture.options->changeDisplayUnit(QVariant::fromValue(QuendalUnit::VKP));
        // 50 coins of 100,000,000 base units each are 5,000,000,000, shown here without decimals.
        QVERIFY(figure("labelBalance").startsWith("5" + QString(QChar(0x2009)) + "000" + QChar(0x2009) + "000" +
                                                          QChar(0x2009) + "000 "));
        // The comparison with "1.50000000 ZLTA" below and the later slots need the first unit
        // back.
        m_fixture.options->changeDisplayUnit(QVariant::fromValue(QuendalUnit::QDX));

        // Immature coins of zero hide both immature labels.
        auto payee_page{makePage(m_payee.get())};
        auto* immature{payee_page->findChild<QLabel*>("labelImmature")};
        QVERIFY(!immature->isVisible() && !payee_page->findChild<QLabel*>("labelImmatureText")->isVisible());
        m_fixture.rpc("sendtoaddress", {m_fixture.newAddress("payee"), "1.5"}, "miner");
        QVERIFY(WaitFor([&] { return payee_page->findChild<QLabel*>("labelUnconfirmed")->text().trimmed() == "1.50000000 ZLTA"; }));
        QVERIFY(!immature->isVisible());
    }

    // Only the five newest rows show; a new row re-applies the limit.
    void fiveNewestRows()
    {
        // 101 rows from the funding plus the 1.5 payment sent in balances() make 102.
        QVERIFY2(WaitFor([&] { return list()->model()->rowCount() == 102; }), qPrintable(QString::number(list()->model()->rowCount())));
        QStringList rows{visibleRows()};
        QCOMPARE(rows.size(), 5);
        // A second later than every other row, so it is the newest by its time alone.
        QTest::qWait(1100);
        const std::string txid{m_fixture.rpc("sendtoaddress", {OutsideAddress(1), "0.5"}, "miner").get_str()};
        QVERIFY(WaitFor([&] { return list()->model()->rowCount() == 103; }));
        rows = visibleRows();
        QCOMPARE(rows.size(), 5);
        QCOMPARE(rows.first().toStdString(), txid);

        // A click hands on the table model's index, not the page's.
        QSignalSpy clicked{m_page.get(), &OverviewPage::transactionClicked};
        const QModelIndex first{list()->model()->index(0, Model::AddressColumn)};
        // visualRect() is in viewport coordinates, so the click goes to the viewport and not to
        // the list itself.
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->visualRect(first).center());
        QCOMPARE(clicked.count(), 1);
        const QModelIndex source{clicked.at(0).at(0).toModelIndex()};
        QCOMPARE(source.model(), static_cast<const QAbstractItemModel*>(m_miner->transactionTableModel()));
        // Reading the txid through the source index shows that the click was mapped to the right
        // row, not just to the right model.
        QCOMPARE(source.data(Model::TxIdRole).toString().toStdString(), txid);
    }

    void privacy()
    {
        m_page->setPrivacy(true);
        for (const char* name : {"labelBalance", "labelUnconfirmed", "labelImmature", "labelTotal"}) {
            const QString text{label(name)->text()};
            QVERIFY2(text.contains('#') && !text.contains(QRegularExpression("[0-9]")), name);
        }
        QVERIFY(!list()->isVisible());
        QCOMPARE(m_page->statusTip(), QString("Privacy mode activated for the Overview tab. To unmask the values, uncheck "
                                              "Settings->Mask values."));
        // setPrivacy() also writes the option, so masking has to be switched off again below.
        QCOMPARE(m_fixture.options->optionValue(OptionsModel::OptMaskValues).toBool(), true);
        m_page->setPrivacy(false);
        QVERIFY(figure("labelBalance").contains(QRegularExpression("^[0-9]")));
        QVERIFY(list()->isVisible());
        QCOMPARE(m_page->statusTip(), QString());
        QCOMPARE(m_fixture.options->optionValue(OptionsModel::OptMaskValues).toBool(), false);
    }

    void alerts()
    {
        auto* alerts{label("labelAlerts")};
        m_page->updateAlerts("Warning: test alert");
        QVERIFY(alerts->isVisible());
        QCOMPARE(alerts->text(), QString("Warning: test alert"));
        m_page->updateAlerts("");
        QVERIFY(!alerts->isVisible());
    }
};

QUENDAL_QT_TEST(OverviewPageTests);
#include "overviewpage_tests.moc"
