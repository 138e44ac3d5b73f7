/*
 * Tests coin records and the layered caches that hold them. MapView sits at the bottom as plain
 * storage; CacheProbe is a real cache on top whose entries can be planted and recounted. A change
 * is marked DIRTY in the upper cache and reaches the view below through Flush or Sync. FRESH says
 * that the view below has no unspent coin for the outpoint, so a spend can drop the entry without
 * a trace. The large table takes these flags through each operation; later tests cover failures,
 * memory figures, the overlay and whole transactions.
 */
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
    // An output with an empty script takes 8 bytes of amount and 1 length byte, 9 bytes at weight
    // 4 each. 36 * 111,111 = 3,999,996, the largest multiple within a block weight of 4,000,000.
    EXPECT_EQ(MIN_TRANSACTION_OUTPUT_WEIGHT, 36U);
    EXPECT_EQ(MAX_OUTPUTS_PER_BLOCK, 111'111U);
}

TEST(Coin, HeightAndCoinbaseShareOneWordAndClearReleasesTheScript)
{
    const std::vector<uint8_t> long_script(100, 0x51);
    // 2^31 - 1 is the largest height that fits beside the coinbase bit in a 32-bit word. The
    // script has 100 bytes so that it needs heap memory, which Clear must then give back.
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
    // The code is height * 2 + coinbase: 100 gives 200, which the variable-length integer writes
    // as 80 48. A continued byte stands for one more than its seven bits, so 80 counts as 1 * 128
    // and 48 adds 72. The largest height with the flag gives 2^32 - 1 and takes five bytes.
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
    // Height 7 without the flag gives code 14. The amount sheds nine zeros to leave 5, and 1 + (5
    // - 1) * 10 + 9 = 50, or 0x32. The script shrinks from 25 bytes to its kind and the 20-byte
    // hash.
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
    // Mutable because the const read methods count themselves; tests use it to show whether the
    // base was asked.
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
        // Changes go into a copy that replaces coins after the last entry. A throw halfway drops
        // the copy, so coins and best stay as they were.
        std::map<COutPoint, Coin> pending{coins};
        size_t visited{0};
        for (auto it{cursor.Begin()}; it != cursor.End();) {
            if (it->second.IsDirty()) {
                if (it->second.coin.IsSpent()) {
                    pending.erase(it->first);
                } else {
                    // The coin is copied, not moved: after a failed write the cache above must
                    // still hold it for the retry.
                    pending.insert_or_assign(it->first, it->second.coin);
                }
            }
            it = cursor.NextAndMaybeErase(*it);
            // The limit is tested after the cursor has moved on, so with 5 the write fails once
            // five entries have been handled and before the result is applied.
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

    // Plants an entry directly, without the rules of AddCoin, so the table can choose its starting
    // states. What the cache normally keeps in step is done by hand here: the flag with its list
    // link, the dirty count and the coin's memory. An outpoint can be planted once per cache.
    void Put(const COutPoint& outpoint, const MaybeEntry& e)
    {
        if (!e) return;
        auto [it, inserted]{cacheCoins.try_emplace(outpoint)};
        ASSERT_TRUE(inserted);
        // A new entry holds a default coin, which is spent, so the SPENT case leaves it alone.
        if (e->value != SPENT) it->second.coin = TestCoin(e->value);
        if (e->flags & DIRTY) {
            CCoinsCacheEntry::SetDirty(*it, m_sentinel);
            ++m_dirty_count;
        }
        if (e->flags & FRESH) CCoinsCacheEntry::SetFresh(*it, m_sentinel);
        cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
    }

    // Looks in the map itself, so unlike GetCoin it does not fetch from the view below or change
    // what is cached.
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
            // An entry is written down because it is DIRTY, so FRESH alone would mark a new coin
            // that nobody writes. A clean entry mirrors an unspent coin below; a spent one has to
            // be DIRTY, or the spend would be lost.
            EXPECT_TRUE(!entry.IsFresh() || entry.IsDirty()) << "FRESH without DIRTY";
            EXPECT_TRUE(entry.IsDirty() || !entry.coin.IsSpent()) << "clean spent entry";
            EXPECT_TRUE(!entry.coin.IsSpent() || entry.coin.DynamicMemoryUsage() == 0);
        }
        size_t linked{0};
        // The list is circular and ends where it began, at the sentinel. Each linked entry is
        // checked to be flagged, so an equal count below means that no flagged entry is missing
        // from the list.
        for (const CoinsCachePair* p{m_sentinel.second.Next()}; p != &m_sentinel; p = p->second.Next()) {
            ++linked;
            EXPECT_EQ(p->second.Next()->second.Prev(), p);
            EXPECT_TRUE(p->second.IsDirty() || p->second.IsFresh());
        }
        EXPECT_EQ(usage, cachedCoinsUsage);
        EXPECT_EQ(dirty, m_dirty_count);
        EXPECT_EQ(flagged, linked);
        // One chunk counts as 262,208 bytes. Map nodes live in the chunks and are not added again;
        // scripts and the bucket array, 8 bytes per bucket, come on top.
        constexpr size_t chunk_usage{262'144 + 16 + 48};
        EXPECT_EQ(DynamicMemoryUsage(), Chunks() * chunk_usage + usage + HeapAllocationUsage(8 * cacheCoins.bucket_count()));
    }
};

const COutPoint OUTPOINT{TestOutPoint(1)};

} // namespace

namespace {

enum class Op {
    ADD,        // AddCoin of value 3 on the child, possible_overwrite false
    ADD_OVER,   // the same with possible_overwrite true
    SPEND,      // SpendCoin on the child (which may fetch from the parent)
    MERGE,      // the child written into the parent, by Flush and again by Sync
    HALF_FLUSH, // a Flush that stops with an error after merging this entry
};

std::string Describe(Op op)
{
    switch (op) {
    case Op::ADD: return "add";
    case Op::ADD_OVER: return "add with overwrite";
    case Op::SPEND: return "spend";
    case Op::MERGE: return "merge";
    case Op::HALF_FLUSH: return "flush failing halfway";
    }
    return "?";
}

const char* const OVERWRITE_ERROR{"Attempted to overwrite an unspent coin (when possible_overwrite is false)"};
const char* const FRESH_ERROR{"FRESH flag misapplied to coin that exists in parent cache"};

// Runs op, returning the logic error's text (empty when none).
std::string Apply(Op op, CacheProbe& child, bool sync)
{
    // Logic errors are expected results here and become text for the table. Other exceptions pass
    // through and fail the test.
    try {
        switch (op) {
        case Op::ADD: child.AddCoin(OUTPOINT, TestCoin(3, 100), false); break;
        case Op::ADD_OVER: child.AddCoin(OUTPOINT, TestCoin(3, 100), true); break;
        case Op::SPEND: child.SpendCoin(OUTPOINT); break;
        case Op::MERGE: sync ? child.Sync() : child.Flush(); break;
        case Op::HALF_FLUSH: child.Flush(); break;
        }
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return {};
}

} // namespace

// Every flag transition of the cache: an entry in a parent cache, an entry in
// a child cache over it, one operation, and what both hold afterwards. The
// memory figures and the DIRTY counts of both caches are checked after each.
TEST(CoinsCache, FlagTransitionsAndAccountingTable)
{
    struct Case {
        MaybeEntry parent;
        MaybeEntry child;
        Op op;
        MaybeEntry parent_after;
        MaybeEntry child_after; // for MERGE: after Flush; Sync keeps an unspent entry, clean
        const char* error;
    };
    const Entry spent_dirty{SPENT, DIRTY}, spent_fresh{SPENT, DIRTY | FRESH};
    // The amount tells which coin survived: 1 was planted in the parent, 2 in the child, and 3
    // comes from AddCoin.
    const Entry clean{1, 0}, dirty{1, DIRTY}, fresh{1, DIRTY | FRESH};
    const Entry child_clean{2, 0}, child_dirty{2, DIRTY}, child_fresh{2, DIRTY | FRESH};
    const Entry added{3, DIRTY}, added_fresh{3, DIRTY | FRESH};
    // Take a parent with 1 DIRTY FRESH and a child with 2 DIRTY: the merge puts coin 2 into the
    // parent, which stays FRESH because the view below it still has no unspent coin, so the parent
    // ends with 2 DIRTY FRESH. In the MERGE rows with FRESH_ERROR the child claims FRESH while the
    // parent holds an unspent coin. Accepting that claim could later drop a spend that the views
    // below need to hear of, so both sides stay unchanged.
    const std::vector<Case> cases{
        // Adding never asks the parent; only an entry the cache does not hold becomes FRESH.
        {ABSENT, ABSENT, Op::ADD, ABSENT, added_fresh, nullptr},
        {clean, ABSENT, Op::ADD, clean, added_fresh, nullptr},
        {ABSENT, ABSENT, Op::ADD_OVER, ABSENT, added, nullptr},
        {ABSENT, spent_dirty, Op::ADD, ABSENT, added, nullptr}, // re-adding a spent coin: may hide the parent's, never FRESH
        {ABSENT, spent_dirty, Op::ADD_OVER, ABSENT, added, nullptr},
        {ABSENT, spent_fresh, Op::ADD, ABSENT, added_fresh, nullptr},
        {ABSENT, spent_fresh, Op::ADD_OVER, ABSENT, added_fresh, nullptr},
        {ABSENT, child_clean, Op::ADD, ABSENT, child_clean, OVERWRITE_ERROR},
        {ABSENT, child_clean, Op::ADD_OVER, ABSENT, added, nullptr},
        {ABSENT, child_dirty, Op::ADD, ABSENT, child_dirty, OVERWRITE_ERROR},
        {ABSENT, child_dirty, Op::ADD_OVER, ABSENT, added, nullptr},
        {ABSENT, child_fresh, Op::ADD, ABSENT, child_fresh, OVERWRITE_ERROR},
        {ABSENT, child_fresh, Op::ADD_OVER, ABSENT, added_fresh, nullptr},
        // Spending: a FRESH entry just goes; anything else leaves a spent DIRTY entry.
        {ABSENT, ABSENT, Op::SPEND, ABSENT, ABSENT, nullptr},
        {spent_dirty, ABSENT, Op::SPEND, spent_dirty, ABSENT, nullptr},
        {clean, ABSENT, Op::SPEND, clean, spent_dirty, nullptr},
        {fresh, ABSENT, Op::SPEND, fresh, spent_dirty, nullptr},
        {ABSENT, spent_dirty, Op::SPEND, ABSENT, spent_dirty, nullptr},
        {ABSENT, spent_fresh, Op::SPEND, ABSENT, ABSENT, nullptr},
        {ABSENT, child_clean, Op::SPEND, ABSENT, spent_dirty, nullptr},
        {ABSENT, child_dirty, Op::SPEND, ABSENT, spent_dirty, nullptr},
        {ABSENT, child_fresh, Op::SPEND, ABSENT, ABSENT, nullptr},
        // Merging a child into its parent.
        {ABSENT, ABSENT, Op::MERGE, ABSENT, ABSENT, nullptr},
        {ABSENT, spent_dirty, Op::MERGE, spent_dirty, ABSENT, nullptr},
        {ABSENT, spent_fresh, Op::MERGE, ABSENT, ABSENT, nullptr}, // created and spent below: nothing recorded
        {ABSENT, child_clean, Op::MERGE, ABSENT, ABSENT, nullptr}, // clean entries are never merged
        {ABSENT, child_dirty, Op::MERGE, child_dirty, ABSENT, nullptr},
        {ABSENT, child_fresh, Op::MERGE, child_fresh, ABSENT, nullptr},
        {spent_dirty, spent_dirty, Op::MERGE, spent_dirty, ABSENT, nullptr},
        {spent_dirty, spent_fresh, Op::MERGE, spent_dirty, ABSENT, nullptr},
        {spent_dirty, child_clean, Op::MERGE, spent_dirty, ABSENT, nullptr},
        {spent_dirty, child_dirty, Op::MERGE, child_dirty, ABSENT, nullptr},
        {spent_dirty, child_fresh, Op::MERGE, child_dirty, ABSENT, nullptr}, // FRESH is never added to an existing entry
        {spent_fresh, spent_dirty, Op::MERGE, ABSENT, ABSENT, nullptr},
        {spent_fresh, spent_fresh, Op::MERGE, ABSENT, ABSENT, nullptr},
        {spent_fresh, child_dirty, Op::MERGE, child_fresh, ABSENT, nullptr},
        {spent_fresh, child_fresh, Op::MERGE, child_fresh, ABSENT, nullptr},
        {clean, spent_dirty, Op::MERGE, spent_dirty, ABSENT, nullptr},
        {clean, spent_fresh, Op::MERGE, clean, spent_fresh, FRESH_ERROR},
        {clean, child_clean, Op::MERGE, clean, ABSENT, nullptr},
        {clean, child_dirty, Op::MERGE, child_dirty, ABSENT, nullptr},
        {clean, child_fresh, Op::MERGE, clean, child_fresh, FRESH_ERROR},
        {dirty, spent_dirty, Op::MERGE, spent_dirty, ABSENT, nullptr},
        {dirty, spent_fresh, Op::MERGE, dirty, spent_fresh, FRESH_ERROR},
        {dirty, child_dirty, Op::MERGE, child_dirty, ABSENT, nullptr},
        {dirty, child_fresh, Op::MERGE, dirty, child_fresh, FRESH_ERROR},
        {fresh, spent_dirty, Op::MERGE, ABSENT, ABSENT, nullptr}, // spent over FRESH: the pair cancels out
        {fresh, spent_fresh, Op::MERGE, fresh, spent_fresh, FRESH_ERROR},
        {fresh, child_dirty, Op::MERGE, child_fresh, ABSENT, nullptr}, // keeps FRESH, takes the new coin
        {fresh, child_fresh, Op::MERGE, fresh, child_fresh, FRESH_ERROR},
        // A flush that stops at a later, offending entry: this one stays merged,
        // and the child keeps its flagged entries and consistent figures.
        {ABSENT, child_dirty, Op::HALF_FLUSH, child_dirty, child_dirty, FRESH_ERROR},
        {ABSENT, child_fresh, Op::HALF_FLUSH, child_fresh, child_fresh, FRESH_ERROR},
        {fresh, spent_dirty, Op::HALF_FLUSH, ABSENT, spent_dirty, FRESH_ERROR},
        {clean, spent_dirty, Op::HALF_FLUSH, spent_dirty, spent_dirty, FRESH_ERROR},
    };
    // The parent gets this coin unspent and the child calls it FRESH, the conflict that makes the
    // flush throw.
    const COutPoint offending{TestOutPoint(77)};
    for (const Case& c : cases) {
        for (const bool sync : {false, true}) {
            if (sync && c.op != Op::MERGE) continue;
            SCOPED_TRACE(Describe(c.op) + (sync ? " (Sync)" : "") + ": parent " + Describe(c.parent) + ", child " + Describe(c.child));
            MapView root;
            // New views for each row, built from the bottom up. Root stays empty, so what the
            // caches hold comes from Put and the operation.
            CacheProbe parent{&root};
            parent.Put(OUTPOINT, c.parent);
            CacheProbe child{&parent};
            child.Put(OUTPOINT, c.child);
            if (c.op == Op::HALF_FLUSH) {
                // Listed after the entry under test, so it is merged second.
                parent.Put(offending, Entry{7, 0});
                child.Put(offending, Entry{8, DIRTY | FRESH});
            }
            // Set before the operation, so a merge has a block to hand down and no question about
            // it reaches root and adds to its reads.
            child.SetBestBlock(uint256::ONE);
            const std::string error{Apply(c.op, child, sync)};
            EXPECT_EQ(error, c.error ? c.error : "");

            MaybeEntry child_expected{c.child_after};
            // Flush leaves the child empty, while Sync keeps an unspent coin without flags. Child
            // 2 DIRTY merged into an absent parent leaves nothing after Flush and a clean 2 after
            // Sync; a spent entry goes in both cases.
            if (sync && !c.error && c.child && c.child->value != SPENT) child_expected = Entry{2, 0};
            EXPECT_EQ(parent.Get(OUTPOINT), c.parent_after) << "parent holds " << Describe(parent.Get(OUTPOINT));
            if (c.op == Op::HALF_FLUSH) {
                // The merged coin has moved to the parent; the flags stay for the caller to see.
                const MaybeEntry left{child.Get(OUTPOINT)};
                ASSERT_EQ(left.has_value(), child_expected.has_value());
                EXPECT_TRUE(!left || left->flags == child_expected->flags);
                EXPECT_EQ(child.GetDirtyCount(), 2U);
            } else {
                EXPECT_EQ(child.Get(OUTPOINT), child_expected) << "child holds " << Describe(child.Get(OUTPOINT));
            }
            if (c.op == Op::MERGE && !c.error) {
                EXPECT_EQ(parent.GetBestBlock(), uint256::ONE);
                EXPECT_EQ(child.GetDirtyCount(), 0U);
            }
            const bool adding{c.op == Op::ADD || c.op == Op::ADD_OVER};
            EXPECT_TRUE(!adding || root.reads == 0) << "adding never asks below";
            parent.CheckAccounting();
            child.CheckAccounting();
        }
    }
}

TEST(CoinsCache, FlushIntoAFailingDatabaseWriteKeepsEveryEntryForTheRetry)
{
    MapView base;
    base.coins.emplace(TestOutPoint(100), TestCoin(100));
    CacheProbe cache{&base};
    // These coins are new to the cache and so DIRTY and FRESH. The spend of coin 100 fetches it
    // from base first and leaves a spent DIRTY entry, the eleventh.
    for (uint32_t i = 0; i < 10; ++i) cache.AddCoin(TestOutPoint(i), TestCoin(i, 60), false);
    ASSERT_TRUE(cache.SpendCoin(TestOutPoint(100)));
    cache.SetBestBlock(uint256::ONE);
    ASSERT_EQ(cache.GetDirtyCount(), 11U);

    base.fail_after = 5;
    EXPECT_THROW(cache.Flush(), std::runtime_error);
    // The cache must not discard what it has handed over: base applied nothing, so a lost entry
    // would be a lost change.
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
    // 1 + 10 - 1: ten coins are written and the spent one is erased.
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
    // Scripts over 10,000 bytes cannot be spent, so 10,000 is the last length that is kept. An
    // empty script can be spent and is cached.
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
    // HaveCoin has pulled the coin in; it equals the copy in base, hence no flags.
    EXPECT_EQ(cache.Get(OUTPOINT), (Entry{5, 0}));
    // The spent entry has to stay, because base still holds the coin: without it the next read
    // would fetch the coin again as unspent.
    EXPECT_TRUE(cache.SpendCoin(OUTPOINT));
    EXPECT_FALSE(cache.HaveCoin(OUTPOINT));
    EXPECT_TRUE(cache.AccessCoinRef(OUTPOINT).IsSpent());
    EXPECT_FALSE(cache.GetCoin(OUTPOINT));
    EXPECT_FALSE(cache.PeekCoin(OUTPOINT));
    // A miss yields a reference to the shared empty coin, so the address is compared, not the
    // content.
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
    // The clean copy can go because base still has it. Coin 6 below exists in the cache alone and
    // is DIRTY, so dropping it would lose it.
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
    // Coin 150 comes from base, so its spend is kept as a DIRTY entry; coin 7 is FRESH and
    // vanishes at once. That leaves 99 unspent entries and one spent.
    ASSERT_TRUE(cache.SpendCoin(TestOutPoint(150)));
    ASSERT_TRUE(cache.SpendCoin(TestOutPoint(7)));
    const uint256 tip{uint256{2}};
    cache.SetBestBlock(tip);

    cache.Sync();
    EXPECT_EQ(cache.GetDirtyCount(), 0U);
    EXPECT_EQ(cache.GetCacheSize(), 99U) << "the spent entries are gone";
    EXPECT_EQ(cache.Get(TestOutPoint(8)), (Entry{8, 0}));
    // 1 + 99 - 1, as coin 7 is not written at all and coin 150 is erased.
    EXPECT_EQ(base.coins.size(), 99U);
    EXPECT_FALSE(base.coins.contains(TestOutPoint(150)));
    EXPECT_EQ(base.best, tip);
    cache.CheckAccounting();

    EXPECT_GT(cache.Chunks(), 0U);
    // Emptying the map returns its nodes to the pool, which keeps its chunks; the second flush
    // rebuilds the pool and releases them.
    cache.Flush(/*reallocate=*/false);
    EXPECT_EQ(cache.GetCacheSize(), 0U);
    EXPECT_GT(cache.Chunks(), 0U) << "chunks stay until the pool is rebuilt";
    cache.Flush(/*reallocate=*/true);
    EXPECT_EQ(cache.Chunks(), 0U);
    // GetBestBlock on base counts as a read, so an unchanged count shows that the cache answered
    // by itself.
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
    // i = 0, 3, ..., 4998 are 1667 coins with 100-byte scripts. Scripts of 20 bytes need no heap
    // memory and add nothing.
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
    // The second call leaves coin 1 in place. Without FRESH, a later spend keeps a spent DIRTY
    // entry for the view below, which may already hold the coin.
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
    // Coin 2 arrives FRESH because tip had no entry for it. The coin that was only read is clean
    // in the overlay, so the flush does not hand it down.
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
    // The entries at 0, 2 and 4 were FRESH, so spending removes them. The probe finds nothing
    // below 5, takes 55 and stops before 6.
    for (uint32_t n = 0; n < 5; n += 2) cache.SpendCoin(COutPoint{txid, n});
    base.coins.emplace(COutPoint{txid, 5}, TestCoin(55));
    base.coins.emplace(COutPoint{txid, 6}, TestCoin(66));
    EXPECT_EQ(AccessUnspentByTxid(cache, txid).out.nValue, 55);

    const Txid other{TestOutPoint(10).hash};
    // This coin sits one past the last index probed: indexes 0 to 111,110 make 111,111 reads, and
    // it must not be found.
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
    // out0 is there but outpoint 3 is not, and one missing input is enough for false.
    EXPECT_FALSE(cache.HaveInputs(tx));
    cache.AddCoin(TestOutPoint(3), TestCoin(1), false);
    EXPECT_TRUE(cache.HaveInputs(tx));
    AddCoins(cache, tx, 13);
    // Outside a coinbase, adding the same outputs again would replace an unspent coin, which is
    // refused.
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
    // An entry made before the base is asked must be removed when the read throws; left behind, it
    // would read as a spent coin.
    EXPECT_EQ(cache.GetCacheSize(), 0U);
    // The same read again still reaches the base rather than a cached "spent".
    EXPECT_THROW(cache.GetCoin(OUTPOINT), std::runtime_error);
    cache.CheckAccounting();
}

TEST(CoinsCacheDeathTest, ErrorCatcherRunsCallbacksLogsAndStops)
{
    // The threadsafe style starts the test again in a new process instead of continuing in a plain
    // fork, which suits code that may run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both callbacks must print in the order they were added, and before the error is logged; the
    // process then has to end, or the death test fails.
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
