/*
 * Feeds announcements, received transactions, pool verdicts and chain events into the download
 * logic by hand and checks which requests, orphans, packages and filter entries come out. A
 * transaction's path runs from OnPeerConnected and OnTxAnnounced through GetRequestsToSend to
 * ReceivedTx, and its verdict then goes back in through MempoolRejectedTx or OnMempoolAccepted.
 * Times are passed in as offsets from T0, so waits can be checked to the microsecond without
 * sleeping. The fixture owns one pool, one random source and one manager; tests that loop over
 * cases make a new manager for each, so no filter entry or announcement carries over.
 */
#include <node/txdownloadman.h>
#include <node/txdownloadman_impl.h>

#include <consensus/validation.h>
#include <policy/packages.h>
#include <random/random.h>
#include <test/util/pool_test_util.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using us = std::chrono::microseconds;
using node::TxDownloadManagerImpl;
using node::TxDownloadPeerFlags;

// A whole number of seconds, so the cast to seconds in the fixture loses nothing and the mock
// clock agrees with the times passed in.
constexpr us T0{1'700'000'000s};

// Only the low 16 bits of n go in, so ids differ for n below 65536: 1000 is 0x03e8 and gives the
// bytes 0xe8, 0x03. Tests rely on this when they need thousands of distinct ids.
Txid SomeTxid(uint32_t n)
{
    uint256 h;
    h.data()[0] = static_cast<uint8_t>(n);
    h.data()[1] = static_cast<uint8_t>(n >> 8);
    // Keeps the id from being all zero when n is 0.
    h.data()[30] = 0x5a;
    return Txid::FromUint256(h);
}

// The reason text is the same for each failure, so the result code is what makes one verdict
// differ from another.
TxValidationState Failed(TxValidationResult result)
{
    TxValidationState state;
    state.MarkInvalid(result, "test");
    return state;
}

//! A spend of ins with a witness on its first input.
CTransactionRef WithWitness(const std::vector<COutPoint>& ins, uint32_t salt)
{
    CMutableTransaction tx;
    tx.version = 2;
    // The lock time is part of the txid, so two spends of the same inputs with different salts are
    // different transactions.
    tx.nLockTime = salt;
    for (const COutPoint& in : ins) tx.vin.emplace_back(in);
    // The witness makes the wtxid differ from the txid, which lets a test tell which of the two
    // was remembered. ins must not be empty, as the first input is used unchecked.
    tx.vin[0].scriptWitness.stack.push_back({1, 2, 3});
    tx.vout.emplace_back(1000, CScript{} << OP_1);
    return MakeTransactionRef(std::move(tx));
}

bool Contains(const std::vector<GenTxid>& v, const GenTxid& g) { return std::find(v.begin(), v.end(), g) != v.end(); }

// Members are built in the order they are declared, and the pool of the base class before them.
// MakeManager reads both m_pool and m_rng, so m_rng has to stay above m_dl.
class TxDownloadTest : public PoolFixture
{
protected:
    TxDownloadTest() { SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(T0)); }
    // A mock time of zero hands the clock back to real time, so the frozen time does not leak into
    // tests that run later.
    ~TxDownloadTest() override { SetMockTime(0s); }

    std::unique_ptr<TxDownloadManagerImpl> MakeManager()
    {
        return std::make_unique<TxDownloadManagerImpl>(node::TxDownloadSettings{*m_pool, m_rng, true});
    }

    // Built as deterministic, so repeated runs draw the same numbers.
    FastRandomContext m_rng{true};
    std::unique_ptr<TxDownloadManagerImpl> m_dl{MakeManager()};
};

// Three waits of 2 s add up: one for a peer that is not preferred, one for a txid while a wtxid
// peer is connected, one for a peer with 100 requests in flight and no relay permission. The last
// case meets all three and waits 2 + 2 + 2 = 6 s.
TEST_F(TxDownloadTest, AnnouncementsWaitByPreferenceKindAndLoad)
{
    struct Case {
        bool preferred, relay_permission, wtxid_peer_connected, overloaded, by_txid;
        us delay;
    };
    const Case cases[]{
        {true, false, false, false, false, 0s},
        {false, false, false, false, false, 2s},
        {true, false, false, false, true, 0s}, // no wtxid peer: txids wait no longer
        {true, false, true, false, true, 2s},
        {true, false, true, false, false, 0s},
        {true, false, false, true, false, 2s},
        {true, true, false, true, false, 0s}, // relay permission: never overloaded
        {false, false, true, true, true, 6s},
    };
    for (const Case& c : cases) {
        auto dl{MakeManager()};
        dl->OnPeerConnected(1, TxDownloadPeerFlags{c.preferred, c.relay_permission, false});
        // Peer 2 announces nothing. Its being connected is enough to make txid announcements from
        // peer 1 wait.
        if (c.wtxid_peer_connected) dl->OnPeerConnected(2, TxDownloadPeerFlags{false, false, true});
        if (c.overloaded) {
            // Ids 0 to 99 do not collide with the target's 1000. They are announced at T0 and
            // asked for 10 s later, when even the wait of a peer that is not preferred is over, so
            // all 100 go in flight together.
            for (uint32_t i{0}; i < 100; ++i) dl->OnTxAnnounced(1, Wtxid::FromUint256(SomeTxid(i).ToUint256()), T0);
            ASSERT_EQ(dl->GetRequestsToSend(1, T0 + 10s).size(), 100u);
            ASSERT_EQ(dl->m_txrequest.InFlightCount(1), 100u);
        }
        // Both kinds carry the same 32 bytes, so a difference in the wait comes from the kind of
        // id alone.
        const GenTxid target{c.by_txid ? GenTxid{SomeTxid(1000)} : GenTxid{Wtxid::FromUint256(SomeTxid(1000).ToUint256())}};
        const us now{T0 + 10s};
        // False says that the transaction is not known yet.
        EXPECT_FALSE(dl->OnTxAnnounced(1, target, now));
        // Together with the check below this pins the exact moment: with a wait of 6 s nothing may
        // come at 5.999999 s. Without a wait there is no earlier moment to look at.
        if (c.delay > 0s) {
            EXPECT_FALSE(Contains(dl->GetRequestsToSend(1, now + c.delay - 1us), target));
        }
        EXPECT_TRUE(Contains(dl->GetRequestsToSend(1, now + c.delay), target))
            << "preferred " << c.preferred << " relay " << c.relay_permission << " wtxid peer "
            << c.wtxid_peer_connected << " overloaded " << c.overloaded << " txid " << c.by_txid;
    }
}

// A peer may have 5000 announcements tracked. Peer 2 has relay permission and goes past that,
// which shows that the cap depends on the permission and not on the peer's being preferred, as
// both are.
TEST_F(TxDownloadTest, AnnouncementsBeyondTheCapAreDropped)
{
    m_dl->OnPeerConnected(1, TxDownloadPeerFlags{true, false, true});
    m_dl->OnPeerConnected(2, TxDownloadPeerFlags{true, true, true});
    for (uint32_t i{0}; i < 5000; ++i) {
        m_dl->OnTxAnnounced(1, SomeTxid(i), T0);
        m_dl->OnTxAnnounced(2, SomeTxid(i), T0);
    }
    // False comes back both when an announcement is recorded and when it is dropped, so only the
    // count on the next line tells the two apart.
    EXPECT_FALSE(m_dl->OnTxAnnounced(1, SomeTxid(5000), T0));
    EXPECT_EQ(m_dl->m_txrequest.Count(1), 5000u);
    EXPECT_FALSE(m_dl->OnTxAnnounced(2, SomeTxid(5000), T0));
    EXPECT_EQ(m_dl->m_txrequest.Count(2), 5001u);
    // Peers that never finished the handshake are not tracked at all.
    EXPECT_FALSE(m_dl->OnTxAnnounced(3, SomeTxid(7), T0));
    EXPECT_EQ(m_dl->m_txrequest.Count(3), 0u);
}

// The witness can be at fault for a consensus failure, so only the wtxid is remembered.
// Nonstandard inputs fail whatever the witness is, so the txid is remembered too. A fee failure
// goes into a filter of its own because a child may still pay for the transaction. A removed
// witness says nothing about the real transaction and leaves no trace.
TEST_F(TxDownloadTest, RejectionsAreRememberedByResultCode)
{
    struct Case {
        TxValidationResult result;
        bool wtxid_rejected, txid_rejected, retry_as_package, keep;
    };
    const Case cases[]{
        {TxValidationResult::TX_CONSENSUS, true, false, false, true},
        {TxValidationResult::TX_NONSTANDARD_INPUTS, true, true, false, true},
        {TxValidationResult::TX_FEE_RETRY, false, false, true, true},
        {TxValidationResult::TX_WITNESS_REMOVED, false, false, false, false},
    };
    uint32_t salt{0};
    for (const Case& c : cases) {
        auto dl{MakeManager()};
        ++salt;
        const auto tx{WithWitness({COutPoint{SomeTxid(salt), 0}}, salt)};
        // Put into the orphanage directly, so that the last check of the loop can see the
        // rejection take it out.
        dl->m_orphanage->AddTx(tx, 1);
        const auto todo{dl->MempoolRejectedTx(tx, Failed(c.result), 1, true)};
        const auto& w{tx->GetWitnessHash().ToUint256()};
        const auto& t{tx->GetHash().ToUint256()};
        // The filters look up raw bytes, so one helper serves both kinds of id.
        const auto bytes{[](const uint256& h) { return std::span<const unsigned char>{h.data(), h.size()}; }};
        EXPECT_EQ(dl->RejectedFilter().Holds(bytes(w)), c.wtxid_rejected) << static_cast<int>(c.result);
        EXPECT_EQ(dl->RejectedFilter().Holds(bytes(t)), c.txid_rejected) << static_cast<int>(c.result);
        EXPECT_EQ(dl->RetryAsPackageFilter().Holds(bytes(w)), c.retry_as_package) << static_cast<int>(c.result);
        EXPECT_EQ(todo.m_should_add_extra_compact_tx, c.keep) << static_cast<int>(c.result);
        // Parents are reported for missing inputs, and none of these codes means that.
        EXPECT_TRUE(todo.m_unique_parents.empty());
        EXPECT_FALSE(dl->m_orphanage->ContainsTx(tx->GetWitnessHash())); // an orphan no more
    }
}

// Peer 1 is preferred and is asked at T0, while peer 2 waits 2 s. No wtxid peer is connected, so
// announcing by txid adds no wait. The copy from peer 1 came without its witness, so neither id
// may be marked as known, or the good copy from peer 2 would never be fetched.
TEST_F(TxDownloadTest, WitnessStrippedRejectionLetsAnotherPeerBeAsked)
{
    const auto tx{WithWitness({COutPoint{SomeTxid(1), 0}}, 1)};
    m_dl->OnPeerConnected(1, TxDownloadPeerFlags{true, false, false});
    m_dl->OnPeerConnected(2, TxDownloadPeerFlags{false, false, false});
    m_dl->OnTxAnnounced(1, tx->GetHash(), T0);
    m_dl->OnTxAnnounced(2, tx->GetHash(), T0);
    ASSERT_EQ(m_dl->GetRequestsToSend(1, T0), std::vector<GenTxid>{tx->GetHash()});
    ASSERT_TRUE(m_dl->ReceivedTx(1, tx).first);
    m_dl->MempoolRejectedTx(tx, Failed(TxValidationResult::TX_WITNESS_REMOVED), 1, true);
    EXPECT_FALSE(m_dl->IsKnownTx(tx->GetHash(), true));
    EXPECT_FALSE(m_dl->IsKnownTx(tx->GetWitnessHash(), true));
    // The announcement of peer 2 has outlived both the receipt and the rejection, and its own wait
    // ends at this moment.
    EXPECT_EQ(m_dl->GetRequestsToSend(2, T0 + 2s), std::vector<GenTxid>{tx->GetHash()});
}

// A request is with one peer at a time. Both ways of giving up on peer 1 are run: it answers that
// it lacks the transaction, or it stays silent until the request expires.
TEST_F(TxDownloadTest, NotFoundOrTimeoutPassesTheRequestToTheNextPeer)
{
    for (const bool by_notfound : {true, false}) {
        auto dl{MakeManager()};
        const GenTxid wanted{Wtxid::FromUint256(SomeTxid(7).ToUint256())};
        dl->OnPeerConnected(1, TxDownloadPeerFlags{true, false, true});
        dl->OnPeerConnected(2, TxDownloadPeerFlags{false, false, true});
        dl->OnTxAnnounced(1, wanted, T0);
        dl->OnTxAnnounced(2, wanted, T0);
        ASSERT_EQ(dl->GetRequestsToSend(1, T0), std::vector<GenTxid>{wanted});
        // The wait of peer 2 is over by now, so what holds it back is the request still in flight
        // to peer 1.
        EXPECT_TRUE(dl->GetRequestsToSend(2, T0 + 2s).empty()); // one peer at a time
        // After a notfound the very moment that just gave nothing is enough for peer 2 to be
        // asked.
        us later{T0 + 2s};
        if (by_notfound) {
            dl->OnNotFound(1, {wanted});
        } else {
            // The request went out at T0, so it expires exactly one interval after T0.
            later = T0 + node::GETDATA_TX_INTERVAL;
        }
        EXPECT_EQ(dl->GetRequestsToSend(2, later), std::vector<GenTxid>{wanted}) << by_notfound;
        EXPECT_EQ(dl->m_txrequest.InFlightCount(1), 0u);
    }
}

TEST_F(TxDownloadTest, TipChangeForgetsRejections)
{
    const auto tx{MakePoolTx({COutPoint{SomeTxid(1), 0}}, {1000})};
    m_dl->OnPeerConnected(1, TxDownloadPeerFlags{true, false, true});
    m_dl->MempoolRejectedTx(tx, Failed(TxValidationResult::TX_CONSENSUS), 1, true);
    // True means already known, here from the filter of rejected transactions.
    EXPECT_TRUE(m_dl->OnTxAnnounced(1, tx->GetWitnessHash(), T0));
    m_dl->OnActiveTipChange();
    EXPECT_FALSE(m_dl->OnTxAnnounced(1, tx->GetWitnessHash(), T0));
    // The false above does not prove that the announcement was recorded, but the count does.
    EXPECT_EQ(m_dl->m_txrequest.Count(1), 1u);
}

// Whether a transaction is known is checked when it is announced and again when requests are
// handed out, since it can reach the pool by another way in between.
TEST_F(TxDownloadTest, RequestForATransactionThatBecameKnownIsDropped)
{
    const auto tx{MakePoolTx({COutPoint{SomeTxid(1), 0}}, {1000})};
    m_dl->OnPeerConnected(1, TxDownloadPeerFlags{true, false, true});
    EXPECT_FALSE(m_dl->OnTxAnnounced(1, tx->GetWitnessHash(), T0));
    // This fills the pool without a word to the manager, so the announcement stays tracked until
    // GetRequestsToSend looks at it.
    Add(tx, 1000);
    EXPECT_TRUE(m_dl->GetRequestsToSend(1, T0 + 1s).empty());
    // The announcement is gone for good, not merely passed over this time.
    EXPECT_EQ(m_dl->m_txrequest.Size(), 0u);
    EXPECT_TRUE(m_dl->OnTxAnnounced(1, tx->GetHash(), T0)); // the pool answers by txid too
}

// The child spends two outputs of the missing parent and one of a pooled transaction, so the
// parent must be named once and the pooled one not at all. The rest follows the orphan from the
// request for its parent to its being handed out for another try.
TEST_F(TxDownloadTest, OrphanParentsAreRequestedAndTheOrphanResolved)
{
    const auto in_pool{MakePoolTx({COutPoint{SomeTxid(1), 0}}, {5000})};
    Add(in_pool, 1000);
    const auto parent{MakePoolTx({COutPoint{SomeTxid(2), 0}}, {5000, 5000})};
    const auto child{MakePoolTx({OutOf(parent, 0), OutOf(in_pool, 0), OutOf(parent, 1)}, {9000})};
    m_dl->OnPeerConnected(1, TxDownloadPeerFlags{true, false, true});
    m_dl->OnPeerConnected(2, TxDownloadPeerFlags{false, false, true});
    m_dl->OnTxAnnounced(1, child->GetWitnessHash(), T0);
    m_dl->OnTxAnnounced(2, child->GetWitnessHash(), T0);
    ASSERT_EQ(m_dl->GetRequestsToSend(1, T0).size(), 1u);
    ASSERT_TRUE(m_dl->ReceivedTx(1, child).first);

    const auto todo{m_dl->MempoolRejectedTx(child, Failed(TxValidationResult::TX_INPUTS_MISSING), 1, true)};
    EXPECT_EQ(todo.m_unique_parents, std::vector<Txid>{parent->GetHash()}); // the pooled one is known
    EXPECT_TRUE(todo.m_should_add_extra_compact_tx);
    const auto orphans{m_dl->ListOrphans()};
    ASSERT_EQ(orphans.size(), 1u);
    // Peer 2 never sent the child, but having announced it is enough to be a candidate for
    // resolving it.
    EXPECT_EQ(orphans[0].announcers, (std::set<NodeId>{1, 2}));
    EXPECT_TRUE(m_dl->IsKnownTx(child->GetWitnessHash(), false));

    // Parents go by txid, so they wait while wtxid peers are around.
    EXPECT_TRUE(m_dl->GetRequestsToSend(1, T0 + 2s - 1us).empty());
    // Peer 1 is preferred, so the 2 s are those of a txid request alone.
    EXPECT_EQ(m_dl->GetRequestsToSend(1, T0 + 2s), std::vector<GenTxid>{parent->GetHash()});

    // A third peer announcing the orphan becomes a candidate too.
    m_dl->OnPeerConnected(3, TxDownloadPeerFlags{false, false, true});
    // The child is known as an orphan, hence true, yet peer 3 is still added to its announcers
    // because a parent is missing.
    EXPECT_TRUE(m_dl->OnTxAnnounced(3, child->GetWitnessHash(), T0));
    EXPECT_TRUE(m_dl->m_orphanage->ContainsTxFrom(child->GetWitnessHash(), 3));

    Add(parent, 1000);
    // Having the parent in the pool is not enough: this call is what queues the orphan for another
    // try.
    m_dl->OnMempoolAccepted(parent);
    const bool queued_1{m_dl->HasOrphanWork(1)}, queued_2{m_dl->HasOrphanWork(2)}, queued_3{m_dl->HasOrphanWork(3)};
    // The work goes to exactly one of the three announcers. Which one is left open, so the test
    // looks it up before going on.
    EXPECT_EQ(queued_1 + queued_2 + queued_3, 1);
    const NodeId worker{queued_1 ? 1 : queued_2 ? 2 : 3};
    EXPECT_EQ(m_dl->NextTxToReconsider(worker), child);
    // Taking the orphan removed it from the queue, so it is not handed out twice.
    EXPECT_EQ(m_dl->NextTxToReconsider(worker), nullptr);
    // With every parent known, a new announcement leaves the orphan alone.
    m_dl->OnPeerConnected(4, TxDownloadPeerFlags{true, false, true});
    EXPECT_TRUE(m_dl->OnTxAnnounced(4, child->GetWitnessHash(), T0));
    EXPECT_FALSE(m_dl->m_orphanage->ContainsTxFrom(child->GetWitnessHash(), 4));
}

// A package here is one parent and one child. An orphan with one parent that needs a package can
// still be rescued, but with two such parents no package can hold them both, so it is rejected at
// once.
TEST_F(TxDownloadTest, OrphanOfTwoParentsAwaitingPackagesIsRejected)
{
    m_dl->OnPeerConnected(1, TxDownloadPeerFlags{true, false, true});
    const auto p1{MakePoolTx({COutPoint{SomeTxid(1), 0}}, {5000})};
    const auto p2{MakePoolTx({COutPoint{SomeTxid(2), 0}}, {5000})};
    const auto p3{MakePoolTx({COutPoint{SomeTxid(3), 0}}, {5000})};
    // Marks p1 and p2 as transactions to be retried in a package, while p3 stays unknown.
    for (const auto& p : {p1, p2}) m_dl->MempoolRejectedTx(p, Failed(TxValidationResult::TX_FEE_RETRY), 1, true);

    const auto one{MakePoolTx({OutOf(p1), OutOf(p3)}, {9000})};
    const auto todo_one{m_dl->MempoolRejectedTx(one, Failed(TxValidationResult::TX_INPUTS_MISSING), 1, true)};
    // p1 may still come in a package with it; only p3 is fetched.
    EXPECT_EQ(todo_one.m_unique_parents, (std::vector<Txid>{p1->GetHash(), p3->GetHash()}));
    EXPECT_TRUE(m_dl->m_orphanage->ContainsTx(one->GetWitnessHash()));

    const auto two{MakePoolTx({OutOf(p1), OutOf(p2)}, {9000})};
    const auto todo_two{m_dl->MempoolRejectedTx(two, Failed(TxValidationResult::TX_INPUTS_MISSING), 1, true)};
    EXPECT_TRUE(todo_two.m_unique_parents.empty());
    EXPECT_FALSE(m_dl->m_orphanage->ContainsTx(two->GetWitnessHash()));
    // The rejection is remembered, so the orphan is not fetched again for the same hopeless
    // result.
    EXPECT_TRUE(m_dl->IsKnownTx(two->GetHash(), false));
    EXPECT_TRUE(m_dl->IsKnownTx(two->GetWitnessHash(), false));
    // A second failure of an orphan is not processed again.
    const auto again{m_dl->MempoolRejectedTx(one, Failed(TxValidationResult::TX_INPUTS_MISSING), 1, false)};
    // The last argument was false this time. With true, the same transaction and result gave two
    // parents.
    EXPECT_TRUE(again.m_unique_parents.empty());
    EXPECT_FALSE(again.m_should_add_extra_compact_tx);
}

TEST_F(TxDownloadTest, ChildFromTheSamePeerMakesAPackageWhenTheParentFailsItsFee)
{
    const auto parent{MakePoolTx({COutPoint{SomeTxid(1), 0}}, {5000})};
    const auto child{MakePoolTx({OutOf(parent)}, {4000})};
    // Spends the same output as child but pays out a different amount, so it is a transaction of
    // its own.
    const auto other_child{MakePoolTx({OutOf(parent)}, {3000}, 2, CTxIn::SEQUENCE_FINAL, 7)};
    for (NodeId peer : {1, 2}) m_dl->OnPeerConnected(peer, TxDownloadPeerFlags{true, false, true});
    // Each child becomes an orphan of the peer that sent it. A package pairs a parent only with an
    // orphan of the same peer, so each peer has its own pairing.
    m_dl->MempoolRejectedTx(child, Failed(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    m_dl->MempoolRejectedTx(other_child, Failed(TxValidationResult::TX_INPUTS_MISSING), 2, true);

    // The parent alone pays too little; its child from the same sender rescues it.
    ASSERT_TRUE(m_dl->ReceivedTx(1, parent).first);
    const auto todo{m_dl->MempoolRejectedTx(parent, Failed(TxValidationResult::TX_FEE_RETRY), 1, true)};
    ASSERT_TRUE(todo.m_package_to_validate);
    EXPECT_EQ(todo.m_package_to_validate->m_txns.first, parent);
    EXPECT_EQ(todo.m_package_to_validate->m_txns.second, child);
    // Sender of the parent first, then sender of the child.
    EXPECT_EQ(todo.m_package_to_validate->m_senders, (std::pair<NodeId, NodeId>{1, 1}));

    // Received again from peer 2: no new validation, the package of its own child.
    const auto [validate, package]{m_dl->ReceivedTx(2, parent)};
    // The parent is already marked for retry, so trying it alone again is pointless, but the
    // orphan of peer 2 still offers a package.
    EXPECT_FALSE(validate);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->m_txns.second, other_child);

    // Once the package failed as a whole it is not offered again.
    m_dl->OnPackageRejected(*todo.m_package_to_validate);
    const auto retry{m_dl->ReceivedTx(1, parent)};
    // The one child that peer 1 has for this parent was in the failed package, so there is nothing
    // left to try.
    EXPECT_FALSE(retry.first);
    EXPECT_FALSE(retry.second);
    // A peer without an orphan child of it gets no package.
    m_dl->OnPeerConnected(3, TxDownloadPeerFlags{true, false, true});
    EXPECT_FALSE(m_dl->ReceivedTx(3, parent).second);
}

// The orphan spends an input that the block spends too, so it can never confirm on this chain and
// is dropped with the block. The confirmed transaction is remembered under both ids.
TEST_F(TxDownloadTest, ConnectedBlocksAreRememberedUntilOneIsDisconnected)
{
    const auto confirmed{WithWitness({COutPoint{SomeTxid(1), 0}}, 1)};
    const auto conflicting_orphan{MakePoolTx({COutPoint{SomeTxid(1), 0}, COutPoint{SomeTxid(9), 0}}, {1000})};
    m_dl->OnPeerConnected(1, TxDownloadPeerFlags{true, false, true});
    m_dl->MempoolRejectedTx(conflicting_orphan, Failed(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    ASSERT_EQ(m_dl->ListOrphans().size(), 1u);
    m_dl->OnTxAnnounced(1, confirmed->GetWitnessHash(), T0);

    auto block{std::make_shared<CBlock>()};
    block->vtx.push_back(confirmed);
    m_dl->OnBlockConnected(block);
    EXPECT_TRUE(m_dl->ListOrphans().empty());
    // The peer is preferred and announced by wtxid, so without the block the request would have
    // been due at T0.
    EXPECT_TRUE(m_dl->GetRequestsToSend(1, T0 + 1s).empty());
    EXPECT_TRUE(m_dl->OnTxAnnounced(1, confirmed->GetHash(), T0));
    EXPECT_TRUE(m_dl->OnTxAnnounced(1, confirmed->GetWitnessHash(), T0));
    // A disconnected block returns its transactions to unconfirmed, so they must be open to
    // download again.
    m_dl->OnBlockDisconnected();
    EXPECT_FALSE(m_dl->OnTxAnnounced(1, confirmed->GetWitnessHash(), T0));
}

// Goes through the outer class, as a user of it would. The peers leave one after the other, and
// each must be empty at once. AssertEmpty can hold only after the last has gone, because the
// announcement and the orphan of peer 2 outlive peer 1.
TEST_F(TxDownloadTest, NothingIsLeftAfterEveryPeerWent)
{
    node::TxDownloadManager dl{node::TxDownloadSettings{*m_pool, m_rng, true}};
    for (NodeId peer : {1, 2}) dl.OnPeerConnected(peer, TxDownloadPeerFlags{peer == 1, false, true});
    dl.OnPeerConnected(1, TxDownloadPeerFlags{false, false, true}); // ignored: already present
    const auto orphan{MakePoolTx({COutPoint{SomeTxid(1), 0}}, {1000})};
    dl.OnTxAnnounced(1, SomeTxid(50), T0);
    dl.OnTxAnnounced(2, SomeTxid(51), T0);
    dl.GetRequestsToSend(1, T0);
    dl.MempoolRejectedTx(orphan, Failed(TxValidationResult::TX_INPUTS_MISSING), 2, true);
    dl.OnNotFound(1, {SomeTxid(50)});
    dl.OnPeerDisconnected(1);
    dl.AssertPeerEmpty(1);
    dl.OnPeerDisconnected(2);
    dl.AssertPeerEmpty(2);
    dl.AssertEmpty();
}

} // namespace
