#ifndef QUENDAL_NETGROUP_H
#define QUENDAL_NETGROUP_H

#include <netaddress.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

/** Tells which addresses are close to each other: by network prefix, or by
 *  autonomous system when an asmap is loaded. Immutable after construction,
 *  so any thread may read it without locking. Movable, not copyable: it may
 *  view its own bytes. */
class NetGroupManager
{
public:
    static NetGroupManager WithoutAsmap() { return NetGroupManager{{}, {}}; }
    /** asmap is owned elsewhere and must outlive the manager. */
    static NetGroupManager BorrowingAsmap(std::span<const std::byte> asmap) { return NetGroupManager{asmap, {}}; }
    static NetGroupManager OwningAsmap(std::vector<std::byte> asmap);

    NetGroupManager(NetGroupManager&&) = default;
    NetGroupManager& operator=(NetGroupManager&&) = delete;
    NetGroupManager(const NetGroupManager&) = delete;
    NetGroupManager& operator=(const NetGroupManager&) = delete;

    /** The group key: 0x02 and the little-endian AS number when the asmap
     *  maps the address, else the address's class and a network prefix. */
    std::vector<unsigned char> ComputeGroupKey(const CNetAddr& address) const;

    /** The AS number of an IPv4 or IPv6 address; 0 for none. */
    uint32_t LookupAutonomousSystem(const CNetAddr& address) const;

    /** Logs how many of the clearnet peers map to how many AS numbers. */
    void ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const;

    /** AsmapDigest of the asmap in use; all zero without one. */
    uint256 AsmapVersionHash() const;

    bool HasAsmap() const { return !m_asmap.empty(); }

private:
    NetGroupManager(std::span<const std::byte> asmap, std::vector<std::byte> loaded);

    std::span<const std::byte> m_asmap;
    std::vector<std::byte> m_loaded_asmap;
};

#endif // QUENDAL_NETGROUP_H
