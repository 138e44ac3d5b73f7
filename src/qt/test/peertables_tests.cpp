// The peer and ban tables and the peers tab, over a regtest node in this
// process with two real node processes connected on loopback.
#include <qt/test/util.h>

#include <interfaces/node.h>
#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/guiutil.h>
#include <qt/clientmodel.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/rpcconsole.h>
#include <univalue/univalue.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTableView>
#include <QTest>


namespace {
// With lookup off the text has to be a literal address, so the ban tests don't depend on a name
// server.
CNetAddr Ipv4(const char* text) { return ResolveHost(text, /*allow_lookup=*/false).value(); }
// Eighty copies of one wide letter without a blank. The user agent test later looks for this exact
// run in the statistics, to prove that it is the long text which was shortened.
const QString LONG_COMMENT{80, QChar{'W'}};
} // namespace

// Qt Test runs the slots in the order they are declared, and these share one node, one console and
// the same two peers. Later tests build on what earlier ones leave: one cuts a connection, the
// next waits for the peer to come back, and the last destroys the console. Moving a slot, or
// adding one after headerStateIsCapturedAtHide, needs a check of the state it starts from.
class PeerTablesTests : public QObject
{
    Q_OBJECT

    NodeWindowFixture m_fixture;
    // Entry 0 dials this node and entry 1 waits to be dialled. The size of the vector also gives
    // the next process its name.
    std::vector<std::unique_ptr<TestPeerProcess>> m_peers;
    // Port this node listens on; the first peer gets it in its -connect argument.
    int m_port{0};
    // Port the second peer listens on. It is kept because multiSelectDisconnect dials the same
    // peer again after its connection has been cut.
    int m_second_port{0};

    interfaces::Node& node() { return m_fixture.node(); }
    PeerTableModel* peers() { return m_fixture.client->peerModel(); }
    BanTableModel* bans() { return m_fixture.client->banModel(); }
    RPCConsole* console() { return m_fixture.console.get(); }
    // The widgets are looked up by object name on each call instead of being cached, so no pointer
    // outlives the console. After the console has been reset these helpers must not be called,
    // since console() is then null.
    QTableView* peerView() { return console()->findChild<QTableView*>("peerWidget"); }
    QTableView* banView() { return console()->findChild<QTableView*>("banlistWidget"); }
    QWidget* panel() { return console()->findChild<QWidget*>("peersTabRightPanel"); }
    UniValue rpc(const std::string& method, const std::vector<std::string>& args = {}) { return m_fixture.rpc(method, args); }

    // A QVERIFY that fails in here returns from this helper alone. The calling test keeps running,
    // and initTestCase then fails in its waits for the connections.
    void startPeer(const QStringList& extra)
    {
        // The name is built before the vector grows, so the processes are called peer0 and peer1.
        m_peers.push_back(std::make_unique<TestPeerProcess>(QString("peer%1").arg(m_peers.size()), extra));
        QVERIFY(m_peers.back()->started());
    }

    // Asks the node itself and not the table, so a test can tell what is connected now from what
    // the table last showed.
    std::vector<NodeId> peerIds()
    {
        std::vector<NodeId> ids;
        interfaces::Node::NodesStats stats;
        node().collectPeerStats(stats);
        for (const auto& row : stats) ids.push_back(std::get<0>(row).m_peer_id);
        return ids;
    }

    // Rows are those of the view's model, the sorting proxy. They match the rows of peers() as
    // long as no sort is active, which is why sortFollowsTheStatistics ends by switching sorting
    // off.
    void selectRows(const std::vector<int>& rows)
    {
        peerView()->clearSelection();
        for (int row : rows) {
            // Select without Clear adds to the selection, so {0, 1} ends with both rows selected.
            // Rows widens each index to its whole row, which lookups of selected rows rely on.
            peerView()->selectionModel()->select(peerView()->model()->index(row, 0),
                                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_port = FreeLoopbackPort();
        // Nothing is bound to the first port yet, so a second request could return the same
        // number. Two nodes could not then both listen on it.
        do {
            m_second_port = FreeLoopbackPort();
        } while (m_second_port == m_port);
        QVERIFY(m_fixture.start(
            {"-server=0", "-listen=1", "-bind=127.0.0.1:" + std::to_string(m_port), "-dnsseed=0", "-fixedseeds=0"}));
        // Both tables have to start empty, because later tests count exact rows and bans.
        QCOMPARE(peers()->rowCount(), 0);
        QVERIFY(!bans()->hasBans());
        m_fixture.bind();
        console()->setTabFocus(RPCConsole::Peers);
        console()->show();

        // One peer connects to us; the other listens and we connect to it.
        startPeer({"-listen=0", QString("-connect=127.0.0.1:%1").arg(m_port)});
        // Its user agent is longer than the panel is wide, with no blank to wrap at.
        startPeer({"-listen=1", QString("-bind=127.0.0.1:%1").arg(m_second_port), "-connect=0",
                   "-uacomment=" + LONG_COMMENT});
        // The inbound connection must exist before the outbound one is dialled. That gives it the
        // lower peer id and row 0, an order that sortFollowsTheStatistics takes for granted.
        QVERIFY(WaitFor([&] { return node().countPeers(PeerDirection::In) == 1; }, 30000));
        // "onetry" makes a single attempt, which fails while the second process is not listening
        // yet. Each round therefore dials again and allows one second for the connection, for
        // about 30 seconds in total.
        QVERIFY(WaitFor([&] {
            rpc("addnode", {"127.0.0.1:" + std::to_string(m_second_port), "onetry"});
            return WaitFor([&] { return node().countPeers(PeerDirection::Out) == 1; }, 1000);
        }, 30000));
    }

    void cleanupTestCase()
    {
        m_peers.clear();
        m_fixture.stop();
    }

    void rowsEqualGetPeerInfo()
    {
        // The table follows the node by refreshing, so the rows can appear a little later than the
        // connections that initTestCase waited for.
        QVERIFY(WaitFor([&] { return peers()->rowCount() == 2; }));
        const UniValue info{rpc("getpeerinfo")};
        QCOMPARE(static_cast<int>(info.element_count()), 2);
        // Entry n of getpeerinfo is compared with row n of the unsorted model, so this checks the
        // order of the rows as well as their contents.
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
        // The three alignment checks cover the three cases: a number to the right, a short word in
        // the centre, and a text column that returns an invalid variant so the view uses its
        // default.
        QCOMPARE(peers()->index(0, PeerTableModel::Peer).data(Qt::TextAlignmentRole).toInt(),
                 int(Qt::AlignRight | Qt::AlignVCenter));
        QCOMPARE(peers()->index(0, PeerTableModel::Type).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
        QVERIFY(!peers()->index(0, PeerTableModel::Address).data(Qt::TextAlignmentRole).isValid());
        // Columns run from 0 to 9, so 10 is the first one outside the table. Both index() and
        // headerData() must refuse it.
        QVERIFY(!peers()->index(0, 10).isValid());
        QCOMPARE(peers()->headerData(9, Qt::Horizontal, Qt::DisplayRole).toString(), QString("User Agent"));
        QVERIFY(!peers()->headerData(10, Qt::Horizontal, Qt::DisplayRole).isValid());
    }

    void sortFollowsTheStatistics()
    {
        // Row 0 is the inbound peer, connected first; row 1 the manual outbound one.
        const auto stats = [&](int row) {
            // Takes a row of the source model. Sorting the proxy does not move these rows, so 0
            // and 1 keep their meaning through the whole test.
            return peers()->index(row, 0).data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>();
        };
        QVERIFY(stats(0)->connection.m_inbound);
        QVERIFY(!stats(1)->connection.m_inbound);
        // The ids are copied out here and then serve as the expected values for each sort below.
        const NodeId first{stats(0)->connection.m_peer_id};
        const NodeId second{stats(1)->connection.m_peer_id};
        // With equal connection times the order by age would be a tie with no defined winner, so
        // that check is left out.
        const bool same_age{stats(0)->connection.m_connected_time == stats(1)->connection.m_connected_time};
        QSortFilterProxyModel* proxy{m_fixture.client->peerSortProxy()};
        // Whatever column is sorted, the answer is read from the Peer column of the proxy's first
        // row, so each comparison is between peer ids.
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
        // Minimum pings depend on timing. The expected winner is worked out from the measured
        // values, and a tie is skipped.
        if (ping(0) != ping(1)) QCOMPARE(top(PeerTableModel::Ping, Qt::AscendingOrder), ping(0) < ping(1) ? first : second);
        // Column -1 puts the proxy back into source order. Later tests use a row number from
        // peers() directly as a view row and would select the wrong peer without this.
        proxy->sort(-1);
    }

    void detailPanelForOnePeerOnly()
    {
        selectRows({0});
        QVERIFY(panel()->isVisible());
        // Read through the view's model, so the statistics belong to the row that was just
        // selected, whatever the proxy's order is.
        const auto* stats{peerView()->model()->index(0, 0).data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()};
        const QString heading{console()->findChild<QLabel*>("peerHeading")->text()};
        QVERIFY2(heading.contains(QString("(peer: %1)").arg(stats->connection.m_peer_id)), qPrintable(heading));
        QCOMPARE(console()->findChild<QLabel*>("peerNetwork")->text(), GUIUtil::NetworkNameText(NET_UNROUTABLE));
        QCOMPARE(console()->findChild<QLabel*>("peerConnectionType")->text(),
                 GUIUtil::ConnectionTypeText(stats->connection.m_connection_type, true));
        // A version of 0 means none is known for this peer, and the panel shows N/A instead of the
        // number.
        QCOMPARE(console()->findChild<QLabel*>("peerVersion")->text(),
                 stats->connection.m_peer_version ? QString::number(stats->connection.m_peer_version) : QString("N/A"));
        // isVisibleTo() asks whether the label would show if the console did, so the result does
        // not depend on the state of the window itself. The session ID row belongs to the V2
        // transport alone.
        QCOMPARE(console()->findChild<QLabel*>("peerSessionIdLabel")->isVisibleTo(console()),
                 stats->connection.m_transport_type == TransportProtocolType::V2);
        // With two peers selected there is no single one to describe: the panel must hide and the
        // heading fall back to its prompt.
        selectRows({0, 1});
        QVERIFY(!panel()->isVisible());
        QCOMPARE(console()->findChild<QLabel*>("peerHeading")->text(), QString("Select a peer to view detailed information."));
        console()->clearSelectedNode();
    }

    // At the window's size on a first start and at its smallest, the details
    // of the manual outbound peer over the encrypted transport (a session ID
    // in groups, NETWORK_LIMITED among the services, "Outbound Manual") are
    // whole: no word of a value is wider than its label, and no label or
    // scroll bar reaches past what the panel shows. Its user agent, wider
    // than the panel, takes no room from them: it is elided, whole in its
    // tool tip.
    void detailValuesWholeAtTheFirstStartAndSmallestSize_data()
    {
        QTest::addColumn<bool>("smallest");
        QTest::newRow("first start size") << false;
        QTest::newRow("smallest size") << true;
    }
    void detailValuesWholeAtTheFirstStartAndSmallestSize()
    {
        QFETCH(bool, smallest);
        QVERIFY(WaitFor([&] { return peers()->rowCount() == 2; }));
        const QSize before{console()->size()};
        console()->resize(smallest ? console()->minimumSizeHint() : QSize{740, 430});
        const auto stats = [&](int row) {
            return peerView()->model()->index(row, 0).data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>();
        };
        // Falls back to row 1 when row 0 is not manual, without looking at row 1. The comparison
        // after the selection confirms that the guess was right.
        const int manual{stats(0)->connection.m_connection_type == ConnectionType::MANUAL ? 0 : 1};
        selectRows({manual});
        QCOMPARE(stats(manual)->connection.m_connection_type, ConnectionType::MANUAL);
        // Once the handshake is through and the table has refreshed.
        auto* services{console()->findChild<QLabel*>("peerServices")};
        QVERIFY(WaitFor([&] {
            return stats(manual)->connection.m_transport_type == TransportProtocolType::V2 &&
                   services->text().contains("NETWORK_LIMITED") &&
                   console()->findChild<QLabel*>("peerSessionId")->isVisibleTo(console());
        }, 10000));
        // Runs the event loop a little longer so that pending layout work from the resize and the
        // new texts is done before positions are measured.
        QTest::qWait(200);
        auto* area{console()->findChild<QScrollArea*>("scrollArea")};
        QWidget* viewport{area->viewport()};
        // The panel's rectangle is moved into the console's coordinates; being contained there
        // means that no edge of it is cut off by the window.
        QVERIFY(console()->rect().contains(QRect{panel()->mapTo(console(), QPoint{}), panel()->size()}));
        QVERIFY(panel()->rect().contains(area->geometry()));
        QVERIFY(!area->horizontalScrollBar()->isVisible());
        auto* grid{qobject_cast<QGridLayout*>(console()->findChild<QWidget*>("detailWidget")->layout())};
        QVERIFY(grid);
        int checked{0};
        for (int row = 0; row < grid->rowCount(); ++row) {
            // Column 1 of the grid holds the values. Empty cells, widgets that are not labels and
            // rows hidden for this peer are passed over.
            QLayoutItem* item{grid->itemAtPosition(row, 1)};
            auto* value{item ? qobject_cast<QLabel*>(item->widget()) : nullptr};
            if (!value || !value->isVisibleTo(console())) continue;
            const QString name{value->objectName()};
            const QRect shown{value->mapTo(viewport, QPoint{}), value->size()};
            // QRect::right() is left + width - 1. A label at x = 50 that is 150 wide ends at 199,
            // which still fits a viewport 200 wide, hence the strict comparison.
            QVERIFY2(shown.right() < viewport->width(), qPrintable(name));
            // A wrapping label can break at blanks, so each word has to fit on its own. A label
            // that does not wrap needs room for its whole text.
            const QStringList words{value->wordWrap() ? value->text().split(' ') : QStringList{value->text()}};
            for (const QString& word : words) {
                QVERIFY2(value->fontMetrics().horizontalAdvance(word) <= value->contentsRect().width(),
                         qPrintable(name + ": " + word));
            }
            ++checked;
        }
        // Guards against a loop that passes because it skipped nearly everything, for instance
        // after the values moved to another column.
        QVERIFY(checked >= 26);
        auto* agent{console()->findChild<QLabel*>("peerSubversion")};
        const QString whole{QString::fromStdString(stats(manual)->connection.m_user_agent)};
        QVERIFY2(whole.contains(LONG_COMMENT), qPrintable(whole));
        QCOMPARE(agent->toolTip(), whole);
        // U+2026 is the ellipsis character. Finding it in a text shorter than the whole one shows
        // that the label was really elided.
        QVERIFY2(agent->text().contains(QChar{0x2026}) && agent->text().size() < whole.size(), qPrintable(agent->text()));
        // Selected and copied, it gives the whole user agent.
        agent->setFocus();
        agent->setSelection(0, static_cast<int>(agent->text().size()));
        QTest::keySequence(agent, QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), whole);
        // The tests share this console, so the size from before the resize is put back.
        console()->resize(before);
        console()->clearSelectedNode();
    }

    // A selection of the shortened text copies the part of the whole text it
    // stands for: over the ellipsis, everything the ellipsis hides.
    void elidedLabelCopiesFromTheWholeText_data()
    {
        QTest::addColumn<int>("from_head");  // characters from the start of the shown text
        QTest::addColumn<int>("to_tail");    // characters before the end of the shown text
        QTest::addColumn<QString>("copied"); // of the whole text "head-" + 200 'm' + "-tail"
        const QString middle(200, 'm');
        QTest::newRow("all") << 0 << 0 << "head-" + middle + "-tail";
        QTest::newRow("over the ellipsis") << 2 << 2 << "ad-" + middle + "-ta";
        QTest::newRow("head only") << 0 << -1 << "head";
        QTest::newRow("tail only") << -1 << 0 << "tail";
    }
    void elidedLabelCopiesFromTheWholeText()
    {
        QFETCH(int, from_head);
        QFETCH(int, to_tail);
        QFETCH(QString, copied);
        const QString whole{"head-" + QString(200, 'm') + "-tail"};
        ElidedLabel label;
        label.setTextFormat(Qt::PlainText);
        label.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        label.setFullText(whole);
        // Room for about 20 characters, while the whole text has 5 + 200 + 5 = 210. The label
        // therefore has to elide, yet both ends stay readable.
        label.resize(label.fontMetrics().horizontalAdvance("head-mmmmmmmmmm-tail"), 30);
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        const QString shown{label.text()};
        QVERIFY2(shown.startsWith("head") && shown.endsWith("tail") && shown.contains(QChar{0x2026}), qPrintable(shown));
        // -1 stands for "up to the dash next to that end".
        const int start{from_head >= 0 ? from_head : static_cast<int>(shown.lastIndexOf('-')) + 1};
        // For a shown text such as "head-mmm…mmm-tail", -1 gives end 4, the index of the first
        // dash, so selecting from 0 copies "head". A to_tail of 2 stops before "il", so the copy
        // ends in "-ta".
        const int end{to_tail >= 0 ? static_cast<int>(shown.size()) - to_tail : static_cast<int>(shown.indexOf('-'))};
        label.setFocus();
        label.setSelection(start, end - start);
        // Emptied first, so that text copied by an earlier row cannot pass for the result of this
        // one.
        QApplication::clipboard()->clear();
        QTest::keySequence(&label, QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), copied);
    }

    void departedPeerGoesAndSelectionStays()
    {
        QVERIFY(WaitFor([&] { return peers()->rowCount() == 2; }));
        const NodeId staying{peers()->index(1, 0).data().toLongLong()};
        // Row 0 is the one removed, so the selected peer has to move up a row. A selection tied to
        // row numbers would be lost or land on another peer.
        const NodeId leaving{peers()->index(0, 0).data().toLongLong()};
        selectRows({1});
        QVERIFY(node().disconnectPeerById(leaving));
        // Waits for the staying peer to reach row 0 and not for a row count of 1, because the
        // departed peer dials in again and may soon fill row 1.
        QVERIFY(WaitFor([&] { return peers()->index(0, 0).data().toLongLong() == staying; }));
        const QModelIndexList selected{GUIUtil::SelectedRows(peerView(), PeerTableModel::Peer)};
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().data().toLongLong(), staying);
        QVERIFY(panel()->isVisible());
        console()->clearSelectedNode();
    }

    void noRefreshWhileHidden()
    {
        // The inbound peer comes back by itself.
        QVERIFY(WaitFor([&] { return peers()->rowCount() == 2; }, 30000));
        console()->hide();
        const int rows{peers()->rowCount()};
        // The connections are cut at the node, behind the back of the hidden window. The unchanged
        // row count after a second shows that the table did not refresh.
        for (NodeId id : peerIds()) node().disconnectPeerById(id);
        QTest::qWait(1000);
        QCOMPARE(peers()->rowCount(), rows);
        console()->show();
        // Normally the row count drops once the refresh resumes. If the peers have reconnected by
        // then the count may never be seen to drop, so a node with as many peers as before is
        // accepted too.
        QVERIFY(WaitFor([&] { return peers()->rowCount() < rows || peerIds().size() == static_cast<size_t>(rows); }));
    }

    void multiSelectDisconnect()
    {
        QVERIFY(WaitFor([&] { return peers()->rowCount() >= 1 && peerIds().size() >= 1; }, 30000));
        // A connection made with "onetry" is not restored after it is cut, so the second peer has
        // to be dialled again to get two rows.
        rpc("addnode", {"127.0.0.1:" + std::to_string(m_second_port), "onetry"});
        QVERIFY(WaitFor([&] { return peers()->rowCount() == 2; }, 30000));
        selectRows({0, 1});
        const std::vector<NodeId> before{peerIds()};
        console()->disconnectSelectedNode();
        // Compares ids and not the number of peers, since the inbound peer reconnects under a new
        // id. With 5 and 6 before, finding 7 afterwards still counts as both disconnected.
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
        // The addresses are chosen so that the order of insertion, of the address bytes and of the
        // text all differ: 9, 10, 1 as inserted, 1, 9, 10 by bytes and 1, 10, 9 as text.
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
        // Compared character by character, "10." comes before "9." because '1' is less than '9',
        // and "1.2" comes before "10." because '.' is less than '0'.
        QCOMPARE(column(0), (QStringList{"1.2.3.4/32", "10.0.0.1/32", "9.0.0.1/32"})); // as text
        bans()->sort(BanTableModel::BannedUntil, Qt::DescendingOrder);
        // Latest end first: seven days, one day, one hour.
        QCOMPARE(column(0), (QStringList{"1.2.3.4/32", "9.0.0.1/32", "10.0.0.1/32"}));
        node().banAddress(Ipv4("8.8.8.8"), 365 * 24 * hour);
        QVERIFY(WaitFor([&] { return bans()->rowCount() == 4; }));
        QCOMPARE(column(0).first(), QString("8.8.8.8/32"));
        QVERIFY(!bans()->liftBanAt(QModelIndex()));
        QVERIFY(!bans()->index(0, 2).data().isValid());
        QVERIFY(!bans()->index(0, 0).data(Qt::ToolTipRole).isValid());
        // The next test expects exactly one entry in listbanned, so these four have to go.
        for (const char* a : {"9.0.0.1", "10.0.0.1", "1.2.3.4", "8.8.8.8"}) node().liftBan(CSubNet(Ipv4(a)));
        QVERIFY(WaitFor([&] { return !bans()->hasBans(); }));
        QVERIFY(!banView()->isVisibleTo(console()));
    }

    void banForAnHourThenUnban()
    {
        QVERIFY(WaitFor([&] { return peers()->rowCount() >= 1; }, 30000));
        selectRows({0});
        // Taken before the ban is set, so the end cannot be earlier than now + 3600. The upper
        // bound leaves five seconds for a slow run.
        const int64_t now{QDateTime::currentSecsSinceEpoch()};
        console()->banSelectedNode(3600);
        const UniValue listed{rpc("listbanned")};
        QCOMPARE(static_cast<int>(listed.element_count()), 1);
        QCOMPARE(QString::fromStdString(listed.at_index(0).find_member("address").get_str()), QString("127.0.0.1/32"));
        const int64_t until{listed.at_index(0).find_member("banned_until").AsInteger<int64_t>()};
        QVERIFY(until >= now + 3600 && until <= now + 3605);
        QVERIFY(banView()->isVisibleTo(console()));
        QVERIFY(console()->findChild<QLabel*>("banHeading")->isVisibleTo(console()));
        QVERIFY(GUIUtil::SelectedRows(peerView(), PeerTableModel::Peer).isEmpty());
        QVERIFY(WaitFor([&] { return node().countPeers(PeerDirection::Both) == 0; }));

        banView()->selectRow(0);
        console()->unbanSelectedNode();
        QCOMPARE(static_cast<int>(rpc("listbanned").element_count()), 0);
        QVERIFY(!banView()->isVisibleTo(console()));
        QVERIFY(!console()->findChild<QLabel*>("banHeading")->isVisibleTo(console()));
    }

    void headerStateIsCapturedAtHide()
    {
        // A distinctive width that serves as a marker: finding 321 again in another view means it
        // came through the stored state.
        peerView()->setColumnWidth(PeerTableModel::Address, 321);
        console()->hide();
        // The model is detached before the console is destroyed. From here on console() returns
        // null, so this has to stay the last test.
        console()->bindClientModel(nullptr);
        m_fixture.console.reset();
        QSettings settings;
        QTableView view;
        // The header needs its columns before the state is restored, so the model is set first.
        view.setModel(m_fixture.client->peerSortProxy());
        QVERIFY(view.horizontalHeader()->restoreState(settings.value("PeersTabPeerHeaderState").toByteArray()));
        QCOMPARE(view.columnWidth(PeerTableModel::Address), 321);
    }
};

QUENDAL_QT_TEST(PeerTablesTests);

namespace {
// Set by bansSurviveARestart for its two runs: the data directory they share.
constexpr const char* RESTART_DIR_VARIABLE{"QUENDAL_BAN_RESTART_DIR"};

// Empty in an ordinary run and set in the two child runs. The slots below use this to decide
// whether to run or skip.
QString RestartDir() { return qEnvironmentVariable(RESTART_DIR_VARIABLE); }

//! Lines of a small text file, empty when it is missing.
QStringList ReadLines(const QString& path)
{
    QFile file{path};
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// {"a", "b"} becomes "a\nb\n", which ReadLines turns back into the same two entries. An empty list
// still writes one newline, so it counts as success and reads back as empty.
bool WriteLines(const QString& path, const QStringList& lines)
{
    QFile file{path};
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text) &&
           file.write((lines.join('\n') + '\n').toUtf8()) > 0;
}
} // namespace

/** Bans set from the peers tab, and one lifted from the ban table, as the
 *  node keeps them across a restart. A node starts once per process, so the
 *  test runs this program twice over one data directory. */
class BanListRestartTests : public QObject
{
    Q_OBJECT

    NodeWindowFixture m_fixture;

    BanTableModel* bans() { return m_fixture.client->banModel(); }
    RPCConsole* console() { return m_fixture.console.get(); }
    QTableView* banView() { return console()->findChild<QTableView*>("banlistWidget"); }
    // Written by the first child run, then read by the second one and by the parent test, which
    // spells out the same file name.
    QString expectedFile() { return RestartDir() + "/bans-before-restart"; }
    // Written as the last check of the second child run, so its existence tells the parent that
    // the checks before it passed.
    QString shownFile() { return RestartDir() + "/bans-after-restart"; }

    // A failed check leaves this helper but not the slot that called it, so each caller asks
    // currentTestFailed() before it touches the window.
    void startNodeWindow()
    {
        QVERIFY(m_fixture.start({"-server=0", "-listen=0", "-dnsseed=0", "-fixedseeds=0"},
                                fs::PathFromUtf8(RestartDir().toStdString())));
        m_fixture.bind();
        console()->setTabFocus(RPCConsole::Peers);
        console()->show();
    }

    //! "subnet until" for every ban the node lists, in its order.
    QStringList listedBans()
    {
        QStringList lines;
        const UniValue listed{m_fixture.rpc("listbanned")};
        for (size_t i = 0; i < listed.element_count(); ++i) {
            const UniValue& ban{listed.at_index(i)};
            // A single blank separates the fields, and neither contains one.
            // bansShowAfterTheRestart relies on that when it splits the line again with section().
            lines << QString::fromStdString(ban.find_member("address").get_str()) + " " +
                         QString::number(ban.find_member("banned_until").AsInteger<int64_t>());
        }
        return lines;
    }

    QStringList tableSubnets()
    {
        QStringList subnets;
        for (int r = 0; r < bans()->rowCount(); ++r) subnets << bans()->index(r, BanTableModel::Subnet).data().toString();
        return subnets;
    }

    //! Connects to the peer at host:port, selects its row and bans it with the peer menu's entry for that time.
    void banFromThePeersTab(const QString& host, int port, const char* duration)
    {
        QTableView* view{console()->findChild<QTableView*>("peerWidget")};
        int row{-1};
        // Each round dials once and gives the row two seconds to appear, which covers a peer
        // process that is still starting up.
        QVERIFY(WaitFor([&] {
            m_fixture.rpc("addnode", {QString("%1:%2").arg(host).arg(port).toStdString(), "onetry"});
            return WaitFor([&] {
                for (int r = 0; r < view->model()->rowCount(); ++r) {
                    if (view->model()->index(r, PeerTableModel::Address).data().toString().startsWith(host + ":")) row = r;
                }
                return row >= 0;
            }, 2000);
        }, 60000));
        view->selectRow(row);
        QAction* ban{nullptr};
        for (QMenu* menu : console()->findChildren<QMenu*>()) {
            for (QAction* action : menu->actions()) {
                // The duration must be given exactly as in the menu, including the '&' that marks
                // the shortcut key. It goes through the same translation, so the match holds in
                // other languages too.
                if (action->text().endsWith(RPCConsole::tr(duration))) ban = action;
            }
        }
        QVERIFY(ban);
        ban->trigger();
        // Checked without waiting: the ban table has to be up to date by the time trigger()
        // returns.
        QVERIFY(tableSubnets().contains(host + "/32"));
    }

private Q_SLOTS:
    void bansSurviveARestart()
    {
        // With the variable set, this process is itself one of the two child runs and must not
        // start more of them.
        if (!RestartDir().isEmpty()) QSKIP("a run of its own inside the restart test");
        const QString dir{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "restart-datadir"))};
        QVERIFY(QDir{}.mkpath(dir));
        const std::vector<std::string> env{std::string{RESTART_DIR_VARIABLE} + "=" + dir.toStdString()};
        // The runs go one after the other because they use the same data directory, and the second
        // reads what the first has stored.
        QCOMPARE(RunTestInChild("BanListRestartTests", "setBansThenStop", env), 0);
        QCOMPARE(RunTestInChild("BanListRestartTests", "bansShowAfterTheRestart", env), 0);
        // Both runs went to their end rather than skipping.
        const QStringList expected{ReadLines(dir + "/bans-before-restart")};
        // Three bans are set and one is lifted, which leaves two. A fixed count also keeps two
        // missing files from comparing as equal.
        QCOMPARE(expected.size(), 2);
        QCOMPARE(ReadLines(dir + "/bans-after-restart"), expected);
    }

    void setBansThenStop()
    {
        if (RestartDir().isEmpty()) QSKIP("runs as the first run of bansSurviveARestart");
        startNodeWindow();
        if (QTest::currentTestFailed()) return;
        // One peer on three loopback addresses, so that each ban has a peer of its own.
        const int port{FreeLoopbackPort()};
        QStringList binds{"-listen=1", "-connect=0"};
        // The binds share one port and differ in the address alone. A ban covers a single /32, so
        // banning one address leaves the other two free to connect.
        for (const char* host : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) binds << QString("-bind=%1:%2").arg(host).arg(port);
        TestPeerProcess peer{"restart-peer", binds};
        QVERIFY(peer.started());
        banFromThePeersTab("127.0.0.2", port, "1 d&ay");
        banFromThePeersTab("127.0.0.3", port, "1 &year");
        banFromThePeersTab("127.0.0.4", port, "1 &hour");
        QCOMPARE(bans()->rowCount(), 3);

        // Lifted from the ban table: it must stay lifted after the restart.
        for (int r = 0; r < bans()->rowCount(); ++r) {
            if (bans()->index(r, BanTableModel::Subnet).data().toString() == "127.0.0.4/32") banView()->selectRow(r);
        }
        console()->unbanSelectedNode();
        QCOMPARE(tableSubnets(), (QStringList{"127.0.0.2/32", "127.0.0.3/32"}));
        // Taken from the node and not from the table, so the second run is measured against what
        // the node itself held before it stopped.
        const QStringList listed{listedBans()};
        QCOMPARE(listed.size(), 2);
        QVERIFY(WriteLines(expectedFile(), listed));
        peer.stop();
        m_fixture.stop();
    }

    void bansShowAfterTheRestart()
    {
        if (RestartDir().isEmpty()) QSKIP("runs as the second run of bansSurviveARestart");
        startNodeWindow();
        if (QTest::currentTestFailed()) return;
        const QStringList expected{ReadLines(expectedFile())};
        QVERIFY(!expected.isEmpty());
        // Needs no wait: the stored bans must already be in the model when the window first shows.
        QVERIFY(bans()->hasBans());
        QVERIFY(banView()->isVisibleTo(console()));
        QVERIFY(console()->findChild<QLabel*>("banHeading")->isVisibleTo(console()));
        QStringList subnets;
        for (const QString& line : expected) subnets << line.section(' ', 0, 0);
        // This comparison also makes the loop below sound: table and file now have the same number
        // of rows, so expected[r] stays in range.
        QCOMPARE(tableSubnets(), subnets);
        // The same ends, to the second: a restart neither extends nor shortens a ban.
        QCOMPARE(listedBans(), expected);
        for (int r = 0; r < bans()->rowCount(); ++r) {
            const QDateTime until{QDateTime::fromSecsSinceEpoch(expected[r].section(' ', 1, 1).toLongLong())};
            // The text is built from the end time saved before the restart, in the system locale's
            // long format, so both the stored second and its display are checked.
            QCOMPARE(bans()->index(r, BanTableModel::BannedUntil).data().toString(),
                     QLocale::system().toString(until, QLocale::LongFormat));
        }
        QVERIFY(WriteLines(shownFile(), listedBans()));
        m_fixture.stop();
    }
};

QUENDAL_QT_TEST(BanListRestartTests);
#include "peertables_tests.moc"
