/*
 * Checks the statistics and set hash that ComputeUTXOStats derives from a set of coins. Most tests
 * build coins by hand and pass them through a list cursor, so the delivery order and amounts are
 * under their control, and the expected hash is built separately or taken from another walk. The
 * last two tests use the overload that finds its block through the view's cursor, once with a
 * flushed chain and once with a cursor that names no block.
 */
#include <kernel/coinstats.h>

#include <coins.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/chainstate_harness.h>
#include <test/util/coins_test_util.h>
#include <util/sync.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

using kernel::CCoinsStats;
using kernel::CoinStatsHashType;
using kernel::ComputeUTXOStats;

namespace {

using Entry = std::pair<COutPoint, Coin>;

// Only the first byte varies, so different values of b give different transaction ids and equal
// ones put outputs in the same transaction.
Txid TxidOf(uint8_t b)
{
    uint256 h;
    h.data()[0] = b;
    return Txid::FromUint256(h);
}

// OP_TRUE takes one byte, so script_size is the exact script length in bytes.
Entry MakeEntry(uint8_t tx, uint32_t n, CAmount value, size_t script_size = 1, uint32_t height = 5, bool coinbase = false)
{
    CScript script;
    for (size_t i = 0; i < script_size; ++i) script << OP_TRUE;
    return {COutPoint{TxidOf(tx), n}, Coin{CTxOut{value, script}, height, coinbase}};
}

// The coins come from the cursor alone; the view stays empty. Passing nullptr as hash_obj walks
// without hashing. The height 7 is set beforehand so that a caller can check that the walk keeps
// it.
template <typename T>
CCoinsStats Walk(std::vector<Entry> entries, T hash_obj, const std::function<void()>& interrupt = {})
{
    CCoinsView empty_view;
    CCoinsStats stats{7, uint256{}};
    EXPECT_TRUE(ComputeUTXOStats(&empty_view, stats, std::move(hash_obj), interrupt,
                                 std::make_unique<ListCoinsCursor>(entries)));
    return stats;
}

// Takes the accumulator by value: finalising works on the copy, and the caller can go on inserting
// and removing coins afterwards.
uint256 DigestOf(MuHash3072 m)
{
    uint256 d;
    m.FinalDigest(std::span<unsigned char, 32>{d.data(), 32});
    return d;
}

} // namespace

TEST(CoinStats, EmptySetHasZeroCountsAndTheHashesOfNothing)
{
    const CCoinsStats serialized{Walk({}, HashWriter{})};
    EXPECT_EQ(serialized.output_count, 0u);
    EXPECT_EQ(serialized.transaction_count, 0u);
    ASSERT_TRUE(serialized.total_amount.has_value());
    EXPECT_EQ(*serialized.total_amount, 0);
    EXPECT_EQ(serialized.utxo_hash, HashWriter{}.GetHash());
    EXPECT_EQ(Walk({}, MuHash3072{}).utxo_hash, DigestOf(MuHash3072{}));
    EXPECT_EQ(Walk({}, nullptr).utxo_hash, uint256{});
}

TEST(CoinStats, OutputsOfOneTransactionFormOneGroupHashedInIndexOrder)
{
    // The cursor delivers 5, 0, 2; the hash must see 0, 2, 5.
    const std::vector<Entry> shuffled{MakeEntry(1, 5, 30), MakeEntry(1, 0, 10), MakeEntry(1, 2, 20, 300),
                                      MakeEntry(2, 0, 40, 1, 9, true)};
    const CCoinsStats stats{Walk(shuffled, HashWriter{})};
    EXPECT_EQ(stats.transaction_count, 2u);
    EXPECT_EQ(stats.output_count, 4u);
    EXPECT_EQ(stats.coins_count, 4u);
    EXPECT_EQ(*stats.total_amount, 100);
    // Each output counts 50 plus its script length, so the 300-byte script gives 350 and the
    // one-byte scripts 51.
    EXPECT_EQ(stats.bogo_size, 51u + 51u + 350u + 51u);
    EXPECT_EQ(stats.height, 7);

    HashWriter expected;
    for (const Entry* e : {&shuffled[1], &shuffled[2], &shuffled[0], &shuffled[3]}) {
        // Height and coinbase flag share one number: 5 without the flag gives 10, 9 with it gives
        // 19. The cast fixes its width at four bytes in the hashed data.
        expected << e->first << static_cast<uint32_t>(e->second.nHeight * 2 + e->second.fCoinBase) << e->second.out;
    }
    EXPECT_EQ(stats.utxo_hash, expected.GetHash());
}

TEST(CoinStats, EntrySerialisationUsesTheThreeByteLengthForALongScript)
{
    // Amount, then the length 300 as 253 0x2C 0x01, then the script.
    const Entry e{MakeEntry(1, 0, 1, 300)};
    DataStream s;
    s << e.second.out;
    ASSERT_EQ(s.size(), 8u + 3u + 300u);
    EXPECT_EQ(std::to_integer<int>(s[8]), 253);
    // The two length bytes are little-endian: 300 is 0x012C, so 0x2C comes first.
    EXPECT_EQ(std::to_integer<int>(s[9]), 0x2C);
    EXPECT_EQ(std::to_integer<int>(s[10]), 0x01);
    EXPECT_EQ(kernel::UtxoBogoSize(e.second.out.scriptPubKey), 350u);
}

TEST(CoinStats, AmountOverflowEmptiesTheTotalButKeepsTheOtherStatistics)
{
    // This is 2^62, so two such coins sum to 2^63, one more than CAmount can hold. The third coin,
    // of value 1, shows that the total stays empty after the overflow instead of starting again.
    const CAmount big{std::numeric_limits<CAmount>::max() / 2 + 1};
    const CCoinsStats stats{Walk({MakeEntry(1, 0, big), MakeEntry(2, 0, big), MakeEntry(3, 0, 1)}, nullptr)};
    EXPECT_FALSE(stats.total_amount.has_value());
    EXPECT_EQ(stats.output_count, 3u);
    EXPECT_EQ(stats.transaction_count, 3u);
}

TEST(CoinStats, MuHashDependsOnlyOnTheSet)
{
    const std::vector<Entry> a{MakeEntry(1, 0, 10), MakeEntry(2, 1, 20), MakeEntry(3, 4, 30, 2, 8, true)};
    // The same three coins, rotated to another order.
    const std::vector<Entry> b{a[2], a[0], a[1]};
    EXPECT_EQ(Walk(a, MuHash3072{}).utxo_hash, Walk(b, MuHash3072{}).utxo_hash);
    EXPECT_NE(Walk(a, MuHash3072{}).utxo_hash, Walk({a[0], a[1]}, MuHash3072{}).utxo_hash);

    // Inserting and removing one coin leaves the digest as it was.
    MuHash3072 m;
    kernel::MuHashInsertCoin(m, a[0].first, a[0].second);
    const uint256 before{DigestOf(m)};
    kernel::MuHashInsertCoin(m, a[1].first, a[1].second);
    kernel::MuHashRemoveCoin(m, a[1].first, a[1].second);
    EXPECT_EQ(DigestOf(m), before);
}

TEST(CoinStats, InterruptionEndsTheWalkWithTheCallbacksException)
{
    CCoinsView empty_view;
    CCoinsStats stats;
    int calls{0};
    const auto interrupt{[&] {
        // Throwing on the second call, not the first, shows that the walk goes on after a callback
        // that returns normally.
        if (++calls == 2) throw StopHashingException{};
    }};
    const std::vector<Entry> entries{MakeEntry(1, 0, 1), MakeEntry(2, 0, 1)};
    EXPECT_THROW(ComputeUTXOStats(&empty_view, stats, MuHash3072{}, interrupt, std::make_unique<ListCoinsCursor>(entries)),
                 StopHashingException);
    EXPECT_EQ(calls, 2);
}

TEST(CoinStats, ChainStatisticsDescribeTheBestBlockOfTheDatabase)
{
    test::TestChain chain{"coinstats"};
    chain.Extend(3);
    // The statistics are read from the coins database, so coins still held in the cache must be
    // written there first.
    chain.State().ForceFlushStateToDisk(false);
    const auto stats{ComputeUTXOStats(CoinStatsHashType::MuHash, &chain.State().CoinsDB(), chain.Manager().m_blockman)};
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->height, 3);
    EXPECT_EQ(stats->block_hash, chain.Tip()->GetBlockHash());
    // One coinbase output per block above genesis, whose output is never a coin.
    EXPECT_EQ(stats->output_count, 3u);
    EXPECT_EQ(stats->transaction_count, 3u);
}

TEST(CoinStats, ADatabaseWithoutABestBlockGivesNoStatistics)
{
    // No coins written yet, or a write stopped half-way: the cursor names no block.
    class NoBestBlockView : public CCoinsView
    {
    public:
        std::unique_ptr<CCoinsViewCursor> Cursor() const override { return std::make_unique<ListCoinsCursor>(m_entries); }

    private:
        // One coin is present, so the missing result cannot be put down to an empty set.
        std::vector<Entry> m_entries{MakeEntry(1, 0, 1)};
    };
    test::TestChain chain{"coinstats-nobest"};
    NoBestBlockView view;
    for (const CoinStatsHashType type : {CoinStatsHashType::SerializedHash, CoinStatsHashType::MuHash,
                                         CoinStatsHashType::None}) {
        EXPECT_FALSE(ComputeUTXOStats(type, &view, chain.Manager().m_blockman));
    }
}
