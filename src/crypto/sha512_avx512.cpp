// SHA-512 compression in the sixteen-round loops of the AVX2 unit, with the
// schedule's rotations and exclusive-ors in single AVX-512VL instructions.
// Built with -mavx2 -mbmi2 -mavx512f -mavx512vl; only called after the
// processor was checked.
#if defined(__x86_64__) || defined(__i386__)

#include <crypto/sha512_loop_impl.h>

namespace sha512_avx512 {

void CompressBlocks(uint64_t* state, const unsigned char* in, size_t blocks)
{
    sha512_loop::CompressBlocks(state, in, blocks);
}

void Repeat64(uint64_t* words, uint64_t times)
{
    sha512_loop::Repeat64(words, times);
}

} // namespace sha512_avx512

#endif
