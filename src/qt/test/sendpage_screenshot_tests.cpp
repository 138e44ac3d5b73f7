// Pictures of the send page and its confirmation for a person to look at,
// taken on a real X server over a funded wallet; skipped elsewhere.
#include <qt/test/walletutil.h>

#include <addresstype.h>
#include <key_io.h>
#include <qt/optionsmodel.h>
#include <qt/quendalamountfield.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

class SendPageScreenshotTests : public ScreenshotTestBase
{
    Q_OBJECT

private Q_SLOTS:
    void sendPage()
    {
        WalletTestFixture fixture;
        QVERIFY(fixture.start());
        auto wallet{fixture.createWallet("pictures")};
        QVERIFY(wallet);
        auto model{fixture.makeModel(std::move(wallet))};
        fixture.fund("pictures");
        model->startPollBalance();
        QVERIFY(WaitFor([&] { return model->cachedBalances().trusted_total > 0; }));
        fixture.options->setData(fixture.options->index(OptionsModel::OptCoinControl), true);
        {
            SendCoinsDialog page{fixture.style.get()};
            page.attachWalletModel(model.get());
            page.resize(900, 640);
            page.show();
            page.addEntry();
            const QList<SendCoinsEntry*> rows{page.findChildren<SendCoinsEntry*>()};
            const char* amounts[]{"1.5", "0.25"};
            for (int i = 0; i < 2; ++i) {
                std::array<uint8_t, 20> bytes;
                bytes.fill(uint8_t(0x10 + i));
                rows[i]->findChild<QValidatedLineEdit*>("payTo")->setText(
                    QString::fromStdString(FormatAddress(WitnessV0KeyHash{Blob160{bytes}})));
                rows[i]->findChild<QLineEdit*>("addAsLabel")->setText(i == 0 ? "Rent" : "Coffee");
                rows[i]->findChild<QuendalAmountField*>("payAmount")->findChild<QLineEdit*>()->setText(amounts[i]);
            }
            page.findChild<QPushButton*>("buttonChooseFee")->click();
            QTest::qWait(500);
            save(&page, "send-page-two-recipients");

            QTimer::singleShot(1500, [this] {
                auto* box{qobject_cast<SendConfirmationDialog*>(QApplication::activeModalWidget())};
                if (!box) return;
                save(box, "send-confirmation");
                box->button(QMessageBox::Cancel)->click();
            });
            page.findChild<QPushButton*>("sendButton")->click();
        }
        model.reset();
        fixture.stop();
    }
};

QUENDAL_QT_TEST(SendPageScreenshotTests);
#include "sendpage_screenshot_tests.moc"
