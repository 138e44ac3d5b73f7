// Built with -mavx2 -mbmi2 -mavx512f -mavx512vl; only called after the
// processor was checked.
#if defined(__x86_64__) || defined(__i386__)

#include <crypto/sha512_pair_impl.h>

namespace sha512_avx512 {

void CompressBlocks(uint64_t* state, const unsigned char* in, size_t blocks)
{
    sha512_pair::CompressBlocks(state, in, blocks);
}

} // namespace sha512_avx512

#endif
