/*
 * Tests the GUIUtil helpers, and beside them the platform and network looks, with literal inputs
 * and expected results. initTestCase selects regtest and makes the two addresses that the URI and
 * placeholder tests rely on, so it has to run first. Several tests come in pairs, where a _data
 * slot fills a table and the slot of the same name runs once per row. The file tests save into
 * real temporary folders and then look at content, mode and listing. The log path, the palette and
 * XDG_CONFIG_HOME belong to the whole process, so the tests that change them reset them.
 */
#include <qt/test/util.h>
#include <qt/test/walletutil.h>

#include <addresstype.h>
#include <base58.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <key_io.h>
#include <logging/logging.h>
#include <net.h>
#include <qt/guiutil.h>
#include <qt/networklook.h>
#include <qt/platformstyle.h>
#include <qt/sendcoinsrecipient.h>
#include <test/fuzz/fuzz.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QStandardPaths>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <util/check.h>
#include <QElapsedTimer>
#include <QFile>
#include <QPalette>
#include <QPixmap>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

// A slot that throws on demand, the name choosing the kind: an internal check error, a standard
// exception or a plain int. Other names just pass.
class Thrower : public QObject
{
    Q_OBJECT
public:
    QString seen;
public Q_SLOTS:
    void onName(const QString& name)
    {
        // Set before the throw, so it also tells that the slot was reached.
        seen = name;
        if (name == "check") throw NonFatalCheckError("x", std::source_location::current());
        if (name == "std") throw std::runtime_error("broken");
        if (name == "other") throw 42;
    }
};

class GUIUtilTests : public QObject
{
    Q_OBJECT

    QString m_bech32;
    // Both addresses are filled in by initTestCase, as their form depends on the chain selected
    // there.
    QString m_legacy;

private Q_SLOTS:
    // Qt Test calls this slot once before the tests. The chain comes first: formatting an address
    // reads its prefixes.
    void initTestCase()
    {
        SelectChainParams(ChainKind::REGTEST);
        m_bech32 = QString::fromStdString(FormatAddress(WitnessV0KeyHash{Blob160{}}));
        m_legacy = QString::fromStdString(FormatAddress(PKHash{Blob160{}}));
        // The 1 is bech32's separator between the network's prefix and the data.
        QVERIFY(m_bech32.startsWith(QString::fromStdString(CurrentChainParams().Bech32HRP()) + "1"));
    }

    void durations()
    {
        // 90061 is 86400 + 3600 + 60 + 1, one of each unit. Units that come to zero are left out,
        // except for 0 itself, which gives "0 s".
        const std::pair<int64_t, const char*> cases[]{{90061, "1 d 1 h 1 m 1 s"}, {3600, "1 h"}, {0, "0 s"},
                                                      {59, "59 s"},           {60, "1 m"},     {86400, "1 d"}};
        for (const auto& [secs, text] : cases) QCOMPARE(GUIUtil::FormatDurationText(secs), QString(text));
        // One coarse unit, rounded down, and a larger unit starts late: one second short of two
        // hours is still 119 minutes, one short of two days still 47 hours. A year counts as
        // 31556952 seconds, or 365.2425 days; one second less is 52 weeks.
        const std::pair<int64_t, const char*> rough[]{{119, "1 minute(s)"},   {7199, "119 minute(s)"},
                                                      {172799, "47 hour(s)"}, {31556951, "52 week(s)"},
                                                      {31556952, "1 year(s) and 0 week(s)"}};
        for (const auto& [secs, text] : rough) QCOMPARE(GUIUtil::FormatRoughDuration(secs), QString(text));
    }

    void figures()
    {
        QCOMPARE(GUIUtil::FormatByteCount(999), QString("999 B"));
        QCOMPARE(GUIUtil::FormatByteCount(1000), QString("1 kB"));
        // Units step by 1000 and figures are cut, not rounded: one byte short of 1 GB stays at 999
        // MB.
        QCOMPARE(GUIUtil::FormatByteCount(999999999), QString("999 MB"));
        QCOMPARE(GUIUtil::FormatByteCount(5'000'000'000), QString("5 GB"));
        // The input is in microseconds and cut to whole milliseconds; 0 and the largest int64 both
        // show as not available.
        QCOMPARE(GUIUtil::FormatPingText(1999), QString("1 ms"));
        QCOMPARE(GUIUtil::FormatPingText(0), QString("N/A"));
        QCOMPARE(GUIUtil::FormatPingText(std::numeric_limits<int64_t>::max()), QString("N/A"));
        QCOMPARE(GUIUtil::FormatSecondsOffset(-3), QString("-3 s"));
        QCOMPARE(GUIUtil::ServiceFlagsText(0), QString("None"));
        // Without the direction an inbound peer has nothing more to say, so the text is empty.
        QCOMPARE(GUIUtil::ConnectionTypeText(ConnectionType::INBOUND, false), QString());
        QCOMPARE(GUIUtil::ConnectionTypeText(ConnectionType::INBOUND, true), QString("Inbound"));
        QCOMPARE(GUIUtil::ConnectionTypeText(ConnectionType::FEELER, true), QString("Outbound Feeler"));
        QCOMPARE(GUIUtil::NetworkNameText(NET_INTERNAL), QString("Internal"));
        QCOMPARE(GUIUtil::WalletTitle(QString()), QString("[default wallet]"));
        // With the second argument true a newline gains a break tag and is kept; markup characters
        // in the text are escaped.
        QCOMPARE(GUIUtil::EscapeHtmlText(QString("a<b\nc"), true), QString("a&lt;b<br>\nc"));
        QCOMPARE(GUIUtil::LinkifyText("see x.org now", "x.org"), QString("see <a href=\"x.org\">x.org</a> now"));
    }

    void formatUri()
    {
        SendCoinsRecipient r;
        r.address = m_legacy;
        QCOMPARE(GUIUtil::FormatPaymentUri(r), "quendal:" + m_legacy);
        // 150000000 units are written with all eight decimals, as 1.50000000, and a space becomes
        // %20, not a plus.
        r.amount = 150000000;
        r.label = "a b";
        QCOMPARE(GUIUtil::FormatPaymentUri(r), "quendal:" + m_legacy + "?amount=1.50000000&label=a%20b");
        // A zero amount is left out, so the label now follows the question mark. The ampersand in
        // the message is encoded, or it would end the value.
        r.amount = 0;
        r.message = "hi&";
        QCOMPARE(GUIUtil::FormatPaymentUri(r), "quendal:" + m_legacy + "?label=a%20b&message=hi%26");
        r = SendCoinsRecipient{};
        r.address = m_bech32;
        // Bech32 may be all capitals or all small letters, so it can be put in capitals; a base58
        // address, where case counts, is written as it is.
        QCOMPARE(GUIUtil::FormatPaymentUri(r), "quendal:" + m_bech32.toUpper());
    }

    void parseUri_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qlonglong>("amount");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("message");
        QTest::newRow("amount and message") << "?amount=0.5&message=hi" << true << 50000000LL << "" << "hi";
        QTest::newRow("trailing slash") << "/" << true << 0LL << "" << "";
        // A req- item the parser does not know makes the whole URI invalid, while an unknown plain
        // item is skipped; a known one is read the same with the prefix or without.
        QTest::newRow("required unknown") << "?req-foo=1" << false << 0LL << "" << "";
        QTest::newRow("optional unknown") << "?foo=1" << true << 0LL << "" << "";
        QTest::newRow("required label") << "?req-label=x" << true << 0LL << "x" << "";
        QTest::newRow("bad amount") << "?amount=abc" << false << 0LL << "" << "";
        // An empty amount counts as 0, but a malformed one is refused, as is one with more than
        // eight decimals.
        QTest::newRow("empty amount") << "?amount=" << true << 0LL << "" << "";
        QTest::newRow("nine decimals") << "?amount=0.123456789" << false << 0LL << "" << "";
        QTest::newRow("later item wins") << "?label=a&label=b" << true << 0LL << "b" << "";
        QTest::newRow("decoded label") << "?label=a%20b" << true << 0LL << "a b" << "";
        QTest::newRow("required amount") << "?req-amount=1" << true << 100000000LL << "" << "";
        QTest::newRow("reserved characters decoded") << "?message=50%25%20off%3A%20rent%2Bfees" << true << 0LL << ""
                                                     << "50% off: rent+fees";
        // The plus stays a plus and is not read as a space, as web forms would.
        QTest::newRow("plus is literal") << "?label=a+b" << true << 0LL << "a+b" << "";
        // The query is split at & and = before it is decoded, so %26 and %3D end up inside the
        // label.
        QTest::newRow("encoded delimiters") << "?label=a%26b%3Dc&message=x" << true << 0LL << "a&b=c" << "x";
    }
    void parseUri()
    {
        QFETCH(QString, query);
        QFETCH(bool, ok);
        QFETCH(qlonglong, amount);
        QFETCH(QString, label);
        QFETCH(QString, message);
        SendCoinsRecipient r;
        // A marker: a refused URI must leave the recipient as it was, and an accepted one without
        // a label must clear it.
        r.label = "untouched";
        QCOMPARE(GUIUtil::ParsePaymentUri("quendal:" + m_legacy + query, &r), ok);
        if (!ok) {
            QCOMPARE(r.label, QString("untouched"));
            return;
        }
        QCOMPARE(r.address, m_legacy);
        QCOMPARE(r.amount, amount);
        QCOMPARE(r.label, label);
        QCOMPARE(r.message, message);
        QCOMPARE(r.nVersion, 1);
        QVERIFY(!r.fSubtractFeeFromAmount);
    }

    // Every label and message the writer produces reads back the same.
    void uriRoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        // Texts that would change if encoding were missed or done twice: percent codes typed by
        // the user, plus signs, the URI's own delimiters, and blanks at both ends.
        for (const char* text : {"50% off: rent+fees", "a&b=c&label=x", "?#[]@!$'()*,;/", "%25 %2B %", "+ +",
                                 " both ends ", "tab\tand\nnew line", "back\\slash \"quoted\" <tag>", "~-._"}) {
            QTest::newRow(text) << QString::fromUtf8(text);
        }
        QTest::newRow("non-ASCII") << QString::fromUtf8("caf\u00e9 \u6f22\u5b57 \U0001F600");
    }
    void uriRoundTrip()
    {
        QFETCH(QString, text);
        // With an amount the label is the query's second item, without one the first.
        for (const qint64 amount : {0LL, 150000000LL}) {
            SendCoinsRecipient written;
            written.address = m_legacy;
            written.amount = amount;
            written.label = text;
            written.message = text + " (message)";
            SendCoinsRecipient read;
            QVERIFY(GUIUtil::ParsePaymentUri(GUIUtil::FormatPaymentUri(written), &read));
            QCOMPARE(read.address, written.address);
            QCOMPARE(read.amount, amount);
            QCOMPARE(read.label, written.label);
            QCOMPARE(read.message, written.message);
        }
    }

    void uriRoundTripRandomized()
    {
        // Any code point a user can type, ASCII controls and reserved characters most often.
        uint32_t x{20260229};
        // A fixed seed repeats the same texts on every run. The low eight bits are dropped, as
        // they repeat with short periods in a generator of this kind.
        const auto next = [&x] { return x = x * 1664525 + 1013904223, x >> 8; };
        for (int i = 0; i < 3000; ++i) {
            QString texts[2];
            for (QString& text : texts) {
                const int n{static_cast<int>(next() % 24)};
                for (int j = 0; j < n; ++j) {
                    // Of the eight kinds, 0 to 4 give ASCII, 5 and 6 a code point from U+00A0 to
                    // U+D79F, just short of the surrogates, and 7 one from U+10000 to U+1FFFF,
                    // stored as two UTF-16 units.
                    const uint32_t kind{next() % 8}, r{next()};
                    char32_t c;
                    if (kind < 5) c = r % 128;
                    else if (kind < 7) c = 0xa0 + r % 0xd700;
                    else c = 0x10000 + r % 0x10000;
                    text += QString::fromUcs4(&c, 1);
                }
            }
            SendCoinsRecipient written;
            written.address = m_bech32;
            written.label = texts[0];
            written.message = texts[1];
            const QString uri{GUIUtil::FormatPaymentUri(written)};
            SendCoinsRecipient read;
            QVERIFY2(GUIUtil::ParsePaymentUri(uri, &read), qPrintable(uri));
            QVERIFY2(read.label == written.label && read.message == written.message, qPrintable(uri));
        }
    }

    void parseUriOtherSchemes()
    {
        // A null recipient is allowed: the call then only tells whether the URI would be accepted.
        QVERIFY(!GUIUtil::ParsePaymentUri(QString("othercash:" + m_legacy), nullptr));
        QVERIFY(!GUIUtil::ParsePaymentUri(QUrl(), nullptr));
        QVERIFY(GUIUtil::ParsePaymentUri(QString("quendal:" + m_legacy), nullptr));
    }

    void paymentUriFuzzBody()
    {
        // The fuzz body over a bounded set of generated inputs and a few seeds.
        const std::vector<std::string> seeds{"quendal:" + m_legacy.toStdString() + "?amount=1.5&label=a%20b",
                                             "quendal:x?req-foo=1", "QUENDAL:?amount=", "quendal:%ZZ?label=%",
                                             std::string(3000, 'q')};
        int accepted{0};
        for (const auto& s : seeds) {
            accepted += fuzz::PaymentUri({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
        }
        // The 3000 letters have no scheme and the unknown req- item is refused. The three left
        // pass: the full URI, the one with a capital scheme and no address, and the one with
        // broken percent codes.
        QCOMPARE(accepted, 3);
        uint32_t x{12345};
        for (int i = 0; i < 2000; ++i) {
            std::string s{"quendal:"};
            const int n{static_cast<int>(x % 40)};
            for (int j = 0; j < n; ++j) {
                x = x * 1103515245 + 12345;
                // Holds URI delimiters, the letters of req-, and two bytes that are not valid
                // UTF-8 by themselves.
                static constexpr char alphabet[]{"?&=%.-req1aZ \x80\xff"};
                // The size minus one leaves out the literal's closing null; the index uses the
                // upper bits, which vary better than the low ones.
                s += alphabet[(x >> 16) % (sizeof(alphabet) - 1)];
            }
            fuzz::PaymentUri({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
        }
    }

    void placeholderIsNoAddress()
    {
        const QString text{GUIUtil::PlaceholderAddress()};
        // The prefix is regtest's, so the example looks right for the network, yet it must not
        // pass as an address.
        QVERIFY(text.startsWith("qdrt1"));
        QVERIFY(!IsValidAddressString(text.toStdString()));
    }

    // The example in fields that only take legacy addresses reads as one of
    // this network and still is no address.
    void legacyPlaceholderIsNoAddress()
    {
        const QString text{GUIUtil::PlaceholderLegacyAddress()};
        QCOMPARE(text.size(), m_legacy.size());
        std::vector<unsigned char> raw;
        // Built like a real address of this network: 25 bytes, of which 1 is the prefix, 20 the
        // hash and 4 the checksum. As length and prefix are right, it is the checksum that makes
        // it no address.
        QVERIFY(Base58Decode(text.toStdString(), raw, 64));
        QCOMPARE(raw.size(), size_t{25});
        QCOMPARE(raw.front(), CurrentChainParams().Base58Prefix(CChainParams::PUBKEY_ADDRESS).front());
        QVERIFY(!IsValidAddressString(text.toStdString()));
    }

    // File dialogs open in a folder that exists (a missing one would be
    // offered as the file name) and offer a suggested name there.
    void fileDialogStartFolder()
    {
        const QString home{QDir::homePath()};
        const QString documents{QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)};
        // The rows can only tell the two folders apart if they differ.
        QVERIFY(!documents.isEmpty() && documents != home);
        // This removes the whole documents folder of the current home, so the tests have to run
        // with a home of their own.
        QDir{documents}.removeRecursively();
        QVERIFY(QDir{}.mkpath(home));
        // Fields: whether the documents folder exists, the suggested name, the folder expected and
        // the name expected. The rows without the folder come first, as it stays once made.
        const std::tuple<bool, QString, QString, QString> rows[]{
            {false, "", home, ""},
            {false, "w-backup.dat", home, "w-backup.dat"},
            {true, "", documents, ""},
            {true, "w-backup.dat", documents, "w-backup.dat"},
        };
        for (const auto& [have_documents, suggestion, folder, name] : rows) {
            if (have_documents) QVERIFY(QDir{}.mkpath(documents));
            QString shown_folder, shown_name;
            QTimer poll;
            poll.setInterval(20);
            // The dialog blocks AskSaveFileName, so this timer, run by the dialog's own event
            // loop, reads the two values and closes it.
            connect(&poll, &QTimer::timeout, [&] {
                auto* dialog{qobject_cast<QFileDialog*>(QApplication::activeModalWidget())};
                if (!dialog) return;
                shown_folder = dialog->directory().absolutePath();
                if (auto* edit{dialog->findChild<QLineEdit*>("fileNameEdit")}) shown_name = edit->text();
                dialog->reject();
            });
            poll.start();
            QCOMPARE(GUIUtil::AskSaveFileName(nullptr, "Backup Wallet", suggestion, "Wallet Data (*.dat)", nullptr),
                     QString{});
            poll.stop();
            QCOMPARE(shown_folder, folder);
            QCOMPARE(shown_name, name);
        }
        QDir{documents}.removeRecursively();
    }

    void exceptionGuardedSlots()
    {
        auto* app{qobject_cast<TestApplication*>(qApp)};
        QVERIFY(app);
        QTimer sender;
        Thrower receiver;
        // Changing the object name emits the signal and runs the slot at once, so each result can
        // be checked on the next line.
        GUIUtil::ExceptionGuardedConnect(&sender, &QTimer::objectNameChanged, &receiver, &Thrower::onName);
        sender.setObjectName("fine");
        QCOMPARE(receiver.seen, QString("fine"));
        sender.setObjectName("check");
        QCOMPARE(app->nonfatal.size(), 1); // an internal check failure lets the program go on
        QVERIFY(app->runaway.isEmpty());
        // Other exceptions are recorded as runaway with their message; the int below has none, so
        // a fixed sentence is used.
        sender.setObjectName("std");
        QCOMPARE(app->runaway, QStringList{"broken"});
        sender.setObjectName("other");
        QCOMPARE(app->runaway.last(), QString("Unknown failure occurred."));
    }

    void windowHelpers()
    {
        QWidget w;
        w.resize(200, 100);
        w.showMinimized();
        GUIUtil::RaiseWindow(&w);
        QVERIFY(!w.isMinimized());
        GUIUtil::RaiseWindow(nullptr);
        QTableView view;
        QStandardItemModel model{2, 1};
        model.setItem(0, 0, new QStandardItem("first"));
        view.setModel(&model);
        QGuiApplication::clipboard()->setText("before");
        GUIUtil::CopySelectedColumn(&view, 0);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("before")); // nothing selected
        QVERIFY(!GUIUtil::SelectedColumnHasText(&view, 0));
        view.selectRow(0);
        GUIUtil::CopySelectedColumn(&view, 0);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("first"));
        QVERIFY(GUIUtil::SelectedRows(nullptr, 0).isEmpty());
    }

    void fileFilterSuffix()
    {
        QCOMPARE(GUIUtil::FileFilterSuffix("Comma separated file (*.csv)"), QString("csv"));
        // With several patterns the first one gives the suffix; text without a pattern gives none.
        QCOMPARE(GUIUtil::FileFilterSuffix("Images (*.png *.jpg)"), QString("png"));
        QCOMPARE(GUIUtil::FileFilterSuffix("Anything"), QString());
    }

    void toolTipFilter()
    {
        QWidget w;
        GUIUtil::ToolTipToRichTextFilter filter{80};
        w.installEventFilter(&filter);
        // 80 is the longest text left plain. Anything longer is wrapped as rich text, and escaping
        // keeps its less-than sign from being read as markup. A tip that is rich already is not
        // wrapped again.
        w.setToolTip(QString(80, 'a'));
        QCOMPARE(w.toolTip(), QString(80, 'a'));
        w.setToolTip(QString(81, 'a') + "<");
        QCOMPARE(w.toolTip(), "<qt>" + QString(81, 'a') + "&lt;</qt>");
        const QString rich{"<qt>" + QString(100, 'b') + "</qt>"};
        w.setToolTip(rich);
        QCOMPARE(w.toolTip(), rich);
    }

    void startupShortcut()
    {
        const fs::path path{GUIUtil::StartupShortcutPath()};
        QVERIFY(fs::PathToUtf8(path).starts_with(std::getenv("XDG_CONFIG_HOME")));
        QCOMPARE(QString::fromStdString(fs::PathToUtf8(path.filename())), QString("quendal-regtest.desktop"));
        QVERIFY(GUIUtil::SetStartupShortcut(false)); // nothing to remove
        QVERIFY(!GUIUtil::StartupShortcutExists());
        QVERIFY(GUIUtil::SetStartupShortcut(true));
        QVERIFY(GUIUtil::StartupShortcutExists());
        std::ifstream in{path};
        const std::string text{std::istreambuf_iterator<char>{in}, {}};
        // The newline right after the chain option shows that it ends the command line.
        QVERIFY(text.find("-min -chain=regtest\n") != std::string::npos);
        QVERIFY(text.starts_with("[Desktop Entry]\n"));
        QVERIFY(GUIUtil::SetStartupShortcut(false));
        QVERIFY(!GUIUtil::StartupShortcutExists());
    }

    // A link left at the entry's path, dangling or not, is replaced by the
    // entry; nothing is written where it points.
    void startupShortcutNotWrittenThroughALink()
    {
        const fs::path path{GUIUtil::StartupShortcutPath()};
        fs::create_directories(path.parent_path());
        const fs::path outside{TestTempDir() / "outside.desktop"};
        // First the link dangles, then it points at a file whose text must survive.
        for (const bool target_exists : {false, true}) {
            if (target_exists) std::ofstream{outside} << "mine\n";
            fs::remove(path);
            fs::create_symlink(outside, path);
            QVERIFY(GUIUtil::SetStartupShortcut(true));
            // symlink_status does not follow the link, so this tells a real file from a link to
            // one.
            QVERIFY(!fs::is_symlink(fs::symlink_status(path)));
            QVERIFY(fs::is_regular_file(path));
            QCOMPARE(fs::exists(outside), target_exists);
            if (target_exists) {
                std::ifstream in{outside};
                QCOMPARE(std::string(std::istreambuf_iterator<char>{in}, {}), std::string{"mine\n"});
            }
            QVERIFY(GUIUtil::SetStartupShortcut(false));
        }
        fs::remove(outside);
    }

    void editableFileIsMadeButNeverWaitedFor()
    {
        // The configuration file the options open: made when missing, kept
        // as it is, and a FIFO there refused at once instead of holding the window.
        const fs::path dir{TestTempDir() / "editable"};
        fs::create_directories(dir / "directory");
        QVERIFY(GUIUtil::EnsureEditableFile(dir / "new.conf"));
        QVERIFY(fs::is_regular_file(dir / "new.conf"));
        std::ofstream{dir / "kept.conf"} << "regtest=1\n";
        QVERIFY(GUIUtil::EnsureEditableFile(dir / "kept.conf"));
        // "regtest=1" and its newline are 10 bytes: nothing was added or cut.
        QCOMPARE(fs::file_size(dir / "kept.conf"), std::uintmax_t{10});
        QVERIFY(::mkfifo((dir / "fifo.conf").c_str(), 0600) == 0);
        QVERIFY(!GUIUtil::EnsureEditableFile(dir / "fifo.conf"));
        QVERIFY(!GUIUtil::EnsureEditableFile(dir / "directory"));
        fs::remove_all(dir);
    }

    // A saved file takes its name only whole: a failed write, or a writer
    // that gives up, leaves what stood there and nothing beside it.
    void saveUserFile_data()
    {
        QTest::addColumn<QString>("target");     // "new", "file", "link" or "locked folder"
        QTest::addColumn<QString>("failure");    // "", "full disk" or "writer"
        QTest::newRow("new file") << "new" << "";
        QTest::newRow("over a file, its mode kept") << "file" << "";
        QTest::newRow("through a link") << "link" << "";
        QTest::newRow("full disk, new file") << "new" << "full disk";
        QTest::newRow("full disk, over a file") << "file" << "full disk";
        QTest::newRow("full disk, through a link") << "link" << "full disk";
        QTest::newRow("writer gives up, over a file") << "file" << "writer";
        QTest::newRow("folder taking no new file") << "locked folder" << "";
        QTest::newRow("full disk, folder taking no new file") << "locked folder" << "full disk";
    }
    void saveUserFile()
    {
        QFETCH(QString, target);
        QFETCH(QString, failure);
        if (target == "locked folder" && ::geteuid() == 0) QSKIP("a folder's permissions do not hold for root");
        QTemporaryDir dir;
        // A folder of its own inside the temporary one: a link's target lies outside it, so the
        // listing at the end holds out.psbt or nothing.
        const QString folder{dir.filePath("in")};
        QVERIFY(QDir{}.mkpath(folder));
        const QString name{folder + "/out.psbt"};
        const QString real{target == "link" ? dir.filePath("real.psbt") : name};
        const QByteArray before(100, 'o');
        if (target != "new") {
            QFile f{real};
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(before), qint64(before.size()));
            f.close();
            // Mode 0640, which a newly made file would not usually have, so a replaced file that
            // lost its mode is noticed.
            QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
        }
        if (target == "link") QVERIFY(QFile::link(real, name));
        // 0555 forbids new names in the folder, but the file in it can still be opened and
        // written, the only way left to save.
        if (target == "locked folder") QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
        const QByteArray bytes(40'000, 'n');
        QString reason;
        bool saved;
        {
            std::optional<FailingFileWrites> full_disk;
            if (failure == "full disk") {
                // 1000 bytes hold the old 100 but not the new 40,000.
                full_disk.emplace(rlim_t{1000});
                QVERIFY(full_disk->active());
            }
            saved = GUIUtil::SaveUserFile(name, [&](QIODevice& out) {
                // The writer that gives up does so after writing all its bytes, so even complete
                // output has to be dropped.
                return out.write(bytes) == bytes.size() && failure != "writer";
            }, reason);
        }
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        QCOMPARE(saved, failure.isEmpty());
        // A reason is given exactly when the save fails.
        QCOMPARE(reason.isEmpty(), failure.isEmpty());
        QFile f{real};
        if (target == "locked folder" && !failure.isEmpty()) {
            // Written in place: the failure is told, though the file is cut.
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(f.readAll() != before);
        } else if (target == "new" && !failure.isEmpty()) {
            QVERIFY(!f.exists());
        } else {
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), failure.isEmpty() ? bytes : before);
        }
        if (target == "file" || target == "link" || target == "locked folder") {
            struct stat st{};
            QCOMPARE(::stat(QFile::encodeName(real).constData(), &st), 0);
            QCOMPARE(st.st_mode & 0777, 0640u);
        }
        // The link stays a link; the new bytes went to the file it names.
        if (target == "link") QVERIFY(QFileInfo{name}.isSymLink());
        const QStringList left{QDir{folder}.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)};
        QCOMPARE(left, target == "new" && !failure.isEmpty() ? QStringList{} : QStringList{"out.psbt"});
    }

    // Every name a folder takes can be saved, over a file as well; a name it
    // does not take is refused and leaves nothing.
    void saveUserFileTakesEveryLegalName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("over_a_file");
        QTest::addColumn<bool>("legal");
        // A name may take 255 bytes on common Linux file systems. The shorter lengths come near
        // that, where a temporary name made by adding to this one might no longer fit: 250 bytes
        // leave room for 5.
        for (const int bytes : {236, 237, 240, 242, 250, 255}) {
            QTest::addRow("%d bytes", bytes) << QString(bytes - 4, 'h') + ".csv" << false << true;
        }
        QTest::newRow("255 bytes, over a file") << QString(251, 'h') + ".png" << true << true;
        // The limit counts bytes, and this character takes three in UTF-8: 80 of them make 240
        // bytes and 85 make exactly 255.
        QTest::newRow("80 CJK characters") << QString(80, QChar{0x6587}) << false << true;
        QTest::newRow("85 CJK characters, over a file") << QString(85, QChar{0x6587}) << true << true;
        QTest::newRow("256 bytes") << QString(252, 'h') + ".csv" << false << false;
    }
    void saveUserFileTakesEveryLegalName()
    {
        QFETCH(QString, name);
        QFETCH(bool, over_a_file);
        QFETCH(bool, legal);
        QTemporaryDir dir;
        const QString path{dir.filePath(name)};
        if (over_a_file) {
            QFile old{path};
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("old");
        }
        const QByteArray bytes(1000, 'n');
        QString reason;
        const bool saved{GUIUtil::SaveUserFile(path, [&](QIODevice& out) { return out.write(bytes) == bytes.size(); },
                                               reason)};
        QVERIFY2(saved == legal, qPrintable(reason));
        const QStringList left{QDir{dir.path()}.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)};
        QCOMPARE(left, legal || over_a_file ? QStringList{name} : QStringList{});
        if (!legal) return;
        QFile f{path};
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), bytes);
    }

    void fittingFileName_data()
    {
        QTest::addColumn<QString>("stem");
        QTest::addColumn<QString>("expected");
        QTest::newRow("short") << "addr-1.00000000" << "addr-1.00000000.psbt";
        // The suffix .psbt takes 5 of the 255 bytes, which leaves 250 for the stem.
        QTest::newRow("250 bytes fit") << QString(250, 'a') << QString(250, 'a') + ".psbt";
        QTest::newRow("cut to 255 bytes") << QString(400, 'a') << QString(250, 'a') + ".psbt";
        // 3 bytes each: 83 of them make 249 bytes, an 84th would pass the limit.
        QTest::newRow("cut after a whole character") << QString(100, QChar{0x6587}) << QString(83, QChar{0x6587}) + ".psbt";
        // 4 bytes each, two halves in the text: 62 make 248 bytes.
        const QString pair{QString::fromUcs4(U"\U0001F600")};
        QTest::newRow("never half a pair") << pair.repeated(70) << pair.repeated(62) + ".psbt";
        // A slash would name a folder, so it becomes a dash.
        QTest::newRow("a label with a folder's separator") << "rent 01/2027" << "rent 01-2027.psbt";
    }
    void fittingFileName()
    {
        QFETCH(QString, stem);
        QFETCH(QString, expected);
        const QString name{GUIUtil::FittingFileName(stem, ".psbt")};
        QCOMPARE(name, expected);
        QVERIFY(QFile::encodeName(name).size() <= 255);
    }

    // The suggestion for a PSBT of thousands of outputs is cut at once, not
    // a character at a time while the window hangs.
    void fittingFileNameOfThousandsOfOutputs()
    {
        // 76 characters, so 5000 outputs make a stem of 380,000.
        const QString output{"qc1p" + QString(58, 'x') + "-116.66000000-"};
        QElapsedTimer timer;
        timer.start();
        const QString name{GUIUtil::FittingFileName(output.repeated(5000), ".psbt")};
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(name, output.repeated(5000).left(250) + ".psbt");
    }

    // A log that cannot be looked at (a link to itself) is told, not thrown.
    void openDebugLogThatCannotBeLookedAt()
    {
        const fs::path saved{LoggerInstance().m_file_path};
        const fs::path loop{TestTempDir() / "loop.log"};
        fs::remove(loop);
        // Following a link that names itself fails with an error other than a missing file.
        fs::create_symlink(loop, loop);
        LoggerInstance().m_file_path = loop;
        QString error;
        const bool opened{GUIUtil::OpenDebugLog(error)};
        // Restored before the checks, as a failed one returns at once and would leave the logger
        // with this path.
        LoggerInstance().m_file_path = saved;
        fs::remove(loop);
        QVERIFY(!opened);
        QVERIFY2(error.startsWith(QString::fromStdString(fs::PathToUtf8(loop)) + ": "), qPrintable(error));
        QVERIFY2(error.contains("symbolic links"), qPrintable(error));
    }

    void startupShortcutWriteFailure()
    {
        // A file where the autostart directory should be: the entry cannot be written.
        const QByteArray saved{qgetenv("XDG_CONFIG_HOME")};
        const QString blocked{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "blocked"))};
        QDir{}.mkpath(blocked);
        QFile file{blocked + "/autostart"};
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // The autostart folder is looked up through this variable, so the file made above stands
        // in its way.
        qputenv("XDG_CONFIG_HOME", blocked.toLocal8Bit());
        QVERIFY(!GUIUtil::SetStartupShortcut(true));
        QVERIFY(!GUIUtil::StartupShortcutExists());
        qputenv("XDG_CONFIG_HOME", saved);
    }

    void platformStyles()
    {
        // Names are matched by case, and an unknown one gives a null pointer.
        QVERIFY(!PlatformStyle::forPlatform("Windows"));
        QVERIFY(!PlatformStyle::forPlatform(""));
        std::unique_ptr<PlatformStyle> windows{PlatformStyle::forPlatform("windows")};
        QVERIFY(windows);
        QCOMPARE(windows->TintColor(), QColor(0, 0, 0, 255));
        std::unique_ptr<PlatformStyle> other{PlatformStyle::forPlatform("other")};
        QPalette palette;
        // The window text's lightness of 100 is 50 away from the highlight's 150 and from the
        // highlighted text's 50, which makes the tie.
        palette.setColor(QPalette::WindowText, QColor::fromHsl(0, 0, 100));
        palette.setColor(QPalette::Highlight, QColor::fromHsl(120, 200, 150));
        palette.setColor(QPalette::HighlightedText, QColor::fromHsl(240, 200, 50));
        QApplication::setPalette(palette);
        QCOMPARE(other->TintColor(), palette.color(QPalette::HighlightedText)); // a tie goes to the text colour
        // The palette belongs to the whole application, so it is set back for the tests that
        // follow.
        QApplication::setPalette(QPalette{});
    }

    void recolouringKeepsAlpha()
    {
        QImage img(2, 1, QImage::Format_ARGB32);
        img.setPixel(0, 0, qRgba(10, 20, 30, 0));
        img.setPixel(1, 0, qRgba(10, 20, 30, 128));
        PaintSingleColour(img, QColor(200, 100, 50));
        QCOMPARE(qAlpha(img.pixel(0, 0)), 0);
        QCOMPARE(img.pixel(1, 0), qRgba(200, 100, 50, 128));

        QIcon icon;
        icon.addPixmap(QPixmap(16, 16));
        icon.addPixmap(QPixmap(32, 32));
        std::unique_ptr<PlatformStyle> windows{PlatformStyle::forPlatform("windows")};
        // The recoloured icon keeps both sizes it was given.
        QCOMPARE(windows->TextColoredIcon(icon).availableSizes().size(), 2);
        QCOMPARE(windows->TintedIcon(":/icons/send").availableSizes().size(), QIcon(":/icons/send").availableSizes().size());
    }

    void networkLooks()
    {
        std::unique_ptr<NetworkLook> main{NetworkLook::forChain(ChainKind::MAIN)};
        QCOMPARE(main->appName(), QString("Quendal-Qt"));
        QVERIFY(main->titleSuffix().isEmpty());
        std::unique_ptr<NetworkLook> regtest{NetworkLook::forChain(ChainKind::REGTEST)};
        QCOMPARE(regtest->appName(), QString("Quendal-Qt-regtest"));
        QCOMPARE(regtest->titleSuffix(), QString("[regtest]"));
        // A value outside the enumeration gives null instead of a look.
        QVERIFY(!NetworkLook::forChain(static_cast<ChainKind>(9)));
        QVERIFY(regtest->windowIcon().availableSizes().contains(QSize(256, 256)));

        QImage img(2, 1, QImage::Format_ARGB32);
        img.setPixel(0, 0, qRgba(128, 128, 128, 255));
        // Hue 10 moved by 160 gives the 170 expected below; grey has no hue to move.
        img.setPixel(1, 0, QColor::fromHsl(10, 200, 100).rgba());
        ShiftImageColours(img, 160, 30);
        QCOMPARE(img.pixel(0, 0), qRgba(128, 128, 128, 255)); // grey stays grey
        QCOMPARE(QColor(img.pixel(1, 0)).hslHue(), 170);
    }
};

QUENDAL_QT_TEST(GUIUtilTests);
#include "guiutil_tests.moc"
