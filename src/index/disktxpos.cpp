#include <index/disktxpos.h>

#include <chain.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <util/check.h>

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

util::Expected<CTransactionRef, node::ReadBlockFailure> ReadTxAtEntry(const node::BlockManager& blockman,
                                                                       const node::PlacedBlock& placed,
                                                                       const TxFilePos& pos,
                                                                       const std::optional<Txid>& asked)
{
    const CBlockIndex& block{*Assert(placed.entry)};
    if (const auto read{blockman.ReadStoredTx(pos, pos.nTxOffset)}; read && read->header_hash == block.GetBlockHash()) {
        // Data checked whole since the start is the block's: what the offset
        // reads there is its transaction, or for a stale entry none or bytes
        // that the caller's comparison turns away.
        if (placed.checked) return read->tx;
        if (read->tx && asked && read->tx->GetHash() == *asked && !read->tx->HasWitnessData()) return read->tx;
    }
    return ReadTxInBlock(blockman, block, pos);
}
