// Fetching one block by hand from a chosen peer: getblockfrompeer.

#include <rpc/net.h>

#include <chain.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <util/sync.h>
#include <validation.h>

#include <optional>
#include <string>

namespace {

RPCHelpMan getblockfrompeer()
{
    return RPCHelpMan{
        "getblockfrompeer",
        "Attempt to fetch block from a given peer.\n"
        "\nWe must have the header for this block, e.g. using submitheader.\n"
        "The block will not have any undo data which can limit the usage of the block data in a context where "
        "the undo data is needed.\n"
        "Subsequent calls for the same block may cause the response from the previous peer to be ignored.\n"
        "Peers generally ignore requests for a stale block that they never fully verified, or one that is more "
        "than a month old.\n"
        "When a peer does not respond with a block, we will disconnect.\n"
        "Note: The block could be re-pruned as soon as it is received.\n"
        "\nReturns an empty JSON object if the request was successfully scheduled.",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The block hash to try to fetch"},
            {"peer_id", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
             "The peer to fetch it from (see getpeerinfo for peer IDs)"},
        },
        RPCResult{RPCResult::Type::OBJ, "", /*optional=*/false, "", {}},
        ExamplesOf("getblockfrompeer", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\" 0"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            PeerManager& peerman{EnsureNodePeerman(node)};

            const uint256 hash{ParseHashValue(request.params.at_index(0), "blockhash")};
            const int64_t peer_id{request.params.at_index(1).AsInteger<int64_t>()};

            const CBlockIndex* index;
            {
                MutexLockScope lock{cs_main};
                index = chainman.m_blockman.LookupBlockIndex(hash);
            }
            if (!index) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Block header missing");

            if (chainman.m_blockman.IsPruneMode()) {
                int tip_height;
                {
                    MutexLockScope lock{cs_main};
                    tip_height = chainman.GetActiveChainstate().m_chain.Height();
                }
                if (index->nHeight > tip_height) {
                    throw MakeRPCErrorObject(RPC_MISC_ERROR, "In prune mode, only blocks that the node has already "
                                                             "synced previously can be fetched from a peer");
                }
            }
            bool have_data;
            {
                MutexLockScope lock{cs_main};
                have_data = index->nStatus & BLOCK_HAVE_DATA;
            }
            if (have_data) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Block already downloaded");

            if (const std::optional<std::string> error{peerman.FetchBlock(peer_id, *index)}) {
                throw MakeRPCErrorObject(RPC_MISC_ERROR, *error);
            }
            return UniValue{UniValue::VOBJ};
        },
    };
}

} // namespace

void AppendBlockFetchCommands(CRPCTable& table)
{
    static const CRPCCommand commands[]{
        {"blockchain", &getblockfrompeer},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
