#include <qt/test/util.h>

#include <chainparamsbase.h>
#include <interfaces/node.h>
#include <qt/networklook.h>
#include <node/interface_ui.h>
#include <qt/splashscreen.h>

#include <thread>

#include <QTest>

/** The splash screen: its size and title, its messages, and the ways it
 *  asks the node to shut down. */
class SplashTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void picture()
    {
        std::unique_ptr<NetworkLook> main{NetworkLook::forChain(ChainKind::MAIN)};
        SplashScreen splash{main.get()};
        QCOMPARE(splash.size(), QSize(480, 320));
        QCOMPARE(splash.windowTitle(), QString("Zolta Core "));
        QCOMPARE(SplashProgressText("Rescanning", 40, true),
                 QString("Rescanning\n(press q to shutdown and continue later)\n40%"));
        QCOMPARE(SplashProgressText("Loading", 5, false), QString("Loading\npress q to shutdown\n5%"));
    }

    void askingForShutdown()
    {
        TestNodeSetup setup;
        std::unique_ptr<NetworkLook> look{NetworkLook::forChain(ChainKind::REGTEST)};
        auto splash{std::make_unique<SplashScreen>(look.get())};
        splash->show();
        QVERIFY(QTest::qWaitForWindowExposed(splash.get()));
        // Closing asks, and the window stays.
        QVERIFY(!splash->close());
        QVERIFY(splash->isVisible());
        QTest::keyClick(splash.get(), Qt::Key_Q);
        QVERIFY(!setup.node().shutdownRequested());
        // A request made before the node was attached is passed on then.
        splash->attachNode(setup.node());
        QVERIFY(setup.node().shutdownRequested());
        // Messages posted from another thread show once the loop runs.
        std::thread poster{[&] { NodeUiSignals::InitMessage("Loading block index…"); }};
        poster.join();
        QVERIFY(WaitFor([&] { return splash->message() == "Loading block index…"; }));
        splash.reset();
        NodeUiSignals::InitMessage("after the splash is gone");
    }
};

QUENDAL_QT_TEST(SplashTests);
#include "splash_tests.moc"
