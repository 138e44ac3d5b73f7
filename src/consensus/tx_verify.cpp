/*
 * Checks a transaction against its surroundings: lock times against a block, and inputs, fee and
 * signature-operation cost against the coins it spends. Relative locks are first reduced to a
 * LockPair of last invalid height and time, which EvaluateLockPair then compares with the block.
 * The coin-based functions read through SpentCoin, which asserts that the coin is unspent, so the
 * inputs must be known to exist before it is called; CheckTxInputs tests this itself, while
 * ComputeTransactionSigOpCost relies on its caller.
 */
#include <consensus/tx_verify.h>

#include <chain.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/sigcheck.h>
#include <script/verify.h>
#include <tinyformat/tinyformat.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cassert>

namespace {

// Time-based relative locks count in steps of 2^9 = 512 seconds.
constexpr int SEQUENCE_LOCKTIME_GRANULARITY = 9;

const Coin& SpentCoin(const CCoinsViewCache& inputs, const CTxIn& in)
{
    const Coin& coin = inputs.AccessCoinRef(in.prevout);
    assert(!coin.IsSpent());
    return coin;
}

} // namespace

LockPair CalculateSequenceLocks(const CTransaction& tx, unsigned int flags, std::vector<int32_t>& prevHeights,
                                const CBlockIndex& block)
{
    assert(prevHeights.size() == tx.vin.size());
    // With -1 in both members any block passes, since heights start at 0 and the comparison is
    // strict.
    int32_t min_height = -1;
    int64_t min_time = -1;
    // The comparison is unsigned, so a version with its top bit set counts as at least 2.
    if (static_cast<uint32_t>(tx.version) < 2 || !(flags & LOCKTIME_VERIFY_SEQUENCE)) return {min_height, min_time};

    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const uint32_t sequence = tx.vin[i].nSequence;
        if (sequence & SEQUENCE_LOCKTIME_DISABLE_FLAG) {
            prevHeights[i] = 0;
            continue;
        }
        const int32_t nCoinHeight = prevHeights[i];
        const int64_t value = sequence & SEQUENCE_LOCKTIME_MASK;
        if (sequence & SEQUENCE_LOCKTIME_TYPE_FLAG) {
            // Measured from the median time past of the block before the coin's.
            const CBlockIndex* base = block.GetAncestor(std::max(nCoinHeight - 1, 0));
            assert(block.GetAncestor(std::max(nCoinHeight - 1, 0)));
            // The result is the last time that fails, hence the - 1: a value of 2 on a base time T
            // gives T + 1023, so a median time past of T + 1024 is the first to pass. Taking the
            // maximum lets the strictest input decide.
            min_time = std::max(min_time, base->MedianTimePast() + (value << SEQUENCE_LOCKTIME_GRANULARITY) - 1);
        } else {
            // A coin at height 100 with a value of 10 gives 109, so block 110 is the first that
            // may include the transaction.
            min_height = std::max<int32_t>(min_height, static_cast<int32_t>(nCoinHeight + value - 1));
        }
    }
    return {min_height, min_time};
}

bool EvaluateLockPair(const CBlockIndex& block, LockPair lock_pair)
{
    // Time is judged by the predecessor's median time past, not by the block's own timestamp, so a
    // block without a predecessor cannot be evaluated.
    assert(block.pprev);
    const int64_t block_time = block.pprev->MedianTimePast();
    return lock_pair.first < block.nHeight && lock_pair.second < block_time;
}

bool CheckSequenceLocksForBlock(const CTransaction& tx, unsigned int flags, std::vector<int32_t>& prevHeights,
                                const CBlockIndex& block)
{
    return EvaluateLockPair(block, CalculateSequenceLocks(tx, flags, prevHeights, block));
}

bool IsFinalTransaction(const CTransaction& tx, int32_t block_height, int64_t block_time)
{
    if (tx.nLockTime == 0) return true;
    const int64_t lock_time = tx.nLockTime;
    // The threshold decides whether the lock time is a height or a time. The comparison is strict:
    // a lock time of 500 is first met in block 501.
    if (lock_time < (tx.nLockTime < LOCKTIME_THRESHOLD ? int64_t{block_height} : block_time)) return true;
    // A lock time not yet reached is void when every input opts out of it.
    return std::all_of(tx.vin.begin(), tx.vin.end(),
                       [](const CTxIn& in) { return in.nSequence == CTxIn::SEQUENCE_FINAL; });
}

uint32_t LegacySigOpCount(const CTransaction& tx)
{
    uint32_t count = 0;
    for (const CTxIn& in : tx.vin) count += in.scriptSig.CountSigOps(false);
    for (const CTxOut& out : tx.vout) count += out.scriptPubKey.CountSigOps(false);
    return count;
}

int64_t ComputeTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& inputs, script_verify_flags flags)
{
    int64_t cost = int64_t{LegacySigOpCount(tx)} * WITNESS_SCALE_FACTOR;
    // A coinbase spends no existing coin, so it must return before the SpentCoin lookups below.
    if (tx.IsCoinBase()) return cost;
    if (flags & SCRIPT_VERIFY_P2SH) {
        int64_t p2sh = 0;
        for (const CTxIn& in : tx.vin) {
            const CScript& spent = SpentCoin(inputs, in).out.scriptPubKey;
            if (spent.IsP2SH()) p2sh += spent.CountP2SHSigOps(in.scriptSig);
        }
        cost += p2sh * WITNESS_SCALE_FACTOR;
    }
    for (const CTxIn& in : tx.vin) {
        // Witness operations are added unscaled, unlike the legacy and P2SH counts.
        cost += WitnessSigOpCount(in.scriptSig, SpentCoin(inputs, in).out.scriptPubKey, &in.scriptWitness, flags);
    }
    return cost;
}

bool CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs, int spend_height,
                   CAmount& txfee)
{
    // Must come before the loop, because SpentCoin would stop the program on a missing coin
    // instead of rejecting the transaction.
    if (!inputs.HaveInputs(tx)) {
        return state.MarkInvalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent",
                                 strprintf("%s: inputs missing/spent", "CheckTxInputs"));
    }
    CAmount value_in = 0;
    for (const CTxIn& in : tx.vin) {
        const Coin& coin = SpentCoin(inputs, in);
        // A coinbase coin from height 51 has depth 99 at spend height 150 and is refused; one from
        // height 50 has depth 100 and passes.
        if (coin.IsCoinBase() && static_cast<unsigned>(spend_height - static_cast<int>(coin.nHeight)) < COINBASE_MATURITY) {
            return state.MarkInvalid(TxValidationResult::TX_SPEND_TOO_EARLY, "bad-txns-premature-spend-of-coinbase",
                                     strprintf("tried to spend coinbase at depth %d", spend_height - static_cast<int>(coin.nHeight)));
        }
        // The coin's own value is tested first, so the sum adds two amounts within the money range
        // and cannot overflow.
        if (!MoneyRange(coin.out.nValue) || !MoneyRange(value_in + coin.out.nValue)) {
            return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange");
        }
        value_in += coin.out.nValue;
    }
    const CAmount value_out = tx.GetValueOut();
    if (value_in < value_out) {
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout",
                                 strprintf("value in (%s) < value out (%s)", FormatAmount(value_in), FormatAmount(value_out)));
    }
    const CAmount fee = value_in - value_out;
    if (!MoneyRange(fee)) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-fee-outofrange");
    // Written only once every check has passed, so a failure leaves the caller's value as it was.
    txfee = fee;
    return true;
}
