#ifndef QUENDAL_CONSENSUS_PARAMS_H
#define QUENDAL_CONSENSUS_PARAMS_H

#include <consensus/amount.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Consensus {

/** Height meaning "this rule never activates". */
inline constexpr int32_t NEVER_ACTIVE_HEIGHT = std::numeric_limits<int32_t>::max();

/** Buried deployments: activation by a fixed height. Start at 0x8000 so they
 *  never collide with version-bits positions. */
enum BuriedDeployment : uint16_t {
    DEPLOYMENT_HEIGHTINCB = 0x8000,
    DEPLOYMENT_CLTV,
    DEPLOYMENT_DERSIG,
    DEPLOYMENT_CSV,
    DEPLOYMENT_SEGWIT,
};
constexpr bool ValidDeployment(BuriedDeployment dep) { return dep <= DEPLOYMENT_SEGWIT && dep >= DEPLOYMENT_HEIGHTINCB; }

/** Version-bits deployment positions. */
enum DeploymentPos : uint16_t {
    DEPLOYMENT_TESTDUMMY,
    DEPLOYMENT_TAPROOT,
    MAX_VERSION_BITS_DEPLOYMENTS,
};
constexpr bool ValidDeployment(DeploymentPos dep) { return dep < MAX_VERSION_BITS_DEPLOYMENTS; }

/** One version-bits deployment. */
struct VersionBitsDeployment {
    static constexpr int64_t ALWAYS_ACTIVE = -1;
    static constexpr int64_t NEVER_ACTIVE = -2;
    static constexpr int64_t NO_TIMEOUT = std::numeric_limits<int64_t>::max();

    int32_t bit{28};
    int64_t nStartTime{NEVER_ACTIVE};
    int64_t nTimeout{NEVER_ACTIVE};
    int32_t min_activation_height{0};
    int32_t period{2016};
    int32_t threshold{1916};
};

/** The consensus rules of one network. Immutable once its network's
 *  parameters are built. */
struct Params {
    uint256 hashGenesisBlock;
    int32_t halvingInterval{0};
    /** When positive, the subsidy of block 1 alone. */
    CAmount block1Subsidy{0};
    /** Known blocks validated with these script flags instead of the default. */
    std::map<uint256, uint32_t> scriptFlagExceptions;
    int32_t bip34ActivationHeight{0};
    uint256 bip34BlockHash;
    int32_t cltvActivationHeight{0};
    int32_t dersigActivationHeight{0};
    int32_t csvActivationHeight{0};
    int32_t segwitActivationHeight{0};
    int32_t minVersionBitsWarningHeight{0};
    std::array<VersionBitsDeployment, MAX_VERSION_BITS_DEPLOYMENTS> versionBitsDeployments{};
    uint256 powLimit;
    bool powAllowMinDifficulty{false};
    bool enforceBip94{false};
    bool powNoRetarget{false};
    int32_t asertActivationHeight{NEVER_ACTIVE_HEIGHT};
    int64_t asertHalfLife{172800};
    int32_t rttActivationHeight{NEVER_ACTIVE_HEIGHT};
    int32_t yespowerActivationHeight{NEVER_ACTIVE_HEIGHT};
    uint32_t yespowerAnchorBits{0};
    int64_t nPowTargetSpacing{0};
    int64_t powRetargetTimespan{0};
    uint256 nMinimumChainWork;
    uint256 assumedValidBlock;
    /** Heights whose block must have exactly this hash. */
    std::map<int32_t, uint256> pinnedBlockHashes;
    bool signetRules{false};
    std::vector<uint8_t> signet_challenge;

    /** Blocks per legacy retarget period. */
    int64_t DifficultyAdjustmentInterval() const { return powRetargetTimespan / nPowTargetSpacing; }

    int32_t DeploymentHeight(BuriedDeployment dep) const
    {
        switch (dep) {
        case DEPLOYMENT_HEIGHTINCB: return bip34ActivationHeight;
        case DEPLOYMENT_CLTV: return cltvActivationHeight;
        case DEPLOYMENT_DERSIG: return dersigActivationHeight;
        case DEPLOYMENT_CSV: return csvActivationHeight;
        case DEPLOYMENT_SEGWIT: return segwitActivationHeight;
        }
        return NEVER_ACTIVE_HEIGHT;
    }
};

} // namespace Consensus

/** "bip34", "bip65", "bip66", "csv" or "segwit"; anything else is a programming error. */
std::string BuriedDeploymentName(Consensus::BuriedDeployment dep);

/** Exactly one of "segwit", "bip34", "dersig", "cltv", "csv"; nothing otherwise. */
std::optional<Consensus::BuriedDeployment> BuriedDeploymentFromName(std::string_view name);

/** Name and block-template flag of each version-bits deployment, in position order. */
struct VersionBitsDeploymentInfo {
    const char* name;
    bool gbt_optional_rule;
};
extern const std::array<VersionBitsDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentInfos;

#endif // QUENDAL_CONSENSUS_PARAMS_H
