/*
 * Builds small signet blocks, signs them and checks which ones CheckSignetBlockSolution accepts. A
 * solution travels in the coinbase's commitment output as a push of tag plus serialized input
 * script and witness. SignetSolutionTxs::Create cuts that payload out and derives a pair of
 * transactions, m_to_spend and m_to_sign, whose script check decides the result. The helpers
 * follow the same path backwards: sign the block with a bare tag, then append the tag with the
 * solution to a fresh copy.
 */
#include <signet.h>

#include <consensus/merkle.h>
#include <consensus/params.h>
#include <script/sighash.h>
#include <streams.h>
#include <test/util/log_to_stderr.h>
#include <test/util/test_signer.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

const test::TestSigner SIGNER{21};

// Pays to a bare public key, so a solution is a single signature push in the input script with an
// empty witness. SignedBlock must use the same SIGNER for this to verify.
CScript Challenge()
{
    const CPubKey key{SIGNER.PubKey()};
    return CScript() << Bytes(key.begin(), key.end()) << OP_CHECKSIG;
}

Consensus::Params SignetParams(const CScript& challenge)
{
    Consensus::Params params;
    params.signetRules = true;
    params.signet_challenge.assign(challenge.begin(), challenge.end());
    // A block with this hash passes without a solution, so the value must differ from the hash of
    // the blocks under test.
    params.hashGenesisBlock = uint256{0xee};
    return params;
}

CScript Commitment()
{
    Bytes data{0xaa, 0x21, 0xa9, 0xed};
    // Four header bytes grow to 36, leaving 32 bytes of filler. They are not computed from the
    // block's witnesses, and the signet check accepts them as they are.
    data.resize(36, 0x42);
    return CScript() << OP_RETURN << data;
}

/** A block of a coinbase with a witness commitment and one more transaction. */
CBlock UnsignedBlock()
{
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript() << 5 << OP_0);
    coinbase.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
    // The commitment has to stay at output 1, because AppendToCommitment edits that index.
    coinbase.vout.emplace_back(0, Commitment());
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{3}), 0});
    spend.vout.emplace_back(COIN, CScript() << OP_TRUE);
    CBlock block;
    block.nVersion = 0x20000000;
    block.hashPrevBlock = uint256{9};
    block.nTime = 1'700'000'000;
    block.vtx = {MakeTransactionRef(std::move(coinbase)), MakeTransactionRef(std::move(spend))};
    return block;
}

Bytes SolutionBytes(const CScript& script_sig, const std::vector<Bytes>& witness)
{
    Bytes out;
    ByteVectorWriter writer{out, 0};
    // Each part carries its own length prefix. For OP_TRUE and no witness the bytes are 01 51 00:
    // script length 1, the opcode, and zero witness items.
    writer << script_sig << witness;
    return out;
}

/** Appends a push of tag and payload to the coinbase's commitment output. */
void AppendToCommitment(CBlock& block, const Bytes& payload)
{
    // Shared transactions are immutable, so the coinbase is copied, edited and put back. That
    // changes its txid, which is why the merkle root is computed again at the end.
    CMutableTransaction coinbase{*block.vtx[0]};
    Bytes data(SIGNET_SOLUTION_TAG.begin(), SIGNET_SOLUTION_TAG.end());
    data.insert(data.end(), payload.begin(), payload.end());
    coinbase.vout[1].scriptPubKey << data;
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
}

/** Signs the block's signet commitment with SIGNER and stores the solution. */
CBlock SignedBlock(CBlock block)
{
    // What is signed is the block with the solution cut out, leaving the tag.
    CBlock tagged{block};
    AppendToCommitment(tagged, {});
    // A signature cannot cover itself, so the hash is taken from the copy with the bare tag.
    // Cutting the solution out of the finished block leaves the same bare tag, and verification
    // therefore rebuilds the same m_to_sign. Appending the solution to the tagged copy instead
    // would leave two tagged pushes and a different hash.
    const auto txs{SignetSolutionTxs::Create(tagged, Challenge())};
    EXPECT_TRUE(txs.has_value());
    const uint256 sighash{ComputeSignatureHash(Challenge(), txs->m_to_sign, 0, SIGHASH_ALL, 0, SigVersion::BASE)};
    Bytes sig{SIGNER.SignDer(sighash)};
    sig.push_back(SIGHASH_ALL);
    AppendToCommitment(block, SolutionBytes(CScript() << sig, {}));
    return block;
}

} // namespace

TEST(SignetTest, AcceptsASignedBlockAndAnyNonce)
{
    const Consensus::Params params{SignetParams(Challenge())};
    CBlock block{SignedBlock(UnsignedBlock())};
    EXPECT_TRUE(CheckSignetBlockSolution(block, params));
    block.nNonce = 77; // the nonce is not signed, so mining does not need a new signature
    EXPECT_TRUE(CheckSignetBlockSolution(block, params));
}

TEST(SignetTest, ChangesToSignedPartsInvalidateTheSolution)
{
    const Consensus::Params params{SignetParams(Challenge())};
    const CBlock signed_block{SignedBlock(UnsignedBlock())};
    const std::vector<std::function<void(CBlock&)>> changes{
        [](CBlock& b) { b.nVersion += 1; },
        [](CBlock& b) { b.hashPrevBlock = uint256{8}; },
        [](CBlock& b) { b.nTime += 1; },
        [](CBlock& b) {
            // The header's hashMerkleRoot is left stale on purpose of the check: rejection has to
            // come from the transactions themselves, not from a changed header field.
            CMutableTransaction tx{*b.vtx[1]};
            tx.vout[0].nValue -= 1;
            b.vtx[1] = MakeTransactionRef(std::move(tx));
        },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        CBlock block{signed_block};
        changes[i](block);
        EXPECT_FALSE(CheckSignetBlockSolution(block, params)) << i;
    }
}

TEST(SignetTest, ParsesSolutionsStrictly)
{
    const Consensus::Params params{SignetParams(Challenge())};
    // No witness commitment at all.
    CBlock no_commitment{UnsignedBlock()};
    CMutableTransaction coinbase{*no_commitment.vtx[0]};
    coinbase.vout.pop_back();
    no_commitment.vtx[0] = MakeTransactionRef(std::move(coinbase));
    EXPECT_FALSE(SignetSolutionTxs::Create(no_commitment, Challenge()).has_value());

    // One byte too many after the solution.
    CBlock trailing{UnsignedBlock()};
    // This is a complete solution of three bytes, so the zero added next is the only reason for
    // rejection.
    Bytes extra{SolutionBytes(CScript() << OP_TRUE, {})};
    extra.push_back(0);
    AppendToCommitment(trailing, extra);
    EXPECT_FALSE(SignetSolutionTxs::Create(trailing, Challenge()).has_value());

    // A length running past the data.
    CBlock cut{UnsignedBlock()};
    // 0xfd announces a two-byte little-endian length, here 0xffff or 65535, while just one byte
    // follows. The read failure must surface as an empty result or false, not as an exception.
    AppendToCommitment(cut, Bytes{0xfd, 0xff, 0xff, 1});
    EXPECT_FALSE(SignetSolutionTxs::Create(cut, Challenge()).has_value());
    EXPECT_FALSE(CheckSignetBlockSolution(cut, params));

    EXPECT_FALSE(SignetSolutionTxs::Create(CBlock{}, Challenge()).has_value());
}

TEST(SignetTest, TagAloneCarriesNoSolution)
{
    // A challenge that needs no signature passes with empty input script and witness.
    const CScript anyone{CScript() << OP_TRUE};
    CBlock block{UnsignedBlock()};
    AppendToCommitment(block, {});
    const auto txs{SignetSolutionTxs::Create(block, anyone)};
    ASSERT_TRUE(txs.has_value());
    EXPECT_TRUE(txs->m_to_sign.vin[0].scriptSig.empty());
    EXPECT_TRUE(txs->m_to_sign.vin[0].scriptWitness.IsNull());
    EXPECT_TRUE(CheckSignetBlockSolution(block, SignetParams(anyone)));
    EXPECT_FALSE(CheckSignetBlockSolution(block, SignetParams(Challenge())));
}

TEST(SignetTest, OnlyTheFirstTaggedPushIsCut)
{
    CScript script{Commitment()};
    // Both pushes start with the tag. The first yields {1, 2} and shrinks to the bare tag in
    // place; the second keeps its payload of 3.
    script << Bytes{0xec, 0xc7, 0xda, 0xa2, 1, 2} << Bytes{0xec, 0xc7, 0xda, 0xa2, 3};
    Bytes solution;
    ASSERT_TRUE(ExtractSignetSolution(SIGNET_SOLUTION_TAG, script, solution));
    EXPECT_EQ(solution, (Bytes{1, 2}));
    const CScript expected{Commitment() << SIGNET_SOLUTION_TAG << Bytes{0xec, 0xc7, 0xda, 0xa2, 3}};
    EXPECT_EQ(script, expected);

    CScript none{Commitment()};
    // The solution still holds {1, 2} from the call above, so the emptiness check shows that a
    // failed search clears it.
    EXPECT_FALSE(ExtractSignetSolution(SIGNET_SOLUTION_TAG, none, solution));
    EXPECT_TRUE(solution.empty());
    EXPECT_EQ(none, Commitment());

    // The second push stays in the coinbase and so changes what is signed.
    CBlock one{UnsignedBlock()};
    AppendToCommitment(one, {9});
    CBlock two{one};
    AppendToCommitment(two, {9});
    EXPECT_NE(SignetSolutionTxs::Create(one, Challenge())->m_to_spend.GetHash(),
              SignetSolutionTxs::Create(two, Challenge())->m_to_spend.GetHash());
}

TEST(SignetTest, GenesisAlwaysPasses)
{
    Consensus::Params params{SignetParams(Challenge())};
    // The block carries no solution and fails first, so the later pass can only come from the
    // matching genesis hash.
    const CBlock block{UnsignedBlock()};
    EXPECT_FALSE(CheckSignetBlockSolution(block, params));
    params.hashGenesisBlock = block.GetHash();
    EXPECT_TRUE(CheckSignetBlockSolution(block, params));
}

TEST(SignetTest, LogsWhyASolutionFailed)
{
    const Consensus::Params params{SignetParams(Challenge())};
    CBlock cut{UnsignedBlock()};
    AppendToCommitment(cut, Bytes{0xfd, 0xff, 0xff, 1});
    // With no tagged push this block still parses, but its empty input script cannot satisfy the
    // challenge. It therefore reaches the second message, not the parse failure.
    const CBlock unsigned_block{UnsignedBlock()};
    // The statement runs in a child process, so the logging changes do not reach other tests, and
    // the pattern is matched against that child's stderr. The child must end itself with code 0.
    // One pattern covers both messages, so the two calls have to stay in this order.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            LoggerInstance().SwitchOnCategory("validation");
            (void)CheckSignetBlockSolution(cut, params);
            (void)CheckSignetBlockSolution(unsigned_block, params);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "CheckSignetBlockSolution: Errors in block \\(block solution parse failure\\)"
        ".*CheckSignetBlockSolution: Errors in block \\(block solution invalid\\)");
}
