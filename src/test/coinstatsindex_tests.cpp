#include <index/coinstatsindex.h>

#include <chain.h>
#include <coins.h>
#include <kernel/coinstats.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <script/script.h>
#include <test/util/index_harness.h>
#include <test/util/rpc_call.h>
#include <univalue/univalue.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

class CoinStatsIndexTest : public ::testing::Test
{
protected:
    CoinStatsIndexTest() : h{"coinstats_" + TestName()} {}

    std::unique_ptr<CoinStatsIndex> MakeIndex() { return std::make_unique<CoinStatsIndex>(h.MakeChain(), 0); }

    //! The statistics of a full walk of the coins database at the tip.
    kernel::CCoinsStats Recount()
    {
        Chainstate& chainstate{h.chain->State()};
        {
            MutexLockScope lock{cs_main};
            chainstate.CoinsTip().Flush();
        }
        return *kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MuHash, &chainstate.CoinsDB(),
                                         h.chain->Manager().m_blockman);
    }

    //! The index's figures at the tip agree with a recount, and balance.
    void ExpectAgreesAtTip(const CoinStatsIndex& index)
    {
        const CBlockIndex* tip{h.chain->Tip()};
        SCOPED_TRACE(tip->nHeight);
        const std::optional<kernel::CCoinsStats> stats{index.StatsForBlock(*tip)};
        ASSERT_TRUE(stats);
        const kernel::CCoinsStats recount{Recount()};
        EXPECT_TRUE(stats->from_index);
        EXPECT_EQ(stats->utxo_hash, recount.utxo_hash);
        EXPECT_EQ(stats->output_count, recount.output_count);
        EXPECT_EQ(stats->bogo_size, recount.bogo_size);
        EXPECT_EQ(stats->total_amount, recount.total_amount);
        const arith_uint256 in{stats->total_prevout_spent_amount + static_cast<uint64_t>(stats->total_subsidy)};
        const arith_uint256 out{stats->total_new_outputs_ex_coinbase_amount + stats->total_coinbase_amount +
                                static_cast<uint64_t>(stats->total_unspendables_genesis_block +
                                                      stats->total_unspendables_bip30 +
                                                      stats->total_unspendables_scripts +
                                                      stats->total_unspendables_unclaimed_rewards)};
        EXPECT_EQ(in, out);
        recorded[tip->GetBlockHash()] = *stats;
    }

    std::map<uint256, kernel::CCoinsStats> recorded;
    test::IndexHarness h;
};

TEST_F(CoinStatsIndexTest, AgreesWithAFullRecountAtEveryHeightAcrossAReorganisation)
{
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    const std::optional<kernel::CCoinsStats> genesis{index->StatsForBlock(*h.At(0))};
    ASSERT_TRUE(genesis);
    EXPECT_EQ(genesis->total_subsidy, genesis->total_unspendables_genesis_block);
    EXPECT_EQ(genesis->output_count, 0u);
    EXPECT_EQ(genesis->utxo_hash, Recount().utxo_hash);

    std::vector<std::shared_ptr<CBlock>> blocks;
    for (int i{0}; i < 101; ++i) {
        blocks.push_back(h.chain->Extend(1).front());
        ASSERT_TRUE(h.Follow(*index));
        if (i % 25 == 0) ExpectAgreesAtTip(*index);
    }
    ExpectAgreesAtTip(*index);

    // A spend whose fee the coinbase leaves unclaimed, and an OP_RETURN output of value 5.
    CMutableTransaction spend{test::TestChain::SpendCoinbase(*blocks[0], 1000)};
    spend.vout[0].nValue -= 5;
    spend.vout.emplace_back(5, CScript() << OP_RETURN);
    const auto with_spend{h.chain->Mine(nullptr, {spend}, 0)};
    ASSERT_TRUE(h.chain->Process(with_spend));
    ASSERT_TRUE(h.Follow(*index));
    ExpectAgreesAtTip(*index);
    const kernel::CCoinsStats& before{recorded.at(h.chain->Tip()->pprev->GetBlockHash())};
    const kernel::CCoinsStats& after{recorded.at(with_spend->GetHash())};
    EXPECT_EQ(after.total_unspendables_scripts - before.total_unspendables_scripts, 5);
    EXPECT_EQ(after.total_unspendables_unclaimed_rewards - before.total_unspendables_unclaimed_rewards, 1000);

    const auto spent_again{h.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[1], 0)}, 0)};
    ASSERT_TRUE(h.chain->Process(spent_again));
    ASSERT_TRUE(h.Follow(*index));
    ExpectAgreesAtTip(*index);

    // A longer branch from below the spends replaces both blocks.
    const uint256 stale_tip{h.chain->Tip()->GetBlockHash()};
    // The first block spends block 1's output again, by another transaction.
    const auto branch{h.Branch(h.At(100), 4, 7, {test::TestChain::SpendCoinbase(*blocks[0], 0)})};
    ASSERT_EQ(h.chain->Tip()->GetBlockHash(), branch.back()->GetHash());
    ASSERT_TRUE(h.Follow(*index));
    ExpectAgreesAtTip(*index);

    // The removed blocks keep their records, found under their hash.
    for (const uint256& hash : {with_spend->GetHash(), stale_tip}) {
        const std::optional<kernel::CCoinsStats> stale{index->StatsForBlock(*h.chain->Lookup(hash))};
        ASSERT_TRUE(stale);
        EXPECT_EQ(stale->utxo_hash, recorded.at(hash).utxo_hash);
    }

    // A second index built by the sync thread agrees at every height of the active chain.
    std::map<int, kernel::CCoinsStats> by_events;
    for (int height{0}; height <= h.chain->Tip()->nHeight; ++height) by_events[height] = *index->StatsForBlock(*h.At(height));
    index.reset();
    index = std::make_unique<CoinStatsIndex>(h.MakeChain(), 0, false, /*wipe=*/true);
    ASSERT_TRUE(h.StartAndSync(*index));
    for (const auto& [height, stats] : by_events) {
        const std::optional<kernel::CCoinsStats> again{index->StatsForBlock(*h.At(height))};
        ASSERT_TRUE(again) << height;
        EXPECT_EQ(again->utxo_hash, stats.utxo_hash) << height;
        EXPECT_EQ(again->total_unspendables_unclaimed_rewards, stats.total_unspendables_unclaimed_rewards) << height;
    }
}

TEST_F(CoinStatsIndexTest, RestartResumesFromTheCommittedSetHash)
{
    h.chain->Extend(5);
    {
        auto index{MakeIndex()};
        ASSERT_TRUE(h.StartAndSync(*index));
    }
    h.chain->Extend(3);
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    ExpectAgreesAtTip(*index);
}

TEST_F(CoinStatsIndexTest, CorruptedSetHashRecordFailsInitialization)
{
    h.chain->Extend(3);
    {
        auto index{MakeIndex()};
        ASSERT_TRUE(h.StartAndSync(*index));
    }
    {
        IndexDatabase db{h.IndexesDir() / "coinstatsindex" / "db", 1 << 20, false, false};
        db.WriteValue(uint8_t{'M'}, uint8_t{1}); // far too short for the set hash
    }
    const uint256 tip_before{h.chain->Tip()->GetBlockHash()};
    auto index{MakeIndex()};
    EXPECT_FALSE(index->InitializeIndex());
    EXPECT_EQ(h.Messages(), (std::vector<std::string>{"Cannot read current coinstatsindex state; index may be corrupted"}));
    // The chain state is not touched; a wiped index rebuilds.
    EXPECT_EQ(h.chain->Tip()->GetBlockHash(), tip_before);
    index.reset();
    index = std::make_unique<CoinStatsIndex>(h.MakeChain(), 0, false, /*wipe=*/true);
    ASSERT_TRUE(h.StartAndSync(*index));
    ExpectAgreesAtTip(*index);
}

// A locator ahead of the block index, as an older version left it after a
// crash: the stored set hash belongs to the lost block, not to the older
// block of the locator that is still known, so the index starts over.
TEST_F(CoinStatsIndexTest, LocatorAheadOfTheBlockIndexRebuildsTheIndex)
{
    const auto blocks{h.chain->Extend(10)};
    {
        auto index{MakeIndex()};
        ASSERT_TRUE(h.StartAndSync(*index));
    }
    {
        IndexDatabase db{h.IndexesDir() / "coinstatsindex" / "db", 1 << 20, false, false};
        CDBBatch batch{db};
        IndexDatabase::WriteLocatorRecord(batch, CBlockLocator{{uint256::ONE, blocks[5]->GetHash(), h.At(0)->GetBlockHash()}});
        db.WriteBatch(batch);
    }
    auto index{MakeIndex()};
    ASSERT_TRUE(h.StartAndSync(*index));
    ExpectAgreesAtTip(*index);
    EXPECT_EQ(h.Messages(), (std::vector<std::string>{"coinstatsindex: best block " + uint256::ONE.ToHexString() +
                                                      " is not in the block index and the index cannot resume from "
                                                      "an older block; rebuilding the index"}));
}

// An index still being built has no record of the tip: the answers that come
// from it say so, those counted from the coins do not wait for it.
TEST_F(CoinStatsIndexTest, TxOutSetInfoWhileTheIndexIsBuildingSaysSo)
{
    h.chain->Extend(5);
    struct Unset {
        ~Unset() { g_coin_stats_index.reset(); }
    } unset;
    g_coin_stats_index = MakeIndex();
    ASSERT_TRUE(g_coin_stats_index->InitializeIndex()); // never started: still syncing
    if (InWarmup()) EndWarmup();
    CRPCTable table;
    RegisterAllCoreRPCCommands(table);
    for (const std::string params : {R"(["muhash"])", R"(["none"])", R"(["muhash", 3])"}) {
        SCOPED_TRACE(params);
        const UniValue error{test::RpcErrorOf(table, h.node, "gettxoutsetinfo", params)};
        ASSERT_FALSE(error.is_null());
        EXPECT_EQ(error.at_key("code").AsInteger<int>(), -32603);
        EXPECT_EQ(error.at_key("message").get_str(),
                  "Unable to get data because coinstatsindex is still syncing. Current height: 0");
    }
    for (const std::string params : {R"([])", R"(["muhash", null, false])"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(test::CallRpc(table, h.node, "gettxoutsetinfo", params).at_key("height").AsInteger<int>(), 5);
    }
}

} // namespace
