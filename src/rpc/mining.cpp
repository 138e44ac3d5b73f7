/*
 * Implements the RPC commands that mine blocks on request, exchange work with external miners,
 * adjust transaction priority and report mining figures. The generating commands build a template
 * through the mining interface, then let GrindBlock search for a nonce and submit the result. For
 * external miners, getblocktemplate serves a template that is cached between calls, and
 * submitblock takes the solved block back. cs_main guards the block index and the template cache,
 * but is released while nonces are tried and while a long poll waits. AppendMiningRPCCommands puts
 * the commands into the RPC table.
 */
#include <rpc/mining.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <core_io.h>
#include <deploymentstatus.h>
#include <interfaces/mining.h>
#include <key_io.h>
#include <net.h>
#include <node/context.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/shared_docs.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Fails in two ways. A string that does not parse returns false with error filled in, which lets
// generateblock go on and try it as an address. A descriptor that parses but cannot give one fixed
// script raises an RPC error at once. script is written only on success.
bool getScriptFromDescriptor(std::string_view descriptor, CScript& script, std::string& error)
{
    // Parsing puts the private keys it meets into key_provider, and the expansion below reads them
    // from there. The second provider merely receives what the expansion puts out and is not used
    // afterwards.
    FlatSigningProvider key_provider;
    const auto descriptors{ParseDescriptorString(descriptor, key_provider, error, /*require_checksum=*/false)};
    if (descriptors.empty()) return false;
    if (descriptors.size() > 1) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Multipath descriptor not accepted");
    }
    // Exactly one descriptor is left at this point: an empty list has returned and a multipath
    // string, which parses into several, has been refused.
    const Descriptor& desc{*descriptors.front()};
    if (desc.HasRangedKeys()) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                 "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?");
    }
    std::vector<CScript> scripts;
    FlatSigningProvider provider;
    // Without ranged keys the position has no influence, so 0 gives the one possible set of
    // scripts. The expansion can fail, for instance, on a hardened derivation step for which the
    // string holds only a public key.
    if (!desc.ExpandAt(0, key_provider, scripts, provider)) {
        throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Cannot derive script without private keys");
    }
    // The choice below relies on these bounds. A lone script is taken as it is; of two, index 1 is
    // the pkh; of four, index 2 is the wpkh.
    CHECK_NONFATAL(scripts.size() > 0 && scripts.size() <= 4);
    // Of combo()'s pk, pkh (and, for a compressed key, wpkh, sh(wpkh)) take
    // wpkh when there is one, else pkh.
    if (scripts.size() == 1) {
        script = scripts[0];
    } else if (scripts.size() == 4) {
        script = scripts[2];
    } else {
        script = scripts[1];
    }
    return true;
}

// Raises the nonce until the header meets its target. False means that the try budget ran out or
// the node is stopping. True with a null block_out means that the nonce range ended without a
// solution, so a new template is needed. True with block_out set means a solved block. max_tries
// is lowered in place, which lets one budget span several calls.
bool GrindBlock(ChainstateManager& chainman, CBlock&& block, uint64_t& max_tries,
                std::shared_ptr<const CBlock>& block_out, bool process_new_block)
{
    // Cleared first, so that a pointer left over from an earlier call cannot pass for a solution
    // on the early returns.
    block_out.reset();
    // The header hash covers the merkle root, so the root must be final before the first nonce is
    // tried. Computing it here also takes in transactions that the caller added after the template
    // was built.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    int32_t height;
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex* prev{chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock)};
        // The proof-of-work check depends on the height. A known parent at height 100 gives 101;
        // with an unknown parent the height after the active tip is used. cs_main is held just for
        // this lookup, because the search below can take long.
        height = prev ? prev->nHeight + 1 : chainman.ActiveChain().Height() + 1;
    }
    const Consensus::Params& params{chainman.GetConsensus()};
    // A step to the next nonce costs one try, and a header that passes at once costs none.
    // Starting at nonce 0 with max_tries at 3, the loop tests 0, 1 and 2 and then stops with no
    // tries left. The interrupt flag is part of the condition so that a long search does not hold
    // up shutdown.
    while (max_tries > 0 && block.nNonce < std::numeric_limits<uint32_t>::max() &&
           !CheckHeaderProofOfWorkAtHeight(block, height, params) && !chainman.m_interrupt.IsRaised()) {
        ++block.nNonce;
        --max_tries;
    }
    if (max_tries == 0 || chainman.m_interrupt.IsRaised()) return false;
    // The nonce has 32 bits, so this header offers no further values. The budget is not spent,
    // though, and the caller can tell this case from a solved block by the null block_out.
    if (block.nNonce == std::numeric_limits<uint32_t>::max()) return true;

    // block is moved from here, so its hash and contents must be read through block_out
    // afterwards.
    block_out = std::make_shared<const CBlock>(std::move(block));
    // The solved block goes back to the caller without entering the chain, which is how
    // generateblock serves submit=false.
    if (!process_new_block) return true;
    // The loop above has just checked the work, hence min_pow_checked. A refused block raises an
    // error instead of returning false, which stays reserved for a spent budget or a shutdown.
    if (!chainman.ProcessNewBlock(block_out, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) {
        throw MakeRPCErrorObject(RPC_INTERNAL_ERROR, "ProcessNewBlock, block not accepted");
    }
    return true;
}

namespace {

// generateBlocks passes true to fill its blocks from the pool. generateblock passes false to get a
// template with the coinbase alone, to which it adds the caller's transactions.
node::BlockCreateOptions MiningOptions(const CScript& coinbase_script, bool take_pool_transactions)
{
    node::BlockCreateOptions options;
    options.take_pool_transactions = take_pool_transactions;
    options.coinbase_sigops_reserve = 400;
    options.coinbase_payout_script = coinbase_script;
    options.coinbase_extra_zero_push = true;
    return options;
}

} // namespace

// Makes one block at a time, each from a new template, since a processed block can move the tip
// and take transactions out of the pool. When the budget ends or the node stops, the hashes found
// so far are returned without an error, so the list can be shorter than nblocks. It is empty for a
// zero or negative count.
UniValue generateBlocks(ChainstateManager& chainman, interfaces::Mining& miner, const CScript& coinbase_script,
                        int nblocks, uint64_t max_tries)
{
    UniValue hashes{UniValue::VARR};
    while (nblocks > 0 && !chainman.m_interrupt.IsRaised()) {
        auto block_template{miner.createNewBlock(MiningOptions(coinbase_script, true), /*cooldown=*/false)};
        CHECK_NONFATAL(block_template);
        std::shared_ptr<const CBlock> block;
        // max_tries is this function's own copy, and GrindBlock lowers it over all the blocks
        // together: with 1000 tries, a first block that uses 300 leaves 700 for the rest.
        if (!GrindBlock(chainman, block_template->fullBlock(), max_tries, block, /*process_new_block=*/true)) break;
        // A null block means the nonce range ended. nblocks then keeps its value, and the next
        // round tries again with a new template.
        if (block) {
            --nblocks;
            hashes.append(block->GetHash().ToHexString());
        }
    }
    return hashes;
}

// Divides the chain work gained over a window of blocks by the seconds the window spans. Chain
// work counts expected hashes, so the quotient is hashes per second. getnetworkhashps and
// getmininginfo both hold cs_main across the call, which keeps the chain still during the walk.
UniValue EstimateNetworkHashRate(int nblocks, int height, const CChain& active_chain)
{
    if (nblocks < -1 || nblocks == 0) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid nblocks. Must be a positive number or -1.");
    }
    // -1 selects the tip. An empty chain also has height -1, so it passes this check and is caught
    // by the null test below.
    if (height < -1 || height > active_chain.Height()) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Block does not exist at specified height");
    }
    const CBlockIndex* end{height == -1 ? active_chain.Tip() : active_chain[height]};
    // The genesis block has no predecessor to measure against, so the estimate is 0 there, as it
    // is for an empty chain.
    if (!end || end->nHeight == 0) return 0;
    if (nblocks == -1) {
        const Consensus::Params& params{CurrentChainParams().GetConsensus()};
        // Reaches back to the last difficulty change. With an interval of 2016 and end at height
        // 4040, 4040 % 2016 + 1 is 9, so the walk stops at block 4031, the last one before the
        // change at 4032.
        nblocks = end->nHeight % static_cast<int>(params.DifficultyAdjustmentInterval()) + 1;
    }
    // Keeps the window from reaching below the genesis block: 120 blocks asked for at height 50
    // become 50.
    nblocks = std::min(nblocks, end->nHeight);

    const CBlockIndex* start{end};
    // Block times need not rise with height. The span is therefore taken between the lowest and
    // the highest time met on the walk, not between its two ends, which could give a negative
    // difference.
    int64_t min_time{start->GetBlockTime()};
    int64_t max_time{min_time};
    for (int i = 0; i < nblocks && start->pprev; ++i) {
        start = start->pprev;
        min_time = std::min(min_time, start->GetBlockTime());
        max_time = std::max(max_time, start->GetBlockTime());
    }
    // Equal times would make the divisor below zero, so no rate is given.
    if (min_time == max_time) return 0;
    // nChainWork is cumulative, so the difference covers the blocks after start up to and
    // including end. A gain of 6000 over 600 seconds gives 10 hashes per second.
    return (end->nChainWork - start->nChainWork).ToDouble() / static_cast<double>(max_time - min_time);
}

// Maps a check result to the BIP 22 reply, in which null means accepted and a string gives the
// reason for refusal. An error on the node's side says nothing about the block itself, so it is
// raised instead of being returned as a verdict. Both proposals and submitblock answer through
// this function.
UniValue Bip22ResultValue(const BlockValidationState& state)
{
    if (state.IsValid()) return UniValue{};
    if (state.IsError()) throw MakeRPCErrorObject(RPC_VERIFY_ERROR, state.Describe());
    if (state.IsInvalid()) {
        const std::string& reason{state.GetRejectReason()};
        // A reason string is needed even when the state carries none, since null would read as
        // acceptance.
        return reason.empty() ? UniValue{"rejected"} : UniValue{reason};
    }
    return UniValue{"valid?"};
}

namespace {

// Shared by the address and the descriptor command, which both return the list made by
// generateBlocks.
const std::vector<RPCResult> GENERATED_HASHES_RESULT{
    {RPCResult::Type::STR_HEX, "", "blockhash"},
};

// Turns the address into an output script and leaves the rest to generateBlocks. The address is
// checked before any template is built, so a bad one costs no work.
RPCHelpMan generatetoaddress()
{
    return RPCHelpMan{
        "generatetoaddress",
        "Mine to a specified address and return the block hashes.",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "How many blocks are generated."},
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The address to send the newly generated quendal to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{DEFAULT_MAX_TRIES}, "How many iterations to try."},
        },
        RPCResult{RPCResult::Type::ARR, "", "hashes of blocks generated", GENERATED_HASHES_RESULT},
        RPCExamples{"\nGenerate 11 blocks to myaddress\n" + CliExampleLine("generatetoaddress", "11 \"myaddress\"") +
                    "If you are using the Zolta Core wallet, you can get a new address to send the newly generated "
                    "quendal to with:\n" +
                    CliExampleLine("getnewaddress", "")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const int nblocks{self.ArgValue<int>(0)};
            // A negative count widens with its sign: -1 is an all but endless budget.
            const uint64_t max_tries{static_cast<uint64_t>(static_cast<int64_t>(self.ArgValue<int>(2)))};
            const AddressDestination destination{ParseAddress(self.ArgValue<std::string_view>(1))};
            if (!IsValidDestination(destination)) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Error: Invalid address");
            }
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureNodeMining(node)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            return generateBlocks(chainman, miner, ScriptForDestination(destination), nblocks, max_tries);
        },
    };
}

// Differs from generatetoaddress in where the output script comes from. It also reads maxtries as
// an unsigned 64-bit number, so budgets beyond the range of int can be given here.
RPCHelpMan generatetodescriptor()
{
    return RPCHelpMan{
        "generatetodescriptor",
        "Mine to a specified descriptor and return the block hashes.",
        {
            {"num_blocks", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "How many blocks are generated."},
            {"descriptor", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The descriptor to send the newly generated quendal to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{DEFAULT_MAX_TRIES}, "How many iterations to try."},
        },
        RPCResult{RPCResult::Type::ARR, "", "hashes of blocks generated", GENERATED_HASHES_RESULT},
        RPCExamples{"\nGenerate 11 blocks to mydesc\n" + CliExampleLine("generatetodescriptor", "11 \"mydesc\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks{self.ArgValue<int>(0)};
            const uint64_t max_tries{self.ArgValue<uint64_t>(2)};
            CScript script;
            std::string error;
            // False comes from a parse failure alone, with its text in error. Ranged, multipath
            // and underivable descriptors raise their own errors inside the call.
            if (!getScriptFromDescriptor(self.ArgValue<std::string_view>(1), script, error)) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error);
            }
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureNodeMining(node)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            return generateBlocks(chainman, miner, script, num_blocks, max_tries);
        },
    };
}

// Answers calls to this name with an error that carries the help text, and so names the
// replacement. The method-not-found code lets clients treat the command as absent.
RPCHelpMan generate()
{
    return RPCHelpMan{
        "generate",
        "has been replaced by the -generate cli option. Refer to -help for more information.",
        {},
        RPCResults{{}},
        RPCExamples{""},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            throw MakeRPCErrorObject(RPC_METHOD_NOT_FOUND, self.ToString());
        },
    };
}

// The defaults, 120 blocks back from the tip, are the same values that getmininginfo passes for
// its networkhashps field.
RPCHelpMan getnetworkhashps()
{
    return RPCHelpMan{
        "getnetworkhashps",
        "Returns the estimated network hashes per second based on the last n blocks.\n"
        "Pass in [blocks] to override # of blocks, -1 specifies since last difficulty change.\n"
        "Pass in [height] to estimate the network speed at the time when a certain block was found.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Default{120},
             "The number of previous blocks to calculate estimate from, or -1 for blocks since last difficulty "
             "change."},
            {"height", RPCArg::Type::NUM, RPCArg::Default{-1}, "To estimate at the time of the given height."},
        },
        RPCResult{RPCResult::Type::NUM, "", "Hashes per second estimated"},
        ExamplesOf("getnetworkhashps", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // Held through the whole estimate, which follows pprev links from an entry of the
            // active chain; the arguments are read under it as well.
            MutexLockScope lock{cs_main};
            return EstimateNetworkHashRate(self.ArgValue<int>(0), self.ArgValue<int>(1), chainman.ActiveChain());
        },
    };
}

// Changes the fee that block selection assumes for a transaction, not the fee it pays. A negative
// delta lowers its standing. The deltas can be read back with getprioritisedtransactions, which
// also lists transactions that are not in the pool.
RPCHelpMan prioritisetransaction()
{
    return RPCHelpMan{
        "prioritisetransaction",
        "Accepts the transaction into mined blocks at a higher (or lower) priority\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id."},
            {"dummy", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE,
             "API-Compatibility for previous API. Must be zero or null.\n"
             "                  DEPRECATED. For forward compatibility use named arguments and omit this parameter."},
            {"fee_delta", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
             "The fee value (in vkp) to add (or subtract, if negative).\n"
             "                  Note, that this value is not a fee rate. It is a value to modify absolute fee of the "
             "TX.\n"
             "                  The fee is not actually paid, only the algorithm for selecting transactions into a "
             "block\n"
             "                  considers the transaction as it would have paid a higher (or lower) fee."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "Returns true"},
        RPCExamples{CliExampleLine("prioritisetransaction", "\"txid\" 0.0 10000") +
                    RpcCurlExampleLine("prioritisetransaction", "\"txid\", 0.0, 10000")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            MutexLockScope lock{cs_main};
            const Txid txid{Txid::FromUint256(ParseHashValue(self.ArgValue<const UniValue&>(0), "txid"))};
            const std::optional<double> dummy{self.OptionalArg<double>(1)};
            const CAmount fee_delta{self.ArgValue<const UniValue&>(2).AsInteger<int64_t>()};
            // An omitted value, null and 0 all pass. Any other number is refused instead of being
            // dropped silently, because a caller who sends one expects an effect that it does not
            // have.
            if (dummy && *dummy != 0) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                         "Priority is no longer supported, dummy argument to prioritisetransaction "
                                         "must be 0.");
            }
            CTxMemPool& mempool{EnsureAnyNodeMempool(request.context)};
            const CTransactionRef tx{mempool.get(txid)};
            // The dust check needs the outputs, so it runs only for a transaction found in the
            // pool, and only when the pool is limited to standard transactions. With an unknown
            // txid tx is null, and the delta is recorded without this check.
            if (mempool.Options().standard_only && tx &&
                !ListDustOutputs(*tx, mempool.Options().dust_feerate).empty()) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                         "Priority is not supported for transactions with dust outputs.");
            }
            mempool.PrioritiseTransaction(txid, fee_delta);
            return true;
        },
    };
}

// Builds one entry per record of the pool, keyed by txid. Records stay listed with in_mempool
// false when their transaction is not in the pool.
RPCHelpMan getprioritisedtransactions()
{
    return RPCHelpMan{
        "getprioritisedtransactions",
        "Returns a map of all user-created (see prioritisetransaction) fee deltas by txid, and whether the tx is "
        "present in mempool.",
        {},
        RPCResult{RPCResult::Type::OBJ_USER_KEYS,
                  "",
                  "prioritisation keyed by txid",
                  {
                      {RPCResult::Type::OBJ,
                       "<transactionid>",
                       "",
                       {
                           {RPCResult::Type::NUM, "fee_delta", "transaction fee delta in vkp"},
                           {RPCResult::Type::BOOL, "in_mempool", "whether this transaction is currently in mempool"},
                           {RPCResult::Type::NUM, "modified_fee", /*optional=*/true,
                            "modified fee in vkp. Only returned if in_mempool=true"},
                       }},
                  }},
        RPCExamples{CliExampleLine("getprioritisedtransactions", "") +
                    RpcCurlExampleLine("getprioritisedtransactions", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CTxMemPool& mempool{EnsureNodeMempool(node)};
            UniValue result{UniValue::VOBJ};
            for (const CTxMemPool::PriorityRecord& record : mempool.PrioritisedList()) {
                UniValue entry{UniValue::VOBJ};
                entry.set_member("fee_delta", int64_t{record.delta});
                entry.set_member("in_mempool", record.in_pool);
                // The key is left out when there is no fee to show, so that a missing fee cannot
                // be taken for a fee of zero.
                if (record.in_pool && record.effective_fee) entry.set_member("modified_fee", int64_t{*record.effective_fee});
                result.append_member(record.txid.ToHexString(), std::move(entry));
            }
            return result;
        },
    };
}

// The transactions of generateblock: pool transactions by txid, others raw.
std::vector<CTransactionRef> ParseGenerateBlockTransactions(const UniValue& transactions,
                                                            const node::NodeContext& node)
{
    // Keeps the order and any duplicates of the input, since the block takes the transactions
    // exactly as listed. A wrong order is not noticed here but by the validity test in
    // generateblock.
    std::vector<CTransactionRef> txs;
    for (const UniValue& element : transactions.element_values()) {
        const std::string& text{element.get_str()};
        // A string that reads as a 256-bit hash is taken as a txid and is not tried as raw data.
        // The pool is asked for on this branch only, so parsing a list of raw transactions does
        // not depend on it.
        if (const std::optional<uint256> txid{ParseUint256Hex(text)}) {
            CTransactionRef tx{EnsureNodeMempool(node).get(Txid::FromUint256(*txid))};
            if (!tx) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, strprintf("Transaction %s not in mempool.", text));
            }
            txs.push_back(std::move(tx));
            continue;
        }
        CMutableTransaction tx;
        // Only the format with witness support is tried. There, a zero in the place of the input
        // count marks the extended encoding, so a transaction without inputs cannot be told apart
        // from it; hence the hint in the error text.
        if (!ParseHexTransaction(tx, text, /*try_no_witness=*/false, /*try_witness=*/true)) {
            throw MakeRPCErrorObject(
                RPC_DESERIALIZATION_ERROR,
                strprintf("Transaction decode failed for %s. Make sure the tx has at least one input.", text));
        }
        txs.push_back(MakeTransactionRef(std::move(tx)));
    }
    return txs;
}

// Makes one block from a coinbase-only template and the caller's transactions, in contrast to
// generateBlocks, which takes its transactions from the pool. The block is tested before any work
// is spent on it, and a search without a solution is an error, as there is no partial result to
// return.
RPCHelpMan generateblock()
{
    return RPCHelpMan{
        "generateblock",
        "Mine a set of ordered transactions to a specified address or descriptor and return the block hash.",
        {
            {"output", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The address or descriptor to send the newly generated quendal to."},
            {"transactions", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "An array of hex strings which are either txids or raw transactions.\n"
             "Txids must reference transactions currently in the mempool.\n"
             "All transactions must be valid and in valid order, otherwise the block will be rejected.",
             {
                 {"rawtx/txid", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, ""},
             }},
            {"submit", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to submit the block before the RPC call returns or to return it as hex."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "hash", "hash of generated block"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true,
                       "hex of generated block, only present when submit=false"},
                  }},
        RPCExamples{"\nGenerate a block to myaddress, with txs rawtx and mempool_txid\n" +
                    CliExampleLine("generateblock", R"("myaddress" '["rawtx", "mempool_txid"]')")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string_view output{self.ArgValue<std::string_view>(0)};
            CScript coinbase_script;
            std::string error;
            // The text is tried as a descriptor first and as an address second. Only a parse
            // failure falls through to the address; a ranged or multipath descriptor raises inside
            // the call. The parser's own text in error is dropped in favour of a message that
            // names both forms.
            if (!getScriptFromDescriptor(output, coinbase_script, error)) {
                const AddressDestination destination{ParseAddress(output)};
                if (!IsValidDestination(destination)) {
                    throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Error: Invalid address or descriptor");
                }
                coinbase_script = ScriptForDestination(destination);
            }
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureNodeMining(node)};
            const std::vector<CTransactionRef> txs{
                ParseGenerateBlockTransactions(self.ArgValue<const UniValue&>(1), node)};
            const bool process_new_block{self.ArgValue<bool>(2)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};

            CBlock block;
            {
                // Kept from the building of the template to the end of the validity test, so that
                // the tip cannot move in between and the block's parent is still the tip when
                // TestBlockValidity looks at it. The search for a nonce happens after the lock is
                // released.
                MutexLockScope lock{cs_main};
                auto block_template{miner.createNewBlock(MiningOptions(coinbase_script, false), /*cooldown=*/false)};
                CHECK_NONFATAL(block_template);
                block = block_template->fullBlock();
                // The coinbase must stand alone here, so that the caller's transactions follow it
                // directly and nothing from the pool slips in between.
                CHECK_NONFATAL(block.vtx.size() == 1);
                block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
                // Without a commitment output only the merkle root changes;
                // the validity test then refuses witness data.
                node::RebuildWitnessCommitment(block, chainman);
                BlockValidationState state;
                // No nonce has been searched for yet, and GrindBlock computes the merkle root
                // again, so these two checks are turned off. Testing at this point reports a bad
                // transaction or a bad order before any tries are used.
                if (!TestBlockValidity(state, chainman.GetActiveChainstate(), block, /*check_pow=*/false,
                                       /*check_merkle_root=*/false)) {
                    throw MakeRPCErrorObject(RPC_VERIFY_ERROR,
                                             strprintf("TestBlockValidity failed: %s", state.Describe()));
                }
            }
            std::shared_ptr<const CBlock> block_out;
            uint64_t max_tries{DEFAULT_MAX_TRIES};
            // A spent budget, a shutdown and an exhausted nonce range all end in this one error.
            // Unlike generateBlocks, there is no second attempt with a new template.
            if (!GrindBlock(chainman, std::move(block), max_tries, block_out, process_new_block) || !block_out) {
                throw MakeRPCErrorObject(RPC_MISC_ERROR, "Failed to make block.");
            }
            UniValue result{UniValue::VOBJ};
            result.set_member("hash", block_out->GetHash().ToHexString());
            // The hex is given only for a block that was not submitted, since the reply is then
            // its only copy. It includes witness data, so it can be passed to submitblock later.
            if (!process_new_block) {
                DataStream stream;
                stream << TX_WITH_WITNESS(*block_out);
                result.set_member("hex", BytesToHex(std::span<const std::byte>{stream.data(), stream.size()}));
            }
            return result;
        },
    };
}

// Catches the check result of one block while it is processed.
class submitblock_StateCatcher final : public CValidationInterface
{
public:
    explicit submitblock_StateCatcher(const uint256& hash_in) : hash{hash_in} {}

    // Set from the block's hash before processing starts; BlockChecked compares against it.
    uint256 hash;
    // Stays false when no check of this block was reported, which submitblock answers with
    // "inconclusive".
    bool found{false};
    // Has a meaning only once found is true, because a fresh state already reads as valid.
    BlockValidationState state;

protected:
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state_in) override
    {
        // Subscribers are told about checks of other blocks too, for instance one that arrives
        // from a peer during the call. Without this test such a result could be returned for the
        // submitted block.
        if (block->GetHash() != hash) return;
        found = true;
        state = state_in;
    }
};

// The last template getblocktemplate built, shared by every call; guarded by
// cs_main. Keyed by the chain state manager and the hash of the block it
// builds on as well, so that a template is never served for another
// manager's chain: a manager that is gone may leave its address, and those
// of its block entries, to the next one.
constexpr int64_t BLOCK_SIGOPS_COST_LIMIT{80'000};
// Before segwit is active, getblocktemplate divides this limit and the one above by
// WITNESS_SCALE_FACTOR. With a factor of 4, 4'000'000 becomes 1'000'000 and 80'000 becomes 20'000.
constexpr int64_t BLOCK_SIZE_LIMIT{4'000'000};

// pindexPrev doubles as the mark of a usable template: while it is null, the other fields must not
// be relied on, and RefreshTemplateCache builds anew.
struct BlockTemplateCache {
    // Compared with the caller's manager but not followed.
    const ChainstateManager* chainman{nullptr};
    const CBlockIndex* pindexPrev{nullptr};
    uint256 prev_hash;
    // The pool's counter as read before the build. It decides whether the pool has changed since
    // then, and it forms the tail of the longpollid sent to clients.
    uint32_t txs_updated_at_build{0};
    // Serves the 5-second limit on rebuilds caused by pool changes; serving the template again
    // does not renew it.
    int64_t built_at_time{0};
    std::unique_ptr<interfaces::BlockTemplate> block_template;
};

// The static is made on first use and lives until the program ends. A caller may take the
// reference before locking, but must hold cs_main to read or write the fields.
BlockTemplateCache& TemplateCache()
{
    static BlockTemplateCache cache;
    return cache;
}

// Judges a proposed block without adding it to the chain. The reply is null for a block that would
// be accepted, or a BIP 22 string. Decoding and hashing need no chain state, so they are done
// before cs_main is taken.
UniValue ProposalVerdict(ChainstateManager& chainman, const UniValue& request_object)
{
    const UniValue& data{request_object.at_key("data")};
    if (!data.is_str()) throw MakeRPCErrorObject(RPC_TYPE_ERROR, "Missing data String key for proposal");
    CBlock block;
    if (!ParseHexBlock(block, data.get_str())) throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Block decode failed");
    const uint256 hash{block.GetHash()};
    MutexLockScope lock{cs_main};
    // A block that is already in the index is answered from its recorded status, without a new
    // test: "duplicate" if it has reached the connected level, "duplicate-invalid" if it is marked
    // as failed, and "duplicate-inconclusive" if neither is known, as with a block of which only
    // the header has arrived.
    if (const CBlockIndex* index{chainman.m_blockman.LookupBlockIndex(hash)}) {
        if (index->MeetsValidity(BLOCK_VALID_CONNECTED)) return "duplicate";
        if (index->nStatus & BLOCK_FAILED_VALID) return "duplicate-invalid";
        return "duplicate-inconclusive";
    }
    BlockValidationState state;
    // The return value is not needed, as state carries the verdict. A proposal has no work yet, so
    // proof of work is left out. The merkle root came from the client and is therefore checked.
    TestBlockValidity(state, chainman.GetActiveChainstate(), block, /*check_pow=*/false, /*check_merkle_root=*/true);
    return Bip22ResultValue(state);
}

// Requires that there is a tip. Without one the check raises an error, so callers do not have to
// handle an empty result. The text joined with && does not alter the condition; it only shows up
// in the failed check's message.
uint256 TipHash(interfaces::Mining& miner)
{
    const std::optional<interfaces::BlockRef> tip{miner.getTip()};
    CHECK_NONFATAL(tip.has_value() && "miner.getTip()");
    return tip->hash;
}

/** Waits, without cs_main, until the tip is no longer watched_hash or the
 *  pool's counter moved from watched_counter, the client goes, or RPC stops. */
void LongPoll(interfaces::Mining& miner, const JSONRPCRequest& request, const CTxMemPool& mempool,
              const uint256& watched_hash, uint32_t watched_counter)
{
    // The first wait lasts up to 60 seconds and later ones up to 10. A new tip ends a wait early,
    // but the pool counter is read only after a wait. With an unchanged tip, a pool change at
    // second 5 is noticed at 60, and one at second 63 is noticed at 70.
    double timeout_ms{60'000};
    // The function does not report why it ended. The caller reads the tip again and asks
    // IsRPCRunning itself.
    while (IsRPCRunning()) {
        const std::optional<interfaces::BlockRef> tip{
            WaitForTipChangeWhileClientStays(miner, request, watched_hash, timeout_ms)};
        if (!tip || tip->hash != watched_hash || request.ClientGone()) break;
        if (mempool.GetTransactionsUpdated() != watched_counter) break;
        timeout_ms = 10'000;
    }
}

/** Rebuilds the cache when the tip moved, or the pool changed and the
 *  template is more than 5 seconds old. The caller holds cs_main. */
void RefreshTemplateCache(BlockTemplateCache& cache, ChainstateManager& chainman, interfaces::Mining& miner,
                          const CTxMemPool& mempool, const uint256& tip_hash)
{
    // Read once, so that the age test and the stored build time use the same moment.
    const int64_t now{NodeClock::Current()};
    // Compared by entry rather than read through the cached pointer, which
    // may belong to a chain state manager that is gone.
    const CBlockIndex* prev{chainman.m_blockman.LookupBlockIndex(tip_hash)};
    // Another manager, an unusable cache or a different tip forces a rebuild at once, while pool
    // changes are held back by age. With built_at_time at 100 and a changed counter, a call at 105
    // still gets the old template, since 5 is not more than 5; a call at 106 gets a new one.
    const bool stale{cache.chainman != &chainman || !cache.pindexPrev || cache.pindexPrev != prev ||
                     cache.prev_hash != tip_hash ||
                     (mempool.GetTransactionsUpdated() != cache.txs_updated_at_build && now - cache.built_at_time > 5)};
    if (!stale) return;
    // Cleared before the build and set again after it. If createNewBlock throws or the check below
    // fails, the cache stays marked as unusable and the next call starts over, instead of serving
    // a half-updated template.
    cache.pindexPrev = nullptr;
    cache.chainman = &chainman;
    // Read before the build, so a transaction that arrives while the template is being made counts
    // as a later change and not as one already taken in.
    cache.txs_updated_at_build = mempool.GetTransactionsUpdated();
    cache.built_at_time = now;
    node::BlockCreateOptions options;
    options.take_pool_transactions = true;
    options.coinbase_sigops_reserve = 400;
    // This script only fills the coinbase of the template. Clients make their own coinbase:
    // TemplateTransactions leaves this one out of the reply, and coinbasevalue tells them the
    // amount.
    options.coinbase_payout_script = CScript() << OP_TRUE;
    options.coinbase_extra_zero_push = true;
    cache.block_template = miner.createNewBlock(options, /*cooldown=*/false);
    CHECK_NONFATAL(cache.block_template && "block_template");
    cache.pindexPrev = prev;
    cache.prev_hash = tip_hash;
}

// Lists the transactions after the coinbase in block order. block must hold the same transactions
// in the same order as block_template, because fees and sigop costs are matched by position.
UniValue TemplateTransactions(const CBlock& block, interfaces::BlockTemplate& block_template, bool segwit_active)
{
    // These two lists do not count the coinbase, while block.vtx starts with it. Hence the shift
    // by one below: vtx[1] goes with fees[0].
    const std::vector<CAmount> fees{block_template.transactionFees()};
    const std::vector<int64_t> sigop_costs{block_template.transactionSigopCosts()};
    std::map<Txid, int64_t> positions;
    UniValue transactions{UniValue::VARR};
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        // With the coinbase at 0, the position in the block equals the 1-based index that
        // "depends" uses. Parents come before their children in a block, so one pass is enough: if
        // vtx[3] spends an output of vtx[1], its list is [1]. Parents outside the block are not in
        // the map and are left out.
        positions[tx.GetHash()] = static_cast<int64_t>(i);
        if (tx.IsCoinBase()) continue;
        const size_t n{i - 1};
        UniValue entry{UniValue::VOBJ};
        entry.set_member("data", TransactionToHex(tx));
        entry.set_member("txid", tx.GetHash().ToHexString());
        entry.set_member("hash", tx.GetWitnessHash().ToHexString());
        UniValue depends{UniValue::VARR};
        for (const CTxIn& txin : tx.vin) {
            if (const auto it{positions.find(txin.prevout.hash)}; it != positions.end()) depends.append(it->second);
        }
        entry.set_member("depends", std::move(depends));
        // at() raises if the list is shorter than the block, rather than reading past its end.
        entry.set_member("fee", int64_t{fees.at(n)});
        int64_t sigops{sigop_costs.at(n)};
        // Sigop costs are kept in scaled units, whereas a client without segwit expects plain
        // counts. The check makes sure that the division loses nothing: with a factor of 4, a cost
        // of 80 becomes 20.
        if (!segwit_active) {
            CHECK_NONFATAL(sigops % int64_t{WITNESS_SCALE_FACTOR} == 0 && "nTxSigOps % WITNESS_SCALE_FACTOR == 0");
            sigops /= int64_t{WITNESS_SCALE_FACTOR};
        }
        entry.set_member("sigops", sigops);
        entry.set_member("weight", int64_t{TransactionWeight(tx)});
        transactions.append(std::move(entry));
    }
    return transactions;
}

/** The version after version-bits negotiation with the client's rules;
 *  fills "rules" and "vbavailable". -8 for an active rule the client must know. */
int32_t NegotiateVersionBits(int32_t version, const TemplateRules& status, const std::set<std::string>& client_rules,
                             UniValue& rules, UniValue& vbavailable)
{
    // The leading "!" is the BIP 9 mark for a rule that a client must not ignore if it does not
    // understand it.
    const auto rule_name = [](const std::string& name, const TemplateRuleInfo& info) {
        return info.gbt_optional_rule ? name : "!" + name;
    };
    for (const auto& [name, info] : status.signalling) {
        vbavailable.set_member(rule_name(name, info), info.bit);
        // A client that does not know a mandatory rule must not signal readiness for it, so the
        // bit is taken out: with mask 0x4, version 0x20000004 becomes 0x20000000. vbavailable
        // still names the deployment, so the client can see what it lacks.
        if (!info.gbt_optional_rule && !client_rules.count(name)) version &= ~static_cast<int32_t>(info.mask);
    }
    for (const auto& [name, info] : status.locked_in) {
        // For a locked-in rule the bit is set whether or not the template already had it, and then
        // cleared again for a client that lacks a mandatory rule. The two steps must stay in this
        // order.
        version |= static_cast<int32_t>(info.mask);
        vbavailable.set_member(rule_name(name, info), info.bit);
        if (!info.gbt_optional_rule && !client_rules.count(name)) version &= ~static_cast<int32_t>(info.mask);
    }
    for (const auto& [name, info] : status.active) {
        rules.append(rule_name(name, info));
        // Clearing a bit does not help with a rule that is already enforced, as a block that
        // breaks it would be invalid. The call therefore fails when the client does not name the
        // rule; an optional one is merely listed.
        if (!info.gbt_optional_rule && !client_rules.count(name)) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                     strprintf("Support for '%s' rule requires explicit client support", name));
        }
    }
    return version;
}

// Describes the object that getblocktemplate builds. The optional keys mirror conditions in its
// handler: weightlimit needs active segwit, signet_challenge a signet, and
// default_witness_commitment a required coinbase output.
std::vector<RPCResult> BlockTemplateResultDocs()
{
    return {
        {RPCResult::Type::NUM, "version", "The preferred block version"},
        {RPCResult::Type::ARR, "rules", "specific block rules that are to be enforced",
         {{RPCResult::Type::STR, "", "name of a rule the client must understand to some extent; see BIP 9 for format"}}},
        {RPCResult::Type::OBJ_USER_KEYS, "vbavailable", "set of pending, supported versionbit (BIP 9) softfork deployments",
         {{RPCResult::Type::NUM, "rulename", "identifies the bit number as indicating acceptance and readiness for the named softfork rule"}}},
        {RPCResult::Type::ARR, "capabilities", "",
         {{RPCResult::Type::STR, "value", "A supported feature, for example 'proposal'"}}},
        {RPCResult::Type::NUM, "vbrequired", "bit mask of versionbits the server requires set in submissions"},
        {RPCResult::Type::STR, "previousblockhash", "The hash of current highest block"},
        {RPCResult::Type::ARR, "transactions", "contents of non-coinbase transactions that should be included in the next block",
         {
             {RPCResult::Type::OBJ, "", "",
              {
                  {RPCResult::Type::STR_HEX, "data", "transaction data encoded in hexadecimal (byte-for-byte)"},
                  {RPCResult::Type::STR_HEX, "txid", "transaction hash excluding witness data, shown in byte-reversed hex"},
                  {RPCResult::Type::STR_HEX, "hash", "transaction hash including witness data, shown in byte-reversed hex"},
                  {RPCResult::Type::ARR, "depends", "array of numbers",
                   {{RPCResult::Type::NUM, "", "transactions before this one (by 1-based index in 'transactions' list) that must be present in the final block if this one is"}}},
                  {RPCResult::Type::NUM, "fee", "difference in value between transaction inputs and outputs (in vkp); for coinbase transactions, this is a negative Number of the total collected block fees (ie, not including the block subsidy); if key is not present, fee is unknown and clients MUST NOT assume there isn't one"},
                  {RPCResult::Type::NUM, "sigops", "total SigOps cost, as counted for purposes of block limits; if key is not present, sigop cost is unknown and clients MUST NOT assume it is zero"},
                  {RPCResult::Type::NUM, "weight", "total transaction weight, as counted for purposes of block limits"},
              }},
         }},
        {RPCResult::Type::OBJ_USER_KEYS, "coinbaseaux", "data that should be included in the coinbase's scriptSig content",
         {{RPCResult::Type::STR_HEX, "key", "values must be in the coinbase (keys may be ignored)"}}},
        {RPCResult::Type::NUM, "coinbasevalue", "maximum allowable input to coinbase transaction, including the generation award and transaction fees (in vkp)"},
        {RPCResult::Type::STR, "longpollid", "an id to include with a request to longpoll on an update to this template"},
        {RPCResult::Type::STR, "target", "The hash target"},
        {RPCResult::Type::NUM_TIMESTAMP, "mintime", "The minimum timestamp appropriate for the next block time, expressed in UNIX epoch time"},
        {RPCResult::Type::ARR, "mutable", "list of ways the block template may be changed",
         {{RPCResult::Type::STR, "value", "A way the block template may be changed, e.g. 'time', 'transactions', 'prevblock'"}}},
        {RPCResult::Type::STR_HEX, "noncerange", "A range of valid nonces"},
        {RPCResult::Type::NUM, "sigoplimit", "limit of sigops in blocks"},
        {RPCResult::Type::NUM, "sizelimit", "limit of block size"},
        {RPCResult::Type::NUM, "weightlimit", /*optional=*/true, "limit of block weight"},
        {RPCResult::Type::NUM_TIMESTAMP, "curtime", "current timestamp in UNIX epoch time"},
        {RPCResult::Type::STR, "bits", "compressed target of next block"},
        {RPCResult::Type::NUM, "height", "The height of the next block"},
        {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true, "Only on signet"},
        {RPCResult::Type::STR_HEX, "default_witness_commitment", /*optional=*/true, "a valid witness commitment for the unmodified block template"},
    };
}

// Answers two kinds of request. A proposal is judged by ProposalVerdict and returns early. A
// template request checks that the node is ready, may wait in a long poll, refreshes the shared
// cache and then writes the reply from a local copy of the block. cs_main is held from before the
// cache is first read until the reply is complete, except during the long poll.
RPCHelpMan getblocktemplate()
{
    return RPCHelpMan{
        "getblocktemplate",
        "If the request parameters include a 'mode' key, that is used to explicitly select between the default "
        "'template' request or a 'proposal'.\n"
        "It returns data needed to construct a block to work on.\n"
        "For full specification, see BIPs 22, 23, 9, and 145.\n",
        {
            {"template_request",
             RPCArg::Type::OBJ,
             RPCArg::Optional::REQUIRED,
             "Format of the template",
             {
                 {"mode", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
                  "This must be set to \"template\", \"proposal\" (see BIP 23), or omitted"},
                 {"capabilities", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE, "A list of strings",
                  {{"str", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
                    "client side supported feature, 'longpoll', 'coinbasevalue', 'proposal', 'serverlist', 'workid'"}}},
                 {"rules", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "A list of strings",
                  {
                      {"segwit", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "(literal) indicates client side segwit support"},
                      {"str", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "other client side supported softfork deployment"},
                  }},
                 {"longpollid", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
                  "delay processing request until the result would vary significantly from the \"longpollid\" of a "
                  "prior template"},
                 {"data", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE,
                  "proposed block data to check, encoded in hexadecimal; valid only for mode=\"proposal\""},
             }},
        },
        {
            RPCResult{"If the proposal was accepted with mode=='proposal'", RPCResult::Type::JSON_NULL, "", ""},
            RPCResult{"If the proposal was not accepted with mode=='proposal'", RPCResult::Type::STR, "",
                      "According to BIP22"},
            RPCResult{"Otherwise", RPCResult::Type::OBJ, "", "", BlockTemplateResultDocs()},
        },
        RPCExamples{CliExampleLine("getblocktemplate", "'{\"rules\": [\"segwit\"]}'") +
                    RpcCurlExampleLine("getblocktemplate", "{\"rules\": [\"segwit\"]}")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            interfaces::Mining& miner{EnsureNodeMining(node)};

            const UniValue& request_object{self.ArgValue<const UniValue&>(0)};
            std::string mode{"template"};
            // A missing or null mode means "template", while any other type than a string is an
            // error. Unknown strings are refused further down, after the rules have been read.
            if (const UniValue& mode_value{request_object.at_key("mode")}; mode_value.is_str()) {
                mode = mode_value.get_str();
            } else if (!mode_value.is_null()) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid mode");
            }
            const UniValue longpollid{request_object.at_key("longpollid")};
            // Leaves before the rules are read and before the peer and sync checks, so a proposal
            // depends on none of them. ProposalVerdict takes cs_main itself.
            if (mode == "proposal") return ProposalVerdict(chainman, request_object);
            std::set<std::string> client_rules;
            if (const UniValue& rules{request_object.at_key("rules")}; rules.is_array()) {
                for (const UniValue& rule : rules.element_values()) client_rules.insert(rule.get_str());
            }
            if (mode != "template") throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid mode");

            // Work built without peers or during the initial sync would probably extend an
            // outdated tip. Test chains skip both checks, so a lone node can serve templates
            // there.
            if (!miner.runsTestChain()) {
                if (EnsureNodeConnman(node).CountNodes(PeerDirection::Both) == 0) {
                    throw MakeRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Zolta Core is not connected!");
                }
                if (miner.inInitialDownload()) {
                    throw MakeRPCErrorObject(RPC_CLIENT_IN_INITIAL_DOWNLOAD,
                                             "Zolta Core is in initial sync and waiting for blocks...");
                }
            }
            const CTxMemPool& mempool{EnsureNodeMempool(node)};

            BlockTemplateCache& cache{TemplateCache()};
            MutexLockScope lock{cs_main};
            uint256 tip_hash{TipHash(miner)};
            // Any longpollid that is not null leads to a wait. One that is not a string carries
            // nothing to compare, so the current tip and the counter of the cached template are
            // watched instead.
            if (!longpollid.is_null()) {
                uint256 watched_hash{tip_hash};
                uint32_t watched_counter{cache.txs_updated_at_build};
                if (longpollid.is_str()) {
                    const std::string& text{longpollid.get_str()};
                    watched_hash = ParseHashValue(UniValue{text.substr(0, 64)}, "longpollid");
                    // The id is the tip hash in 64 hex digits followed by the counter in decimal,
                    // so whatever comes after the first 64 characters is the counter: a tail of
                    // "17" gives 17.
                    watched_counter = static_cast<uint32_t>(ParseLeadingInt64(text.size() > 64 ? text.substr(64) : ""));
                }
                {
                    // Connecting a block needs cs_main, so a tip change could not happen while
                    // this thread kept the lock and waited for it. The lock is taken again at the
                    // end of this scope, also when an exception passes through.
                    ReverseLock unlocked{lock, cs_main};
                    LongPoll(miner, request, mempool, watched_hash, watched_counter);
                }
                // The tip may have changed while the lock was released, so the hash read before
                // the wait is out of date. The wait also ends when RPC stops, and in that case no
                // template is built.
                tip_hash = TipHash(miner);
                if (!IsRPCRunning()) throw ShuttingDownError();
            }
            const Consensus::Params& consensus{chainman.GetConsensus()};
            if (consensus.signetRules && !client_rules.count("signet")) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                         "getblocktemplate must be called with the signet rule set (call with "
                                         "{\"rules\": [\"segwit\", \"signet\"]})");
            }
            // Asked for whether or not segwit is active at this height, so a client that does not
            // support it fails early and not only after activation.
            if (!client_rules.count("segwit")) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                         "getblocktemplate must be called with the segwit rule set (call with "
                                         "{\"rules\": [\"segwit\"]})");
            }

            RefreshTemplateCache(cache, chainman, miner, mempool, tip_hash);
            const CBlockIndex* prev{CHECK_NONFATAL(cache.pindexPrev)};
            // A local copy: the time, nonce and version set below belong to this reply and leave
            // the cached template as it was built.
            CBlock block{cache.block_template->fullBlock()};
            // A cached template can be served many times, so the time is brought up to date for
            // each reply. This has to come before the time and nBits are read further down.
            node::RefreshBlockTime(block, consensus, prev);
            block.nNonce = 0;
            // Asks about the block after prev, which is the one being built, not about prev
            // itself. The answer selects the units of the sigop counts and limits below.
            const bool segwit_active{BuriedDeploymentActiveAfter(prev, consensus, Consensus::DEPLOYMENT_SEGWIT)};

            UniValue rules{UniValue::VARR};
            rules.append("csv");
            if (segwit_active) rules.append("!segwit");
            if (consensus.signetRules) rules.append("!signet");
            UniValue vbavailable{UniValue::VOBJ};
            // Also adds to rules and vbavailable, so both must exist before this call and are
            // moved into the result only after it.
            block.nVersion = NegotiateVersionBits(
                block.nVersion, chainman.m_versionbits_cache.TemplateRuleStatus(prev, consensus), client_rules, rules,
                vbavailable);

            UniValue result{UniValue::VOBJ};
            UniValue capabilities{UniValue::VARR};
            capabilities.append("proposal");
            result.set_member("capabilities", std::move(capabilities));
            result.set_member("version", block.nVersion);
            result.set_member("rules", std::move(rules));
            result.set_member("vbavailable", std::move(vbavailable));
            // No version bit is demanded; a client is free to clear the ones that were offered.
            result.set_member("vbrequired", 0);
            result.set_member("previousblockhash", block.hashPrevBlock.ToHexString());
            result.set_member("transactions", TemplateTransactions(block, *cache.block_template, segwit_active));
            result.set_member("coinbaseaux", UniValue{UniValue::VOBJ});
            // The amount is read from the first coinbase output of the template, which is where
            // the reward is paid.
            result.set_member("coinbasevalue", int64_t{block.vtx.at(0)->vout.at(0).nValue});
            // Joins the two parts that the long-poll branch above takes apart. The counter is the
            // one from the build, not the current one, so changes that the served template lacks
            // will end the client's next poll.
            result.set_member("longpollid", tip_hash.ToHexString() + strprintf("%u", cache.txs_updated_at_build));
            result.set_member("target", CHECK_NONFATAL(DeriveTarget(block.nBits, consensus.powLimit))->ToHexString());
            const int next_height{prev->nHeight + 1};
            result.set_member("mintime", node::EarliestBlockTime(prev, consensus.DifficultyAdjustmentInterval()));
            UniValue mutable_fields{UniValue::VARR};
            // From the activation height on, "time" is no longer offered, so the client has to
            // keep the time it was given.
            if (next_height < consensus.rttActivationHeight) mutable_fields.append("time");
            mutable_fields.append("transactions");
            mutable_fields.append("prevblock");
            result.set_member("mutable", std::move(mutable_fields));
            // The bounds are two 8-digit hex numbers written together, 00000000 and ffffffff,
            // which is the full range of the 32-bit nonce.
            result.set_member("noncerange", "00000000ffffffff");
            result.set_member("sigoplimit", segwit_active ? BLOCK_SIGOPS_COST_LIMIT : BLOCK_SIGOPS_COST_LIMIT / int64_t{WITNESS_SCALE_FACTOR});
            result.set_member("sizelimit", segwit_active ? BLOCK_SIZE_LIMIT : BLOCK_SIZE_LIMIT / int64_t{WITNESS_SCALE_FACTOR});
            if (segwit_active) result.set_member("weightlimit", int64_t{MAX_BLOCK_WEIGHT});
            result.set_member("curtime", int64_t{block.GetBlockTime()});
            result.set_member("bits", strprintf("%08x", block.nBits));
            result.set_member("height", next_height);
            if (consensus.signetRules) result.set_member("signet_challenge", BytesToHex(consensus.signet_challenge));
            const node::CoinbaseTemplate coinbase{cache.block_template->coinbaseTemplate()};
            // The list is empty when the template needs no commitment, and the key is then absent.
            // More than one entry would leave it unclear which script is the commitment, hence the
            // check.
            if (!coinbase.required_outputs.empty()) {
                CHECK_NONFATAL(coinbase.required_outputs.size() == 1 && "coinbase.required_outputs.size() == 1");
                const CScript& script{coinbase.required_outputs[0].scriptPubKey};
                result.set_member("default_witness_commitment", BytesToHex(std::span{script.data(), script.size()}));
            }
            return result;
        },
    };
}

// Decodes a solved block, hands it to block processing and reports the outcome in BIP 22 form.
// ProcessNewBlock only tells whether the block was taken and whether it was new, so the reason for
// a refusal comes from a subscriber that listens during the call.
RPCHelpMan submitblock()
{
    return RPCHelpMan{
        "submitblock",
        "Attempts to submit new block to network.\n"
        "See BIP 22 for full specification.\n",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "the hex-encoded block data to submit"},
            {"dummy", RPCArg::Type::STR, RPCArg::DefaultText{"ignored"},
             "dummy value, for compatibility with BIP22. This value is ignored."},
        },
        {
            RPCResult{"If the block was accepted", RPCResult::Type::JSON_NULL, "", ""},
            RPCResult{"Otherwise", RPCResult::Type::STR, "", "According to BIP22"},
        },
        ExamplesOf("submitblock", "\"mydata\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            auto block{std::make_shared<CBlock>()};
            if (!ParseHexBlock(*block, self.ArgValue<std::string_view>(0))) {
                throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Block decode failed");
            }
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            {
                MutexLockScope lock{cs_main};
                const CBlockIndex* prev{chainman.m_blockman.LookupBlockIndex(block->hashPrevBlock)};
                // Fills in the coinbase witness nonce if the miner left it out, which depends on
                // the rules after the parent. With an unknown parent this step is skipped. The
                // block hash does not cover witness data, so it stays the same.
                if (prev) FillCoinbaseWitnessNonce(*block, prev, chainman);
            }
            auto catcher{std::make_shared<submitblock_StateCatcher>(block->GetHash())};
            ValidationSignals* signals{CHECK_NONFATAL(chainman.m_options.signals)};
            // Must be in place before processing starts, as a result reported earlier would be
            // missed. It is removed again after the call, before the result is read.
            signals->AddSharedSubscriber(catcher);
            bool new_block{false};
            const bool accepted{chainman.ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true,
                                                         &new_block)};
            signals->RemoveSharedSubscriber(catcher);
            // This test comes first: a block that was taken but not new is one the node already
            // has, whatever the subscriber heard.
            if (accepted && !new_block) return "duplicate";
            if (catcher->found) return Bip22ResultValue(catcher->state);
            // No check of the block was reported. This happens, for example, when a block is
            // stored on a side branch without being connected.
            return "inconclusive";
        },
    };
}

// Submits a header alone. Success returns null, while an invalid header raises an error, unlike
// submitblock, which returns the reason as a string.
RPCHelpMan submitheader()
{
    return RPCHelpMan{
        "submitheader",
        "Decode the given hexdata as a header and submit it as a candidate chain tip if valid.\n"
        "Throws when the header is invalid.\n",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "the hex-encoded block header data"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", "None"},
        ExamplesOf("submitheader", "\"aabbcc\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            CBlockHeader header;
            if (!ParseHexBlockHeader(header, self.ArgValue<std::string_view>(0))) {
                throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Block header decode failed");
            }
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            {
                MutexLockScope lock{cs_main};
                // A header can only be placed on a known parent. Testing for it here gives an
                // error that names the missing hash. The lock covers just the lookup and is
                // released before the header is processed.
                if (!chainman.m_blockman.LookupBlockIndex(header.hashPrevBlock)) {
                    throw MakeRPCErrorObject(RPC_VERIFY_ERROR, "Must submit previous header (" +
                                                                   header.hashPrevBlock.ToHexString() + ") first");
                }
            }
            BlockValidationState state;
            chainman.ProcessNewBlockHeaders({header}, /*min_pow_checked=*/true, state);
            // The outcome is read from state, not from the return value. A node-side error gives
            // its full description, and an invalid header gives its reject reason.
            if (state.IsValid()) return UniValue{};
            if (state.IsError()) throw MakeRPCErrorObject(RPC_VERIFY_ERROR, state.Describe());
            throw MakeRPCErrorObject(RPC_VERIFY_ERROR, state.GetRejectReason());
        },
    };
}

// Gives the next block in the same formats that getmininginfo uses for the tip, so the two can be
// compared key by key.
UniValue NextBlockJson(const CBlockIndex& next, const uint256& pow_limit)
{
    UniValue result{UniValue::VOBJ};
    result.set_member("height", next.nHeight);
    result.set_member("bits", strprintf("%08x", next.nBits));
    result.set_member("difficulty", ComputeDifficulty(next));
    result.set_member("target", GetTarget(next, pow_limit).ToHexString());
    return result;
}

// Collects figures on the tip, the last assembled template, the pool and the next block. cs_main
// is held for the whole reply, so that all the chain figures refer to the same tip.
RPCHelpMan getmininginfo()
{
    return RPCHelpMan{
        "getmininginfo",
        "Returns a json object containing mining-related information.",
        {},
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::NUM, "blocks", "The current block"},
                {RPCResult::Type::NUM, "currentblockweight", /*optional=*/true,
                 "The block weight (including reserved weight for block header, txs count and coinbase tx) of the "
                 "last assembled block (only present if a block was ever assembled)"},
                {RPCResult::Type::NUM, "currentblocktx", /*optional=*/true,
                 "The number of block transactions (excluding coinbase) of the last assembled block (only present "
                 "if a block was ever assembled)"},
                {RPCResult::Type::STR_HEX, "bits", "The current nBits, compact representation of the block difficulty target"},
                {RPCResult::Type::NUM, "difficulty", "The current difficulty"},
                {RPCResult::Type::STR_HEX, "target", "The current target"},
                {RPCResult::Type::NUM, "networkhashps", "The network hashes per second"},
                {RPCResult::Type::NUM, "pooledtx", /*optional=*/true,
                 "The size of the mempool (only present when the node has one)"},
                {RPCResult::Type::AMOUNT, "blockmintxfee",
                 "Minimum feerate of packages selected for block inclusion in " + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::STR, "chain", "current network name (main, test, testnet4, signet, regtest)"},
                {RPCResult::Type::OBJ,
                 "next",
                 "The next block",
                 {
                     {RPCResult::Type::NUM, "height", "The next height"},
                     {RPCResult::Type::STR_HEX, "bits", "The next target nBits"},
                     {RPCResult::Type::NUM, "difficulty", "The next difficulty"},
                     {RPCResult::Type::STR_HEX, "target", "The next target"},
                 }},
                {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true,
                 "The block challenge (aka. block script), in hexadecimal (only present if the current network is "
                 "a signet)"},
                WarningsResultDoc(),
            }},
        ExamplesOf("getmininginfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            MutexLockScope lock{cs_main};
            const CBlockIndex* tip{CHECK_NONFATAL(chainman.ActiveChain().Tip())};
            const Consensus::Params& params{chainman.GetConsensus()};

            UniValue result{UniValue::VOBJ};
            result.set_member("blocks", tip->nHeight);
            // Both values are unset until a template has been assembled, and the keys are then
            // left out rather than shown as zero.
            if (node::g_last_template_weight) result.set_member("currentblockweight", *node::g_last_template_weight);
            if (node::g_last_template_tx_count) result.set_member("currentblocktx", *node::g_last_template_tx_count);
            result.set_member("bits", strprintf("%08x", tip->nBits));
            result.set_member("difficulty", ComputeDifficulty(*tip));
            result.set_member("target", GetTarget(*tip, params.powLimit).ToHexString());
            result.set_member("networkhashps", EstimateNetworkHashRate(120, -1, chainman.ActiveChain()));
            if (node.mempool) {
                // A node can run without a pool, hence the test. The pool's lock is taken while
                // cs_main is already held; keep this order, as taking the two the other way round
                // elsewhere could deadlock.
                MutexLockScope pool_lock{node.mempool->cs};
                result.set_member("pooledtx", uint64_t{node.mempool->size()});
            }
            // Starts from the built-in defaults and then applies the node's settings, so the
            // reported minimum is the one configured, or the default if there are no arguments.
            node::AssemblerOptions options;
            if (node.args) node::ApplyArgsManOptions(*node.args, options);
            result.set_member("blockmintxfee", AmountToJSON(options.min_chunk_feerate.FeePerThousand()));
            result.set_member("chain", ChainTypeName(chainman.GetParams().GetChainType()));
            // A temporary entry on the stack, filled in to stand for the block after tip. It is
            // not part of the block index and is gone when the call ends.
            CBlockIndex next;
            node::NextBlockIndexFor(tip, params, next);
            result.set_member("next", NextBlockJson(next, params.powLimit));
            if (chainman.GetParams().GetChainType() == ChainKind::SIGNET) {
                result.set_member("signet_challenge", BytesToHex(params.signet_challenge));
            }
            result.set_member("warnings",
                              node::WarningsToJson(*CHECK_NONFATAL(node.warnings), DeprecatedRpcEnabled("warnings")));
            return result;
        },
    };
}

} // namespace

// Adds the commands in the order of the array, each under the name taken from its own help object.
void AppendMiningRPCCommands(CRPCTable& table)
{
    // The table is given pointers to these entries, so the array is static and outlives this call.
    // A new command of this file needs a line here to become callable.
    static const CRPCCommand commands[]{
        {"mining", &getnetworkhashps},
        {"mining", &getmininginfo},
        {"mining", &prioritisetransaction},
        {"mining", &getprioritisedtransactions},
        {"mining", &getblocktemplate},
        {"mining", &submitblock},
        {"mining", &submitheader},
        {"hidden", &generatetoaddress},
        {"hidden", &generatetodescriptor},
        {"hidden", &generateblock},
        {"hidden", &generate},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
