#ifndef QUENDAL_POLICY_FEERATE_H
#define QUENDAL_POLICY_FEERATE_H

#include <consensus/amount.h>

#include <compare>
#include <cstdint>
#include <string>
#include <utility>

/** Ticker of the whole unit, as amount and fee-rate texts write it. */
const std::string CURRENCY_UNIT{"ZLTA"};

/** Short symbol of the smallest unit, as fee-rate texts write it. */
const std::string CURRENCY_ATOM{"vkp"};

/** An exact fee over a size in virtual bytes; empty when the size is 0. */
struct FeeFraction {
    int64_t fee{0};
    int32_t size{0};

    bool IsEmpty() const { return size == 0; }

    /** The 96-bit product a * b as (high, low) with value high * 2^32 + low. */
    static std::pair<int64_t, uint32_t> MultiplyWide(int64_t a, int32_t b);

    /** The 96-bit value divided by d > 0, rounded toward negative infinity
     *  when round_down, else toward positive infinity. */
    static int64_t DivideWide(std::pair<int64_t, uint32_t> n, int32_t d, bool round_down);

    /** fee * n / size with the given rounding; size must be positive. */
    int64_t Evaluate(int32_t n, bool round_down) const;
};

enum class FeeRateFormat {
    PER_KVB = 0, //!< whole units per 1,000 virtual bytes
    PER_VB = 1,  //!< smallest units per virtual byte
};

/** A fee rate kept as an exact fraction. A plain value. */
class FeeRate
{
public:
    FeeRate() = default;
    /** A rate of fee per virtual_bytes; empty unless virtual_bytes > 0. */
    FeeRate(CAmount fee, int32_t virtual_bytes);

    /** The fee for a size, rounded up; a negative rate never rounds to 0. */
    CAmount FeeForSize(int32_t virtual_bytes) const;

    /** The fee per 1,000 virtual bytes, rounded down; 0 for an empty rate. */
    CAmount FeePerThousand() const;

    std::string ToString(FeeRateFormat format = FeeRateFormat::PER_KVB) const;

    friend bool operator==(const FeeRate& a, const FeeRate& b) { return a.FeePerThousand() == b.FeePerThousand(); }
    friend auto operator<=>(const FeeRate& a, const FeeRate& b) { return a.FeePerThousand() <=> b.FeePerThousand(); }

private:
    FeeFraction m_feerate;
};

#endif // QUENDAL_POLICY_FEERATE_H
