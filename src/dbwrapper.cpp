#include <dbwrapper.h>

#include <logging/logging.h>
#include <random/random.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t DBWRAPPER_MAX_FILE_SIZE{32 << 20};

// The obfuscation key record: "\0obfuscate_key" serialised as a string.
const std::string OBFUSCATION_KEY{"\000obfuscate_key", 14};

leveldb::Slice AsSlice(std::span<const std::byte> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::byte> AsBytes(const leveldb::Slice& slice)
{
    return std::as_bytes(std::span{slice.data(), slice.size()});
}

int SetMaxOpenFiles(leveldb::Options& options)
{
    // LevelDB's default of 1000 open files is kept.
    const int default_open_files{options.max_open_files};
    LogDebug(QDLog::LEVELDB, "LevelDB using max_open_files=%d (default=%d)\n", options.max_open_files, default_open_files);
    return options.max_open_files;
}

// CURRENT holds one line naming the manifest; a manifest grows by one record
// per change of the file set and is written afresh at each open, so even a
// database used for years keeps it far below this size. Both are read whole
// at the open, which nothing interrupts: larger ones are damage, refused
// before LevelDB reads them.
constexpr uint64_t MAX_CURRENT_FILE_BYTES{4096};
constexpr uint64_t MAX_MANIFEST_FILE_BYTES{1ULL << 30};
// A write-ahead log is replayed whole at the open as well. LevelDB starts a
// new one once its write buffer (at most 1 GiB) is full, so a log holds that
// and the batch written last, which the node cuts far below the rest.
constexpr uint64_t MAX_LOG_FILE_BYTES{4ULL << 30};

std::string BaseName(const std::string& f)
{
    const size_t slash{f.rfind('/')};
    return slash == std::string::npos ? f : f.substr(slash + 1);
}

// A write-ahead log replayed at the open. LevelDB skips zeros as padding and
// deletes the log once replayed, so a log of nothing but zeros would vanish
// without a word: say so, naming it.
class ZeroWatchingFile final : public leveldb::SequentialFile
{
public:
    ZeroWatchingFile(std::string name, leveldb::SequentialFile* file) : m_name{std::move(name)}, m_file{file} {}
    ~ZeroWatchingFile() override
    {
        if (m_only_zeros && m_bytes > 0) {
            LogWarning("Database log %s holds nothing but zeros (%u bytes read): it has no record to recover, and "
                       "the database drops it",
                       m_name, m_bytes);
        }
    }
    leveldb::Status Read(size_t n, leveldb::Slice* result, char* scratch) override
    {
        const leveldb::Status status{m_file->Read(n, result, scratch)};
        if (!status.ok()) {
            m_only_zeros = false;
        } else if (m_only_zeros) {
            m_only_zeros = std::all_of(result->data(), result->data() + result->size(), [](char c) { return c == 0; });
            m_bytes += result->size();
        }
        return status;
    }
    leveldb::Status Skip(uint64_t n) override
    {
        // What is skipped is not seen: no claim about it.
        m_only_zeros = false;
        return m_file->Skip(n);
    }

private:
    const std::string m_name;
    const std::unique_ptr<leveldb::SequentialFile> m_file;
    uint64_t m_bytes{0};
    bool m_only_zeros{true};
};

// Refuses a database file that is not a regular file (a FIFO or a device
// left in the directory) before LevelDB opens it: reading or writing one
// would hold the node past any signal. A stale link or FIFO at a name
// LevelDB creates afresh is removed first instead of being written through.
class RegularFilesEnv final : public leveldb::EnvWrapper
{
public:
    RegularFilesEnv() : EnvWrapper{leveldb::Env::Default()} {}

    leveldb::Status NewSequentialFile(const std::string& f, leveldb::SequentialFile** r) override
    {
        *r = nullptr;
        const leveldb::Status kind{CheckKind(f, /*read_whole=*/true)};
        if (!kind.ok()) return kind;
        const leveldb::Status status{target()->NewSequentialFile(f, r)};
        const std::string name{BaseName(f)};
        if (status.ok() && name.size() > 4 && name.ends_with(".log")) *r = new ZeroWatchingFile{f, *r};
        return status;
    }
    leveldb::Status NewRandomAccessFile(const std::string& f, leveldb::RandomAccessFile** r) override
    {
        *r = nullptr;
        const leveldb::Status kind{CheckKind(f)};
        return kind.ok() ? target()->NewRandomAccessFile(f, r) : kind;
    }
    leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override
    {
        *r = nullptr;
        RemoveUnlessRegular(f);
        return target()->NewWritableFile(f, r);
    }
    leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override
    {
        *r = nullptr;
        const leveldb::Status kind{CheckKind(f)};
        return kind.ok() ? target()->NewAppendableFile(f, r) : kind;
    }
    leveldb::Status LockFile(const std::string& f, leveldb::FileLock** l) override
    {
        *l = nullptr;
        RemoveUnlessRegular(f);
        return target()->LockFile(f, l);
    }

private:
    // A missing file is left to LevelDB, which reports it in its own words.
    // With `read_whole`, CURRENT and a manifest are also checked for size.
    static leveldb::Status CheckKind(const std::string& f, bool read_whole = false)
    {
        struct stat st{};
        if (::stat(f.c_str(), &st) != 0) return leveldb::Status::OK();
        if (!S_ISREG(st.st_mode)) {
            return leveldb::Status::IOError(f, S_ISDIR(st.st_mode) ? "Is a directory" : "Not a regular file");
        }
        if (!read_whole) return leveldb::Status::OK();
        const uint64_t size{static_cast<uint64_t>(st.st_size)};
        const std::string name{BaseName(f)};
        if (name == "CURRENT" && size > MAX_CURRENT_FILE_BYTES) {
            return leveldb::Status::IOError(
                f, strprintf("File is too large (over %u bytes); it must hold one line naming the manifest",
                             MAX_CURRENT_FILE_BYTES));
        }
        if (name.starts_with("MANIFEST-") && size > MAX_MANIFEST_FILE_BYTES) {
            return leveldb::Status::IOError(
                f, strprintf("File is too large (over %u bytes) for a database manifest", MAX_MANIFEST_FILE_BYTES));
        }
        if (name.size() > 4 && name.ends_with(".log") && size > MAX_LOG_FILE_BYTES) {
            return leveldb::Status::IOError(
                f, strprintf("File is too large (over %u bytes) for a database log", MAX_LOG_FILE_BYTES));
        }
        return leveldb::Status::OK();
    }
    static void RemoveUnlessRegular(const std::string& f)
    {
        struct stat st{};
        // Only what may have been left there: never a device or a socket.
        if (::lstat(f.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode))) ::unlink(f.c_str());
    }
};

// LevelDB takes a directory without CURRENT for a new database and then
// deletes every table it does not know: a directory that holds tables, logs
// or manifests but no usable CURRENT is refused instead, as it is. A first
// manifest alone is what a stop leaves between the two writes of a new
// database, which holds nothing yet.
std::optional<std::string> LostCurrentProblem(const fs::path& dir)
{
    const fs::path current{dir / "CURRENT"};
    if (IsLinkToNothing(current)) return strprintf("%s: %s", fs::PathToUtf8(current), LINK_TO_NOTHING);
    std::error_code ec;
    if (fs::symlink_status(current, ec).type() != fs::file_type::not_found) return std::nullopt;
    for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string name{fs::PathToUtf8(it->path().filename())};
        if (name.ends_with(".ldb") || name.ends_with(".sst") || name.ends_with(".log") ||
            (name.starts_with("MANIFEST-") && name != "MANIFEST-000001")) {
            return strprintf("%s: No such file, though the database holds %s: it is not opened, since that would "
                             "replace it with an empty database",
                             fs::PathToUtf8(current), name);
        }
    }
    return std::nullopt;
}

leveldb::Env* FileEnv()
{
    static RegularFilesEnv* const env{new RegularFilesEnv{}}; // never destroyed, as LevelDB's own
    return env;
}

leveldb::Options GetOptions(size_t cache_size)
{
    leveldb::Options options;
    options.block_cache = leveldb::NewLRUCache(cache_size / 2);
    options.write_buffer_size = cache_size / 4;
    options.filter_policy = leveldb::NewBloomFilterPolicy(10);
    options.compression = leveldb::kNoCompression;
    options.info_log = new CQuendalLevelDBLogger();
    options.paranoid_checks = true;
    options.env = FileEnv();
    options.max_file_size = std::max(options.max_file_size, static_cast<size_t>(DBWRAPPER_MAX_FILE_SIZE));
    SetMaxOpenFiles(options);
    return options;
}

} // namespace

void CQuendalLevelDBLogger::Logv(const char* format, va_list ap)
{
    if (!LogCategoryEnabled(QDLog::LEVELDB, util::log::Level::Debug)) return;
    char small[500];
    std::vector<char> large;
    char* base{small};
    size_t bufsize{sizeof(small)};
    size_t len{0};
    for (int attempt = 0; attempt < 2; ++attempt) {
        va_list backup_ap;
        va_copy(backup_ap, ap);
        const int written{vsnprintf(base, bufsize, format, backup_ap)};
        va_end(backup_ap);
        len = written < 0 ? 0 : static_cast<size_t>(written);
        if (len < bufsize) break;
        if (attempt == 0) {
            // Too long for the small buffer: once more into a large one.
            large.resize(30000);
            base = large.data();
            bufsize = large.size();
        } else {
            len = bufsize - 1;
        }
    }
    std::string text{base, len};
    if (!text.empty() && text.back() == '\n') text.pop_back();
    LogDebug(QDLog::LEVELDB, "%s\n", text);
}

struct LevelDBHandles {
    std::unique_ptr<leveldb::Env> memory_env;
    leveldb::Options db_options;
    leveldb::ReadOptions read_options;
    leveldb::ReadOptions iterate_options;
    leveldb::WriteOptions write_options;
    leveldb::WriteOptions sync_write_options;
    std::unique_ptr<leveldb::DB> db_handle;

    // The database goes first: it uses the options' objects until closed.
    ~LevelDBHandles()
    {
        db_handle.reset();
        delete db_options.filter_policy;
        delete db_options.info_log;
        delete db_options.block_cache;
        memory_env.reset();
        db_options.env = nullptr;
    }
};

void HandleError(const leveldb::Status& status)
{
    if (status.ok()) return;
    const std::string errmsg{"Fatal LevelDB error: " + status.ToString()};
    LogError("%s", errmsg);
    LogInfo("You can use -debug=leveldb to get more complete diagnostic messages");
    throw dbwrapper_error(errmsg);
}

bool DestroyLevelDB(const std::string& path_str)
{
    leveldb::Options options;
    options.env = FileEnv();
    return leveldb::DestroyDB(path_str, options).ok();
}

CDBBatch::CDBBatch(const CDBWrapper& parent) : m_parent{parent}, m_batch{std::make_unique<leveldb::WriteBatch>()} {}

CDBBatch::~CDBBatch() = default;

void CDBBatch::Reset() { m_batch->Clear(); }

void CDBBatch::WriteImpl(std::span<const std::byte> key, DataStream& value)
{
    m_parent.m_obfuscation.XorWithKey(value.UnreadSpan());
    m_batch->Put(AsSlice(key), AsSlice(value.UnreadSpan()));
}

void CDBBatch::EraseImpl(std::span<const std::byte> key) { m_batch->Delete(AsSlice(key)); }

size_t CDBBatch::SizeEstimate() const { return m_batch->ApproximateSize(); }

CDBIterator::CDBIterator(const CDBWrapper& parent, std::unique_ptr<leveldb::Iterator> it)
    : m_parent{parent}, m_it{std::move(it)} {}

CDBIterator::~CDBIterator() = default;

bool CDBIterator::IsValid() const { return m_it->Valid(); }
void CDBIterator::SeekToStart() { m_it->SeekToFirst(); }
void CDBIterator::Advance() { m_it->Next(); }
void CDBIterator::SeekImpl(std::span<const std::byte> key) { m_it->Seek(AsSlice(key)); }
std::span<const std::byte> CDBIterator::KeyImpl() const { return AsBytes(m_it->key()); }
std::span<const std::byte> CDBIterator::ValueImpl() const { return AsBytes(m_it->value()); }
const Obfuscation& CDBIterator::ObfuscationKeyOf() const { return m_parent.m_obfuscation; }

CDBWrapper::CDBWrapper(const DBParams& params)
    : m_db_context{std::make_unique<LevelDBHandles>()}, db_name{fs::PathToUtf8(params.db_path.stem())}
{
    LevelDBHandles& ctx{DBContext()};
    ctx.read_options.verify_checksums = true;
    ctx.iterate_options.verify_checksums = true;
    ctx.iterate_options.fill_cache = false;
    ctx.sync_write_options.sync = true;
    ctx.db_options = GetOptions(params.cache_size_bytes);
    ctx.db_options.create_if_missing = true;
    const std::string path{fs::PathToUtf8(params.db_path)};
    if (params.in_memory) {
        ctx.memory_env.reset(leveldb::NewMemEnv(leveldb::Env::Default()));
        ctx.db_options.env = ctx.memory_env.get();
    } else {
        // A wipe moves the database aside before deleting its files: a crash
        // in the middle then leaves no half database under the name, only
        // the directory aside, which the next open deletes. Never a link:
        // what it points to is not ours.
        const fs::path aside{fs::PathFromUtf8(path + ".wiping")};
        const auto destroy_aside{[&] {
            std::error_code ec;
            if (fs::symlink_status(aside, ec).type() != fs::file_type::directory) return;
            const leveldb::Status destroyed{leveldb::DestroyDB(fs::PathToUtf8(aside), ctx.db_options)};
            if (!destroyed.ok()) LogWarning("Could not delete %s: %s", fs::PathToUtf8(aside), destroyed.ToString());
            fs::remove(aside, ec);
        }};
        destroy_aside();
        if (params.wipe_existing) {
            LogInfo("Wiping LevelDB in %s", path);
            std::error_code ec;
            if (fs::symlink_status(params.db_path, ec).type() == fs::file_type::directory &&
                fs::symlink_status(aside, ec).type() == fs::file_type::not_found) {
                fs::rename(params.db_path, aside, ec);
                if (!ec) destroy_aside();
            }
            // Where the move was not possible, the files go in place.
            HandleError(leveldb::DestroyDB(path, ctx.db_options));
        }
        if (const auto problem{CreateDirectoriesProblem(params.db_path)}) {
            throw std::runtime_error("Cannot create database directory " + *problem);
        }
        if (const auto problem{LostCurrentProblem(params.db_path)}) {
            const std::string errmsg{"Fatal LevelDB error: " + *problem};
            LogError("%s", errmsg);
            throw dbwrapper_error(errmsg);
        }
        LogInfo("Opening LevelDB in %s", path);
    }
    leveldb::DB* db{nullptr};
    const leveldb::Status status{leveldb::DB::Open(ctx.db_options, path, &db)};
    ctx.db_handle.reset(db);
    if (!status.ok()) {
        // LevelDB's own words do not always say which database failed.
        std::string errmsg{"Fatal LevelDB error: " + status.ToString()};
        if (errmsg.find(path) == std::string::npos) errmsg += strprintf(" (database %s)", path);
        LogError("%s", errmsg);
        LogInfo("You can use -debug=leveldb to get more complete diagnostic messages");
        throw dbwrapper_error(errmsg);
    }
    LogInfo("Opened LevelDB successfully");

    if (params.compact_on_open) {
        LogInfo("Starting database compaction of %s", path);
        CompactAll();
        LogInfo("Finished database compaction of %s", path);
    }

    Obfuscation stored;
    if (!ReadValue(OBFUSCATION_KEY, stored) && params.obfuscate_values && HoldsNoKeys()) {
        std::array<std::byte, Obfuscation::KEY_SIZE> key_bytes;
        FastRandomContext{}.FillBytes(std::span{key_bytes});
        const Obfuscation fresh{key_bytes};
        Assert(!m_obfuscation);
        WriteValue(OBFUSCATION_KEY, fresh);
        stored = fresh;
        LogInfo("Wrote new obfuscation key for %s: %s", path, stored.HexKey());
    }
    m_obfuscation = stored;
    LogInfo("Using obfuscation key for %s: %s", path, m_obfuscation.HexKey());
}

CDBWrapper::~CDBWrapper() = default;

LevelDBHandles& CDBWrapper::DBContext() const
{
    return *Assert(m_db_context);
}

void CDBWrapper::WriteBatch(CDBBatch& batch, bool fSync)
{
    const bool log_memory{LogCategoryEnabled(QDLog::LEVELDB, util::log::Level::Debug)};
    double mem_before{0};
    if (log_memory) mem_before = DynamicMemoryUsage() / 1024.0 / 1024;
    LevelDBHandles& ctx{DBContext()};
    {
        MutexLockScope lock{m_write_mutex};
        if (m_write_failed) {
            const std::string errmsg{
                "Fatal LevelDB error: not written, as an earlier write to this database failed: " + m_write_failure};
            LogError("%s", errmsg);
            throw dbwrapper_error(errmsg);
        }
        const leveldb::Status status{
            ctx.db_handle->Write(fSync ? ctx.sync_write_options : ctx.write_options, batch.m_batch.get())};
        if (!status.ok()) {
            m_write_failure = status.ToString();
            m_write_failed = true;
        }
        HandleError(status);
    }
    if (log_memory) {
        const double mem_after{DynamicMemoryUsage() / 1024.0 / 1024};
        LogDebug(QDLog::LEVELDB, "WriteBatch memory usage: db=%s, before=%.1fMiB, after=%.1fMiB\n", db_name, mem_before, mem_after);
    }
}

size_t CDBWrapper::DynamicMemoryUsage() const
{
    std::string memory;
    std::optional<uint64_t> parsed;
    if (DBContext().db_handle->GetProperty("leveldb.approximate-memory-usage", &memory) && !memory.empty() &&
        std::all_of(memory.begin(), memory.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        uint64_t value{0};
        bool overflow{false};
        for (const char c : memory) {
            const uint64_t digit{static_cast<uint64_t>(c - '0')};
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                overflow = true;
                break;
            }
            value = value * 10 + digit;
        }
        if (!overflow) parsed = value;
    }
    if (!parsed) {
        LogDebug(QDLog::LEVELDB, "Failed to get approximate-memory-usage property\n");
        return 0;
    }
    return static_cast<size_t>(*parsed);
}

std::optional<std::string> CDBWrapper::ReadImpl(std::span<const std::byte> key) const
{
    std::string value;
    const leveldb::Status status{DBContext().db_handle->Get(DBContext().read_options, AsSlice(key), &value)};
    if (status.IsNotFound()) return std::nullopt;
    if (!status.ok()) {
        LogError("LevelDB read failure: %s", status.ToString());
        HandleError(status);
    }
    return value;
}

bool CDBWrapper::ExistsImpl(std::span<const std::byte> key) const
{
    return ReadImpl(key).has_value();
}

size_t CDBWrapper::EstimateSizeImpl(std::span<const std::byte> begin, std::span<const std::byte> end) const
{
    const leveldb::Range range{AsSlice(begin), AsSlice(end)};
    uint64_t size{0};
    DBContext().db_handle->GetApproximateSizes(&range, 1, &size);
    return size;
}

std::unique_ptr<CDBIterator> CDBWrapper::OpenIterator() const
{
    return std::make_unique<CDBIterator>(*this, std::unique_ptr<leveldb::Iterator>{DBContext().db_handle->NewIterator(DBContext().iterate_options)});
}

bool CDBWrapper::HoldsNoKeys() const
{
    auto it{OpenIterator()};
    it->SeekToStart();
    return !it->IsValid();
}

void CDBWrapper::CompactAll() const
{
    DBContext().db_handle->CompactRange(nullptr, nullptr);
}
