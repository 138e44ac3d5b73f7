/*
 * Exercises the RPC commands that read, list and submit to the transaction pool, on a node context
 * that holds little besides a pool. Tests put small transactions with chosen fees straight into
 * the pool and compare the replies with figures worked out from the same transactions. Because the
 * context has no chain, a spendable input is just an outpoint the pool does not know, and numbered
 * outpoints keep transactions from conflicting. A test may replace or drop the pool, and the next
 * call sees the change because the request points at the context. Errors are compared as one text
 * of code and message.
 */
#include <rpc/mempool.h>

#include <common/args.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <init.h>
#include <node/context.h>
#include <node/mempool_persist.h>
#include <rpc/parsers.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <chainparamsbase.h>
#include <test/util/args_test_util.h>
#include <test/util/pool_entries.h>
#include <test/util/rpc_call.h>
#include <test/util/rpc_failure.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <uint256.h>
#include <util/feefrac.h>
#include <util/rbf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using test::AddToPool;
using test::MakePoolTx;

// Stands for a coin outside the pool. Two transactions in one pool need different numbers, or they
// would spend the same coin.
COutPoint Confirmed(uint32_t i) { return test::ConfirmedOutpoint(i); }

// Lets a transaction spend an output of another, which makes it a child in the pool.
COutPoint Out(const CTransactionRef& tx, uint32_t n = 0) { return COutPoint{tx->GetHash(), n}; }

std::string Id(const CTransactionRef& tx) { return tx->GetHash().ToHexString(); }

// A node context holding only a pool, and a table of the pool commands,
// whose replies are checked against their documentation.
class RpcMempool : public ::testing::Test
{
protected:
    // Each test starts with an empty pool made with default options, and with a command table of
    // its own.
    RpcMempool()
    {
        if (InWarmup()) EndWarmup();
        AppendMempoolRPCCommands(table);
        node.mempool = test::MakeTestPool();
    }

    // The parameters are given as JSON text, the way a client sends them. The context is passed as
    // a pointer, so a pool swapped between two calls is used by the second.
    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        JSONRPCRequest request;
        request.method = method;
        EXPECT_TRUE(request.params.parse_json(params)) << params;
        request.context = &node;
        return table.Dispatch(request);
    }

    std::string Failure(const std::string& method, const std::string& params)
    {
        return test::RpcFailure([&] { Call(method, params); });
    }

    UniValue Entry(const CTransactionRef& tx) { return Call("getmempoolentry", "[\"" + Id(tx) + "\"]"); }

    test::RpcDocCheck doc_check;
    node::NodeContext node;
    CRPCTable table;
};

std::vector<std::string> Strings(const UniValue& array)
{
    std::vector<std::string> out;
    for (const UniValue& v : array.element_values()) out.push_back(v.get_str());
    return out;
}

TEST_F(RpcMempool, EntryOfALoneTransactionIsItsOwnAncestryAndChunk)
{
    const CTransactionRef tx{MakePoolTx({Confirmed(1)}, {5000})};
    ASSERT_TRUE(AddToPool(*node.mempool, tx, 700, /*time=*/1234, /*sigops=*/0, /*height=*/7));
    const UniValue entry{Entry(tx)};
    // Fixes the names and their order, so a field added, dropped or moved shows up here.
    EXPECT_EQ(entry.member_names(),
              (std::vector<std::string>{"vsize", "weight", "time", "height", "descendantcount", "descendantsize",
                                        "ancestorcount", "ancestorsize", "wtxid", "chunkweight", "fees", "depends",
                                        "spentby", "bip125-replaceable", "unbroadcast"}));
    const int64_t weight{TransactionWeight(*tx)};
    EXPECT_EQ(entry.at_key("weight").AsInteger<int64_t>(), weight);
    // The virtual size is a quarter of the weight rounded up: a weight of 401 gives 404 / 4 = 101.
    EXPECT_EQ(entry.at_key("vsize").AsInteger<int64_t>(), (weight + 3) / 4);
    EXPECT_EQ(entry.at_key("time").AsInteger<int64_t>(), 1234);
    EXPECT_EQ(entry.at_key("height").AsInteger<int64_t>(), 7);
    EXPECT_EQ(entry.at_key("ancestorcount").AsInteger<int>(), 1);
    EXPECT_EQ(entry.at_key("descendantcount").AsInteger<int>(), 1);
    // A transaction counts as its own ancestor and descendant, so the counts are 1 and the sizes
    // equal its own.
    EXPECT_EQ(entry.at_key("ancestorsize").raw_text(), entry.at_key("vsize").raw_text());
    EXPECT_EQ(entry.at_key("descendantsize").raw_text(), entry.at_key("vsize").raw_text());
    EXPECT_EQ(entry.at_key("chunkweight").AsInteger<int64_t>(), weight);
    EXPECT_EQ(entry.at_key("wtxid").get_str(), tx->GetWitnessHash().ToHexString());
    const UniValue& fees{entry.at_key("fees")};
    EXPECT_EQ(fees.member_names(), (std::vector<std::string>{"base", "modified", "ancestor", "descendant", "chunk"}));
    // The fee of 700 units prints with eight decimals. Alone in the pool, with no priority change,
    // all its fee figures agree.
    for (const UniValue& fee : fees.element_values()) EXPECT_EQ(fee.raw_text(), "0.00000700");
    EXPECT_TRUE(entry.at_key("depends").empty());
    EXPECT_TRUE(entry.at_key("spentby").empty());
    EXPECT_FALSE(entry.at_key("bip125-replaceable").as_bool());
    EXPECT_FALSE(entry.at_key("unbroadcast").as_bool());
    node.mempool->AddToUnbroadcastSet(tx->GetHash());
    // The entry is asked for again because the earlier reply is a snapshot that does not follow
    // the pool.
    EXPECT_TRUE(Entry(tx).at_key("unbroadcast").as_bool());
}

TEST_F(RpcMempool, SignatureOperationsRaiseTheVirtualSizeButNotTheWeight)
{
    const CTransactionRef tx{MakePoolTx({Confirmed(1)}, {5000})};
    const int64_t weight{TransactionWeight(*tx)};
    // The 3 makes up for the division rounding down. With a weight of 400 this gives 23
    // operations, which count as 460 and exceed 400.
    const int64_t sigops{weight / 20 + 3}; // sigops * 20 exceeds the weight
    ASSERT_TRUE(AddToPool(*node.mempool, tx, 700, 1000, sigops));
    const UniValue entry{Entry(tx)};
    EXPECT_EQ(entry.at_key("weight").AsInteger<int64_t>(), weight);
    // Size and chunk weight use the larger, adjusted figure while "weight" keeps the real one. In
    // the example of 400 the virtual size is 463 / 4 = 115 and not 100.
    EXPECT_EQ(entry.at_key("vsize").AsInteger<int64_t>(), (sigops * 20 + 3) / 4);
    EXPECT_EQ(entry.at_key("chunkweight").AsInteger<int64_t>(), sigops * 20);
}

TEST_F(RpcMempool, DependsAndSpentByHaveTheirOwnOrders)
{
    // Two parents; the child spends both outputs of the first and one of the second.
    std::vector<CTransactionRef> parents;
    for (uint32_t i = 0; i < 2; ++i) {
        parents.push_back(MakePoolTx({Confirmed(10 + i)}, {3000, 3000}));
        ASSERT_TRUE(AddToPool(*node.mempool, parents.back(), 1000));
    }
    const CTransactionRef child{MakePoolTx({Out(parents[0], 0), Out(parents[0], 1), Out(parents[1], 0)}, {8000})};
    ASSERT_TRUE(AddToPool(*node.mempool, child, 1000));
    // The first parent appears once although two of its outputs are spent. This list is sorted by
    // the hex text of the ids.
    std::vector<std::string> expected_depends{Id(parents[0]), Id(parents[1])};
    std::sort(expected_depends.begin(), expected_depends.end());
    EXPECT_EQ(Strings(Entry(child).at_key("depends")), expected_depends);
    EXPECT_EQ(Strings(Entry(parents[0]).at_key("spentby")), std::vector<std::string>{Id(child)});

    // Several children of one parent: ordered as txids compare, from the first stored byte.
    const CTransactionRef wide{MakePoolTx({Confirmed(30)}, std::vector<CAmount>(8, 1000))};
    ASSERT_TRUE(AddToPool(*node.mempool, wide, 1000));
    std::vector<Txid> ids;
    // Eight children make it unlikely that the order by stored bytes happens to match the order by
    // hex text or the order of insertion.
    for (uint32_t i = 0; i < 8; ++i) {
        const CTransactionRef c{MakePoolTx({Out(wide, i)}, {500})};
        ASSERT_TRUE(AddToPool(*node.mempool, c, 1000));
        ids.push_back(c->GetHash());
    }
    // Sorted as Txid values before they become text; sorting the strings instead would follow a
    // different rule.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected_spentby;
    for (const Txid& id : ids) expected_spentby.push_back(id.ToHexString());
    EXPECT_EQ(Strings(Entry(wide).at_key("spentby")), expected_spentby);
}

TEST_F(RpcMempool, PrioritisedAndReplaceableFiguresFollowThePool)
{
    // The parent signals replaceability; its child does not, but inherits it.
    const CTransactionRef parent{MakePoolTx({Confirmed(1)}, {5000}, 0, MAX_BIP125_RBF_SEQUENCE)};
    const CTransactionRef child{MakePoolTx({Out(parent)}, {4000})};
    ASSERT_TRUE(AddToPool(*node.mempool, parent, 1000));
    ASSERT_TRUE(AddToPool(*node.mempool, child, 1000));
    // The change is added to the fee for mining purposes and leaves the fee really paid as it was.
    node.mempool->PrioritiseTransaction(child->GetHash(), 50000);
    const UniValue entry{Entry(child)};
    EXPECT_TRUE(entry.at_key("bip125-replaceable").as_bool());
    const UniValue& fees{entry.at_key("fees")};
    // With fees of 1000 each and 50000 added to the child, its modified fee is 51000. Its ancestor
    // total adds the parent, 51000 + 1000 = 52000, while its descendant total is itself alone.
    EXPECT_EQ(fees.at_key("base").raw_text(), "0.00001000");
    EXPECT_EQ(fees.at_key("modified").raw_text(), "0.00051000");
    EXPECT_EQ(fees.at_key("ancestor").raw_text(), "0.00052000");
    EXPECT_EQ(fees.at_key("descendant").raw_text(), "0.00051000");
    // The child now pays more per weight than its parent, so it is mined with it: one chunk.
    EXPECT_EQ(fees.at_key("chunk").raw_text(), "0.00052000");
    // Seen from the parent, chunk and descendants both hold the two transactions, hence the same
    // 52000.
    EXPECT_EQ(Entry(parent).at_key("fees").at_key("chunk").raw_text(), "0.00052000");
    EXPECT_EQ(Entry(parent).at_key("fees").at_key("descendant").raw_text(), "0.00052000");
}

TEST_F(RpcMempool, AncestorsAndDescendantsNeverListTheTransaction)
{
    const CTransactionRef a{MakePoolTx({Confirmed(1)}, {5000})};
    const CTransactionRef b{MakePoolTx({Out(a)}, {4000})};
    const CTransactionRef c{MakePoolTx({Out(b)}, {3000})};
    for (const auto& tx : {a, b, c}) ASSERT_TRUE(AddToPool(*node.mempool, tx, 1000));

    std::vector<std::string> above{Id(a), Id(b)};
    // The expected order compares the ids as 256-bit values, so the strings are parsed back before
    // they are compared.
    std::sort(above.begin(), above.end(), [](const std::string& x, const std::string& y) {
        return ParseUint256Hex(x).value() < ParseUint256Hex(y).value();
    });
    EXPECT_EQ(Strings(Call("getmempoolancestors", "[\"" + Id(c) + "\"]")), above);
    // The first of the chain has nothing above it, so the list is empty and does not hold the
    // transaction itself.
    EXPECT_TRUE(Call("getmempoolancestors", "[\"" + Id(a) + "\"]").empty());
    // The verbose form is an object keyed by txid, and looking up a key it lacks gives null.
    const UniValue verbose{Call("getmempooldescendants", "[\"" + Id(a) + "\", true]")};
    ASSERT_EQ(verbose.element_count(), 2u);
    EXPECT_FALSE(verbose.at_key(Id(b)).is_null());
    EXPECT_FALSE(verbose.at_key(Id(c)).is_null());
    EXPECT_TRUE(verbose.at_key(Id(a)).is_null());
    // The listing and the single lookup must describe a transaction in the same way.
    EXPECT_EQ(verbose.at_key(Id(b)).serialize(), Entry(b).serialize());
}

TEST_F(RpcMempool, LookupErrors)
{
    // A well-formed id that no transaction here has, so the lookup itself fails and not the
    // parsing.
    const std::string absent(64, 'a');
    // Several cases sit right at a limit. With 63 digits the length check answers; adding an "x"
    // makes 64 characters, so the length passes and the digit check answers. The output number
    // 2147483648 is one more than a 32-bit signed integer holds and fails on conversion, whereas
    // -1 converts and is refused for its sign.
    const struct {
        std::string method, params, failure;
    } cases[]{
        {"getmempoolentry", "[\"" + absent + "\"]", "-5 Transaction not in mempool"},
        {"getmempoolancestors", "[\"" + absent + "\"]", "-5 Transaction not in mempool"},
        {"getmempooldescendants", "[\"" + absent + "\", true]", "-5 Transaction not in mempool"},
        {"getmempoolcluster", "[\"" + absent + "\"]", "-5 Transaction not in mempool"},
        {"getmempoolentry", "[\"" + std::string(63, 'a') + "\"]",
         "-8 txid must be of length 64 (not 63, for '" + std::string(63, 'a') + "')"},
        {"getmempoolentry", "[\"" + std::string(63, 'a') + "x\"]",
         "-8 txid must be hexadecimal string (not '" + std::string(63, 'a') + "x')"},
        {"getrawmempool", "[true, true]", "-8 Verbose results cannot contain mempool sequence values."},
        {"gettxspendingprevout", "[[]]", "-8 Invalid parameter, outputs are missing"},
        {"gettxspendingprevout", "[[{\"txid\":\"" + absent + "\",\"vout\":-1}]]",
         "-8 Invalid parameter, vout cannot be negative"},
        {"gettxspendingprevout", "[[{\"txid\":\"" + absent + "\",\"vout\":2147483648}]]", "-1 JSON integer out of range"},
        {"gettxspendingprevout", "[[{\"txid\":\"" + absent + "\",\"vout\":0,\"x\":1}]]", "-3 Unexpected key x"},
        {"gettxspendingprevout", "[[{\"txid\":\"" + absent + "\"}]]", "-3 Missing vout"},
        {"gettxspendingprevout", "[[{\"txid\":\"" + absent + "\",\"vout\":0}], {\"other\":true}]",
         "-3 Unexpected key other"},
        {"gettxspendingprevout", "[[{\"txid\":\"" + absent + "\",\"vout\":0}], {\"mempool_only\":false}]",
         "-1 No spending tx for the outpoint " + absent + ":0 in mempool, and txospenderindex is unavailable."},
    };
    for (const auto& c : cases) EXPECT_EQ(Failure(c.method, c.params), c.failure) << c.method << " " << c.params;

    // Without a pool these commands have nothing to answer from and must report that rather than
    // return an empty result.
    node.mempool.reset();
    for (const std::string method : {"getmempoolinfo", "getrawmempool", "getmempoolfeeratediagram"}) {
        EXPECT_EQ(Failure(method, "[]"), "-33 Mempool disabled or instance not found") << method;
    }
}

TEST_F(RpcMempool, SummaryOfAnEmptyAndAFilledPool)
{
    kernel::MemPoolOptions opts;
    // No limit set for data outputs is reported as 0 and not left out.
    opts.datacarrier_max_bytes.reset();
    opts.relay_floor_feerate = FeeRate{200, 1000};
    node.mempool = test::MakeTestPool(opts);
    UniValue info{Call("getmempoolinfo")};
    // Filling or creating a pool does not make it loaded; that flag is set separately below.
    EXPECT_FALSE(info.at_key("loaded").as_bool());
    EXPECT_EQ(info.at_key("size").raw_text(), "0");
    EXPECT_EQ(info.at_key("bytes").raw_text(), "0");
    EXPECT_EQ(info.at_key("total_fee").raw_text(), "0.00000000");
    EXPECT_EQ(info.at_key("unbroadcastcount").raw_text(), "0");
    EXPECT_TRUE(info.at_key("fullrbf").as_bool());
    EXPECT_EQ(info.at_key("maxdatacarriersize").raw_text(), "0");
    // The floor of 200 units per 1000 is 0.00000200 per kilobyte. The empty pool asks for no more
    // than that, so both minimums agree.
    EXPECT_EQ(info.at_key("minrelaytxfee").raw_text(), "0.00000200");
    EXPECT_EQ(info.at_key("mempoolminfee").raw_text(), "0.00000200");
    EXPECT_TRUE(info.at_key("optimal").as_bool());
    // The count catches a field that the checks above do not name.
    EXPECT_EQ(info.element_count(), 16u);

    const CTransactionRef tx{MakePoolTx({Confirmed(1)}, {5000})};
    ASSERT_TRUE(AddToPool(*node.mempool, tx, 900));
    node.mempool->SetLoadAttempted(true);
    info = Call("getmempoolinfo");
    EXPECT_TRUE(info.at_key("loaded").as_bool());
    EXPECT_EQ(info.at_key("size").raw_text(), "1");
    // "bytes" sums virtual sizes, so it is the weight divided by four and rounded up, not the
    // serialized length.
    EXPECT_EQ(info.at_key("bytes").AsInteger<int64_t>(), (TransactionWeight(*tx) + 3) / 4);
    EXPECT_EQ(info.at_key("total_fee").raw_text(), "0.00000900");
    EXPECT_EQ(info.at_key("maxdatacarriersize").raw_text(), "0");
}

TEST_F(RpcMempool, ListingIsInMiningOrder)
{
    UniValue seq{Call("getrawmempool", "[false, true]")};
    EXPECT_TRUE(seq.at_key("txids").empty());
    // A pool that has seen no change reports 1, not 0.
    EXPECT_EQ(seq.at_key("mempool_sequence").raw_text(), "1");
    EXPECT_TRUE(Call("getrawmempool", "[true]").empty());

    // A cheap parent with a rich child, a middling stand-alone transaction, a small and a big one at one rate.
    const CTransactionRef parent{MakePoolTx({Confirmed(1)}, {5000})};
    const CTransactionRef child{MakePoolTx({Out(parent)}, {4000})};
    const CTransactionRef middle{MakePoolTx({Confirmed(2)}, {5000})};
    const CTransactionRef small{MakePoolTx({Confirmed(3)}, {5000})};
    const CTransactionRef big{MakePoolTx({Confirmed(4)}, {5000, 5000, 5000})};
    ASSERT_TRUE(AddToPool(*node.mempool, parent, 10));
    ASSERT_TRUE(AddToPool(*node.mempool, child, 100000));
    ASSERT_TRUE(AddToPool(*node.mempool, middle, 20000));
    const int64_t small_weight{TransactionWeight(*small)}, big_weight{TransactionWeight(*big)};
    // The fee is twice the weight for both, so their rates are exactly equal and the size alone
    // decides. The big one weighs more because it has three outputs.
    ASSERT_TRUE(AddToPool(*node.mempool, small, small_weight * 2));
    ASSERT_TRUE(AddToPool(*node.mempool, big, big_weight * 2));

    const std::vector<std::string> listed{Strings(Call("getrawmempool"))};
    // Gives the index in the listing. A transaction that is missing would get the size of the
    // list, which is why that size is checked first.
    const auto pos{[&](const CTransactionRef& tx) { return std::find(listed.begin(), listed.end(), Id(tx)) - listed.begin(); }};
    ASSERT_EQ(listed.size(), 5u);
    // The parent pays 10 and the child 100000, yet the parent has to come first, since a child
    // cannot be mined before the output it spends.
    EXPECT_LT(pos(parent), pos(child));
    EXPECT_LT(pos(small), pos(big)) << "equal rates: the smaller first";
    // The plain, verbose and sequence forms must agree on the order, and the keys of the verbose
    // object carry it.
    EXPECT_EQ(Call("getrawmempool", "[true]").member_names(), listed);
    EXPECT_EQ(Strings(Call("getrawmempool", "[false, true]").at_key("txids")), listed);

    // Chunk fee rates never rise along the listing.
    const UniValue verbose{Call("getrawmempool", "[true]")};
    // A size of zero marks that there is no previous chunk yet, so the first entry is not
    // compared.
    FeeFraction previous{1, 0};
    for (const UniValue& entry : verbose.element_values()) {
        // Reading the amount with eight decimals turns it back into whole units: 0.00000700
        // becomes 700.
        const FeeFraction chunk{ParseAmountValue(entry.at_key("fees").at_key("chunk"), 8),
                                static_cast<int32_t>(entry.at_key("chunkweight").AsInteger<int64_t>())};
        if (previous.size != 0) {
            // Equal rates are fine, as the members of one chunk repeat the same fraction. What
            // must not happen is a later chunk paying more per weight than the one before.
            EXPECT_FALSE(FeeRateCompare(chunk, previous) > 0);
        }
        previous = chunk;
    }
}

TEST_F(RpcMempool, ClusterChunksAddUpAndAgreeWithTheEntries)
{
    // A cheap parent paid for by its child forms one chunk; a rich parent with a cheap child forms two.
    const struct {
        std::string name;
        CAmount parent_fee, child_fee;
        size_t chunks;
    } cases[]{
        {"child pays for parent", 10, 100000, 1},
        {"parent pays more", 100000, 10, 2},
    };
    // Both cases stay in the same pool, so each takes a confirmed coin of its own, number 100 and
    // then 101.
    uint32_t salt{0};
    for (const auto& c : cases) {
        const CTransactionRef parent{MakePoolTx({Confirmed(100 + salt)}, {5000})};
        const CTransactionRef child{MakePoolTx({Out(parent)}, {4000})};
        ++salt;
        ASSERT_TRUE(AddToPool(*node.mempool, parent, c.parent_fee));
        ASSERT_TRUE(AddToPool(*node.mempool, child, c.child_fee));
        const UniValue cluster{Call("getmempoolcluster", "[\"" + Id(child) + "\"]")};
        // A cluster is the same whichever member is asked for.
        EXPECT_EQ(cluster.serialize(), Call("getmempoolcluster", "[\"" + Id(parent) + "\"]").serialize()) << c.name;
        EXPECT_EQ(cluster.at_key("txcount").raw_text(), "2") << c.name;
        const UniValue& chunks{cluster.at_key("chunks")};
        ASSERT_EQ(chunks.element_count(), c.chunks) << c.name;
        int64_t weight_sum{0};
        std::vector<std::string> txs;
        for (const UniValue& chunk : chunks.element_values()) {
            weight_sum += chunk.at_key("chunkweight").AsInteger<int64_t>();
            for (const std::string& id : Strings(chunk.at_key("txs"))) {
                txs.push_back(id);
                // Each member's entry names the same chunk.
                const UniValue entry{Call("getmempoolentry", "[\"" + id + "\"]")};
                EXPECT_EQ(entry.at_key("chunkweight").raw_text(), chunk.at_key("chunkweight").raw_text()) << c.name;
                EXPECT_EQ(entry.at_key("fees").at_key("chunk").raw_text(), chunk.at_key("chunkfee").raw_text()) << c.name;
            }
        }
        // Each transaction belongs to one chunk, so the chunk weights add up to the weight of the
        // cluster without overlap.
        EXPECT_EQ(weight_sum, cluster.at_key("clusterweight").AsInteger<int64_t>()) << c.name;
        // Joined across the chunks, the parent comes first in both cases: within the single chunk
        // because the child depends on it, and with two chunks because it pays the higher rate.
        EXPECT_EQ(txs, (std::vector<std::string>{Id(parent), Id(child)})) << c.name;
    }
}

TEST_F(RpcMempool, FeeRateDiagramStartsAtZeroAndNeverSteepens)
{
    // An empty pool has just the origin of the curve.
    EXPECT_EQ(Call("getmempoolfeeratediagram").serialize(), R"([{"weight":0,"fee":0.00000000}])");
    const CTransactionRef one{MakePoolTx({Confirmed(1)}, {5000})};
    ASSERT_TRUE(AddToPool(*node.mempool, one, 3000));
    // Points are running totals, so the first one after the origin holds the weight and fee of the
    // single transaction.
    EXPECT_EQ(Call("getmempoolfeeratediagram").at_index(1).serialize(),
              "{\"weight\":" + std::to_string(TransactionWeight(*one)) + ",\"fee\":0.00003000}");

    // Parent fees rise from 500 by 1700 and child fees fall from 9000 by 1300. The child pays more
    // up to i = 2, 6400 against 3900, and the parent from i = 3, 5600 against 5100, so the curve
    // gets pairs of both kinds.
    for (uint32_t i = 0; i < 6; ++i) {
        const CTransactionRef parent{MakePoolTx({Confirmed(10 + i)}, {5000})};
        ASSERT_TRUE(AddToPool(*node.mempool, parent, 500 + 1700 * i));
        ASSERT_TRUE(AddToPool(*node.mempool, MakePoolTx({Out(parent)}, {4000}), 9000 - 1300 * i));
    }
    const UniValue diagram{Call("getmempoolfeeratediagram")};
    ASSERT_EQ(diagram.at_index(0).serialize(), R"({"weight":0,"fee":0.00000000})");
    std::vector<FeeFraction> points;
    for (const UniValue& p : diagram.element_values()) {
        points.emplace_back(ParseAmountValue(p.at_key("fee"), 8), static_cast<int32_t>(p.at_key("weight").AsInteger<int64_t>()));
    }
    // A slope needs two points and a comparison needs two slopes, so the loop begins at the third
    // point.
    for (size_t i = 2; i < points.size(); ++i) {
        // The difference of two running totals is the fee and weight of the chunk between them;
        // from (400, 3000) to (800, 5000) it is 2000 for 400.
        const FeeFraction before{points[i - 1].fee - points[i - 2].fee, points[i - 1].size - points[i - 2].size};
        const FeeFraction after{points[i].fee - points[i - 1].fee, points[i].size - points[i - 1].size};
        EXPECT_FALSE(FeeRateCompare(after, before) > 0) << "slope rises at point " << i;
    }
    MutexLockScope lock{node.mempool->cs};
    // The last point must account for all fees in the pool. The total is read under the pool's
    // lock.
    EXPECT_EQ(points.back().fee, node.mempool->GetTotalFee());
}

TEST_F(RpcMempool, SpendingLookupAnswersFromThePool)
{
    const CTransactionRef spender{MakePoolTx({Confirmed(1)}, {5000})};
    ASSERT_TRUE(AddToPool(*node.mempool, spender, 1000));
    const std::string spent{Confirmed(1).hash.ToHexString()};
    const std::string unspent{Confirmed(2).hash.ToHexString()};
    // The first outpoint is spent by the pool transaction and the second by none. The second
    // object names vout before txid on purpose, to see whether the order is kept.
    const UniValue result{Call("gettxspendingprevout", "[[{\"txid\":\"" + spent + "\",\"vout\":0},{\"vout\":0,\"txid\":\"" +
                                                           unspent + "\"}], {\"return_spending_tx\":true}]")};
    ASSERT_EQ(result.element_count(), 2u);
    EXPECT_EQ(result.at_index(0).serialize(), "{\"txid\":\"" + spent + "\",\"vout\":0,\"spendingtxid\":\"" + Id(spender) +
                                                  "\",\"spendingtx\":\"" + TransactionToHex(*spender) + "\"}");
    // The caller's object comes back as it was written.
    EXPECT_EQ(result.at_index(1).serialize(), "{\"vout\":0,\"txid\":\"" + unspent + "\"}");
    // Searching beyond the pool is allowed here, but the pool already has the answer, so the
    // missing index does not matter. With an outpoint no pool transaction spends, the same option
    // fails, as among the lookup errors.
    EXPECT_EQ(Call("gettxspendingprevout", "[[{\"txid\":\"" + spent + "\",\"vout\":0}], {\"mempool_only\":false}]")
                  .at_index(0)
                  .at_key("spendingtxid")
                  .get_str(),
              Id(spender));
}

// Argument checks that come before any component is looked up.
TEST_F(RpcMempool, SubmissionArgumentsAndTheBurnCap)
{
    // Returns the transaction as a quoted JSON string, ready to be placed in a parameter list. It
    // has one input and one output, with the script and value under test.
    const auto hex{[](const CScript& script, CAmount value) {
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(Confirmed(1));
        tx.vout.emplace_back(value, script);
        return "\"" + TransactionToHex(CTransaction{tx}) + "\"";
    }};
    const CScript op_return{CScript{} << OP_RETURN << std::vector<uint8_t>(4, 1)};
    // OP_1, then a push of five bytes with one left.
    CScript truncated;
    // The bytes are appended raw because the stream operator would write a complete push. Here
    // 0x4c announces a length, 0x05 promises five bytes and a single one follows, so the script
    // cannot be read to its end.
    for (const uint8_t byte : {0x51, 0x4c, 0x05, 0x01}) truncated.push_back(byte);
    CScript oversized;
    // One byte over the 10000 that a script may have, which makes the output unspendable.
    for (int i = 0; i < 10001; ++i) oversized << OP_1;
    const std::string burn{"-25 Unspendable output exceeds maximum configured by user (maxburnamount)"};
    const std::string no_pool{"-33 Mempool disabled or instance not found"};
    // With the pool gone, the error about it serves as the mark that the arguments passed the
    // checks made before the lookup.
    node.mempool.reset();
    // The second parameter is the highest fee rate and the third the most that may be burned. Left
    // out, the third permits no burn, so an output worth 1 unit is refused, while 0.00000001
    // permits exactly that unit. A fee rate of 1 is refused, as number or as text, and 0.99999999
    // just passes.
    const struct {
        std::string params, failure;
    } cases[]{
        {"[" + hex(op_return, 1) + "]", burn},
        {"[" + hex(truncated, 1) + "]", burn},
        {"[" + hex(oversized, 1) + "]", burn},
        {"[" + hex(op_return, 1) + ", 0, 0.00000001]", no_pool}, // a burn equal to the cap passes
        {"[" + hex(op_return, 0) + "]", no_pool},
        {"[" + hex(op_return, 0) + ", 1]", "-8 Fee rates larger than or equal to 1ZLTA/kvB are not accepted"},
        {"[" + hex(op_return, 0) + ", \"1.0\"]", "-8 Fee rates larger than or equal to 1ZLTA/kvB are not accepted"},
        {"[" + hex(op_return, 0) + ", 0.99999999]", no_pool},
        {"[" + hex(op_return, 0) + ", -0.1]", "-3 Amount out of range"},
        {"[" + hex(op_return, 0) + ", true]", "-3 Amount is not a number or string"},
        {"[" + hex(op_return, 0) + ", 0, -1]", "-3 Amount out of range"},
        {"[\"00\"]", "-22 TX decode failed. Make sure the tx has at least one input."},
    };
    for (const auto& c : cases) EXPECT_EQ(Failure("sendrawtransaction", c.params), c.failure) << c.params;

    const std::string one{hex(op_return, 0)};
    std::string many{"["};
    // Makes 26 transactions, one above the limit, with a comma before each but the first.
    for (int i = 0; i < 26; ++i) many += (i ? "," : "") + one;
    many += "]";
    const std::string size_error{"-8 Array must contain between 1 and 25 transactions."};
    EXPECT_EQ(Failure("testmempoolaccept", "[[]]"), size_error);
    EXPECT_EQ(Failure("testmempoolaccept", "[" + many + "]"), size_error);
    EXPECT_EQ(Failure("testmempoolaccept", "[[\"00\"]]"), "-22 TX decode failed: 00 Make sure the tx has at least one input.");
    EXPECT_EQ(Failure("testmempoolaccept", "[[" + one + "]]"), no_pool);
}

TEST_F(RpcMempool, SaveMempoolWaitsForTheLoadStepThenWritesThePoolFile)
{
    const ScratchDirectory dir{"rpc_savemempool"};
    ArgsManager args;
    // Options have to be registered before the words are parsed, and the network section is chosen
    // after that. The data directory used below depends on both.
    RegisterNodeOptions(args, false);
    ASSERT_EQ(ParseWords(args, {"-datadir=" + fs::PathToUtf8(dir.path()), "-chain=regtest"}), "");
    args.SelectNetworkSection("regtest");
    SelectBaseChainParams(ChainKind::REGTEST);
    // The context borrows the local object, so the pointer is cleared at the end of the test,
    // before args goes out of scope while the fixture lives on.
    node.args = &args;
    const CTransactionRef tx{MakePoolTx({Confirmed(1)}, {5000})};
    ASSERT_TRUE(AddToPool(*node.mempool, tx, 900));

    // Saving is refused until loading was attempted, since a dump made earlier would replace the
    // saved file with a pool that has not read it.
    EXPECT_EQ(Failure("savemempool", "[]"), "-1 The mempool was not loaded yet");
    node.mempool->SetLoadAttempted(true);
    // The dump goes to a file with ".new" added, which is the name in the error; the final name
    // appears in the reply of the successful call.
    EXPECT_EQ(Failure("savemempool", "[]"), "-1 Unable to dump mempool to disk: cannot create " +
                                                fs::PathToUtf8(args.DataDirectory() / "mempool.dat.new") +
                                                ": No such file or directory (2)")
        << "no network directory yet";
    fs::create_directories(args.DataDirectory());
    const UniValue saved{Call("savemempool")};
    const fs::path path{fs::PathFromUtf8(saved.at_key("filename").get_str())};
    EXPECT_EQ(path, args.DataDirectory() / "mempool.dat");
    std::vector<Txid> loaded;
    // The file is read back with a second pool, so nothing from the original pool can stand in for
    // its content.
    auto pool{test::MakeTestPool()};
    // The entry is far older than the expiry: read it with the current time.
    const auto submit{[&](const CTransactionRef& read, int64_t) {
        loaded.push_back(read->GetHash());
        return true;
    }};
    EXPECT_TRUE(node::LoadMempool(*pool, path, submit, nullptr, node::ImportMempoolOptions{.use_current_time = true}));
    // Comparing the whole list shows that the transaction was read once and that nothing else came
    // with it.
    EXPECT_EQ(loaded, std::vector<Txid>{tx->GetHash()});
    node.args = nullptr;
}

} // namespace
