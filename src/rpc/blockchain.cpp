/*
 * Answers JSON-RPC queries about the block chain: blocks, headers, tips, deployments, transaction
 * rates and pruning. Each command defined here is a function returning an RPCHelpMan, which pairs
 * the help text with a lambda that does the work; AppendBlockchainRPCCommands enters these
 * functions in the command table. A typical lambda parses its arguments, finds block index entries
 * under cs_main and passes them to shared helpers that read block data or build the JSON. The
 * block-reading helpers hold cs_main just long enough to check an entry's status, so the disk read
 * itself runs without it. Bad input and unreadable data are reported by throwing RPC error
 * objects.
 */
#include <rpc/blockchain.h>
#include <rpc/blockchain_internal.h>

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
#include <script/verify_flags.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <validation.h>
#include <versionbits.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <utility>

// A number is taken as a height on the active chain and other values as a block hash. The hash
// path searches the whole block index, so it can return a block off the active chain, which the
// height path can't. The result is not null: an unknown hash, or a height outside the chain,
// raises an error.
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman)
{
    // Held over both the range check and the lookup. If the chain changed in between, a height
    // accepted against one tip could lie beyond the next.
    MutexLockScope lock{cs_main};
    const CChain& active_chain{chainman.ActiveChain()};
    if (param.is_number()) {
        const int height{param.AsInteger<int32_t>()};
        if (height < 0) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, strprintf("Target block height %d is negative", height));
        }
        const int tip_height{active_chain.Height()};
        // The tip's own height is still valid: with a tip at 100, 100 is accepted and 101 is
        // refused.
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

// Turns the compact target in nBits into a multiple of the difficulty of 0x1d00ffff, which gives
// exactly 1.0. The top byte is an exponent counted in bytes and the low three bytes are the
// mantissa, so the result is 65535 / mantissa, corrected by a factor of 256 for each step between
// the exponent and 29.
double ComputeDifficulty(const CBlockIndex& blockindex)
{
    int exponent{static_cast<int>((blockindex.nBits >> 24) & 0xff)};
    double difficulty{65535.0 / static_cast<double>(blockindex.nBits & 0x00ffffff)};
    // A smaller exponent means a smaller target and so a higher difficulty. For nBits 0x1b0404cb
    // the exponent is 27 and the mantissa 263371: 65535 / 263371 is about 0.2488, and two steps of
    // 256 bring it to about 16307.4.
    for (; exponent < 29; ++exponent) difficulty *= 256.0;
    // Exponents above 29 stand for targets easier than the reference. For 0x207fffff the exponent
    // is 32, so three steps take 65535 / 8388607 down to about 4.66e-10. At most one of the two
    // loops runs, and neither does at 29.
    for (; exponent > 29; --exponent) difficulty *= 1.0 / 256.0;
    return difficulty;
}

// Returns quietly when nStatus has the flag for the wanted data and otherwise throws an error
// naming the reason. Callers hold cs_main, because the flags change as blocks arrive and are
// pruned. The answer is good only while that lock is held, so a read made after releasing it must
// still cope with failure.
void EnsureBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex, bool check_for_undo)
{
    if (blockindex.nStatus & (check_for_undo ? BLOCK_HAVE_UNDO_DATA : BLOCK_HAVE_DATA)) return;
    // Tested before the general messages because it gives the more exact reason. What falls
    // through is data that is absent for some cause other than pruning.
    if (blockman.BlockDataPruned(blockindex)) {
        throw MakeRPCErrorObject(RPC_MISC_ERROR, strprintf("%s not available (pruned data)",
                                                           check_for_undo ? "Undo data" : "Block"));
    }
    if (check_for_undo) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Undo data not available");
    throw MakeRPCErrorObject(RPC_MISC_ERROR, "Block not available (not fully downloaded)");
}

// Returns the decoded block or throws; the caller never sees a partly read one. It takes cs_main
// itself for the status check and drops it before the disk read, which would otherwise hold up
// validation for as long as the disk takes.
CBlock ReadBlockForRPC(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    {
        MutexLockScope lock{cs_main};
        EnsureBlockDataAvailable(blockman, blockindex, /*check_for_undo=*/false);
    }
    CBlock block;
    // The data may have been pruned since the check, or damaged on disk.
    if (const auto read{blockman.ReadCheckedBlock(block, blockindex)}; !read) {
        // A damaged block is reported as a database error with the reader's own message, while
        // other read failures get the general code. A client can thus tell the two apart by the
        // error code.
        if (read.error().damaged) throw MakeRPCErrorObject(RPC_DATABASE_ERROR, read.error().message);
        throw MakeRPCErrorObject(RPC_MISC_ERROR, "Block not found on disk");
    }
    return block;
}

// Hands back the stored bytes without decoding them, which spares the parsing when the caller
// wants the serialized form anyway. getblock uses it for verbosity 0.
std::vector<std::byte> ReadRawBlockForRPC(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    FlatFilePos pos;
    {
        MutexLockScope lock{cs_main};
        EnsureBlockDataAvailable(blockman, blockindex, /*check_for_undo=*/false);
        // The position is copied while the lock is held because pruning can reset it in the index
        // entry. The read below works from the copy and needs no lock.
        pos = blockindex.GetBlockPos();
    }
    auto data{blockman.ReadRawBlock(pos)};
    if (!data) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Block not found on disk");
    // Moved out of the result, since a block can be megabytes long and the local object is about
    // to be destroyed.
    return std::move(*data);
}

// For callers that can't go on without the spent outputs: absent undo data is an error here,
// whereas UndoDataIfAvailable returns nothing in the same situation. Genesis is the exception and
// gives an empty record.
CBlockUndo ReadBlockUndoForRPC(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    CBlockUndo undo;
    // The genesis block spends nothing and has no undo data.
    if (blockindex.nHeight == 0) return undo;
    {
        MutexLockScope lock{cs_main};
        // Asks for the undo flag, which can be unset while the block itself is stored, for
        // instance when a block was received but not connected to the active chain.
        EnsureBlockDataAvailable(blockman, blockindex, /*check_for_undo=*/true);
    }
    if (!blockman.ReadBlockUndo(undo, blockindex)) {
        throw MakeRPCErrorObject(RPC_MISC_ERROR, "Can't read undo data from disk");
    }
    return undo;
}

// Describes blockindex as seen from tip. The confirmations and the next block depend on the tip
// passed in, so both entries should be looked up under one lock, as LookupBlockAndTip does. The
// function takes cs_main itself for the one value that needs it.
UniValue headerToJSON(const CBlockIndex& tip, const CBlockIndex& blockindex, const uint256& pow_limit)
{
    UniValue result{UniValue::VOBJ};
    result.set_member("hash", blockindex.GetBlockHash().ToHexString());
    // The tip's ancestor one height above the block is its successor if both lie on the same
    // chain. For a block on a fork, that ancestor has a different parent, so it is dropped on the
    // next line.
    const CBlockIndex* next{tip.GetAncestor(blockindex.nHeight + 1)};
    if (next && next->pprev != &blockindex) next = nullptr;
    // With the tip at height 100, a block at height 98 on its chain gets 100 - 98 + 1 = 3. The tip
    // has no successor and is recognised by its address, which gives 1. A block off the tip's
    // chain gets -1.
    const int confirmations{next ? tip.nHeight - blockindex.nHeight + 1 : &blockindex == &tip ? 1 : -1};
    // The transaction count is set once, when the block's data arrives.
    uint32_t tx_count;
    {
        // The lock is kept to this one read. The other members come from header values and links
        // that are fixed once the entry is in the index.
        MutexLockScope lock{cs_main};
        tx_count = blockindex.nTx;
    }
    result.set_member("confirmations", confirmations);
    result.set_member("height", blockindex.nHeight);
    result.set_member("version", blockindex.nVersion);
    // The cast keeps the bit pattern, so a negative version prints as its 32-bit form: -1 becomes
    // ffffffff, and 536870912 becomes 20000000.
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
    // Genesis has no parent, and a tip or a fork block has no successor here. The link is then
    // left out of the object, in line with the two optional entries in HeaderResultDocs.
    if (blockindex.pprev) result.set_member("previousblockhash", blockindex.pprev->GetBlockHash().ToHexString());
    if (next) result.set_member("nextblockhash", next->GetBlockHash().ToHexString());
    return result;
}

// Collects the version and lock time of the transaction and the sequence, script and witness of
// its first input. blockToJSON calls it with the block's first transaction. An empty input list
// ends as an internal error before vin[0] is read.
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
    // A coinbase without witness data has an empty stack, and the member is then omitted. Where a
    // stack exists, the segwit rules allow a single element, and the check stops the command if
    // that does not hold, so no further element is dropped silently.
    if (!witness_stack.empty()) {
        CHECK_NONFATAL(witness_stack.size() == 1);
        result.set_member("witness", BytesToHex(witness_stack[0]));
    }
    return result;
}

namespace {

// Shared wording, so that the timestamps in the help texts below are described alike.
const std::string UNIX_EPOCH_TIME{"UNIX epoch time"};
// The double quotes are part of the value, so the hash appears as a JSON string argument in the
// help examples.
const std::string EXAMPLE_BLOCK_HASH{"\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\""};

/** The block's undo data when it is stored and not pruned, else nothing. */
std::optional<CBlockUndo> UndoDataIfAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    {
        // Pruning is a normal state of the node, so it leads to an empty result and not to an
        // error as in ReadBlockUndoForRPC.
        MutexLockScope lock{cs_main};
        if (blockman.BlockDataPruned(blockindex)) return std::nullopt;
    }
    {
        MutexLockScope lock{cs_main};
        // The flag is also unset for blocks without an undo record, genesis among them.
        // blockToJSON then lists the transactions without what depends on their spent outputs,
        // such as the fee.
        if (!(blockindex.nStatus & BLOCK_HAVE_UNDO_DATA)) return std::nullopt;
    }
    CBlockUndo undo;
    // Both checks passed, so the data should be on disk. A failed read is raised as an error,
    // because an empty result would look the same as that of a pruned block. No lock is held
    // during the read, so a prune can still remove the file first.
    if (!blockman.ReadBlockUndo(undo, blockindex)) {
        throw MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Undo data expected but can't be read. This could be due to disk "
                                                     "corruption or a conflict with a pruning event.");
    }
    return undo;
}

} // namespace

// Extends the object from headerToJSON with the sizes, the coinbase summary and the transaction
// list. SHOW_IDS lists plain ids, while the higher levels give an object per transaction and try
// to load the undo data for it. The block and blockindex must belong together, since the header
// part comes from one and the body from the other.
UniValue blockToJSON(const node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip,
                     const CBlockIndex& blockindex, TxVerbosity verbosity, const uint256& pow_limit)
{
    UniValue result{headerToJSON(tip, blockindex, pow_limit)};
    const size_t stripped_size{GetBlockSerializedSize(TX_NO_WITNESS, block)};
    const size_t size{GetBlockSerializedSize(TX_WITH_WITNESS, block)};
    result.set_member("strippedsize", uint64_t{stripped_size});
    result.set_member("size", uint64_t{size});
    // The stripped bytes are counted three extra times on top of the full size, so witness bytes
    // weigh 1 and the rest weigh 4, given a scale factor of 4. A stripped size of 800 and a full
    // size of 1000 give 800 * 3 + 1000 = 3400.
    result.set_member("weight", static_cast<int64_t>(stripped_size * (WITNESS_SCALE_FACTOR - 1) + size));
    // Guards the access to vtx[0] on the next line: a block without transactions ends as an
    // internal error.
    CHECK_NONFATAL(!block.vtx.empty());
    result.set_member("coinbase_tx", coinbaseTxToJSON(*block.vtx[0]));

    UniValue txs{UniValue::VARR};
    txs.reserve_values(block.vtx.size());
    // Ids need no spent outputs, so this branch avoids the undo read. GetHash gives the txid,
    // which does not cover witness data.
    if (verbosity == TxVerbosity::SHOW_IDS) {
        for (const CTransactionRef& tx : block.vtx) txs.append(tx->GetHash().ToHexString());
    } else {
        // Loaded once for the whole block. When it is empty, txundo stays null for every
        // transaction, and the entries are still produced.
        const std::optional<CBlockUndo> undo{UndoDataIfAvailable(blockman, blockindex)};
        // Transaction 1 pairs with undo record 0, transaction 2 with record 1, and so on. The
        // index is checked by at(), so undo data with too few records raises an exception instead
        // of reading past its end.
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

// Gives the height of the last block without full data below the unbroken run of complete blocks
// that ends at the tip, or nothing when blocks 1 up to the tip are complete. Complete means that
// both the block and its undo data are stored. Genesis has no undo data, so the scan stops at
// block 1.
std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CChain& chain)
{
    // A chain that holds just the genesis block has no entry at height 1, and nothing is reported
    // as pruned.
    const CBlockIndex* first_block{chain[1]};
    const CBlockIndex* tip{chain.Tip()};
    if (!first_block || !tip) return std::nullopt;
    // If the tip itself lacks block or undo data, there is no complete run to measure, and the
    // whole chain counts as pruned.
    if ((tip->nStatus & BLOCK_HAVE_MASK) != BLOCK_HAVE_MASK) return tip->nHeight;
    // Goes back from the tip to the lowest block of the complete run, no further than first_block.
    // If blocks 1 to 500 are gone, this finds 501, and its parent gives the result 500. Reaching
    // block 1 means that nothing has been pruned.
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
            // There is no tip until a chain has been loaded. CHECK_NONFATAL then turns the null
            // pointer into an RPC error instead of letting it be dereferenced.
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
            // This is the height of the tip, so genesis is not counted: a chain of genesis and two
            // more blocks returns 2.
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
            // Checked under the same lock as the lookup below. The entry found there is
            // dereferenced at once, so the height has to lie within the chain.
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
            // The value comes from the tip's own nBits. A change of target that is due with the
            // next block does not show until that block has become the tip.
            return ComputeDifficulty(*CHECK_NONFATAL(chainman.ActiveChain().Tip()));
        },
    };
}

/** The entry of hash (-5 when unknown) and the active tip, read together. */
std::pair<const CBlockIndex*, const CBlockIndex*> LookupBlockAndTip(ChainstateManager& chainman, const uint256& hash)
{
    // One lock covers both lookups, so confirmations are counted against the tip that was active
    // when the block was found. The callers use the two pointers after the lock is gone; if the
    // tip moves on meanwhile, the reply still describes one moment.
    MutexLockScope lock{cs_main};
    // The lookup covers the whole index, so a block on a fork is found too. headerToJSON then
    // reports it with -1 confirmations.
    const CBlockIndex* blockindex{chainman.m_blockman.LookupBlockIndex(hash)};
    if (!blockindex) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    return {blockindex, CHECK_NONFATAL(chainman.ActiveTip())};
}

// Used for getblock's verbosity, which is documented as a number but may also be a boolean. With
// the usual type check, a boolean would be refused before the command could interpret it.
RPCArgOptions SkipTypeCheck()
{
    RPCArgOptions options;
    options.no_type_check = true;
    return options;
}

/** The documentation of the header object; chainwork's text differs by command. */
std::vector<RPCResult> HeaderResultDocs(const std::string& chainwork_description)
{
    // The entries follow the order in which headerToJSON sets its members, and the two marked
    // optional are those it may leave out. A member added there needs an entry here, and
    // BlockResultDocs must then name its key as well to show it in getblock's help.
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
    // The header entries are taken from the shared list and spread over the block's help by key,
    // so their texts exist once. The order here is that of the help and differs from the order in
    // which blockToJSON adds its members.
    const std::vector<RPCResult> header{
        HeaderResultDocs("Expected number of hashes required to produce the chain up to this block (in hex)")};
    // Returns a copy of the entry with the given key. The key must be one that HeaderResultDocs
    // defines, because the result of the search is dereferenced directly; renaming a key there
    // means changing it in the lists below too.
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
    // The remaining header entries come after the transaction list in the help, although the reply
    // itself carries them before it.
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
            // The arguments are parsed before the chain is consulted, so a malformed hash or
            // verbosity is refused ahead of the block lookup.
            const uint256 hash{ParseHashValue(self.ArgValue<const UniValue&>(0), "blockhash")};
            // Booleans are accepted beside numbers, and 1 is the value used when the argument is
            // left out.
            const int verbosity{ParseVerbosityArg(self.ArgValue<const UniValue&>(1), 1, /*allow_bool=*/true)};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const auto [blockindex, tip]{LookupBlockAndTip(chainman, hash)};
            // The stored bytes are handed on as they are; what is decoded is checked first.
            if (verbosity <= 0) return BytesToHex(ReadRawBlockForRPC(chainman.m_blockman, *blockindex));
            const CBlock block{ReadBlockForRPC(chainman.m_blockman, *blockindex)};
            // Zero and negative values have returned above, so 1 and 2 are matched exactly and the
            // last case takes the rest: 3 gives the spent outputs, and a larger number such as 7
            // gives the same.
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
            // Both forms of the reply are built from the index entry alone, without a block read.
            // The command therefore also works for pruned blocks and for blocks of which only the
            // header is known.
            const auto [blockindex, tip]{LookupBlockAndTip(chainman, hash)};
            if (!verbose) {
                // The header is rebuilt from the entry's fields and serialized, and the hex string
                // covers exactly those bytes, without a transaction count or other block data.
                DataStream stream;
                stream << blockindex->GetBlockHeader();
                return BytesToHex(std::span{stream.data(), stream.size()});
            }
            return headerToJSON(*tip, *blockindex, chainman.GetConsensus().powLimit);
        },
    };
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
            // Held until the reply is complete, so that the height, hash, work, sync state and
            // prune state in one reply all refer to the same tip.
            MutexLockScope lock{cs_main};
            const Chainstate& active_chainstate{chainman.GetActiveChainstate()};
            const CBlockIndex& tip{*CHECK_NONFATAL(active_chainstate.m_chain.Tip())};
            const Consensus::Params& consensus{chainman.GetConsensus()};
            const int height{tip.nHeight};

            UniValue obj{UniValue::VOBJ};
            obj.set_member("chain", chainman.GetParams().GetChainTypeString());
            obj.set_member("blocks", height);
            // No best header may be set yet, and -1 says so, since 0 would mean genesis. While the
            // node is syncing, this number runs ahead of the block height.
            obj.set_member("headers", chainman.m_best_header ? chainman.m_best_header->nHeight : -1);
            obj.set_member("bestblockhash", tip.GetBlockHash().ToHexString());
            obj.set_member("bits", strprintf("%08x", tip.nBits));
            obj.set_member("target", GetTarget(tip, consensus.powLimit).ToHexString());
            obj.set_member("difficulty", ComputeDifficulty(tip));
            // The algorithm is that of the next block, not of the tip.
            obj.set_member("pow_algo", IsYespowerHeight(height + 1, consensus) ? "yespower" : "sha256d");
            // NEVER_ACTIVE_HEIGHT is a marker and not a height, so it is kept out of the reply,
            // where a client would read it as a real one.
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
                // GetPruneHeight gives the last block pruned, whereas this member is the first
                // block kept: 500 becomes 501. With nothing pruned it is 0, the genesis block.
                obj.set_member("pruneheight", prune_height ? *prune_height + 1 : 0);
                // PRUNE_TARGET_MANUAL marks a node that prunes on request through pruneblockchain.
                // It is not a size, so prune_target_size is left out in that case.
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
            // Prune mode is chosen at startup, so the request can be refused before cs_main is
            // taken.
            if (!chainman.m_blockman.IsPruneMode()) {
                throw MakeRPCErrorObject(RPC_MISC_ERROR, "Cannot prune blocks because node is not in prune mode.");
            }
            // Held from here to the return, so that the limits derived from the chain height still
            // apply when the files are deleted and the result is read back.
            MutexLockScope lock{cs_main};
            Chainstate& active_chainstate{chainman.GetActiveChainstate()};
            const CChain& active_chain{active_chainstate.m_chain};

            int height{self.ArgValue<int>(0)};
            if (height < 0) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Negative block height.");
            // Values this large are times, with a window of two hours.
            if (height > 1'000'000'000) {
                // An argument of 1700000000 searches for the first block with a time of at least
                // 1699992800. The argument is widened to 64 bits to match the type used for times.
                // An argument of exactly 1000000000 still counts as a height.
                const CBlockIndex* block{active_chain.FirstWithTimeAndHeight(int64_t{height} - 7200, 0)};
                if (!block) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                             "Could not find block with at least the specified timestamp.");
                }
                // From here on a timestamp is an ordinary height and passes through the same
                // limits as one given directly.
                height = block->nHeight;
            }
            // If 288 blocks have to be kept, a chain of height 288 leaves 288 - 288 = 0, which is
            // below 1, and is refused. At height 289, block 1 is the first that could go. The
            // network's own PruneAfterHeight may demand a longer chain than that.
            const int chain_height{active_chain.Height()};
            // Nothing within the last blocks kept may go, so a chain no longer than them is too short as well.
            if (chain_height < static_cast<int>(chainman.GetParams().PruneAfterHeight()) ||
                chain_height - MIN_BLOCKS_TO_KEEP < 1) {
                throw MakeRPCErrorObject(RPC_MISC_ERROR, "Blockchain is too short for pruning.");
            }
            // A height above the tip is refused as a mistake, while one too close to the tip is
            // lowered and logged. With 288 blocks kept and a tip at 1000, a request for 1001 fails
            // and a request for 900 becomes 712.
            if (height > chain_height) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Blockchain is shorter than the attempted prune height.");
            }
            if (height > chain_height - MIN_BLOCKS_TO_KEEP) {
                LogDebug(QDLog::RPC, "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks.\n");
                height = chain_height - MIN_BLOCKS_TO_KEEP;
            }
            // A flush that failed pruned nothing the caller can count on.
            if (const util::Result<void> flushed{PruneBlockFilesManual(active_chainstate, height)}; !flushed) {
                throw MakeRPCErrorObject(RPC_DATABASE_ERROR, util::ResultErrorText(flushed).source_text);
            }
            // Read back from the index and not taken from height, because pruning removes whole
            // block files and may stop below the height asked for. The value -1 means that no
            // block is pruned.
            return GetPruneHeight(chainman.m_blockman, active_chain).value_or(-1);
        },
    };
}

/** The "deployments" member of getdeploymentinfo's result. */
RPCResult DeploymentsResultDoc()
{
    // The member names are the deployments' own and vary with the network, so the object is
    // documented as having user keys, with a placeholder name for the sample entry.
    return {RPCResult::Type::OBJ_USER_KEYS, "deployments", "",
            {{RPCResult::Type::OBJ, "xxxx", "name of the deployment", g_deployment_result_fields}}};
}

/** A buried deployment's member, or nothing when it never activates. */
void AppendBuriedDeployment(UniValue& deployments, const CBlockIndex& block, const Consensus::Params& consensus,
                            Consensus::BuriedDeployment dep)
{
    // A buried deployment has a fixed activation height, so its state follows from one comparison
    // and needs no count of signalling blocks.
    const int height{consensus.DeploymentHeight(dep)};
    if (height == Consensus::NEVER_ACTIVE_HEIGHT) return;
    UniValue member{UniValue::VOBJ};
    member.set_member("type", "buried");
    // Active when the block after this one is the first that must obey the rule.
    member.set_member("active", block.nHeight + 1 >= height);
    member.set_member("height", height);
    deployments.set_member(BuriedDeploymentName(dep), std::move(member));
}

/** A version-bits deployment's member with its state at the block, or nothing when it never starts. */
void AppendVersionBitsDeployment(UniValue& deployments, const CBlockIndex& block, ChainstateManager& chainman,
                                 Consensus::DeploymentPos pos)
{
    const Consensus::Params& consensus{chainman.GetConsensus()};
    const Consensus::VersionBitsDeployment& dep{consensus.versionBitsDeployments[pos]};
    // Left out of the reply altogether, like a buried deployment without an activation height, so
    // the start and timeout of a disabled deployment are not shown.
    if (dep.nStartTime == Consensus::VersionBitsDeployment::NEVER_ACTIVE) return;
    const DeploymentSummary summary{chainman.m_versionbits_cache.DeploymentReport(block, consensus, pos)};

    UniValue bip9{UniValue::VOBJ};
    // The statistics are optional in the summary. The bit, the statistics object and the
    // signalling string all hang on them, so a client finds these three members together or not at
    // all.
    if (summary.stats) bip9.set_member("bit", dep.bit);
    bip9.set_member("start_time", dep.nStartTime);
    bip9.set_member("timeout", dep.nTimeout);
    bip9.set_member("min_activation_height", dep.min_activation_height);
    bip9.set_member("status", summary.current_state);
    bip9.set_member("since", summary.since);
    bip9.set_member("status_next", summary.next_state);
    if (summary.stats) {
        UniValue statistics{UniValue::VOBJ};
        statistics.set_member("period", summary.stats->period);
        statistics.set_member("elapsed", summary.stats->elapsed);
        statistics.set_member("count", summary.stats->count);
        // A locked-in deployment has no threshold left to reach.
        if (summary.stats->threshold > 0 || summary.stats->possible) {
            statistics.set_member("threshold", summary.stats->threshold);
            statistics.set_member("possible", summary.stats->possible);
        }
        bip9.set_member("statistics", std::move(statistics));
        std::string signalling;
        signalling.reserve(summary.signalling_blocks.size());
        // One character for each block in the report's list, in its order: true, false, true
        // becomes "#-#".
        for (const bool signalled : summary.signalling_blocks) signalling.push_back(signalled ? '#' : '-');
        bip9.set_member("signalling", std::move(signalling));
    }

    UniValue member{UniValue::VOBJ};
    member.set_member("type", "bip9");
    // Unlike a buried deployment, this kind may have no activation height yet, and the member is
    // then omitted.
    if (summary.active_since) member.set_member("height", *summary.active_since);
    // A known activation height is not enough: the block after this one must have reached it. With
    // active_since at 2016, block 2015 reports true and block 2014 false, the same convention as
    // for buried deployments.
    member.set_member("active", summary.active_since && block.nHeight + 1 >= *summary.active_since);
    member.set_member("bip9", std::move(bip9));
    deployments.set_member(VersionBitsDeploymentInfos[pos].name, std::move(member));
}

/** Every deployment the network defines, in report order, as it stands at the block. */
UniValue DeploymentInfo(const CBlockIndex& block, ChainstateManager& chainman)
{
    const Consensus::Params& consensus{chainman.GetConsensus()};
    UniValue deployments{UniValue::VOBJ};
    // The deployments are named one by one, with the buried ones first, and this order is that of
    // the reply. A new deployment shows up only after it has been added to this list or to the
    // calls below.
    for (const Consensus::BuriedDeployment dep :
         {Consensus::DEPLOYMENT_HEIGHTINCB, Consensus::DEPLOYMENT_DERSIG, Consensus::DEPLOYMENT_CLTV,
          Consensus::DEPLOYMENT_CSV, Consensus::DEPLOYMENT_SEGWIT}) {
        AppendBuriedDeployment(deployments, block, consensus, dep);
    }
    AppendVersionBitsDeployment(deployments, block, chainman, Consensus::DEPLOYMENT_TESTDUMMY);
    AppendVersionBitsDeployment(deployments, block, chainman, Consensus::DEPLOYMENT_TAPROOT);
    return deployments;
}

RPCHelpMan getdeploymentinfo()
{
    return RPCHelpMan{
        "getdeploymentinfo",
        "Returns an object containing various state info regarding deployments of consensus changes.",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::DefaultText{"hash of current chain tip"},
             "The block hash at which to query deployment state"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "hash", "requested block hash (or tip)"},
                      {RPCResult::Type::NUM, "height", "requested block height (or tip)"},
                      {RPCResult::Type::ARR, "script_flags", "script verify flags for the block",
                       {{RPCResult::Type::STR, "flag", "a script verify flag"}}},
                      DeploymentsResultDoc(),
                  }},
        ExamplesOf("getdeploymentinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // Keeps the tip, the script flags and the deployment states in step with each other
            // for the whole reply.
            MutexLockScope lock{cs_main};
            const Chainstate& active_chainstate{chainman.GetActiveChainstate()};
            const CBlockIndex* block;
            const UniValue& hash_param{request.params.at_index(0)};
            if (hash_param.is_null()) {
                block = CHECK_NONFATAL(active_chainstate.m_chain.Tip());
            } else {
                // The hash may name a block off the active chain. The flags and the deployment
                // states are then worked out for that block and not for the tip.
                block = chainman.m_blockman.LookupBlockIndex(ParseHashValue(hash_param, "blockhash"));
                if (!block) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            }
            UniValue flags{UniValue::VARR};
            // These flags apply to the block itself, whereas the "active" members of the
            // deployments speak of the block after it. Around an activation height the two can
            // therefore differ.
            for (std::string& name : ScriptVerifyFlagsToNames(GetBlockScriptFlags(*block, chainman))) {
                flags.append(std::move(name));
            }
            UniValue obj{UniValue::VOBJ};
            obj.set_member("hash", block->GetBlockHash().ToHexString());
            obj.set_member("height", block->nHeight);
            obj.set_member("script_flags", std::move(flags));
            obj.set_member("deployments", DeploymentInfo(*block, chainman));
            return obj;
        },
    };
}

/** The tips of the block tree: the active tip and every entry of the index
 *  that is off the active chain and that no other such entry builds on. */
std::vector<const CBlockIndex*> ChainTips(const node::BlockManager& blockman, const CChain& active_chain)
{
    // Two sets are gathered in one pass over the index: the entries off the active chain, and the
    // parents of those entries. An entry in the first set that is not in the second has nothing
    // built on it and is a tip.
    std::set<const CBlockIndex*> orphans;
    std::set<const CBlockIndex*> parents;
    for (const auto& [hash, entry] : blockman.m_block_index) {
        // Blocks of the active chain are skipped here, and its tip is added by hand below. It
        // therefore appears even when a header off the chain already builds on it.
        if (active_chain.Includes(&entry)) continue;
        orphans.insert(&entry);
        parents.insert(entry.pprev);
    }
    // Highest first; equal heights by identity, so that both appear.
    const auto tip_order = [](const CBlockIndex* a, const CBlockIndex* b) {
        if (a->nHeight != b->nHeight) return a->nHeight > b->nHeight;
        return a < b;
    };
    // A std::set drops elements that its comparator calls equivalent, so height alone would lose
    // one of two tips at the same height. The second comparison in tip_order prevents that.
    std::set<const CBlockIndex*, decltype(tip_order)> tips{tip_order};
    for (const CBlockIndex* orphan : orphans) {
        // The erase doubles as the membership test: it returns 0 when nothing builds on the entry.
        // With active blocks A0, A1, A2 and a fork B1, B2 on A0, the parents are A0 and B1; B1 is
        // found and skipped, B2 is not found and becomes a tip.
        if (parents.erase(orphan) == 0) tips.insert(orphan);
    }
    tips.insert(CHECK_NONFATAL(active_chain.Tip()));
    return {tips.begin(), tips.end()};
}

// The order of the tests decides the answer. The active tip is settled first, and a failed block
// is called invalid before its data is looked at, so a failed block without transactions is not
// reported as headers-only.
std::string ChainTipStatus(const CBlockIndex& tip, const CChain& active_chain)
{
    if (active_chain.Includes(&tip)) return "active";
    if (tip.nStatus & BLOCK_FAILED_VALID) return "invalid";
    // The chain count needs the transactions of the block and of its ancestors. A branch with a
    // gap lower down is therefore headers-only too, even if the block at its tip has been stored.
    if (!tip.HaveNumChainTxs()) return "headers-only";
    // The stronger level is tested before the weaker one, since a block that reached the connected
    // level also meets the tree level and would otherwise be listed as valid-headers.
    if (tip.MeetsValidity(BLOCK_VALID_CONNECTED)) return "valid-fork";
    if (tip.MeetsValidity(BLOCK_VALID_TREE)) return "valid-headers";
    return "unknown";
}

RPCHelpMan getchaintips()
{
    return RPCHelpMan{
        "getchaintips",
        "Return information about all known tips in the block tree, including the main chain as well as orphaned "
        "branches.\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {{RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::NUM, "height", "height of the chain tip"},
                        {RPCResult::Type::STR_HEX, "hash", "block hash of the tip"},
                        {RPCResult::Type::NUM, "branchlen",
                         "zero for main chain, otherwise length of branch connecting the tip to the main chain"},
                        {RPCResult::Type::STR, "status",
                         "status of the chain, \"active\" for the main chain\n"
                         "Possible values for status:\n"
                         "1.  \"invalid\"               This branch contains at least one invalid block\n"
                         "2.  \"headers-only\"          Not all blocks for this branch are available, but the headers "
                         "are valid\n"
                         "3.  \"valid-headers\"         All blocks are available for this branch, but they were never "
                         "fully validated\n"
                         "4.  \"valid-fork\"            This branch is not part of the active chain, but is fully "
                         "validated\n"
                         "5.  \"active\"                This is the tip of the active main chain, which is certainly "
                         "valid"},
                    }}}},
        ExamplesOf("getchaintips", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // Covers the walk over the index as well as the fork points and states below, which
            // would disagree if the active chain changed halfway.
            MutexLockScope lock{cs_main};
            const CChain& active_chain{chainman.GetActiveChainstate().m_chain};
            UniValue result{UniValue::VARR};
            for (const CBlockIndex* tip : ChainTips(chainman.m_blockman, active_chain)) {
                UniValue obj{UniValue::VOBJ};
                obj.set_member("height", tip->nHeight);
                obj.set_member("hash", tip->GetBlockHash().ToHexString());
                // A tip at height 105 whose branch leaves the active chain at height 100 gets 5.
                // The active tip is its own fork point and gets 0.
                obj.set_member("branchlen", tip->nHeight - CHECK_NONFATAL(active_chain.ForkPoint(tip))->nHeight);
                obj.set_member("status", ChainTipStatus(*tip, active_chain));
                result.append(std::move(obj));
            }
            return result;
        },
    };
}

RPCHelpMan getchaintxstats()
{
    return RPCHelpMan{
        "getchaintxstats",
        "Compute statistics about the total number and rate of transactions in the chain.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::DefaultText{"one month"}, "Size of the window in number of blocks"},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::DefaultText{"chain tip"},
             "The hash of the block that ends the window."},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM_TIMESTAMP, "time",
                 "The timestamp for the final block in the window, expressed in " + UNIX_EPOCH_TIME},
                {RPCResult::Type::NUM, "txcount", /*optional=*/true,
                 "The total number of transactions in the chain up to that point, if known. It may be unknown when "
                 "using assumeutxo."},
                {RPCResult::Type::STR_HEX, "window_final_block_hash", "The hash of the final block in the window"},
                {RPCResult::Type::NUM, "window_final_block_height", "The height of the final block in the window."},
                {RPCResult::Type::NUM, "window_block_count", "Size of the window in number of blocks"},
                {RPCResult::Type::NUM, "window_interval", /*optional=*/true,
                 "The elapsed time in the window in seconds. Only returned if \"window_block_count\" is > 0"},
                {RPCResult::Type::NUM, "window_tx_count", /*optional=*/true,
                 "The number of transactions in the window. Only returned if \"window_block_count\" is > 0 and if "
                 "txcount exists for the start and end of the window."},
                {RPCResult::Type::NUM, "txrate", /*optional=*/true,
                 "The average rate of transactions per second in the window. Only returned if \"window_interval\" is "
                 "> 0 and if window_tx_count exists."},
            }},
        RPCExamples{CliExampleLine("getchaintxstats", "") + RpcCurlExampleLine("getchaintxstats", "2016")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // Thirty days are 2592000 seconds, so a block spacing of 600 seconds would give a
            // window of 4320 blocks. The product is taken as a 64-bit number and narrowed only
            // after the division.
            const int default_window{
                static_cast<int>(int64_t{30 * 24 * 60 * 60} / chainman.GetConsensus().nPowTargetSpacing)};
            const CBlockIndex* pindex;
            const UniValue& hash_param{request.params.at_index(1)};
            if (hash_param.is_null()) {
                // In both branches the lock covers just the choice of the block. The walk back
                // through its ancestors follows parent links, which do not change when the active
                // chain does.
                MutexLockScope lock{cs_main};
                pindex = chainman.ActiveTip();
            } else {
                const uint256 hash{ParseHashValue(hash_param, "blockhash")};
                MutexLockScope lock{cs_main};
                pindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (!pindex) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                // The figures describe the active chain, so a known block on a fork is refused,
                // with a different error code from that of an unknown hash.
                if (!chainman.ActiveChain().Includes(pindex)) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Block is not in main chain");
                }
            }
            // The lookup by hash has already thrown on null, so this catches the other case, an
            // active chain without a tip.
            CHECK_NONFATAL(pindex != nullptr);

            const UniValue& nblocks{request.params.at_index(0)};
            int blockcount;
            if (nblocks.is_null()) {
                // The default is cut down on a short chain so that the window starts no lower than
                // block 1: at height 100, min(4320, 99) gives 99. At genesis the minimum is -1,
                // and the outer max raises it to 0.
                blockcount = std::max(0, std::min(default_window, pindex->nHeight - 1));
            } else {
                blockcount = nblocks.AsInteger<int32_t>();
                // An explicit count is refused where the default would be cut down: at height 100,
                // 99 is accepted and 100 is not. Zero is let through separately, so that it also
                // works for genesis, whose height is 0.
                if (blockcount < 0 || (blockcount > 0 && blockcount >= pindex->nHeight)) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                             "Invalid block count: should be between 0 and the block's height - 1");
                }
            }
            // The block just before the window. For a count of 0 it is pindex itself, and the
            // window is empty.
            const CBlockIndex& past{*CHECK_NONFATAL(pindex->GetAncestor(pindex->nHeight - blockcount))};
            // Median times are compared because the raw time of a block may be earlier than that
            // of its parent, which could make a short window look negative.
            const int64_t interval{pindex->MedianTimePast() - past.MedianTimePast()};

            UniValue ret{UniValue::VOBJ};
            ret.set_member("time", pindex->GetBlockTime());
            // The total can be unknown when the chain state was loaded from a snapshot and the
            // earlier blocks have not arrived. The member is then omitted, as 0 would read as a
            // count.
            if (pindex->HaveNumChainTxs()) ret.set_member("txcount", pindex->m_chain_tx_count);
            ret.set_member("window_final_block_hash", pindex->GetBlockHash().ToHexString());
            ret.set_member("window_final_block_height", pindex->nHeight);
            ret.set_member("window_block_count", blockcount);
            if (blockcount > 0) {
                ret.set_member("window_interval", interval);
                if (pindex->HaveNumChainTxs() && past.HaveNumChainTxs()) {
                    // Both totals include their own block, so the difference covers the blocks
                    // after past up to and including pindex. Totals of 5000 and 4400 give 600
                    // transactions; over an interval of 300 seconds, the rate below is 2.0.
                    const uint64_t window_tx_count{pindex->m_chain_tx_count - past.m_chain_tx_count};
                    ret.set_member("window_tx_count", window_tx_count);
                    // Equal median times give an interval of 0, for which there is no rate, so the
                    // member is left out and the division is avoided.
                    if (interval > 0) ret.set_member("txrate", static_cast<double>(window_tx_count) / interval);
                }
            }
            return ret;
        },
    };
}

/** One chainstate's record of getchainstates; empty without a tip. */
UniValue ChainstateToJSON(const Chainstate& chainstate, const ChainstateManager& chainman)
{
    UniValue data{UniValue::VOBJ};
    const CBlockIndex* tip{chainstate.m_chain.Tip()};
    // Without a tip, the members below have no block to describe. The caller still appends the
    // empty object, so the list keeps its place for this chain state.
    if (!tip) return data;
    data.set_member("blocks", chainstate.m_chain.Height());
    data.set_member("bestblockhash", tip->GetBlockHash().ToHexString());
    data.set_member("bits", strprintf("%08x", tip->nBits));
    data.set_member("target", GetTarget(*tip, chainman.GetConsensus().powLimit).ToHexString());
    data.set_member("difficulty", ComputeDifficulty(*tip));
    data.set_member("verificationprogress", chainman.GuessVerificationProgress(tip));
    data.set_member("coins_db_cache_bytes", chainstate.m_coinsdb_bytes);
    data.set_member("coins_tip_cache_bytes", chainstate.m_coinstip_bytes);
    // Present only for a chain state that was created from a snapshot, so a client can tell by
    // this member which of the listed records rests on one.
    if (chainstate.m_from_snapshot_blockhash) {
        data.set_member("snapshot_blockhash", chainstate.m_from_snapshot_blockhash->ToHexString());
    }
    // The other states of m_assumeutxo all read as false here, so the member answers just whether
    // this chain state counts as fully validated.
    data.set_member("validated", chainstate.m_assumeutxo == Assumeutxo::VALIDATED);
    return data;
}

RPCHelpMan getchainstates()
{
    return RPCHelpMan{
        "getchainstates",
        "Return information about chainstates.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM, "headers", "the number of headers seen so far"},
                {RPCResult::Type::ARR, "chainstates",
                 "list of the chainstates ordered by work, with the most-work (active) chainstate last",
                 {{RPCResult::Type::OBJ, "", "", g_chainstate_result_fields}}},
            }},
        ExamplesOf("getchainstates", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Taken before the chain manager is fetched and held to the end, so both records and
            // the header count belong to the same moment.
            MutexLockScope lock{cs_main};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            UniValue obj{UniValue::VOBJ};
            obj.set_member("headers", chainman.m_best_header ? chainman.m_best_header->nHeight : -1);
            UniValue chainstates{UniValue::VARR};
            // A chain state still validating the blocks below a snapshot's base comes first.
            for (const auto& chainstate : chainman.m_chainstates) {
                // Picks an entry that has a target block but no UTXO hash recorded for it, which
                // is how unfinished validation is recognised. Failed chain states are passed over,
                // and the null test comes first because the other conditions dereference the
                // pointer.
                if (chainstate && chainstate->m_assumeutxo != Assumeutxo::FAILED && chainstate->m_target_blockhash &&
                    !chainstate->m_target_utxohash) {
                    chainstates.append(ChainstateToJSON(*chainstate, chainman));
                    // One such record is enough, so the list ends up with one element or two.
                    break;
                }
            }
            // Appended after the loop so that the active chain state comes last, the order the
            // help text promises. A client that wants the active one can take the last element.
            chainstates.append(ChainstateToJSON(chainman.CurrentChainstate(), chainman));
            obj.set_member("chainstates", std::move(chainstates));
            return obj;
        },
    };
}

} // namespace

// Called with the table that is to receive the commands of this group. A command function takes
// effect only through its line in the list below, so a new one has to be added there as well.
void AppendBlockchainRPCCommands(CRPCTable& table)
{
    // The table is given pointers to these elements. They are static so that the pointers stay
    // valid after this function has returned, and they are built once, on the first call.
    static const CRPCCommand commands[]{
        {"blockchain", &getblockchaininfo},
        {"blockchain", &getchaintxstats},
        {"blockchain", &getblockstats},
        {"blockchain", &getbestblockhash},
        {"blockchain", &getblockcount},
        {"blockchain", &getblock},
        {"blockchain", &getblockhash},
        {"blockchain", &getblockheader},
        {"blockchain", &getchaintips},
        {"blockchain", &getdifficulty},
        {"blockchain", &getdeploymentinfo},
        {"blockchain", &gettxout},
        {"blockchain", &gettxoutsetinfo},
        {"blockchain", &pruneblockchain},
        {"blockchain", &verifychain},
        {"blockchain", &preciousblock},
        {"blockchain", &scantxoutset},
        {"blockchain", &scanblocks},
        {"blockchain", &getdescriptoractivity},
        {"blockchain", &getblockfilter},
        {"blockchain", &dumptxoutset},
        {"blockchain", &loadtxoutset},
        {"blockchain", &getchainstates},
        {"hidden", &invalidateblock},
        {"hidden", &reconsiderblock},
        {"blockchain", &waitfornewblock},
        {"blockchain", &waitforblock},
        {"blockchain", &waitforblockheight},
        {"hidden", &syncwithvalidationinterfacequeue},
    };
    // The loop variable is a reference, so the address passed on is that of the array element;
    // with a copy it would point to a local that is gone after each round.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
