#ifndef QUENDAL_VALIDATION_H
#define QUENDAL_VALIDATION_H

#include <consensus/amount.h>
#include <consensus/params.h>
#include <uint256.h>
#include <util/sync.h>

#include <optional>
#include <string>

/** The one lock of the chain state: block index, active chains and block positions. */
extern RecursiveMutex cs_main;

/** The block subsidy at a height: block 1's fixed subsidy when the network
 *  sets one, else 50 coins halved every halving interval (0 after 64 halvings). */
CAmount BlockSubsidyAtHeight(int height, const Consensus::Params& params);

/** True only for the two fixed blocks exempt from the duplicate-coinbase rule. */
bool IsBip30ExceptionBlock(const uint256& block_hash, int height);

/** A rejection: reason and debug text. */
struct PinnedHashViolation {
    std::string reason;
    std::string debug;
};

/** The pinned-hash rule of contextual header checks: nothing when the height
 *  is not pinned or the hash is the pinned one. */
std::optional<PinnedHashViolation> CheckPinnedBlockHash(const Consensus::Params& params, int height,
                                                        const uint256& block_hash);

#endif // QUENDAL_VALIDATION_H
