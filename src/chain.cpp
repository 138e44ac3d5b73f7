#include <chain.h>

#include <algorithm>

namespace {

int InvertLowestOne(int n) { return n & (n - 1); }

/** Height of the skip target: jumps far while keeping every walk short. */
int GetSkipHeight(int height)
{
    if (height < 2) return 0;
    return (height & 1) ? InvertLowestOne(InvertLowestOne(height - 1)) + 1 : InvertLowestOne(height);
}

} // namespace

void CBlockIndex::BuildSkip()
{
    if (pprev) pskip = pprev->GetAncestor(GetSkipHeight(nHeight));
}

const CBlockIndex* CBlockIndex::GetAncestor(int height) const
{
    if (height > nHeight || height < 0) return nullptr;
    const CBlockIndex* walk = this;
    int height_walk = nHeight;
    while (height_walk > height) {
        const int height_skip = GetSkipHeight(height_walk);
        const int height_skip_prev = GetSkipHeight(height_walk - 1);
        if (walk->pskip && (height_skip == height ||
                            (height_skip > height && !(height_skip_prev < height_skip - 2 && height_skip_prev >= height)))) {
            walk = walk->pskip;
            height_walk = height_skip;
        } else {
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
        if (have.size() > 10) step *= 2;
    }
    return have;
}

CBlockLocator BuildLocator(const CBlockIndex* index) { return CBlockLocator{LocatorEntries(index)}; }

void CChain::SetTip(CBlockIndex& index)
{
    CBlockIndex* walk = &index;
    m_chain.resize(walk->nHeight + 1);
    while (walk && m_chain[walk->nHeight] != walk) {
        m_chain[walk->nHeight] = walk;
        walk = walk->pprev;
    }
}

const CBlockIndex* CChain::FindFork(const CBlockIndex* index) const
{
    if (!index) return nullptr;
    if (index->nHeight > Height()) index = index->GetAncestor(Height());
    while (index && !Contains(index)) index = index->pprev;
    return index;
}
