// getorphantxs: the orphan pool as the peer manager holds it.

#include <rpc/mempool.h>

#include <core_io.h>
#include <net_processing.h>
#include <node/context.h>
#include <policy/policy.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <rpc/util.h>

#include <string>
#include <vector>

// Formats one orphan for verbosity 1 and 2; the keys and their order match OrphanResultDoc, so a
// change to one needs the same change in the other. Verbosity 0 bypasses this function.
UniValue OrphanInfoToJSON(const node::TxOrphanage::OrphanInfo& orphan)
{
    // The orphan's tx pointer must be set, as it is followed here without a test.
    const CTransaction& tx{*orphan.tx};
    UniValue obj{UniValue::VOBJ};
    obj.append_member("txid", tx.GetHash().ToHexString());
    obj.append_member("wtxid", tx.GetWitnessHash().ToHexString());
    obj.append_member("bytes", uint64_t{tx.ComputeTotalSize()});
    // Orphans carry no signature-operation adjustment.
    obj.append_member("vsize", TransactionVirtualSize(tx, /*sigop_cost=*/0, /*bytes_per_sigop=*/0));
    // With no sigop adjustment the vsize above is this weight divided by four and rounded up: a
    // weight of 561 gives a vsize of 141.
    obj.append_member("weight", TransactionWeight(tx));
    UniValue from{UniValue::VARR};
    // One orphan can have been announced by several peers, so the ids form an array.
    for (const NodeId id : orphan.announcers) from.append(id);
    obj.append_member("from", std::move(from));
    return obj;
}

// A function rather than a constant, so that getorphantxs can take a copy and extend it with the
// hex field for verbosity 2.
std::vector<RPCResult> OrphanResultDoc()
{
    return {
        {RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"},
        {RPCResult::Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
        {RPCResult::Type::NUM, "bytes", "The serialized transaction size in bytes"},
        {RPCResult::Type::NUM, "vsize",
         "The virtual transaction size as defined in BIP 141. This is different from actual serialized size for "
         "witness transactions as witness data is discounted."},
        {RPCResult::Type::NUM, "weight", "The transaction weight as defined in BIP 141."},
        {RPCResult::Type::ARR, "from", "", {{RPCResult::Type::NUM, "peer_id", "Peer ID"}}},
    };
}

namespace {

//! A boolean verbosity gets its own error text rather than the type check's.
RPCArgOptions UncheckedType()
{
    // With the general type check off, a boolean reaches ParseVerbosityArg, which is called with
    // allow_bool=false and raises the error itself.
    RPCArgOptions options;
    options.no_type_check = true;
    return options;
}

} // namespace

RPCHelpMan getorphantxs()
{
    std::vector<RPCResult> with_hex{OrphanResultDoc()};
    // Added to the copy only, so the help for verbosity 1 stays without hex.
    with_hex.push_back({RPCResult::Type::STR_HEX, "hex", "The serialized, hex-encoded transaction data"});
    return RPCHelpMan{
        "getorphantxs",
        "Shows transactions in the tx orphanage.\n\nEXPERIMENTAL warning: this call may be changed in future "
        "releases.\n",
        {{"verbosity", RPCArg::Type::NUM, RPCArg::Default{0},
          "0 for an array of txids (may contain duplicates), 1 for an array of objects with tx details, and 2 for "
          "details from (1) and tx hex",
          UncheckedType()}},
        {
            RPCResult{"for verbose = 0", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"}}},
            RPCResult{"for verbose = 1", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::OBJ, "", "", OrphanResultDoc()}}},
            RPCResult{"for verbose = 2", RPCResult::Type::ARR, "", "", {{RPCResult::Type::OBJ, "", "", with_hex}}},
        },
        ExamplesOf("getorphantxs", "2"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            PeerManager& peerman{EnsureNodePeerman(node)};
            // A snapshot: no lock is held while it is formatted.
            const std::vector<node::TxOrphanage::OrphanInfo> orphans{peerman.OrphanList()};
            const int verbosity{ParseVerbosityArg(self.ArgValue<const UniValue&>(0), 0, /*allow_bool=*/false)};
            // The default of 0 applies when the argument is left out; 0, 1 and 2 pass, while -1 or
            // 3 is refused instead of being clamped.
            if (verbosity < 0 || verbosity > 2) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid verbosity value " + std::to_string(verbosity));
            }
            UniValue result{UniValue::VARR};
            for (const auto& orphan : orphans) {
                if (verbosity == 0) {
                    // Transactions that differ only in their witness share a txid, so the same
                    // string can appear twice in this list.
                    result.append(orphan.tx->GetHash().ToHexString());
                    continue;
                }
                UniValue obj{OrphanInfoToJSON(orphan)};
                // The hex goes last, as in the help, and is built only on request because it
                // repeats the whole transaction.
                if (verbosity == 2) obj.append_member("hex", TransactionToHex(*orphan.tx));
                result.append(std::move(obj));
            }
            return result;
        },
    };
}
