#ifndef QUENDAL_REST_H
#define QUENDAL_REST_H

// Read-only REST access to blocks, headers, spent and unspent outputs and
// the chain state, without credentials, in binary, hex or JSON form.

#include <primitives/transaction.h>
#include <uint256.h>

#include <any>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

class CBlockUndo;
class CCoinsView;
class CTxMemPool;
class ChainstateManager;
class HTTPRequest;
class UniValue;
namespace node {
struct NodeContext;
} // namespace node

enum class RESTFormat { NONE = 0, BINARY = 1, HEX = 2, JSON = 3 };

//! Whether -rest serves REST unless told.
inline constexpr bool DEFAULT_REST_ENABLE{false};
inline constexpr unsigned int MAX_REST_HEADER_COUNT{2000};
inline constexpr size_t MAX_UTXO_QUERY_OUTPOINTS{15};

using RESTHandler = bool (*)(const std::any& context, HTTPRequest* req, const std::string& uri_part);

struct RESTEndpoint {
    const char* prefix;
    RESTHandler handler;
};

/** Registers every endpoint with the HTTP server; context holds a node::NodeContext*. */
void StartREST(const std::any& context);
/** Nothing to interrupt: the HTTP server refuses new requests itself. */
void InterruptREST();
void StopREST();

/** Cuts the query string and a known format suffix off uri_part into param. */
RESTFormat SplitFormatSuffix(std::string& param, const std::string& uri_part);
/** ".bin, .hex, .json" */
std::string ListRESTFormats();
/** Writes a plain-text error reply; always false. */
bool ReplyRESTError(HTTPRequest* req, int status, std::string_view message);
/** False (after a 503 reply) while the RPC warm-up lasts. */
bool RejectDuringWarmup(HTTPRequest* req);

node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req);
ChainstateManager* GetChainman(const std::any& context, HTTPRequest* req);
CTxMemPool* GetRESTMempool(const std::any& context, HTTPRequest* req);

/** One unspent output found by a UTXO query. */
struct UTXOQueryCoin {
    uint32_t height{0};
    CTxOut out;
};

/** The check-mempool flag and outpoints of a getutxos body; raises on a
 *  short or malformed body. The list grows with the bytes received, never
 *  with the announced count alone. */
void DecodeUTXOQueryBody(std::span<const uint8_t> body, bool& check_mempool, std::vector<COutPoint>& outpoints);

/** Looks every outpoint up in view; with a pool (and view over it), an
 *  output a pool transaction spends is not found. The caller holds cs_main,
 *  and the pool's lock when a pool is given. */
void CollectUTXOs(const std::vector<COutPoint>& outpoints, const CCoinsView& view, const CTxMemPool* pool,
                  const ChainstateManager& chainman, std::vector<bool>& hits, std::vector<UTXOQueryCoin>& coins,
                  int& chain_height, uint256& tip_hash);

/** The outputs a block's transactions spend, coinbase first (always empty). */
std::vector<uint8_t> SerializeSpentOutputs(const CBlockUndo& block_undo);
void SpentOutputsToJSON(const CBlockUndo& block_undo, UniValue& result);

/** The registered prefixes in matching order. */
std::span<const RESTEndpoint> RESTEndpoints();

#endif // QUENDAL_REST_H
