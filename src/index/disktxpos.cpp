#include <index/disktxpos.h>

#include <chain.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <streams.h>
#include <util/sync.h>
#include <validation.h>

#include <exception>
#include <optional>

namespace {

//! The hash of the header stored at pos; nothing when it cannot be read.
std::optional<uint256> ReadBlockHashAtPos(const node::BlockManager& blockman, const FlatFilePos& pos)
{
    AutoFile file{blockman.OpenBlockFile(pos, /*read_only=*/true)};
    if (file.IsNull()) return std::nullopt;
    try {
        CBlockHeader header;
        file >> header;
        return header.GetHash();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

const CBlockIndex* ActiveBlockPlacedAt(const CChain& chain, const FlatFilePos& pos)
{
    for (int height{chain.Height()}; height >= 0; --height) {
        if (chain[height]->GetBlockPos() == pos) return chain[height];
    }
    return nullptr;
}

const CBlockIndex* ActiveBlockStoredAt(const Chainstate& chainstate, const FlatFilePos& pos)
{
    const std::optional<uint256> hash{ReadBlockHashAtPos(chainstate.m_blockman, pos)};
    if (!hash) return nullptr;
    MutexLockScope lock{cs_main};
    const CBlockIndex* block{chainstate.m_blockman.LookupBlockIndex(*hash)};
    if (!block || block->GetBlockPos() != pos) return nullptr;
    return chainstate.m_chain.Includes(block) ? block : nullptr;
}

util::Expected<CTransactionRef, node::ReadBlockFailure> ReadTxInBlock(const node::BlockManager& blockman,
                                                                       const CBlockIndex& block, const TxFilePos& pos)
{
    CBlock data;
    if (auto read{blockman.ReadCheckedBlock(data, block)}; !read) return util::Unexpected{std::move(read.error())};
    TxFilePos at{pos, GetSizeOfCompactSize(data.vtx.size())};
    for (const CTransactionRef& tx : data.vtx) {
        if (at.nTxOffset == pos.nTxOffset) return tx;
        at.nTxOffset += GetSerializeSize(TX_WITH_WITNESS(*tx));
    }
    return CTransactionRef{};
}
