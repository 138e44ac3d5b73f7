#include <validation.h>

#include <tinyformat/tinyformat.h>

RecursiveMutex cs_main;

namespace {

// The duplicate-coinbase exception blocks come from a chain that does not
// exist yet; until it does, no hash matches them.
constexpr int BIP30_EXCEPTION_HEIGHT_1 = 91722;
constexpr int BIP30_EXCEPTION_HEIGHT_2 = 91812;
constexpr uint256 BIP30_EXCEPTION_HASH_1{};
constexpr uint256 BIP30_EXCEPTION_HASH_2{};

} // namespace

CAmount BlockSubsidyAtHeight(int height, const Consensus::Params& params)
{
    if (height == 1 && params.block1Subsidy > 0) return params.block1Subsidy;
    const int halvings = height / params.halvingInterval;
    if (halvings >= 64) return 0;
    return (50 * COIN) >> halvings;
}

bool IsBip30ExceptionBlock(const uint256& block_hash, int height)
{
    if (block_hash.IsNull()) return false;
    return (height == BIP30_EXCEPTION_HEIGHT_1 && block_hash == BIP30_EXCEPTION_HASH_1) ||
           (height == BIP30_EXCEPTION_HEIGHT_2 && block_hash == BIP30_EXCEPTION_HASH_2);
}

std::optional<PinnedHashViolation> CheckPinnedBlockHash(const Consensus::Params& params, int height,
                                                        const uint256& block_hash)
{
    const auto it = params.pinnedBlockHashes.find(height);
    if (it == params.pinnedBlockHashes.end() || it->second == block_hash) return std::nullopt;
    return PinnedHashViolation{"bad-pinned-block-hash", strprintf("block at height %d does not match pinned hash %s",
                                                                  height, it->second.ToHexString())};
}
