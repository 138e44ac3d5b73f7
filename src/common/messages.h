#ifndef QUENDAL_COMMON_MESSAGES_H
#define QUENDAL_COMMON_MESSAGES_H

// Texts that several programs show for the same condition: fee estimate
// modes, the reasons behind a fee, and the errors of partially signed
// transactions and of transaction submission, bad or risky option values,
// and paths that cannot be looked at. Safe to call from any thread.

#include <util/fs.h>
#include <util/translation.h>

#include <cstdint>
#include <string>
#include <string_view>

enum class EstimateMode {
    UNSET = 0,
    ECONOMICAL = 1,
    CONSERVATIVE = 2,
};

//! Why a fee rate was chosen.
enum class FeeChoiceReason {
    NONE = 0,
    HALF_TARGET_60 = 1,
    TARGET_85 = 2,
    DOUBLE_TARGET_95 = 3,
    CONSERVATIVE_DOUBLE_TARGET = 4,
    MEMPOOL_MIN_FEE = 5,
    FALLBACK_FEE = 6,
    MINIMUM_REQUIRED_FEE = 7,
};

//! Errors of submitting a transaction to the memory pool and the network.
enum class TxSubmitError {
    OK = 0,
    INPUTS_MISSING_OR_SPENT = 1,
    ALREADY_IN_UTXO_SET = 2,
    REJECTED_BY_MEMPOOL = 3,
    MEMPOOL_INTERNAL_ERROR = 4,
    FEE_EXCEEDS_MAXIMUM = 5,
    BURN_EXCEEDS_MAXIMUM = 6,
    INVALID_PACKAGE = 7,
};

namespace common {

//! Errors of operations on partially signed transactions.
enum class PSBTError {
    INPUTS_MISSING_OR_SPENT = 0,
    SIGHASH_NOT_MATCHING = 1,
    SIGNER_NOT_FOUND = 2,
    SIGNER_FAILED = 3,
    SIGNER_NO_PSBT_SUPPORT = 4,
    NEEDS_MORE_DATA = 5,
    NO_ERRORS = 6,
};

/** Sets mode and returns true when text names a mode, ignoring ASCII case;
 *  false and mode unchanged otherwise. */
bool ParseFeeEstimateMode(std::string_view text, EstimateMode& mode);
/** The mode names, then one paragraph per mode; unset_description says what
 *  the unset mode falls back to. */
std::string FeeModesHelpText(const std::string& unset_description);
/** "Invalid estimate_mode parameter, must be one of: " and the quoted names. */
std::string FeeModeErrorText();
/** The mode names in table order, separated by separator. */
std::string JoinFeeModeNames(const std::string& separator);
/** The reason's text, "Unknown" for a value without one. */
std::string FeeReasonText(FeeChoiceReason reason);
bilingual_str PSBTErrorText(PSBTError error);
bilingual_str TransactionErrorText(TxSubmitError error);

/** "Invalid amount for -%s=<amount>: '%s'"; the name without its dash. */
bilingual_str InvalidAmountMessage(const std::string& option, const std::string& value);
/** "%s is set very high!"; the name with its dash. */
bilingual_str AmountHighWarning(const std::string& option);
/** "Invalid port specified in %s: '%s'"; the name with its dash. */
bilingual_str InvalidPortMessage(const std::string& option, const std::string& value);
/** "Cannot resolve -%s address: '%s'"; the name without its dash. */
bilingual_str ResolveFailedMessage(const std::string& option, const std::string& value);

/** A path or name as configuration messages show it: in double quotes, with
 *  '"' and '&' escaped by '&'; a path as an excerpt of at most a path's
 *  length, its control bytes escaped. */
std::string Quoted(const std::string& text);
std::string Quoted(const fs::path& path);
/** The start-up error for a path that a file-system call could not look at
 *  or create: "Cannot access %s: %s" with the path and the reason. */
bilingual_str PathAccessError(const fs::filesystem_error& e);

} // namespace common

#endif // QUENDAL_COMMON_MESSAGES_H
