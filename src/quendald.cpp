// The headless node: parses its options, runs the node's start-up, sleeps
// until shutdown is requested (RPC stop, SIGINT/SIGTERM, a fatal error) and
// runs both shutdown phases.

#include <common/args.h>
#include <common/clientversion.h>
#include <common/init.h>
#include <common/system.h>
#include <compat/files.h>
#include <compat/termination.h>
#include <init.h>
#include <init_main.h>
#include <interfaces/init.h>
#include <kernel/context.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <noui.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/exception.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <util/translation.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace {

const char* const DAEMON_DESCRIPTION =
    "\nThe Zolta Core daemon (quendald) is a headless program that connects to the Quendal network to validate and "
    "relay transactions and blocks, as well as relaying addresses.\n\nIt provides the backbone of the Quendal network "
    "and its RPC and REST services can provide various transaction, block and address-related services.\n\nThere "
    "is an optional wallet component which provides transaction services.\n\nIt can be used in a headless environment "
    "or as part of a server setup.\n\nUsage: quendald [options]\n\n";

// From here on init errors and warnings reach the standard error stream.
void ConnectConsoleHandlers() { noui_connect(); }

bool IsSwitchChar(char c) { return c == '-' || c == '/'; }

// Registers the options and parses the command line. The configuration is
// read only later (ReadConfiguration), so that -version and -help touch no
// file.
bool ParseArgs(node::NodeContext& node, interfaces::Init& init, int argc, char* argv[])
{
    ArgsManager& args = *Assert(node.args);
    RegisterNodeOptions(args, init.canListenInterprocess());
    std::string error;
    if (!args.ParseCommandLine(argc, argv, error)) {
        return NodeUiSignals::InitError(
            BilingualFromString(strprintf("Error parsing command line arguments: %s", error)));
    }
    for (int i = 1; i < argc; ++i) {
        if (!IsSwitchChar(argv[i][0])) {
            return NodeUiSignals::InitError(BilingualFromString(strprintf(
                "Command line contains unexpected token '%s', see quendald -h for a list of options.", argv[i])));
        }
    }
    return true;
}

// True when it printed the version or the help text and the program should end.
bool PrintVersionOrHelp(interfaces::Init& init, const ArgsManager& args)
{
    if (!args.WantsHelp() && !args.BoolOptionOr("-version", false)) return false;
    std::string text = "Zolta Core daemon version " + FullVersionString();
    if (const char* name = init.executableName()) text += std::string{" "} + name;
    text += "\n";
    if (args.BoolOptionOr("-version", false)) {
        text += WrapParagraph(LicenseText(), 79, 0);
    } else {
        text += DAEMON_DESCRIPTION;
        text += args.BuildHelpMessage();
    }
    std::fputs(text.c_str(), stdout);
    return true;
}

// The configuration file, the network choice and the settings file. The
// network data directory is locked before the settings file is read and
// rewritten, so that a second node on the same directory stops before it
// changes anything there.
bool ReadConfiguration(ArgsManager& args)
{
    if (auto error = common::InitConfig(args, std::nullopt, LockNetworkDataDirectoryEarly)) {
        return NodeUiSignals::InitErrorWithDetails(error->text, error->detail_lines);
    }
    return true;
}

bool AppInit(node::NodeContext& node)
{
    ArgsManager& args = *Assert(node.args);
    try {
        // The daemon serves JSON-RPC unless told otherwise.
        args.SetBoolOptionIfUnset("-server", true);
        InitLoggingFromArgs(args);
        InitParameterInteraction(args);
        if (!BasicProcessSetup()) return false;
        if (!AppInitParameterInteraction(args)) return false;

        node.warnings = std::make_unique<node::Warnings>();
        node.kernel_context = std::make_unique<kernel::Context>();
        node.key_context.reset(); // one signing context at a time
        node.key_context = std::make_unique<kernel::KeyContext>();
        if (!RunSanityChecks(*node.kernel_context)) return false;

        if (args.BoolOptionOr("-daemon", false) || args.BoolOptionOr("-daemonwait", false)) {
            return NodeUiSignals::InitError(BilingualFromString("-daemon is not supported on this operating system"));
        }
        if (!LockDataDirectoriesForRun()) return false;
        return CreateNodeInterfaces(node) && AppInitMain(node);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "AppInit()");
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInit()");
    }
    return false;
}

} // namespace

// Before the program's static initialisers: a signal in the first
// milliseconds of the start waits for the handlers main() installs instead
// of ending the process.
[[gnu::constructor(101)]] static void HoldSignalsUntilHandled() { compat::HoldTerminationSignals(); }

int main(int argc, char* argv[])
{
    compat::OpenClosedStandardDescriptors();
    // Released last: no thread may read the globals that the static
    // destructors destroy after main() returns.
    struct SignalWatcherEnd {
        ~SignalWatcherEnd() { compat::RemoveTerminationHandler(); }
    } signal_watcher_end;
    node::NodeContext node;
    int exit_status{EXIT_SUCCESS};
    std::unique_ptr<interfaces::Init> init = interfaces::CreateDaemonInit(node, argc, argv, exit_status);
    if (!init) return exit_status;

    SetupConsoleUtf8();
    ConnectConsoleHandlers();
    util::NameThread("init");
    Assert(node.args);
    // Before any file is read: a hang-up or a stop request while the
    // configuration and the settings are read must not end the process
    // by the signal's default action.
    if (!BasicProcessSetup()) return EXIT_FAILURE;

    if (!ParseArgs(node, *init, argc, argv)) return EXIT_FAILURE;
    if (PrintVersionOrHelp(*init, *node.args)) return EXIT_SUCCESS;
    if (!ReadConfiguration(*node.args)) return EXIT_FAILURE;
    if (ShutdownRequested(node)) {
        // Nothing was started yet that the stop would have to release.
        std::fprintf(stderr, "%s\n", SHUTDOWN_DURING_START_TEXT);
        return EXIT_SUCCESS;
    }

    if (!AppInit(node)) {
        node.exit_code = EXIT_FAILURE;
    } else if (!Assert(node.shutdown_signal)->WaitRaised()) {
        node.exit_code = EXIT_FAILURE;
    }
    // Both phases run after a failed start too; they release what was built.
    InterruptNode(node);
    Shutdown(node);
    return node.exit_code;
}
