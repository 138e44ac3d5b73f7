#ifndef QUENDAL_NODE_PSBT_H
#define QUENDAL_NODE_PSBT_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <psbt.h>
#include <pubkey.h>
#include <uint256.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace node {

/** Where one input of a PSBT stands. */
struct PSBTInputEvaluation {
    /** The spent output is known. */
    bool has_utxo{false};
    /** The final scripts are present and verify. */
    bool is_final{false};
    PSBTRole next{PSBTRole::CREATOR};
    std::vector<CKeyID> missing_pubkeys;
    std::vector<CKeyID> missing_signatures;
    /** Hash160 of the missing redeem script; zero when none is missing. */
    Blob160 missing_redeemscript;
    /** SHA-256 of the missing witness script; zero when none is missing. */
    uint256 missing_witnessscript;
};

/** Where a whole PSBT stands: next roles, what is missing and, when every
 *  spent output is known, the fee and size estimates. */
struct PSBTEvaluation {
    std::optional<size_t> estimated_vsize;
    std::optional<FeeRate> estimated_feerate;
    /** May be negative when the outputs exceed the inputs. */
    std::optional<CAmount> fee;
    std::vector<PSBTInputEvaluation> inputs;
    PSBTRole next{PSBTRole::CREATOR};
    /** Empty unless the PSBT was found invalid. */
    std::string error;

    /** Drops the estimates and inputs and records why. */
    void MarkInvalid(const std::string& why);
};

/** Evaluates a copy of psbt (tx must be present) with no keys and no chain
 *  state; an invalid PSBT is reported in the result's error. */
PSBTEvaluation EvaluatePSBT(PartiallySignedTransaction psbt);

} // namespace node

#endif // QUENDAL_NODE_PSBT_H
