/*
 * Restores wallets from backup files and checks what each outcome leaves in the wallet directory.
 * The usual path creates a wallet, copies its file out as a backup, unloads it and restores the
 * copy under another name; files of junk, or simply large ones, stand in for backups where the
 * restore has to fail. The result, status, error and warnings of a restore travel together in one
 * outcome. The rule behind most tests is that a restore either completes or takes back just what
 * it made itself, leaving alone whatever was there before.
 */
#include <wallet/walletload.h>

#include <common/args.h>
#include <interfaces/wallet.h>
#include <primitives/transaction.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/test_node.h>
#include <test/util/wallet_loading.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wallet;

namespace {

using Outcome = test::WalletOutcome;

// The mask keeps the nine read, write and execute bits and drops set-id and sticky bits, so modes
// can be compared exactly.
fs::perms ModeOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

//! SQLite's own verdict on a file: "ok" when sound.
std::string IntegrityCheck(const fs::path& path)
{
    // The verdict stays empty if the file cannot be opened or the check cannot run, so such a
    // failure never reads as "ok". Finalizing a null statement and closing a null handle do
    // nothing, so the clean-up needs no conditions.
    sqlite3* db{nullptr};
    std::string verdict;
    // Read-only, so that the check neither changes the file nor creates a missing one.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt{nullptr};
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            // The text belongs to the statement and is gone once that is finalized, so it is
            // copied into the string first.
            verdict = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return verdict;
}

class WalletRestoreTest : public test::WalletContextTest
{
protected:
    WalletRestoreTest() : WalletContextTest{"wallet_restore"} {}

    ScratchDirectory m_backups{"wallet_restore_backups"};

    // Returns null after a recorded failure: a fatal assertion cannot be used in a function that
    // returns a value, so a caller that needs the wallet checks it.
    std::shared_ptr<CWallet> MakeWallet(const std::string& name)
    {
        Outcome out{Create(name)};
        EXPECT_TRUE(out.wallet) << out.error.source_text;
        return out.wallet;
    }
    // Passes no load-on-startup value. With load false there is no wallet to return even on
    // success, so the tests tell success by the empty error.
    Outcome Restore(const fs::path& backup, const std::string& name, bool load = true, bool allow_unnamed = false)
    {
        Outcome out;
        out.wallet = RestoreWallet(m_context, backup, name, std::nullopt, out.status, out.error, out.warnings, load,
                                   allow_unnamed);
        return out;
    }
    //! A backup of a new wallet.
    fs::path MakeBackup(const std::string& name)
    {
        // The suffix keeps the plain name free: MakeBackup("again") creates the wallet
        // "again_source" and the file "again.bak".
        auto wallet{MakeWallet(name + "_source")};
        const fs::path backup{m_backups.path() / (name + ".bak")};
        EXPECT_TRUE(wallet->CopyWalletFile(fs::PathToUtf8(backup)));
        // The reference is handed over, since one kept here would hold the wallet beyond its
        // unloading.
        Unload(std::move(wallet));
        return backup;
    }
    // A wallet's name is its directory below the wallet directory, so "made/deeper" makes two
    // levels, with wallet.dat in the inner one.
    fs::path WalletPath(const std::string& name) const { return ResolveWalletDir() / name; }
};

} // namespace

TEST_F(WalletRestoreTest, RefusalsChangeNothingOnDisk)
{
    const fs::path backup{MakeBackup("refusals")};
    fs::create_directories(WalletPath("occupied"));
    // Both streams are temporaries and close at the end of their statement, so each file holds its
    // one byte before a restore runs; the sizes checked at the end show that neither was
    // overwritten. The two names cover a directory that has a wallet file and a plain file where
    // the directory would go, which give different messages.
    std::ofstream{WalletPath("occupied") / "wallet.dat"} << "x";
    std::ofstream{WalletPath("plainfile")} << "x";
    struct Case {
        fs::path backup;
        std::string name;
        DatabaseStatus status;
        std::string error;
    } cases[]{
        {m_backups.path() / "missing.bak", "fromnothing", DatabaseStatus::BACKUP_INVALID, "Backup file does not exist"},
        {backup, "occupied", DatabaseStatus::ALREADY_PRESENT,
         "Failed to restore wallet. Database file exists in '" + fs::PathToUtf8(WalletPath("occupied") / "wallet.dat") + "'."},
        {backup, "plainfile", DatabaseStatus::ALREADY_PRESENT,
         "Failed to restore wallet. Database file exists '" + fs::PathToUtf8(WalletPath("plainfile")) + "'."},
        {backup, "", DatabaseStatus::NAME_EMPTY, "Wallet name cannot be empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out{Restore(c.backup, c.name)};
        EXPECT_FALSE(out.wallet);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.error.source_text, c.error);
    }
    // A missing backup has to be noticed before the directory for the new wallet is made.
    EXPECT_FALSE(fs::exists(WalletPath("fromnothing")));
    EXPECT_EQ(fs::file_size(WalletPath("occupied") / "wallet.dat"), 1u);
    EXPECT_EQ(fs::file_size(WalletPath("plainfile")), 1u);

    // Migration may restore the unnamed wallet: the wallet directory itself.
    const Outcome unnamed{Restore(backup, "", /*load=*/false, /*allow_unnamed=*/true)};
    EXPECT_TRUE(unnamed.error.empty()) << unnamed.error.source_text;
    EXPECT_TRUE(fs::exists(ResolveWalletDir() / "wallet.dat"));
}

TEST_F(WalletRestoreTest, WithoutLoadingTheCopyStaysOwnerOnly)
{
    const fs::path backup{MakeBackup("noload")};
    // The backup is made readable by everyone and writable by no one, so the owner-only read and
    // write mode expected of the copy cannot have been carried over from it.
    fs::permissions(backup, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const Outcome out{Restore(backup, "nested/copy", /*load=*/false)};
    EXPECT_FALSE(out.wallet);
    EXPECT_TRUE(out.error.empty()) << out.error.source_text;
    const fs::path file{WalletPath("nested/copy") / "wallet.dat"};
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(ModeOf(file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::file_size(file), fs::file_size(backup));
}

// A restore writes the name's files whether it loads them or not: while
// another call holds the name, under any spelling of its directory, every
// restore is refused with "Wallet already loading." and makes nothing.
TEST_F(WalletRestoreTest, EveryRestoreIsRefusedWhileAnotherCallHoldsTheName)
{
    const fs::path backup{MakeBackup("busy")};
    const std::string name{"busy/copy"};
    // The three spellings are "busy/copy", "busy/copy/" and the full path. They differ as text but
    // name one directory, so a guard comparing plain strings would let two of them through.
    for (const std::string& held : {name, name + "/", fs::PathToUtf8(WalletPath(name))}) {
        for (const bool load : {false, true}) {
            SCOPED_TRACE(held + (load ? ", loading" : ", not loading"));
            Outcome out;
            {
                const LoadGuard other{held};
                ASSERT_TRUE(other.Held());
                // The outcome is declared outside the block so that the guard is gone before the
                // checks run.
                out = Restore(backup, name, load);
            }
            EXPECT_FALSE(out.wallet);
            EXPECT_EQ(out.status, DatabaseStatus::LOAD_FAILED);
            EXPECT_EQ(out.error.source_text, LoadGuard::BusyError().source_text);
            // Looks at the outer directory, so that a leftover "busy" without "copy" inside is
            // noticed too.
            EXPECT_FALSE(fs::exists(WalletPath("busy")));
        }
    }
    // Once the other call let go, the same restore goes through.
    const Outcome out{Restore(backup, name, /*load=*/false)};
    EXPECT_TRUE(out.error.empty()) << out.error.source_text;
    EXPECT_TRUE(fs::exists(WalletPath(name) / "wallet.dat"));
}

TEST_F(WalletRestoreTest, AFailedLoadTakesBackWhatTheRestoreMade)
{
    // Not a wallet: the copy succeeds and the load fails.
    const fs::path junk{m_backups.path() / "junk.bak"};
    std::ofstream{junk} << std::string(4096, 'j');
    fs::create_directories(WalletPath("kept"));
    // "kept" exists beforehand, so only the file in it may go. For "made/deeper" the restore makes
    // both levels and must remove both, yet stop at the wallet directory above them.
    struct Case {
        std::string name;
        fs::path left; // the directory that must remain, or none
        fs::path gone;
    } cases[]{
        {"kept", WalletPath("kept"), WalletPath("kept") / "wallet.dat"},
        {"made/deeper", ResolveWalletDir(), WalletPath("made")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out{Restore(junk, c.name)};
        EXPECT_FALSE(out.wallet);
        EXPECT_EQ(out.status, DatabaseStatus::BAD_FORMAT);
        // Searching backwards from position 0 can match only at the start, so this tests the
        // beginning of the text and leaves the details after it open.
        EXPECT_EQ(out.error.source_text.rfind("Wallet file verification failed.", 0), 0u) << out.error.source_text;
        EXPECT_TRUE(fs::is_directory(c.left));
        EXPECT_FALSE(fs::exists(c.gone));
    }
}

TEST_F(WalletRestoreTest, ABackupIsSoundOwnerOnlyAndRestoresTheSameTransactions)
{
    auto wallet{MakeWallet("source")};
    std::set<Txid> txids;
    // Each transaction spends a different made-up output and pays 1000, 2000 or 3000, so the three
    // ids differ; equal ones would merge in the set and weaken the comparison.
    for (uint8_t i{1}; i <= 3; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{i}), 0});
        mtx.vout.emplace_back(1000 * i, CScript() << OP_TRUE);
        // The inactive state ties the transaction to no block and no mempool, so the chain needs
        // to know nothing about it.
        const CWalletTx* wtx{wallet->AddToWallet(MakeTransactionRef(std::move(mtx)), TxStateInactive{})};
        ASSERT_TRUE(wtx);
        txids.insert(wtx->GetHash());
    }
    // An existing (empty) file with a wider mode is narrowed before anything is written.
    const fs::path backup{m_backups.path() / "source.bak"};
    std::ofstream{backup}.flush();
    fs::permissions(backup, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Through the interface the graphical program uses.
    ASSERT_TRUE(interfaces::WrapWallet(m_context, wallet)->copyWalletFile(fs::PathToUtf8(backup)));
    EXPECT_EQ(ModeOf(backup), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(IntegrityCheck(backup), "ok");

    // The source wallet is still loaded at this point; its backup can be restored beside it
    // because the names differ.
    const Outcome out{Restore(backup, "restored")};
    ASSERT_TRUE(out.wallet) << out.error.source_text;
    EXPECT_EQ(FindLoadedWallet(m_context, "restored"), out.wallet);
    std::set<Txid> restored;
    {
        // mapWallet may only be walked while cs_wallet is held.
        MutexLockScope lock{out.wallet->cs_wallet};
        for (const auto& [txid, wtx] : out.wallet->mapWallet) restored.insert(txid);
    }
    EXPECT_EQ(restored, txids);
}

// A copy that runs out of room part way: the child process may write files
// of 64 KiB at most, and the backup is larger.
TEST_F(WalletRestoreTest, ACopyFailingPartWayLeavesNothingBehind)
{
    const fs::path big{m_backups.path() / "big.bak"};
    {
        // 1 << 20 is 1048576 bytes, sixteen times the limit of 65536 set below. The inner block
        // closes the stream, so the file is complete before the child process reads it.
        std::ofstream out{big, std::ios::binary};
        const std::string bytes(1 << 20, 'w');
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const fs::path top{WalletPath("full")};
    // The limit covers a whole process, and without privileges a lowered hard limit cannot be
    // raised again, so it is set in a child and the remaining tests run without it.
    const pid_t child{fork()};
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writing past the limit raises SIGXFSZ, which ends a process by default. Once it is
        // ignored the write fails with an error instead, and that error is what the restore has to
        // handle.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(90);
        DatabaseStatus status{DatabaseStatus::OK};
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> wallet;
        try {
            wallet = RestoreWallet(m_context, big, "full/of/it", std::nullopt, status, error, warnings);
        } catch (...) {
            // _exit leaves without destructors, exit handlers or the test framework's report,
            // which belong to the parent. The exit code is therefore the only result the child
            // passes on.
            _exit(91);
        }
        // Each failed check sets its own bit, so one code can report several: 6 means that both
        // text checks failed. The highest sum is 15, well apart from 90 and 91, which mean that
        // the limit could not be set or that an exception escaped.
        int failures{0};
        if (wallet) failures |= 1;
        if (error.source_text.rfind("Unexpected exception: ", 0) != 0) failures |= 2;
        if (error.source_text.find("copy_file") == std::string::npos) failures |= 4;
        if (fs::exists(top)) failures |= 8;
        _exit(failures);
    }
    int wstatus{0};
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    // Tells a child ended by a signal from one that exited; the exit code has a meaning only for
    // the latter.
    ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1 loaded, 2 no exception text, 4 not the copy, 8 left behind";
    EXPECT_FALSE(fs::exists(top));
}

// A shutdown while a large backup is copied stops the copy between chunks:
// the restore says why, and its copy and directories are gone.
TEST_F(WalletRestoreTest, AShutdownDuringTheCopyStopsItAndLeavesNothing)
{
    const fs::path big{m_backups.path() / "big.bak"};
    std::ofstream{big} << "";
    // Resizing needs an existing file, which is why an empty one is written first. The 256 MiB are
    // there to make the copy last long enough for the other thread to step in.
    fs::resize_file(big, 256ull << 20);
    const fs::path temp{WalletPath("stopped") / "deep" / "wallet.dat.incomplete-restore"};
    std::atomic<bool> done{false};
    // The temporary file appearing is the sign that the copy has begun. The flag ends the loop if
    // the restore returns without that file ever being seen; otherwise the join below would hang.
    std::thread stopper{[&] {
        while (!done && !fs::exists(temp)) std::this_thread::yield();
        m_node.shutdown.SignalShutdownRequest();
    }};
    const Outcome out{Restore(big, "stopped/deep")};
    done = true;
    stopper.join();
    // Cleared only after the join, because the thread requests the shutdown in either case and a
    // late request would undo the clearing.
    m_node.shutdown.Clear();
    EXPECT_FALSE(out.wallet);
    EXPECT_EQ(out.error.source_text, "Restoring the wallet stopped: the node is shutting down");
    EXPECT_FALSE(fs::exists(WalletPath("stopped")));
}

// What a restore cut by a crash left, its temporary copy or an empty
// directory, does not stand in the way of the next restore of that name.
TEST_F(WalletRestoreTest, LeftoversOfACutRestoreDoNotBlockTheNext)
{
    const fs::path backup{MakeBackup("again")};
    fs::create_directories(WalletPath("cut"));
    std::ofstream{WalletPath("cut") / "wallet.dat.incomplete-restore"} << "half a wallet";
    fs::create_directories(WalletPath("empty"));
    // The list holds string literals, so each name is built as a string of its own, by value.
    for (const std::string name : {"cut", "empty"}) {
        SCOPED_TRACE(name);
        const Outcome out{Restore(backup, name, /*load=*/false)};
        EXPECT_TRUE(out.error.empty()) << out.error.source_text;
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator{WalletPath(name)}) {
            entries.push_back(fs::PathToUtf8(entry.path().filename()));
        }
        // One entry means that the temporary file is gone as well. The leftover in "cut" was 13
        // bytes long, and the size check shows that the copy started afresh and did not continue
        // after them.
        EXPECT_EQ(entries, std::vector<std::string>{"wallet.dat"});
        EXPECT_EQ(fs::file_size(WalletPath(name) / "wallet.dat"), fs::file_size(backup));
    }
}
