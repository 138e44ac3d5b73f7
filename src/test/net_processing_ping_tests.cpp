#include <net_processing.h>

#include <chain.h>
#include <net_permissions.h>
#include <policy/policy.h>
#include <streams.h>
#include <test/util/peerman_direct.h>
#include <test/util/pool_entries.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

CService Ipv4(uint8_t last) { return CService{std::array<uint8_t, 4>{1, 2, 3, last}, 8333}; }

//! The value of the last "feefilter" among sent, if any.
std::optional<int64_t> FeeFilterIn(const std::vector<test::SentMessage>& sent)
{
    std::optional<int64_t> value;
    for (const test::SentMessage& msg : sent) {
        if (msg.type != NetMsgType::FEEFILTER) continue;
        DataStream s{msg.payload};
        int64_t fee{0};
        s >> fee;
        value = fee;
    }
    return value;
}

// A node with a memory pool, past its initial download, so that the pool's
// real minimum fee is announced.
class FeeFilterTest : public test::DirectPeersTest
{
protected:
    FeeFilterTest() { m_pool_opts = kernel::MemPoolOptions{}; }
    void SetUp() override
    {
        test::DirectPeersTest::SetUp();
        EndInitialDownload();
    }

    //! Raises the pool's minimum fee to about rate per 1000 virtual bytes:
    //! a transaction paying it is trimmed away.
    void RaiseMinimumFee(CAmount rate)
    {
        CTxMemPool& pool{*node->mempool};
        const CTransactionRef tx{test::MakePoolTx({test::ConfirmedOutpoint(m_next_coin++)}, {10'000})};
        const CAmount fee{rate * TransactionVirtualSize(*tx, 0, 20) / 1000};
        ASSERT_TRUE(test::AddToPool(pool, tx, fee));
        MutexLockScope lock{pool.cs};
        pool.TrimToSize(0);
    }

private:
    uint32_t m_next_coin{0};
};

} // namespace

// A large change of the pool's minimum fee goes out within five minutes
// although the regular send is on average ten minutes away; a small one
// waits for the regular send. Eight peers, so that the regular delays of
// all of them are not by chance below five minutes.
TEST_F(FeeFilterTest, LargeChangeIsResentWithinFiveMinutes)
{
    std::vector<CNode*> peers;
    for (uint8_t i{1}; i <= 8; ++i) {
        CNode& peer{AddPeer(Ipv4(i), ConnectionType::OUTBOUND_FULL_RELAY)};
        EXPECT_EQ(FeeFilterIn(SendPass(peer)), 100) << int{i}; // the relay floor
        peers.push_back(&peer);
    }
    const auto start{CurrentMockTime()};
    RaiseMinimumFee(50'000);
    SetMockTime(start + 1s);
    for (CNode* peer : peers) EXPECT_FALSE(FeeFilterIn(SendPass(*peer)));
    SetMockTime(start + 1s + 5min);
    int64_t highest{0};
    for (CNode* peer : peers) {
        const auto value{FeeFilterIn(SendPass(*peer))};
        ASSERT_TRUE(value) << peer->m_id;
        EXPECT_GT(*value, 40'000);
        highest = std::max(highest, *value);
    }

    // Up by less than a third of every peer's filter (which the rounding put
    // at most one level of 1.1 apart): it waits for each peer's regular send.
    RaiseMinimumFee(highest * 115 / 100);
    const auto later{CurrentMockTime()};
    SetMockTime(later + 1s);
    for (CNode* peer : peers) EXPECT_FALSE(FeeFilterIn(SendPass(*peer)));
    SetMockTime(later + 1s + 5min);
    int resent{0};
    for (CNode* peer : peers) resent += FeeFilterIn(SendPass(*peer)).has_value();
    EXPECT_LT(resent, 8);
}

// Peers that get no transactions from us, or whose transactions we relay
// whatever their fee, are told no fee filter; a full-relay peer is.
TEST_F(FeeFilterTest, NoFeeFilterToBlockRelayOnlyOrForceRelayPeers)
{
    CNode& full{AddPeer(Ipv4(1), ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& block_relay{AddPeer(Ipv4(2), ConnectionType::BLOCK_RELAY)};
    CNode& forcerelay{AddPeer(Ipv4(3), ConnectionType::INBOUND, NetPermissionFlags::ForceRelay)};
    CNode& inbound{AddPeer(Ipv4(4), ConnectionType::INBOUND)};
    RaiseMinimumFee(50'000);
    for (int pass{0}; pass < 3; ++pass) {
        SetMockTime(CurrentMockTime() + 1h);
        EXPECT_TRUE(FeeFilterIn(SendPass(full))) << pass;
        EXPECT_FALSE(FeeFilterIn(SendPass(block_relay))) << pass;
        EXPECT_FALSE(FeeFilterIn(SendPass(forcerelay))) << pass;
        EXPECT_TRUE(FeeFilterIn(SendPass(inbound))) << pass;
        RaiseMinimumFee(100'000 * (pass + 2));
    }
}
