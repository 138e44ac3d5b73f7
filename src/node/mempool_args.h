#ifndef QUENDAL_NODE_MEMPOOL_ARGS_H
#define QUENDAL_NODE_MEMPOOL_ARGS_H

#include <kernel/mempool_options.h>
#include <util/result.h>

class ArgsManager;
class CChainParams;

/** Reads the pool options from args into opts and checks them. Only fields
 *  whose options are read change; on an error the fields read before the
 *  failing step stay changed and the caller discards the record. */
namespace node {

[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& chainparams,
                                                     kernel::MemPoolOptions& opts);

/** Reads the four cluster and relative limits; cannot fail. */
void ApplyArgsManOptions(const ArgsManager& args, kernel::PoolLimits& limits);

/** Sets the node-wide g_sigop_bytes from "-bytespersigop" (unchanged when the
 *  option is not set). Start-up calls it once, before the pool is created. */
void ApplySigOpBytesOption(const ArgsManager& args);

} // namespace node

#endif // QUENDAL_NODE_MEMPOOL_ARGS_H
