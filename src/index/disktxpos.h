#ifndef QUENDAL_INDEX_DISKTXPOS_H
#define QUENDAL_INDEX_DISKTXPOS_H

#include <flatfile.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <util/expected.h>

#include <cstdint>
#include <variant>

class CBlockIndex;

/** Where a transaction lies in the block files: the block's position and the
 *  transaction's offset from the end of the 80-byte header (the transaction
 *  count's CompactSize included). */
struct TxFilePos : public FlatFilePos {
    uint32_t nTxOffset{0};

    TxFilePos() = default;
    TxFilePos(const FlatFilePos& block_pos, uint32_t tx_offset) : FlatFilePos{block_pos}, nTxOffset{tx_offset} {}

    SERIALIZE_METHODS(TxFilePos, obj)
    {
        READWRITE(Using<VarIntField<VarIntMode::NONNEGATIVE_SIGNED>>(obj.nFile), Using<VarIntField<>>(obj.nPos),
                  Using<VarIntField<>>(obj.nTxOffset));
    }
};

/** A transaction read back from the block files, with its block's hash. */
struct TxAtPos {
    CTransactionRef tx;
    uint256 block_hash;
};

/** The transaction of block that starts at pos's offset; null when none of
 *  its transactions starts there, so that the entry is not the block's. The
 *  block is read whole and checked against its header first. */
util::Expected<CTransactionRef, node::ReadBlockFailure> ReadTxInBlock(const node::BlockManager& blockman,
                                                                       const CBlockIndex& block, const TxFilePos& pos);

/** What a look-up asks of the transaction at its entry's position: that id,
 *  or a spend of that output. */
using TxAsked = std::variant<Txid, COutPoint>;

/** The transaction at an index entry's position in the block placed there
 *  (as placed says), for a look-up. Reads that transaction alone, inside the
 *  block's stored extent, and answers it when it is the one asked and can be
 *  trusted so: the block's data was checked since the start, or its id was
 *  asked and vouches for every byte (no witness data). Otherwise, and for
 *  anything else read there (another transaction, bytes that are none, an
 *  unreadable or other header), ReadTxInBlock tells a stale entry from
 *  damage; the caller then compares what it gets. */
util::Expected<CTransactionRef, node::ReadBlockFailure> ReadTxAtEntry(const node::BlockManager& blockman,
                                                                       const node::PlacedBlock& placed,
                                                                       const TxFilePos& pos, const TxAsked& asked);

/** The positions of the block's transactions, given the block's own position. */
template <typename Callback>
void ForEachTxPos(const CBlock& block, const FlatFilePos& block_pos, Callback&& callback)
{
    TxFilePos pos{block_pos, GetSizeOfCompactSize(block.vtx.size())};
    for (const CTransactionRef& tx : block.vtx) {
        callback(*tx, pos);
        pos.nTxOffset += GetSerializeSize(TX_WITH_WITNESS(*tx));
    }
}

#endif // QUENDAL_INDEX_DISKTXPOS_H
