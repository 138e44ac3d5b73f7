/*
 * Builds small regtest blocks, breaks one rule at a time and checks that validation refuses them
 * with the matching reason and result. GoodBlock makes a solved block at height 10 that fits on
 * the index entry in Chain2; a mutation then edits it and usually calls Resolve, so that root and
 * proof of work hold again and the rule under test is the one that fails. The refusal table runs
 * CheckBlock first and ContextualCheckBlock after a pass. Further tests cover memo flags, signet
 * solutions, witness commitments, the weight limit, script flags, random input and the subsidy.
 */
#include <validation.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <pow.h>
#include <random/random.h>
#include <streams.h>
#include <test/util/mining.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

/** Regtest rules with every buried deployment active from height 0. */
Consensus::Params TestParams()
{
    // The parameters are copied by value, so a test can change heights or signet fields without
    // touching another test's set.
    Consensus::Params p = CChainParams::ForRegtest({})->GetConsensus();
    p.bip34ActivationHeight = 0;
    p.cltvActivationHeight = 0;
    p.dersigActivationHeight = 0;
    p.csvActivationHeight = 0;
    p.segwitActivationHeight = 0;
    return p;
}

// The tag becomes the hash of the spent transaction, so different tags give different inputs and
// therefore different transaction ids within one block.
CTransactionRef Spend(uint8_t tag, size_t n_out = 1, bool witness = false)
{
    CMutableTransaction tx;
    tx.version = 2;
    const Txid prev = Txid::FromUint256(uint256{tag});
    tx.vin.emplace_back(COutPoint(prev, 0), CScript() << OP_TRUE);
    if (witness) tx.vin[0].scriptWitness.stack.push_back({0x01});
    for (size_t i = 0; i < n_out; ++i) tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(tx));
}

// Each OP_NOP is one byte, so the script is exactly len bytes long and a test can tune sizes byte
// by byte.
CScript NopScript(size_t len)
{
    const std::vector<uint8_t> bytes(len, OP_NOP);
    return CScript(bytes.begin(), bytes.end());
}

// The parent index entry for contextual checks. phashBlock points at the member hash0, so a copied
// Chain2 would still point into the object it came from; the tests keep it as a local and pass its
// address. Height 9 makes the checked block height 10, and hash0 equals the previous hash
// GoodBlock uses.
struct Chain2 {
    uint256 hash0{uint256::ONE};
    CBlockIndex prev;
    Chain2()
    {
        prev.phashBlock = &hash0;
        prev.nHeight = 9;
        prev.nTimestamp = 1'700'000'000;
    }
};

/** A valid, solved block at height 10 with the given extra transactions. */
CBlock GoodBlock(const Consensus::Params& params, std::vector<CTransactionRef> extra = {}, bool witness = true)
{
    // The coinbase is made for height 10, one above the parent in Chain2; another height would
    // break the coinbase height rule.
    std::vector<CTransactionRef> txs{MakeTransactionRef(test::MakeCoinbase(10, 50 * COIN))};
    for (auto& tx : extra) txs.push_back(tx);
    CBlock block = test::MakeBlock(uint256::ONE, 1'700'000'100, std::move(txs), witness);
    // Solving comes last because the proof of work hash covers the whole header, the merkle root
    // included.
    test::SolveHeader(block, params);
    return block;
}

/** Recomputes root and proof of work after a change; the memo flags belong to the old contents. */
void Resolve(CBlock& block, const Consensus::Params& params)
{
    block.fChecked = block.m_checked_merkle_root = block.m_checked_witness_commitment = false;
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    // The root has to be set before the nonce search, since a later change to it would change the
    // header hash and undo the work.
    block.nNonce = 0;
    test::SolveHeader(block, params);
}

// One way to break a good block, with the refusal it must cause. When contextual is set,
// CheckBlock is expected to pass and ContextualCheckBlock to refuse.
struct Case {
    std::string name;
    std::function<void(CBlock&, const Consensus::Params&)> mutate;
    bool contextual; // the rule is a contextual one
    BlockValidationResult result;
    std::string reason;
};

} // namespace

TEST(BlockChecks, RefusedBlocksCarryTheRuleReason)
{
    const auto params = TestParams();
    using R = BlockValidationResult;
    const std::vector<Case> cases{
        {"bad merkle root", [](CBlock& b, const auto& p) { b.hashMerkleRoot = uint256::ONE; test::SolveHeader(b, p); },
         false, R::BLOCK_MUTATED, "bad-txnmrklroot"},
        {"duplicated last transaction",
         [](CBlock& b, const auto& p) {
             // The block has 3 transactions. The merkle tree pairs the last hash of an odd level
             // with itself, so 4 leaves with the third repeated give the same root, and the root
             // alone can't tell the two blocks apart.
             b.vtx.push_back(b.vtx.back());
             b.nNonce = 0;
             test::SolveHeader(b, p); // the root stays the same
         },
         false, R::BLOCK_MUTATED, "bad-txns-duplicate"},
        {"high hash", [](CBlock& b, const auto& p) { while (CheckHeaderProofOfWork(b, p)) ++b.nNonce; }, false,
         R::BLOCK_BAD_HEADER, "high-hash"},
        {"no coinbase first",
         [](CBlock& b, const auto& p) {
             std::swap(b.vtx[0], b.vtx[1]);
             Resolve(b, p);
         },
         false, R::BLOCK_CONSENSUS, "bad-cb-missing"},
        {"second coinbase",
         [](CBlock& b, const auto& p) {
             b.vtx.push_back(MakeTransactionRef(test::MakeCoinbase(11, 1)));
             Resolve(b, p);
         },
         false, R::BLOCK_CONSENSUS, "bad-cb-multiple"},
        {"transaction check",
         [](CBlock& b, const auto& p) {
             // Block transactions are shared and constant, so an edit goes through a mutable copy,
             // and a new reference replaces the old one. Resolve must follow because the
             // transaction id, and with it the root, has changed.
             CMutableTransaction tx{*b.vtx[1]};
             tx.vout[0].nValue = -1;
             b.vtx[1] = MakeTransactionRef(std::move(tx));
             Resolve(b, p);
         },
         false, R::BLOCK_CONSENSUS, "bad-txns-vout-negative"},
        {"too many sigops",
         [](CBlock& b, const auto& p) {
             CMutableTransaction tx{*b.vtx[1]};
             tx.vout[0].scriptPubKey = CScript();
             // Each OP_CHECKSIG counts as one legacy signature operation with a weight of 4, so
             // 20001 of them cost 80004, just over the limit of 80000.
             for (int i = 0; i < 20001; ++i) tx.vout[0].scriptPubKey << OP_CHECKSIG;
             b.vtx[1] = MakeTransactionRef(std::move(tx));
             Resolve(b, p);
         },
         false, R::BLOCK_CONSENSUS, "bad-blk-sigops"},
        {"wrong height in coinbase",
         [](CBlock& b, const auto& p) {
             CMutableTransaction cb{*b.vtx[0]};
             // The block's height is 10, so a script that starts with 11 is wrong. 11 is encoded
             // as the single opcode OP_11, and a coinbase script needs at least 2 bytes; the extra
             // push keeps the length rule from refusing the block first.
             cb.vin[0].scriptSig = CScript() << 11 << std::vector<uint8_t>{1, 2};
             b.vtx[0] = MakeTransactionRef(std::move(cb));
             Resolve(b, p);
         },
         true, R::BLOCK_CONSENSUS, "bad-cb-height"},
        {"witness nonce size",
         [](CBlock& b, const auto& p) {
             CMutableTransaction cb{*b.vtx[0]};
             // The nonce must be 32 bytes. Witness data isn't part of the transaction id, so the
             // merkle root and block hash don't cover this change, which is why the result is a
             // mutated block and not a consensus failure.
             cb.vin[0].scriptWitness.stack[0].resize(31);
             b.vtx[0] = MakeTransactionRef(std::move(cb));
             Resolve(b, p);
         },
         true, R::BLOCK_MUTATED, "bad-witness-nonce-size"},
        {"non-final transaction",
         [](CBlock& b, const auto& p) {
             CMutableTransaction tx{*b.vtx[1]};
             // A lock time this small is a height. The transaction would be final if 11 were below
             // the block height 10, or if each sequence number were the maximum; sequence 0 rules
             // out the second way, so the lock counts.
             tx.nLockTime = 11;
             tx.vin[0].nSequence = 0;
             b.vtx[1] = MakeTransactionRef(std::move(tx));
             b.vtx.resize(2);
             // The block is rebuilt with two transactions and a fresh coinbase, which drops the
             // commitment made for the old set. A new commitment changes the coinbase, so Resolve
             // has to come after it.
             CBlock rebuilt = test::MakeBlock(b.hashPrevBlock, b.nTime, {b.vtx[0], b.vtx[1]}, false);
             rebuilt.vtx[0] = MakeTransactionRef(test::MakeCoinbase(10, 50 * COIN));
             b = rebuilt;
             BuildCoinbaseWitnessCommitment(b, nullptr, p);
             Resolve(b, p);
         },
         true, R::BLOCK_CONSENSUS, "bad-txns-nonfinal"},
    };
    for (const auto& c : cases) {
        CBlock block = GoodBlock(params, {Spend(1), Spend(2)});
        c.mutate(block, params);
        Chain2 chain;
        BlockValidationState state;
        bool ok = CheckBlock(block, state, params);
        // The contextual check runs only after CheckBlock has passed, so the state holds the first
        // refusal. A case not marked contextual that passes CheckBlock leaves ok true and fails
        // the next expectation.
        if (ok && c.contextual) ok = ContextualCheckBlock(block, state, params, &chain.prev);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name << ": " << state.Describe();
        EXPECT_EQ(state.GetResult(), c.result) << c.name;
    }
}

TEST(BlockChecks, GoodBlockPassesAndIsMemoised)
{
    const auto params = TestParams();
    CBlock block = GoodBlock(params, {Spend(1, 2, true)});
    Chain2 chain;
    BlockValidationState state;
    // One state serves all the calls of this test because they all succeed and so leave no refusal
    // behind.
    EXPECT_TRUE(CheckBlock(block, state, params)) << state.Describe();
    EXPECT_TRUE(block.fChecked);
    EXPECT_TRUE(ContextualCheckBlock(block, state, params, &chain.prev)) << state.Describe();
    EXPECT_FALSE(IsBlockMutated(block, true));
    // Without the merkle check the memo flag stays clear.
    CBlock copy = GoodBlock(params);
    EXPECT_TRUE(CheckBlock(copy, state, params, true, false));
    EXPECT_FALSE(copy.fChecked);
}

TEST(BlockChecks, SignetBlocksNeedTheirSolutionWhenWorkIsChecked)
{
    struct SignetCase {
        opcodetype challenge;
        bool check_pow;
        bool ok;
    };
    // OP_TRUE is satisfied without a solution, while OP_FALSE can't be satisfied at all. The third
    // case shows that the solution isn't looked at when the work check is off.
    for (const SignetCase& c : {SignetCase{OP_TRUE, true, true}, SignetCase{OP_FALSE, true, false},
                                SignetCase{OP_FALSE, false, true}}) {
        auto params = TestParams();
        params.signetRules = true;
        params.signet_challenge = {static_cast<uint8_t>(c.challenge)};
        CBlock block = GoodBlock(params, {Spend(1)});
        BlockValidationState state;
        EXPECT_EQ(CheckBlock(block, state, params, c.check_pow), c.ok) << c.challenge << " " << c.check_pow;
        if (c.ok) continue;
        EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
        EXPECT_EQ(state.GetRejectReason(), "bad-signet-blksig");
        EXPECT_EQ(state.GetDebugMessage(), "signet block signature validation failure");
        // A refused block must not be remembered as checked, or a later call could take it for a
        // good one.
        EXPECT_FALSE(block.fChecked);
    }
}

TEST(BlockChecks, CoinbaseHeightPushMustLeadTheScript)
{
    const auto params = TestParams();
    Chain2 chain;
    auto with_sig = [&](CScript sig) {
        CBlock b = GoodBlock(params, {}, false);
        CMutableTransaction cb{*b.vtx[0]};
        cb.vin[0].scriptSig = sig;
        b.vtx[0] = MakeTransactionRef(std::move(cb));
        Resolve(b, params);
        BlockValidationState state;
        // CheckBlock is left out and the return value ignored: the reject reason tells the
        // outcome, and an empty one means the block passed.
        ContextualCheckBlock(b, state, params, &chain.prev);
        return state.GetRejectReason();
    };
    // Height 10 is encoded as the one-byte opcode OP_10. Whatever follows it is free, as the extra
    // push shows.
    EXPECT_EQ(with_sig(CScript() << 10 << std::vector<uint8_t>{7, 7, 7}), "");
    // The same number in a longer push is a different script.
    EXPECT_EQ(with_sig(CScript() << std::vector<uint8_t>{10, 0}), "bad-cb-height");
    EXPECT_EQ(with_sig(CScript() << 9 << std::vector<uint8_t>{7, 7}), "bad-cb-height");
}

TEST(BlockChecks, WitnessDataWithoutCommitmentIsUnexpected)
{
    auto params = TestParams();
    // The last argument leaves out the commitment, so the spend's witness item has nothing in the
    // block that vouches for it.
    CBlock block = GoodBlock(params, {Spend(1, 1, true)}, false);
    BlockValidationState state;
    EXPECT_FALSE(CheckWitnessMalleation(block, true, state));
    EXPECT_EQ(state.GetRejectReason(), "unexpected-witness");
    EXPECT_TRUE(IsBlockMutated(block, true));
}

TEST(BlockChecks, LastCommitmentShapedOutputIsTheCommitment)
{
    const auto params = TestParams();
    CBlock block = GoodBlock(params, {Spend(1, 1, true)});
    const int32_t idx = WitnessCommitmentIndex(block);
    ASSERT_GE(idx, 0);
    // A commitment-shaped output after the real one takes its place and breaks the match.
    CMutableTransaction cb{*block.vtx[0]};
    CTxOut decoy = cb.vout[idx];
    // A commitment script has 6 leading bytes, numbered 0 to 5, and then the 32-byte hash. Byte 10
    // lies in the hash, so the decoy keeps the shape but holds another value.
    decoy.scriptPubKey[10] ^= 1;
    cb.vout.push_back(decoy);
    block.vtx[0] = MakeTransactionRef(std::move(cb));
    EXPECT_EQ(WitnessCommitmentIndex(block), idx + 1);
    BlockValidationState state;
    // The witness merkle root counts the coinbase as zero, so adding an output to it doesn't move
    // that root; the mismatch comes from the decoy alone.
    EXPECT_FALSE(CheckWitnessMalleation(block, true, state));
    EXPECT_EQ(state.GetRejectReason(), "bad-witness-merkle-match");
    EXPECT_EQ(WitnessCommitmentIndex(CBlock{}), -1);
}

TEST(BlockChecks, WeightLimitIsInclusive)
{
    const auto params = TestParams();
    Chain2 chain;
    // Grow one output script until the block weighs exactly the limit, then one byte more.
    CBlock block = GoodBlock(params, {Spend(1)}, false);
    CMutableTransaction tx{*block.vtx[1]};
    auto weight = [](const CBlock& b) {
        // Weight is three times the size without witness data plus the full size. With no witness
        // both sizes are equal, which gives 4 per byte and a total divisible by 4.
        return GetBlockSerializedSize(TX_NO_WITNESS, b) * 3 + GetBlockSerializedSize(TX_WITH_WITNESS, b);
    };
    auto set_len = [&](size_t len) {
        tx.vout[0].scriptPubKey = NopScript(len);
        // tx is copied and not moved, because set_len is called again with a new length.
        block.vtx[1] = MakeTransactionRef(tx);
    };
    // Without witness data every byte weighs 4.
    size_t len = 999'000;
    set_len(len);
    // The gap to the limit is turned into bytes: a gap of 3000 would add 750. The first length
    // must leave the block below the limit, as the subtraction is unsigned, and near enough that
    // the script's length prefix keeps its size.
    len += (MAX_BLOCK_WEIGHT - weight(block)) / 4;
    set_len(len);
    ASSERT_EQ(weight(block), MAX_BLOCK_WEIGHT);
    Resolve(block, params);
    BlockValidationState state;
    EXPECT_TRUE(CheckBlock(block, state, params)) << state.Describe();
    EXPECT_TRUE(ContextualCheckBlock(block, state, params, &chain.prev)) << state.Describe();
    // One more byte makes the weight 4 above the limit. Resolve renews root and work, so that size
    // is the sole reason to refuse.
    set_len(len + 1);
    Resolve(block, params);
    BlockValidationState bad;
    EXPECT_FALSE(CheckBlock(block, bad, params));
    EXPECT_EQ(bad.GetRejectReason(), "bad-blk-length");
}

TEST(BlockChecks, MutationOfBlocksWithoutCoinbase)
{
    EXPECT_FALSE(IsBlockMutated(CBlock{}, true));
    // A 64-byte transaction without a coinbase in front could be an inner merkle node.
    CMutableTransaction tx;
    // The sizes add up to 64: version 4, input count 1, input 41, output count 1, output 13 (value
    // 8, length 1, script 4) and lock time 4. Two 32-byte hashes side by side in a merkle tree
    // have the same length.
    tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), 0));
    tx.vout.emplace_back(1, NopScript(4));
    ASSERT_EQ(GetSerializeSize(TX_NO_WITNESS(CTransaction(tx))), 64U);
    CBlock block;
    block.vtx.push_back(MakeTransactionRef(tx));
    // The root is made to match, so a root mismatch can't be what marks the block as mutated.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    EXPECT_TRUE(IsBlockMutated(block, false));
}

TEST(BlockChecks, ScriptFlagsFollowDeploymentsAndExceptions)
{
    Consensus::Params params = TestParams();
    params.bip34ActivationHeight = params.cltvActivationHeight = params.dersigActivationHeight = 100;
    params.csvActivationHeight = params.segwitActivationHeight = 100;
    const uint256 hash{uint256::ONE};
    CBlockIndex e;
    e.phashBlock = &hash;
    e.nHeight = 99;
    // At 99 no deployment is active, yet the base flags are set. At 100 the other flags join, so
    // the activation height itself is included.
    EXPECT_EQ(GetBlockScriptFlags(e, params), 133121U);
    e.nHeight = 100;
    EXPECT_EQ(GetBlockScriptFlags(e, params), 133121U | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY |
                                                   SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_NULLDUMMY);
    // The exception is keyed by block hash and replaces the base flags. Height 99 is used again so
    // that no deployment adds anything to it.
    params.scriptFlagExceptions[hash] = SCRIPT_VERIFY_NONE;
    e.nHeight = 99;
    EXPECT_EQ(GetBlockScriptFlags(e, params), SCRIPT_VERIFY_NONE);
}

TEST(BlockChecks, RandomAndMutatedBlocksAreRefusedQuietly)
{
    const auto params = TestParams();
    Chain2 chain;
    // A deterministic generator gives the same 2000 inputs on each run, so a failure can be
    // repeated.
    FastRandomContext rng{/*deterministic=*/true};
    const CBlock good = GoodBlock(params, {Spend(1, 2, true), Spend(2)});
    DataStream ser;
    ser << TX_WITH_WITNESS(good);
    const std::vector<std::byte> bytes{ser.begin(), ser.end()};
    for (int i = 0; i < 2000; ++i) {
        std::vector<std::byte> m = bytes;
        // Every fourth input is random bytes, 0 to 399 long. The others are the good block with 1
        // to 4 bit flips, which get past decoding more often.
        if (i % 4 == 0) {
            m.resize(rng.UniformBelow(uint64_t{400}));
            rng.FillBytes(m);
        } else {
            for (int k = 0, n = 1 + static_cast<int>(rng.UniformBelow(uint64_t{4})); k < n; ++k) {
                m[rng.UniformBelow(uint64_t{m.size()})] ^= std::byte(1 << rng.UniformBelow(uint64_t{8}));
            }
        }
        CBlock block;
        try {
            SpanReader reader{m};
            reader >> TX_WITH_WITNESS(block);
        } catch (const std::ios_base::failure&) {
            // Bytes that don't decode are a fine outcome; any other exception would fail the test.
            continue;
        }
        BlockValidationState state;
        // Flips in the header can leave a valid block (regtest's target passes half of all
        // hashes); what matters is that the answer and the state agree.
        const bool ok = CheckBlock(block, state, params) && ContextualCheckBlock(block, state, params, &chain.prev);
        EXPECT_EQ(ok, state.IsValid());
        // The result doesn't matter here. The call has to cope with whatever block was decoded,
        // refused ones included.
        IsBlockMutated(block, true);
    }
}

TEST(BlockChecks, SubsidyHalvings)
{
    Consensus::Params p;
    p.halvingInterval = 150;
    p.block1Subsidy = 7 * COIN;
    // The special subsidy holds for height 1 alone, so height 0 still gets the full 50 coins.
    // Height 150 is 150 / 150 = 1 halving, which gives 25.
    EXPECT_EQ(BlockSubsidyAtHeight(0, p), 50 * COIN);
    EXPECT_EQ(BlockSubsidyAtHeight(1, p), 7 * COIN);
    EXPECT_EQ(BlockSubsidyAtHeight(150, p), 25 * COIN);
    // This is 64 halvings. Shifting a 64-bit amount by 64 is undefined in C++, so the expected 0
    // can't come from a plain shift.
    EXPECT_EQ(BlockSubsidyAtHeight(150 * 64, p), 0);
}
