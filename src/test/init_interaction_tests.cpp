/*
 * Checks the option handling that comes before the node starts, in three parts. The first runs
 * InitParameterInteraction, which fills in options the user left open, and compares its log lines
 * and the resulting values. The second runs AppInitParameterInteraction through a fixture that
 * resets process-wide settings, and compares the errors, the warnings and the settings derived
 * from the options. The third works out with NodeDescriptorNeeds how many file descriptors a set
 * of options calls for, and lets PlanDescriptors share out a limit between the node itself, RPC
 * and the peers.
 */
#include <init.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <httpserver.h>
#include <logging/logging.h>
#include <net_settings.h>
#include <test/util/args_test_util.h>
#include <test/util/init_test_util.h>
#include <tinyformat/tinyformat.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/resource.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Start of every expected soft-set line; the table leaves it out and the test adds it before
// comparing.
const std::string PI{"parameter interaction: "};

// One command line and the log lines it must produce. The lines are compared as a whole vector, so
// their order counts as well as their text.
struct SoftSetCase {
    std::vector<std::string> words;
    std::vector<std::string> lines;
};

// An empty list of lines means that the words trigger no soft set. One rule can set off another:
// -proxy sets -listen=0, -natpmp=0 and -discover=0, and the -listen=0 rule that follows then logs
// only -listenonion and -i2pacceptincoming, because the other two are already set. In the same way
// an option given by the user drops its line, as -dnsseed=1 does beside -maxconnections=0.
const std::vector<SoftSetCase> SOFT_SET_CASES{
    {{"-bind=1.2.3.4"}, {"-bind set -> setting -listen=1"}},
    {{"-whitebind=1.2.3.4:5"}, {"-whitebind set -> setting -listen=1"}},
    // The user's -listen wins; rule 5 then follows it.
    {{"-bind=1.2.3.4", "-listen=0"},
     {"-listen=0 -> setting -natpmp=0", "-listen=0 -> setting -discover=0", "-listen=0 -> setting -listenonion=0",
      "-listen=0 -> setting -i2pacceptincoming=0"}},
    {{"-noconnect"},
     {"-connect or -maxconnections=0 set -> setting -dnsseed=0", "-connect or -maxconnections=0 set -> setting -listen=0",
      "-listen=0 -> setting -natpmp=0", "-listen=0 -> setting -discover=0", "-listen=0 -> setting -listenonion=0",
      "-listen=0 -> setting -i2pacceptincoming=0"}},
    {{"-maxconnections=0", "-dnsseed=1"},
     {"-connect or -maxconnections=0 set -> setting -listen=0", "-listen=0 -> setting -natpmp=0",
      "-listen=0 -> setting -discover=0", "-listen=0 -> setting -listenonion=0",
      "-listen=0 -> setting -i2pacceptincoming=0"}},
    {{"-maxconnections=1"}, {}},
    {{"-proxy=0"}, {}},
    {{"-proxy=127.0.0.1:9050"},
     {"-proxy set -> setting -listen=0", "-proxy set -> setting -natpmp=0", "-proxy set -> setting -discover=0",
      "-listen=0 -> setting -listenonion=0", "-listen=0 -> setting -i2pacceptincoming=0"}},
    {{"-externalip=1.2.3.4"}, {"-externalip set -> setting -discover=0"}},
    {{"-blocksonly=1"}, {"-blocksonly=1 -> setting -whitelistrelay=0", "-blocksonly=1 -> setting -maxmempool=5"}},
    {{"-blocksonly=1", "-maxmempool=50"}, {"-blocksonly=1 -> setting -whitelistrelay=0"}},
    {{"-whitelistforcerelay=1"}, {"-whitelistforcerelay=1 -> setting -whitelistrelay=1"}},
    {{"-blocksonly=1", "-whitelistforcerelay=1"}, {"-blocksonly=1 -> setting -whitelistrelay=0", "-blocksonly=1 -> setting -maxmempool=5"}},
    {{"-onlynet=onion", "-onlynet=ipv6"}, {}},
    {{"-onlynet=onion", "-onlynet=i2p"}, {"-onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0"}},
    {{"-onlynet=bogus"}, {"-onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0"}},
};

// Runs every case (twice each: the second run must log nothing) and logs a
// marker before each run; the logger starts once per process, so in a child
// that is a new process (the threadsafe style), whose logger has neither the
// settings nor the buffered lines of earlier tests.
[[noreturn]] void SoftSetChild(const fs::path& log)
{
    // The exit codes tell the failures apart: 3 when the log cannot be opened, 2 when the words of
    // a case do not parse. The parent accepts 0 alone.
    if (!StartLoggingToFile(log)) std::_Exit(3);
    for (size_t i = 0; i < SOFT_SET_CASES.size(); ++i) {
        // A new store for each case, so soft sets of an earlier case cannot hide a line. Both runs
        // below share this store: the first leaves its values in it, which is why the second has
        // nothing left to set.
        ArgsManager args;
        RegisterNodeOptions(args, false);
        if (!ParseWords(args, SOFT_SET_CASES[i].words).empty()) std::_Exit(2);
        LogInfo("case %u\n", i);
        InitParameterInteraction(args);
        LogInfo("again %u\n", i);
        InitParameterInteraction(args);
    }
    // Closes the last case, whose second run has no following "case" marker to end at.
    LogInfo("case end\n");
    // std::_Exit need not flush stdio buffers, so without this the last lines could be missing
    // from the file the parent reads.
    std::fflush(nullptr);
    std::_Exit(0);
}

// The lines between two markers.
std::vector<std::string> LinesBetween(const std::string& text, const std::string& from, const std::string& to)
{
    std::vector<std::string> lines;
    // The line feed in the search keeps "case 1" from matching "case 10". Reading starts just
    // after the marker, which must be in the text, and ends at a line equal to the closing marker.
    // Whole lines are compared, so this relies on a log without timestamps or other prefixes.
    std::istringstream in{text.substr(text.find(from + "\n") + from.size() + 1)};
    std::string line;
    while (std::getline(in, line) && line != to) lines.push_back(line);
    return lines;
}

TEST(ParameterInteraction, EachSoftSetLogsItsLineOnlyWhenItTakesEffect)
{
    // In this style the child runs the test program anew and comes through this test from its
    // first line, so the statements before EXPECT_EXIT are carried out in both processes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child constructs this object too and must end up with the parent's directory, otherwise
    // the parent would look for the log in a place where the child never wrote.
    const ScratchDirectory dir{"softset", ScratchDirectory::InChild::PARENTS};
    const fs::path log = dir.path() / "debug.log";
    // The empty pattern accepts whatever the child prints to stderr; the verdict rests on its exit
    // code. The macro returns after the child has ended, so the log is complete when it is read.
    EXPECT_EXIT(SoftSetChild(log), ::testing::ExitedWithCode(0), "");
    const std::string text{ReadFileText(log)};
    for (size_t i = 0; i < SOFT_SET_CASES.size(); ++i) {
        std::vector<std::string> expected;
        for (const std::string& line : SOFT_SET_CASES[i].lines) expected.push_back(PI + line);
        // The markers are built with the same wording as in SoftSetChild and must change together
        // with it. For case 0 the log reads "case 0", the -listen=1 line, "again 0", "case 1".
        const std::string next{i + 1 < SOFT_SET_CASES.size() ? strprintf("case %u", i + 1) : "case end"};
        EXPECT_EQ(LinesBetween(text, strprintf("case %u", i), strprintf("again %u", i)), expected) << SOFT_SET_CASES[i].words[0];
        EXPECT_TRUE(LinesBetween(text, strprintf("again %u", i), next).empty()) << SOFT_SET_CASES[i].words[0];
    }
}

TEST(ParameterInteraction, UserValuesWinOverSoftSets)
{
    struct Case {
        std::vector<std::string> words;
        const char* option;
        std::string value;
    };
    // Looks at the stored values, not at the log. With -blocksonly=1 and -whitelistforcerelay=1
    // two rules want -whitelistrelay; the -blocksonly rule comes first, so the value is 0 and not
    // 1. With ipv4 among the -onlynet values the -dnsseed rule does not apply, and the option
    // stays without a value.
    const std::vector<Case> cases{
        {{"-bind=1.2.3.4", "-listen=0"}, "-listen", "0"},
        {{"-blocksonly=1", "-maxmempool=50"}, "-maxmempool", "50"},
        {{"-blocksonly=1"}, "-maxmempool", "5"},
        {{"-blocksonly=1", "-whitelistforcerelay=1"}, "-whitelistrelay", "0"},
        {{"-blocksonly=1", "-whitelistforcerelay=1", "-whitelistrelay=1"}, "-whitelistrelay", "1"},
        {{"-proxy=127.0.0.1:9050", "-discover=1"}, "-discover", "1"},
        {{"-onlynet=onion", "-onlynet=ipv4"}, "-dnsseed", "<unset>"},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        RegisterNodeOptions(args, false);
        ASSERT_EQ(ParseWords(args, c.words), "");
        InitParameterInteraction(args);
        // The fallback text cannot be mistaken for a real value, so an option nobody set is told
        // apart from one set to 0.
        EXPECT_EQ(args.StringOptionOr(c.option, "<unset>"), c.value) << c.words[0];
    }
}

// Option validation on a fresh store, with the derived settings reset.
class OptionValidation : public ::testing::Test
{
protected:
    // The return value of the validation together with the messages it reported, in the order they
    // came.
    struct Outcome {
        bool ok;
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
    };

    // Takes one set of options through the steps that lead up to validation and returns what
    // validation said. InitParameterInteraction is not among them, so the words reach the checks
    // without soft sets. A non-empty conf is read as a configuration file after the command line;
    // the network section and the chain parameters are selected before the checks, which depend on
    // both.
    Outcome Run(const std::vector<std::string>& words, ChainKind chain = ChainKind::REGTEST, const std::string& conf = "")
    {
        // These globals outlive the option store, and a run that does not set one would show the
        // value of the run before. A test that calls Run several times depends on this reset.
        g_node_services = NODE_NETWORK_LIMITED | NODE_WITNESS;
        g_active_filter_types.clear();
        g_sigop_bytes = DEFAULT_BYTES_PER_SIGOP;
        m_args = std::make_unique<ArgsManager>();
        RegisterNodeOptions(*m_args, false);
        // The scratch directory keeps the run away from a real data directory.
        std::vector<std::string> all{"-datadir=" + fs::PathToUtf8(m_dir.path()), "-chain=" + ChainTypeName(chain)};
        all.insert(all.end(), words.begin(), words.end());
        EXPECT_EQ(ParseWords(*m_args, all), "");
        if (!conf.empty()) {
            std::istringstream stream{conf};
            std::string error;
            // The name given here is the one that warnings about the file quote, as in
            // "test.conf:2".
            EXPECT_TRUE(m_args->ReadConfigStream(stream, "test.conf", error, true)) << error;
        }
        m_args->SelectNetworkSection(ChainTypeName(chain));
        SelectChainParams(chain);
        // Has to exist before the call below, since it collects the messages reported from then
        // on.
        InitMessageCapture capture;
        const bool ok{AppInitParameterInteraction(*m_args)};
        // The mock time belongs to the whole process, like the globals above; it goes back to 0 so
        // that no value reaches a later run or test.
        SetMockTimeSeconds(0);
        return {ok, capture.errors, capture.warnings};
    }

    // The framework makes a new fixture for each test, so the runs within one test share this
    // directory and different tests do not.
    const ScratchDirectory m_dir{"appinit"};
    std::unique_ptr<ArgsManager> m_args;
};

TEST_F(OptionValidation, ErrorsAndWarningsOfTheEdgeCases)
{
    struct Case {
        std::vector<std::string> words;
        ChainKind chain;
        bool ok;
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
    };
    const std::string removed{"Option '-checkpoints' is set but checkpoints were removed. This option has no effect."};
    // Validation stops at its first error: -prune=1 with -txindex=1 and -reindex-chainstate=1
    // breaks two rules, but only the -txindex one is reported, and a later row shows the other
    // alone. Since no soft sets are made, -listen=0 by itself still meets the default
    // -listenonion=1 and fails; the -whitebind row turns -listenonion off to reach the rule it is
    // about. Limits are tried on both sides where the edge matters: 1999 and 2000 for
    // -blockreservedweight, 65 and 64 for -limitclustercount.
    const std::vector<Case> cases{
        {{}, ChainKind::REGTEST, true, {}, {}},
        {{"-checkpoints=0"}, ChainKind::REGTEST, true, {}, {removed}},
        {{"-nocheckpoints"}, ChainKind::REGTEST, true, {}, {removed}},
        {{"-limitancestorsize=5", "-limitdescendantsize=5"}, ChainKind::REGTEST, true, {},
         {"Option '-limitancestorsize' is given but ancestor size limits have been replaced with cluster size limits (see "
          "-limitclustersize). This option has no effect.",
          "Option '-limitdescendantsize' is given but descendant size limits have been replaced with cluster size limits "
          "(see -limitclustersize). This option has no effect."}},
        {{"-blocksdir=/nonexistent/blocks"}, ChainKind::REGTEST, false,
         {"Specified blocks directory \"/nonexistent/blocks\" does not exist."}, {}},
        {{"-blockfilterindex=basic", "-blockfilterindex=fancy"}, ChainKind::REGTEST, false,
         {"Unknown -blockfilterindex value fancy."}, {}},
        {{"-peerblockfilters=1"}, ChainKind::REGTEST, false, {"Cannot set -peerblockfilters without -blockfilterindex."}, {}},
        {{"-prune=1", "-txindex=1", "-reindex-chainstate=1"}, ChainKind::REGTEST, false,
         {"Prune mode is incompatible with -txindex."}, {}},
        {{"-prune=550", "-txospenderindex=1"}, ChainKind::REGTEST, false,
         {"Prune mode is incompatible with -txospenderindex."}, {}},
        {{"-prune=1", "-reindex-chainstate=1"}, ChainKind::REGTEST, false,
         {"Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."}, {}},
        {{"-forcednsseed=1", "-dnsseed=0"}, ChainKind::REGTEST, false,
         {"Cannot set -forcednsseed to true when setting -dnsseed to false."}, {}},
        {{"-whitebind=1.2.3.4:5", "-listen=0", "-listenonion=0"}, ChainKind::REGTEST, false,
         {"Cannot set -bind or -whitebind together with -listen=0"}, {}},
        {{"-listen=0"}, ChainKind::REGTEST, false, {"Cannot set -listen=0 together with -listenonion=1"}, {}},
        {{"-maxconnections=-1"}, ChainKind::REGTEST, false, {"-maxconnections must be greater or equal than zero"}, {}},
        {{"-maxconnections=0"}, ChainKind::REGTEST, true, {}, {}},
        {{"-debug=bogus"}, ChainKind::REGTEST, false, {"Unsupported logging category -debug=bogus."}, {}},
        {{"-timeout=0", "-timeout=-5"}, ChainKind::REGTEST, true, {}, {}},
        {{"-peertimeout=0"}, ChainKind::REGTEST, false, {"peertimeout must be a positive integer."}, {}},
        {{"-blockmintxfee=abc"}, ChainKind::REGTEST, false, {"Invalid amount for -blockmintxfee=<amount>: 'abc'"}, {}},
        {{"-blockmintxfee=0.00001"}, ChainKind::REGTEST, true, {}, {}},
        {{"-blockmaxweight=4000001"}, ChainKind::REGTEST, false,
         {"Specified -blockmaxweight (4000001) exceeds consensus maximum block weight (4000000)"}, {}},
        {{"-blockreservedweight=4000001"}, ChainKind::REGTEST, false,
         {"Specified -blockreservedweight (4000001) exceeds consensus maximum block weight (4000000)"}, {}},
        {{"-blockreservedweight=1999"}, ChainKind::REGTEST, false,
         {"Specified -blockreservedweight (1999) is lower than minimum safety value of (2000)"}, {}},
        {{"-blockreservedweight=2000"}, ChainKind::REGTEST, true, {}, {}},
        {{"-test=addrman"}, ChainKind::MAIN, false, {"-test=<option> can only be used with regtest"}, {}},
        {{"-test=addrman", "-test=bip94"}, ChainKind::REGTEST, true, {}, {}},
        {{"-test=bogus"}, ChainKind::REGTEST, true, {}, {"Unrecognised option \"bogus\" provided in -test=<option>."}},
        {{"-minimumchainwork=xyz"}, ChainKind::REGTEST, false,
         {"Invalid minimum work specified (xyz), must be up to 64 hex digits"}, {}},
        {{"-prune=-1"}, ChainKind::REGTEST, false, {"Prune cannot be configured with a negative value."}, {}},
        // The pool's own option errors stop start-up here, before the pool is built.
        {{"-minrelaytxfee=abc"}, ChainKind::REGTEST, false, {"Invalid amount for -minrelaytxfee=<amount>: 'abc'"}, {}},
        {{"-acceptnonstdtxn=1"}, ChainKind::MAIN, false, {"acceptnonstdtxn is not currently supported for main chain"}, {}},
        {{"-limitclustercount=65"}, ChainKind::REGTEST, false, {"limitclustercount must be less than or equal to 64"}, {}},
        {{"-acceptnonstdtxn=1", "-limitclustercount=64"}, ChainKind::REGTEST, true, {}, {}},
    };
    for (const Case& c : cases) {
        const Outcome outcome{Run(c.words, c.chain)};
        // The first row has no words, and taking element 0 of an empty vector would be undefined
        // behaviour.
        const std::string label{c.words.empty() ? "(none)" : c.words[0]};
        EXPECT_EQ(outcome.ok, c.ok) << label;
        EXPECT_EQ(outcome.errors, c.errors) << label;
        EXPECT_EQ(outcome.warnings, c.warnings) << label;
    }
}

TEST_F(OptionValidation, ConfigurationSectionsAreChecked)
{
    // The setting stands above any section header, so on a network other than main it would not
    // apply; this is refused instead of passed over. The same line under [test] is accepted in the
    // next run.
    const Outcome top_only{Run({}, ChainKind::TESTNET, "addnode=1.2.3.4\n")};
    EXPECT_FALSE(top_only.ok);
    EXPECT_EQ(top_only.errors,
              std::vector<std::string>{"Config setting for -addnode only applied on test network when in [test] section.\n"});

    const Outcome in_section{Run({}, ChainKind::TESTNET, "[test]\naddnode=1.2.3.4\n")};
    EXPECT_TRUE(in_section.ok);

    const Outcome unknown{Run({}, ChainKind::REGTEST, "\n[bogus]\nx=1\n")};
    EXPECT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.warnings, std::vector<std::string>{"test.conf:2 Section [bogus] is not recognized.\n"});

    // A huge section name, once echoed whole, is quoted as a short excerpt.
    const Outcome huge{Run({}, ChainKind::REGTEST, "[" + std::string(1 << 20, 's') + "]\n")};
    EXPECT_TRUE(huge.ok);
    // Of the 1,048,576 characters in the name the first 64 are kept, followed by three dots, so
    // the size of the message does not depend on the input.
    EXPECT_EQ(huge.warnings,
              std::vector<std::string>{"test.conf:1 Section [" + std::string(64, 's') + "...] is not recognized.\n"});
}

TEST_F(OptionValidation, DerivedSettings)
{
    ASSERT_TRUE(Run({}).ok);
    // Run resets the services to the first two flags, so NODE_P2P_V2 was added by validation, from
    // the default of -v2transport.
    EXPECT_EQ(g_node_services, uint64_t{NODE_NETWORK_LIMITED | NODE_WITNESS | NODE_P2P_V2});
    EXPECT_TRUE(g_active_filter_types.empty());
    EXPECT_EQ(g_connect_timeout_ms, DEFAULT_CONNECT_TIMEOUT);
    EXPECT_EQ(g_peer_idle_timeout, DEFAULT_PEER_CONNECT_TIMEOUT);
    EXPECT_EQ(g_connection_limit, DEFAULT_MAX_PEER_CONNECTIONS);
    EXPECT_EQ(g_sigop_bytes, DEFAULT_BYTES_PER_SIGOP);
    // An ordinary login's 1,024 descriptors leave RPC its full share.
    ASSERT_TRUE(Run({"-server"}).ok);
    EXPECT_EQ(g_rpc_connection_limit, static_cast<int32_t>(DEFAULT_HTTP_CONNECTION_LIMIT));
    EXPECT_LE(g_available_fds, 1024);

    // Both the bare option and the value 1 stand for the basic filter alone.
    for (const char* form : {"-blockfilterindex", "-blockfilterindex=1"}) {
        ASSERT_TRUE(Run({form}).ok) << form;
        EXPECT_EQ(g_active_filter_types, std::set<BlockFilterType>{BlockFilterType::Basic}) << form;
    }
    // The last run of the loop left the basic type in the set, so this also depends on Run
    // clearing it.
    ASSERT_TRUE(Run({"-blockfilterindex=0"}).ok);
    EXPECT_TRUE(g_active_filter_types.empty());

    // Two flags are added, for compact filters and bloom filters, and NODE_P2P_V2 stays away
    // because of -v2transport=0.
    ASSERT_TRUE(Run({"-blockfilterindex=basic", "-peerblockfilters=1", "-peerbloomfilters=1", "-v2transport=0"}).ok);
    EXPECT_EQ(g_node_services, uint64_t{NODE_NETWORK_LIMITED | NODE_WITNESS | NODE_COMPACT_FILTERS | NODE_BLOOM});

    // A negative -timeout is not an error: the default takes its place, while the other three
    // values are used as given.
    ASSERT_TRUE(Run({"-timeout=-5", "-peertimeout=7", "-bytespersigop=33", "-maxconnections=3"}).ok);
    EXPECT_EQ(g_connect_timeout_ms, DEFAULT_CONNECT_TIMEOUT);
    EXPECT_EQ(g_peer_idle_timeout, 7);
    EXPECT_EQ(g_sigop_bytes, 33u);
    EXPECT_EQ(g_connection_limit, 3);

    ASSERT_TRUE(Run({"-timeout=250"}).ok);
    EXPECT_EQ(g_connect_timeout_ms, 250);
}

TEST_F(OptionValidation, PeersStayBelowTheirCapWithWarning)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // With a hard limit this high nothing but the cap holds the peers back.
    const bool roomy{limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= 4096};
    struct Case {
        std::vector<std::string> words;
        int32_t cap;
    };
    // Three addresses to bind lower the cap by three, from 1012 to 1009, whereas
    // -privatebroadcast=1 leaves it unchanged.
    const std::vector<Case> cases{
        {{"-maxconnections=2000"}, 1012},
        {{"-maxconnections=2000", "-bind=1.1.1.1", "-bind=2.2.2.2", "-bind=3.3.3.3"}, 1009},
        {{"-maxconnections=2000", "-privatebroadcast=1"}, 1012},
    };
    for (const Case& c : cases) {
        const Outcome outcome{Run(c.words)};
        // The last word serves as the label because the first one is the same in every case.
        ASSERT_TRUE(outcome.ok) << c.words.back();
        EXPECT_LE(g_connection_limit, c.cap) << c.words.back();
        if (roomy) {
            EXPECT_EQ(g_connection_limit, c.cap) << c.words.back();
        }
        // The expected text takes the number from g_connection_limit, so it also holds on a
        // machine where the limit ends up below the cap.
        EXPECT_EQ(outcome.warnings, std::vector<std::string>{strprintf(
                                        "Reducing -maxconnections from 2000 to %d, because of system limitations.",
                                        g_connection_limit)})
            << c.words.back();
    }
}

// Works out the needs of a command line with a store of its own, without passing a wallet
// directory. Words that do not parse are reported with EXPECT_EQ, since the ASSERT macros cannot
// be used in a function that returns a value.
DescriptorNeeds NeedsOf(const std::vector<std::string>& words, int64_t peers)
{
    ArgsManager args;
    RegisterNodeOptions(args, false);
    EXPECT_EQ(ParseWords(args, words), "");
    return NodeDescriptorNeeds(args, peers);
}

TEST(DescriptorPlan, KeepsTheNodesOwnAndRpcBeforePeers)
{
    const DescriptorNeeds plain{NeedsOf({"-server"}, DEFAULT_MAX_PEER_CONNECTIONS)};
    // What the node holds of its own at rest, with room for files it opens for a moment.
    EXPECT_GE(plain.own, 64);
    EXPECT_GT(plain.rpc_min, DEFAULT_HTTP_THREADS);
    // Indexes and wallets named at start-up take more.
    const DescriptorNeeds indexed{NeedsOf({"-server", "-txindex", "-coinstatsindex", "-wallet=a", "-wallet=b"}, 125)};
    // Two indexes and two wallets are named, and each adds a fixed number to the node's own share.
    // The server is on in both command lines, so nothing else differs in that share.
    EXPECT_EQ(indexed.own, plain.own + 2 * INDEX_DESCRIPTORS + 2 * WALLET_DESCRIPTORS);
    // With wallets turned off, the room for wallets loaded later drops out and DUMP_DESCRIPTORS is
    // counted in its place.
    EXPECT_EQ(NeedsOf({"-server", "-disablewallet"}, 125).own,
              plain.own - WALLETS_LOADED_LATER * LATER_WALLET_DESCRIPTORS + DUMP_DESCRIPTORS);
    // Without a server no connection is kept for RPC.
    EXPECT_EQ(NeedsOf({}, 125).rpc_min, 0);

    // The table does not say which limits suffice; the checks below derive that from the needs, so
    // a change to a descriptor constant does not call for new rows.
    struct Case {
        int64_t peers;
        int limit;
    };
    const std::vector<Case> cases{
        {125, 64}, {125, 128}, {125, 256}, {300, 256}, {1012, 1024}, {125, 1024}, {300, 1 << 20}, {0, 256},
    };
    for (const Case& c : cases) {
        // Only the number of peers changes from case to case; the node's own share and the RPC
        // share stay those of the plain command line.
        DescriptorNeeds needs{plain};
        needs.peers_requested = c.peers;
        const DescriptorPlan plan{PlanDescriptors(needs, c.limit)};
        const std::string label{strprintf("%d peers, limit %d", c.peers, c.limit)};
        // Required() is the exact border: a limit equal to it is enough, one less is not.
        EXPECT_EQ(plan.enough, c.limit >= needs.Required()) << label;
        EXPECT_LE(plan.available, c.limit) << label;
        // A plan that is not enough makes no promise about its shares, so the checks below would
        // mean nothing for it.
        if (!plan.enough) continue;
        // Everything planned fits, and RPC keeps room beyond one client.
        EXPECT_LE(needs.own + plan.rpc_connections + needs.peer_floor + plan.peers, plan.available) << label;
        EXPECT_GE(plan.rpc_connections, needs.rpc_min) << label;
        EXPECT_LE(plan.peers, c.peers) << label;
        // From Wanted() upwards nothing is cut. Between Required() and Wanted() peers and RPC may
        // both get less than they asked for, though RPC never less than its minimum.
        if (c.limit >= needs.Wanted()) {
            EXPECT_EQ(plan.peers, c.peers) << label;
            EXPECT_EQ(plan.rpc_connections, needs.rpc_wanted) << label;
        }
    }
}

TEST(DescriptorPlan, CountsWhatLoadedWalletsHoldAndSaysHowManyFit)
{
    // Element 0 stays "-server" throughout the test; the wallet words come after it, so resizing
    // the vector sets the number of wallets.
    std::vector<std::string> words{"-server"};
    const DescriptorNeeds none{NeedsOf(words, DEFAULT_MAX_PEER_CONNECTIONS)};
    for (int i = 0; i < 100; ++i) words.push_back(strprintf("-wallet=w%d", i));
    const DescriptorNeeds hundred{NeedsOf(words, DEFAULT_MAX_PEER_CONNECTIONS)};
    EXPECT_EQ(hundred.wallets, 100);
    EXPECT_EQ(hundred.own, none.own + 100 * WALLET_DESCRIPTORS);
    // Keeps "-server" and the wallets w0 to w39, which makes forty.
    words.resize(41);
    const DescriptorNeeds forty{NeedsOf(words, DEFAULT_MAX_PEER_CONNECTIONS)};
    // Forty wallets start under a limit of 256, with fewer peers.
    const DescriptorPlan plan{PlanDescriptors(forty, 256)};
    ASSERT_TRUE(plan.enough) << forty.Required();
    EXPECT_LT(plan.peers, PlanDescriptors(none, 256).peers);
    // Run-time opens get what the wallets hold and the room beside them,
    // never more than the limit leaves once everything else has its share.
    EXPECT_EQ(plan.RunTimeBudget(forty, 256), forty.run_time);
    // The plan was made for 256. Asked about 1024, it adds the whole difference of 768 to the
    // run-time budget, as the other shares were fixed when the plan was made.
    EXPECT_EQ(plan.RunTimeBudget(forty, 1024), forty.run_time + 1024 - 256);
    // The answer does not go beyond the wallets that are named: more than forty fit under 256, as
    // the hundred below show, yet this one says 40.
    EXPECT_EQ(forty.WalletsThatFit(256), 40);

    const DescriptorPlan refused{PlanDescriptors(hundred, 256)};
    EXPECT_FALSE(refused.enough);
    const int fit{hundred.WalletsThatFit(256)};
    EXPECT_GT(fit, 40);
    EXPECT_LT(fit, 100);
    // Goes back to "-server" alone and adds exactly as many wallets as were said to fit. This
    // start must succeed and the one with a single wallet more must fail, so the number is neither
    // too low nor too high.
    words.resize(1);
    for (int i = 0; i < fit; ++i) words.push_back(strprintf("-wallet=w%d", i));
    EXPECT_TRUE(PlanDescriptors(NeedsOf(words, DEFAULT_MAX_PEER_CONNECTIONS), 256).enough);
    words.push_back("-wallet=one_more");
    EXPECT_FALSE(PlanDescriptors(NeedsOf(words, DEFAULT_MAX_PEER_CONNECTIONS), 256).enough);
}

// A wallet named in the settings file and again on the command line, however
// spelled, loads once and is counted once.
TEST(DescriptorPlan, CountsAWalletNamedTwiceOnce)
{
    ArgsManager args;
    RegisterNodeOptions(args, false);
    ASSERT_EQ(ParseWords(args, {"-server", "-wallet=a", "-wallet=./b/", "-wallet=c"}), "");
    // Puts the list straight into the settings layer that the settings file fills, so no file has
    // to be written; the layers are changed under the store's lock.
    args.WithLayersLocked([](common::SettingsLayers& layers) {
        common::SettingsValue listed{common::SettingsValue::VARR};
        for (const char* name : {"a", "b", "a/"}) listed.append(name);
        layers.rw_settings["wallet"] = listed;
    });
    const DescriptorNeeds needs{NodeDescriptorNeeds(args, DEFAULT_MAX_PEER_CONNECTIONS)};
    // Six entries come down to three wallets: "a" and "a/" are the same as the a of the command
    // line, and "b" is the same as "./b/".
    EXPECT_EQ(needs.wallets, 3);
    EXPECT_EQ(needs.own, NeedsOf({"-server"}, DEFAULT_MAX_PEER_CONNECTIONS).own + 3 * WALLET_DESCRIPTORS);
}

// The start loads a wallet named by its path in the wallet directory, and
// the default wallet however written, once beside its plain name.
TEST(DescriptorPlan, CountsAWalletNamedByItsPathOnce)
{
    const ScratchDirectory dir{"wallet_named_by_path"};
    ArgsManager args;
    RegisterNodeOptions(args, false);
    const std::string walletdir{fs::PathToUtf8(dir.path())};
    // Two spellings of the wallet a and two of the default wallet, which the list below names once
    // more each.
    ASSERT_EQ(ParseWords(args, {"-server", "-walletdir=" + walletdir, "-wallet=" + walletdir + "/a",
                                "-wallet=" + walletdir + "/a/", "-wallet=./", "-wallet=" + walletdir}),
              "");
    args.WithLayersLocked([](common::SettingsLayers& layers) {
        common::SettingsValue listed{common::SettingsValue::VARR};
        for (const char* name : {"a", ""}) listed.append(name);
        layers.rw_settings["wallet"] = listed;
    });
    // The wallet directory is passed here, unlike in the test before, so that a full path can be
    // matched with a plain name. The six entries then count as two wallets.
    EXPECT_EQ(NodeDescriptorNeeds(args, DEFAULT_MAX_PEER_CONNECTIONS, dir.path()).wallets, 2);
}

// What a start under a limit has for the wallets it loads is what decides
// whether the next start loads them: a run that adds wallets to the list
// while they fit that room restarts with them, whatever it started with.
TEST(DescriptorPlan, StartupWalletRoomIsWhatTheNextStartLoads)
{
    // Needs of a server start with the given number of differently named wallets, so none of them
    // is counted as a repeat.
    const auto needs_with{[](int wallets) {
        std::vector<std::string> words{"-server"};
        for (int i = 0; i < wallets; ++i) words.push_back(strprintf("-wallet=w%d", i));
        return NeedsOf(words, DEFAULT_MAX_PEER_CONNECTIONS);
    }};
    const DescriptorNeeds none{needs_with(0)};
    // The first limit is one too small for a start without any wallet; the room must then be
    // negative, because zero would still allow a start with no wallets.
    for (const int limit : {none.Required() - 1, none.Required(), none.Required() + 5, 256, 257, 1024}) {
        const int room{none.StartupWalletRoom(limit)};
        for (const int started_with : {0, 7, 30}) {
            // The room is a property of the limit and the other options, so the wallets a run
            // already started with must not be taken off it.
            EXPECT_EQ(needs_with(started_with).StartupWalletRoom(limit), room) << limit;
        }
        // Holds the room against the real plan for 0 to 70 wallets: the start is enough exactly
        // when the wallets' descriptors fit in the room. A room too large by one wallet would show
        // as a start that is refused, one too small as a start that succeeds unexpectedly.
        for (int wallets = 0; wallets <= 70; ++wallets) {
            EXPECT_EQ(PlanDescriptors(needs_with(wallets), limit).enough,
                      room >= 0 && wallets * WALLET_DESCRIPTORS <= room)
                << limit << " " << wallets;
        }
    }
}

} // namespace
