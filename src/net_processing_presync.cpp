// Low-work header pre-synchronisation: a peer's header chain that does not
// yet claim enough work is checked twice before any of it is stored.

#include <net_processing_impl.h>

#include <headerssync.h>
#include <logging/logging.h>
#include <validation.h>

namespace peerman_detail {

bool PresyncProgress::operator<(const PresyncProgress& other) const
{
    // Work first; with equal work no height sorts below any height.
    if (work != other.work) return work < other.work;
    // Decides only between equal work. Height is compared before time, so (800, 5) sorts below
    // (800, 9), and an entry without a height sorts below one that has it.
    return height_and_time < other.height_and_time;
}

// True means the batch was dealt with here and headers is now empty, so the caller has nothing
// left to store. False leaves the headers untouched: their chain claims enough work.
bool PeerManagerImpl::TryLowWorkHeadersSync(Peer& peer, CNode& node, const CBlockIndex& chain_start,
                                            std::vector<CBlockHeader>& headers)
{
    // The batch counts together with the chain it builds on: a start at 100 plus headers worth 20
    // gives 120, which is low work under a threshold of 150.
    const arith_uint256 total_work{chain_start.nChainWork + SumHeadersWork(headers)};
    const arith_uint256 threshold{HeadersWorkThreshold()};
    if (total_work >= threshold) return false;
    // A batch below the message limit shows that the peer has no more to send, so its chain ends
    // under the threshold and is dropped.
    if (static_cast<int32_t>(headers.size()) == m_options.headers_per_message) {
        // A full batch may be the start of a longer chain: check it twice first.
        std::lock_guard lock{peer.m_presync_mutex};
        // Replaces any earlier sync of this peer. The same batch is then fed in through the
        // continuation path, which takes no presync lock itself and relies on the one held here.
        peer.m_low_work_sync = std::make_unique<HeadersSyncState>(
            peer.m_id, m_chainparams.GetConsensus(), m_chainparams.HeadersSync(), chain_start, threshold);
        (void)IsContinuationOfLowWorkHeadersSync(peer, node, headers);
    } else {
        LogDebug(QDLog::NET, "Ignoring low-work chain (height=%u) from peer=%d\n",
                 chain_start.nHeight + headers.size(), node.m_id);
    }
    headers.clear();
    return true;
}

// Feeds a batch to the peer's running sync. On success headers is replaced by what the sync
// releases, which may be nothing; on false there was no sync or it rejected the batch. The caller
// must hold the peer's m_presync_mutex.
bool PeerManagerImpl::IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& node,
                                                         std::vector<CBlockHeader>& headers)
{
    if (!peer.m_low_work_sync) return false;
    HeadersSyncState& sync{*peer.m_low_work_sync};
    const bool full{static_cast<int32_t>(headers.size()) == m_options.headers_per_message};
    HeadersSyncState::ProcessingResult result{sync.ProcessNextHeaders(headers, full)};
    // The last request has been answered, so its time is cleared before the next one is attempted
    // below.
    if (result.success) peer.m_last_getheaders_at = {};
    if (result.request_more) {
        const std::vector<uint256> locator{sync.NextRequestLocator()};
        // The emptiness test also protects the front() call in the log line.
        if (!locator.empty() && SendGetHeadersUnlessPending(node, CBlockLocator{locator}, peer)) {
            LogDebug(QDLog::NET, "more getheaders (from %s) to peer=%d\n", locator.front().ToHexString(), node.m_id);
        }
    }
    if (sync.GetState() == HeadersSyncState::State::Final) {
        // This destroys the object behind the sync reference, so only result may be used from here
        // on.
        peer.m_low_work_sync.reset();
        std::lock_guard lock{m_headers_presync_mutex};
        m_presync_progress.erase(peer.m_id);
    } else {
        NotePresyncProgress(peer.m_id, sync);
    }
    if (result.success) headers = std::move(result.headers);
    return result.success;
}

// Stores this peer's progress and works out whether it now leads. A report becomes due only when
// the leader itself moved and is still in the first phase, where a height is known.
void PeerManagerImpl::NotePresyncProgress(NodeId id, const HeadersSyncState& sync)
{
    PresyncProgress progress{.work = sync.GetPresyncWork(), .height_and_time = std::nullopt};
    if (sync.GetState() == HeadersSyncState::State::Presync) {
        progress.height_and_time = std::pair{sync.GetPresyncHeight(), sync.GetPresyncTime()};
    }
    std::lock_guard lock{m_headers_presync_mutex};
    // Stored before the search, so the map holds at least this entry and begin() below can be
    // dereferenced.
    m_presync_progress[id] = progress;
    bool best_is_this_peer{false};
    const auto best{m_presync_progress.find(m_presync_best_peer)};
    if (best == m_presync_progress.end()) {
        // The best peer is gone: the greatest progress left takes its place,
        // the first found on a tie.
        auto greatest{m_presync_progress.begin()};
        for (auto it{m_presync_progress.begin()}; it != m_presync_progress.end(); ++it) {
            if (greatest->second < it->second) greatest = it;
        }
        m_presync_best_peer = greatest->first;
        best_is_this_peer = greatest->first == id;
    } else if (best->first == id || best->second < progress) {
        // The leader keeps its place on its own updates; another peer must be strictly ahead to
        // take over, so a tie changes nothing.
        m_presync_best_peer = id;
        best_is_this_peer = true;
    }
    if (best_is_this_peer && progress.height_and_time) m_presync_report_due = true;
}

void PeerManagerImpl::DiscardLowWorkHeadersSync(Peer& peer)
{
    // The peer's mutex is taken before the shared progress mutex, the same order as in the
    // continuation path; reversing it in one place could deadlock.
    std::lock_guard lock{peer.m_presync_mutex};
    peer.m_low_work_sync.reset();
    std::lock_guard progress_lock{m_headers_presync_mutex};
    // The best peer id may now point at a missing entry. NotePresyncProgress then picks a new
    // leader at its next call.
    m_presync_progress.erase(peer.m_id);
}

void PeerManagerImpl::MaybeReportHeadersPresync()
{
    // Reads and clears the flag in one atomic step, so progress noted after this point causes
    // another report.
    if (!m_presync_report_due.exchange(false)) return;
    std::optional<std::pair<int64_t, uint32_t>> height_and_time;
    {
        // The values are copied out under the lock, and the call into m_chainman is made after it
        // is released.
        std::lock_guard lock{m_headers_presync_mutex};
        const auto best{m_presync_progress.find(m_presync_best_peer)};
        // The leader's entry may have been erased since the flag was set; then nothing is
        // reported.
        if (best != m_presync_progress.end()) height_and_time = best->second.height_and_time;
    }
    if (height_and_time) m_chainman.ReportHeadersPresync(height_and_time->first, height_and_time->second);
}

} // namespace peerman_detail
