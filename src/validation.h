#ifndef QUENDAL_VALIDATION_H
#define QUENDAL_VALIDATION_H

#include <consensus/amount.h>
#include <consensus/params.h>
#include <script/verify_flags.h>
#include <uint256.h>
#include <util/sync.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class BlockValidationState;
class CBlock;
class CBlockHeader;
class CBlockIndex;

/** The one lock of the chain state: block index, active chains and block positions. */
extern RecursiveMutex cs_main;

/** The block subsidy at a height: block 1's fixed subsidy when the network
 *  sets one, else 50 coins halved every halving interval (0 after 64 halvings). */
CAmount BlockSubsidyAtHeight(int height, const Consensus::Params& params);

/** The two historical blocks whose coinbase repeats an earlier one's and which
 *  the duplicate-transaction rule therefore skips (height and hash must match). */
bool IsDuplicateCoinbaseExceptionBlock(const CBlockIndex& block_index);
/** The two historical blocks whose coinbase outputs were overwritten by a later duplicate. */
bool IsOverwrittenCoinbaseBlock(const uint256& block_hash, int height);

/** A rejection: reason and debug text. */
struct PinnedHashViolation {
    std::string reason;
    std::string debug;
};

/** The pinned-hash rule of contextual header checks: nothing when the height
 *  is not pinned or the hash is the pinned one. */
std::optional<PinnedHashViolation> CheckPinnedBlockHash(const Consensus::Params& params, int height,
                                                        const uint256& block_hash);

// Block checks. Each fills the state at the first failed rule and returns
// false; none throws for a bad block.

/** Context-free header check: the proof of work, when check_pow is set. */
bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                      bool check_pow = true);

/** The checks of a header on top of its predecessor (not null): the required
 *  target, proof of work by height, pinned hashes, time and version rules. */
bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                                const CBlockIndex* pindexPrev, bool check_pow = true);

/** Whether every header meets its own target (an empty list does). */
bool HeadersPassProofOfWork(const std::vector<CBlockHeader>& headers, const Consensus::Params& params);

/** Whether every header's target is positive, not overflowing and within the limit. */
bool HeadersTargetsInRange(const std::vector<CBlockHeader>& headers, const Consensus::Params& params);

/** The checks that need nothing but the block: header, signet solution,
 *  merkle root, sizes, coinbase placement, transactions and legacy sigops.
 *  Sets the block's memo flag when proof of work and merkle root were checked. */
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params,
                bool check_pow = true, bool check_merkle_root = true);

/** The merkle root matches the header and no level holds a duplicated pair. */
bool VerifyBlockMerkleRoot(const CBlock& block, BlockValidationState& state);

/** The witness commitment, when expected and present, matches; otherwise no
 *  transaction may carry witness data. */
bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state);

/** Index of the last commitment-shaped output of the coinbase, or -1. */
int32_t WitnessCommitmentIndex(const CBlock& block);

/** The checks of a block on top of its predecessor (null for genesis):
 *  finality, the height in the coinbase, the witness commitment, weight. */
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params,
                          const CBlockIndex* pindexPrev);

/** Whether the block's data cannot be what its header commits to. */
bool IsBlockMutated(const CBlock& block, bool check_witness_root);

/** Script verification flags for the transactions of a block. */
script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const Consensus::Params& params);

/** Adds the witness commitment output to the coinbase when it has none, then
 *  fills the witness reserved value. */
void BuildCoinbaseWitnessCommitment(CBlock& block, const CBlockIndex* pindexPrev, const Consensus::Params& params);
/** Gives a committing coinbase without witness data the 32-byte zero reserved value, once segwit is active. */
void FillCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindexPrev, const Consensus::Params& params);

#endif // QUENDAL_VALIDATION_H
