/*
 * Runs the mining commands through a command table, with JSON text as arguments, and compares
 * results, error codes and messages with expected values. The fixture lends a test chain's manager
 * to a node context, so a command and the test see the same chain: tests prepare blocks directly,
 * issue a call, then read the tip or stored blocks to confirm what the call did. Derived fixtures
 * swap the chain parameters or add a transaction pool, and tests that expect a refusal often check
 * that the height has not moved. Setup order matters, because the mining interface is built from a
 * node context that must already hold its chain and notifications.
 */
#include <rpc/mining.h>

#include <addrman.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <core_io.h>
#include <interfaces/mining.h>
#include <key.h>
#include <kernel/mempool_options.h>
#include <key_io.h>
#include <net.h>
#include <netgroup.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <pow.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <streams.h>
#include <test/util/chainstate_harness.h>
#include <test/util/key_context.h>
#include <test/util/rpc_call.h>
#include <txmempool.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Queued validation events are of no interest here; BlockChecked arrives at once.
class DroppingTaskRunner final : public util::TaskRunnerInterface
{
public:
    // Drops the callback without running it, so nothing ever queues up and a pending count of zero
    // stays true.
    void Post(std::function<void()>) override {}
    void RunPendingNow() override {}
    size_t PendingCount() override { return 0; }
};

/** A regtest chain behind a node context with its mining interface and a
 *  command table holding the mining and blockchain commands. */
class RpcMining : public testing::Test
{
protected:
    explicit RpcMining(std::unique_ptr<const CChainParams> params = nullptr)
        : chain{"rpc_mining", &signals, 1, std::move(params)}
    {
        // This selection is global and is regtest even when the chain itself gets other
        // parameters, as in RpcMiningMain.
        SelectChainParams(ChainKind::REGTEST);
        // Warmup is global state that outlives a fixture, so it is ended only if an earlier test
        // in the same process has not done so already.
        if (InWarmup()) EndWarmup();
        // The node context only borrows the manager, which belongs to chain; the destructor has to
        // take it back with release().
        node.chainman.reset(&chain.Manager());
        node.notifications =
            std::make_unique<node::KernelNotifications>(shutdown_request, node.exit_code, warnings_for_notifications);
        node.shutdown_signal = &chain.harness.interrupt;
        node.warnings = std::make_unique<node::Warnings>();
        (void)node.notifications->blockTip(SynchronizationState::POST_INIT, *chain.Tip(), 1.0);
        // Comes after the manager, notifications, warnings and first tip report, since the
        // interface is made from node and works on what it holds.
        node.mining_interface = interfaces::MakeMining(node, /*wait_loaded=*/false);
        AppendMiningRPCCommands(table);
        AppendBlockchainRPCCommands(table);
    }
    ~RpcMining() override
    {
        // The interface built on node goes first, while the manager is still there. The manager is
        // then released rather than reset, because chain destroys it and a second deletion would
        // corrupt memory.
        node.mining_interface.reset();
        (void)node.chainman.release();
    }

    // params is the JSON text of the positional argument array, so callers glue it together from
    // strings and wrap text arguments in Quoted. Use ErrorOf where a refusal is expected.
    UniValue Call(const std::string& method, const std::string& params = "[]") { return test::CallRpc(table, node, method, params); }
    /** The error object of a call, or null when it succeeds. */
    UniValue ErrorOf(const std::string& method, const std::string& params) { return test::RpcErrorOf(table, node, method, params); }

    // Serves purely as a payout target: no test spends what is paid to it. Tests that need
    // spendable coins take them from chain.Extend or from a raw(51) descriptor.
    std::string Address() const { return FormatAddress(WitnessV0KeyHash{Blob160{}}); }
    int Height() { return chain.Tip()->nHeight; }

    // Members are built in this order and destroyed in reverse. signals must precede chain, whose
    // constructor takes its address, and node follows shutdown_request and
    // warnings_for_notifications, which its notifications are built with, so it is gone before
    // they are.
    ValidationSignals signals{std::make_unique<DroppingTaskRunner>()};
    test::TestChain chain;
    std::function<bool()> shutdown_request{[] { return true; }};
    node::Warnings warnings_for_notifications;
    node::NodeContext node;
    CRPCTable table;
    test::RpcDocCheck doc_check;
};

// The ASSERT leaves only this helper, not the calling test, so later lines of the test still run
// after a mismatch. It also keeps at_key from being used on the null that ErrorOf gives for a
// successful call.
void ExpectError(const UniValue& error, int code, const std::string& message)
{
    ASSERT_TRUE(error.is_object()) << "the call succeeded";
    EXPECT_EQ(error.at_key("code").AsInteger<int>(), code) << error.serialize();
    EXPECT_EQ(error.at_key("message").get_str(), message);
}

using test::Quoted;

std::string StreamHex(const DataStream& stream)
{
    return BytesToHex(std::span<const std::byte>{stream.data(), stream.size()});
}

// Serialises with witness data, so a scriptWitness set by a test reaches the command; the witness
// refusal in GenerateBlockWithoutACommitmentOutput depends on that.
std::string TxHex(const CMutableTransaction& tx)
{
    DataStream stream;
    stream << TX_WITH_WITNESS(tx);
    return StreamHex(stream);
}

// Holds the mock clock for one scope. Zero in the destructor returns to the real clock, also when
// an ASSERT leaves the test early, so the time does not leak into later tests.
struct MockTime {
    explicit MockTime(int64_t seconds) { SetMockTimeSeconds(seconds); }
    ~MockTime() { SetMockTimeSeconds(0); }
};

} // namespace

TEST_F(RpcMining, GenerateToAddressExtendsTheChain)
{
    const UniValue hashes{Call("generatetoaddress", "[5, " + Quoted(Address()) + "]")};
    ASSERT_EQ(hashes.element_count(), 5u);
    EXPECT_EQ(Height(), 5);
    // Hashes come in mining order, so of five the one at index 4 belongs to the tip.
    EXPECT_EQ(hashes.at_index(4).get_str(), chain.Tip()->GetBlockHash().ToHexString());
    EXPECT_EQ(Call("getblockcount").AsInteger<int>(), 5);

    // Zero and negative counts are no errors: they mine nothing and give an empty array.
    EXPECT_EQ(Call("generatetoaddress", "[0, " + Quoted(Address()) + "]").element_count(), 0u);
    EXPECT_EQ(Call("generatetoaddress", "[-3, " + Quoted(Address()) + "]").element_count(), 0u);
    ExpectError(ErrorOf("generatetoaddress", R"([1, "notanaddress"])"), -5, "Error: Invalid address");
    // The command is still in the table but only reports its replacement, using the JSON-RPC code
    // for an unknown method.
    ExpectError(ErrorOf("generate", "[]"), -32601,
                "generate\n\nhas been replaced by the -generate cli option. Refer to -help for more information.\n");
}

TEST_F(RpcMining, MaxTriesCountsOverTheWholeCall)
{
    MockTime now{1'900'000'000};
    const int start{Height()};
    // The third argument is the number of tries, one budget shared by all forty blocks rather than
    // three for each.
    const UniValue hashes{Call("generatetoaddress", "[40, " + Quoted(Address()) + ", 3]")};
    // On regtest about every second nonce meets the target: three tries never last forty blocks.
    ASSERT_LT(hashes.element_count(), 40u);
    // A block's nonce stands for the misses before its hit, so the nonces of the new blocks add up
    // to the tries used. Nonces 1, 0 and 2 would use up the budget of 3; with a budget per block
    // the sum could go beyond it.
    uint64_t spent{0};
    for (int h = start + 1; h <= Height(); ++h) {
        MutexLockScope lock{cs_main};
        spent += chain.State().m_chain[h]->nHeaderNonce;
    }
    EXPECT_LE(spent, 3u);
    // Running out of tries is not an error: the blocks found so far stay in the chain and their
    // hashes are returned.
    EXPECT_EQ(static_cast<int>(hashes.element_count()), Height() - start);
}

TEST_F(RpcMining, GenerateToDescriptorTakesAddrAndRaw)
{
    const CScript op_true{CScript() << OP_TRUE};
    struct Case {
        std::string descriptor;
        // Zero means success, and this field alone picks the branch in the loop below. A row with
        // -5 and an empty message, such as deedbeef with the checksum made for deadbeef, is a
        // refusal of which just the code is compared.
        int code;
        std::string message; // empty: a block is mined
    };
    // Checksums from BIP 380's test vectors.
    const Case cases[]{
        {"raw(deadbeef)", 0, ""},
        {"raw(deadbeef)#89f8spxm", 0, ""},
        {"addr(" + Address() + ")", 0, ""},
        {"raw(deedbeef)#89f8spxm", -5, ""},
        {"raw(deadbeef)#", -5, "Expected 8 character checksum, not 0 characters"},
        {"raw(deadbeef)#89f8spx", -5, "Expected 8 character checksum, not 7 characters"},
        {"raw(deedbeef)##9f8spxm", -5, "Multiple '#' symbols"},
        {"raw(\u00dc)#00000000", -5, "Invalid characters in payload"},
        {"raw()", -5, "Raw script is not hex"},
        {"raw(5)", -5, "Raw script is not hex"},
        {"addr(nonsense)", -5, "Address is not valid"},
        {"pkh(02aa)", -5, "pkh(): Pubkey '02aa' is invalid"},
        {"nonsense(02aa)", -5, "'nonsense(02aa)' is not a valid descriptor function"},
    };
    for (const Case& c : cases) {
        const std::string params{"[1, " + Quoted(c.descriptor) + "]"};
        if (c.code == 0) {
            EXPECT_EQ(Call("generatetodescriptor", params).element_count(), 1u) << c.descriptor;
            continue;
        }
        const UniValue error{ErrorOf("generatetodescriptor", params)};
        ASSERT_TRUE(error.is_object()) << c.descriptor;
        EXPECT_EQ(error.at_key("code").AsInteger<int>(), c.code) << c.descriptor;
        if (!c.message.empty()) {
            EXPECT_EQ(error.at_key("message").get_str(), c.message);
        }
    }
    // Three rows have code 0 and mine one block each; the refused descriptors add nothing.
    EXPECT_EQ(Height(), 3);
    MutexLockScope lock{cs_main};
    EXPECT_EQ(chain.State().m_chain[1]->nHeight, 1);
}

TEST_F(RpcMining, DescriptorChecksumMismatchNamesBothChecksums)
{
    // Letter case matters in a checksum.
    const UniValue error{ErrorOf("generatetodescriptor", R"([1, "raw(deadbeef)#89F8SPXM"])")};
    // The computed checksum is the one accepted for the same payload in
    // GenerateToDescriptorTakesAddrAndRaw, so the upper-case spelling is the sole difference.
    ExpectError(error, -5, "Provided checksum '89F8SPXM' does not match computed checksum '89f8spxm'");
}

TEST_F(RpcMining, GenerateToDescriptorTakesOneScriptOfAnyDescriptor)
{
    // Must come before the key derivations below, which need the elliptic curve context.
    test::EnsureKeyContext();
    // A fixed seed gives the same keys, and so the same descriptors and scripts, on every run.
    std::vector<std::byte> seed(32, std::byte{3});
    CExtPrivKey master;
    master.FromSeed(seed);
    const CPubKey key{master.key.DerivePubKey()};
    const std::string xpub{FormatExtPubKey(master.ToPublic())};
    // The wildcard stands for a whole range of scripts, while a coinbase payout needs exactly one.
    // The next case, <0;1>, stands for two paths and is refused for the same reason.
    ExpectError(ErrorOf("generatetodescriptor", "[1, " + Quoted("wpkh(" + xpub + "/*)") + "]"), -8,
                "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?");
    ExpectError(ErrorOf("generatetodescriptor", "[1, " + Quoted("wpkh(" + xpub + "/<0;1>)") + "]"), -8,
                "Multipath descriptor not accepted");
    // 0h is a hardened step, which cannot be derived from an extended public key. The descriptor
    // is well formed but yields no script, hence -5 instead of the -8 given for the ranged and
    // multipath forms.
    ExpectError(ErrorOf("generatetodescriptor", "[1, " + Quoted("wpkh(" + xpub + "/0h)") + "]"), -5,
                "Cannot derive script without private keys");
    // combo() of a compressed key pays its witness key hash.
    const std::string key_hex{BytesToHex(std::span{key.data(), key.size()})};
    // Each descriptor is paired with the output script it must produce, built here without the
    // descriptor code. The second wraps the witness key hash script in a script hash.
    const std::pair<std::string, CScript> cases[]{
        {"combo(" + key_hex + ")", ScriptForDestination(WitnessV0KeyHash{key})},
        {"sh(wpkh(" + key_hex + "))", ScriptForDestination(ScriptHash{ScriptForDestination(WitnessV0KeyHash{key})})},
    };
    for (const auto& [descriptor, script] : cases) {
        const UniValue hashes{Call("generatetodescriptor", "[1, " + Quoted(descriptor) + "]")};
        ASSERT_EQ(hashes.element_count(), 1u);
        MutexLockScope lock{cs_main};
        CBlock block;
        // The command returns just the hash, so the block is read back from storage to see which
        // script its coinbase pays.
        ASSERT_TRUE(chain.Manager().m_blockman.ReadBlock(block, *chain.Tip()));
        EXPECT_EQ(block.vtx[0]->vout[0].scriptPubKey, script) << descriptor;
    }
}

TEST_F(RpcMining, GenerateBlockWithRawTransactions)
{
    // A coinbase output can be spent from 100 blocks after its own. With 101 blocks mined, the
    // next block has height 102 and may spend the coinbase of block 1, as 102 - 1 = 101.
    const auto funding{chain.Extend(101)};
    const CMutableTransaction spend{test::TestChain::SpendCoinbase(*funding[0], 1000)};
    // The transaction is passed as raw hex, which works although this fixture has no pool; a txid
    // would need one.
    const UniValue result{Call("generateblock", "[" + Quoted(Address()) + ", [" + Quoted(TxHex(spend)) + "]]")};
    EXPECT_EQ(result.at_key("hash").get_str(), chain.Tip()->GetBlockHash().ToHexString());
    EXPECT_EQ(Height(), 102);
    CBlock block;
    {
        // The inner scope gives cs_main back as soon as the block is read, before the next command
        // is called.
        MutexLockScope lock{cs_main};
        ASSERT_TRUE(chain.Manager().m_blockman.ReadBlock(block, *chain.Tip()));
    }
    ASSERT_EQ(block.vtx.size(), 2u);
    EXPECT_EQ(block.vtx[1]->GetHash(), CTransaction{spend}.GetHash());
    // The fee is not claimed: the coinbase pays the subsidy alone.
    EXPECT_EQ(block.vtx[0]->GetValueOut(), BlockSubsidyAtHeight(102, chain.Params().GetConsensus()));

    // An empty list mines the coinbase alone.
    Call("generateblock", "[\"raw(deadbeef)\", []]");
    EXPECT_EQ(Height(), 103);
}

TEST_F(RpcMining, GenerateBlockWithoutSubmitLeavesTheChain)
{
    // With the last argument false the block is returned as hex and not added to the chain, which
    // stays at genesis.
    const UniValue result{Call("generateblock", "[" + Quoted(Address()) + ", [], false]")};
    EXPECT_EQ(Height(), 0);
    CBlock block;
    ASSERT_TRUE(ParseHexBlock(block, result.at_key("hex").get_str()));
    EXPECT_EQ(block.GetHash().ToHexString(), result.at_key("hash").get_str());
    // The proof of work is solved even without submission. Height 1 is passed because the block
    // would follow genesis at height 0.
    EXPECT_TRUE(CheckHeaderProofOfWorkAtHeight(block, 1, chain.Params().GetConsensus()));
}

TEST_F(RpcMining, GenerateBlockRefusals)
{
    const auto funding{chain.Extend(101)};
    const CMutableTransaction parent{test::TestChain::SpendCoinbase(*funding[0], 1000)};
    CMutableTransaction child;
    child.version = 2;
    // Spends output 0 of parent, which is itself not in any block yet. No signature or witness is
    // set, so this relies on that output being spendable without one.
    child.vin.emplace_back(COutPoint{CTransaction{parent}.GetHash(), 0});
    child.vout.emplace_back(parent.vout[0].nValue - 1000, CScript() << OP_TRUE);
    const std::string out{Quoted(Address())};

    ExpectError(ErrorOf("generateblock", "[\"nonsense\", []]"), -5, "Error: Invalid address or descriptor");
    // 64 hex digits are taken as a txid, whereas the shorter "00" below is decoded as a raw
    // transaction.
    const std::string txid(64, 'a');
    // A txid is looked up in the pool, which this node context lacks.
    ExpectError(ErrorOf("generateblock", "[" + out + ", [" + Quoted(txid) + "]]"), -33,
                "Mempool disabled or instance not found");
    ExpectError(ErrorOf("generateblock", "[" + out + ", [\"00\"]]"), -22,
                "Transaction decode failed for 00. Make sure the tx has at least one input.");
    // The child before its parent spends an output that does not exist yet.
    const UniValue error{
        ErrorOf("generateblock", "[" + out + ", [" + Quoted(TxHex(child)) + ", " + Quoted(TxHex(parent)) + "]]")};
    ASSERT_TRUE(error.is_object());
    EXPECT_EQ(error.at_key("code").AsInteger<int>(), -25);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // detailed reason open.
    EXPECT_EQ(error.at_key("message").get_str().rfind("TestBlockValidity failed: ", 0), 0u);
    EXPECT_EQ(Height(), 101);
    // The same two transactions in the opposite order are valid together: an output can be spent
    // later in the block that creates it.
    Call("generateblock", "[" + out + ", [" + Quoted(TxHex(parent)) + ", " + Quoted(TxHex(child)) + "]]");
    EXPECT_EQ(Height(), 102);
}

TEST_F(RpcMining, SubmitBlockAndHeader)
{
    // Mine builds a solved block on the tip without adding it to the chain; the first submitblock
    // call does that and brings the height to 1.
    const auto block{chain.Mine()};
    DataStream stream;
    stream << TX_WITH_WITNESS(*block);
    const std::string hex{StreamHex(stream)};
    // Null means the block was accepted. A refused block gives its reason as an ordinary string
    // result, and only undecodable input, such as the odd number of digits below, raises an error.
    EXPECT_TRUE(Call("submitblock", "[" + Quoted(hex) + "]").is_null());
    EXPECT_EQ(Call("submitblock", "[" + Quoted(hex) + "]").get_str(), "duplicate");
    EXPECT_EQ(Height(), 1);
    ExpectError(ErrorOf("submitblock", R"(["0a0"])"), -22, "Block decode failed");

    // A bad merkle root is refused with its reason.
    auto bad{chain.Mine()};
    bad->hashMerkleRoot = uint256{1};
    DataStream bad_stream;
    bad_stream << TX_WITH_WITNESS(*bad);
    EXPECT_EQ(Call("submitblock", "[" + Quoted(StreamHex(bad_stream)) + "]").get_str(), "bad-txnmrklroot");

    const auto next{chain.Mine()};
    DataStream header;
    // The cast to the base class selects the header's own serialisation, so no transactions are
    // written.
    header << static_cast<const CBlockHeader&>(*next);
    EXPECT_TRUE(Call("submitheader", "[" + Quoted(StreamHex(header)) + "]").is_null());
    // Builds on a parent hash the chain does not know, so the header cannot be connected and the
    // error names the missing parent.
    const auto orphan{chain.MineOn(uint256{7}, 5, 1'900'000'000)};
    DataStream orphan_header;
    orphan_header << static_cast<const CBlockHeader&>(*orphan);
    ExpectError(ErrorOf("submitheader", "[" + Quoted(StreamHex(orphan_header)) + "]"), -25,
                "Must submit previous header (" + uint256{7}.ToHexString() + ") first");
    ExpectError(ErrorOf("submitheader", R"(["00"])"), -22, "Block header decode failed");
}

TEST_F(RpcMining, MiningInfoDescribesTheTipAndTheNextBlock)
{
    Call("generatetoaddress", "[2, " + Quoted(Address()) + "]");
    const UniValue info{Call("getmininginfo")};
    EXPECT_EQ(info.at_key("blocks").AsInteger<int>(), 2);
    // The coinbase is not counted, and the blocks just generated held nothing else.
    EXPECT_EQ(info.at_key("currentblocktx").AsInteger<int>(), 0);
    EXPECT_EQ(info.at_key("chain").get_str(), "regtest");
    EXPECT_EQ(info.at_key("bits").get_str(), "207fffff");
    EXPECT_EQ(info.at_key("next").at_key("height").AsInteger<int>(), 3);
    // Compares the number as written in the JSON, so that neither its eight decimals nor rounding
    // through a double can blur the check.
    EXPECT_EQ(info.at_key("blockmintxfee").raw_text(), "0.00000001");
    EXPECT_TRUE(info.at_key("warnings").is_array());
}

namespace {

std::unique_ptr<const CChainParams> YespowerAt(int32_t height)
{
    CChainParams::RegTestOptions options;
    options.yespowerHeight = height;
    return CChainParams::ForRegtest(options);
}

class RpcMiningYespower : public RpcMining
{
protected:
    // With activation at height 4, a run of seven blocks has heights 1 to 3 before the change and
    // 4 to 7 from it on.
    RpcMiningYespower() : RpcMining{YespowerAt(4)} {}
};

std::unique_ptr<const CChainParams> SegwitAt(int32_t height)
{
    CChainParams::RegTestOptions options;
    // Overrides the height from which segwit is enforced, leaving the other regtest options at
    // their defaults.
    options.buriedHeights[Consensus::DEPLOYMENT_SEGWIT] = height;
    return CChainParams::ForRegtest(options);
}

class RpcMiningNoSegwit : public RpcMining
{
protected:
    // No test with this fixture mines beyond height 102, so segwit stays inactive throughout.
    RpcMiningNoSegwit() : RpcMining{SegwitAt(1000)} {}
};

} // namespace

class RpcMiningMain : public RpcMining
{
protected:
    // The chain uses the main network's parameters, which makes getblocktemplate insist on peers;
    // no block is mined here.
    RpcMiningMain() : RpcMining{CChainParams::ForMain()} {}
};

// Off the test networks a template needs peers: without a connection manager
// the call is refused with -31, without a connected peer with -9.
TEST_F(RpcMiningMain, BlockTemplateNeedsAConnectedPeer)
{
    // The segwit rule is named so that the call is not refused for leaving it out.
    const std::string params{R"([{"rules": ["segwit"]}])"};
    ExpectError(ErrorOf("getblocktemplate", params), -31, "Error: Peer-to-peer functionality missing or disabled");
    const NetGroupManager netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan addrman{netgroupman, /*deterministic=*/true, 0};
    node.connman = std::make_unique<CConnman>(1, 2, addrman, netgroupman, chain.Params());
    ExpectError(ErrorOf("getblocktemplate", params), -9, "Zolta Core is not connected!");
    // The connection manager refers to addrman and netgroupman, which are locals of this test,
    // while node lives on until the fixture is destroyed. It has to go before they do.
    node.connman.reset();
}

TEST_F(RpcMiningYespower, BlocksOnBothSidesOfTheActivationAreAccepted)
{
    const UniValue hashes{Call("generatetoaddress", "[7, " + Quoted(Address()) + "]")};
    ASSERT_EQ(hashes.element_count(), 7u);
    EXPECT_EQ(Height(), 7);
    MutexLockScope lock{cs_main};
    // Genesis is not in the result, so height h matches index h - 1.
    for (int h = 1; h <= 7; ++h) {
        const CBlockIndex* entry{chain.State().m_chain[h]};
        // The reported hash is the header's double SHA-256 on both sides.
        EXPECT_EQ(hashes.at_index(h - 1).get_str(), entry->GetBlockHash().ToHexString());
        EXPECT_TRUE(CheckHeaderProofOfWorkAtHeight(entry->GetBlockHeader(), h, chain.Params().GetConsensus()));
    }
}

TEST_F(RpcMiningNoSegwit, GenerateBlockWithoutACommitmentOutput)
{
    // Mined here: the test chain's own blocks carry a witness reserved value.
    Call("generatetodescriptor", "[101, \"raw(51)\"]");
    // The mined blocks pay raw(51), the single opcode OP_TRUE, so anyone can spend their
    // coinbases. At height 102 those of blocks 1 and 2 are mature, the second exactly: 102 - 2 =
    // 100.
    std::vector<CBlock> funding(2);
    {
        MutexLockScope lock{cs_main};
        for (int h = 1; h <= 2; ++h) {
            ASSERT_TRUE(chain.Manager().m_blockman.ReadBlock(funding[h - 1], *chain.State().m_chain[h]));
        }
    }
    const std::string out{Quoted(Address())};
    CMutableTransaction witness_spend{test::TestChain::SpendCoinbase(funding[1], 1000)};
    // Any witness item will do: before segwit the block has no commitment to cover it, and that is
    // refused as an unexpected witness.
    witness_spend.vin[0].scriptWitness.stack.push_back({1});
    const UniValue error{ErrorOf("generateblock", "[" + out + ", [" + Quoted(TxHex(witness_spend)) + "]]")};
    ASSERT_TRUE(error.is_object());
    EXPECT_EQ(error.at_key("code").AsInteger<int>(), -25);
    EXPECT_NE(error.at_key("message").get_str().find("unexpected-witness"), std::string::npos)
        << error.at_key("message").get_str();

    // Uses the other coinbase, again without a witness, to show that a block lacking the
    // commitment output is accepted here.
    const CMutableTransaction plain{test::TestChain::SpendCoinbase(funding[0], 1000)};
    Call("generateblock", "[" + out + ", [" + Quoted(TxHex(plain)) + "]]");
    EXPECT_EQ(Height(), 102);
}

namespace {

/** The mining fixture with an empty pool, as getblocktemplate needs one. */
class RpcMiningPool : public RpcMining
{
protected:
    // Runs after the base constructor, so the pool arrives when the mining interface already
    // exists. Tests also reset the pool midway and then get -33, so the commands must look it up
    // in node on each call.
    RpcMiningPool()
    {
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    }

    UniValue Template() { return Call("getblocktemplate", R"([{"rules":["segwit"]}])"); }

    // Gives the complete argument array for a proposal. Hex digits need no JSON escaping, so the
    // text can be joined directly.
    std::string Proposal(const CBlock& block)
    {
        DataStream stream;
        stream << TX_WITH_WITNESS(block);
        return R"([{"mode":"proposal","data":")" + StreamHex(stream) + "\"}]";
    }

};

} // namespace

TEST_F(RpcMiningPool, BlockTemplateDescribesTheNextBlock)
{
    MockTime now{1'900'000'000};
    chain.Extend(3);
    const UniValue gbt{Template()};
    const std::string tip{chain.Tip()->GetBlockHash().ToHexString()};
    EXPECT_EQ(gbt.at_key("height").AsInteger<int>(), 4);
    EXPECT_EQ(gbt.at_key("previousblockhash").get_str(), tip);
    // The pool is empty, so the value is the plain subsidy with no fees added.
    EXPECT_EQ(gbt.at_key("coinbasevalue").AsInteger<int64_t>(), 50 * COIN);
    // The id is the tip's hash, 64 hex digits, followed by a counter that
    // BlockTemplateKeepsItsTransactionsForFiveSeconds examines.
    EXPECT_EQ(gbt.at_key("longpollid").get_str().substr(0, 64), tip);
    // The exclamation mark flags a rule that the miner must understand to use the template.
    EXPECT_EQ(gbt.at_key("rules").serialize(), R"(["csv","!segwit","taproot"])");
    EXPECT_EQ(gbt.at_key("mutable").serialize(), R"(["time","transactions","prevblock"])");
    EXPECT_EQ(gbt.at_key("transactions").element_count(), 0u);
    EXPECT_EQ(gbt.at_key("bits").get_str(), "207fffff");
    EXPECT_EQ(gbt.at_key("curtime").AsInteger<int64_t>(), 1'900'000'000);
    EXPECT_EQ(gbt.at_key("weightlimit").AsInteger<int64_t>(), 4'000'000);
    // Twelve digits are six bytes: OP_RETURN, a push of 36 bytes and the four-byte header of the
    // witness commitment. The hash after them is not checked.
    EXPECT_EQ(gbt.at_key("default_witness_commitment").get_str().substr(0, 12), "6a24aa21a9ed");

    ExpectError(ErrorOf("getblocktemplate", "[{}]"), -8,
                "getblocktemplate must be called with the segwit rule set (call with {\"rules\": [\"segwit\"]})");
    ExpectError(ErrorOf("getblocktemplate", R"([{"mode":5,"rules":["segwit"]}])"), -8, "Invalid mode");
    ExpectError(ErrorOf("getblocktemplate", R"([{"mode":"other","rules":["segwit"]}])"), -8, "Invalid mode");
    ExpectError(ErrorOf("getblocktemplate", R"([{"rules":["segwit"],"longpollid":"abc"}])"), -8,
                "longpollid must be of length 64 (not 3, for 'abc')");
    // Left to the end, since the earlier calls need the pool.
    node.mempool.reset();
    ExpectError(ErrorOf("getblocktemplate", R"([{"rules":["segwit"]}])"), -33, "Mempool disabled or instance not found");
}

TEST_F(RpcMiningPool, BlockTemplateKeepsItsTransactionsForFiveSeconds)
{
    MockTime now{1'900'000'000};
    chain.Extend(1);
    // Cuts off the 64 digits of the tip's hash and keeps the counter, which shows whether the
    // template was rebuilt while the tip stayed the same. Each use requests a template.
    const auto counter = [&] { return Template().at_key("longpollid").get_str().substr(64); };
    const std::string first{counter()};
    // Makes the pool look changed without adding a transaction; an unchanged pool would give no
    // cause for a rebuild.
    node.mempool->BumpUpdateCounter(1);
    // The first template dates from second 0 of the mock time. An age of exactly 5 still keeps it,
    // and 6 is the first whole second that does not.
    SetMockTimeSeconds(1'900'000'005);
    EXPECT_EQ(counter(), first) << "a changed pool within five seconds keeps the template";
    SetMockTimeSeconds(1'900'000'006);
    EXPECT_NE(counter(), first) << "after five seconds the template is rebuilt";
    // A new tip rebuilds at once.
    node.mempool->BumpUpdateCounter(1);
    chain.Extend(1);
    // The clock has not moved since the last template, so the new tip at height 2 alone causes the
    // rebuild.
    EXPECT_EQ(Template().at_key("height").AsInteger<int>(), 3);
}

TEST_F(RpcMiningPool, ProposalsGetTheirVerdict)
{
    const auto blocks{chain.Extend(2)};
    ExpectError(ErrorOf("getblocktemplate", R"([{"mode":"proposal"}])"), -3, "Missing data String key for proposal");
    ExpectError(ErrorOf("getblocktemplate", R"([{"mode":"proposal","data":"zz"}])"), -22, "Block decode failed");
    EXPECT_EQ(Call("getblocktemplate", Proposal(*blocks[1])).get_str(), "duplicate");

    // Competes with blocks[1] for height 2 on the same parent. The salt makes it a different
    // block; an identical one would be reported as a duplicate.
    const auto stale{chain.Mine(chain.Lookup(blocks[0]->GetHash()), {}, 0, /*salt=*/5)};
    EXPECT_EQ(Call("getblocktemplate", Proposal(*stale)).get_str(), "inconclusive-not-best-prevblk");

    const auto next{chain.Mine()};
    // Null means the block would be accepted. The copy below differs from it only in the merkle
    // root, so its refusal comes from that field.
    EXPECT_TRUE(Call("getblocktemplate", Proposal(*next)).is_null());
    CBlock bad_root{*next};
    bad_root.hashMerkleRoot = uint256{1};
    EXPECT_EQ(Call("getblocktemplate", Proposal(bad_root)).get_str(), "bad-txnmrklroot");
}

TEST_F(RpcMiningPool, NetworkHashRateOverAWindow)
{
    // At genesis there is no earlier block to measure from, so the rate is zero instead of an
    // error. The same holds for height 0 below.
    EXPECT_EQ(Call("getnetworkhashps").serialize(), "0");
    chain.Extend(5);
    const double rate{Call("getnetworkhashps").as_real()};
    EXPECT_GT(rate, 0);
    EXPECT_EQ(Call("getnetworkhashps", "[1000]").as_real(), rate) << "the window stops at the genesis block";
    EXPECT_EQ(Call("getnetworkhashps", "[5, 0]").serialize(), "0");
    EXPECT_TRUE(Call("getmininginfo").at_key("networkhashps").is_number());
    // Both values lie next to -1, the one non-positive count that is allowed.
    for (const char* params : {"[0]", "[-2]"}) {
        ExpectError(ErrorOf("getnetworkhashps", params), -8, "Invalid nblocks. Must be a positive number or -1.");
    }
    // The tip is at height 5, so 6 is the first height without a block.
    for (const char* params : {"[1, 6]", "[1, -2]"}) {
        ExpectError(ErrorOf("getnetworkhashps", params), -8, "Block does not exist at specified height");
    }
}

TEST_F(RpcMiningPool, PrioritisationDeltasAreListedUntilTheyCancel)
{
    const std::string txid{std::string(63, '0') + "a"};
    EXPECT_TRUE(Call("prioritisetransaction", "[" + Quoted(txid) + ", 0, 1000]").as_bool());
    EXPECT_EQ(Call("getprioritisedtransactions").serialize(),
              "{\"" + txid + "\":{\"fee_delta\":1000,\"in_mempool\":false}}");
    // A null second argument is taken like 0. Deltas add up per txid: 1000 - 1000 = 0, and an
    // entry that reaches zero disappears from the list.
    EXPECT_TRUE(Call("prioritisetransaction", "[" + Quoted(txid) + ", null, -1000]").as_bool());
    EXPECT_EQ(Call("getprioritisedtransactions").serialize(), "{}");
    ExpectError(ErrorOf("prioritisetransaction", "[" + Quoted(txid) + ", 0.5, 1]"), -8,
                "Priority is no longer supported, dummy argument to prioritisetransaction must be 0.");
    const UniValue fraction{ErrorOf("prioritisetransaction", "[" + Quoted(txid) + ", 0, 1.5]")};
    ASSERT_TRUE(fraction.is_object());
    EXPECT_EQ(fraction.at_key("message").get_str(), "JSON integer out of range");
    // With a pool present an unknown txid gives -5; without one, as in GenerateBlockRefusals, the
    // same kind of argument gives -33.
    ExpectError(ErrorOf("generateblock", "[" + Quoted(Address()) + ", [" + Quoted(txid) + "]]"), -5,
                "Transaction " + txid + " not in mempool.");
    node.mempool.reset();
    ExpectError(ErrorOf("prioritisetransaction", "[" + Quoted(txid) + ", 0, 1]"), -33,
                "Mempool disabled or instance not found");
}

TEST_F(RpcMiningNoSegwit, BlockTemplateBeforeSegwitCountsLegacyLimits)
{
    bilingual_str error;
    // RpcMiningNoSegwit brings no pool, so this test adds one before asking for a template.
    node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    Call("generatetodescriptor", "[1, \"raw(51)\"]");
    const UniValue gbt{Call("getblocktemplate", R"([{"rules":["segwit"]}])")};
    // Before segwit the limits are a quarter of the weight-based ones: 80,000 / 4 = 20,000
    // signature operations and 4,000,000 / 4 = 1,000,000 bytes. The weight limit is left out
    // altogether.
    EXPECT_EQ(gbt.at_key("sigoplimit").AsInteger<int64_t>(), 20'000);
    EXPECT_EQ(gbt.at_key("sizelimit").AsInteger<int64_t>(), 1'000'000);
    EXPECT_TRUE(gbt.at_key("weightlimit").is_null());
    // The caller names segwit in its request, yet the template must not list it while it is
    // inactive.
    for (const UniValue& rule : gbt.at_key("rules").element_values()) EXPECT_NE(rule.get_str(), "!segwit");
}
