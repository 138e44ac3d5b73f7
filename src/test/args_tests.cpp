/*
 * Drives option handling from its inputs to its answers: command-line words, config text,
 * settings-file values and forced values go into an ArgsManager, and typed queries, help text,
 * paths and log lines are read back. Most tests use a fixture with one shared set of options;
 * those that need another registry or a fresh store per case build their own manager. Options are
 * registered before words are parsed, and the network is selected before per-network directories
 * are asked for. Resolved paths are cached, so a changed directory option takes effect only once
 * the cache is dropped. Base chain parameters, HOME and the logger belong to the whole process,
 * and the logger test therefore runs in a child.
 */
#include <common/args.h>

#include <chainparamsbase.h>
#include <logging/logging.h>
#include <test/util/args_test_util.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace {

// Must run before any parsing, because a command-line option that is not registered is refused.
// The tests depend on the flags given here, so changing one changes expected results elsewhere.
void RegisterTestOptions(ArgsManager& args)
{
    // The name ends at the equals sign; the rest is for the help text, and queries ask for
    // -rpcport. PER_NETWORK keeps a value in the top config section from applying on a test
    // network.
    args.AddArg("-rpcport=<port>", "Port.", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK, OptionsCategory::RPC_SERVER);
    args.AddArg("-server", "Server.", ArgsManager::ANY_VALUE, OptionsCategory::RPC_SERVER);
    args.AddArg("-foo", "Foo.", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-sticky", "Cannot be negated.", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, OptionsCategory::GENERAL);
    // VALUE_REQUIRED refuses a bare -needs but still lets -noneeds through.
    args.AddArg("-needs", "Needs a value.", ArgsManager::ANY_VALUE | ArgsManager::VALUE_REQUIRED, OptionsCategory::GENERAL);
    args.AddArg("-includeconf=<file>", "Include.", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-datadir=<dir>", "Data directory.", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-blocksdir=<dir>", "Blocks directory.", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-settings=<file>", "Settings file.", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-chain=<chain>", "Chain.", ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    for (const char* name : {"-regtest", "-signet", "-testnet", "-testnet4"}) {
        args.AddArg(name, "Network.", ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    }
    args.AddArg("-help-debug", "Debug help.", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddHelpOptions();
}

// Keys that are not registered are let through, which tests with unknown names or sections rely
// on. A failed ASSERT here returns only from this helper, so the calling test carries on.
void ReadConfigInto(ArgsManager& args, const std::string& text)
{
    std::istringstream stream{text};
    std::string error;
    ASSERT_TRUE(args.ReadConfigStream(stream, "test.conf", error, /*ignore_invalid_keys=*/true)) << error;
}

// GoogleTest builds a new fixture object for each test, so every test starts with registered
// options and no values.
class ArgsTest : public ::testing::Test
{
protected:
    void SetUp() override { RegisterTestOptions(m_args); }

    // Returns the error text, empty on success. Each call replaces the command line of the call
    // before, while config and settings-file values stay: a later parse without -settings goes
    // back to the default file name.
    std::string Parse(const std::vector<std::string>& words) { return ParseWords(m_args, words); }

    // The first call changes state of the whole process, the second only this store. The two names
    // can differ: TESTNET reads config section "test" but keeps its data under "testnet3".
    void SelectNetwork(ChainKind kind)
    {
        SelectBaseChainParams(kind);
        m_args.SelectNetworkSection(ChainTypeName(kind));
    }

    void ReadConfig(const std::string& text) { ReadConfigInto(m_args, text); }

    ArgsManager m_args;
};

} // namespace

// The section is what stands before the first dot, and a leading "no" is then taken off the rest.
// So regtest.noprune gives regtest and prune, negated, while a.b.c keeps b.c as the option name.
TEST(OptionKeyTest, SplitsSectionAndNegation)
{
    const KeyInfo k = ParseOptionKey("regtest.noprune");
    EXPECT_EQ(k.section_name, "regtest");
    EXPECT_EQ(k.option_name, "prune");
    EXPECT_TRUE(k.is_negated);
    const KeyInfo d = ParseOptionKey("a.b.c");
    EXPECT_EQ(d.section_name, "a");
    EXPECT_EQ(d.option_name, "b.c");
    EXPECT_FALSE(d.is_negated);
    EXPECT_EQ(SettingKey("-datadir"), "datadir");
    EXPECT_EQ(SettingKey("datadir"), "datadir");
    EXPECT_EQ(TrimChars("  a b \t", " \t"), "a b");
    EXPECT_EQ(TrimChars("   ", " "), "");
}

TEST(OptionKeyTest, TextAsBoolReadsLeadingInteger)
{
    // Empty text is true because a bare -foo stores an empty string. Otherwise the leading integer
    // decides, and any value but 0 is true.
    for (const char* t : {"", "1", "2", " 7x", "-1"}) EXPECT_TRUE(TextAsBool(t)) << t;
    // Words have no leading integer and read as 0, so even "true" and "yes" are false. A double
    // sign such as +-5 is not a number either.
    for (const char* t : {"0", "true", "yes", "false", "+-5"}) EXPECT_FALSE(TextAsBool(t)) << t;
}

TEST_F(ArgsTest, CommandLineFormsStoreTheSameValue)
{
    for (const char* arg : {"-Rpcport=5", "/rpcport=5", "--rpcport=5", "-RPCPORT=5"}) {
        ASSERT_EQ(Parse({arg}), "") << arg;
        // Since each parse drops the previous words, a form that was accepted but stored nothing
        // would read back as the empty default, not as the 5 of the round before.
        EXPECT_EQ(m_args.StringOptionOr("-rpcport", ""), "5") << arg;
    }
    // Values keep their case.
    ASSERT_EQ(Parse({"-foo=MiXeD"}), "");
    EXPECT_EQ(m_args.StringOptionOr("-foo", ""), "MiXeD");
}

TEST_F(ArgsTest, CommandLineRefusals)
{
    // Messages quote the word as typed, hence the capital in -Foo2, and a section prefix is not
    // accepted on the command line. In the last case -noincludeconf drops the a.conf before it, so
    // only b is left to be refused.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-Foo2=1"}, "Invalid parameter -Foo2=1"},
        {{"-test.rpcport=1"}, "Invalid parameter -test.rpcport=1"},
        {{"-nosticky"}, "Negating of -sticky is meaningless and therefore forbidden"},
        {{"-needs"}, "Can not set -needs with no value. Please specify value with -needs=value."},
        {{"-includeconf=a.conf"}, "-includeconf cannot be used from commandline; -includeconf=\"a.conf\""},
        {{"-includeconf=a.conf", "-noincludeconf", "-includeconf=b"}, "-includeconf cannot be used from commandline; -includeconf=\"b\""},
    };
    for (const auto& [words, expected] : cases) EXPECT_EQ(Parse(words), expected) << words[0];

    // The negated form alone, or after a value, is allowed; so is a negated
    // option that requires a value.
    EXPECT_EQ(Parse({"-includeconf=a.conf", "-noincludeconf"}), "");
    EXPECT_EQ(Parse({"-noneeds"}), "");
}

TEST_F(ArgsTest, NegationsAndDoubleNegatives)
{
    // Text after a negated name is itself read as a boolean. Empty and 1 are true, so the negation
    // stands and false is stored; 0 is false and turns it round to true. A bare -foo stores empty
    // text, not true.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"-nofoo", "false"}, {"-nofoo=1", "false"}, {"-nofoo=", "false"}, {"-nofoo=0", "true"}, {"-foo", "\"\""},
    };
    for (const auto& [arg, expected] : cases) {
        ASSERT_EQ(Parse({arg}), "") << arg;
        EXPECT_EQ(m_args.EffectiveSetting("-foo").serialize(), expected) << arg;
    }
}

TEST_F(ArgsTest, ParsingStopsAtLoneDashAndCommandWords)
{
    // A lone dash ends parsing and is itself dropped: -server after it becomes neither an option
    // nor a command word.
    ASSERT_EQ(Parse({"-rpcport=5", "-", "-server"}), "");
    EXPECT_FALSE(m_args.HasOption("-server"));
    EXPECT_TRUE(m_args.CommandArgs().empty());

    // The first word without a dash starts the command, and nothing after it is read as an option.
    // Only that first word is lowercased, so GetInfo=1 changes and Arg does not.
    ASSERT_EQ(Parse({"-server", "GetInfo=1", "-foo", "Arg"}), "");
    EXPECT_TRUE(m_args.HasOption("-server"));
    EXPECT_FALSE(m_args.HasOption("-foo"));
    EXPECT_EQ(m_args.CommandArgs(), (std::vector<std::string>{"getinfo=1", "-foo", "Arg"}));

    // An empty word has no dash, so it starts the command list instead of being refused as an
    // unknown option.
    ArgsManager other;
    ASSERT_EQ(ParseWords(other, {"", "x"}), "");
    EXPECT_EQ(other.CommandArgs(), (std::vector<std::string>{"", "x"}));
}

TEST_F(ArgsTest, HelpIsAskedForByEveryForm)
{
    // Being set at all counts as asking, whatever the value, so -nohelp and -help-debug=0 ask for
    // help too. A new manager per form keeps one answer from carrying over to the next.
    for (const char* arg : {"/?", "-H", "-help", "-nohelp", "-help-debug=0"}) {
        ArgsManager args;
        args.AddHelpOptions();
        args.AddArg("-help-debug", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        ASSERT_EQ(ParseWords(args, {arg}), "") << arg;
        EXPECT_TRUE(args.WantsHelp()) << arg;
    }
    EXPECT_FALSE(m_args.WantsHelp());
}

TEST_F(ArgsTest, TypedQueriesParseTextLeniently)
{
    // Reading stops at the first character that does not fit, so 12abc gives 12, and text without
    // a number gives 0. Numbers beyond 64 bits stop at the nearest limit instead of wrapping.
    const std::vector<std::pair<std::string, int64_t>> ints{
        {"12abc", 12}, {" 42 ", 42}, {"+-5", 0}, {"abc", 0}, {"-7", -7},
        {"99999999999999999999", std::numeric_limits<int64_t>::max()},
        {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
    };
    for (const auto& [text, expected] : ints) {
        ASSERT_EQ(Parse({"-foo=" + text}), "");
        EXPECT_EQ(m_args.IntOption("-foo"), expected) << text;
    }
    // An option that was not given has no value at all, unlike text that reads as 0. Only the
    // missing one takes the caller's default.
    EXPECT_EQ(m_args.IntOption("-server"), std::nullopt);
    EXPECT_EQ(m_args.IntOptionOr("-server", 3), 3);

    ASSERT_EQ(Parse({"-foo=true"}), "");
    EXPECT_EQ(m_args.BoolOption("-foo"), false);
    ASSERT_EQ(Parse({"-foo"}), "");
    EXPECT_EQ(m_args.BoolOption("-foo"), true);
    ASSERT_EQ(Parse({"-nofoo"}), "");
    EXPECT_TRUE(m_args.IsOptionNegated("-foo"));
    // A negated option still answers typed queries, as "0" and 0, so callers that must tell it
    // from -foo=0 have to ask IsOptionNegated.
    EXPECT_EQ(m_args.StringOption("-foo"), "0");
    EXPECT_EQ(m_args.IntOption("-foo"), 0);

    ASSERT_EQ(Parse({"-foo=5000000000"}), "");
    // Text out of range is clamped: 5000000000 becomes 2147483647.
    EXPECT_EQ(m_args.Int32OptionOr("-foo", 1), std::numeric_limits<int32_t>::max());
}

TEST_F(ArgsTest, SettingsFileValuesAreTypeChecked)
{
    // Writing straight into the layers skips the text parser, so these values keep their JSON
    // integer type. That is what makes the queries below stricter than for command-line text.
    m_args.WithLayersLocked([](common::SettingsLayers& layers) {
        layers.rw_settings["foo"] = common::SettingsValue{int64_t{5000000000}};
        layers.rw_settings["server"] = common::SettingsValue{int64_t{1}};
    });
    EXPECT_EQ(m_args.IntOption("-foo"), 5000000000);
    EXPECT_EQ(m_args.StringOption("-foo"), "5000000000");
    try {
        // The same number given as text was clamped; as a JSON integer it does not fit in 32 bits
        // and throws.
        m_args.Int32OptionOr("-foo", 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON integer out of range");
    }
    // A JSON number is not a boolean text.
    EXPECT_THROW(m_args.BoolOption("-server"), UniValue::type_error);
}

TEST_F(ArgsTest, PathOptionNormalises)
{
    // The dot goes, b and the double dot cancel out, and the trailing slash is removed, which
    // leaves /a/c.
    ASSERT_EQ(Parse({"-datadir=/a/./b/../c/"}), "");
    EXPECT_EQ(m_args.PathOption("-datadir"), fs::path{"/a/c"});
    ASSERT_EQ(Parse({"-nodatadir"}), "");
    // Negation overrides the default and gives the empty path, whereas an empty value counts as
    // not given and falls back to the default.
    EXPECT_EQ(m_args.PathOption("-datadir", "/default"), fs::path{});
    ASSERT_EQ(Parse({"-datadir="}), "");
    EXPECT_EQ(m_args.PathOption("-datadir", "/default"), fs::path{"/default"});
}

TEST_F(ArgsTest, ProgramValuesAndSetIfUnset)
{
    ASSERT_EQ(Parse({"-nofoo", "-server=1"}), "");
    // A negated option counts as set, so a program default must not switch it back on.
    EXPECT_FALSE(m_args.SetOptionIfUnset("-foo", "x"));
    EXPECT_TRUE(m_args.IsOptionNegated("-foo"));
    EXPECT_TRUE(m_args.SetBoolOptionIfUnset("-rpcport", true));
    EXPECT_EQ(m_args.StringOption("-rpcport"), "1");
    // A forced value wins over the command line, here over -server=1.
    m_args.OverrideOption("-server", "0");
    EXPECT_EQ(m_args.BoolOption("-server"), false);
}

TEST_F(ArgsTest, OptionValuesAndTestOptions)
{
    m_args.AddArg("-test=<option>", "Test.", ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
    ASSERT_EQ(Parse({"-test=addrman", "-test=bip94", "-test"}), "");
    // Values come in command-line order, and a bare -test adds an empty string instead of being
    // skipped.
    EXPECT_EQ(m_args.OptionValues("-test"), (std::vector<std::string>{"addrman", "bip94", ""}));
    EXPECT_TRUE(m_args.HasTestOption("bip94"));
    // Test options match as whole names, so the start of addrman is not enough.
    EXPECT_FALSE(m_args.HasTestOption("addr"));
}

TEST(ArgsRegistryTest, HelpTextLayout)
{
    ArgsManager args;
    args.AddArg("-datadir=<dir>", "Specify data directory", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-zeta", "Hidden unless debugging", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::GENERAL);
    args.AddArg("-walletonly", "Wallet test option", ArgsManager::ANY_VALUE, OptionsCategory::WALLET_TESTING);
    // The same name may be registered again under another category; each entry is listed under its
    // own heading.
    args.AddArg("-datadir", "Again", ArgsManager::ANY_VALUE, OptionsCategory::RPC_SERVER);
    args.AddArg("-help-debug", "Show debug help", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    // Hidden options are accepted when parsed but stay out of the help text, even in debug mode.
    args.AddHiddenOptions({"-h", "-?"});

    // Without debug help the -zeta entry is left out, and -walletonly is printed with no heading
    // of its own, so it follows straight on from the general options.
    const std::string expected =
        "Options:\n\n"
        "  -datadir=<dir>\n       Specify data directory\n\n"
        "  -help-debug\n       Show debug help\n\n"
        "  -walletonly\n       Wallet test option\n\n"
        "RPC server options:\n\n"
        "  -datadir\n       Again\n\n";
    EXPECT_EQ(args.BuildHelpMessage(), expected);
    EXPECT_EQ(args.OptionFlags("-datadir"), ArgsManager::ANY_VALUE);
    // Registry lookups are case-sensitive; names are lowercased only when words are parsed.
    EXPECT_EQ(args.OptionFlags("-DataDir"), std::nullopt);

    ASSERT_EQ(ParseWords(args, {"-help-debug"}), "");
    const std::string debug_help = args.BuildHelpMessage();
    EXPECT_NE(debug_help.find("Wallet debugging/testing options:\n\n  -walletonly"), std::string::npos);
    EXPECT_NE(debug_help.find("  -zeta\n"), std::string::npos);
    EXPECT_EQ(debug_help.find("  -h\n"), std::string::npos);

    // -help-debug=0 asks for help but keeps the debug entries hidden.
    ASSERT_EQ(ParseWords(args, {"-help-debug=0"}), "");
    EXPECT_EQ(args.BuildHelpMessage().find("-zeta"), std::string::npos);
}

TEST(ArgsRegistryTest, HelpEntryWrapsAtColumn79)
{
    const std::string help = std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c');
    // Seven columns of indent, two words of 30 and the space between them make 68. A third word
    // would reach 99, past 79, so it moves to a new line with the same indent.
    EXPECT_EQ(HelpEntry("-x", help),
              "  -x\n       " + std::string(30, 'a') + " " + std::string(30, 'b') + "\n       " + std::string(30, 'c') + "\n\n");
    EXPECT_EQ(HelpHeading("Options:"), "Options:\n\n");
}

TEST_F(ArgsTest, PerNetworkOptionsAndSections)
{
    ReadConfig("rpcport=1\nnoserver=1\n[test]\nfoo=2\n[tset]\nmain.x=1\n");
    EXPECT_TRUE(m_args.TopSectionOnlyNetworkOptions().empty()); // no network yet

    SelectNetwork(ChainKind::TESTNET);
    // The top-section rpcport is skipped on a test network and reported by name, so that a user
    // can be warned. The server option is not per-network, so its top-section negation still
    // applies.
    EXPECT_FALSE(m_args.HasOption("-rpcport"));
    EXPECT_EQ(m_args.TopSectionOnlyNetworkOptions(), (std::set<std::string>{"-rpcport"}));
    EXPECT_TRUE(m_args.IsOptionNegated("-server"));
    EXPECT_EQ(m_args.StringOption("-foo"), "2");

    std::vector<std::string> unknown;
    for (const auto& s : m_args.UnknownSections()) unknown.push_back(s.name + "@" + std::to_string(s.line));
    EXPECT_EQ(unknown, (std::vector<std::string>{"tset@5", "tset.main@6"}));

    // Switching the network reads the stored config anew without parsing it again. On the main
    // network the top section counts, so rpcport is back.
    SelectNetwork(ChainKind::MAIN);
    EXPECT_EQ(m_args.StringOption("-rpcport"), "1");
    EXPECT_TRUE(m_args.TopSectionOnlyNetworkOptions().empty());
}

TEST_F(ArgsTest, PerNetworkNegationInTopSectionStaysNegated)
{
    // A per-network value in the top section is ignored on testnet, but a negation there is
    // honoured. The option then has an empty value list, not a list holding "0".
    ReadConfig("norpcport=1\n");
    SelectNetwork(ChainKind::TESTNET);
    EXPECT_TRUE(m_args.IsOptionNegated("-rpcport"));
    EXPECT_TRUE(m_args.OptionValues("-rpcport").empty());
}

// Each step adds a source that outranks those before it: top section, network section, settings
// file, command line, forced value.
TEST_F(ArgsTest, PrecedenceAcrossAllSources)
{
    ReadConfig("foo=top\n[test]\nfoo=net\n");
    SelectNetwork(ChainKind::TESTNET);
    EXPECT_EQ(m_args.StringOption("-foo"), "net");
    m_args.WithLayersLocked([](common::SettingsLayers& l) { l.rw_settings["foo"] = common::SettingsValue{"rw"}; });
    EXPECT_EQ(m_args.StringOption("-foo"), "rw");
    ASSERT_EQ(Parse({"-foo=cli"}), "");
    EXPECT_EQ(m_args.StringOption("-foo"), "cli");
    // Looks only at the settings-file layer, so the command-line value that wins elsewhere does
    // not hide it.
    EXPECT_EQ(m_args.PersistentSetting("foo").get_str(), "rw");
    m_args.OverrideOption("-foo", "forced");
    EXPECT_EQ(m_args.StringOption("-foo"), "forced");
    // The forced value stands in for the command-line one, the settings-file value is not part of
    // the list, and config values follow with the network section first.
    EXPECT_EQ(m_args.OptionValues("-foo"), (std::vector<std::string>{"forced", "net", "top"}));
}

TEST(ArgsNetworkTest, ChainChoice)
{
    struct Case {
        std::vector<std::string> words;
        std::string conf;
        std::string expected; // network name, or "error"
    };
    // Only a network option that is true counts, so -testnet=0 can go with -chain. A negation on
    // the command line does not cancel regtest=1 in the config, but within the config the last
    // line wins. The -chain text comes back unchecked, which is why mainnet passes here.
    const std::vector<Case> cases{
        {{}, "", "main"},
        {{"-testnet"}, "", "test"},
        {{"-testnet4"}, "", "testnet4"},
        {{"-signet"}, "", "signet"},
        {{"-chain=regtest"}, "", "regtest"},
        {{"-testnet", "-chain=regtest"}, "", "error"},
        {{"-testnet=0", "-chain=regtest"}, "", "regtest"},
        {{"-regtest", "-testnet"}, "", "error"},
        {{"-noregtest"}, "regtest=1", "regtest"},
        {{}, "regtest=1", "regtest"},
        {{}, "regtest=1\nregtest=0", "main"},
        {{}, "noregtest=1", "main"},
        {{"-chain=mainnet"}, "", "mainnet"},
    };
    for (const auto& c : cases) {
        ArgsManager args;
        RegisterTestOptions(args);
        ASSERT_EQ(ParseWords(args, c.words), "");
        ReadConfigInto(args, c.conf);
        if (c.expected == "error") {
            try {
                args.ChainChoice();
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
            }
        } else {
            EXPECT_EQ(args.SelectedChainName(), c.expected) << c.conf;
        }
    }

    ArgsManager args;
    RegisterTestOptions(args);
    ASSERT_EQ(ParseWords(args, {"-chain=mainnet"}), "");
    try {
        // Turning the name into a network type is the step that rejects unknown names.
        args.SelectedChainType();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown chain mainnet.");
    }

    // A huge name, or one with control bytes, is quoted as an excerpt.
    ArgsManager huge;
    RegisterTestOptions(huge);
    ASSERT_EQ(ParseWords(huge, {"-chain=\x1b]0;\x07" + std::string(1 << 20, 'y')}), "");
    try {
        huge.SelectedChainType();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The excerpt keeps 64 raw bytes, counted before escaping: 5 from the control sequence and
        // 59 of the y's. Three of the dots mark the cut and the fourth ends the sentence.
        EXPECT_EQ(std::string{e.what()}, "Unknown chain \\x1b]0;\\x07" + std::string(59, 'y') + "....");
    }
}

TEST_F(ArgsTest, DataDirectoriesPerNetwork)
{
    const ScratchDirectory dir{"args"};
    SelectNetwork(ChainKind::TESTNET);
    // The added slash checks normalisation, as the result below must equal the path without it.
    ASSERT_EQ(Parse({"-datadir=" + fs::PathToUtf8(dir.path()) + "/"}), "");
    EXPECT_EQ(m_args.DataDirectory(false), dir.path());
    EXPECT_EQ(m_args.DataDirectory(true), dir.path() / "testnet3");
    EXPECT_FALSE(fs::exists(dir.path() / "testnet3")); // nothing is created

    // A missing directory gives the empty path and is not cached.
    m_args.ForgetCachedPaths();
    ASSERT_EQ(Parse({"-datadir=" + fs::PathToUtf8(dir.path() / "missing")}), "");
    EXPECT_EQ(m_args.DataDirectory(false), fs::path{});
    EXPECT_FALSE(DataDirOptionValid(m_args));
    fs::create_directories(dir.path() / "missing");
    // The cache is deliberately not dropped here: the new directory is seen only because the
    // failed lookup left nothing behind.
    EXPECT_EQ(m_args.DataDirectory(false), dir.path() / "missing");
    EXPECT_TRUE(DataDirOptionValid(m_args));

    // A file exists: it is named with the reason, not said to be missing.
    const fs::path file = dir.Write("file", "x");
    m_args.ForgetCachedPaths();
    ASSERT_EQ(Parse({"-datadir=" + fs::PathToUtf8(file)}), "");
    EXPECT_EQ(m_args.DataDirectory(false), fs::path{});
    try {
        // DataDirectory answers a file with the empty path, so this check is what tells the user
        // the reason.
        DataDirOptionValid(m_args);
        ADD_FAILURE() << "a file was taken for the data directory";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), file);
        EXPECT_EQ(e.code(), std::errc::not_a_directory);
    }
}

TEST_F(ArgsTest, DefaultDataDirectoryIsUnderHome)
{
    const ScratchDirectory home{"home"};
    const char* old_home = std::getenv("HOME");
    // Copied because setenv may invalidate what getenv returned. From here on old_home only tells
    // whether HOME was set at all.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", fs::PathToUtf8(home.path()).c_str(), 1);
    SelectNetwork(ChainKind::TESTNET);
    EXPECT_EQ(DefaultDataDirectory(), home.path() / ".quendal");
    EXPECT_EQ(m_args.DataDirectory(true), home.path() / ".quendal" / "testnet3");
    ASSERT_EQ(Parse({"-nodatadir"}), "");
    m_args.ForgetCachedPaths();
    // Negating -datadir gives the default directory, not an empty path.
    EXPECT_EQ(m_args.DataDirectory(false), home.path() / ".quendal");

    // One that cannot be looked at (a link to itself) is still the default,
    // and naming it throws nothing: it is opened only when no -datadir is given.
    fs::create_symlink(".quendal", home.path() / ".quendal");
    m_args.ForgetCachedPaths();
    EXPECT_EQ(DefaultDataDirectory(), home.path() / ".quendal");
    EXPECT_EQ(m_args.DataDirectory(true), home.path() / ".quendal" / "testnet3");
    // With -datadir given, the default is not looked at, so the broken link does no harm.
    ASSERT_EQ(Parse({"-datadir=" + fs::PathToUtf8(home.path())}), "");
    m_args.ForgetCachedPaths();
    EXPECT_EQ(m_args.DataDirectory(false), home.path());

    // A home that is a file: the default is only named (relative, as after a
    // failed shell lookup), and taking it for use names the home instead of
    // falling back to ./.quendal of the current directory.
    const fs::path home_file = home.Write("file", "x");
    ::setenv("HOME", fs::PathToUtf8(home_file).c_str(), 1);
    EXPECT_EQ(DefaultDataDirectory(), fs::path{".quendal"});
    try {
        FindDefaultDataDirectory();
        ADD_FAILURE() << "a file was taken for the home directory";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), home_file);
    }
    EXPECT_EQ(m_args.DataDirectory(false), home.path()); // -datadir is given
    ASSERT_EQ(Parse({"-nodatadir"}), "");
    m_args.ForgetCachedPaths();
    EXPECT_THROW(m_args.DataDirectory(true), fs::filesystem_error);
    EXPECT_THROW(m_args.BlocksDirectory(), fs::filesystem_error);
    // Proves that the failed calls did not create a tree under the current directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / ".quendal" / "testnet3" / "blocks"));
    // A HOME that was missing is removed again, since an empty value is not the same as none.
    if (old_home) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
}

TEST_F(ArgsTest, BlocksDirectory)
{
    const ScratchDirectory dir{"blocks"};
    const fs::path datadir = dir.path() / "data";
    const fs::path other = dir.path() / "other";
    fs::create_directories(datadir);
    fs::create_directories(other);
    SelectNetwork(ChainKind::TESTNET);

    ASSERT_EQ(Parse({"-datadir=" + fs::PathToUtf8(datadir), "-blocksdir=" + fs::PathToUtf8(other)}), "");
    // Unlike DataDirectory, this call creates the network and blocks directories, but only below a
    // base that already exists.
    EXPECT_EQ(m_args.BlocksDirectory(), other / "testnet3" / "blocks");
    EXPECT_TRUE(fs::is_directory(other / "testnet3" / "blocks"));

    // A negated or empty -blocksdir is as if it were not given.
    for (const char* arg : {"-noblocksdir", "-blocksdir="}) {
        m_args.ForgetCachedPaths();
        ASSERT_EQ(Parse({"-datadir=" + fs::PathToUtf8(datadir), arg}), "");
        EXPECT_EQ(m_args.BlocksDirectory(), datadir / "testnet3" / "blocks") << arg;
    }

    m_args.ForgetCachedPaths();
    ASSERT_EQ(Parse({"-datadir=" + fs::PathToUtf8(datadir), "-blocksdir=" + fs::PathToUtf8(dir.path() / "gone")}), "");
    EXPECT_EQ(m_args.BlocksDirectory(), fs::path{});
    // Asked twice so that a failed lookup is seen to give the same answer again and to create
    // nothing.
    EXPECT_EQ(m_args.BlocksDirectory(), fs::path{});
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));

    // Something that is there but not a directory is named with the reason.
    for (const fs::path& there : {dir.Write("file", "x"), fs::path{"/dev/zero"}}) {
        // The device is neither a regular file nor a directory, so a test for regular files alone
        // would miss it.
        m_args.ForgetCachedPaths();
        ASSERT_EQ(Parse({"-datadir=" + fs::PathToUtf8(datadir), "-blocksdir=" + fs::PathToUtf8(there)}), "");
        try {
            m_args.BlocksDirectory();
            ADD_FAILURE() << there << " was taken for the blocks directory";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.path1(), there);
            EXPECT_EQ(e.code(), std::errc::not_a_directory);
        }
    }
}

TEST_F(ArgsTest, SettingsFileLocationAndLifecycle)
{
    const ScratchDirectory dir{"rwsettings"};
    SelectNetwork(ChainKind::REGTEST);
    // Asking for the data directory creates nothing, so the network directory must be made before
    // a settings file can be saved in it.
    fs::create_directories(dir.path() / "regtest");
    ASSERT_EQ(Parse({"-datadir=" + fs::PathToUtf8(dir.path())}), "");

    fs::path path;
    ASSERT_TRUE(m_args.SettingsFilePath(&path, /*temp=*/true, /*backup=*/true));
    EXPECT_EQ(path, dir.path() / "regtest" / "settings.json.bak.tmp");

    m_args.WithLayersLocked([](common::SettingsLayers& l) { l.rw_settings["foo"] = common::SettingsValue{"kept"}; });
    std::vector<std::string> errors;
    // After a save the final name exists and the .tmp one is gone, so no half-finished file is
    // left under either name.
    ASSERT_TRUE(m_args.SaveSettingsFile(&errors, /*backup=*/true));
    EXPECT_TRUE(fs::exists(dir.path() / "regtest" / "settings.json.bak"));
    EXPECT_FALSE(fs::exists(dir.path() / "regtest" / "settings.json.bak.tmp"));
    // The backup went to a different name; this second save writes the file that ReadSettingsFile
    // loads below.
    ASSERT_TRUE(m_args.SaveSettingsFile(&errors));

    // Emptying the layer in memory means "kept" can only come back from disk.
    m_args.WithLayersLocked([](common::SettingsLayers& l) { l.rw_settings.clear(); });
    ASSERT_TRUE(m_args.ReadSettingsFile(&errors));
    EXPECT_EQ(m_args.StringOption("-foo"), "kept");

    // Relative names go to the network directory; absolute ones are used as they are.
    ASSERT_EQ(Parse({"-datadir=" + fs::PathToUtf8(dir.path()), "-settings=custom.json"}), "");
    ASSERT_TRUE(m_args.SettingsFilePath(&path));
    EXPECT_EQ(path, dir.path() / "regtest" / "custom.json");
    ASSERT_EQ(Parse({"-datadir=" + fs::PathToUtf8(dir.path()), "-settings=" + fs::PathToUtf8(dir.path() / "abs.json")}), "");
    ASSERT_TRUE(m_args.SettingsFilePath(&path));
    EXPECT_EQ(path, dir.path() / "abs.json");

    // Unreadable content is reported with the reader's text.
    dir.Write("regtest/settings.json", "[]");
    // Leaving out -settings returns to the default name, where the bad content was just written.
    ASSERT_EQ(Parse({"-datadir=" + fs::PathToUtf8(dir.path())}), "");
    // Errors are appended to the caller's list, so it is emptied before its size is checked.
    errors.clear();
    EXPECT_FALSE(m_args.ReadSettingsFile(&errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Found non-object value []"));

    // Disabled: reading does nothing, writing is a programming error.
    ASSERT_EQ(Parse({"-datadir=" + fs::PathToUtf8(dir.path()), "-nosettings"}), "");
    // The path argument may be left out, and the call then only tells whether a settings file is
    // in use.
    EXPECT_FALSE(m_args.SettingsFilePath());
    EXPECT_TRUE(m_args.ReadSettingsFile(&errors));
    try {
        m_args.SaveSettingsFile(&errors);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Attempt to write settings file when dynamic settings are disabled.");
    }
}

TEST_F(ArgsTest, SaveErrorsGoToTheCallersList)
{
    std::vector<std::string> dest{"first"};
    SaveErrors({"a", "b"}, &dest);
    EXPECT_EQ(dest, (std::vector<std::string>{"first", "a", "b"}));
}

namespace {
// Fills a store from every source, starts logging to log and logs the values.
[[noreturn]] void LogArgsChild(const fs::path& log)
{
    ArgsManager args;
    args.AddArg("-rpcpassword=<pw>", "", ArgsManager::ANY_VALUE | ArgsManager::MASKED_IN_LOG, OptionsCategory::RPC_SERVER);
    args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    // Each masked value contains the word secret, so one search of the log finds any leak. The
    // backslash in w2 shows how unmasked values are quoted.
    const std::string w1 = "-rpcpassword=cli-secret", w2 = "-datadir=D:\\x", w3 = "-norpcpassword=also-secret";
    ParseWords(args, {w1, w2});
    ReadConfigInto(args, "rpcpassword=conf-secret\nunknown=shown\n[main]\nrpcpassword=net-secret\nnorpcpassword=rw-secret\n");
    args.WithLayersLocked([](common::SettingsLayers& l) {
        l.rw_settings["rpcpassword"] = common::SettingsValue{"rw-secret"};
        l.rw_settings["other"] = common::SettingsValue{"plain"};
    });
    ParseWords(args, {w3}); // double negative: its warning must not echo the text
    // Replaces the double negative, so that a real value is stored again.
    ParseWords(args, {w1, w2});
    auto& logger = LoggerInstance();
    // The path and output switches are set before StartLogging, which opens the log with them.
    logger.m_file_path = log;
    logger.m_print_to_file = true;
    logger.m_print_to_console = false;
    if (!logger.StartLogging()) std::_Exit(2);
    // Repeated because the warning takes two routes: lines logged before the start are kept and
    // written later, while this one goes straight to the log.
    ParseWords(args, {w3});
    ParseWords(args, {w1, w2});
    args.LogArgs();
    // _Exit does not flush stdio buffers, so without this the last log lines could be lost.
    std::fflush(nullptr);
    std::_Exit(0);
}

// A file that cannot be opened gives an empty string. The searches for expected lines then fail,
// so a missing log cannot pass as one without secrets.
std::string ReadAll(const fs::path& p)
{
    std::ifstream in{p};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
} // namespace

// The logger starts only once per process, so each run logs from a child
// that is a new process (the threadsafe style): a copy of this one would
// write out the lines it kept from earlier tests as well.
TEST(ArgsLogTest, MaskedValuesAreNeverLoggedInTheClear)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child runs this test body again up to the EXPECT_EXIT, so this
    // constructor runs there too. Both processes must arrive at the same directory for the parent
    // to find the log.
    const ScratchDirectory dir{"logargs", ScratchDirectory::InChild::PARENTS};
    const fs::path log = dir.path() / "debug.log";
    EXPECT_EXIT(LogArgsChild(log), ::testing::ExitedWithCode(0), "");
    const std::string text = ReadAll(log);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("Config file arg: rpcpassword=****"), std::string::npos) << text;
    EXPECT_NE(text.find("Config file arg: [main] rpcpassword=****"), std::string::npos) << text;
    EXPECT_NE(text.find("Setting file arg: rpcpassword = ****"), std::string::npos) << text;
    EXPECT_NE(text.find("Setting file arg: other = \"plain\""), std::string::npos) << text;
    EXPECT_NE(text.find("Command-line arg: rpcpassword=****"), std::string::npos) << text;
    // Unmasked values are logged as JSON strings, so the single backslash in the value appears
    // doubled in the log.
    EXPECT_NE(text.find("Command-line arg: datadir=\"D:\\\\x\""), std::string::npos) << text;
    EXPECT_NE(text.find("Parsed potentially confusing double-negative -rpcpassword=****"), std::string::npos) << text;
    // A config key that is not registered is left out of the log altogether, since it is not known
    // whether its value needs masking.
    EXPECT_EQ(text.find("arg: unknown"), std::string::npos) << text;
}
