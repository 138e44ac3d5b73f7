// Taking a single proven transaction into the wallet, or dropping one,
// without a rescan: the way a wallet on a pruned node learns of old funds.

#include <wallet/rpc/wallet.h>

#include <core_io.h>
#include <interfaces/chain.h>
#include <merkleblock.h>
#include <primitives/transaction.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/rpc/util.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <memory>
#include <vector>

namespace wallet {

using interfaces::FoundBlock;

// Records one transaction as confirmed on the strength of a merkle proof instead of a scan. The
// checks form a chain: the proof's tree must hash to the root in its header, that header's block
// must be in the wallet's chain, the transaction must be among the proof's matches, and it must
// pay the wallet. Nothing is written until all of them hold.
RPCHelpMan importprunedfunds()
{
    return RPCHelpMan{
        "importprunedfunds",
        "Imports funds without rescan. Corresponding address or script must previously be included in wallet. Aimed "
        "towards pruned wallets. The end-user is responsible to import additional transactions that subsequently "
        "spend the imported outputs or rescan after the point in the blockchain the transaction is included.\n",
        {
            {"rawtransaction", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "A raw transaction in hex funding an already-existing address in wallet"},
            {"txoutproof", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The hex output from gettxoutproof that contains the transaction"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            CMutableTransaction tx;
            // Only the serialization with witness support is tried, so the bytes are not read in a
            // second way.
            if (!ParseHexTransaction(tx, request.params.at_index(0).get_str(), /*try_no_witness=*/false,
                                     /*try_witness=*/true)) {
                throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                         "TX decode failed. Make sure the tx has at least one input.");
            }

            const std::vector<unsigned char> proof_bytes{ParseHexValue(request.params.at_index(1), "proof")};
            // A short or malformed proof ends the call in the reader; the
            // tree's counts are bounded, so no count allocates unchecked.
            SpanReader reader{proof_bytes};
            FilteredBlock proof;
            reader >> proof;

            // Filled side by side: positions[i] is the place in the block of the transaction
            // matched[i].
            std::vector<Txid> matched;
            std::vector<unsigned int> positions;
            // CollectMatches works out the merkle root from the partial tree while gathering the
            // matches. Unless it equals the root in the header, the matches say nothing about that
            // block.
            if (proof.txn.CollectMatches(matched, positions) != proof.header.hashMerkleRoot) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Something wrong with merkleblock");
            }

            // Taken only after the parsing, which needs no wallet state. From here on the last
            // processed block must not change between the lookup and the write.
            MutexLockScope lock{wallet.cs_wallet};
            const uint256 block_hash{proof.header.GetHash()};
            int height{-1};
            // The search goes back from the block the wallet last processed, not from the node's
            // tip, so a block the wallet has not reached yet is refused. This also ties the header
            // to the chain, as the merkle check alone would accept a header made up to fit its
            // tree. The height starts at -1, so one that was never filled in counts as not found.
            if (!wallet.chain().findAncestorMatchingHash(wallet.m_last_block_processed_hash, block_hash,
                                                        FoundBlock().height(height)) ||
                height < 0) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
            }

            // Computed before tx is moved from below, and used again in the error message at the
            // end. A txid leaves out witness data, as do the leaves of the merkle tree it is
            // compared with.
            const Txid txid{tx.ComputeTxid()};
            std::optional<unsigned int> index;
            // A proof may cover several transactions. With matches at positions 3 and 7 of the
            // block and the given transaction second in the list, i is 1 and index becomes 7.
            for (size_t i = 0; i < matched.size(); ++i) {
                if (matched[i] == txid) {
                    index = positions[i];
                    break;
                }
            }
            // An optional is needed because 0, the position of the coinbase, is a valid index.
            if (!index) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction given doesn't exist in proof");
            }

            const CTransactionRef tx_ref{MakeTransactionRef(std::move(tx))};
            // Refused before anything is stored, so an unrelated transaction with a perfectly good
            // proof does not end up in the wallet.
            if (!wallet.TxPaysWallet(*tx_ref)) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         "No addresses in wallet correspond to included transaction");
            }

            // Block hash, height and position together place the transaction in the chain, as
            // finding it in a scan would.
            const TxStateConfirmed state{block_hash, height, static_cast<int32_t>(*index)};
            if (!wallet.AddToWalletAtomically(tx_ref, state, /*update_wtx=*/nullptr)) {
                // Saying nothing here would leave the funds unrecorded while
                // the caller believes them imported.
                throw MakeRPCErrorObject(RPC_WALLET_ERROR,
                                         strprintf("Error: Could not write transaction %s to the wallet",
                                                   txid.ToHexString()));
            }
            return UniValue{};
        },
    };
}

// Drops a single transaction by its id. No proof is asked for, and the wallet's own records decide
// whether the removal works.
RPCHelpMan removeprunedfunds()
{
    return RPCHelpMan{
        "removeprunedfunds",
        "Deletes the specified transaction from the wallet. Meant for use with pruned wallets and as a companion to "
        "importprunedfunds. This will affect wallet balances.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex-encoded id of the transaction you are deleting"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{CliExampleLine("removeprunedfunds", "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\"") +
                    "\nAs a JSON-RPC call\n" +
                    RpcCurlExampleLine("removeprunedfunds", "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            MutexLockScope lock{pwallet->cs_wallet};
            const Txid txid{Txid::FromUint256(ParseHashValue(request.params.at_index(0), "txid"))};
            // RemoveTxs takes a list, here with one entry. The reason for a failure comes back in
            // the result, and its untranslated text becomes the RPC error.
            const util::Result<void> removed{pwallet->RemoveTxs({txid})};
            if (!removed) throw MakeRPCErrorObject(RPC_WALLET_ERROR, util::ResultErrorText(removed).source_text);
            return UniValue{};
        },
    };
}

} // namespace wallet
