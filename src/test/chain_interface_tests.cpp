/*
 * Checks interfaces::Chain, the node as its clients see it, by building small chains and pools and
 * comparing the interface's answers with the blocks and transactions put in. Fixture tests share
 * one in-process test node setup, while the bare, settings and RPC tests fill in just the parts of
 * a NodeContext they need. Client events pass through a queue that the scheduler thread delivers,
 * so the tests drain it with syncNotifications or SyncWithSignals before they compare recorded
 * events. The filter index registry, the RPC table, the RPC warmup state and the base chain
 * parameters are process-wide and outlive a single fixture, which is why guard objects and a
 * warmup check appear beside their use.
 */
#include <interfaces/chain.h>

#include <chain.h>
#include <chainparamsbase.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <crypto/sha256.h>
#include <common/args.h>
#include <index/blockfilterindex.h>
#include <interfaces/handler.h>
#include <kernel/chain.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/fees.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/args_test_util.h>
#include <test/util/chainstate_harness.h>
#include <test/util/fee_history.h>
#include <test/util/index_harness.h>
#include <test/util/pool_entries.h>
#include <test/util/rpc_table.h>
#include <test/util/test_node.h>
#include <util/scheduler.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using interfaces::FoundBlock;

// Gives each test a node name of its own. current_test_info() is null when no test is running, so
// this may be called only from a test or its fixture, not from static initialisation.
std::string TestName()
{
    return std::string{"chain_iface_"} + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// The chain interface of the in-process test node.
class ChainInterfaceTest : public ::testing::Test
{
protected:
    const CBlockIndex* At(int height) { return t.At(height); }

    // Must stay the first member: the references and the interface pointer below are initialised
    // from it, and members are initialised in declaration order.
    test::TestNode t{TestName()};
    node::NodeContext& node{t.node};
    util::SignalInterrupt& shutdown{t.shutdown};
    std::unique_ptr<test::TestChain>& chain{t.chain};
    interfaces::Chain* const iface{&t.Chain()};
};

TEST_F(ChainInterfaceTest, FoundBlockFillsWhatWasAskedFor)
{
    // Extend returns the new blocks from the lowest up, starting above genesis, so blocks[i] has
    // height i + 1: blocks[1] is compared with the hash at height 2 just below.
    const auto blocks{chain->Extend(4)};
    EXPECT_EQ(iface->tipHeight(), 4);
    EXPECT_EQ(iface->getBlockHash(2), blocks[1]->GetHash());
    EXPECT_TRUE(iface->blockDataPresent(4));
    EXPECT_FALSE(iface->blockDataPresent(5));

    uint256 hash;
    // No block has a negative height, so -7 shows whether a lookup wrote to the variable.
    int height{-7};
    int64_t time{0}, max_time{0}, mtp{0};
    bool active{false};
    CBlockLocator locator;
    int next_height{0};
    CBlock data;
    // One lookup fills all nine outputs. The builder refers to the locals rather than holding
    // values, so they have to outlive the call; the nested FoundBlock describes the next block on
    // the active chain in the same way.
    ASSERT_TRUE(iface->findBlock(blocks[2]->GetHash(), FoundBlock()
                                                            .hash(hash)
                                                            .height(height)
                                                            .time(time)
                                                            .maxTime(max_time)
                                                            .mtpTime(mtp)
                                                            .onActiveChain(active)
                                                            .locator(locator)
                                                            .successor(FoundBlock().height(next_height))
                                                            .blockData(data)));
    EXPECT_EQ(hash, blocks[2]->GetHash());
    EXPECT_EQ(height, 3);
    EXPECT_EQ(time, blocks[2]->nTime);
    // The greatest time on the chain up to block 3 equals that block's own time, which holds as
    // long as no predecessor carries a later one.
    EXPECT_EQ(max_time, blocks[2]->nTime);
    // Block 3 and its three predecessors: the element at index 2 of the sorted times.
    std::vector<int64_t> times;
    // Heights 0 to 3 give four times. With an even count the median is the upper of the two middle
    // values, index 4 / 2 = 2.
    for (int h{0}; h <= 3; ++h) times.push_back(At(h)->GetBlockTime());
    std::sort(times.begin(), times.end());
    EXPECT_EQ(mtp, times[2]);
    EXPECT_TRUE(active);
    EXPECT_EQ(locator.vHave.front(), blocks[2]->GetHash());
    EXPECT_EQ(next_height, 4);
    EXPECT_EQ(data.GetHash(), blocks[2]->GetHash());
    EXPECT_EQ(data.vtx.size(), blocks[2]->vtx.size());

    // An unknown hash writes nothing.
    FoundBlock unknown{FoundBlock().height(height)};
    // Reset after the builder was made, which works because the builder refers to the variable.
    // Without it, the 3 from the first lookup would still be there and the check could not tell a
    // write from no write.
    height = -7;
    EXPECT_FALSE(iface->findBlock(uint256{uint8_t{1}}, unknown));
    EXPECT_EQ(height, -7);
    EXPECT_FALSE(unknown.found());

    // The tip's successor is nothing: the lookup succeeds, the nested one does not.
    FoundBlock successor{FoundBlock().height(next_height)};
    EXPECT_TRUE(iface->findBlock(blocks[3]->GetHash(), FoundBlock().successor(successor)));
    EXPECT_FALSE(successor.found());
}

TEST_F(ChainInterfaceTest, AncestorAndForkLookups)
{
    const auto blocks{chain->Extend(4)};
    const uint256 tip{blocks[3]->GetHash()};
    // A side block on block 2, with less work than the active chain.
    const auto side{chain->Mine(At(2), {}, 0, /*salt=*/1)};
    ASSERT_TRUE(chain->Process(side));

    int height{-1};
    // The tip is at height 4, so height 5 has no ancestor to return, and a missing ancestor is
    // reported like an unknown block: by false.
    EXPECT_FALSE(iface->findAncestorByHeight(tip, 5, FoundBlock().height(height)));
    EXPECT_FALSE(iface->findAncestorByHeight(uint256{uint8_t{1}}, 1, FoundBlock().height(height)));
    uint256 hash;
    EXPECT_TRUE(iface->findAncestorByHeight(tip, 2, FoundBlock().hash(hash)));
    EXPECT_EQ(hash, blocks[1]->GetHash());

    // The order of the arguments matters: descendant first, ancestor second. Swapping them gives
    // false, and so does the pair below it, two known blocks that both sit at height 3 on
    // different branches.
    EXPECT_TRUE(iface->findAncestorMatchingHash(tip, blocks[0]->GetHash(), FoundBlock()));
    EXPECT_FALSE(iface->findAncestorMatchingHash(blocks[0]->GetHash(), tip, FoundBlock()));
    EXPECT_FALSE(iface->findAncestorMatchingHash(side->GetHash(), blocks[2]->GetHash(), FoundBlock()));
    // An unknown descendant does not rule the ancestor out.
    EXPECT_TRUE(iface->findAncestorMatchingHash(uint256{uint8_t{1}}, blocks[0]->GetHash(), FoundBlock()));

    bool active{true};
    FoundBlock side_successor;
    // The lookup itself succeeds for a block off the active chain; it is the active flag and the
    // successor that tell the difference.
    EXPECT_TRUE(iface->findBlock(side->GetHash(), FoundBlock().onActiveChain(active).successor(side_successor)));
    EXPECT_FALSE(active);
    EXPECT_FALSE(side_successor.found());

    int ancestor{-1}, first{-1}, second{-1};
    // The side block is at height 3 on block 2 and the tip at height 4, so the branches meet at 2.
    // The three results are filled independently of each other.
    EXPECT_TRUE(iface->findLastCommonAncestor(side->GetHash(), tip, FoundBlock().height(ancestor),
                                              FoundBlock().height(first), FoundBlock().height(second)));
    EXPECT_EQ(ancestor, 2);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 4);
    // With one unknown hash the other block is still filled.
    ancestor = first = second = -1;
    EXPECT_FALSE(iface->findLastCommonAncestor(uint256{uint8_t{1}}, tip, FoundBlock().height(ancestor),
                                               FoundBlock().height(first), FoundBlock().height(second)));
    EXPECT_EQ(ancestor, -1);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(second, 4);

    // The locator starts at the side block, which is not on the active chain, so the first entry
    // that matches is its parent at height 2.
    EXPECT_EQ(iface->locatorForkHeight(BuildLocator(chain->Lookup(side->GetHash()))), 2);
    // Both bounds must be met. With time 0 the height bound decides and gives 2; in the next
    // lookup height 0 lets the time bound decide, and block 3 is the first to reach its own time.
    EXPECT_TRUE(iface->findEarliestBlockAtLeast(0, 2, FoundBlock().height(height)));
    EXPECT_EQ(height, 2);
    EXPECT_TRUE(iface->findEarliestBlockAtLeast(blocks[2]->nTime, 0, FoundBlock().height(height)));
    EXPECT_EQ(height, 3);
    // Widened before the addition, so that adding one second to the tip's time cannot wrap around
    // in 32 bits.
    EXPECT_FALSE(iface->findEarliestBlockAtLeast(int64_t{blocks[3]->nTime} + 1, 0, FoundBlock()));
}

TEST_F(ChainInterfaceTest, BlocksPresentInRangeAfterPruning)
{
    const auto blocks{chain->Extend(6)};
    const uint256 tip{blocks[5]->GetHash()};
    // A minimum below genesis is accepted and means the whole chain.
    EXPECT_TRUE(iface->blocksPresentInRange(tip, -5));
    EXPECT_FALSE(iface->blockFilesPruned());
    EXPECT_EQ(iface->pruneHeight(), std::nullopt);
    {
        // What pruning the files of blocks 0 to 2 does to their entries.
        MutexLockScope lock{cs_main};
        for (int h{0}; h <= 2; ++h) {
            const_cast<CBlockIndex*>(At(h))->nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA);
        }
        // No real pruning runs here, so the flag has to be set by hand along with the status bits.
        chain->Manager().m_blockman.m_have_pruned = true;
    }
    struct Case {
        int min_height;
        std::optional<int> max_height;
        bool present;
    };
    // Blocks 3 to 6 still have data. {2, {}} fails on block 2 alone, {4, 100} shows that a maximum
    // above the tip is cut to it, and {0, -1} is an empty range, in which nothing can be missing.
    const Case cases[]{
        {3, {}, true},  {2, {}, false}, {-5, {}, false}, {3, 5, true},
        {0, 2, false},  {4, 100, true}, {0, -1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iface->blocksPresentInRange(tip, c.min_height, c.max_height), c.present)
            << c.min_height << " " << c.max_height.value_or(99);
    }
    // An unknown block gives false, the same answer as missing data.
    EXPECT_FALSE(iface->blocksPresentInRange(uint256{uint8_t{1}}, 0));
    EXPECT_FALSE(iface->blockDataPresent(1));
    EXPECT_TRUE(iface->blockFilesPruned());
    // The height of the last block without data, not of the first one still present, which would
    // be 3.
    EXPECT_EQ(iface->pruneHeight(), 2);
}

// The queries answer from the running filter index, and say nothing when
// they cannot: no index, an unknown block, an unreadable filter.
TEST(ChainInterfaceFilters, MatchesAnswerFromTheBlockFilterIndex)
{
    test::IndexHarness h{"chain_iface_filters"};
    // A version 0 witness program of 20 bytes. Only the coinbase of the first mined block is asked
    // to pay it, so the second block serves as the one without a match.
    const CScript payee{CScript() << OP_0 << std::vector<uint8_t>(20, 0x42)};
    const auto paid{h.MineBlocks(1, payee)};
    const auto unpaid{h.MineBlocks(1)};
    interfaces::Chain& iface{h.Chain()};
    // The basic filter is built over raw output scripts, so the element to look for is the
    // script's bytes.
    const GolombRiceFilter::ElementSet wanted{{payee.begin(), payee.end()}};
    const uint256 unknown{uint8_t{1}};

    EXPECT_FALSE(iface.blockFilterIndexPresent(BlockFilterType::Basic));
    // The answer has three states: true, false, and nullopt for "cannot tell". A caller must not
    // read nullopt as "no match", or it would skip blocks it has to scan.
    EXPECT_EQ(iface.blockFilterMatchesAnyOf(BlockFilterType::Basic, paid[0]->GetHash(), wanted), std::nullopt);

    // The indexes live in a global registry. The destructor clears it even when an ASSERT leaves
    // the test early, and since this object is declared after h, it does so while the harness
    // still exists.
    struct Registry {
        ~Registry() { DestroyAllBlockFilterIndexes(); }
    } registry;
    ASSERT_TRUE(CreateBlockFilterIndex([&h] { return h.MakeChain(); }, BlockFilterType::Basic, 1 << 20));
    // The index has to catch up with both blocks before the queries below can find their filters.
    ASSERT_TRUE(h.StartAndSync(*FindBlockFilterIndex(BlockFilterType::Basic)));
    EXPECT_TRUE(iface.blockFilterIndexPresent(BlockFilterType::Basic));
    EXPECT_FALSE(iface.blockFilterIndexPresent(BlockFilterType::Invalid));

    EXPECT_EQ(iface.blockFilterMatchesAnyOf(BlockFilterType::Basic, paid[0]->GetHash(), wanted), true);
    EXPECT_EQ(iface.blockFilterMatchesAnyOf(BlockFilterType::Basic, unpaid[0]->GetHash(), wanted), false);
    EXPECT_EQ(iface.blockFilterMatchesAnyOf(BlockFilterType::Basic, unknown, wanted), std::nullopt);
    EXPECT_EQ(iface.blockFilterMatchesAnyOf(BlockFilterType::Invalid, paid[0]->GetHash(), wanted), std::nullopt);

    {
        // Spoil every filter byte of the file after the first record's hash.
        std::fstream f{h.IndexesDir() / "blockfilter" / "basic" / "fltr00000.dat",
                       std::ios::in | std::ios::out | std::ios::binary};
        // The size is taken from the end position, and the loop below overwrites exactly up to it,
        // so the file keeps its length. The stream is closed at the end of this scope, which
        // flushes the bytes before the query reads them.
        f.seekg(0, std::ios::end);
        const auto size{static_cast<std::streamoff>(f.tellg())};
        f.seekp(33);
        for (std::streamoff i{33}; i < size; ++i) f.put('\x55');
    }
    // The same block that matched above now gives nullopt rather than false: a damaged filter is
    // not reported as a block without a match.
    EXPECT_EQ(iface.blockFilterMatchesAnyOf(BlockFilterType::Basic, paid[0]->GetHash(), wanted), std::nullopt);
}

// Records the events a client gets, with the thread they arrive on.
class Recorder : public interfaces::Chain::Notifications
{
public:
    void blockConnected(const kernel::ChainstateRole&, const interfaces::BlockInfo& block) override
    {
        // The suffix makes a missing block body or previous hash visible in the compared text, so
        // the plain "connected 1" also proves that both were supplied.
        Note("connected " + std::to_string(block.height) + (block.data && block.prev_hash ? "" : " incomplete"));
    }
    void blockDisconnected(const interfaces::BlockInfo& block) override
    {
        Note("disconnected " + std::to_string(block.height));
    }
    void updatedBlockTip() override { Note("tip"); }
    void chainStateFlushed(const kernel::ChainstateRole&, const CBlockLocator&) override { Note("flushed"); }

    // Returns a copy made under the lock, so the caller can compare it while further events
    // arrive.
    std::vector<std::string> Events()
    {
        std::lock_guard lock{m_mutex};
        return m_events;
    }
    // Entry i is the thread that delivered event i. It is filled under the mutex but read
    // directly, so read it after syncNotifications has returned and no further events are due.
    std::vector<std::thread::id> threads;

private:
    // Runs on the delivering thread. Both vectors grow under one lock, which keeps their indexes
    // aligned.
    void Note(std::string event)
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back(std::move(event));
        threads.push_back(std::this_thread::get_id());
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

TEST_F(ChainInterfaceTest, ClientGetsEventsInOrderUntilItUnsubscribes)
{
    // Subscribed after the genesis block's events were delivered: it sees none of them.
    node.validation_signals->SyncWithValidationInterfaceQueue();
    auto recorder{std::make_shared<Recorder>()};
    std::unique_ptr<interfaces::Handler> handler{iface->handleChainNotifications(recorder)};

    const auto blocks{chain->Extend(2)};
    const auto fork_a{chain->Mine(At(1), {}, 0, /*salt=*/1)};
    // Blocks 2' and 3' on block 1 take over from block 2.
    ASSERT_TRUE(chain->Process(fork_a));
    // After fork_a both branches have equal work, so block 2 stays active and the client hears
    // nothing. This block at height 3 gives the fork more work and triggers the switch.
    const auto fork_c{chain->MineOn(fork_a->GetHash(), 2, fork_a->nTime, {}, 0, 1)};
    ASSERT_TRUE(chain->Process(fork_c));
    iface->syncNotifications();
    // The switch disconnects 2, then connects 2' and 3', and ends in a single tip event, not one
    // per block. Together with two events for each of the first two blocks this makes eight.
    EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"connected 1", "tip", "connected 2", "tip",
                                                            "disconnected 2", "connected 2", "connected 3", "tip"}));
    // Callbacks run on the scheduler's service thread, not on the thread that processed the block.
    for (const auto& id : recorder->threads) EXPECT_EQ(id, node.scheduler->m_service_thread.get_id());

    // The second call checks that unsubscribing twice does no harm. The block added afterwards
    // produces events in the node, but the count stays at eight.
    handler->unsubscribe();
    handler->unsubscribe();
    chain->Extend(1);
    iface->syncNotifications();
    EXPECT_EQ(recorder->Events().size(), 8u);
    handler.reset();
}

TEST_F(ChainInterfaceTest, BlockInfoOfGenesisAndOfNoBlock)
{
    // Built without block data. Genesis has no predecessor, so the pointer to the previous hash is
    // null, which a client has to check before using it.
    const interfaces::BlockInfo genesis{kernel::BuildBlockInfo(At(0), nullptr)};
    EXPECT_EQ(genesis.hash, chain->Params().GenesisBlock().GetHash());
    EXPECT_EQ(genesis.prev_hash, nullptr);
    EXPECT_EQ(genesis.height, 0);
    EXPECT_EQ(genesis.file_number, 0);
    EXPECT_EQ(genesis.chain_time_max, chain->Params().GenesisBlock().nTime);
    // With no block at all, height and file number are -1, so they cannot be confused with
    // genesis, for which both are 0.
    const interfaces::BlockInfo none{kernel::BuildBlockInfo(nullptr, nullptr)};
    EXPECT_TRUE(none.hash.IsNull());
    EXPECT_EQ(none.height, -1);
    EXPECT_EQ(none.file_number, -1);
    EXPECT_EQ(none.data_pos, 0u);
}

TEST_F(ChainInterfaceTest, SyncIfTipChangedReturnsAtOnceForTheCurrentTip)
{
    chain->Extend(1);
    const uint256 tip{chain->Tip()->GetBlockHash()};
    // Empties the queue first, so that what is held up later is just the event raised by this
    // test.
    iface->syncNotifications();
    // Hold the scheduler thread so that nothing queued can be delivered. The
    // event is raised only once the hold runs: a queue-runner task scheduled
    // earlier could otherwise still deliver it, and the marker behind it.
    std::promise<void> release, holding;
    // A shared_future can be copied, which lets the task hold its own copy and remain copyable
    // itself.
    std::shared_future<void> released{release.get_future()};
    node.scheduler->scheduleFromNow([released, &holding] {
        holding.set_value();
        released.wait();
    }, std::chrono::milliseconds{0});
    holding.get_future().wait();
    node.validation_signals->UpdatedBlockTip(chain->Tip(), nullptr, false);

    // Runs on another thread so that a call that blocks shows up as a timeout instead of hanging
    // the test. It has to finish while the scheduler is still held, which shows that it did not
    // wait for the queue.
    auto same{std::async(std::launch::async, [&] { iface->syncNotificationsIfTipChanged(tip); })};
    EXPECT_EQ(same.wait_for(std::chrono::seconds{5}), std::future_status::ready);
    // This hash is not the current tip's, so the call has to wait for the queue. Still being
    // blocked after 100 ms shows that it does.
    auto old{std::async(std::launch::async, [&] { iface->syncNotificationsIfTipChanged(uint256{}); })};
    EXPECT_EQ(old.wait_for(std::chrono::milliseconds{100}), std::future_status::timeout);
    // Has to be reached before the futures go out of scope: the destructor of a future from
    // std::async waits for its task, and that task waits for this release. The checks above are
    // therefore EXPECT, which does not return early.
    release.set_value();
    EXPECT_EQ(old.wait_for(std::chrono::seconds{5}), std::future_status::ready);
}

TEST_F(ChainInterfaceTest, CoinsComeFromTheActiveChainState)
{
    const auto blocks{chain->Extend(2)};
    const COutPoint spendable{blocks[0]->vtx[0]->GetHash(), 0};
    std::map<COutPoint, Coin> coins;
    // The keys of the map are the request; the default coin made here is the slot that fillCoins
    // fills.
    coins[spendable];
    // Starts with a value, a height and the coinbase flag set, so the checks below prove that a
    // coin that is not found is reset and not just left alone.
    coins.try_emplace(COutPoint{Txid{}, 3}, CTxOut{5, CScript{}}, 7, true);
    iface->fillCoins(coins);
    EXPECT_EQ(coins[spendable].nHeight, 1u);
    EXPECT_TRUE(coins[spendable].IsCoinBase());
    EXPECT_EQ(coins[spendable].out, blocks[0]->vtx[0]->vout[0]);
    const Coin& missing{coins[COutPoint{Txid{}, 3}]};
    EXPECT_TRUE(missing.IsSpent());
    // An empty output has the value -1, which sets it apart from a real output worth 0.
    EXPECT_EQ(missing.out.nValue, -1);
    EXPECT_EQ(missing.nHeight, 0u);
    EXPECT_FALSE(missing.IsCoinBase());
}

// Fallbacks of a node without a memory pool or fee estimator.
TEST(ChainInterfaceBare, PoolAndFeeQueriesWithoutAPool)
{
    util::SignalInterrupt shutdown;
    node::NodeContext node;
    // The shutdown signal is the one part this context is given; pool, estimator and chain stay
    // unset, so the calls below take their fallbacks.
    node.shutdown_signal = &shutdown;
    const auto iface{interfaces::CreateChainInterface(node)};
    int64_t ancestors{0}, descendants{0};
    iface->mempoolChainLimits(ancestors, descendants);
    EXPECT_EQ(ancestors, 25);
    EXPECT_EQ(descendants, 25);
    EXPECT_EQ(iface->minimumRelayFeeRate(), FeeRate(100, 1000));
    EXPECT_EQ(iface->incrementalRelayFeeRate(), FeeRate(100, 1000));
    EXPECT_EQ(iface->dustRelayFeeRate(), FeeRate(3000, 1000));
    EXPECT_EQ(iface->mempoolMinimumFeeRate().FeePerThousand(), 0);
    EXPECT_EQ(iface->estimateFeeRate(6, false).FeePerThousand(), 0);
    EXPECT_EQ(iface->longestEstimateTarget(), 0u);
    const std::vector<COutPoint> outpoints{{Txid{}, 0}, {Txid{}, 1}};
    // Each requested outpoint gets an entry of 0; the map is not left empty, so a caller can look
    // up any outpoint it asked for.
    EXPECT_EQ(iface->perOutpointBumpFees(outpoints, FeeRate(1000, 1000)),
              (std::map<COutPoint, CAmount>{{outpoints[0], 0}, {outpoints[1], 0}}));
    EXPECT_EQ(iface->combinedBumpFee(outpoints, FeeRate(1000, 1000)), 0);

    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid{}, 0});
    // The transaction does not signal replacement itself. Whether an unconfirmed ancestor does
    // cannot be known without a pool, hence UNDETERMINED rather than NOT_REPLACEABLE.
    tx.vin[0].nSequence = CTxIn::SEQUENCE_FINAL;
    EXPECT_TRUE(iface->checkClusterLimit(CTransaction{tx}));
    EXPECT_EQ(iface->replaceabilityState(CTransaction{tx}), RBFTransactionState::UNDETERMINED);
    // The highest sequence number that still signals replacement. The transaction's own signal
    // settles the question without a pool.
    tx.vin[0].nSequence = MAX_BIP125_RBF_SEQUENCE;
    EXPECT_EQ(iface->replaceabilityState(CTransaction{tx}), RBFTransactionState::REPLACEABLE);
    EXPECT_FALSE(iface->inMempool(CTransaction{tx}.GetHash()));
    // The preset 9 shows that the counts are written as 0 for a transaction that is not in a pool.
    size_t count{9}, cluster{9};
    iface->mempoolAncestryCounts(CTransaction{tx}.GetHash(), count, cluster);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(cluster, 0u);

    EXPECT_FALSE(iface->shutdownRequested());
    shutdown.SignalShutdownRequest();
    EXPECT_TRUE(iface->shutdownRequested());
    EXPECT_EQ(iface->nodeContext(), &node);
}

// With a pool, the queries read it and its options instead of the defaults.
TEST(ChainInterfacePool, PoolQueriesReadTheNodesPool)
{
    // The values differ from the fallbacks of the bare node, such as 7 against 25 ancestors, so a
    // query that ignored the pool's options would fail.
    kernel::MemPoolOptions opts;
    opts.pool_limits.ancestor_count_max = 7;
    opts.pool_limits.descendant_count_max = 9;
    opts.pool_limits.cluster_count_max = 2;
    opts.relay_floor_feerate = FeeRate{250, 1000};
    opts.incremental_feerate = FeeRate{150, 1000};
    opts.dust_feerate = FeeRate{4000, 1000};
    test::TestNode t{"chain_iface_pool", opts};
    node::NodeContext& node{t.node};
    interfaces::Chain* const iface{&t.Chain()};
    const auto blocks{t.chain->Extend(1)};

    const COutPoint confirmed{blocks[0]->vtx[0]->GetHash(), 0};
    // Two outputs: the child spends the first, and the second stays free for the cluster check and
    // the coin lookup below.
    const CTransactionRef parent{test::MakePoolTx({confirmed}, {40000, 30000})};
    const CTransactionRef child{test::MakePoolTx({COutPoint{parent->GetHash(), 0}}, {39000})};
    ASSERT_TRUE(test::AddToPool(*node.mempool, parent, 1000));
    ASSERT_TRUE(test::AddToPool(*node.mempool, child, 1000));

    EXPECT_TRUE(iface->inMempool(parent->GetHash()));
    // The child and its ancestor are in the pool and neither signals, so the answer is definite.
    // The next transaction is not in the pool, and its ancestors remain unknown.
    EXPECT_EQ(iface->replaceabilityState(*child), RBFTransactionState::NOT_REPLACEABLE);
    EXPECT_EQ(iface->replaceabilityState(*test::MakePoolTx({COutPoint{Txid{}, 9}}, {1})), RBFTransactionState::UNDETERMINED);
    EXPECT_TRUE(iface->mempoolHasDescendants(parent->GetHash()));
    EXPECT_FALSE(iface->mempoolHasDescendants(child->GetHash()));
    size_t ancestors{0}, cluster{0}, ancestor_size{0};
    CAmount ancestor_fees{0};
    // The transaction counts as its own ancestor: parent and child make 2, and their fees of 1000
    // each make 2000.
    iface->mempoolAncestryCounts(child->GetHash(), ancestors, cluster, &ancestor_size, &ancestor_fees);
    EXPECT_EQ(ancestors, 2u);
    EXPECT_EQ(cluster, 2u);
    EXPECT_EQ(ancestor_fees, 2000);
    EXPECT_GT(ancestor_size, 0u);

    int64_t ancestor_limit{0}, descendant_limit{0};
    iface->mempoolChainLimits(ancestor_limit, descendant_limit);
    EXPECT_EQ(ancestor_limit, 7);
    EXPECT_EQ(descendant_limit, 9);
    EXPECT_EQ(iface->minimumRelayFeeRate(), FeeRate(250, 1000));
    EXPECT_EQ(iface->incrementalRelayFeeRate(), FeeRate(150, 1000));
    EXPECT_EQ(iface->dustRelayFeeRate(), FeeRate(4000, 1000));
    // The pool's own minimum is 0 here although the relay floor is 250, so a caller that needs the
    // effective minimum has to look at both.
    EXPECT_EQ(iface->mempoolMinimumFeeRate().FeePerThousand(), 0);

    // A third member would exceed the cluster limit of two; an unrelated transaction fits.
    const auto refused{iface->checkClusterLimit(*test::MakePoolTx({COutPoint{parent->GetHash(), 1}}, {29000}))};
    // Fatal on purpose: the error text below may be read only from a failed result.
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ResultErrorText(refused).source_text, "too many unconfirmed transactions in cluster");
    EXPECT_TRUE(iface->checkClusterLimit(*test::MakePoolTx({COutPoint{Txid{}, 5}}, {100})));

    // Needs no lock, unlike the queued recorders: the replay calls it directly, and the list is
    // compared as soon as the call returns. A parent is replayed before its child.
    struct Recorder : interfaces::Chain::Notifications {
        std::vector<Txid> added;
        void transactionAddedToMempool(const CTransactionRef& tx) override { added.push_back(tx->GetHash()); }
    } recorder;
    iface->replayMempoolTransactions(recorder);
    EXPECT_EQ(recorder.added, (std::vector<Txid>{parent->GetHash(), child->GetHash()}));

    // Pool outputs are served on top of the chain's coins.
    const COutPoint pool_output{parent->GetHash(), 1};
    std::map<COutPoint, Coin> coins;
    coins[pool_output];
    coins[confirmed];
    iface->fillCoins(coins);
    EXPECT_EQ(coins[pool_output].out.nValue, 30000);
    EXPECT_EQ(coins[pool_output].nHeight, MEMPOOL_HEIGHT);
    // The parent in the pool already spends this output, yet the coin is still returned with its
    // confirmed height. An entry from fillCoins therefore does not mean that the output is free to
    // spend.
    EXPECT_EQ(coins[confirmed].nHeight, 1u);
}

TEST(ChainInterfaceSettings, ModifyRwSettingWritesTheRealSettingsFile)
{
    const ScratchDirectory dir{"chain_iface_settings"};
    SelectBaseChainParams(ChainKind::REGTEST);
    // The settings file belongs to the selected chain's subdirectory, not to the data directory
    // itself.
    fs::create_directories(dir.path() / "regtest");
    ArgsManager args;
    args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    ASSERT_EQ(ParseWords(args, {"-datadir=" + fs::PathToUtf8(dir.path())}), "");
    node::NodeContext node;
    node.args = &args;
    const auto iface{interfaces::CreateChainInterface(node)};
    const fs::path file{dir.path() / "regtest" / "settings.json"};

    EXPECT_TRUE(iface->readRwSetting("wallet").is_null());
    // Skipping the write keeps the change in memory only.
    common::SettingsValue wallets;
    wallets.make_array();
    wallets.append("w1");
    EXPECT_TRUE(iface->overwriteRwSetting("wallet", wallets, interfaces::SettingsAction::SettingsSkipWrite));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(iface->readRwSetting("wallet").serialize(), R"(["w1"])");

    // The callback edits the current value in place, here the array holding "w1" that so far
    // existed in memory only, so this write puts both names on disk.
    EXPECT_TRUE(iface->modifyRwSetting("wallet", [](common::SettingsValue& value) {
        value.append("w2");
        return interfaces::SettingsAction::SettingsWrite;
    }));
    ASSERT_TRUE(fs::exists(file));
    // Drops the values held in memory, so that what is read next can only have come from the file.
    args.WithLayersLocked([](common::SettingsLayers& layers) { layers.rw_settings.clear(); });
    ASSERT_TRUE(args.ReadSettingsFile());
    EXPECT_EQ(iface->readRwSetting("wallet").serialize(), R"(["w1","w2"])");

    // No action: nothing is written, and the answer is false.
    EXPECT_FALSE(iface->modifyRwSetting("other", [](common::SettingsValue& value) {
        value = common::SettingsValue{"x"};
        return std::optional<interfaces::SettingsAction>{};
    }));
    EXPECT_EQ(iface->readRwSetting("other").get_str(), "x");
    // A value left null removes the entry.
    EXPECT_TRUE(iface->eraseRwSetting("wallet"));
    EXPECT_TRUE(iface->readRwSetting("wallet").is_null());
    args.WithLayersLocked([](common::SettingsLayers& layers) { layers.rw_settings.clear(); });
    ASSERT_TRUE(args.ReadSettingsFile());
    EXPECT_TRUE(iface->readRwSetting("wallet").is_null());
    // "other" had not been written when it was set. The erase saved the whole set of settings,
    // which took it to disk, so it survives the reload.
    EXPECT_EQ(iface->readRwSetting("other").get_str(), "x");
}

// Warmup is process-wide and may already have been ended by another test, so it is ended only if
// it is still on.
void EnsureWarmupEnded()
{
    if (InWarmup()) EndWarmup();
}

JSONRPCRequest Request(const std::string& method)
{
    JSONRPCRequest request;
    request.method = method;
    return request;
}

// Client commands of one name: "wallet not found" from one passes to the next.
TEST(ChainInterfaceRpc, WalletNotFoundFallsThroughToTheNextClient)
{
    EnsureWarmupEnded();
    // Declared before the handlers, so it is destroyed after they have taken their commands out of
    // the global table.
    const test::SavedRpcTable saved_table;
    node::NodeContext node;
    const auto iface{interfaces::CreateChainInterface(node)};
    // The answer selects the behaviour: an empty one throws "wallet not found", "bad" throws a
    // different error, and other text is returned as the result.
    auto command = [](std::string answer) {
        return CRPCCommand{"wallet", "clientcmd",
                           [answer](const JSONRPCRequest&, UniValue& result, bool) {
                               if (answer.empty()) throw MakeRPCErrorObject(RPC_WALLET_NOT_FOUND, "no such wallet");
                               if (answer == "bad") throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "bad");
                               result = answer;
                               return true;
                           },
                           {}, 1};
    };
    const CRPCCommand missing{command("")}, found{command("found")}, bad{command("bad")};

    auto first{iface->registerRpcCommand(missing)};
    {
        // Alone, the error reaches the caller.
        const UniValue error{[&] {
            try {
                g_rpc_table.Dispatch(Request("clientcmd"));
            } catch (const UniValue& e) {
                return e;
            }
            return UniValue{};
        }()};
        EXPECT_EQ(error.find_member("code").AsInteger<int64_t>(), RPC_WALLET_NOT_FOUND);
    }
    auto second{iface->registerRpcCommand(found)};
    // Two commands now share the name. The first one registered throws "wallet not found", so the
    // dispatcher goes on to the second.
    EXPECT_EQ(g_rpc_table.Dispatch(Request("clientcmd")).get_str(), "found");

    // Other errors are not passed on.
    second.reset();
    auto other{iface->registerRpcCommand(bad)};
    auto last{iface->registerRpcCommand(found)};
    // Leaves "bad" in front of "found". The dispatch then has to throw although a command that
    // would answer comes next, because only "wallet not found" passes a request on.
    first.reset();
    EXPECT_THROW(g_rpc_table.Dispatch(Request("clientcmd")), UniValue);
    other->unsubscribe();
    other->unsubscribe();
    EXPECT_EQ(g_rpc_table.Dispatch(Request("clientcmd")).get_str(), "found");
    // The last command of this name is gone, so the dispatch throws instead of answering.
    last.reset();
    EXPECT_THROW(g_rpc_table.Dispatch(Request("clientcmd")), UniValue);
}

} // namespace

// With an estimator and a pool, the fee queries answer from them.
TEST_F(ChainInterfaceTest, FeeQueriesReadTheEstimatorAndTheBumpFeeMiner)
{
    // Delivers events that are still queued before the estimator is fed its history directly.
    t.SyncWithSignals();
    uint32_t next{0};
    test::SimulateFeeHistory(*node.fee_estimator, 200, next);
    // The quick target of 2 blocks costs 5000 per thousand, the patient one of 12 blocks 2000.
    EXPECT_EQ(iface->estimateFeeRate(2, false).FeePerThousand(), 5000);
    EXPECT_EQ(iface->estimateFeeRate(12, true).FeePerThousand(), 2000);
    EXPECT_EQ(iface->longestEstimateTarget(), 1008u);

    const CTransactionRef parent{test::MakePoolTx({COutPoint{Txid{}, 7}}, {40000})};
    const CTransactionRef child{test::MakePoolTx({COutPoint{parent->GetHash(), 0}}, {39000})};
    ASSERT_TRUE(test::AddToPool(*node.mempool, parent, 100));
    ASSERT_TRUE(test::AddToPool(*node.mempool, child, 100));
    const FeeRate target{10'000, 1000};
    int64_t package_vsize;
    {
        // Pool entries may be read only under the pool's lock; the sizes are copied out so that it
        // can be released before the interface is called.
        MutexLockScope lock{node.mempool->cs};
        package_vsize = node.mempool->GetEntry(parent->GetHash())->GetTxSize() +
                        node.mempool->GetEntry(child->GetHash())->GetTxSize();
    }
    // Spending the child's output means paying for both unconfirmed transactions at the target
    // rate, less the 100 + 100 already paid. A package of 200 vbytes, for example, would need 2000
    // at this rate, so the bump would be 1800.
    const CAmount expected{target.FeeForSize(static_cast<int32_t>(package_vsize)) - 200};
    const COutPoint spent{child->GetHash(), 0};
    EXPECT_EQ(iface->perOutpointBumpFees({spent}, target), (std::map<COutPoint, CAmount>{{spent, expected}}));
    // With a single outpoint there is no shared ancestry to count once, so the combined fee equals
    // the separate one.
    EXPECT_EQ(iface->combinedBumpFee({spent}, target), expected);
}

// The test node's pool follows its chain: a submitted spend reaches clients,
// goes into the next block with its fee, and leaves the pool (clients learn
// of that from the block, not from a removal).
TEST_F(ChainInterfaceTest, SubmittedSpendIsAnnouncedMinedAndRemoved)
{
    const CScript witness_script{CScript() << OP_TRUE};
    uint256 program;
    // The payee commits to the SHA-256 of the script, a version 0 witness program of 32 bytes.
    // Since the script is just OP_TRUE, it can be spent by revealing it, without a signature.
    SHA256Hasher().Write(witness_script.data(), witness_script.size()).Finalize(program.data());
    const CScript payee{CScript() << OP_0 << std::vector<uint8_t>{program.begin(), program.end()}};
    const auto funding{t.MineBlocks(1, payee)};
    // A coinbase output can be spent only after COINBASE_MATURITY blocks. The funding block is at
    // height 1, so the tip is now at COINBASE_MATURITY + 1 and the spend goes into the block after
    // it.
    t.MineBlocks(COINBASE_MATURITY);

    struct Recorder : interfaces::Chain::Notifications {
        std::mutex mutex;
        std::vector<std::string> events;
        void transactionAddedToMempool(const CTransactionRef& tx) override
        {
            std::lock_guard lock{mutex};
            events.push_back("added " + tx->GetHash().ToHexString());
        }
        // Recorded with its reason, so that an unexpected removal event would show up in the
        // comparison at the end.
        void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override
        {
            std::lock_guard lock{mutex};
            events.push_back("removed " + tx->GetHash().ToHexString() + " " + std::to_string(static_cast<int>(reason)));
        }
    };
    auto recorder{std::make_shared<Recorder>()};
    t.SyncWithSignals();
    auto handler{iface->handleChainNotifications(recorder)};

    CMutableTransaction spend;
    spend.version = 2;
    spend.vin.emplace_back(COutPoint{funding[0]->vtx[0]->GetHash(), 0});
    // The witness consists of the script alone, as OP_TRUE takes no arguments.
    spend.vin[0].scriptWitness.stack.emplace_back(witness_script.begin(), witness_script.end());
    const CAmount fee{1000};
    spend.vout.emplace_back(funding[0]->vtx[0]->vout[0].nValue - fee, payee);
    const CTransactionRef tx{MakeTransactionRef(std::move(spend))};
    const MempoolAcceptResult result{t.SubmitToPool(tx)};
    ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_tx_state.Describe();
    EXPECT_TRUE(iface->inMempool(tx->GetHash()));

    const auto mined{t.MineBlocks(1)};
    ASSERT_EQ(mined[0]->vtx.size(), 2u);
    EXPECT_EQ(mined[0]->vtx[1]->GetHash(), tx->GetHash());
    // The fee of 1000 is left out of the spend's outputs, and the coinbase of the new block
    // collects it on top of the subsidy.
    EXPECT_EQ(mined[0]->vtx[0]->vout[0].nValue,
              BlockSubsidyAtHeight(COINBASE_MATURITY + 2, chain->Params().GetConsensus()) + fee);
    EXPECT_FALSE(iface->inMempool(tx->GetHash()));
    // The events recorded so far may still be incomplete; draining the queue makes sure that a
    // late removal event could not be missed.
    t.SyncWithSignals();
    const std::string id{tx->GetHash().ToHexString()};
    std::lock_guard lock{recorder->mutex};
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"added " + id}));
}

TEST_F(ChainInterfaceTest, ClientTransactionAlreadyConfirmedIsRefused)
{
    const auto blocks{chain->Extend(1)};
    std::string error;
    // The transaction is the coinbase of a block already in the chain. The refusal is reported by
    // the return value alone, with an empty error text, so a caller cannot rely on the text to
    // detect it.
    EXPECT_FALSE(iface->submitClientTransaction(blocks[0]->vtx[0], 0, node::BroadcastMethod::PoolAndAnnounce, error));
    EXPECT_TRUE(error.empty());
    // The pool's size may be read only while holding its lock.
    MutexLockScope lock{node.mempool->cs};
    EXPECT_EQ(node.mempool->size(), 0u);
}
