/*
 * Navigates the tree of block index entries and measures the work behind it. Besides its parent,
 * an entry can link to one far ancestor whose height depends on its own height alone, which lets
 * ancestor lookups, fork searches and locators jump instead of visiting every parent. LinkSkip
 * sets that link and needs the parent and height in place first. CChain holds one branch as an
 * array indexed by height, so membership and time searches need no walk.
 */
#include <chain.h>

#include <consensus/params.h>
#include <tinyformat/tinyformat.h>

#include <algorithm>
#include <limits>

namespace {

int ClearLowestBit(int n) { return n & (n - 1); }

/** Height of the skip target: jumps far while keeping every walk short. */
int SkipHeightFor(int height)
{
    if (height < 2) return 0;
    // Even heights clear their lowest set bit: 12 goes to 8. Odd ones clear two bits of the height
    // below and add one: 15 goes from 14 through 12 to 8, giving 9.
    return (height & 1) ? ClearLowestBit(ClearLowestBit(height - 1)) + 1 : ClearLowestBit(height);
}

} // namespace

CBlockHeader CBlockIndex::GetBlockHeader() const
{
    CBlockHeader header;
    header.nVersion = nVersion;
    // Without a parent, as for the genesis block, the previous hash keeps its default value.
    if (pprev) header.hashPrevBlock = pprev->GetBlockHash();
    header.hashMerkleRoot = hashMerkleRoot;
    header.nTime = nTimestamp;
    header.nBits = nBits;
    header.nNonce = nHeaderNonce;
    return header;
}

FlatFilePos CBlockIndex::GetBlockPos() const
{
    if (nStatus & BLOCK_HAVE_DATA) return {nFile, nBlockDataPos};
    return {};
}

FlatFilePos CBlockIndex::GetUndoPos() const
{
    if (nStatus & BLOCK_HAVE_UNDO_DATA) return {nFile, nUndoDataPos};
    return {};
}

int64_t CBlockIndex::MedianTimePast() const
{
    constexpr int SPAN = 11;
    int64_t times[SPAN];
    int count = 0;
    for (const CBlockIndex* walk = this; walk && count < SPAN; walk = walk->pprev) times[count++] = walk->GetBlockTime();
    std::sort(times, times + count);
    // Near the start of the chain fewer than 11 times exist; with an even count this takes the
    // upper of the middle two.
    return times[count / 2];
}

void CBlockIndex::LinkSkip()
{
    // The search starts at the parent, since this entry's own skip link is not set yet.
    if (pprev) pskip = pprev->GetAncestor(SkipHeightFor(nHeight));
}

const CBlockIndex* CBlockIndex::GetAncestor(int height) const
{
    if (height > nHeight || height < 0) return nullptr;
    const CBlockIndex* walk = this;
    int height_walk = nHeight;
    while (height_walk > height) {
        const int height_skip = SkipHeightFor(height_walk);
        const int height_skip_prev = SkipHeightFor(height_walk - 1);
        // Takes the skip link unless it overshoots, or unless the parent's link lands more than 2
        // lower without overshooting. From 12 to 1, the link leads to 8 but that of 11 leads to 1,
        // so stepping to 11 and jumping is shorter.
        if (walk->pskip && (height_skip == height ||
                            (height_skip > height && !(height_skip_prev < height_skip - 2 && height_skip_prev >= height)))) {
            walk = walk->pskip;
            height_walk = height_skip;
        } else {
            const CBlockIndex* pindexWalk = walk;
            assert(pindexWalk->pprev);
            walk = walk->pprev;
            --height_walk;
        }
    }
    return walk;
}

CBlockIndex* CBlockIndex::GetAncestor(int height)
{
    return const_cast<CBlockIndex*>(static_cast<const CBlockIndex*>(this)->GetAncestor(height));
}

std::string CBlockIndex::Describe() const
{
    return strprintf("CBlockIndex(pprev=%p, nHeight=%d, merkle=%s, hashBlock=%s)", static_cast<const void*>(pprev),
                     nHeight, hashMerkleRoot.ToHexString(), GetBlockHash().ToHexString());
}

arith_uint256 ComputeBlockProof(uint32_t nBits)
{
    // A header, its block and the tip mostly share one compact target, and the
    // division is the costly part: each thread keeps its last answer. The
    // start value is right, since compact 0 is the zero target of proof 0.
    struct LastProof {
        uint32_t bits{0};
        arith_uint256 proof{0};
    };
    thread_local LastProof last;
    if (nBits == last.bits) return last.proof;
    arith_uint256 target;
    bool negative;
    bool overflow;
    target.FromCompact(nBits, &negative, &overflow);
    // Stays zero for a negative, overflowing or zero target, so such a header adds no work.
    arith_uint256 proof{0};
    // 2^256 / (target + 1) does not fit, but equals ~target / (target + 1) + 1.
    if (!negative && !overflow && !target.IsZero()) proof = (~target / (target + 1)) + 1;
    last = {nBits, proof};
    return proof;
}

// The time the work between the two entries would take at the tip's difficulty: positive when to
// has more work, otherwise zero or negative. The tip's proof is the divisor and must not be zero.
int64_t ProofEquivalentSeconds(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip,
                               const Consensus::Params& params)
{
    arith_uint256 r;
    int sign = 1;
    if (to.nChainWork > from.nChainWork) {
        r = to.nChainWork - from.nChainWork;
    } else {
        r = from.nChainWork - to.nChainWork;
        sign = -1;
    }
    // Multiplies before dividing, so that fractions of a block count: 1.5 tip proofs at a spacing
    // of 600 give 900, not 600.
    r = r * arith_uint256(params.nPowTargetSpacing) / ComputeBlockProof(tip);
    // More than 63 bits do not fit int64_t; the result saturates at its largest value, with the
    // sign kept.
    if (r.BitLength() > 63) return sign * std::numeric_limits<int64_t>::max();
    return sign * static_cast<int64_t>(r.GetLow64());
}

// Brings both entries to one height, then moves them in step. Equal heights have equal skip
// heights, so the two stay level and meet exactly at the fork. Neither argument may be null.
const CBlockIndex* FindLastCommonAncestor(const CBlockIndex* a, const CBlockIndex* b)
{
    if (a->nHeight > b->nHeight) {
        a = a->GetAncestor(b->nHeight);
    } else if (b->nHeight > a->nHeight) {
        b = b->GetAncestor(a->nHeight);
    }
    while (a != b && a && b) {
        // Differing skip targets at one height mean the fork lies below both, so the jump cannot
        // pass it. Once the targets agree, single parent steps close in.
        while (a->pskip != b->pskip && a->pskip && b->pskip) {
            a = a->pskip;
            b = b->pskip;
        }
        a = a->pprev;
        b = b->pprev;
    }
    return a == b ? a : nullptr;
}

arith_uint256 SumHeadersWork(const std::vector<CBlockHeader>& headers)
{
    arith_uint256 total;
    for (const CBlockHeader& header : headers) total += ComputeBlockProof(header.nBits);
    return total;
}

std::vector<uint256> LocatorEntries(const CBlockIndex* index)
{
    std::vector<uint256> have;
    if (!index) return have;
    int step = 1;
    have.reserve(32);
    while (index) {
        have.push_back(index->GetBlockHash());
        if (index->nHeight == 0) break;
        const int height = std::max(index->nHeight - step, 0);
        index = index->GetAncestor(height);
        // Twelve consecutive hashes from the tip come first, then the gaps double: for tip height
        // h, h - 11 is followed by h - 13, h - 17 and h - 25. Clamping at 0 makes the genesis
        // block the last entry.
        if (have.size() > 10) step *= 2;
    }
    return have;
}

CBlockLocator BuildLocator(const CBlockIndex* index) { return CBlockLocator{LocatorEntries(index)}; }

void CChain::MoveTipTo(CBlockIndex& index)
{
    CBlockIndex* walk = &index;
    // Drops entries above a lower new tip; slots added for a higher one are null and so get filled
    // below.
    m_chain.resize(walk->nHeight + 1);
    // Stops at the first entry already in place, since everything under it is shared. A
    // reorganisation rewrites only the part above the fork.
    while (walk && m_chain[walk->nHeight] != walk) {
        m_chain[walk->nHeight] = walk;
        walk = walk->pprev;
    }
}

const CBlockIndex* CChain::ForkPoint(const CBlockIndex* index) const
{
    if (!index) return nullptr;
    // Entries above the chain's tip cannot be in it, so one ancestor lookup replaces that part of
    // the walk.
    if (index->nHeight > Height()) index = index->GetAncestor(Height());
    while (index && !Includes(index)) index = index->pprev;
    return index;
}

CBlockIndex* CChain::FirstWithTimeAndHeight(int64_t time, int height) const
{
    const auto it = std::lower_bound(m_chain.begin(), m_chain.end(), std::pair{time, height},
                                     [](const CBlockIndex* entry, const std::pair<int64_t, int>& want) {
                                         // An entry is passed over while either value falls short,
                                         // so the result meets both. The binary search relies on
                                         // nMaxTimestamp never decreasing with height.
                                         return static_cast<int64_t>(entry->nMaxTimestamp) < want.first ||
                                                entry->nHeight < want.second;
                                     });
    return it == m_chain.end() ? nullptr : *it;
}
