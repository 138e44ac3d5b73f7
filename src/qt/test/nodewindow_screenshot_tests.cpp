// Pictures of the node window's tabs for a person to look at, taken on a
// real X server with one node process connected; skipped elsewhere.
#include <qt/test/util.h>

#include <addresstype.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/peertablemodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <rpc/client.h>

#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QTcpServer>
#include <QScreen>
#include <QTableView>
#include <QTest>
#include <QTextEdit>


class NodeWindowScreenshotTests : public QObject
{
    Q_OBJECT

    QString m_dir;

    void save(QWidget* w, const char* name) { QVERIFY(SaveWindowPicture(w, m_dir, name)); }

private Q_SLOTS:
    void initTestCase()
    {
        m_dir = qEnvironmentVariable("QUENDAL_SCREENSHOT_DIR");
        if (QGuiApplication::platformName() != "xcb" || m_dir.isEmpty()) QSKIP("needs an X server and a directory");
        QVERIFY(QDir{}.mkpath(m_dir));
    }

    void nodeWindowTabs()
    {
        const int port{FreeLoopbackPort()};
        TestNodeSetup setup{{"-server=0", "-listen=1", "-bind=127.0.0.1:" + std::to_string(port), "-dnsseed=0"}};
        interfaces::Node& node{setup.node()};
        QVERIFY(node.baseInitialize());
        interfaces::BlockAndHeaderTipInfo tip{};
        QVERIFY(node.runMainInit(&tip));
        OptionsModel options{node};
        bilingual_str error;
        QVERIFY(options.loadSettings(error));
        std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform("other")};

        QProcess peer;
        const QString dir{QString::fromStdString(fs::PathToUtf8(TestTempDir())) + "/screenshot-peer"};
        QDir{}.mkpath(dir);
        peer.start(QUENDALD_PATH, {"-regtest", "-datadir=" + dir, "-server=0", "-listen=0", "-printtoconsole=0",
                                   QString("-connect=127.0.0.1:%1").arg(port)});
        QVERIFY(peer.waitForStarted());
        {
            ClientModel client{node, &options};
            RPCConsole console{node, style.get(), nullptr};
            console.resize(900, 560);
            console.bindClientModel(&client, tip.block_height, tip.block_time, tip.verification_progress);
            console.show();
            QVERIFY(WaitFor([&] { return node.countPeers(PeerDirection::Both) == 1; }, 30000));
            const auto rpc = [&](const std::string& method, const std::vector<std::string>& args) {
                return node.runRpcCommand(method, ConvertPositionalArguments(method, args), "");
            };
            rpc("generatetoaddress", {"20", FormatAddress(WitnessV0KeyHash{Blob160{}})});
            node.banAddress(ResolveHost("10.1.2.3", false).value(), 86400);
            QTest::qWait(1500);
            save(&console, "node-window-information");

            console.setTabFocus(RPCConsole::Console);
            auto* line{console.findChild<QLineEdit*>("lineEdit")};
            auto* view{console.findChild<QTextEdit*>("messagesWidget")};
            for (const char* text : {"getblockcount", "getblock(getblockhash(1),1)[tx][0]", "walletpassphrase secret 60",
                                     "getblockhash 999"}) {
                line->setText(text);
                QTest::keyClick(line, Qt::Key_Return);
                QVERIFY(WaitFor([&] { return !view->toPlainText().contains(QString::fromUtf8("Executing\xE2\x80\xA6")); }));
            }
            save(&console, "node-window-console");

            console.setTabFocus(RPCConsole::NetworkTraffic);
            console.findChild<QObject*>("sldGraphRange")->setProperty("value", 1);
            rpc("generatetoaddress", {"30", FormatAddress(WitnessV0KeyHash{Blob160{}})});
            QTest::qWait(3000);
            save(&console, "node-window-traffic");

            console.setTabFocus(RPCConsole::Peers);
            auto* peers{console.findChild<QTableView*>("peerWidget")};
            QVERIFY(WaitFor([&] { return peers->model()->rowCount() == 1; }));
            peers->selectRow(0);
            save(&console, "node-window-peers");
            console.bindClientModel(nullptr);
            client.detachFromNode();
        }
        peer.terminate();
        if (!peer.waitForFinished(20000)) peer.kill();
        peer.waitForFinished();
        node.startShutdown();
        node.runShutdown();
    }
};

QUENDAL_QT_TEST(NodeWindowScreenshotTests);
#include "nodewindow_screenshot_tests.moc"
