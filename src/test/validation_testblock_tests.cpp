/*
 * Runs TestBlockValidity on one valid block and three broken ones built on the same tip. Each must
 * give its own reject reason, and the tip, the coin set and the block index must be the same
 * afterwards.
 */
#include <chain.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <test/util/chainstate_harness.h>
#include <util/sync.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

void SetCoinbase(CBlock& block, const std::function<void(CMutableTransaction&)>& change)
{
    // Works on a mutable copy, then renews the merkle root; otherwise a changed coinbase would
    // fail for its root and hide the error under test.
    CMutableTransaction coinbase{*block.vtx[0]};
    change(coinbase);
    block.vtx[0] = MakeTransactionRef(coinbase);
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
}

} // namespace

TEST(TemplateValidity, BrokenVariantsFailWithTheirReasonAndTheChainStateStays)
{
    test::TestChain chain{"testblock_variants"};
    const auto blocks{chain.Extend(101)};
    const CMutableTransaction spend{test::TestChain::SpendCoinbase(*blocks[0], 1000)};
    CMutableTransaction other_spend{spend};
    // One unit less gives a different transaction that spends the same input. Its fee is 1001, so
    // both together pay 2001.
    other_spend.vout[0].nValue -= 1;
    const CBlock valid{*chain.Mine(nullptr, {spend}, 1000)};

    CBlock bad_merkle{valid};
    bad_merkle.hashMerkleRoot.data()[0] ^= 1;
    const CBlock double_spend{*chain.Mine(nullptr, {spend, other_spend}, 2001)};
    CBlock too_heavy{valid};
    // Bytes outside the witness weigh four units, so 1,000,001 of them exceed the limit of
    // 4,000,000.
    SetCoinbase(too_heavy, [](CMutableTransaction& coinbase) {
        coinbase.vout.emplace_back(0, CScript() << OP_RETURN << std::vector<uint8_t>(1'000'001, 0x5a));
    });

    const uint256 utxo_before{chain.UtxoHash()};
    const CBlockIndex* tip_before{chain.Tip()};
    struct Case {
        std::string name;
        const CBlock& block;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"valid", valid, ""},
        {"bad merkle root", bad_merkle, "bad-txnmrklroot"},
        {"double spend", double_spend, "bad-txns-inputs-missingorspent"},
        {"too much weight", too_heavy, "bad-blk-length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockValidationState state;
        {
            MutexLockScope lock{cs_main};
            // Proof of work is not checked, since the altered headers were not mined again.
            EXPECT_EQ(TestBlockValidity(state, chain.State(), c.block, /*check_pow=*/false), c.reason.empty());
            EXPECT_EQ(chain.Manager().m_blockman.LookupBlockIndex(c.block.GetHash()), nullptr);
        }
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        EXPECT_EQ(chain.Tip(), tip_before);
        EXPECT_EQ(chain.UtxoHash(), utxo_before);
    }
}
