// Address relay: which peers take part, the rate limit on received
// addresses, their checks and storage, forwarding to a few other peers,
// the answer to "getaddr" and the flush of each peer's address queue.

#include <net_processing_impl.h>

#include <addrman.h>
#include <banman.h>
#include <crypto/siphash.h>
#include <logging/logging.h>
#include <net_settings.h>
#include <netbase.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

#include <array>
#include <utility>

namespace peerman_detail {
namespace {

using namespace std::chrono_literals;

// This one limit caps the accepted message size, each peer's send queue and the size of a
// "getaddr" answer. A received message holding exactly this many also keeps the outstanding
// "getaddr" flag set.
constexpr size_t MAX_ADDR_TO_SEND{1000};
constexpr double MAX_ADDR_RATE_PER_SECOND{0.1};
// Time stops adding tokens here. At 0.1 tokens per second an empty bucket takes 10000 s to fill.
constexpr double MAX_ADDR_PROCESSING_TOKEN_BUCKET{1000};
constexpr int64_t ADDR_TIME_FLOOR{100000000};
constexpr int64_t ADDR_FUTURE_TOLERANCE{10 * 60};
constexpr int64_t ADDR_IMPLAUSIBLE_AGE{5 * 24 * 60 * 60};
constexpr int64_t ADDR_FRESH_AGE{10 * 60};
constexpr size_t MAX_ADDR_TO_FORWARD_PER_MESSAGE{10};
constexpr int64_t ADDR_TIME_PENALTY{2 * 60 * 60};
constexpr uint64_t ADDR_ROTATION_PERIOD{24 * 60 * 60};
constexpr uint64_t RANDOMIZER_ID_ADDRESS_RELAY{0x3cac0035b5866b90ULL};
constexpr size_t MAX_PCT_ADDR_TO_SEND{23};
constexpr auto AVG_ADDRESS_BROADCAST_INTERVAL{30s};
constexpr auto AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL{24h};
constexpr size_t MAX_ADDR_QUEUE_SPARE_CAPACITY{40};

// Decides which addresses are still forwarded when we cannot reach their network ourselves.
bool IsRelayedNetwork(Network net)
{
    return net == NET_IPV4 || net == NET_IPV6 || net == NET_ONION || net == NET_I2P || net == NET_CJDNS;
}

// Needs an earlier successful SetupAddressRelay, which creates the filter.
void NoteAddressKnown(Peer& peer, const CAddress& addr)
{
    Assert(peer.m_addr_known);
    peer.m_addr_known->Add(addr.BucketKey());
}

bool AcceptsAddressFormat(const Peer& peer, const CAddress& addr) { return peer.m_addrv2 || addr.FitsAddrV1(); }

CSerializedNetMsg MakeAddrMsg(bool addrv2, const std::vector<CAddress>& addrs)
{
    return MakeSerializedNetMsg(addrv2 ? NetMsgType::ADDRV2 : NetMsgType::ADDR,
                                WithParams(addrv2 ? ADDR_NETWORK_V2 : ADDR_NETWORK_V1, addrs));
}

} // namespace

// The exchange lets only the first call create the known-address filter, so repeated calls keep
// what it has recorded. Block-relay connections never get a filter, which is why callers must stop
// on false.
bool PeerManagerImpl::SetupAddressRelay(const CNode& node, Peer& peer)
{
    if (node.m_connection_type == ConnectionType::BLOCK_RELAY) return false;
    if (!peer.m_addr_relay_on.exchange(true)) peer.m_addr_known = std::make_unique<RollingBloomSet>(5000, 0.001);
    return true;
}

// The known filter is only read here. Addresses are marked when the queue is flushed, so the same
// address may sit in the queue twice until then.
void PeerManagerImpl::QueueAddressForPeer(Peer& peer, const CAddress& addr)
{
    Assert(peer.m_addr_known);
    if (!addr.IsValidAddress() || peer.m_addr_known->Holds(addr.BucketKey()) || !AcceptsAddressFormat(peer, addr)) {
        return;
    }
    if (peer.m_addr_send_queue.size() >= MAX_ADDR_TO_SEND) {
        // A full queue stays at its limit: the new address overwrites a random entry instead of
        // being refused.
        peer.m_addr_send_queue[m_random.UniformBelow(uint64_t{peer.m_addr_send_queue.size()})] = addr;
    } else {
        peer.m_addr_send_queue.push_back(addr);
    }
}

// Picks destinations by keyed hash rather than at random, so repeats of one address within a
// rotation period favour the same peers and do not spread it further. Reachable addresses go to up
// to two peers, others to one or two depending on a hash bit.
void PeerManagerImpl::ForwardAddress(NodeId originator, const CAddress& addr, bool reachable)
{
    if (!reachable && !IsRelayedNetwork(addr.GetNetwork())) return;
    const uint64_t addr_hash{SipHasher{0, 0}
                                 .WriteUint64(addr.GetNetwork())
                                 .WriteUint64(addr.Port())
                                 .WriteBytes(addr.Bytes())
                                 .Finalize()};
    // The per-address offset makes each address change destinations at its own time of day.
    const uint64_t time_bucket{(static_cast<uint64_t>(NodeClock::Current()) + addr_hash) / ADDR_ROTATION_PERIOD};
    // With addr_hash 43200, time 864000 gives (864000 + 43200) / 86400 = 10. The bucket turns to
    // 11 half a day later, at 907200, and the destinations are drawn anew.
    SipHasher base{m_connman.PurposeHasher(RANDOMIZER_ID_ADDRESS_RELAY)};
    base.WriteUint64(addr_hash).WriteUint64(time_bucket);
    const size_t fanout{reachable || (base.Finalize() & 1) ? 2u : 1u};

    // Kept in descending key order; key 0 marks an empty slot.
    std::array<std::pair<uint64_t, Peer*>, 2> best{{{0, nullptr}, {0, nullptr}}};
    std::lock_guard lock{m_peers_mutex};
    for (const auto& [id, peer] : m_peers) {
        if (!peer->m_addr_relay_on || id == originator || !AcceptsAddressFormat(*peer, addr)) continue;
        const uint64_t key{SipHasher{base}.WriteUint64(static_cast<uint64_t>(id)).Finalize()};
        // Insertion into the ranking: with keys {9, 5} and fanout 2, key 7 gives {9, 7}, and key
        // 12 would then give {12, 9}.
        for (size_t i = 0; i < fanout; ++i) {
            if (key > best[i].first) {
                for (size_t j = fanout - 1; j > i; --j) best[j] = best[j - 1];
                best[i] = {key, peer.get()};
                break;
            }
        }
    }
    // Still under m_peers_mutex, which keeps the raw Peer pointers in best valid.
    for (size_t i = 0; i < fanout && best[i].first != 0; ++i) QueueAddressForPeer(*best[i].second, addr);
}

void PeerManagerImpl::ProcessAddrMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& recv,
                                         const std::atomic<bool>& interrupt)
{
    std::vector<CAddress> addrs;
    recv >> WithParams(msg_type == NetMsgType::ADDRV2 ? ADDR_NETWORK_V2 : ADDR_NETWORK_V1, addrs);
    if (!SetupAddressRelay(node, peer)) {
        LogDebug(QDLog::NET, "ignoring %s message from %s peer=%d\n", msg_type,
                 ConnectionTypeName(node.m_connection_type), node.m_id);
        return;
    }
    if (addrs.size() > MAX_ADDR_TO_SEND) {
        Misbehaving(peer, tfm::format("%s message size = %u", msg_type, addrs.size()));
        return;
    }

    const std::chrono::microseconds now{NowMicros()};
    // Refills by elapsed time: 5 tokens and 30 s give 5 + 30 * 0.1 = 8. A clock that went
    // backwards counts as zero elapsed, and a balance already at or above the cap is left alone.
    if (peer.m_addr_tokens < MAX_ADDR_PROCESSING_TOKEN_BUCKET) {
        const double elapsed{std::chrono::duration<double>(std::max(now - peer.m_addr_tokens_time, 0us)).count()};
        peer.m_addr_tokens = std::min(peer.m_addr_tokens + elapsed * MAX_ADDR_RATE_PER_SECOND,
                                      MAX_ADDR_PROCESSING_TOKEN_BUCKET);
    }
    // Updated even when the bucket was full, so time spent full earns no credit later.
    peer.m_addr_tokens_time = now;
    const bool rate_limited{!NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::Addr)};

    // Shuffled so that the sender's order does not decide which addresses are dropped once the
    // tokens run out.
    for (size_t i = addrs.size(); i > 1; --i) std::swap(addrs[i - 1], addrs[m_random.UniformBelow(uint64_t{i})]);

    const int64_t now_s{NodeClock::Current()};
    uint64_t processed{0};
    uint64_t dropped{0};
    std::vector<CAddress> kept;
    for (CAddress& addr : addrs) {
        // Returning here also skips the counters and the storage of addresses kept so far.
        if (interrupt) return;
        // Peers with the Addr permission spend tokens too, but carry on when none are left.
        if (peer.m_addr_tokens < 1.0) {
            if (rate_limited) {
                ++dropped;
                continue;
            }
        } else {
            peer.m_addr_tokens -= 1.0;
        }
        if (!(addr.m_services & (NODE_NETWORK | NODE_NETWORK_LIMITED)) &&
            !HasDesiredServices(static_cast<ServiceFlags>(addr.m_services))) {
            continue;
        }
        // An implausible time becomes five days ago, which also makes the address too old for the
        // forwarding check below.
        if (addr.m_time <= ADDR_TIME_FLOOR || addr.m_time > now_s + ADDR_FUTURE_TOLERANCE) {
            addr.m_time = now_s - ADDR_IMPLAUSIBLE_AGE;
        }
        // Marked before the ban check, so even a rejected address is not sent back to the peer
        // that gave it.
        NoteAddressKnown(peer, addr);
        if (m_banman && (m_banman->IsAddressDiscouraged(addr) || m_banman->IsAddressBanned(addr))) continue;
        ++processed;
        const bool reachable{g_reachable_networks.Contains(addr)};
        // Only small, unsolicited messages are forwarded. The size is that of the whole message,
        // dropped entries included: 10 addresses qualify, 11 do not.
        if (addr.m_time > now_s - ADDR_FRESH_AGE && !peer.m_getaddr_outstanding &&
            addrs.size() <= MAX_ADDR_TO_FORWARD_PER_MESSAGE && addr.IsPubliclyRoutable()) {
            ForwardAddress(peer.m_id, addr, reachable);
        }
        if (reachable) kept.push_back(addr);
    }
    peer.m_addr_accepted += processed;
    peer.m_addr_dropped += dropped;
    LogDebug(QDLog::NET, "Received addr: %u addresses (%u processed, %u rate-limited) from peer=%d\n", addrs.size(),
             processed, dropped, node.m_id);
    m_addrman.Add(kept, node.m_addr, ADDR_TIME_PENALTY);
    // Cleared only after the loop, so the entire message counts as a "getaddr" reply. A full
    // message leaves the flag set, since more may follow.
    if (addrs.size() < MAX_ADDR_TO_SEND) peer.m_getaddr_outstanding = false;
    // A single address does not complete the fetch; the connection stays open for a larger answer.
    if (node.m_connection_type == ConnectionType::ADDR_FETCH && addrs.size() > 1) {
        LogDebug(QDLog::NET, "addrfetch connection completed, %s\n", node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
    }
}

// Only fills the queue; SendQueuedAddresses sends the answer when the peer's timer expires. Each
// peer is answered once.
void PeerManagerImpl::ProcessGetAddr(Peer& peer, CNode& node)
{
    if (!node.IsInbound()) {
        LogDebug(QDLog::NET, "Ignoring \"getaddr\" from %s connection. peer=%d\n",
                 ConnectionTypeName(node.m_connection_type), node.m_id);
        return;
    }
    CheckNonFatalOrThrow(SetupAddressRelay(node, peer), "SetupAddressRelay(pfrom, peer)",
                         std::source_location::current());
    if (peer.m_getaddr_answered) {
        LogDebug(QDLog::NET, "Ignoring repeated \"getaddr\". peer=%d\n", node.m_id);
        return;
    }
    peer.m_getaddr_answered = true;
    // Pending announcements are discarded, leaving the whole queue to the answer.
    peer.m_addr_send_queue.clear();
    const std::vector<CAddress> addrs{
        NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::Addr)
            ? m_connman.SampleKnownAddresses(MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND, std::nullopt)
            : m_connman.CachedAddressResponse(node, MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND)};
    for (const CAddress& addr : addrs) QueueAddressForPeer(peer, addr);
}

// The first announcement is pushed at once; later ones go through the queue. The next time is set
// even if no usable local address was found.
void PeerManagerImpl::SendSelfAnnouncement(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    // A zero time means no announcement has been attempted yet.
    const bool first{peer.m_next_self_announce_at.count() == 0};
    // Our address was sent before: forget it was known, or it would be filtered out.
    if (!first) peer.m_addr_known->Clear();
    if (const std::optional<CService> local{GetLocalAddrForPeer(node)}) {
        const CAddress addr{*local, static_cast<uint64_t>(peer.m_local_services), NodeClock::Current()};
        if (!first) {
            QueueAddressForPeer(peer, addr);
        } else if (AcceptsAddressFormat(peer, addr)) {
            m_connman.PushMessage(node, MakeAddrMsg(peer.m_addrv2, {addr}));
        }
    }
    peer.m_next_self_announce_at = now + m_random.ExponentialDuration(
                                             std::chrono::microseconds{AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL});
}

void PeerManagerImpl::SendQueuedAddresses(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (!peer.m_addr_relay_on) return;
    std::lock_guard lock{peer.m_addr_timer_mutex};
    // Runs before the flush, so a newly queued own address can leave in the same pass.
    if (g_listen && !m_chainman.InInitialDownload() && peer.m_next_self_announce_at < now) {
        SendSelfAnnouncement(node, peer, now);
    }
    if (now <= peer.m_next_addr_at) return;
    peer.m_next_addr_at = now + m_random.ExponentialDuration(std::chrono::microseconds{AVG_ADDRESS_BROADCAST_INTERVAL});

    auto& queue{peer.m_addr_send_queue};
    if (queue.size() > MAX_ADDR_TO_SEND) queue.resize(MAX_ADDR_TO_SEND);
    // Checking and marking in one step also removes duplicates: a queue of A, B, A is sent as A,
    // B.
    std::erase_if(queue, [&](const CAddress& addr) {
        const std::vector<uint8_t> key{addr.BucketKey()};
        if (peer.m_addr_known->Holds(key)) return true;
        peer.m_addr_known->Add(key);
        return false;
    });
    if (queue.empty()) return;
    m_connman.PushMessage(node, MakeAddrMsg(peer.m_addrv2, queue));
    queue.clear();
    // clear() keeps the capacity, so the memory of a large answer is released here.
    if (queue.capacity() > MAX_ADDR_QUEUE_SPARE_CAPACITY) queue.shrink_to_fit();
}

} // namespace peerman_detail
