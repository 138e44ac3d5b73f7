#include <qt/test/util.h>

#include <addresstype.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <logging/logging.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/networklook.h>
#include <qt/paymentserver.h>
#include <qt/quendalgui.h>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The hand-off's wire form: a 32-bit big-endian byte count, then UTF-16BE.
QByteArray WireCount(quint32 n)
{
    QByteArray bytes;
    for (int shift : {24, 16, 8, 0}) bytes.append(static_cast<char>((n >> shift) & 0xff));
    return bytes;
}

QByteArray WireForm(const QString& text)
{
    QByteArray bytes{WireCount(static_cast<quint32>(text.size() * 2))};
    for (const QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() >> 8));
        bytes.append(static_cast<char>(c.unicode() & 0xff));
    }
    return bytes;
}

void collect(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    PaymentServer::collectCommandLineUris(static_cast<int>(argv.size()), argv.data());
}

//! Hands one URI over as a second start does.
void handOver(const QString& uri)
{
    PaymentServer::clearPendingUris();
    collect({"quendal-qt", uri.toStdString()});
    QVERIFY(PaymentServer::forwardToRunningInstance().delivered);
    PaymentServer::clearPendingUris();
}

//! Puts the variables back as they were when it goes, on every path out of a test.
class EnvironmentGuard
{
    std::vector<std::pair<const char*, std::optional<QByteArray>>> m_saved;

public:
    explicit EnvironmentGuard(std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            m_saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional{qgetenv(name)} : std::nullopt);
        }
    }
    ~EnvironmentGuard()
    {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                qputenv(name, *value);
            } else {
                qunsetenv(name);
            }
        }
    }
};

QString TestPath(const fs::path& relative) { return QString::fromStdString(fs::PathToUtf8(TestTempDir() / relative)); }

//! What this process writes to its standard error while it lives, where the
//! payment server's boxes go on a platform without windows.
class CapturedStderr
{
    QTemporaryFile m_file;
    int m_saved{-1};

public:
    CapturedStderr()
    {
        if (!m_file.open()) return;
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~CapturedStderr() { restore(); }
    void restore()
    {
        if (m_saved < 0) return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QString text()
    {
        restore();
        m_file.seek(0);
        return QString::fromLocal8Bit(m_file.readAll());
    }
};
} // namespace

/** Two payment servers of one process over a real local socket. */
class PaymentServerTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestNodeSetup> m_setup;
    QString m_address;

    //! Queues s and lets the event loop handle it.
    static void handle(PaymentServer& server, const QString& s)
    {
        server.handleURIOrFile(s);
        QCoreApplication::sendPostedEvents(&server, QEvent::MetaCall);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_setup = std::make_unique<TestNodeSetup>();
        m_address = QString::fromStdString(FormatAddress(PKHash{Blob160{}}));
    }
    void init() { PaymentServer::clearPendingUris(); }

    void socketInUsersRuntimeDirectory()
    {
        // Short enough for the socket's name whatever the test's own directory.
        const EnvironmentGuard guard{"XDG_RUNTIME_DIR"};
        const QTemporaryDir runtime{"/tmp/quendal-rt-XXXXXX"};
        QVERIFY(runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const QString name{PaymentServer::localServerName()};
        QVERIFY(name.startsWith(runtime.path() + "/QuendalQt"));
        PaymentServer server{nullptr};
        QVERIFY(server.isListening());
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(name).constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QCOMPARE(st.st_mode & 077, 0u); // user only
    }

    void runtimeDirectoryOthersCanEnterIsNotUsed()
    {
        const EnvironmentGuard guard{"XDG_RUNTIME_DIR", "TMPDIR"};
        const QString open_dir{TestPath("open-runtime")};
        QDir{}.mkpath(open_dir);
        QFile::setPermissions(open_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                            QFileDevice::ReadOther | QFileDevice::ExeOther);
        // The fallback directory is made under the temporary directory: keep it in the test's own.
        qputenv("TMPDIR", QFile::encodeName(TestPath("")));
        qputenv("XDG_RUNTIME_DIR", open_dir.toLocal8Bit());
        QVERIFY(!PaymentServer::localServerName().startsWith(open_dir));
    }

    // Without a runtime directory the socket goes into a directory of our own
    // under the temporary directory, which only a listening server makes and
    // which goes away with it.
    void fallbackDirectoryGoesWithTheServer()
    {
        const QTemporaryDir short_tmp{"/tmp/quendal-tmp-XXXXXX"};
        QVERIFY(short_tmp.isValid());
        const QString tmp{short_tmp.path()};
        {
            const EnvironmentGuard guard{"XDG_RUNTIME_DIR", "TMPDIR"};
            qputenv("TMPDIR", QFile::encodeName(tmp));
            qunsetenv("XDG_RUNTIME_DIR");
            const QString dir{QString("%1/quendal-%2").arg(tmp).arg(::getuid())};
            QVERIFY(PaymentServer::localServerName().isEmpty());
            QVERIFY(!PaymentServer::forwardToRunningInstance().delivered);
            { PaymentServer looking_only{nullptr, /*start_local_server=*/false}; }
            QVERIFY(!QFileInfo::exists(dir));
            {
                PaymentServer first{nullptr}, second{nullptr};
                QVERIFY(first.isListening());
                QVERIFY(!second.isListening()); // the same data directory: one server only
                QVERIFY(PaymentServer::localServerName().startsWith(dir + "/"));
            }
            QVERIFY(!QFileInfo::exists(dir));
        }
        QVERIFY(QDir{tmp}.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    }

    // A TMPDIR that cannot hold our directory: the socket goes under /tmp,
    // never to the root of the file system.
    void unusableTemporaryDirectoryFallsBackToTmp_data()
    {
        QTest::addColumn<QString>("tmpdir");
        QTest::newRow("missing") << TestPath("no-such-tmp");
        QTest::newRow("a file") << TestPath("tmp-file");
        QTest::newRow("relative") << "relative/tmp";
        QTest::newRow("the root") << "/";
    }
    void unusableTemporaryDirectoryFallsBackToTmp()
    {
        QFETCH(QString, tmpdir);
        QFile file{TestPath("tmp-file")};
        QVERIFY(file.open(QIODevice::WriteOnly));
        const EnvironmentGuard guard{"XDG_RUNTIME_DIR", "TMPDIR"};
        qputenv("TMPDIR", QFile::encodeName(tmpdir));
        qunsetenv("XDG_RUNTIME_DIR");
        const QString at_root{QString("/quendal-%1").arg(::getuid())};
        const bool was_at_root{QFileInfo::exists(at_root)};
        PaymentServer server{nullptr};
        QVERIFY(server.isListening());
        const QString name{PaymentServer::localServerName()};
        QVERIFY2(name.startsWith(QString("/tmp/quendal-%1/QuendalQt").arg(::getuid())), qPrintable(name));
        QCOMPARE(QFileInfo::exists(at_root), was_at_root);
    }

    // A runtime or temporary directory whose path leaves no room for the
    // socket's name in a socket address: the socket goes where it fits, in a
    // directory only this user can enter, under the data directory's name.
    void longDirectoriesStillGiveASocket_data()
    {
        QTest::addColumn<bool>("runtime_dir");
        QTest::newRow("no runtime directory") << false;
        QTest::newRow("long runtime directory") << true;
    }
    void longDirectoriesStillGiveASocket()
    {
        QFETCH(bool, runtime_dir);
        const EnvironmentGuard guard{"XDG_RUNTIME_DIR", "TMPDIR"};
        const QString long_tmp{TestPath(std::string(110, 't'))};
        const QString long_runtime{TestPath(std::string(100, 'r'))};
        QVERIFY(QDir{}.mkpath(long_tmp));
        QVERIFY(QDir{}.mkpath(long_runtime));
        QVERIFY(QFile::setPermissions(long_runtime,
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        qputenv("TMPDIR", QFile::encodeName(long_tmp));
        if (runtime_dir) {
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(long_runtime));
        } else {
            qunsetenv("XDG_RUNTIME_DIR");
        }
        const QString data_dir{GUIUtil::PathToText(g_option_store.DataDirectory(true))};
        const QString own_dir{QString("/tmp/quendal-%1").arg(::getuid())};
        PaymentServer server{nullptr};
        QVERIFY(server.isListening());
        const QString name{PaymentServer::localServerName()};
        QCOMPARE(name, own_dir + "/QuendalQt" + QString::number(qHash(data_dir, 0)));
        QVERIFY(QFile::encodeName(name).size() < int{sizeof(sockaddr_un{}.sun_path)});
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(own_dir).constData(), &st), 0);
        QCOMPARE(st.st_uid, ::getuid());
        QCOMPARE(st.st_mode & 0777, 0700u);
        // The hand-off reaches it.
        QSignalSpy requests{&server, &PaymentServer::receivedPaymentRequest};
        server.uiReady();
        collect({"quendal-qt", ("quendal:" + m_address).toStdString()});
        QVERIFY(PaymentServer::forwardToRunningInstance().delivered);
        QVERIFY(WaitFor([&] { return requests.count() == 1; }));
    }

    // A socket directory that is not ours alone: the failure box and the log
    // name the directory and the reason, and no server listens.
    void refusedSocketDirectoryNamed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("symbolic link") << "link" << "it is a symbolic link";
        QTest::newRow("open to all") << "open" << "other users can enter it (mode 0777)";
        QTest::newRow("another user's") << "foreign" << "it is owned by another user (user id 65534)";
    }
    void refusedSocketDirectoryNamed()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        if (kind == "foreign" && ::getuid() != 0) QSKIP("only root can give a directory to another user");
        const QTemporaryDir short_tmp{"/tmp/quendal-tmp-XXXXXX"};
        QVERIFY(short_tmp.isValid());
        const EnvironmentGuard guard{"XDG_RUNTIME_DIR", "TMPDIR"};
        qputenv("TMPDIR", QFile::encodeName(short_tmp.path()));
        qunsetenv("XDG_RUNTIME_DIR");
        const QString dir{QString("%1/quendal-%2").arg(short_tmp.path()).arg(::getuid())};
        const QByteArray path{QFile::encodeName(dir)};
        if (kind == "link") {
            const QString target{short_tmp.path() + "/elsewhere"};
            QCOMPARE(::mkdir(QFile::encodeName(target).constData(), 0700), 0);
            QCOMPARE(::symlink(QFile::encodeName(target).constData(), path.constData()), 0);
        } else {
            QCOMPARE(::mkdir(path.constData(), 0700), 0);
            if (kind == "open") QCOMPARE(::chmod(path.constData(), 0777), 0);
            if (kind == "foreign") QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
        }
        // The log starts once per process; every row logs to the same file.
        static const bool logging{LoggerInstance().StartLogging()};
        QVERIFY(logging);
        CapturedStderr box;
        {
            PaymentServer server{nullptr};
            QVERIFY(!server.isListening());
        }
        const QString shown{box.text()};
        const QString line{QString("The directory %1 cannot hold the payment URI socket: %2.").arg(dir, reason)};
        QVERIFY2(shown.contains("Payment request error: Cannot start quendal: click-to-pay handler\n" + line),
                 qPrintable(shown));
        QFile log{QString::fromStdString(fs::PathToUtf8(LoggerInstance().m_file_path))};
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString logged{QString::fromUtf8(log.readAll())};
        QVERIFY2(logged.contains("Cannot start quendal: click-to-pay handler. " + line), qPrintable(logged.right(2000)));
    }

    void handOffIsByteExactAndDeferred()
    {
        // A stand-in first instance records the raw bytes.
        QLocalServer raw;
        QVERIFY(raw.listen(PaymentServer::localServerName(/*create_directory=*/true)));
        const QString uri{"quendal:" + m_address + "?label=\u00e9"};
        collect({"quendal-qt", "-regtest", uri.toStdString(), uri.toStdString()});
        QCOMPARE(PaymentServer::pendingUriList().size(), 1); // duplicates count once
        QByteArray received;
        connect(&raw, &QLocalServer::newConnection, [&] {
            QLocalSocket* s{raw.nextPendingConnection()};
            connect(s, &QLocalSocket::readyRead, [&, s] { received += s->readAll(); });
        });
        QVERIFY(PaymentServer::forwardToRunningInstance().delivered);
        QVERIFY(WaitFor([&] { return received.size() >= WireForm(uri).size(); }));
        QCOMPARE(received, WireForm(uri));
        raw.close();
        PaymentServer::clearPendingUris();

        PaymentServer first{nullptr};
        QSignalSpy requests{&first, &PaymentServer::receivedPaymentRequest};
        collect({"quendal-qt", uri.toStdString()});
        QVERIFY(PaymentServer::forwardToRunningInstance().delivered);
        PaymentServer::clearPendingUris();
        // Before uiReady the URI only waits.
        QVERIFY(WaitFor([] { return !PaymentServer::pendingUriList().isEmpty(); }));
        QCOMPARE(requests.count(), 0);
        first.uiReady();
        QCOMPARE(requests.count(), 1);
        QCOMPARE(requests.at(0).at(0).value<SendCoinsRecipient>().address, m_address);
        QVERIFY(PaymentServer::pendingUriList().isEmpty());
    }

    // Links handed over while the first one's box is open, the boxes then
    // closed newest or oldest first: each link is handled after the one
    // before it, whose box is closed by then, and the connections are gone
    // while the first box is still open.
    void handOversWhileABoxIsOpen_data()
    {
        QTest::addColumn<bool>("newest_first");
        QTest::newRow("newest box closed first") << true;
        QTest::newRow("oldest box closed first") << false;
    }
    void handOversWhileABoxIsOpen()
    {
        QFETCH(bool, newest_first);
        PaymentServer server{nullptr};
        QVERIFY(server.isListening());
        server.uiReady();
        QStringList events;
        QList<QPointer<QMessageBox>> boxes;
        // As the main window shows messages: an error in a modal box.
        connect(&server, &PaymentServer::message, [&](const QString& title, const QString& text, unsigned int style) {
            QCOMPARE(style, 0x10000402u);
            QMessageBox box{QMessageBox::Critical, title, text, QMessageBox::Ok};
            boxes << &box;
            events << "shown " + text;
            box.exec();
            events << "closed " + text;
        });
        connect(&server, &PaymentServer::receivedPaymentRequest,
                [&](const SendCoinsRecipient& recipient) { events << "request " + recipient.address; });
        const auto open_boxes = [&] {
            QList<QMessageBox*> open;
            for (const auto& box : boxes) {
                if (box && box->isVisible()) open << box;
            }
            return open;
        };
        const auto connections = [&] { return server.findChildren<QLocalSocket*>().size(); };
        // Connections the server took, each counted once as it comes.
        int accepted{0};
        auto* local_server{server.findChild<QLocalServer*>()};
        QVERIFY(local_server);
        connect(local_server, &QLocalServer::newConnection, [&] {
            for (QLocalSocket* socket : local_server->findChildren<QLocalSocket*>()) {
                if (!socket->property("counted").toBool()) ++accepted;
                socket->setProperty("counted", true);
            }
        });
        std::string bad_address_error;
        ParseAddressWithError("notanaddress", bad_address_error);
        const QString slashes_error{"'quendal://' is not a valid URI. Use 'quendal:' instead."};

        // The script runs from timer ticks, which come inside the boxes' own
        // event loops too, where this function waits.
        int step{0};
        bool gone_under_first_box{false};
        QTimer script;
        connect(&script, &QTimer::timeout, [&] {
            if (step == 0) {
                step = 1;
                handOver("quendal://" + m_address);
            } else if (step == 1 && open_boxes().size() == 1) {
                step = 2;
                handOver("quendal:notanaddress");
                handOver("quendal:" + m_address + "?amount=0.5");
            } else if (step == 2 && ((accepted == 3 && connections() == 0) || open_boxes().size() > 1)) {
                step = 3;
                gone_under_first_box = connections() == 0 && events.size() == 1;
            } else if (step == 3 && !open_boxes().isEmpty()) {
                const QList<QMessageBox*> open{open_boxes()};
                (newest_first ? open.back() : open.front())->done(QMessageBox::Ok);
            }
        });
        script.start(20);
        QVERIFY(WaitFor([&] { return step == 3 && boxes.size() >= 2 && open_boxes().isEmpty() && events.size() >= 5; }));
        script.stop();
        QVERIFY(gone_under_first_box);
        const QStringList expected{"shown " + slashes_error, "closed " + slashes_error,
                                   "shown " + QString::fromStdString(bad_address_error),
                                   "closed " + QString::fromStdString(bad_address_error), "request " + m_address};
        QCOMPARE(events, expected);
        QCOMPARE(connections(), 0);
    }

    // One limit whichever way a URI comes: up to it the URI reaches the send
    // page, above it the program says why it does not take it, and a second
    // start that handed it over fails with the same words.
    void longUrisTakenOrRefusedAlike_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<qsizetype>("length");
        const qsizetype limit{PaymentServer::MAX_URI_LENGTH};
        for (const char* way : {"command line", "hand-over", "hand-over before ready"}) {
            for (const qsizetype length : {qsizetype{1973}, qsizetype{2049}, qsizetype{2100}, limit, limit + 1, 4 * limit}) {
                QTest::addRow("%s, %lld characters", way, static_cast<long long>(length)) << QString{way} << length;
            }
        }
    }
    void longUrisTakenOrRefusedAlike()
    {
        QFETCH(QString, way);
        QFETCH(qsizetype, length);
        const QString head{"quendal:" + m_address + "?amount=0.25&message="};
        const QString uri{head + QString(length - head.size(), 'm')};
        const bool taken{length <= PaymentServer::MAX_URI_LENGTH};
        PaymentServer running{nullptr, /*start_local_server=*/way != "command line"};
        QSignalSpy requests{&running, &PaymentServer::receivedPaymentRequest};
        QSignalSpy messages{&running, &PaymentServer::message};
        if (way != "hand-over before ready") running.uiReady();
        collect({"quendal-qt", "-regtest", uri.toStdString()});
        if (way != "command line") {
            const PaymentServer::HandOff hand_off{PaymentServer::forwardToRunningInstance()};
            QVERIFY(hand_off.delivered);
            QCOMPARE(hand_off.too_long, taken ? QList<qsizetype>{} : QList<qsizetype>{length});
            PaymentServer::clearPendingUris();
            // Given the time to arrive while the window is not ready yet.
            if (way == "hand-over before ready") QTest::qWait(200);
        }
        if (way != "hand-over") running.uiReady();
        QVERIFY(WaitFor([&] { return requests.count() + messages.count() > 0; }));
        QTest::qWait(50);
        if (taken) {
            QCOMPARE(messages.count(), 0);
            QCOMPARE(requests.count(), 1);
            QCOMPARE(requests.at(0).at(0).value<SendCoinsRecipient>().message.size(), length - head.size());
        } else {
            QCOMPARE(requests.count(), 0);
            QCOMPARE(messages.count(), 1);
            QCOMPARE(messages.at(0).at(1).toString(), PaymentServer::tooLongText(length));
            QCOMPARE(messages.at(0).at(2).toUInt(), 0x10000402u);
        }
    }

    void noInstanceNoHandOff()
    {
        QVERIFY(!PaymentServer::forwardToRunningInstance().delivered); // nothing to send
        collect({"quendal-qt", ("quendal:" + m_address).toStdString()});
        QVERIFY(!PaymentServer::forwardToRunningInstance().delivered); // nobody listens
    }

    void messages()
    {
        PaymentServer server{nullptr, false};
        server.uiReady();
        QSignalSpy spy{&server, &PaymentServer::message};
        QSignalSpy requests{&server, &PaymentServer::receivedPaymentRequest};
        handle(server, "QUENDAL:" + m_address);
        QCOMPARE(requests.count(), 1); // the scheme ignores case
        handle(server, "quendal://" + m_address);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(1).toString(), QString("'quendal://' is not a valid URI. Use 'quendal:' instead."));
        QCOMPARE(spy.at(0).at(2).toUInt(), 0x10000402u);
        spy.clear();
        handle(server, "quendal:" + m_address + "?amount=abc");
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(2).toUInt(), 0x1u);
        spy.clear();
        handle(server, "quendal:notanaddress?r=https://merchant.example/pay");
        QCOMPARE(spy.count(), 2);
        QVERIFY(spy.at(0).at(1).toString().startsWith("Cannot process payment request because BIP70"));
        QCOMPARE(spy.at(1).at(2).toUInt(), 0x10000402u);
        QCOMPARE(requests.count(), 1);
        spy.clear();
        const QString file{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "request.bin"))};
        QFile f{file};
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        handle(server, file);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QString("Payment request file handling"));
        handle(server, "some words");
        QCOMPARE(spy.count(), 1);
    }

    void leftoverSocketReplacedLiveOneKept()
    {
        const QString name{PaymentServer::localServerName(/*create_directory=*/true)};
        {
            // A crashed instance leaves its socket file behind.
            QLocalServer crashed;
            crashed.setSocketOptions(QLocalServer::UserAccessOption);
            QVERIFY(crashed.listen(name));
            crashed.close();
            ::unlink(QFile::encodeName(name).constData());
            const int fd{::socket(AF_UNIX, SOCK_STREAM, 0)};
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, QFile::encodeName(name).constData(), sizeof(addr.sun_path) - 1);
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            ::close(fd);
        }
        QVERIFY(QFileInfo::exists(name));
        PaymentServer replaced{nullptr};
        QVERIFY(replaced.isListening());

        // A second server leaves the live socket alone.
        PaymentServer second{nullptr};
        QVERIFY(!second.isListening());
        QVERIFY(replaced.isListening());
        collect({"quendal-qt", ("quendal:" + m_address).toStdString()});
        QVERIFY(PaymentServer::forwardToRunningInstance().delivered);
    }

    void stallingClientLeavesLoopRunning()
    {
        PaymentServer server{nullptr};
        QLocalSocket staller;
        staller.connectToServer(PaymentServer::localServerName());
        QVERIFY(staller.waitForConnected(1000));
        staller.write(QByteArray("\x00\x00", 2));
        staller.flush();
        // The event loop keeps turning while the server waits for the rest.
        int ticks{0};
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(10);
        QVERIFY(WaitFor([&] { return ticks >= 20; }, 3000));

        // A count over the limit is refused at once, without waiting for
        // the text it announces.
        QSignalSpy requests{&server, &PaymentServer::receivedPaymentRequest};
        QSignalSpy messages{&server, &PaymentServer::message};
        server.uiReady();
        QLocalSocket big;
        big.connectToServer(PaymentServer::localServerName());
        QVERIFY(big.waitForConnected(1000));
        big.write(WireCount(2 * (PaymentServer::MAX_URI_LENGTH + 1)) + QByteArray{"\0q", 2});
        big.flush();
        QVERIFY(WaitFor([&] { return big.state() == QLocalSocket::UnconnectedState; }, 3000));
        QVERIFY(WaitFor([&] { return messages.count() == 1; }, 3000));
        QCOMPARE(messages.at(0).at(1).toString(), PaymentServer::tooLongText(PaymentServer::MAX_URI_LENGTH + 1));
        QCOMPARE(requests.count(), 0);
    }
};

QUENDAL_QT_TEST(PaymentServerTests);

/** The main window's boxes for links handed over while one of them is open,
 *  one after the other, on a real X server. */
class PaymentServerScreenshotTests : public ScreenshotTestBase
{
    Q_OBJECT

private Q_SLOTS:
    void boxesOfLinksHandedOver()
    {
        NodeWindowFixture fixture;
        QVERIFY(fixture.start());
        const std::unique_ptr<NetworkLook> look{NetworkLook::forChain(ChainKind::REGTEST)};
        {
            QuendalGUI window{fixture.node(), fixture.style.get(), look.get()};
            window.resize(900, 560);
            window.attachClientModel(fixture.client.get(), &fixture.tip);
            window.show();
            PaymentServer server{nullptr};
            QVERIFY(server.isListening());
            connect(&server, &PaymentServer::message, &window,
                    [&window](const QString& title, const QString& text, unsigned int kind) {
                        window.message(title, text, kind);
                    });
            server.uiReady();
            const QString address{QString::fromStdString(FormatAddress(PKHash{Blob160{}}))};
            const QString head{"quendal:" + address + "?amount=0.25&message="};
            // Each link and the picture of the box it opens; the last two are
            // handed over while the first one's box is open.
            const std::vector<std::pair<QString, const char*>> links{
                {"quendal://" + address, "payment-link-slashes"},
                {"quendal:notanaddress", "payment-link-bad-address"},
                {head + QString(PaymentServer::MAX_URI_LENGTH + 1 - head.size(), 'm'), "payment-link-too-long"}};
            size_t saved{0};
            bool busy{false};
            QTimer script;
            connect(&script, &QTimer::timeout, [&] {
                QMessageBox* box{nullptr};
                for (QMessageBox* b : window.findChildren<QMessageBox*>()) {
                    if (b->isVisible()) box = b;
                }
                if (busy || !box || saved == links.size()) return;
                busy = true;
                if (saved == 0) {
                    handOver(links[1].first);
                    handOver(links[2].first);
                }
                // Saving waits in the event loop, where this timer comes again.
                save(box, links[saved++].second);
                box->done(QMessageBox::Ok);
                busy = false;
            });
            script.start(50);
            handOver(links[0].first);
            QVERIFY(WaitFor([&] { return saved == links.size() && !busy; }, 60000));
            script.stop();
            window.attachClientModel(nullptr);
        }
        fixture.stop();
    }
};

QUENDAL_QT_TEST(PaymentServerScreenshotTests);
#include "paymentserver_tests.moc"
