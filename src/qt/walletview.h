/*
 * Declares the view that stands between the main window and one wallet's pages: slots carry the
 * window's requests in, signals carry the pages' and the wallet model's news out. The widgets are
 * plain pointers because Qt's parent tree deletes them, while the two models and the platform
 * style are borrowed and must outlive their use here.
 */
#ifndef QUENDAL_QT_WALLETVIEW_H
#define QUENDAL_QT_WALLETVIEW_H

#ifndef Q_MOC_RUN
#include <consensus/amount.h>
#endif

#include <qt/quendalunits.h>
#include <qt/sendcoinsrecipient.h>

#include <QModelIndex>
#include <QPointer>
#include <QProgressDialog>
#include <QStackedWidget>

// Pointers to these classes need no full definition. QProgressDialog is included in full instead,
// because the QPointer conversion in progressDialog() is compiled in this header.
class AddressBookPage;
class ClientModel;
class OverviewPage;
class PlatformStyle;
class ReceiveCoinsDialog;
class SendCoinsDialog;
class TransactionView;
class WalletModel;

/** The pages of one wallet in a stack (0 overview, 1 history, 2 receive,
 *  3 send), its address book windows, and the main window's wallet actions
 *  for it: backup, encryption, passphrase change and unlock. GUI thread. */
class WalletView : public QStackedWidget
{
    Q_OBJECT

public:
    // The values are the stack indices that result from the order of the addWidget() calls in the
    // constructor; change both together.
    enum Page { OverviewIndex = 0, HistoryIndex = 1, ReceiveIndex = 2, SendIndex = 3 };

    WalletView(WalletModel* wallet_model, const PlatformStyle* platform_style, QWidget* parent);
    ~WalletView() override;

    void attachClientModel(ClientModel* client_model);
    WalletModel* getWalletModel() const { return m_wallet_model; }
    void setSyncWarningVisible(bool visible);
    // Returns the send page's own answer on whether it accepted the request. It does not switch to
    // that page.
    bool forwardPaymentRequest(const SendCoinsRecipient& recipient);
    //! The open progress dialog, for tests.
    QProgressDialog* progressDialog() const { return m_progress_dialog; }
    OverviewPage* overviewPage() const { return m_overview_page; }
    SendCoinsDialog* sendPage() const { return m_send_page; }
    ReceiveCoinsDialog* receivePage() const { return m_receive_page; }
    TransactionView* transactionView() const { return m_transaction_view; }

Q_SIGNALS:
    void setPrivacy(bool privacy);
    void transactionClicked();
    void coinsSent();
    // Merges the messages of the send page, the transaction view and the wallet model with the
    // results of backupWallet().
    void message(const QString& title, const QString& message, unsigned int style);
    void encryptionStatusChanged();
    // label and walletName are already HTML-escaped, so a receiver must not escape them again;
    // amount is the unformatted value, to be shown in the given unit.
    void incomingTransaction(const QString& date, QuendalUnit unit, const CAmount& amount, const QString& type,
                             const QString& address, const QString& label, const QString& walletName);
    void outOfSyncWarningClicked();

public Q_SLOTS:
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = "");
    void gotoSignMessageTab(QString addr = "");
    void gotoVerifyMessageTab(QString addr = "");
    // Connected to the transaction table's rowsInserted signal, which dictates the parameters; the
    // row read is start.
    void processNewTransaction(const QModelIndex& parent, int start, int /*end*/);
    void encryptWallet();
    void backupWallet();
    void changePassphrase();
    void unlockWallet();
    void usedSendingAddresses();
    void usedReceivingAddresses();
    void showProgress(const QString& title, int nProgress);
    void disableTransactionView(bool disable);

private:
    //! A new message-signing dialog on its sign or verify tab.
    void openSignVerifyDialog(bool sign, const QString& addr);

    // Null until attachClientModel() is called, and again if that is called with null.
    ClientModel* m_client_model{nullptr};
    // Set once and never null, as the constructor asserts; the view does not delete it.
    WalletModel* const m_wallet_model;
    OverviewPage* m_overview_page;
    QWidget* m_transactions_page;
    ReceiveCoinsDialog* m_receive_page;
    SendCoinsDialog* m_send_page;
    AddressBookPage* m_used_sending_addresses_page;
    AddressBookPage* m_used_receiving_addresses_page;
    TransactionView* m_transaction_view;
    // Empties itself when the dialog is destroyed, so a test for null is enough before use. The
    // dialog has no parent, and the destructor deletes one that is still open.
    QPointer<QProgressDialog> m_progress_dialog;
    const PlatformStyle* const m_platform_style;
};

#endif // QUENDAL_QT_WALLETVIEW_H
