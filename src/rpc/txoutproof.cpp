/*
 * Makes and checks proofs that transactions are part of a block. gettxoutproof finds the block by
 * the given hash, else by an unspent output of one of the ids, else by a lookup of the first id;
 * it then reads the block, confirms that it holds every id and returns a serialized FilteredBlock
 * as hex. verifytxoutproof goes the other way: it rebuilds the merkle root from the proof,
 * compares it with the header and looks that header up in the active chain. In gettxoutproof,
 * cs_main is held only for short lookups and not while the block is read from disk.
 */
#include <rpc/net.h>

#include <chain.h>
#include <coins.h>
#include <index/txindex.h>
#include <merkleblock.h>
#include <node/blockstorage.h>
#include <node/transaction.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <streams.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <validation.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The most outputs a transaction can have: the largest block weight over four
// times the size of an empty serialized output.
constexpr uint32_t MAX_OUTPUTS_PER_TX{4'000'000 / 36};

// The first unspent output of txid in the view; nothing when every output is spent.
std::optional<Coin> FindUnspentCoinByTxid(const CCoinsViewCache& view, const Txid& txid)
{
    // The bound is 4'000'000 / 36 = 111111, so n runs from 0 to 111110. The view is asked per
    // output and not per transaction, so an id that is unknown or fully spent costs all 111111
    // lookups.
    for (uint32_t n = 0; n < MAX_OUTPUTS_PER_TX; ++n) {
        std::optional<Coin> coin{view.PeekCoin(COutPoint{txid, n})};
        if (coin && !coin->IsSpent()) return coin;
    }
    return std::nullopt;
}

// Turns the JSON array into a set, refusing an empty list and repeated ids. The set is ordered by
// id value, so its first element need not be the first one in the request.
std::set<Txid> ParseTxidSet(const UniValue& txids)
{
    // The callers rely on a non-empty set: gettxoutproof dereferences txids.begin() without a
    // test.
    if (txids.empty()) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Parameter 'txids' cannot be empty");
    std::set<Txid> set;
    for (const UniValue& element : txids.element_values()) {
        if (!set.insert(Txid::FromUint256(ParseHashValue(element, "txid"))).second) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, duplicated txid: " + element.get_str());
        }
    }
    return set;
}

// The block of the first id (in set order) that still has an unspent output.
const CBlockIndex* BlockFromUtxoSet(ChainstateManager& chainman, const std::set<Txid>& txids)
{
    // One lock covers both the coin lookup and the step from its height to a block, so the chain
    // cannot change between them and the height still names the block that created the coin.
    MutexLockScope lock{cs_main};
    Chainstate& active{chainman.GetActiveChainstate()};
    for (const Txid& txid : txids) {
        if (const std::optional<Coin> coin{FindUnspentCoinByTxid(active.CoinsTip(), txid)}) {
            return active.m_chain[coin->nHeight];
        }
    }
    // No id has an unspent output; the caller then falls back on BlockFromTxIndex.
    return nullptr;
}

// The block the transaction index places txid in; a transaction it does not know
// (or no index) is not yet in a block.
const CBlockIndex* BlockFromTxIndex(ChainstateManager& chainman, const Txid& txid)
{
    // Lets the index catch up with the chain first; otherwise a transaction in a block connected
    // just now could be reported as not yet in a block.
    if (g_txindex) g_txindex->BlockUntilSyncedToCurrentChain();
    uint256 block_hash;
    const auto found{node::LookupTransaction(nullptr, nullptr, txid, block_hash, chainman.m_blockman)};
    // Two failures are kept apart: the lookup itself failing is a database error, while finding
    // nothing, or a transaction without a block hash, means it is not yet in a block.
    if (!found) throw MakeRPCErrorObject(RPC_DATABASE_ERROR, found.error());
    if (!*found || block_hash.IsNull()) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not yet in block");
    MutexLockScope lock{cs_main};
    const CBlockIndex* block{chainman.m_blockman.LookupBlockIndex(block_hash)};
    if (!block) throw MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Transaction index corrupt");
    return block;
}

RPCHelpMan gettxoutproof()
{
    return RPCHelpMan{
        "gettxoutproof",
        "Returns a hex-encoded proof that \"txid\" was included in a block.\n"
        "\nNOTE: By default this function only works sometimes. This is when there is an\n"
        "unspent output in the utxo for this transaction. To make it always work,\n"
        "you need to maintain a transaction index, using the -txindex command line option or\n"
        "specify the block in which the transaction is included manually (by blockhash).\n",
        {
            {"txids",
             RPCArg::Type::ARR,
             RPCArg::Optional::REQUIRED,
             "The txids to filter",
             {
                 {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A transaction hash"},
             }},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE,
             "If specified, looks for txid in the block with this hash"},
        },
        RPCResult{RPCResult::Type::STR, "data", "A string that is a serialized, hex-encoded data for the proof."},
        RPCExamples{""},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::set<Txid> txids{ParseTxidSet(self.ArgValue<const UniValue&>(0))};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};

            const CBlockIndex* block{nullptr};
            // Read from the request directly because ArgValue accepts only required arguments and
            // those with a default, and blockhash is neither. An omitted argument reads as null.
            if (const UniValue& hash_value{request.params.at_index(1)}; !hash_value.is_null()) {
                MutexLockScope lock{cs_main};
                block = chainman.m_blockman.LookupBlockIndex(ParseHashValue(hash_value, "blockhash"));
                if (!block) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            } else {
                block = BlockFromUtxoSet(chainman, txids);
            }
            // Null is possible here only when no blockhash was given, as an unknown hash has
            // already raised an error. Only the first id in set order is looked up; whether the
            // others share its block is settled by the count below.
            if (!block) block = BlockFromTxIndex(chainman, *txids.begin());

            {
                // The scope ends the lock before the slow read from disk.
                MutexLockScope lock{cs_main};
                EnsureBlockDataAvailable(chainman.m_blockman, *block, /*check_for_undo=*/false);
            }
            CBlock block_data;
            // A block found damaged is reported with its own message and as a database error;
            // other read failures get the general text.
            if (const auto read{chainman.m_blockman.ReadCheckedBlock(block_data, *block)}; !read) {
                if (read.error().damaged) throw MakeRPCErrorObject(RPC_DATABASE_ERROR, read.error().message);
                throw MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Can't read block from disk");
            }

            // The ids are distinct, so the count equals the size of the set only when each one is
            // in the block. With three ids of which two are in this block, 2 != 3 and the request
            // fails instead of giving a partial proof.
            size_t found{0};
            for (const CTransactionRef& tx : block_data.vtx) found += txids.contains(tx->GetHash()) ? 1 : 0;
            if (found != txids.size()) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         "Not all transactions found in specified or retrieved block");
            }

            DataStream proof;
            // The null argument leaves out a filter: the transactions to prove are chosen by the
            // set of ids alone.
            proof << FilteredBlock{block_data, nullptr, &txids};
            return BytesToHex(std::span<const std::byte>{proof.UnreadSpan()});
        },
    };
}

RPCHelpMan verifytxoutproof()
{
    return RPCHelpMan{
        "verifytxoutproof",
        "Verifies that a proof points to a transaction in a block, returning the transaction it commits to\n"
        "and throwing an RPC error if the block is not in our best chain\n",
        {
            {"proof", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex-encoded proof generated by gettxoutproof"},
        },
        RPCResult{RPCResult::Type::ARR,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR_HEX, "txid",
                       "The txid(s) which the proof commits to, or empty array if the proof cannot be validated."},
                  }},
        RPCExamples{""},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::vector<unsigned char> bytes{ParseHexValue(self.ArgValue<const UniValue&>(0), "proof")};
            SpanReader reader{bytes};
            FilteredBlock proof;
            reader >> proof;

            UniValue result{UniValue::VARR};
            std::vector<Txid> matched;
            std::vector<unsigned int> positions;
            // CollectMatches computes the merkle root from the proof and fills matched on the way.
            // A root that differs from the header's gives an empty array and not an error, and
            // this is decided before the chain is consulted.
            if (proof.txn.CollectMatches(matched, positions) != proof.header.hashMerkleRoot) return result;

            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            MutexLockScope lock{cs_main};
            const CBlockIndex* block{chainman.m_blockman.LookupBlockIndex(proof.header.BlockHash())};
            // A matching root only ties the ids to the header, so the header must also belong to a
            // block of the active chain. An nTx of 0 means the number of transactions is not
            // known, and the comparison below would have nothing to rest on.
            if (!block || !chainman.ActiveChain().Includes(block) || block->nTx == 0) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
            }
            // The number of transactions fixes the depth of the merkle tree. Under a wrong number
            // an inner node of the tree could pass for a transaction id with the root still
            // matching, so on a mismatch the array stays empty.
            if (block->nTx == proof.txn.Transactions()) {
                for (const Txid& txid : matched) result.append(txid.ToHexString());
            }
            return result;
        },
    };
}

} // namespace

void AppendTxOutProofCommands(CRPCTable& table)
{
    // Static because the table receives pointers to these elements, which must outlive this call.
    static const CRPCCommand commands[]{
        {"blockchain", &gettxoutproof},
        {"blockchain", &verifytxoutproof},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
