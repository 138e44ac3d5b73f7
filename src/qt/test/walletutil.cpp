/*
 * Brings up a node with wallets inside the test process and gives GUI tests their helpers for
 * dialogs, held locks and failing writes. start() builds the node first and the options, style and
 * client model on top of it; the RPC, wallet and mining helpers need that node, and stop() takes
 * it down. The dialog helpers work from timers, which still fire while a modal dialog runs its own
 * event loop. The lock holder and the write limit last from construction to destruction.
 */
#include <qt/test/walletutil.h>

#include <common/init.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <node/context.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/walletmodel.h>
#include <rpc/client.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/walletconstants.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <stdexcept>
#include <thread>

std::unique_ptr<interfaces::Node> WalletTestInit::makeNodeInterface() { return interfaces::CreateNodeInterface(&m_node); }

std::unique_ptr<interfaces::Chain> WalletTestInit::makeChainInterface()
{
    return interfaces::CreateChainInterface(m_node);
}

std::unique_ptr<interfaces::Mining> WalletTestInit::makeMiningInterface()
{
    return interfaces::MakeMining(m_node, /*wait_loaded=*/true);
}

std::unique_ptr<interfaces::WalletLoader> WalletTestInit::makeWalletLoader(interfaces::Chain& chain)
{
    return interfaces::CreateWalletLoader(chain, *Assert(m_node.args));
}

std::unique_ptr<interfaces::Echo> WalletTestInit::makeEchoInterface() { return common::CreateEchoInterface(); }

std::unique_ptr<interfaces::Mining> WalletTestInit::makeLegacyMiningInterface()
{
    throw std::runtime_error("no older mining interface in tests");
}

WalletTestFixture::WalletTestFixture() = default;

WalletTestFixture::~WalletTestFixture() { stop(); }

bool WalletTestFixture::start(std::vector<std::string> extra_args, fs::path datadir)
{
    // The defaults go in front, so the caller's options come last. The fallback fee lets wallets
    // send on a fresh chain, which has no fee estimates.
    extra_args.insert(extra_args.begin(), {"-server=0", "-dnsseed=0", "-fixedseeds=0", "-unsafesqlitesync=1",
                                     "-fallbackfee=0.0002"});
    setup = std::make_unique<TestNodeSetup>(std::move(extra_args), std::move(datadir));
    init = std::make_unique<WalletTestInit>(setup->context);
    // Must be set before initialisation, which gets the wallet loader through it. The context
    // keeps a plain pointer; init owns the object.
    setup->context.init_interface = init.get();
    // On failure setup stays set while client is still null, so stop() can shut down a
    // half-started node.
    if (!node().baseInitialize() || !node().runMainInit(&tip)) return false;
    options = std::make_unique<OptionsModel>(node());
    bilingual_str error;
    if (!options->loadSettings(error)) return false;
    style.reset(PlatformStyle::forPlatform("other"));
    client = std::make_unique<ClientModel>(node(), options.get());
    return true;
}

void WalletTestFixture::stop()
{
    peer.reset();
    if (!setup) return;
    // Detached before the shutdown, so that the client model is gone while the node takes itself
    // apart.
    if (client) client->detachFromNode();
    client.reset();
    node().startShutdown();
    node().runShutdown();
    options.reset();
    setup->context.init_interface = nullptr;
    setup.reset();
    init.reset();
}

UniValue WalletTestFixture::rpc(const std::string& method, const std::vector<std::string>& args,
                                const std::optional<std::string>& wallet_name)
{
    // For "hww" the endpoint is "/wallet/hww". The arguments are strings that the conversion below
    // turns into the JSON types the method expects, such as "101" into a number.
    const std::string uri{wallet_name ? "/wallet/" + *wallet_name : std::string{}};
    return node().runRpcCommand(method, ConvertPositionalArguments(method, args), uri);
}

bool WalletTestFixture::rpcAside(const std::string& method, const std::vector<std::string>& args)
{
    std::atomic<bool> done{false};
    std::thread t{[&] {
        rpc(method, args);
        done = true;
    }};
    const bool finished{WaitFor([&] { return done.load(); }, 30000)};
    // Joined even after a timeout, because the thread uses this frame's locals and arguments. A
    // late call therefore delays the return, which is then false.
    t.join();
    return finished;
}

std::unique_ptr<interfaces::Wallet> WalletTestFixture::createWallet(const std::string& name,
                                                                   const SecureText& passphrase,
                                                                   uint64_t extra_flags, std::string* error)
{
    std::vector<bilingual_str> warnings;
    auto result{loader().createNewWallet(name, passphrase, wallet::WALLET_FLAG_DESCRIPTORS | extra_flags, warnings)};
    if (!result) {
        if (error) *error = util::ResultErrorText(result).source_text;
        return nullptr;
    }
    return std::move(*result);
}

std::unique_ptr<WalletModel> WalletTestFixture::makeModel(std::unique_ptr<interfaces::Wallet> wallet)
{
    return std::make_unique<WalletModel>(std::move(wallet), *client, style.get());
}

std::string WalletTestFixture::newAddress(const std::string& wallet_name)
{
    return rpc("getnewaddress", {}, wallet_name).get_str();
}

std::vector<std::string> WalletTestFixture::mine(int blocks, const std::string& address)
{
    const UniValue hashes{rpc("generatetoaddress", {std::to_string(blocks), address})};
    std::vector<std::string> out;
    for (const UniValue& h : hashes.element_values()) out.push_back(h.get_str());
    return out;
}

// After 101 blocks the first coinbase has 100 blocks on top of it and is mature; the later ones
// are not yet.
void WalletTestFixture::fund(const std::string& wallet_name) { mine(101, newAddress(wallet_name)); }

bool WalletTestFixture::startPeer(const QString& name, const QStringList& extra_args)
{
    peer_port = FreeLoopbackPort();
    QStringList args{"-listen=1", QString("-bind=127.0.0.1:%1").arg(peer_port), "-connect=0"};
    args << extra_args;
    peer = std::make_unique<TestPeerProcess>(name, args);
    if (!peer->started()) return false;
    return WaitFor(
        [&] {
            // "onetry" makes a single attempt, and the peer may not be listening yet, so it is
            // repeated about every second for up to 30 seconds.
            rpc("addnode", {"127.0.0.1:" + std::to_string(peer_port), "onetry"});
            return WaitFor([&] { return peerConnected(); }, 1000);
        },
        30000);
}

bool WalletTestFixture::peerConnected() const
{
    return setup && setup->node().countPeers(PeerDirection::Out) >= 1;
}

MessageBoxAnswerer::MessageBoxAnswerer(QObject* parent) : QObject(parent)
{
    auto* timer{new QTimer(this)};
    connect(timer, &QTimer::timeout, this, &MessageBoxAnswerer::poll);
    timer->start(20);
}

void MessageBoxAnswerer::poll()
{
    if (m_answers.isEmpty()) return;
    auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
    // A busy dialog that came up late may stand over the box.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (box) break;
        if (auto* shown{qobject_cast<QMessageBox*>(w)}; shown && shown->isVisible()) box = shown;
    }
    if (!box || !box->isVisible()) return;
    m_seen << Seen{box->windowTitle(), box->text(), box->informativeText()};
    // The answer is used up even if the box has no such button; button() then returns null and the
    // box is rejected, so the flow can go on.
    QAbstractButton* button{box->button(static_cast<QMessageBox::StandardButton>(m_answers.takeFirst()))};
    if (button) {
        button->click();
    } else {
        box->reject();
    }
}

QStringList MessageBoxAnswerer::titles() const
{
    QStringList out;
    for (const Seen& s : m_seen) out << s.title;
    return out;
}

FileDialogAnswerer::FileDialogAnswerer(const QString& path, QObject* parent) : QObject(parent), m_path{path}
{
    auto* timer{new QTimer(this)};
    connect(timer, &QTimer::timeout, this, [this, timer] {
        auto* dialog{qobject_cast<QFileDialog*>(QApplication::activeModalWidget())};
        if (!dialog) return;
        // One answerer serves one dialog. Stopping first keeps a later tick from answering again
        // while accept() runs.
        timer->stop();
        m_answered = true;
        if (m_path.isEmpty()) {
            dialog->reject();
            return;
        }
        // Directory and name are set apart: "/tmp/a/b.dat" gives "/tmp/a" and "b.dat".
        dialog->setDirectory(QFileInfo(m_path).absolutePath());
        if (auto* name{dialog->findChild<QLineEdit*>("fileNameEdit")}) {
            name->setText(QFileInfo(m_path).fileName());
        } else {
            dialog->selectFile(m_path);
        }
        QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection); // protected in the file dialog
    });
    timer->start(20);
}

// Held wallet locks (address book and transaction table tests).
WalletLockHolder::WalletLockHolder(interfaces::Wallet& wallet)
    : m_thread{[this, &wallet] {
          // Waiting on m_cv below gives up m_mutex but not this lock, which is held until
          // m_release is set.
          MutexLockScope lock{wallet.walletObject()->cs_wallet};
          std::unique_lock l{m_mutex};
          m_holding = true;
          m_cv.notify_all();
          m_cv.wait(l, [this] { return m_release; });
      }}
{
    // Returns only once the wallet lock is held. The constructing thread must not hold cs_wallet
    // itself, or this wait never ends.
    std::unique_lock l{m_mutex};
    m_cv.wait(l, [this] { return m_holding; });
}

WalletLockHolder::~WalletLockHolder()
{
    {
        std::lock_guard l{m_mutex};
        m_release = true;
    }
    m_cv.notify_all();
    // After the join the wallet lock is free again; the wallet must live until then.
    m_thread.join();
}

FailingFileWrites::FailingFileWrites(rlim_t room)
{
    // By default SIGXFSZ ends the process. With it ignored, a write past the limit fails with an
    // error instead, so this comes before the limit.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, &m_saved_action) != 0) return;
    m_signal_ignored = true;
    if (::getrlimit(RLIMIT_FSIZE, &m_saved) != 0) return;
    rlimit none{m_saved};
    // Only the soft limit changes, so the saved one can be put back without privileges. It bounds
    // file offsets: with room 4096, a write starting at byte 4096 fails, while one inside the
    // first 4096 bytes still works.
    none.rlim_cur = room;
    m_active = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
}

FailingFileWrites::~FailingFileWrites()
{
    // Undone in reverse: while the limit stands, the signal has to stay ignored.
    if (m_active) ::setrlimit(RLIMIT_FSIZE, &m_saved);
    if (m_signal_ignored) ::sigaction(SIGXFSZ, &m_saved_action, nullptr);
}
