/*
 * Keeps one record per announced (peer, hash) pair in a container sorted three ways, and moves
 * each through a state machine that settles who is asked. An announcement enters delayed.
 * TakeRequestable first runs AdvanceTime, which promotes what came due and completes what ran out,
 * then reads off the peer's chosen entries. MarkRequested puts an entry in flight; completing it
 * hands the choice to the best due candidate, or removes the hash when no open entry is left.
 * Entries change only through Modify and leave only through Erase, which keeps the per-peer
 * counters in step.
 */
#include <txrequest.h>

#include <crypto/siphash.h>
#include <random/random.h>
#include <util/check.h>

#include <boost/multi_index/indexed_by.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <cassert>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

namespace {

// Declaration order is also the sort order in ByTxHash: delayed, due, the chosen or in-flight one,
// completed. PromoteDue, DemoteAndReselect and IsLastOpen look only at direct neighbours and
// depend on it.
enum class State : uint8_t {
    CANDIDATE_DELAYED, //!< announced, request time still in the future
    CANDIDATE_DUE,     //!< request time reached, not chosen
    CANDIDATE_CHOSEN,  //!< the candidate to ask next for this hash
    IN_FLIGHT,         //!< requested; the time is the expiry
    COMPLETED,         //!< answered, expired or superseded
};

using SequenceNumber = uint64_t;
using Priority = uint64_t;

// Only the time and the state can change after construction. Both feed sort keys, so an entry
// inside the index must be changed through Impl::Modify.
struct TxAnnouncement {
    const GenTxid m_gtxid;
    std::chrono::microseconds m_time;
    const NodeId m_peer;
    // Restores announcement order in TakeRequestable. These 59 bits, the flag and the 3 state bits
    // (values 0 to 4) add up to 63.
    const SequenceNumber m_sequence : 59;
    const bool m_preferred : 1;
    uint8_t m_state : 3;

    TxAnnouncement(const GenTxid& gtxid, NodeId peer, bool preferred, std::chrono::microseconds reqtime,
                   SequenceNumber sequence)
        : m_gtxid{gtxid}, m_time{reqtime}, m_peer{peer}, m_sequence{sequence}, m_preferred{preferred},
          m_state{static_cast<uint8_t>(State::CANDIDATE_DELAYED)}
    {
    }

    State GetState() const { return static_cast<State>(m_state); }
    void SetState(State s) { m_state = static_cast<uint8_t>(s); }
    const uint256& Hash() const { return m_gtxid.ToUint256(); }
    //! Chosen or in flight: at most one per hash.
    bool IsSelected() const { return GetState() == State::CANDIDATE_CHOSEN || GetState() == State::IN_FLIGHT; }
    // States whose m_time AdvanceTime has yet to act on: a request time or an expiry.
    bool IsWaiting() const { return GetState() == State::CANDIDATE_DELAYED || GetState() == State::IN_FLIGHT; }
    // States that fall back to delayed when the clock is set back before m_time.
    bool IsSelectable() const { return GetState() == State::CANDIDATE_DUE || GetState() == State::CANDIDATE_CHOSEN; }
};

class PriorityHasher
{
    // Salt, fixed for the object's life. Due entries are sorted by priorities computed from it, so
    // changing it would corrupt the ByTxHash order.
    uint64_t m_k0, m_k1;

public:
    explicit PriorityHasher(bool deterministic)
        : m_k0{deterministic ? 0 : FastRandomContext{}.NextUint64()},
          m_k1{deterministic ? 0 : FastRandomContext{}.NextUint64()}
    {
    }

    Priority operator()(const uint256& hash, NodeId peer, bool preferred) const
    {
        // Four little-endian words are the 32 bytes in order, without the byte loop.
        const uint64_t low{SipHasher{m_k0, m_k1}
                               .WriteUint64(hash.GetUint64(0))
                               .WriteUint64(hash.GetUint64(1))
                               .WriteUint64(hash.GetUint64(2))
                               .WriteUint64(hash.GetUint64(3))
                               .WriteUint64(static_cast<uint64_t>(peer))
                               .Finalize() >>
                           1};
        // The shift above left bit 63 free for the flag, so a preferred peer with low bits 3 still
        // beats an unpreferred one with 2^63 - 1.
        return low | (static_cast<Priority>(preferred) << 63);
    }
    Priority operator()(const TxAnnouncement& ann) const { return (*this)(ann.Hash(), ann.m_peer, ann.m_preferred); }
};

// (peer, chosen, hash): finds a pair and a peer's chosen announcements.
struct ByAnnouncer {};
using ByAnnouncerView = std::tuple<NodeId, bool, const uint256&>;
// False sorts before true, so a peer's chosen entries form one run at the end of its range, in
// hash order. The view refers to the hash and must not outlive it.
struct ByAnnouncerViewExtractor {
    using result_type = ByAnnouncerView;
    result_type operator()(const TxAnnouncement& ann) const
    {
        return {ann.m_peer, ann.GetState() == State::CANDIDATE_CHOSEN, ann.Hash()};
    }
};

// (hash, state, priority of due ones): the best due candidate sits right
// before a chosen or in-flight one.
struct ByTxHash {};
using ByTxHashView = std::tuple<const uint256&, State, Priority>;
class ByTxHashViewExtractor
{
    const PriorityHasher& m_hasher;

public:
    explicit ByTxHashViewExtractor(const PriorityHasher& hasher) : m_hasher{hasher} {}
    using result_type = ByTxHashView;
    result_type operator()(const TxAnnouncement& ann) const
    {
        // Only due entries need ranking; the others skip the hashing and get 0. A chosen entry's
        // key therefore does not show its priority, and PromoteDue has to call the hasher itself.
        const Priority prio{ann.GetState() == State::CANDIDATE_DUE ? m_hasher(ann) : 0};
        return {ann.Hash(), ann.GetState(), prio};
    }
};

// (wait class, time): future events first, past events last.
enum class WaitClass : uint8_t { FUTURE_EVENT = 0, NO_EVENT = 1, PAST_EVENT = 2 };
struct ByDueTime {};
using ByDueTimeView = std::pair<WaitClass, std::chrono::microseconds>;
struct ByDueTimeViewExtractor {
    using result_type = ByDueTimeView;
    // Puts the entries AdvanceTime needs at the two ends. In flight until 50, delayed until 80,
    // completed at 10, due at 30 and chosen at 40 sort in just that order.
    result_type operator()(const TxAnnouncement& ann) const
    {
        if (ann.IsWaiting()) return {WaitClass::FUTURE_EVENT, ann.m_time};
        if (ann.IsSelectable()) return {WaitClass::PAST_EVENT, ann.m_time};
        return {WaitClass::NO_EVENT, ann.m_time};
    }
};

// Unique per (peer, hash); the other two orders may tie (e.g. several delayed
// announcements of one hash), so they are not unique.
using Index = boost::multi_index_container<
    TxAnnouncement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByAnnouncer>, ByAnnouncerViewExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTxHash>, ByTxHashViewExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByDueTime>, ByDueTimeViewExtractor>>>;

// Iterator in the order named by Tag; project() converts it to the same entry's place in another
// order.
template <typename Tag>
using Iter = typename Index::index<Tag>::type::iterator;

// Delayed, due and chosen entries count towards total only.
struct PeerRequestCounts {
    size_t total{0};
    size_t completed{0};
    size_t in_flight{0};

    friend bool operator==(const PeerRequestCounts&, const PeerRequestCounts&) = default;
};

} // namespace

class TxRequestTable::Impl
{
    // Number for the next new entry; a rejected duplicate does not use one up.
    SequenceNumber m_current_sequence{0};
    // Must stay declared before m_index, whose ByTxHash extractor keeps a reference to it: it is
    // then constructed first and destroyed last.
    const PriorityHasher m_hasher;
    Index m_index;
    // Holds a peer only while it has at least one entry; Erase drops the record at zero.
    std::unordered_map<NodeId, PeerRequestCounts> m_peerinfo;

public:
    explicit Impl(bool deterministic)
        : m_hasher{deterministic},
          m_index{boost::make_tuple(boost::make_tuple(ByAnnouncerViewExtractor{}, std::less<ByAnnouncerView>{}),
                                    boost::make_tuple(ByTxHashViewExtractor{m_hasher}, std::less<ByTxHashView>{}),
                                    boost::make_tuple(ByDueTimeViewExtractor{}, std::less<ByDueTimeView>{}))}
    {
    }

    Priority ComputePriority(const uint256& hash, NodeId peer, bool preferred) const
    {
        return m_hasher(hash, peer, preferred);
    }

    // Returns the following entry in the same order, so callers can walk on. It does not reselect:
    // before erasing a chosen or in-flight entry alone, complete it, or the hash's due candidates
    // are left with none chosen.
    template <typename Tag>
    Iter<Tag> Erase(Iter<Tag> it)
    {
        auto peerit{m_peerinfo.find(it->m_peer)};
        assert(peerit != m_peerinfo.end());
        peerit->second.completed -= it->GetState() == State::COMPLETED;
        peerit->second.in_flight -= it->GetState() == State::IN_FLIGHT;
        if (--peerit->second.total == 0) m_peerinfo.erase(peerit);
        return m_index.get<Tag>().erase(it);
    }

    // Every state change goes through here to keep the counters right.
    template <typename Tag, typename Modifier>
    void Modify(Iter<Tag> it, Modifier modifier)
    {
        auto peerit{m_peerinfo.find(it->m_peer)};
        assert(peerit != m_peerinfo.end());
        // The old state leaves the counters before the change and the new one enters after it, so
        // a change that keeps the state nets to zero. The iterator stays usable even though the
        // entry may move in each order.
        peerit->second.completed -= it->GetState() == State::COMPLETED;
        peerit->second.in_flight -= it->GetState() == State::IN_FLIGHT;
        m_index.get<Tag>().modify(it, std::move(modifier));
        peerit->second.completed += it->GetState() == State::COMPLETED;
        peerit->second.in_flight += it->GetState() == State::IN_FLIGHT;
    }

    template <typename Tag>
    void SetState(Iter<Tag> it, State state)
    {
        Modify<Tag>(it, [state](TxAnnouncement& ann) { ann.SetState(state); });
    }

    // Turns a delayed entry due and settles at once whether it becomes the chosen one. An entry in
    // flight is not displaced, whatever the newcomer's priority.
    void PromoteDue(Iter<ByTxHash> it)
    {
        assert(it != m_index.get<ByTxHash>().end());
        assert(it->GetState() == State::CANDIDATE_DELAYED);
        SetState<ByTxHash>(it, State::CANDIDATE_DUE);
        // Now among the due ones by priority; the next entry tells whether a
        // chosen or in-flight one exists and whether this one beats it.
        const auto it_next{std::next(it)};
        if (it_next == m_index.get<ByTxHash>().end() || it_next->Hash() != it->Hash() ||
            it_next->GetState() == State::COMPLETED) {
            // Nothing is selected for this hash yet, so the newcomer wins unopposed.
            SetState<ByTxHash>(it, State::CANDIDATE_CHOSEN);
        } else if (it_next->GetState() == State::CANDIDATE_CHOSEN) {
            // If the chosen one has priority 40, a newcomer with 70 takes its place and one with
            // 30 stays due. If the next entry is a better due one instead, neither branch runs, as
            // the newcomer cannot win.
            if (m_hasher(*it) > m_hasher(*it_next)) {
                SetState<ByTxHash>(it_next, State::CANDIDATE_DUE);
                SetState<ByTxHash>(it, State::CANDIDATE_CHOSEN);
            }
        }
    }

    void DemoteAndReselect(Iter<ByTxHash> it, State new_state)
    {
        assert(new_state == State::COMPLETED || new_state == State::CANDIDATE_DELAYED);
        assert(it != m_index.get<ByTxHash>().end());
        // The successor is picked before the entry moves, because its old position is what locates
        // it: due priorities 20 and 70 sit as 20, 70, it. Entries that were not selected leave the
        // choice as it is.
        if (it->IsSelected() && it != m_index.get<ByTxHash>().begin()) {
            const auto it_prev{std::prev(it)};
            if (it_prev->Hash() == it->Hash() && it_prev->GetState() == State::CANDIDATE_DUE) {
                SetState<ByTxHash>(it_prev, State::CANDIDATE_CHOSEN);
            }
        }
        SetState<ByTxHash>(it, new_state);
    }

    // True when no other entry of the hash is open. Completed entries sort last, so a predecessor
    // with the same hash must be open, and a completed successor means that only completed ones
    // follow.
    bool IsLastOpen(Iter<ByTxHash> it) const
    {
        assert(it != m_index.get<ByTxHash>().end());
        assert(it->GetState() != State::COMPLETED);
        if (it != m_index.get<ByTxHash>().begin() && std::prev(it)->Hash() == it->Hash()) return false;
        const auto it_next{std::next(it)};
        return !(it_next != m_index.get<ByTxHash>().end() && it_next->Hash() == it->Hash() &&
                 it_next->GetState() != State::COMPLETED);
    }

    // Erases every announcement of the hash, starting from its first one.
    void EraseHashFrom(Iter<ByTxHash> it)
    {
        // A copy, since a reference would point into the entry that the first Erase destroys.
        const uint256 hash{it->Hash()};
        do {
            it = Erase<ByTxHash>(it);
        } while (it != m_index.get<ByTxHash>().end() && it->Hash() == hash);
    }

    //! Completes it; false when that removed the whole hash.
    bool Complete(Iter<ByTxHash> it)
    {
        assert(it != m_index.get<ByTxHash>().end());
        // Has to come before IsLastOpen, which asserts an open entry.
        if (it->GetState() == State::COMPLETED) return true;
        // A completed entry stops its peer from announcing the hash again. Once the last open one
        // closes, the whole group goes and the hash can be announced afresh.
        if (IsLastOpen(it)) {
            EraseHashFrom(it);
            return false;
        }
        DemoteAndReselect(it, State::COMPLETED);
        return true;
    }

    void AdvanceTime(std::chrono::microseconds now, std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        if (expired) expired->clear();
        // Each pass takes the front entry out of the waiting class, so the loop ends. With now at
        // 100, times 90 and 100 are handled and 101 stops it.
        while (!m_index.empty()) {
            const auto it{m_index.get<ByDueTime>().begin()};
            if (it->GetState() == State::CANDIDATE_DELAYED && it->m_time <= now) {
                PromoteDue(m_index.project<ByTxHash>(it));
            } else if (it->GetState() == State::IN_FLIGHT && it->m_time <= now) {
                // Recorded first, because Complete may erase the entry.
                if (expired) expired->emplace_back(it->m_peer, it->m_gtxid);
                Complete(m_index.project<ByTxHash>(it));
            } else {
                break;
            }
        }
        // The clock went back: due candidates whose time is now future wait again.
        while (!m_index.empty()) {
            // The back holds the latest selectable time. If now drops to 90, an entry due at 100
            // becomes delayed; should that select another whose time is also ahead, a later pass
            // demotes it too.
            const auto it{std::prev(m_index.get<ByDueTime>().end())};
            if (it->IsSelectable() && it->m_time > now) {
                DemoteAndReselect(m_index.project<ByTxHash>(it), State::CANDIDATE_DELAYED);
            } else {
                break;
            }
        }
    }

    // The entry starts delayed even when reqtime has already passed; the next AdvanceTime promotes
    // it.
    void AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        auto& by_ann{m_index.get<ByAnnouncer>()};
        // The unique key includes the chosen flag and a new entry is not chosen, so emplace()
        // alone would miss an existing chosen entry of this pair. It does catch the other states.
        if (by_ann.count(ByAnnouncerView{peer, true, gtxid.ToUint256()})) return;
        const auto [it, inserted]{m_index.get<ByAnnouncer>().emplace(gtxid, peer, preferred, reqtime, m_current_sequence)};
        if (!inserted) return;
        ++m_peerinfo[peer].total;
        ++m_current_sequence;
    }

    std::vector<GenTxid> TakeRequestable(NodeId peer, std::chrono::microseconds now,
                                         std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        // Must precede the scan, since promotions and expiries change what is chosen for this
        // peer.
        AdvanceTime(now, expired);
        std::vector<const TxAnnouncement*> chosen;
        const uint256 zero;
        auto& by_ann{m_index.get<ByAnnouncer>()};
        for (auto it{by_ann.lower_bound(ByAnnouncerView{peer, true, zero})};
             it != by_ann.end() && it->m_peer == peer && it->GetState() == State::CANDIDATE_CHOSEN; ++it) {
            // The pointers stay valid because nothing below changes the index. The entries also
            // stay chosen, so a repeated call with the same time returns them again.
            chosen.push_back(&*it);
        }
        std::sort(chosen.begin(), chosen.end(),
                  [](const TxAnnouncement* a, const TxAnnouncement* b) { return a->m_sequence < b->m_sequence; });
        std::vector<GenTxid> out;
        out.reserve(chosen.size());
        for (const TxAnnouncement* ann : chosen) out.push_back(ann->m_gtxid);
        return out;
    }

    void MarkRequested(NodeId peer, const uint256& hash, std::chrono::microseconds expiry)
    {
        auto& by_ann{m_index.get<ByAnnouncer>()};
        // A chosen entry implies that no other one of this hash is selected, so nothing has to
        // give way.
        auto it{by_ann.find(ByAnnouncerView{peer, true, hash})};
        if (it == by_ann.end()) {
            it = by_ann.find(ByAnnouncerView{peer, false, hash});
            // An entry already in flight or completed is left alone, so a second call does not
            // extend the expiry.
            if (it == by_ann.end() ||
                (it->GetState() != State::CANDIDATE_DELAYED && it->GetState() != State::CANDIDATE_DUE)) {
                return;
            }
            // Another peer's chosen or in-flight announcement gives way.
            auto& by_hash{m_index.get<ByTxHash>()};
            // Skips delayed and due entries and lands on the selected one if there is one. A
            // completed entry found instead passes both tests below unchanged.
            const auto it_old{by_hash.lower_bound(ByTxHashView{hash, State::CANDIDATE_CHOSEN, 0})};
            if (it_old != by_hash.end() && it_old->Hash() == hash) {
                if (it_old->GetState() == State::CANDIDATE_CHOSEN) {
                    // Set directly: DemoteAndReselect could choose another due entry just as this
                    // one goes in flight, leaving two selected.
                    SetState<ByTxHash>(it_old, State::CANDIDATE_DUE);
                } else if (it_old->GetState() == State::IN_FLIGHT) {
                    SetState<ByTxHash>(it_old, State::COMPLETED);
                }
            }
        }
        // State and time change in one step, so the entry is never sorted as in flight under its
        // old request time.
        Modify<ByAnnouncer>(it, [expiry](TxAnnouncement& ann) {
            ann.SetState(State::IN_FLIGHT);
            ann.m_time = expiry;
        });
    }

    void MarkResponded(NodeId peer, const uint256& hash)
    {
        auto& by_ann{m_index.get<ByAnnouncer>()};
        // In-flight entries carry a false chosen flag, so this lookup finds them. A candidate that
        // was never requested is completed as well, and a repeated answer changes nothing.
        auto it{by_ann.find(ByAnnouncerView{peer, false, hash})};
        if (it == by_ann.end()) it = by_ann.find(ByAnnouncerView{peer, true, hash});
        if (it != by_ann.end()) Complete(m_index.project<ByTxHash>(it));
    }

    void DropPeer(NodeId peer)
    {
        auto& by_ann{m_index.get<ByAnnouncer>()};
        const uint256 zero;
        // The lowest key the peer can have, so the walk covers both its unchosen and its chosen
        // entries.
        auto it{by_ann.lower_bound(ByAnnouncerView{peer, false, zero})};
        while (it != by_ann.end() && it->m_peer == peer) {
            // The next entry is of another hash, so erasing this hash keeps it valid.
            auto it_next{std::next(it)};
            // Another peer's entry may share this hash and vanish in EraseHashFrom, so end() is
            // kept instead of an iterator that could dangle.
            if (it_next != by_ann.end() && it_next->m_peer != peer) it_next = by_ann.end();
            if (it->GetState() != State::COMPLETED) {
                const auto it_hash{m_index.project<ByTxHash>(it)};
                if (IsLastOpen(it_hash)) {
                    EraseHashFrom(it_hash);
                    it = it_next;
                    continue;
                }
                // Passes the choice to another peer's due candidate before this entry is erased.
                DemoteAndReselect(it_hash, State::COMPLETED);
            }
            Erase<ByAnnouncer>(it);
            it = it_next;
        }
    }

    void ForgetHash(const uint256& hash)
    {
        auto& by_hash{m_index.get<ByTxHash>()};
        // The lowest key of the hash. The whole group goes, so no reselection is needed.
        auto it{by_hash.lower_bound(ByTxHashView{hash, State::CANDIDATE_DELAYED, 0})};
        while (it != by_hash.end() && it->Hash() == hash) it = Erase<ByTxHash>(it);
    }

    void CollectCandidatePeers(const uint256& hash, std::vector<NodeId>& out) const
    {
        const auto& by_hash{m_index.get<ByTxHash>()};
        // Completed entries sort last, so the first one ends the scan. Peers come out delayed
        // first, then due by rising priority, then the selected one.
        for (auto it{by_hash.lower_bound(ByTxHashView{hash, State::CANDIDATE_DELAYED, 0})};
             it != by_hash.end() && it->Hash() == hash && it->GetState() != State::COMPLETED; ++it) {
            out.push_back(it->m_peer);
        }
    }

    size_t Count(NodeId peer) const
    {
        const auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.total;
    }
    size_t InFlightCount(NodeId peer) const
    {
        const auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.in_flight;
    }
    size_t Size() const { return m_index.size(); }

    void CheckConsistency() const
    {
        std::unordered_map<NodeId, PeerRequestCounts> counts;
        for (const TxAnnouncement& ann : m_index) {
            auto& c{counts[ann.m_peer]};
            ++c.total;
            c.completed += ann.GetState() == State::COMPLETED;
            c.in_flight += ann.GetState() == State::IN_FLIGHT;
        }
        // Also fails when m_peerinfo keeps a record for a peer without entries.
        assert(counts == m_peerinfo);

        struct HashInfo {
            size_t due{0}, chosen{0}, in_flight{0}, open{0};
            Priority best_due{0};
            std::optional<Priority> chosen_priority;
        };
        std::map<uint256, HashInfo> hashes;
        for (const TxAnnouncement& ann : m_index) {
            auto& h{hashes[ann.Hash()]};
            const State s{ann.GetState()};
            h.open += s != State::COMPLETED;
            h.in_flight += s == State::IN_FLIGHT;
            if (s == State::CANDIDATE_DUE) {
                ++h.due;
                h.best_due = std::max(h.best_due, m_hasher(ann));
            }
            if (s == State::CANDIDATE_CHOSEN) {
                ++h.chosen;
                h.chosen_priority = m_hasher(ann);
            }
        }
        for (const auto& [hash, h] : hashes) {
            assert(h.open > 0);                  // all-completed hashes are gone
            assert(h.chosen + h.in_flight <= 1); // one peer asked at a time
            // TakeRequestable returns only chosen entries, so due ones with none selected would
            // not be offered to any peer.
            if (h.due > 0) assert(h.chosen + h.in_flight == 1);
            // Checked for chosen entries only; one in flight may rank below a candidate that came
            // due later.
            if (h.chosen && h.due > 0) assert(*h.chosen_priority >= h.best_due);
        }
    }
};

TxRequestTable::TxRequestTable(bool deterministic) : m_impl{std::make_unique<Impl>(deterministic)} {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
TxRequestTable::~TxRequestTable() = default;

void TxRequestTable::AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred,
                                     std::chrono::microseconds reqtime)
{
    m_impl->AddAnnouncement(peer, gtxid, preferred, reqtime);
}

std::vector<GenTxid> TxRequestTable::TakeRequestable(NodeId peer, std::chrono::microseconds now,
                                                     std::vector<std::pair<NodeId, GenTxid>>* expired)
{
    return m_impl->TakeRequestable(peer, now, expired);
}

// The expiry is a point on the same clock as now, not a duration.
void TxRequestTable::MarkRequested(NodeId peer, const uint256& hash, std::chrono::microseconds expiry)
{
    m_impl->MarkRequested(peer, hash, expiry);
}

void TxRequestTable::MarkResponded(NodeId peer, const uint256& hash) { m_impl->MarkResponded(peer, hash); }
void TxRequestTable::DropPeer(NodeId peer) { m_impl->DropPeer(peer); }
void TxRequestTable::ForgetHash(const uint256& hash) { m_impl->ForgetHash(hash); }

void TxRequestTable::CollectCandidatePeers(const uint256& hash, std::vector<NodeId>& out) const
{
    m_impl->CollectCandidatePeers(hash, out);
}

size_t TxRequestTable::Count(NodeId peer) const { return m_impl->Count(peer); }
size_t TxRequestTable::InFlightCount(NodeId peer) const { return m_impl->InFlightCount(peer); }
size_t TxRequestTable::Size() const { return m_impl->Size(); }
void TxRequestTable::CheckConsistency() const { m_impl->CheckConsistency(); }

// Reads only the salt and the arguments, so the pair need not have been announced.
uint64_t TxRequestTable::ComputePriority(const uint256& hash, NodeId peer, bool preferred) const
{
    return m_impl->ComputePriority(hash, peer, preferred);
}
