/*
 * Starts a node that offers compact block filters, pushes one regtest block onto a side branch and
 * asks for filters up to that block. A getheaders sent right behind the request shows the outcome:
 * a headers reply means the connection survived, none means it was dropped. The mock clock and the
 * proxy interrupt are globals that outlive a node, so they are reset between cases and after the
 * test.
 */
#include <net_processing.h>

#include <chain.h>
#include <netbase.h>
#include <netmessagemaker.h>
#include <test/util/key_context.h>
#include <test/util/net_peer.h>
#include <test/util/peerman_node.h>
#include <test/util/raw_peer_wait.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace {

constexpr uint32_t DAY{24 * 60 * 60};

class BlockFilterServingTest : public test::KeyContextTest
{
protected:
    void TearDown() override
    {
        // Needed besides the Clear in the loop, because a failed ASSERT leaves the test body
        // before that one runs.
        g_proxy_interrupt.Clear();
        SetMockTime(0s);
    }
};

} // namespace

// A stop block on a side chain is served while recent and refused (with a
// disconnect) once the best header is 30 days past it. With the service
// offered but no filter index running, a servable request gets no reply and
// the peer stays connected.
TEST_F(BlockFilterServingTest, SideChainStopBlockAgeAndMissingIndex)
{
    struct Case {
        const char* name;
        uint32_t jump; // added to the time of the chain that overtakes the stop block
        bool disconnects;
    };
    const Case cases[]{{"recent side block", 0, false}, {"side block a month older than the best", 31 * DAY, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelectChainParams(ChainKind::REGTEST);
        const CBlock& genesis_block{CurrentChainParams().GenesisBlock()};
        // Forty days past genesis keeps the blocks of both cases in the past, the latest being
        // dated about 31 days after genesis.
        SetMockTime(std::chrono::seconds{genesis_block.nTime + 40 * DAY});
        test::TempDataDir datadir;
        {
            test::PeerNode node{"cfilters_serving"};
            node.options.local_services = static_cast<ServiceFlags>(node.options.local_services | NODE_COMPACT_FILTERS);
            ASSERT_TRUE(node.Start());
            test::TestChain& chain{node.chain};
            const CBlockIndex* genesis{chain.Tip()};
            const auto side{chain.Mine(genesis)};
            ASSERT_TRUE(chain.Process(side));
            // A sibling of side at height 1; when jump is 0, the 1 alone makes it a different
            // block.
            const auto overtaking{chain.Mine(genesis, {}, 0, 1 + c.jump)};
            ASSERT_TRUE(chain.Process(overtaking));
            // Both branches have equal work until this block, which makes the second one longer
            // and moves the tip to height 2.
            ASSERT_TRUE(chain.Process(chain.Mine(chain.Lookup(overtaking->BlockHash()))));
            ASSERT_EQ(chain.Tip()->nHeight, 2);
            ASSERT_FALSE(node.chain.Manager().ActiveChain().Includes(chain.Lookup(side->BlockHash())));

            test::V1TestPeer client{node.AddInbound(*ResolveService("1.2.3.4", 8333, false))};
            ASSERT_TRUE(client.Handshake());
            ASSERT_TRUE(client.Send(MakeSerializedNetMsg(NetMsgType::GETCFILTERS, uint8_t{0}, uint32_t{0},
                                                         side->BlockHash())));
            const std::vector<uint256> locator{genesis->GetBlockHash()};
            // Messages of one peer are handled in order, so once headers arrives the filter
            // request has been dealt with and a cfilter sent for it would already be in seen.
            ASSERT_TRUE(client.Send(MakeSerializedNetMsg(NetMsgType::GETHEADERS, int32_t{PROTOCOL_VERSION}, locator,
                                                         uint256{})));
            std::vector<std::string> seen;
            const bool answered{client.ReceiveType(NetMsgType::HEADERS, &seen).has_value()};
            EXPECT_EQ(answered, !c.disconnects);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), NetMsgType::CFILTER), 0);
        }
        g_proxy_interrupt.Clear();
    }
}
