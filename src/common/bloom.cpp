/*
 * Two probabilistic sets share one seeded hash: a filter whose bits a light client supplies, and a
 * rolling set that forgets old entries. Both map an element to several bit positions, mark them in
 * Add, and let Holds fail at the first unmarked one, so a hit is only probable. The rolling set
 * stamps positions with a two-bit generation number and wipes the oldest generation when it starts
 * a new one. MatchAndUpdate tests a transaction against the client's filter and may extend that
 * filter on the way.
 */
#include <common/bloom.h>

#include <hash.h>
#include <primitives/transaction.h>
#include <random/random.h>
#include <script/script.h>
#include <script/script_template.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {
// The i-th hash of an element, shared by both filter kinds.
uint32_t RollingHash(uint32_t i, uint32_t tweak, std::span<const unsigned char> element)
{
    // The arithmetic wraps modulo 2^32 and gives each index its own seed. Add and Holds must use
    // the same formula, or stored elements would no longer be found.
    return Murmur3Hash32(i * 0xFBA4C795U + tweak, element);
}

std::array<unsigned char, 36> OutpointBytes(const COutPoint& outpoint)
{
    std::array<unsigned char, 36> bytes;
    std::memcpy(bytes.data(), outpoint.hash.data(), 32);
    for (int i = 0; i < 4; ++i) bytes[32 + i] = static_cast<unsigned char>(outpoint.n >> (8 * i));
    return bytes;
}

// Multiply-shift range reduction of h into 0..n-1.
uint32_t FastRange32(uint32_t h, uint32_t n) { return static_cast<uint32_t>((uint64_t{h} * n) >> 32); }
} // namespace

RollingBloomSet::RollingBloomSet(uint32_t capacity, double fp_rate)
{
    const double log_rate{std::log(fp_rate)};
    m_hash_funcs = std::clamp(static_cast<int>(std::lround(log_rate / std::log(0.5))), 1, 50);
    // Up to three generations are live at once. When a new one starts, the two full ones before it
    // remain and cover the capacity: 5 gives 3 per generation, so 6 older entries stay.
    m_entries_per_generation = (capacity + 1) / 2;
    const uint32_t max_elements{m_entries_per_generation * 3};
    const uint32_t positions{static_cast<uint32_t>(
        std::ceil(-1.0 * m_hash_funcs * max_elements / std::log(1.0 - std::exp(log_rate / m_hash_funcs))))};
    // Each 64 positions take a pair of words, one per generation bit, so the word count is even.
    // Capacity 1000 at rate 0.01 gives 7 hashes, 1500 elements, 14390 positions and 450 words.
    m_data.assign(((positions + 63) / 64) << 1, 0);
    Clear();
}

void RollingBloomSet::Add(std::span<const unsigned char> element)
{
    if (m_entries_this_generation == m_entries_per_generation) {
        m_entries_this_generation = 0;
        // Generations cycle through 1, 2 and 3, because 0 in both bits marks an empty position.
        if (++m_generation == 4) m_generation = 1;
        const uint64_t m1{-static_cast<uint64_t>(m_generation & 1)};
        const uint64_t m2{-static_cast<uint64_t>(m_generation >> 1)};
        // Wipe the positions of the generation about to be reused, without branches.
        for (size_t p = 0; p < m_data.size(); p += 2) {
            const uint64_t w0{m_data[p]}, w1{m_data[p + 1]};
            // A mask bit is 0 only where both stored bits equal the new generation. For generation
            // 2, the pair (0, 1) is cleared while (1, 1), generation 3, survives.
            const uint64_t mask{(w0 ^ m1) | (w1 ^ m2)};
            m_data[p] = w0 & mask;
            m_data[p + 1] = w1 & mask;
        }
    }
    ++m_entries_this_generation;
    const uint32_t words{static_cast<uint32_t>(m_data.size())};
    for (int i = 0; i < m_hash_funcs; ++i) {
        const uint32_t h{RollingHash(static_cast<uint32_t>(i), m_tweak, element)};
        const int bit{static_cast<int>(h & 0x3F)};
        const uint32_t pos{FastRange32(h, words)};
        // Both bits are overwritten rather than merged, since 1 merged with 2 would read as 3. A
        // position shared with an older element thus takes the newer generation and lives longer.
        m_data[pos & ~1U] = (m_data[pos & ~1U] & ~(uint64_t{1} << bit)) | (uint64_t{m_generation & 1} << bit);
        m_data[pos | 1U] = (m_data[pos | 1U] & ~(uint64_t{1} << bit)) | (uint64_t{m_generation >> 1} << bit);
    }
}

bool RollingBloomSet::Holds(std::span<const unsigned char> element) const
{
    const uint32_t words{static_cast<uint32_t>(m_data.size())};
    for (int i = 0; i < m_hash_funcs; ++i) {
        const uint32_t h{RollingHash(static_cast<uint32_t>(i), m_tweak, element)};
        const int bit{static_cast<int>(h & 0x3F)};
        const uint32_t pos{FastRange32(h, words)};
        if (((m_data[pos & ~1U] | m_data[pos | 1U]) >> bit & 1) == 0) return false;
    }
    return true;
}

void RollingBloomSet::Clear()
{
    FastRandomContext rng;
    m_tweak = static_cast<uint32_t>(rng.NextUint64());
    // Every Add leaves at least one entry in the current generation, so this
    // state means nothing was added since the data was last zeroed. Skipping
    // the wipe then matters: the download manager clears two filters of about
    // 1 MB each on every new tip.
    if (m_entries_this_generation == 0 && m_generation == 1) return;
    m_entries_this_generation = 0;
    m_generation = 1;
    std::fill(m_data.begin(), m_data.end(), 0);
}

bool Bip37BloomFilter::WithinLimits() const
{
    return m_data.size() <= MAX_DATA_BYTES && m_hash_funcs <= MAX_HASH_FUNCS;
}

uint32_t Bip37BloomFilter::BitOf(uint32_t hash_index, std::span<const unsigned char> element) const
{
    return static_cast<uint32_t>(RollingHash(hash_index, m_tweak, element) % (uint64_t{m_data.size()} * 8));
}

void Bip37BloomFilter::Add(std::span<const unsigned char> element)
{
    // BitOf divides by the filter's size in bits, so an empty filter must return before reaching
    // it.
    if (m_data.empty()) return;
    for (uint32_t i = 0; i < m_hash_funcs; ++i) {
        const uint32_t bit{BitOf(i, element)};
        // Bit 13, for example, is mask 0x20 in byte 1.
        m_data[bit >> 3] |= static_cast<unsigned char>(1U << (bit & 7));
    }
}

void Bip37BloomFilter::AddOutpoint(const COutPoint& outpoint) { Add(OutpointBytes(outpoint)); }

bool Bip37BloomFilter::Holds(std::span<const unsigned char> element) const
{
    if (m_data.empty()) return true;
    for (uint32_t i = 0; i < m_hash_funcs; ++i) {
        const uint32_t bit{BitOf(i, element)};
        if ((m_data[bit >> 3] & (1U << (bit & 7))) == 0) return false;
    }
    return true;
}

bool Bip37BloomFilter::HoldsOutpoint(const COutPoint& outpoint) const { return Holds(OutpointBytes(outpoint)); }

namespace {
// Whether some non-empty push of script is held by the filter; a script that
// cannot be parsed further ends the walk.
template <typename HoldsFn>
bool AnyPushHeld(const CScript& script, HoldsFn holds)
{
    std::vector<unsigned char> data;
    opcodetype opcode;
    for (auto pc = script.begin(); script.NextOp(pc, opcode, &data);) {
        if (!data.empty() && holds(data)) return true;
    }
    return false;
}

bool PaysToPubKeyOrMultisig(const CScript& script)
{
    std::vector<std::vector<uint8_t>> solutions;
    const ScriptTemplate kind{MatchScriptTemplate(script, solutions)};
    return kind == ScriptTemplate::PUBKEY || kind == ScriptTemplate::MULTISIG;
}
} // namespace

bool Bip37BloomFilter::MatchAndUpdate(const CTransaction& tx)
{
    if (m_data.empty()) return true;
    const Txid& txid{tx.GetHash()};
    bool found{Holds(std::span<const unsigned char>{txid.begin(), txid.end()})};
    const auto holds = [this](std::span<const unsigned char> data) { return Holds(data); };
    const uint8_t mode{static_cast<uint8_t>(m_flags & BLOOM_UPDATE_MASK)};
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const CScript& script{tx.vout[i].scriptPubKey};
        // The loop goes on even after the txid or an earlier output matched, because each matching
        // output may still have to add its outpoint.
        if (!AnyPushHeld(script, holds)) continue;
        found = true;
        if (mode == BLOOM_UPDATE_ALL || (mode == BLOOM_UPDATE_P2PUBKEY_ONLY && PaysToPubKeyOrMultisig(script))) {
            // With BLOOM_UPDATE_ALL, a match on output 1 stores (txid, 1), and a later transaction
            // spending it matches through its prevout. A mode of 3 fits neither case and adds
            // nothing.
            AddOutpoint(COutPoint{txid, i});
        }
    }
    if (found) return true;
    // Inputs never change the filter, so the first match can end the search.
    for (const CTxIn& in : tx.vin) {
        if (HoldsOutpoint(in.prevout) || AnyPushHeld(in.scriptSig, holds)) return true;
    }
    return false;
}
