/*
 * Stands between one wallet and the widgets that show it. Wallet callbacks are turned into calls
 * on this object's own thread, where they refresh the address tables, mark the balance as stale or
 * become signals. A timer started by startPollBalance does the actual balance reading and
 * announces a change. Sending takes two calls on one PreparedTransaction: buildTransaction checks
 * the recipients and fills it, then sendPrepared commits it and updates the address book. Actions
 * that need keys hold the scope from unlockForAction, which locks the wallet again if it had been
 * locked before.
 */
#include <qt/walletmodel.h>

#include <common/args.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <node/interface_ui.h>
#include <psbt.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/preparedtransaction.h>
#include <qt/quendalunits.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/transactiontablemodel.h>
#include <streams.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>


#include <QDebug>
#include <QMessageBox>
#include <QSet>
#include <QTimer>

#include <stdexcept>
#include <vector>

namespace {
constexpr unsigned int STYLE_ERROR{NodeUiSignals::StyleError};
constexpr unsigned int STYLE_MODAL_INFORMATION{NodeUiSignals::StyleModal};

// Runs during static initialisation, before a model can exist. Calls queued between threads copy
// their arguments by registered type, so the types used in such calls and signals have to be known
// by then.
[[maybe_unused]] const int g_register_types = [] {
    qRegisterMetaType<WalletModel*>("WalletModel*");
    qRegisterMetaType<interfaces::WalletBalances>("interfaces::WalletBalances");
    qRegisterMetaType<wallet::AddressPurpose>("wallet::AddressPurpose");
    qRegisterMetaType<SendCoinsRecipient>("SendCoinsRecipient");
    return 0;
}();

// Compares just these three totals; emitIfBalanceChanged relies on it to decide whether listeners
// hear of a new balance.
bool BalancesDiffer(const interfaces::WalletBalances& a, const interfaces::WalletBalances& b)
{
    return a.trusted_total != b.trusted_total || a.pending_total != b.pending_total ||
           a.immature_total != b.immature_total;
}

//! The question of a fee bump: Yes sends, Save copies the unsigned form.
QMessageBox::StandardButton AskFeeBump(const QString& text, bool can_send, bool offer_unsigned)
{
    auto* box{new SendConfirmationDialog(WalletModel::tr("Confirm fee bump"), text, QString(), QString(), 3, can_send,
                                         offer_unsigned, nullptr)};
    // exec() blocks until the user has answered and returns the chosen button's code; the box then
    // deletes itself, so the pointer must not be used afterwards.
    box->setAttribute(Qt::WA_DeleteOnClose);
    return static_cast<QMessageBox::StandardButton>(box->exec());
}
} // namespace

// The tables are built before the subscription, because a callback may lead straight to them. The
// timer is created here but does not run until startPollBalance.
WalletModel::WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel& client_model,
                         const PlatformStyle* platform_style, QObject* parent)
    : QObject(parent), m_wallet{std::move(wallet)}, m_client_model{&client_model}, m_node{client_model.node()},
      m_platform_style{platform_style}, m_options_model{client_model.optionsModel()}, m_timer{new QTimer(this)}
{
    m_address_table_model = new AddressTableModel(this, /*keyHashOnly=*/false);
    m_transaction_table_model = new TransactionTableModel(platform_style, this);
    m_recent_requests_model = new RecentRequestsTableModel(this);
    subscribeToWalletSignals();
}

// The callbacks capture this, so they are cut off before the members are destroyed.
WalletModel::~WalletModel() { unsubscribeFromWalletSignals(); }

void WalletModel::subscribeToWalletSignals()
{
    // Without a connection type, invokeMethod calls directly on this object's own thread and
    // queues from another one. The callbacks below that ask for QueuedConnection run later in
    // either case, outside the wallet's own call.
    m_handler_unload = m_wallet->handleWalletUnload([this] {
        qDebug() << "NotifyUnload";
        const bool invoked{QMetaObject::invokeMethod(this, "unload")};
        assert(invoked);
    });
    m_handler_status_changed = m_wallet->handleStatusChanged([this] {
        qDebug() << "NotifyKeyStoreStatusChanged";
        const bool invoked{QMetaObject::invokeMethod(this, "updateStatus", Qt::QueuedConnection)};
        assert(invoked);
    });
    m_handler_address_book_changed = m_wallet->handleAddressBookChanged(
        [this](const AddressDestination& dest, const std::string& label, bool is_mine, wallet::AddressPurpose purpose,
               wallet::ChangeType status) {
            // The destination and label become QStrings before the call, so a queued call carries
            // its own copies and not the callback's references.
            const QString address{QString::fromStdString(FormatAddress(dest))};
            const QString label_text{QString::fromStdString(label)};
            qDebug() << "NotifyAddressBookChanged: " + address + " " + label_text + " isMine=" +
                            QString::number(is_mine) + " purpose=" + QString::number(static_cast<int>(purpose)) +
                            " status=" + QString::number(status);
            const bool invoked{QMetaObject::invokeMethod(this, "updateAddressBook", Q_ARG(QString, address),
                                                         Q_ARG(QString, label_text), Q_ARG(bool, is_mine),
                                                         Q_ARG(wallet::AddressPurpose, purpose),
                                                         Q_ARG(int, static_cast<int>(status)))};
            assert(invoked);
        });
    // The transaction itself is not passed on from here; updateTransaction just marks the balance
    // for a fresh look, so a burst of changes costs one read at the next poll.
    m_handler_transaction_changed = m_wallet->handleTransactionChanged([this](const Txid&, wallet::ChangeType) {
        const bool invoked{QMetaObject::invokeMethod(this, "updateTransaction", Qt::QueuedConnection)};
        assert(invoked);
    });
    m_handler_show_progress = m_wallet->handleProgressChanged([this](const std::string& title, int percent) {
        const bool invoked{QMetaObject::invokeMethod(this, "showProgress", Qt::QueuedConnection,
                                                     Q_ARG(QString, QString::fromStdString(title)),
                                                     Q_ARG(int, percent))};
        assert(invoked);
    });
    m_handler_can_get_addrs_changed = m_wallet->handleAddressAvailabilityChanged([this] {
        const bool invoked{QMetaObject::invokeMethod(this, "canGetAddressesChanged")};
        assert(invoked);
    });
}

void WalletModel::unsubscribeFromWalletSignals()
{
    std::unique_ptr<interfaces::Handler>* handlers[]{
        &m_handler_unload,           &m_handler_status_changed, &m_handler_address_book_changed,
        &m_handler_transaction_changed, &m_handler_show_progress,  &m_handler_can_get_addrs_changed};
    // Two passes: first the handlers are disconnected, then they are released in reverse order. A
    // handler that was not set is skipped in the first pass, and resetting it does nothing.
    for (auto* h : handlers) {
        if (*h) (*h)->unsubscribe();
    }
    for (auto it = std::rbegin(handlers); it != std::rend(handlers); ++it) (*it)->reset();
}

QString WalletModel::walletNameText() const { return QString::fromStdString(m_wallet->getName()); }

QString WalletModel::shownWalletName() const { return GUIUtil::WalletTitle(walletNameText()); }

bool WalletModel::walletFeatureEnabled() { return !g_option_store.BoolOptionOr("-disablewallet", false); }

bool WalletModel::multipleWalletsLoaded() const { return m_node.walletLoader().getLoadedWallets().size() > 1; }

// Without a client model the timer stops. Attaching another one later does not restart it.
void WalletModel::attachClientModel(ClientModel* client_model)
{
    m_client_model = client_model;
    if (!m_client_model) m_timer->stop();
}

// The key-hash table is made on first request and reused afterwards, and updateAddressBook feeds
// it from then on. Both tables are children of this model, so callers must not delete them.
AddressTableModel* WalletModel::rebuildAddressTable(bool keyHashOnly)
{
    if (!keyHashOnly) return m_address_table_model;
    // The picker gets a table of its own; replacing the main one would
    // leave the address book windows on a table nobody feeds any more.
    if (!m_key_hash_address_table_model) m_key_hash_address_table_model = new AddressTableModel(this, true);
    return m_key_hash_address_table_model;
}

// The client model's tip, which can be ahead of the block the wallet has reached; without a client
// model, the null hash.
uint256 WalletModel::lastProcessedBlock() const { return m_client_model ? m_client_model->tipHash() : uint256{}; }

// With inputs picked by hand the wallet is asked what they allow. Otherwise the answer is the
// trusted total of the last announced balance, which can lag behind the wallet until the next
// poll.
CAmount WalletModel::availableBalance(const wallet::CCoinControl* control) const
{
    if (control && control->HasPresetInputs()) return m_wallet->getSpendableAmount(*control);
    return m_cached_balances.trusted_total;
}

bool WalletModel::isValidAddress(const QString& address) const
{
    return IsValidAddressString(address.toStdString());
}

WalletModel::EncryptionState WalletModel::encryptionState() const
{
    // Master keys are looked at first, so a wallet that has them is reported as locked or unlocked
    // even if its private keys are disabled.
    if (m_wallet->hasMasterKeys()) return m_wallet->isWalletLocked() ? WalletLocked : WalletUnlocked;
    return m_wallet->hasPrivateKeysDisabled() ? WithoutKeys : NotEncrypted;
}

bool WalletModel::applyEncryption(const SecureText& passphrase) { return m_wallet->encryptWithPassphrase(passphrase); }

// The passphrase is used for unlocking alone; locking ignores it.
bool WalletModel::setLockState(bool locked, const SecureText& passphrase)
{
    return locked ? m_wallet->lockWallet() : m_wallet->unlockWallet(passphrase);
}

bool WalletModel::renewPassphrase(const SecureText& old_passphrase, const SecureText& new_passphrase)
{
    // The wallet is told to lock before the change, whatever its state; the returned result is
    // that of the change alone.
    m_wallet->lockWallet();
    return m_wallet->changePassphrase(old_passphrase, new_passphrase);
}

// Gives a scope to be kept alive while the keys are needed. A wallet without private keys has
// nothing to unlock and gets a valid scope that does not relock.
WalletModel::UnlockScope WalletModel::unlockForAction()
{
    if (m_wallet->hasPrivateKeysDisabled()) return UnlockScope{this, /*valid=*/true, /*relock=*/false};
    const bool was_locked{encryptionState() == WalletLocked};
    // The state is read again right after the signal, so whatever asks for the passphrase must
    // finish inside the emit. If the user gives up, the wallet is still locked and the scope is
    // invalid; if it was unlocked beforehand, relock is false and it stays unlocked.
    if (was_locked) Q_EMIT requireUnlock();
    const bool valid{encryptionState() != WalletLocked};
    return UnlockScope{this, valid, was_locked};
}

WalletModel::UnlockScope::UnlockScope(WalletModel* model, bool valid, bool relock)
    : m_model{model}, m_valid{valid}, m_relock{relock}
{
}

WalletModel::UnlockScope::~UnlockScope()
{
    if (m_model && m_valid && m_relock) m_model->setLockState(true);
}

WalletModel::UnlockScope::UnlockScope(UnlockScope&& other) noexcept
    : m_model{other.m_model}, m_valid{other.m_valid}, m_relock{other.m_relock}
{
    // The source gives up its duty to relock. Otherwise its destructor would lock the wallet while
    // the new scope is still in use.
    other.m_relock = false;
}

WalletModel::UnlockScope& WalletModel::UnlockScope::operator=(UnlockScope&& other) noexcept
{
    if (this != &other) {
        // The scope being overwritten settles its own relock first, before it takes over the
        // other's model and duty.
        if (m_model && m_valid && m_relock) m_model->setLockState(true);
        m_model = other.m_model;
        m_valid = other.m_valid;
        m_relock = other.m_relock;
        other.m_relock = false;
    }
    return *this;
}

WalletModel::SendOutcome WalletModel::buildTransaction(PreparedTransaction& tx, const wallet::CCoinControl* coin_control)
{
    if (coin_control) return prepareSend(tx, *coin_control);
    const wallet::CCoinControl defaults;
    return prepareSend(tx, defaults);
}

// Clears the old result first, so an early return leaves no stale transaction behind. An empty
// recipient list counts as success but leaves the transaction null, and sendPrepared must not be
// given that.
WalletModel::SendOutcome WalletModel::prepareSend(PreparedTransaction& tx, const wallet::CCoinControl& coin_control)
{
    tx.setTransaction(nullptr);
    tx.setKeptChange(std::nullopt);
    const QList<SendCoinsRecipient> recipients{tx.recipients()};
    if (recipients.empty()) return SendOk;

    CAmount total{0};
    bool subtract_fee{false};
    QSet<QString> addresses;
    int counted{0};
    std::vector<wallet::CRecipient> send_list;
    for (const SendCoinsRecipient& rcp : recipients) {
        if (rcp.fSubtractFeeFromAmount) subtract_fee = true;
        if (!isValidAddress(rcp.address)) return BadAddress;
        if (rcp.amount <= 0) return BadAmount;
        addresses.insert(rcp.address);
        ++counted;
        send_list.push_back(wallet::CRecipient{ParseAddress(rcp.address.toStdString()), rcp.amount,
                                               rcp.fSubtractFeeFromAmount});
        total += rcp.amount;
    }
    // Repeats are found by size: three recipients with two distinct addresses give 2 < 3. This
    // runs after the loop, so a bad address or amount in the list is reported first. Addresses are
    // compared as typed text.
    if (addresses.size() < counted) return RepeatedAddress;
    if (total > availableBalance(&coin_control)) return OverBalance;

    try {
        // A wallet without private keys gets its transaction built but not signed.
        auto created{m_wallet->buildTransaction(send_list, coin_control, /*sign=*/!m_wallet->hasPrivateKeysDisabled(),
                                                /*change_pos=*/std::nullopt)};
        if (!created) {
            Q_EMIT message(tr("Send Coins"), QString::fromStdString(util::ResultErrorText(created).localized_text),
                           STYLE_ERROR);
            return CreationFailed;
        }
        tx.setTransaction(created->transaction);
        tx.setKeptChange(created->kept_change);
        tx.setFee(created->fee_paid);
        // When recipients bear the fee, the outputs hold less than was asked for, so the amounts
        // are read back from the transaction. The change position is passed along, with -1
        // standing for no change output.
        if (subtract_fee && tx.transaction()) {
            tx.takeAmountsFromOutputs(created->change_position ? static_cast<int>(*created->change_position) : -1);
        }
        // The transaction and its fee are already stored in tx at this point, so FeeTooHigh leaves
        // them there for the caller.
        if (created->fee_paid > m_wallet->getMaxTxFeeDefault()) return FeeTooHigh;
    } catch (const std::runtime_error& e) {
        Q_EMIT message(tr("Send Coins"), QString::fromStdString(e.what()), STYLE_ERROR);
        return CreationFailed;
    }
    return SendOk;
}

// Expects a transaction filled in by buildTransaction, as it is dereferenced below. False means
// the commit threw; the address book is then untouched and coinsSent is not emitted.
bool WalletModel::sendPrepared(PreparedTransaction& tx)
{
    const QList<SendCoinsRecipient> recipients{tx.recipients()};
    std::vector<std::pair<std::string, std::string>> order_form;
    for (const SendCoinsRecipient& rcp : recipients) {
        if (!rcp.message.isEmpty()) order_form.emplace_back("Message", rcp.message.toStdString());
    }
    const CTransactionRef created{tx.transaction()};
    try {
        m_wallet->commitBuiltTransaction(created, /*metadata=*/{}, std::move(order_form), tx.keptChange());
    } catch (const std::runtime_error& e) {
        Q_EMIT message(tr("Send Coins"), QString::fromStdString(e.what()), STYLE_ERROR);
        return false;
    }

    DataStream stream;
    stream << TX_WITH_WITNESS(*created);
    const QByteArray serialized{reinterpret_cast<const char*>(stream.data()), static_cast<qsizetype>(stream.size())};

    for (const SendCoinsRecipient& rcp : recipients) {
        const AddressDestination dest{ParseAddress(rcp.address.toStdString())};
        const std::string label{rcp.label.toStdString()};
        std::string name;
        // An unknown address is added with purpose SEND. A known one is rewritten only if its
        // label differs, and without a purpose, and an equal label causes no write.
        if (!m_wallet->getAddressEntry(dest, &name, nullptr)) {
            m_wallet->putAddressEntry(dest, label, wallet::AddressPurpose::SEND);
        } else if (name != label) {
            m_wallet->putAddressEntry(dest, label, std::nullopt);
        }
        Q_EMIT coinsSent(this, rcp, serialized);
    }
    // Shows the new balance at once instead of waiting for the next poll.
    emitIfBalanceChanged(m_wallet->getBalanceRecord());
    return true;
}

// Asks, then either copies an unsigned draft or signs and commits the replacement. The draft path
// returns true as well, but leaves new_txid unset.
bool WalletModel::bumpTransactionFee(const Txid& txid, Txid& new_txid)
{
    wallet::CCoinControl coin_control;
    coin_control.m_replaceable = true;
    std::vector<bilingual_str> errors;
    CAmount old_fee{0};
    CAmount new_fee{0};
    CMutableTransaction mtx;
    const auto first_error = [&errors] {
        return errors.empty() ? QString() : QString::fromStdString(errors.front().localized_text);
    };
    if (!m_wallet->prepareFeeBump(txid, coin_control, errors, old_fee, new_fee, mtx)) {
        QMessageBox::critical(nullptr, tr("Fee bump error"),
                              tr("Increasing transaction fee failed") + "<br />(" + first_error() + ")");
        return false;
    }

    const QuendalUnit unit{m_options_model ? m_options_model->displayUnit() : QuendalUnit::QDX};
    const auto html = [unit](CAmount amount) {
        return QuendalUnits::FormatAmountHtml(unit, amount, false, QuendalUnits::DigitGrouping::AboveFourDigits);
    };
    QString question{tr("Do you want to increase the fee?")};
    question.append("<br />");
    question.append("<table style=\"text-align: left;\">");
    question.append("<tr><td>");
    question.append(tr("Current fee:"));
    question.append("</td><td>");
    question.append(html(old_fee));
    question.append("</td></tr><tr><td>");
    question.append(tr("Increase:"));
    question.append("</td><td>");
    // The wallet reports both fees in full and the increase is their difference: 1000 before and
    // 1500 after show as 500.
    question.append(html(new_fee - old_fee));
    question.append("</td></tr><tr><td>");
    question.append(tr("New fee:"));
    question.append("</td><td>");
    question.append(html(new_fee));
    question.append("</td></tr></table>");
    if (m_options_model && m_options_model->coinControlEnabled()) {
        question.append("<br><br>");
        question.append(tr("Warning: This may pay the additional fee by reducing change outputs or adding inputs, "
                           "when necessary. It may add a new change output if one does not already exist. These "
                           "changes may potentially leak privacy."));
    }

    // An external signer can sign although this wallet holds no private keys. The assertion after
    // the unlock repeats this condition.
    const bool can_send{!m_wallet->hasPrivateKeysDisabled() || m_wallet->usesExternalSigner()};
    const bool offer_unsigned{m_options_model && m_options_model->psbtControlsEnabled()};
    const QMessageBox::StandardButton answer{AskFeeBump(question, can_send, offer_unsigned)};

    if (answer == QMessageBox::Save) {
        PartiallySignedTransaction psbt{mtx};
        bool complete{false};
        const auto error{m_wallet->processPsbt(std::nullopt, /*sign=*/false, /*bip32derivs=*/true, nullptr, psbt,
                                               complete)};
        // Nothing was signed here, so a transaction reported as complete is refused just like an
        // error.
        if (error || complete) {
            QMessageBox::critical(nullptr, tr("Fee bump error"), tr("Can't draft transaction."));
            return false;
        }
        DataStream stream;
        psbt.WriteTo(stream);
        GUIUtil::CopyToClipboard(QString::fromStdString(
            Base64Encode(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()})));
        Q_EMIT message(tr("PSBT copied"), tr("Fee-bump PSBT copied to clipboard"), STYLE_MODAL_INFORMATION);
        return true;
    }
    if (answer != QMessageBox::Yes) return false;

    // The scope lasts to the end of the function, so the wallet stays unlocked through signing and
    // commit and is relocked on each return after this.
    const UnlockScope scope{unlockForAction()};
    if (!scope.isValid()) return false;
    assert(!m_wallet->hasPrivateKeysDisabled() || m_wallet->usesExternalSigner());
    if (!m_wallet->signFeeBump(mtx)) {
        QMessageBox::critical(nullptr, tr("Fee bump error"), tr("Can't sign transaction."));
        return false;
    }
    // first_error reads this list by reference, so messages left from preparing the bump must go
    // before the commit adds its own.
    errors.clear();
    if (!m_wallet->commitFeeBump(txid, std::move(mtx), errors, new_txid)) {
        QMessageBox::critical(nullptr, tr("Fee bump error"),
                              tr("Could not commit transaction") + "<br />(" + first_error() + ")");
        return false;
    }
    return true;
}

void WalletModel::showAddressOnDevice(const QString& address)
{
    // Failure comes in two forms, a result holding an error text and an exception; both end in a
    // message box and neither reaches the caller.
    try {
        const auto result{m_wallet->showAddressOnSigner(ParseAddress(address.toStdString()))};
        if (!result) {
            QMessageBox::warning(nullptr, tr("Signer error"),
                                 QString::fromStdString(util::ResultErrorText(result).localized_text));
        }
    } catch (const std::runtime_error& e) {
        QMessageBox::critical(nullptr, tr("Can't display address"), QString::fromStdString(e.what()));
    }
}

void WalletModel::startPollBalance()
{
    // The first poll runs at once, so the widgets need not wait for the timer. After that the
    // timer fires four times a second, and its signal reaches the poll through the exception
    // guard.
    pollBalanceChanged();
    connect(m_timer, &QTimer::timeout, this, &WalletModel::timerTimeout);
    GUIUtil::ExceptionGuardedConnect(this, &WalletModel::timerTimeout, this, &WalletModel::pollBalanceChanged);
    m_timer->start(250);
}

void WalletModel::updateStatus()
{
    if (encryptionState() != m_cached_encryption_status) Q_EMIT encryptionStatusChanged();
}

void WalletModel::updateTransaction() { m_force_check_balance_changed = true; }

void WalletModel::updateAddressBook(const QString& address, const QString& label, bool isMine,
                                    wallet::AddressPurpose purpose, int status)
{
    if (m_address_table_model) m_address_table_model->updateEntry(address, label, isMine, purpose, status);
    if (m_key_hash_address_table_model) {
        m_key_hash_address_table_model->updateEntry(address, label, isMine, purpose, status);
    }
}

void WalletModel::pollBalanceChanged()
{
    // The cheap test for an idle tick: no transaction was reported and the tip is the block last
    // handled, so the wallet is not asked.
    if (!m_force_check_balance_changed && m_cached_last_update_tip == lastProcessedBlock()) return;
    interfaces::WalletBalances balances;
    uint256 block_hash;
    // If the wallet gives no balance now, flag and cached block stay as they are and the next tick
    // tries again.
    if (!m_wallet->tryGetBalanceRecord(balances, block_hash)) return;
    // The node's tip may have moved while the wallet is still at the old block. The balance is
    // then skipped, and because the wallet's block is what gets cached, later ticks keep asking
    // until the wallet catches up.
    if (!m_force_check_balance_changed && block_hash == m_cached_last_update_tip) return;
    m_force_check_balance_changed = false;
    m_cached_last_update_tip = block_hash;
    emitIfBalanceChanged(balances);
    // Confirmations grow with a new block even when the totals are the same, so this does not
    // depend on a balance change.
    if (m_transaction_table_model) m_transaction_table_model->updateConfirmations();
}

void WalletModel::emitIfBalanceChanged(const interfaces::WalletBalances& balances)
{
    if (!BalancesDiffer(balances, m_cached_balances)) return;
    // The cache is updated before the signal, so a slot that calls availableBalance already sees
    // the new total.
    m_cached_balances = balances;
    Q_EMIT balanceChanged(balances);
}
