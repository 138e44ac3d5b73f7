#ifndef QUENDAL_KERNEL_BLOCKTREEDB_H
#define QUENDAL_KERNEL_BLOCKTREEDB_H

#include <chain.h>
#include <dbwrapper.h>
#include <primitives/block.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Consensus {
struct Params;
}
namespace util {
class SignalInterrupt;
}

/** Statistics of one blk file and its rev file, as the block-tree database
 *  stores them: seven VarInts in field order. Guarded by the block manager's
 *  cs_LastBlockFile. */
class CBlockFileInfo
{
public:
    uint32_t block_count{0}; //!< blocks stored in the blk file
    uint32_t data_size{0};   //!< bytes used in the blk file: the next write offset
    uint32_t undo_size{0};   //!< bytes used in the rev file: the next undo write offset
    uint32_t height_first{0};
    uint32_t height_last{0};
    uint64_t time_first{0};
    uint64_t time_last{0};

    SERIALIZE_METHODS(CBlockFileInfo, obj)
    {
        READWRITE(Using<VarIntField<>>(obj.block_count), Using<VarIntField<>>(obj.data_size),
                  Using<VarIntField<>>(obj.undo_size), Using<VarIntField<>>(obj.height_first),
                  Using<VarIntField<>>(obj.height_last), Using<VarIntField<>>(obj.time_first),
                  Using<VarIntField<>>(obj.time_last));
    }

    /** Counts one more block of this height and header time; the sizes are
     *  left to the block manager. */
    void AddBlock(uint32_t height, uint64_t time);

    friend bool operator==(const CBlockFileInfo&, const CBlockFileInfo&) = default;

    std::string ToString() const;
};

/** The block-index record, the value stored under a block hash: the entry's
 *  height, status, transaction count, stored positions (present as its
 *  status bits say) and header fields, with the predecessor's hash (zero
 *  without one). The block's own hash is the key, not part of the value. */
struct StoredBlockIndex {
    //! Written as the record version; any value is accepted on reading.
    static constexpr uint64_t RECORD_VERSION{259900};

    int32_t nHeight{0};
    uint32_t nStatus{0};
    uint32_t nTx{0};
    int32_t nFile{0};
    uint32_t nBlockDataPos{0};
    uint32_t nUndoDataPos{0};
    int32_t nVersion{0};
    uint256 hashPrev;
    uint256 hashMerkleRoot;
    uint32_t nTimestamp{0};
    uint32_t nBits{0};
    uint32_t nHeaderNonce{0};

    StoredBlockIndex() = default;
    /** Copies the entry's fields, holding cs_main while it does. */
    explicit StoredBlockIndex(const CBlockIndex& entry);

    /** The 80-byte header the record describes. */
    CBlockHeader Header() const;

    /** Copies the stored fields into entry, holding cs_main while it does;
     *  the predecessor link is the caller's. */
    void CopyTo(CBlockIndex& entry) const;

    SERIALIZE_METHODS(StoredBlockIndex, obj)
    {
        uint64_t version{RECORD_VERSION};
        READWRITE(Using<VarIntField<>>(version));
        READWRITE(Using<VarIntField<VarIntMode::NONNEGATIVE_SIGNED>>(obj.nHeight),
                  Using<VarIntField<>>(obj.nStatus), Using<VarIntField<>>(obj.nTx));
        if (obj.nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA)) {
            READWRITE(Using<VarIntField<VarIntMode::NONNEGATIVE_SIGNED>>(obj.nFile));
        }
        if (obj.nStatus & BLOCK_HAVE_DATA) READWRITE(Using<VarIntField<>>(obj.nBlockDataPos));
        if (obj.nStatus & BLOCK_HAVE_UNDO_DATA) READWRITE(Using<VarIntField<>>(obj.nUndoDataPos));
        READWRITE(obj.nVersion, obj.hashPrev, obj.hashMerkleRoot, obj.nTimestamp, obj.nBits, obj.nHeaderNonce);
    }
};

namespace kernel {

/** The block-tree database: block-index records under 'b' + hash, file
 *  statistics under 'f' + file number, the last file number under 'l',
 *  named flags under 'F' + name, the unfinished-reindex mark 'R' and the
 *  blocks a temporary rollback invalidated under 'T' + hash.
 *  Values are stored plain: a new database gets no obfuscation key (one
 *  already stored is still honoured), so the files never change form.
 *  Thread-safe as CDBWrapper is. */
class BlockTreeDB : public CDBWrapper
{
public:
    /** Opens the database; params.obfuscate_values is ignored. */
    explicit BlockTreeDB(const DBParams& params);

    /** One synced batch: the file records in list order, the last file
     *  number, then one record per entry; with clear_reindexing also the
     *  removal of the reindexing flag. Entries in unfinal_failures are
     *  written without their failure mark. Throws dbwrapper_error. */
    void WriteIndexBatch(const std::vector<std::pair<int, const CBlockFileInfo*>>& files, int last_file,
                         const std::vector<const CBlockIndex*>& entries, bool clear_reindexing = false,
                         const std::set<const CBlockIndex*>& unfinal_failures = {});
    /** False when the record is absent or unreadable. */
    bool LoadFileInfo(int file, CBlockFileInfo& info) const;
    /** False when absent; file is then unchanged. */
    bool LoadLastFile(int& file) const;
    /** Synced, so that a wiped index never lies on disk without the flag. */
    void SetReindexing(bool reindexing);
    bool IsReindexing() const;
    void StoreFlag(const std::string& name, bool value);
    /** False when the flag is absent. */
    bool LoadFlag(const std::string& name, bool& value) const;
    /** Records (or forgets) hash as invalidated for a temporary rollback,
     *  synced: the next start undoes what a crash left of it. */
    void StoreRollbackMark(const uint256& hash, bool rolled_back);
    std::vector<uint256> LoadRollbackMarks() const;

    /** Reads every block-index record into the entries insert gives for a
     *  hash (null for the zero hash), checking each header's proof of work
     *  (only the target from the yespower height on). False after logging
     *  on an unreadable record or a failed check, or when interrupted. */
    bool LoadBlockIndexGuts(const Consensus::Params& params, const std::function<CBlockIndex*(const uint256&)>& insert,
                            const util::SignalInterrupt& interrupt) const;
};

} // namespace kernel

#endif // QUENDAL_KERNEL_BLOCKTREEDB_H
