#ifndef QUENDAL_UNDO_H
#define QUENDAL_UNDO_H

#include <coins.h>
#include <compressor.h>
#include <primitives/transaction.h>
#include <serialize.h>

#include <cstdint>
#include <vector>

/** A spent coin as undo data stores it: VarInt(height * 2 + coinbase flag),
 *  a legacy zero byte when the height is above 0 (read as a VarInt and
 *  ignored), then the output in compact form. Works on Coin's public fields. */
struct TxInUndoFormatter {
    template <typename Stream>
    void Ser(Stream& s, const Coin& coin)
    {
        EmitVarInt(s, static_cast<uint32_t>(coin.nHeight) * 2 + (coin.fCoinBase ? 1u : 0u));
        if (coin.nHeight > 0) EmitVarInt(s, uint32_t{0});
        TxOutCompression().Ser(s, coin.out);
    }

    template <typename Stream>
    void Unser(Stream& s, Coin& coin)
    {
        const uint32_t code{ReadVarInt<uint32_t>(s)};
        coin.nHeight = code >> 1;
        coin.fCoinBase = code & 1;
        if (coin.nHeight > 0) (void)ReadVarInt<uint32_t>(s);
        coin.out = CTxOut{};
        TxOutCompression().Unser(s, coin.out);
    }
};

/** Undo data of one transaction: the coins its inputs spent, in input order. */
class CTxUndo
{
public:
    std::vector<Coin> vprevout;

    SERIALIZE_METHODS(CTxUndo, obj) { READWRITE(Using<VectorField<TxInUndoFormatter>>(obj.vprevout)); }
};

/** Undo data of one block: one CTxUndo per transaction after the coinbase,
 *  in block order. */
class CBlockUndo
{
public:
    std::vector<CTxUndo> vtxundo;

    SERIALIZE_METHODS(CBlockUndo, obj) { READWRITE(obj.vtxundo); }
};

#endif // QUENDAL_UNDO_H
