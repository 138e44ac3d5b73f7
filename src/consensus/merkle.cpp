#include <consensus/merkle.h>

#include <crypto/sha256.h>

#include <cassert>

uint256 MerkleRootOfLeaves(std::vector<uint256> hashes, bool* mutated)
{
    bool mutation = false;
    while (hashes.size() > 1) {
        if (mutated) {
            for (size_t pos = 0; pos + 1 < hashes.size(); pos += 2) {
                if (hashes[pos] == hashes[pos + 1]) mutation = true;
            }
        }
        if (hashes.size() & 1) hashes.push_back(hashes.back());
        // uint256 is exactly its 32 bytes, so the vector is a run of 64-byte pairs.
        static_assert(sizeof(uint256) == 32);
        SHA256DoubleHash64Batch(hashes[0].data(), hashes[0].data(), hashes.size() / 2);
        hashes.resize(hashes.size() / 2);
    }
    if (mutated) *mutated = mutation;
    if (hashes.empty()) return uint256{};
    return hashes[0];
}

uint256 ComputeBlockMerkleRoot(const CBlock& block, bool* mutated)
{
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    for (const auto& tx : block.vtx) leaves.push_back(tx->GetHash().ToUint256());
    return MerkleRootOfLeaves(std::move(leaves), mutated);
}

uint256 ComputeWitnessMerkleRoot(const CBlock& block)
{
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        leaves.push_back(i == 0 ? uint256{} : block.vtx[i]->GetWitnessHash().ToUint256());
    }
    return MerkleRootOfLeaves(std::move(leaves));
}

namespace {

uint256 Combine(const uint256& left, const uint256& right)
{
    unsigned char buf[64];
    std::copy(left.begin(), left.end(), buf);
    std::copy(right.begin(), right.end(), buf + 32);
    uint256 out;
    SHA256DoubleHash64Batch(out.data(), buf, 1);
    return out;
}

} // namespace

std::vector<uint256> WalkMerklePath(const std::vector<uint256>& leaves, uint32_t position)
{
    std::vector<uint256> path;
    if (leaves.size() <= 1) return path;
    assert(position < leaves.size());
    // inner[level] is a left node still waiting for its right sibling;
    // match_level is the level whose pending node covers the chosen leaf.
    uint256 inner[32];
    int match_level = -1;
    uint64_t count = 0;
    // Merges h (whose subtree just completed at `level`) with pending left
    // nodes for as long as it is a right child, recording path siblings.
    auto climb = [&](uint256 h, bool matched, int level) {
        for (; !(count & (uint64_t{1} << level)); ++level) {
            if (matched) {
                path.push_back(inner[level]);
            } else if (match_level == level) {
                path.push_back(h);
                matched = true;
            }
            h = Combine(inner[level], h);
        }
        inner[level] = h;
        if (matched) match_level = level;
        return level;
    };
    for (uint32_t i = 0; i < leaves.size(); ++i) {
        ++count;
        climb(leaves[i], i == position, 0);
    }
    // A node without a right neighbour pairs with itself, up to the root.
    int level = 0;
    while (!(count & (uint64_t{1} << level))) ++level;
    while (count != (uint64_t{1} << level)) {
        const uint256 h = inner[level];
        const bool matched = match_level == level;
        if (matched) path.push_back(h);
        count += uint64_t{1} << level;
        level = climb(Combine(h, h), matched, level + 1);
    }
    return path;
}

std::vector<uint256> ComputeTransactionMerklePath(const CBlock& block, uint32_t position)
{
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    for (const auto& tx : block.vtx) leaves.push_back(tx->GetHash().ToUint256());
    return WalkMerklePath(leaves, position);
}
