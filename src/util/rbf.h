#ifndef QUENDAL_UTIL_RBF_H
#define QUENDAL_UTIL_RBF_H

#include <cstdint>

class CTransaction;

/** Sequence numbers up to this one signal opt-in replacement. */
static constexpr uint32_t MAX_BIP125_RBF_SEQUENCE{0xfffffffd};

/** Whether any input of tx signals opt-in replacement by its sequence number. */
bool AnyInputSignalsReplacement(const CTransaction& tx);

/** Whether a transaction may be replaced under opt-in replacement. */
enum class RBFTransactionState {
    UNDETERMINED,    //!< not signalling, and its unconfirmed ancestry is not known
    REPLACEABLE,     //!< it or an unconfirmed ancestor signals
    NOT_REPLACEABLE, //!< neither it nor any unconfirmed ancestor signals
};

/** The state from tx's own signalling alone: replaceable or unknown. */
RBFTransactionState IsRBFOptInWithoutPool(const CTransaction& tx);

#endif // QUENDAL_UTIL_RBF_H
