/*
 * Checks the table that decides which peer to ask for an announced transaction. The usual path is
 * to announce, take what is requestable at a given time, mark it requested, and then see it
 * answered, expired or dropped. The first tests pin single rules with hand-picked times and mostly
 * unsalted priorities. The last one drives the table and a simple model with the same random
 * operations and compares them after each step. The model borrows the table's own priority
 * function, so it works with salted tables too.
 */
#include <txrequest.h>

#include <crypto/siphash.h>
#include <random/random.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace {

using namespace std::chrono_literals;
using us = std::chrono::microseconds;

// Different n give different first bytes, so the hashes are distinct. The last byte wraps at 8
// bits: n = 200 gives 1401, stored as 121. For n = 0 it is 1, so even that hash is not all zero.
uint256 HashOf(uint8_t n)
{
    uint256 h;
    h.data()[0] = n;
    h.data()[31] = static_cast<uint8_t>(n * 7 + 1);
    return h;
}
// TxidOf(n) and WtxidOf(n) hold the same bytes and differ only in their tag, which lets a test
// announce one hash under both.
GenTxid TxidOf(uint8_t n) { return Txid::FromUint256(HashOf(n)); }
GenTxid WtxidOf(uint8_t n) { return Wtxid::FromUint256(HashOf(n)); }

TEST(TxRequestTable, PreferredPeerIsChosenWhateverTheSalt)
{
    // Many salts and hashes: a preferred announcement beats every other.
    for (uint8_t n{0}; n < 50; ++n) {
        TxRequestTable table;
        table.AddAnnouncement(1, TxidOf(n), /*preferred=*/false, 10us);
        table.AddAnnouncement(2, TxidOf(n), /*preferred=*/true, 10us);
        // Peer 1 announced first and is due at the same time, yet gets nothing: arrival order does
        // not decide between peers.
        EXPECT_TRUE(table.TakeRequestable(1, 10us).empty());
        EXPECT_EQ(table.TakeRequestable(2, 10us), std::vector<GenTxid>{TxidOf(n)});
        table.CheckConsistency();
    }
}

TEST(TxRequestTable, ExpiredRequestIsReportedAndTheNextCandidateChosen)
{
    TxRequestTable table{/*deterministic=*/true};
    table.AddAnnouncement(1, WtxidOf(1), true, 0us);
    table.AddAnnouncement(2, WtxidOf(1), false, 0us);
    ASSERT_EQ(table.TakeRequestable(1, 0us).size(), 1u);
    // The expiry is a point in time, not a duration. The request is still running at 59s and
    // counts as expired at exactly 60s.
    table.MarkRequested(1, HashOf(1), 60s);
    EXPECT_EQ(table.InFlightCount(1), 1u);
    EXPECT_TRUE(table.TakeRequestable(2, 59s).empty()); // peer 1 still has time

    // Any peer's call reports the expiry; peer 2 becomes chosen in that call.
    std::vector<std::pair<NodeId, GenTxid>> expired;
    // Peer 3 announced nothing, so its own result is empty even though its call moves the state of
    // others forward.
    EXPECT_TRUE(table.TakeRequestable(3, 60s, &expired).empty());
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0], (std::pair<NodeId, GenTxid>{1, WtxidOf(1)}));
    EXPECT_EQ(table.InFlightCount(1), 0u);
    EXPECT_EQ(table.Count(1), 1u); // kept, completed, while peer 2 is open
    EXPECT_EQ(table.TakeRequestable(2, 60s, &expired), std::vector<GenTxid>{WtxidOf(1)});
    EXPECT_TRUE(expired.empty()); // cleared on every call
    table.CheckConsistency();
}

TEST(TxRequestTable, LastOpenAnnouncementAnsweredRemovesTheHash)
{
    TxRequestTable table{true};
    for (NodeId peer : {1, 2, 3}) table.AddAnnouncement(peer, TxidOf(5), false, 0us);
    table.AddAnnouncement(1, TxidOf(6), false, 0us);
    EXPECT_EQ(table.Size(), 4u);
    // No request came before this: an answer completes an announcement in whatever state it is.
    table.MarkResponded(2, HashOf(5));
    EXPECT_EQ(table.Size(), 4u); // completed, still tracked
    table.MarkResponded(3, HashOf(5));
    // Peer 1 was the last one open for hash 5, so all three of its announcements go at once and
    // the size falls from 4 to 1, leaving hash 6.
    table.MarkResponded(1, HashOf(5));
    EXPECT_EQ(table.Size(), 1u);
    EXPECT_EQ(table.Count(2), 0u);
    EXPECT_EQ(table.Count(1), 1u);
    table.CheckConsistency();
}

TEST(TxRequestTable, RepeatedAnnouncementChangesNothing)
{
    TxRequestTable table{true};
    table.AddAnnouncement(1, TxidOf(1), false, 100us);
    table.AddAnnouncement(1, TxidOf(1), true, 10us);  // earlier time, preferred
    table.AddAnnouncement(1, WtxidOf(1), false, 10us); // same bytes, other tag
    EXPECT_EQ(table.Size(), 1u);
    // With the second or third announcement's time of 10us the hash would be due by now, so an
    // empty result shows that both were ignored.
    EXPECT_TRUE(table.TakeRequestable(1, 50us).empty());
    // The first announcement's tag and time hold.
    EXPECT_EQ(table.TakeRequestable(1, 100us), std::vector<GenTxid>{TxidOf(1)});
    // Not even a chosen one is touched.
    table.AddAnnouncement(1, TxidOf(1), false, 1000us);
    EXPECT_EQ(table.TakeRequestable(1, 100us), std::vector<GenTxid>{TxidOf(1)});
}

TEST(TxRequestTable, DeterministicPrioritiesDependOnlyOnHashPeerAndPreference)
{
    const TxRequestTable a{true}, b{true};
    const TxRequestTable salted{false};
    for (uint8_t n{0}; n < 10; ++n) {
        for (NodeId peer : {0, 1, 7}) {
            EXPECT_EQ(a.ComputePriority(HashOf(n), peer, false), b.ComputePriority(HashOf(n), peer, false));
            EXPECT_EQ(a.ComputePriority(HashOf(n), peer, true), b.ComputePriority(HashOf(n), peer, true));
            // The preference is the top bit, the salted hash the rest.
            EXPECT_EQ(a.ComputePriority(HashOf(n), peer, true),
                      a.ComputePriority(HashOf(n), peer, false) | (uint64_t{1} << 63));
            // Without preference the value stays below 2^63 whatever the salt, so a preferred
            // announcement, with its top bit set, is always larger.
            EXPECT_LT(salted.ComputePriority(HashOf(n), peer, false), uint64_t{1} << 63);
        }
    }
    // The peer id is part of the hashed input, so peers of equal preference get different
    // priorities for the same transaction.
    EXPECT_NE(a.ComputePriority(HashOf(1), 0, false), a.ComputePriority(HashOf(1), 1, false));
    // Unsalted: SipHash of the 32 hash bytes and the peer id, shifted right once.
    const uint256 h{HashOf(3)};
    // Computed here from the hash primitive with both keys zero, to pin the exact formula and not
    // just agreement between two tables. The shift frees the top bit for the preference.
    const uint64_t expect{
        SipHasher{0, 0}.WriteBytes(std::span<const unsigned char>{h.data(), h.size()}).WriteUint64(42).Finalize() >> 1};
    EXPECT_EQ(a.ComputePriority(h, 42, false), expect);
}

TEST(TxRequestTable, RequestableHashesComeInAnnouncementOrder)
{
    TxRequestTable table{true};
    // The numbers neither rise nor fall and the tags are mixed, so sorting by hash or by kind
    // would give another order and fail.
    const std::vector<GenTxid> order{TxidOf(9), WtxidOf(2), TxidOf(200), TxidOf(0), WtxidOf(77)};
    for (const GenTxid& g : order) table.AddAnnouncement(4, g, false, 0us);
    EXPECT_EQ(table.TakeRequestable(4, 0us), order);
}

TEST(TxRequestTable, ClockGoingBackDelaysDueCandidatesAgain)
{
    TxRequestTable table{true};
    table.AddAnnouncement(1, TxidOf(1), false, 100us);
    EXPECT_EQ(table.TakeRequestable(1, 100us).size(), 1u);
    // At 99us the start time of 100us lies in the future again, so the candidate already chosen is
    // withheld. It is not lost: the next call at 100us returns it.
    EXPECT_TRUE(table.TakeRequestable(1, 99us).empty());
    EXPECT_EQ(table.TakeRequestable(1, 100us).size(), 1u);
    table.CheckConsistency();
}

TEST(TxRequestTable, RequestingAnotherPeerCompletesTheOneInFlight)
{
    TxRequestTable table{true};
    table.AddAnnouncement(1, TxidOf(1), true, 0us);
    table.AddAnnouncement(2, TxidOf(1), false, 0us);
    table.AddAnnouncement(3, TxidOf(1), false, 0us);
    ASSERT_EQ(table.TakeRequestable(1, 0us).size(), 1u);
    table.MarkRequested(1, HashOf(1), 60s);
    // Peer 2 is not chosen, yet may be asked directly; peer 1's request gives way.
    table.MarkRequested(2, HashOf(1), 70s);
    // Peer 1's announcement ends up completed, not back among the candidates, as the list of open
    // peers below confirms.
    EXPECT_EQ(table.InFlightCount(1), 0u);
    EXPECT_EQ(table.InFlightCount(2), 1u);
    std::vector<NodeId> open;
    table.CollectCandidatePeers(HashOf(1), open);
    // Only the set of peers matters here, so the list is sorted before it is compared. It includes
    // peer 2, whose request is in flight.
    std::sort(open.begin(), open.end());
    EXPECT_EQ(open, (std::vector<NodeId>{2, 3}));
    // A completed announcement cannot be requested again.
    table.MarkRequested(1, HashOf(1), 80s);
    EXPECT_EQ(table.InFlightCount(1), 0u);
    table.CheckConsistency();
}

TEST(TxRequestTable, DroppingThePeerInFlightChoosesAnother)
{
    TxRequestTable table{true};
    table.AddAnnouncement(1, TxidOf(1), true, 0us);
    table.AddAnnouncement(2, TxidOf(1), false, 0us);
    table.AddAnnouncement(1, TxidOf(2), true, 0us);
    ASSERT_EQ(table.TakeRequestable(1, 0us).size(), 2u);
    table.MarkRequested(1, HashOf(1), 60s);
    // Both of peer 1's announcements go, including the one in flight. Hash 1 survives through peer
    // 2, which can then be chosen long before the 60s expiry.
    table.DropPeer(1);
    EXPECT_EQ(table.Count(1), 0u);
    EXPECT_EQ(table.Size(), 1u); // hash 2 had no other announcer
    EXPECT_EQ(table.TakeRequestable(2, 1us), std::vector<GenTxid>{TxidOf(1)});
    // Removes the hash although peer 2's announcement is still open, unlike an answer, which only
    // completes one peer's entry.
    table.ForgetHash(HashOf(1));
    EXPECT_EQ(table.Size(), 0u);
    table.CheckConsistency();
}

// A plain model of what the table must do: which announcements exist, which
// are open, which is in flight, and which one the table must choose.
class TrackerModel
{
public:
    // An entry is a candidate while completed is false and expiry is empty, in flight while expiry
    // is set, and finished once completed is true. The two are never set together, so each change
    // to completed must also clear expiry.
    struct Entry {
        GenTxid gtxid;
        us reqtime;
        bool preferred;
        // Grows with each call to Add and gives the order in which Take returns hashes.
        uint64_t sequence;
        bool completed{false};
        std::optional<us> expiry; // in flight until
    };

    // Keeps a reference, used only to ask for priorities, so the table must outlive the model.
    explicit TrackerModel(const TxRequestTable& table) : m_table{table} {}

    void Add(NodeId peer, const GenTxid& g, bool preferred, us reqtime)
    {
        // try_emplace leaves an existing entry alone, so the first announcement's tag, time and
        // preference hold. The sequence number is used up even then, which only leaves a gap; the
        // order stays right.
        m_entries.try_emplace({g.ToUint256(), peer}, Entry{g, reqtime, preferred, m_seq++, false, std::nullopt});
    }

    void Requested(NodeId peer, const uint256& hash, us expiry)
    {
        const auto it{m_entries.find({hash, peer})};
        // Unknown, completed and already requested entries are left as they are, so a repeated
        // request does not extend the expiry.
        if (it == m_entries.end() || it->second.completed || it->second.expiry) return;
        // At most one request per hash may be in flight, so the old one is completed before the
        // new expiry is set. No cleanup is needed, because the newly requested entry is still
        // open.
        for (auto& [key, e] : m_entries) {
            if (key.first == hash && e.expiry) {
                e.expiry.reset();
                e.completed = true;
            }
        }
        it->second.expiry = expiry;
    }

    void Responded(NodeId peer, const uint256& hash)
    {
        const auto it{m_entries.find({hash, peer})};
        if (it == m_entries.end()) return;
        it->second.completed = true;
        it->second.expiry.reset();
        Cleanup(hash);
    }

    void DropPeer(NodeId peer)
    {
        // The hashes are collected first and cleaned up afterwards, since Cleanup erases from the
        // same map that erase_if is walking.
        std::set<uint256> touched;
        std::erase_if(m_entries, [&](const auto& kv) {
            if (kv.first.second != peer) return false;
            touched.insert(kv.first.first);
            return true;
        });
        for (const uint256& h : touched) Cleanup(h);
    }

    void Forget(const uint256& hash)
    {
        std::erase_if(m_entries, [&](const auto& kv) { return kv.first.first == hash; });
    }

    //! Expires requests, then gives the peer's hashes the table must return.
    std::vector<GenTxid> Take(NodeId peer, us now, std::vector<std::pair<NodeId, GenTxid>>& expired)
    {
        std::set<uint256> touched;
        for (auto& [key, e] : m_entries) {
            // An expiry equal to now has already passed. A request marked with the current time is
            // therefore reported by the next call, even if the clock has not moved.
            if (e.expiry && *e.expiry <= now) {
                expired.emplace_back(key.second, e.gtxid);
                e.expiry.reset();
                e.completed = true;
                touched.insert(key.first);
            }
        }
        // Runs after the loop because it erases entries, and before the choice below so that
        // hashes without an open peer are gone.
        for (const uint256& h : touched) Cleanup(h);

        // Built over the candidates of all peers, not just the asking one: a peer is given a hash
        // only if it beats every other due candidate for it.
        std::map<uint256, std::pair<uint64_t, NodeId>> best; // hash -> (priority, peer)
        std::set<uint256> in_flight;
        for (const auto& [key, e] : m_entries) {
            if (e.expiry) in_flight.insert(key.first);
            if (e.completed || e.expiry || e.reqtime > now) continue;
            const uint64_t prio{m_table.ComputePriority(key.first, key.second, e.preferred)};
            auto [it, fresh]{best.try_emplace(key.first, prio, key.second)};
            // The strict comparison keeps the earlier entry on a tie. The map is ordered by hash
            // and then peer, so that is the lower peer id.
            if (!fresh && prio > it->second.first) it->second = {prio, key.second};
        }
        std::vector<std::pair<uint64_t, GenTxid>> mine;
        for (const auto& [hash, winner] : best) {
            // A hash with a request in flight is offered to nobody, however high a waiting
            // candidate's priority is.
            if (winner.second != peer || in_flight.contains(hash)) continue;
            const Entry& e{m_entries.at({hash, peer})};
            mine.emplace_back(e.sequence, e.gtxid);
        }
        // Sequence numbers are unique, so they alone decide the order.
        std::sort(mine.begin(), mine.end());
        std::vector<GenTxid> out;
        for (const auto& [seq, g] : mine) out.push_back(g);
        return out;
    }

    size_t Count(NodeId peer) const
    {
        return std::count_if(m_entries.begin(), m_entries.end(), [&](const auto& kv) { return kv.first.second == peer; });
    }
    size_t InFlight(NodeId peer) const
    {
        return std::count_if(m_entries.begin(), m_entries.end(),
                             [&](const auto& kv) { return kv.first.second == peer && kv.second.expiry; });
    }
    // Requests in flight count as open. Peers come out in ascending order because of the map's key
    // order, so callers need not sort the result.
    std::vector<NodeId> Open(const uint256& hash) const
    {
        std::vector<NodeId> out;
        for (const auto& [key, e] : m_entries) {
            if (key.first == hash && !e.completed) out.push_back(key.second);
        }
        return out;
    }
    size_t Size() const { return m_entries.size(); }

private:
    // A hash is kept only while some peer could still deliver it. Once all its entries are
    // completed they are removed together, which lets the hash be announced afresh.
    void Cleanup(const uint256& hash)
    {
        if (Open(hash).empty()) Forget(hash);
    }

    const TxRequestTable& m_table;
    // Keyed by the bare hash bytes and the peer, without the tag, so a txid and a wtxid with equal
    // bytes from one peer share an entry.
    std::map<std::pair<uint256, NodeId>, Entry> m_entries;
    uint64_t m_seq{0};
};

TEST(TxRequestTable, RandomSequencesMatchTheModelAndKeepTheInvariants)
{
    // Five peers and twelve hashes allow at most 60 entries, so 400 steps hit the same ones again
    // and again and reach repeats, competing peers and displaced requests.
    constexpr int PEERS{5};
    constexpr int HASHES{12};
    FastRandomContext rng{/*deterministic=*/true};
    for (int run{0}; run < 30; ++run) {
        // Even runs use fixed priorities and odd runs salted ones.
        TxRequestTable table{run % 2 == 0};
        TrackerModel model{table};
        // Starts well above zero so that a start time one second in the past is still positive.
        us now{1000s};
        for (int step{0}; step < 400; ++step) {
            const NodeId peer{static_cast<NodeId>(rng.UniformBelow(uint64_t{PEERS}))};
            const auto n{static_cast<uint8_t>(rng.UniformBelow(uint64_t{HASHES}))};
            const uint256 hash{HashOf(n)};
            switch (rng.UniformBelow(uint64_t{8})) {
            case 0:
            case 1: {
                const GenTxid g{rng.UniformBelow(uint64_t{2}) ? TxidOf(n) : WtxidOf(n)};
                const bool preferred{rng.UniformBelow(uint64_t{2}) == 1};
                // The random 0, 1 or 2 gives one second ago, now, or one second ahead, so some
                // announcements are due at once and others must wait.
                const us reqtime{now + us{static_cast<int64_t>(rng.UniformBelow(uint64_t{3})) * 1s} - 1s};
                table.AddAnnouncement(peer, g, preferred, reqtime);
                model.Add(peer, g, preferred, reqtime);
                break;
            }
            case 2:
            case 3: {
                // The clock moves only here, by less than three seconds and never backwards.
                now += us{static_cast<int64_t>(rng.UniformBelow(uint64_t{3'000'000}))};
                std::vector<std::pair<NodeId, GenTxid>> expired, expect_expired;
                const auto got{table.TakeRequestable(peer, now, &expired)};
                const auto want{model.Take(peer, now, expect_expired)};
                ASSERT_EQ(got, want) << "run " << run << " step " << step;
                // The order of the returned hashes is part of the contract and was compared as it
                // is; for expiries only the content is compared.
                std::sort(expired.begin(), expired.end());
                std::sort(expect_expired.begin(), expect_expired.end());
                ASSERT_EQ(expired, expect_expired);
                // Ask for some of them, as the download manager does.
                for (const GenTxid& g : got) {
                    // Skipping about one in four leaves hashes that were returned but never
                    // requested, which a later call must offer again.
                    if (rng.UniformBelow(uint64_t{4}) == 0) continue;
                    const us expiry{now + us{static_cast<int64_t>(rng.UniformBelow(uint64_t{5})) * 1s}};
                    table.MarkRequested(peer, g.ToUint256(), expiry);
                    model.Requested(peer, g.ToUint256(), expiry);
                }
                break;
            }
            case 4: {
                const us expiry{now + 3s};
                // Peer and hash are random, so this also requests unknown, completed, not yet due
                // or unchosen announcements.
                table.MarkRequested(peer, hash, expiry);
                model.Requested(peer, hash, expiry);
                break;
            }
            case 5:
                table.MarkResponded(peer, hash);
                model.Responded(peer, hash);
                break;
            case 6:
                // Dropping a peer happens in about 1 of 32 steps, so the table has time to fill
                // up. The other picks compare the open peers instead.
                if (rng.UniformBelow(uint64_t{4}) == 0) {
                    table.DropPeer(peer);
                    model.DropPeer(peer);
                } else {
                    std::vector<NodeId> got, want{model.Open(hash)};
                    table.CollectCandidatePeers(hash, got);
                    std::sort(got.begin(), got.end());
                    ASSERT_EQ(got, want);
                }
                break;
            case 7:
                if (rng.UniformBelow(uint64_t{4}) == 0) {
                    table.ForgetHash(hash);
                    model.Forget(hash);
                }
                break;
            }
            table.CheckConsistency();
            ASSERT_EQ(table.Size(), model.Size());
            for (NodeId p{0}; p < PEERS; ++p) {
                ASSERT_EQ(table.Count(p), model.Count(p));
                ASSERT_EQ(table.InFlightCount(p), model.InFlight(p));
            }
        }
        // Each announcement came from one of these peers, so dropping them all must leave nothing
        // behind.
        for (NodeId p{0}; p < PEERS; ++p) table.DropPeer(p);
        EXPECT_EQ(table.Size(), 0u);
    }
}

} // namespace
