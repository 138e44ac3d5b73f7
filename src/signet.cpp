/*
 * Checks that a block carries a valid solution to the chain's challenge script by recasting the
 * question as ordinary script verification. One virtual transaction has the challenge as its
 * output and commits to the block's data; a second spends that output with the signature data
 * found in the block's coinbase. The solution is cut out of the coinbase before the merkle root is
 * computed, so a signature never has to cover itself. CheckSignetBlockSolution builds the pair
 * through SignetSolutionTxs::Create and runs the script check on the spend.
 */
#include <signet.h>

#include <consensus/merkle.h>
#include <consensus/params.h>
#include <logging/logging.h>
#include <script/sigcheck.h>
#include <script/sighash.h>
#include <script/verify.h>
#include <script/verify_flags.h>
#include <serialize.h>
#include <streams.h>

#include <algorithm>
#include <exception>

namespace {

constexpr uint8_t WITNESS_COMMITMENT_HEADER[]{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
constexpr size_t MINIMUM_WITNESS_COMMITMENT{38};
constexpr script_verify_flags BLOCK_SCRIPT_VERIFY_FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG |
                                                        SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_WITNESS};

/** Index of the last witness commitment output, or -1. */
int CommitmentIndex(const CMutableTransaction& coinbase)
{
    int found{-1};
    for (size_t i = 0; i < coinbase.vout.size(); ++i) {
        const CScript& script{coinbase.vout[i].scriptPubKey};
        // The size test comes first because std::equal would otherwise read past the end of a
        // short script.
        if (script.size() >= MINIMUM_WITNESS_COMMITMENT &&
            std::equal(std::begin(WITNESS_COMMITMENT_HEADER), std::end(WITNESS_COMMITMENT_HEADER), script.begin())) {
            // There is no break, so a later match replaces an earlier one: with matches at outputs
            // 1 and 3, the result is 3.
            found = static_cast<int>(i);
        }
    }
    return found;
}

/** The 72 bytes a signet solution signs: version, previous hash, signet merkle root, time. */
std::vector<uint8_t> BlockData(const CBlock& block, const uint256& signet_root)
{
    std::vector<uint8_t> data;
    // 4 + 32 + 32 + 4 bytes.
    data.reserve(72);
    ByteVectorWriter writer{data, 0};
    writer << block.nVersion << block.hashPrevBlock << signet_root << block.nTime;
    return data;
}

} // namespace

// Rebuilds the script push by push and swaps it in only on success. When the script fails to
// parse, false is returned with script unchanged, though solution may already be filled.
bool ExtractSignetSolution(std::span<const uint8_t> tag, CScript& script, std::vector<uint8_t>& solution)
{
    solution.clear();
    CScript replacement;
    bool found{false};
    opcodetype opcode;
    std::vector<uint8_t> data;
    for (CScript::const_iterator pc = script.begin(); pc < script.end();) {
        if (!script.NextOp(pc, opcode, &data)) return false;
        if (opcode > OP_PUSHDATA4) {
            replacement << opcode;
            continue;
        }
        // Only the first match counts, and a push holding the bare tag is no solution. With a
        // 4-byte tag, a 10-byte push yields a 6-byte solution and leaves the tag in the script.
        if (!found && data.size() > tag.size() && std::equal(tag.begin(), tag.end(), data.begin())) {
            solution.assign(data.begin() + tag.size(), data.end());
            data.resize(tag.size());
            found = true;
        }
        replacement << data;
    }
    if (found) script = std::move(replacement);
    return found;
}

uint256 SignetMerkleRoot(const CMutableTransaction& modified_coinbase, const CBlock& block)
{
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    leaves.push_back(modified_coinbase.ComputeTxid().ToUint256());
    // Starts at 1 because the modified coinbase has already taken the first leaf.
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetHash().ToUint256());
    return MerkleRootOfLeaves(std::move(leaves));
}

std::optional<SignetSolutionTxs> SignetSolutionTxs::Create(const CBlock& block, const CScript& challenge)
{
    CMutableTransaction to_spend;
    to_spend.version = 0;
    to_spend.nLockTime = 0;
    to_spend.vin.emplace_back(COutPoint{}, CScript() << OP_0, 0);
    to_spend.vout.emplace_back(0, challenge);

    CMutableTransaction to_sign;
    to_sign.version = 0;
    to_sign.nLockTime = 0;
    to_sign.vin.emplace_back(COutPoint{}, CScript{}, 0);
    to_sign.vout.emplace_back(0, CScript() << OP_RETURN);

    if (block.vtx.empty()) return std::nullopt;
    CMutableTransaction modified_coinbase{*block.vtx[0]};
    const int commitment{CommitmentIndex(modified_coinbase)};
    if (commitment < 0) return std::nullopt;

    std::vector<uint8_t> solution;
    // Finding no solution is not an error: scriptSig and witness stay empty, which can still
    // satisfy a challenge that needs no signature.
    if (ExtractSignetSolution(SIGNET_SOLUTION_TAG, modified_coinbase.vout[commitment].scriptPubKey, solution)) {
        try {
            SpanReader reader{std::span<const uint8_t>{solution}};
            reader >> to_sign.vin[0].scriptSig >> to_sign.vin[0].scriptWitness.stack;
            // Leftover bytes are refused, so nothing can be appended to a solution.
            if (!reader.empty()) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    to_spend.vin[0].scriptSig << BlockData(block, SignetMerkleRoot(modified_coinbase, block));
    // Must follow the scriptSig push above: the txid covers that data, which ties the spend to
    // this block.
    to_sign.vin[0].prevout = COutPoint{to_spend.ComputeTxid(), 0};
    return SignetSolutionTxs{std::move(to_spend), std::move(to_sign)};
}

bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& params)
{
    if (block.GetHash() == params.hashGenesisBlock) return true;
    const CScript challenge{params.signet_challenge.begin(), params.signet_challenge.end()};
    const std::optional<SignetSolutionTxs> txs{SignetSolutionTxs::Create(block, challenge)};
    if (!txs) {
        LogDebug(QDLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution parse failure)\n");
        return false;
    }
    const CTxIn& input{txs->m_to_sign.vin[0]};
    PrecomputedTransactionData txdata;
    txdata.Prepare(txs->m_to_sign, std::vector<CTxOut>{txs->m_to_spend.vout[0]});
    const TransactionSignatureChecker checker{&txs->m_to_sign, 0, 0, &txdata, MissingDataBehavior::ABORT};
    if (!VerifyInputScript(input.scriptSig, txs->m_to_spend.vout[0].scriptPubKey, &input.scriptWitness,
                           BLOCK_SCRIPT_VERIFY_FLAGS, checker)) {
        LogDebug(QDLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution invalid)\n");
        return false;
    }
    return true;
}
