#include <qt/quendaladdressvalidator.h>

#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/qvalidatedlineedit.h>

#include <QFontDatabase>

QuendalAddressEntryValidator::QuendalAddressEntryValidator(QObject* parent) : QValidator(parent) {}

QValidator::State QuendalAddressEntryValidator::validate(QString& input, int& pos) const
{
    if (input.isEmpty()) return QValidator::Intermediate;

    // Pasted addresses often carry blanks or zero-width characters around them.
    for (qsizetype idx{0}; idx < input.size();) {
        const QChar ch{input.at(idx)};
        if (ch.isSpace() || ch == QChar(0x200B) || ch == QChar(0xFEFF)) {
            input.remove(idx, 1);
        } else {
            ++idx;
        }
    }
    // The cursor stays where it was, but never past the shortened text.
    if (pos > input.size()) pos = static_cast<int>(input.size());

    // Base58 leaves out I and O; bech32 texts are all of one case, which
    // only the acceptance check can tell.
    for (const QChar ch : input) {
        const char16_t c{ch.unicode()};
        const bool ok{(c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') ||
                      (c >= u'A' && c <= u'Z' && c != u'I' && c != u'O')};
        if (!ok) return QValidator::Invalid;
    }
    return QValidator::Acceptable;
}

QuendalAddressCheckValidator::QuendalAddressCheckValidator(QObject* parent) : QValidator(parent) {}

QValidator::State QuendalAddressCheckValidator::validate(QString& input, int& pos) const
{
    Q_UNUSED(pos);
    return IsValidAddressString(input.toStdString()) ? QValidator::Acceptable : QValidator::Invalid;
}

namespace GUIUtil {

void SetupAddressEntry(QValidatedLineEdit* widget, QWidget* parent, bool legacy_example)
{
    parent->setFocusProxy(widget);
    widget->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    const QString example{legacy_example ? PlaceholderLegacyAddress() : PlaceholderAddress()};
    widget->setPlaceholderText(QObject::tr("Enter a Quendal address (e.g. %1)").arg(example));
    widget->setValidator(new QuendalAddressEntryValidator(parent));
    widget->setAcceptanceValidator(new QuendalAddressCheckValidator(parent));
}

} // namespace GUIUtil
