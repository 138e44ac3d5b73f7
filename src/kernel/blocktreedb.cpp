#include <kernel/blocktreedb.h>

#include <tinyformat/tinyformat.h>
#include <util/time.h>
#include <validation.h>

void CBlockFileInfo::AddBlock(uint32_t height, uint64_t time)
{
    if (block_count == 0 || height_first > height) height_first = height;
    if (block_count == 0 || time_first > time) time_first = time;
    ++block_count;
    if (height > height_last) height_last = height;
    if (time > time_last) time_last = time;
}

std::string CBlockFileInfo::ToString() const
{
    return strprintf("CBlockFileInfo(blocks=%u, size=%u, heights=%u...%u, time=%s...%s)", block_count, data_size,
                     height_first, height_last, FormatIso8601Date(static_cast<int64_t>(time_first)),
                     FormatIso8601Date(static_cast<int64_t>(time_last)));
}

StoredBlockIndex::StoredBlockIndex(const CBlockIndex& entry)
{
    MutexLockScope lock{cs_main};
    nHeight = entry.nHeight;
    nStatus = entry.nStatus;
    nTx = entry.nTx;
    nFile = entry.nFile;
    nBlockDataPos = entry.nBlockDataPos;
    nUndoDataPos = entry.nUndoDataPos;
    nVersion = entry.nVersion;
    hashPrev = entry.pprev ? entry.pprev->GetBlockHash() : uint256{};
    hashMerkleRoot = entry.hashMerkleRoot;
    nTimestamp = entry.nTimestamp;
    nBits = entry.nBits;
    nHeaderNonce = entry.nHeaderNonce;
}

CBlockHeader StoredBlockIndex::Header() const
{
    CBlockHeader header;
    header.nVersion = nVersion;
    header.hashPrevBlock = hashPrev;
    header.hashMerkleRoot = hashMerkleRoot;
    header.nTime = nTimestamp;
    header.nBits = nBits;
    header.nNonce = nHeaderNonce;
    return header;
}

void StoredBlockIndex::CopyTo(CBlockIndex& entry) const
{
    MutexLockScope lock{cs_main};
    entry.nHeight = nHeight;
    entry.nFile = nFile;
    entry.nBlockDataPos = nBlockDataPos;
    entry.nUndoDataPos = nUndoDataPos;
    entry.nVersion = nVersion;
    entry.hashMerkleRoot = hashMerkleRoot;
    entry.nTimestamp = nTimestamp;
    entry.nBits = nBits;
    entry.nHeaderNonce = nHeaderNonce;
    entry.nStatus = nStatus;
    entry.nTx = nTx;
}
