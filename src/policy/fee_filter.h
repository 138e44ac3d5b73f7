#ifndef QUENDAL_POLICY_FEE_FILTER_H
#define QUENDAL_POLICY_FEE_FILTER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <random/random.h>
#include <util/sync.h>

#include <set>

/** Rounds the fee rate a node announces to its peers onto a coarse ladder,
 *  usually one level lower, so that peers cannot follow the pool's floor
 *  closely. Safe for concurrent use: the ladder is read-only and the random
 *  draw is serialised by the quantizer's own lock on its own generator. */
class FeeFilterQuantizer
{
public:
    /** The ladder starts at half of min_incremental_fee per 1,000 virtual bytes (at least 1). */
    explicit FeeFilterQuantizer(const FeeRate& min_incremental_fee);

    //! The level to announce for a fee rate per 1,000 virtual bytes.
    CAmount Quantize(CAmount current_min_fee);

    const std::set<double>& Levels() const { return m_levels; }

private:
    const std::set<double> m_levels;
    Mutex m_rand_mutex;
    FastRandomContext m_rng;
};

#endif // QUENDAL_POLICY_FEE_FILTER_H
