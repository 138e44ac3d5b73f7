#ifndef QUENDAL_QT_SENDCOINSDIALOG_H
#define QUENDAL_QT_SENDCOINSDIALOG_H

#ifndef Q_MOC_RUN
#include <interfaces/wallet.h>
#include <kernel/notifications_interface.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <wallet/coincontrol.h>
#endif
#include <qt/clientmodel.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/walletmodel.h>

#include <QDateTime>
#include <QDialog>
#include <QString>

#include <memory>

class PlatformStyle;
class PreparedTransaction;
class QAbstractButton;
class QAction;
class SendCoinsDialogForm;
class SendCoinsEntry;

/** The send page of one wallet: recipient rows, the fee section, coin
 *  control and the balance; its send button runs the send flow (check,
 *  build, confirm, then broadcast, hand out a partially signed transaction
 *  or sign on an external signer). Escape or accepting the page empties it
 *  instead of closing it. GUI thread. */
class SendCoinsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SendCoinsDialog(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~SendCoinsDialog() override;

    void attachClientModel(ClientModel* client_model);
    void attachWalletModel(WalletModel* wallet_model);
    //! Into the single empty row, else into a new one.
    void fillAddress(const QString& address);
    //! Ignored while a send is under way; always true.
    bool acceptPaymentRequest(const SendCoinsRecipient& recipient);

public Q_SLOTS:
    void clear();
    void reject() override;
    void accept() override;
    SendCoinsEntry* addEntry();
    void updateTabsAndLabels();
    void setBalance(const interfaces::WalletBalances& balances);

Q_SIGNALS:
    void coinsSent(const Txid& txid);
    void message(const QString& title, const QString& message, unsigned int style);

private Q_SLOTS:
    void sendButtonClicked(bool checked);
    void on_buttonChooseFee_clicked();
    void on_buttonMinimizeFee_clicked();
    void removeEntry(SendCoinsEntry* entry);
    void useAvailableBalance(SendCoinsEntry* entry);
    void refreshBalance();
    void coinControlFeatureChanged(bool enabled);
    void coinControlButtonClicked();
    void coinControlChangeChecked(Qt::CheckState state);
    void coinControlChangeEdited(const QString& text);
    void coinControlUpdateLabels();
    void coinControlClipboardQuantity();
    void coinControlClipboardAmount();
    void coinControlClipboardFee();
    void coinControlClipboardAfterFee();
    void coinControlClipboardBytes();
    void coinControlClipboardChange();
    void updateFeeSectionControls();
    void updateNumberOfBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype,
                              SynchronizationState sync_state);
    void updateSmartFeeLabel();

private:
    // Fee section.
    void readFeeSettings();
    void bindFeeSection();
    void restoreConfirmTarget();
    void writeFeeSettings();
    void setFeeSectionMinimized(bool collapsed);
    void refreshMinimizedFeeLabel();
    void applyFeeChoice();

    // Send flow.
    bool prepareConfirmation(QString& question, QString& informative, QString& detailed);
    QString confirmationQuestion(const QString& recipient_text) const;
    void offerUnsignedTransaction(const PartiallySignedTransaction& psbt);
    bool signOnDevice(PartiallySignedTransaction& psbt, CMutableTransaction& mtx, bool& complete);
    void reportSendStatus(int status);
    QList<SendCoinsEntry*> rows() const;

    SendCoinsDialogForm* form;
    ClientModel* clientModel{nullptr};
    WalletModel* model{nullptr};
    std::unique_ptr<wallet::CCoinControl> coinControl;
    std::unique_ptr<PreparedTransaction> m_current_transaction;
    bool sendIdle{true};
    bool feeSectionMinimized{true};
    //! The fee choices as this page read them: on closing, only what differs
    //! is written, so that the page of another wallet that closes later does
    //! not put back what it read at its start.
    struct FeeChoices {
        bool minimized{true};
        int radio{0};
        int target{0};
        CAmount fee{0};
    } m_fee_loaded;
    const PlatformStyle* platformStyle;
};

Q_DECLARE_METATYPE(Txid)

//! The confirmation targets offered, in blocks, and the selector's mapping.
inline constexpr int ConfirmationTargets[]{2, 4, 6, 12, 24, 48, 144, 504, 1008};
int TargetForIndex(int index);
int IndexForTarget(int target);

#endif // QUENDAL_QT_SENDCOINSDIALOG_H
