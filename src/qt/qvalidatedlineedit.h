#ifndef QUENDAL_QT_QVALIDATEDLINEEDIT_H
#define QUENDAL_QT_QVALIDATEDLINEEDIT_H

#include <QComboBox>
#include <QLineEdit>

/** A line edit that marks itself red while its text fails a check
 *  validator; an empty or disabled edit counts as valid. */
class QValidatedLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit QValidatedLineEdit(QWidget* parent = nullptr);
    void setCheckingValidator(const QValidator* v);
    bool isValid();

public Q_SLOTS:
    void setEnabled(bool enabled);
    void setText(const QString& text);
    void setValid(bool valid);

Q_SIGNALS:
    void validationDidChange(QValidatedLineEdit* validatedLineEdit);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void checkValidity();

    bool m_valid{true};
    const QValidator* m_checking_validator{nullptr};
};

/** A combo box whose value property is the current item's data, for
 *  data-widget mappers. */
class QValueComboBox : public QComboBox
{
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value WRITE setValue NOTIFY valueChanged USER true)

public:
    explicit QValueComboBox(QWidget* parent = nullptr);
    QVariant value() const;
    void setValue(const QVariant& value);
    void setRole(int role) { m_role = role; }

Q_SIGNALS:
    void valueChanged();

private:
    int m_role{Qt::UserRole};
};

#endif // QUENDAL_QT_QVALIDATEDLINEEDIT_H
