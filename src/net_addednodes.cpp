// Added nodes: destinations kept connected on the manual slots by "addcon".

#include <net.h>

#include <netbase.h>

#include <algorithm>
#include <unordered_map>

namespace {
using namespace std::chrono_literals;

// Spaces out the dials of one pass, so a long list does not open all its connections at once.
constexpr auto DIAL_GAP{500ms};
// After a pass that dialed anything, the thread rests a minute, so a node that refuses is tried
// about once a minute. An idle pass rests only 2 seconds, so a new entry or a lost peer is noticed
// soon.
constexpr std::chrono::seconds PAUSE_AFTER_ATTEMPTS{60};
constexpr std::chrono::seconds PAUSE_IDLE{2};
} // namespace

// The lock spans both the check and the insert, so two callers cannot both add the same node. A
// host name gives no valid service here and is compared as text only.
bool CConnman::InsertAddedNode(const AddedNodeEntry& entry)
{
    const CService service{ParseNumericService(entry.m_added_node, DefaultPortFor(entry.m_added_node))};
    std::lock_guard lock{m_added_nodes_mutex};
    for (const AddedNodeEntry& listed : m_added_node_list) {
        if (listed.m_added_node == entry.m_added_node) return false;
        // One node written with and without its default port is one node.
        if (service.IsValidAddress() &&
            ParseNumericService(listed.m_added_node, DefaultPortFor(listed.m_added_node)) == service) {
            return false;
        }
    }
    m_added_node_list.push_back(entry);
    return true;
}

// Needs the entry's exact text; the same node written with or without its port is not found. Only
// the list changes, so an open connection stays up.
bool CConnman::EraseAddedNode(const std::string& text)
{
    std::lock_guard lock{m_added_nodes_mutex};
    const auto it{std::ranges::find_if(m_added_node_list, [&](const AddedNodeEntry& e) { return e.m_added_node == text; })};
    if (it == m_added_node_list.end()) return false;
    m_added_node_list.erase(it);
    return true;
}

std::vector<CConnman::AddedNodeStatus> CConnman::ListAddedNodes(bool include_connected) const
{
    // Entries and peer facts are copied one after the other, each under its own lock, so the two
    // mutexes are never held together and the matching runs without either.
    std::vector<AddedNodeEntry> entries;
    {
        std::lock_guard lock{m_added_nodes_mutex};
        entries = m_added_node_list;
    }
    std::map<CService, bool> by_addr;
    std::unordered_map<std::string, std::pair<bool, CService>> by_name;
    {
        std::lock_guard lock{m_peers_mutex};
        for (const CNode* node : m_peers) {
            if (node->m_addr.IsValidAddress()) by_addr[node->m_addr] = node->IsInbound();
            if (!node->m_peer_name.empty()) by_name[node->m_peer_name] = {node->IsInbound(), node->m_addr};
        }
    }
    std::vector<AddedNodeStatus> out;
    for (const AddedNodeEntry& entry : entries) {
        // Mapped the same way ConnectNode maps what it dials; otherwise a CJDNS entry would not
        // match its connected peer.
        const CService service{MapIPv6FcToCJDNS(ParseNumericService(entry.m_added_node, DefaultPortFor(entry.m_added_node)))};
        AddedNodeStatus status{entry, CService{}, false, false};
        if (service.IsValidAddress()) {
            if (const auto it{by_addr.find(service)}; it != by_addr.end()) status = {entry, service, true, it->second};
        } else if (const auto it{by_name.find(entry.m_added_node)}; it != by_name.end()) {
            status = {entry, it->second.second, true, it->second.first};
        }
        if (status.m_connected && !include_connected) continue;
        out.push_back(status);
    }
    return out;
}

void CConnman::ThreadAddedNodes()
{
    while (!m_net_interrupt->IsInterrupted()) {
        // Waits for a free manual slot. Shutdown can come during the wait, hence the check right
        // after it.
        SlotGrant grant{*m_manual_slots, /*try_only=*/false};
        if (m_net_interrupt->IsInterrupted()) return;
        bool tried{false};
        for (const AddedNodeStatus& row : ListAddedNodes(/*include_connected=*/false)) {
            // An opened connection has taken the grant, so each further dial needs a new one; with
            // no slot left the pass ends.
            if (!grant.Held()) break;
            OpenPeerConnection(CAddress{}, /*count_failure=*/false, std::move(grant), row.m_params.m_added_node,
                               ConnectionType::MANUAL, row.m_params.m_use_v2transport);
            tried = true;
            if (!m_net_interrupt->SleepFor(DIAL_GAP)) return;
            // A grant the connection did not take is released by this assignment.
            grant = SlotGrant{*m_manual_slots, /*try_only=*/true};
        }
        RunV1Retries();
        if (!m_net_interrupt->SleepFor(tried ? PAUSE_AFTER_ATTEMPTS : PAUSE_IDLE)) return;
    }
}
