#include <common/bloom.h>

#include <hash.h>
#include <random/random.h>

#include <algorithm>
#include <cmath>

namespace {
uint32_t RollingHash(int i, uint32_t tweak, std::span<const unsigned char> element)
{
    return Murmur3Hash32(static_cast<uint32_t>(i) * 0xFBA4C795U + tweak, element);
}

// Multiply-shift range reduction of h into 0..n-1.
uint32_t FastRange32(uint32_t h, uint32_t n) { return static_cast<uint32_t>((uint64_t{h} * n) >> 32); }
} // namespace

RollingBloomSet::RollingBloomSet(uint32_t capacity, double fp_rate)
{
    const double log_rate{std::log(fp_rate)};
    m_hash_funcs = std::clamp(static_cast<int>(std::lround(log_rate / std::log(0.5))), 1, 50);
    m_entries_per_generation = (capacity + 1) / 2;
    const uint32_t max_elements{m_entries_per_generation * 3};
    const uint32_t positions{static_cast<uint32_t>(
        std::ceil(-1.0 * m_hash_funcs * max_elements / std::log(1.0 - std::exp(log_rate / m_hash_funcs))))};
    m_data.assign(((positions + 63) / 64) << 1, 0);
    Clear();
}

void RollingBloomSet::Add(std::span<const unsigned char> element)
{
    if (m_entries_this_generation == m_entries_per_generation) {
        m_entries_this_generation = 0;
        if (++m_generation == 4) m_generation = 1;
        const uint64_t m1{-static_cast<uint64_t>(m_generation & 1)};
        const uint64_t m2{-static_cast<uint64_t>(m_generation >> 1)};
        // Wipe the positions of the generation about to be reused, without branches.
        for (size_t p = 0; p < m_data.size(); p += 2) {
            const uint64_t w0{m_data[p]}, w1{m_data[p + 1]};
            const uint64_t mask{(w0 ^ m1) | (w1 ^ m2)};
            m_data[p] = w0 & mask;
            m_data[p + 1] = w1 & mask;
        }
    }
    ++m_entries_this_generation;
    const uint32_t words{static_cast<uint32_t>(m_data.size())};
    for (int i = 0; i < m_hash_funcs; ++i) {
        const uint32_t h{RollingHash(i, m_tweak, element)};
        const int bit{static_cast<int>(h & 0x3F)};
        const uint32_t pos{FastRange32(h, words)};
        m_data[pos & ~1U] = (m_data[pos & ~1U] & ~(uint64_t{1} << bit)) | (uint64_t{m_generation & 1} << bit);
        m_data[pos | 1U] = (m_data[pos | 1U] & ~(uint64_t{1} << bit)) | (uint64_t{m_generation >> 1} << bit);
    }
}

bool RollingBloomSet::Holds(std::span<const unsigned char> element) const
{
    const uint32_t words{static_cast<uint32_t>(m_data.size())};
    for (int i = 0; i < m_hash_funcs; ++i) {
        const uint32_t h{RollingHash(i, m_tweak, element)};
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
    m_entries_this_generation = 0;
    m_generation = 1;
    std::fill(m_data.begin(), m_data.end(), 0);
}
