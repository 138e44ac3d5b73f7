/*
 * Checks the read-only reader of Berkeley DB wallet files against files whose contents are known
 * beforehand. Most tests have a builder lay out an image in memory, write it to a scratch
 * directory, open it and compare the entries with the source records as byte maps. The damage test
 * changes a good image in place, finding its targets through the page numbers the builder reports,
 * and expects one exact message for each change. Two tests read files made by other writers, the
 * Berkeley DB loader and a Python script, and are skipped where the needed tool is not installed.
 */
#include <wallet/migrate.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <test/util/args_test_util.h>
#include <test/util/legacy_wallet_file.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <sys/stat.h>

using namespace wallet;
using test::Bytes;
using test::LegacyFileLayout;
using test::LegacyFileOptions;
using test::LegacyItem;

namespace {

// A literal passed here becomes a std::string first, which ends at the first zero byte, so keys
// with an embedded zero have to be built byte by byte instead.
Bytes B(const std::string& s) { return {s.begin(), s.end()}; }

// Rereads the database's bytes as uint8_t so that the result compares directly with the maps the
// tests build. emplace keeps the value already present, so a key seen twice would not be
// overwritten here.
std::map<Bytes, Bytes> ToMap(const BerkeleyROData& entries)
{
    std::map<Bytes, Bytes> out;
    for (const auto& [k, v] : entries) {
        out.emplace(Bytes(reinterpret_cast<const uint8_t*>(k.data()), reinterpret_cast<const uint8_t*>(k.data()) + k.size()),
                    Bytes(reinterpret_cast<const uint8_t*>(v.data()), reinterpret_cast<const uint8_t*>(v.data()) + v.size()));
    }
    return out;
}

// Copies the bytes without consuming them, so a stream can go on being appended to after a check.
Bytes ToBytes(const DataStream& s)
{
    return Bytes(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data()) + s.size());
}

// gtest makes a new fixture object for each test, so each test starts with its own scratch
// directory. Within a test, repeated calls of Open overwrite the same wallet.dat.
class LegacyReaderTest : public ::testing::Test
{
protected:
    ScratchDirectory m_dir{"legacy_reader"};

    //! Opens image through the opener: the status and both message halves.
    std::pair<DatabaseStatus, bilingual_str> Open(const Bytes& image, std::unique_ptr<BerkeleyRODatabase>* out = nullptr)
    {
        const fs::path file{m_dir.path() / "wallet.dat"};
        EXPECT_TRUE(test::WriteBytes(file, image));
        DatabaseStatus status{DatabaseStatus::OK};
        bilingual_str error;
        auto db{OpenLegacyWallet(m_dir.path(), DatabaseOptions{}, status, error)};
        // Without out the database is destroyed on return, and only the status and the message
        // outlive the call.
        if (out) *out = std::move(db);
        return {status, error};
    }

    //! Many records, an empty value and one value over three overflow pages.
    static std::map<Bytes, Bytes> Records(uint32_t page_size)
    {
        std::map<Bytes, Bytes> records;
        // The first byte of a key is the length of the type string after it, as in real wallet
        // records: 4 for "name", 7 for "version", 3 for "key".
        for (int i = 0; i < 60; ++i) records[B("\x04name" + std::to_string(1000 + i))] = B("value-" + std::to_string(i));
        records[B("\x07version")] = {};
        // A page has 26 bytes of header, so this is two and a half pages of payload. With 512-byte
        // pages that is 486 * 5 / 2 = 1215 bytes, stored as 486 + 486 + 243.
        Bytes big((page_size - 26) * 5 / 2);
        // The pattern repeats after 256 bytes, which does not divide the payload of a page. Each
        // overflow page therefore starts at another point of it (3, 77 and 151), and pages joined
        // in the wrong order would not compare equal.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 3);
        records[B("\x03key")] = big;
        return records;
    }
};

} // namespace

TEST_F(LegacyReaderTest, ReadsBuiltFilesInBothByteOrdersAndEveryPageSize)
{
    // 512 and 65536 are the smallest and largest page sizes Berkeley DB allows. 65536 itself no
    // longer fits in 16 bits, which makes it the edge case for offset arithmetic.
    for (const uint32_t page_size : {512u, 4096u, 65536u}) {
        for (const bool big_endian : {false, true}) {
            SCOPED_TRACE(testing::Message() << page_size << (big_endian ? " big-endian" : " little-endian"));
            const auto records{Records(page_size)};
            const LegacyFileLayout file{test::BuildLegacyFile(
                test::ItemsOf(records),
                {.page_size = page_size, .big_endian = big_endian, .items_per_leaf = 6, .children_per_branch = 3})};
            // These two checks guard the test's own setup: 62 records are 124 items, which at six
            // to a leaf need at least 21 leaves, and at three children to a branch several
            // internal levels. With a flatter tree the test would pass without covering the
            // descent.
            ASSERT_GE(file.internal_pages.size(), 3u) << "a tree of more than two levels";
            ASSERT_EQ(file.overflow_pages.size(), 3u);
            std::unique_ptr<BerkeleyRODatabase> db;
            const auto [status, error] = Open(file.image, &db);
            ASSERT_EQ(status, DatabaseStatus::OK) << error.source_text;
            EXPECT_EQ(ToMap(db->Entries()), records);
            EXPECT_EQ(db->Format(), "bdb_ro");
        }
    }
}

TEST_F(LegacyReaderTest, AcceptsAPartialPageAfterTheLastOne)
{
    LegacyFileLayout file{test::BuildLegacyFile(test::ItemsOf({{B("k"), B("v")}}))};
    // 100 bytes are less than the smallest page, so the file no longer ends on a page boundary
    // while its last page number stays true. Cutting off a whole page is refused instead, as the
    // damage cases show.
    file.image.resize(file.image.size() + 100);
    EXPECT_EQ(Open(file.image).first, DatabaseStatus::OK);
}

// A deleted item does not count in the key/value alternation, and a key met
// twice keeps the value read first (the walk takes the last child first).
TEST_F(LegacyReaderTest, DeletedItemsAndRepeatedKeys)
{
    // At four items to a leaf, the first leaf holds one live pair between two deleted items. If
    // deleted items counted, "gone" would pair with "key" and "value" with "gone2". The other two
    // leaves both hold "twice"; the last one is read first, so "right" stays.
    const std::vector<LegacyItem> items{{B("gone"), true}, {B("key")}, {B("value")}, {B("gone2"), true},
                                        {B("twice")}, {B("left")}, {B("a")}, {B("1")},
                                        {B("twice")}, {B("right")}, {B("b")}, {B("2")}};
    const LegacyFileLayout file{test::BuildLegacyFile(items, {.items_per_leaf = 4})};
    // The two "twice" items must sit on different leaves, or the order of the walk would not
    // decide which value is kept.
    ASSERT_EQ(file.leaf_pages.size(), 3u);
    std::unique_ptr<BerkeleyRODatabase> db;
    ASSERT_EQ(Open(file.image, &db).first, DatabaseStatus::OK);
    const std::map<Bytes, Bytes> expected{{B("key"), B("value")}, {B("twice"), B("right")}, {B("a"), B("1")}, {B("b"), B("2")}};
    EXPECT_EQ(ToMap(db->Entries()), expected);
}

TEST_F(LegacyReaderTest, BatchesReadOnlyAndCursorsAppend)
{
    // The literals are split because a hex escape takes every hex digit that follows: "\x01a"
    // would be the single byte 0x1a.
    const std::map<Bytes, Bytes> records{{B("\x01" "a"), B("1")}, {B("\x01" "b"), B("2")}, {B("\x02" "c"), B("3")},
                                         {B("\x01"), B("0")}};
    std::unique_ptr<BerkeleyRODatabase> db;
    ASSERT_EQ(Open(test::BuildLegacyFile(test::ItemsOf(records)).image, &db).first, DatabaseStatus::OK);
    auto batch{db->NewBatch()};
    DataStream value;
    EXPECT_TRUE(batch->ReadKey(DataStream{B("\x01" "b")}, value));
    EXPECT_EQ(ToBytes(value), B("2"));
    EXPECT_FALSE(batch->ReadKey(DataStream{B("\x01" "z")}, value));
    EXPECT_TRUE(batch->KeyExists(DataStream{B("\x02" "c")}));
    // A write reports success yet stores nothing, as the next check shows, whereas deletes and
    // transactions report failure.
    EXPECT_TRUE(batch->WriteKey(DataStream{B("new")}, DataStream{B("x")}));
    EXPECT_FALSE(batch->KeyExists(DataStream{B("new")}));
    EXPECT_FALSE(batch->DeleteKey(DataStream{B("\x02" "c")}));
    EXPECT_FALSE(batch->DeletePrefix(std::as_bytes(std::span{"\x01", 1})));
    EXPECT_FALSE(batch->TxnBegin());
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_FALSE(batch->TxnAbort());

    const Bytes prefix{B("\x01")};
    auto cursor{batch->GetPrefixCursor(std::as_bytes(std::span{prefix}))};
    // Both streams start with a marker byte, so a cursor that replaced their contents instead of
    // appending would lose it.
    DataStream keys{B(">")};
    DataStream values{B(">")};
    int n{0};
    while (cursor->Next(keys, values) == DatabaseCursor::Status::HAS_RECORD) ++n;
    EXPECT_EQ(n, 3);
    // Records come in byte order, the bare prefix first because it is the shortest: ">" then 01,
    // 01 'a', 01 'b'. The call that ended the loop must have added nothing.
    EXPECT_EQ(ToBytes(keys), B(">\x01\x01" "a\x01" "b"));
    EXPECT_EQ(ToBytes(values), B(">012"));
    EXPECT_EQ(cursor->Next(keys, values), DatabaseCursor::Status::AT_END);
    auto all{batch->GetNewCursor()};
    n = 0;
    while (all->Next(keys, values) == DatabaseCursor::Status::HAS_RECORD) ++n;
    EXPECT_EQ(n, 4);
}

TEST_F(LegacyReaderTest, BackupCopiesOwnerOnlyAndRefusesTheSource)
{
    std::unique_ptr<BerkeleyRODatabase> db;
    const LegacyFileLayout file{test::BuildLegacyFile(test::ItemsOf({{B("k"), B("v")}}))};
    ASSERT_EQ(Open(file.image, &db).first, DatabaseStatus::OK);
    // With an empty mask the mode found below is the one Backup asked for, not one the environment
    // narrowed. The mask belongs to the whole process, so it is restored before any check can
    // leave the test.
    const mode_t old_mask{umask(0)};
    fs::create_directories(m_dir.path() / "to");
    const bool to_dir{db->Backup(fs::PathToUtf8(m_dir.path() / "to"))};
    const bool to_file{db->Backup(fs::PathToUtf8(m_dir.path() / "copy.dat"))};
    umask(old_mask);
    EXPECT_TRUE(to_dir);
    EXPECT_TRUE(to_file);
    // A directory as destination receives the source's file name, while any other path is taken as
    // the name of the copy.
    for (const char* name : {"to/wallet.dat", "copy.dat"}) {
        struct stat st{};
        ASSERT_EQ(stat((m_dir.path() / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        BerkeleyRODatabase copy{m_dir.path() / name};
        EXPECT_EQ(copy.Entries().size(), 1u);
    }
    // The source is refused both by its own path and through its directory, where the copy would
    // land on the same wallet.dat.
    EXPECT_FALSE(db->Backup(db->DataFilePath()));
    EXPECT_FALSE(db->Backup(fs::PathToUtf8(m_dir.path())));
}

namespace {

// One way to break a good file. The text is both the exact error expected and the label in a
// failure trace, so changing a reader message means changing it here too.
struct Damage {
    const char* what;
    std::function<void(LegacyFileLayout&)> apply;
};

// Returns the offset in the image of the item a slot points to. The 16-bit slots follow the
// 26-byte page header and count from the start of the page: slot 1 is read at page + 28, and a
// value of 400 there means page + 400. Callers add 2 for the item's type byte, 3 for the data of a
// leaf item and 4 for the child page number of an internal item.
size_t SlotItem(const LegacyFileLayout& f, uint32_t page, size_t slot)
{
    return f.PageOffset(page) + f.Get16(f.PageOffset(page) + 26 + 2 * slot);
}

} // namespace

// Every damaged structure rejects the whole file with its own reason; the
// last group are loops and lengths that would otherwise walk without end or
// read outside a page.
TEST_F(LegacyReaderTest, RejectsDamagedFiles)
{
    // The cases rely on this shape: the large value gives three overflow pages to relink, and the
    // many items give a root with at least two slots.
    std::map<Bytes, Bytes> records{Records(512)};
    // The numbers sit just past a limit. In a 512-byte page, position 10 lies in the header, 27
    // lies among the root's slots, and 511 leaves one byte where a two-byte length must fit. An
    // overflow length of 500 exceeds the 486 bytes of payload, and 0xfff0 entries would need a
    // slot array far longer than the page.
    const Damage cases[]{
        {"Meta page number mismatch", [](auto& f) { f.Put32(8, 7); }},
        {"Not a BDB file", [](auto& f) { f.Put32(12, 0x12345678); }},
        {"Unsupported BDB data file version number", [](auto& f) { f.Put32(16, 8); }},
        {"Bad page size", [](auto& f) { f.Put32(20, 1000); }},
        {"Bad page size", [](auto& f) { f.Put32(20, 131072); }},
        {"Unexpected page type, should be 9 (BTree Metadata)", [](auto& f) { f.image[25] = 5; }},
        {"Unexpected database flags, should only be 0x20 (subdatabases)", [](auto& f) { f.Put32(48, 0x21); }},
        {"Last page number could not fit in file", [](auto& f) { f.image.erase(f.image.end() - f.page_size, f.image.end()); }},
        {"BDB builtin encryption is not supported", [](auto& f) { f.image[24] = 1; }},
        {"BDB builtin encryption is not supported", [](auto& f) { f.image[f.PageOffset(f.sub_meta_page) + 24] = 1; }},
        {"LSNs are not reset, this database is not completely flushed. Please reopen then close the database with a "
         "version that has BDB support",
         [](auto& f) { f.Put32(f.image.size() - f.page_size + 4, 2); }},
        {"Unexpected outer database root page type", [](auto& f) { f.image[f.PageOffset(1) + 25] = 3; }},
        {"Unexpected number of entries in outer database root page", [](auto& f) { f.Put16(f.PageOffset(1) + 20, 4); }},
        {"Subdatabase has an unexpected name", [](auto& f) { f.image[SlotItem(f, 1, 0) + 3] = 'x'; }},
        {"Subdatabase page number has unexpected length", [](auto& f) { f.Put16(SlotItem(f, 1, 1), 3); }},
        {"Page number is greater than database last page", [](auto& f) { f.image[SlotItem(f, 1, 1) + 3] = 0x7f; }},
        {"Meta page number mismatch", [](auto& f) { f.Put32(f.PageOffset(f.sub_meta_page) + 8, 9); }},
        {"Unexpected page size", [](auto& f) { f.Put32(f.PageOffset(f.sub_meta_page) + 20, 1024); }},
        {"Subdatabase last page is greater than database last page",
         [](auto& f) { f.Put32(f.PageOffset(f.sub_meta_page) + 32, f.Get32(32) + 1); }},
        {"Page number mismatch", [](auto& f) { f.Put32(f.PageOffset(f.root_page) + 8, 1); }},
        {"Bad btree level", [](auto& f) { f.image[f.PageOffset(f.leaf_pages[0]) + 24] = 0; }},
        {"Bad btree level", [](auto& f) { f.image[f.PageOffset(f.overflow_pages[1]) + 24] = 1; }},
        {"Unexpected page type", [](auto& f) { f.image[f.PageOffset(f.root_page) + 25] = 4; }},
        {"Records page has odd number of records",
         [](auto& f) { f.Put16(f.PageOffset(f.leaf_pages[0]) + 20, f.Get16(f.PageOffset(f.leaf_pages[0]) + 20) - 1); }},
        {"Data record position not in page", [](auto& f) { f.Put16(f.PageOffset(f.leaf_pages[0]) + 26, 10); }},
        {"Internal record position not in page", [](auto& f) { f.Put16(f.PageOffset(f.root_page) + 26, 27); }},
        {"Unknown record type in records page", [](auto& f) { f.image[SlotItem(f, f.leaf_pages[0], 0) + 2] = 2; }},
        {"Unknown record type in internal page", [](auto& f) { f.image[SlotItem(f, f.root_page, 0) + 2] = 3; }},
        {"Bad overflow record page type",
         [](auto& f) {
             // Both bytes change together. Level 1 alone is refused as "Bad btree level", as a
             // case above shows; with type 5 the page looks like an ordinary leaf, and only the
             // overflow chain can object to it.
             f.image[f.PageOffset(f.overflow_pages[1]) + 24] = 1;
             f.image[f.PageOffset(f.overflow_pages[1]) + 25] = 5;
         }},
        // Loops, out-of-file page numbers and lengths past their page.
        {"Page is referenced more than once", [](auto& f) { f.Put32(SlotItem(f, f.root_page, 1) + 4, f.root_page); }},
        {"Page is referenced more than once",
         [](auto& f) { f.Put32(f.PageOffset(f.overflow_pages[2]) + 16, f.overflow_pages[0]); }},
        {"Page is referenced more than once", [](auto& f) { f.Put32(f.PageOffset(f.sub_meta_page) + 88, 1); }},
        {"Page number is greater than database last page",
         [](auto& f) { f.Put32(SlotItem(f, f.root_page, 0) + 4, f.Get32(32) + 1); }},
        {"Page number is greater than database last page",
         [](auto& f) { f.Put32(f.PageOffset(f.overflow_pages[0]) + 16, 0xffffffff); }},
        {"Record length exceeds page", [](auto& f) { f.Put16(SlotItem(f, f.leaf_pages[0], 0), 0xffff); }},
        {"Record length exceeds page", [](auto& f) { f.Put16(SlotItem(f, f.root_page, 1), 600); }},
        {"Overflow record length exceeds page", [](auto& f) { f.Put16(f.PageOffset(f.overflow_pages[0]) + 22, 500); }},
        {"Data record position not in page", [](auto& f) { f.Put16(f.PageOffset(f.leaf_pages[0]) + 20, 0xfff0); }},
        {"Data record position not in page", [](auto& f) { f.Put16(f.PageOffset(f.leaf_pages[0]) + 26, 511); }},
    };
    for (const bool big_endian : {false, true}) {
        for (const Damage& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (big_endian ? " (big-endian)" : ""));
            // Each case needs an image of its own, since the damage is applied in place and would
            // otherwise carry over into the next one.
            LegacyFileLayout file{test::BuildLegacyFile(
                test::ItemsOf(records), {.page_size = 512, .big_endian = big_endian, .items_per_leaf = 4, .children_per_branch = 4})};
            // Opening the undamaged image first proves that the failure below comes from the
            // damage and not from the builder.
            ASSERT_EQ(Open(file.image).first, DatabaseStatus::OK);
            c.apply(file);
            const auto [status, error] = Open(file.image);
            EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
            EXPECT_EQ(error.source_text, c.what);
            EXPECT_EQ(error.localized_text, c.what);
        }
    }
}

TEST_F(LegacyReaderTest, MissingFileFailsToLoad)
{
    DatabaseStatus status{DatabaseStatus::OK};
    // Both halves start with different texts, so the checks below also show that the failed open
    // replaced each of them rather than leaving an old message.
    bilingual_str error{"old", "alt"};
    EXPECT_EQ(OpenLegacyWallet(m_dir.path() / "none", DatabaseOptions{}, status, error), nullptr);
    EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
    EXPECT_EQ(error.source_text, "BerkeleyRODatabase: Failed to open database file");
    EXPECT_EQ(error.localized_text, error.source_text);
}

// Files written by Berkeley DB's own loader, as an independent check of the
// reader: small and large pages, overflow values and a multi-level tree.
TEST_F(LegacyReaderTest, ReadsFilesWrittenByBerkeleyDBsLoader)
{
    // The shell's exit status tells whether the tool is present; a machine without it skips the
    // test instead of failing it.
    if (std::system("command -v db5.3_load > /dev/null 2>&1") != 0) GTEST_SKIP() << "db5.3_load is not installed";
    for (const int page_size : {512, 4096}) {
        SCOPED_TRACE(page_size);
        std::map<Bytes, Bytes> records;
        for (int i = 0; i < 400; ++i) {
            Bytes key{B("\x03key")};
            // The index takes two bytes, high byte first, because 400 keys do not fit in one: 300
            // becomes 0x01 0x2c. Without the high byte, keys 44 and 300 would be the same record.
            key.push_back(static_cast<uint8_t>(i >> 8));
            key.push_back(static_cast<uint8_t>(i));
            // Eight records (7, 57, up to 357) get 3000 bytes, more than a 512-byte page holds and
            // more than half of a 4096-byte one. The others get 1 to 40 bytes.
            records[key] = Bytes(i % 50 == 7 ? 3000 : 1 + i % 40, static_cast<uint8_t>(i));
        }
        records[B("\x07version")] = {};
        const fs::path file{m_dir.path() / ("bdb" + std::to_string(page_size) + ".dat")};
        ASSERT_TRUE(test::WriteWithBerkeleyDBLoader(records, file, page_size));
        BerkeleyRODatabase db{file};
        EXPECT_EQ(ToMap(db.Entries()), records);
    }
}

// The functional tests' writer of legacy files (in Python) makes files
// this reader takes, in both byte orders.
TEST_F(LegacyReaderTest, ReadsFilesOfTheFunctionalTestWriter)
{
    const fs::path script{fs::path{QUENDAL_TEST_DATA_DIR} / ".." / ".." / ".." / "test" / "functional" / "test_framework" /
                          "legacy_wallet.py"};
    if (std::system("command -v python3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    std::map<Bytes, Bytes> expected;
    // The script is given only a path and a byte order, so it makes its records itself. The keys,
    // lengths and fill bytes here have to match it, and a change on one side needs the same change
    // on the other.
    for (int i = 0; i < 80; ++i) {
        char key[24];
        std::snprintf(key, sizeof(key), "\x04name%03d", i);
        // The length runs from 0 to 29, so records 0, 30 and 60 have empty values.
        expected[B(key)] = Bytes(static_cast<size_t>(i % 30), static_cast<uint8_t>(i));
    }
    Bytes big(1200);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 7 + 3) % 256);
    expected[B("\x03key")] = big;
    // The leading space makes "be" a separate argument of the command line; the empty string adds
    // no argument.
    for (const char* order : {"", " be"}) {
        const fs::path out{m_dir.path() / "py.dat"};
        ASSERT_EQ(std::system(("python3 '" + script.string() + "' '" + out.string() + "'" + order).c_str()), 0);
        BerkeleyRODatabase db{out};
        EXPECT_EQ(ToMap(db.Entries()), expected) << order;
    }
}
