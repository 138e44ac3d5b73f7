/*
 * Copies command-line settings into the peer manager's options, each only when its argument yields
 * a value, so the caller's defaults survive.
 */
#include <node/peerman_args.h>

#include <common/args.h>
#include <net_processing.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace node {

void ApplyArgsManOptions(const ArgsManager& args, PeerManagerOptions& options)
{
    if (const auto value{args.BoolOption("-blocksonly")}) options.blocks_only_mode = *value;
    if (const auto value{args.BoolOption("-txreconciliation")}) options.tx_reconciliation = *value;
    if (const auto value{args.IntOption("-blockreconstructionextratxn")}) {
        // Clamped before narrowing, as a bare cast would wrap: -5 becomes 0, and 5,000,000,000
        // becomes 4,294,967,295 instead of 705,032,704.
        options.extra_txs_for_reconstruction = static_cast<uint32_t>(
            std::clamp<int64_t>(*value, 0, std::numeric_limits<uint32_t>::max()));
    }
    if (const auto value{args.BoolOption("-capturemessages")}) options.record_messages = *value;
    if (const auto value{args.BoolOption("-privatebroadcast")}) options.private_broadcast_mode = *value;
}

} // namespace node
