#include <dbwrapper.h>

#include <test/util/args_test_util.h>
#include <test/util/log_to_stderr.h>

#include <test/util/raw_leveldb.h>

#include <gtest/gtest.h>

#include <leveldb/db.h>
#include <leveldb/env.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace {

// A prefixed record key, as the node's databases use them.
struct Key {
    uint8_t first{0};
    // Integers are serialized low byte first, while LevelDB compares keys byte by byte. Numeric
    // order and key order therefore agree only while the values differ in the low byte alone, as
    // the 0 to 49 of the iteration test do.
    uint32_t second{0};
    SERIALIZE_METHODS(Key, obj) { READWRITE(obj.first, obj.second); }
};


// The leading 0x0e is the length prefix of a serialized string: one zero byte plus the 13 letters
// of the name make 14. The size 15 is passed explicitly because the constructor would otherwise
// stop at the embedded zero.
const std::string KEY_RECORD{"\x0e\x00obfuscate_key", 15};

// Gives the bytes under which a Key is stored, so that a record can be looked up in the raw
// contents, past the wrapper.
std::string SerializedKey(const Key& key)
{
    DataStream s;
    s << key;
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// The test parameter becomes in_memory in Params(), so each test body must hold for both kinds of
// database.
class DBWrapperTest : public ::testing::TestWithParam<bool>
{
protected:
    ScratchDirectory m_dir{"dbwrapper"};

    DBParams Params(bool obfuscate = true) const
    {
        return {.db_path = m_dir.path() / "chainstate", .cache_size_bytes = 1 << 20, .in_memory = GetParam(),
                .wipe_existing = false, .obfuscate_values = obfuscate, .compact_on_open = false};
    }
};

} // namespace

TEST_P(DBWrapperTest, WritesReadsAndBatches)
{
    CDBWrapper db{Params()};
    EXPECT_TRUE(static_cast<bool>(db.ObfuscationKey()));
    const Key k1{'a', 1}, k2{'a', 2};
    Key missing{'z', 0};
    std::string value;
    EXPECT_FALSE(db.ReadValue(missing, value));
    EXPECT_FALSE(db.HasKey(missing));

    db.WriteValue(k1, std::string{"one"});
    ASSERT_TRUE(db.ReadValue(k1, value));
    EXPECT_EQ(value, "one");
    EXPECT_TRUE(db.HasKey(k1));

    CDBBatch batch{db};
    batch.PutValue(k2, std::string{"two"});
    batch.DeleteKey(k1);
    EXPECT_GT(batch.SizeEstimate(), 0U);
    EXPECT_FALSE(db.HasKey(k2)) << "nothing lands before the batch is written";
    db.WriteBatch(batch, true);
    EXPECT_FALSE(db.HasKey(k1));
    ASSERT_TRUE(db.ReadValue(k2, value));
    EXPECT_EQ(value, "two");

    // Reset empties the batch but leaves it usable. The second Reset discards a put that was never
    // written, so the write that follows must change nothing, and k1 stays deleted.
    batch.Reset();
    batch.PutValue(k1, std::string{"again"});
    batch.Reset();
    db.WriteBatch(batch);
    EXPECT_FALSE(db.HasKey(k1)) << "a reset batch writes nothing";

    // The stored string "two" takes four bytes, one for the length and three for the letters,
    // while a uint64_t needs eight. The read runs out of bytes and must report false.
    uint64_t wrong_type;
    EXPECT_FALSE(db.ReadValue(k2, wrong_type)) << "too few bytes for the type";
}

TEST_P(DBWrapperTest, IteratesByPrefixInKeyOrder)
{
    CDBWrapper db{Params()};
    CDBBatch batch{db};
    for (uint32_t i = 0; i < 50; ++i) {
        // The prefixes go in as b, c, a, so the order seen by the iterator has to come from the
        // keys and not from the order of insertion.
        batch.PutValue(Key{'b', i}, i * 3);
        batch.PutValue(Key{'c', i}, i);
        batch.PutValue(Key{'a', i}, i);
    }
    db.WriteBatch(batch);
    auto it = db.OpenIterator();
    uint32_t expected{10};
    for (it->SeekToKey(Key{'b', 10}); it->IsValid(); it->Advance()) {
        Key key;
        ASSERT_TRUE(it->ReadKey(key));
        // The iterator does not stop at the end of a prefix: after b/49 comes c/0, so the caller
        // has to check. Starting at 10, forty records match and leave expected at 50.
        if (key.first != 'b') break;
        EXPECT_EQ(key.second, expected);
        uint32_t value;
        ASSERT_TRUE(it->ReadValue(value));
        EXPECT_EQ(value, expected * 3);
        ++expected;
    }
    EXPECT_EQ(expected, 50U);
    it->SeekToKey(Key{'a', 0});
    ASSERT_TRUE(it->IsValid());
    // The value under a/0 is a four-byte uint32_t, half of what this type needs.
    uint64_t wide;
    EXPECT_FALSE(it->ReadValue(wide)) << "a short value of another type reads as false";
    it->SeekToStart();
    EXPECT_TRUE(it->IsValid());
    db.CompactAll();
    (void)db.DynamicMemoryUsage();
    (void)db.EstimateRangeSize(Key{'a', 0}, Key{'z', 0});
    EXPECT_FALSE(db.HoldsNoKeys());
}

INSTANTIATE_TEST_SUITE_P(OnDiskAndInMemory, DBWrapperTest, ::testing::Bool());

class DBWrapperDiskTest : public ::testing::Test
{
protected:
    // Must stay declared before m_path, whose initializer uses it; members are initialized in
    // order of declaration.
    ScratchDirectory m_dir{"dbwrapper_disk"};
    fs::path m_path{m_dir.path() / "index"};

    DBParams Params(bool obfuscate, bool wipe = false) const
    {
        return {.db_path = m_path, .cache_size_bytes = 1 << 20, .in_memory = false, .wipe_existing = wipe,
                .obfuscate_values = obfuscate, .compact_on_open = false};
    }
};

TEST_F(DBWrapperDiskTest, NewDatabaseStoresItsKeyAndXorsValues)
{
    Obfuscation key;
    {
        CDBWrapper db{Params(true)};
        key = db.ObfuscationKey();
        ASSERT_TRUE(static_cast<bool>(key));
    }
    auto raw = test::RawLevelDBContents(m_path);
    ASSERT_EQ(raw.size(), 1U);
    ASSERT_EQ(raw.begin()->first, KEY_RECORD);
    // One length byte, 8, followed by the eight key bytes, which are stored as they are and not
    // XORed.
    ASSERT_EQ(raw.begin()->second.size(), 9U);
    EXPECT_EQ(raw.begin()->second[0], '\x08');
    const auto key_bytes = key.KeyBytes();
    EXPECT_EQ(raw.begin()->second.substr(1), std::string(reinterpret_cast<const char*>(key_bytes.data()), 8));

    {
        // Opened without the flag on purpose: the key record already in the database decides,
        // since values written under a key can't be read without it.
        CDBWrapper db{Params(false)};
        EXPECT_EQ(db.ObfuscationKey().HexKey(), key.HexKey()) << "a stored key is used without the flag";
        db.WriteValue(Key{'v', 1}, uint64_t{0x0102030405060708});
    }
    raw = test::RawLevelDBContents(m_path);
    const std::string stored{raw.at(SerializedKey(Key{'v', 1}))};
    ASSERT_EQ(stored.size(), 8U);
    for (size_t i = 0; i < 8; ++i) {
        // The number is stored low byte first, so plain byte i is 8 - i: 0x08 at index 0, 0x01 at
        // index 7. Each is XORed with the key byte of the same index, as the value starts at
        // offset 0.
        EXPECT_EQ(static_cast<uint8_t>(stored[i]), (8 - i) ^ std::to_integer<uint8_t>(key_bytes[i]));
    }

    CDBWrapper wiped{Params(false, true)};
    EXPECT_FALSE(static_cast<bool>(wiped.ObfuscationKey()));
    EXPECT_TRUE(wiped.HoldsNoKeys());
}

TEST_F(DBWrapperDiskTest, NonEmptyDatabaseNeverGetsAKey)
{
    {
        CDBWrapper db{Params(false)};
        EXPECT_EQ(db.ObfuscationKey().HexKey(), "0000000000000000");
        db.WriteValue(Key{'v', 1}, uint32_t{7});
    }
    CDBWrapper db{Params(true)};
    EXPECT_FALSE(static_cast<bool>(db.ObfuscationKey()));
    uint32_t value;
    ASSERT_TRUE(db.ReadValue(Key{'v', 1}, value));
    EXPECT_EQ(value, 7U);
    // HasKey serializes the string and so adds the length byte itself; passing the whole record
    // would prefix it twice.
    EXPECT_FALSE(db.HasKey(KEY_RECORD.substr(1)));
}

TEST_F(DBWrapperDiskTest, ReportsCorruptionAsFatalError)
{
    {
        CDBWrapper db{Params(true)};
        CDBBatch batch{db};
        for (uint32_t i = 0; i < 2000; ++i) batch.PutValue(Key{'x', i}, std::string(100, 'p'));
        db.WriteBatch(batch);
        // Moves the records out of the log into .ldb table files, which are the ones damaged
        // below.
        db.CompactAll();
    }
    int corrupted{0};
    for (const auto& entry : fs::directory_iterator(m_path)) {
        if (entry.path().extension() != ".ldb") continue;
        std::fstream file{entry.path(), std::ios::in | std::ios::out | std::ios::binary};
        // Spreads the damage over the file, at 100, 1097, 2094 and so on, so that it doesn't
        // depend on one spot being read. Writing past the end of a shorter file extends it.
        for (int pos = 100; pos < 60000; pos += 997) {
            file.seekp(pos);
            file.put('\x55');
        }
        ++corrupted;
    }
    ASSERT_GT(corrupted, 0);
    try {
        CDBWrapper db{Params(false)};
        std::string value;
        // Return values are ignored because damage has to surface as an exception, not as a
        // missing key. It may come from the open or from a read; both lie inside the try.
        for (uint32_t i = 0; i < 2000; ++i) db.ReadValue(Key{'x', i}, value);
        FAIL() << "no error reported";
    } catch (const dbwrapper_error& e) {
        EXPECT_TRUE(std::string{e.what()}.starts_with("Fatal LevelDB error: ")) << e.what();
    }
}

TEST_F(DBWrapperDiskTest, InMemoryDatabaseTouchesNoDisk)
{
    DBParams params{Params(true, true)};
    params.in_memory = true;
    {
        CDBWrapper db{params};
        db.WriteValue(Key{'m', 1}, uint32_t{1});
        EXPECT_TRUE(db.HasKey(Key{'m', 1}));
    }
    // Holds although the parameters name a path and ask for a wipe.
    EXPECT_FALSE(fs::exists(m_path));
    CDBWrapper again{params};
    EXPECT_FALSE(again.HasKey(Key{'m', 1}));
}

TEST_F(DBWrapperDiskTest, WipeLeavesNoHalfDatabaseAndNeverDeletesThroughALink)
{
    // The name to which a wipe moves the old directory before deleting it. It has to match the one
    // the wrapper uses, or the steps below would test nothing.
    const fs::path aside{fs::PathFromUtf8(fs::PathToUtf8(m_path) + ".wiping")};
    const fs::path elsewhere{m_dir.path() / "elsewhere"};
    DBParams other_params{Params(false)};
    other_params.db_path = elsewhere;
    {
        CDBWrapper db{Params(false)};
        db.WriteValue(Key{'w', 1}, uint32_t{1});
        CDBWrapper other{other_params};
        other.WriteValue(Key{'e', 1}, uint32_t{2});
    }

    // What a wipe killed after the move leaves aside goes at the next open.
    fs::rename(m_path, aside);
    {
        CDBWrapper db{Params(false)};
        EXPECT_TRUE(db.HoldsNoKeys());
        db.WriteValue(Key{'w', 2}, uint32_t{3});
    }
    EXPECT_FALSE(fs::exists(aside));

    // A link at the name aside is left alone, and what it points to too;
    // the wipe then deletes the files in place.
    fs::create_directory_symlink(elsewhere, aside);
    {
        CDBWrapper wiped{Params(false, true)};
        EXPECT_TRUE(wiped.HoldsNoKeys());
    }
    EXPECT_TRUE(fs::is_symlink(aside));
    // Removes the link itself, not the directory it points to, so the check of the other database
    // below still means something.
    fs::remove(aside);
    CDBWrapper other{other_params};
    EXPECT_TRUE(other.HasKey(Key{'e', 1}));
}

TEST_F(DBWrapperDiskTest, OpenFailureThrows)
{
    fs::create_directories(m_dir.path());
    std::ofstream{m_path} << "not a directory";
    EXPECT_THROW(CDBWrapper{Params(false)}, std::exception);
    fs::remove(m_path);
    { CDBWrapper db{Params(false)}; db.WriteValue(Key{'d', 1}, uint32_t{1}); }
    EXPECT_TRUE(DestroyLevelDB(fs::PathToUtf8(m_path)));
    CDBWrapper fresh{Params(false)};
    EXPECT_TRUE(fresh.HoldsNoKeys());
}

TEST_F(DBWrapperDiskTest, RefusesFilesThatAreNotRegularWithoutWaiting)
{
    { CDBWrapper db{Params(false)}; db.WriteValue(Key{'d', 1}, uint32_t{1}); }
    // A link left at the lock file is replaced, not followed.
    fs::create_directories(m_dir.path() / "outside");
    std::ofstream{m_dir.path() / "outside" / "file"} << "kept";
    fs::remove(m_path / "LOCK");
    fs::create_symlink(m_dir.path() / "outside" / "file", m_path / "LOCK");
    {
        CDBWrapper db{Params(false)};
        EXPECT_TRUE(db.HasKey(Key{'d', 1}));
    }
    // symlink_status looks at the name itself; a plain status would follow a link and call its
    // target regular.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_path / "LOCK")));
    // Still the four bytes of "kept": opening the database neither truncated nor wrote the link's
    // target.
    EXPECT_EQ(fs::file_size(m_dir.path() / "outside" / "file"), 4u);

    // A FIFO where a database file belongs ends the open with its name.
    const fs::path current{m_path / "CURRENT"};
    fs::remove(current);
    // A plain blocking open of a FIFO for reading waits until a writer appears. With no writer
    // here, such an open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(current.c_str(), 0600), 0);
    try {
        CDBWrapper db{Params(false)};
        FAIL() << "opened";
    } catch (const dbwrapper_error& e) {
        EXPECT_EQ(std::string{e.what()}, "Fatal LevelDB error: IO error: " + fs::PathToUtf8(current) + ": Not a regular file");
    }
    EXPECT_EQ(fs::symlink_status(current).type(), fs::file_type::fifo);
}

namespace {

//! The message of the error that opening `params` raises, or "opened".
template <typename Error>
std::string OpenError(const DBParams& params)
{
    // Catches Error alone. An exception of another type escapes and fails the calling test, so the
    // template argument also checks the type thrown.
    try {
        CDBWrapper db{params};
    } catch (const Error& e) {
        return e.what();
    }
    return "opened";
}

std::string ReadText(const fs::path& p)
{
    std::ifstream in{p, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

} // namespace

TEST_F(DBWrapperDiskTest, RefusesHugeCurrentAndManifestBeforeReadingThem)
{
    { CDBWrapper db{Params(false)}; db.WriteValue(Key{'d', 1}, uint32_t{1}); }
    const fs::path current{m_path / "CURRENT"};
    // Kept to restore CURRENT after the first refusal; otherwise the manifest checks would never
    // get past it.
    const std::string named{ReadText(current)};
    ASSERT_TRUE(named.starts_with("MANIFEST-") && named.ends_with("\n")) << named;
    const fs::path manifest{m_path / named.substr(0, named.size() - 1)};
    const auto manifest_size{fs::file_size(manifest)};
    const std::string prefix{"Fatal LevelDB error: IO error: "};

    // Sparse files: refused by size, at once, whatever they hold.
    fs::resize_file(current, 1ULL << 30);
    EXPECT_EQ(OpenError<dbwrapper_error>(Params(false)),
              prefix + fs::PathToUtf8(current) +
                  ": File is too large (over 4096 bytes); it must hold one line naming the manifest");
    fs::resize_file(current, 0);
    std::ofstream{current, std::ios::binary} << named;

    // One byte over the limit of 1 << 30, so this also pins the boundary. Growing the file leaves
    // its first bytes intact, which the cut below relies on.
    fs::resize_file(manifest, (1ULL << 30) + 1);
    EXPECT_EQ(OpenError<dbwrapper_error>(Params(false)),
              prefix + fs::PathToUtf8(manifest) + ": File is too large (over 1073741824 bytes) for a database manifest");

    // A cut manifest: LevelDB's words do not name the database, ours do.
    fs::resize_file(manifest, manifest_size / 2);
    const std::string cut{OpenError<dbwrapper_error>(Params(false))};
    EXPECT_TRUE(cut.starts_with("Fatal LevelDB error: Corruption: ")) << cut;
    EXPECT_TRUE(cut.ends_with(" (database " + fs::PathToUtf8(m_path) + ")")) << cut;
}

TEST_F(DBWrapperDiskTest, SaysWhichLogOfZerosIsDropped)
{
    { CDBWrapper db{Params(false)}; db.WriteValue(Key{'d', 1}, uint32_t{1}); }
    fs::path log;
    for (const auto& entry : fs::directory_iterator(m_path)) {
        if (entry.path().extension() == ".log") log = entry.path();
    }
    ASSERT_FALSE(log.empty());
    ASSERT_GT(fs::file_size(log), 0u);
    // Shrinking to nothing first discards the records; growing again then fills the file with
    // zeros. Growing alone would keep the old record at the front.
    fs::resize_file(log, 0);
    fs::resize_file(log, 1 << 20);
    const DBParams params{Params(false)};
    // The child exits with 0 only if the key is gone, so both the loss and its message are
    // checked. The expected text is a regular expression, hence the escaped parentheses; 1048576
    // is the 1 << 20 set above.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            CDBWrapper db{params};
            std::_Exit(db.HasKey(Key{'d', 1}) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0),
        "Database log " + fs::PathToUtf8(log) +
            " holds nothing but zeros \\(1048576 bytes read\\): it has no record to recover, and the database drops "
            "it");
}

TEST_F(DBWrapperDiskTest, NamesWhatStandsInPlaceOfItsDirectory)
{
    fs::create_directories(m_dir.path());
    std::ofstream{m_dir.path() / "file"} << "x";
    struct Case {
        fs::path db_path;
        fs::path named;
    };
    // In the second case the path runs through a regular file. The message must name that file,
    // the component that blocks the way, and not the full path asked for.
    for (const Case& c : {Case{m_dir.path() / "file", m_dir.path() / "file"},
                          Case{m_dir.path() / "file" / "index", m_dir.path() / "file"}}) {
        SCOPED_TRACE(fs::PathToUtf8(c.db_path));
        DBParams params{Params(false)};
        params.db_path = c.db_path;
        EXPECT_EQ(OpenError<std::runtime_error>(params),
                  "Cannot create database directory " + fs::PathToUtf8(c.named) + ": Not a directory (20)");
    }
}

TEST(ObfuscationSerializationTest, RoundTripsAndRefusesOtherSizes)
{
    std::array<std::byte, 8> bytes;
    for (int i = 0; i < 8; ++i) bytes[i] = std::byte(0xa0 + i);
    const Obfuscation key{bytes};
    DataStream s;
    s << key;
    ASSERT_EQ(s.size(), 9U);
    EXPECT_EQ(s[0], std::byte{8});
    Obfuscation read;
    s >> read;
    EXPECT_EQ(read.HexKey(), "a0a1a2a3a4a5a6a7");
    DataStream bad;
    // Serialized as a length of 7 and seven bytes, eight in all. The stream holds enough bytes for
    // a key, so the refusal has to come from the length.
    bad << std::vector<uint8_t>(7, 1);
    try {
        bad >> read;
        FAIL();
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string{e.what()}.find("Obfuscation key size should be exactly 8 bytes long"), std::string::npos);
    }
}

TEST_F(DBWrapperDiskTest, LogsOpeningAndForwardsLevelDBLines)
{
    // The database is opened twice because the recovery line expected last comes from reopening
    // one that has a log to replay.
    const DBParams params{Params(false)};
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            LoggerInstance().SwitchOnCategory("leveldb");
            {
                CDBWrapper db{params};
                db.WriteValue(Key{'l', 1}, uint32_t{1});
            }
            CDBWrapper reopened{params};
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Opening LevelDB in .*Opened LevelDB successfully.*Using obfuscation key for .*index: 0000000000000000"
        ".*\\[leveldb\\].*Recover");
}

TEST(ObfuscationSerializationTest, XorUsesKeyBytesFromTheOffset)
{
    std::array<std::byte, 8> bytes;
    for (int i = 0; i < 8; ++i) bytes[i] = std::byte(1 << i);
    const Obfuscation key{bytes};
    // All zeros, so the XOR leaves the key bytes themselves. Each key byte has a single distinct
    // bit, which shows which one was used: data[i] gets key byte (3 + i) % 8, so data[4] gets byte
    // 7 and data[5] wraps to byte 0.
    std::array<std::byte, 10> data{};
    key.XorWithKey(data, 3);
    const int expected_bits[] = {3, 4, 5, 6, 7, 0, 1, 2, 3, 4};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(data[i], std::byte(1 << expected_bits[i])) << i;
}

namespace {

// Logv takes a va_list, which only a variadic function can build, so the tests need this step in
// between.
void LogThrough(leveldb::Logger& logger, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    logger.Logv(format, ap);
    va_end(ap);
}

} // namespace

TEST_F(DBWrapperDiskTest, LevelDBLinesAreFormattedTwiceOrCut)
{
    const fs::path log_path{m_dir.path() / "debug.log"};
    auto child = [&] {
        QDLog::Logger& logger = LoggerInstance();
        logger.m_print_to_file = true;
        logger.m_log_timestamps = false;
        logger.m_file_path = log_path;
        if (!logger.StartLogging()) std::_Exit(3);
        logger.SwitchOnCategory("leveldb");
        CQuendalLevelDBLogger forward;
        // The closing "<" shows that the line arrived whole; in the next call a ">" after 40000
        // letters must be lost.
        LogThrough(forward, "%s<", std::string(600, 'a').c_str());
        LogThrough(forward, "%s>", std::string(40000, 'b').c_str());
        std::ifstream in{log_path};
        std::string line;
        bool medium{false};
        bool cut{false};
        while (std::getline(in, line)) {
            if (line.find(std::string(600, 'a') + "<") != std::string::npos) medium = true;
            const size_t b = line.find("bbbb");
            // 29999 letters are what a buffer of 30000 bytes holds beside its terminating zero.
            // Ending in 'b' shows that the cut fell inside the run.
            if (b != std::string::npos && line.size() - b == 29999 && line.back() == 'b') cut = true;
        }
        std::_Exit(medium && cut ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DBWrapperDiskTest, DatabaseWithoutCurrentIsRefusedAsItIs)
{
    const fs::path current{m_path / "CURRENT"};
    const auto names{[&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(m_path)) found.push_back(fs::PathToUtf8(entry.path().filename()));
        // Directory iteration has no fixed order, so the names are sorted to make two listings
        // comparable.
        std::sort(found.begin(), found.end());
        return found;
    }};
    {
        CDBWrapper db{Params(true)};
        db.WriteValue(Key{'c', 1}, uint32_t{1});
    }
    fs::remove(current);
    const std::vector<std::string> before{names()};
    const std::string refused{OpenError<dbwrapper_error>(Params(true))};
    EXPECT_TRUE(refused.starts_with("Fatal LevelDB error: " + fs::PathToUtf8(current) +
                                    ": No such file, though the database holds "))
        << refused;
    // The refused open must neither create nor remove a file, so that what is left can still be
    // recovered.
    EXPECT_EQ(names(), before);

    // A check that follows links would call this name absent, as in the case above. The separate
    // message shows that the link itself is noticed, and it must still be there afterwards.
    fs::create_symlink(m_dir.path() / "nothing", current);
    EXPECT_EQ(OpenError<dbwrapper_error>(Params(true)),
              "Fatal LevelDB error: " + fs::PathToUtf8(current) + ": Is a link to nothing");
    EXPECT_TRUE(fs::is_symlink(current));

    // A wipe (a reindex) makes the database anew; so does a new database cut
    // off before its CURRENT, which holds nothing yet.
    { CDBWrapper db{Params(true, /*wipe=*/true)}; EXPECT_FALSE(db.HasKey(Key{'c', 1})); }
    fs::remove_all(m_path);
    fs::create_directories(m_path);
    // A manifest alone, without table or log files, doesn't count as data, so the open goes ahead
    // where the earlier one was refused.
    std::ofstream{m_path / "MANIFEST-000001"} << "cut";
    EXPECT_EQ(OpenError<dbwrapper_error>(Params(true)), "opened");
}
