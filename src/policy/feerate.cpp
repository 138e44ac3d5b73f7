#include <policy/feerate.h>

#include <tinyformat/tinyformat.h>
#include <util/check.h>

#include <cstdlib>

std::pair<int64_t, uint32_t> FeeFraction::MultiplyWide(int64_t a, int32_t b)
{
    const int64_t low_product{static_cast<int64_t>(static_cast<uint32_t>(a)) * b};
    const int64_t high_product{(a >> 32) * b};
    return {high_product + (low_product >> 32), static_cast<uint32_t>(low_product)};
}

int64_t FeeFraction::DivideWide(std::pair<int64_t, uint32_t> n, int32_t d, bool round_down)
{
    Assume(d > 0);
    const int64_t quot_high{n.first / d};
    const int64_t rem_high{n.first % d};
    const int64_t n_low{(rem_high << 32) + n.second};
    int64_t quot_low{n_low / d};
    const int64_t rem_low{n_low % d};
    // Correct the truncation toward zero.
    quot_low += (rem_low > 0);
    quot_low -= (rem_low != 0 && round_down);
    return quot_high * (int64_t{1} << 32) + quot_low;
}

int64_t FeeFraction::Evaluate(int32_t n, bool round_down) const
{
    if (fee >= 0 && fee < (int64_t{1} << 33) && n >= 0) {
        // The common case fits one 64-bit multiplication.
        const uint64_t product{static_cast<uint64_t>(fee) * static_cast<uint64_t>(n)};
        const uint64_t d{static_cast<uint64_t>(size)};
        return static_cast<int64_t>(round_down ? product / d : (product + d - 1) / d);
    }
    return DivideWide(MultiplyWide(fee, n), size, round_down);
}

FeeRate::FeeRate(CAmount fee, int32_t virtual_bytes)
{
    if (virtual_bytes > 0) m_feerate = {fee, virtual_bytes};
}

CAmount FeeRate::FeeForSize(int32_t virtual_bytes) const
{
    Assume(virtual_bytes >= 0);
    if (m_feerate.IsEmpty()) return 0;
    CAmount fee{m_feerate.Evaluate(virtual_bytes, false)};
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
