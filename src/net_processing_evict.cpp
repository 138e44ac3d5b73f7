// Keeping outbound peers useful: dropping those whose chain stays behind
// ours, asking for an extra outbound peer while our tip looks stale,
// trimming the extra peers again, and the peer manager's periodic tasks.

#include <net_processing_impl.h>

#include <logging/logging.h>
#include <util/check.h>
#include <util/scheduler.h>
#include <util/time.h>
#include <validation.h>

#include <limits>

namespace peerman_detail {
namespace {

using namespace std::chrono_literals;

// The timers work together: a lagging peer gets 1200 s to catch up, then 120 s to answer a direct
// request, so a round lasts at least 1320 s before it ends in a disconnect.
constexpr auto EXTRA_PEER_CHECK_INTERVAL{45s};
constexpr auto STALE_CHECK_INTERVAL{600s};
constexpr auto CHAIN_SYNC_TIMEOUT{1200s};
constexpr auto HEADERS_RESPONSE_TIME{120s};
constexpr auto MINIMUM_CONNECT_TIME{30s};

std::string HashOrNone(const CBlockIndex* index)
{
    return index ? index->GetBlockHash().ToHexString() : std::string{"<none>"};
}

} // namespace

// Runs a small state machine per peer. A round stores our tip as the work to reach and starts a
// timer. If the timer runs out, the peer is asked for headers once, and if the second wait runs
// out too, it is dropped. A round begun at 10000 asks at the first call after 11200. If that call
// comes at 11201, the drop comes at the first call after 11321.
void PeerManagerImpl::ConsiderEviction(CNode& node, Peer& peer, std::chrono::seconds now)
{
    NodeSyncState& state{*Assert(State(node.m_id))};
    NodeSyncState::ChainSync& sync{state.m_chain_sync};
    const bool outbound{node.m_connection_type == ConnectionType::OUTBOUND_FULL_RELAY ||
                        node.m_connection_type == ConnectionType::BLOCK_RELAY};
    // Until header sync has started with a peer, an old best block says nothing about its chain,
    // so no timer runs.
    if (sync.m_protect || !outbound || !state.m_sync_started) return;

    const CBlockIndex* tip{m_chainman.ActiveTip()};
    const CBlockIndex* best{state.m_best_known_block};
    // The comparison is by total work, not height, and equal work is enough. A peer with no known
    // best block counts as behind.
    if (best && best->nChainWork >= tip->nChainWork) {
        if (sync.m_timeout != 0s) {
            sync.m_timeout = 0s;
            sync.m_work_header = nullptr;
            sync.m_sent_getheaders = false;
        }
    } else if (sync.m_timeout == 0s || (sync.m_work_header && best && best->nChainWork >= sync.m_work_header->nChainWork)) {
        // The peer caught up with the tip of the last round: it gets a new round against today's tip.
        sync.m_timeout = now + CHAIN_SYNC_TIMEOUT;
        // The target stays fixed for the whole round while our own tip moves on. If the target has
        // work 100 and our tip grows to 103, a peer reaching 100 starts a new round against 103
        // instead of being dropped.
        sync.m_work_header = tip;
        // A leftover true here would make the new round disconnect at its first timeout without
        // asking the peer first.
        sync.m_sent_getheaders = false;
    } else if (sync.m_timeout > 0s && now > sync.m_timeout) {
        if (sync.m_sent_getheaders) {
            LogInfo("Outbound peer has old chain, best known block = %s, %s\n", HashOrNone(best),
                    node.FormatDisconnectMessage(g_log_ips));
            node.m_disconnect_requested = true;
        } else {
            // The timeout and the work header are set and cleared together, so a running timer
            // implies a header.
            Assert(sync.m_work_header);
            // The locator starts one block before the target, so a peer that has the target block
            // can answer with at least that header. Starting at the target itself could bring an
            // empty reply, which proves nothing.
            SendGetHeadersUnlessPending(node, BuildLocator(sync.m_work_header->pprev), peer);
            LogDebug(QDLog::NET,
                     "sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, "
                     "benchmark blockhash: %s)\n",
                     node.m_id, HashOrNone(best), sync.m_work_header->GetBlockHash().ToHexString());
            sync.m_sent_getheaders = true;
            sync.m_timeout = now + HEADERS_RESPONSE_TIME;
        }
    }
}

// Trims block-relay-only and full-relay peers separately, marking at most one of each kind per
// call. Each part picks its victim in a first pass and applies the age and download checks
// afterwards, so a spared victim is not replaced by the second choice.
void PeerManagerImpl::EvictExtraOutboundPeers(std::chrono::seconds now)
{
    if (m_connman.ExtraBlockRelayCount() > 0) {
        // The two youngest block-relay-only peers, with the time of the last block each gave us.
        std::pair<NodeId, std::chrono::seconds> youngest{-1, 0s};
        // The id -1 lies below every real id. Tracking both places makes the result independent of
        // visiting order: ids 5, 9, 7 end with 9 as youngest and 7 as next.
        std::pair<NodeId, std::chrono::seconds> next_youngest{-1, 0s};
        m_connman.ForEachConnectedNode([&](CNode& node) {
            if (node.m_connection_type != ConnectionType::BLOCK_RELAY || node.m_disconnect_requested) return;
            if (node.m_id > youngest.first) {
                next_youngest = youngest;
                youngest = {node.m_id, node.m_last_new_block_time.load()};
            } else if (node.m_id > next_youngest.first) {
                next_youngest = {node.m_id, node.m_last_new_block_time.load()};
            }
        });
        // The youngest goes, unless it gave us the latest block.
        const NodeId victim{youngest.second > next_youngest.second ? next_youngest.first : youngest.first};
        m_connman.ForNodeWithId(victim, [&](CNode& node) {
            const NodeSyncState* state{State(node.m_id)};
            // Dropping a peer with blocks in flight would lose those downloads. A node without
            // sync state is not spared by this test.
            if (state && (now - node.m_connected_time < MINIMUM_CONNECT_TIME || !state->m_blocks_in_flight.empty())) {
                LogDebug(QDLog::NET,
                         "keeping block-relay-only peer=%d chosen for eviction (connect time: %d, blocks_in_flight: "
                         "%d)\n",
                         node.m_id, node.m_connected_time.count(), state->m_blocks_in_flight.size());
            } else {
                node.m_disconnect_requested = true;
                LogDebug(QDLog::NET, "disconnecting extra block-relay-only peer=%d (last block received at time %d)\n",
                         node.m_id, node.m_last_new_block_time.load().count());
            }
            return true;
        });
    }

    if (m_connman.ExtraFullRelayCount() > 0) {
        // The full-relay peer that announced a new block to us longest ago.
        NodeId victim{-1};
        int64_t oldest_announce{std::numeric_limits<int64_t>::max()};
        m_connman.ForEachConnectedNode([&](CNode& node) {
            if (node.m_connection_type != ConnectionType::OUTBOUND_FULL_RELAY || node.m_disconnect_requested) return;
            const NodeSyncState* state{State(node.m_id)};
            if (!state || state->m_chain_sync.m_protect) return;
            // The last such peer on a network keeps us reaching that network.
            if (!m_connman.HasSeveralOutboundOn(node.m_addr.RoutableNetwork())) return;
            // Equal times fall to the higher id, so the longer-standing connection stays.
            if (state->m_last_block_announce_time < oldest_announce ||
                (state->m_last_block_announce_time == oldest_announce && node.m_id > victim)) {
                victim = node.m_id;
                oldest_announce = state->m_last_block_announce_time;
            }
        });
        // No victim is left when every candidate is protected or the last one on its network.
        if (victim == -1) return;
        m_connman.ForNodeWithId(victim, [&](CNode& node) {
            const NodeSyncState* state{Assert(State(node.m_id))};
            // Exactly 30 s of connection time still spares the peer here, while the
            // block-relay-only test above spares it only below 30 s.
            if (now - node.m_connected_time <= MINIMUM_CONNECT_TIME || !state->m_blocks_in_flight.empty()) {
                LogDebug(QDLog::NET,
                         "keeping outbound peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                         node.m_id, node.m_connected_time.count(), state->m_blocks_in_flight.size());
                return true;
            }
            LogDebug(QDLog::NET, "disconnecting extra outbound peer=%d (last block announcement received at time %d)\n",
                     node.m_id, oldest_announce);
            node.m_disconnect_requested = true;
            // The request for an extra peer is withdrawn only after a real eviction; sparing the
            // victim leaves it standing.
            m_connman.SetTryNewOutboundPeer(false);
            return true;
        });
    }
}

bool PeerManagerImpl::TipMayBeStale(std::chrono::seconds now)
{
    // Zero means no tip update has been recorded. Starting the clock now makes this first call
    // return false instead of measuring from the epoch.
    if (m_last_tip_update.load() == 0s) m_last_tip_update = now;
    const std::chrono::seconds stale_age{3 * m_chainparams.GetConsensus().nPowTargetSpacing};
    // With a 600 s block spacing the tip has to be more than 1800 s old. Any block in flight, from
    // whichever peer, counts as progress and rules staleness out.
    return m_last_tip_update.load() < now - stale_age && mapBlocksInFlight.empty();
}

void PeerManagerImpl::CheckForStaleTipAndEvictPeers()
{
    MutexLockScope lock{cs_main};
    const std::chrono::seconds now{NodeClock::Current()};
    // Eviction runs before the stale check because it can switch off the extra-peer request. In
    // the opposite order it could cancel a request made in the same run.
    EvictExtraOutboundPeers(now);
    if (now > m_stale_tip_check_time) {
        if (!IsLoadingBlocks() && m_connman.NetworkActive() && m_connman.OutboundFromAddrman() && TipMayBeStale(now)) {
            LogInfo("Potential stale tip detected, will try using extra outbound peer (last tip update: %d seconds "
                    "ago)\n",
                    (now - m_last_tip_update.load()).count());
            m_connman.SetTryNewOutboundPeer(true);
        } else if (m_connman.GetTryNewOutboundPeer()) {
            m_connman.SetTryNewOutboundPeer(false);
        }
        // The timer is looked at only when the 45 s task runs, so the 600 s interval ends at the
        // next run after it, about 630 s later.
        m_stale_tip_check_time = now + STALE_CHECK_INTERVAL;
    }
    // A one-way latch: extra block-relay-only peers are started once, when the tip is first seen
    // to be recent.
    if (!m_initial_sync_done && TipIsRecent()) {
        m_connman.StartExtraBlockRelayPeers();
        m_initial_sync_done = true;
    }
}

// Supplies the time by which full-relay peers are ranked for eviction. It takes cs_main itself,
// and an id without sync state is ignored.
void PeerManagerImpl::RecordLastBlockAnnounce(NodeId peer_id, int64_t time)
{
    MutexLockScope lock{cs_main};
    if (NodeSyncState* state{State(peer_id)}) state->m_last_block_announce_time = time;
}

// The task captures this, so the peer manager has to outlive the scheduler's use of it.
void PeerManagerImpl::StartScheduledTasks(CScheduler& scheduler)
{
    // The stale-tip decision keeps its own longer timer inside this task.
    scheduler.scheduleEvery([this] { CheckForStaleTipAndEvictPeers(); }, EXTRA_PEER_CHECK_INTERVAL);
    ScheduleBroadcastRetries(scheduler);
}

} // namespace peerman_detail
