#ifndef QUENDAL_NODE_TXRECONCILIATION_H
#define QUENDAL_NODE_TXRECONCILIATION_H

// Registration of peers for set reconciliation of transaction announcements
// (BIP 330). The node negotiates and records the shared salt; it runs no
// reconciliation rounds.

#include <cstdint>
#include <memory>
#include <optional>

using NodeId = int64_t;

/** The reconciliation protocol version this node speaks. */
inline constexpr uint32_t TXRECONCILIATION_VERSION{1};

/** A registered peer: who starts the rounds and the 128-bit salt both sides share. */
struct ReconciliationPeerState {
    //! We initiate the rounds: the peer is not inbound.
    bool we_initiate{false};
    uint64_t k0{0};
    uint64_t k1{0};
};

enum class ReconciliationRegisterResult {
    NotPreRegistered = 0,
    Registered = 1,
    DuplicateRegistration = 2,
    VersionTooLow = 3,
};

/** Per-peer reconciliation negotiation. Safe for concurrent use: every call
 *  holds one lock for its whole run. */
class TxReconciliationTracker
{
public:
    explicit TxReconciliationTracker(uint32_t local_version);
    ~TxReconciliationTracker();
    TxReconciliationTracker(const TxReconciliationTracker&) = delete;
    TxReconciliationTracker& operator=(const TxReconciliationTracker&) = delete;

    /** Draws our salt for the peer and remembers it, unless the peer is
     *  already known (then the entry stays as it is); returns the drawn salt,
     *  which goes into our "sendtxrcncl". */
    uint64_t PreRegisterPeer(NodeId peer_id);

    /** Completes the negotiation with the version and salt of the peer's
     *  "sendtxrcncl". Anything but Registered leaves the entry unchanged. */
    ReconciliationRegisterResult RegisterPeer(NodeId peer_id, bool is_peer_inbound, uint32_t peer_version,
                                              uint64_t remote_salt);

    bool IsRegistered(NodeId peer_id) const;

    /** The negotiated state of a registered peer; none otherwise. */
    std::optional<ReconciliationPeerState> PeerState(NodeId peer_id) const;

    /** Drops whatever is known of the peer. */
    void ForgetPeer(NodeId peer_id);

private:
    class Impl;
    const std::unique_ptr<Impl> m_impl;
};

#endif // QUENDAL_NODE_TXRECONCILIATION_H
