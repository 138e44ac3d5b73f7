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

class CBlockIndex;
class CChain;
class Chainstate;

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

/** The block of the active chain the block index places at pos, whatever
 *  the files hold there; null when none. The caller holds cs_main. */
const CBlockIndex* ActiveBlockPlacedAt(const CChain& chain, const FlatFilePos& pos);

/** The block of the active chain whose data the files hold at pos, as the
 *  header read there names it; null for data of a block the node never kept
 *  there (one it forgot in an unclean stop, whose space other blocks took),
 *  of one the chain left, or a header that cannot be read. Takes cs_main
 *  only after the read. */
const CBlockIndex* ActiveBlockStoredAt(const Chainstate& chainstate, const FlatFilePos& pos);

/** The transaction of block that starts at pos's offset; null when none of
 *  its transactions starts there, so that the entry is not the block's. The
 *  block is read whole and checked against its header first. */
util::Expected<CTransactionRef, node::ReadBlockFailure> ReadTxInBlock(const node::BlockManager& blockman,
                                                                       const CBlockIndex& block, const TxFilePos& pos);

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
