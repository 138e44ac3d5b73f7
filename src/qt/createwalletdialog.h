#ifndef QUENDAL_QT_CREATEWALLETDIALOG_H
#define QUENDAL_QT_CREATEWALLETDIALOG_H

#include <QDialog>

#include <memory>
#include <vector>

namespace interfaces {
class ExternalSigner;
}
namespace Ui {
class CreateWalletDialog;
}

/** Collects a new wallet's name and options. It creates nothing: the
 *  create-wallet activity reads the choices once the dialog is accepted.
 *  The check boxes keep each other consistent, so no contradictory
 *  combination can be accepted. GUI thread only. */
class CreateWalletDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CreateWalletDialog(QWidget* parent);
    ~CreateWalletDialog() override;

    //! Called once before showing, with the signers the node found (maybe none).
    void offerSigners(const std::vector<std::unique_ptr<interfaces::ExternalSigner>>& signers);

    QString chosenWalletName() const;
    bool encryptChosen() const;
    bool disablePrivateKeysChosen() const;
    bool blankChosen() const;
    bool externalSignerChosen() const;

private:
    Ui::CreateWalletDialog* form;
    bool signersPresent{false};
};

#endif // QUENDAL_QT_CREATEWALLETDIALOG_H
