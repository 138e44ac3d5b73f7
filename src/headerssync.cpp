/*
 * Syncs headers from one peer in two passes, so that headers are buffered only after the peer has
 * shown a chain with enough work. The first pass keeps the last header and one bit for some
 * heights; the second fetches the headers again from the chain start, checks them against those
 * bits and hands them out in order. NextRequestLocator says what to ask for and ProcessNextHeaders
 * takes the answer, until Finish ends the sync. Both passes pick the committed heights by
 * m_commit_offset, which must not change between them.
 */
#include <headerssync.h>

#include <chain.h>
#include <consensus/params.h>
#include <logging/logging.h>
#include <pow.h>
#include <random/random.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>

void CommitmentBitQueue::PushBack(bool bit)
{
    // Positions count from the start of the front block, popped bits included: with m_front 3 and
    // m_size 5 the new bit goes to position 8. A position equal to the capacity means the last
    // block is full or there is none yet.
    const size_t pos{m_front + static_cast<size_t>(m_size)};
    if (pos == m_blocks.size() * BLOCK_BITS) m_blocks.push_back(std::make_unique<std::bitset<BLOCK_BITS>>());
    (*m_blocks[pos / BLOCK_BITS])[pos % BLOCK_BITS] = bit;
    ++m_size;
}

bool CommitmentBitQueue::PopFront()
{
    Assert(m_size > 0);
    const bool bit{(*m_blocks.front())[m_front]};
    --m_size;
    // A drained block goes at once, so memory follows the bits still held.
    if (++m_front == BLOCK_BITS) {
        m_blocks.pop_front();
        m_front = 0;
    }
    // Emptying the queue also drops a partly read block. m_front must return to 0 with it, because
    // PushBack adds a block only when the position equals the capacity, which is now 0.
    if (m_size == 0) {
        m_blocks.clear();
        m_front = 0;
    }
    return bit;
}

void CommitmentBitQueue::Release()
{
    // Swapping with a temporary also gives back the deque's own storage, which clear() may keep.
    std::deque<std::unique_ptr<std::bitset<BLOCK_BITS>>>{}.swap(m_blocks);
    m_front = 0;
    m_size = 0;
}

// The previous hash is not stored, being the hash of the header before; the result has the
// original block hash only if hash_prev_block is that value.
CBlockHeader CompressedHeader::GetFullHeader(const uint256& hash_prev_block) const
{
    CBlockHeader header;
    header.nVersion = nVersion;
    header.hashPrevBlock = hash_prev_block;
    header.hashMerkleRoot = hashMerkleRoot;
    header.nTime = nTime;
    header.nBits = nBits;
    header.nNonce = nNonce;
    return header;
}

namespace {

uint64_t DrawCommitmentOffset(const HeadersSyncParams& params)
{
    // A period of 0 stops here, before the constructor divides by it and the passes take heights
    // modulo it.
    Assert(params.commitment_period > 0);
    return FastRandomContext{}.UniformBelow(params.commitment_period);
}

} // namespace

HeadersSyncState::HeadersSyncState(int64_t id, const Consensus::Params& consensus_params,
                                   const HeadersSyncParams& params, const CBlockIndex& chain_start,
                                   const arith_uint256& minimum_required_work)
    : m_commit_offset{DrawCommitmentOffset(params)},
      m_id{id},
      m_consensus_params{consensus_params},
      m_params{params},
      m_chain_start{chain_start},
      m_minimum_required_work{minimum_required_work},
      m_current_chain_work{chain_start.nChainWork},
      m_last_header_received{chain_start.GetBlockHeader()},
      m_current_height{chain_start.nHeight}
{
    // Timestamps rise by at least a second every six headers (the median-time
    // rule) and may run two hours ahead, which bounds the chain a peer can
    // claim since the chain start, and with it the commitments kept.
    const int64_t seconds_since_start{NodeClock::Current() - chain_start.MedianTimePast() + 7200};
    // The clamp keeps a negative time span from becoming a huge unsigned limit. With 592800
    // seconds since the median time and a period of 600, the limit is (592800 + 7200) * 6 / 600 =
    // 6000.
    m_max_commitments = static_cast<uint64_t>(std::max<int64_t>(seconds_since_start, 0)) * 6 /
                        m_params.commitment_period;
    LogDebug(QDLog::NET, "Initial headers sync started with peer=%d: height=%i, max_commitments=%i, min_work=%s\n",
             m_id, m_current_height, m_max_commitments, m_minimum_required_work.ToHexString());
}

HeadersSyncState::ProcessingResult HeadersSyncState::ProcessNextHeaders(const std::vector<CBlockHeader>& headers,
                                                                        bool full)
{
    ProcessingResult result;
    // An empty message leaves the sync as it was, since Finish is not reached.
    if (headers.empty() || m_download_state == State::Final) return result;

    if (m_download_state == State::Presync) {
        result.success = ValidateAndStoreHeadersCommitments(headers);
        if (result.success) {
            // The message that reaches the required work may be the peer's last and so not full;
            // the second pass must still be requested.
            if (full || m_download_state == State::Redownload) {
                result.request_more = true;
            } else {
                LogDebug(QDLog::NET,
                         "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i "
                         "(presync phase)\n",
                         m_id, m_current_height);
            }
        }
    } else {
        result.success = std::ranges::all_of(
            headers, [this](const CBlockHeader& header) { return ValidateAndStoreRedownloadedHeader(header); });
        if (result.success) {
            result.headers = PopReadyHeaders();
            // PopReadyHeaders drains the buffer once the flag is set, so this is the normal end:
            // no more is requested, even after a full message.
            if (m_redownloaded_headers.empty() && m_process_all_remaining_headers) {
                LogDebug(QDLog::NET,
                         "Initial headers sync complete with peer=%d: releasing all at height=%i (redownload phase)\n",
                         m_id, m_redownload_buffer_last_height);
            } else if (full) {
                result.request_more = true;
            } else {
                LogDebug(QDLog::NET,
                         "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i "
                         "(redownload phase)\n",
                         m_id, m_redownload_buffer_last_height);
            }
        }
    }
    // Failure and completion both end here. Ready headers are already in result, so clearing the
    // buffer does not lose them.
    if (!(result.success && result.request_more)) Finish();
    return result;
}

bool HeadersSyncState::ValidateAndStoreHeadersCommitments(const std::vector<CBlockHeader>& headers)
{
    if (m_download_state != State::Presync) return false;
    // Only the first link is compared here, so headers must not be empty and must already be
    // linked to one another.
    if (headers[0].hashPrevBlock != m_last_header_received.BlockHash()) {
        LogDebug(QDLog::NET,
                 "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (presync phase)\n",
                 m_id, m_current_height);
        return false;
    }
    for (const CBlockHeader& header : headers) {
        if (!ValidateAndProcessSingleHeader(header)) return false;
    }
    // Compared after the whole message, so its later headers leave commitments too. The second
    // pass compares after each header and so needs no more bits than were kept for the same chain.
    if (m_current_chain_work >= m_minimum_required_work) {
        m_redownloaded_headers.clear();
        // Heights restart at the chain start too, so the second pass meets the same committed
        // heights in the same order.
        m_redownload_buffer_last_height = m_chain_start.nHeight;
        m_redownload_buffer_first_prev_hash = m_chain_start.GetBlockHash();
        m_redownload_buffer_last_hash = m_chain_start.GetBlockHash();
        m_redownload_chain_work = m_chain_start.nChainWork;
        m_download_state = State::Redownload;
        LogDebug(QDLog::NET,
                 "Initial headers sync transition with peer=%d: reached sufficient work at height=%i, "
                 "redownloading from height=%i\n",
                 m_id, m_current_height, m_redownload_buffer_last_height);
    }
    return true;
}

bool HeadersSyncState::ValidateAndProcessSingleHeader(const CBlockHeader& current)
{
    if (m_download_state != State::Presync) return false;
    const int64_t next_height{m_current_height + 1};
    if (!IsDifficultyTransitionPermitted(m_consensus_params, next_height, m_last_header_received.nBits,
                                         current.nBits)) {
        LogDebug(QDLog::NET,
                 "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (presync "
                 "phase)\n",
                 m_id, next_height);
        return false;
    }
    // With a period of 600 and an offset of 17, heights 617, 1217 and 1817 each leave a bit.
    if (static_cast<uint64_t>(next_height) % m_params.commitment_period == m_commit_offset) {
        m_header_commitments.PushBack(CommitmentBit(current.BlockHash()));
        if (m_header_commitments.Size() > m_max_commitments) {
            LogDebug(QDLog::NET,
                     "Initial headers sync aborted with peer=%d: exceeded max commitments at height=%i (presync "
                     "phase)\n",
                     m_id, next_height);
            return false;
        }
    }
    m_current_chain_work += ComputeBlockProof(current.nBits);
    m_last_header_received = current;
    m_current_height = next_height;
    return true;
}

bool HeadersSyncState::ValidateAndStoreRedownloadedHeader(const CBlockHeader& header)
{
    if (m_download_state != State::Redownload) return false;
    const int64_t next_height{m_redownload_buffer_last_height + 1};
    if (header.hashPrevBlock != m_redownload_buffer_last_hash) {
        LogDebug(QDLog::NET,
                 "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (redownload "
                 "phase)\n",
                 m_id, next_height);
        return false;
    }
    // For the first header after the chain start the buffer is empty, so the chain start supplies
    // the previous nBits.
    const uint32_t previous_nbits{m_redownloaded_headers.empty() ? m_chain_start.nBits
                                                                 : m_redownloaded_headers.back().nBits};
    if (!IsDifficultyTransitionPermitted(m_consensus_params, next_height, previous_nbits, header.nBits)) {
        LogDebug(QDLog::NET,
                 "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (redownload "
                 "phase)\n",
                 m_id, next_height);
        return false;
    }
    const uint256 hash{header.BlockHash()};
    m_redownload_chain_work += ComputeBlockProof(header.nBits);
    // Set before the commitment check, so the header that reaches the work is itself exempt.
    if (m_redownload_chain_work >= m_minimum_required_work) m_process_all_remaining_headers = true;

    // Once the work is reached the bits no longer matter: a peer whose chain
    // grew between the passes is not failed for running out of them.
    if (!m_process_all_remaining_headers &&
        static_cast<uint64_t>(next_height) % m_params.commitment_period == m_commit_offset) {
        // Reached when the second chain passes more committed heights than the first without
        // reaching the work. This also upholds PopFront's precondition.
        if (m_header_commitments.Size() == 0) {
            LogDebug(QDLog::NET,
                     "Initial headers sync aborted with peer=%d: commitment overrun at height=%i (redownload "
                     "phase)\n",
                     m_id, next_height);
            return false;
        }
        // Bits leave in the order they were pushed, by rising height, so the front bit belongs to
        // this height.
        if (m_header_commitments.PopFront() != CommitmentBit(hash)) {
            LogDebug(QDLog::NET,
                     "Initial headers sync aborted with peer=%d: commitment mismatch at height=%i (redownload "
                     "phase)\n",
                     m_id, next_height);
            return false;
        }
    }
    m_redownloaded_headers.emplace_back(header);
    m_redownload_buffer_last_height = next_height;
    m_redownload_buffer_last_hash = hash;
    return true;
}

std::vector<CBlockHeader> HeadersSyncState::PopReadyHeaders()
{
    std::vector<CBlockHeader> ready;
    // Until the work is reached, a header leaves only with redownload_holdback later ones behind
    // it. With a holdback of 6000 and a period of 600, ten committed heights above it have been
    // checked by then; a different chain whose bits match half the time passes them about once in
    // 1024.
    while (m_redownloaded_headers.size() > m_params.redownload_holdback ||
           (!m_redownloaded_headers.empty() && m_process_all_remaining_headers)) {
        ready.push_back(m_redownloaded_headers.front().GetFullHeader(m_redownload_buffer_first_prev_hash));
        m_redownloaded_headers.pop_front();
        // The released header's hash is the previous hash of the new front, which the next turn or
        // the next call needs.
        m_redownload_buffer_first_prev_hash = ready.back().BlockHash();
    }
    return ready;
}

std::vector<uint256> HeadersSyncState::NextRequestLocator() const
{
    if (m_download_state == State::Final) return {};
    std::vector<uint256> locator;
    // Right after the switch to the second pass this is the chain start's own hash, which makes
    // the peer send the same headers again.
    locator.push_back(m_download_state == State::Presync ? m_last_header_received.BlockHash()
                                                         : m_redownload_buffer_last_hash);
    // These entries give a peer that does not know the first hash an earlier block to continue
    // from.
    const std::vector<uint256> start{LocatorEntries(&m_chain_start)};
    locator.insert(locator.end(), start.begin(), start.end());
    return locator;
}

size_t HeadersSyncState::MemoryUsage() const
{
    return m_header_commitments.MemoryUsage() + m_redownloaded_headers.size() * sizeof(CompressedHeader);
}

void HeadersSyncState::Finish()
{
    m_header_commitments.Release();
    std::deque<CompressedHeader>{}.swap(m_redownloaded_headers);
    m_last_header_received.SetNull();
    m_redownload_buffer_last_hash.SetNull();
    m_redownload_buffer_first_prev_hash.SetNull();
    m_process_all_remaining_headers = false;
    m_current_height = 0;
    // In this state ProcessNextHeaders and NextRequestLocator return early, so the hashes cleared
    // above are not used again.
    m_download_state = State::Final;
}
