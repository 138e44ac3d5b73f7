#ifndef QUENDAL_CHAIN_H
#define QUENDAL_CHAIN_H

#include <arith_uint256.h>
#include <flatfile.h>
#include <primitives/block.h>
#include <uint256.h>
#include <cassert>
#include <cstdint>
#include <string>
#include <vector>

namespace Consensus {
struct Params;
}

/** Bits of CBlockIndex::nStatus. The low three bits hold the validity level. */
enum BlockStatus : uint32_t {
    BLOCK_VALID_UNKNOWN = 0,
    //! Header accepted into the tree: parent known, header checks passed.
    BLOCK_VALID_TREE = 2,
    //! Data received and passed the context-free and contextual block checks.
    BLOCK_VALID_TRANSACTIONS = 3,
    //! Tested by peer logic; level 5 meets it. Never assigned.
    BLOCK_VALID_SPENDS = 4,
    //! Connected once with every check, scripts included.
    BLOCK_VALID_CONNECTED = 5,
    BLOCK_VALID_MASK = 7,

    BLOCK_HAVE_DATA = 8,
    BLOCK_HAVE_UNDO_DATA = 16,
    BLOCK_HAVE_MASK = BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA,

    //! The block or something it builds on is known invalid.
    BLOCK_FAILED_VALID = 32,
    //! Obsolete failure bit; index loading turns it into BLOCK_FAILED_VALID.
    BLOCK_FAILED_CHILD_OBSOLETE = 64,

    BLOCK_STORED_WITH_WITNESS = 128,
};

//! Sequence id of every entry created from a header or loaded from disk.
constexpr int32_t SEQ_ID_INIT_FROM_DISK = 1;
//! Sequence id of the entries on the active chain as loaded at start-up.
constexpr int32_t SEQ_ID_ON_LOADED_CHAIN = 0;

/** An entry of the block index: one known header with its place in the tree,
 *  its chain work, status and stored positions. Entries are owned by the block
 *  manager's map and never move, so plain pointers to them stay valid; fields
 *  are read and changed under cs_main. */
class CBlockIndex
{
public:
    //! Points at the key of the owning map entry; null only for a throw-away entry.
    const uint256* phashBlock{nullptr};
    CBlockIndex* pprev{nullptr};
    CBlockIndex* pskip{nullptr};
    int nHeight{0};
    //! Number of the blk/rev file pair holding the block and undo data.
    int nFile{0};
    uint32_t nBlockDataPos{0};
    uint32_t nUndoDataPos{0};
    //! Total work of the chain up to and including this block.
    arith_uint256 nChainWork;
    //! Transactions in this block; 0 until its data has arrived.
    uint32_t nTx{0};
    //! Transactions in the chain up to and including this block; 0 when unknown.
    uint64_t m_chain_tx_count{0};
    uint32_t nStatus{0};

    int32_t nVersion{0};
    uint256 hashMerkleRoot;
    uint32_t nTimestamp{0};
    uint32_t nBits{0};
    uint32_t nHeaderNonce{0};

    //! Arrival order of the block's data; lower wins among tips of equal work.
    int32_t nSequenceId{SEQ_ID_INIT_FROM_DISK};
    //! Largest header time of this entry and its ancestors.
    uint32_t nMaxTimestamp{0};

    CBlockIndex() = default;
    explicit CBlockIndex(const CBlockHeader& block)
        : nVersion{block.nVersion}, hashMerkleRoot{block.hashMerkleRoot}, nTimestamp{block.nTime}, nBits{block.nBits},
          nHeaderNonce{block.nNonce}
    {
    }

    uint256 GetBlockHash() const
    {
        assert(phashBlock != nullptr);
        return *phashBlock;
    }

    /** The header this entry was built from, with the parent's hash (zero without a parent). */
    CBlockHeader GetBlockHeader() const;

    int64_t GetBlockTime() const { return nTimestamp; }
    int64_t GetBlockTimeMax() const { return nMaxTimestamp; }

    /** (nFile, nBlockDataPos) when the block data is stored, else the null position. */
    FlatFilePos GetBlockPos() const;
    /** (nFile, nUndoDataPos) when the undo data is stored, else the null position. */
    FlatFilePos GetUndoPos() const;

    bool HaveNumChainTxs() const { return m_chain_tx_count != 0; }

    /** Median of the times of this entry and up to ten ancestors (the upper
     *  middle value when fewer than eleven exist). */
    int64_t MedianTimePast() const;

    /** False when failed; else whether the validity level reaches level. */
    bool MeetsValidity(BlockStatus level) const
    {
        assert(!(level & ~BLOCK_VALID_MASK));
        if (nStatus & BLOCK_FAILED_VALID) return false;
        return (nStatus & BLOCK_VALID_MASK) >= level;
    }

    /** Raises the validity level to level; never lowers it. True when it changed. */
    bool PromoteValidity(BlockStatus level)
    {
        assert(!(level & ~BLOCK_VALID_MASK));
        if (nStatus & BLOCK_FAILED_VALID) return false;
        if ((nStatus & BLOCK_VALID_MASK) < level) {
            nStatus = (nStatus & ~BLOCK_VALID_MASK) | level;
            return true;
        }
        return false;
    }

    /** Sets pskip from pprev; call once pprev and nHeight are set. */
    void LinkSkip();

    /** The ancestor at height (this entry at its own height), or null when
     *  height is negative or above this entry. Logarithmic in the distance. */
    CBlockIndex* GetAncestor(int height);
    const CBlockIndex* GetAncestor(int height) const;

    std::string Describe() const;
};

/** Expected hashes for one block at the compact target; 0 for a negative,
 *  overflowing or zero target. */
arith_uint256 ComputeBlockProof(uint32_t nBits);
inline arith_uint256 ComputeBlockProof(const CBlockIndex& block) { return ComputeBlockProof(block.nBits); }

/** Seconds of block production at the tip's difficulty that the work between
 *  from and to is worth; negative when from has more work. Saturates at 63 bits. */
int64_t ProofEquivalentSeconds(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip,
                               const Consensus::Params& params);

/** The deepest entry that both descend from (or are), null when none. */
const CBlockIndex* FindLastCommonAncestor(const CBlockIndex* a, const CBlockIndex* b);

/** Sum of the proofs of the headers' compact targets. */
arith_uint256 SumHeadersWork(const std::vector<CBlockHeader>& headers);

/** A position in a chain: block hashes from the tip back to the genesis block. */
struct CBlockLocator {
    std::vector<uint256> vHave;

    CBlockLocator() = default;
    explicit CBlockLocator(std::vector<uint256> have) : vHave{std::move(have)} {}
    bool IsNull() const { return vHave.empty(); }
    void SetNull() { vHave.clear(); }

    SERIALIZE_METHODS(CBlockLocator, obj)
    {
        int32_t version = 0; // written for compatibility, ignored when read
        READWRITE(version, obj.vHave);
    }
};

/** The hashes h, h-1 .. h-10, then steps doubling, always ending at the genesis block. */
std::vector<uint256> LocatorEntries(const CBlockIndex* index);
CBlockLocator BuildLocator(const CBlockIndex* index);

/** One path through the block tree from genesis to a tip, indexed by height.
 *  Not thread-safe; guarded by cs_main. */
class CChain
{
public:
    CBlockIndex* Genesis() const { return m_chain.empty() ? nullptr : m_chain.front(); }
    CBlockIndex* Tip() const { return m_chain.empty() ? nullptr : m_chain.back(); }
    /** The entry at height, or null outside 0 .. Height(). */
    CBlockIndex* operator[](int height) const
    {
        if (height < 0 || height >= static_cast<int>(m_chain.size())) return nullptr;
        return m_chain[height];
    }
    bool Includes(const CBlockIndex* index) const { return index && (*this)[index->nHeight] == index; }
    /** The entry after index when index is in the chain, else null. */
    CBlockIndex* Next(const CBlockIndex* index) const { return Includes(index) ? (*this)[index->nHeight + 1] : nullptr; }
    /** Height of the tip; -1 when empty. */
    int Height() const { return static_cast<int>(m_chain.size()) - 1; }
    /** Makes index the tip, rewriting only the positions that change. */
    void MoveTipTo(CBlockIndex& index);
    /** Empties the chain. */
    void Clear() { m_chain.clear(); }
    /** The last entry of this chain that is index or one of its ancestors; null for null. */
    const CBlockIndex* ForkPoint(const CBlockIndex* index) const;
    /** The first entry whose nMaxTimestamp is at least time and whose height is
     *  at least height; null when none. */
    CBlockIndex* FirstWithTimeAndHeight(int64_t time, int height) const;

private:
    std::vector<CBlockIndex*> m_chain;
};

#endif // QUENDAL_CHAIN_H
