#ifndef QUENDAL_QT_WALLETFRAME_H
#define QUENDAL_QT_WALLETFRAME_H

#include <qt/sendcoinsrecipient.h>

#include <QFrame>
#include <QMap>
#include <QSize>

class ClientModel;
class PlatformStyle;
class QStackedWidget;
class WalletModel;
class WalletView;

/** The main window's central widget while wallets are on: one view per
 *  open wallet in a stack, behind a page shown while none is loaded. It
 *  routes the main window's page and wallet actions and loads partially
 *  signed transactions from a file or the clipboard. GUI thread. */
class WalletFrame : public QFrame
{
    Q_OBJECT

public:
    //! The largest file a partially signed transaction is read from, less one.
    static constexpr qint64 MAX_PSBT_FILE_SIZE{100'000'000};

    WalletFrame(const PlatformStyle* platform_style, QWidget* parent);
    ~WalletFrame() override;

    void attachClientModel(ClientModel* client_model);
    bool insertWalletView(WalletView* wallet_view);
    void selectWallet(WalletModel* wallet_model);
    void removeWalletView(WalletModel* wallet_model);
    void setSyncWarningVisible(bool visible);
    bool forwardPaymentRequest(const SendCoinsRecipient& recipient);
    WalletView* currentView() const;
    WalletModel* currentModel() const;
    //! The size an overview page asks for.
    QSize sizeHint() const override;

Q_SIGNALS:
    void createWalletButtonClicked();
    void message(const QString& title, const QString& message, unsigned int style);
    void currentWalletSet();

public Q_SLOTS:
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = "");
    void gotoSignMessageTab(QString addr = "");
    void gotoVerifyMessageTab(QString addr = "");
    void gotoLoadPSBT(bool from_clipboard = false);
    void encryptWallet();
    void backupWallet();
    void changePassphrase();
    void unlockWallet();
    void usedSendingAddresses();
    void usedReceivingAddresses();

private:
    QStackedWidget* m_wallet_stack;
    ClientModel* m_client_model{nullptr};
    QMap<WalletModel*, WalletView*> m_wallet_views;
    bool m_out_of_sync{false};
    const PlatformStyle* const m_platform_style;
    const QSize m_size_hint;
};

#endif // QUENDAL_QT_WALLETFRAME_H
