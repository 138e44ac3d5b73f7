/*
 * Stores one filter per block of the chain: the filter in numbered flat files, and its hash,
 * chained header and file position in a database entry under the block's height. An appended block
 * passes from CustomAppend through StoreFilter to WriteFilterToDisk, while m_next_filter_pos and
 * m_last_header carry the state from one block to the next. CustomInit restores both, CustomCommit
 * saves the position together with the locator, and CustomRemove steps the header back to the
 * parent. Lookups go from a block to its database entry, by height or else by hash, and from there
 * to the file when the filter itself is wanted. A process-wide map owns the indexes, at most one
 * for a filter type.
 */
#include <index/blockfilterindex.h>

#include <chain.h>
#include <common/args.h>
#include <hash.h>
#include <index/db_key.h>
#include <logging/logging.h>
#include <node/blockstorage.h>
#include <node/interface_ui.h>
#include <serialize.h>
#include <streams.h>
#include <undo.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <validation.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>

namespace {

//! Where the next filter record goes: "P" → file number, offset.
constexpr uint8_t DB_FILTER_POS{'P'};

// Holds a reference, so reading the record fills the caller's position directly. The file number
// is a signed field, hence the mode for signed values that are not negative.
struct FilterPosRecord {
    FlatFilePos& pos;
    SERIALIZE_METHODS(FilterPosRecord, obj)
    {
        READWRITE(Using<VarIntField<VarIntMode::NONNEGATIVE_SIGNED>>(obj.pos.nFile), Using<VarIntField<>>(obj.pos.nPos));
    }
};

void WritePos(CDBBatch& batch, const FlatFilePos& pos)
{
    // The record needs a reference it may write through, which a const position cannot give.
    FlatFilePos copy{pos};
    batch.PutValue(DB_FILTER_POS, FilterPosRecord{copy});
}

// Owns the indexes. The map has no lock of its own, so creating or destroying indexes must not
// overlap with finding or visiting them.
std::map<BlockFilterType, std::unique_ptr<BlockFilterIndex>> g_filter_indexes;

// Gives each filter type a directory of its own; the filter files lie in it, beside the database's
// "db" directory.
fs::path FilterIndexDir(BlockFilterType filter_type)
{
    const std::string& name{BlockFilterTypeToName(filter_type)};
    if (name.empty()) throw std::invalid_argument("unknown filter_type");
    return g_option_store.DataDirectory() / "indexes" / "blockfilter" / fs::PathFromUtf8(name);
}

//! problem: "<path>: <reason>".
std::string FilterFileError(const std::string& problem) { return "Cannot write block filter file " + problem; }

//! Flushes and closes the file of pos after its last record; false (logged) on failure.
bool CommitFilterFile(const FlatFileSeq& files, const FlatFilePos& pos, bool truncate)
{
    AutoFile file{files.Open(pos)};
    if (file.IsNull()) {
        LogError("Failed to open filter file %d", pos.nFile);
        return false;
    }
    // Allocate reserves space ahead of the records, so a file may be longer than its data. Cutting
    // at pos drops that rest once no more records will follow.
    if (truncate && !file.TruncateTo(pos.nPos)) {
        LogError("Failed to truncate filter file %d", pos.nFile);
        return false;
    }
    if (!file.CommitToDisk()) {
        LogError("Failed to commit filter file %d", pos.nFile);
        (void)file.Close();
        return false;
    }
    if (file.Close() != 0) {
        LogError("Failed to close filter file %d after commit: %s", pos.nFile, std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

BlockFilterIndex::BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type,
                                   size_t cache_size, bool memory_only, bool wipe)
    : BaseIndex{std::move(chain), BlockFilterTypeToName(filter_type) + " block filter index"},
      m_filter_type{filter_type}
{
    const fs::path path{FilterIndexDir(filter_type)};
    // Opening the database creates its directories, naming what stands in the way.
    m_db = std::make_unique<IndexDatabase>(path / "db", cache_size, memory_only, wipe);
    // wipe reaches the database alone. The filter files stay, but with the position record gone
    // CustomInit starts at file 0, offset 0, and new records overwrite the old ones.
    m_filter_fileseq = std::make_unique<FlatFileSeq>(path, "fltr", FILTER_FILE_CHUNK_SIZE);
}

BlockFilterIndex::~BlockFilterIndex()
{
    // The sync thread may still use the database until it is joined.
    Interrupt();
    // Joins the thread that Interrupt has asked to end. The base destructor would be too late for
    // this, since m_db is destroyed before it runs.
    Stop();
}

bool BlockFilterIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    // The record refers to the member, so a successful read already sets m_next_filter_pos.
    FilterPosRecord record{m_next_filter_pos};
    if (!m_db->ReadValue(DB_FILTER_POS, record)) {
        // A record that exists but cannot be read fails start-up; only a missing one means a new
        // index that begins at the first file.
        if (m_db->HasKey(DB_FILTER_POS)) return ReportUnreadableState();
        m_next_filter_pos = FlatFilePos{0, 0};
    }
    // Found now rather than at the next block, which would end the node.
    if (const auto problem{FileAccessProblem(m_filter_fileseq->PathFor(m_next_filter_pos), /*for_writing=*/true)}) {
        return NodeUiSignals::InitError(BilingualFromString(FilterFileError(*problem)));
    }
    // Without a best block m_last_header keeps its initial value, and the first appended block's
    // header is chained to that.
    if (block) {
        // After an unclean stop the best block may have been replaced at its
        // height already; its entry is then kept under its hash.
        const std::optional<DBVal> entry{FindFilterEntry(block->height, block->hash)};
        if (!entry) {
            return NodeUiSignals::InitError(
                BilingualFromString("Cannot read last block filter header; index may be corrupted"));
        }
        m_last_header = entry->header;
    }
    return true;
}

// Each header is computed from the one before, so blocks must arrive in chain order. m_last_header
// changes only after the filter is stored, and a failed append leaves it at the previous block.
bool BlockFilterIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    const BlockFilter filter{m_filter_type, *Assert(block.data), *Assert(block.undo_data)};
    const uint256 header{filter.ChainHeader(m_last_header)};
    if (!StoreFilter(filter, block.height, header)) return false;
    m_last_header = header;
    return true;
}

bool BlockFilterIndex::StoreFilter(const BlockFilter& filter, int height, const uint256& header)
{
    // This call may move m_next_filter_pos to a new file, so the entry below must be built after
    // it. With a position of file 0, offset 100 and a 50-byte record, the entry gets offset 100
    // and the next record starts at 150.
    const size_t bytes{WriteFilterToDisk(m_next_filter_pos, filter)};
    if (bytes == 0) return false;
    // Written after the record reached its file: a reader finding the entry finds the record.
    m_db->WriteValue(IndexHeightKey{height},
                     HeightEntry<DBVal>{filter.GetBlockHash(), DBVal{filter.FilterHash(), header, m_next_filter_pos}});
    m_next_filter_pos.nPos += bytes;
    return true;
}

// Returns the size of the record written at pos, or 0 on failure. pos changes only when a new file
// is begun; moving it past the record is left to StoreFilter.
size_t BlockFilterIndex::WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter)
{
    Assert(filter.GetFilterType() == GetFilterType());
    const std::vector<unsigned char>& encoded{filter.GetEncodedFilter()};
    // Must equal what the stream writes below, because the next position is derived from it. For
    // 300 encoded bytes it is 32 for the block hash, 3 for the length prefix and 300, so 335.
    const size_t data_size{uint256::WIDTH + GetSizeOfCompactSize(encoded.size()) + encoded.size()};

    // A record is never split between two files; one that fills the file exactly still fits.
    if (pos.nPos + data_size > FILTER_FILE_MAX_SIZE) {
        // The record starts the next file; this one ends with its last record.
        if (!CommitFilterFile(*m_filter_fileseq, pos, /*truncate=*/true)) return 0;
        pos = FlatFilePos{pos.nFile + 1, 0};
    }

    bool out_of_space;
    try {
        m_filter_fileseq->Allocate(pos, data_size, out_of_space);
    } catch (const fs::filesystem_error& e) {
        throw std::runtime_error(node::DiskSpaceQueryError(e).source_text);
    }
    // A full disk or a failed write stops the node (by the index), naming the file.
    const fs::path path{m_filter_fileseq->PathFor(pos)};
    if (out_of_space) throw std::runtime_error(node::LowDiskSpaceError(path.parent_path()).source_text);
    AutoFile file{m_filter_fileseq->Open(pos)};
    if (file.IsNull()) {
        // A file that should hold the filters before pos and is gone is not made again.
        throw std::runtime_error(FilterFileError(strprintf("%s: %s", fs::PathToUtf8(path), ErrnoMessage(errno))));
    }
    try {
        file << filter.GetBlockHash() << encoded;
    } catch (const std::ios_base::failure&) {
        throw std::runtime_error(FilterFileError(strprintf("%s: %s", fs::PathToUtf8(path), ErrnoMessage(errno))));
    }
    // Closing pushes buffered bytes out, so a failed write may show only here. It also has to
    // precede the database entry, as readers open the file on their own.
    if (file.Close() != 0) {
        LogError("Failed to close filter file %d: %s", pos.nFile, std::strerror(errno));
        return 0;
    }
    return data_size;
}

bool BlockFilterIndex::CustomCommit(CDBBatch& batch)
{
    // The file reaches the disk before its position joins the batch with the locator, so a stored
    // locator does not run ahead of its filters. Earlier files were committed when the next one
    // was begun. Reserved space is kept for the records to come.
    if (!CommitFilterFile(*m_filter_fileseq, m_next_filter_pos, /*truncate=*/false)) return false;
    WritePos(batch, m_next_filter_pos);
    return true;
}

// Undoes one block without freeing file space: the position stays where it is and the replacing
// filter is written after the removed one. Removing height 100 copies its entry to the hash key
// and takes the header of height 99 as m_last_header, to which the new block 100 is then chained.
// The first block has no parent hash and cannot be removed.
bool BlockFilterIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    CDBBatch batch{*m_db};
    const std::unique_ptr<CDBIterator> db_it{m_db->OpenIterator()};
    // The removed block's filter stays reachable under its hash.
    if (!index_util::CopyHeightIndexToHashIndex<DBVal>(*db_it, batch, IndexName(), block.height, block.hash)) {
        return false;
    }
    // Goes into the same batch as the copied entry, so both are stored or neither is.
    WritePos(batch, m_next_filter_pos);
    m_db->WriteBatch(batch);
    // Found under its hash when a fork the node forgot took its height.
    const uint256& prev_hash{*Assert(block.prev_hash)};
    const std::optional<DBVal> parent{FindFilterEntry(block.height - 1, prev_hash)};
    if (!parent) {
        LogError("previous block header not found; expected %s", prev_hash.ToHexString());
        return false;
    }
    m_last_header = parent->header;
    return true;
}

// Looks under the height first and compares the hash, since another block may hold that height by
// now. Only then is the hash key tried, where CustomRemove put the entry. With nothing at the
// height the answer is empty at once.
std::optional<BlockFilterIndex::DBVal> BlockFilterIndex::FindFilterEntry(int height, const uint256& block_hash) const
{
    HeightEntry<DBVal> entry;
    if (!m_db->ReadValue(IndexHeightKey{height}, entry)) return std::nullopt;
    if (entry.hash == block_hash) return entry.value;
    DBVal value;
    if (!m_db->ReadValue(IndexHashKey{block_hash}, value)) return std::nullopt;
    return value;
}

// hash is the filter hash from the database entry, against which the bytes read are checked. A
// short or malformed record throws while being read and ends as false; filter is assigned only on
// success.
bool BlockFilterIndex::ReadFilterFromDisk(const FlatFilePos& pos, const uint256& hash, BlockFilter& filter) const
{
    AutoFile file{m_filter_fileseq->Open(pos, /*read_only=*/true)};
    if (file.IsNull()) return false;
    try {
        uint256 block_hash;
        std::vector<unsigned char> encoded;
        file >> block_hash >> encoded;
        HashWriter hasher;
        hasher.write(std::as_bytes(std::span{encoded}));
        if (hasher.GetHash() != hash) {
            LogError("Checksum mismatch in filter decode.");
            return false;
        }
        // The matching hash vouches for the bytes; they need no decode check.
        filter = BlockFilter{m_filter_type, block_hash, std::move(encoded), /*skip_check=*/true};
    } catch (const std::exception& e) {
        LogError("Failed to read block filter from %s at offset %u: %s", fs::PathToUtf8(m_filter_fileseq->PathFor(pos)),
                 pos.nPos, ReadFailureReason(file, e));
        return false;
    }
    return true;
}

// Fills results so that element i belongs to height start_height + i on the chain ending in
// stop_index. A first pass reads the height entries in one sweep, a second walks back from
// stop_index and replaces those of other branches. On false, results may be partly filled.
bool BlockFilterIndex::LookupRange(int start_height, const CBlockIndex* stop_index, std::vector<DBVal>& results) const
{
    if (start_height < 0) {
        LogError("start height (%d) is negative", start_height);
        return false;
    }
    if (start_height > stop_index->nHeight) {
        LogError("start height (%d) is greater than stop height (%d)", start_height, stop_index->nHeight);
        return false;
    }
    // The checks above keep the difference from being negative. Both ends count: heights 10 to 12
    // give 3.
    const size_t count{static_cast<size_t>(stop_index->nHeight - start_height + 1)};
    std::vector<HeightEntry<DBVal>> entries(count);
    const std::unique_ptr<CDBIterator> db_it{m_db->OpenIterator()};
    db_it->SeekToKey(IndexHeightKey{start_height});
    for (int height{start_height}; height <= stop_index->nHeight; ++height) {
        IndexHeightKey key;
        // Relies on keys sorting by height. A gap, another kind of key or the end of the database
        // means the index does not cover the range, which is not logged.
        if (!db_it->IsValid() || !db_it->ReadKey(key) || key.height != height) return false;
        if (!db_it->ReadValue(entries[height - start_height])) {
            LogError("unable to read value in %s at key (%c, %d)", IndexName(), DB_BLOCK_HEIGHT, height);
            return false;
        }
        db_it->Advance();
    }
    results.resize(count);
    // Blocks off the chain the index followed are found under their hash.
    for (const CBlockIndex* block_index{stop_index}; block_index && block_index->nHeight >= start_height;
         block_index = block_index->pprev) {
        // Runs from the last element down to 0: for heights 10 to 12, block 12 goes to element 2
        // and block 10 to element 0.
        const size_t i{static_cast<size_t>(block_index->nHeight - start_height)};
        const uint256 block_hash{block_index->GetBlockHash()};
        if (block_hash == entries[i].hash) {
            results[i] = entries[i].value;
        } else if (!m_db->ReadValue(IndexHashKey{block_hash}, results[i])) {
            LogError("unable to read value in %s at key (%c, %s)", IndexName(), DB_BLOCK_HASH, block_hash.ToHexString());
            return false;
        }
    }
    return true;
}

bool BlockFilterIndex::FindFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const
{
    const std::optional<DBVal> entry{FindFilterEntry(block_index->nHeight, block_index->GetBlockHash())};
    return entry && ReadFilterFromDisk(entry->pos, entry->hash, filter_out);
}

// Keeps headers at multiples of the interval in memory. The key is the block hash, so a
// reorganisation cannot make an entry stale: a header depends only on the block and its ancestors.
bool BlockFilterIndex::FindFilterHeader(const CBlockIndex* block_index, uint256& header_out)
{
    std::lock_guard lock{m_header_cache_mutex};
    const bool cacheable{block_index->nHeight % FILTER_HEADER_CACHE_INTERVAL == 0};
    if (cacheable) {
        if (const auto it{m_header_cache.find(block_index->GetBlockHash())}; it != m_header_cache.end()) {
            header_out = it->second;
            return true;
        }
    }
    const std::optional<DBVal> entry{FindFilterEntry(block_index->nHeight, block_index->GetBlockHash())};
    // A miss is not remembered, so the header is found once the index reaches the block.
    if (!entry) return false;
    // A full cache takes no more entries and evicts none; later headers come from the database.
    if (cacheable && m_header_cache.size() < FILTER_HEADER_CACHE_MAX_ENTRIES) {
        m_header_cache.emplace(block_index->GetBlockHash(), entry->header);
    }
    header_out = entry->header;
    return true;
}

// Gets all database entries before opening a file. If one filter cannot be read the result is
// false and filters_out holds only part of the range.
bool BlockFilterIndex::FindFilterRange(int start_height, const CBlockIndex* stop_index,
                                       std::vector<BlockFilter>& filters_out) const
{
    std::vector<DBVal> entries;
    if (!LookupRange(start_height, stop_index, entries)) return false;
    filters_out.resize(entries.size());
    for (size_t i{0}; i < entries.size(); ++i) {
        if (!ReadFilterFromDisk(entries[i].pos, entries[i].hash, filters_out[i])) return false;
    }
    return true;
}

// Answers from the database alone, without reading filter files. hashes_out is left as it was when
// the lookup fails.
bool BlockFilterIndex::FindFilterHashRange(int start_height, const CBlockIndex* stop_index,
                                           std::vector<uint256>& hashes_out) const
{
    std::vector<DBVal> entries;
    if (!LookupRange(start_height, stop_index, entries)) return false;
    hashes_out.clear();
    hashes_out.reserve(entries.size());
    for (const DBVal& entry : entries) hashes_out.push_back(entry.hash);
    return true;
}

// Null when the type has no index. The map keeps ownership, so the pointer is valid only until
// DestroyAllBlockFilterIndexes.
BlockFilterIndex* FindBlockFilterIndex(BlockFilterType filter_type)
{
    const auto it{g_filter_indexes.find(filter_type)};
    return it != g_filter_indexes.end() ? it->second.get() : nullptr;
}

// fn must not destroy the indexes, as the map is being iterated.
void VisitBlockFilterIndexes(const std::function<void(BlockFilterIndex&)>& fn)
{
    for (const auto& [type, index] : g_filter_indexes) fn(*index);
}

bool CreateBlockFilterIndex(const std::function<std::unique_ptr<interfaces::Chain>()>& make_chain,
                            BlockFilterType filter_type, size_t cache_size, bool memory_only, bool wipe)
{
    std::unique_ptr<interfaces::Chain> chain{make_chain()};
    // Checked before constructing, because a second index of the type would open the same database
    // directory.
    if (g_filter_indexes.contains(filter_type)) return false;
    // The index is built before the map changes, so an exception from its constructor leaves the
    // map as it was.
    g_filter_indexes.emplace(filter_type, std::make_unique<BlockFilterIndex>(std::move(chain), filter_type, cache_size,
                                                                             memory_only, wipe));
    return true;
}

// Runs each index's destructor, which waits for its sync thread to end.
void DestroyAllBlockFilterIndexes() { g_filter_indexes.clear(); }
