#include <qt/quendal.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/clientversion.h>
#include <common/init.h>
#include <common/messages.h>
#include <common/system.h>
#include <compat/files.h>
#include <compat/termination.h>
#include <init.h>
#include <interfaces/init.h>
#include <interfaces/node.h>
#include <node/interface_ui.h>
#include <noui.h>
#include <qt/guiutil.h>
#include <qt/intro.h>
#include <qt/networklook.h>
#include <qt/optionsmodel.h>
#include <qt/paymentserver.h>
#include <qt/quendalapplication.h>
#include <qt/quendalgui.h>
#include <qt/translation.h>
#include <qt/utilitydialog.h>
#include <qt/walletmodel.h>
#include <tinyformat/tinyformat.h>
#include <util/exception.h>
#include <util/fs.h>
#include <util/threadnames.h>
#include <util/translation.h>

#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

bool StartsWithCaseInsensitive(const std::string& text, const char* prefix)
{
    return QString::fromStdString(text).startsWith(prefix, Qt::CaseInsensitive);
}

bool WantsHelpOrVersion(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg{argv[i]};
        for (const char* name : {"-?", "-h", "-help", "-help-debug", "-version", "--help", "--version"}) {
            if (arg == name || arg.starts_with(std::string{name} + "=")) return true;
        }
    }
    return false;
}

// The desktop platforms need a display; without one Qt would abort.
bool WantsDesktopPlatform()
{
    const QByteArray platform{qgetenv("QT_QPA_PLATFORM")};
    return platform.isEmpty() || platform.startsWith("xcb") || platform.startsWith("wayland");
}

bool NoDisplay()
{
    return WantsDesktopPlatform() && qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// A display that is named but cannot be reached also makes Qt abort: the
// offscreen platform is put last in the list Qt tries, so the program starts
// and can tell whether it reached the display.
void AddOffscreenFallback()
{
    QByteArray platforms{qgetenv("QT_QPA_PLATFORM")};
    if (platforms.isEmpty()) {
        const bool wayland_session{qgetenv("XDG_SESSION_TYPE") == "wayland" &&
                                   !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")};
        platforms = wayland_session ? "wayland;xcb" : "xcb";
    }
    if (!platforms.split(';').contains("offscreen")) qputenv("QT_QPA_PLATFORM", platforms + ";offscreen");
}

// Qt's lines about the platform are held while it starts: a display it
// could not reach is then told in the program's own words.
QtMessageHandler g_previous_handler{nullptr};
QStringList g_platform_lines;
bool g_display_unreachable{false};

void HoldPlatformMessages(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    const QByteArray category{context.category ? context.category : ""};
    if (category.startsWith("qt.qpa.")) {
        if (category == "qt.qpa.xcb" || category == "qt.qpa.wayland") g_display_unreachable = true;
        g_platform_lines << msg;
    } else if (g_previous_handler) {
        g_previous_handler(type, context, msg);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, msg)));
    }
}

void ReportInitError(const std::string& text) { NodeUiSignals::InitError(BilingualFromString(text)); }

QString JoinDetails(const std::vector<std::string>& details)
{
    QStringList lines;
    for (const auto& d : details) lines << "- " + QString::fromStdString(d);
    return lines.join("\n");
}

void EndIfHandedOver()
{
    const PaymentServer::HandOff hand_off{PaymentServer::forwardToRunningInstance()};
    if (!hand_off.delivered) return;
    // The running instance refuses a URI that is too long with a message of
    // its own; this start names it too, and fails.
    for (const qsizetype length : hand_off.too_long) {
        ReportInitError(PaymentServer::tooLongText(length, /*translated=*/false).toStdString());
        ShowStartupBox(QMessageBox::Critical, PaymentServer::tooLongText(length));
    }
    std::_Exit(hand_off.too_long.isEmpty() ? EXIT_SUCCESS : EXIT_FAILURE);
}

} // namespace

void registerGuiOptions(ArgsManager& args)
{
    using C = OptionsCategory;
    const uint32_t any{ArgsManager::ANY_VALUE};
    args.AddArg("-choosedatadir", strprintf("Choose data directory on startup (default: %u)", 0), any, C::USER_INTERFACE);
    args.AddArg("-lang=<lang>", "Set language, for example \"de_DE\" (default: system locale)", any, C::USER_INTERFACE);
    args.AddArg("-min", "Start minimized", any, C::USER_INTERFACE);
    args.AddArg("-resetguisettings", "Reset all settings changed in the GUI", any, C::USER_INTERFACE);
    args.AddArg("-splash", strprintf("Show splash screen on startup (default: %u)", 1), any, C::USER_INTERFACE);
    args.AddArg("-uiplatform",
                strprintf("Select platform to customize UI for (one of windows, macosx, other; default: %s)", "windows"),
                any | ArgsManager::DEBUG_HELP, C::USER_INTERFACE);
}

std::string languageTerritory()
{
    QString lang{QLocale::system().name()};
    const QSettings settings;
    const QString saved{settings.value("language", "").toString()};
    if (!saved.isEmpty()) lang = saved;
    return g_option_store.StringOptionOr("-lang", lang.toStdString());
}

void loadTranslators(QTranslator& qt_base, QTranslator& qt_territory, QTranslator& base, QTranslator& territory)
{
    // The English catalogue holds the plural forms of the source texts; asked
    // last, so that any catalogue of the user's language answers first.
    static QTranslator source_forms;
    for (QTranslator* t : {&source_forms, &qt_base, &qt_territory, &base, &territory}) {
        QApplication::removeTranslator(t);
    }
    if (source_forms.isEmpty()) static_cast<void>(source_forms.load("en", ":/translations/"));
    if (!source_forms.isEmpty()) QApplication::installTranslator(&source_forms);
    const QString locale{QString::fromStdString(languageTerritory())};
    const qsizetype cut{locale.lastIndexOf('_')};
    const QString language{cut < 0 ? QString{} : locale.left(cut)};
    const QString qt_dir{QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    // Installed later is asked first: territory texts override the base ones.
    if (qt_base.load("qt_" + language, qt_dir)) QApplication::installTranslator(&qt_base);
    if (qt_territory.load("qt_" + locale, qt_dir)) QApplication::installTranslator(&qt_territory);
    if (base.load(language, ":/translations/")) QApplication::installTranslator(&base);
    if (territory.load(locale, ":/translations/")) QApplication::installTranslator(&territory);
}

bool askResetSettings(const bilingual_str& message, const std::vector<std::string>& details)
{
    if (HeadlessPlatform()) {
        std::fprintf(stderr, "%s.\n%s\n", message.localized_text.c_str(), qPrintable(JoinDetails(details)));
        return true; // nobody can answer: change nothing
    }
    QMessageBox box(QMessageBox::Critical, CLIENT_PRODUCT_NAME, QString::fromStdString(message.localized_text) + ".",
                    QMessageBox::Reset | QMessageBox::Abort);
    box.setInformativeText(
        QObject::tr("Do you want to reset settings to default values, or to abort without making changes?"));
    box.setDetailedText(JoinDetails(details));
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Reset);
    return box.exec() == QMessageBox::Abort;
}

void showSettingsWriteError(const bilingual_str& message, const std::vector<std::string>& details)
{
    const QString info{
        QObject::tr("A fatal error occurred. Check that settings file is writable, or try running with -nosettings.")};
    if (HeadlessPlatform()) {
        std::fprintf(stderr, "%s.\n%s\n%s\n", message.localized_text.c_str(), qPrintable(info),
                     qPrintable(JoinDetails(details)));
        return;
    }
    QMessageBox box(QMessageBox::Critical, CLIENT_PRODUCT_NAME, QString::fromStdString(message.localized_text) + ".",
                    QMessageBox::Ok);
    box.setInformativeText(info);
    box.setDetailedText(JoinDetails(details));
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

std::string CheckLooseTokens(int argc, char* argv[])
{
    bool uri_seen{false};
    for (int i = 1; i < argc; ++i) {
        const std::string arg{argv[i]};
        const bool is_option{arg.starts_with("-")};
        if (StartsWithCaseInsensitive(arg, URI_SCHEME_PREFIX)) uri_seen = true;
        if (uri_seen && is_option) return strprintf("Options ('%s') cannot follow a BIP-21 payment URI", arg);
        if (!is_option && !StartsWithCaseInsensitive(arg, URI_SCHEME_PREFIX)) {
            return strprintf("Command line contains unexpected token '%s', see quendal-qt -h for a list of options.", arg);
        }
    }
    return {};
}

int GuiMain(int argc, char* argv[])
{
    // Before anything is opened, so that no file takes the console's numbers.
    compat::OpenClosedStandardDescriptors();
    // Released last: the node's basic initialisation starts the signal
    // watcher, and no thread of the program may outlive this function.
    struct SignalWatcherEnd {
        ~SignalWatcherEnd() { compat::RemoveTerminationHandler(); }
    } signal_watcher_end;
    const std::unique_ptr<interfaces::Init> init{interfaces::makeQuendalQtInit(argc, argv)};
    // Before any file is read: a hang-up or a stop request during the start
    // must not end the process by the signal's default action.
    if (!BasicProcessSetup()) return EXIT_FAILURE;
    SetupConsoleUtf8();
    util::StoreThreadName("main");
    const boost::signals2::scoped_connection handler_message_box{
        NodeUiSignals::ConnectThreadSafeMessageBox(noui_ThreadSafeMessageBox)};
    const boost::signals2::scoped_connection handler_question{
        NodeUiSignals::ConnectThreadSafeQuestionBox(noui_ThreadSafeQuestionBox)};
    const boost::signals2::scoped_connection handler_init_message{NodeUiSignals::ConnectInitMessage(noui_InitMessage)};
    RegisterGuiResources();

    const bool help_or_version{WantsHelpOrVersion(argc, argv)};
    const bool wants_display{WantsDesktopPlatform()};
    const QByteArray platform_asked{qgetenv("QT_QPA_PLATFORM")};
    const bool no_display{NoDisplay()};
    if (no_display) {
        // Help and the version need no window; anything else does.
        if (!help_or_version) {
            std::fprintf(stderr, "Error: no display to show %s on; set DISPLAY or start quendald instead.\n",
                         CLIENT_PRODUCT_NAME);
            return EXIT_FAILURE;
        }
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (wants_display) {
        AddOffscreenFallback();
    }
    g_previous_handler = qInstallMessageHandler(HoldPlatformMessages);
    QuendalApplication app;
    qInstallMessageHandler(g_previous_handler);
    const bool display_failed{wants_display && !no_display && HeadlessPlatform()};
    // Lines that do not come from an unreachable display (a platform library
    // that is missing, say) are the only clue the user has: they are shown.
    if (!display_failed || !g_display_unreachable) {
        for (const QString& line : g_platform_lines) std::fprintf(stderr, "%s\n", qPrintable(line));
    }
    // Programs this one starts see the platform as the user gave it.
    if (platform_asked.isEmpty()) {
        qunsetenv("QT_QPA_PLATFORM");
    } else {
        qputenv("QT_QPA_PLATFORM", platform_asked);
    }
    if (display_failed && !help_or_version) {
        const QByteArray display{qgetenv("DISPLAY").isEmpty() ? qgetenv("WAYLAND_DISPLAY") : qgetenv("DISPLAY")};
        std::fprintf(stderr, "Error: cannot connect to display %s to show %s on; check DISPLAY or start quendald "
                             "instead.\n",
                     display.constData(), CLIENT_PRODUCT_NAME);
        return EXIT_FAILURE;
    }
    GUIUtil::LoadEmbeddedFont(":/fonts/monospace");

    ArgsManager& args{g_option_store};
    RegisterNodeOptions(args, init->canListenInterprocess());
    registerGuiOptions(args);
    std::string error;
    if (!args.ParseCommandLine(argc, argv, error)) {
        ReportInitError(strprintf("Error parsing command line arguments: %s", error));
        ShowStartupBox(QMessageBox::Critical,
                       QObject::tr("Error parsing command line arguments: %1.").arg(QString::fromStdString(error)));
        return EXIT_FAILURE;
    }
    if (const std::string token_error{CheckLooseTokens(argc, argv)}; !token_error.empty()) {
        ReportInitError(token_error);
        ShowStartupBox(QMessageBox::Critical, QString::fromStdString(token_error));
        return EXIT_FAILURE;
    }
    app.choosePlatformStyle();
    QApplication::setOrganizationName("Quendal");
    QApplication::setOrganizationDomain("quendal.org");
    QApplication::setApplicationName("Quendal-Qt");
    QTranslator qt_base, qt_territory, base, territory;
    loadTranslators(qt_base, qt_territory, base, territory);

    if (args.WantsHelp() || args.BoolOptionOr("-version", false)) {
        HelpMessageDialog help(nullptr, args.BoolOptionOr("-version", false));
        if (HeadlessPlatform()) {
            std::fputs(help.plainText().toStdString().c_str(), stdout);
        } else {
            help.showModal();
        }
        return EXIT_SUCCESS;
    }
    app.installEventFilter(new GUIUtil::ToolTipToRichTextFilter(80, &app));

    bool did_show_intro{false};
    std::optional<int64_t> prune_mib;
    try {
        if (!Intro::PickDataDirectory(did_show_intro, prune_mib)) return EXIT_SUCCESS;
    } catch (const fs::filesystem_error& e) {
        // A home directory that cannot be used: named as the node names it.
        const bilingual_str message{common::PathAccessError(e)};
        NodeUiSignals::InitError(message);
        ShowStartupBox(QMessageBox::Critical, QObject::tr("Error: %1").arg(QString::fromStdString(message.localized_text)));
        return EXIT_FAILURE;
    } catch (const std::exception& e) {
        ReportInitError(e.what());
        ShowStartupBox(QMessageBox::Critical, QString::fromStdString(e.what()));
        return EXIT_FAILURE;
    }
    PaymentServer::collectCommandLineUris(argc, argv);
    // The network data directory is locked before the settings file is
    // rewritten, so a second start never touches a running instance's files;
    // a start that finds the lock taken hands its URIs over instead.
    const auto lock_or_hand_off = [](const fs::path& net_dir) -> std::optional<bilingual_str> {
        auto lock_error{LockNetworkDataDirectoryEarly(net_dir)};
        if (lock_error) EndIfHandedOver();
        return lock_error;
    };
    if (auto config_error{common::InitConfig(args, askResetSettings, lock_or_hand_off)}) {
        NodeUiSignals::InitErrorWithDetails(config_error->text, config_error->detail_lines);
        if (config_error->code == common::ConfigErrorCode::SETTINGS_WRITE_FAILURE) {
            showSettingsWriteError(config_error->text, config_error->detail_lines);
        } else if (config_error->code != common::ConfigErrorCode::USER_ABORT) {
            ShowStartupBox(QMessageBox::Critical,
                           QObject::tr("Error: %1").arg(QString::fromStdString(config_error->text.localized_text)));
        }
        return EXIT_FAILURE;
    }
    const std::unique_ptr<NetworkLook> network_look{NetworkLook::forChain(CurrentChainParams().GetChainType())};
    Assert(network_look);
    QApplication::setApplicationName(network_look->appName());
    loadTranslators(qt_base, qt_territory, base, territory);

    EndIfHandedOver();
    // Listening also without wallets: a second start with a URI then finds
    // this instance instead of failing on the locked data directory.
    app.setPaymentServer(new PaymentServer(&app));
    app.installEventFilter(new GUIUtil::LabelOutOfFocusEventFilter(&app));
    // Destroyed before the application, which removes it as a filter.
    const auto monitor{std::make_unique<WinShutdownMonitor>([&app] { app.nodeInterface().startShutdown(); })};
    app.installNativeEventFilter(monitor.get());
    qInstallMessageHandler(DebugMessageHandler);

    args.SetBoolOptionIfUnset("-printtoconsole", false);
    InitLoggingFromArgs(args);
    InitParameterInteraction(args);
    GUIUtil::LogQtInfo();

    if (args.BoolOptionOr("-splash", true) && !args.BoolOptionOr("-min", false)) app.showSplash(network_look.get());
    app.buildNode(*init);
    if (!app.makeOptionsModel(args.BoolOptionOr("-resetguisettings", false))) return EXIT_FAILURE;
    if (did_show_intro && prune_mib) {
        const uint64_t gb{(static_cast<uint64_t>(*prune_mib) * 1'048'576 + 999'999'999) / 1'000'000'000};
        app.optionsModel()->applyIntroPruneTarget(static_cast<int>(gb));
    }
    int rv{EXIT_SUCCESS};
    try {
        app.makeMainWindow(network_look.get());
        if (!app.nodeInterface().baseInitialize()) {
            rv = EXIT_FAILURE;
        } else {
            app.requestInitialize();
            registerShutdownBlockReason(
                QObject::tr("%1 didn't yet exit safely…").arg(CLIENT_PRODUCT_NAME), app.mainWindowId());
            QApplication::exec();
            rv = app.nodeInterface().getExitStatus();
        }
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "Runaway exception");
        app.handleRunawayException(QString::fromStdString(app.nodeInterface().getWarnings().localized_text));
    } catch (...) {
        PrintExceptionContinue(nullptr, "Runaway exception");
        app.handleRunawayException(QString::fromStdString(app.nodeInterface().getWarnings().localized_text));
    }
    return rv;
}
