// Transaction-inclusion proofs: the block header and partial merkle tree that
// importprunedfunds and peers hand in. The first byte picks the body. Read:
// any bytes decode or fail in the reader, and a tree that yields a root
// yields its matches in block order, again after a round trip. Build: a tree
// made over ids drawn from the input reads back to their merkle root and to
// exactly the marked ids.
#include <test/fuzz/fuzz.h>

#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <merkleblock.h>
#include <streams.h>

#include <ios>

namespace {

bool ReadProof(fuzz::Input data)
{
    FilteredBlock proof;
    try {
        SpanReader reader{data};
        reader >> proof;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    std::vector<Txid> matched;
    std::vector<unsigned int> positions;
    const uint256 root{proof.txn.CollectMatches(matched, positions)};
    if (root.IsNull()) return true;
    FUZZ_CHECK(proof.txn.Transactions() >= 1 && proof.txn.Transactions() <= PartialMerkleTree::MAX_TRANSACTIONS);
    FUZZ_CHECK(matched.size() == positions.size());
    for (size_t i = 0; i < positions.size(); ++i) {
        FUZZ_CHECK(positions[i] < proof.txn.Transactions());
        FUZZ_CHECK(i == 0 || positions[i - 1] < positions[i]);
    }

    DataStream written;
    written << proof;
    FilteredBlock again;
    written >> again;
    FUZZ_CHECK(written.empty());
    std::vector<Txid> matched_again;
    std::vector<unsigned int> positions_again;
    FUZZ_CHECK(again.txn.CollectMatches(matched_again, positions_again) == root);
    FUZZ_CHECK(matched_again == matched && positions_again == positions);
    FUZZ_CHECK(again.header.GetHash() == proof.header.GetHash());
    return true;
}

bool BuildProof(fuzz::Input data)
{
    if (data.size() < 2) return false;
    // Up to 1024 transactions; the rest of the input marks which match.
    const size_t count{1 + ((size_t{data[0]} << 8 | data[1]) % 1024)};
    const fuzz::Input marks{data.subspan(2)};
    std::vector<Txid> ids;
    std::vector<uint256> leaves;
    std::vector<bool> matches;
    for (size_t i = 0; i < count; ++i) {
        uint256 leaf;
        const uint64_t n{i};
        SHA256Hasher().Write(reinterpret_cast<const unsigned char*>(&n), sizeof(n)).Write(data.data(), 2).Finalize(leaf.begin());
        leaves.push_back(leaf);
        ids.push_back(Txid::FromUint256(leaf));
        matches.push_back(!marks.empty() && (marks[(i / 8) % marks.size()] >> (i % 8) & 1));
    }
    DataStream written;
    written << PartialMerkleTree{ids, matches};
    PartialMerkleTree tree;
    written >> tree;
    std::vector<Txid> matched;
    std::vector<unsigned int> positions;
    FUZZ_CHECK(tree.CollectMatches(matched, positions) == MerkleRootOfLeaves(leaves));
    FUZZ_CHECK(matched.size() == positions.size());
    size_t next{0};
    for (size_t i = 0; i < count; ++i) {
        if (!matches[i]) continue;
        FUZZ_CHECK(next < matched.size() && matched[next] == ids[i] && positions[next] == i);
        ++next;
    }
    FUZZ_CHECK(next == matched.size());
    return true;
}

} // namespace

bool fuzz::MerkleProof(Input data)
{
    if (data.empty()) return false;
    return data[0] & 1 ? BuildProof(data.subspan(1)) : ReadProof(data.subspan(1));
}

QUENDAL_FUZZ_ENTRY(fuzz::MerkleProof)
