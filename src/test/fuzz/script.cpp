// Script execution: an output script, an input script, a witness stack and
// verification flags, spent by a one-input transaction.
#include <test/fuzz/fuzz.h>

#include <script/script_error.h>
#include <script/sigcheck.h>
#include <script/sighash.h>
#include <script/verify.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/script_test_util.h>

#include <ios>
#include <vector>

// Decodes flags, two scripts and a witness, builds a transaction paying to the output script and
// one spending it, and runs the verifier on the pair. Success and error code must agree, and the
// signature operation counters then run on the same scripts. The result tells whether the input
// decoded, not whether the script passed.
bool fuzz::Script(Input data)
{
    SpanReader r{data};
    uint32_t flag_bits;
    CScript script_pubkey, script_sig;
    CScriptWitness witness;
    try {
        r >> flag_bits >> script_pubkey >> script_sig >> witness.stack;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    // Only the combinations that callers may pass: CLEANSTACK needs WITNESS, WITNESS needs P2SH.
    script_verify_flags flags{flag_bits & 0x3fffffu};
    // This order matters: CLEANSTACK adds WITNESS, which the next line extends with P2SH. Swapped,
    // CLEANSTACK alone would end up without P2SH.
    if (flags & SCRIPT_VERIFY_CLEANSTACK) flags |= SCRIPT_VERIFY_WITNESS;
    if (flags & SCRIPT_VERIFY_WITNESS) flags |= SCRIPT_VERIFY_P2SH;

    const CAmount amount{100000};
    const CMutableTransaction credit{test::BuildCreditingTransaction(script_pubkey, amount)};
    const CMutableTransaction spend{test::BuildSpendingTransaction(script_sig, witness, credit)};
    PrecomputedTransactionData txdata;
    // Must come before the checker is used, which is told to abort on missing data. The checker
    // keeps pointers to spend and txdata, so both must outlive it.
    txdata.Prepare(spend, {credit.vout[0]}, true);
    const MutableTransactionSignatureChecker checker{&spend, 0, amount, &txdata, MissingDataBehavior::ABORT};
    ScriptError_t err{SERR_OK};
    const bool ok{VerifyInputScript(script_sig, script_pubkey, &witness, flags, checker, &err)};
    // err starts as SERR_OK, so a failure that sets no error is caught too.
    FUZZ_CHECK(ok == (err == SERR_OK));
    FUZZ_CHECK(err != SERR_UNKNOWN && static_cast<int>(err) < static_cast<int>(SERR_ERROR_COUNT));
    (void)WitnessSigOpCount(script_sig, script_pubkey, &witness, flags);
    (void)script_pubkey.CountSigOps(true);
    (void)script_pubkey.CountP2SHSigOps(script_sig);
    return true;
}

QUENDAL_FUZZ_ENTRY(fuzz::Script)
