/*
 * Builds small block trees on a test chain and checks which tip, failure marks and UTXO hash are
 * left after blocks are invalidated, reconsidered or made precious. ExtendFrom grows side branches
 * from a given index entry, while chain.Extend lengthens the active chain. Where invalidation cuts
 * into the active chain, the tests call ActivateBestChain before they compare the tip. The last
 * test feeds one node's blocks to a second node that already follows another branch and compares
 * hashes of their coins.
 */
#include <chain.h>
#include <consensus/validation.h>
#include <kernel/coinstats.h>
#include <primitives/block.h>
#include <test/util/chainstate_harness.h>
#include <util/sync.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using BlockRef = std::shared_ptr<CBlock>;

/** n blocks in a row on prev, processed one by one. */
std::vector<BlockRef> ExtendFrom(test::TestChain& chain, const CBlockIndex* prev, int n, uint32_t salt)
{
    std::vector<BlockRef> blocks;
    for (int i = 0; i < n; ++i) {
        // Each block is mined on the one processed before it, so prev moves on only after Process
        // has given the new block an index entry. The salt keeps a branch apart from blocks with
        // the same parent and otherwise equal contents, which would hash the same.
        blocks.push_back(chain.Mine(prev, {}, 0, salt));
        EXPECT_TRUE(chain.Process(blocks.back()));
        prev = chain.Lookup(blocks.back()->GetHash());
    }
    return blocks;
}

bool Failed(test::TestChain& chain, const BlockRef& block)
{
    MutexLockScope lock{cs_main};
    return chain.Lookup(block->GetHash())->nStatus & BLOCK_FAILED_VALID;
}

void Reconsider(test::TestChain& chain, const BlockRef& block)
{
    {
        // The flags must be cleared before the best header is recomputed, since a header still
        // marked failed is no candidate. The scope ends here so that ActivateBestChain is entered
        // without cs_main.
        MutexLockScope lock{cs_main};
        chain.State().ClearFailureFlagsAround(chain.Lookup(block->GetHash()));
        chain.Manager().RecomputeBestHeader();
    }
    BlockValidationState state;
    // A failed ASSERT returns from this helper only; the calling test carries on with its own
    // checks.
    ASSERT_TRUE(chain.State().ActivateBestChain(state)) << state.Describe();
}

uint256 MuHashOf(test::TestChain& chain, kernel::CoinStatsHashType type = kernel::CoinStatsHashType::MuHash)
{
    // The statistics are computed from the coins database, not the cache above it, so without this
    // flush the hash could describe an earlier tip.
    chain.State().ForceFlushStateToDisk(false);
    const auto stats{kernel::ComputeUTXOStats(type, &chain.State().CoinsDB(), chain.Manager().m_blockman)};
    EXPECT_TRUE(stats);
    // Two failed computations would compare equal as zero hashes, but the EXPECT above has then
    // already failed the test.
    return stats ? stats->utxo_hash : uint256{};
}

} // namespace

TEST(InvalidateBlock, GenesisIsRefusedAndNothingChanges)
{
    test::TestChain chain{"invalidate_genesis"};
    chain.Extend(2);
    const CBlockIndex* tip{chain.Tip()};
    CBlockIndex* genesis{chain.Lookup(chain.Params().GenesisBlock().GetHash())};
    BlockValidationState state;
    EXPECT_FALSE(chain.State().InvalidateBlock(state, genesis));
    // The refusal is reported by the return value alone: state stays valid, so a caller has to
    // look at both.
    EXPECT_TRUE(state.IsValid());
    EXPECT_EQ(chain.Tip(), tip);
    EXPECT_FALSE(genesis->nStatus & BLOCK_FAILED_VALID);
}

TEST(InvalidateBlock, RewindsBelowTheBlockAndReconsiderRestoresTipAndUtxoSet)
{
    test::TestChain chain{"invalidate_rewind"};
    const auto blocks{chain.Extend(5)};
    const uint256 muhash_at_5{MuHashOf(chain)};
    const CBlockIndex* tip_before{chain.Tip()};
    // blocks[i] sits at height i + 1. Invalidating blocks[2] at height 3 therefore leaves
    // blocks[1] at height 2 as the tip, and marks heights 3 to 5 as failed.
    const CBlockIndex* at_2{chain.Lookup(blocks[1]->GetHash())};

    BlockValidationState state;
    ASSERT_TRUE(chain.State().InvalidateBlock(state, chain.Lookup(blocks[2]->GetHash()))) << state.Describe();
    ASSERT_TRUE(chain.State().ActivateBestChain(state));
    EXPECT_EQ(chain.Tip(), at_2);
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(Failed(chain, blocks[i])) << i;
    EXPECT_NE(MuHashOf(chain), muhash_at_5);
    EXPECT_EQ(chain.harness.notifications.block_tips.back(), 2);

    Reconsider(chain, blocks[2]);
    EXPECT_EQ(chain.Tip(), tip_before);
    for (const auto& block : blocks) EXPECT_FALSE(Failed(chain, block));
    EXPECT_EQ(MuHashOf(chain), muhash_at_5);
}

TEST(InvalidateBlock, SideBranchIsMarkedWithItsDescendantsAndTheTipStays)
{
    test::TestChain chain{"invalidate_side"};
    const auto main_blocks{chain.Extend(4)};
    const auto side{ExtendFrom(chain, chain.Lookup(main_blocks[0]->GetHash()), 2, 7)};
    const CBlockIndex* tip{chain.Tip()};
    const size_t tips_reported{chain.harness.notifications.block_tips.size()};

    BlockValidationState state;
    ASSERT_TRUE(chain.State().InvalidateBlock(state, chain.Lookup(side[0]->GetHash())));
    EXPECT_EQ(chain.Tip(), tip);
    EXPECT_TRUE(Failed(chain, side[0]));
    EXPECT_TRUE(Failed(chain, side[1]));
    // An unchanged count shows that no tip notification was sent, not even one that repeats the
    // current tip.
    EXPECT_EQ(chain.harness.notifications.block_tips.size(), tips_reported);
    // Extending the failed branch past the tip does not make it active.
    const auto longer{chain.Mine(chain.Lookup(side[1]->GetHash()), {}, 0, 7)};
    EXPECT_FALSE(chain.Process(longer));
    EXPECT_EQ(chain.Tip(), tip);
}

TEST(InvalidateBlock, EqualWorkSiblingBranchTakesOver)
{
    test::TestChain chain{"invalidate_sibling"};
    const auto base{chain.Extend(1)};
    const auto main_blocks{chain.Extend(2)};
    const auto side{ExtendFrom(chain, chain.Lookup(base[0]->GetHash()), 2, 9)};
    // Both branches end at height 3 with equal work, so the one seen first stays active until it
    // is invalidated.
    ASSERT_EQ(chain.Tip()->GetBlockHash(), main_blocks[1]->GetHash());

    BlockValidationState state;
    ASSERT_TRUE(chain.State().InvalidateBlock(state, chain.Lookup(main_blocks[0]->GetHash())));
    ASSERT_TRUE(chain.State().ActivateBestChain(state));
    EXPECT_EQ(chain.Tip()->GetBlockHash(), side[1]->GetHash());
    MutexLockScope lock{cs_main};
    // The best header has to leave the failed branch as well, not only the active tip.
    EXPECT_EQ(chain.Manager().m_best_header->GetBlockHash(), side[1]->GetHash());
}

TEST(PreciousBlock, LatestCallWinsAmongEqualWorkTipsUntilTheChainGrows)
{
    test::TestChain chain{"precious"};
    const auto base{chain.Extend(1)};
    const auto a{chain.Extend(1)};
    const auto b{ExtendFrom(chain, chain.Lookup(base[0]->GetHash()), 1, 5)};
    ASSERT_EQ(chain.Tip()->GetBlockHash(), a[0]->GetHash());

    BlockValidationState state;
    ASSERT_TRUE(chain.State().MakeBlockPrecious(state, chain.Lookup(b[0]->GetHash())));
    EXPECT_EQ(chain.Tip()->GetBlockHash(), b[0]->GetHash());
    ASSERT_TRUE(chain.State().MakeBlockPrecious(state, chain.Lookup(a[0]->GetHash())));
    EXPECT_EQ(chain.Tip()->GetBlockHash(), a[0]->GetHash());
    {
        MutexLockScope lock{cs_main};
        // Among tips of equal work the lower sequence id wins. The call for b hands out -1 and the
        // call for a then -2, which puts a in front again.
        EXPECT_EQ(chain.Lookup(a[0]->GetHash())->nSequenceId, -2);
    }

    // A block with less work than the tip changes nothing.
    ASSERT_TRUE(chain.State().MakeBlockPrecious(state, chain.Lookup(base[0]->GetHash())));
    EXPECT_EQ(chain.Tip()->GetBlockHash(), a[0]->GetHash());

    // Once the tip's work grows the ids start again at -1.
    const auto grown{chain.Extend(1)};
    // c shares its parent a[0] with the grown block, so both stand at height 3 and only the
    // sequence id can decide between them.
    const auto c{ExtendFrom(chain, chain.Lookup(a[0]->GetHash()), 1, 11)};
    ASSERT_TRUE(chain.State().MakeBlockPrecious(state, chain.Lookup(c[0]->GetHash())));
    EXPECT_EQ(chain.Tip()->GetBlockHash(), c[0]->GetHash());
    MutexLockScope lock{cs_main};
    EXPECT_EQ(chain.Lookup(c[0]->GetHash())->nSequenceId, -1);
}

TEST(UtxoStatistics, StraightAndReorganisedRoutesToOneTipAgree)
{
    test::TestChain straight{"stats_straight"};
    const auto blocks{straight.Extend(4)};
    test::TestChain reorged{"stats_reorged"};
    ExtendFrom(reorged, reorged.Tip(), 3, 13);
    // The other node first follows a branch of its own, then the heavier one.
    for (const auto& block : blocks) ASSERT_TRUE(reorged.Process(block));
    // The two branches tie at height 3, and the fourth block from the straight node forces the
    // switch. This must hold first, as hashes taken at different tips would say nothing about the
    // undo path.
    ASSERT_EQ(reorged.Tip()->GetBlockHash(), straight.Tip()->GetBlockHash());
    using kernel::CoinStatsHashType;
    EXPECT_EQ(MuHashOf(straight), MuHashOf(reorged));
    EXPECT_EQ(MuHashOf(straight, CoinStatsHashType::SerializedHash), MuHashOf(reorged, CoinStatsHashType::SerializedHash));
}
