// Pictures of the address book and of the receive page with a request
// dialog and its QR code, for a person to look at, taken on a real X
// server over a wallet with entries; skipped elsewhere.
#include <qt/test/addrtestutil.h>
#include <qt/test/walletutil.h>

#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

// The wallet, its model and the fixture live inside the single test, so nothing carries over
// between pictures except the book filled at the start.
class AddressReceiveScreenshotTests : public ScreenshotTestBase
{
    Q_OBJECT

private Q_SLOTS:
    void addressBookAndReceivePage()
    {
        WalletTestFixture fixture;
        QVERIFY(fixture.start());
        auto wallet{fixture.createWallet("pictures")};
        QVERIFY(wallet);
        auto model{fixture.makeModel(std::move(wallet))};
        AddressTableModel* table{model->addressTableModel()};
        // Each payee gets a different number, so no address repeats and createEntry has no
        // duplicate to refuse. The empty label puts an unlabelled row in the picture.
        const std::vector<std::pair<const char*, int>> payees{{"Rent", 1}, {"Coffee shop", 2}, {"", 3}, {"Alice", 4}};
        for (const auto& [label, fill] : payees) {
            QVERIFY(!table->createEntry(AddressTableModel::SendingTag, label, ForeignAddress(fill), OutputType::BECH32).isEmpty());
        }
        {
            AddressBookPage page(fixture.style.get(), AddressBookPage::Manager, AddressBookPage::SendingList);
            page.attachModel(table);
            page.show();
            page.findChild<QTableView*>("tableView")->selectRow(1);
            save(&page, "address-book-sending");
        }
        {
            ReceiveCoinsDialog page(fixture.style.get());
            page.attachWalletModel(model.get());
            page.resize(900, 520);
            page.show();
            // Both fields are filled again before each click, so neither request relies on what
            // the page leaves in them.
            for (const char* label : {"Invoice 41", "Invoice 42"}) {
                page.findChild<QLineEdit*>("reqLabel")->setText(label);
                page.findChild<QLineEdit*>("reqMessage")->setText("Thank you for your order");
                page.findChild<QPushButton*>("receiveButton")->click();
            }
            ReceiveRequestDialog* dialog{nullptr};
            // The dialogs are looked for among the top-level widgets. The last visible match wins,
            // so with two open either may be the one pictured.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* d = qobject_cast<ReceiveRequestDialog*>(w); d && d->isVisible()) dialog = d;
            }
            QVERIFY(dialog);
            save(&page, "receive-page-with-request");
            save(dialog, "receive-request-dialog");
            // The dialogs are closed before the page is pictured alone. topLevelWidgets() returns
            // a list by value, so closing widgets does not disturb the loop.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (qobject_cast<ReceiveRequestDialog*>(w)) w->close();
            }
            save(&page, "receive-page");
        }
        // The pages went out of scope above, so nothing here still shows the model when it goes,
        // and the model releases its wallet before the fixture stops.
        model.reset();
        fixture.stop();
    }
};

QUENDAL_QT_TEST(AddressReceiveScreenshotTests);
#include "addressreceive_screenshot_tests.moc"
