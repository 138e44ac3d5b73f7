#include <qt/test/util.h>
#include <qt/test/walletutil.h>

#include <chainparamsbase.h>
#include <qt/networklook.h>
#include <qt/splashscreen.h>

#include <QTest>

/** The splash screen with wallets: a wallet loaded while it is up reports
 *  its scans on it, and the splash lets go of the wallet when it goes. */
class SplashWalletTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void walletScansShowOnTheSplash()
    {
        WalletTestFixture fixture;
        QVERIFY(fixture.start());
        std::unique_ptr<NetworkLook> look{NetworkLook::forChain(ChainKind::REGTEST)};
        auto splash{std::make_unique<SplashScreen>(look.get())};
        splash->attachNode(fixture.node());
        // The loader already exists, so its notice is not raised again.
        splash->handleLoadWallet();
        fixture.rpc("createwallet", {"scanned"});
        fixture.rpc("rescanblockchain", {}, "scanned");
        QVERIFY(WaitFor([&] { return splash->message().endsWith("press q to shutdown\n100%"); }));
        QVERIFY(!splash->message().contains("continue later"));
        splash.reset();
        // Gone with the splash: the wallet unloads and its scans reach nobody.
        fixture.rpc("rescanblockchain", {}, "scanned");
        fixture.rpc("unloadwallet", {"scanned"});
        fixture.stop();
    }
};

QUENDAL_QT_TEST(SplashWalletTests);
#include "splashwallet_tests.moc"
