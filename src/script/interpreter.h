#ifndef QUENDAL_SCRIPT_INTERPRETER_H
#define QUENDAL_SCRIPT_INTERPRETER_H

#include <script/script.h>
#include <script/script_error.h>
#include <script/sigcheck.h>
#include <script/sighash.h>
#include <script/verify_flags.h>

#include <cstdint>
#include <span>
#include <vector>

/** Counted operations per script under BASE and WITNESS_V0. */
static constexpr int MAX_OPS_PER_SCRIPT{201};
/** Main plus alternate stack elements after each operation. */
static constexpr unsigned int MAX_STACK_SIZE{1000};
/** Signature budget charged per non-empty tapscript signature. */
static constexpr int64_t VALIDATION_WEIGHT_PER_SIGOP_PASSED{50};

using ScriptStack = std::vector<std::vector<unsigned char>>;

/** True when some byte is non-zero, except a lone sign bit in the last byte. */
bool StackValueIsTrue(std::span<const unsigned char> value);

/** Removes the top element; throws "popstack(): stack empty" on an empty stack. */
void popstack(ScriptStack& stack);

/** Deletes every occurrence of pattern that starts at an opcode boundary;
 *  returns how many were deleted. */
int RemoveSignaturePushes(CScript& script, const CScript& pattern);

/** The shared part of the single-signature opcodes: false when the script
 *  must fail (serror set), else true with the check result in success. */
bool EvalSignatureCheck(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                        CScript::const_iterator pbegincodehash, CScript::const_iterator pend,
                        ScriptExecutionContext& execdata, script_verify_flags flags,
                        const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError_t* serror,
                        bool& success);

/** Runs one script on the stack. On failure returns false with the error
 *  in serror (when given); the stack keeps the state it reached. sigversion
 *  must not be TAPROOT. */
bool ExecuteScript(ScriptStack& stack, const CScript& script, script_verify_flags flags,
                   const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecutionContext& execdata,
                   ScriptError_t* serror = nullptr);
bool ExecuteScript(ScriptStack& stack, const CScript& script, script_verify_flags flags,
                   const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError_t* serror = nullptr);

#endif // QUENDAL_SCRIPT_INTERPRETER_H
