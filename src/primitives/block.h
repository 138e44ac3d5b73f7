#ifndef QUENDAL_PRIMITIVES_BLOCK_H
#define QUENDAL_PRIMITIVES_BLOCK_H

#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

/** The 80-byte block header. Its double SHA-256 is the block's identity at
 *  every height; the proof-of-work hash is computed separately. */
class CBlockHeader
{
public:
    int32_t nVersion{0};
    uint256 hashPrevBlock;
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};

    static constexpr size_t SIZE = 80;

    SERIALIZE_METHODS(CBlockHeader, obj)
    {
        READWRITE(obj.nVersion, obj.hashPrevBlock, obj.hashMerkleRoot, obj.nTime, obj.nBits, obj.nNonce);
    }

    void SetNull() { *this = CBlockHeader{}; }
    bool IsNull() const { return nBits == 0; }

    /** SHA-256d of the 80 header bytes. */
    uint256 BlockHash() const;
    uint256 GetHash() const { return BlockHash(); }

    int64_t GetBlockTime() const { return nTime; }

    friend bool operator==(const CBlockHeader& a, const CBlockHeader& b) = default;
};

/** A header with its transactions, coinbase first. */
class CBlock : public CBlockHeader
{
public:
    std::vector<CTransactionRef> vtx;

    // Memory only: set by validation to avoid repeating work.
    mutable bool fChecked{false};
    mutable bool m_checked_witness_commitment{false};
    mutable bool m_checked_merkle_root{false};

    CBlock() = default;
    explicit CBlock(const CBlockHeader& header) : CBlockHeader{header} {}

    SERIALIZE_METHODS(CBlock, obj)
    {
        READWRITE(AsBase<CBlockHeader>(obj), obj.vtx);
    }

    void SetNull()
    {
        CBlockHeader::SetNull();
        vtx.clear();
        fChecked = false;
        m_checked_witness_commitment = false;
        m_checked_merkle_root = false;
    }

    const CBlockHeader& GetBlockHeader() const { return *this; }
};

/** Bytes the block occupies under the parameter (with witness: full size;
 *  without: stripped size), counted without writing. */
size_t GetBlockSerializedSize(const TransactionSerParams& params, const CBlock& block);

#endif // QUENDAL_PRIMITIVES_BLOCK_H
