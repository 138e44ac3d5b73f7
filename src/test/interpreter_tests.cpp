/*
 * Checks the script interpreter against exact error codes. Most opcode behaviour sits in a table
 * of assembly strings: each row is parsed, wrapped in a pair of transactions and passed through
 * VerifyInputScript, and the resulting error is compared with the expected one. The limit tests
 * build their scripts in code because they need exact counts of bytes, opcodes or elements. Tests
 * that depend on the signature version call ExecuteScript directly with a stack of their own; that
 * stack, and the tapscript context where one is used, keeps its changes between calls, so the
 * order of steps matters there.
 */
#include <script/interpreter.h>
#include <script/verify.h>

#include <test/util/script_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test::ParseFlags;
using test::ParseScript;

namespace {

// One row: sig runs first and leaves its stack to pubkey, and the top value must be true at the
// end. For example "0 0" with "1 0 1 CHECKMULTISIG NOT" stacks, from the bottom, a dummy 0, an
// empty signature, the signature count 1, an empty key and the key count 1. The empty signature
// matches no key, CHECKMULTISIG pushes false and NOT turns it into true, so the row expects
// SERR_OK.
struct ScriptCase {
    const char* sig;
    const char* pubkey;
    // Empty means no optional rule. The same scripts can then appear twice with different results:
    // "0x01 0x05" against "5 EQUAL" passes with no flags and fails with MINIMALDATA.
    const char* flags;
    // The exact error, so a row that fails for another reason than the intended one is still
    // reported.
    ScriptError_t expected;
};

// Runs both scripts as a real spend: one transaction creates an output locked by script_pubkey, a
// second spends it with script_sig and witness, and the error left by the verification is
// returned. The defaults suit scripts that use neither a witness nor an amount.
ScriptError_t VerifyScripts(const CScript& script_sig, const CScript& script_pubkey, script_verify_flags flags,
                            const CScriptWitness& witness = {}, CAmount amount = 0)
{
    const CMutableTransaction credit{test::BuildCreditingTransaction(script_pubkey, amount)};
    const CMutableTransaction spend{test::BuildSpendingTransaction(script_sig, witness, credit)};
    PrecomputedTransactionData txdata;
    // The spent outputs are handed over in input order; the spend has the credited output as its
    // only source, so the list has one entry.
    txdata.Prepare(spend, {credit.vout[0]});
    // Input 0 with the same amount that was credited, since signature hashes of witness scripts
    // commit to the amount.
    const MutableTransactionSignatureChecker checker{&spend, 0, amount, &txdata, MissingDataBehavior::ABORT};
    // Starting from SERR_OK exposes a failure that sets no error: ok would be false while err
    // still says OK, and the check below would fail.
    ScriptError_t err{SERR_OK};
    const bool ok{VerifyInputScript(script_sig, script_pubkey, &witness, flags, checker, &err)};
    EXPECT_EQ(ok, err == SERR_OK);
    return err;
}

// Assembly cases without signatures: one row per behaviour, grouped by opcode family.
const std::vector<ScriptCase> CASES{
    // Constants, truth and the end of evaluation.
    {"", "1", "", SERR_OK},
    {"", "0", "", SERR_EVAL_FALSE},
    {"", "", "", SERR_EVAL_FALSE},
    {"1", "", "", SERR_OK},
    {"0x01 0x80", "", "", SERR_EVAL_FALSE},               // negative zero
    {"0x02 0x0080", "", "", SERR_EVAL_FALSE},
    {"0x02 0x8000", "", "", SERR_OK},
    {"-1", "1NEGATE EQUAL", "", SERR_OK},
    {"16", "16 EQUAL", "", SERR_OK},
    {"0x01 0x11", "17 EQUAL", "", SERR_OK},
    // Flow control.
    {"1", "IF 1 ELSE 0 ENDIF", "", SERR_OK},
    {"0", "IF 0 ELSE 1 ENDIF", "", SERR_OK},
    {"0", "NOTIF 1 ELSE 0 ENDIF", "", SERR_OK},
    {"1", "IF 0 IF 0 ELSE 0 ENDIF ELSE 0 ENDIF 1", "", SERR_OK},
    {"1", "IF ELSE ELSE 0 ENDIF", "", SERR_EVAL_FALSE}, // ELSE toggles each time
    {"", "IF 1 ENDIF", "", SERR_STACK_OPERATION},
    {"1", "ELSE 1", "", SERR_UNBALANCED_IF},
    {"1", "ENDIF 1", "", SERR_UNBALANCED_IF},
    {"1", "IF 1", "", SERR_UNBALANCED_IF},
    {"0", "IF VERIF ENDIF 1", "", SERR_BAD_OPCODE},
    {"0", "IF VERNOTIF ENDIF 1", "", SERR_BAD_OPCODE},
    {"0", "IF VER ENDIF 1", "", SERR_OK},
    {"0", "IF RESERVED RETURN 0xba ENDIF 1", "", SERR_OK},
    {"0", "IF CAT ENDIF 1", "", SERR_DISABLED_OPCODE},
    {"0", "IF MUL ENDIF 1", "", SERR_DISABLED_OPCODE},
    {"1", "VER", "", SERR_BAD_OPCODE},
    {"1", "RESERVED", "", SERR_BAD_OPCODE},
    {"1", "0xba", "", SERR_BAD_OPCODE},                   // CHECKSIGADD outside tapscript
    {"1", "0xff", "", SERR_BAD_OPCODE},
    {"1", "VERIFY 1", "", SERR_OK},
    {"0", "VERIFY 1", "", SERR_VERIFY},
    {"", "VERIFY 1", "", SERR_STACK_OPERATION},
    {"1", "RETURN", "", SERR_OP_RETURN},
    {"0", "IF RETURN ENDIF 1", "", SERR_OK},
    {"1", "0x4c", "", SERR_BAD_OPCODE},                   // truncated PUSHDATA1
    {"1", "0x4c 0x05 0x0102", "", SERR_BAD_OPCODE},
    {"1", "0x4d 0x0100 0x01", "", SERR_OK},               // PUSHDATA2 of one byte
    {"1", "NOP 1", "", SERR_OK},
    // Stack operations.
    {"1 2", "TOALTSTACK DROP FROMALTSTACK 2 EQUAL", "", SERR_OK},
    {"1", "FROMALTSTACK", "", SERR_ALTSTACK_OPERATION},
    {"", "TOALTSTACK 1", "", SERR_STACK_OPERATION},
    {"1 2", "2DROP 1", "", SERR_OK},
    {"1", "2DROP 1", "", SERR_STACK_OPERATION},
    {"1 2", "2DUP 2 EQUALVERIFY 1 EQUALVERIFY 2 EQUALVERIFY 1 EQUAL", "", SERR_OK},
    {"1 2 3", "3DUP 3 EQUALVERIFY 2 EQUALVERIFY 1 EQUALVERIFY 2DROP 1 EQUAL", "", SERR_OK},
    {"1 2", "3DUP", "", SERR_STACK_OPERATION},
    {"1 2 3 4", "2OVER 2 EQUALVERIFY 1 EQUALVERIFY 2DROP 2DROP 1", "", SERR_OK},
    {"1 2 3 4 5 6", "2ROT 2 EQUALVERIFY 1 EQUALVERIFY 6 EQUALVERIFY 5 EQUALVERIFY 4 EQUALVERIFY 3 EQUAL", "", SERR_OK},
    {"1 2 3 4 5", "2ROT", "", SERR_STACK_OPERATION},
    {"1 2 3 4", "2SWAP 2 EQUALVERIFY 1 EQUALVERIFY 4 EQUALVERIFY 3 EQUAL", "", SERR_OK},
    {"0", "IFDUP DEPTH 1 EQUALVERIFY 0 EQUAL", "", SERR_OK},
    {"1", "IFDUP DEPTH 2 EQUALVERIFY", "", SERR_OK},
    {"", "DEPTH 0 EQUAL", "", SERR_OK},
    {"1 0", "NIP", "", SERR_EVAL_FALSE},
    {"1 2", "OVER 1 EQUALVERIFY 2DROP 1", "", SERR_OK},
    {"1 2 3", "2 PICK 1 EQUALVERIFY 2DROP", "", SERR_OK},
    {"1 2 3", "2 ROLL 1 EQUALVERIFY 3 EQUALVERIFY 2 EQUAL", "", SERR_OK},
    {"1 2 3", "3 PICK", "", SERR_STACK_OPERATION},
    {"1 2 3", "-1 ROLL", "", SERR_STACK_OPERATION},
    {"1 2 3", "ROT 1 EQUALVERIFY 3 EQUALVERIFY 2 EQUAL", "", SERR_OK},
    {"1 2", "SWAP 1 EQUALVERIFY 2 EQUAL", "", SERR_OK},
    {"1 2", "TUCK 2 EQUALVERIFY 1 EQUALVERIFY 2 EQUAL", "", SERR_OK},
    {"'abc'", "SIZE 3 EQUALVERIFY 'abc' EQUAL", "", SERR_OK},
    {"", "SIZE", "", SERR_STACK_OPERATION},
    {"'a'", "'b' EQUAL", "", SERR_EVAL_FALSE},
    {"'a'", "'b' EQUALVERIFY 1", "", SERR_EQUALVERIFY},
    // Arithmetic.
    {"2", "1ADD 3 EQUAL", "", SERR_OK},
    {"2", "1SUB 1 EQUAL", "", SERR_OK},
    {"5", "NEGATE -5 EQUAL", "", SERR_OK},
    {"-5", "ABS 5 EQUAL", "", SERR_OK},
    {"0", "NOT", "", SERR_OK},
    {"7", "0NOTEQUAL 1 EQUAL", "", SERR_OK},
    {"2 3", "ADD 5 EQUAL", "", SERR_OK},
    {"2 3", "SUB -1 EQUAL", "", SERR_OK},
    {"1 0", "BOOLAND NOT", "", SERR_OK},
    {"1 0", "BOOLOR", "", SERR_OK},
    {"3 3", "NUMEQUAL", "", SERR_OK},
    {"3 4", "NUMEQUALVERIFY 1", "", SERR_NUMEQUALVERIFY},
    {"3 4", "NUMNOTEQUAL", "", SERR_OK},
    {"3 4", "LESSTHAN", "", SERR_OK},
    {"3 4", "GREATERTHAN", "", SERR_EVAL_FALSE},
    {"4 4", "LESSTHANOREQUAL", "", SERR_OK},
    {"3 4", "GREATERTHANOREQUAL", "", SERR_EVAL_FALSE},
    {"3 4", "MIN 3 EQUAL", "", SERR_OK},
    {"3 4", "MAX 4 EQUAL", "", SERR_OK},
    {"3 2 4", "WITHIN", "", SERR_OK},
    {"4 2 4", "WITHIN", "", SERR_EVAL_FALSE},
    {"0x02 0x0001", "1 ADD 0x02 0x0101 EQUAL", "", SERR_OK},        // 256 + 1
    {"0x02 0x0100", "1 EQUAL", "", SERR_EVAL_FALSE},
    {"0x02 0x0100", "1 NUMEQUAL", "", SERR_OK},                     // 1 with a needless zero
    {"0x02 0x0100", "1 NUMEQUAL", "MINIMALDATA", SERR_SCRIPTNUM},
    {"0x04 0xffffff7f", "1ADD 0x05 0x0000008000 EQUAL", "", SERR_OK}, // 2^31 - 1 + 1
    {"0x04 0xffffff7f", "1ADD 1ADD", "", SERR_SCRIPTNUM},
    {"0x05 0x0000000001", "1ADD", "", SERR_SCRIPTNUM},
    {"'a'", "1 ADD", "", SERR_OK},                                   // 'a' = 97
    {"1", "ADD", "", SERR_STACK_OPERATION},
    // Minimal pushes.
    {"0x01 0x05", "5 EQUAL", "", SERR_OK},
    {"0x01 0x05", "5 EQUAL", "MINIMALDATA", SERR_MINIMALDATA},
    {"0x4c 0x01 0x07", "DROP 1", "MINIMALDATA", SERR_MINIMALDATA},
    {"0x01 0x81", "DROP 1", "MINIMALDATA", SERR_MINIMALDATA},
    {"0x01 0x00", "DROP 1", "MINIMALDATA", SERR_OK},
    {"0x00", "DROP 1", "MINIMALDATA", SERR_OK},
    {"1", "0 IF 0x01 0x05 ENDIF", "MINIMALDATA", SERR_OK},           // not executed
    // Hashes.
    {"''", "RIPEMD160 0x14 0x9c1185a5c5e9fc54612808977ee8f548b2258d31 EQUAL", "", SERR_OK},
    {"''", "SHA1 0x14 0xda39a3ee5e6b4b0d3255bfef95601890afd80709 EQUAL", "", SERR_OK},
    {"''", "SHA256 0x20 0xe3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 EQUAL", "", SERR_OK},
    {"''", "HASH160 0x14 0xb472a266d0bd89c13706a4132ccfb16f7c3b9fcb EQUAL", "", SERR_OK},
    {"''", "HASH256 0x20 0x5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456 EQUAL", "", SERR_OK},
    {"", "SHA256", "", SERR_STACK_OPERATION},
    // Upgradable NOPs and lock times.
    {"1", "NOP1 NOP4 NOP5 NOP6 NOP7 NOP8 NOP9 NOP10", "", SERR_OK},
    {"1", "NOP1", "DISCOURAGE_UPGRADABLE_NOPS", SERR_DISCOURAGE_UPGRADABLE_NOPS},
    {"1", "NOP10", "DISCOURAGE_UPGRADABLE_NOPS", SERR_DISCOURAGE_UPGRADABLE_NOPS},
    {"1", "0 IF NOP10 ENDIF", "DISCOURAGE_UPGRADABLE_NOPS", SERR_OK},
    {"1", "CHECKLOCKTIMEVERIFY CHECKSEQUENCEVERIFY", "DISCOURAGE_UPGRADABLE_NOPS", SERR_OK},
    {"", "CHECKLOCKTIMEVERIFY 1", "CHECKLOCKTIMEVERIFY", SERR_STACK_OPERATION},
    {"-1", "CHECKLOCKTIMEVERIFY", "CHECKLOCKTIMEVERIFY", SERR_NEGATIVE_LOCKTIME},
    {"0", "CHECKLOCKTIMEVERIFY 1", "CHECKLOCKTIMEVERIFY", SERR_UNSATISFIED_LOCKTIME}, // input is final
    {"0x06 0x000000000001", "CHECKLOCKTIMEVERIFY", "CHECKLOCKTIMEVERIFY", SERR_SCRIPTNUM},
    {"-1", "CHECKSEQUENCEVERIFY", "CHECKSEQUENCEVERIFY", SERR_NEGATIVE_LOCKTIME},
    {"0x05 0x0000008000", "CHECKSEQUENCEVERIFY", "CHECKSEQUENCEVERIFY", SERR_OK}, // disable flag
    {"0", "CHECKSEQUENCEVERIFY", "CHECKSEQUENCEVERIFY", SERR_UNSATISFIED_LOCKTIME}, // version 1
    // Code separators.
    {"1", "CODESEPARATOR", "", SERR_OK},
    {"1", "CODESEPARATOR", "CONST_SCRIPTCODE", SERR_CODESEPARATOR_IN_LEGACY},
    {"1", "0 IF CODESEPARATOR ENDIF", "CONST_SCRIPTCODE", SERR_CODESEPARATOR_IN_LEGACY},
    // Signature opcodes without valid signatures.
    {"0 0", "CHECKSIG NOT", "", SERR_OK},
    {"0", "CHECKSIG", "", SERR_STACK_OPERATION},
    {"0 0", "CHECKSIGVERIFY 1", "", SERR_CHECKSIGVERIFY},
    {"0x01 0x01 0x21 0x020000000000000000000000000000000000000000000000000000000000000001", "CHECKSIG NOT", "NULLFAIL", SERR_NULLFAIL},
    {"0x01 0x01 0", "CHECKSIG NOT", "STRICTENC", SERR_SIG_DER},
    {"0 0x01 0x05", "CHECKSIG NOT", "STRICTENC", SERR_PUBKEYTYPE},
    {"0", "0 0 CHECKMULTISIG", "", SERR_OK},
    {"", "0 0 CHECKMULTISIG", "", SERR_STACK_OPERATION},
    {"1", "0 0 CHECKMULTISIG", "NULLDUMMY", SERR_NULLDUMMY},
    {"0", "0 0 CHECKMULTISIGVERIFY 1", "", SERR_OK},
    {"0 0", "1 0 1 CHECKMULTISIG NOT", "", SERR_OK},
    {"0 0", "1 0 1 CHECKMULTISIGVERIFY 1", "", SERR_CHECKMULTISIGVERIFY},
    {"0 0x01 0x01", "1 0 1 CHECKMULTISIG NOT", "NULLFAIL", SERR_NULLFAIL},
    {"0", "-1 CHECKMULTISIG", "", SERR_PUBKEY_COUNT},
    {"0", "21 CHECKMULTISIG", "", SERR_PUBKEY_COUNT},
    {"0 0", "2 0 1 CHECKMULTISIG", "", SERR_SIG_COUNT},
    {"0 0", "-1 0 1 CHECKMULTISIG", "", SERR_SIG_COUNT},
    {"0", "1 0 1 CHECKMULTISIG", "", SERR_STACK_OPERATION},
    // Push size and push-only scriptSigs.
    {"1 DUP", "1", "", SERR_OK},
    {"1 DUP", "1", "SIGPUSHONLY", SERR_SIGPUSHONLY},
    {"NOP", "1", "SIGPUSHONLY", SERR_SIGPUSHONLY},
};

} // namespace

// Runs the rows independently, each with fresh transactions and an empty starting stack. A failing
// row does not end the loop, so one run reports all mismatches.
TEST(InterpreterTest, AssemblyTable)
{
    for (const ScriptCase& c : CASES) {
        const CScript sig{ParseScript(c.sig)}, pubkey{ParseScript(c.pubkey)};
        // The streamed message is evaluated only when the comparison fails, so the second
        // verification costs nothing for passing rows.
        EXPECT_EQ(VerifyScripts(sig, pubkey, ParseFlags(c.flags)), c.expected)
            << "sig=\"" << c.sig << "\" pubkey=\"" << c.pubkey << "\" flags=" << c.flags << " got "
            << ScriptErrorText(VerifyScripts(sig, pubkey, ParseFlags(c.flags)));
    }
}

// The limit of 520 bytes per push is applied while the script is decoded, before the interpreter
// asks whether the current branch is executed.
TEST(InterpreterTest, PushSizeLimitHoldsInUnexecutedBranches)
{
    // Parentheses choose the constructor taking a count and a value; braces would make vectors of
    // two elements.
    const std::vector<uint8_t> big(521, 0x11), limit(520, 0x11);
    CScript pubkey;
    // OP_0 makes the IF skip the 521-byte push, and OP_1 would leave a true result, so only the
    // size of the push can fail this script.
    pubkey << OP_0 << OP_IF << big << OP_ENDIF << OP_1;
    EXPECT_EQ(VerifyScripts(CScript(), pubkey, 0), SERR_PUSH_SIZE);
    pubkey.clear();
    // 520 bytes is the largest push allowed, here in an executed position. It is dropped so that
    // OP_1 alone decides the result.
    pubkey << limit << OP_DROP << OP_1;
    EXPECT_EQ(VerifyScripts(CScript(), pubkey, 0), SERR_OK);
}

// At most 201 counted opcodes may appear in a script. Constants such as OP_0, OP_1 and other
// pushes are not counted, which is why the scripts can end in OP_1 without using up the allowance.
TEST(InterpreterTest, OperationCountLimit)
{
    CScript ok, too_many;
    for (int i = 0; i < 201; ++i) ok << OP_NOP;
    ok << OP_1;
    too_many = ok;
    // One more NOP makes 202. It goes to the front as a single byte, so the script still ends with
    // OP_1 and differs only in its count.
    too_many.insert(too_many.begin(), OP_NOP);
    EXPECT_EQ(VerifyScripts(CScript(), ok, 0), SERR_OK);
    EXPECT_EQ(VerifyScripts(CScript(), too_many, 0), SERR_OP_COUNT);

    // Unexecuted opcodes count too.
    CScript skipped;
    // IF, 200 skipped NOPs and ENDIF make 202. If skipped opcodes were free, the count would be 2
    // and the script would pass.
    skipped << OP_0 << OP_IF;
    for (int i = 0; i < 200; ++i) skipped << OP_NOP;
    skipped << OP_ENDIF << OP_1;
    EXPECT_EQ(VerifyScripts(CScript(), skipped, 0), SERR_OP_COUNT);

    // A CHECKMULTISIG of 20 keys counts 21.
    CScript multisig;
    // 180 NOPs, the CHECKMULTISIG itself and its 20 keys add up to exactly 201.
    for (int i = 0; i < 180; ++i) multisig << OP_NOP;
    // The first value is the dummy element that CHECKMULTISIG also removes, the second the
    // signature count of zero. With no signature to match, the opcode succeeds whatever the keys
    // are, so the empty keys below do no harm.
    multisig << OP_0 << OP_0;
    for (int i = 0; i < 20; ++i) multisig << OP_0;
    // The integer 20 is pushed as a script number, because the constant opcodes end at 16.
    multisig << 20 << OP_CHECKMULTISIG;
    EXPECT_EQ(VerifyScripts(CScript() << OP_0, multisig, 0), SERR_OK);
    // The added NOP raises the total to 202, which is noticed when CHECKMULTISIG adds its keys to
    // the count.
    multisig.insert(multisig.begin(), OP_NOP);
    EXPECT_EQ(VerifyScripts(CScript() << OP_0, multisig, 0), SERR_OP_COUNT);
}

// The limit of 1000 elements covers the main and the alternative stack together and is checked as
// the script runs, not only at its end.
TEST(InterpreterTest, StackSizeLimit)
{
    CScript fill;
    // 999 elements leave room for exactly one more. Constants do not count as operations, so the
    // limit of 201 does not interfere.
    for (int i = 0; i < 999; ++i) fill << OP_1;
    CScript thousand{fill};
    thousand << OP_1;
    EXPECT_EQ(VerifyScripts(CScript(), thousand, 0), SERR_OK);
    CScript with_alt{fill};
    // Moving one element keeps the total at 999, and the new constant brings it to 1000: 999 on
    // the main stack and 1 on the other.
    with_alt << OP_TOALTSTACK << OP_1;
    EXPECT_EQ(VerifyScripts(CScript(), with_alt, 0), SERR_OK);
    // Now the main stack holds 1000, which is allowed on its own; only adding the alternative
    // stack gives 1001 and the error.
    with_alt << OP_1;
    EXPECT_EQ(VerifyScripts(CScript(), with_alt, 0), SERR_STACK_SIZE);
}

// Scripts that would overflow the stack are used on purpose: which of the two errors appears tells
// whether the size check let the script through to execution.
TEST(InterpreterTest, ScriptSizeLimit)
{
    ScriptStack stack;
    ScriptError_t err;
    const BaseSignatureChecker checker;
    // Inserts raw bytes instead of using the push operator. Each byte is a complete OP_1, so n is
    // both the script size and the number of elements it would push.
    auto ones = [](size_t n) { CScript s; s.insert(s.end(), n, static_cast<uint8_t>(OP_1)); return s; };
    const CScript ok{ones(10000)};
    EXPECT_FALSE(ExecuteScript(stack, ones(10001), 0, checker, SigVersion::BASE, &err));
    EXPECT_EQ(err, SERR_SCRIPT_SIZE);
    // The stack belongs to the caller and is not emptied by ExecuteScript, so leftovers of one run
    // would count towards the limit of the next.
    stack.clear();
    // The size of 10000 is the largest accepted, so execution starts and stops when the 1001st
    // element is pushed.
    EXPECT_FALSE(ExecuteScript(stack, ok, 0, checker, SigVersion::BASE, &err));
    EXPECT_EQ(err, SERR_STACK_SIZE) << "10000 bytes pass the size check";
    stack.clear();
    EXPECT_FALSE(ExecuteScript(stack, ones(10001), 0, checker, SigVersion::TAPSCRIPT, &err));
    EXPECT_EQ(err, SERR_STACK_SIZE) << "tapscript has no size limit";
}

// Covers what the table cannot show: the state of the stack after a run, and rules that change
// with the signature version passed to ExecuteScript.
TEST(InterpreterTest, ExecuteScriptEdges)
{
    const BaseSignatureChecker checker;
    // One element of two bytes, not two elements.
    ScriptStack stack{{1, 2}};
    // A start value other than SERR_OK proves that a successful run writes the error variable.
    ScriptError_t err{SERR_UNKNOWN};
    EXPECT_TRUE(ExecuteScript(stack, CScript(), 0, checker, SigVersion::BASE, &err));
    EXPECT_EQ(err, SERR_OK);
    EXPECT_EQ(stack, (ScriptStack{{1, 2}})) << "an empty script leaves the stack alone";

    // Failure keeps the stack as it was reached.
    stack.clear();
    // RETURN fails after two pushes, and both elements must still be there for the caller to
    // inspect.
    EXPECT_FALSE(ExecuteScript(stack, ParseScript("1 2 RETURN"), 0, checker, SigVersion::BASE, &err));
    EXPECT_EQ(stack.size(), 2U);

    // Witness v0 MINIMALIF.
    for (const auto& [top, expected] : std::vector<std::pair<std::vector<uint8_t>, ScriptError_t>>{
             {{}, SERR_OK}, {{1}, SERR_OK}, {{2}, SERR_MINIMALIF}, {{1, 0}, SERR_MINIMALIF}}) {
        // Each value is tried under three versions. Empty and {1} are the only minimal truth
        // values; {2} and {1, 0} are true but not minimal. Witness v0 refuses them only with the
        // flag set, tapscript refuses them with no flag and its own error, and the base version
        // takes all four. IF removes its argument, so the stack is refilled before each run.
        stack = {top};
        ExecuteScript(stack, ParseScript("IF ENDIF"), SCRIPT_VERIFY_MINIMALIF, checker, SigVersion::WITNESS_V0, &err);
        EXPECT_EQ(err, expected);
        stack = {top};
        ExecuteScript(stack, ParseScript("IF ENDIF"), 0, checker, SigVersion::TAPSCRIPT, &err);
        EXPECT_EQ(err, expected == SERR_OK ? SERR_OK : SERR_TAPSCRIPT_MINIMALIF);
        stack = {top};
        EXPECT_TRUE(ExecuteScript(stack, ParseScript("IF ENDIF"), 0, checker, SigVersion::BASE, &err));
    }

    // Tapscript has no operation count and no CHECKMULTISIG.
    CScript many;
    // 300 is well over the 201 operations that the other versions allow. The stack stays empty and
    // the call still succeeds, since ExecuteScript does not judge the final stack.
    for (int i = 0; i < 300; ++i) many << OP_NOP;
    stack.clear();
    EXPECT_TRUE(ExecuteScript(stack, many, 0, checker, SigVersion::TAPSCRIPT, &err));
    // Dummy, signature count 0 and key count 0 would satisfy the opcode in the base version, so
    // the failure comes from the opcode being barred in tapscript.
    stack = {{}, {}, {}};
    EXPECT_FALSE(ExecuteScript(stack, ParseScript("CHECKMULTISIG"), 0, checker, SigVersion::TAPSCRIPT, &err));
    EXPECT_EQ(err, SERR_TAPSCRIPT_CHECKMULTISIG);
}

// The checks share one context, and its validation weight runs down from call to call. A non-empty
// signature costs 50, so the start value of 60 pays for one such signature and not for a second.
TEST(InterpreterTest, TapscriptSignatureRules)
{
    const BaseSignatureChecker checker;
    ScriptError_t err;
    ScriptExecutionContext ctx;
    // The weight counts as usable only with this flag set; here the test fills in what the taproot
    // spending path normally sets up.
    ctx.m_validation_weight_left_init = true;
    ctx.m_validation_weight_left = 60;
    // A 32-byte key is the type with defined signature rules, a 33-byte key is of an unknown type,
    // and an empty one is an error of its own.
    const std::vector<uint8_t> key32(32, 1), key33(33, 2), sig(64, 3);

    // The key is on top of the stack, the signature below it. The empty key fails the script even
    // though the signature is empty as well.
    ScriptStack stack{{}, {}};
    EXPECT_FALSE(ExecuteScript(stack, ParseScript("CHECKSIG"), 0, checker, SigVersion::TAPSCRIPT, ctx, &err));
    EXPECT_EQ(err, SERR_TAPSCRIPT_EMPTY_PUBKEY);

    stack = {{}, key32};
    ASSERT_TRUE(ExecuteScript(stack, ParseScript("CHECKSIG"), 0, checker, SigVersion::TAPSCRIPT, ctx, &err));
    // The expected stack holds one empty element, the script value for false; it is not an empty
    // stack. An empty signature thus yields false without failing the script.
    EXPECT_EQ(stack, ScriptStack{{}});
    EXPECT_EQ(ctx.m_validation_weight_left, 60) << "an empty signature costs nothing";

    stack = {sig, key33};
    ASSERT_TRUE(ExecuteScript(stack, ParseScript("CHECKSIG"), 0, checker, SigVersion::TAPSCRIPT, ctx, &err));
    EXPECT_EQ(stack, ScriptStack{{1}}) << "unknown key types accept any signature";
    // 60 - 50 = 10: the cost is charged even though the unknown key type means that no signature
    // is checked.
    EXPECT_EQ(ctx.m_validation_weight_left, 10);
    stack = {sig, key33};
    // Charging another 50 against the remaining 10 would go below zero, so the same script that
    // just passed now fails.
    EXPECT_FALSE(ExecuteScript(stack, ParseScript("CHECKSIG"), 0, checker, SigVersion::TAPSCRIPT, ctx, &err));
    EXPECT_EQ(err, SERR_TAPSCRIPT_VALIDATION_WEIGHT);

    // Refilled so that the weight cannot cause the failure and the flag alone decides.
    ctx.m_validation_weight_left = 100;
    stack = {sig, key33};
    EXPECT_FALSE(ExecuteScript(stack, ParseScript("CHECKSIG"), SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE, checker,
                               SigVersion::TAPSCRIPT, ctx, &err));
    EXPECT_EQ(err, SERR_DISCOURAGE_UPGRADABLE_PUBKEYTYPE);

    // CHECKSIGADD counts successes.
    ctx.m_validation_weight_left = 100;
    // From the bottom the order is signature, running count, key. The accepted signature turns 5
    // into 6.
    stack = {sig, {5}, key33};
    ASSERT_TRUE(ExecuteScript(stack, ParseScript("CHECKSIGADD"), 0, checker, SigVersion::TAPSCRIPT, ctx, &err));
    EXPECT_EQ(stack, ScriptStack{{6}});
    // With an empty signature the count comes back unchanged, which lets a script skip a signer
    // without failing.
    stack = {{}, {5}, key32};
    ASSERT_TRUE(ExecuteScript(stack, ParseScript("CHECKSIGADD"), 0, checker, SigVersion::TAPSCRIPT, ctx, &err));
    EXPECT_EQ(stack, ScriptStack{{5}});
    // A non-empty invalid signature for a 32-byte key fails the script.
    stack = {sig, key32};
    EXPECT_FALSE(ExecuteScript(stack, ParseScript("CHECKSIG"), 0, checker, SigVersion::TAPSCRIPT, ctx, &err));
}

// Matches are sought only where an opcode starts. The pattern is the three bytes 02 ab cd; in the
// third case they occur at offset 1, but there they are the data of a 3-byte push and must
// survive.
TEST(InterpreterTest, RemoveSignaturePushesOnlyAtOpcodeBoundaries)
{
    const CScript pattern{ParseScript("0x02 0xabcd")};
    struct Case {
        const char* in;
        const char* out;
        int found;
    };
    for (const Case& c : std::vector<Case>{
             {"0x02 0xabcd 1", "1", 1},
             {"0x02 0xabcd 0x02 0xabcd 1 0x02 0xabcd", "1", 3},
             {"0x03 0x02abcd", "0x03 0x02abcd", 0},     // inside a push
             {"1 0x02 0xab", "1 0x02 0xab", 0},          // cut push
             {"0x02 0xabcd 0x4c", "0x4c", 1},            // malformed tail copied as is
         }) {
        CScript script{ParseScript(c.in)};
        // The function edits the script in place and returns the number of matches removed, so
        // both results are checked.
        EXPECT_EQ(RemoveSignaturePushes(script, pattern), c.found) << c.in;
        EXPECT_EQ(script, ParseScript(c.out)) << c.in;
    }
    CScript script{ParseScript("1 2")};
    // An empty pattern has to count as no match, as it would otherwise fit at each position.
    EXPECT_EQ(RemoveSignaturePushes(script, CScript()), 0);
}

// A value is false when its bytes are all zero, except that the last byte may be 0x80, the sign
// bit of negative zero. In {0x80, 0} that byte is not the last one, so the value is 128 and true.
TEST(InterpreterTest, StackValueTruthAndPopstack)
{
    EXPECT_FALSE(StackValueIsTrue(std::vector<uint8_t>{}));
    EXPECT_FALSE(StackValueIsTrue(std::vector<uint8_t>{0, 0, 0x80}));
    EXPECT_TRUE(StackValueIsTrue(std::vector<uint8_t>{0x80, 0}));
    EXPECT_TRUE(StackValueIsTrue(std::vector<uint8_t>{0, 1}));
    ScriptStack empty;
    // Popping from an empty stack throws instead of reading past the end.
    EXPECT_THROW(popstack(empty), std::runtime_error);
}
