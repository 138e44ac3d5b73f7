/*
 * Presents the user's options as rows of a list model and keeps each in its place: the login
 * entry, the Qt settings store or the node's settings file. Reads run from data to optionValue,
 * writes from setData to storeOption, which writes first and then updates a cached member,
 * signals, or marks a restart as pending. The proxy rows, the Tor proxy rows and the prune rows
 * each share one node setting, so a twin entry with a "-prev" suffix remembers the last value
 * while that feature is off. loadSettings must run before the cached members reflect the stores,
 * and it moves legacy keys to the node before it reads anything that depends on them.
 */
#include <qt/optionsmodel.h>

#include <common/args.h>
#include <common/clientversion.h>
#include <interfaces/node.h>
#include <logging/logging.h>
#include <node/caches.h>
#include <qt/guiutil.h>
#include <tinyformat/tinyformat.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <QDataStream>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

constexpr const char* DEFAULT_PROXY_HOST{"127.0.0.1"};
constexpr int DEFAULT_PROXY_PORT{9050};
// Appended to a node setting's name to form the entry that remembers a switched-off value, as in
// "proxy-prev" or "prune-prev". An empty suffix means the live setting; code that takes a suffix
// also uses it to tell the two apart and to end its recursion.
constexpr const char* PREV{"-prev"};

// Rows whose numbers writeNodeSetting turns into strings. A new numeric row backed by the node has
// to be listed here to be stored in the same form.
bool IsNumberRow(OptionsModel::Option option)
{
    return option == OptionsModel::OptScriptThreads || option == OptionsModel::OptPrune ||
           option == OptionsModel::OptPruneSize || option == OptionsModel::OptDbCache;
}

bool PruneEnabled(const common::SettingsValue& prune)
{
    // 1 is manual pruning, which the GUI shows as off.
    return SettingAsInt64Or(prune, 0) > 1;
}

QString DefaultProxyAddress() { return QString("%1:%2").arg(DEFAULT_PROXY_HOST).arg(DEFAULT_PROXY_PORT); }

// Shifting right by 20 bits divides by 1024 * 1024, which turns bytes into the MiB that the
// "dbcache" setting counts in.
int64_t DefaultDbCacheMiB() { return static_cast<int64_t>(node::DefaultDbCacheBytes() >> 20); }

//! Why nothing could be written into the folder of a settings file, in words.
QString WriteFailureReason(const fs::path& folder)
{
    // The store tells no cause; a folder that takes no file is the one to name.
    const QByteArray path{QFile::encodeName(GUIUtil::PathToText(folder))};
    // errno is read straight after access fails, before another call can change it. When the
    // folder does accept files the cause is unknown, so the text only suggests a full disk.
    return ::access(path.constData(), W_OK) != 0 ? QString::fromStdString(ErrnoMessage(errno))
                                                 : OptionsModel::tr("it could not be written (the disk may be full)");
}

} // namespace

// Empty text, text that does not split and port 0 all give the default host and port with is_set
// false. Callers can therefore fill both fields from the result without checking it, and use
// is_set alone to decide whether a proxy is on.
ProxyParts ParseProxyText(const std::string& text)
{
    const ProxyParts fallback{false, DEFAULT_PROXY_HOST, QString::number(DEFAULT_PROXY_PORT)};
    if (text.empty()) return fallback;
    uint16_t port{0};
    std::string host;
    if (!SplitHostAndPort(text, port, host) || port == 0) return fallback;
    QString qhost{QString::fromStdString(host)};
    // A host with colons in it is an IPv6 address. It needs brackets, or ProxyText would join it
    // to the port with one more colon and the two could not be told apart.
    if (qhost.contains(':')) qhost = "[" + qhost + "]";
    return {true, qhost, QString::number(port)};
}

// Counterpart of ParseProxyText: a proxy that is off becomes an empty string, which parses back as
// not set.
std::string ProxyText(bool is_set, const QString& host, const QString& port)
{
    return is_set ? (host + ":" + port).toStdString() : std::string{};
}

// Rounds up, while PruneSettingValue rounds down, so a whole number of gigabytes survives the
// round trip. For 5 GB the setting is 4768 MiB, which is 4,999,610,368 bytes and comes back as 5;
// rounding down here would show 4.
int PruneSizeGbOf(const common::SettingsValue& prune)
{
    if (!PruneEnabled(prune)) return 2;
    const uint64_t mib{static_cast<uint64_t>(SettingAsInt64Or(prune, 0))};
    return static_cast<int>((mib * 1024 * 1024 + 999'999'999) / 1'000'000'000);
}

common::SettingsValue PruneSettingValue(bool enabled, int gigabytes)
{
    if (!enabled) return int64_t{0};
    // The product is formed in 64 bits, since 3 GB in bytes already exceeds an int. The smallest
    // size in use, 1 GB, gives 953, well above the 1 that stands for manual pruning. A caller must
    // not pass a negative size with enabled set, as the cast would wrap it to a huge number.
    return static_cast<int64_t>(static_cast<uint64_t>(gigabytes) * 1'000'000'000 / (1024 * 1024));
}

OptionsModel::OptionsModel(interfaces::Node& node, QObject* parent) : QAbstractListModel(parent), m_node{node} {}

// Several rows map to one name because host, port and switch are parts of a single "proxy" or
// "onion" text, and prune switch and size are one number. A new row backed by the node needs a
// case here before savedSetting or writeNodeSetting can be used for it.
std::string OptionsModel::settingNameOf(Option option)
{
    switch (option) {
    case OptMapPortNatpmp: return "natpmp";
    case OptProxyEnabled:
    case OptProxyHost:
    case OptProxyPort: return "proxy";
    case OptTorProxyEnabled:
    case OptTorProxyHost:
    case OptTorProxyPort: return "onion";
    case OptLanguage: return "lang";
    case OptScriptThreads: return "par";
    case OptPrune:
    case OptPruneSize: return "prune";
    case OptDbCache: return "dbcache";
    case OptSignerPath: return "signer";
    case OptSpendUnconfirmed: return "spendzeroconfchange";
    case OptListen: return "listen";
    case OptRpcServer: return "server";
    default: break;
    }
    throw std::logic_error(strprintf("GUI option %i has no corresponding node setting.", static_cast<int>(option)));
}

// Valid for node-backed rows only, since settingNameOf throws for the others. Rows that share a
// setting give the same answer.
bool OptionsModel::setOnCommandLine(Option option) const
{
    return m_node.isOverriddenByCommandLine(settingNameOf(option));
}

// Gives "-par=4" for the name "par" with the value 4. An option whose value is empty also comes
// out as the bare "-par".
QString OptionsModel::commandLineText(const std::string& name)
{
    const std::string value{g_option_store.StringOptionOr("-" + name, "")};
    return QString::fromStdString(value.empty() ? "-" + name : "-" + name + "=" + value);
}

// Reads the persistent setting, which can differ from the value in force when the command line
// overrides it. With the suffix "-prev" it reads the remembered value instead.
common::SettingsValue OptionsModel::savedSetting(Option option, const std::string& suffix) const
{
    return m_node.readPersistentSetting(settingNameOf(option) + suffix);
}

// Every write of a row to the node's settings file goes through here, so a failure is logged and
// reported to the user once, at this point. Callers pass on the false and need not emit
// optionNotStored themselves.
bool OptionsModel::writeNodeSetting(Option option, const std::string& suffix, const common::SettingsValue& value)
{
    const std::string name{settingNameOf(option) + suffix};
    bool ok;
    if (value.is_number() && IsNumberRow(option)) {
        // Numbers go in as strings, as the configuration file would have them.
        ok = m_node.storeRwSetting(name, value.raw_text());
    } else {
        ok = m_node.storeRwSetting(name, value);
    }
    if (ok) return true;
    LogError("Could not write setting \"%s\" to the settings file\n", name);
    fs::path path;
    // The path is looked up only to name the file in the message.
    g_option_store.SettingsFilePath(&path);
    reportNotStored(QString::fromStdString(name), GUIUtil::PathToText(path));
    return false;
}

void OptionsModel::reportNotStored(const QString& name, const QString& where)
{
    Q_EMIT optionNotStored(tr("The setting \"%1\" could not be written to %2; it stays as it was.").arg(name, where));
}

bool OptionsModel::writeGuiSetting(const QString& key, const QVariant& value)
{
    QSettings settings;
    // Stays empty when the key was absent, so that a failed write removes the key again and does
    // not leave an invented value behind.
    std::optional<QVariant> before;
    if (settings.contains(key)) {
        // The comparison converts a copy to the new value's type, because an INI store hands back
        // text: "true" would otherwise differ from the bool true and cause a write each time. The
        // original in before stays unconverted for putting back.
        before = settings.value(key);
        // OK stores every row: one that did not change costs no write.
        if (QVariant stored{*before}; stored.convert(value.metaType()) && stored == value) return true;
    }
    settings.setValue(key, value);
    if (GUIUtil::SyncSettings(settings)) return true;
    // The store would go on showing a change it could not write to every
    // reader in this process, and write it later: it is taken back.
    if (before) {
        settings.setValue(key, *before);
    } else {
        settings.remove(key);
    }
    LogError("Could not write setting \"%s\" to %s\n", key.toStdString(), settings.fileName().toStdString());
    reportNotStored(key, settings.fileName());
    return false;
}

bool OptionsModel::loadSettings(bilingual_str& error)
{
    m_language = QString::fromStdString(SettingAsStringOr(m_node.readPersistentSetting("lang"), ""));
    // Has to come before the node-backed rows are read further down, so that values carried over
    // from legacy keys are included in that check.
    migrateLegacySettings();

    QSettings settings;
    // Whatever asked for a restart has been met by this start. The flag is cleared after the
    // migration because storeOption sets it again for the rows it moves.
    settings.setValue("fRestartRequired", false);

    // The same pattern serves the GUI-only keys below: a missing key is first written with its
    // default and then read into its member. This key holds the opposite of the row, hide against
    // show, so it is negated here and again in storeOption.
    if (!settings.contains("fHideTrayIcon")) settings.setValue("fHideTrayIcon", false);
    m_show_tray_icon = !settings.value("fHideTrayIcon").toBool();
    Q_EMIT showTrayIconChanged(m_show_tray_icon);

    if (!settings.contains("fMinimizeToTray")) settings.setValue("fMinimizeToTray", false);
    // Without a tray icon a window minimized to the tray could not be brought back from there, so
    // the member is false while the icon is hidden. The stored key keeps the user's choice.
    m_minimize_to_tray = settings.value("fMinimizeToTray").toBool() && m_show_tray_icon;

    if (!settings.contains("fMinimizeOnClose")) settings.setValue("fMinimizeOnClose", false);
    m_minimize_on_close = settings.value("fMinimizeOnClose").toBool();

    if (!settings.contains("DisplayQuendalUnit")) {
        settings.setValue("DisplayQuendalUnit", QVariant::fromValue(QuendalUnit::QDX));
    }
    const QVariant unit{settings.value("DisplayQuendalUnit")};
    // A stored unit that does not convert is replaced by QDX in the member and in the store, so
    // the next start finds a readable value.
    if (unit.canConvert<QuendalUnit>()) {
        m_display_unit = unit.value<QuendalUnit>();
    } else {
        m_display_unit = QuendalUnit::QDX;
        settings.setValue("DisplayQuendalUnit", QVariant::fromValue(m_display_unit));
    }

    if (!settings.contains("strThirdPartyTxUrls")) settings.setValue("strThirdPartyTxUrls", "");
    m_third_party_tx_urls = settings.value("strThirdPartyTxUrls", "").toString();
    if (!settings.contains("fCoinControlFeatures")) settings.setValue("fCoinControlFeatures", false);
    m_coin_control = settings.value("fCoinControlFeatures", false).toBool();
    if (!settings.contains("enable_psbt_controls")) settings.setValue("enable_psbt_controls", false);
    m_psbt_controls = settings.value("enable_psbt_controls", false).toBool();

    // One row stands for each node setting: OptPrune also covers the size, and the two proxy
    // switches cover their hosts and ports. A new node-backed setting belongs in this list, or a
    // value of the wrong type would first throw when a widget reads it.
    for (const Option option : {OptDbCache, OptScriptThreads, OptSpendUnconfirmed, OptSignerPath, OptMapPortNatpmp,
                                OptListen, OptRpcServer, OptPrune, OptProxyEnabled, OptTorProxyEnabled, OptLanguage}) {
        const std::string name{settingNameOf(option)};
        if (m_node.isOverriddenByCommandLine(name)) {
            m_overridden_by_command_line += commandLineText(name) + " ";
        }
        // The value itself is discarded; the read is made only to see whether it throws. The
        // exception's text becomes part of the error, and loading stops at the first setting that
        // fails.
        try {
            (void)optionValue(option);
        } catch (const std::exception& e) {
            error = BilingualFromString(strprintf("Could not read setting \"%s\", %s.", name, e.what()));
            error.localized_text = tr("Could not read setting \"%1\", %2.")
                                   .arg(QString::fromStdString(name), QString::fromStdString(e.what()))
                                   .toStdString();
            return false;
        }
    }

    if (!settings.contains("strDataDir")) settings.setValue("strDataDir", GUIUtil::DefaultDataDirectoryText());

    if (!settings.contains("SubFeeFromAmount")) settings.setValue("SubFeeFromAmount", false);
    m_subtract_fee = settings.value("SubFeeFromAmount", false).toBool();

    // The newer key wins over the older yes-or-no one. With neither present the member keeps its
    // initial value, the embedded font.
    if (settings.contains("FontForMoney")) {
        m_font_money = fontChoiceFromText(settings.value("FontForMoney").toString());
    } else if (settings.contains("UseEmbeddedMonospacedFont")) {
        m_font_money = settings.value("UseEmbeddedMonospacedFont").toBool() ? FontChoice{FontChoiceAbstract::Embedded}
                                                                            : UseBestSystemFont;
    }
    Q_EMIT fontForMoneyChanged(moneyFont());

    m_mask_values = settings.value("mask_values", false).toBool();
    return true;
}

void OptionsModel::migrateLegacySettings()
{
    QSettings settings;
    // A store without the version key counts as version 0, so the upgrade steps below apply to it.
    const int version{settings.contains("nSettingsVersion") ? settings.value("nSettingsVersion").toInt() : 0};
    if (version < CLIENT_VERSION) {
        // A cache of 100 MiB was the old default; the current one is larger.
        if (version < 130000 && settings.contains("nDatabaseCache") &&
            settings.value("nDatabaseCache").toLongLong() == 100) {
            settings.setValue("nDatabaseCache", qint64{450});
        }
        // Recorded at once, so the steps above run once per upgrade. A store last used by a newer
        // version keeps its higher number.
        settings.setValue("nSettingsVersion", CLIENT_VERSION);
    }
    for (const char* key : {"addrProxy", "addrSeparateProxyTor"}) {
        // A value ending in "%2" still holds an unfilled placeholder of the host and port pattern
        // and names no port, so the default address takes its place before it is parsed below.
        if (settings.contains(key) && settings.value(key).toString().endsWith("%2")) {
            settings.setValue(key, DefaultProxyAddress());
        }
    }
    // The order matters: a size or address comes before its switch. With pruning off, nPruneSize
    // goes to "prune-prev" and leaves "prune" null; bPrune then finds it null and switches on with
    // that size. The other way round, "prune" would already be set and the size would be dropped
    // by the null check.
    const std::pair<const char*, Option> legacy[]{
        {"nDatabaseCache", OptDbCache},        {"nThreadsScriptVerif", OptScriptThreads},
        {"bSpendZeroConfChange", OptSpendUnconfirmed}, {"external_signer_path", OptSignerPath},
        {"fUseNatpmp", OptMapPortNatpmp},      {"fListen", OptListen},
        {"server", OptRpcServer},              {"nPruneSize", OptPruneSize},
        {"bPrune", OptPrune},                  {"addrProxy", OptProxyHost},
        {"fUseProxy", OptProxyEnabled},        {"addrSeparateProxyTor", OptTorProxyHost},
        {"fUseSeparateProxyTor", OptTorProxyEnabled}, {"language", OptLanguage},
    };
    for (const auto& [key, option] : legacy) {
        if (!settings.contains(key)) continue;
        const QVariant value{settings.value(key)};
        // The node's own value wins: a legacy key is used only where the live setting is null. The
        // check ignores the "-prev" entry, which is what lets the switch follow its address or
        // size.
        if (savedSetting(option, "").is_null()) {
            // A legacy address is one text while the model has two rows, so it is split first.
            // With the proxy off, storing the host writes "proxy-prev" with the default port, and
            // storing the port then completes it. The port row is reached by adding 1, which
            // relies on the order of the Option enum.
            if (option == OptProxyHost || option == OptTorProxyHost) {
                const ProxyParts parts{ParseProxyText(value.toString().toStdString())};
                storeOption(option, parts.host);
                storeOption(static_cast<Option>(option + 1), parts.port);
            } else {
                storeOption(option, value);
            }
        }
        settings.remove(key);
    }
    m_node.applyParameterInteraction();
}

namespace {
// Copies every key of `store` into the INI file at `path`; an error saying
// where and why when the copy could not be written whole. The copy is made
// under a fresh name and then takes the backup's, so that what stood there
// (an older copy, a damaged file, a link, a FIFO) is replaced: never read,
// written through or waited on.
util::Result<void> BackUpGuiSettings(const fs::path& path, const QSettings& store)
{
    const QString where{GUIUtil::PathToText(path)};
    const auto fail{[&where](const QString& reason) -> util::Result<void> {
        return util::Error{BilingualFromString(
            OptionsModel::tr("The current settings could not be backed up to %1: %2.").arg(where, reason).toStdString())};
    }};
    qInfo() << "Backing up GUI settings to" << where;
    fs::path temp{path};
    temp += ".tmp";
    const RegularFile fresh{OpenFreshFile(temp)};
    if (!fresh.file) return fail(QString::fromStdString(fresh.reason));
    // The file was opened only to claim a fresh name. It is closed here because QSettings opens
    // the file by its path.
    const bool opened{std::fclose(fresh.file) == 0};
    bool written{false};
    if (opened) {
        // The inner block ends the copy's life before the rename. A QSettings object still alive
        // could write to the temporary path again after the file had moved.
        QSettings copy(GUIUtil::PathToText(temp), QSettings::IniFormat);
        copy.clear();
        for (const QString& key : store.allKeys()) copy.setValue(key, store.value(key));
        written = GUIUtil::SyncSettings(copy);
    }
    // Renaming comes last, so the backup's name holds either the previous file or a complete new
    // copy, not a half-written one.
    if (written && RenameReplacing(temp, path)) return {};
    // Saved before the cleanup, which may change errno. It means something only if the copy was
    // written and the rename failed; otherwise the rename was never tried and the folder is
    // examined for a reason.
    const int err{errno};
    std::error_code ec;
    fs::remove(temp, ec);
    if (written) return fail(QString::fromStdString(ErrnoMessage(err)));
    return fail(WriteFailureReason(path.parent_path()));
}

//! Puts back every key of the store as `kept` holds them, and writes them.
bool RestoreGuiSettings(QSettings& store, const std::vector<std::pair<QString, QVariant>>& kept)
{
    // Clearing first drops keys that were added since the snapshot, such as "fReset", which
    // setting the old keys alone would leave in place.
    store.clear();
    for (const auto& [key, value] : kept) store.setValue(key, value);
    return GUIUtil::SyncSettings(store);
}
} // namespace

// Works in steps that can each be undone: check and back up, remove the login entry, reset the Qt
// store, then clear the node's settings. Each failure undoes the steps before it, so the order of
// the steps and that of the undoing have to be changed together.
util::Result<void> OptionsModel::resetToDefaults()
{
    // Nothing is cleared before both copies of the settings are on the disk.
    QSettings settings;
    // A store that takes no change would keep its settings while the node's go.
    if (!settings.isWritable()) {
        return util::Error{BilingualFromString(
            tr("The settings of the graphical program cannot be changed: %1 is not writable.")
                .arg(settings.fileName())
                .toStdString())};
    }
    const fs::path backup{g_option_store.DataDirectory(true) / "guisettings.ini.bak"};
    if (auto backed_up{BackUpGuiSettings(backup, settings)}; !backed_up) {
        return backed_up;
    }
    // Remembered so that the failure paths below recreate the login entry only for a user who had
    // one.
    const bool had_shortcut{GUIUtil::StartupShortcutExists()};
    if (had_shortcut) {
        if (auto removed{GUIUtil::SetStartupShortcut(false)}; !removed) {
            return util::Error{BilingualFromString(
                tr("The login entry could not be removed: %1.")
                    .arg(QString::fromStdString(util::ResultErrorText(removed).localized_text))
                    .toStdString())};
        }
    }
    // A snapshot in memory, taken before the store is cleared, lets RestoreGuiSettings put the
    // keys back without reading the backup file.
    std::vector<std::pair<QString, QVariant>> kept;
    for (const QString& key : settings.allKeys()) kept.emplace_back(key, settings.value(key));
    // The data directory is the one setting carried across the reset. It is read before the clear,
    // which would otherwise lose the user's choice of folder.
    const QString data_dir{settings.value("strDataDir", GUIUtil::DefaultDataDirectoryText()).toString()};
    const QString store{settings.fileName()};
    // The store's half is on the disk before the node's is cleared, and put
    // back when the node's cannot be.
    settings.clear();
    settings.setValue("strDataDir", data_dir);
    settings.setValue("fReset", true);
    if (!GUIUtil::SyncSettings(settings)) {
        RestoreGuiSettings(settings, kept);
        if (had_shortcut) (void)GUIUtil::SetStartupShortcut(true);
        return util::Error{BilingualFromString(
            tr("The settings of the graphical program could not be written to %1: %2.")
                .arg(store, WriteFailureReason(GUIUtil::TextToPath(QFileInfo(store).absolutePath())))
                .toStdString())};
    }
    // Comes last because its failure can still be undone from the snapshot, whereas nothing here
    // could bring back the node's settings once they are cleared.
    if (auto cleared{m_node.clearRwSettings(/*keep_prune=*/true)}; !cleared) {
        if (had_shortcut) (void)GUIUtil::SetStartupShortcut(true);
        // If the Qt store cannot be put back either, the node's error alone would mislead, so the
        // message adds that the GUI settings are reset and where their copy is.
        if (!RestoreGuiSettings(settings, kept)) {
            return util::Error{ConcatBilingual(
                util::ResultErrorText(cleared),
                BilingualFromString(tr(" The settings of the graphical program were reset and could not be put back "
                                       "into %1; their copy is %2.")
                                        .arg(store, GUIUtil::PathToText(backup))
                                        .toStdString()))};
        }
        return cleared;
    }
    return {};
}

// Forces the choice for this run and writes the file only where the choice really differs from
// what is saved. Switching pruning off moves the current value to the "-prev" entry, from which
// the size row later reads it.
void OptionsModel::applyIntroPruneTarget(int gigabytes)
{
    const common::SettingsValue current{m_node.readPersistentSetting("prune")};
    const common::SettingsValue next{PruneSettingValue(gigabytes > 0, gigabytes)};
    // The node has not started yet, so a forced value reaches it in time.
    m_node.forceSettingValue("prune", next);
    // Compared as on or off and in whole gigabytes, not in MiB. A saved 1900 and a choice of 2 GB,
    // which is 1907, both count as 2, so the user's exact number stays in the file. A saved 1,
    // manual pruning, likewise equals a choice of off.
    if (PruneEnabled(current) != PruneEnabled(next) || PruneSizeGbOf(current) != PruneSizeGbOf(next)) {
        writeNodeSetting(OptPrune, "", next);
    }
    if (PruneEnabled(current)) {
        writeNodeSetting(OptPrune, PREV, PruneEnabled(next) ? common::SettingsValue{} : current);
    }
}

int OptionsModel::rowCount(const QModelIndex&) const { return OptionCount; }

QVariant OptionsModel::data(const QModelIndex& index, int role) const
{
    // Values are given for the edit role only, the one a data-widget mapper uses by default; a
    // view asking for display text gets an invalid QVariant.
    if (role != Qt::EditRole) return {};
    return optionValue(static_cast<Option>(index.row()));
}

bool OptionsModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    bool ok{true};
    if (role == Qt::EditRole) ok = storeOption(static_cast<Option>(index.row()), value);
    // Emitted after a failed store as well, so that a mapped widget reads the row again and shows
    // the value that is really kept.
    Q_EMIT dataChanged(index, index);
    return ok;
}

// With an empty suffix the live value is read, with "-prev" the remembered one. Host, port and
// prune size fall back from the first to the second and then to a default, so the fields stay
// filled while the feature is off.
QVariant OptionsModel::optionValue(Option option, const std::string& suffix) const
{
    const auto setting = [&] { return savedSetting(option, suffix); };
    QSettings settings;
    switch (option) {
    case OptStartOnLogin: return GUIUtil::StartupShortcutExists();
    case OptShowTrayIcon: return m_show_tray_icon;
    case OptMinimizeToTray: return m_minimize_to_tray;
    case OptMinimizeOnClose: return m_minimize_on_close;
    case OptCoinControl: return m_coin_control;
    case OptSubtractFee: return m_subtract_fee;
    case OptMaskValues: return m_mask_values;
    case OptMapPortNatpmp: return SettingAsBoolOr(setting(), true);
    case OptSpendUnconfirmed: return SettingAsBoolOr(setting(), true);
    case OptListen: return SettingAsBoolOr(setting(), true);
    case OptRpcServer: return SettingAsBoolOr(setting(), false);
    case OptProxyEnabled:
    // There is no separate on switch in the node's settings: the proxy is on exactly when the text
    // parses to a host and a port.
    case OptTorProxyEnabled: return ParseProxyText(SettingAsStringOr(setting(), "")).is_set;
    case OptProxyHost:
    case OptTorProxyHost:
    case OptProxyPort:
    case OptTorProxyPort: {
        const ProxyParts parts{ParseProxyText(SettingAsStringOr(setting(), ""))};
        const bool host_row{option == OptProxyHost || option == OptTorProxyHost};
        if (parts.is_set) return host_row ? parts.host : parts.port;
        // The recursive call passes a suffix that is not empty, so it goes one level deep and ends
        // at the defaults below.
        if (suffix.empty()) return optionValue(option, PREV);
        return host_row ? QString(DEFAULT_PROXY_HOST) : QString::number(DEFAULT_PROXY_PORT);
    }
    case OptDisplayUnit: return QVariant::fromValue(m_display_unit);
    case OptThirdPartyTxUrls: return m_third_party_tx_urls;
    case OptLanguage:
    case OptSignerPath: return QString::fromStdString(SettingAsStringOr(setting(), ""));
    case OptMoneyFont: return QVariant::fromValue(m_font_money);
    case OptScriptThreads: return qlonglong{SettingAsInt64Or(setting(), 0)};
    case OptPrune: return PruneEnabled(setting());
    case OptPruneSize: {
        const common::SettingsValue value{setting()};
        if (PruneEnabled(value)) return PruneSizeGbOf(value);
        if (suffix.empty()) return optionValue(option, PREV);
        return 2;
    }
    case OptDbCache: return qlonglong{SettingAsInt64Or(setting(), DefaultDbCacheMiB())};
    case OptPsbtControls: return settings.value("enable_psbt_controls");
    case OptionCount: break;
    }
    return {};
}

bool OptionsModel::storeOption(Option option, const QVariant& value, const std::string& suffix)
{
    // An invalid value never counts as a change. The comparison is made against the same entry,
    // live or "-prev", that would be written, which the proxy and prune rows depend on.
    const bool changed{value.isValid() && value != optionValue(option, suffix)};
    switch (option) {
    case OptStartOnLogin: {
        // The entry is touched only when asked to change: OK stores every row.
        if (!changed) return true;
        const util::Result<void> done{GUIUtil::SetStartupShortcut(value.toBool())};
        if (done) return true;
        Q_EMIT optionNotStored(tr("The login entry could not be changed: %1.")
                                   .arg(QString::fromStdString(util::ResultErrorText(done).localized_text)));
        return false;
    }
    case OptShowTrayIcon:
        // The write precedes the member and the signal, here and in the other GUI-only rows, so a
        // failed write leaves the running program showing the stored state.
        if (!writeGuiSetting("fHideTrayIcon", !value.toBool())) return false;
        m_show_tray_icon = value.toBool();
        Q_EMIT showTrayIconChanged(m_show_tray_icon);
        return true;
    case OptMinimizeToTray:
    case OptMinimizeOnClose:
    case OptSubtractFee:
    case OptPsbtControls:
    case OptMaskValues: {
        // The GUI-only switches: a cached member and its key in the Qt store.
        static const std::map<Option, std::pair<bool OptionsModel::*, const char*>> switches{
            {OptMinimizeToTray, {&OptionsModel::m_minimize_to_tray, "fMinimizeToTray"}},
            {OptMinimizeOnClose, {&OptionsModel::m_minimize_on_close, "fMinimizeOnClose"}},
            {OptSubtractFee, {&OptionsModel::m_subtract_fee, "SubFeeFromAmount"}},
            {OptPsbtControls, {&OptionsModel::m_psbt_controls, "enable_psbt_controls"}},
            {OptMaskValues, {&OptionsModel::m_mask_values, "mask_values"}},
        };
        // Each of the five cases above needs an entry in the map, since at throws for a missing
        // one.
        const auto& [member, key] = switches.at(option);
        if (!writeGuiSetting(key, value.toBool())) return false;
        this->*member = value.toBool();
        return true;
    }
    case OptCoinControl:
        if (!writeGuiSetting("fCoinControlFeatures", value.toBool())) return false;
        m_coin_control = value.toBool();
        Q_EMIT coinControlFeaturesChanged(m_coin_control);
        return true;
    case OptMapPortNatpmp: {
        if (!changed) return true;
        const bool ok{writeNodeSetting(option, suffix, value.toBool())};
        // Applied to the running node at once, which is why this row, unlike the other node-backed
        // ones, asks for no restart.
        m_node.enablePortMapping(value.toBool());
        return ok;
    }
    case OptScriptThreads:
    case OptDbCache: {
        if (!changed) return true;
        const bool ok{writeNodeSetting(option, suffix, int64_t{value.toLongLong()})};
        setRestartPending(true);
        return ok;
    }
    case OptLanguage:
    case OptSignerPath: {
        if (!changed) return true;
        const bool ok{writeNodeSetting(option, suffix, value.toString().toStdString())};
        setRestartPending(true);
        return ok;
    }
    case OptSpendUnconfirmed:
    case OptListen:
    case OptRpcServer: {
        if (!changed) return true;
        const bool ok{writeNodeSetting(option, suffix, value.toBool())};
        setRestartPending(true);
        return ok;
    }
    case OptDisplayUnit: return changeDisplayUnit(value);
    case OptThirdPartyTxUrls:
        if (m_third_party_tx_urls != value.toString()) {
            if (!writeGuiSetting("strThirdPartyTxUrls", value.toString())) return false;
            m_third_party_tx_urls = value.toString();
            setRestartPending(true);
        }
        return true;
    case OptMoneyFont: {
        // A value that holds no FontChoice selects the embedded font.
        const FontChoice choice{value.canConvert<FontChoice>() ? value.value<FontChoice>()
                                                               : FontChoice{FontChoiceAbstract::Embedded}};
        if (choice != m_font_money) {
            if (!writeGuiSetting("FontForMoney", fontChoiceToText(choice))) return false;
            m_font_money = choice;
            Q_EMIT fontForMoneyChanged(moneyFont());
        }
        return true;
    }
    case OptProxyEnabled:
    case OptProxyHost:
    case OptProxyPort:
    case OptTorProxyEnabled:
    case OptTorProxyHost:
    case OptTorProxyPort:
        if (!changed) return true;
        return storeProxyRow(option, value, suffix);
    case OptPrune:
    case OptPruneSize:
        if (!changed) return true;
        return storePruneRow(option, value, suffix);
    case OptionCount: break;
    }
    return true;
}

// Handles both proxies by working out the rows of the group. With the proxy off and nothing
// remembered, storing port 9150 writes the default host with 9150 to "proxy-prev"; switching on
// copies that to "proxy" and nulls the twin; switching off moves it back.
bool OptionsModel::storeProxyRow(Option option, const QVariant& value, const std::string& suffix)
{
    // Relies on the order of the Option enum: switch, host and port stand next to each other, and
    // the first group comes before the Tor group. Inserting a row between them would send values
    // to the wrong option.
    const Option enabled_row{option <= OptProxyPort ? OptProxyEnabled : OptTorProxyEnabled};
    const auto host_row{static_cast<Option>(enabled_row + 1)};
    const auto port_row{static_cast<Option>(enabled_row + 2)};
    bool ok{true};
    if (option == enabled_row) {
        const bool on{value.toBool()};
        // Switching off keeps the address in the "-prev" entry for later.
        if (suffix.empty() && !on) ok &= storeOption(enabled_row, true, PREV);
        // Host and port are read through the live rows, which fall back to the "-prev" entry while
        // the proxy is off. That is how switching on recovers the last address, and why the twin
        // must not be cleared before this write.
        ok &= writeNodeSetting(option, suffix,
                               ProxyText(on, optionValue(host_row).toString(), optionValue(port_row).toString()));
        // The twin has to go once the proxy is on. If it stayed, the next switching off would find
        // the "-prev" row already on, treat it as unchanged and keep the old address in place of
        // the current one.
        if (suffix.empty() && on) ok &= writeNodeSetting(option, PREV, {});
        if (suffix.empty()) setRestartPending(true);
        return ok;
    }
    const bool in_use{optionValue(enabled_row).toBool()};
    // While the proxy is off an edit touches only the remembered address. The running node is not
    // affected, so no restart is asked for.
    if (suffix.empty() && !in_use) {
        ok &= storeOption(option, value, PREV);
    } else {
        // The setting is one text, so the part that is not being edited is read back and joined to
        // the new one.
        const QString host{option == host_row ? value.toString() : optionValue(host_row).toString()};
        const QString port{option == port_row ? value.toString() : optionValue(port_row).toString()};
        ok &= writeNodeSetting(option, suffix, ProxyText(true, host, port));
    }
    if (suffix.empty() && in_use) setRestartPending(true);
    return ok;
}

// Follows the pattern of storeProxyRow. At 5 GB, switching off stores 4768 in "prune-prev" and 0
// in "prune"; the size row goes on showing 5, and switching on writes 4768 back and nulls the
// twin.
bool OptionsModel::storePruneRow(Option option, const QVariant& value, const std::string& suffix)
{
    bool ok{true};
    if (option == OptPrune) {
        const bool on{value.toBool()};
        // Must run before the live entry becomes 0, because the remembered size is taken from it.
        if (suffix.empty() && !on) ok &= storeOption(OptPrune, true, PREV);
        ok &= writeNodeSetting(option, suffix, PruneSettingValue(on, optionValue(OptPruneSize).toInt()));
        if (suffix.empty() && on) ok &= writeNodeSetting(option, PREV, {});
        if (suffix.empty()) setRestartPending(true);
        return ok;
    }
    const bool pruning{optionValue(OptPrune).toBool()};
    if (suffix.empty() && !pruning) {
        ok &= storeOption(OptPruneSize, value, PREV);
    } else {
        // A size below 1 is raised to 1 GB: 0 would be written as 0 MiB and switch pruning off
        // through the size row, and a negative number would wrap.
        ok &= writeNodeSetting(option, suffix, PruneSettingValue(true, std::max(1, value.toInt())));
    }
    if (suffix.empty() && pruning) setRestartPending(true);
    return ok;
}

bool OptionsModel::changeDisplayUnit(const QVariant& new_unit)
{
    // A null value or the current unit writes nothing and emits nothing, so listeners hear of real
    // changes only.
    if (new_unit.isNull() || new_unit.value<QuendalUnit>() == m_display_unit) return true;
    if (!writeGuiSetting("DisplayQuendalUnit", QVariant::fromValue(new_unit.value<QuendalUnit>()))) return false;
    m_display_unit = new_unit.value<QuendalUnit>();
    Q_EMIT displayUnitChanged(m_display_unit);
    return true;
}

QFont OptionsModel::fontForChoice(const FontChoice& choice)
{
    if (const auto* abstract{std::get_if<FontChoiceAbstract>(&choice)}) {
        // The argument is true for the embedded font and false for the system's best one. Bold is
        // applied to these two only; a font the user picked is returned as it is.
        QFont font{GUIUtil::MonospaceFont(*abstract != FontChoiceAbstract::BestSystem)};
        font.setWeight(QFont::Bold);
        return font;
    }
    return std::get<QFont>(choice);
}

QFont OptionsModel::moneyFont() const { return fontForChoice(m_font_money); }

// The stored form that fontChoiceFromText reads back. The words and the "custom, " prefix are kept
// in users' settings, so changing one here alone would lose their choice.
QString OptionsModel::fontChoiceToText(const FontChoice& choice)
{
    if (const auto* abstract{std::get_if<FontChoiceAbstract>(&choice)}) {
        return *abstract == FontChoiceAbstract::BestSystem ? "best_system" : "embedded";
    }
    return "custom, " + std::get<QFont>(choice).toString();
}

OptionsModel::FontChoice OptionsModel::fontChoiceFromText(const QString& text)
{
    if (text == "best_system") return FontChoiceAbstract::BestSystem;
    if (text == "embedded") return FontChoiceAbstract::Embedded;
    if (text.startsWith("custom, ")) {
        QFont font;
        // Skips the 8 characters of "custom, " and leaves the description that QFont::toString
        // wrote.
        font.fromString(text.mid(8));
        return font;
    }
    // Text in no known form gives the embedded font and not an error, so a damaged key does not
    // stop the settings from loading.
    return FontChoiceAbstract::Embedded;
}

// The flag lives in the Qt store and not in a member, so each reader of the store sees the same
// state until loadSettings clears it at the next start.
bool OptionsModel::restartPending() const
{
    QSettings settings;
    return settings.value("fRestartRequired", false).toBool();
}

void OptionsModel::setRestartPending(bool pending)
{
    QSettings settings;
    settings.setValue("fRestartRequired", pending);
}

// Asks the option store, where the command line counts too, and not the saved row; an empty path
// means no signer.
bool OptionsModel::signerConfigured() const { return !g_option_store.StringOptionOr("-signer", "").empty(); }
