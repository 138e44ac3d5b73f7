/*
 * Drives a CreateWalletDialog through its child widgets, found by object name, and checks which
 * options can be combined and when the wallet can be created. The option test is table-driven:
 * each row gives a number of signers, a string of clicks and the box states expected afterwards.
 * Clicks are replayed one letter at a time by Click, then BoxStates turns the four boxes into a
 * string to compare. The other tests cover the name field and the name taken from a signer. Each
 * test case builds its own dialog and offers it signers before touching any widget, so no state
 * carries over.
 */
#include <qt/test/util.h>

#include <interfaces/node.h>
#include <qt/createwalletdialog.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {
class NamedSigner : public interfaces::ExternalSigner
{
public:
    explicit NamedSigner(std::string name) : m_name(std::move(name)) {}
    std::string signerName() override { return m_name; }

private:
    std::string m_name;
};

// The order is shared by the letters in Click, the groups in BoxStates and the digit positions
// read from the expected strings; change them together.
const char* const BOXES[]{"encrypt_wallet_checkbox", "disable_privkeys_checkbox", "blank_wallet_checkbox",
                          "external_signer_checkbox"};

//! Each box as two digits, enabled then checked: encrypt, privkeys, blank, signer.
QString BoxStates(const CreateWalletDialog& dialog)
{
    QStringList parts;
    for (const char* name : BOXES) {
        const auto* box = dialog.findChild<QCheckBox*>(name);
        parts << QString("%1%2").arg(box->isEnabled() ? 1 : 0).arg(box->isChecked() ? 1 : 0);
    }
    return parts.join(' ');
}

void Click(CreateWalletDialog& dialog, QChar which)
{
    // The position in "epbs" is the index into BOXES, so 'b' gives 2, the blank box. Any other
    // letter gives -1, which is outside the array.
    const auto i{QString("epbs").indexOf(which)};
    dialog.findChild<QCheckBox*>(BOXES[i])->click(); // does nothing on a disabled box
}
} // namespace

class CreateWalletDialogTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs this slot with the test of the same name by its _data suffix and runs that
    // test once per row.
    void optionsExcludeEachOther_data()
    {
        QTest::addColumn<int>("signers");
        QTest::addColumn<QString>("clicks");
        QTest::addColumn<QString>("expected");
        // Without signers the signer box is disabled and never checkable.
        QTest::newRow("fresh") << 0 << "" << "10 10 10 00";
        QTest::newRow("signer never checkable") << 0 << "s" << "10 10 10 00";
        QTest::newRow("encrypt locks privkeys") << 0 << "e" << "11 00 10 00";
        QTest::newRow("encrypt then privkeys impossible") << 0 << "ep" << "11 00 10 00";
        QTest::newRow("encrypt off again") << 0 << "ee" << "10 10 10 00";
        QTest::newRow("privkeys locks encrypt and blank") << 0 << "p" << "00 11 00 00";
        QTest::newRow("privkeys then encrypt impossible") << 0 << "pe" << "00 11 00 00";
        QTest::newRow("blank locks privkeys") << 0 << "b" << "10 00 11 00";
        QTest::newRow("blank off frees privkeys unchecked") << 0 << "bb" << "10 10 10 00";
        QTest::newRow("encrypt and blank together") << 0 << "eb" << "11 00 11 00";
        // An offered signer comes checked and implies disabled private keys.
        QTest::newRow("signer offered") << 1 << "" << "00 01 00 11";
        QTest::newRow("signer off frees all unchecked") << 1 << "s" << "10 10 10 10";
        // Unchecking the signer frees every box, then checking encrypt disables both privkeys and
        // signer: 10 10 10 10 becomes 11 00 10 00.
        QTest::newRow("signer off then encrypt locks signer") << 1 << "se" << "11 00 10 00";
        QTest::newRow("signer back on") << 1 << "ss" << "00 01 00 11";
        QTest::newRow("signer off, privkeys") << 1 << "sp" << "00 11 00 10";
    }
    void optionsExcludeEachOther()
    {
        QFETCH(int, signers);
        QFETCH(QString, clicks);
        QFETCH(QString, expected);
        CreateWalletDialog dialog{nullptr};
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> list;
        for (int i = 0; i < signers; ++i) list.push_back(std::make_unique<NamedSigner>("dev" + std::to_string(i)));
        dialog.offerSigners(list);
        for (QChar c : clicks) Click(dialog, c);
        QCOMPARE(BoxStates(dialog), expected);
        // Groups are three characters apart, so the checked digits sit at 1, 4, 7 and 10. This
        // confirms that the getters agree with the boxes.
        QCOMPARE(dialog.encryptChosen(), expected[1] == '1');
        QCOMPARE(dialog.disablePrivateKeysChosen(), expected[4] == '1');
        QCOMPARE(dialog.blankChosen(), expected[7] == '1');
        QCOMPARE(dialog.externalSignerChosen(), expected[10] == '1');
    }

    void createNeedsAName()
    {
        CreateWalletDialog dialog{nullptr};
        dialog.offerSigners({});
        auto* create = dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
        auto* name = dialog.findChild<QLineEdit*>("wallet_name_line_edit");
        QCOMPARE(create->text(), QString("Create"));
        QCOMPARE(dialog.windowTitle(), QString("Create Wallet"));
        QVERIFY(!create->isEnabled());
        // Text set by the program does not count as an edit.
        name->setText("set");
        QVERIFY(!create->isEnabled());
        // Without this the typed letter would join the earlier text and the name would not be just
        // "w".
        name->clear();
        QTest::keyClick(name, Qt::Key_W);
        QVERIFY(create->isEnabled());
        QCOMPARE(dialog.chosenWalletName(), QString("w"));
        QTest::keyClick(name, Qt::Key_Backspace);
        QVERIFY(!create->isEnabled());
    }

    void signerNamesTheWallet()
    {
        CreateWalletDialog dialog{nullptr};
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> list;
        list.push_back(std::make_unique<NamedSigner>("Ledger Nano"));
        list.push_back(std::make_unique<NamedSigner>("second"));
        dialog.offerSigners(list);
        // With two signers offered, the first one supplies the name, and Create is enabled without
        // any typing.
        QCOMPARE(dialog.chosenWalletName(), QString("Ledger Nano"));
        QVERIFY(dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->isEnabled());
    }
};

QUENDAL_QT_TEST(CreateWalletDialogTests);
#include "createwalletdialog_tests.moc"
