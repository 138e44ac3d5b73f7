// The small control messages of a running connection: latency probes
// ("ping"/"pong"), the fee filter in both directions, the request for our
// memory pool ("mempool") and the light clients' filter commands.

#include <net_processing_impl.h>

#include <consensus/amount.h>
#include <logging/logging.h>
#include <txmempool.h>
#include <validation.h>

#include <algorithm>

namespace peerman_detail {
namespace {

using namespace std::chrono_literals;

// With no ping outstanding, the next one goes out once more than this has passed since the last
// send.
constexpr auto PING_INTERVAL{2min};
// Counted from the send time of the outstanding ping; the test is strict, so a peer at exactly 20
// minutes stays connected.
constexpr auto PING_TIMEOUT{20min};
/** From this common version on "feefilter" is sent. */
constexpr int FEEFILTER_VERSION{70013};
// This is the mean of a random exponential wait, so single gaps can be much shorter or longer.
constexpr auto AVG_FEEFILTER_BROADCAST_INTERVAL{10min};
// Serves twice: a changed fee rate moves the next send only if that send is further off than this,
// and the new time is then drawn below this bound from now.
constexpr auto MAX_FEEFILTER_CHANGE_DELAY{5min};

} // namespace

// Returns true when the type belongs to this group, even if the message was ignored or led to a
// disconnect request. False means that nothing was read from recv.
bool PeerManagerImpl::HandleControlMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& recv,
                                           std::chrono::microseconds time_received)
{
    if (msg_type == NetMsgType::PING) {
        // Peers at or below this version get no pong and their payload stays unread, yet the
        // message counts as handled.
        if (node.m_common_version > BIP0031_VERSION) {
            uint64_t nonce{0};
            recv >> nonce;
            MakeAndPush(node, NetMsgType::PONG, nonce);
        }
    } else if (msg_type == NetMsgType::PONG) {
        ProcessPong(peer, node, recv, time_received);
    } else if (msg_type == NetMsgType::FEEFILTER) {
        ProcessFeeFilter(peer, node, recv);
    } else if (msg_type == NetMsgType::MEMPOOL) {
        ProcessMempoolRequest(peer, node);
    } else {
        return false;
    }
    return true;
}

// Two results are gathered on the way: problem only feeds the log line, while finished decides
// whether the outstanding ping is dropped. A match, a short payload and a zero nonce end it; a
// mismatch leaves it waiting, so the timeout in MaybeSendPing keeps running.
void PeerManagerImpl::ProcessPong(Peer& peer, CNode& node, DataStream& recv, std::chrono::microseconds time_received)
{
    const uint64_t expected{peer.m_ping_nonce};
    // Taken before the nonce is read, since reading consumes the stream and the log line reports
    // the full payload size.
    const size_t available{recv.size()};
    uint64_t nonce{0};
    bool finished{false};
    std::string problem;
    if (available < sizeof(nonce)) {
        problem = "Short payload";
        finished = true;
    } else {
        recv >> nonce;
        // Zero means that no ping is outstanding. This must be tested before the comparison below:
        // otherwise a pong with nonce 0 would equal an expected 0 and count as a match.
        if (expected == 0) {
            problem = "Unsolicited pong without ping";
        } else if (nonce == expected) {
            finished = true;
            // Runs before the round trip is checked, so a clock problem does not keep the
            // transaction from being confirmed.
            if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST) ConfirmPrivateBroadcast(node);
            const auto rtt{time_received - peer.m_ping_sent_at.load()};
            // The receive time is passed in by the caller and may lie before the send time. Sent
            // at 5000us and received at 4900us gives -100us: no ping time is recorded, but the
            // ping still counts as answered.
            if (rtt.count() >= 0) {
                node.RecordPingTime(rtt);
            } else {
                problem = "Timing mishap";
            }
        } else if (nonce == 0) {
            // A zero nonce cannot answer any ping: the peer gave up on it.
            problem = "Nonce zero";
            // Dropping the ping lets a new one go out after the interval instead of running into
            // the timeout.
            finished = true;
        } else {
            // Overlapping pings are normal: the outstanding one stays.
            problem = "Nonce mismatch";
        }
    }
    if (!problem.empty()) {
        LogDebug(QDLog::NET, "pong peer=%d: %s, %x expected, %x received, %u bytes\n", node.m_id, problem, expected,
                 nonce, available);
    }
    if (finished) peer.m_ping_nonce = 0;
}

void PeerManagerImpl::ProcessFeeFilter(Peer& peer, CNode& node, DataStream& recv)
{
    CAmount fee_rate{0};
    recv >> fee_rate;
    // A rate outside the money range is ignored without a log line, and the peer's earlier filter
    // stays in force.
    if (!MoneyRange(fee_rate)) return;
    // A peer without transaction relay state has nowhere to keep the rate; its message is only
    // logged.
    if (TxRelayState* relay{peer.RelayStateOrNull()}) relay->m_peer_min_feerate = fee_rate;
    LogDebug(QDLog::NET, "received: feefilter of %s from peer=%d\n", FeeRate(fee_rate, 1000).ToString(), node.m_id);
}

// Sends nothing itself, but leaves a mark in the peer's relay state. The Mempool permission passes
// both refusals below. NoBan does not get the request served, it only spares the peer the
// disconnect.
void PeerManagerImpl::ProcessMempoolRequest(Peer& peer, CNode& node)
{
    const bool mempool_permission{NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::Mempool)};
    const bool noban{NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::NoBan)};
    // Without the permission, the request is served only if we offered this peer the bloom filter
    // service.
    if (!(peer.m_local_services & NODE_BLOOM) && !mempool_permission) {
        if (!noban) {
            LogDebug(QDLog::NET, "mempool request with bloom filters disabled, %s\n",
                     node.FormatDisconnectMessage(g_log_ips));
            node.m_disconnect_requested = true;
        }
        return;
    }
    if (m_connman.IsOutboundLimitReached(/*keep_buffer=*/false) && !mempool_permission) {
        if (!noban) {
            LogDebug(QDLog::NET, "mempool request with bandwidth limit reached, %s\n",
                     node.FormatDisconnectMessage(g_log_ips));
            node.m_disconnect_requested = true;
        }
        return;
    }
    if (TxRelayState* relay{peer.RelayStateOrNull()}) {
        // The flag is shared with the inventory state under this mutex, so it is set only while
        // holding it.
        std::lock_guard lock{relay->m_tx_inventory_mutex};
        relay->m_mempool_requested = true;
    }
}

// Only marks the peers; each ping leaves at that peer's next MaybeSendPing, even if an earlier one
// is still unanswered.
void PeerManagerImpl::QueuePingForAllPeers()
{
    std::lock_guard lock{m_peers_mutex};
    for (const auto& [id, peer] : m_peers) peer->m_ping_requested = true;
}

// Checks for a timeout first, then sends a ping if one was requested or the interval has run out.
// The order matters: a requested ping overwrites the send time, so sending first would restart the
// clock of a peer that is already overdue.
void PeerManagerImpl::MaybeSendPing(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    const std::chrono::microseconds sent_at{peer.m_ping_sent_at.load()};
    if (m_connman.PastConnectGrace(node, now) && peer.m_ping_nonce != 0 && now > sent_at + PING_TIMEOUT) {
        LogDebug(QDLog::NET, "ping timeout: %fs, %s", std::chrono::duration<double>(now - sent_at).count(),
                 node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
        return;
    }
    // An unanswered ping holds back the periodic one, but not a requested one. The requested ping
    // replaces the nonce, so a late pong to the older ping then shows up as a mismatch.
    if (!peer.m_ping_requested && !(peer.m_ping_nonce == 0 && now > sent_at + PING_INTERVAL)) return;

    // Zero is reserved for "no ping outstanding", so the draw is repeated until the nonce is
    // something else.
    uint64_t nonce{0};
    FastRandomContext rng;
    while (nonce == 0) nonce = rng.NextUint64();
    peer.m_ping_requested = false;
    // Set for old peers too, as the interval is measured from it whether or not a pong can come.
    peer.m_ping_sent_at = now;
    if (node.m_common_version > BIP0031_VERSION) {
        // Stored before the push so that the expected value is in place when the pong arrives.
        peer.m_ping_nonce = nonce;
        MakeAndPush(node, NetMsgType::PING, nonce);
    } else {
        // Such a peer cannot answer with a matching pong.
        peer.m_ping_nonce = 0;
        // Goes out without a nonce. As the stored nonce is 0, the timeout above does not apply to
        // this ping, and the next one follows after the interval.
        MakeAndPush(node, NetMsgType::PING);
    }
}

// Tells the peer the lowest fee rate worth announcing to us. Sends happen at random times, and
// only if the value changed. A big change brings a distant send forward: after sending 3000, a
// current rate below 2250 or above 4000 does so.
void PeerManagerImpl::SendFeeFilterIfDue(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (m_options.blocks_only_mode || !m_mempool || node.m_common_version < FEEFILTER_VERSION ||
        NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::ForceRelay) ||
        node.m_connection_type == ConnectionType::BLOCK_RELAY) {
        return;
    }
    CAmount current{m_mempool->CurrentMinFeeRate(m_mempool->Options().max_pool_bytes).FeePerThousand()};
    if (m_chainman.InInitialDownload()) {
        // Nothing to relay to us yet: ask for nothing.
        current = MAX_MONEY;
    } else {
        // During the download the quantized MAX_MONEY is what peers are sent, so finding it as the
        // last value sent marks a peer that still holds that filter. Setting its next send time to
        // zero makes the test below succeed at once.
        static const CAmount max_filter{m_fee_filter_rounding.Quantize(MAX_MONEY)};
        // The download just ended: the real filter goes out now.
        if (peer.m_feefilter_sent == max_filter) peer.m_next_feefilter_at = 0us;
    }
    if (now > peer.m_next_feefilter_at) {
        // Quantizing can give a rate under our own relay floor. With 900 quantized and a floor of
        // 1000, the peer is told 1000.
        const CAmount value{std::max(m_fee_filter_rounding.Quantize(current),
                                     m_mempool->Options().relay_floor_feerate.FeePerThousand())};
        if (value != peer.m_feefilter_sent) {
            MakeAndPush(node, NetMsgType::FEEFILTER, value);
            peer.m_feefilter_sent = value;
        }
        // The next time is drawn even when the value was unchanged and nothing was sent.
        peer.m_next_feefilter_at = now + m_random.ExponentialDuration(
                                             std::chrono::microseconds{AVG_FEEFILTER_BROADCAST_INTERVAL});
    } else if (now + MAX_FEEFILTER_CHANGE_DELAY < peer.m_next_feefilter_at &&
               (current < peer.m_feefilter_sent * 3 / 4 || current > peer.m_feefilter_sent * 4 / 3)) {
        // A large change goes out sooner than the next regular send.
        peer.m_next_feefilter_at =
            now + std::chrono::microseconds{m_random.UniformBelow(static_cast<uint64_t>(
                      std::chrono::microseconds{MAX_FEEFILTER_CHANGE_DELAY}.count()))};
    }
}

} // namespace peerman_detail
