// Pictures of the passphrase dialog and of the main window with two open
// wallets, for a person to look at; taken on a real X server.
#include <qt/test/walletutil.h>

#include <chainparams.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/networklook.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/quendalgui.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>

#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolTip>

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

//! The main window on a first start with a wallet (a node of its own).
class FirstStartScreenshotTests : public ScreenshotTestBase
{
    Q_OBJECT

private Q_SLOTS:
    // A first start with a wallet: the window is wide enough for the privacy
    // tip and the synchronisation texts, and the send page's only recipient
    // fits without a horizontal scroll bar.
    void firstStartWithWallet()
    {
        WalletTestFixture fixture;
        QVERIFY(fixture.start());
        QSettings{}.remove("MainWindowGeometry");
        std::unique_ptr<NetworkLook> look{NetworkLook::forChain(ChainKind::REGTEST)};
        auto window{std::make_unique<QuendalGUI>(fixture.node(), fixture.style.get(), look.get())};
        window->attachClientModel(fixture.client.get(), &fixture.tip);
        auto* controller{new WalletController(*fixture.client, fixture.style.get(), nullptr)};
        window->attachWalletController(controller);
        fixture.createWallet("spending");
        fixture.fund("spending");
        QVERIFY(WaitFor([&] { return window->walletSelector()->count() == 1; }));
        window->show();
        QTest::qWait(500);
        auto* overview{window->findChild<OverviewPage*>()};
        QVERIFY(overview);
        overview->setPrivacy(true);
        QTest::qWait(300);
        save(window.get(), "status-bar-wallet-privacy");
        QCOMPARE(window->statusBar()->currentMessage(), OverviewPage::privacyTip());
        const QFontMetrics metrics{window->statusBar()->font()};
        QVERIFY(window->statusBar()->width() > metrics.horizontalAdvance(OverviewPage::privacyTip()));
        // At the window's narrowest the tip is elided, the whole of it in the tool tip.
        const QSize first_size{window->size()};
        window->resize(window->minimumSizeHint().width(), first_size.height());
        QTest::qWait(300);
        save(window.get(), "status-bar-wallet-privacy-narrowest");
        QVERIFY(window->statusBar()->currentMessage() != OverviewPage::privacyTip());
        QCOMPARE(window->statusBar()->toolTip(), OverviewPage::privacyTip());
        // What a pointer resting on the tip brings up.
        const QPoint on_tip{40, window->statusBar()->height() / 2};
        QHelpEvent hover{QEvent::ToolTip, on_tip, window->statusBar()->mapToGlobal(on_tip)};
        QApplication::sendEvent(window->statusBar(), &hover);
        QVERIFY(WaitFor([] { return QToolTip::isVisible(); }, 5000));
        QCOMPARE(QToolTip::text(), OverviewPage::privacyTip());
        // The tool tip is a window of its own, partly below the main one: the screen around both.
        QTest::qWait(500);
        QRect area{window->frameGeometry()};
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->inherits("QTipLabel") && w->isVisible()) area |= w->frameGeometry();
        }
        const QPixmap shot{QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height())};
        QVERIFY(shot.save(m_dir + "/status-bar-wallet-privacy-narrowest-tool-tip.png"));
        window->resize(first_size);
        QTest::qWait(300);
        overview->setPrivacy(false);
        window->gotoSendCoinsPage();
        QTest::qWait(300);
        save(window.get(), "send-page-first-start");
        auto* send{window->findChild<SendCoinsDialog*>()};
        QVERIFY(send);
        auto* scroll{send->findChild<QScrollArea*>("scrollArea")};
        QVERIFY(scroll);
        QVERIFY(!scroll->horizontalScrollBar()->isVisible());
        // With coin control on and the fee section open the recipient row
        // still shows whole; the page scrolls to it.
        fixture.options->setData(fixture.options->index(OptionsModel::OptCoinControl), true);
        send->findChild<QPushButton*>("buttonChooseFee")->click();
        QTest::qWait(300);
        save(window.get(), "send-page-first-start-coin-control-fee");
        auto* row{send->findChild<SendCoinsEntry*>()};
        QVERIFY(row);
        QVERIFY2(scroll->viewport()->height() >= row->height(),
                 qPrintable(QString("%1 < %2").arg(scroll->viewport()->height()).arg(row->height())));
        auto* amount{row->findChild<QWidget*>("payAmount")};
        send->findChild<QScrollArea*>("pageScrollArea")->ensureWidgetVisible(amount);
        QTest::qWait(300);
        save(window.get(), "send-page-first-start-coin-control-fee-scrolled");
        QCOMPARE(amount->visibleRegion().boundingRect(), amount->rect());
        QCOMPARE(row->findChild<QWidget*>("addAsLabel")->visibleRegion().boundingRect(),
                 row->findChild<QWidget*>("addAsLabel")->rect());
        send->findChild<QPushButton*>("buttonMinimizeFee")->click();
        fixture.options->setData(fixture.options->index(OptionsModel::OptCoinControl), false);
        window->setNumBlocks(120, QDateTime::currentDateTime().addDays(-15 * 365 - 47 * 7), 0.01, SyncType::Blocks,
                             SynchronizationState::INIT_DOWNLOAD);
        QTest::qWait(300);
        save(window.get(), "status-bar-wallet-syncing");
        window.reset();
        delete controller;
    }
};

QUENDAL_QT_TEST(WalletWindowScreenshotTests);
QUENDAL_QT_TEST(FirstStartScreenshotTests);

#include "walletwindow_screenshot_tests.moc"
