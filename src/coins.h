#ifndef QUENDAL_COINS_H
#define QUENDAL_COINS_H

#include <compressor.h>
#include <primitives/outpoint.h>
#include <primitives/salted_hashers.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <support/allocators/pool.h>
#include <uint256.h>
#include <util/check.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

/** One unspent output: the output, the height of the block that created it
 *  and whether a coinbase did. A coin whose amount is -1 (a null output) is
 *  spent; a spent coin holds no heap memory. */
class Coin
{
public:
    CTxOut out;
    //! Coinbase flag and height share one word: height * 2 + flag.
    unsigned int fCoinBase : 1;
    uint32_t nHeight : 31;

    /** A spent coin: null output, height 0, not from a coinbase. */
    Coin() : fCoinBase(false), nHeight(0) {}
    Coin(CTxOut out_in, uint32_t height, bool coinbase)
        : out(std::move(out_in)), fCoinBase(coinbase), nHeight(height) {}

    /** Marks the coin spent and releases the script's heap storage. */
    void Clear()
    {
        out.SetNull();
        out.scriptPubKey.shrink_to_fit();
        fCoinBase = false;
        nHeight = 0;
    }

    bool IsCoinBase() const { return fCoinBase; }
    bool IsSpent() const { return out.IsNull(); }

    /** Heap bytes held by the script (0 while it is stored inline). */
    size_t DynamicMemoryUsage() const;

    /** The stored coin record: VarInt of height * 2 + coinbase flag, then the
     *  output in compact form. Only unspent coins are ever stored. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        Assert(!IsSpent());
        EmitVarInt(s, static_cast<uint32_t>(nHeight) * 2 + fCoinBase);
        TxOutCompression().Ser(s, out);
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const uint32_t code{ReadVarInt<uint32_t>(s)};
        nHeight = code >> 1;
        fCoinBase = code & 1;
        TxOutCompression().Unser(s, out);
    }
};

/** The shared answer for a missing coin: always spent, never changed. */
extern const Coin coinEmpty;

/** Weight of the smallest output: an 8-byte amount and an empty script. */
extern const size_t MIN_TRANSACTION_OUTPUT_WEIGHT;

/** Most outputs a transaction of a valid block can have; lookups of a
 *  transaction's outputs by index stop there. */
extern const size_t MAX_OUTPUTS_PER_BLOCK;

struct CCoinsCacheEntry;
using CoinsCachePair = std::pair<const COutPoint, CCoinsCacheEntry>;

/** What a coins cache keeps per outpoint: the coin and its flags. Entries
 *  with a flag are linked into the cache's circular list of flagged entries,
 *  whose head is an entry of the cache itself, so a write-down only visits
 *  changed entries. Entries never move once in the map; copying is deleted. */
struct CCoinsCacheEntry {
private:
    CoinsCachePair* m_prev{nullptr};
    CoinsCachePair* m_next{nullptr};
    uint8_t m_flags{0};

    //! Adds flags, linking a flag-less pair at the list's tail first.
    static void AddFlags(uint8_t flags, CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept
    {
        Assume(flags & (DIRTY | FRESH));
        if (!pair.second.m_flags) {
            Assume(!pair.second.m_prev && !pair.second.m_next);
            pair.second.m_prev = sentinel.second.m_prev;
            pair.second.m_next = &sentinel;
            sentinel.second.m_prev->second.m_next = &pair;
            sentinel.second.m_prev = &pair;
        }
        pair.second.m_flags |= flags;
    }

public:
    Coin coin;

    enum Flags : uint8_t {
        //! Differs from the backing view: written on the next write-down.
        DIRTY = (1 << 0),
        //! The backing view holds no unspent coin here, so a spend may just
        //! drop the entry. Only ever set together with DIRTY.
        FRESH = (1 << 1),
    };

    CCoinsCacheEntry() noexcept = default;
    explicit CCoinsCacheEntry(Coin&& coin_) noexcept : coin(std::move(coin_)) {}
    ~CCoinsCacheEntry() { SetClean(); }
    CCoinsCacheEntry(const CCoinsCacheEntry&) = delete;
    CCoinsCacheEntry& operator=(const CCoinsCacheEntry&) = delete;

    static void SetDirty(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept { AddFlags(DIRTY, pair, sentinel); }
    static void SetFresh(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept { AddFlags(FRESH, pair, sentinel); }

    /** Drops all flags and unlinks the entry from the list. */
    void SetClean() noexcept
    {
        if (!m_flags) return;
        m_next->second.m_prev = m_prev;
        m_prev->second.m_next = m_next;
        m_flags = 0;
        m_prev = m_next = nullptr;
    }

    bool IsDirty() const noexcept { return m_flags & DIRTY; }
    bool IsFresh() const noexcept { return m_flags & FRESH; }

    CoinsCachePair* Next() const noexcept { return m_next; }
    CoinsCachePair* Prev() const noexcept { return m_prev; }

    /** Makes pair (which must hold this entry) the head of an empty list:
     *  linked to itself and flagged DIRTY so that no AddFlags links it. */
    void SelfRef(CoinsCachePair& pair) noexcept
    {
        Assume(&pair.second == this);
        m_prev = &pair;
        m_next = &pair;
        m_flags = DIRTY;
    }
};

/** Largest map node the pool serves; a cache node is well below it. */
inline constexpr size_t COINS_POOL_MAX_BLOCK_BYTES{152};

using CCoinsMapMemoryResource = PoolResource<COINS_POOL_MAX_BLOCK_BYTES, alignof(void*)>;
using CCoinsMap = std::unordered_map<COutPoint, CCoinsCacheEntry, OutPointMapHasher, std::equal_to<COutPoint>,
                                     PoolAllocator<CoinsCachePair, COINS_POOL_MAX_BLOCK_BYTES, alignof(void*)>>;

/** What a cache hands to its base's BatchWrite: its flagged entries from
 *  Begin() to End(). The receiver must advance with NextAndMaybeErase, which
 *  keeps the cache's DIRTY count and, unless the whole map is to be dropped
 *  afterwards (will_erase), removes spent entries and clears the flags of
 *  unspent ones. */
struct CoinsViewCacheCursor {
    CoinsViewCacheCursor(size_t& dirty_count, CoinsCachePair& sentinel, CCoinsMap& map, bool will_erase) noexcept
        : m_dirty_count(dirty_count), m_sentinel(sentinel), m_map(map), m_will_erase(will_erase) {}

    CoinsCachePair* Begin() const noexcept { return m_sentinel.second.Next(); }
    CoinsCachePair* End() const noexcept { return &m_sentinel; }

    /** The successor of current on the list; current may be gone afterwards. */
    CoinsCachePair* NextAndMaybeErase(CoinsCachePair& current) noexcept;

    /** Whether current's coin is not needed by the cache afterwards, so the
     *  receiver may move it out instead of copying. */
    bool WillErase(const CoinsCachePair& current) const noexcept { return m_will_erase || current.second.coin.IsSpent(); }

    size_t GetDirtyCount() const noexcept { return m_dirty_count; }
    size_t GetTotalCount() const noexcept { return m_map.size(); }

private:
    size_t& m_dirty_count;
    CoinsCachePair& m_sentinel;
    CCoinsMap& m_map;
    bool m_will_erase;
};

/** Iterator over every coin of a view, in key order. Belongs to one thread. */
class CCoinsViewCursor
{
public:
    explicit CCoinsViewCursor(const uint256& hash_block) : hashBlock(hash_block) {}
    virtual ~CCoinsViewCursor() = default;

    virtual bool GetKey(COutPoint& key) const = 0;
    virtual bool GetValue(Coin& coin) const = 0;
    virtual bool Valid() const = 0;
    virtual void Next() = 0;

    //! The best block of the view the cursor was made from.
    const uint256& GetBestBlock() const { return hashBlock; }

private:
    uint256 hashBlock;
};

/** A set of unspent outputs. Views stack: each is backed by the one below.
 *  Views hold no locks; their owner serialises access (cs_main for a chain
 *  state's views). This default view is empty. */
class CCoinsView
{
public:
    virtual ~CCoinsView() = default;

    /** The unspent coin at outpoint, or nothing. */
    virtual std::optional<Coin> GetCoin(const COutPoint& outpoint) const;
    /** As GetCoin, but adds nothing to any cache on the way. */
    virtual std::optional<Coin> PeekCoin(const COutPoint& outpoint) const;
    virtual bool HaveCoin(const COutPoint& outpoint) const;
    /** The block whose UTXO set the view represents; null when unknown. */
    virtual uint256 GetBestBlock() const;
    /** [new head, old head] of an unfinished database write; else empty. */
    virtual std::vector<uint256> GetFlushHeads() const;
    /** Absorbs the cursor's flagged entries and moves the view to hashBlock.
     *  May throw; what was absorbed before then stays absorbed. */
    virtual void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock);
    /** Iterator over every coin; null when the view cannot iterate. */
    virtual std::unique_ptr<CCoinsViewCursor> Cursor() const;
    /** Approximate bytes the coins take on disk. */
    virtual size_t EstimateDiskSize() const;
};

/** A view that forwards everything to the view below it. */
class CCoinsViewBacked : public CCoinsView
{
public:
    explicit CCoinsViewBacked(CCoinsView* view_in) : base(view_in) {}

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetFlushHeads() const override;
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;
    size_t EstimateDiskSize() const override;

    void SetBackend(CCoinsView& view_in) { base = &view_in; }

protected:
    CCoinsView* base;
};

/** An in-memory cache over another view. Entries are flagged DIRTY when they
 *  differ from the base and FRESH when the base has no unspent coin for
 *  them; Flush and Sync write the DIRTY ones down. Map nodes come from a
 *  pool, so the memory figure is exact per chunk. */
class CCoinsViewCache : public CCoinsViewBacked
{
public:
    explicit CCoinsViewCache(CCoinsView* base_in);
    ~CCoinsViewCache() override = default;
    CCoinsViewCache(const CCoinsViewCache&) = delete;
    CCoinsViewCache& operator=(const CCoinsViewCache&) = delete;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    /** Merges a child cache's flagged entries; throws std::logic_error when
     *  the child calls an entry FRESH that is unspent here. */
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    /** Refused: throws std::logic_error. */
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;

    /** Whether an unspent coin is cached here, without asking the base. */
    bool HaveCoinInCache(const COutPoint& outpoint) const;

    /** The coin at outpoint, possibly spent; coinEmpty when there is none.
     *  The reference is valid until the cache next changes. */
    const Coin& AccessCoinRef(const COutPoint& outpoint) const;

    /** Adds an unspent coin. Unspendable scripts are dropped silently. Without
     *  possible_overwrite, an unspent coin already cached at outpoint is a
     *  caller error: std::logic_error, nothing changed. */
    void AddCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite);

    /** Adds a coin DIRTY (never FRESH) when outpoint is not cached; no filter
     *  and no overwrite check. For loading snapshots. */
    void EmplaceDirtyCoin(COutPoint&& outpoint, Coin&& coin);

    /** Spends the coin at outpoint, moving it into moveout when given; false
     *  when there is no entry here or in the base. */
    bool SpendCoin(const COutPoint& outpoint, Coin* moveout = nullptr);

    /** Drops a clean entry; a DIRTY one stays. */
    void Uncache(const COutPoint& outpoint);

    void SetBestBlock(const uint256& hashBlock);

    /** Writes every DIRTY entry down and empties the cache; with reallocate
     *  the pool is rebuilt so its chunks go back to the system. When the base
     *  throws, every entry keeps its flags and the counts are made right
     *  again; a parent cache keeps what it merged before the error. */
    void Flush(bool reallocate = true);

    /** Writes every DIRTY entry down and keeps the unspent coins cached, clean. */
    void Sync();

    /** Drops everything without writing, including the best block. */
    void Reset() noexcept;

    unsigned int GetCacheSize() const;
    size_t GetDirtyCount() const noexcept { return m_dirty_count; }
    size_t DynamicMemoryUsage() const;

    /** Whether every input's coin is unspent here; true for a coinbase. */
    bool HaveInputs(const CTransaction& tx) const;

protected:
    /** How a missing coin is asked of the base. */
    virtual std::optional<Coin> LoadCoinFromBase(const COutPoint& outpoint) const;

    /** The entry of outpoint, loaded from the base when absent; end() when
     *  neither holds it. */
    CCoinsMap::iterator FetchCoin(const COutPoint& outpoint) const;

    mutable uint256 hashBlock;
    mutable std::unique_ptr<CCoinsMapMemoryResource> m_cache_coins_memory_resource;
    //! Head of the flagged list; holds no coin and is never merged or counted.
    mutable CoinsCachePair m_sentinel;
    mutable CCoinsMap cacheCoins;
    //! Heap bytes of the cached coins themselves.
    mutable size_t cachedCoinsUsage{0};
    mutable size_t m_dirty_count{0};

private:
    CCoinsMap MakeMap() const;
    CoinsViewCacheCursor MakeCursor(bool will_erase) noexcept;
    void BatchWriteToBase(bool will_erase);
    void MergeEntry(CoinsCachePair& child, const CoinsViewCacheCursor& cursor);
};

/** A cache that reads through its base's PeekCoin, so that connecting a
 *  block against it adds nothing to the cache below. */
class CoinsViewOverlay : public CCoinsViewCache
{
public:
    using CCoinsViewCache::CCoinsViewCache;

protected:
    std::optional<Coin> LoadCoinFromBase(const COutPoint& outpoint) const override;
};

/** Adds every output of tx as coins of height. With check_for_overwrite the
 *  cache is asked whether each output already exists; without it only a
 *  coinbase may overwrite. */
void AddCoins(CCoinsViewCache& cache, const CTransaction& tx, int nHeight, bool check_for_overwrite = false);

/** The first unspent output of txid in index order, or coinEmpty. Every
 *  probe may load from the base and leave what it found cached. */
const Coin& AccessUnspentByTxid(const CCoinsViewCache& cache, const Txid& txid);

/** Turns a read error of the view below into an announced, immediate end of
 *  the process: registered callbacks run, the error is logged, the process
 *  aborts. A database read error cannot be handled safely above this view. */
class CCoinsViewErrorCatcher final : public CCoinsViewBacked
{
public:
    explicit CCoinsViewErrorCatcher(CCoinsView* view) : CCoinsViewBacked(view) {}

    /** f runs, in registration order, before the process stops on a read error. */
    void AddReadErrorCallback(std::function<void()> f) { m_err_callbacks.emplace_back(std::move(f)); }

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;

private:
    std::vector<std::function<void()>> m_err_callbacks;
};

#endif // QUENDAL_COINS_H
