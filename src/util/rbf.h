#ifndef QUENDAL_UTIL_RBF_H
#define QUENDAL_UTIL_RBF_H

#include <cstdint>

class CTransaction;

/** Sequence numbers up to this one signal opt-in replacement. */
static constexpr uint32_t MAX_BIP125_RBF_SEQUENCE{0xfffffffd};

/** Whether any input of tx signals opt-in replacement by its sequence number. */
bool AnyInputSignalsReplacement(const CTransaction& tx);

#endif // QUENDAL_UTIL_RBF_H
