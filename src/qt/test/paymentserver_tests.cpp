#include <qt/test/util.h>

#include <addresstype.h>
#include <common/args.h>
#include <logging/logging.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/paymentserver.h>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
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
QByteArray WireForm(const QString& text)
{
    QByteArray bytes;
    const quint32 n{static_cast<quint32>(text.size() * 2)};
    for (int shift : {24, 16, 8, 0}) bytes.append(static_cast<char>((n >> shift) & 0xff));
    for (const QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() >> 8));
        bytes.append(static_cast<char>(c.unicode() & 0xff));
    }
    return bytes;
}

char* Arg(std::string& s) { return s.data(); }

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

    void collect(std::vector<std::string> words)
    {
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(Arg(w));
        PaymentServer::collectCommandLineUris(static_cast<int>(argv.size()), argv.data());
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
            QVERIFY(!PaymentServer::forwardToRunningInstance());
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
        QVERIFY(PaymentServer::forwardToRunningInstance());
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
        QVERIFY(PaymentServer::forwardToRunningInstance());
        QVERIFY(WaitFor([&] { return received.size() >= WireForm(uri).size(); }));
        QCOMPARE(received, WireForm(uri));
        raw.close();
        PaymentServer::clearPendingUris();

        PaymentServer first{nullptr};
        QSignalSpy requests{&first, &PaymentServer::receivedPaymentRequest};
        collect({"quendal-qt", uri.toStdString()});
        QVERIFY(PaymentServer::forwardToRunningInstance());
        PaymentServer::clearPendingUris();
        // Before uiReady the URI only waits.
        QVERIFY(WaitFor([] { return !PaymentServer::pendingUriList().isEmpty(); }));
        QCOMPARE(requests.count(), 0);
        first.uiReady();
        QCOMPARE(requests.count(), 1);
        QCOMPARE(requests.at(0).at(0).value<SendCoinsRecipient>().address, m_address);
        QVERIFY(PaymentServer::pendingUriList().isEmpty());
    }

    void noInstanceNoHandOff()
    {
        QVERIFY(!PaymentServer::forwardToRunningInstance()); // nothing to send
        collect({"quendal-qt", ("quendal:" + m_address).toStdString()});
        QVERIFY(!PaymentServer::forwardToRunningInstance()); // nobody listens
    }

    void messages()
    {
        PaymentServer server{nullptr, false};
        server.uiReady();
        QSignalSpy spy{&server, &PaymentServer::message};
        QSignalSpy requests{&server, &PaymentServer::receivedPaymentRequest};
        server.handleURIOrFile("QUENDAL:" + m_address);
        QCOMPARE(requests.count(), 1); // the scheme ignores case
        server.handleURIOrFile("quendal://" + m_address);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(1).toString(), QString("'quendal://' is not a valid URI. Use 'quendal:' instead."));
        QCOMPARE(spy.at(0).at(2).toUInt(), 0x10000402u);
        spy.clear();
        server.handleURIOrFile("quendal:" + m_address + "?amount=abc");
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(2).toUInt(), 0x1u);
        spy.clear();
        server.handleURIOrFile("quendal:notanaddress?r=https://merchant.example/pay");
        QCOMPARE(spy.count(), 2);
        QVERIFY(spy.at(0).at(1).toString().startsWith("Cannot process payment request because BIP70"));
        QCOMPARE(spy.at(1).at(2).toUInt(), 0x10000402u);
        QCOMPARE(requests.count(), 1);
        spy.clear();
        const QString file{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "request.bin"))};
        QFile f{file};
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        server.handleURIOrFile(file);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QString("Payment request file handling"));
        server.handleURIOrFile("some words");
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
        QVERIFY(PaymentServer::forwardToRunningInstance());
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

        // An oversized hand-off is dropped without reading it as a URI.
        QSignalSpy requests{&server, &PaymentServer::receivedPaymentRequest};
        server.uiReady();
        QLocalSocket big;
        big.connectToServer(PaymentServer::localServerName());
        QVERIFY(big.waitForConnected(1000));
        big.write(WireForm("quendal:" + m_address + "?message=" + QString(5000, 'x')));
        big.flush();
        QVERIFY(WaitFor([&] { return big.state() == QLocalSocket::UnconnectedState; }, 3000));
        QCOMPARE(requests.count(), 0);
    }
};

QUENDAL_QT_TEST(PaymentServerTests);
#include "paymentserver_tests.moc"
