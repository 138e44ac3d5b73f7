/*
 * Keeps each queued transaction with the list of connections it was picked for, and works out
 * urgency, confirmation and staleness afresh from those lists. A transaction enters through Add,
 * gains one record per ChooseTxForConnection, has a record stamped by MarkConfirmed and leaves
 * through Remove. Each operation on the queue takes m_mutex once and then calls only PriorityOf
 * and FindRecord, which take no lock themselves, so the operations must not call one another.
 */
#include <private_broadcast.h>

#include <algorithm>
#include <mutex>
#include <tuple>

namespace {
using namespace std::chrono_literals;

//! A transaction without a confirmation for this long needs more connections.
constexpr auto STALE_AGE{1min};
} // namespace

// The comparison order differs from the field order: num_confirmed counts before last_picked. One
// pick with one confirmation beats two picks with none, because picks are compared first. Equal
// priorities are not more urgent either way.
bool BroadcastPriority::MoreUrgentThan(const BroadcastPriority& other) const
{
    return std::tie(num_picked, num_confirmed, last_picked, last_confirmed) <
           std::tie(other.num_picked, other.num_confirmed, other.last_picked, other.last_confirmed);
}

BroadcastPriority PrivateBroadcastQueue::PriorityOf(const std::vector<PrivateSendRecord>& records)
{
    BroadcastPriority priority;
    // Without records both times stay at the clock's epoch and both counts at zero.
    for (const PrivateSendRecord& record : records) {
        ++priority.num_picked;
        priority.last_picked = std::max(priority.last_picked, record.picked);
        if (record.confirmed) {
            ++priority.num_confirmed;
            priority.last_confirmed = std::max(priority.last_confirmed, *record.confirmed);
        }
    }
    return priority;
}

bool PrivateBroadcastQueue::Add(const CTransactionRef& tx)
{
    std::lock_guard lock{m_mutex};
    // An entry that is already there keeps its records, so adding a transaction again does not
    // reset its priority.
    return m_transactions.try_emplace(tx).second;
}

std::optional<size_t> PrivateBroadcastQueue::Remove(const CTransactionRef& tx)
{
    std::lock_guard lock{m_mutex};
    const auto it{m_transactions.find(tx)};
    if (it == m_transactions.end()) return std::nullopt;
    // Counted before the erase, which destroys the records.
    const size_t confirmed{PriorityOf(it->second).num_confirmed};
    m_transactions.erase(it);
    return confirmed;
}

std::optional<CTransactionRef> PrivateBroadcastQueue::ChooseTxForConnection(NodeId peer_id, const CService& address)
{
    std::lock_guard lock{m_mutex};
    if (m_transactions.empty()) return std::nullopt;
    auto best{m_transactions.begin()};
    BroadcastPriority best_priority{PriorityOf(best->second)};
    for (auto it{std::next(best)}; it != m_transactions.end(); ++it) {
        const BroadcastPriority priority{PriorityOf(it->second)};
        // The strict comparison keeps the entry met first on a tie, and the map's order is
        // unspecified.
        if (priority.MoreUrgentThan(best_priority)) {
            best = it;
            best_priority = priority;
        }
    }
    // Recorded under the same lock as the choice, so the next caller sees the raised count: with
    // two unpicked transactions, two calls hand out both.
    best->second.push_back(PrivateSendRecord{.peer_id = peer_id, .address = address, .picked = NodeClock::now(), .confirmed = std::nullopt});
    return best->first;
}

template <typename MapRef>
auto* PrivateBroadcastQueue::FindRecord(MapRef& map, NodeId peer_id)
{
    // Spells out the pointer type so that both returns deduce the same one, const when the map is
    // const. The expression is never evaluated, so an empty map is fine.
    decltype(&map.begin()->second.front()) found{nullptr};
    for (auto& entry : map) {
        for (auto& record : entry.second) {
            if (record.peer_id == peer_id) return &record;
        }
    }
    return found;
}

std::optional<CTransactionRef> PrivateBroadcastQueue::TxOfConnection(NodeId peer_id) const
{
    std::lock_guard lock{m_mutex};
    for (const auto& [tx, records] : m_transactions) {
        if (std::ranges::any_of(records, [&](const PrivateSendRecord& r) { return r.peer_id == peer_id; })) return tx;
    }
    return std::nullopt;
}

void PrivateBroadcastQueue::MarkConfirmed(NodeId peer_id)
{
    std::lock_guard lock{m_mutex};
    // An unknown connection is ignored, and a repeated confirmation moves the time forward.
    if (PrivateSendRecord* record{FindRecord(m_transactions, peer_id)}) record->confirmed = NodeClock::now();
}

bool PrivateBroadcastQueue::IsConfirmed(NodeId peer_id) const
{
    std::lock_guard lock{m_mutex};
    const PrivateSendRecord* record{FindRecord(m_transactions, peer_id)};
    return record && record->confirmed.has_value();
}

bool PrivateBroadcastQueue::HasPending() const
{
    std::lock_guard lock{m_mutex};
    return !m_transactions.empty();
}

std::vector<CTransactionRef> PrivateBroadcastQueue::StaleTransactions() const
{
    std::lock_guard lock{m_mutex};
    const auto cutoff{NodeClock::now() - STALE_AGE};
    std::vector<CTransactionRef> stale;
    for (const auto& [tx, records] : m_transactions) {
        const BroadcastPriority priority{PriorityOf(records)};
        // A transaction that was just added counts as stale at once. One last confirmed 59 seconds
        // ago does not, one confirmed 61 seconds ago does.
        if (priority.num_confirmed == 0 || priority.last_confirmed < cutoff) stale.push_back(tx);
    }
    return stale;
}

std::vector<PrivateBroadcastTxInfo> PrivateBroadcastQueue::StatusList() const
{
    std::lock_guard lock{m_mutex};
    std::vector<PrivateBroadcastTxInfo> list;
    list.reserve(m_transactions.size());
    for (const auto& [tx, records] : m_transactions) {
        PrivateBroadcastTxInfo& info{list.emplace_back(PrivateBroadcastTxInfo{.tx = tx, .peers = {}})};
        for (const PrivateSendRecord& record : records) {
            info.peers.push_back({.address = record.address, .picked = record.picked, .confirmed = record.confirmed});
        }
    }
    return list;
}
