#include <qt/sendcoinsdialog.h>

#include <chainparams.h>
#include <common/clientversion.h>
#include <key_io.h>
#include <qt/addresstablemodel.h>
#include <qt/coincontroldialog.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/preparedtransaction.h>
#include <qt/quendalamountfield.h>
#include <qt/quendalunits.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsdialog_form.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletmodel.h>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QVBoxLayout>

int TargetForIndex(int index)
{
    constexpr int count{static_cast<int>(std::size(ConfirmationTargets))};
    if (index + 1 > count) return ConfirmationTargets[count - 1];
    if (index < 0) return ConfirmationTargets[0];
    return ConfirmationTargets[index];
}

int IndexForTarget(int target)
{
    constexpr int count{static_cast<int>(std::size(ConfirmationTargets))};
    for (int i = 0; i < count; ++i) {
        if (ConfirmationTargets[i] >= target) return i;
    }
    return count - 1;
}

SendCoinsDialog::SendCoinsDialog(const PlatformStyle* platform_style, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      form(new SendCoinsDialogForm), coinControl(std::make_unique<wallet::CCoinControl>()),
      platformStyle(platform_style)
{
    form->setupUi(this);
    if (platformStyle->imagesOnButtons()) {
        form->addButton->setIcon(platformStyle->TintedIcon(":/icons/add"));
        form->clearButton->setIcon(platformStyle->TintedIcon(":/icons/remove"));
        form->sendButton->setIcon(platformStyle->TintedIcon(":/icons/send"));
    } else {
        form->addButton->setIcon(QIcon());
        form->clearButton->setIcon(QIcon());
        form->sendButton->setIcon(QIcon());
    }

    GUIUtil::SetupAddressEntry(form->lineEditCoinControlChange, this);
    addEntry();

    connect(form->addButton, &QPushButton::clicked, this, &SendCoinsDialog::addEntry);
    connect(form->clearButton, &QPushButton::clicked, this, &SendCoinsDialog::clear);
    connect(form->pushButtonCoinControl, &QPushButton::clicked, this, &SendCoinsDialog::coinControlButtonClicked);
    connect(form->checkBoxCoinControlChange, &QCheckBox::stateChanged, this,
            [this](int state) { coinControlChangeChecked(static_cast<Qt::CheckState>(state)); });
    connect(form->lineEditCoinControlChange, &QLineEdit::textEdited, this,
            &SendCoinsDialog::coinControlChangeEdited);

    const struct {
        const char* text;
        QLabel* label;
        void (SendCoinsDialog::*slot)();
    } copies[]{
        {QT_TR_NOOP("Copy quantity"), form->labelCoinControlQuantity, &SendCoinsDialog::coinControlClipboardQuantity},
        {QT_TR_NOOP("Copy amount"), form->labelCoinControlAmount, &SendCoinsDialog::coinControlClipboardAmount},
        {QT_TR_NOOP("Copy fee"), form->labelCoinControlFee, &SendCoinsDialog::coinControlClipboardFee},
        {QT_TR_NOOP("Copy after fee"), form->labelCoinControlAfterFee, &SendCoinsDialog::coinControlClipboardAfterFee},
        {QT_TR_NOOP("Copy bytes"), form->labelCoinControlBytes, &SendCoinsDialog::coinControlClipboardBytes},
        {QT_TR_NOOP("Copy change"), form->labelCoinControlChange, &SendCoinsDialog::coinControlClipboardChange},
    };
    for (const auto& copy : copies) {
        auto* action{new QAction(tr(copy.text), this)};
        connect(action, &QAction::triggered, this, copy.slot);
        copy.label->addAction(action);
    }

    readFeeSettings();
    QMetaObject::connectSlotsByName(this);
    connect(form->sendButton, &QPushButton::clicked, this, &SendCoinsDialog::sendButtonClicked);
}

SendCoinsDialog::~SendCoinsDialog()
{
    writeFeeSettings();
    delete form;
}

QList<SendCoinsEntry*> SendCoinsDialog::rows() const
{
    QList<SendCoinsEntry*> result;
    for (int i = 0; i < form->entries->count(); ++i) {
        if (auto* entry{qobject_cast<SendCoinsEntry*>(form->entries->itemAt(i)->widget())}) result << entry;
    }
    return result;
}

void SendCoinsDialog::attachClientModel(ClientModel* client_model)
{
    clientModel = client_model;
    if (clientModel) {
        connect(clientModel, &ClientModel::numBlocksChanged, this, &SendCoinsDialog::updateNumberOfBlocks);
    }
}

void SendCoinsDialog::attachWalletModel(WalletModel* wallet_model)
{
    model = wallet_model;
    if (!model || !model->optionsModel()) return;
    OptionsModel* options{model->optionsModel()};
    for (SendCoinsEntry* entry : rows()) entry->attachWalletModel(model);

    connect(model, &WalletModel::balanceChanged, this, &SendCoinsDialog::setBalance);
    connect(options, &OptionsModel::displayUnitChanged, this, &SendCoinsDialog::refreshBalance);
    refreshBalance();
    connect(options, &OptionsModel::displayUnitChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(options, &OptionsModel::coinControlFeaturesChanged, this, &SendCoinsDialog::coinControlFeatureChanged);
    form->frameCoinControl->setVisible(options->coinControlEnabled());
    coinControlUpdateLabels();

    bindFeeSection();

    interfaces::Wallet& wallet{model->walletInterface()};
    if (wallet.usesExternalSigner()) {
        form->sendButton->setText(tr("Sign on device"));
        if (options->signerConfigured()) {
            form->sendButton->setEnabled(true);
            form->sendButton->setToolTip(tr("Connect your hardware wallet first."));
        } else {
            form->sendButton->setEnabled(false);
            form->sendButton->setToolTip(tr("Set external signer script path in Options -> Wallet"));
        }
    } else if (wallet.hasPrivateKeysDisabled()) {
        form->sendButton->setText(tr("Cr&eate Unsigned"));
        form->sendButton->setToolTip(tr("Creates a Partially Signed Quendal Transaction (PSBT) for use with e.g. an "
                                        "offline %1 wallet, or a PSBT-compatible hardware wallet.")
                                         .arg(CLIENT_PRODUCT_NAME));
    }

    restoreConfirmTarget();
}

void SendCoinsDialog::fillAddress(const QString& address)
{
    const QList<SendCoinsEntry*> entries{rows()};
    SendCoinsEntry* entry{entries.size() == 1 && entries.front()->isEmptyRow() ? entries.front() : addEntry()};
    entry->setPayToAddress(address);
}

bool SendCoinsDialog::acceptPaymentRequest(const SendCoinsRecipient& recipient)
{
    // A request that arrives while a send is being confirmed stays away from the rows.
    if (!sendIdle) return true;
    const QList<SendCoinsEntry*> entries{rows()};
    SendCoinsEntry* entry{entries.size() == 1 && entries.front()->isEmptyRow() ? entries.front() : addEntry()};
    entry->setRecipient(recipient);
    updateTabsAndLabels();
    return true;
}

void SendCoinsDialog::clear()
{
    m_current_transaction.reset();
    coinControl->ClearPresetInputs();
    form->checkBoxCoinControlChange->setChecked(false);
    form->lineEditCoinControlChange->clearInput();
    coinControlUpdateLabels();
    while (form->entries->count()) {
        QLayoutItem* item{form->entries->takeAt(0)};
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    addEntry();
    updateTabsAndLabels();
}

void SendCoinsDialog::reject() { clear(); }

void SendCoinsDialog::accept() { clear(); }

SendCoinsEntry* SendCoinsDialog::addEntry()
{
    auto* entry{new SendCoinsEntry(platformStyle, this)};
    entry->attachWalletModel(model);
    form->entries->addWidget(entry);
    connect(entry, &SendCoinsEntry::removeEntry, this, &SendCoinsDialog::removeEntry);
    connect(entry, &SendCoinsEntry::useAvailableBalance, this, &SendCoinsDialog::useAvailableBalance);
    connect(entry, &SendCoinsEntry::payAmountChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(entry, &SendCoinsEntry::subtractFeeFromAmountChanged, this, &SendCoinsDialog::coinControlUpdateLabels);

    entry->clear();
    entry->focusAddress();
    // The recipient area always has room for one whole row.
    entry->ensurePolished();
    const QMargins margins{form->verticalLayout_2->contentsMargins()};
    form->scrollArea->setMinimumHeight(entry->sizeHint().height() + margins.top() + margins.bottom() +
                                       2 * form->scrollArea->frameWidth());
    form->scrollAreaWidgetContents->resize(form->scrollAreaWidgetContents->sizeHint());
    QMetaObject::invokeMethod(form->scrollArea, [this] {
        QScrollBar* bar{form->scrollArea->verticalScrollBar()};
        if (bar) bar->setValue(bar->maximum());
    }, Qt::QueuedConnection);
    updateTabsAndLabels();
    return entry;
}

void SendCoinsDialog::removeEntry(SendCoinsEntry* entry)
{
    entry->hide();
    // The page never has no row.
    if (form->entries->count() == 1) addEntry();
    entry->deleteLater();
    updateTabsAndLabels();
}

void SendCoinsDialog::updateTabsAndLabels()
{
    QWidget* prev{nullptr};
    for (SendCoinsEntry* entry : rows()) prev = entry->chainTabOrder(prev);
    QWidget::setTabOrder(prev, form->sendButton);
    QWidget::setTabOrder(form->sendButton, form->clearButton);
    QWidget::setTabOrder(form->clearButton, form->addButton);
    coinControlUpdateLabels();
}

void SendCoinsDialog::setBalance(const interfaces::WalletBalances& balances)
{
    if (!model || !model->optionsModel()) return;
    if (model->walletInterface().usesExternalSigner()) form->labelBalanceName->setText(tr("External balance:"));
    form->labelBalance->setText(QuendalUnits::FormatAmountWithUnit(model->optionsModel()->displayUnit(),
                                                                   balances.trusted_total, false,
                                                                   QuendalUnits::DigitGrouping::AboveFourDigits));
}

void SendCoinsDialog::refreshBalance()
{
    if (!model || !model->optionsModel()) return;
    setBalance(model->cachedBalances());
    form->customFee->selectUnit(model->optionsModel()->displayUnit());
    updateSmartFeeLabel();
}

void SendCoinsDialog::useAvailableBalance(SendCoinsEntry* entry)
{
    if (!model) return;
    wallet::CCoinControl coin_control{*coinControl};
    coin_control.m_allow_automatic_inputs = !coinControl->HasPresetInputs();
    CAmount amount{model->availableBalance(&coin_control)};
    for (SendCoinsEntry* other : rows()) {
        if (other != entry && !other->isHidden()) amount -= other->recipient().amount;
    }
    if (amount > 0) {
        entry->checkSubtractFeeFromAmount();
        entry->setPayAmount(amount);
    } else {
        entry->setPayAmount(0);
    }
}

void SendCoinsDialog::coinControlFeatureChanged(bool enabled)
{
    form->frameCoinControl->setVisible(enabled);
    // Switching the features off drops the selection and the custom change address.
    if (!enabled && model) coinControl = std::make_unique<wallet::CCoinControl>();
    coinControlUpdateLabels();
}

void SendCoinsDialog::coinControlButtonClicked()
{
    auto* dlg{new CoinControlDialog(*coinControl, model, platformStyle)};
    connect(dlg, &QDialog::finished, this, &SendCoinsDialog::coinControlUpdateLabels);
    GUIUtil::ShowApplicationModal(dlg);
}

void SendCoinsDialog::coinControlChangeChecked(Qt::CheckState state)
{
    if (state == Qt::Unchecked) {
        coinControl->m_change_destination = CNoDestination{};
        form->labelCoinControlChangeLabel->clear();
    } else {
        coinControlChangeEdited(form->lineEditCoinControlChange->text());
    }
    form->lineEditCoinControlChange->setEnabled(state == Qt::Checked);
}

void SendCoinsDialog::coinControlChangeEdited(const QString& text)
{
    if (!model || !model->addressTableModel()) return;
    coinControl->m_change_destination = CNoDestination{};
    form->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:red;}");
    const AddressDestination dest{ParseAddress(text.toStdString())};
    if (text.isEmpty()) {
        form->labelCoinControlChangeLabel->setText("");
    } else if (!IsValidDestination(dest)) {
        form->labelCoinControlChangeLabel->setText(tr("Warning: Invalid Quendal address"));
    } else if (model->walletInterface().isOwnedDestination(dest)) {
        form->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:black;}");
        const QString label{model->addressTableModel()->labelOf(text)};
        form->labelCoinControlChangeLabel->setText(label.isEmpty() ? tr("(no label)") : label);
        coinControl->m_change_destination = dest;
    } else {
        form->labelCoinControlChangeLabel->setText(tr("Warning: Unknown change address"));
        const auto answer{QMessageBox::question(
            this, tr("Confirm custom change address"),
            tr("The address you selected for change is not part of this wallet. Any or all funds in your wallet "
               "may be sent to this address. Are you sure?"),
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel)};
        if (answer == QMessageBox::Yes) {
            coinControl->m_change_destination = dest;
        } else {
            form->lineEditCoinControlChange->setText("");
            form->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:black;}");
            form->labelCoinControlChangeLabel->setText("");
        }
    }
}

void SendCoinsDialog::coinControlUpdateLabels()
{
    if (!model || !model->optionsModel()) return;
    applyFeeChoice();
    CoinControlDialog::recipientAmounts.clear();
    CoinControlDialog::subtractFeeFromRecipients = false;
    for (SendCoinsEntry* entry : rows()) {
        if (entry->isHidden()) continue;
        const SendCoinsRecipient rcp{entry->recipient()};
        CoinControlDialog::recipientAmounts.append(rcp.amount);
        if (rcp.fSubtractFeeFromAmount) CoinControlDialog::subtractFeeFromRecipients = true;
    }
    if (coinControl->HasPresetInputs()) {
        CoinControlDialog::refreshSummaryLabels(*coinControl, model, this);
        form->labelCoinControlAutomaticallySelected->hide();
        form->widgetCoinControl->show();
    } else {
        form->labelCoinControlAutomaticallySelected->show();
        form->widgetCoinControl->hide();
        form->labelCoinControlInsuffFunds->hide();
    }
}

namespace {
QString UpToFirstSpace(const QString& text) { return text.left(text.indexOf(' ')); }
QString WithoutMark(QString text) { return text.remove(QString::fromUtf8("≈")); }
} // namespace

void SendCoinsDialog::coinControlClipboardQuantity() { GUIUtil::CopyToClipboard(form->labelCoinControlQuantity->text()); }

void SendCoinsDialog::coinControlClipboardAmount()
{
    GUIUtil::CopyToClipboard(UpToFirstSpace(form->labelCoinControlAmount->text()));
}

void SendCoinsDialog::coinControlClipboardFee()
{
    GUIUtil::CopyToClipboard(WithoutMark(UpToFirstSpace(form->labelCoinControlFee->text())));
}

void SendCoinsDialog::coinControlClipboardAfterFee()
{
    GUIUtil::CopyToClipboard(WithoutMark(UpToFirstSpace(form->labelCoinControlAfterFee->text())));
}

void SendCoinsDialog::coinControlClipboardBytes()
{
    GUIUtil::CopyToClipboard(WithoutMark(form->labelCoinControlBytes->text()));
}

void SendCoinsDialog::coinControlClipboardChange()
{
    GUIUtil::CopyToClipboard(WithoutMark(UpToFirstSpace(form->labelCoinControlChange->text())));
}
