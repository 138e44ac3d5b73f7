/*
 * Shows one partially signed transaction and lets the user sign, broadcast, copy or save it.
 * loadTransaction stores it in psbt, which the button handlers then work on; signing updates that
 * same object through the wallet. After a load or a signing step, refreshDisplay rebuilds the
 * description and the status line from it. The wallet is optional and only adds signing and
 * ownership information, while broadcasting goes through the client model's node.
 */
#include <qt/psbtoperationsdialog.h>

#include <addresstype.h>
#include <common/messages.h>
#include <consensus/amount.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <node/psbt.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/quendalunits.h>
#include <qt/walletmodel.h>
#include <streams.h>
#include <util/strencodings.h>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIODevice>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextEdit>
#include <QVBoxLayout>


namespace {
//! The node's default cap: 1000 virtual bytes at the highest raw-transaction fee rate.
constexpr CAmount BROADCAST_FEE_CAP{10000000};
} // namespace

namespace Ui {
// Builds the dialog's widgets in code. They are children of the dialog, so Qt deletes them with
// it; this object only holds pointers to them.
class PSBTOperationsDialog
{
    // The form's texts belong to the dialog's translation context.
    Q_DECLARE_TR_FUNCTIONS(PSBTOperationsDialog)

public:
    QVBoxLayout* verticalLayout;
    QVBoxLayout* mainDialogLayout;
    QLabel* statusBar;
    QTextEdit* transactionDescription;
    QHBoxLayout* buttonRowLayout;
    QPushButton* signTransactionButton;
    QPushButton* broadcastTransactionButton;
    QPushButton* copyToClipboardButton;
    QPushButton* saveButton;
    QPushButton* closeButton;

    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("PSBTOperationsDialog");
        dialog->resize(585, 327);
        verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName("verticalLayout");
        verticalLayout->setSpacing(12);
        QMargins m{verticalLayout->contentsMargins()};
        // Keeps the style's own margins except at the bottom.
        verticalLayout->setContentsMargins(m.left(), m.top(), m.right(), 12);
        mainDialogLayout = new QVBoxLayout();
        mainDialogLayout->setObjectName("mainDialogLayout");
        mainDialogLayout->setSpacing(5);
        QMargins inner{mainDialogLayout->contentsMargins()};
        mainDialogLayout->setContentsMargins(inner.left(), 0, inner.right(), 0);

        statusBar = new QLabel(dialog);
        statusBar->setObjectName("statusBar");
        QFont bold{statusBar->font()};
        bold.setWeight(QFont::Bold);
        statusBar->setFont(bold);
        statusBar->setAutoFillBackground(false);
        mainDialogLayout->addWidget(statusBar);

        transactionDescription = new QTextEdit(dialog);
        transactionDescription->setObjectName("transactionDescription");
        transactionDescription->setReadOnly(true);
        transactionDescription->setUndoRedoEnabled(false);
        // The description is built with HTML tags such as bold and line breaks.
        transactionDescription->setAcceptRichText(true);
        mainDialogLayout->addWidget(transactionDescription);

        buttonRowLayout = new QHBoxLayout();
        buttonRowLayout->setObjectName("buttonRowLayout");
        buttonRowLayout->setSpacing(5);
        auto button = [dialog](const char* name) {
            auto* b = new QPushButton(dialog);
            b->setObjectName(name);
            return b;
        };
        signTransactionButton = button("signTransactionButton");
        signTransactionButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        QFont normal{signTransactionButton->font()};
        normal.setWeight(QFont::Normal);
        signTransactionButton->setFont(normal);
        signTransactionButton->setAutoDefault(true);
        signTransactionButton->setDefault(false);
        signTransactionButton->setFlat(false);
        buttonRowLayout->addWidget(signTransactionButton);
        broadcastTransactionButton = button("broadcastTransactionButton");
        buttonRowLayout->addWidget(broadcastTransactionButton);
        // The stretching spacer keeps sign and broadcast at the left and pushes the other buttons
        // to the right edge.
        buttonRowLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        copyToClipboardButton = button("copyToClipboardButton");
        buttonRowLayout->addWidget(copyToClipboardButton);
        saveButton = button("saveButton");
        buttonRowLayout->addWidget(saveButton);
        closeButton = button("closeButton");
        buttonRowLayout->addWidget(closeButton);
        mainDialogLayout->addLayout(buttonRowLayout);
        // Adding the inner layout here also hands its ownership to the outer one, as it was
        // created without a parent.
        verticalLayout->addLayout(mainDialogLayout);

        dialog->setWindowTitle(tr("PSBT Operations"));
        signTransactionButton->setText(tr("Sign Tx"));
        broadcastTransactionButton->setText(tr("Broadcast Tx"));
        copyToClipboardButton->setText(tr("Copy to Clipboard"));
        saveButton->setText(tr("Save…"));
        closeButton->setText(tr("Close"));
    }
};
} // namespace Ui

PSBTOperationsDialog::PSBTOperationsDialog(QWidget* parent, WalletModel* _walletModel, ClientModel* _clientModel)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      form(new Ui::PSBTOperationsDialog), walletModel(_walletModel), clientModel(_clientModel)
{
    form->setupUi(this);
    connect(form->signTransactionButton, &QPushButton::clicked, this, &PSBTOperationsDialog::signTransaction);
    connect(form->broadcastTransactionButton, &QPushButton::clicked, this, &PSBTOperationsDialog::broadcastTransaction);
    connect(form->copyToClipboardButton, &QPushButton::clicked, this, &PSBTOperationsDialog::copyToClipboard);
    connect(form->saveButton, &QPushButton::clicked, this, &PSBTOperationsDialog::saveTransaction);
    connect(form->closeButton, &QPushButton::clicked, this, &QWidget::close);
    // Nothing is loaded yet, so there is nothing to sign or send; loadTransaction decides when
    // these become usable.
    form->signTransactionButton->setEnabled(false);
    form->broadcastTransactionButton->setEnabled(false);
}

// Frees only the holder of the pointers; the widgets go with the dialog as their parent.
PSBTOperationsDialog::~PSBTOperationsDialog() { delete form; }

// True when each output and their running sum are valid money amounts. A PSBT without a
// transaction is refused, and one with no outputs passes.
bool PSBTOperationsDialog::AmountsInRange(const PartiallySignedTransaction& p)
{
    if (!p.tx) return false;
    CAmount total{0};
    for (const CTxOut& out : p.tx->vout) {
        if (!MoneyRange(out.nValue)) return false;
        total += out.nValue; // both below MAX_MONEY, so this cannot overflow
        // Two outputs of 60% of the limit each pass on their own, but their sum does not.
        if (!MoneyRange(total)) return false;
    }
    return true;
}

// Takes the PSBT by value so it can be moved into the member. The amounts are checked before
// anything is summed or shown, because describeTransaction adds up the outputs without checks of
// its own.
void PSBTOperationsDialog::loadTransaction(PartiallySignedTransaction psbtx)
{
    psbt = std::move(psbtx);

    // A PSBT from a file or the clipboard may claim any output values.
    if (!AmountsInRange(psbt)) {
        setStatus(tr("Failed to load transaction: %1").arg(tr("Transaction amounts are out of range.")),
                  StatusSeverity::Error);
        return;
    }

    // Completeness is tried on a copy, so this attempt does not finalize the inputs of the stored
    // PSBT. Without a wallet, this result alone decides whether broadcasting is offered.
    PartiallySignedTransaction finalized{psbt};
    bool complete{FinalizeAllPSBTInputs(finalized)};

    if (walletModel) {
        size_t n_signed{0};
        // A dry run: with sign false no signatures are made, and n_signed tells how many inputs
        // this wallet could sign. The call works on the stored PSBT and also gets complete to set.
        const auto err{walletModel->walletInterface().processPsbt(std::nullopt, /*sign=*/false, /*bip32derivs=*/true,
                                                                  &n_signed, psbt, complete)};
        if (err) {
            setStatus(tr("Failed to load transaction: %1")
                          .arg(QString::fromStdString(common::PSBTErrorText(*err).localized_text)),
                      StatusSeverity::Error);
            return;
        }
        // Signing is offered only if something is still missing, the wallet may hold private keys,
        // and it can sign at least one input. With 2 inputs open and n_signed 0, the button stays
        // off.
        form->signTransactionButton->setEnabled(!complete && !walletModel->walletInterface().hasPrivateKeysDisabled() &&
                                                n_signed > 0);
    }
    form->broadcastTransactionButton->setEnabled(complete);
    refreshDisplay();
}

// Asks the wallet to add its signatures to the stored PSBT, then redraws and reports how far that
// got.
void PSBTOperationsDialog::signTransaction()
{
    if (!walletModel) return;
    // The scope must live until signing is done, so it is a named local and not a temporary. If
    // the wallet stays locked the scope is not valid, which is used below to explain an incomplete
    // result.
    const WalletModel::UnlockScope scope{walletModel->unlockForAction()};

    bool complete{false};
    size_t n_signed{0};
    const auto err{walletModel->walletInterface().processPsbt(std::nullopt, /*sign=*/true, /*bip32derivs=*/true,
                                                              &n_signed, psbt, complete)};
    if (err) {
        setStatus(tr("Failed to sign transaction: %1")
                      .arg(QString::fromStdString(common::PSBTErrorText(*err).localized_text)),
                  StatusSeverity::Error);
        return;
    }

    // Must come before the messages below: refreshDisplay writes its own general status, which the
    // more exact outcome of this signing step then replaces.
    refreshDisplay();

    // The locked wallet is tested first, since it also explains why no input was signed. With an
    // unlocked wallet, n_signed 0 means it had nothing to add, and n_signed 1 without completion
    // means other signers are still needed.
    if (!complete && !scope.isValid()) {
        setStatus(tr("Cannot sign inputs while wallet is locked."), StatusSeverity::Warning);
    } else if (!complete && n_signed < 1) {
        setStatus(tr("Could not sign any more inputs."), StatusSeverity::Warning);
    } else if (!complete) {
        setStatus(tr("Signed %n input(s), but more signatures are still required.", "", static_cast<int>(n_signed)),
                  StatusSeverity::Info);
    } else {
        setStatus(tr("Signed transaction successfully. Transaction is ready to broadcast."), StatusSeverity::Info);
        form->broadcastTransactionButton->setEnabled(true);
    }
}

// Extracts the final network transaction from the PSBT and submits it to the node, with
// BROADCAST_FEE_CAP as the fee limit. If extraction fails, nothing is submitted.
void PSBTOperationsDialog::broadcastTransaction()
{
    CMutableTransaction mtx;
    if (!FinalizeAndExtractPSBT(psbt, mtx)) {
        setStatus(tr("Unknown error processing transaction."), StatusSeverity::Error);
        return;
    }
    // mtx is moved from here, so later code must use tx, including for the transaction ID.
    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    std::string error; // the code's text is what the user sees
    const TxSubmitError result{clientModel->node().submitTransaction(tx, BROADCAST_FEE_CAP, error)};
    if (result == TxSubmitError::OK) {
        setStatus(tr("Transaction broadcast successfully! Transaction ID: %1")
                      .arg(QString::fromStdString(tx->GetHash().ToHexString())),
                  StatusSeverity::Info);
    } else {
        setStatus(tr("Transaction broadcast failed: %1")
                      .arg(QString::fromStdString(common::TransactionErrorText(result).localized_text)),
                  StatusSeverity::Error);
    }
}

// The binary form shared by copying and saving. The length is passed explicitly because the bytes
// may contain zeros, which would end a C string early.
std::string PSBTOperationsDialog::serializedPsbt() const
{
    DataStream stream;
    psbt.WriteTo(stream);
    return std::string{reinterpret_cast<const char*>(stream.data()), stream.size()};
}

void PSBTOperationsDialog::copyToClipboard()
{
    // The clipboard carries text, so the binary form is Base64-encoded; saveTransaction writes the
    // same bytes unencoded.
    GUIUtil::CopyToClipboard(QString::fromStdString(Base64Encode(serializedPsbt())));
    setStatus(tr("PSBT copied to clipboard."), StatusSeverity::Info);
}

void PSBTOperationsDialog::saveTransaction()
{
    // Serialized before the file dialog opens, so the file holds the transaction as it was when
    // saving began.
    const std::string bytes{serializedPsbt()};

    const QuendalUnit unit{clientModel->optionsModel()->displayUnit()};
    QString suggestion;
    if (psbt.tx) {
        for (const CTxOut& out : psbt.tx->vout) {
            // Joins address and amount pairs with dashes: outputs of 1 to A and 2 to B suggest a
            // name of the form A-1-B-2, with the amounts in the display unit.
            if (!suggestion.isEmpty()) suggestion += "-";
            AddressDestination dest;
            ScriptToDestination(out.scriptPubKey, dest);
            suggestion += QString::fromStdString(FormatAddress(dest)) + "-" + QuendalUnits::FormatAmount(unit, out.nValue);
        }
    }
    const QString filename{GUIUtil::AskSaveFileName(this, tr("Save Transaction Data"),
                                                    GUIUtil::FittingFileName(suggestion, ".psbt"),
                                                    tr("Partially Signed Transaction (Binary)") + QLatin1String(" (*.psbt)"),
                                                    nullptr)};
    // An empty name means no file was chosen; the status line stays as it was.
    if (filename.isEmpty()) return;

    // A full disk or a vanished directory must not read as saved.
    QString reason;
    if (!GUIUtil::SaveUserFile(filename, [&bytes](QIODevice& out) {
            // A short write counts as a failure too, so a partly written PSBT is not reported as
            // saved.
            return out.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
        }, reason)) {
        setStatus(tr("Could not save the PSBT to %1: %2.").arg(filename, reason), StatusSeverity::Error);
        return;
    }
    setStatus(tr("PSBT saved to disk."), StatusSeverity::Info);
}

// Returns HTML listing each output, then the fee and total if they can be worked out, then the
// number of unfinished inputs. The sum relies on AmountsInRange having accepted the transaction.
QString PSBTOperationsDialog::describeTransaction(const PartiallySignedTransaction& p)
{
    const QString bullet{QLatin1String(" * ")};
    QString text;
    CAmount total{0};
    if (p.tx) {
        for (const CTxOut& out : p.tx->vout) {
            total += out.nValue;
            AddressDestination dest;
            ScriptToDestination(out.scriptPubKey, dest);
            text += bullet;
            text += tr("Sends %1 to %2")
                        .arg(QuendalUnits::FormatAmountWithUnit(QuendalUnit::QDX, out.nValue),
                             QString::fromStdString(FormatAddress(dest)));
            // Marks outputs that come back to this wallet, such as change. Without a wallet no
            // output is marked.
            if (walletModel && walletModel->walletInterface().isOwnedOutput(out)) {
                text += " (" + tr("own address") + ")";
            }
            text += "<br>";
        }
    }

    const node::PSBTEvaluation evaluation{node::EvaluatePSBT(p)};
    text += bullet;
    // The total is shown only together with a known fee, and it does not include that fee: outputs
    // of 3 and 2 with a fee of 1 show a total of 5.
    if (evaluation.fee) {
        text += tr("Pays transaction fee: ") + QuendalUnits::FormatAmountWithUnit(QuendalUnit::QDX, *evaluation.fee);
        text += "<hr />";
        const QuendalUnit display{clientModel->optionsModel()->displayUnit()};
        QStringList alternatives;
        for (const QuendalUnit unit : QuendalUnits::AllUnits()) {
            // The total is repeated in the units other than the chosen one. If the units were A, B
            // and C with B chosen, the small line would read "(=A or C)" with the amounts filled
            // in.
            if (unit != display) alternatives << QuendalUnits::FormatAmountHtml(unit, total);
        }
        text += QString("<b>%1</b>: <b>%2</b>").arg(tr("Total Amount"), QuendalUnits::FormatAmountHtml(display, total));
        text += QString("<br /><span style='font-size:10pt; font-weight:normal;'>(=%1)</span>")
                    .arg(alternatives.join(" " + tr("or") + " "));
    } else {
        text += tr("Unable to calculate transaction fee or total transaction amount.");
    }

    const size_t unfinished{CountUnfinalizedInputs(p)};
    if (unfinished > 0) {
        text += "<br><br>";
        // The count is passed as a number so that the translation can pick the right plural form.
        text += tr("Transaction has %n unsigned input(s).", "", static_cast<int>(unfinished));
    }
    return text;
}

// Turns the role that has to act next into a status message. The wallet is asked again, without
// signing, how many inputs it could sign, so that the message can say why this wallet is no help.
void PSBTOperationsDialog::refreshStatus(const PartiallySignedTransaction& p)
{
    const node::PSBTEvaluation evaluation{node::EvaluatePSBT(p)};
    size_t signable{0};
    if (walletModel) {
        bool complete{false};
        if (walletModel->walletInterface().processPsbt(std::nullopt, /*sign=*/false, /*bip32derivs=*/false, &signable,
                                                       psbt, complete)) {
            // A wallet error is treated as having no usable keys, so the count is not taken from a
            // failed call.
            signable = 0;
        }
    }

    switch (evaluation.next) {
    case PSBTRole::UPDATER:
        setStatus(tr("Transaction is missing some information about inputs."), StatusSeverity::Warning);
        break;
    // The braces are required: the case declares initialized locals, and the later labels may not
    // jump past them.
    case PSBTRole::SIGNER: {
        QString need_sig{tr("Transaction still needs signature(s).")};
        StatusSeverity level{StatusSeverity::Info};
        // The missing wallet has to be tested first, because the next test calls into it. Only the
        // first reason that applies is shown; if none does, the plain message stays at Info level.
        if (!walletModel) {
            need_sig += " " + tr("(But no wallet is loaded.)");
            level = StatusSeverity::Warning;
        } else if (walletModel->walletInterface().hasPrivateKeysDisabled()) {
            need_sig += " " + tr("(But this wallet cannot sign transactions.)");
            level = StatusSeverity::Warning;
        } else if (signable < 1) {
            need_sig += " " + tr("(But this wallet does not have the right keys.)");
            level = StatusSeverity::Warning;
        }
        setStatus(need_sig, level);
        break;
    }
    // Both roles mean no signature is missing. broadcastTransaction does the finalizing and
    // extracting itself, so the user need not tell them apart.
    case PSBTRole::FINALIZER:
    case PSBTRole::EXTRACTOR:
        setStatus(tr("Transaction is fully signed and ready for broadcast."), StatusSeverity::Info);
        break;
    default:
        setStatus(tr("Transaction status is unknown."), StatusSeverity::Error);
        break;
    }
}

// Call this after psbt changes. It overwrites the status line, so a message about a particular
// action has to be set afterwards.
void PSBTOperationsDialog::refreshDisplay()
{
    form->transactionDescription->setText(describeTransaction(psbt));
    refreshStatus(psbt);
}

// There is one status line with no history: each call replaces both text and colour, and the last
// call wins.
void PSBTOperationsDialog::setStatus(const QString& text, StatusSeverity severity)
{
    switch (severity) {
    case StatusSeverity::Info:
        form->statusBar->setStyleSheet("QLabel { background-color : lightgreen }");
        break;
    case StatusSeverity::Warning:
        form->statusBar->setStyleSheet("QLabel { background-color : orange }");
        break;
    case StatusSeverity::Error:
        form->statusBar->setStyleSheet("QLabel { background-color : red }");
        break;
    }
    form->statusBar->setText(text);
    form->statusBar->show();
}
