#include <qt/guiutil.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPluginLoader>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QStyle>
#include <QSysInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace GUIUtil {

QString FileFilterSuffix(const QString& filter)
{
    static const QRegularExpression re{R"(.* \(\*\.(.*)[ \)])", QRegularExpression::InvertedGreedinessOption};
    const QRegularExpressionMatch m{re.match(filter)};
    return m.hasMatch() ? m.captured(1) : QString{};
}

namespace {
// A file dialog given a folder that does not exist offers the folder's name
// as the file name: without a documents folder the home folder is used, and
// without that the current one.
QString DefaultFileFolder()
{
    for (const QString& folder : {QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), QDir::homePath()}) {
        if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
    }
    return QDir::currentPath();
}

// A suggested name without a folder is offered in the default folder.
QString StartDirectory(const QString& dir)
{
    if (dir.isEmpty()) return DefaultFileFolder();
    return QFileInfo(dir).isRelative() ? DefaultFileFolder() + "/" + dir : dir;
}
} // namespace

QString AskSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                        QString* selected_suffix_out)
{
    QString selected_filter;
    QString result{QDir::toNativeSeparators(
        QFileDialog::getSaveFileName(parent, caption, StartDirectory(dir), filter, &selected_filter))};
    const QString suffix{FileFilterSuffix(selected_filter)};
    if (!result.isEmpty() && QFileInfo(result).suffix().isEmpty() && !suffix.isEmpty()) {
        if (!result.endsWith(".")) result.append(".");
        result.append(suffix);
    }
    if (selected_suffix_out) *selected_suffix_out = suffix;
    return result;
}

QString AskOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                        QString* selected_suffix_out)
{
    QString selected_filter;
    const QString result{QDir::toNativeSeparators(
        QFileDialog::getOpenFileName(parent, caption, StartDirectory(dir), filter, &selected_filter))};
    if (selected_suffix_out) *selected_suffix_out = FileFilterSuffix(selected_filter);
    return result;
}

namespace {
// The longest name of a file that the common file systems take, in bytes.
constexpr qsizetype LONGEST_FILE_NAME{255};
// What the temporary file's name adds to the name of the file: "." before
// it, then "." and up to 13 random characters and ".tmp".
constexpr qsizetype TEMP_NAME_EXTRA{19};

QString FailureReason(const QFileDevice& file)
{
    return file.error() != QFileDevice::NoError ? file.errorString() : QString::fromStdString(ErrnoMessage(EIO));
}

// Writes through `write` into `fd` and closes it; true only when every write,
// the sync to the disk and the close succeeded.
bool WriteAndClose(int fd, const std::function<bool(QIODevice&)>& write, QString& reason)
{
    QFile file;
    // Unbuffered, so that each write reaches the file and a failed one keeps
    // its error: closing would clear an error that an earlier write left.
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        reason = FailureReason(file);
        ::close(fd);
        return false;
    }
    if (!write(file) || file.error() != QFileDevice::NoError) {
        reason = FailureReason(file);
    } else if (::fsync(fd) != 0) {
        reason = QString::fromStdString(ErrnoMessage(errno));
    }
    file.close();
    if (reason.isEmpty() && file.error() != QFileDevice::NoError) reason = file.errorString();
    return reason.isEmpty();
}

// For a folder that takes no new file: the existing file is emptied and
// written itself.
bool WriteInPlace(const QByteArray& path, const std::function<bool(QIODevice&)>& write, QString& reason)
{
    const RegularDescriptor opened{OpenRegularDescriptor(fs::path{path.toStdString()}, O_WRONLY)};
    if (opened.fd < 0) {
        reason = QString::fromStdString(RegularDescriptorError(opened.error));
        return false;
    }
    if (::ftruncate(opened.fd, 0) != 0) {
        reason = QString::fromStdString(ErrnoMessage(errno));
        ::close(opened.fd);
        return false;
    }
    return WriteAndClose(opened.fd, write, reason);
}
} // namespace

QString FittingFileName(const QString& stem, const QString& suffix)
{
    // A separator would turn the name into a path through folders that do not exist.
    QString name{stem};
    name.replace('/', '-');
    name.replace(QChar{0}, '-');
    const qsizetype room{LONGEST_FILE_NAME - QFile::encodeName(suffix).size()};
    // No unit of the text takes less than a byte: what lies past `room` of
    // them never fits, and goes at once.
    if (name.size() > room) {
        name.truncate(room);
        if (!name.isEmpty() && name.back().isHighSurrogate()) name.chop(1);
    }
    while (!name.isEmpty() && QFile::encodeName(name).size() > room) {
        name.chop(1);
        // Never half of a pair that stands for one character.
        if (!name.isEmpty() && name.back().isHighSurrogate()) name.chop(1);
    }
    return name + suffix;
}

bool SyncSettings(QSettings& settings)
{
    settings.sync();
    if (settings.status() != QSettings::FormatError) return settings.status() == QSettings::NoError;
    // A damaged file read first leaves that error standing, written or not:
    // a fresh look at the store, which now holds what it read, tells.
    QSettings again{settings.fileName(), settings.format()};
    again.sync();
    return again.status() == QSettings::NoError;
}

QString SettingsWriteFailure(const QSettings& settings)
{
    // The store tells no cause; a folder that takes no file is the one to name.
    const QByteArray folder{QFile::encodeName(QFileInfo(settings.fileName()).absolutePath())};
    return ::access(folder.constData(), W_OK) != 0
               ? QString::fromStdString(ErrnoMessage(errno))
               : QCoreApplication::translate("GUIUtil", "it could not be written (the disk may be full)");
}

void SyncWindowSettings(QSettings& settings, const std::string& what)
{
    if (SyncSettings(settings)) return;
    LogWarning("The %s could not be written to %s: %s", what, settings.fileName().toStdString(),
               SettingsWriteFailure(settings).toStdString());
}

bool SaveUserFile(const QString& filename, const std::function<bool(QIODevice&)>& write, QString& reason)
{
    reason.clear();
    const auto fail = [&reason](int err) {
        reason = QString::fromStdString(ErrnoMessage(err));
        return false;
    };
    // The file a link names is replaced, not the link.
    QFileInfo target{filename};
    for (int depth{0}; target.isSymLink() && depth < 40; ++depth) target.setFile(target.symLinkTarget());
    const QByteArray path{QFile::encodeName(target.absoluteFilePath())};
    struct stat st{};
    const bool exists{::stat(path.constData(), &st) == 0};
    if (exists && !S_ISREG(st.st_mode)) {
        reason = QString::fromStdString(RegularDescriptorError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
        return false;
    }
    // A file the user may not write is not replaced either.
    if (exists && ::access(path.constData(), W_OK) != 0) return fail(errno);

    int fd{-1};
    QByteArray temp;
    // The temporary file is named after the file when that name fits the
    // folder's limit, else it takes a short one.
    bool short_name{QFile::encodeName(target.fileName()).size() + TEMP_NAME_EXTRA > LONGEST_FILE_NAME};
    for (int attempt{0}; fd < 0 && attempt < 100; ++attempt) {
        const QString random{QString::number(QRandomGenerator::global()->generate64(), 36)};
        temp = QFile::encodeName(target.absolutePath() + "/." + (short_name ? QString{} : target.fileName() + ".") +
                                 random + ".tmp");
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == ENAMETOOLONG && !short_name) {
            short_name = true; // a file system with a lower limit
        } else if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        if (exists && (errno == EACCES || errno == EPERM)) return WriteInPlace(path, write, reason);
        return fail(errno);
    }
    const auto discard = [&temp] { ::unlink(temp.constData()); };
    if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) {
        const int err{errno};
        ::close(fd);
        discard();
        return fail(err);
    }
    if (!WriteAndClose(fd, write, reason)) {
        discard();
        return false;
    }
    // Only the whole file takes the name.
    if (::rename(temp.constData(), path.constData()) != 0) {
        const int err{errno};
        discard();
        return fail(err);
    }
    return true;
}

bool OpenDebugLog(QString& error)
{
    const fs::path path{LoggerInstance().m_file_path};
    std::error_code ec;
    const bool exists{fs::exists(path, ec)};
    if (ec) {
        error = QObject::tr("%1: %2").arg(PathToText(path), QString::fromStdString(ec.message()));
        return false;
    }
    if (exists) QDesktopServices::openUrl(QUrl::fromLocalFile(PathToText(path)));
    return true;
}

bool EnsureEditableFile(const fs::path& path)
{
    FILE* file{OpenRegularFileForAppend(path)};
    if (!file) return false;
    return std::fclose(file) == 0;
}

bool OpenConfigFile(QString& error)
{
    const fs::path path{g_option_store.GetConfigFilePath()};
    QString reason;
    if (!EnsureEditableFile(path)) {
        // A FIFO or a device there is refused with EINVAL.
        reason = errno == EINVAL ? QObject::tr("Not a regular file") : QString::fromStdString(ErrnoMessage(errno));
    } else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(PathToText(path)))) {
        reason = QObject::tr("No program to open it is set up on this system");
    } else {
        return true;
    }
    error = QObject::tr("%1: %2").arg(PathToText(path), reason);
    return false;
}

fs::path StartupShortcutPath()
{
    // The desktop's autostart folder (XDG Base Directory layout).
    fs::path config;
    if (const char* xdg{std::getenv("XDG_CONFIG_HOME")}; xdg && *xdg && fs::PathFromUtf8(xdg).is_absolute()) {
        config = fs::PathFromUtf8(xdg);
    } else if (const char* home{std::getenv("HOME")}; home && *home) {
        config = fs::PathFromUtf8(home) / ".config";
    } else {
        return {};
    }
    const ChainKind chain{CurrentChainParams().GetChainType()};
    std::string name{"quendal"};
    if (chain == ChainKind::TESTNET) {
        name += "-testnet";
    } else if (chain != ChainKind::MAIN) {
        name += "-" + ChainTypeName(chain);
    }
    return config / "autostart" / (name + ".desktop");
}

bool StartupShortcutExists()
{
    const fs::path path{StartupShortcutPath()};
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

namespace {
// An Exec argument in double quotes, with the characters the desktop-entry
// format reserves inside quotes escaped.
std::string QuoteExecArgument(const std::string& arg)
{
    std::string out{"\""};
    for (const char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    // The entry's value layer reads backslashes once more.
    std::string escaped;
    for (const char c : out) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}
} // namespace

util::Result<void> SetStartupShortcut(bool enable)
{
    const fs::path path{StartupShortcutPath()};
    const auto fail{[&path](const std::string& reason) -> util::Result<void> {
        return util::Error{BilingualFromString(strprintf("%s: %s", fs::PathToUtf8(path), reason))};
    }};
    if (path.empty()) {
        if (!enable) return {};
        return util::Error{BilingualFromString("Neither XDG_CONFIG_HOME nor HOME names a folder for the login entry")};
    }
    std::error_code ec;
    // Whatever stands there goes, a dangling link too, never what a link names.
    if (fs::is_symlink(fs::symlink_status(path, ec)) || fs::exists(path, ec)) {
        if (!fs::remove(path, ec) && ec) return fail(ec.message());
    }
    if (!enable) return {};
    const std::string program{QCoreApplication::applicationFilePath().toStdString()};
    // A line break would end the entry's Exec line early.
    if (program.empty() || program.find_first_of("\r\n") != std::string::npos) {
        return fail("the program's own path cannot be written into the entry");
    }
    if (fs::create_directories(path.parent_path(), ec); ec) return fail(ec.message());
    const std::string chain{ChainTypeName(CurrentChainParams().GetChainType())};
    const std::string entry{"[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Quendal" +
                            (chain == "main" ? std::string{} : " (" + chain + ")") + "\n" +
                            "Exec=" + QuoteExecArgument(program) + " -min -chain=" + chain + "\n" +
                            "Terminal=false\n"
                            "Hidden=false\n"};
    // Made afresh: nothing put at the path meanwhile is followed or waited for.
    RegularFile file{OpenFreshFile(path)};
    if (!file.file) return fail(file.reason);
    const bool written{std::fwrite(entry.data(), 1, entry.size(), file.file) == entry.size()};
    const int err{errno};
    if (std::fclose(file.file) != 0 || !written) {
        const int close_err{errno};
        fs::remove(path, ec);
        return fail(ErrnoMessage(written ? close_err : err));
    }
    return {};
}

QString DefaultDataDirectoryText() { return PathToText(DefaultDataDirectory()); }

void LogQtInfo()
{
    LogInfo("Qt %s (%s), plugin=%s\n", qVersion(), "dynamic", QGuiApplication::platformName().toStdString());
    const auto plugins{QPluginLoader::staticPlugins()};
    if (plugins.isEmpty()) {
        LogInfo("No static plugins.\n");
    } else {
        LogInfo("Static plugins:\n");
        for (const QStaticPlugin& p : plugins) {
            const QJsonObject meta{p.metaData()};
            LogInfo(" %s, version %d\n", meta.value("className").toString().toStdString(),
                    meta.value("version").toInt());
        }
    }
    if (const QStyle* style{QApplication::style()}) {
        LogInfo("Style: %s / %s\n", style->objectName().toStdString(), style->metaObject()->className());
    }
    LogInfo("System: %s, %s\n", QSysInfo::prettyProductName().toStdString(), QSysInfo::buildAbi().toStdString());
    for (const QScreen* s : QGuiApplication::screens()) {
        LogInfo("Screen: %s %dx%d, pixel ratio=%.1f\n", s->name().toStdString(), s->size().width(),
                s->size().height(), s->devicePixelRatio());
    }
}

} // namespace GUIUtil
