#ifndef QUENDAL_QT_PSBTOPERATIONSDIALOG_H
#define QUENDAL_QT_PSBTOPERATIONSDIALOG_H

#ifndef Q_MOC_RUN
#include <psbt.h>
#endif

#include <QDialog>
#include <QString>

class ClientModel;
class WalletModel;
namespace Ui {
class PSBTOperationsDialog;
}

/** Works on a copy of one partially signed transaction: shows what it pays
 *  and what it still needs, signs with the current wallet, broadcasts it
 *  once complete, and hands it on through the clipboard or a file. GUI
 *  thread only; the wallet and node calls are synchronous. */
class PSBTOperationsDialog : public QDialog
{
    Q_OBJECT

public:
    enum class StatusSeverity { Info = 0, Warning = 1, Error = 2 };

    //! walletModel may be null (no wallet open); clientModel must not be.
    PSBTOperationsDialog(QWidget* parent, WalletModel* walletModel, ClientModel* clientModel);
    ~PSBTOperationsDialog() override;

    //! Called once, right after construction, by the opener.
    void loadTransaction(PartiallySignedTransaction psbtx);

public Q_SLOTS:
    void signTransaction();
    void broadcastTransaction();
    void copyToClipboard();
    void saveTransaction();

private:
    QString describeTransaction(const PartiallySignedTransaction& p);
    void refreshStatus(const PartiallySignedTransaction& p);
    void refreshDisplay();
    void setStatus(const QString& text, StatusSeverity severity);
    //! Whether every output value and their total lie in the money range.
    static bool AmountsInRange(const PartiallySignedTransaction& p);
    std::string serializedPsbt() const;

    Ui::PSBTOperationsDialog* form;
    PartiallySignedTransaction psbt;
    WalletModel* walletModel;
    ClientModel* clientModel;
};

#endif // QUENDAL_QT_PSBTOPERATIONSDIALOG_H
