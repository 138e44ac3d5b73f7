#include <rpc/blockchain.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <streams.h>
#include <util/strencodings.h>
#include <common/args.h>
#include <node/blockmanager_args.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/chainstate_harness.h>
#include <test/util/rpc_blockchain_fixture.h>
#include <tinyformat/tinyformat.h>
#include <util/sync.h>
#include <test/util/mining.h>
#include <validation.h>
#include <versionbits.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

using test::ExpectError;
using test::Json;
using test::RpcBlockchain;

TEST(ComputeDifficulty, ScalesTheMantissaToTheMinimumDifficultyTarget)
{
    const std::pair<uint32_t, std::string> cases[]{
        {0x1d00ffff, "1"},
        {0x1c00ffff, "256"},
        {0x1b0404cb, "16307.42093852398"},
        {0x207fffff, "4.656542373906925e-10"},
    };
    for (const auto& [bits, text] : cases) {
        CBlockIndex entry;
        entry.nBits = bits;
        EXPECT_EQ(UniValue{ComputeDifficulty(entry)}.raw_text(), text) << std::hex << bits;
    }
}

TEST_F(RpcBlockchain, CountHashAndDifficultyFollowTheTip)
{
    EXPECT_EQ(Call("getblockcount").AsInteger<int>(), 0);
    const auto blocks{chain.Extend(3)};
    EXPECT_EQ(Call("getblockcount").AsInteger<int>(), 3);
    EXPECT_EQ(Call("getbestblockhash").get_str(), blocks.back()->GetHash().ToHexString());
    EXPECT_EQ(Call("getblockhash", "[0]").get_str(), chain.Params().GenesisBlock().GetHash().ToHexString());
    EXPECT_EQ(Call("getblockhash", "[3]").get_str(), Call("getbestblockhash").get_str());
    EXPECT_EQ(Call("getdifficulty").raw_text(), "4.656542373906925e-10");
}

TEST_F(RpcBlockchain, GetBlockHashRefusesHeightsOutsideTheChain)
{
    chain.Extend(2);
    const std::pair<std::string, std::pair<int, std::string>> cases[]{
        {"[3]", {RPC_INVALID_PARAMETER, "Block height out of range"}},
        {"[-1]", {RPC_INVALID_PARAMETER, "Block height out of range"}},
        {"[1.5]", {RPC_MISC_ERROR, "JSON integer out of range"}},
        {"[2147483648]", {RPC_MISC_ERROR, "JSON integer out of range"}},
        {"[\"1\"]", {RPC_TYPE_ERROR, "Wrong type passed:\n{\n    \"Position 1 (height)\": \"JSON value of type string is not of expected type number\"\n}"}},
    };
    for (const auto& [params, expected] : cases) {
        SCOPED_TRACE(params);
        ExpectError(ErrorOf("getblockhash", params), expected.first, expected.second);
    }
}

TEST_F(RpcBlockchain, CommandsWithoutChainstateManagerAnswerInternalError)
{
    SetChainman(nullptr);
    for (const char* method : {"getblockcount", "getbestblockhash", "getdifficulty", "getblockchaininfo", "getdeploymentinfo",
                               "getchaintips", "getchaintxstats", "getchainstates"}) {
        ExpectError(ErrorOf(method, "[]"), RPC_INTERNAL_ERROR, "Node chainman not found");
    }
    ExpectError(ErrorOf("getblockhash", "[0]"), RPC_INTERNAL_ERROR, "Node chainman not found");
}

TEST_F(RpcBlockchain, ParseHashOrHeightTakesHeightsOnTheChainAndKnownHashes)
{
    const auto blocks{chain.Extend(4)};
    ChainstateManager& chainman{chain.Manager()};
    EXPECT_EQ(ParseHashOrHeight(UniValue{4}, chainman), chain.Tip());
    EXPECT_EQ(ParseHashOrHeight(UniValue{blocks[1]->GetHash().ToHexString()}, chainman)->nHeight, 2);
    // A side branch is found by hash too.
    const auto side{chain.Mine(chain.Lookup(blocks[0]->GetHash()), {}, 0, 7)};
    ASSERT_TRUE(chain.Process(side));
    EXPECT_EQ(ParseHashOrHeight(UniValue{side->GetHash().ToHexString()}, chainman), chain.Lookup(side->GetHash()));

    const auto error_of = [&](const UniValue& param) {
        try {
            ParseHashOrHeight(param, chainman);
        } catch (const UniValue& error) {
            return error;
        }
        return UniValue{};
    };
    const std::string short_hash(63, 'a');
    const std::pair<UniValue, std::pair<int, std::string>> cases[]{
        {UniValue{5}, {RPC_INVALID_PARAMETER, "Target block height 5 after current tip 4"}},
        {UniValue{-1}, {RPC_INVALID_PARAMETER, "Target block height -1 is negative"}},
        {UniValue{short_hash},
         {RPC_INVALID_PARAMETER, "hash_or_height must be of length 64 (not 63, for '" + short_hash + "')"}},
        {UniValue{"123"}, {RPC_INVALID_PARAMETER, "hash_or_height must be of length 64 (not 3, for '123')"}},
        {UniValue{std::string(64, '0')}, {RPC_INVALID_ADDRESS_OR_KEY, "Block not found"}},
    };
    for (const auto& [param, expected] : cases) {
        SCOPED_TRACE(param.serialize());
        ExpectError(error_of(param), expected.first, expected.second);
    }
}

TEST_F(RpcBlockchain, ReadersReportMissingDataWithTheirTexts)
{
    const auto blocks{chain.Extend(1)};
    const node::BlockManager& blockman{chain.Manager().m_blockman};
    const CBlockIndex& genesis{*chain.Lookup(chain.Params().GenesisBlock().GetHash())};
    // The genesis block's undo data is empty without a read.
    EXPECT_TRUE(ReadBlockUndoForRPC(blockman, genesis).vtxundo.empty());
    EXPECT_EQ(ReadBlockForRPC(blockman, *chain.Tip()).GetHash(), blocks[0]->GetHash());

    // A header whose block never arrived.
    const auto header_only{chain.Mine()};
    BlockValidationState state;
    ASSERT_TRUE(chain.Manager().ProcessNewBlockHeaders({*header_only}, true, state));
    const CBlockIndex& entry{*chain.Lookup(header_only->GetHash())};
    const auto error_of = [](const auto& read) {
        try {
            read();
        } catch (const UniValue& error) {
            return error;
        }
        return UniValue{};
    };
    ExpectError(error_of([&] { ReadBlockForRPC(blockman, entry); }), RPC_MISC_ERROR,
                "Block not available (not fully downloaded)");
    ExpectError(error_of([&] { ReadRawBlockForRPC(blockman, entry); }), RPC_MISC_ERROR,
                "Block not available (not fully downloaded)");
    ExpectError(error_of([&] { ReadBlockUndoForRPC(blockman, entry); }), RPC_MISC_ERROR, "Undo data not available");
}

namespace {

/** A chain whose tip block spends a coinbase, so that it has a fee and
 *  undo data, with a stale sibling of the tip and a header-only block. */
class RpcBlocks : public RpcBlockchain
{
protected:
    void SetUp() override
    {
        RpcBlockchain::SetUp();
        const auto blocks{chain.Extend(100)};
        spend_block = chain.Mine(nullptr, {test::TestChain::SpendCoinbase(*blocks[0], FEE)}, FEE);
        ASSERT_TRUE(chain.Process(spend_block));
        side_block = chain.Mine(chain.Tip()->pprev, {}, 0, 9);
        BlockValidationState state;
        ASSERT_TRUE(chain.Manager().ProcessNewBlockHeaders({*side_block}, true, state));
        header_only = chain.Mine(chain.Tip(), {}, 0, 11);
        ASSERT_TRUE(chain.Manager().ProcessNewBlockHeaders({*header_only}, true, state));
        // The side block's data arrives, but it has less work than the tip.
        ASSERT_TRUE(chain.Process(side_block));
        ASSERT_EQ(chain.Tip()->GetBlockHash(), spend_block->GetHash());
    }

    static std::string Quoted(const uint256& hash) { return "\"" + hash.ToHexString() + "\""; }
    UniValue GetBlock(const std::shared_ptr<CBlock>& block, const std::string& verbosity)
    {
        return Call("getblock", "[" + Quoted(block->GetHash()) + "," + verbosity + "]");
    }

    static constexpr CAmount FEE{1000};
    std::shared_ptr<CBlock> spend_block;
    std::shared_ptr<CBlock> side_block;
    std::shared_ptr<CBlock> header_only;
};

std::string BlockHex(const CBlock& block)
{
    DataStream stream;
    stream << WithParams(TX_WITH_WITNESS, block);
    return BytesToHex(std::span{stream.data(), stream.size()});
}

} // namespace

TEST_F(RpcBlocks, GetBlockAnswersEachVerbosity)
{
    const std::string hex{BlockHex(*spend_block)};
    for (const char* verbosity : {"0", "false", "-1"}) EXPECT_EQ(GetBlock(spend_block, verbosity).get_str(), hex);

    const UniValue ids{GetBlock(spend_block, "1")};
    EXPECT_EQ(GetBlock(spend_block, "true").serialize(), ids.serialize());
    EXPECT_EQ(Call("getblock", "[" + Quoted(spend_block->GetHash()) + "]").serialize(), ids.serialize());
    EXPECT_EQ(ids.member_names(),
              (std::vector<std::string>{"hash", "confirmations", "height", "version", "versionHex", "merkleroot",
                                        "time", "mediantime", "nonce", "bits", "target", "difficulty", "chainwork",
                                        "nTx", "previousblockhash", "strippedsize", "size", "weight", "coinbase_tx",
                                        "tx"}));
    EXPECT_EQ(ids.at_key("tx").at_index(1).get_str(), spend_block->vtx[1]->GetHash().ToHexString());
    EXPECT_EQ(ids.at_key("size").AsInteger<size_t>(), hex.size() / 2);
    EXPECT_EQ(ids.at_key("nTx").AsInteger<int>(), 2);

    const UniValue details{GetBlock(spend_block, "2")};
    const UniValue& coinbase{details.at_key("tx").at_index(0)};
    const UniValue& spend{details.at_key("tx").at_index(1)};
    EXPECT_TRUE(coinbase.at_key("fee").is_null());
    EXPECT_EQ(spend.at_key("fee").raw_text(), "0.00001000");
    EXPECT_EQ(spend.at_key("hex").get_str(), TransactionToHex(*spend_block->vtx[1]));
    EXPECT_TRUE(spend.at_key("vin").at_index(0).at_key("prevout").is_null());
    EXPECT_TRUE(spend.at_key("blockhash").is_null());

    const UniValue prevouts{GetBlock(spend_block, "3")};
    const UniValue& prevout{prevouts.at_key("tx").at_index(1).at_key("vin").at_index(0).at_key("prevout")};
    EXPECT_TRUE(prevout.at_key("generated").as_bool());
    EXPECT_EQ(prevout.at_key("height").AsInteger<int>(), 1);
    EXPECT_TRUE(prevouts.at_key("tx").at_index(0).at_key("vin").at_index(0).at_key("prevout").is_null());
    for (const char* verbosity : {"4", "100"}) EXPECT_EQ(GetBlock(spend_block, verbosity).serialize(), prevouts.serialize());
}

TEST_F(RpcBlocks, SideBranchBlocksHaveNoFeesAndNoConfirmations)
{
    const UniValue details{GetBlock(side_block, "3")};
    EXPECT_EQ(details.at_key("confirmations").AsInteger<int>(), -1);
    EXPECT_TRUE(details.at_key("nextblockhash").is_null());
    EXPECT_EQ(details.at_key("previousblockhash").get_str(), side_block->hashPrevBlock.ToHexString());
    for (const UniValue& tx : details.at_key("tx").element_values()) {
        EXPECT_TRUE(tx.at_key("fee").is_null());
        EXPECT_TRUE(tx.at_key("vin").at_index(0).at_key("prevout").is_null());
    }
    EXPECT_EQ(Call("getblockheader", "[" + Quoted(side_block->GetHash()) + "]").at_key("confirmations").AsInteger<int>(), -1);
}

TEST_F(RpcBlocks, HeadersAnswerFromTheIndexAlone)
{
    const UniValue tip{Call("getblockheader", "[" + Quoted(spend_block->GetHash()) + "]")};
    EXPECT_EQ(tip.at_key("confirmations").AsInteger<int>(), 1);
    EXPECT_TRUE(tip.at_key("nextblockhash").is_null());
    EXPECT_EQ(tip.at_key("versionHex").get_str(), strprintf("%08x", static_cast<uint32_t>(spend_block->nVersion)));
    EXPECT_EQ(tip.at_key("bits").get_str(), strprintf("%08x", spend_block->nBits));
    EXPECT_EQ(tip.at_key("height").AsInteger<int>(), 101);

    const uint256 genesis_hash{chain.Params().GenesisBlock().GetHash()};
    const UniValue genesis{Call("getblockheader", "[" + Quoted(genesis_hash) + ", true]")};
    EXPECT_EQ(genesis.at_key("confirmations").AsInteger<int>(), 102);
    EXPECT_TRUE(genesis.at_key("previousblockhash").is_null());
    EXPECT_EQ(genesis.at_key("nextblockhash").get_str(), Call("getblockhash", "[1]").get_str());

    const std::string raw{Call("getblockheader", "[" + Quoted(genesis_hash) + ", false]").get_str()};
    EXPECT_EQ(raw.size(), 160U);
    EXPECT_EQ(raw.substr(8, 64), std::string(64, '0'));
    CBlockHeader header;
    ASSERT_TRUE(ParseHexBlockHeader(header, raw));
    EXPECT_EQ(header.GetHash(), genesis_hash);

    // A header whose block never arrived.
    const UniValue pending{Call("getblockheader", "[" + Quoted(header_only->GetHash()) + "]")};
    EXPECT_EQ(pending.at_key("nTx").AsInteger<int>(), 0);
    ExpectError(ErrorOf("getblock", "[" + Quoted(header_only->GetHash()) + "]"), RPC_MISC_ERROR,
                "Block not available (not fully downloaded)");
}

TEST_F(RpcBlocks, BlockAndHeaderRefuseBadHashes)
{
    const std::string short_hash(63, 'a');
    ExpectError(ErrorOf("getblock", "[\"" + short_hash + "\"]"), RPC_INVALID_PARAMETER,
                "blockhash must be of length 64 (not 63, for '" + short_hash + "')");
    ExpectError(ErrorOf("getblockheader", "[\"" + short_hash + "\"]"), RPC_INVALID_PARAMETER,
                "hash must be of length 64 (not 63, for '" + short_hash + "')");
    for (const char* method : {"getblock", "getblockheader"}) {
        ExpectError(ErrorOf(method, "[\"" + std::string(64, '1') + "\"]"), RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    }
    ExpectError(ErrorOf("getblock", "[" + Quoted(spend_block->GetHash()) + ", \"1\"]"), RPC_TYPE_ERROR,
                "JSON value of type string is not of expected type number");
    ExpectError(ErrorOf("getblockheader", "[" + Quoted(spend_block->GetHash()) + ", 1]"), RPC_TYPE_ERROR,
                "Wrong type passed:\n{\n    \"Position 2 (verbose)\": \"JSON value of type number is not of expected type bool\"\n}");
}

TEST_F(RpcBlockchain, ChainInfoDescribesTheTipInOrder)
{
    const auto blocks{chain.Extend(2)};
    const UniValue info{Call("getblockchaininfo")};
    EXPECT_EQ(info.member_names(),
              (std::vector<std::string>{"chain", "blocks", "headers", "bestblockhash", "bits", "target", "difficulty",
                                        "pow_algo", "time", "mediantime", "verificationprogress",
                                        "initialblockdownload", "chainwork", "size_on_disk", "pruned", "warnings"}));
    EXPECT_EQ(info.at_key("chain").get_str(), "regtest");
    EXPECT_EQ(info.at_key("blocks").AsInteger<int>(), 2);
    EXPECT_EQ(info.at_key("headers").AsInteger<int>(), 2);
    EXPECT_EQ(info.at_key("bestblockhash").get_str(), blocks.back()->GetHash().ToHexString());
    EXPECT_EQ(info.at_key("bits").get_str(), "207fffff");
    EXPECT_EQ(info.at_key("target").get_str(), "7fffff" + std::string(58, '0'));
    EXPECT_EQ(info.at_key("difficulty").raw_text(), "4.656542373906925e-10");
    EXPECT_EQ(info.at_key("pow_algo").get_str(), "sha256d");
    EXPECT_EQ(info.at_key("time").AsInteger<int64_t>(), blocks.back()->nTime);
    EXPECT_FALSE(info.at_key("pruned").as_bool());
    EXPECT_GT(info.at_key("size_on_disk").AsInteger<int64_t>(), 0);
    EXPECT_EQ(info.at_key("warnings").serialize(), "[]");

    // The header object of the tip agrees on the shared fields.
    const UniValue header{Call("getblockheader", "[\"" + blocks.back()->GetHash().ToHexString() + "\"]")};
    for (const char* key : {"bits", "target", "difficulty", "chainwork", "time", "mediantime"}) {
        EXPECT_EQ(info.at_key(key).serialize(), header.at_key(key).serialize()) << key;
    }
}

TEST_F(RpcBlockchain, ChainInfoWarningsFollowTheDeprecatedOption)
{
    node.warnings->Raise(node::Warning::ClockOutOfSync, BilingualFromString("first"));
    node.warnings->Raise(node::Warning::FatalInternalError, BilingualFromString("second"));
    EXPECT_EQ(Call("getblockchaininfo").at_key("warnings").serialize(), "[\"first\",\"second\"]");
    g_option_store.OverrideOption("-deprecatedrpc", "warnings");
    const UniValue deprecated{Call("getblockchaininfo").at_key("warnings")};
    g_option_store.OverrideOption("-deprecatedrpc", "");
    EXPECT_EQ(deprecated.serialize(), "\"second\"");
}

TEST_F(RpcBlockchain, ChainInfoNeedsTheWarningsRegistry)
{
    node.warnings.reset();
    const UniValue error{ErrorOf("getblockchaininfo", "[]")};
    EXPECT_EQ(error.at_key("code").AsInteger<int>(), RPC_MISC_ERROR);
    EXPECT_NE(error.at_key("message").get_str().find("Internal bug detected: node.warnings"), std::string::npos)
        << error.serialize();
}

namespace {

/** The regression-test chain of the genesis block alone, yespower required from a height. */
class GenesisChain
{
public:
    GenesisChain(const std::string& name, int32_t yespower_height, uint64_t prune_target_bytes = 0)
        : harness{name, Params(yespower_height)}
    {
        harness.prune_target_bytes = prune_target_bytes;
        ChainstateManager& chainman{harness.Start()};
        Chainstate& chainstate{chainman.InitializeChainstate(nullptr)};
        {
            MutexLockScope lock{cs_main};
            chainstate.InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
            chainstate.InitCoinsCache(8 << 20);
        }
        EXPECT_TRUE(chainman.ProcessNewBlock(std::make_shared<CBlock>(harness.Params().GenesisBlock()), true, true, nullptr));
    }

    static std::unique_ptr<const CChainParams> Params(int32_t yespower_height)
    {
        CChainParams::RegTestOptions options;
        options.yespowerHeight = yespower_height;
        return CChainParams::ForRegtest(options);
    }

    test::ChainstateManagerHarness harness;
};

} // namespace

TEST_F(RpcBlockchain, ChainInfoNamesTheAlgorithmOfTheNextBlock)
{
    for (const auto& [height, algorithm] : {std::pair{1, "yespower"}, std::pair{2, "sha256d"}}) {
        GenesisChain genesis{"rpc_blockchain_yespower", height};
        SetChainman(&genesis.harness.Manager());
        const UniValue info{Call("getblockchaininfo")};
        SetChainman(&chain.Manager());
        EXPECT_EQ(info.at_key("blocks").AsInteger<int>(), 0);
        EXPECT_EQ(info.at_key("pow_algo").get_str(), algorithm);
        EXPECT_EQ(info.at_key("yespower_activation_height").AsInteger<int>(), height);
        // The activation height comes right after the algorithm.
        const auto& keys{info.member_names()};
        const auto at{std::find(keys.begin(), keys.end(), "pow_algo")};
        ASSERT_NE(at, keys.end());
        EXPECT_EQ(*(at + 1), "yespower_activation_height");
    }
}

TEST_F(RpcBlockchain, PruneHeightIsTheLastBlockWithoutData)
{
    const node::BlockManager& blockman{chain.Manager().m_blockman};
    std::vector<uint256> hashes(6);
    std::vector<CBlockIndex> entries(6);
    for (int h = 0; h < 6; ++h) {
        hashes[h] = uint256{static_cast<uint8_t>(h + 1)};
        entries[h].phashBlock = &hashes[h];
        entries[h].nHeight = h;
        entries[h].pprev = h > 0 ? &entries[h - 1] : nullptr;
        entries[h].nStatus = BLOCK_HAVE_MASK;
    }
    CChain active;
    active.MoveTipTo(entries[0]);
    EXPECT_FALSE(GetPruneHeight(blockman, active)) << "genesis alone";
    active.MoveTipTo(entries[5]);
    EXPECT_FALSE(GetPruneHeight(blockman, active)) << "nothing pruned";
    // The genesis block has no undo data and never counts as pruned.
    entries[0].nStatus = BLOCK_HAVE_DATA;
    EXPECT_FALSE(GetPruneHeight(blockman, active));
    for (int h = 1; h <= 3; ++h) entries[h].nStatus = 0;
    EXPECT_EQ(GetPruneHeight(blockman, active), 3);
    entries[5].nStatus = BLOCK_HAVE_DATA;
    EXPECT_EQ(GetPruneHeight(blockman, active), 5) << "tip without undo data";
}

TEST_F(RpcBlockchain, ChainInfoReportsHowTheNodePrunes)
{
    const auto prune_keys = [&](uint64_t target) {
        GenesisChain genesis{"rpc_blockchain_prune", Consensus::NEVER_ACTIVE_HEIGHT, target};
        SetChainman(&genesis.harness.Manager());
        const UniValue info{Call("getblockchaininfo")};
        SetChainman(&chain.Manager());
        std::vector<std::string> keys{info.member_names()};
        keys.erase(keys.begin(), std::find(keys.begin(), keys.end(), "pruned"));
        return std::make_pair(keys, info);
    };
    const auto [manual_keys, manual]{prune_keys(node::PRUNE_TARGET_MANUAL)};
    EXPECT_EQ(manual_keys, (std::vector<std::string>{"pruned", "pruneheight", "automatic_pruning", "warnings"}));
    EXPECT_TRUE(manual.at_key("pruned").as_bool());
    EXPECT_EQ(manual.at_key("pruneheight").AsInteger<int>(), 0);
    EXPECT_FALSE(manual.at_key("automatic_pruning").as_bool());

    const uint64_t target{uint64_t{550} << 20};
    const auto [automatic_keys, automatic]{prune_keys(target)};
    EXPECT_EQ(automatic_keys, (std::vector<std::string>{"pruned", "pruneheight", "automatic_pruning",
                                                        "prune_target_size", "warnings"}));
    EXPECT_TRUE(automatic.at_key("automatic_pruning").as_bool());
    EXPECT_EQ(automatic.at_key("prune_target_size").AsInteger<uint64_t>(), target);
}

namespace {

std::unique_ptr<const CChainParams> FastPruneParams()
{
    CChainParams::RegTestOptions options;
    options.fastPrune = true;
    return CChainParams::ForRegtest(options);
}

} // namespace

TEST_F(RpcBlockchain, PruneBlockchainNeedsPruneModeAndALongEnoughChain)
{
    ExpectError(ErrorOf("pruneblockchain", "[10]"), RPC_MISC_ERROR,
                "Cannot prune blocks because node is not in prune mode.");

    test::TestChain pruning{"rpc_blockchain_pruning", nullptr, 0, FastPruneParams(), node::PRUNE_TARGET_MANUAL};
    SetChainman(&pruning.Manager());
    ExpectError(ErrorOf("pruneblockchain", "[-1]"), RPC_INVALID_PARAMETER, "Negative block height.");
    ExpectError(ErrorOf("pruneblockchain", "[1.5]"), RPC_MISC_ERROR, "JSON integer out of range");
    // Below the prune-after height of 100.
    pruning.Extend(99);
    ExpectError(ErrorOf("pruneblockchain", "[10]"), RPC_MISC_ERROR, "Blockchain is too short for pruning.");
    // Above it but within the 288 blocks that are always kept.
    pruning.Extend(150);
    ExpectError(ErrorOf("pruneblockchain", "[10]"), RPC_MISC_ERROR, "Blockchain is too short for pruning.");
    pruning.Extend(100);
    ExpectError(ErrorOf("pruneblockchain", "[1000]"), RPC_INVALID_PARAMETER,
                "Blockchain is shorter than the attempted prune height.");
    ExpectError(ErrorOf("pruneblockchain", "[1000000000]"), RPC_INVALID_PARAMETER,
                "Blockchain is shorter than the attempted prune height.");
    const int64_t later{pruning.Tip()->GetBlockTimeMax() + 7201};
    ExpectError(ErrorOf("pruneblockchain", strprintf("[%d]", later)), RPC_INVALID_PARAMETER,
                "Could not find block with at least the specified timestamp.");

    // A request at the tip keeps the last 288 blocks; the first small file goes.
    pruning.Extend(300);
    const int pruned{Call("pruneblockchain", "[649]").AsInteger<int>()};
    EXPECT_GT(pruned, 0);
    EXPECT_LE(pruned, 649 - 288);
    {
        MutexLockScope lock{cs_main};
        EXPECT_EQ(GetPruneHeight(pruning.Manager().m_blockman, pruning.Manager().ActiveChain()), pruned);
    }
    // Nothing more goes the second time.
    EXPECT_EQ(Call("pruneblockchain", "[649]").AsInteger<int>(), pruned);
    const UniValue info{Call("getblockchaininfo")};
    EXPECT_EQ(info.at_key("pruneheight").AsInteger<int>(), pruned + 1);
    const std::string pruned_hash{Call("getblockhash", strprintf("[%d]", pruned)).get_str()};
    ExpectError(ErrorOf("getblock", "[\"" + pruned_hash + "\"]"), RPC_MISC_ERROR, "Block not available (pruned data)");
    EXPECT_EQ(Call("getblockheader", "[\"" + pruned_hash + "\"]").at_key("height").AsInteger<int>(), pruned);
    SetChainman(&chain.Manager());
}

namespace {

std::string QuotedHash(const uint256& hash) { return "[\"" + hash.ToHexString() + "\"]"; }

/** Mines n blocks on the tip, each signalling bit 28 when signal is set. */
void MineSignalling(test::TestChain& chain, int n, bool signal)
{
    for (int i = 0; i < n; ++i) {
        const auto block{chain.Mine()};
        if (signal) {
            block->nVersion = static_cast<int32_t>(VERSIONBITS_TOP_BITS | (uint32_t{1} << 28));
            block->nNonce = 0;
            test::SolveHeader(*block, chain.Params().GetConsensus());
        }
        ASSERT_TRUE(chain.Process(block));
    }
}

} // namespace

TEST_F(RpcBlockchain, DeploymentInfoListsEveryDeploymentInOrderAtTheTip)
{
    const UniValue info{Call("getdeploymentinfo")};
    EXPECT_EQ(info.member_names(), (std::vector<std::string>{"hash", "height", "script_flags", "deployments"}));
    EXPECT_EQ(info.serialize(), Call("getdeploymentinfo", QuotedHash(chain.Tip()->GetBlockHash())).serialize());
    EXPECT_EQ(info.serialize(), Call("getdeploymentinfo", "[null]").serialize());
    EXPECT_EQ(info.at_key("height").AsInteger<int>(), 0);
    EXPECT_FALSE(info.at_key("script_flags").element_values().empty());

    const UniValue& deployments{info.at_key("deployments")};
    EXPECT_EQ(deployments.member_names(),
              (std::vector<std::string>{"bip34", "bip66", "bip65", "csv", "segwit", "testdummy", "taproot"}));
    EXPECT_EQ(deployments.at_key("bip34").serialize(), R"({"type":"buried","active":true,"height":1})");
    // Always active: no bit, no statistics.
    EXPECT_EQ(deployments.at_key("taproot").serialize(),
              R"({"type":"bip9","height":0,"active":true,"bip9":{"start_time":-1,"timeout":9223372036854775807,)"
              R"("min_activation_height":0,"status":"active","since":0,"status_next":"active"}})");
    EXPECT_EQ(deployments.at_key("testdummy").serialize(),
              R"({"type":"bip9","active":false,"bip9":{"start_time":0,"timeout":9223372036854775807,)"
              R"("min_activation_height":0,"status":"defined","since":0,"status_next":"defined"}})");
}

TEST_F(RpcBlockchain, DeploymentInfoLeavesOutDeploymentsThatNeverActivate)
{
    CChainParams::RegTestOptions options;
    options.buriedHeights = {{Consensus::DEPLOYMENT_HEIGHTINCB, 3},
                             {Consensus::DEPLOYMENT_CSV, Consensus::NEVER_ACTIVE_HEIGHT}};
    options.versionBitsOverrides = {{Consensus::DEPLOYMENT_TESTDUMMY,
                                     {Consensus::VersionBitsDeployment::NEVER_ACTIVE,
                                      Consensus::VersionBitsDeployment::NO_TIMEOUT, 0}}};
    test::TestChain buried{"rpc_deployments_buried", nullptr, 1, CChainParams::ForRegtest(options)};
    SetChainman(&buried.Manager());
    const auto blocks{buried.Extend(2)};

    EXPECT_EQ(Call("getdeploymentinfo").at_key("deployments").member_names(),
              (std::vector<std::string>{"bip34", "bip66", "bip65", "segwit", "taproot"}));
    // The block before the activation height already reports the rule active: the next block obeys it.
    const std::pair<const CBlock*, bool> cases[]{{blocks[0].get(), false}, {blocks[1].get(), true}};
    for (const auto& [block, active] : cases) {
        const UniValue bip34{Call("getdeploymentinfo", QuotedHash(block->GetHash())).at_key("deployments").at_key("bip34")};
        EXPECT_EQ(bip34.at_key("active").as_bool(), active);
        EXPECT_EQ(bip34.at_key("height").AsInteger<int>(), 3);
    }
}

TEST_F(RpcBlockchain, DeploymentInfoFollowsSignallingThroughLockInToActivation)
{
    const auto testdummy_at = [&](int height) {
        const CBlockIndex* block;
        {
            MutexLockScope lock{cs_main};
            block = chain.Manager().ActiveChain()[height];
        }
        return Call("getdeploymentinfo", QuotedHash(block->GetBlockHash())).at_key("deployments").at_key("testdummy");
    };
    MineSignalling(chain, 143, false);
    EXPECT_EQ(testdummy_at(143).at_key("bip9").at_key("status_next").get_str(), "started");

    MineSignalling(chain, 1, true);
    MineSignalling(chain, 1, false);
    const UniValue first{testdummy_at(144)};
    EXPECT_EQ(first.at_key("bip9").at_key("bit").AsInteger<int>(), 28);
    EXPECT_EQ(first.at_key("bip9").at_key("status").get_str(), "started");
    EXPECT_EQ(first.at_key("bip9").at_key("since").AsInteger<int>(), 144);
    EXPECT_EQ(first.at_key("bip9").at_key("statistics").serialize(),
              R"({"period":144,"elapsed":1,"count":1,"threshold":108,"possible":true})");
    EXPECT_EQ(first.at_key("bip9").at_key("signalling").get_str(), "#");
    EXPECT_EQ(testdummy_at(145).at_key("bip9").at_key("signalling").get_str(), "#-");

    MineSignalling(chain, 142, true);
    EXPECT_EQ(testdummy_at(287).at_key("bip9").at_key("status_next").get_str(), "locked_in");
    MineSignalling(chain, 144, false);
    const UniValue locked{testdummy_at(288)};
    EXPECT_EQ(locked.at_key("bip9").at_key("status").get_str(), "locked_in");
    EXPECT_EQ(locked.at_key("bip9").at_key("statistics").serialize(), R"({"period":144,"elapsed":1,"count":0})");
    EXPECT_EQ(locked.at_key("bip9").at_key("bit").AsInteger<int>(), 28);
    EXPECT_EQ(locked.at_key("bip9").at_key("signalling").get_str(), "-");
    EXPECT_TRUE(locked.at_key("height").is_null());
    EXPECT_FALSE(locked.at_key("active").as_bool());
    const UniValue last_locked{testdummy_at(431)};
    EXPECT_EQ(last_locked.at_key("height").AsInteger<int>(), 432);
    EXPECT_TRUE(last_locked.at_key("active").as_bool());

    MineSignalling(chain, 1, false);
    const UniValue active{testdummy_at(432)};
    EXPECT_EQ(active.at_key("bip9").member_names(),
              (std::vector<std::string>{"start_time", "timeout", "min_activation_height", "status", "since",
                                        "status_next"}));
    EXPECT_EQ(active.at_key("height").AsInteger<int>(), 432);
    EXPECT_TRUE(active.at_key("active").as_bool());
}

TEST_F(RpcBlockchain, DeploymentInfoTakesAnyKnownBlockAndRefusesBadHashes)
{
    chain.Extend(2);
    const auto side{chain.Mine(chain.Tip()->pprev, {}, 0, 5)};
    ASSERT_TRUE(chain.Process(side));
    const UniValue info{Call("getdeploymentinfo", QuotedHash(side->GetHash()))};
    EXPECT_EQ(info.at_key("hash").get_str(), side->GetHash().ToHexString());
    EXPECT_EQ(info.at_key("height").AsInteger<int>(), 2);

    const std::string short_hash(63, 'a');
    const std::string not_hex(64, 'g');
    const std::pair<std::string, std::pair<int, std::string>> cases[]{
        {"[\"" + short_hash + "\"]",
         {RPC_INVALID_PARAMETER, "blockhash must be of length 64 (not 63, for '" + short_hash + "')"}},
        {"[\"" + not_hex + "\"]", {RPC_INVALID_PARAMETER, "blockhash must be hexadecimal string (not '" + not_hex + "')"}},
        {"[\"" + std::string(64, '1') + "\"]", {RPC_INVALID_ADDRESS_OR_KEY, "Block not found"}},
        {"[1]",
         {RPC_TYPE_ERROR, "Wrong type passed:\n{\n    \"Position 1 (blockhash)\": \"JSON value of type number is not "
                          "of expected type string\"\n}"}},
    };
    for (const auto& [params, error] : cases) {
        ExpectError(ErrorOf("getdeploymentinfo", params), error.first, error.second);
    }
}

TEST_F(RpcBlockchain, ChainTipsReportEachBranchEndWithItsStatus)
{
    const auto a{chain.Extend(5)};
    EXPECT_EQ(Call("getchaintips").serialize(),
              "[{\"height\":5,\"hash\":\"" + a[4]->GetHash().ToHexString() + "\",\"branchlen\":0,\"status\":\"active\"}]");

    // Three blocks on block 3 take over; the old tip becomes a validated fork.
    const CBlockIndex* a3{chain.Lookup(a[2]->GetHash())};
    const CBlockIndex* prev{a3};
    for (uint32_t salt = 1; salt <= 3; ++salt) {
        const auto block{chain.Mine(prev, {}, 0, salt)};
        ASSERT_TRUE(chain.Process(block));
        prev = chain.Lookup(block->GetHash());
    }
    const CBlockIndex* active_tip{chain.Tip()};
    ASSERT_EQ(active_tip, prev);
    const auto c4{chain.Mine(a3, {}, 0, 7)};
    const auto d4{chain.Mine(a3, {}, 0, 8)};
    ASSERT_TRUE(chain.Process(c4));
    ASSERT_TRUE(chain.Process(d4));
    const auto h2{chain.Mine(chain.Lookup(a[0]->GetHash()), {}, 0, 9)};
    BlockValidationState state;
    ASSERT_TRUE(chain.Manager().ProcessNewBlockHeaders({*h2}, true, state));

    std::vector<std::string> c4_d4{c4->GetHash().ToHexString(), d4->GetHash().ToHexString()};
    if (chain.Lookup(d4->GetHash()) < chain.Lookup(c4->GetHash())) std::swap(c4_d4[0], c4_d4[1]);
    const std::vector<std::tuple<int, std::string, int, std::string>> expected{
        {6, active_tip->GetBlockHash().ToHexString(), 0, "active"},
        {5, a[4]->GetHash().ToHexString(), 2, "valid-fork"},
        {4, c4_d4[0], 1, "valid-headers"},
        {4, c4_d4[1], 1, "valid-headers"},
        {2, h2->GetHash().ToHexString(), 1, "headers-only"},
    };
    const auto check = [&](const std::vector<std::tuple<int, std::string, int, std::string>>& rows) {
        const UniValue tips{Call("getchaintips")};
        ASSERT_EQ(tips.element_count(), rows.size()) << tips.serialize();
        for (size_t i = 0; i < rows.size(); ++i) {
            const UniValue& tip{tips.at_index(i)};
            EXPECT_EQ(tip.member_names(), (std::vector<std::string>{"height", "hash", "branchlen", "status"}));
            EXPECT_EQ(tip.at_key("height").AsInteger<int>(), std::get<0>(rows[i])) << i;
            EXPECT_EQ(tip.at_key("hash").get_str(), std::get<1>(rows[i])) << i;
            EXPECT_EQ(tip.at_key("branchlen").AsInteger<int>(), std::get<2>(rows[i])) << i;
            EXPECT_EQ(tip.at_key("status").get_str(), std::get<3>(rows[i])) << i;
        }
    };
    check(expected);

    // A failed tip is invalid whatever else its status says.
    {
        MutexLockScope lock{cs_main};
        chain.Manager().m_blockman.LookupBlockIndex(h2->GetHash())->nStatus |= BLOCK_FAILED_VALID;
    }
    auto failed{expected};
    std::get<3>(failed.back()) = "invalid";
    check(failed);
}

TEST_F(RpcBlockchain, ChainTxStatsCountsTheWindowEndingAtABlock)
{
    chain.Extend(1);
    const UniValue short_chain{Call("getchaintxstats")};
    EXPECT_EQ(short_chain.member_names(),
              (std::vector<std::string>{"time", "txcount", "window_final_block_hash", "window_final_block_height",
                                        "window_block_count"}));
    EXPECT_EQ(short_chain.at_key("window_block_count").AsInteger<int>(), 0);

    const auto blocks{chain.Extend(9)};
    const UniValue stats{Call("getchaintxstats")};
    EXPECT_EQ(stats.at_key("txcount").AsInteger<int>(), 11);
    EXPECT_EQ(stats.at_key("window_final_block_height").AsInteger<int>(), 10);
    EXPECT_EQ(stats.at_key("window_block_count").AsInteger<int>(), 9);
    EXPECT_EQ(stats.at_key("window_tx_count").AsInteger<int>(), 9);
    EXPECT_EQ(!stats.at_key("txrate").is_null(), stats.at_key("window_interval").AsInteger<int64_t>() > 0);
    EXPECT_EQ(Call("getchaintxstats", "[9]").serialize(), stats.serialize());
    EXPECT_EQ(Call("getchaintxstats", "[null, \"" + blocks.back()->GetHash().ToHexString() + "\"]").serialize(),
              stats.serialize());
    const UniValue at_five{Call("getchaintxstats", "[2, \"" + blocks[3]->GetHash().ToHexString() + "\"]")};
    EXPECT_EQ(at_five.at_key("window_final_block_height").AsInteger<int>(), 5);
    EXPECT_EQ(at_five.at_key("window_tx_count").AsInteger<int>(), 2);
    EXPECT_EQ(Call("getchaintxstats", "[0]").at_key("window_block_count").AsInteger<int>(), 0);

    const auto side{chain.Mine(chain.Tip()->pprev, {}, 0, 3)};
    ASSERT_TRUE(chain.Process(side));
    const std::string count_text{"Invalid block count: should be between 0 and the block's height - 1"};
    const std::pair<std::string, std::pair<int, std::string>> cases[]{
        {"[10]", {RPC_INVALID_PARAMETER, count_text}},
        {"[-1]", {RPC_INVALID_PARAMETER, count_text}},
        {"[1.5]", {RPC_MISC_ERROR, "JSON integer out of range"}},
        {"[2147483648]", {RPC_MISC_ERROR, "JSON integer out of range"}},
        {"[1, \"" + std::string(64, '1') + "\"]", {RPC_INVALID_ADDRESS_OR_KEY, "Block not found"}},
        {"[1, \"" + side->GetHash().ToHexString() + "\"]", {RPC_INVALID_PARAMETER, "Block is not in main chain"}},
        {"[1, \"00\"]", {RPC_INVALID_PARAMETER, "blockhash must be of length 64 (not 2, for '00')"}},
    };
    for (const auto& [params, error] : cases) {
        ExpectError(ErrorOf("getchaintxstats", params), error.first, error.second);
    }
}

TEST_F(RpcBlockchain, ChainstatesListTheOneValidatedChainstate)
{
    const auto blocks{chain.Extend(2)};
    const UniValue info{Call("getchainstates")};
    EXPECT_EQ(info.at_key("headers").AsInteger<int>(), 2);
    ASSERT_EQ(info.at_key("chainstates").element_count(), 1U);
    const UniValue& record{info.at_key("chainstates").at_index(0)};
    EXPECT_EQ(record.member_names(),
              (std::vector<std::string>{"blocks", "bestblockhash", "bits", "target", "difficulty",
                                        "verificationprogress", "coins_db_cache_bytes", "coins_tip_cache_bytes",
                                        "validated"}));
    EXPECT_EQ(record.at_key("blocks").AsInteger<int>(), 2);
    EXPECT_EQ(record.at_key("bestblockhash").get_str(), blocks.back()->GetHash().ToHexString());
    EXPECT_TRUE(record.at_key("validated").as_bool());
}
