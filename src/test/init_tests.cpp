/*
 * Runs common::InitConfig on real files in a scratch directory and compares the error it returns,
 * with its code, text and detail lines, to what a user should see; an empty optional means
 * success. The fixture points HOME into the scratch directory, so the default data directory can
 * be tested without touching the user's own. Init() parses the words and runs the configuration in
 * one step. Several tests call it repeatedly on one ArgsManager, so files left by one call are
 * there for the next, and ForgetCachedPaths() is used where directories must be looked up afresh.
 */
#include <common/init.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <test/util/args_test_util.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

class InitConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The default data directory lives under a home of our own.
        if (const char* home = std::getenv("HOME")) m_saved_home = home;
        ::setenv("HOME", fs::PathToUtf8(m_dir.path() / "home").c_str(), 1);
        // A small set of options registered by hand instead of the node's full list. The option -x
        // makes the line x=1 in one test's configuration file a known setting.
        for (const char* name : {"-conf=<file>", "-includeconf=<file>", "-datadir=<dir>", "-settings=<file>",
                                 "-allowignoredconf", "-chain=<chain>", "-testnet", "-regtest", "-x"}) {
            m_args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        }
    }

    // The environment outlives the fixture, so HOME gets its old value back, or is removed if it
    // was not set before.
    void TearDown() override
    {
        if (m_saved_home) ::setenv("HOME", m_saved_home->c_str(), 1); else ::unsetenv("HOME");
    }

    // A parse error is reported but the configuration still runs. Without a prompt an unreadable
    // settings file comes back as FAILURE; with one, its answer decides: true gives up with
    // USER_ABORT, false goes on with a new file.
    std::optional<common::ConfigError> Init(const std::vector<std::string>& words,
                                            common::SettingsErrorPrompt prompt = std::nullopt)
    {
        EXPECT_EQ(ParseWords(m_args, words), "");
        return common::InitConfig(m_args, std::move(prompt));
    }

    std::string DataDirArg(const fs::path& p) const { return "-datadir=" + fs::PathToUtf8(p); }

    // Adds the quotes without escaping anything, so it fits only paths that contain neither a
    // quote nor "&".
    static std::string Quoted(const fs::path& p) { return "\"" + fs::PathToUtf8(p) + "\""; }

    // A file that cannot be opened gives an empty string, so existence needs its own check.
    static std::string ReadAll(const fs::path& p)
    {
        std::ifstream in{p};
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    ScratchDirectory m_dir{"init"};
    ArgsManager m_args;
    // Empty when HOME was not set at the start, which TearDown tells apart from an empty value.
    std::optional<std::string> m_saved_home;
};

} // namespace

TEST_F(InitConfigTest, MissingDataDirectories)
{
    const fs::path missing = m_dir.path() / "missing";
    auto err = Init({DataDirArg(missing)});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, common::ConfigErrorCode::FAILURE);
    EXPECT_EQ(err->text.source_text, "Specified data directory \"" + fs::PathToUtf8(missing) + "\" does not exist.");
    EXPECT_TRUE(err->detail_lines.empty());

    m_dir.Write("quendal.conf", "datadir=" + fs::PathToUtf8(missing) + "\n");
    // The file now names the missing directory too, while the command line names an existing one.
    err = Init({DataDirArg(m_dir.path()), "-conf=" + fs::PathToUtf8(m_dir.path() / "quendal.conf")});
    // The command line's datadir wins over the file's, so this one succeeds.
    EXPECT_FALSE(err) << err->text.source_text;

    // A new manager that gets no -datadir word, so the file's value is the one used. The expected
    // text then begins with the configuration file as the source of the bad path.
    ArgsManager fresh;
    for (const char* name : {"-conf=<file>", "-datadir=<dir>", "-settings=<file>"}) {
        fresh.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    }
    ASSERT_EQ(ParseWords(fresh, {"-conf=" + fs::PathToUtf8(m_dir.path() / "quendal.conf")}), "");
    err = common::InitConfig(fresh);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text.source_text,
              "Error reading configuration file: specified data directory \"" + fs::PathToUtf8(missing) + "\" does not exist.");
}

TEST_F(InitConfigTest, CreatesDataDirectoriesWithWallets)
{
    // Nothing under the scratch home exists yet, so the run has to create the default directory,
    // the network directory below it and a "wallets" directory in each.
    const fs::path fresh = m_dir.path() / "home" / ".quendal";
    auto err = Init({"-testnet"});
    ASSERT_FALSE(err) << err->text.source_text;
    EXPECT_TRUE(fs::is_directory(fresh / "wallets"));
    EXPECT_TRUE(fs::is_directory(fresh / "testnet3" / "wallets"));
    EXPECT_TRUE(fs::exists(fresh / "testnet3" / "settings.json"));

    // An existing directory is left as it is.
    err = Init({DataDirArg(m_dir.path())});
    ASSERT_FALSE(err) << err->text.source_text;
    // The scratch directory was there before the run, so no "wallets" directory may be added to
    // it.
    EXPECT_FALSE(fs::exists(m_dir.path() / "wallets"));
}

// A default directory that cannot be looked at (here a link to itself, which
// fails for root too) matters only when no -datadir is given, and then the
// start-up error names the path it could not look at.
TEST_F(InitConfigTest, ADefaultDirectoryThatCannotBeLookedAt)
{
    const fs::path home = m_dir.path() / "home";
    fs::create_directories(home);
    // The target is relative to the link's own directory, so the link resolves to itself without
    // end.
    fs::create_symlink(".quendal", home / ".quendal");
    const fs::path datadir = m_dir.path() / "data";
    fs::create_directories(datadir);

    auto err = Init({DataDirArg(datadir), "-regtest"});
    EXPECT_FALSE(err) << err->text.source_text;
    EXPECT_TRUE(fs::is_directory(datadir / "regtest" / "wallets"));

    // Drops the paths resolved for the run above, so that the default directory is looked up this
    // time.
    m_args.ForgetCachedPaths();
    // The expected error names the configuration file in the default directory, which shows that
    // -datadir= with nothing after it counts as not given.
    err = Init({"-datadir=", "-regtest"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, common::ConfigErrorCode::FAILURE);
    EXPECT_EQ(err->text.source_text,
              "Cannot access " + Quoted(home / ".quendal" / "quendal.conf") + ": Too many levels of symbolic links");
}

// A home that is a file or a loop of links, without -datadir, and a -datadir
// that is a file: start-up ends naming the path and the reason, instead of
// using ./.quendal of the current directory or saying the path is missing.
TEST_F(InitConfigTest, PathsThatAreThereButCannotBeUsed)
{
    const fs::path file = m_dir.Write("file", "x");
    const fs::path loop = m_dir.path() / "loop";
    fs::create_symlink("loop", loop);
    const fs::path datadir = m_dir.path() / "data";
    fs::create_directories(datadir);
    // The current directory may already hold such an entry, so the test compares before and after
    // instead of demanding that there is none.
    const bool had_local_default{fs::exists(fs::current_path() / ".quendal")};
    // "named" is the path the error must show. In the first two rows that is the home itself, not
    // the data directory that would lie below it; in the third the home is usable and the fault
    // lies with -datadir.
    struct Case {
        fs::path home;
        std::vector<std::string> words;
        fs::path named;
        std::string reason;
    };
    const Case cases[]{
        {file, {"-regtest"}, file, "Not a directory"},
        {loop, {"-regtest"}, loop, "Too many levels of symbolic links"},
        {datadir, {DataDirArg(file), "-regtest"}, file, "Not a directory"},
    };
    for (const Case& c : cases) {
        ::setenv("HOME", fs::PathToUtf8(c.home).c_str(), 1);
        // Each row changes HOME, so directories resolved for the row before must not be used
        // again.
        m_args.ForgetCachedPaths();
        const auto err = Init(c.words);
        ASSERT_TRUE(err) << c.home;
        EXPECT_EQ(err->code, common::ConfigErrorCode::FAILURE);
        EXPECT_EQ(err->text.source_text, "Cannot access " + Quoted(c.named) + ": " + c.reason);
    }
    EXPECT_EQ(fs::exists(fs::current_path() / ".quendal"), had_local_default);

    // With -datadir the home is never needed.
    m_args.ForgetCachedPaths();
    ::setenv("HOME", fs::PathToUtf8(file).c_str(), 1);
    const auto err = Init({DataDirArg(datadir), "-regtest"});
    EXPECT_FALSE(err) << err->text.source_text;
    EXPECT_TRUE(fs::is_directory(datadir / "regtest" / "wallets"));
}

TEST_F(InitConfigTest, NotesWhetherThisStartCreatedTheNetworkDirectory)
{
    struct Case {
        std::vector<std::string> words;
        bool created;
    };
    // The rows depend on their order. Each set of words appears twice: the first run creates the
    // network directory and the second finds it. The regtest directory below the default one is
    // still new after the first two rows, so the third expects true again.
    const std::vector<Case> cases{
        // The main network's directory is the data directory itself.
        {{}, true},
        {{}, false},
        {{"-regtest"}, true},
        {{"-regtest"}, false},
        {{DataDirArg(m_dir.path()), "-regtest"}, true},
        {{DataDirArg(m_dir.path()), "-regtest"}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto err = Init(cases[i].words);
        // The index is printed because the paired rows have the same words.
        ASSERT_FALSE(err) << i << " " << err->text.source_text;
        EXPECT_EQ(m_args.NetworkDataDirectoryCreated(), cases[i].created) << i;
    }
}

TEST_F(InitConfigTest, IgnoredConfigurationFile)
{
    // The two configuration files compete: -conf names this one, while the data directory holds a
    // quendal.conf that is then ignored.
    const fs::path other = m_dir.Write("elsewhere/other.conf", "");
    m_dir.Write("quendal.conf", "x=1\n");
    const std::string conf_arg = "-conf=" + fs::PathToUtf8(other);

    // The whole message is compared, so any change to its wording, its paths or the order of its
    // advice has to be made here too.
    const std::string expected =
        "Data directory " + Quoted(m_dir.path()) + " contains a \"quendal.conf\" file which is ignored, because a "
        "different configuration file " + Quoted(other) + " from command line argument \"-conf=" + fs::PathToUtf8(other) +
        "\" is being used instead. Possible ways to address this would be to:\n"
        "- Delete or rename the \"quendal.conf\" file in data directory " + Quoted(m_dir.path()) + ".\n"
        "- Change datadir= or conf= options to specify one configuration file, not two, and use includeconf= to "
        "include any other configuration files.\n"
        "- Set allowignoredconf=1 option to treat this condition as a warning, not an error.";
    auto err = Init({DataDirArg(m_dir.path()), conf_arg});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, common::ConfigErrorCode::FAILURE);
    EXPECT_EQ(err->text.source_text, expected);
    // The localized text must equal the source text, so this message is not translated.
    EXPECT_EQ(err->text.localized_text, expected);

    // The option turns the same situation into one that no longer stops start-up.
    err = Init({DataDirArg(m_dir.path()), conf_arg, "-allowignoredconf"});
    EXPECT_FALSE(err);

    // With -noconf no file is chosen in place of the one in the data directory, so there is no
    // conflict to report.
    err = Init({DataDirArg(m_dir.path()), "-noconf"});
    EXPECT_FALSE(err);

    // The same file through another path text is not reported.
    fs::create_directory_symlink(m_dir.path(), m_dir.path() / "link");
    err = Init({DataDirArg(m_dir.path()), "-conf=" + fs::PathToUtf8(m_dir.path() / "link" / "quendal.conf")});
    EXPECT_FALSE(err) << err->text.source_text;
}

TEST_F(InitConfigTest, ConfigurationThatMovesTheDataDirectoryNamesTheOriginalSource)
{
    // The default data directory's file moves datadir to one holding another file.
    const fs::path orig = m_dir.path() / "home" / ".quendal";
    // The name contains "&" and a quote to show how paths are escaped inside quotes in the
    // message.
    const fs::path moved = m_dir.path() / "moved&\"";
    m_dir.Write("moved&\"/quendal.conf", "");
    m_dir.Write("home/.quendal/quendal.conf", "datadir=" + fs::PathToUtf8(moved) + "\n");
    auto err = Init({});
    ASSERT_TRUE(err);
    // In the message "&" becomes "&&" and a quote becomes an "&" followed by the quote. So moved&"
    // turns into moved&&&" and the closing quote follows, which gives two quotes at the end.
    const std::string escaped_moved = "\"" + fs::PathToUtf8(m_dir.path()) + "/moved&&&\"\"";
    EXPECT_TRUE(err->text.source_text.starts_with("Data directory " + escaped_moved + " contains a \"quendal.conf\" file"))
        << err->text.source_text;
    // The file in use must be described by the directory it was found in, although datadir already
    // points to the new place by the time of the error.
    EXPECT_NE(err->text.source_text.find("configuration file " + Quoted(orig / "quendal.conf") + " from data directory " +
                                         Quoted(orig) + " is being used instead."),
              std::string::npos)
        << err->text.source_text;
}

TEST_F(InitConfigTest, UnreadableSettingsFile)
{
    const fs::path settings = m_dir.Write("settings.json", "not json");
    auto err = Init({DataDirArg(m_dir.path())});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, common::ConfigErrorCode::FAILURE);
    EXPECT_EQ(err->text.source_text, "Settings file could not be read");
    ASSERT_EQ(err->detail_lines.size(), 1u);
    EXPECT_TRUE(err->detail_lines[0].starts_with("Settings file " + fs::PathToUtf8(settings) + " does not contain valid JSON."));

    std::vector<std::string> seen;
    // The prompt receives the same message and detail line that the run without one returned. It
    // answers true here only for the expected text, so USER_ABORT also confirms the message.
    err = Init({DataDirArg(m_dir.path())}, [&](const bilingual_str& msg, const std::vector<std::string>& details) {
        seen = details;
        return msg.source_text == "Settings file could not be read";
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, common::ConfigErrorCode::USER_ABORT);
    EXPECT_EQ(seen.size(), 1u);
    // Giving up must leave the damaged file as it was, so the user can still repair it.
    EXPECT_EQ(ReadAll(settings), "not json");

    // Answering false lets start-up go on, and the damaged content is replaced by a valid file
    // without settings.
    err = Init({DataDirArg(m_dir.path())}, [](const bilingual_str&, const std::vector<std::string>&) { return false; });
    EXPECT_FALSE(err);
    std::map<std::string, common::SettingsValue, std::less<>> values;
    std::vector<std::string> errors;
    ASSERT_TRUE(common::ReadSettingsJson(settings, values, errors));
    // The new file does contain a "_warning_" entry, as the next check shows, but reading it back
    // gives no values: the reader does not return that entry as a setting.
    EXPECT_TRUE(values.empty());
    EXPECT_NE(ReadAll(settings).find("\"_warning_\""), std::string::npos);
}

TEST_F(InitConfigTest, SettingsFileDisabledOrUnwritable)
{
    auto err = Init({DataDirArg(m_dir.path()), "-nosettings"});
    EXPECT_FALSE(err);
    EXPECT_FALSE(fs::exists(m_dir.path() / "settings.json"));

    // The parent directories do not exist, so the file cannot be created. This has an error code
    // of its own, apart from the FAILURE for a file that cannot be read.
    const fs::path unwritable = m_dir.path() / "no" / "such" / "settings.json";
    err = Init({DataDirArg(m_dir.path()), "-settings=" + fs::PathToUtf8(unwritable)});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, common::ConfigErrorCode::SETTINGS_WRITE_FAILURE);
    EXPECT_EQ(err->text.source_text, "Settings file could not be written");
    ASSERT_EQ(err->detail_lines.size(), 1u);
    EXPECT_TRUE(err->detail_lines[0].starts_with("Error: Unable to open settings file "));
}

TEST_F(InitConfigTest, UnknownChainIsAnUntranslatedFailure)
{
    auto err = Init({DataDirArg(m_dir.path()), "-chain=foo"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, common::ConfigErrorCode::FAILURE);
    EXPECT_EQ(err->text.source_text, "Unknown chain foo.");
    // The same text in both fields means that no translation was applied.
    EXPECT_EQ(err->text.localized_text, "Unknown chain foo.");

    err = Init({DataDirArg(m_dir.path()), "-chain=regtest"});
    EXPECT_FALSE(err);
    // InitConfig also selects the chain for the process, which is seen here through a call that
    // takes no arguments.
    EXPECT_EQ(CurrentBaseChainParams().dataDir, "regtest");
    EXPECT_TRUE(fs::is_directory(m_dir.path() / "regtest" / "wallets"));
}

TEST_F(InitConfigTest, RefusedLockLeavesTheSettingsFileUntouched)
{
    // Regtest so the network directory differs from the base one.
    EXPECT_EQ(ParseWords(m_args, {DataDirArg(m_dir.path()), "-regtest"}), "");
    const fs::path net_dir = m_dir.path() / "regtest";
    const fs::path settings = m_dir.Write("regtest/settings.json", "{\"kept\": 1}\n");

    // Records the directory handed to the lock function, which must be the network directory and
    // not the base one.
    fs::path locked;
    auto err = common::InitConfig(m_args, std::nullopt, [&](const fs::path& dir) -> std::optional<bilingual_str> {
        locked = dir;
        return BilingualFromString("held elsewhere");
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, common::ConfigErrorCode::FAILURE);
    EXPECT_EQ(err->text.source_text, "held elsewhere");
    EXPECT_EQ(locked, net_dir);
    // The refusal has to come before the settings file is rewritten, so even its formatting must
    // be intact.
    EXPECT_EQ(ReadAll(settings), "{\"kept\": 1}\n");

    // Granted, the settings file is read and rewritten as usual.
    err = common::InitConfig(m_args, std::nullopt, [](const fs::path&) { return std::optional<bilingual_str>{}; });
    EXPECT_FALSE(err);
    // A rewrite is expected to change the text of the file, so the first check proves that it
    // happened and the next one that the user's entry survived it.
    EXPECT_NE(ReadAll(settings), "{\"kept\": 1}\n");
    EXPECT_NE(ReadAll(settings).find("\"kept\""), std::string::npos);
}
