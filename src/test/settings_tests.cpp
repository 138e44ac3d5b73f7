/*
 * Tests how layered settings are resolved and how the JSON settings file is read and written. The
 * resolution tests fill a SettingsLayers by hand and compare serialized results, so they touch no
 * file. The file tests run in a scratch directory from the fixture, plant files, links, FIFOs or
 * directories there, and compare the returned errors. The writer tests read their results back
 * through ReadSettingsJson, so the two functions are checked against each other. Maps and error
 * lists are reused between calls, which relies on each call dropping what the last one left.
 */
#include <common/settings.h>

#include <common/file_text.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using common::SettingsLayers;
using common::SettingsValue;

namespace {

// Takes a C string, so text passed through here ends at the first NUL byte.
SettingsValue Str(const char* s) { return SettingsValue{std::string{s}}; }
// JSON false marks a negated option; in a list it cancels the values before it.
const SettingsValue NEG{false};

// Serialized JSON keeps types apart: the string 1 gains quotes and a null reads as null, so one
// string comparison covers both type and value.
std::string Text(const SettingsValue& v) { return v.serialize(); }

std::vector<std::string> Texts(const std::vector<SettingsValue>& values)
{
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(v.serialize());
    return out;
}

class SettingsFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps concurrent test processes apart, and the test name keeps tests
        // within one process apart.
        m_dir = fs::temp_directory_path() / ("quendal_settings_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run can leave its directory behind and process ids are reused, so clear it
        // first. remove_all accepts a path that does not exist.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Creates or truncates the file and returns its path, so a call can stand directly as an
    // argument.
    fs::path Write(const std::string& name, const std::string& content)
    {
        const fs::path p = m_dir / name;
        // The temporary stream closes at the end of this statement, so the content is flushed
        // before the path is used.
        std::ofstream{p} << content;
        return p;
    }

    fs::path m_dir;
};

} // namespace

TEST(SettingsSpanTest, NegationsHideEarlierValues)
{
    const std::vector<SettingsValue> run{Str("1"), NEG, Str("2")};
    const common::SettingsSpan span{run};
    // The index just past the last negation: the false sits at 1, so the live values start at 2.
    EXPECT_EQ(span.negation_index(), 2u);
    EXPECT_FALSE(span.last_negated());
    EXPECT_FALSE(span.empty());
    EXPECT_EQ(span.end() - span.begin(), 1);
    EXPECT_EQ(span.begin()->get_str(), "2");

    const std::vector<SettingsValue> ends_negated{Str("1"), NEG};
    // A trailing negation leaves no live value. last_negated tells this apart from a span over
    // nothing, which is empty but not negated.
    EXPECT_TRUE(common::SettingsSpan{ends_negated}.empty());
    EXPECT_TRUE(common::SettingsSpan{ends_negated}.last_negated());
    EXPECT_TRUE(common::SettingsSpan{}.empty());
    EXPECT_FALSE(common::SettingsSpan{}.last_negated());
}

TEST(ResolveSettingTest, PrecedenceAndOrderRules)
{
    struct Case {
        const char* what;
        std::vector<SettingsValue> command_line;
        std::vector<SettingsValue> network;
        std::vector<SettingsValue> top;
        bool skip_top;
        bool chain_selection;
        std::string expected;
    };
    // Which end of a list wins depends on its source: the last value on the command line, the
    // first in the config file unless chain_selection is set. Negations apply before that choice:
    // {1, false, 3, 4} leaves {3, 4}, and the first of those is 3.
    const std::vector<Case> cases{
        {"last command-line value wins", {Str("1"), Str("2")}, {}, {}, false, false, "\"2\""},
        {"first config value wins", {}, {}, {Str("1"), Str("2")}, false, false, "\"1\""},
        {"last config value wins for network switches", {}, {}, {Str("1"), Str("2")}, false, true, "\"2\""},
        {"first config value after the last negation", {}, {}, {Str("1"), NEG, Str("3"), Str("4")}, false, false, "\"3\""},
        {"command-line negation hides the file", {NEG}, {}, {Str("5")}, false, false, "false"},
        {"network section over top section", {}, {Str("n")}, {Str("t")}, false, false, "\"n\""},
        {"top section skipped for per-network option", {}, {}, {Str("1")}, true, false, "null"},
        {"top-section negation still applies", {}, {}, {NEG}, true, false, "false"},
        {"network switch ignores a negated layer", {NEG}, {}, {Str("1")}, false, true, "\"1\""},
        {"nothing anywhere", {}, {}, {}, false, false, "null"},
    };
    for (const auto& c : cases) {
        SettingsLayers layers;
        // A key is added only for a non-empty column, so an empty column means an absent setting,
        // not an empty list. The lookup names section "test", which makes that the network section
        // and "" the top one.
        if (!c.command_line.empty()) layers.command_line["x"] = c.command_line;
        if (!c.network.empty()) layers.config_by_section["test"]["x"] = c.network;
        if (!c.top.empty()) layers.config_by_section[""]["x"] = c.top;
        // skip_top drops values of the top section but not a negation there: {1} resolves to null,
        // {false} to false. With chain_selection a negated command line does not end the search,
        // so the file's 1 is found.
        EXPECT_EQ(Text(common::ResolveSetting(layers, "test", "x", c.skip_top, false, c.chain_selection)), c.expected)
            << c.what;
    }
}

TEST(ResolveSettingTest, LayersInOrderAndPersistence)
{
    // Every layer holds a different text, so the result shows which layer won.
    SettingsLayers layers;
    layers.forced["x"] = Str("forced");
    layers.command_line["x"] = {Str("cli")};
    layers.rw_settings["x"] = Str("rw");
    layers.config_by_section[""]["x"] = {Str("conf")};
    EXPECT_EQ(Text(common::ResolveSetting(layers, "", "x", false, false, false)), "\"forced\"");
    // What outlives the process skips forced and command-line values.
    EXPECT_EQ(Text(common::ResolveSetting(layers, "", "x", false, true, false)), "\"rw\"");

    // A JSON null in the settings file ends the search and hides the file.
    layers.rw_settings["x"] = SettingsValue{};
    // The config section still holds "conf", so a null result shows that the search stopped at the
    // rw_settings entry. Without that key it would have gone on.
    EXPECT_TRUE(common::ResolveSetting(layers, "", "x", false, true, false).is_null());
}

TEST(ResolveSettingsListTest, CollectsAcrossLayers)
{
    struct Case {
        const char* what;
        std::vector<SettingsValue> command_line;
        std::vector<SettingsValue> top;
        bool skip_top;
        std::vector<std::string> expected;
    };
    // A command line ending in a negation stops the collection: {false} and {1, false} both give
    // an empty list. In {false, 3} a live value follows the negation, so 3 is kept and the file's
    // 5 is appended after it.
    const std::vector<Case> cases{
        {"values of both layers", {Str("1")}, {Str("5")}, false, {"\"1\"", "\"5\""}},
        {"negation alone empties the list", {NEG}, {Str("5")}, false, {}},
        {"values after a negation revive the file", {NEG, Str("3")}, {Str("5")}, false, {"\"3\"", "\"5\""}},
        {"ending in a negation adds nothing later", {Str("1"), NEG}, {Str("5")}, false, {}},
        {"file values after the last negation", {}, {Str("1"), NEG, Str("2")}, false, {"\"2\""}},
        {"top section ignored entirely", {}, {NEG, Str("2")}, true, {}},
    };
    for (const auto& c : cases) {
        SettingsLayers layers;
        if (!c.command_line.empty()) layers.command_line["x"] = c.command_line;
        if (!c.top.empty()) layers.config_by_section[""]["x"] = c.top;
        EXPECT_EQ(Texts(common::ResolveSettingsList(layers, "test", "x", c.skip_top)), c.expected) << c.what;
    }
}

TEST(ResolveSettingsListTest, ArrayValuesContributeElementsAndForcedEnds)
{
    SettingsLayers layers;
    SettingsValue array;
    array.make_array();
    array.append(Str("a"));
    array.append(Str("b"));
    // rw_settings holds one value per name, so several entries are stored as one JSON array. The
    // list resolver unpacks it into a and b instead of returning a nested array.
    layers.rw_settings["x"] = array;
    layers.config_by_section[""]["x"] = {Str("c")};
    EXPECT_EQ(Texts(common::ResolveSettingsList(layers, "", "x", false)),
              (std::vector<std::string>{"\"a\"", "\"b\"", "\"c\""}));

    // The forced value takes the place of the rw_settings elements, but the config section still
    // contributes: f, then c.
    layers.forced["x"] = Str("f");
    EXPECT_EQ(Texts(common::ResolveSettingsList(layers, "", "x", false)),
              (std::vector<std::string>{"\"f\"", "\"c\""}));
}

TEST(OnlyInTopSectionTest, TrueOnlyWhenNoOtherLayerHoldsAValue)
{
    SettingsLayers layers;
    layers.config_by_section[""]["x"] = {Str("1")};
    EXPECT_TRUE(common::OnlyInTopSection(layers, "test", "x"));
    // A lone negation leaves the network section without a live value, so the answer does not
    // change.
    layers.config_by_section["test"]["x"] = {NEG};
    EXPECT_TRUE(common::OnlyInTopSection(layers, "test", "x"));
    layers.command_line["x"] = {Str("2")};
    EXPECT_FALSE(common::OnlyInTopSection(layers, "test", "x"));
    // A name found in no layer gives false too: the top section itself must hold a value.
    EXPECT_FALSE(common::OnlyInTopSection(layers, "test", "y"));
}

TEST_F(SettingsFileTest, ReadSettingsJsonOutcomes)
{
    std::map<std::string, SettingsValue, std::less<>> values;
    std::vector<std::string> errors;

    // A missing file is a success with no values and no errors, unlike a file that exists but
    // cannot be read.
    EXPECT_TRUE(common::ReadSettingsJson(m_dir / "absent.json", values, errors));
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(errors.empty());

    EXPECT_TRUE(common::ReadSettingsJson(Write("empty.json", "{}"), values, errors));
    EXPECT_TRUE(values.empty());

    const fs::path ok = Write("ok.json", R"({"_warning_": "x", "a": 1, "b": "two"})");
    EXPECT_TRUE(common::ReadSettingsJson(ok, values, errors));
    // The text has three keys, but the reader drops _warning_, the notice that the writer adds.
    EXPECT_EQ(values.size(), 2u);
    EXPECT_FALSE(values.contains("_warning_"));
    EXPECT_EQ(values.at("a").raw_text(), "1");

    const fs::path array = Write("array.json", "[]");
    EXPECT_FALSE(common::ReadSettingsJson(array, values, errors));
    // ASSERT, not EXPECT: with an empty list, errors[0] below would be out of range.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Found non-object value [] in settings file " + fs::PathToUtf8(array));

    const fs::path bad = Write("bad.json", "{\"a\":");
    EXPECT_FALSE(common::ReadSettingsJson(bad, values, errors));
    // Still one error after a second failure: the call replaces the list instead of adding to it.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Settings file " + fs::PathToUtf8(bad) + " does not contain valid JSON."));

    const fs::path dup = Write("dup.json", R"({"a": 1, "b": 2, "a": 3})");
    EXPECT_FALSE(common::ReadSettingsJson(dup, values, errors));
    // The first a and b are well formed, yet a failed read leaves neither in values.
    EXPECT_TRUE(values.empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Found duplicate key a in settings file " + fs::PathToUtf8(dup));

    // What is not a regular file is refused at once with its reason: a FIFO
    // once held the read for a writer, a directory read as invalid JSON.
    fs::create_directory(m_dir / "dir.json");
    ASSERT_EQ(::mkfifo((m_dir / "fifo.json").c_str(), 0600), 0);
    // The directory's reason is a system error with its number, 21 being EISDIR on Linux; the
    // FIFO's is plain text without one.
    for (const auto& [path, reason] : std::vector<std::pair<fs::path, std::string>>{
             {m_dir / "dir.json", "Is a directory (21)"}, {m_dir / "fifo.json", "Not a regular file"}}) {
        EXPECT_FALSE(common::ReadSettingsJson(path, values, errors));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "Settings file " + fs::PathToUtf8(path) + " cannot be read: " + reason);
    }
    if (::geteuid() != 0) { // root reads files whatever their mode
        const fs::path locked = Write("locked.json", "{}");
        // Deleting a file needs permission on its directory, not on the file, so TearDown can
        // still remove this one.
        fs::permissions(locked, fs::perms::none);
        EXPECT_FALSE(common::ReadSettingsJson(locked, values, errors));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], fs::PathToUtf8(locked) + ". Please check permissions. Permission denied (13).");
    }
}

TEST_F(SettingsFileTest, WriteSettingsJsonRoundTripsAndStartsWithWarning)
{
    std::map<std::string, SettingsValue, std::less<>> values;
    std::vector<std::string> errors;
    const fs::path p = m_dir / "settings.json";
    // An empty map still produces a file holding the warning, so the exact text can be compared,
    // indentation and final newline included.
    ASSERT_TRUE(common::WriteSettingsJson(p, values, errors));
    std::ifstream in{p};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text,
              "{\n    \"_warning_\": \"This file is automatically generated and updated by Zolta Core. Please do not "
              "edit this file while the node is running, as any changes might be ignored or overwritten.\"\n}\n");

    // One number and one string, so the round trip covers both types. The warning is dropped on
    // reading, which leaves two entries.
    values["prune"] = SettingsValue{int64_t{550}};
    values["proxy"] = Str("127.0.0.1:9050");
    ASSERT_TRUE(common::WriteSettingsJson(p, values, errors));
    std::map<std::string, SettingsValue, std::less<>> back;
    ASSERT_TRUE(common::ReadSettingsJson(p, back, errors));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.at("prune").raw_text(), "550");
    EXPECT_EQ(back.at("proxy").get_str(), "127.0.0.1:9050");

    // The parent directory does not exist and the writer does not create it.
    EXPECT_FALSE(common::WriteSettingsJson(m_dir / "no" / "dir.json", values, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error: Unable to open settings file "));
}

TEST_F(SettingsFileTest, OversizedFilesAreRefusedBeforeTheyAreRead)
{
    std::map<std::string, SettingsValue, std::less<>> values;
    std::vector<std::string> errors;
    // Sparse files: the one over the limit once went into one allocation.
    const struct {
        uint64_t size;
        std::string error;
    } cases[]{
        {uint64_t{1} << 40, "cannot be read: File is too large (over 67108864 bytes)"},
        {common::MAX_SETTINGS_FILE_SIZE + 1, "cannot be read: File is too large (over 67108864 bytes)"},
        {common::MAX_SETTINGS_FILE_SIZE, "does not contain valid JSON."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path p{Write("sparse.json", "")};
        // Extending the file this way adds zero bytes without writing them, so even the 1 TiB row
        // takes hardly any space where sparse files are supported.
        fs::resize_file(p, c.size);
        EXPECT_FALSE(common::ReadSettingsJson(p, values, errors));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("Settings file " + fs::PathToUtf8(p) + " " + c.error)) << errors[0];
        fs::remove(p);
    }

    // What the messages quote from the file stays short.
    std::string elements;
    for (int i = 0; i < 100000; ++i) elements += "1,";
    const fs::path array{Write("array.json", "[" + elements + "1]")};
    EXPECT_FALSE(common::ReadSettingsJson(array, values, errors));
    ASSERT_EQ(errors.size(), 1u);
    // The excerpt is 64 characters long: the bracket, 62 characters of elements (31 times "1,")
    // and one more 1. The dots come on top.
    EXPECT_EQ(errors[0], "Found non-object value [" + elements.substr(0, 62) + "1... in settings file " + fs::PathToUtf8(array));
    const std::string key(100000, 'k');
    const fs::path dup{Write("dup.json", "{\"" + key + "\": 1, \"" + key + "\": 2}")};
    EXPECT_FALSE(common::ReadSettingsJson(dup, values, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Found duplicate key " + std::string(64, 'k') + "... in settings file " + fs::PathToUtf8(dup));
}

TEST_F(SettingsFileTest, WriteSettingsJsonReplacesWhatStandsAtThePath)
{
    const std::map<std::string, SettingsValue, std::less<>> values{{"a", Str("b")}};
    std::vector<std::string> errors;
    const fs::path users{Write("users_file", "the user's own words\n")};
    const fs::path p{m_dir / "settings.json.tmp"};
    // A link (to a file, or dangling) or a FIFO once took the write, or held it.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"link", [&] { fs::create_symlink(users, p); }},
        {"dangling link", [&] { fs::create_symlink(m_dir / "nowhere", p); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"stale file", [&] { Write("settings.json.tmp", std::string(10000, 'x')); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        make();
        ASSERT_TRUE(common::WriteSettingsJson(p, values, errors));
        // symlink_status does not follow links, so a link left in place would fail here even if it
        // pointed to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
        std::map<std::string, SettingsValue, std::less<>> back;
        // For the stale file this also shows that none of its 10000 old bytes trail the new JSON.
        ASSERT_TRUE(common::ReadSettingsJson(p, back, errors));
        EXPECT_EQ(back.at("a").get_str(), "b");
        // Frees the name for the next row: create_symlink and mkfifo fail on a path that exists.
        fs::remove(p);
    }
    // The links' targets must be as before: the user's file unchanged and the dangling target not
    // created.
    std::ifstream in{users};
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "the user's own words\n");
    EXPECT_FALSE(fs::exists(m_dir / "nowhere"));

    // A directory is not replaced: the write fails and the directory stays.
    fs::create_directory(p);
    EXPECT_FALSE(common::WriteSettingsJson(p, values, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Error: Unable to open settings file " + fs::PathToUtf8(p) + " for writing: Is a directory (21)");
    EXPECT_TRUE(fs::is_directory(p));
}

TEST_F(SettingsFileTest, WriteSettingsJsonRefusesTextItsReaderRefuses)
{
    // This content must survive each refused write below, so the text has to be checked before the
    // old file is touched.
    const fs::path p{Write("settings.json", "{\"kept\": \"as it was\"}\n")};
    SettingsValue list{SettingsValue::VARR};
    list.append(Str("caf\xc3\xa9"));
    // The values break UTF-8 in different ways: a lone Latin-1 byte, an overlong slash, a code
    // point past U+10FFFF (f4 90 80 80 would be U+110000) and a three-byte character cut after
    // two. In the last row the key is bad and the value is fine.
    const struct {
        std::string key;
        std::string text;
        std::string error;
    } cases[]{
        {"wallet", "caf\xe9", "the setting \"wallet\" holds text that is not valid UTF-8 (\"caf\\xe9\")"},
        {"wallet", "\xc0\xaf", "the setting \"wallet\" holds text that is not valid UTF-8 (\"\\xc0\\xaf\")"},
        {"wallet", "\xf4\x90\x80\x80", "the setting \"wallet\" holds text that is not valid UTF-8 (\"\\xf4\\x90\\x80\\x80\")"},
        {"wallet", "cut \xe2\x82", "the setting \"wallet\" holds text that is not valid UTF-8 (\"cut \\xe2\\x82\")"},
        {"caf\xe9", "x", "the setting \"caf\\xe9\" holds text that is not valid UTF-8 (\"caf\\xe9\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // A copy, so list stays valid for the round trip at the end. The tested text comes second
        // in the array, so the check must go into arrays and past their first element.
        SettingsValue value{list};
        value.append(Str(c.text.c_str()));
        // The prune entry is valid: one bad entry is enough to refuse the whole file.
        std::map<std::string, SettingsValue, std::less<>> values{{"prune", SettingsValue{int64_t{1907}}}, {c.key, value}};
        std::vector<std::string> errors;
        EXPECT_FALSE(common::WriteSettingsJson(p, values, errors));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "Error: Settings file " + fs::PathToUtf8(p) + " was not written: " + c.error + ".");
        std::map<std::string, SettingsValue, std::less<>> back;
        ASSERT_TRUE(common::ReadSettingsJson(p, back, errors));
        EXPECT_EQ(back.size(), 1u);
        EXPECT_EQ(back.at("kept").get_str(), "as it was");
    }
    // Well-formed UTF-8 beyond ASCII is written and read back.
    std::map<std::string, SettingsValue, std::less<>> values{{"wallet", list}};
    std::vector<std::string> errors;
    ASSERT_TRUE(common::WriteSettingsJson(p, values, errors));
    std::map<std::string, SettingsValue, std::less<>> back;
    ASSERT_TRUE(common::ReadSettingsJson(p, back, errors));
    EXPECT_EQ(back.at("wallet").serialize(), list.serialize());
}

TEST(TextExcerptTest, ShortEscapedAndCutAtACharacter)
{
    // max counts source bytes, not excerpt characters: two NULs under a limit of 2 become eight
    // characters plus dots. Text exactly max long gets no dots. Control bytes are escaped, while
    // bytes above ASCII pass through even when they are not valid UTF-8.
    const struct {
        std::string text;
        size_t max;
        std::string excerpt;
    } cases[]{
        {"plain text", 64, "plain text"},
        {"", 64, ""},
        {std::string("a\0b\n\x7f\t", 6), 64, "a\\x00b\\x0a\\x7f\\x09"},
        {std::string(65, 'x'), 64, std::string(64, 'x') + "..."},
        {std::string(64, 'x'), 64, std::string(64, 'x')},
        {std::string(1 << 20, '\0'), 2, "\\x00\\x00..."},
        // "é" is two bytes: a cut between them moves back before it.
        {"ab\xc3\xa9z", 3, "ab..."},
        {"ab\xc3\xa9z", 4, "ab\xc3\xa9..."},
        {"\xff\xfe", 64, "\xff\xfe"},
    };
    // A failure prints the size instead of the text, which can be a megabyte of NULs.
    for (const auto& c : cases) EXPECT_EQ(common::TextExcerpt(c.text, c.max), c.excerpt) << c.text.size();
}
