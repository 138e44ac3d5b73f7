/*
 * Hashes headers and measures blocks by streaming their serialization into a hash writer or a
 * counter.
 */
#include <primitives/block.h>

#include <hash.h>

uint256 CBlockHeader::BlockHash() const
{
    HashWriter hw;
    hw << *this;
    return hw.GetHash();
}

size_t GetBlockSerializedSize(const TransactionSerParams& params, const CBlock& block)
{
    SizeCounter counter;
    counter << params(block);
    return counter.size();
}
