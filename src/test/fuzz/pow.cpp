// Compact targets and the exponential target schedule.
#include <test/fuzz/fuzz.h>

#include <arith_uint256.h>
#include <chainparams.h>
#include <pow.h>
#include <streams.h>

#include <ios>
#include <memory>
#include <optional>

// Reads five integers, checks that a compact target survives decoding and encoding, then uses it
// as the anchor of the schedule. DeriveTarget must accept exactly the values that are positive,
// not overflowing and within the limit; other inputs stop there. The remaining integers are folded
// into the ranges ComputeAsertTarget accepts, and its result must stay in range and not fall as
// time passes.
bool fuzz::Pow(Input data)
{
    static const std::unique_ptr<const CChainParams> main{CChainParams::ForMain()};
    const uint256& pow_limit{main->GetConsensus().powLimit};
    const arith_uint256 limit{ToArith(pow_limit)};

    SpanReader r{data};
    uint32_t bits, spacing_code, height_diff, half_life_code;
    uint64_t offset_code;
    try {
        r >> bits >> spacing_code >> height_diff >> half_life_code >> offset_code;
    } catch (const std::ios_base::failure&) {
        return false;
    }

    bool negative, overflow;
    arith_uint256 decoded;
    decoded.FromCompact(bits, &negative, &overflow);
    if (!negative && !overflow) {
        // Values are compared, not bits, since different compact encodings can give the same
        // number.
        arith_uint256 again;
        again.FromCompact(decoded.ToCompact());
        FUZZ_CHECK(again == decoded);
    }
    const std::optional<arith_uint256> target{DeriveTarget(bits, pow_limit)};
    FUZZ_CHECK(target.has_value() == (!negative && !overflow && !decoded.IsZero() && decoded <= limit));
    if (!target) return false;

    // Inputs inside the asserted bounds: both the time past the schedule and
    // that less one spacing lie strictly within 2^47 either way.
    const int64_t spacing{1 + int64_t{spacing_code % 7200}};
    // From 1 to 1048576, so never zero.
    const int64_t half_life{1 + int64_t{half_life_code % (1 << 20)}};
    const int64_t heights{int64_t{height_diff >> 1}};
    const int64_t bound{(int64_t{1} << 47) - 1};
    // Count of allowed offsets, both ends included: from -bound + spacing up to bound. With
    // spacing 600 the lowest is -bound + 600, and one spacing less is still -bound.
    const uint64_t width{static_cast<uint64_t>(2 * bound - spacing + 1)};
    const int64_t offset{-bound + spacing + static_cast<int64_t>(offset_code % width)};
    const int64_t time_diff{spacing * heights + offset};

    const arith_uint256 next{ComputeAsertTarget(*target, spacing, time_diff, heights, limit, half_life)};
    FUZZ_CHECK(!next.IsZero() && next <= limit);
    // Later blocks never make the target smaller.
    if (offset < bound) {
        // At offset == bound one more second would reach 2^47, outside the range.
        FUZZ_CHECK(ComputeAsertTarget(*target, spacing, time_diff + 1, heights, limit, half_life) >= next);
    }
    return true;
}

QUENDAL_FUZZ_ENTRY(fuzz::Pow)
