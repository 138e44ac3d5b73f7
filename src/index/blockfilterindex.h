#ifndef QUENDAL_INDEX_BLOCKFILTERINDEX_H
#define QUENDAL_INDEX_BLOCKFILTERINDEX_H

#include <blockfilter.h>
#include <flatfile.h>
#include <index/base.h>
#include <uint256.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CBlockIndex;

//! A filter record never crosses into the next file; files end at this size.
inline constexpr uint32_t FILTER_FILE_MAX_SIZE{16 * 1024 * 1024};
inline constexpr uint64_t FILTER_FILE_CHUNK_SIZE{1024 * 1024};
inline constexpr int FILTER_HEADER_CACHE_INTERVAL{1000};
inline constexpr size_t FILTER_HEADER_CACHE_MAX_ENTRIES{2000};

/** The compact filters of the chain's blocks, with their hashes and chained
 *  headers ("-blockfilterindex"). Filters live in "fltr" files beside the
 *  database; the database keeps, per block, the filter hash, the header and
 *  the filter's file position. The lookups are safe from any thread. */
class BlockFilterIndex final : public BaseIndex
{
public:
    /** Throws std::invalid_argument "unknown filter_type" for a type without a name. */
    BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type, size_t cache_size,
                     bool memory_only = false, bool wipe = false);
    ~BlockFilterIndex() override;

    BlockFilterType GetFilterType() const { return m_filter_type; }

    /** The filter of block; false when the index has none or it is unreadable. */
    bool FindFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const;
    /** The filter header of block. */
    bool FindFilterHeader(const CBlockIndex* block_index, uint256& header_out);
    /** The filters of stop_index's chain from start_height up to it, in height order. */
    bool FindFilterRange(int start_height, const CBlockIndex* stop_index, std::vector<BlockFilter>& filters_out) const;
    /** The filter hashes of the same range. */
    bool FindFilterHashRange(int start_height, const CBlockIndex* stop_index,
                             std::vector<uint256>& hashes_out) const;

    bool AllowPrune() const override { return true; }
    IndexDataNeeds CustomOptionsFlag() const override { return {.connect_undo_data = true}; }

    /** The per-block value of the database. */
    struct DBVal {
        uint256 hash;
        uint256 header;
        FlatFilePos pos;

        SERIALIZE_METHODS(DBVal, obj)
        {
            READWRITE(obj.hash, obj.header, Using<VarIntField<VarIntMode::NONNEGATIVE_SIGNED>>(obj.pos.nFile),
                      Using<VarIntField<>>(obj.pos.nPos));
        }
    };

protected:
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    IndexDatabase& GetIndexDB() const override { return *m_db; }

private:
    bool StoreFilter(const BlockFilter& filter, int height, const uint256& header);
    size_t WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter);
    bool ReadFilterFromDisk(const FlatFilePos& pos, const uint256& hash, BlockFilter& filter) const;
    std::optional<DBVal> FindFilterEntry(int height, const uint256& block_hash) const;
    bool LookupRange(int start_height, const CBlockIndex* stop_index, std::vector<DBVal>& results) const;

    const BlockFilterType m_filter_type;
    std::unique_ptr<IndexDatabase> m_db;
    //! Writers only.
    FlatFilePos m_next_filter_pos;
    std::unique_ptr<FlatFileSeq> m_filter_fileseq;
    std::mutex m_header_cache_mutex;
    std::map<uint256, uint256> m_header_cache;
    //! Writers only: the header of the block appended last.
    uint256 m_last_header;
};

/** The index of filter_type; null when none was created. */
BlockFilterIndex* FindBlockFilterIndex(BlockFilterType filter_type);

/** Calls fn for each created index, in type order. */
void VisitBlockFilterIndexes(const std::function<void(BlockFilterIndex&)>& fn);

/** Creates the index of filter_type over a chain interface from make_chain;
 *  false (and nothing made) when one of that type exists. Start-up only. */
bool CreateBlockFilterIndex(const std::function<std::unique_ptr<interfaces::Chain>()>& make_chain,
                            BlockFilterType filter_type, size_t cache_size, bool memory_only = false,
                            bool wipe = false);

/** Destroys every index; shutdown only. */
void DestroyAllBlockFilterIndexes();

#endif // QUENDAL_INDEX_BLOCKFILTERINDEX_H
