/*
 * Tests configuration reading at three depths: single lines through Parse(), a stream checked
 * against registered options, and real files with their includes in a scratch directory. Expected
 * errors are compared as whole strings, so a change of wording in the reader has to be made here
 * too. The file tests go through the fixture's Read(), which parses a command line and then reads
 * the files, returning an empty string on success. The last test feeds seeded random text to the
 * fuzz target.
 */
#include <common/args.h>

#include <chainparamsbase.h>
#include <common/file_text.h>
#include <test/fuzz/fuzz.h>
#include <test/util/args_test_util.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <sys/stat.h>

namespace {

using fuzz::RegisterConfigOptions;

struct Parsed {
    bool ok;
    std::string error;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> sections; // name@line
};

// Flattens the sections to name@line, so that the tables below can list them as plain strings.
// Options and sections are returned even when the parse fails.
Parsed Parse(const std::string& text)
{
    std::istringstream stream{text};
    Parsed p;
    std::list<ConfigSection> sections;
    p.ok = ParseConfigLines(stream, "main.conf", p.error, p.options, sections);
    for (const auto& s : sections) p.sections.push_back(s.name + "@" + std::to_string(s.line));
    return p;
}

// Needed where the repeated piece is longer than one character, such as an escaped NUL, which is
// four characters of message text.
std::string Repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

const std::string NUL_REFUSED{"a line must not hold a NUL byte"};

using Options = std::vector<std::pair<std::string, std::string>>;
using Sections = std::vector<std::string>;

} // namespace

TEST(ConfigLinesTest, SyntaxTable)
{
    struct Case {
        std::string text;
        Options options;
        Sections sections;
    };
    // A # cuts the line even without a space before it. A key is stored with its section in front,
    // and the section name keeps its spaces: "[ test ]" gives " test .x". A dotted key also
    // records a section at its own line, unless the dot comes just from the current header: main.x
    // under [test] adds test.main@2, while rpcport under [test] adds nothing beyond test@1.
    const std::vector<Case> ok_cases{
        {"# only a comment\n\n   \t\n", {}, {}},
        {"", {}, {}},
        {"a=1 # note", {{"a", "1"}}, {}},
        {"rpcuser=ab#cd", {{"rpcuser", "ab"}}, {}},
        {"  key =  value with spaces  \r\n", {{"key", "value with spaces"}}, {}},
        {"key=", {{"key", ""}}, {}},
        {"=value", {{"", "value"}}, {}},
        {"a=1=2", {{"a", "1=2"}}, {}},
        {"[test]\nrpcport=1", {{"test.rpcport", "1"}}, {"test@1"}},
        {"[test]\nmain.x=1", {{"test.main.x", "1"}}, {"test@1", "test.main@2"}},
        {"test.rpcport=1\n", {{"test.rpcport", "1"}}, {"test@1"}},
        {"[ test ]\nx=1", {{" test .x", "1"}}, {" test @1"}},
        {"x=1\r\n[regtest]\r\n\r\nx=2", {{"x", "1"}, {"regtest.x", "2"}}, {"regtest@2"}},
        {"[a]\n[b]\nx=1", {{"b.x", "1"}}, {"a@1", "b@2"}},
    };
    for (const auto& c : ok_cases) {
        const Parsed p = Parse(c.text);
        EXPECT_TRUE(p.ok) << c.text << ": " << p.error;
        EXPECT_EQ(p.options, c.options) << c.text;
        EXPECT_EQ(p.sections, c.sections) << c.text;
    }

    // Quoted excerpts stop after 64 bytes of input, counted before escaping: "includeconf=" is 12
    // bytes, the NUL is 1, so 51 of the x follow. Texts with a NUL inside are built with an
    // explicit length, since a plain literal would end at the NUL; 36 is 22 bytes before it, the
    // NUL itself and 13 after. For rpcpassword a # is refused even where it would start an
    // ordinary comment, and the check looks past a section prefix.
    const std::vector<std::pair<std::string, std::string>> bad_cases{
        {"rpcpassword=ab#cd", "parse error on line 1, using # in rpcpassword can be ambiguous and should be avoided"},
        {"[main]\n\nrpcpassword=x # c", "parse error on line 3, using # in rpcpassword can be ambiguous and should be avoided"},
        {"main.rpcpassword=a#", "parse error on line 1, using # in rpcpassword can be ambiguous and should be avoided"},
        {"-rpcport=1", "parse error on line 1: -rpcport=1, options in configuration file must be specified without leading -"},
        {"noconnect", "parse error on line 1: noconnect, if you intended to specify a negated option, use noconnect=1 instead"},
        {"n", "parse error on line 1: n"},
        {"x=1\n[test", "parse error on line 2: [test"},
        // A long bad line is quoted as a short excerpt, control bytes escaped.
        {std::string(1 << 20, '\0'), "parse error on line 1: " + Repeat("\\x00", 64) + "..., " + NUL_REFUSED},
        // A NUL would end the name there for the system: the line is refused.
        {std::string{"includeconf=other.conf\0.not.this.one", 36},
         "parse error on line 1: includeconf=other.conf\\x00.not.this.one, " + NUL_REFUSED},
        {"a=1\nincludeconf=" + std::string(1, '\0') + std::string(1 << 20, 'x'),
         "parse error on line 2: includeconf=\\x00" + std::string(51, 'x') + "..., " + NUL_REFUSED},
        {std::string{"a=\0", 3}, "parse error on line 1: a=\\x00, " + NUL_REFUSED},
        {"-" + std::string(1000, 'a'), "parse error on line 1: -" + std::string(63, 'a') +
                                           "..., options in configuration file must be specified without leading -"},
        {"no\x01" + std::string(1000, 'o'), "parse error on line 1: no\\x01" + std::string(61, 'o') +
                                               "..., if you intended to specify a negated option, use no\\x01" +
                                               std::string(61, 'o') + "...=1 instead"},
    };
    for (const auto& [text, error] : bad_cases) {
        const Parsed p = Parse(text);
        EXPECT_FALSE(p.ok) << text;
        EXPECT_EQ(p.error, error) << text;
    }
}

TEST(ConfigStreamTest, KeysAreCheckedAgainstTheRegistry)
{
    // The rules hold for negated keys and inside sections too: noconf under [test] is refused as
    // conf is. An unknown key is reported with its section in front, and a very long one is cut to
    // 64 characters.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"conf=x", "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files"},
        {"[test]\nnoconf=1", "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files"},
        {"nosticky=1", "Negating of -sticky is meaningless and therefore forbidden"},
        {"bogus=1", "Invalid configuration value bogus"},
        {"[test]\nmain.x=1", "Invalid configuration value test.main.x"},
        {std::string(100000, 'k') + "=1", "Invalid configuration value " + std::string(64, 'k') + "..."},
        // The network is chosen from the top section: these would be seen only once another was.
        {"[main]\nchain=regtest", "chain cannot be set in a network section ([main]); set it at the top of the "
                                   "configuration file or on the command line"},
        {"regtest.chain=main", "chain cannot be set in a network section ([regtest]); set it at the top of the "
                               "configuration file or on the command line"},
    };
    for (const auto& [text, expected] : refused) {
        // A new manager for each case keeps settings from one text out of the next.
        ArgsManager args;
        RegisterConfigOptions(args);
        std::istringstream stream{text};
        std::string error;
        EXPECT_FALSE(args.ReadConfigStream(stream, "f", error, /*ignore_invalid_keys=*/false)) << text;
        EXPECT_EQ(error, expected);
    }

    ArgsManager args;
    RegisterConfigOptions(args);
    // The unknown key comes first, which shows that ignoring it does not stop the lines after it
    // from being read.
    std::istringstream stream{"bogus=1\nreindex=0\nnoreindex=1\nx=1\nx=2\nnoa=0\n[test]\nx=3\n"};
    std::string error;
    ASSERT_TRUE(args.ReadConfigStream(stream, "f", error, /*ignore_invalid_keys=*/true)) << error;
    EXPECT_EQ(args.StringOption("-x"), "1"); // first value wins within the file
    EXPECT_EQ(args.BoolOption("-a"), true); // double negative
    EXPECT_TRUE(args.IsOptionNegated("-reindex"));
    // Sections take effect when they are selected, which may come after reading: until this call
    // -x gives the top value 1.
    args.SelectNetworkSection("test");
    EXPECT_EQ(args.StringOption("-x"), "3");
    // Values from the selected section come first, followed by the top ones in file order.
    EXPECT_EQ(args.OptionValues("-x"), (std::vector<std::string>{"3", "1", "2"}));
}

// Gives each test its own directory and manager, while the reads within one test share both. A
// file written for one read therefore stays for the next unless it is overwritten or removed.
class ConfigFilesTest : public ::testing::Test
{
protected:
    // The options have to be registered before Read() parses words, as unknown ones are refused.
    // The chain choice is made anew for each test.
    void SetUp() override
    {
        RegisterConfigOptions(m_args);
        SelectBaseChainParams(ChainKind::MAIN);
    }

    //! Reads the configuration files with words on the command line after -datadir.
    std::string Read(std::vector<std::string> words = {})
    {
        // With the scratch directory as data directory, relative -conf and includeconf names
        // resolve there. Words from an earlier call do not linger: Read() after
        // Read({"-conf=..."}) goes back to the default file.
        words.insert(words.begin(), "-datadir=" + fs::PathToUtf8(m_dir.path()));
        EXPECT_EQ(ParseWords(m_args, words), "");
        std::string error;
        // A failure without a message becomes "?", because an empty string would pass for success.
        if (!m_args.ReadConfigFiles(error, /*ignore_invalid_keys=*/false)) return error.empty() ? "?" : error;
        return {};
    }

    ScratchDirectory m_dir{"conf"};
    ArgsManager m_args;
};

TEST_F(ConfigFilesTest, MainFileAndItsAbsence)
{
    EXPECT_EQ(Read(), ""); // no default file: no error
    EXPECT_EQ(m_args.GetConfigFilePath(), m_dir.path() / "quendal.conf");

    m_dir.Write("quendal.conf", "x=main\n");
    EXPECT_EQ(Read(), "");
    EXPECT_EQ(m_args.StringOption("-x"), "main");

    // A second read starts from an empty configuration layer.
    m_dir.Write("quendal.conf", "a=1\n");
    EXPECT_EQ(Read(), "");
    EXPECT_FALSE(m_args.HasOption("-x"));

    // With -noconf no path is chosen, and the value read before it from the default file is gone
    // as well.
    EXPECT_EQ(Read({"-noconf"}), "");
    EXPECT_EQ(m_args.GetConfigFilePath(), fs::path{});
    EXPECT_FALSE(m_args.HasOption("-a"));

    // The default file may be absent, but one named with -conf must exist.
    const fs::path missing = m_dir.path() / "missing.conf";
    EXPECT_EQ(Read({"-conf=missing.conf"}), "specified config file \"" + fs::PathToUtf8(missing) +
                                                "\" could not be opened. No such file or directory (2).");

    fs::create_directories(m_dir.path() / "dir.conf");
    EXPECT_EQ(Read({"-conf=dir.conf"}), "Config file \"" + fs::PathToUtf8(m_dir.path() / "dir.conf") + "\" is a directory.");

    // The file names a data directory that does not exist. The next two reads still succeed, as
    // the command line has its own say on -datadir.
    m_dir.Write("quendal.conf", "datadir=" + fs::PathToUtf8(m_dir.path() / "nowhere") + "\n");
    EXPECT_EQ(Read({"-conf=quendal.conf", "-nodatadir"}), "");
    EXPECT_EQ(Read({"-conf=" + fs::PathToUtf8(m_dir.path() / "quendal.conf")}), "");
    // Read() would add -datadir, so a separate manager is needed for the file's datadir to count.
    // For the same reason -conf is given as a full path here.
    ArgsManager fresh;
    RegisterConfigOptions(fresh);
    ASSERT_EQ(ParseWords(fresh, {"-conf=" + fs::PathToUtf8(m_dir.path() / "quendal.conf")}), "");
    std::string error;
    EXPECT_FALSE(fresh.ReadConfigFiles(error));
    EXPECT_EQ(error, "specified data directory \"" + fs::PathToUtf8(m_dir.path() / "nowhere") + "\" does not exist.");
}

TEST_F(ConfigFilesTest, IncludesAreOneLevelDeep)
{
    // One include stands at the top and one in [test]; both are followed because Read() below
    // passes -testnet.
    m_dir.Write("quendal.conf", "includeconf=top.conf\n[test]\nincludeconf=net.conf\n");
    m_dir.Write("top.conf", "a=top\nincludeconf=deeper.conf\n");
    m_dir.Write("net.conf", "[test]\nrpcport=7\n");
    m_dir.Write("deeper.conf", "x=never\n");

    // The nested include is no error: Read() succeeds, and the warning can be seen on stderr
    // alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Read({"-testnet"}), "");
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "warning: -includeconf cannot be used from included files; ignoring -includeconf=deeper.conf\n");
    // The rpcport value sits in a [test] section of the included file, so it is looked up with
    // that section selected.
    m_args.SelectNetworkSection("test");
    EXPECT_EQ(m_args.StringOption("-a"), "top");
    EXPECT_EQ(m_args.StringOption("-rpcport"), "7");
    EXPECT_FALSE(m_args.HasOption("-x"));

    std::vector<std::string> files;
    for (const auto& s : m_args.UnknownSections()) files.push_back(s.file);
    EXPECT_TRUE(files.empty());
}

TEST_F(ConfigFilesTest, NegatedIncludesAreNotRead)
{
    // The negation drops the includes before it and leaves those after it: skipped.conf is not
    // read, kept.conf is.
    m_dir.Write("quendal.conf", "includeconf=skipped.conf\nnoincludeconf=1\nincludeconf=kept.conf\n");
    m_dir.Write("skipped.conf", "x=skipped\n");
    m_dir.Write("kept.conf", "a=kept\n");
    EXPECT_EQ(Read(), "");
    EXPECT_FALSE(m_args.HasOption("-x"));
    EXPECT_EQ(m_args.StringOption("-a"), "kept");

    // -noincludeconf on the command line switches every include off.
    EXPECT_EQ(Read({"-noincludeconf"}), "");
    EXPECT_FALSE(m_args.HasOption("-a"));
}

TEST_F(ConfigFilesTest, FilesThatAreNotRegularAreRefusedAtOnce)
{
    // Neither a FIFO (which would wait for a writer) nor an endless device is
    // read, as the file named by -conf, as an include, or as the default file.
    ASSERT_EQ(::mkfifo((m_dir.path() / "fifo").c_str(), 0600), 0);
    // Both paths are absolute, so the include error names the path once, without the "looked for"
    // part that a relative name gets.
    for (const fs::path& path : {m_dir.path() / "fifo", fs::path{"/dev/zero"}}) {
        SCOPED_TRACE(fs::PathToUtf8(path));
        EXPECT_EQ(Read({"-conf=" + fs::PathToUtf8(path)}),
                  "specified config file \"" + fs::PathToUtf8(path) + "\" could not be opened. Not a regular file.");
        m_dir.Write("quendal.conf", "includeconf=" + fs::PathToUtf8(path) + "\n");
        EXPECT_EQ(Read(), "Failed to include configuration file " + fs::PathToUtf8(path) + ": Not a regular file");
    }
    // The regular file has to go first, since mkfifo fails on a name that exists. An absent
    // default file is accepted, but one that is present and not regular is an error.
    fs::remove(m_dir.path() / "quendal.conf");
    ASSERT_EQ(::mkfifo((m_dir.path() / "quendal.conf").c_str(), 0600), 0);
    EXPECT_EQ(Read(), "specified config file \"" + fs::PathToUtf8(m_dir.path() / "quendal.conf") +
                          "\" could not be opened. Not a regular file.");
}

TEST_F(ConfigFilesTest, OversizedFilesAreRefusedByName)
{
    // Sparse files; the larger ones once went into one allocation whole.
    const std::string too_large{"File is too large (over 16777216 bytes)"};
    const fs::path file{m_dir.path() / "sized.conf"};
    // One size is far beyond the limit and the other a single byte over it, at 16777217 bytes, so
    // the exact boundary is tested as well.
    for (const uint64_t size : {uint64_t{1} << 40, common::MAX_CONFIG_FILE_SIZE + 1}) {
        SCOPED_TRACE(size);
        m_dir.Write("sized.conf", "");
        // Growing the file by its size alone writes no data, which keeps even the 1 TiB case quick
        // and small on disk.
        fs::resize_file(file, size);
        EXPECT_EQ(Read({"-conf=sized.conf"}),
                  "specified config file \"" + fs::PathToUtf8(file) + "\" could not be opened. " + too_large + ".");
        m_dir.Write("quendal.conf", "includeconf=sized.conf\n");
        EXPECT_EQ(Read(), "Failed to include configuration file sized.conf (looked for " + fs::PathToUtf8(file) +
                              "): " + too_large);
        fs::remove(m_dir.path() / "quendal.conf");
        // The same file now serves as the default file. As sized.conf is gone after this, each
        // pass of the loop creates it again.
        fs::rename(file, m_dir.path() / "quendal.conf");
        EXPECT_EQ(Read(), "specified config file \"" + fs::PathToUtf8(m_dir.path() / "quendal.conf") +
                              "\" could not be opened. " + too_large + ".");
        fs::remove(m_dir.path() / "quendal.conf");
    }
    // Up to the limit the file is read: blank lines parse.
    m_dir.Write("sized.conf", "");
    fs::resize_file(file, common::MAX_CONFIG_FILE_SIZE);
    {
        // Opening for input and output keeps the content; an output stream opened in the default
        // way would cut the file to nothing. The size must stay exactly at the limit.
        std::ofstream{file, std::ios::in | std::ios::out | std::ios::binary}.write("x", 1);
    }
    // The rest of the file is NUL bytes without a line end, so it is one long line. An error about
    // that line, and not about the size, proves that the content was read. The excerpt is the x
    // and 63 NULs, 64 bytes in all.
    EXPECT_EQ(Read({"-conf=sized.conf"}),
              "parse error on line 1: x" + Repeat("\\x00", 63) + "..., a line must not hold a NUL byte");
}

TEST_F(ConfigFilesTest, BadIncludesFail)
{
    m_dir.Write("quendal.conf", "includeconf=absent.conf\n");
    EXPECT_EQ(Read(), "Failed to include configuration file absent.conf (looked for " +
                          fs::PathToUtf8(m_dir.path() / "absent.conf") + "): No such file or directory (2)");
    // An empty name is refused by itself; joined to the data directory it would name the
    // directory.
    m_dir.Write("quendal.conf", "includeconf=\n");
    EXPECT_EQ(Read(), "Failed to include configuration file: an includeconf= line names no file");

    fs::create_directories(m_dir.path() / "sub");
    m_dir.Write("quendal.conf", "includeconf=sub\n");
    EXPECT_EQ(Read(), "Included config file \"" + fs::PathToUtf8(m_dir.path() / "sub") + "\" is a directory.");

    m_dir.Write("quendal.conf", "includeconf=bad.conf\n");
    m_dir.Write("bad.conf", "x\n");
    // The line number counts within the included file, and the message does not say which file
    // that was.
    EXPECT_EQ(Read(), "parse error on line 1: x");
}

// Random bytes never crash the reader: it either accepts them or reports an error.
TEST(ConfigFuzzTest, RandomBytesGiveValueOrError)
{
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng{12345};
    // These are mostly characters with a meaning in the syntax, so even rounds often form headers,
    // negations and comments. Odd rounds use arbitrary bytes, which can include the NUL that is
    // missing here.
    const std::string alphabet = "ab=#[]-. \t\r\nno\x01\xff";
    for (int i = 0; i < 3000; ++i) {
        std::string text(rng() % 64, '\0');
        for (auto& c : text) c = (i % 2) ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
        // The fuzz target's body reads the text as a file and as command-line words.
        fuzz::Config({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    }
}
