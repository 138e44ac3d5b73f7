/*
 * Converts amounts, held as integers of the smallest unit, to and from text in four display units,
 * and lists those units as a Qt model. Info supplies the names, factor and decimals of a unit to
 * the rest. The other formatting functions build on FormatAmount, while ParseAmount goes the
 * opposite way without floating point. The stream operators store a unit as one byte.
 */
#include <qt/quendalunits.h>

#include <QStringList>

#include <cassert>
#include <cstdint>

namespace {

constexpr QChar THIN_SP{0x2009};
constexpr int MAX_DIGITS_WHOLE{16};

// Keep factor equal to 10 to the power of decimals: FormatAmount splits the amount with one and
// pads the fraction with the other.
struct UnitInfo {
    const char16_t* name;
    const char16_t* symbol;
    const char16_t* description;
    qint64 factor;
    int decimals;
};

// The enumerator's value is the table index, so the rows must stay in the enumeration's order.
const UnitInfo& Info(QuendalUnit unit)
{
    static const UnitInfo table[]{
        {u"ZLTA", u"ZLTA", u"Zoltas", 100'000'000, 8},
        {u"mZLTA", u"mZLTA", u"Milli-Zoltas (1 / 1\u2009000)", 100'000, 5},
        {u"\u00b5ZLTA (bits)", u"bits", u"Micro-Zoltas (bits) (1 / 1\u2009000\u2009000)", 100, 2},
        {u"Wendrik (vkp)", u"vkp", u"Wendrik (vkp) (1 / 100\u2009000\u2009000)", 1, 0},
    };
    const auto i{static_cast<int>(unit)};
    assert(i >= 0 && i < 4);
    return table[i];
}

} // namespace

QuendalUnits::QuendalUnits(QObject* parent) : QAbstractListModel(parent), m_units(AllUnits()) {}

QList<QuendalUnit> QuendalUnits::AllUnits() { return {Unit::QDX, Unit::mQDX, Unit::uQDX, Unit::VKP}; }

QString QuendalUnits::UnitName(Unit unit) { return QString::fromUtf16(Info(unit).name); }
QString QuendalUnits::UnitSymbol(Unit unit) { return QString::fromUtf16(Info(unit).symbol); }
QString QuendalUnits::UnitDescription(Unit unit) { return QString::fromUtf16(Info(unit).description); }
qint64 QuendalUnits::UnitFactor(Unit unit) { return Info(unit).factor; }
int QuendalUnits::UnitDecimals(Unit unit) { return Info(unit).decimals; }

// Works in integers: with factor 100000000, the amount -50000000 gives whole 0 and fraction
// 50000000. The sign comes from the amount and not from the whole part, so the result is
// -0.50000000.
QString QuendalUnits::FormatAmount(Unit unit, CAmount amount, bool plus_sign, DigitGrouping grouping, bool justify)
{
    const auto factor{static_cast<uint64_t>(UnitFactor(unit))};
    const int decimals{UnitDecimals(unit)};
    // Unsigned negation: the lowest amount has no signed magnitude.
    const uint64_t magnitude{amount < 0 ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount)};
    QString whole{QString::number(magnitude / factor)};
    // Pads before grouping, so the padding is grouped as well and numbers keep one width. With 8
    // decimals the whole part gets 16 - 8 = 8 places.
    if (justify) whole = whole.rightJustified(MAX_DIGITS_WHOLE - decimals, ' ');
    const qsizetype n{whole.size()};
    // Without padding, 1234 stays in one piece under AboveFourDigits but is split after the 1
    // under Always.
    if (n > 3 && (grouping == DigitGrouping::Always || (grouping == DigitGrouping::AboveFourDigits && n > 4))) {
        for (qsizetype pos = n - 3; pos > 0; pos -= 3) whole.insert(pos, THIN_SP);
    }
    if (amount < 0) {
        whole.insert(0, '-');
    } else if (plus_sign && amount > 0) {
        whole.insert(0, '+');
    }
    if (decimals == 0) return whole;
    const QString fraction{QString::number(magnitude % factor).rightJustified(decimals, '0')};
    return whole + "." + fraction;
}

QString QuendalUnits::FormatAmountWithUnit(Unit unit, CAmount amount, bool plus_sign, DigitGrouping grouping)
{
    return FormatAmount(unit, amount, plus_sign, grouping, false) + " " + UnitSymbol(unit);
}

QString QuendalUnits::FormatAmountHtml(Unit unit, CAmount amount, bool plus_sign, DigitGrouping grouping)
{
    QString text{FormatAmountWithUnit(unit, amount, plus_sign, grouping)};
    text.replace(THIN_SP, "<span style='white-space: nowrap; font-size: 6pt'> </span>");
    return QString("<span style='white-space: nowrap;'>%1</span>").arg(text);
}

// Masking formats zero and not the real amount, so the row of # signs does not depend on it.
QString QuendalUnits::FormatAmountMasked(Unit unit, CAmount amount, DigitGrouping grouping, bool masked)
{
    assert(amount >= 0);
    QString number{FormatAmount(unit, masked ? 0 : amount, false, grouping, true)};
    if (masked) number.replace('0', '#');
    return number + " " + UnitSymbol(unit);
}

// Joins both parts after padding the fraction: "1.5" with 8 decimals gives "1" and "50000000",
// read as 150000000. Too many decimals or a second point is refused, not rounded or ignored.
bool QuendalUnits::ParseAmount(Unit unit, const QString& text, CAmount* result)
{
    if (text.isEmpty()) return false;
    const int decimals{UnitDecimals(unit)};
    QString cleaned{text};
    cleaned.remove(' ');
    cleaned.remove(THIN_SP);
    const QStringList parts{cleaned.split('.', Qt::KeepEmptyParts)};
    if (parts.size() > 2) return false;
    const QString& whole{parts[0]};
    const QString fraction{parts.size() > 1 ? parts[1] : QString{}};
    if (fraction.size() > decimals) return false;
    const QString joined{whole + fraction.leftJustified(decimals, '0')};
    // Eighteen digits always fit in 63 bits.
    if (joined.size() > 18) return false;
    bool ok{false};
    const qint64 value{joined.toLongLong(&ok)};
    // Also written when the conversion fails, with 0, so callers must go by the return value.
    if (result) *result = value;
    return ok;
}

QString QuendalUnits::AmountColumnTitle(Unit unit)
{
    return QObject::tr("Amount") + " (" + UnitSymbol(unit) + ")";
}

int QuendalUnits::rowCount(const QModelIndex&) const { return m_units.size(); }

QVariant QuendalUnits::data(const QModelIndex& index, int role) const
{
    const int row{index.row()};
    if (row < 0 || row >= m_units.size()) return {};
    const Unit unit{m_units[row]};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return UnitName(unit);
    case Qt::ToolTipRole:
        return UnitDescription(unit);
    case UnitValueRole:
        return QVariant::fromValue(unit);
    }
    return {};
}

QDataStream& operator<<(QDataStream& out, const QuendalUnit& unit)
{
    return out << static_cast<qint8>(unit);
}

// A byte outside 0 to 3 becomes QDX, so the result is a valid index for Info.
QDataStream& operator>>(QDataStream& in, QuendalUnit& unit)
{
    qint8 value{0};
    in >> value;
    unit = (value >= 0 && value <= 3) ? static_cast<QuendalUnit>(value) : QuendalUnit::QDX;
    return in;
}
