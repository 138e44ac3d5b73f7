/*
 * Builds a geometric ladder of fee levels once, then maps a queried fee onto it, choosing at
 * random between the level at or above the fee and the one below.
 */
#include <policy/fee_filter.h>

#include <algorithm>
#include <iterator>

namespace {

constexpr double MAX_FILTER_FEERATE{1e7};
constexpr double FEE_FILTER_SPACING{1.1};

std::set<double> BuildFeeLevels(const FeeRate& min_incremental_fee)
{
    std::set<double> levels{0.0};
    const CAmount start{std::max<CAmount>(1, min_incremental_fee.FeePerThousand() / 2)};
    // An incremental rate of 1000 gives 0, 500, 550, 605 and so on.
    for (double level = static_cast<double>(start); level <= MAX_FILTER_FEERATE; level *= FEE_FILTER_SPACING) {
        levels.insert(level);
    }
    return levels;
}

} // namespace

FeeFilterQuantizer::FeeFilterQuantizer(const FeeRate& min_incremental_fee)
    : m_levels{BuildFeeLevels(min_incremental_fee)}
{
}

CAmount FeeFilterQuantizer::Quantize(CAmount current_min_fee)
{
    // On that ladder 520 finds 550 and may drop to 500; a fee of 0 stays 0.
    auto it{m_levels.lower_bound(static_cast<double>(current_min_fee))};
    if (it == m_levels.end()) return static_cast<CAmount>(*m_levels.rbegin());
    if (it != m_levels.begin()) {
        uint32_t draw;
        {
            MutexLockScope lock{m_rand_mutex};
            draw = static_cast<uint32_t>(m_rng.NextUint64());
        }
        // Two times in three the next lower level.
        if (draw % 3 != 0) --it;
    }
    return static_cast<CAmount>(*it);
}
