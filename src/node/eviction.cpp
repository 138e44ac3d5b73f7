/*
 * Chooses which inbound peer gives up its place. SelectNodeToEvict passes one shrinking list
 * through a series of protection rules, and a peer that a rule protects leaves the list. Each rule
 * is a sort order that puts the peers worth keeping last, since ProtectTail removes from the end.
 * The rules run in sequence, so a peer kept by one does not use up a place in the next.
 */
#include <node/eviction.h>

#include <array>
#include <map>

namespace {

constexpr ConnectionType INBOUND_CONNECTION{0};

bool ByGroupKey(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) { return a.group_key < b.group_key; }

// The lowest ping sorts last and is protected; a peer without a measured ping has the largest
// value and comes first.
bool BySlowestPingFirst(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) { return a.min_ping > b.min_ping; }

bool ByNewestConnectionFirst(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.connected_since > b.connected_since;
}

bool ByTxRecency(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    // The latest transaction wins. On a tie, such as two peers at 0, relaying transactions counts
    // for a peer, a loaded bloom filter against it, and then the longer connection decides.
    if (a.last_tx_at != b.last_tx_at) return a.last_tx_at < b.last_tx_at;
    if (a.relays_tx != b.relays_tx) return b.relays_tx;
    if (a.bloom_loaded != b.bloom_loaded) return a.bloom_loaded;
    return a.connected_since > b.connected_since;
}

bool ByBlockRecencyRelayOnly(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    // Peers that do not relay transactions sort last, so they fill the tail before block times are
    // compared.
    if (a.relays_tx != b.relays_tx) return a.relays_tx;
    if (a.last_block_at != b.last_block_at) return a.last_block_at < b.last_block_at;
    if (a.wanted_services != b.wanted_services) return b.wanted_services;
    return a.connected_since > b.connected_since;
}

bool ByBlockRecency(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.last_block_at != b.last_block_at) return a.last_block_at < b.last_block_at;
    if (a.wanted_services != b.wanted_services) return b.wanted_services;
    return a.connected_since > b.connected_since;
}

/** One disadvantaged network of the ratio rule. */
struct ProtectedNetworkSlot {
    bool loopback;
    Network net;
    size_t count;

    bool Holds(const NodeEvictionCandidate& c) const { return loopback ? c.loopback : c.net == net; }
    bool Before(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) const
    {
        // The loopback slot carries NET_MAX as its network, so its members are told by the flag.
        // Members of the slot sort last, the longest-connected at the very end.
        if (loopback && a.loopback != b.loopback) return b.loopback;
        if ((a.net == net) != (b.net == net)) return b.net == net;
        return a.connected_since > b.connected_since;
    }
};

} // namespace

void ProtectTail(std::vector<NodeEvictionCandidate>& candidates, const EvictionOrder& order, size_t k,
                 const std::function<bool(const NodeEvictionCandidate&)>& predicate)
{
    std::sort(candidates.begin(), candidates.end(), order);
    // A k beyond the list's length covers the whole list, and an empty list stays empty.
    const size_t n{std::min(k, candidates.size())};
    const auto tail{candidates.end() - static_cast<std::ptrdiff_t>(n)};
    candidates.erase(std::remove_if(tail, candidates.end(), predicate), candidates.end());
}

void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates)
{
    const size_t initial_size{candidates.size()};
    // With 20 candidates, total is 10 and by_network is 5.
    const size_t total{initial_size / 2};
    const size_t by_network{total / 2};

    std::array<ProtectedNetworkSlot, 4> slots{{{false, NET_CJDNS, 0}, {false, NET_I2P, 0}, {true, NET_MAX, 0}, {false, NET_ONION, 0}}};
    for (auto& slot : slots) slot.count = static_cast<size_t>(std::count_if(candidates.begin(), candidates.end(), [&](const auto& c) { return slot.Holds(c); }));
    // The smallest group goes first, so that places it cannot fill pass to larger ones; equal
    // counts keep the order of the array.
    std::stable_sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.count < b.count; });

    size_t protected_count{0};
    bool done{false};
    while (!done && protected_count < by_network) {
        const size_t open{static_cast<size_t>(std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.count != 0; }))};
        if (open == 0) break;
        // With 5 places, 1 CJDNS and 6 onion peers, each slot may take 2: CJDNS uses 1 and onion
        // 2. The second round gives the 2 places left to onion.
        const size_t per_slot{std::max<size_t>(1, (by_network - protected_count) / open)};
        bool progress{false};
        for (auto& slot : slots) {
            if (slot.count == 0) continue;
            const size_t before{candidates.size()};
            ProtectTail(
                candidates, [&](const auto& a, const auto& b) { return slot.Before(a, b); }, per_slot,
                [&](const auto& c) { return slot.Holds(c); });
            const size_t d{before - candidates.size()};
            if (d == 0) continue;
            protected_count += d;
            if (protected_count >= by_network) {
                done = true;
                break;
            }
            slot.count -= d;
            progress = true;
        }
        // A peer can belong to two slots, for example loopback and onion. Once removed through
        // one, it still counts in the other, so a round that removes nothing must end the loop.
        if (!progress) break;
    }
    // The subtraction cannot wrap, as protected_count stays within by_network. This call also runs
    // when no place is left, because its sort gives the order that SelectNodeToEvict needs.
    ProtectTail(candidates, ByNewestConnectionFirst, total - protected_count);
}

std::optional<int64_t> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates)
{
    // Exempt and non-inbound peers go first, so they take no protected places from real
    // candidates.
    std::erase_if(candidates, [](const auto& c) { return c.no_ban; });
    std::erase_if(candidates, [](const auto& c) { return c.conn_kind != INBOUND_CONNECTION; });
    ProtectTail(candidates, ByGroupKey, 4);
    ProtectTail(candidates, BySlowestPingFirst, 8);
    ProtectTail(candidates, ByTxRecency, 4);
    // Block-relay peers that serve what we want keep up to eight places of their own.
    ProtectTail(candidates, ByBlockRecencyRelayOnly, 8, [](const auto& c) { return !c.relays_tx && c.wanted_services; });
    ProtectTail(candidates, ByBlockRecency, 4);
    ProtectEvictionCandidatesByRatio(candidates);
    if (candidates.empty()) return std::nullopt;

    // If any remaining peer is marked evict_first, the choice is limited to those peers.
    if (std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return c.evict_first; })) {
        std::erase_if(candidates, [](const auto& c) { return !c.evict_first; });
    }

    // The list is youngest first now: each group's first member is its youngest.
    std::map<uint64_t, std::vector<const NodeEvictionCandidate*>> groups;
    uint64_t chosen_key{0};
    uint32_t chosen_size{0};
    int64_t chosen_time{0};
    for (const auto& c : candidates) {
        auto& group{groups[c.group_key]};
        group.push_back(&c);
        const uint32_t size{static_cast<uint32_t>(group.size())};
        const int64_t youngest{group.front()->connected_since};
        // Sizes grow as the list is read: with keys A, B, B, group A leads at size 1 until the
        // second B makes 2. On equal size the group with the younger first member wins.
        if (size > chosen_size || (size == chosen_size && youngest > chosen_time)) {
            chosen_key = c.group_key;
            chosen_size = size;
            chosen_time = youngest;
        }
    }
    // The list was not empty, so a group was chosen. The pointers remain valid because the list is
    // not changed after they were stored.
    return groups.at(chosen_key).front()->peer_id;
}
