/*
 * Builds and checks partial merkle trees, and makes filtered blocks from them. FilteredBlock flags
 * the wanted transactions; the tree's constructor hashes all levels, and Build records flag bits
 * and hashes depth first, left before right. Walk consumes the two lists in that same order to
 * recompute the root, so any change to one traversal must be made in the other. CollectMatches
 * checks the limits before the walk and that both lists were used up after it.
 */
#include <merkleblock.h>

#include <common/bloom.h>
#include <crypto/sha256.h>
#include <util/check.h>

namespace {
uint256 HashPair(const uint256& left, const uint256& right)
{
    unsigned char in[64];
    std::copy(left.begin(), left.end(), in);
    std::copy(right.begin(), right.end(), in + 32);
    uint256 out;
    SHA256DoubleHash64Batch(out.data(), in, 1);
    return out;
}

// Every level of the merkle tree, leaves first, each node hashed once and
// each level in one batch.
std::vector<std::vector<uint256>> MerkleLevels(const std::vector<Txid>& ids)
{
    static_assert(sizeof(uint256) == 32);
    std::vector<std::vector<uint256>> levels(1);
    levels[0].reserve(ids.size());
    for (const Txid& id : ids) levels[0].push_back(id.ToUint256());
    std::vector<uint256> pairs;
    while (levels.back().size() > 1) {
        // An odd last node is paired with itself.
        pairs = levels.back();
        // Pads the copy only, so the stored level keeps the size that Width gives for it.
        if (pairs.size() % 2 == 1) pairs.push_back(pairs.back());
        std::vector<uint256> level(pairs.size() / 2);
        SHA256DoubleHash64Batch(level[0].data(), pairs[0].data(), level.size());
        levels.push_back(std::move(level));
    }
    return levels;
}
} // namespace

// Transactions divided by 2^height, rounded up: 5 transactions give widths 5, 3, 2 and 1, hence
// height 3. The 64-bit sum cannot wrap for a large count read from a stream.
uint32_t PartialMerkleTree::Width(int height) const
{
    return static_cast<uint32_t>((uint64_t{m_transactions} + (uint64_t{1} << height) - 1) >> height);
}

int PartialMerkleTree::Height() const
{
    int height{0};
    while (Width(height) > 1) ++height;
    return height;
}

PartialMerkleTree::PartialMerkleTree(const std::vector<Txid>& ids, const std::vector<bool>& matches)
    : m_transactions{static_cast<uint32_t>(ids.size())}, m_bad{false}
{
    Assert(!ids.empty() && ids.size() == matches.size());
    Build(MerkleLevels(ids), matches, Height(), 0);
}

// With 5 transactions and only number 2 matched, the bits are 1, 1, 0, 1, 1, 0, 0 and the hashes
// are the parent of 0 and 1, the ids of 2 and 3, and the node above 4. A subtree without a match
// is cut to one hash.
void PartialMerkleTree::Build(const std::vector<std::vector<uint256>>& levels, const std::vector<bool>& matches,
                              int height, uint32_t pos)
{
    const uint64_t first{uint64_t{pos} << height};
    const uint64_t last{std::min<uint64_t>(uint64_t{pos + 1} << height, m_transactions)};
    bool parent_of_match{false};
    for (uint64_t i = first; i < last && !parent_of_match; ++i) parent_of_match = matches[i];
    m_bits.push_back(parent_of_match);
    if (height == 0 || !parent_of_match) {
        m_hashes.push_back(levels[height][pos]);
        return;
    }
    Build(levels, matches, height - 1, pos * 2);
    if (pos * 2 + 1 < Width(height - 1)) Build(levels, matches, height - 1, pos * 2 + 1);
}

uint256 PartialMerkleTree::Walk(int height, uint32_t pos, size_t& bits_used, size_t& hashes_used,
                                std::vector<Txid>& matched, std::vector<unsigned int>& positions)
{
    if (bits_used >= m_bits.size()) {
        m_bad = true;
        return uint256{};
    }
    const bool parent_of_match{m_bits[bits_used++]};
    if (height == 0 || !parent_of_match) {
        if (hashes_used >= m_hashes.size()) {
            m_bad = true;
            return uint256{};
        }
        const uint256& hash{m_hashes[hashes_used++]};
        if (height == 0 && parent_of_match) {
            matched.push_back(Txid::FromUint256(hash));
            positions.push_back(pos);
        }
        return hash;
    }
    const uint256 left{Walk(height - 1, pos * 2, bits_used, hashes_used, matched, positions)};
    // Stands in for a missing right child, as in MerkleLevels; Build writes neither bit nor hash
    // for it.
    uint256 right{left};
    if (pos * 2 + 1 < Width(height - 1)) {
        right = Walk(height - 1, pos * 2 + 1, bits_used, hashes_used, matched, positions);
        // Equal siblings would let a tree prove a block with a duplicated transaction.
        if (right == left) m_bad = true;
    }
    return HashPair(left, right);
}

uint256 PartialMerkleTree::CollectMatches(std::vector<Txid>& matched, std::vector<unsigned int>& positions)
{
    matched.clear();
    // The upper limit, 16666, also keeps the recursion in Walk to a height of at most 15.
    if (m_transactions == 0 || m_transactions > MAX_TRANSACTIONS) return uint256{};
    // Each stored hash goes with a flag bit of its own, so fewer bits than hashes cannot be a
    // whole tree.
    if (m_hashes.size() > m_transactions || m_bits.size() < m_hashes.size()) return uint256{};
    size_t bits_used{0};
    size_t hashes_used{0};
    const uint256 root{Walk(Height(), 0, bits_used, hashes_used, matched, positions)};
    if (m_bad) return uint256{};
    // Compared in bytes because ReadFrom yields whole bytes of bits: 7 used out of 8 passes, 7 out
    // of 16 fails.
    if ((bits_used + 7) / 8 != (m_bits.size() + 7) / 8) return uint256{};
    if (hashes_used != m_hashes.size()) return uint256{};
    return root;
}

FilteredBlock::FilteredBlock(const CBlock& block, Bip37BloomFilter* filter, const std::set<Txid>* txids)
    : header{block}
{
    std::vector<Txid> ids;
    std::vector<bool> matches;
    ids.reserve(block.vtx.size());
    matches.reserve(block.vtx.size());
    for (unsigned int i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        const Txid& id{tx.GetHash()};
        bool match{false};
        // Tested first, so a transaction listed here is not shown to the filter and cannot update
        // it.
        if (txids && txids->contains(id)) {
            match = true;
        } else if (filter && filter->MatchAndUpdate(tx)) {
            match = true;
            matched_txn.emplace_back(i, id);
        }
        ids.push_back(id);
        matches.push_back(match);
    }
    // The tree's constructor asserts at least one id, so the block must not be empty.
    txn = PartialMerkleTree{ids, matches};
}
