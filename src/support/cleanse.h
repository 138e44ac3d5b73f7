#ifndef QUENDAL_SUPPORT_CLEANSE_H
#define QUENDAL_SUPPORT_CLEANSE_H

#include <cstddef>

/** Overwrites len bytes at ptr with zero. The stores are never optimised
 *  away, even when the memory is released right after. Constant time in len. */
void SecureZero(void* ptr, std::size_t len);

#endif // QUENDAL_SUPPORT_CLEANSE_H
