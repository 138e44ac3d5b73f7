/*
 * Converts network addresses, address-and-port pairs and subnets between raw bytes, text, socket
 * structures and the legacy and BIP155 wire forms, and classifies them by network and routability.
 * An address is a network tag plus bytes whose length must fit that tag, which SetNetwork checks.
 * IPv6 input first passes a prefix test that gives IPv4-mapped and internal addresses their own
 * tags, so the range checks can go by tag. Routability builds on validity, and grouping and
 * scoring build on routability. IPv4 and IPv6 subnets keep their base address masked, which
 * matching relies on.
 */
#include <netaddress.h>

#include <crypto/sha256.h>
#include <crypto/sha3.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {
// to_chars writes no terminator, so the append stops at the returned end. Ten characters hold the
// largest 32-bit value, 4294967295.
void AppendDecimal(std::string& out, unsigned value)
{
    char digits[10];
    const auto [end, ec]{std::to_chars(digits, digits + sizeof(digits), value)};
    out.append(digits, end);
}
} // namespace

// The last two enumerators are not networks with an address form, so a caller must not ask for
// their size.
size_t AddressSize(Network net)
{
    switch (net) {
    case NET_IPV4: return ADDR_IPV4_SIZE;
    case NET_IPV6: return ADDR_IPV6_SIZE;
    case NET_ONION: return ADDR_TORV3_SIZE;
    case NET_I2P: return ADDR_I2P_SIZE;
    case NET_CJDNS: return ADDR_CJDNS_SIZE;
    case NET_INTERNAL: return ADDR_INTERNAL_SIZE;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(!"no address of this network");
    return 0;
}

CNetAddr::CNetAddr() : m_addr(ADDR_IPV6_SIZE, 0) {}

CNetAddr::CNetAddr(std::span<const uint8_t, ADDR_IPV4_SIZE> ipv4) { SetNetwork(NET_IPV4, ipv4); }

// The result may be tagged IPv4 or internal, depending on the prefix. The scope is set separately
// because SetFromIPv6Bytes does not touch it.
CNetAddr::CNetAddr(std::span<const uint8_t, ADDR_IPV6_SIZE> ipv6, uint32_t scope)
{
    SetFromIPv6Bytes(ipv6);
    m_scope = scope;
}

// Other methods index the bytes by tag without checking the length again, so tag and length must
// agree here. The scope is left as it was; code that reuses an object has to reset it, as
// FromSockAddr does.
void CNetAddr::SetNetwork(Network net, std::span<const uint8_t> bytes)
{
    Assert(bytes.size() == AddressSize(net));
    m_network = net;
    m_addr.assign(bytes.begin(), bytes.end());
}

// The size test keeps std::equal from reading past a short address. The tag is not looked at, so
// the range tests below check for IPv6 themselves.
bool CNetAddr::HasPrefix(std::span<const uint8_t> prefix) const
{
    return m_addr.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), m_addr.begin());
}

void CNetAddr::SetFromIPv6Bytes(std::span<const uint8_t> bytes)
{
    Assert(bytes.size() == ADDR_IPV6_SIZE);
    const auto starts{[&](std::span<const uint8_t> prefix) { return std::equal(prefix.begin(), prefix.end(), bytes.begin()); }};
    if (starts(IPV4_MAPPED_PREFIX)) {
        SetNetwork(NET_IPV4, bytes.subspan(IPV4_MAPPED_PREFIX.size()));
    } else if (starts(ONION_V2_PREFIX)) {
        // Retired onion form: read as the invalid ::, dropped later by validity tests.
        m_network = NET_IPV6;
        m_addr.assign(ADDR_IPV6_SIZE, 0);
    } else if (starts(INTERNAL_NAME_PREFIX)) {
        SetNetwork(NET_INTERNAL, bytes.subspan(INTERNAL_NAME_PREFIX.size()));
    } else {
        SetNetwork(NET_IPV6, bytes);
    }
}

void CNetAddr::AssignFrom(const CNetAddr& other) { SetNetwork(other.m_network, other.Bytes()); }

// Bytes starting with 0xFC mean unique local IPv6 until this call changes the tag; the bytes stay
// the same. The effect is large: IsPubliclyRoutable goes from false to true.
void CNetAddr::MarkAsCJDNS()
{
    if (m_network == NET_IPV6 && m_addr[0] == 0xFC) m_network = NET_CJDNS;
}

// Keeps the first ADDR_INTERNAL_SIZE bytes of the name's SHA-256, so equal names give equal
// addresses but the name cannot be read back. An empty name leaves the object unchanged.
bool CNetAddr::SetInternalName(std::string_view name)
{
    if (name.empty()) return false;
    uint8_t digest[SHA256Hasher::OUTPUT_SIZE];
    SHA256Hasher{}.Write(reinterpret_cast<const unsigned char*>(name.data()), name.size()).Finalize(digest);
    SetNetwork(NET_INTERNAL, std::span{digest, ADDR_INTERNAL_SIZE});
    return true;
}

// Hashes the prefix, the key and the version byte in exactly this order and keeps two bytes.
// Reading and writing onion names both depend on it.
std::array<uint8_t, 2> OnionChecksum(std::span<const uint8_t, ADDR_TORV3_SIZE> key)
{
    static constexpr std::string_view prefix{".onion checksum"};
    static constexpr uint8_t version{3};
    uint8_t digest[SHA3_256Hasher::OUTPUT_SIZE];
    SHA3_256Hasher{}
        .Write({reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size()})
        .Write(key)
        .Write({&version, 1})
        .Finalize(digest);
    return {digest[0], digest[1]};
}

// The layout is 32 key bytes, 2 checksum bytes and the version: 35 bytes are 280 bits, exactly 56
// base32 characters, so no padding arises.
std::string FormatOnion(std::span<const uint8_t, ADDR_TORV3_SIZE> key)
{
    const auto checksum{OnionChecksum(key)};
    std::array<uint8_t, ADDR_TORV3_SIZE + 3> data;
    std::copy(key.begin(), key.end(), data.begin());
    data[32] = checksum[0];
    data[33] = checksum[1];
    data[34] = 3;
    return Base32Encode(data, /*pad=*/false) + ".onion";
}

bool CNetAddr::SetFromSpecialName(std::string_view text)
{
    // A string_view can carry NUL characters; a name with one is refused before either form is
    // tried.
    if (text.find('\0') != std::string_view::npos) return false;
    static constexpr std::string_view onion_suffix{".onion"};
    if (text.size() >= onion_suffix.size() && text.ends_with(onion_suffix)) {
        const auto decoded{Base32Decode(text.substr(0, text.size() - onion_suffix.size()))};
        if (decoded && decoded->size() == ADDR_TORV3_SIZE + 3 && (*decoded)[34] == 3) {
            const std::span<const uint8_t, ADDR_TORV3_SIZE> key{decoded->data(), ADDR_TORV3_SIZE};
            const auto checksum{OnionChecksum(key)};
            // With a wrong checksum the name falls through to the I2P parser, which refuses it for
            // its suffix, so the old address stays in place.
            if ((*decoded)[32] == checksum[0] && (*decoded)[33] == checksum[1]) {
                SetNetwork(NET_ONION, key);
                return true;
            }
        }
    }
    return SetFromI2PName(text);
}

bool CNetAddr::SetFromI2PName(std::string_view text)
{
    static constexpr std::string_view suffix{".b32.i2p"};
    static constexpr size_t b32_len{52};
    if (text.size() != b32_len + suffix.size() || ToLowerAscii(text.substr(b32_len)) != suffix) return false;
    // 52 characters carry 260 bits, enough for the 256-bit hash. The four "=" fill the text up to
    // 56, a multiple of eight as padded base32 requires.
    const auto decoded{Base32Decode(std::string{text.substr(0, b32_len)} + "====")};
    if (!decoded || decoded->size() != ADDR_I2P_SIZE) return false;
    SetNetwork(NET_I2P, *decoded);
    return true;
}

bool CNetAddr::IsValidAddress() const
{
    switch (m_network) {
    case NET_IPV6: {
        static constexpr std::array<uint8_t, 4> documentation{0x20, 0x01, 0x0D, 0xB8};
        return !IsAnyAddress() && !HasPrefix(documentation);
    }
    case NET_CJDNS: return m_addr[0] == 0xFC;
    case NET_INTERNAL: return false;
    case NET_IPV4: {
        const bool broadcast{std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0xFF; })};
        return !IsAnyAddress() && !broadcast;
    }
    default: return true;
    }
}

std::string FormatIPv6(std::span<const uint8_t, ADDR_IPV6_SIZE> bytes, uint32_t scope)
{
    uint16_t groups[8];
    // Each group is read high byte first: 0x20, 0x01 becomes 0x2001.
    for (size_t i = 0; i < 8; ++i) groups[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);

    // The longest run of zero groups; the first of equal runs wins.
    size_t best_start{0}, best_len{0};
    for (size_t i = 0; i < 8;) {
        size_t j{i};
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        // Steps past a whole zero run, or past one non-zero group.
        i = j == i ? i + 1 : j;
    }
    // A single zero group is not shortened, so 1:0:2:3:4:5:6:7 is printed in full.
    if (best_len < 2) best_len = 0;

    std::string out;
    out.reserve(48);
    for (size_t i = 0; i < 8; ++i) {
        if (best_len > 0 && i == best_start) {
            out += "::";
            // The loop's own increment adds the last step. For 2001:db8::1 the run starts at group
            // 2 and is 5 long: i becomes 6, then 7, where the 1 is printed. No extra colon is
            // added, as the text already ends in one.
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += strprintf("%x", groups[i]);
    }
    if (scope != 0) out += strprintf("%%%u", scope);
    return out;
}

std::string CNetAddr::FormatAddr() const
{
    switch (m_network) {
    case NET_IPV4: {
        std::string text;
        for (size_t i = 0; i < ADDR_IPV4_SIZE; ++i) {
            if (i) text += '.';
            AppendDecimal(text, m_addr[i]);
        }
        return text;
    }
    case NET_IPV6: return FormatIPv6(std::span<const uint8_t, ADDR_IPV6_SIZE>{m_addr.data(), ADDR_IPV6_SIZE}, m_scope);
    case NET_CJDNS: return FormatIPv6(std::span<const uint8_t, ADDR_IPV6_SIZE>{m_addr.data(), ADDR_IPV6_SIZE}, 0);
    case NET_ONION: return FormatOnion(std::span<const uint8_t, ADDR_TORV3_SIZE>{m_addr.data(), ADDR_TORV3_SIZE});
    // 32 bytes give 52 characters without padding, the length SetFromI2PName insists on.
    case NET_I2P: return Base32Encode(Bytes(), /*pad=*/false) + ".b32.i2p";
    case NET_INTERNAL: return Base32Encode(Bytes(), /*pad=*/false) + ".internal";
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(!"address of no network");
    return {};
}

// AF_UNSPEC marks the networks that have no socket address form, the same ones for which
// ToSockAddr returns false.
int CNetAddr::SocketFamily() const
{
    switch (m_network) {
    case NET_IPV4: return AF_INET;
    case NET_IPV6:
    case NET_CJDNS: return AF_INET6;
    default: return AF_UNSPEC;
    }
}

bool CNetAddr::CopyIPv4Bytes(std::span<uint8_t, ADDR_IPV4_SIZE> out) const
{
    if (!IsIPv4()) return false;
    Assert(m_addr.size() == ADDR_IPV4_SIZE);
    std::copy(m_addr.begin(), m_addr.end(), out.begin());
    return true;
}

bool CNetAddr::CopyIPv6Bytes(std::span<uint8_t, ADDR_IPV6_SIZE> out) const
{
    if (!IsIPv6() && !IsCJDNS()) return false;
    Assert(m_addr.size() == ADDR_IPV6_SIZE);
    std::copy(m_addr.begin(), m_addr.end(), out.begin());
    return true;
}

// The scope is not compared: fe80::1%1 and fe80::1%2 are equal.
bool operator==(const CNetAddr& a, const CNetAddr& b)
{
    return a.m_network == b.m_network && std::ranges::equal(a.Bytes(), b.Bytes());
}

// Orders by tag, then length, then bytes. The scope is left out as in ==, so ordered containers
// and equality agree on what is the same address.
bool operator<(const CNetAddr& a, const CNetAddr& b)
{
    if (a.m_network != b.m_network) return a.m_network < b.m_network;
    if (a.m_addr.size() != b.m_addr.size()) return a.m_addr.size() < b.m_addr.size();
    return std::ranges::lexicographical_compare(a.Bytes(), b.Bytes());
}

// Classification.

bool CNetAddr::IsAnyAddress() const
{
    return (IsIPv4() || IsIPv6()) && std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; });
}

bool CNetAddr::IsLoopbackAddr() const
{
    if (IsIPv4()) return m_addr[0] == 127 || m_addr[0] == 0;
    static constexpr std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return IsIPv6() && std::ranges::equal(Bytes(), loopback);
}

bool CNetAddr::Is6to4() const { return IsIPv6() && At(0) == 0x20 && At(1) == 0x02; }

bool CNetAddr::IsTeredo() const
{
    static constexpr std::array<uint8_t, 4> prefix{0x20, 0x01, 0, 0};
    return IsIPv6() && HasPrefix(prefix);
}

bool CNetAddr::IsNat64() const
{
    static constexpr std::array<uint8_t, 12> prefix{0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    return IsIPv6() && HasPrefix(prefix);
}

bool CNetAddr::IsIPv4Translated() const
{
    static constexpr std::array<uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
    return IsIPv6() && HasPrefix(prefix);
}

bool CNetAddr::IsTunnelBrokerNet() const
{
    static constexpr std::array<uint8_t, 4> prefix{0x20, 0x01, 0x04, 0x70};
    return IsIPv6() && HasPrefix(prefix);
}

namespace {
// IPv4 ranges that are never publicly routable: private, benchmarking,
// link-local, shared address space and documentation.
bool IsReservedIPv4(const uint8_t* a)
{
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 198 && (a[1] == 18 || a[1] == 19)) || (a[0] == 169 && a[1] == 254) ||
           (a[0] == 100 && a[1] >= 64 && a[1] <= 127) || (a[0] == 192 && a[1] == 0 && a[2] == 2) ||
           (a[0] == 198 && a[1] == 51 && a[2] == 100) || (a[0] == 203 && a[1] == 0 && a[2] == 113);
}

// IPv6 link-local /64, unique local, ORCHID and ORCHIDv2.
bool IsReservedIPv6(const uint8_t* a)
{
    static constexpr uint8_t link_local[8]{0xFE, 0x80, 0, 0, 0, 0, 0, 0};
    const bool orchid_prefix{a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00};
    // Eight bytes are compared, so fe80:0:0:1:: does not count as link-local. For the ORCHID
    // ranges the upper half of the fourth byte decides: 2001:2f:: gives 2 and is reserved,
    // 2001:30:: gives 3 and is not.
    return std::memcmp(a, link_local, 8) == 0 || a[0] == 0xFC || a[0] == 0xFD ||
           (orchid_prefix && ((a[3] >> 4) == 1 || (a[3] >> 4) == 2));
}
} // namespace

// The range tables apply to IPv4 and IPv6 only; a valid onion, I2P or CJDNS address counts as
// routable without one.
bool CNetAddr::IsPubliclyRoutable() const
{
    if (!IsValidAddress() || IsLoopbackAddr() || IsInternalAddr()) return false;
    if (IsIPv4()) return !IsReservedIPv4(m_addr.data());
    if (IsIPv6()) return !IsReservedIPv6(m_addr.data());
    return true;
}

// Reports the tag itself, so a 6to4 address is IPv6 here, whereas NetClass files it under the IPv4
// address it carries.
Network CNetAddr::RoutableNetwork() const
{
    if (IsInternalAddr()) return NET_INTERNAL;
    return IsPubliclyRoutable() ? m_network : NET_UNROUTABLE;
}

bool CNetAddr::HasEmbeddedIPv4() const
{
    return IsPubliclyRoutable() && (IsIPv4() || IsIPv4Translated() || IsNat64() || Is6to4() || IsTeredo());
}

uint32_t CNetAddr::EmbeddedIPv4() const
{
    const auto read_at{[&](size_t i) {
        return uint32_t(At(i)) << 24 | uint32_t(At(i + 1)) << 16 | uint32_t(At(i + 2)) << 8 | uint32_t(At(i + 3));
    }};
    if (IsIPv4()) return read_at(0);
    if (IsNat64() || IsIPv4Translated()) return read_at(12);
    // The IPv4 address follows the two prefix bytes: 2002:102:304:: gives 1.2.3.4.
    if (Is6to4()) return read_at(2);
    // Teredo stores the client address with all bits inverted: final bytes FE FD FC FB give
    // 0x01020304.
    if (IsTeredo()) return ~read_at(12);
    Assert(!"no embedded IPv4 address");
    return 0;
}

Network CNetAddr::NetClass() const
{
    if (IsInternalAddr()) return NET_INTERNAL;
    if (!IsPubliclyRoutable()) return NET_UNROUTABLE;
    if (HasEmbeddedIPv4()) return NET_IPV4;
    return m_network;
}

// RoutableNetwork would report Teredo as plain IPv6, but ReachabilityScore ranks the two
// differently. The result is an int since it may be the extra Teredo value.
int ExtendedNetwork(const CNetAddr& addr)
{
    if (addr.IsTeredo()) return NET_EXT_TEREDO;
    return addr.RoutableNetwork();
}

int CNetAddr::ReachabilityScore(const CNetAddr& partner) const
{
    // The order of the enumerators is the ranking, and a higher value is better, so a new one must
    // go in at its proper rank.
    enum { UNREACHABLE = 0, DEFAULT, TEREDO, IPV6_WEAK, IPV4, IPV6_STRONG, PRIVATE };
    if (!IsPubliclyRoutable() || IsInternalAddr()) return UNREACHABLE;
    const int ours{ExtendedNetwork(*this)};
    // These are IPv6 addresses that reach IPv4 through a translation or tunnel. Towards an IPv6
    // partner they score below a native IPv4 address, while native IPv6 scores above it.
    const bool tunnel{Is6to4() || IsNat64() || IsIPv4Translated()};
    switch (ExtendedNetwork(partner)) {
    case NET_IPV4:
        return ours == NET_IPV4 ? IPV4 : DEFAULT;
    case NET_IPV6:
        if (ours == NET_IPV4) return IPV4;
        if (ours == NET_IPV6) return tunnel ? IPV6_WEAK : IPV6_STRONG;
        return ours == NET_EXT_TEREDO ? TEREDO : DEFAULT;
    case NET_ONION:
        if (ours == NET_IPV4) return IPV4;
        return ours == NET_ONION ? PRIVATE : DEFAULT;
    case NET_I2P:
        return ours == NET_I2P ? PRIVATE : DEFAULT;
    case NET_CJDNS:
        return ours == NET_CJDNS ? PRIVATE : DEFAULT;
    case NET_EXT_TEREDO:
        if (ours == NET_IPV4) return IPV4;
        if (ours == NET_IPV6) return IPV6_WEAK;
        return ours == NET_EXT_TEREDO ? TEREDO : DEFAULT;
    // The partner is unroutable or internal, so its network says nothing useful and our own
    // network alone decides.
    default:
        switch (ours) {
        case NET_IPV4: return IPV4;
        case NET_IPV6: return IPV6_WEAK;
        case NET_ONION: return PRIVATE;
        case NET_EXT_TEREDO: return TEREDO;
        default: return DEFAULT;
        }
    }
}

// Services.

std::string CService::FormatAddrPort() const
{
    // Without the formatting library: the RPC server writes one per request.
    std::string text{IsIPv6() || IsCJDNS() ? "[" + FormatAddr() + "]:" : FormatAddr() + ":"};
    AppendDecimal(text, m_port);
    return text;
}

// On entry length is the room in the buffer, on success the size of the structure written. On
// failure both buffer and length are left untouched.
bool CService::ToSockAddr(sockaddr* out, size_t& length) const
{
    if (IsIPv4()) {
        if (length < sizeof(sockaddr_in)) return false;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(m_port);
        // The bytes are already in network order and are copied as they are; only the port needs
        // swapping.
        std::memcpy(&sin.sin_addr, m_addr.data(), ADDR_IPV4_SIZE);
        // Clears the whole buffer, not just the part the structure fills, so no stale bytes remain
        // behind it.
        std::memset(out, 0, length);
        std::memcpy(out, &sin, sizeof(sin));
        length = sizeof(sin);
        return true;
    }
    if (IsIPv6() || IsCJDNS()) {
        if (length < sizeof(sockaddr_in6)) return false;
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(m_port);
        sin6.sin6_scope_id = m_scope;
        std::memcpy(&sin6.sin6_addr, m_addr.data(), ADDR_IPV6_SIZE);
        std::memset(out, 0, length);
        std::memcpy(out, &sin6, sizeof(sin6));
        length = sizeof(sin6);
        return true;
    }
    return false;
}

// The length must match the family's structure exactly; otherwise nothing is changed and the
// result is false.
bool CService::FromSockAddr(const sockaddr* in, size_t length)
{
    if (in->sa_family == AF_INET && length == sizeof(sockaddr_in)) {
        sockaddr_in sin;
        // Copying into a local structure avoids reading through a pointer of another type or
        // alignment.
        std::memcpy(&sin, in, sizeof(sin));
        SetNetwork(NET_IPV4, std::span{reinterpret_cast<const uint8_t*>(&sin.sin_addr), ADDR_IPV4_SIZE});
        m_scope = 0;
        m_port = ntohs(sin.sin_port);
        return true;
    }
    if (in->sa_family == AF_INET6 && length == sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, in, sizeof(sin6));
        // A mapped address becomes IPv4 here, while one starting with 0xFC stays IPv6 until
        // MarkAsCJDNS is called.
        SetFromIPv6Bytes(std::span{reinterpret_cast<const uint8_t*>(&sin6.sin6_addr), ADDR_IPV6_SIZE});
        m_scope = sin6.sin6_scope_id;
        m_port = ntohs(sin6.sin6_port);
        return true;
    }
    return false;
}

bool operator==(const CService& a, const CService& b)
{
    return static_cast<const CNetAddr&>(a) == static_cast<const CNetAddr&>(b) && a.m_port == b.m_port;
}

bool operator<(const CService& a, const CService& b)
{
    const CNetAddr& na{a};
    const CNetAddr& nb{b};
    if (na < nb) return true;
    if (nb < na) return false;
    return a.m_port < b.m_port;
}

// Subnets.

CSubNet::CSubNet(const CNetAddr& addr)
{
    switch (addr.GetNetwork()) {
    case NET_IPV4:
    case NET_IPV6:
        // Ones over just the 4 or 16 address bytes, so the subnet holds this one address and
        // prints as /32 or /128.
        std::fill_n(netmask.begin(), addr.Bytes().size(), 0xFF);
        valid = true;
        break;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        // No mask is set for these networks, as Contains compares the whole address.
        valid = true;
        break;
    default:
        return; // internal: invalid, default network
    }
    network = addr;
}

// A length beyond the network's width, or another network, returns before valid is set.
CSubNet::CSubNet(const CNetAddr& addr, uint8_t prefix_length)
{
    unsigned n{prefix_length};
    if (!((addr.IsIPv4() && n <= 32) || (addr.IsIPv6() && n <= 128))) return;
    network = addr;
    for (size_t i = 0; i < network.m_addr.size(); ++i) {
        const unsigned bits{std::min(n, 8u)};
        netmask[i] = bits == 0 ? 0 : uint8_t(0xFF << (8 - bits));
        network.m_addr[i] &= netmask[i];
        n -= bits;
    }
    valid = true;
}

CSubNet::CSubNet(const CNetAddr& addr, const CNetAddr& mask)
{
    if (!(addr.IsIPv4() || addr.IsIPv6()) || mask.GetNetwork() != addr.GetNetwork()) return;
    bool in_ones{true};
    for (const uint8_t b : mask.Bytes()) {
        static constexpr std::array<uint8_t, 9> allowed{0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
        if (std::ranges::find(allowed, b) == allowed.end()) return;
        if (!in_ones && b != 0x00) return;
        if (b != 0xFF) in_ones = false;
    }
    network = addr;
    for (size_t i = 0; i < network.m_addr.size(); ++i) {
        netmask[i] = mask.m_addr[i];
        network.m_addr[i] &= netmask[i];
    }
    valid = true;
}

// Tags must match, so an IPv4 address never matches an IPv6 subnet. Invalid addresses match
// nothing, not even a /0.
bool CSubNet::Contains(const CNetAddr& addr) const
{
    if (!valid || !addr.IsValidAddress() || addr.GetNetwork() != network.GetNetwork()) return false;
    switch (network.GetNetwork()) {
    case NET_IPV4:
    case NET_IPV6:
        Assert(addr.m_addr.size() == network.m_addr.size());
        for (size_t i = 0; i < addr.m_addr.size(); ++i) {
            // The base was masked when the subnet was built, so only the tested address needs
            // masking.
            if ((addr.m_addr[i] & netmask[i]) != network.m_addr[i]) return false;
        }
        return true;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        return addr == network;
    default:
        return false;
    }
}

std::string CSubNet::FormatSubnet() const
{
    std::string out{network.FormatAddr()};
    if (network.IsIPv4() || network.IsIPv6()) {
        unsigned prefix{0};
        for (size_t i = 0; i < network.m_addr.size() && netmask[i] != 0x00; ++i) {
            // Adds up the leading ones of each byte: FF FF F0 00 gives 8 + 8 + 4 = 20. The
            // constructors admit only unbroken masks, so this is the whole prefix.
            prefix += unsigned(std::countl_one(netmask[i]));
        }
        out += strprintf("/%u", prefix);
    }
    return out;
}

bool operator<(const CSubNet& a, const CSubNet& b)
{
    if (a.network < b.network) return true;
    if (b.network < a.network) return false;
    return a.netmask < b.netmask;
}

std::array<uint8_t, ADDR_IPV6_SIZE> CNetAddr::ToV1Array() const
{
    std::array<uint8_t, ADDR_IPV6_SIZE> out{};
    switch (m_network) {
    case NET_IPV4:
        std::copy(IPV4_MAPPED_PREFIX.begin(), IPV4_MAPPED_PREFIX.end(), out.begin());
        std::copy(m_addr.begin(), m_addr.end(), out.begin() + IPV4_MAPPED_PREFIX.size());
        return out;
    case NET_IPV6:
        std::copy(m_addr.begin(), m_addr.end(), out.begin());
        return out;
    case NET_INTERNAL:
        std::copy(INTERNAL_NAME_PREFIX.begin(), INTERNAL_NAME_PREFIX.end(), out.begin());
        std::copy(m_addr.begin(), m_addr.end(), out.begin() + INTERNAL_NAME_PREFIX.size());
        return out;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        // No legacy form: these read back as the invalid ::.
        return out;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(!"no legacy form of this network");
    return out;
}

bool CNetAddr::FitsAddrV1() const { return IsIPv4() || IsIPv6() || IsInternalAddr(); }

// Onion, I2P and CJDNS addresses would all collapse to the same zeros in the legacy form, so their
// own bytes are returned instead.
std::vector<uint8_t> CNetAddr::AddrBytes() const
{
    if (FitsAddrV1()) {
        const auto v1{ToV1Array()};
        return {v1.begin(), v1.end()};
    }
    return {m_addr.begin(), m_addr.end()};
}

std::vector<uint8_t> CService::BucketKey() const
{
    std::vector<uint8_t> key{AddrBytes()};
    // The port goes in high byte first: 8333 is 0x208D and adds 0x20, then 0x8D. A different order
    // would change every key.
    key.push_back(static_cast<uint8_t>(m_port >> 8));
    key.push_back(static_cast<uint8_t>(m_port & 0xFF));
    return key;
}

namespace {
struct Bip155Network {
    uint8_t id;
    Network net;
    size_t size;
    const char* name;
};
// Id 3 (the retired onion form) is absent on purpose: it reads as unrecognised.
constexpr Bip155Network BIP155_NETWORKS[]{
    {1, NET_IPV4, ADDR_IPV4_SIZE, "IPv4"},   {2, NET_IPV6, ADDR_IPV6_SIZE, "IPv6"},
    {4, NET_ONION, ADDR_TORV3_SIZE, "TORv3"}, {5, NET_I2P, ADDR_I2P_SIZE, "I2P"},
    {6, NET_CJDNS, ADDR_CJDNS_SIZE, "CJDNS"},
};
} // namespace

uint8_t CNetAddr::BIP155NetworkId() const
{
    for (const auto& entry : BIP155_NETWORKS) {
        if (entry.net == m_network) return entry.id;
    }
    Assert(!"no BIP155 id for this network");
    return 0;
}

// An unknown id returns false so that the caller can skip the entry, while a known id with a wrong
// length throws.
bool CNetAddr::ReadBip155Address(uint8_t id, uint64_t length)
{
    for (const auto& entry : BIP155_NETWORKS) {
        if (entry.id != id) continue;
        if (length != entry.size) {
            throw AddrFormatError(
                tfm::format("BIP155 %s address with length %u (should be %u)", entry.name, length, entry.size));
        }
        // Sets only the tag. The old bytes stay until SetBip155Bytes is called, so the object must
        // not be used in between.
        m_network = entry.net;
        return true;
    }
    return false;
}

// Relies on the tag and the length check of ReadBip155Address, since the bytes are stored without
// checking their size again.
void CNetAddr::SetBip155Bytes(std::span<const uint8_t> bytes)
{
    m_addr.assign(bytes.begin(), bytes.end());
    if (m_network != NET_IPV6) return;
    // Internal addresses have no BIP155 id of their own, so one that arrives inside IPv6 gets its
    // tag back here.
    if (HasPrefix(INTERNAL_NAME_PREFIX)) {
        SetNetwork(NET_INTERNAL, bytes.subspan(INTERNAL_NAME_PREFIX.size()));
    } else if (HasPrefix(IPV4_MAPPED_PREFIX) || HasPrefix(ONION_V2_PREFIX)) {
        // IPv4 and retired onion addresses must not hide inside IPv6 here.
        m_addr.assign(ADDR_IPV6_SIZE, 0);
    }
}
