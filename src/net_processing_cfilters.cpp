// Compact block filter serving: "getcfilters", "getcfheaders" and
// "getcfcheckpt" answered from the block filter index.

#include <net_processing_impl.h>

#include <blockfilter.h>
#include <index/blockfilterindex.h>
#include <logging/logging.h>
#include <validation.h>

#include <limits>

namespace peerman_detail {

namespace {

// Serves block filters, filter headers and evenly spaced checkpoint headers to peers out of the
// block filter index. Each of the three handlers reads its request, lets PrepareBlockFilterRequest
// check it and find the stop block and the index, then looks up the data and sends it. A request
// that breaks the rules marks the peer for disconnection, while a failed lookup on our side is
// only logged and leaves the request unanswered.
constexpr uint32_t MAX_GETCFILTERS_SIZE{1000};
constexpr uint32_t MAX_GETCFHEADERS_SIZE{2000};
constexpr int CFCHECKPT_INTERVAL{1000};

/** The payload of "getcfilters" and "getcfheaders". */
struct RangeRequest {
    // Kept as the raw byte so that replies can repeat it as received. Type() casts it without a
    // range check; PrepareBlockFilterRequest then turns away everything except Basic.
    uint8_t type_byte{0};
    uint32_t start_height{0};
    uint256 stop_hash;

    BlockFilterType Type() const { return static_cast<BlockFilterType>(type_byte); }
};

RangeRequest ReadRangeRequest(DataStream& recv)
{
    RangeRequest request;
    recv >> request.type_byte >> request.start_height >> request.stop_hash;
    return request;
}

} // namespace

// Checks the filter type, the stop block and the height range in that order. Callers may use
// stop_index and filter_index only after a true result: on some failures stop_index is already set
// while filter_index is not.
bool PeerManagerImpl::PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type,
                                                uint32_t start_height, const uint256& stop_hash,
                                                uint32_t max_height_diff, const CBlockIndex*& stop_index,
                                                BlockFilterIndex*& filter_index)
{
    const bool supported{filter_type == BlockFilterType::Basic && (peer.m_local_services & NODE_COMPACT_FILTERS)};
    if (!supported) {
        LogDebug(QDLog::NET, "peer requested unsupported block filter type: %d, %s\n",
                 static_cast<uint8_t>(filter_type), node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
        return false;
    }
    {
        MutexLockScope lock{cs_main};
        stop_index = m_chainman.m_blockman.LookupBlockIndex(stop_hash);
        if (!stop_index || !IsBlockServable(*stop_index)) {
            LogDebug(QDLog::NET, "peer requested invalid block hash: %s, %s\n", stop_hash.ToHexString(),
                     node.FormatDisconnectMessage(g_log_ips));
            node.m_disconnect_requested = true;
            return false;
        }
    }
    const auto stop_height{static_cast<uint32_t>(stop_index->nHeight)};
    // This test has to come before the subtraction below, which is unsigned and would wrap round
    // to a huge number if the start lay above the stop.
    if (start_height > stop_height) {
        LogDebug(QDLog::NET, "peer sent invalid getcfilters/getcfheaders with start height %d and stop height %d, %s\n",
                 start_height, stop_height, node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
        return false;
    }
    // Both ends are included in the range, hence the >=. With a limit of 1000, heights 0 to 999
    // differ by 999 and pass as 1000 filters, while 0 to 1000 would be 1001 and is refused.
    if (stop_height - start_height >= max_height_diff) {
        LogDebug(QDLog::NET, "peer requested too many cfilters/cfheaders: %d / %d, %s\n",
                 uint64_t{stop_height} - start_height + 1, max_height_diff, node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
        return false;
    }
    filter_index = FindBlockFilterIndex(filter_type);
    // The request itself was in order here and the index is missing on our side, so the peer is
    // not marked for disconnection as in the cases above.
    if (!filter_index) {
        LogDebug(QDLog::NET, "Filter index for supported type %s not found\n", BlockFilterTypeToName(filter_type));
        return false;
    }
    return true;
}

void PeerManagerImpl::ProcessGetCFilters(CNode& node, Peer& peer, DataStream& recv)
{
    const RangeRequest request{ReadRangeRequest(recv)};
    const auto [type_byte, start_height, stop_hash] = request;
    const BlockFilterType filter_type{request.Type()};
    const CBlockIndex* stop_index{nullptr};
    BlockFilterIndex* filter_index{nullptr};
    if (!PrepareBlockFilterRequest(node, peer, filter_type, start_height, stop_hash, MAX_GETCFILTERS_SIZE, stop_index,
                                   filter_index)) {
        return;
    }
    // The whole range is fetched before anything is sent, so a failed lookup yields no reply at
    // all instead of a partial one. After that each block gets a CFILTER message of its own.
    std::vector<BlockFilter> filters;
    if (!filter_index->FindFilterRange(static_cast<int>(start_height), stop_index, filters)) {
        LogDebug(QDLog::NET, "Failed to find block filter in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 BlockFilterTypeToName(filter_type), start_height, stop_hash.ToHexString());
        return;
    }
    for (const BlockFilter& filter : filters) {
        MakeAndPush(node, NetMsgType::CFILTER, type_byte, filter.GetBlockHash(), filter.GetEncodedFilter());
    }
}

void PeerManagerImpl::ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& recv)
{
    const RangeRequest request{ReadRangeRequest(recv)};
    const auto [type_byte, start_height, stop_hash] = request;
    const BlockFilterType filter_type{request.Type()};
    const CBlockIndex* stop_index{nullptr};
    BlockFilterIndex* filter_index{nullptr};
    if (!PrepareBlockFilterRequest(node, peer, filter_type, start_height, stop_hash, MAX_GETCFHEADERS_SIZE, stop_index,
                                   filter_index)) {
        return;
    }
    // Filter headers form a chain, so the peer needs the header just before the range to compute
    // the others from the hashes. For a start height of 500 it is that of block 499; for 0 there
    // is no earlier block and the value keeps its initial state.
    uint256 prev_header;
    if (start_height > 0) {
        const CBlockIndex* prev_block{stop_index->GetAncestor(static_cast<int>(start_height - 1))};
        if (!filter_index->FindFilterHeader(prev_block, prev_header)) {
            LogDebug(QDLog::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                     BlockFilterTypeToName(filter_type), prev_block->GetBlockHash().ToHexString());
            return;
        }
    }
    std::vector<uint256> hashes;
    if (!filter_index->FindFilterHashRange(static_cast<int>(start_height), stop_index, hashes)) {
        LogDebug(QDLog::NET,
                 "Failed to find block filter hashes in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 BlockFilterTypeToName(filter_type), start_height, stop_hash.ToHexString());
        return;
    }
    MakeAndPush(node, NetMsgType::CFHEADERS, type_byte, stop_index->GetBlockHash(), prev_header, hashes);
}

void PeerManagerImpl::ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& recv)
{
    uint8_t type_byte{0};
    uint256 stop_hash;
    recv >> type_byte >> stop_hash;
    const auto filter_type{static_cast<BlockFilterType>(type_byte)};
    const CBlockIndex* stop_index{nullptr};
    BlockFilterIndex* filter_index{nullptr};
    // The request carries no start height, so 0 is passed with the largest possible limit, and the
    // range check does not restrict the stop height.
    if (!PrepareBlockFilterRequest(node, peer, filter_type, /*start_height=*/0, stop_hash,
                                   std::numeric_limits<uint32_t>::max(), stop_index, filter_index)) {
        return;
    }
    // The division drops the remainder: a stop height of 2500 gives two headers, for 1000 and
    // 2000, and one below 1000 gives an empty list, which is still sent.
    std::vector<uint256> headers(static_cast<size_t>(stop_index->nHeight / CFCHECKPT_INTERVAL));
    const CBlockIndex* block{stop_index};
    // Fills the list from its end, so that every GetAncestor call starts at the checkpoint found
    // before and not at the stop block. For two headers, i = 1 looks up height 2000 and i = 0
    // height 1000.
    for (size_t i = headers.size(); i-- > 0;) {
        block = block->GetAncestor(static_cast<int>(i + 1) * CFCHECKPT_INTERVAL);
        if (!filter_index->FindFilterHeader(block, headers[i])) {
            LogDebug(QDLog::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                     BlockFilterTypeToName(filter_type), block->GetBlockHash().ToHexString());
            return;
        }
    }
    MakeAndPush(node, NetMsgType::CFCHECKPT, type_byte, stop_index->GetBlockHash(), headers);
}

} // namespace peerman_detail
