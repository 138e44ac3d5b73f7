#include <wallet/scriptpubkeyman.h>

#include <common/system.h>
#include <hash.h>
#include <script/script_template.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <wallet/walletconstants.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace wallet {

void ThrowPartlyDecryptableKeys()
{
    LogWarning("The wallet is probably corrupted: Some keys decrypt but not all.");
    throw std::runtime_error("Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
}

namespace {

//! The IV source of a key encrypted under the master key.
uint256 PubKeyDoubleHash(const CPubKey& pubkey)
{
    HashWriter hasher;
    hasher.write(std::as_bytes(std::span{pubkey.data(), pubkey.size()}));
    return hasher.GetHash();
}

bilingual_str KeypoolRanOutError() { return TranslateToBilingual("Error: Keypool ran out, please call keypoolrefill first"); }

} // namespace

util::Result<AddressDestination> ScriptPubKeyMan::GetNewDestination(OutputType)
{
    return util::Error{BilingualFromString("Not supported")};
}

util::Result<AddressDestination> ScriptPubKeyMan::ReserveDestination(OutputType, bool, int64_t&)
{
    return util::Error{BilingualFromString("Not supported")};
}

DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, const WalletDescriptor& descriptor,
                                                     int64_t lookahead)
    : ScriptPubKeyMan{storage}, m_lookahead{lookahead}, m_wallet_descriptor{descriptor}
{
}

DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, int64_t lookahead)
    : ScriptPubKeyMan{storage}, m_lookahead{lookahead}
{
}

// ---- Queries ----

bool DescriptorScriptPubKeyMan::IsMine(const CScript& script) const
{
    MutexLockScope lock{cs_desc_man};
    return m_script_indexes.contains(script);
}

void DescriptorScriptPubKeyMan::AreMine(std::span<const CScript* const> scripts, std::span<uint8_t> mine) const
{
    MutexLockScope lock{cs_desc_man};
    for (size_t i = 0; i < scripts.size(); ++i) mine[i] = m_script_indexes.contains(*scripts[i]);
}

bool DescriptorScriptPubKeyMan::CanProvideFor(const CScript& script, SignatureData&) { return IsMine(script); }

ScriptSet DescriptorScriptPubKeyMan::AllScriptPubKeys() const { return ScriptPubKeysFrom(0); }

ScriptSet DescriptorScriptPubKeyMan::ScriptPubKeysFrom(int32_t min_index) const
{
    MutexLockScope lock{cs_desc_man};
    ScriptSet scripts;
    scripts.reserve(m_script_indexes.size());
    for (const auto& [script, index] : m_script_indexes) {
        if (index >= min_index) scripts.insert(script);
    }
    return scripts;
}

int32_t DescriptorScriptPubKeyMan::CachedRangeEnd() const { return m_max_cached_index + 1; }

uint32_t DescriptorScriptPubKeyMan::KeypoolRemaining() const
{
    MutexLockScope lock{cs_desc_man};
    return static_cast<uint32_t>(m_wallet_descriptor.range_end - m_wallet_descriptor.next_index);
}

int64_t DescriptorScriptPubKeyMan::FirstKeyTime() const
{
    MutexLockScope lock{cs_desc_man};
    return static_cast<int64_t>(m_wallet_descriptor.created_at);
}

bool DescriptorScriptPubKeyMan::IsHDCapable() const
{
    MutexLockScope lock{cs_desc_man};
    return m_wallet_descriptor.descriptor && m_wallet_descriptor.descriptor->HasRangedKeys();
}

bool DescriptorScriptPubKeyMan::CanHandOutAddresses(bool) const
{
    MutexLockScope lock{cs_desc_man};
    const auto& desc{m_wallet_descriptor.descriptor};
    return desc && desc->ProducesSingleScriptType() && desc->HasRangedKeys() &&
           (HasPrivateKeys() || m_wallet_descriptor.next_index < m_wallet_descriptor.range_end);
}

bool DescriptorScriptPubKeyMan::HasPrivateKeys() const
{
    MutexLockScope lock{cs_desc_man};
    return !m_plain_keys.empty() || !m_encrypted_keys.empty();
}

bool DescriptorScriptPubKeyMan::HasEncryptedKeys() const
{
    MutexLockScope lock{cs_desc_man};
    return !m_encrypted_keys.empty();
}

bool DescriptorScriptPubKeyMan::HoldsPrivateKey(const CKeyID& key_id) const
{
    return m_plain_keys.contains(key_id) || m_encrypted_keys.contains(key_id);
}

uint256 DescriptorScriptPubKeyMan::ManagerId() const
{
    MutexLockScope lock{cs_desc_man};
    return m_wallet_descriptor.descriptor_id;
}

WalletDescriptor DescriptorScriptPubKeyMan::CopyWalletDescriptor() const { return m_wallet_descriptor; }

// ---- Loading ----

bool DescriptorScriptPubKeyMan::LoadPlainKey(const CKeyID& key_id, const CKey& key)
{
    MutexLockScope lock{cs_desc_man};
    m_plain_keys[key_id] = key;
    return true;
}

bool DescriptorScriptPubKeyMan::LoadEncryptedKey(const CKeyID& key_id, const CPubKey& pubkey,
                                                 const std::vector<unsigned char>& crypted_secret)
{
    MutexLockScope lock{cs_desc_man};
    if (!m_plain_keys.empty()) return false;
    m_encrypted_keys[key_id] = {pubkey, crypted_secret};
    return true;
}

void DescriptorScriptPubKeyMan::RecordExpansion(int32_t index, const std::vector<CScript>& scripts,
                                                const FlatSigningProvider& out, OrderedScriptSet& new_scripts)
{
    for (const CScript& script : scripts) {
        new_scripts.insert(script);
        m_script_indexes[script] = index;
    }
    for (const auto& [key_id, pubkey] : out.pubkeys) m_pubkey_indexes.emplace(pubkey, index);
}

namespace {

//! Indexes per thread below which another thread costs more than it saves.
constexpr size_t MIN_INDEXES_PER_THREAD{64};
constexpr size_t MAX_EXPANSION_THREADS{8};
//! Indexes a worker takes at a time across all ranges: small enough that
//! the last ranges finish together, large enough that taking one is rare.
constexpr size_t AHEAD_CHUNK{48};
constexpr size_t MAX_AHEAD_THREADS{32};
//! Indexes a load expands and records at a time when it expands a range
//! alone, and that recording takes between looks at whether to stop.
constexpr size_t LOAD_STEP{4096};
//! Keys a top-up derives between looks at whether to stop: an index of a
//! descriptor with many keys costs as much as hundreds of a single key's.
constexpr size_t TOP_UP_STEP_KEYS{256};
//! How often a load waiting for the workers looks at whether to stop.
constexpr auto STOP_POLL{std::chrono::milliseconds{50}};
//! What an index of a range of one key and one script holds at the peak of
//! its wallet's load: its script and key entries, the wallet's owner entry,
//! and the expansion and table growth of the load on top. A node holds
//! about 400 bytes per index of a loaded pkh, sh, wpkh or tr range at rest
//! and about 480 at the peak of the load; rounded up, so that a wallet the
//! bound admits can load. The bound counts in indexes of this size.
constexpr uint64_t LOADED_INDEX_PEAK_BYTES{512};
//! What each further key of an index adds at that peak: its entry in the
//! key table and its expanded public key. A node's peak over the load of
//! one range (VmHWM) was 4.1 to 4.4 KB an index of a 20-key
//! wsh(sortedmulti) range and 19.7 to 26.5 KB of a 100-key tr(K, multi_a)
//! one, the smaller ranges the most; rounded up.
constexpr uint64_t KEY_PEAK_BYTES{288};
//! What each further script of an index adds at that peak: a combo() index
//! of four scripts held 1.2 to 1.4 KB.
constexpr uint64_t SCRIPT_PEAK_BYTES{384};
//! The most indexes queued ahead at once, counted as the bound counts
//! them: each holds its expansion until its range is recorded. Larger
//! ranges load step by step.
constexpr uint64_t MAX_AHEAD_INDEXES{uint64_t{1} << 20};

//! Expands index pos into e: its scripts and public keys.
void ExpandIndex(const Descriptor& desc, const DescriptorCache& cache, int32_t pos, CachedExpansion& e)
{
    FlatSigningProvider out;
    e.ok = desc.ExpandUsingCache(pos, cache, e.scripts, out);
    e.pubkeys.reserve(out.pubkeys.size());
    for (const auto& [key_id, pubkey] : out.pubkeys) e.pubkeys.push_back(pubkey);
}

//! Expands indexes begin .. begin + slots.size() from the cache alone. Each
//! index costs public-key tweaks, and a wallet holds thousands of indexes,
//! so the work is spread over the cores; the results stay in index order.
void ExpandRangeFromCache(const Descriptor& desc, const DescriptorCache& cache, int32_t begin,
                          std::vector<CachedExpansion>& slots)
{
    if (slots.empty()) return;
    const auto expand{[&](size_t from, size_t to) {
        const PublicDerivationRun run{static_cast<uint32_t>(begin) + static_cast<uint32_t>(to)};
        for (size_t j = from; j < to; ++j) ExpandIndex(desc, cache, begin + static_cast<int32_t>(j), slots[j]);
    }};
    // The first index runs alone: it fills a musig() aggregate key, which
    // the other threads then only read.
    expand(0, 1);
    if (!slots[0].ok) return; // the load fails at this index anyway
    const size_t rest{slots.size() - 1};
    const size_t cores{std::max<size_t>(1, std::thread::hardware_concurrency())};
    const size_t threads{std::min({cores, MAX_EXPANSION_THREADS, rest / MIN_INDEXES_PER_THREAD})};
    if (threads <= 1) {
        expand(1, slots.size());
        return;
    }
    const size_t chunk{(rest + threads - 1) / threads};
    std::vector<std::thread> workers;
    std::vector<std::exception_ptr> failures(threads);
    for (size_t t = 1; t < threads; ++t) {
        const size_t from{std::min(slots.size(), 1 + t * chunk)};
        const size_t to{std::min(slots.size(), from + chunk)};
        const auto work{[&, from, to, t] {
            try {
                expand(from, to);
            } catch (...) {
                failures[t] = std::current_exception();
            }
        }};
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            work(); // no thread to be had: this one does the share
        }
    }
    try {
        expand(1, std::min(slots.size(), 1 + chunk));
    } catch (...) {
        failures[0] = std::current_exception();
    }
    for (std::thread& worker : workers) worker.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

//! Makes the wallet's owner entry for script, so that the wallet only links
//! it: a node can be made only by a map of the wallet map's type, and
//! scratch holds it only for the moment.
ScriptOwnerMap::node_type OwnerEntry(ScriptOwnerMap& scratch, CScript&& script)
{
    std::vector<ScriptPubKeyMan*> owners;
    owners.reserve(1);
    return scratch.extract(scratch.emplace(std::move(script), std::move(owners)).first);
}

//! Records expansions, index begin on, into into: each index whole or not
//! at all, stopping at the first that cannot be recorded, or, when stop
//! answers true, marked interrupted. Frees each expansion as it goes: a
//! large range would otherwise hold them all.
void RecordExpansions(int32_t begin, std::vector<CachedExpansion>& expansions, RecordedExpansions& into,
                      const std::function<bool()>& stop)
{
    ScriptOwnerMap scratch;
    // Grown by doubling: a range recorded step by step comes here often.
    const size_t needed{into.owner_nodes.size() + expansions.size()};
    if (into.owner_nodes.capacity() < needed) into.owner_nodes.reserve(std::max(needed, 2 * into.owner_nodes.capacity()));
    for (size_t j = 0; j < expansions.size(); ++j) {
        if (j % LOAD_STEP == 0 && stop && stop()) {
            into.interrupted = true;
            return;
        }
        const int32_t i{begin + static_cast<int32_t>(j)};
        CachedExpansion& e{expansions[j]};
        if (!e.ok) {
            into.fault = "Error: Unable to expand wallet descriptor from cache";
            return;
        }
        for (const CScript& script : e.scripts) {
            if (const auto it{into.script_indexes.find(script)}; it != into.script_indexes.end()) {
                into.fault = strprintf("Error: Already loaded script at index %d as being at index %d", i, it->second);
                return;
            }
        }
        for (CScript& script : e.scripts) {
            // Only a script the index repeats is there already (any earlier
            // one failed above): one owner entry per script.
            if (into.script_indexes.try_emplace(script, i).second) {
                into.owner_nodes.push_back(OwnerEntry(scratch, std::move(script)));
            }
        }
        for (const CPubKey& pubkey : e.pubkeys) into.pubkey_indexes.emplace(pubkey, i);
        ++into.count;
        e = CachedExpansion{};
    }
}

} // namespace

struct CachedRangeExpansions::Range {
    uint256 id;
    WalletDescriptor desc;
    size_t count{0};
    std::vector<CachedExpansion> slots;
    //! Its manager expands it itself: workers skip its parts.
    std::atomic<bool> dropped{false};
    //! Dropped and freed; guarded by m_mutex.
    bool freed{false};
    //! A failure per chunk, the first index's first; read once chunks_left is 0.
    std::vector<std::exception_ptr> failures;
    size_t chunks_left{0}; // guarded by m_mutex
    //! Set once recorded is complete; guarded by m_mutex.
    bool done{false};
    //! Written only by the thread that ran the range's last part.
    RecordedExpansions recorded;
    bool taken{false};
};

namespace {

std::atomic<uint64_t> g_held_range_indexes{0};
//! The figure SetRangeMemoryForTests gave; 0 for none.
std::atomic<uint64_t> g_test_memory{0};

} // namespace

uint64_t RangeIndexWeight(const Descriptor& desc)
{
    const uint64_t keys{std::max<uint64_t>(1, desc.TotalKeyCount())};
    // Only combo() gives more than one script an index.
    const uint64_t scripts{desc.OutputTypeOf() ? 1u : 4u};
    const uint64_t bytes{LOADED_INDEX_PEAK_BYTES + (keys - 1) * KEY_PEAK_BYTES + (scripts - 1) * SCRIPT_PEAK_BYTES};
    return (bytes + LOADED_INDEX_PEAK_BYTES - 1) / LOADED_INDEX_PEAK_BYTES;
}

uint64_t RangeWeight(const Descriptor& desc, uint64_t indexes) { return indexes * RangeIndexWeight(desc); }

uint64_t MaxRangeIndexes(std::optional<uint64_t> total_memory)
{
    return total_memory ? *total_memory / LOADED_INDEX_PEAK_BYTES : uint64_t{std::numeric_limits<int32_t>::max()};
}

uint64_t MaxRangeIndexes()
{
    if (const uint64_t test_memory{g_test_memory.load()}) return MaxRangeIndexes(test_memory);
    static const uint64_t max{MaxRangeIndexes(GetTotalSystemMemory())};
    return max;
}

void SetRangeMemoryForTests(std::optional<uint64_t> total_memory) { g_test_memory = total_memory.value_or(0); }

uint64_t HeldRangeIndexes() { return g_held_range_indexes.load(); }

bool TakeRangeIndexes(uint64_t count)
{
    const uint64_t max{MaxRangeIndexes()};
    uint64_t held{g_held_range_indexes.load()};
    do {
        if (held > max || count > max - held) return false;
    } while (!g_held_range_indexes.compare_exchange_weak(held, held + count));
    return true;
}

void ReturnRangeIndexes(uint64_t count) { g_held_range_indexes -= count; }

std::string RangeMemoryText(uint64_t wanted)
{
    return strprintf("the ranges of the loaded wallets would hold %u indexes' worth of keys, more than the %u that this "
                     "machine's memory can hold",
                     HeldRangeIndexes() + wanted, MaxRangeIndexes());
}

std::string KeyPoolRefusalText(int64_t lookahead, const std::string& refusal)
{
    return strprintf("Error: The key pool of %d addresses (-keypool) cannot be made: %s", lookahead, refusal);
}

bool HeldIndexes::Resize(uint64_t count)
{
    if (count > m_count && !TakeRangeIndexes(count - m_count)) return false;
    if (count < m_count) ReturnRangeIndexes(m_count - count);
    m_count = count;
    return true;
}

void HeldIndexes::Give(uint64_t count, HeldIndexes& into)
{
    count = std::min(count, m_count);
    m_count -= count;
    into.m_count += count;
}

void IndexReserve::Draw(uint64_t count, HeldIndexes& into)
{
    std::lock_guard lock{m_mutex};
    m_held.Give(count, into);
}

CallIndexBudget::CallIndexBudget(IndexReserve& reserve, uint64_t count) : m_reserve{reserve}
{
    std::lock_guard lock{reserve.m_mutex};
    const uint64_t lacking{count > reserve.m_held.Count() ? count - reserve.m_held.Count() : 0};
    if (!reserve.m_held.Resize(reserve.m_held.Count() + lacking)) return;
    m_added = lacking;
    m_taken = true;
}

CallIndexBudget::~CallIndexBudget()
{
    std::lock_guard lock{m_reserve.m_mutex};
    m_reserve.m_held.Resize(m_reserve.m_held.Count() - std::min(m_added, m_reserve.m_held.Count()));
}

CachedRangeExpansions::CachedRangeExpansions(std::function<bool()> stop_requested)
    : m_stop_requested{std::move(stop_requested)}
{
}

bool CachedRangeExpansions::Stopping()
{
    if (m_stop) return true;
    if (!m_stop_requested || !m_stop_requested()) return false;
    m_stop = true;
    return true;
}

CachedRangeExpansions::~CachedRangeExpansions()
{
    m_stop = true;
    for (std::thread& worker : m_workers) worker.join();
}

void CachedRangeExpansions::Add(const uint256& id, WalletDescriptor desc)
{
    const int64_t count{std::max<int64_t>(0, int64_t{desc.range_end} - desc.range_begin)};
    // Each queued index holds its expansion, of all its keys, until its
    // range is recorded.
    const uint64_t weight{RangeWeight(*desc.descriptor, static_cast<uint64_t>(count))};
    if (weight > MAX_AHEAD_INDEXES - m_queued_weight) return;
    m_queued_weight += weight;
    auto range{std::make_unique<Range>()};
    range->id = id;
    range->count = static_cast<size_t>(count);
    range->slots.resize(range->count);
    range->desc = std::move(desc);
    m_ranges.push_back(std::move(range));
}

size_t CachedRangeExpansions::IndexCount() const
{
    size_t count{0};
    for (const auto& range : m_ranges) count += range->count;
    return count;
}

size_t CachedRangeExpansions::HeldIndexCount()
{
    std::lock_guard lock{m_mutex};
    size_t count{0};
    for (const auto& range : m_ranges) {
        if (range->taken || range->freed) continue;
        count += range->done ? static_cast<size_t>(range->recorded.count) : range->count;
    }
    return count;
}

void CachedRangeExpansions::Start()
{
    for (const auto& range : m_ranges) {
        if (range->slots.empty()) {
            // Nothing to expand, but Take waits for it all the same.
            range->done = true;
            continue;
        }
        range->failures.emplace_back();
        try {
            ExpandIndex(*range->desc.descriptor, range->desc.cache, range->desc.range_begin, range->slots[0]);
        } catch (...) {
            range->failures[0] = std::current_exception();
        }
        // After a failure the load stops at the first index anyway.
        if (!range->failures[0] && range->slots[0].ok) {
            for (size_t from = 1; from < range->slots.size(); from += AHEAD_CHUNK) {
                m_chunks.push_back({range.get(), from, std::min(range->slots.size(), from + AHEAD_CHUNK)});
                range->failures.emplace_back();
                ++range->chunks_left;
            }
        }
        if (range->chunks_left == 0) {
            Record(*range);
            Finish(*range);
        }
    }
    for (const auto& range : m_ranges) {
        // Reserved here: the workers insert into it without a pause to grow.
        if (range->chunks_left != 0) range->recorded.script_indexes.reserve(range->slots.size());
    }
    const size_t cores{std::max<size_t>(1, std::thread::hardware_concurrency())};
    const size_t threads{std::min({cores, MAX_AHEAD_THREADS, m_chunks.size()})};
    if (threads == 0) return;
    try {
        // The first worker starts the others, so that the loading thread
        // goes on to its own reads at once.
        m_workers.emplace_back([this, threads] {
            std::vector<std::thread> others;
            for (size_t t = 1; t < threads && !m_stop; ++t) {
                try {
                    others.emplace_back([this] { RunChunks(); });
                } catch (const std::system_error&) {
                    break; // fewer workers share the chunks
                }
            }
            RunChunks();
            for (std::thread& other : others) other.join();
        });
    } catch (const std::system_error&) {
        // The loading thread does the rest when it waits.
    }
}

void CachedRangeExpansions::RunChunk(const Chunk& chunk)
{
    Range& range{*chunk.range};
    std::exception_ptr failure;
    try {
        // Consecutive indexes: the keys of the chunk are derived in one pass.
        const PublicDerivationRun run{static_cast<uint32_t>(range.desc.range_begin) + static_cast<uint32_t>(chunk.to)};
        for (size_t j = chunk.from; j < chunk.to && !range.dropped; ++j) {
            ExpandIndex(*range.desc.descriptor, range.desc.cache, range.desc.range_begin + static_cast<int32_t>(j), range.slots[j]);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    bool last;
    {
        std::lock_guard lock{m_mutex};
        range.failures[1 + (chunk.from - 1) / AHEAD_CHUNK] = failure;
        last = --range.chunks_left == 0;
    }
    if (!last) return;
    // The maps of a range are built here, beside the other workers'
    // derivations, so that the loading thread only takes them over.
    Record(range);
    Finish(range);
    m_chunk_done.notify_all();
}

void CachedRangeExpansions::Record(Range& range)
{
    // A failure is rethrown by Take instead.
    for (const std::exception_ptr& failure : range.failures) {
        if (failure) return;
    }
    if (range.dropped) return;
    RecordExpansions(range.desc.range_begin, range.slots, range.recorded,
                     [this, &range] { return Stopping() || range.dropped; });
}

void CachedRangeExpansions::Finish(Range& range)
{
    std::lock_guard lock{m_mutex};
    range.done = true;
    // Take needs only what was recorded.
    std::vector<CachedExpansion>{}.swap(range.slots);
    if (range.dropped && !range.freed) {
        range.recorded = RecordedExpansions{};
        range.freed = true;
    }
}

void CachedRangeExpansions::RunChunks()
{
    while (!Stopping()) {
        const size_t next{m_next_chunk.fetch_add(1)};
        if (next >= m_chunks.size()) return;
        RunChunk(m_chunks[next]);
    }
}

RecordedExpansions* CachedRangeExpansions::Take(const uint256& id, const WalletDescriptor& wd)
{
    const auto it{std::find_if(m_ranges.begin(), m_ranges.end(), [&](const auto& r) { return r->id == id; })};
    if (it == m_ranges.end()) return nullptr;
    Range& range{**it};
    if (range.taken || range.dropped) return nullptr;
    // A range read with another cache (one the load mended) is expanded by
    // its manager: this expansion stops, and what it holds is freed first,
    // so that the range is never held twice.
    const bool same{range.desc.range_begin == wd.range_begin && range.desc.range_end == wd.range_end &&
                    range.desc.cache == wd.cache};
    if (same) {
        range.taken = true;
    } else {
        range.dropped = true;
    }
    // Waiting beats helping: a chunk taken here could be a later range's,
    // and the records of this one would wait for it. Without workers (none
    // could start) this thread runs every chunk.
    if (m_workers.empty()) RunChunks();
    std::unique_lock lock{m_mutex};
    while (!range.done) {
        // Stopped workers leave the range undone.
        if (Stopping()) throw LoadInterrupted{};
        m_chunk_done.wait_for(lock, STOP_POLL);
    }
    if (!same) {
        range.recorded = RecordedExpansions{};
        range.freed = true;
        return nullptr;
    }
    for (const std::exception_ptr& failure : range.failures) {
        if (failure) std::rethrow_exception(failure);
    }
    return &range.recorded;
}

namespace {

//! Stores every entry of from into into, replacing what into holds.
void OverwriteCacheEntries(const DescriptorCache& from, DescriptorCache& into)
{
    for (const auto& [index, xpub] : from.ParentXpubs()) into.StoreParentXpub(index, xpub);
    for (const auto& [index, xpubs] : from.DerivedXpubs()) {
        for (const auto& [pos, xpub] : xpubs) into.StoreDerivedXpub(index, pos, xpub);
    }
    for (const auto& [index, xpub] : from.LastHardenedXpubs()) into.StoreLastHardenedXpub(index, xpub);
}

} // namespace

void DescriptorScriptPubKeyMan::MendLoadedCache()
{
    // A file has no checksum of its own: a cached key that its descriptor
    // does not derive would hand out addresses nobody can spend from.
    FlatSigningProvider keys;
    keys.keys = m_plain_keys;
    const DescriptorCacheCheck check{m_wallet_descriptor.descriptor->CheckCache(keys, m_wallet_descriptor.cache)};
    const std::string id{m_wallet_descriptor.descriptor_id.ToHexString()};
    if (check.unsettled) {
        throw std::runtime_error(strprintf("Error reading wallet database: descriptor %s holds cached extended public keys "
                                           "that disagree, which cannot be settled without its private keys",
                                           id));
    }
    if (check.rebuilt.IsEmpty()) return;
    LogWarning("[%s] Descriptor %s holds cached extended public keys that it does not derive; rebuilding them from its keys",
               EscapeLogField(m_storage.DisplayName()), id);
    OverwriteCacheEntries(check.rebuilt, m_wallet_descriptor.cache);
    OverwriteCacheEntries(check.rebuilt, m_cache_mends);
}

void DescriptorScriptPubKeyMan::WriteCacheMends()
{
    if (m_cache_mends.IsEmpty()) return;
    WalletBatch batch{m_storage.Database()};
    if (!batch.WriteDescriptorCacheRecords(m_wallet_descriptor.descriptor_id, m_cache_mends)) {
        throw std::runtime_error("Writing the rebuilt descriptor cache items failed");
    }
    m_cache_mends = DescriptorCache{};
}

void DescriptorScriptPubKeyMan::LoadDescriptorCache(const DescriptorCache& cache, CachedRangeExpansions* ahead)
{
    MutexLockScope lock{cs_desc_man};
    m_wallet_descriptor.cache = cache;
    m_normalized_text.reset();
    MendLoadedCache();
    const int32_t begin{m_wallet_descriptor.range_begin};
    // What the workers recorded stands alone, so it serves only a manager
    // that holds no index yet.
    const bool holds_none{m_script_indexes.empty() && m_pubkey_indexes.empty()};
    RecordedExpansions* recorded{ahead && holds_none ? ahead->Take(m_wallet_descriptor.descriptor_id, m_wallet_descriptor)
                                                     : nullptr};
    RecordedExpansions own;
    if (!recorded) {
        own.script_indexes = std::move(m_script_indexes);
        own.pubkey_indexes = std::move(m_pubkey_indexes);
        const auto stop{[this] { return m_storage.StopRequested(); }};
        // Step by step: memory follows what is recorded, and a shutdown
        // stops the load between steps.
        const int64_t count{std::max<int64_t>(0, int64_t{m_wallet_descriptor.range_end} - begin)};
        std::vector<CachedExpansion> expansions;
        for (int64_t from = 0; from < count && own.fault.empty() && !own.interrupted; from += int64_t{LOAD_STEP}) {
            const int32_t step_begin{static_cast<int32_t>(begin + from)};
            expansions.assign(static_cast<size_t>(std::min(int64_t{LOAD_STEP}, count - from)), CachedExpansion{});
            ExpandRangeFromCache(*m_wallet_descriptor.descriptor, m_wallet_descriptor.cache, step_begin, expansions);
            RecordExpansions(step_begin, expansions, own, stop);
        }
        recorded = &own;
    }
    if (recorded->interrupted) throw LoadInterrupted{};
    m_script_indexes = std::move(recorded->script_indexes);
    m_pubkey_indexes = std::move(recorded->pubkey_indexes);
    // The highest index loaded, so that a top-up goes on past the range.
    m_max_cached_index = begin + recorded->count - 1;
    if (!recorded->fault.empty()) throw std::runtime_error(recorded->fault);
    m_storage.KeyManagerLoaded(recorded->owner_nodes, this);
}

// ---- Addresses ----

FlatSigningProvider DescriptorScriptPubKeyMan::KeysProvider() const
{
    FlatSigningProvider keys;
    keys.keys = GetKeys();
    return keys;
}

bool DescriptorScriptPubKeyMan::ExpandIndexForTopUp(int32_t index, const FlatSigningProvider& keys, WalletBatch& batch,
                                                    OrderedScriptSet& new_scripts)
{
    const Descriptor& desc{*m_wallet_descriptor.descriptor};
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    DescriptorCache derived;
    if (!desc.ExpandUsingCache(index, m_wallet_descriptor.cache, scripts, out)) {
        // Past the cache: a hardened step needs the private keys.
        if (!desc.ExpandAt(index, keys, scripts, out, &derived)) return false;
    }
    RecordExpansion(index, scripts, out, new_scripts);
    const DescriptorCache new_items{m_wallet_descriptor.cache.MergeAndDiff(derived)};
    m_normalized_text.reset();
    if (!batch.WriteDescriptorCacheRecords(m_wallet_descriptor.descriptor_id, new_items)) {
        throw std::runtime_error(batch.WriteFailureText());
    }
    m_max_cached_index = index;
    return true;
}

DescriptorScriptPubKeyMan::DescriptorRecordState DescriptorScriptPubKeyMan::RecordState() const
{
    const WalletDescriptor& wd{m_wallet_descriptor};
    return {wd.descriptor.get(), wd.created_at, wd.next_index, wd.range_begin, wd.range_end};
}

void DescriptorScriptPubKeyMan::NoteDescriptorRecordStored()
{
    MutexLockScope lock{cs_desc_man};
    std::lock_guard record_lock{m_record_mutex};
    ++m_record_write_seq;
    m_stored_record = RecordState();
}

bool DescriptorScriptPubKeyMan::StoreDescriptorRecord(WalletBatch& batch, bool only_if_changed)
{
    const DescriptorRecordState state{RecordState()};
    uint64_t seq;
    {
        std::lock_guard lock{m_record_mutex};
        if (only_if_changed && m_stored_record == state) return true;
        seq = ++m_record_write_seq;
        m_stored_record.reset();
    }
    if (!batch.WriteDescriptorRecord(m_wallet_descriptor.descriptor_id, m_wallet_descriptor)) return false;
    batch.OnStored([this, seq, state] {
        std::lock_guard lock{m_record_mutex};
        if (seq == m_record_write_seq) m_stored_record = state;
    });
    return true;
}

int32_t DescriptorScriptPubKeyMan::TopUpEnd(unsigned int size) const
{
    const WalletDescriptor& wd{m_wallet_descriptor};
    const int64_t target{size != 0 ? int64_t{size} : int64_t{static_cast<uint32_t>(m_lookahead)}};
    const int64_t wanted{std::min<int64_t>(int64_t{wd.next_index} + target, std::numeric_limits<int32_t>::max())};
    return std::max(static_cast<int32_t>(wanted), wd.range_end);
}

bool DescriptorScriptPubKeyMan::TopUpChangesNothing(unsigned int size)
{
    MutexLockScope lock{cs_desc_man};
    const WalletDescriptor& wd{m_wallet_descriptor};
    if (!wd.descriptor || !wd.descriptor->HasRangedKeys()) return false;
    const int32_t new_end{TopUpEnd(size)};
    if (m_max_cached_index + 1 < new_end || new_end != wd.range_end) return false;
    std::lock_guard record_lock{m_record_mutex};
    return m_stored_record == RecordState();
}

bool DescriptorScriptPubKeyMan::TopUpWithDB(WalletBatch& batch, unsigned int size)
{
    MutexLockScope lock{cs_desc_man};
    WalletDescriptor& wd{m_wallet_descriptor};
    if (!wd.descriptor) return false;
    int32_t new_end{TopUpEnd(size)};
    if (!wd.descriptor->HasRangedKeys()) {
        new_end = 1;
        wd.range_begin = 0;
        wd.range_end = 1;
    }

    // The range is held against the bound the load applies, so that no
    // top-up makes a wallet that its load would refuse.
    const uint64_t wanted{
        RangeWeight(*wd.descriptor, static_cast<uint64_t>(std::max<int64_t>(0, int64_t{new_end} - wd.range_begin)))};
    m_top_up_refusal.reset();
    if (wanted > m_held_indexes.Count()) m_storage.DrawReservedIndexes(wanted - m_held_indexes.Count(), m_held_indexes);
    if (wanted > m_held_indexes.Count() && !m_held_indexes.Resize(wanted)) {
        m_top_up_refusal = RangeMemoryText(wanted - m_held_indexes.Count());
        WalletLogPrintf("Keypool not topped up: %s\n", *m_top_up_refusal);
        return false;
    }

    const FlatSigningProvider keys{KeysProvider()};
    OrderedScriptSet new_scripts;
    {
        // Consecutive indexes: their keys are derived in one pass.
        const PublicDerivationRun run{static_cast<uint32_t>(std::max(new_end, 0))};
        // Only indexes of the range: one that begins past 0 has none below.
        const int32_t first{std::max(m_max_cached_index + 1, wd.range_begin)};
        const size_t keys_per_index{std::max<size_t>(1, wd.descriptor->TotalKeyCount())};
        const int32_t step{static_cast<int32_t>(std::max<size_t>(1, TOP_UP_STEP_KEYS / keys_per_index))};
        for (int32_t i = first; i < new_end; ++i) {
            if ((i - first) % step == step - 1 && m_storage.StopRequested()) return false;
            if (!ExpandIndexForTopUp(i, keys, batch, new_scripts)) return false;
        }
    }
    // An earlier top-up that failed or stopped may have derived past new_end.
    wd.range_end = std::max(new_end, m_max_cached_index + 1);
    // A range whose record is not stored would not load as it was used.
    if (!StoreDescriptorRecord(batch, /*only_if_changed=*/true)) {
        throw std::runtime_error(batch.WriteFailureText());
    }
    Assert(wd.range_end - 1 == m_max_cached_index);

    m_storage.KeyManagerToppedUp(new_scripts, this);
    m_look_ahead_failure.reset();
    NotifyAddressesAvailable();
    return true;
}

std::optional<std::string> DescriptorScriptPubKeyMan::TopUpRefusal() const
{
    MutexLockScope lock{cs_desc_man};
    return m_top_up_refusal;
}

std::optional<std::string> DescriptorScriptPubKeyMan::LookAheadFailure() const
{
    MutexLockScope lock{cs_desc_man};
    return m_look_ahead_failure;
}

bool DescriptorScriptPubKeyMan::RangeAtTop() const
{
    MutexLockScope lock{cs_desc_man};
    return m_wallet_descriptor.range_end == std::numeric_limits<int32_t>::max();
}

uint64_t DescriptorScriptPubKeyMan::TopUpGrowth(unsigned int size) const
{
    MutexLockScope lock{cs_desc_man};
    const WalletDescriptor& wd{m_wallet_descriptor};
    if (!wd.descriptor) return 0;
    const int32_t new_end{wd.descriptor->HasRangedKeys() ? TopUpEnd(size) : 1};
    const uint64_t wanted{
        RangeWeight(*wd.descriptor, static_cast<uint64_t>(std::max<int64_t>(0, int64_t{new_end} - wd.range_begin)))};
    return wanted > m_held_indexes.Count() ? wanted - m_held_indexes.Count() : 0;
}

bool DescriptorScriptPubKeyMan::TopUpHolds(unsigned int size) const
{
    MutexLockScope lock{cs_desc_man};
    const WalletDescriptor& wd{m_wallet_descriptor};
    if (!wd.descriptor || !wd.descriptor->HasRangedKeys()) return true;
    return int64_t{TopUpEnd(size)} - wd.next_index >= int64_t{size};
}

void DescriptorScriptPubKeyMan::HoldLoadedIndexes(HeldIndexes& from, uint64_t count)
{
    MutexLockScope lock{cs_desc_man};
    from.Give(count, m_held_indexes);
}

bool DescriptorScriptPubKeyMan::TopUpKeypool(unsigned int size)
{
    MutexLockScope lock{cs_desc_man};
    if (TopUpChangesNothing(size)) {
        // Nothing to derive or store: no transaction, no commit.
        NotifyAddressesAvailable();
        return true;
    }
    WalletBatch batch{m_storage.Database()};
    if (!batch.TxnBegin()) return false;
    const bool done{TopUpWithDB(batch, size)};
    if (!batch.TxnCommit()) throw std::runtime_error(TopUpCommitFailureText(m_storage.DisplayName()));
    return done;
}

bool DescriptorScriptPubKeyMan::TopUpWithinTxn(WalletBatch& batch, unsigned int size)
{
    MutexLockScope lock{cs_desc_man};
    if (TopUpChangesNothing(size)) {
        NotifyAddressesAvailable();
        return true;
    }
    return TopUpWithDB(batch, size);
}

std::string DescriptorScriptPubKeyMan::TopUpCommitFailureText(const std::string& wallet_name)
{
    return strprintf("Error during descriptors keypool top up. Cannot commit changes for wallet [%s]", wallet_name);
}

void DescriptorScriptPubKeyMan::WriteDescriptorIgnoringResult()
{
    WalletBatch batch{m_storage.Database()};
    StoreDescriptorRecord(batch, /*only_if_changed=*/false);
}

util::Result<AddressDestination> DescriptorScriptPubKeyMan::GetNewDestination(OutputType type)
{
    MutexLockScope lock{cs_desc_man};
    // A range that is used up is not refused here: the top-up below says
    // why it cannot grow.
    const auto& shape{m_wallet_descriptor.descriptor};
    if (!shape || !shape->ProducesSingleScriptType() || !shape->HasRangedKeys()) {
        return util::Error{TranslateToBilingual("No addresses available")};
    }

    const Descriptor& desc{*m_wallet_descriptor.descriptor};
    const std::optional<OutputType> desc_type{desc.OutputTypeOf()};
    Assert(desc.ProducesSingleScriptType() && desc_type.has_value());
    if (type != *desc_type) {
        throw std::runtime_error("GetNewDestination: Types are inconsistent. Stored type does not match type of newly generated address");
    }

    // The top-ups and the draw in one transaction: when a step fails, the
    // manager is put back as it was and the index is not spent.
    DrawState saved{SaveDrawState()};
    WalletBatch batch{m_storage.Database()};
    if (!batch.TxnBegin()) return util::Error{BilingualFromString(batch.WriteFailureText())};
    util::Result<AddressDestination> dest{util::Error{}};
    try {
        dest = DrawWithDB(batch);
        if (dest && !batch.TxnCommit()) dest = util::Error{BilingualFromString(batch.WriteFailureText())};
    } catch (const std::runtime_error& e) {
        dest = util::Error{BilingualFromString(batch.WriteFailed() ? batch.WriteFailureText() : e.what())};
    }
    if (!dest) {
        if (batch.Batch().HasActiveTxn()) batch.TxnAbort();
        RestoreDrawState(std::move(saved), CurrentDrawMark());
    }
    return dest;
}

util::Result<AddressDestination> DescriptorScriptPubKeyMan::DrawWithDB(WalletBatch& batch)
{
    TopUpWithinTxn(batch);
    if (!NextIndexCached() && (!TopUpWithinTxn(batch, 1) || !NextIndexCached())) {
        if (auto refusal{TopUpRefusal()}) {
            return util::Error{BilingualFromString(strprintf("Error: Keypool ran out, and it cannot grow: %s", *refusal))};
        }
        if (m_wallet_descriptor.range_end == std::numeric_limits<int32_t>::max()) {
            return util::Error{TranslateToBilingual("Error: Keypool ran out: the descriptor has no index left to hand out")};
        }
        return util::Error{KeypoolRanOutError()};
    }
    util::Result<AddressDestination> dest{DrawCached()};
    if (dest && !StoreDescriptorRecord(batch, /*only_if_changed=*/false)) {
        return util::Error{BilingualFromString(batch.WriteFailureText())};
    }
    return dest;
}

bool DescriptorScriptPubKeyMan::NextIndexCached() const
{
    // Only an index of the range is the wallet's, watched now and after a
    // reload: at the end of a range that cannot grow nothing is handed out.
    return m_wallet_descriptor.next_index < m_wallet_descriptor.range_end &&
           m_wallet_descriptor.next_index <= m_max_cached_index;
}

util::Result<AddressDestination> DescriptorScriptPubKeyMan::DrawCached()
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!m_wallet_descriptor.descriptor->ExpandUsingCache(m_wallet_descriptor.next_index, m_wallet_descriptor.cache,
                                                          scripts, out)) {
        return util::Error{KeypoolRanOutError()};
    }
    AddressDestination dest;
    if (scripts.empty() || !ScriptToDestination(scripts[0], dest)) {
        return util::Error{TranslateToBilingual("Error: Cannot extract destination from the generated scriptpubkey")};
    }
    ++m_wallet_descriptor.next_index;
    return dest;
}

util::Result<AddressDestination> DescriptorScriptPubKeyMan::ReserveDestination(OutputType type, bool, int64_t& index)
{
    MutexLockScope lock{cs_desc_man};
    auto result{GetNewDestination(type)};
    index = m_wallet_descriptor.next_index - 1;
    return result;
}

util::Result<AddressDestination> DescriptorScriptPubKeyMan::ReserveUnstoredDestination(OutputType type, bool internal,
                                                                                      int64_t& index, bool& stored)
{
    MutexLockScope lock{cs_desc_man};
    const auto& shape{m_wallet_descriptor.descriptor};
    // Anything else needs a top-up first, or fails: the stored draw says why.
    if (!shape || !shape->ProducesSingleScriptType() || !shape->HasRangedKeys() || shape->OutputTypeOf() != type ||
        !NextIndexCached()) {
        stored = true;
        return ReserveDestination(type, internal, index);
    }
    util::Result<AddressDestination> dest{DrawCached()};
    if (!dest) return dest;
    stored = false;
    index = m_wallet_descriptor.next_index - 1;
    return dest;
}

bool DescriptorScriptPubKeyMan::StoreDrawn(WalletBatch& batch)
{
    MutexLockScope lock{cs_desc_man};
    // The look-ahead follows the draw, as after a stored one; a top-up the
    // bound refuses leaves the record to be written here.
    TopUpWithinTxn(batch);
    return StoreDescriptorRecord(batch, /*only_if_changed=*/true);
}

void DescriptorScriptPubKeyMan::ReturnReservedDestination(int64_t index, bool, const AddressDestination&)
{
    MutexLockScope lock{cs_desc_man};
    if (index == m_wallet_descriptor.next_index - 1) --m_wallet_descriptor.next_index;
    WriteDescriptorIgnoringResult();
    NotifyAddressesAvailable();
}

std::vector<UsedDestination> DescriptorScriptPubKeyMan::MarkUnusedAddresses(const CScript& script)
{
    MutexLockScope lock{cs_desc_man, "cs_desc_man", __FILE__, __LINE__};
    std::vector<UsedDestination> used;
    const auto it{m_script_indexes.find(script)};
    if (it == m_script_indexes.end()) return used;

    const int32_t index{it->second};
    WalletDescriptor& wd{m_wallet_descriptor};
    if (index >= wd.next_index) {
        WalletLogPrintf("%s: Detected a used keypool item at index %d, mark all keypool items up to this item as used\n",
                        "MarkUnusedAddresses", index);
        // The index is in the range: next_index stays within it.
        while (index >= wd.next_index && wd.next_index < wd.range_end) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!wd.descriptor->ExpandUsingCache(wd.next_index, wd.cache, scripts, out)) {
                throw std::runtime_error("MarkUnusedAddresses: Unable to expand descriptor from cache");
            }
            AddressDestination dest;
            if (!scripts.empty()) ScriptToDestination(scripts[0], dest);
            used.push_back({dest, std::nullopt});
            ++wd.next_index;
        }
    }
    if (!TopUpKeypool()) {
        std::string reason{"an index could not be derived"};
        if (m_top_up_refusal) {
            reason = *m_top_up_refusal;
        } else if (m_storage.StopRequested()) {
            reason = "the node is shutting down";
        } else if (m_storage.IsLockedWithMasterKey()) {
            reason = "the wallet is locked";
        } else if (RangeAtTop()) {
            reason = "the range is at the last index the descriptor can derive";
        }
        WalletLogPrintf("%s: Topping up keypool failed (%s)\n", "MarkUnusedAddresses", reason);
        std::string text;
        if (!NormalizedText(text)) text = m_wallet_descriptor.descriptor_id.ToHexString();
        m_look_ahead_failure = strprintf("A payment to index %d of descriptor %s could not be followed by a larger key "
                                         "pool (%s): payments to its addresses past index %d are not seen until "
                                         "keypoolrefill succeeds",
                                         index, text, reason, m_wallet_descriptor.range_end - 1);
    }
    return used;
}

// ---- Keys ----

bool DescriptorScriptPubKeyMan::EncryptSecret(const SecureKeyBytes& master_key, const CKey& key, const CPubKey& pubkey,
                                              std::vector<unsigned char>& crypted) const
{
    const SecureKeyBytes secret(key.begin(), key.end());
    return EncryptWithMasterKey(master_key, secret, PubKeyDoubleHash(pubkey), crypted);
}

bool DescriptorScriptPubKeyMan::AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey)
{
    Assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    const CKeyID key_id{pubkey.GetID()};
    if (HoldsPrivateKey(key_id)) return true;

    // Memory follows the record: a key whose write failed would be lost at
    // the next load while addresses derived from it were already handed out.
    if (m_storage.HasMasterKeys()) {
        if (m_storage.IsLockedWithMasterKey()) return false;
        std::vector<unsigned char> crypted;
        const bool encrypted{m_storage.RunWithMasterKey(
            [&](const SecureKeyBytes& master_key) { return EncryptSecret(master_key, key, pubkey, crypted); })};
        if (!encrypted) return false;
        if (!batch.WriteEncryptedDescriptorKeyRecord(m_wallet_descriptor.descriptor_id, pubkey, crypted)) return false;
        m_encrypted_keys[key_id] = {pubkey, std::move(crypted)};
        return true;
    }
    if (!batch.WriteDescriptorKeyRecord(m_wallet_descriptor.descriptor_id, pubkey, key.ExportDer())) return false;
    m_plain_keys[key_id] = key;
    return true;
}

bool DescriptorScriptPubKeyMan::EncryptKeys(const SecureKeyBytes& master_key, WalletBatch& batch)
{
    MutexLockScope lock{cs_desc_man};
    std::optional<EncryptedKeyMap> encrypted{WriteEncryptedKeys(master_key, batch)};
    if (!encrypted) return false;
    AdoptEncryptedKeys(std::move(*encrypted));
    return true;
}

std::optional<DescriptorScriptPubKeyMan::EncryptedKeyMap>
DescriptorScriptPubKeyMan::WriteEncryptedKeys(const SecureKeyBytes& master_key, WalletBatch& batch) const
{
    MutexLockScope lock{cs_desc_man};
    if (!m_encrypted_keys.empty()) return std::nullopt;
    EncryptedKeyMap encrypted;
    for (const auto& [key_id, key] : m_plain_keys) {
        const CPubKey pubkey{key.DerivePubKey()};
        std::vector<unsigned char> crypted;
        if (!EncryptSecret(master_key, key, pubkey, crypted)) return std::nullopt;
        if (!batch.WriteEncryptedDescriptorKeyRecord(m_wallet_descriptor.descriptor_id, pubkey, crypted)) return std::nullopt;
        encrypted.emplace(pubkey.GetID(), std::make_pair(pubkey, std::move(crypted)));
    }
    return encrypted;
}

void DescriptorScriptPubKeyMan::AdoptEncryptedKeys(EncryptedKeyMap keys)
{
    MutexLockScope lock{cs_desc_man};
    Assume(m_encrypted_keys.empty());
    m_encrypted_keys = std::move(keys);
    m_plain_keys.clear();
}

bool DescriptorScriptPubKeyMan::CheckDecryptionKey(const SecureKeyBytes& master_key)
{
    MutexLockScope lock{cs_desc_man};
    if (!m_plain_keys.empty()) return false;

    bool some_decrypted{m_encrypted_keys.empty()};
    bool some_failed{false};
    for (const auto& [key_id, entry] : m_encrypted_keys) {
        CKey key;
        if (!DecryptAndVerifyKey(master_key, entry.second, entry.first, key)) {
            some_failed = true;
            break;
        }
        some_decrypted = true;
        // Every key was proven once; the first now stands for the rest.
        if (m_keys_verified) break;
    }
    if (some_decrypted && some_failed) {
        ThrowPartlyDecryptableKeys();
    }
    if (some_failed || !some_decrypted) return false;
    m_keys_verified = true;
    return true;
}

std::optional<CKey> DescriptorScriptPubKeyMan::GetKey(const CKeyID& key_id) const
{
    if (m_storage.HasMasterKeys() && !m_storage.IsLockedWithMasterKey()) {
        const auto it{m_encrypted_keys.find(key_id)};
        if (it == m_encrypted_keys.end()) return std::nullopt;
        CKey key;
        const bool ok{m_storage.RunWithMasterKey([&](const SecureKeyBytes& master_key) {
            return DecryptAndVerifyKey(master_key, it->second.second, it->second.first, key);
        })};
        if (!ok) return std::nullopt;
        return key;
    }
    const auto it{m_plain_keys.find(key_id)};
    if (it == m_plain_keys.end()) return std::nullopt;
    return it->second;
}

std::map<CKeyID, CKey> DescriptorScriptPubKeyMan::GetKeys() const
{
    if (m_storage.HasMasterKeys() && !m_storage.IsLockedWithMasterKey()) {
        std::map<CKeyID, CKey> keys;
        m_storage.RunWithMasterKey([&](const SecureKeyBytes& master_key) {
            for (const auto& [key_id, entry] : m_encrypted_keys) {
                CKey key;
                if (!DecryptAndVerifyKey(master_key, entry.second, entry.first, key)) key = CKey{};
                keys[entry.first.GetID()] = std::move(key);
            }
            return true;
        });
        return keys;
    }
    return m_plain_keys;
}

// ---- Signing ----

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderAt(int32_t index, bool include_private) const
{
    auto provider{std::make_unique<FlatSigningProvider>()};
    const Descriptor& desc{*m_wallet_descriptor.descriptor};
    if (const auto it{m_provider_cache.find(index)}; it != m_provider_cache.end()) {
        FlatSigningProvider cached{it->second};
        provider->MergeFrom(std::move(cached));
    } else {
        std::vector<CScript> scripts;
        if (!desc.ExpandUsingCache(index, m_wallet_descriptor.cache, scripts, *provider)) return nullptr;
        m_provider_cache[index] = *provider;
    }
    if (HasPrivateKeys() && include_private) {
        const FlatSigningProvider keys{KeysProvider()};
        desc.ExpandPrivateKeys(index, keys, *provider);
        provider->musig2_secnonces = &m_musig2_nonces;
    }
    return provider;
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderForScript(const CScript& script,
                                                                                        bool include_private) const
{
    MutexLockScope lock{cs_desc_man};
    const auto it{m_script_indexes.find(script)};
    if (it == m_script_indexes.end()) return nullptr;
    return SigningProviderAt(it->second, include_private);
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderForPubKey(const CPubKey& pubkey) const
{
    MutexLockScope lock{cs_desc_man};
    const auto it{m_pubkey_indexes.find(pubkey)};
    if (it == m_pubkey_indexes.end()) return nullptr;
    auto provider{SigningProviderAt(it->second, true)};
    if (!provider || !provider->ContainsKey(pubkey.GetID())) return nullptr;
    return provider;
}

std::unique_ptr<SigningProvider> DescriptorScriptPubKeyMan::SolvingProviderFor(const CScript& script) const
{
    return SigningProviderForScript(script, false);
}

std::unique_ptr<KeyMetadata> DescriptorScriptPubKeyMan::KeyMetadataFor(const AddressDestination& dest) const
{
    const auto provider{SigningProviderForScript(ScriptForDestination(dest), false)};
    if (!provider) return nullptr;
    KeyOrigin origin;
    if (!provider->LookupKeyOrigin(KeyIdForDestination(*provider, dest), origin)) return nullptr;

    MutexLockScope lock{cs_desc_man};
    auto meta{std::make_unique<KeyMetadata>()};
    meta->key_origin = origin;
    meta->has_key_origin = true;
    meta->nCreateTime = static_cast<int64_t>(m_wallet_descriptor.created_at);
    return meta;
}

bool DescriptorScriptPubKeyMan::SignTransactionWithKeys(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins,
                                                        int sighash, std::map<int, bilingual_str>& input_errors) const
{
    FlatSigningProvider keys;
    for (const auto& [outpoint, coin] : coins) {
        if (auto provider{SigningProviderForScript(coin.out.scriptPubKey, true)}) keys.MergeFrom(std::move(*provider));
    }
    return SignTransactionInputs(tx, keys, coins, sighash, input_errors);
}

MessageSignResult DescriptorScriptPubKeyMan::SignTextMessage(const std::string& message, const PKHash& pkhash,
                                                             std::string& signature) const
{
    const auto provider{SigningProviderForScript(ScriptForDestination(pkhash), true)};
    if (!provider) return MessageSignResult::PRIVATE_KEY_NOT_AVAILABLE;
    CKey key;
    if (!provider->LookupKey(KeyIdFromPKHash(pkhash), key)) return MessageSignResult::PRIVATE_KEY_NOT_AVAILABLE;
    if (!SignMessageWithKey(key, message, signature)) return MessageSignResult::SIGNING_FAILED;
    return MessageSignResult::OK;
}

namespace {

//! Both full public keys an x-only key can stand for: even, then odd.
void AppendBothParities(std::span<const unsigned char> xonly, std::vector<CPubKey>& out)
{
    for (const unsigned char prefix : {0x02, 0x03}) {
        std::vector<unsigned char> bytes{prefix};
        bytes.insert(bytes.end(), xonly.begin(), xonly.end());
        out.emplace_back(bytes);
    }
}

//! Keys an input names that may be ours even when its script is not.
std::vector<CPubKey> CandidateKeysOfInput(const PSBTInputRecord& input, const CScript& script)
{
    std::vector<CPubKey> candidates;
    for (const auto& [pubkey, origin] : input.bip32_derivs) candidates.push_back(pubkey);
    std::vector<std::vector<uint8_t>> solutions;
    if (MatchScriptTemplate(script, solutions) == ScriptTemplate::WITNESS_V1_TAPROOT) {
        AppendBothParities(solutions[0], candidates);
    }
    for (const auto& [xonly, leaves_origin] : input.taproot_bip32_derivs) {
        AppendBothParities(std::span{xonly.begin(), xonly.end()}, candidates);
    }
    return candidates;
}

} // namespace

std::optional<common::PSBTError> DescriptorScriptPubKeyMan::FillPSBT(PartiallySignedTransaction& psbt,
                                                                     const PrecomputedTransactionData& txdata,
                                                                     std::optional<int> sighash_type, bool sign,
                                                                     bool bip32derivs, int* n_signed, bool finalize) const
{
    if (n_signed) *n_signed = 0;
    const CMutableTransaction& tx{*psbt.tx};
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        const PSBTInputRecord& input{psbt.inputs.at(i)};
        if (PSBTInputHasFinalScripts(input)) continue;

        CScript script;
        if (!input.witness_utxo.IsNull()) {
            script = input.witness_utxo.scriptPubKey;
        } else if (input.non_witness_utxo) {
            const uint32_t n{tx.vin[i].prevout.n};
            if (n >= input.non_witness_utxo->vout.size()) return common::PSBTError::INPUTS_MISSING_OR_SPENT;
            script = input.non_witness_utxo->vout[n].scriptPubKey;
        } else {
            continue;
        }

        FlatSigningProvider keys;
        if (auto provider{SigningProviderForScript(script, sign)}) {
            keys.MergeFrom(std::move(*provider));
        } else {
            for (const CPubKey& candidate : CandidateKeysOfInput(input, script)) {
                if (auto provider_of_key{SigningProviderForPubKey(candidate)}) keys.MergeFrom(std::move(*provider_of_key));
            }
        }

        const HidingSigningProvider view{&keys, /*hide_secret=*/!sign, /*hide_origin=*/!bip32derivs};
        const common::PSBTError res{SignOnePSBTInput(view, psbt, i, &txdata, sighash_type, nullptr, finalize)};
        if (res != common::PSBTError::NEEDS_MORE_DATA && res != common::PSBTError::NO_ERRORS) return res;
        if (n_signed && (PSBTInputHasFinalScripts(psbt.inputs[i]) || !sign)) ++*n_signed;
    }

    for (unsigned int i = 0; i < tx.vout.size(); ++i) {
        const auto provider{SolvingProviderFor(tx.vout[i].scriptPubKey)};
        if (!provider) continue;
        const HidingSigningProvider view{provider.get(), /*hide_secret=*/true, /*hide_origin=*/!bip32derivs};
        UpdatePSBTOutput(view, psbt, i);
    }
    return std::nullopt;
}

// ---- Generation and replacement ----

bool DescriptorScriptPubKeyMan::SetupDescriptorGeneration(WalletBatch& batch, const CExtPrivKey& master_key,
                                                          OutputType type, bool internal)
{
    MutexLockScope lock{cs_desc_man};
    Assert(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    if (m_wallet_descriptor.descriptor) return false;

    m_wallet_descriptor = MakeDefaultDescriptor(master_key.ToPublic(), type, internal);
    m_normalized_text.reset();
    if (!AddDescriptorKeyWithDB(batch, master_key.key, master_key.key.DerivePubKey())) {
        throw std::runtime_error(batch.WriteFailureText());
    }
    if (!StoreDescriptorRecord(batch, /*only_if_changed=*/false)) {
        throw std::runtime_error(batch.WriteFailureText());
    }
    // A wallet whose key pool memory cannot hold would hand out no address.
    if (!TopUpWithDB(batch) && m_top_up_refusal) {
        throw std::runtime_error(KeyPoolRefusalText(m_lookahead, *m_top_up_refusal));
    }
    m_storage.UnsetBlankFlagWithDB(batch);
    return true;
}

void DescriptorScriptPubKeyMan::AddDescriptorKey(const CKey& key, const CPubKey& pubkey)
{
    MutexLockScope lock{cs_desc_man};
    WalletBatch batch{m_storage.Database()};
    if (!AddDescriptorKeyWithDB(batch, key, pubkey)) {
        throw std::runtime_error(batch.WriteFailureText());
    }
}

bool DescriptorScriptPubKeyMan::MatchesWalletDescriptor(const WalletDescriptor& descriptor) const
{
    MutexLockScope lock{cs_desc_man};
    return !m_wallet_descriptor.descriptor_id.IsNull() && !descriptor.descriptor_id.IsNull() &&
           m_wallet_descriptor.descriptor_id == descriptor.descriptor_id;
}

bool DescriptorScriptPubKeyMan::CheckDescriptorUpdate(const WalletDescriptor& descriptor, std::string& error) const
{
    MutexLockScope lock{cs_desc_man};
    if (!MatchesWalletDescriptor(descriptor)) {
        error = "can only update matching descriptor";
        return false;
    }
    if (!descriptor.descriptor->HasRangedKeys()) return true;
    if (descriptor.range_begin > m_wallet_descriptor.range_begin || descriptor.range_end < m_wallet_descriptor.range_end) {
        error = strprintf("new range must include current range = [%d,%d]", m_wallet_descriptor.range_begin,
                          m_wallet_descriptor.range_end - 1);
        return false;
    }
    return true;
}

util::Result<void> DescriptorScriptPubKeyMan::ReplaceWalletDescriptor(const WalletDescriptor& descriptor)
{
    MutexLockScope lock{cs_desc_man};
    std::string error;
    if (!CheckDescriptorUpdate(descriptor, error)) return util::Error{BilingualFromString(error)};

    m_pubkey_indexes.clear();
    m_script_indexes.clear();
    m_max_cached_index = -1;
    m_wallet_descriptor = descriptor;
    m_normalized_text.reset();
    NotifyBirthTimeChanged(this, static_cast<int64_t>(m_wallet_descriptor.created_at));
    return {};
}

DescriptorScriptPubKeyMan::SavedState DescriptorScriptPubKeyMan::SaveState() const
{
    MutexLockScope lock{cs_desc_man};
    return {m_wallet_descriptor, m_script_indexes, m_pubkey_indexes, m_max_cached_index,
            m_plain_keys,        m_encrypted_keys, m_held_indexes.Count(), m_look_ahead_failure};
}

void DescriptorScriptPubKeyMan::RestoreState(SavedState saved)
{
    MutexLockScope lock{cs_desc_man};
    m_wallet_descriptor = std::move(saved.descriptor);
    m_script_indexes = std::move(saved.script_indexes);
    m_pubkey_indexes = std::move(saved.pubkey_indexes);
    m_max_cached_index = saved.max_cached_index;
    m_plain_keys = std::move(saved.plain_keys);
    m_encrypted_keys = std::move(saved.encrypted_keys);
    if (saved.held_indexes < m_held_indexes.Count()) m_held_indexes.Resize(saved.held_indexes);
    m_look_ahead_failure = std::move(saved.look_ahead_failure);
    ForgetStoredRecord();
    NotifyAddressesAvailable();
}

void DescriptorScriptPubKeyMan::ForgetStoredRecord()
{
    m_normalized_text.reset();
    // A write of the failed call that is still to be stored must not mark
    // the record as written.
    std::lock_guard record_lock{m_record_mutex};
    ++m_record_write_seq;
    m_stored_record.reset();
}

DescriptorScriptPubKeyMan::DrawState DescriptorScriptPubKeyMan::SaveDrawState() const
{
    MutexLockScope lock{cs_desc_man};
    return {m_wallet_descriptor, m_max_cached_index, m_held_indexes.Count(), m_look_ahead_failure};
}

DescriptorScriptPubKeyMan::DrawMark DescriptorScriptPubKeyMan::CurrentDrawMark() const
{
    MutexLockScope lock{cs_desc_man};
    return {m_wallet_descriptor.next_index, m_wallet_descriptor.range_end, m_max_cached_index};
}

bool DescriptorScriptPubKeyMan::RestoreDrawState(DrawState saved, const DrawMark& after)
{
    MutexLockScope lock{cs_desc_man};
    if (CurrentDrawMark() != after) return false;
    // A draw only adds indexes past the highest one derived before it.
    const int32_t last_kept{saved.max_cached_index};
    OrderedScriptSet dropped;
    for (auto it{m_script_indexes.begin()}; it != m_script_indexes.end();) {
        if (it->second > last_kept) {
            dropped.insert(it->first);
            it = m_script_indexes.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(m_pubkey_indexes, [&](const auto& entry) { return entry.second > last_kept; });
    std::erase_if(m_provider_cache, [&](const auto& entry) { return entry.first > last_kept; });
    m_max_cached_index = last_kept;
    m_wallet_descriptor = std::move(saved.descriptor);
    if (saved.held_indexes < m_held_indexes.Count()) m_held_indexes.Resize(saved.held_indexes);
    m_look_ahead_failure = std::move(saved.look_ahead_failure);
    ForgetStoredRecord();
    if (!dropped.empty()) m_storage.KeyManagerDropped(dropped, this);
    NotifyAddressesAvailable();
    return true;
}

void DescriptorScriptPubKeyMan::WriteDescriptor()
{
    MutexLockScope lock{cs_desc_man};
    WalletBatch batch{m_storage.Database()};
    if (!StoreDescriptorRecord(batch, /*only_if_changed=*/false)) {
        throw std::runtime_error(batch.WriteFailureText());
    }
}

void DescriptorScriptPubKeyMan::UpgradeDescriptorCache()
{
    MutexLockScope lock{cs_desc_man};
    if (!m_wallet_descriptor.descriptor) return;
    WriteCacheMends();
    if (m_storage.IsLockedWithMasterKey() || m_storage.IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)) return;
    if (!m_wallet_descriptor.cache.LastHardenedXpubs().empty()) return;
    CacheFromPrivateKeys();
}

void DescriptorScriptPubKeyMan::CacheFromPrivateKeys()
{
    const FlatSigningProvider keys{KeysProvider()};
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    DescriptorCache derived;
    if (!m_wallet_descriptor.descriptor->ExpandAt(0, keys, scripts, out, &derived)) {
        throw std::runtime_error("Unable to expand descriptor");
    }
    // Memory takes the items only once they are stored: cached in memory
    // alone, a later upgrade would find nothing to write.
    DescriptorCache merged{m_wallet_descriptor.cache};
    const DescriptorCache new_items{merged.MergeAndDiff(derived)};
    WalletBatch batch{m_storage.Database()};
    if (!batch.WriteDescriptorCacheRecords(m_wallet_descriptor.descriptor_id, new_items)) {
        throw std::runtime_error(batch.WriteFailureText());
    }
    m_wallet_descriptor.cache = std::move(merged);
    m_normalized_text.reset();
}

std::optional<std::string> DescriptorScriptPubKeyMan::CheckLoadedCache()
{
    MutexLockScope lock{cs_desc_man};
    if (!m_wallet_descriptor.descriptor) return std::nullopt;
    WriteCacheMends();
    const auto complete{[&] {
        std::string text;
        return m_wallet_descriptor.descriptor->ToNormalizedText(FlatSigningProvider{}, text, &m_wallet_descriptor.cache);
    }};
    if (complete()) return std::nullopt;
    // A missing record can be derived again, but only from a private key
    // that is at hand: an encrypted wallet is locked while it loads.
    if (m_plain_keys.empty()) {
        return strprintf("Error reading wallet database: descriptor %s lacks cached extended public keys, which cannot be "
                         "rebuilt without its private keys",
                         m_wallet_descriptor.descriptor_id.ToHexString());
    }
    WalletLogPrintf("Descriptor %s lacks cached extended public keys; rebuilding them from its private keys\n",
                    m_wallet_descriptor.descriptor_id.ToHexString());
    CacheFromPrivateKeys();
    if (!complete()) {
        return strprintf("Error reading wallet database: descriptor %s lacks cached extended public keys",
                         m_wallet_descriptor.descriptor_id.ToHexString());
    }
    return std::nullopt;
}

bool DescriptorScriptPubKeyMan::GetDescriptorString(std::string& out, bool priv) const
{
    MutexLockScope lock{cs_desc_man};
    if (!m_wallet_descriptor.descriptor) return false;
    const FlatSigningProvider keys{KeysProvider()};
    if (priv) return m_wallet_descriptor.descriptor->ToPrivateText(keys, out);
    return m_wallet_descriptor.descriptor->ToNormalizedText(keys, out, &m_wallet_descriptor.cache);
}

bool DescriptorScriptPubKeyMan::NormalizedText(std::string& out) const
{
    MutexLockScope lock{cs_desc_man};
    if (!m_normalized_text) {
        if (!m_wallet_descriptor.descriptor) return false;
        // Public data only: what the cache holds is what a listing may show.
        const FlatSigningProvider no_keys;
        std::string text;
        if (!m_wallet_descriptor.descriptor->ToNormalizedText(no_keys, text, &m_wallet_descriptor.cache)) return false;
        m_normalized_text = std::move(text);
    }
    out = *m_normalized_text;
    return true;
}

} // namespace wallet
