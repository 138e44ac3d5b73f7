// Checking a candidate block on the tip without storing or connecting it.

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <util/check.h>
#include <validation.h>

#include <source_location>

namespace {

// A check that failed must leave the state invalid, one that passed valid.
bool StateAgreesWith(const BlockValidationState& state, bool passed)
{
    if (state.IsValid() != passed) {
        throw NonFatalCheckError("Unreachable code reached (non-fatal)", std::source_location::current());
    }
    return passed;
}

} // namespace

bool TestBlockValidity(BlockValidationState& state, Chainstate& chainstate, const CBlock& block, bool check_pow,
                       bool check_merkle_root)
{
    CBlockIndex* tip{Assert(chainstate.m_chain.Tip())};
    Assert(tip->phashBlock);
    if (block.hashPrevBlock != tip->GetBlockHash()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_RESULT_NONE, "inconclusive-not-best-prevblk");
    }
    const ChainstateManager& chainman{chainstate.m_chainman};
    if (!StateAgreesWith(state, CheckBlock(block, state, chainman.GetConsensus(), check_pow, check_merkle_root)) ||
        !StateAgreesWith(state, ContextualCheckBlockHeader(block, state, chainman, tip, check_pow)) ||
        !StateAgreesWith(state, ContextualCheckBlock(block, state, chainman, tip))) {
        return false;
    }

    // A throw-away entry and cache stand for the block, so that nothing
    // reaches the index or the coins.
    const uint256 hash{block.GetHash()};
    CBlockIndex entry{block};
    entry.pprev = tip;
    entry.nHeight = tip->nHeight + 1;
    entry.phashBlock = &hash;
    CCoinsViewCache view{&chainstate.CoinsTip()};
    return StateAgreesWith(state, chainstate.ConnectBlock(block, state, &entry, view, /*fJustCheck=*/true));
}
