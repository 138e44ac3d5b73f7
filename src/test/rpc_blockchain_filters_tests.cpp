/*
 * Runs the scanblocks and getblockfilter commands against a regtest chain of 103 blocks, where
 * block 102 pays to a one-byte script and block 103 spends that output. The fixture builds the
 * chain and fills the command table, and MakeIndex adds the filter index, either caught up or left
 * behind. Expected hashes and filters are read from the chain and the index themselves. The two
 * abort tests run the scan on a second thread and steer it with status and abort calls from the
 * main one.
 */
#include <rpc/blockchain_scan.h>

#include <blockfilter.h>
#include <chain.h>
#include <chainparamsbase.h>
#include <index/blockfilterindex.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <test/util/index_harness.h>
#include <test/util/key_context.h>
#include <test/util/rpc_call.h>
#include <undo.h>
#include <util/strencodings.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// The assertion leaves just this helper, not the calling test, and keeps the member lookups below
// from running on something that is no object.
void ExpectError(const UniValue& error, int code, const std::string& message)
{
    ASSERT_TRUE(error.is_object()) << "the call succeeded";
    EXPECT_EQ(error.at_key("code").AsInteger<int>(), code) << error.serialize();
    EXPECT_EQ(error.at_key("message").get_str(), message);
}

/** A chain with a block paying to OP_3 and the next one spending it, the
 *  blockchain commands, and a basic block filter index made on request. */
class RpcBlockFilters : public ::testing::Test
{
protected:
    RpcBlockFilters() : h{"rpcfilters_" + TestName()}
    {
        test::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        // Warmup is state of the whole process, so a later test in the same run may find it
        // already ended.
        if (InWarmup()) EndWarmup();
        AppendBlockchainRPCCommands(table);
        // Extend fills heights 1 to 101. The payment then lands at 102 and the spend at 103, and
        // the coinbase of blocks[0], from height 1, is old enough to be spent there.
        const auto blocks{h.chain->Extend(101)};
        CMutableTransaction pay{test::TestChain::SpendCoinbase(*blocks[0], 1000)};
        // The script is the single byte 0x53, which the tests look for as raw(53).
        pay.vout[0].scriptPubKey = CScript() << OP_3;
        EXPECT_TRUE(h.chain->Process(h.chain->Mine(nullptr, {pay}, 1000)));
        CMutableTransaction spend;
        spend.version = 2;
        // An empty input script is enough: OP_3 itself leaves a true value on the stack, so no
        // signature is needed.
        spend.vin.emplace_back(COutPoint{CTransaction{pay}.GetHash(), 0}, CScript());
        spend.vout.emplace_back(pay.vout[0].nValue - 1000, CScript() << OP_TRUE);
        EXPECT_TRUE(h.chain->Process(h.chain->Mine(nullptr, {spend}, 1000)));
    }
    // The indexes are kept outside the fixture. This body runs before the members are destroyed,
    // so they go while h, which their callback uses, still exists.
    ~RpcBlockFilters() override { DestroyAllBlockFilterIndexes(); }

    /** The basic index, started and caught up when sync. */
    BlockFilterIndex& MakeIndex(bool sync)
    {
        EXPECT_TRUE(CreateBlockFilterIndex([this] { return h.MakeChain(); }, BlockFilterType::Basic, 1 << 20));
        BlockFilterIndex& index{*FindBlockFilterIndex(BlockFilterType::Basic)};
        if (sync) {
            EXPECT_TRUE(h.StartAndSync(index));
        } else {
            // Initialized but not synced, the index exists for the commands yet has no filters for
            // the chain's blocks.
            EXPECT_TRUE(index.InitializeIndex());
        }
        return index;
    }

    UniValue Call(const std::string& method, const std::string& params) { return test::CallRpc(table, h.node, method, params); }
    UniValue ErrorOf(const std::string& method, const std::string& params)
    {
        return test::RpcErrorOf(table, h.node, method, params);
    }
    std::string Hash(int height) { return h.At(height)->GetBlockHash().ToHexString(); }

    test::IndexHarness h;
    CRPCTable table;
    test::RpcDocCheck doc_check;
};

} // namespace

TEST_F(RpcBlockFilters, RefusalsWithoutAScan)
{
    EXPECT_TRUE(Call("scanblocks", R"(["status"])").is_null());
    EXPECT_FALSE(Call("scanblocks", R"(["abort"])").as_bool());
    ExpectError(ErrorOf("scanblocks", R"(["stop"])"), -8, "Invalid action 'stop'");
    // Filter type names are case-sensitive. No index exists yet, so this error also shows that the
    // name is checked before the index is looked up.
    ExpectError(ErrorOf("scanblocks", R"(["start", [], 0, 1, "Basic"])"), -5, "Unknown filtertype");
    ExpectError(ErrorOf("scanblocks", R"(["start", []])"), -1, "Index is not enabled for filtertype basic");
    ExpectError(ErrorOf("getblockfilter", "[\"" + Hash(1) + "\"]"), -1, "Index is not enabled for filtertype basic");

    // The height checks come after the index check, so they can be reached only from here on. The
    // tip is at 103, which makes 104 the first height out of range.
    MakeIndex(/*sync=*/true);
    ExpectError(ErrorOf("scanblocks", R"(["start", [], 5, 4])"), -1, "Invalid stop_height");
    ExpectError(ErrorOf("scanblocks", R"(["start", [], 0, 104])"), -1, "Invalid stop_height");
    ExpectError(ErrorOf("scanblocks", R"(["start", [], -1])"), -1, "Invalid start_height");
    ExpectError(ErrorOf("scanblocks", R"(["start", [], 104])"), -1, "Invalid start_height");
    EXPECT_EQ(ErrorOf("scanblocks", R"(["start"])").at_key("code").AsInteger<int>(), -3);
    ExpectError(ErrorOf("getblockfilter", "[\"" + std::string(64, '0') + "\"]"), -5, "Block not found");
    ExpectError(ErrorOf("getblockfilter", "[\"" + Hash(1) + "\", \"Basic\"]"), -5, "Unknown filtertype");
}

TEST_F(RpcBlockFilters, FindsTheBlocksThatPayAndSpendAScript)
{
    MakeIndex(/*sync=*/true);
    const UniValue all{Call("scanblocks", R"j(["start", ["raw(53)"]])j")};
    EXPECT_EQ(all.at_key("from_height").AsInteger<int>(), 0);
    EXPECT_EQ(all.at_key("to_height").AsInteger<int>(), 103);
    EXPECT_TRUE(all.at_key("completed").as_bool());
    // A chance match of another block is possible without the check of the blocks themselves.
    const std::string both{"[\"" + Hash(102) + "\",\"" + Hash(103) + "\"]"};
    // With this option the matched blocks are checked themselves, so the answer can be compared
    // exactly. Block 102 has the script in an output; block 103 is found because a basic filter
    // also covers the scripts of spent outputs.
    const UniValue exact{Call("scanblocks", R"j(["start", ["raw(53)"], 0, 103, "basic", {"filter_false_positives": true}])j")};
    EXPECT_EQ(exact.at_key("relevant_blocks").serialize(), both);
    // Checking may drop blocks from the unchecked answer but must not add one, so each exact hash
    // has to be in the first list too.
    for (const UniValue& hash : exact.at_key("relevant_blocks").element_values()) {
        bool listed{false};
        for (const UniValue& any : all.at_key("relevant_blocks").element_values()) listed |= any.get_str() == hash.get_str();
        EXPECT_TRUE(listed);
    }
    // A height range of one block; the options member passed by name.
    JSONRPCRequest request;
    request.method = "scanblocks";
    request.params = test::Json(R"j({"action": "start", "scanobjects": ["raw(53)"], "start_height": 103,
                                             "stop_height": 103, "filter_false_positives": true})j");
    request.context = &h.node;
    const UniValue one{table.Dispatch(request)};
    EXPECT_EQ(one.at_key("from_height").AsInteger<int>(), 103);
    EXPECT_EQ(one.at_key("to_height").AsInteger<int>(), 103);
    // Block 103 has no output with the script, so this match rests on the spent output alone.
    EXPECT_EQ(one.at_key("relevant_blocks").serialize(), "[\"" + Hash(103) + "\"]");
}

TEST_F(RpcBlockFilters, ALaggingIndexIsAnErrorNotAGap)
{
    MakeIndex(/*sync=*/false);
    // Without heights the range is the whole chain, 0 to 103, and the error names it instead of
    // returning a result with blocks left out.
    ExpectError(ErrorOf("scanblocks", R"j(["start", ["raw(53)"]])j"), -1,
                "Filters not found for the heights 0 to 103. Block filters are still in the process of being indexed.");
    ExpectError(ErrorOf("getblockfilter", "[\"" + Hash(102) + "\"]"), -1,
                "Filter not found. Block filters are still in the process of being indexed.");
    // The failed scan must have given its reservation back, or status would return an object here.
    EXPECT_TRUE(Call("scanblocks", R"(["status"])").is_null());
}

TEST_F(RpcBlockFilters, StatusAndAbortWhileAScanRuns)
{
    MakeIndex(/*sync=*/true);
    // reached tells the main thread that the scan is parked; go lets the scan continue.
    std::promise<void> reached;
    std::promise<void> go;
    std::shared_future<void> release{go.get_future().share()};
    // The first check is the expansion's, at the object's one position; the
    // second the scan's own, once it runs.
    std::atomic<int> checks{0};
    h.node.rpc_interrupt_check = [&] {
        // Only the second check parks. Later ones must pass straight through, since setting the
        // promise twice would throw.
        if (++checks != 2) return;
        reached.set_value();
        release.wait();
    };
    auto scan{std::async(std::launch::async, [this] { return Call("scanblocks", R"j(["start", ["raw(53)"], 50])j"); })};
    reached.get_future().wait();
    // The scan is held before it has finished a range, so it still stands at its start height of
    // 50.
    EXPECT_EQ(Call("scanblocks", R"(["status"])").serialize(), R"({"progress":0,"current_height":50})");
    ExpectError(ErrorOf("scanblocks", R"(["start", []])"), -8,
                "Scan already in progress, use action \"abort\" or \"status\"");
    // The UTXO-set scan has a reservation of its own.
    EXPECT_TRUE(Call("scantxoutset", R"(["status"])").is_null());
    // The abort has to come before the release; the other way round the scan could run to its end
    // and report completed as true.
    EXPECT_TRUE(Call("scanblocks", R"(["abort"])").as_bool());
    go.set_value();
    const UniValue result{scan.get()};
    EXPECT_FALSE(result.at_key("completed").as_bool());
    EXPECT_EQ(result.at_key("from_height").AsInteger<int>(), 50);
    // An aborted scan still returns a result: it stopped where it began, so both heights are 50
    // and no block is listed.
    EXPECT_EQ(result.at_key("to_height").AsInteger<int>(), 50);
    EXPECT_EQ(result.at_key("relevant_blocks").element_count(), 0u);
    EXPECT_TRUE(Call("scanblocks", R"(["status"])").is_null());
}

TEST_F(RpcBlockFilters, GetBlockFilterGivesTheIndexedFilterAndHeader)
{
    BlockFilterIndex& index{MakeIndex(/*sync=*/true)};
    // Genesis, the paying block and the spending block.
    for (const int height : {0, 102, 103}) {
        const UniValue result{Call("getblockfilter", "[\"" + Hash(height) + "\", \"basic\"]")};
        BlockFilter filter;
        uint256 header;
        ASSERT_TRUE(index.FindFilter(h.At(height), filter));
        ASSERT_TRUE(index.FindFilterHeader(h.At(height), header));
        EXPECT_EQ(result.at_key("filter").get_str(), BytesToHex(filter.GetEncodedFilter()));
        EXPECT_EQ(result.at_key("header").get_str(), header.ToHexString());
    }
}

TEST_F(RpcBlockFilters, AbortWhileTheScanObjectsAreExpandedIsHonoured)
{
    MakeIndex(/*sync=*/true);
    std::vector<std::byte> seed(32, std::byte{5});
    CExtPrivKey master;
    master.FromSeed(seed);
    // Twenty thousand key derivations keep the expansion busy long enough for the abort to arrive
    // during it.
    const std::string slow{"[\"start\", [{\"desc\": \"wpkh(" + FormatExtPubKey(master.ToPublic()) +
                           "/0/*)\", \"range\": 20000}]]"};
    // The lambda refers to slow by reference. The future from std::async waits for the thread when
    // destroyed, and it is destroyed before slow, so an early return from the test leaves no
    // dangling reference.
    auto scan{std::async(std::launch::async, [&] {
        // A status call holds the free reservation for an instant: try again.
        return test::RetryWhileFailingWith(RPC_INVALID_PARAMETER, [&] { return Call("scanblocks", slow); });
    })};
    // The deadline keeps the loop from spinning forever if the scan is never seen; the abort below
    // then returns false and fails the test.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
    while (Call("scanblocks", R"(["status"])").is_null() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(Call("scanblocks", R"(["abort"])").as_bool());
    const UniValue result{scan.get()};
    EXPECT_FALSE(result.at_key("completed").as_bool());
    // No height was given, so the scan would start at 0, and it stops there because the abort came
    // before any filter was searched.
    EXPECT_EQ(result.at_key("to_height").AsInteger<int>(), 0);
}
