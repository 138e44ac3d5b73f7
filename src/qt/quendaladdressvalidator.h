#ifndef QUENDAL_QT_QUENDALADDRESSVALIDATOR_H
#define QUENDAL_QT_QUENDALADDRESSVALIDATOR_H

#include <QValidator>

/** Typing-time validator of address fields: strips blanks and invisible
 *  characters and refuses characters no address can hold. Whether the text
 *  is an address is QuendalAddressCheckValidator's work. */
class QuendalAddressEntryValidator : public QValidator
{
    Q_OBJECT

public:
    explicit QuendalAddressEntryValidator(QObject* parent);
    State validate(QString& input, int& pos) const override;
};

/** Acceptance validator of address fields: Acceptable exactly for an
 *  address of the network the program runs on; never changes the text. */
class QuendalAddressCheckValidator : public QValidator
{
    Q_OBJECT

public:
    explicit QuendalAddressCheckValidator(QObject* parent);
    State validate(QString& input, int& pos) const override;
};

#endif // QUENDAL_QT_QUENDALADDRESSVALIDATOR_H
