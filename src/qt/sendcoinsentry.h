#ifndef QUENDAL_QT_SENDCOINSENTRY_H
#define QUENDAL_QT_SENDCOINSENTRY_H

#ifndef Q_MOC_RUN
#include <consensus/amount.h>
#endif
#include <qt/sendcoinsrecipient.h>

#include <QWidget>

class PlatformStyle;
class QCheckBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QuendalAmountField;
class QValidatedLineEdit;
class WalletModel;

namespace interfaces {
class Node;
}

/** The recipient row's child widgets under their fixed object names. */
class SendCoinsEntryForm
{
public:
    void setupUi(QWidget* entry);

    QGridLayout* gridLayout;
    QLabel* payToLabel;
    QHBoxLayout* payToLayout;
    QValidatedLineEdit* payTo;
    QToolButton* addressBookButton;
    QToolButton* pasteButton;
    QToolButton* deleteButton;
    QLabel* labellLabel;
    QLineEdit* addAsLabel;
    QLabel* amountLabel;
    QHBoxLayout* horizontalLayoutAmount;
    QuendalAmountField* payAmount;
    QCheckBox* checkboxSubtractFeeFromAmount;
    QPushButton* useAvailableBalanceButton;
    QLabel* messageLabel;
    QLabel* messageTextLabel;
    QFrame* line;
};

/** One recipient row of the send page: address, label, amount and whether
 *  the fee comes out of the amount. It never sends nor reports anything; it
 *  only marks its own invalid fields. GUI thread. */
class SendCoinsEntry : public QWidget
{
    Q_OBJECT

public:
    SendCoinsEntry(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~SendCoinsEntry() override;

    //! May be null; clears the row.
    void attachWalletModel(WalletModel* model);
    //! Marks the invalid fields; false without a wallet model.
    bool validateRow(interfaces::Node& node);
    //! What the row holds; unchecked (validateRow first).
    SendCoinsRecipient recipient() const;
    void setRecipient(const SendCoinsRecipient& value);
    void setPayToAddress(const QString& address);
    void setPayAmount(CAmount amount);
    //! True while the address is empty; label and amount do not count.
    bool isEmptyRow() const;
    void focusAddress();
    //! Chains the row's widgets after prev; returns the last of them.
    QWidget* chainTabOrder(QWidget* prev);

public Q_SLOTS:
    void clear();
    void checkSubtractFeeFromAmount();

Q_SIGNALS:
    void removeEntry(SendCoinsEntry* entry);
    void useAvailableBalance(SendCoinsEntry* entry);
    void payAmountChanged();
    void subtractFeeFromAmountChanged();

private Q_SLOTS:
    void deleteClicked();
    void useAvailableBalanceClicked();
    void on_payTo_textChanged(const QString& address);
    void on_addressBookButton_clicked();
    void on_pasteButton_clicked();
    void updateDisplayUnit();

protected:
    void changeEvent(QEvent* e) override;

private:
    void tintButtons();

    mutable SendCoinsRecipient storedRecipient;
    SendCoinsEntryForm* form;
    WalletModel* walletModel{nullptr};
    const PlatformStyle* iconStyle;
};

#endif // QUENDAL_QT_SENDCOINSENTRY_H
