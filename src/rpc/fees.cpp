/*
 * Answers fee queries from the node's block policy estimator. Both commands first drain the
 * validation event queue, then turn the target argument into a number of blocks within what the
 * estimator tracks, and then ask for a rate. estimatesmartfee gives one rate, raised to what the
 * node's own mempool would accept, while estimaterawfee shows the separate time horizons with the
 * feerate ranges behind their answers. In both, a rate with a zero fee means that no estimate was
 * found and leads to an errors array in the reply instead of an RPC error.
 */
#include <rpc/fees.h>

#include <common/messages.h>
#include <core_io.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <txmempool.h>
#include <util/check.h>
#include <validationinterface.h>

#include <cmath>
#include <string>

namespace {

const std::string CONF_TARGET_HELP{"Confirmation target in blocks (1 - 1008)"};

FeeRate LargerRate(const FeeRate& current, const FeeRate& candidate)
{
    // The comparison works on the fee and size fractions and not on rounded rates per thousand. A
    // candidate of 2 per 1 beats a current rate of 3 per 2, and on a tie the current rate is kept.
    return FeeRateCompare(candidate.Fraction(), current.Fraction()) > 0 ? candidate : current;
}

// Tells a real estimate from the estimator's way of saying that it has none, so both commands must
// ask this before they report a feerate.
bool IsZeroRate(const FeeRate& rate) { return rate.Fraction().fee == 0; }

// Keeps two decimals: 3.14159 becomes 314.159, is rounded to 314 and comes back as 3.14. The
// transaction counts need this because they are decaying averages and seldom whole numbers.
double RoundTo2(double value) { return std::round(value * 100) / 100; }

// Writes one feerate range for the pass and fail members. The two bounds are rounded to whole
// numbers and the counts to two decimals, so the output is meant for reading and not for repeating
// the estimator's arithmetic.
UniValue BucketObject(const BucketRangeStats& range)
{
    UniValue bucket{UniValue::VOBJ};
    bucket.append_member("startrange", std::round(range.rangeStart));
    bucket.append_member("endrange", std::round(range.rangeEnd));
    bucket.append_member("withintarget", RoundTo2(range.confirmedInTarget));
    bucket.append_member("totalconfirmed", RoundTo2(range.confirmedTotal));
    bucket.append_member("inmempool", RoundTo2(range.stillInPool));
    bucket.append_member("leftmempool", RoundTo2(range.leftPool));
    return bucket;
}

RPCHelpMan estimatesmartfee()
{
    return RPCHelpMan{
        "estimatesmartfee",
        "Estimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible and return the number of blocks\n"
        "for which the estimate is valid. Uses virtual transaction size as defined\n"
        "in BIP 141 (witness data is discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, CONF_TARGET_HELP},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"economical"},
             "The fee estimate mode.\n" + common::FeeModesHelpText("default mode will be used")},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::AMOUNT, "feerate", /*optional=*/true,
                 "estimate fee rate in " + CURRENCY_UNIT + "/kvB (only present if no errors were encountered)"},
                {RPCResult::Type::ARR, "errors", /*optional=*/true,
                 "Errors encountered during processing (if there are any)",
                 {{RPCResult::Type::STR, "", "error"}}},
                {RPCResult::Type::NUM, "blocks",
                 "block number where estimate was found\n"
                 "The request target will be clamped between 2 and the highest target\n"
                 "fee estimation is able to return based on how long it has been running.\n"
                 "An error is returned if not enough transactions and blocks\n"
                 "have been observed to make an estimate for any number of blocks."},
            }},
        ExamplesOf("estimatesmartfee", "6"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            CBlockPolicyEstimator& estimator{EnsureAnyNodeFeeEstimator(request.context)};
            CTxMemPool& mempool{EnsureNodeMempool(EnsureAnyNodeContext(request.context))};
            // The estimator learns about transactions and blocks through queued validation events.
            // Waiting for the queue makes the answer include what the node has already processed;
            // without it, a query right after a new block could still see the older state. The
            // check turns a missing signals object into an error reply instead of a null
            // dereference.
            CHECK_NONFATAL(mempool.Options().signals)->SyncWithValidationInterfaceQueue();
            // The long horizon's reach is the upper limit given to the target parser, so the same
            // argument is judged by the same bound in both commands.
            const unsigned int max_target{estimator.MaxTrackedTarget(FeeHorizon::Long)};
            const unsigned int target{ParseConfTarget(self.ArgValue<const UniValue&>(0), max_target)};
            EstimateMode mode{EstimateMode::ECONOMICAL};
            if (!common::ParseFeeEstimateMode(self.ArgValue<std::string_view>(1), mode)) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, common::FeeModeErrorText());
            }
            FeeEstimateDetail detail;
            // The last argument is true for the conservative mode alone, so economical and any
            // other accepted mode take the same path. The detail object is filled by the call and
            // read below for the target that was really used.
            const FeeRate estimate{estimator.QuerySmartFee(static_cast<int>(target), &detail,
                                                           mode == EstimateMode::CONSERVATIVE)};
            UniValue result{UniValue::VOBJ};
            if (!IsZeroRate(estimate)) {
                const auto& opts{mempool.Options()};
                // An estimate below what this node accepts would be useless to the caller, so it
                // is raised to the larger of the pool's current minimum and the relay floor. With
                // an estimate of 1, a pool minimum of 3 and a floor of 2, the reply says 3.
                FeeRate rate{LargerRate(estimate, mempool.CurrentMinFeeRate(opts.max_pool_bytes))};
                rate = LargerRate(rate, opts.relay_floor_feerate);
                result.append_member("feerate", AmountToJSON(rate.FeePerThousand()));
            } else {
                UniValue errors{UniValue::VARR};
                errors.append("Insufficient data or no feerate found");
                result.append_member("errors", std::move(errors));
            }
            // Reported with and without a feerate. It is the target the estimator answered for,
            // which can differ from the one requested.
            result.append_member("blocks", detail.usedTarget);
            return result;
        },
    };
}

// Spelled out once, for the pass range of the short horizon; the other ranges have the same shape
// and are shown as an ellipsis in the help.
std::vector<RPCResult> BucketResultDocs()
{
    return {
        {RPCResult::Type::NUM, "startrange", "start of feerate range"},
        {RPCResult::Type::NUM, "endrange", "end of feerate range"},
        {RPCResult::Type::NUM, "withintarget",
         "number of txs over history horizon in the feerate range that were confirmed within target"},
        {RPCResult::Type::NUM, "totalconfirmed",
         "number of txs over history horizon in the feerate range that were confirmed at any point"},
        {RPCResult::Type::NUM, "inmempool",
         "current number of txs in mempool in the feerate range unconfirmed for at least target blocks"},
        {RPCResult::Type::NUM, "leftmempool",
         "number of txs over history horizon in the feerate range that left mempool unconfirmed after target"},
    };
}

RPCHelpMan estimaterawfee()
{
    return RPCHelpMan{
        "estimaterawfee",
        "WARNING: This interface is unstable and may disappear or change!\n"
        "\nWARNING: This is an advanced API call that is tightly coupled to the specific\n"
        "implementation of fee estimation. The parameters it can be called with\n"
        "and the results it returns will change if the internal implementation changes.\n"
        "\nEstimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible. Uses virtual transaction size as\n"
        "defined in BIP 141 (witness data is discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, CONF_TARGET_HELP},
            {"threshold", RPCArg::Type::NUM, RPCArg::Default{0.95},
             "The proportion of transactions in a given feerate range that must have been\n"
             "confirmed within conf_target in order to consider those feerates as high enough and proceed to "
             "check\n"
             "lower buckets."},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "Results are returned for any horizon which tracks blocks up to the confirmation target",
            {
                {RPCResult::Type::OBJ,
                 "short",
                 /*optional=*/true,
                 "estimate for short time horizon",
                 {
                     {RPCResult::Type::AMOUNT, "feerate", /*optional=*/true,
                      "estimate fee rate in " + CURRENCY_UNIT + "/kvB"},
                     {RPCResult::Type::NUM, "decay",
                      "exponential decay (per block) for historical moving average of confirmation data"},
                     {RPCResult::Type::NUM, "scale", "The resolution of confirmation targets at this time horizon"},
                     {RPCResult::Type::OBJ, "pass", /*optional=*/true,
                      "information about the lowest range of feerates to succeed in meeting the threshold",
                      BucketResultDocs()},
                     {RPCResult::Type::OBJ, "fail", /*optional=*/true,
                      "information about the highest range of feerates to fail to meet the threshold",
                      {{RPCResult::Type::ELLIPSIS, "", ""}}},
                     {RPCResult::Type::ARR, "errors", /*optional=*/true,
                      "Errors encountered during processing (if there are any)",
                      {{RPCResult::Type::STR, "error", ""}}},
                 }},
                {RPCResult::Type::OBJ, "medium", /*optional=*/true, "estimate for medium time horizon",
                 {{RPCResult::Type::ELLIPSIS, "", ""}}},
                {RPCResult::Type::OBJ, "long", /*optional=*/true, "estimate for long time horizon",
                 {{RPCResult::Type::ELLIPSIS, "", ""}}},
            }},
        RPCExamples{CliExampleLine("estimaterawfee", "6 0.9")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            CBlockPolicyEstimator& estimator{EnsureAnyNodeFeeEstimator(request.context)};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            const unsigned int max_target{estimator.MaxTrackedTarget(FeeHorizon::Long)};
            const unsigned int target{ParseConfTarget(self.ArgValue<const UniValue&>(0), max_target)};
            const double threshold{self.OptionalArg<double>(1).value_or(0.95)};
            // Written as a negated range test so that a NaN is refused too: every comparison with
            // NaN is false, and a plain test for below 0 or above 1 would let it through. Both 0
            // and 1 are accepted.
            if (!(threshold >= 0 && threshold <= 1)) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid threshold");

            UniValue result{UniValue::VOBJ};
            for (const FeeHorizon horizon : {FeeHorizon::Short, FeeHorizon::Medium, FeeHorizon::Long}) {
                // A horizon that does not reach the target is left out of the reply altogether. If
                // the short one tracked 12 blocks and the target were 20, there would be no short
                // member, while the longer ones could still answer.
                if (estimator.MaxTrackedTarget(horizon) < target) continue;
                EstimationResult buckets;
                // The buckets object is filled by the call even when the rate comes back zero, as
                // the branch for a missing estimate reads its decay, scale and fail range.
                const FeeRate rate{estimator.QueryRawFee(static_cast<int>(target), threshold, horizon, &buckets)};
                UniValue horizon_result{UniValue::VOBJ};
                if (!IsZeroRate(rate)) {
                    horizon_result.append_member("feerate", AmountToJSON(rate.FeePerThousand()));
                    horizon_result.append_member("decay", buckets.decayUsed);
                    horizon_result.append_member("scale", static_cast<uint64_t>(buckets.scaleUsed));
                    horizon_result.append_member("pass", BucketObject(buckets.passRange));
                    // A fail range still at -1 means every range passed.
                    if (buckets.failRange.rangeStart != -1) {
                        horizon_result.append_member("fail", BucketObject(buckets.failRange));
                    }
                } else {
                    horizon_result.append_member("decay", buckets.decayUsed);
                    horizon_result.append_member("scale", static_cast<uint64_t>(buckets.scaleUsed));
                    // Here the fail range is written without the -1 test of the other branch,
                    // since it is what explains why no rate met the threshold.
                    horizon_result.append_member("fail", BucketObject(buckets.failRange));
                    UniValue errors{UniValue::VARR};
                    errors.append("Insufficient data or no feerate found which meets threshold");
                    horizon_result.append_member("errors", std::move(errors));
                }
                // The member name comes from the horizon itself, and the loop order puts short
                // before medium before long.
                result.append_member(FeeHorizonName(horizon), std::move(horizon_result));
            }
            return result;
        },
    };
}

} // namespace

void AppendFeeRPCCommands(CRPCTable& table)
{
    // Static storage keeps the command objects alive after this function returns, as the table
    // receives pointers to them. The hidden category holds the command whose help calls it
    // unstable.
    static const CRPCCommand commands[]{
        {"util", &estimatesmartfee},
        {"hidden", &estimaterawfee},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
