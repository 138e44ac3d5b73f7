/*
 * Tests the target rules and proof-of-work checks at the limits where a verdict or formula
 * changes. TestChain builds a linked run of block entries whose times and bits a test then adjusts
 * before asking NextWorkRequired for the next target. The legacy retarget, the minimum-difficulty
 * rule and the ASERT rule are covered this way, with ComputeAsertTarget also called directly. The
 * remaining tests cover permitted transitions, the choice between double SHA-256 and yespower by
 * height, and the cache of yespower results.
 */
#include <pow.h>

#include <chain.h>
#include <chainparams.h>
#include <primitives/block.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Ignores whether the bits are negative or overflow, so it is only meant for well-formed values.
arith_uint256 Decode(uint32_t bits)
{
    arith_uint256 t;
    t.FromCompact(bits);
    return t;
}

/** A linear chain of n entries with the given time step and bits. */
struct TestChain {
    std::vector<std::unique_ptr<CBlockIndex>> entries;
    TestChain(int n, uint32_t start_time, uint32_t step, uint32_t bits)
    {
        for (int i = 0; i < n; ++i) {
            auto e = std::make_unique<CBlockIndex>();
            e->nHeight = i;
            e->nTimestamp = start_time + i * step;
            e->nBits = bits;
            e->pprev = i ? entries.back().get() : nullptr;
            // Needs the height and pprev to be set already.
            e->LinkSkip();
            entries.push_back(std::move(e));
        }
    }
    CBlockIndex* tip() { return entries.back().get(); }
};

const Consensus::Params& Main()
{
    // Kept for the whole run, because the returned reference points into this object.
    static const auto p = CChainParams::ForMain();
    return p->GetConsensus();
}

} // namespace

TEST(Pow, DeriveTargetRefusesUnusableTargets)
{
    const auto& c = Main();
    // The first value has size 1 and a mantissa that shifts away to zero, the second has the sign
    // bit set, and the third has an exponent far beyond 256 bits.
    EXPECT_FALSE(DeriveTarget(0x01003456, c.powLimit));
    EXPECT_FALSE(DeriveTarget(0x04923456, c.powLimit));
    EXPECT_FALSE(DeriveTarget(0xff123456, c.powLimit));
    EXPECT_FALSE(DeriveTarget(0x2100ffff, c.powLimit)); // above the limit
    const uint32_t limit_bits = ToArith(c.powLimit).ToCompact();
    EXPECT_EQ(limit_bits, 0x2000ffffU);
    ASSERT_TRUE(DeriveTarget(limit_bits, c.powLimit));
    // The limit itself is allowed, and it survives the compact form without loss, so the
    // comparison can be exact.
    EXPECT_EQ(*DeriveTarget(limit_bits, c.powLimit), ToArith(c.powLimit));
}

TEST(Pow, HashEqualToTargetPasses)
{
    const auto& c = Main();
    const uint32_t bits = 0x1e02cbd3;
    const arith_uint256 target = Decode(bits);
    EXPECT_TRUE(CheckProofOfWork(FromArith(target), bits, c));
    EXPECT_TRUE(CheckHashAgainstTarget(FromArith(target - arith_uint256{1}), bits, c));
    EXPECT_FALSE(CheckHashAgainstTarget(FromArith(target + arith_uint256{1}), bits, c));
    // A zero hash is below any target, so this refusal can only be due to the unusable bits.
    EXPECT_FALSE(CheckProofOfWork(uint256{}, 0x01003456, c));
}

// The old target is multiplied by the timespan in 256 bits before the division, and high bits are
// lost. For 1209600 seconds, 0xffff * 1209600 = 79271136000 keeps only 1961724672 modulo 2^32;
// divided by 1209600 that is about 1621.8, or 0x655.cb, hence 0x1e0655cb even though the blocks
// were on schedule. Correcting the overflow would change the consensus result.
TEST(Pow, LegacyRetargetWrapsItsProductAndClampsTimespan)
{
    const auto& c = Main();
    const struct {
        uint32_t actual;
        uint32_t expect;
    } cases[] = {
        {1209600, 0x1e0655cb},
        {302400, 0x1e0884d0}, {1000, 0x1e0884d0},     // raised to a quarter
        {4838400, 0x1e0b7873}, {12096000, 0x1e0b7873}, // lowered to four times
    };
    for (const auto& k : cases) {
        // The 2016 blocks have heights 0 to 2015, so the next one falls on a retarget. With a step
        // of 0, moving the tip's time alone sets the timespan.
        TestChain chain(2016, 1000000, 0, 0x1f00ffff);
        chain.tip()->nTimestamp = 1000000 + k.actual;
        EXPECT_EQ(NextWorkRequired(chain.tip(), nullptr, c), k.expect) << k.actual;
    }
    // Between retargets the bits carry over.
    TestChain chain(100, 1000000, 600, 0x1e0655cb);
    EXPECT_EQ(NextWorkRequired(chain.tip(), nullptr, c), 0x1e0655cbU);
}

TEST(Pow, LegacyRetargetQuadruplesWhenTheProductFits)
{
    const auto& c = Main();
    // This target has 216 bits and the clamped timespan 23, so the product fits in 256 bits. Ten
    // times the planned span is cut to four.
    TestChain chain(2016, 1000000, 0, 0x1c00ffff);
    chain.tip()->nTimestamp = 1000000 + 10 * 1209600;
    EXPECT_EQ(Decode(NextWorkRequired(chain.tip(), nullptr, c)), Decode(0x1c00ffff) * 4U);
}

TEST(Pow, MinimumDifficultyAfterTwiceTheSpacing)
{
    const auto test = CChainParams::ForTestnet();
    const auto& c = test->GetConsensus();
    TestChain chain(10, 1000000, 600, 0x1c0ffff0);
    CBlockHeader next;
    // Exactly 1200 seconds is not yet late enough; the exception starts one second later.
    next.nTime = chain.tip()->nTimestamp + 1200;
    EXPECT_EQ(NextWorkRequired(chain.tip(), &next, c), 0x1c0ffff0U);
    next.nTime = chain.tip()->nTimestamp + 1201;
    EXPECT_EQ(NextWorkRequired(chain.tip(), &next, c), 0x1d00ffffU);
    // After minimum-difficulty blocks the last real target returns.
    chain.entries[8]->nBits = 0x1d00ffff;
    chain.entries[9]->nBits = 0x1d00ffff;
    // The new block is on time, so the search goes back past the two minimum-difficulty entries to
    // the bits of entry 7.
    next.nTime = chain.tip()->nTimestamp + 600;
    EXPECT_EQ(NextWorkRequired(chain.tip(), &next, c), 0x1c0ffff0U);
}

// The exponent is (elapsed - 600 * (height difference + 1)) / 172800, so 600 seconds at height
// difference 0 leaves the target as it is. One half-life later doubles the mantissa 0x02cbd3 to
// 0x0597a6, one earlier halves it, and half of one later multiplies it by about the square root of
// two.
TEST(Pow, AsertKnownAnswers)
{
    const arith_uint256 limit = ToArith(Main().powLimit);
    const arith_uint256 ref = Decode(0x1e02cbd3);
    const std::pair<int64_t, uint32_t> cases[] = {
        {600, 0x1e02cbd3}, {600 + 172800, 0x1e0597a6}, {600 - 172800, 0x1e0165e9}, {600 + 86400, 0x1e03f43d}};
    for (const auto& [dt, expect] : cases) {
        EXPECT_EQ(ComputeAsertTarget(ref, 600, dt, 0, limit, 172800).ToCompact(), expect) << dt;
    }
    EXPECT_EQ(ComputeAsertTarget(ref, 600, 600, 0, limit, 172800), ref);
    const arith_uint256 big = arith_uint256{1} << 240;
    EXPECT_EQ(ComputeAsertTarget(big, 600, 600, 0, limit, 172800), big);
    // For a target this large the lowest bit is lost in the calculation, while the smaller ref
    // above comes back exact.
    EXPECT_EQ(ComputeAsertTarget(big + arith_uint256{1}, 600, 600, 0, limit, 172800), big);
    // Far too slow saturates at the limit; far too fast bottoms out at 1.
    EXPECT_EQ(ComputeAsertTarget(ref, 600, int64_t{1} << 40, 0, limit, 172800), limit);
    EXPECT_EQ(ComputeAsertTarget(arith_uint256{1}, 600, -(int64_t{1} << 40), 0, limit, 172800), arith_uint256{1});
}

// The scaled difference (time past the schedule of the next block) reaches
// just under 2^47 either way without overflow; one second more is refused.
TEST(PowDeathTest, AsertHoldsAtTheBoundsOfItsScaledDifference)
{
    const arith_uint256 limit = ToArith(Main().powLimit);
    const int64_t edge = (int64_t{1} << 47) - 1;
    const arith_uint256 one{1};
    // The 600 added here cancels the one spacing of schedule, which puts the scaled difference at
    // exactly -edge. With height difference 5 the schedule is six spacings, hence 600 * 6 below.
    EXPECT_EQ(ComputeAsertTarget(one, 600, -edge + 600, 0, limit, 172800), one);
    EXPECT_EQ(ComputeAsertTarget(one, 600, edge, 0, limit, 172800), limit);
    EXPECT_EQ(ComputeAsertTarget(limit, 600, -edge + 600 * 6, 5, limit, 172800), one);
    EXPECT_EQ(ComputeAsertTarget(one, 600, edge - 600, 0, limit, 1), limit);
    // Without that correction the difference becomes -edge - 600, outside the range; the next call
    // reaches the same value at height difference 5.
    EXPECT_DEATH(ComputeAsertTarget(one, 600, -edge, 0, limit, 172800), "elapsed_over_schedule");
    EXPECT_DEATH(ComputeAsertTarget(one, 600, -edge + 600 * 5, 5, limit, 172800), "elapsed_over_schedule");
}

TEST(Pow, AsertAppliesAboveItsHeightWhateverTheLegacyFlags)
{
    CChainParams::RegTestOptions opts;
    opts.asertHeight = 5;
    const auto reg = CChainParams::ForRegtest(opts);
    const auto& c = reg->GetConsensus();
    // The flag would keep the bits unchanged under the legacy rule, so it has to be set for the
    // test to show that ASERT ignores it.
    ASSERT_TRUE(c.powNoRetarget);
    TestChain chain(10, 1000000, 1200, 0x1d00ffff);
    // Anchor is block 4 (its parent's time), blocks came twice as slow as planned.
    const arith_uint256 expect =
        ComputeAsertTarget(Decode(0x1d00ffff), 600, chain.tip()->nTimestamp - chain.entries[3]->nTimestamp, 9 - 4,
                           ToArith(c.powLimit), 172800);
    EXPECT_EQ(NextWorkRequired(chain.tip(), nullptr, c), expect.ToCompact());
    EXPECT_NE(expect.ToCompact(), 0x1d00ffffU);
}

TEST(Pow, RttUsesCandidateTimeAfterSixHours)
{
    CChainParams::RegTestOptions opts;
    opts.asertHeight = 1;
    opts.rttHeight = 1;
    const auto reg = CChainParams::ForRegtest(opts);
    const auto& c = reg->GetConsensus();
    TestChain chain(1, 1000000, 0, 0x1d00ffff); // the genesis is the anchor
    const arith_uint256 limit = ToArith(c.powLimit);
    CBlockHeader cand;
    // 21600 seconds is six hours. The candidate's time less six hours replaces the parent's time
    // once it is later: here both are 1000000 and nothing changes, while 22200 yields 600 elapsed
    // seconds.
    cand.nTime = 1000000 + 21600;
    const uint32_t at_parent = ComputeAsertTarget(Decode(0x1d00ffff), 600, 0, 0, limit, 172800).ToCompact();
    EXPECT_EQ(NextWorkRequired(chain.tip(), &cand, c), at_parent);
    cand.nTime = 1000000 + 22200;
    EXPECT_EQ(NextWorkRequired(chain.tip(), &cand, c),
              ComputeAsertTarget(Decode(0x1d00ffff), 600, 600, 0, limit, 172800).ToCompact());
}

TEST(Pow, FirstYespowerBlockGetsTheAnchorBits)
{
    auto params = Main();
    // Heights run from 0 to 19499, so the next block is 19500. The tip is 600 seconds after its
    // parent, exactly on schedule, so the anchor target comes out unchanged.
    TestChain chain(19500, 1792540800, 600, 0x1e02cbd3);
    chain.tip()->nBits = 0x1d00ffff; // the anchor's own bits are not used
    CBlockHeader cand;
    cand.nTime = chain.tip()->nTimestamp + 600;
    EXPECT_EQ(NextWorkRequired(chain.tip(), &cand, params), 0x1e02cbd3U);
}

TEST(Pow, TransitionLimits)
{
    const auto& c = Main();
    const uint32_t old_bits = 0x1e02cbd3;
    // Passing through the compact form rounds the quarter down, so the lowest permitted bits are
    // the rounded ones, and one less is refused.
    const arith_uint256 quarter = Decode((Decode(old_bits) >> 2).ToCompact());
    const uint32_t floor_bits = quarter.ToCompact();
    EXPECT_TRUE(IsDifficultyTransitionPermitted(c, 20000, old_bits, floor_bits));
    EXPECT_FALSE(IsDifficultyTransitionPermitted(c, 20000, old_bits, floor_bits - 1));
    // At this height the target may ease by any factor up to the proof-of-work limit; only
    // hardening is held to a factor of four.
    EXPECT_TRUE(IsDifficultyTransitionPermitted(c, 20000, old_bits, 0x2000ffff));
    EXPECT_FALSE(IsDifficultyTransitionPermitted(c, 20000, old_bits, 0x2001ffff));
    // The mantissa has its sign bit set, so these bits encode a negative target.
    EXPECT_FALSE(IsDifficultyTransitionPermitted(c, 20000, old_bits, 0x1e82cbd3));
    // Legacy: identical bits only between retargets.
    EXPECT_TRUE(IsDifficultyTransitionPermitted(c, 2017, 0x1d00ffff, 0x1d00ffff));
    EXPECT_FALSE(IsDifficultyTransitionPermitted(c, 2017, 0x1d00ffff, 0x1d00fffe));
    // At a retarget a factor of four either way passes, more does not.
    EXPECT_TRUE(IsDifficultyTransitionPermitted(c, 4032, 0x1c00ffff, (Decode(0x1c00ffff) * 4U).ToCompact()));
    EXPECT_FALSE(IsDifficultyTransitionPermitted(c, 4032, 0x1c00ffff, (Decode(0x1c00ffff) * 5U).ToCompact()));
    EXPECT_FALSE(IsDifficultyTransitionPermitted(c, 4032, 0x1c00ffff, (Decode(0x1c00ffff) >> 3).ToCompact()));
    // An old target longer than 233 bits permits anything.
    EXPECT_TRUE(IsDifficultyTransitionPermitted(c, 4032, 0x1f00ffff, 0x1b00ffff));
    const auto test = CChainParams::ForTestnet();
    // The minimum-difficulty rule lets bits change at any height on this network.
    EXPECT_TRUE(IsDifficultyTransitionPermitted(test->GetConsensus(), 2017, 0x1d00ffff, 0x1b00ffff));
}

TEST(Pow, YespowerHeaderHashIsTheMainNetworkParameters)
{
    CBlockHeader h;
    h.nVersion = 0x20000000;
    h.nTime = 1792540800;
    h.nBits = 0x1e02cbd3;
    h.nNonce = 7;
    DataStream ds;
    ds << h;
    YespowerLocal local;
    yespower_init_local(&local);
    const uint8_t pers[] = "Tarnbek/yespower1.0";
    uint256 direct;
    ASSERT_EQ(yespower(&local, reinterpret_cast<const uint8_t*>(ds.data()), ds.size(),
                       {YESPOWER_1_0, 2048, 8, pers, 19}, direct.data()),
              0);
    yespower_release_local(&local);
    EXPECT_EQ(YespowerHeaderHash(h), direct);
    EXPECT_NE(direct, h.GetHash());
}

TEST(Pow, HeightDecidesTheProofOfWorkHash)
{
    CChainParams::RegTestOptions opts;
    opts.yespowerHeight = 10;
    const auto reg = CChainParams::ForRegtest(opts);
    const auto& c = reg->GetConsensus();
    // A header whose double SHA-256 meets the easy target but whose yespower does not.
    CBlockHeader h;
    h.nBits = 0x207fffff;
    // The target admits about half of all hashes, so roughly one nonce in four meets one hash and
    // misses the other. Testing double SHA-256 first avoids many of the slow yespower
    // computations.
    for (h.nNonce = 0;; ++h.nNonce) {
        if (CheckHashAgainstTarget(h.GetHash(), h.nBits, c) && !CheckHashAgainstTarget(YespowerHeaderHash(h), h.nBits, c)) {
            break;
        }
    }
    EXPECT_TRUE(CheckHeaderProofOfWorkAtHeight(h, 9, c));
    EXPECT_FALSE(CheckHeaderProofOfWorkAtHeight(h, 10, c));
    // Without a height to decide by, either hash is enough.
    EXPECT_TRUE(CheckHeaderProofOfWork(h, c));
    EXPECT_TRUE(IsYespowerHeight(10, c));
    EXPECT_FALSE(IsYespowerHeight(9, c));

    // And the reverse: yespower meets it, double SHA-256 does not.
    for (++h.nNonce;; ++h.nNonce) {
        if (!CheckHashAgainstTarget(h.GetHash(), h.nBits, c) && CheckHashAgainstTarget(YespowerHeaderHash(h), h.nBits, c)) {
            break;
        }
    }
    EXPECT_FALSE(CheckHeaderProofOfWorkAtHeight(h, 9, c));
    EXPECT_TRUE(CheckHeaderProofOfWorkAtHeight(h, 10, c));
    EXPECT_TRUE(CheckHeaderProofOfWork(h, c));
    // Without a yespower height only double SHA-256 counts.
    const auto plain = CChainParams::ForRegtest({});
    EXPECT_FALSE(CheckHeaderProofOfWork(h, plain->GetConsensus()));
}

TEST(Pow, CacheSlotsEvictEachOtherWithoutChangingResults)
{
    CChainParams::RegTestOptions opts;
    opts.yespowerHeight = 0;
    const auto reg = CChainParams::ForRegtest(opts);
    const auto& c = reg->GetConsensus();
    CBlockHeader a, b;
    a.nBits = b.nBits = 0x207fffff;
    // The index is the low 13 bits of the header hash, one of 8192 slots. It has to match the
    // cache's own choice of slot, or a and b would not compete for one.
    auto slot = [](const CBlockHeader& h) {
        const uint256 x = h.GetHash();
        return (x.data()[0] | x.data()[1] << 8) & 0x1fff;
    };
    // A different time makes b a different header from a, so the search cannot end at once on two
    // equal hashes.
    b.nTime = 1;
    while (slot(b) != slot(a)) ++b.nNonce;
    const bool ra = CheckYespowerProofOfWork(a, a.nBits, c);
    const bool rb = CheckYespowerProofOfWork(b, b.nBits, c);
    EXPECT_EQ(ra, CheckHashAgainstTarget(YespowerHeaderHash(a), a.nBits, c));
    EXPECT_EQ(rb, CheckHashAgainstTarget(YespowerHeaderHash(b), b.nBits, c));
    // b has taken the slot in between, so the first call has to compute a again; the second
    // repeats it with a already in place.
    EXPECT_EQ(CheckYespowerProofOfWork(a, a.nBits, c), ra);
    EXPECT_EQ(CheckYespowerProofOfWork(a, a.nBits, c), ra);
    // A different target for the same header is not served from the slot.
    EXPECT_FALSE(CheckYespowerProofOfWork(a, 0x01010000, c));
}
