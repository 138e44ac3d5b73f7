#ifndef QUENDAL_CONSENSUS_VALIDATION_H
#define QUENDAL_CONSENSUS_VALIDATION_H

#include <string>

/** Result codes of transaction checks. */
enum class TxValidationResult {
    TX_RESULT_UNSET = 0,
    TX_CONSENSUS = 1, //!< breach of a consensus rule
};

/** The outcome of transaction checks: valid, invalid (with code, reason and
 *  debug text) or an internal error. A fresh state is valid. */
class TxValidationState
{
public:
    enum class Mode { M_VALID = 0, M_INVALID = 1, M_ERROR = 2 };

    /** Marks the state invalid (unless already an error) and returns false,
     *  so a check can return the marking directly. */
    bool Invalid(TxValidationResult result, const std::string& reject_reason = "", const std::string& debug = "")
    {
        m_result = result;
        m_reject_reason = reject_reason;
        m_debug_message = debug;
        if (m_mode != Mode::M_ERROR) m_mode = Mode::M_INVALID;
        return false;
    }
    bool Error(const std::string& reject_reason)
    {
        if (m_mode == Mode::M_VALID) m_reject_reason = reject_reason;
        m_mode = Mode::M_ERROR;
        return false;
    }
    bool IsValid() const { return m_mode == Mode::M_VALID; }
    bool IsInvalid() const { return m_mode == Mode::M_INVALID; }
    bool IsError() const { return m_mode == Mode::M_ERROR; }
    TxValidationResult GetResult() const { return m_result; }
    const std::string& GetRejectReason() const { return m_reject_reason; }
    const std::string& GetDebugMessage() const { return m_debug_message; }

private:
    Mode m_mode{Mode::M_VALID};
    TxValidationResult m_result{TxValidationResult::TX_RESULT_UNSET};
    std::string m_reject_reason;
    std::string m_debug_message;
};

#endif // QUENDAL_CONSENSUS_VALIDATION_H
