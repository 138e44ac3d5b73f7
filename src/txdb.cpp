/*
 * Keeps the UTXO set in LevelDB as one record per unspent output, next to records that tell which
 * block the set belongs to. Reads look a key up directly, while a write goes through one or more
 * batches. The first batch replaces the best-block record by a pair of head blocks and the last
 * one reverses that, so GetBestBlock, GetFlushHeads and BatchWrite depend on each other's records.
 * Walks run on an iterator that ends at the first key outside the coin prefix. Re-opening and
 * compacting exclude each other through m_compaction_mutex.
 */
#include <txdb.h>

#include <common/args.h>
#include <logging/logging.h>
#include <logging/timer.h>
#include <random/random.h>
#include <serialize.h>
#include <tinyformat/tinyformat.h>
#include <util/fs.h>
#include <util/threadnames.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace {

// Record keys of the coins database.
constexpr uint8_t DB_COIN{'C'};
constexpr uint8_t DB_BEST_BLOCK{'B'};
constexpr uint8_t DB_HEAD_BLOCKS{'H'};
// Per-transaction records of an old format; only ever detected.
constexpr uint8_t DB_COINS{'c'};

constexpr size_t LARGE_FLUSH_ENTRIES{10'000'000};

/** The key of a coin record: 'C', the transaction id, the index as a VarInt. */
struct CoinKey {
    uint8_t key{DB_COIN};
    COutPoint outpoint;

    // The transaction id comes before the index, so the outputs of one transaction are neighbours
    // in key order.
    SERIALIZE_METHODS(CoinKey, obj) { READWRITE(obj.key, obj.outpoint.hash, Using<VarIntField<>>(obj.outpoint.n)); }
};

/** The key of a legacy record: 'c' and a transaction id. */
struct LegacyCoinsKey {
    uint8_t key{DB_COINS};
    uint256 txid;

    SERIALIZE_METHODS(LegacyCoinsKey, obj) { READWRITE(obj.key, obj.txid); }
};

double MiB(size_t bytes) { return static_cast<double>(bytes) * (1.0 / 1048576.0); }

} // namespace

void ApplyForceCompactDbArg(const ArgsManager& args, DBOptions& options)
{
    // Without the argument the optional is empty and the value already in options stays.
    if (const auto value{args.BoolOption("-forcecompactdb")}) options.force_compact = *value;
}

CCoinsViewDB::CCoinsViewDB(DBParams db_params, CoinsViewOptions options)
    : m_db_params{std::move(db_params)}, m_options{std::move(options)}, m_db{std::make_unique<CDBWrapper>(m_db_params)}
{
}

CCoinsViewDB::~CCoinsViewDB()
{
    // A future that never held a compaction is not valid() and must not be waited on. The
    // compaction thread uses members of this object, so destruction may not go on before it has
    // ended.
    if (m_compaction.valid()) {
        if (m_compaction.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
            LogInfo("Waiting for background chainstate compaction of %s", fs::PathToUtf8(m_db_params.db_path));
        }
        m_compaction.wait();
        m_compaction = {};
    }
}

std::optional<Coin> CCoinsViewDB::GetCoin(const COutPoint& outpoint) const
{
    Coin coin;
    if (!m_db->ReadValue(CoinKey{DB_COIN, outpoint}, coin)) return std::nullopt;
    // BatchWrite deletes spent coins instead of storing them, so a spent coin read here breaks a
    // rule of the database.
    Assert(!coin.IsSpent());
    return coin;
}

bool CCoinsViewDB::HaveCoin(const COutPoint& outpoint) const
{
    return m_db->HasKey(CoinKey{DB_COIN, outpoint});
}

uint256 CCoinsViewDB::GetBestBlock() const
{
    uint256 hash;
    // A null hash means either a new database or an unfinished write; BatchWrite tells the two
    // apart by the head blocks.
    if (!m_db->ReadValue(DB_BEST_BLOCK, hash)) return uint256();
    return hash;
}

std::vector<uint256> CCoinsViewDB::GetFlushHeads() const
{
    std::vector<uint256> heads;
    if (!m_db->ReadValue(DB_HEAD_BLOCKS, heads)) return {};
    return heads;
}

void CCoinsViewDB::MaybeSimulateCrash() const
{
    if (m_options.simulate_crash_ratio == 0) return;
    static Mutex rng_mutex;
    static FastRandomContext rng;
    uint64_t draw;
    {
        // The generator is static and so shared by all instances, hence the lock around the draw.
        MutexLockScope lock{rng_mutex};
        // The draw is in [0, ratio): with a ratio of 4 it is 0, 1, 2 or 3, and 0 comes up once in
        // four times.
        draw = rng.UniformBelow(static_cast<uint64_t>(m_options.simulate_crash_ratio));
    }
    if (draw == 0) {
        LogError("Simulating a crash. Goodbye.");
        // _Exit runs no destructors and no exit handlers, so the database is left as a real crash
        // would leave it.
        std::_Exit(CoinsViewOptions::SIMULATED_CRASH_EXIT_CODE);
    }
}

void CCoinsViewDB::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock)
{
    CDBBatch batch{*m_db};
    const size_t changed{cursor.GetDirtyCount()};
    Assert(!hashBlock.IsNull());

    uint256 old_tip{GetBestBlock()};
    if (old_tip.IsNull()) {
        // No best block: a new database, or a write that stopped half-way.
        const std::vector<uint256> old_heads{GetFlushHeads()};
        if (old_heads.size() == 2) {
            if (old_heads[0] != hashBlock) {
                LogError("The coins database detected an inconsistent state, likely due to a previous crash or shutdown. "
                         "You will need to restart quendald with the -reindex-chainstate or -reindex configuration option.\n");
            }
            // The heads are stored as {new, old}. Coins of the unfinished write may already be on
            // disk, so only a write to the same new block may complete it; its old head then
            // serves as the old tip again.
            Assert(old_heads[0] == hashBlock);
            old_tip = old_heads[1];
        }
    }

    if (changed > LARGE_FLUSH_ENTRIES) {
        LogWarning("Flushing large (%d entries) UTXO set to disk, it may take several minutes", changed);
    }
    QDLog::Timer<std::chrono::milliseconds> timer{
        "BatchWrite", tinyformat::format("write coins cache to disk (%d out of %d cached coins)", changed, cursor.GetTotalCount()),
        QDLog::BENCH};

    // The first batch records the transition, so a stop at any point leaves
    // either a whole set or the two heads to replay between.
    batch.DeleteKey(DB_BEST_BLOCK);
    batch.PutValue(DB_HEAD_BLOCKS, std::vector<uint256>{hashBlock, old_tip});

    size_t count{0};
    for (auto it{cursor.Begin()}; it != cursor.End();) {
        if (it->second.IsDirty()) {
            const CoinKey key{DB_COIN, it->first};
            if (it->second.coin.IsSpent()) {
                batch.DeleteKey(key);
            } else {
                batch.PutValue(key, it->second.coin);
            }
        }
        ++count;
        // The cursor may erase the entry here, so its key and coin must be in the batch before
        // this step.
        it = cursor.NextAndMaybeErase(*it);
        // The size is tested after an entry was added, so a batch can pass the limit by its last
        // entry.
        if (batch.SizeEstimate() > m_options.batch_write_bytes) {
            LogDebug(QDLog::COINDB, "Writing partial batch of %.2f MiB\n", MiB(batch.SizeEstimate()));
            m_db->WriteBatch(batch);
            batch.Reset();
            MaybeSimulateCrash();
        }
    }

    batch.DeleteKey(DB_HEAD_BLOCKS);
    // Dropping the heads and setting the best block share a batch with the last coins, and LevelDB
    // applies a batch as a whole: the new tip never shows up without its coins.
    batch.PutValue(DB_BEST_BLOCK, hashBlock);
    LogDebug(QDLog::COINDB, "Writing final batch of %.2f MiB\n", MiB(batch.SizeEstimate()));
    m_db->WriteBatch(batch);
    LogDebug(QDLog::COINDB, "Committed %u changed transaction outputs (out of %u) to coin database...\n", changed, count);
}

size_t CCoinsViewDB::EstimateDiskSize() const
{
    // The range ends at the next prefix byte, 'D', which takes in each key that starts with 'C'.
    return m_db->EstimateRangeSize(DB_COIN, static_cast<uint8_t>(DB_COIN + 1));
}

bool CCoinsViewDB::HasLegacyCoinRecords() const
{
    std::unique_ptr<CDBIterator> it{m_db->OpenIterator()};
    // The seek stops at the first key not below the legacy prefix. 'B', 'C' and 'H' are lower
    // bytes than 'c', so current records are not found.
    it->SeekToKey(LegacyCoinsKey{});
    return it->IsValid();
}

void CCoinsViewDB::ResizeCache(size_t new_cache_size)
{
    // A handle whose write failed stays, so that it goes on refusing writes:
    // the cache above may no longer know what the failed write held.
    if (m_db_params.in_memory || m_db->WriteFailed()) return;
    MutexLockScope lock{m_compaction_mutex};
    // Close first: LevelDB's lock file allows one handle at a time.
    m_db.reset();
    m_db_params.cache_size_bytes = new_cache_size;
    // The parameters are reused from the first opening; a wipe asked for then must not be repeated
    // on the records written since.
    m_db_params.wipe_existing = false;
    m_db = std::make_unique<CDBWrapper>(m_db_params);
}

std::shared_future<void> CCoinsViewDB::CompactFull()
{
    // A wait of zero seconds only polls the state, so a caller gets the running compaction's
    // future without blocking.
    if (m_compaction.valid() && m_compaction.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
        return m_compaction;
    }
    m_compaction = std::async(std::launch::async, [this] {
        util::NameThread("utxocompact");
        try {
            // The lock is held until the compaction ends, because ResizeCache destroys and
            // replaces m_db under the same mutex.
            MutexLockScope lock{m_compaction_mutex};
            const std::string path{fs::PathToUtf8(m_db_params.db_path)};
            LogDebug(QDLog::COINDB, "Starting chainstate compaction of %s", path);
            m_db->CompactAll();
            LogDebug(QDLog::COINDB, "Finished chainstate compaction of %s", path);
        } catch (const std::exception& e) {
            LogWarning("Failed chainstate compaction (%s)", e.what());
        }
    }).share();
    return m_compaction;
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewDB::Cursor() const
{
    auto cursor{std::make_unique<CCoinsViewDBCursor>(m_db->OpenIterator(), GetBestBlock())};
    cursor->pcursor->SeekToKey(DB_COIN);
    // The first key has to be loaded here; until then the key byte is 0 and the cursor would count
    // as finished.
    cursor->ReadCurrentKey();
    return cursor;
}

CCoinsViewDBCursor::CCoinsViewDBCursor(std::unique_ptr<CDBIterator> it, const uint256& hash_block)
    : CCoinsViewCursor(hash_block), pcursor(std::move(it))
{
}

CCoinsViewDBCursor::~CCoinsViewDBCursor() = default;

void CCoinsViewDBCursor::ReadCurrentKey()
{
    // A key that does not decode ends the walk, so no half-read outpoint is ever reported.
    CoinKey key;
    m_key_byte = (pcursor->IsValid() && pcursor->ReadKey(key)) ? key.key : 0;
    m_outpoint = key.outpoint;
}

bool CCoinsViewDBCursor::GetKey(COutPoint& key) const
{
    if (m_key_byte != DB_COIN) return false;
    key = m_outpoint;
    return true;
}

bool CCoinsViewDBCursor::GetValue(Coin& coin) const
{
    return pcursor->ReadValue(coin);
}

bool CCoinsViewDBCursor::Valid() const
{
    return m_key_byte == DB_COIN;
}

void CCoinsViewDBCursor::Next()
{
    pcursor->Advance();
    ReadCurrentKey();
}
