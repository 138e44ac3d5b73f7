/*
 * Checks headers and blocks against the consensus rules, fills in the witness commitment of new
 * blocks, and manages the chain states built on a shared block index. CheckBlock works from the
 * block and the chain parameters, while the contextual functions also need the predecessor; a
 * failed check puts the first broken rule into the state object. The manager owns the chain
 * states, and the first that has neither failed nor been given a target block is the current one.
 * CheckBlockTree samples its calls and walks the whole index to assert that entries, candidates
 * and unlinked blocks agree.
 */
#include <validation.h>

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/system.h>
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
#include <random/random.h>
#include <signet.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdlib>
#include <limits>

// Being recursive, it lets a caller that already holds it call functions that lock it themselves,
// such as GetActiveChainstate.
RecursiveMutex cs_main;

namespace {

constexpr int64_t MAX_BLOCK_SIGOPS_COST = 80'000;
//! A transaction of this size without witness could be an inner merkle node.
constexpr size_t MUTATION_TX_SIZE = 64;
//! Return, push of 36 bytes, then the commitment header.
constexpr std::array<uint8_t, 6> WITNESS_COMMITMENT_PREFIX{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
// The 6 prefix bytes plus a 32-byte hash. Longer scripts qualify too; the bytes after the hash are
// not looked at.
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

// Height and hash must both match, so a different block at a listed height gets no exception.
bool InTable(const std::array<ExceptionBlock, 2>& table, const uint256& hash, int height)
{
    return std::any_of(table.begin(), table.end(),
                       [&](const ExceptionBlock& e) { return e.height == height && e.hash == hash; });
}

size_t StrippedSize(const CBlock& block) { return GetBlockSerializedSize(TX_NO_WITNESS, block); }

} // namespace

SynchronizationState SynchronizationStateFor(bool in_ibd, bool files_indexed)
{
    if (!in_ibd) return SynchronizationState::POST_INIT;
    return files_indexed ? SynchronizationState::INIT_DOWNLOAD : SynchronizationState::INIT_REINDEX;
}

// Changes natural logarithms to base 2: work of 1024 gives about 10. Zero work gives minus
// infinity.
double Log2Work(const CBlockIndex& entry) { return std::log(entry.nChainWork.ToDouble()) / std::log(2.0); }

CAmount BlockSubsidyAtHeight(int height, const Consensus::Params& params)
{
    // A network can set its own reward for block 1; a zero setting leaves block 1 on the normal
    // schedule.
    if (height == 1 && params.block1Subsidy > 0) return params.block1Subsidy;
    const int halvings = height / params.halvingInterval;
    // Shifting a 64-bit value by 64 or more is undefined, hence the cut-off. Below it, no halving
    // gives 50 coins, one gives 25 and two give 12.5, with fractions of the smallest unit dropped.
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
    // A height without a pin accepts any hash.
    if (it == params.pinnedBlockHashes.end() || it->second == block_hash) return std::nullopt;
    return PinnedHashViolation{"bad-pinned-block-hash", strprintf("block at height %d does not match pinned hash %s",
                                                                  height, it->second.ToHexString())};
}

bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                      bool check_pow)
{
    // This tests the hash against the target the header itself claims. Whether that target is the
    // required one is decided in ContextualCheckBlockHeader, which knows the predecessor.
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
    const uint256 hash = header.GetHash();
    // nBits equals the required value by now, so passing here means the required work was done,
    // not just the work the header claims.
    if (check_pow && !CheckHeaderProofOfWorkAtHeight(header, hash, height, params)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "high-hash", "proof of work failed");
    }
    if (const auto violation = CheckPinnedBlockHash(params, height, hash)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, violation->reason, violation->debug);
    }
    // Equality is refused as well. The time may still be earlier than the direct predecessor's,
    // since only the median of recent blocks has to be exceeded.
    if (header.GetBlockTime() <= pindexPrev->MedianTimePast()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "time-too-old", "block's timestamp is too early");
    }
    // Applies to the first block of a difficulty period only. With a predecessor time of 1000000,
    // a time of 999400 passes and 999399 fails.
    if (params.enforceBip94 && height % params.DifficultyAdjustmentInterval() == 0 &&
        header.GetBlockTime() < pindexPrev->GetBlockTime() - MAX_TIMEWARP) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "time-timewarp-attack",
                                 "block's timestamp is too early on diff adjustment block");
    }
    // Header seconds are converted to NodeClock ticks so both sides compare in one unit, and a
    // mock time takes effect here too. Exactly two hours ahead still passes. The failure has its
    // own result value because it depends on the clock: the same header can pass later.
    const NodeClock::duration header_time{std::chrono::seconds{header.GetBlockTime()}};
    if (header_time > (NodeClock::now() + MAX_FUTURE_BLOCK_TIME).time_since_epoch()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_TIME_TOO_NEW, "time-too-new",
                                 "block timestamp too far in the future");
    }
    // Each of these deployments raises the lowest accepted version once it is active for the block
    // after pindexPrev. Version 2, for example, passes the first test at any height but fails the
    // second once DERSIG is active.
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
    // Neither the links between the headers nor the required difficulty is tested here, and an
    // empty list passes.
    return std::all_of(headers.begin(), headers.end(),
                       [&](const CBlockHeader& header) { return CheckHeaderProofOfWork(header, params); });
}

bool HeadersTargetsInRange(const std::vector<CBlockHeader>& headers, const Consensus::Params& params)
{
    return std::all_of(headers.begin(), headers.end(), [&](const CBlockHeader& header) {
        // Asks only whether nBits yields a target under powLimit; no header is hashed, which makes
        // this much cheaper than HeadersPassProofOfWork.
        return DeriveTarget(header.nBits, params.powLimit).has_value();
    });
}

bool VerifyBlockMerkleRoot(const CBlock& block, BlockValidationState& state)
{
    // Success is remembered on the block object. If its transactions or hashMerkleRoot change
    // while the flag is set, this would still return the old answer.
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
    // The flag is set only by a run with both optional checks on, so it can answer a caller with
    // any combination of them.
    if (block.fChecked) return true;
    if (!CheckBlockHeader(block, state, params, check_pow)) return false;
    if (params.signetRules && check_pow && !CheckSignetBlockSolution(block, params)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-signet-blksig",
                                 "signet block signature validation failure");
    }
    if (check_merkle_root && !VerifyBlockMerkleRoot(block, state)) return false;

    // The count test comes first so that a huge list is refused before it is sized.
    if (block.vtx.empty() || block.vtx.size() * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT ||
        StrippedSize(block) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");
    }
    // The length test above has refused an empty list, so vtx[0] exists.
    if (!block.vtx[0]->IsCoinBase()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-missing", "first tx is not coinbase");
    }
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (block.vtx[i]->IsCoinBase()) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-multiple", "more than one coinbase");
        }
    }
    for (const auto& tx : block.vtx) {
        // A fresh state per transaction keeps its reject reason apart from the block's; on failure
        // the reason is copied over and the transaction hash is added to the message.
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
    // Each legacy operation costs 4 units, so 20000 of them reach the limit of 80000 exactly and
    // pass, while 20001 fail. Only what the transactions themselves show is counted here; counting
    // operations in spent outputs would need the coins.
    if (int64_t{sigops} * int64_t{WITNESS_SCALE_FACTOR} > MAX_BLOCK_SIGOPS_COST) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "out-of-bounds SigOpCount");
    }
    // A run that skipped proof of work or the merkle root must not be remembered, or a later full
    // check would return early without doing them.
    if (check_pow && check_merkle_root) block.fChecked = true;
    return true;
}

int32_t WitnessCommitmentIndex(const CBlock& block)
{
    if (block.vtx.empty()) return -1;
    // The loop does not stop at a match: when several outputs of the coinbase qualify, the last
    // one counts. The value stays -1 when none does, and callers test for that.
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

// Used both to build and to check a commitment, so the two sides hash the same bytes in the same
// order: the root, then the reserved value.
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
        // Without a commitment output control falls through to the loop below, where a block is
        // still acceptable if it carries no witness data at all.
        if (idx != -1) {
            assert(!block.vtx.empty() && !block.vtx[0]->vin.empty());
            const auto& stack = block.vtx[0]->vin[0].scriptWitness.stack;
            // The coinbase input must carry the 32-byte reserved value as its only witness item,
            // because that value is part of the hashed commitment. The failure is reported as
            // BLOCK_MUTATED, not as a consensus failure: the block hash does not cover the
            // witness, so another copy with the same hash may be valid.
            if (stack.size() != 1 || stack[0].size() != 32) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-nonce-size",
                                         strprintf("%s : invalid witness reserved value size", "CheckWitnessMalleation"));
            }
            const uint256 commitment = WitnessCommitmentOf(ComputeWitnessMerkleRoot(block), stack[0]);
            const CScript& script = block.vtx[0]->vout[idx].scriptPubKey;
            // The script has at least 38 bytes, as WitnessCommitmentIndex picked it, so reading 32
            // bytes after the 6-byte prefix stays within it.
            if (!std::equal(commitment.begin(), commitment.end(), script.begin() + WITNESS_COMMITMENT_PREFIX.size())) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-merkle-match",
                                         strprintf("%s : witness merkle commitment mismatch", "CheckWitnessMalleation"));
            }
            block.m_checked_witness_commitment = true;
            return true;
        }
    }
    // Reached when no commitment is expected or none was found. Witness data would then be covered
    // by no hash in the block, and anyone passing the block on could change it without changing
    // the block hash.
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
    // A null predecessor stands for the genesis block at height 0.
    const int height = pindexPrev ? pindexPrev->nHeight + 1 : 0;

    int64_t lock_time_cutoff = block.GetBlockTime();
    if (BuriedDeploymentActiveAfter(pindexPrev, params, Consensus::DEPLOYMENT_CSV)) {
        assert(pindexPrev != nullptr);
        // From CSV on, lock times are compared with the median time of the preceding blocks
        // instead of the block's own time, so a miner gains nothing by setting the block's time
        // forward.
        lock_time_cutoff = pindexPrev->MedianTimePast();
    }
    for (const auto& tx : block.vtx) {
        if (!IsFinalTransaction(*tx, height, lock_time_cutoff)) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal", "non-final transaction");
        }
    }

    // The coinbase and its input are read without a test, so the block must have passed
    // CheckBlock, which guarantees a first transaction that is a coinbase.
    if (height >= params.DeploymentHeight(Consensus::DEPLOYMENT_HEIGHTINCB)) {
        CScript expect;
        expect.AppendInteger(height);
        const CScript& sig = block.vtx[0]->vin[0].scriptSig;
        // The coinbase script must begin with the height exactly as AppendInteger encodes it;
        // whatever follows is free. A shorter script is refused before std::equal could read past
        // its end.
        if (sig.size() < expect.size() || !std::equal(expect.begin(), expect.end(), sig.begin())) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-height",
                                     "block height mismatch in coinbase");
        }
    }

    // This has to come before the weight test, which counts witness bytes. Until the commitment
    // matches, those bytes may have been added on the way, and a sound block would be condemned as
    // too heavy with BLOCK_CONSENSUS instead of being reported as mutated.
    if (!CheckWitnessMalleation(block, height >= params.DeploymentHeight(Consensus::DEPLOYMENT_SEGWIT), state)) {
        return false;
    }

    // Three times the stripped size plus the full size equals four units per base byte and one per
    // witness byte: 1000 stripped bytes and 1400 in full give 3000 + 1400 = 4400.
    const size_t weight = StrippedSize(block) * (WITNESS_SCALE_FACTOR - 1) + GetBlockSerializedSize(TX_WITH_WITNESS, block);
    if (weight > MAX_BLOCK_WEIGHT) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight",
                                 strprintf("%s : weight limit failed", "ContextualCheckBlock"));
    }
    return true;
}

bool IsBlockMutated(const CBlock& block, bool check_witness_root)
{
    // The state is local: its reason goes to the debug log, and the caller only learns whether the
    // body fits the header. The block flags set by the checks below remain, so a later CheckBlock
    // can skip the merkle root.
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
    // These flags apply at every height, not only after their activation, which is why single
    // older blocks need the exception table.
    script_verify_flags flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT;
    const auto it = params.scriptFlagExceptions.find(block_index.GetBlockHash());
    // An exception replaces the basic flags altogether. The lines below still add the flags of
    // deployments active at this block, so this assignment must come before them.
    if (it != params.scriptFlagExceptions.end()) flags = it->second;
    if (BuriedDeploymentActiveAt(block_index, params, Consensus::DEPLOYMENT_DERSIG)) flags |= SCRIPT_VERIFY_DERSIG;
    if (BuriedDeploymentActiveAt(block_index, params, Consensus::DEPLOYMENT_CLTV)) flags |= SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY;
    if (BuriedDeploymentActiveAt(block_index, params, Consensus::DEPLOYMENT_CSV)) flags |= SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;
    if (BuriedDeploymentActiveAt(block_index, params, Consensus::DEPLOYMENT_SEGWIT)) flags |= SCRIPT_VERIFY_NULLDUMMY;
    return flags;
}

void BuildCoinbaseWitnessCommitment(CBlock& block, const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    // A block that already has a commitment keeps it, and only the missing witness value may be
    // added below.
    if (WitnessCommitmentIndex(block) == -1) {
        const std::array<uint8_t, 32> zero{};
        // The reserved value hashed here must equal the stack item FillCoinbaseWitnessNonce
        // writes, or CheckWitnessMalleation would report a mismatch. BIP141 counts the coinbase as
        // zero in the witness root, so the output appended below does not invalidate this hash.
        const uint256 commitment = WitnessCommitmentOf(ComputeWitnessMerkleRoot(block), zero);
        CTxOut out;
        out.nValue = 0;
        out.scriptPubKey.insert(out.scriptPubKey.end(), WITNESS_COMMITMENT_PREFIX.begin(), WITNESS_COMMITMENT_PREFIX.end());
        out.scriptPubKey.insert(out.scriptPubKey.end(), commitment.begin(), commitment.end());
        // The coinbase is copied, extended and put back as a new transaction. Its hash changes
        // with the added output, so hashMerkleRoot, which is not updated here, has to be computed
        // after this call.
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout.push_back(out);
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    }
    FillCoinbaseWitnessNonce(block, pindexPrev, params);
}

void FillCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    // Nothing is written without a commitment, before SegWit is active for this block, or over a
    // witness already present; calling it twice therefore changes nothing more.
    if (WitnessCommitmentIndex(block) == -1 || !BuriedDeploymentActiveAfter(pindexPrev, params, Consensus::DEPLOYMENT_SEGWIT) ||
        block.vtx[0]->HasWitnessData()) {
        return;
    }
    CMutableTransaction coinbase{*block.vtx[0]};
    // A witness is not part of the transaction hash, so this step leaves the merkle root as it
    // was.
    coinbase.vin[0].scriptWitness.stack.assign(1, std::vector<uint8_t>(32, 0));
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
}

bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const ChainstateManager& chainman,
                          const CBlockIndex* pindexPrev)
{
    return ContextualCheckBlock(block, state, chainman.GetConsensus(), pindexPrev);
}

script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const ChainstateManager& chainman)
{
    return GetBlockScriptFlags(block_index, chainman.GetConsensus());
}

void BuildCoinbaseWitnessCommitment(CBlock& block, const CBlockIndex* pindexPrev, const ChainstateManager& chainman)
{
    BuildCoinbaseWitnessCommitment(block, pindexPrev, chainman.GetConsensus());
}

void FillCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindexPrev, const ChainstateManager& chainman)
{
    FillCoinbaseWitnessNonce(block, pindexPrev, chainman.GetConsensus());
}

// ---------------------------------------------------------------------------
// Chain state manager and chain states

namespace {

constexpr size_t HEX_DIGITS_256{64};

/** Up to 64 hex digits after an optional "0x", read as a 256-bit number. */
std::optional<uint256> ParseShortUint256Hex(std::string_view text)
{
    if (text.starts_with("0x")) text.remove_prefix(2);
    // Testing the length first keeps the subtraction below from wrapping around. Zeros on the left
    // do not change the value: "0x1f" becomes 62 zeros followed by "1f".
    if (text.size() > HEX_DIGITS_256) return std::nullopt;
    std::string padded(HEX_DIGITS_256 - text.size(), '0');
    padded += text;
    return ParseUint256Hex(padded);
}

} // namespace

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, ChainstateManagerOptions& opts)
{
    // Options are applied one after another and the first bad one returns, so opts may already be
    // partly changed when an error comes back. An option that is not given leaves its field alone,
    // and for this one and the next two the ChainstateManager constructor fills an unset field
    // from the chain parameters.
    if (const auto text{args.StringOption("-checkblockindex")}) {
        // A bare -checkblockindex means every call.
        const int64_t value{text->empty() ? 1 : args.IntOption("-checkblockindex").value_or(0)};
        // The bounds make the cast to 32 bits below lossless.
        if (value < 0 || value > std::numeric_limits<int32_t>::max()) {
            return util::Error{FormatBilingual(
                "Invalid -checkblockindex value (%s): must be a number of operations from 0 to %d (0 disables the check)",
                *text, std::numeric_limits<int32_t>::max())};
        }
        opts.check_block_index = static_cast<int32_t>(value);
    }
    if (const auto text{args.StringOption("-minimumchainwork")}) {
        const auto work{ParseShortUint256Hex(*text)};
        if (!work) {
            return util::Error{
                FormatBilingual("Invalid minimum work specified (%s), must be up to %d hex digits", *text, HEX_DIGITS_256)};
        }
        opts.minimum_chain_work = ToArith(*work);
    }
    if (const auto text{args.StringOption("-assumevalid")}) {
        const auto hash{ParseShortUint256Hex(*text)};
        if (!hash) {
            return util::Error{FormatBilingual(
                "Invalid assumevalid block hash specified (%s), must be up to %d hex digits (or 0 to disable)", *text,
                HEX_DIGITS_256)};
        }
        opts.assumed_valid_block = *hash;
    }
    if (const auto age{args.IntOption("-maxtipage")}) opts.stale_tip_age = *age;
    ApplyForceCompactDbArg(args, opts.coins_db_options);
    ApplyArgsManOptions(args, opts.coins_view_options);
    opts.script_check_threads = ScriptCheckThreadsFromPar(args.IntOptionOr("-par", DEFAULT_SCRIPTCHECK_THREADS),
                                                          static_cast<int>(LogicalProcessorCount()));
    // One setting drives both caches: each gets the full byte count computed here, not a half of
    // it.
    if (const auto mib{args.IntOption("-maxsigcachesize")}) {
        const uint64_t bytes{ValidationCacheBytesForMiB(*mib)};
        opts.script_cache_bytes = bytes;
        opts.sig_cache_bytes = bytes;
    }
    return {};
}

void ApplyArgsManOptions(const ArgsManager& args, CoinsViewOptions& options)
{
    if (const auto bytes{args.IntOption("-dbbatchsize")}) {
        // A negative size becomes 0 instead of turning into a huge unsigned number.
        options.batch_write_bytes = static_cast<size_t>(std::max<int64_t>(*bytes, 0));
    }
    if (const auto ratio{args.IntOption("-dbcrashratio")}) {
        options.simulate_crash_ratio = static_cast<int>(
            std::clamp<int64_t>(*ratio, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    }
}

void AlertNotify(const ArgsManager& args, const std::string& message)
{
    std::string command{args.StringOptionOr("-alertnotify", "")};
    if (command.empty()) return;
    // Only safe characters of the outside text reach the shell, and quoted.
    FillCommandPlaceholder(command, "%s", FilterSafeChars(message, GENERAL_TEXT));
    StartDetachedCommand(std::move(command));
}

// The catcher is given the address of m_dbview, so it depends on the database view of the same
// object. InitCoinsCache later stacks the cache on the catcher and the overlay on the cache.
CoinsViews::CoinsViews(DBParams db_params, CoinsViewOptions options)
    : m_dbview{std::move(db_params), std::move(options)}, m_catcherview{&m_dbview}
{
}

// A chain state made from a snapshot starts as PENDING, because its coins were not derived from
// blocks this node has checked; any other starts as VALIDATED. AddChainstate and CurrentChainstate
// both decide by this state.
Chainstate::Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
                       std::optional<uint256> from_snapshot_blockhash)
    : m_mempool{mempool}, m_blockman{blockman}, m_chainman{chainman},
      m_assumeutxo{from_snapshot_blockhash ? Assumeutxo::PENDING : Assumeutxo::VALIDATED},
      m_from_snapshot_blockhash{from_snapshot_blockhash}
{
}

Chainstate::~Chainstate()
{
    // Candidates and chain first: they point into the index, not the views.
    setBlockIndexCandidates.clear();
    m_chain.Clear();
    if (m_coins_views) {
        // Taken down from the top: the overlay points to the cache, and the cache to the catcher
        // inside m_coins_views.
        m_coins_views->m_overlayview.reset();
        m_coins_views->m_cacheview.reset();
        m_coins_views.reset();
    }
}

void Chainstate::InitCoinsDB(uint64_t cache_size_bytes, bool in_memory, bool should_wipe)
{
    DBParams params{
        .db_path = DatabaseDirectory(),
        .cache_size_bytes = cache_size_bytes,
        .in_memory = in_memory,
        .wipe_existing = should_wipe,
        .obfuscate_values = true,
        .compact_on_open = m_chainman.m_options.coins_db_options.force_compact,
    };
    // The old views close their database before the new one opens.
    m_coins_views.reset();
    // The new object has no cache or overlay yet, so CoinsTip and CoinsOverlay fail their
    // assertions until InitCoinsCache has run. CoinsDB and CoinsErrorCatcher work from here on.
    m_coins_views = std::make_unique<CoinsViews>(std::move(params), m_chainman.m_options.coins_view_options);
    m_coinsdb_bytes = cache_size_bytes;
}

void Chainstate::InitCoinsCache(uint64_t cache_size_bytes)
{
    Assert(m_coins_views != nullptr);
    m_coinstip_bytes = cache_size_bytes;
    // The overlay holds a pointer to the cache that the next line destroys, so it has to go first.
    m_coins_views->m_overlayview.reset();
    m_coins_views->m_cacheview = std::make_unique<CCoinsViewCache>(&m_coins_views->m_catcherview);
    m_coins_views->m_overlayview = std::make_unique<CoinsViewOverlay>(m_coins_views->m_cacheview.get());
}

CCoinsViewCache& Chainstate::CoinsTip()
{
    Assert(m_coins_views);
    return *Assert(m_coins_views->m_cacheview);
}

CCoinsViewDB& Chainstate::CoinsDB()
{
    Assert(m_coins_views);
    return m_coins_views->m_dbview;
}

CCoinsViewErrorCatcher& Chainstate::CoinsErrorCatcher()
{
    Assert(m_coins_views);
    return m_coins_views->m_catcherview;
}

CoinsViewOverlay& Chainstate::CoinsOverlay()
{
    Assert(m_coins_views);
    return *Assert(m_coins_views->m_overlayview);
}

const CBlockIndex* Chainstate::SnapshotBase()
{
    if (!m_from_snapshot_blockhash) return nullptr;
    // The entry is looked up on the first call and kept. The snapshot's header must be in the
    // block index by then, because a failed lookup trips the assertion.
    if (!m_snapshot_base_entry) {
        m_snapshot_base_entry = Assert(m_chainman.m_blockman.LookupBlockIndex(*m_from_snapshot_blockhash));
    }
    return m_snapshot_base_entry;
}

const CBlockIndex* Chainstate::TargetBlock()
{
    if (!m_target_blockhash) return nullptr;
    // Resolving the hash lazily lets AddChainstate set just m_target_blockhash; the entry follows
    // on the first call here.
    if (!m_target_block_entry) {
        m_target_block_entry = Assert(m_chainman.m_blockman.LookupBlockIndex(*m_target_blockhash));
    }
    return m_target_block_entry;
}

void Chainstate::AssignTargetBlock(const CBlockIndex* entry)
{
    // Hash and cached entry change together, so TargetBlock cannot return the entry of an earlier
    // target.
    if (entry) {
        m_target_blockhash = entry->GetBlockHash();
    } else {
        m_target_blockhash.reset();
    }
    m_target_block_entry = entry;
}

fs::path Chainstate::DatabaseDirectory() const
{
    fs::path path{m_chainman.m_options.data_directory / "chainstate"};
    // The += operator extends the last path component, giving "chainstate_snapshot" beside
    // "chainstate", so a snapshot chain state and a normal one do not open the same database.
    if (m_from_snapshot_blockhash) path += "_snapshot";
    return path;
}

std::string Chainstate::ToString() const
{
    const CBlockIndex* tip{m_chain.Tip()};
    return strprintf("Chainstate [%s] @ height %d (%s)", m_from_snapshot_blockhash ? "snapshot" : "ibd",
                     tip ? tip->nHeight : -1, tip ? tip->GetBlockHash().ToHexString() : "null");
}

bool Chainstate::TipIsCurrentForFees() const
{
    if (m_chainman.InInitialDownload()) return false;
    const CBlockIndex* tip{m_chain.Tip()};
    if (!tip) return false;
    // A tip more than three hours old does not count as current, whatever its height.
    if (tip->GetBlockTime() < NodeClock::Current() - 3 * 60 * 60) return false;
    const CBlockIndex* best{m_chainman.m_best_header};
    // One block of lag is tolerated: with the best header at height 100, a tip at 99 passes and
    // one at 98 fails. Without a best header the age test alone decides.
    return !best || m_chain.Height() >= best->nHeight - 1;
}

ChainstateManager::ChainstateManager(const util::SignalInterrupt& interrupt, Options options,
                                     node::BlockManager::Options blockman_options)
    : m_script_checks{SCRIPT_CHECK_BATCH_SIZE, ScriptCheckWorkerCount(options.script_check_threads)},
      m_interrupt{interrupt},
      m_options{[&] {
          // Options left unset take the chain's defaults here, so later code can rely on them, as
          // ShouldCheckBlockIndex does. The last step moves options away, which is why
          // m_validation_caches reads its sizes from m_options.
          const CChainParams& params{options.chainparams};
          if (!options.check_block_index) options.check_block_index = params.DefaultConsistencyChecks() ? 1 : 0;
          if (!options.minimum_chain_work) options.minimum_chain_work = ToArith(params.GetConsensus().nMinimumChainWork);
          if (!options.assumed_valid_block) options.assumed_valid_block = params.GetConsensus().assumedValidBlock;
          return std::move(options);
      }()},
      m_blockman{interrupt, std::move(blockman_options)}, m_validation_caches{m_options.script_cache_bytes, m_options.sig_cache_bytes}
{
}

ChainstateManager::~ChainstateManager()
{
    {
        MutexLockScope lock{cs_main};
        m_versionbits_cache.Reset();
    }
    // Chain states hold references to m_blockman and to this manager, so they are destroyed here
    // while both still exist.
    m_chainstates.clear();
}

const Consensus::Params& ChainstateManager::GetConsensus() const { return m_options.chainparams.GetConsensus(); }

Chainstate& ChainstateManager::GetActiveChainstate() const
{
    // The lock covers only the choice. A caller that needs the result to remain the current chain
    // state has to hold cs_main itself for as long.
    MutexLockScope lock{cs_main};
    return CurrentChainstate();
}

Chainstate& ChainstateManager::CurrentChainstate() const
{
    // The order of the list matters, as the first match wins. A chain state with a target block is
    // validating in the background and is passed over.
    for (const auto& chainstate : m_chainstates) {
        if (chainstate && chainstate->m_assumeutxo != Assumeutxo::FAILED && !chainstate->m_target_blockhash) {
            return *chainstate;
        }
    }
    // Nothing can be validated without one.
    LogError("No usable chainstate: every chainstate has failed or validates toward a target block");
    std::abort();
}

Chainstate& ChainstateManager::InitializeChainstate(CTxMemPool* mempool)
{
    Assert(m_chainstates.empty());
    m_chainstates.push_back(std::make_unique<Chainstate>(mempool, m_blockman, *this));
    return *m_chainstates.back();
}

Chainstate& ChainstateManager::AddChainstate(std::unique_ptr<Chainstate> chainstate)
{
    Chainstate& prev_chainstate{CurrentChainstate()};
    Assert(prev_chainstate.m_assumeutxo == Assumeutxo::VALIDATED);
    Assert(!prev_chainstate.m_target_blockhash);
    // This must come before the push: CurrentChainstate takes the first chain state without a
    // target, so giving the old one the snapshot block as its target makes the new one current.
    // The hash also has to be read before chainstate is moved from. Without a snapshot hash the
    // old one would stay current and the assertion below would fail.
    prev_chainstate.m_target_blockhash = chainstate->m_from_snapshot_blockhash;
    m_chainstates.push_back(std::move(chainstate));
    Chainstate& curr_chainstate{CurrentChainstate()};
    Assert(&curr_chainstate == m_chainstates.back().get());
    Assert(!curr_chainstate.m_mempool);
    // The mempool goes to the new current chain state, and the old one is left with null.
    // prev_chainstate remains valid although the vector grew, because the vector holds pointers to
    // the objects.
    std::swap(prev_chainstate.m_mempool, curr_chainstate.m_mempool);
    return curr_chainstate;
}

void ChainstateManager::UpdateIBDStatus()
{
    // A one-way latch: once the flag is false this returns at once, so a tip that grows old later
    // does not bring initial download back.
    if (!m_in_initial_download.load(std::memory_order_relaxed)) return;
    // While block files are still being imported or indexed the tip says little about the network,
    // so the decision is put off.
    if (m_blockman.m_importing || !m_blockman.m_files_indexed) return;
    const CBlockIndex* tip{CurrentChainstate().m_chain.Tip()};
    if (!tip) return;
    // A recent time is not enough to leave initial download; the chain must also hold the
    // configured minimum work.
    if (tip->nChainWork < MinimumChainWork()) return;
    if (tip->GetBlockTime() < NodeClock::Current() - m_options.stale_tip_age) return;
    LogInfo("Leaving InitialBlockDownload (latching to false)");
    m_in_initial_download.store(false, std::memory_order_relaxed);
}

double ChainstateManager::GuessVerificationProgress(const CBlockIndex* block) const
{
    if (!block) return 0.0;
    if (!block->HaveNumChainTxs()) {
        LogDebug(QDLog::VALIDATION, "Block %d has unset m_chain_tx_count. Unable to estimate verification progress.",
                 block->nHeight);
        return 0.0;
    }
    const int64_t now{NodeClock::Current()};
    int64_t end_time{block->GetBlockTime()};
    // Replaces the block's own time by the distance in blocks, which block times that are slightly
    // off cannot distort. Three headers ahead at 600 seconds each put end_time at now - 1800.
    if (m_best_header && std::abs(now - end_time) <= 2 * 60 * 60 && m_best_header->nHeight >= block->nHeight) {
        // Near the tip the header chain says how far there is still to go.
        end_time = now - int64_t{m_best_header->nHeight - block->nHeight} * GetConsensus().nPowTargetSpacing;
    }
    const ChainTxEstimate& data{GetParams().TxData()};
    const double count{static_cast<double>(block->m_chain_tx_count)};
    double total;
    // Beyond the known sample the total is the block's own count plus what is expected since
    // end_time; before it, the sample is projected to now. With 1000000 transactions, 1800 seconds
    // to go and 5 per second, the total is 1009000 and the result about 0.991.
    if (block->m_chain_tx_count > data.tx_count) {
        total = count + static_cast<double>(now - end_time) * data.dTxRate;
    } else {
        total = static_cast<double>(data.tx_count) + static_cast<double>(now - data.nTime) * data.dTxRate;
    }
    // A clock behind the block's time can make total fall to or below zero:
    // the block is then as far as the estimate reaches.
    return total > count ? count / total : 1.0;
}

std::optional<int> ChainstateManager::BestHeaderBlocksAhead() const
{
    MutexLockScope lock{cs_main};
    const CBlockIndex* best{m_best_header};
    const CBlockIndex* tip{ActiveTip()};
    if (!best || !tip) return std::nullopt;
    // More work alone is not enough. If the best header is on another branch, the difference in
    // height would not be the number of blocks still to be connected on top of the tip.
    if (best->nChainWork <= tip->nChainWork || best->GetAncestor(tip->nHeight) != tip) return std::nullopt;
    return best->nHeight - tip->nHeight;
}

std::optional<std::pair<const CBlockIndex*, const CBlockIndex*>> ChainstateManager::BackgroundSyncRange()
{
    for (const auto& chainstate : m_chainstates) {
        if (!chainstate || chainstate->m_assumeutxo == Assumeutxo::FAILED) continue;
        // Only a chain state that has a target block and no m_target_utxohash yet still needs
        // blocks for background validation.
        if (!chainstate->m_target_blockhash || chainstate->m_target_utxohash) continue;
        // The first half is null while that chain is empty, so callers must allow for it.
        return std::pair<const CBlockIndex*, const CBlockIndex*>{chainstate->m_chain.Tip(), chainstate->TargetBlock()};
    }
    return std::nullopt;
}

bool ChainstateManager::ShouldCheckBlockIndex() const
{
    const int32_t every{*Assert(m_options.check_block_index)};
    if (every <= 0) return false;
    // A setting of 1 can only draw 0, so every call is checked; a setting of 100 checks about one
    // call in a hundred.
    return FastRandomContext{}.UniformBelow(static_cast<uint64_t>(every)) == 0;
}

void ChainstateManager::CheckBlockTree()
{
    // Drawn before locking, so an unsampled call costs no lock.
    if (!ShouldCheckBlockIndex()) return;
    MutexLockScope lock{cs_main};
    Chainstate& current{CurrentChainstate()};
    BlockTreeView tree{
        .entries = m_blockman.AllEntries(),
        .unlinked = m_blockman.m_unlinked_blocks,
        .have_pruned = m_blockman.m_have_pruned,
        .best_header = m_best_header,
        .genesis_hash = GetConsensus().hashGenesisBlock,
        .active_chain = current.m_chain,
        .snapshot_base = current.SnapshotBase(),
        .chainstates = {},
    };
    // Only a chain state that is not validated gets a required_base. CheckCandidates then does not
    // demand that blocks outside the snapshot's branch be among its candidates.
    for (const auto& chainstate : m_chainstates) {
        tree.chainstates.push_back(ChainstateTreeView{
            .chain = chainstate->m_chain,
            .candidates = chainstate->setBlockIndexCandidates,
            .snapshot_base = chainstate->SnapshotBase(),
            .target_block = chainstate->TargetBlock(),
            .required_base = chainstate->m_assumeutxo == Assumeutxo::VALIDATED ? nullptr : chainstate->SnapshotBase(),
        });
    }
    CheckBlockTreeConsistency(tree);
}

bool SequenceLocksPassAtTip(const CBlockIndex* tip, const LockPair& lock_points)
{
    Assert(tip != nullptr);
    // The locks are judged for the block that would come next, so a tip at height 100 is tested as
    // height 101. This temporary entry never enters the block index, and the const_cast only
    // serves the type of pprev; the tip is not modified here.
    CBlockIndex next;
    next.pprev = const_cast<CBlockIndex*>(tip);
    next.nHeight = tip->nHeight + 1;
    return EvaluateLockPair(next, lock_points);
}

// ---------------------------------------------------------------------------
// Block index consistency check

namespace {

/** The oldest entries on the path from genesis to the current entry that
 *  have each property; null while none has. */
struct PathTrackers {
    const CBlockIndex* failed{nullptr};
    // This follows the data held now, which pruning can take away again. never_processed looks at
    // nTx, which stays above zero once the block's transactions have been seen, so the two can
    // differ after pruning.
    const CBlockIndex* missing{nullptr};
    const CBlockIndex* never_processed{nullptr};
    const CBlockIndex* not_tree_valid{nullptr};
    const CBlockIndex* not_transactions_valid{nullptr};
    const CBlockIndex* not_chain_valid{nullptr};
    const CBlockIndex* not_scripts_valid{nullptr};

    // Entries must be entered from genesis upward: a tracker that is already set is not replaced,
    // and that makes it name the oldest entry with the property.
    void Enter(const CBlockIndex* pindex)
    {
        const uint32_t level{pindex->nStatus & BLOCK_VALID_MASK};
        if (!failed && (pindex->nStatus & BLOCK_FAILED_VALID)) failed = pindex;
        if (!missing && !(pindex->nStatus & BLOCK_HAVE_DATA)) missing = pindex;
        if (!never_processed && pindex->nTx == 0) never_processed = pindex;
        // The genesis entry counts as valid at every level.
        if (!pindex->pprev) return;
        if (!not_tree_valid && level < BLOCK_VALID_TREE) not_tree_valid = pindex;
        if (!not_transactions_valid && level < BLOCK_VALID_TRANSACTIONS) not_transactions_valid = pindex;
        if (!not_chain_valid && level < BLOCK_VALID_SPENDS) not_chain_valid = pindex;
        if (!not_scripts_valid && level < BLOCK_VALID_CONNECTED) not_scripts_valid = pindex;
    }

    void Leave(const CBlockIndex* pindex)
    {
        // Only the entry that set a tracker clears it, so a mark left by an older ancestor
        // survives when the walk backs out of a branch.
        for (const CBlockIndex** tracker : {&failed, &missing, &never_processed, &not_tree_valid,
                                            &not_transactions_valid, &not_chain_valid, &not_scripts_valid}) {
            if (*tracker == pindex) *tracker = nullptr;
        }
    }

    /** Above a snapshot base the blocks below it count as downloaded and validated. */
    void SwapSnapshotAffected(PathTrackers& saved)
    {
        // saved starts out empty, so the swap on entering the base hides the marks of the blocks
        // below, and a second swap when backing out restores them. The failed and not_tree_valid
        // trackers stay in place, because a snapshot excuses neither an invalid ancestor nor a bad
        // header.
        std::swap(missing, saved.missing);
        std::swap(never_processed, saved.never_processed);
        std::swap(not_transactions_valid, saved.not_transactions_valid);
        std::swap(not_chain_valid, saved.not_chain_valid);
        std::swap(not_scripts_valid, saved.not_scripts_valid);
    }
};

/** entry is target itself or one of its ancestors. */
bool IsAncestorOrSelf(const CBlockIndex& entry, const CBlockIndex& target)
{
    // A block has exactly one ancestor at each lower height, so comparing that single pointer
    // settles the question.
    return target.GetAncestor(entry.nHeight) == &entry;
}

/** The chain whose tip is best, after checking the links it is built from. */
CChain BestHeaderChain(CBlockIndex& best)
{
    // The walk in CheckBlockTreeConsistency indexes this chain by height, so each link must go
    // down by exactly one and end at height 0.
    for (const CBlockIndex* walk{&best}; walk; walk = walk->pprev) {
        Assert(walk->nHeight >= 0);
        Assert((walk->pprev == nullptr) == (walk->nHeight == 0));
        Assert(!walk->pprev || walk->pprev->nHeight == walk->nHeight - 1);
    }
    CChain chain;
    chain.MoveTipTo(best);
    return chain;
}

void CheckCandidates(const BlockTreeView& tree, const CBlockIndex* pindex, const PathTrackers& path)
{
    for (const ChainstateTreeView& cs : tree.chainstates) {
        const CBlockIndex* tip{cs.chain.Tip()};
        if (!tip) continue;
        CBlockIndex* const key{const_cast<CBlockIndex*>(pindex)};
        const bool in_candidates{cs.candidates.contains(key)};
        // An entry belongs among the candidates when it does not sort below the tip and every
        // block on its path was processed at some time. The snapshot base is exempt from the
        // second condition, since the blocks below it may not have arrived yet.
        if (!node::BlockIndexCandidateLess{}(pindex, tip) && (!path.never_processed || pindex == tree.snapshot_base)) {
            // A failed path imposes nothing; neither do blocks whose data may
            // still come, nor blocks beyond a target block.
            if (path.failed) continue;
            if (path.missing && pindex != tip && pindex != cs.snapshot_base) continue;
            if (cs.target_block && !IsAncestorOrSelf(*pindex, *cs.target_block)) continue;
            // For a chain state that still rests on its snapshot, only the base and its
            // descendants are required to be candidates.
            if (cs.required_base && !IsAncestorOrSelf(*cs.required_base, *pindex)) continue;
            Assert(in_candidates);
        } else {
            // An entry that sorts below the tip is no improvement, and one with an unprocessed
            // ancestor cannot be connected; neither may be offered as a new tip.
            Assert(!in_candidates);
        }
    }
}

void CheckUnlinkedAndPruned(const BlockTreeView& tree, const CBlockIndex* pindex, const PathTrackers& path)
{
    bool found_in_unlinked{false};
    CBlockIndex* const parent{pindex->pprev};
    // The map is keyed by the parent, so siblings share a key and the whole range under it has to
    // be searched.
    for (auto [it, end]{tree.unlinked.equal_range(parent)}; it != end; ++it) {
        Assert(it->first == parent);
        if (it->second == pindex) {
            found_in_unlinked = true;
            break;
        }
    }
    const bool have_data{(pindex->nStatus & BLOCK_HAVE_DATA) != 0};
    // The block has arrived before one of its ancestors, so it must be waiting under its parent to
    // be linked when the gap closes. Failed paths are exempt.
    if (parent && have_data && path.never_processed && !path.failed) Assert(found_in_unlinked);
    // The converse: an entry without data, or one whose whole path has its data, has nothing to
    // wait for and must not be in the map.
    if (!have_data) Assert(!found_in_unlinked);
    if (!path.missing) Assert(!found_in_unlinked);

    if (parent && have_data && !path.never_processed && path.missing) {
        // Data of an ancestor is gone although every ancestor was processed.
        Assert(tree.have_pruned);
        for (const ChainstateTreeView& cs : tree.chainstates) {
            const CBlockIndex* tip{cs.chain.Tip()};
            if (!tip) continue;
            // Blocks that sort below the tip are of no interest to this chain state. For the rest
            // the tests mirror CheckCandidates: a block that would qualify but is not a candidate
            // must be waiting in the unlinked map until the pruned data is back.
            if (node::BlockIndexCandidateLess{}(pindex, tip)) continue;
            if (cs.candidates.contains(const_cast<CBlockIndex*>(pindex)) || path.failed) continue;
            if (cs.target_block && !IsAncestorOrSelf(*pindex, *cs.target_block)) continue;
            if (cs.required_base && !IsAncestorOrSelf(*cs.required_base, *pindex)) continue;
            Assert(found_in_unlinked);
        }
    }
}

void CheckEntry(const BlockTreeView& tree, const CBlockIndex* pindex, int height, const PathTrackers& path)
{
    const uint32_t level{pindex->nStatus & BLOCK_VALID_MASK};
    const bool failed{(pindex->nStatus & BLOCK_FAILED_VALID) != 0};
    const bool have_data{(pindex->nStatus & BLOCK_HAVE_DATA) != 0};
    const CBlockIndex* snap_base{tree.snapshot_base};

    if (!pindex->pprev) {
        Assert(pindex->GetBlockHash() == tree.genesis_hash);
        for (const ChainstateTreeView& cs : tree.chainstates) {
            // Chain states that have a chain at all must share the one genesis entry.
            if (cs.chain.Height() >= 0) Assert(cs.chain.Genesis() == pindex);
        }
    }
    // While the transaction count up to this block is unknown, the sequence number must not have
    // risen above its value at loading.
    if (!pindex->HaveNumChainTxs()) Assert(pindex->nSequenceId <= SEQ_ID_INIT_FROM_DISK);
    if (!tree.have_pruned) {
        // Without pruning, data that arrived is still held, so having data and having a
        // transaction count mean the same, for this entry and along its path. After pruning only
        // one direction holds: data implies a count.
        Assert(!have_data == (pindex->nTx == 0));
        Assert(path.missing == path.never_processed);
    } else if (have_data) {
        Assert(pindex->nTx > 0);
    }
    if (pindex->nStatus & BLOCK_HAVE_UNDO_DATA) Assert(have_data);
    if (snap_base && IsAncestorOrSelf(*pindex, *snap_base)) Assert(level >= BLOCK_VALID_TREE);
    Assert((level >= BLOCK_VALID_TRANSACTIONS) == (pindex->nTx > 0));
    // The chain count is known exactly when every block up to here has delivered its transactions,
    // which both trackers express in their own way. The snapshot base is the exception, as its
    // count can be set without its ancestors.
    Assert(pindex->HaveNumChainTxs() == (path.never_processed == nullptr || pindex == snap_base));
    Assert(pindex->HaveNumChainTxs() == (path.not_transactions_valid == nullptr || pindex == snap_base));
    Assert(pindex->nHeight == height);
    Assert(!pindex->pprev || pindex->nChainWork >= pindex->pprev->nChainWork);
    // Heights 0 and 1 are exempt; from height 2 on the skip pointer must exist and lead strictly
    // downward, or an ancestor search along it would not make progress.
    Assert(height < 2 || (pindex->pskip && pindex->pskip->nHeight < height));
    Assert(path.not_tree_valid == nullptr);
    // Reaching a level implies that the ancestors have reached it too. Above a snapshot base the
    // blocks below are left out of this, because their marks were swapped away.
    if (level >= BLOCK_VALID_SPENDS) Assert(path.not_chain_valid == nullptr);
    if (level >= BLOCK_VALID_CONNECTED) Assert(path.not_scripts_valid == nullptr);
    // Every descendant of a failed entry carries the failed bit itself.
    Assert(failed == (path.failed != nullptr));
    if (!pindex->pprev) {
        Assert(pindex->m_chain_tx_count == pindex->nTx);
    } else if (pindex->pprev->m_chain_tx_count != 0 && pindex->nTx != 0) {
        // The count is a running sum: a parent at 1000 and a block of 20 transactions must give
        // 1020.
        Assert(pindex->m_chain_tx_count == pindex->nTx + pindex->pprev->m_chain_tx_count);
    } else {
        // When either term is unknown the sum must still be zero, except at the snapshot base.
        Assert((pindex->m_chain_tx_count != 0) == (pindex == snap_base));
    }
    // No entry that is not failed may have more work than the best header, otherwise the best
    // header would be out of date.
    if (!failed) Assert(pindex->nChainWork <= tree.best_header->nChainWork);
    CheckCandidates(tree, pindex, path);
    CheckUnlinkedAndPruned(tree, pindex, path);
}

} // namespace

void CheckBlockTreeConsistency(const BlockTreeView& tree)
{
    if (tree.active_chain.Height() < 0) {
        // Before the first activation only the genesis entry may exist.
        Assert(tree.entries.size() <= 1);
        return;
    }
    Assert(tree.best_header != nullptr);
    Assert(!(tree.best_header->nStatus & BLOCK_FAILED_VALID));
    const CChain best_hdr_chain{BestHeaderChain(*tree.best_header)};

    // Side branches only; the best header chain is walked by height.
    std::multimap<const CBlockIndex*, const CBlockIndex*> forward;
    for (const CBlockIndex* entry : tree.entries) {
        // The genesis entry is on the best header chain, so whatever remains must have a parent to
        // be filed under.
        if (best_hdr_chain.Includes(entry)) continue;
        Assert(entry->pprev != nullptr);
        forward.emplace(entry->pprev, entry);
    }
    // The best chain has height + 1 entries and the map holds the others. A mismatch with the
    // index size means that part of the best chain is not among the listed entries, or that an
    // entry is listed twice.
    const size_t expected_nodes{forward.size() + static_cast<size_t>(best_hdr_chain.Height()) + 1};
    Assert(expected_nodes == tree.entries.size());

    const CBlockIndex* pindex{best_hdr_chain[0]};
    Assert(pindex != nullptr);
    int height{0};
    size_t nodes{0};
    PathTrackers path;
    PathTrackers saved;
    // A loop takes the place of recursion, whose depth would be the height of the chain. height
    // must change with every move of pindex, as CheckEntry compares it with the entry's own
    // height.
    while (pindex) {
        ++nodes;
        path.Enter(pindex);
        CheckEntry(tree, pindex, height, path);
        // The base was entered and checked with its ancestors' marks still in place; only its
        // descendants see the cleared ones.
        if (pindex == tree.snapshot_base) path.SwapSnapshotAffected(saved);

        // Depth first: side branches of a best-chain entry before its successor.
        if (const auto child{forward.find(pindex)}; child != forward.end()) {
            pindex = child->second;
            ++height;
            continue;
        }
        if (best_hdr_chain.Includes(pindex)) {
            // Past the tip of the best chain this yields null, which ends the walk.
            pindex = best_hdr_chain[++height];
            continue;
        }
        while (true) {
            // Undone before Leave, because the base made its marks before the swap and Leave must
            // find them in order to clear them.
            if (pindex == tree.snapshot_base) path.SwapSnapshotAffected(saved);
            path.Leave(pindex);
            const CBlockIndex* parent{pindex->pprev};
            // The next branch is whatever follows pindex among the children of the same parent.
            // The map is not changed during the walk, so its order is fixed and no branch is
            // visited twice.
            auto [it, end]{forward.equal_range(parent)};
            while (true) {
                Assert(it != end);
                if (it->second == pindex) break;
                ++it;
            }
            if (++it != end) {
                pindex = it->second;
                break;
            }
            if (best_hdr_chain.Includes(parent)) {
                // height is still that of the finished branch's first entry, one above the parent.
                // After a branch leaving the best chain at 100, the walk therefore goes on at 101.
                // This is null only when the parent was the tip, and the walk then ends.
                pindex = best_hdr_chain[height];
                Assert((pindex == nullptr) == (parent == best_hdr_chain.Tip()));
                break;
            }
            // The siblings are used up and the parent is itself on a side branch, so the loop
            // leaves the parent next, one level lower.
            pindex = parent;
            --height;
        }
    }
    // A lower count would mean that some entries cannot be reached from genesis through their
    // parent links.
    Assert(nodes == expected_nodes);
}
