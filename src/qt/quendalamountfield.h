#ifndef QUENDAL_QT_QUENDALAMOUNTFIELD_H
#define QUENDAL_QT_QUENDALAMOUNTFIELD_H

#ifndef Q_MOC_RUN
#include <consensus/amount.h>
#endif
#include <qt/quendalunits.h>

#include <QAbstractSpinBox>
#include <QWidget>

class QValueComboBox;

/** A spin box whose text is an amount in one display unit; the text is its
 *  only state and every read parses it again. Used inside
 *  QuendalAmountField. GUI thread. */
class AmountSpinBox : public QAbstractSpinBox
{
    Q_OBJECT

public:
    explicit AmountSpinBox(QWidget* parent);

    //! 0 and a false flag (may be null) for an empty, unreadable or
    //! out-of-range text.
    CAmount amountValue(bool* valid_out = nullptr) const;
    //! Not clamped; emits valueChanged.
    void setAmountValue(CAmount value);
    //! Keeps the number of base units, rewriting the text in the new unit.
    void changeUnit(QuendalUnit new_unit);
    void setStepSize(CAmount step) { stepSize = step; }
    void setEmptyAllowed(bool allowed) { emptyAllowed = allowed; }
    void setLowestAmount(CAmount value) { lowestAmount = value; }

    bool event(QEvent* event) override;
    QSize minimumSizeHint() const override;
    QValidator::State validate(QString& text, int& pos) const override;
    void fixup(QString& input) const override;
    void stepBy(int steps) override;

Q_SIGNALS:
    void valueChanged();

protected:
    StepEnabled stepEnabled() const override;

private:
    CAmount parse(const QString& text, bool* valid_out) const;

    QuendalUnit unit{QuendalUnit::QDX};
    CAmount stepSize{100'000};
    mutable QSize cachedMinimumSize;
    bool emptyAllowed{true};
    CAmount lowestAmount{0};
    CAmount highestAmount{QuendalUnits::MaxAmount()};
};

/** The amount input of the send and receive screens: an AmountSpinBox and
 *  a unit selector side by side. Invalid input is refused keystroke by
 *  keystroke or shown with a red border, never reported. GUI thread. */
class QuendalAmountField : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(qint64 value READ amountValue WRITE setAmountValue NOTIFY valueChanged USER true)

public:
    explicit QuendalAmountField(QWidget* parent = nullptr);

    CAmount amountValue(bool* valid_out = nullptr) const;
    void setAmountValue(CAmount value);
    void setEmptyAllowed(bool allowed);
    void setLowestAmount(CAmount value);
    void setStepSize(CAmount step);
    void selectUnit(QuendalUnit unit);
    //! Empty text and the first unit; the adjustable limits stay.
    void clearAmount();
    void enableInput(bool enabled);
    //! An empty text is invalid here; marks the field accordingly.
    bool checkValue();
    void showValidity(bool valid);
    //! Chains previous, spin box, selector; returns the selector.
    QWidget* chainTabOrder(QWidget* prev);

Q_SIGNALS:
    void valueChanged();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private Q_SLOTS:
    void unitChanged(int idx);

private:
    AmountSpinBox* spinBox;
    QValueComboBox* unitSelector;
};

#endif // QUENDAL_QT_QUENDALAMOUNTFIELD_H
