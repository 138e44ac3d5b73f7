#include <rpc/blockchain.h>

#include <chain.h>
#include <core_io.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <serialize.h>
#include <test/util/rpc_blockchain_fixture.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

using test::ExpectError;
using test::RpcBlockchain;

namespace {

std::vector<std::string> KeysOf(const UniValue& obj) { return obj.member_names(); }

int64_t Stat(const UniValue& stats, const char* key) { return stats.at_key(key).AsInteger<int64_t>(); }

} // namespace

TEST(WeightedFeeratePercentiles, FillsEachSlotWhereTheCumulativeWeightReachesIt)
{
    std::array<CAmount, NUM_GETBLOCKSTATS_PERCENTILES> result{};
    std::vector<std::pair<CAmount, int64_t>> scores{{3, 200}, {1, 100}, {2, 100}};
    WeightedFeeratePercentiles(result, scores, 400);
    EXPECT_EQ(result, (std::array<CAmount, 5>{1, 1, 2, 3, 3}));

    std::array<CAmount, NUM_GETBLOCKSTATS_PERCENTILES> untouched{};
    std::vector<std::pair<CAmount, int64_t>> none;
    WeightedFeeratePercentiles(untouched, none, 0);
    EXPECT_EQ(untouched, (std::array<CAmount, 5>{}));
}

TEST_F(RpcBlockchain, BlockStatsOfACoinbaseOnlyBlockAndOfTheGenesisBlock)
{
    const auto blocks{chain.Extend(1)};
    const UniValue stats{Call("getblockstats", "[1]")};
    EXPECT_EQ(Stat(stats, "txs"), 1);
    for (const char* zero : {"ins", "avgfee", "avgtxsize", "avgfeerate", "minfee", "minfeerate", "mintxsize",
                             "total_out", "totalfee"}) {
        EXPECT_EQ(Stat(stats, zero), 0) << zero;
    }
    EXPECT_EQ(stats.at_key("feerate_percentiles").serialize(), "[0,0,0,0,0]");
    const CTransaction& coinbase{*blocks[0]->vtx[0]};
    int64_t size_inc{0};
    for (const CTxOut& out : coinbase.vout) size_inc += static_cast<int64_t>(GetSerializeSize(out)) + 41;
    EXPECT_EQ(Stat(stats, "outs"), static_cast<int64_t>(coinbase.vout.size()));
    EXPECT_EQ(Stat(stats, "utxo_increase"), static_cast<int64_t>(coinbase.vout.size()));
    EXPECT_EQ(Stat(stats, "utxo_size_inc"), size_inc);
    EXPECT_EQ(Stat(stats, "subsidy"), 50 * COIN);
    EXPECT_EQ(stats.at_key("blockhash").get_str(), blocks[0]->GetHash().ToHexString());

    const UniValue genesis{Call("getblockstats", "[0]")};
    EXPECT_GT(Stat(genesis, "utxo_increase"), 0);
    EXPECT_EQ(Stat(genesis, "utxo_increase_actual"), 0);
    EXPECT_EQ(Stat(genesis, "utxo_size_inc_actual"), 0);
}

TEST_F(RpcBlockchain, BlockStatsMeasureFeesSizesAndSpentOutputs)
{
    const auto blocks{chain.Extend(101)};
    const CMutableTransaction spend{test::TestChain::SpendCoinbase(*blocks[0], 1000)};
    ASSERT_TRUE(chain.Process(chain.Mine(nullptr, {spend}, 1000)));
    const CTransaction tx{spend};
    const int64_t weight{TransactionWeight(tx)};
    const int64_t size{static_cast<int64_t>(GetSerializeSize(TX_WITH_WITNESS(tx)))};

    const UniValue stats{Call("getblockstats", "[102]")};
    EXPECT_EQ(Stat(stats, "ins"), 1);
    EXPECT_EQ(Stat(stats, "totalfee"), 1000);
    for (const char* fee : {"minfee", "maxfee", "medianfee", "avgfee"}) EXPECT_EQ(Stat(stats, fee), 1000) << fee;
    for (const char* rate : {"minfeerate", "maxfeerate", "avgfeerate"}) {
        EXPECT_EQ(Stat(stats, rate), 1000 * 4 / weight) << rate;
    }
    EXPECT_EQ(Stat(stats, "total_weight"), weight);
    EXPECT_EQ(Stat(stats, "total_size"), size);
    EXPECT_EQ(Stat(stats, "mediantxsize"), size);
    EXPECT_EQ(Stat(stats, "total_out"), 50 * COIN - 1000);
    EXPECT_EQ(Stat(stats, "utxo_increase"), Stat(stats, "outs") - 1);
}

TEST_F(RpcBlockchain, BlockStatsSelectionComesInByteOrderAndRefusesUnknownNames)
{
    chain.Extend(2);
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {R"(["txs","height","avgfee"])", {"avgfee", "height", "txs"}},
        {R"(["utxo_size_inc","utxo_increase_actual","utxo_size_inc"])", {"utxo_increase_actual", "utxo_size_inc"}},
    };
    for (const auto& [selection, keys] : cases) {
        SCOPED_TRACE(selection);
        EXPECT_EQ(KeysOf(Call("getblockstats", "[2, " + selection + "]")), keys);
    }
    EXPECT_EQ(Call("getblockstats", "[2, []]").element_count(), Call("getblockstats", "[2]").element_count());
    ExpectError(ErrorOf("getblockstats", R"([2, ["height", "zz", "aa"]])"), RPC_INVALID_PARAMETER,
                "Invalid selected statistic 'aa'");
    ExpectError(ErrorOf("getblockstats", "[9]"), RPC_INVALID_PARAMETER, "Target block height 9 after current tip 2");
}
