#ifndef QUENDAL_CONSENSUS_TX_VERIFY_H
#define QUENDAL_CONSENSUS_TX_VERIFY_H

#include <consensus/amount.h>
#include <script/sigcheck.h>
#include <script/verify_flags.h>

#include <cstdint>
#include <utility>
#include <vector>

class CBlockIndex;
class CCoinsViewCache;
class CTransaction;
class TxValidationState;

/** Lock-time flag: enforce the relative lock times of inputs. */
static constexpr unsigned int LOCKTIME_VERIFY_SEQUENCE = 1 << 0;

/** The last height and the last median time past at which a transaction is
 *  still not valid; -1 in a member sets no constraint. */
using LockPair = std::pair<int32_t, int64_t>;

/** The relative locks of tx's inputs, given the heights of the coins they
 *  spend (one per input). Entries of disabled inputs are set to 0. */
LockPair CalculateSequenceLocks(const CTransaction& tx, unsigned int flags, std::vector<int32_t>& prevHeights,
                                const CBlockIndex& block);

/** Whether block (which must have a predecessor) satisfies the lock pair. */
bool EvaluateLockPair(const CBlockIndex& block, LockPair lock_pair);

/** CalculateSequenceLocks evaluated on the same block. */
bool CheckSequenceLocksForBlock(const CTransaction& tx, unsigned int flags, std::vector<int32_t>& prevHeights,
                                const CBlockIndex& block);

/** Whether tx's absolute lock time is satisfied at this height and time. */
bool IsFinalTransaction(const CTransaction& tx, int32_t block_height, int64_t block_time);

/** Signature operations of all input and output scripts, counted worst-case. */
uint32_t LegacySigOpCount(const CTransaction& tx);

/** Signature-operation cost of tx with every input's coin in inputs: legacy
 *  and P2SH operations count 4 each, witness operations 1. */
int64_t ComputeTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& inputs, script_verify_flags flags);

/** Checks tx's inputs against the coins in inputs for a block at spend_height:
 *  present, mature, in range and covering the outputs. On success stores the
 *  fee in txfee; on failure marks state. tx must not be a coinbase. */
bool CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs, int spend_height,
                   CAmount& txfee);

#endif // QUENDAL_CONSENSUS_TX_VERIFY_H
