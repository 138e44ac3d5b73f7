#ifndef QUENDAL_CHAIN_H
#define QUENDAL_CHAIN_H

#include <primitives/block.h>
#include <uint256.h>

#include <cstdint>

/** An entry of the block index: one known header with its height and a
 *  link to its parent. Entries are owned by the block index and outlive
 *  every reader; the chain state lock guards changes to them. */
class CBlockIndex
{
public:
    const uint256* phashBlock{nullptr};
    CBlockIndex* pprev{nullptr};
    CBlockIndex* pskip{nullptr};
    int nHeight{0};
    int32_t nVersion{0};
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};

    CBlockIndex() = default;
    explicit CBlockIndex(const CBlockHeader& block)
        : nVersion{block.nVersion}, hashMerkleRoot{block.hashMerkleRoot}, nTime{block.nTime}, nBits{block.nBits},
          nNonce{block.nNonce}
    {
    }

    uint256 GetBlockHash() const { return phashBlock ? *phashBlock : uint256{}; }
    int64_t GetBlockTime() const { return nTime; }

    /** Sets pskip from pprev; call once pprev and nHeight are set. */
    void BuildSkip();

    /** The ancestor at height, or null when height is negative or above this entry. */
    CBlockIndex* GetAncestor(int height);
    const CBlockIndex* GetAncestor(int height) const;
};

#endif // QUENDAL_CHAIN_H
