#ifndef QUENDAL_QT_CLIENTMODEL_H
#define QUENDAL_QT_CLIENTMODEL_H

#ifndef Q_MOC_RUN // the node headers use language features moc cannot read
#include <interfaces/node.h>
#include <util/sync.h>
#include <uint256.h>
#endif

#include <QDateTime>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class BanTableModel;
class OptionsModel;
class PeerTableModel;
class PeerTableSortProxy;
class QThread;
class QTimer;

namespace interfaces {
class Handler;
}

enum class SyncType { HeaderPresync, Headers, Blocks };
Q_DECLARE_METATYPE(SyncType)
Q_DECLARE_METATYPE(SynchronizationState)

enum class BlockOrigin { None, Disk, Network };

/** The windows' view of the running node: its notifications as Qt signals
 *  on the GUI thread, a 250 ms poll of pool and traffic figures on a thread
 *  of its own, and cached chain figures. Construct, read and destroy on the
 *  GUI thread; the node's callbacks only post signals. */
class ClientModel : public QObject
{
    Q_OBJECT

public:
    enum PeerDirection { None = 0, Inbound = 1, Outbound = 2, All = 3 };

    ClientModel(interfaces::Node& node, OptionsModel* options_model, QObject* parent = nullptr);
    ~ClientModel() override;

    //! Ends the subscriptions and stops the poll thread; idempotent.
    void detachFromNode();

    interfaces::Node& node() const { return m_node; }
    OptionsModel* optionsModel() const { return m_options_model; }
    PeerTableModel* peerModel() const { return m_peer_model; }
    PeerTableSortProxy* peerSortProxy() const { return m_peer_sort_proxy; }
    BanTableModel* banModel() const { return m_ban_model; }

    int connectionCount(int direction) const;
    int bestHeaderHeight() const;
    int64_t bestHeaderTime() const;
    uint256 tipHash() const;
    BlockOrigin blockOrigin() const;
    std::map<CNetAddr, LocalAddressInfo> localAddressTable() const;
    //! The IPv4 proxy, when proxies for both IPv4 and IPv6 are set.
    bool proxyAddress(QString& out) const;
    QString warningsText() const;
    QString versionText() const;
    QString userAgentText() const;
    QString dataDirectoryText() const;
    QString blocksDirectoryText() const;
    QString startedAtText() const;

    //! Runs on the node's notifying thread; emits at most one update per
    //! 250 ms per kind while the node is not synchronised.
    void handleTipUpdate(SynchronizationState state, interfaces::BlockTip tip, double verification_progress,
                         SyncType type);

Q_SIGNALS:
    void numConnectionsChanged(int count);
    void numBlocksChanged(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType header,
                          SynchronizationState sync_state);
    void mempoolSizeChanged(long count, size_t mempoolSizeInBytes, size_t mempoolMaxSizeInBytes);
    void networkActiveChanged(bool networkActive);
    void alertsChanged(const QString& warnings);
    void bytesChanged(quint64 totalBytesIn, quint64 totalBytesOut);
    void message(const QString& title, const QString& message, unsigned int style);
    void showProgress(const QString& title, int nProgress);

private:
    void subscribeToCoreSignals();
    void pollFigures();

    interfaces::Node& m_node;
    OptionsModel* m_options_model;
    PeerTableModel* m_peer_model;
    PeerTableSortProxy* m_peer_sort_proxy;
    BanTableModel* m_ban_model;
    QThread* m_thread;
    std::vector<std::unique_ptr<interfaces::Handler>> m_handlers;

    mutable std::atomic<int> m_cached_num_blocks_header{-1};
    mutable std::atomic<int64_t> m_cached_header_time{-1};
    mutable Mutex m_cached_tip_mutex;
    mutable uint256 m_cached_tip_blocks{}; // guarded by m_cached_tip_mutex
};

//! The process-wide throttle stamps, for tests that run several models.
void ResetTipUpdateThrottle();

#endif // QUENDAL_QT_CLIENTMODEL_H
