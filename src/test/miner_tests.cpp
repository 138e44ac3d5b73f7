/*
 * Checks block template assembly, the time and target helpers, and the functions that complete a
 * template. Templates come from a test chain, at first with a coinbase only and later with a
 * mempool filled by the PoolTemplate fixture. Solve turns a template into a block that the chain
 * can connect, which tests the template against real validation. The time tests need no
 * chainstate: they use a bare EntryChain and a mocked clock. The template counters are globals
 * that a later assembly overwrites, so they are read right after the build they describe.
 */
#include <node/miner.h>

#include <chain.h>
#include <arith_uint256.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <pow.h>
#include <kernel/mempool_options.h>
#include <txmempool.h>
#include <util/translation.h>
#include <test/util/args_test_util.h>
#include <test/util/chainstate_harness.h>
#include <test/util/mining.h>
#include <util/sync.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The zero push matters at low heights, where the height alone makes a coinbase script of one
// byte.
node::AssemblerOptions CoinbaseOnly(bool extra_zero_push)
{
    node::AssemblerOptions options;
    options.take_pool_transactions = false;
    options.coinbase_extra_zero_push = extra_zero_push;
    return options;
}

// Passes no mempool, so the options should come from CoinbaseOnly or otherwise turn pool
// transactions off.
std::unique_ptr<node::CBlockTemplate> Assemble(test::TestChain& chain, const node::AssemblerOptions& options)
{
    return node::BlockAssembler{chain.State(), nullptr, options}.CreateNewBlock();
}

// Sets the merkle root and grinds the nonce, as a miner completes a template.
std::shared_ptr<CBlock> Solve(const CBlock& block, const Consensus::Params& params)
{
    // Works on a copy, so the template stays as assembled. The root must be set before grinding,
    // because the header hash covers it.
    auto solved{std::make_shared<CBlock>(block)};
    solved->hashMerkleRoot = ComputeBlockMerkleRoot(*solved);
    test::SolveHeader(*solved, params);
    return solved;
}

} // namespace

TEST(BlockAssembler, SolvedTemplatesConnectFromHeightOne)
{
    test::TestChain chain{"miner_low_heights"};
    // Each solved block is the parent of the next template. The range crosses the change in height
    // encoding: at 16 the script is one opcode and a zero byte, at 17 a length byte, the height
    // and a zero byte.
    for (int height = 1; height <= 20; ++height) {
        const auto block_template{Assemble(chain, CoinbaseOnly(true))};
        const CBlock& block{block_template->block};
        ASSERT_EQ(block.vtx.size(), 1u);
        // One opcode for the height up to 16, then a data push; one zero byte after it.
        EXPECT_EQ(block_template->coinbase.input_script.size(), height <= 16 ? 2u : 3u) << height;
        EXPECT_EQ(block_template->coinbase.total_reward,
                  BlockSubsidyAtHeight(height, chain.Params().GetConsensus()));
        // A lock time of height - 1 is already met at this height but not one block earlier, and
        // it takes effect only because the sequence below is not the final value.
        EXPECT_EQ(block_template->coinbase.tx_lock_time, static_cast<uint32_t>(height - 1));
        EXPECT_EQ(block_template->coinbase.input_sequence, 0xFFFFFFFEu);
        EXPECT_TRUE(block_template->tx_fees.empty());
        EXPECT_TRUE(block_template->chunk_feerates.empty());
        // The template leaves the root empty; Solve fills it in before the block is processed.
        EXPECT_TRUE(block.hashMerkleRoot.IsNull());
        ASSERT_TRUE(chain.Process(Solve(block, chain.Params().GetConsensus()))) << height;
        EXPECT_EQ(chain.Tip()->nHeight, height);
    }
}

TEST(BlockAssembler, WithoutTheZeroPushALowHeightCoinbaseIsTooShort)
{
    test::TestChain chain{"miner_short_coinbase"};
    try {
        Assemble(chain, CoinbaseOnly(false));
        FAIL() << "a one-byte coinbase script passed the validity test";
    } catch (const std::runtime_error& e) {
        // At height 1 the script is a single opcode, while consensus asks for at least two bytes.
        // Only the start of the message is compared, as more detail may follow.
        EXPECT_EQ(std::string{e.what()}.rfind("TestBlockValidity failed: bad-cb-length", 0), 0u) << e.what();
    }
    node::AssemblerOptions unchecked{CoinbaseOnly(false)};
    // Without the validity test the same short script comes back in the template, one byte long.
    unchecked.check_validity = false;
    EXPECT_EQ(Assemble(chain, unchecked)->coinbase.input_script.size(), 1u);
}

TEST(BlockAssembler, TemplateCarriesTheWitnessCommitmentAndCounters)
{
    test::TestChain chain{"miner_commitment"};
    node::AssemblerOptions options{CoinbaseOnly(true)};
    options.coinbase_payout_script = CScript() << OP_2;
    const auto block_template{Assemble(chain, options)};
    const CTransaction& coinbase{*block_template->block.vtx[0]};
    EXPECT_EQ(coinbase.vout[0].scriptPubKey, CScript() << OP_2);
    ASSERT_EQ(block_template->coinbase.required_outputs.size(), 1u);
    // The output is located by searching the coinbase for the commitment, so the test does not
    // depend on its position.
    EXPECT_EQ(block_template->coinbase.required_outputs[0], coinbase.vout[WitnessCommitmentIndex(block_template->block)]);
    ASSERT_TRUE(block_template->coinbase.witness_nonce);
    EXPECT_TRUE(block_template->coinbase.witness_nonce->IsNull());
    // The coinbase is not counted as a transaction, and its weight shows up only as the reserve.
    EXPECT_EQ(node::g_last_template_tx_count, 0u);
    EXPECT_EQ(node::g_last_template_weight, node::DEFAULT_BLOCK_RESERVED_WEIGHT);
}

TEST(BlockAssembler, ReservedWeightAndSigopsAreClamped)
{
    struct Case {
        std::optional<size_t> reserved;
        uint64_t max_weight;
        uint64_t expected_weight;
    };
    // The counters show the reserved weight of a coinbase-only template.
    const Case cases[]{
        {1000, 4'000'000, 2'000},
        {5'000'000, 4'000'000, 4'000'000},
        {std::nullopt, 4'000'000, 8'000},
        {std::nullopt, 1'000, 8'000},
    };
    test::TestChain chain{"miner_clamps"};
    for (const Case& c : cases) {
        node::AssemblerOptions options{CoinbaseOnly(true)};
        options.block_reserved_weight = c.reserved;
        options.max_block_weight = c.max_weight;
        // More than the 80,000 sigop cost a block may have, so each case also runs with an
        // oversized reserve; only the weight is compared.
        options.coinbase_sigops_reserve = 100'000;
        options.check_validity = false;
        Assemble(chain, options);
        EXPECT_EQ(node::g_last_template_weight, c.expected_weight);
    }
}

TEST(BlockAssembler, OptionsFromTheNodeAndTheRegtestVersionOverride)
{
    ArgsManager args;
    args.AddArg("-blockmaxweight=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::MINING);
    args.AddArg("-blockmintxfee=<amt>", "", ArgsManager::ANY_VALUE, OptionsCategory::MINING);
    args.AddArg("-printpriority", "", ArgsManager::ANY_VALUE, OptionsCategory::MINING);
    args.AddArg("-blockreservedweight=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::MINING);
    args.AddArg("-blockversion=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::MINING);
    ASSERT_EQ(ParseWords(args, {"-blockmaxweight=300000", "-blockmintxfee=0.00002", "-printpriority",
                                "-blockreservedweight=9000", "-blockversion=7"}),
              "");

    node::AssemblerOptions options;
    node::ApplyArgsManOptions(args, options);
    EXPECT_EQ(options.max_block_weight, 300'000u);
    // The option is in coins per thousand virtual bytes: 0.00002 coins are 2000 satoshis.
    EXPECT_EQ(options.min_chunk_feerate.FeePerThousand(), 2000);
    EXPECT_TRUE(options.log_selected_fees);
    EXPECT_EQ(options.block_reserved_weight, 9000u);
    // A producer's own reserved weight wins over the option.
    node::AssemblerOptions own;
    // Set before the arguments are applied, so the 9000 given on the command line must not replace
    // it.
    own.block_reserved_weight = 3000;
    node::ApplyArgsManOptions(args, own);
    EXPECT_EQ(own.block_reserved_weight, 3000u);

    test::TestChain chain{"miner_version"};
    options.take_pool_transactions = false;
    options.coinbase_extra_zero_push = true;
    EXPECT_EQ(Assemble(chain, options)->block.nVersion, 7);
}

namespace {

// A bare chain of entries, spaced one second apart, for the time functions.
struct EntryChain {
    explicit EntryChain(int count, uint32_t bits)
    {
        // Both vectors get their full size before any address is taken. The entries point into
        // them, so growing them later, or copying the struct, would leave pointers to the wrong
        // storage.
        hashes.resize(count);
        entries.resize(count);
        for (int i = 0; i < count; ++i) {
            hashes[i] = uint256{static_cast<uint8_t>(i + 1)};
            CBlockIndex& e{entries[i]};
            e.phashBlock = &hashes[i];
            e.nHeight = i;
            e.nTimestamp = 1'700'000'000 + i;
            e.nBits = bits;
            e.pprev = i ? &entries[i - 1] : nullptr;
            // Comes last in the loop, since the skip link is found from the height and the parent
            // set above.
            e.LinkSkip();
        }
    }
    const CBlockIndex* Tip() const { return &entries.back(); }

    std::vector<uint256> hashes;
    std::vector<CBlockIndex> entries;
};

std::unique_ptr<const CChainParams> RegtestWith(std::optional<int32_t> rtt)
{
    CChainParams::RegTestOptions options;
    options.asertHeight = 1;
    options.rttHeight = rtt;
    return CChainParams::ForRegtest(options);
}

// Holds the mocked clock for one scope. The destructor sets it back to 0, which means real time,
// even when an assertion leaves the test early, so later tests are not affected.
struct MockTime {
    explicit MockTime(int64_t seconds) { SetMockTimeSeconds(seconds); }
    ~MockTime() { SetMockTimeSeconds(0); }
};

} // namespace

TEST(BlockTime, RefreshRecomputesTheTargetUnderTheRttRule)
{
    const auto params{RegtestWith(1)};
    const Consensus::Params& consensus{params->GetConsensus()};
    const uint32_t limit_bits{ToArith(consensus.powLimit).ToCompact()};
    EntryChain chain{60, limit_bits};

    CBlockHeader header;
    header.hashPrevBlock = chain.Tip()->GetBlockHash();
    uint32_t soon_bits;
    {
        MockTime now{chain.Tip()->GetBlockTime() + 1};
        // The result is the change of the header's time in seconds. The header starts at time 0,
        // so the first change equals the whole new time.
        EXPECT_EQ(node::RefreshBlockTime(header, consensus, chain.Tip()), chain.Tip()->GetBlockTime() + 1);
        soon_bits = header.nBits;
        // Blocks far faster than the spacing: harder than the limit.
        EXPECT_NE(soon_bits, limit_bits);
        EXPECT_EQ(soon_bits, NextWorkRequired(chain.Tip(), &header, consensus));
    }
    {
        // A day later the candidate's own time eases the target again.
        MockTime later{chain.Tip()->GetBlockTime() + 86'400};
        // The header stood at the tip's time + 1 and moves to the tip's time + 86,400.
        EXPECT_EQ(node::RefreshBlockTime(header, consensus, chain.Tip()), 86'400 - 1);
        EXPECT_NE(header.nBits, soon_bits);
        EXPECT_EQ(header.nBits, NextWorkRequired(chain.Tip(), &header, consensus));
    }
    {
        // A header already ahead of the clock keeps its time.
        MockTime earlier{chain.Tip()->GetBlockTime() + 5};
        // The clock allows only the tip's time + 5, so the difference is 5 - 86,400 = -86,395; it
        // is returned but not applied.
        EXPECT_LT(node::RefreshBlockTime(header, consensus, chain.Tip()), 0);
        EXPECT_EQ(header.GetBlockTime(), chain.Tip()->GetBlockTime() + 86'400);
    }
}

TEST(BlockTime, WithoutTheRttRuleTheTargetStays)
{
    // Regtest allows minimum-difficulty blocks, which also read the time; the main network does not.
    const auto params{CChainParams::ForMain()};
    EntryChain chain{60, 0x207fffff};
    CBlockHeader header;
    // Deliberately unlike the chain's own bits, so that a recomputed target would show.
    header.nBits = 0x1d00ffff;
    MockTime later{chain.Tip()->GetBlockTime() + 86'400};
    node::RefreshBlockTime(header, params->GetConsensus(), chain.Tip());
    EXPECT_EQ(header.nBits, 0x1d00ffffu);
    EXPECT_EQ(header.GetBlockTime(), chain.Tip()->GetBlockTime() + 86'400);
}

TEST(BlockTime, EarliestTimeAndTheNextBlock)
{
    // Heights 0 to 143, so the next block has height 144.
    EntryChain chain{144, 0x207fffff};
    const CBlockIndex* tip{chain.Tip()};
    // Height 144 does not start a period of 144: the median time past + 1.
    EXPECT_EQ(node::EarliestBlockTime(tip, 1000), tip->MedianTimePast() + 1);
    // At a period start the tip's time - 600 is never later here; with a tip ahead of its median it is.
    chain.entries.back().nTimestamp = static_cast<uint32_t>(tip->MedianTimePast() + 5000);
    // 144 is a multiple of 144, so the limit tied to the tip counts as well. The median stays at
    // 1,700,000,138 and the tip is now at 1,700,005,138, which gives 1,700,004,538.
    EXPECT_EQ(node::EarliestBlockTime(tip, 144), tip->GetBlockTime() - 600);

    const auto params{CChainParams::ForRegtest({})};
    // Well after the tip, so the clock and not the median decides the new block's time.
    MockTime now{1'800'000'000};
    CBlockIndex next;
    node::NextBlockIndexFor(tip, params->GetConsensus(), next);
    EXPECT_EQ(next.nHeight, 144);
    EXPECT_EQ(next.pprev, tip);
    EXPECT_EQ(next.GetBlockTime(), 1'800'000'000);
    EXPECT_EQ(next.nBits, 0x207fffffu);
}

TEST(TemplateBlock, FinishAndRebuildTheCommitment)
{
    test::TestChain chain{"miner_finish"};
    CBlock block{Assemble(chain, CoinbaseOnly(true))->block};
    CMutableTransaction coinbase{*block.vtx[0]};
    // One satoshi less makes the replacement distinguishable from the template's coinbase, and
    // claiming less than the full reward is allowed.
    coinbase.vout[0].nValue -= 1;
    node::FinishTemplateBlock(block, MakeTransactionRef(coinbase), 0x20000004, 1'900'000'000, 42);
    EXPECT_EQ(block.vtx[0]->vout[0].nValue, coinbase.vout[0].nValue);
    EXPECT_EQ(block.nVersion, 0x20000004);
    EXPECT_EQ(block.nTime, 1'900'000'000u);
    EXPECT_EQ(block.nNonce, 42u);
    // The new coinbase changes the first leaf, so the root must be computed after the swap.
    EXPECT_EQ(block.hashMerkleRoot, ComputeBlockMerkleRoot(block));

    // A spend appended after the coinbase gets a fresh commitment that validation accepts.
    const auto funding{chain.Extend(101)};
    // A new template is needed because the chain has grown since the first one was made.
    CBlock with_spend{Assemble(chain, CoinbaseOnly(true))->block};
    with_spend.vtx.push_back(MakeTransactionRef(test::TestChain::SpendCoinbase(*funding[0], 0)));
    node::RebuildWitnessCommitment(with_spend, chain.Manager());
    EXPECT_EQ(with_spend.hashMerkleRoot, ComputeBlockMerkleRoot(with_spend));
    BlockValidationState state;
    {
        MutexLockScope lock{cs_main};
        EXPECT_TRUE(TestBlockValidity(state, chain.State(), with_spend, false, true)) << state.Describe();
    }
    // Without a commitment output only the merkle root follows the transactions.
    CBlock bare{with_spend};
    CMutableTransaction plain_coinbase{*bare.vtx[0]};
    // Keeps only the payout output and so drops the commitment; the witness nonce that belongs to
    // it is cleared as well.
    plain_coinbase.vout.resize(1);
    plain_coinbase.vin[0].scriptWitness.stack.clear();
    bare.vtx[0] = MakeTransactionRef(plain_coinbase);
    node::RebuildWitnessCommitment(bare, chain.Manager());
    EXPECT_EQ(WitnessCommitmentIndex(bare), -1);
    EXPECT_EQ(bare.vtx[0]->vout.size(), 1u);
    EXPECT_EQ(bare.hashMerkleRoot, ComputeBlockMerkleRoot(bare));

    CBlock empty;
    // With no coinbase to look at, the call throws instead of returning a block without one.
    EXPECT_THROW(node::RebuildWitnessCommitment(empty, chain.Manager()), std::out_of_range);
}

TEST(TemplateBlock, ValidityTestRefusesABlockOffTheTip)
{
    test::TestChain chain{"miner_stale"};
    const CBlock block{Assemble(chain, CoinbaseOnly(true))->block};
    // Moves the tip, so the block's parent is now one behind it.
    chain.Extend(1);
    BlockValidationState state;
    MutexLockScope lock{cs_main};
    EXPECT_FALSE(TestBlockValidity(state, chain.State(), block, false, false));
    EXPECT_EQ(state.GetRejectReason(), "inconclusive-not-best-prevblk");
}

namespace {

//! Blocks before a coinbase may be spent.
constexpr int MATURITY{100};

// A regtest chain with mature coinbases and a pool filled directly through
// its change sets, as acceptance would leave it.
class PoolTemplate : public ::testing::Test
{
protected:
    PoolTemplate() : m_chain{"miner_pool"}
    {
        // Builds 110 blocks, so a template has height 111. The coinbase at index i has height i +
        // 1 and is spendable up to index 10.
        m_coinbases = m_chain.Extend(MATURITY + 10);
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    }

    //! A transaction spending output 0 of mature coinbase i (or of parent) into outputs of equal value.
    CTransactionRef Spend(size_t i, CAmount fee, const CTransactionRef& parent = nullptr, int outputs = 1,
                          uint32_t lock_time = 0)
    {
        CMutableTransaction tx;
        tx.version = 2;
        tx.nLockTime = lock_time;
        const CTransaction& from{parent ? *parent : *m_coinbases.at(i)->vtx[0]};
        // A sequence one below final keeps lock_time in force; with the final value the
        // transaction would count as final whatever its lock time.
        tx.vin.emplace_back(COutPoint{from.GetHash(), 0}, CScript(), CTxIn::SEQUENCE_FINAL - 1);
        for (int n = 0; n < outputs; ++n) {
            // The division drops any remainder, which then adds to the real fee. With one output
            // the fee is exactly the one asked for.
            tx.vout.emplace_back((from.vout[0].nValue - fee) / outputs, CScript() << OP_TRUE);
        }
        return MakeTransactionRef(std::move(tx));
    }

    // Puts a transaction into the pool without the acceptance checks. The fee is recorded as
    // given, so it has to equal the one passed to Spend, and a parent is added before its child.
    // The returned reference lives only as long as the entry stays in the pool.
    const CTxMemPoolEntry& Add(const CTransactionRef& tx, CAmount fee, int64_t sigops = 0)
    {
        MutexLockScope lock{m_pool->cs};
        auto changeset{m_pool->OpenChangeSet()};
        // The entry is staged first, then linked to its relatives, and the cluster limits are
        // looked at before the commit makes it part of the pool.
        changeset->StageEntry(tx, fee, 1000, 1, m_pool->GetSequence(), false, sigops, LockPoints{});
        changeset->LinkStagedEntries();
        EXPECT_TRUE(changeset->WithinClusterLimits());
        changeset->Commit();
        return *m_pool->GetEntry(tx->GetHash());
    }

    std::unique_ptr<node::CBlockTemplate> Build(node::AssemblerOptions options)
    {
        // Set for every caller, so the options of a single test need not mention it.
        options.coinbase_extra_zero_push = true;
        return node::BlockAssembler{m_chain.State(), m_pool.get(), options}.CreateNewBlock();
    }
    std::unique_ptr<node::CBlockTemplate> Build()
    {
        const node::AssemblerOptions defaults;
        return Build(defaults);
    }

    static std::vector<Txid> Txids(const CBlock& block)
    {
        std::vector<Txid> ids;
        // Starts at 1 to leave out the coinbase, whose txid the tests do not predict.
        for (size_t i = 1; i < block.vtx.size(); ++i) ids.push_back(block.vtx[i]->GetHash());
        return ids;
    }

    test::TestChain m_chain;
    std::vector<std::shared_ptr<CBlock>> m_coinbases;
    std::unique_ptr<CTxMemPool> m_pool;
};

} // namespace

TEST_F(PoolTemplate, ChunksInMiningOrderWithFeesAndTheSolvedBlockConnects)
{
    const auto cheap{Spend(0, 1000)};
    const auto rich{Spend(1, 9000)};
    // A low-fee parent lifted by its child: one chunk, parent first.
    const auto parent{Spend(2, 200)};
    // The index is ignored when a parent is given: this spends the parent's output, not coinbase
    // 0.
    const auto child{Spend(0, 20000, parent)};
    for (const auto& [tx, fee] : {std::pair{cheap, 1000}, {rich, 9000}, {parent, 200}, {child, 20000}}) Add(tx, fee);

    const auto block_template{Build()};
    const CBlock& block{block_template->block};
    // The transactions have about the same size, so the pair pays 20,200 for two, or 10,100 each.
    // That beats 9000 for rich and 1000 for cheap, although the parent alone pays just 200.
    EXPECT_EQ(Txids(block), (std::vector<Txid>{parent->GetHash(), child->GetHash(), rich->GetHash(), cheap->GetHash()}));
    EXPECT_EQ(block_template->tx_fees, (std::vector<CAmount>{200, 20000, 9000, 1000}));
    ASSERT_EQ(block_template->chunk_feerates.size(), 3u);
    EXPECT_EQ(block_template->chunk_feerates[0].fee, 20200);
    for (size_t i = 1; i < block_template->chunk_feerates.size(); ++i) {
        // >> asks for a strictly higher fee rate, so equal neighbours pass and only a rising rate
        // fails.
        EXPECT_FALSE(block_template->chunk_feerates[i] >> block_template->chunk_feerates[i - 1]);
    }
    const int height{MATURITY + 11};
    // The fees add up to 200 + 20,000 + 9000 + 1000 = 30,200.
    EXPECT_EQ(block_template->coinbase.total_reward,
              BlockSubsidyAtHeight(height, m_chain.Params().GetConsensus()) + 30200);
    EXPECT_EQ(block.vtx[0]->vout[0].nValue, block_template->coinbase.total_reward);
    EXPECT_EQ(block_template->coinbase.required_outputs.size(), 1u);
    EXPECT_EQ(node::g_last_template_tx_count, 4u);

    // Connecting the block confirms that the claimed reward agrees with the fees validation
    // computes itself.
    ASSERT_TRUE(m_chain.Process(Solve(block, m_chain.Params().GetConsensus())));
    EXPECT_EQ(m_chain.Tip()->nHeight, height);
}

TEST_F(PoolTemplate, WeightSigopsAndFeeFloorDecideWholeChunks)
{
    const auto a{Spend(0, 5000)};
    const auto b{Spend(1, 1000)};
    const auto c{Spend(2, 999)};
    // Few enough sigops that they leave a's adjusted weight alone.
    const CTxMemPoolEntry& entry_a{Add(a, 5000, 10)};
    const CTxMemPoolEntry& entry_b{Add(b, 1000)};
    Add(c, 999);
    const auto w{static_cast<uint64_t>(entry_a.GetAdjustedWeight())};
    // Equal weights let the cases below count room in multiples of w, and make the order depend on
    // the fee alone.
    ASSERT_EQ(static_cast<uint64_t>(entry_b.GetAdjustedWeight()), w);

    struct Case {
        const char* name;
        uint64_t max_weight;
        uint64_t sigops_reserve;
        std::vector<Txid> expected;
    };
    // With a reserve of 79,990 the 10 sigops of a reach 80,000 exactly and a is passed over, yet b
    // and c still get in; a reserve of 79,989 leaves room for all three.
    const std::vector<Case> cases{
        // Reaching the limit exactly is refused; one unit less fits.
        {"weight exactly at the limit", 2000 + w, 400, {}},
        {"room for one", 2000 + w + 1, 400, {a->GetHash()}},
        {"room for two", 2000 + 2 * w + 1, 400, {a->GetHash(), b->GetHash()}},
        {"sigops exactly at the limit", 4'000'000, 80'000 - 10, {b->GetHash(), c->GetHash()}},
        {"sigops below the limit", 4'000'000, 80'000 - 11, {a->GetHash(), b->GetHash(), c->GetHash()}},
    };
    for (const Case& t : cases) {
        node::AssemblerOptions options;
        options.block_reserved_weight = 2000;
        options.max_block_weight = t.max_weight;
        options.coinbase_sigops_reserve = t.sigops_reserve;
        // These limits are artificial, so only the selection is examined and the validity test is
        // left out.
        options.check_validity = false;
        EXPECT_EQ(Txids(Build(options)->block), t.expected) << t.name;
    }

    // A floor equal to b's rate takes b; c, a fraction below, ends the walk.
    node::AssemblerOptions floor;
    // Built from b's own fee and size, so b meets it exactly, while c pays 999 for the same size.
    floor.min_chunk_feerate = FeeRate{1000, entry_b.GetTxSize()};
    EXPECT_EQ(Txids(Build(floor)->block), (std::vector<Txid>{a->GetHash(), b->GetHash()}));
}

TEST_F(PoolTemplate, NonFinalChunkIsSkippedWithTheRestOfItsCluster)
{
    // Locked until a height far above the template's.
    const auto locked{Spend(0, 9000, nullptr, 1, 5000)};
    // Pays less than its parent and so forms a later chunk of the same cluster. It is final by
    // itself but needs the parent in the block, so it must be left out too.
    const auto locked_child{Spend(0, 100, locked)};
    const auto free{Spend(1, 1000)};
    Add(locked, 9000);
    Add(locked_child, 100);
    Add(free, 1000);
    const auto block_template{Build()};
    // The locked transaction pays most and is considered first, so the build has to go on to other
    // clusters after skipping it.
    EXPECT_EQ(Txids(block_template->block), (std::vector<Txid>{free->GetHash()}));
    // The list has an entry for the one chosen transaction and none for the coinbase or for
    // skipped ones.
    EXPECT_EQ(block_template->tx_sigop_costs.size(), 1u);
}
