#include <node/eviction.h>
#include <random/random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace {

constexpr ConnectionType INBOUND{0};
constexpr ConnectionType OUTBOUND{1};

// An ordinary inbound peer that relays transactions; every rule ranks it by
// the numbers given.
NodeEvictionCandidate Peer(int64_t id, int64_t connected_since, uint64_t group_key = 0)
{
    return NodeEvictionCandidate{id, connected_since, 100'000, 0, 0, false, true, false,
                                 group_key ? group_key : static_cast<uint64_t>(id), false, false, NET_IPV4, false, INBOUND};
}

// Twenty peers that win every fixed rule: the largest group keys, the
// fastest pings, the latest transactions and blocks.
std::vector<NodeEvictionCandidate> Favoured()
{
    std::vector<NodeEvictionCandidate> v;
    for (int i = 0; i < 20; ++i) {
        NodeEvictionCandidate c{Peer(1000 + i, 5000 + i, 1'000'000 + i)};
        c.min_ping = 10 + i;
        c.last_tx_at = 9000 + i;
        c.last_block_at = 9000 + i;
        v.push_back(c);
    }
    return v;
}

std::set<int64_t> Ids(const std::vector<NodeEvictionCandidate>& v)
{
    std::set<int64_t> ids;
    for (const auto& c : v) ids.insert(c.peer_id);
    return ids;
}

NodeEvictionCandidate On(NodeEvictionCandidate c, Network net, bool loopback = false)
{
    c.net = net;
    c.loopback = loopback;
    return c;
}

} // namespace

TEST(Eviction, RatioRuleSharesProtectionBetweenDisadvantagedNetworks)
{
    const struct {
        const char* name;
        std::vector<NodeEvictionCandidate> list;
        std::set<int64_t> remaining;
    } cases[]{
        // total 2, by_network 1: the onion peer, then the oldest of the others.
        {"one onion among four", {Peer(1, 10), Peer(2, 20), On(Peer(3, 30), NET_ONION), Peer(4, 40)}, {2, 4}},
        // total 4, by_network 2: the oldest I2P and the oldest onion peer, then the two oldest.
        {"two I2P and two onion among eight",
         {Peer(1, 10), Peer(2, 20), Peer(3, 30), Peer(4, 40), On(Peer(5, 50), NET_ONION), On(Peer(6, 60), NET_ONION),
          On(Peer(7, 70), NET_I2P), On(Peer(8, 80), NET_I2P)},
         {3, 4, 6, 8}},
        // Loopback counts by its flag: both places go to the loopback peers.
        {"loopback",
         {Peer(1, 10), On(Peer(2, 20), NET_UNROUTABLE, true), On(Peer(3, 30), NET_UNROUTABLE, true), Peer(4, 40),
          Peer(5, 50), Peer(6, 60), Peer(7, 70), Peer(8, 80)},
         {5, 6, 7, 8}},
        // The smallest share goes first: the CJDNS peer, then the oldest onion peer.
        {"one CJDNS and three onion",
         {On(Peer(1, 10), NET_CJDNS), Peer(2, 20), Peer(3, 30), Peer(4, 40), Peer(5, 50), On(Peer(6, 60), NET_ONION),
          On(Peer(7, 70), NET_ONION), On(Peer(8, 80), NET_ONION)},
         {4, 5, 7, 8}},
        {"nobody disadvantaged: the oldest half", {Peer(1, 10), Peer(2, 20), Peer(3, 30), Peer(4, 40)}, {3, 4}},
        {"one candidate: nothing protected", {Peer(1, 10)}, {1}},
    };
    for (auto c : cases) {
        ProtectEvictionCandidatesByRatio(c.list);
        EXPECT_EQ(Ids(c.list), c.remaining) << c.name;
        for (size_t i = 1; i < c.list.size(); ++i) {
            EXPECT_GE(c.list[i - 1].connected_since, c.list[i].connected_since) << c.name;
        }
    }
}

TEST(Eviction, SelectionTable)
{
    const auto with = [](std::vector<NodeEvictionCandidate> extra) {
        auto v{Favoured()};
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    const auto flagged = [](NodeEvictionCandidate c, bool evict_first, bool no_ban, ConnectionType kind) {
        c.evict_first = evict_first;
        c.no_ban = no_ban;
        c.conn_kind = kind;
        return c;
    };
    const struct {
        const char* name;
        std::vector<NodeEvictionCandidate> list;
        std::optional<int64_t> evicted;
    } cases[]{
        {"empty", {}, std::nullopt},
        {"twenty are all protected", Favoured(), std::nullopt},
        {"the twenty-first goes", with({Peer(1, 10)}), 1},
        {"a noban peer is never chosen", with({flagged(Peer(1, 10), false, true, INBOUND)}), std::nullopt},
        {"an outbound peer is never chosen", with({flagged(Peer(1, 10), false, false, OUTBOUND)}), std::nullopt},
        // Four left: the ratio rule keeps the two oldest, the youngest goes.
        {"the youngest of distinct groups", with({Peer(1, 10), Peer(2, 20), Peer(3, 30), Peer(4, 40)}), 4},
        {"evict-first over younger peers",
         with({Peer(1, 10), Peer(2, 20), Peer(3, 30), Peer(4, 40), flagged(Peer(5, 35), true, false, INBOUND)}), 5},
        {"evict-first protected by its age is not chosen",
         with({Peer(1, 10), Peer(2, 20), flagged(Peer(3, 5), true, false, INBOUND), Peer(4, 40)}), 4},
        // Eight left, the four oldest protected; of 5..8 the group of three wins.
        {"the largest group",
         with({Peer(1, 10), Peer(2, 20), Peer(3, 30), Peer(4, 40), Peer(5, 50, 7), Peer(6, 60, 7), Peer(7, 70, 7),
               Peer(8, 80, 9)}),
         5 + 2},
        {"equal groups: the one whose youngest is younger",
         with({Peer(1, 10), Peer(2, 20), Peer(3, 30), Peer(4, 40), Peer(5, 50, 7), Peer(6, 60, 9), Peer(7, 70, 7),
               Peer(8, 80, 9)}),
         8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SelectNodeToEvict(std::vector<NodeEvictionCandidate>{c.list}), c.evicted) << c.name;
    }
}

namespace {
// The candidates no protection rule keeps. The evict-first flag plays no
// part before the final choice, so a candidate is unprotected exactly when
// flagging it alone makes it the one chosen.
std::set<int64_t> Unprotected(std::vector<NodeEvictionCandidate> list)
{
    for (auto& c : list) c.evict_first = false;
    std::set<int64_t> left;
    for (auto& c : list) {
        c.evict_first = true;
        if (SelectNodeToEvict(std::vector<NodeEvictionCandidate>{list}) == c.peer_id) left.insert(c.peer_id);
        c.evict_first = false;
    }
    return left;
}
} // namespace

TEST(Eviction, RandomListsEvictTheYoungestOfALargestUnprotectedGroup)
{
    FastRandomContext rng{true};
    for (int round = 0; round < 300; ++round) {
        std::vector<NodeEvictionCandidate> list;
        const uint64_t n{rng.UniformBelow(uint64_t{80})};
        size_t eligible{0};
        for (uint64_t i = 0; i < n; ++i) {
            NodeEvictionCandidate c{Peer(static_cast<int64_t>(i), static_cast<int64_t>(rng.UniformBelow(uint64_t{1000})),
                                         1 + rng.UniformBelow(uint64_t{6}))};
            c.min_ping = rng.UniformBelow(uint64_t{4}) == 0 ? std::numeric_limits<int64_t>::max()
                                                             : static_cast<int64_t>(rng.UniformBelow(uint64_t{500}));
            c.last_block_at = static_cast<int64_t>(rng.UniformBelow(uint64_t{3}) * 100);
            c.last_tx_at = static_cast<int64_t>(rng.UniformBelow(uint64_t{3}) * 100);
            c.relays_tx = rng.UniformBelow(uint64_t{2}) == 1;
            c.wanted_services = rng.UniformBelow(uint64_t{2}) == 1;
            c.bloom_loaded = rng.UniformBelow(uint64_t{5}) == 0;
            c.evict_first = rng.UniformBelow(uint64_t{10}) == 0;
            c.no_ban = rng.UniformBelow(uint64_t{8}) == 0;
            c.conn_kind = static_cast<ConnectionType>(rng.UniformBelow(uint64_t{3}) == 0 ? rng.UniformBelow(uint64_t{7}) : 0);
            c.net = std::array{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}[rng.UniformBelow(uint64_t{5})];
            c.loopback = rng.UniformBelow(uint64_t{10}) == 0;
            if (!c.no_ban && c.conn_kind == INBOUND) ++eligible;
            list.push_back(c);
        }
        const auto evicted{SelectNodeToEvict(std::vector<NodeEvictionCandidate>{list})};
        // The fixed rules keep at least twenty and at most twenty-eight.
        if (eligible <= 20) {
            EXPECT_FALSE(evicted) << "round " << round;
        }
        if (eligible >= 30) {
            EXPECT_TRUE(evicted) << "round " << round;
        }
        const std::set<int64_t> left{Unprotected(list)};
        ASSERT_EQ(evicted.has_value(), !left.empty()) << "round " << round;
        if (!evicted) continue;
        const auto& e{list.at(static_cast<size_t>(*evicted))};
        EXPECT_TRUE(!e.no_ban && e.conn_kind == INBOUND) << "round " << round;

        // Among the unprotected (the flagged ones, when there are any): the
        // youngest member of a largest group, and of the largest groups the
        // one whose youngest member is youngest.
        std::vector<const NodeEvictionCandidate*> pool;
        for (int64_t id : left) pool.push_back(&list.at(static_cast<size_t>(id)));
        if (std::any_of(pool.begin(), pool.end(), [](auto* c) { return c->evict_first; })) {
            std::erase_if(pool, [](auto* c) { return !c->evict_first; });
        }
        ASSERT_TRUE(std::count(pool.begin(), pool.end(), &e)) << "round " << round;
        std::map<uint64_t, std::pair<size_t, int64_t>> groups; // size, youngest
        for (auto* c : pool) {
            auto& [size, youngest] = groups[c->group_key];
            ++size;
            youngest = std::max(youngest, c->connected_since);
        }
        size_t largest{0};
        for (const auto& [key, g] : groups) largest = std::max(largest, g.first);
        int64_t best_youngest{0};
        for (const auto& [key, g] : groups) {
            if (g.first == largest) best_youngest = std::max(best_youngest, g.second);
        }
        EXPECT_EQ(groups.at(e.group_key).first, largest) << "round " << round;
        EXPECT_EQ(e.connected_since, groups.at(e.group_key).second) << "round " << round;
        EXPECT_EQ(e.connected_since, best_youngest) << "round " << round;
    }
}
