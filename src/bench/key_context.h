#ifndef QUENDAL_BENCH_KEY_CONTEXT_H
#define QUENDAL_BENCH_KEY_CONTEXT_H

#include <key.h>

#include <mutex>

namespace bench {

/** Creates the signing context once for the whole benchmark program. */
inline void EnsureKeyContext()
{
    static std::once_flag once;
    std::call_once(once, [] { InitKeyContext(); });
}

} // namespace bench

#endif // QUENDAL_BENCH_KEY_CONTEXT_H
