#ifndef QUENDAL_INDEX_BASE_H
#define QUENDAL_INDEX_BASE_H

#include <dbwrapper.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/threadinterrupt.h>
#include <validationinterface.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class CBlock;
class CBlockIndex;
class Chainstate;
class ChainstateManager;
struct CBlockLocator;

/** Record of the index's best block: "B" → version, then the locator hashes. */
inline constexpr uint8_t DB_BEST_BLOCK{'B'};

/** The database of one index: opened with the "-forcecompactdb" setting and
 *  holding the locator of the index's best block beside the index's own
 *  records. Safe for concurrent use, as CDBWrapper. */
class IndexDatabase : public CDBWrapper
{
public:
    IndexDatabase(const fs::path& path, size_t cache_size, bool memory_only, bool wipe, bool obfuscate = false);

    /** The stored locator; an empty one when the record is missing or unreadable. */
    CBlockLocator ReadLocatorRecord() const;
    /** Adds the locator record to batch. */
    static void WriteLocatorRecord(CDBBatch& batch, const CBlockLocator& locator);
};

/** Which block data the framework hands to the hooks besides the block itself. */
struct IndexDataNeeds {
    //! The undo record with each appended block (empty for the genesis block).
    bool connect_undo_data{false};
    //! The block with each removed block.
    bool disconnect_data{false};
    //! The undo record with each removed block above height 0.
    bool disconnect_undo_data{false};
};

/** What an index reports about its progress. */
struct IndexSyncSummary {
    std::string name;
    bool synced{false};
    int best_block_height{0};
    uint256 best_block_hash;
};

/** The base of the optional indexes. An index catches up with the fully
 *  validated chain on a thread of its own (named after the index), then
 *  follows the queued validation events. Stale branches are removed lazily,
 *  newest block first, when the next block does not extend the best block.
 *  The hooks run on the sync thread or on the events thread, never on both;
 *  the lookups of derived indexes and the const operations here are safe
 *  from any thread. */
class BaseIndex : public CValidationInterface
{
public:
    BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name);
    /** Interrupts and stops; derived destructors close their databases first. */
    ~BaseIndex() override;
    BaseIndex(const BaseIndex&) = delete;
    BaseIndex& operator=(const BaseIndex&) = delete;

    /** Subscribes to the validation events, finds the best block and calls
     *  CustomInit. False fails start-up (the reason is reported). */
    bool InitializeIndex();
    /** Starts the sync thread; throws std::logic_error before a successful
     *  InitializeIndex. */
    bool StartBackgroundSync();
    /** Asks the sync thread to stop; from any thread. */
    void Interrupt();
    /** Unsubscribes and joins the sync thread. */
    void Stop();

    /** False at once while not synced; otherwise waits for queued events
     *  when the tip is ahead of the index. Not with cs_main held. */
    bool BlockUntilSyncedToCurrentChain() const;
    IndexSyncSummary GetIndexSummary() const;
    const std::string& IndexName() const { return m_name; }

    /** Whether the index may run on a node that prunes its block files. */
    virtual bool AllowPrune() const = 0;
    virtual IndexDataNeeds CustomOptionsFlag() const { return {}; }
    /** Whether the stored state belongs to the best block alone, so that the
     *  index cannot resume from an older block of its locator. */
    virtual bool StateOnlyAtBestBlock() const { return false; }

protected:
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override;
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override;

    /** Called once from InitializeIndex with the best block; false fails it. */
    virtual bool CustomInit(const std::optional<interfaces::BlockRef>& block)
    {
        (void)block;
        return true;
    }
    /** Adds one block, in chain order. */
    virtual bool CustomAppend(const interfaces::BlockInfo& block)
    {
        (void)block;
        return true;
    }
    /** Adds the index's pending state to the batch that receives the locator. */
    virtual bool CustomCommit(CDBBatch& batch)
    {
        (void)batch;
        return true;
    }
    /** Removes one block of a stale branch, newest first. */
    virtual bool CustomRemove(const interfaces::BlockInfo& block)
    {
        (void)block;
        return true;
    }
    virtual IndexDatabase& GetIndexDB() const = 0;

    /** Tells the user that the stored state cannot be read; false, for
     *  CustomInit to return. */
    bool ReportUnreadableState() const;
    /** Writes the hook's batch and the best block's locator at once. */
    bool Commit();
    /** Removes the blocks from current down to (not including) its ancestor
     *  new_tip. When that takes away blocks of the stored best block's chain,
     *  the stored position moves to new_tip first, so that a stop in the
     *  middle leaves a position whose entries are whole. */
    bool Rewind(const CBlockIndex* current, const CBlockIndex* new_tip);

    std::unique_ptr<interfaces::Chain> m_chain;
    //! The fully validated chain state; set by InitializeIndex.
    Chainstate* m_chainstate{nullptr};

private:
    void Sync();
    bool IndexOneBlock(const CBlockIndex* entry, const CBlock* data);
    void MoveBestBlock(const CBlockIndex* block);
    //! Writes the locator of block alone; it must be an ancestor of the stored best block.
    void StoreAncestorPosition(const CBlockIndex* block);
    //! Commits unless the block index on disk still lacks the best block.
    void CommitIfBestBlockStored();
    void FailFatally(const std::string& message);

    std::atomic<bool> m_init{false};
    std::atomic<bool> m_synced{false};
    //! Set by FailFatally: nothing more is written.
    std::atomic<bool> m_failed{false};
    std::atomic<const CBlockIndex*> m_best_block{nullptr};
    //! The block the locator on disk names: the entries of its chain are whole.
    std::atomic<const CBlockIndex*> m_stored_block{nullptr};
    std::thread m_thread_sync;
    CThreadInterrupt m_interrupt;
    const std::string m_name;
};

/** The chain state whose blocks are all validated: the normal one, or the
 *  one still validating the blocks below a snapshot. The caller holds
 *  cs_main; ends the process when there is none. */
Chainstate& FullyValidatedChainstate(const ChainstateManager& chainman);

#endif // QUENDAL_INDEX_BASE_H
