// The main window's wallet selector as the program builds it: the wallet
// controller attached to the window, wallets loaded and unloaded over RPC.
#include <qt/test/walletutil.h>

#include <chainparams.h>
#include <qt/clientmodel.h>
#include <qt/networklook.h>
#include <qt/quendalgui.h>
#include <qt/addressbookpage.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QMenuBar>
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

    // The Window menu opens the address books of the current wallet.
    void windowMenuAddressBooks()
    {
        QMenu* menu{nullptr};
        for (QAction* a : m_window->menuBar()->actions()) {
            if (a->text() == "&Window") menu = a->menu();
        }
        QVERIFY(menu);
        QStringList items;
        for (const QAction* a : menu->actions()) items << (a->isSeparator() ? QString{"--"} : a->text());
        QCOMPARE(items.mid(0, 5), (QStringList{"&Minimize", "--", "&Sending addresses", "&Receiving addresses", "--"}));
        QCOMPARE(items.size(), 9); // then the four node-window tabs
        const auto shown = [](const QString& title) {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (qobject_cast<AddressBookPage*>(w) && w->isVisible() && w->windowTitle() == title) return w;
            }
            return static_cast<QWidget*>(nullptr);
        };
        const std::pair<int, QString> books[]{{2, "Sending addresses - first"}, {3, "Receiving addresses - first"}};
        for (const auto& [item, title] : books) {
            QVERIFY(menu->actions().at(item)->isEnabled());
            menu->actions().at(item)->trigger();
            QVERIFY2(WaitFor([&] { return shown(title) != nullptr; }), qPrintable(title));
            shown(title)->close();
        }
    }
};

QUENDAL_QT_TEST(MainWindowWalletTests);

#include "mainwindowwallet_tests.moc"
