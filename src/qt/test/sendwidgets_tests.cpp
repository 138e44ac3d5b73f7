#include <qt/test/util.h>

#include <addresstype.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <qt/guiutil.h>
#include <qt/preparedtransaction.h>
#include <qt/quendaladdressvalidator.h>
#include <qt/quendalamountfield.h>
#include <qt/quendalunits.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <qt/sendconfirmationdialog.h>

#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>

namespace {
const QString TS{QChar(0x2009)};
constexpr const char* RED_EDIT{"QValidatedLineEdit { border: 3px solid #FF8080}"};
constexpr const char* RED_AMOUNT{"border: 3px solid #FF8080"};

AmountSpinBox* SpinOf(QuendalAmountField& field) { return field.findChild<AmountSpinBox*>(); }
QComboBox* SelectorOf(QuendalAmountField& field) { return field.findChild<QValueComboBox*>(); }
QLineEdit* EditOf(QuendalAmountField& field) { return SpinOf(field)->findChild<QLineEdit*>(); }
//! Editing ends when the focus leaves the field.
void LeaveField(QuendalAmountField& field)
{
    QFocusEvent focus_out{QEvent::FocusOut, Qt::TabFocusReason};
    QApplication::sendEvent(SpinOf(field), &focus_out);
}
} // namespace

/** The send page's input widgets: amount field, address fields, value
 *  combo box, and the prepared transaction they feed. */
class SendWidgetsTests : public QObject
{
    Q_OBJECT

    QString m_regtest;
    QString m_mainnet;

private Q_SLOTS:
    void initTestCase()
    {
        SelectChainParams(ChainKind::MAIN);
        m_mainnet = QString::fromStdString(FormatAddress(WitnessV0KeyHash{Blob160{}}));
        SelectChainParams(ChainKind::REGTEST);
        m_regtest = QString::fromStdString(FormatAddress(PKHash{Blob160{}}));
        QVERIFY(IsValidAddressString(m_regtest.toStdString()));
        QVERIFY(!IsValidAddressString(m_mainnet.toStdString()));
    }

    void amountTyping_data()
    {
        QTest::addColumn<int>("unit");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("finished");
        QTest::newRow("comma key is the period") << 0 << "1,5" << "1.5" << "1.50000000";
        QTest::newRow("groups on finishing") << 0 << "1234.5" << "1234.5" << "1" + TS + "234.50000000";
        QTest::newRow("blanks typed are ignored") << 0 << "1 2" << "1 2" << "12.00000000";
        QTest::newRow("ninth decimal refused") << 0 << "0.123456789" << "0.12345678" << "0.12345678";
        QTest::newRow("whole unit takes no decimal") << 3 << "12.3" << "12." << "12";
        QTest::newRow("above the maximum refused") << 0 << "21000001" << "2100000" << "2" + TS + "100" + TS + "000.00000000";
        QTest::newRow("lone minus reads as zero") << 0 << "-1" << "-" << "0.00000000";
        QTest::newRow("letters refused") << 0 << "1a2" << "12" << "12.00000000";
    }

    void amountTyping()
    {
        QFETCH(int, unit);
        QFETCH(QString, keys);
        QFETCH(QString, typed);
        QFETCH(QString, finished);
        QuendalAmountField field;
        field.selectUnit(static_cast<QuendalUnit>(unit));
        QSignalSpy changed(&field, &QuendalAmountField::valueChanged);
        QTest::keyClicks(SpinOf(field), keys);
        QCOMPARE(EditOf(field)->text(), typed);
        QVERIFY(changed.count() > 0);
        LeaveField(field);
        QCOMPARE(EditOf(field)->text(), finished);
        // The cursor stays inside whatever text is left.
        QVERIFY(EditOf(field)->cursorPosition() <= EditOf(field)->text().size());
    }

    void amountReading()
    {
        QuendalAmountField field;
        bool valid{true};
        QCOMPARE(field.amountValue(&valid), CAmount{0});
        QVERIFY(!valid);
        QVERIFY(!field.checkValue());
        QCOMPARE(SpinOf(field)->styleSheet(), QString{RED_AMOUNT});
        // Coming back into the field takes the border away.
        QEvent focus_in{QEvent::FocusIn};
        QApplication::sendEvent(SpinOf(field), &focus_in);
        QCOMPARE(SpinOf(field)->styleSheet(), QString{});

        // Empty allowed: leaving an empty field keeps it empty.
        LeaveField(field);
        QCOMPARE(EditOf(field)->text(), QString{});
        // Not allowed: it becomes the lowest amount.
        field.setEmptyAllowed(false);
        field.setLowestAmount(1000);
        LeaveField(field);
        QCOMPARE(EditOf(field)->text(), QString{"0.00001000"});
        QCOMPARE(field.amountValue(&valid), CAmount{1000});
        QVERIFY(valid && field.checkValue());
        QCOMPARE(SpinOf(field)->styleSheet(), QString{});

        // Setting shows the amount unclamped; only stepping and finishing clamp.
        field.setAmountValue(10);
        QCOMPARE(field.amountValue(), CAmount{10});
        SpinOf(field)->stepBy(-1);
        QCOMPARE(field.amountValue(), CAmount{1000});
        // The lowest amount reaches the placeholder at the next unit change only.
        QCOMPARE(EditOf(field)->placeholderText(), QString{"0.00000000"});
        field.selectUnit(QuendalUnit::VKP);
        QCOMPARE(EditOf(field)->placeholderText(), "1" + TS + "000");
    }

    void amountStepping_data()
    {
        QTest::addColumn<int>("unit");
        QTest::addColumn<qlonglong>("start"); // -1: empty field
        QTest::addColumn<int>("steps");
        QTest::addColumn<QString>("expected");
        QTest::newRow("up from empty") << 0 << -1LL << 1 << "0.00100000";
        QTest::newRow("up from empty in the smallest unit") << 3 << -1LL << 1 << "100" + TS + "000";
        QTest::newRow("down stops at the lowest") << 0 << 50000LL << -1 << "0.00000000";
        QTest::newRow("up stops at the maximum") << 0 << qlonglong{QuendalUnits::MaxAmount() - 1} << 3
                                                 << "21" + TS + "000" + TS + "000.00000000";
        QTest::newRow("several steps") << 1 << 0LL << 5 << "5.00000";
    }

    void amountStepping()
    {
        QFETCH(int, unit);
        QFETCH(qlonglong, start);
        QFETCH(int, steps);
        QFETCH(QString, expected);
        QuendalAmountField field;
        field.selectUnit(static_cast<QuendalUnit>(unit));
        if (start >= 0) field.setAmountValue(start);
        QSignalSpy changed(&field, &QuendalAmountField::valueChanged);
        SpinOf(field)->stepBy(steps);
        QCOMPARE(EditOf(field)->text(), expected);
        QCOMPARE(changed.count(), 1);
    }

    void amountStepKeys()
    {
        // The up and down keys step only where stepEnabled allows.
        QuendalAmountField field;
        field.setAmountValue(QuendalUnits::MaxAmount());
        QTest::keyClick(SpinOf(field), Qt::Key_Up);
        QCOMPARE(field.amountValue(), QuendalUnits::MaxAmount());
        field.setAmountValue(0);
        QTest::keyClick(SpinOf(field), Qt::Key_Down);
        QCOMPARE(EditOf(field)->text(), QString{"0.00000000"});
        QTest::keyClick(SpinOf(field), Qt::Key_Up);
        QCOMPARE(field.amountValue(), CAmount{100000});
        EditOf(field)->setText("1.2.3");
        QTest::keyClick(SpinOf(field), Qt::Key_Up);
        QCOMPARE(EditOf(field)->text(), QString{"1.2.3"});
        EditOf(field)->setText("1");
        SpinOf(field)->setReadOnly(true);
        QTest::keyClick(SpinOf(field), Qt::Key_Up);
        QCOMPARE(EditOf(field)->text(), QString{"1"});
    }

    void amountUnitSwitch()
    {
        QuendalAmountField field;
        field.setAmountValue(100000000);
        QSignalSpy changed(&field, &QuendalAmountField::valueChanged);
        field.selectUnit(QuendalUnit::mQDX);
        QCOMPARE(EditOf(field)->text(), "1" + TS + "000.00000");
        QCOMPARE(field.amountValue(), CAmount{100000000});
        QCOMPARE(changed.count(), 1);
        QCOMPARE(SelectorOf(field)->toolTip(), QuendalUnits::UnitDescription(QuendalUnit::mQDX));
        // Selecting the unit already shown changes nothing.
        field.selectUnit(QuendalUnit::mQDX);
        QCOMPARE(changed.count(), 1);
        // An unreadable text is dropped by a unit change, without a signal.
        EditOf(field)->setText("1.2.3");
        field.selectUnit(QuendalUnit::QDX);
        QCOMPARE(EditOf(field)->text(), QString{});
        QCOMPARE(changed.count(), 1);
        QCOMPARE(EditOf(field)->placeholderText(), QString{"0.00000000"});
        // Clearing returns to the first unit and an empty text.
        field.selectUnit(QuendalUnit::VKP);
        field.setAmountValue(5);
        field.clearAmount();
        QCOMPARE(EditOf(field)->text(), QString{});
        QCOMPARE(SelectorOf(field)->currentIndex(), 0);
        QVERIFY(SpinOf(field)->minimumSizeHint().width() > 0);
    }

    void entryValidator_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("pos");
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("state");
        const int ok{QValidator::Acceptable};
        const int bad{QValidator::Invalid};
        QTest::newRow("empty") << "" << 0 << "" << int{QValidator::Intermediate};
        QTest::newRow("blanks around") << "  abc1 \t" << 8 << "abc1" << ok;
        QTest::newRow("zero width characters") << QString{"ab"} + QChar(0x200B) + "c" + QChar(0xFEFF) << 5 << "abc" << ok;
        QTest::newRow("only blanks") << QString{" "} + QChar(0x200B) << 2 << "" << ok;
        QTest::newRow("lower l, o and zero") << "lo0" << 3 << "lo0" << ok;
        QTest::newRow("upper I") << "abI" << 3 << "abI" << bad;
        QTest::newRow("upper O") << "Oab" << 1 << "Oab" << bad;
        QTest::newRow("hyphen") << "ab-c" << 3 << "ab-c" << bad;
        QTest::newRow("underscore") << "ab_c" << 3 << "ab_c" << bad;
        QTest::newRow("non-ASCII letter") << QString{"ab"} + QChar(0xE9) << 3 << QString{"ab"} + QChar(0xE9) << bad;
    }

    void entryValidator()
    {
        QFETCH(QString, input);
        QFETCH(int, pos);
        QFETCH(QString, output);
        QFETCH(int, state);
        QuendalAddressEntryValidator validator{nullptr};
        QCOMPARE(int{validator.validate(input, pos)}, state);
        QCOMPARE(input, output);
        QVERIFY(pos >= 0 && pos <= input.size());
    }

    void checkValidator()
    {
        QuendalAddressCheckValidator validator{nullptr};
        int pos{0};
        QString text{m_regtest};
        QCOMPARE(validator.validate(text, pos), QValidator::Acceptable);
        QCOMPARE(text, m_regtest);
        for (QString other : {m_mainnet, QString{}, m_regtest.chopped(1)}) {
            QCOMPARE(validator.validate(other, pos), QValidator::Invalid);
        }
    }

    void addressField()
    {
        QWidget parent;
        auto* edit{new QValidatedLineEdit(&parent)};
        GUIUtil::SetupAddressEntry(edit, &parent);
        QCOMPARE(parent.focusProxy(), edit);
        QVERIFY(edit->placeholderText().startsWith("Enter a Quendal address (e.g. "));
        QSignalSpy changes(edit, &QValidatedLineEdit::validationDidChange);

        // Another network's address takes every keystroke but is not accepted.
        edit->setText(m_mainnet);
        QCOMPARE(edit->styleSheet(), QString{RED_EDIT});
        QCOMPARE(changes.count(), 1);
        QVERIFY(!edit->isAcceptable());
        // Any change of the text, and focus, take the border away.
        edit->end(false);
        edit->backspace();
        QCOMPARE(edit->styleSheet(), QString{});
        edit->setText(m_mainnet);
        QFocusEvent focus_in{QEvent::FocusIn};
        QApplication::sendEvent(edit, &focus_in);
        QCOMPARE(edit->styleSheet(), QString{});
        QFocusEvent focus_out{QEvent::FocusOut};
        QApplication::sendEvent(edit, &focus_out);
        QCOMPARE(edit->styleSheet(), QString{RED_EDIT});

        // Disabled shows valid and says what the text is; enabling checks again.
        edit->setEnabled(false);
        QCOMPARE(edit->styleSheet(), QString{});
        QVERIFY(edit->isAcceptable()); // shown valid while disabled
        edit->setEnabled(true);
        QCOMPARE(edit->styleSheet(), QString{RED_EDIT});

        // Pasted with blanks and zero-width characters, the address comes out clean.
        edit->clearInput();
        QCOMPARE(edit->styleSheet(), QString{});
        QApplication::clipboard()->setText("  " + m_regtest.left(5) + QChar(0x200B) + m_regtest.mid(5) + " ");
        edit->paste();
        QCOMPARE(edit->text(), m_regtest);
        QVERIFY(edit->isAcceptable());
        edit->setText(" " + m_regtest + " ");
        QCOMPARE(edit->text(), m_regtest);
        QCOMPARE(edit->styleSheet(), QString{});
        edit->setText("");
        QCOMPARE(edit->styleSheet(), QString{});
        // Typing refuses what no address holds.
        QTest::keyClicks(edit, "aI-O_b");
        QCOMPARE(edit->text(), QString{"ab"});
    }

    void valueComboBox()
    {
        QValueComboBox box;
        box.addItem("one", 1);
        box.addItem("two", QString{"Two"});
        QSignalSpy changed(&box, &QValueComboBox::valueChanged);
        box.selectValue(QString{"Two"});
        QCOMPARE(box.currentIndex(), 1);
        QCOMPARE(box.property("value"), QVariant{QString{"Two"}});
        QCOMPARE(changed.count(), 1);
        box.selectValue(QString{"two"}); // case-sensitive
        QCOMPARE(box.currentIndex(), -1);
        QVERIFY(!box.currentValue().isValid());
        box.setProperty("value", 1);
        QCOMPARE(box.currentValue(), QVariant{1});
        box.setRole(Qt::DisplayRole);
        QCOMPARE(box.currentValue(), QVariant{QString{"one"}});
    }

    void confirmationButtons_data()
    {
        QTest::addColumn<bool>("send_permitted");
        QTest::addColumn<bool>("offer_unsigned");
        QTest::addColumn<bool>("has_save");
        QTest::newRow("send only") << true << false << false;
        QTest::newRow("send or unsigned") << true << true << true;
        QTest::newRow("no send permission always offers unsigned") << false << false << true;
    }

    void confirmationButtons()
    {
        QFETCH(bool, send_permitted);
        QFETCH(bool, offer_unsigned);
        QFETCH(bool, has_save);
        SendConfirmationDialog box{"t", "q", "", "", 2, send_permitted, offer_unsigned};
        QAbstractButton* yes{box.button(QMessageBox::Yes)};
        QAbstractButton* save{box.button(QMessageBox::Save)};
        QCOMPARE(save != nullptr, has_save);
        QCOMPARE(box.defaultButton(), box.button(QMessageBox::Cancel));
        QStringList yes_seen, save_seen;
        auto look = [&] {
            yes_seen << yes->text() + (yes->isEnabled() ? "+" : "-");
            if (save) save_seen << save->text() + (save->isEnabled() ? "+" : "-");
        };
        QTimer::singleShot(200, &box, look);
        QTimer::singleShot(1200, &box, look);
        QTimer::singleShot(2300, &box, look);
        QTimer::singleShot(2400, &box, [&] { box.button(QMessageBox::Cancel)->click(); });
        QCOMPARE(box.exec(), int{QMessageBox::Cancel});
        if (send_permitted) {
            QCOMPARE(yes_seen, (QStringList{"Send (2)-", "Send (1)-", "Send+"}));
        } else {
            QCOMPARE(yes_seen, (QStringList{"Send-", "Send-", "Send-"}));
        }
        if (save) QCOMPARE(save_seen, (QStringList{"Create Unsigned (2)-", "Create Unsigned (1)-", "Create Unsigned+"}));
    }

    void confirmationEnterCancels()
    {
        // Enter before the countdown ends answers with the default: Cancel.
        SendConfirmationDialog box{"t", "q", "", "", 3, true, true};
        QTimer::singleShot(100, &box, [&] { QTest::keyClick(&box, Qt::Key_Return); });
        QCOMPARE(box.exec(), int{QMessageBox::Cancel});
        // A countdown of 0 starts ready; the first tick stops the timer.
        SendConfirmationDialog ready{"t", "q", "", "", 0, true, false};
        QVERIFY(ready.button(QMessageBox::Yes)->isEnabled());
        QCOMPARE(ready.button(QMessageBox::Yes)->text(), QString{"Send"});
        QTimer::singleShot(1300, &ready, [&] { ready.button(QMessageBox::Yes)->click(); });
        QCOMPARE(ready.exec(), int{QMessageBox::Yes});
    }

    void preparedTransaction_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<QList<qlonglong>>("expected");
        // Outputs hold 10, 20, 30 base units; two recipients.
        QTest::newRow("no change") << -1 << QList<qlonglong>{10, 20};
        QTest::newRow("change first") << 0 << QList<qlonglong>{20, 30};
        QTest::newRow("change between") << 1 << QList<qlonglong>{10, 30};
        QTest::newRow("change last") << 2 << QList<qlonglong>{10, 20};
    }

    void preparedTransaction()
    {
        QFETCH(int, change);
        QFETCH(QList<qlonglong>, expected);
        SendCoinsRecipient a{m_regtest, "a", 100000000, ""};
        SendCoinsRecipient b{m_regtest, "b", 200000000, ""};
        PreparedTransaction prepared{{a, b}};
        QCOMPARE(prepared.totalAmount(), CAmount{300000000});
        QCOMPARE(prepared.virtualSize(), int64_t{0});
        QCOMPARE(prepared.fee(), CAmount{0});
        CMutableTransaction mtx;
        for (CAmount v : {10, 20, 30}) mtx.vout.emplace_back(v, CScript{});
        prepared.transaction() = MakeTransactionRef(mtx);
        prepared.setFee(7);
        prepared.takeAmountsFromOutputs(change);
        const QList<SendCoinsRecipient> rcps{prepared.recipients()};
        QCOMPARE(rcps.size(), 2);
        QCOMPARE(qlonglong{rcps[0].amount}, expected[0]);
        QCOMPARE(qlonglong{rcps[1].amount}, expected[1]);
        QCOMPARE(rcps[1].label, QString{"b"});
        QCOMPARE(prepared.fee(), CAmount{7});
        // Without witness data the virtual size is the serialized size.
        QCOMPARE(prepared.virtualSize(), int64_t(GetSerializeSize(TX_WITH_WITNESS(*prepared.transaction()))));
    }
};

QUENDAL_QT_TEST(SendWidgetsTests);
#include "sendwidgets_tests.moc"
