#ifndef QUENDAL_QT_TEST_WALLETUTIL_H
#define QUENDAL_QT_TEST_WALLETUTIL_H

#include <qt/test/util.h>

#ifndef Q_MOC_RUN
#include <interfaces/init.h>
#include <interfaces/wallet.h>
#include <support/allocators/secure.h>
#endif

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

class WalletModel;

/** The start-up object of the wallet tests: it hands the node a wallet
 *  loader, which an in-process test node otherwise runs without. */
class WalletTestInit : public interfaces::Init
{
public:
    explicit WalletTestInit(node::NodeContext& node) : m_node{node} {}
    std::unique_ptr<interfaces::Node> makeNodeInterface() override;
    std::unique_ptr<interfaces::Chain> makeChainInterface() override;
    std::unique_ptr<interfaces::Mining> makeMiningInterface() override;
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override;
    std::unique_ptr<interfaces::Echo> makeEchoInterface() override;
    void* interprocessInterface() override { return nullptr; }
    bool canListenInterprocess() override { return false; }
    const char* executableName() override { return "quendal-qt"; }
    std::unique_ptr<interfaces::Mining> makeLegacyMiningInterface() override;

private:
    node::NodeContext& m_node;
};

/** The wallet views' test set-up: a regtest node in this process with the
 *  wallet loader (real SQLite wallets in its temporary directory), the
 *  options and client models over it, and helpers to create and fund
 *  wallets and to make their models. Once per process; stop() undoes it
 *  in the order the program does (the caller drops its models first). */
class WalletTestFixture
{
public:
    WalletTestFixture();
    ~WalletTestFixture();
    //! False when the node did not start.
    bool start(std::vector<std::string> extra_args = {}, fs::path datadir = {});
    void stop();

    interfaces::Node& node() { return setup->node(); }
    interfaces::WalletLoader& loader() { return node().walletLoader(); }
    //! An RPC call, at the wallet's endpoint when wallet_name is given.
    UniValue rpc(const std::string& method, const std::vector<std::string>& args = {},
                 const std::optional<std::string>& wallet_name = std::nullopt);
    //! An RPC call on a thread of its own while this one keeps its event loop
    //! going (an unload waits for the GUI to let the wallet go); false when it
    //! did not finish in time.
    bool rpcAside(const std::string& method, const std::vector<std::string>& args);

    //! A new descriptor wallet; null (with the error in error) when it fails.
    std::unique_ptr<interfaces::Wallet> createWallet(const std::string& name, const SecureText& passphrase = {},
                                                     uint64_t extra_flags = 0, std::string* error = nullptr);
    //! A model over the wallet, as the wallet controller makes it (not polling).
    std::unique_ptr<WalletModel> makeModel(std::unique_ptr<interfaces::Wallet> wallet);
    //! A new receiving address of the named wallet.
    std::string newAddress(const std::string& wallet_name);
    //! Mines blocks to address; their hashes.
    std::vector<std::string> mine(int blocks, const std::string& address);
    //! Mines 101 blocks to the wallet, so one coinbase is spendable.
    void fund(const std::string& wallet_name);

    //! A quendald peer listening on a port of its own, connected to this node.
    bool startPeer(const QString& name, const QStringList& extra_args = {});
    bool peerConnected() const;

    std::unique_ptr<TestNodeSetup> setup;
    std::unique_ptr<WalletTestInit> init;
    std::unique_ptr<OptionsModel> options;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<PlatformStyle> style;
    std::unique_ptr<TestPeerProcess> peer;
    int peer_port{0};
    interfaces::BlockAndHeaderTipInfo tip{};
};

// Held wallet locks (address book and transaction table tests).
/** Holds a wallet's lock on a thread of its own from construction until
 *  destruction, as a rescan or an RPC call would, so that a test can show
 *  that the GUI thread does not wait for it. */
class WalletLockHolder
{
public:
    explicit WalletLockHolder(interfaces::Wallet& wallet);
    ~WalletLockHolder();
    WalletLockHolder(const WalletLockHolder&) = delete;
    WalletLockHolder& operator=(const WalletLockHolder&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_holding{false};
    bool m_release{false};
    std::thread m_thread;
};

/** While it lives, no file of this process may grow (a file-size limit of
 *  zero, or of `room` bytes, with the signal it raises ignored), so that
 *  every write of a wallet fails as it would on a full disk. Keep it short:
 *  the node in this process cannot write either. */
class FailingFileWrites
{
public:
    explicit FailingFileWrites(rlim_t room = 0);
    ~FailingFileWrites();
    FailingFileWrites(const FailingFileWrites&) = delete;
    FailingFileWrites& operator=(const FailingFileWrites&) = delete;
    //! False when the limit could not be set.
    bool active() const { return m_active; }

private:
    bool m_active{false};
    bool m_signal_ignored{false};
    rlimit m_saved{};
    struct sigaction m_saved_action{};
};

#endif // QUENDAL_QT_TEST_WALLETUTIL_H

/** Answers the message boxes a flow opens, in order, while the test waits
 *  in an event loop (nested ones included): each box is recorded and then
 *  closed with the next answer of the queue. */
class MessageBoxAnswerer : public QObject
{
    Q_OBJECT
public:
    struct Seen {
        QString title;
        QString text;
        QString informative;
    };
    explicit MessageBoxAnswerer(QObject* parent = nullptr);
    void answer(int standard_button) { m_answers << standard_button; }
    const QList<Seen>& seen() const { return m_seen; }
    QStringList titles() const;

private:
    void poll();
    QList<int> m_answers;
    QList<Seen> m_seen;
};

/** Answers the next file dialog with path (an empty path cancels it). */
class FileDialogAnswerer : public QObject
{
    Q_OBJECT
public:
    explicit FileDialogAnswerer(const QString& path, QObject* parent = nullptr);
    bool answered() const { return m_answered; }

private:
    QString m_path;
    bool m_answered{false};
};
