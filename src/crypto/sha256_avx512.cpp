// Built with -mavx512f; only called after the processor was checked.
#if defined(__x86_64__) || defined(__i386__)

#include <crypto/sha256_multiway.h>

#include <cstddef>
#include <cstdint>

namespace sha256_avx512 {

void DoubleHash80_16way(unsigned char* out, const uint32_t mid[8], const uint32_t tail[3], uint32_t first, size_t groups)
{
    typedef uint32_t V16 __attribute__((vector_size(64)));
    multiway::DoubleHash80<V16>(out, mid, tail, first, groups);
}

} // namespace sha256_avx512

#endif
