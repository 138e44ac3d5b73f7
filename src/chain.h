#ifndef QUENDAL_CHAIN_H
#define QUENDAL_CHAIN_H

#include <primitives/block.h>
#include <uint256.h>

#include <cassert>
#include <cstdint>
#include <vector>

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
    //! Block file number and position of the block data inside it (under cs_main); -1 when none.
    int nFile{-1};
    uint32_t nDataPos{0};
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

    uint256 GetBlockHash() const
    {
        assert(phashBlock != nullptr);
        return *phashBlock;
    }
    int64_t GetBlockTime() const { return nTime; }

    /** Sets pskip from pprev; call once pprev and nHeight are set. */
    void BuildSkip();

    /** The ancestor at height, or null when height is negative or above this entry. */
    CBlockIndex* GetAncestor(int height);
    const CBlockIndex* GetAncestor(int height) const;
};

/** A position in a chain: block hashes from the tip back to the genesis block. */
struct CBlockLocator {
    std::vector<uint256> vHave;

    CBlockLocator() = default;
    explicit CBlockLocator(std::vector<uint256> have) : vHave{std::move(have)} {}
    bool IsNull() const { return vHave.empty(); }

    SERIALIZE_METHODS(CBlockLocator, obj)
    {
        int32_t version = 0; // written for compatibility, ignored when read
        READWRITE(version, obj.vHave);
    }
};

/** The hashes h, h-1 .. h-10, then steps doubling, always ending at the genesis block. */
std::vector<uint256> LocatorEntries(const CBlockIndex* index);
CBlockLocator BuildLocator(const CBlockIndex* index);

/** The active chain: entries indexed by height. Not thread-safe; guarded by cs_main. */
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
    bool Contains(const CBlockIndex* index) const { return index && (*this)[index->nHeight] == index; }
    /** The entry after index when index is in the chain, else null. */
    CBlockIndex* Next(const CBlockIndex* index) const { return Contains(index) ? (*this)[index->nHeight + 1] : nullptr; }
    /** Height of the tip; -1 when empty. */
    int Height() const { return static_cast<int>(m_chain.size()) - 1; }
    /** Makes index the tip, filling the entries below it from its ancestors. */
    void SetTip(CBlockIndex& index);
    /** The last entry of this chain that is index or one of its ancestors; null for null. */
    const CBlockIndex* FindFork(const CBlockIndex* index) const;
    const CBlockIndex* ForkPointWith(const CBlockIndex* index) const { return FindFork(index); }

private:
    std::vector<CBlockIndex*> m_chain;
};

#endif // QUENDAL_CHAIN_H
