// The network options at start-up: address and port syntax, the reachable
// networks, the user agent, the proxies, the onion and I2P proxies and the
// manually given local addresses.

#include <init.h>

#include <common/args.h>
#include <common/clientversion.h>
#include <common/messages.h>
#include <net_settings.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <torcontrol.h>
#include <util/strencodings.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

// The text before the last "=", or all of it.
std::string BeforeLastEquals(const std::string& value)
{
    return value.substr(0, value.rfind('='));
}

// A syntax test only: the split host and port are thrown away. Resolving the host is left to the
// Init functions further down.
bool PassesHostPortSplit(const std::string& text)
{
    uint16_t port{0};
    std::string host;
    return SplitHostAndPort(text, port, host);
}

// Decimal digits only, 1 to 65535.
bool IsPortText(const std::string& text)
{
    // At most five digits reach std::stoi, so it can neither overflow nor throw. "00080" passes as
    // 80, while "000080" is refused for its length.
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // Five digits still allow values up to 99999, hence the range test: "65535" passes, "65536"
    // and "0" do not.
    const int port{std::stoi(text)};
    return port >= 1 && port <= 65535;
}

// Hands back the result of InitError, so that a caller can report the error and fail in one return
// statement.
bool InvalidPort(const std::string& option, const std::string& value)
{
    return NodeUiSignals::InitError(common::InvalidPortMessage(option, value));
}

//! Whether -onlynet was given; the reachable set then holds only its networks.
bool OnlyNetGiven(const ArgsManager& args) { return !args.OptionValues("-onlynet").empty(); }

} // namespace

// Stops at the first bad value and changes no state. It looks at syntax alone, so a well-formed
// host that cannot be resolved still passes here.
bool ValidateAddressOptions(const ArgsManager& args)
{
    for (const char* option : {"-port", "-rpcport"}) {
        // An option that was not given is skipped. A given but empty value fails, because
        // IsPortText refuses empty text.
        if (const auto value{args.StringOption(option)}; value && !IsPortText(*value)) return InvalidPort(option, *value);
    }

    struct AddressOption {
        const char* name;
        // True where a value may end in "=network". That part has to come off before the split, or
        // it would be read as part of the port.
        bool network_suffix;
    };
    static constexpr std::array<AddressOption, 12> ADDRESS_OPTIONS{{
        {"-i2psam", false},
        {"-onion", false},
        {"-proxy", true},
        {"-bind", true},
        {"-rpcbind", false},
        {"-torcontrol", false},
        {"-whitebind", false},
        {"-zmqpubhashblock", false},
        {"-zmqpubhashtx", false},
        {"-zmqpubrawblock", false},
        {"-zmqpubrawtx", false},
        {"-zmqpubsequence", false},
    }};
    for (const AddressOption& option : ADDRESS_OPTIONS) {
        for (const std::string& value : args.OptionValues(option.name)) {
            if (!PassesHostPortSplit(option.network_suffix ? BeforeLastEquals(value) : value)) {
                return InvalidPort(option.name, value);
            }
        }
    }
    return true;
}

// Settles the reachable set that CheckDnsSeedOption, InitOnionProxy and InitI2POptions consult, so
// it has to run before them.
bool InitReachableNetworks(const ArgsManager& args)
{
    if (OnlyNetGiven(args)) {
        // The set is emptied once, before the loop, so that repeated -onlynet values add up: ipv4
        // and onion leave exactly those two, and a duplicate changes nothing.
        g_reachable_networks.RemoveAll();
        for (const std::string& name : args.OptionValues("-onlynet")) {
            const Network net{NetworkFromName(name)};
            if (net == NET_UNROUTABLE) {
                return NodeUiSignals::InitError(
                    FormatBilingual(TranslatableText{"Unknown network specified in -onlynet: '%s'"}, name));
            }
            g_reachable_networks.Add(net);
        }
    }
    if (!args.BoolOptionOr("-cjdnsreachable", false)) {
        // CJDNS in the set is an error only if -onlynet put it there. Without -onlynet the network
        // is dropped quietly below.
        if (OnlyNetGiven(args) && g_reachable_networks.Contains(NET_CJDNS)) {
            return NodeUiSignals::InitError(TranslateToBilingual(TranslatableText{
                "Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided"}));
        }
        g_reachable_networks.Remove(NET_CJDNS);
    }
    return true;
}

bool CheckBindOptions(const ArgsManager& args)
{
    for (const std::string& value : args.OptionValues("-bind")) {
        if (!PassesHostPortSplit(BeforeLastEquals(value))) return InvalidPort("-bind", value);
    }
    return true;
}

bool InitUserAgent(const ArgsManager& args)
{
    std::vector<std::string> comments;
    for (const std::string& comment : args.OptionValues("-uacomment")) {
        // The comment has to survive the filter unchanged. One with a forbidden character is
        // refused, not silently shortened.
        if (comment != FilterSafeChars(comment, USER_AGENT_COMMENT)) {
            return NodeUiSignals::InitError(
                FormatBilingual(TranslatableText{"User Agent comment (%s) contains unsafe characters."}, comment));
        }
        comments.push_back(comment);
    }
    g_user_agent = FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, comments);
    // The limit covers name, version and all comments together, so it is tested on the finished
    // string. A length equal to the maximum is accepted.
    if (g_user_agent.size() > MAX_SUBVERSION_LENGTH) {
        return NodeUiSignals::InitError(FormatBilingual(
            TranslatableText{"Total length of network version string (%i) exceeds maximum length (%i). Reduce the "
                             "number or size of uacomments."},
            g_user_agent.size(), MAX_SUBVERSION_LENGTH));
    }
    return true;
}

bool CheckDnsSeedOption(const ArgsManager& args)
{
    // Only an explicit -dnsseed=1 can conflict; an unset option counts as false here. One of IPv4
    // or IPv6 being reachable is enough to pass.
    if (args.BoolOption("-dnsseed").value_or(false) && !g_reachable_networks.Contains(NET_IPV4) &&
        !g_reachable_networks.Contains(NET_IPV6)) {
        return NodeUiSignals::InitError(TranslateToBilingual(TranslatableText{
            "Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids connections to IPv4/IPv6"}));
    }
    return true;
}

namespace {

// One proxy per use, where name is the one for host name lookups. A slot holding a default Proxy,
// which is not valid, means no proxy.
struct ProxySlots {
    Proxy ipv4, ipv6, onion, name, cjdns;
};

// Fills the slots from the -proxy values, later values winning slot by slot.
bool ReadProxyOption(const ArgsManager& args, bool randomize, ProxySlots& slots)
{
    for (const std::string& value : args.OptionValues("-proxy")) {
        const size_t eq{value.rfind('=')};
        if (eq != std::string::npos && eq + 1 == value.size()) {
            return NodeUiSignals::InitError(
                FormatBilingual(TranslatableText{"Invalid -proxy address or hostname, ends with '=': '%s'"}, value));
        }
        const std::string proxy_text{value.substr(0, eq)};
        const std::string network{eq == std::string::npos ? "" : ToLowerAscii(value.substr(eq + 1))};

        Proxy proxy;
        // An empty address or "0" leaves the proxy invalid on purpose, which clears the chosen
        // slots instead of failing.
        if (!proxy_text.empty() && proxy_text != "0") {
            const auto addr{ResolveService(proxy_text, DEFAULT_TOR_SOCKS_PORT, g_allow_name_lookup)};
            if (addr) proxy = Proxy{*addr, randomize};
            if (!proxy.IsValid()) {
                return NodeUiSignals::InitError(
                    FormatBilingual(TranslatableText{"Invalid -proxy address or hostname: '%s'"}, proxy_text));
            }
        }

        if (network.empty()) {
            // A value without a network overwrites all five slots, including those set by earlier
            // values. General values therefore belong before specific ones: "A" then "B=tor" keeps
            // B for onion, while "B=tor" then "A" loses it.
            slots = ProxySlots{proxy, proxy, proxy, proxy, proxy};
        } else if (network == "ipv4") {
            // Host names share the proxy of the IP networks, so the later of an ipv4 and an ipv6
            // value decides the name slot. After "A" and then "0=ipv6", names have no proxy,
            // although IPv4 still uses A.
            slots.ipv4 = slots.name = proxy;
        } else if (network == "ipv6") {
            slots.ipv6 = slots.name = proxy;
        } else if (network == "onion" || network == "tor") {
            // The help offers "tor"; "onion" is kept for configurations that use it.
            slots.onion = proxy;
        } else if (network == "cjdns") {
            slots.cjdns = proxy;
        } else {
            return NodeUiSignals::InitError(
                FormatBilingual(TranslatableText{"Unrecognized network in -proxy='%s': '%s'"}, value, network));
        }
    }
    return true;
}

// The onion argument is what -proxy left in its slot. A non-empty -onion replaces it, "0" discards
// it, and an absent or empty one keeps it.
bool InitOnionProxy(const ArgsManager& args, bool randomize, Proxy onion)
{
    // True whenever onion is among the -onlynet networks, even if others are listed too.
    const bool onion_only{OnlyNetGiven(args) && g_reachable_networks.Contains(NET_ONION)};
    const std::string onion_arg{args.StringOptionOr("-onion", "")};
    if (onion_arg == "0") {
        // Dropping the proxy also sends the code below to its last branch, so onion becomes
        // unreachable even if -proxy had supplied one.
        onion = Proxy{};
        if (onion_only) {
            return NodeUiSignals::InitError(TranslateToBilingual(TranslatableText{
                "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network "
                "is explicitly forbidden: -onion=0"}));
        }
    } else if (!onion_arg.empty()) {
        const auto addr{ResolveService(onion_arg, DEFAULT_TOR_SOCKS_PORT, g_allow_name_lookup)};
        if (!addr || !addr->IsValidAddress()) {
            return NodeUiSignals::InitError(
                FormatBilingual(TranslatableText{"Invalid -onion address or hostname: '%s'"}, onion_arg));
        }
        onion = Proxy{*addr, randomize};
    }

    if (onion.IsValid()) {
        SetProxyForNetwork(NET_ONION, onion);
    } else if (onion_only && !args.BoolOptionOr("-listenonion", DEFAULT_LISTEN_ONION)) {
        return NodeUiSignals::InitError(TranslateToBilingual(TranslatableText{
            "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is "
            "not provided: none of -proxy, -onion or -listenonion is given"}));
    } else {
        // The Tor control connection may still supply a proxy.
        g_reachable_networks.Remove(NET_ONION);
    }
    return true;
}

} // namespace

// Sets g_allow_name_lookup, which InitExternalAddresses and InitI2POptions read, so it has to run
// before both.
bool InitProxies(const ArgsManager& args)
{
    // Has to precede ReadProxyOption, which passes the flag to ResolveService for each proxy
    // address.
    g_allow_name_lookup = args.BoolOptionOr("-dns", DEFAULT_NAME_LOOKUP);
    const bool randomize{args.BoolOptionOr("-proxyrandomize", DEFAULT_PROXYRANDOMIZE)};

    ProxySlots slots;
    if (!ReadProxyOption(args, randomize, slots)) return false;
    SetProxyForNetwork(NET_IPV4, slots.ipv4);
    SetProxyForNetwork(NET_IPV6, slots.ipv6);
    SetHostNameProxy(slots.name);
    SetProxyForNetwork(NET_CJDNS, slots.cjdns);
    return InitOnionProxy(args, randomize, slots.onion);
}

bool InitExternalAddresses(const ArgsManager& args)
{
    for (const std::string& value : args.OptionValues("-externalip")) {
        const auto addr{ResolveService(value, ListenPort(), g_allow_name_lookup)};
        // Failing to resolve and being refused by AddLocal give the same error. Addresses added
        // before the failing one stay registered.
        if (!addr || !AddLocal(*addr, LOCAL_MANUAL)) {
            return NodeUiSignals::InitError(common::ResolveFailedMessage("externalip", value));
        }
    }
    return true;
}

bool InitI2POptions(const ArgsManager& args)
{
    const std::string sam{args.StringOptionOr("-i2psam", "")};
    if (!sam.empty()) {
        const auto addr{ResolveService(sam, DEFAULT_I2P_SAM_PORT, g_allow_name_lookup)};
        if (!addr || !addr->IsValidAddress()) {
            return NodeUiSignals::InitError(FormatBilingual(TranslatableText{"Invalid -i2psam address or hostname: '%s'"}, sam));
        }
        // The I2P SAM address is kept as the proxy of NET_I2P. Stream isolation is fixed to off,
        // so -proxyrandomize has no effect on it.
        SetProxyForNetwork(NET_I2P, Proxy{*addr, /*stream_isolation=*/false});
        return true;
    }
    if (OnlyNetGiven(args) && g_reachable_networks.Contains(NET_I2P)) {
        return NodeUiSignals::InitError(TranslateToBilingual(
            TranslatableText{"Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"}));
    }
    // With no SAM address and no explicit request for I2P, the network is taken out of the
    // reachable set and start-up goes on.
    g_reachable_networks.Remove(NET_I2P);
    return true;
}
