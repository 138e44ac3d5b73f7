#ifndef QUENDAL_UTIL_FEEFRAC_H
#define QUENDAL_UTIL_FEEFRAC_H

#include <compare>
#include <cstdint>
#include <span>
#include <utility>

/** A fee rate kept as an undivided fraction: a fee (may be negative) and a
 *  size. Fee rates are compared by exact cross products, never by division. */
struct FeeFraction {
    int64_t fee{0};
    int32_t size{0};

    constexpr FeeFraction() = default;
    constexpr FeeFraction(int64_t fee_in, int32_t size_in) : fee{fee_in}, size{size_in} {}

    constexpr bool IsEmpty() const { return size == 0; }

    /** The exact product value * factor as (high, low): the product shifted
     *  right by 32 (signed) and its low 32 bits (unsigned). Cannot overflow. */
    static constexpr std::pair<int64_t, uint32_t> MultiplyWide(int64_t value, int32_t factor)
    {
        const __int128 product{static_cast<__int128>(value) * factor};
        return {static_cast<int64_t>(product >> 32), static_cast<uint32_t>(product)};
    }

    /** The wide value n divided by d > 0, rounded toward negative infinity
     *  when round_down, else toward positive infinity. */
    static int64_t DivideWide(std::pair<int64_t, uint32_t> n, int32_t d, bool round_down);

    /** fee * n / size with the given rounding; size must be positive. */
    int64_t Evaluate(int32_t n, bool round_down) const;

    constexpr FeeFraction& operator+=(const FeeFraction& other)
    {
        fee += other.fee;
        size += other.size;
        return *this;
    }
    constexpr FeeFraction& operator-=(const FeeFraction& other)
    {
        fee -= other.fee;
        size -= other.size;
        return *this;
    }
    friend constexpr FeeFraction operator+(FeeFraction a, const FeeFraction& b) { return a += b; }
    friend constexpr FeeFraction operator-(FeeFraction a, const FeeFraction& b) { return a -= b; }
    friend constexpr bool operator==(const FeeFraction&, const FeeFraction&) = default;

    /** Full order: by fee rate; at equal rates the smaller size ranks higher. */
    friend constexpr std::weak_ordering operator<=>(const FeeFraction& a, const FeeFraction& b);
};

/** Three-way comparison of fee rates: the sign of a.fee * b.size - b.fee * a.size. */
constexpr std::weak_ordering FeeRateCompare(const FeeFraction& a, const FeeFraction& b)
{
    return FeeFraction::MultiplyWide(a.fee, b.size) <=> FeeFraction::MultiplyWide(b.fee, a.size);
}

/** Strictly higher fee rate. */
constexpr bool operator>>(const FeeFraction& a, const FeeFraction& b)
{
    return FeeRateCompare(a, b) == std::weak_ordering::greater;
}

/** Strictly lower fee rate. */
constexpr bool operator<<(const FeeFraction& a, const FeeFraction& b)
{
    return FeeRateCompare(a, b) == std::weak_ordering::less;
}

constexpr std::weak_ordering operator<=>(const FeeFraction& a, const FeeFraction& b)
{
    const auto by_rate{FeeRateCompare(a, b)};
    if (by_rate != std::weak_ordering::equivalent) return by_rate;
    return b.size <=> a.size;
}

/** Size unit of fee rates measured per weight unit. */
struct WeightTag {};

/** A fee fraction whose size is in the unit that Tag names. Arithmetic and
 *  comparisons are those of FeeFraction. */
template <typename Tag>
struct FeePerUnit : public FeeFraction {
    using FeeFraction::FeeFraction;
    constexpr FeePerUnit(const FeeFraction& f) : FeeFraction{f} {}
};

/** Compares two fee-rate diagrams (chunk lists in descending fee-rate order):
 *  greater when the first is above the second somewhere and below nowhere,
 *  less for the opposite, equivalent when they coincide, unordered when each
 *  is above the other somewhere. Exact for any input. */
std::partial_ordering CompareFeeDiagrams(std::span<const FeeFraction> first, std::span<const FeeFraction> second);

#endif // QUENDAL_UTIL_FEEFRAC_H
