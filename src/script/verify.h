#ifndef QUENDAL_SCRIPT_VERIFY_H
#define QUENDAL_SCRIPT_VERIFY_H

#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/sigcheck.h>
#include <script/verify_flags.h>
#include <uint256.h>

#include <cstdint>
#include <span>
#include <vector>

static constexpr size_t WITNESS_V0_SCRIPTHASH_SIZE{32};
static constexpr size_t WITNESS_V0_KEYHASH_SIZE{20};
static constexpr size_t WITNESS_V1_TAPROOT_SIZE{32};

static constexpr uint8_t TAPROOT_LEAF_MASK{0xfe};
static constexpr uint8_t TAPROOT_LEAF_TAPSCRIPT{0xc0};
static constexpr uint8_t ANNEX_TAG{0x50};
static constexpr size_t TAPROOT_CONTROL_BASE_SIZE{33};
static constexpr size_t TAPROOT_CONTROL_NODE_SIZE{32};
static constexpr size_t TAPROOT_CONTROL_MAX_NODE_COUNT{128};
static constexpr size_t TAPROOT_CONTROL_MAX_SIZE{TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * TAPROOT_CONTROL_MAX_NODE_COUNT};
/** Added to the witness size to form the tapscript signature budget. */
static constexpr int64_t VALIDATION_WEIGHT_OFFSET{50};

/** Whether one input may spend one output: scriptSig, scriptPubKey, then
 *  the P2SH redeem script and witness program as the flags allow. witness
 *  may be null (no witness). On success serror is SERR_OK. */
bool VerifyInputScript(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness* witness,
                       script_verify_flags flags, const BaseSignatureChecker& checker, ScriptError_t* serror = nullptr);

bool CheckWitnessProgram(const CScriptWitness& witness, int witversion, const std::vector<unsigned char>& program,
                         script_verify_flags flags, const BaseSignatureChecker& checker, ScriptError_t* serror,
                         bool is_p2sh);

/** Runs a witness script on a copy of the elements and demands one true element at the end. */
bool RunWitnessScript(std::span<const std::vector<unsigned char>> stack_span, const CScript& script,
                      script_verify_flags flags, SigVersion sigversion, const BaseSignatureChecker& checker,
                      ScriptExecutionContext& execdata, ScriptError_t* serror);

/** "TapLeaf" tagged hash of the leaf version and the script with its length. */
uint256 TapleafHash(uint8_t leaf_version, std::span<const unsigned char> script);

/** "TapBranch" tagged hash of two nodes, the smaller first. */
uint256 TapbranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b);

/** The merkle root that a control block's path gives for a leaf hash. */
uint256 TaprootMerkleRootFromControl(std::span<const unsigned char> control, const uint256& tapleaf_hash);

/** Whether the program is the control block's internal key tweaked by the path's root. */
bool CheckTaprootCommitment(std::span<const unsigned char> control, std::span<const unsigned char> program,
                            const uint256& tapleaf_hash);

/** Signature operations of an input's witness program (0 without WITNESS). */
unsigned int WitnessSigOpCount(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness* witness,
                               script_verify_flags flags);

unsigned int WitnessProgramSigOps(int witversion, const std::vector<unsigned char>& program, const CScriptWitness& witness);

#endif // QUENDAL_SCRIPT_VERIFY_H
