/*
 * Computes the state of version-bits deployments from the block index, one period at a time, and
 * remembers it per period end in caches. The checker base class holds the algorithm and asks its
 * subclasses for the parameters and for whether a block signals. One subclass reads a known
 * deployment's settings; the other looks for a bit that no known deployment explains, which it
 * learns through the deployments' caches. VersionBitsStateCache owns the caches and locks its
 * mutex in its public operations, so the code they call works on caches already locked and must
 * not lock again.
 */
#include <versionbits.h>

#include <chain.h>
#include <chainparams.h>
#include <util/check.h>

#include <limits>

std::string ThresholdStateName(ThresholdState state)
{
    switch (state) {
    case ThresholdState::DEFINED: return "defined";
    case ThresholdState::STARTED: return "started";
    case ThresholdState::LOCKED_IN: return "locked_in";
    case ThresholdState::ACTIVE: return "active";
    case ThresholdState::FAILED: return "failed";
    }
    return "invalid";
}

namespace {

bool SignalsBit(int32_t version, int bit)
{
    // Unsigned, so the mask and the shift treat bit 31 as a plain bit. With bit 2, version
    // 0x20000004 signals; 0x00000004 does not, as its top three bits are 000 instead of 001.
    const auto v = static_cast<uint32_t>(version);
    return (v & VERSIONBITS_TOP_MASK) == VERSIONBITS_TOP_BITS && ((v >> bit) & 1) != 0;
}

/** The last block of the period before the one holding the block after pindexPrev. */
const CBlockIndex* PreviousPeriodEnd(const CBlockIndex* pindexPrev, int nPeriod)
{
    if (pindexPrev == nullptr) return nullptr;
    // With a period of 2016 and a parent at height 4100, 4101 % 2016 is 69, giving height 4031,
    // the last of the second period. A parent at 4031 gives itself, and one at 100 gives height
    // -1, before the genesis block.
    return pindexPrev->GetAncestor(pindexPrev->nHeight - ((pindexPrev->nHeight + 1) % nPeriod));
}

} // namespace

// Goes back over period ends until one has a cached or evident state, stacking those passed, then
// replays the state machine over the stack and caches each result. At most one transition happens
// per period, so even a deployment with full support spends a whole period in STARTED before it
// locks in.
ThresholdState AbstractThresholdConditionChecker::ComputeStateFor(const CBlockIndex* pindexPrev,
                                                                  ThresholdConditionCache& cache) const
{
    const int nPeriod = PeriodLength();
    const int nThreshold = ThresholdCount();
    const int min_activation_height = MinimumActivationHeight();
    const int64_t nTimeStart = StartTime();
    const int64_t nTimeTimeout = TimeoutTime();

    // These two start times are markers, not times, and must be dealt with before the comparisons
    // below.
    if (nTimeStart == Consensus::VersionBitsDeployment::ALWAYS_ACTIVE) return ThresholdState::ACTIVE;
    if (nTimeStart == Consensus::VersionBitsDeployment::NEVER_ACTIVE) return ThresholdState::FAILED;

    pindexPrev = PreviousPeriodEnd(pindexPrev, nPeriod);

    // Walk back to a period end whose state is known or evidently defined.
    std::vector<const CBlockIndex*> to_compute;
    while (!cache.contains(pindexPrev)) {
        // Median time past does not decrease along a valid chain, so once it is below the start
        // time the earlier periods are defined too and the walk can stop.
        if (pindexPrev == nullptr || pindexPrev->MedianTimePast() < nTimeStart) {
            cache[pindexPrev] = ThresholdState::DEFINED;
            break;
        }
        to_compute.push_back(pindexPrev);
        pindexPrev = pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod);
    }

    Assert(cache.contains(pindexPrev));
    ThresholdState state = cache[pindexPrev];

    // Then forward, one period at a time, oldest first.
    while (!to_compute.empty()) {
        pindexPrev = to_compute.back();
        to_compute.pop_back();
        switch (state) {
        case ThresholdState::DEFINED:
            if (pindexPrev->MedianTimePast() >= nTimeStart) state = ThresholdState::STARTED;
            break;
        case ThresholdState::STARTED: {
            int count = 0;
            // pindexPrev is the period's last block, so nPeriod steps over pprev cover exactly
            // that period. The final step may leave walk null, but it is not read again.
            const CBlockIndex* walk = pindexPrev;
            for (int i = 0; i < nPeriod; ++i) {
                if (IsSignalling(walk)) ++count;
                walk = walk->pprev;
            }
            // Tested before the timeout, so a period that reaches the threshold locks in even when
            // its end is past the timeout.
            if (count >= nThreshold) {
                state = ThresholdState::LOCKED_IN;
            } else if (pindexPrev->MedianTimePast() >= nTimeTimeout) {
                state = ThresholdState::FAILED;
            }
            break;
        }
        case ThresholdState::LOCKED_IN:
            // nHeight + 1 is the first block of the next period. With a minimum height of 4100 and
            // a period of 2016, period end 4031 stays LOCKED_IN (4032 < 4100) and 6047 activates
            // at 6048.
            if (pindexPrev->nHeight + 1 >= min_activation_height) state = ThresholdState::ACTIVE;
            break;
        case ThresholdState::ACTIVE:
        case ThresholdState::FAILED:
            break;
        }
        cache[pindexPrev] = state;
    }
    return state;
}

int AbstractThresholdConditionChecker::GetStateSinceHeightFor(const CBlockIndex* pindexPrev,
                                                              ThresholdConditionCache& cache) const
{
    const int64_t start_time = StartTime();
    if (start_time == Consensus::VersionBitsDeployment::ALWAYS_ACTIVE ||
        start_time == Consensus::VersionBitsDeployment::NEVER_ACTIVE) {
        return 0;
    }

    const ThresholdState initial_state = ComputeStateFor(pindexPrev, cache);
    if (initial_state == ThresholdState::DEFINED) return 0;

    const int nPeriod = PeriodLength();
    // Not defined, so pindexPrev is a real block and its period's start exists.
    pindexPrev = Assert(pindexPrev->GetAncestor(pindexPrev->nHeight - ((pindexPrev->nHeight + 1) % nPeriod)));

    const CBlockIndex* previous_period_parent = pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod);
    // Steps back one period at a time while the state stays the same. If period ends 6047 and 4031
    // give the same state and 2015 a different one, pindexPrev stops at 4031 and the result is
    // 4032.
    while (previous_period_parent != nullptr && ComputeStateFor(previous_period_parent, cache) == initial_state) {
        pindexPrev = previous_period_parent;
        previous_period_parent = pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod);
    }
    return pindexPrev->nHeight + 1;
}

PeriodStats AbstractThresholdConditionChecker::PeriodStatistics(const CBlockIndex& pindex,
                                                                std::vector<bool>& signalling_blocks) const
{
    PeriodStats stats;
    stats.period = PeriodLength();
    stats.threshold = ThresholdCount();

    // At height 4100 with a period of 2016 this is 68 + 1 = 69, the blocks 4032 to 4100. The walk
    // runs backwards, so the number of blocks left doubles as the flag index.
    int blocks_in_period = pindex.nHeight % stats.period + 1;
    signalling_blocks.assign(blocks_in_period, false);

    const CBlockIndex* walk = &pindex;
    while (blocks_in_period > 0) {
        ++stats.elapsed;
        --blocks_in_period;
        if (IsSignalling(walk)) {
            ++stats.count;
            signalling_blocks[blocks_in_period] = true;
        }
        walk = walk->pprev;
    }

    // Compares the misses allowed with the misses so far. With period 2016 and threshold 1815, 201
    // misses still leave the threshold reachable and 202 do not.
    stats.possible = static_cast<uint32_t>(stats.period - stats.threshold) >=
                     static_cast<uint32_t>(stats.elapsed - stats.count);
    return stats;
}

bool VersionBitsConditionChecker::IsSignalling(const CBlockIndex* pindex) const
{
    return SignalsBit(pindex->nVersion, m_dep.bit);
}

namespace {

/** BlockVersionFor over caches whose lock the caller holds. */
int32_t BlockVersionFromCaches(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                               DeploymentCaches& caches)
{
    uint32_t version = VERSIONBITS_TOP_BITS;
    for (int i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const auto& dep = params.versionBitsDeployments[i];
        const ThresholdState state = VersionBitsConditionChecker{dep}.ComputeStateFor(pindexPrev, caches[i]);
        if (state == ThresholdState::STARTED || state == ThresholdState::LOCKED_IN) {
            version |= uint32_t{1} << dep.bit;
        }
    }
    return static_cast<int32_t>(version);
}

} // namespace

WarningBitsConditionChecker::WarningBitsConditionChecker(const CChainParams& chainparams,
                                                         DeploymentCaches& deployment_caches, int bit)
    : m_params{chainparams.GetConsensus()}, m_deployment_caches{deployment_caches}, m_bit{bit}
{
    if (chainparams.GetChainType() == ChainKind::MAIN) {
        m_period = 2016;
        m_threshold = 1815;
    } else {
        m_period = static_cast<int32_t>(m_params.DifficultyAdjustmentInterval());
        m_threshold = m_period * 3 / 4;
    }
}

int64_t WarningBitsConditionChecker::TimeoutTime() const
{
    // No median time reaches this value, so a watched bit does not end up FAILED.
    return std::numeric_limits<int64_t>::max();
}

// The cheap tests come first, since the expected version may need the states of all known
// deployments. It is worked out from the block's parent, through the helper that does not lock:
// UnknownActivations already holds the mutex, which is not recursive.
bool WarningBitsConditionChecker::IsSignalling(const CBlockIndex* pindex) const
{
    if (pindex->nHeight < m_params.minVersionBitsWarningHeight) return false;
    if (!SignalsBit(pindex->nVersion, m_bit)) return false;
    // A bit that a known deployment asked for is no news.
    const int32_t expected = BlockVersionFromCaches(pindex->pprev, m_params, m_deployment_caches);
    return ((static_cast<uint32_t>(expected) >> m_bit) & 1) == 0;
}

int32_t VersionBitsStateCache::BlockVersionFor(const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    std::lock_guard lock{m_mutex};
    return BlockVersionFromCaches(pindexPrev, params, m_caches);
}

TemplateRules VersionBitsStateCache::TemplateRuleStatus(const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    TemplateRules rules;
    std::lock_guard lock{m_mutex};
    for (int i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const auto& dep = params.versionBitsDeployments[i];
        const auto& info = VersionBitsDeploymentInfos[i];
        const TemplateRuleInfo rule{dep.bit, uint32_t{1} << dep.bit, info.gbt_optional_rule};
        switch (VersionBitsConditionChecker{dep}.ComputeStateFor(pindexPrev, m_caches[i])) {
        case ThresholdState::STARTED: rules.signalling.emplace(info.name, rule); break;
        case ThresholdState::LOCKED_IN: rules.locked_in.emplace(info.name, rule); break;
        case ThresholdState::ACTIVE: rules.active.emplace(info.name, rule); break;
        case ThresholdState::DEFINED:
        case ThresholdState::FAILED: break;
        }
    }
    return rules;
}

DeploymentSummary VersionBitsStateCache::DeploymentReport(const CBlockIndex& index, const Consensus::Params& params,
                                                          Consensus::DeploymentPos pos)
{
    const VersionBitsConditionChecker checker{params.versionBitsDeployments[pos]};
    DeploymentSummary summary;
    ThresholdState current;
    ThresholdState next;
    {
        std::lock_guard lock{m_mutex};
        // A block's state is computed from its parent, so index.pprev gives the state at index
        // itself and &index that of the block after it.
        current = checker.ComputeStateFor(index.pprev, m_caches[pos]);
        next = checker.ComputeStateFor(&index, m_caches[pos]);
        summary.since = checker.GetStateSinceHeightFor(index.pprev, m_caches[pos]);
    }
    summary.current_state = ThresholdStateName(current);
    summary.next_state = ThresholdStateName(next);

    if (current == ThresholdState::STARTED || current == ThresholdState::LOCKED_IN) {
        summary.stats = checker.PeriodStatistics(index, summary.signalling_blocks);
        if (current == ThresholdState::LOCKED_IN) {
            summary.stats->threshold = 0;
            summary.stats->possible = false;
        }
    }

    if (current == ThresholdState::ACTIVE) {
        summary.active_since = summary.since;
    } else if (next == ThresholdState::ACTIVE) {
        // Activation takes effect with the next block: when index ends the last locked-in period
        // at height 6047, this is 6048.
        summary.active_since = index.nHeight + 1;
    }
    return summary;
}

std::vector<std::pair<int, bool>> VersionBitsStateCache::UnknownActivations(const CBlockIndex* pindex,
                                                                            const CChainParams& chainparams)
{
    std::vector<std::pair<int, bool>> result;
    std::lock_guard lock{m_mutex};
    // The mutex is held over the whole loop, because the checkers read and fill m_caches while
    // they count.
    for (int bit = 0; bit < VERSIONBITS_NUM_BITS; ++bit) {
        const WarningBitsConditionChecker checker{chainparams, m_caches, bit};
        const ThresholdState state = checker.ComputeStateFor(pindex, m_warning_caches[bit]);
        if (state == ThresholdState::LOCKED_IN || state == ThresholdState::ACTIVE) {
            result.emplace_back(bit, state == ThresholdState::ACTIVE);
        }
    }
    return result;
}

void VersionBitsStateCache::Reset()
{
    std::lock_guard lock{m_mutex};
    for (auto& cache : m_caches) cache.clear();
}
