/*
 * Maps the current row to its data under valueRole and back, and announces index changes as
 * valueChanged.
 */
#include <qt/qvaluecombobox.h>

QValueComboBox::QValueComboBox(QWidget* parent) : QComboBox(parent)
{
    connect(this, qOverload<int>(&QComboBox::currentIndexChanged), this, &QValueComboBox::handleSelectionChanged);
}

QVariant QValueComboBox::currentValue() const
{
    if (currentIndex() < 0) return {};
    return itemData(currentIndex(), valueRole);
}

void QValueComboBox::selectValue(const QVariant& value)
{
    // findData gives -1 without a match, which deselects.
    setCurrentIndex(findData(value, valueRole, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

void QValueComboBox::handleSelectionChanged(int) { Q_EMIT valueChanged(); }
