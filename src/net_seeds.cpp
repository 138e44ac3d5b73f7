// Filling an empty address manager: the "dnsseed" thread, the address-fetch
// queue and the built-in seed list.

#include <net.h>

#include <addrman.h>
#include <chainparams.h>
#include <logging/logging.h>
#include <random/random.h>
#include <serialize.h>
#include <streams.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <algorithm>

namespace {
using namespace std::chrono_literals;

constexpr std::chrono::seconds SEED_NODE_PHASE{30};
constexpr auto SEED_NODE_POLL{500ms};
constexpr int ENOUGH_READY_PEERS{2};
constexpr int DNS_SEEDS_PER_BATCH{3};
constexpr size_t MANY_KNOWN_ADDRESSES{1000};
// Also the step length of the long wait: 300 seconds are slept as 27 steps of 11 and one of 3,
// with the peers counted after each step.
constexpr std::chrono::seconds SHORT_SEED_WAIT{11};
constexpr std::chrono::seconds LONG_SEED_WAIT{300};
constexpr unsigned MAX_ADDRESSES_PER_SEED{32};
// The bits are 1 and 8, together 9, so the DNS query built from them starts with "x9.".
constexpr uint64_t SEED_SERVICES{NODE_NETWORK | NODE_WITNESS};
constexpr int64_t ONE_WEEK{7 * 24 * 60 * 60};
constexpr int64_t THREE_DAYS{3 * 24 * 60 * 60};
constexpr int64_t FOUR_DAYS{4 * 24 * 60 * 60};

// True for "invalid" and names below it, with or without the final dot.
bool IsUnderInvalidDomain(const std::string& name)
{
    std::string lower{ToLowerAscii(name)};
    if (lower.ends_with('.')) lower.pop_back();
    // The leading dot in the suffix keeps a name such as "notinvalid" from matching.
    return lower == "invalid" || lower.ends_with(".invalid");
}
} // namespace

// The entries are read back to back until the stream is empty, with no count in front, so the data
// must end exactly at the end of an entry.
std::vector<CAddress> ConvertSeeds(const std::vector<uint8_t>& data)
{
    FastRandomContext rng;
    std::vector<CAddress> out;
    SpanReader stream{std::span<const unsigned char>{data}};
    while (!stream.empty()) {
        CService service;
        stream >> WithParams(ADDR_NETWORK_V2, service);
        // Seen between one and two weeks ago, so that fresher addresses win.
        const int64_t time{NodeClock::Current() - ONE_WEEK - static_cast<int64_t>(rng.UniformBelow(uint64_t{ONE_WEEK}))};
        CAddress addr{service, SEED_SERVICES, time};
        LogDebug(QDLog::NET, "Added hardcoded seed: %s\n", addr.FormatAddrPort());
        out.push_back(addr);
    }
    return out;
}

void CConnman::QueueAddrFetch(const std::string& dest)
{
    std::lock_guard lock{m_addr_fetch_mutex};
    m_addr_fetch_queue.push_back(dest);
}

// Handles at most one queued name per call. The mutex covers just the queue access, so a slow
// connection attempt does not hold up QueueAddrFetch.
void CConnman::OpenNextAddrFetch()
{
    std::string dest;
    {
        std::lock_guard lock{m_addr_fetch_mutex};
        if (m_addr_fetch_queue.empty()) return;
        dest = m_addr_fetch_queue.front();
        m_addr_fetch_queue.pop_front();
    }
    // The name has already left the queue, so when no slot is free it is not tried again unless
    // something queues it anew.
    SlotGrant grant{*m_outbound_slots, /*try_only=*/true};
    if (!grant.Held()) return;
    // The address is empty on purpose: dest carries the target as a name, and the slot grant moves
    // along with the connection.
    OpenPeerConnection(CAddress{}, /*count_failure=*/false, std::move(grant), dest, ConnectionType::ADDR_FETCH,
                       (m_our_services & NODE_P2P_V2) != 0);
}

int CConnman::CountReadyFullRelayPeers() const
{
    std::lock_guard lock{m_peers_mutex};
    return static_cast<int>(std::ranges::count_if(m_peers, [](const CNode* node) {
        return node->m_connection_type == ConnectionType::OUTBOUND_FULL_RELAY && node->m_handshake_done;
    }));
}

// Works in stages: give the user's seed nodes up to 30 seconds, decide whether DNS is needed at
// all, then query the seeds in random order, pausing between batches if addresses are already
// known. An interrupted sleep ends the thread at any of these points.
void CConnman::ThreadDNSAddressSeed()
{
    // Stays 0 when no seed nodes were given, so the "enough peers" skip further down can only
    // follow a successful seed-node phase.
    int peers{0};
    if (m_seed_nodes_given) {
        const auto start{NodeClock::now()};
        LogInfo("-seednode enabled. Trying the provided seeds for %d seconds before defaulting to the dnsseeds.\n",
                SEED_NODE_PHASE.count());
        while (!m_net_interrupt->IsInterrupted()) {
            if (!m_net_interrupt->SleepFor(SEED_NODE_POLL)) return;
            if (NodeClock::now() > start + SEED_NODE_PHASE) {
                LogInfo("Couldn't connect to enough peers via seed nodes. Handing fetch logic to the DNS seeds.\n");
                break;
            }
            peers = CountReadyFullRelayPeers();
            if (peers >= ENOUGH_READY_PEERS) {
                LogInfo("P2P peers available. Finished fetching data from seed nodes.\n");
                break;
            }
        }
    }

    std::vector<std::string> seeds{m_network_params.DNSSeeds()};
    // Placeholders under .invalid never resolve (RFC 6761): no query, no line.
    std::erase_if(seeds, IsUnderInvalidDomain);
    if (seeds.empty()) return;
    FastRandomContext rng;
    // Fisher-Yates shuffle: with three seeds, slot 2 swaps with one of slots 0 to 2, then slot 1
    // with slot 0 or 1. Which seeds land in the first batch therefore varies between runs.
    for (size_t i = seeds.size(); i > 1; --i) std::swap(seeds[i - 1], seeds[rng.UniformBelow(uint64_t{i})]);

    // The number of seeds that may be queried without a pause: the whole list when forced or when
    // no address is known, otherwise 0, which makes the loop wait before its first query.
    int to_query{m_force_dns_seed || m_address_manager.Count() == 0 ? static_cast<int>(seeds.size()) : 0};
    if (peers >= ENOUGH_READY_PEERS && to_query == 0) {
        LogInfo("Skipping DNS seeds. Enough peers have been found\n");
        return;
    }
    int found{0};
    // Fixed once for the whole loop: 999 known addresses give 11 seconds, 1000 give 300.
    const std::chrono::seconds wait{m_address_manager.Count() < MANY_KNOWN_ADDRESSES ? SHORT_SEED_WAIT : LONG_SEED_WAIT};
    for (const std::string& seed : seeds) {
        // Starting from 0 with seven seeds, this is entered before the first, fourth and seventh.
        // A budget that started at the full list size runs out only after the last seed, so it
        // never pauses.
        if (to_query == 0) {
            to_query = DNS_SEEDS_PER_BATCH;
            if (m_address_manager.Count() > 0) {
                LogInfo("Waiting %d seconds before querying DNS seeds.\n", wait.count());
                for (std::chrono::seconds remaining{wait}; remaining.count() > 0;) {
                    const std::chrono::seconds step{std::min(remaining, SHORT_SEED_WAIT)};
                    if (!m_net_interrupt->SleepFor(step)) return;
                    remaining -= step;
                    if (CountReadyFullRelayPeers() >= ENOUGH_READY_PEERS) {
                        if (found > 0) {
                            LogInfo("%d addresses found from DNS seeds\n", found);
                            LogInfo("P2P peers available. Finished DNS seeding.\n");
                        } else {
                            LogInfo("P2P peers available. Skipped DNS seeding.\n");
                        }
                        return;
                    }
                }
            }
        }
        if (m_net_interrupt->IsInterrupted()) return;
        if (!m_network_active) {
            LogInfo("Waiting for network to be reactivated before querying DNS seeds.\n");
            do {
                if (!m_net_interrupt->SleepFor(1s)) return;
            } while (!m_network_active);
        }
        LogInfo("Loading addresses from DNS seed %s\n", seed);
        if (HasHostNameProxy()) {
            // No local lookup: the name goes to the proxy with the connection.
            QueueAddrFetch(seed);
        } else {
            const std::string query{tfm::format("x%x.%s", SEED_SERVICES, seed)};
            // The source is an internal address hashed from the query name, so the results of one
            // seed are all recorded under the same origin.
            CNetAddr source;
            if (!source.SetInternalName(query)) continue;
            const std::vector<CNetAddr> resolved{ResolveHosts(query, MAX_ADDRESSES_PER_SEED, /*allow_lookup=*/true)};
            if (resolved.empty()) {
                // Nothing was resolved, so the seed's name is queued as a connection target
                // instead.
                QueueAddrFetch(seed);
            } else {
                std::vector<CAddress> addrs;
                for (const CNetAddr& ip : resolved) {
                    // Seen three to seven days ago.
                    const int64_t time{NodeClock::Current() - THREE_DAYS - static_cast<int64_t>(rng.UniformBelow(uint64_t{FOUR_DAYS}))};
                    addrs.emplace_back(CService{ip, m_network_params.GetDefaultPort()}, SEED_SERVICES, time);
                }
                // Counts what was resolved, whether or not the address manager knew it already.
                found += static_cast<int>(addrs.size());
                m_address_manager.Add(addrs, source);
            }
        }
        --to_query;
    }
    LogInfo("%d addresses found from DNS seeds\n", found);
}
