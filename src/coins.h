#ifndef QUENDAL_COINS_H
#define QUENDAL_COINS_H

#include <primitives/transaction.h>

#include <cstddef>
#include <cstdint>
#include <utility>

/** One unspent output: the output, the height of the block that created it
 *  and whether a coinbase did. A coin whose amount is -1 (a null output) is
 *  spent; a spent coin holds no heap memory. */
class Coin
{
public:
    CTxOut out;
    //! Coinbase flag and height share one word: height * 2 + flag.
    unsigned int fCoinBase : 1;
    uint32_t nHeight : 31;

    /** A spent coin: null output, height 0, not from a coinbase. */
    Coin() : fCoinBase(false), nHeight(0) {}
    Coin(CTxOut out_in, uint32_t height, bool coinbase)
        : out(std::move(out_in)), fCoinBase(coinbase), nHeight(height) {}

    /** Marks the coin spent and releases the script's heap storage. */
    void Clear()
    {
        out.SetNull();
        out.scriptPubKey.shrink_to_fit();
        fCoinBase = false;
        nHeight = 0;
    }

    bool IsCoinBase() const { return fCoinBase; }
    bool IsSpent() const { return out.IsNull(); }

    /** Heap bytes held by the script (0 while it is stored inline). */
    size_t DynamicMemoryUsage() const;
};

/** The shared answer for a missing coin: always spent, never changed. */
extern const Coin coinEmpty;

/** Weight of the smallest output: an 8-byte amount and an empty script. */
extern const size_t MIN_TRANSACTION_OUTPUT_WEIGHT;

/** Most outputs a transaction of a valid block can have; lookups of a
 *  transaction's outputs by index stop there. */
extern const size_t MAX_OUTPUTS_PER_BLOCK;

#endif // QUENDAL_COINS_H
