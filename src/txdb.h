#ifndef QUENDAL_TXDB_H
#define QUENDAL_TXDB_H

#include <coins.h>
#include <dbwrapper.h>
#include <uint256.h>
#include <util/sync.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

class ArgsManager;
class CDBIterator;

/** Options of a node database that the user may set. */
struct DBOptions {
    //! Compact the whole key range when the database is opened.
    bool force_compact{false};
};

/** Copies "-forcecompactdb" into options when it was given. */
void ApplyForceCompactDbArg(const ArgsManager& args, DBOptions& options);

/** How the coins database writes. */
struct CoinsViewOptions {
    //! Largest batch written at once; a larger write goes in several batches.
    size_t batch_write_bytes{DEFAULT_DB_BATCH_SIZE};
    //! Tests only: after a partial batch, end the process with chance 1/ratio
    //! (0 = never), with SIMULATED_CRASH_EXIT_CODE so it is never taken for a clean stop.
    int simulate_crash_ratio{0};

    static constexpr int SIMULATED_CRASH_EXIT_CODE{3};

    static constexpr size_t DEFAULT_DB_BATCH_SIZE{32 << 20};
};

/** The UTXO set stored in LevelDB, at the bottom of a chain state's coins
 *  views. A write moves the stored set from one block to another in batches
 *  and leaves markers that tell a restart which two blocks to replay between
 *  when it stopped half-way. Used under the owner's lock (cs_main); a full
 *  compaction may run at the same time on its own thread "utxocompact". */
class CCoinsViewDB final : public CCoinsView
{
public:
    /** Opens (or creates) the database; throws dbwrapper_error on failure. */
    CCoinsViewDB(DBParams db_params, CoinsViewOptions options);
    /** Waits for a running compaction, then closes the database. */
    ~CCoinsViewDB() override;
    CCoinsViewDB(const CCoinsViewDB&) = delete;
    CCoinsViewDB& operator=(const CCoinsViewDB&) = delete;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetFlushHeads() const override;
    /** Writes the cursor's DIRTY entries and moves the stored set to hashBlock.
     *  Throws dbwrapper_error on a failed write; earlier batches stay written. */
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;
    size_t EstimateDiskSize() const override;

    /** Whether records of the old per-transaction format exist. */
    bool HasLegacyCoinRecords() const;

    /** Re-opens the database with a new cache size, keeping its records;
     *  waits for a running compaction first. Nothing for a memory-only one. */
    void ResizeCache(size_t new_cache_size);

    /** Starts a full compaction on another thread unless one is running;
     *  returns the future of the running one. Throws when no thread can be
     *  started. */
    std::shared_future<void> CompactFull();

private:
    DBParams m_db_params;
    CoinsViewOptions m_options;
    //! Serialises a compaction with a re-open of the database.
    Mutex m_compaction_mutex;
    std::unique_ptr<CDBWrapper> m_db;
    std::shared_future<void> m_compaction;

    void MaybeSimulateCrash() const;
};

/** Walks the coin records of a CCoinsViewDB in key order, from a snapshot of
 *  the database taken when it was made. */
class CCoinsViewDBCursor final : public CCoinsViewCursor
{
public:
    CCoinsViewDBCursor(std::unique_ptr<CDBIterator> it, const uint256& hash_block);
    ~CCoinsViewDBCursor() override;

    bool GetKey(COutPoint& key) const override;
    bool GetValue(Coin& coin) const override;
    bool Valid() const override;
    void Next() override;

private:
    friend class CCoinsViewDB;
    std::unique_ptr<CDBIterator> pcursor;
    //! Key byte and outpoint of the current record; key byte 0 past the coins.
    uint8_t m_key_byte{0};
    COutPoint m_outpoint;

    void ReadCurrentKey();
};

#endif // QUENDAL_TXDB_H
