#include <wallet/migration.h>

#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <interfaces/chain.h>
#include <logging/logging.h>
#include <span.h>
#include <univalue/univalue.h>
#include <util/sync.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/logname.h>
#include <wallet/registry.h>
#include <wallet/walletutil.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

// The note of a migration in progress: written before each step that makes
// something and removed once the migration is whole or taken back, so that
// a migration that a crash or a failed write cut is settled by the next
// start (or by the failed call itself).

namespace wallet {

using namespace migration_fs;

namespace {

constexpr char NOTE_PREFIX[]{".migration-"};
constexpr char NEW_SUFFIX[]{".new"};
constexpr char BACKUP_SUFFIX[]{".bak"};
//! Far above any note; a larger file is no note of ours.
constexpr off_t MAX_NOTE_SIZE{1 << 20};

//! The notes of the migrations running in this process.
Mutex g_notes_mutex;
std::set<fs::path> g_running_notes;

fs::path WithSuffix(fs::path path, const char* suffix)
{
    path += suffix;
    return path;
}

//! One note per wallet name, named by a digest: wallet names may hold
//! separators and be longer than a file name.
fs::path NotePath(const std::string& wallet_name)
{
    unsigned char digest[SHA256Hasher::OUTPUT_SIZE];
    SHA256Hasher{}.Write(UCharCast(wallet_name.data()), wallet_name.size()).Finalize(digest);
    return ResolveWalletDir() / fs::PathFromUtf8(NOTE_PREFIX + BytesToHex(std::span<const uint8_t>{digest, 8}));
}

bilingual_str NoteWriteError(const fs::path& path, int err)
{
    return FormatBilingual(TranslatableText{"Error: Unable to write the note of the migration %s: %s"},
                           fs::PathToUtf8(path), std::strerror(err));
}

//! Writes text to path through a new file that replaces it whole, on disk
//! with its directory entry; errno is kept on failure.
bool StoreWhole(const fs::path& path, const std::string& text)
{
    const fs::path temp{WithSuffix(path, NEW_SUFFIX)};
    const int fd{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    if (fd < 0) return false;
    int err{0};
    for (size_t done = 0; err == 0 && done < text.size();) {
        const ssize_t put{::write(fd, text.data() + done, text.size() - done)};
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            err = put < 0 ? errno : EIO;
        } else {
            done += size_t(put);
        }
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err == 0 && !SyncPath(path.parent_path(), /*directory=*/true)) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        errno = err;
        return false;
    }
    return true;
}

//! The note at path; none with reason when it is no regular file of a
//! sane size or holds no note.
std::optional<UniValue> ReadNote(const fs::path& path, std::string& reason)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        reason = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > MAX_NOTE_SIZE) {
        reason = "not a regular file of a note's size";
        return std::nullopt;
    }
    std::string text(size_t(st.st_size), '\0');
    FILE* file{std::fopen(path.c_str(), "rb")};
    const bool read{file && std::fread(text.data(), 1, text.size(), file) == text.size()};
    if (file) std::fclose(file);
    UniValue note;
    if (!read || !note.parse_json(text) || !note.is_object() || !note.find_member("wallet").is_str() ||
        !note.find_member("plain_file").is_bool()) {
        reason = "not a note of a migration";
        return std::nullopt;
    }
    return note;
}

//! Removes the SQLite files of a wallet whose data file is file.
bool RemoveDatabaseFiles(const fs::path& file)
{
    bool removed{true};
    for (const fs::path& path : DatabaseFilesAt(file)) removed = RemoveIfPresent(path) && removed;
    return removed;
}

//! Gives from the name to and stores the directory's change; raises the
//! file-system error.
void Rename(const fs::path& from, const fs::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw fs::filesystem_error("rename", from, to, std::error_code{errno, std::generic_category()});
    }
    SyncPath(to.parent_path(), /*directory=*/true);
}

bilingual_str UnreadableNoteError(const fs::path& path, const std::string& reason)
{
    return FormatBilingual(TranslatableText{"Error: The note of an earlier migration %s cannot be read: %s"},
                           fs::PathToUtf8(path), reason);
}

//! The paths of a noted migration, as the storage move names them.
struct NotedPaths {
    fs::path target;
    fs::path legacy_file;
    fs::path temp_dir;
    fs::path temp_file;
    bool plain_file;

    NotedPaths(const std::string& name, bool plain)
        : target{ResolveWalletDir() / fs::PathFromUtf8(name)},
          legacy_file{plain ? target : LegacyDataFilePath(target)},
          temp_dir{plain ? target.parent_path() / ("." + fs::PathToUtf8(target.filename()) + ".migrating") : target},
          temp_file{plain ? SQLiteDataFilePath(temp_dir) : target / "wallet.dat.migrating"},
          plain_file{plain}
    {
    }

    //! The new database under its temporary name (after an exchange, the
    //! legacy file, which the backup holds).
    void RemoveTemp() const
    {
        RemoveDatabaseFiles(temp_file);
        if (plain_file) RemoveIfPresent(temp_dir);
    }
};

//! Takes the noted extra wallets off the start-up list and out of the
//! wallet directory; what stays, or none.
std::optional<std::string> RemoveExtraWallets(WalletContext& context, const UniValue& extras)
{
    if (!extras.is_array()) return std::nullopt;
    for (const UniValue& extra : extras.element_values()) {
        const std::string& name{extra.find_member("name").get_str()};
        const UniValue& listed{extra.find_member("listed_before")};
        if (context.chain && !(listed.is_bool() && listed.as_bool()) && !RemoveWalletSetting(*context.chain, name)) {
            return "the settings file could not be written";
        }
        const fs::path dir{ResolveWalletDir() / fs::PathFromUtf8(name)};
        if (!RemoveDatabaseFiles(SQLiteDataFilePath(dir))) {
            return tfm::format("%s could not be removed", fs::PathToUtf8(SQLiteDataFilePath(dir)));
        }
        const UniValue& made{extra.find_member("made_directory")};
        if (made.is_bool() && made.as_bool()) RemoveIfPresent(dir);
    }
    return std::nullopt;
}

//! Puts the legacy file back from the backup; raises the file-system error.
void PutLegacyBack(const NotedPaths& paths, const fs::path& backup)
{
    // Owner-only and on disk before it takes the name.
    CopyFileOwnerOnly(backup, paths.plain_file ? paths.temp_dir : paths.temp_file, /*exclusive=*/true);
    if (paths.plain_file) {
        // The directory the migration made goes first: a file cannot replace it.
        RemoveDatabaseFiles(SQLiteDataFilePath(paths.target));
        if (!RemoveIfPresent(paths.target)) {
            throw fs::filesystem_error("remove", paths.target, std::make_error_code(std::errc::directory_not_empty));
        }
        Rename(paths.temp_dir, paths.target);
    } else {
        Rename(paths.temp_file, paths.legacy_file);
    }
}

//! Settles the migration the note at path describes. Once its new database
//! took the legacy file's place the migration is whole on disk (the extra
//! wallets were committed before) and only its leftovers go; before that,
//! when it was being taken back, or in_process (the call failed),
//! everything it made goes and the legacy file is put back from the backup.
//! Without in_process the backup of a legacy file that stayed in place goes
//! too. The names the note holds are held in marks first; without marks the
//! caller holds them. False with error when something stays; the note then
//! stays as well.
bool Settle(WalletContext& context, const fs::path& path, const UniValue& note, bool in_process,
            MigrationMarks* marks, bilingual_str& error)
{
    const std::string name{note.find_member("wallet").get_str()};
    const UniValue& backup_value{note.find_member("backup")};
    const std::optional<fs::path> backup{backup_value.is_str() ? std::optional{fs::PathFromUtf8(backup_value.get_str())}
                                                               : std::nullopt};
    const UniValue& extras{note.find_member("extra_wallets")};
    const UniValue& undo{note.find_member("undo")};
    const bool taking_back{in_process || (undo.is_bool() && undo.as_bool())};
    const auto fail{[&](const std::string& what) {
        error = FormatBilingual(TranslatableText{"Error: The migration of wallet %s that did not finish could not be "
                                                 "settled: %s"},
                                name, what);
        LogWarning("%s", error.source_text);
        return false;
    }};
    // Held until the caller has ended: a wallet loaded under a noted name
    // meanwhile would otherwise lose its files.
    const auto refusal{[&](const std::string& held) -> std::optional<std::string> {
        if (marks && !marks->Hold(held)) return tfm::format("wallet %s is being loaded", held);
        if (FindLoadedWallet(context, held)) return tfm::format("wallet %s is loaded", held);
        return std::nullopt;
    }};
    if (const auto taken{refusal(name)}) return fail(*taken);
    if (extras.is_array()) {
        for (const UniValue& extra : extras.element_values()) {
            if (!extra.is_object() || !extra.find_member("name").is_str()) return fail("its note is damaged");
            if (const auto taken{refusal(extra.find_member("name").get_str())}) return fail(*taken);
        }
    }
    try {
        const NotedPaths paths{name, note.find_member("plain_file").as_bool()};
        if (!taking_back && IsSQLiteFile(SQLiteDataFilePath(paths.target))) {
            paths.RemoveTemp();
            LogInfo("The migration of wallet %s had finished on disk; its leftovers are removed", EscapeLogField(name));
        } else {
            paths.RemoveTemp();
            // The failed call puts a plain legacy file back as the directory of its name.
            const bool legacy_in_place{IsBDBFile(paths.legacy_file) ||
                                       (paths.plain_file && IsBDBFile(LegacyDataFilePath(paths.target)))};
            // Without a backup the storage move had not begun: the legacy file is as it was.
            if (backup && !legacy_in_place) {
                PutLegacyBack(paths, *backup);
                LogInfo("The legacy wallet %s is put back from %s", EscapeLogField(name), fs::PathToUtf8(*backup));
            } else if (backup && legacy_in_place && !in_process) {
                // The legacy file never changed: the backup is one more copy of the keys.
                RemoveIfPresent(*backup);
            }
            // The journal the new database left at the legacy file's name is no part of it.
            if (!paths.plain_file) RemoveIfPresent(DatabaseFilesAt(paths.legacy_file)[1]);
            // Only once the legacy wallet is back: until then the extra wallets hold its watched scripts.
            if (const auto stays{RemoveExtraWallets(context, extras)}) return fail(*stays);
            LogInfo("The migration of wallet %s that did not finish is taken back", EscapeLogField(name));
        }
        RemoveIfPresent(WithSuffix(path, BACKUP_SUFFIX));
        RemoveIfPresent(WithSuffix(path, NEW_SUFFIX));
        if (!RemoveIfPresent(path)) return fail(tfm::format("its note %s could not be removed", fs::PathToUtf8(path)));
        SyncPath(path.parent_path(), /*directory=*/true);
    } catch (const fs::filesystem_error& e) {
        return fail(e.what());
    }
    return true;
}

} // namespace

MigrationNote::MigrationNote(fs::path path, UniValue note) : m_path{std::move(path)}, m_note{std::move(note)} {}

MigrationNote::~MigrationNote()
{
    MutexLockScope lock{g_notes_mutex};
    g_running_notes.erase(m_path);
}

std::unique_ptr<MigrationNote> MigrationNote::Begin(WalletContext& context, const std::string& wallet_name,
                                                    bilingual_str& error, MigrationMarks* marks)
{
    const fs::path path{NotePath(wallet_name)};
    {
        MutexLockScope lock{g_notes_mutex};
        if (!g_running_notes.insert(path).second) {
            error = Translated("Error: This wallet is being migrated already");
            return nullptr;
        }
    }
    UniValue note{UniValue::VOBJ};
    note.set_member("wallet", wallet_name);
    std::error_code ec;
    note.set_member("plain_file", fs::is_regular_file(fs::symlink_status(ResolveWalletDir() / fs::PathFromUtf8(wallet_name), ec)));
    std::unique_ptr<MigrationNote> made{new MigrationNote{path, std::move(note)}};
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        // An earlier migration of this name that did not finish.
        std::string reason;
        const std::optional<UniValue> earlier{ReadNote(path, reason)};
        if (!earlier) {
            error = UnreadableNoteError(path, reason);
            return nullptr;
        }
        MigrationMarks own;
        if (!Settle(context, path, *earlier, /*in_process=*/false, marks ? marks : &own, error)) return nullptr;
    }
    RemoveIfPresent(WithSuffix(path, BACKUP_SUFFIX));
    if (!made->Store(error)) return nullptr;
    return made;
}

fs::path MigrationNote::BackupTemp() const { return WithSuffix(m_path, BACKUP_SUFFIX); }

bool MigrationNote::Store(bilingual_str& error)
{
    if (StoreWhole(m_path, m_note.serialize())) return true;
    error = NoteWriteError(m_path, errno);
    return false;
}

bool MigrationNote::NoteBackup(const fs::path& backup, bilingual_str& error)
{
    m_note.set_member("backup", fs::PathToUtf8(backup));
    return Store(error);
}

bool MigrationNote::NoteExtraWallet(const std::string& name, bool listed_before, bilingual_str& error)
{
    const fs::path dir{ResolveWalletDir() / fs::PathFromUtf8(name)};
    std::error_code ec;
    // A wallet already there is not this migration's: making it fails.
    if (fs::exists(fs::symlink_status(SQLiteDataFilePath(dir), ec))) return true;
    UniValue extra{UniValue::VOBJ};
    extra.set_member("name", name);
    extra.set_member("made_directory", !fs::exists(fs::symlink_status(dir, ec)));
    extra.set_member("listed_before", listed_before);
    UniValue extras{m_note.find_member("extra_wallets").is_array() ? m_note.find_member("extra_wallets")
                                                                    : UniValue{UniValue::VARR}};
    extras.append(std::move(extra));
    m_note.set_member("extra_wallets", std::move(extras));
    return Store(error);
}

void MigrationNote::NoteTakingBack()
{
    m_note.set_member("undo", true);
    bilingual_str error;
    if (!Store(error)) LogWarning("%s", error.source_text);
}

void MigrationNote::Finish()
{
    RemoveIfPresent(BackupTemp());
    // A note that stays finds the migration whole at the next start.
    if (!RemoveIfPresent(m_path) || !SyncPath(m_path.parent_path(), /*directory=*/true)) {
        LogWarning("The note of the finished migration %s could not be removed", fs::PathToUtf8(m_path));
    }
}

bool MigrationNote::TakeBack(WalletContext& context, bilingual_str& error)
{
    return Settle(context, m_path, m_note, /*in_process=*/true, /*marks=*/nullptr, error);
}

void SettleUnfinishedMigrations(WalletContext& context)
{
    const fs::path wallet_dir{ResolveWalletDir()};
    std::error_code ec;
    std::vector<fs::path> notes;
    for (fs::directory_iterator it{wallet_dir, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
        const std::string file{fs::PathToUtf8(it->path().filename())};
        if (file.starts_with(NOTE_PREFIX)) notes.push_back(it->path());
    }
    for (const fs::path& path : notes) {
        const std::string file{fs::PathToUtf8(path)};
        const char* companion{file.ends_with(NEW_SUFFIX) ? NEW_SUFFIX : file.ends_with(BACKUP_SUFFIX) ? BACKUP_SUFFIX : nullptr};
        if (companion) {
            // A rewrite or a backup that was cut; its note, if any, says the rest.
            const fs::path base{fs::PathFromUtf8(file.substr(0, file.size() - std::strlen(companion)))};
            struct stat st{};
            if (::lstat(base.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                RemoveIfPresent(path);
            }
            continue;
        }
        std::string reason;
        const std::optional<UniValue> note{ReadNote(path, reason)};
        bilingual_str error;
        if (!note) {
            error = UnreadableNoteError(path, reason);
        } else if (MigrationMarks marks; Settle(context, path, *note, /*in_process=*/false, &marks, error)) {
            continue;
        }
        if (context.chain) context.chain->reportInitWarning(error);
    }
}

} // namespace wallet
