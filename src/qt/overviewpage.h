#ifndef QUENDAL_QT_OVERVIEWPAGE_H
#define QUENDAL_QT_OVERVIEWPAGE_H

// Declares the balances' meta-type, which the slots below carry.
#include <qt/walletmodel.h>

#include <QWidget>

#include <memory>

class ClientModel;
class PlatformStyle;
class QEvent;
class QFont;
class QLabel;
class QModelIndex;
class QPushButton;
class TransactionFilterProxy;
class TransactionOverviewWidget;
class TxViewDelegate;

/** The first page of a wallet view: the balances, the five newest
 *  transactions, the node's alerts and the out-of-sync warnings, with a
 *  privacy mode that masks every amount. GUI thread only. */
class OverviewPage : public QWidget
{
    Q_OBJECT

public:
    explicit OverviewPage(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~OverviewPage() override;

    void attachClientModel(ClientModel* model);
    void attachWalletModel(WalletModel* model);
    void setSyncWarningVisible(bool visible);

public Q_SLOTS:
    void setBalance(const interfaces::WalletBalances& balances);
    void setPrivacy(bool privacy);
    //! The status tip shown while values are masked.
    static QString privacyTip();
    void LimitTransactionRows();
    void updateDisplayUnit();
    void handleTransactionClicked(const QModelIndex& index);
    void updateAlerts(const QString& warnings);
    void setMonospacedFont(const QFont& font);

Q_SIGNALS:
    //! index is of the transaction table model, not of the page's filter.
    void transactionClicked(const QModelIndex& index);
    void outOfSyncWarningClicked();

protected:
    void changeEvent(QEvent* e) override;

private:
    struct Form;
    void buildForm();
    void setWarningIcons();

    std::unique_ptr<Form> m_ui;
    ClientModel* m_client_model{nullptr};
    WalletModel* m_wallet_model{nullptr};
    bool m_privacy{false};
    const PlatformStyle* const m_platform_style;
    TxViewDelegate* m_tx_delegate;
    std::unique_ptr<TransactionFilterProxy> m_filter;
};

#endif // QUENDAL_QT_OVERVIEWPAGE_H
