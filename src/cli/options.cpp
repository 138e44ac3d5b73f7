#include <cli/cli.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/clientversion.h>
#include <common/messages.h>
#include <tinyformat/tinyformat.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>

#include <termios.h>
#include <unistd.h>

namespace {
// Set by the libevent log callback, raised once the library call has returned.
std::optional<std::string> g_pending_libevent_error;

std::string UsageText()
{
    return "\n"
           "The quendal-cli utility provides a command line interface to interact with a Zolta Core RPC server.\n"
           "\n"
           "It can be used to query network information, manage wallets, create or broadcast transactions, and "
           "control the Zolta Core server.\n"
           "\n"
           "Use the \"help\" command to list all commands. Use \"help <command>\" to show help for that command.\n"
           "The -named option allows you to specify parameters using the key=value format, eliminating the need to "
           "pass unused positional parameters.\n"
           "\n"
           "Usage: quendal-cli [options] <command> [params]\n"
           "or:    quendal-cli [options] -named <command> [name=value]...\n"
           "or:    quendal-cli [options] help\n"
           "or:    quendal-cli [options] help <command>\n"
           "\n";
}
} // namespace

void RegisterClientOptions(ArgsManager& args)
{
    using F = ArgsManager::Flags;
    using C = OptionsCategory;
    args.AddHelpOptions();
    const auto main_ports{MakeChainBaseParams(ChainKind::MAIN)};
    const auto test_ports{MakeChainBaseParams(ChainKind::TESTNET)};
    const auto testnet4_ports{MakeChainBaseParams(ChainKind::TESTNET4)};
    const auto signet_ports{MakeChainBaseParams(ChainKind::SIGNET)};
    const auto regtest_ports{MakeChainBaseParams(ChainKind::REGTEST)};

    args.AddArg("-version", "Print version and exit", F::ANY_VALUE, C::GENERAL);
    args.AddArg("-conf=<file>",
                strprintf("Specify configuration file. Relative paths will be prefixed by datadir location. "
                          "(default: %s)", "quendal.conf"),
                F::ANY_VALUE, C::GENERAL);
    args.AddArg("-datadir=<dir>", "Specify data directory", F::ANY_VALUE | F::NO_NEGATION, C::GENERAL);
    args.AddIncludeConfOption(C::GENERAL);
    args.AddArg("-generate",
                strprintf("Generate blocks, equivalent to RPC getnewaddress followed by RPC generatetoaddress. "
                          "Optional positional integer arguments are number of blocks to generate (default: %s) and "
                          "maximum iterations to try (default: %s), equivalent to RPC generatetoaddress nblocks and "
                          "maxtries arguments. Example: quendal-cli -generate 4 1000",
                          DEFAULT_NBLOCKS, DEFAULT_MAX_TRIES),
                F::ANY_VALUE, C::CLIENT_COMMANDS);
    args.AddArg("-addrinfo",
                "Get the number of addresses known to the node, per network and total, after filtering for quality "
                "and recency. The total number of addresses known to the node may be higher.",
                F::ANY_VALUE, C::CLIENT_COMMANDS);
    args.AddArg("-getinfo",
                "Get general information from the remote server. Note that unlike server-side RPC calls, the output "
                "of -getinfo is the result of multiple non-atomic requests. Some entries in the output may represent "
                "results from different states (e.g. wallet balance may be as of a different block from the chain "
                "state reported)",
                F::ANY_VALUE, C::CLIENT_COMMANDS);
    args.AddArg("-netinfo",
                strprintf("Get network peer connection information from the remote server. An optional argument "
                          "from 0 to %d can be passed for different peers listings (default: 0). If a non-zero value "
                          "is passed, an additional \"outonly\" (or \"o\") argument can be passed to see outbound "
                          "peers only. Pass \"help\" (or \"h\") for detailed help documentation.",
                          NETINFO_MAX_LEVEL),
                F::ANY_VALUE, C::CLIENT_COMMANDS);
    AddChainSelectionOptions(args);
    args.AddArg("-color=<when>",
                strprintf("Color setting for CLI output (default: %s). Valid values: always, auto (add color codes "
                          "when standard output is connected to a terminal and OS is not WIN32), never. Only applies "
                          "to the output of -getinfo.",
                          DEFAULT_COLOR_SETTING),
                F::ANY_VALUE | F::NO_NEGATION, C::GENERAL);
    args.AddArg("-named",
                strprintf("Pass named instead of positional arguments (default: %s)", DEFAULT_NAMED ? "true" : "false"),
                F::ANY_VALUE, C::GENERAL);
    args.AddArg("-rpcclienttimeout=<n>",
                strprintf("Timeout in seconds during HTTP requests, or 0 for no timeout. (default: %d)",
                          DEFAULT_HTTP_CLIENT_TIMEOUT),
                F::ANY_VALUE, C::GENERAL);
    args.AddArg("-rpcconnect=<ip>", strprintf("Send commands to node running on <ip> (default: %s)", DEFAULT_RPCCONNECT),
                F::ANY_VALUE, C::GENERAL);
    args.AddArg("-rpccookiefile=<loc>",
                "Location of the auth cookie. Relative paths will be prefixed by a net-specific datadir location. "
                "(default: data dir)",
                F::ANY_VALUE, C::GENERAL);
    args.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections", F::ANY_VALUE | F::MASKED_IN_LOG, C::GENERAL);
    args.AddArg("-rpcport=<port>",
                strprintf("Connect to JSON-RPC on <port> (default: %u, testnet: %u, testnet4: %u, signet: %u, "
                          "regtest: %u)",
                          main_ports->rpcPort, test_ports->rpcPort, testnet4_ports->rpcPort, signet_ports->rpcPort,
                          regtest_ports->rpcPort),
                F::ANY_VALUE | F::PER_NETWORK, C::GENERAL);
    args.AddArg("-rpcuser=<user>", "Username for JSON-RPC connections", F::ANY_VALUE, C::GENERAL);
    args.AddArg("-rpcwait", "Wait for RPC server to start", F::ANY_VALUE, C::GENERAL);
    args.AddArg("-rpcwaittimeout=<n>",
                strprintf("Timeout in seconds to wait for the RPC server to start, or 0 for no timeout. (default: %d)",
                          DEFAULT_WAIT_CLIENT_TIMEOUT),
                F::ANY_VALUE | F::NO_NEGATION, C::GENERAL);
    args.AddArg("-rpcwallet=<walletname>",
                strprintf("Send RPC for non-default wallet on RPC server (needs to exactly match corresponding "
                          "-wallet option passed to quendald). This changes the RPC endpoint used, e.g. %s",
                          strprintf("http://127.0.0.1:%u/wallet/<walletname>", main_ports->rpcPort)),
                F::ANY_VALUE, C::GENERAL);
    args.AddArg("-stdin",
                "Read extra arguments from standard input, one per line until EOF/Ctrl-D (recommended for sensitive "
                "information such as passphrases). When combined with -stdinrpcpass, the first line from standard "
                "input is used for the RPC password.",
                F::ANY_VALUE, C::GENERAL);
    args.AddArg("-stdinrpcpass",
                "Read RPC password from standard input as a single line. When combined with -stdin, the first line "
                "from standard input is used for the RPC password. When combined with -stdinwalletpassphrase, "
                "-stdinrpcpass consumes the first line, and -stdinwalletpassphrase consumes the second.",
                F::ANY_VALUE, C::GENERAL);
    args.AddArg("-stdinwalletpassphrase",
                "Read wallet passphrase from standard input as a single line. When combined with -stdin, the first "
                "line from standard input is used for the wallet passphrase.",
                F::ANY_VALUE, C::GENERAL);
}

int AppInitRPC(int argc, char* argv[])
{
    ArgsManager& args{g_option_store};
    RegisterClientOptions(args);
    std::string error;
    if (!args.ParseCommandLine(argc, argv, error)) {
        tfm::format(std::cerr, "Error parsing command line arguments: %s\n", error);
        return 1;
    }
    if (argc < 2 || args.WantsHelp() || args.BoolOptionOr("-version", false)) {
        std::string text{"Zolta Core RPC client version " + FullVersionString() + "\n"};
        if (args.BoolOptionOr("-version", false)) {
            text += WrapParagraph(LicenseText(), 79, 0);
        } else {
            text += UsageText();
            text += "\n" + args.BuildHelpMessage();
        }
        std::cout << text;
        std::cout.flush();
        if (argc < 2) {
            std::cerr << "Error: too few parameters\n";
            return 1;
        }
        return 0;
    }
    try {
        if (!DataDirOptionValid(args)) {
            tfm::format(std::cerr, "Error: Specified data directory \"%s\" does not exist.\n",
                        args.StringOptionOr("-datadir", ""));
            return 1;
        }
        if (!args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) {
            tfm::format(std::cerr, "Error reading configuration file: %s\n", error);
            return 1;
        }
        SelectBaseChainParams(args.SelectedChainType());
    } catch (const fs::filesystem_error& e) {
        // A folder on the way that may not be entered, a loop of links: named as the node names it.
        tfm::format(std::cerr, "Error: %s\n", common::PathAccessError(e).source_text);
        return 1;
    } catch (const std::exception& e) {
        // Conflicting networks, whether read from the command line or the configuration file.
        tfm::format(std::cerr, "Error: %s\n", e.what());
        return 1;
    }
    return -1;
}

void ClientLibeventLog(int severity, const char* msg)
{
    // libevent's severities: 0 debug, 1 message, 2 warning, 3 error.
    if (severity >= 3 && !g_pending_libevent_error) g_pending_libevent_error = msg ? msg : "";
}

void ThrowPendingLibeventError()
{
    if (!g_pending_libevent_error) return;
    const std::string msg{*g_pending_libevent_error};
    g_pending_libevent_error.reset();
    throw std::runtime_error(strprintf("libevent error: %s", msg));
}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

namespace {
// The terminal's mode from before echo went off. A signal that ends or stops
// the client at a prompt puts it back first, so that the shell after us
// shows what is typed.
termios g_saved_mode{};
volatile std::sig_atomic_t g_mode_saved{0};
constexpr std::array RESTORING_SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
std::array<struct sigaction, RESTORING_SIGNALS.size()> g_previous_actions{};

void InstallRestoringHandler(int sig);

extern "C" void RestoreModeAndRaise(int sig)
{
    const int saved_errno{errno};
    if (g_mode_saved) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    // Only a stop comes back here, once the job continues: echo goes off again.
    InstallRestoringHandler(sig);
    if (g_mode_saved) {
        termios quiet{g_saved_mode};
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    errno = saved_errno;
}

void InstallRestoringHandler(int sig)
{
    struct sigaction action{};
    action.sa_handler = RestoreModeAndRaise;
    sigemptyset(&action.sa_mask);
    // The raise in the handler acts at once; a read of the prompt goes on
    // after a stop and a continue.
    action.sa_flags = SA_NODEFER | SA_RESTART;
    sigaction(sig, &action, nullptr);
}
} // namespace

void EnableConsoleEcho(bool enable)
{
    if (!StdinIsTerminal()) return;
    if (enable && g_mode_saved) {
        if (tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode) != 0) std::cerr << "tcsetattr failed\n";
        g_mode_saved = 0;
        for (size_t slot{0}; slot < RESTORING_SIGNALS.size(); ++slot) {
            sigaction(RESTORING_SIGNALS[slot], &g_previous_actions[slot], nullptr);
        }
        return;
    }
    termios mode{};
    if (tcgetattr(STDIN_FILENO, &mode) != 0) {
        std::cerr << "tcgetattr failed\n";
        return;
    }
    if (enable) {
        mode.c_lflag |= ECHO;
    } else {
        if (!g_mode_saved) {
            g_saved_mode = mode;
            for (size_t slot{0}; slot < RESTORING_SIGNALS.size(); ++slot) {
                const int sig{RESTORING_SIGNALS[slot]};
                sigaction(sig, nullptr, &g_previous_actions[slot]);
                // A signal the caller ignores (as under nohup) stays ignored.
                if (g_previous_actions[slot].sa_handler != SIG_IGN) InstallRestoringHandler(sig);
            }
            g_mode_saved = 1;
        }
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) std::cerr << "tcsetattr failed\n";
}
