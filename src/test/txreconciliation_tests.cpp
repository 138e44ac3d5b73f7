/*
 * Checks how two reconciliation trackers agree on a peer. A peer must be pre-registered, which
 * yields a local salt, and only then registered with the remote salt and version; forgetting it
 * undoes both steps. Where keys matter, two trackers play the two ends of one connection and swap
 * salts.
 */
#include <node/txreconciliation.h>

#include <gtest/gtest.h>

#include <optional>

TEST(TxReconciliationTrackerTest, RegistersAtTheAgreedVersionOrRefuses)
{
    struct Case {
        uint32_t peer_version;
        ReconciliationRegisterResult expected;
    };
    // A higher version number is no ground for refusal: 7 registers just as 1 does, and only 0 is
    // turned away.
    for (const Case& c : {Case{0, ReconciliationRegisterResult::VersionTooLow},
                          Case{1, ReconciliationRegisterResult::Registered},
                          Case{7, ReconciliationRegisterResult::Registered}}) {
        TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
        // Missing pre-registration is reported even for version 0, so that check wins over the
        // version check.
        EXPECT_EQ(tracker.RegisterPeer(3, false, c.peer_version, 1), ReconciliationRegisterResult::NotPreRegistered);
        tracker.PreRegisterPeer(3);
        EXPECT_EQ(tracker.RegisterPeer(3, false, c.peer_version, 1), c.expected) << c.peer_version;
        const bool registered{c.expected == ReconciliationRegisterResult::Registered};
        EXPECT_EQ(tracker.IsRegistered(3), registered);
        // A refused peer stays pre-registered and may still register.
        EXPECT_EQ(tracker.RegisterPeer(3, false, 1, 1), registered ? ReconciliationRegisterResult::DuplicateRegistration
                                                                   : ReconciliationRegisterResult::Registered);
        tracker.ForgetPeer(3);
        EXPECT_FALSE(tracker.IsRegistered(3));
        EXPECT_EQ(tracker.RegisterPeer(3, false, 1, 1), ReconciliationRegisterResult::NotPreRegistered);
    }
}

TEST(TxReconciliationTrackerTest, BothSidesDeriveTheSameSaltWithOppositeRoles)
{
    for (int round = 0; round < 4; ++round) {
        // Fresh salts each round, so that either side may hold the smaller one.
        TxReconciliationTracker outbound_side{TXRECONCILIATION_VERSION};
        TxReconciliationTracker inbound_side{TXRECONCILIATION_VERSION};
        const uint64_t a{outbound_side.PreRegisterPeer(1)};
        const uint64_t b{inbound_side.PreRegisterPeer(2)};
        // Each side gets the salt the other one returned. The peer ids 1 and 2 are local to their
        // tracker and need not match.
        ASSERT_EQ(outbound_side.RegisterPeer(1, /*is_peer_inbound=*/false, 1, b), ReconciliationRegisterResult::Registered);
        ASSERT_EQ(inbound_side.RegisterPeer(2, /*is_peer_inbound=*/true, 1, a), ReconciliationRegisterResult::Registered);
        const std::optional<ReconciliationPeerState> x{outbound_side.PeerState(1)};
        const std::optional<ReconciliationPeerState> y{inbound_side.PeerState(2)};
        ASSERT_TRUE(x && y);
        // Local and remote salt sit in opposite places on the two sides, so equal keys show that
        // the derivation ignores which salt is whose.
        EXPECT_EQ(x->k0, y->k0);
        EXPECT_EQ(x->k1, y->k1);
        EXPECT_NE(x->k0, x->k1);
        EXPECT_TRUE(x->we_initiate);
        EXPECT_FALSE(y->we_initiate);
    }
}

TEST(TxReconciliationTrackerTest, PreRegisteringTwiceKeepsTheFirstSalt)
{
    TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
    TxReconciliationTracker other{TXRECONCILIATION_VERSION};
    const uint64_t first{tracker.PreRegisterPeer(5)};
    // Had this call replaced the salt, tracker would derive its keys from a value that other never
    // received, and the k0 comparison below would fail.
    tracker.PreRegisterPeer(5);
    const uint64_t remote{other.PreRegisterPeer(9)};
    ASSERT_EQ(tracker.RegisterPeer(5, true, 1, remote), ReconciliationRegisterResult::Registered);
    ASSERT_EQ(other.RegisterPeer(9, false, 1, first), ReconciliationRegisterResult::Registered);
    EXPECT_EQ(tracker.PeerState(5)->k0, other.PeerState(9)->k0);
    tracker.ForgetPeer(77); // unknown: nothing happens
    EXPECT_TRUE(tracker.IsRegistered(5));
}
