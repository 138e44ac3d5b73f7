// The peer and ban tables and the peers tab, over a regtest node in this
// process with two real node processes connected on loopback.
#include <qt/test/util.h>

#include <interfaces/node.h>
#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/guiutil.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <rpc/client.h>
#include <univalue/univalue.h>

#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QProcess>
#include <QTcpServer>
#include <QSettings>
#include <QTableView>
#include <QTest>


namespace {
CNetAddr Ipv4(const char* text) { return ResolveHost(text, /*allow_lookup=*/false).value(); }
} // namespace

class PeerTablesTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestNodeSetup> m_setup;
    std::unique_ptr<OptionsModel> m_options;
    std::unique_ptr<ClientModel> m_client;
    std::unique_ptr<PlatformStyle> m_style;
    std::unique_ptr<RPCConsole> m_console;
    std::vector<std::unique_ptr<QProcess>> m_peers;
    int m_port{0};
    int m_second_port{0};

    interfaces::Node& node() { return m_setup->node(); }
    PeerTableModel* peers() { return m_client->peerModel(); }
    BanTableModel* bans() { return m_client->banModel(); }
    QTableView* peerView() { return m_console->findChild<QTableView*>("peerWidget"); }
    QTableView* banView() { return m_console->findChild<QTableView*>("banlistWidget"); }
    QWidget* panel() { return m_console->findChild<QWidget*>("peersTabRightPanel"); }

    UniValue rpc(const std::string& method, const std::vector<std::string>& args = {})
    {
        return node().runRpcCommand(method, ConvertPositionalArguments(method, args), "");
    }

    void startPeer(const std::vector<QString>& extra)
    {
        const QString dir{QString::fromStdString(fs::PathToUtf8(TestTempDir())) + QString("/peer%1").arg(m_peers.size())};
        QDir{}.mkpath(dir);
        auto process{std::make_unique<QProcess>()};
        QStringList args{"-regtest", "-datadir=" + dir, "-server=0", "-printtoconsole=0", "-natpmp=0", "-dnsseed=0",
                         "-fixedseeds=0"};
        for (const QString& a : extra) args << a;
        process->start(QUENDALD_PATH, args);
        QVERIFY(process->waitForStarted());
        m_peers.push_back(std::move(process));
    }

    std::vector<NodeId> peerIds()
    {
        std::vector<NodeId> ids;
        interfaces::Node::NodesStats stats;
        node().collectPeerStats(stats);
        for (const auto& row : stats) ids.push_back(std::get<0>(row).m_peer_id);
        return ids;
    }

    void selectRows(const std::vector<int>& rows)
    {
        peerView()->clearSelection();
        for (int row : rows) {
            peerView()->selectionModel()->select(peerView()->model()->index(row, 0),
                                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_port = FreeLoopbackPort();
        do {
            m_second_port = FreeLoopbackPort();
        } while (m_second_port == m_port);
        m_setup = std::make_unique<TestNodeSetup>(std::vector<std::string>{
            "-server=0", "-listen=1", "-bind=127.0.0.1:" + std::to_string(m_port), "-dnsseed=0", "-fixedseeds=0"});
        interfaces::BlockAndHeaderTipInfo tip{};
        QVERIFY(node().baseInitialize());
        QVERIFY(node().runMainInit(&tip));
        m_options = std::make_unique<OptionsModel>(node());
        bilingual_str error;
        QVERIFY(m_options->loadSettings(error));
        m_style.reset(PlatformStyle::forPlatform("other"));
        m_client = std::make_unique<ClientModel>(node(), m_options.get());
        QCOMPARE(peers()->rowCount(), 0);
        QVERIFY(!bans()->hasBans());
        m_console = std::make_unique<RPCConsole>(node(), m_style.get(), nullptr);
        m_console->bindClientModel(m_client.get(), tip.block_height, tip.block_time, tip.verification_progress);
        m_console->setTabFocus(RPCConsole::Peers);
        m_console->show();

        // One peer connects to us; the other listens and we connect to it.
        startPeer({"-listen=0", QString("-connect=127.0.0.1:%1").arg(m_port)});
        startPeer({"-listen=1", QString("-bind=127.0.0.1:%1").arg(m_second_port), "-connect=0"});
        QVERIFY(WaitFor([&] { return node().countPeers(PeerDirection::In) == 1; }, 30000));
        QVERIFY(WaitFor([&] {
            rpc("addnode", {"127.0.0.1:" + std::to_string(m_second_port), "onetry"});
            return WaitFor([&] { return node().countPeers(PeerDirection::Out) == 1; }, 1000);
        }, 30000));
    }

    void cleanupTestCase()
    {
        if (m_console) m_console->bindClientModel(nullptr);
        m_console.reset();
        for (auto& p : m_peers) {
            p->terminate();
            if (!p->waitForFinished(20000)) p->kill();
            p->waitForFinished();
        }
        if (m_client) m_client->detachFromNode();
        m_client.reset();
        node().startShutdown();
        node().runShutdown();
    }

    void rowsEqualGetPeerInfo()
    {
        QVERIFY(WaitFor([&] { return peers()->rowCount() == 2; }));
        const UniValue info{rpc("getpeerinfo")};
        QCOMPARE(static_cast<int>(info.element_count()), 2);
        for (int row = 0; row < 2; ++row) {
            const UniValue& p{info.at_index(static_cast<size_t>(row))};
            QCOMPARE(peers()->index(row, PeerTableModel::Peer).data().toLongLong(), p.find_member("id").AsInteger<int64_t>());
            QCOMPARE(peers()->index(row, PeerTableModel::Address).data().toString(),
                     QString::fromStdString(p.find_member("addr").get_str()));
            QCOMPARE(peers()->index(row, PeerTableModel::Direction).data().toString(),
                     p.find_member("inbound").as_bool() ? QString("Inbound") : QString("Outbound"));
            // Loopback peers are on no public network.
            QCOMPARE(peers()->index(row, PeerTableModel::Network).data().toString(), GUIUtil::NetworkNameText(NET_UNROUTABLE));
        }
        QCOMPARE(peers()->index(0, PeerTableModel::Peer).data(Qt::TextAlignmentRole).toInt(),
                 int(Qt::AlignRight | Qt::AlignVCenter));
        QCOMPARE(peers()->index(0, PeerTableModel::Type).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
        QVERIFY(!peers()->index(0, PeerTableModel::Address).data(Qt::TextAlignmentRole).isValid());
        QVERIFY(!peers()->index(0, 10).isValid());
        QCOMPARE(peers()->headerData(9, Qt::Horizontal, Qt::DisplayRole).toString(), QString("User Agent"));
        QVERIFY(!peers()->headerData(10, Qt::Horizontal, Qt::DisplayRole).isValid());
    }

    void sortFollowsTheStatistics()
    {
        // Row 0 is the inbound peer, connected first; row 1 the manual outbound one.
        const auto stats = [&](int row) {
            return peers()->index(row, 0).data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>();
        };
        QVERIFY(stats(0)->connection.m_inbound);
        QVERIFY(!stats(1)->connection.m_inbound);
        const NodeId first{stats(0)->connection.m_peer_id};
        const NodeId second{stats(1)->connection.m_peer_id};
        const bool same_age{stats(0)->connection.m_connected_time == stats(1)->connection.m_connected_time};
        QSortFilterProxyModel* proxy{m_client->peerSortProxy()};
        const auto top = [&](int column, Qt::SortOrder order) {
            proxy->sort(column, order);
            return proxy->index(0, PeerTableModel::Peer).data().toLongLong();
        };
        QCOMPARE(top(PeerTableModel::Peer, Qt::AscendingOrder), first);
        QCOMPARE(top(PeerTableModel::Peer, Qt::DescendingOrder), second);
        QCOMPARE(top(PeerTableModel::Direction, Qt::AscendingOrder), first);
        QCOMPARE(top(PeerTableModel::Type, Qt::AscendingOrder), first);   // inbound 0 before manual 2
        QCOMPARE(top(PeerTableModel::Type, Qt::DescendingOrder), second);
        if (!same_age) QCOMPARE(top(PeerTableModel::Age, Qt::AscendingOrder), second); // the younger first
        const bool first_sent_less{stats(0)->connection.m_bytes_sent < stats(1)->connection.m_bytes_sent};
        QCOMPARE(top(PeerTableModel::Sent, Qt::AscendingOrder), first_sent_less ? first : second);
        const auto ping = [&](int row) { return stats(row)->connection.m_min_ping_rtt; };
        if (ping(0) != ping(1)) QCOMPARE(top(PeerTableModel::Ping, Qt::AscendingOrder), ping(0) < ping(1) ? first : second);
        proxy->sort(-1);
    }

    void detailPanelForOnePeerOnly()
    {
        selectRows({0});
        QVERIFY(panel()->isVisible());
        const auto* stats{peerView()->model()->index(0, 0).data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()};
        const QString heading{m_console->findChild<QLabel*>("peerHeading")->text()};
        QVERIFY2(heading.contains(QString("(peer: %1)").arg(stats->connection.m_peer_id)), qPrintable(heading));
        QCOMPARE(m_console->findChild<QLabel*>("peerNetwork")->text(), GUIUtil::NetworkNameText(NET_UNROUTABLE));
        QCOMPARE(m_console->findChild<QLabel*>("peerConnectionType")->text(),
                 GUIUtil::ConnectionTypeText(stats->connection.m_connection_type, true));
        QCOMPARE(m_console->findChild<QLabel*>("peerVersion")->text(),
                 stats->connection.m_peer_version ? QString::number(stats->connection.m_peer_version) : QString("N/A"));
        QCOMPARE(m_console->findChild<QLabel*>("peerSessionIdLabel")->isVisibleTo(m_console.get()),
                 stats->connection.m_transport_type == TransportProtocolType::V2);
        selectRows({0, 1});
        QVERIFY(!panel()->isVisible());
        QCOMPARE(m_console->findChild<QLabel*>("peerHeading")->text(), QString("Select a peer to view detailed information."));
        m_console->clearSelectedNode();
    }

    void departedPeerGoesAndSelectionStays()
    {
        QVERIFY(WaitFor([&] { return peers()->rowCount() == 2; }));
        const NodeId staying{peers()->index(1, 0).data().toLongLong()};
        const NodeId leaving{peers()->index(0, 0).data().toLongLong()};
        selectRows({1});
        QVERIFY(node().disconnectPeerById(leaving));
        QVERIFY(WaitFor([&] { return peers()->index(0, 0).data().toLongLong() == staying; }));
        const QModelIndexList selected{GUIUtil::SelectedRows(peerView(), PeerTableModel::Peer)};
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().data().toLongLong(), staying);
        QVERIFY(panel()->isVisible());
        m_console->clearSelectedNode();
    }

    void noRefreshWhileHidden()
    {
        // The inbound peer comes back by itself.
        QVERIFY(WaitFor([&] { return peers()->rowCount() == 2; }, 30000));
        m_console->hide();
        const int rows{peers()->rowCount()};
        for (NodeId id : peerIds()) node().disconnectPeerById(id);
        QTest::qWait(1000);
        QCOMPARE(peers()->rowCount(), rows);
        m_console->show();
        QVERIFY(WaitFor([&] { return peers()->rowCount() < rows || peerIds().size() == static_cast<size_t>(rows); }));
    }

    void multiSelectDisconnect()
    {
        QVERIFY(WaitFor([&] { return peers()->rowCount() >= 1 && peerIds().size() >= 1; }, 30000));
        rpc("addnode", {"127.0.0.1:" + std::to_string(m_second_port), "onetry"});
        QVERIFY(WaitFor([&] { return peers()->rowCount() == 2; }, 30000));
        selectRows({0, 1});
        const std::vector<NodeId> before{peerIds()};
        m_console->disconnectSelectedNode();
        QVERIFY(WaitFor([&] {
            for (NodeId id : peerIds()) {
                if (std::find(before.begin(), before.end(), id) != before.end()) return false;
            }
            return true;
        }));
    }

    void banTableSortsAndKeepsItsOrder()
    {
        const int64_t hour{3600};
        node().banAddress(Ipv4("9.0.0.1"), 24 * hour);
        node().banAddress(Ipv4("10.0.0.1"), hour);
        node().banAddress(Ipv4("1.2.3.4"), 7 * 24 * hour);
        QVERIFY(WaitFor([&] { return bans()->rowCount() == 3; }));
        const auto column = [&](int c) {
            QStringList texts;
            for (int r = 0; r < bans()->rowCount(); ++r) texts << bans()->index(r, c).data().toString();
            return texts;
        };
        QCOMPARE(column(0), (QStringList{"1.2.3.4/32", "9.0.0.1/32", "10.0.0.1/32"})); // the node's order
        bans()->sort(BanTableModel::Subnet, Qt::AscendingOrder);
        QCOMPARE(column(0), (QStringList{"1.2.3.4/32", "10.0.0.1/32", "9.0.0.1/32"})); // as text
        bans()->sort(BanTableModel::BannedUntil, Qt::DescendingOrder);
        QCOMPARE(column(0), (QStringList{"1.2.3.4/32", "9.0.0.1/32", "10.0.0.1/32"}));
        node().banAddress(Ipv4("8.8.8.8"), 365 * 24 * hour);
        QVERIFY(WaitFor([&] { return bans()->rowCount() == 4; }));
        QCOMPARE(column(0).first(), QString("8.8.8.8/32"));
        QVERIFY(!bans()->liftBanAt(QModelIndex()));
        QVERIFY(!bans()->index(0, 2).data().isValid());
        QVERIFY(!bans()->index(0, 0).data(Qt::ToolTipRole).isValid());
        for (const char* a : {"9.0.0.1", "10.0.0.1", "1.2.3.4", "8.8.8.8"}) node().liftBan(CSubNet(Ipv4(a)));
        QVERIFY(WaitFor([&] { return !bans()->hasBans(); }));
        QVERIFY(!banView()->isVisibleTo(m_console.get()));
    }

    void banForAnHourThenUnban()
    {
        QVERIFY(WaitFor([&] { return peers()->rowCount() >= 1; }, 30000));
        selectRows({0});
        const int64_t now{QDateTime::currentSecsSinceEpoch()};
        m_console->banSelectedNode(3600);
        const UniValue listed{rpc("listbanned")};
        QCOMPARE(static_cast<int>(listed.element_count()), 1);
        QCOMPARE(QString::fromStdString(listed.at_index(0).find_member("address").get_str()), QString("127.0.0.1/32"));
        const int64_t until{listed.at_index(0).find_member("banned_until").AsInteger<int64_t>()};
        QVERIFY(until >= now + 3600 && until <= now + 3605);
        QVERIFY(banView()->isVisibleTo(m_console.get()));
        QVERIFY(m_console->findChild<QLabel*>("banHeading")->isVisibleTo(m_console.get()));
        QVERIFY(GUIUtil::SelectedRows(peerView(), PeerTableModel::Peer).isEmpty());
        QVERIFY(WaitFor([&] { return node().countPeers(PeerDirection::Both) == 0; }));

        banView()->selectRow(0);
        m_console->unbanSelectedNode();
        QCOMPARE(static_cast<int>(rpc("listbanned").element_count()), 0);
        QVERIFY(!banView()->isVisibleTo(m_console.get()));
        QVERIFY(!m_console->findChild<QLabel*>("banHeading")->isVisibleTo(m_console.get()));
    }

    void headerStateIsCapturedAtHide()
    {
        peerView()->setColumnWidth(PeerTableModel::Address, 321);
        m_console->hide();
        m_console->bindClientModel(nullptr);
        m_console.reset();
        QSettings settings;
        QTableView view;
        view.setModel(m_client->peerSortProxy());
        QVERIFY(view.horizontalHeader()->restoreState(settings.value("PeersTabPeerHeaderState").toByteArray()));
        QCOMPARE(view.columnWidth(PeerTableModel::Address), 321);
    }
};

QUENDAL_QT_TEST(PeerTablesTests);
#include "peertables_tests.moc"
