// Pictures of the node window's tabs for a person to look at, taken on a
// real X server with one node process connected; skipped elsewhere.
#include <qt/test/util.h>

#include <addresstype.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <netbase.h>
#include <qt/peertablemodel.h>
#include <qt/rpcconsole.h>

#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <QTextEdit>


// One slot takes every picture, because each builds on what the steps before it left: the mined
// blocks, the ban, the console replies and the connected peer.
class NodeWindowScreenshotTests : public ScreenshotTestBase
{
    Q_OBJECT

private Q_SLOTS:
    void nodeWindowTabs()
    {
        // Chosen before anything starts, since the node binds to this port and the peer process is
        // told to connect to it.
        const int port{FreeLoopbackPort()};
        NodeWindowFixture fixture;
        QVERIFY(fixture.start({"-server=0", "-listen=1", "-bind=127.0.0.1:" + std::to_string(port), "-dnsseed=0"}));
        interfaces::Node& node{fixture.node()};
        RPCConsole& console{*fixture.console};
        TestPeerProcess peer{"screenshot-peer", {"-listen=0", QString("-connect=127.0.0.1:%1").arg(port)}};
        QVERIFY(peer.started());

        // Kept before the resize below, so the peer details can later be shown at the size the
        // window came with.
        const QSize default_size{console.size()};
        console.resize(900, 560);
        fixture.bind();
        console.show();
        QVERIFY(WaitFor([&] { return node.countPeers(PeerDirection::Both) == 1; }, 30000));
        const std::string payee{FormatAddress(WitnessV0KeyHash{Blob160{}})};
        fixture.rpc("generatetoaddress", {"20", payee});
        node.banAddress(ResolveHost("10.1.2.3", false).value(), 86400);
        QTest::qWait(1500);
        save(&console, "node-window-information");

        console.setTabFocus(RPCConsole::Console);
        auto* line{console.findChild<QLineEdit*>("lineEdit")};
        auto* view{console.findChild<QTextEdit*>("messagesWidget")};
        // The second command nests calls: the hash of block 1 goes into getblock, and [tx][0]
        // picks the first transaction ID from the result. The last one asks for height 999, far
        // above the 20 blocks mined here, so the picture also has an error reply.
        for (const char* text : {"getblockcount", "getblock(getblockhash(1),1)[tx][0]", "walletpassphrase secret 60",
                                 "getblockhash 999"}) {
            line->setText(text);
            QTest::keyClick(line, Qt::Key_Return);
            // Commands are answered asynchronously; the next is typed only once the placeholder
            // row has given way to a reply. The escaped bytes are the UTF-8 form of the ellipsis.
            QVERIFY(WaitFor([&] { return !view->toPlainText().contains(QString::fromUtf8("Executing\xE2\x80\xA6")); }));
        }
        save(&console, "node-window-console");

        console.setTabFocus(RPCConsole::NetworkTraffic);
        // Set by property name, so the test needs no more of the widget's type than QObject.
        console.findChild<QObject*>("sldGraphRange")->setProperty("value", 1);
        fixture.rpc("generatetoaddress", {"30", payee});
        QTest::qWait(3000);
        save(&console, "node-window-traffic");

        console.setTabFocus(RPCConsole::Peers);
        auto* peers{console.findChild<QTableView*>("peerWidget")};
        QVERIFY(WaitFor([&] { return peers->model()->rowCount() == 1; }));
        peers->selectRow(0);
        save(&console, "node-window-peers");

        // A peer we connect to by hand, over the encrypted transport: the
        // details of an outbound manual peer with a session ID and a user
        // agent wider than the panel, at the window's default size and at
        // its smallest.
        const int listening_port{FreeLoopbackPort()};
        // With -connect=0 this process opens no automatic connections, which leaves the node under
        // test to dial it.
        TestPeerProcess listening{"screenshot-listening-peer",
                                  {"-listen=1", QString("-bind=127.0.0.1:%1").arg(listening_port), "-connect=0",
                                   "-uacomment=" + QString{80, QChar{'W'}}}};
        QVERIFY(listening.started());
        // A "onetry" attempt is not repeated by the node, so each round asks again and gives it a
        // second, for up to 30 seconds. The first peer dialled in and is not counted by Out.
        QVERIFY(WaitFor([&] {
            fixture.rpc("addnode", {"127.0.0.1:" + std::to_string(listening_port), "onetry"});
            return WaitFor([&] { return node.countPeers(PeerDirection::Out) == 1; }, 1000);
        }, 30000));
        QVERIFY(WaitFor([&] { return peers->model()->rowCount() == 2; }));
        console.resize(default_size);
        // Found by its direction text, so the row order of the two peers does not matter.
        for (int row = 0; row < 2; ++row) {
            if (peers->model()->index(row, PeerTableModel::Direction).data().toString() == "Outbound") peers->selectRow(row);
        }
        // The services are known only after the version handshake. isVisibleTo asks whether the
        // label would show with the console, whatever covers the window.
        QVERIFY(WaitFor([&] {
            return !console.findChild<QLabel*>("peerServices")->text().startsWith("N/A") &&
                   console.findChild<QLabel*>("peerSessionId")->isVisibleTo(&console);
        }, 10000));
        save(&console, "node-window-peer-details");
        console.resize(console.minimumSizeHint());
        QTest::qWait(200);
        save(&console, "node-window-peer-details-smallest");
        listening.stop();
        peer.stop();
        fixture.stop();
    }
};

QUENDAL_QT_TEST(NodeWindowScreenshotTests);
#include "nodewindow_screenshot_tests.moc"
