/*
 * Reads back one transaction at a position an index recorded. ReadTxAtEntry tries a short read of
 * that transaction alone and turns to ReadTxInBlock, which reads the whole block and walks it,
 * when the short read does not settle the answer.
 */
#include <index/disktxpos.h>

#include <chain.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <util/check.h>

#include <algorithm>

util::Expected<CTransactionRef, node::ReadBlockFailure> ReadTxInBlock(const node::BlockManager& blockman,
                                                                       const CBlockIndex& block, const TxFilePos& pos)
{
    CBlock data;
    if (auto read{blockman.ReadCheckedBlock(data, block)}; !read) return util::Unexpected{std::move(read.error())};
    TxFilePos at{pos, GetSizeOfCompactSize(data.vtx.size())};
    for (const CTransactionRef& tx : data.vtx) {
        // Only an exact start matches. With three transactions the count takes 1 byte, so the
        // first starts at 1 and, if 250 bytes long, the second at 251; an offset of 100 ends in
        // null.
        if (at.nTxOffset == pos.nTxOffset) return tx;
        at.nTxOffset += GetSerializeSize(TX_WITH_WITNESS(*tx));
    }
    return CTransactionRef{};
}

util::Expected<CTransactionRef, node::ReadBlockFailure> ReadTxAtEntry(const node::BlockManager& blockman,
                                                                       const node::PlacedBlock& placed,
                                                                       const TxFilePos& pos, const TxAsked& asked)
{
    const CBlockIndex& block{*Assert(placed.entry)};
    const auto read{blockman.ReadStoredTx(pos, pos.nTxOffset)};
    if (read && read->header_hash == block.GetBlockHash() && read->tx) {
        const CTransaction& tx{*read->tx};
        const Txid* txid{std::get_if<Txid>(&asked)};
        const bool is_asked{txid ? tx.GetHash() == *txid : std::ranges::any_of(tx.vin, [&](const CTxIn& in) {
            return in.prevout == std::get<COutPoint>(asked);
        })};
        // An id covers every byte but the witness data.
        const bool vouched{txid && !tx.HasWitnessData()};
        // A look-up by spent output is never vouched for, so it needs a checked block.
        if (is_asked && (placed.checked || vouched)) return read->tx;
    }
    return ReadTxInBlock(blockman, block, pos);
}
