// Built with -mavx2; only called after the processor was checked.
#if defined(__x86_64__) || defined(__i386__)

#include <crypto/sha256_multiway.h>

#include <cstddef>
#include <cstdint>

namespace sha256_avx2 {

void DoubleHash64_8way(unsigned char* out, const unsigned char* in)
{
    typedef uint32_t V8 __attribute__((vector_size(32)));
    multiway::DoubleHash64<V8>(out, in);
}

void DoubleHash80_8way(unsigned char* out, const uint32_t mid[8], const uint32_t tail[3], uint32_t first, size_t groups)
{
    typedef uint32_t V8 __attribute__((vector_size(32)));
    multiway::DoubleHash80<V8>(out, mid, tail, first, groups);
}

} // namespace sha256_avx2

#endif
