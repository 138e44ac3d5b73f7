#include <rpc/mining.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <core_io.h>
#include <interfaces/mining.h>
#include <key_io.h>
#include <node/context.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <txmempool.h>
#include <validation.h>
#include <validationinterface.h>

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

// Descriptor checksum: the BCH code over GF(32) of BIP 380.

/** Checks and strips an optional "#checksum" from text; false with error set. */
bool CheckDescriptorChecksum(std::string_view& text, bool require_checksum, std::string& error)
{
    const size_t hash_pos{text.find('#')};
    if (hash_pos != std::string_view::npos && text.find('#', hash_pos + 1) != std::string_view::npos) {
        error = "Multiple '#' symbols";
        return false;
    }
    if (hash_pos == std::string_view::npos && require_checksum) {
        error = "Missing checksum";
        return false;
    }
    const std::string_view payload{text.substr(0, hash_pos)};
    if (hash_pos != std::string_view::npos) {
        const std::string_view provided{text.substr(hash_pos + 1)};
        if (provided.size() != 8) {
            error = strprintf("Expected 8 character checksum, not %u characters", provided.size());
            return false;
        }
    }
    const std::string computed{DescriptorChecksum(payload)};
    if (computed.empty()) {
        error = "Invalid characters in payload";
        return false;
    }
    if (hash_pos != std::string_view::npos && text.substr(hash_pos + 1) != computed) {
        error = strprintf("Provided checksum '%s' does not match computed checksum '%s'",
                          std::string{text.substr(hash_pos + 1)}, computed);
        return false;
    }
    text = payload;
    return true;
}

// The argument of name(...) when text is exactly that call.
std::optional<std::string_view> CallArgument(std::string_view text, std::string_view name)
{
    if (text.size() < name.size() + 2 || text.substr(0, name.size()) != name || text[name.size()] != '(' ||
        text.back() != ')') {
        return std::nullopt;
    }
    return text.substr(name.size() + 1, text.size() - name.size() - 2);
}

} // namespace

bool getScriptFromDescriptor(std::string_view descriptor, CScript& script, std::string& error)
{
    // Only addr() and raw() are understood until the descriptor language is;
    // neither has keys, so the ranged and multipath refusals cannot arise.
    std::string_view text{descriptor};
    if (!CheckDescriptorChecksum(text, /*require_checksum=*/false, error)) return false;
    if (const auto address{CallArgument(text, "addr")}) {
        const AddressDestination dest{ParseAddress(*address)};
        if (!IsValidDestination(dest)) {
            error = "Address is not valid";
            return false;
        }
        script = ScriptForDestination(dest);
        return true;
    }
    if (const auto hex{CallArgument(text, "raw")}) {
        const auto bytes{hex->empty() ? std::nullopt : TryParseHexBytes(*hex)};
        if (!bytes) {
            error = "Raw script is not hex";
            return false;
        }
        script = CScript(bytes->begin(), bytes->end());
        return true;
    }
    const size_t open{text.find('(')};
    error = strprintf("'%s' is not a valid descriptor function", std::string{text.substr(0, open)});
    return false;
}

bool GrindBlock(ChainstateManager& chainman, CBlock&& block, uint64_t& max_tries,
                std::shared_ptr<const CBlock>& block_out, bool process_new_block)
{
    block_out.reset();
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    int32_t height;
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex* prev{chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock)};
        height = prev ? prev->nHeight + 1 : chainman.ActiveChain().Height() + 1;
    }
    const Consensus::Params& params{chainman.GetConsensus()};
    while (max_tries > 0 && block.nNonce < std::numeric_limits<uint32_t>::max() &&
           !CheckHeaderProofOfWorkAtHeight(block, height, params) && !chainman.m_interrupt.IsRaised()) {
        ++block.nNonce;
        --max_tries;
    }
    if (max_tries == 0 || chainman.m_interrupt.IsRaised()) return false;
    if (block.nNonce == std::numeric_limits<uint32_t>::max()) return true;

    block_out = std::make_shared<const CBlock>(std::move(block));
    if (!process_new_block) return true;
    if (!chainman.ProcessNewBlock(block_out, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) {
        throw MakeRPCErrorObject(RPC_INTERNAL_ERROR, "ProcessNewBlock, block not accepted");
    }
    return true;
}

namespace {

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

UniValue generateBlocks(ChainstateManager& chainman, interfaces::Mining& miner, const CScript& coinbase_script,
                        int nblocks, uint64_t max_tries)
{
    UniValue hashes{UniValue::VARR};
    while (nblocks > 0 && !chainman.m_interrupt.IsRaised()) {
        auto block_template{miner.createNewBlock(MiningOptions(coinbase_script, true), /*cooldown=*/false)};
        CHECK_NONFATAL(block_template);
        std::shared_ptr<const CBlock> block;
        if (!GrindBlock(chainman, block_template->fullBlock(), max_tries, block, /*process_new_block=*/true)) break;
        if (block) {
            --nblocks;
            hashes.append(block->GetHash().ToHexString());
        }
    }
    return hashes;
}

UniValue Bip22ResultValue(const BlockValidationState& state)
{
    if (state.IsValid()) return UniValue{};
    if (state.IsError()) throw MakeRPCErrorObject(RPC_VERIFY_ERROR, state.Describe());
    if (state.IsInvalid()) {
        const std::string& reason{state.GetRejectReason()};
        return reason.empty() ? UniValue{"rejected"} : UniValue{reason};
    }
    return UniValue{"valid?"};
}

namespace {

const std::vector<RPCResult> GENERATED_HASHES_RESULT{
    {RPCResult::Type::STR_HEX, "", "blockhash"},
};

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

// The transactions of generateblock: pool transactions by txid, others raw.
std::vector<CTransactionRef> ParseGenerateBlockTransactions(const UniValue& transactions,
                                                            const node::NodeContext& node)
{
    std::vector<CTransactionRef> txs;
    for (const UniValue& element : transactions.element_values()) {
        const std::string& text{element.get_str()};
        if (ParseUint256Hex(text)) {
            // No memory pool exists in this node yet, so no txid can be found in it.
            (void)node;
            throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, strprintf("Transaction %s not in mempool.", text));
        }
        CMutableTransaction tx;
        if (!ParseHexTransaction(tx, text, /*try_no_witness=*/false, /*try_witness=*/true)) {
            throw MakeRPCErrorObject(
                RPC_DESERIALIZATION_ERROR,
                strprintf("Transaction decode failed for %s. Make sure the tx has at least one input.", text));
        }
        txs.push_back(MakeTransactionRef(std::move(tx)));
    }
    return txs;
}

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
                MutexLockScope lock{cs_main};
                auto block_template{miner.createNewBlock(MiningOptions(coinbase_script, false), /*cooldown=*/false)};
                CHECK_NONFATAL(block_template);
                block = block_template->fullBlock();
                CHECK_NONFATAL(block.vtx.size() == 1);
                block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
                // Without a commitment output only the merkle root changes;
                // the validity test then refuses witness data.
                node::RebuildWitnessCommitment(block, chainman);
                BlockValidationState state;
                if (!TestBlockValidity(state, chainman.GetActiveChainstate(), block, /*check_pow=*/false,
                                       /*check_merkle_root=*/false)) {
                    throw MakeRPCErrorObject(RPC_VERIFY_ERROR,
                                             strprintf("TestBlockValidity failed: %s", state.Describe()));
                }
            }
            std::shared_ptr<const CBlock> block_out;
            uint64_t max_tries{DEFAULT_MAX_TRIES};
            if (!GrindBlock(chainman, std::move(block), max_tries, block_out, process_new_block) || !block_out) {
                throw MakeRPCErrorObject(RPC_MISC_ERROR, "Failed to make block.");
            }
            UniValue result{UniValue::VOBJ};
            result.set_member("hash", block_out->GetHash().ToHexString());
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

    uint256 hash;
    bool found{false};
    BlockValidationState state;

protected:
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state_in) override
    {
        if (block->GetHash() != hash) return;
        found = true;
        state = state_in;
    }
};

RPCHelpMan submitblock()
{
    return RPCHelpMan{
        "submitblock",
        "Attempts to submit new block to network.\n"
        "See https://en.bitcoin.it/wiki/BIP_0022 for full specification.\n",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "the hex-encoded block data to submit"},
            {"dummy", RPCArg::Type::STR, RPCArg::DefaultText{"ignored"},
             "dummy value, for compatibility with BIP22. This value is ignored."},
        },
        {
            RPCResult{"If the block was accepted", RPCResult::Type::JSON_NULL, "", ""},
            RPCResult{"Otherwise", RPCResult::Type::STR, "", "According to BIP22"},
        },
        RPCExamples{CliExampleLine("submitblock", "\"mydata\"") + RpcCurlExampleLine("submitblock", "\"mydata\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            auto block{std::make_shared<CBlock>()};
            if (!ParseHexBlock(*block, self.ArgValue<std::string_view>(0))) {
                throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Block decode failed");
            }
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            {
                MutexLockScope lock{cs_main};
                const CBlockIndex* prev{chainman.m_blockman.LookupBlockIndex(block->hashPrevBlock)};
                if (prev) FillCoinbaseWitnessNonce(*block, prev, chainman);
            }
            auto catcher{std::make_shared<submitblock_StateCatcher>(block->GetHash())};
            ValidationSignals* signals{CHECK_NONFATAL(chainman.m_options.signals)};
            signals->AddSharedSubscriber(catcher);
            bool new_block{false};
            const bool accepted{chainman.ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true,
                                                         &new_block)};
            signals->RemoveSharedSubscriber(catcher);
            if (accepted && !new_block) return "duplicate";
            if (catcher->found) return Bip22ResultValue(catcher->state);
            return "inconclusive";
        },
    };
}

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
        RPCExamples{CliExampleLine("submitheader", "\"aabbcc\"") + RpcCurlExampleLine("submitheader", "\"aabbcc\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            CBlockHeader header;
            if (!ParseHexBlockHeader(header, self.ArgValue<std::string_view>(0))) {
                throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Block header decode failed");
            }
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            {
                MutexLockScope lock{cs_main};
                if (!chainman.m_blockman.LookupBlockIndex(header.hashPrevBlock)) {
                    throw MakeRPCErrorObject(RPC_VERIFY_ERROR, "Must submit previous header (" +
                                                                   header.hashPrevBlock.ToHexString() + ") first");
                }
            }
            BlockValidationState state;
            chainman.ProcessNewBlockHeaders({header}, /*min_pow_checked=*/true, state);
            if (state.IsValid()) return UniValue{};
            if (state.IsError()) throw MakeRPCErrorObject(RPC_VERIFY_ERROR, state.Describe());
            throw MakeRPCErrorObject(RPC_VERIFY_ERROR, state.GetRejectReason());
        },
    };
}

UniValue NextBlockJson(const CBlockIndex& next, const uint256& pow_limit)
{
    UniValue result{UniValue::VOBJ};
    result.set_member("height", next.nHeight);
    result.set_member("bits", strprintf("%08x", next.nBits));
    result.set_member("difficulty", ComputeDifficulty(next));
    result.set_member("target", GetTarget(next, pow_limit).ToHexString());
    return result;
}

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
                DeprecatedRpcEnabled("warnings")
                    ? RPCResult{RPCResult::Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"}
                    : RPCResult{RPCResult::Type::ARR,
                                "warnings",
                                "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return "
                                "the latest warning as a single string)",
                                {{RPCResult::Type::STR, "", "warning"}}},
            }},
        RPCExamples{CliExampleLine("getmininginfo", "") + RpcCurlExampleLine("getmininginfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            MutexLockScope lock{cs_main};
            const CBlockIndex* tip{CHECK_NONFATAL(chainman.ActiveChain().Tip())};
            const Consensus::Params& params{chainman.GetConsensus()};

            UniValue result{UniValue::VOBJ};
            result.set_member("blocks", tip->nHeight);
            if (node::g_last_template_weight) result.set_member("currentblockweight", *node::g_last_template_weight);
            if (node::g_last_template_tx_count) result.set_member("currentblocktx", *node::g_last_template_tx_count);
            result.set_member("bits", strprintf("%08x", tip->nBits));
            result.set_member("difficulty", ComputeDifficulty(*tip));
            result.set_member("target", GetTarget(*tip, params.powLimit).ToHexString());
            // The hash-rate estimate joins when that command exists.
            if (node.mempool) {
                MutexLockScope pool_lock{node.mempool->cs};
                result.set_member("pooledtx", static_cast<uint64_t>(node.mempool->size()));
            }
            node::AssemblerOptions options;
            if (node.args) node::ApplyArgsManOptions(*node.args, options);
            result.set_member("blockmintxfee", AmountToJSON(options.min_chunk_feerate.FeePerThousand()));
            result.set_member("chain", ChainTypeName(chainman.GetParams().GetChainType()));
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

void AppendMiningRPCCommands(CRPCTable& table)
{
    static const CRPCCommand commands[]{
        {"mining", &getmininginfo},
        {"mining", &submitblock},
        {"mining", &submitheader},
        {"hidden", &generatetoaddress},
        {"hidden", &generatetodescriptor},
        {"hidden", &generateblock},
        {"hidden", &generate},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
