// Calls that block until the tip changes or the validation queue drains.

#include <rpc/blockchain.h>
#include <rpc/blockchain_internal.h>

#include <interfaces/mining.h>
#include <node/context.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <util/check.h>
#include <util/time.h>
#include <validationinterface.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

namespace {

// Longest wait expressible as a double. A timeout of 0 is turned into this before it is handed to
// WaitForTipChangeWhileClientStays, so that call needs no separate case for "no limit".
constexpr double NO_TIMEOUT_MS{std::numeric_limits<double>::max()};

const std::string WAIT_HELP_TAIL{"\nReturns the current block on timeout or exit.\n\n"
                                 "Make sure to use no RPC timeout (quendal-cli -rpcclienttimeout=0)"};

// Sits at position 0 in waitfornewblock but at position 1 in the other two waits. The client's
// conversion table names these positions, so moving the argument means changing both.
const RPCArg TIMEOUT_ARG{"timeout", RPCArg::Type::NUM, RPCArg::Default{0},
                         "Time in milliseconds to wait for a response. 0 indicates no timeout."};

const RPCResult BLOCK_REF_RESULT{RPCResult::Type::OBJ, "", "",
                                 {
                                     {RPCResult::Type::STR_HEX, "hash", "The blockhash"},
                                     {RPCResult::Type::NUM, "height", "Block height"},
                                 }};

/** Milliseconds; 0 for no timeout. */
int ReadTimeout(const UniValue& param)
{
    // An omitted timeout gives the same 0 as the declared default.
    if (param.is_null()) return 0;
    // Read as 32 bits, so the longest finite timeout is 2147483647 ms, a little under 25 days.
    const int timeout{param.AsInteger<int32_t>()};
    if (timeout < 0) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Negative timeout");
    return timeout;
}

// The keys must stay in step with BLOCK_REF_RESULT, which documents this object for the waits.
UniValue BlockRefToJSON(const interfaces::BlockRef& block)
{
    UniValue ret{UniValue::VOBJ};
    ret.set_member("hash", block.hash.ToHexString());
    ret.set_member("height", int64_t{block.height});
    return ret;
}

/** Waits tip change after tip change until done(tip) holds, the timeout
 *  passes, the client goes or the node is interrupted; the last tip seen. */
template <typename Done>
interfaces::BlockRef WaitForTip(interfaces::Mining& miner, const JSONRPCRequest& request, int timeout_ms, Done done)
{
    interfaces::BlockRef block{*CHECK_NONFATAL(miner.getTip())};
    // One deadline covers the whole loop, so a tip change that does not satisfy done() does not
    // restart the clock: with 1000 ms and such a change after 400 ms, the next wait gets about 600
    // ms. With a timeout of 0 the deadline is never consulted.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds{timeout_ms}};
    // Tested before the first wait, so a condition that already holds returns at once.
    while (!done(block)) {
        double wait_ms{NO_TIMEOUT_MS};
        if (timeout_ms) {
            const auto now{std::chrono::steady_clock::now()};
            // Leaving here keeps the wait computed below above zero.
            if (now >= deadline) break;
            wait_ms = std::chrono::duration<double, std::milli>(deadline - now).count();
        }
        const std::optional<interfaces::BlockRef> next{
            WaitForTipChangeWhileClientStays(miner, request, block.hash, wait_ms)};
        // No new tip came back, so the last one seen is the answer.
        if (!next) break;
        block = *next;
        // Checked after the assignment, so the tip returned is the newest one even when the client
        // has gone.
        if (request.ClientGone()) break;
    }
    return block;
}

} // namespace

RPCHelpMan waitfornewblock()
{
    return RPCHelpMan{
        "waitfornewblock",
        "Waits for any new block and returns useful info about it.\n" + WAIT_HELP_TAIL,
        {
            TIMEOUT_ARG,
            {"current_tip", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE,
             "Method waits for the chain tip to differ from this."},
        },
        BLOCK_REF_RESULT,
        ExamplesOf("waitfornewblock", "1000"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int timeout{ReadTimeout(request.params.at_index(0))};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureNodeMining(node)};
            // Serves twice: as the default tip to wait on, and as the answer when the wait ends
            // without a new one.
            interfaces::BlockRef block{*CHECK_NONFATAL(miner.getTip())};
            const UniValue& current_tip{request.params.at_index(1)};
            // A caller who passes the last tip it knows does not miss a block that arrived between
            // two calls, since the wait is then against that hash and not against the tip of this
            // moment.
            const uint256 from{current_tip.is_null() ? block.hash : ParseHashValue(current_tip, "current_tip")};
            // A single wait is enough here, with no loop: whichever different tip comes first is
            // the answer.
            const std::optional<interfaces::BlockRef> next{
                WaitForTipChangeWhileClientStays(miner, request, from, timeout ? double(timeout) : NO_TIMEOUT_MS)};
            if (next) block = *next;
            return BlockRefToJSON(block);
        },
    };
}

RPCHelpMan waitforblock()
{
    return RPCHelpMan{
        "waitforblock",
        "Waits for a specific new block and returns useful info about it.\n" + WAIT_HELP_TAIL,
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "Block hash to wait for."},
            TIMEOUT_ARG,
        },
        BLOCK_REF_RESULT,
        ExamplesOf("waitforblock",
                           "\"0000000000079f8ef3d2c688c244eb7a4570b24c9ed7b4a8c619eb02596f8862\" 1000"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashValue(self.ArgValue<const UniValue&>(0), "blockhash")};
            const int timeout{ReadTimeout(request.params.at_index(1))};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureNodeMining(node)};
            // Compares with the tip alone, so a block already buried under others does not match.
            // The result can be another block after a timeout, and callers have to compare the
            // hash.
            return BlockRefToJSON(
                WaitForTip(miner, request, timeout, [&](const interfaces::BlockRef& tip) { return tip.hash == hash; }));
        },
    };
}

RPCHelpMan waitforblockheight()
{
    return RPCHelpMan{
        "waitforblockheight",
        "Waits for (at least) block height and returns the height and hash\n"
        "of the current tip.\n" +
            WAIT_HELP_TAIL,
        {
            {"height", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "Block height to wait for."},
            TIMEOUT_ARG,
        },
        BLOCK_REF_RESULT,
        ExamplesOf("waitforblockheight", "100 1000"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const int height{self.ArgValue<int>(0)};
            const int timeout{ReadTimeout(request.params.at_index(1))};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureNodeMining(node)};
            // At least this height: asking for 100 with the tip at 120 returns block 120 at once.
            // After a timeout the height returned can be lower than the one asked for.
            return BlockRefToJSON(
                WaitForTip(miner, request, timeout, [&](const interfaces::BlockRef& tip) { return tip.height >= height; }));
        },
    };
}

RPCHelpMan syncwithvalidationinterfacequeue()
{
    return RPCHelpMan{
        "syncwithvalidationinterfacequeue",
        "Waits for the validation interface queue to catch up on everything that was there when we entered this "
        "function.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        ExamplesOf("syncwithvalidationinterfacequeue", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // Unlike the waits above, this takes no timeout and does not watch for the client
            // leaving.
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            return UniValue{};
        },
    };
}
