/*
 * Holds a fee rate as an undivided fraction and divides only when asked for a fee, a rate per
 * thousand or a text, so rounding happens once per answer.
 */
#include <policy/feerate.h>

#include <tinyformat/tinyformat.h>
#include <util/check.h>

#include <cstdlib>

FeeRate::FeeRate(CAmount fee, int32_t virtual_bytes)
{
    if (virtual_bytes > 0) m_feerate = {fee, virtual_bytes};
}

CAmount FeeRate::FeeForSize(int32_t virtual_bytes) const
{
    Assume(virtual_bytes >= 0);
    if (m_feerate.IsEmpty()) return 0;
    CAmount fee{m_feerate.Evaluate(virtual_bytes, false)};
    // A rate of -1 per 1000 at size 10 is -0.01, which rounds up to 0; -1 keeps the sign.
    if (fee == 0 && virtual_bytes != 0 && m_feerate.fee < 0) return -1;
    return fee;
}

CAmount FeeRate::FeePerThousand() const
{
    if (m_feerate.IsEmpty()) return 0;
    return m_feerate.Evaluate(1000, true);
}

std::string FeeRate::ToString(FeeRateFormat format) const
{
    const CAmount per_k{FeePerThousand()};
    // The sign goes in front so that the fraction digits stay digits.
    const char* sign{per_k < 0 ? "-" : ""};
    // Negating as unsigned avoids overflow for the lowest CAmount.
    const uint64_t magnitude{per_k < 0 ? 0 - static_cast<uint64_t>(per_k) : static_cast<uint64_t>(per_k)};
    switch (format) {
    case FeeRateFormat::PER_KVB:
        return strprintf("%s%d.%08d %s/kvB", sign, magnitude / COIN, magnitude % COIN, CURRENCY_UNIT);
    case FeeRateFormat::PER_VB:
        return strprintf("%s%d.%03d %s/vB", sign, magnitude / 1000, magnitude % 1000, CURRENCY_ATOM);
    }
    Assert(false);
    return {};
}
