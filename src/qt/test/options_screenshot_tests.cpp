// Pictures of the options dialog's wallet and display tabs and of the Window
// menu in wallet mode, and the boxes of a login entry that cannot be changed,
// for a person to look at; taken on a real X server.
#include <qt/test/walletutil.h>

#include <chainparams.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/networklook.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/quendalgui.h>
#include <qt/quendalunits.h>
#include <qt/walletcontroller.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

class OptionsScreenshotTests : public ScreenshotTestBase
{
    Q_OBJECT

    // What OK and Reset Options say when the login entry cannot be changed
    // (here a folder that is not empty stands at its name). A node starts
    // once per process, so this runs over the fixture of the test below.
    void pictureLoginEntryFailures(WalletTestFixture& fixture)
    {
        const fs::path entry{GUIUtil::StartupShortcutPath()};
        fs::create_directories(entry / "held");
        OptionsDialog dialog{nullptr, true};
        dialog.attachOptionsModel(fixture.options.get());
        dialog.attachClientModel(fixture.client.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QStringList shown;
        // Each box is pictured once it is up, then closed with its default answer.
        auto* timer{new QTimer(&dialog)};
        connect(timer, &QTimer::timeout, [&] {
            auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
            if (!box || !box->isVisible()) return;
            if (box->windowTitle() == "Confirm options reset") {
                box->button(QMessageBox::Yes)->click();
                return;
            }
            shown << box->windowTitle();
            save(box, shown.size() == 1 ? "options-login-entry-not-changed" : "options-not-reset");
            box->button(QMessageBox::Ok)->click();
        });
        timer->start(50);
        dialog.findChild<QCheckBox*>("quendalAtStartup")->setChecked(false);
        dialog.findChild<QPushButton*>("okButton")->click();
        dialog.show();
        dialog.findChild<QPushButton*>("resetButton")->click();
        fs::remove_all(entry);
        QCOMPARE(shown, (QStringList{"Error", "Options not reset"}));
    }

private Q_SLOTS:
    void walletAndDisplayTabsAndWindowMenu()
    {
        WalletTestFixture fixture;
        QVERIFY(fixture.start());
        std::unique_ptr<NetworkLook> look{NetworkLook::forChain(ChainKind::REGTEST)};
        auto window{std::make_unique<QuendalGUI>(fixture.node(), fixture.style.get(), look.get())};
        window->attachClientModel(fixture.client.get(), &fixture.tip);
        auto* controller{new WalletController(*fixture.client, fixture.style.get(), nullptr)};
        window->attachWalletController(controller);
        QVERIFY(fixture.createWallet("spending"));
        QVERIFY(WaitFor([&] { return window->walletSelector()->count() == 1; }, 30000));
        window->resize(900, 560);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));

        // The preview names the display unit.
        fixture.options->changeDisplayUnit(QVariant::fromValue(QuendalUnit::mQDX));
        for (const auto& [tab, name] : {std::pair{"tabWallet", "options-wallet-tab"},
                                        std::pair{"tabDisplay", "options-display-tab"}}) {
            window->openOptionsAt(OptionsDialog::MainTab);
            auto* dialog{window->findChild<OptionsDialog*>()};
            QVERIFY(dialog);
            auto* tabs{dialog->findChild<QTabWidget*>("tabWidget")};
            tabs->setCurrentWidget(dialog->findChild<QWidget*>(tab));
            save(dialog, name);
            dialog->close();
            QTest::qWait(100);
        }
        fixture.options->changeDisplayUnit(QVariant::fromValue(QuendalUnit::QDX));

        QMenu* menu{nullptr};
        for (QAction* a : window->menuBar()->actions()) {
            if (a->text() == "&Window") menu = a->menu();
        }
        QVERIFY(menu);
        menu->popup(window->mapToGlobal(QPoint{80, 20}));
        save(menu, "window-menu");
        menu->hide();
        pictureLoginEntryFailures(fixture);
        window.reset();
        delete controller;
    }
};

QUENDAL_QT_TEST(OptionsScreenshotTests);

#include "options_screenshot_tests.moc"
