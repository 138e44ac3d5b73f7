#ifndef QUENDAL_QT_SIGNVERIFYMESSAGEDIALOG_H
#define QUENDAL_QT_SIGNVERIFYMESSAGEDIALOG_H

#include <QDialog>

class PlatformStyle;
class WalletModel;
namespace Ui {
class SignVerifyMessageDialog;
}

/** Signs a message with the key of a legacy key-hash address of the wallet,
 *  and checks such signatures made by anyone. Results show in each tab's
 *  status line; nothing is logged. GUI thread only. */
class SignVerifyMessageDialog : public QDialog
{
    Q_OBJECT

public:
    SignVerifyMessageDialog(const PlatformStyle* platformStyle, QWidget* parent);
    ~SignVerifyMessageDialog() override;

    //! Not owned; signing needs it, verifying does not.
    void attachWalletModel(WalletModel* model);
    void presetSignAddress(const QString& address);
    void presetVerifyAddress(const QString& address);
    void openSignTab(bool show);
    void openVerifyTab(bool show);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void changeEvent(QEvent* e) override;

private Q_SLOTS:
    void on_addressBookButton_SM_clicked();
    void on_pasteButton_SM_clicked();
    void on_signMessageButton_SM_clicked();
    void on_copySignatureButton_SM_clicked();
    void on_clearButton_SM_clicked();
    void on_addressBookButton_VM_clicked();
    void on_verifyMessageButton_VM_clicked();
    void on_clearButton_VM_clicked();

private:
    void tintIcons();

    Ui::SignVerifyMessageDialog* form;
    WalletModel* walletModel{nullptr};
    const PlatformStyle* iconStyle;
};

#endif // QUENDAL_QT_SIGNVERIFYMESSAGEDIALOG_H
