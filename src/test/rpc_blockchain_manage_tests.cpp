/*
 * Tests the commands that change or check the active chain (invalidateblock, reconsiderblock,
 * preciousblock, verifychain) and those that wait for a tip. The chain tests use the shared
 * fixture directly and compare tips and UTXO-set hashes before and after a call. The wait tests
 * use RpcWaits, which adds kernel notifications and a mining interface to the node. There a new
 * block reaches the waiters through ReportTip, so a test mines first and reports afterwards, while
 * blocking calls run on a thread of their own.
 */
#include <rpc/blockchain.h>

#include <chain.h>
#include <interfaces/mining.h>
#include <flatfile.h>
#include <node/blockstorage.h>
#include <node/kernel_notifications.h>
#include <streams.h>
#include <node/warnings.h>
#include <rpc/protocol.h>
#include <test/util/rpc_blockchain_fixture.h>
#include <util/sync.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using test::ExpectError;
using test::RpcBlockchain;

namespace {

// Gives the parameter array with the hash as its one element.
std::string Quoted(const uint256& hash) { return "[\"" + hash.ToHexString() + "\"]"; }

using Cases = std::vector<std::pair<std::string, std::pair<int, std::string>>>;

/** Adds the kernel notifications and the mining interface the waits need. */
class RpcWaits : public RpcBlockchain
{
protected:
    void SetUp() override
    {
        RpcBlockchain::SetUp();
        node.notifications = std::make_unique<node::KernelNotifications>(shutdown_request, node.exit_code, warnings);
        node.shutdown_signal = &chain.harness.interrupt;
        // ReportTip goes through node.notifications, so that must be set by now. Reporting here
        // gives the waits a tip to start from, even in a test that mines nothing.
        ReportTip();
        node.mining_interface = interfaces::MakeMining(node, /*wait_loaded=*/false);
    }
    void TearDown() override
    {
        // The interface was made from node, so it is dropped before the base class takes its own
        // parts down.
        node.mining_interface.reset();
        RpcBlockchain::TearDown();
    }
    /** Mines n blocks and tells the waiters. */
    void ExtendAndReport(int n)
    {
        // The tip is reported once, after the last block: waiters are told of the final height and
        // not of those between.
        chain.Extend(n);
        ReportTip();
    }
    void ReportTip() { (void)node.notifications->blockTip(SynchronizationState::POST_INIT, *chain.Tip(), 1.0); }
    std::future<UniValue> CallLater(const std::string& method, const std::string& params)
    {
        // Method and parameters are captured by value because the thread may outlive the caller's
        // strings. The returned future must be kept: dropping it would block until the call ends.
        return std::async(std::launch::async, [this, method, params] { return Call(method, params); });
    }

    std::function<bool()> shutdown_request{[] { return true; }};
    node::Warnings warnings;
};

} // namespace

TEST_F(RpcBlockchain, InvalidateAndReconsiderRestoreTipAndMuHash)
{
    const auto blocks{chain.Extend(6)};
    const std::string muhash{Call("gettxoutsetinfo", "[\"muhash\"]").at_key("muhash").get_str()};
    const uint256 tip{chain.Tip()->GetBlockHash()};

    // blocks[0] is at height 1, so blocks[3] is at height 4, and invalidating it leaves the tip at
    // 3.
    EXPECT_TRUE(Call("invalidateblock", Quoted(blocks[3]->GetHash())).is_null());
    EXPECT_EQ(Call("getblockcount").AsInteger<int>(), 3);
    EXPECT_NE(Call("gettxoutsetinfo", "[\"muhash\"]").at_key("muhash").get_str(), muhash);

    EXPECT_TRUE(Call("reconsiderblock", Quoted(blocks[3]->GetHash())).is_null());
    EXPECT_EQ(chain.Tip()->GetBlockHash(), tip);
    // Equal hashes show that undoing three blocks and connecting them again gave back the same set
    // of coins, not just the same tip.
    EXPECT_EQ(Call("gettxoutsetinfo", "[\"muhash\"]").at_key("muhash").get_str(), muhash);

    // The genesis block is refused quietly; a block never invalidated reconsiders to no change.
    EXPECT_TRUE(Call("invalidateblock", Quoted(chain.Params().GenesisBlock().GetHash())).is_null());
    EXPECT_TRUE(Call("reconsiderblock", Quoted(blocks[1]->GetHash())).is_null());
    EXPECT_EQ(chain.Tip()->GetBlockHash(), tip);
}

TEST_F(RpcBlockchain, InvalidatingAnUnreadableTipReportsTheError)
{
    chain.Extend(3);
    const CBlockIndex* tip{chain.Tip()};
    FlatFilePos pos;
    {
        // The block position is guarded by cs_main. The inner scope lets the lock go before the
        // file is touched and the command is called.
        MutexLockScope lock{cs_main};
        pos = tip->GetBlockPos();
    }
    {
        // Corrupt the stored version so the block no longer matches its hash.
        AutoFile file{chain.Manager().m_blockman.OpenBlockFile(pos, /*read_only=*/false)};
        ASSERT_FALSE(file.IsNull());
        // The file is closed at the end of this scope, which flushes the four bytes before
        // invalidateblock reads the block back.
        file << uint32_t{0xdeadbeef};
    }
    ExpectError(ErrorOf("invalidateblock", Quoted(tip->GetBlockHash())), RPC_DATABASE_ERROR,
                "Failed to disconnect block.");
    // A failed disconnect must leave the tip where it was.
    EXPECT_EQ(chain.Tip(), tip);
}

TEST_F(RpcBlockchain, PreciousBlockSwitchesBetweenEqualWorkTips)
{
    const auto base{chain.Extend(1)};
    const auto a{chain.Extend(1)};
    // This block has the same parent as a[0], so both branches have equal work.
    const auto b{chain.Mine(chain.Lookup(base[0]->GetHash()), {}, 0, 3)};
    ASSERT_TRUE(chain.Process(b));
    // With equal work the block seen first stays the tip, so b becomes the tip only through the
    // command.
    ASSERT_EQ(chain.Tip()->GetBlockHash(), a[0]->GetHash());
    EXPECT_TRUE(Call("preciousblock", Quoted(b->GetHash())).is_null());
    EXPECT_EQ(chain.Tip()->GetBlockHash(), b->GetHash());
    // The preference can be turned round again: the latest call wins.
    EXPECT_TRUE(Call("preciousblock", Quoted(a[0]->GetHash())).is_null());
    EXPECT_EQ(chain.Tip()->GetBlockHash(), a[0]->GetHash());
}

TEST_F(RpcBlockchain, BlockCommandsRefuseBadAndUnknownHashes)
{
    const std::string short_hash(63, 'a');
    const std::string not_hex(64, 'g');
    // Each case breaks one rule. The first hash has good digits but 63 of them, the second has the
    // right length but no hex digit, the third is well formed but names no block, and the last is
    // not a string.
    const Cases cases{
        {"[\"" + short_hash + "\"]",
         {RPC_INVALID_PARAMETER, "blockhash must be of length 64 (not 63, for '" + short_hash + "')"}},
        {"[\"" + not_hex + "\"]", {RPC_INVALID_PARAMETER, "blockhash must be hexadecimal string (not '" + not_hex + "')"}},
        {"[\"" + std::string(64, '1') + "\"]", {RPC_INVALID_ADDRESS_OR_KEY, "Block not found"}},
        {"[5]",
         {RPC_TYPE_ERROR,
          "Wrong type passed:\n{\n    \"Position 1 (blockhash)\": \"JSON value of type number is not of expected type string\"\n}"}},
    };
    for (const char* method : {"invalidateblock", "reconsiderblock", "preciousblock"}) {
        for (const auto& [params, expected] : cases) {
            // Names the command and parameters in a failure, since the same check runs for 3 x 4 =
            // 12 combinations.
            SCOPED_TRACE(std::string{method} + " " + params);
            ExpectError(ErrorOf(method, params), expected.first, expected.second);
        }
    }
}

TEST_F(RpcBlockchain, VerifyChainClampsItsArgumentsAndReportsTheOutcome)
{
    chain.Extend(8);
    EXPECT_TRUE(Call("verifychain").as_bool());
    // Values out of range on either side are accepted rather than refused.
    EXPECT_TRUE(Call("verifychain", "[9, -5]").as_bool());
    EXPECT_TRUE(Call("verifychain", "[0, 0]").as_bool());
    ExpectError(ErrorOf("verifychain", "[\"3\"]"), RPC_TYPE_ERROR,
                "Wrong type passed:\n{\n    \"Position 1 (checklevel)\": \"JSON value of type string is not of expected "
                "type number\"\n}");
}

TEST_F(RpcWaits, WaitsReturnAtOnceWhenTheConditionHolds)
{
    chain.Extend(3);
    ReportTip();
    const std::string tip{chain.Tip()->GetBlockHash().ToHexString()};
    // The height asked for is already passed, so the answer is the tip at height 3 and not the
    // block at height 2.
    EXPECT_EQ(Call("waitforblockheight", "[2]").at_key("hash").get_str(), tip);
    EXPECT_EQ(Call("waitforblock", "[\"" + tip + "\"]").at_key("height").AsInteger<int>(), 3);
    // The second argument is the tip the caller claims to know. It differs from the real one, so
    // the present tip counts as new and no block is needed.
    EXPECT_EQ(Call("waitfornewblock", "[0, \"" + std::string(64, '0') + "\"]").at_key("hash").get_str(), tip);
}

TEST_F(RpcWaits, WaitsReturnTheLastTipOnTimeout)
{
    const auto blocks{chain.Extend(2)};
    ReportTip();
    const std::string tip{chain.Tip()->GetBlockHash().ToHexString()};
    // Running out of time is no error: after 50 milliseconds the call returns the tip it has.
    EXPECT_EQ(Call("waitfornewblock", "[50]").at_key("hash").get_str(), tip);
    EXPECT_EQ(Call("waitforblockheight", "[10, 50]").at_key("height").AsInteger<int>(), 2);
    // A buried block is never the tip again.
    EXPECT_EQ(Call("waitforblock", "[\"" + blocks[0]->GetHash().ToHexString() + "\", 50]").at_key("hash").get_str(), tip);
}

TEST_F(RpcWaits, WaitForBlockHeightFollowsTipChangesUntilTheHeight)
{
    // The chain starts at height 0. The long timeout is a limit for a broken wait and is not meant
    // to be reached.
    auto waiting{CallLater("waitforblockheight", "[3, 60000]")};
    ExtendAndReport(1);
    // Height 1 is a tip change but below 3, so the call must go on waiting. A slow machine can
    // only delay the answer further, so it cannot make this check fail.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds{50}), std::future_status::timeout);
    // 1 + 2 = 3 reaches the height. If the waiter starts late, it finds the condition already met
    // and returns the same result.
    ExtendAndReport(2);
    const UniValue result{waiting.get()};
    EXPECT_EQ(result.at_key("height").AsInteger<int>(), 3);
}

TEST_F(RpcWaits, InterruptedWaitReturnsTheTipSeen)
{
    const std::string tip{chain.Tip()->GetBlockHash().ToHexString()};
    auto waiting{CallLater("waitfornewblock", "[]")};
    // Keep interrupting until the waiter has started and returned.
    while (waiting.wait_for(std::chrono::milliseconds{20}) != std::future_status::ready) {
        node.mining_interface->interruptWaits();
    }
    EXPECT_EQ(waiting.get().at_key("hash").get_str(), tip);
}

TEST_F(RpcWaits, WaitsRefuseNegativeTimeouts)
{
    for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
             {"waitfornewblock", "[-1]"},
             {"waitforblock", "[\"" + std::string(64, '0') + "\", -1]"},
             {"waitforblockheight", "[1, -1]"},
         }) {
        SCOPED_TRACE(method);
        // The hash given to waitforblock names no block of the chain, yet the timeout is what gets
        // reported.
        ExpectError(ErrorOf(method, params), RPC_MISC_ERROR, "Negative timeout");
    }
}
