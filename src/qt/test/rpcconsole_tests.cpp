// The node window over a regtest node in this process: the executing line
// reader, the console driven by the keyboard, the information and traffic
// tabs, the settings it keeps and its executor thread.
#include <qt/test/util.h>

#include <addresstype.h>
#include <common/args.h>
#include <interfaces/node.h>
#include <key.h>
#include <key_io.h>
#include <logging/logging.h>
#include <qt/guiutil.h>
#include <qt/rpcconsole.h>
#include <qt/trafficgraphwidget.h>
#include <qt/walletmodel.h>
#include <univalue/univalue.h>

#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <mutex>
#include <stdexcept>

namespace {
// Filled from the start of initTestCase to the end of cleanupTestCase and searched by
// secretKeyIsNeverKept. Access goes through the mutex, since Qt calls the handler on whichever
// thread writes a message.
QStringList g_qt_messages;
std::mutex g_qt_messages_mutex;

// While this handler is installed Qt's own output is replaced, so messages are collected here and
// not printed.
void CaptureQtMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    std::lock_guard lock{g_qt_messages_mutex};
    g_qt_messages << text;
}

//! The names of this process's threads as the system shows them.
QStringList ThreadNames()
{
    QStringList names;
    // Linux lists each thread of the process as a directory named by its id, with the thread name
    // in the file comm. Names are cut to 15 characters there; "qt-rpcconsole" has 13 and appears
    // whole.
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        // A thread may end between the listing and this open, in which case it is skipped.
        // Trimming removes the line feed after the name.
        if (comm.open(QIODevice::ReadOnly)) names << QString::fromUtf8(comm.readAll()).trimmed();
    }
    return names;
}
} // namespace

// Qt Test runs the slots in the order they are declared, and they share one node and one window
// through the fixture. Several rely on the three blocks mined in initTestCase. The slot that stops
// the node and destroys the window has to stay last.
class RPCConsoleTests : public QObject
{
    Q_OBJECT

    NodeWindowFixture m_fixture;

    interfaces::Node& node() { return m_fixture.node(); }
    // The widgets are looked up by object name on each call. Renaming one in the form makes
    // findChild return null, and the helpers here use the pointer without a check.
    QLineEdit* line() { return m_fixture.console->findChild<QLineEdit*>("lineEdit"); }
    QTextEdit* view() { return m_fixture.console->findChild<QTextEdit*>("messagesWidget"); }
    QString label(const char* name) { return m_fixture.console->findChild<QLabel*>(name)->text(); }

    // Asks the node without going through the console, which gives the tests an independent value
    // to compare with what the window shows.
    UniValue rpc(const std::string& method, const std::vector<std::string>& args = {}) { return m_fixture.rpc(method, args); }

    // Runs the line on the calling thread, without the window or its executor. An unfinished line
    // becomes an exception, so a test that expects a result cannot take an empty string for one.
    std::string execute(const std::string& text)
    {
        std::string result;
        if (!RPCConsole::ParseConsoleLine(&node(), result, text, /*execute=*/true)) throw std::runtime_error("unfinished");
        return result;
    }

    //! Types the line, presses Enter and waits for the reply row.
    void enter(const QString& text)
    {
        line()->setFocus();
        QTest::keyClicks(line(), text);
        QTest::keyClick(line(), Qt::Key_Return);
        // The row of a running command holds this placeholder until the reply replaces it. A
        // QVERIFY that fails here leaves only this helper: the failure is recorded, but the
        // calling slot carries on.
        QVERIFY(WaitFor([&] { return !view()->toPlainText().contains(QString::fromUtf8("Executing\xE2\x80\xA6")); }));
    }

    // Gives the last row that is not empty, or an empty string if there is none. Of a reply with
    // several rows only the final one is seen.
    QString lastRow()
    {
        const QStringList rows{view()->toPlainText().split('\n', Qt::SkipEmptyParts)};
        return rows.isEmpty() ? QString() : rows.back();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Installed before the node starts, so that messages from the start are collected as well.
        qInstallMessageHandler(CaptureQtMessage);
        QVERIFY(m_fixture.start({"-server=0"}));
        // The input line has to be disabled until a node is bound, and enabled straight after.
        QVERIFY(!line()->isEnabled());
        m_fixture.bind();
        QVERIFY(line()->isEnabled());
        m_fixture.console->show();
        m_fixture.console->setTabFocus(RPCConsole::Console);
        // Brings the chain to height 3, the number that later tests expect from getblockcount. The
        // address only has to be well formed, as no test here spends the coins.
        rpc("generatetoaddress", {"3", FormatAddress(WitnessV0KeyHash{Blob160{}})});
    }

    void cleanupTestCase()
    {
        // The fixture stops first, so messages written while it shuts down still reach the
        // collecting handler. A null handler then brings back Qt's default one.
        m_fixture.stop();
        qInstallMessageHandler(nullptr);
    }

    void executingReadsAllThreeForms()
    {
        // The expected hash comes from a direct call, so the forms are compared with the node's
        // answer and not just with each other.
        const std::string genesis{rpc("getblockhash", {"0"}).get_str()};
        for (const char* text : {"getblockhash 0", "getblockhash(0)", "getblockhash,0", "(getblockhash 0)"}) {
            QCOMPARE(execute(text), genesis);
        }
        const UniValue block{rpc("getblock", {genesis, "1"})};
        QCOMPARE(execute("getblock(getblockhash(0),1)[tx][0]"), block.find_member("tx").at_index(0).get_str());
        // Inside brackets a blank separates arguments as a comma does. The height is a number in
        // the reply and comes out as its plain text.
        QCOMPARE(execute("getblock(getblockhash(0) 1)[height]"), std::string("0"));
        // An index past the end or an unknown key gives "null" and no error. A query that does not
        // fit the type of the value is an error, as executingErrors shows.
        QCOMPARE(execute("getblock(getblockhash(0),1)[tx][99]"), std::string("null"));
        QCOMPARE(execute("getblock(getblockhash(0),1)[nosuchkey]"), std::string("null"));
        // The later command's result is the line's.
        QCOMPARE(execute("getblockhash(0) getblockhash 1"), rpc("getblockhash", {"1"}).get_str());
    }

    void executingQuotesAndNesting_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("args");
        QTest::newRow("single quotes") << "echo 'b c'" << QStringList{"b c"};
        QTest::newRow("escaped blank") << "echo b\\ c" << QStringList{"b c"};
        // Inside double quotes a backslash is dropped before a quote or another backslash, but
        // kept before other characters: "e\nf" arrives as the four characters e, backslash, n and
        // f.
        QTest::newRow("double quote escapes") << "echo \"a\\\"b\" \"c\\\\d\" \"e\\nf\"" << QStringList{"a\"b", "c\\d", "e\\nf"};
        QTest::newRow("empty quotes") << "echo \"\"" << QStringList{""};
        // Quotes do not end a word: a, the quoted "b c" and d join into the one argument "ab cd".
        QTest::newRow("quote inside a word") << "echo a\"b c\"d" << QStringList{"ab cd"};
        QTest::newRow("comma separated") << "echo(x,y)" << QStringList{"x", "y"};
        // An inner call whose result is empty adds no argument, so echo receives only x. Empty
        // quotes typed by hand do add one, as the row "empty quotes" shows.
        QTest::newRow("empty inner result") << "echo(echo(\"\")[0] x)" << QStringList{"x"};
        // The inner echo returns the array of a and b, and the query [1] passes only b to the
        // outer call.
        QTest::newRow("inner result") << "echo(echo(a b)[1])" << QStringList{"b"};
    }

    void executingQuotesAndNesting()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, args);
        UniValue result;
        // echo returns its arguments as a JSON array, which shows exactly how the reader split the
        // line.
        QVERIFY(result.parse_json(execute(line.toStdString())));
        // The count is compared first, so the loop below cannot overlook a surplus argument.
        QCOMPARE(static_cast<qsizetype>(result.element_count()), args.size());
        for (qsizetype i = 0; i < args.size(); ++i) {
            QCOMPARE(QString::fromStdString(result.at_index(static_cast<size_t>(i)).get_str()), args[i]);
        }
    }

    void executingErrors_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("error");
        QTest::newRow("key on array") << "getblock(getblockhash(0),1)[tx][x]" << "Invalid result query";
        QTest::newRow("index on string") << "getblockhash(0)[0]" << "Invalid result query";
        QTest::newRow("negative index") << "getblock(getblockhash(0),1)[tx][-1]" << "Invalid result query";
        // The index is 2 to the power of 64, one more than an unsigned 64-bit number can hold. It
        // is refused, while the merely missing index 99 gives "null".
        QTest::newRow("index too large") << "getblock(getblockhash(0),1)[tx][18446744073709551616]" << "Invalid result query";
        QTest::newRow("lone closer") << ")" << "Missing command name";
        QTest::newRow("empty brackets") << "()" << "Missing command name";
        // The second argument of getblock is read as JSON, and a bare x is not valid JSON.
        QTest::newRow("bad JSON argument") << "getblock(getblockhash(0), x)" << "Error parsing JSON: x";
    }

    void executingErrors()
    {
        QFETCH(QString, line);
        QFETCH(QString, error);
        // The height is compared again at the end, to show that a failing line leaves the chain as
        // it was.
        const int height_before{node().activeChainHeight()};
        try {
            execute(line.toStdString());
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            // An unfinished line would arrive here too, with the text "unfinished" from execute,
            // and fail the comparison.
            QCOMPARE(QString::fromStdString(e.what()), error);
        }
        QCOMPARE(node().activeChainHeight(), height_before);
    }

    void consoleShowsRepliesAndErrors()
    {
        const std::string genesis{rpc("getblockhash", {"0"}).get_str()};
        const std::string coinbase{rpc("getblock", {genesis, "1"}).find_member("tx").at_index(0).get_str()};
        enter("getblock(getblockhash(0),1)[tx][0]");
        QCOMPARE(lastRow().trimmed(), QString::fromStdString(coinbase));
        // An accepted line is removed from the input. A faulty one stays, as
        // badLineStaysWithAnErrorBox checks.
        QVERIFY(line()->text().isEmpty());
        // Blanks around a command are ignored. The 3 is the height reached in initTestCase.
        enter("  getblockcount  ");
        QVERIFY(lastRow().endsWith("3"));
        // An error from the node is shown with its message and its code in brackets, unlike the
        // reader's own errors, which follow "Error: ".
        enter("getblockhash 999");
        QVERIFY2(lastRow().endsWith("Block height out of range (code -8)"), qPrintable(lastRow()));
        enter("help-console");
        QVERIFY(view()->toPlainText().contains("Results without keys can be queried with an integer in brackets"));
        // Only the bare word brings up the console's help. With brackets it goes to the node as a
        // command, and the node does not know it.
        enter("help-console()");
        QVERIFY2(lastRow().endsWith("Method not found (code -32601)"), qPrintable(lastRow()));
        enter("getblock(getblockhash(0),1)[tx][x]");
        QVERIFY(lastRow().endsWith("Error: Invalid result query"));
        // A line of blanks does nothing.
        const QString before{view()->toHtml()};
        QTest::keyClicks(line(), "   ");
        QTest::keyClick(line(), Qt::Key_Return);
        QCOMPARE(view()->toHtml(), before);
        line()->clear();
    }

    void badLineStaysWithAnErrorBox()
    {
        for (const auto& [text, error] : {std::pair{QString("echo a,,b"), QString("Error: Invalid Syntax")},
                                          std::pair{QString("echo \"open"), QString("Error: Invalid command line")}}) {
            QString shown;
            // The box is modal and holds up the key press below until it is closed. Its answer
            // therefore has to be scheduled beforehand, and it runs from the event loop of the
            // box.
            QTimer::singleShot(0, this, [&] {
                WaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000);
                if (auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())}) {
                    shown = box->windowTitle() + "|" + box->text();
                    box->accept();
                }
            });
            // The text is set directly and not typed, so only the Return key goes through key
            // handling.
            line()->setText(text);
            QTest::keyClick(line(), Qt::Key_Return);
            QCOMPARE(shown, "Error|" + error);
            // The faulty line stays in the input exactly as it was entered, ready to be corrected.
            QCOMPARE(line()->text(), text);
        }
        line()->clear();
    }

    // A debug log that cannot be looked at (a link to itself) is told with
    // its path and the reason; the window stays.
    void debugLogThatCannotBeLookedAtIsTold()
    {
        // The log path belongs to the whole process, so it is kept here and put back before the
        // comparison. QCOMPARE leaves the slot when it fails, and a later restore would be
        // skipped.
        const fs::path saved{LoggerInstance().m_file_path};
        const fs::path loop{TestTempDir() / "loop.log"};
        // Creating the link fails if the name is already taken, so a leftover is removed first.
        fs::remove(loop);
        // Following a link that points to itself fails with "Too many levels of symbolic links",
        // which gives a dependable error without touching permissions.
        fs::create_symlink(loop, loop);
        LoggerInstance().m_file_path = loop;
        QString shown;
        QTimer::singleShot(0, this, [&] {
            WaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000);
            if (auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())}) {
                shown = box->text() + "|" + box->informativeText();
                box->accept();
            }
        });
        // The click returns only after the box is closed, which the timer set above takes care of.
        m_fixture.console->findChild<QPushButton*>("openDebugLogfileButton")->click();
        LoggerInstance().m_file_path = saved;
        fs::remove(loop);
        QCOMPARE(shown, "The debug log could not be opened.|" + QString::fromStdString(fs::PathToUtf8(loop)) +
                            ": Too many levels of symbolic links");
    }

    void historyKeepsFiftyDistinctLines()
    {
        enter("echo h1");
        enter("echo h2");
        // Entering h1 again moves it to the newest place and does not store it twice. The history
        // ends in h2, h1, so the first Up gives h1 and the second h2.
        enter("echo h1");
        QTest::keyClicks(line(), "pending");
        QTest::keyClick(line(), Qt::Key_Up);
        QCOMPARE(line()->text(), QString("echo h1"));
        QTest::keyClick(line(), Qt::Key_Up);
        QCOMPARE(line()->text(), QString("echo h2"));
        // The first Down returns to h1, the second goes past the newest entry and brings back the
        // unsent text "pending". A further Down changes nothing.
        QTest::keyClick(line(), Qt::Key_Down);
        QTest::keyClick(line(), Qt::Key_Down);
        QCOMPARE(line()->text(), QString("pending"));
        QTest::keyClick(line(), Qt::Key_Down);
        QCOMPARE(line()->text(), QString("pending"));
        line()->clear();

        // Lines n0 to n50 are 51, one more than is kept, so n0 and everything older drop out.
        // Sixty presses are more than enough to reach the oldest entry, where Up stops.
        for (int i = 0; i < 51; ++i) enter(QString("echo n%1").arg(i));
        for (int i = 0; i < 60; ++i) QTest::keyClick(line(), Qt::Key_Up);
        QCOMPARE(line()->text(), QString("echo n1")); // the oldest of the 50 kept
        // Goes back past the newest entry before clearing, so the next test does not start in the
        // middle of the history.
        for (int i = 0; i < 60; ++i) QTest::keyClick(line(), Qt::Key_Down);
        line()->clear();
    }

    void secretKeyIsNeverKept()
    {
        CKey key;
        key.GenerateNew(true);
        const QString wif{QString::fromStdString(FormatWifKey(key))};
        // verifymessage needs an address of the key hash kind, so the key is turned into one here.
        const std::string address{FormatAddress(PKHash(key.DerivePubKey()))};
        enter("signmessagewithprivkey " + wif + " \"m\"");
        // The signature is Base64 and holds no blanks, so the part after the last blank of the row
        // is the whole signature.
        const QString signature{lastRow().section(' ', -1).trimmed()};
        // Proves that the node received the real key: a signature made from the masked text could
        // not match the address.
        QCOMPARE(rpc("verifymessage", {address, signature.toStdString(), "m"}).as_bool(), true);
        QVERIFY(view()->toPlainText().contains(QString::fromUtf8("signmessagewithprivkey(\xE2\x80\xA6)")));

        // A line edit keeps earlier text for undo, so clearing it is not enough. Undo must not
        // bring back the key.
        line()->undo();
        QVERIFY(line()->text().isEmpty());
        QVERIFY(!line()->isUndoAvailable());
        // The history holds the masked text, and that is what Up returns.
        QTest::keyClick(line(), Qt::Key_Up);
        QCOMPARE(line()->text(), QString::fromUtf8("signmessagewithprivkey(\xE2\x80\xA6)"));
        line()->clear();

        // The markup is searched as well, because it can hold text that the plain view leaves out.
        QVERIFY(!view()->toHtml().contains(wif));
        QVERIFY(!view()->toPlainText().contains(wif));
        QFile log(QString::fromStdString(fs::PathToUtf8(m_fixture.setup->netDir() / "debug.log")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(!log.readAll().contains(wif.toUtf8()));
        // Other threads may still add messages, so the lock is held for the whole search.
        std::lock_guard lock{g_qt_messages_mutex};
        for (const QString& text : g_qt_messages) QVERIFY(!text.contains(wif));
    }

    void keysOfTheConsole()
    {
        m_fixture.console->activateWindow();
        // Shortcuts work only in the active window, and activation takes effect some time after it
        // is requested.
        QVERIFY(QTest::qWaitForWindowActive(m_fixture.console.get()));
        QSettings settings;
        // The current size is put back at the end, since each change is written to the stored
        // settings.
        const int size{settings.value("consoleFontSize", QFont().pointSize()).toInt()};
        m_fixture.console->setFontSize(10);
        // A shortcut animates a click, which lands a moment later.
        QTest::keyClick(line(), Qt::Key_Plus, Qt::ControlModifier);
        QTRY_COMPARE(settings.value("consoleFontSize").toInt(), 11);
        // Plus and equal share a key on many keyboards, as do minus and underscore, so each pair
        // has the same effect with or without Shift. The size goes 10, 11, 12, 11, 10, 9.
        QTest::keyClick(line(), Qt::Key_Equal, Qt::ControlModifier);
        QTRY_COMPARE(settings.value("consoleFontSize").toInt(), 12);
        QTest::keyClick(line(), Qt::Key_Minus, Qt::ControlModifier);
        QTRY_COMPARE(settings.value("consoleFontSize").toInt(), 11);
        QTest::keyClick(line(), Qt::Key_Underscore, Qt::ControlModifier);
        QTRY_COMPARE(settings.value("consoleFontSize").toInt(), 10);
        QTest::keyClick(line(), Qt::Key_Minus, Qt::ControlModifier);
        QTRY_COMPARE(settings.value("consoleFontSize").toInt(), 9);
        QVERIFY(view()->toHtml().contains("font-size:9pt"));
        // The limits are 4 and 40: a step to 41 or to 3 is refused and the stored size stays at
        // the limit.
        for (auto [from, step] : {std::pair{40, 1}, std::pair{4, -1}}) {
            m_fixture.console->setFontSize(from);
            m_fixture.console->setFontSize(from + step);
            QCOMPARE(settings.value("consoleFontSize").toInt(), from);
        }
        m_fixture.console->setFontSize(size);

        // Typing into the view goes to the line.
        view()->setFocus();
        QTest::keyClicks(view(), "abc");
        // No letter may be lost: the one that moves the focus has to arrive in the line too.
        QCOMPARE(line()->text(), QString("abc"));
        QVERIFY(line()->hasFocus());
        line()->clear();

        enter("echo before-clear");
        QTest::keyClick(line(), Qt::Key_L, Qt::ControlModifier);
        QTRY_VERIFY(!view()->toPlainText().contains("before-clear"));
        // Clearing does not leave the view empty; the welcome text is written again.
        QVERIFY(view()->toPlainText().contains("Welcome to the Zolta Core RPC console."));
    }

    void completionPopupRunsWithEnter()
    {
        line()->setFocus();
        // One letter is left out, so the completer still has something to offer.
        QTest::keyClicks(line(), "getblockcoun");
        QCompleter* completer{line()->completer()};
        QVERIFY(completer);
        QVERIFY(WaitFor([&] { return completer->popup()->isVisible(); }, 3000));
        // The keys go to the popup, since it takes the keyboard while it is open. Down copies the
        // offered name into the line.
        QTest::keyClick(completer->popup(), Qt::Key_Down);
        QCOMPARE(line()->text(), QString("getblockcount"));
        // A single Return closes the popup and runs the command. enter() cannot be used here,
        // because it sends its keys to the line.
        QTest::keyClick(completer->popup(), Qt::Key_Return);
        QVERIFY(!completer->popup()->isVisible());
        QVERIFY(WaitFor([&] { return !view()->toPlainText().contains(QString::fromUtf8("Executing\xE2\x80\xA6")); }));
        QVERIFY(lastRow().endsWith("3"));
    }

    void informationTabFollowsTheNode()
    {
        const UniValue chain{rpc("getblockchaininfo")};
        const UniValue net{rpc("getnetworkinfo")};
        // The window learns of changes through events, so the label may lag behind the node for a
        // moment.
        QVERIFY(WaitFor([&] { return label("numberOfBlocks") == QString::number(chain.find_member("blocks").AsInteger<int>()); }));
        QCOMPARE(label("networkName"), QString::fromStdString(chain.find_member("chain").get_str()));
        QCOMPARE(label("clientUserAgent"), QString::fromStdString(net.find_member("subversion").get_str()));
        QCOMPARE(label("numberOfConnections"),
                 QString("%1 (In: 0 / Out: 0)").arg(net.find_member("connections").AsInteger<int>()));
        QCOMPARE(label("localAddresses"), QString("None"));
        QCOMPARE(m_fixture.console->windowTitle(), QString("Node window - [regtest]"));
        const QString before{label("numberOfBlocks")};
        // Progress of headers alone must not change the number of blocks: 99 is ignored here.
        m_fixture.console->setNumBlocks(99, QDateTime::currentDateTime(), 0, SyncType::Headers);
        QCOMPARE(label("numberOfBlocks"), before);

        const UniValue pool{rpc("getmempoolinfo")};
        QVERIFY(WaitFor([&] { return label("mempoolNumberTxs") == QString::number(pool.find_member("size").AsInteger<int>()); }));
        // One byte below a million is still shown in kB, where 999.999 rounds to 1000.00. From
        // exactly 1,000,000 bytes on the unit is MB.
        m_fixture.console->setMempoolSize(7, 999'999, 300'000'000);
        QCOMPARE(label("mempoolSize"), QString("1000.00 kB / 300.00 MB"));
        m_fixture.console->setMempoolSize(7, 1'000'000, 300'000'000);
        QCOMPARE(label("mempoolSize"), QString("1.00 MB / 300.00 MB"));
        QCOMPARE(label("mempoolNumberTxs"), QString("7"));

        auto* alerts{m_fixture.console->findChild<QLabel*>("label_alerts")};
        m_fixture.console->updateAlerts("careful");
        // isVisibleTo asks whether the label is shown within the window, without depending on
        // whether the window itself is on screen.
        QVERIFY(alerts->isVisibleTo(m_fixture.console.get()));
        m_fixture.console->updateAlerts("");
        QVERIFY(!alerts->isVisibleTo(m_fixture.console.get()));

        node().switchNetworkActive(false);
        QVERIFY(WaitFor([&] { return label("numberOfConnections").endsWith(" (Network activity disabled)"); }));
        // The network is switched on again, and the label awaited, so the tests that follow do not
        // start with it disabled.
        node().switchNetworkActive(true);
        QVERIFY(WaitFor([&] { return !label("numberOfConnections").contains("disabled"); }));
    }

    void trafficTabFollowsTheNode()
    {
        auto* slider{m_fixture.console->findChild<QSlider*>("sldGraphRange")};
        auto* graph{m_fixture.console->findChild<TrafficGraphWidget*>("trafficGraph")};
        // The interval is 75 ms for each minute of range. At the initial 30 minutes that is 2250
        // ms, so 800 samples span the graph.
        QCOMPARE(graph->sampleIntervalMs(), 30 * 75);
        // One step of the slider is five minutes: 13 gives 65 minutes or "1 h 5 m", and 288 gives
        // 1440 minutes or "1 d". The last pair returns to the initial range.
        for (auto [value, text] : {std::pair{1, "5 m"}, std::pair{13, "1 h 5 m"}, std::pair{288, "1 d"}, std::pair{6, "30 m"}}) {
            slider->setValue(value);
            QCOMPARE(label("lblGraphRange"), QString(text));
            QCOMPARE(graph->sampleIntervalMs(), value * 5 * 75);
        }
        const UniValue totals{rpc("getnettotals")};
        QVERIFY(WaitFor([&] {
            return label("lblBytesIn") == GUIUtil::FormatByteCount(totals.find_member("totalbytesrecv").AsInteger<uint64_t>()) &&
                   label("lblBytesOut") == GUIUtil::FormatByteCount(totals.find_member("totalbytessent").AsInteger<uint64_t>());
        }));
    }

    void tabsCaptionsAndKeys()
    {
        const std::pair<RPCConsole::TabTypes, std::pair<const char*, const char*>> tabs[]{
            {RPCConsole::Information, {"&Information", "Ctrl+I"}},
            {RPCConsole::Console, {"&Console", "Ctrl+T"}},
            {RPCConsole::NetworkTraffic, {"&Network Traffic", "Ctrl+N"}},
            {RPCConsole::Peers, {"&Peers", "Ctrl+P"}}};
        for (const auto& [tab, texts] : tabs) {
            QCOMPARE(m_fixture.console->tabCaption(tab), QString(texts.first));
            QCOMPARE(m_fixture.console->tabKeySequence(tab), QKeySequence(texts.second));
        }
        // Moves away first, so that choosing the console is a real change of tab and has to bring
        // the focus back to the line.
        m_fixture.console->setTabFocus(RPCConsole::Information);
        m_fixture.console->setTabFocus(RPCConsole::Console);
        QCOMPARE(m_fixture.console->focusWidget(), line());
    }

    // A separate window (wallets on) and the main window's widget (wallets
    // off) keep their geometry and splitter under keys of their own.
    void settingsOfAnotherWindow_data()
    {
        QTest::addColumn<bool>("wallets");
        QTest::newRow("wallets off") << false;
        QTest::newRow("wallets on") << true;
    }

    void settingsOfAnotherWindow()
    {
        QFETCH(bool, wallets);
        // The option decides whether the new window counts as a separate one, so it has to be set
        // before the window is built.
        g_option_store.OverrideOption("-disablewallet", wallets ? "0" : "1");
        QCOMPARE(WalletModel::walletFeatureEnabled(), wallets);
        QSettings settings;
        for (const char* key : {"PeersTabPeerHeaderState", "RPCConsoleWidgetPeersTabSplitterSizes",
                                "RPCConsoleWindowGeometry", "RPCConsoleWindowPeersTabSplitterSizes"}) {
            // Values from earlier runs would satisfy the checks below, so these keys are removed
            // before the window can write them.
            settings.remove(key);
        }
        {
            // The window lives only in this block. By its end it has been shown, hidden and
            // destroyed, and the settings are looked at after that.
            RPCConsole other{node(), m_fixture.style.get(), nullptr};
            other.show();
            other.hide();
        }
        // Put back before the checks, because a failing one leaves the slot and the other tests
        // need wallets enabled.
        g_option_store.OverrideOption("-disablewallet", "0");
        QVERIFY(settings.contains("PeersTabPeerHeaderState"));
        QVERIFY(settings.contains("PeersTabBanlistHeaderState"));
        // The splitter is stored under exactly one of two keys, depending on the kind of window.
        // The geometry is stored only by the separate window.
        QCOMPARE(settings.contains("RPCConsoleWidgetPeersTabSplitterSizes"), !wallets);
        QCOMPARE(settings.contains("RPCConsoleWindowGeometry"), wallets);
        QCOMPARE(settings.contains("RPCConsoleWindowPeersTabSplitterSizes"), wallets);
    }

    void stopEndsAWaitingCommandAndTheThreadGoes()
    {
        QVERIFY(ThreadNames().contains("qt-rpcconsole"));
        line()->setFocus();
        // Nobody mines a block now, so this command would keep the executor busy for its full 20
        // seconds.
        QTest::keyClicks(line(), "waitfornewblock 20000");
        QTest::keyClick(line(), Qt::Key_Return);
        // Gives the executor time to take up the command, so that stop meets one that is really
        // waiting.
        QTest::qWait(300);
        // Another command waits for the running one; stop does not.
        QTest::keyClicks(line(), "getblockcount");
        QTest::keyClick(line(), Qt::Key_Return);
        // The line is not taken while a command runs, so its text stays.
        QCOMPARE(line()->text(), QString("getblockcount"));
        line()->clear();
        QTest::keyClicks(line(), "stop");
        QTest::keyClick(line(), Qt::Key_Return);
        QVERIFY(node().shutdownRequested());
        // Unbinding waits for the executor, so this returns only after the waiting command has
        // ended.
        m_fixture.console->bindClientModel(nullptr);
        // The wait for the executor returns once its loop has finished; the
        // system thread itself may take a moment longer to go.
        QTRY_VERIFY_WITH_TIMEOUT(!ThreadNames().contains("qt-rpcconsole"), 5000);
        // Unbound, a line has no executor to go to and stays where it is.
        line()->setText("getblockcount");
        QTest::keyClick(line(), Qt::Key_Return);
        QCOMPARE(line()->text(), QString("getblockcount"));
        m_fixture.console.reset();
        QVERIFY(!ThreadNames().contains("qt-rpcconsole"));
    }
};

QUENDAL_QT_TEST(RPCConsoleTests);
#include "rpcconsole_tests.moc"
