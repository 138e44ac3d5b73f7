#ifndef QUENDAL_COMMON_BLOOM_H
#define QUENDAL_COMMON_BLOOM_H

#include <cstdint>
#include <span>
#include <vector>

/** A probabilistic set that remembers at least the last N insertions at a
 *  chosen false-positive rate, forgetting older ones generation by
 *  generation. Its memory is fixed at construction. Not thread-safe: the
 *  owner locks. */
class RollingBloomSet
{
public:
    /** capacity >= 1, 0 < fp_rate < 1. */
    RollingBloomSet(uint32_t capacity, double fp_rate);

    void Add(std::span<const unsigned char> element);
    /** True for every element of the last capacity insertions; false
     *  positives at about the chosen rate. */
    bool Holds(std::span<const unsigned char> element) const;
    /** Forgets everything and draws a new tweak. */
    void Clear();

    int HashFunctions() const { return m_hash_funcs; }
    size_t Words() const { return m_data.size(); }

private:
    uint32_t m_entries_per_generation{0};
    uint32_t m_entries_this_generation{0};
    uint32_t m_generation{1};
    std::vector<uint64_t> m_data;
    uint32_t m_tweak{0};
    int m_hash_funcs{1};
};

#endif // QUENDAL_COMMON_BLOOM_H
