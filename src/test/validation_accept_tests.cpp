/*
 * Exercises how headers and blocks enter the block index: which are refused and with what reason,
 * which are stored, and how failure flags, the best header and notifications follow. The fixture
 * starts a regtest manager, stores genesis and sets it as the tip by hand; no test connects a
 * block, so the tip stays at genesis and distances and work are measured from there. Helpers mine
 * blocks and feed them in as headers or full blocks, and the tests then inspect the index entries.
 * The helpers that call AcceptBlock or look up entries take cs_main themselves, while tests that
 * call the manager's lower-level functions directly hold it on their own.
 */
#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <test/util/block_files.h>
#include <test/util/chainstate_harness.h>
#include <test/util/mining.h>
#include <util/scheduler.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using test::ChainstateManagerHarness;
using BlockRef = std::shared_ptr<const CBlock>;

/** Records header tips and the large-invalid-chain warning besides the errors. */
class AcceptNotifications : public test::RecordingNotifications
{
public:
    // Presync progress and real header tips arrive through the same callback, so they are kept in
    // separate lists for tests to check that one happened without the other.
    void headerTipUpdated(SynchronizationState, int64_t height, int64_t, bool presync) override
    {
        (presync ? presync_heights : header_heights).push_back(height);
    }
    // Other warning ids are ignored. The flag follows the latest raise or clear of this one
    // warning, so it shows the current state and not how often it was raised.
    void warningRaised(kernel::KernelWarning id, const bilingual_str&) override
    {
        if (id == kernel::KernelWarning::LARGE_WORK_INVALID_CHAIN) fork_warning = true;
    }
    void warningCleared(kernel::KernelWarning id) override
    {
        if (id == kernel::KernelWarning::LARGE_WORK_INVALID_CHAIN) fork_warning = false;
    }

    std::vector<int64_t> header_heights;
    std::vector<int64_t> presync_heights;
    bool fork_warning{false};
};

// Seconds between a mined block and its parent. A positive step keeps each block's time above the
// median time of its ancestors, which header checks demand.
constexpr uint32_t SPACING{600};

/** Counts the blocks announced before storage. */
class PowValidRecorder : public CValidationInterface
{
public:
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>&) override
    {
        announced.push_back(index);
    }
    // Plain pointers to index entries that the manager owns, so the list is only meaningful while
    // the manager lives.
    std::vector<const CBlockIndex*> announced;
};

/** A regression-test manager whose consistency check runs on every call, with
 *  the genesis block stored and made the active tip. */
class AcceptTest : public ::testing::Test
{
protected:
    explicit AcceptTest(std::optional<arith_uint256> minimum_chain_work = std::nullopt)
        : signals{std::make_unique<SerialTaskRunner>(scheduler)}, h{"accept"}, m_min_work{minimum_chain_work}
    {
    }
    // Runs before the members are destroyed, so the scheduler is already stopped when the signals
    // and the manager go away.
    ~AcceptTest() override { scheduler.StopService(); }

    void SetUp() override
    {
        chainman = &h.Start(ChainstateManagerOptions{
            .chainparams = h.Params(),
            .data_directory = h.DataDir(),
            .check_block_index = 1,
            .minimum_chain_work = m_min_work,
            .kernel_notifications = notes,
            .signals = &signals,
        });
        Chainstate& cs = chainman->InitializeChainstate(nullptr);
        MutexLockScope lock{cs_main};
        // Block acceptance ends with a flush, which needs the coins views.
        cs.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        cs.InitCoinsCache(1 << 20);
        BlockValidationState state;
        CBlockIndex* genesis{nullptr};
        // Genesis takes the ordinary acceptance path, as a requested block with its work check
        // marked as done, so it gets an index entry and stored data like the blocks the tests add
        // later.
        ASSERT_TRUE(chainman->AcceptBlock(std::make_shared<CBlock>(h.Params().GenesisBlock()), state, &genesis,
                                          true, nullptr, nullptr, true))
            << state.Describe();
        // The tip is set directly, without connecting the block or going through chain activation.
        // Tests that depend on distance or work from the tip rely on it staying at height 0.
        chainman->CurrentChainstate().m_chain.MoveTipTo(*genesis);
        chainman->CheckBlockTree();
    }

    const CBlock& Genesis() const { return h.Params().GenesisBlock(); }

    /** A valid block on prev at height, with a nonce salt to make siblings differ. */
    BlockRef Mine(const CBlock& prev, int height, size_t salt = 0) const
    {
        return std::make_shared<CBlock>(test::MineBlock(h.Params(), prev.GetHash(), height,
                                                        prev.nTime + SPACING, salt));
    }

    /** n valid blocks on top of from (at from_height). */
    std::vector<BlockRef> MineChain(const CBlock& from, int from_height, int n, size_t salt = 0) const
    {
        // For example, from genesis with from_height 0 and n = 3 the blocks have heights 1, 2 and
        // 3, at indexes 0, 1 and 2. The prev pointer stays valid when the vector grows, because it
        // points at the block and not at the vector's slot.
        std::vector<BlockRef> out;
        const CBlock* prev{&from};
        for (int i = 1; i <= n; ++i) {
            out.push_back(Mine(*prev, from_height + i, salt));
            prev = out.back().get();
        }
        return out;
    }

    /** A block on prev with no coinbase (only a plain transaction), solved. */
    BlockRef MineWithoutCoinbase(const CBlock& prev) const
    {
        CMutableTransaction tx;
        // The input names a non-null outpoint, so the transaction does not count as a coinbase.
        // The header itself is valid and solved, so it enters the index and the block fails only
        // when its body is checked.
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        tx.vout.emplace_back(1, CScript() << OP_TRUE);
        CBlock block{test::MakeBlock(prev.GetHash(), prev.nTime + SPACING, {MakeTransactionRef(tx)}, false)};
        test::SolveHeader(block, h.Params().GetConsensus());
        return std::make_shared<CBlock>(block);
    }

    // AcceptBlock needs cs_main held, so it is taken here. The work check is passed as done, which
    // leaves requested as the switch that decides whether the limits on unasked blocks apply.
    bool Accept(const BlockRef& block, BlockValidationState& state, bool requested = true, bool* new_block = nullptr)
    {
        MutexLockScope lock{cs_main};
        return chainman->AcceptBlock(block, state, nullptr, requested, nullptr, new_block, true);
    }

    // Copies only the header part of each block. Parents must come before children in the list,
    // and no lock is taken here, unlike in Accept.
    bool AcceptHeaders(const std::vector<BlockRef>& blocks, BlockValidationState& state)
    {
        std::vector<CBlockHeader> headers;
        for (const auto& b : blocks) headers.push_back(*b);
        return chainman->ProcessNewBlockHeaders(headers, true, state);
    }

    // Returns null for a header that is not in the index. Some tests call this while already
    // holding cs_main, which works because that mutex is recursive.
    CBlockIndex* Entry(const CBlockHeader& block)
    {
        MutexLockScope lock{cs_main};
        return chainman->m_blockman.LookupBlockIndex(block.GetHash());
    }

    // The block must already be in the index, since the entry is dereferenced without a null
    // check.
    bool Failed(const CBlock& block) { return Entry(block)->nStatus & BLOCK_FAILED_VALID; }

    Chainstate& Chain() { return chainman->CurrentChainstate(); }

    // The event bus outlives the manager.
    CScheduler scheduler;
    // Declared after the scheduler its task runner uses and before the harness that owns the
    // manager. Members are destroyed in reverse order, so moving these lines would change which of
    // them goes first.
    ValidationSignals signals;
    ChainstateManagerHarness h;
    AcceptNotifications notes;
    ChainstateManager* chainman{nullptr};

private:
    std::optional<arith_uint256> m_min_work;
};

struct HeaderCase {
    // Only labels failure messages; the result and the reason are what gets compared.
    const char* name;
    BlockValidationResult result;
    const char* reason;
};

TEST_F(AcceptTest, HeadersRefusedWithTheirReasons)
{
    const CBlock& genesis{Genesis()};
    const auto ok{Mine(genesis, 1)};
    const auto bad_block{MineWithoutCoinbase(*ok)};
    BlockValidationState st;
    ASSERT_TRUE(AcceptHeaders({ok}, st));
    ASSERT_FALSE(Accept(bad_block, st));
    ASSERT_TRUE(Failed(*bad_block));
    // Its header is not submitted before the table below, so it is refused for its failed parent
    // and not as a duplicate.
    const auto on_bad{Mine(*bad_block, 3)};

    SetMockTimeSeconds(genesis.nTime + 100'000);
    const int64_t now{genesis.nTime + 100'000};
    // Salt 7 keeps these headers distinct from the accepted block at height 1. An edit changes the
    // hash, so the header must be solved again, or it could fail on proof of work before reaching
    // the rule under test.
    auto header_on_genesis = [&](auto edit) {
        CBlockHeader header{*Mine(genesis, 1, 7)};
        edit(header);
        return header;
    };
    auto solved = [&](CBlockHeader header) {
        test::SolveHeader(header, h.Params().GetConsensus());
        return header;
    };
    CBlockHeader unknown_prev{*Mine(genesis, 1, 3)};
    unknown_prev.hashPrevBlock = uint256::ONE;
    unknown_prev = solved(unknown_prev);
    // Starts from a solved header, then the loop steps the nonce until the hash misses the target.
    CBlockHeader high_hash{header_on_genesis([](CBlockHeader&) {})};
    while (CheckHeaderProofOfWork(high_hash, h.Params().GetConsensus())) ++high_hash.nNonce;
    // This target is harder than the regtest limit and the header is solved against it, so proof
    // of work passes and the refusal comes from the bits not being the expected ones.
    const CBlockHeader bad_bits{solved(header_on_genesis([](CBlockHeader& hd) { hd.nBits = 0x2000ffff; }))};
    // With genesis as the only ancestor the median time is genesis's own time, and a header must
    // be strictly later. Equal is refused here, while one second more is accepted below.
    const CBlockHeader too_old{solved(header_on_genesis([&](CBlockHeader& hd) { hd.nTime = genesis.nTime; }))};
    const CBlockHeader too_new{
        solved(header_on_genesis([&](CBlockHeader& hd) { hd.nTime = static_cast<uint32_t>(now + 7201); }))};
    const CBlockHeader old_version{solved(header_on_genesis([](CBlockHeader& hd) { hd.nVersion = 1; }))};

    const std::vector<std::pair<CBlockHeader, HeaderCase>> cases{
        {unknown_prev, {"unknown predecessor", BlockValidationResult::BLOCK_PREV_NOT_FOUND, "prev-blk-not-found"}},
        {*on_bad, {"failed predecessor", BlockValidationResult::BLOCK_PREV_INVALID, "bad-prevblk"}},
        {*bad_block, {"known failed", BlockValidationResult::BLOCK_PREVIOUSLY_INVALID, "duplicate-invalid"}},
        {high_hash, {"proof of work", BlockValidationResult::BLOCK_BAD_HEADER, "high-hash"}},
        {bad_bits, {"target", BlockValidationResult::BLOCK_BAD_HEADER, "bad-diffbits"}},
        {too_old, {"median time", BlockValidationResult::BLOCK_BAD_HEADER, "time-too-old"}},
        {too_new, {"future", BlockValidationResult::BLOCK_TIME_TOO_NEW, "time-too-new"}},
        {old_version, {"version", BlockValidationResult::BLOCK_BAD_HEADER, "bad-version(0x00000001)"}},
    };
    for (const auto& [header, c] : cases) {
        BlockValidationState state;
        EXPECT_FALSE(chainman->ProcessNewBlockHeaders({header}, true, state)) << c.name;
        EXPECT_EQ(state.GetResult(), c.result) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        // A refused header must leave no index entry. The exception is the known failed block,
        // whose entry was made before the table ran.
        EXPECT_EQ(Entry(header) == nullptr, c.result != BlockValidationResult::BLOCK_PREVIOUSLY_INVALID) << c.name;
    }

    // Both time limits admit their boundary.
    for (const uint32_t t : {genesis.nTime + 1, static_cast<uint32_t>(now + 7200)}) {
        const CBlockHeader edge{solved(header_on_genesis([&](CBlockHeader& hd) { hd.nTime = t; }))};
        BlockValidationState state;
        EXPECT_TRUE(chainman->ProcessNewBlockHeaders({edge}, true, state)) << state.Describe();
    }
    // The mock clock is shared by the whole process, so it is set back to real time for the tests
    // that follow.
    SetMockTimeSeconds(0);
}

TEST_F(AcceptTest, AntiDosWorkGateAppliesOnlyToNewHeaders)
{
    const auto blocks{MineChain(Genesis(), 0, 2)};
    MutexLockScope lock{cs_main};
    BlockValidationState state;
    // The last argument says whether the caller has already checked the chain's work. With false,
    // a new header is refused and not indexed; further down, the same header passes with false
    // once it is known.
    EXPECT_FALSE(chainman->AcceptBlockHeader(*blocks[0], state, nullptr, false));
    EXPECT_EQ(state.GetRejectReason(), "too-little-chainwork");
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_TOO_LITTLE_WORK);
    EXPECT_EQ(chainman->m_blockman.LookupBlockIndex(blocks[0]->GetHash()), nullptr);

    // The genesis hash is held to the gate even though it is known.
    BlockValidationState genesis_state;
    EXPECT_FALSE(chainman->AcceptBlockHeader(Genesis(), genesis_state, nullptr, false));
    EXPECT_EQ(genesis_state.GetRejectReason(), "too-little-chainwork");

    CBlockIndex* entry{nullptr};
    BlockValidationState ok;
    ASSERT_TRUE(chainman->AcceptBlockHeader(*blocks[0], ok, &entry, true));
    CBlockIndex* again{nullptr};
    EXPECT_TRUE(chainman->AcceptBlockHeader(*blocks[0], ok, &again, false));
    EXPECT_EQ(again, entry);
    EXPECT_EQ(entry->nHeight, 1);
    EXPECT_TRUE(entry->MeetsValidity(BLOCK_VALID_TREE));
}

TEST_F(AcceptTest, HeaderListStopsAtTheFirstRefusalAndReportsTheBestHeaderOnce)
{
    const auto blocks{MineChain(Genesis(), 0, 4)};
    // The changed bits give this header another hash than blocks[2], so the original can still be
    // accepted later. Here blocks[3] is not reached, and its parent is unknown at that point.
    CBlockHeader broken{*blocks[2]};
    broken.nBits = 0x2000ffff;
    test::SolveHeader(broken, h.Params().GetConsensus());
    BlockValidationState state;
    CBlockIndex* last{nullptr};
    EXPECT_FALSE(chainman->ProcessNewBlockHeaders({*blocks[0], *blocks[1], broken, *blocks[3]}, true, state, &last));
    EXPECT_EQ(state.GetRejectReason(), "bad-diffbits");
    EXPECT_NE(Entry(*blocks[1]), nullptr);
    EXPECT_EQ(Entry(*blocks[3]), nullptr);
    EXPECT_EQ(last, Entry(*blocks[1]));
    EXPECT_EQ(chainman->m_best_header, Entry(*blocks[1]));

    // The refused list notified nothing; the next call reports height 2 once.
    EXPECT_TRUE(notes.header_heights.empty());
    EXPECT_TRUE(chainman->NotifyBestHeaderTip());
    EXPECT_FALSE(chainman->NotifyBestHeaderTip());
    BlockValidationState ok;
    ASSERT_TRUE(chainman->ProcessNewBlockHeaders({*blocks[2], *blocks[3]}, true, ok, &last));
    EXPECT_EQ(last, Entry(*blocks[3]));
    // Height 3 is missing because the second list is reported once, at its end. Height 2 comes
    // from the explicit call above.
    EXPECT_EQ(notes.header_heights, (std::vector<int64_t>{2, 4}));
}

TEST_F(AcceptTest, PresyncIsSilentOnceTheBestHeaderHasTheMinimumWork)
{
    // Regression-test networks ask for no minimum work, so genesis suffices.
    chainman->ReportHeadersPresync(100, Genesis().nTime + 60'000);
    EXPECT_TRUE(notes.presync_heights.empty());
}

TEST_F(AcceptTest, BlockRefusalsAndWhichOnesMarkTheEntryFailed)
{
    const CBlock& genesis{Genesis()};
    const auto good{Mine(genesis, 1)};

    // Only the coinbase value changes and the Merkle root in the header is left as it was, so this
    // copy has the same block hash as the good block.
    auto mutated = std::make_shared<CBlock>(*good);
    CMutableTransaction cb{*mutated->vtx[0]};
    cb.vout[0].nValue -= 1;
    mutated->vtx[0] = MakeTransactionRef(cb);

    // The coinbase commits to height 5 while the block sits at height 1 on genesis.
    CBlock bad_height_block{test::MakeBlock(genesis.GetHash(), genesis.nTime + SPACING,
                                            {MakeTransactionRef(test::MakeCoinbase(5, 50 * COIN))}, false)};
    test::SolveHeader(bad_height_block, h.Params().GetConsensus());
    const BlockRef bad_height{std::make_shared<CBlock>(bad_height_block)};

    struct Case {
        BlockRef block;
        const char* reason;
        BlockValidationResult result;
        // A wrong body under a good header says nothing about the header, so a mutated block must
        // not mark the entry. A consensus failure covered by the Merkle root does.
        bool marks_failed;
    };
    const std::vector<Case> cases{
        {mutated, "bad-txnmrklroot", BlockValidationResult::BLOCK_MUTATED, false},
        {MineWithoutCoinbase(genesis), "bad-cb-missing", BlockValidationResult::BLOCK_CONSENSUS, true},
        {bad_height, "bad-cb-height", BlockValidationResult::BLOCK_CONSENSUS, true},
    };
    for (const auto& c : cases) {
        BlockValidationState state;
        // Starts as true so that the check below proves the call cleared it.
        bool new_block{true};
        EXPECT_FALSE(Accept(c.block, state, true, &new_block)) << c.reason;
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        EXPECT_EQ(state.GetResult(), c.result) << c.reason;
        EXPECT_FALSE(new_block);
        CBlockIndex* entry{Entry(*c.block)};
        // The header is accepted before the body is checked, so an entry exists even though the
        // block was refused.
        ASSERT_NE(entry, nullptr) << c.reason;
        EXPECT_EQ(bool(entry->nStatus & BLOCK_FAILED_VALID), c.marks_failed) << c.reason;
        EXPECT_FALSE(entry->nStatus & BLOCK_HAVE_DATA);
        EXPECT_FALSE(Chain().setBlockIndexCandidates.count(entry));
    }

    // The mutated copy shares the good block's header: the right data is still taken.
    BlockValidationState state;
    bool new_block{false};
    ASSERT_TRUE(Accept(good, state, true, &new_block)) << state.Describe();
    EXPECT_TRUE(new_block);
    EXPECT_TRUE(Entry(*good)->nStatus & BLOCK_HAVE_DATA);

    // A stored block is taken again without checks or storage.
    EXPECT_TRUE(Accept(good, state, true, &new_block));
    EXPECT_FALSE(new_block);

    // A failed block's second arrival is refused at its header.
    BlockValidationState again;
    EXPECT_FALSE(Accept(cases[1].block, again));
    EXPECT_EQ(again.GetRejectReason(), "duplicate-invalid");
}

TEST_F(AcceptTest, BlocksArrivingBeforeTheirParentsAreLinkedWhenItComes)
{
    const auto blocks{MineChain(Genesis(), 0, 3)};
    BlockValidationState state;
    ASSERT_TRUE(AcceptHeaders(blocks, state));
    ASSERT_TRUE(Accept(blocks[2], state)) << state.Describe();
    ASSERT_TRUE(Accept(blocks[1], state)) << state.Describe();
    CBlockIndex* b1{Entry(*blocks[0])};
    CBlockIndex* b2{Entry(*blocks[1])};
    CBlockIndex* b3{Entry(*blocks[2])};
    {
        MutexLockScope lock{cs_main};
        // Maps a parent to the stored child waiting for it: b1 leads to b2 and b2 to b3. A
        // transaction count of 0 for the chain marks a block with an ancestor whose transactions
        // have not arrived, which keeps it out of the candidates.
        const auto& unlinked{chainman->m_blockman.m_unlinked_blocks};
        EXPECT_EQ(unlinked.size(), 2u);
        EXPECT_EQ(unlinked.count(b1), 1u);
        EXPECT_EQ(unlinked.count(b2), 1u);
        for (CBlockIndex* e : {b2, b3}) {
            EXPECT_TRUE(e->nStatus & BLOCK_HAVE_DATA);
            EXPECT_EQ(e->m_chain_tx_count, 0u);
            EXPECT_FALSE(Chain().setBlockIndexCandidates.count(e));
        }
    }

    ASSERT_TRUE(Accept(blocks[0], state)) << state.Describe();
    MutexLockScope lock{cs_main};
    EXPECT_TRUE(chainman->m_blockman.m_unlinked_blocks.empty());
    // Sequence ids are given when a block is linked, not when it arrives. Block 3 came first but
    // gets the last id, because the walk goes from the parent down to its descendants.
    const int32_t first{b1->nSequenceId};
    EXPECT_GE(first, 2);
    EXPECT_EQ(b2->nSequenceId, first + 1);
    EXPECT_EQ(b3->nSequenceId, first + 2);
    // One coinbase each on top of genesis's one transaction.
    EXPECT_EQ(b1->m_chain_tx_count, 2u);
    EXPECT_EQ(b2->m_chain_tx_count, 3u);
    EXPECT_EQ(b3->m_chain_tx_count, 4u);
    for (CBlockIndex* e : {b1, b2, b3}) EXPECT_TRUE(Chain().setBlockIndexCandidates.count(e));
}

TEST_F(AcceptTest, BlocksOnTheTipAreAnnouncedBeforeStorageOnlyAfterInitialDownload)
{
    PowValidRecorder recorder;
    signals.RegisterValidationInterface(&recorder);
    const auto in_ibd{Mine(Genesis(), 1)};
    const auto on_tip{Mine(Genesis(), 1, /*salt=*/2)};
    const auto off_tip{Mine(*on_tip, 2)};
    BlockValidationState state;
    ASSERT_TRUE(Accept(in_ibd, state)) << state.Describe();
    EXPECT_TRUE(recorder.announced.empty());

    // Set directly, because the tip stays at genesis and would not end the initial download by
    // itself.
    chainman->m_in_initial_download = false;
    ASSERT_TRUE(Accept(on_tip, state)) << state.Describe();
    ASSERT_TRUE(Accept(off_tip, state)) << state.Describe();
    // The block off_tip is left out because its parent on_tip is stored but not active; the tip is
    // still genesis. The list is read without draining a queue, so the callback has to run during
    // acceptance.
    EXPECT_EQ(recorder.announced, (std::vector<const CBlockIndex*>{Entry(*on_tip)}));
    // The recorder is a local and the signals belong to the fixture, so it must be unregistered
    // before it goes out of scope.
    signals.RemoveSubscriber(&recorder);
}

TEST(AcceptPresyncTest, ProgressIsReportedAtMostEveryQuarterSecondBelowTheMinimumWork)
{
    ChainstateManagerHarness h{"accept_presync", CChainParams::ForMain()};
    AcceptNotifications notes;
    ChainstateManager& chainman{h.Start(ChainstateManagerOptions{
        .chainparams = h.Params(),
        .data_directory = h.DataDir(),
        .kernel_notifications = notes,
    })};
    const int64_t time{h.Params().GenesisBlock().nTime};
    chainman.ReportHeadersPresync(1000, time);
    chainman.ReportHeadersPresync(1001, time);
    // The second call follows at once, within the quarter second, so height 1001 is dropped even
    // though it is progress. Mainnet parameters are used because genesis alone is below their
    // minimum work.
    EXPECT_EQ(notes.presync_heights, (std::vector<int64_t>{1000}));
    EXPECT_TRUE(notes.header_heights.empty());
}

TEST_F(AcceptTest, BlockAlreadyInAFileIsRecordedAtItsPosition)
{
    const auto block{Mine(Genesis(), 1)};
    FlatFilePos pos;
    {
        MutexLockScope lock{cs_main};
        pos = chainman->m_blockman.WriteBlock(*block, 1);
        ASSERT_FALSE(pos.IsNull());
        BlockValidationState state;
        CBlockIndex* entry{nullptr};
        // Passing a position makes acceptance record where the block already lies instead of
        // writing it again. Reading it back through the entry then proves that the recorded
        // position is usable.
        ASSERT_TRUE(chainman->AcceptBlock(block, state, &entry, true, &pos, nullptr, true));
        EXPECT_EQ(entry->GetBlockPos(), pos);
    }
    CBlock read;
    ASSERT_TRUE(chainman->m_blockman.ReadBlock(read, *Entry(*block)));
    EXPECT_EQ(read.GetHash(), block->GetHash());
}

TEST_F(AcceptTest, UnrequestedBlocksFarAheadOfTheTipAreIgnored)
{
    // The limit is 288 blocks past the tip at height 0. Index 288 is height 289 and is ignored,
    // while index 287 is height 288, just inside. Ignoring a block still returns true, so only
    // new_block and the data flag tell the two apart.
    const auto blocks{MineChain(Genesis(), 0, 289)};
    BlockValidationState state;
    ASSERT_TRUE(AcceptHeaders(blocks, state)) << state.Describe();
    bool new_block{true};
    EXPECT_TRUE(Accept(blocks[288], state, false, &new_block));
    EXPECT_FALSE(new_block);
    EXPECT_FALSE(Entry(*blocks[288])->nStatus & BLOCK_HAVE_DATA);
    EXPECT_TRUE(Accept(blocks[287], state, false, &new_block)) << state.Describe();
    EXPECT_TRUE(new_block);
    EXPECT_TRUE(Entry(*blocks[287])->nStatus & BLOCK_HAVE_DATA);
    // Asked for, the far one is stored too.
    EXPECT_TRUE(Accept(blocks[288], state, true, &new_block));
    EXPECT_TRUE(new_block);
}

class AcceptWithMinimumWorkTest : public AcceptTest
{
protected:
    // The minimum work is handed to the manager when SetUp starts it, so it must be chosen in the
    // constructor. A regtest block counts for 2 units of work, so genesis and one block reach 4,
    // far below 2^40.
    AcceptWithMinimumWorkTest() : AcceptTest{arith_uint256{1} << 40} {}
};

TEST_F(AcceptWithMinimumWorkTest, UnrequestedBlockBelowTheMinimumWorkIsNotStored)
{
    const auto block{Mine(Genesis(), 1)};
    BlockValidationState state;
    bool new_block{true};
    EXPECT_TRUE(Accept(block, state, false, &new_block));
    EXPECT_FALSE(new_block);
    EXPECT_FALSE(Entry(*block)->nStatus & BLOCK_HAVE_DATA);
    EXPECT_TRUE(Accept(block, state, true, &new_block)) << state.Describe();
    EXPECT_TRUE(new_block);
    EXPECT_TRUE(Entry(*block)->nStatus & BLOCK_HAVE_DATA);
}

TEST_F(AcceptTest, FailedBlockMarksDescendantsAndTheBestHeaderMovesOff)
{
    const CBlock& genesis{Genesis()};
    const auto b1{Mine(genesis, 1)};
    const auto bad2{MineWithoutCoinbase(*b1)};
    // The failing branch reaches height 4 and the side branch height 3, both from b1. The best
    // header must therefore fall back to the side branch once bad2 fails.
    const auto above{MineChain(*bad2, 2, 2)};
    const auto side{MineChain(*b1, 1, 2, /*salt=*/5)};
    BlockValidationState state;
    ASSERT_TRUE(AcceptHeaders({b1, bad2, above[0], above[1]}, state)) << state.Describe();
    ASSERT_TRUE(AcceptHeaders(side, state)) << state.Describe();
    EXPECT_EQ(chainman->m_best_header, Entry(*above[1]));

    EXPECT_FALSE(Accept(bad2, state));
    EXPECT_EQ(state.GetRejectReason(), "bad-cb-missing");
    for (const auto& b : {bad2, above[0], above[1]}) EXPECT_TRUE(Failed(*b));
    for (const auto& b : {b1, side[0], side[1]}) EXPECT_FALSE(Failed(*b));
    EXPECT_EQ(chainman->m_best_header, Entry(*side[1]));
    // The entry recorded is the block that failed itself, although its marked descendant above[1]
    // has more work.
    EXPECT_EQ(chainman->m_most_work_invalid, Entry(*bad2));

    // An unrelated failure stays when the first one is reconsidered.
    {
        MutexLockScope lock{cs_main};
        BlockValidationState consensus;
        consensus.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-inputs-missingorspent");
        // Marks the entry from a hand-made state, since no body for this block was ever supplied.
        Chain().MarkBlockFailed(Entry(*side[1]), consensus);
        chainman->CheckBlockTree();
        EXPECT_EQ(chainman->m_best_header, Entry(*side[0]));
        // Starting from the middle of the branch clears both the ancestor bad2 and the descendant
        // above[1]. The block side[1] is neither, so it keeps its flag and becomes the most-work
        // invalid entry.
        Chain().ClearFailureFlagsAround(Entry(*above[0]));
        chainman->RecomputeBestHeader();
        chainman->CheckBlockTree();
    }
    for (const auto& b : {bad2, above[0], above[1]}) EXPECT_FALSE(Failed(*b));
    EXPECT_TRUE(Failed(*side[1]));
    EXPECT_EQ(chainman->m_best_header, Entry(*above[1]));
    EXPECT_EQ(chainman->m_most_work_invalid, Entry(*side[1]));
}

TEST_F(AcceptTest, LargeWorkInvalidChainWarningNeedsMoreThanSixBlocksOfWork)
{
    // Tip at genesis: an invalid block at height 7 has eight blocks of work, one more than six past the tip.
    for (const int height : {6, 7}) {
        // The salt keeps the two chains apart. At 2 units a block, the limit is 2 for the tip plus
        // 12 for six blocks, or 14. An invalid block at height 6 totals exactly 14 and raises
        // nothing; at height 7 it totals 16.
        const auto chain{MineChain(Genesis(), 0, height - 1, /*salt=*/static_cast<size_t>(height))};
        const auto bad{MineWithoutCoinbase(chain.empty() ? Genesis() : *chain.back())};
        BlockValidationState state;
        ASSERT_TRUE(AcceptHeaders(chain, state)) << state.Describe();
        EXPECT_FALSE(Accept(bad, state));
        EXPECT_EQ(notes.fork_warning, height == 7) << height;
    }
    MutexLockScope lock{cs_main};
    Chain().ClearFailureFlagsAround(chainman->m_most_work_invalid);
    // The warning is evaluated again after the flags are cleared. The block at height 6 is on
    // another chain and stays failed, but its work is too little to keep the warning up.
    Chain().CheckForkWarningConditions();
    EXPECT_FALSE(notes.fork_warning);
    // The cleared block has more work than the best header chosen while it was failed, so the best
    // header is recomputed before the tree is checked.
    chainman->RecomputeBestHeader();
    chainman->CheckBlockTree();
}

} // namespace
