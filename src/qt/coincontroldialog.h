#ifndef QUENDAL_QT_COINCONTROLDIALOG_H
#define QUENDAL_QT_COINCONTROLDIALOG_H

#include <consensus/amount.h>

#include <QDialog>
#include <QList>
#include <QTreeWidgetItem>

class PlatformStyle;
class QAbstractButton;
class QAction;
class QMenu;
class WalletModel;

namespace wallet {
class CCoinControl;
}
namespace Ui {
class CoinControlDialog;
}

/** A row of the coin control tree; amounts, dates and confirmations sort
 *  by their numbers, everything else by text. */
class CCoinControlWidgetItem : public QTreeWidgetItem
{
public:
    explicit CCoinControlWidgetItem(QTreeWidget* parent, int type = Type) : QTreeWidgetItem(parent, type) {}
    explicit CCoinControlWidgetItem(QTreeWidgetItem* parent, int type = Type) : QTreeWidgetItem(parent, type) {}

    bool operator<(const QTreeWidgetItem& other) const override;
};

/** Lets the user pick by hand the coins a payment may spend. Every tick
 *  changes the send page's coin-control selection at once; there is
 *  nothing to apply on closing. Also locks and unlocks coins. GUI thread
 *  only. */
class CoinControlDialog : public QDialog
{
    Q_OBJECT

public:
    //! walletModel must not be null; coin_control must outlive the dialog.
    CoinControlDialog(wallet::CCoinControl& coin_control, WalletModel* walletModel, const PlatformStyle* platformStyle,
                      QWidget* parent = nullptr);
    ~CoinControlDialog() override;

    //! Fills the summary labels found by name among dialog's children (this
    //! dialog's or the send page's); drops selected coins found spent.
    static void refreshSummaryLabels(wallet::CCoinControl& coin_control, WalletModel* walletModel, QDialog* dialog);

    //! One amount per visible recipient row of the send page; written only there.
    static QList<CAmount> recipientAmounts;
    //! Whether some recipient row takes the fee out of its amount.
    static bool subtractFeeFromRecipients;

    enum { COLUMN_CHECKBOX = 0, COLUMN_AMOUNT, COLUMN_LABEL, COLUMN_ADDRESS, COLUMN_DATE, COLUMN_CONFIRMATIONS };
    enum { TxidRole = Qt::UserRole, OutputIndexRole = Qt::UserRole + 1 };

protected:
    void changeEvent(QEvent* e) override;

private Q_SLOTS:
    void showMenu(const QPoint& point);
    void copyAmount();
    void copyLabel();
    void copyAddress();
    void copyTransactionOutpoint();
    void lockCoin();
    void unlockCoin();
    void clipboardQuantity();
    void clipboardAmount();
    void clipboardFee();
    void clipboardAfterFee();
    void clipboardBytes();
    void clipboardChange();
    void radioTreeMode(bool checked);
    void radioListMode(bool checked);
    void viewItemChanged(QTreeWidgetItem* item, int column);
    void headerSectionClicked(int logicalIndex);
    void buttonBoxClicked(QAbstractButton* button);
    void buttonSelectAllClicked();
    void updateLabelLocked();

private:
    void rebuildTree();
    void applySort(int column, Qt::SortOrder order);
    //! Shows the row locked (disabled, lock icon, deselected) or not, as the wallet holds it.
    void showLockState(QTreeWidgetItem* item, bool locked);
    //! The box for a lock or unlock that the wallet could not store: what failed and where the coin stands.
    void reportLockFailure(const QString& what, bool locked);

    Ui::CoinControlDialog* form;
    wallet::CCoinControl& coinControl;
    WalletModel* walletModel;
    int currentSortColumn{COLUMN_AMOUNT};
    Qt::SortOrder currentSortOrder{Qt::DescendingOrder};
    QMenu* coinMenu;
    QTreeWidgetItem* menuItem{nullptr};
    QAction* copyOutpointAction;
    QAction* lockCoinAction;
    QAction* unlockCoinAction;
    const PlatformStyle* iconStyle;
};

#endif // QUENDAL_QT_COINCONTROLDIALOG_H
