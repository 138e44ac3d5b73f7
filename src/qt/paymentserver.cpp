#include <qt/paymentserver.h>

#include <common/args.h>
#include <addresstype.h>
#include <key_io.h>
#include <logging/logging.h>
#include <qt/guiutil.h>
#include <qt/quendal.h>

#include <QApplication>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QUrlQuery>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int URI_CONNECT_TIMEOUT_MS{1000};
constexpr int HANDOFF_READ_TIMEOUT_MS{30000};
constexpr unsigned int MSG_ERROR{0x10000402};
constexpr unsigned int MSG_ICON_WARNING{0x1};

QSet<QString>& PendingUris()
{
    static QSet<QString> uris;
    return uris;
}

// The longest socket path Qt listens on: a socket address holds 108 bytes
// with the terminating zero, and Qt refuses the last one as well.
constexpr qsizetype MAX_SOCKET_PATH_BYTES{sizeof(sockaddr_un{}.sun_path) - 2};

bool FitsSocketAddress(const QString& path) { return QFile::encodeName(path).size() <= MAX_SOCKET_PATH_BYTES; }

// TMPDIR when it names a directory this user may write in, else /tmp, never
// the root of the file system (where Qt's temporary path, empty for a TMPDIR
// that names nothing, would put our directory).
QString TemporaryDirectory()
{
    const QString tmpdir{qEnvironmentVariable("TMPDIR")};
    if (tmpdir.isEmpty() || !QDir::isAbsolutePath(tmpdir)) return "/tmp";
    const QByteArray path{QFile::encodeName(tmpdir)};
    struct stat st;
    if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(path.constData(), W_OK | X_OK) != 0) {
        return "/tmp";
    }
    const QString canonical{QDir{tmpdir}.canonicalPath()};
    return canonical.isEmpty() || canonical == "/" ? QString{"/tmp"} : canonical;
}

// Directories of our own for the socket when the session has no runtime
// directory: one under the temporary directory, and one under /tmp for a
// temporary directory whose path leaves no room for the socket's name.
QStringList OwnSocketDirectories()
{
    const QString own{QString("quendal-%1").arg(::getuid())};
    QStringList dirs{TemporaryDirectory() + "/" + own};
    if (dirs.front() != "/tmp/" + own) dirs << "/tmp/" + own;
    return dirs;
}

// Why the server does not listen: a sentence naming the place (%1) and the
// reason (%2); the reason takes the detail as its %1, or is the detail alone.
struct ListenRefusal {
    const char* sentence;
    QString place;
    const char* reason;
    QString detail;
};

constexpr const char* REFUSED_DIRECTORY{
    QT_TRANSLATE_NOOP("PaymentServer", "The directory %1 cannot hold the payment URI socket: %2.")};
constexpr const char* REFUSED_SOCKET{QT_TRANSLATE_NOOP("PaymentServer", "The payment URI socket %1 cannot be used: %2.")};

// The refusal as written, for the log, or in the user's language, for the box.
QString RefusalText(const ListenRefusal& refusal, bool translated)
{
    const auto say = [translated](const char* text) {
        return translated ? QCoreApplication::translate("PaymentServer", text) : QString::fromUtf8(text);
    };
    QString reason{refusal.detail};
    if (refusal.reason) reason = refusal.detail.isEmpty() ? say(refusal.reason) : say(refusal.reason).arg(refusal.detail);
    return say(refusal.sentence).arg(refusal.place, reason);
}

QString ErrnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Why `dir` may not hold the socket; nothing when it is a directory only this
// user can enter.
std::optional<ListenRefusal> DirectoryRefusal(const QString& dir)
{
    const auto refused = [&dir](const char* reason, QString detail = {}) {
        return ListenRefusal{REFUSED_DIRECTORY, dir, reason, std::move(detail)};
    };
    struct stat st;
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0) {
        const int error{errno};
        return refused(QT_TRANSLATE_NOOP("PaymentServer", "it cannot be examined (%1)"), ErrnoText(error));
    }
    if (S_ISLNK(st.st_mode)) return refused(QT_TRANSLATE_NOOP("PaymentServer", "it is a symbolic link"));
    if (!S_ISDIR(st.st_mode)) return refused(QT_TRANSLATE_NOOP("PaymentServer", "it is not a directory"));
    if (st.st_uid != ::getuid()) {
        return refused(QT_TRANSLATE_NOOP("PaymentServer", "it is owned by another user (user id %1)"),
                       QString::number(st.st_uid));
    }
    if ((st.st_mode & 077) != 0) {
        return refused(QT_TRANSLATE_NOOP("PaymentServer", "other users can enter it (mode %1)"),
                       QString("%1").arg(st.st_mode & 07777, 4, 8, QChar{'0'}));
    }
    return std::nullopt;
}

// Where the socket named `name` goes, or why it cannot go there.
struct SocketDirectory {
    QString path;
    std::optional<ListenRefusal> refusal;
};

// A directory only this user can enter whose path leaves room for a socket
// named `name`: the session's runtime directory, else the first of our own
// directories where the name fits, made only when `create` (a listening
// server makes it; one that only looks for a server does not). The choice
// depends on the environment alone, so a server and the instances that look
// for it pick the same directory.
SocketDirectory UserSocketDirectory(const QString& name, bool create)
{
    const QString runtime{qEnvironmentVariable("XDG_RUNTIME_DIR")};
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && FitsSocketAddress(runtime + "/" + name) &&
        !DirectoryRefusal(runtime)) {
        return {runtime, std::nullopt};
    }
    const QStringList own{OwnSocketDirectories()};
    for (const QString& dir : own) {
        if (!FitsSocketAddress(dir + "/" + name)) continue;
        if (create && ::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
            const int error{errno};
            return {{}, ListenRefusal{REFUSED_DIRECTORY, dir, QT_TRANSLATE_NOOP("PaymentServer", "it cannot be made (%1)"),
                                      ErrnoText(error)}};
        }
        if (auto refusal{DirectoryRefusal(dir)}) return {{}, std::move(refusal)};
        return {dir, std::nullopt};
    }
    return {{}, ListenRefusal{REFUSED_DIRECTORY, own.back(),
                              QT_TRANSLATE_NOOP("PaymentServer", "its path leaves no room for the socket's name"), {}}};
}

QString LocalServerName(bool create_directory, std::optional<ListenRefusal>* refusal = nullptr)
{
    const QString data_dir{GUIUtil::PathToText(g_option_store.DataDirectory(true))};
    const QString name{"QuendalQt" + QString::number(qHash(data_dir, 0))};
    SocketDirectory dir{UserSocketDirectory(name, create_directory)};
    if (refusal) *refusal = std::move(dir.refusal);
    return dir.path.isEmpty() ? QString{} : dir.path + "/" + name;
}

// A socket file left by an instance that crashed, owned by this user.
bool IsOwnSocket(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

bool ConnectsTo(const QString& name)
{
    QLocalSocket socket;
    socket.connectToServer(name, QIODevice::WriteOnly);
    const bool connected{socket.waitForConnected(URI_CONNECT_TIMEOUT_MS)};
    socket.abort();
    return connected;
}

void CriticalBox(const QString& title, const QString& text)
{
    const QString platform{QGuiApplication::platformName()};
    if (platform == "offscreen" || platform == "minimal") {
        std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(text));
        return;
    }
    QMessageBox::critical(nullptr, title, text);
}

// The failure box, naming where and why, and the same line in the log.
void ReportListenFailure(const ListenRefusal& refusal)
{
    const char* failure{QT_TRANSLATE_NOOP("PaymentServer", "Cannot start quendal: click-to-pay handler")};
    LogWarning("%s. %s\n", failure, RefusalText(refusal, /*translated=*/false).toStdString());
    CriticalBox(QCoreApplication::translate("PaymentServer", "Payment request error"),
                QCoreApplication::translate("PaymentServer", failure) + "\n" + RefusalText(refusal, /*translated=*/true));
}

} // namespace

QString PaymentServer::localServerName(bool create_directory) { return LocalServerName(create_directory); }

void PaymentServer::collectCommandLineUris(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const QString arg{QString::fromLocal8Bit(argv[i])};
        if (arg.startsWith("-")) continue;
        if (arg.startsWith(URI_SCHEME_PREFIX, Qt::CaseInsensitive)) PendingUris().insert(arg);
    }
}

QStringList PaymentServer::pendingUriList() { return PendingUris().values(); }
void PaymentServer::clearPendingUris() { PendingUris().clear(); }

QString PaymentServer::tooLongText(qsizetype length, bool translated)
{
    const char* text{QT_TRANSLATE_NOOP("PaymentServer", "The payment URI is %1 characters long; payment URIs of more "
                                                        "than %2 characters are refused.")};
    return (translated ? QCoreApplication::translate("PaymentServer", text) : QString::fromUtf8(text))
        .arg(length)
        .arg(MAX_URI_LENGTH);
}

PaymentServer::HandOff PaymentServer::forwardToRunningInstance()
{
    const QString name{localServerName()};
    if (name.isEmpty()) return {};
    HandOff result;
    for (const QString& uri : PendingUris()) {
        QLocalSocket socket;
        socket.connectToServer(name, QIODevice::WriteOnly);
        if (!socket.waitForConnected(URI_CONNECT_TIMEOUT_MS)) return {};
        // A URI that is too long goes over too, so that the running instance
        // says why it does not take it.
        QByteArray block;
        QDataStream out(&block, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_0);
        out << uri;
        socket.write(block);
        socket.flush();
        socket.waitForBytesWritten(URI_CONNECT_TIMEOUT_MS);
        socket.disconnectFromServer();
        result.delivered = true;
        if (uri.size() > MAX_URI_LENGTH) result.too_long << uri.size();
    }
    return result;
}

PaymentServer::PaymentServer(QObject* parent, bool start_local_server) : QObject(parent)
{
    if (parent) parent->installEventFilter(this);
    if (!start_local_server) return;
    std::optional<ListenRefusal> refusal;
    const QString name{LocalServerName(/*create_directory=*/true, &refusal)};
    for (const QString& dir : OwnSocketDirectories()) {
        if (name.startsWith(dir + "/")) m_fallback_dir = dir;
    }
    if (refusal) {
        ReportListenFailure(*refusal);
        return;
    }
    // Only a socket nobody answers on is stale; a live one belongs to a
    // running instance and stays.
    // Qt puts a user-only socket in place by renaming, which would replace
    // a live one; so anything that is there and is not our own dead socket
    // stops us.
    struct stat st;
    if (::lstat(QFile::encodeName(name).constData(), &st) == 0) {
        if (!IsOwnSocket(name)) {
            ReportListenFailure({REFUSED_SOCKET, name,
                                 QT_TRANSLATE_NOOP("PaymentServer", "something other than a socket of this user is there"), {}});
            return;
        }
        if (ConnectsTo(name)) {
            ReportListenFailure({REFUSED_SOCKET, name, QT_TRANSLATE_NOOP("PaymentServer", "another instance listens on it"), {}});
            return;
        }
        QLocalServer::removeServer(name);
    }
    m_uri_server = new QLocalServer(this);
    m_uri_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_uri_server->listen(name)) {
        ReportListenFailure({REFUSED_SOCKET, name, nullptr, m_uri_server->errorString()});
        return;
    }
    connect(m_uri_server, &QLocalServer::newConnection, this, &PaymentServer::handleURIConnection);
}

PaymentServer::~PaymentServer()
{
    // Closing removes the socket file; the fallback directory goes with the
    // last socket in it (rmdir leaves one that is not empty).
    if (m_uri_server) m_uri_server->close();
    if (!m_fallback_dir.isEmpty()) ::rmdir(QFile::encodeName(m_fallback_dir).constData());
}

bool PaymentServer::isListening() const { return m_uri_server && m_uri_server->isListening(); }

void PaymentServer::handleURIConnection()
{
    while (QLocalSocket* socket{m_uri_server->nextPendingConnection()}) {
        // Read as the bytes come, never waiting on the GUI thread: a client
        // that stalls is dropped after the time-out, and no more is held
        // than the longest URI needs.
        socket->setReadBufferSize(MAX_HANDOFF_BYTES);
        auto* timer{new QTimer(socket)};
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readHandOff(socket); });
        timer->start(HANDOFF_READ_TIMEOUT_MS);
        if (socket->bytesAvailable() > 0) readHandOff(socket);
    }
}

void PaymentServer::readHandOff(QLocalSocket* socket)
{
    if (socket->property("done").toBool() || socket->bytesAvailable() < 4) return;
    const QByteArray head{socket->peek(4)};
    const quint32 length{(quint32(quint8(head[0])) << 24) | (quint32(quint8(head[1])) << 16) |
                         (quint32(quint8(head[2])) << 8) | quint32(quint8(head[3]))};
    if (length != 0xFFFFFFFF && length % 2 != 0) {
        socket->abort();
        return;
    }
    if (length != 0xFFFFFFFF && length / 2 > MAX_URI_LENGTH) {
        socket->setProperty("done", true);
        receive({{}, qsizetype{length / 2}});
        socket->abort();
        return;
    }
    const qint64 needed{4 + (length == 0xFFFFFFFF ? 0 : qint64{length})};
    if (socket->bytesAvailable() < needed) return;
    const QByteArray block{socket->read(needed)};
    // The connection's part ends here: the URI is handled later, from the
    // event loop, and nothing it opens may outlive or run inside this
    // socket's signal.
    socket->setProperty("done", true);
    socket->deleteLater();
    QDataStream in(block);
    in.setVersion(QDataStream::Qt_4_0);
    QString uri;
    in >> uri;
    receive({uri, uri.size()});
}

void PaymentServer::handleURIOrFile(const QString& s) { receive({s, s.size()}); }

void PaymentServer::receive(Link link)
{
    // Of a URI that is too long only its length is kept, for the message.
    if (link.length > MAX_URI_LENGTH) link.text.clear();
    if (m_defer_uris && link.length <= MAX_URI_LENGTH) {
        PendingUris().insert(link.text);
        return;
    }
    m_queue << std::move(link);
    if (!m_defer_uris) scheduleQueue();
}

void PaymentServer::scheduleQueue()
{
    if (m_queue_scheduled) return;
    m_queue_scheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_queue_scheduled = false;
            handleQueue();
        },
        Qt::QueuedConnection);
}

void PaymentServer::handleQueue()
{
    // A message box runs an event loop of its own, in which more links
    // arrive; they wait until the box is closed, then come in turn.
    if (m_handling || m_defer_uris) return;
    m_handling = true;
    const QPointer<PaymentServer> alive{this};
    while (!m_queue.isEmpty()) {
        handle(m_queue.takeFirst());
        if (!alive) return;
    }
    m_handling = false;
}

void PaymentServer::handle(const Link& link)
{
    const QString& s{link.text};
    if (link.length > MAX_URI_LENGTH) {
        Q_EMIT message(tr("URI handling"), tooLongText(link.length), MSG_ERROR);
        return;
    }
    const QString bip70{tr("Cannot process payment request because BIP70 is not supported.\nDue to widespread "
                           "security flaws in BIP70 it's strongly recommended that any merchant instructions to "
                           "switch wallets be ignored.\nIf you are receiving this error you should request the "
                           "merchant provide a BIP21 compatible URI.")};
    if (s.startsWith("quendal://", Qt::CaseInsensitive)) {
        Q_EMIT message(tr("URI handling"), tr("'quendal://' is not a valid URI. Use 'quendal:' instead."), MSG_ERROR);
        return;
    }
    if (s.startsWith(URI_SCHEME_PREFIX, Qt::CaseInsensitive)) {
        SendCoinsRecipient recipient;
        if (!GUIUtil::ParsePaymentUri(s, &recipient)) {
            Q_EMIT message(tr("URI handling"),
                           tr("URI cannot be parsed! This can be caused by an invalid Quendal address or malformed "
                              "URI parameters."),
                           MSG_ICON_WARNING);
            return;
        }
        std::string error;
        if (IsValidDestination(ParseAddressWithError(recipient.address.toStdString(), error))) {
            Q_EMIT receivedPaymentRequest(recipient);
            return;
        }
        if (QUrlQuery(QUrl(s, QUrl::TolerantMode)).hasQueryItem("r")) {
            Q_EMIT message(tr("URI handling"), bip70, MSG_ICON_WARNING);
        }
        Q_EMIT message(tr("URI handling"), QString::fromStdString(error), MSG_ERROR);
        return;
    }
    if (QFileInfo::exists(s)) Q_EMIT message(tr("Payment request file handling"), bip70, MSG_ICON_WARNING);
}

void PaymentServer::uiReady()
{
    m_defer_uris = false;
    for (const QString& uri : PendingUris()) m_queue << Link{uri, uri.size()};
    PendingUris().clear();
    handleQueue();
}

bool PaymentServer::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::FileOpen) {
        auto* file_event{static_cast<QFileOpenEvent*>(event)};
        if (!file_event->file().isEmpty()) {
            handleURIOrFile(file_event->file());
        } else if (!file_event->url().isEmpty()) {
            handleURIOrFile(file_event->url().toString());
        }
        return true;
    }
    return QObject::eventFilter(object, event);
}
