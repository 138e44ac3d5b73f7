#ifndef QUENDAL_QT_QUENDALUNITS_H
#define QUENDAL_QT_QUENDALUNITS_H

#ifndef Q_MOC_RUN // the node headers use language features moc cannot read
#include <consensus/amount.h>
#endif

#include <QAbstractListModel>
#include <QDataStream>
#include <QList>
#include <QString>

/** The display units of amounts, their text forms and parsing, and a list
 *  model of the units for unit selectors. The static members keep no state
 *  and are safe from any thread; the model lives on the GUI thread. */
class QuendalUnits : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit QuendalUnits(QObject* parent);

    enum class Unit { QDX, mQDX, uQDX, VKP };
    Q_ENUM(Unit)

    enum class DigitGrouping { Never, AboveFourDigits, Always };

    static QList<Unit> AllUnits();
    static QString UnitName(Unit unit);
    static QString UnitSymbol(Unit unit);
    static QString UnitDescription(Unit unit);
    static qint64 UnitFactor(Unit unit);
    static int UnitDecimals(Unit unit);
    //! The number alone; justify pads the whole part to 16 minus the decimals.
    static QString FormatAmount(Unit unit, CAmount amount, bool plus_sign = false,
                                DigitGrouping grouping = DigitGrouping::AboveFourDigits, bool justify = false);
    static QString FormatAmountWithUnit(Unit unit, CAmount amount, bool plus_sign = false,
                                        DigitGrouping grouping = DigitGrouping::AboveFourDigits);
    //! A fragment that never wraps.
    static QString FormatAmountHtml(Unit unit, CAmount amount, bool plus_sign = false,
                                    DigitGrouping grouping = DigitGrouping::AboveFourDigits);
    //! amount must not be negative; masked hides every digit.
    static QString FormatAmountMasked(Unit unit, CAmount amount, DigitGrouping grouping, bool masked);
    //! False for text that is no amount; result (may be null) is written only
    //! once the text passed the shape checks.
    static bool ParseAmount(Unit unit, const QString& text, CAmount* result);
    static QString AmountColumnTitle(Unit unit);
    static CAmount MaxAmount() { return 2'100'000'000'000'000; }

    enum RoleIndex { UnitValueRole = Qt::UserRole };
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<Unit> m_units;
};

using QuendalUnit = QuendalUnits::Unit;

QDataStream& operator<<(QDataStream& out, const QuendalUnit& unit);
//! A stored value outside the known units reads as the base unit.
QDataStream& operator>>(QDataStream& in, QuendalUnit& unit);

#endif // QUENDAL_QT_QUENDALUNITS_H
