#include <net.h>

#include <logging/logging.h>
#include <net_local.h>
#include <net_settings.h>
#include <netbase.h>
#include <random/random.h>

std::optional<CService> BestLocalForPeer(const CNode& peer)
{
    if (!g_listen) return std::nullopt;
    const Network peer_net{peer.m_inbound_via_onion ? NET_ONION : peer.m_addr.NetClass()};
    const bool peer_private{peer.m_inbound_via_onion || peer.m_addr.IsTor() || peer.m_addr.IsI2P()};
    int best_reach{-1};
    int best_score{-1};
    std::optional<CService> best;
    ForEachLocalAddress([&](const CNetAddr& addr, const LocalAddressInfo& info) {
        // An onion or I2P address is never offered on another network, and a
        // peer on such a network gets no address of another.
        if (addr.RoutableNetwork() != peer_net && (addr.IsTor() || addr.IsI2P() || peer_private)) return;
        const int reach{addr.ReachabilityScore(peer.m_addr)};
        if (reach > best_reach || (reach == best_reach && info.score > best_score)) {
            best_reach = reach;
            best_score = info.score;
            best = CService{addr, info.port};
        }
    });
    return best;
}

std::optional<CService> GetLocalAddrForPeer(const CNode& peer)
{
    // The fallback is the any-address ::, which is never advertised itself.
    std::optional<CService> best{BestLocalForPeer(peer)};
    CService candidate{best ? *best : CService{CNetAddr{}, ChooseListenPort()}};
    const CService reported{peer.ReportedLocalAddress()};
    const bool usable{g_discover && peer.m_addr.IsPubliclyRoutable() && reported.IsPubliclyRoutable() &&
                      g_reachable_networks.Contains(reported)};
    if (usable) {
        bool replace{!candidate.IsPubliclyRoutable()};
        if (!replace) {
            // Now and then offer what the peer sees, to learn whether it works;
            // rarely once the address is well confirmed.
            const int score{LocalAddressScore(candidate)};
            FastRandomContext rng;
            replace = rng.UniformBelow(uint64_t{score > LOCAL_MANUAL ? 8U : 2U}) == 0;
        }
        if (replace) {
            if (peer.IsInbound()) {
                candidate = reported;
            } else {
                candidate.AssignFrom(reported);
            }
        }
    }
    if (!candidate.IsPubliclyRoutable()) return std::nullopt;
    LogDebug(QDLog::NET, "Advertising address %s to peer=%d\n", candidate.FormatAddrPort(), peer.m_id);
    return candidate;
}

bool CConnman::IsForeignNonce(uint64_t nonce) const
{
    std::lock_guard lock{m_peers_mutex};
    for (const CNode* node : m_peers) {
        if (node->m_handshake_done || node->IsInbound() || node->m_connection_type == ConnectionType::PRIVATE_BROADCAST) {
            continue;
        }
        if (node->m_local_nonce == nonce) return false;
    }
    return true;
}

std::map<CNetAddr, LocalAddressInfo> CConnman::LocalAddressesSnapshot() const { return ::LocalAddressesSnapshot(); }
