/*
 * Tests input sequence numbers for opt-in replacement; with ancestry unknown, a transaction that
 * does not signal is UNDETERMINED, never NOT_REPLACEABLE.
 */
#include <util/rbf.h>

#include <primitives/transaction.h>

#include <algorithm>

bool AnyInputSignalsReplacement(const CTransaction& tx)
{
    return std::any_of(tx.vin.begin(), tx.vin.end(), [](const CTxIn& in) { return in.nSequence <= MAX_BIP125_RBF_SEQUENCE; });
}

RBFTransactionState IsRBFOptInWithoutPool(const CTransaction& tx)
{
    return AnyInputSignalsReplacement(tx) ? RBFTransactionState::REPLACEABLE : RBFTransactionState::UNDETERMINED;
}
