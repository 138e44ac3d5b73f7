/*
 * Exercises how wallet files on disk are recognised, opened and listed, using real files written
 * to a scratch directory. Small helpers create legacy and SQLite wallets, and the tests then ask
 * the database functions what they see. The selected network is shared global state: an SQLite
 * wallet belongs to the network active when it was written, so tests switch networks to produce
 * files that must be rejected. Opening goes through one wrapper that also checks that status,
 * error text and returned database agree.
 */
#include <wallet/db.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <test/util/args_test_util.h>
#include <test/util/legacy_wallet_file.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace wallet;

namespace {

class WalletDatabaseFilesTest : public ::testing::Test
{
protected:
    ScratchDirectory m_dir{"wallet_db"};

    // Runs before each test, so a test that ends with another network selected does not affect the
    // next one.
    void SetUp() override { SelectChainParams(ChainKind::REGTEST); }

    //! A legacy wallet file of size bytes (at least 4096) at path.
    static void WriteLegacy(const fs::path& path, size_t size = 0)
    {
        // The file holds a single record, key "k" with value "v". A size of 0 keeps its natural
        // length.
        test::LegacyFileLayout file{test::BuildLegacyFile(test::ItemsOf({{{'k'}, {'v'}}}))};
        if (size) file.image.resize(size);
        fs::create_directories(path.parent_path());
        // A failed ASSERT leaves only this helper; the calling test goes on with the file missing.
        ASSERT_TRUE(test::WriteBytes(path, file.image));
    }

    //! An SQLite wallet of the selected network in directory dir.
    static void WriteSQLite(const fs::path& dir)
    {
        // Default options neither demand nor forbid an existing wallet, so a directory that does
        // not exist yet is created along with its file.
        DatabaseStatus status;
        bilingual_str error;
        ASSERT_TRUE(OpenSQLiteWallet(dir, {}, status, error)) << error.source_text;
    }

    // Builds a zeroed file image with the four magic bytes at offset 12, lowest byte first:
    // 0x00053162 is stored as 62 31 05 00. An image under 16 bytes has no room for them and stays
    // all zero.
    static test::Bytes Header(uint32_t magic_le, size_t size)
    {
        test::Bytes b(size, 0);
        if (size >= 16) {
            for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(magic_le >> (8 * i));
        }
        return b;
    }

    std::pair<DatabaseStatus, std::string> Make(const fs::path& path, DatabaseOptions options)
    {
        // Starting from OK means a failure that forgets to set the status is caught below, as a
        // null database would then come with OK.
        DatabaseStatus status{DatabaseStatus::OK};
        bilingual_str error;
        auto db{MakeDatabase(path, options, status, error)};
        EXPECT_EQ(error.source_text, error.localized_text);
        // A database must be returned exactly when the status is OK, for every case that passes
        // through here.
        EXPECT_EQ(db != nullptr, status == DatabaseStatus::OK);
        return {status, error.source_text};
    }
};

} // namespace

TEST_F(WalletDatabaseFilesTest, RecognisesFilesBySizeAndMagic)
{
    const fs::path f{m_dir.path() / "f"};
    struct Case {
        test::Bytes bytes;
        bool bdb;
    } cases[]{
        {Header(0x00053162, 4096), true}, {Header(0x62310500, 4096), true}, {Header(0x00053162, 4095), false},
        {Header(0x00053163, 4096), false}, {Header(0x00053162, 8000), true},
    };
    // The magic counts in either byte order, but one value off is refused. 4096 bytes is the
    // minimum, so 4095 fails, while 8000 passes although it is no multiple of 4096.
    for (const Case& c : cases) {
        ASSERT_TRUE(test::WriteBytes(f, c.bytes));
        EXPECT_EQ(IsBDBFile(f), c.bdb) << c.bytes.size();
    }
    // A missing file is simply not a match; it must not raise an error.
    EXPECT_FALSE(IsBDBFile(m_dir.path() / "none"));

    WriteSQLite(m_dir.path() / "s");
    const fs::path sqlite{m_dir.path() / "s" / "wallet.dat"};
    EXPECT_TRUE(IsSQLiteFile(sqlite));
    std::ifstream in{sqlite, std::ios::binary};
    test::Bytes image{std::istreambuf_iterator<char>{in}, {}};
    ASSERT_GE(image.size(), 512u);
    // Cutting a real wallet at 511 and 512 bytes pins the minimum size. Recognition looks at the
    // start of the file, so the 512-byte stub passes even though the rest of the database is gone.
    for (const size_t size : {511u, 512u}) {
        ASSERT_TRUE(test::WriteBytes(f, test::Bytes(image.begin(), image.begin() + size)));
        EXPECT_EQ(IsSQLiteFile(f), size == 512) << size;
    }
    // The file has not changed, only the network, so a wallet made for regtest must stop being
    // recognised on main.
    SelectChainParams(ChainKind::MAIN);
    EXPECT_FALSE(IsSQLiteFile(sqlite));
}

TEST_F(WalletDatabaseFilesTest, MakeDatabaseChecksInOrder)
{
    const fs::path legacy{m_dir.path() / "legacy"};
    WriteLegacy(legacy / "wallet.dat");
    const fs::path sqlite{m_dir.path() / "sqlite"};
    WriteSQLite(sqlite);
    const fs::path legacy_file{m_dir.path() / "file.dat"};
    WriteLegacy(legacy_file);
    const fs::path other_net{m_dir.path() / "other"};
    // The network is switched only while this wallet is written. Without switching back, the
    // regtest wallet above would be the foreign one in the table.
    SelectChainParams(ChainKind::MAIN);
    WriteSQLite(other_net);
    SelectChainParams(ChainKind::REGTEST);
    const fs::path junk{m_dir.path() / "junk"};
    // An existing but empty directory: the path is there, yet it holds no wallet data.
    fs::create_directories(junk);
    const fs::path absent{m_dir.path() / "absent"};

    const auto P = [](const fs::path& p) { return fs::PathToUtf8(p); };
    // The four sets leave all else at defaults. In particular legacy_only does not set must_exist,
    // which lets a missing path get as far as the legacy reader.
    DatabaseOptions load, create, legacy_only, sqlite_only;
    load.must_exist = true;
    create.must_create = true;
    legacy_only.wanted_kind = DatabaseKind::LEGACY_READ_ONLY;
    sqlite_only.wanted_kind = DatabaseKind::SQLITE_FILE;
    // The expected status shows which check wins. A legacy wallet with must_create gives
    // ALREADY_PRESENT and not LEGACY_UNSUPPORTED, so the existence check comes before the kind
    // check. A legacy wallet opens only when that kind is asked for by name.
    struct Case {
        fs::path path;
        DatabaseOptions options;
        DatabaseStatus status;
        std::string error;
    } cases[]{
        {absent, load, DatabaseStatus::NOT_PRESENT, "Failed to load database path '" + P(absent) + "'. Path does not exist."},
        {junk, load, DatabaseStatus::BAD_FORMAT, "Failed to load database path '" + P(junk) + "'. Data is not in recognized format."},
        {other_net, load, DatabaseStatus::BAD_FORMAT,
         "Failed to load database path '" + P(other_net) + "'. Data is not in recognized format."},
        {legacy, create, DatabaseStatus::ALREADY_PRESENT,
         "Failed to create database path '" + P(legacy) + "'. Database already exists."},
        {sqlite, create, DatabaseStatus::ALREADY_PRESENT,
         "Failed to create database path '" + P(sqlite) + "'. Database already exists."},
        {legacy, load, DatabaseStatus::LEGACY_UNSUPPORTED,
         "Failed to open database path '" + P(legacy) + "'. The wallet appears to be a Legacy wallet, please use the wallet "
                                                       "migration tool (migratewallet RPC or the GUI option)."},
        {legacy_file, sqlite_only, DatabaseStatus::LEGACY_UNSUPPORTED,
         "Failed to open database path '" + P(legacy_file) + "'. The wallet appears to be a Legacy wallet, please use the wallet "
                                                            "migration tool (migratewallet RPC or the GUI option)."},
        {sqlite, legacy_only, DatabaseStatus::BAD_FORMAT, "Failed to load database path '" + P(sqlite) + "'. Data is not in required format."},
        {legacy, legacy_only, DatabaseStatus::OK, ""},
        {legacy_file, legacy_only, DatabaseStatus::OK, ""},
        {sqlite, load, DatabaseStatus::OK, ""},
        {absent, legacy_only, DatabaseStatus::LOAD_FAILED, "BerkeleyRODatabase: Failed to open database file"},
    };
    // The cases share their files, so a refused open must leave its path untouched: junk has to be
    // still empty for the creation after this loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto [status, error] = Make(c.path, c.options);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(error, c.error);
    }
    // Something unrecognisable that may be created becomes a new SQLite file.
    EXPECT_EQ(Make(junk, {}).first, DatabaseStatus::OK);
    // The new file must land inside the directory under the standard name, marked for the current
    // network.
    EXPECT_TRUE(IsSQLiteFile(junk / "wallet.dat"));
}

TEST_F(WalletDatabaseFilesTest, ListsWalletsOfBothKinds)
{
    const fs::path root{m_dir.path() / "wallets"};
    WriteSQLite(root);                               // top-level wallet.dat: the unnamed wallet
    // The directory a holds no wallet itself, so finding a/b proves the search goes on below such
    // directories.
    WriteSQLite(root / "a" / "b");                   // nested two levels
    WriteLegacy(root / "old" / "wallet.dat");        // legacy directory
    WriteLegacy(root / "plain.dat");                 // top-level legacy file
    WriteLegacy(root / "skip.bak");                  // backups are not wallets
    WriteLegacy(root / "a" / "deep.dat");            // legacy files only count at the top
    fs::copy_file(root / "a" / "b" / "wallet.dat", root / "other.sqlite"); // top-level SQLite file of another name
    fs::create_directories(root / "empty");
    fs::create_directories(m_dir.path() / "outside" / "x");
    WriteSQLite(m_dir.path() / "outside" / "x");
    // If links were followed, the wallet behind this one would be listed as link/x.
    fs::create_directory_symlink(m_dir.path() / "outside", root / "link");

    auto found{ListDatabases(root)};
    // Directory iteration has no fixed order, so the list is sorted before comparing. The empty
    // path of the unnamed wallet comes first.
    std::sort(found.begin(), found.end());
    const std::vector<std::pair<fs::path, std::string>> expected{
        {fs::path{}, "sqlite"}, {fs::path{"a"} / "b", "sqlite"}, {fs::path{"old"}, "bdb"}, {fs::path{"plain.dat"}, "bdb"}};
    // The comparison is exact, so it also proves what is left out: skip.bak, a/deep.dat,
    // other.sqlite, the empty directory and link/x. Paths are relative to root.
    EXPECT_EQ(found, expected);
}

TEST_F(WalletDatabaseFilesTest, DataFilePathsAndOptions)
{
    WriteLegacy(m_dir.path() / "file.dat");
    // An existing file is returned as it is. A directory, or a path that does not exist, gets
    // wallet.dat appended, whether or not that file is there.
    EXPECT_EQ(LegacyDataFilePath(m_dir.path() / "file.dat"), m_dir.path() / "file.dat");
    EXPECT_EQ(LegacyDataFilePath(m_dir.path()), m_dir.path() / "wallet.dat");
    EXPECT_EQ(LegacyDataFilePath(m_dir.path() / "none"), m_dir.path() / "none" / "wallet.dat");
    // The SQLite variant appends wallet.dat even when the path names an existing file, unlike the
    // legacy one.
    EXPECT_EQ(SQLiteDataFilePath(m_dir.path() / "file.dat"), m_dir.path() / "file.dat" / "wallet.dat");

    for (const auto& [words, expected] : {std::pair{std::vector<std::string>{}, false},
                                          std::pair{std::vector<std::string>{"-unsafesqlitesync"}, true},
                                          std::pair{std::vector<std::string>{"-nounsafesqlitesync"}, false}}) {
        // A fresh parser for each round keeps one round's option from leaking into the next.
        ArgsManager args;
        args.AddArg("-unsafesqlitesync", "", ArgsManager::ANY_VALUE, OptionsCategory::WALLET_TESTING);
        // An empty string means the words parsed without error. The "no" prefix negates the
        // option, so -nounsafesqlitesync gives false.
        ASSERT_EQ(ParseWords(args, words), "");
        DatabaseOptions options;
        ApplyDatabaseArgs(args, options);
        // The first round passes no option at all and shows that the default of false is kept.
        EXPECT_EQ(options.skip_disk_sync, expected);
    }
    const DatabaseOptions defaults;
    EXPECT_TRUE(defaults.check_integrity);
    // wanted_kind is tested for being set, not for its value: by default no particular kind is
    // asked for.
    EXPECT_FALSE(defaults.must_exist || defaults.must_create || defaults.skip_disk_sync || defaults.wanted_kind);
}
