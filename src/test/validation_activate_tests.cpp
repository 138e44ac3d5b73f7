/*
 * Feeds mined blocks to a test chain in chosen orders and checks what best-chain activation leaves
 * behind: the tip, the coins, the candidate set, the failure flags and the notifications. Blocks
 * are built without being submitted, so a test decides when each one arrives; where a child comes
 * before its parent, the headers go in first. Process then stores a block and connects whatever
 * has become the heaviest complete branch. Recorders subscribed to the validation signals show
 * which events were sent, in which order and on which thread.
 */
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <test/util/chainstate_harness.h>
#include <test/util/mining.h>
#include <util/scheduler.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Given both to SpendCoinbase and to Mine, so that the fee a spend leaves and the fee its block is
// built with agree.
constexpr CAmount FEE{1000};

using BlockRef = std::shared_ptr<CBlock>;

/** n blocks in a row on prev, none of them in any index yet. */
std::vector<BlockRef> MineDetached(const test::TestChain& chain, const CBlockIndex& prev, int n, uint32_t salt = 0)
{
    std::vector<BlockRef> blocks;
    // Hash and time are carried along by hand, because the next block has to name its parent and
    // that parent cannot be looked up in an index yet.
    uint256 hash{prev.GetBlockHash()};
    uint32_t time{static_cast<uint32_t>(prev.GetBlockTime())};
    // MineOn takes the height of the parent, not of the new block: on genesis with n = 5, h runs
    // from 0 to 4 and the blocks stand at heights 1 to 5. Callers pass a salt of 1 when prev
    // already has a child, so that the new sibling differs from it.
    for (int h = prev.nHeight; h < prev.nHeight + n; ++h) {
        blocks.push_back(chain.MineOn(hash, h, time, {}, 0, salt));
        hash = blocks.back()->GetHash();
        time = blocks.back()->nTime;
    }
    return blocks;
}

/** Hands the blocks' headers to the manager, so that the blocks may come in any order. */
void SubmitHeaders(test::TestChain& chain, const std::vector<BlockRef>& blocks)
{
    std::vector<CBlockHeader> headers;
    // Copying a CBlock into a CBlockHeader keeps just the header part; the transactions stay
    // behind, so the manager learns the chain's shape but has no block data.
    for (const auto& block : blocks) headers.push_back(*block);
    BlockValidationState state;
    // The headers must run from parent to child, as MineDetached returns them. A failed ASSERT
    // returns from this helper alone; the calling test carries on.
    ASSERT_TRUE(chain.Manager().ProcessNewBlockHeaders(headers, true, state)) << state.Describe();
}

/** Records the chain events with the thread that delivered them. */
class EventRecorder : public CValidationInterface
{
public:
    struct Event {
        std::string kind;
        uint256 hash;
        int height;
        std::thread::id thread;
    };

    // Returns a copy made under the lock, so the caller can walk it while the delivering thread
    // may still be adding events.
    std::vector<Event> Events()
    {
        std::lock_guard lock{m_mutex};
        return m_events;
    }

protected:
    void BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override
    {
        Add("connected", block->GetHash(), index->nHeight);
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        Add("disconnected", block->GetHash(), index->nHeight);
    }
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex*, bool) override
    {
        Add("tip", new_tip->GetBlockHash(), new_tip->nHeight);
    }

private:
    // Runs inside the callback, so the thread id stored is that of the deliverer and not of the
    // test that caused the event.
    void Add(const std::string& kind, const uint256& hash, int height)
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back({kind, hash, height, std::this_thread::get_id()});
    }

    // Guards m_events, which is written by the delivering thread and read by the test thread.
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

TEST(ActivateBestChainTest, LongChainWithSpendsBecomesTheActiveChain)
{
    test::TestChain chain{"activate_long"};
    ASSERT_EQ(chain.Tip()->nHeight, 0);
    // With 105 blocks in place, the first spend goes into block 106 and uses the coinbase of block
    // 1. Each round moves both ends up by one, so the distance stays 105, above the 100 blocks a
    // coinbase needs to mature.
    const auto blocks{chain.Extend(105)};
    // Coinbases of blocks 1..5 are mature now; spend them in the next blocks.
    for (int i = 0; i < 5; ++i) {
        const auto tx{test::TestChain::SpendCoinbase(*blocks[i], FEE)};
        const auto block{chain.Mine(nullptr, {tx}, FEE)};
        ASSERT_TRUE(chain.Process(block));
        ASSERT_EQ(chain.Tip()->GetBlockHash(), block->GetHash());
        // Taken after Process and released at the end of each round, so the test never holds the
        // lock while it submits a block.
        MutexLockScope lock{cs_main};
        EXPECT_FALSE(chain.State().CoinsTip().HaveCoin(COutPoint{blocks[i]->vtx[0]->GetHash(), 0}));
        EXPECT_TRUE(chain.State().CoinsTip().HaveCoin(COutPoint{CTransaction{tx}.GetHash(), 0}));
    }
    EXPECT_EQ(chain.Tip()->nHeight, 110);
    MutexLockScope lock{cs_main};
    // The coins view keeps its own record of the block it belongs to. It has to name the chain's
    // tip, or coins and chain have moved apart.
    EXPECT_EQ(chain.State().CoinsTip().GetBestBlock(), chain.State().m_chain.Tip()->GetBlockHash());
    EXPECT_TRUE(chain.State().m_chain.Tip()->MeetsValidity(BLOCK_VALID_CONNECTED));
    // Only the tip remains a candidate.
    EXPECT_EQ(chain.State().setBlockIndexCandidates.size(), 1u);
}

TEST(ActivateBestChainTest, NothingToDoReturnsAtOnceWithoutNotifications)
{
    test::TestChain chain{"activate_idle"};
    chain.Extend(2);
    // A copy, so that a notification added by the second activation shows up as a difference. The
    // leading 0 in the list is genesis, connected while the test chain was set up.
    const auto tips{chain.harness.notifications.block_tips};
    EXPECT_EQ(tips, (std::vector<int>{0, 1, 2}));
    BlockValidationState state;
    EXPECT_TRUE(chain.State().ActivateBestChain(state));
    EXPECT_TRUE(state.IsValid());
    EXPECT_EQ(chain.harness.notifications.block_tips, tips);
}

TEST(ActivateBestChainTest, ReorganisationMatchesAChainBuiltFromScratch)
{
    test::TestChain chain{"activate_reorg"};
    // Block 102 is the first block of both branches. There the coinbase of block 2 is exactly 100
    // blocks deep, so a base of 101 is the shortest that lets the new branch spend it.
    const auto base{chain.Extend(101)};
    // The old branch spends block 1's coinbase, the new one block 2's.
    std::vector<BlockRef> old_branch{chain.Mine(nullptr, {test::TestChain::SpendCoinbase(*base[0], FEE)}, FEE)};
    ASSERT_TRUE(chain.Process(old_branch[0]));
    old_branch.push_back(chain.Mine());
    ASSERT_TRUE(chain.Process(old_branch[1]));
    const CBlockIndex* fork{chain.Lookup(base.back()->GetHash())};

    std::vector<BlockRef> new_branch{
        chain.Mine(fork, {test::TestChain::SpendCoinbase(*base[1], FEE)}, FEE, /*salt=*/1)};
    // The heights passed are the parents' heights, 102 and 103. The branch thus ends at 104, one
    // above the old tip at 103. No salt is needed here, since the parent hashes already differ
    // from the old branch.
    for (int i = 0; i < 2; ++i) {
        new_branch.push_back(chain.MineOn(new_branch.back()->GetHash(), fork->nHeight + 1 + i, new_branch.back()->nTime));
    }
    // Equal work stays on the first-seen branch; more work switches.
    ASSERT_TRUE(chain.Process(new_branch[0]));
    ASSERT_TRUE(chain.Process(new_branch[1]));
    EXPECT_EQ(chain.Tip()->GetBlockHash(), old_branch[1]->GetHash());
    ASSERT_TRUE(chain.Process(new_branch[2]));
    EXPECT_EQ(chain.Tip()->GetBlockHash(), new_branch[2]->GetHash());
    {
        MutexLockScope lock{cs_main};
        const CCoinsViewCache& coins{chain.State().CoinsTip()};
        // Block 1's coinbase is unspent again because its spender was disconnected, and the output
        // that spender created has gone with it. Block 2's coinbase is now the spent one.
        EXPECT_TRUE(coins.HaveCoin(COutPoint{base[0]->vtx[0]->GetHash(), 0}));
        EXPECT_FALSE(coins.HaveCoin(COutPoint{base[1]->vtx[0]->GetHash(), 0}));
        EXPECT_FALSE(coins.HaveCoin(COutPoint{old_branch[0]->vtx[1]->GetHash(), 0}));
    }

    // This chain never sees the old branch. Equal hashes therefore mean that connecting and then
    // disconnecting it left no trace in the coins.
    test::TestChain fresh{"activate_reorg_fresh"};
    for (const auto& block : base) ASSERT_TRUE(fresh.Process(block));
    for (const auto& block : new_branch) ASSERT_TRUE(fresh.Process(block));
    EXPECT_EQ(chain.UtxoHash(), fresh.UtxoHash());
}

TEST(ActivateBestChainTest, InvalidBlockOnAHeavierBranchFailsItsDescendantsAndTheTipStays)
{
    test::TestChain chain{"activate_invalid"};
    chain.Extend(3);
    const uint256 tip_before{chain.Tip()->GetBlockHash()};
    const uint256 utxo_before{chain.UtxoHash()};
    // The fork is at height 2 and the tip at 3, so the branch covers heights 3 to 6: its first
    // block ties with the tip and the others would beat it.
    const CBlockIndex* fork{chain.Tip()->pprev};

    // Block 2 of the branch spends a coin that does not exist.
    CMutableTransaction bogus;
    bogus.version = 2;
    // A missing input can't be seen from the block alone. The block is accepted and stored, and
    // fails only when it is connected against the coins.
    bogus.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0}, CScript());
    bogus.vout.emplace_back(COIN, CScript() << OP_TRUE);
    std::vector<BlockRef> branch{chain.Mine(fork, {}, 0, /*salt=*/1)};
    branch.push_back(chain.MineOn(branch[0]->GetHash(), fork->nHeight + 1, branch[0]->nTime, {bogus}));
    for (int i = 2; i < 4; ++i) {
        branch.push_back(chain.MineOn(branch.back()->GetHash(), fork->nHeight + i, branch.back()->nTime));
    }
    // Descendants first: they wait for the invalid block's data.
    SubmitHeaders(chain, branch);
    // Blocks 3 and 2 can't be tried while the data of branch[1] is missing, and branch[0] only
    // equals the tip's work, so nothing switches yet.
    for (const int i : {3, 2, 0}) ASSERT_TRUE(chain.Process(branch[i]));
    EXPECT_EQ(chain.Tip()->GetBlockHash(), tip_before);
    // Still true: the call reports that the block was taken in, while its failure to connect is
    // recorded in the index, as the flags below show.
    EXPECT_TRUE(chain.Process(branch[1]));

    EXPECT_EQ(chain.Tip()->GetBlockHash(), tip_before);
    // Whatever was disconnected or connected while the branch was being tried must have been
    // rolled back in full for this hash to match.
    EXPECT_EQ(chain.UtxoHash(), utxo_before);
    MutexLockScope lock{cs_main};
    EXPECT_FALSE(chain.Manager().m_blockman.LookupBlockIndex(branch[0]->GetHash())->nStatus & BLOCK_FAILED_VALID);
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(chain.Manager().m_blockman.LookupBlockIndex(branch[i]->GetHash())->nStatus & BLOCK_FAILED_VALID)
            << i;
    }
    // The record names the heaviest block that failed, which is the end of the branch and not
    // branch[1], where the fault lies.
    EXPECT_EQ(chain.Manager().m_most_work_invalid->GetBlockHash(), branch[3]->GetHash());
    EXPECT_EQ(chain.State().setBlockIndexCandidates.size(), 1u);
}

TEST(ActivateBestChainTest, BlocksArrivingOutOfOrderConnectWhenTheGapCloses)
{
    test::TestChain chain{"activate_out_of_order"};
    const auto blocks{MineDetached(chain, *chain.Tip(), 5)};
    SubmitHeaders(chain, blocks);
    // Each call succeeds because the block is stored, yet the tip stays at genesis: blocks[0] is
    // missing below all of them.
    for (int i = 4; i >= 1; --i) {
        ASSERT_TRUE(chain.Process(blocks[i]));
        EXPECT_EQ(chain.Tip()->nHeight, 0);
    }
    ASSERT_TRUE(chain.Process(blocks[0]));
    EXPECT_EQ(chain.Tip()->GetBlockHash(), blocks[4]->GetHash());
    // One pass per block, each reported.
    EXPECT_EQ(chain.harness.notifications.block_tips, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(ActivateBestChainTest, StopHeightInterruptEndsTheActivation)
{
    test::TestChain chain{"activate_stop_height"};
    chain.harness.notifications.stop_at_height = 3;
    const auto blocks{MineDetached(chain, *chain.Tip(), 5)};
    SubmitHeaders(chain, blocks);
    // The last call, for blocks[0], closes the gap and starts connecting at height 1. The stop at
    // 3 leaves blocks 4 and 5 stored but unconnected, and Process still returns true.
    for (int i = 4; i >= 0; --i) ASSERT_TRUE(chain.Process(blocks[i]));
    EXPECT_EQ(chain.Tip()->nHeight, 3);
    // The rest connects once the stop is lifted.
    chain.harness.notifications.stop_at_height = 0;
    BlockValidationState state;
    // No new block is needed to go on, since the data of blocks 4 and 5 is already stored;
    // activation only has to be asked for again.
    EXPECT_TRUE(chain.State().ActivateBestChain(state));
    EXPECT_EQ(chain.Tip()->GetBlockHash(), blocks[4]->GetHash());
}

/** Overwrites len bytes of a file in the blocks directory at pos. */
void Spoil(const test::TestChain& chain, const std::string& file, uint32_t pos, size_t len)
{
    // Opening for both reading and writing changes the file in place. With out alone it would be
    // cut to zero length, and a missing file would be created instead of failing the check below.
    std::fstream f{chain.harness.DataDir() / "blocks" / file, std::ios::in | std::ios::out | std::ios::binary};
    ASSERT_TRUE(f.is_open());
    f.seekp(pos);
    // Parentheses pick the constructor that repeats a character len times; braces would ask for a
    // list of characters. The stream is flushed and closed when f goes out of scope, before the
    // caller continues.
    const std::string junk(len, '\xa5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

TEST(ActivateBestChainTest, UnreadableDataIsAFatalErrorAndTheTipStays)
{
    {
        // A stored block that can no longer be read when its turn comes.
        test::TestChain chain{"activate_unreadable_block"};
        const auto blocks{MineDetached(chain, *chain.Tip(), 2)};
        SubmitHeaders(chain, blocks);
        ASSERT_TRUE(chain.Process(blocks[1]));
        Spoil(chain, "blk00000.dat", chain.Lookup(blocks[1]->GetHash())->nBlockDataPos, 80);
        // blocks[0] itself is good and gets connected. The failure comes from its child, which has
        // to be read back from disk in the same call.
        EXPECT_FALSE(chain.Process(blocks[0]));
        EXPECT_EQ(chain.Tip()->GetBlockHash(), blocks[0]->GetHash());
        EXPECT_EQ(chain.harness.notifications.fatal_errors, (std::vector<std::string>{"Failed to read block."}));
    }
    {
        // A tip whose undo data is gone cannot be taken off for a heavier branch.
        test::TestChain chain{"activate_unreadable_undo"};
        chain.Extend(2);
        const uint256 tip{chain.Tip()->GetBlockHash()};
        const CBlockIndex* fork{chain.Tip()->pprev};
        Spoil(chain, "rev00000.dat", chain.Tip()->nUndoDataPos, 16);
        const auto branch{MineDetached(chain, *fork, 2, /*salt=*/1)};
        // Equal work, so the tip needn't be taken off and its spoiled undo data goes unnoticed.
        // The next block makes the branch heavier and forces the disconnect.
        ASSERT_TRUE(chain.Process(branch[0]));
        EXPECT_FALSE(chain.Process(branch[1]));
        EXPECT_EQ(chain.Tip()->GetBlockHash(), tip);
        EXPECT_EQ(chain.harness.notifications.fatal_errors, (std::vector<std::string>{"Failed to disconnect block."}));
    }
}

/** Records the synchronous block-checked reports. */
class CheckedRecorder : public CValidationInterface
{
public:
    // Has no mutex, because the reports arrive within the very call that submits the block.
    std::vector<std::pair<uint256, std::string>> seen;

protected:
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) override
    {
        seen.emplace_back(block->GetHash(), state.IsValid() ? "valid" : state.GetRejectReason());
    }
};

TEST(ProcessNewBlockTest, ReportsRefusedAndNewBlocks)
{
    // No thread serves this scheduler, so queued events stay undelivered; the test relies on the
    // synchronous reports alone. Scheduler, signals and chain are declared in the order they
    // depend on each other, so they are destroyed in reverse.
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    auto recorder{std::make_shared<CheckedRecorder>()};
    signals.AddSharedSubscriber(recorder);
    test::TestChain chain{"process_new_block", &signals};
    // Drops what was reported while the test chain was being set up.
    recorder->seen.clear();

    auto bad{chain.Mine()};
    bad->hashMerkleRoot = uint256::ONE;
    // Changing the merkle root changes the header's hash, so the work must be found again.
    // Otherwise the block could be refused for its proof of work before the merkle root was looked
    // at.
    test::SolveHeader(*bad, chain.Params().GetConsensus());
    // Starts as true, so that the false expected below can only have been written by the call.
    bool new_block{true};
    EXPECT_FALSE(chain.Manager().ProcessNewBlock(bad, true, true, &new_block));
    EXPECT_FALSE(new_block);

    const auto good{chain.Mine()};
    EXPECT_TRUE(chain.Manager().ProcessNewBlock(good, true, true, &new_block));
    EXPECT_TRUE(new_block);
    EXPECT_EQ(chain.Tip()->GetBlockHash(), good->GetHash());
    // Known already: accepted, not new, nothing checked again.
    EXPECT_TRUE(chain.Manager().ProcessNewBlock(good, true, true, &new_block));
    EXPECT_FALSE(new_block);

    const std::vector<std::pair<uint256, std::string>> want{{bad->GetHash(), "bad-txnmrklroot"},
                                                            {good->GetHash(), "valid"}};
    EXPECT_EQ(recorder->seen, want);
    signals.RemoveSharedSubscriber(recorder);
}

TEST(ActivateBestChainTest, EventsArriveInChainOrderOnTheSchedulerThread)
{
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread{[&] { scheduler.ServeQueue(); }};
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    // Declared after the signals so that it runs first: the service thread may
    // still be finishing the last callback inside the runner they own.
    struct Stop {
        CScheduler& s;
        // A destructor also runs when an ASSERT leaves the test early, which a plain call at the
        // end would miss.
        ~Stop() { s.StopService(); }
    } stop{scheduler};
    auto recorder{std::make_shared<EventRecorder>()};
    // Subscribed before the chain exists, which is why the expected list begins with genesis.
    signals.AddSharedSubscriber(recorder);
    {
        test::TestChain chain{"activate_events", &signals};
        const auto main_branch{MineDetached(chain, *chain.Tip(), 3)};
        for (const auto& block : main_branch) ASSERT_TRUE(chain.Process(block));
        const CBlockIndex* fork{chain.Lookup(main_branch[0]->GetHash())};
        const auto side{MineDetached(chain, *fork, 3, /*salt=*/1)};
        // The whole side branch arrives before activation reaches it.
        SubmitHeaders(chain, side);
        // The side branch covers heights 2 to 4 against a tip at 3. Only the last call, for
        // side[0], completes it, so a single activation step performs the whole switch.
        for (int i = 2; i >= 0; --i) ASSERT_TRUE(chain.Process(side[i]));
        // Waits until the queued events have been delivered; reading the recorder earlier could
        // catch a partial list.
        signals.SyncWithValidationInterfaceQueue();

        const auto events{recorder->Events()};
        std::vector<std::pair<std::string, uint256>> got;
        for (const auto& event : events) {
            got.emplace_back(event.kind, event.hash);
            EXPECT_NE(event.thread, std::this_thread::get_id());
            EXPECT_EQ(event.thread, scheduler.m_service_thread.get_id());
        }
        const uint256 genesis{chain.Params().GenesisBlock().GetHash()};
        const std::vector<std::pair<std::string, uint256>> want{
            {"connected", genesis},
            {"tip", genesis},
            {"connected", main_branch[0]->GetHash()},
            {"tip", main_branch[0]->GetHash()},
            {"connected", main_branch[1]->GetHash()},
            {"tip", main_branch[1]->GetHash()},
            {"connected", main_branch[2]->GetHash()},
            {"tip", main_branch[2]->GetHash()},
            // The reorganisation connects until it has more work, then reports once.
            {"disconnected", main_branch[2]->GetHash()},
            {"disconnected", main_branch[1]->GetHash()},
            {"connected", side[0]->GetHash()},
            {"connected", side[1]->GetHash()},
            {"connected", side[2]->GetHash()},
            {"tip", side[2]->GetHash()},
        };
        EXPECT_EQ(got, want);
        // After unsubscribing, the second wait lets callbacks already queued finish before the
        // chain in this scope is destroyed.
        signals.RemoveSharedSubscriber(recorder);
        signals.SyncWithValidationInterfaceQueue();
    }
}

} // namespace
