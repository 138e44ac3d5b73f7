/*
 * Checks how QuendalUnits writes amounts as text and reads them back, and how it serves as a list
 * model and as a stream value. Qt Test calls a slot named with _data first to fill a table, then
 * runs the slot of the same name once per row, where QFETCH reads the columns by name. Amounts are
 * integers of the smallest unit, so one integer reads differently in each unit: 123 is 1.23 bits
 * but 123 vkp.
 */
#include <qt/test/util.h>

#include <qt/quendalunits.h>

#include <QTest>

#include <limits>

namespace {
// The thin space expected between groups of three digits; parseAmount_data also feeds it back as
// input.
const QString TS{QChar(0x2009)};
using Unit = QuendalUnit;
using G = QuendalUnits::DigitGrouping;
} // namespace

class QuendalUnitsTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void formatAmount_data()
    {
        // Column types must match the streamed values exactly, hence the LL suffixes and the casts
        // of the enums to int.
        QTest::addColumn<int>("unit");
        QTest::addColumn<qlonglong>("amount");
        QTest::addColumn<bool>("plus");
        QTest::addColumn<int>("grouping");
        QTest::addColumn<bool>("justify");
        QTest::addColumn<QString>("expected");
        const int above{static_cast<int>(G::AboveFourDigits)};
        const int always{static_cast<int>(G::Always)};
        QTest::newRow("zero") << 0 << 0LL << false << above << false << "0.00000000";
        // Zero takes no sign even when a plus is asked for.
        QTest::newRow("zero never signed") << 0 << 0LL << true << above << false << "0.00000000";
        QTest::newRow("negative") << 0 << -150000000LL << false << above << false << "-1.50000000";
        QTest::newRow("plus") << 0 << 150000000LL << true << above << false << "+1.50000000";
        QTest::newRow("four digits stay whole") << 3 << 1234LL << false << above << false << "1234";
        QTest::newRow("always groups four") << 3 << 1234LL << false << always << false << "1" + TS + "234";
        QTest::newRow("seven digits") << 3 << 1234567LL << false << above << false
                                      << "1" + TS + "234" + TS + "567";
        // The whole part is padded to eight digit places in groups of 2, 3 and 3: seven blanks and
        // the digit 1, with both separators kept, ten characters in all.
        QTest::newRow("justified groups fill") << 0 << 100000000LL << false << above << true
                                               << "  " + TS + "   " + TS + "  1.00000000";
        QTest::newRow("bits") << 2 << 123LL << false << above << false << "1.23";
        // The lowest 64-bit value has no positive counterpart, so a formatter that simply negated
        // it would overflow.
        QTest::newRow("lowest amount")
            << 3 << std::numeric_limits<qlonglong>::min() << false << static_cast<int>(G::Never) << false
            << "-9223372036854775808";
        QTest::newRow("lowest amount in base unit")
            << 0 << std::numeric_limits<qlonglong>::min() << false << static_cast<int>(G::Never) << false
            << "-92233720368.54775808";
    }
    void formatAmount()
    {
        QFETCH(int, unit);
        QFETCH(qlonglong, amount);
        QFETCH(bool, plus);
        QFETCH(int, grouping);
        QFETCH(bool, justify);
        QFETCH(QString, expected);
        QCOMPARE(QuendalUnits::FormatAmount(static_cast<Unit>(unit), amount, plus, static_cast<G>(grouping), justify),
                 expected);
    }

    void formatVariants()
    {
        QCOMPARE(QuendalUnits::FormatAmountWithUnit(Unit::uQDX, 123), QString("1.23 bits"));
        QCOMPARE(QuendalUnits::FormatAmountWithUnit(Unit::VKP, 5), QString("5 vkp"));
        // Unmasked this would read 1.23456789; each digit becomes # while the padding stays as in
        // the justified row above.
        const QString masked{QuendalUnits::FormatAmountMasked(Unit::QDX, 123456789, G::AboveFourDigits, true)};
        QCOMPARE(masked, "  " + TS + "   " + TS + "  #.######## ZLTA");
        QVERIFY(!masked.contains('1'));
        QCOMPARE(QuendalUnits::FormatAmountHtml(Unit::VKP, 12345),
                 QString("<span style='white-space: nowrap;'>12<span style='white-space: nowrap; font-size: 6pt'> "
                         "</span>345 vkp</span>"));
        // One base unit is 1000 of these, and here even four digits are grouped.
        QCOMPARE(QuendalUnits::UnitDescription(Unit::mQDX), "Milli-Zoltas (1 / 1" + TS + "000)");
        QCOMPARE(QuendalUnits::UnitName(Unit::uQDX), QString::fromUtf8("\u00b5ZLTA (bits)"));
    }

    void parseAmount_data()
    {
        // The value column counts only where ok is true; refused rows carry 0 as a filler.
        QTest::addColumn<int>("unit");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qlonglong>("value");
        QTest::newRow("spaces") << 0 << "1 234.5" << true << 123450000000LL;
        QTest::newRow("thin spaces") << 0 << "1" + TS + "234" << true << 123400000000LL;
        QTest::newRow("trailing point") << 0 << "1." << true << 100000000LL;
        QTest::newRow("leading point") << 0 << ".5" << true << 50000000LL;
        // A lone point reads as zero, whereas the empty text below is refused.
        QTest::newRow("lone point") << 0 << "." << true << 0LL;
        QTest::newRow("two points") << 0 << "1.2.3" << false << 0LL;
        QTest::newRow("nine decimals") << 0 << "0.123456789" << false << 0LL;
        QTest::newRow("negative") << 0 << "-1" << true << -100000000LL;
        QTest::newRow("fraction in vkp") << 3 << "1.5" << false << 0LL;
        // Eleven nines times 100000000 is 9999999999900000000, above the 64-bit limit of
        // 9223372036854775807; ten nines still fit.
        QTest::newRow("eleven nines") << 0 << "99999999999" << false << 0LL;
        QTest::newRow("ten nines") << 0 << "9999999999" << true << 999999999900000000LL;
        QTest::newRow("letters") << 0 << "1a" << false << 0LL;
        QTest::newRow("empty") << 0 << "" << false << 0LL;
    }
    void parseAmount()
    {
        QFETCH(int, unit);
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(qlonglong, value);
        // No row expects -7, so a parser that reports success without writing its result fails the
        // comparison.
        CAmount out{-7};
        QCOMPARE(QuendalUnits::ParseAmount(static_cast<Unit>(unit), text, &out), ok);
        if (ok) QCOMPARE(out, value);
        // A null result pointer must give the same verdict, for callers that just validate.
        QCOMPARE(QuendalUnits::ParseAmount(static_cast<Unit>(unit), text, nullptr), ok);
    }

    void listModel()
    {
        QuendalUnits model{nullptr};
        QCOMPARE(model.rowCount(), 4);
        QVERIFY(!model.data(model.index(4, 0), Qt::DisplayRole).isValid());
        QVERIFY(!model.data(model.index(-1, 0), Qt::DisplayRole).isValid());
        QCOMPARE(model.data(model.index(1, 0), Qt::EditRole).toString(), QString("mZLTA"));
        QCOMPARE(model.data(model.index(3, 0), QuendalUnits::UnitValueRole).value<Unit>(), Unit::VKP);
        QVERIFY(!model.data(model.index(0, 0), Qt::DecorationRole).isValid());
    }

    void streamForm()
    {
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            // A unit takes one byte in the stream, so the raw 9 is read back as a second unit.
            out << Unit::uQDX << static_cast<qint8>(9);
        }
        QCOMPARE(bytes.size(), 2);
        QDataStream in(bytes);
        Unit a, b;
        in >> a >> b;
        QCOMPARE(a, Unit::uQDX);
        QCOMPARE(b, Unit::QDX); // an unknown stored value falls back to the base unit
    }
};

QUENDAL_QT_TEST(QuendalUnitsTests);
#include "units_tests.moc"
