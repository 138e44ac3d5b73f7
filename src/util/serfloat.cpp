/*
 * Takes a double apart with frexp and rebuilds it with ldexp, so the bits come from arithmetic and
 * not from the value's memory. NaN, zero and infinity are sorted out before the exponent
 * arithmetic, which does not hold for them.
 */
#include <util/serfloat.h>

#include <cmath>
#include <limits>

namespace {
constexpr uint64_t SIGN_BIT{0x8000000000000000ULL};
constexpr uint64_t INFINITY_BITS{0x7FF0000000000000ULL};
constexpr uint64_t QUIET_NAN_BITS{0x7FF8000000000000ULL};
constexpr uint64_t FRACTION_MASK{0x000FFFFFFFFFFFFFULL};
} // namespace

uint64_t DoubleToBits(double value)
{
    if (std::isnan(value)) return QUIET_NAN_BITS;
    const uint64_t sign = std::copysign(1.0, value) == -1.0 ? SIGN_BIT : 0;
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0) return sign;
    if (std::isinf(magnitude)) return sign | INFINITY_BITS;

    int exp;
    const double fraction = std::frexp(magnitude, &exp); // magnitude = fraction * 2^exp, fraction in [0.5, 1)
    const auto mantissa = static_cast<uint64_t>(std::llround(std::ldexp(fraction, 53)));
    // Below the normal range the mantissa is shifted down to units of 2^-1074: the smallest value
    // has exp -1073 and mantissa 2^52, and 2^52 >> 52 is 1. The early return keeps the shift below
    // 64.
    if (exp < -1021) {
        if (exp < -1084) return sign;
        return sign | (mantissa >> (-1021 - exp));
    }
    if (exp > 1024) return sign | INFINITY_BITS;
    // 1.0 is 0.5 * 2^1, so its exponent field is 1 + 1022 = 1023; the mask drops the implicit
    // leading bit.
    return sign | (static_cast<uint64_t>(exp + 1022) << 52) | (mantissa & FRACTION_MASK);
}

double BitsToDouble(uint64_t bits)
{
    const bool negative = (bits & SIGN_BIT) != 0;
    bits &= ~SIGN_BIT;
    const double sign = negative ? -1.0 : 1.0;
    if (bits == 0) return std::copysign(0.0, sign);
    if (bits == INFINITY_BITS) return std::copysign(std::numeric_limits<double>::infinity(), sign);

    const int exponent = static_cast<int>(bits >> 52);
    const uint64_t fraction = bits & FRACTION_MASK;
    if (exponent == 2047) return std::numeric_limits<double>::quiet_NaN();
    if (exponent == 0) return std::copysign(std::ldexp(static_cast<double>(fraction), -1074), sign);
    return std::copysign(std::ldexp(static_cast<double>(fraction + (1ULL << 52)), exponent - 1075), sign);
}
