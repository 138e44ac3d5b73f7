/*
 * Builds small chains of block headers in memory and checks which candidate on top of them is
 * refused, and for what reason. Candidates go through ContextualCheckBlockHeader with the tip as
 * parent, mostly by way of Refusal, which turns the verdict into a string. Two tests mine under
 * eased main network rules, so bits and nonce must satisfy the height being built. The others use
 * regtest rules and mostly switch the proof check off, so that times, versions and pins can be
 * tried on unsolved headers.
 */
#include <validation.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <pow.h>
#include <uint256.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

/** The main network's own rules with an eased limit and low activation
 *  heights, so that headers can be mined here: ASERT from height 3, the
 *  rtt rule from 5, yespower from 8. */
Consensus::Params EasedMain()
{
    Consensus::Params p = CChainParams::ForMain()->GetConsensus();
    // The compact form 0x207fffff expands to 7fffff followed by 29 zero bytes, just within this
    // limit. About every second hash meets such a target, which keeps the nonce searches short.
    p.powLimit = uint256{"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
    p.powAllowMinDifficulty = false;
    p.asertActivationHeight = 3;
    p.rttActivationHeight = 5;
    p.yespowerActivationHeight = 8;
    p.yespowerAnchorBits = 0x207fffff;
    // A pin left at a height mined here would refuse the new header, whose hash cannot match it.
    p.pinnedBlockHashes.clear();
    return p;
}

/** Entries with hashes; each extends the last. */
struct HeaderChain {
    // Entries and hashes sit on the heap because pprev and phashBlock are raw pointers to them.
    // They stay valid when the vectors grow and when the whole chain is moved.
    std::vector<std::unique_ptr<CBlockIndex>> entries;
    std::vector<std::unique_ptr<uint256>> hashes;
    CBlockIndex* Append(const CBlockHeader& header)
    {
        auto e = std::make_unique<CBlockIndex>(header);
        hashes.push_back(std::make_unique<uint256>(header.GetHash()));
        e->phashBlock = hashes.back().get();
        if (!entries.empty()) {
            e->pprev = entries.back().get();
            e->nHeight = e->pprev->nHeight + 1;
        }
        e->LinkSkip();
        entries.push_back(std::move(e));
        return entries.back().get();
    }
    CBlockIndex* Tip() { return entries.back().get(); }
    // Genesis has height 0, so the count of entries is the next height: three entries hold heights
    // 0 to 2 and the next is 3.
    int NextHeight() const { return static_cast<int>(entries.size()); }
};

// Genesis is appended without being solved, since no test checks its proof.
HeaderChain WithGenesis()
{
    HeaderChain chain;
    CBlockHeader genesis;
    genesis.nTime = 1'700'000'000;
    genesis.nBits = 0x207fffff;
    chain.Append(genesis);
    return chain;
}

/** A header on the chain's tip with the bits the rules require, solved by the
 *  proof of work of its height. */
CBlockHeader NextHeader(HeaderChain& chain, const Consensus::Params& params, uint32_t time)
{
    CBlockHeader h;
    h.nVersion = 4;
    h.hashPrevBlock = chain.Tip()->GetBlockHash();
    h.nTime = time;
    // The time must be set before this call, because from the rtt height on the required bits
    // depend on the candidate's own time. The bits in turn must be final before the nonce search,
    // as the proof covers them.
    h.nBits = NextWorkRequired(chain.Tip(), &h, params);
    while (!CheckHeaderProofOfWorkAtHeight(h, chain.NextHeight(), params)) ++h.nNonce;
    return h;
}

// Returns an empty string for an accepted header, otherwise the reject reason. The IsInvalid check
// makes sure a failure is a verdict on the header and not some other error state.
std::string Refusal(const CBlockHeader& h, const Consensus::Params& params, const CBlockIndex* prev, bool check_pow = true)
{
    BlockValidationState state;
    if (ContextualCheckBlockHeader(h, state, params, prev, check_pow)) return "";
    EXPECT_TRUE(state.IsInvalid());
    return state.GetRejectReason();
}

} // namespace

TEST(HeaderChecks, ChainUnderTheNetworksOwnRules)
{
    const auto params = EasedMain();
    HeaderChain chain = WithGenesis();
    uint32_t time = chain.Tip()->nTimestamp;
    // Twelve blocks cross all three activation heights: 3, 5 and 8.
    for (int height = 1; height <= 12; ++height) {
        time += 600;
        const CBlockHeader h = NextHeader(chain, params, time);
        ASSERT_EQ(Refusal(h, params, chain.Tip()), "") << height;
        if (height == 10) {
            // A yespower-era header carrying only a double-SHA-256 proof is refused.
            CBlockHeader sha_only = h;
            // The search goes on until the double-SHA-256 proof holds and the yespower proof does
            // not. With a target this easy a nonce often meets both, and such a header would be
            // accepted.
            while (!CheckHashAgainstTarget(sha_only.GetHash(), sha_only.nBits, params) ||
                   CheckYespowerProofOfWork(sha_only, sha_only.nBits, params)) {
                ++sha_only.nNonce;
            }
            EXPECT_EQ(Refusal(sha_only, params, chain.Tip()), "high-hash");
        }
        if (height == 6) {
            // Below the yespower height a header proven only by yespower is refused in
            // context, though the height-less check accepts it.
            CBlockHeader yes_only = h;
            while (CheckHashAgainstTarget(yes_only.GetHash(), yes_only.nBits, params) ||
                   !CheckYespowerProofOfWork(yes_only, yes_only.nBits, params)) {
                ++yes_only.nNonce;
            }
            BlockValidationState state;
            EXPECT_TRUE(CheckBlockHeader(yes_only, state, params));
            EXPECT_EQ(Refusal(yes_only, params, chain.Tip()), "high-hash");
            // Wrong bits fail first, whatever the proof; with the check off only the bits count.
            CBlockHeader wrong = h;
            wrong.nBits = 0x1f7fffff;
            EXPECT_EQ(Refusal(wrong, params, chain.Tip(), false), "bad-diffbits");
            CBlockHeader unsolved = h;
            // With the proof check off it makes no difference whether the next nonce happens to
            // solve the header.
            ++unsolved.nNonce;
            EXPECT_EQ(Refusal(unsolved, params, chain.Tip(), false), "");
        }
        // Only the properly solved header joins the chain; the altered copies above are dropped.
        chain.Append(h);
    }
}

TEST(HeaderChecks, RttRuleTimesTheTargetAtTheCandidate)
{
    const auto params = EasedMain();
    HeaderChain chain = WithGenesis();
    // Slow blocks push the ASERT target up to the limit; fast ones bring it down.
    uint32_t time = chain.Tip()->nTimestamp;
    // Six blocks put the candidate at height 7, where the rtt rule applies and yespower does not
    // yet.
    for (int height = 1; height <= 6; ++height) {
        time += 60;
        chain.Append(NextHeader(chain, params, time));
    }
    ASSERT_GE(chain.NextHeight(), params.rttActivationHeight);
    // Independently: evaluation time is the later of the parent's time and the
    // candidate's time minus six hours; the anchor is the block before ASERT starts.
    const CBlockIndex* anchor = chain.Tip()->GetAncestor(params.asertActivationHeight - 1);
    auto expected_bits = [&](int64_t candidate_time) {
        // For a candidate 60 seconds after the parent the parent's time wins. At 30000 seconds the
        // evaluation time is the parent's plus 8400.
        const int64_t eval = std::max<int64_t>(chain.Tip()->GetBlockTime(), candidate_time - 21600);
        // Time counts from the anchor's parent, height 1, while heights count from the anchor,
        // height 2. With the tip at height 6 that gives 300 seconds and 4 blocks for a prompt
        // candidate.
        const int64_t time_diff = eval - anchor->pprev->GetBlockTime();
        const int64_t height_diff = chain.Tip()->nHeight - anchor->nHeight;
        arith_uint256 ref;
        ref.FromCompact(anchor->nBits);
        return ComputeAsertTarget(ref, params.nPowTargetSpacing, time_diff, height_diff, ToArith(params.powLimit),
                                  params.asertHalfLife)
            .ToCompact();
    };
    // The first three values give the parent's time, 21600 being the exact boundary; the last two
    // move past it.
    for (int64_t late : {60, 3600, 21600, 30000, 90000}) {
        CBlockHeader h;
        h.nTime = static_cast<uint32_t>(chain.Tip()->GetBlockTime() + late);
        EXPECT_EQ(NextWorkRequired(chain.Tip(), &h, params), expected_bits(h.nTime)) << late;
    }
    // A candidate more than six hours late is allowed an easier target than a prompt one.
    CBlockHeader prompt, late;
    prompt.nTime = static_cast<uint32_t>(chain.Tip()->GetBlockTime() + 60);
    late.nTime = static_cast<uint32_t>(chain.Tip()->GetBlockTime() + 90000);
    arith_uint256 tp, tl;
    tp.FromCompact(NextWorkRequired(chain.Tip(), &prompt, params));
    tl.FromCompact(NextWorkRequired(chain.Tip(), &late, params));
    // A larger target is easier. The fast blocks above matter here: if the prompt target already
    // stood at the limit, the late one could not exceed it.
    EXPECT_GT(tl, tp);
}

TEST(HeaderChecks, TimeVersionAndPinnedRules)
{
    Consensus::Params params = CChainParams::ForRegtest({})->GetConsensus();
    // These rules refuse versions below 2, 3 and 4 in turn, so with all of them active version 3
    // still fails.
    params.bip34ActivationHeight = params.dersigActivationHeight = params.cltvActivationHeight = 0;
    HeaderChain chain;
    // Heights 0 to 20 make the candidate height 21. At 600-second steps the median of the last
    // eleven times is that of height 15, 3000 seconds before the tip.
    for (int i = 0; i <= 20; ++i) {
        CBlockHeader h;
        h.nTime = 1'700'000'000 + i * 600;
        h.nBits = 0x207fffff;
        h.nNonce = static_cast<uint32_t>(i);
        chain.Append(h);
    }
    const CBlockIndex* prev = chain.Tip();
    auto header = [&](int64_t time, int32_t version = 4) {
        CBlockHeader h;
        h.nVersion = version;
        h.hashPrevBlock = prev->GetBlockHash();
        h.nTime = static_cast<uint32_t>(time);
        h.nBits = 0x207fffff;
        return h;
    };
    const int64_t mtp = prev->MedianTimePast();
    // The time must be strictly greater than the median, so equality is refused and one second
    // more passes.
    EXPECT_EQ(Refusal(header(mtp), params, prev, false), "time-too-old");
    EXPECT_EQ(Refusal(header(mtp + 1), params, prev, false), "");

    // A fixed clock makes the two-hour limit exact: 7200 seconds ahead passes, 7201 does not.
    SetMockTimeSeconds(1'800'000'000);
    EXPECT_EQ(Refusal(header(1'800'000'000 + 7200), params, prev, false), "");
    BlockValidationState state;
    EXPECT_FALSE(ContextualCheckBlockHeader(header(1'800'000'000 + 7201), state, params, prev, false));
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_TIME_TOO_NEW);
    EXPECT_EQ(state.GetRejectReason(), "time-too-new");
    // The mocked clock is global, so it is released before the remaining checks and later tests.
    SetMockTimeSeconds(0);

    BlockValidationState v1;
    EXPECT_FALSE(ContextualCheckBlockHeader(header(mtp + 1, 1), v1, params, prev, false));
    EXPECT_EQ(v1.GetRejectReason(), "bad-version(0x00000001)");
    EXPECT_EQ(v1.GetDebugMessage(), "rejected nVersion=0x00000001 block");
    EXPECT_EQ(Refusal(header(mtp + 1, 3), params, prev, false), "bad-version(0x00000003)");

    // Pinned heights refuse any other hash; other heights are free.
    CBlockHeader h = header(mtp + 1);
    params.pinnedBlockHashes[prev->nHeight + 1] = uint256::ONE;
    state = {};
    EXPECT_FALSE(ContextualCheckBlockHeader(h, state, params, prev, false));
    EXPECT_EQ(state.GetRejectReason(), "bad-pinned-block-hash");
    EXPECT_EQ(state.GetDebugMessage(),
              "block at height 21 does not match pinned hash " + uint256::ONE.ToHexString());
    // The pin at height 21 has to go first, or it would still refuse the header and hide that a
    // pin at 22 leaves it alone.
    params.pinnedBlockHashes.clear();
    params.pinnedBlockHashes[prev->nHeight + 2] = uint256::ONE;
    EXPECT_EQ(Refusal(h, params, prev, false), "");
}

TEST(HeaderChecks, TimewarpRuleOnRetargetBlocks)
{
    Consensus::Params params = CChainParams::ForRegtest({})->GetConsensus();
    params.enforceBip94 = true;
    params.powRetargetTimespan = params.nPowTargetSpacing * 10; // retarget every 10 blocks
    HeaderChain chain;
    for (int i = 0; i < 10; ++i) {
        CBlockHeader h;
        // Wide steps keep the median far behind the tip, so a time 601 seconds before the tip is
        // not refused as too old before the timewarp rule can be seen.
        h.nTime = 1'700'000'000 + i * 6000;
        h.nBits = 0x207fffff;
        chain.Append(h);
    }
    const CBlockIndex* prev = chain.Tip(); // height 9: the next block retargets
    CBlockHeader h;
    h.nVersion = 4;
    h.hashPrevBlock = prev->GetBlockHash();
    h.nBits = NextWorkRequired(prev, &h, params);
    ASSERT_GT(prev->GetBlockTime() - 601, prev->MedianTimePast());
    h.nTime = static_cast<uint32_t>(prev->GetBlockTime() - 600);
    // Bits are computed again after each change of time, so that a mismatch there cannot be the
    // cause of a refusal.
    h.nBits = NextWorkRequired(prev, &h, params);
    EXPECT_EQ(Refusal(h, params, prev, false), "");
    h.nTime = static_cast<uint32_t>(prev->GetBlockTime() - 601);
    h.nBits = NextWorkRequired(prev, &h, params);
    EXPECT_EQ(Refusal(h, params, prev, false), "time-timewarp-attack");
    // One block later the rule does not apply.
    CBlockHeader next = h;
    // Block 10 takes the time of block 9, and the candidate for height 11 then lags its parent by
    // the same 601 seconds that were refused at height 10.
    next.nTime = chain.Tip()->nTimestamp;
    chain.Append(next);
    CBlockHeader after;
    after.nVersion = 4;
    after.hashPrevBlock = chain.Tip()->GetBlockHash();
    after.nTime = static_cast<uint32_t>(chain.Tip()->GetBlockTime() - 601);
    after.nBits = NextWorkRequired(chain.Tip(), &after, params);
    const std::string r = Refusal(after, params, chain.Tip(), false);
    // Only the timewarp reason is ruled out; the test does not require acceptance.
    EXPECT_NE(r, "time-timewarp-attack");
}

TEST(HeaderChecks, ListChecks)
{
    const auto params = CChainParams::ForRegtest({})->GetConsensus();
    EXPECT_TRUE(HeadersPassProofOfWork({}, params));
    EXPECT_TRUE(HeadersTargetsInRange({}, params));
    CBlockHeader h;
    h.nBits = 0x207fffff;
    while (!CheckHeaderProofOfWork(h, params)) ++h.nNonce;
    CBlockHeader bad = h;
    // This expands to ffff followed by 30 zero bytes, which fits in 256 bits but exceeds the
    // regtest limit. Nearly any hash would meet it, so the refusals below come from the range and
    // not from the hash.
    bad.nBits = 0x2100ffff; // above the limit
    // The same header twice passes, so this check looks at each proof and not at how the headers
    // connect.
    EXPECT_TRUE(HeadersPassProofOfWork({h, h}, params));
    EXPECT_FALSE(HeadersTargetsInRange({h, bad}, params));
    EXPECT_FALSE(HeadersPassProofOfWork({h, bad}, params));
}
