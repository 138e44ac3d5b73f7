#include <qt/qvalidatedlineedit.h>

#include <QValidator>

QValidatedLineEdit::QValidatedLineEdit(QWidget* parent) : QLineEdit(parent)
{
    connect(this, &QLineEdit::textChanged, this, [this] { setValid(true); });
}

void QValidatedLineEdit::setValid(bool valid)
{
    if (valid == m_valid) return;
    setStyleSheet(valid ? "" : "QValidatedLineEdit { border: 3px solid #FF8080}");
    m_valid = valid;
}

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
    // A disabled field never blocks the dialog it sits in.
    if (!enabled) {
        setValid(true);
    } else {
        checkValidity();
    }
    QLineEdit::setEnabled(enabled);
}

void QValidatedLineEdit::setText(const QString& text)
{
    QLineEdit::setText(text);
    checkValidity();
}

void QValidatedLineEdit::checkValidity()
{
    if (text().isEmpty()) {
        setValid(true);
    } else if (hasAcceptableInput()) {
        bool valid{true};
        if (m_checking_validator) {
            QString address{text()};
            int pos{0};
            valid = m_checking_validator->validate(address, pos) == QValidator::Acceptable;
        }
        setValid(valid);
    } else {
        setValid(false);
    }
    Q_EMIT validationDidChange(this);
}

void QValidatedLineEdit::setCheckingValidator(const QValidator* v)
{
    m_checking_validator = v;
    checkValidity();
}

bool QValidatedLineEdit::isValid()
{
    if (m_checking_validator) {
        QString address{text()};
        int pos{0};
        if (m_checking_validator->validate(address, pos) == QValidator::Acceptable) return true;
    }
    return m_valid;
}

QValueComboBox::QValueComboBox(QWidget* parent) : QComboBox(parent)
{
    connect(this, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { Q_EMIT valueChanged(); });
}

QVariant QValueComboBox::value() const { return itemData(currentIndex(), m_role); }

void QValueComboBox::setValue(const QVariant& value) { setCurrentIndex(findData(value, m_role)); }
