// Built with -mavx512f -mavx512vl; only called after the processor was checked.
#if defined(__x86_64__) || defined(__i386__)

#include <crypto/chacha20_avx2_store.h>
#include <crypto/chacha20_multiway.h>

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

// Eight lanes as with AVX2, but every rotation is one instruction.
struct Avx512Ops : Avx2Store {
    static V8 Rotl16(V8 x) { return (V8)_mm256_rol_epi32((__m256i)x, 16); }
    static V8 Rotl12(V8 x) { return (V8)_mm256_rol_epi32((__m256i)x, 12); }
    static V8 Rotl8(V8 x) { return (V8)_mm256_rol_epi32((__m256i)x, 8); }
    static V8 Rotl7(V8 x) { return (V8)_mm256_rol_epi32((__m256i)x, 7); }
};

} // namespace

namespace chacha20_avx512 {

size_t Blocks(const uint32_t* input, const std::byte* in, std::byte* out, size_t blocks)
{
    return chacha20_multiway::Blocks<V8, Avx512Ops>(input, in, out, blocks);
}

} // namespace chacha20_avx512

#endif
