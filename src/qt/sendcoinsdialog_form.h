/*
 * Gives the send page one plain object holding pointers to its child widgets, so that the page's
 * code can reach them as members instead of searching by name. Outside code has a single entry,
 * setupUi; until it has run the pointers hold no usable value, as none has an initialiser. The
 * class has no destructor of its own and so deletes nothing.
 */
#ifndef QUENDAL_QT_SENDCOINSDIALOG_FORM_H
#define QUENDAL_QT_SENDCOINSDIALOG_FORM_H

#include <QCoreApplication>

// Forward declarations are enough here because the form holds only pointers; code that uses a
// member must include that widget's header itself.
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;
class QuendalAmountField;
class QValidatedLineEdit;

/** The send page's child widgets under their fixed object names; built by
 *  setupUi into the page, which owns the widgets. */
class SendCoinsDialogForm
{
    // The form's texts belong to the send page's translation context.
    Q_DECLARE_TR_FUNCTIONS(SendCoinsDialog)

public:
    void setupUi(QWidget* page);

    QFrame* frameCoinControl;
    QLabel* labelCoinControlFeatures;
    QPushButton* pushButtonCoinControl;
    QLabel* labelCoinControlAutomaticallySelected;
    QLabel* labelCoinControlInsuffFunds;
    QWidget* widgetCoinControl;
    QLabel* labelCoinControlQuantityText;
    QLabel* labelCoinControlQuantity;
    QLabel* labelCoinControlBytesText;
    QLabel* labelCoinControlBytes;
    QLabel* labelCoinControlAmountText;
    QLabel* labelCoinControlAmount;
    QLabel* labelCoinControlFeeText;
    QLabel* labelCoinControlFee;
    QLabel* labelCoinControlAfterFeeText;
    QLabel* labelCoinControlAfterFee;
    QLabel* labelCoinControlChangeText;
    QLabel* labelCoinControlChange;
    QCheckBox* checkBoxCoinControlChange;
    QValidatedLineEdit* lineEditCoinControlChange;
    QLabel* labelCoinControlChangeLabel;

    QScrollArea* pageScrollArea;
    QScrollArea* scrollArea;
    QWidget* scrollAreaWidgetContents;
    QVBoxLayout* verticalLayout_2;
    // This is a layout, not a widget: what is added to it gets its parent from the widget the
    // layout belongs to.
    QVBoxLayout* entries;

    QFrame* frameFee;
    QHBoxLayout* horizontalLayoutSmartFee;
    QLabel* labelFeeHeadline;
    QLabel* labelFeeMinimized;
    QPushButton* buttonChooseFee;
    QLabel* fallbackFeeWarningLabel;
    QPushButton* buttonMinimizeFee;
    QFrame* frameFeeSelection;
    QRadioButton* radioSmartFee;
    QLabel* labelSmartFee;
    QLabel* labelFeeEstimation;
    QLabel* labelSmartFee2;
    QLabel* labelSmartFee3;
    QComboBox* confTargetSelector;
    QRadioButton* radioCustomFee;
    QLabel* labelCustomPerKilobyte;
    QuendalAmountField* customFee;
    QLabel* labelCustomFeeWarning;
    QCheckBox* optInRBF;
    // A button group draws nothing; by default it lets only one of its buttons be checked at a
    // time.
    QButtonGroup* groupFee;

    QPushButton* sendButton;
    QPushButton* clearButton;
    QPushButton* addButton;
    QLabel* labelBalanceName;
    QLabel* labelBalance;

private:
    void setupCoinControl(QWidget* page, QVBoxLayout* top);
    void setupFee(QWidget* page, QVBoxLayout* top);
};

#endif // QUENDAL_QT_SENDCOINSDIALOG_FORM_H
