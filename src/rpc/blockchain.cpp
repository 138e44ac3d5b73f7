#include <rpc/blockchain.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/consensus.h>
#include <logging/logging.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/shared_docs.h>
#include <rpc/util.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <validation.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>

const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman)
{
    MutexLockScope lock{cs_main};
    const CChain& active_chain{chainman.ActiveChain()};
    if (param.is_number()) {
        const int height{param.AsInteger<int32_t>()};
        if (height < 0) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, strprintf("Target block height %d is negative", height));
        }
        const int tip_height{active_chain.Height()};
        if (height > tip_height) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                     strprintf("Target block height %d after current tip %d", height, tip_height));
        }
        return active_chain[height];
    }
    const uint256 hash{ParseHashValue(param, "hash_or_height")};
    const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(hash)};
    if (!entry) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    return entry;
}

double ComputeDifficulty(const CBlockIndex& blockindex)
{
    int exponent{static_cast<int>((blockindex.nBits >> 24) & 0xff)};
    double difficulty{65535.0 / static_cast<double>(blockindex.nBits & 0x00ffffff)};
    for (; exponent < 29; ++exponent) difficulty *= 256.0;
    for (; exponent > 29; --exponent) difficulty *= 1.0 / 256.0;
    return difficulty;
}

void EnsureBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex, bool check_for_undo)
{
    if (blockindex.nStatus & (check_for_undo ? BLOCK_HAVE_UNDO_DATA : BLOCK_HAVE_DATA)) return;
    if (blockman.BlockDataPruned(blockindex)) {
        throw MakeRPCErrorObject(RPC_MISC_ERROR, strprintf("%s not available (pruned data)",
                                                           check_for_undo ? "Undo data" : "Block"));
    }
    if (check_for_undo) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Undo data not available");
    throw MakeRPCErrorObject(RPC_MISC_ERROR, "Block not available (not fully downloaded)");
}

CBlock ReadBlockForRPC(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    {
        MutexLockScope lock{cs_main};
        EnsureBlockDataAvailable(blockman, blockindex, /*check_for_undo=*/false);
    }
    CBlock block;
    // The data may have been pruned since the check.
    if (!blockman.ReadBlock(block, blockindex)) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Block not found on disk");
    return block;
}

std::vector<std::byte> ReadRawBlockForRPC(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    FlatFilePos pos;
    {
        MutexLockScope lock{cs_main};
        EnsureBlockDataAvailable(blockman, blockindex, /*check_for_undo=*/false);
        pos = blockindex.GetBlockPos();
    }
    auto data{blockman.ReadRawBlock(pos)};
    if (!data) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Block not found on disk");
    return std::move(*data);
}

CBlockUndo ReadBlockUndoForRPC(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    CBlockUndo undo;
    // The genesis block spends nothing and has no undo data.
    if (blockindex.nHeight == 0) return undo;
    {
        MutexLockScope lock{cs_main};
        EnsureBlockDataAvailable(blockman, blockindex, /*check_for_undo=*/true);
    }
    if (!blockman.ReadBlockUndo(undo, blockindex)) {
        throw MakeRPCErrorObject(RPC_MISC_ERROR, "Can't read undo data from disk");
    }
    return undo;
}

UniValue headerToJSON(const CBlockIndex& tip, const CBlockIndex& blockindex, const uint256& pow_limit)
{
    UniValue result{UniValue::VOBJ};
    result.set_member("hash", blockindex.GetBlockHash().ToHexString());
    const CBlockIndex* next{tip.GetAncestor(blockindex.nHeight + 1)};
    if (next && next->pprev != &blockindex) next = nullptr;
    const int confirmations{next ? tip.nHeight - blockindex.nHeight + 1 : &blockindex == &tip ? 1 : -1};
    // The transaction count is set once, when the block's data arrives.
    uint32_t tx_count;
    {
        MutexLockScope lock{cs_main};
        tx_count = blockindex.nTx;
    }
    result.set_member("confirmations", confirmations);
    result.set_member("height", blockindex.nHeight);
    result.set_member("version", blockindex.nVersion);
    result.set_member("versionHex", strprintf("%08x", static_cast<uint32_t>(blockindex.nVersion)));
    result.set_member("merkleroot", blockindex.hashMerkleRoot.ToHexString());
    result.set_member("time", uint64_t{blockindex.nTimestamp});
    result.set_member("mediantime", blockindex.MedianTimePast());
    result.set_member("nonce", uint64_t{blockindex.nHeaderNonce});
    result.set_member("bits", strprintf("%08x", blockindex.nBits));
    result.set_member("target", GetTarget(blockindex, pow_limit).ToHexString());
    result.set_member("difficulty", ComputeDifficulty(blockindex));
    result.set_member("chainwork", blockindex.nChainWork.ToHexString());
    result.set_member("nTx", uint64_t{tx_count});
    if (blockindex.pprev) result.set_member("previousblockhash", blockindex.pprev->GetBlockHash().ToHexString());
    if (next) result.set_member("nextblockhash", next->GetBlockHash().ToHexString());
    return result;
}

UniValue coinbaseTxToJSON(const CTransaction& coinbase_tx)
{
    CHECK_NONFATAL(!coinbase_tx.vin.empty());
    const CTxIn& in0{coinbase_tx.vin[0]};
    UniValue result{UniValue::VOBJ};
    result.set_member("version", uint64_t{coinbase_tx.version});
    result.set_member("locktime", uint64_t{coinbase_tx.nLockTime});
    result.set_member("sequence", uint64_t{in0.nSequence});
    result.set_member("coinbase", BytesToHex(std::span{in0.scriptSig.data(), in0.scriptSig.size()}));
    const std::vector<std::vector<uint8_t>>& witness_stack{in0.scriptWitness.stack};
    if (!witness_stack.empty()) {
        CHECK_NONFATAL(witness_stack.size() == 1);
        result.set_member("witness", BytesToHex(witness_stack[0]));
    }
    return result;
}

namespace {

const std::string UNIX_EPOCH_TIME{"UNIX epoch time"};
const std::string EXAMPLE_BLOCK_HASH{"\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\""};

/** The command line and JSON-RPC example of one call. */
RPCExamples ExamplesOf(const std::string& method, const std::string& args)
{
    return RPCExamples{CliExampleLine(method, args) + RpcCurlExampleLine(method, args)};
}

/** The block's undo data when it is stored and not pruned, else nothing. */
std::optional<CBlockUndo> UndoDataIfAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    {
        MutexLockScope lock{cs_main};
        if (blockman.BlockDataPruned(blockindex)) return std::nullopt;
    }
    {
        MutexLockScope lock{cs_main};
        if (!(blockindex.nStatus & BLOCK_HAVE_UNDO_DATA)) return std::nullopt;
    }
    CBlockUndo undo;
    if (!blockman.ReadBlockUndo(undo, blockindex)) {
        throw MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Undo data expected but can't be read. This could be due to disk "
                                                     "corruption or a conflict with a pruning event.");
    }
    return undo;
}

} // namespace

UniValue blockToJSON(const node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip,
                     const CBlockIndex& blockindex, TxVerbosity verbosity, const uint256& pow_limit)
{
    UniValue result{headerToJSON(tip, blockindex, pow_limit)};
    const size_t stripped_size{GetBlockSerializedSize(TX_NO_WITNESS, block)};
    const size_t size{GetBlockSerializedSize(TX_WITH_WITNESS, block)};
    result.set_member("strippedsize", uint64_t{stripped_size});
    result.set_member("size", uint64_t{size});
    result.set_member("weight", static_cast<int64_t>(stripped_size * (WITNESS_SCALE_FACTOR - 1) + size));
    CHECK_NONFATAL(!block.vtx.empty());
    result.set_member("coinbase_tx", coinbaseTxToJSON(*block.vtx[0]));

    UniValue txs{UniValue::VARR};
    txs.reserve_values(block.vtx.size());
    if (verbosity == TxVerbosity::SHOW_IDS) {
        for (const CTransactionRef& tx : block.vtx) txs.append(tx->GetHash().ToHexString());
    } else {
        const std::optional<CBlockUndo> undo{UndoDataIfAvailable(blockman, blockindex)};
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            // The coinbase has no undo record; the others follow it in block order.
            const CTxUndo* txundo{undo && i > 0 ? &undo->vtxundo.at(i - 1) : nullptr};
            UniValue entry{UniValue::VOBJ};
            TxToUniv(*block.vtx[i], uint256{}, entry, /*include_hex=*/true, txundo, verbosity);
            txs.append(std::move(entry));
        }
    }
    result.set_member("tx", std::move(txs));
    return result;
}

std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CChain& chain)
{
    const CBlockIndex* first_block{chain[1]};
    const CBlockIndex* tip{chain.Tip()};
    if (!first_block || !tip) return std::nullopt;
    if ((tip->nStatus & BLOCK_HAVE_MASK) != BLOCK_HAVE_MASK) return tip->nHeight;
    const CBlockIndex* first_unpruned{blockman.FirstBlockWithStatus(*tip, BLOCK_HAVE_MASK, first_block)};
    if (first_unpruned == first_block) return std::nullopt;
    return CHECK_NONFATAL(first_unpruned->pprev)->nHeight;
}

namespace {

RPCHelpMan getbestblockhash()
{
    return RPCHelpMan{
        "getbestblockhash",
        "Returns the hash of the best (tip) block in the most-work fully-validated chain.\n",
        {},
        RPCResult{RPCResult::Type::STR_HEX, "", "the block hash, hex-encoded"},
        ExamplesOf("getbestblockhash", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            MutexLockScope lock{cs_main};
            return CHECK_NONFATAL(chainman.ActiveTip())->GetBlockHash().ToHexString();
        },
    };
}

RPCHelpMan getblockcount()
{
    return RPCHelpMan{
        "getblockcount",
        "Returns the height of the most-work fully-validated chain.\nThe genesis block has height 0.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The current block count"},
        ExamplesOf("getblockcount", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            MutexLockScope lock{cs_main};
            return chainman.ActiveHeight();
        },
    };
}

RPCHelpMan getblockhash()
{
    return RPCHelpMan{
        "getblockhash",
        "Returns hash of block in best-block-chain at height provided.\n",
        {
            {"height", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The height index"},
        },
        RPCResult{RPCResult::Type::STR_HEX, "", "The block hash"},
        ExamplesOf("getblockhash", "1000"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            MutexLockScope lock{cs_main};
            const CChain& active_chain{chainman.ActiveChain()};
            const int height{self.ArgValue<int>(0)};
            if (height < 0 || height > active_chain.Height()) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Block height out of range");
            }
            return active_chain[height]->GetBlockHash().ToHexString();
        },
    };
}

RPCHelpMan getdifficulty()
{
    return RPCHelpMan{
        "getdifficulty",
        "Returns the proof-of-work difficulty as a multiple of the minimum difficulty.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "the proof-of-work difficulty as a multiple of the minimum difficulty."},
        ExamplesOf("getdifficulty", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            MutexLockScope lock{cs_main};
            return ComputeDifficulty(*CHECK_NONFATAL(chainman.ActiveChain().Tip()));
        },
    };
}

/** The entry of hash (-5 when unknown) and the active tip, read together. */
std::pair<const CBlockIndex*, const CBlockIndex*> LookupBlockAndTip(ChainstateManager& chainman, const uint256& hash)
{
    MutexLockScope lock{cs_main};
    const CBlockIndex* blockindex{chainman.m_blockman.LookupBlockIndex(hash)};
    if (!blockindex) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    return {blockindex, CHECK_NONFATAL(chainman.ActiveTip())};
}

RPCArgOptions SkipTypeCheck()
{
    RPCArgOptions options;
    options.no_type_check = true;
    return options;
}

/** The documentation of the header object; chainwork's text differs by command. */
std::vector<RPCResult> HeaderResultDocs(const std::string& chainwork_description)
{
    return {
        {RPCResult::Type::STR_HEX, "hash", "the block hash (same as provided)"},
        {RPCResult::Type::NUM, "confirmations", "The number of confirmations, or -1 if the block is not on the main chain"},
        {RPCResult::Type::NUM, "height", "The block height or index"},
        {RPCResult::Type::NUM, "version", "The block version"},
        {RPCResult::Type::STR_HEX, "versionHex", "The block version formatted in hexadecimal"},
        {RPCResult::Type::STR_HEX, "merkleroot", "The merkle root"},
        {RPCResult::Type::NUM_TIMESTAMP, "time", "The block time expressed in " + UNIX_EPOCH_TIME},
        {RPCResult::Type::NUM_TIMESTAMP, "mediantime", "The median block time expressed in " + UNIX_EPOCH_TIME},
        {RPCResult::Type::NUM, "nonce", "The nonce"},
        {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
        {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
        {RPCResult::Type::NUM, "difficulty", "The difficulty"},
        {RPCResult::Type::STR_HEX, "chainwork", chainwork_description},
        {RPCResult::Type::NUM, "nTx", "The number of transactions in the block"},
        {RPCResult::Type::STR_HEX, "previousblockhash", /*optional=*/true, "The hash of the previous block (if available)"},
        {RPCResult::Type::STR_HEX, "nextblockhash", /*optional=*/true, "The hash of the next block (if available)"},
    };
}

/** The verbosity-1 block object, its keys in help order. */
std::vector<RPCResult> BlockResultDocs()
{
    const std::vector<RPCResult> header{
        HeaderResultDocs("Expected number of hashes required to produce the chain up to this block (in hex)")};
    const auto header_doc = [&](std::string_view key) {
        return *std::find_if(header.begin(), header.end(), [&](const RPCResult& doc) { return doc.m_key == key; });
    };
    std::vector<RPCResult> docs{header_doc("hash"), header_doc("confirmations")};
    docs.push_back({RPCResult::Type::NUM, "size", "The block size"});
    docs.push_back({RPCResult::Type::NUM, "strippedsize", "The block size excluding witness data"});
    docs.push_back({RPCResult::Type::NUM, "weight", "The block weight as defined in BIP 141"});
    docs.push_back({RPCResult::Type::OBJ, "coinbase_tx", "Coinbase transaction metadata",
                    {
                        {RPCResult::Type::NUM, "version", "The coinbase transaction version"},
                        {RPCResult::Type::NUM, "locktime", "The coinbase transaction's locktime (nLockTime)"},
                        {RPCResult::Type::NUM, "sequence", "The coinbase input's sequence number (nSequence)"},
                        {RPCResult::Type::STR_HEX, "coinbase", "The coinbase input's script"},
                        {RPCResult::Type::STR_HEX, "witness", /*optional=*/true,
                         "The coinbase input's first (and only) witness stack element, if present"},
                    }});
    for (const char* key : {"height", "version", "versionHex", "merkleroot"}) docs.push_back(header_doc(key));
    docs.push_back({RPCResult::Type::ARR, "tx", "The transaction ids",
                    {{RPCResult::Type::STR_HEX, "", "The transaction id"}}});
    for (const char* key : {"time", "mediantime", "nonce", "bits", "target", "difficulty", "chainwork", "nTx",
                            "previousblockhash", "nextblockhash"}) {
        docs.push_back(header_doc(key));
    }
    return docs;
}

RPCHelpMan getblock()
{
    return RPCHelpMan{
        "getblock",
        "If verbosity is 0, returns a string that is serialized, hex-encoded data for block 'hash'.\n"
        "If verbosity is 1, returns an Object with information about block <hash>.\n"
        "If verbosity is 2, returns an Object with information about block <hash> and information about each transaction.\n"
        "If verbosity is 3, returns an Object with information about block <hash> and information about each transaction, "
        "including prevout information for inputs (only for unpruned blocks in the current best chain).\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The block hash"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{1},
             "0 for hex-encoded data, 1 for a JSON object, 2 for JSON object with transaction data, and 3 for JSON "
             "object with transaction data including prevout information for inputs",
             SkipTypeCheck()},
        },
        {
            RPCResult{"for verbosity = 0", RPCResult::Type::STR_HEX, "",
                      "A string that is serialized, hex-encoded data for block 'hash'"},
            RPCResult{"for verbosity = 1", RPCResult::Type::OBJ, "", "", BlockResultDocs()},
            RPCResult{"for verbosity = 2", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ELLIPSIS, "", "Same output as verbosity = 1"},
                          {RPCResult::Type::ARR, "tx", "",
                           {
                               {RPCResult::Type::OBJ, "", "",
                                {
                                    {RPCResult::Type::ELLIPSIS, "",
                                     "The transactions in the format of the getrawtransaction RPC. Different from "
                                     "verbosity = 1 \"tx\" result"},
                                    {RPCResult::Type::NUM, "fee", /*optional=*/true,
                                     "The transaction fee in " + CURRENCY_UNIT +
                                         ", omitted if block undo data is not available"},
                                }},
                           }},
                      }},
            RPCResult{"for verbosity = 3", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ELLIPSIS, "", "Same output as verbosity = 2"},
                          {RPCResult::Type::ARR, "tx", "",
                           {
                               {RPCResult::Type::OBJ, "", "", {g_block_prevout_vin_doc}},
                           }},
                      }},
        },
        ExamplesOf("getblock", EXAMPLE_BLOCK_HASH),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashValue(self.ArgValue<const UniValue&>(0), "blockhash")};
            const int verbosity{ParseVerbosityArg(self.ArgValue<const UniValue&>(1), 1, /*allow_bool=*/true)};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const auto [blockindex, tip]{LookupBlockAndTip(chainman, hash)};
            const std::vector<std::byte> data{ReadRawBlockForRPC(chainman.m_blockman, *blockindex)};
            if (verbosity <= 0) return BytesToHex(data);

            CBlock block;
            SpanReader{data} >> WithParams(TX_WITH_WITNESS, block);
            const TxVerbosity tx_verbosity{verbosity == 1   ? TxVerbosity::SHOW_IDS
                                           : verbosity == 2 ? TxVerbosity::SHOW_DETAILS
                                                            : TxVerbosity::SHOW_PREVOUTS};
            return blockToJSON(chainman.m_blockman, block, *tip, *blockindex, tx_verbosity,
                               chainman.GetConsensus().powLimit);
        },
    };
}

RPCHelpMan getblockheader()
{
    return RPCHelpMan{
        "getblockheader",
        "If verbose is false, returns a string that is serialized, hex-encoded data for blockheader 'hash'.\n"
        "If verbose is true, returns an Object with information about blockheader <hash>.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The block hash"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{true}, "true for a json object, false for the hex-encoded data"},
        },
        {
            RPCResult{"for verbose = true", RPCResult::Type::OBJ, "", "",
                      HeaderResultDocs("Expected number of hashes required to produce the current chain")},
            RPCResult{"for verbose=false", RPCResult::Type::STR_HEX, "",
                      "A string that is serialized, hex-encoded data for block 'hash'"},
        },
        ExamplesOf("getblockheader", EXAMPLE_BLOCK_HASH),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashValue(self.ArgValue<const UniValue&>(0), "hash")};
            const bool verbose{self.ArgValue<bool>(1)};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const auto [blockindex, tip]{LookupBlockAndTip(chainman, hash)};
            if (!verbose) {
                DataStream stream;
                stream << blockindex->GetBlockHeader();
                return BytesToHex(std::span{stream.data(), stream.size()});
            }
            return headerToJSON(*tip, *blockindex, chainman.GetConsensus().powLimit);
        },
    };
}

/** The "warnings" result: one string in the deprecated form, else an array. */
RPCResult WarningsResultDoc()
{
    if (DeprecatedRpcEnabled("warnings")) {
        return {RPCResult::Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"};
    }
    return {RPCResult::Type::ARR, "warnings",
            "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a "
            "single string)",
            {{RPCResult::Type::STR, "", "warning"}}};
}

RPCHelpMan getblockchaininfo()
{
    return RPCHelpMan{
        "getblockchaininfo",
        "Returns an object containing various state info regarding blockchain processing.",
        {},
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "chain", "current network name (main, test, testnet4, signet, regtest)"},
                {RPCResult::Type::NUM, "blocks", "the height of the most-work fully-validated chain. The genesis block has height 0"},
                {RPCResult::Type::NUM, "headers", "the current number of headers we have validated"},
                {RPCResult::Type::STR_HEX, "bestblockhash", "the hash of the currently best block"},
                {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
                {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
                {RPCResult::Type::NUM, "difficulty", "the current difficulty"},
                {RPCResult::Type::STR, "pow_algo",
                 "the proof-of-work algorithm the next block must use (\"sha256d\" or \"yespower\")"},
                {RPCResult::Type::NUM, "yespower_activation_height", /*optional=*/true,
                 "the height from which yespower is required (omitted on chains where it never activates)"},
                {RPCResult::Type::NUM_TIMESTAMP, "time", "The block time expressed in " + UNIX_EPOCH_TIME},
                {RPCResult::Type::NUM_TIMESTAMP, "mediantime", "The median block time expressed in " + UNIX_EPOCH_TIME},
                {RPCResult::Type::NUM, "verificationprogress", "estimate of verification progress [0..1]"},
                {RPCResult::Type::BOOL, "initialblockdownload",
                 "(debug information) estimate of whether this node is in Initial Block Download mode"},
                {RPCResult::Type::STR_HEX, "chainwork", "total amount of work in active chain, in hexadecimal"},
                {RPCResult::Type::NUM, "size_on_disk", "the estimated size of the block and undo files on disk"},
                {RPCResult::Type::BOOL, "pruned", "if the blocks are subject to pruning"},
                {RPCResult::Type::NUM, "pruneheight", /*optional=*/true,
                 "the first block unpruned, all previous blocks were pruned (only present if pruning is enabled)"},
                {RPCResult::Type::BOOL, "automatic_pruning", /*optional=*/true,
                 "whether automatic pruning is enabled (only present if pruning is enabled)"},
                {RPCResult::Type::NUM, "prune_target_size", /*optional=*/true,
                 "the target size used by pruning (only present if automatic pruning is enabled)"},
                {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true,
                 "the block challenge (aka. block script), in hexadecimal (only present if the current network is a "
                 "signet)"},
                WarningsResultDoc(),
            }},
        ExamplesOf("getblockchaininfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            MutexLockScope lock{cs_main};
            const Chainstate& active_chainstate{chainman.GetActiveChainstate()};
            const CBlockIndex& tip{*CHECK_NONFATAL(active_chainstate.m_chain.Tip())};
            const Consensus::Params& consensus{chainman.GetConsensus()};
            const int height{tip.nHeight};

            UniValue obj{UniValue::VOBJ};
            obj.set_member("chain", chainman.GetParams().GetChainTypeString());
            obj.set_member("blocks", height);
            obj.set_member("headers", chainman.m_best_header ? chainman.m_best_header->nHeight : -1);
            obj.set_member("bestblockhash", tip.GetBlockHash().ToHexString());
            obj.set_member("bits", strprintf("%08x", tip.nBits));
            obj.set_member("target", GetTarget(tip, consensus.powLimit).ToHexString());
            obj.set_member("difficulty", ComputeDifficulty(tip));
            // The algorithm is that of the next block, not of the tip.
            obj.set_member("pow_algo", IsYespowerHeight(height + 1, consensus) ? "yespower" : "sha256d");
            if (consensus.yespowerActivationHeight != Consensus::NEVER_ACTIVE_HEIGHT) {
                obj.set_member("yespower_activation_height", consensus.yespowerActivationHeight);
            }
            obj.set_member("time", tip.GetBlockTime());
            obj.set_member("mediantime", tip.MedianTimePast());
            obj.set_member("verificationprogress", chainman.GuessVerificationProgress(&tip));
            obj.set_member("initialblockdownload", chainman.InInitialDownload());
            obj.set_member("chainwork", tip.nChainWork.ToHexString());
            const node::BlockManager& blockman{chainman.m_blockman};
            obj.set_member("size_on_disk", blockman.StoredBytes());
            obj.set_member("pruned", blockman.IsPruneMode());
            if (blockman.IsPruneMode()) {
                const std::optional<int> prune_height{GetPruneHeight(blockman, active_chainstate.m_chain)};
                obj.set_member("pruneheight", prune_height ? *prune_height + 1 : 0);
                const bool automatic{blockman.GetPruneTarget() != node::PRUNE_TARGET_MANUAL};
                obj.set_member("automatic_pruning", automatic);
                if (automatic) obj.set_member("prune_target_size", blockman.GetPruneTarget());
            }
            if (chainman.GetParams().GetChainType() == ChainKind::SIGNET) {
                obj.set_member("signet_challenge", BytesToHex(consensus.signet_challenge));
            }
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            obj.set_member("warnings", node::WarningsToJson(*CHECK_NONFATAL(node.warnings), DeprecatedRpcEnabled("warnings")));
            return obj;
        },
    };
}

RPCHelpMan pruneblockchain()
{
    return RPCHelpMan{
        "pruneblockchain",
        "Attempts to delete block and undo data up to a specified height or timestamp, if eligible for pruning.\n"
        "Requires `-prune` to be enabled at startup. While pruned data may be re-fetched in some cases (e.g., via "
        "`getblockfrompeer`), local deletion is irreversible.\n",
        {
            {"height", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
             "The block height to prune up to. May be set to a discrete height, or to a " + UNIX_EPOCH_TIME +
                 "\n                  to prune blocks whose block time is at least 2 hours older than the provided "
                 "timestamp."},
        },
        RPCResult{RPCResult::Type::NUM, "", "Height of the last block pruned"},
        ExamplesOf("pruneblockchain", "1000"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            if (!chainman.m_blockman.IsPruneMode()) {
                throw MakeRPCErrorObject(RPC_MISC_ERROR, "Cannot prune blocks because node is not in prune mode.");
            }
            MutexLockScope lock{cs_main};
            Chainstate& active_chainstate{chainman.GetActiveChainstate()};
            const CChain& active_chain{active_chainstate.m_chain};

            int height{self.ArgValue<int>(0)};
            if (height < 0) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Negative block height.");
            // Values this large are times, with a window of two hours.
            if (height > 1'000'000'000) {
                const CBlockIndex* block{active_chain.FirstWithTimeAndHeight(int64_t{height} - 7200, 0)};
                if (!block) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                             "Could not find block with at least the specified timestamp.");
                }
                height = block->nHeight;
            }
            const int chain_height{active_chain.Height()};
            // Nothing within the last blocks kept may go, so a chain no longer than them is too short as well.
            if (chain_height < static_cast<int>(chainman.GetParams().PruneAfterHeight()) ||
                chain_height - MIN_BLOCKS_TO_KEEP < 1) {
                throw MakeRPCErrorObject(RPC_MISC_ERROR, "Blockchain is too short for pruning.");
            }
            if (height > chain_height) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Blockchain is shorter than the attempted prune height.");
            }
            if (height > chain_height - MIN_BLOCKS_TO_KEEP) {
                LogDebug(QDLog::RPC, "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks.\n");
                height = chain_height - MIN_BLOCKS_TO_KEEP;
            }
            PruneBlockFilesManual(active_chainstate, height);
            return GetPruneHeight(chainman.m_blockman, active_chain).value_or(-1);
        },
    };
}

} // namespace

void AppendBlockchainRPCCommands(CRPCTable& table)
{
    static const CRPCCommand commands[]{
        {"blockchain", &getblockchaininfo},
        {"blockchain", &getbestblockhash},
        {"blockchain", &getblockcount},
        {"blockchain", &getblock},
        {"blockchain", &getblockhash},
        {"blockchain", &getblockheader},
        {"blockchain", &getdifficulty},
        {"blockchain", &pruneblockchain},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
