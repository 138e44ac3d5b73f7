/*
 * Answers lookups of unspent outputs through a stack of views, keeping changes in memory until
 * they are written down. A cache lookup goes through FetchCoin, which loads a missing coin from
 * the base and stores it without flags; adding and spending then flag entries, which links them
 * into the list headed by m_sentinel. Flush and Sync walk that list with a cursor that the base's
 * BatchWrite advances, and a base that is itself a cache merges entry by entry. The map, the list,
 * m_dirty_count and cachedCoinsUsage describe the same entries, so a change to one must be matched
 * in the others.
 */
#include <coins.h>

#include <consensus/consensus.h>
#include <logging/logging.h>
#include <memusage.h>
#include <script/interpreter.h>
#include <serialize.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

size_t Coin::DynamicMemoryUsage() const
{
    return AllocationUsage(out.scriptPubKey.allocated_memory());
}

const Coin coinEmpty;

// The bound follows from the weight, so the two are initialised in this order.
const size_t MIN_TRANSACTION_OUTPUT_WEIGHT{WITNESS_SCALE_FACTOR * ::GetSerializeSize(CTxOut())};
// Integer division rounds down. An empty output takes 9 bytes, 8 for the amount and 1 for the
// script length, so a scale factor of 4 and a weight limit of 4000000 would give 36 and then
// 111111.
const size_t MAX_OUTPUTS_PER_BLOCK{MAX_BLOCK_WEIGHT / MIN_TRANSACTION_OUTPUT_WEIGHT};

// A node holds the hash-chain link and at most a cached hash beside the pair.
static_assert(sizeof(CoinsCachePair) + 2 * sizeof(void*) <= COINS_POOL_MAX_BLOCK_BYTES, "cache nodes must come from the pool");

namespace {

// Stops at zero where a plain subtraction of unsigned values would wrap to a huge number: a total
// of 3 less 5 becomes 0.
void SubtractFloored(size_t& total, size_t amount) { total -= std::min(total, amount); }

} // namespace

std::optional<Coin> CCoinsView::GetCoin(const COutPoint&) const { return std::nullopt; }
// Goes through the virtual GetCoin, as HaveCoin does, so a view that overrides only GetCoin
// answers all three consistently.
std::optional<Coin> CCoinsView::PeekCoin(const COutPoint& outpoint) const { return GetCoin(outpoint); }
bool CCoinsView::HaveCoin(const COutPoint& outpoint) const { return GetCoin(outpoint).has_value(); }
uint256 CCoinsView::GetBestBlock() const { return uint256(); }
std::vector<uint256> CCoinsView::GetFlushHeads() const { return {}; }

void CCoinsView::BatchWrite(CoinsViewCacheCursor& cursor, const uint256&)
{
    // The entries are discarded, but the walk is still needed: advancing the cursor settles the
    // child's DIRTY count and flags, and Sync throws if flagged entries remain.
    for (auto it{cursor.Begin()}; it != cursor.End(); it = cursor.NextAndMaybeErase(*it)) {
    }
}

std::unique_ptr<CCoinsViewCursor> CCoinsView::Cursor() const { return nullptr; }
size_t CCoinsView::EstimateDiskSize() const { return 0; }

std::optional<Coin> CCoinsViewBacked::GetCoin(const COutPoint& outpoint) const { return base->GetCoin(outpoint); }
std::optional<Coin> CCoinsViewBacked::PeekCoin(const COutPoint& outpoint) const { return base->PeekCoin(outpoint); }
bool CCoinsViewBacked::HaveCoin(const COutPoint& outpoint) const { return base->HaveCoin(outpoint); }
uint256 CCoinsViewBacked::GetBestBlock() const { return base->GetBestBlock(); }
std::vector<uint256> CCoinsViewBacked::GetFlushHeads() const { return base->GetFlushHeads(); }
void CCoinsViewBacked::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) { base->BatchWrite(cursor, hashBlock); }
std::unique_ptr<CCoinsViewCursor> CCoinsViewBacked::Cursor() const { return base->Cursor(); }
size_t CCoinsViewBacked::EstimateDiskSize() const { return base->EstimateDiskSize(); }

CoinsCachePair* CoinsViewCacheCursor::NextAndMaybeErase(CoinsCachePair& current) noexcept
{
    // Read the link first, because erasing the entry destroys it and SetClean nulls its pointers.
    CoinsCachePair* next{current.second.Next()};
    if (current.second.IsDirty() && m_dirty_count > 0) --m_dirty_count;
    if (!m_will_erase) {
        if (current.second.coin.IsSpent()) {
            // A spent coin holds no heap bytes, so the erase needs no change to cachedCoinsUsage,
            // which the cursor cannot reach. The entry's destructor unlinks it from the list.
            Assert(current.second.coin.DynamicMemoryUsage() == 0);
            m_map.erase(current.first);
        } else {
            current.second.SetClean();
        }
    }
    return next;
}

// Member order matters here: the pool is declared before the map that allocates from it. The
// sentinel also precedes the map, so on destruction the entries can still unlink themselves from a
// live list head.
CCoinsViewCache::CCoinsViewCache(CCoinsView* base_in)
    : CCoinsViewBacked(base_in),
      m_cache_coins_memory_resource{std::make_unique<CCoinsMapMemoryResource>()},
      cacheCoins{MakeMap()}
{
    m_sentinel.second.SelfRef(m_sentinel);
}

CCoinsMap CCoinsViewCache::MakeMap() const
{
    // Every map gets its own random salt.
    return CCoinsMap{0, OutPointMapHasher{}, std::equal_to<COutPoint>{}, CCoinsMap::allocator_type{m_cache_coins_memory_resource.get()}};
}

size_t CCoinsViewCache::DynamicMemoryUsage() const
{
    return memusage::DynamicUsage(cacheCoins) + cachedCoinsUsage;
}

std::optional<Coin> CCoinsViewCache::LoadCoinFromBase(const COutPoint& outpoint) const
{
    return base->GetCoin(outpoint);
}

CCoinsMap::iterator CCoinsViewCache::FetchCoin(const COutPoint& outpoint) const
{
    // One lookup serves both the hit and the miss, since the placeholder is filled in place. A hit
    // may be an entry that was spent here, so callers must test IsSpent as well as end().
    const auto [ret, inserted]{cacheCoins.try_emplace(outpoint)};
    if (!inserted) return ret;
    std::optional<Coin> coin;
    try {
        coin = LoadCoinFromBase(outpoint);
    } catch (...) {
        // A failed read must not leave a spent placeholder that hides the coin later.
        cacheCoins.erase(ret);
        throw;
    }
    if (!coin) {
        cacheCoins.erase(ret);
        return cacheCoins.end();
    }
    ret->second.coin = std::move(*coin);
    // The loaded entry gets no flag because it equals the base's coin. It stays off the list, and
    // Uncache may drop it.
    cachedCoinsUsage += ret->second.coin.DynamicMemoryUsage();
    Assert(!ret->second.coin.IsSpent());
    return ret;
}

std::optional<Coin> CCoinsViewCache::GetCoin(const COutPoint& outpoint) const
{
    const auto it{FetchCoin(outpoint)};
    if (it != cacheCoins.end() && !it->second.coin.IsSpent()) return it->second.coin;
    return std::nullopt;
}

std::optional<Coin> CCoinsViewCache::PeekCoin(const COutPoint& outpoint) const
{
    const auto it{cacheCoins.find(outpoint)};
    if (it == cacheCoins.end()) return base->PeekCoin(outpoint);
    // A spent entry here overrides the base, which may still hold the coin as unspent until the
    // next write-down.
    if (it->second.coin.IsSpent()) return std::nullopt;
    return it->second.coin;
}

bool CCoinsViewCache::HaveCoin(const COutPoint& outpoint) const
{
    const auto it{FetchCoin(outpoint)};
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

bool CCoinsViewCache::HaveCoinInCache(const COutPoint& outpoint) const
{
    const auto it{cacheCoins.find(outpoint)};
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

const Coin& CCoinsViewCache::AccessCoinRef(const COutPoint& outpoint) const
{
    const auto it{FetchCoin(outpoint)};
    return it == cacheCoins.end() ? coinEmpty : it->second.coin;
}

void CCoinsViewCache::AddCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite)
{
    Assert(!coin.IsSpent());
    // Returns before the map is touched, so an entry already cached at this outpoint stays as it
    // was.
    if (coin.out.scriptPubKey.IsUnspendable()) return;
    const auto [it, inserted]{cacheCoins.try_emplace(outpoint)};
    // FRESH lets a later spend erase the entry outright. If the base holds the coin and it was
    // spent and added again here, FRESH would make the next spend vanish, and the base would keep
    // the coin as unspent.
    bool fresh{false};
    if (!possible_overwrite) {
        if (!it->second.coin.IsSpent()) {
            throw std::logic_error("Attempted to overwrite an unspent coin (when possible_overwrite is false)");
        }
        // A DIRTY spent entry may hide an unspent coin of the base.
        fresh = !it->second.IsDirty();
    }
    // Take the old coin out of both totals before it is replaced. For a DIRTY entry a count of 5
    // drops to 4 and returns to 5 below, so rewriting it is not counted twice.
    if (!inserted) {
        if (it->second.IsDirty()) SubtractFloored(m_dirty_count, 1);
        SubtractFloored(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
    }
    it->second.coin = std::move(coin);
    CCoinsCacheEntry::SetDirty(*it, m_sentinel);
    ++m_dirty_count;
    if (fresh) CCoinsCacheEntry::SetFresh(*it, m_sentinel);
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
}

void CCoinsViewCache::EmplaceDirtyCoin(COutPoint&& outpoint, Coin&& coin)
{
    // When the key exists, try_emplace leaves both arguments unmoved, so the caller still owns the
    // coin.
    const auto [it, inserted]{cacheCoins.try_emplace(std::move(outpoint), std::move(coin))};
    if (!inserted) return;
    CCoinsCacheEntry::SetDirty(*it, m_sentinel);
    ++m_dirty_count;
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
}

bool CCoinsViewCache::SpendCoin(const COutPoint& outpoint, Coin* moveout)
{
    const auto it{FetchCoin(outpoint)};
    if (it == cacheCoins.end()) return false;
    if (it->second.IsDirty()) SubtractFloored(m_dirty_count, 1);
    // Must precede the move, after which the coin no longer reports the size that was added for
    // it.
    SubtractFloored(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
    if (moveout) *moveout = std::move(it->second.coin);
    // With a FRESH entry the base has nothing to delete, so the entry can go. Otherwise a spent
    // DIRTY entry must remain to carry the deletion down and to hide the base's coin meanwhile.
    if (it->second.IsFresh()) {
        cacheCoins.erase(it);
    } else {
        CCoinsCacheEntry::SetDirty(*it, m_sentinel);
        ++m_dirty_count;
        // Needed even after the move, since a moved-from coin keeps its amount and would not read
        // as spent.
        it->second.coin.Clear();
    }
    return true;
}

void CCoinsViewCache::Uncache(const COutPoint& outpoint)
{
    const auto it{cacheCoins.find(outpoint)};
    // A DIRTY entry is a change the base has not received, so dropping it would lose that change.
    if (it == cacheCoins.end() || it->second.IsDirty()) return;
    SubtractFloored(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
    cacheCoins.erase(it);
}

uint256 CCoinsViewCache::GetBestBlock() const
{
    // Null means not asked yet. The answer is kept, so later changes of the base's best block are
    // not seen here until Reset.
    if (hashBlock.IsNull()) hashBlock = base->GetBestBlock();
    return hashBlock;
}

void CCoinsViewCache::SetBestBlock(const uint256& hashBlockIn) { hashBlock = hashBlockIn; }

// Merges one DIRTY entry of a child into this cache, which is the child's base. The outcome
// depends on whether an entry exists here and on the FRESH flags of both sides. For example, a
// coin added here as FRESH and then spent in the child is erased, and the view below hears of
// neither step.
void CCoinsViewCache::MergeEntry(CoinsCachePair& child, const CoinsViewCacheCursor& cursor)
{
    const auto take_coin{[&](Coin& target) {
        if (cursor.WillErase(child)) {
            target = std::move(child.second.coin);
        } else {
            target = child.second.coin;
        }
    }};
    const auto [it, inserted]{cacheCoins.try_emplace(child.first)};
    CCoinsCacheEntry& entry{it->second};
    if (inserted) {
        if (child.second.IsFresh() && child.second.coin.IsSpent()) {
            // Created and spent below us: the base never needs to hear of it.
            cacheCoins.erase(it);
            return;
        }
        Assert(entry.coin.DynamicMemoryUsage() == 0);
        take_coin(entry.coin);
        cachedCoinsUsage += entry.coin.DynamicMemoryUsage();
        CCoinsCacheEntry::SetDirty(*it, m_sentinel);
        ++m_dirty_count;
        // FRESH can be passed on because this cache had no entry of its own: the child's claim
        // that no unspent coin exists here then holds for the base too.
        if (child.second.IsFresh()) CCoinsCacheEntry::SetFresh(*it, m_sentinel);
        return;
    }
    // A child's FRESH entry may meet a spent one here, but not an unspent one: the child could
    // have dropped a spend of that coin without reporting it.
    if (child.second.IsFresh() && !entry.coin.IsSpent()) {
        throw std::logic_error("FRESH flag misapplied to coin that exists in parent cache");
    }
    if (entry.IsFresh() && child.second.coin.IsSpent()) {
        // Our base does not hold it either, so the pair cancels out.
        if (entry.IsDirty()) SubtractFloored(m_dirty_count, 1);
        SubtractFloored(cachedCoinsUsage, entry.coin.DynamicMemoryUsage());
        cacheCoins.erase(it);
        return;
    }
    // The child's FRESH flag is not copied on this path, because a spent entry here may still
    // stand for an unspent coin in the base.
    SubtractFloored(cachedCoinsUsage, entry.coin.DynamicMemoryUsage());
    take_coin(entry.coin);
    cachedCoinsUsage += entry.coin.DynamicMemoryUsage();
    if (!entry.IsDirty()) {
        CCoinsCacheEntry::SetDirty(*it, m_sentinel);
        ++m_dirty_count;
    }
}

void CCoinsViewCache::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlockIn)
{
    for (auto it{cursor.Begin()}; it != cursor.End(); it = cursor.NextAndMaybeErase(*it)) {
        if (it->second.IsDirty()) MergeEntry(*it, cursor);
    }
    // Set last, so that an exception during the merge leaves the old best block in place.
    hashBlock = hashBlockIn;
}

CoinsViewCacheCursor CCoinsViewCache::MakeCursor(bool will_erase) noexcept
{
    // The cursor holds references to the count, the list head and the map, so the receiver's walk
    // changes this cache directly.
    return CoinsViewCacheCursor{m_dirty_count, m_sentinel, cacheCoins, will_erase};
}

void CCoinsViewCache::BatchWriteToBase(bool will_erase)
{
    CoinsViewCacheCursor cursor{MakeCursor(will_erase)};
    try {
        base->BatchWrite(cursor, hashBlock);
    } catch (...) {
        // The cursor lowered the count for entries that are still flagged, and
        // a parent cache may have taken coins already: count both again.
        m_dirty_count = 0;
        for (auto it{m_sentinel.second.Next()}; it != &m_sentinel; it = it->second.Next()) {
            if (it->second.IsDirty()) ++m_dirty_count;
        }
        cachedCoinsUsage = 0;
        for (const auto& [outpoint, entry] : cacheCoins) cachedCoinsUsage += entry.coin.DynamicMemoryUsage();
        throw;
    }
}

void CCoinsViewCache::Flush(bool reallocate)
{
    BatchWriteToBase(/*will_erase=*/true);
    // Not reached when the base throws, so unwritten entries survive. Destroying the entries also
    // unlinks them and leaves the list empty.
    cacheCoins.clear();
    if (reallocate) {
        Assert(cacheCoins.size() == 0);
        // A new pool gives every chunk of the old one back to the system.
        auto resource{std::make_unique<CCoinsMapMemoryResource>()};
        // The map must be destroyed while its pool still exists. After the swap the local pointer
        // owns the old pool and frees it at the end of this block.
        std::destroy_at(&cacheCoins);
        m_cache_coins_memory_resource.swap(resource);
        std::construct_at(&cacheCoins, MakeMap());
    }
    // The DIRTY count has no reset here, as the cursor lowered it for each DIRTY entry the base
    // walked past.
    cachedCoinsUsage = 0;
}

void CCoinsViewCache::Sync()
{
    BatchWriteToBase(/*will_erase=*/false);
    // The non-erasing cursor removes or cleans each entry it passes, so a list that is not empty
    // means the base stopped before the end.
    if (m_sentinel.second.Next() != &m_sentinel) {
        throw std::logic_error("Not all unspent flagged entries were cleared");
    }
}

void CCoinsViewCache::Reset() noexcept
{
    cacheCoins.clear();
    cachedCoinsUsage = 0;
    m_dirty_count = 0;
    // A null hash makes the next GetBestBlock ask the base again.
    SetBestBlock(uint256());
}

unsigned int CCoinsViewCache::GetCacheSize() const { return static_cast<unsigned int>(cacheCoins.size()); }

bool CCoinsViewCache::HaveInputs(const CTransaction& tx) const
{
    if (tx.IsCoinBase()) return true;
    // Stops at the first missing input. Coins found on the way stay cached for the spends that may
    // follow.
    return std::ranges::all_of(tx.vin, [&](const CTxIn& in) { return HaveCoin(in.prevout); });
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewCache::Cursor() const
{
    throw std::logic_error("CCoinsViewCache cursor iteration not supported.");
}

std::optional<Coin> CoinsViewOverlay::LoadCoinFromBase(const COutPoint& outpoint) const
{
    return base->PeekCoin(outpoint);
}

void AddCoins(CCoinsViewCache& cache, const CTransaction& tx, int nHeight, bool check_for_overwrite)
{
    const bool coinbase{tx.IsCoinBase()};
    const Txid& txid{tx.GetHash()};
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const COutPoint outpoint{txid, i};
        // A false value allows AddCoin to mark the coin FRESH, which is why a lookup can pay off.
        // A coinbase added without the check is passed as a possible overwrite and is never newly
        // marked FRESH.
        const bool overwrite{check_for_overwrite ? cache.HaveCoin(outpoint) : coinbase};
        cache.AddCoin(outpoint, Coin{tx.vout[i], static_cast<uint32_t>(nHeight), coinbase}, overwrite);
    }
}

const Coin& AccessUnspentByTxid(const CCoinsViewCache& cache, const Txid& txid)
{
    // A missing index cannot end the search, because spent outputs look the same as absent ones:
    // with outputs 0 and 1 spent, output 2 must still be found. A txid with no unspent output
    // costs the full range of probes.
    for (uint32_t n = 0; n < MAX_OUTPUTS_PER_BLOCK; ++n) {
        const Coin& coin{cache.AccessCoinRef(COutPoint{txid, n})};
        if (!coin.IsSpent()) return coin;
    }
    return coinEmpty;
}

namespace {

// A read error below a cache cannot be recovered from safely: the cache would
// take the missing coin for a spent one.
template <typename F>
auto ExecuteBackedWrapper(F func, const std::vector<std::function<void()>>& err_callbacks)
{
    // Only std::runtime_error counts as a read error. Other exceptions, such as the
    // std::logic_error thrown by the caches, pass through to the caller.
    try {
        return func();
    } catch (const std::runtime_error& e) {
        for (const auto& f : err_callbacks) f();
        LogError("Error reading from database: %s\n", e.what());
        std::abort();
    }
}

} // namespace

std::optional<Coin> CCoinsViewErrorCatcher::GetCoin(const COutPoint& outpoint) const
{
    // The qualified name calls the forwarding version directly, since a virtual call would come
    // back to this override. Only the three coin lookups are wrapped; other calls, BatchWrite
    // among them, forward their exceptions unchanged.
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::GetCoin(outpoint); }, m_err_callbacks);
}

std::optional<Coin> CCoinsViewErrorCatcher::PeekCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::PeekCoin(outpoint); }, m_err_callbacks);
}

bool CCoinsViewErrorCatcher::HaveCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::HaveCoin(outpoint); }, m_err_callbacks);
}
