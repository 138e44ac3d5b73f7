// Pictures of a wallet's overview, its history with every display state and
// a details dialog, for a person to look at; taken on a real X server.
#include <qt/test/txtestutil.h>

#include <interfaces/node.h>
#include <qt/overviewpage.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>

#include <QTableView>
#include <QTest>

class TransactionScreenshotTests : public ScreenshotTestBase
{
    Q_OBJECT

private Q_SLOTS:
    void overviewHistoryAndDetails()
    {
        TxTestFixture fixture;
        QVERIFY(fixture.start({"-walletbroadcast=0"}));
        auto alice{fixture.makeModel(fixture.createWallet("alice"))};
        auto bob{fixture.makeModel(fixture.createWallet("bob"))};
        alice->startPollBalance();
        TxScenario s;
        try {
            QVERIFY(BuildScenario(fixture, s));
            // Abandoned, and one more coinbase whose block is then invalidated,
            // so that an immature and a not accepted one both show.
            QVERIFY(alice->walletInterface().abandonTx(TxTestFixture::ParseTxidText(s.abandonable)));
            const std::string last{fixture.rpc("generateblock", {fixture.newAddress("alice"), "[]"}).find_member("hash").get_str()};
            fixture.rpc("invalidateblock", {last});
        } catch (const UniValue& e) {
            QFAIL(e.serialize().c_str());
        }
        QVERIFY(WaitFor([&] { return alice->lastProcessedBlock() == fixture.node().tipBlockHash(); }));
        QTest::qWait(1000);

        OverviewPage overview{fixture.style.get()};
        overview.attachWalletModel(alice.get());
        overview.attachClientModel(fixture.client.get());
        overview.setSyncWarningVisible(false);
        overview.resize(900, 420);
        overview.show();
        save(&overview, "overview-balances");
        // Narrow: the recent addresses end in an ellipsis.
        overview.resize(640, 420);
        save(&overview, "overview-narrow");

        TransactionView history{fixture.style.get()};
        history.attachWalletModel(alice.get());
        history.resize(1100, 520);
        auto* table{history.findChild<QTableView*>("transactionView")};
        table->sortByColumn(TransactionTableModel::StatusColumn, Qt::DescendingOrder);
        history.show();
        // One row of each state at the top: the states are spread over the sort keys.
        std::set<int> states;
        for (int r = 0; r < table->model()->rowCount(); ++r) {
            states.insert(table->model()->index(r, 0).data(TransactionTableModel::StatusRole).toInt());
        }
        QCOMPARE(states.size(), size_t{7});
        save(&history, "history-every-state");

        history.focusTransaction(TxTestFixture::ParseTxidText(s.self_payment));
        const QModelIndexList selected{table->selectionModel()->selectedRows(0)};
        QVERIFY(!selected.isEmpty());
        TransactionDescDialog details{selected[0]};
        details.show();
        save(&details, "transaction-details-dialog");

        alice.reset();
        bob.reset();
        fixture.stop();
    }
};

QUENDAL_QT_TEST(TransactionScreenshotTests);
#include "transaction_screenshot_tests.moc"
