// The send flow: check the rows, build the transaction, confirm, then
// broadcast it, hand it out as a partially signed transaction or have an
// external signer sign it.
#include <qt/sendcoinsdialog.h>

#include <common/clientversion.h>
#include <common/messages.h>
#include <node/interface_ui.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/preparedtransaction.h>
#include <qt/quendalunits.h>
#include <qt/sendcoinsdialog_form.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletmodel.h>
#include <streams.h>
#include <util/strencodings.h>

#include <QCheckBox>
#include <QDebug>
#include <QIODevice>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <stdexcept>

namespace {
// Passed as the last argument of the message signal. reportSendStatus starts from the warning
// style; the error style marks a failed creation or a failed save.
constexpr unsigned int STYLE_INFORMATION{0};
constexpr unsigned int STYLE_WARNING{0x10000401};
constexpr unsigned int STYLE_ERROR{0x10000402};

// Returns a copy of the serialized bytes, so the result outlives the local stream it was read
// from.
std::vector<unsigned char> PsbtBytes(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.WriteTo(stream);
    const auto* begin{reinterpret_cast<const unsigned char*>(stream.data())};
    return {begin, begin + stream.size()};
}
} // namespace

// Runs one send from click to result. prepareConfirmation clears sendIdle once the rows are valid,
// and each way out after that sets it again; a path added here must do the same or the page stays
// marked as busy.
void SendCoinsDialog::sendButtonClicked(bool)
{
    if (!model || !model->optionsModel()) return;
    QString question, informative, detailed;
    if (!prepareConfirmation(question, informative, detailed)) return;

    interfaces::Wallet& wallet{model->walletInterface()};
    // False for a wallet that has private keys disabled and no external signer: it can propose a
    // transaction but not sign it.
    const bool send_permitted{!wallet.hasPrivateKeysDisabled() || wallet.usesExternalSigner()};
    auto* confirmation{new SendConfirmationDialog(tr("Confirm send coins"), question, informative, detailed, 3,
                                                  send_permitted, model->optionsModel()->psbtControlsEnabled(),
                                                  this)};
    // The dialog deletes itself once closed, so only the returned answer is used after exec().
    confirmation->setAttribute(Qt::WA_DeleteOnClose);
    const int answer{confirmation->exec()};
    // Closing or cancelling the dialog ends here, with the rows and the coin selection untouched.
    if (answer != QMessageBox::Yes && answer != QMessageBox::Save) {
        sendIdle = true;
        return;
    }

    bool failed{false};
    // A working copy: the prepared transaction stays as it is unless a complete signature replaces
    // it below.
    CMutableTransaction mtx{*m_current_transaction->transaction()};
    if (answer == QMessageBox::Save) {
        PartiallySignedTransaction psbt(mtx);
        bool complete{false};
        // Filling without signing neither completes nor fails.
        wallet.processPsbt(std::nullopt, false, true, nullptr, psbt, complete);
        offerUnsignedTransaction(psbt);
    } else {
        bool broadcast{true};
        if (wallet.usesExternalSigner()) {
            // The signer sees the transaction only once it holds all its data.
            PartiallySignedTransaction psbt(mtx);
            bool complete{false};
            wallet.processPsbt(std::nullopt, false, true, nullptr, psbt, complete);
            // Three outcomes: a signing error counts as failed; a complete signature goes on to
            // broadcast; an incomplete one is offered as a PSBT and not broadcast, yet is not a
            // failure.
            if (!signOnDevice(psbt, mtx, complete)) {
                failed = true;
                broadcast = false;
            } else if (complete) {
                // signOnDevice has extracted the signed transaction into mtx. sendPrepared works
                // on m_current_transaction, so without this swap it would be handed the version
                // from before signing.
                m_current_transaction->setTransaction(MakeTransactionRef(CTransaction(mtx)));
            } else {
                offerUnsignedTransaction(psbt);
                broadcast = false;
            }
        }
        if (broadcast) {
            if (model->sendPrepared(*m_current_transaction)) {
                // Takes the hash from m_current_transaction, so it has to come before the reset at
                // the end.
                Q_EMIT coinsSent(m_current_transaction->transaction()->GetHash());
            } else {
                failed = true;
            }
        }
    }
    // After a failure the rows and chosen inputs are kept, so the user can try again. Handing out
    // a PSBT counts as done, whether or not it was also saved to a file.
    if (!failed) {
        accept();
        coinControl->ClearPresetInputs();
        // The figures are computed from the preset inputs, so they are refreshed after those are
        // cleared.
        coinControlUpdateLabels();
    }
    sendIdle = true;
    m_current_transaction.reset();
}

// Validates the rows, builds the transaction and fills the three texts of the confirmation dialog.
// On true, m_current_transaction is set and sendIdle is false, both left for sendButtonClicked to
// reset; on false, sendIdle is not left cleared by this call.
bool SendCoinsDialog::prepareConfirmation(QString& question, QString& informative, QString& detailed)
{
    QList<SendCoinsRecipient> recipients;
    bool valid{true};
    for (SendCoinsEntry* entry : rows()) {
        // Validation goes on after the first bad row so that each row is checked, but only the
        // first one is scrolled into view.
        if (entry->validateRow(model->node())) {
            recipients.append(entry->recipient());
        } else if (valid) {
            form->scrollArea->ensureWidgetVisible(entry, 50, 50);
            valid = false;
        }
    }
    if (!valid || recipients.isEmpty()) return false;

    // From here on, a return of false must set sendIdle back to true first.
    sendIdle = false;
    // Relocks on return when it unlocked; the transaction is signed meanwhile.
    const WalletModel::UnlockScope unlock{model->unlockForAction()};
    if (!unlock.isValid()) {
        sendIdle = true;
        return false;
    }

    m_current_transaction = std::make_unique<PreparedTransaction>(recipients);
    // Needed although the widgets have not changed: updateSmartFeeLabel clears the custom rate in
    // coinControl each time it runs.
    applyFeeChoice();
    // A copy, so that switching off automatic inputs applies to this transaction alone. With
    // inputs picked by hand, the wallet may not add others.
    wallet::CCoinControl coin_control{*coinControl};
    coin_control.m_allow_automatic_inputs = !coinControl->HasPresetInputs();
    const auto status{model->prepareSend(*m_current_transaction, coin_control).status};
    // SendOk has no case in reportSendStatus, so success shows no message.
    reportSendStatus(static_cast<int>(status));
    if (status != WalletModel::SendOk) {
        sendIdle = true;
        return false;
    }

    const QuendalUnit unit{model->optionsModel()->displayUnit()};
    const auto plain = [&](CAmount amount) {
        return QuendalUnits::FormatAmountWithUnit(unit, amount, false, QuendalUnits::DigitGrouping::AboveFourDigits);
    };
    const auto html = [&](QuendalUnit u, CAmount amount) {
        return QuendalUnits::FormatAmountHtml(u, amount, false, QuendalUnits::DigitGrouping::AboveFourDigits);
    };
    QStringList lines;
    for (const SendCoinsRecipient& rcp : m_current_transaction->recipients()) {
        QString amount{plain(rcp.amount)};
        if (model->multipleWalletsLoaded()) {
            // The wallet name and the label below are escaped because these lines can end up
            // inside the HTML question.
            amount = tr("%1 from wallet '%2'").arg(amount, GUIUtil::EscapeHtmlText(model->shownWalletName()));
        }
        if (!rcp.label.isEmpty()) {
            // The address is added in a separate step, so a label containing something like "%1"
            // is not taken for a placeholder.
            lines << tr("%1 to '%2'").arg(amount, GUIUtil::EscapeHtmlText(rcp.label)) + QString(" (%1)").arg(rcp.address);
        } else {
            lines << tr("%1 to %2").arg(amount, rcp.address);
        }
    }

    question = tr("Do you want to create this transaction?") + "<br /><span style='font-size:10pt;'>";
    interfaces::Wallet& wallet{model->walletInterface()};
    // The wording follows what the wallet can do: only a PSBT, either a PSBT or a direct send, or
    // just a send.
    if (wallet.hasPrivateKeysDisabled() && !wallet.usesExternalSigner()) {
        question += tr("Please, review your transaction proposal. This will produce a Partially Signed Quendal "
                       "Transaction (PSBT) which you can save or copy and then sign with e.g. an offline %1 wallet, "
                       "or a PSBT-compatible hardware wallet.")
                        .arg(CLIENT_PRODUCT_NAME);
    } else if (model->optionsModel()->psbtControlsEnabled()) {
        question += tr("Please, review your transaction. You can create and send this transaction or create a "
                       "Partially Signed Quendal Transaction (PSBT), which you can save or copy and then sign with, "
                       "e.g., an offline %1 wallet, or a PSBT-compatible hardware wallet.")
                        .arg(CLIENT_PRODUCT_NAME);
    } else {
        question += tr("Please, review your transaction.");
    }
    // This placeholder is filled at the very end with the recipient line. It is added after the
    // arg() calls for the product name, which work on their own text before it is appended.
    question += "</span>%1";

    const CAmount fee{m_current_transaction->fee()};
    if (fee > 0) {
        // The size is shown in kvB with three significant digits: 1234 virtual bytes appear as
        // 1.23 and 250 as 0.25.
        question += "<hr /><b>" + tr("Transaction fee") + "</b> (" +
                    tr("%1 kvB", "PSBT transaction creation")
                        .arg(double(m_current_transaction->virtualSize()) / 1000, 0, 'g', 3) +
                    "): <span style='color:#aa0000; font-weight:bold;'>" + html(unit, fee) +
                    "</span><br /><span style='font-size:10pt; font-weight:normal;'>" +
                    (form->optInRBF->isChecked() ? tr("You can increase the fee later (signals Replace-By-Fee, BIP-125).")
                                                 : tr("Not signalling Replace-By-Fee, BIP-125.")) +
                    "</span>";
    }

    question += "<hr />";
    // What leaves the wallet's balance for this payment: the recipients' amounts plus the fee.
    const CAmount total{m_current_transaction->totalAmount() + fee};
    question += QString("<b>%1</b>: <b>%2</b>").arg(tr("Total Amount"), html(unit, total));
    QStringList alternatives;
    for (const QuendalUnit u : QuendalUnits::AllUnits()) {
        if (u != unit) alternatives << html(u, total);
    }
    question += QString("<br /><span style='font-size:10pt; font-weight:normal;'>(=%1)</span>")
                    .arg(alternatives.join(" " + tr("or") + " "));

    // A single recipient goes straight into the question. With two or more, the placeholder is
    // emptied and the list moves to the details, one entry per paragraph.
    if (lines.size() < 2) {
        question = question.arg("<br /><br />" + lines.value(0));
        informative.clear();
        detailed.clear();
    } else {
        question = question.arg("");
        detailed = lines.join("\n\n");
        informative = tr("To review recipient list click \"Show Details…\"");
    }
    return true;
}

// Copies the PSBT as Base64 before asking anything, so Discard only skips the file, which would
// hold the raw bytes instead. m_current_transaction must still be set, since the file name is
// built from its recipients.
void SendCoinsDialog::offerUnsignedTransaction(const PartiallySignedTransaction& psbt)
{
    const std::vector<unsigned char> bytes{PsbtBytes(psbt)};
    GUIUtil::CopyToClipboard(QString::fromStdString(Base64Encode(std::span{bytes})));

    QMessageBox box(this);
    box.setObjectName("psbt_copied_message");
    box.setText(tr("Unsigned Transaction", "PSBT copied"));
    box.setInformativeText(tr("The PSBT has been copied to the clipboard. You can also save it."));
    box.setStandardButtons(QMessageBox::Save | QMessageBox::Discard);
    box.setDefaultButton(QMessageBox::Discard);
    if (box.exec() != QMessageBox::Save) return;

    QStringList parts;
    const QuendalUnit unit{model->optionsModel()->displayUnit()};
    for (const SendCoinsRecipient& rcp : m_current_transaction->recipients()) {
        // Each recipient gives its label, or its address if unlabelled, then a dash and the
        // amount; several are joined with " - ".
        parts << (rcp.label.isEmpty() ? rcp.address : rcp.label) + "-" +
                     QuendalUnits::FormatAmountWithUnit(unit, rcp.amount, false,
                                                        QuendalUnits::DigitGrouping::AboveFourDigits);
    }
    const QString filename{GUIUtil::AskSaveFileName(this, tr("Save Transaction Data"),
                                                    GUIUtil::FittingFileName(parts.join(" - "), ".psbt"),
                                                    tr("Partially Signed Transaction (Binary)") + " (*.psbt)",
                                                    nullptr)};
    // An empty name means the file dialog was cancelled.
    if (filename.isEmpty()) return;

    // Only a write that reached the disk is reported as saved.
    QString reason;
    if (GUIUtil::SaveUserFile(filename, [&bytes](QIODevice& file) {
            // A short write, or the -1 that QIODevice returns on error, makes the comparison false
            // and so counts as a failed save.
            return file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
        }, reason)) {
        Q_EMIT message(tr("PSBT saved"), tr("PSBT saved to disk"), STYLE_INFORMATION);
    } else {
        Q_EMIT message(tr("Save Transaction Data"), tr("The PSBT could not be saved to %1: %2.").arg(filename, reason),
                       STYLE_ERROR);
    }
}

// A return of true means only that no error occurred; complete tells whether all signatures are
// there. The caller uses mtx as signed only when complete is true. Each failure is reported here,
// so the caller need not show anything.
bool SendCoinsDialog::signOnDevice(PartiallySignedTransaction& psbt, CMutableTransaction& mtx, bool& complete)
{
    std::optional<common::PSBTError> err;
    try {
        // Differs from the earlier fill in its second argument, true, which asks for signing.
        err = model->walletInterface().processPsbt(std::nullopt, true, true, nullptr, psbt, complete);
    } catch (const std::runtime_error& e) {
        QMessageBox::critical(nullptr, tr("Sign failed"), e.what());
        return false;
    }
    if (err == common::PSBTError::SIGNER_NOT_FOUND) {
        const QString text{tr("External signer not found")};
        QMessageBox::critical(nullptr, text, text);
        return false;
    }
    if (err == common::PSBTError::SIGNER_FAILED) {
        const QString text{tr("External signer failure")};
        QMessageBox::critical(nullptr, text, text);
        return false;
    }
    // Other errors have no text of their own: the log gets a line and the user sees the general
    // creation failure.
    if (err) {
        qWarning() << "Failed to sign PSBT";
        reportSendStatus(WalletModel::CreationFailed);
        return false;
    }
    // Overwrites the flag from processPsbt: what counts is whether the final transaction could be
    // extracted.
    complete = FinalizeAndExtractPSBT(psbt, mtx);
    return true;
}

// Shows a message for the statuses listed and stays silent for the rest, so it can be called with
// any result.
void SendCoinsDialog::reportSendStatus(int status)
{
    QString text;
    unsigned int style{STYLE_WARNING};
    switch (status) {
    case WalletModel::BadAmount: text = tr("The amount to pay must be larger than 0."); break;
    case WalletModel::BadAddress: text = tr("The recipient address is not valid. Please recheck."); break;
    case WalletModel::OverBalance: text = tr("The amount exceeds your balance."); break;
    case WalletModel::RepeatedAddress:
        text = tr("Duplicate address found: addresses should only be used once each.");
        break;
    case WalletModel::CreationFailed:
        text = tr("Transaction creation failed!");
        style = STYLE_ERROR;
        break;
    case WalletModel::FeeTooHigh:
        // The limit is the wallet's default maximum fee, shown in the user's display unit.
        text = tr("A fee higher than %1 is considered an absurdly high fee.")
                   .arg(QuendalUnits::FormatAmountWithUnit(model->optionsModel()->displayUnit(),
                                                           model->walletInterface().getMaxTxFeeDefault(), false,
                                                           QuendalUnits::DigitGrouping::AboveFourDigits));
        break;
    default: return;
    }
    Q_EMIT message(tr("Send Coins"), text, style);
}
