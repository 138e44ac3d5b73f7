#include <net_permissions.h>

#include <common/messages.h>
#include <netbase.h>

#include <array>
#include <utility>

const std::vector<std::string> NetPermissionHelpTexts{
    "bloomfilter (allow requesting BIP37 filtered blocks and transactions)",
    "noban (do not ban for misbehavior; implies download)",
    "forcerelay (relay transactions that are already in the mempool; implies relay)",
    "relay (relay even in -blocksonly mode, and unlimited transaction announcements)",
    "mempool (allow requesting BIP35 mempool contents)",
    "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit)",
    "addr (responses to GETADDR avoid hitting the cache and contain random records with the most up-to-date info)",
};

namespace {
// Display order; "bloom" and "all" are accepted on input only.
constexpr std::array<std::pair<const char*, NetPermissionFlags>, 7> KEYWORDS{{
    {"bloomfilter", NetPermissionFlags::BloomFilter},
    {"noban", NetPermissionFlags::NoBan},
    {"forcerelay", NetPermissionFlags::ForceRelay},
    {"relay", NetPermissionFlags::Relay},
    {"mempool", NetPermissionFlags::Mempool},
    {"download", NetPermissionFlags::Download},
    {"addr", NetPermissionFlags::Addr},
}};

std::optional<NetPermissionFlags> KeywordFlags(const std::string& token)
{
    if (token == "bloom") return NetPermissionFlags::BloomFilter;
    if (token == "all") return NetPermissionFlags::All;
    for (const auto& [name, flags] : KEYWORDS) {
        if (token == name) return flags;
    }
    return std::nullopt;
}
} // namespace

bool ParsePermissionPrefix(const std::string& text, NetPermissionFlags& flags, PeerDirection* direction,
                           size_t& offset, bilingual_str& error)
{
    error = {};
    const size_t at{text.find('@')};
    if (at == std::string::npos) {
        flags = NetPermissionFlags::Implicit;
        if (direction) *direction = PeerDirection::In;
        offset = 0;
        return true;
    }
    flags = NetPermissionFlags::None;
    PeerDirection dir{PeerDirection::None};
    offset = at + 1;
    for (size_t start = 0; start < at;) {
        const size_t comma{std::min(text.find(',', start), at)};
        const std::string token{text.substr(start, comma - start)};
        start = comma + 1;
        if (token.empty()) continue;
        if (const auto f{KeywordFlags(token)}) {
            NetPermissions::AddFlag(flags, *f);
        } else if (token == "in") {
            dir = dir | PeerDirection::In;
        } else if (token == "out") {
            if (!direction) {
                error = FormatBilingual("whitebind may only be used for incoming connections (\"out\" was passed)");
                return false;
            }
            dir = dir | PeerDirection::Out;
        } else {
            error = FormatBilingual("Invalid P2P permission: '%s'", token);
            return false;
        }
    }
    if (dir == PeerDirection::None) {
        dir = PeerDirection::In;
    } else if (flags == NetPermissionFlags::None) {
        error = FormatBilingual("Only direction was set, no permissions: '%s'", text);
        return false;
    }
    if (direction) *direction = dir;
    return true;
}

bool ParseWhitebind(const std::string& text, WhitebindEntry& entry, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t offset;
    if (!ParsePermissionPrefix(text, flags, nullptr, offset, error)) return false;
    const std::string rest{text.substr(offset)};
    const auto service{ResolveService(rest, 0, /*allow_lookup=*/false)};
    if (!service) {
        error = common::ResolveFailedMessage("whitebind", rest);
        return false;
    }
    if (service->Port() == 0) {
        error = FormatBilingual("Need to specify a port with -whitebind: '%s'", rest);
        return false;
    }
    entry = {flags, *service};
    error = {};
    return true;
}

bool ParseWhitelist(const std::string& text, WhitelistEntry& entry, PeerDirection& direction, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t offset;
    if (!ParsePermissionPrefix(text, flags, &direction, offset, error)) return false;
    const std::string rest{text.substr(offset)};
    const CSubNet subnet{ParseSubNet(rest)};
    if (!subnet.IsValidSubnet()) {
        error = FormatBilingual("Invalid netmask specified in -whitelist: '%s'", rest);
        return false;
    }
    entry = {flags, subnet};
    error = {};
    return true;
}

std::vector<std::string> NetPermissionFlagNames(NetPermissionFlags flags)
{
    std::vector<std::string> names;
    for (const auto& [name, f] : KEYWORDS) {
        if (NetPermissions::HasFlag(flags, f)) names.emplace_back(name);
    }
    return names;
}
