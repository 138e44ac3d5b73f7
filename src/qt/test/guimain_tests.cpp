#include <qt/test/util.h>

#include <addresstype.h>
#include <common/settings.h>
#include <key_io.h>
#include <test/util/sanitizer.h>

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTest>

#include <fstream>
#include <sstream>

namespace {
constexpr const char* PRUNED_NODE_DIR_VARIABLE{"QUENDAL_PRUNED_NODE_DIR"};
} // namespace

/** GuiMain from start to return, in a process of its own (the probe), on
 *  the offscreen platform over a regtest data directory. */
class GuiMainTests : public QObject
{
    Q_OBJECT

    struct Run {
        int exit_code{-1};
        QMap<QString, QString> seen;
        std::string log;
    };

    //! The probe over datadir; with choose, the data directory comes from
    //! the GUI settings in config_home and -choosedatadir asks for it.
    static Run RunProbe(const QString& scenario, int timeout_ms = 120'000, fs::path datadir = {},
                        const QString& config_home = {}, const QStringList& extra_args = {})
    {
        if (datadir.empty()) datadir = TestTempDir() / ("probe-" + scenario.toStdString());
        fs::create_directories(datadir);
        QProcess probe;
        QProcessEnvironment env{QProcessEnvironment::systemEnvironment()};
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QUENDAL_PROBE_SCENARIO", scenario);
        if (!config_home.isEmpty()) env.insert("XDG_CONFIG_HOME", config_home);
        probe.setProcessEnvironment(env);
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QString where{config_home.isEmpty() ? "-datadir=" + QString::fromStdString(fs::PathToUtf8(datadir))
                                                  : QString{"-choosedatadir"}};
        probe.start(QUENDAL_GUIMAIN_PROBE_PATH,
                    QStringList{"-regtest", where, "-listen=0", "-natpmp=0", "-printtoconsole=0"} + extra_args);
        Run run;
        if (!probe.waitForStarted() || !probe.waitForFinished(timeout_ms)) {
            probe.kill();
            probe.waitForFinished();
            return run;
        }
        if (probe.exitStatus() == QProcess::NormalExit) run.exit_code = probe.exitCode();
        for (const QString& line : QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
            const qsizetype eq{line.indexOf('=')};
            if (eq > 0) run.seen[line.left(eq)] = line.mid(eq + 1);
        }
        std::stringstream log;
        log << std::ifstream{datadir / "regtest" / "debug.log"}.rdbuf();
        run.log = log.str();
        return run;
    }

    //! The windows gave way to the shutdown notice, which stayed up while the
    //! node shut down; the exit was clean and no thread outlived GuiMain.
    static void CheckCleanEnd(const Run& run)
    {
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(run.seen.value("guimain_status"), QString{"0"});
        QCOMPARE(run.seen.value("shutdown_window_after_quit"), QString{"1"});
        QCOMPARE(run.seen.value("main_window_hidden_after_quit"), QString{"1"});
        QCOMPARE(run.seen.value("shutdown_window_text"),
                 QString{"Zolta Core is shutting down…<br /><br />Do not shut down the computer until this window disappears."});
        QVERIFY(!run.seen.contains("shutdown_window_missing_in_job"));
        QVERIFY2(run.log.find("Shutdown done") != std::string::npos, run.log.c_str());
        // ThreadSanitizer runs a thread of its own in the process.
        if (!test::UNDER_THREAD_SANITIZER) {
            QVERIFY2(run.seen.value("threads_left") == "1", qPrintable(run.seen.value("thread_names")));
        }
    }

private Q_SLOTS:
    void quitBeforeInitialisationEnds()
    {
        const Run run{RunProbe("quit-before-init")};
        CheckCleanEnd(run);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(run.seen.value("init_held"), QString{"1"});
        QCOMPARE(run.seen.value("client_model_at_quit"), QString{"0"});
        // The initialisation's success still ends in the shutdown: no client
        // model, no main window.
        QVERIFY(!run.seen.contains("client_model_seen"));
        QVERIFY(!run.seen.contains("main_window_shown"));
        // The GUI thread kept serving its events while the node shut down.
        QVERIFY2(run.seen.value("ticks_in_shutdown_job").toInt() >= 10, qPrintable(run.seen.value("ticks_in_shutdown_job")));
        // The shutdown came after the initialisation had stopped.
        const size_t stopped{run.log.find("Shutdown requested. Exiting.")};
        QVERIFY2(stopped != std::string::npos, run.log.c_str());
        QVERIFY(stopped < run.log.find("Shutdown in progress..."));
    }

    // q on the splash screen at any moment of the start, with the RPC server
    // on, ends the program cleanly: exit code 0 and no message.
    void qOnTheSplashScreen_data()
    {
        QTest::addColumn<int>("delay_ms");
        for (const int delay : {0, 10, 30, 60, 100, 150}) QTest::newRow(qPrintable(QString::number(delay))) << delay;
    }
    void qOnTheSplashScreen()
    {
        QFETCH(int, delay_ms);
        const QString scenario{"q-on-splash-" + QString::number(delay_ms)};
        const Run run{RunProbe(scenario, 120'000, {}, {},
                               {"-server", "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1",
                                "-rpcport=" + QString::number(FreeLoopbackPort())})};
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(run.seen.value("message_box_seen"), QString{});
        QCOMPARE(run.seen.value("q_pressed"), QString{"1"});
        QVERIFY2(run.log.find("EXCEPTION") == std::string::npos, run.log.c_str());
        QVERIFY2(run.log.find("Shutdown done") != std::string::npos, run.log.c_str());
    }

    void quitAfterInitialisation()
    {
        const Run run{RunProbe("quit-after-init")};
        CheckCleanEnd(run);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(run.seen.value("main_window_shown"), QString{"1"});
        QCOMPARE(run.seen.value("client_model_at_quit"), QString{"1"});
        QVERIFY(run.log.find("Done loading") < run.log.find("Shutdown in progress..."));
    }

    // A stop asked while the Options dialog is open (after its reset
    // confirmation was closed with Escape) closes the dialog and ends the
    // program within seconds, whichever way it was asked.
    void stopUnderADialog_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("stop RPC") << "stop-in-dialog-rpc";
        QTest::newRow("SIGTERM") << "stop-in-dialog-sigterm";
        QTest::newRow("session end") << "stop-in-dialog-quit";
    }

    void stopUnderADialog()
    {
        QFETCH(QString, scenario);
        const Run run{RunProbe(scenario, 60'000)};
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(run.seen.value("guimain_status"), QString{"0"});
        QCOMPARE(run.seen.value("options_dialog_opened"), QString{"1"});
        QCOMPARE(run.seen.value("reset_confirmation_seen"), QString{"1"});
        QCOMPARE(run.seen.value("dialog_open_at_stop"), QString{"1"});
        if (scenario == "stop-in-dialog-rpc") QCOMPARE(run.seen.value("stop_reply"), QString{"Zolta Core stopping"});
        QVERIFY2(run.seen.value("ms_from_stop_to_end").toInt() < 10'000, qPrintable(run.seen.value("ms_from_stop_to_end")));
        QVERIFY2(run.log.find("Shutdown done") != std::string::npos, run.log.c_str());
        // The dialog's Escape reset nothing.
        QVERIFY(run.log.find("Backing up GUI settings") == std::string::npos);
    }

    // A node that pruned its blocks, pruned through the settings file:
    // -choosedatadir shows the dialog, and OK with nothing changed starts the
    // node as it was, pruned, instead of asking to download the chain again.
    void chooserOverAPrunedNodeStartsIt()
    {
        const fs::path datadir{TestTempDir() / "pruned-node"};
        // The node holds its directory's lock until its process ends.
        QCOMPARE(RunTestInChild("GuiMainTests", "makePrunedNode",
                                {std::string{PRUNED_NODE_DIR_VARIABLE} + "=" + fs::PathToUtf8(datadir)}),
                 0);
        QVERIFY(!fs::exists(datadir / "regtest" / "blocks" / "blk00000.dat"));
        std::ofstream{datadir / "regtest" / "settings.json"} << "{\"prune\": \"1907\"}\n";
        const QString config_home{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "pruned-node-config"))};
        {
            QSettings gui{config_home + "/Quendal/Quendal-Qt.conf", QSettings::IniFormat};
            gui.setValue("strDataDir", QString::fromStdString(fs::PathToUtf8(datadir)));
        }
        const Run run{RunProbe("intro-ok", 120'000, datadir, config_home)};
        QCOMPARE(run.seen.value("intro_shown"), QString{"1"});
        QVERIFY2(!run.seen.contains("question_seen"), qPrintable(run.seen.value("question_seen")));
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(run.seen.value("main_window_shown"), QString{"1"});
        std::map<std::string, common::SettingsValue, std::less<>> values;
        std::vector<std::string> errors;
        QVERIFY(common::ReadSettingsJson(datadir / "regtest" / "settings.json", values, errors));
        QCOMPARE(values.at("prune").serialize(), std::string{"\"1907\""});
        QVERIFY(!values.count("prune-prev"));
        QVERIFY2(run.log.find("Prune configured to target 1907 MiB") != std::string::npos, run.log.c_str());
    }

    // A node whose blocks are pruned, with pruning turned off in its settings
    // (as the data-directory dialog once did): the start offers to prune
    // again at the size kept, and once taken the node starts, then and later.
    void startOffersToPruneAgain()
    {
        const fs::path datadir{TestTempDir() / "unpruned-setting"};
        QCOMPARE(RunTestInChild("GuiMainTests", "makePrunedNode",
                                {std::string{PRUNED_NODE_DIR_VARIABLE} + "=" + fs::PathToUtf8(datadir)}),
                 0);
        std::ofstream{datadir / "regtest" / "settings.json"} << "{\"prune\": \"0\", \"prune-prev\": \"1907\"}\n";
        const Run run{RunProbe("prune-again", 120'000, datadir)};
        QVERIFY2(run.seen.value("question_seen").contains("Do you want to turn pruning on again, at 1907 MiB, and start "
                                                          "with the blocks this node has kept?"),
                 qPrintable(run.seen.value("question_seen")));
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(run.seen.value("main_window_shown"), QString{"1"});
        std::map<std::string, common::SettingsValue, std::less<>> values;
        std::vector<std::string> errors;
        QVERIFY(common::ReadSettingsJson(datadir / "regtest" / "settings.json", values, errors));
        QCOMPARE(values.at("prune").serialize(), std::string{"1907"});
        QVERIFY(!values.count("prune-prev"));
        // The next start asks nothing.
        const Run again{RunProbe("prune-again", 120'000, datadir)};
        QCOMPARE(again.exit_code, 0);
        QVERIFY2(!again.seen.contains("question_seen"), qPrintable(again.seen.value("question_seen")));
        QCOMPARE(again.seen.value("main_window_shown"), QString{"1"});
    }

    void makePrunedNode()
    {
        const QString dir{qEnvironmentVariable(PRUNED_NODE_DIR_VARIABLE)};
        if (dir.isEmpty()) QSKIP("runs as the first step of chooserOverAPrunedNodeStartsIt");
        NodeWindowFixture fixture;
        QVERIFY(fixture.start({"-fastprune", "-prune=1"}, fs::PathFromUtf8(dir.toStdString())));
        fixture.rpc("generatetoaddress", {"700", FormatAddress(WitnessV0KeyHash{Blob160{}})});
        fixture.rpc("pruneblockchain", {"400"});
        fixture.stop();
    }
};

QUENDAL_QT_TEST(GuiMainTests);
#include "guimain_tests.moc"
