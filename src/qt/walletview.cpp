/*
 * Builds the page stack of one wallet and wires it up, so that a listener can connect to the view
 * instead of to each page. The constructor hands the wallet model to the pages and relays their
 * signals, and the model's, through signals of the view. The client model arrives separately
 * through attachClientModel(); until then processNewTransaction() announces nothing. Wallet work
 * comes back in the other direction: requireUnlock opens the passphrase dialog, and showProgress
 * drives one progress dialog that can stop a rescan.
 */
#include <qt/walletview.h>

#include <interfaces/node.h>
#include <node/interface_ui.h>
#include <qt/addressbookpage.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/platformstyle.h>
#include <qt/receivecoinsdialog.h>
#include <qt/sendcoinsdialog.h>
#include <qt/signverifymessagedialog.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>
#include <util/check.h>
#include <util/result.h>

#include <QFileInfo>
#include <QHBoxLayout>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr unsigned int STYLE_ERROR{NodeUiSignals::StyleError};
} // namespace

WalletView::WalletView(WalletModel* wallet_model, const PlatformStyle* platform_style, QWidget* parent)
    : QStackedWidget(parent), m_wallet_model{wallet_model}, m_platform_style{platform_style}
{
    // The pages and slots use the model without testing it for null, so a view cannot exist
    // without one.
    assert(m_wallet_model);

    // Created without a parent, like the receive and send pages; addWidget() below makes the stack
    // their parent, which then deletes them.
    m_overview_page = new OverviewPage(platform_style);
    m_overview_page->attachWalletModel(m_wallet_model);

    m_transactions_page = new QWidget(this);
    m_transactions_page->setObjectName("transactionsPage");
    auto* vbox{new QVBoxLayout(m_transactions_page)};
    auto* hbox{new QHBoxLayout};
    m_transaction_view = new TransactionView(platform_style, this);
    m_transaction_view->attachWalletModel(m_wallet_model);
    vbox->addWidget(m_transaction_view);
    auto* export_button{new QPushButton(tr("&Export"), this)};
    export_button->setObjectName("exportButton");
    export_button->setToolTip(tr("Export the data in the current tab to a file"));
    if (platform_style->imagesOnButtons()) export_button->setIcon(platform_style->TintedIcon(":/icons/export"));
    hbox->addStretch();
    hbox->addWidget(export_button);
    vbox->addLayout(hbox);

    m_receive_page = new ReceiveCoinsDialog(platform_style);
    m_receive_page->attachWalletModel(m_wallet_model);
    m_send_page = new SendCoinsDialog(platform_style);
    m_send_page->attachWalletModel(m_wallet_model);

    // The address book pages are children of the view but are not added to the stack:
    // usedSendingAddresses() and usedReceivingAddresses() raise them. Both are attached to the
    // same table model and differ in the list constant.
    m_used_sending_addresses_page =
        new AddressBookPage(platform_style, AddressBookPage::Manager, AddressBookPage::SendingList, this);
    m_used_sending_addresses_page->attachModel(m_wallet_model->addressTableModel());
    m_used_receiving_addresses_page =
        new AddressBookPage(platform_style, AddressBookPage::Manager, AddressBookPage::ReceivingList, this);
    m_used_receiving_addresses_page->attachModel(m_wallet_model->addressTableModel());

    // The order of these calls sets the stack indices and must match the Page enum: the overview
    // becomes 0, history 1, receive 2 and send 3.
    addWidget(m_overview_page);
    addWidget(m_transactions_page);
    addWidget(m_receive_page);
    addWidget(m_send_page);

    // Qt runs connected slots in the order of connection, so listeners of the view's own signal
    // hear of the click, and can change the page, before the transaction view focuses the row.
    connect(m_overview_page, &OverviewPage::transactionClicked, this, &WalletView::transactionClicked);
    connect(m_overview_page, &OverviewPage::transactionClicked, m_transaction_view,
            qOverload<const QModelIndex&>(&TransactionView::focusTransaction));
    connect(m_overview_page, &OverviewPage::outOfSyncWarningClicked, this, &WalletView::outOfSyncWarningClicked);
    // The view's signal takes no arguments, so the transaction id is dropped here; the next
    // connection passes it on to select the new payment in the history. qOverload is needed there
    // because focusTransaction also has an overload that takes a model index.
    connect(m_send_page, &SendCoinsDialog::coinsSent, this, &WalletView::coinsSent);
    connect(m_send_page, &SendCoinsDialog::coinsSent, m_transaction_view,
            qOverload<const Txid&>(&TransactionView::focusTransaction));
    connect(export_button, &QPushButton::clicked, m_transaction_view, &TransactionView::exportClicked);
    connect(m_send_page, &SendCoinsDialog::message, this, &WalletView::message);
    connect(m_transaction_view, &TransactionView::message, this, &WalletView::message);
    // setPrivacy is a signal of the view that works as an input: raising it reaches the overview
    // page and also disables or enables the history through disableTransactionView().
    connect(this, &WalletView::setPrivacy, m_overview_page, &OverviewPage::setPrivacy);
    connect(this, &WalletView::setPrivacy, this, &WalletView::disableTransactionView);
    connect(m_wallet_model, &WalletModel::message, this, &WalletView::message);
    connect(m_wallet_model, &WalletModel::encryptionStatusChanged, this, &WalletView::encryptionStatusChanged);
    if (m_wallet_model->transactionTableModel()) {
        connect(m_wallet_model->transactionTableModel(), &QAbstractItemModel::rowsInserted, this,
                &WalletView::processNewTransaction);
    }
    // Emitter and view share the GUI thread, so this is a direct call: the signal returns only
    // after unlockWallet() has finished its dialog.
    connect(m_wallet_model, &WalletModel::requireUnlock, this, &WalletView::unlockWallet);
    connect(m_wallet_model, &WalletModel::showProgress, this, &WalletView::showProgress);
}

WalletView::~WalletView()
{
    // The progress dialog has no parent, so deleting the view's children would not reach it. The
    // QPointer is null if the dialog is already gone, and deleting null does nothing.
    delete m_progress_dialog.data();
}

void WalletView::attachClientModel(ClientModel* client_model)
{
    // Kept for the download check in processNewTransaction(). Null is accepted there and silences
    // the announcements, while the wallet model stops its balance poll.
    m_client_model = client_model;
    m_overview_page->attachClientModel(client_model);
    m_send_page->attachClientModel(client_model);
    m_wallet_model->attachClientModel(client_model);
}

void WalletView::setSyncWarningVisible(bool visible) { m_overview_page->setSyncWarningVisible(visible); }

bool WalletView::forwardPaymentRequest(const SendCoinsRecipient& recipient)
{
    return m_send_page->acceptPaymentRequest(recipient);
}

void WalletView::processNewTransaction(const QModelIndex& parent, int start, int /*end*/)
{
    // During the initial download old transactions arrive in bulk, and announcing each would flood
    // the user. The next check does the same while the table works through its queue.
    if (!m_client_model || m_client_model->node().inInitialDownload()) return;
    TransactionTableModel* ttm{m_wallet_model->transactionTableModel()};
    if (!ttm || ttm->isProcessingQueuedTransactions()) return;
    const QString date{ttm->index(start, TransactionTableModel::DateColumn, parent).data().toString()};
    // The edit role gives the amount as a number, where the default display role, used for the
    // date and type, gives text for showing.
    const qint64 amount{ttm->index(start, TransactionTableModel::AmountColumn, parent).data(Qt::EditRole).toLongLong()};
    const QString type{ttm->index(start, TransactionTableModel::TypeColumn, parent).data().toString()};
    const QModelIndex index{ttm->index(start, 0, parent)};
    const QString address{ttm->data(index, TransactionTableModel::AddressRole).toString()};
    // Labels and wallet names are free text, so they are escaped before a listener places them in
    // rich text: a label "<b>" arrives as "&lt;b&gt;".
    const QString label{GUIUtil::EscapeHtmlText(ttm->data(index, TransactionTableModel::LabelRole).toString())};
    const QuendalUnit unit{m_wallet_model->optionsModel() ? m_wallet_model->optionsModel()->displayUnit()
                                                          : QuendalUnit::QDX};
    Q_EMIT incomingTransaction(date, unit, amount, type, address, label,
                               GUIUtil::EscapeHtmlText(m_wallet_model->walletNameText()));
}

void WalletView::gotoOverviewPage() { setCurrentWidget(m_overview_page); }

void WalletView::gotoHistoryPage() { setCurrentWidget(m_transactions_page); }

void WalletView::gotoReceiveCoinsPage() { setCurrentWidget(m_receive_page); }

void WalletView::gotoSendCoinsPage(QString addr)
{
    setCurrentWidget(m_send_page);
    // An empty address only switches the page and leaves what was already entered in the form.
    if (!addr.isEmpty()) m_send_page->fillAddress(addr);
}

void WalletView::gotoSignMessageTab(QString addr) { openSignVerifyDialog(/*sign=*/true, addr); }

void WalletView::gotoVerifyMessageTab(QString addr) { openSignVerifyDialog(/*sign=*/false, addr); }

void WalletView::openSignVerifyDialog(bool sign, const QString& addr)
{
    auto* dialog{new SignVerifyMessageDialog(m_platform_style, this)};
    // Each call makes a new dialog, and closing it deletes it; without this attribute closed
    // dialogs would pile up as children until the view ends.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->attachWalletModel(m_wallet_model);
    if (sign) {
        dialog->openSignTab(true);
        if (!addr.isEmpty()) dialog->presetSignAddress(addr);
    } else {
        dialog->openVerifyTab(true);
        if (!addr.isEmpty()) dialog->presetVerifyAddress(addr);
    }
}

void WalletView::encryptWallet()
{
    auto* dialog{new AskPassphraseDialog(AskPassphraseDialog::FirstPassphrase, this)};
    dialog->attachModel(m_wallet_model);
    // finished is emitted however the dialog ends, so listeners refresh their encryption display
    // after a cancel as well.
    connect(dialog, &QDialog::finished, this, &WalletView::encryptionStatusChanged);
    GUIUtil::ShowApplicationModal(dialog);
}

void WalletView::backupWallet()
{
    // The suggested name tells which wallet the file holds.
    QString wallet_name{QFileInfo(m_wallet_model->walletNameText()).fileName()};
    if (wallet_name.isEmpty()) wallet_name = "wallet";
    const QString filename{GUIUtil::AskSaveFileName(this, tr("Backup Wallet"),
                                                    GUIUtil::FittingFileName(wallet_name, "-backup.dat"),
                                                    tr("Wallet Data") + QLatin1String(" (*.dat)"), nullptr)};
    // An empty name means that no file was chosen, which is not reported as an error.
    if (filename.isEmpty()) return;
    if (const auto copied{m_wallet_model->walletInterface().copyWalletFile(filename.toStdString())}; !copied) {
        // The reason goes on a line of its own under the message.
        Q_EMIT message(tr("Backup Failed"),
                       tr("There was an error trying to save the wallet data to %1.").arg(filename) + "\n" +
                           QString::fromStdString(util::ResultErrorText(copied).localized_text),
                       STYLE_ERROR);
        return;
    }
    Q_EMIT message(tr("Backup Successful"), tr("The wallet data was successfully saved to %1.").arg(filename), 0);
}

void WalletView::changePassphrase()
{
    auto* dialog{new AskPassphraseDialog(AskPassphraseDialog::PassphraseChange, this)};
    dialog->attachModel(m_wallet_model);
    GUIUtil::ShowApplicationModal(dialog);
}

void WalletView::unlockWallet()
{
    // A request can arrive when there is nothing to unlock, for an unencrypted or already unlocked
    // wallet; then no dialog appears.
    if (m_wallet_model->encryptionState() != WalletModel::WalletLocked) return;
    AskPassphraseDialog dialog{AskPassphraseDialog::UnlockRequest, this};
    dialog.attachModel(m_wallet_model);
    // exec() must block: the code that raised requireUnlock continues when this returns and would
    // otherwise find the wallet still locked. It also lets the dialog live on the stack.
    dialog.exec();
}

void WalletView::usedSendingAddresses() { GUIUtil::RaiseWindow(m_used_sending_addresses_page); }

void WalletView::usedReceivingAddresses() { GUIUtil::RaiseWindow(m_used_receiving_addresses_page); }

void WalletView::showProgress(const QString& title, int nProgress)
{
    // Reports run from 0 to 100. For example, 0 opens the dialog, 40 moves the bar or, after a
    // cancel, stops the rescan, and 100 closes it. A value in between with no dialog open is
    // ignored.
    if (nProgress == 0) {
        // A report that starts again replaces the dialog of the one before.
        if (m_progress_dialog) {
            m_progress_dialog->close();
            m_progress_dialog->deleteLater();
        }
        m_progress_dialog = new QProgressDialog(title, tr("Cancel"), 0, 100);
        GUIUtil::PrepareProgressDialog(m_progress_dialog);
        m_progress_dialog->setWindowModality(Qt::ApplicationModal);
        // Closing is left to the report of 100 below rather than to the dialog itself.
        m_progress_dialog->setAutoClose(false);
        m_progress_dialog->setValue(0);
    } else if (nProgress == 100) {
        if (m_progress_dialog) {
            m_progress_dialog->close();
            m_progress_dialog->deleteLater();
            // deleteLater() destroys the dialog only once control is back in the event loop, so
            // the pointer is cleared by hand; until then a further report would still find the
            // closed dialog.
            m_progress_dialog = nullptr;
        }
    } else if (m_progress_dialog) {
        // A cancel is noticed only when the next report arrives. The dialog object stays until 100
        // or a new 0, so each report in between asks for the stop again.
        if (m_progress_dialog->wasCanceled()) {
            m_wallet_model->walletInterface().stopRescan();
        } else {
            // On a modal dialog setValue() may process pending events, so another report can enter
            // this method during the call; nothing touches the dialog afterwards.
            m_progress_dialog->setValue(nProgress);
        }
    }
}

void WalletView::disableTransactionView(bool disable) { m_transaction_view->setDisabled(disable); }
