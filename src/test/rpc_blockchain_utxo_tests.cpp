/*
 * Exercises the gettxout and gettxoutsetinfo RPCs against a chain of 101 blocks that the fixture
 * builds afresh for each test. Calls go through the base fixture with parameters written as JSON
 * text, and answers are checked against the in-memory blocks, the chain tip or statistics computed
 * straight from the coins database. A test that needs unconfirmed transactions installs its own
 * pool in the node, and teardown removes it again.
 */
#include <rpc/blockchain.h>

#include <chain.h>
#include <kernel/coinstats.h>
#include <kernel/mempool_options.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <test/util/rpc_blockchain_fixture.h>
#include <txmempool.h>
#include <util/sync.h>
#include <util/translation.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using test::ExpectError;
using test::RpcBlockchain;

namespace {

// Builds the JSON parameter array for gettxout. Extra arguments are pasted in as they are, so they
// must bring their own leading comma: n = 0 with ",false" gives ["<txid>",0,false].
std::string OutpointParams(const CTransaction& tx, uint32_t n, const std::string& more = "")
{
    return "[\"" + tx.GetHash().ToHexString() + "\"," + std::to_string(n) + more + "]";
}

class RpcUtxo : public RpcBlockchain
{
protected:
    void SetUp() override
    {
        RpcBlockchain::SetUp();
        // Index i holds the block at height i + 1, so blocks[0] is block 1 and blocks.back() is
        // the tip at height 101.
        blocks = chain.Extend(101);
    }

    /** A pool holding a spend of block 1's coinbase, set into the node. */
    CTransactionRef AddPoolSpend()
    {
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        CTxMemPool* pool{node.mempool.get()};
        const CTransactionRef tx{MakeTransactionRef(test::TestChain::SpendCoinbase(*blocks[0], 1000))};
        // The lock has to cover the whole changeset. The changeset is declared after it and so is
        // destroyed first, while the lock is still held.
        MutexLockScope lock{pool->cs};
        auto changeset{pool->OpenChangeSet()};
        changeset->StageEntry(tx, 1000, 1000, 1, pool->GetSequence(), false, 0, LockPoints{});
        // Staging alone leaves the pool unchanged; the entry becomes visible to lookups only once
        // committed.
        changeset->Commit();
        return tx;
    }
    void TearDown() override
    {
        node.mempool.reset();
        RpcBlockchain::TearDown();
    }

    std::vector<std::shared_ptr<CBlock>> blocks;
};

} // namespace

TEST_F(RpcUtxo, TxOutReportsACoinbaseOutputAtTheTip)
{
    const CTransaction& coinbase{*blocks.back()->vtx[0]};
    const UniValue out{Call("gettxout", OutpointParams(coinbase, 0))};
    EXPECT_EQ(out.at_key("bestblock").get_str(), chain.Tip()->GetBlockHash().ToHexString());
    EXPECT_EQ(out.at_key("confirmations").AsInteger<int>(), 1);
    EXPECT_TRUE(out.at_key("coinbase").as_bool());
    EXPECT_EQ(out.at_key("value").raw_text(), "50.00000000");
    EXPECT_EQ(out.at_key("scriptPubKey").at_key("hex").get_str(), "51");
    // The first block's coinbase is buried under the other 100.
    EXPECT_EQ(Call("gettxout", OutpointParams(*blocks[0]->vtx[0], 0)).at_key("confirmations").AsInteger<int>(), 101);
    // An index without an unspent output yields a null result, not an RPC error.
    EXPECT_TRUE(Call("gettxout", OutpointParams(coinbase, 1)).is_null());
}

TEST_F(RpcUtxo, TxOutSeesThePoolOnlyWhenAsked)
{
    const CTransactionRef spend{AddPoolSpend()};
    const CTransaction& spent{*blocks[0]->vtx[0]};
    // With no third argument the pool is consulted, so an output spent only there already counts
    // as gone. Passing false looks at the chain alone, where it is still unspent.
    EXPECT_TRUE(Call("gettxout", OutpointParams(spent, 0)).is_null());
    EXPECT_FALSE(Call("gettxout", OutpointParams(spent, 0, ",false")).is_null());

    const UniValue unconfirmed{Call("gettxout", OutpointParams(*spend, 0))};
    EXPECT_EQ(unconfirmed.at_key("confirmations").AsInteger<int>(), 0);
    EXPECT_FALSE(unconfirmed.at_key("coinbase").as_bool());
    EXPECT_TRUE(Call("gettxout", OutpointParams(*spend, 0, ",false")).is_null());
}

TEST_F(RpcUtxo, TxOutRefusesBadArguments)
{
    const std::string txid{blocks[0]->vtx[0]->GetHash().ToHexString()};
    // The first three values are JSON numbers, so they pass the type check and fail on conversion;
    // 4294967296 is 2^32, one more than a uint32_t can hold. The quoted "0" is rejected earlier,
    // by its type.
    const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases{
        {"[\"" + txid + "\",-1]", {RPC_MISC_ERROR, "JSON integer out of range"}},
        {"[\"" + txid + "\",1.5]", {RPC_MISC_ERROR, "JSON integer out of range"}},
        {"[\"" + txid + "\",4294967296]", {RPC_MISC_ERROR, "JSON integer out of range"}},
        {"[\"" + txid + "\",\"0\"]",
         {RPC_TYPE_ERROR,
          "Wrong type passed:\n{\n    \"Position 2 (n)\": \"JSON value of type string is not of expected type number\"\n}"}},
        {"[\"abcd\",0]", {RPC_INVALID_PARAMETER, "txid must be of length 64 (not 4, for 'abcd')"}},
    };
    for (const auto& [params, expected] : cases) {
        SCOPED_TRACE(params);
        ExpectError(ErrorOf("gettxout", params), expected.first, expected.second);
    }
}

TEST_F(RpcUtxo, TxOutSetInfoAgreesWithTheStatisticsOfTheDatabase)
{
    const UniValue info{Call("gettxoutsetinfo")};
    EXPECT_EQ(info.at_key("height").AsInteger<int>(), 101);
    EXPECT_EQ(info.at_key("bestblock").get_str(), chain.Tip()->GetBlockHash().ToHexString());
    // The genesis output is not part of the UTXO set, so height 101 gives 101 outputs, one
    // coinbase per block, worth 101 * 50 = 5050 in total.
    EXPECT_EQ(info.at_key("txouts").AsInteger<int>(), 101);
    EXPECT_EQ(info.at_key("transactions").AsInteger<int>(), 101);
    // Each coin counts 50 fixed bytes (32 txid, 4 index, 4 height and coinbase flag, 8 amount, 2
    // script length) plus its script, here the single byte 51.
    EXPECT_EQ(info.at_key("bogosize").AsInteger<int>(), 101 * 51);
    EXPECT_EQ(info.at_key("total_amount").raw_text(), "5050.00000000");
    EXPECT_TRUE(info.find_member("muhash").is_null());

    const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::SerializedHash, &chain.State().CoinsDB(),
                                              chain.Manager().m_blockman)};
    // Must be an ASSERT, since the next check dereferences the result.
    ASSERT_TRUE(stats);
    EXPECT_EQ(info.at_key("hash_serialized_3").get_str(), stats->utxo_hash.ToHexString());

    const UniValue muhash{Call("gettxoutsetinfo", "[\"muhash\"]")};
    // A missing key reads as null through find_member, which is how the absence of the other hash
    // is checked.
    EXPECT_TRUE(muhash.find_member("hash_serialized_3").is_null());
    EXPECT_EQ(muhash.at_key("muhash").get_str().size(), 64u);
    const UniValue none{Call("gettxoutsetinfo", "[\"none\"]")};
    EXPECT_TRUE(none.find_member("muhash").is_null());
    EXPECT_TRUE(none.find_member("hash_serialized_3").is_null());
}

TEST_F(RpcUtxo, TxOutSetInfoRefusesUnknownHashTypesAndPastHeights)
{
    // Hash type names are case-sensitive. A specific block is refused whether given by height or
    // by hash.
    const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases{
        {"[\"MUHASH\"]", {RPC_INVALID_PARAMETER, "'MUHASH' is not a valid hash_type"}},
        {"[\"muhash\", 5]", {RPC_INVALID_PARAMETER, "Querying specific block heights requires coinstatsindex"}},
        {"[\"none\", \"" + blocks[3]->GetHash().ToHexString() + "\"]",
         {RPC_INVALID_PARAMETER, "Querying specific block heights requires coinstatsindex"}},
    };
    for (const auto& [params, expected] : cases) {
        SCOPED_TRACE(params);
        ExpectError(ErrorOf("gettxoutsetinfo", params), expected.first, expected.second);
    }
}

TEST_F(RpcUtxo, TxOutSetInfoStopsWhenRpcShutsDown)
{
    // The exception thrown by the hook has to travel out of the running computation and reach the
    // caller as the RPC error, with code and message intact.
    node.rpc_interrupt_check = [] { throw MakeRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down"); };
    ExpectError(ErrorOf("gettxoutsetinfo", "[\"muhash\"]"), -9, "Shutting down");
}
