#ifndef QUENDAL_UTIL_SERFLOAT_H
#define QUENDAL_UTIL_SERFLOAT_H

#include <cstdint>

/** The IEEE 754 binary64 bit pattern of a value, computed from its parts so
 *  that files stay portable whatever the machine's own float layout. Every
 *  NaN maps to 0x7FF8000000000000; -0.0 keeps its sign. */
uint64_t DoubleToBits(double value);

/** Inverse of DoubleToBits for every non-NaN pattern; any NaN pattern gives
 *  the positive quiet NaN. */
double BitsToDouble(uint64_t bits);

#endif // QUENDAL_UTIL_SERFLOAT_H
