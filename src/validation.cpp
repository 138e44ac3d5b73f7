#include <validation.h>

#include <chain.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <deploymentstatus.h>
#include <hash.h>
#include <logging/logging.h>
#include <pow.h>
#include <primitives/block.h>
#include <tinyformat/tinyformat.h>
#include <util/time.h>

#include <algorithm>
#include <array>

RecursiveMutex cs_main;

namespace {

constexpr int64_t MAX_BLOCK_SIGOPS_COST = 80'000;
//! A transaction of this size without witness could be an inner merkle node.
constexpr size_t MUTATION_TX_SIZE = 64;
//! Return, push of 36 bytes, then the commitment header.
constexpr std::array<uint8_t, 6> WITNESS_COMMITMENT_PREFIX{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
constexpr size_t MINIMUM_WITNESS_COMMITMENT = 38;
//! How far a header's time may lie ahead of the node's clock.
constexpr std::chrono::seconds MAX_FUTURE_BLOCK_TIME{2 * 60 * 60};
//! How far before its predecessor a retarget block's time may lie under the timewarp rule.
constexpr int64_t MAX_TIMEWARP = 600;

struct ExceptionBlock {
    int height;
    uint256 hash;
};

const std::array<ExceptionBlock, 2> DUPLICATE_COINBASE_EXCEPTIONS{{
    {91842, uint256{"00000000000a4d0a398161ffc163c503763b1f4360639393e0e4c8e300e0caec"}},
    {91880, uint256{"00000000000743f190a18c5577a3c2d2a1f610ae9601ac046a38084ccb7cd721"}},
}};
const std::array<ExceptionBlock, 2> OVERWRITTEN_COINBASE_BLOCKS{{
    {91722, uint256{"00000000000271a2dc26e7667f8419f2e15416dc6955e5a6c6cdf3f2574dd08e"}},
    {91812, uint256{"00000000000af0aed4792b1acee3d966af36cf5def14935db8de83d6f9306f2f"}},
}};

bool InTable(const std::array<ExceptionBlock, 2>& table, const uint256& hash, int height)
{
    return std::any_of(table.begin(), table.end(),
                       [&](const ExceptionBlock& e) { return e.height == height && e.hash == hash; });
}

size_t StrippedSize(const CBlock& block) { return GetBlockSerializedSize(TX_NO_WITNESS, block); }

} // namespace

CAmount BlockSubsidyAtHeight(int height, const Consensus::Params& params)
{
    if (height == 1 && params.block1Subsidy > 0) return params.block1Subsidy;
    const int halvings = height / params.halvingInterval;
    if (halvings >= 64) return 0;
    return (50 * COIN) >> halvings;
}

bool IsDuplicateCoinbaseExceptionBlock(const CBlockIndex& block_index)
{
    return InTable(DUPLICATE_COINBASE_EXCEPTIONS, block_index.GetBlockHash(), block_index.nHeight);
}

bool IsOverwrittenCoinbaseBlock(const uint256& block_hash, int height)
{
    return InTable(OVERWRITTEN_COINBASE_BLOCKS, block_hash, height);
}

std::optional<PinnedHashViolation> CheckPinnedBlockHash(const Consensus::Params& params, int height,
                                                        const uint256& block_hash)
{
    const auto it = params.pinnedBlockHashes.find(height);
    if (it == params.pinnedBlockHashes.end() || it->second == block_hash) return std::nullopt;
    return PinnedHashViolation{"bad-pinned-block-hash", strprintf("block at height %d does not match pinned hash %s",
                                                                  height, it->second.ToHexString())};
}

bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                      bool check_pow)
{
    if (check_pow && !CheckHeaderProofOfWork(header, params)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "high-hash", "proof of work failed");
    }
    return true;
}

bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                                const CBlockIndex* pindexPrev, bool check_pow)
{
    assert(pindexPrev != nullptr);
    const int height = pindexPrev->nHeight + 1;
    // The candidate itself goes in: its time enters the rules that read it.
    if (header.nBits != NextWorkRequired(pindexPrev, &header, params)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "bad-diffbits", "incorrect proof of work");
    }
    if (check_pow && !CheckHeaderProofOfWorkAtHeight(header, height, params)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "high-hash", "proof of work failed");
    }
    if (const auto violation = CheckPinnedBlockHash(params, height, header.GetHash())) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, violation->reason, violation->debug);
    }
    if (header.GetBlockTime() <= pindexPrev->MedianTimePast()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "time-too-old", "block's timestamp is too early");
    }
    if (params.enforceBip94 && height % params.DifficultyAdjustmentInterval() == 0 &&
        header.GetBlockTime() < pindexPrev->GetBlockTime() - MAX_TIMEWARP) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "time-timewarp-attack",
                                 "block's timestamp is too early on diff adjustment block");
    }
    const NodeClock::duration header_time{std::chrono::seconds{header.GetBlockTime()}};
    if (header_time > (NodeClock::now() + MAX_FUTURE_BLOCK_TIME).time_since_epoch()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_TIME_TOO_NEW, "time-too-new",
                                 "block timestamp too far in the future");
    }
    if ((header.nVersion < 2 && BuriedDeploymentActiveAfter(pindexPrev, params, Consensus::DEPLOYMENT_HEIGHTINCB)) ||
        (header.nVersion < 3 && BuriedDeploymentActiveAfter(pindexPrev, params, Consensus::DEPLOYMENT_DERSIG)) ||
        (header.nVersion < 4 && BuriedDeploymentActiveAfter(pindexPrev, params, Consensus::DEPLOYMENT_CLTV))) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, strprintf("bad-version(0x%08x)", header.nVersion),
                                 strprintf("rejected nVersion=0x%08x block", header.nVersion));
    }
    return true;
}

bool HeadersPassProofOfWork(const std::vector<CBlockHeader>& headers, const Consensus::Params& params)
{
    return std::all_of(headers.begin(), headers.end(),
                       [&](const CBlockHeader& header) { return CheckHeaderProofOfWork(header, params); });
}

bool HeadersTargetsInRange(const std::vector<CBlockHeader>& headers, const Consensus::Params& params)
{
    return std::all_of(headers.begin(), headers.end(), [&](const CBlockHeader& header) {
        return DeriveTarget(header.nBits, params.powLimit).has_value();
    });
}

bool VerifyBlockMerkleRoot(const CBlock& block, BlockValidationState& state)
{
    if (block.m_checked_merkle_root) return true;
    bool mutated = false;
    const uint256 root = ComputeBlockMerkleRoot(block, &mutated);
    if (block.hashMerkleRoot != root) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    }
    // An equal adjacent pair lets a shorter transaction list hash to the same root.
    if (mutated) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-txns-duplicate", "duplicate transaction");
    }
    block.m_checked_merkle_root = true;
    return true;
}

bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow,
                bool check_merkle_root)
{
    if (block.fChecked) return true;
    if (!CheckBlockHeader(block, state, params, check_pow)) return false;
    if (check_merkle_root && !VerifyBlockMerkleRoot(block, state)) return false;

    // The count test comes first so that a huge list is refused before it is sized.
    if (block.vtx.empty() || block.vtx.size() * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT ||
        StrippedSize(block) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");
    }
    if (!block.vtx[0]->IsCoinBase()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-missing", "first tx is not coinbase");
    }
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (block.vtx[i]->IsCoinBase()) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-multiple", "more than one coinbase");
        }
    }
    for (const auto& tx : block.vtx) {
        TxValidationState tx_state;
        if (!CheckTransactionSanity(*tx, tx_state)) {
            assert(tx_state.GetResult() == TxValidationResult::TX_CONSENSUS);
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                                     strprintf("Transaction check failed (tx hash %s) %s", tx->GetHash().ToHexString(),
                                               tx_state.GetDebugMessage()));
        }
    }
    uint32_t sigops = 0;
    for (const auto& tx : block.vtx) sigops += LegacySigOpCount(*tx);
    if (int64_t{sigops} * int64_t{WITNESS_SCALE_FACTOR} > MAX_BLOCK_SIGOPS_COST) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "out-of-bounds SigOpCount");
    }
    if (check_pow && check_merkle_root) block.fChecked = true;
    return true;
}

int32_t WitnessCommitmentIndex(const CBlock& block)
{
    if (block.vtx.empty()) return -1;
    int32_t index = -1;
    const auto& outs = block.vtx[0]->vout;
    for (size_t o = 0; o < outs.size(); ++o) {
        const CScript& script = outs[o].scriptPubKey;
        if (script.size() >= MINIMUM_WITNESS_COMMITMENT &&
            std::equal(WITNESS_COMMITMENT_PREFIX.begin(), WITNESS_COMMITMENT_PREFIX.end(), script.begin())) {
            index = static_cast<int32_t>(o);
        }
    }
    return index;
}

namespace {

uint256 WitnessCommitmentOf(const uint256& witness_root, std::span<const uint8_t> reserved)
{
    HashWriter writer;
    writer << witness_root;
    writer.write(std::as_bytes(reserved));
    return writer.GetHash();
}

} // namespace

bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state)
{
    if (expect_witness_commitment) {
        if (block.m_checked_witness_commitment) return true;
        const int32_t idx = WitnessCommitmentIndex(block);
        if (idx != -1) {
            assert(!block.vtx.empty() && !block.vtx[0]->vin.empty());
            const auto& stack = block.vtx[0]->vin[0].scriptWitness.stack;
            if (stack.size() != 1 || stack[0].size() != 32) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-nonce-size",
                                         strprintf("%s : invalid witness reserved value size", "CheckWitnessMalleation"));
            }
            const uint256 commitment = WitnessCommitmentOf(ComputeWitnessMerkleRoot(block), stack[0]);
            const CScript& script = block.vtx[0]->vout[idx].scriptPubKey;
            if (!std::equal(commitment.begin(), commitment.end(), script.begin() + WITNESS_COMMITMENT_PREFIX.size())) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-merkle-match",
                                         strprintf("%s : witness merkle commitment mismatch", "CheckWitnessMalleation"));
            }
            block.m_checked_witness_commitment = true;
            return true;
        }
    }
    for (const auto& tx : block.vtx) {
        if (tx->HasWitnessData()) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "unexpected-witness",
                                     strprintf("%s : unexpected witness data found", "CheckWitnessMalleation"));
        }
    }
    return true;
}

bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params,
                          const CBlockIndex* pindexPrev)
{
    const int height = pindexPrev ? pindexPrev->nHeight + 1 : 0;

    int64_t lock_time_cutoff = block.GetBlockTime();
    if (BuriedDeploymentActiveAfter(pindexPrev, params, Consensus::DEPLOYMENT_CSV)) {
        assert(pindexPrev != nullptr);
        lock_time_cutoff = pindexPrev->MedianTimePast();
    }
    for (const auto& tx : block.vtx) {
        if (!IsFinalTransaction(*tx, height, lock_time_cutoff)) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal", "non-final transaction");
        }
    }

    if (height >= params.DeploymentHeight(Consensus::DEPLOYMENT_HEIGHTINCB)) {
        CScript expect;
        expect.AppendInteger(height);
        const CScript& sig = block.vtx[0]->vin[0].scriptSig;
        if (sig.size() < expect.size() || !std::equal(expect.begin(), expect.end(), sig.begin())) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-height",
                                     "block height mismatch in coinbase");
        }
    }

    if (!CheckWitnessMalleation(block, height >= params.DeploymentHeight(Consensus::DEPLOYMENT_SEGWIT), state)) {
        return false;
    }

    const size_t weight = StrippedSize(block) * (WITNESS_SCALE_FACTOR - 1) + GetBlockSerializedSize(TX_WITH_WITNESS, block);
    if (weight > MAX_BLOCK_WEIGHT) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight",
                                 strprintf("%s : weight limit failed", "ContextualCheckBlock"));
    }
    return true;
}

bool IsBlockMutated(const CBlock& block, bool check_witness_root)
{
    BlockValidationState state;
    if (!VerifyBlockMerkleRoot(block, state)) {
        LogDebug(QDLog::VALIDATION, "Block mutated: %s\n", state.Describe());
        return true;
    }
    if (block.vtx.empty() || !block.vtx[0]->IsCoinBase()) {
        // Without a coinbase a 64-byte transaction could stand for an inner merkle node.
        return std::any_of(block.vtx.begin(), block.vtx.end(), [](const CTransactionRef& tx) {
            return GetSerializeSize(TX_NO_WITNESS(*tx)) == MUTATION_TX_SIZE;
        });
    }
    if (!CheckWitnessMalleation(block, check_witness_root, state)) {
        LogDebug(QDLog::VALIDATION, "Block mutated: %s\n", state.Describe());
        return true;
    }
    return false;
}

script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const Consensus::Params& params)
{
    assert(block_index.phashBlock);
    script_verify_flags flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT;
    const auto it = params.scriptFlagExceptions.find(block_index.GetBlockHash());
    if (it != params.scriptFlagExceptions.end()) flags = it->second;
    if (BuriedDeploymentActiveAt(block_index, params, Consensus::DEPLOYMENT_DERSIG)) flags |= SCRIPT_VERIFY_DERSIG;
    if (BuriedDeploymentActiveAt(block_index, params, Consensus::DEPLOYMENT_CLTV)) flags |= SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY;
    if (BuriedDeploymentActiveAt(block_index, params, Consensus::DEPLOYMENT_CSV)) flags |= SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;
    if (BuriedDeploymentActiveAt(block_index, params, Consensus::DEPLOYMENT_SEGWIT)) flags |= SCRIPT_VERIFY_NULLDUMMY;
    return flags;
}

void BuildCoinbaseWitnessCommitment(CBlock& block, const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    if (WitnessCommitmentIndex(block) == -1) {
        const std::array<uint8_t, 32> zero{};
        const uint256 commitment = WitnessCommitmentOf(ComputeWitnessMerkleRoot(block), zero);
        CTxOut out;
        out.nValue = 0;
        out.scriptPubKey.insert(out.scriptPubKey.end(), WITNESS_COMMITMENT_PREFIX.begin(), WITNESS_COMMITMENT_PREFIX.end());
        out.scriptPubKey.insert(out.scriptPubKey.end(), commitment.begin(), commitment.end());
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout.push_back(out);
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    }
    FillCoinbaseWitnessNonce(block, pindexPrev, params);
}

void FillCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    if (WitnessCommitmentIndex(block) == -1 || !BuriedDeploymentActiveAfter(pindexPrev, params, Consensus::DEPLOYMENT_SEGWIT) ||
        block.vtx[0]->HasWitnessData()) {
        return;
    }
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vin[0].scriptWitness.stack.assign(1, std::vector<uint8_t>(32, 0));
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
}
