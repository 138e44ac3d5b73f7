/*
 * An amount editor made of a spin box for the number and a selector for the unit it is written in.
 * The number is not stored apart from the text: each read parses the text in the current unit, and
 * each write formats into it. User edits and setAmountValue raise the spin box's valueChanged,
 * which the outer field passes on. A new choice in the selector goes through unitChanged to
 * changeUnit, which rewrites the text so that the amount itself stays the same.
 */
#include <qt/quendalamountfield.h>

#include <qt/qvaluecombobox.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <algorithm>
#include <cassert>

namespace {
constexpr const char* INVALID_AMOUNT_STYLE{"border: 3px solid #FF8080"};
} // namespace

AmountSpinBox::AmountSpinBox(QWidget* parent) : QAbstractSpinBox(parent)
{
    setAlignment(Qt::AlignRight);
    // textEdited fires for the user's edits only, not for setText, so setAmountValue has to emit
    // valueChanged itself.
    connect(lineEdit(), &QLineEdit::textEdited, this, &AmountSpinBox::valueChanged);
}

// Invalid text gives 0, the same as a real zero; a caller that must tell them apart has to pass
// valid_out.
CAmount AmountSpinBox::parse(const QString& text, bool* valid_out) const
{
    CAmount value{0};
    // The range test uses the fixed maximum, not the adjustable bounds.
    const bool valid{QuendalUnits::ParseAmount(unit, text, &value) && value >= 0 &&
                     value <= QuendalUnits::MaxAmount()};
    if (valid_out) *valid_out = valid;
    return valid ? value : 0;
}

CAmount AmountSpinBox::amountValue(bool* valid_out) const { return parse(text(), valid_out); }

// Does not clamp to lowestAmount and highestAmount; fixup and stepBy do that.
void AmountSpinBox::setAmountValue(CAmount value)
{
    lineEdit()->setText(QuendalUnits::FormatAmount(unit, value, false, QuendalUnits::DigitGrouping::Always));
    Q_EMIT valueChanged();
}

QValidator::State AmountSpinBox::validate(QString& text, int&) const
{
    if (text.isEmpty()) return QValidator::Intermediate;
    bool valid{false};
    // Invalid makes the line edit refuse the change, so typing cannot take the amount past
    // MaxAmount(). An amount outside the adjustable bounds may still be typed; fixup pulls it in
    // later.
    parse(text, &valid);
    // Never Acceptable, so that the line edit runs fixup when editing ends.
    return valid ? QValidator::Intermediate : QValidator::Invalid;
}

void AmountSpinBox::fixup(QString& input) const
{
    CAmount value{0};
    if (input.isEmpty() && !emptyAllowed) {
        value = lowestAmount;
    } else {
        bool valid{false};
        value = parse(input, &valid);
        if (!valid) return;
    }
    // With bounds of 10 and 100, an entry of 250 becomes 100 and one of 3 becomes 10.
    value = std::max(lowestAmount, std::min(value, highestAmount));
    input = QuendalUnits::FormatAmount(unit, value, false, QuendalUnits::DigitGrouping::Always);
    // The line edit takes over a fixed-up text only if validate then finds it Acceptable, which it
    // never does here, so the text is set directly.
    lineEdit()->setText(input);
}

void AmountSpinBox::stepBy(int steps)
{
    // Empty or invalid text counts as 0 here. With a step of 10 and a lowest amount of 0, one step
    // down from 3 gives -7, which the clamp turns into 0.
    CAmount value{amountValue() + steps * stepSize};
    value = std::max(lowestAmount, std::min(value, highestAmount));
    setAmountValue(value);
}

QAbstractSpinBox::StepEnabled AmountSpinBox::stepEnabled() const
{
    if (isReadOnly()) return StepNone;
    // An empty field can only be stepped up, while invalid text allows no step at all.
    if (text().isEmpty()) return StepUpEnabled;
    StepEnabled result{StepNone};
    bool valid{false};
    const CAmount value{amountValue(&valid)};
    if (valid) {
        if (value > lowestAmount) result |= StepDownEnabled;
        if (value < highestAmount) result |= StepUpEnabled;
    }
    return result;
}

void AmountSpinBox::changeUnit(QuendalUnit new_unit)
{
    bool valid{false};
    // Read the amount before the unit changes; afterwards the same digits would be parsed as a
    // different amount.
    const CAmount value{amountValue(&valid)};
    unit = new_unit;
    lineEdit()->setPlaceholderText(
        QuendalUnits::FormatAmount(unit, lowestAmount, false, QuendalUnits::DigitGrouping::Always));
    if (valid) {
        setAmountValue(value);
    } else {
        clear();
    }
}

bool AmountSpinBox::event(QEvent* event)
{
    // Whatever the keyboard layout or locale, the decimal separator is the period.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        auto* key_event{static_cast<QKeyEvent*>(event)};
        if (key_event->key() == Qt::Key_Comma) {
            QKeyEvent period(event->type(), Qt::Key_Period, key_event->modifiers(), ".", key_event->isAutoRepeat(),
                             key_event->count());
            return QAbstractSpinBox::event(&period);
        }
    }
    return QAbstractSpinBox::event(event);
}

QSize AmountSpinBox::minimumSizeHint() const
{
    if (cachedMinimumSize.isEmpty()) {
        ensurePolished();
        const QFontMetrics fm(fontMetrics());
        const int h{lineEdit()->minimumSizeHint().height()};
        // The width is measured on the largest amount in the first unit of the list.
        const int w{fm.horizontalAdvance(QuendalUnits::FormatAmount(QuendalUnits::AllUnits().front(),
                                                                    QuendalUnits::MaxAmount(), false,
                                                                    QuendalUnits::DigitGrouping::Always)) +
                    2};
        QStyleOptionSpinBox opt;
        initStyleOption(&opt);
        QSize hint(w, h);
        QSize extra(35, 6);
        // The edit field's share of the box depends on the style; converge in two rounds.
        for (int round = 0; round < 2; ++round) {
            opt.rect.setSize(hint + extra);
            // Adds what the edit field still lacks. If 150 pixels are wanted and a 185-pixel box
            // leaves the field 140, the extra width grows from 35 to 45.
            extra += hint - style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, this).size();
        }
        hint += extra;
        hint.setHeight(h);
        opt.rect = rect();
        cachedMinimumSize = style()->sizeFromContents(QStyle::CT_SpinBox, &opt, hint, this);
    }
    return cachedMinimumSize;
}

QuendalAmountField::QuendalAmountField(QWidget* parent) : QWidget(parent)
{
    spinBox = new AmountSpinBox(this);
    spinBox->setLocale(QLocale::c());
    // Lets eventFilter see the spin box gain focus, which this widget's own event handlers would
    // not be told of.
    spinBox->installEventFilter(this);
    spinBox->setMaximumWidth(240);

    auto* layout{new QHBoxLayout(this)};
    layout->addWidget(spinBox);
    unitSelector = new QValueComboBox(this);
    unitSelector->setModel(new QuendalUnits(this));
    layout->addWidget(unitSelector);
    layout->addStretch(1);
    layout->setContentsMargins(0, 0, 0, 0);

    setFocusPolicy(Qt::TabFocus);
    setFocusProxy(spinBox);

    connect(spinBox, &AmountSpinBox::valueChanged, this, &QuendalAmountField::valueChanged);
    connect(unitSelector, qOverload<int>(&QComboBox::currentIndexChanged), this, &QuendalAmountField::unitChanged);
    // The selector took its first row when the model was set, before the connection above existed,
    // so the starting unit must be applied by hand.
    unitChanged(unitSelector->currentIndex());
}

CAmount QuendalAmountField::amountValue(bool* valid_out) const { return spinBox->amountValue(valid_out); }
void QuendalAmountField::setAmountValue(CAmount value) { spinBox->setAmountValue(value); }
void QuendalAmountField::setEmptyAllowed(bool allowed) { spinBox->setEmptyAllowed(allowed); }
void QuendalAmountField::setLowestAmount(CAmount value) { spinBox->setLowestAmount(value); }
void QuendalAmountField::setStepSize(CAmount step) { spinBox->setStepSize(step); }

void QuendalAmountField::selectUnit(QuendalUnit unit) { unitSelector->selectValue(QVariant::fromValue(unit)); }

void QuendalAmountField::clearAmount()
{
    spinBox->clear();
    // Goes back to the first unit in the list, whatever selectUnit chose before.
    unitSelector->setCurrentIndex(0);
}

void QuendalAmountField::enableInput(bool enabled)
{
    spinBox->setEnabled(enabled);
    unitSelector->setEnabled(enabled);
}

// Also paints or removes the red border. The test is parse's fixed range, so an amount below
// lowestAmount still counts as valid.
bool QuendalAmountField::checkValue()
{
    bool valid{false};
    amountValue(&valid);
    showValidity(valid);
    return valid;
}

void QuendalAmountField::showValidity(bool valid) { spinBox->setStyleSheet(valid ? "" : INVALID_AMOUNT_STYLE); }

QWidget* QuendalAmountField::chainTabOrder(QWidget* prev)
{
    QWidget::setTabOrder(prev, spinBox);
    QWidget::setTabOrder(spinBox, unitSelector);
    // The last widget of the chain, for the caller to continue the tab order from.
    return unitSelector;
}

bool QuendalAmountField::eventFilter(QObject* object, QEvent* event)
{
    // Going back into the field takes the red border away.
    if (event->type() == QEvent::FocusIn) showValidity(true);
    // The event is only observed; the spin box still has to receive it to take the focus.
    return QWidget::eventFilter(object, event);
}

void QuendalAmountField::unitChanged(int idx)
{
    unitSelector->setToolTip(unitSelector->itemData(idx, Qt::ToolTipRole).toString());
    // Reads the current row, not idx; the two agree because the signal and the constructor both
    // pass the current index.
    const QVariant unit{unitSelector->currentData(QuendalUnits::UnitValueRole)};
    assert(unit.isValid());
    spinBox->changeUnit(unit.value<QuendalUnit>());
}
