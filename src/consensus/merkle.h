#ifndef QUENDAL_CONSENSUS_MERKLE_H
#define QUENDAL_CONSENSUS_MERKLE_H

#include <primitives/block.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

/** Merkle root of 32-byte leaves; 32 zero bytes for none. When mutated is
 *  given it is set if any level had an equal adjacent pair (the duplicated
 *  tail ambiguity). */
uint256 MerkleRootOfLeaves(std::vector<uint256> leaves, bool* mutated = nullptr);

/** Merkle root of the block's txids. */
uint256 ComputeBlockMerkleRoot(const CBlock& block, bool* mutated = nullptr);

/** Merkle root of the wtxids, the coinbase's replaced by zero. */
uint256 ComputeWitnessMerkleRoot(const CBlock& block);

/** Sibling hashes from leaf `position` up to the root, in one streaming pass. */
std::vector<uint256> WalkMerklePath(const std::vector<uint256>& leaves, uint32_t position);

/** Merkle path of the transaction at position (0 = coinbase). */
std::vector<uint256> ComputeTransactionMerklePath(const CBlock& block, uint32_t position);

#endif // QUENDAL_CONSENSUS_MERKLE_H
