/*
 * Stores the node's peer addresses and its anchor peers on disk and loads them again. Saving runs
 * through SerializeFileDBImpl: SerializeDBImpl writes magic, body and checksum to a temporary
 * file, which is committed, closed and renamed over the target, in that order. Loading runs
 * through ReadFileDBImpl, which fills the caller's object while hashing and compares the checksum
 * last, so an object whose read threw must be discarded. LoadAddrman and ReadAnchors turn the
 * thrown error types into what the node does next. On the write path errno carries the cause
 * between functions, so it is cleared before a step and copied right after it.
 */
#include <addrdb.h>

#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/clientversion.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <logging/logging.h>
#include <logging/timer.h>
#include <random/random.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <uint256.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ios>
#include <limits>
#include <stdexcept>

namespace {

/** Writes to a file and hashes every byte written. */
class HashingFileWriter
{
public:
    explicit HashingFileWriter(AutoFile& file) : m_file{file} {}
    void write(std::span<const std::byte> src)
    {
        m_file.write(src);
        m_hasher.write(src);
    }
    template <typename T>
    HashingFileWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
    uint256 GetHash() { return m_hasher.GetHash(); }

private:
    AutoFile& m_file;
    HashWriter m_hasher;
};

/** Fills dst from file; a short file or a failed read is an error in words,
 *  not the stream library's text. */
void ReadFrom(AutoFile& file, std::span<std::byte> dst)
{
    // Cleared first, so that a number left by some earlier call is not reported as the cause of
    // this failure.
    errno = 0;
    try {
        file.read(dst);
    } catch (const std::ios_base::failure&) {
        // Copied before feof and the formatting below get a chance to change errno.
        const int err{errno};
        if (file.feof()) throw std::runtime_error{"Unexpected end of file"};
        throw std::runtime_error{strprintf("Read error: %s", ErrnoMessage(err))};
    }
}

/** Reads from a file of size bytes and hashes every byte read or skipped. */
class HashingFileReader
{
public:
    HashingFileReader(AutoFile& file, uint64_t size) : m_file{file}, m_left{size} {}
    void read(std::span<std::byte> dst)
    {
        ReadFrom(m_file, dst);
        m_hasher.write(dst);
        // Clamped, because the file may have grown since its size was taken: with 3 bytes left and
        // 8 read the result is 0, where a plain unsigned subtraction would wrap to a huge count.
        m_left -= std::min<uint64_t>(m_left, dst.size());
    }
    /** The bytes of the file not read yet, so that body readers can check
     *  the counts they read against them. */
    uint64_t size() const { return m_left; }
    // Skipped bytes still pass through read in pieces of up to 1024 bytes, since the checksum
    // covers them too; skipping 2500 bytes reads 1024, 1024 and 452. Seeking instead would make
    // the final comparison fail.
    void ignore(size_t num)
    {
        std::byte buf[1024];
        while (num > 0) {
            const size_t now{std::min(num, sizeof(buf))};
            read(std::span{buf, now});
            num -= now;
        }
    }
    template <typename T>
    HashingFileReader& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
    uint256 GetHash() { return m_hasher.GetHash(); }

private:
    AutoFile& m_file;
    HashWriter m_hasher;
    uint64_t m_left;
};

template <typename Data>
bool SerializeDBImpl(AutoFile& file, const Data& data)
{
    try {
        HashingFileWriter writer{file};
        writer << CurrentChainParams().MessageStart() << data;
        // The hash goes straight to the file and not through writer, so the checksum covers the
        // magic and the body but not itself.
        file << writer.GetHash();
    } catch (const std::exception& e) {
        // Logging may change errno, and SerializeFileDBImpl reads it after this function returns
        // false; it is saved and put back for that reason.
        const int err{errno};
        LogError("%s: Serialize or I/O error - %s\n", "SerializeDB", e.what());
        errno = err;
        return false;
    }
    return true;
}

/** Sets error, when given, to why path could not be written: err's text, or
 *  fallback when no error number was left. */
void SetWriteError(std::string* error, const fs::path& path, int err, const std::string& fallback)
{
    if (error) *error = FileWriteError(path, err != 0 ? ErrnoMessage(err) : fallback);
}

template <typename Data>
bool SerializeFileDBImpl(const std::string& prefix, const fs::path& path, const Data& data, std::string* error)
{
    // The temporary file lives in the target's own directory, which keeps the final rename within
    // one directory instead of crossing to another file system.
    const auto [tmp, handle]{CreateTemporaryFile(path.parent_path(), prefix)};
    const int open_err{errno};
    AutoFile file{handle};
    if (file.IsNull()) {
        LogError("%s: Failed to open file %s: %s", "SerializeFileDB", fs::PathToUtf8(tmp), ErrnoMessage(open_err));
        SetWriteError(error, path, open_err, "Cannot create a temporary file");
        return false;
    }
    // Passing ec selects the overload of fs::remove that does not throw; a failed cleanup is
    // ignored and the first error stays the one reported.
    std::error_code ec;
    // A serialization error that involves no system call leaves this at 0, and SetWriteError then
    // uses its fallback text.
    errno = 0;
    if (!SerializeDBImpl(file, data)) {
        const int err{errno};
        // Closed before the removal, because some platforms refuse to delete a file that is still
        // open.
        file.Close();
        fs::remove(tmp, ec);
        SetWriteError(error, path, err, "Serialize or I/O error");
        return false;
    }
    errno = 0;
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // pointing at contents that were never stored, with the old file already gone.
    if (!file.CommitToDisk()) {
        const int err{errno};
        file.Close();
        fs::remove(tmp, ec);
        LogError("%s: Failed to flush file %s\n", "SerializeFileDB", fs::PathToUtf8(tmp));
        SetWriteError(error, path, err, "Cannot flush the file");
        return false;
    }
    // Closing can still report a write error, so its result is checked while the old file is in
    // place.
    if (file.Close() != 0) {
        const int err{errno};
        fs::remove(tmp, ec);
        LogError("Failed to close file %s after commit: %s", fs::PathToUtf8(tmp), ErrnoMessage(err));
        SetWriteError(error, path, err, "Cannot close the file");
        return false;
    }
    errno = 0;
    // Up to this step the file at path is untouched, which is why the failure branches above only
    // have to delete tmp.
    if (!RenameReplacing(tmp, path)) {
        const int err{errno};
        fs::remove(tmp, ec);
        const std::string cause{err != 0 ? ErrnoMessage(err) : std::string{"Cannot copy the file into place"}};
        LogError("%s: Rename-into-place failed: cannot replace %s: %s", "SerializeFileDB", path, cause);
        if (error) *error = FileWriteError(path, cause);
        return false;
    }
    return true;
}

template <typename Data>
void ReadFileDBImpl(const fs::path& path, Data& data, uint64_t max_size)
{
    RegularFile opened{OpenRegularFile(path)};
    if (!opened.file) {
        // Only a missing file counts as not found: a file we merely cannot
        // read must not be replaced by an empty one.
        if (opened.error == ENOENT) throw DbNotFoundError{};
        throw DbUnreadableError(strprintf("Cannot open %s: %s", fs::PathToUtf8(path), opened.reason));
    }
    AutoFile file{opened.file};
    // Checked before a single byte is read, so an oversized file costs no work.
    if (opened.size > max_size) {
        throw DbUnreadableError(strprintf("Cannot read %s: File is too large (over %u bytes)", fs::PathToUtf8(path), max_size));
    }
    // The size covers the whole file, so while the body is read size() still includes the 32 bytes
    // of the checksum that follow it.
    HashingFileReader reader{file, opened.size};
    MessageStartChars magic;
    reader >> magic;
    // Checked before the body, so a file from another network gets this clear message and not some
    // parse error further on.
    if (magic != CurrentChainParams().MessageStart()) throw std::runtime_error{"Invalid network magic number"};
    reader >> data;
    uint256 stored;
    // Read from file and not through reader: these bytes must stay out of the hash they are
    // compared with.
    ReadFrom(file, std::as_writable_bytes(std::span{stored.data(), uint256::WIDTH}));
    // By now data is already filled. When this throws, LoadAddrman returns an error in place of
    // its manager and ReadAnchors clears its vector.
    if (stored != reader.GetHash()) throw std::runtime_error{"Checksum mismatch, data corrupted"};
    // Bytes after the checksum are not read: the checksum already vouches
    // for everything the body holds.
}

fs::path PeersPath(const ArgsManager& args) { return args.DataDirectory() / "peers.dat"; }

} // namespace

std::string FileWriteError(const fs::path& path, const std::string& cause)
{
    return strprintf("Cannot write %s: %s", fs::PathToUtf8(path), cause);
}

// Exclusive creation keeps the periodic dump and the shutdown dump apart even
// when they draw the same number.
std::pair<fs::path, FILE*> CreateTemporaryFile(const fs::path& dir, const std::string& prefix)
{
    constexpr int MAX_DRAWS{1000};
    fs::path tmp;
    for (int i = 0; i < MAX_DRAWS; ++i) {
        FastRandomContext rng;
        // Names run from prefix.0000 to prefix.ffff, 65536 in all.
        tmp = dir / strprintf("%s.%04x", prefix, rng.UniformBelow(uint64_t{0x10000}));
        errno = 0;
        if (FILE* f{OpenPathFile(tmp, "wbx")}) return {tmp, f};
        // Only a name that is already taken is worth another draw; a missing directory or lack of
        // permission would fail the same way each time. errno stays set for the caller, which
        // reads it straight after the call.
        if (errno != EEXIST) break;
    }
    return {tmp, nullptr};
}

bool SerializeDB(AutoFile& file, const AddrMan& data) { return SerializeDBImpl(file, data); }

bool SerializeFileDB(const std::string& prefix, const fs::path& path, const AddrMan& data, std::string* error)
{
    return SerializeFileDBImpl(prefix, path, data, error);
}

bool SerializeFileDB(const std::string& prefix, const fs::path& path, const std::vector<CAddress>& anchors,
                     std::string* error)
{
    // The parameters choose the address encoding and must match the ones ReadFileDB uses for
    // anchors, or the file cannot be read back.
    return SerializeFileDBImpl(prefix, path, WithParams(ADDR_DISK_V2, anchors), error);
}

// peers.dat keeps no size limit of its own: the body reader checks each count
// against what the node writes and what the rest of the file holds.
void ReadFileDB(const fs::path& path, AddrMan& data) { ReadFileDBImpl(path, data, std::numeric_limits<uint64_t>::max()); }

void ReadFileDB(const fs::path& path, std::vector<CAddress>& anchors)
{
    // Needs a name of its own because ReadFileDBImpl takes a non-const reference, which a
    // temporary cannot bind to.
    auto wrapped{WithParams(ADDR_DISK_V2, anchors)};
    ReadFileDBImpl(path, wrapped, MAX_ANCHORS_FILE_SIZE);
}

bool SavePeerAddresses(const ArgsManager& args, const AddrMan& addr, std::string* error)
{
    return SerializeFileDB("peers", PeersPath(args), addr, error);
}

util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args)
{
    // Clamped to 0 through 1000000: -5 becomes 0, which turns the checks off in
    // AddrManImpl::Check, and 2000000 becomes 1000000.
    const int32_t check_ratio{std::clamp<int32_t>(
        static_cast<int32_t>(static_cast<uint32_t>(args.IntOptionOr("-checkaddrman", 0))), 0, 1000000)};
    const bool deterministic{args.HasTestOption("addrman")};
    auto addrman{std::make_unique<AddrMan>(netgroupman, deterministic, check_ratio)};
    const auto start{SteadyNow()};
    const fs::path path{PeersPath(args)};
    // Handlers are tried in order, so the specific errors must stand before std::exception. With
    // that one first, a missing file on a first start would end in an error instead of a new file.
    try {
        ReadFileDB(path, *addrman);
        LogInfo("Loaded %i addresses from peers.dat  %dms", addrman->Count(),
                std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow() - start).count());
    } catch (const DbNotFoundError&) {
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_ratio);
        LogInfo("Creating peers.dat because the file was not found (%s)", path);
        // Saving the empty manager at once shows an unwritable data directory at startup and not
        // only at the first later save.
        if (std::string error; !SavePeerAddresses(args, *addrman, &error)) return util::Error{BilingualFromString(error)};
    } catch (const InvalidAddrManVersionError&) {
        // The old file is moved away before the new one is written, as saving would replace it. If
        // the move fails, nothing is written and the user has to act.
        if (!RenameReplacing(path, fs::path{path} += ".bak")) {
            return util::Error{TranslateToBilingual(
                TranslatableText{"Failed to rename invalid peers.dat file. Please move or delete it and try again."})};
        }
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_ratio);
        LogWarning("Creating new peers.dat because the file version was not compatible (%s). Original backed up to "
                   "peers.dat.bak",
                   path);
        if (std::string error; !SavePeerAddresses(args, *addrman, &error)) return util::Error{BilingualFromString(error)};
    } catch (const std::exception& e) {
        // DbUnreadableError, a wrong magic and a wrong checksum end here as well. The file is not
        // touched, so its contents can still be examined or recovered.
        return util::Error{FormatBilingual(
            TranslatableText{"Invalid or corrupt peers.dat (%s). If you believe this is a bug, please report it to %s. "
                             "As a workaround, you can move the file (%s) out of the way (rename, move, or delete) to "
                             "have a new one created on the next start."},
            e.what(), CLIENT_BUGREPORT, path)};
    }
    return addrman;
}

void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors)
{
    QDLog::Timer<std::chrono::seconds> timer{
        "DumpAnchors", strprintf("Flush %d outbound block-relay-only peer addresses to anchors.dat", anchors.size())};
    // The result is not used: each failure path below has already logged its cause.
    SerializeFileDB("anchors", anchors_db_path, anchors);
}

std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path, bool* kept)
{
    // Set on entry, so the caller's flag has a defined value on each way out.
    if (kept) *kept = false;
    std::vector<CAddress> anchors;
    try {
        ReadFileDB(anchors_db_path, anchors);
        LogInfo("Loaded %i addresses from %s", anchors.size(), anchors_db_path.filename());
    } catch (const DbNotFoundError&) {
        return {};
    } catch (const DbUnreadableError& e) {
        // Not the node's own file, or one it cannot open: leave it to the user.
        LogWarning("No anchors are tried: %s. The file is left as it is.", e.what());
        if (kept) *kept = true;
        return {};
    } catch (const std::exception& e) {
        LogWarning("No anchors are tried: %s is damaged (%s). The file is removed: it only names peers to try "
                   "first, and the next clean stop writes it afresh.",
                   anchors_db_path, e.what());
        // The read may have filled the vector before it failed, even completely when only the
        // checksum was wrong. Without this, unverified addresses would be returned.
        anchors.clear();
    }
    // Read once only: a start after a crash must not try the same anchors.
    if (std::error_code ec; !fs::remove(anchors_db_path, ec) && ec) {
        LogWarning("Cannot remove %s: %s", anchors_db_path, ErrnoMessage(ec.value()));
    }
    return anchors;
}
