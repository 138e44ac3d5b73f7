#ifndef QUENDAL_MERKLEBLOCK_H
#define QUENDAL_MERKLEBLOCK_H

#include <primitives/block.h>
#include <primitives/transaction_identifier.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

class Bip37BloomFilter;

/** A compact proof that some transactions are in a block: the hashes and
 *  one flag bit per visited node of a depth-first walk of the block's merkle
 *  tree, from which a receiver recomputes the root and learns the matched
 *  ids. A value type; no locking. */
class PartialMerkleTree
{
public:
    /** The largest transaction count a tree may state: the largest block
     *  weight over the smallest transaction weight. */
    static constexpr uint32_t MAX_TRANSACTIONS{4'000'000 / 240};

    /** An empty tree to be read into; it counts as bad until then. */
    PartialMerkleTree() = default;
    /** The tree over ids (at least one) marking those whose flag is set;
     *  matches has the length of ids. */
    PartialMerkleTree(const std::vector<Txid>& ids, const std::vector<bool>& matches);

    /** Walks the tree: the merkle root it commits to, the matched ids
     *  (emptied first) and their positions (appended to) in block order.
     *  All-zero for any malformed tree; the caller compares a non-zero root
     *  with the header's. */
    uint256 CollectMatches(std::vector<Txid>& matched, std::vector<unsigned int>& positions);

    uint32_t Transactions() const { return m_transactions; }
    const std::vector<bool>& Bits() const { return m_bits; }
    const std::vector<uint256>& Hashes() const { return m_hashes; }

    /** Count, hashes, then the flag bits packed least significant first. */
    template <typename Stream>
    void WriteTo(Stream& s) const
    {
        std::vector<unsigned char> packed((m_bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < m_bits.size(); ++i) {
            packed[i / 8] |= static_cast<unsigned char>(m_bits[i] ? 1U << (i % 8) : 0);
        }
        ::Serialize(s, m_transactions);
        ::Serialize(s, m_hashes);
        ::Serialize(s, packed);
    }
    /** The wire form back; the counts are range-checked and the vectors grow
     *  in bounded steps, so a false count fails on the missing bytes. */
    template <typename Stream>
    void ReadFrom(Stream& s)
    {
        std::vector<unsigned char> packed;
        ::Unserialize(s, m_transactions);
        ::Unserialize(s, m_hashes);
        ::Unserialize(s, packed);
        m_bits.assign(packed.size() * 8, false);
        for (size_t i = 0; i < m_bits.size(); ++i) m_bits[i] = (packed[i / 8] >> (i % 8)) & 1;
        m_bad = false;
    }
    template <typename Stream>
    void Serialize(Stream& s) const { WriteTo(s); }
    template <typename Stream>
    void Unserialize(Stream& s) { ReadFrom(s); }

private:
    // Width of the tree at height (0 = the leaves).
    uint32_t Width(int height) const;
    int Height() const;
    void Build(const std::vector<std::vector<uint256>>& levels, const std::vector<bool>& matches, int height,
               uint32_t pos);
    uint256 Walk(int height, uint32_t pos, size_t& bits_used, size_t& hashes_used, std::vector<Txid>& matched,
                 std::vector<unsigned int>& positions);

    uint32_t m_transactions{0};
    std::vector<bool> m_bits;
    std::vector<uint256> m_hashes;
    bool m_bad{true};
};

/** The "merkleblock" record: a block's header, the tree over its
 *  transactions, and the transactions a filter matched (position, id),
 *  which the sender sends after it; only header and tree go on the wire. */
class FilteredBlock
{
public:
    FilteredBlock() = default;
    /** Marks the transactions whose id is in txids (not listed as matched)
     *  or, failing that, that filter matches (listed); either may be absent.
     *  The filter may grow while the block is walked, as its update mode
     *  says. */
    FilteredBlock(const CBlock& block, Bip37BloomFilter* filter, const std::set<Txid>* txids);

    CBlockHeader header;
    PartialMerkleTree txn;
    std::vector<std::pair<unsigned int, Txid>> matched_txn;

    SERIALIZE_METHODS(FilteredBlock, obj) { READWRITE(obj.header, obj.txn); }
};

#endif // QUENDAL_MERKLEBLOCK_H
