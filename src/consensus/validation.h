#ifndef QUENDAL_CONSENSUS_VALIDATION_H
#define QUENDAL_CONSENSUS_VALIDATION_H

#include <string>

/** Result codes of transaction checks. */
enum class TxValidationResult {
    TX_RESULT_NONE = 0,
    TX_CONSENSUS = 1,           //!< breach of a consensus rule
    TX_NONSTANDARD_INPUTS = 2,  //!< an input spends a non-standard output
    TX_NONSTANDARD = 3,         //!< breaks a standardness rule
    TX_INPUTS_MISSING = 4,      //!< an input is missing or already spent
    TX_SPEND_TOO_EARLY = 5,     //!< not final yet, or spends an immature coinbase
    TX_WITNESS_ALTERED = 6,     //!< witness data was changed or is non-standard
    TX_WITNESS_REMOVED = 7,     //!< witness data was stripped from a witness spend
    TX_ALREADY_KNOWN = 8,       //!< already in the pool or otherwise known
    TX_POOL_POLICY = 9,         //!< breaks a memory-pool limit
    TX_NO_POOL = 10,            //!< there is no memory pool
    TX_FEE_RETRY = 11,          //!< fee too low for now; may be accepted later
};

/** Result codes of block and header checks. */
enum class BlockValidationResult {
    BLOCK_RESULT_NONE = 0,
    BLOCK_CONSENSUS = 1,          //!< breach of a consensus rule
    BLOCK_PREVIOUSLY_INVALID = 2, //!< already known invalid
    BLOCK_BAD_HEADER = 3,         //!< bad proof of work, target, time or version
    BLOCK_MUTATED = 4,            //!< the data does not match the header; the header may still be good
    BLOCK_PREV_NOT_FOUND = 5,     //!< the parent is unknown
    BLOCK_PREV_INVALID = 6,       //!< the parent is known invalid
    BLOCK_TIME_TOO_NEW = 7,       //!< timestamp too far in the future
    BLOCK_TOO_LITTLE_WORK = 8,    //!< on a chain with too little work
};

/** The outcome of a check: valid, invalid (with a result code, a short reject
 *  reason and debug text) or an error (the check could not be completed; the
 *  object may be fine). A fresh state is valid; an error stays an error. */
template <typename Result>
class ValidationState
{
public:
    enum class ValidationMode { MODE_VALID = 0, MODE_INVALID = 1, MODE_ERROR = 2 };

    /** Records the failed rule; returns false so a check can return the mark. */
    bool MarkInvalid(Result result, const std::string& reject_reason = "", const std::string& debug_message = "")
    {
        m_result = result;
        m_reject_reason = reject_reason;
        m_debug_message = debug_message;
        if (m_mode != ValidationMode::MODE_ERROR) m_mode = ValidationMode::MODE_INVALID;
        return false;
    }
    /** Marks the check as not completed, keeping a reason set by an earlier invalid mark. */
    bool MarkError(const std::string& reject_reason)
    {
        if (m_mode == ValidationMode::MODE_VALID) m_reject_reason = reject_reason;
        m_mode = ValidationMode::MODE_ERROR;
        return false;
    }
    bool IsValid() const { return m_mode == ValidationMode::MODE_VALID; }
    bool IsInvalid() const { return m_mode == ValidationMode::MODE_INVALID; }
    bool IsError() const { return m_mode == ValidationMode::MODE_ERROR; }
    Result GetResult() const { return m_result; }
    const std::string& GetRejectReason() const { return m_reject_reason; }
    const std::string& GetDebugMessage() const { return m_debug_message; }

    /** "Valid", or the reject reason with ", " and the debug message when there is one. */
    std::string Describe() const
    {
        if (IsValid()) return "Valid";
        if (m_debug_message.empty()) return m_reject_reason;
        return m_reject_reason + ", " + m_debug_message;
    }

private:
    ValidationMode m_mode{ValidationMode::MODE_VALID};
    Result m_result{};
    std::string m_reject_reason;
    std::string m_debug_message;
};

class TxValidationState : public ValidationState<TxValidationResult>
{
};
class BlockValidationState : public ValidationState<BlockValidationResult>
{
};

#endif // QUENDAL_CONSENSUS_VALIDATION_H
