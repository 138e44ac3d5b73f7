/*
 * Switches a red border on and off as a line edit's text becomes unacceptable or acceptable. Each
 * text change and each gain of focus clears the border, while losing focus, setText, enabling the
 * edit and a new acceptance validator run the check that may bring it back. shownValid mirrors the
 * style sheet, so the style is set only when the state flips.
 */
#include <qt/qvalidatedlineedit.h>

#include <QValidator>

QValidatedLineEdit::QValidatedLineEdit(QWidget* parent) : QLineEdit(parent)
{
    // Any change of the text, typed or set, takes the red border away at once.
    connect(this, &QLineEdit::textChanged, this, &QValidatedLineEdit::markValid);
}

void QValidatedLineEdit::setValid(bool valid)
{
    if (valid == shownValid) return;
    setStyleSheet(valid ? "" : "QValidatedLineEdit { border: 3px solid #FF8080}");
    shownValid = valid;
}

void QValidatedLineEdit::markValid() { setValid(true); }

void QValidatedLineEdit::focusInEvent(QFocusEvent* event)
{
    setValid(true);
    QLineEdit::focusInEvent(event);
}

void QValidatedLineEdit::focusOutEvent(QFocusEvent* event)
{
    checkValidity();
    QLineEdit::focusOutEvent(event);
}

void QValidatedLineEdit::setEnabled(bool enabled)
{
    // A disabled field never shows the red border.
    if (!enabled) {
        setValid(true);
    } else {
        checkValidity();
    }
    QLineEdit::setEnabled(enabled);
}

void QValidatedLineEdit::setText(const QString& text)
{
    // The check has to follow the change, because textChanged fires inside this call and marks the
    // edit valid.
    QLineEdit::setText(text);
    checkValidity();
}

void QValidatedLineEdit::clearInput()
{
    setValid(true);
    clear();
}

void QValidatedLineEdit::checkValidity()
{
    if (text().isEmpty()) {
        setValid(true);
    } else if (hasAcceptableInput()) {
        setValid(true);
        if (acceptanceValidator) {
            // validate takes non-const references and may rewrite both arguments, so it works on a
            // copy.
            QString copy{text()};
            int pos{0};
            setValid(acceptanceValidator->validate(copy, pos) == QValidator::Acceptable);
        }
    } else {
        setValid(false);
    }
    Q_EMIT validationDidChange(this);
}

void QValidatedLineEdit::setAcceptanceValidator(const QValidator* v)
{
    acceptanceValidator = v;
    checkValidity();
}

bool QValidatedLineEdit::isAcceptable() const
{
    if (acceptanceValidator) {
        QString copy{text()};
        int pos{0};
        if (acceptanceValidator->validate(copy, pos) == QValidator::Acceptable) return true;
    }
    return shownValid;
}
