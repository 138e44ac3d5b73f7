#ifndef QUENDAL_NODE_BLOCKSTORAGE_H
#define QUENDAL_NODE_BLOCKSTORAGE_H

#include <chain.h>
#include <flatfile.h>
#include <kernel/blockmanager_opts.h>
#include <kernel/blocktreedb.h>
#include <kernel/chainstate_role.h>
#include <node/blockmanager_args.h>
#include <primitives/block.h>
#include <streams.h>
#include <uint256.h>
#include <util/expected.h>
#include <util/obfuscation.h>
#include <util/sync.h>
#include <util/translation.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class BlockValidationState;
namespace Consensus {
struct Params;
} // namespace Consensus
class CBlockUndo;
class Chainstate;
class ChainstateManager;

namespace util {
class SignalInterrupt;
} // namespace util

namespace node {

//! Bytes before a stored block or undo record: the message start and the size.
static constexpr uint32_t STORAGE_HEADER_BYTES{8};
//! Bytes an undo record takes beyond its CBlockUndo: the header and the checksum.
static constexpr uint32_t UNDO_DATA_DISK_OVERHEAD{STORAGE_HEADER_BYTES + 32};
//! Largest blk file.
static constexpr uint32_t MAX_BLOCKFILE_SIZE{0x8000000};
//! Largest blk file with fast-prune files (a larger single block raises it).
static constexpr uint32_t FAST_PRUNE_BLOCKFILE_SIZE{0x10000};
//! Pre-allocation chunks of the blk and rev files.
static constexpr uint64_t BLOCKFILE_CHUNK_SIZE{0x1000000};
static constexpr uint64_t FAST_PRUNE_BLOCKFILE_CHUNK_SIZE{0x4000};
static constexpr uint64_t UNDOFILE_CHUNK_SIZE{0x100000};
//! Largest record size accepted from a blk record header.
static constexpr uint32_t MAX_BLOCK_RECORD_SIZE{33'554'432};

/** The fatal error of a write that finds too little room: "Disk space is
 *  too low!" naming the directory. */
bilingual_str LowDiskSpaceError(const fs::path& dir);

/** The fatal error of a free-space query that failed (the directory is gone,
 *  its disk unmounted): the directory and the cause. */
bilingual_str DiskSpaceQueryError(const fs::filesystem_error& e);

/** Which run of blk files a height belongs to: below a loaded snapshot's
 *  base (REGULAR) or at and above it (ASSUMED). */
enum class BlockfileType : uint8_t {
    REGULAR = 0,
    ASSUMED = 1,
    NUM_TYPES = 2,
};
//! "normal" or "assumed"; any other value sets the stream's fail state.
std::ostream& operator<<(std::ostream& os, const BlockfileType& type);

/** The write position of one run of blk files. */
struct BlockfileCursor {
    int32_t file_num{0};
    //! Highest height whose undo data went into this file's rev file.
    int32_t undo_height{0};

    std::string ToString() const;
};

/** Why a raw block read failed. */
/** Why a checked block read failed. */
struct ReadBlockFailure {
    //! The data was read and does not match the header; otherwise it could not be read.
    bool damaged{false};
    //! Names the block and, when damaged, its file and what does not match.
    std::string message;
};

/** Why the block's transactions do not match its header: its merkle root
 *  (or a duplicated transaction), or its witness commitment where a block at
 *  height must carry one; nothing when they match. */
std::optional<std::string> BlockDataMismatch(const CBlock& block, int height, const Consensus::Params& params);

enum class ReadRawError : uint8_t {
    IoFailure = 0, //!< header, open, message start, size or read failed
    BadRange = 1,  //!< the requested range is empty or reaches past the block
};

/** A block the index places at a position, and whether its stored data was
 *  found to match its header since the start (read whole and checked). */
struct PlacedBlock {
    const CBlockIndex* entry{nullptr};
    bool checked{false};
    //! False when the index places another entry there too.
    bool alone{true};
};

/** A transaction read at an offset inside a stored block. */
struct StoredTx {
    //! The hash of the header stored at the block's position.
    uint256 header_hash;
    //! Null when the bytes at the offset are no transaction that ends inside the block's record.
    CTransactionRef tx;
};

/** Order of chain-tip candidates; the greatest is the preferred tip: more
 *  work, then earlier data arrival (lower sequence id), then lower address. */
struct BlockIndexCandidateLess {
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const;
};

/** Hashes a block hash by its first 8 bytes, little-endian. */
struct BlockHashHasher {
    size_t operator()(const uint256& hash) const;
};

using BlockMap = std::unordered_map<uint256, CBlockIndex, BlockHashHasher>;

// Pruning.

//! Kept free under the target: one blk chunk and one rev chunk.
static constexpr uint64_t PRUNE_ALLOCATION_BUFFER{BLOCKFILE_CHUNK_SIZE + UNDOFILE_CHUNK_SIZE};
//! Bytes assumed for each block still to come during initial download.
static constexpr uint64_t IBD_BLOCK_SIZE_ESTIMATE{1'000'000};

/** A component's claim on old blocks: it still needs height_first and above. */
struct PruneHold {
    int32_t height_first{std::numeric_limits<int32_t>::max()};
};

/** The files a prune removes, picked from the file statistics: each number
 *  below end_file whose data_size is not 0 and whose heights lie within
 *  [lowest, highest] (compared unsigned). With a target (automatic pruning)
 *  picking stops once usage + buffer falls below it, usage dropping by each
 *  picked file's sizes; usage is updated. Without one every such file is picked. */
std::vector<int> SelectFilesToPrune(const std::vector<CBlockFileInfo>& infos, int end_file, uint64_t& usage,
                                    uint64_t buffer, std::optional<uint64_t> target, int lowest, int highest);

/** "assumedvalid", "background" or "normal". */
std::string ChainstateRoleText(const kernel::ChainstateRole& role);

/** The node's store of blocks: the in-memory block index, the blk and rev
 *  files with their statistics, and the block-tree database they are
 *  persisted in. Callers that read or change the index hold cs_main;
 *  cs_LastBlockFile is taken inside, after cs_main. Reads of block and undo
 *  data need no lock once the position has been copied under cs_main. */
class BlockManager
{
public:
    using Options = kernel::BlockManagerOpts;

    /** Reads or creates xor.dat and opens the block-tree database; throws on
     *  a key or database error. */
    BlockManager(const util::SignalInterrupt& interrupt, Options opts);
    ~BlockManager();
    BlockManager(const BlockManager&) = delete;
    BlockManager& operator=(const BlockManager&) = delete;

    // Index. The caller holds cs_main.

    /** The entry of a block hash, or null. */
    CBlockIndex* LookupBlockIndex(const uint256& hash);
    const CBlockIndex* LookupBlockIndex(const uint256& hash) const;

    /** Finds or adds the header's entry; best_header becomes it when it has
     *  more work (or best_header is null). */
    CBlockIndex* AddHeaderEntry(const CBlockHeader& header, CBlockIndex*& best_header);
    /** The same for a caller that has the header's hash already. */
    CBlockIndex* AddHeaderEntry(const CBlockHeader& header, const uint256& hash, CBlockIndex*& best_header);

    /** Every entry, in no particular order. */
    std::vector<CBlockIndex*> AllEntries();

    /** The block whose data the index places at pos (the position of its
     *  header, as GetBlockPos gives it); a null entry when none. A search in
     *  the placements kept beside the index, never a walk. */
    PlacedBlock BlockPlacedAt(const FlatFilePos& pos) const;
    /** Marks the data stored for entry as checked, as a match of
     *  ReadCheckedBlock would: for a caller that stored it from a block it
     *  checked against its header itself. Takes cs_main. */
    void MarkStoredDataChecked(const CBlockIndex& entry);

    /** The walk from upper through predecessors that have every bit of
     *  status_mask, ending at the last such entry or at lower. */
    const CBlockIndex* FirstBlockWithStatus(const CBlockIndex& upper, uint32_t status_mask,
                                            const CBlockIndex* lower = nullptr) const;
    /** Whether every entry from upper down to lower has the mask's bits. */
    bool HasDataDownTo(const CBlockIndex& upper, const CBlockIndex& lower, uint32_t status_mask) const;

    bool IsPruneMode() const { return m_prune_on; }
    //! Prune target in bytes: 0 without pruning, PRUNE_TARGET_MANUAL for manual pruning only.
    uint64_t GetPruneTarget() const { return m_options.prune_target_bytes; }
    /** The block's data was stored once and has been pruned. */
    bool BlockDataPruned(const CBlockIndex& entry) const;
    /** Bytes used in all blk and rev files. */
    uint64_t StoredBytes() const;

    // Writing.

    /** Appends the block to the blk files; its position, or null after
     *  reporting the failure. The caller holds cs_main. */
    FlatFilePos WriteBlock(const CBlock& block, int height);
    /** Appends the block's undo data to the rev file of the entry's blk file
     *  and records its position in the entry; true at once when the entry
     *  already has undo data. On failure state holds the error. */
    bool WriteBlockUndo(const CBlockUndo& block_undo, BlockValidationState& state, CBlockIndex& entry);
    /** Accounts for a block already stored at pos (reindexing). */
    void RecordStoredBlock(const CBlock& block, int height, const FlatFilePos& pos);

    bool SyncBlockFile(int file, bool finalize, bool finalize_undo);
    bool SyncUndoFile(int file, bool finalize);
    /** Flushes the blk file the tip's run is writing. */
    bool SyncChainstateBlockFile(int tip_height);

    /** Writes the changed entries and file statistics in one synced batch,
     *  with finishing_reindex also the removal of the reindexing flag; the
     *  caller holds cs_main. Throws dbwrapper_error on failure. */
    void WriteIndexChanges(bool finishing_reindex = false);
    /** Whether WriteIndexChanges has anything to write; the caller holds cs_main. */
    bool HasIndexChanges() const;

    // Loading (at start-up, under cs_main).

    /** Rebuilds the index from the database: chain work, transaction counts,
     *  failure marks, skip pointers. False after logging on a bad record. */
    bool LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash);
    /** LoadBlockIndex, then the file statistics, the cursors and the flags. */
    bool LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash);

    // Reading: never throws, never changes the manager.

    AutoFile OpenBlockFile(const FlatFilePos& pos, bool read_only) const;
    /** The path of the blk file holding pos. */
    fs::path GetBlockPosFilename(const FlatFilePos& pos) const;
    AutoFile OpenUndoFile(const FlatFilePos& pos, bool read_only) const;
    /** The stored bytes of the block at pos, or of the (offset, size) range of them. */
    util::Expected<std::vector<std::byte>, ReadRawError>
    ReadRawBlock(const FlatFilePos& pos, std::optional<std::pair<size_t, size_t>> part = std::nullopt) const;
    /** The header stored at pos and the transaction that starts tx_offset
     *  bytes after it, reading only the bytes the transaction takes, never
     *  past the block's record (the size stored before the header); the
     *  transaction is null when the bytes there are none that ends inside it.
     *  IoFailure when the file, the record or those bytes cannot be read. */
    util::Expected<StoredTx, ReadRawError> ReadStoredTx(const FlatFilePos& pos, uint32_t tx_offset) const;
    /** Reads and checks the block at pos: against expected_hash when given,
     *  else its proof of work; signet solutions where the network asks. */
    bool ReadBlock(CBlock& block, const FlatFilePos& pos, const std::optional<uint256>& expected_hash) const;
    bool ReadBlock(CBlock& block, const CBlockIndex& entry) const;
    /** ReadBlock, then BlockDataMismatch: for data decoded for an index or an
     *  answer, which damage on disk must not pass as the block's. A match
     *  marks the block's placement as checked. */
    util::Expected<void, ReadBlockFailure> ReadCheckedBlock(CBlock& block, const CBlockIndex& entry) const;
    /** Reads the entry's undo data and checks its checksum. */
    bool ReadBlockUndo(CBlockUndo& block_undo, const CBlockIndex& entry) const;

    const CChainParams& GetParams() const { return m_options.chain_params; }
    const Obfuscation& BlocksKey() const { return m_blocks_key; }
    kernel::BlockTreeDB& TreeDB() { return *m_tree_db; }
    const fs::path& BlocksDir() const { return m_options.blocks_directory; }

    // Pruning. The selection functions take cs_main, then cs_LastBlockFile.

    /** Inserts or replaces the holder's claim. */
    void SetPruneHold(const std::string& name, PruneHold hold);
    /** Picks the files an automatic prune removes to meet the target, with
     *  heights up to last_prune and within the chain state's prune range, and
     *  logs the outcome. Changes nothing. */
    std::set<int> PickFilesToPrune(int last_prune, Chainstate& chainstate, const ChainstateManager& chainman);
    /** The same for a user's request to prune up to manual_height (above 0;
     *  pruning must be on). */
    std::set<int> PickFilesToPruneManual(int manual_height, Chainstate& chainstate);
    /** PickFilesToPrune, forgetting each picked file and adding it to files. */
    void FindFilesToPrune(std::set<int>& files, int last_prune, Chainstate& chainstate,
                          const ChainstateManager& chainman);
    /** PickFilesToPruneManual, forgetting each picked file and adding it to files. */
    void FindFilesToPruneManual(std::set<int>& files, int manual_height, Chainstate& chainstate);
    /** Marks the file pruned in memory: its entries lose their data and undo
     *  positions, its statistics become zero; both are written at the next
     *  WriteIndexChanges. The caller holds cs_main. */
    void ForgetBlockFile(int file);
    /** Deletes the blk and rev files of each number; errors are ignored. */
    void UnlinkPrunedFiles(const std::set<int>& files) const;
    /** At start-up: deletes the files the index already records as pruned. */
    void DeleteLeftoverPrunedFiles();
    /** Before a pruned reindex: deletes every rev file and every blk file
     *  after the first gap in the numbering. Throws fs::filesystem_error. */
    void CleanupBlockRevFiles() const;
    /** Commits the rev files that received undo data since the last call;
     *  undo data must be on disk before the index and coins that rely on it. */
    bool SyncUndoFilesWritten();

    //! Claims of the optional indexes on old blocks, by holder name.
    std::map<std::string, PruneHold> m_prune_holds;

    mutable RecursiveMutex cs_LastBlockFile;

    //! The blk file read last, kept open for the next read of the same file:
    //! a scan reads one block after another from one file.
    mutable Mutex m_read_file_mutex;
    //! Guarded by m_read_file_mutex.
    mutable std::pair<int, std::shared_ptr<const FlatFileReader>> m_read_file{-1, nullptr};

    //! A file grew while pruning is on; the next flush checks for pruning.
    bool m_prune_pending{false};
    std::atomic<bool> m_importing{false};
    //! False while the block files still have to be reindexed.
    std::atomic<bool> m_files_indexed{true};
    //! Owns every entry; entry addresses never change.
    BlockMap m_block_index;
    std::optional<int> m_snapshot_height;
    //! Entries with data whose predecessor chain lacks data, by predecessor.
    std::multimap<CBlockIndex*, CBlockIndex*> m_unlinked_blocks;
    bool m_have_pruned{false};
    //! Entries changed since the index was last written; the caller holds cs_main.
    std::set<CBlockIndex*> m_dirty_entries;
    //! Failure marks of a chain call not yet finished (or of a temporary
    //! rollback): the index is written without them, so that a crash leaves
    //! none on disk. The caller holds cs_main.
    std::set<const CBlockIndex*> m_unfinal_failures;

private:
    //! Where an entry's block data lies in its blk file.
    struct Placement {
        uint32_t pos;
        bool checked;
        const CBlockIndex* entry;
    };
    /** Records that the entry of hash, if known, has its data at pos. Takes cs_main. */
    void Place(const FlatFilePos& pos, const uint256& hash);
    /** The placements of every loaded entry with data. The caller holds cs_main. */
    void PlaceLoadedEntries();
    /** The slot of pos while its entry's data still lies there. The caller holds cs_main. */
    Placement* FindPlacement(const FlatFilePos& pos) const;

    /** The blk file open for reading, the kept one while it is still the file
     *  at its path; null after logging as OpenBlockFile's open would. */
    std::shared_ptr<const FlatFileReader> BlockFileForReading(int file) const;
    BlockfileType BlockfileTypeForHeight(int height) const;
    int MaxBlockfileNum() const;
    /** Lowers entry to what its own data shows when it was validated above
     *  an ancestor that never was: the mark of a snapshot chain state since
     *  removed. Ancestors first. */
    void ForgetSnapshotValidation(CBlockIndex& entry);
    /** The cursor of the run that wrote entry's block file. Needs cs_LastBlockFile. */
    BlockfileCursor UndoCursorFor(const CBlockIndex& entry) const;
    /** Room for add_size bytes in the run of height's type, moving to a new
     *  file when the current one is full; null on a full disk. */
    FlatFilePos FindNextBlockPos(unsigned int add_size, unsigned int height, uint64_t time);
    bool FindUndoPos(BlockValidationState& state, int file, FlatFilePos& pos, unsigned int add_size);
    /** Allocate of files for add_size bytes at pos; at position 0 also makes
     *  sure that the new file exists. The growth, or the fatal error to
     *  report (a full disk, a failed free-space query, or failure, naming
     *  the file and the cause, for a new file that could not be made). */
    util::Expected<size_t, bilingual_str> Reserve(const FlatFileSeq& files, const FlatFilePos& pos, size_t add_size,
                                                  const char* failure) const;
    bool LoadBlockIndexGuts();
    CBlockIndex* InsertBlockIndex(const uint256& hash);
    /** Chain work, times, transaction counts and failure marks of a loaded
     *  entry whose predecessor is already done. */
    void LinkLoadedEntry(CBlockIndex& entry, const std::optional<uint256>& snapshot_blockhash);
    void GrowFileInfo(int file);

    std::array<std::optional<BlockfileCursor>, static_cast<size_t>(BlockfileType::NUM_TYPES)> m_blockfile_cursors{
        BlockfileCursor{}, std::nullopt};
    const bool m_prune_on;
    const Obfuscation m_blocks_key;
    const Options m_options;
    const FlatFileSeq m_block_files;
    const FlatFileSeq m_undo_files;
    std::vector<CBlockFileInfo> m_blockfile_info;
    std::set<int> m_dirty_files;
    //! Files whose rev file got undo data not yet committed.
    std::set<int> m_unsynced_undo_files;
    const util::SignalInterrupt& m_interrupt;
    std::unique_ptr<kernel::BlockTreeDB> m_tree_db;
    //! Per blk file, the placements by position, sorted: slots of entries
    //! stored elsewhere since stay until the file is forgotten. Keyed by the
    //! file numbers the entries name, so that a damaged one sizes nothing.
    //! Guarded by cs_main.
    mutable std::unordered_map<int, std::vector<Placement>> m_placements;
};

/** Reads the blocks directory's xor.dat, creating it on a first run (a
 *  random key when use_blocks_key is set, else zero). Throws when the key
 *  cannot be read or written, or a stored key would have to be disabled. */
Obfuscation InitBlocksdirXorKey(const BlockManager::Options& opts);

/** Brings blocks already on disk into the index and the chain: when a
 *  reindex is pending, every blk file in order; then each of import_paths
 *  (files of blk-format records); then the best chain of every chain state.
 *  Runs once, on the import thread, while other threads use the chain. A blk
 *  file that cannot be opened stops the import with a fatal error, leaving
 *  the reindex to resume at the next start. Throws fs::filesystem_error when
 *  the blk files cannot be counted. */
void ImportBlocks(ChainstateManager& chainman, std::span<const fs::path> import_paths);

} // namespace node

#endif // QUENDAL_NODE_BLOCKSTORAGE_H
