/*
 * Does exact fee-rate arithmetic with explicit rounding and compares fee diagrams. Evaluation
 * takes a plain 64-bit path when the product fits and otherwise goes through a 96-bit product and
 * a two-step division. The diagram comparison walks both chunk lists by accumulated size, testing
 * each corner against the other side's current segment.
 */
#include <util/feefrac.h>

#include <util/check.h>

#include <array>

int64_t FeeFraction::DivideWide(std::pair<int64_t, uint32_t> n, int32_t d, bool round_down)
{
    Assume(d > 0);
    const int64_t quot_high{n.first / d};
    const int64_t rem_high{n.first % d};
    // The remainder's magnitude is below d, hence below 2^31, so the shifted sum fits in 64 bits.
    const int64_t n_low{(rem_high << 32) + n.second};
    int64_t quot_low{n_low / d};
    const int64_t rem_low{n_low % d};
    // Correct the truncation toward zero.
    quot_low += (rem_low > 0);
    // The quotient is now rounded up; an inexact one drops by one to round down. For -7 / 2: -3
    // remainder -1, stays -3 rounded up, becomes -4 rounded down.
    quot_low -= (rem_low != 0 && round_down);
    return quot_high * (int64_t{1} << 32) + quot_low;
}

int64_t FeeFraction::Evaluate(int32_t n, bool round_down) const
{
    // With fee below 2^33 and n below 2^31, the product stays under 2^64, even after adding d - 1.
    if (fee >= 0 && fee < (int64_t{1} << 33) && n >= 0) {
        // The common case fits one 64-bit multiplication.
        const uint64_t product{static_cast<uint64_t>(fee) * static_cast<uint64_t>(n)};
        const uint64_t d{static_cast<uint64_t>(size)};
        return static_cast<int64_t>(round_down ? product / d : (product + d - 1) / d);
    }
    return DivideWide(MultiplyWide(fee, n), size, round_down);
}

std::partial_ordering CompareFeeDiagrams(std::span<const FeeFraction> first, std::span<const FeeFraction> second)
{
    const std::array<std::span<const FeeFraction>, 2> sides{first, second};
    std::array<size_t, 2> next{0, 0};
    std::array<FeeFraction, 2> total{};
    std::array<bool, 2> better{false, false};

    const auto done = [&](int side) { return next[side] == sides[side].size(); };
    const auto next_point = [&](int side) { return total[side] + sides[side][next[side]]; };

    while (!done(0) || !done(1)) {
        int chosen;
        if (done(0)) {
            chosen = 1;
        } else if (done(1)) {
            chosen = 0;
        } else {
            chosen = next_point(0).size < next_point(1).size ? 0 : 1;
        }
        const int other{1 - chosen};
        const FeeFraction point{next_point(chosen)};
        const FeeFraction from_other{point - total[other]};

        std::weak_ordering cmp{std::weak_ordering::equivalent};
        if (done(other)) {
            // A finished diagram continues flat at its last total fee.
            cmp = from_other.fee <=> 0;
        } else {
            const FeeFraction other_point{next_point(other)};
            cmp = FeeRateCompare(from_other, other_point - total[other]);
            // Corners at equal size are consumed together, so the same size isn't compared twice.
            if (other_point.size == point.size) total[other] = other_point, ++next[other];
        }
        if (cmp > 0) better[chosen] = true;
        if (cmp < 0) better[other] = true;
        total[chosen] = point;
        ++next[chosen];
        if (better[0] && better[1]) return std::partial_ordering::unordered;
    }
    if (better[0]) return std::partial_ordering::greater;
    if (better[1]) return std::partial_ordering::less;
    return std::partial_ordering::equivalent;
}
