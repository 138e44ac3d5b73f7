// The node window's wallet selector over real wallets: which wallets it
// lists, when it shows, and which wallet a typed command runs at.
#include <qt/test/walletutil.h>

#include <qt/clientmodel.h>
#include <qt/rpcconsole.h>
#include <qt/walletmodel.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTextEdit>

class NodeWindowWalletTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;
    std::unique_ptr<RPCConsole> m_console;
    std::unique_ptr<WalletModel> m_first;
    std::unique_ptr<WalletModel> m_second;

    QComboBox* selector() { return m_console->findChild<QComboBox*>("WalletSelector"); }
    QLabel* selectorLabel() { return m_console->findChild<QLabel*>("WalletSelectorLabel"); }
    QLineEdit* line() { return m_console->findChild<QLineEdit*>("lineEdit"); }
    QTextEdit* view() { return m_console->findChild<QTextEdit*>("messagesWidget"); }

    //! Not hidden itself (the tab that holds it may be behind another).
    bool shown(QWidget* widget) { return !widget->isHidden(); }

    QStringList entries()
    {
        QStringList names;
        for (int i = 0; i < selector()->count(); ++i) names << selector()->itemText(i);
        return names;
    }

    //! Types the line, presses Enter and waits for the reply row.
    void enter(const QString& text)
    {
        line()->setFocus();
        QTest::keyClicks(line(), text);
        QTest::keyClick(line(), Qt::Key_Return);
        QVERIFY(WaitFor([&] { return !view()->toPlainText().contains(QString::fromUtf8("Executing\xE2\x80\xA6")); }));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        m_console = std::make_unique<RPCConsole>(m_fixture.node(), m_fixture.style.get(), nullptr);
        m_console->bindClientModel(m_fixture.client.get(), m_fixture.tip.block_height, m_fixture.tip.block_time,
                                   m_fixture.tip.verification_progress);
        m_console->show();
        auto first{m_fixture.createWallet("alpha")};
        QVERIFY(first);
        m_first = m_fixture.makeModel(std::move(first));
        auto second{m_fixture.createWallet("beta")};
        QVERIFY(second);
        m_second = m_fixture.makeModel(std::move(second));
    }

    void cleanupTestCase()
    {
        m_console->bindClientModel(nullptr);
        m_console.reset();
        m_first.reset();
        m_second.reset();
        m_fixture.stop();
    }

    // Hidden with one wallet (nothing to choose), shown with two; the first
    // wallet added is the selection; removing one hides it again.
    void listsAddedWallets()
    {
        QVERIFY(!shown(selector()));
        QCOMPARE(entries(), QStringList{"(none)"});

        m_console->addWalletToSelector(m_first.get());
        QCOMPARE(entries(), (QStringList{"(none)", "alpha"}));
        QCOMPARE(selector()->currentText(), QString{"alpha"});
        QVERIFY(!shown(selector()));
        QVERIFY(!shown(selectorLabel()));

        m_console->addWalletToSelector(m_second.get());
        QCOMPARE(entries(), (QStringList{"(none)", "alpha", "beta"}));
        QCOMPARE(selector()->currentText(), QString{"alpha"});
        QVERIFY(shown(selector()));
        QVERIFY(shown(selectorLabel()));

        m_console->removeWalletFromSelector(m_first.get());
        QCOMPARE(entries(), (QStringList{"(none)", "beta"}));
        QVERIFY(!shown(selector()));
        QVERIFY(!shown(selectorLabel()));
        // A wallet not listed: no change.
        m_console->removeWalletFromSelector(m_first.get());
        QCOMPARE(entries(), (QStringList{"(none)", "beta"}));

        m_console->addWalletToSelector(m_first.get());
        QCOMPARE(entries(), (QStringList{"(none)", "beta", "alpha"}));
        QVERIFY(shown(selector()));
    }

    // A typed command runs at the endpoint of the selected wallet; with
    // "(none)" a wallet command finds no wallet to pick among two.
    void commandRunsAtSelectedWallet_data()
    {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("expected");
        QTest::newRow("beta") << "beta" << "\"walletname\": \"beta\"";
        QTest::newRow("alpha") << "alpha" << "\"walletname\": \"alpha\"";
        QTest::newRow("none") << "" << "Multiple wallets are loaded";
    }

    void commandRunsAtSelectedWallet()
    {
        QFETCH(QString, selected);
        QFETCH(QString, expected);
        if (selected == "beta") m_console->setCurrentWallet(m_second.get());
        if (selected == "alpha") m_console->setCurrentWallet(m_first.get());
        if (selected.isEmpty()) selector()->setCurrentIndex(0);
        m_console->clear(false);
        enter("getwalletinfo");
        const QString shown{view()->toPlainText()};
        QVERIFY2(shown.contains(expected), qPrintable(shown));
        if (!selected.isEmpty()) {
            QVERIFY(shown.contains(QString{"Executing command using \"%1\" wallet"}.arg(selected)));
        }
    }
};

QUENDAL_QT_TEST(NodeWindowWalletTests);

#include "nodewindowwallet_tests.moc"
