/*
 * Turns command-line options into the memory pool's settings. The larger ApplyArgsManOptions fills
 * the caller's record in place, one option at a time, and hands the cluster and relative limits to
 * its overload before checking the cluster count. An option that is not set mostly falls back to
 * the value already in the record, so defaults must be in place before the call. Fee rates go
 * through ReadFeeRateOption, whose error text ends the run at once. ApplySigOpBytesOption stands
 * apart, as it writes a global rather than the record.
 */
#include <node/mempool_args.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/messages.h>
#include <logging/logging.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <limits>
#include <string>

namespace node {

namespace {

//! value * factor, held at the int64 bounds instead of overflowing.
int64_t SaturatingMultiply(int64_t value, int64_t factor)
{
    int64_t product;
    // The builtin returns true when the exact product does not fit in int64. The callers pass
    // positive factors, so the sign of value alone tells which bound was passed.
    if (__builtin_mul_overflow(value, factor, &product)) {
        return value < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return product;
}

//! A fee rate option in whole coins per 1,000 virtual bytes; rate keeps its
//! value when the option is not set.
util::Result<void> ReadFeeRateOption(const ArgsManager& args, const std::string& name, FeeRate& rate)
{
    const auto text{args.StringOption("-" + name)};
    // An option that is not set counts as success, so callers cannot tell from the result whether
    // rate was changed.
    if (!text) return {};
    const auto amount{ParseAmount(*text)};
    if (!amount) return util::Error{common::InvalidAmountMessage(name, *text)};
    rate = FeeRate{*amount, 1000};
    return {};
}

} // namespace

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& chainparams,
                                       kernel::MemPoolOptions& opts)
{
    opts.consistency_check_ratio = static_cast<int32_t>(args.IntOptionOr("-checkmempool", opts.consistency_check_ratio));
    if (const auto mb{args.IntOption("-maxmempool")}) opts.max_pool_bytes = SaturatingMultiply(*mb, 1'000'000);
    if (const auto hours{args.IntOption("-mempoolexpiry")}) opts.entry_expiry = int64_t{static_cast<int32_t>(*hours)} * 3600;

    // Read before the relay floor, because the floor's fallback below compares against the final
    // incremental rate.
    if (auto result{ReadFeeRateOption(args, "incrementalrelayfee", opts.incremental_feerate)}; !result) return result;
    // Only the option's presence is tested here. A floor the user gave is kept even when it is
    // lower than the incremental rate.
    if (args.StringOption("-minrelaytxfee")) {
        if (auto result{ReadFeeRateOption(args, "minrelaytxfee", opts.relay_floor_feerate)}; !result) return result;
    } else if (opts.incremental_feerate > opts.relay_floor_feerate) {
        // Without its own floor the relay fee follows the incremental rate,
        // or replacements could never pay their way at the floor.
        opts.relay_floor_feerate = opts.incremental_feerate;
        LogInfo("Increasing minrelaytxfee to %s to match incrementalrelayfee\n", opts.relay_floor_feerate.ToString());
    }
    if (auto result{ReadFeeRateOption(args, "dustrelayfee", opts.dust_feerate)}; !result) return result;

    opts.allow_bare_multisig = args.BoolOptionOr("-permitbaremultisig", DEFAULT_PERMIT_BAREMULTISIG);
    if (args.BoolOptionOr("-datacarrier", DEFAULT_ACCEPT_DATACARRIER)) {
        opts.datacarrier_max_bytes = static_cast<uint32_t>(args.IntOptionOr("-datacarriersize", DEFAULT_DATACARRIER_BYTES));
    } else {
        // With data carriers switched off the limit is left empty rather than set to a number, and
        // "-datacarriersize" is not read.
        opts.datacarrier_max_bytes.reset();
    }

    opts.standard_only = !args.BoolOptionOr("-acceptnonstdtxn", kernel::DEFAULT_ACCEPT_NON_STD_TXN);
    // Non-standard transactions can be accepted on the other chains only; on the main chain the
    // option ends in an error.
    if (chainparams.GetChainType() == ChainKind::MAIN && !opts.standard_only) {
        return util::Error{BilingualFromString(strprintf("acceptnonstdtxn is not currently supported for %s chain",
                                                         chainparams.GetChainTypeString()))};
    }
    opts.write_v1_file = args.BoolOptionOr("-persistmempoolv1", opts.write_v1_file);

    ApplyArgsManOptions(args, opts.pool_limits);
    // Checked after the overload has run, so the limit covers both a value from the command line
    // and one already in the record.
    if (opts.pool_limits.cluster_count_max > kernel::DEFAULT_CLUSTER_LIMIT) {
        return util::Error{BilingualFromString(
            strprintf("limitclustercount must be less than or equal to %d", kernel::DEFAULT_CLUSTER_LIMIT))};
    }
    return {};
}

void ApplyArgsManOptions(const ArgsManager& args, kernel::PoolLimits& limits)
{
    limits.cluster_count_max = static_cast<uint32_t>(args.IntOptionOr("-limitclustercount", limits.cluster_count_max));
    // The option counts thousands of virtual bytes: 101 gives 101,000. When it is not set, the
    // field is left alone instead of being scaled again.
    if (const auto kvb{args.IntOption("-limitclustersize")}) limits.cluster_vbytes_max = SaturatingMultiply(*kvb, 1000);
    limits.ancestor_count_max = args.IntOptionOr("-limitancestorcount", limits.ancestor_count_max);
    limits.descendant_count_max = args.IntOptionOr("-limitdescendantcount", limits.descendant_count_max);
}

void ApplySigOpBytesOption(const ArgsManager& args)
{
    g_sigop_bytes = static_cast<uint32_t>(args.IntOptionOr("-bytespersigop", g_sigop_bytes));
}

} // namespace node
