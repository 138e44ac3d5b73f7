/*
 * Keeps a stack of wallet pages in step with a map from wallet model to view, and passes the main
 * window's requests on to those views. A view enters through insertWalletView, which needs a
 * client model attached beforehand, comes to the front through selectWallet and is destroyed by
 * removeWalletView. Page changes go to all the views in the map, while dialogs and wallet
 * operations go to the view in front. The sync flag is stored as well as forwarded, so a view
 * inserted later starts with the right warning.
 */
#include <qt/walletframe.h>

#include <node/interface_ui.h>
#include <psbt.h>
#include <qt/guiutil.h>
#include <qt/overviewpage.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/walletview.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace {
constexpr unsigned int STYLE_ERROR{NodeUiSignals::StyleError};

} // namespace

// The size hint is taken once, from a temporary overview page built without a parent, so it stays
// the same whichever wallets come and go.
WalletFrame::WalletFrame(const PlatformStyle* platform_style, QWidget* parent)
    : QFrame(parent), m_wallet_stack{new QStackedWidget(this)}, m_platform_style{platform_style},
      m_size_hint{OverviewPage(platform_style, nullptr).sizeHint()}
{
    auto* layout{new QHBoxLayout(this)};
    setContentsMargins(0, 0, 0, 0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_wallet_stack);

    auto* no_wallet_group{new QGroupBox(m_wallet_stack)};
    no_wallet_group->setObjectName("noWalletPage");
    auto* no_wallet_layout{new QVBoxLayout(no_wallet_group)};
    auto* no_wallet_label{new QLabel(tr("No wallet has been loaded.\nGo to File > Open Wallet to load a wallet.\n- OR -"))};
    no_wallet_label->setAlignment(Qt::AlignCenter);
    no_wallet_layout->addWidget(no_wallet_label, 0, Qt::AlignHCenter | Qt::AlignBottom);
    auto* create_button{new QPushButton(tr("Create a new wallet"))};
    create_button->setObjectName("createWalletButton");
    connect(create_button, &QPushButton::clicked, this, &WalletFrame::createWalletButtonClicked);
    no_wallet_layout->addWidget(create_button, 0, Qt::AlignHCenter | Qt::AlignTop);
    // The first page added to a QStackedWidget becomes its current one, so this page shows until
    // selectWallet brings a view forward, and again once the last view is gone.
    m_wallet_stack->addWidget(no_wallet_group);
}

WalletFrame::~WalletFrame() = default;

QSize WalletFrame::sizeHint() const { return m_size_hint; }

// A null pointer is stored and passed on too; insertWalletView then refuses new views.
void WalletFrame::attachClientModel(ClientModel* client_model)
{
    m_client_model = client_model;
    for (WalletView* view : m_wallet_views) view->attachClientModel(client_model);
}

// False leaves the view with the caller: no client model is attached, or the model already has a
// view. On success the stack becomes the view's parent, but the page in front stays as it was
// until selectWallet is called.
bool WalletFrame::insertWalletView(WalletView* wallet_view)
{
    if (!m_client_model) return false;
    WalletModel* model{wallet_view->getWalletModel()};
    if (m_wallet_views.contains(model)) return false;
    wallet_view->attachClientModel(m_client_model);
    wallet_view->setSyncWarningVisible(m_out_of_sync);
    // The new view opens at the page index of the view in front, so switching wallets keeps the
    // user's place.
    if (WalletView* current{currentView()}) {
        wallet_view->setCurrentIndex(current->currentIndex());
    } else {
        wallet_view->gotoOverviewPage();
    }
    m_wallet_stack->addWidget(wallet_view);
    m_wallet_views.insert(model, wallet_view);
    return true;
}

void WalletFrame::selectWallet(WalletModel* wallet_model)
{
    if (!m_wallet_views.contains(wallet_model)) return;
    // The outgoing view's width hint is ignored and the incoming one's honoured, so a hidden
    // wallet does not dictate the width. The order matters when the wallet in front is selected
    // again: both pointers then name one widget, which has to end up Preferred.
    if (WalletView* current{currentView()}) {
        current->setSizePolicy(QSizePolicy::Ignored, current->sizePolicy().verticalPolicy());
    }
    WalletView* view{m_wallet_views.value(wallet_model)};
    view->setSizePolicy(QSizePolicy::Preferred, view->sizePolicy().verticalPolicy());
    view->updateGeometry();
    m_wallet_stack->setCurrentWidget(view);
    Q_EMIT currentWalletSet();
}

void WalletFrame::removeWalletView(WalletModel* wallet_model)
{
    // take() drops the map entry and gives null for an unknown model, so a repeated call does
    // nothing. The view leaves map and stack before it is deleted; the wallet model is not deleted
    // here.
    WalletView* view{m_wallet_views.take(wallet_model)};
    if (!view) return;
    m_wallet_stack->removeWidget(view);
    delete view;
}

void WalletFrame::setSyncWarningVisible(bool visible)
{
    m_out_of_sync = visible;
    for (WalletView* view : m_wallet_views) view->setSyncWarningVisible(visible);
}

bool WalletFrame::forwardPaymentRequest(const SendCoinsRecipient& recipient)
{
    WalletView* view{currentView()};
    return view && view->forwardPaymentRequest(recipient);
}

// Null while the no-wallet page is in front, because that page is a QGroupBox and the cast fails.
// Callers have to test for it.
WalletView* WalletFrame::currentView() const { return qobject_cast<WalletView*>(m_wallet_stack->currentWidget()); }

WalletModel* WalletFrame::currentModel() const
{
    WalletView* view{currentView()};
    return view ? view->getWalletModel() : nullptr;
}

void WalletFrame::gotoOverviewPage()
{
    // Hidden views change page as well, so the wallet selected next shows the same page.
    for (WalletView* view : m_wallet_views) view->gotoOverviewPage();
}

void WalletFrame::gotoHistoryPage()
{
    for (WalletView* view : m_wallet_views) view->gotoHistoryPage();
}

void WalletFrame::gotoReceiveCoinsPage()
{
    for (WalletView* view : m_wallet_views) view->gotoReceiveCoinsPage();
}

void WalletFrame::gotoSendCoinsPage(QString addr)
{
    for (WalletView* view : m_wallet_views) view->gotoSendCoinsPage(addr);
}

void WalletFrame::gotoSignMessageTab(QString addr)
{
    // The dialog belongs to one wallet, so just the view in front gets the call; without one,
    // nothing happens.
    if (WalletView* view{currentView()}) view->gotoSignMessageTab(addr);
}

void WalletFrame::gotoVerifyMessageTab(QString addr)
{
    if (WalletView* view{currentView()}) view->gotoVerifyMessageTab(addr);
}

// Either source fills the same byte buffer, which is then parsed once. A failure is reported
// through message() and ends the load.
void WalletFrame::gotoLoadPSBT(bool from_clipboard)
{
    std::vector<std::byte> data;
    if (from_clipboard) {
        const QByteArray text{QApplication::clipboard()->text().toUtf8()};
        const auto decoded{Base64Decode(std::string_view{text.constData(), static_cast<size_t>(text.size())})};
        if (!decoded) {
            Q_EMIT message(tr("Error"), tr("Unable to decode PSBT from clipboard (invalid base64)"), STYLE_ERROR);
            return;
        }
        data.resize(decoded->size());
        std::copy(decoded->begin(), decoded->end(), reinterpret_cast<uint8_t*>(data.data()));
    } else {
        const QString filename{GUIUtil::AskOpenFileName(this, tr("Load Transaction Data"), QString(),
                                                        tr("Partially Signed Transaction (*.psbt)"), nullptr)};
        // An empty name means the file dialog was cancelled, which is not an error.
        if (filename.isEmpty()) return;
        // Its kind and size are checked before anything is read: a FIFO is
        // never waited for, an oversized file never loaded.
        const auto refuse = [&](const std::string& reason) {
            Q_EMIT message(tr("Error"),
                           tr("Unable to decode PSBT") + "\n" +
                               tr("Cannot read %1: %2").arg(filename, QString::fromStdString(reason)),
                           STYLE_ERROR);
        };
        RegularFile opened{OpenRegularFile(GUIUtil::TextToPath(filename))};
        if (!opened.file) return refuse(opened.reason);
        if (opened.size >= static_cast<uint64_t>(MAX_PSBT_FILE_SIZE)) {
            std::fclose(opened.file);
            Q_EMIT message(tr("Error"), tr("PSBT file must be smaller than 100 MiB") + "\n" + filename, STYLE_ERROR);
            return;
        }
        QByteArray bytes(static_cast<qsizetype>(opened.size), '\0');
        // A file that shrank since it was opened gives what it still holds.
        bytes.resize(static_cast<qsizetype>(std::fread(bytes.data(), 1, static_cast<size_t>(bytes.size()), opened.file)));
        // A short read alone is no failure, so the stream's error flag decides. errno is saved
        // before fclose, which may overwrite it.
        const bool failed{std::ferror(opened.file) != 0};
        const int error{errno};
        std::fclose(opened.file);
        if (failed) return refuse(ErrnoMessage(error));
        // A file holds the transaction either in binary or as Base64 text.
        qsizetype end{bytes.size()};
        while (end > 0 && std::string_view{" \t\n\r\f\v"}.find(bytes[end - 1]) != std::string_view::npos) --end;
        // Trailing whitespace is cut for the Base64 attempt alone: 100 characters and a newline
        // give 101 bytes, of which 100 are decoded. If decoding fails, the binary branch takes the
        // bytes uncut, since a last byte that looks like whitespace can be data there.
        if (const auto decoded{Base64Decode(std::string_view{bytes.constData(), static_cast<size_t>(end)})}) {
            data.resize(decoded->size());
            std::copy(decoded->begin(), decoded->end(), reinterpret_cast<uint8_t*>(data.data()));
        } else {
            data.resize(static_cast<size_t>(bytes.size()));
            std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(data.data()));
        }
    }

    PartiallySignedTransaction psbt;
    std::string error;
    if (!ParsePSBTBytes(psbt, data, error)) {
        Q_EMIT message(tr("Error"), tr("Unable to decode PSBT") + "\n" + QString::fromStdString(error), STYLE_ERROR);
        return;
    }
    // The dialog opens without a wallet in front too; currentModel() is then null.
    auto* dialog{new PSBTOperationsDialog(this, currentModel(), m_client_model)};
    dialog->loadTransaction(psbt);
    GUIUtil::ShowApplicationModal(dialog);
}

void WalletFrame::encryptWallet()
{
    // Like the wallet operations below, this does nothing while no wallet is in front.
    if (WalletView* view{currentView()}) view->encryptWallet();
}

void WalletFrame::backupWallet()
{
    if (WalletView* view{currentView()}) view->backupWallet();
}

void WalletFrame::changePassphrase()
{
    if (WalletView* view{currentView()}) view->changePassphrase();
}

void WalletFrame::unlockWallet()
{
    if (WalletView* view{currentView()}) view->unlockWallet();
}

void WalletFrame::usedSendingAddresses()
{
    if (WalletView* view{currentView()}) view->usedSendingAddresses();
}

void WalletFrame::usedReceivingAddresses()
{
    if (WalletView* view{currentView()}) view->usedReceivingAddresses();
}
