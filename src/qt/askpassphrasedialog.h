#ifndef QUENDAL_QT_ASKPASSPHRASEDIALOG_H
#define QUENDAL_QT_ASKPASSPHRASEDIALOG_H

#ifndef Q_MOC_RUN
#include <support/allocators/secure.h>
#endif

#include <QDialog>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class WalletModel;

/** Asks for wallet passphrases: a new one for encryption, the current one
 *  to unlock (or to migrate a legacy wallet), or both to change it. What is
 *  typed is copied into locked memory and the fields are overwritten and
 *  cleared at once; the copies are wiped when the dialog is done. */
class AskPassphraseDialog : public QDialog
{
    Q_OBJECT

public:
    enum Mode {
        FirstPassphrase = 0,
        UnlockRequest = 1,
        PassphraseChange = 2,
        UnlockForMigration = 3,
    };

    //! The accepted passphrase goes to passphrase_out when given.
    explicit AskPassphraseDialog(Mode mode, QWidget* parent, SecureText* passphrase_out = nullptr);
    ~AskPassphraseDialog() override;

    void attachModel(WalletModel* model) { m_model = model; }
    Mode mode() const { return m_mode; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* object, QEvent* event) override;

public Q_SLOTS:
    void accept() override;

private Q_SLOTS:
    void textChanged();
    void secureClearPassFields();
    void toggleShowPassword(bool show);

private:
    void showCapsWarning();

    Mode m_mode;
    WalletModel* m_model{nullptr};
    bool m_caps_lock{false};
    SecureText* m_passphrase_out;
    QLabel* m_warning_label;
    QLabel* m_pass_label[3];
    QLineEdit* m_pass_edit[3];
    QCheckBox* m_show_button;
    QLabel* m_caps_label;
    QDialogButtonBox* m_button_box;
};

#endif // QUENDAL_QT_ASKPASSPHRASEDIALOG_H
