#ifndef QUENDAL_SCRIPT_SCRIPT_ERROR_H
#define QUENDAL_SCRIPT_SCRIPT_ERROR_H

#include <string>

/** Why a script check failed. The numbering is stored and compared, so it
 *  never changes; new codes go at the end. */
enum ScriptError_t {
    SERR_OK = 0,
    SERR_UNKNOWN,
    SERR_EVAL_FALSE,
    SERR_OP_RETURN,

    // Limits.
    SERR_SCRIPTNUM,
    SERR_SCRIPT_SIZE,
    SERR_PUSH_SIZE,
    SERR_OP_COUNT,
    SERR_STACK_SIZE,
    SERR_SIG_COUNT,
    SERR_PUBKEY_COUNT,

    // Failed VERIFY operations.
    SERR_VERIFY,
    SERR_EQUALVERIFY,
    SERR_CHECKMULTISIGVERIFY,
    SERR_CHECKSIGVERIFY,
    SERR_NUMEQUALVERIFY,

    // Logical and format errors.
    SERR_BAD_OPCODE,
    SERR_DISABLED_OPCODE,
    SERR_STACK_OPERATION,
    SERR_ALTSTACK_OPERATION,
    SERR_UNBALANCED_IF,

    // Lock times.
    SERR_NEGATIVE_LOCKTIME,
    SERR_UNSATISFIED_LOCKTIME,

    // Malleability.
    SERR_SIG_HASHTYPE,
    SERR_SIG_DER,
    SERR_MINIMALDATA,
    SERR_SIGPUSHONLY,
    SERR_SIG_HIGH_S,
    SERR_NULLDUMMY,
    SERR_PUBKEYTYPE,
    SERR_CLEANSTACK,
    SERR_MINIMALIF,
    SERR_NULLFAIL,

    // Soft-fork safeness.
    SERR_DISCOURAGE_UPGRADABLE_NOPS,
    SERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM,
    SERR_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION,
    SERR_DISCOURAGE_OP_SUCCESS,
    SERR_DISCOURAGE_UPGRADABLE_PUBKEYTYPE,

    // Witness programs.
    SERR_WITNESS_PROGRAM_WRONG_LENGTH,
    SERR_WITNESS_PROGRAM_EMPTY_WITNESS,
    SERR_WITNESS_PROGRAM_MISMATCH,
    SERR_WITNESS_MALLEATED,
    SERR_WITNESS_MALLEATED_P2SH,
    SERR_WITNESS_UNEXPECTED,
    SERR_WITNESS_PUBKEYTYPE,

    // Taproot.
    SERR_SCHNORR_SIG_SIZE,
    SERR_SCHNORR_SIG_HASHTYPE,
    SERR_SCHNORR_SIG,
    SERR_TAPROOT_CONTROL_SIZE,
    SERR_TAPSCRIPT_VALIDATION_WEIGHT,
    SERR_TAPSCRIPT_CHECKMULTISIG,
    SERR_TAPSCRIPT_MINIMALIF,
    SERR_TAPSCRIPT_EMPTY_PUBKEY,

    // Constant script code.
    SERR_CODESEPARATOR_IN_LEGACY,
    SERR_SIG_IN_SCRIPTCODE,

    SERR_ERROR_COUNT
};

static_assert(SERR_SIG_IN_SCRIPTCODE == 54, "script error codes are fixed");

/** Stores error in *ret when ret is given; returns false, for `return SetError(...)`. */
inline bool SetError(ScriptError_t* ret, ScriptError_t error)
{
    if (ret) *ret = error;
    return false;
}

/** Stores SERR_OK in *ret when ret is given; returns true. */
inline bool SetSuccess(ScriptError_t* ret)
{
    if (ret) *ret = SERR_OK;
    return true;
}

/** The message of an error code; "unknown error" for codes it does not know. */
std::string ScriptErrorText(ScriptError_t error);

#endif // QUENDAL_SCRIPT_SCRIPT_ERROR_H
