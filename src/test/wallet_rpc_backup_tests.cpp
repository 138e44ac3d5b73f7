#include <wallet/rpc/wallet.h>

#include <common/args.h>
#include <rpc/protocol.h>
#include <tinyformat/tinyformat.h>
#include <test/util/legacy_wallet_file.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_rpc.h>
#include <util/fs.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cctype>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace wallet;

namespace {

using test::Err;

class WalletRpcBackupTest : public test::WalletRpcTest
{
protected:

    static std::set<uint256> ManagerIds(const CWallet& wallet)
    {
        MutexLockScope lock{wallet.cs_wallet};
        std::set<uint256> ids;
        for (const auto& [id, spkm] : wallet.m_spk_managers) ids.insert(id);
        return ids;
    }
    static fs::perms Permissions(const fs::path& path)
    {
        return fs::status(path).permissions() & fs::perms::all;
    }
};

} // namespace

TEST_F(WalletRpcBackupTest, ABackupRestoresToTheSameWalletAndADirectoryGetsTheWalletsName)
{
    test::CallWalletRpc("/", "createwallet", {"w"});
    const auto wallet{FindLoadedWallet(m_context, "w")};
    const fs::path file{m_dir.path() / "backup.dat"};
    EXPECT_TRUE(test::CallWalletRpc("/wallet/w", "backupwallet", {fs::PathToUtf8(file)}).is_null());
    EXPECT_EQ(Permissions(file), fs::perms::owner_read | fs::perms::owner_write);

    const fs::path directory{m_dir.path() / "backups"};
    fs::create_directories(directory);
    test::CallWalletRpc("/", "backupwallet", {fs::PathToUtf8(directory)});
    EXPECT_TRUE(fs::is_regular_file(directory / "w-backup.dat"));

    // The live wallet's own file is refused and the wallet goes on.
    const fs::path live{ResolveWalletDir() / "w" / "wallet.dat"};
    EXPECT_EQ(test::WalletRpcError("/", "backupwallet", {fs::PathToUtf8(live)}),
              Err(RPC_WALLET_ERROR, "Error: Wallet backup failed! Backup destination " + fs::PathToUtf8(live) +
                                        " is a file this node holds open (a wallet database, its journal or a lock "
                                        "file); it is left as it is"));
    EXPECT_EQ(test::CallWalletRpc("/", "getwalletinfo").find_member("walletname").get_str(), "w");
    EXPECT_EQ(test::WalletRpcError("/wallet/none", "backupwallet", {fs::PathToUtf8(m_dir.path() / "never.dat")}).first,
              RPC_WALLET_NOT_FOUND);
    EXPECT_FALSE(fs::exists(m_dir.path() / "never.dat"));

    for (const auto& [name, backup] : {std::pair{"r", file}, std::pair{"from_dir", directory / "w-backup.dat"}}) {
        EXPECT_EQ(test::CallWalletRpc("/", "restorewallet", {name, fs::PathToUtf8(backup)}).find_member("name").get_str(),
                  name);
        const auto restored{FindLoadedWallet(m_context, name)};
        ASSERT_TRUE(restored);
        EXPECT_EQ(ManagerIds(*restored), ManagerIds(*wallet));
        EXPECT_EQ(Permissions(ResolveWalletDir() / name / "wallet.dat"), fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_F(WalletRpcBackupTest, AFailedRestoreLeavesNothingBehind)
{
    test::CallWalletRpc("/", "createwallet", {"w"});
    const std::string backup{fs::PathToUtf8(m_dir.path() / "backup.dat")};
    test::CallWalletRpc("/", "backupwallet", {backup});

    EXPECT_EQ(test::WalletRpcError("/", "restorewallet", {"", backup}),
              Err(RPC_INVALID_PARAMETER, "Wallet name cannot be empty"));
    EXPECT_EQ(test::WalletRpcError("/", "restorewallet", {"x", fs::PathToUtf8(m_dir.path() / "missing.dat")}),
              Err(RPC_INVALID_PARAMETER, "Backup file does not exist"));
    EXPECT_FALSE(fs::exists(ResolveWalletDir() / "x"));
    const auto [exists_code, exists]{test::WalletRpcError("/", "restorewallet", {"w", backup})};
    EXPECT_EQ(exists_code, RPC_WALLET_ALREADY_EXISTS);
    EXPECT_TRUE(exists.starts_with("Failed to restore wallet. Database file exists in '" +
                                   fs::PathToUtf8(ResolveWalletDir() / "w")))
        << exists;

    const fs::path junk{m_dir.path() / "junk.dat"};
    std::ofstream{junk} << std::string(4096, 'x');
    const auto [junk_code, junk_error]{test::WalletRpcError("/", "restorewallet", {"a/b/c", fs::PathToUtf8(junk)})};
    EXPECT_EQ(junk_code, RPC_WALLET_NOT_FOUND) << junk_error;
    EXPECT_FALSE(fs::exists(ResolveWalletDir() / "a"));

    const fs::path legacy{m_dir.path() / "legacy.dat"};
    ASSERT_TRUE(test::WriteBytes(legacy, test::BuildLegacyFile(test::ItemsOf({{{1, 2}, {3, 4}}})).image));
    const auto [legacy_code, legacy_error]{test::WalletRpcError("/", "restorewallet", {"old", fs::PathToUtf8(legacy)})};
    EXPECT_EQ(legacy_code, RPC_WALLET_NOT_FOUND);
    EXPECT_TRUE(legacy_error.ends_with("please use the wallet migration tool (migratewallet RPC or the GUI option)."))
        << legacy_error;
    EXPECT_FALSE(fs::exists(ResolveWalletDir() / "old"));
    EXPECT_EQ(test::CallWalletRpc("/", "listwallets").serialize(), R"(["w"])");
}

namespace {

//! The names of the entries of dir.
std::set<std::string> EntriesOf(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator{dir}) names.insert(fs::PathToUtf8(entry.path().filename()));
    return names;
}

std::string Contents(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

//! The endpoint of the wallet name, every byte but letters and digits escaped.
std::string WalletUri(const std::string& name)
{
    std::string uri{"/wallet/"};
    for (const unsigned char c : name) {
        uri += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : strprintf("%%%02X", c);
    }
    return uri;
}

//! Runs in dir as the working directory, as a node started there would.
class WorkingDirectory
{
public:
    explicit WorkingDirectory(const fs::path& dir) : m_previous{fs::current_path()} { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(m_previous); }

private:
    fs::path m_previous;
};

} // namespace

// Destinations the library would read as something other than a file, or
// that a backup must not touch: the answer says what happened, and a
// refused backup leaves everything as it was.
TEST_F(WalletRpcBackupTest, DestinationsAreFilesAndARefusedBackupChangesNothing)
{
    test::CallWalletRpc("/", "createwallet", {"w"});
    const fs::path dir{m_dir.path() / "dest"};
    fs::create_directories(dir);
    const WorkingDirectory cwd{dir};
    // Names the library would take for an in-memory database or a URI are
    // plain file names in the working directory.
    for (const std::string name : {":memory:", "file:uri-backup.dat?mode=memory", "file:plain.dat"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(test::CallWalletRpc("/wallet/w", "backupwallet", {name}).is_null());
        EXPECT_TRUE(IsSQLiteFile(dir / name));
        EXPECT_EQ(Permissions(dir / name), fs::perms::owner_read | fs::perms::owner_write);
    }
    // An existing wallet file is replaced, and an empty file too.
    const fs::path empty{dir / "empty.dat"};
    std::ofstream{empty}.close();
    fs::permissions(empty, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    for (const fs::path& target : {dir / ":memory:", empty}) {
        EXPECT_TRUE(test::CallWalletRpc("/wallet/w", "backupwallet", {fs::PathToUtf8(target)}).is_null());
        EXPECT_TRUE(IsSQLiteFile(target));
        EXPECT_EQ(Permissions(target), fs::perms::owner_read | fs::perms::owner_write);
    }
    const std::set<std::string> made{EntriesOf(dir)};

    // A file that is not a wallet keeps its bytes and its mode.
    const fs::path notes{dir / "notes.txt"};
    std::ofstream{notes} << "not a wallet\n";
    const fs::perms notes_mode{fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read};
    fs::permissions(notes, notes_mode);
    const auto failed{[](const std::string& why) { return Err(RPC_WALLET_ERROR, "Error: Wallet backup failed! " + why); }};
    EXPECT_EQ(test::WalletRpcError("/wallet/w", "backupwallet", {fs::PathToUtf8(notes)}),
              failed("Backup destination " + fs::PathToUtf8(notes) + " is not a wallet file; it is left as it is"));
    EXPECT_EQ(Contents(notes), "not a wallet\n");
    EXPECT_EQ(Permissions(notes), notes_mode);
    // A device is no file to replace; nothing is left beside it.
    if (fs::exists("/dev/full")) {
        const std::set<std::string> devices{EntriesOf("/dev")};
        EXPECT_EQ(test::WalletRpcError("/wallet/w", "backupwallet", {"/dev/full"}),
                  failed("Backup destination /dev/full is a character device, not a regular file"));
        EXPECT_EQ(EntriesOf("/dev"), devices);
    }
    // The live file and a missing directory.
    const fs::path live{ResolveWalletDir() / "w" / "wallet.dat"};
    EXPECT_EQ(test::WalletRpcError("/wallet/w", "backupwallet", {fs::PathToUtf8(live)}),
              failed("Backup destination " + fs::PathToUtf8(live) + " is a file this node holds open (a wallet "
                     "database, its journal or a lock file); it is left as it is"));
    EXPECT_EQ(test::WalletRpcError("/wallet/w", "backupwallet", {fs::PathToUtf8(dir / "missing" / "b.dat")}),
              failed("Backup destination " + fs::PathToUtf8(dir / "missing" / "b.dat") +
                     " lies in a directory that cannot be used: No such file or directory"));
    std::set<std::string> expected{made};
    expected.insert("notes.txt");
    EXPECT_EQ(EntriesOf(dir), expected);
    EXPECT_EQ(test::CallWalletRpc("/wallet/w", "getwalletinfo").find_member("walletname").get_str(), "w");
}

// A disk that fills during the copy: the new file goes, an existing backup
// stays whole.
TEST_F(WalletRpcBackupTest, ABackupOnAFullDiskLeavesNothing)
{
    test::CallWalletRpc("/", "createwallet", {"w"});
    const fs::path dir{m_dir.path() / "full"};
    fs::create_directories(dir);
    const fs::path old_backup{dir / "old.dat"};
    test::CallWalletRpc("/wallet/w", "backupwallet", {fs::PathToUtf8(old_backup)});
    const std::string old_bytes{Contents(old_backup)};
    ASSERT_GT(old_bytes.size(), 8192u);

    // Writes past 4 KiB fail, as on a full disk (the signal would end us).
    const auto previous_handler{std::signal(SIGXFSZ, SIG_IGN)};
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small{previous};
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The database's own copy, which only reads the live file: the
    // best-block record the command writes first would meet the limit too.
    WalletDatabase& db{FindLoadedWallet(m_context, "w")->Database()};
    const util::Result<void> new_file{db.Backup(fs::PathToUtf8(dir / "new.dat"), {}, {})};
    const util::Result<void> over_old{db.Backup(fs::PathToUtf8(old_backup), {}, {})};
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);

    // Each names the file being written, with the library's reason.
    for (const auto& [done, dest] : {std::pair{&new_file, dir / "new.dat"}, std::pair{&over_old, old_backup}}) {
        EXPECT_FALSE(*done);
        const std::string why{util::ResultErrorText(*done).source_text};
        EXPECT_TRUE(why.starts_with("Cannot write the backup file " + fs::PathToUtf8(dest) + ".incomplete-backup-"))
            << why;
    }
    EXPECT_EQ(EntriesOf(dir), std::set<std::string>{"old.dat"});
    EXPECT_EQ(Contents(old_backup), old_bytes);
}

// Backups of several wallets into one directory each get a name of their
// own, which never leaves the directory, whatever the wallet's name; none
// replaces another wallet's, and each restores to its wallet.
TEST_F(WalletRpcBackupTest, BackupsIntoOneDirectoryAreNamedAfterTheirWallets)
{
    const std::string long_name(255, 'l');
    const std::string long_in_folder{"folder/" + std::string(250, 'f')};
    // Cut where a character, and where a "%2F", would be halved.
    std::string accented;
    for (int i{0}; i < 122; ++i) accented += "\xc3\xa9";
    std::string accented_cut;
    for (int i{0}; i < 113; ++i) accented_cut += "\xc3\xa9";
    const std::string slash_at_cut{std::string(225, 'a') + "/" + std::string(29, 'b')};
    const std::vector<std::pair<std::string, std::string>> names{
        {"", "wallet.dat"},
        {"wallet", "wallet-backup.dat"},
        {"till", "till-backup.dat"},
        {"sub/w", "sub%2Fw-backup.dat"},
        {"sub%2Fw", "sub%252Fw-backup.dat"},
        {"../up~", "..%2Fup%7E-backup.dat"},
        {long_name, ""},
        {long_name.substr(1), ""},
        {long_in_folder, ""},
        {accented + "x", accented_cut + "~70c38a65554df33b-backup.dat"},
        {slash_at_cut, std::string(225, 'a') + "~58935fa7ca0dbe25-backup.dat"},
        {"tr/", "tr%2F-backup.dat"},
        {"...", "...-backup.dat"},
        {"x-backup.dat", "x-backup.dat-backup.dat"},
    };
    const fs::path directory{m_dir.path() / "backups"};
    fs::create_directories(directory);
    std::set<std::string> files;
    for (const auto& [name, expected] : names) {
        SCOPED_TRACE(name);
        if (name.empty()) {
            // The unnamed wallet is the wallet.dat right in the wallet directory.
            test::CallWalletRpc("/", "createwallet", {"to_copy"});
            test::CallWalletRpc("/", "unloadwallet", {"to_copy"});
            fs::copy_file(ResolveWalletDir() / "to_copy" / "wallet.dat", ResolveWalletDir() / "wallet.dat");
            test::CallWalletRpc("/", "loadwallet", {""});
        } else {
            test::CallWalletRpc("/", "createwallet", {name});
        }
        const std::string endpoint{WalletUri(name)};
        // Twice: a backup of the same wallet replaces its older one.
        for (int i{0}; i < 2; ++i) {
            EXPECT_TRUE(test::CallWalletRpc(endpoint, "backupwallet", {fs::PathToUtf8(directory)}).is_null());
        }
        const std::set<std::string> now{EntriesOf(directory)};
        ASSERT_EQ(now.size(), files.size() + 1);
        std::string made;
        for (const std::string& file : now) {
            if (!files.contains(file)) made = file;
        }
        if (!expected.empty()) {
            EXPECT_EQ(made, expected);
        }
        EXPECT_LE(made.size(), 255u);
        EXPECT_TRUE(made.ends_with(".dat")) << made;
        files.insert(made);
        const auto restored{test::CallWalletRpc("/", "restorewallet", {"r" + std::to_string(files.size()),
                                                                         fs::PathToUtf8(directory / made)})};
        EXPECT_EQ(ManagerIds(*FindLoadedWallet(m_context, restored.find_member("name").get_str())),
                  ManagerIds(*FindLoadedWallet(m_context, name)));
    }
    EXPECT_EQ(EntriesOf(directory), files);

    // Another wallet's backup stays, with a message that says so; so does
    // an older backup of a wallet restored from it under another name.
    const fs::path theirs{directory / "till-backup.dat"};
    const std::string before{Contents(theirs)};
    EXPECT_EQ(test::WalletRpcError(WalletUri("sub/w"), "backupwallet", {fs::PathToUtf8(theirs)}),
              Err(RPC_WALLET_ERROR, "Error: Wallet backup failed! Backup destination " + fs::PathToUtf8(theirs) +
                                        " holds another wallet; it is left as it is"));
    EXPECT_EQ(Contents(theirs), before);
    EXPECT_TRUE(test::CallWalletRpc("/wallet/r3", "backupwallet", {fs::PathToUtf8(theirs)}).is_null());
}


// What stands at the destination decides: a database of another program,
// a legacy wallet and another wallet's backup, also behind a link or
// encrypted, stay, each with a message that says what it is; an empty
// database and the wallet's own older backup are replaced.
TEST_F(WalletRpcBackupTest, ABackupReplacesOnlyWhatHoldsNothingOfAnother)
{
    test::CallWalletRpc("/", "createwallet", {"w"});
    test::CallWalletRpc("/", "createwallet", {UniValue{"enc"}, UniValue{false}, UniValue{false}, UniValue{"pass"}});
    const fs::path dir{m_dir.path() / "dest"};
    fs::create_directories(dir);
    const auto sql{[](const fs::path& path, const char* statements) {
        sqlite3* db{nullptr};
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }};
    sql(dir / "places.sqlite", "CREATE TABLE bookmarks(url TEXT); INSERT INTO bookmarks VALUES('a');");
    sql(dir / "empty.sqlite", "PRAGMA user_version = 7;");
    ASSERT_TRUE(test::WriteBytes(dir / "legacy.dat", test::BuildLegacyFile(test::ItemsOf({{{1, 2}, {3, 4}}})).image));
    test::CallWalletRpc("/wallet/enc", "backupwallet", {fs::PathToUtf8(dir / "enc.dat")});
    fs::create_symlink(dir / "enc.dat", dir / "link.dat");
    const std::string refused{"Error: Wallet backup failed! Backup destination "};
    const struct {
        const char* wallet;
        const char* name;
        std::string error; // empty: replaced
    } rows[]{
        {"w", "places.sqlite", "places.sqlite is not a wallet file; it is left as it is"},
        {"w", "legacy.dat", "legacy.dat holds a legacy wallet; it is left as it is"},
        {"w", "enc.dat", "enc.dat holds another wallet; it is left as it is"},
        {"w", "link.dat", "enc.dat holds another wallet; it is left as it is"},
        {"w", "empty.sqlite", ""},
        {"enc", "link.dat", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path{dir / row.name};
        const std::string before{Contents(path)};
        if (row.error.empty()) {
            EXPECT_TRUE(test::CallWalletRpc(std::string{"/wallet/"} + row.wallet, "backupwallet",
                                            {fs::PathToUtf8(path)}).is_null());
            EXPECT_TRUE(Contents(path) != before);
        } else {
            EXPECT_EQ(test::WalletRpcError(std::string{"/wallet/"} + row.wallet, "backupwallet", {fs::PathToUtf8(path)}),
                      Err(RPC_WALLET_ERROR, refused + fs::PathToUtf8(dir) + "/" + row.error));
            EXPECT_TRUE(Contents(path) == before);
        }
    }
    EXPECT_TRUE(fs::is_symlink(dir / "link.dat"));
    EXPECT_EQ(EntriesOf(dir), (std::set<std::string>{"empty.sqlite", "enc.dat", "legacy.dat", "link.dat",
                                                     "places.sqlite"}));
}
