/*
 * Turns user text into addresses, keeps the process-wide network settings, and opens outgoing TCP
 * connections, directly or through a SOCKS5 proxy. Resolving runs from the Resolve and Parse
 * functions through LookupAddresses to a replaceable lookup function, by default SystemResolve.
 * Connecting runs from ConnectDirectly, or from ConnectViaProxy by way of Proxy::OpenSocket, to
 * ConnectToSocket; the proxy path then performs the handshake in Socks5 on the connected socket.
 * The proxy table and the host name proxy share one lock, while the reachable networks have their
 * own. Failures come back as empty, null, false or default values.
 */
#include <netbase.h>

#include <logging/logging.h>
#include <random/random.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// LookupAddresses calls the function it is handed, whereas ParseSubNet always uses this global, so
// replacing it is the only way to change how subnets are resolved.
NameLookupFunction g_name_lookup{SystemResolve};
bool g_allow_name_lookup{true};
ReachableNetworkSet g_reachable_networks;
SocketFactory g_socket_factory{CreateSockOS};
// Bounds the wait for one TCP connect to finish, 5 seconds by default; the wait for a proxy to
// answer has its own limit below.
int32_t g_connect_timeout_ms{5000};
// Applies to each send and each read of the handshake separately, so a slow proxy can hold a
// caller for several times this value.
int32_t g_socks5_timeout_ms{20000};
CThreadInterrupt g_proxy_interrupt;

namespace {
// The resolver takes C strings, which end at the first NUL: without this check "a\0b" would be
// looked up as "a", a different host from the one the text names.
bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
} // namespace

// With allow_lookup false only numeric text is answered and no DNS query is made. An empty result
// stands for every resolver failure, so callers cannot tell an unknown name from a broken
// resolver.
std::vector<CNetAddr> SystemResolve(const std::string& host, bool allow_lookup)
{
    // The plain forms of a numeric address need no resolver: getaddrinfo
    // answers them with the same single address, at many times the cost
    // (the RPC server parses every client's address). Other forms (short
    // IPv4, scope ids) still go through it.
    if (!allow_lookup) {
        uint8_t bytes[ADDR_IPV6_SIZE];
        if (inet_pton(AF_INET, host.c_str(), bytes) == 1) {
            return {CNetAddr{std::span<const uint8_t, ADDR_IPV4_SIZE>{bytes, ADDR_IPV4_SIZE}}};
        }
        if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
            return {CNetAddr{std::span<const uint8_t, ADDR_IPV6_SIZE>{bytes, ADDR_IPV6_SIZE}}};
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_NUMERICHOST makes getaddrinfo refuse names instead of querying for them. AI_ADDRCONFIG
    // limits answers to the address families configured on this machine.
    hints.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;
    addrinfo* res{nullptr};
    int rc{getaddrinfo(host.c_str(), nullptr, &hints, &res)};
    // The second attempt can happen only when lookups are allowed, since the numeric case carries
    // a different flag. A name that truly does not exist therefore costs two queries.
    if (rc != 0 && hints.ai_flags == AI_ADDRCONFIG) {
        // A machine with only loopback configured answers nothing under AI_ADDRCONFIG.
        hints.ai_flags = 0;
        rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    }
    if (rc != 0) return {};
    // Takes ownership of the list only after success, because res is not a list to free when
    // getaddrinfo failed. It also frees the list if adding to the vector below throws.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> answers{res, &freeaddrinfo};

    std::vector<CNetAddr> out;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in));
            const auto* sin{reinterpret_cast<const sockaddr_in*>(ai->ai_addr)};
            out.emplace_back(std::span<const uint8_t, ADDR_IPV4_SIZE>{reinterpret_cast<const uint8_t*>(&sin->sin_addr), ADDR_IPV4_SIZE});
        } else if (ai->ai_family == AF_INET6) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in6));
            const auto* sin6{reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)};
            // The scope id is kept for link-local addresses, which are ambiguous without their
            // interface. IPv4-mapped answers turn into IPv4 in this constructor.
            out.emplace_back(std::span<const uint8_t, ADDR_IPV6_SIZE>{reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), ADDR_IPV6_SIZE},
                             sin6->sin6_scope_id);
        }
    }
    return out;
}

// Onion and I2P names are decoded here and never reach the lookup function, so they work even with
// allow_lookup false. A maximum of 0 means no limit.
std::vector<CNetAddr> LookupAddresses(const std::string& host, unsigned maximum, bool allow_lookup,
                                      const NameLookupFunction& lookup)
{
    if (HasNul(host)) return {};
    if (CNetAddr special; special.SetFromSpecialName(host)) return {special};
    std::vector<CNetAddr> out;
    for (const CNetAddr& addr : lookup(host, allow_lookup)) {
        // The limit counts the addresses kept, not the answers seen: with maximum 1 and an
        // internal address first, the second answer is still returned.
        if (maximum != 0 && out.size() >= maximum) break;
        // An IPv6 answer inside the internal prefix would become an internal address.
        if (!addr.IsInternalAddr()) out.push_back(addr);
    }
    return out;
}

std::vector<CNetAddr> ResolveHosts(const std::string& text, unsigned maximum, bool allow_lookup,
                                   const NameLookupFunction& lookup)
{
    if (text.empty() || HasNul(text)) return {};
    std::string host{text};
    // Brackets come off only as a pair, so "[::1]" becomes "::1" while "[::1" stays as it is and
    // is looked up in that form.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return LookupAddresses(host, maximum, allow_lookup, lookup);
}

std::optional<CNetAddr> ResolveHost(const std::string& text, bool allow_lookup, const NameLookupFunction& lookup)
{
    const auto addrs{ResolveHosts(text, 1, allow_lookup, lookup)};
    if (addrs.empty()) return std::nullopt;
    return addrs.front();
}

// Every address found gets the same port, the one in the text or else default_port. Duplicates
// from the lookup are kept, in the order of the answers.
std::vector<CService> ResolveServices(const std::string& text, uint16_t default_port, bool allow_lookup,
                                      unsigned maximum, const NameLookupFunction& lookup)
{
    if (text.empty() || HasNul(text)) return {};
    uint16_t port{default_port};
    std::string host;
    SplitHostAndPort(text, port, host); // a bad port leaves the whole text as host
    std::vector<CService> out;
    for (const CNetAddr& addr : LookupAddresses(host, maximum, allow_lookup, lookup)) out.emplace_back(addr, port);
    return out;
}

std::optional<CService> ResolveService(const std::string& text, uint16_t default_port, bool allow_lookup,
                                       const NameLookupFunction& lookup)
{
    const auto services{ResolveServices(text, default_port, allow_lookup, 1, lookup)};
    if (services.empty()) return std::nullopt;
    return services.front();
}

// Never queries DNS. Text that does not parse gives the default service, the unspecified address
// :: with port 0, so callers must test the result for validity.
CService ParseNumericService(const std::string& text, uint16_t default_port, const NameLookupFunction& lookup)
{
    if (HasNul(text)) return {};
    return ResolveService(text, default_port, /*allow_lookup=*/false, lookup).value_or(CService{});
}

// Accepts "address", "address/prefix" and "address/mask", and returns the invalid subnet for
// anything else. No step uses DNS, so a host name is rejected.
CSubNet ParseSubNet(const std::string& text)
{
    if (HasNul(text)) return {};
    const size_t slash{text.rfind('/')};
    // Without a slash, rfind gives npos and substr(0, npos) is the whole text. For "/24" the
    // address part is empty, which ResolveHost refuses.
    const auto resolved{ResolveHost(text.substr(0, slash), /*allow_lookup=*/false, g_name_lookup)};
    if (!resolved) return {};
    // Has to come before the subnet is built: CSubNet compares addresses together with their
    // network, so an entry left as IPv6 would not match a peer held as CJDNS.
    const CNetAddr addr{MapIPv6FcToCJDNS(CService{*resolved, 0})};
    if (slash == std::string::npos) return CSubNet{addr};

    const std::string suffix{text.substr(slash + 1)};
    const bool all_digits{!suffix.empty() && suffix.find_first_not_of("0123456789") == std::string::npos};
    // For "024" first is 1 and "24" is parsed. For "000" no other digit is found, so the minimum
    // picks the last position, 2, and "0" remains. "256" does not fit a uint8_t and gives the
    // invalid subnet.
    if (all_digits) {
        // Leading zeros are allowed, so strip them before the range check.
        const size_t first{std::min(suffix.find_first_not_of('0'), suffix.size() - 1)};
        const auto n{ParseIntegerExact<uint8_t>(std::string_view{suffix}.substr(first))};
        return n ? CSubNet{addr, *n} : CSubNet{};
    }
    const auto mask{ResolveHost(suffix, /*allow_lookup=*/false, g_name_lookup)};
    return mask ? CSubNet{addr, *mask} : CSubNet{};
}

// The fc00::/8 bytes alone are ambiguous between private IPv6 and CJDNS, so the reachable set
// decides. The result depends on when this is called: NET_CJDNS must be settled before addresses
// are parsed.
CService MapIPv6FcToCJDNS(const CService& service)
{
    CService out{service};
    if (out.IsIPv6() && out.Bytes()[0] == 0xFC && g_reachable_networks.Contains(NET_CJDNS)) out.MarkAsCJDNS();
    return out;
}

// NetworkFromName compares against these strings, so changing one also changes what is accepted as
// input.
std::string NetworkToName(Network net)
{
    switch (net) {
    case NET_UNROUTABLE: return "not_publicly_routable";
    case NET_IPV4: return "ipv4";
    case NET_IPV6: return "ipv6";
    case NET_ONION: return "onion";
    case NET_I2P: return "i2p";
    case NET_CJDNS: return "cjdns";
    case NET_INTERNAL: return "internal";
    case NET_MAX: break;
    }
    // A string literal is never null, so its negation is false and the assertion fires. NET_MAX
    // and values outside the enumeration end here.
    Assert(!"no name for this network");
    return {};
}

std::vector<std::string> ListNetworkNames(bool include_unroutable)
{
    std::vector<std::string> names;
    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) names.push_back(NetworkToName(net));
    if (include_unroutable) names.push_back(NetworkToName(NET_UNROUTABLE));
    return names;
}

// Case is ignored. NET_UNROUTABLE doubles as the failure result, and "internal" and
// "not_publicly_routable" also give it, because only the five networks in the loop are matched.
Network NetworkFromName(std::string_view text)
{
    const std::string lower{ToLowerAscii(text)};
    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) {
        if (lower == NetworkToName(net)) return net;
    }
    return NET_UNROUTABLE;
}

bool IsAvoidedPort(uint16_t port)
{
    // Must stay in ascending order, or the binary search misses entries. The assertion below it
    // checks only the count, so a new port needs both its sorted place and a new total.
    static constexpr uint16_t AVOIDED[]{
        1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,    37,   42,   43,   53,
        69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,   115,  117,  119,  123,
        135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,   526,  530,  531,  532,
        540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719,  1720, 1723, 2049, 3306,
        3389, 3659, 4045, 5060, 5061, 5432, 5900, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080, 27017,
    };
    static_assert(std::size(AVOIDED) == 85);
    return std::ranges::binary_search(AVOIDED, port);
}

// ---- Reachable networks ----

namespace {
std::set<Network> AllNetworks()
{
    return {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL};
}
} // namespace

ReachableNetworkSet::ReachableNetworkSet() : m_reachable{AllNetworks()} {}

void ReachableNetworkSet::Add(Network net)
{
    std::lock_guard lock{m_mutex};
    m_reachable.insert(net);
}

void ReachableNetworkSet::Remove(Network net)
{
    std::lock_guard lock{m_mutex};
    m_reachable.erase(net);
}

void ReachableNetworkSet::RemoveAll()
{
    std::lock_guard lock{m_mutex};
    m_reachable.clear();
}

bool ReachableNetworkSet::Contains(Network net) const
{
    std::lock_guard lock{m_mutex};
    return m_reachable.count(net) > 0;
}

// Takes no lock itself; the overload it calls does. The mutex is not recursive, so locking here as
// well would deadlock.
bool ReachableNetworkSet::Contains(const CNetAddr& addr) const { return Contains(addr.RoutableNetwork()); }

void ReachableNetworkSet::Reset()
{
    std::lock_guard lock{m_mutex};
    m_reachable = AllNetworks();
}

// ---- Proxy table ----

namespace {
std::mutex g_proxy_lock;
// Indexed by Network value, with an invalid Proxy marking a network that has none.
std::array<Proxy, NET_MAX> g_proxy_table; // guarded by g_proxy_lock
Proxy g_host_name_proxy;                  // guarded by g_proxy_lock
} // namespace

// An invalid proxy is refused and the earlier entry stays, so this cannot be used to remove one;
// ClearAllProxies does that for all entries together.
bool SetProxyForNetwork(Network net, const Proxy& proxy)
{
    Assert(net >= 0 && net < NET_MAX);
    if (!proxy.IsValid()) return false;
    std::lock_guard lock{g_proxy_lock};
    g_proxy_table[net] = proxy;
    return true;
}

// Copies the entry out under the lock, so the caller can go on using it while another thread
// changes the table. On false, proxy is left untouched.
bool LookupProxyForNetwork(Network net, Proxy& proxy)
{
    Assert(net >= 0 && net < NET_MAX);
    std::lock_guard lock{g_proxy_lock};
    if (!g_proxy_table[net].IsValid()) return false;
    proxy = g_proxy_table[net];
    return true;
}

bool SetHostNameProxy(const Proxy& proxy)
{
    if (!proxy.IsValid()) return false;
    std::lock_guard lock{g_proxy_lock};
    g_host_name_proxy = proxy;
    return true;
}

bool GetHostNameProxy(Proxy& proxy)
{
    std::lock_guard lock{g_proxy_lock};
    if (!g_host_name_proxy.IsValid()) return false;
    proxy = g_host_name_proxy;
    return true;
}

bool HasHostNameProxy()
{
    std::lock_guard lock{g_proxy_lock};
    return g_host_name_proxy.IsValid();
}

// Compares addresses without ports, so any service on the proxy's host matches. The host name
// proxy is not consulted, only the per-network table.
bool IsProxyAddress(const CNetAddr& addr)
{
    std::lock_guard lock{g_proxy_lock};
    return std::ranges::any_of(g_proxy_table, [&](const Proxy& p) { return p.IsValid() && CNetAddr{p.m_endpoint} == addr; });
}

void ClearAllProxies()
{
    std::lock_guard lock{g_proxy_lock};
    g_proxy_table.fill(Proxy{});
    g_host_name_proxy = Proxy{};
}

// Each call gives a fresh pair. Tor by default keeps streams with different SOCKS credentials on
// separate circuits, so connections made with these do not share one.
ProxyCredentials IsolationCredentials::Next()
{
    // Drawn once per process, and initialised safely even if several threads arrive together. It
    // keeps the counter values of two runs from producing the same credentials.
    static const std::string prefix{[] {
        std::array<unsigned char, 8> bytes;
        RandomBytes(bytes);
        return BytesToHex(std::span<const uint8_t>{bytes}) + "-";
    }()};
    const std::string text{tfm::format("%s%i", prefix, m_counter.fetch_add(1))};
    return {text, text};
}

// ---- Sockets and connects ----

std::unique_ptr<Sock> CreateSockOS(int family, int type, int protocol)
{
    // SocketFamily gives AF_UNSPEC for networks that cannot be dialled, such as onion, so a direct
    // connect to one ends here.
    if (family == AF_UNSPEC) return nullptr;
    // Close-on-exec: a program that another library starts (the graphical
    // program's browser) would otherwise keep the port or the peer.
    const SOCKET handle{socket(family, type | SOCK_CLOEXEC, protocol)};
    if (handle == INVALID_SOCKET) return nullptr;
    auto sock{std::make_unique<Sock>(handle)};
    // Other families are returned as created, still blocking and without the select check, so the
    // caller has to set them up.
    if (family != AF_UNIX && family != AF_INET && family != AF_INET6) return sock;
    if (!sock->CanSelect()) {
        LogInfo("Cannot create connection: non-selectable socket created (fd >= FD_SETSIZE ?)\n");
        return nullptr;
    }
    if (!sock->MakeNonBlocking()) {
        LogInfo("Error setting socket to non-blocking: %s\n", SocketErrorText(errno));
        return nullptr;
    }
    if (protocol == IPPROTO_TCP) {
        const int on{1};
        if (sock->SetOption(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
            LogDebug(QDLog::NET, "Unable to set TCP_NODELAY on a newly created socket, continuing anyway\n");
        }
    }
    return sock;
}

namespace {
// Failures of connections the user asked for are worth a line in every log.
void LogConnectFailure(bool manual, const std::string& text)
{
    if (manual) {
        LogInfo("%s\n", text);
    } else {
        LogDebug(QDLog::NET, "%s\n", text);
    }
}

// Used both for a pending connect and for a read with no data yet: each means wait and look again,
// not failure.
bool ConnectInProgress(int err) { return err == EINPROGRESS || err == EWOULDBLOCK || err == EAGAIN || err == EINVAL; }
} // namespace

bool ConnectToSocket(const Sock& sock, const sockaddr* addr, socklen_t len, const std::string& dest_text, bool manual)
{
    if (sock.ConnectTo(addr, len) == 0) return true;
    // Saved at once, because any later library call may overwrite errno.
    const int err{errno};
    if (ConnectInProgress(err)) {
        Sock::Event ready{0};
        if (!sock.WaitFor(std::chrono::milliseconds{g_connect_timeout_ms}, Sock::EV_RECV | Sock::EV_SEND, &ready)) {
            LogInfo("wait for connect to %s failed: %s\n", dest_text, SocketErrorText(errno));
            return false;
        }
        // A successful wait with no event set means the time ran out.
        if (ready == 0) {
            LogDebug(QDLog::NET, "connection attempt to %s timed out\n", dest_text);
            return false;
        }
        // Readiness shows only that the attempt has ended, not that it succeeded: a refused
        // connection also wakes the wait. SO_ERROR holds the real outcome, 0 for connected.
        int pending{0};
        socklen_t pending_len{sizeof(pending)};
        if (sock.GetOption(SOL_SOCKET, SO_ERROR, &pending, &pending_len) != 0) {
            LogInfo("getsockopt() for %s failed: %s\n", dest_text, SocketErrorText(errno));
            return false;
        }
        if (pending != 0) {
            LogConnectFailure(manual, tfm::format("connect() to %s failed after wait: %s", dest_text, SocketErrorText(pending)));
            return false;
        }
        return true;
    }
    if (err == EISCONN) return true;
    LogConnectFailure(manual, tfm::format("connect() to %s failed: %s", dest_text, SocketErrorText(err)));
    return false;
}

std::unique_ptr<Sock> ConnectDirectly(const CService& destination, bool manual)
{
    auto sock{g_socket_factory(destination.SocketFamily(), SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) {
        LogError("Cannot create a socket for connecting to %s\n", destination.FormatAddrPort());
        return nullptr;
    }
    sockaddr_storage storage{};
    // Passed in as the buffer's capacity and set by ToSockAddr to the size used, 16 for IPv4 or 28
    // for IPv6, which is the length connect needs.
    size_t len{sizeof(storage)};
    if (!destination.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), len)) {
        LogInfo("Cannot get sockaddr for %s: unsupported network\n", destination.FormatAddrPort());
        return nullptr;
    }
    if (!ConnectToSocket(*sock, reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(len),
                         destination.FormatAddrPort(), manual)) {
        return nullptr;
    }
    return sock;
}

CService GetBindAddress(const Sock& sock)
{
    CService out;
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    if (sock.LocalName(reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
        LogWarning("getsockname failed\n");
        return out;
    }
    // The result can be ignored because a refused address leaves out unchanged, so the caller gets
    // the same default service as when getsockname fails.
    out.FromSockAddr(reinterpret_cast<const sockaddr*>(&storage), len);
    return out;
}

std::unique_ptr<Sock> Proxy::OpenSocket() const
{
    if (!IsValid()) return nullptr;
    // The manual flag puts a proxy that cannot be reached in every log, even when the peer
    // connection behind it was automatic.
    return ConnectDirectly(m_endpoint, /*manual=*/true);
}

// Sets proxy_failed only when the proxy itself could not be reached and never clears it, so
// callers must start it at false. A failed handshake returns null with the flag untouched.
std::unique_ptr<Sock> ConnectViaProxy(const Proxy& proxy, const std::string& host, uint16_t port, bool& proxy_failed)
{
    auto sock{proxy.OpenSocket()};
    if (!sock) {
        proxy_failed = true;
        return nullptr;
    }
    // Shared by all proxies and calls, so no two connections of this process receive the same
    // counter value.
    static IsolationCredentials isolation;
    const std::optional<ProxyCredentials> credentials{proxy.m_stream_isolation ? std::optional{isolation.Next()} : std::nullopt};
    if (!Socks5(host, port, credentials, *sock)) return nullptr;
    return sock;
}

// ---- SOCKS5 ----

RecvOutcome RecvWithDeadline(std::span<uint8_t> data, std::chrono::milliseconds timeout, const Sock& sock)
{
    const SteadyTimePoint deadline{SteadyNow() + timeout};
    size_t got{0};
    // The condition keeps the requested size above zero, so a Recv result of 0 can only mean the
    // peer closed. An empty span skips the loop and gives Ok without touching the socket.
    for (SteadyTimePoint now{SteadyNow()}; got < data.size() && now < deadline; now = SteadyNow()) {
        const ssize_t n{sock.Recv(data.data() + got, data.size() - got, 0)};
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            return RecvOutcome::PeerClosed;
        } else {
            const int err{errno};
            if (!ConnectInProgress(err) && err != EINTR) return RecvOutcome::NetworkError;
            const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)};
            // Waits in slices of at most MAX_IO_WAIT_MS, so that the interrupt below is noticed
            // long before a distant deadline.
            if (!sock.WaitFor(std::min(left, MAX_IO_WAIT_MS), Sock::EV_RECV)) return RecvOutcome::NetworkError;
        }
        if (g_proxy_interrupt) return RecvOutcome::Interrupted;
    }
    return got == data.size() ? RecvOutcome::Ok : RecvOutcome::TimedOut;
}

// Codes 0x01 to 0x08 are those of the SOCKS5 standard and 0xF0 to 0xF7 are Tor's extensions.
// Others keep their number, so 0x42 reads "unknown (0x42)".
std::string Socks5ReplyText(uint8_t code)
{
    switch (code) {
    case 0x01: return "general failure";
    case 0x02: return "connection not allowed";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "protocol error";
    case 0x08: return "address type not supported";
    case 0xF0: return "onion service descriptor can not be found";
    case 0xF1: return "onion service descriptor is invalid";
    case 0xF2: return "onion service introduction failed";
    case 0xF3: return "onion service rendezvous failed";
    case 0xF4: return "onion service missing client authorization";
    case 0xF5: return "onion service wrong client authorization";
    case 0xF6: return "onion service invalid address";
    case 0xF7: return "onion service introduction timed out";
    }
    return tfm::format("unknown (0x%02x)", code);
}

namespace {
constexpr uint8_t SOCKS_VERSION{0x05};
constexpr uint8_t METHOD_NONE{0x00};
constexpr uint8_t METHOD_USER_PASS{0x02};
constexpr uint8_t USER_PASS_VERSION{0x01};
constexpr uint8_t CMD_CONNECT{0x01};
constexpr uint8_t ATYP_IPV4{0x01};
constexpr uint8_t ATYP_DOMAIN{0x03};
constexpr uint8_t ATYP_IPV6{0x04};

std::chrono::milliseconds Socks5Timeout() { return std::chrono::milliseconds{g_socks5_timeout_ms}; }

void SendBytes(const Sock& sock, const std::vector<uint8_t>& bytes)
{
    sock.SendAll(std::span<const unsigned char>{bytes}, Socks5Timeout(), g_proxy_interrupt);
}

RecvOutcome Recv(const Sock& sock, std::span<uint8_t> out) { return RecvWithDeadline(out, Socks5Timeout(), sock); }

// Method negotiation and authentication: steps before the connect request.
bool Socks5Greeting(const std::string& host, uint16_t port, const std::optional<ProxyCredentials>& credentials, const Sock& sock)
{
    // The second byte counts the methods that follow. Both are offered when there are credentials,
    // so a proxy without authentication still works and simply ignores them.
    SendBytes(sock, credentials ? std::vector<uint8_t>{SOCKS_VERSION, 0x02, METHOD_NONE, METHOD_USER_PASS}
                                : std::vector<uint8_t>{SOCKS_VERSION, 0x01, METHOD_NONE});
    std::array<uint8_t, 2> reply;
    if (Recv(sock, reply) != RecvOutcome::Ok) {
        LogInfo("Socks5() connect to %s:%d failed: InterruptibleRecv() timeout or other failure\n", host, port);
        return false;
    }
    if (reply[0] != SOCKS_VERSION) {
        LogError("Proxy failed to initialize\n");
        return false;
    }
    if (reply[1] == METHOD_NONE) return true;
    if (reply[1] != METHOD_USER_PASS || !credentials) {
        LogError("Proxy requested wrong authentication method %02x\n", reply[1]);
        return false;
    }
    // Each length travels in one byte: a size of 256 would be sent as 0 and the proxy would
    // misread everything after it.
    if (credentials->username.size() > 255 || credentials->password.size() > 255) {
        LogError("Proxy username or password too long\n");
        return false;
    }
    // The user name "ab" with password "c" goes out as 01 02 61 62 01 63: version, length, name,
    // length, password.
    std::vector<uint8_t> auth{USER_PASS_VERSION, static_cast<uint8_t>(credentials->username.size())};
    auth.insert(auth.end(), credentials->username.begin(), credentials->username.end());
    auth.push_back(static_cast<uint8_t>(credentials->password.size()));
    auth.insert(auth.end(), credentials->password.begin(), credentials->password.end());
    SendBytes(sock, auth);
    LogDebug(QDLog::PROXY, "SOCKS5 sending proxy authentication %s:%s\n", credentials->username, credentials->password);
    std::array<uint8_t, 2> auth_reply;
    if (Recv(sock, auth_reply) != RecvOutcome::Ok) {
        LogError("Error reading proxy authentication response\n");
        return false;
    }
    if (auth_reply[0] != 0x01 || auth_reply[1] != 0x00) {
        LogError("Proxy authentication unsuccessful\n");
        return false;
    }
    return true;
}

// The connect request and its reply, whose bound address is read and dropped.
bool Socks5Connect(const std::string& host, uint16_t port, const Sock& sock)
{
    // The host is always sent as a name, even when it is a numeric address, so resolving is left
    // to the proxy and no DNS query is made here. Its length must fit one byte, which Socks5
    // checks beforehand.
    std::vector<uint8_t> request{SOCKS_VERSION, CMD_CONNECT, 0x00, ATYP_DOMAIN, static_cast<uint8_t>(host.size())};
    request.insert(request.end(), host.begin(), host.end());
    // Most significant byte first: port 9050 is sent as 0x23 0x5A.
    request.push_back(static_cast<uint8_t>(port >> 8));
    request.push_back(static_cast<uint8_t>(port & 0xFF));
    SendBytes(sock, request);

    // Version, reply code, reserved byte and address type. Only the type tells how many bytes
    // follow, so the rest cannot be read in the same step.
    std::array<uint8_t, 4> head;
    const RecvOutcome outcome{Recv(sock, head)};
    if (outcome == RecvOutcome::TimedOut) return false; // a silent remote peer, common on Tor
    if (outcome != RecvOutcome::Ok) {
        LogError("Error while reading proxy response\n");
        return false;
    }
    if (head[0] != SOCKS_VERSION) {
        LogError("Proxy failed to accept request\n");
        return false;
    }
    if (head[1] != 0x00) {
        LogDebug(QDLog::NET, "Socks5() connect to %s:%d failed: %s\n", host, port, Socks5ReplyText(head[1]));
        return false;
    }
    if (head[2] != 0x00) {
        LogError("Error: malformed proxy response\n");
        return false;
    }
    // Large enough for the longest domain form, whose length byte is at most 255.
    std::array<uint8_t, 256> bound;
    RecvOutcome bound_outcome;
    switch (head[3]) {
    case ATYP_IPV4: bound_outcome = Recv(sock, std::span{bound}.first(4)); break;
    case ATYP_IPV6: bound_outcome = Recv(sock, std::span{bound}.first(16)); break;
    case ATYP_DOMAIN: {
        bound_outcome = Recv(sock, std::span{bound}.first(1));
        if (bound_outcome != RecvOutcome::Ok) {
            LogError("Error reading from proxy\n");
            return false;
        }
        // The length is taken from bound[0] before the call overwrites that byte with the name.
        bound_outcome = Recv(sock, std::span{bound}.first(bound[0]));
        break;
    }
    default:
        LogError("Error: malformed proxy response\n");
        return false;
    }
    // The last two bytes are the bound port. They must be consumed even though nobody uses them,
    // or the peer protocol would see them as the start of its own data.
    if (bound_outcome != RecvOutcome::Ok || Recv(sock, std::span{bound}.first(2)) != RecvOutcome::Ok) {
        LogError("Error reading from proxy\n");
        return false;
    }
    return true;
}
} // namespace

// The socket must already be connected to the proxy. After true its next bytes belong to the
// remote host; after false it may be stopped midway through the handshake and cannot be reused.
bool Socks5(const std::string& host, uint16_t port, const std::optional<ProxyCredentials>& credentials, const Sock& sock)
{
    try {
        LogDebug(QDLog::NET, "SOCKS5 connecting %s\n", host);
        if (host.size() > 255) {
            LogError("Hostname too long\n");
            return false;
        }
        if (!Socks5Greeting(host, port, credentials, sock) || !Socks5Connect(host, port, sock)) return false;
        LogDebug(QDLog::NET, "SOCKS5 connected %s\n", host);
        return true;
    } catch (const std::exception& e) {
        LogError("Error during SOCKS5 proxy handshake: %s\n", e.what());
        return false;
    }
}
