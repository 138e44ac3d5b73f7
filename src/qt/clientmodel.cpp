/*
 * Turns node callbacks and polled figures into Qt signals, and answers the windows' questions
 * about the chain, peers, proxy and paths. Callbacks registered in subscribeToCoreSignals arrive
 * on the node's threads; tip updates first fill the caches and then pass a throttle shared by the
 * process. A timer on its own thread runs pollFigures. detachFromNode has to end both sources
 * before the object goes away, since the callbacks and the timer hold a plain pointer to it.
 */
#include <qt/clientmodel.h>

#include <common/args.h>
#include <common/clientversion.h>
#include <common/system.h>
#include <interfaces/handler.h>
#include <net_settings.h>
#include <qt/guiutil.h>
#include <qt/bantablemodel.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <util/threadnames.h>

#include <QDebug>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>

namespace {

constexpr int64_t TIP_UPDATE_INTERVAL_NS{250'000'000};
constexpr int POLL_INTERVAL_MS{250};

// Shared by every model of the process: the windows need one update per
// interval, however many models listen.
std::atomic<int64_t> g_last_header_tip_update_ns{0};
// Separate from the header stamp, so a burst of header updates does not hold back a block update.
std::atomic<int64_t> g_last_block_tip_update_ns{0};

// The steady clock does not jump when the system time is changed, so the throttle cannot stall or
// run early because of it.
int64_t SteadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void ResetTipUpdateThrottle()
{
    g_last_header_tip_update_ns.store(0, std::memory_order_relaxed);
    g_last_block_tip_update_ns.store(0, std::memory_order_relaxed);
}

ClientModel::ClientModel(interfaces::Node& node, OptionsModel* options_model, QObject* parent)
    : QObject(parent), m_node{node}, m_options_model{options_model}
{
    m_peer_model = new PeerTableModel(m_node, this);
    m_peer_sort_proxy = new PeerTableSortProxy(this);
    m_peer_sort_proxy->setSourceModel(m_peer_model);
    m_ban_model = new BanTableModel(m_node, this);

    m_thread = new QThread(this);
    // The timer has no parent because Qt does not move an object with a parent to another thread;
    // the finished signal deletes it instead.
    auto* timer{new QTimer};
    timer->setInterval(POLL_INTERVAL_MS);
    // A direct call runs the poll on the timer's thread, which keeps the node queries off the GUI
    // thread.
    connect(timer, &QTimer::timeout, timer, [this] { pollFigures(); }, Qt::DirectConnection);
    connect(m_thread, &QThread::finished, timer, &QObject::deleteLater);
    connect(m_thread, &QThread::started, timer, [timer] { timer->start(); }, Qt::DirectConnection);
    timer->moveToThread(m_thread);
    m_thread->start();
    QTimer::singleShot(0, timer, [] { util::NameThread("qt-clientmodl"); });

    // Subscribed last, because a callback may arrive at once and the ban list callback uses
    // m_ban_model.
    subscribeToCoreSignals();
}

ClientModel::~ClientModel() { detachFromNode(); }

void ClientModel::detachFromNode()
{
    {
        // The poll ends under this lock, so its last node call is ordered
        // before what follows here also for tools that cannot see Qt's join.
        std::lock_guard lock{m_poll_mutex};
        m_poll_stopped = true;
    }
    // Subscriptions end before the thread is joined. A second call finds no handlers and a
    // finished thread, so it does nothing more.
    for (auto& handler : m_handlers) handler.reset();
    m_handlers.clear();
    m_thread->quit();
    m_thread->wait();
}

void ClientModel::pollFigures()
{
    // Held during the node calls, so detachFromNode waits for a running poll, and a later one
    // returns at the flag.
    std::lock_guard lock{m_poll_mutex};
    if (m_poll_stopped) return;
    Q_EMIT mempoolSizeChanged(static_cast<long>(m_node.mempoolTransactionCount()), m_node.mempoolMemoryUsage(),
                              m_node.mempoolMemoryLimit());
    Q_EMIT bytesChanged(static_cast<quint64>(m_node.totalBytesReceived()), static_cast<quint64>(m_node.totalBytesSent()));
}

void ClientModel::subscribeToCoreSignals()
{
    m_handlers.push_back(m_node.handleProgressUpdate([this](const std::string& title, int progress, bool) {
        Q_EMIT showProgress(QString::fromStdString(title), progress);
    }));
    m_handlers.push_back(m_node.handlePeerCountChanged([this](int count) { Q_EMIT numConnectionsChanged(count); }));
    m_handlers.push_back(m_node.handleNetworkActiveChanged([this](bool active) { Q_EMIT networkActiveChanged(active); }));
    m_handlers.push_back(m_node.handleAlertChanged([this] {
        qDebug() << "ClientModel: NotifyAlertChanged";
        Q_EMIT alertsChanged(warningsText());
    }));
    m_handlers.push_back(m_node.handleBanListChanged([this] {
        qDebug() << "ClienModel: Requesting update for peer banlist";
        // Moved to the ban model's own thread, because refresh replaces the rows that the view
        // reads there.
        QMetaObject::invokeMethod(m_ban_model, [this] { m_ban_model->refresh(); });
    }));
    m_handlers.push_back(m_node.handleNotifyBlockTip(
        [this](SynchronizationState state, interfaces::BlockTip tip, double progress) {
            handleTipUpdate(state, tip, progress, SyncType::Blocks);
        }));
    m_handlers.push_back(m_node.handleNotifyHeaderTip(
        [this](SynchronizationState state, interfaces::BlockTip tip, bool presync) {
            handleTipUpdate(state, tip, 0.0, presync ? SyncType::HeaderPresync : SyncType::Headers);
        }));
}

void ClientModel::handleTipUpdate(SynchronizationState state, interfaces::BlockTip tip, double verification_progress,
                                  SyncType type)
{
    // The caches are filled before the throttle can return, so the getters stay current even when
    // the signal is dropped. Presync headers change neither cache.
    if (type == SyncType::Headers) {
        m_cached_num_blocks_header = tip.block_height;
        m_cached_header_time = tip.block_time;
    } else if (type == SyncType::Blocks) {
        MutexLockScope lock{m_cached_tip_mutex};
        m_cached_tip_blocks = tip.block_hash;
    }
    // Block tips are throttled until the node reaches POST_INIT, header tips only while it
    // reindexes.
    const bool throttle{state != SynchronizationState::POST_INIT &&
                        (type == SyncType::Blocks || state == SynchronizationState::INIT_REINDEX)};
    std::atomic<int64_t>& stamp{type == SyncType::Blocks ? g_last_block_tip_update_ns : g_last_header_tip_update_ns};
    const int64_t now{throttle ? SteadyNowNs() : 0};
    // Dropped, not delayed: after an update at 1000 ms, one at 1100 ms is lost and one at 1250 ms
    // goes out.
    if (throttle && now < stamp.load(std::memory_order_relaxed) + TIP_UPDATE_INTERVAL_NS) return;
    Q_EMIT numBlocksChanged(tip.block_height, QDateTime::fromSecsSinceEpoch(tip.block_time), verification_progress,
                            type, state);
    // An unthrottled update stores 0, which lets the next throttled one through without a wait.
    stamp.store(now, std::memory_order_relaxed);
}

// Maps this class's direction values to the node's; an unknown value counts as None.
int ClientModel::connectionCount(int direction) const
{
    ::PeerDirection d{::PeerDirection::None};
    if (direction == Inbound) d = ::PeerDirection::In;
    if (direction == Outbound) d = ::PeerDirection::Out;
    if (direction == All) d = ::PeerDirection::Both;
    return static_cast<int>(m_node.countPeers(d));
}

void ClientModel::fillBestHeaderCache() const
{
    int height;
    int64_t time;
    // Without a best header both caches stay at -1, and the next getter call asks the node again.
    if (m_node.bestHeaderTip(height, time)) {
        m_cached_num_blocks_header = height;
        m_cached_header_time = time;
    }
}

int ClientModel::bestHeaderHeight() const
{
    if (m_cached_num_blocks_header == -1) fillBestHeaderCache();
    return m_cached_num_blocks_header;
}

int64_t ClientModel::bestHeaderTime() const
{
    if (m_cached_header_time == -1) fillBestHeaderCache();
    return m_cached_header_time;
}

uint256 ClientModel::tipHash() const
{
    {
        // Not held across the node call below, since handleTipUpdate takes the same mutex on the
        // node's notifying thread.
        MutexLockScope lock{m_cached_tip_mutex};
        if (!m_cached_tip_blocks.IsNull()) return m_cached_tip_blocks;
    }
    // The node is asked without the lock; a notification may have won meanwhile.
    const uint256 tip{m_node.tipBlockHash()};
    MutexLockScope lock{m_cached_tip_mutex};
    if (m_cached_tip_blocks.IsNull()) m_cached_tip_blocks = tip;
    return m_cached_tip_blocks;
}

BlockOrigin ClientModel::blockOrigin() const
{
    // Loading from disk wins over connected peers.
    if (m_node.blocksLoading()) return BlockOrigin::Disk;
    if (m_node.countPeers(::PeerDirection::Both) > 0) return BlockOrigin::Network;
    return BlockOrigin::None;
}

std::map<CNetAddr, LocalAddressInfo> ClientModel::localAddressTable() const { return m_node.localAddresses(); }

bool ClientModel::proxyAddress(QString& out) const
{
    Proxy ipv4, ipv6;
    // The output is written only when both lookups succeed; otherwise the caller's string stays as
    // it was.
    if (m_node.lookupProxy(NET_IPV4, ipv4) && m_node.lookupProxy(NET_IPV6, ipv6)) {
        out = QString::fromStdString(ipv4.m_is_local_socket ? ipv4.m_local_socket_path : ipv4.m_endpoint.FormatAddrPort());
        return true;
    }
    return false;
}

QString ClientModel::warningsText() const { return QString::fromStdString(m_node.getWarnings().localized_text); }
QString ClientModel::versionText() const { return QString::fromStdString(FullVersionString()); }
QString ClientModel::userAgentText() const { return QString::fromStdString(g_user_agent); }
QString ClientModel::dataDirectoryText() const { return GUIUtil::PathToText(g_option_store.DataDirectory(true)); }
QString ClientModel::blocksDirectoryText() const { return GUIUtil::PathToText(g_option_store.BlocksDirectory()); }

QString ClientModel::startedAtText() const
{
    const auto uptime{std::chrono::duration_cast<std::chrono::seconds>(ProcessUptime()).count()};
    // Worked back from the current clock: 90 seconds of uptime at 12:01:30 gives 12:00:00.
    return QDateTime::currentDateTime().addSecs(-uptime).toString(Qt::TextDate);
}
