/*
 * Creates the widgets and layouts of the send page in code and stores them in members that the
 * dialog reads and updates; no signal is connected here. setupUi is the entry point: it makes a
 * scrolling page with one vertical layout and passes that layout to setupCoinControl and setupFee.
 * Each part appends itself to it, so the order of the calls is the order on screen. Several labels
 * start with placeholder text or empty and get their real content from the dialog.
 */
#include <qt/sendcoinsdialog_form.h>

#include <qt/quendalamountfield.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsdialog.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
// Hands back the same pointer with its own type, so a widget can be created, named and stored in
// one expression. Qt matches slots such as on_buttonChooseFee_clicked to widgets by object name,
// so a name changed here must be changed there too.
template <typename T>
T* Named(T* widget, const char* name)
{
    widget->setObjectName(name);
    return widget;
}

QLabel* Bold(QLabel* label)
{
    // font() gives a const reference, so the change is made on a copy and set back; family and
    // size stay as they were.
    QFont font{label->font()};
    font.setBold(true);
    label->setFont(font);
    return label;
}

//! A value label of the coin-control figures: selectable, with the copy action menu.
QLabel* Figure(const char* name, const char* placeholder)
{
    auto* label{Named(new QLabel(placeholder), name)};
    label->setCursor(Qt::IBeamCursor);
    // With this policy the context menu consists of the actions added to the label itself. None
    // are added here, so the label has no menu until its owner supplies them.
    label->setContextMenuPolicy(Qt::ActionsContextMenu);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}
} // namespace

// Builds a frame of three lines: the headline, the input button with its figures, and the custom
// change address.
void SendCoinsDialogForm::setupCoinControl(QWidget* page, QVBoxLayout* top)
{
    frameCoinControl = Named(new QFrame(page), "frameCoinControl");
    frameCoinControl->setFrameShape(QFrame::StyledPanel);
    frameCoinControl->setFrameShadow(QFrame::Sunken);
    auto* cc_layout{new QVBoxLayout(frameCoinControl)};
    auto* cc_head{new QHBoxLayout};
    labelCoinControlFeatures = Bold(Named(new QLabel(tr("Coin Control Features")), "labelCoinControlFeatures"));
    cc_head->addWidget(labelCoinControlFeatures);
    cc_layout->addLayout(cc_head);

    auto* cc_line{new QHBoxLayout};
    pushButtonCoinControl = Named(new QPushButton(tr("Inputs…")), "pushButtonCoinControl");
    // Inside a dialog, push buttons are auto-default and could be triggered by Enter in a field;
    // the buttons of the bottom row are set the same way.
    pushButtonCoinControl->setAutoDefault(false);
    cc_line->addWidget(pushButtonCoinControl);
    labelCoinControlAutomaticallySelected =
        Named(new QLabel(tr("automatically selected")), "labelCoinControlAutomaticallySelected");
    labelCoinControlAutomaticallySelected->setMargin(5);
    cc_line->addWidget(labelCoinControlAutomaticallySelected);
    // Both this label and the one before it are created visible; which of them fits the current
    // selection is left to the dialog.
    labelCoinControlInsuffFunds = Named(new QLabel(tr("Insufficient funds!")), "labelCoinControlInsuffFunds");
    labelCoinControlInsuffFunds->setStyleSheet("color:red;font-weight:bold;");
    labelCoinControlInsuffFunds->setMargin(5);
    cc_line->addWidget(labelCoinControlInsuffFunds);

    // The figures sit in a widget of their own, so they can be shown or hidden with one call.
    widgetCoinControl = Named(new QWidget, "widgetCoinControl");
    auto* figures{new QGridLayout(widgetCoinControl)};
    figures->setContentsMargins(0, 0, 0, 0);
    // Creates a caption and its value side by side. The label pointers are taken by reference, so
    // the lambda fills the class members themselves. Each logical column takes two grid columns:
    // col 2 puts the caption in 4 and the value in 5.
    const auto pair = [&](QLabel*& text, const char* text_name, const char* caption, QLabel*& value,
                          const char* value_name, const char* placeholder, int row, int col) {
        text = Named(new QLabel(tr(caption)), text_name);
        value = Figure(value_name, placeholder);
        figures->addWidget(text, row, col * 2);
        figures->addWidget(value, row, col * 2 + 1);
    };
    // QT_TR_NOOP only marks the caption for translation; the lambda's tr() translates it at run
    // time. A bare literal would be missed by the translation tools, because tr() there sees just
    // a variable.
    pair(labelCoinControlQuantityText, "labelCoinControlQuantityText", QT_TR_NOOP("Quantity:"),
         labelCoinControlQuantity, "labelCoinControlQuantity", "0", 0, 0);
    pair(labelCoinControlBytesText, "labelCoinControlBytesText", QT_TR_NOOP("Bytes:"), labelCoinControlBytes,
         "labelCoinControlBytes", "0", 1, 0);
    pair(labelCoinControlAmountText, "labelCoinControlAmountText", QT_TR_NOOP("Amount:"), labelCoinControlAmount,
         "labelCoinControlAmount", "0.00 QDX", 0, 1);
    pair(labelCoinControlFeeText, "labelCoinControlFeeText", QT_TR_NOOP("Fee:"), labelCoinControlFee,
         "labelCoinControlFee", "0.00 QDX", 1, 1);
    pair(labelCoinControlAfterFeeText, "labelCoinControlAfterFeeText", QT_TR_NOOP("After Fee:"),
         labelCoinControlAfterFee, "labelCoinControlAfterFee", "0.00 QDX", 0, 2);
    pair(labelCoinControlChangeText, "labelCoinControlChangeText", QT_TR_NOOP("Change:"), labelCoinControlChange,
         "labelCoinControlChange", "0.00 QDX", 1, 2);
    cc_line->addWidget(widgetCoinControl);
    cc_line->addStretch(1);
    cc_layout->addLayout(cc_line);

    auto* change_line{new QHBoxLayout};
    checkBoxCoinControlChange = Named(new QCheckBox(tr("Custom change address")), "checkBoxCoinControlChange");
    checkBoxCoinControlChange->setToolTip(tr("If this is activated, but the change address is empty or invalid, "
                                             "change will be sent to a newly generated address."));
    change_line->addWidget(checkBoxCoinControlChange);
    lineEditCoinControlChange = Named(new QValidatedLineEdit, "lineEditCoinControlChange");
    // Matches the checkbox, which starts unticked.
    lineEditCoinControlChange->setEnabled(false);
    // Stretch 2 against 1 for the label after it: the address field gets two thirds of the spare
    // width.
    change_line->addWidget(lineEditCoinControlChange, 2);
    labelCoinControlChangeLabel = Named(new QLabel, "labelCoinControlChangeLabel");
    labelCoinControlChangeLabel->setMargin(3);
    change_line->addWidget(labelCoinControlChangeLabel, 1);
    cc_layout->addLayout(change_line);
    top->addWidget(frameCoinControl);
}

// Builds a header line that stays visible and, below it, frameFeeSelection with the actual
// choices. setFeeSectionMinimized switches between the two states by showing and hiding parts of
// both.
void SendCoinsDialogForm::setupFee(QWidget* page, QVBoxLayout* top)
{
    frameFee = Named(new QFrame(page), "frameFee");
    frameFee->setFrameShape(QFrame::StyledPanel);
    frameFee->setFrameShadow(QFrame::Sunken);
    auto* fee_layout{new QVBoxLayout(frameFee)};

    // Stored as a member because setFeeSectionMinimized changes its top margin when the section
    // opens or closes.
    horizontalLayoutSmartFee = new QHBoxLayout;
    horizontalLayoutSmartFee->setObjectName("horizontalLayoutSmartFee");
    labelFeeHeadline = Bold(Named(new QLabel(tr("Transaction Fee:")), "labelFeeHeadline"));
    horizontalLayoutSmartFee->addWidget(labelFeeHeadline);
    labelFeeMinimized = Named(new QLabel, "labelFeeMinimized");
    horizontalLayoutSmartFee->addWidget(labelFeeMinimized);
    buttonChooseFee = Named(new QPushButton(tr("Choose…")), "buttonChooseFee");
    horizontalLayoutSmartFee->addWidget(buttonChooseFee);
    // Placed in the header and not among the choices, so the warning can be seen while the section
    // is collapsed. updateSmartFeeLabel shows or hides it and sets its colour.
    fallbackFeeWarningLabel =
        Bold(Named(new QLabel(tr("Warning: Fee estimation is currently not possible.")), "fallbackFeeWarningLabel"));
    fallbackFeeWarningLabel->setToolTip(
        tr("Using the fallbackfee can result in sending a transaction that will take several hours or days (or "
           "never) to confirm. Consider choosing your fee manually or wait until you have validated the complete "
           "chain."));
    fallbackFeeWarningLabel->setWordWrap(false);
    horizontalLayoutSmartFee->addWidget(fallbackFeeWarningLabel);
    horizontalLayoutSmartFee->addStretch(1);
    buttonMinimizeFee = Named(new QPushButton(tr("Hide")), "buttonMinimizeFee");
    buttonMinimizeFee->setToolTip(tr("Hide transaction fee settings"));
    horizontalLayoutSmartFee->addWidget(buttonMinimizeFee);
    fee_layout->addLayout(horizontalLayoutSmartFee);

    // Holds everything that disappears on collapse, including the replace-by-fee box; hidden
    // widgets keep their state, so the choices still apply.
    frameFeeSelection = Named(new QFrame, "frameFeeSelection");
    auto* selection{new QVBoxLayout(frameFeeSelection)};
    auto* grid{new QGridLayout};
    radioSmartFee = Named(new QRadioButton(tr("Recommended:")), "radioSmartFee");
    // Only a starting state: readFeeSettings selects the button that matches the stored choice.
    radioSmartFee->setChecked(true);
    grid->addWidget(radioSmartFee, 0, 0, Qt::AlignTop);
    radioCustomFee = Named(new QRadioButton(tr("Custom:")), "radioCustomFee");
    grid->addWidget(radioCustomFee, 1, 0, Qt::AlignTop);

    auto* smart{new QVBoxLayout};
    auto* smart_line{new QHBoxLayout};
    labelSmartFee = Named(new QLabel, "labelSmartFee");
    smart_line->addWidget(labelSmartFee);
    // Filled by updateSmartFeeLabel with the number of blocks, or emptied when a fallback fee is
    // in use; labelSmartFee2 is shown in that case only.
    labelFeeEstimation = Named(new QLabel, "labelFeeEstimation");
    smart_line->addWidget(labelFeeEstimation);
    labelSmartFee2 =
        Named(new QLabel(tr("(Smart fee not initialized yet. This usually takes a few blocks…)")), "labelSmartFee2");
    smart_line->addWidget(labelSmartFee2);
    smart_line->addStretch(1);
    smart->addLayout(smart_line);
    auto* target_line{new QHBoxLayout};
    labelSmartFee3 = Named(new QLabel(tr("Confirmation time target:")), "labelSmartFee3");
    target_line->addWidget(labelSmartFee3);
    // Left empty here: bindFeeSection adds the targets, since their durations depend on the
    // chain's block spacing.
    confTargetSelector = Named(new QComboBox, "confTargetSelector");
    target_line->addWidget(confTargetSelector);
    target_line->addStretch(1);
    smart->addLayout(target_line);
    // Row 0 holds the recommended fee and row 1 the custom one, each beside its radio button in
    // column 0.
    grid->addLayout(smart, 0, 1);

    auto* custom{new QVBoxLayout};
    auto* custom_line{new QHBoxLayout};
    labelCustomPerKilobyte = Named(new QLabel(tr("per kilobyte")), "labelCustomPerKilobyte");
    labelCustomPerKilobyte->setToolTip(
        tr("Specify a custom fee per kB (1,000 bytes) of the transaction's virtual size.\n\nNote:  Since the fee is "
           "calculated on a per-byte basis, a fee rate of \"100 wendriks per kvB\" for a transaction size of 500 "
           "virtual bytes (half of 1 kvB) would ultimately yield a fee of only 50 wendriks."));
    custom_line->addWidget(labelCustomPerKilobyte);
    customFee = Named(new QuendalAmountField, "customFee");
    custom_line->addWidget(customFee);
    custom_line->addStretch(1);
    custom->addLayout(custom_line);
    labelCustomFeeWarning = Named(
        new QLabel(tr("A too low fee might result in a never confirming transaction (read the tooltip)")),
        "labelCustomFeeWarning");
    labelCustomFeeWarning->setToolTip(
        tr("When there is less transaction volume than space in the blocks, miners as well as relaying nodes may "
           "enforce a minimum fee. Paying only this minimum fee is just fine, but be aware that this can result in "
           "a never confirming transaction once there is more demand for quendal transactions than the network can "
           "process."));
    custom->addWidget(labelCustomFeeWarning);
    grid->addLayout(custom, 1, 1);
    selection->addLayout(grid);

    optInRBF = Named(new QCheckBox(tr("Enable Replace-By-Fee")), "optInRBF");
    optInRBF->setToolTip(tr("With Replace-By-Fee (BIP-125) you can increase a transaction's fee after it is sent. "
                            "Without this, a higher fee may be recommended to compensate for increased transaction "
                            "delay risk."));
    selection->addWidget(optInRBF);
    fee_layout->addWidget(frameFeeSelection);

    // Owned by the page, as a button group is not a widget and no layout adopts it.
    groupFee = new QButtonGroup(page);
    groupFee->setObjectName("groupFee");
    groupFee->setExclusive(true);
    // Added without an id, so Qt assigns negative ones. Code that looks up 0 or 1 works only after
    // readFeeSettings has set them.
    groupFee->addButton(radioSmartFee);
    groupFee->addButton(radioCustomFee);
    top->addWidget(frameFee);
}

// Call once on a fresh page, before anything uses the members: they are assigned here and in the
// two helpers.
void SendCoinsDialogForm::setupUi(QWidget* page)
{
    page->setObjectName("SendCoinsDialog");
    page->resize(850, 526);
    page->setWindowTitle(tr("Send Coins"));
    // With coin control on and the fee section open, a small window has no
    // room for a whole recipient row: the page then scrolls as one.
    auto* outer{new QVBoxLayout(page)};
    outer->setContentsMargins(0, 0, 0, 0);
    pageScrollArea = Named(new QScrollArea(page), "pageScrollArea");
    // Lets the contents grow with the window; scroll bars appear only when the window is smaller
    // than the contents' minimum size.
    pageScrollArea->setWidgetResizable(true);
    pageScrollArea->setFrameShape(QFrame::NoFrame);
    auto* contents{Named(new QWidget, "pageContents")};
    auto* top{new QVBoxLayout(contents)};
    top->setSpacing(8);
    // The layout is already installed at this point, which QScrollArea requires for the contents
    // to show. Widgets added to it later are reparented to the contents, even those created with
    // the page as parent.
    pageScrollArea->setWidget(contents);
    outer->addWidget(pageScrollArea);
    setupCoinControl(page, top);

    // A second scroll area inside the first, for the recipient rows alone. prepareConfirmation
    // uses it to bring an invalid row into view.
    scrollArea = Named(new QScrollArea(page), "scrollArea");
    scrollArea->setWidgetResizable(true);
    scrollAreaWidgetContents = Named(new QWidget, "scrollAreaWidgetContents");
    verticalLayout_2 = new QVBoxLayout(scrollAreaWidgetContents);
    verticalLayout_2->setObjectName("verticalLayout_2");
    entries = new QVBoxLayout;
    entries->setObjectName("entries");
    entries->setSpacing(6);
    verticalLayout_2->addLayout(entries);
    // The stretch after the rows takes the free height, so a few rows stay at the top instead of
    // spreading out.
    verticalLayout_2->addStretch(1);
    scrollArea->setWidget(scrollAreaWidgetContents);
    // The only part with a stretch factor, so extra window height goes to the recipient list while
    // the other sections keep their size.
    top->addWidget(scrollArea, 1);

    setupFee(page, top);

    auto* bottom{new QHBoxLayout};
    sendButton = Named(new QPushButton(QIcon(":/icons/send"), tr("S&end")), "sendButton");
    sendButton->setToolTip(tr("Confirm the send action"));
    sendButton->setMinimumWidth(150);
    // Neither default nor auto-default, so pressing Enter in a field does not start a send.
    sendButton->setDefault(false);
    sendButton->setAutoDefault(false);
    bottom->addWidget(sendButton);
    clearButton = Named(new QPushButton(QIcon(":/icons/remove"), tr("Clear &All")), "clearButton");
    clearButton->setToolTip(tr("Clear all fields of the form."));
    clearButton->setAutoDefault(false);
    bottom->addWidget(clearButton);
    addButton = Named(new QPushButton(QIcon(":/icons/add"), tr("Add &Recipient")), "addButton");
    addButton->setToolTip(tr("Send to multiple recipients at once"));
    addButton->setAutoDefault(false);
    bottom->addWidget(addButton);
    bottom->addStretch(1);
    labelBalanceName = Named(new QLabel(tr("Balance:")), "labelBalanceName");
    bottom->addWidget(labelBalanceName);
    // Sample text that stands until the dialog sets the real balance.
    labelBalance = Named(new QLabel("123.456 QDX"), "labelBalance");
    labelBalance->setCursor(Qt::IBeamCursor);
    labelBalance->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    bottom->addWidget(labelBalance);
    top->addLayout(bottom);
}
