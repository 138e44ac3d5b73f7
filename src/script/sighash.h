#ifndef QUENDAL_SCRIPT_SIGHASH_H
#define QUENDAL_SCRIPT_SIGHASH_H

#include <consensus/amount.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/verify_flags.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

/** Signature hash types. */
enum {
    SIGHASH_DEFAULT = 0, //!< taproot only: like ALL, no hash-type byte
    SIGHASH_ALL = 1,
    SIGHASH_NONE = 2,
    SIGHASH_SINGLE = 3,
    SIGHASH_ANYONECANPAY = 0x80,

    SIGHASH_OUTPUT_MASK = 3,
    SIGHASH_INPUT_MASK = 0x80,
};

/** Whether a hash type commits to the output of the input's index only, as
 *  the digests read it: its low five bits are SINGLE (taproot defines no other
 *  type with these bits). */
constexpr bool IsSingleHashType(int hash_type) { return (hash_type & 0x1f) == SIGHASH_SINGLE; }

/** Whether a hash type is one of the six of legacy and version 0 signatures
 *  (with taproot, SIGHASH_DEFAULT as well). */
constexpr bool IsDefinedHashType(int hash_type, bool taproot)
{
    const int base{hash_type & ~SIGHASH_ANYONECANPAY};
    return (taproot && hash_type == SIGHASH_DEFAULT) || (base >= SIGHASH_ALL && base <= SIGHASH_SINGLE);
}

/** Whole-transaction hashes computed once and shared by the checks of all
 *  inputs. Filled once by Prepare, read-only afterwards, so any number of
 *  threads may read it. */
struct PrecomputedTransactionData {
    // Single SHA-256 forms (taproot).
    uint256 m_prevouts_sha256;
    uint256 m_sequences_sha256;
    uint256 m_outputs_sha256;
    uint256 m_spent_amounts_sha256;
    uint256 m_spent_scripts_sha256;
    bool m_taproot_ready{false};

    // Double SHA-256 forms (witness version 0).
    uint256 m_v0_prevouts_hash;
    uint256 m_v0_sequences_hash;
    uint256 m_v0_outputs_hash;
    bool m_v0_ready{false};

    std::vector<CTxOut> m_spent_outputs;
    bool m_spent_outputs_ready{false};

    PrecomputedTransactionData() = default;

    /** Fills the hashes the transaction's inputs need (all of them when
     *  force is set). spent_outputs is empty or one output per input. */
    template <class T>
    void Prepare(const T& tx, std::vector<CTxOut>&& spent_outputs, bool force = false);
};

/** The per-input data shared by verification, evaluation and the taproot digest. */
struct ScriptExecutionContext {
    bool m_tapleaf_hash_init{false};
    uint256 m_tapleaf_hash;

    bool m_codeseparator_pos_init{false};
    uint32_t m_codeseparator_pos{0xFFFFFFFF};

    bool m_annex_init{false};
    bool m_has_annex{false};
    uint256 m_annex_sha256;

    bool m_validation_weight_left_init{false};
    int64_t m_validation_weight_left{0};

    std::optional<uint256> m_single_output_sha256;
};

/** Hasher states of legacy and version 0 digests, one slot per hash-type
 *  class, reused while script code and hash type match. Belongs to one
 *  checker and one thread. */
class SighashMidstateCache
{
public:
    /** Restores the hasher when the slot holds this script code. */
    bool Load(int32_t hash_type, const CScript& script_code, HashWriter& writer) const;
    /** Keeps a copy of the script code and hasher state for the hash type. */
    void Store(int32_t hash_type, const CScript& script_code, const HashWriter& writer);

private:
    static int SlotOf(int32_t hash_type);
    std::array<std::optional<std::pair<CScript, HashWriter>>, 6> m_entries;
};

template <class T>
uint256 HashAllPrevouts(const T& tx);
template <class T>
uint256 HashAllSequences(const T& tx);
template <class T>
uint256 HashAllOutputs(const T& tx);
uint256 HashSpentAmounts(const std::vector<CTxOut>& outputs);
uint256 HashSpentScripts(const std::vector<CTxOut>& outputs);

/** The legacy digest (BASE) or the BIP143 digest (WITNESS_V0). */
template <class T>
uint256 ComputeSignatureHash(const CScript& script_code, const T& tx_to, unsigned int nIn, int32_t hash_type,
                             const CAmount& amount, SigVersion sigversion,
                             const PrecomputedTransactionData* cache = nullptr,
                             SighashMidstateCache* sighash_cache = nullptr);

/** The BIP341/BIP342 digest. False for a hash type not allowed, SINGLE
 *  without a matching output, or missing data under RETURN_FALSE. */
template <class T>
bool ComputeTaprootSignatureHash(uint256& hash_out, ScriptExecutionContext& execdata, const T& tx_to, uint32_t in_pos,
                                 uint8_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                                 MissingDataBehavior mdb);

#endif // QUENDAL_SCRIPT_SIGHASH_H
