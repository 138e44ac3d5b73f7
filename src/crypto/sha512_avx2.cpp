// SHA-512 compression for AVX2 and BMI2, in loops of sixteen rounds.
// Built with -mavx2 -mbmi2; only called after the processor was checked.
#if defined(__x86_64__) || defined(__i386__)

#include <crypto/sha512_loop_impl.h>

namespace sha512_avx2 {

void CompressBlocks(uint64_t* state, const unsigned char* in, size_t blocks)
{
    sha512_loop::CompressBlocks(state, in, blocks);
}

void Repeat64(uint64_t* words, uint64_t times)
{
    sha512_loop::Repeat64(words, times);
}

} // namespace sha512_avx2

#endif
