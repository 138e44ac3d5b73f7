/*
 * Drives the dialog that signs and verifies messages through its child widgets and compares the
 * outcome with the node's own signmessage and verifymessage calls. initTestCase starts one node
 * with a wallet that signs and a second one that supplies a foreign address; the tests share these
 * addresses and, where they need a signing wallet, the first wallet's model, while each makes a
 * dialog of its own. Sign and Verify fill in a tab and press its button, and SignTab reads back
 * what the signing tab then shows. The data-driven tests cover the refusals, the others unlocking,
 * selecting, clearing and the address picker.
 */
#include <qt/test/walletutil.h>

#include <addresstype.h>
#include <key_io.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/signverifymessagedialog.h>
#include <qt/walletmodel.h>
#include <wallet/walletconstants.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <cstdint>
#include <vector>

namespace {
const QString RED{"QLabel { color: red; }"};
const QString GREEN{"QLabel { color: green; }"};
const QString MARKED{"QValidatedLineEdit { border: 3px solid #FF8080}"};
const QString INVALID{"The entered address is invalid. Please check the address and try again."};
const QString NOT_KEY_HASH{"The entered address does not refer to a legacy (P2PKH) key. Message signing for SegWit and "
                           "other non-P2PKH address types is not supported in this version of Zolta Core. Please check "
                           "the address and try again."};

// Finds a child by object name and type. The result is null when either does not match, and
// callers use it at once, so the names have to be those of the dialog.
template <typename T>
T* Child(const QWidget& dialog, const char* name)
{
    return dialog.findChild<T*>(name);
}

struct Fields {
    QString status;
    QString style;
    QString signature;
    // True only for the exact MARKED style; a refusal does not always bring it, as
    // signingResults_data shows.
    bool address_marked;
};

Fields SignTab(const SignVerifyMessageDialog& d)
{
    return {Child<QLabel>(d, "statusLabel_SM")->text(), Child<QLabel>(d, "statusLabel_SM")->styleSheet(),
            Child<QLineEdit>(d, "signatureOut_SM")->text(),
            Child<QValidatedLineEdit>(d, "addressIn_SM")->styleSheet() == MARKED};
}

// Runs one signing attempt. click() calls the button's slots before it returns, so the signature
// field is read with the outcome already in it; a refused attempt gives an empty string.
QString Sign(SignVerifyMessageDialog& d, const QString& address, const QString& message)
{
    d.presetSignAddress(address);
    Child<QPlainTextEdit>(d, "messageIn_SM")->setPlainText(message);
    Child<QPushButton>(d, "signMessageButton_SM")->click();
    return Child<QLineEdit>(d, "signatureOut_SM")->text();
}

// Fills all three inputs before the click, since the signature is checked against the address and
// the message together. The outcome is left in the dialog for the caller to read.
void Verify(SignVerifyMessageDialog& d, const QString& address, const QString& signature, const QString& message)
{
    Child<QValidatedLineEdit>(d, "addressIn_VM")->setText(address);
    Child<QValidatedLineEdit>(d, "signatureIn_VM")->setText(signature);
    Child<QPlainTextEdit>(d, "messageIn_VM")->setPlainText(message);
    Child<QPushButton>(d, "verifyMessageButton_VM")->click();
}
} // namespace

class SignVerifyMessageTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;
    std::unique_ptr<WalletModel> m_model;
    QString m_legacy;
    QString m_other_legacy;
    QString m_bech32;
    QString m_taproot;

    QString NewAddress(const char* wallet, const char* type, const char* label = "")
    {
        return QString::fromStdString(m_fixture.rpc("getnewaddress", {label, type}, wallet).get_str());
    }

private Q_SLOTS:
    // Runs once before the other slots, the _data ones included, so the rows built there can use
    // the addresses filled in here.
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        auto wallet{m_fixture.createWallet("signer")};
        QVERIFY(wallet);
        QVERIFY(m_fixture.createWallet("stranger"));
        m_legacy = NewAddress("signer", "legacy", "mine");
        m_bech32 = NewAddress("signer", "bech32", "segwit");
        m_taproot = NewAddress("signer", "bech32m");
        m_other_legacy = NewAddress("stranger", "legacy");
        // The move leaves the local pointer empty, which is why this comes last; the RPC calls
        // above go by wallet name.
        m_model = m_fixture.makeModel(std::move(wallet));
    }

    void cleanupTestCase()
    {
        // The model holds a wallet of the running node, so it goes first.
        m_model.reset();
        m_fixture.stop();
    }

    void signatureFromTheDialogPassesVerifymessage()
    {
        SignVerifyMessageDialog dialog{m_fixture.style.get(), nullptr};
        dialog.attachWalletModel(m_model.get());
        // Line breaks, trailing blanks and non-ASCII text are signed exactly as shown.
        const QString message{QString::fromUtf8("Pay Zoë 5 coins.\nSigned  \n\n")};
        // The signature is made through the widgets, so the text has to survive the message box
        // unchanged: two blanks after Signed and two line feeds at the end.
        const QString signature{Sign(dialog, m_legacy, message)};
        const Fields shown{SignTab(dialog)};
        QCOMPARE(shown.status, QString("<nobr>Message signed.</nobr>"));
        QCOMPARE(shown.style, GREEN);
        QVERIFY(!signature.isEmpty());
        QVERIFY(m_fixture.rpc("verifymessage", {m_legacy.toStdString(), signature.toStdString(), message.toStdString()})
                    .as_bool());
        // The counter-check differs only in the two blanks after Signed. Were they trimmed before
        // signing, this call would pass and the one above would fail.
        QVERIFY(!m_fixture.rpc("verifymessage", {m_legacy.toStdString(), signature.toStdString(), "Pay Zoë 5 coins.\nSigned\n\n"})
                     .as_bool());

        dialog.findChild<QPushButton*>("copySignatureButton_SM")->click();
        QCOMPARE(QApplication::clipboard()->text(), signature);
    }

    void signmessageSignatureVerifiesInTheDialog()
    {
        const std::string message{"an agreement"};
        const std::string signature{m_fixture.rpc("signmessage", {m_legacy.toStdString(), message}, "signer").get_str()};
        // Verifying needs no wallet.
        SignVerifyMessageDialog dialog{m_fixture.style.get(), nullptr};
        dialog.openVerifyTab(false);
        Verify(dialog, m_legacy, QString::fromStdString(signature), QString::fromStdString(message));
        QCOMPARE(Child<QLabel>(dialog, "statusLabel_VM")->text(), QString("<nobr>Message verified.</nobr>"));
        QCOMPARE(Child<QLabel>(dialog, "statusLabel_VM")->styleSheet(), GREEN);
    }

    void signingResults_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("marked");
        QTest::newRow("empty address") << "" << INVALID << false;
        QTest::newRow("segwit address of the wallet") << m_bech32 << NOT_KEY_HASH << true;
        QTest::newRow("taproot address of the wallet") << m_taproot << NOT_KEY_HASH << true;
        // The address itself is acceptable here, only its key is missing, so the field stays
        // unmarked.
        QTest::newRow("another wallet's address")
            << m_other_legacy << "<nobr>Private key for the entered address is not available.</nobr>" << false;
    }
    void signingResults()
    {
        QFETCH(QString, address);
        QFETCH(QString, status);
        QFETCH(bool, marked);
        SignVerifyMessageDialog dialog{m_fixture.style.get(), nullptr};
        dialog.attachWalletModel(m_model.get());
        Sign(dialog, address, "text");
        const Fields shown{SignTab(dialog)};
        QCOMPARE(shown.status, status);
        QCOMPARE(shown.style, RED);
        QCOMPARE(shown.signature, QString());
        QCOMPARE(shown.address_marked, marked);
    }

    // Rows start from a good triple, the legacy address with a real signature over the text exact,
    // and spoil one part each. The marked column names the field that should be marked, or is
    // empty when none should.
    void verifyingResults_data()
    {
        const std::string sig{m_fixture.rpc("signmessage", {m_legacy.toStdString(), "exact"}, "signer").get_str()};
        const QString signature{QString::fromStdString(sig)};
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("marked");
        QTest::newRow("address does not decode") << "" << signature << "exact" << INVALID << "";
        QTest::newRow("not a key hash") << m_bech32 << signature << "exact" << NOT_KEY_HASH << "addressIn_VM";
        // The blank and the exclamation mark are outside the base64 alphabet, so decoding already
        // fails.
        QTest::newRow("signature not base64")
            << m_legacy << "not base64!" << "exact"
            << "The signature could not be decoded. Please check the signature and try again." << "signatureIn_VM";
        // AAAA is proper base64 for three zero bytes, so it passes decoding and is refused
        // afterwards, as far too short for a signature.
        QTest::newRow("base64 of the wrong length")
            << m_legacy << "AAAA" << "exact"
            << "The signature did not match the message digest. Please check the signature and try again."
            << "signatureIn_VM";
        // One trailing blank makes it another message. All inputs are well formed, so the check
        // fails without marking a field.
        QTest::newRow("another message") << m_legacy << signature << "exact "
                                         << "<nobr>Message verification failed.</nobr>" << "";
        QTest::newRow("another address") << m_other_legacy << signature << "exact"
                                         << "<nobr>Message verification failed.</nobr>" << "";
    }
    void verifyingResults()
    {
        QFETCH(QString, address);
        QFETCH(QString, signature);
        QFETCH(QString, message);
        QFETCH(QString, status);
        QFETCH(QString, marked);
        SignVerifyMessageDialog dialog{m_fixture.style.get(), nullptr};
        dialog.openVerifyTab(false);
        Verify(dialog, address, signature, message);
        QCOMPARE(Child<QLabel>(dialog, "statusLabel_VM")->text(), status);
        QCOMPARE(Child<QLabel>(dialog, "statusLabel_VM")->styleSheet(), RED);
        // Compares both fields with the one name in the row: for addressIn_VM the first must be
        // marked and the second not; for an empty name neither may be.
        for (const char* field : {"addressIn_VM", "signatureIn_VM"}) {
            QCOMPARE(Child<QValidatedLineEdit>(dialog, field)->styleSheet() == MARKED, marked == field);
        }
        // Clearing the tab empties every field and removes the marks.
        Child<QPushButton>(dialog, "clearButton_VM")->click();
        for (const char* field : {"addressIn_VM", "signatureIn_VM"}) {
            QCOMPARE(Child<QValidatedLineEdit>(dialog, field)->text(), QString());
            QCOMPARE(Child<QValidatedLineEdit>(dialog, field)->styleSheet(), QString());
        }
        QCOMPARE(Child<QLabel>(dialog, "statusLabel_VM")->text(), QString());
    }

    void cancelledUnlockSignsNothing()
    {
        auto locked{m_fixture.createWallet("locked", SecureText{"correct horse"})};
        QVERIFY(locked);
        const QString address{NewAddress("locked", "legacy")};
        auto model{m_fixture.makeModel(std::move(locked))};
        QVERIFY(model->walletInterface().isWalletLocked());
        // Counts the unlock requests of both models in this test, so the value 1 expected again at
        // the end means the second model asked for nothing.
        int asked{0};
        // Nobody answers, as when the passphrase dialog is cancelled.
        connect(model.get(), &WalletModel::requireUnlock, this, [&] { ++asked; });
        SignVerifyMessageDialog dialog{m_fixture.style.get(), nullptr};
        dialog.attachWalletModel(model.get());
        Sign(dialog, address, "text");
        QCOMPARE(asked, 1);
        const Fields shown{SignTab(dialog)};
        QCOMPARE(shown.status, QString("Wallet unlock was cancelled."));
        QCOMPARE(shown.style, RED);
        QCOMPARE(shown.signature, QString());
        QVERIFY(model->walletInterface().isWalletLocked());

        // A wallet without private keys is usable at once: nothing to unlock, nothing to sign with.
        auto watch{m_fixture.createWallet("watch", {}, wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
        QVERIFY(watch);
        auto watch_model{m_fixture.makeModel(std::move(watch))};
        connect(watch_model.get(), &WalletModel::requireUnlock, this, [&] { ++asked; });
        dialog.attachWalletModel(watch_model.get());
        Sign(dialog, m_legacy, "text");
        QCOMPARE(asked, 1);
        QCOMPARE(SignTab(dialog).status, QString("<nobr>Private key for the entered address is not available.</nobr>"));
    }

    void clickingTheSignatureSelectsIt()
    {
        SignVerifyMessageDialog dialog{m_fixture.style.get(), nullptr};
        dialog.attachWalletModel(m_model.get());
        dialog.show();
        const QString signature{Sign(dialog, m_legacy, "select me")};
        QVERIFY(!SignTab(dialog).status.isEmpty());
        auto* out = Child<QLineEdit>(dialog, "signatureOut_SM");
        // Half the height keeps the click inside the field whatever the font size; a plain click
        // has to select the whole signature, not just place the cursor.
        QTest::mouseClick(out, Qt::LeftButton, {}, QPoint(5, out->height() / 2));
        QCOMPARE(out->selectedText(), signature);
        QCOMPARE(SignTab(dialog).status, QString());

        Child<QPushButton>(dialog, "clearButton_SM")->click();
        QCOMPARE(SignTab(dialog).signature, QString());
        QCOMPARE(Child<QValidatedLineEdit>(dialog, "addressIn_SM")->text(), QString());
        QCOMPARE(Child<QPlainTextEdit>(dialog, "messageIn_SM")->toPlainText(), QString());
    }

    // Both address fields show an example of the kind that signs, and the
    // signature's label keeps a gap to its field.
    void fieldsShowTheKindThatSigns()
    {
        SignVerifyMessageDialog dialog{m_fixture.style.get(), nullptr};
        dialog.attachWalletModel(m_model.get());
        dialog.resize(700, 380);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // A legacy address of this network starts with one of the letters
        // between those of the lowest and the highest key hash.
        const auto first{[](uint8_t byte) {
            const std::vector<uint8_t> hash(20, byte);
            return QString::fromStdString(FormatAddress(PKHash{Blob160{hash}})).at(0);
        }};
        for (const char* name : {"addressIn_SM", "addressIn_VM"}) {
            const QString placeholder{Child<QValidatedLineEdit>(dialog, name)->placeholderText()};
            QCOMPARE(placeholder, "Enter a Quendal address (e.g. " + GUIUtil::PlaceholderLegacyAddress() + ")");
            // Skips the five characters of "e.g. " to reach the first one of the example. The
            // comparison above ensures they are there.
            const QChar example{placeholder.at(placeholder.indexOf("e.g. ") + 5)};
            // Base58 letters rise in the order of their character codes, so comparing characters
            // compares the leading digits of the addresses.
            QVERIFY2(example >= first(0x00) && example <= first(0xff), qPrintable(placeholder));
        }
        auto* label{Child<QLabel>(dialog, "signatureLabel_SM")};
        auto* field{Child<QLineEdit>(dialog, "signatureOut_SM")};
        // The right end of the drawn text, not of the label widget, which may be wider: widget
        // position, plus the inset of its contents, plus the text width in the label's font.
        const int text_end{label->x() + label->contentsRect().x() + label->fontMetrics().horizontalAdvance(label->text())};
        QVERIFY2(field->x() - text_end >= 4, qPrintable(QString::number(field->x() - text_end)));
    }

    void signingPickerListsOnlyKeyHashAddresses()
    {
        SignVerifyMessageDialog dialog{m_fixture.style.get(), nullptr};
        dialog.attachWalletModel(m_model.get());
        AddressTableModel* main_table{m_model->addressTableModel()};
        QStringList listed;
        // The click further down opens a modal page and returns only when that closes, so the code
        // that works on the page is queued first and runs inside the page's event loop.
        QTimer::singleShot(50, [&] {
            auto* page = qobject_cast<AddressBookPage*>(QApplication::activeModalWidget());
            if (!page) return;
            auto* view = page->findChild<QTableView*>("tableView");
            for (int r = 0; r < view->model()->rowCount(); ++r) {
                listed << view->model()->index(r, AddressTableModel::AddressCol).data(Qt::EditRole).toString();
            }
            view->selectRow(0);
            page->accept();
        });
        Child<QPushButton>(dialog, "addressBookButton_SM")->click();
        // The signer wallet also has a bech32 and a taproot address, which must be left out. The
        // list has one entry only while no other test makes a legacy address in that wallet.
        QCOMPARE(listed, QStringList{m_legacy});
        QCOMPARE(Child<QValidatedLineEdit>(dialog, "addressIn_SM")->text(), m_legacy);
        // The main address book keeps every kind.
        QCOMPARE(m_model->addressTableModel(), main_table);
        QVERIFY(m_model->keyHashAddressTableModel());
    }
};

QUENDAL_QT_TEST(SignVerifyMessageTests);
#include "signverifymessagedialog_tests.moc"
