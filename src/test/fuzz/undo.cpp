// Block undo records as the undo files hold them.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/roundtrip.h>

#include <consensus/amount.h>
#include <streams.h>
#include <undo.h>

#include <ios>

bool fuzz::Undo(Input data)
{
    SpanReader r{data};
    CBlockUndo undo;
    try {
        r >> undo;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    // What was read writes out in a form that reads back and writes the same,
    // for amounts the node can have stored: the compact form of others wraps.
    for (const CTxUndo& tx : undo.vtxundo) {
        for (const Coin& coin : tx.vprevout) {
            if (!MoneyRange(coin.out.nValue)) return true;
        }
    }
    CheckWritesBackTheSame(undo);
    return true;
}

QUENDAL_FUZZ_ENTRY(fuzz::Undo)
