#ifndef QUENDAL_MEMUSAGE_H
#define QUENDAL_MEMUSAGE_H

#include <cstddef>

/** Heap bytes charged for one allocation of m bytes in memory accounting:
 *  0 for none, else m + 31 rounded down to a multiple of 16. */
constexpr size_t HeapAllocationUsage(size_t m)
{
    return m == 0 ? 0 : ((m + 31) >> 4) << 4;
}

#endif // QUENDAL_MEMUSAGE_H
