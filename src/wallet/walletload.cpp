/*
 * Creates and opens wallets and hands each finished one to the list of loaded wallets.
 * CreateWallet and OpenWallet check the name, hold a LoadGuard so that two loads of one directory
 * cannot overlap, reserve file descriptors and note the start-up setting, and then open the
 * database. CWallet::CreateNew or CWallet::OpenExisting builds the wallet object over that
 * database, reads the options and attaches it to the chain, and PublishWallet comes last. Each
 * step that fails undoes the ones before it: the database is closed first, then the files a
 * creation made are removed, and the start-up change is not kept.
 */
#include <wallet/walletload.h>

#include <common/args.h>
#include <common/clientversion.h>
#include <common/messages.h>
#include <interfaces/chain.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/unfinished.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace wallet {

namespace {

// Names whose load is in progress in this process, and the wallet
// directories they lead to.
Mutex g_wallets_being_loaded_mutex;
// Guarded by g_wallets_being_loaded_mutex together with the set of paths below. A held LoadGuard
// has its name here, and its path there unless that path came out empty.
std::set<std::string> g_wallets_being_loaded;
std::set<fs::path> g_wallet_paths_being_loaded;

//! One path for every spelling of a wallet's directory (a trailing slash, an
//! absolute path, a link on the way); empty when the wallet directory is unknown.
fs::path LoadedPathKey(const std::string& name)
{
    // The path is first normalised as text and then resolved through the file system. If resolving
    // fails, the textual form is the key. The loop then strips a trailing slash, so "/w/a/" and
    // "/w/a" give the same key, and it stops at a bare root, which has no relative part left to
    // strip.
    try {
        const fs::path wallet_dir{ResolveWalletDir()};
        if (wallet_dir.empty()) return {};
        fs::path path{JoinToAbsolutePath(wallet_dir, fs::PathFromUtf8(name)).lexically_normal()};
        std::error_code ec;
        if (fs::path resolved{fs::weakly_canonical(path, ec)}; !ec) path = std::move(resolved);
        while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
        return path;
    } catch (const fs::filesystem_error&) {
        // The call itself then reports the directory it cannot look at.
        return {};
    }
}

//! "<prefix> <error>", the prefix untranslated.
bilingual_str Prefixed(const std::string& prefix, const bilingual_str& error)
{
    return ConcatBilingual(BilingualFromString(prefix + " "), error);
}

//! "<option> is set very high! <tail>".
bilingual_str HighWarning(const std::string& option, const TranslatableText& tail)
{
    return ConcatBilingual(ConcatBilingual(common::AmountHighWarning(option), BilingualFromString(" ")),
                           TranslateToBilingual(tail));
}

// Measured on the steady clock, so a change of the system time does not distort it. The result is
// cut to whole milliseconds: 1,999,999 ns gives 1.
int64_t MillisSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

//! What a creation made on disk, taken back when it fails: the data file it
//! made (under its creation mark, or unmarked where the file system has no
//! hard links), the file's journal and mark, and the directories the
//! wallet's path lacked.
class CreationLeftovers
{
public:
    //! Makes the directories and the marked data file; raises
    //! fs::filesystem_error, having removed what it made.
    explicit CreationLeftovers(const fs::path& path)
        : m_data_file{SQLiteDataFilePath(path)}, m_mark{CreationMarkPath(path)}
    {
        // The constructor can return early with m_made false and m_directories empty. Remove then
        // deletes nothing, so files that were there before this creation are left alone.
        std::error_code ec;
        // Another kind of path (a file of the old layout) is for the
        // database to refuse.
        const fs::file_status st{fs::symlink_status(path, ec)};
        // Two cases go on from here: the path does not exist yet, or it is a directory or a
        // symbolic link. Any other error while looking, such as a denied permission, counts as not
        // ours to touch.
        if (ec ? ec != std::errc::no_such_file_or_directory : !fs::is_directory(st) && !fs::is_symlink(st)) return;
        // The left side runs first and sets ec for the right side. A data file that exists, or one
        // whose existence cannot be determined, must not be claimed as made here, or a failed
        // creation would delete somebody's wallet.
        if (fs::exists(fs::symlink_status(m_data_file, ec)) || (ec && ec != std::errc::no_such_file_or_directory)) {
            return;
        }
        // Has to be worked out before create_directories, after which nothing on the path would be
        // missing any more and Remove could not tell new directories from old ones.
        m_directories = MissingDirectories(path);
        try {
            fs::create_directories(path);
            m_made = true;
            m_marked = MakeMarkedDataFile(path);
        } catch (const fs::filesystem_error&) {
            // The exception leaves the constructor, so no object exists on which Remove could be
            // called later. The directories are therefore taken back here, before the exception
            // goes on to CreateWallet.
            m_made = false;
            RemoveEmptyDirectories(m_directories);
            throw;
        }
    }

    //! The wallet is whole: it keeps its files. Raises fs::filesystem_error.
    void Finish()
    {
        // The mark goes before m_made is cleared: if RemoveMark raises, m_made is still true, and
        // the caller's Remove takes the whole creation back.
        if (m_marked) RemoveMark(m_mark, m_directories);
        m_made = false;
    }

    //! Call once the database is closed. Never raises.
    void Remove() const noexcept
    {
        // The files go before the directories, since RemoveEmptyDirectories stops at the first
        // directory that still has something in it.
        if (m_made) RemoveMadeFiles(m_data_file, m_mark);
        RemoveEmptyDirectories(m_directories);
    }

private:
    const fs::path m_data_file;
    const fs::path m_mark;
    // True from the making of the directories until Finish; while it is set, Remove deletes the
    // data file and its mark.
    bool m_made{false};
    // What MakeMarkedDataFile returned: false where the data file was made without a mark, in
    // which case Finish has no mark to remove.
    bool m_marked{false};
    // The directories this creation had to add, deepest first as MissingDirectories lists them,
    // which is the order in which they can be removed.
    std::vector<fs::path> m_directories;
};

//! Drops a wallet that was attached but never registered, and waits until
//! its database is closed.
void DiscardNewWallet(std::shared_ptr<CWallet>&& wallet)
{
    // Detaching has to come first: the chain's subscription holds a reference to the wallet, and
    // the wait below could not end while it does.
    if (wallet->HaveChain()) wallet->DetachFromChain();
    AwaitWalletRelease(std::move(wallet));
}

//! The encryption of a new wallet; the error text when it fails.
std::optional<bilingual_str> EncryptNewWallet(CWallet& wallet, const SecureText& passphrase, bool create_blank)
{
    // CreateWallet forces the blank flag for a wallet with a passphrase, so EncryptWallet finds no
    // keys here and generates no new seed. The first keys are made further down, once there is a
    // master key to encrypt them with, and so are not written in the clear.
    if (!wallet.EncryptWallet(passphrase)) {
        return BilingualFromString("Error: Wallet created but failed to encrypt.");
    }
    // The caller asked for a blank wallet: it keeps its master key but gets no key managers, and
    // it stays locked.
    if (create_blank) return std::nullopt;
    // EncryptWallet wipes the plain master key before it returns, so the wallet is locked at this
    // point and must be unlocked before new private keys can be encrypted.
    if (!wallet.UnlockWallet(passphrase)) {
        return BilingualFromString("Error: Wallet was encrypted but could not be unlocked");
    }
    {
        // The scope ends before LockWallet is called. LockWallet takes m_crypt_state_mutex and
        // then cs_wallet, and calling it with cs_wallet already held would reverse that order and
        // risk a deadlock.
        MutexLockScope lock{wallet.cs_wallet};
        wallet.SetupDescriptorScriptPubKeyMans();
    }
    // The new wallet is handed over locked, so its user has to give the passphrase before
    // spending.
    wallet.LockWallet();
    return std::nullopt;
}

//! Registration of a new or opened wallet, in the order load callbacks rely on.
void PublishWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    try {
        AnnounceLoadedWallet(context, wallet);
        RegisterWallet(context, wallet);
        // A wallet opened without a node (context.chain null) has no pool to follow.
        if (wallet->HaveChain()) CWallet::SyncWithMempoolAfterLoad(*wallet);
    } catch (...) {
        // A wallet that could not be published goes whole: out of the list and
        // off the chain, whose subscription would otherwise keep it alive,
        // following blocks and holding its file.
        UnregisterWallet(context, wallet, std::nullopt);
        // The caller has to learn of it too: its LoadOnStartupChange is then destroyed without
        // Keep. OpenWalletUnguarded turns a std::runtime_error into an error text, while
        // CreateWallet lets the exception pass.
        throw;
    }
}

} // namespace

// The path key is computed in the initialiser list, before the mutex is taken, so slow file system
// access does not hold up other loads. A guard that finds its name or path in use is still
// constructed; the caller has to ask Held().
LoadGuard::LoadGuard(const std::string& name) : m_name{name}, m_path{LoadedPathKey(name)}
{
    MutexLockScope lock{g_wallets_being_loaded_mutex};
    // The name alone is not enough: "a" and "a/" are different names that lead to one directory,
    // and the path key catches that. With an empty key the name is the sole test.
    m_held = !g_wallets_being_loaded.contains(name) &&
             (m_path.empty() || !g_wallet_paths_being_loaded.contains(m_path));
    // A refused guard inserts nothing, so the entries of the load that is already running stay as
    // they are.
    if (!m_held) return;
    g_wallets_being_loaded.insert(name);
    if (!m_path.empty()) g_wallet_paths_being_loaded.insert(m_path);
}

LoadGuard::~LoadGuard()
{
    // Without this test a refused guard would erase the entries of the load that turned it away,
    // and a third load could start beside the running one.
    if (!m_held) return;
    MutexLockScope lock{g_wallets_being_loaded_mutex};
    g_wallets_being_loaded.erase(m_name);
    if (!m_path.empty()) g_wallet_paths_being_loaded.erase(m_path);
}

std::optional<bilingual_str> WalletNameError(const std::string& name)
{
    // No value means the name is acceptable. An empty name passes here: CreateWallet refuses it
    // with a status of its own, while OpenWallet lets it through.
    if (name.find('\0') == std::string::npos) return std::nullopt;
    return BilingualFromString("Wallet name must not contain a NUL character (a zero byte): a file name ends at the "
                               "first one");
}

fs::path JoinWalletPath(const std::string& name)
{
    const fs::path wallet_dir{ResolveWalletDir()};
    // Joining a name to an empty directory would give a path that depends on something other than
    // the wallet directory. The exception names the -walletdir setting, and OpenWalletDatabase and
    // CreateWallet turn it into a BAD_PATH error.
    if (wallet_dir.empty()) {
        throw fs::filesystem_error("wallet directory", g_option_store.PathOption("-walletdir"),
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return JoinToAbsolutePath(wallet_dir, fs::PathFromUtf8(name));
}

// Walks from the path towards the root and collects what does not exist, deepest first. If "/w"
// exists and "/w/a/b" is asked for, the result is "/w/a/b", "/w/a". A path that exists gives an
// empty list.
std::vector<fs::path> MissingDirectories(const fs::path& path)
{
    std::vector<fs::path> missing;
    // A trailing slash leaves the path without a file name; its parent is the same directory
    // without the slash, so it is not listed twice.
    fs::path dir{path.has_filename() ? path : path.parent_path()};
    while (!dir.empty()) {
        std::error_code ec;
        const fs::file_status st{fs::symlink_status(dir, ec)};
        // Links are not followed, so even a dangling one counts as existing. An error other than
        // "not found" also ends the walk, because a directory that cannot be examined must not be
        // listed as missing and later removed.
        if (fs::exists(st) || (ec && ec != std::errc::no_such_file_or_directory)) break;
        missing.push_back(dir);
        // A root is its own parent; without this test the loop would not end when the root itself
        // is missing.
        if (dir == dir.parent_path()) break;
        dir = dir.parent_path();
    }
    return missing;
}

// Expects the deepest directory first, as MissingDirectories gives them. Errors are swallowed,
// which lets the noexcept CreationLeftovers::Remove call it.
void RemoveEmptyDirectories(const std::vector<fs::path>& directories)
{
    for (const fs::path& dir : directories) {
        std::error_code ec;
        const fs::file_status st{fs::symlink_status(dir, ec)};
        // One the failing step never made; its parents may exist.
        if (ec || !fs::exists(st)) continue;
        // From here on a refusal ends the whole pass instead of skipping one entry: if this
        // directory stays, its parents in the list are not empty and could not be removed either.
        // The emptiness test keeps files that something else put there in the meantime.
        if (!fs::is_directory(st)) return;
        if (!fs::is_empty(dir, ec) || ec) return;
        if (!fs::remove(dir, ec) || ec) return;
    }
}

// Decides by what is at the path now, without creating anything. A kind of path that cannot hold a
// wallet comes back as an error text, while a path that cannot be examined raises
// fs::filesystem_error, so callers have to handle both.
util::Result<fs::path> CheckWalletPath(const std::string& name)
{
    if (auto invalid{WalletNameError(name)}) return util::Error{std::move(*invalid)};
    const fs::path path{JoinWalletPath(name)};
    const fs::path name_path{fs::PathFromUtf8(name)};
    std::error_code ec;
    const fs::file_status st{fs::symlink_status(path, ec)};
    // "Not found" is an ordinary answer here, as a new wallet has no directory yet. Other errors
    // are raised with the path, from which the callers build their message.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("symlink_status", path, ec);
    switch (st.type()) {
    case fs::file_type::not_found:
    case fs::file_type::directory:
        return path;
    case fs::file_type::symlink: {
        // The link itself was examined above; this call follows it. A link to a directory is
        // accepted, while a dangling link or one to a file falls through to the error below.
        const fs::file_status target{fs::status(path, ec)};
        if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", path, ec);
        if (fs::is_directory(target)) return path;
        break;
    }
    case fs::file_type::regular:
        // The old layout: a data file directly in the wallet directory.
        if (name_path.filename() == name_path) return path;
        // A name equal to its own last component passed the test above: "old.dat" is accepted,
        // "sub/old.dat" ends here and is refused.
        break;
    default:
        break;
    }
    return util::Error{BilingualFromString(tfm::format(
        "Invalid -wallet path '%s'. -wallet path should point to a directory where wallet.dat and "
        "database/log.?????????? files can be stored, a location where such a directory could be created, or (for "
        "backwards compatibility) the name of an existing data file in -walletdir (%s)",
        name, ResolveWalletDir()))};
}

std::optional<bilingual_str> ReserveWalletDescriptors(const std::string& name, DatabaseOptions& options)
{
    // Options that already carry a reservation keep it, so a caller can reserve ahead of the load
    // and is not charged twice.
    if (options.descriptors && options.descriptors->Count() > 0) return std::nullopt;
    util::Result<util::DescriptorReservation> room{
        util::ReserveDescriptors(util::WALLET_DATABASE_DESCRIPTORS, tfm::format("wallet \"%s\"", name),
                                  /*keep_free=*/util::WALLET_DATABASE_DESCRIPTORS)};
    if (!room) return util::ResultErrorText(room);
    // Held through a shared pointer, so copies of the options share one reservation, and it lasts
    // until the last holder lets go of it.
    options.descriptors = std::make_shared<util::DescriptorReservation>(std::move(room.value()));
    return std::nullopt;
}

// On failure returns null with error and status filled in. Path problems, whether returned or
// raised by CheckWalletPath, become BAD_PATH; for the rest MakeDatabase has been handed status and
// error to fill in.
std::unique_ptr<WalletDatabase> OpenWalletDatabase(const std::string& name, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error)
{
    try {
        const util::Result<fs::path> path{CheckWalletPath(name)};
        if (!path) {
            error = util::ResultErrorText(path);
            status = DatabaseStatus::BAD_PATH;
            return nullptr;
        }
        return MakeDatabase(*path, options, status, error);
    } catch (const fs::filesystem_error& e) {
        // A wallet directory that may not be entered, a file that cannot be
        // looked at: the path and the reason, not the library's own text.
        error = common::PathAccessError(e);
        status = DatabaseStatus::BAD_PATH;
        return nullptr;
    }
}

// Refusals that need no disk access come first, then the guard, the descriptor reservation and the
// start-up setting, and after them the files. The guard is a local, so it covers everything up to
// publication. It is also declared before the start-up change and thus destroyed after it, which
// keeps the name reserved while an unkept change is taken back.
std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name,
                                      std::optional<bool> load_on_start, DatabaseOptions& options,
                                      DatabaseStatus& status, bilingual_str& error,
                                      std::vector<bilingual_str>& warnings)
{
    if (name.empty()) {
        error = BilingualFromString("Wallet name cannot be empty");
        status = DatabaseStatus::NAME_EMPTY;
        return nullptr;
    }
    if (auto invalid{WalletNameError(name)}) {
        error = std::move(*invalid);
        status = DatabaseStatus::NAME_INVALID;
        return nullptr;
    }
    // A local copy: the blank flag that may be added below does not show in the caller's options.
    uint64_t wallet_creation_flags{options.new_wallet_flags};
    Assert(wallet_creation_flags & WALLET_FLAG_DESCRIPTORS);
    options.wanted_kind = DatabaseKind::SQLITE_FILE;
    const SecureText& passphrase{options.new_wallet_passphrase};
    // Read before the flag is forced on the next statement. With a passphrase and no blank flag,
    // create_blank is false while the creation flags say blank: CreateNew makes no keys, and
    // EncryptNewWallet then sees that it has to.
    const bool create_blank{(wallet_creation_flags & WALLET_FLAG_BLANK) != 0};
    // A wallet born encrypted is first made blank.
    if (!passphrase.empty()) wallet_creation_flags |= WALLET_FLAG_BLANK;
    const bool private_keys_disabled{(wallet_creation_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS) != 0};
    if ((wallet_creation_flags & WALLET_FLAG_EXTERNAL_SIGNER) && !private_keys_disabled) {
        error = BilingualFromString("Private keys must be disabled when using an external signer");
        status = DatabaseStatus::CREATE_FAILED;
        return nullptr;
    }
    if (!passphrase.empty() && private_keys_disabled) {
        error = BilingualFromString("Passphrase provided but private keys are disabled. A passphrase is only used to "
                                    "encrypt private keys, so cannot be used for wallets with private keys disabled.");
        status = DatabaseStatus::CREATE_FAILED;
        return nullptr;
    }

    // Taken before the start-up list is touched: a creation of the same name
    // turned away here must not take back the name the other one listed.
    const LoadGuard guard{name};
    if (!guard.Held()) {
        error = LoadGuard::BusyError();
        status = DatabaseStatus::CREATE_FAILED;
        return nullptr;
    }
    // Before anything is made: a wallet the descriptor limit has no room
    // for, or a settings file that cannot take the name, fails the creation.
    if (auto refused{ReserveWalletDescriptors(name, options)}) {
        error = std::move(*refused);
        status = DatabaseStatus::CREATE_FAILED;
        return nullptr;
    }
    LoadOnStartupChange startup{context, name, load_on_start};
    if (startup.Error()) {
        error = *startup.Error();
        status = DatabaseStatus::CREATE_FAILED;
        return nullptr;
    }
    // The wallet is made under its creation mark, which goes once it is
    // whole: a failed creation removes what it made, and what a cut one
    // left is removed here first.
    std::optional<CreationLeftovers> leftovers;
    try {
        // A path that CheckWalletPath refuses is passed over in silence here. Nothing has been
        // made for it, and OpenWalletDatabase below repeats the check and supplies the message.
        if (const util::Result<fs::path> path{CheckWalletPath(name)}) {
            // Has to run before the CreationLeftovers object is made: a data file still lying
            // there would be taken for an existing wallet, and this creation would not clean up
            // after itself.
            if (const util::Result<void> removed{RemoveUnfinishedWallet(*path)}; !removed) {
                error = Prefixed("Wallet file verification failed.", util::ResultErrorText(removed));
                status = DatabaseStatus::VERIFY_FAILED;
                return nullptr;
            }
            leftovers.emplace(*path);
        }
    } catch (const fs::filesystem_error& e) {
        error = Prefixed("Wallet file verification failed.", common::PathAccessError(e));
        status = DatabaseStatus::BAD_PATH;
        return nullptr;
    }
    // Call this only when neither a database nor a wallet still has the file open. The optional is
    // empty if the path was refused, and then there is nothing to remove.
    const auto remove_leftovers{[&] {
        if (leftovers) leftovers->Remove();
    }};
    std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(name, options, status, error)};
    if (!database) {
        remove_leftovers();
        error = Prefixed("Wallet file verification failed.", error);
        // Replaces the more detailed status OpenWalletDatabase has set, BAD_PATH included; the
        // text in error keeps the reason.
        status = DatabaseStatus::VERIFY_FAILED;
        return nullptr;
    }
    if (context.chain) context.chain->reportInitMessage(TranslateLiteral(TranslatableText{"Creating wallet…"}));

    std::shared_ptr<CWallet> wallet;
    try {
        wallet = CWallet::CreateNew(context, name, std::move(database), wallet_creation_flags, error, warnings);
        if (!wallet) {
            error = Prefixed("Wallet creation failed.", error);
            status = DatabaseStatus::CREATE_FAILED;
            remove_leftovers();
            return nullptr;
        }
        if (!passphrase.empty() && !private_keys_disabled) {
            if (const auto failure{EncryptNewWallet(*wallet, passphrase, create_blank)}) {
                error = *failure;
                status = DatabaseStatus::ENCRYPT_FAILED;
                // The order matters: DiscardNewWallet returns once the database is closed, and the
                // files may be removed only after that.
                DiscardNewWallet(std::move(wallet));
                remove_leftovers();
                return nullptr;
            }
        }
        // Still inside the try block, so that a mark that cannot be removed fails the creation and
        // the handlers below take the files back. It also comes before publication: once others
        // can see the wallet, its files are no longer this function's to delete.
        if (leftovers) leftovers->Finish();
    } catch (const fs::filesystem_error& e) {
        // The pointer is null if the exception came out of CreateNew, before the assignment; then
        // there is no wallet here to discard.
        if (wallet) DiscardNewWallet(std::move(wallet));
        remove_leftovers();
        error = Prefixed("Wallet creation failed.", common::PathAccessError(e));
        status = DatabaseStatus::CREATE_FAILED;
        return nullptr;
    } catch (...) {
        if (wallet) DiscardNewWallet(std::move(wallet));
        remove_leftovers();
        throw;
    }
    {
        MutexLockScope lock{wallet->cs_wallet};
        wallet->LogWalletSizes();
    }
    PublishWallet(context, wallet);
    // Reached only after publication succeeded. An earlier return or exception leaves the change
    // unkept, so the name does not stay in the start-up list for a wallet that was not loaded.
    startup.Keep();
    status = DatabaseStatus::OK;
    return wallet;
}

std::shared_ptr<CWallet> OpenWallet(WalletContext& context, const std::string& name,
                                    std::optional<bool> load_on_start, const DatabaseOptions& options,
                                    DatabaseStatus& status, bilingual_str& error,
                                    std::vector<bilingual_str>& warnings)
{
    if (auto invalid{WalletNameError(name)}) {
        error = std::move(*invalid);
        status = DatabaseStatus::NAME_INVALID;
        return nullptr;
    }
    const LoadGuard guard{name};
    if (!guard.Held()) {
        error = LoadGuard::BusyError();
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
    return OpenWalletUnguarded(context, name, load_on_start, options, status, error, warnings);
}

// Takes no LoadGuard of its own; OpenWallet calls it with one held, and another caller has to see
// to it that the same wallet is not being loaded twice. Unlike a creation it has no files to take
// back on failure.
std::shared_ptr<CWallet> OpenWalletUnguarded(WalletContext& context, const std::string& name,
                                             std::optional<bool> load_on_start, const DatabaseOptions& options,
                                             DatabaseStatus& status, bilingual_str& error,
                                             std::vector<bilingual_str>& warnings, const BeforePublish& before_publish)
{
    // Before the file is opened: a wallet the descriptor limit has no room
    // for, or a settings file that cannot take the name, fails the load.
    DatabaseOptions reserved{options};
    // The caller's options are const, so the reservation goes into the copy. If the caller had
    // made one already, the copy shares it and no second one is taken.
    if (auto refused{ReserveWalletDescriptors(name, reserved)}) {
        error = std::move(*refused);
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
    LoadOnStartupChange startup{context, name, load_on_start};
    if (startup.Error()) {
        error = *startup.Error();
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
    try {
        std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(name, reserved, status, error)};
        if (!database) {
            // The status is left as OpenWalletDatabase set it, so a bad path can still be told
            // from other failures.
            error = Prefixed("Wallet file verification failed.", error);
            return nullptr;
        }
        if (context.chain) context.chain->reportInitMessage(TranslateLiteral(TranslatableText{"Loading wallet…"}));
        std::shared_ptr<CWallet> wallet{CWallet::OpenExisting(context, name, std::move(database), error, warnings)};
        if (!wallet) {
            error = Prefixed("Wallet loading failed.", error);
            status = DatabaseStatus::LOAD_FAILED;
            return nullptr;
        }
        // The last point at which the load can be refused: the wallet is read and attached to the
        // chain, but not yet announced or listed. A returned text becomes the error, and the
        // wallet is detached and closed before the caller hears of it.
        if (before_publish) {
            if (auto refused{before_publish()}) {
                DiscardNewWallet(std::move(wallet));
                error = std::move(*refused);
                status = DatabaseStatus::LOAD_FAILED;
                return nullptr;
            }
        }
        PublishWallet(context, wallet);
        startup.Keep();
        return wallet;
    } catch (const std::runtime_error& e) {
        error = BilingualFromString(e.what());
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
}

std::shared_ptr<CWallet> CWallet::CreateNew(WalletContext& context, const std::string& name,
                                            std::unique_ptr<WalletDatabase> database, uint64_t wallet_creation_flags,
                                            bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    // Taken now because the database is moved into the wallet two statements on, after which this
    // pointer is null.
    const std::string file{database->DataFilePath()};
    const auto start{std::chrono::steady_clock::now()};
    const std::shared_ptr<CWallet> walletInstance(new CWallet(context.chain, name, std::move(database)), DisposeWallet);
    if (!LoadWalletArgs(walletInstance, context, error, warnings)) return nullptr;
    // The batch is a temporary that ends with this statement, so it is not open during the writes
    // that follow.
    if (!WalletBatch{walletInstance->Database()}.Batch().WriteValue(DBKeys::VERSION, WALLET_CLIENT_VERSION)) {
        error = FormatBilingual(TranslatableText{"Error creating %s: Could not write version metadata."}, file);
        return nullptr;
    }
    {
        MutexLockScope lock{walletInstance->cs_wallet};
        walletInstance->InitWalletFlags(wallet_creation_flags | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        Assert(walletInstance->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        // A blank or watch-only wallet starts without key managers.
        if ((wallet_creation_flags & WALLET_FLAG_EXTERNAL_SIGNER) ||
            !(wallet_creation_flags & (WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK))) {
            // An external signer wallet gets here although its private keys are disabled, since
            // its flag is tested first. A wallet to be encrypted carries the blank flag, so it
            // does not come here and gets its managers in EncryptNewWallet.
            walletInstance->SetupDescriptorScriptPubKeyMans();
        }
        // A new wallet has no history: it starts at the tip, with no rescan.
        if (context.chain) {
            // No value means the chain has no tip yet; then no position is recorded.
            if (const std::optional<int> tip{context.chain->tipHeight()}) {
                walletInstance->SetLastBlockProcessed(context.chain->getBlockHash(*tip), *tip, /*save=*/true);
            }
        }
    }
    walletInstance->WalletLogPrintf("Wallet completed creation in %15dms\n", MillisSince(start));
    walletInstance->TopUpActiveKeyPools();
    if (context.chain && !AttachToChain(walletInstance, *context.chain, /*rescan_required=*/false, error)) {
        return nullptr;
    }
    return walletInstance;
}

std::shared_ptr<CWallet> CWallet::OpenExisting(WalletContext& context, const std::string& name,
                                               std::unique_ptr<WalletDatabase> database, bilingual_str& error,
                                               std::vector<bilingual_str>& warnings)
{
    // Opening has two halves: ReadExisting reads the file without attaching to the chain, and
    // FinishOpening fills the key pools and attaches. A null wallet from the first half means that
    // error is already set, and the second is not run.
    ReadWallet read{ReadExisting(context, name, std::move(database), error, warnings)};
    if (!read.wallet || !FinishOpening(context, read, error, warnings)) return nullptr;
    return read.wallet;
}

CWallet::ReadWallet CWallet::ReadExisting(WalletContext& context, const std::string& name,
                                          std::unique_ptr<WalletDatabase> database, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings)
{
    const std::string file{database->DataFilePath()};
    const auto start{std::chrono::steady_clock::now()};
    const std::shared_ptr<CWallet> wallet(new CWallet(context.chain, name, std::move(database)), DisposeWallet);
    if (!LoadWalletArgs(wallet, context, error, warnings)) return {};
    const DBErrors result{wallet->PopulateWalletFromDB(error, warnings)};
    // These three results give a usable wallet, the last two with a warning added by
    // PopulateWalletFromDB. For the others it has set error, and the empty result makes
    // OpenExisting return null.
    if (result != DBErrors::LOADED && result != DBErrors::RESCAN_REQUIRED && result != DBErrors::RECOVERABLE_ERROR) {
        return {};
    }
    // A contradiction between the flag and the keys is reported, but does not stop the load. One
    // warning is enough however many managers hold keys, hence the break.
    if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        MutexLockScope lock{wallet->cs_wallet};
        for (const ScriptPubKeyMan* spkm : wallet->ActiveScriptPubKeyMans()) {
            if (spkm->HasPrivateKeys()) {
                warnings.push_back(FormatBilingual(
                    TranslatableText{"Warning: Private keys detected in wallet {%s} with disabled private keys"}, file));
                break;
            }
        }
    }
    wallet->WalletLogPrintf("Wallet completed loading in %15dms\n", MillisSince(start));
    // The rescan is not done here, as the wallet is not attached yet; the flag travels to
    // AttachToChain by way of FinishOpening.
    return {wallet, result == DBErrors::RESCAN_REQUIRED};
}

bool CWallet::FinishOpening(WalletContext& context, const ReadWallet& read, bilingual_str& error,
                            std::vector<bilingual_str>& warnings)
{
    const std::shared_ptr<CWallet>& wallet{read.wallet};
    {
        // The key pools as -keypool asks, all or none; a wallet is not
        // refused for key pools that this machine's memory cannot hold.
        MutexLockScope lock{wallet->cs_wallet};
        const uint64_t growth{wallet->ActiveTopUpGrowth(0)};
        const CallIndexBudget budget{wallet->m_reserved_indexes, growth};
        // Either the budget covers the growth of all active pools or none is filled. For example,
        // if the pools would need 4,000 more indexes and there is room for 3,000, nothing is added
        // and the load goes on with a warning.
        if (budget.Taken()) {
            wallet->TopUpActiveKeyPools();
        } else {
            const std::string why{RangeMemoryText(growth)};
            wallet->WalletLogPrintf("Key pools not filled to %d addresses: %s\n", wallet->m_lookahead_size, why);
            warnings.push_back(FormatBilingual(
                TranslatableText{"The key pools of wallet %s cannot be filled to %d addresses (-keypool): %s. "
                                 "The wallet is loaded with the addresses it has."},
                wallet->UserDisplayName(), wallet->m_lookahead_size, why));
        }
    }
    // Runs with cs_wallet released, between the two scopes that take it. A failure here fails the
    // load, unlike the key pools above.
    if (context.chain && !AttachToChain(wallet, *context.chain, read.rescan_required, error)) return false;
    {
        MutexLockScope lock{wallet->cs_wallet};
        wallet->LogWalletSizes();
    }
    return true;
}

// Reads the records and turns the outcome into a message. Problems the wallet can live with go to
// warnings, the rest to error, and the result is returned unchanged for ReadExisting to judge.
DBErrors CWallet::PopulateWalletFromDB(bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    MutexLockScope lock{cs_wallet};
    // Reading adds to what the object holds, so it must be fresh: calling this a second time on
    // one wallet would trip these checks.
    Assert(m_spk_managers.empty());
    Assert(m_wallet_flags == 0);
    DBErrors result;
    {
        // The inner scope ends the batch before Compact rewrites the database below.
        WalletBatch batch{Database()};
        result = batch.LoadWalletRecords(*this);
    }
    // Even after a successful rewrite the result stays REWRITE_REQUIRED, so this load still fails
    // and asks for a restart; the rewritten file serves the next one.
    if (result == DBErrors::REWRITE_REQUIRED && Database().Compact()) {
        for (const auto& [id, spkm] : m_spk_managers) spkm->RewriteDatabase();
    }
    if (m_spk_managers.empty()) {
        Assert(m_external_spk_managers.empty());
        Assert(m_internal_spk_managers.empty());
    }
    const std::string file{Database().DataFilePath()};
    switch (result) {
    case DBErrors::LOADED:
        break;
    case DBErrors::RESCAN_REQUIRED:
        warnings.push_back(FormatBilingual(
            TranslatableText{"Error reading %s! Transaction data may be missing or incorrect. Rescanning wallet."}, file));
        break;
    case DBErrors::REWRITE_REQUIRED:
        error = FormatBilingual(TranslatableText{"Wallet needed to be rewritten: restart %s to complete"},
                                CLIENT_PRODUCT_NAME);
        break;
    case DBErrors::SIGNER_SUPPORT_MISSING:
        error = FormatBilingual(
            TranslatableText{"Error loading %s: External signer wallet being loaded without external signer support compiled"},
            file);
        break;
    case DBErrors::RECOVERABLE_ERROR:
        warnings.push_back(FormatBilingual(TranslatableText{"Error reading %s! All keys read correctly, but transaction "
                                                            "data or address metadata may be missing or incorrect."},
                                           file));
        break;
    case DBErrors::NEWER_VERSION:
        error = FormatBilingual(TranslatableText{"Error loading %s: Wallet requires newer version of %s"}, file,
                                CLIENT_PRODUCT_NAME);
        break;
    case DBErrors::UNKNOWN_DESCRIPTOR_FOUND:
        error = FormatBilingual(TranslatableText{"Unrecognized descriptor found. Loading wallet %s\n\nThe wallet might "
                                                 "have been created on a newer version.\nPlease try running the latest "
                                                 "software version.\n"},
                                file);
        break;
    case DBErrors::LOAD_REFUSED:
        error = FormatBilingual(TranslatableText{"Error loading %s"}, file);
        // No fault of the file: the caller is told why it may try again.
        if (StopRequested()) error = ConcatBilingual(error, BilingualFromString(strprintf(": %s", LoadInterrupted{}.what())));
        break;
    case DBErrors::LEGACY_ENTRY_IN_DESCRIPTOR_WALLET:
        error = FormatBilingual(TranslatableText{"Unexpected legacy entry in descriptor wallet found. Loading wallet "
                                                 "%s\n\nThe wallet might have been tampered with or created with "
                                                 "malicious intent.\n"},
                                file);
        break;
    case DBErrors::LEGACY_FORMAT:
        error = FormatBilingual(TranslatableText{"Error loading %s: Wallet is a legacy wallet. Please migrate to a "
                                                 "descriptor wallet using the migration tool (migratewallet RPC)."},
                                file);
        break;
    case DBErrors::CORRUPTED:
        error = FormatBilingual(TranslatableText{"Error loading %s: Wallet corrupted"}, file);
        break;
    case DBErrors::MASTER_KEY_MISSING:
        error = FormatBilingual(TranslatableText{"Error loading %s: Wallet corrupted: its private keys are encrypted, "
                                                 "but the master key that decrypts them is missing"},
                                file);
        break;
    case DBErrors::TOO_LARGE:
        error = FormatBilingual(TranslatableText{"Error loading %s: Wallet is too large for this machine's memory: its "
                                                 "address ranges hold more indexes than the memory can hold beside the "
                                                 "wallets already loaded"},
                                file);
        break;
    }
    return result;
}

// Copies the options into the wallet before its records are read. It stops at the first bad option
// with error set and may leave earlier ones applied, which does no harm as both callers then drop
// the wallet.
bool CWallet::LoadWalletArgs(const std::shared_ptr<CWallet>& wallet, const WalletContext& context,
                             bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    const ArgsManager& args{*Assert(context.args)};
    // Parses an amount option; false with error set when it does not parse.
    const auto amount_option{[&](const std::string& option, CAmount& amount) {
        // An option that is not given reads as empty text here, so the callers test HasOption
        // first and leave the default alone.
        const std::string text{args.StringOptionOr("-" + option, "")};
        const std::optional<CAmount> parsed{ParseAmount(text)};
        if (!parsed) {
            error = common::InvalidAmountMessage(option, text);
            return false;
        }
        amount = *parsed;
        return true;
    }};
    // Hands set the output type an option names, if it is given; false with
    // error set when it names none.
    const auto type_option{[&](const std::string& option, const TranslatableText& message,
                               const std::function<void(OutputType)>& set) {
        const std::string text{args.StringOptionOr(option, "")};
        // An option given with an empty value is treated like one not given: the wallet keeps its
        // default type.
        if (text.empty()) return true;
        const std::optional<OutputType> type{OutputTypeFromName(text)};
        if (!type) {
            error = FormatBilingual(message, text);
            return false;
        }
        set(*type);
        return true;
    }};
    if (!type_option("-addresstype", TranslatableText{"Unknown address type '%s'"},
                     [&](OutputType type) { wallet->m_address_type_default = type; })) {
        return false;
    }
    if (!type_option("-changetype", TranslatableText{"Unknown change type '%s'"},
                     [&](OutputType type) { wallet->m_change_type_default = type; })) {
        return false;
    }
    // A rate option, in base units per 1,000 virtual bytes, when given;
    // false on a bad amount.
    const auto rate_option{[&](const std::string& option, const std::optional<TranslatableText>& high_warning_tail,
                               FeeRate& rate) {
        if (!args.HasOption("-" + option)) return true;
        CAmount per_kvb{0};
        if (!amount_option(option, per_kvb)) return false;
        // A high rate is warned about and still used. The limit itself passes quietly: 1,000,000
        // gives no warning, 1,000,001 does.
        if (high_warning_tail && per_kvb > 1000000) {
            warnings.push_back(HighWarning("-" + option, *high_warning_tail));
        }
        rate = FeeRate{per_kvb, 1000};
        return true;
    }};
    if (!rate_option("mintxfee", TranslatableText{"This is the minimum transaction fee you pay on every transaction."},
                     wallet->m_min_tx_feerate)) {
        return false;
    }
    CAmount amount{0};
    if (args.HasOption("-maxapsfee")) {
        // Compared as text, so this one negative value bypasses the amount parser and is stored as
        // minus one base unit.
        if (args.StringOptionOr("-maxapsfee", "") == "-1") {
            amount = -1;
        } else {
            if (!amount_option("maxapsfee", amount)) return false;
            if (amount > 10000) {
                warnings.push_back(HighWarning("-maxapsfee", TranslatableText{"This is the maximum transaction fee you pay "
                                                                              "(in addition to the normal fee) to "
                                                                              "prioritize partial spend avoidance over "
                                                                              "regular coin selection."}));
            }
        }
        wallet->m_partial_spend_fee_limit = amount;
    }
    if (!rate_option("fallbackfee",
                     TranslatableText{"This is the transaction fee you may pay when fee estimates are not available."},
                     wallet->m_fallback_feerate)) {
        return false;
    }
    // Derived from the rate, so it has to follow the option above: a rate of zero, whether
    // configured or the default, turns the fallback off.
    wallet->m_fallback_fee_enabled = wallet->m_fallback_feerate.FeePerThousand() != 0;
    if (!rate_option("discardfee",
                     TranslatableText{"This is the transaction fee you may discard if change is smaller than dust at "
                                      "this level"},
                     wallet->m_discard_feerate)) {
        return false;
    }
    if (args.HasOption("-maxtxfee")) {
        if (!amount_option("maxtxfee", amount)) return false;
        if (amount > 100000000) {
            warnings.push_back(FormatBilingual(
                TranslatableText{"%s is set very high! Fees this large could be paid on a single transaction."},
                "-maxtxfee"));
        }
        // The total is read as the fee of a 1,000 vbyte transaction. With a relay minimum of 1,000
        // base units per 1,000 vbytes, a maximum of 999 is refused and 1,000 is accepted. Without
        // a chain there is no minimum to compare with, and the check is skipped.
        if (context.chain && FeeRate{amount, 1000} < context.chain->minimumRelayFeeRate()) {
            error = FormatBilingual(TranslatableText{"Invalid amount for %s=<amount>: '%s' (must be at least the "
                                                     "minrelay fee of %s to prevent stuck transactions)"},
                                    "-maxtxfee", args.StringOptionOr("-maxtxfee", ""),
                                    context.chain->minimumRelayFeeRate().ToString());
            return false;
        }
        wallet->m_max_tx_fee_default = amount;
    }
    // Passing no warning text means that a high value of this option is accepted without comment.
    if (!rate_option("consolidatefeerate", std::nullopt, wallet->m_consolidation_feerate)) return false;
    // Looks at the node's own relay minimum, not at a wallet option; nothing in the wallet is
    // changed by it.
    if (context.chain && context.chain->minimumRelayFeeRate().FeePerThousand() > 1000000) {
        warnings.push_back(
            HighWarning("-minrelaytxfee", TranslatableText{"The wallet will avoid paying less than the minimum relay fee."}));
    }
    wallet->m_fee_target_blocks = static_cast<int>(args.IntOptionOr("-txconfirmtarget", DEFAULT_TX_CONFIRM_TARGET));
    wallet->m_spend_unconfirmed_change = args.BoolOptionOr("-spendzeroconfchange", DEFAULT_SPEND_ZEROCONF_CHANGE);
    wallet->m_opt_in_rbf = args.BoolOptionOr("-walletrbf", DEFAULT_WALLET_RBF);
    // At least one address is looked ahead: 0 or a negative number becomes 1. FinishOpening later
    // tries to fill the key pools to this size.
    wallet->m_lookahead_size = std::max<int64_t>(args.IntOptionOr("-keypool", DEFAULT_KEYPOOL_SIZE), 1);
    wallet->m_tx_notify_command = args.StringOptionOr("-walletnotify", "");
    wallet->m_relay_own_txs = args.BoolOptionOr("-walletbroadcast", DEFAULT_WALLET_BROADCAST);
    return true;
}

} // namespace wallet
