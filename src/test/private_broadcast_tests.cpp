/*
 * Checks a queue that hands transactions to peer connections and records which connection got
 * which one and when it confirmed. A test adds transactions, lets peers pick with
 * ChooseTxForConnection, reports some with MarkConfirmed, and then reads the result through
 * Remove, StatusList, TxOfConnection, IsConfirmed or StaleTransactions. The fixture fixes the
 * clock, so pick and confirmation times are exact and move only when a test advances them.
 */
#include <private_broadcast.h>

#include <netbase.h>
#include <primitives/transaction.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

/** A distinct transaction per n; a witness item w, when given, changes only the wtxid. */
CTransactionRef Tx(uint8_t n, std::optional<uint8_t> w = std::nullopt)
{
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vin[0].prevout.n = n;
    if (w) mtx.vin[0].scriptWitness.stack = {{*w}};
    mtx.vout.resize(1);
    mtx.vout[0].nValue = 1000;
    return MakeTransactionRef(std::move(mtx));
}

// The resolved address is used unchecked, so n has to be a valid last octet, 0 to 255.
CService Addr(int n) { return *ResolveService(tfm::format("10.0.0.%d", n), 8333, false); }

class PrivateBroadcastQueueTest : public ::testing::Test
{
protected:
    // TearDown sets the clock to zero again, so this time does not carry over into later tests.
    void SetUp() override { SetMockTime(1'700'000'000s); }
    void TearDown() override { SetMockTime(0s); }
    // Builds on the current mocked time, so successive calls add up: 30s, 30s and 1s make 61s.
    void Advance(std::chrono::seconds by) { SetMockTime(std::chrono::seconds{NodeClock::Current()} + by); }

    PrivateBroadcastQueue queue;
};

} // namespace

TEST_F(PrivateBroadcastQueueTest, AddsOnceAndRemovesWithTheConfirmationCount)
{
    const CTransactionRef tx{Tx(1)};
    EXPECT_FALSE(queue.HasPending());
    EXPECT_TRUE(queue.Add(tx));
    EXPECT_FALSE(queue.Add(Tx(1))); // the same witness id, another object
    EXPECT_TRUE(queue.HasPending());
    for (NodeId peer : {1, 2, 3}) ASSERT_TRUE(queue.ChooseTxForConnection(peer, Addr(peer)));
    queue.MarkConfirmed(2);
    // Three peers picked the transaction but one confirmed it, and the result counts
    // confirmations. A removed transaction gives nullopt, which is distinct from a count of 0.
    EXPECT_EQ(queue.Remove(tx), std::optional<size_t>{1});
    EXPECT_EQ(queue.Remove(tx), std::nullopt);
    EXPECT_FALSE(queue.HasPending());
    EXPECT_FALSE(queue.ChooseTxForConnection(4, Addr(4)));
}

TEST_F(PrivateBroadcastQueueTest, SameTxidWithAnotherWitnessIsAnotherEntry)
{
    // The witness is not part of the txid, so these two share a txid and differ in their witness
    // hash, which is what the queue tells entries apart by.
    EXPECT_TRUE(queue.Add(Tx(1, 0xaa)));
    EXPECT_TRUE(queue.Add(Tx(1, 0xbb)));
    EXPECT_EQ(queue.StatusList().size(), 2u);
    EXPECT_TRUE(queue.Remove(Tx(1, 0xaa)));
    ASSERT_EQ(queue.StatusList().size(), 1u);
    EXPECT_EQ(queue.StatusList()[0].tx->GetWitnessHash(), Tx(1, 0xbb)->GetWitnessHash());
}

TEST_F(PrivateBroadcastQueueTest, PicksAlternateSoThatEachIsPickedBeforeEitherTwice)
{
    queue.Add(Tx(1));
    queue.Add(Tx(2));
    std::vector<Wtxid> order;
    for (NodeId peer = 0; peer < 6; ++peer) {
        const auto tx{queue.ChooseTxForConnection(peer, Addr(1))};
        ASSERT_TRUE(tx);
        order.push_back((*tx)->GetWitnessHash());
        // Distinct pick times let the older pick decide once both have equally many picks.
        Advance(1s);
    }
    // Six picks form three pairs, at 0, 2 and 4. Which transaction leads a pair is left open; only
    // a repeat within it is an error.
    for (size_t i = 0; i + 1 < order.size(); i += 2) EXPECT_NE(order[i], order[i + 1]) << i;
    // Same picks: the one with fewer confirmations goes first.
    queue.MarkConfirmed(0);
    // Both transactions now have three picks. Peer 0 carried order[0], which therefore has one
    // confirmation against none for the other.
    const auto next{queue.ChooseTxForConnection(10, Addr(1))};
    ASSERT_TRUE(next);
    EXPECT_NE((*next)->GetWitnessHash(), order[0]);
}

TEST_F(PrivateBroadcastQueueTest, PriorityOrdersByPicksConfirmationsThenAge)
{
    const NodeClock::time_point t0{NodeClock::now()};
    struct Case {
        std::string name;
        BroadcastPriority a, b;
        bool a_first;
    };
    // The fields are listed as picks, latest pick, confirmations, latest confirmation, but
    // compared with both counts first. In the first three rows the lower-ranked fields favour b,
    // so a comparison in the wrong order would fail.
    const std::vector<Case> cases{
        {"fewer picks", {1, t0 + 9s, 1, t0 + 9s}, {2, t0, 0, {}}, true},
        {"fewer confirmations", {2, t0 + 9s, 0, {}}, {2, t0, 1, t0}, true},
        {"older latest pick", {2, t0, 1, t0 + 9s}, {2, t0 + 1s, 1, t0}, true},
        {"older latest confirmation", {2, t0, 1, t0}, {2, t0, 1, t0 + 1s}, true},
        {"a full tie keeps the first", {2, t0, 1, t0}, {2, t0, 1, t0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.MoreUrgentThan(c.b), c.a_first) << c.name;
        // The reverse must not hold in any row; in a full tie neither side is more urgent.
        EXPECT_FALSE(c.b.MoreUrgentThan(c.a)) << c.name;
    }
    const std::vector<PrivateSendRecord> records{{1, Addr(1), t0, t0 + 5s}, {2, Addr(2), t0 + 3s, std::nullopt}};
    const BroadcastPriority p{PrivateBroadcastQueue::PriorityOf(records)};
    EXPECT_EQ(p.num_picked, 2u);
    EXPECT_EQ(p.last_picked, t0 + 3s);
    EXPECT_EQ(p.num_confirmed, 1u);
    EXPECT_EQ(p.last_confirmed, t0 + 5s);
}

TEST_F(PrivateBroadcastQueueTest, ConnectionsFindTheirTransactionAndConfirmation)
{
    const CTransactionRef tx{Tx(1)};
    queue.Add(tx);
    ASSERT_TRUE(queue.ChooseTxForConnection(7, Addr(7)));
    EXPECT_EQ((*queue.TxOfConnection(7))->GetWitnessHash(), tx->GetWitnessHash());
    EXPECT_FALSE(queue.TxOfConnection(8));
    EXPECT_FALSE(queue.IsConfirmed(7));
    EXPECT_FALSE(queue.IsConfirmed(8));
    queue.MarkConfirmed(8); // unknown: nothing happens
    queue.MarkConfirmed(7);
    EXPECT_TRUE(queue.IsConfirmed(7));

    const auto list{queue.StatusList()};
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].peers.size(), 1u);
    EXPECT_EQ(list[0].peers[0].address, Addr(7));
    // The clock stands still in this test, so the stored times equal the present one.
    EXPECT_EQ(list[0].peers[0].picked, NodeClock::now());
    EXPECT_EQ(list[0].peers[0].confirmed, std::optional{NodeClock::now()});
}

TEST_F(PrivateBroadcastQueueTest, StaleAfterAMinuteWithoutConfirmation)
{
    const CTransactionRef never{Tx(1)}, confirmed{Tx(2)};
    queue.Add(never);
    queue.Add(confirmed);
    queue.ChooseTxForConnection(1, Addr(1)); // picks alone do not count
    queue.ChooseTxForConnection(2, Addr(2));
    // Both start with equal priority, so the test asks which transaction peer 1 was given rather
    // than assuming it.
    queue.MarkConfirmed(queue.TxOfConnection(1) == confirmed ? 1 : 2);
    const auto stale_ids{[&] {
        std::vector<Wtxid> ids;
        for (const auto& tx : queue.StaleTransactions()) ids.push_back(tx->GetWitnessHash());
        return ids;
    }};
    EXPECT_EQ(stale_ids(), std::vector<Wtxid>{never->GetWitnessHash()});
    Advance(30s);
    EXPECT_EQ(stale_ids(), std::vector<Wtxid>{never->GetWitnessHash()});
    Advance(30s); // exactly a minute: not yet
    EXPECT_EQ(stale_ids().size(), 1u);
    // At 61 seconds the confirmation is older than a minute, so the confirmed transaction joins
    // the one that had none.
    Advance(1s);
    EXPECT_EQ(stale_ids().size(), 2u);
}
