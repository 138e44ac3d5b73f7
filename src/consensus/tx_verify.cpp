#include <consensus/tx_verify.h>

#include <chain.h>
#include <primitives/transaction.h>

#include <algorithm>
#include <cassert>

namespace {

constexpr uint32_t SEQUENCE_LOCKTIME_DISABLE_FLAG = 1U << 31;
constexpr uint32_t SEQUENCE_LOCKTIME_TYPE_FLAG = 1U << 22;
constexpr uint32_t SEQUENCE_LOCKTIME_MASK = 0x0000ffff;
constexpr int SEQUENCE_LOCKTIME_GRANULARITY = 9;

} // namespace

LockPair CalculateSequenceLocks(const CTransaction& tx, unsigned int flags, std::vector<int32_t>& prevHeights,
                                const CBlockIndex& block)
{
    assert(prevHeights.size() == tx.vin.size());
    int32_t min_height = -1;
    int64_t min_time = -1;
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
            min_time = std::max(min_time, base->MedianTimePast() + (value << SEQUENCE_LOCKTIME_GRANULARITY) - 1);
        } else {
            min_height = std::max<int32_t>(min_height, static_cast<int32_t>(nCoinHeight + value - 1));
        }
    }
    return {min_height, min_time};
}

bool EvaluateLockPair(const CBlockIndex& block, LockPair lock_pair)
{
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
