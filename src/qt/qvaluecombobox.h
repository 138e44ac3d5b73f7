#ifndef QUENDAL_QT_QVALUECOMBOBOX_H
#define QUENDAL_QT_QVALUECOMBOBOX_H

#include <QComboBox>
#include <QVariant>

/** A combo box whose value is the current item's data under one role
 *  (Qt::UserRole unless changed); its user property, so that data-widget
 *  mappers read and write it. GUI thread. */
class QValueComboBox : public QComboBox
{
    Q_OBJECT
    Q_PROPERTY(QVariant value READ currentValue WRITE selectValue NOTIFY valueChanged USER true)

public:
    explicit QValueComboBox(QWidget* parent = nullptr);

    //! Invalid when nothing is selected.
    QVariant currentValue() const;
    //! Selects the first item holding exactly this value; none matching
    //! leaves no selection.
    void selectValue(const QVariant& value);
    void setRole(int role) { valueRole = role; }

Q_SIGNALS:
    void valueChanged();

private Q_SLOTS:
    void handleSelectionChanged(int idx);

private:
    int valueRole{Qt::UserRole};
};

#endif // QUENDAL_QT_QVALUECOMBOBOX_H
