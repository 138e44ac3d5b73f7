/*
 * Recognizes the format of a wallet file from its header bytes, opens it with the matching
 * backend, lists the wallets below a directory and makes copies with owner-only permissions.
 * MakeDatabase and ListDatabases share the same path and header tests. Separately, it stores
 * queued groups of writes: SubmitWrites hands out a ticket, and WaitForWrites or
 * FlushSubmittedWrites stores the queue on the calling thread unless another thread is already
 * doing so. m_submit_mutex guards the queue, the tickets and the results, and is released during
 * the database work.
 */
#include <wallet/db.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging/logging.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/unfinished.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <source_location>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

namespace {

//! The first `count` bytes of path when it is a regular file of at least
//! min_size bytes; none for anything else. A FIFO is never waited for.
std::optional<std::vector<uint8_t>> ReadFileStart(const fs::path& path, uint64_t min_size, size_t count)
{
    const RegularFile opened{OpenRegularFile(path)};
    if (!opened.file) return std::nullopt;
    std::optional<std::vector<uint8_t>> start;
    if (opened.size >= min_size) {
        std::vector<uint8_t> bytes(count);
        // A file that shrinks after its size was taken gives a short read, which counts as no
        // match rather than as a partly filled header.
        if (std::fread(bytes.data(), 1, count, opened.file) == count) start = std::move(bytes);
    }
    std::fclose(opened.file);
    return start;
}

constexpr char PATH_MISSING[]{"Failed to load database path '%s'. Path does not exist."};

bilingual_str PathError(util::ConstevalFormatString<1> format, const fs::path& path)
{
    return BilingualFromString(tfm::format(format, fs::PathToUtf8(path)));
}

//! Set on the thread that stores submitted groups: its own writes must not
//! wait for the queue it is emptying.
thread_local bool g_storing_submitted{false};

// Applies the writes in order and stops at the first that fails. The earlier ones stay in the open
// transaction, so the caller has to abort it.
bool ApplyWrites(DatabaseBatch& batch, const std::vector<PendingWrite>& writes)
{
    for (const PendingWrite& w : writes) {
        bool ok{false};
        switch (w.kind) {
        // The streams are built from copies of the key and value, so the group is unchanged and
        // can be applied again if the shared transaction fails.
        case PendingWrite::Kind::WRITE: ok = batch.WriteKey(DataStream{w.key}, DataStream{w.value}, /*overwrite=*/true); break;
        case PendingWrite::Kind::INSERT: ok = batch.WriteKey(DataStream{w.key}, DataStream{w.value}, /*overwrite=*/false); break;
        case PendingWrite::Kind::ERASE: ok = batch.DeleteKey(DataStream{w.key}); break;
        case PendingWrite::Kind::ERASE_PREFIX: ok = batch.DeletePrefix(w.key.UnreadSpan()); break;
        }
        if (!ok) return false;
    }
    return true;
}

//! Stores groups in one transaction; false (nothing stored) on any failure.
bool StoreInOneTxn(DatabaseBatch& batch, const std::vector<const std::vector<PendingWrite>*>& groups)
{
    if (!batch.TxnBegin()) return false;
    for (const auto* writes : groups) {
        if (!ApplyWrites(batch, *writes)) {
            batch.TxnAbort();
            return false;
        }
    }
    return batch.TxnCommit();
}

} // namespace

// Only queues the group; nothing reaches the database until some thread waits or flushes. Ticket
// and queue position are taken under one lock, so the queue is in ascending ticket order, which
// StoreSubmitted relies on.
uint64_t WalletDatabase::SubmitWrites(std::vector<PendingWrite>&& writes)
{
    std::lock_guard lock{m_submit_mutex};
    const uint64_t ticket{m_next_ticket++};
    m_submitted.emplace_back(ticket, std::move(writes));
    return ticket;
}

// Stores everything queued at this moment. The caller holds the lock and has seen m_storing false;
// the lock is released during the database work and held again on return.
void WalletDatabase::StoreSubmitted(std::unique_lock<std::mutex>& lock)
{
    m_storing = true;
    // Taking the whole queue lets other threads go on submitting during the slow part. Their
    // groups land in the emptied queue and wait for the next round.
    auto groups{std::move(m_submitted)};
    m_submitted.clear();
    lock.unlock();
    std::vector<bool> stored(groups.size(), false);
    std::vector<std::string> failures(groups.size());
    {
        g_storing_submitted = true;
        try {
            auto batch{NewBatch()};
            std::vector<const std::vector<PendingWrite>*> all;
            for (const auto& [ticket, writes] : groups) all.push_back(&writes);
            // The usual case is one transaction for all groups, so many submitters share the cost
            // of a single commit.
            if (StoreInOneTxn(*batch, all)) {
                stored.assign(groups.size(), true);
            } else if (groups.size() > 1) {
                // One bad group must not take the others down with it.
                for (size_t i{0}; i < groups.size(); ++i) {
                    // The joint transaction left nothing behind, so each group is tried again in
                    // its own. With three groups of which the second is bad, the first and third
                    // are stored and only the second reports a failure.
                    stored[i] = StoreInOneTxn(*batch, {&groups[i].second});
                    if (!stored[i]) failures[i] = batch->LastWriteError();
                }
            } else {
                failures[0] = batch->LastWriteError();
            }
        } catch (const std::exception& e) {
            // Groups not yet marked stored count as failed, without a reason text. The exception
            // must not leave this function, or m_storing would stay true and the waiting threads
            // would never wake.
            LogWarning("Storing wallet records failed: %s", e.what());
        }
        g_storing_submitted = false;
    }
    lock.lock();
    for (size_t i{0}; i < groups.size(); ++i) {
        m_submit_results[groups[i].first] = stored[i];
        if (!stored[i] && !failures[i].empty()) m_submit_failures[groups[i].first] = std::move(failures[i]);
    }
    // Marks the groups as dealt with, failed ones included; otherwise a waiter on a failed ticket
    // would loop forever. The last ticket is the highest, since the queue is in ticket order.
    if (!groups.empty()) m_stored_ticket = groups.back().first;
    m_storing = false;
    m_submit_cv.notify_all();
}

// Returns once the ticket's group was tried, and tells whether it was stored. If tickets 5, 6 and
// 7 are queued and the waiter for 6 finds no store running, it stores all three; the waiters for 5
// and 7 then find their results ready.
bool WalletDatabase::WaitForWrites(uint64_t ticket, std::string* failure)
{
    std::unique_lock lock{m_submit_mutex};
    while (m_stored_ticket < ticket) {
        if (m_storing) {
            // The loop tests again after waking, because the round that just ended may have begun
            // before this ticket was queued.
            m_submit_cv.wait(lock);
        } else {
            StoreSubmitted(lock);
        }
    }
    const auto it{m_submit_results.find(ticket)};
    const bool stored{it != m_submit_results.end() && it->second};
    // A result is handed out once and then dropped, so that the map does not keep growing. A
    // second wait on the same ticket would return false.
    if (it != m_submit_results.end()) m_submit_results.erase(it);
    if (const auto reason{m_submit_failures.find(ticket)}; reason != m_submit_failures.end()) {
        if (failure) *failure = std::move(reason->second);
        m_submit_failures.erase(reason);
    }
    return stored;
}

void WalletDatabase::FlushSubmittedWrites()
{
    // Without this return the storing thread would find m_storing set and wait for itself.
    if (g_storing_submitted) return;
    std::unique_lock lock{m_submit_mutex};
    // The bound is fixed on entry, so groups submitted later cannot prolong the flush. Results
    // stay in the map for the threads that hold the tickets.
    const uint64_t last{m_next_ticket - 1};
    while (m_stored_ticket < last) {
        if (m_storing) {
            m_submit_cv.wait(lock);
        } else {
            StoreSubmitted(lock);
        }
    }
}

uint32_t WalletApplicationId()
{
    const MessageStartChars& magic{CurrentChainParams().MessageStart()};
    // The first magic byte becomes the highest: bytes 01 02 03 04 give 0x01020304. IsSQLiteFile
    // compares the same bytes in the same order inside the file header.
    return uint32_t{magic[0]} << 24 | uint32_t{magic[1]} << 16 | uint32_t{magic[2]} << 8 | uint32_t{magic[3]};
}

fs::path SQLiteDataFilePath(const fs::path& path)
{
    return path / "wallet.dat";
}

std::optional<compat::FileIdentity> WalletDataFileIdentity(const fs::path& path)
{
    std::error_code ec;
    try {
        for (const fs::path& file : {SQLiteDataFilePath(path), LegacyDataFilePath(path)}) {
            if (auto found{compat::IdentityOf(file, ec)}) return found;
        }
    } catch (const fs::filesystem_error&) {
    }
    return std::nullopt;
}

// A legacy wallet may be a bare file, in which case the path itself is the data file; otherwise it
// is wallet.dat inside the directory. A path that does not exist yet is treated as a directory,
// and any other status error throws.
fs::path LegacyDataFilePath(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status st{fs::status(path, ec)};
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", path, ec);
    if (fs::is_regular_file(st)) return path;
    return path / "wallet.dat";
}

bool IsBDBFile(const fs::path& path)
{
    const auto start{ReadFileStart(path, 4096, 16)};
    if (!start) return false;
    const std::vector<uint8_t>& b{*start};
    // Bytes 12 to 15 are read as little-endian. The two accepted values are one number in either
    // byte order: 62 31 05 00 reads as the first and 00 05 31 62 as the second, so a file from a
    // machine of the other byte order is recognized too.
    const uint32_t value{uint32_t{b[12]} | uint32_t{b[13]} << 8 | uint32_t{b[14]} << 16 | uint32_t{b[15]} << 24};
    return value == 0x00053162 || value == 0x62310500;
}

bool IsSQLiteFile(const fs::path& path)
{
    const auto start{ReadFileStart(path, 512, 72)};
    if (!start) return false;
    // The text has 15 characters, and the terminating zero is the sixteenth byte of the header
    // string, so it is compared as well.
    static constexpr char MAGIC[16] = "SQLite format 3";
    if (std::memcmp(start->data(), MAGIC, sizeof(MAGIC)) != 0) return false;
    const MessageStartChars& magic{CurrentChainParams().MessageStart()};
    // The four bytes at offset 68 are the application id in the SQLite header, which is why 72
    // bytes were read. A wallet of another network fails here and is not recognized.
    return std::equal(magic.begin(), magic.end(), start->begin() + 68);
}

// Gives a reason only for a dangling link or a regular file that will not open. A missing file or
// one of another type gives none, so callers that care about those must test for them separately.
std::optional<std::string> UnreadableFileReason(const fs::path& file)
{
    std::error_code ec;
    const fs::file_status link_st{fs::symlink_status(file, ec)};
    // The link itself is examined first, because a link to nothing would otherwise look the same
    // as a missing file.
    if (ec || !fs::exists(link_st)) return std::nullopt;
    const fs::file_status st{fs::status(file, ec)};
    if (fs::is_symlink(link_st) && ec == std::errc::no_such_file_or_directory) {
        const fs::path target{fs::read_symlink(file, ec)};
        return tfm::format("it is a symbolic link to '%s', which does not exist", fs::PathToUtf8(target));
    }
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    const RegularFile opened{OpenRegularFile(file)};
    if (opened.file) {
        std::fclose(opened.file);
        return std::nullopt;
    }
    return opened.reason;
}

namespace {

//! Why a file that opening the wallet at path would use cannot be used: it
//! is there but is no regular file (a FIFO would hold the open or a write
//! for good), or, for a journal the database library writes beside the data
//! file, it is a link, which the library would write through.
std::optional<bilingual_str> UnusableWalletFile(const fs::path& path)
{
    std::error_code path_ec;
    const fs::file_status path_st{fs::status(path, path_ec)};
    if (fs::exists(path_st) && !fs::is_directory(path_st) && !fs::is_regular_file(path_st)) {
        return BilingualFromString(tfm::format("Failed to load database path '%s'. It is neither a directory nor a "
                                               "regular file.", fs::PathToUtf8(path)));
    }
    const fs::path data{SQLiteDataFilePath(path)};
    fs::path journal{data}, wal{data};
    journal += "-journal";
    wal += "-wal";
    // Runs before the type checks below, so that a dangling link or an unreadable file gets its
    // precise reason. The path is included because a legacy wallet can be the file itself.
    for (const fs::path& file : {path, LegacyDataFilePath(path), data}) {
        if (auto why{UnreadableFileReason(file)}) {
            return BilingualFromString(tfm::format("Failed to access database file '%s': %s", fs::PathToUtf8(file), *why));
        }
    }
    const std::pair<fs::path, bool> files[]{{LegacyDataFilePath(path), true}, {data, true}, {journal, false}, {wal, false}};
    for (const auto& [file, follow_links] : files) {
        std::error_code ec;
        const fs::file_status st{follow_links ? fs::status(file, ec) : fs::symlink_status(file, ec)};
        // Missing files are normal, as for a wallet about to be created. When the path is itself a
        // file, path/wallet.dat gives not_a_directory, which is just as harmless.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) continue;
        if (ec) {
            return BilingualFromString(tfm::format("Failed to access database file '%s': %s", fs::PathToUtf8(file),
                                                   ec.message()));
        }
        if (!fs::exists(st)) continue;
        if (!fs::is_regular_file(st)) {
            return BilingualFromString(tfm::format("Failed to load database path '%s'. '%s' is not a regular file.",
                                                   fs::PathToUtf8(path), fs::PathToUtf8(file)));
        }
        // The library writes every change through the journal: one it may
        // not use would fail each write, long after the open.
        if (!follow_links && ::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
            return BilingualFromString(tfm::format("Failed to load database path '%s'. The journal '%s' cannot be "
                                                   "read and written: %s", fs::PathToUtf8(path), fs::PathToUtf8(file),
                                                   std::strerror(errno)));
        }
    }
    return std::nullopt;
}

} // namespace

// Works in three steps: refuse paths that cannot be used, detect the format, then hold it against
// the options. On each failure shown here it sets status and error and returns null. Nothing is
// created before the backend is called at the end.
std::unique_ptr<WalletDatabase> MakeDatabase(const fs::path& path, const DatabaseOptions& options,
                                             DatabaseStatus& status, bilingual_str& error)
{
    std::error_code ec;
    // The link is not followed, so a dangling one counts as present and gets its own message from
    // UnusableWalletFile instead of a plain "does not exist".
    const fs::file_status st{fs::symlink_status(path, ec)};
    if (ec && ec != std::errc::no_such_file_or_directory) {
        error = BilingualFromString(tfm::format("Failed to access database path '%s': %s", fs::PathToUtf8(path), ec.message()));
        status = DatabaseStatus::BAD_PATH;
        return nullptr;
    }
    const bool exists{fs::exists(st)};

    std::optional<DatabaseKind> found;
    // A wallet whose creation or restore never finished is not there yet.
    if (exists && options.must_exist && !options.open_unfinished && IsUnfinishedWallet(path)) {
        error = PathError(PATH_MISSING, path);
        status = DatabaseStatus::NOT_PRESENT;
        return nullptr;
    }
    if (exists) {
        // Must come before the header tests, which answer only yes or no and would turn an
        // unreadable file into an unrecognized format.
        if (auto unusable{UnusableWalletFile(path)}) {
            error = std::move(*unusable);
            status = DatabaseStatus::BAD_FORMAT;
            return nullptr;
        }
        if (IsBDBFile(LegacyDataFilePath(path))) found = DatabaseKind::LEGACY_READ_ONLY;
        if (IsSQLiteFile(SQLiteDataFilePath(path))) {
            // Possible when the path is a directory whose two candidates differ in the tests'
            // view; choosing one silently could open the wrong data.
            if (found) {
                error = PathError("Failed to load database path '%s'. Data is in ambiguous format.", path);
                status = DatabaseStatus::BAD_FORMAT;
                return nullptr;
            }
            found = DatabaseKind::SQLITE_FILE;
        }
    } else if (options.must_exist) {
        error = PathError(PATH_MISSING, path);
        status = DatabaseStatus::NOT_PRESENT;
        return nullptr;
    }

    if (!found && options.must_exist) {
        error = PathError("Failed to load database path '%s'. Data is not in recognized format.", path);
        status = DatabaseStatus::BAD_FORMAT;
        return nullptr;
    }
    if (found) {
        if (options.must_create) {
            error = PathError("Failed to create database path '%s'. Database already exists.", path);
            status = DatabaseStatus::ALREADY_PRESENT;
            return nullptr;
        }
        // A legacy file opens only when the caller asks for that kind by name; leaving wanted_kind
        // empty is not enough. What remains for the check below is an SQLite file where a legacy
        // one was wanted.
        if (*found == DatabaseKind::LEGACY_READ_ONLY && options.wanted_kind != DatabaseKind::LEGACY_READ_ONLY) {
            error = PathError("Failed to open database path '%s'. The wallet appears to be a Legacy wallet, please use "
                              "the wallet migration tool (migratewallet RPC or the GUI option).",
                              path);
            status = DatabaseStatus::LEGACY_UNSUPPORTED;
            return nullptr;
        }
        if (options.wanted_kind && *options.wanted_kind != *found) {
            error = PathError("Failed to load database path '%s'. Data is not in required format.", path);
            status = DatabaseStatus::BAD_FORMAT;
            return nullptr;
        }
    }

    // What is on disk decides first, then the caller's wish, then SQLite as the default for a new
    // wallet.
    const DatabaseKind kind{found.value_or(options.wanted_kind.value_or(DatabaseKind::SQLITE_FILE))};
    switch (kind) {
    case DatabaseKind::SQLITE_FILE: return OpenSQLiteWallet(path, options, status, error);
    case DatabaseKind::LEGACY_READ_ONLY: return OpenLegacyWallet(path, options, status, error);
    }
    error = BilingualFromString(FormatInternalBugReport("Could not determine wallet format", std::source_location::current()));
    status = DatabaseStatus::BAD_FORMAT;
    return nullptr;
}

// Names are relative to wallet_dir, and a wallet directly in it gets an empty name. An entry that
// throws is logged and passed over, while an error of the iterator itself ends the scan with what
// was found so far.
std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir)
{
    std::vector<std::pair<fs::path, std::string>> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(wallet_dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        try {
            const fs::path name{it->path().lexically_relative(wallet_dir)};
            if (it->status().type() == fs::file_type::directory) {
                // Skips only the listing of this directory; the iterator still descends into it.
                if (IsUnfinishedWallet(it->path())) continue;
                if (IsBDBFile(LegacyDataFilePath(it->path()))) {
                    paths.emplace_back(name, "bdb");
                } else if (IsSQLiteFile(SQLiteDataFilePath(it->path()))) {
                    paths.emplace_back(name, "sqlite");
                } else if (const auto why{UnreadableFileReason(SQLiteDataFilePath(it->path()))}) {
                    LogWarning("Wallet file %s cannot be read: %s", fs::PathToUtf8(SQLiteDataFilePath(it->path())), *why);
                    paths.emplace_back(name, UNREADABLE_WALLET_FORMAT);
                }
            } else if (it.depth() == 0 && it->path().filename() == "wallet.dat" &&
                       UnreadableFileReason(it->path())) {
                LogWarning("Wallet file %s cannot be read: %s", fs::PathToUtf8(it->path()), *UnreadableFileReason(it->path()));
                // Listed even though it cannot be opened, so that the wallet does not seem to have
                // vanished.
                paths.emplace_back(fs::path{}, UNREADABLE_WALLET_FORMAT);
            } else if (it.depth() == 0 && it->symlink_status().type() == fs::file_type::regular &&
                       it->path().extension() != ".bak") {
                if (it->path().filename() == "wallet.dat") {
                    if (IsUnfinishedWallet(wallet_dir)) continue;
                    if (IsBDBFile(it->path())) {
                        paths.emplace_back(fs::path{}, "bdb");
                    } else if (IsSQLiteFile(it->path())) {
                        paths.emplace_back(fs::path{}, "sqlite");
                    }
                } else if (IsBDBFile(it->path())) {
                    paths.emplace_back(name, "bdb");
                }
            }
        } catch (const std::exception& e) {
            LogWarning("Error while scanning wallet dir item: %s [%s].", e.what(), fs::PathToUtf8(it->path()));
            // Keeps the scan from entering a directory whose examination has just failed.
            it.disable_recursion_pending();
        }
    }
    if (ec) LogWarning("Error scanning directory entries under %s: %s", fs::PathToUtf8(wallet_dir), ec.message());
    return paths;
}

void ApplyDatabaseArgs(const ArgsManager& args, DatabaseOptions& options)
{
    options.skip_disk_sync = args.BoolOptionOr("-unsafesqlitesync", options.skip_disk_sync);
}

void LogDBInfo()
{
    LogInfo("Using SQLite Version %s", SQLiteLibraryVersion());
}

bool PrepareOwnerOnlyFile(const fs::path& path)
{
    const int fd{::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    // With O_EXCL an existing file is never opened or changed, and finding one counts as success.
    // Its permissions are left as they are.
    if (fd < 0) return errno == EEXIST;
    // The umask may have taken bits from the mode asked for: set it exactly.
    const bool ok{::fchmod(fd, S_IRUSR | S_IWUSR) == 0};
    ::close(fd);
    return ok;
}

void CopyFileOwnerOnly(const fs::path& src, const fs::path& dest, bool exclusive, bool* created,
                       const std::function<bool()>& interrupted)
{
    const auto fail{[&](int err) {
        throw fs::filesystem_error("copy_file", src, dest, std::error_code{err, std::generic_category()});
    }};
    // Both ends must be regular files, opened without waiting for a FIFO's
    // other end.
    const RegularDescriptor in_opened{OpenRegularDescriptor(src, O_RDONLY)};
    if (in_opened.fd < 0) fail(in_opened.error);
    const int in{in_opened.fd};
    const RegularDescriptor out_opened{
        OpenRegularDescriptor(dest, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : 0), S_IRUSR | S_IWUSR)};
    const int out{out_opened.fd};
    int out_err{out_opened.error};
    // Truncated only once known to be a regular file.
    if (out_err == 0 && !exclusive && ::ftruncate(out, 0) != 0) out_err = errno;
    if (out_err != 0) {
        if (out >= 0) ::close(out);
        ::close(in);
        fail(out_err);
    }
    // Set before any later step can fail, so a caller that catches an exception knows the file at
    // dest was made by this call.
    if (created && exclusive) *created = true;
    // The umask may have taken bits from the mode asked for; an existing file keeps its own.
    int err{::fchmod(out, S_IRUSR | S_IWUSR) == 0 ? 0 : errno};
    std::array<char, 65536> buf;
    bool stopped{false};
    while (err == 0) {
        // Asked before each block of up to 65536 bytes, so a stop takes effect within one block.
        if (interrupted && interrupted()) {
            stopped = true;
            break;
        }
        const ssize_t got{::read(in, buf.data(), buf.size())};
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) err = errno;
            break;
        }
        // A write may take only part of the block: if 4096 of 65536 bytes go out, the next round
        // sends the remaining 61440 from that offset.
        for (ssize_t done = 0; err == 0 && done < got;) {
            const ssize_t put{::write(out, buf.data() + done, size_t(got - done))};
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                // A write of zero bytes sets no errno, so it is reported as an I/O error instead
                // of being repeated without end.
                err = put < 0 ? errno : EIO;
            } else {
                done += put;
            }
        }
    }
    // Forces the data to disk before success is reported. An interrupted copy skips this, as its
    // content is incomplete anyway.
    if (err == 0 && !stopped && ::fsync(out) != 0) err = errno;
    ::close(in);
    // Closing can report a delayed write error, which counts only if nothing failed earlier, so
    // the first cause is the one thrown.
    if (::close(out) != 0 && err == 0) err = errno;
    if (err != 0) fail(err);
    // Thrown only after both descriptors are closed. The partial file stays at dest, so removing
    // it falls to the caller.
    if (stopped) throw CopyInterrupted{};
}

} // namespace wallet
