/*
 * Answers read-only HTTP queries for blocks, transactions, headers, filters, the mempool and
 * unspent outputs. StartREST registers the table of prefixes; each handler receives the rest of
 * the URI, splits off the format suffix, checks its arguments, copies what it needs from the chain
 * under cs_main and replies as binary, hex or JSON. A handler sends one reply per request: helpers
 * that return false, null or an empty optional have already sent the error, so the caller just
 * returns. Handlers return true after a success reply and false after an error reply.
 */
#include <rest.h>

#include <blockfilter.h>
#include <chain.h>
#include <coins.h>
#include <core_io.h>
#include <httpserver.h>
#include <index/blockfilterindex.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/mempool.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <serialize.h>
#include <streams.h>
#include <txmempool.h>
#include <util/sync.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <tinyformat/tinyformat.h>
#include <validation.h>

#include <charconv>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <utility>

namespace {

// SplitFormatSuffix and ListRESTFormats both walk this table, so a new format needs a row here as
// well as a case in ReplyFormatted. The row order is also the order in which the error text lists
// the formats.
constexpr std::pair<RESTFormat, std::string_view> REST_FORMAT_SUFFIXES[]{
    {RESTFormat::NONE, ""},
    {RESTFormat::BINARY, "bin"},
    {RESTFormat::HEX, "hex"},
    {RESTFormat::JSON, "json"},
};

const std::string JSON_ONLY_MESSAGE{"output format not found (available: json)"};

bool ReplyFormatNotFound(HTTPRequest* req)
{
    return ReplyRESTError(req, 404, "output format not found (available: " + ListRESTFormats() + ")");
}

// One success reply in the requested format; binary and hex carry bytes,
// JSON its value. Without a JSON value, JSON is an unknown format.
bool ReplyFormatted(HTTPRequest* req, RESTFormat format, std::span<const std::byte> bytes, const UniValue* json)
{
    switch (format) {
    case RESTFormat::BINARY:
        req->AddReplyHeader("Content-Type", "application/octet-stream");
        // Binary replies are the exact bytes with nothing added, while the hex and JSON replies
        // end in a newline.
        req->WriteReply(200, bytes);
        return true;
    case RESTFormat::HEX:
        req->AddReplyHeader("Content-Type", "text/plain");
        req->WriteReply(200, BytesToHex(bytes) + "\n");
        return true;
    case RESTFormat::JSON:
        if (!json) break;
        req->AddReplyHeader("Content-Type", "application/json");
        req->WriteReply(200, json->serialize() + "\n");
        return true;
    case RESTFormat::NONE: break;
    }
    return ReplyFormatNotFound(req);
}

bool ReplyJSON(HTTPRequest* req, const UniValue& json)
{
    req->AddReplyHeader("Content-Type", "application/json");
    req->WriteReply(200, json.serialize() + "\n");
    return true;
}

// Keeps empty pieces, so "a//b" gives "a", an empty piece and "b". The result has at least one
// piece even for empty text, which lets callers read the first and last piece without a check.
std::vector<std::string> SplitAt(const std::string& text, char sep)
{
    std::vector<std::string> pieces;
    size_t start{0};
    while (true) {
        const size_t pos{text.find(sep, start)};
        if (pos == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// Accepts an optional minus sign for signed types and then digits only, with no plus sign, spaces
// or trailing text. Leading zeros pass, so "007" is 7. A value that does not fit gives nullopt,
// such as "2147483648" for int32_t.
template <typename Int>
std::optional<Int> ParseDecimal(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    const bool negative{text.front() == '-'};
    const std::string_view digits{negative ? text.substr(1) : text};
    if (digits.empty() || (negative && !std::is_signed_v<Int>)) return std::nullopt;
    // std::from_chars stops at the first character it cannot use and still reports success, so
    // text such as "12x" has to be refused explicitly.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    Int value{};
    const auto [ptr, ec]{std::from_chars(text.data(), text.data() + text.size(), value)};
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

bool ReplyInvalidHash(HTTPRequest* req, const std::string& text) { return ReplyRESTError(req, 400, "Invalid hash: " + text); }

// The query value of key, or fallback; a URI that cannot be parsed raises.
std::string QueryValueOr(HTTPRequest* req, const std::string& key, const std::string& fallback)
{
    return req->FindQueryValue(key).value_or(fallback);
}

// Shared by the two whole-block endpoints and the block-part endpoint. The caller passes either a
// verbosity, which allows JSON, or a range, which limits the bytes read; a missing verbosity is
// what rules JSON out.
bool ReplyBlock(const std::any& context, HTTPRequest* req, const std::string& uri_part,
                std::optional<TxVerbosity> verbosity, std::optional<std::pair<uint64_t, uint64_t>> range)
{
    if (!RejectDuringWarmup(req)) return false;
    std::string hash_text;
    const RESTFormat format{SplitFormatSuffix(hash_text, uri_part)};
    const std::optional<uint256> hash{ParseUint256Hex(hash_text)};
    if (!hash) return ReplyInvalidHash(req, hash_text);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    const CBlockIndex* tip;
    const CBlockIndex* entry;
    FlatFilePos pos;
    {
        // The index lookup, the status flags and the file position are read under one lock so that
        // they agree. The disk reads follow after its release, so cs_main is not held during file
        // access.
        MutexLockScope lock{cs_main};
        tip = chainman->ActiveTip();
        entry = chainman->m_blockman.LookupBlockIndex(*hash);
        if (!entry) return ReplyRESTError(req, 404, hash_text + " not found");
        // A known header does not mean that the block is on disk. The two replies tell a client
        // whether the data was deleted by pruning or has not arrived yet.
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) {
            if (chainman->m_blockman.BlockDataPruned(*entry)) {
                return ReplyRESTError(req, 404, hash_text + " not available (pruned data)");
            }
            return ReplyRESTError(req, 404, hash_text + " not available (not fully downloaded)");
        }
        pos = entry->GetBlockPos();
    }

    std::optional<std::pair<size_t, size_t>> part;
    // The check matters where size_t has 32 bits: an offset of 4294967306 would otherwise be
    // narrowed to 10 and return the wrong part of the block.
    if (range) {
        // A part beyond what size_t holds can never fit a stored block.
        if (range->first > SIZE_MAX || range->second > SIZE_MAX) {
            return ReplyRESTError(req, 400, tfm::format("Bad block part offset/size %d/%d for %s", range->first,
                                                        range->second, hash_text));
        }
        part.emplace(size_t(range->first), size_t(range->second));
    }
    // The raw bytes are read before the format is looked at, so a bad range or a read error is
    // reported ahead of an unsupported format.
    auto bytes{chainman->m_blockman.ReadRawBlock(pos, part)};
    if (!bytes) {
        if (bytes.error() == node::ReadRawError::BadRange) {
            return ReplyRESTError(req, 400, tfm::format("Bad block part offset/size %d/%d for %s", range->first,
                                                        range->second, hash_text));
        }
        return ReplyRESTError(req, 500, "I/O error reading " + hash_text);
    }

    if (format == RESTFormat::JSON) {
        if (!verbosity) return ReplyRESTError(req, 400, "JSON output is not supported for this request type");
        CBlock block;
        // JSON needs the decoded block, so it is read a second time through the checked reader. A
        // block found damaged gets that reader's own message, other failures the general I/O text.
        if (const auto read{chainman->m_blockman.ReadCheckedBlock(block, *entry)}; !read) {
            if (read.error().damaged) return ReplyRESTError(req, 500, read.error().message);
            return ReplyRESTError(req, 500, "I/O error reading " + hash_text);
        }
        // Both tip and entry were taken under the same lock, so the JSON describes the block
        // relative to the tip of that moment, even if the chain has since moved on.
        const UniValue json{blockToJSON(chainman->m_blockman, block, *tip, *entry, *verbosity,
                                        chainman->GetConsensus().powLimit)};
        return ReplyJSON(req, json);
    }
    return ReplyFormatted(req, format, *bytes, nullptr);
}

// Three outcomes are kept apart: a failed lookup replies 500 with its own message, a lookup that
// finds nothing replies 404, and a hit is serialized with its witness data.
bool RESTReq_Tx(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RejectDuringWarmup(req)) return false;
    std::string hash_text;
    const RESTFormat format{SplitFormatSuffix(hash_text, uri_part)};
    const std::optional<uint256> hash{ParseUint256Hex(hash_text)};
    if (!hash) return ReplyInvalidHash(req, hash_text);
    const node::NodeContext* node{GetNodeContext(context, req)};
    if (!node) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    uint256 block_hash;
    bool index_synced;
    const auto found{node::LookupTransactionAtTip(node->mempool.get(), Txid::FromUint256(*hash), block_hash,
                                                  chainman->m_blockman, index_synced)};
    if (!found) return ReplyRESTError(req, 500, found.error());
    const CTransactionRef& tx{*found};
    if (!tx) return ReplyRESTError(req, 404, hash_text + " not found");

    DataStream bytes;
    bytes << TX_WITH_WITNESS(*tx);
    UniValue json{UniValue::VOBJ};
    // The JSON object is filled only when asked for. For the other formats it stays empty, and
    // ReplyFormatted does not look at it.
    if (format == RESTFormat::JSON) TxToUniv(*tx, block_hash, json, /*include_hex=*/true);
    return ReplyFormatted(req, format, bytes.UnreadSpan(), &json);
}

// Same path as RESTReq_Block, but the JSON lists only transaction ids. Binary and hex output do
// not depend on the verbosity and are identical for both.
bool RESTReq_BlockNoTxDetails(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    return ReplyBlock(context, req, uri_part, TxVerbosity::SHOW_IDS, std::nullopt);
}

bool RESTReq_Block(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    return ReplyBlock(context, req, uri_part, TxVerbosity::SHOW_PREVOUTS, std::nullopt);
}

// Offset and size are checked before ReplyBlock runs its warm-up test, so a malformed request gets
// 400 even while the node is starting. Whether the part lies inside the block is known only once
// ReadRawBlock has the stored size.
bool RESTReq_BlockPart(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    std::optional<uint64_t> offset, size;
    // Either query lookup can throw on a URI that cannot be parsed, so both stand inside the same
    // try block.
    try {
        offset = ParseDecimal<uint64_t>(QueryValueOr(req, "offset", ""));
        if (!offset) return ReplyRESTError(req, 400, "Block part offset missing or invalid");
        size = ParseDecimal<uint64_t>(QueryValueOr(req, "size", ""));
        if (!size) return ReplyRESTError(req, 400, "Block part size missing or invalid");
    } catch (const std::runtime_error& e) {
        return ReplyRESTError(req, 400, e.what());
    }
    return ReplyBlock(context, req, uri_part, std::nullopt, std::pair{*offset, *size});
}

//! The filter request's pieces, checked in order: URI shape, count, hash,
//! type, index. Nothing after an error reply.
struct FilterRequest {
    RESTFormat format;
    std::string type_text;
    std::string hash_text;
    uint256 hash;
    uint64_t count{1};
    // Not owned. It is null while parsing and set by the last check, so a returned request has a
    // usable index.
    BlockFilterIndex* index{nullptr};
};

// Splits "<type>/<hash>" or, with headers set, also "<type>/<count>/<hash>". On any failure the
// error reply has already been sent, and callers must return without replying again.
std::optional<FilterRequest> ParseFilterRequest(HTTPRequest* req, const std::string& uri_part, bool headers)
{
    if (!RejectDuringWarmup(req)) return std::nullopt;
    FilterRequest parsed;
    std::string param;
    parsed.format = SplitFormatSuffix(param, uri_part);
    const std::vector<std::string> pieces{SplitAt(param, '/')};
    if (!headers) {
        if (pieces.size() != 2) {
            ReplyRESTError(req, 400, "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>");
            return std::nullopt;
        }
    } else {
        if (pieces.size() != 2 && pieces.size() != 3) {
            ReplyRESTError(req, 400,
                           "Invalid URI format. Expected /rest/blockfilterheaders/<filtertype>/<blockhash>"
                           ".<ext>?count=<count>");
            return std::nullopt;
        }
        std::string count_text;
        try {
            // With three pieces the count is the middle one and the query is not consulted. With
            // two pieces it comes from the query, or is 5 if the query has none.
            count_text = pieces.size() == 3 ? pieces[1] : QueryValueOr(req, "count", "5");
        } catch (const std::runtime_error& e) {
            ReplyRESTError(req, 400, e.what());
            return std::nullopt;
        }
        const std::optional<uint64_t> count{ParseDecimal<uint64_t>(count_text)};
        // The upper bound also limits the reserve call and the chain walk in the headers handler,
        // both of which use this count.
        if (!count || *count < 1 || *count > MAX_REST_HEADER_COUNT) {
            ReplyRESTError(req, 400, tfm::format("Header count is invalid or out of acceptable range (1-%u): %s",
                                                 MAX_REST_HEADER_COUNT, count_text));
            return std::nullopt;
        }
        parsed.count = *count;
    }
    parsed.type_text = pieces[0];
    // The hash is the last piece in both the two-piece and the three-piece form, so back() serves
    // either.
    parsed.hash_text = pieces.back();
    const std::optional<uint256> hash{ParseUint256Hex(parsed.hash_text)};
    if (!hash) {
        ReplyInvalidHash(req, parsed.hash_text);
        return std::nullopt;
    }
    parsed.hash = *hash;
    BlockFilterType type;
    if (!BlockFilterTypeFromName(parsed.type_text, type)) {
        ReplyRESTError(req, 400, "Unknown filtertype " + parsed.type_text);
        return std::nullopt;
    }
    // A known filter type may still have no index in this node, which is why this reply differs
    // from the one for an unknown type.
    parsed.index = FindBlockFilterIndex(type);
    if (!parsed.index) {
        ReplyRESTError(req, 400, "Index is not enabled for filtertype " + parsed.type_text);
        return std::nullopt;
    }
    return parsed;
}

bool ReplyFilterNotFound(HTTPRequest* req, bool index_ready)
{
    return ReplyRESTError(req, 404,
                          std::string{"Filter not found."} +
                              (index_ready ? " This error is unexpected and indicates index corruption."
                                           : " Block filters are still in the process of being indexed."));
}

bool RESTReq_BlockFilter(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    const std::optional<FilterRequest> parsed{ParseFilterRequest(req, uri_part, /*headers=*/false)};
    if (!parsed) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    const CBlockIndex* entry;
    bool connected;
    {
        MutexLockScope lock{cs_main};
        entry = chainman->m_blockman.LookupBlockIndex(parsed->hash);
        if (!entry) return ReplyRESTError(req, 404, parsed->hash_text + " not found");
        // Remembered here, under the lock, only to explain a later miss: a block that was never
        // connected has a different reason for lacking a filter than one the index has not
        // reached.
        connected = entry->MeetsValidity(BLOCK_VALID_CONNECTED);
    }
    // The wait for the index comes after cs_main is released, so the lock is not held for as long
    // as the index needs to catch up. Its result only selects the wording of a not-found reply.
    const bool index_ready{parsed->index->BlockUntilSyncedToCurrentChain()};
    BlockFilter filter;
    if (!parsed->index->FindFilter(entry, filter)) {
        if (!connected) return ReplyRESTError(req, 404, "Filter not found. Block was not connected to active chain.");
        return ReplyFilterNotFound(req, index_ready);
    }
    DataStream bytes;
    // The binary and hex forms carry the type byte, the block hash and the encoded filter in this
    // order, whereas JSON has the encoded filter alone.
    bytes << static_cast<uint8_t>(filter.GetFilterType()) << filter.GetBlockHash() << filter.GetEncodedFilter();
    UniValue json{UniValue::VOBJ};
    json.set_member("filter", BytesToHex(filter.GetEncodedFilter()));
    return ReplyFormatted(req, parsed->format, bytes.UnreadSpan(), &json);
}

// Collects the block entries under cs_main and then looks up one filter header for each, in chain
// order from the requested block towards the tip.
bool RESTReq_BlockFilterHeaders(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    const std::optional<FilterRequest> parsed{ParseFilterRequest(req, uri_part, /*headers=*/true)};
    if (!parsed) return false;
    std::vector<const CBlockIndex*> entries;
    entries.reserve(parsed->count);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    {
        MutexLockScope lock{cs_main};
        const CChain& chain{chainman->ActiveChain()};
        const CBlockIndex* entry{chainman->m_blockman.LookupBlockIndex(parsed->hash)};
        // A hash that is unknown or off the active chain gives an empty list and a success reply,
        // not an error. The walk ends at the count or at the tip: a count of 5 starting two blocks
        // below the tip yields 3 entries.
        while (entry && chain.Includes(entry)) {
            entries.push_back(entry);
            if (entries.size() == parsed->count) break;
            entry = chain.Next(entry);
        }
    }
    const bool index_ready{parsed->index->BlockUntilSyncedToCurrentChain()};
    DataStream bytes;
    UniValue json{UniValue::VARR};
    for (const CBlockIndex* entry : entries) {
        uint256 header;
        // One missing header fails the whole request, since a shortened list would look like the
        // end of the chain.
        if (!parsed->index->FindFilterHeader(entry, header)) return ReplyFilterNotFound(req, index_ready);
        bytes << header;
        json.append(header.ToHexString());
    }
    return ReplyFormatted(req, parsed->format, bytes.UnreadSpan(), &json);
}

// Runs a registered RPC command for REST, with the REST context.
UniValue RunBlockchainCommand(const std::any& context, const std::string& method, UniValue params)
{
    JSONRPCRequest request;
    request.method = method;
    request.params = std::move(params);
    // The command finds the node through this context, so it works on the same node as the REST
    // handlers do.
    request.context = context;
    try {
        return g_rpc_table.Dispatch(request);
    } catch (const UniValue& error) {
        // JSON error objects are no standard exception; the HTTP server's
        // 500 reply should still carry their text.
        throw std::runtime_error(error.at_key("message").is_str() ? error.at_key("message").get_str() : error.serialize());
    }
}

// The prefix has no trailing slash, so a normal request leaves just ".json" as the rest of the
// URI. Text ahead of the suffix is ignored.
bool RESTReq_ChainInfo(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RejectDuringWarmup(req)) return false;
    std::string param;
    if (SplitFormatSuffix(param, uri_part) != RESTFormat::JSON) return ReplyRESTError(req, 404, JSON_ONLY_MESSAGE);
    return ReplyJSON(req, RunBlockchainCommand(context, "getblockchaininfo", UniValue{UniValue::VARR}));
}

//! A query parameter that must read "true" or "false"; nothing after a 400 reply otherwise.
std::optional<bool> BoolQueryValue(HTTPRequest* req, const std::string& key, const std::string& fallback)
{
    std::string text;
    try {
        text = QueryValueOr(req, key, fallback);
    } catch (const std::runtime_error& e) {
        ReplyRESTError(req, 400, e.what());
        return std::nullopt;
    }
    // The match is exact, so "1", "True" or an empty value gets a 400 reply instead of being taken
    // for either choice.
    if (text != "true" && text != "false") {
        ReplyRESTError(req, 400, tfm::format("The \"%s\" query parameter must be either \"true\" or \"false\".", key));
        return std::nullopt;
    }
    return text == "true";
}

// The path piece is checked first, then the mempool, then the format. A node without a mempool
// therefore answers "mempool not found" even when the format is wrong too.
bool RESTReq_Mempool(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RejectDuringWarmup(req)) return false;
    std::string param;
    const RESTFormat format{SplitFormatSuffix(param, uri_part)};
    if (param != "contents" && param != "info") {
        return ReplyRESTError(req, 400, "Invalid URI format. Expected /rest/mempool/<info|contents>.json");
    }
    CTxMemPool* pool{GetRESTMempool(context, req)};
    if (!pool) return false;
    if (format != RESTFormat::JSON) return ReplyRESTError(req, 404, JSON_ONLY_MESSAGE);
    if (param == "info") return ReplyJSON(req, MempoolSummaryToJSON(*pool));

    const std::optional<bool> verbose{BoolQueryValue(req, "verbose", "true")};
    if (!verbose) return false;
    const std::optional<bool> sequence{BoolQueryValue(req, "mempool_sequence", "false")};
    if (!sequence) return false;
    // Because verbose defaults to true, asking for mempool_sequence=true alone ends here; the
    // client must also send verbose=false.
    if (*verbose && *sequence) {
        return ReplyRESTError(req, 400,
                              "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")");
    }
    return ReplyJSON(req, MempoolListingToJSON(*pool, *verbose, *sequence));
}

// Accepts "<hash>" with the count in the query, or "<count>/<hash>" with the count in the path.
// Both forms share the same count limit, and the reply may hold fewer headers than asked for.
bool RESTReq_Headers(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RejectDuringWarmup(req)) return false;
    std::string param;
    const RESTFormat format{SplitFormatSuffix(param, uri_part)};
    const std::vector<std::string> pieces{SplitAt(param, '/')};
    std::string hash_text, count_text;
    if (pieces.size() == 1) {
        hash_text = pieces[0];
        try {
            count_text = QueryValueOr(req, "count", "5");
        } catch (const std::runtime_error& e) {
            return ReplyRESTError(req, 400, e.what());
        }
    } else if (pieces.size() == 2) {
        count_text = pieces[0];
        hash_text = pieces[1];
    } else {
        return ReplyRESTError(req, 400, "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>");
    }
    const std::optional<uint64_t> count{ParseDecimal<uint64_t>(count_text)};
    if (!count || *count < 1 || *count > MAX_REST_HEADER_COUNT) {
        return ReplyRESTError(req, 400, tfm::format("Header count is invalid or out of acceptable range (1-%u): %s",
                                                    MAX_REST_HEADER_COUNT, count_text));
    }
    const std::optional<uint256> hash{ParseUint256Hex(hash_text)};
    if (!hash) return ReplyInvalidHash(req, hash_text);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    std::vector<const CBlockIndex*> entries;
    entries.reserve(*count);
    const CBlockIndex* tip;
    {
        MutexLockScope lock{cs_main};
        const CChain& chain{chainman->ActiveChain()};
        // Taken under the same lock as the entries, so that every JSON header is described
        // relative to one tip.
        tip = chain.Tip();
        const CBlockIndex* entry{chainman->m_blockman.LookupBlockIndex(*hash)};
        // An unknown or off-chain hash leaves the list empty, and the reply is then a success with
        // no headers.
        while (entry && chain.Includes(entry)) {
            entries.push_back(entry);
            if (entries.size() == *count) break;
            entry = chain.Next(entry);
        }
    }

    DataStream headers;
    for (const CBlockIndex* entry : entries) headers << entry->GetBlockHeader();
    if (format == RESTFormat::JSON) {
        UniValue json{UniValue::VARR};
        for (const CBlockIndex* entry : entries) {
            // Dereferencing tip is valid here: an entry can only be in the list if the active
            // chain includes it, and such a chain has a tip.
            json.append(headerToJSON(*tip, *entry, chainman->GetConsensus().powLimit));
        }
        return ReplyJSON(req, json);
    }
    return ReplyFormatted(req, format, headers.UnreadSpan(), nullptr);
}

// Takes the outpoints either from the path, as "/checkmempool/<txid>-<n>/...", or from a binary or
// hex body, but not from both. The reply holds the chain height, the tip hash, a bitmap of which
// outpoints are unspent, and the coins for the set bits only.
bool RESTReq_GetUTXOs(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RejectDuringWarmup(req)) return false;
    std::string param;
    const RESTFormat format{SplitFormatSuffix(param, uri_part)};
    std::vector<std::string> pieces;
    // The prefix ends without a slash, so param begins with one; substr(1) removes it to avoid an
    // empty first piece. A lone "/" counts as no path input.
    if (param.size() > 1) pieces = SplitAt(param.substr(1), '/');

    std::string body{req->TakeBody()};
    if (body.empty() && pieces.empty()) return ReplyRESTError(req, 400, "Error: empty request");

    bool check_mempool{false};
    std::vector<COutPoint> outpoints;
    const bool uri_input{!pieces.empty()};
    if (uri_input) {
        size_t first{0};
        // The marker is recognised only as the first piece. Anywhere else it is parsed as an
        // outpoint and fails.
        if (pieces[0] == "checkmempool") {
            check_mempool = true;
            first = 1;
        }
        for (size_t i{first}; i < pieces.size(); ++i) {
            const std::vector<std::string> parts{SplitAt(pieces[i], '-')};
            if (parts.size() != 2) return ReplyRESTError(req, 400, "Parse error");
            const std::optional<uint256> txid{ParseUint256Hex(parts[0])};
            const std::optional<uint32_t> n{ParseDecimal<uint32_t>(parts[1])};
            // The order of the tests matters: a valid n proves that parts[1] is not empty, so
            // front() is only reached with a character to read.
            if (!txid || !n || parts[1].front() == '-') return ReplyRESTError(req, 400, "Parse error");
            outpoints.emplace_back(Txid::FromUint256(*txid), *n);
        }
        // Catches a path that holds "checkmempool" and no outpoints.
        if (outpoints.empty()) return ReplyRESTError(req, 400, "Error: empty request");
    }

    switch (format) {
    case RESTFormat::HEX:
    case RESTFormat::BINARY: {
        std::vector<uint8_t> raw;
        if (format == RESTFormat::HEX) {
            // A body that is not hexadecimal is malformed, not empty.
            std::optional<std::vector<uint8_t>> decoded{TryParseHexBytes(body)};
            if (!decoded) return ReplyRESTError(req, 400, "Parse error");
            raw = std::move(*decoded);
        } else {
            raw.assign(body.begin(), body.end());
        }
        if (raw.empty()) break;
        // Reached only with a non-empty body. Were both sources accepted, the decoder below would
        // overwrite the mempool choice that the path made.
        if (uri_input) return ReplyRESTError(req, 400, "Combination of URI scheme inputs and raw post data is not allowed");
        try {
            DecodeUTXOQueryBody(raw, check_mempool, outpoints);
        } catch (const std::ios_base::failure&) {
            return ReplyRESTError(req, 400, "Parse error");
        }
        break;
    }
    case RESTFormat::JSON:
        // JSON requests take their outpoints from the path alone; a body sent along with them is
        // not parsed.
        if (!uri_input) return ReplyRESTError(req, 400, "Error: empty request");
        break;
    case RESTFormat::NONE: return ReplyFormatNotFound(req);
    }

    // Checked after parsing so that one limit covers path and body input alike, and before the
    // chainstate lock is taken for the lookups.
    if (outpoints.size() > MAX_UTXO_QUERY_OUTPOINTS) {
        return ReplyRESTError(req, 400, tfm::format("Error: max outpoints exceeded (max: %d, tried: %d)",
                                                    MAX_UTXO_QUERY_OUTPOINTS, outpoints.size()));
    }
    // One bit per outpoint, rounded up to whole bytes: 8 outpoints need 1 byte and 9 need 2.
    std::vector<uint8_t> bitmap((outpoints.size() + 7) / 8);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    std::vector<bool> hits;
    std::vector<UTXOQueryCoin> coins;
    int chain_height;
    uint256 tip_hash;
    if (check_mempool) {
        CTxMemPool* pool{GetRESTMempool(context, req)};
        if (!pool) return false;
        // cs_main is taken before the pool's own lock; code that needs both must keep this order
        // to avoid a deadlock. Holding both keeps the coins view and the pool in step during the
        // lookups.
        MutexLockScope lock{cs_main};
        MutexLockScope pool_lock{pool->cs};
        // Layers the pool over the chain's coins, so outputs created by unconfirmed transactions
        // can be found too.
        const CCoinsViewMemPool view{&chainman->GetActiveChainstate().CoinsTip(), *pool};
        CollectUTXOs(outpoints, view, pool, *chainman, hits, coins, chain_height, tip_hash);
    } else {
        MutexLockScope lock{cs_main};
        CollectUTXOs(outpoints, chainman->GetActiveChainstate().CoinsTip(), nullptr, *chainman, hits, coins,
                     chain_height, tip_hash);
    }

    std::string bitmap_text;
    for (size_t i{0}; i < hits.size(); ++i) {
        bitmap_text += hits[i] ? '1' : '0';
        // Bits fill each byte from the lowest up, while the text form runs left to right. Hits of
        // yes, no, yes give the text "101" and the byte 5; outpoint 8 is bit 0 of the second byte.
        if (hits[i]) bitmap[i / 8] |= uint8_t(1 << (i % 8));
    }

    if (format == RESTFormat::JSON) {
        UniValue json{UniValue::VOBJ};
        json.append_member("chainHeight", chain_height);
        json.append_member("chaintipHash", tip_hash.ToHexString());
        json.append_member("bitmap", bitmap_text);
        UniValue utxos{UniValue::VARR};
        for (const UTXOQueryCoin& coin : coins) {
            UniValue entry{UniValue::VOBJ};
            entry.append_member("height", uint64_t{coin.height});
            entry.append_member("value", AmountToJSON(coin.out.nValue));
            UniValue script{UniValue::VOBJ};
            ScriptToJSONObject(coin.out.scriptPubKey, script, true, true);
            entry.append_member("scriptPubKey", std::move(script));
            utxos.append(std::move(entry));
        }
        json.append_member("utxos", std::move(utxos));
        return ReplyJSON(req, json);
    }
    DataStream reply;
    reply << chain_height << tip_hash << bitmap;
    // Count and items are written by hand because each coin record starts with four zero bytes,
    // ahead of its height and output. Clients parse this layout, so the field order must stay.
    EmitCompactSize(reply, coins.size());
    for (const UTXOQueryCoin& coin : coins) reply << uint32_t{0} << coin.height << coin.out;
    return ReplyFormatted(req, format, reply.UnreadSpan(), nullptr);
}

// Registered with and without a trailing slash. Without a hash the command runs with no parameters
// and applies its own default block; with one, the hash is checked here first so that a bad one
// gets a plain 400 reply.
bool RESTReq_DeploymentInfo(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RejectDuringWarmup(req)) return false;
    std::string hash_text;
    if (SplitFormatSuffix(hash_text, uri_part) != RESTFormat::JSON) return ReplyRESTError(req, 404, JSON_ONLY_MESSAGE);
    UniValue params{UniValue::VARR};
    if (!hash_text.empty()) {
        const std::optional<uint256> hash{ParseUint256Hex(hash_text)};
        if (!hash) return ReplyInvalidHash(req, hash_text);
        ChainstateManager* chainman{GetChainman(context, req)};
        if (!chainman) return false;
        bool found;
        {
            MutexLockScope lock{cs_main};
            found = chainman->m_blockman.LookupBlockIndex(*hash) != nullptr;
        }
        // Tested before the command runs, since an error raised inside it would come out of
        // RunBlockchainCommand as an exception and not as this reply.
        if (!found) return ReplyRESTError(req, 400, "Block not found");
        params.append(hash_text);
    }
    return ReplyJSON(req, RunBlockchainCommand(context, "getdeploymentinfo", std::move(params)));
}

// Parses the height as a signed number, so "-1" is read correctly and then refused along with text
// that is no number at all.
bool RESTReq_BlockHashByHeight(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RejectDuringWarmup(req)) return false;
    std::string height_text;
    const RESTFormat format{SplitFormatSuffix(height_text, uri_part)};
    const std::optional<int32_t> height{ParseDecimal<int32_t>(height_text)};
    if (!height || *height < 0) {
        return ReplyRESTError(req, 400, "Invalid height: " + FilterSafeChars(height_text, URI_TEXT));
    }
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    uint256 hash;
    {
        MutexLockScope lock{cs_main};
        const CChain& chain{chainman->ActiveChain()};
        // The bound and the lookup share one lock. Otherwise a reorganisation in between could
        // shorten the chain and leave no entry at that height.
        if (*height > chain.Height()) return ReplyRESTError(req, 404, "Block height out of range");
        hash = chain[*height]->GetBlockHash();
    }
    switch (format) {
    case RESTFormat::BINARY: return ReplyFormatted(req, format, std::as_bytes(std::span{hash.begin(), hash.size()}), nullptr);
    // The hex reply prints the hash with ToHexString, as the JSON reply does, so it does not go
    // through ReplyFormatted, which would dump the stored bytes.
    case RESTFormat::HEX:
        req->AddReplyHeader("Content-Type", "text/plain");
        req->WriteReply(200, hash.ToHexString() + "\n");
        return true;
    case RESTFormat::JSON: {
        UniValue json{UniValue::VOBJ};
        json.append_member("blockhash", hash.ToHexString());
        return ReplyJSON(req, json);
    }
    case RESTFormat::NONE: break;
    }
    return ReplyFormatNotFound(req);
}

// Returns the outputs that a block's transactions spent, taken from its undo data, grouped by
// transaction in block order.
bool RESTReq_SpentTxOuts(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RejectDuringWarmup(req)) return false;
    std::string param;
    const RESTFormat format{SplitFormatSuffix(param, uri_part)};
    const std::vector<std::string> pieces{SplitAt(param, '/')};
    if (pieces.size() != 1) return ReplyRESTError(req, 400, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>");
    const std::optional<uint256> hash{ParseUint256Hex(pieces[0])};
    if (!hash) return ReplyInvalidHash(req, pieces[0]);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    const CBlockIndex* entry;
    {
        MutexLockScope lock{cs_main};
        entry = chainman->m_blockman.LookupBlockIndex(*hash);
    }
    if (!entry) return ReplyRESTError(req, 404, pieces[0] + " not found");
    CBlockUndo block_undo;
    // The genesis block spends nothing and has no undo record, so height 0 skips the read. Its
    // block_undo stays empty, and the reply holds just the empty coinbase group.
    if (entry->nHeight > 0 && !chainman->m_blockman.ReadBlockUndo(block_undo, *entry)) {
        return ReplyRESTError(req, 404, pieces[0] + " undo not available");
    }
    if (format == RESTFormat::JSON) {
        UniValue json{UniValue::VARR};
        SpentOutputsToJSON(block_undo, json);
        return ReplyJSON(req, json);
    }
    const std::vector<uint8_t> bytes{SerializeSpentOutputs(block_undo)};
    return ReplyFormatted(req, format, std::as_bytes(std::span{bytes}), nullptr);
}

// Where one prefix begins with another, the longer one comes first, as with
// "/rest/block/notxdetails/" and "/rest/block/", so that a search in table order meets the more
// specific handler first. Trailing slashes keep "/rest/blockfilter/" from matching
// "/rest/blockfilterheaders/".
constexpr RESTEndpoint REST_ENDPOINTS[]{
    {"/rest/tx/", RESTReq_Tx},
    {"/rest/block/notxdetails/", RESTReq_BlockNoTxDetails},
    {"/rest/block/", RESTReq_Block},
    {"/rest/blockpart/", RESTReq_BlockPart},
    {"/rest/blockfilter/", RESTReq_BlockFilter},
    {"/rest/blockfilterheaders/", RESTReq_BlockFilterHeaders},
    {"/rest/chaininfo", RESTReq_ChainInfo},
    {"/rest/mempool/", RESTReq_Mempool},
    {"/rest/headers/", RESTReq_Headers},
    {"/rest/getutxos", RESTReq_GetUTXOs},
    {"/rest/deploymentinfo/", RESTReq_DeploymentInfo},
    {"/rest/deploymentinfo", RESTReq_DeploymentInfo},
    {"/rest/blockhashbyheight/", RESTReq_BlockHashByHeight},
    {"/rest/spenttxouts/", RESTReq_SpentTxOuts},
};

// The pointer form of any_cast returns null instead of throwing when the context holds another
// type. A context of the wrong type and one holding a null pointer therefore look the same to the
// callers.
node::NodeContext* ContextPointer(const std::any& context)
{
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    return node ? *node : nullptr;
}

} // namespace

std::span<const RESTEndpoint> RESTEndpoints() { return REST_ENDPOINTS; }

void StartREST(const std::any& context)
{
    for (const RESTEndpoint& endpoint : REST_ENDPOINTS) {
        // The lambda keeps its own copies of the context and the table row. If the context holds a
        // node pointer, only the pointer is copied, so the node must live until StopREST has
        // removed the handlers.
        RegisterHTTPHandler(endpoint.prefix, false, [context, endpoint](HTTPRequest* req, const std::string& part) {
            return endpoint.handler(context, req, part);
        });
    }
}

void InterruptREST() {}

void StopREST()
{
    // Uses the same prefix and flag as the registration, so that each handler added by StartREST
    // is matched again.
    for (const RESTEndpoint& endpoint : REST_ENDPOINTS) UnregisterHTTPHandler(endpoint.prefix, false);
}

// Drops the query, then cuts a known suffix off param: "abcd.hex?count=5" gives "abcd" and HEX. An
// unknown suffix stays in place, so "abcd.txt" gives NONE with param still "abcd.txt", and later
// error texts show it in full.
RESTFormat SplitFormatSuffix(std::string& param, const std::string& uri_part)
{
    // Without a question mark rfind returns npos, and substr then keeps the whole text.
    param = uri_part.substr(0, uri_part.rfind('?'));
    const size_t dot{param.rfind('.')};
    if (dot == std::string::npos) return RESTFormat::NONE;
    const std::string_view suffix{std::string_view{param}.substr(dot + 1)};
    for (const auto& [format, name] : REST_FORMAT_SUFFIXES) {
        if (suffix == name) {
            // suffix is a view into param and must not be used after this erase; the function
            // returns at once.
            param.erase(dot);
            return format;
        }
    }
    return RESTFormat::NONE;
}

// Builds the list shown in error replies, currently ".bin, .hex, .json".
std::string ListRESTFormats()
{
    std::string formats;
    for (const auto& [format, name] : REST_FORMAT_SUFFIXES) {
        if (name.empty()) continue;
        formats += ".";
        formats += name;
        formats += ", ";
    }
    // Each name adds a comma and a space, so the last two characters are cut. The empty check
    // keeps the subtraction from wrapping around.
    if (!formats.empty()) formats.resize(formats.size() - 2);
    return formats;
}

// The constant false lets a handler send the error and leave in a single return statement.
bool ReplyRESTError(HTTPRequest* req, int status, std::string_view message)
{
    req->AddReplyHeader("Content-Type", "text/plain");
    req->WriteReply(status, std::string{message} + "\r\n");
    return false;
}

// Returns true when the request may go on. After false the 503 reply has been sent and the handler
// must stop, before it touches chain state that is still loading.
bool RejectDuringWarmup(HTTPRequest* req)
{
    std::string status;
    if (InWarmup(&status)) return ReplyRESTError(req, 503, "Service temporarily unavailable: " + status);
    return true;
}

// On null the 500 reply has already been sent. A missing context is reported as an internal bug,
// because no client input can cause it.
node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* node{ContextPointer(context)};
    if (!node) {
        ReplyRESTError(req, 500, FormatInternalBugReport("Node context not found!", std::source_location::current()));
    }
    return node;
}

// The caller gets a borrowed pointer that the node context still owns; null means the 500 reply
// has gone out.
ChainstateManager* GetChainman(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* node{ContextPointer(context)};
    if (!node || !node->chainman) {
        ReplyRESTError(req, 500,
                       FormatInternalBugReport("Chainman disabled or instance not found!", std::source_location::current()));
        return nullptr;
    }
    return node->chainman.get();
}

// Replies 404 and not 500, because a node may run without a mempool, which makes this an ordinary
// answer and no internal error.
CTxMemPool* GetRESTMempool(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* node{ContextPointer(context)};
    if (!node || !node->mempool) {
        ReplyRESTError(req, 404, "Mempool disabled or instance not found");
        return nullptr;
    }
    return node->mempool.get();
}

// Reads one flag byte, where any non-zero value turns the mempool check on, followed by a counted
// list of outpoints. A body that is too short makes the reader throw, which the caller turns into
// a "Parse error" reply. Bytes after the list are not examined.
void DecodeUTXOQueryBody(std::span<const uint8_t> body, bool& check_mempool, std::vector<COutPoint>& outpoints)
{
    SpanReader reader{body};
    uint8_t flag;
    reader >> flag;
    check_mempool = flag != 0;
    // The vector reader grows in bounded steps, so a large announced count
    // with a short body fails without reserving its full size.
    reader >> outpoints;
}

// Appends one entry to hits per outpoint, in the order asked, and one to coins per hit, so coins
// can be shorter. Duplicates are answered each time they occur. The caller holds cs_main, plus the
// pool's lock when pool is given, so that coins, height and tip hash belong to the same moment.
void CollectUTXOs(const std::vector<COutPoint>& outpoints, const CCoinsView& view, const CTxMemPool* pool,
                  const ChainstateManager& chainman, std::vector<bool>& hits, std::vector<UTXOQueryCoin>& coins,
                  int& chain_height, uint256& tip_hash)
{
    for (const COutPoint& outpoint : outpoints) {
        // An output a pool transaction spends counts as spent.
        const std::optional<Coin> coin{pool && pool->IsOutpointSpent(outpoint) ? std::nullopt : view.GetCoin(outpoint)};
        // A missing coin only clears the hit. Since coins has no placeholder for it, readers pair
        // the n-th coin with the n-th set bit.
        hits.push_back(coin.has_value());
        if (coin) coins.push_back({coin->nHeight, coin->out});
    }
    const CChain& chain{chainman.ActiveChain()};
    chain_height = chain.Height();
    // A chain without a tip has no block to name, so the hash is left at its default value.
    tip_hash = chain.Tip() ? chain.Tip()->GetBlockHash() : uint256{};
}

// Undo data has no record for the coinbase, so an empty group is written first to line the groups
// up with the block's transactions. Two undo records with 1 and 3 spent outputs give the counts 3
// (groups), 0, 1 and 3, the last two each followed by their outputs.
std::vector<uint8_t> SerializeSpentOutputs(const CBlockUndo& block_undo)
{
    DataStream stream;
    EmitCompactSize(stream, block_undo.vtxundo.size() + 1);
    EmitCompactSize(stream, 0);
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        EmitCompactSize(stream, tx_undo.vprevout.size());
        for (const Coin& coin : tx_undo.vprevout) stream << coin.out;
    }
    const auto bytes{stream.UnreadSpan()};
    // The bytes are copied out, because the span points into stream, which is destroyed on return.
    return {reinterpret_cast<const uint8_t*>(bytes.data()), reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()};
}

// Mirrors SerializeSpentOutputs as nested arrays. The caller passes an array, and the empty array
// added first stands for the coinbase, so index i matches transaction i of the block.
void SpentOutputsToJSON(const CBlockUndo& block_undo, UniValue& result)
{
    result.append(UniValue{UniValue::VARR});
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        UniValue spent{UniValue::VARR};
        for (const Coin& coin : tx_undo.vprevout) {
            UniValue entry{UniValue::VOBJ};
            entry.append_member("value", AmountToJSON(coin.out.nValue));
            UniValue script{UniValue::VOBJ};
            ScriptToJSONObject(coin.out.scriptPubKey, script, true, true);
            entry.append_member("scriptPubKey", std::move(script));
            spent.append(std::move(entry));
        }
        result.append(std::move(spent));
    }
}
