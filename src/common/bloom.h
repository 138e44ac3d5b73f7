#ifndef QUENDAL_COMMON_BLOOM_H
#define QUENDAL_COMMON_BLOOM_H

#include <serialize.h>

#include <cstdint>
#include <span>
#include <vector>

class COutPoint;
class CTransaction;

/** The update modes of a light client's filter (the low two bits of its
 *  flags): which matched outputs add their outpoint to the filter. */
enum Bip37UpdateMode : uint8_t {
    BLOOM_UPDATE_NONE = 0,
    BLOOM_UPDATE_ALL = 1,
    //! Only pay-to-public-key and bare multisig outputs.
    BLOOM_UPDATE_P2PUBKEY_ONLY = 2,
    BLOOM_UPDATE_MASK = 3,
};

/** The filter a light client loads into its connection ("filterload") and
 *  extends ("filteradd"); transactions are announced and blocks filtered by
 *  it. Not thread-safe: the peer's filter lock guards it. */
class Bip37BloomFilter
{
public:
    static constexpr size_t MAX_DATA_BYTES{36000};
    static constexpr uint32_t MAX_HASH_FUNCS{50};

    Bip37BloomFilter() = default;
    Bip37BloomFilter(std::vector<unsigned char> data, uint32_t hash_funcs, uint32_t tweak, uint8_t flags)
        : m_data{std::move(data)}, m_hash_funcs{hash_funcs}, m_tweak{tweak}, m_flags{flags} {}

    //! The "filterload" payload, fields in wire order.
    SERIALIZE_METHODS(Bip37BloomFilter, obj) { READWRITE(obj.m_data, obj.m_hash_funcs, obj.m_tweak, obj.m_flags); }

    /** At most 36000 data bytes and 50 hash functions. */
    bool WithinLimits() const;
    /** Sets the element's bits; nothing for a filter without data. */
    void Add(std::span<const unsigned char> element);
    /** Adds the 36-byte outpoint (txid, then the index little-endian). */
    void AddOutpoint(const COutPoint& outpoint);
    /** True when every bit of the element is set; always for a filter
     *  without data or without hash functions. */
    bool Holds(std::span<const unsigned char> element) const;
    /** Whether the transaction is relevant to the filter; matched outputs may
     *  add their outpoints, as the update mode says, so that spends of them
     *  match later. A filter without data matches everything. */
    bool MatchAndUpdate(const CTransaction& tx);

private:
    bool HoldsOutpoint(const COutPoint& outpoint) const;
    uint32_t BitOf(uint32_t hash_index, std::span<const unsigned char> element) const;

    std::vector<unsigned char> m_data;
    uint32_t m_hash_funcs{0};
    uint32_t m_tweak{0};
    uint8_t m_flags{0};
};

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
