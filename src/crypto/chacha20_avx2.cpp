// Built with -mavx2; only called after the processor was checked.
#if defined(__x86_64__) || defined(__i386__)

#include <crypto/chacha20_avx2_ops.h>
#include <crypto/chacha20_multiway.h>

#include <cstddef>
#include <cstdint>

namespace chacha20_avx2 {

size_t Blocks(const uint32_t* input, const std::byte* in, std::byte* out, size_t blocks)
{
    return chacha20_multiway::Blocks<V8, Avx2Ops>(input, in, out, blocks);
}

} // namespace chacha20_avx2

#endif
