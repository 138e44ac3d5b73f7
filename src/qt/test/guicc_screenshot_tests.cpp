// Pictures of the coin control, PSBT and message-signing dialogs for a
// person to look at, taken on a real X server; skipped elsewhere.
#include <qt/test/walletutil.h>

#include <psbt.h>
#include <qt/coincontroldialog.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/signverifymessagedialog.h>
#include <qt/walletmodel.h>
#include <wallet/coincontrol.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <optional>

// Walks three dialogs over one funded wallet in a single test and saves a picture at each stage;
// the later blocks use the coins, addresses and model the first lines set up.
class GuiccScreenshotTests : public ScreenshotTestBase
{
    Q_OBJECT

private Q_SLOTS:
    void walletDialogs()
    {
        WalletTestFixture fixture;
        // A new chain has no fee history to estimate from, so the payments below need a fallback
        // fee.
        QVERIFY(fixture.start({"-fallbackfee=0.0001"}));
        auto wallet{fixture.createWallet("pictures")};
        QVERIFY(wallet);
        QVERIFY(fixture.createWallet("payer"));
        fixture.fund("payer");
        const std::string legacy{fixture.rpc("getnewaddress", {"Savings", "legacy"}, "pictures").get_str()};
        const std::string shop{fixture.rpc("getnewaddress", {"Shop", "bech32"}, "pictures").get_str()};
        // Three payments to one address make a group of three coins, by which the tree's group is
        // found below.
        for (const char* amount : {"1.25", "0.5", "3"}) fixture.rpc("sendtoaddress", {shop, amount}, "payer");
        fixture.rpc("sendtoaddress", {legacy, "12.5"}, "payer");
        fixture.rpc("sendtoaddress", {fixture.newAddress("pictures"), "0.0421"}, "payer");
        // The blocks confirm the payments; mining to the payer keeps block rewards out of the
        // pictured wallet.
        fixture.mine(3, fixture.newAddress("payer"));
        auto model{fixture.makeModel(std::move(wallet))};

        {
            wallet::CCoinControl control;
            // These are static members, not part of one dialog, so they are set before it is
            // built. 200000000 is 2 coins in the smallest unit.
            CoinControlDialog::recipientAmounts = {200000000};
            CoinControlDialog::subtractFeeFromRecipients = false;
            CoinControlDialog dialog{control, model.get(), fixture.style.get()};
            dialog.findChild<QRadioButton*>("radioTreeMode")->click();
            auto* tree = dialog.findChild<QTreeWidget*>("treeWidget");
            for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                QTreeWidgetItem* group{tree->topLevelItem(i)};
                if (group->childCount() != 3) continue;
                group->child(0)->setCheckState(0, Qt::Checked);
                // The middle coin stays unchecked, which leaves the group partly selected.
                group->child(2)->setCheckState(0, Qt::Checked);
                group->setExpanded(true);
            }
            dialog.show();
            save(&dialog, "coin-control");

            // A lock the wallet cannot write: the box, then the row left unlocked.
            QTreeWidgetItem* row{tree->topLevelItem(0)};
            // A group with coins is not itself a coin; its first child is taken.
            if (row->childCount() > 0) row = row->child(0);
            bool box_saved{false};
            // An optional, so that the box's timer can end the write failure early: the picture is
            // itself a file.
            std::optional<FailingFileWrites> full_disk;
            full_disk.emplace();
            QVERIFY(full_disk->active());
            // One timer for the menu, one for the box the menu's entry opens from within it.
            QTimer menu_timer, box_timer;
            connect(&menu_timer, &QTimer::timeout, [&] {
                auto* menu{qobject_cast<QMenu*>(QApplication::activePopupWidget())};
                if (!menu) return;
                // Stopped before trigger(), as the box runs its own event loop and a timer still
                // running would enter this callback again.
                menu_timer.stop();
                for (QAction* action : menu->actions()) {
                    if (action->text() == "L&ock unspent") action->trigger();
                }
                menu->close();
            });
            connect(&box_timer, &QTimer::timeout, [&] {
                auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
                if (!box) return;
                box_timer.stop();
                full_disk.reset(); // the wallet has answered; the picture may be written
                box_saved = SaveWindowPicture(box, m_dir, "coin-control-lock-failed");
                box->accept();
            });
            // Both must run before showMenu is called, since control comes back only after the
            // menu and the box have closed.
            menu_timer.start(20);
            box_timer.start(20);
            // The row has to be in view first, as its centre is where the menu is asked for.
            tree->scrollToItem(row);
            QMetaObject::invokeMethod(&dialog, "showMenu", Qt::DirectConnection,
                                      Q_ARG(QPoint, tree->visualItemRect(row).center()));
            // Covers the case where no box came and the failure is still on.
            full_disk.reset();
            QVERIFY(box_saved);
            // A locked coin's row would be disabled.
            QVERIFY(!row->isDisabled());
            save(&dialog, "coin-control-after-lock-failure");
        }

        {
            // No inputs are named, so the wallet picks them; the result is still unsigned, which
            // the first picture shows.
            const UniValue created{fixture.rpc("walletcreatefundedpsbt",
                                               {"[]", "[{\"" + fixture.newAddress("payer") + "\":2.5}]"}, "pictures")};
            PartiallySignedTransaction psbt;
            std::string error;
            QVERIFY(ParsePSBTBase64(psbt, created.find_member("psbt").get_str(), error));
            PSBTOperationsDialog dialog{nullptr, model.get(), fixture.client.get()};
            dialog.loadTransaction(psbt);
            dialog.show();
            save(&dialog, "psbt-dialog");
            dialog.findChild<QPushButton*>("signTransactionButton")->click();
            save(&dialog, "psbt-dialog-signed");
        }

        {
            SignVerifyMessageDialog dialog{fixture.style.get(), nullptr};
            dialog.attachWalletModel(model.get());
            dialog.openSignTab(true);
            save(&dialog, "sign-message-empty");
            dialog.presetSignAddress(QString::fromStdString(legacy));
            dialog.findChild<QPlainTextEdit*>("messageIn_SM")->setPlainText("I, the owner of this address, agree.");
            dialog.findChild<QPushButton*>("signMessageButton_SM")->click();
            save(&dialog, "sign-message");
            // The signature is carried from the sign tab to the verify tab, where address and
            // message must match the signed ones exactly.
            const QString signature{dialog.findChild<QLineEdit*>("signatureOut_SM")->text()};
            dialog.openVerifyTab(true);
            dialog.presetVerifyAddress(QString::fromStdString(legacy));
            dialog.findChild<QPlainTextEdit*>("messageIn_VM")->setPlainText("I, the owner of this address, agree.");
            dialog.findChild<QValidatedLineEdit*>("signatureIn_VM")->setText(signature);
            dialog.findChild<QPushButton*>("verifyMessageButton_VM")->click();
            save(&dialog, "verify-message");
        }
        // The model took over the wallet, so it is released before the node is stopped.
        model.reset();
        fixture.stop();
    }
};

QUENDAL_QT_TEST(GuiccScreenshotTests);
#include "guicc_screenshot_tests.moc"
