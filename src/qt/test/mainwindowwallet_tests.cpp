// The main window's wallet selector as the program builds it: the wallet
// controller attached to the window, wallets loaded and unloaded over RPC.
#include <qt/test/walletutil.h>

#include <chainparams.h>
#include <qt/clientmodel.h>
#include <qt/networklook.h>
#include <qt/quendalgui.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>

#include <QAction>
#include <QComboBox>
#include <QTest>

class MainWindowWalletTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;
    std::unique_ptr<NetworkLook> m_look;
    std::unique_ptr<QuendalGUI> m_window;
    WalletController* m_controller{nullptr};

    QStringList entries()
    {
        QStringList names;
        for (int i = 0; i < m_window->walletSelector()->count(); ++i) names << m_window->walletSelector()->itemText(i);
        return names;
    }

    void rpcAside(const std::string& method, const std::vector<std::string>& args)
    {
        QVERIFY(m_fixture.rpcAside(method, args));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        m_look.reset(NetworkLook::forChain(ChainKind::REGTEST));
        m_window = std::make_unique<QuendalGUI>(m_fixture.node(), m_fixture.style.get(), m_look.get());
        m_window->attachClientModel(m_fixture.client.get(), &m_fixture.tip);
        m_controller = new WalletController(*m_fixture.client, m_fixture.style.get(), nullptr);
        m_window->attachWalletController(m_controller);
        m_window->show();
        QVERIFY(m_fixture.createWallet("first"));
        QVERIFY(WaitFor([&] { return m_window->walletSelector()->count() == 1; }, 30000));
    }

    void cleanupTestCase()
    {
        m_window.reset();
        delete m_controller;
        m_fixture.stop();
    }

    // Hidden with one wallet; shown with two, whichever call brought the
    // second; hidden again when an unload leaves one.
    void selectorFollowsRpc_data()
    {
        QTest::addColumn<QString>("method");
        QTest::newRow("createwallet") << "createwallet";
        QTest::newRow("loadwallet") << "loadwallet";
    }

    void selectorFollowsRpc()
    {
        QFETCH(QString, method);
        QCOMPARE(entries(), QStringList{"first"});
        QVERIFY(!m_window->walletSelectorAction()->isVisible());

        rpcAside(method.toStdString(), {"second"});
        QVERIFY(WaitFor([&] { return m_window->walletSelector()->count() == 2; }, 30000));
        QCOMPARE(entries(), (QStringList{"first", "second"}));
        QVERIFY(m_window->walletSelectorAction()->isVisible());
        // The tool bar shows or hides the widget when it next lays itself out.
        QVERIFY(WaitFor([&] { return !m_window->walletSelector()->isHidden(); }));
        QCOMPARE(m_controller->walletModels().size(), size_t{2});

        rpcAside("unloadwallet", {"second"});
        QVERIFY(WaitFor([&] { return m_window->walletSelector()->count() == 1; }, 30000));
        QCOMPARE(entries(), QStringList{"first"});
        QVERIFY(!m_window->walletSelectorAction()->isVisible());
        QVERIFY(WaitFor([&] { return m_window->walletSelector()->isHidden(); }));
        QCOMPARE(m_controller->walletModels().size(), size_t{1});
    }
};

QUENDAL_QT_TEST(MainWindowWalletTests);

#include "mainwindowwallet_tests.moc"
