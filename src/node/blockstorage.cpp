/*
 * Appends blocks and their undo data to numbered blk and rev files, keeps the in-memory index of
 * headers that points into them, and loads, prunes, reindexes and imports that data. A write first
 * reserves a place from the file's recorded size, then writes a storage header and the payload,
 * and the position goes into the index or the placement lists after that succeeds. Changed entries
 * and file records gather in dirty sets, which WriteIndexChanges stores as one batch and puts back
 * on failure. File records and cursors are guarded by cs_LastBlockFile, while cs_main guards block
 * positions and placements. Index loading has to come before blocks are looked up, and pruning
 * forgets a file's entries before its files are deleted.
 */
#include <node/blockstorage.h>

#include <chainparams.h>
#include <consensus/validation.h>
#include <crypto/common.h>
#include <hash.h>
#include <kernel/notifications_interface.h>
#include <logging/logging.h>
#include <pow.h>
#include <random/random.h>
#include <serialize.h>
#include <signet.h>
#include <tinyformat/tinyformat.h>
#include <undo.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace node {
namespace {

//! Buffer of the blk and rev writers and of the undo reader.
constexpr size_t FILE_BUFFER_SIZE{65'536};

/** Bytes that are always written before they are read: a block is stored
 *  or read every few milliseconds during sync, and zeroing 64 KiB each time
 *  showed in profiles. */
class UninitializedBuffer
{
public:
    // The bytes start out indeterminate. The writer therefore hands on only the part it has
    // filled, and the reader serves only what a refill has stored.
    explicit UninitializedBuffer(size_t size) : m_data{std::make_unique_for_overwrite<std::byte[]>(size)}, m_size{size} {}
    std::byte* data() { return m_data.get(); }
    size_t size() const { return m_size; }
    std::span<std::byte> first(size_t n) { return {m_data.get(), n}; }

private:
    std::unique_ptr<std::byte[]> m_data;
    size_t m_size;
};

/** Collects writes and hands them to the file in large pieces, obfuscated in
 *  place. Flush() must be called before the file is closed. */
class BufferedFileWriter
{
public:
    /** A record of known length needs no more room than itself: the file
     *  sees the same pieces as through a full-sized buffer, and a small
     *  record costs no large allocation. */
    BufferedFileWriter(AutoFile& file, size_t size, size_t record_size)
        : m_file{file}, m_buffer(std::min(size, record_size)) {}

    // Copies in pieces, so src may be longer than the buffer: 150000 bytes through a 65536-byte
    // buffer cause two flushes and leave 18928 bytes waiting. A buffer that fills up is flushed at
    // once, so each round has room for at least one byte; the record sizes passed in include the
    // storage header, so the buffer is not empty itself.
    void write(std::span<const std::byte> src)
    {
        while (!src.empty()) {
            const size_t step{std::min(src.size(), m_buffer.size() - m_used)};
            std::memcpy(m_buffer.data() + m_used, src.data(), step);
            m_used += step;
            src = src.subspan(step);
            if (m_used == m_buffer.size()) Flush();
        }
    }

    // There is no flush in a destructor: when a write throws, the bytes still held are dropped and
    // not written during unwinding. A caller that forgets this call loses the end of its record
    // without any error.
    void Flush()
    {
        if (m_used == 0) return;
        m_file.write_buffer(m_buffer.first(m_used));
        m_used = 0;
    }

    template <typename T>
    BufferedFileWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

private:
    AutoFile& m_file;
    UninitializedBuffer m_buffer;
    size_t m_used{0};
};

/** Serves reads from a buffer refilled from the file, never past its end. */
class BufferedFileReader
{
public:
    // Measures what lies between the current position and the end of the file. At position 900 of
    // a 1000-byte file that is 100 bytes; a position past the end gives 0 and does not wrap round
    // to a huge count, so the first read fails as end of file.
    BufferedFileReader(AutoFile& file, size_t size) : m_file{file}, m_buffer(size)
    {
        const uint64_t length{m_file.size()};
        const uint64_t position{static_cast<uint64_t>(m_file.tell())};
        m_file_left = length > position ? length - position : 0;
    }

    // A value that straddles the buffer's end is put together from two or more refills. Refill
    // either supplies at least one byte or throws, so the loop cannot spin on an exhausted file.
    void read(std::span<std::byte> dst)
    {
        while (!dst.empty()) {
            if (m_begin == m_end) Refill();
            const size_t step{std::min(dst.size(), m_end - m_begin)};
            std::memcpy(dst.data(), m_buffer.data() + m_begin, step);
            m_begin += step;
            dst = dst.subspan(step);
        }
    }

    template <typename T>
    BufferedFileReader& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

private:
    void Refill()
    {
        // Asking for no more than the file still holds keeps the last refill from being a short
        // read. With 70000 bytes left, the first refill takes 65536 and the second 4464.
        const size_t step{static_cast<size_t>(std::min<uint64_t>(m_buffer.size(), m_file_left))};
        if (step == 0) ser_detail::Fail("BufferedFileReader::read: end of file");
        m_file.read(std::span{m_buffer.data(), step});
        m_file_left -= step;
        m_begin = 0;
        m_end = step;
    }

    AutoFile& m_file;
    UninitializedBuffer m_buffer;
    // The unread bytes are those from m_begin up to m_end; when the two are equal, the next read
    // refills.
    size_t m_begin{0};
    size_t m_end{0};
    uint64_t m_file_left{0};
};

/** Reads through another stream and hashes every byte read. */
template <typename Source>
class HashVerifier
{
public:
    explicit HashVerifier(Source& source) : m_source{source} {}

    void read(std::span<std::byte> dst)
    {
        // The source has to fill dst first: until then there is nothing defined to hash. If the
        // read throws, the hash is left without these bytes.
        m_source.read(dst);
        m_hasher.write(dst);
    }

    template <typename T>
    HashVerifier& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    // Gives access to the hash itself, so that bytes which are not in the stream can be mixed in;
    // ReadBlockUndo does this with the previous block's hash.
    HashWriter& Hasher() { return m_hasher; }

private:
    Source& m_source;
    HashWriter m_hasher;
};

/** Reads forward inside one stored record of a blk file, a few kilobytes at a
 *  time: what a decoder asks for and little more, never past the record's
 *  end. A file that ends first is a failed read, not the end of the record. */
class RecordReader
{
public:
    // Both at and end are absolute offsets in the file, with end one past the record's last byte.
    // The file and the key are held by reference and must outlive the reader.
    RecordReader(const FlatFileReader& file, const Obfuscation& key, uint64_t at, uint64_t end)
        : m_file{file}, m_key{key}, m_at{at}, m_end{end}
    {
    }

    void read(std::span<std::byte> dst)
    {
        while (!dst.empty()) {
            // The rest of the request is passed on, so a large field is fetched in one file read
            // and not in many small steps.
            if (m_begin == m_buffer.size()) Refill(dst.size());
            const size_t step{std::min(dst.size(), m_buffer.size() - m_begin)};
            std::memcpy(dst.data(), m_buffer.data() + m_begin, step);
            m_begin += step;
            dst = dst.subspan(step);
        }
    }

    template <typename T>
    RecordReader& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    //! Whether a read failed for the file rather than for the record's end or the bytes' form.
    bool FileFailed() const { return m_file_failed; }

private:
    static constexpr size_t STEP{4096};

    void Refill(size_t wanted)
    {
        if (m_at >= m_end) ser_detail::Fail("RecordReader::read: end of record");
        // Reads at least STEP bytes, more when more is wanted, and never beyond the record. With
        // 100000 bytes left, a request for 10 reads 4096 and one for 9000 reads 9000; with 50
        // bytes left, both read 50.
        m_buffer.resize(static_cast<size_t>(std::min<uint64_t>(std::max(wanted, STEP), m_end - m_at)));
        const std::optional<size_t> got{m_file.ReadAt(m_buffer, m_at)};
        // The record's own end was ruled out above, so nothing read here means that the file
        // failed or is shorter than its record claims. The flag lets ReadStoredTx tell this apart
        // from bytes that do not decode.
        if (!got || *got == 0) {
            m_file_failed = true;
            ser_detail::Fail(got ? "AutoFile::read: end of file" : "AutoFile::read: fread failed");
        }
        m_buffer.resize(*got);
        // The key is applied by file offset, so this must use m_at before it moves on. A short
        // read is fine: only the bytes received are treated, and the next refill continues from
        // there.
        m_key(m_buffer, static_cast<size_t>(m_at));
        m_at += *got;
        m_begin = 0;
    }

    const FlatFileReader& m_file;
    const Obfuscation& m_key;
    uint64_t m_at;
    const uint64_t m_end;
    std::vector<std::byte> m_buffer;
    size_t m_begin{0};
    bool m_file_failed{false};
};

bilingual_str Translated(const char* text) { return TranslateToBilingual(TranslatableText{text}); }

/** Reports a failure that endangers data and marks state as an error. */
bool ReportFatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message)
{
    // The notification carries the bilingual message, while the state keeps only its untranslated
    // source text.
    notifications.fatalErrorOccurred(message);
    return state.MarkError(message.source_text);
}

/** A fatal error of a failed block or undo write, with the file and the reason. */
bilingual_str WriteFailure(const char* text, const fs::path& file, int error)
{
    return ConcatBilingual(Translated(text),
                           BilingualFromString(strprintf(" (%s: %s)", fs::PathToUtf8(file), ErrnoMessage(error))));
}

std::string HexOf(const MessageStartChars& bytes) { return BytesToHex(std::span<const uint8_t>{bytes}); }

/** The size a blk record's storage header gives, or nothing after logging
 *  when its message start is not the network's or the size is too large. */
template <typename Where>
std::optional<uint32_t> RecordSize(std::span<const std::byte, STORAGE_HEADER_BYTES> header,
                                   const MessageStartChars& expected, const Where& where)
{
    MessageStartChars message_start;
    std::memcpy(message_start.data(), header.data(), message_start.size());
    const uint32_t size{ReadLE32(reinterpret_cast<const unsigned char*>(header.data()) + message_start.size())};
    // Tested before the size, because behind a wrong message start the next four bytes are not a
    // size at all. The position text comes from a callable, so it is built only when there is
    // something to log.
    if (message_start != expected) {
        LogError("Block magic mismatch for %s: %s versus expected %s while reading raw block", where(),
                 HexOf(message_start), HexOf(expected));
        return std::nullopt;
    }
    // ReadRawBlock allocates as many bytes as this field says. Without the bound, a damaged 32-bit
    // size could ask for almost 4 GiB.
    if (size > MAX_BLOCK_RECORD_SIZE) {
        LogError("Block data is larger than maximum deserialization size for %s: %s versus %s while reading raw block",
                 where(), size, MAX_BLOCK_RECORD_SIZE);
        return std::nullopt;
    }
    return size;
}

// Writes what RecordSize reads back. The size counts the payload alone: neither this header nor,
// for undo data, the checksum behind it is included.
template <typename Stream>
void WriteStorageHeader(Stream& s, const MessageStartChars& message_start, uint32_t size)
{
    s << message_start << size;
}

} // namespace

bilingual_str LowDiskSpaceError(const fs::path& dir)
{
    return FormatBilingual(TranslatableText{"Disk space is too low! (%s)"}, fs::PathToUtf8(dir));
}

bilingual_str DiskSpaceQueryError(const fs::filesystem_error& e)
{
    return FormatBilingual(TranslatableText{"Cannot check the free disk space of %s: %s"}, fs::PathToUtf8(e.path1()),
                           e.code().message());
}

std::ostream& operator<<(std::ostream& os, const BlockfileType& type)
{
    switch (type) {
    case BlockfileType::REGULAR: return os << "normal";
    case BlockfileType::ASSUMED: return os << "assumed";
    case BlockfileType::NUM_TYPES: break;
    }
    // A value that names no type prints nothing and puts the stream into a failed state, so later
    // output to it is lost as well until the state is cleared.
    os.setstate(std::ios_base::failbit);
    return os;
}

std::string BlockfileCursor::ToString() const
{
    return strprintf("BlockfileCursor(file_num=%d, undo_height=%d)", file_num, undo_height);
}

// Orders candidates so that the best one is the greatest. More work wins; with equal work the
// smaller nSequenceId wins, so of the ids 3 and 7 the entry with 7 is the lesser. The address
// settles what is left, so two different entries never count as equivalent. The compared fields
// must not change while an entry sits in a container ordered by this.
bool BlockIndexCandidateLess::operator()(const CBlockIndex* a, const CBlockIndex* b) const
{
    if (a->nChainWork != b->nChainWork) return a->nChainWork < b->nChainWork;
    if (a->nSequenceId != b->nSequenceId) return a->nSequenceId > b->nSequenceId;
    return std::less<const CBlockIndex*>{}(b, a);
}

// Takes the first eight stored bytes as a little-endian number. These are the low-order end of the
// hash; the zeros that proof of work forces are at the other end, so the values stay well spread
// without further mixing.
size_t BlockHashHasher::operator()(const uint256& hash) const
{
    uint64_t first{0};
    for (int i = 7; i >= 0; --i) first = (first << 8) | hash.data()[i];
    return static_cast<size_t>(first);
}

// Members are initialized in the order of their declaration, which must keep m_prune_on and
// m_blocks_key ahead of m_options: both read opts, which m_options then moves from. The file
// sequences and the tree database read m_options and must follow it. Setting up the key also
// creates the blocks directory and may throw.
BlockManager::BlockManager(const util::SignalInterrupt& interrupt, Options opts)
    : m_prune_on{opts.prune_target_bytes > 0},
      m_blocks_key{InitBlocksdirXorKey(opts)},
      m_options{std::move(opts)},
      m_block_files{m_options.blocks_directory, "blk",
                    m_options.fast_prune_files ? FAST_PRUNE_BLOCKFILE_CHUNK_SIZE : BLOCKFILE_CHUNK_SIZE},
      m_undo_files{m_options.blocks_directory, "rev", UNDOFILE_CHUNK_SIZE},
      m_interrupt{interrupt},
      m_tree_db{std::make_unique<kernel::BlockTreeDB>(m_options.tree_db_params)}
{
    if (m_options.tree_db_params.wipe_existing) {
        // A full reindex: the files are read again from the start.
        m_tree_db->SetReindexing(true);
        // This is what makes ImportBlocks read the files again. The flag just set in the database
        // does the same after a restart, when LoadBlockIndexDB finds it.
        m_files_indexed = false;
        if (m_prune_on) CleanupBlockRevFiles();
    }
}

BlockManager::~BlockManager() = default;

CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash)
{
    const auto it = m_block_index.find(hash);
    return it == m_block_index.end() ? nullptr : &it->second;
}

const CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash) const
{
    const auto it = m_block_index.find(hash);
    return it == m_block_index.end() ? nullptr : &it->second;
}

CBlockIndex* BlockManager::AddHeaderEntry(const CBlockHeader& header, CBlockIndex*& best_header)
{
    return AddHeaderEntry(header, header.GetHash(), best_header);
}

// Adds a header once and works out the fields that depend on its ancestors. A known hash gives
// back the existing entry untouched, and best_header stays as it is. Taking the hash as a
// parameter spares a caller that already has it a second hashing.
CBlockIndex* BlockManager::AddHeaderEntry(const CBlockHeader& header, const uint256& hash, CBlockIndex*& best_header)
{
    const auto [it, inserted] = m_block_index.try_emplace(hash, header);
    CBlockIndex& entry = it->second;
    if (!inserted) return &entry;

    entry.nSequenceId = SEQ_ID_INIT_FROM_DISK;
    // The entry points to its own map key and holds no copy, so the map's elements must stay where
    // they are for as long as entries are in use.
    entry.phashBlock = &it->first;
    // A header whose predecessor is not in the index is treated like the genesis block, with no
    // more work than its own. Callers therefore have to add a predecessor before its successors.
    if (CBlockIndex* prev = LookupBlockIndex(header.hashPrevBlock)) {
        entry.pprev = prev;
        entry.nHeight = prev->nHeight + 1;
        entry.LinkSkip();
    }
    // The largest timestamp so far never falls along a chain, although block times may: after a
    // parent maximum of 1000, a block stamped 900 still gets 1000.
    entry.nMaxTimestamp = entry.pprev ? std::max(entry.pprev->nMaxTimestamp, entry.nTimestamp) : entry.nTimestamp;
    entry.nChainWork = (entry.pprev ? entry.pprev->nChainWork : arith_uint256{0}) + ComputeBlockProof(entry);
    entry.PromoteValidity(BLOCK_VALID_TREE);
    // The strict comparison keeps the header that came first when another one reaches the same
    // total work.
    if (best_header == nullptr || best_header->nChainWork < entry.nChainWork) best_header = &entry;
    m_dirty_entries.insert(&entry);
    return &entry;
}

std::vector<CBlockIndex*> BlockManager::AllEntries()
{
    std::vector<CBlockIndex*> entries;
    entries.reserve(m_block_index.size());
    for (auto& [hash, entry] : m_block_index) entries.push_back(&entry);
    return entries;
}

// Returns the lowest block of the unbroken run that ends at upper and has every bit of the mask.
// If heights 5 to 10 have data, a walk from 10 returns height 5, or height 8 when that block is
// given as lower. The caller must make sure that upper itself has all the bits, and that lower, if
// given, is one of its ancestors or upper itself.
const CBlockIndex* BlockManager::FirstBlockWithStatus(const CBlockIndex& upper, uint32_t status_mask,
                                                      const CBlockIndex* lower) const
{
    Assert((upper.nStatus & status_mask) == status_mask);
    const CBlockIndex* walk{&upper};
    while (walk->pprev && (walk->pprev->nStatus & status_mask) == status_mask) {
        if (lower && walk == lower) break;
        // A lower bound that is not an ancestor would be walked past.
        if (lower) Assert(walk->nHeight > lower->nHeight);
        walk = walk->pprev;
    }
    return walk;
}

bool BlockManager::HasDataDownTo(const CBlockIndex& upper, const CBlockIndex& lower, uint32_t status_mask) const
{
    // Having none of the bits is an ordinary no. Having only some bits of a mask of several is a
    // caller's error, and the assertion below stops on it.
    if ((upper.nStatus & status_mask) == 0) return false;
    Assert((upper.nStatus & status_mask) == status_mask);
    const CBlockIndex* last{FirstBlockWithStatus(upper, status_mask, &lower)};
    // For a mask of data and undo bits the walk ends at height 1 because of the genesis block's
    // missing undo bit, although nothing is absent. The genesis block is then asked for the
    // remaining bits only.
    if ((status_mask & BLOCK_HAVE_UNDO_DATA) && lower.nHeight == 0 && last->nHeight == 1) {
        // The genesis block never has undo data.
        const CBlockIndex* genesis{last->pprev};
        return genesis && (genesis->nStatus & status_mask & ~uint32_t{BLOCK_HAVE_UNDO_DATA}) != 0;
    }
    return last == &lower;
}

bool BlockManager::BlockDataPruned(const CBlockIndex& entry) const
{
    // The transaction count survives pruning, so a count without data means the block was here
    // once. Without that test, a header whose block never arrived would be taken for a pruned one.
    return m_have_pruned && !(entry.nStatus & BLOCK_HAVE_DATA) && entry.nTx > 0;
}

uint64_t BlockManager::StoredBytes() const
{
    MutexLockScope lock{cs_LastBlockFile};
    uint64_t total{0};
    // Widened before adding, because the sum over many files soon passes what 32 bits hold.
    for (const CBlockFileInfo& info : m_blockfile_info) total += uint64_t{info.data_size} + info.undo_size;
    return total;
}

BlockfileType BlockManager::BlockfileTypeForHeight(int height) const
{
    // The snapshot height itself belongs to the assumed run: with a snapshot at 800000, block
    // 799999 is regular and block 800000 is assumed. Without a snapshot everything is regular.
    return m_snapshot_height && height >= *m_snapshot_height ? BlockfileType::ASSUMED : BlockfileType::REGULAR;
}

// Gives the highest file number that any run is writing to, or 0 when no run has a cursor. New
// files are numbered from here, which keeps the runs out of each other's files. The caller holds
// cs_LastBlockFile.
int BlockManager::MaxBlockfileNum() const
{
    int highest{0};
    for (const auto& cursor : m_blockfile_cursors) {
        if (cursor) highest = std::max(highest, cursor->file_num);
    }
    return highest;
}

void BlockManager::GrowFileInfo(int file)
{
    if (m_blockfile_info.size() <= static_cast<size_t>(file)) m_blockfile_info.resize(file + 1);
}

// Reserves add_size bytes, storage header included, in the run that the height belongs to. It
// moves on to a new file when the current one is full, enters the block in the file's record, and
// then allocates the space. The position returned is that of the storage header; a null position
// means failure, already reported as fatal, with the file's record put back.
FlatFilePos BlockManager::FindNextBlockPos(unsigned int add_size, unsigned int height, uint64_t time)
{
    MutexLockScope lock{cs_LastBlockFile};
    const BlockfileType type{BlockfileTypeForHeight(static_cast<int>(height))};
    auto& cursor = m_blockfile_cursors[static_cast<size_t>(type)];
    if (!cursor) {
        // A snapshot was loaded while running: its blocks start a run of their own.
        Assert(type == BlockfileType::ASSUMED);
        cursor = BlockfileCursor{MaxBlockfileNum() + 1, 0};
        LogDebug(QDLog::BLOCKSTORAGE, "[%s] initializing blockfile cursor to %s\n", type, cursor->ToString());
    }
    const int old_file{cursor->file_num};
    int file{old_file};
    GrowFileInfo(file);

    uint32_t max_file_size{MAX_BLOCKFILE_SIZE};
    if (m_options.fast_prune_files) {
        // A block that is too large for a small file gets a limit one above its own size. The
        // assertion below then holds, and an empty file takes the block: 0 + add_size is less than
        // add_size + 1.
        max_file_size = add_size >= FAST_PRUNE_BLOCKFILE_SIZE ? add_size + 1 : FAST_PRUNE_BLOCKFILE_SIZE;
    }
    Assert(add_size < max_file_size);

    bool finalize_undo{false};
    // A file never quite reaches the limit. With a limit of 100 and 60 bytes used, a record of 39
    // still fits, while one of 40 opens the next file. The loop ends because the assertion above
    // guarantees that an empty file has room.
    while (uint64_t{m_blockfile_info[file].data_size} + add_size >= max_file_size) {
        // Must be worked out before the cursor is replaced. It is true when the undo data of the
        // file's highest block is already written, so the rev file can be completed together with
        // the blk file; otherwise WriteBlockUndo completes it later.
        finalize_undo = m_blockfile_info[file].height_last == static_cast<uint32_t>(cursor->undo_height);
        file = MaxBlockfileNum() + 1;
        cursor = BlockfileCursor{file, 0};
        GrowFileInfo(file);
    }
    const FlatFilePos pos{file, m_blockfile_info[file].data_size};

    if (file != old_file) {
        LogDebug(QDLog::BLOCKSTORAGE, "Leaving block file %i: %s (onto %i) (height %i)\n", old_file,
                 m_blockfile_info[old_file].ToString(), file, height);
        // SyncBlockFile takes cs_LastBlockFile again, so the mutex has to be recursive. A failure
        // here concerns the file being left and does not keep the new block from being stored.
        if (!SyncBlockFile(old_file, /*finalize=*/true, finalize_undo)) {
            LogWarning("Failed to flush previous block file %05i (finalize=1, finalize_undo=%i) before opening new "
                       "block file %05i\n",
                       old_file, finalize_undo ? 1 : 0, file);
        }
        cursor = BlockfileCursor{file, 0};
    }

    // What a failure below leaves: no record of a block that no file holds.
    const CBlockFileInfo before{m_blockfile_info[file]};
    m_blockfile_info[file].AddBlock(height, time);
    m_blockfile_info[file].data_size += add_size;

    const auto allocated{Reserve(m_block_files, pos, add_size, "Failed to write block.")};
    if (!allocated) {
        m_blockfile_info[file] = before;
        m_options.kernel_notifications.fatalErrorOccurred(allocated.error());
        return {};
    }
    // Only newly allocated space calls for another look at the prune target. A block that fits
    // into space allocated earlier reports 0 here.
    if (*allocated != 0 && m_prune_on) m_prune_pending = true;
    m_dirty_files.insert(file);
    return pos;
}

// Returns the number of bytes newly allocated, or the text of the failure. Zero is a normal result
// at a later position, where earlier allocation may already cover the record; only at the start of
// a file does it need the closer look below.
util::Expected<size_t, bilingual_str> BlockManager::Reserve(const FlatFileSeq& files, const FlatFilePos& pos,
                                                            size_t add_size, const char* failure) const
{
    bool out_of_space{false};
    size_t allocated{0};
    try {
        allocated = files.Allocate(pos, add_size, out_of_space);
    } catch (const fs::filesystem_error& e) {
        return util::Unexpected{DiskSpaceQueryError(e)};
    }
    if (out_of_space) return util::Unexpected{LowDiskSpaceError(BlocksDir())};
    if (pos.nPos == 0 && allocated == 0) {
        // A new file that could not be made: the record of its data must not
        // outlive the failure, or every later write would miss the file.
        FILE* file{files.Open(pos)};
        if (!file) return util::Unexpected{WriteFailure(failure, files.PathFor(pos), errno)};
        std::fclose(file);
    }
    return allocated;
}

// Finds the place for undo data in the rev file that has the same number as the block's blk file.
// That file must already have a record, so the block data has to be stored first.
bool BlockManager::FindUndoPos(BlockValidationState& state, int file, FlatFilePos& pos, unsigned int add_size)
{
    pos.nFile = file;
    {
        MutexLockScope lock{cs_LastBlockFile};
        Assert(file >= 0 && static_cast<size_t>(file) < m_blockfile_info.size());
        pos.nPos = m_blockfile_info[file].undo_size;
        // The size moves on before any byte is written, so that the next record is placed behind
        // this one.
        m_blockfile_info[file].undo_size += add_size;
    }
    const auto allocated{Reserve(m_undo_files, pos, add_size, "Failed to write undo data.")};
    if (!allocated) {
        {
            MutexLockScope lock{cs_LastBlockFile};
            // Gives the space back by returning to this record's start. This relies on no other
            // undo record having been reserved in the same file in the meantime.
            m_blockfile_info[file].undo_size = pos.nPos;
        }
        return ReportFatalError(m_options.kernel_notifications, state, allocated.error());
    }
    {
        MutexLockScope lock{cs_LastBlockFile};
        m_dirty_files.insert(file);
        // Remembered for SyncUndoFilesWritten, because undo data often goes into a file that the
        // block writer has left and that no longer gets the regular sync.
        m_unsynced_undo_files.insert(file);
    }
    if (*allocated != 0 && m_prune_on) m_prune_pending = true;
    return true;
}

// Stores a block and returns the position of its payload, or a null position on failure. Each
// failure has by then been reported as fatal: FindNextBlockPos does so itself, which is why its
// branch only logs. The block's index entry is not changed here, so the caller has to record the
// position.
FlatFilePos BlockManager::WriteBlock(const CBlock& block, int height)
{
    const uint32_t block_size{static_cast<uint32_t>(GetBlockSerializedSize(TX_WITH_WITNESS, block))};
    FlatFilePos pos{FindNextBlockPos(block_size + STORAGE_HEADER_BYTES, static_cast<unsigned int>(height),
                                     block.GetBlockTime())};
    if (pos.IsNull()) {
        LogError("FindNextBlockPos failed for %s while writing block", pos.ToString());
        return {};
    }
    AutoFile file{OpenBlockFile(pos, /*read_only=*/false)};
    if (file.IsNull()) {
        // Saved at once, since logging may change errno before the message is built.
        const int error{errno};
        LogError("OpenBlockFile failed for %s while writing block", pos.ToString());
        m_options.kernel_notifications.fatalErrorOccurred(
            WriteFailure("Failed to write block.", GetBlockPosFilename(pos), error));
        return {};
    }
    try {
        BufferedFileWriter writer{file, FILE_BUFFER_SIZE, STORAGE_HEADER_BYTES + block_size};
        WriteStorageHeader(writer, GetParams().MessageStart(), block_size);
        writer << WithParams(TX_WITH_WITNESS, block);
        writer.Flush();
    } catch (const std::ios_base::failure& e) {
        const int error{errno};
        LogError("Write to block file failed: %s for %s while writing block", e.what(), pos.ToString());
        m_options.kernel_notifications.fatalErrorOccurred(
            WriteFailure("Failed to write block.", GetBlockPosFilename(pos), error));
        return {};
    }
    // Buffered bytes may reach the file only on closing, so a full disk can show up here for the
    // first time. Without this check, a block that was not completely written would count as
    // stored.
    if (file.Close() != 0) {
        const int error{errno};
        LogError("Failed to close block file %s: %s", pos.ToString(), ErrnoMessage(error));
        m_options.kernel_notifications.fatalErrorOccurred(
            WriteFailure("Failed to close file when writing block.", GetBlockPosFilename(pos), error));
        return {};
    }
    // From here on the position means the payload. ReadRawBlock and ReadStoredTx step back over
    // the storage header by themselves, so a record at offset 0 is known by the position
    // STORAGE_HEADER_BYTES.
    pos.nPos += STORAGE_HEADER_BYTES;
    Place(pos, block.GetHash());
    return pos;
}

// Writes the storage header, the undo data and a checksum, and marks the entry only after the file
// has been closed without error. A failure on the way therefore leaves an entry that does not
// claim undo data.
bool BlockManager::WriteBlockUndo(const CBlockUndo& block_undo, BlockValidationState& state, CBlockIndex& entry)
{
    BlockfileCursor cursor;
    {
        MutexLockScope lock{cs_LastBlockFile};
        cursor = UndoCursorFor(entry);
    }
    // A block that is connected again keeps the undo data it already has, and nothing is written
    // twice.
    if ((entry.nStatus & BLOCK_HAVE_UNDO_DATA) && entry.nFile != -1) return true;

    // UNDO_DATA_DISK_OVERHEAD has to cover exactly the storage header and the checksum, because
    // this sum is what the rev file's recorded size grows by.
    const uint32_t undo_size{static_cast<uint32_t>(GetSerializeSize(block_undo))};
    FlatFilePos pos;
    if (!FindUndoPos(state, entry.nFile, pos, undo_size + UNDO_DATA_DISK_OVERHEAD)) {
        LogError("FindUndoPos failed for %s while writing block undo", pos.ToString());
        return false;
    }
    AutoFile file{OpenUndoFile(pos, /*read_only=*/false)};
    if (file.IsNull()) {
        const int error{errno};
        LogError("OpenUndoFile failed for %s while writing block undo", pos.ToString());
        return ReportFatalError(m_options.kernel_notifications, state,
                                WriteFailure("Failed to write undo data.", m_undo_files.PathFor(pos), error));
    }
    try {
        BufferedFileWriter writer{file, FILE_BUFFER_SIZE, undo_size + UNDO_DATA_DISK_OVERHEAD};
        WriteStorageHeader(writer, GetParams().MessageStart(), undo_size);
        // The checksum ties the undo data to the block it belongs after.
        HashWriter hasher;
        // ReadBlockUndo must feed its hash in this same order, the previous block's hash first.
        // That hash is not stored in the record. The assertion holds because the genesis block
        // never gets undo data.
        hasher << Assert(entry.pprev)->GetBlockHash() << block_undo;
        writer << block_undo << hasher.GetHash();
        writer.Flush();
    } catch (const std::ios_base::failure& e) {
        const int error{errno};
        LogError("Write to undo file failed: %s for %s while writing block undo", e.what(), pos.ToString());
        return ReportFatalError(m_options.kernel_notifications, state,
                                WriteFailure("Failed to write undo data.", m_undo_files.PathFor(pos), error));
    }
    if (file.Close() != 0) {
        const int error{errno};
        LogError("Failed to close block undo file %s: %s", pos.ToString(), ErrnoMessage(error));
        return ReportFatalError(m_options.kernel_notifications, state,
                                WriteFailure("Failed to close block undo file.", m_undo_files.PathFor(pos), error));
    }

    uint32_t file_height_last;
    {
        MutexLockScope lock{cs_LastBlockFile};
        file_height_last = m_blockfile_info[pos.nFile].height_last;
    }
    if (pos.nFile < cursor.file_num && static_cast<uint32_t>(entry.nHeight) == file_height_last) {
        // The last undo data of a file the writer has left: the rev file is complete.
        if (!SyncUndoFile(pos.nFile, /*finalize=*/true)) LogWarning("Failed to flush undo file %05i\n", pos.nFile);
    } else if (pos.nFile == cursor.file_num && entry.nHeight > cursor.undo_height) {
        MutexLockScope lock{cs_LastBlockFile};
        // The cursor examined above is a copy taken before the write, and the lock was released
        // since. The runs are searched again, so that the height is not entered for a file the
        // writer has already left.
        for (auto& current : m_blockfile_cursors) {
            if (current && current->file_num == pos.nFile) {
                // FindNextBlockPos compares this height with the file's highest block to see
                // whether the rev file is complete. The maximum is kept because undo data does not
                // have to arrive in height order.
                current->undo_height = std::max(current->undo_height, entry.nHeight);
            }
        }
    }

    entry.nUndoDataPos = pos.nPos + STORAGE_HEADER_BYTES;
    entry.nStatus |= BLOCK_HAVE_UNDO_DATA;
    m_dirty_entries.insert(&entry);
    return true;
}

// A file that is some run's current file settles the matter by itself. Otherwise the height picks
// the run, and the result serves to show that the writer has moved beyond the block's file. The
// caller holds cs_LastBlockFile.
BlockfileCursor BlockManager::UndoCursorFor(const CBlockIndex& entry) const
{
    for (const auto& cursor : m_blockfile_cursors) {
        if (cursor && cursor->file_num == entry.nFile) return *cursor;
    }
    // A block stored before a snapshot was loaded lies in the regular run,
    // whatever its height, until the snapshot's run has a file.
    const auto& own{m_blockfile_cursors[static_cast<size_t>(BlockfileTypeForHeight(entry.nHeight))]};
    return own ? *own : *Assert(m_blockfile_cursors[static_cast<size_t>(BlockfileType::REGULAR)]);
}

// Enters a block whose bytes already lie in a blk file: nothing is written, but the cursor, the
// file's record and the placement end up as if it had been. The position is that of the payload.
void BlockManager::RecordStoredBlock(const CBlock& block, int height, const FlatFilePos& pos)
{
    {
        MutexLockScope lock{cs_LastBlockFile};
        auto& cursor = m_blockfile_cursors[static_cast<size_t>(BlockfileTypeForHeight(height))];
        // The cursor only moves forward, so a block in a lower-numbered file does not pull the
        // writer back into a file that is done.
        if (!cursor || cursor->file_num < pos.nFile) cursor = BlockfileCursor{pos.nFile, 0};
        GrowFileInfo(pos.nFile);
        CBlockFileInfo& info = m_blockfile_info[pos.nFile];
        info.AddBlock(static_cast<uint32_t>(height), block.GetBlockTime());
        const uint64_t end{uint64_t{pos.nPos} + GetBlockSerializedSize(TX_WITH_WITNESS, block)};
        // Blocks may be entered in any order within a file, so the size must not shrink: with 5000
        // recorded, a block that ends at 3000 leaves 5000. The position lies behind the storage
        // header, so the end includes that header.
        info.data_size = std::max<uint32_t>(info.data_size, static_cast<uint32_t>(end));
        m_dirty_files.insert(pos.nFile);
    }
    Place(pos, block.GetHash());
}

// Keeps a list for each file of which entry lies at which offset, sorted by offset. A position
// that is written again gets a fresh slot with checked unset, because what was verified there
// before says nothing about the new bytes.
void BlockManager::Place(const FlatFilePos& pos, const uint256& hash)
{
    MutexLockScope lock{cs_main};
    // The genesis block is written before its entry exists; it holds no
    // transaction an index looks up.
    const CBlockIndex* entry{LookupBlockIndex(hash)};
    if (!entry || pos.nFile < 0) return;
    std::vector<Placement>& file{m_placements[pos.nFile]};
    // Blocks are appended: nearly always at the end.
    const auto at{std::lower_bound(file.begin(), file.end(), pos.nPos,
                                   [](const Placement& p, uint32_t n) { return p.pos < n; })};
    if (at != file.end() && at->pos == pos.nPos) {
        *at = Placement{pos.nPos, false, entry};
    } else {
        // Inserting at the lower bound keeps the list sorted, which the binary search in
        // FindPlacement depends on.
        file.insert(at, Placement{pos.nPos, false, entry});
    }
}

// Rebuilds the lists from the loaded index. The map yields entries in no useful order, so each
// list is filled first and sorted once, which costs less than sorted insertion. All slots start
// out unchecked.
void BlockManager::PlaceLoadedEntries()
{
    m_placements.clear();
    for (const auto& [hash, entry] : m_block_index) {
        const FlatFilePos pos{entry.GetBlockPos()};
        if (pos.IsNull() || pos.nFile < 0) continue;
        m_placements[pos.nFile].push_back(Placement{pos.nPos, false, &entry});
    }
    for (auto& [number, file] : m_placements) {
        std::sort(file.begin(), file.end(), [](const Placement& a, const Placement& b) { return a.pos < b.pos; });
    }
}

// Returns the slot for a position, or null for a null position, an unknown file or a slot that is
// out of date. The pointer leads into a vector and is good only until that file's list changes, so
// the caller holds cs_main while using it.
BlockManager::Placement* BlockManager::FindPlacement(const FlatFilePos& pos) const
{
    if (pos.IsNull() || pos.nFile < 0) return nullptr;
    const auto placements{m_placements.find(pos.nFile)};
    if (placements == m_placements.end()) return nullptr;
    std::vector<Placement>& file{placements->second};
    const auto at{std::lower_bound(file.begin(), file.end(), pos.nPos,
                                   [](const Placement& p, uint32_t n) { return p.pos < n; })};
    // A slot whose entry has since been stored elsewhere places nothing.
    for (auto it{at}; it != file.end() && it->pos == pos.nPos; ++it) {
        if (it->entry->GetBlockPos() == pos) return &*it;
    }
    return nullptr;
}

PlacedBlock BlockManager::BlockPlacedAt(const FlatFilePos& pos) const
{
    const Placement* placed{FindPlacement(pos)};
    if (!placed) return {};
    // Only a damaged block index places two entries at one position.
    const std::vector<Placement>& file{m_placements.at(pos.nFile)};
    bool alone{true};
    // FindPlacement returned the first matching slot, so a second entry with the same position can
    // only come after it.
    for (auto it{file.begin() + (placed - file.data()) + 1}; it != file.end() && it->pos == pos.nPos; ++it) {
        if (it->entry->GetBlockPos() == pos) alone = false;
    }
    return PlacedBlock{.entry = placed->entry, .checked = placed->checked, .alone = alone};
}

void BlockManager::MarkStoredDataChecked(const CBlockIndex& entry)
{
    MutexLockScope lock{cs_main};
    // The entry is compared as well as the position: if another entry holds this place, its slot
    // must not take over a check that was made for this one.
    if (Placement* placed{FindPlacement(entry.GetBlockPos())}; placed && placed->entry == &entry) placed->checked = true;
}

// Without finalize, both files are synced and left open for more. With finalize, the blk file is
// completed, and the rev file is touched only if finalize_undo says that it is complete too. A
// failed blk flush does not skip the rev file; the result is false if either one failed.
bool BlockManager::SyncBlockFile(int file, bool finalize, bool finalize_undo)
{
    MutexLockScope lock{cs_LastBlockFile};
    // Before any file record exists there is nothing to sync, and the assertion on the file number
    // could not hold.
    if (m_blockfile_info.empty()) return true;
    Assert(static_cast<size_t>(file) < m_blockfile_info.size());
    bool success{true};
    if (!m_block_files.Flush(FlatFilePos{file, m_blockfile_info[file].data_size}, finalize)) {
        m_options.kernel_notifications.flushFailed(
            Translated("Flushing block file to disk failed. This is likely the result of an I/O error."));
        success = false;
    }
    // A finalised blk file leaves its rev file open for undo data still to come.
    if (!finalize || finalize_undo) {
        if (!SyncUndoFile(file, finalize_undo)) success = false;
    }
    return success;
}

// Takes the lock only to read the size, so a direct caller does not hold it during the slow flush.
// The failure is reported here, and callers only need to pass the result on.
bool BlockManager::SyncUndoFile(int file, bool finalize)
{
    uint32_t undo_size;
    {
        MutexLockScope lock{cs_LastBlockFile};
        undo_size = m_blockfile_info[file].undo_size;
    }
    if (!m_undo_files.Flush(FlatFilePos{file, undo_size}, finalize)) {
        m_options.kernel_notifications.flushFailed(
            Translated("Flushing undo file to disk failed. This is likely the result of an I/O error."));
        return false;
    }
    return true;
}

bool BlockManager::SyncChainstateBlockFile(int tip_height)
{
    MutexLockScope lock{cs_LastBlockFile};
    // The tip's height picks the run. A run without a cursor has not written anything yet, so
    // there is nothing to sync and the call succeeds.
    const auto& cursor = m_blockfile_cursors[static_cast<size_t>(BlockfileTypeForHeight(tip_height))];
    if (!cursor) return true;
    return SyncBlockFile(cursor->file_num, /*finalize=*/false, /*finalize_undo=*/false);
}

// The result wraps a null file when the open fails, so callers test IsNull() before use. The key
// goes along with the handle, so reads and writes through the AutoFile are converted by it.
AutoFile BlockManager::OpenBlockFile(const FlatFilePos& pos, bool read_only) const
{
    return AutoFile{m_block_files.Open(pos, read_only), m_blocks_key};
}

fs::path BlockManager::GetBlockPosFilename(const FlatFilePos& pos) const { return m_block_files.PathFor(pos); }

AutoFile BlockManager::OpenUndoFile(const FlatFilePos& pos, bool read_only) const
{
    return AutoFile{m_undo_files.Open(pos, read_only), m_blocks_key};
}

// Settles which key the files in the blocks directory are written with. A key file that exists
// always decides; a random key is drawn only for a directory not yet in use. The key in force is
// stored before it is returned, so the next start finds it. Every failure throws, because going on
// with the wrong key would make the files unreadable.
Obfuscation InitBlocksdirXorKey(const BlockManager::Options& opts)
{
    const fs::path& dir{opts.blocks_directory};
    fs::create_directories(dir);
    std::array<std::byte, Obfuscation::KEY_SIZE> key{};

    bool first_run{true};
    // Everything except hidden regular files counts as a sign of earlier use. Files written before
    // must not get a new random key, since their contents would no longer decode.
    for (const fs::directory_entry& entry : fs::directory_iterator{dir}) {
        const std::string name{fs::PathToUtf8(entry.path().filename())};
        if (!entry.is_regular_file() || name.empty() || name[0] != '.') {
            first_run = false;
            break;
        }
    }
    if (opts.use_blocks_key && first_run) {
        FastRandomContext rng;
        rng.FillBytes(key);
    }

    const fs::path key_path{dir / "xor.dat"};
    const std::string key_text{fs::PathToUtf8(key_path)};
    if (RegularFile opened{OpenRegularFile(key_path)}; opened.file) {
        // Takes ownership of the handle, so that it is closed on each of the throws below.
        AutoFile file{opened.file};
        // The node writes exactly one key; anything else is damage, not a key.
        if (opened.size != key.size()) {
            throw std::runtime_error{strprintf("XOR key file %s is %u bytes long; it must be exactly %u bytes",
                                               key_text, opened.size, key.size())};
        }
        if (std::fread(key.data(), 1, key.size(), opened.file) != key.size()) {
            const std::string why{std::feof(opened.file) ? std::string{"it ended early"} : ErrnoMessage(errno)};
            throw std::runtime_error{strprintf("Cannot read XOR key file %s: %s", key_text, why)};
        }
    } else if (opened.error != ENOENT) {
        throw std::runtime_error{strprintf("Cannot open XOR key file %s: %s", key_text, opened.reason)};
    } else {
        // Reached only when the key file does not exist. Other open errors, such as missing
        // permission, throw above: replacing a key that is there but cannot be read would cost the
        // data written with it.
        RegularFile created{OpenFreshFile(key_path)};
        if (!created.file) {
            throw std::runtime_error{strprintf("Cannot create XOR key file %s: %s", key_text, created.reason)};
        }
        AutoFile file{created.file};
        const bool written{std::fwrite(key.data(), 1, key.size(), created.file) == key.size()};
        // Saved before the close and the removal, which may both change errno.
        const int write_errno{errno};
        if (!written) {
            // Closed first, because some platforms do not remove an open file. A partly written
            // key must not stay behind: the length check would refuse it at every later start.
            file.Close();
            std::error_code ec;
            fs::remove(key_path, ec);
            throw std::runtime_error{
                strprintf("Cannot write XOR key file %s: %s", key_text, ErrnoMessage(write_errno))};
        }
        if (file.Close() != 0) {
            const int close_errno{errno};
            std::error_code ec;
            fs::remove(key_path, ec);
            throw std::runtime_error{
                strprintf("Error closing XOR key file %s: %s", key_text, ErrnoMessage(close_errno))};
        }
    }
    const Obfuscation obfuscation{key};
    // A stored key cannot just be ignored, since the existing files were written with it. The
    // option is refused here instead of failing later at the first block read.
    if (!opts.use_blocks_key && obfuscation) {
        throw std::runtime_error{strprintf("The blocksdir XOR-key can not be disabled when a random key was already "
                                           "stored! Stored key: '%s', stored path: '%s'.",
                                           obfuscation.HexKey(), fs::PathToUtf8(key_path))};
    }
    LogInfo("Using obfuscation key for blocksdir *.dat files (%s): '%s'\n", fs::PathToUtf8(dir), obfuscation.HexKey());
    return obfuscation;
}

} // namespace node

namespace node {

// Finds or creates the entry for a hash while the index is being loaded. A new entry knows only
// its hash, so an entry can be referred to before its own record has been read. A null hash, which
// the genesis block names as its predecessor, gives no entry.
CBlockIndex* BlockManager::InsertBlockIndex(const uint256& hash)
{
    if (hash.IsNull()) return nullptr;
    const auto [it, inserted] = m_block_index.try_emplace(hash);
    if (inserted) {
        it->second.nSequenceId = SEQ_ID_INIT_FROM_DISK;
        it->second.phashBlock = &it->first;
    }
    return &it->second;
}

bool BlockManager::LoadBlockIndexGuts()
{
    return m_tree_db->LoadBlockIndexGuts(
        GetParams().GetConsensus(), [this](const uint256& hash) { return InsertBlockIndex(hash); }, m_interrupt);
}

// Loads the records, settles the snapshot height, and then completes the entries in height order.
// That order matters, since LinkLoadedEntry takes work, times, counts and failure flags from the
// predecessor. An interrupt gives false just as an error does.
bool BlockManager::LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash)
{
    if (!LoadBlockIndexGuts()) return false;

    if (snapshot_blockhash) {
        const auto entry{GetParams().AssumeutxoForBlockhash(*snapshot_blockhash)};
        if (!entry) {
            m_options.kernel_notifications.fatalErrorOccurred(
                FormatBilingual("Assumeutxo data not found for the given blockhash '%s'.", snapshot_blockhash->ToHexString()));
            return false;
        }
        CBlockIndex* base{LookupBlockIndex(*snapshot_blockhash)};
        if (!base) {
            // The count below needs the base entry; without it the index cannot be built.
            LogError("%s: snapshot base block %s is not in the block index\n", "LoadBlockIndex",
                     snapshot_blockhash->ToHexString());
            return false;
        }
        m_snapshot_height = entry->height;
        // Taken from the chain parameters, because the blocks below the snapshot may be missing
        // and their transactions cannot be added up. It has to be in place before the loop, where
        // the successors build on it.
        base->m_chain_tx_count = entry->m_chain_tx_count;
        LogInfo("[snapshot] set m_chain_tx_count=%d for %s", entry->m_chain_tx_count, snapshot_blockhash->ToHexString());
    } else {
        m_snapshot_height.reset();
    }
    Assert(m_snapshot_height.has_value() == snapshot_blockhash.has_value());
    PlaceLoadedEntries();

    std::vector<CBlockIndex*> entries{AllEntries()};
    std::sort(entries.begin(), entries.end(),
              [](const CBlockIndex* a, const CBlockIndex* b) { return a->nHeight < b->nHeight; });
    // Starts one below the lowest entry, so that the first one passes. Heights 0, 1, 1, 2 are
    // accepted, since forks share heights; for 0, 1, 3 the loading stops and reports height 2 as
    // missing.
    int previous_height{entries.empty() ? 0 : entries.front()->nHeight - 1};
    for (CBlockIndex* entry : entries) {
        if (m_interrupt.IsRaised()) return false;
        if (previous_height + 1 < entry->nHeight) {
            LogError("%s: block index is non-contiguous, index of height %d missing\n", "LoadBlockIndex",
                     previous_height + 1);
            return false;
        }
        previous_height = entry->nHeight;
        LinkLoadedEntry(*entry, snapshot_blockhash);
    }
    return true;
}

// Recomputes the fields that depend on the ancestors and brings old status flags into line. The
// predecessor must have been through this already, and m_snapshot_height must be set.
void BlockManager::LinkLoadedEntry(CBlockIndex& entry, const std::optional<uint256>& snapshot_blockhash)
{
    CBlockIndex* prev{entry.pprev};
    entry.nChainWork = (prev ? prev->nChainWork : arith_uint256{0}) + ComputeBlockProof(entry);
    entry.nMaxTimestamp = prev ? std::max(prev->nMaxTimestamp, entry.nTimestamp) : entry.nTimestamp;

    // Only a block whose transactions have been seen gets a count for the chain up to it. Zero
    // stands for not known.
    if (entry.nTx > 0) {
        const bool snapshot_base{snapshot_blockhash && m_snapshot_height && entry.nHeight == *m_snapshot_height &&
                                 entry.GetBlockHash() == *snapshot_blockhash};
        if (!prev) {
            entry.m_chain_tx_count = entry.nTx;
        } else if (snapshot_base) {
            Assert(entry.m_chain_tx_count > 0);
            // Its count stands in for the ancestors' data, which may still come.
            if (prev->m_chain_tx_count == 0) m_unlinked_blocks.emplace(prev, &entry);
        } else if (prev->m_chain_tx_count > 0) {
            // With 100 transactions up to the parent and 5 in this block, the count becomes 105.
            entry.m_chain_tx_count = prev->m_chain_tx_count + entry.nTx;
        } else {
            entry.m_chain_tx_count = 0;
            // Some ancestor's transactions are still missing, so the block is filed under its
            // parent until they arrive.
            m_unlinked_blocks.emplace(prev, &entry);
        }
    }
    if (entry.nStatus & BLOCK_FAILED_CHILD_OBSOLETE) {
        // The separate flag for descendants of a failed block is folded into the general one, so
        // that the test on the parent below needs to look at a single flag.
        entry.nStatus = (entry.nStatus & ~uint32_t{BLOCK_FAILED_CHILD_OBSOLETE}) | BLOCK_FAILED_VALID;
        m_dirty_entries.insert(&entry);
    }
    // Hands the failure on to the children. As parents are handled first, one pass reaches all
    // descendants of a failed block.
    if (!(entry.nStatus & BLOCK_FAILED_VALID) && prev && (prev->nStatus & BLOCK_FAILED_VALID)) {
        entry.nStatus |= BLOCK_FAILED_VALID;
        m_dirty_entries.insert(&entry);
    }
    if (!snapshot_blockhash) ForgetSnapshotValidation(entry);
    if (prev) entry.LinkSkip();
}

void BlockManager::ForgetSnapshotValidation(CBlockIndex& entry)
{
    const CBlockIndex* prev{entry.pprev};
    // Keeps entries whose predecessor was itself fully connected, and exempts the genesis block
    // and the one after it. Say 101 has only a header while 102 and 103 count as connected: 102 is
    // lowered because of 101, and 103 then because of 102, which works only when entries come in
    // height order.
    if (!prev || !prev->pprev || (prev->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SPENDS) return;
    if ((entry.nStatus & BLOCK_VALID_MASK) < BLOCK_VALID_SPENDS) return;
    // Connected on a snapshot chain state that is gone: its undo data came
    // from coins nobody checked, and the block is connected again from the
    // history below it.
    const uint32_t level{entry.nTx > 0 ? uint32_t{BLOCK_VALID_TRANSACTIONS} : uint32_t{BLOCK_VALID_TREE}};
    // The undo bit has to go along with the level: WriteBlockUndo returns early when it is set,
    // and the old undo data would stay in use after the block is connected again.
    entry.nStatus = (entry.nStatus & ~uint32_t{BLOCK_VALID_MASK | BLOCK_HAVE_UNDO_DATA}) | level;
    entry.nUndoDataPos = 0;
    m_dirty_entries.insert(&entry);
}

// Restores the file records, cursors and flags around the loaded entries. It fails when the index
// does not load or when a file that entries rely on cannot be opened; a false result can therefore
// leave the object partly filled.
bool BlockManager::LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash)
{
    if (!LoadBlockIndex(snapshot_blockhash)) return false;

    int last_file{0};
    m_tree_db->LoadLastFile(last_file);
    m_blockfile_info.assign(static_cast<size_t>(last_file) + 1, CBlockFileInfo{});
    LogInfo("Loading block index db: last block file = %i", last_file);
    for (int file = 0; file <= last_file; ++file) m_tree_db->LoadFileInfo(file, m_blockfile_info[file]);
    LogInfo("Loading block index db: last block file info: %s", m_blockfile_info[last_file].ToString());
    // Looks for file records beyond the stored last number as well, up to the first one missing,
    // so that their space is not handed out again.
    for (int file = last_file + 1;; ++file) {
        CBlockFileInfo info;
        if (!m_tree_db->LoadFileInfo(file, info)) break;
        m_blockfile_info.push_back(info);
    }

    LogInfo("Checking all blk files are present...");
    std::set<int> files_with_data;
    for (const auto& [hash, entry] : m_block_index) {
        // Gathered in a set first, so that each file is opened once however many blocks it holds.
        if (entry.nStatus & BLOCK_HAVE_DATA) files_with_data.insert(entry.nFile);
    }
    for (const int file : files_with_data) {
        if (OpenBlockFile(FlatFilePos{file, 0}, /*read_only=*/true).IsNull()) return false;
    }

    {
        MutexLockScope lock{cs_LastBlockFile};
        for (size_t file = 0; file < m_blockfile_info.size(); ++file) {
            const int height_last{static_cast<int>(m_blockfile_info[file].height_last)};
            // Later files overwrite earlier ones, so every run ends at its highest file. If files
            // 0, 1 and 3 are regular and 2 is assumed, the cursors stand at 3 and 2.
            m_blockfile_cursors[static_cast<size_t>(BlockfileTypeForHeight(height_last))] =
                BlockfileCursor{static_cast<int32_t>(file), 0};
        }
    }

    m_have_pruned = false;
    m_tree_db->LoadFlag("prunedblockfiles", m_have_pruned);
    if (m_have_pruned) LogInfo("Loading block index db: Block files have previously been pruned");
    if (m_tree_db->IsReindexing()) m_files_indexed = false;
    return true;
}

// Writes all changed file records and entries in one batch, together with the last file number
// and, at the end of a reindex, the removal of the reindex flag. On an exception the changes go
// back into the dirty sets before it is passed on, so a later call tries them again.
void BlockManager::WriteIndexChanges(bool finishing_reindex)
{
    std::vector<std::pair<int, const CBlockFileInfo*>> files;
    std::vector<const CBlockIndex*> entries;
    int last_file;
    {
        MutexLockScope lock{cs_LastBlockFile};
        files.reserve(m_dirty_files.size());
        // These pointers lead into m_blockfile_info, so nothing may resize it until the batch has
        // been written.
        for (const int file : m_dirty_files) files.emplace_back(file, &m_blockfile_info[file]);
        m_dirty_files.clear();
        last_file = MaxBlockfileNum();
    }
    std::set<CBlockIndex*> taken;
    // Swapping empties the dirty set, and an entry marked again after this point is kept for the
    // next write.
    taken.swap(m_dirty_entries);
    entries.assign(taken.begin(), taken.end());
    try {
        m_tree_db->WriteIndexBatch(files, last_file, entries, /*clear_reindexing=*/finishing_reindex, m_unfinal_failures);
    } catch (...) {
        // Still to be written: a later flush must not take the index for written.
        m_dirty_entries.merge(taken);
        MutexLockScope lock{cs_LastBlockFile};
        for (const auto& [file, info] : files) m_dirty_files.insert(file);
        throw;
    }
}

bool BlockManager::HasIndexChanges() const
{
    MutexLockScope lock{cs_LastBlockFile};
    return !m_dirty_files.empty() || !m_dirty_entries.empty();
}

// Returns the stored bytes of a block without decoding them, or only the part given as offset and
// length within the block. The storage header is read first even for a part, because it alone says
// where the record ends. BadRange stands for an unsuitable part, IoFailure for everything else.
util::Expected<std::vector<std::byte>, ReadRawError>
BlockManager::ReadRawBlock(const FlatFilePos& pos, std::optional<std::pair<size_t, size_t>> part) const
{
    // A payload cannot start inside its own storage header. The test also keeps the subtraction
    // below from wrapping.
    if (pos.nPos < STORAGE_HEADER_BYTES) {
        LogError("Failed for %s while reading raw block storage header", pos.ToString());
        return util::Unexpected{ReadRawError::IoFailure};
    }
    // Read at offsets from a bare descriptor: two reads, with no stream buffer
    // filled ahead of what is asked for.
    const uint64_t start{pos.nPos - STORAGE_HEADER_BYTES};
    const std::shared_ptr<const FlatFileReader> kept{BlockFileForReading(pos.nFile)};
    if (!kept) {
        LogError("OpenBlockFile failed for %s while reading raw block", pos.ToString());
        return util::Unexpected{ReadRawError::IoFailure};
    }
    // A failure names the file, which the position alone does not.
    const auto where{[&] { return strprintf("%s in %s", pos.ToString(), fs::PathToUtf8(GetBlockPosFilename(pos))); }};
    // Fails with the texts a stream read would, so that the log lines stay.
    const FlatFileReader& file{*kept};
    const auto read_at{[&](std::span<std::byte> dst, uint64_t at, bool after_skip) {
        const std::optional<size_t> got{file.ReadAt(dst, at)};
        if (!got) ser_detail::Fail(after_skip ? "AutoFile::ignore: fread failed" : "AutoFile::read: fread failed");
        if (*got != dst.size()) {
            const bool skip_cut{after_skip && file.Size().value_or(0) < at};
            ser_detail::Fail(skip_cut ? "AutoFile::ignore: end of file" : "AutoFile::read: end of file");
        }
        // The key is applied by file offset, so a part from the middle of a block decodes just as
        // it would in a full read.
        m_blocks_key(dst, static_cast<size_t>(at));
    }};
    try {
        std::array<std::byte, STORAGE_HEADER_BYTES> header;
        read_at(header, start, /*after_skip=*/false);
        const std::optional<uint32_t> record_size{RecordSize(header, GetParams().MessageStart(), where)};
        if (!record_size) return util::Unexpected{ReadRawError::IoFailure};
        uint32_t size{*record_size};
        uint64_t at{pos.nPos};
        if (part) {
            const auto [offset, length] = *part;
            // The sum is held at the maximum when it would overflow. An offset of 2^64 - 2 with a
            // length of 5 would otherwise wrap to 3 and pass as a range within the block.
            const uint64_t end{offset > std::numeric_limits<uint64_t>::max() - length
                                   ? std::numeric_limits<uint64_t>::max()
                                   : uint64_t{offset} + length};
            // A range may end exactly at the block's end: in 100 bytes, offset 90 with length 10
            // is accepted and length 11 is refused. An empty range is refused too.
            if (length == 0 || end > size) return util::Unexpected{ReadRawError::BadRange};
            at += offset;
            size = static_cast<uint32_t>(length);
        }
        std::vector<std::byte> data(size);
        read_at(data, at, /*after_skip=*/at != pos.nPos);
        return data;
    } catch (const std::exception& e) {
        LogError("Read from block file failed: %s for %s while reading raw block", e.what(), where());
        return util::Unexpected{ReadRawError::IoFailure};
    }
}

// Reads a single transaction along with the hash of the header above it, so that the caller can
// tell which block the bytes belong to. The offset counts from the end of the block header. An
// offset that leads to no transaction gives a result with an empty tx; IoFailure is kept for a
// file or record that cannot be read.
util::Expected<StoredTx, ReadRawError> BlockManager::ReadStoredTx(const FlatFilePos& pos, uint32_t tx_offset) const
{
    if (pos.nPos < STORAGE_HEADER_BYTES) return util::Unexpected{ReadRawError::IoFailure};
    const std::shared_ptr<const FlatFileReader> kept{BlockFileForReading(pos.nFile)};
    if (!kept) {
        LogError("OpenBlockFile failed for %s while reading a stored transaction", pos.ToString());
        return util::Unexpected{ReadRawError::IoFailure};
    }
    const auto where{[&] { return strprintf("%s in %s", pos.ToString(), fs::PathToUtf8(GetBlockPosFilename(pos))); }};
    // The storage header and the block header in one read.
    constexpr size_t HEADER_BYTES{80};
    std::array<std::byte, STORAGE_HEADER_BYTES + HEADER_BYTES> head;
    const uint64_t start{pos.nPos - STORAGE_HEADER_BYTES};
    // An absent result compares unequal to any size, so this one test covers a failed read as well
    // as a short one.
    if (kept->ReadAt(head, start) != head.size()) {
        LogError("Read from block file failed for %s while reading a stored transaction", where());
        return util::Unexpected{ReadRawError::IoFailure};
    }
    m_blocks_key(head, static_cast<size_t>(start));
    const std::optional<uint32_t> size{
        RecordSize(std::span{head}.first<STORAGE_HEADER_BYTES>(), GetParams().MessageStart(), where)};
    // A record too short for a block header would give a hash made partly of bytes from whatever
    // follows it.
    if (!size || *size < HEADER_BYTES) return util::Unexpected{ReadRawError::IoFailure};
    StoredTx result;
    CBlockHeader header;
    SpanReader{std::span{head}.subspan(STORAGE_HEADER_BYTES)} >> header;
    result.header_hash = header.GetHash();
    // Only bytes of the block's own record, so that a transaction cut by its
    // end, or an offset past it, reads as none.
    const uint64_t at{uint64_t{pos.nPos} + HEADER_BYTES + tx_offset};
    const uint64_t end{uint64_t{pos.nPos} + *size};
    // Offset 0 is where the transaction count stands, so no transaction starts there. With the
    // payload at 1000, a first transaction behind a one-byte count has offset 1 and is read from
    // 1081.
    if (tx_offset == 0 || at >= end) return result;
    RecordReader reader{*kept, m_blocks_key, at, end};
    try {
        reader >> TX_WITH_WITNESS(result.tx);
    } catch (const std::exception& e) {
        // Decoding may have stopped halfway, so nothing of it is returned. If the file itself was
        // readable, bytes that do not form a transaction are an answer and not an error.
        result.tx.reset();
        if (reader.FileFailed()) {
            LogError("Read from block file failed: %s for %s while reading a stored transaction", e.what(), where());
            return util::Unexpected{ReadRawError::IoFailure};
        }
    }
    return result;
}

// Keeps the handle of the last file read, because reads often stay in one file. Sharing the
// ownership lets a reader finish while another thread puts a different file in its place. The
// mutex is held only to copy or replace the handle, so two threads may open the same file at once,
// and the later one's handle stays.
std::shared_ptr<const FlatFileReader> BlockManager::BlockFileForReading(int file) const
{
    std::shared_ptr<const FlatFileReader> kept;
    {
        MutexLockScope lock{m_read_file_mutex};
        if (m_read_file.first == file) kept = m_read_file.second;
    }
    // Only while it is what an open would give: a file deleted, moved or
    // replaced meanwhile is opened anew, and fails as a missing one does.
    if (kept && kept->IsAt(m_block_files.PathFor(FlatFilePos{file, 0}))) return kept;
    auto reader{std::make_shared<const FlatFileReader>(m_block_files.OpenForReading(FlatFilePos{file, 0}))};
    MutexLockScope lock{m_read_file_mutex};
    if (reader->IsNull()) {
        // A handle on a file that is gone would hold on to its space.
        if (m_read_file.first == file) m_read_file = {-1, nullptr};
        return nullptr;
    }
    m_read_file = {file, reader};
    return reader;
}

bool BlockManager::ReadBlock(CBlock& block, const FlatFilePos& pos, const std::optional<uint256>& expected_hash) const
{
    // Cleared first, so that a failure before decoding does not leave an earlier block in place.
    // After a failure further down, the block may hold data that was refused, so callers must go
    // by the result.
    block.SetNull();
    const auto raw{ReadRawBlock(pos)};
    if (!raw) return false;
    try {
        SpanReader reader{std::span<const std::byte>{*raw}};
        reader >> WithParams(TX_WITH_WITNESS, block);
    } catch (const std::exception& e) {
        LogError("Deserialize or I/O error - %s at %s while reading block", e.what(), pos.ToString());
        return false;
    }
    const Consensus::Params& consensus{GetParams().GetConsensus()};
    if (expected_hash) {
        // A known hash makes the proof-of-work hash unnecessary.
        const uint256 hash{block.GetHash()};
        if (hash != *expected_hash) {
            LogError("GetHash() doesn't match index at %s while reading block (%s != %s)", pos.ToString(),
                     hash.ToHexString(), expected_hash->ToHexString());
            return false;
        }
    } else if (!CheckHeaderProofOfWork(block, consensus)) {
        LogError("Errors in block header at %s while reading block", pos.ToString());
        return false;
    }
    // On a signet, a block is also valid only with a proper signature, which neither the proof of
    // work nor a matching header hash shows.
    if (consensus.signetRules && !CheckSignetBlockSolution(block, consensus)) {
        LogError("Errors in block solution at %s while reading block", pos.ToString());
        return false;
    }
    return true;
}

bool BlockManager::ReadBlock(CBlock& block, const CBlockIndex& entry) const
{
    FlatFilePos pos;
    uint256 hash;
    {
        // The position is copied under the lock and the disk is read without it, so that cs_main
        // is not held up by slow storage. If the file is pruned in between, the read fails and
        // gives false.
        MutexLockScope lock{cs_main};
        pos = entry.GetBlockPos();
        hash = entry.GetBlockHash();
    }
    return ReadBlock(block, pos, hash);
}

// Reads a block and checks its transactions against the header. The damaged flag separates data
// that was read but is wrong from data that could not be read. Success is noted in the placement,
// so that BlockPlacedAt can report the stored data as checked.
util::Expected<void, ReadBlockFailure> BlockManager::ReadCheckedBlock(CBlock& block, const CBlockIndex& entry) const
{
    FlatFilePos pos;
    int height;
    {
        MutexLockScope lock{cs_main};
        pos = entry.GetBlockPos();
        height = entry.nHeight;
    }
    const std::string hash{entry.GetBlockHash().ToHexString()};
    if (!ReadBlock(block, entry)) {
        return util::Unexpected{ReadBlockFailure{.message = strprintf("Failed to read block %s from disk", hash)}};
    }
    // ReadBlock compares the hash, which covers the header alone. Altered transactions would pass
    // it and are caught only here.
    const std::optional<std::string> mismatch{BlockDataMismatch(block, height, GetParams().GetConsensus())};
    if (!mismatch) {
        MutexLockScope lock{cs_main};
        // Only while the data read is still the entry's.
        if (Placement* placed{FindPlacement(pos)}; placed && placed->entry == &entry) placed->checked = true;
        return {};
    }
    LogError("Block %s at %s in %s does not match its header: %s", hash, pos.ToString(),
             fs::PathToUtf8(GetBlockPosFilename(pos)), *mismatch);
    // Cleared so that a caller cannot go on with transactions that do not belong to the header.
    block.SetNull();
    return util::Unexpected{ReadBlockFailure{
        .damaged = true,
        .message = strprintf("Corrupt block found indicating potential hardware failure: block %s in %s (%s)", hash,
                             fs::PathToUtf8(GetBlockPosFilename(pos)), *mismatch)}};
}

bool BlockManager::ReadBlockUndo(CBlockUndo& block_undo, const CBlockIndex& entry) const
{
    FlatFilePos pos;
    uint256 prev_hash;
    {
        MutexLockScope lock{cs_main};
        pos = entry.GetUndoPos();
        // Only a damaged index gives undo data to an entry without a predecessor;
        // the checksum then fails instead of the process.
        if (entry.pprev) prev_hash = entry.pprev->GetBlockHash();
    }
    AutoFile file{OpenUndoFile(pos, /*read_only=*/true)};
    if (file.IsNull()) {
        LogError("OpenUndoFile failed for %s while reading block undo", pos.ToString());
        return false;
    }
    try {
        BufferedFileReader reader{file, FILE_BUFFER_SIZE};
        HashVerifier verifier{reader};
        // Must match WriteBlockUndo, which starts the hash with the previous block's hash. Undo
        // data that was stored for another block then fails the comparison, even if its bytes are
        // intact.
        verifier.Hasher() << prev_hash;
        verifier >> block_undo;
        uint256 stored_checksum;
        // Read from the reader directly and not through the verifier, since the checksum is not
        // part of what it covers.
        reader >> stored_checksum;
        if (stored_checksum != verifier.Hasher().GetHash()) {
            LogError("Checksum mismatch at %s in %s while reading block undo", pos.ToString(),
                     fs::PathToUtf8(m_undo_files.PathFor(pos)));
            return false;
        }
    } catch (const std::exception& e) {
        LogError("Deserialize or I/O error - %s at %s in %s while reading block undo", e.what(), pos.ToString(),
                 fs::PathToUtf8(m_undo_files.PathFor(pos)));
        return false;
    }
    return true;
}

} // namespace node

// ---------------------------------------------------------------------------
// Pruning

namespace node {

// Gives the reason why a block's transactions do not fit its header, or nothing when they do. The
// height decides whether the segwit rules for witness data apply, so it must be the block's real
// height.
std::optional<std::string> BlockDataMismatch(const CBlock& block, int height, const Consensus::Params& params)
{
    BlockValidationState state;
    if (!VerifyBlockMerkleRoot(block, state) ||
        !CheckWitnessMalleation(block, height >= params.DeploymentHeight(Consensus::DEPLOYMENT_SEGWIT), state)) {
        return state.GetRejectReason();
    }
    return std::nullopt;
}

// Goes through the files in number order and takes those whose blocks all lie between lowest and
// highest, until usage with the buffer falls below the target. Without a target, it takes every
// file in range. The usage is lowered by what was picked, so the caller sees what will remain.
std::vector<int> SelectFilesToPrune(const std::vector<CBlockFileInfo>& infos, int end_file, uint64_t& usage,
                                    uint64_t buffer, std::optional<uint64_t> target, int lowest, int highest)
{
    std::vector<int> picked;
    // The end is excluded. Callers pass the highest file in use, so that the file still being
    // written is not picked.
    const int end{std::min(end_file, static_cast<int>(infos.size()))};
    for (int file = 0; file < end; ++file) {
        const CBlockFileInfo& info{infos[file]};
        // An empty record belongs to a file that is already pruned; picking it again would free
        // nothing.
        if (info.data_size == 0) continue;
        // With a target of 1000, a buffer of 100, a usage of 1150 and files of 200 each, two files
        // are taken: the sums 1250 and 1050 are too high, and 850 ends the loop.
        if (target && usage + buffer < *target) break;
        // One block outside the range protects its whole file. The loop goes on, because blocks
        // are stored as they arrive and a later file may still lie within the range.
        if (info.height_last > static_cast<uint32_t>(highest) || info.height_first < static_cast<uint32_t>(lowest)) {
            continue;
        }
        picked.push_back(file);
        usage -= uint64_t{info.data_size} + info.undo_size;
    }
    return picked;
}

std::string ChainstateRoleText(const kernel::ChainstateRole& role)
{
    if (!role.fully_validated) return "assumedvalid";
    return role.background ? "background" : "normal";
}

void BlockManager::SetPruneHold(const std::string& name, PruneHold hold)
{
    // A hold set again under the same name replaces the earlier one, so each name has a single
    // current value.
    m_prune_holds[name] = hold;
}

std::set<int> BlockManager::PickFilesToPrune(int last_prune, Chainstate& chainstate, const ChainstateManager& chainman)
{
    MutexLockScope lock_main{::cs_main};
    MutexLockScope lock{cs_LastBlockFile};
    // A background chain state validating toward a snapshot shares the budget.
    uint64_t budget{m_options.prune_target_bytes};
    for (const auto& other : chainman.m_chainstates) {
        if (other && other->m_assumeutxo != Assumeutxo::FAILED && other->m_target_blockhash &&
            !other->m_target_utxohash) {
            // Halved once, even if more than one chain state matches. A target of 2000 MiB becomes
            // 1000; one of 1000 becomes 500 and is raised to the minimum of 550 below.
            budget /= 2;
            break;
        }
    }
    const uint64_t target{std::max(MIN_DISK_SPACE_FOR_BLOCK_FILES, budget)};

    const CBlockIndex* tip{chainstate.m_chain.Tip()};
    // A missing tip or a chain that is still short means no pruning, whatever the files take up.
    if (!tip || static_cast<uint64_t>(tip->nHeight) <= GetParams().PruneAfterHeight()) return {};

    const auto [lowest, highest] = chainstate.GetPruneRange(last_prune);
    uint64_t usage{0};
    for (const CBlockFileInfo& info : m_blockfile_info) usage += uint64_t{info.data_size} + info.undo_size;

    std::vector<int> picked;
    uint64_t buffer{PRUNE_ALLOCATION_BUFFER};
    // For manual-only pruning the target is the largest 64-bit value, or half of it, and usage
    // does not get there, so nothing is picked automatically.
    if (usage + buffer >= target) {
        const CBlockIndex* best{chainman.m_best_header};
        if (chainman.InInitialDownload() && best && best->nHeight > tip->nHeight) {
            // During the initial download the room for blocks still to come is reserved in
            // advance. With the tip 1000 blocks behind the best header, the buffer grows by 1000
            // block estimates, so that pruning happens less often and frees more each time.
            buffer += IBD_BLOCK_SIZE_ESTIMATE * static_cast<uint64_t>(best->nHeight - tip->nHeight);
        }
        picked = SelectFilesToPrune(m_blockfile_info, MaxBlockfileNum(), usage, buffer, target, lowest, highest);
    }
    LogDebug(QDLog::PRUNE, "[%s] target=%dMiB actual=%dMiB diff=%dMiB min_height=%d max_prune_height=%d removed %d blk/rev pairs\n",
             ChainstateRoleText(chainstate.GetRole()), target / 1'048'576, usage / 1'048'576,
             (static_cast<int64_t>(target) - static_cast<int64_t>(usage)) / 1'048'576, lowest, highest, picked.size());
    return {picked.begin(), picked.end()};
}

// Picks every file whose blocks all fall within the range allowed for this height, however much
// space is in use. Pruning has to be enabled and the height positive; anything else is a caller's
// error.
std::set<int> BlockManager::PickFilesToPruneManual(int manual_height, Chainstate& chainstate)
{
    Assert(IsPruneMode() && manual_height > 0);
    MutexLockScope lock_main{::cs_main};
    MutexLockScope lock{cs_LastBlockFile};
    if (!chainstate.m_chain.Tip()) return {};
    const auto [lowest, highest] = chainstate.GetPruneRange(manual_height);
    // Only serves the in-out parameter. Without a target the selection does not consult it, so the
    // count need not be the real usage.
    uint64_t usage{0};
    const std::vector<int> picked{
        SelectFilesToPrune(m_blockfile_info, MaxBlockfileNum(), usage, 0, std::nullopt, lowest, highest)};
    LogInfo("[%s] Prune (Manual): prune_height=%d removed %d blk/rev pairs", ChainstateRoleText(chainstate.GetRole()),
            highest, picked.size());
    return {picked.begin(), picked.end()};
}

// Picks the files and at once removes them from the index in memory, but leaves them on disk and
// adds their numbers to the set. UnlinkPrunedFiles deletes them separately, so the caller can
// store the changed index first; a crash in between then leaves superfluous files and not entries
// that point to missing data.
void BlockManager::FindFilesToPrune(std::set<int>& files, int last_prune, Chainstate& chainstate,
                                    const ChainstateManager& chainman)
{
    MutexLockScope lock_main{::cs_main};
    for (const int file : PickFilesToPrune(last_prune, chainstate, chainman)) {
        ForgetBlockFile(file);
        files.insert(file);
    }
}

void BlockManager::FindFilesToPruneManual(std::set<int>& files, int manual_height, Chainstate& chainstate)
{
    MutexLockScope lock_main{::cs_main};
    for (const int file : PickFilesToPruneManual(manual_height, chainstate)) {
        ForgetBlockFile(file);
        files.insert(file);
    }
}

// Drops everything that refers to the data of one file: positions, status bits, waiting links,
// placements and the file's record. The transaction count of an entry stays, which is how
// BlockDataPruned recognises it later. The callers hold cs_main.
void BlockManager::ForgetBlockFile(int file)
{
    MutexLockScope lock{cs_LastBlockFile};
    for (auto& [hash, entry] : m_block_index) {
        if (entry.nFile != file) continue;
        entry.nStatus &= ~(uint32_t{BLOCK_HAVE_DATA} | uint32_t{BLOCK_HAVE_UNDO_DATA});
        entry.nFile = 0;
        entry.nBlockDataPos = 0;
        entry.nUndoDataPos = 0;
        m_dirty_entries.insert(&entry);
        // Data that is gone can no longer be linked in when its ancestors arrive.
        auto [begin, end] = m_unlinked_blocks.equal_range(entry.pprev);
        for (auto it = begin; it != end;) {
            // Erasing returns the next iterator, which keeps the loop valid. Only the pair for
            // this entry goes; siblings waiting for the same parent stay.
            it = it->second == &entry ? m_unlinked_blocks.erase(it) : std::next(it);
        }
    }
    Assert(file >= 0 && static_cast<size_t>(file) < m_blockfile_info.size());
    m_placements.erase(file);
    // A record with data_size 0 is the mark of a pruned file, which SelectFilesToPrune and
    // DeleteLeftoverPrunedFiles go by.
    m_blockfile_info[file] = CBlockFileInfo{};
    m_dirty_files.insert(file);
    // Otherwise the next SyncUndoFilesWritten would try to flush a rev file that is about to be
    // deleted.
    m_unsynced_undo_files.erase(file);
}

void BlockManager::UnlinkPrunedFiles(const std::set<int>& files) const
{
    {
        // A kept handle would hold on to the space of a deleted file.
        MutexLockScope lock{m_read_file_mutex};
        if (files.contains(m_read_file.first)) m_read_file = {-1, nullptr};
    }
    for (const int file : files) {
        const FlatFilePos pos{file, 0};
        // With an error code nothing is thrown, and a file that is already gone is no problem.
        // This is what allows DeleteLeftoverPrunedFiles to go over the same numbers again.
        std::error_code ec;
        const bool removed_block{fs::remove(m_block_files.PathFor(pos), ec)};
        const bool removed_undo{fs::remove(m_undo_files.PathFor(pos), ec)};
        if (removed_block || removed_undo) {
            LogDebug(QDLog::BLOCKSTORAGE, "Prune: %s deleted blk/rev (%05u)\n", "UnlinkPrunedFiles", file);
        }
    }
}

// Deletes files that were forgotten in the index but are still on disk, for instance because the
// process ended before the deletion. Without any earlier pruning it does nothing.
void BlockManager::DeleteLeftoverPrunedFiles()
{
    std::set<int> leftovers;
    {
        MutexLockScope lock{cs_LastBlockFile};
        if (!m_have_pruned) return;
        // Stops before the highest file, whose record may be empty just because nothing has been
        // written to it yet.
        const int end{std::min(MaxBlockfileNum(), static_cast<int>(m_blockfile_info.size()))};
        for (int file = 0; file < end; ++file) {
            if (m_blockfile_info[file].data_size == 0) leftovers.insert(file);
        }
    }
    UnlinkPrunedFiles(leftovers);
}

void BlockManager::CleanupBlockRevFiles() const
{
    LogInfo("Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune");
    const fs::path& dir{m_options.blocks_directory};
    const auto remove = [](const fs::path& path) {
        std::error_code ec;
        // A file that does not exist sets no error and is passed over; a real failure stops the
        // cleanup.
        if (!fs::remove(path, ec) && ec) throw fs::filesystem_error{"remove", path, ec};
    };
    std::error_code ec;
    fs::directory_iterator it{dir, ec};
    if (ec) throw fs::filesystem_error{"directory_iterator::directory_iterator", dir, ec};
    std::map<std::string, fs::path> blk_files;
    for (; it != fs::directory_iterator{}; it.increment(ec)) {
        if (ec) throw fs::filesystem_error{"directory_iterator::operator++", dir, ec};
        const fs::file_status status{it->status(ec)};
        if (ec) throw fs::filesystem_error{"status", it->path(), ec};
        const std::string name{fs::PathToUtf8(it->path().filename())};
        // Names such as blk00000.dat have three letters, five digits and a four-character ending,
        // which makes 12. Everything else in the directory, including the key file, is left alone.
        if (!fs::is_regular_file(status) || name.size() != 12 || !name.ends_with(".dat")) continue;
        if (name.starts_with("rev")) {
            remove(it->path());
        } else if (name.starts_with("blk")) {
            // Keyed by digits of equal length, so the map's text order is also the numeric order
            // that the loop below needs.
            blk_files.emplace(name.substr(3, 5), it->path());
        }
    }
    // An iterator that fails to advance becomes the end iterator, so the loop ends without
    // reaching its own check. Without this test, an incomplete listing would be taken for a
    // complete one.
    if (ec) throw fs::filesystem_error{"directory_iterator::operator++", dir, ec};
    // Only an unbroken run from blk00000.dat can be reindexed.
    int expected{0};
    for (const auto& [digits, path] : blk_files) {
        // With the files 00000, 00001 and 00003, the count stops at 2 and the last one is removed.
        // As the expected number then stays at 2, all files behind the gap go too.
        if (ParseIntegerExact<int>(digits).value_or(0) == expected) {
            ++expected;
        } else {
            remove(path);
        }
    }
}

// Syncs the rev files written to since the last call, among them those of files the block writer
// has already left. The set is taken out under the lock and flushed without it. A file that fails
// goes back into the set, and the others are still synced.
bool BlockManager::SyncUndoFilesWritten()
{
    std::set<int> files;
    {
        MutexLockScope lock{cs_LastBlockFile};
        files.swap(m_unsynced_undo_files);
    }
    bool success{true};
    for (const int file : files) {
        if (SyncUndoFile(file, /*finalize=*/false)) continue;
        // Tried again at the next flush.
        MutexLockScope lock{cs_LastBlockFile};
        m_unsynced_undo_files.insert(file);
        success = false;
    }
    return success;
}

namespace {

/** Marks an import as running for the length of a scope; two at once would be a bug. */
class ImportingScope
{
public:
    // The flag is cleared by the destructor, so every return from ImportBlocks, early or not, ends
    // the import. The object refers to the flag and must not outlive it.
    explicit ImportingScope(std::atomic<bool>& importing) : m_importing{importing}
    {
        Assert(m_importing == false);
        m_importing = true;
    }
    ~ImportingScope()
    {
        Assert(m_importing == true);
        m_importing = false;
    }
    ImportingScope(const ImportingScope&) = delete;
    ImportingScope& operator=(const ImportingScope&) = delete;

private:
    std::atomic<bool>& m_importing;
};

/** Reads every blk file again into the emptied block index. False when the
 *  import has to stop: interrupted, or a file would be left out. */
bool ReindexBlockFiles(ChainstateManager& chainman)
{
    BlockManager& blockman{chainman.m_blockman};
    // Counts the unbroken run of files from number 0. Whatever lies behind the first gap is not
    // read.
    int count{0};
    while (fs::exists(blockman.GetBlockPosFilename(FlatFilePos{count, 0}))) ++count;

    // Kept across the files: a block may wait for a parent stored in a later file.
    std::multimap<uint256, FlatFilePos> blocks_with_unknown_parent;
    for (int n = 0; n < count; ++n) {
        FlatFilePos pos{n, 0};
        AutoFile file{blockman.OpenBlockFile(pos, /*read_only=*/true)};
        if (file.IsNull()) {
            // Finishing without this file would drop its blocks and every later file's for good.
            const std::string name{fs::PathToUtf8(blockman.GetBlockPosFilename(pos))};
            LogError("Reindexing stopped: block file %s cannot be opened", name);
            chainman.GetNotifications().fatalErrorOccurred(
                FormatBilingual({"Failed to open block file %s while reindexing. The reindex resumes at the next "
                                 "start once the file can be read."},
                                name));
            return false;
        }
        // The division is reached only with at least one file: the third of eight files reports 25
        // percent.
        LogInfo("Reindexing block file blk%05u.dat (%d%% complete)...", static_cast<unsigned>(n), n * 100 / count);
        chainman.LoadExternalBlockFile(file, &pos, &blocks_with_unknown_parent);
        // Leaves m_files_indexed and the stored flag as they are, so the next start takes the
        // reindex up again.
        if (chainman.m_interrupt.IsRaised()) {
            LogInfo("Interrupt requested. Exit reindexing.");
            return false;
        }
    }
    try {
        MutexLockScope lock{cs_main};
        // The rebuilt index exists only in memory until now: the flag goes in
        // the same write, or a crash would leave an empty index over full files.
        blockman.WriteIndexChanges(/*finishing_reindex=*/true);
    } catch (const std::runtime_error& e) {
        // The flag stays, so the next start reindexes again.
        LogError("Failed to write the reindexed block index: %s", e.what());
        chainman.GetNotifications().fatalErrorOccurred(
            FormatBilingual(TranslatableText{"System error while flushing: %s"}, e.what()));
        return false;
    }
    // Set only after the index has been written; from here on ImportBlocks no longer reads the
    // files again.
    blockman.m_files_indexed = true;
    LogInfo("Reindexing finished");
    // The blk files need not have held the genesis block.
    chainman.GetActiveChainstate().LoadGenesisBlock();
    return true;
}

/** Loads the -loadblock files in order; false when interrupted. */
bool ImportBlockFiles(ChainstateManager& chainman, std::span<const fs::path> import_paths)
{
    // A height of -1 means that the chain has no block yet. The lock is released again before the
    // activation below.
    const bool chain_empty{[&] {
        MutexLockScope lock{cs_main};
        return chainman.ActiveHeight() == -1;
    }()};
    if (!import_paths.empty() && chain_empty) {
        // A file need not start with the genesis block, while the block index
        // check expects a chain once more than that block is indexed. A
        // failure here is reported by the activation after the files.
        BlockValidationState state;
        chainman.GetActiveChainstate().ActivateBestChain(state, nullptr);
    }
    for (const fs::path& path : import_paths) {
        {
            // A FIFO would hold the import, and shutdown with it, until a writer came.
            RegularFile opened{OpenRegularFile(path)};
            // A file that cannot be opened is skipped with a warning, and the ones after it are
            // still imported.
            if (!opened.file) {
                LogWarning("Could not open blocks file %s: %s", fs::PathToUtf8(path), opened.reason);
                continue;
            }
            AutoFile file{opened.file};
            LogInfo("Importing blocks file %s...", fs::PathToUtf8(path));
            chainman.LoadExternalBlockFile(file);
        }
        if (chainman.m_interrupt.IsRaised()) {
            LogInfo("Interrupt requested. Exit block importing.");
            return false;
        }
    }
    return true;
}

} // namespace

// Runs the whole start-up import in order: the reindex if one is due, then the extra files, then
// the activation of the best chains with all the blocks found. A step that returns false ends it
// without a further message, because the interruption or failure has been logged there.
void ImportBlocks(ChainstateManager& chainman, std::span<const fs::path> import_paths)
{
    ImportingScope importing{chainman.m_blockman.m_importing};
    if (!chainman.m_blockman.m_files_indexed && !ReindexBlockFiles(chainman)) return;
    if (!ImportBlockFiles(chainman, import_paths)) return;
    // Loading files adds blocks to the index, and this connects those that form the best chains.
    // It comes last so that it sees the blocks of all files.
    if (const auto result{chainman.ActivateAllBestChains()}; !result) {
        chainman.GetNotifications().fatalErrorOccurred(ResultErrorText(result));
    }
}

} // namespace node
