#ifndef QUENDAL_NET_PERMISSIONS_H
#define QUENDAL_NET_PERMISSIONS_H

// The extra rights an operator grants to chosen peers, and the parsers of
// the "-whitebind" and "-whitelist" values that name them. The parsers never
// log or throw: a failure leaves its message in the error output.

#include <netaddress.h>
#include <util/translation.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

//! A set of permission bits. A composite permission carries the bits it
//! implies, so a test for a permission checks all of its bits.
enum class NetPermissionFlags : uint32_t {
    None = 0,
    BloomFilter = (1U << 1),
    Relay = (1U << 3),
    ForceRelay = (1U << 2) | Relay,
    Mempool = (1U << 5),
    Download = (1U << 6),
    NoBan = (1U << 4) | Download,
    Addr = (1U << 7),
    All = BloomFilter | ForceRelay | Relay | NoBan | Mempool | Download | Addr,
    //! The entry named no permission; applying it gives the default set.
    Implicit = (1U << 31),
};

constexpr NetPermissionFlags operator|(NetPermissionFlags a, NetPermissionFlags b)
{
    return static_cast<NetPermissionFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

//! Which connections a whitelist entry applies to: inbound, manual outbound or both.
enum class PeerDirection : uint8_t { None = 0, In = 1, Out = 2, Both = In | Out };

constexpr PeerDirection operator|(PeerDirection a, PeerDirection b)
{
    return static_cast<PeerDirection>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool HasDirection(PeerDirection set, PeerDirection d)
{
    return (static_cast<uint8_t>(set) & static_cast<uint8_t>(d)) == static_cast<uint8_t>(d);
}

//! Has (every bit of f present), add and clear over a permission set.
class NetPermissions
{
public:
    static bool HasFlag(NetPermissionFlags flags, NetPermissionFlags f)
    {
        return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(f)) == static_cast<uint32_t>(f);
    }
    static void AddFlag(NetPermissionFlags& flags, NetPermissionFlags f) { flags = flags | f; }
    static void ClearFlag(NetPermissionFlags& flags, NetPermissionFlags f)
    {
        flags = static_cast<NetPermissionFlags>(static_cast<uint32_t>(flags) & ~static_cast<uint32_t>(f));
    }
};

//! Peers connecting to a listening address (-whitebind) get its flags.
struct WhitebindEntry {
    NetPermissionFlags m_flags{NetPermissionFlags::None};
    CService m_service;
};

//! Peers whose address lies in a subnet (-whitelist) get its flags.
struct WhitelistEntry {
    NetPermissionFlags m_flags{NetPermissionFlags::None};
    CSubNet m_subnet;
};

//! The seven help lines of the permission keywords, in display order.
extern const std::vector<std::string> NetPermissionHelpTexts;

/** Reads "perm,perm,…@" off the front of text. No "@": implicit flags,
 *  direction in, offset 0. direction is null for a -whitebind value, which
 *  refuses "out". On success error is empty and offset is where the address
 *  part starts. */
bool ParsePermissionPrefix(const std::string& text, NetPermissionFlags& flags, PeerDirection* direction,
                           size_t& offset, bilingual_str& error);
/** "[permissions@]addr:port" with a numeric address and a port other than 0. */
bool ParseWhitebind(const std::string& text, WhitebindEntry& entry, bilingual_str& error);
/** "[permissions@]address or subnet"; direction in unless "in"/"out" are named. */
bool ParseWhitelist(const std::string& text, WhitelistEntry& entry, PeerDirection& direction, bilingual_str& error);
/** The keywords of every permission whose bits are all in flags, in display order. */
std::vector<std::string> NetPermissionFlagNames(NetPermissionFlags flags);

#endif // QUENDAL_NET_PERMISSIONS_H
