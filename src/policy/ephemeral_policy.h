#ifndef QUENDAL_POLICY_EPHEMERAL_POLICY_H
#define QUENDAL_POLICY_EPHEMERAL_POLICY_H

// Ephemeral dust: a standard transaction may carry one dust output only when
// it pays no fee and its dust is spent by a child entering the pool with it.

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <primitives/transaction.h>

class CTxMemPool;

/** A transaction with a dust output must pay nothing, before and after
 *  prioritisation. On false, state is TX_NONSTANDARD "dust". */
bool CheckEphemeralDustFee(const CTransaction& tx, const FeeRate& dust_rate, CAmount base_fee, CAmount modified_fee,
                           TxValidationState& state);

/** Every transaction of the package that spends an unconfirmed parent (in the
 *  package or the pool) spends all of that parent's dust. On false,
 *  child_state is TX_POOL_POLICY "missing-ephemeral-spends" and child_wtxid
 *  names the first offender; both are untouched on true. Takes the pool lock. */
bool CheckEphemeralDustSpent(const TxPackage& package, const FeeRate& dust_rate, const CTxMemPool& pool,
                             TxValidationState& child_state, Wtxid& child_wtxid);

#endif // QUENDAL_POLICY_EPHEMERAL_POLICY_H
