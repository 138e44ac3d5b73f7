#include <coins.h>

#include <memusage.h>
#include <streams.h>
#include <test/util/coins_test_util.h>
#include <test/util/log_to_stderr.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

TEST(Coin, EmptyCoinIsSpentNullRecord)
{
    EXPECT_TRUE(coinEmpty.IsSpent());
    EXPECT_EQ(coinEmpty.out.nValue, -1);
    EXPECT_TRUE(coinEmpty.out.scriptPubKey.empty());
    EXPECT_EQ(coinEmpty.nHeight, 0U);
    EXPECT_FALSE(coinEmpty.IsCoinBase());
    EXPECT_EQ(coinEmpty.DynamicMemoryUsage(), 0U);
}

TEST(Coin, OutputBoundsFollowFromTheSmallestOutput)
{
    EXPECT_EQ(MIN_TRANSACTION_OUTPUT_WEIGHT, 36U);
    EXPECT_EQ(MAX_OUTPUTS_PER_BLOCK, 111'111U);
}

TEST(Coin, HeightAndCoinbaseShareOneWordAndClearReleasesTheScript)
{
    const std::vector<uint8_t> long_script(100, 0x51);
    Coin coin{CTxOut{5000, CScript{std::span{long_script}}}, (1U << 31) - 1, true};
    EXPECT_EQ(coin.nHeight, (1U << 31) - 1);
    EXPECT_TRUE(coin.IsCoinBase());
    EXPECT_FALSE(coin.IsSpent());
    EXPECT_EQ(coin.DynamicMemoryUsage(), 128U); // 100 + 31 rounded down to 16

    coin.Clear();
    EXPECT_TRUE(coin.IsSpent());
    EXPECT_EQ(coin.nHeight, 0U);
    EXPECT_FALSE(coin.IsCoinBase());
    EXPECT_EQ(coin.DynamicMemoryUsage(), 0U);
}

TEST(Coin, StoredRecordIsVarIntCodeThenCompactOutput)
{
    struct Case {
        uint32_t height;
        bool coinbase;
        CAmount value;
        std::string hex;
    };
    const std::vector<Case> cases{
        {100, false, 0, "8048" "00" "06"},                    // code 200, amount 0, empty script (6 + 0)
        {1, true, 0, "03" "00" "06"},                         // code 3
        {(1U << 31) - 1, true, 0, "8efefefe7f" "00" "06"},    // largest height
    };
    for (const Case& c : cases) {
        const Coin coin{CTxOut{c.value, CScript{}}, c.height, c.coinbase};
        DataStream s;
        s << coin;
        EXPECT_EQ(test::ToHex(std::span<const std::byte>{s.data(), s.size()}), c.hex);
        Coin back;
        s >> back;
        EXPECT_EQ(back.nHeight, c.height);
        EXPECT_EQ(back.IsCoinBase(), c.coinbase);
        EXPECT_EQ(back.out, coin.out);
    }
    // A script of a special kind round-trips through its short code.
    const Coin p2pkh{CTxOut{5'000'000'000, CScript{} << OP_DUP << OP_HASH160 << std::vector<uint8_t>(20, 7) << OP_EQUALVERIFY << OP_CHECKSIG}, 7, false};
    DataStream s;
    s << p2pkh;
    EXPECT_EQ(s.size(), 1U + 1U + 21U); // code 14, amount code 0x32, kind 0 + 20 bytes
    Coin back;
    s >> back;
    EXPECT_EQ(back.out, p2pkh.out);
}

TEST(CoinDeathTest, SpentCoinIsNeverStored)
{
    DataStream s;
    EXPECT_DEATH(s << Coin{}, "!IsSpent\\(\\)");
}

namespace {

constexpr CAmount SPENT{-1};

//! What a cache holds for one outpoint: the coin's value (SPENT for a spent
//! coin) and the entry's flags.
struct Entry {
    CAmount value;
    uint8_t flags;
    friend bool operator==(const Entry&, const Entry&) = default;
};
using MaybeEntry = std::optional<Entry>;

constexpr uint8_t DIRTY{CCoinsCacheEntry::DIRTY};
constexpr uint8_t FRESH{CCoinsCacheEntry::FRESH};
const MaybeEntry ABSENT{};

std::string Describe(const MaybeEntry& e)
{
    if (!e) return "absent";
    std::string s{e->value == SPENT ? "spent" : std::to_string(e->value)};
    if (e->flags & DIRTY) s += " DIRTY";
    if (e->flags & FRESH) s += " FRESH";
    return s;
}

/** A view of plain coins that counts reads and can fail a write after a
 *  number of entries, as a database write does: nothing is applied then. */
class MapView : public CCoinsView
{
public:
    std::map<COutPoint, Coin> coins;
    uint256 best;
    mutable int reads{0};
    std::optional<size_t> fail_after;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        ++reads;
        const auto it{coins.find(outpoint)};
        if (it == coins.end()) return std::nullopt;
        return it->second;
    }
    uint256 GetBestBlock() const override
    {
        ++reads;
        return best;
    }
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hash_block) override
    {
        std::map<COutPoint, Coin> pending{coins};
        size_t visited{0};
        for (auto it{cursor.Begin()}; it != cursor.End();) {
            if (it->second.IsDirty()) {
                if (it->second.coin.IsSpent()) {
                    pending.erase(it->first);
                } else {
                    pending.insert_or_assign(it->first, it->second.coin);
                }
            }
            it = cursor.NextAndMaybeErase(*it);
            if (fail_after && ++visited == *fail_after) throw std::runtime_error("write failed");
        }
        coins = std::move(pending);
        best = hash_block;
    }
};

/** A cache whose entries a test can set and inspect directly, and whose
 *  bookkeeping it can check against a recount. */
class CacheProbe : public CCoinsViewCache
{
public:
    using CCoinsViewCache::CCoinsViewCache;

    void Put(const COutPoint& outpoint, const MaybeEntry& e)
    {
        if (!e) return;
        auto [it, inserted]{cacheCoins.try_emplace(outpoint)};
        ASSERT_TRUE(inserted);
        if (e->value != SPENT) it->second.coin = TestCoin(e->value);
        if (e->flags & DIRTY) {
            CCoinsCacheEntry::SetDirty(*it, m_sentinel);
            ++m_dirty_count;
        }
        if (e->flags & FRESH) CCoinsCacheEntry::SetFresh(*it, m_sentinel);
        cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
    }

    MaybeEntry Get(const COutPoint& outpoint) const
    {
        const auto it{cacheCoins.find(outpoint)};
        if (it == cacheCoins.end()) return std::nullopt;
        const uint8_t flags = (it->second.IsDirty() ? DIRTY : 0) | (it->second.IsFresh() ? FRESH : 0);
        return Entry{it->second.coin.IsSpent() ? SPENT : it->second.coin.out.nValue, flags};
    }

    size_t CoinUsage() const { return cachedCoinsUsage; }
    size_t Chunks() const { return m_cache_coins_memory_resource->NumAllocatedChunks(); }

    /** The counters, the flagged list and the memory figure agree with the map. */
    void CheckAccounting() const
    {
        size_t usage{0}, dirty{0}, flagged{0};
        for (const auto& [outpoint, entry] : cacheCoins) {
            usage += entry.coin.DynamicMemoryUsage();
            if (entry.IsDirty()) ++dirty;
            if (entry.IsDirty() || entry.IsFresh()) ++flagged;
            EXPECT_TRUE(!entry.IsFresh() || entry.IsDirty()) << "FRESH without DIRTY";
            EXPECT_TRUE(entry.IsDirty() || !entry.coin.IsSpent()) << "clean spent entry";
            EXPECT_TRUE(!entry.coin.IsSpent() || entry.coin.DynamicMemoryUsage() == 0);
        }
        size_t linked{0};
        for (const CoinsCachePair* p{m_sentinel.second.Next()}; p != &m_sentinel; p = p->second.Next()) {
            ++linked;
            EXPECT_EQ(p->second.Next()->second.Prev(), p);
            EXPECT_TRUE(p->second.IsDirty() || p->second.IsFresh());
        }
        EXPECT_EQ(usage, cachedCoinsUsage);
        EXPECT_EQ(dirty, m_dirty_count);
        EXPECT_EQ(flagged, linked);
        constexpr size_t chunk_usage{262'144 + 16 + 48};
        EXPECT_EQ(DynamicMemoryUsage(), Chunks() * chunk_usage + usage + HeapAllocationUsage(8 * cacheCoins.bucket_count()));
    }
};

const COutPoint OUTPOINT{TestOutPoint(1)};

} // namespace

TEST(CoinsCache, AddCoinFlagTransitions)
{
    struct Case {
        MaybeEntry before;
        bool possible_overwrite;
        MaybeEntry after; // nullopt with throws
        bool throws;
    };
    const std::vector<Case> cases{
        {ABSENT, false, Entry{3, DIRTY | FRESH}, false},
        {ABSENT, true, Entry{3, DIRTY}, false},
        {Entry{SPENT, DIRTY}, false, Entry{3, DIRTY}, false}, // may hide the base's coin: never FRESH again
        {Entry{SPENT, DIRTY}, true, Entry{3, DIRTY}, false},
        {Entry{SPENT, DIRTY | FRESH}, false, Entry{3, DIRTY | FRESH}, false},
        {Entry{SPENT, DIRTY | FRESH}, true, Entry{3, DIRTY | FRESH}, false},
        {Entry{1, 0}, false, Entry{1, 0}, true},
        {Entry{1, 0}, true, Entry{3, DIRTY}, false},
        {Entry{1, DIRTY}, false, Entry{1, DIRTY}, true},
        {Entry{1, DIRTY}, true, Entry{3, DIRTY}, false},
        {Entry{1, DIRTY | FRESH}, false, Entry{1, DIRTY | FRESH}, true},
        {Entry{1, DIRTY | FRESH}, true, Entry{3, DIRTY | FRESH}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.before) + (c.possible_overwrite ? ", overwrite" : ", no overwrite"));
        MapView base;
        CacheProbe cache{&base};
        cache.Put(OUTPOINT, c.before);
        if (c.throws) {
            try {
                cache.AddCoin(OUTPOINT, TestCoin(3), c.possible_overwrite);
                ADD_FAILURE() << "no exception";
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "Attempted to overwrite an unspent coin (when possible_overwrite is false)");
            }
        } else {
            cache.AddCoin(OUTPOINT, TestCoin(3, 100), c.possible_overwrite);
        }
        EXPECT_EQ(cache.Get(OUTPOINT), c.after) << Describe(cache.Get(OUTPOINT));
        EXPECT_EQ(base.reads, 0) << "AddCoin never asks the base";
        cache.CheckAccounting();
    }
}

TEST(CoinsCache, SpendCoinFlagTransitions)
{
    struct Case {
        MaybeEntry before;
        bool base_has_coin;
        MaybeEntry after;
        bool result;
    };
    const std::vector<Case> cases{
        {ABSENT, true, Entry{SPENT, DIRTY}, true},
        {ABSENT, false, ABSENT, false},
        {Entry{SPENT, DIRTY}, true, Entry{SPENT, DIRTY}, true},
        {Entry{SPENT, DIRTY | FRESH}, false, ABSENT, true},
        {Entry{1, 0}, true, Entry{SPENT, DIRTY}, true},
        {Entry{1, DIRTY}, true, Entry{SPENT, DIRTY}, true},
        {Entry{1, DIRTY | FRESH}, false, ABSENT, true}, // created and spent here: nothing to write
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.before) + (c.base_has_coin ? ", in base" : ", not in base"));
        MapView base;
        if (c.base_has_coin) base.coins.emplace(OUTPOINT, TestCoin(9));
        CacheProbe cache{&base};
        cache.Put(OUTPOINT, c.before);
        Coin moved;
        EXPECT_EQ(cache.SpendCoin(OUTPOINT, &moved), c.result);
        if (c.result && c.before && c.before->value != SPENT) {
            EXPECT_EQ(moved.out.nValue, c.before->value);
        }
        EXPECT_EQ(cache.Get(OUTPOINT), c.after) << Describe(cache.Get(OUTPOINT));
        cache.CheckAccounting();

        // What a write-down then tells the base.
        cache.SetBestBlock(uint256::ONE);
        cache.Flush();
        EXPECT_EQ(base.coins.contains(OUTPOINT), c.base_has_coin && !c.result);
        EXPECT_EQ(cache.GetDirtyCount(), 0U);
    }
}

TEST(CoinsCache, MergeFlagTransitionsForFlushAndSync)
{
    struct Case {
        MaybeEntry parent;
        MaybeEntry child;
        MaybeEntry after; // the parent's entry afterwards
        bool throws;
    };
    const Entry spent_dirty{SPENT, DIRTY}, spent_fresh{SPENT, DIRTY | FRESH};
    const Entry clean{1, 0}, dirty{1, DIRTY}, fresh{1, DIRTY | FRESH};
    const Entry child_clean{2, 0}, child_dirty{2, DIRTY}, child_fresh{2, DIRTY | FRESH};
    const std::vector<Case> cases{
        {ABSENT, ABSENT, ABSENT, false},
        {ABSENT, spent_dirty, spent_dirty, false},
        {ABSENT, spent_fresh, ABSENT, false}, // created and spent below: nothing recorded
        {ABSENT, child_clean, ABSENT, false}, // clean entries are never merged
        {ABSENT, child_dirty, child_dirty, false},
        {ABSENT, child_fresh, child_fresh, false},
        {spent_dirty, spent_dirty, spent_dirty, false},
        {spent_dirty, spent_fresh, spent_dirty, false},
        {spent_dirty, child_clean, spent_dirty, false},
        {spent_dirty, child_dirty, child_dirty, false},
        {spent_dirty, child_fresh, child_dirty, false}, // FRESH is never added to an existing entry
        {spent_fresh, spent_dirty, ABSENT, false},
        {spent_fresh, spent_fresh, ABSENT, false},
        {spent_fresh, child_dirty, child_fresh, false},
        {spent_fresh, child_fresh, child_fresh, false},
        {clean, spent_dirty, spent_dirty, false},
        {clean, spent_fresh, clean, true},
        {clean, child_clean, clean, false},
        {clean, child_dirty, child_dirty, false},
        {clean, child_fresh, clean, true},
        {dirty, spent_dirty, spent_dirty, false},
        {dirty, spent_fresh, dirty, true},
        {dirty, child_dirty, child_dirty, false},
        {dirty, child_fresh, dirty, true},
        {fresh, spent_dirty, ABSENT, false}, // spent over FRESH: the pair cancels out
        {fresh, spent_fresh, fresh, true},
        {fresh, child_dirty, child_fresh, false}, // keeps FRESH, takes the new coin
        {fresh, child_fresh, fresh, true},
    };
    for (const bool sync : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string{sync ? "Sync" : "Flush"} + ": parent " + Describe(c.parent) + ", child " + Describe(c.child));
            MapView root;
            CacheProbe parent{&root};
            parent.Put(OUTPOINT, c.parent);
            CacheProbe child{&parent};
            child.Put(OUTPOINT, c.child);
            child.SetBestBlock(uint256::ONE);
            if (c.throws) {
                try {
                    sync ? child.Sync() : child.Flush();
                    ADD_FAILURE() << "no exception";
                } catch (const std::logic_error& e) {
                    EXPECT_STREQ(e.what(), "FRESH flag misapplied to coin that exists in parent cache");
                }
            } else {
                sync ? child.Sync() : child.Flush();
                EXPECT_EQ(parent.GetBestBlock(), uint256::ONE);
                // Sync keeps what is unspent, clean; Flush keeps nothing.
                const bool kept{sync && c.child && c.child->value != SPENT};
                const MaybeEntry child_after{kept ? MaybeEntry{Entry{2, 0}} : ABSENT};
                EXPECT_EQ(child.Get(OUTPOINT), child_after);
                EXPECT_EQ(child.GetDirtyCount(), 0U);
            }
            EXPECT_EQ(parent.Get(OUTPOINT), c.after) << Describe(parent.Get(OUTPOINT));
            parent.CheckAccounting();
            child.CheckAccounting();
        }
    }
}

TEST(CoinsCache, FlushThatFailsHalfwayKeepsEveryEntryForTheRetry)
{
    MapView base;
    base.coins.emplace(TestOutPoint(100), TestCoin(100));
    CacheProbe cache{&base};
    for (uint32_t i = 0; i < 10; ++i) cache.AddCoin(TestOutPoint(i), TestCoin(i, 60), false);
    ASSERT_TRUE(cache.SpendCoin(TestOutPoint(100)));
    cache.SetBestBlock(uint256::ONE);
    ASSERT_EQ(cache.GetDirtyCount(), 11U);

    base.fail_after = 5;
    EXPECT_THROW(cache.Flush(), std::runtime_error);
    EXPECT_EQ(cache.GetCacheSize(), 11U);
    EXPECT_EQ(cache.GetDirtyCount(), 11U);
    EXPECT_EQ(cache.Get(TestOutPoint(100)), (Entry{SPENT, DIRTY}));
    EXPECT_EQ(cache.Get(TestOutPoint(3)), (Entry{3, DIRTY | FRESH}));
    EXPECT_EQ(base.coins.size(), 1U);
    cache.CheckAccounting();

    base.fail_after.reset();
    cache.Flush();
    EXPECT_EQ(cache.GetCacheSize(), 0U);
    EXPECT_EQ(cache.GetDirtyCount(), 0U);
    EXPECT_EQ(base.coins.size(), 10U);
    EXPECT_FALSE(base.coins.contains(TestOutPoint(100)));
    EXPECT_EQ(base.best, uint256::ONE);
    cache.CheckAccounting();
}

TEST(CoinsCache, UnspendableOutputsAreNeverCached)
{
    struct Case {
        std::vector<uint8_t> script;
        bool cached;
    };
    const std::vector<Case> cases{
        {{OP_RETURN}, false},
        {{OP_RETURN, 0x01, 0x02}, false},
        {std::vector<uint8_t>(10'001, 0x51), false},
        {std::vector<uint8_t>(10'000, 0x51), true},
        {{}, true},
        {{0x51, OP_RETURN}, true}, // only a leading OP_RETURN counts
    };
    for (const Case& c : cases) {
        MapView base;
        CacheProbe cache{&base};
        cache.AddCoin(OUTPOINT, Coin{CTxOut{1, CScript{std::span{c.script}}}, 1, false}, false);
        EXPECT_EQ(cache.HaveCoinInCache(OUTPOINT), c.cached) << c.script.size();
        EXPECT_EQ(cache.GetDirtyCount(), c.cached ? 1U : 0U);
        EXPECT_TRUE(c.cached || cache.CoinUsage() == 0);
        cache.CheckAccounting();
    }
}

TEST(CoinsCache, ReadsOfAFetchedAndSpentCoin)
{
    MapView base;
    base.coins.emplace(OUTPOINT, TestCoin(5));
    CacheProbe cache{&base};
    EXPECT_FALSE(cache.HaveCoinInCache(OUTPOINT));
    EXPECT_EQ(cache.PeekCoin(OUTPOINT)->out.nValue, 5);
    EXPECT_EQ(cache.GetCacheSize(), 0U) << "PeekCoin adds nothing";
    EXPECT_TRUE(cache.HaveCoin(OUTPOINT));
    EXPECT_EQ(cache.Get(OUTPOINT), (Entry{5, 0}));
    EXPECT_TRUE(cache.SpendCoin(OUTPOINT));
    EXPECT_FALSE(cache.HaveCoin(OUTPOINT));
    EXPECT_TRUE(cache.AccessCoinRef(OUTPOINT).IsSpent());
    EXPECT_FALSE(cache.GetCoin(OUTPOINT));
    EXPECT_FALSE(cache.PeekCoin(OUTPOINT));
    EXPECT_EQ(&cache.AccessCoinRef(TestOutPoint(2)), &coinEmpty);
    EXPECT_EQ(cache.GetCacheSize(), 1U) << "misses leave nothing behind";
    cache.CheckAccounting();
}

TEST(CoinsCache, UncacheDropsOnlyCleanEntries)
{
    MapView base;
    base.coins.emplace(OUTPOINT, TestCoin(5, 80));
    CacheProbe cache{&base};
    ASSERT_TRUE(cache.HaveCoin(OUTPOINT));
    EXPECT_GT(cache.CoinUsage(), 0U);
    cache.Uncache(OUTPOINT);
    EXPECT_EQ(cache.GetCacheSize(), 0U);
    EXPECT_EQ(cache.CoinUsage(), 0U);

    cache.AddCoin(TestOutPoint(2), TestCoin(6), false);
    cache.Uncache(TestOutPoint(2));
    EXPECT_TRUE(cache.HaveCoinInCache(TestOutPoint(2)));
    cache.CheckAccounting();
}

TEST(CoinsCache, SyncKeepsUnspentCoinsCleanAndFlushEmptiesTheCache)
{
    MapView base;
    base.best = uint256::ONE;
    base.coins.emplace(TestOutPoint(150), TestCoin(150));
    CacheProbe cache{&base};
    for (uint32_t i = 0; i < 100; ++i) cache.AddCoin(TestOutPoint(i), TestCoin(i), false);
    ASSERT_TRUE(cache.SpendCoin(TestOutPoint(150)));
    ASSERT_TRUE(cache.SpendCoin(TestOutPoint(7)));
    const uint256 tip{uint256{2}};
    cache.SetBestBlock(tip);

    cache.Sync();
    EXPECT_EQ(cache.GetDirtyCount(), 0U);
    EXPECT_EQ(cache.GetCacheSize(), 99U) << "the spent entries are gone";
    EXPECT_EQ(cache.Get(TestOutPoint(8)), (Entry{8, 0}));
    EXPECT_EQ(base.coins.size(), 99U);
    EXPECT_FALSE(base.coins.contains(TestOutPoint(150)));
    EXPECT_EQ(base.best, tip);
    cache.CheckAccounting();

    EXPECT_GT(cache.Chunks(), 0U);
    cache.Flush(/*reallocate=*/false);
    EXPECT_EQ(cache.GetCacheSize(), 0U);
    EXPECT_GT(cache.Chunks(), 0U) << "chunks stay until the pool is rebuilt";
    cache.Flush(/*reallocate=*/true);
    EXPECT_EQ(cache.Chunks(), 0U);
    const int reads{base.reads};
    EXPECT_EQ(cache.GetBestBlock(), tip);
    EXPECT_EQ(base.reads, reads) << "the best block is kept across a flush";
    cache.CheckAccounting();
}

TEST(CoinsCache, MemoryFigureCountsChunksCoinsAndBuckets)
{
    MapView base;
    CacheProbe cache{&base};
    cache.CheckAccounting();
    for (uint32_t i = 0; i < 5000; ++i) cache.AddCoin(TestOutPoint(i), TestCoin(i, i % 3 == 0 ? 100 : 20), false);
    EXPECT_EQ(cache.CoinUsage(), 1667U * HeapAllocationUsage(100));
    EXPECT_GE(cache.Chunks(), 2U); // 5000 nodes do not fit in one chunk
    cache.CheckAccounting();
    for (uint32_t i = 0; i < 5000; i += 2) cache.SpendCoin(TestOutPoint(i));
    cache.CheckAccounting();
    cache.Reset();
    EXPECT_EQ(cache.GetCacheSize(), 0U);
    EXPECT_EQ(cache.GetDirtyCount(), 0U);
    cache.CheckAccounting();
}

TEST(CoinsCache, EmplaceDirtyCoinNeverOverwritesAndIsNeverFresh)
{
    MapView base;
    CacheProbe cache{&base};
    cache.EmplaceDirtyCoin(COutPoint{OUTPOINT}, TestCoin(1));
    cache.EmplaceDirtyCoin(COutPoint{OUTPOINT}, TestCoin(2));
    std::vector<uint8_t> op_return{OP_RETURN};
    cache.EmplaceDirtyCoin(TestOutPoint(2), Coin{CTxOut{3, CScript{std::span{op_return}}}, 1, false});
    EXPECT_EQ(cache.Get(OUTPOINT), (Entry{1, DIRTY}));
    EXPECT_EQ(cache.Get(TestOutPoint(2)), (Entry{3, DIRTY})) << "no unspendable filter";
    cache.CheckAccounting();
}

TEST(CoinsCache, ResetAndCursorAndTheOverlay)
{
    MapView base;
    base.best = uint256::ONE;
    base.coins.emplace(OUTPOINT, TestCoin(5));
    CacheProbe tip{&base};
    EXPECT_THROW(tip.Cursor(), std::logic_error);

    CoinsViewOverlay overlay{&tip};
    EXPECT_EQ(overlay.GetBestBlock(), uint256::ONE);
    // Reading through the overlay leaves the tip cache as it was.
    EXPECT_TRUE(overlay.HaveCoin(OUTPOINT));
    EXPECT_EQ(tip.GetCacheSize(), 0U);
    EXPECT_TRUE(overlay.SpendCoin(OUTPOINT));
    overlay.AddCoin(TestOutPoint(2), TestCoin(6), false);
    overlay.SetBestBlock(uint256{2});

    // A failed block: the overlay is reset, the tip is untouched.
    overlay.Reset();
    EXPECT_EQ(tip.GetCacheSize(), 0U);
    tip.SetBestBlock(uint256{3});
    EXPECT_EQ(overlay.GetBestBlock(), uint256{3}) << "Reset makes the overlay ask again";

    // A connected block: the overlay is merged; coins only read are dropped.
    EXPECT_TRUE(overlay.HaveCoin(OUTPOINT));
    overlay.AddCoin(TestOutPoint(2), TestCoin(6), false);
    overlay.SetBestBlock(uint256{4});
    overlay.Flush(/*reallocate=*/false);
    EXPECT_EQ(tip.GetBestBlock(), uint256{4});
    EXPECT_EQ(tip.Get(TestOutPoint(2)), (Entry{6, DIRTY | FRESH}));
    EXPECT_EQ(tip.Get(OUTPOINT), ABSENT);
    EXPECT_THROW(overlay.Cursor(), std::logic_error);
    tip.CheckAccounting();
}

TEST(CoinsCache, AccessUnspentByTxidProbesIndexesInOrder)
{
    MapView base;
    CacheProbe cache{&base};
    const Txid txid{TestOutPoint(9).hash};
    for (uint32_t n = 0; n < 5; n += 2) cache.AddCoin(COutPoint{txid, n}, TestCoin(n), false);
    for (uint32_t n = 0; n < 5; n += 2) cache.SpendCoin(COutPoint{txid, n});
    base.coins.emplace(COutPoint{txid, 5}, TestCoin(55));
    base.coins.emplace(COutPoint{txid, 6}, TestCoin(66));
    EXPECT_EQ(AccessUnspentByTxid(cache, txid).out.nValue, 55);

    const Txid other{TestOutPoint(10).hash};
    base.coins.emplace(COutPoint{other, static_cast<uint32_t>(MAX_OUTPUTS_PER_BLOCK)}, TestCoin(1));
    base.reads = 0;
    EXPECT_EQ(&AccessUnspentByTxid(cache, other), &coinEmpty);
    EXPECT_EQ(base.reads, 111'111) << "the probe stops below the output bound";
}

TEST(CoinsCache, AddCoinsAndHaveInputs)
{
    MapView base;
    CacheProbe cache{&base};
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vout.emplace_back(50, CScript{} << OP_TRUE);
    coinbase.vout.emplace_back(0, CScript{} << OP_RETURN);
    const CTransaction cb{coinbase};
    EXPECT_TRUE(cache.HaveInputs(cb)) << "a coinbase needs no inputs";

    AddCoins(cache, cb, 10);
    const COutPoint out0{cb.GetHash(), 0};
    EXPECT_TRUE(cache.AccessCoinRef(out0).IsCoinBase());
    EXPECT_EQ(cache.AccessCoinRef(out0).nHeight, 10U);
    EXPECT_FALSE(cache.HaveCoinInCache(COutPoint{cb.GetHash(), 1}));
    AddCoins(cache, cb, 11); // a coinbase may overwrite
    EXPECT_EQ(cache.AccessCoinRef(out0).nHeight, 11U);
    AddCoins(cache, cb, 12, /*check_for_overwrite=*/true);
    EXPECT_EQ(cache.AccessCoinRef(out0).nHeight, 12U);

    CMutableTransaction spend;
    spend.vin.emplace_back(out0);
    spend.vin.emplace_back(TestOutPoint(3));
    spend.vout.emplace_back(1, CScript{} << OP_TRUE);
    const CTransaction tx{spend};
    EXPECT_FALSE(cache.HaveInputs(tx));
    cache.AddCoin(TestOutPoint(3), TestCoin(1), false);
    EXPECT_TRUE(cache.HaveInputs(tx));
    AddCoins(cache, tx, 13);
    EXPECT_THROW(AddCoins(cache, tx, 14), std::logic_error);
    EXPECT_FALSE(cache.AccessCoinRef(COutPoint{tx.GetHash(), 0}).IsCoinBase());
    cache.CheckAccounting();
}

namespace {

class ThrowingView : public CCoinsView
{
public:
    std::optional<Coin> GetCoin(const COutPoint&) const override { throw std::runtime_error("disk on fire"); }
};

} // namespace

TEST(CoinsCache, ReadErrorOfTheBaseLeavesNoPlaceholder)
{
    ThrowingView broken;
    CacheProbe cache{&broken};
    EXPECT_THROW(cache.HaveCoin(OUTPOINT), std::runtime_error);
    EXPECT_EQ(cache.GetCacheSize(), 0U);
    // The same read again still reaches the base rather than a cached "spent".
    EXPECT_THROW(cache.GetCoin(OUTPOINT), std::runtime_error);
    cache.CheckAccounting();
}

TEST(CoinsCacheDeathTest, ErrorCatcherRunsCallbacksLogsAndStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            StartLoggingToStderr();
            ThrowingView broken;
            CCoinsViewErrorCatcher catcher{&broken};
            catcher.AddReadErrorCallback([] { std::fputs("first callback\n", stderr); });
            catcher.AddReadErrorCallback([] { std::fputs("second callback\n", stderr); });
            CCoinsViewCache cache{&catcher};
            cache.HaveCoin(OUTPOINT);
        },
        "first callback\nsecond callback\n.*Error reading from database: disk on fire");
}

TEST(CoinsCacheDeathTest, AddingASpentCoinIsFatal)
{
    MapView base;
    CCoinsViewCache cache{&base};
    EXPECT_DEATH(cache.AddCoin(OUTPOINT, Coin{}, false), "!coin.IsSpent\\(\\)");
}
