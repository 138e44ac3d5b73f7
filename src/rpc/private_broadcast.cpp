// The commands that watch and stop the private broadcast of transactions
// sent with -privatebroadcast.

#include <rpc/mempool.h>

#include <core_io.h>
#include <net_processing.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

int64_t SecondsSinceEpoch(NodeClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Describes exactly the members that TxObject writes, in the same order, so the two must be
// changed together. abortprivatebroadcast uses the list as it is, while getprivatebroadcastinfo
// appends the peers array to its own copy.
std::vector<RPCResult> TxResultDoc()
{
    return {
        {RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"},
        {RPCResult::Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
        {RPCResult::Type::STR_HEX, "hex", "The serialized, hex-encoded transaction data"},
    };
}

// The members common to both replies. The object is returned by value, so getprivatebroadcastinfo
// can add peers to it without touching the reply of abortprivatebroadcast.
UniValue TxObject(const CTransaction& tx)
{
    UniValue obj{UniValue::VOBJ};
    obj.set_member("txid", tx.GetHash().ToHexString());
    obj.set_member("wtxid", tx.GetWitnessHash().ToHexString());
    obj.set_member("hex", TransactionToHex(tx));
    return obj;
}

} // namespace

RPCHelpMan getprivatebroadcastinfo()
{
    std::vector<RPCResult> tx_doc{TxResultDoc()};
    tx_doc.push_back(
        {RPCResult::Type::ARR, "peers", "Per-peer send and acknowledgment information for this transaction",
         {{RPCResult::Type::OBJ, "", "",
           {
               {RPCResult::Type::STR, "address", "The address of the peer to which the transaction was sent"},
               {RPCResult::Type::NUM_TIMESTAMP, "sent",
                "The time this transaction was picked for sending to this peer via private broadcast (seconds since "
                "epoch)"},
               {RPCResult::Type::NUM_TIMESTAMP, "received", /*optional=*/true,
                "The time this peer acknowledged reception of the transaction (seconds since epoch)"},
           }}}});
    return RPCHelpMan{
        "getprivatebroadcastinfo",
        "Returns information about transactions that are currently being privately broadcast.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::ARR, "transactions", "", {{RPCResult::Type::OBJ, "", "", tx_doc}}}}},
        ExamplesOf("getprivatebroadcastinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Held as a const reference because this command only reads the queue;
            // abortprivatebroadcast needs the mutable one.
            const PeerManager& peerman{EnsureNodePeerman(EnsureAnyNodeContext(request.context))};
            UniValue transactions{UniValue::VARR};
            for (const PrivateBroadcastTxInfo& info : peerman.PrivateBroadcastList()) {
                // A fresh object for each transaction and, further in, for each peer, because both
                // are moved into their arrays once filled and hold nothing useful afterwards.
                UniValue obj{TxObject(*info.tx)};
                UniValue peers{UniValue::VARR};
                for (const PrivateBroadcastPeerRecord& record : info.peers) {
                    UniValue peer{UniValue::VOBJ};
                    peer.set_member("address", record.address.FormatAddrPort());
                    peer.set_member("sent", SecondsSinceEpoch(record.picked));
                    // An unconfirmed send has no received member at all, rather than a null or
                    // zero one. A client therefore tests for the member's presence to learn
                    // whether the peer acknowledged the transaction.
                    if (record.confirmed) peer.set_member("received", SecondsSinceEpoch(*record.confirmed));
                    peers.append(std::move(peer));
                }
                obj.set_member("peers", std::move(peers));
                transactions.append(std::move(obj));
            }
            UniValue result{UniValue::VOBJ};
            result.set_member("transactions", std::move(transactions));
            return result;
        },
    };
}

RPCHelpMan abortprivatebroadcast()
{
    return RPCHelpMan{
        "abortprivatebroadcast",
        "Abort private broadcast attempts for a transaction currently being privately broadcast.\nThe transaction "
        "will be removed from the private broadcast queue.\n",
        {
            {"id", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED,
             "A transaction identifier to abort. It will be matched against both txid and wtxid for all transactions "
             "in the private broadcast queue.\nIf the provided id matches a txid that corresponds to multiple "
             "transactions with different wtxids, multiple transactions will be removed and returned."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::ARR, "removed_transactions", "Transactions removed from the private broadcast queue",
                    {{RPCResult::Type::OBJ, "", "", TxResultDoc()}}}}},
        ExamplesOf("abortprivatebroadcast", "\"id\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // Parsed before the node is looked up, so a malformed id gives the parser's -8
            // whatever state the node is in.
            const uint256 id{ParseHashValue(self.ArgValue<const UniValue&>(0), "id")};
            PeerManager& peerman{EnsureNodePeerman(EnsureAnyNodeContext(request.context))};
            // One call both removes and returns the matches, so the reply describes exactly what
            // was taken out. The shared references keep the transactions alive after they have
            // left the queue. An id that is the txid of two queued variants with different
            // witnesses yields two entries.
            const std::vector<CTransactionRef> removed{peerman.AbortPrivateBroadcast(id)};
            // No match is an error (-5) instead of an empty array, so a successful reply has at
            // least one entry in removed_transactions.
            if (removed.empty()) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         "Transaction not in private broadcast queue. Check getprivatebroadcastinfo.");
            }
            UniValue list{UniValue::VARR};
            for (const CTransactionRef& tx : removed) list.append(TxObject(*tx));
            UniValue result{UniValue::VOBJ};
            result.set_member("removed_transactions", std::move(list));
            return result;
        },
    };
}
