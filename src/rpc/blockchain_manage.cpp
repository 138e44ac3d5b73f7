// Steering and checking chain selection by hand: invalidateblock,
// reconsiderblock, preciousblock and verifychain.

#include <rpc/blockchain.h>
#include <rpc/blockchain_internal.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/shared_docs.h>
#include <tinyformat/tinyformat.h>
#include <util/format.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <validation.h>

#include <string>
#include <vector>

namespace {

/** Puts the changed chain state on disk, so that a crash after the answer
 *  keeps what the answer reports. */
void WriteChainStateChanges(Chainstate& chainstate, BlockValidationState& state)
{
    if (state.IsValid()) (void)chainstate.FlushStateToDisk(state, FlushStateMode::FORCE_SYNC);
    if (!state.IsValid()) throw MakeRPCErrorObject(RPC_DATABASE_ERROR, state.Describe());
}

/** Activates the best chain of the current chain state, then of the one
 *  still validating the history below a snapshot, and writes each: a mark
 *  taken off may free tips for both. */
void ActivateEveryChainstate(ChainstateManager& chainman)
{
    std::vector<Chainstate*> chainstates;
    {
        MutexLockScope lock{cs_main};
        chainstates.push_back(&chainman.CurrentChainstate());
        for (const auto& chainstate : chainman.m_chainstates) {
            if (!chainstate || chainstate.get() == chainstates.front()) continue;
            if (chainstate->m_assumeutxo == Assumeutxo::FAILED || chainstate->m_target_utxohash) continue;
            chainstates.push_back(chainstate.get());
        }
    }
    for (Chainstate* chainstate : chainstates) {
        BlockValidationState state;
        (void)chainstate->ActivateBestChain(state);
        WriteChainStateChanges(*chainstate, state);
    }
}

} // namespace

void InvalidateBlockByHash(ChainstateManager& chainman, const uint256& block_hash,
                           std::vector<CBlockIndex*>* temporary_marks)
{
    CBlockIndex* pblockindex;
    {
        MutexLockScope lock{cs_main};
        pblockindex = chainman.m_blockman.LookupBlockIndex(block_hash);
        if (!pblockindex) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    }
    BlockValidationState state;
    Chainstate& chainstate{chainman.GetActiveChainstate()};
    if (!chainstate.InvalidateBlock(state, pblockindex, temporary_marks)) {
        if (state.IsValid() && chainman.m_interrupt.IsRaised()) throw ShuttingDownError();
        if (!state.IsValid()) {
            // The blocks taken off before the failure go back on.
            BlockValidationState reconnect;
            (void)chainstate.ActivateBestChain(reconnect);
            WriteChainStateChanges(chainstate, reconnect);
            throw MakeRPCErrorObject(RPC_DATABASE_ERROR, state.Describe());
        }
    }
    (void)chainstate.ActivateBestChain(state);
    WriteChainStateChanges(chainstate, state);
}

void ReconsiderBlockByHash(ChainstateManager& chainman, const uint256& block_hash)
{
    {
        MutexLockScope lock{cs_main};
        CBlockIndex* pblockindex{chainman.m_blockman.LookupBlockIndex(block_hash)};
        if (!pblockindex) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
        chainman.CurrentChainstate().ClearFailureFlagsAround(pblockindex);
        chainman.RecomputeBestHeader();
    }
    ActivateEveryChainstate(chainman);
}

void TakeBackTemporaryMarks(ChainstateManager& chainman, const std::vector<CBlockIndex*>& marks)
{
    {
        MutexLockScope lock{cs_main};
        chainman.CurrentChainstate().TakeBackFailureMarks(marks);
    }
    ActivateEveryChainstate(chainman);
}

namespace {

RPCArg BlockHashArg(const std::string& description)
{
    return {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, description};
}

const RPCResult NULL_RESULT{RPCResult::Type::JSON_NULL, "", ""};

} // namespace

RPCHelpMan invalidateblock()
{
    return RPCHelpMan{
        "invalidateblock",
        "Permanently marks a block as invalid, as if it violated a consensus rule.\n",
        {BlockHashArg("the hash of the block to mark as invalid")},
        NULL_RESULT,
        ExamplesOf("invalidateblock", "\"blockhash\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            MutexLockScope marks_lock{chainman.m_marks_mutex};
            InvalidateBlockByHash(chainman, ParseHashValue(self.ArgValue<const UniValue&>(0), "blockhash"));
            return UniValue{};
        },
    };
}

RPCHelpMan reconsiderblock()
{
    return RPCHelpMan{
        "reconsiderblock",
        "Removes invalidity status of a block, its ancestors and its descendants, reconsider them for activation.\n"
        "This can be used to undo the effects of invalidateblock.\n",
        {BlockHashArg("the hash of the block to reconsider")},
        NULL_RESULT,
        ExamplesOf("reconsiderblock", "\"blockhash\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            MutexLockScope marks_lock{chainman.m_marks_mutex};
            ReconsiderBlockByHash(chainman, ParseHashValue(self.ArgValue<const UniValue&>(0), "blockhash"));
            return UniValue{};
        },
    };
}

RPCHelpMan preciousblock()
{
    return RPCHelpMan{
        "preciousblock",
        "Treats a block as if it were received before others with the same work.\n"
        "\n"
        "A later preciousblock call can override the effect of an earlier one.\n"
        "\n"
        "The effects of preciousblock are not retained across restarts.\n",
        {BlockHashArg("the hash of the block to mark as precious")},
        NULL_RESULT,
        ExamplesOf("preciousblock", "\"blockhash\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashValue(self.ArgValue<const UniValue&>(0), "blockhash")};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            MutexLockScope marks_lock{chainman.m_marks_mutex};
            CBlockIndex* pblockindex;
            {
                MutexLockScope lock{cs_main};
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (!pblockindex) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            }
            BlockValidationState state;
            (void)chainman.GetActiveChainstate().MakeBlockPrecious(state, pblockindex);
            if (!state.IsValid()) throw MakeRPCErrorObject(RPC_DATABASE_ERROR, state.Describe());
            return UniValue{};
        },
    };
}

RPCHelpMan verifychain()
{
    return RPCHelpMan{
        "verifychain",
        "Verifies blockchain database.\n",
        {
            {"checklevel", RPCArg::Type::NUM, RPCArg::DefaultText{strprintf("%d, range=0-4", DEFAULT_CHECKLEVEL)},
             strprintf("How thorough the block verification is:\n%s",
                       JoinPrefixedItems(g_check_level_descriptions, "\n"))},
            {"nblocks", RPCArg::Type::NUM, RPCArg::DefaultText{strprintf("%d, 0=all", DEFAULT_CHECKBLOCKS)},
             "The number of blocks to check."},
        },
        RPCResult{RPCResult::Type::BOOL, "",
                  "Verification finished successfully. If false, check debug.log for reason."},
        ExamplesOf("verifychain", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int check_level{request.params.at_index(0).is_null() ? static_cast<int>(DEFAULT_CHECKLEVEL)
                                                              : request.params.at_index(0).AsInteger<int32_t>()};
            const int check_depth{request.params.at_index(1).is_null() ? static_cast<int>(DEFAULT_CHECKBLOCKS)
                                                              : request.params.at_index(1).AsInteger<int32_t>()};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            MutexLockScope lock{cs_main};
            Chainstate& active_chainstate{chainman.CurrentChainstate()};
            return CVerifyDB{chainman.GetNotifications()}.VerifyDB(active_chainstate, chainman.GetConsensus(),
                                                                  active_chainstate.CoinsTip(), check_level,
                                                                  check_depth) == VerifyDBResult::Success;
        },
    };
}
