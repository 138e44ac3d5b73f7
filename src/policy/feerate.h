#ifndef QUENDAL_POLICY_FEERATE_H
#define QUENDAL_POLICY_FEERATE_H

#include <consensus/amount.h>
#include <util/feefrac.h>

#include <compare>
#include <cstdint>
#include <string>
#include <utility>

/** Ticker of the whole unit, as amount and fee-rate texts write it. */
const std::string CURRENCY_UNIT{"ZLTA"};

/** Short symbol of the smallest unit, as fee-rate texts write it. */
const std::string CURRENCY_ATOM{"vkp"};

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

    //! The undivided fee and size; empty for an empty rate.
    const FeeFraction& Fraction() const { return m_feerate; }

    friend bool operator==(const FeeRate& a, const FeeRate& b) { return a.FeePerThousand() == b.FeePerThousand(); }
    friend auto operator<=>(const FeeRate& a, const FeeRate& b) { return a.FeePerThousand() <=> b.FeePerThousand(); }

private:
    FeeFraction m_feerate;
};

#endif // QUENDAL_POLICY_FEERATE_H
