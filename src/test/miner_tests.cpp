#include <node/miner.h>

#include <chain.h>
#include <arith_uint256.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <pow.h>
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

node::AssemblerOptions CoinbaseOnly(bool extra_zero_push)
{
    node::AssemblerOptions options;
    options.take_pool_transactions = false;
    options.coinbase_extra_zero_push = extra_zero_push;
    return options;
}

std::unique_ptr<node::CBlockTemplate> Assemble(test::TestChain& chain, const node::AssemblerOptions& options)
{
    return node::BlockAssembler{chain.State(), nullptr, options}.CreateNewBlock();
}

// Sets the merkle root and grinds the nonce, as a miner completes a template.
std::shared_ptr<CBlock> Solve(const CBlock& block, const Consensus::Params& params)
{
    auto solved{std::make_shared<CBlock>(block)};
    solved->hashMerkleRoot = ComputeBlockMerkleRoot(*solved);
    test::SolveHeader(*solved, params);
    return solved;
}

} // namespace

TEST(BlockAssembler, SolvedTemplatesConnectFromHeightOne)
{
    test::TestChain chain{"miner_low_heights"};
    for (int height = 1; height <= 20; ++height) {
        const auto block_template{Assemble(chain, CoinbaseOnly(true))};
        const CBlock& block{block_template->block};
        ASSERT_EQ(block.vtx.size(), 1u);
        // One opcode for the height up to 16, then a data push; one zero byte after it.
        EXPECT_EQ(block_template->coinbase.input_script.size(), height <= 16 ? 2u : 3u) << height;
        EXPECT_EQ(block_template->coinbase.total_reward,
                  BlockSubsidyAtHeight(height, chain.Params().GetConsensus()));
        EXPECT_EQ(block_template->coinbase.tx_lock_time, static_cast<uint32_t>(height - 1));
        EXPECT_EQ(block_template->coinbase.input_sequence, 0xFFFFFFFEu);
        EXPECT_TRUE(block_template->tx_fees.empty());
        EXPECT_TRUE(block_template->chunk_feerates.empty());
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
        EXPECT_EQ(std::string{e.what()}.rfind("TestBlockValidity failed: bad-cb-length", 0), 0u) << e.what();
    }
    node::AssemblerOptions unchecked{CoinbaseOnly(false)};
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
    EXPECT_EQ(block_template->coinbase.required_outputs[0], coinbase.vout[WitnessCommitmentIndex(block_template->block)]);
    ASSERT_TRUE(block_template->coinbase.witness_nonce);
    EXPECT_TRUE(block_template->coinbase.witness_nonce->IsNull());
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
    EXPECT_EQ(options.min_chunk_feerate.FeePerThousand(), 2000);
    EXPECT_TRUE(options.log_selected_fees);
    EXPECT_EQ(options.block_reserved_weight, 9000u);
    // A producer's own reserved weight wins over the option.
    node::AssemblerOptions own;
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
        EXPECT_EQ(node::RefreshBlockTime(header, consensus, chain.Tip()), chain.Tip()->GetBlockTime() + 1);
        soon_bits = header.nBits;
        // Blocks far faster than the spacing: harder than the limit.
        EXPECT_NE(soon_bits, limit_bits);
        EXPECT_EQ(soon_bits, NextWorkRequired(chain.Tip(), &header, consensus));
    }
    {
        // A day later the candidate's own time eases the target again.
        MockTime later{chain.Tip()->GetBlockTime() + 86'400};
        EXPECT_EQ(node::RefreshBlockTime(header, consensus, chain.Tip()), 86'400 - 1);
        EXPECT_NE(header.nBits, soon_bits);
        EXPECT_EQ(header.nBits, NextWorkRequired(chain.Tip(), &header, consensus));
    }
    {
        // A header already ahead of the clock keeps its time.
        MockTime earlier{chain.Tip()->GetBlockTime() + 5};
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
    header.nBits = 0x1d00ffff;
    MockTime later{chain.Tip()->GetBlockTime() + 86'400};
    node::RefreshBlockTime(header, params->GetConsensus(), chain.Tip());
    EXPECT_EQ(header.nBits, 0x1d00ffffu);
    EXPECT_EQ(header.GetBlockTime(), chain.Tip()->GetBlockTime() + 86'400);
}

TEST(BlockTime, EarliestTimeAndTheNextBlock)
{
    EntryChain chain{144, 0x207fffff};
    const CBlockIndex* tip{chain.Tip()};
    // Height 144 does not start a period of 144: the median time past + 1.
    EXPECT_EQ(node::EarliestBlockTime(tip, 1000), tip->MedianTimePast() + 1);
    // At a period start the tip's time - 600 is never later here; with a tip ahead of its median it is.
    chain.entries.back().nTimestamp = static_cast<uint32_t>(tip->MedianTimePast() + 5000);
    EXPECT_EQ(node::EarliestBlockTime(tip, 144), tip->GetBlockTime() - 600);

    const auto params{CChainParams::ForRegtest({})};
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
    coinbase.vout[0].nValue -= 1;
    node::FinishTemplateBlock(block, MakeTransactionRef(coinbase), 0x20000004, 1'900'000'000, 42);
    EXPECT_EQ(block.vtx[0]->vout[0].nValue, coinbase.vout[0].nValue);
    EXPECT_EQ(block.nVersion, 0x20000004);
    EXPECT_EQ(block.nTime, 1'900'000'000u);
    EXPECT_EQ(block.nNonce, 42u);
    EXPECT_EQ(block.hashMerkleRoot, ComputeBlockMerkleRoot(block));

    // A spend appended after the coinbase gets a fresh commitment that validation accepts.
    const auto funding{chain.Extend(101)};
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
    plain_coinbase.vout.resize(1);
    plain_coinbase.vin[0].scriptWitness.stack.clear();
    bare.vtx[0] = MakeTransactionRef(plain_coinbase);
    node::RebuildWitnessCommitment(bare, chain.Manager());
    EXPECT_EQ(WitnessCommitmentIndex(bare), -1);
    EXPECT_EQ(bare.vtx[0]->vout.size(), 1u);
    EXPECT_EQ(bare.hashMerkleRoot, ComputeBlockMerkleRoot(bare));

    CBlock empty;
    EXPECT_THROW(node::RebuildWitnessCommitment(empty, chain.Manager()), std::out_of_range);
}

TEST(TemplateBlock, ValidityTestRefusesABlockOffTheTip)
{
    test::TestChain chain{"miner_stale"};
    const CBlock block{Assemble(chain, CoinbaseOnly(true))->block};
    chain.Extend(1);
    BlockValidationState state;
    MutexLockScope lock{cs_main};
    EXPECT_FALSE(TestBlockValidity(state, chain.State(), block, false, false));
    EXPECT_EQ(state.GetRejectReason(), "inconclusive-not-best-prevblk");
}
