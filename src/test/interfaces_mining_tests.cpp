/*
 * Runs the mining interface against a real regtest chain that starts at genesis: tip queries,
 * waits for a new tip, block templates, block checks and start-up. The fixture lends its chain
 * state manager to a node context, and the waits depend on the notifications object in that
 * context, which learns of a tip only through ReportTip(). Tests of blocking calls start them on a
 * second thread, check that they are still blocked after 50 ms, trigger the event and then allow
 * ten seconds for the result.
 */
#include <interfaces/mining.h>

#include <chain.h>
#include <consensus/merkle.h>
#include <pow.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <test/util/chainstate_harness.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A mining interface over a real regtest chain; the test tells the
// notifications about each new tip, as the chain state manager does in a node.
class MiningInterfaceTest : public ::testing::Test
{
protected:
    // The context must be filled before MakeMining() gets it, and the genesis tip is reported
    // first so that the waits have a current tip to compare with.
    MiningInterfaceTest()
    {
        // The manager still belongs to m_chain; the context's owning pointer only borrows it until
        // the destructor releases it.
        m_context.chainman.reset(&m_chain.Manager());
        m_context.notifications = std::make_unique<node::KernelNotifications>(m_shutdown_request, m_context.exit_code,
                                                                               m_warnings);
        m_context.shutdown_signal = &m_chain.harness.interrupt;
        ReportTip();
        m_mining = interfaces::MakeMining(m_context, /*wait_loaded=*/false);
    }
    // Without the release the context would delete a manager that m_chain owns. Members are
    // destroyed after this body, in reverse order, so m_chain goes last.
    ~MiningInterfaceTest() override { m_context.chainman.release(); }

    void ReportTip()
    {
        (void)m_context.notifications->blockTip(SynchronizationState::POST_INIT, *m_chain.Tip(), 1.0);
    }

    // Setting the signal does not by itself wake a thread asleep on m_tip_changed; the
    // notification makes it look again. The signal has to come first, or the woken thread could
    // find nothing changed and sleep on.
    void RaiseShutdown()
    {
        m_chain.harness.interrupt.SignalShutdownRequest();
        m_context.notifications->m_tip_changed.notify_all();
    }

    test::TestChain m_chain{"mining_interface"};
    std::function<bool()> m_shutdown_request{[] { return true; }};
    node::Warnings m_warnings;
    node::NodeContext m_context;
    std::unique_ptr<interfaces::Mining> m_mining;
};

} // namespace

TEST_F(MiningInterfaceTest, TipAndNetwork)
{
    const auto tip = m_mining->getTip();
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->hash, m_chain.Params().GenesisBlock().GetHash());
    EXPECT_EQ(tip->height, 0);
    EXPECT_TRUE(m_mining->runsTestChain());
    EXPECT_EQ(m_mining->nodeContext(), &m_context);
}

TEST_F(MiningInterfaceTest, WaitForTipChangeTimesOutOrReturnsAtOnce)
{
    const uint256 genesis = m_chain.Params().GenesisBlock().GetHash();
    auto start = std::chrono::steady_clock::now();
    auto tip = m_mining->waitForTipChange(genesis, -5); // clamped to no wait
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->hash, genesis);
    tip = m_mining->waitForTipChange(genesis, 50);
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->hash, genesis);
    // The clock started before the clamped call, but that one adds next to nothing, so the 50 ms
    // must come from the second wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    tip = m_mining->waitForTipChange(uint256::ONE); // differs from the tip: no wait at all
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->hash, genesis);
}

TEST_F(MiningInterfaceTest, WaitWakesOnANewTip)
{
    const uint256 genesis = m_chain.Params().GenesisBlock().GetHash();
    // No timeout is passed, so only a tip other than genesis, an interruption or a shutdown ends
    // this wait.
    auto waiter = std::async(std::launch::async, [&] { return m_mining->waitForTipChange(genesis); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    const auto blocks = m_chain.Extend(1);
    // Extending the chain does not tell this fixture's notifications; the waiter wakes on this
    // report.
    ReportTip();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    const auto tip = waiter.get();
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->hash, blocks[0]->GetHash());
    EXPECT_EQ(tip->height, 1);
}

TEST_F(MiningInterfaceTest, InterruptAndShutdownEndWaits)
{
    const uint256 genesis = m_chain.Params().GenesisBlock().GetHash();
    auto waiter = std::async(std::launch::async, [&] { return m_mining->waitForTipChange(genesis); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    m_mining->interruptWaits();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    // An ended wait yields an empty optional, unlike a timeout, which still returns the current
    // tip.
    EXPECT_FALSE(waiter.get());
    // The interruption was used up: the next wait runs to its timeout.
    EXPECT_TRUE(m_mining->waitForTipChange(genesis, 10));

    waiter = std::async(std::launch::async, [&] { return m_mining->waitForTipChange(genesis); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    RaiseShutdown();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
}

TEST_F(MiningInterfaceTest, CreateNewBlockChecksTheReservedWeightFirst)
{
    node::BlockCreateOptions options;
    // One below the accepted minimum, to pin the exact boundary; 2000 itself passes further down.
    options.block_reserved_weight = 1999;
    try {
        m_mining->createNewBlock(options);
        FAIL() << "a reserved weight of 1999 was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "block_reserved_weight (1999) must be at least 2000 weight units");
    }
    // An acceptable weight gives a template on the tip; without a pool it holds the coinbase alone.
    options.block_reserved_weight = 2000;
    // The template is for height 1, which encodes in a single byte, while consensus requires a
    // coinbase input script of at least two bytes.
    options.coinbase_extra_zero_push = true;
    const auto block_template = m_mining->createNewBlock(options, /*cooldown=*/false);
    ASSERT_TRUE(block_template);
    EXPECT_EQ(block_template->blockHeader().hashPrevBlock, m_chain.Tip()->GetBlockHash());
    EXPECT_EQ(block_template->fullBlock().vtx.size(), 1u);
    // A lone transaction has no siblings to hash with, so its path to the merkle root has no
    // steps.
    EXPECT_TRUE(block_template->coinbaseMerkleBranch().empty());
}

TEST_F(MiningInterfaceTest, SolvedTemplateIsAcceptedAndCheckedBlocksReportReasons)
{
    node::BlockCreateOptions options;
    options.coinbase_extra_zero_push = true;
    auto block_template = m_mining->createNewBlock(options, /*cooldown=*/false);
    ASSERT_TRUE(block_template);
    CBlock block = block_template->fullBlock();
    std::string reason, debug;
    // A wrong root must be caught when the root is checked and ignored when it is not. The proof
    // of work is left out in both calls because no nonce has been searched yet.
    block.hashMerkleRoot = uint256{};
    EXPECT_FALSE(m_mining->validateBlock(block, {.check_merkle_root = true, .check_pow = false}, reason, debug));
    EXPECT_EQ(reason, "bad-txnmrklroot");
    EXPECT_TRUE(m_mining->validateBlock(block, {.check_merkle_root = false, .check_pow = false}, reason, debug));

    // Grind the nonce as a miner would, then hand the solution back.
    const CBlockHeader header = block_template->blockHeader();
    CBlock solved = block;
    uint32_t nonce = 0;
    for (;; ++nonce) {
        solved.nNonce = nonce;
        // The copy still carries the zeroed root, so the real one must be in place before the
        // header is hashed. Regtest's target is so easy that a few nonces suffice.
        solved.hashMerkleRoot = ComputeBlockMerkleRoot(solved);
        if (CheckHeaderProofOfWorkAtHeight(solved, 1, m_chain.Params().GetConsensus())) break;
    }
    // The version and time must be those of the header that was hashed, since the nonce fits no
    // other header.
    EXPECT_TRUE(block_template->submitSolvedBlock(header.nVersion, header.nTime, nonce, block.vtx[0]));
    EXPECT_EQ(m_chain.Tip()->nHeight, 1);
}

TEST_F(MiningInterfaceTest, MakeMiningMayWaitForTheChainState)
{
    auto maker = std::async(std::launch::async, [&] { return interfaces::MakeMining(m_context, /*wait_loaded=*/true); });
    EXPECT_EQ(maker.wait_for(50ms), std::future_status::timeout);
    m_context.notifications->MarkChainstateLoaded(true);
    ASSERT_EQ(maker.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(maker.get());

    // Shutdown before the chain state loads: no interface.
    m_context.notifications->MarkChainstateLoaded(false);
    maker = std::async(std::launch::async, [&] { return interfaces::MakeMining(m_context, /*wait_loaded=*/true); });
    EXPECT_EQ(maker.wait_for(50ms), std::future_status::timeout);
    RaiseShutdown();
    ASSERT_EQ(maker.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(maker.get());
    // Without waiting, the raised shutdown signal plays no part and an interface is still made.
    EXPECT_TRUE(interfaces::MakeMining(m_context, /*wait_loaded=*/false));
}
