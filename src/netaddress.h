#ifndef QUENDAL_NETADDRESS_H
#define QUENDAL_NETADDRESS_H

// Network addresses of the peer-to-peer layer: plain values, copyable, with
// no locks. Concurrent reads of one object are safe; writers need the lock of
// whatever structure holds the object.

#include <prevector.h>
#include <serialize.h>
#include <tinyformat/tinyformat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

/** The kind of network an address belongs to; stored as a 32-bit value.
 *  An address always holds one of NET_IPV4 … NET_INTERNAL. */
enum Network : uint32_t {
    NET_UNROUTABLE = 0, // a classification result only
    NET_IPV4 = 1,
    NET_IPV6 = 2,
    NET_ONION = 3,
    NET_I2P = 4,
    NET_CJDNS = 5,
    NET_INTERNAL = 6,
    NET_MAX = 7, // bound of per-network tables
};

inline constexpr size_t ADDR_IPV4_SIZE = 4;
inline constexpr size_t ADDR_IPV6_SIZE = 16;
inline constexpr size_t ADDR_TORV3_SIZE = 32;
inline constexpr size_t ADDR_I2P_SIZE = 32;
inline constexpr size_t ADDR_CJDNS_SIZE = 16;
inline constexpr size_t ADDR_INTERNAL_SIZE = 10;

// Prefixes inside the legacy 16-byte form.
inline constexpr std::array<uint8_t, 12> IPV4_MAPPED_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
inline constexpr std::array<uint8_t, 6> ONION_V2_PREFIX{0xFD, 0x87, 0xD8, 0x7E, 0xEB, 0x43};
inline constexpr std::array<uint8_t, 6> INTERNAL_NAME_PREFIX{0xFD, 0x6B, 0x88, 0xC0, 0x87, 0x24};

/** Extended network of the reachability score: a Teredo address. */
inline constexpr int NET_EXT_TEREDO = NET_MAX;

/** The longest address a BIP155 record may carry. */
inline constexpr size_t MAX_BIP155_ADDR_SIZE = 512;

/** Which byte form addresses are written in: the legacy 16-byte form or BIP155. */
enum class AddrEncoding { V1, V2 };

/** A stream failure whose text carries numbers: the caller drops the record or
 *  the whole message or file, as for every other stream failure. */
class AddrFormatError final : public std::ios_base::failure
{
    std::string m_message;

public:
    explicit AddrFormatError(std::string message)
        : std::ios_base::failure(message), m_message{std::move(message)} {}
    const char* what() const noexcept override { return m_message.c_str(); }
};

// Ports travel most significant byte first.
template <typename Stream>
void WriteBE16(Stream& s, uint16_t v)
{
    const std::byte b[2]{std::byte(v >> 8), std::byte(v & 0xFF)};
    s.write(b);
}
template <typename Stream>
uint16_t ReadBE16(Stream& s)
{
    std::byte b[2];
    s.read(b);
    return static_cast<uint16_t>((std::to_integer<uint16_t>(b[0]) << 8) | std::to_integer<uint16_t>(b[1]));
}

/** The address size of a network; an assertion for NET_UNROUTABLE and NET_MAX. */
size_t AddressSize(Network net);

/** One address of any supported network. The default is the unspecified
 *  IPv6 address ::, which is not valid. */
class CNetAddr
{
public:
    CNetAddr();
    explicit CNetAddr(std::span<const uint8_t, ADDR_IPV4_SIZE> ipv4);
    /** The legacy 16-byte form (IPv4-mapped bytes give IPv4), with a scope. */
    explicit CNetAddr(std::span<const uint8_t, ADDR_IPV6_SIZE> ipv6, uint32_t scope = 0);

    /** Takes the legacy 16-byte form apart; any other length is an assertion.
     *  The scope is not touched. */
    void SetFromIPv6Bytes(std::span<const uint8_t> bytes);
    /** A version-3 onion name or an I2P ".b32.i2p" name; false leaves the
     *  address unchanged. */
    bool SetFromSpecialName(std::string_view text);
    /** NET_INTERNAL of the first 10 bytes of SHA-256(name); false for "". */
    bool SetInternalName(std::string_view name);
    /** Copies network and bytes (not the scope) of other. */
    void AssignFrom(const CNetAddr& other);

    Network GetNetwork() const { return m_network; }
    std::span<const uint8_t> Bytes() const { return {m_addr.data(), m_addr.size()}; }
    uint32_t Scope() const { return m_scope; }
    bool IsIPv4() const { return m_network == NET_IPV4; }
    bool IsIPv6() const { return m_network == NET_IPV6; }
    bool IsTor() const { return m_network == NET_ONION; }
    bool IsI2P() const { return m_network == NET_I2P; }
    bool IsCJDNS() const { return m_network == NET_CJDNS; }
    /** Turns an IPv6 address of fc00::/8 into the CJDNS address of the same bytes. */
    void MarkAsCJDNS();

    /** False for ::, 2001:db8::/32, 0.0.0.0, 255.255.255.255, CJDNS bytes
     *  not starting 0xFC and every internal address. */
    bool IsValidAddress() const;

    // Classification of the address ranges; each is false for other networks.
    bool IsAnyAddress() const;
    bool IsLoopbackAddr() const;
    bool IsInternalAddr() const { return m_network == NET_INTERNAL; }
    bool Is6to4() const;
    bool IsTeredo() const;
    bool IsNat64() const;
    bool IsIPv4Translated() const;
    bool IsTunnelBrokerNet() const;
    /** Valid and in none of the private, reserved or local ranges. */
    bool IsPubliclyRoutable() const;
    /** NET_INTERNAL, the own network when publicly routable, else NET_UNROUTABLE. */
    Network RoutableNetwork() const;
    bool HasEmbeddedIPv4() const;
    /** The carried IPv4 address, most significant byte first; an assertion
     *  unless HasEmbeddedIPv4. */
    uint32_t EmbeddedIPv4() const;
    /** The network an address is grouped with: tunnels count as IPv4. */
    Network NetClass() const;
    /** 0 … 6: how well a peer at partner reaches us at this address. */
    int ReachabilityScore(const CNetAddr& partner) const;

    /** Dotted IPv4, RFC 5952 IPv6 (with "%scope"), onion, I2P or internal names. */
    std::string FormatAddr() const;
    /** AF_INET, AF_INET6 or AF_UNSPEC for networks that cannot be dialled. */
    int SocketFamily() const;
    bool CopyIPv4Bytes(std::span<uint8_t, ADDR_IPV4_SIZE> out) const;
    bool CopyIPv6Bytes(std::span<uint8_t, ADDR_IPV6_SIZE> out) const;

    /** The legacy 16-byte form; 16 zero bytes for onion, I2P and CJDNS, which
     *  have none. */
    std::array<uint8_t, ADDR_IPV6_SIZE> ToV1Array() const;
    /** Whether the address has a legacy form (IPv4, IPv6, internal). */
    bool FitsAddrV1() const;
    /** The bytes an address is hashed or looked up by: the legacy form where
     *  there is one, else the address bytes themselves. */
    std::vector<uint8_t> AddrBytes() const;
    /** BIP155 network id 1, 2, 4, 5 or 6; an assertion for other networks. */
    uint8_t BIP155NetworkId() const;

    // Either encoding, chosen by the CAddress::SerParams of the stream.
    template <typename Stream>
    void Serialize(Stream& s) const;
    template <typename Stream>
    void Unserialize(Stream& s);

    friend bool operator==(const CNetAddr& a, const CNetAddr& b);
    friend bool operator<(const CNetAddr& a, const CNetAddr& b);

protected:
    /** Sets the network for a recognised BIP155 id whose length is right;
     *  throws for a recognised id with another length; false for any other id. */
    bool ReadBip155Address(uint8_t id, uint64_t length);
    /** The address bytes of a recognised BIP155 record, read after
     *  ReadBip155Address set the network. */
    void SetBip155Bytes(std::span<const uint8_t> bytes);

    friend class CSubNet;

    void SetNetwork(Network net, std::span<const uint8_t> bytes);
    bool SetFromI2PName(std::string_view text);
    uint8_t At(size_t i) const { return m_addr[i]; }
    bool HasPrefix(std::span<const uint8_t> prefix) const;

    prevector<ADDR_IPV6_SIZE, uint8_t> m_addr;
    Network m_network{NET_IPV6};
    uint32_t m_scope{0};
};

/** An address with a TCP port (host order). */
class CService : public CNetAddr
{
public:
    CService() = default;
    CService(const CNetAddr& addr, uint16_t port) : CNetAddr(addr), m_port(port) {}
    CService(std::span<const uint8_t, ADDR_IPV4_SIZE> ipv4, uint16_t port) : CNetAddr(ipv4), m_port(port) {}
    CService(std::span<const uint8_t, ADDR_IPV6_SIZE> ipv6, uint16_t port) : CNetAddr(ipv6), m_port(port) {}

    uint16_t Port() const { return m_port; }
    /** AddrBytes followed by the port, most significant byte first. */
    std::vector<uint8_t> BucketKey() const;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, AsBase<CNetAddr>(*this));
        WriteBE16(s, m_port);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ::Unserialize(s, AsBase<CNetAddr>(*this));
        m_port = ReadBE16(s);
    }
    /** "1.2.3.4:80", "[::1]:80", "name.onion:80". */
    std::string FormatAddrPort() const;
    /** Fills a sockaddr_in (≥ 16 bytes) or sockaddr_in6 (≥ 28 bytes) and sets
     *  length; false for other networks or a short buffer. */
    bool ToSockAddr(sockaddr* out, size_t& length) const;
    /** Only AF_INET of exactly 16 or AF_INET6 of exactly 28 bytes; false
     *  leaves the service unchanged. */
    bool FromSockAddr(const sockaddr* in, size_t length);

    friend bool operator==(const CService& a, const CService& b);
    friend bool operator<(const CService& a, const CService& b);

protected:
    uint16_t m_port{0};
};

/** A masked address range. IPv4 and IPv6 ranges match by mask; onion, I2P
 *  and CJDNS "ranges" are single addresses matched by equality. */
class CSubNet
{
public:
    /** The invalid subnet. */
    CSubNet() = default;
    /** The single address; invalid for an internal address. */
    explicit CSubNet(const CNetAddr& addr);
    /** IPv4 up to /32 and IPv6 up to /128; anything else is invalid. */
    CSubNet(const CNetAddr& addr, uint8_t prefix_length);
    /** A contiguous mask of the address's network; anything else is invalid. */
    CSubNet(const CNetAddr& addr, const CNetAddr& mask);

    bool Contains(const CNetAddr& addr) const;
    bool IsValidSubnet() const { return valid; }
    /** The address, with "/prefix" for IPv4 and IPv6. */
    std::string FormatSubnet() const;

    friend bool operator<(const CSubNet& a, const CSubNet& b);

private:
    CNetAddr network;
    std::array<uint8_t, 16> netmask{};
    bool valid{false};
};

/** Last-seen time, in whole seconds, of a gossiped address that carries none. */
inline constexpr int64_t CADDRESS_TIME_DEFAULT = 100000000;

/** A service with the last time it was seen and its advertised service bits:
 *  the record gossiped between peers. */
class CAddress : public CService
{
public:
    CAddress() = default;
    CAddress(const CService& service, uint64_t services, int64_t time = CADDRESS_TIME_DEFAULT)
        : CService(service), m_time(time), m_services(services) {}

    /** Records inside peer messages, or in files with a leading version word. */
    enum class Format { Network, Disk };
    struct SerParams {
        AddrEncoding encoding;
        Format fmt;
    };

    static constexpr uint32_t DISK_VERSION_BASE{220000};
    static constexpr uint32_t DISK_VERSION_ADDRV2_FLAG{uint32_t{1} << 29};
    static constexpr uint32_t DISK_VERSION_IGNORED_BITS{0x7FFFF};

    template <typename Stream>
    void Serialize(Stream& s) const;
    template <typename Stream>
    void Unserialize(Stream& s);

    int64_t m_time{CADDRESS_TIME_DEFAULT}; // seconds since the epoch, node clock
    uint64_t m_services{0};                // advertised service bits
};

// The parameter sets in use.
inline constexpr CAddress::SerParams ADDR_NETWORK_V1{AddrEncoding::V1, CAddress::Format::Network};
inline constexpr CAddress::SerParams ADDR_NETWORK_V2{AddrEncoding::V2, CAddress::Format::Network};
inline constexpr CAddress::SerParams ADDR_DISK_V1{AddrEncoding::V1, CAddress::Format::Disk};
inline constexpr CAddress::SerParams ADDR_DISK_V2{AddrEncoding::V2, CAddress::Format::Disk};

template <typename Stream>
void CNetAddr::Serialize(Stream& s) const
{
    const auto v1{ToV1Array()};
    if (s.template GetParams<CAddress::SerParams>().encoding == AddrEncoding::V1) {
        s.write(std::as_bytes(std::span{v1}));
        return;
    }
    if (IsInternalAddr()) {
        // Stored as IPv6 with the internal prefix, recognised again on reading.
        WriteLE(s, uint8_t{2});
        EmitCompactSize(s, ADDR_IPV6_SIZE);
        s.write(std::as_bytes(std::span{v1}));
        return;
    }
    WriteLE(s, BIP155NetworkId());
    EmitCompactSize(s, m_addr.size());
    s.write(std::as_bytes(Bytes()));
}

template <typename Stream>
void CNetAddr::Unserialize(Stream& s)
{
    if (s.template GetParams<CAddress::SerParams>().encoding == AddrEncoding::V1) {
        std::array<uint8_t, ADDR_IPV6_SIZE> bytes;
        s.read(std::as_writable_bytes(std::span{bytes}));
        SetFromIPv6Bytes(bytes);
        return;
    }
    const auto id{ReadLE<uint8_t>(s)};
    const uint64_t length{ReadCompactSize(s)};
    if (length > MAX_BIP155_ADDR_SIZE) {
        throw AddrFormatError(tfm::format("Address too long: %u > %u", length, MAX_BIP155_ADDR_SIZE));
    }
    m_scope = 0;
    if (!ReadBip155Address(id, length)) {
        s.ignore(length);
        *this = CNetAddr{};
        return;
    }
    std::array<uint8_t, MAX_BIP155_ADDR_SIZE> bytes;
    s.read(std::as_writable_bytes(std::span{bytes.data(), length}));
    SetBip155Bytes(std::span{bytes.data(), length});
}

template <typename Stream>
void CAddress::Serialize(Stream& s) const
{
    const auto& params{s.template GetParams<SerParams>()};
    if (params.fmt == Format::Disk) {
        WriteLE(s, params.encoding == AddrEncoding::V2 ? DISK_VERSION_BASE | DISK_VERSION_ADDRV2_FLAG
                                                         : DISK_VERSION_BASE);
    }
    // Disk records carry their body in the encoding the version word names.
    WriteLE(s, static_cast<uint32_t>(m_time));
    if (params.encoding == AddrEncoding::V2) {
        EmitCompactSize(s, m_services);
    } else {
        WriteLE(s, m_services);
    }
    ::Serialize(s, AsBase<CService>(*this));
}

template <typename Stream>
void CAddress::Unserialize(Stream& s)
{
    const auto& params{s.template GetParams<SerParams>()};
    AddrEncoding encoding{params.encoding};
    if (params.fmt == Format::Disk) {
        const uint32_t version{ReadLE<uint32_t>(s) & ~DISK_VERSION_IGNORED_BITS};
        if (version == 0) {
            encoding = AddrEncoding::V1;
        } else if (version == DISK_VERSION_ADDRV2_FLAG && params.encoding == AddrEncoding::V2) {
            encoding = AddrEncoding::V2;
        } else {
            throw AddrFormatError("Unsupported CAddress disk format version");
        }
    }
    m_time = ReadLE<uint32_t>(s);
    m_services = encoding == AddrEncoding::V2 ? ReadCompactSize(s, /*range_check=*/false) : ReadLE<uint64_t>(s);
    const SerParams body{encoding, Format::Network};
    ParameterStream<Stream, SerParams> ps{s, body};
    ::Unserialize(ps, AsBase<CService>(*this));
}

/** RFC 5952 text of 16 address bytes, "%scope" appended for a non-zero scope. */
std::string FormatIPv6(std::span<const uint8_t, ADDR_IPV6_SIZE> bytes, uint32_t scope);
/** The two checksum bytes of a version-3 onion key. */
std::array<uint8_t, 2> OnionChecksum(std::span<const uint8_t, ADDR_TORV3_SIZE> key);
/** The 56-character base32 name of a version-3 onion key plus ".onion". */
std::string FormatOnion(std::span<const uint8_t, ADDR_TORV3_SIZE> key);
/** NET_EXT_TEREDO for Teredo, otherwise RoutableNetwork. */
int ExtendedNetwork(const CNetAddr& addr);

#endif // QUENDAL_NETADDRESS_H
