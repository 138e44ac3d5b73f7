#ifndef QUENDAL_QT_EDITADDRESSDIALOG_H
#define QUENDAL_QT_EDITADDRESSDIALOG_H

#include <QDialog>
#include <QString>

class AddressTableModel;
class QDataWidgetMapper;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QValidatedLineEdit;

/** The small form that creates a payee entry or edits one address-book
 *  entry through the address table model, turning the model's edit
 *  outcome into a message. GUI thread only. */
class EditAddressDialog : public QDialog
{
    Q_OBJECT

public:
    enum Mode {
        AddSending = 0,
        ChangeReceiving = 1, //!< only the label can change
        ChangeSending = 2,
    };

    explicit EditAddressDialog(Mode mode, QWidget* parent = nullptr);
    ~EditAddressDialog() override;

    //! The model must outlive the dialog; none leaves OK without effect.
    void attachModel(AddressTableModel* model);
    //! Loads a row of the model into the fields (edit modes).
    void showRow(int row);
    //! Fills the address field (creation with a known address).
    void presetAddress(const QString& address);
    //! The address saved on acceptance.
    QString savedAddress() const { return m_saved_address; }

public Q_SLOTS:
    void accept() override;

private:
    bool save();
    QString duplicateWarning() const;
    void buildForm();

    struct Form {
        QLabel* label;
        QLineEdit* labelEdit;
        QLabel* label_2;
        QValidatedLineEdit* addressEdit;
        QDialogButtonBox* buttonBox;
    };
    Form* form;
    QDataWidgetMapper* mapper;
    const Mode mode;
    AddressTableModel* model{nullptr};
    QString m_saved_address;
};

#endif // QUENDAL_QT_EDITADDRESSDIALOG_H
