/*
 * Builds the JSON-RPC commands that report on and steer the node's peer-to-peer side: connections,
 * traffic, bans and known addresses. A command is a function returning an RPCHelpMan, which
 * bundles name, help, arguments, result shape and a handler lambda. AppendNetworkCommands
 * registers these functions; a handler then takes the node from request.context, calls its
 * connection, peer, ban or address manager, and turns the answer into a UniValue or throws an RPC
 * error. Lasting state stays in those managers. A handler and the result description above it have
 * to change together, because callers read one to understand the other.
 */
#include <rpc/net.h>

#include <addrman.h>
#include <chainparams.h>
#include <banman.h>
#include <common/clientversion.h>
#include <core_io.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <net_local.h>
#include <net_settings.h>
#include <netaddress.h>
#include <netbase.h>
#include <protocol.h>
#include <node/context.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/shared_docs.h>
#include <rpc/util.h>
#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <common/args.h>
#include <util/check.h>
#include <util/sync.h>
#include <util/time.h>
#include <txmempool.h>
#include <validation.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

// Kept as a std::string rather than a literal, so that help texts can join it with + to a literal
// on either side; two plain literals can't be added that way.
const std::string UNIX_EPOCH_TIME{"UNIX epoch time"};

// "ipv4, ipv6, onion, i2p, cjdns": the networks a user can name.
std::string UserNetworkList()
{
    // The separator goes in front of a name once the list holds something, so "ipv4" and "ipv6"
    // give "ipv4, ipv6" with nothing trailing. Unroutable networks are left out, since the text
    // tells users which names they may pass in or will see for known addresses.
    std::string list;
    for (const std::string& name : ListNetworkNames(/*include_unroutable=*/false)) {
        list += (list.empty() ? "" : ", ") + name;
    }
    // The text is rebuilt from ListNetworkNames on each call, so a network added there shows up in
    // the help of getnetworkinfo, getnodeaddresses, getaddrmaninfo and getrawaddrman without an
    // edit here.
    return list;
}

// ---- Connections and traffic ----

RPCHelpMan getconnectioncount()
{
    // The returned object carries both the documentation and the code that answers the call. The
    // handler captures nothing, so it depends on no local of this function after the function has
    // returned.
    return RPCHelpMan{
        "getconnectioncount",
        "Returns the number of connections to other nodes.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The connection count"},
        ExamplesOf("getconnectioncount", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The Ensure helpers hand back references, so the code after them works without null
            // tests. getnetworkinfo takes the other road: it tests the node's pointers itself and
            // leaves out what it can't fill.
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            // The cast fixes the integer type given to UniValue, whatever width CountNodes returns
            // on the platform. PeerDirection::Both counts inbound and outbound peers together.
            return static_cast<uint64_t>(connman.CountNodes(PeerDirection::Both));
        },
    };
}

// Reads the byte counters and the upload limit from the connection manager. The values come from
// separate calls, one after another, so with traffic running they describe slightly different
// moments rather than one snapshot.
RPCHelpMan getnettotals()
{
    return RPCHelpMan{
        "getnettotals",
        "Returns information about network traffic, including bytes in, bytes out,\nand current system time.",
        {},
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::NUM, "totalbytesrecv", "Total bytes received"},
                      {RPCResult::Type::NUM, "totalbytessent", "Total bytes sent"},
                      {RPCResult::Type::NUM_TIMESTAMP, "timemillis",
                       "Current system " + UNIX_EPOCH_TIME + " in milliseconds"},
                      {RPCResult::Type::OBJ,
                       "uploadtarget",
                       "",
                       {
                           {RPCResult::Type::NUM, "timeframe", "Length of the measuring timeframe in seconds"},
                           {RPCResult::Type::NUM, "target", "Target in bytes"},
                           {RPCResult::Type::BOOL, "target_reached", "True if target is reached"},
                           {RPCResult::Type::BOOL, "serve_historical_blocks", "True if serving historical blocks"},
                           {RPCResult::Type::NUM, "bytes_left_in_cycle", "Bytes left in current time cycle"},
                           {RPCResult::Type::NUM, "time_left_in_cycle", "Seconds left in current time cycle"},
                       }},
                  }},
        ExamplesOf("getnettotals", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            UniValue result{UniValue::VOBJ};
            result.set_member("totalbytesrecv", connman.BytesReceivedTotal());
            result.set_member("totalbytessent", connman.BytesSentTotal());
            // Taken from the system clock, whose epoch is the Unix epoch, since the result is
            // promised as a wall-clock time. The cast to milliseconds drops the finer part: 1,999
            // microseconds count as 1 millisecond.
            const auto wall_now{std::chrono::system_clock::now().time_since_epoch()};
            result.set_member("timemillis",
                              static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wall_now).count()));
            // The upload limit goes into an object of its own, which is moved into the result once
            // filled; members have to be set before that move.
            UniValue target{UniValue::VOBJ};
            target.set_member("timeframe", static_cast<int64_t>(CConnman::UploadCycleLength().count()));
            target.set_member("target", connman.UploadTarget());
            // The same limit is asked about twice. Here no reserve is kept, so the answer is about
            // the target itself; the next member asks with the buffer held back and negates the
            // answer. Between the two thresholds both members can be false: the target isn't
            // reached yet, but historical blocks are no longer served.
            target.set_member("target_reached", connman.IsOutboundLimitReached(/*keep_buffer=*/false));
            target.set_member("serve_historical_blocks", !connman.IsOutboundLimitReached(/*keep_buffer=*/true));
            target.set_member("bytes_left_in_cycle", connman.UploadBytesLeft());
            // Both the cycle length and the time left are sent as bare counts, so their unit is
            // that of the duration types CConnman returns. The help promises seconds for them.
            target.set_member("time_left_in_cycle", static_cast<int64_t>(connman.UploadCycleTimeLeft().count()));
            result.set_member("uploadtarget", std::move(target));
            return result;
        },
    };
}

// Asks the peer manager for a ping to the connected peers and returns at once. The measured times
// come back through getpeerinfo as pingtime, minping and pingwait.
RPCHelpMan ping()
{
    return RPCHelpMan{
        "ping",
        "Requests that a ping be sent to all other nodes, to measure ping time.\n"
        "Results are provided in getpeerinfo.\n"
        "Ping command is handled in queue with all other commands, so it measures processing backlog, not just "
        "network ping.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        ExamplesOf("ping", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // This call queues the request and doesn't wait for an answer from a peer, so the null
            // result says nothing about whether a peer replied.
            EnsureNodePeerman(EnsureAnyNodeContext(request.context)).QueuePingForAllPeers();
            return UniValue{};
        },
    };
}

// Turns peer-to-peer networking on or off through the connection manager, which holds the switch;
// getnetworkinfo reports the same switch as networkactive.
RPCHelpMan setnetworkactive()
{
    return RPCHelpMan{
        "setnetworkactive",
        "Disable/enable all p2p network activity.\n",
        {
            {"state", RPCArg::Type::BOOL, RPCArg::Optional::REQUIRED, "true to enable networking, false to disable"},
        },
        RPCResult{RPCResult::Type::BOOL, "", "The value that was passed in"},
        RPCExamples{""},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            // Index 0 refers to the position in the argument list declared above, and the template
            // type has to fit the type declared there. Reordering the arguments means changing the
            // indexes in the handler too.
            connman.SetNetworkActive(self.ArgValue<bool>(0));
            // The state is read back from the connection manager after the change, so the reply
            // shows what the manager now holds rather than an echo of the argument.
            return connman.NetworkActive();
        },
    };
}

// ---- Peers and the network as a whole ----

// The permission texts of getpeerinfo's help, in the order the names are listed.
const std::vector<std::string> PERMISSION_DESCRIPTIONS{
    "bloomfilter (allow requesting BIP37 filtered blocks and transactions)",
    "noban (do not ban for misbehavior; implies download)",
    "forcerelay (relay transactions that are already in the mempool; implies relay)",
    "relay (relay even in -blocksonly mode, and unlimited transaction announcements)",
    "mempool (allow requesting BIP35 mempool contents)",
    "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit)",
    "addr (responses to GETADDR avoid hitting the cache and contain random records with the most up-to-date info)",
};

// Joins lines for a help text with a comma and a line break between them: "a" and "b" become "a,",
// then "b" on the next line. An empty vector gives an empty text. The separator depends on the
// text so far being non-empty, so an empty first line adds neither text nor separator.
std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : ",\n") + line;
    return text;
}

// Turns per-message byte counters into an object, in the map's key order, that is, sorted by
// message type. Types with a zero count are dropped, which is why the help of getpeerinfo tells
// callers to read a missing type as 0.
UniValue BytesPerMessageJson(const std::map<std::string, uint64_t>& counts)
{
    UniValue obj{UniValue::VOBJ};
    for (const auto& [type, bytes] : counts) {
        // The keys of a map are unique, so the member can be appended without looking for an
        // earlier one of the same name.
        if (bytes != 0) obj.append_member(type, bytes);
    }
    return obj;
}

// Lists the connected peers by joining two sources: the connection manager's records and the peer
// manager's protocol state. PeerInfoJson merges the two into one object, and its members must
// match the long result description here.
RPCHelpMan getpeerinfo()
{
    const std::string time_text{"The " + UNIX_EPOCH_TIME};
    // Here the unroutable names are included, unlike in UserNetworkList, because this list
    // describes the network reported for an existing peer rather than one a user may ask for.
    std::vector<std::string> all_networks{ListNetworkNames(/*include_unroutable=*/true)};
    std::string network_list;
    for (const std::string& name : all_networks) network_list += (network_list.empty() ? "" : ", ") + name;
    return RPCHelpMan{
        "getpeerinfo",
        "Returns data about each connected network peer as a json array of objects.",
        {},
        RPCResult{
            RPCResult::Type::ARR,
            "",
            "",
            {
                {RPCResult::Type::OBJ,
                 "",
                 "",
                 {
                     {RPCResult::Type::NUM, "id", "Peer index"},
                     {RPCResult::Type::STR, "addr", "(host:port) The IP address/hostname optionally followed by :port of the peer"},
                     {RPCResult::Type::STR, "addrbind", /*optional=*/true, "(ip:port) Bind address of the connection to the peer"},
                     {RPCResult::Type::STR, "addrlocal", /*optional=*/true, "(ip:port) Local address as reported by the peer"},
                     {RPCResult::Type::STR, "network", "Network (" + network_list + ")"},
                     {RPCResult::Type::NUM, "mapped_as", /*optional=*/true,
                      "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for "
                      "diversifying peer selection (only displayed if the -asmap config option is set)"},
                     {RPCResult::Type::STR_HEX, "services", "The services offered"},
                     {RPCResult::Type::ARR,
                      "servicesnames",
                      "the services offered, in human-readable form",
                      {{RPCResult::Type::STR, "SERVICE_NAME", "the service name if it is recognised"}}},
                     {RPCResult::Type::BOOL, "relaytxes", "Whether we relay transactions to this peer"},
                     {RPCResult::Type::NUM, "last_inv_sequence", "Mempool sequence number of this peer's last INV"},
                     {RPCResult::Type::NUM, "inv_to_send", "How many txs we have queued to announce to this peer"},
                     {RPCResult::Type::NUM_TIMESTAMP, "lastsend", time_text + " of the last send"},
                     {RPCResult::Type::NUM_TIMESTAMP, "lastrecv", time_text + " of the last receive"},
                     {RPCResult::Type::NUM_TIMESTAMP, "last_transaction",
                      time_text + " of the last valid transaction received from this peer"},
                     {RPCResult::Type::NUM_TIMESTAMP, "last_block", time_text + " of the last block received from this peer"},
                     {RPCResult::Type::NUM, "bytessent", "The total bytes sent"},
                     {RPCResult::Type::NUM, "bytesrecv", "The total bytes received"},
                     {RPCResult::Type::NUM_TIMESTAMP, "conntime", time_text + " of the connection"},
                     {RPCResult::Type::NUM, "timeoffset", "The time offset in seconds"},
                     {RPCResult::Type::NUM, "pingtime", /*optional=*/true, "The last ping time in seconds, if any"},
                     {RPCResult::Type::NUM, "minping", /*optional=*/true, "The minimum observed ping time in seconds, if any"},
                     {RPCResult::Type::NUM, "pingwait", /*optional=*/true,
                      "The duration in seconds of an outstanding ping (if non-zero)"},
                     {RPCResult::Type::NUM, "version", "The peer version, such as 70001"},
                     {RPCResult::Type::STR, "subver", "The string version"},
                     {RPCResult::Type::BOOL, "inbound", "Inbound (true) or Outbound (false)"},
                     {RPCResult::Type::BOOL, "bip152_hb_to", "Whether we selected peer as (compact blocks) high-bandwidth peer"},
                     {RPCResult::Type::BOOL, "bip152_hb_from", "Whether peer selected us as (compact blocks) high-bandwidth peer"},
                     {RPCResult::Type::NUM, "startingheight", /*optional=*/true,
                      "(DEPRECATED, returned only if config option -deprecatedrpc=startingheight is passed) The starting "
                      "height (block) of the peer"},
                     {RPCResult::Type::NUM, "presynced_headers",
                      "The current height of header pre-synchronization with this peer, or -1 if no low-work sync is in progress"},
                     {RPCResult::Type::NUM, "synced_headers", "The last header we have in common with this peer"},
                     {RPCResult::Type::NUM, "synced_blocks", "The last block we have in common with this peer"},
                     {RPCResult::Type::ARR,
                      "inflight",
                      "",
                      {{RPCResult::Type::NUM, "n", "The heights of blocks we're currently asking from this peer"}}},
                     {RPCResult::Type::BOOL, "addr_relay_enabled", "Whether we participate in address relay with this peer"},
                     {RPCResult::Type::NUM, "addr_processed",
                      "The total number of addresses processed, excluding those dropped due to rate limiting"},
                     {RPCResult::Type::NUM, "addr_rate_limited", "The total number of addresses dropped due to rate limiting"},
                     {RPCResult::Type::ARR,
                      "permissions",
                      "Any special permissions that have been granted to this peer",
                      {{RPCResult::Type::STR, "permission_type", JoinLines(PERMISSION_DESCRIPTIONS) + ".\n"}}},
                     {RPCResult::Type::NUM, "minfeefilter", "The minimum fee rate for transactions this peer accepts"},
                     {RPCResult::Type::OBJ_USER_KEYS,
                      "bytessent_per_msg",
                      "",
                      {{RPCResult::Type::NUM, "msg",
                        "The total bytes sent aggregated by message type\n"
                        "When a message type is not listed in this json object, the bytes sent are 0.\n"
                        "Only known message types can appear as keys in the object."}}},
                     {RPCResult::Type::OBJ_USER_KEYS,
                      "bytesrecv_per_msg",
                      "",
                      {{RPCResult::Type::NUM, "msg",
                        "The total bytes received aggregated by message type\n"
                        "When a message type is not listed in this json object, the bytes received are 0.\n"
                        "Only known message types can appear as keys in the object and all bytes received\n"
                        "of unknown message types are listed under '*other*'."}}},
                     {RPCResult::Type::STR, "connection_type",
                      "Type of connection: \n" + JoinLines(g_connection_type_descriptions) +
                          ".\nPlease note this output is unlikely to be stable in upcoming releases as we iterate to\n"
                          "best capture connection behaviors."},
                     {RPCResult::Type::STR, "transport_protocol_type",
                      "Type of transport protocol: \n" + JoinLines(g_transport_type_descriptions) + ".\n"},
                     {RPCResult::Type::STR, "session_id",
                      "The session ID for this connection, or \"\" if there is none (\"v2\" transport protocol only).\n"},
                 }},
            }},
        ExamplesOf("getpeerinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureNodeConnman(node)};
            const PeerManager& peerman{EnsureNodePeerman(node)};
            std::vector<NodeStatsRecord> records;
            // Fills a local vector first, so the loop below formats records of its own and asks
            // the peer manager about one peer at a time. Peers may come and go while it runs.
            connman.CollectNodeStats(records);
            UniValue result{UniValue::VARR};
            for (const NodeStatsRecord& stats : records) {
                PeerStateStats state;
                // A peer can be in the connection records and yet have no state in the peer
                // manager, for instance when it disconnects between the two queries. It is skipped
                // instead of shown half filled, so the array can be shorter than the number of
                // records collected.
                if (!peerman.FillPeerStats(stats.m_peer_id, state)) continue;
                result.append(PeerInfoJson(stats, state));
            }
            return result;
        },
    };
}

// Gathers the node's own network state from several parts of the node. Parts that may be absent
// are tested one by one, and their members, marked optional in the help, are then left out; the
// call still answers with the rest.
RPCHelpMan getnetworkinfo()
{
    // Built once and used for the network name in the help. The handler doesn't need it, so it
    // isn't captured.
    const std::string networks{UserNetworkList()};
    return RPCHelpMan{
        "getnetworkinfo",
        "Returns an object containing various state info regarding P2P networking.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::NUM, "version", "the server version"},
                {RPCResult::Type::STR, "subversion", "the server subversion string"},
                {RPCResult::Type::NUM, "protocolversion", "the protocol version"},
                {RPCResult::Type::STR_HEX, "localservices", /*optional=*/true, "the services we offer to the network"},
                {RPCResult::Type::ARR,
                 "localservicesnames",
                 /*optional=*/true,
                 "the services we offer to the network, in human-readable form",
                 {{RPCResult::Type::STR, "SERVICE_NAME", "the service name"}}},
                {RPCResult::Type::BOOL, "localrelay", /*optional=*/true, "true if transaction relay is requested from peers"},
                {RPCResult::Type::NUM, "timeoffset", /*optional=*/true, "the time offset"},
                {RPCResult::Type::NUM, "connections", /*optional=*/true, "the total number of connections"},
                {RPCResult::Type::NUM, "connections_in", /*optional=*/true, "the number of inbound connections"},
                {RPCResult::Type::NUM, "connections_out", /*optional=*/true, "the number of outbound connections"},
                {RPCResult::Type::BOOL, "networkactive", /*optional=*/true, "whether p2p networking is enabled"},
                {RPCResult::Type::ARR,
                 "networks",
                 "information per network",
                 {
                     {RPCResult::Type::OBJ,
                      "",
                      "",
                      {
                          {RPCResult::Type::STR, "name", "network (" + networks + ")"},
                          {RPCResult::Type::BOOL, "limited", "is the network limited using -onlynet?"},
                          {RPCResult::Type::BOOL, "reachable", "is the network reachable?"},
                          {RPCResult::Type::STR, "proxy",
                           "(\"host:port\") the proxy that is used for this network, or empty if none"},
                          {RPCResult::Type::BOOL, "proxy_randomize_credentials", "Whether randomized credentials are used"},
                      }},
                 }},
                {RPCResult::Type::NUM, "relayfee", /*optional=*/true,
                 "minimum relay fee rate for transactions in " + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::NUM, "incrementalfee", /*optional=*/true,
                 "minimum fee rate increment for mempool limiting or replacement in " + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::ARR,
                 "localaddresses",
                 "list of local addresses",
                 {
                     {RPCResult::Type::OBJ,
                      "",
                      "",
                      {
                          {RPCResult::Type::STR, "address", "network address"},
                          {RPCResult::Type::NUM, "port", "network port"},
                          {RPCResult::Type::NUM, "score", "relative score"},
                      }},
                 }},
                WarningsResultDoc(),
            }},
        ExamplesOf("getnetworkinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // cs_main is held until the handler returns, so the calls below run under it. A call
            // added here must not take a lock that other code takes before cs_main, or the two
            // threads can deadlock.
            MutexLockScope lock{cs_main};
            UniValue result{UniValue::VOBJ};
            result.set_member("version", CLIENT_VERSION);
            result.set_member("subversion", g_user_agent);
            result.set_member("protocolversion", PROTOCOL_VERSION);
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // The connection manager is tested here and again below instead of once, which puts
            // the peer manager's two members between its own. Joining the blocks would change the
            // order of the members in the reply.
            if (node.connman) {
                const NodeServiceFlags services{node.connman->OurServices()};
                // Printed as 16 hex digits with leading zeros, the full width of 64 bits, so the
                // text has a constant length: a value of 1033 becomes 0000000000000409.
                // PeerInfoJson uses the same format for a peer's services, so the two can be
                // compared as text.
                result.set_member("localservices", strprintf("%016x", static_cast<uint64_t>(services)));
                result.set_member("localservicesnames", ServiceNamesToJSON(services));
            }
            if (node.peerman) {
                const PeerManagerInfo info{node.peerman->GetManagerInfo()};
                // The peer manager stores the opposite sense, ignoring incoming transactions, so
                // the value is negated to say whether relay is wanted.
                result.set_member("localrelay", !info.ignores_incoming_txs);
                result.set_member("timeoffset", static_cast<int64_t>(info.median_outbound_time_offset.count()));
            }
            if (node.connman) {
                result.set_member("networkactive", node.connman->NetworkActive());
                // The total and the two directions are three separate counts. A peer that connects
                // or leaves between them can make the total differ from the sum of the other two.
                result.set_member("connections", static_cast<uint64_t>(node.connman->CountNodes(PeerDirection::Both)));
                result.set_member("connections_in", static_cast<uint64_t>(node.connman->CountNodes(PeerDirection::In)));
                result.set_member("connections_out", static_cast<uint64_t>(node.connman->CountNodes(PeerDirection::Out)));
            }
            result.set_member("networks", NetworksInfoToJSON());
            // Both fee rates are settings of the mempool, so without one they are left out.
            if (node.mempool) {
                const kernel::MemPoolOptions& options{node.mempool->Options()};
                // FeePerThousand gives the fee for 1,000 virtual bytes, which is the /kvB unit
                // named in the help; AmountToJSON then writes it as an amount in the currency
                // unit.
                result.set_member("relayfee", AmountToJSON(options.relay_floor_feerate.FeePerThousand()));
                result.set_member("incrementalfee", AmountToJSON(options.incremental_feerate.FeePerThousand()));
            }
            UniValue local_addresses{UniValue::VARR};
            // The callback fills local_addresses through a reference, and the array is moved into
            // the result right after the visit. The entries must therefore be complete when
            // ForEachLocalAddress returns; a visit that went on later would write into a
            // moved-from value.
            ForEachLocalAddress([&](const CNetAddr& addr, const LocalAddressInfo& info) {
                UniValue entry{UniValue::VOBJ};
                entry.set_member("address", addr.FormatAddr());
                entry.set_member("port", info.port);
                entry.set_member("score", info.score);
                local_addresses.append(std::move(entry));
            });
            result.set_member("localaddresses", std::move(local_addresses));
            // The -deprecatedrpc setting picks the form in which the warnings are written.
            // WarningsResultDoc() describes the same member in the help, so a change of form has
            // to be made in both places.
            const bool deprecated_warnings{DeprecatedRpcEnabled("warnings")};
            // Unlike the connection manager, peer manager and mempool, which may be missing,
            // node.warnings is required here: the pointer is checked and then dereferenced.
            result.set_member("warnings", node::WarningsToJson(*CHECK_NONFATAL(node.warnings), deprecated_warnings));
            return result;
        },
    };
}

// ---- Single peers ----

RPCHelpMan addnode()
{
    // Three commands share this call. 'add' and 'remove' change the list of nodes kept by the
    // connection manager, while 'onetry' starts one connection and leaves that list alone. The
    // connection limit in the help comes from MAX_ADDNODE_CONNECTIONS, so text and constant can't
    // drift apart.
    return RPCHelpMan{
        "addnode",
        strprintf("Attempts to add or remove a node from the addnode list.\n"
                  "Or try a connection to a node once.\n"
                  "Nodes added using addnode (or -connect) are protected from DoS disconnection and are not required to be\n"
                  "full nodes/support SegWit as other outbound peers are (though such peers will not be synced from).\n"
                  "Addnode connections are limited to %u at a time and are counted separately from the -maxconnections limit.\n",
                  MAX_ADDNODE_CONNECTIONS),
        {
            {"node", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The IP address/hostname optionally followed by :port of the peer to connect to"},
            {"command", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "'add' to add a node to the list, 'remove' to remove a node from the list, 'onetry' to try a connection to the node once"},
            {"v2transport", RPCArg::Type::BOOL, RPCArg::DefaultText{"set by -v2transport"},
             "Attempt to connect using BIP324 v2 transport protocol (ignored for 'remove' command)"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{CliExampleLine("addnode", "\"192.168.0.6:8338\" \"onetry\" true") +
                    RpcCurlExampleLine("addnode", "\"192.168.0.6:8338\", \"onetry\", true")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string command{self.ArgValue<std::string_view>(1)};
            // An unknown command is refused before the node is touched, with the whole help text
            // as the error message. After this line the value is one of three, which is why the
            // last branch below can treat whatever is left as 'remove'.
            if (command != "onetry" && command != "add" && command != "remove") throw std::runtime_error(self.ToString());
            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            const std::string node_text{self.ArgValue<std::string_view>(0)};
            // Whether v2 is enabled is read from the service flags this node offers, not from the
            // command line, so it reflects what the connection manager is really using.
            const bool v2_enabled{(connman.OurServices() & NODE_P2P_V2) != 0};
            // Without the argument the choice follows the node's own setting: true when v2 is
            // enabled, otherwise false. An explicit false is kept even when v2 is enabled, which
            // gives a v1 connection; an explicit true without v2 is an error.
            const bool use_v2{self.OptionalArg<bool>(2).value_or(v2_enabled)};
            if (use_v2 && !v2_enabled) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                         "Error: v2transport requested but not enabled (see -v2transport)");
            }
            if (command == "onetry") {
                // The target is passed as text, so the CAddress is left blank and the name is
                // worked out further down. The slot grant is empty as well, as no slot was taken
                // here. The handler looks at no outcome of the attempt; the caller gets null and
                // can check getpeerinfo.
                connman.OpenPeerConnection(CAddress{}, /*count_failure=*/false, SlotGrant{}, node_text,
                                           ConnectionType::MANUAL, use_v2);
            } else if (command == "add") {
                // False means the node is on the list already. The transport choice is stored with
                // the text, so it applies to the connections made later from the list.
                if (!connman.InsertAddedNode({node_text, use_v2})) {
                    throw MakeRPCErrorObject(RPC_CLIENT_NODE_ALREADY_ADDED, "Error: Node already added");
                }
            } else if (!connman.EraseAddedNode(node_text)) {
                // Reached for 'remove' when no entry matched the text. The error code differs from
                // that of a duplicate 'add', so a script can tell the two apart without reading
                // the message.
                throw MakeRPCErrorObject(RPC_CLIENT_NODE_NOT_ADDED,
                                         "Error: Node could not be removed. It has not been added previously.");
            }
            return UniValue{};
        },
    };
}

// Reports on the nodes added with addnode, with or without a live connection. Without an argument
// the whole list is returned; with one, a single entry or an error.
RPCHelpMan getaddednodeinfo()
{
    return RPCHelpMan{
        "getaddednodeinfo",
        "Returns information about the given added node, or all added nodes\n"
        "(note that onetry addnodes are not listed here)\n",
        {
            {"node", RPCArg::Type::STR, RPCArg::DefaultText{"all nodes"},
             "If provided, return information about this specific node, otherwise all nodes are returned."},
        },
        RPCResult{RPCResult::Type::ARR,
                  "",
                  "",
                  {
                      {RPCResult::Type::OBJ,
                       "",
                       "",
                       {
                           {RPCResult::Type::STR, "addednode", "The node IP address or name (as provided to addnode)"},
                           {RPCResult::Type::BOOL, "connected", "If connected"},
                           {RPCResult::Type::ARR,
                            "addresses",
                            "Only when connected = true",
                            {
                                {RPCResult::Type::OBJ,
                                 "",
                                 "",
                                 {
                                     {RPCResult::Type::STR, "address", "The quendal server IP and port we're connected to"},
                                     {RPCResult::Type::STR, "connected", "connection, inbound or outbound"},
                                 }},
                            }},
                       }},
                  }},
        RPCExamples{CliExampleLine("getaddednodeinfo", "\"192.168.0.201\"") +
                    RpcCurlExampleLine("getaddednodeinfo", "\"192.168.0.201\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            // Connected nodes are asked for explicitly, because the reply has to cover them as
            // well as those still waiting for a connection.
            std::vector<CConnman::AddedNodeStatus> peers{connman.ListAddedNodes(/*include_connected=*/true)};
            if (const std::optional<std::string_view> wanted{self.OptionalArg<std::string_view>(0)}) {
                // The match is on the exact text given to addnode, with no lookup and no default
                // port filled in: a node added as "host" isn't found by asking for "host:8338".
                const auto it{std::ranges::find_if(
                    peers, [&](const CConnman::AddedNodeStatus& p) { return p.m_params.m_added_node == *wanted; })};
                // The iterator has to be tested before the next line reads through it. An unknown
                // node is an error rather than an empty array, so an empty array means that no
                // nodes have been added.
                if (it == peers.end()) throw MakeRPCErrorObject(RPC_CLIENT_NODE_NOT_ADDED, "Error: Node has not been added.");
                // The braces copy the found entry before the vector's old content is replaced, so
                // it doesn't matter that the iterator points into that same vector. The loop below
                // then serves both cases.
                peers = {*it};
            }
            UniValue result{UniValue::VARR};
            for (const CConnman::AddedNodeStatus& peer : peers) {
                UniValue obj{UniValue::VOBJ};
                obj.set_member("addednode", peer.m_params.m_added_node);
                obj.set_member("connected", peer.m_connected);
                UniValue addresses{UniValue::VARR};
                // The addresses array is present for an unconnected node too, but stays empty. For
                // a connected one it holds a single object, so callers can go through it without
                // first testing "connected".
                if (peer.m_connected) {
                    UniValue address{UniValue::VOBJ};
                    address.set_member("address", peer.m_resolved_address.FormatAddrPort());
                    address.set_member("connected", peer.m_inbound ? "inbound" : "outbound");
                    addresses.append(std::move(address));
                }
                obj.set_member("addresses", std::move(addresses));
                result.append(std::move(obj));
            }
            return result;
        },
    };
}

// Opens an outbound connection of a chosen type for tests. Unlike addnode with 'onetry', which
// makes a manual connection, it lets a test pick the kind of automatic connection to imitate.
RPCHelpMan addconnection()
{
    return RPCHelpMan{
        "addconnection",
        "Open an outbound connection to a specified node. This RPC is for testing only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The IP address and port to attempt connecting to."},
            {"connection_type", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "Type of connection to open (\"outbound-full-relay\", \"block-relay-only\", \"addr-fetch\" or \"feeler\")."},
            {"v2transport", RPCArg::Type::BOOL, RPCArg::Optional::REQUIRED,
             "Attempt to connect using BIP324 v2 transport protocol"},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR, "address", "Address of newly added connection."},
                      {RPCResult::Type::STR, "connection_type", "Type of connection opened."},
                  }},
        RPCExamples{CliExampleLine("addconnection", "\"192.168.0.6:8338\" \"outbound-full-relay\" true") +
                    RpcCurlExampleLine("addconnection", "\"192.168.0.6:8338\", \"outbound-full-relay\", true")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // Checked before the arguments are read and before the node is looked up, so on the
            // other chains the call ends here whatever was passed.
            if (CurrentChainParams().GetChainType() != ChainKind::REGTEST) {
                throw std::runtime_error("addconnection is for regression testing (-regtest mode) only.");
            }
            const std::string address{self.ArgValue<std::string_view>(0)};
            // White space around the type is cut off, so " feeler " is accepted as "feeler". The
            // reply repeats the trimmed text, not the one passed in.
            const std::string type_text{TrimChars(self.ArgValue<std::string_view>(1), " \f\n\r\t\v")};
            // Left without a value on purpose of the chain below: each accepted name sets it and
            // the last branch throws, so it is set wherever it is read. A new branch must keep to
            // this.
            ConnectionType type;
            if (type_text == "outbound-full-relay") {
                type = ConnectionType::OUTBOUND_FULL_RELAY;
            } else if (type_text == "block-relay-only") {
                type = ConnectionType::BLOCK_RELAY;
            } else if (type_text == "addr-fetch") {
                type = ConnectionType::ADDR_FETCH;
            } else if (type_text == "feeler") {
                type = ConnectionType::FEELER;
            } else {
                // An unknown type is answered with the help text under the invalid-parameter code,
                // whereas addnode throws a plain runtime_error for an unknown command.
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, self.ToString());
            }
            // The transport is a required argument here, so a test states it outright; there is no
            // fallback to the node's own setting as in addnode.
            const bool use_v2{self.ArgValue<bool>(2)};
            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            if (use_v2 && (connman.OurServices() & NODE_P2P_V2) == 0) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                         "Error: Adding v2transport connections requires -v2transport init flag to be set.");
            }
            // A false result is reported as the type's slots being used up. A true result means
            // the connection was accepted for opening; whether the peer is usable has to be seen
            // in getpeerinfo.
            if (!connman.OpenTestConnection(address, type, use_v2)) {
                throw MakeRPCErrorObject(RPC_CLIENT_NODE_CAPACITY_REACHED,
                                         "Error: Already at capacity for specified connection type.");
            }
            UniValue result{UniValue::VOBJ};
            result.set_member("address", address);
            result.set_member("connection_type", type_text);
            return result;
        },
    };
}

// Drops one peer, named either by address or by node ID. The two arguments exclude each other,
// except that an empty address may stand in front of an ID so that positional callers can reach
// the second argument.
RPCHelpMan disconnectnode()
{
    return RPCHelpMan{
        "disconnectnode",
        "Immediately disconnects from the specified peer node.\n"
        "\nStrictly one out of 'address' and 'nodeid' can be provided to identify the node.\n"
        "\nTo disconnect by nodeid, either set 'address' to the empty string, or call using the named 'nodeid' "
        "argument only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::DefaultText{"fallback to nodeid"}, "The IP address/port of the node"},
            {"nodeid", RPCArg::Type::NUM, RPCArg::DefaultText{"fallback to address"},
             "The node ID (see getpeerinfo for node IDs)"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{CliExampleLine("disconnectnode", "\"192.168.0.6:8338\"") + CliExampleLine("disconnectnode", "\"\" 1") +
                    RpcCurlExampleLine("disconnectnode", "\"192.168.0.6:8338\"") +
                    RpcCurlExampleLine("disconnectnode", "\"\", 1")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            // Both arguments are read as optionals, which keeps "not given" apart from "given but
            // empty"; the choice below needs that difference.
            const std::optional<std::string_view> address{self.OptionalArg<std::string_view>(0)};
            const std::optional<int64_t> id{self.OptionalArg<int64_t>(1)};
            bool found;
            // Four cases follow: an address alone goes by address; an ID alone, or with an empty
            // address, goes by ID; a non-empty address together with an ID is refused; so is
            // giving neither. An empty address without an ID falls in the first case and is looked
            // up as text.
            if (address && !id) {
                found = connman.DisconnectNode(std::string{*address});
            } else if (id && (!address || address->empty())) {
                // DisconnectNode is overloaded for text, node IDs, subnets and addresses. The cast
                // to NodeId picks the overload that takes an ID.
                found = connman.DisconnectNode(static_cast<NodeId>(*id));
            } else {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMS, "Only one of address and nodeid should be provided.");
            }
            // Both lookups end here, so a mistyped address and an ID that has gone give the same
            // error. IDs come from getpeerinfo, and the peer may have left since that call.
            if (!found) throw MakeRPCErrorObject(RPC_CLIENT_NODE_NOT_CONNECTED, "Node not found in connected nodes");
            return UniValue{};
        },
    };
}

// Sends raw bytes as a message to one peer, for tests. The body is checked as hex and the type for
// its length, but neither is checked against the protocol, so a test can send malformed or unknown
// messages.
RPCHelpMan sendmsgtopeer()
{
    // The width of the type field in the message header. It serves the help text and the handler,
    // which captures it by value because the handler runs after this function has returned; a
    // reference would dangle.
    const size_t max_type{P2PMessageHeader::MESSAGE_TYPE_SIZE};
    return RPCHelpMan{
        "sendmsgtopeer",
        "Send a p2p message to a peer specified by id.\n"
        "The message type and body must be provided, the message header will be generated.\n"
        "This RPC is for testing only.",
        {
            {"peer_id", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The peer to send the message to."},
            {"msg_type", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             strprintf("The message type (maximum length %i)", max_type)},
            {"msg", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED,
             "The serialized message body to send, in hex, without a message header"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", std::vector<RPCResult>{}},
        RPCExamples{CliExampleLine("sendmsgtopeer", "0 \"addr\" \"ffffff\"") +
                    RpcCurlExampleLine("sendmsgtopeer", "0, \"addr\", \"ffffff\"")},
        [max_type](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const NodeId peer_id{request.params.at_index(0).AsInteger<int64_t>()};
            const std::string msg_type{self.ArgValue<std::string_view>(1)};
            // The type has to fit the header's fixed-width field. A type of exactly the maximum
            // length is accepted; one character more is refused here, before a message is built.
            if (msg_type.size() > max_type) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                         strprintf("Error: msg_type too long, max length is %i", max_type));
            }
            // Yields no value when the text isn't valid hex, which is kept apart from an empty
            // body. The optional must be tested before it is moved from below.
            std::optional<std::vector<uint8_t>> body{TryParseHexBytes(self.ArgValue<std::string_view>(2))};
            if (!body) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Error parsing input for msg");
            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            CSerializedNetMsg msg;
            msg.m_msg_type = msg_type;
            msg.m_bytes = std::move(*body);
            // The lambda runs if a peer with this ID is found, and its true becomes the result;
            // without such a peer the result is false and msg is left unused. The message is moved
            // out, so the lambda can't be run for a second peer.
            const bool sent{connman.ForNodeWithId(peer_id, [&](CNode& node) {
                connman.PushMessage(node, std::move(msg));
                return true;
            })};
            // A failure here means that the peer wasn't there. Success means the message was
            // handed to the connection manager, not that the peer received it.
            if (!sent) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Error: Could not send message to peer");
            return UniValue{UniValue::VOBJ};
        },
    };
}

// ---- Bans ----

// The change holds only until the stop that the failed write started.
void ThrowIfBanListUnwritten(BanMan& banman)
{
    // Asks about the last write, so it has to be called straight after the change it is meant for.
    // It undoes nothing: the ban or unban stays in memory, and the throw turns the reply into an
    // error. setban and clearbanned call it after their changes.
    if (banman.LastWriteFailed()) {
        throw MakeRPCErrorObject(RPC_MISC_ERROR, "Error: The ban list could not be written (see debug.log); the node "
                                                 "is stopping");
    }
}

// Adds or lifts a ban on an address or a subnet. The text is first turned into one of these two
// forms, and from then on is_subnet decides at each step which form is used.
RPCHelpMan setban()
{
    return RPCHelpMan{
        "setban",
        "Attempts to add or remove an IP/Subnet from the banned list.\n",
        {
            {"subnet", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The IP/Subnet (see getpeerinfo for nodes IP) with an optional netmask (default is /32 = single IP)"},
            {"command", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "'add' to add an IP/Subnet to the list, 'remove' to remove an IP/Subnet from the list"},
            {"bantime", RPCArg::Type::NUM, RPCArg::Default{0},
             "time in seconds how long (or until when if [absolute] is set) the IP is banned (0 or empty means using "
             "the default time of 24h which can also be overwritten by the -bantime startup argument)"},
            {"absolute", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If set, the bantime must be an absolute timestamp expressed in " + UNIX_EPOCH_TIME},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{CliExampleLine("setban", "\"192.168.0.6\" \"add\" 86400") +
                    CliExampleLine("setban", "\"192.168.0.0/24\" \"add\"") +
                    RpcCurlExampleLine("setban", "\"192.168.0.6\", \"add\", 86400")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string command{self.ArgValue<std::string_view>(1)};
            if (command != "add" && command != "remove") throw std::runtime_error(self.ToString());
            // The whole context is kept, not just the ban manager, because the connection manager
            // is optional here: without one the ban is still stored, and the step of dropping
            // peers is skipped.
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            BanMan& banman{EnsureNodeBanman(node)};

            const std::string text{self.ArgValue<std::string_view>(0)};
            // A slash decides between the two forms: with one the text is parsed as a subnet,
            // without one as a single address. Exactly one of the two variables below is then
            // filled, so the other must not be used.
            const bool is_subnet{text.find('/') != std::string::npos};
            CSubNet subnet;
            std::optional<CNetAddr> address;
            if (is_subnet) {
                subnet = ParseSubNet(text);
            } else if (const std::optional<CNetAddr> resolved{ResolveHost(text, /*allow_lookup=*/false)}) {
                // Addresses in the fc range may belong to CJDNS rather than plain IPv6, so they
                // are mapped the way addpeeraddress maps them; otherwise a ban could be stored
                // under a different network than the peer's. The text holds no port, hence the 0.
                address = MapIPv6FcToCJDNS(CService{*resolved, 0});
            }
            // After this test the form chosen by is_subnet is known to be valid, which is what
            // allows *address to be read below without another check. The && keeps an empty
            // optional from being read here. Host names end in this error too, since lookups are
            // turned off above.
            if (is_subnet ? !subnet.IsValidSubnet() : !(address && address->IsValidAddress())) {
                throw MakeRPCErrorObject(RPC_CLIENT_INVALID_IP_OR_SUBNET, "Error: Invalid IP/Subnet");
            }

            if (command == "remove") {
                // A lift that finds no matching ban is an error, thrown before the write check
                // because nothing was changed. The match has to be on the same form: an address
                // and a subnet go through different calls.
                if (!(is_subnet ? banman.LiftBan(subnet) : banman.LiftAddressBan(*address))) {
                    throw MakeRPCErrorObject(
                        RPC_CLIENT_INVALID_IP_OR_SUBNET,
                        "Error: Unban failed. Requested address/subnet was not previously manually banned.");
                }
                ThrowIfBanListUnwritten(banman);
                return UniValue{};
            }
            // A second ban is refused instead of replacing the first, so to change how long a ban
            // lasts the caller has to remove it and add it again.
            if (is_subnet ? banman.IsSubnetBanned(subnet) : banman.IsAddressBanned(*address)) {
                // The code is the one addnode uses for a node already on its list, so callers have
                // to read it together with the command they sent.
                throw MakeRPCErrorObject(RPC_CLIENT_NODE_ALREADY_ADDED, "Error: IP/Subnet already banned");
            }
            const UniValue& time_value{request.params.at_index(2)};
            const UniValue& absolute_value{request.params.at_index(3)};
            // An omitted time becomes 0, which the help defines as the default ban length. The 0
            // is passed on unchanged; the ban manager turns it into a length.
            const int64_t bantime{time_value.is_null() ? 0 : time_value.AsInteger<int64_t>()};
            const bool absolute{absolute_value.is_null() ? false : absolute_value.as_bool()};
            // Applies to absolute times alone, as a relative time is a length and not a date. With
            // absolute set and the time left out, the value is 0, which lies before now, so the
            // call is refused rather than given the default length. A time equal to now passes.
            if (absolute && bantime < NodeClock::Current()) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Error: Absolute timestamp is in the past");
            }
            if (is_subnet) {
                // The ban is stored before the peers are dropped, so a peer that reconnects at
                // once already meets it. In the opposite order there would be a gap in which it
                // could get back in.
                banman.BanSubnet(subnet, bantime, absolute);
                if (node.connman) node.connman->DisconnectNode(subnet);
            } else {
                banman.BanAddress(*address, bantime, absolute);
                // The argument's type picks the overload, here the one for a single address, while
                // the branch above passes a subnet; it doesn't go by node ID or by text as
                // disconnectnode does.
                if (node.connman) node.connman->DisconnectNode(*address);
            }
            // Checked last, so the peers are dropped even when the list couldn't be written, and
            // the caller still hears of the failed write.
            ThrowIfBanListUnwritten(banman);
            return UniValue{};
        },
    };
}

// Lists the bans with times worked out from two stored values, the creation and the end. The
// length and the remaining time aren't stored; they are computed for the reply.
RPCHelpMan listbanned()
{
    return RPCHelpMan{
        "listbanned",
        "List all manually banned IPs/Subnets.\n",
        {},
        RPCResult{RPCResult::Type::ARR,
                  "",
                  "",
                  {
                      {RPCResult::Type::OBJ,
                       "",
                       "",
                       {
                           {RPCResult::Type::STR, "address", "The IP/Subnet of the banned node"},
                           {RPCResult::Type::NUM_TIMESTAMP, "ban_created",
                            "The " + UNIX_EPOCH_TIME + " the ban was created"},
                           {RPCResult::Type::NUM_TIMESTAMP, "banned_until",
                            "The " + UNIX_EPOCH_TIME + " the ban expires"},
                           {RPCResult::Type::NUM_TIMESTAMP, "ban_duration", "The ban duration, in seconds"},
                           {RPCResult::Type::NUM_TIMESTAMP, "time_remaining",
                            "The time remaining until the ban expires, in seconds"},
                       }},
                  }},
        ExamplesOf("listbanned", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            BanMan& banman{EnsureAnyNodeBanman(request.context)};
            BanMap bans;
            // Works on a copy of the map, so the loop below formats its entries without going back
            // to the ban manager, and a ban set meanwhile doesn't disturb it.
            banman.CopyBanMap(bans);
            // Read once before the loop, so the remaining times in one reply refer to the same
            // moment and can be compared with each other.
            const int64_t now{NodeClock::Current()};
            UniValue result{UniValue::VARR};
            for (const auto& [subnet, entry] : bans) {
                UniValue ban{UniValue::VOBJ};
                ban.set_member("address", subnet.FormatSubnet());
                ban.set_member("ban_created", entry.created);
                ban.set_member("banned_until", entry.ban_until);
                // With a ban created at 1,000 that ends at 87,400, read at 2,000, the duration is
                // 86,400 and the time remaining 85,400. The duration stays fixed while the
                // remaining time shrinks from call to call.
                ban.set_member("ban_duration", entry.ban_until - entry.created);
                ban.set_member("time_remaining", entry.ban_until - now);
                result.append(std::move(ban));
            }
            return result;
        },
    };
}

// Removes the bans in one step. Peers aren't touched: someone who was banned has to connect again
// by themselves or be connected to.
RPCHelpMan clearbanned()
{
    return RPCHelpMan{
        "clearbanned",
        "Clear all banned IPs.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        ExamplesOf("clearbanned", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            BanMan& banman{EnsureAnyNodeBanman(request.context)};
            banman.ClearAllBans();
            // As in setban, the list in memory is already cleared at this point; an error tells
            // the caller that the cleared list didn't reach the disk.
            ThrowIfBanListUnwritten(banman);
            return UniValue{};
        },
    };
}

// ---- The address manager ----

std::string NetClassName(const CNetAddr& addr) { return NetworkToName(addr.NetClass()); }

// Returns a sample of the addresses the node knows, optionally of one network. The sampling is
// left to the connection manager; this code checks the arguments and formats the entries.
RPCHelpMan getnodeaddresses()
{
    return RPCHelpMan{
        "getnodeaddresses",
        "Return known addresses, after filtering for quality and recency.\n"
        "These can potentially be used to find new peers in the network.\n"
        "The total number of addresses known to the node may be higher.",
        {
            {"count", RPCArg::Type::NUM, RPCArg::Default{1},
             "The maximum number of addresses to return. Specify 0 to return all known addresses."},
            {"network", RPCArg::Type::STR, RPCArg::DefaultText{"all networks"},
             "Return only addresses of the specified network. Can be one of: " + UserNetworkList() + "."},
        },
        RPCResult{RPCResult::Type::ARR,
                  "",
                  "",
                  {
                      {RPCResult::Type::OBJ,
                       "",
                       "",
                       {
                           {RPCResult::Type::NUM_TIMESTAMP, "time",
                            "The " + UNIX_EPOCH_TIME + " when the node was last seen"},
                           {RPCResult::Type::NUM, "services", "The services offered by the node"},
                           {RPCResult::Type::STR, "address", "The address of the node"},
                           {RPCResult::Type::NUM, "port", "The port number of the node"},
                           {RPCResult::Type::STR, "network",
                            "The network (" + UserNetworkList() + ") the node connected through"},
                       }},
                  }},
        RPCExamples{CliExampleLine("getnodeaddresses", "8") + CliExampleLine("getnodeaddresses", "4 \"i2p\"") +
                    CliNamedExampleLine("getnodeaddresses", {{"network", "onion"}, {"count", 12}}) +
                    RpcCurlExampleLine("getnodeaddresses", "8") + RpcCurlExampleLine("getnodeaddresses", "4, \"i2p\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureNodeConnman(node)};
            const UniValue& count_value{request.params.at_index(0)};
            // An omitted count means 1, as the help states. A 0 is passed on as it is and stands
            // for no limit, so a negative number is the one kind refused below.
            const int count{count_value.is_null() ? 1 : count_value.AsInteger<int32_t>()};
            if (count < 0) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Address count out of range");
            // Stays empty when no network was given, which the sampling call receives as "any
            // network". That differs from a name that isn't known, which is an error.
            std::optional<Network> network;
            if (const UniValue& network_value{request.params.at_index(1)}; !network_value.is_null()) {
                network = NetworkFromName(network_value.get_str());
                // NET_UNROUTABLE serves as the answer for a name that isn't recognized. It isn't a
                // network a user may ask for, so nothing useful is lost by refusing it.
                if (*network == NET_UNROUTABLE) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                             strprintf("Network not recognized: %s", network_value.get_str()));
                }
            }
            UniValue result{UniValue::VARR};
            // The percentage is passed as 0 so that the count is the limit that matters. Filtering
            // is on, so fewer entries than asked for can come back; the count is a maximum and not
            // a promise.
            for (const CAddress& addr : connman.SampleKnownAddresses(count, /*max_pct=*/0, network, /*filtered=*/true)) {
                UniValue entry{UniValue::VOBJ};
                entry.set_member("time", addr.m_time);
                entry.set_member("services", addr.m_services);
                entry.set_member("address", addr.FormatAddr());
                entry.set_member("port", addr.Port());
                entry.set_member("network", NetClassName(addr));
                result.append(std::move(entry));
            }
            return result;
        },
    };
}

// Puts an address straight into the address manager for tests, as if it had been heard of, and on
// request also marks it as tried. A refusal by the address manager is reported in the result,
// while an unusable address text is an RPC error.
RPCHelpMan addpeeraddress()
{
    return RPCHelpMan{
        "addpeeraddress",
        "Add the address of a potential peer to an address manager table. This RPC is for testing only.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The IP address of the peer"},
            {"port", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The port of the peer"},
            {"tried", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If true, attempt to add the peer to the tried addresses table"},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::BOOL, "success",
                       "whether the peer address was successfully added to the address manager table"},
                      {RPCResult::Type::STR, "error", /*optional=*/true,
                       "error description, if the address could not be added"},
                  }},
        RPCExamples{CliExampleLine("addpeeraddress", "\"1.2.3.4\" 8338 true") +
                    RpcCurlExampleLine("addpeeraddress", "\"1.2.3.4\", 8338, true")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            AddrMan& addrman{EnsureAnyNodeAddrman(request.context)};
            const std::string text{self.ArgValue<std::string_view>(0)};
            // Read as a 16-bit value, the range of a port: 0 to 65,535.
            const uint16_t port{request.params.at_index(1).AsInteger<uint16_t>()};
            const bool tried{self.ArgValue<bool>(2)};
            // With lookups off, a host name isn't resolved; the text has to be a numeric address.
            const std::optional<CNetAddr> resolved{ResolveHost(text, /*allow_lookup=*/false)};
            if (!resolved) throw MakeRPCErrorObject(RPC_CLIENT_INVALID_IP_OR_SUBNET, "Invalid IP address");

            const int64_t now{NodeClock::Current()};
            // The entry gets the service flags of a full witness node and the current time, so
            // that it looks like a freshly seen, useful peer. The flags are assumed, as no
            // connection is made to check them.
            const CAddress address{MapIPv6FcToCJDNS(CService{*resolved, port}), NODE_NETWORK | NODE_WITNESS, now};
            UniValue result{UniValue::VOBJ};
            bool success{false};
            // The address is given as its own source, since no other peer told us of it. The order
            // matters: the new table comes first, and Good is tried once Add has returned true.
            if (!addrman.Add({address}, address)) {
                result.set_member("error", "failed-adding-to-new");
            } else if (tried && !addrman.Good(address, now)) {
                // The earlier Add isn't undone, so the address can be known to the address manager
                // although success is false. The error text tells which of the two steps failed.
                result.set_member("error", "failed-adding-to-tried");
            } else {
                success = true;
            }
            result.set_member("success", success);
            return result;
        },
    };
}

// Counts the known addresses per network and table, and adds a line for the networks taken
// together. It gives numbers alone; getrawaddrman shows the entries themselves.
RPCHelpMan getaddrmaninfo()
{
    const std::string networks{UserNetworkList()};
    return RPCHelpMan{
        "getaddrmaninfo",
        "Provides information about the node's address manager by returning the number of addresses in the `new` and "
        "`tried` tables and their sum for all networks.\n",
        {},
        RPCResult{RPCResult::Type::OBJ_USER_KEYS,
                  "",
                  "json object with network type as keys",
                  {
                      {RPCResult::Type::OBJ,
                       "network",
                       "the network (" + networks + ", all_networks)",
                       {
                           {RPCResult::Type::NUM, "new",
                            "number of addresses in the new table, which represent potential peers the node has "
                            "discovered but hasn't yet successfully connected to."},
                           {RPCResult::Type::NUM, "tried",
                            "number of addresses in the tried table, which represent peers the node has successfully "
                            "connected to in the past."},
                           {RPCResult::Type::NUM, "total", "total number of addresses in both new/tried tables"},
                       }},
                  }},
        ExamplesOf("getaddrmaninfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const AddrMan& addrman{EnsureAnyNodeAddrman(request.context)};
            // Serves both a single network and the overall line: an empty optional means no
            // restriction by network. The total is a third query without a table argument, not the
            // sum of the first two.
            const auto counts = [&](std::optional<Network> net) {
                UniValue obj{UniValue::VOBJ};
                obj.set_member("new", static_cast<uint64_t>(addrman.Count(net, /*in_new=*/true)));
                obj.set_member("tried", static_cast<uint64_t>(addrman.Count(net, /*in_new=*/false)));
                obj.set_member("total", static_cast<uint64_t>(addrman.Count(net)));
                return obj;
            };
            UniValue result{UniValue::VOBJ};
            for (const std::string& name : ListNetworkNames(/*include_unroutable=*/false)) {
                // The names from the list are turned back into networks for the query, so the keys
                // of the reply and the networks counted come from the same list and stay in step.
                result.set_member(name, counts(NetworkFromName(name)));
            }
            result.set_member("all_networks", counts(std::nullopt));
            return result;
        },
    };
}

// Describes one address manager entry together with its source, the address it was learned from.
// The connection manager is passed in for its mapping from addresses to autonomous systems.
UniValue AddrManEntryJson(const AddrInfo& info, const CConnman& connman)
{
    UniValue entry{UniValue::VOBJ};
    entry.set_member("address", info.FormatAddr());
    // A result of 0 stands for no mapping, so the member is left out instead of showing a 0 that
    // could be taken for a real number. The source's mapping below follows the same rule.
    if (const uint32_t asn{connman.MapToASN(info)}; asn != 0) entry.set_member("mapped_as", asn);
    entry.set_member("port", info.Port());
    entry.set_member("services", info.m_services);
    entry.set_member("time", info.m_time);
    entry.set_member("network", NetClassName(info));
    entry.set_member("source", info.sourceAddr.FormatAddr());
    entry.set_member("source_network", NetClassName(info.sourceAddr));
    if (const uint32_t asn{connman.MapToASN(info.sourceAddr)}; asn != 0) entry.set_member("source_mapped_as", asn);
    return entry;
}

// Turns one table into an object keyed by place: an entry in bucket 3 at position 17 gets the key
// "3/17". Empty slots have no key, so the size of the object is the number of entries listed.
UniValue AddrManTableJson(const std::vector<std::pair<AddrInfo, AddrPosition>>& entries, const CConnman& connman)
{
    UniValue table{UniValue::VOBJ};
    for (const auto& [info, position] : entries) {
        // Each slot holds one entry, so no key repeats and the search is skipped.
        table.append_member(strprintf("%d/%d", position.nBucket, position.nPosition), AddrManEntryJson(info, connman));
    }
    return table;
}

// Dumps the new and tried tables entry by entry. The tables are read by two separate calls, so an
// address that moves from one to the other in between can show up in both or in neither.
RPCHelpMan getrawaddrman()
{
    const std::string networks{UserNetworkList()};
    return RPCHelpMan{
        "getrawaddrman",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\n"
        "Returns information on all address manager entries for the new and tried tables.\n",
        {},
        RPCResult{RPCResult::Type::OBJ_USER_KEYS,
                  "",
                  "",
                  {
                      {RPCResult::Type::OBJ_USER_KEYS,
                       "table",
                       "buckets with addresses in the address manager table ( new, tried )",
                       {
                           {RPCResult::Type::OBJ,
                            "bucket/position",
                            "the location in the address manager table (<bucket>/<position>)",
                            {
                                {RPCResult::Type::STR, "address", "The address of the node"},
                                {RPCResult::Type::NUM, "mapped_as", /*optional=*/true,
                                 "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used "
                                 "for diversifying peer selection (only displayed if the -asmap config option is set)"},
                                {RPCResult::Type::NUM, "port", "The port number of the node"},
                                {RPCResult::Type::STR, "network", "The network (" + networks + ") of the address"},
                                {RPCResult::Type::NUM, "services", "The services offered by the node"},
                                {RPCResult::Type::NUM_TIMESTAMP, "time",
                                 "The " + UNIX_EPOCH_TIME + " when the node was last seen"},
                                {RPCResult::Type::STR, "source", "The address that relayed the address to us"},
                                {RPCResult::Type::STR, "source_network",
                                 "The network (" + networks + ") of the source address"},
                                {RPCResult::Type::NUM, "source_mapped_as", /*optional=*/true,
                                 "Mapped AS (Autonomous System) number at the end of the BGP route to the source, used "
                                 "for diversifying peer selection (only displayed if the -asmap config option is set)"},
                            }},
                       }},
                  }},
        ExamplesOf("getrawaddrman", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const AddrMan& addrman{EnsureAnyNodeAddrman(request.context)};
            // Needed just for the mapping to autonomous systems in AddrManEntryJson; the entries
            // themselves come from the address manager.
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            UniValue result{UniValue::VOBJ};
            result.set_member("new", AddrManTableJson(addrman.ListEntries(/*from_tried=*/false), connman));
            result.set_member("tried", AddrManTableJson(addrman.ListEntries(/*from_tried=*/true), connman));
            return result;
        },
    };
}

} // namespace

// Gives the names of the flags set in a services value, as an array. With no flags set the array
// is normally empty but still present, so callers can go through it without a test. Used for this
// node's flags in getnetworkinfo and for a peer's in PeerInfoJson.
UniValue ServiceNamesToJSON(uint64_t services)
{
    UniValue names{UniValue::VARR};
    for (const std::string& name : ServiceFlagsToNames(services)) names.append(name);
    return names;
}

// Merges the two records of one peer into the object that getpeerinfo returns: stats comes from
// the connection manager, state from the peer manager. The caller must pass records of the same
// peer, as nothing here compares them. Members left out under a condition are those marked
// optional in the help.
UniValue PeerInfoJson(const NodeStatsRecord& stats, const PeerStateStats& state)
{
    // Ping times are kept in microseconds and shown as fractions of a second: 250,000 becomes
    // 0.25. Casting before dividing keeps the fraction, which an integer division would lose.
    const auto seconds = [](std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1'000'000.0; };
    UniValue obj{UniValue::VOBJ};
    obj.set_member("id", stats.m_peer_id);
    obj.set_member("addr", stats.m_peer_name);
    // The bind address, local address and mapped number are left out when unknown, so a missing
    // member means "not known" and callers needn't interpret an empty text or a 0.
    if (stats.m_bind_addr.IsValidAddress()) obj.set_member("addrbind", stats.m_bind_addr.FormatAddrPort());
    if (!stats.m_local_addr_text.empty()) obj.set_member("addrlocal", stats.m_local_addr_text);
    obj.set_member("network", NetworkToName(stats.m_network));
    if (stats.m_mapped_as != 0) obj.set_member("mapped_as", stats.m_mapped_as);
    obj.set_member("services", strprintf("%016x", static_cast<uint64_t>(state.their_services)));
    obj.set_member("servicesnames", ServiceNamesToJSON(state.their_services));
    obj.set_member("relaytxes", state.relay_txs);
    obj.set_member("last_inv_sequence", state.last_inv_sequence);
    obj.set_member("inv_to_send", state.inv_to_send);
    // These times go out as bare counts without conversion, so their unit is that of the field's
    // type. The help promises Unix epoch time; a finer unit in the record would need a duration
    // cast here.
    obj.set_member("lastsend", static_cast<int64_t>(stats.m_last_send_time.count()));
    obj.set_member("lastrecv", static_cast<int64_t>(stats.m_last_recv_time.count()));
    obj.set_member("last_transaction", static_cast<int64_t>(stats.m_last_new_tx_time.count()));
    obj.set_member("last_block", static_cast<int64_t>(stats.m_last_new_block_time.count()));
    obj.set_member("bytessent", stats.m_bytes_sent);
    obj.set_member("bytesrecv", stats.m_bytes_received);
    obj.set_member("conntime", static_cast<int64_t>(stats.m_connected_time.count()));
    obj.set_member("timeoffset", static_cast<int64_t>(state.time_offset.count()));
    // A round trip of 0 stands for no ping measured yet and is left out.
    if (stats.m_last_ping_rtt.count() > 0) obj.set_member("pingtime", seconds(stats.m_last_ping_rtt));
    // The minimum starts from the largest possible value, so that the first measured ping is lower
    // and replaces it. As long as that value is still there nothing was measured, and showing it
    // would give an absurd time.
    if (stats.m_min_ping_rtt < std::chrono::microseconds::max()) obj.set_member("minping", seconds(stats.m_min_ping_rtt));
    // Shown while a ping is waiting for its answer; without one the wait is 0 and the member is
    // missing.
    if (state.ping_wait.count() > 0) obj.set_member("pingwait", seconds(state.ping_wait));
    obj.set_member("version", stats.m_peer_version);
    obj.set_member("subver", stats.m_user_agent);
    obj.set_member("inbound", stats.m_inbound);
    obj.set_member("bip152_hb_to", stats.m_hb_compact_to);
    obj.set_member("bip152_hb_from", stats.m_hb_compact_from);
    // Appears when the node was started with the matching -deprecatedrpc setting, which is why the
    // help marks it optional. Scripts shouldn't count on it.
    if (DeprecatedRpcEnabled("startingheight")) obj.set_member("startingheight", state.start_height);
    obj.set_member("presynced_headers", state.presync_height);
    obj.set_member("synced_headers", state.sync_height);
    obj.set_member("synced_blocks", state.common_height);
    UniValue heights{UniValue::VARR};
    // The heights of blocks asked for but not yet received from this peer; with none under way the
    // array is empty, not missing.
    for (const int height : state.heights_in_flight) heights.append(height);
    obj.set_member("inflight", std::move(heights));
    obj.set_member("addr_relay_enabled", state.addr_relay_enabled);
    obj.set_member("addr_processed", state.addr_processed);
    obj.set_member("addr_rate_limited", state.addr_rate_limited);
    UniValue permissions{UniValue::VARR};
    for (const std::string& name : NetPermissionFlagNames(stats.m_permissions)) permissions.append(name);
    obj.set_member("permissions", std::move(permissions));
    obj.set_member("minfeefilter", AmountToJSON(state.fee_filter_received));
    // The counters pass through BytesPerMessageJson, which drops zero counts, so the sets of keys
    // can differ between peers and between sending and receiving.
    obj.set_member("bytessent_per_msg", BytesPerMessageJson(stats.mapSendBytesPerMsgType));
    obj.set_member("bytesrecv_per_msg", BytesPerMessageJson(stats.mapRecvBytesPerMsgType));
    obj.set_member("connection_type", ConnectionTypeName(stats.m_connection_type));
    obj.set_member("transport_protocol_type", TransportTypeName(stats.m_transport_type));
    obj.set_member("session_id", stats.m_session_id_hex);
    return obj;
}

// Describes the networks a user can deal with: whether they are reachable and which proxy they go
// through. It reads global settings and no node object, so getnetworkinfo can call it even without
// a connection manager.
UniValue NetworksInfoToJSON()
{
    UniValue networks{UniValue::VARR};
    // Walks the enum by number up to NET_MAX, which is an end mark and not a network. A network
    // added before that mark is picked up here without a change.
    for (uint32_t n = 0; n < NET_MAX; ++n) {
        const Network net{static_cast<Network>(n)};
        // These two are categories for addresses and not networks one can connect through, so they
        // have no reachability or proxy worth reporting.
        if (net == NET_UNROUTABLE || net == NET_INTERNAL) continue;
        // Declared inside the loop so that it starts fresh for each network; declared outside, a
        // network without a proxy could show the one found before it.
        Proxy proxy;
        // The result of the lookup isn't used: when no proxy is set the object stays as it was
        // made, and IsValid() below turns that into an empty text.
        LookupProxyForNetwork(net, proxy);
        UniValue obj{UniValue::VOBJ};
        obj.set_member("name", NetworkToName(net));
        // The exact opposite of the next member: a network ruled out by -onlynet is limited and
        // not reachable. Both are read from the same set, so a change to one should be made to the
        // other.
        obj.set_member("limited", !g_reachable_networks.Contains(net));
        obj.set_member("reachable", g_reachable_networks.Contains(net));
        obj.set_member("proxy", proxy.IsValid() ? proxy.m_endpoint.FormatAddrPort() : std::string{});
        obj.set_member("proxy_randomize_credentials", proxy.m_stream_isolation);
        networks.append(std::move(obj));
    }
    return networks;
}

// Adds the commands above to the RPC table, which is what makes them callable; a new command
// function has no effect until it is listed here. The four in the "hidden" group are registered
// like the rest, under a category of their own.
void AppendNetworkCommands(CRPCTable& table)
{
    // Static because the table is given pointers to these entries rather than the entries
    // themselves. They have to outlive this function, or a later call would go through a dangling
    // pointer.
    static const CRPCCommand commands[]{
        {"network", &getconnectioncount},
        {"network", &getpeerinfo},
        {"network", &addnode},
        {"network", &disconnectnode},
        {"network", &getaddednodeinfo},
        {"network", &getnettotals},
        {"network", &getnetworkinfo},
        {"network", &setban},
        {"network", &listbanned},
        {"network", &clearbanned},
        {"network", &setnetworkactive},
        {"network", &ping},
        {"network", &getnodeaddresses},
        {"network", &getaddrmaninfo},
        {"hidden", &addconnection},
        {"hidden", &addpeeraddress},
        {"hidden", &sendmsgtopeer},
        {"hidden", &getrawaddrman},
    };
    // Taken by reference for the same reason: the address must be that of the entry in the static
    // array and not of a copy that ends with the loop pass.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
