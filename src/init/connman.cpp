/*
 * Turns the network options into the connection manager's settings, starts the manager, and later
 * interrupts and stops it. CreateConnman must run first, because StartConnman asserts that
 * node.connman exists. StartConnman fills one CConnman::Options: ReadBindOptions supplies the
 * listening addresses, from which the target of the Tor onion service is picked, and
 * ReadPeerOptions then adds the peer lists and checks the combined result. A step that returns
 * false ends StartConnman before the manager starts. On shutdown InterruptConnman goes before
 * StopConnman, which waits for the threads.
 */
#include <init/connman.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/netif.h>
#include <common/messages.h>
#include <init.h>
#include <logging/logging.h>
#include <mapport.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <net_settings.h>
#include <netbase.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <random/random.h>
#include <torcontrol.h>
#include <util/check.h>
#include <util/scheduler.h>
#include <util/strencodings.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

bilingual_str BadPortWarningText(const std::string& option, uint16_t port)
{
    return FormatBilingual(TranslatableText{"%s request to listen on port %u. This port is considered \"bad\" and thus "
                                            "it is unlikely that any peer will connect to it. See "
                                            "doc/p2p-bad-ports.md for details and a full list."},
                           option, port);
}

std::optional<CService> FindDuplicateBindAddress(const CConnman::Options& options)
{
    std::set<CService> seen;
    const auto repeats{[&seen](const CService& addr) { return !seen.insert(addr).second; }};
    for (const WhitebindEntry& entry : options.whitebinds) {
        if (repeats(entry.m_service)) return entry.m_service;
    }
    for (const CService& addr : options.bind_addresses) {
        if (repeats(addr)) return addr;
    }
    for (const CService& addr : options.onion_bind_addresses) {
        if (repeats(addr)) return addr;
    }
    return std::nullopt;
}

namespace init {

namespace {

constexpr const char* ONION_BIND_SUFFIX{"onion"};
// The unit of a bare -maxuploadtarget number: "500" becomes 500 * 1048576 = 524288000 bytes.
constexpr uint64_t MIB{1024 * 1024};
// The buffer options count in thousands, not in units of 1024: -maxsendbuffer=500 gives a limit of
// 500000.
constexpr uint32_t BUFFER_UNIT{1000};

// False when -onlynet is not given, so a caller that reads a missing option as "no restriction"
// has to test for that itself, as CheckPrivateBroadcast does.
bool IsOnlyNet(const ArgsManager& args, Network net)
{
    const auto names{args.OptionValues("-onlynet")};
    return std::any_of(names.begin(), names.end(), [net](const std::string& name) { return NetworkFromName(name) == net; });
}

// The -connect list; automatic outbound connections stop as soon as the
// option is given at all.
void ReadConnectOption(const ArgsManager& args, CConnman::Options& options)
{
    const std::vector<std::string> connect{args.OptionValues("-connect")};
    // -noconnect yields no values but counts as negated, so it passes this test and still turns
    // automatic outbound connections off.
    if (connect.empty() && !args.IsOptionNegated("-connect")) return;
    options.outbound_from_addrman = false;
    // A lone "0" is not a peer: -connect=0 stops automatic connections and leaves
    // specified_outbound empty. Among several values a "0" is kept like the rest.
    if (!(connect.size() == 1 && connect[0] == "0")) options.specified_outbound = connect;
    // Reads options.seed_nodes, so ReadPeerOptions has to fill that list before it calls this
    // function.
    if (!options.specified_outbound.empty() && !options.seed_nodes.empty()) {
        LogInfo("-seednode is ignored when -connect is used");
    }
    // The option is read without its default, so the message appears only when -dnsseed was
    // switched on explicitly.
    if (args.BoolOption("-dnsseed").value_or(false) && args.HasOption("-proxy")) {
        LogInfo("-dnsseed is ignored when -connect is used and -proxy is specified");
    }
}

// The first two conditions end the start with an error, while the last only warns. It reads
// outbound_from_addrman, so it has to run after ReadConnectOption has settled that flag.
bool CheckPrivateBroadcast(const ArgsManager& args, const CConnman::Options& options)
{
    if (!args.BoolOptionOr("-privatebroadcast", DEFAULT_PRIVATE_BROADCAST)) return true;
    // The Tor control connection may still bring an onion proxy.
    const bool onion_later{args.BoolOptionOr("-listenonion", DEFAULT_LISTEN_ONION) &&
                           (args.OptionValues("-onlynet").empty() || IsOnlyNet(args, NET_ONION))};
    const bool onion_reachable{g_reachable_networks.Contains(NET_ONION)};
    if (!g_reachable_networks.Contains(NET_I2P) && !onion_reachable && !onion_later) {
        return NodeUiSignals::InitError(TranslateToBilingual(TranslatableText{
            "Private broadcast of own transactions requested (-privatebroadcast), but none of Tor or I2P networks is "
            "reachable"}));
    }
    if (!options.outbound_from_addrman) {
        return NodeUiSignals::InitError(TranslateToBilingual(TranslatableText{
            "Private broadcast of own transactions requested (-privatebroadcast), but -connect is also configured. "
            "They are incompatible because the private broadcast needs to open new connections to randomly chosen "
            "Tor or I2P peers. Consider using -maxconnections=0 -addnode=... instead"}));
    }
    if (!args.BoolOptionOr("-proxyrandomize", DEFAULT_PROXYRANDOMIZE) && (onion_reachable || onion_later)) {
        NodeUiSignals::InitWarning(TranslateToBilingual(TranslatableText{
            "Private broadcast of own transactions requested (-privatebroadcast) and -proxyrandomize is disabled. Tor "
            "circuits for private broadcast connections may be correlated to other connections over Tor. For maximum "
            "privacy set -proxyrandomize=1."}));
    }
    return true;
}

} // namespace

std::optional<uint64_t> ParseUploadTarget(const ArgsManager& args)
{
    const std::string text{args.StringOptionOr("-maxuploadtarget", DEFAULT_MAX_UPLOAD_TARGET)};
    const auto bytes{ParseSizeWithUnit(text, MIB)};
    // After the error is reported the empty optional still goes back, and the caller decides to
    // stop. StartConnman relies on that, since it asserts that a value is there.
    if (!bytes) {
        NodeUiSignals::InitError(FormatBilingual(TranslatableText{"Unable to parse -maxuploadtarget: '%s'"}, text));
    }
    return bytes;
}

void CreateConnman(node::NodeContext& node, const ArgsManager& args)
{
    Assert(!node.connman);
    FastRandomContext rng{/*deterministic=*/false};
    const uint64_t seed0{rng.NextUint64()};
    const uint64_t seed1{rng.NextUint64()};
    // The address and network-group managers are dereferenced here, so both must exist before this
    // call.
    node.connman = std::make_unique<CConnman>(seed0, seed1, *Assert(node.addrman), *Assert(node.netgroupman),
                                              CurrentChainParams(), args.BoolOptionOr("-networkactive", true));
}

bool ReadBindOptions(const ArgsManager& args, CConnman::Options& options)
{
    const uint16_t port{ListenPort()};
    const uint16_t onion_port{static_cast<uint16_t>(port + 1)};
    const std::vector<std::string> binds{args.OptionValues("-bind")};
    for (const std::string& value : binds) {
        const size_t eq{value.rfind('=')};
        if (eq == std::string::npos) {
            if (const auto addr{ResolveService(value, port, /*allow_lookup=*/false)}) {
                options.bind_addresses.push_back(*addr);
                if (IsAvoidedPort(addr->Port())) {
                    NodeUiSignals::InitWarning(BadPortWarningText("-bind", addr->Port()));
                }
                continue;
            }
        } else if (value.substr(eq + 1) == ONION_BIND_SUFFIX) {
            if (const auto addr{ResolveService(value.substr(0, eq), onion_port, /*allow_lookup=*/false)}) {
                options.onion_bind_addresses.push_back(*addr);
                continue;
            }
        }
        // Both successful branches leave through continue, so this line is reached by an address
        // that does not resolve and by a suffix other than "onion". Lookups are off, so a host
        // name fails here too.
        return NodeUiSignals::InitError(common::ResolveFailedMessage("bind", value));
    }

    const std::vector<std::string> whitebinds{args.OptionValues("-whitebind")};
    for (const std::string& value : whitebinds) {
        WhitebindEntry entry;
        bilingual_str error;
        if (!ParseWhitebind(value, entry, error)) return NodeUiSignals::InitError(error);
        options.whitebinds.push_back(entry);
    }

    // A single -bind or -whitebind of any kind, including an onion bind, turns listening on every
    // interface off.
    options.bind_wildcard = binds.empty() && whitebinds.empty();
    // With -bind or -whitebind, -port does not choose where the node listens.
    if (options.bind_wildcard && args.HasOption("-port")) {
        const int64_t port_option{args.IntOptionOr("-port", 0)};
        // The range is tested before the cast, because narrowing would turn 70000 into 4464 and
        // warn about a port nobody asked for.
        if (port_option > 0 && port_option <= 65535 && IsAvoidedPort(static_cast<uint16_t>(port_option))) {
            NodeUiSignals::InitWarning(BadPortWarningText("-port", static_cast<uint16_t>(port_option)));
        }
    }
    // White binds do not count here, so a node with only -whitebind also gets the loopback target.
    // Afterwards at least one of the two lists has an entry, which OnionServiceTarget depends on.
    if (options.onion_bind_addresses.empty() && options.bind_addresses.empty()) {
        // Where an automatically created onion service forwards to.
        options.onion_bind_addresses.push_back(LoopbackOnionTarget(onion_port));
    }
    return true;
}

CService OnionServiceTarget(const CConnman::Options& options)
{
    // Needs options that ReadBindOptions has filled: front() on an empty bind list would be
    // undefined behaviour. An explicit or default onion bind wins over an ordinary bind.
    if (!options.onion_bind_addresses.empty()) return options.onion_bind_addresses.front();
    return options.bind_addresses.front();
}

bool ReadPeerOptions(const ArgsManager& args, CConnman::Options& options)
{
    for (const std::string& value : args.OptionValues("-whitelist")) {
        WhitelistEntry entry;
        PeerDirection direction{PeerDirection::None};
        bilingual_str error;
        if (!ParseWhitelist(value, entry, direction, error)) return NodeUiSignals::InitError(error);
        // The two tests are independent, so an entry for both directions lands in both lists.
        if (HasDirection(direction, PeerDirection::In)) options.inbound_whitelist.push_back(entry);
        if (HasDirection(direction, PeerDirection::Out)) options.outbound_whitelist.push_back(entry);
    }
    options.seed_nodes = args.OptionValues("-seednode");
    ReadConnectOption(args, options);

    if (!InitI2POptions(args)) return false;
    options.accept_i2p_inbound = args.BoolOptionOr("-i2pacceptincoming", DEFAULT_I2P_ACCEPT_INCOMING);

    // The check needs all three bind lists complete, so ReadBindOptions must have run on the same
    // options. The loopback onion target it may have added counts like a configured address.
    if (const auto duplicate{FindDuplicateBindAddress(options)}) {
        return NodeUiSignals::InitError(FormatBilingual(
            TranslatableText{"Duplicate binding configuration for address %s. Please check your -bind, "
                             "-bind=...=onion and -whitebind settings."},
            duplicate->FormatAddrPort()));
    }
    return CheckPrivateBroadcast(args, options);
}

bool StartConnman(node::NodeContext& node, const ArgsManager& args, NodeUiSignals& ui)
{
    StartPortMapping(args.BoolOptionOr("-natpmp", DEFAULT_NATPMP));

    CConnman::Options options;
    options.local_services = static_cast<NodeServiceFlags>(g_node_services);
    options.max_connections = g_connection_limit;
    options.ui = &ui;
    // These are plain pointers: the node context keeps ownership of the peer and ban managers.
    options.msgproc = node.peerman.get();
    options.ban_manager = node.banman.get();
    options.write_failed = node::WriteFailureHandler(node);
    options.send_buffer_limit = static_cast<uint32_t>(BUFFER_UNIT * args.IntOptionOr("-maxsendbuffer", DEFAULT_MAXSENDBUFFER));
    options.receive_flood_limit =
        static_cast<uint32_t>(BUFFER_UNIT * args.IntOptionOr("-maxreceivebuffer", DEFAULT_MAXRECEIVEBUFFER));
    options.added_nodes = args.OptionValues("-addnode");
    // Start-up refused an unparsable value before any component existed.
    options.upload_target = *Assert(ParseUploadTarget(args));
    options.connect_grace = std::chrono::seconds{g_peer_idle_timeout};
    options.implicit_forcerelay = args.BoolOptionOr("-whitelistforcerelay", DEFAULT_WHITELISTFORCERELAY);
    options.implicit_relay = args.BoolOptionOr("-whitelistrelay", DEFAULT_WHITELISTRELAY);
    options.capture_traffic = args.BoolOptionOr("-capturemessages", false);
    options.dns_seed = args.BoolOptionOr("-dnsseed", DEFAULT_DNSSEED);
    options.force_dns_seed = args.BoolOptionOr("-forcednsseed", DEFAULT_FORCEDNSSEED);
    options.fixed_seeds = args.BoolOptionOr("-fixedseeds", DEFAULT_FIXEDSEEDS);
    options.private_broadcast = args.BoolOptionOr("-privatebroadcast", DEFAULT_PRIVATE_BROADCAST);

    // Must precede the onion and discovery steps below, which read the bind lists and
    // bind_wildcard.
    if (!ReadBindOptions(args, options)) return false;
    if (args.BoolOptionOr("-listenonion", DEFAULT_LISTEN_ONION)) {
        const CService target{OnionServiceTarget(options)};
        // Only the first onion bind becomes the target of the created service; the others stay in
        // the options as addresses to bind.
        if (options.onion_bind_addresses.size() > 1) {
            NodeUiSignals::InitWarning(FormatBilingual(
                TranslatableText{"More than one onion bind address is provided. Using %s for the automatically "
                                 "created Tor onion service."},
                target.FormatAddrPort()));
        }
        StartTorControl(target);
    }
    // Listening on every interface: each interface address is one of ours.
    if (options.bind_wildcard && g_discover) DiscoverAddresses(GetLocalAddresses());
    if (!ReadPeerOptions(args, options)) return false;

    // Start receives the options only now, after every check has passed, and its own result
    // becomes the result of the whole step.
    return Assert(node.connman)->Start(*Assert(node.scheduler), options);
}

void InterruptConnman(node::NodeContext& node)
{
    // The manager is absent when start-up ended before CreateConnman, and then there is nothing to
    // interrupt.
    if (node.connman) node.connman->RaiseInterrupt();
}

void StopConnman(node::NodeContext& node)
{
    if (!node.connman) return;
    // The threads are joined before the peers are stopped, so no connection thread is still
    // working on a peer while StopNodes runs. The interrupt must have been raised by then, or the
    // join would wait for threads still in their loops.
    node.connman->JoinThreads();
    node.connman->StopNodes();
}

} // namespace init
