// Built with -mavx512f -mavx512ifma; only called after the processor was checked.
#if defined(__x86_64__)

// GCC 12 reports the undefined merge source inside its own 512-bit
// intrinsics as (maybe) uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <crypto/poly1305_ifma_lanes.h>

#include <cstddef>
#include <cstdint>

namespace poly1305_avx512ifma {

size_t BlocksWithPowers(uint64_t* h, const uint64_t (*p)[3], const uint64_t (*owed_table)[8], const std::byte* m,
                        size_t blocks)
{
    if (blocks < 16) return 0;
    const size_t n = blocks & ~size_t{15};
    poly1305_ifma::Lanes lanes;
    lanes.Begin(h, p, m);
    for (size_t done = 16; done < n; done += 16) lanes.Step(m + 16 * done);
    lanes.End(p, owed_table, h);
    return n;
}

size_t Blocks(uint64_t* h, const uint64_t* r, const std::byte* m, size_t blocks)
{
    // One step is the least: measured, even sixteen blocks repay the powers
    // of r against the portable routine.
    if (blocks < 16) return 0;
    poly1305_lanes::IfmaPowers k;
    k.Start(r);
    for (int step = 0; step < poly1305_lanes::IfmaPowers::STEPS; ++step) k.Step(step);
    const size_t n = BlocksWithPowers(h, k.p, k.owed, m, blocks);
    // The powers of the one-time key stay secret.
    SecureZero(&k, sizeof(k));
    return n;
}

} // namespace poly1305_avx512ifma

#endif
