#include <rpc/net.h>

#include <addrman.h>
#include <banman.h>
#include <net.h>
#include <net_settings.h>
#include <netaddress.h>
#include <netbase.h>
#include <protocol.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string UNIX_EPOCH_TIME{"UNIX epoch time"};

// "ipv4, ipv6, onion, i2p, cjdns": the networks a user can name.
std::string UserNetworkList()
{
    std::string list;
    for (const std::string& name : ListNetworkNames(/*include_unroutable=*/false)) {
        list += (list.empty() ? "" : ", ") + name;
    }
    return list;
}

// ---- Connections and traffic ----

RPCHelpMan getconnectioncount()
{
    return RPCHelpMan{
        "getconnectioncount",
        "Returns the number of connections to other nodes.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The connection count"},
        RPCExamples{CliExampleLine("getconnectioncount", "") + RpcCurlExampleLine("getconnectioncount", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            return static_cast<uint64_t>(connman.CountNodes(PeerDirection::Both));
        },
    };
}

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
        RPCExamples{CliExampleLine("getnettotals", "") + RpcCurlExampleLine("getnettotals", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            UniValue result{UniValue::VOBJ};
            result.set_member("totalbytesrecv", connman.BytesReceivedTotal());
            result.set_member("totalbytessent", connman.BytesSentTotal());
            const auto wall_now{std::chrono::system_clock::now().time_since_epoch()};
            result.set_member("timemillis",
                              static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wall_now).count()));
            UniValue target{UniValue::VOBJ};
            target.set_member("timeframe", static_cast<int64_t>(CConnman::UploadCycleLength().count()));
            target.set_member("target", connman.UploadTarget());
            target.set_member("target_reached", connman.IsOutboundLimitReached(/*keep_buffer=*/false));
            target.set_member("serve_historical_blocks", !connman.IsOutboundLimitReached(/*keep_buffer=*/true));
            target.set_member("bytes_left_in_cycle", connman.UploadBytesLeft());
            target.set_member("time_left_in_cycle", static_cast<int64_t>(connman.UploadCycleTimeLeft().count()));
            result.set_member("uploadtarget", std::move(target));
            return result;
        },
    };
}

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
            connman.SetNetworkActive(self.ArgValue<bool>(0));
            return connman.NetworkActive();
        },
    };
}

// ---- Single peers ----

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
            const std::optional<std::string_view> address{self.OptionalArg<std::string_view>(0)};
            const std::optional<int64_t> id{self.OptionalArg<int64_t>(1)};
            bool found;
            if (address && !id) {
                found = connman.DisconnectNode(std::string{*address});
            } else if (id && (!address || address->empty())) {
                found = connman.DisconnectNode(static_cast<NodeId>(*id));
            } else {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMS, "Only one of address and nodeid should be provided.");
            }
            if (!found) throw MakeRPCErrorObject(RPC_CLIENT_NODE_NOT_CONNECTED, "Node not found in connected nodes");
            return UniValue{};
        },
    };
}

RPCHelpMan sendmsgtopeer()
{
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
                    RpcCurlExampleLine("sendmsgtopeer", "0 \"addr\" \"ffffff\"")},
        [max_type](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const NodeId peer_id{request.params.at_index(0).AsInteger<int64_t>()};
            const std::string msg_type{self.ArgValue<std::string_view>(1)};
            if (msg_type.size() > max_type) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                         strprintf("Error: msg_type too long, max length is %i", max_type));
            }
            std::optional<std::vector<uint8_t>> body{TryParseHexBytes(self.ArgValue<std::string_view>(2))};
            if (!body) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Error parsing input for msg");
            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            CSerializedNetMsg msg;
            msg.m_msg_type = msg_type;
            msg.m_bytes = std::move(*body);
            const bool sent{connman.ForNodeWithId(peer_id, [&](CNode& node) {
                connman.PushMessage(node, std::move(msg));
                return true;
            })};
            if (!sent) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Error: Could not send message to peer");
            return UniValue{UniValue::VOBJ};
        },
    };
}

// ---- Bans ----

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
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            BanMan& banman{EnsureNodeBanman(node)};

            const std::string text{self.ArgValue<std::string_view>(0)};
            const bool is_subnet{text.find('/') != std::string::npos};
            CSubNet subnet;
            std::optional<CNetAddr> address;
            if (is_subnet) {
                subnet = ParseSubNet(text);
            } else if (const std::optional<CNetAddr> resolved{ResolveHost(text, /*allow_lookup=*/false)}) {
                address = MapIPv6FcToCJDNS(CService{*resolved, 0});
            }
            if (is_subnet ? !subnet.IsValidSubnet() : !(address && address->IsValidAddress())) {
                throw MakeRPCErrorObject(RPC_CLIENT_INVALID_IP_OR_SUBNET, "Error: Invalid IP/Subnet");
            }

            if (command == "remove") {
                if (!(is_subnet ? banman.LiftBan(subnet) : banman.LiftAddressBan(*address))) {
                    throw MakeRPCErrorObject(
                        RPC_CLIENT_INVALID_IP_OR_SUBNET,
                        "Error: Unban failed. Requested address/subnet was not previously manually banned.");
                }
                return UniValue{};
            }
            if (is_subnet ? banman.IsSubnetBanned(subnet) : banman.IsAddressBanned(*address)) {
                throw MakeRPCErrorObject(RPC_CLIENT_NODE_ALREADY_ADDED, "Error: IP/Subnet already banned");
            }
            const UniValue& time_value{request.params.at_index(2)};
            const UniValue& absolute_value{request.params.at_index(3)};
            const int64_t bantime{time_value.is_null() ? 0 : time_value.AsInteger<int64_t>()};
            const bool absolute{absolute_value.is_null() ? false : absolute_value.as_bool()};
            if (absolute && bantime < NodeClock::Current()) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Error: Absolute timestamp is in the past");
            }
            if (is_subnet) {
                banman.BanSubnet(subnet, bantime, absolute);
                if (node.connman) node.connman->DisconnectNode(subnet);
            } else {
                banman.BanAddress(*address, bantime, absolute);
                if (node.connman) node.connman->DisconnectNode(*address);
            }
            return UniValue{};
        },
    };
}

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
        RPCExamples{CliExampleLine("listbanned", "") + RpcCurlExampleLine("listbanned", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            BanMan& banman{EnsureAnyNodeBanman(request.context)};
            BanMap bans;
            banman.CopyBanMap(bans);
            const int64_t now{NodeClock::Current()};
            UniValue result{UniValue::VARR};
            for (const auto& [subnet, entry] : bans) {
                UniValue ban{UniValue::VOBJ};
                ban.set_member("address", subnet.FormatSubnet());
                ban.set_member("ban_created", entry.created);
                ban.set_member("banned_until", entry.ban_until);
                ban.set_member("ban_duration", entry.ban_until - entry.created);
                ban.set_member("time_remaining", entry.ban_until - now);
                result.append(std::move(ban));
            }
            return result;
        },
    };
}

RPCHelpMan clearbanned()
{
    return RPCHelpMan{
        "clearbanned",
        "Clear all banned IPs.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{CliExampleLine("clearbanned", "") + RpcCurlExampleLine("clearbanned", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            EnsureAnyNodeBanman(request.context).ClearAllBans();
            return UniValue{};
        },
    };
}

// ---- The address manager ----

std::string NetClassName(const CNetAddr& addr) { return NetworkToName(addr.NetClass()); }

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
            const uint16_t port{request.params.at_index(1).AsInteger<uint16_t>()};
            const bool tried{self.ArgValue<bool>(2)};
            const std::optional<CNetAddr> resolved{ResolveHost(text, /*allow_lookup=*/false)};
            if (!resolved) throw MakeRPCErrorObject(RPC_CLIENT_INVALID_IP_OR_SUBNET, "Invalid IP address");

            const int64_t now{NodeClock::Current()};
            const CAddress address{MapIPv6FcToCJDNS(CService{*resolved, port}), NODE_NETWORK | NODE_WITNESS, now};
            UniValue result{UniValue::VOBJ};
            bool success{false};
            if (!addrman.Add({address}, address)) {
                result.set_member("error", "failed-adding-to-new");
            } else if (tried && !addrman.Good(address, now)) {
                result.set_member("error", "failed-adding-to-tried");
            } else {
                success = true;
            }
            result.set_member("success", success);
            return result;
        },
    };
}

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
        RPCExamples{CliExampleLine("getaddrmaninfo", "") + RpcCurlExampleLine("getaddrmaninfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const AddrMan& addrman{EnsureAnyNodeAddrman(request.context)};
            const auto counts = [&](std::optional<Network> net) {
                UniValue obj{UniValue::VOBJ};
                obj.set_member("new", static_cast<uint64_t>(addrman.Count(net, /*in_new=*/true)));
                obj.set_member("tried", static_cast<uint64_t>(addrman.Count(net, /*in_new=*/false)));
                obj.set_member("total", static_cast<uint64_t>(addrman.Count(net)));
                return obj;
            };
            UniValue result{UniValue::VOBJ};
            for (const std::string& name : ListNetworkNames(/*include_unroutable=*/false)) {
                result.set_member(name, counts(NetworkFromName(name)));
            }
            result.set_member("all_networks", counts(std::nullopt));
            return result;
        },
    };
}

UniValue AddrManEntryJson(const AddrInfo& info, const CConnman& connman)
{
    UniValue entry{UniValue::VOBJ};
    entry.set_member("address", info.FormatAddr());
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

UniValue AddrManTableJson(const std::vector<std::pair<AddrInfo, AddrPosition>>& entries, const CConnman& connman)
{
    UniValue table{UniValue::VOBJ};
    for (const auto& [info, position] : entries) {
        // Each slot holds one entry, so no key repeats and the search is skipped.
        table.append_member(strprintf("%d/%d", position.nBucket, position.nPosition), AddrManEntryJson(info, connman));
    }
    return table;
}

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
        RPCExamples{CliExampleLine("getrawaddrman", "") + RpcCurlExampleLine("getrawaddrman", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const AddrMan& addrman{EnsureAnyNodeAddrman(request.context)};
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            UniValue result{UniValue::VOBJ};
            result.set_member("new", AddrManTableJson(addrman.ListEntries(/*from_tried=*/false), connman));
            result.set_member("tried", AddrManTableJson(addrman.ListEntries(/*from_tried=*/true), connman));
            return result;
        },
    };
}

} // namespace

UniValue NetworksInfoToJSON()
{
    UniValue networks{UniValue::VARR};
    for (uint32_t n = 0; n < NET_MAX; ++n) {
        const Network net{static_cast<Network>(n)};
        if (net == NET_UNROUTABLE || net == NET_INTERNAL) continue;
        Proxy proxy;
        LookupProxyForNetwork(net, proxy);
        UniValue obj{UniValue::VOBJ};
        obj.set_member("name", NetworkToName(net));
        obj.set_member("limited", !g_reachable_networks.Contains(net));
        obj.set_member("reachable", g_reachable_networks.Contains(net));
        obj.set_member("proxy", proxy.IsValid() ? proxy.m_endpoint.FormatAddrPort() : std::string{});
        obj.set_member("proxy_randomize_credentials", proxy.m_stream_isolation);
        networks.append(std::move(obj));
    }
    return networks;
}

void AppendNetworkCommands(CRPCTable& table)
{
    static const CRPCCommand commands[]{
        {"network", &getconnectioncount},
        {"network", &disconnectnode},
        {"network", &getnettotals},
        {"network", &setban},
        {"network", &listbanned},
        {"network", &clearbanned},
        {"network", &setnetworkactive},
        {"network", &getaddrmaninfo},
        {"hidden", &addpeeraddress},
        {"hidden", &sendmsgtopeer},
        {"hidden", &getrawaddrman},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
