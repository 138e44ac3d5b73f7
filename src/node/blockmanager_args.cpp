/*
 * Carries the given block storage arguments over into the options struct; an absent argument
 * leaves its field as it was. Only the prune size can be refused, and it is checked in full before
 * it is stored.
 */
#include <node/blockmanager_args.h>

#include <common/args.h>
#include <util/translation.h>

namespace node {

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::BlockManagerOpts& opts)
{
    if (const auto value{args.BoolOption("-blocksxor")}) opts.use_blocks_key = *value;

    if (const auto mib{args.IntOption("-prune")}) {
        if (*mib < 0) {
            return util::Error{TranslateToBilingual(TranslatableText{"Prune cannot be configured with a negative value."})};
        }
        if (*mib == 1) {
            opts.prune_target_bytes = PRUNE_TARGET_MANUAL;
        } else if (*mib > MAX_PRUNE_TARGET_MIB) {
            // The byte count would not fit: refuse rather than wrap to a small target.
            return util::Error{FormatBilingual("Prune configured above the maximum of %d MiB.", MAX_PRUNE_TARGET_MIB)};
        } else {
            // The cap above keeps this product within 64 bits. For 550 it gives 576716800 bytes,
            // exactly the minimum, which is accepted, while 549 is refused. Zero passes the test
            // and is stored as a target of 0.
            const uint64_t bytes{static_cast<uint64_t>(*mib) * 1024 * 1024};
            if (bytes > 0 && bytes < MIN_DISK_SPACE_FOR_BLOCK_FILES) {
                return util::Error{FormatBilingual("Prune configured below the minimum of %d MiB.  Please use a higher number.",
                                                   MIN_DISK_SPACE_FOR_BLOCK_FILES / 1024 / 1024)};
            }
            opts.prune_target_bytes = bytes;
        }
    }

    if (const auto value{args.BoolOption("-fastprune")}) opts.fast_prune_files = *value;
    if (const auto value{args.BoolOption("-forcecompactdb")}) opts.tree_db_params.compact_on_open = *value;
    return {};
}

} // namespace node
