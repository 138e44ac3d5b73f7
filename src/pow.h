#ifndef QUENDAL_POW_H
#define QUENDAL_POW_H

#include <arith_uint256.h>
#include <consensus/params.h>
#include <crypto/yespower/yespower.h>
#include <uint256.h>

#include <cstdint>
#include <optional>

class CBlockHeader;
class CBlockIndex;

/** yespower parameters of block headers: 1.0, N 2048, r 8, "Tarnbek/yespower1.0". */
extern const YespowerParams HEADER_YESPOWER_PARAMS;

/** One slot of the per-thread yespower result cache. */
struct YespowerCacheEntry {
    uint256 block_hash;
    uint32_t bits{0};
    bool result{false};
    bool filled{false};
};
inline constexpr size_t YESPOWER_CACHE_ENTRIES = 8192;

/** The decoded target, or nothing when negative, zero, overflowing or above pow_limit. */
std::optional<arith_uint256> DeriveTarget(uint32_t nBits, const uint256& pow_limit);

/** Whether hash (a little-endian number) is at most the target of nBits. */
bool CheckHashAgainstTarget(const uint256& hash, uint32_t nBits, const Consensus::Params& params);
bool CheckProofOfWork(const uint256& hash, uint32_t nBits, const Consensus::Params& params);

/** Height-free check: the block hash, else yespower when it is configured. */
bool CheckHeaderProofOfWork(const CBlockHeader& header, const Consensus::Params& params);
/** yespower from its activation height, double SHA-256 below it. */
bool CheckHeaderProofOfWorkAtHeight(const CBlockHeader& header, int32_t height, const Consensus::Params& params);
/** The same for a caller that has the header's block hash already. */
bool CheckHeaderProofOfWorkAtHeight(const CBlockHeader& header, const uint256& block_hash, int32_t height,
                                    const Consensus::Params& params);
bool IsYespowerHeight(int32_t height, const Consensus::Params& params);

/** yespower of the 80-byte header in this thread's region; raises
 *  std::runtime_error when the region or the hash fails. */
uint256 YespowerHeaderHash(const CBlockHeader& header);
/** yespower check through this thread's result cache; raises what YespowerHeaderHash raises. */
bool CheckYespowerProofOfWork(const CBlockHeader& header, uint32_t nBits, const Consensus::Params& params);

/** Compact target the block after pindexLast must carry. pblock is the
 *  candidate header; required from the rtt height on. */
uint32_t NextWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader* pblock, const Consensus::Params& params);
uint32_t NextAsertWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader* pblock,
                               const Consensus::Params& params);

/** The absolutely scheduled exponential target. */
arith_uint256 ComputeAsertTarget(const arith_uint256& refTarget, int64_t nPowTargetSpacing, int64_t nTimeDiff,
                                 int64_t nHeightDiff, const arith_uint256& powLimit, int64_t nHalfLife);

/** Cheap plausibility of a target change, for headers not yet connected. */
bool IsDifficultyTransitionPermitted(const Consensus::Params& params, int64_t height, uint32_t old_nbits,
                                     uint32_t new_nbits);

#endif // QUENDAL_POW_H
