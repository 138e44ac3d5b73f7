/*
 * Runs scripts opcode by opcode on a stack of byte vectors and reports the outcome through a bool
 * and an optional error code. ExecuteScript decodes an opcode, applies the limits that hold even
 * in skipped branches, then handles it inline or hands it to an Eval helper working on the same
 * stack. Helpers return false to abort the script; a failed signature check that need not abort
 * travels separately in a success flag. Malformed numbers are thrown as scriptnum_error from
 * inside helpers and become an error code in ExecuteScript. The start of the signed script code
 * and the separator position follow OP_CODESEPARATOR as the script runs.
 */
#include <script/interpreter.h>

#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <util/check.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

using valtype = std::vector<unsigned char>;

// False is the empty vector, the same bytes as the number zero. The returned reference is to a
// shared static, so callers push copies of it.
const valtype& VchFalse()
{
    static const valtype value;
    return value;
}

const valtype& VchTrue()
{
    static const valtype value{1};
    return value;
}

/** The nesting of OP_IF blocks as two counters: constant time whatever the depth. */
class ConditionStack
{
public:
    bool empty() const { return m_stack_size == 0; }
    bool all_true() const { return m_first_false_pos == NO_FALSE; }
    void push_back(bool value)
    {
        // Only the lowest false entry is remembered, since one false anywhere below is enough to
        // stop execution. Pushing true, false, false leaves the position at 1.
        if (m_first_false_pos == NO_FALSE && !value) m_first_false_pos = m_stack_size;
        ++m_stack_size;
    }
    void pop_back()
    {
        // The stack must not be empty: the counter is unsigned and would wrap. The OP_ENDIF case
        // checks this first.
        --m_stack_size;
        // Once the first false entry is gone, the entries left below it are all true.
        if (m_first_false_pos == m_stack_size) m_first_false_pos = NO_FALSE;
    }
    // Flips the innermost condition, and like pop_back needs a non-empty stack. When the lowest
    // false lies below the top, the flip changes nothing that all_true can see, so it is not
    // recorded: with three entries and the first false at 1, the top is 2 and the position stays
    // 1.
    void toggle_top()
    {
        if (m_first_false_pos == NO_FALSE) {
            m_first_false_pos = m_stack_size - 1;
        } else if (m_first_false_pos == m_stack_size - 1) {
            m_first_false_pos = NO_FALSE;
        }
    }

private:
    // Marks that no entry is false.
    static constexpr uint32_t NO_FALSE{std::numeric_limits<uint32_t>::max()};
    uint32_t m_stack_size{0};
    // Index of the lowest false entry, counted from the outermost block, or NO_FALSE.
    uint32_t m_first_false_pos{NO_FALSE};
};

// ExecuteScript asks this before it looks at whether the branch is executing, so one of these
// opcodes fails the script even where it would be skipped.
bool IsOpcodeDisabled(opcodetype opcode)
{
    switch (opcode) {
    case OP_CAT:
    case OP_SUBSTR:
    case OP_LEFT:
    case OP_RIGHT:
    case OP_INVERT:
    case OP_AND:
    case OP_OR:
    case OP_XOR:
    case OP_2MUL:
    case OP_2DIV:
    case OP_MUL:
    case OP_DIV:
    case OP_MOD:
    case OP_LSHIFT:
    case OP_RSHIFT:
        return true;
    default:
        return false;
    }
}

// Takes a negative index, -1 being the top; the unsigned addition wraps round to size minus that
// distance. Callers must check the depth first. The reference dies with the next push that
// reallocates the stack, which is why the duplicating opcodes copy before they push.
valtype& StackTop(ScriptStack& stack, int i) { return stack[stack.size() + i]; }

// Builds the signature as a complete push, opcode and data together, so that RemoveSignaturePushes
// can compare it with whole script elements.
CScript SignaturePattern(std::span<const unsigned char> sig)
{
    CScript pattern;
    pattern << sig;
    return pattern;
}

// Returns false only when the script must fail at once; whether the signature matched is told by
// success. A well-formed signature that does not verify therefore returns true with success false,
// unless NULLFAIL forbids it.
bool EvalLegacySignatureCheck(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                              CScript::const_iterator pbegincodehash, CScript::const_iterator pend,
                              script_verify_flags flags, const BaseSignatureChecker& checker, SigVersion sigversion,
                              ScriptError_t* serror, bool& success)
{
    // A copy, because the removal below edits it while the script itself is still running.
    CScript script_code(pbegincodehash, pend);
    // Legacy signatures cannot sign themselves: their pushes leave the script code.
    if (sigversion == SigVersion::BASE) {
        const int found{RemoveSignaturePushes(script_code, SignaturePattern(sig))};
        if (found > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) return SetError(serror, SERR_SIG_IN_SCRIPTCODE);
    }
    // Encodings are judged before the checker sees the signature, so a bad encoding aborts the
    // script instead of counting as a plain mismatch.
    if (!ValidateSignatureEncoding(sig, flags, serror) || !ValidatePubKeyEncoding(pubkey, flags, sigversion, serror)) {
        return false;
    }
    success = checker.CheckEcdsaSignature(sig, pubkey, script_code, sigversion);
    // Under NULLFAIL an empty signature is the one way to fail a check and go on.
    if (!success && (flags & SCRIPT_VERIFY_NULLFAIL) && !sig.empty()) return SetError(serror, SERR_NULLFAIL);
    return true;
}

// After a true return, success says whether a signature was given, not merely whether it matched:
// with a 32-byte key a non-empty signature that does not verify fails the whole script.
bool EvalTapscriptSignatureCheck(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                                 ScriptExecutionContext& execdata, script_verify_flags flags,
                                 const BaseSignatureChecker& checker, ScriptError_t* serror, bool& success)
{
    // The order of these rules is part of consensus.
    success = !sig.empty();
    // The budget is charged before the key is looked at, so a non-empty signature costs the same
    // with a key of unknown type. An empty one costs nothing.
    if (success) {
        // Whoever starts a tapscript run must have set the budget in execdata beforehand.
        Assert(execdata.m_validation_weight_left_init);
        execdata.m_validation_weight_left -= VALIDATION_WEIGHT_PER_SIGOP_PASSED;
        // A budget of exactly zero after the charge still passes.
        if (execdata.m_validation_weight_left < 0) return SetError(serror, SERR_TAPSCRIPT_VALIDATION_WEIGHT);
    }
    // An empty key fails even together with an empty signature.
    if (pubkey.empty()) return SetError(serror, SERR_TAPSCRIPT_EMPTY_PUBKEY);
    if (pubkey.size() == 32) {
        if (success && !checker.CheckSchnorrSignature(sig, pubkey, SigVersion::TAPSCRIPT, execdata, serror)) return false;
    } else if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE) {
        // Other key sizes are reserved for future soft forks.
        return SetError(serror, SERR_DISCOURAGE_UPGRADABLE_PUBKEYTYPE);
    }
    // A key of another size gets here unchecked when the discourage flag is off, and success then
    // stays true for a non-empty signature.
    return true;
}

// Replaces the element by its digest; N must be the digest length of Hasher. The digest goes to a
// local buffer first because top is both input and destination.
template <typename Hasher, size_t N>
void HashTop(valtype& top)
{
    unsigned char out[N];
    Hasher().Write(top.data(), top.size()).Finalize(out);
    top.assign(out, out + N);
}

void Hash256Top(valtype& top)
{
    unsigned char out[32];
    SHA256Hasher().Write(top.data(), top.size()).Finalize(out);
    // The second round may read and write the same buffer, as Write has taken in the bytes before
    // Finalize overwrites them.
    SHA256Hasher().Write(out, sizeof(out)).Finalize(out);
    top.assign(out, out + sizeof(out));
}

void Hash160Top(valtype& top)
{
    unsigned char out[20];
    Hash160Hasher().Write(top.data(), top.size()).Finalize(out);
    top.assign(out, out + sizeof(out));
}

// What EvalCheckMultisig reads of the running script's state. The two iterators bound the script
// code that signatures commit to, from after the last executed separator to the end. The opcode
// count is passed apart from it because it is changed.
struct MultisigFrame {
    CScript::const_iterator pbegincodehash;
    CScript::const_iterator pend;
    script_verify_flags flags;
    bool require_minimal;
    SigVersion sigversion;
};

// Reads from the top down: key count, keys, signature count, signatures, one extra element. For
// 2-of-3 the key count is at 1, the keys at 2 to 4, the signature count at 5, the signatures at 6
// and 7 and the extra element at 8. The index i walks this layout, and the depth is checked again
// whenever a count has moved it.
bool EvalCheckMultisig(ScriptStack& stack, opcodetype opcode, const MultisigFrame& frame, int& op_count,
                       const BaseSignatureChecker& checker, ScriptError_t* serror)
{
    if (frame.sigversion == SigVersion::TAPSCRIPT) return SetError(serror, SERR_TAPSCRIPT_CHECKMULTISIG);

    int i{1};
    if (static_cast<int>(stack.size()) < i) return SetError(serror, SERR_STACK_OPERATION);
    int keys_count{ScriptNum(StackTop(stack, -i), frame.require_minimal).GetInt32()};
    if (keys_count < 0 || keys_count > MAX_PUBKEYS_PER_MULTISIG) return SetError(serror, SERR_PUBKEY_COUNT);
    // Keys count towards the opcode limit as well, on top of the one already counted for the
    // opcode itself. The total stays with the caller for the rest of the script.
    op_count += keys_count;
    if (op_count > MAX_OPS_PER_SCRIPT) return SetError(serror, SERR_OP_COUNT);
    int ikey{++i};
    // Elements still to go before the signatures: both counts and the keys.
    int ikey2{keys_count + 2};
    i += keys_count;
    if (static_cast<int>(stack.size()) < i) return SetError(serror, SERR_STACK_OPERATION);
    // Zero signatures are allowed: the matching loop is then skipped and success stays true.
    int sigs_count{ScriptNum(StackTop(stack, -i), frame.require_minimal).GetInt32()};
    if (sigs_count < 0 || sigs_count > keys_count) return SetError(serror, SERR_SIG_COUNT);
    int isig{++i};
    i += sigs_count;
    // Here i includes the extra element: 8 in the 2-of-3 case.
    if (static_cast<int>(stack.size()) < i) return SetError(serror, SERR_STACK_OPERATION);

    CScript script_code(frame.pbegincodehash, frame.pend);
    if (frame.sigversion == SigVersion::BASE) {
        // All signatures are taken out before the first one is checked, since they are all
        // verified against the same script code.
        for (int k = 0; k < sigs_count; ++k) {
            const int found{RemoveSignaturePushes(script_code, SignaturePattern(StackTop(stack, -isig - k)))};
            if (found > 0 && (frame.flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) return SetError(serror, SERR_SIG_IN_SCRIPTCODE);
        }
    }

    bool success{true};
    // Each round uses up one key, and a signature only when it matches. Both lists are walked from
    // the top of the stack, so the last pushed come first. In 2-of-3, one miss leaves two keys for
    // two signatures and the loop goes on; a second miss leaves one key and ends it.
    while (success && sigs_count > 0) {
        const valtype& sig{StackTop(stack, -isig)};
        const valtype& pubkey{StackTop(stack, -ikey)};
        // Only pairs that are actually tried have their encoding checked. Keys left over when the
        // last signature has matched are never looked at, and changing that would change which
        // scripts are valid.
        if (!ValidateSignatureEncoding(sig, frame.flags, serror) ||
            !ValidatePubKeyEncoding(pubkey, frame.flags, frame.sigversion, serror)) {
            return false;
        }
        if (checker.CheckEcdsaSignature(sig, pubkey, script_code, frame.sigversion)) {
            ++isig;
            --sigs_count;
        }
        ++ikey;
        --keys_count;
        // Signatures must come in the order of their keys.
        if (sigs_count > keys_count) success = false;
    }

    // Pops everything but the extra element, i - 1 elements in all. In the 2-of-3 case ikey2
    // starts at 5 and reaches zero after the counts and keys are gone, so the NULLFAIL test sees
    // just the two signatures.
    while (i-- > 1) {
        if (!success && (frame.flags & SCRIPT_VERIFY_NULLFAIL) && !ikey2 && !StackTop(stack, -1).empty()) {
            return SetError(serror, SERR_NULLFAIL);
        }
        if (ikey2 > 0) --ikey2;
        stack.pop_back();
    }

    // The historic extra element; NULLDUMMY keeps it from being malleated.
    if (stack.empty()) return SetError(serror, SERR_STACK_OPERATION);
    if ((frame.flags & SCRIPT_VERIFY_NULLDUMMY) && !StackTop(stack, -1).empty()) return SetError(serror, SERR_NULLDUMMY);
    stack.pop_back();
    stack.push_back(success ? VchTrue() : VchFalse());
    if (opcode == OP_CHECKMULTISIGVERIFY) {
        if (!success) return SetError(serror, SERR_CHECKMULTISIGVERIFY);
        stack.pop_back();
    }
    return true;
}

// Numeric opcodes of one operand.
bool EvalUnaryNumeric(ScriptStack& stack, opcodetype opcode, bool require_minimal, ScriptError_t* serror)
{
    if (stack.empty()) return SetError(serror, SERR_STACK_OPERATION);
    // Numbers that are too long, or not minimal when that is required, throw out of this function
    // and are caught in ExecuteScript. Computing in 64 bits leaves room for results beyond the
    // operand range: 2147483647 plus 1 is pushed as a five-byte value.
    int64_t n{ScriptNum(StackTop(stack, -1), require_minimal).GetInt64()};
    switch (opcode) {
    case OP_1ADD: n += 1; break;
    case OP_1SUB: n -= 1; break;
    case OP_NEGATE: n = -n; break;
    case OP_ABS: n = n < 0 ? -n : n; break;
    case OP_NOT: n = (n == 0); break;
    case OP_0NOTEQUAL: n = (n != 0); break;
    default: Assert(false);
    }
    stack.pop_back();
    stack.push_back(EncodeScriptNum(n));
    return true;
}

// Numeric opcodes of two operands.
bool EvalBinaryNumeric(ScriptStack& stack, opcodetype opcode, bool require_minimal, ScriptError_t* serror)
{
    if (stack.size() < 2) return SetError(serror, SERR_STACK_OPERATION);
    // The deeper element is the left operand, so 5 3 OP_SUB gives 2.
    const int64_t a{ScriptNum(StackTop(stack, -2), require_minimal).GetInt64()};
    const int64_t b{ScriptNum(StackTop(stack, -1), require_minimal).GetInt64()};
    int64_t r;
    switch (opcode) {
    case OP_ADD: r = a + b; break;
    case OP_SUB: r = a - b; break;
    case OP_BOOLAND: r = (a != 0 && b != 0); break;
    case OP_BOOLOR: r = (a != 0 || b != 0); break;
    case OP_NUMEQUAL:
    case OP_NUMEQUALVERIFY: r = (a == b); break;
    case OP_NUMNOTEQUAL: r = (a != b); break;
    case OP_LESSTHAN: r = (a < b); break;
    case OP_GREATERTHAN: r = (a > b); break;
    case OP_LESSTHANOREQUAL: r = (a <= b); break;
    case OP_GREATERTHANOREQUAL: r = (a >= b); break;
    case OP_MIN: r = std::min(a, b); break;
    case OP_MAX: r = std::max(a, b); break;
    default: Assert(false); r = 0;
    }
    stack.pop_back();
    stack.pop_back();
    stack.push_back(EncodeScriptNum(r));
    if (opcode == OP_NUMEQUALVERIFY) {
        // Zero encodes as the empty vector, which reads as false. On failure the result stays on
        // the stack; on success it is removed.
        if (!StackValueIsTrue(StackTop(stack, -1))) return SetError(serror, SERR_NUMEQUALVERIFY);
        stack.pop_back();
    }
    return true;
}

// Opcodes that only rearrange the stack.
bool EvalStackOp(ScriptStack& stack, ScriptStack& altstack, opcodetype opcode, bool require_minimal, ScriptError_t* serror)
{
    // The depth test that has to come before any StackTop or erase below; a failed one leaves the
    // stack as it was.
    auto needs = [&](size_t n) { return stack.size() >= n; };
    switch (opcode) {
    case OP_TOALTSTACK:
        if (!needs(1)) return SetError(serror, SERR_STACK_OPERATION);
        // Moving is fine here because the emptied element is popped straight away.
        altstack.push_back(std::move(stack.back()));
        stack.pop_back();
        return true;
    case OP_FROMALTSTACK:
        if (altstack.empty()) return SetError(serror, SERR_ALTSTACK_OPERATION);
        stack.push_back(std::move(altstack.back()));
        altstack.pop_back();
        return true;
    case OP_2DROP:
        if (!needs(2)) return SetError(serror, SERR_STACK_OPERATION);
        stack.pop_back();
        stack.pop_back();
        return true;
    case OP_2DUP: {
        if (!needs(2)) return SetError(serror, SERR_STACK_OPERATION);
        // Both values are copied out before the first push, which could reallocate the stack and
        // leave references into it dangling.
        valtype v1{StackTop(stack, -2)}, v2{StackTop(stack, -1)};
        stack.push_back(std::move(v1));
        stack.push_back(std::move(v2));
        return true;
    }
    case OP_3DUP: {
        if (!needs(3)) return SetError(serror, SERR_STACK_OPERATION);
        valtype v1{StackTop(stack, -3)}, v2{StackTop(stack, -2)}, v3{StackTop(stack, -1)};
        stack.push_back(std::move(v1));
        stack.push_back(std::move(v2));
        stack.push_back(std::move(v3));
        return true;
    }
    case OP_2OVER: {
        if (!needs(4)) return SetError(serror, SERR_STACK_OPERATION);
        valtype v1{StackTop(stack, -4)}, v2{StackTop(stack, -3)};
        stack.push_back(std::move(v1));
        stack.push_back(std::move(v2));
        return true;
    }
    case OP_2ROT: {
        if (!needs(6)) return SetError(serror, SERR_STACK_OPERATION);
        valtype v1{std::move(StackTop(stack, -6))}, v2{std::move(StackTop(stack, -5))};
        // The two moved-from slots are erased before the values go back on top: a b c d e f
        // becomes c d e f a b.
        stack.erase(stack.end() - 6, stack.end() - 4);
        stack.push_back(std::move(v1));
        stack.push_back(std::move(v2));
        return true;
    }
    case OP_2SWAP:
        if (!needs(4)) return SetError(serror, SERR_STACK_OPERATION);
        // The pairs trade places and keep their inner order: a b c d becomes c b a d, then c d a
        // b.
        std::swap(StackTop(stack, -4), StackTop(stack, -2));
        std::swap(StackTop(stack, -3), StackTop(stack, -1));
        return true;
    case OP_IFDUP:
        if (!needs(1)) return SetError(serror, SERR_STACK_OPERATION);
        if (StackValueIsTrue(StackTop(stack, -1))) {
            valtype v{StackTop(stack, -1)};
            stack.push_back(std::move(v));
        }
        return true;
    case OP_DEPTH:
        // The size is taken before the push, so the new element does not count itself.
        stack.push_back(EncodeScriptNum(static_cast<int64_t>(stack.size())));
        return true;
    case OP_DROP:
        if (!needs(1)) return SetError(serror, SERR_STACK_OPERATION);
        stack.pop_back();
        return true;
    case OP_DUP: {
        if (!needs(1)) return SetError(serror, SERR_STACK_OPERATION);
        valtype v{StackTop(stack, -1)};
        stack.push_back(std::move(v));
        return true;
    }
    case OP_NIP:
        if (!needs(2)) return SetError(serror, SERR_STACK_OPERATION);
        stack.erase(stack.end() - 2);
        return true;
    case OP_OVER: {
        if (!needs(2)) return SetError(serror, SERR_STACK_OPERATION);
        valtype v{StackTop(stack, -2)};
        stack.push_back(std::move(v));
        return true;
    }
    case OP_PICK:
    case OP_ROLL: {
        if (!needs(2)) return SetError(serror, SERR_STACK_OPERATION);
        const int n{ScriptNum(StackTop(stack, -1), require_minimal).GetInt32()};
        stack.pop_back();
        // Checked after the index has been popped, so n counts from the element that was beneath
        // it. With a b c left, 0 means c, 2 means a and 3 fails.
        if (n < 0 || n >= static_cast<int>(stack.size())) return SetError(serror, SERR_STACK_OPERATION);
        if (opcode == OP_ROLL) {
            // OP_ROLL takes the element out of its place, while OP_PICK below leaves it there and
            // pushes a copy.
            valtype v{std::move(StackTop(stack, -n - 1))};
            stack.erase(stack.end() - n - 1);
            stack.push_back(std::move(v));
        } else {
            valtype v{StackTop(stack, -n - 1)};
            stack.push_back(std::move(v));
        }
        return true;
    }
    case OP_ROT:
        if (!needs(3)) return SetError(serror, SERR_STACK_OPERATION);
        // Two swaps bring the third element to the top: a b c becomes b a c, then b c a.
        std::swap(StackTop(stack, -3), StackTop(stack, -2));
        std::swap(StackTop(stack, -2), StackTop(stack, -1));
        return true;
    case OP_SWAP:
        if (!needs(2)) return SetError(serror, SERR_STACK_OPERATION);
        std::swap(StackTop(stack, -2), StackTop(stack, -1));
        return true;
    case OP_TUCK: {
        if (!needs(2)) return SetError(serror, SERR_STACK_OPERATION);
        valtype v{StackTop(stack, -1)};
        // The copy goes under the top two: a b becomes b a b.
        stack.insert(stack.end() - 2, std::move(v));
        return true;
    }
    default:
        Assert(false);
        return false;
    }
}

// The operand is left on the stack on success, so a script that no longer needs it must drop it
// itself.
bool EvalLockTimeOp(ScriptStack& stack, opcodetype opcode, script_verify_flags flags, bool require_minimal,
                    const BaseSignatureChecker& checker, ScriptError_t* serror)
{
    // Without its flag the opcode does nothing at all: not even an empty stack is an error.
    if (opcode == OP_CHECKLOCKTIMEVERIFY && !(flags & SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY)) return true;
    if (opcode == OP_CHECKSEQUENCEVERIFY && !(flags & SCRIPT_VERIFY_CHECKSEQUENCEVERIFY)) return true;
    if (stack.empty()) return SetError(serror, SERR_STACK_OPERATION);
    // Five bytes: lock times reach 2^32 - 1, beyond four-byte numbers.
    const ScriptNum n{StackTop(stack, -1), require_minimal, 5};
    if (n.GetInt64() < 0) return SetError(serror, SERR_NEGATIVE_LOCKTIME);
    if (opcode == OP_CHECKLOCKTIMEVERIFY) {
        if (!checker.CheckLockTime(n)) return SetError(serror, SERR_UNSATISFIED_LOCKTIME);
    } else {
        // An operand with the disable bit set succeeds without the checker being asked.
        if (n.GetInt64() & SEQUENCE_LOCKTIME_DISABLE_FLAG) return true;
        if (!checker.CheckSequence(n)) return SetError(serror, SERR_UNSATISFIED_LOCKTIME);
    }
    return true;
}

} // namespace

// False is any run of zero bytes, including none, where the last byte may also be 0x80, the sign
// bit of a little-endian number. So 00 80 is false, but 80 00 is true because its 0x80 is not the
// last byte.
bool StackValueIsTrue(std::span<const unsigned char> value)
{
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != 0) {
            // Negative zero is false.
            return !(i == value.size() - 1 && value[i] == 0x80);
        }
    }
    return false;
}

void popstack(ScriptStack& stack)
{
    // Popping an empty vector is undefined behaviour, so this throws instead.
    if (stack.empty()) throw std::runtime_error("popstack(): stack empty");
    stack.pop_back();
}

// Deletes pattern from script and returns how often it was found. Matches are tried only where an
// opcode starts, so the same bytes inside the data of a longer push stay.
int RemoveSignaturePushes(CScript& script, const CScript& pattern)
{
    // An empty pattern would match without moving pc, and the inner loop would never end.
    if (pattern.empty()) return 0;
    int found{0};
    CScript result;
    CScript::const_iterator pc{script.begin()}, pc2{script.begin()};
    const CScript::const_iterator end{script.end()};
    opcodetype opcode;
    do {
        // Copies the element that NextOp has just stepped over; in the first round the range is
        // empty.
        result.insert(result.end(), pc2, pc);
        // Loops because several copies may follow one another directly.
        while (static_cast<size_t>(end - pc) >= pattern.size() && std::equal(pattern.begin(), pattern.end(), pc)) {
            pc = pc + pattern.size();
            ++found;
        }
        pc2 = pc;
    } while (script.NextOp(pc, opcode));
    // NextOp also stops at bytes it cannot decode, so the rest is copied as it stands from pc2.
    // Without a match the script is left untouched and result is dropped.
    if (found > 0) {
        result.insert(result.end(), pc2, end);
        script = std::move(result);
    }
    return found;
}

// Returns false when the script must fail, with serror set; otherwise success holds the result for
// the opcode to push. The two must not be confused: a false success alone lets the script
// continue.
bool EvalSignatureCheck(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                        CScript::const_iterator pbegincodehash, CScript::const_iterator pend,
                        ScriptExecutionContext& execdata, script_verify_flags flags,
                        const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError_t* serror,
                        bool& success)
{
    switch (sigversion) {
    case SigVersion::BASE:
    case SigVersion::WITNESS_V0:
        // Both older versions check ECDSA against the script code between the iterators; tapscript
        // gets what it needs from execdata instead.
        return EvalLegacySignatureCheck(sig, pubkey, pbegincodehash, pend, flags, checker, sigversion, serror, success);
    case SigVersion::TAPSCRIPT:
        return EvalTapscriptSignatureCheck(sig, pubkey, execdata, flags, checker, serror, success);
    case SigVersion::TAPROOT:
        break;
    }
    // Key-path spends run no script.
    Assert(false);
    return false;
}

// A true return means that the script ran to its end, not that it left a true value: callers must
// judge the final stack themselves. On failure the stack stays as it was when the error struck.
bool ExecuteScript(ScriptStack& stack, const CScript& script, script_verify_flags flags,
                   const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecutionContext& execdata,
                   ScriptError_t* serror)
{
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0 || sigversion == SigVersion::TAPSCRIPT);
    // A default in case a path fails without naming its own error.
    SetError(serror, SERR_UNKNOWN);
    const bool legacy_limits{sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0};
    // Script size and opcode count are limited for the two older versions only; tapscript
    // signature checks draw on a weight budget instead.
    if (legacy_limits && script.size() > MAX_SCRIPT_SIZE) return SetError(serror, SERR_SCRIPT_SIZE);

    CScript::const_iterator pc{script.begin()};
    const CScript::const_iterator pend{script.end()};
    CScript::const_iterator pbegincodehash{script.begin()};
    opcodetype opcode;
    valtype push_value;
    ConditionStack exec_stack;
    ScriptStack altstack;
    int op_count{0};
    const bool require_minimal{(flags & SCRIPT_VERIFY_MINIMALDATA) != 0};
    // Counts opcodes, not bytes, and those in skipped branches too.
    uint32_t opcode_pos{0};
    // Stands for no separator executed yet. It is set anew on every run, so an execdata used
    // before does not carry an old position over.
    execdata.m_codeseparator_pos = 0xFFFFFFFFU;
    execdata.m_codeseparator_pos_init = true;

    try {
        for (; pc < pend; ++opcode_pos) {
            // Taken before the opcode is handled, so a change made by OP_IF, OP_ELSE or OP_ENDIF
            // takes effect from the next opcode on.
            const bool executing{exec_stack.all_true()};

            // Moves pc past the opcode and its data; the OP_CODESEPARATOR case relies on that.
            if (!CScript::NextOp(pc, pend, opcode, &push_value)) return SetError(serror, SERR_BAD_OPCODE);
            // Oversized pushes fail in skipped branches as well, unlike the minimal-push rule
            // further down.
            if (push_value.size() > MAX_SCRIPT_ELEMENT_SIZE) return SetError(serror, SERR_PUSH_SIZE);
            // Pushes and the small-number opcodes up to OP_16 are free. The others count even when
            // skipped, up to exactly MAX_OPS_PER_SCRIPT.
            if (legacy_limits && opcode > OP_16 && ++op_count > MAX_OPS_PER_SCRIPT) return SetError(serror, SERR_OP_COUNT);
            // Disabled and constant-script-code rules hold even in unexecuted branches.
            if (IsOpcodeDisabled(opcode)) return SetError(serror, SERR_DISABLED_OPCODE);
            if (opcode == OP_CODESEPARATOR && sigversion == SigVersion::BASE && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) {
                return SetError(serror, SERR_CODESEPARATOR_IN_LEGACY);
            }

            if (executing && opcode <= OP_PUSHDATA4) {
                if (require_minimal && !IsMinimalPush(push_value, opcode)) return SetError(serror, SERR_MINIMALDATA);
                stack.push_back(push_value);
            } else if (executing || (OP_IF <= opcode && opcode <= OP_ENDIF)) {
                // In a skipped branch only the range from OP_IF to OP_ENDIF arrives here, which
                // keeps nested blocks balanced.
                switch (opcode) {
                case OP_1NEGATE:
                case OP_1: case OP_2: case OP_3: case OP_4: case OP_5: case OP_6: case OP_7: case OP_8:
                case OP_9: case OP_10: case OP_11: case OP_12: case OP_13: case OP_14: case OP_15: case OP_16:
                    // Subtracting the code just below OP_1 gives the value itself: OP_1 pushes 1,
                    // OP_16 pushes 16, and OP_1NEGATE, two codes below OP_1, pushes -1.
                    stack.push_back(EncodeScriptNum(static_cast<int>(opcode) - static_cast<int>(OP_1 - 1)));
                    break;

                case OP_NOP:
                    break;

                case OP_CHECKLOCKTIMEVERIFY:
                case OP_CHECKSEQUENCEVERIFY:
                    if (!EvalLockTimeOp(stack, opcode, flags, require_minimal, checker, serror)) return false;
                    break;

                case OP_NOP1: case OP_NOP4: case OP_NOP5: case OP_NOP6: case OP_NOP7: case OP_NOP8: case OP_NOP9:
                case OP_NOP10:
                    if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS) return SetError(serror, SERR_DISCOURAGE_UPGRADABLE_NOPS);
                    break;

                case OP_IF:
                case OP_NOTIF: {
                    // An OP_IF inside a skipped branch takes nothing from the stack and enters as
                    // false. Its own OP_ELSE cannot start execution, since the false entry further
                    // out remains.
                    bool value{false};
                    if (executing) {
                        if (stack.empty()) return SetError(serror, SERR_STACK_OPERATION);
                        const valtype& top{StackTop(stack, -1)};
                        // Minimal conditions are the empty vector and the single byte 1. Tapscript
                        // always demands one, witness version 0 only under the flag, and base
                        // scripts accept any value.
                        const bool minimal{top.empty() || (top.size() == 1 && top[0] == 1)};
                        if (sigversion == SigVersion::TAPSCRIPT && !minimal) return SetError(serror, SERR_TAPSCRIPT_MINIMALIF);
                        if (sigversion == SigVersion::WITNESS_V0 && (flags & SCRIPT_VERIFY_MINIMALIF) && !minimal) {
                            return SetError(serror, SERR_MINIMALIF);
                        }
                        // Read before the pop, because top refers to the element about to be
                        // removed.
                        value = StackValueIsTrue(top);
                        if (opcode == OP_NOTIF) value = !value;
                        stack.pop_back();
                    }
                    exec_stack.push_back(value);
                    break;
                }
                case OP_ELSE:
                    if (exec_stack.empty()) return SetError(serror, SERR_UNBALANCED_IF);
                    // Nothing limits a block to one OP_ELSE; each further one flips the branch
                    // again.
                    exec_stack.toggle_top();
                    break;
                case OP_ENDIF:
                    if (exec_stack.empty()) return SetError(serror, SERR_UNBALANCED_IF);
                    exec_stack.pop_back();
                    break;

                case OP_VERIFY:
                    if (stack.empty()) return SetError(serror, SERR_STACK_OPERATION);
                    if (!StackValueIsTrue(StackTop(stack, -1))) return SetError(serror, SERR_VERIFY);
                    stack.pop_back();
                    break;
                case OP_RETURN:
                    return SetError(serror, SERR_OP_RETURN);

                case OP_TOALTSTACK: case OP_FROMALTSTACK: case OP_2DROP: case OP_2DUP: case OP_3DUP: case OP_2OVER:
                case OP_2ROT: case OP_2SWAP: case OP_IFDUP: case OP_DEPTH: case OP_DROP: case OP_DUP: case OP_NIP:
                case OP_OVER: case OP_PICK: case OP_ROLL: case OP_ROT: case OP_SWAP: case OP_TUCK:
                    if (!EvalStackOp(stack, altstack, opcode, require_minimal, serror)) return false;
                    break;

                case OP_SIZE:
                    if (stack.empty()) return SetError(serror, SERR_STACK_OPERATION);
                    // The measured element stays on the stack below its length.
                    stack.push_back(EncodeScriptNum(static_cast<int64_t>(StackTop(stack, -1).size())));
                    break;

                case OP_EQUAL:
                case OP_EQUALVERIFY: {
                    if (stack.size() < 2) return SetError(serror, SERR_STACK_OPERATION);
                    // Compares bytes, not numbers: zero and negative zero are different here,
                    // while OP_NUMEQUAL works on the decoded values.
                    const bool equal{StackTop(stack, -2) == StackTop(stack, -1)};
                    stack.pop_back();
                    stack.pop_back();
                    stack.push_back(equal ? VchTrue() : VchFalse());
                    if (opcode == OP_EQUALVERIFY) {
                        if (!equal) return SetError(serror, SERR_EQUALVERIFY);
                        stack.pop_back();
                    }
                    break;
                }

                case OP_1ADD: case OP_1SUB: case OP_NEGATE: case OP_ABS: case OP_NOT: case OP_0NOTEQUAL:
                    if (!EvalUnaryNumeric(stack, opcode, require_minimal, serror)) return false;
                    break;

                case OP_ADD: case OP_SUB: case OP_BOOLAND: case OP_BOOLOR: case OP_NUMEQUAL: case OP_NUMEQUALVERIFY:
                case OP_NUMNOTEQUAL: case OP_LESSTHAN: case OP_GREATERTHAN: case OP_LESSTHANOREQUAL:
                case OP_GREATERTHANOREQUAL: case OP_MIN: case OP_MAX:
                    if (!EvalBinaryNumeric(stack, opcode, require_minimal, serror)) return false;
                    break;

                case OP_WITHIN: {
                    if (stack.size() < 3) return SetError(serror, SERR_STACK_OPERATION);
                    const int64_t x{ScriptNum(StackTop(stack, -3), require_minimal).GetInt64()};
                    const int64_t min{ScriptNum(StackTop(stack, -2), require_minimal).GetInt64()};
                    const int64_t max{ScriptNum(StackTop(stack, -1), require_minimal).GetInt64()};
                    stack.pop_back();
                    stack.pop_back();
                    stack.pop_back();
                    // The lower bound is included and the upper one is not: within 5 and 8, 5
                    // gives true and 8 gives false.
                    stack.push_back(min <= x && x < max ? VchTrue() : VchFalse());
                    break;
                }

                case OP_RIPEMD160: case OP_SHA1: case OP_SHA256: case OP_HASH160: case OP_HASH256: {
                    if (stack.empty()) return SetError(serror, SERR_STACK_OPERATION);
                    valtype& top{StackTop(stack, -1)};
                    if (opcode == OP_RIPEMD160) HashTop<RIPEMD160Hasher, 20>(top);
                    else if (opcode == OP_SHA1) HashTop<SHA1Hasher, 20>(top);
                    else if (opcode == OP_SHA256) HashTop<SHA256Hasher, 32>(top);
                    else if (opcode == OP_HASH160) Hash160Top(top);
                    else Hash256Top(top);
                    break;
                }

                case OP_CODESEPARATOR:
                    // Signatures commit only to the script after the last executed separator.
                    pbegincodehash = pc;
                    // The opcode index of the separator, kept in execdata for the tapscript
                    // signature check.
                    execdata.m_codeseparator_pos = opcode_pos;
                    break;

                case OP_CHECKSIG:
                case OP_CHECKSIGVERIFY: {
                    if (stack.size() < 2) return SetError(serror, SERR_STACK_OPERATION);
                    bool success{true};
                    // The key is on top and the signature below it. Both are passed as views of
                    // stack elements, so they can be popped only after the call.
                    if (!EvalSignatureCheck(StackTop(stack, -2), StackTop(stack, -1), pbegincodehash, pend, execdata,
                                            flags, checker, sigversion, serror, success)) {
                        return false;
                    }
                    stack.pop_back();
                    stack.pop_back();
                    stack.push_back(success ? VchTrue() : VchFalse());
                    if (opcode == OP_CHECKSIGVERIFY) {
                        if (!success) return SetError(serror, SERR_CHECKSIGVERIFY);
                        stack.pop_back();
                    }
                    break;
                }

                case OP_CHECKSIGADD: {
                    // Outside tapscript this counts as an unknown opcode, and as such fails only
                    // when it is executed.
                    if (sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0) return SetError(serror, SERR_BAD_OPCODE);
                    if (stack.size() < 3) return SetError(serror, SERR_STACK_OPERATION);
                    // The running count lies between the signature below and the key on top.
                    const int64_t n{ScriptNum(StackTop(stack, -2), require_minimal).GetInt64()};
                    bool success{true};
                    if (!EvalSignatureCheck(StackTop(stack, -3), StackTop(stack, -1), pbegincodehash, pend, execdata,
                                            flags, checker, sigversion, serror, success)) {
                        return false;
                    }
                    stack.pop_back();
                    stack.pop_back();
                    stack.pop_back();
                    // A valid signature turns a count of 2 into 3 and an empty one leaves it at 2,
                    // so a chain of these opcodes counts signatures for a final comparison.
                    stack.push_back(EncodeScriptNum(n + (success ? 1 : 0)));
                    break;
                }

                case OP_CHECKMULTISIG:
                case OP_CHECKMULTISIGVERIFY:
                    if (!EvalCheckMultisig(stack, opcode, {pbegincodehash, pend, flags, require_minimal, sigversion},
                                           op_count, checker, serror)) {
                        return false;
                    }
                    break;

                default:
                    // Opcodes without a case fail only when executed, except those between OP_IF
                    // and OP_ENDIF, which get here from skipped branches too.
                    return SetError(serror, SERR_BAD_OPCODE);
                }
            }

            // The two stacks share one limit, tested after the opcode is done, so moving elements
            // to the alternate stack gains no room.
            if (stack.size() + altstack.size() > MAX_STACK_SIZE) return SetError(serror, SERR_STACK_SIZE);
        }
    } catch (const scriptnum_error&) {
        // Number errors from the helpers end up here, which is why they can decode operands
        // without checking for failure.
        return SetError(serror, SERR_SCRIPTNUM);
    } catch (...) {
        // Any other exception becomes a failed script too, and none from the loop reaches the
        // caller.
        return SetError(serror, SERR_UNKNOWN);
    }

    // A block still open at the end fails the script even when its last branch was executing.
    if (!exec_stack.empty()) return SetError(serror, SERR_UNBALANCED_IF);
    return SetSuccess(serror);
}

bool ExecuteScript(ScriptStack& stack, const CScript& script, script_verify_flags flags,
                   const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError_t* serror)
{
    // This context ends with the call; callers that need to set it up or read it afterwards use
    // the other overload.
    ScriptExecutionContext execdata;
    return ExecuteScript(stack, script, flags, checker, sigversion, execdata, serror);
}
