// Registration of peers for transaction reconciliation during the handshake.

#include <net_processing_impl.h>

#include <logging/logging.h>

namespace peerman_detail {

// Pre-registration and sending go together: an early return leaves the peer with neither, and
// ProcessSendTxRcncl handles a peer without pre-registration as its own case.
void PeerManagerImpl::MaybeSendTxRcncl(Peer& peer, CNode& node)
{
    if (!m_reconciliation || node.m_connection_type == ConnectionType::ADDR_FETCH || m_options.blocks_only_mode) {
        return;
    }
    TxRelayState* relay{peer.RelayStateOrNull()};
    if (!relay) return;
    {
        // The inner scope releases this mutex before the tracker and the send path are called, so
        // neither runs with it held.
        std::lock_guard lock{relay->m_bloom_filter_mutex};
        if (!relay->m_announce_txs) return;
    }
    const uint64_t salt{m_reconciliation->PreRegisterPeer(node.m_id)};
    MakeAndPush(node, NetMsgType::SENDTXRCNCL, TXRECONCILIATION_VERSION, salt);
}

void PeerManagerImpl::ProcessSendTxRcncl(Peer& peer, CNode& node, DataStream& recv)
{
    if (!m_reconciliation) {
        LogDebug(QDLog::NET, "sendtxrcncl from peer=%d ignored, as our node does not have txreconciliation enabled\n",
                 node.m_id);
        return;
    }
    // Only sets a flag on the node, so the handler must still leave by itself; hence the "return
    // disconnect(...)" form below.
    const auto disconnect{[&](const char* reason) {
        LogDebug(QDLog::NET, "%s, %s\n", reason, node.FormatDisconnectMessage(g_log_ips));
        node.m_disconnect_requested = true;
    }};
    if (node.m_handshake_done) return disconnect("sendtxrcncl received after verack");
    if (RefusesIncomingTxs(node)) return disconnect("sendtxrcncl received to which we indicated no tx relay");
    TxRelayState* relay{peer.RelayStateOrNull()};
    bool announce{false};
    if (relay) {
        std::lock_guard lock{relay->m_bloom_filter_mutex};
        announce = relay->m_announce_txs;
    }
    // A missing relay state ends here too, since announce starts as false.
    if (!announce) return disconnect("sendtxrcncl received which indicated no tx relay to us");

    uint32_t version{0};
    uint64_t salt{0};
    recv >> version >> salt;
    switch (m_reconciliation->RegisterPeer(node.m_id, node.IsInbound(), version, salt)) {
    // Logged and otherwise ignored, so the connection stays; a duplicate or a too low version
    // costs the peer its connection.
    case ReconciliationRegisterResult::NotPreRegistered:
        LogDebug(QDLog::NET, "Ignore unexpected txreconciliation signal from peer=%d\n", node.m_id);
        break;
    case ReconciliationRegisterResult::Registered:
        break;
    case ReconciliationRegisterResult::DuplicateRegistration:
        disconnect("txreconciliation protocol violation (sendtxrcncl received from already registered peer)");
        break;
    case ReconciliationRegisterResult::VersionTooLow:
        disconnect("txreconciliation protocol violation");
        break;
    }
}

void PeerManagerImpl::ForgetUnregisteredReconciliationPeer(const Peer& peer, NodeId id)
{
    // The entry survives only if the peer both uses wtxid and is registered; either one missing
    // drops it. The pointer is tested first because reconciliation may be switched off.
    if (m_reconciliation && (!peer.m_uses_wtxid || !m_reconciliation->IsRegistered(id))) {
        m_reconciliation->ForgetPeer(id);
    }
}

} // namespace peerman_detail
