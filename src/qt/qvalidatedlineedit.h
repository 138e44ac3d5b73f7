#ifndef QUENDAL_QT_QVALIDATEDLINEEDIT_H
#define QUENDAL_QT_QVALIDATEDLINEEDIT_H

#include <QLineEdit>

class QValidator;

/** A line edit that shows a red border while its text is not acceptable:
 *  its ordinary validator checks each keystroke, a stricter acceptance
 *  validator (optional, not owned) the text when editing ends. An empty or
 *  disabled edit is shown valid. GUI thread. */
class QValidatedLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit QValidatedLineEdit(QWidget* parent = nullptr);

    //! Shows the edit valid and empties it.
    void clearInput();
    void setAcceptanceValidator(const QValidator* v);
    //! Also right while the edit is disabled and therefore shown valid.
    bool isAcceptable() const;

public Q_SLOTS:
    void setText(const QString& text);
    void setValid(bool valid);
    void setEnabled(bool enabled);
    void markValid();
    void checkValidity();

Q_SIGNALS:
    void validationDidChange(QValidatedLineEdit* validatedLineEdit);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool shownValid{true};
    const QValidator* acceptanceValidator{nullptr};
};

#endif // QUENDAL_QT_QVALIDATEDLINEEDIT_H
