/*
 * Registers the node's command-line options in ArgsManager objects and checks what that
 * registration decides: the entries and defaults in the help text, the words the parser accepts,
 * and the values masked in the log. The fixture passes words through ParseWords, builds the help
 * message and splits it into a map from option name to entry text, which the tests search. Parsing
 * has to come before building the help, because -help-debug changes what is printed. The log test
 * writes its file in a child process, and the parent reads it afterwards.
 */
#include <init.h>

#include <chainparams.h>
#include <checkqueue.h>
#include <common/args.h>
#include <common/system.h>
#include <httpserver.h>
#include <kernel/blockmanager_opts.h>
#include <logging/logging.h>
#include <node/blockmanager_args.h>
#include <script/sigcache.h>
#include <test/util/args_test_util.h>
#include <test/util/init_test_util.h>
#include <txdb.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// GoogleTest builds a new fixture for each test, so words parsed in one test do not reach the
// next. Options are registered with can_listen_ipc off; a test that needs it on makes its own
// ArgsManager.
class NodeOptionsTest : public ::testing::Test
{
protected:
    void SetUp() override { RegisterNodeOptions(m_args, /*can_listen_ipc=*/false); }

    // Parses the words first, then keeps the raw message in m_help and returns the same text split
    // by option. Search m_help for headings and line layout, and the map for one option's text. A
    // parse error is reported but does not stop the call, so the help is still built.
    std::map<std::string, std::string> Help(const std::vector<std::string>& words = {})
    {
        EXPECT_EQ(ParseWords(m_args, words), "");
        m_help = m_args.BuildHelpMessage();
        return HelpEntries(m_help);
    }

    ArgsManager m_args;
    // Empty until Help() has run, and replaced by each further call.
    std::string m_help;
};

TEST_F(NodeOptionsTest, HelpListsTheNodeCategoriesOnly)
{
    // The map is not needed here; the call is made to fill m_help.
    Help();
    for (const char* heading : {"Options:", "Connection options:", "Debugging/Testing options:", "Chain selection options:",
                                "Node relay options:", "Block creation options:", "RPC server options:"}) {
        // The blank line belongs to the searched text, so the same words inside a description do
        // not count as a heading. The search is case-sensitive, so "Options:" is not satisfied by
        // "Connection options:".
        EXPECT_NE(m_help.find(std::string{heading} + "\n\n"), std::string::npos) << heading;
    }
    for (const char* heading : {"ZeroMQ notification options:", "IPC interprocess connection options:",
                                "Wallet debugging/testing options:"}) {
        // Searched without the line breaks, so these words may not turn up anywhere in the
        // message. The IPC heading is absent because of can_listen_ipc=false;
        // RegistrationFlagsDecideWhatParses expects it with true.
        EXPECT_EQ(m_help.find(heading), std::string::npos) << heading;
    }
}

// One list is checked both ways: each name must be missing from the plain help and present with
// -help-debug. An option that moves between the two kinds of help has to move in or out of this
// list.
TEST_F(NodeOptionsTest, HelpDebugAddsTheDebugOnlyEntries)
{
    const std::vector<std::string> debug_only{"-dbbatchsize", "-minimumchainwork", "-txreconciliation", "-peertimeout",
                                              "-fastprune", "-checkblocks", "-checklevel", "-checkblockindex",
                                              "-checkaddrman", "-checkmempool", "-deprecatedrpc", "-stopafterblockimport",
                                              "-stopatheight", "-limitancestorcount", "-limitdescendantcount", "-test",
                                              "-limitclustercount", "-limitclustersize", "-capturemessages", "-mocktime",
                                              "-maxsigcachesize", "-maxtipage", "-printpriority",
                                              "-acceptstalefeeestimates", "-acceptnonstdtxn", "-incrementalrelayfee",
                                              "-dustrelayfee", "-blockmaxweight", "-blockversion", "-rpcdoccheck",
                                              "-rpcservertimeout", "-rpcworkqueue"};
    const auto plain{Help()};
    for (const std::string& name : debug_only) EXPECT_EQ(plain.count(name), 0u) << name;
    // The counterpart to the list above: ordinary options, with -help-debug among them, must stay
    // visible in the plain help.
    for (const char* name : {"-dbcache", "-uacomment", "-rpcthreads", "-help-debug", "-bytespersigop"}) {
        EXPECT_EQ(plain.count(name), 1u) << name;
    }

    // A second manager, so that the plain help from m_args and the debug help come from separate
    // parses.
    ArgsManager debug_args;
    RegisterNodeOptions(debug_args, false);
    ASSERT_EQ(ParseWords(debug_args, {"-help-debug"}), "");
    const auto debug{HelpEntries(debug_args.BuildHelpMessage())};
    for (const std::string& name : debug_only) EXPECT_EQ(debug.count(name), 1u) << name;
}

// The ports hang together: on each network -rpcport is one below -port and the onion port of -bind
// is one above, for example 18443, 18444 and 18445 on regtest. A changed port therefore usually
// touches more than one of these texts. at() throws when an option has no entry, which fails the
// test.
TEST_F(NodeOptionsTest, HelpPrintsThePortsOfTheFiveNetworks)
{
    const auto help{Help()};
    EXPECT_NE(help.at("-port").find("(default: 8338, testnet3: 18333, testnet4: 48333, signet: 38333, regtest: 18444)"),
              std::string::npos);
    EXPECT_NE(help.at("-rpcport").find("(default: 8337, testnet3: 18332, testnet4: 48332, signet: 38332, regtest: 18443)"),
              std::string::npos);
    EXPECT_NE(help.at("-bind").find("(default: 127.0.0.1:8339=onion, testnet3: 127.0.0.1:18334=onion, testnet4: "
                                    "127.0.0.1:48334=onion, signet: 127.0.0.1:38334=onion, regtest: "
                                    "127.0.0.1:18445=onion)"),
              std::string::npos);
}

TEST_F(NodeOptionsTest, HiddenOptionsAreAcceptedAndNeverListed)
{
    const std::vector<std::string> hidden{"-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-lang", "-min",
                                          "-resetguisettings", "-splash", "-uiplatform", "-zmqpubhashblock",
                                          "-zmqpubhashtx", "-zmqpubrawblock", "-zmqpubrawtx", "-zmqpubsequence",
                                          "-zmqpubhashblockhwm", "-zmqpubhashtxhwm", "-zmqpubrawblockhwm",
                                          "-zmqpubrawtxhwm", "-zmqpubsequencehwm", "-daemon", "-daemonwait",
                                          "-checkpoints", "-limitancestorsize", "-limitdescendantsize", "-h", "-?"};
    std::vector<std::string> words;
    // Every name gets a value, and Help() expects an empty parse error, so a single unregistered
    // name in the list fails the test.
    for (const std::string& name : hidden) words.push_back(name + "=1");
    // The fullest help is asked for, so the names are shown to be missing even there.
    words.push_back("-help-debug");
    Help(words);
    const std::string& debug_help{m_help};
    for (const std::string& name : hidden) {
        // The two searches cover an entry that ends after its name and one that goes on with a
        // value. The closing character matters: "  -min" alone would be found in "
        // -minimumchainwork", while "  -min" followed by a line break or "=" is not.
        EXPECT_EQ(debug_help.find("  " + name + "\n"), std::string::npos) << name;
        EXPECT_EQ(debug_help.find("  " + name + "="), std::string::npos) << name;
        // Absence from the help would also hold for a name that was never registered, so being
        // known is checked separately.
        EXPECT_TRUE(m_args.HasOption(name)) << name;
    }
}

TEST_F(NodeOptionsTest, RegistrationFlagsDecideWhatParses)
{
    struct Case {
        std::vector<std::string> words;
        bool accepted;
    };
    // The rows come in contrasts: -proxy may be negated or given a value but not stand bare, while
    // -datadir takes a value but cannot be negated. -ipcbind is refused because of the
    // registration flag, and -daemon parses although the help hides it.
    const std::vector<Case> cases{
        {{"-noproxy"}, true},
        {{"-proxy"}, false},
        {{"-proxy=127.0.0.1:9050=tor"}, true},
        {{"-datadir=/tmp"}, true},
        {{"-nodatadir"}, false},
        {{"-ipcbind=unix"}, false},
        {{"-daemon"}, true},
    };
    for (const Case& c : cases) {
        // A new manager for each row, so no row depends on words parsed before it.
        ArgsManager args;
        RegisterNodeOptions(args, false);
        EXPECT_EQ(ParseWords(args, c.words).empty(), c.accepted) << c.words[0];
    }

    // The word refused in the table parses here, which leaves the registration flag as the only
    // difference.
    ArgsManager ipc;
    RegisterNodeOptions(ipc, /*can_listen_ipc=*/true);
    EXPECT_EQ(ParseWords(ipc, {"-ipcbind=unix"}), "");
    EXPECT_NE(ipc.BuildHelpMessage().find("IPC interprocess connection options:"), std::string::npos);
}

TEST_F(NodeOptionsTest, SensitiveOptionsAreMaskedInTheLog)
{
    for (const char* name : {"-rpcpassword", "-rpcauth", "-torpassword", "-rpcuser"}) {
        const auto flags{m_args.OptionFlags(name)};
        // OptionFlags returns an optional that is dereferenced next, so a missing option has to
        // end the test here.
        ASSERT_TRUE(flags) << name;
        EXPECT_TRUE(*flags & ArgsManager::MASKED_IN_LOG) << name;
    }
    // The control case: without it, a registration that masked every option would pass too.
    EXPECT_FALSE(*m_args.OptionFlags("-rpcport") & ArgsManager::MASKED_IN_LOG);
}

// The logger starts once per process, so the log is written by a child that
// is a new process (the threadsafe style): a copy of this one would write out
// the lines it kept from earlier tests as well.
[[noreturn]] void LogSensitiveArgsChild(const fs::path& log)
{
    // The exit code tells the parent which step failed: 2 for parsing, 3 for opening the log, 0
    // when the lines were written. Each sensitive value contains the word "secret", which the
    // parent looks for; the port is there as a value that may be shown.
    ArgsManager args;
    RegisterNodeOptions(args, false);
    if (!ParseWords(args, {"-rpcpassword=pw-secret", "-rpcauth=alice:salt$hash-secret", "-torpassword=tor-secret",
                           "-rpcport=18999"})
             .empty()) {
        std::_Exit(2);
    }
    if (!StartLoggingToFile(log)) std::_Exit(3);
    args.LogArgs();
    // _Exit does not flush C streams on POSIX systems, so log lines still in a buffer would be
    // missing from the file without this call.
    std::fflush(nullptr);
    std::_Exit(0);
}

TEST(NodeOptionsLogTest, SensitiveValuesAppearOnlyAsStars)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child runs this test body again from the start and builds this
    // object too. Both processes have to arrive at the same directory, or the parent would not
    // find the child's log.
    const ScratchDirectory dir{"sensitive", ScratchDirectory::InChild::PARENTS};
    const fs::path log = dir.path() / "debug.log";
    EXPECT_EXIT(LogSensitiveArgsChild(log), ::testing::ExitedWithCode(0), "");
    const std::string text{ReadFileText(log)};
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // The search above would also pass on an empty log, so these lines prove that the options were
    // written. The mask is four stars whatever the length of the value: nine characters in
    // "pw-secret" still give "****".
    for (const char* line : {"Command-line arg: rpcpassword=****", "Command-line arg: rpcauth=****",
                             "Command-line arg: torpassword=****", "Command-line arg: rpcport=\"18999\""}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// Most expected texts are built from the constants the components use, so a changed constant needs
// no change here, while a help text with its own copied number fails.
TEST_F(NodeOptionsTest, PrintedDefaultsAreTheComponentsConstants)
{
    ASSERT_EQ(ParseWords(m_args, {"-help-debug"}), "");
    const auto help{HelpEntries(m_args.BuildHelpMessage())};
    const auto main_params{MakeChainParams(m_args, ChainKind::MAIN)};
    // Both networks are needed because -checkblockindex prints one default for the main network
    // and one for regtest.
    const auto regtest_params{MakeChainParams(m_args, ChainKind::REGTEST)};
    const auto memory{GetTotalSystemMemory()};
    // The expected cache default depends on the machine: 1024 when the memory size is known and at
    // least 4 GiB, otherwise 450. So 8 GiB gives 1024, while 2 GiB or an unknown size gives 450.
    const int dbcache{memory && *memory >= (uint64_t{4} << 30) ? 1024 : 450};
    struct Case {
        const char* option;
        std::string text;
    };
    // Each text is a part of the entry, not the whole of it. For -prune the constant is in bytes
    // and the help in MiB, hence the shift by 20 bits, a division by 1048576.
    const std::vector<Case> cases{
        {"-dbbatchsize", strprintf("(default: %u)", CoinsViewOptions::DEFAULT_DB_BATCH_SIZE)},
        {"-dbcache", strprintf("(minimum 4, default: %d)", dbcache)},
        {"-par", strprintf("up to %d, <0 = leave that many cores free, default: %d)", MAX_SCRIPTCHECK_THREADS,
                           DEFAULT_SCRIPTCHECK_THREADS)},
        {"-prune", strprintf(">=%u = automatically prune", node::MIN_DISK_SPACE_FOR_BLOCK_FILES >> 20)},
        {"-blocksxor", strprintf("(default: %u)", kernel::DEFAULT_USE_BLOCKS_KEY)},
        {"-maxsigcachesize", strprintf("(default: %u)", DEFAULT_MAX_SIG_CACHE_MIB)},
        {"-maxtipage", strprintf("(default: %u)", DEFAULT_MAX_TIP_AGE)},
        {"-rpcthreads", strprintf("(default: %d)", DEFAULT_HTTP_THREADS)},
        {"-rpcworkqueue", strprintf("(default: %d)", DEFAULT_HTTP_WORKQUEUE)},
        {"-rpcservertimeout", strprintf("(default: %d)", DEFAULT_HTTP_SERVER_TIMEOUT)},
        {"-checkblockindex", strprintf("(default: %u, regtest: %u)", main_params->DefaultConsistencyChecks(),
                                       regtest_params->DefaultConsistencyChecks())},
        {"-assumevalid", "default: " + main_params->GetConsensus().assumedValidBlock.ToHexString() + ","},
        {"-minimumchainwork", "default: " + main_params->GetConsensus().nMinimumChainWork.ToHexString() + ","},
        {"-maxconnections", strprintf("(default: %u)", DEFAULT_MAX_PEER_CONNECTIONS)},
        {"-timeout", strprintf("default: %d)", DEFAULT_CONNECT_TIMEOUT)},
        {"-peertimeout", strprintf("default: %d)", DEFAULT_PEER_CONNECT_TIMEOUT)},
        {"-bytespersigop", strprintf("(default: %u)", DEFAULT_BYTES_PER_SIGOP)},
        {"-blockmaxweight", strprintf("(default: %d)", DEFAULT_BLOCK_MAX_WEIGHT)},
        {"-blockreservedweight", strprintf("(default: %d).", DEFAULT_BLOCK_RESERVED_WEIGHT)},
        {"-pid", strprintf("(default: %s)", QUENDAL_PID_FILENAME)},
        {"-conf", strprintf("(default: %s)", QUENDAL_CONF_FILENAME)},
        {"-settings", strprintf("(default: %s)", QUENDAL_SETTINGS_FILENAME)},
        {"-minrelaytxfee", "(in ZLTA/kvB) smaller than this are considered zero fee for relaying, mining and "
                           "transaction creation (default: 0.000001)"},
        {"-dustrelayfee", "(default: 0.00003)"},
        {"-blockmintxfee", "(default: 0.00000001)"},
        {"-onlynet", "(ipv4, ipv6, onion, i2p, cjdns)"},
        {"-blockfilterindex", "(default: 0, values: basic). If <type> is not supplied"},
        {"-torcontrol", "(default: 127.0.0.1:9051). If no port is specified, the default port of 9051 will be used."},
        {"-test", "Options include : addrman (use deterministic addrman), reindex_after_failure_noninteractive_yes"},
        {"-proxy", "The network can be any of ipv4, ipv6, tor or cjdns. (default: disabled)"},
        {"-acceptstalefeeestimates", "(regtest only; default: 0) fee estimates are considered stale if they are 60 hours old"},
        // Not format strings: the placeholder stays for the command.
        {"-alertnotify", "(%s in cmd is replaced by message)"},
        {"-blocknotify", "(%s in cmd is replaced by block hash)"},
    };
    for (const Case& c : cases) {
        // Stops with the option's name before at() could throw for a missing entry.
        ASSERT_EQ(help.count(c.option), 1u) << c.option;
        EXPECT_NE(help.at(c.option).find(c.text), std::string::npos) << c.option << ": " << help.at(c.option);
    }
}

} // namespace
