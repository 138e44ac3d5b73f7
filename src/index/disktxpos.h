#ifndef QUENDAL_INDEX_DISKTXPOS_H
#define QUENDAL_INDEX_DISKTXPOS_H

#include <flatfile.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <util/expected.h>

#include <cstdint>
#include <optional>
#include <string>

class CBlockIndex;
namespace node {
class BlockManager;
} // namespace node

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

//! The error of ReadTxAtPos when the block file does not open.
inline constexpr const char* CANNOT_OPEN_BLOCK{"cannot open block"};

/** Reads the header of the block at pos and the transaction at its offset;
 *  the error is CANNOT_OPEN_BLOCK or the reading failure's text. The file is
 *  closed on every path. */
util::Expected<TxAtPos, std::string> ReadTxAtPos(const node::BlockManager& blockman, const TxFilePos& pos);

/** The hash of the header of the block at pos; nothing when it cannot be read. */
std::optional<uint256> ReadBlockHashAtPos(const node::BlockManager& blockman, const FlatFilePos& pos);

/** The known block whose data the files hold at pos, read as block_hash
 *  there; null for data of a block the node never kept there (one it forgot
 *  in an unclean stop, whose space other blocks took). The caller holds
 *  cs_main. */
const CBlockIndex* BlockStoredAt(const node::BlockManager& blockman, const uint256& block_hash,
                                 const FlatFilePos& pos);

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
