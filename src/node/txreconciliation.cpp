/*
 * Tracks how far the negotiation of transaction reconciliation has come for each peer. An entry
 * starts as our random salt, drawn by PreRegisterPeer; RegisterPeer replaces it with the state
 * derived from both salts, and ForgetPeer removes it at either stage. A peer must therefore be
 * pre-registered before it can be registered. The public class only forwards to Impl, whose mutex
 * guards the map.
 */
#include <node/txreconciliation.h>

#include <crypto/common.h>
#include <hash.h>
#include <logging/logging.h>
#include <random/random.h>
#include <util/sync.h>

#include <algorithm>
#include <unordered_map>
#include <variant>

namespace {

/** The salt both sides derive: the tagged hash of the two salts, smaller first. */
ReconciliationPeerState SharedSalt(bool we_initiate, uint64_t local_salt, uint64_t remote_salt)
{
    // Ordering the salts gives both ends the same input: with salts 7 and 3, each side hashes 3
    // and then 7. The first 16 bytes of the digest become k0 and k1, read as little-endian
    // integers; the rest is dropped.
    HashWriter writer{HASHER_TXRELAY_SALT};
    writer << std::min(local_salt, remote_salt) << std::max(local_salt, remote_salt);
    const uint256 digest{writer.GetSHA256()};
    return ReconciliationPeerState{.we_initiate = we_initiate,
                                   .k0 = ReadLE64(digest.data()),
                                   .k1 = ReadLE64(digest.data() + 8)};
}

} // namespace

class TxReconciliationTracker::Impl
{
public:
    explicit Impl(uint32_t local_version) : m_local_version{local_version} {}

    uint64_t PreRegisterPeer(NodeId peer_id)
    {
        std::lock_guard lock{m_mutex};
        LogDebug(QDLog::TXRECONCILIATION, "Pre-register peer=%d\n", peer_id);
        const uint64_t salt{FastRandomContext{}.NextUint64()};
        // try_emplace never overwrites, so a repeated call cannot throw a registered peer back to
        // the salt stage.
        m_peer_states.try_emplace(peer_id, salt);
        return salt;
    }

    ReconciliationRegisterResult RegisterPeer(NodeId peer_id, bool is_peer_inbound, uint32_t peer_version,
                                              uint64_t remote_salt)
    {
        std::lock_guard lock{m_mutex};
        const auto it{m_peer_states.find(peer_id)};
        if (it == m_peer_states.end()) return ReconciliationRegisterResult::NotPreRegistered;
        const uint64_t* local_salt{std::get_if<uint64_t>(&it->second)};
        if (!local_salt) return ReconciliationRegisterResult::DuplicateRegistration;
        // The lower version counts: a peer at 5 with a local version of 1 gives 1 and passes,
        // while a peer at 0 is refused and its salt stays in the map.
        if (std::min(peer_version, m_local_version) < 1) return ReconciliationRegisterResult::VersionTooLow;
        LogDebug(QDLog::TXRECONCILIATION, "Register peer=%d (inbound=%i)\n", peer_id, is_peer_inbound);
        // SharedSalt takes the salt by value and returns before the assignment ends the life of
        // the integer that local_salt points to.
        it->second = SharedSalt(/*we_initiate=*/!is_peer_inbound, *local_salt, remote_salt);
        return ReconciliationRegisterResult::Registered;
    }

    std::optional<ReconciliationPeerState> PeerState(NodeId peer_id) const
    {
        std::lock_guard lock{m_mutex};
        const auto it{m_peer_states.find(peer_id)};
        if (it == m_peer_states.end()) return std::nullopt;
        // A peer that has only a salt counts as unregistered. The state is copied out, so the
        // caller can use it after the lock is released.
        if (const auto* state{std::get_if<ReconciliationPeerState>(&it->second)}) return *state;
        return std::nullopt;
    }

    void ForgetPeer(NodeId peer_id)
    {
        std::lock_guard lock{m_mutex};
        if (m_peer_states.erase(peer_id) != 0) {
            LogDebug(QDLog::TXRECONCILIATION, "Forget txreconciliation state of peer=%d\n", peer_id);
        }
    }

private:
    mutable Mutex m_mutex;
    const uint32_t m_local_version;
    //! Our salt while the peer's "sendtxrcncl" is awaited, then the negotiated state.
    std::unordered_map<NodeId, std::variant<uint64_t, ReconciliationPeerState>> m_peer_states;
};

TxReconciliationTracker::TxReconciliationTracker(uint32_t local_version)
    : m_impl{std::make_unique<Impl>(local_version)}
{
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
TxReconciliationTracker::~TxReconciliationTracker() = default;

uint64_t TxReconciliationTracker::PreRegisterPeer(NodeId peer_id) { return m_impl->PreRegisterPeer(peer_id); }

ReconciliationRegisterResult TxReconciliationTracker::RegisterPeer(NodeId peer_id, bool is_peer_inbound,
                                                                   uint32_t peer_version, uint64_t remote_salt)
{
    return m_impl->RegisterPeer(peer_id, is_peer_inbound, peer_version, remote_salt);
}

bool TxReconciliationTracker::IsRegistered(NodeId peer_id) const { return m_impl->PeerState(peer_id).has_value(); }

std::optional<ReconciliationPeerState> TxReconciliationTracker::PeerState(NodeId peer_id) const
{
    return m_impl->PeerState(peer_id);
}

void TxReconciliationTracker::ForgetPeer(NodeId peer_id) { m_impl->ForgetPeer(peer_id); }
