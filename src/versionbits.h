#ifndef QUENDAL_VERSIONBITS_H
#define QUENDAL_VERSIONBITS_H

// Version-bits deployments: miners signal a deployment through a bit of the
// block version, and the deployment moves through a per-period state machine
// whose states are computed from the block index and cached per period.

#include <consensus/params.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CBlockIndex;
class CChainParams;

/** The three highest version bits of a signalling block: 001. */
inline constexpr uint32_t VERSIONBITS_TOP_BITS = 0x20000000;
inline constexpr uint32_t VERSIONBITS_TOP_MASK = 0xE0000000;
/** Bits 0 to 28 can signal. */
inline constexpr int VERSIONBITS_NUM_BITS = 29;

/** The state of a deployment for one block. Every block of a period shares
 *  the state computed at the end of the previous period. */
enum class ThresholdState : uint8_t {
    DEFINED = 0,
    STARTED = 1,
    LOCKED_IN = 2,
    ACTIVE = 3,
    FAILED = 4,
};

/** "defined", "started", "locked_in", "active", "failed"; "invalid" otherwise. */
std::string ThresholdStateName(ThresholdState state);

/** Entry at the end of a period (null for the genesis block's parent) to the
 *  state of the block that follows it. */
using ThresholdConditionCache = std::map<const CBlockIndex*, ThresholdState>;

/** Signalling within the current period, up to and including a given block. */
struct PeriodStats {
    int32_t period{0};
    int32_t threshold{0};
    int32_t elapsed{0};
    int32_t count{0};
    bool possible{false};
};

/** One deployment's standing at a block, for reports. */
struct DeploymentSummary {
    int32_t since{0};
    std::string current_state;
    std::string next_state;
    std::optional<PeriodStats> stats;
    //! One flag per block of the current period up to the given block; 0 is the period's first.
    std::vector<bool> signalling_blocks;
    std::optional<int32_t> active_since;
};

/** A deployment as block templates announce it. */
struct TemplateRuleInfo {
    int32_t bit{0};
    uint32_t mask{0};
    bool gbt_optional_rule{false};
};

/** Deployments by name, split by their state for the next block. */
struct TemplateRules {
    std::map<std::string, TemplateRuleInfo> signalling;
    std::map<std::string, TemplateRuleInfo> locked_in;
    std::map<std::string, TemplateRuleInfo> active;
};

/** What makes a block signal and when a deployment may change state. The
 *  computations read only immutable block index fields, so they need no lock
 *  beyond the one guarding the cache passed in. */
class AbstractThresholdConditionChecker
{
public:
    virtual bool IsSignalling(const CBlockIndex* pindex) const = 0;
    virtual int64_t StartTime() const = 0;
    virtual int64_t TimeoutTime() const = 0;
    virtual int MinimumActivationHeight() const = 0;
    virtual int PeriodLength() const = 0;
    virtual int ThresholdCount() const = 0;
    virtual ~AbstractThresholdConditionChecker() = default;

    /** State of the block after pindexPrev (null: the genesis block). Adds the
     *  states of any period ends it has to walk through to cache. */
    ThresholdState ComputeStateFor(const CBlockIndex* pindexPrev, ThresholdConditionCache& cache) const;

    /** First height of the run of periods that share the state of the block
     *  after pindexPrev; 0 for defined and for always- or never-active deployments. */
    int GetStateSinceHeightFor(const CBlockIndex* pindexPrev, ThresholdConditionCache& cache) const;

    /** Signalling in pindex's period up to and including pindex; signalling_blocks
     *  is reset to one flag per such block. */
    PeriodStats PeriodStatistics(const CBlockIndex& pindex, std::vector<bool>& signalling_blocks) const;
};

/** The checker of one version-bits deployment of the consensus parameters. */
class VersionBitsConditionChecker : public AbstractThresholdConditionChecker
{
public:
    explicit VersionBitsConditionChecker(const Consensus::VersionBitsDeployment& dep) : m_dep{dep} {}

    bool IsSignalling(const CBlockIndex* pindex) const override;
    int64_t StartTime() const override { return m_dep.nStartTime; }
    int64_t TimeoutTime() const override { return m_dep.nTimeout; }
    int MinimumActivationHeight() const override { return m_dep.min_activation_height; }
    int PeriodLength() const override { return m_dep.period; }
    int ThresholdCount() const override { return m_dep.threshold; }

private:
    const Consensus::VersionBitsDeployment& m_dep;
};

using DeploymentCaches = std::array<ThresholdConditionCache, Consensus::MAX_VERSION_BITS_DEPLOYMENTS>;

/** Watches one version bit for miners enforcing rules this node does not
 *  know: a block counts when it sets the bit while no known deployment asked
 *  for it. Reads deployment_caches without locking: the owner of the caches
 *  must hold their lock for the checker's whole life. */
class WarningBitsConditionChecker : public AbstractThresholdConditionChecker
{
public:
    WarningBitsConditionChecker(const CChainParams& chainparams, DeploymentCaches& deployment_caches, int bit);

    bool IsSignalling(const CBlockIndex* pindex) const override;
    int64_t StartTime() const override { return 0; }
    int64_t TimeoutTime() const override;
    int MinimumActivationHeight() const override { return 0; }
    int PeriodLength() const override { return m_period; }
    int ThresholdCount() const override { return m_threshold; }

private:
    const Consensus::Params& m_params;
    DeploymentCaches& m_deployment_caches;
    int m_bit;
    int32_t m_period;
    int32_t m_threshold;
};

/** The cached version-bits states of one chain state manager. Safe for
 *  concurrent use: every operation takes the cache's own mutex, a leaf lock. */
class VersionBitsStateCache
{
public:
    /** Version of a new block on pindexPrev (may be null): the top bits 001 and
     *  the bit of every deployment that is started or locked in. */
    int32_t BlockVersionFor(const CBlockIndex* pindexPrev, const Consensus::Params& params);

    /** The deployments that are started, locked in or active for the block after pindexPrev. */
    TemplateRules TemplateRuleStatus(const CBlockIndex* pindexPrev, const Consensus::Params& params);

    /** The standing of deployment pos at block index. */
    DeploymentSummary DeploymentReport(const CBlockIndex& index, const Consensus::Params& params,
                                       Consensus::DeploymentPos pos);

    /** The bits, in ascending order, that no known deployment uses but that are
     *  locked in or active for the block after pindex, each with whether it is
     *  active. The caller warns about them. */
    std::vector<std::pair<int, bool>> UnknownActivations(const CBlockIndex* pindex, const CChainParams& chainparams);

    /** Empties the deployment caches; the warning caches are kept. */
    void Reset();

private:
    std::mutex m_mutex;
    std::array<ThresholdConditionCache, VERSIONBITS_NUM_BITS> m_warning_caches; // guarded by m_mutex
    DeploymentCaches m_caches;                                                   // guarded by m_mutex
};

#endif // QUENDAL_VERSIONBITS_H
