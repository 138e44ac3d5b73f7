#include <node/mempool_persist.h>

#include <common/args.h>
#include <logging/logging.h>
#include <random/random.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <txmempool.h>
#include <util/obfuscation.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <util/time.h>
#include <validation.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace node {
namespace {

//! Serialises dumps: a shutdown dump waits for a command's.
Mutex g_dump_mutex;

double SecondsBetween(SteadyTimePoint from, SteadyTimePoint to)
{
    return std::chrono::duration<double>(to - from).count();
}

/** One transaction record of the file. */
struct FileRecord {
    CTransactionRef tx;
    int64_t arrival_time{0};
    int64_t fee_delta{0};
};

FileRecord ReadRecord(AutoFile& file)
{
    FileRecord record;
    file >> TX_WITH_WITNESS(record.tx);
    file >> record.arrival_time >> record.fee_delta;
    return record;
}

/** Reads the version and, in format 2, the key, leaving file after them.
 *  Throws for a version this code does not know. */
void ReadHeader(AutoFile& file)
{
    uint64_t version;
    file >> version;
    if (version == MEMPOOL_DUMP_VERSION_NO_XOR_KEY) return;
    if (version != MEMPOOL_DUMP_VERSION) {
        throw std::runtime_error{strprintf("version %u is not one this node can read", version)};
    }
    // The length is checked before the key is read: it decides no allocation.
    if (ReadCompactSize(file) != Obfuscation::KEY_SIZE) {
        throw std::ios_base::failure{strprintf("Obfuscation key size should be exactly %s bytes long", Obfuscation::KEY_SIZE)};
    }
    std::array<std::byte, Obfuscation::KEY_SIZE> key;
    file.read(key);
    file.SetObfuscation(Obfuscation{key});
}

//! The fewest bytes a transaction record takes: a transaction without
//! inputs or outputs (10 bytes), its arrival time and its fee delta.
constexpr uint64_t MIN_TX_RECORD_SIZE{10 + 8 + 8};

/** Where the file is read, so that a failure can say how far it got. */
struct ReadPosition {
    uint64_t file_size{0};
    uint64_t record_start{0}; //!< where the piece being read began
    bool counted{false};      //!< the header and the count were read
    uint64_t total{0};        //!< transaction records the file claims
    uint64_t read{0};         //!< transaction records read whole
};

/** Refuses a transaction record that the rest of the file cannot hold,
 *  before it is read. */
void CheckRecordFits(const ReadPosition& at)
{
    const uint64_t remaining{at.file_size > at.record_start ? at.file_size - at.record_start : 0};
    if (remaining < MIN_TX_RECORD_SIZE) {
        throw std::runtime_error{strprintf("it claims %u transactions, but only %u bytes remain for transaction %u",
                                           at.total, remaining, at.read + 1)};
    }
}

struct LoadCounts {
    int succeeded{0};
    int failed{0};
    int expired{0};
    int already_there{0};
    int unbroadcast{0};
};

bool Interrupted(const util::SignalInterrupt* interrupt) { return interrupt && interrupt->IsRaised(); }

void LogProgress(uint64_t tried, uint64_t total, int& next_tenth)
{
    const int percentage{static_cast<int>(100.0 * tried / total)};
    if (next_tenth < percentage / 10) {
        LogInfo("Progress loading mempool transactions from file: %d%% (tried %u, %u remaining)\n", percentage, tried,
                total - tried);
        next_tenth = percentage / 10;
    }
}

//! Files that were there but could not be read: no dump replaces them while
//! they stay, so that what could not be read is not lost without a word.
Mutex g_kept_mutex;
std::set<fs::path> g_kept_files; // under g_kept_mutex

bool NothingAt(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

//! A file at path that could not be read (wholly). At start-up it is moved
//! aside, so that the pool is saved again while what the file holds stays for
//! the user; otherwise, or when the move fails, no dump replaces it while it
//! stands.
void KeepUnreadFile(const fs::path& path, bool set_aside)
{
    if (NothingAt(path)) return;
    const std::string path_text{fs::PathToUtf8(path)};
    if (set_aside) {
        const auto now{std::chrono::system_clock::now().time_since_epoch()};
        std::string why;
        if (const auto moved{
                SetAsideUnreadableFile(path, std::chrono::duration_cast<std::chrono::seconds>(now).count(), why)}) {
            LogWarning("Mempool file %s could not be read; it is kept as %s, and the mempool is saved afresh.\n",
                       path_text, fs::PathToUtf8(*moved));
            return;
        }
        LogWarning("Mempool file %s could not be read, nor moved out of the way: %s.\n", path_text, why);
    }
    {
        MutexLockScope lock{g_kept_mutex};
        g_kept_files.insert(path);
    }
    LogWarning("Mempool file %s could not be read; it is kept, and the mempool will not be saved over it while it "
               "is there.\n",
               path_text);
}

//! True while a file that could not be read still stands at path; one the
//! user has removed is forgotten.
bool IsKept(const fs::path& path)
{
    MutexLockScope lock{g_kept_mutex};
    const auto it{g_kept_files.find(path)};
    if (it == g_kept_files.end()) return false;
    if (!NothingAt(path)) return true;
    g_kept_files.erase(it);
    return false;
}

//! Why path could not be opened for loading, in words.
std::string OpenFailureReason(const fs::path& path, bool& missing)
{
    RegularFile probe{OpenRegularFile(path)};
    missing = probe.error == ENOENT;
    if (!probe.file) return probe.reason;
    std::fclose(probe.file);
    return "it could not be opened";
}

void LogImportCounts(const LoadCounts& counts)
{
    LogInfo("Imported mempool transactions from file: %i succeeded, %i failed, %i expired, %i already there, %i waiting "
            "for initial broadcast\n",
            counts.succeeded, counts.failed, counts.expired, counts.already_there, counts.unbroadcast);
}

/** Offers one record to the pool, counting the outcome. */
void OfferRecord(CTxMemPool& pool, const MempoolSubmitFn& submit, const ImportMempoolOptions& opts, int64_t now,
                 FileRecord& record, LoadCounts& counts)
{
    if (opts.use_current_time) record.arrival_time = now;
    // Applied before the expiry test: an expired transaction keeps its delta.
    if (record.fee_delta != 0 && opts.apply_fee_delta_priority) {
        pool.PrioritiseTransaction(record.tx->GetHash(), record.fee_delta);
    }
    if (record.arrival_time <= now - pool.Options().entry_expiry) {
        ++counts.expired;
    } else if (submit(record.tx, record.arrival_time)) {
        ++counts.succeeded;
    } else if (pool.exists(record.tx->GetHash())) {
        ++counts.already_there;
    } else {
        ++counts.failed;
    }
}

/** Reads the transaction records one at a time, each offered to the pool as
 *  soon as it is read whole. False when interrupted; throws at damage, with
 *  at saying how far the read got. */
bool ReadAndOfferRecords(AutoFile& file, CTxMemPool& pool, const MempoolSubmitFn& submit,
                         const util::SignalInterrupt* interrupt, const ImportMempoolOptions& opts, ReadPosition& at,
                         LoadCounts& counts)
{
    const int64_t now{NodeClock::Current()};
    int next_tenth{0};
    while (at.read < at.total) {
        if (Interrupted(interrupt)) return false;
        LogProgress(at.read, at.total, next_tenth);
        at.record_start = static_cast<uint64_t>(file.tell());
        CheckRecordFits(at);
        FileRecord record{ReadRecord(file)};
        ++at.read;
        OfferRecord(pool, submit, opts, now, record, counts);
    }
    return !Interrupted(interrupt);
}

/** Reads the fee deltas and the unbroadcast set, applying each entry as it
 *  is read (the first of two deltas for one txid wins). */
void ReadAndApplyTail(AutoFile& file, CTxMemPool& pool, const ImportMempoolOptions& opts, ReadPosition& at,
                      LoadCounts& counts)
{
    at.record_start = static_cast<uint64_t>(file.tell());
    std::set<Txid> seen;
    for (uint64_t n = ReadCompactSize(file); n > 0; --n) {
        at.record_start = static_cast<uint64_t>(file.tell());
        Txid txid;
        CAmount delta;
        file >> txid >> delta;
        if (seen.insert(txid).second && opts.apply_fee_delta_priority) pool.PrioritiseTransaction(txid, delta);
    }
    at.record_start = static_cast<uint64_t>(file.tell());
    seen.clear();
    for (uint64_t n = ReadCompactSize(file); n > 0; --n) {
        at.record_start = static_cast<uint64_t>(file.tell());
        Txid txid;
        file >> txid;
        if (!seen.insert(txid).second || !opts.apply_unbroadcast_set) continue;
        ++counts.unbroadcast;
        if (pool.get(txid)) pool.AddToUnbroadcastSet(txid);
    }
}

} // namespace

namespace {

//! Why the last OpenFreshFileForDump of this thread failed: an opener
//! returns only the file.
thread_local std::string g_dump_open_failure;

//! Logs why a dump failed and hands it to the caller; false.
bool DumpFailed(const std::string& reason, std::string* error)
{
    LogInfo("Failed to dump mempool: %s. Continuing anyway.\n", reason);
    if (error) *error = reason;
    return false;
}

} // namespace

std::FILE* OpenFreshFileForDump(const fs::path& path, const char*)
{
    RegularFile created{OpenFreshFile(path)};
    if (!created.file) g_dump_open_failure = created.reason;
    return created.file;
}

bool DumpMempool(const CTxMemPool& pool, const fs::path& path, const FopenFn& open_file, bool skip_disk_sync,
                 std::string* error)
{
    const SteadyTimePoint start{SteadyNow()};
    MutexLockScope dump_lock{g_dump_mutex};
    if (IsKept(path)) {
        return DumpFailed(strprintf("%s could not be read when it was loaded and is kept", fs::PathToUtf8(path)),
                          error);
    }

    std::map<Txid, CAmount> fee_deltas;
    std::vector<PoolTransactionInfo> infos;
    std::set<Txid> unbroadcast;
    {
        MutexLockScope lock{pool.cs};
        for (const auto& record : pool.PrioritisedList()) fee_deltas.emplace(record.txid, record.delta);
        infos = pool.AllTransactionInfos();
        unbroadcast = pool.CopyUnbroadcastSet();
    }
    const SteadyTimePoint copied{SteadyNow()};

    fs::path temp_path{path};
    temp_path += ".new";
    const std::string temp_text{fs::PathToUtf8(temp_path)};
    g_dump_open_failure.clear();
    errno = 0;
    AutoFile file{open_file(temp_path, "wb")};
    if (file.IsNull()) {
        const int err{errno};
        std::string why{g_dump_open_failure};
        if (why.empty()) why = err != 0 ? ErrnoMessage(err) : std::string{"it could not be created"};
        return DumpFailed(strprintf("cannot create %s: %s", temp_text, why), error);
    }

    // What failed and why, errno read at once: the file and the system's reason.
    const auto failure{[&](const char* step) {
        const int err{errno};
        return std::runtime_error{strprintf("cannot %s %s: %s", step, temp_text,
                                            err != 0 ? ErrnoMessage(err) : std::string{"unknown error"})};
    }};
    try {
        const uint64_t version{pool.Options().write_v1_file ? MEMPOOL_DUMP_VERSION_NO_XOR_KEY : MEMPOOL_DUMP_VERSION};
        file << version;
        if (version == MEMPOOL_DUMP_VERSION) {
            std::array<std::byte, Obfuscation::KEY_SIZE> key;
            FastRandomContext{}.FillBytes(key);
            EmitCompactSize(file, key.size());
            file.write(key);
            file.SetObfuscation(Obfuscation{key});
        }
        file << uint64_t{infos.size()};
        LogInfo("Writing %u mempool transactions to file...\n", infos.size());
        for (const PoolTransactionInfo& info : infos) {
            file << TX_WITH_WITNESS(*info.shared_tx);
            file << int64_t{info.arrival_time} << int64_t{info.fee_delta};
            fee_deltas.erase(info.shared_tx->GetHash());
        }
        EmitCompactSize(file, fee_deltas.size());
        for (const auto& [txid, delta] : fee_deltas) file << txid << int64_t{delta};
        LogInfo("Writing %d unbroadcast transactions to file.\n", unbroadcast.size());
        EmitCompactSize(file, unbroadcast.size());
        for (const Txid& txid : unbroadcast) file << txid;

        errno = 0;
        if (!skip_disk_sync && !file.CommitToDisk()) throw failure("write");
        errno = 0;
        if (file.Close() != 0) throw failure("close");
        errno = 0;
        if (!RenameReplacing(temp_path, path)) {
            const int err{errno};
            throw std::runtime_error{strprintf("cannot move %s over %s: %s", temp_text, fs::PathToUtf8(path),
                                               err != 0 ? ErrnoMessage(err) : std::string{"unknown error"})};
        }
        const SteadyTimePoint done{SteadyNow()};
        LogInfo("Dumped mempool: %.3fs to copy, %.3fs to dump, %d bytes dumped to file\n", SecondsBetween(start, copied),
                SecondsBetween(copied, done), fs::file_size(path));
    } catch (const std::exception& e) {
        // A write error (a full disk) comes as the stream's own text: the
        // system's reason is what the user needs.
        const std::string reason{dynamic_cast<const std::ios_base::failure*>(&e) ? failure("write").what() : e.what()};
        file.Close();
        std::error_code ec;
        fs::remove(temp_path, ec);
        return DumpFailed(reason, error);
    }
    return true;
}

bool MempoolFileKept(const fs::path& path) { return IsKept(path); }

std::FILE* OpenRegularFileForLoad(const fs::path& path, const char*) { return OpenRegularFile(path).file; }

bool LoadMempool(CTxMemPool& pool, const fs::path& path, const MempoolSubmitFn& submit,
                 const util::SignalInterrupt* interrupt, const ImportMempoolOptions& opts, std::string* error)
{
    if (path.empty()) {
        if (error) *error = "no file was named";
        return false;
    }
    const std::string path_text{fs::PathToUtf8(path)};
    AutoFile file{opts.open_file(path, "rb")};
    if (file.IsNull()) {
        bool missing{false};
        const std::string reason{OpenFailureReason(path, missing)};
        if (missing && opts.missing_file_expected) {
            LogDebug(QDLog::MEMPOOL, "Failed to open mempool file %s: %s. Continuing anyway.\n", path_text, reason);
        } else {
            LogInfo("Failed to open mempool file %s: %s. Continuing anyway.\n", path_text, reason);
        }
        if (error) *error = strprintf("cannot open %s: %s", path_text, reason);
        if (!missing) KeepUnreadFile(path, opts.set_aside_unreadable);
        return false;
    }
    LoadCounts counts;
    ReadPosition at;
    try {
        at.file_size = file.size();
        ReadHeader(file);
        file >> at.total;
        at.counted = true;
        LogInfo("Loading %u mempool transactions from file...\n", at.total);
        if (!ReadAndOfferRecords(file, pool, submit, interrupt, opts, at, counts)) {
            if (error) *error = strprintf("the load of %s was interrupted", path_text);
            return false;
        }
        ReadAndApplyTail(file, pool, opts, at, counts);
        if (const auto end{static_cast<uint64_t>(file.tell())}; end < at.file_size) {
            LogInfo("Mempool file %s has %u bytes after its records; they are not read.\n", path_text,
                    at.file_size - end);
        }
    } catch (const std::exception& e) {
        // What was read before the damage stays in the pool: a cut file
        // costs only the records after the cut.
        std::string reason{ReadFailureReason(file, e)};
        if (at.counted) {
            reason += strprintf("; %u of %u transactions were read, the file is unreadable from byte %u", at.read,
                                at.total, at.record_start);
        }
        LogInfo("Failed to deserialize mempool data on file %s: %s. Continuing anyway.\n", path_text, reason);
        LogImportCounts(counts);
        if (error) *error = strprintf("cannot read %s: %s", path_text, reason);
        KeepUnreadFile(path, opts.set_aside_unreadable);
        return false;
    }
    LogImportCounts(counts);
    return true;
}

bool LoadMempool(CTxMemPool& pool, const fs::path& path, Chainstate& active_chainstate,
                 const ImportMempoolOptions& opts)
{
    const auto submit{[&active_chainstate](const CTransactionRef& tx, int64_t accept_time) {
        MutexLockScope lock{cs_main};
        const MempoolAcceptResult result{AcceptToMemoryPool(active_chainstate, tx, accept_time,
                                                            /*bypass_limits=*/false, /*test_accept=*/false)};
        return result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED;
    }};
    return LoadMempool(pool, path, submit, &active_chainstate.m_chainman.m_interrupt, opts);
}

fs::path GetMempoolFilePath(const ArgsManager& args)
{
    return args.DataDirectory() / "mempool.dat";
}

bool ShouldPersistMempool(const ArgsManager& args)
{
    return args.BoolOptionOr("-persistmempool", DEFAULT_PERSIST_MEMPOOL);
}

} // namespace node
