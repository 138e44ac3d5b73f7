#ifndef QUENDAL_NODE_EVICTION_H
#define QUENDAL_NODE_EVICTION_H

#include <netaddress.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

/** The kind of a connection; the connection manager defines its values, of
 *  which only 0 is inbound. */
enum class ConnectionType : uint32_t;

/** What the eviction rules need to know of one live peer: a plain copy taken
 *  under the peer list's lock, so that the selection runs without locks. */
struct NodeEvictionCandidate {
    int64_t peer_id;
    int64_t connected_since; // seconds
    int64_t min_ping;        // microseconds; the largest value while none was measured
    int64_t last_block_at;   // seconds; 0 if never
    int64_t last_tx_at;      // seconds; 0 if never
    bool wanted_services;
    bool relays_tx;
    bool bloom_loaded;
    uint64_t group_key;
    bool evict_first;
    bool loopback;
    Network net;
    bool no_ban;
    ConnectionType conn_kind;
};

using EvictionOrder = std::function<bool(const NodeEvictionCandidate&, const NodeEvictionCandidate&)>;

/** Sorts the list by order (unstably), then removes, among its last k
 *  records, those for which predicate holds; the others keep their order. */
void ProtectTail(std::vector<NodeEvictionCandidate>& candidates, const EvictionOrder& order, size_t k,
                 const std::function<bool(const NodeEvictionCandidate&)>& predicate = [](const NodeEvictionCandidate&) { return true; });

/** Protects a quarter of the list for peers on onion, I2P, CJDNS and loopback
 *  connections, shared fairly between them, then the longest-connected of
 *  the rest up to half the list. Leaves the list sorted youngest first. */
void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates);

/** The inbound peer to drop for a new inbound connection: of the peers that
 *  no protection rule keeps, the youngest of the most crowded network group;
 *  nothing when every candidate is protected. */
std::optional<int64_t> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates);

#endif // QUENDAL_NODE_EVICTION_H
