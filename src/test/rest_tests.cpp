/*
 * Tests the REST interface at two levels. The suffix tests call the parsing and serialising
 * helpers directly. The fixture tests start a real HTTP server over a three-block regression-test
 * chain and compare whole replies, status and body. Handlers reach the chain and the pool through
 * a pointer to the fixture's node context, so a test can add a pool after the server has started.
 * Warm-up, options and the RPC table are process-wide: tests end the warm-up before their first
 * request, and the fixture undoes its changes to the other two.
 */
#include <rest.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <core_io.h>
#include <httpserver.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/blockchain.h>
#include <rpc/mempool.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <serialize.h>
#include <streams.h>
#include <txmempool.h>
#include <test/util/chainstate_harness.h>
#include <test/util/pool_entries.h>
#include <test/util/raw_http_client.h>
#include <test/util/rpc_table.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <util/strencodings.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The options that SetUp forces into the process-wide store and TearDown erases. One that is
// forced but not listed here would leak into later tests.
const std::vector<std::string> SERVER_OPTIONS{"-rpcport", "-rpcthreads"};

// A regression-test chain of a few blocks behind REST on a loopback port.
class RESTTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectBaseChainParams(ChainKind::REGTEST);
        AppendBlockchainRPCCommands(g_rpc_table);
        AppendMempoolRPCCommands(g_rpc_table);
        chain = std::make_unique<test::TestChain>(std::string{"rest_"} +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // blocks[0] is the block at height 1; the genesis block, height 0, is not in the vector.
        blocks = chain->Extend(3);
        // Borrowed from the test chain; given back before it goes.
        node.chainman.reset(&chain->Manager());
        node.args = &g_option_store;
        node.warnings = std::make_unique<node::Warnings>();
        port = FreeLoopbackPort();
        // Must be in the store before InitHTTPServer, so that the server listens where Get
        // connects.
        g_option_store.OverrideOption("-rpcport", std::to_string(port));
        g_option_store.OverrideOption("-rpcthreads", "2");
        ASSERT_TRUE(InitHTTPServer(interrupt));
        // The handlers receive the address of node, not a copy, so later changes to it are seen by
        // requests. It has to stay in place until the server has stopped.
        StartREST(std::any{&node});
        StartHTTPServer();
    }

    void TearDown() override
    {
        InterruptHTTPServer();
        StopREST();
        // The server stops before the chain manager is taken out of node, because request handlers
        // read it from there.
        StopHTTPServer();
        (void)node.chainman.release();
        // The release just above gave up the pointer without deleting the manager. Had node kept
        // it, the manager would be destroyed twice, once by each owner.
        chain.reset();
        g_option_store.WithLayersLocked([](common::SettingsLayers& layers) {
            for (const auto& name : SERVER_OPTIONS) layers.forced.erase(SettingKey(name));
        });
    }

    // Each call makes a client of its own, so no connection state passes from one request to the
    // next.
    RawClient::Reply Get(const std::string& uri, const std::string& body = {}, const std::string& method = "GET")
    {
        RawClient client{port};
        return client.Request(method, uri, body);
    }

    // Covers heights 0 to 3 on the fixture's chain, the genesis block included. The lookup in the
    // active chain needs cs_main.
    std::string Hash(int height)
    {
        MutexLockScope lock{cs_main};
        return chain->Manager().ActiveChain()[height]->GetBlockHash().ToHexString();
    }

    // First output of the coinbase at that height, in the txid-index form used in getutxos URIs.
    // Heights start at 1: height 3 reads blocks.at(2), while 0 would make at() throw.
    std::string Outpoint(int height)
    {
        return blocks.at(height - 1)->vtx[0]->GetHash().ToHexString() + "-0";
    }

    // Made before SetUp registers the commands, put back after TearDown.
    test::SavedRpcTable saved_table;
    node::NodeContext node;
    std::unique_ptr<test::TestChain> chain;
    std::vector<std::shared_ptr<CBlock>> blocks;
    // The HTTP server is initialised with this object, so it is a member and lasts beyond
    // TearDown.
    util::SignalInterrupt interrupt;
    uint16_t port{0};
};

// Warm-up ends once for the whole process, while tests may run in any order or alone. Each test
// that needs normal replies calls this, and the first one to run does the work.
void EndWarmupOnce()
{
    if (InWarmup()) EndWarmup();
}

TEST(RESTSuffix, SplitsTheLastKnownSuffixBeforeTheQuery)
{
    struct Case {
        std::string uri_part;
        RESTFormat format;
        std::string param;
    };
    // The query is cut at the last question mark: "a?b?c.hex" becomes "a?b", which has no dot left
    // and so no format. An unknown or upper-case suffix stays in the parameter, as in "abc.xml",
    // while a bare trailing dot is dropped, so "abc." gives "abc".
    const Case cases[]{
        {"abc.json", RESTFormat::JSON, "abc"},
        {"abc.bin", RESTFormat::BINARY, "abc"},
        {"abc.hex", RESTFormat::HEX, "abc"},
        {"abc", RESTFormat::NONE, "abc"},
        {"abc.", RESTFormat::NONE, "abc"},
        {"abc.JSON", RESTFormat::NONE, "abc.JSON"},
        {"abc.xml", RESTFormat::NONE, "abc.xml"},
        {"a.b.hex", RESTFormat::HEX, "a.b"},
        {"abc.json?count=1.bin", RESTFormat::JSON, "abc"},
        {"abc?x=.json", RESTFormat::NONE, "abc"},
        {"a?b?c.hex", RESTFormat::NONE, "a?b"},
        {"", RESTFormat::NONE, ""},
        {".json", RESTFormat::JSON, ""},
    };
    for (const Case& c : cases) {
        std::string param;
        EXPECT_EQ(SplitFormatSuffix(param, c.uri_part), c.format) << c.uri_part;
        EXPECT_EQ(param, c.param) << c.uri_part;
    }
    EXPECT_EQ(ListRESTFormats(), ".bin, .hex, .json");
}

TEST(RESTSuffix, EndpointTableKeepsItsOrder)
{
    // A longer prefix stands before the shorter one that it begins with, as
    // "/rest/block/notxdetails/" does before "/rest/block/". In a lookup that takes the first
    // match, the reverse order would let the shorter one capture its requests.
    const std::vector<std::string> expected{
        "/rest/tx/", "/rest/block/notxdetails/", "/rest/block/", "/rest/blockpart/", "/rest/blockfilter/",
        "/rest/blockfilterheaders/", "/rest/chaininfo", "/rest/mempool/", "/rest/headers/", "/rest/getutxos",
        "/rest/deploymentinfo/", "/rest/deploymentinfo", "/rest/blockhashbyheight/", "/rest/spenttxouts/"};
    std::vector<std::string> prefixes;
    for (const RESTEndpoint& e : RESTEndpoints()) prefixes.emplace_back(e.prefix);
    EXPECT_EQ(prefixes, expected);
}

TEST(RESTSuffix, BoundedFuzzOfSuffixAndBodyDecoder)
{
    // The fixed seed makes every run use the same inputs, so a failure can be repeated.
    std::mt19937 rng{20261219};
    // Holds the letters of json, bin and hex besides the separators, so that known suffixes come
    // up by chance.
    const std::string alphabet{"ab.?/-jsonbihex0"};
    for (int i = 0; i < 20000; ++i) {
        std::string text(rng() % 12, ' ');
        for (char& c : text) c = alphabet[rng() % alphabet.size()];
        std::string param;
        const RESTFormat format{SplitFormatSuffix(param, text)};
        EXPECT_LE(param.size(), text.size());
        // Whatever the input, the parameter is an unchanged leading part of it.
        EXPECT_EQ(text.compare(0, param.size(), param), 0);
        if (format != RESTFormat::NONE) {
            EXPECT_NE(text.find(param + "."), std::string::npos);
        }

        std::vector<uint8_t> body(rng() % 48);
        for (uint8_t& b : body) b = uint8_t(rng());
        // Byte 1 is the outpoint count, after the flag byte. A random count would nearly always
        // ask for more than the body holds, so about half the bodies get 0 to 3. One outpoint
        // needs 1 + 1 + 36 = 38 bytes, which fits in the 47 at most. The modulo keeps the index
        // valid for a one-byte body.
        if (!body.empty() && rng() % 2) body[1 % body.size()] = uint8_t(rng() % 4);
        bool check{false};
        std::vector<COutPoint> outpoints;
        // Malformed bodies may throw ios_base::failure; another exception type would fail the
        // test. After a successful decode, the outpoints, 36 bytes each, must fit in the body they
        // came from.
        try {
            DecodeUTXOQueryBody(body, check, outpoints);
            EXPECT_LE(outpoints.size() * 36, body.size());
        } catch (const std::ios_base::failure&) {
        }
    }
}

TEST(RESTSuffix, SpentOutputsSerialiseInBlockOrder)
{
    CBlockUndo undo;
    undo.vtxundo.resize(2);
    for (int i = 0; i < 2; ++i) undo.vtxundo[0].vprevout.emplace_back(CTxOut{1000 + i, CScript{} << OP_TRUE}, 5, false);
    undo.vtxundo[1].vprevout.emplace_back(CTxOut{7, CScript{}}, 6, true);
    // 03 counts the coinbase and the two undo entries, and 00 is the coinbase's empty list. Then
    // 02 outputs follow: e803000000000000 is 1000 as a little-endian 64-bit amount, and 0151 is a
    // one-byte script holding OP_TRUE. The heights 5 and 6 and the coinbase flag are not written.
    EXPECT_EQ(BytesToHex(SerializeSpentOutputs(undo)),
              "03" "00"
              "02" "e803000000000000" "0151" "e903000000000000" "0151"
              "01" "0700000000000000" "00");
    // Even with no undo entries the coinbase keeps its place: one list, empty.
    EXPECT_EQ(BytesToHex(SerializeSpentOutputs(CBlockUndo{})), "0100");
    UniValue json{UniValue::VARR};
    SpentOutputsToJSON(undo, json);
    ASSERT_EQ(json.element_values().size(), 3u);
    EXPECT_TRUE(json.at_index(0).empty());
    EXPECT_EQ(json.at_index(1).element_values().size(), 2u);
    // The raw text is compared because the number must keep its eight decimals: 1000 satoshis are
    // 0.00001000.
    EXPECT_EQ(json.at_index(1).at_index(0).at_key("value").raw_text(), "0.00001000");
}

TEST_F(RESTTest, AnswersEveryPrefixWith503DuringWarmup)
{
    // The warm-up ends once per process, and earlier tests in this one end
    // it: the test runs again in a new process (the threadsafe style), where
    // it is still on. Its failures are printed there and fail it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child leaves through _Exit, which runs no destructors and no further test code. It
    // therefore calls TearDown itself and turns its recorded failures into exit code 1, which the
    // parent sees.
    EXPECT_EXIT(
        {
            EXPECT_TRUE(InWarmup());
            SetWarmupStatus("Loading block index…");
            for (const RESTEndpoint& e : RESTEndpoints()) {
                // "x" is not a valid hash, yet the reply is 503, so warm-up is checked before the
                // path is parsed. The offset and size are there for the block part, which rejects
                // a request without them first.
                const auto reply{Get(std::string{e.prefix} + "x.json?offset=0&size=1")};
                EXPECT_EQ(reply.status, 503) << e.prefix;
                EXPECT_EQ(reply.body, "Service temporarily unavailable: Loading block index…\r\n") << e.prefix;
            }
            // The block part checks its parameters first.
            const auto part{Get("/rest/blockpart/" + Hash(0) + ".bin")};
            EXPECT_EQ(part.status, 400);
            EXPECT_EQ(part.body, "Block part offset missing or invalid\r\n");
            // The child's own chain directory goes with the fixture.
            TearDown();
            std::_Exit(HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(RESTTest, ServesBlocksAndHeadersInEachFormat)
{
    EndWarmupOnce();
    const std::string hash{Hash(1)};
    const auto bin{Get("/rest/block/" + hash + ".bin")};
    ASSERT_EQ(bin.status, 200);
    EXPECT_TRUE(HasHeader(bin, "Content-Type: application/octet-stream"));
    DataStream stored;
    // The same block as Hash(1), serialised with its witness data, as the binary reply must be.
    stored << TX_WITH_WITNESS(*blocks[0]);
    EXPECT_EQ(bin.body, std::string(reinterpret_cast<const char*>(stored.data()), stored.size()));
    const auto hex{Get("/rest/block/" + hash + ".hex")};
    EXPECT_EQ(hex.body, BytesToHex(stored.UnreadSpan()) + "\n");
    const auto json{Get("/rest/block/notxdetails/" + hash + ".json")};
    ASSERT_EQ(json.status, 200);
    UniValue parsed;
    ASSERT_TRUE(parsed.parse_json(json.body));
    EXPECT_EQ(json.body.back(), '\n');
    EXPECT_EQ(parsed.at_key("hash").get_str(), hash);

    // The first 80 bytes of a block are its header.
    const auto part{Get("/rest/blockpart/" + hash + ".bin?offset=0&size=80")};
    EXPECT_EQ(part.body, bin.body.substr(0, 80));
    EXPECT_EQ(Get("/rest/blockpart/" + hash + ".json?offset=0&size=80").body,
              "JSON output is not supported for this request type\r\n");
    // Offset 1 plus the full size ends one byte past the block, the smallest overrun there is.
    const std::string past{std::to_string(stored.size())};
    EXPECT_EQ(Get("/rest/blockpart/" + hash + ".bin?offset=1&size=" + past).body,
              "Bad block part offset/size 1/" + past + " for " + hash + "\r\n");

    const auto headers{Get("/rest/headers/" + Hash(2) + ".bin?count=5")};
    // From height 2 there are just two blocks, 2 and 3, so a count of 5 yields two headers of 80
    // bytes.
    EXPECT_EQ(headers.body.size(), 2u * 80); // stops at the tip
    // Here the count stands in the path instead of the query. Three headers take 160 hex digits
    // each, plus the newline.
    EXPECT_EQ(Get("/rest/headers/3/" + Hash(0) + ".hex").body.size(), 3u * 160 + 1);
    // An unknown hash is answered with an empty list, not an error.
    EXPECT_EQ(Get("/rest/headers/" + std::string(64, '0') + ".json").body, "[]\n");

    // "-0" is read as height 0, unlike "-1", which is refused as an invalid height.
    EXPECT_EQ(Get("/rest/blockhashbyheight/-0.hex").body, Hash(0) + "\n");
    EXPECT_EQ(Get("/rest/blockhashbyheight/3.json").body, "{\"blockhash\":\"" + Hash(3) + "\"}\n");
    // One past the tip: a well-formed height without a block gives 404, not 400.
    EXPECT_EQ(Get("/rest/blockhashbyheight/4.json").status, 404);
}

TEST_F(RESTTest, ErrorRepliesAreTextEndingInCRLF)
{
    EndWarmupOnce();
    const std::string hash{Hash(0)};
    struct Case {
        std::string uri;
        int status;
        std::string body;
    };
    // Sent when the suffix is missing. An upper-case ".JSON" does not end up here: it stays part
    // of the hash, which then fails to parse with 400.
    const std::string formats{"output format not found (available: .bin, .hex, .json)"};
    // SetUp leaves node without a pool, hence the 404 replies that name the mempool. In the
    // getutxos rows, 4294967296 is 2^32, one more than a 32-bit output index can hold, and an
    // index with a sign is refused. The height "+1<>" is echoed as "+1", without the angle
    // brackets.
    const Case cases[]{
        {"/rest/block/" + hash, 404, formats},
        {"/rest/block/" + hash + ".JSON", 400, "Invalid hash: " + hash + ".JSON"},
        {"/rest/tx/" + hash + ".JSON", 400, "Invalid hash: " + hash + ".JSON"},
        {"/rest/tx/" + hash + ".json", 404, hash + " not found"},
        {"/rest/block/" + std::string(64, '1') + ".bin", 404, std::string(64, '1') + " not found"},
        {"/rest/headers/0/" + hash + ".bin", 400, "Header count is invalid or out of acceptable range (1-2000): 0"},
        {"/rest/headers/2001/" + hash + ".bin", 400, "Header count is invalid or out of acceptable range (1-2000): 2001"},
        {"/rest/headers/a/b/c.bin", 400, "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>"},
        {"/rest/blockhashbyheight/-1.bin", 400, "Invalid height: -1"},
        {"/rest/blockhashbyheight/+1<>.bin", 400, "Invalid height: +1"},
        {"/rest/spenttxouts/a/b.bin", 400, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>"},
        {"/rest/spenttxouts/.bin", 400, "Invalid hash: "},
        {"/rest/chaininfo.bin", 404, "output format not found (available: json)"},
        {"/rest/mempool/info.json", 404, "Mempool disabled or instance not found"},
        {"/rest/mempool/other.json", 400, "Invalid URI format. Expected /rest/mempool/<info|contents>.json"},
        {"/rest/blockfilter/basic/" + hash + ".bin", 400, "Index is not enabled for filtertype basic"},
        {"/rest/blockfilter/extended/" + hash + ".bin", 400, "Unknown filtertype extended"},
        {"/rest/getutxos/checkmempool.json", 400, "Error: empty request"},
        {"/rest/getutxos.bin", 400, "Error: empty request"},
        {"/rest/getutxos/" + hash + "-4294967296.json", 400, "Parse error"},
        {"/rest/getutxos/" + hash + "--1.json", 400, "Parse error"},
        {"/rest/getutxos/" + hash + "-+1.json", 400, "Parse error"},
        {"/rest/getutxos/" + hash + "-0/checkmempool.json", 400, "Parse error"},
        {"/rest/getutxos/" + hash + "-0", 404, formats},
        {"/rest/getutxos/checkmempool/" + hash + "-0.json", 404, "Mempool disabled or instance not found"},
    };
    for (const Case& c : cases) {
        const auto reply{Get(c.uri)};
        EXPECT_EQ(reply.status, c.status) << c.uri;
        // The table leaves out the line ending, which is added here for all rows.
        EXPECT_EQ(reply.body, c.body + "\r\n") << c.uri;
        // Errors are plain text even when the URI asked for binary or JSON.
        EXPECT_TRUE(HasHeader(reply, "Content-Type: text/plain")) << c.uri;
    }
}

TEST_F(RESTTest, SpentOutputsOfTheGenesisBlockAreOneEmptyEntry)
{
    EndWarmupOnce();
    // The length is given because the expected bytes include a zero, at which a plain C string
    // would end.
    EXPECT_EQ(Get("/rest/spenttxouts/" + Hash(0) + ".bin").body, std::string("\x01\x00", 2));
    EXPECT_EQ(Get("/rest/spenttxouts/" + Hash(0) + ".hex").body, "0100\n");
    EXPECT_EQ(Get("/rest/spenttxouts/" + Hash(0) + ".json").body, "[[]]\n");
    // Block 2 holds nothing but a coinbase, so it spends no outputs and looks the same as genesis.
    EXPECT_EQ(Get("/rest/spenttxouts/" + Hash(2) + ".hex").body, "0100\n");
}

TEST_F(RESTTest, GetUTXOsServesFifteenAndRefusesSixteen)
{
    EndWarmupOnce();
    std::string uri{"/rest/getutxos"};
    // Cycles through the coinbase outputs of heights 1 to 3, so each is asked for five times.
    // Repeats are not merged: they count towards the limit and get a bit each.
    for (int i = 0; i < 15; ++i) uri += "/" + Outpoint(1 + i % 3);
    const auto served{Get(uri + ".json")};
    ASSERT_EQ(served.status, 200) << served.body;
    UniValue json;
    ASSERT_TRUE(json.parse_json(served.body));
    EXPECT_EQ(json.at_key("chainHeight").raw_text(), "3");
    EXPECT_EQ(json.at_key("chaintipHash").get_str(), Hash(3));
    EXPECT_EQ(json.at_key("bitmap").get_str(), std::string(15, '1'));
    EXPECT_EQ(json.at_key("utxos").element_values().size(), 15u);

    // The sixteenth repeats an outpoint already in the URI and is still one too many.
    const auto refused{Get(uri + "/" + Outpoint(1) + ".json")};
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Error: max outpoints exceeded (max: 15, tried: 16)\r\n");

    // Nine outpoints, one missing: a two-byte bitmap.
    std::string nine{"/rest/getutxos"};
    for (int i = 0; i < 8; ++i) nine += "/" + Outpoint(1);
    nine += "/" + std::string(64, 'a') + "-0";
    const auto bin{Get(nine + ".bin")};
    ASSERT_EQ(bin.status, 200);
    // The binary reply holds the height, the tip hash, the bitmap with its length in front, and
    // then the outputs found.
    SpanReader reader{std::as_bytes(std::span{bin.body.data(), bin.body.size()})};
    int32_t height;
    uint256 tip;
    std::vector<uint8_t> bitmap;
    reader >> height >> tip >> bitmap;
    EXPECT_EQ(height, 3);
    // The bitmap fills from the lowest bit of each byte: eight hits make 0xff, and the ninth
    // outpoint, a miss, starts a second byte that stays 0x00.
    EXPECT_EQ(bitmap, (std::vector<uint8_t>{0xff, 0x00}));
    // Eight outputs for nine outpoints: a miss shows in the bitmap and takes no place in the list.
    EXPECT_EQ(ReadCompactSize(reader), 8u);
}

TEST_F(RESTTest, GetUTXOsBodyForms)
{
    EndWarmupOnce();
    const COutPoint outpoint{blocks[0]->vtx[0]->GetHash(), 0};
    DataStream body;
    // The request body is the check-mempool flag, here off, followed by the outpoints with their
    // count in front.
    body << uint8_t{0} << std::vector<COutPoint>{outpoint, outpoint};
    const std::string raw(reinterpret_cast<const char*>(body.data()), body.size());

    const auto bin{Get("/rest/getutxos.bin", raw, "POST")};
    ASSERT_EQ(bin.status, 200);
    // Skips 4 bytes of height and 32 of tip hash. 01 is the length of the bitmap, and 03 has the
    // two lowest bits set, one for each outpoint.
    EXPECT_EQ(bin.body.substr(36, 2), std::string("\x01\x03", 2));
    // The newline at the end of the hex body is accepted.
    const auto hex{Get("/rest/getutxos.hex", BytesToHex(body.UnreadSpan()) + "\n", "POST")};
    EXPECT_EQ(hex.body, BytesToHex(std::as_bytes(std::span{bin.body.data(), bin.body.size()})) + "\n");
    // Trailing bytes after the last outpoint are ignored.
    EXPECT_EQ(Get("/rest/getutxos.bin", raw + "zz", "POST").body, bin.body);

    struct Case {
        std::string uri, body, reply;
    };
    // The truncated body lacks one byte of its second outpoint. In the oversized one, fe announces
    // a 32-bit count, and 00 00 00 02 is 0x02000000 in little-endian order. With a .json suffix
    // the body is not read, so the request counts as empty.
    const Case cases[]{
        {"/rest/getutxos/" + Outpoint(1) + ".bin", raw, "Combination of URI scheme inputs and raw post data is not allowed"},
        {"/rest/getutxos.hex", "not hex", "Parse error"},
        {"/rest/getutxos.bin", raw.substr(0, raw.size() - 1), "Parse error"},
        // 2^25 outpoints announced, one sent.
        {"/rest/getutxos.bin", std::string("\x00\xfe\x00\x00\x00\x02", 6) + raw.substr(2, 36), "Parse error"},
        {"/rest/getutxos.json", raw, "Error: empty request"},
    };
    for (const Case& c : cases) {
        const auto reply{Get(c.uri, c.body, "POST")};
        EXPECT_EQ(reply.status, 400) << c.uri;
        EXPECT_EQ(reply.body, c.reply + "\r\n") << c.uri;
    }
    // URI outpoints with an empty body answer from the URI.
    EXPECT_EQ(Get("/rest/getutxos/" + Outpoint(1) + ".bin").body.substr(36, 2), std::string("\x01\x01", 2));
}

TEST_F(RESTTest, TransactionsAndUTXOsSeeThePool)
{
    EndWarmupOnce();
    // Output scripts in JSON name their addresses.
    SelectChainParams(ChainKind::REGTEST);
    // Set while the server is already running; the handlers find it through their pointer to node.
    node.mempool = test::MakeTestPool();
    const CTransactionRef pooled{test::MakePoolTx({COutPoint{blocks[0]->vtx[0]->GetHash(), 0}}, {1000})};
    ASSERT_TRUE(test::AddToPool(*node.mempool, pooled, 500));
    const std::string txid{pooled->GetHash().ToHexString()};

    const auto hex{Get("/rest/tx/" + txid + ".hex")};
    ASSERT_EQ(hex.status, 200) << hex.body;
    EXPECT_EQ(hex.body, TransactionToHex(*pooled) + "\n");
    const auto json_reply{Get("/rest/tx/" + txid + ".json")};
    ASSERT_EQ(json_reply.status, 200) << json_reply.body;
    UniValue json;
    ASSERT_TRUE(json.parse_json(json_reply.body));
    EXPECT_EQ(json.at_key("txid").get_str(), txid);
    EXPECT_TRUE(json.at_key("blockhash").is_null()) << "a pool transaction names no block";
    // The hex reply has two digits per byte and a newline. The integer division drops the odd
    // character, which leaves the byte count.
    EXPECT_EQ(Get("/rest/tx/" + txid + ".bin").body.size(), hex.body.size() / 2);
    // Without a transaction index a confirmed transaction is not found.
    const std::string confirmed{blocks[1]->vtx[0]->GetHash().ToHexString()};
    EXPECT_EQ(Get("/rest/tx/" + confirmed + ".json").body, confirmed + " not found\r\n");

    // The pool matters only when checkmempool is in the path: it adds the outputs of pool
    // transactions and hides the outputs they spend. A pool output belongs to no block and is
    // reported at height 2147483647. An empty height marks a row that finds no output, so there is
    // none to compare.
    const struct {
        std::string outpoint;
        bool check_mempool;
        std::string bitmap;
        std::string height;
    } cases[]{
        {txid + "-0", true, "1", "2147483647"},
        {txid + "-0", false, "0", ""},
        {Outpoint(1), true, "0", ""}, // spent by the pool transaction
        {Outpoint(1), false, "1", "1"},
        {Outpoint(2), true, "1", "2"},
    };
    for (const auto& c : cases) {
        const auto reply{Get(std::string{"/rest/getutxos"} + (c.check_mempool ? "/checkmempool/" : "/") + c.outpoint + ".json")};
        ASSERT_EQ(reply.status, 200) << reply.body;
        UniValue utxos;
        ASSERT_TRUE(utxos.parse_json(reply.body));
        EXPECT_EQ(utxos.at_key("bitmap").get_str(), c.bitmap) << c.outpoint << c.check_mempool;
        if (!c.height.empty()) {
            EXPECT_EQ(utxos.at_key("utxos").at_index(0).at_key("height").raw_text(), c.height) << c.outpoint;
        }
    }
}

TEST_F(RESTTest, MempoolDocumentsEqualTheCommands)
{
    EndWarmupOnce();
    node.mempool = test::MakeTestPool();
    const CTransactionRef parent{test::MakePoolTx({COutPoint{blocks[0]->vtx[0]->GetHash(), 0}}, {1000})};
    ASSERT_TRUE(test::AddToPool(*node.mempool, parent, 500));
    // Spends the first one's output, so the detailed listing has a parent and a child to describe.
    ASSERT_TRUE(test::AddToPool(*node.mempool, test::MakePoolTx({COutPoint{parent->GetHash(), 0}}, {900}), 500));
    // Runs the command in this process on the same node context as the REST handlers and adds the
    // newline that ends their JSON replies.
    const auto rpc{[&](const std::string& method, const std::string& params) {
        JSONRPCRequest request;
        request.method = method;
        EXPECT_TRUE(request.params.parse_json(params));
        request.context = std::any{&node};
        return g_rpc_table.Dispatch(request).serialize() + "\n";
    }};
    // The info document ignores its query, so a meaningless verbose value does no harm. Contents
    // are verbose unless the query says otherwise, which is why the plain URI matches "[true]".
    const struct {
        std::string uri, method, params;
    } same[]{
        {"/rest/mempool/info.json", "getmempoolinfo", "[]"},
        {"/rest/mempool/info.json?verbose=nonsense", "getmempoolinfo", "[]"},
        {"/rest/mempool/contents.json", "getrawmempool", "[true]"},
        {"/rest/mempool/contents.json?verbose=false", "getrawmempool", "[false]"},
        {"/rest/mempool/contents.json?verbose=false&mempool_sequence=true", "getrawmempool", "[false, true]"},
    };
    for (const auto& c : same) {
        const auto reply{Get(c.uri)};
        EXPECT_EQ(reply.status, 200) << c.uri;
        EXPECT_EQ(reply.body, rpc(c.method, c.params)) << c.uri;
    }
    // Flags must be exactly "true" or "false"; "TRUE" and "1" are refused. The last row never
    // mentions verbose, but its default of true already rules out sequence values.
    const struct {
        std::string uri;
        int status;
        std::string body;
    } refused[]{
        {"/rest/mempool/info.bin", 404, "output format not found (available: json)"},
        {"/rest/mempool/contents.hex", 404, "output format not found (available: json)"},
        {"/rest/mempool/contents.json?verbose=TRUE", 400, "The \"verbose\" query parameter must be either \"true\" or \"false\"."},
        {"/rest/mempool/contents.json?verbose=1", 400, "The \"verbose\" query parameter must be either \"true\" or \"false\"."},
        {"/rest/mempool/contents.json?verbose=false&mempool_sequence=yes", 400,
         "The \"mempool_sequence\" query parameter must be either \"true\" or \"false\"."},
        {"/rest/mempool/contents.json?mempool_sequence=true", 400,
         "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")"},
    };
    for (const auto& c : refused) {
        const auto reply{Get(c.uri)};
        EXPECT_EQ(reply.status, c.status) << c.uri;
        EXPECT_EQ(reply.body, c.body + "\r\n") << c.uri;
    }
}

TEST_F(RESTTest, ChainInfoRunsTheCommand)
{
    EndWarmupOnce();
    // The path after the prefix plays no part in the answer; just the suffix counts.
    const auto reply{Get("/rest/chaininfo/ignored.json")};
    ASSERT_EQ(reply.status, 200) << reply.body;
    UniValue json;
    ASSERT_TRUE(json.parse_json(reply.body));
    EXPECT_EQ(json.at_key("bestblockhash").get_str(), Hash(3));
}

TEST_F(RESTTest, MissingNodeContextIsAnInternalBug)
{
    EndWarmupOnce();
    // Swaps the handlers for ones with an empty context while the HTTP server keeps running.
    // TearDown later stops this second registration.
    StopREST();
    StartREST(std::any{});
    const auto reply{Get("/rest/block/" + Hash(0) + ".bin")};
    EXPECT_EQ(reply.status, 500);
    // Searches for the sentence alone, since the reply may hold more text around it.
    EXPECT_NE(reply.body.find("Chainman disabled or instance not found!"), std::string::npos);
    EXPECT_EQ(reply.body.substr(reply.body.size() - 2), "\r\n");
}

} // namespace
