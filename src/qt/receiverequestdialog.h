#ifndef QUENDAL_QT_RECEIVEREQUESTDIALOG_H
#define QUENDAL_QT_RECEIVEREQUESTDIALOG_H

#include <qt/sendcoinsrecipient.h>

#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QPushButton;
class QRImageWidget;
class WalletModel;

/** One payment request: its URI as a QR code and a link, the address and,
 *  where present, amount, label, message and wallet name, with copy, save
 *  and signer buttons. Holds a copy of the request. GUI thread only. */
class ReceiveRequestDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ReceiveRequestDialog(QWidget* parent = nullptr);
    ~ReceiveRequestDialog() override;

    void attachWalletModel(WalletModel* model);
    //! Reads the wallet model: attach it first.
    void setRequestInfo(const SendCoinsRecipient& info);

private Q_SLOTS:
    void on_btnCopyURI_clicked();
    void on_btnCopyAddress_clicked();
    void updateDisplayUnit();

private:
    struct Form {
        QRImageWidget* qr_code;
        QLabel* payment_header;
        QLabel* uri_tag;
        QLabel* uri_content;
        QLabel* address_tag;
        QLabel* address_content;
        QLabel* amount_tag;
        QLabel* amount_content;
        QLabel* label_tag;
        QLabel* label_content;
        QLabel* message_tag;
        QLabel* message_content;
        QLabel* wallet_tag;
        QLabel* wallet_content;
        QPushButton* btnCopyURI;
        QPushButton* btnCopyAddress;
        QPushButton* btnVerify;
        QPushButton* btnSaveAs;
        QDialogButtonBox* buttonBox;
    };
    void buildForm();

    Form* form;
    WalletModel* model{nullptr};
    SendCoinsRecipient info;
};

#endif // QUENDAL_QT_RECEIVEREQUESTDIALOG_H
