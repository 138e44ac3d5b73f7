#include <util/feefrac.h>

#include <array>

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
            cmp = from_other.fee <=> 0;
        } else {
            const FeeFraction other_point{next_point(other)};
            cmp = FeeRateCompare(from_other, other_point - total[other]);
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
