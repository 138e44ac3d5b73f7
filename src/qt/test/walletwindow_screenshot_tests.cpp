// Pictures of the passphrase dialog and of the main window with two open
// wallets, for a person to look at; taken on a real X server.
#include <qt/test/walletutil.h>

#include <chainparams.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/networklook.h>
#include <qt/quendalgui.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

class WalletWindowScreenshotTests : public ScreenshotTestBase
{
    Q_OBJECT

private Q_SLOTS:
    void passphraseAndMainWindow()
    {
        WalletTestFixture fixture;
        QVERIFY(fixture.start());
        {
            AskPassphraseDialog dialog{AskPassphraseDialog::PassphraseChange, nullptr};
            dialog.show();
            QTest::keyClicks(dialog.findChild<QLineEdit*>("passEdit1"), "Aa");
            save(&dialog, "passphrase-dialog");
        }
        std::unique_ptr<NetworkLook> look{NetworkLook::forChain(ChainKind::REGTEST)};
        auto window{std::make_unique<QuendalGUI>(fixture.node(), fixture.style.get(), look.get())};
        window->attachClientModel(fixture.client.get(), &fixture.tip);
        auto* controller{new WalletController(*fixture.client, fixture.style.get(), nullptr)};
        window->attachWalletController(controller);
        fixture.createWallet("savings");
        fixture.createWallet("spending");
        fixture.fund("spending");
        QVERIFY(WaitFor([&] { return window->walletSelector()->count() == 2; }));
        window->setCurrentWallet(controller->walletModels().back());
        QVERIFY(WaitFor([&] { return controller->walletModels().back()->cachedBalances().trusted_total > 0; }));
        window->resize(940, 600);
        window->show();
        QTest::qWait(500);
        save(window.get(), "main-window-wallet");
        window.reset();
        delete controller;
    }
};

QUENDAL_QT_TEST(WalletWindowScreenshotTests);

#include "walletwindow_screenshot_tests.moc"
