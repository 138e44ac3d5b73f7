// Checking a candidate block on the tip without storing or connecting it.

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <util/check.h>
#include <validation.h>

bool TestBlockValidity(BlockValidationState& state, Chainstate& chainstate, const CBlock& block, bool check_pow,
                       bool check_merkle_root)
{
    CBlockIndex* tip{chainstate.m_chain.Tip()};
    if (!tip || block.hashPrevBlock != tip->GetBlockHash()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_RESULT_NONE, "inconclusive-not-best-prevblk");
    }
    const ChainstateManager& chainman{chainstate.m_chainman};
    if (!ContextualCheckBlockHeader(block, state, chainman, tip, check_pow)) return false;
    if (!CheckBlock(block, state, chainman.GetConsensus(), check_pow, check_merkle_root)) return false;
    if (!ContextualCheckBlock(block, state, chainman, tip)) return false;

    // A throw-away entry stands for the block, so that nothing reaches the index.
    const uint256 hash{block.GetHash()};
    CBlockIndex entry{block};
    entry.pprev = tip;
    entry.nHeight = tip->nHeight + 1;
    entry.phashBlock = &hash;
    CCoinsViewCache view{&chainstate.CoinsTip()};
    if (!chainstate.ConnectBlock(block, state, &entry, view, /*fJustCheck=*/true)) return false;
    return state.IsValid();
}
