/*
 * Decides whether an input's scriptSig and witness satisfy the scriptPubKey it spends.
 * VerifyInputScript runs the legacy scripts on one stack, repeats the work for a P2SH redeem
 * script, and passes a witness program found in either place to CheckWitnessProgram. That function
 * picks version 0 or taproot rules, and scripts from the witness end in RunWitnessScript. The hash
 * helpers rebuild the merkle root that a taproot program commits to. The signature operation
 * counters find the witness program in the same two places but execute nothing.
 */
#include <script/verify.h>

#include <hash.h>
#include <pubkey.h>
#include <util/check.h>

#include <algorithm>

namespace {

// Stands in for a null witness pointer. The object is static, so the returned reference outlives
// the call.
const CScriptWitness& EmptyWitness()
{
    static const CScriptWitness witness;
    return witness;
}

uint256 SingleSha256(std::span<const unsigned char> data)
{
    uint256 out;
    SHA256Hasher().Write(data.data(), data.size()).Finalize(out.data());
    return out;
}

// Strips the annex first, because the number of elements left selects key path (one) or script
// path (two or more). The execdata fields are filled before the checker or interpreter receives
// them.
bool CheckTaproot(const CScriptWitness& witness, const std::vector<unsigned char>& program, script_verify_flags flags,
                  const BaseSignatureChecker& checker, ScriptExecutionContext& execdata, ScriptError_t* serror)
{
    std::span<const std::vector<unsigned char>> stack{witness.stack};
    // Without the flag the output succeeds with nothing checked, not even that a witness exists.
    if (!(flags & SCRIPT_VERIFY_TAPROOT)) return SetSuccess(serror);
    if (stack.empty()) return SetError(serror, SERR_WITNESS_PROGRAM_EMPTY_WITNESS);
    // Two elements are required so that a lone signature starting with 0x50 is not taken for an
    // annex.
    if (stack.size() >= 2 && !stack.back().empty() && stack.back()[0] == ANNEX_TAG) {
        const auto& annex = stack.back();
        HashWriter ss;
        ss << annex;
        execdata.m_annex_sha256 = ss.GetSHA256();
        execdata.m_has_annex = true;
        // Only the span shrinks; witness.stack keeps the annex, which therefore still counts
        // towards the weight budget below.
        stack = stack.first(stack.size() - 1);
    } else {
        execdata.m_has_annex = false;
    }
    execdata.m_annex_init = true;

    if (stack.size() == 1) {
        // Key path: the program itself is the output key.
        return checker.CheckSchnorrSignature(stack.front(), program, SigVersion::TAPROOT, execdata, serror) && SetSuccess(serror);
    }

    // At least two elements remain here: the control block is last and the leaf script just before
    // it.
    const std::vector<unsigned char>& control{stack.back()};
    const CScript script(stack[stack.size() - 2].begin(), stack[stack.size() - 2].end());
    // Valid sizes are 33 + 32 * n for n from 0 to 128, so 33, 65 and so on up to 4129. This must
    // precede the read of control[0] and the helpers, whose Asserts treat a bad size as a caller
    // error.
    if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE ||
        (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
        return SetError(serror, SERR_TAPROOT_CONTROL_SIZE);
    }
    // The low bit of control[0] is the output key's parity, not part of the leaf version: 0xc1
    // gives version 0xc0 with parity 1.
    execdata.m_tapleaf_hash = TapleafHash(control[0] & TAPROOT_LEAF_MASK, script);
    // Checked before looking at the leaf version, so even a leaf of unknown version must be proven
    // to be in the tree.
    if (!CheckTaprootCommitment(control, program, execdata.m_tapleaf_hash)) return SetError(serror, SERR_WITNESS_PROGRAM_MISMATCH);
    execdata.m_tapleaf_hash_init = true;
    // The whole witness is measured, script and control block included: 200 serialized bytes give
    // a budget of 250.
    if ((control[0] & TAPROOT_LEAF_MASK) == TAPROOT_LEAF_TAPSCRIPT) {
        // The budget grows with the witness, so signature checks are paid for in weight.
        execdata.m_validation_weight_left = static_cast<int64_t>(GetSerializeSize(witness.stack)) + VALIDATION_WEIGHT_OFFSET;
        execdata.m_validation_weight_left_init = true;
        return RunWitnessScript(stack.first(stack.size() - 2), script, flags, SigVersion::TAPSCRIPT, checker, execdata, serror);
    }
    // A leaf version without rules succeeds unless the caller asked to discourage it.
    if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION) return SetError(serror, SERR_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION);
    return SetSuccess(serror);
}

} // namespace

// The tag separates leaves from branches, so a leaf's preimage cannot pass for a pair of child
// hashes.
uint256 TapleafHash(uint8_t leaf_version, std::span<const unsigned char> script)
{
    HashWriter ss{HASHER_TAPLEAF};
    ss << leaf_version;
    EmitCompactSize(ss, script.size());
    ss.write(std::as_bytes(script));
    return ss.GetSHA256();
}

uint256 TapbranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b)
{
    HashWriter ss{HASHER_TAPBRANCH};
    // Sorting makes the result independent of which child is left or right, so a control block
    // needs no side bits. Equal inputs hash the same either way.
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) {
        ss.write(std::as_bytes(a));
        ss.write(std::as_bytes(b));
    } else {
        ss.write(std::as_bytes(b));
        ss.write(std::as_bytes(a));
    }
    return ss.GetSHA256();
}

uint256 TaprootMerkleRootFromControl(std::span<const unsigned char> control, const uint256& tapleaf_hash)
{
    Assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    Assert(control.size() <= TAPROOT_CONTROL_MAX_SIZE);
    Assert((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE == 0);
    // A 33-byte control block has no path, and the leaf hash itself is the root. With 97 bytes
    // there are two nodes, at offsets 33 and 65, applied from the leaf upwards.
    const size_t path_len{(control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE};
    uint256 k{tapleaf_hash};
    for (size_t i = 0; i < path_len; ++i) {
        const auto node = control.subspan(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * i, TAPROOT_CONTROL_NODE_SIZE);
        k = TapbranchHash(std::span{k.data(), uint256::WIDTH}, node);
    }
    return k;
}

bool CheckTaprootCommitment(std::span<const unsigned char> control, std::span<const unsigned char> program,
                            const uint256& tapleaf_hash)
{
    Assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    Assert(program.size() >= uint256::WIDTH);
    // Byte 0 holds leaf version and parity; the next 32 bytes are the internal key.
    const XOnlyPubKey internal_key{control.subspan(1, TAPROOT_CONTROL_BASE_SIZE - 1)};
    const XOnlyPubKey output_key{program.first(uint256::WIDTH)};
    const uint256 merkle_root{TaprootMerkleRootFromControl(control, tapleaf_hash)};
    return output_key.MatchesTapTweak(internal_key, &merkle_root, control[0] & 1);
}

bool RunWitnessScript(std::span<const std::vector<unsigned char>> stack_span, const CScript& script,
                      script_verify_flags flags, SigVersion sigversion, const BaseSignatureChecker& checker,
                      ScriptExecutionContext& execdata, ScriptError_t* serror)
{
    ScriptStack stack{stack_span.begin(), stack_span.end()};

    if (sigversion == SigVersion::TAPSCRIPT) {
        // OP_SUCCESSx makes the leaf succeed unconditionally, before any limit.
        CScript::const_iterator pc{script.begin()};
        // Parsing stops at the first success opcode: a malformed push before it fails the script,
        // while bytes after it are not examined.
        while (pc < script.end()) {
            opcodetype opcode;
            if (!script.NextOp(pc, opcode)) return SetError(serror, SERR_BAD_OPCODE);
            if (IsSuccessOpcode(opcode)) {
                if (flags & SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS) return SetError(serror, SERR_DISCOURAGE_OP_SUCCESS);
                return SetSuccess(serror);
            }
        }
        if (stack.size() > MAX_STACK_SIZE) return SetError(serror, SERR_STACK_SIZE);
    }

    // Covers the initial elements only. Callers have already taken the script off the stack, so
    // its own length is not limited here.
    for (const auto& element : stack) {
        if (element.size() > MAX_SCRIPT_ELEMENT_SIZE) return SetError(serror, SERR_PUSH_SIZE);
    }

    if (!ExecuteScript(stack, script, flags, checker, sigversion, execdata, serror)) return false;

    // Witness scripts need a clean stack whether or not SCRIPT_VERIFY_CLEANSTACK is set.
    if (stack.size() != 1) return SetError(serror, SERR_CLEANSTACK);
    if (!StackValueIsTrue(stack.back())) return SetError(serror, SERR_EVAL_FALSE);
    return true;
}

bool CheckWitnessProgram(const CScriptWitness& witness, int witversion, const std::vector<unsigned char>& program,
                         script_verify_flags flags, const BaseSignatureChecker& checker, ScriptError_t* serror,
                         bool is_p2sh)
{
    ScriptExecutionContext execdata;
    const std::span<const std::vector<unsigned char>> stack{witness.stack};

    // In version 0 the program length selects the kind: 32 bytes is a script hash, 20 a key hash,
    // and other lengths fail.
    if (witversion == 0) {
        if (program.size() == WITNESS_V0_SCRIPTHASH_SIZE) {
            if (stack.empty()) return SetError(serror, SERR_WITNESS_PROGRAM_EMPTY_WITNESS);
            const std::vector<unsigned char>& script_bytes{stack.back()};
            const uint256 hash{SingleSha256(script_bytes)};
            if (!std::equal(hash.begin(), hash.end(), program.begin())) return SetError(serror, SERR_WITNESS_PROGRAM_MISMATCH);
            const CScript script(script_bytes.begin(), script_bytes.end());
            return RunWitnessScript(stack.first(stack.size() - 1), script, flags, SigVersion::WITNESS_V0, checker, execdata, serror);
        }
        if (program.size() == WITNESS_V0_KEYHASH_SIZE) {
            // Exactly a signature and a public key.
            if (stack.size() != 2) return SetError(serror, SERR_WITNESS_PROGRAM_MISMATCH);
            CScript script;
            // Rebuilds the familiar pay-to-pubkey-hash script around the program, so key hash
            // spends use the same interpreter path as script hash spends.
            script << OP_DUP << OP_HASH160 << program << OP_EQUALVERIFY << OP_CHECKSIG;
            return RunWitnessScript(stack, script, flags, SigVersion::WITNESS_V0, checker, execdata, serror);
        }
        return SetError(serror, SERR_WITNESS_PROGRAM_WRONG_LENGTH);
    }
    // A version 1 program nested in P2SH is not taproot; it falls through to the undefined
    // programs below.
    if (witversion == 1 && program.size() == WITNESS_V1_TAPROOT_SIZE && !is_p2sh) {
        return CheckTaproot(witness, program, flags, checker, execdata, serror);
    }
    // Must come before the discourage test, which would otherwise reject these outputs.
    if (!is_p2sh && CScript::IsP2AProgram(witversion, program)) return true;
    // Undefined versions and sizes stay spendable for future soft forks.
    if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM) return SetError(serror, SERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM);
    return true;
}

bool VerifyInputScript(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness* witness,
                       script_verify_flags flags, const BaseSignatureChecker& checker, ScriptError_t* serror)
{
    if (!witness) witness = &EmptyWitness();
    bool had_witness{false};
    // Replaces any stale value the caller's variable held until a specific result is known.
    SetError(serror, SERR_UNKNOWN);

    if ((flags & SCRIPT_VERIFY_SIGPUSHONLY) && !script_sig.HasOnlyPushes()) return SetError(serror, SERR_SIGPUSHONLY);

    ScriptStack stack, stack_copy;
    if (!ExecuteScript(stack, script_sig, flags, checker, SigVersion::BASE, serror)) return false;
    // Saved now because running the scriptPubKey consumes the serialized redeem script that the
    // P2SH step needs.
    if (flags & SCRIPT_VERIFY_P2SH) stack_copy = stack;
    if (!ExecuteScript(stack, script_pubkey, flags, checker, SigVersion::BASE, serror)) return false;
    if (stack.empty() || !StackValueIsTrue(stack.back())) return SetError(serror, SERR_EVAL_FALSE);

    int witversion;
    std::vector<unsigned char> program;
    if (flags & SCRIPT_VERIFY_WITNESS) {
        if (script_pubkey.MatchWitnessProgram(witversion, program)) {
            had_witness = true;
            // A native witness spend leaves nothing to malleate in the scriptSig.
            if (!script_sig.empty()) return SetError(serror, SERR_WITNESS_MALLEATED);
            if (!CheckWitnessProgram(*witness, witversion, program, flags, checker, serror, false)) return false;
            // The scriptPubKey left version and program on the stack. Dropping to one element lets
            // the clean stack test pass.
            stack.resize(1);
        }
    }

    if ((flags & SCRIPT_VERIFY_P2SH) && script_pubkey.IsP2SH()) {
        // Required for P2SH even when SCRIPT_VERIFY_SIGPUSHONLY is off.
        if (!script_sig.HasOnlyPushes()) return SetError(serror, SERR_SIGPUSHONLY);
        std::swap(stack, stack_copy);
        // Holds because a P2SH scriptPubKey cannot have succeeded without an element to hash.
        Assert(!stack.empty());
        const std::vector<unsigned char>& serialized{stack.back()};
        // Copies the bytes before popstack destroys the element that serialized refers to.
        const CScript redeem_script(serialized.begin(), serialized.end());
        popstack(stack);
        if (!ExecuteScript(stack, redeem_script, flags, checker, SigVersion::BASE, serror)) return false;
        if (stack.empty() || !StackValueIsTrue(stack.back())) return SetError(serror, SERR_EVAL_FALSE);

        if ((flags & SCRIPT_VERIFY_WITNESS) && redeem_script.MatchWitnessProgram(witversion, program)) {
            had_witness = true;
            CScript single_push;
            single_push << std::span<const unsigned char>{redeem_script.data(), redeem_script.size()};
            // The scriptSig must be exactly this one push; a 22-byte program, for example, allows
            // only 0x16 followed by those bytes. Other encodings would let third parties alter the
            // transaction id.
            if (script_sig != single_push) return SetError(serror, SERR_WITNESS_MALLEATED_P2SH);
            if (!CheckWitnessProgram(*witness, witversion, program, flags, checker, serror, true)) return false;
            stack.resize(1);
        }
    }

    // Comes after the P2SH step, since until then the redeem script's inputs may still lie on the
    // stack.
    if (flags & SCRIPT_VERIFY_CLEANSTACK) {
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        Assert((flags & SCRIPT_VERIFY_WITNESS) != 0);
        if (stack.size() != 1) return SetError(serror, SERR_CLEANSTACK);
    }

    if (flags & SCRIPT_VERIFY_WITNESS) {
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        // Witness data on an input that has no witness program is an error, not ignored.
        if (!had_witness && !witness->IsNull()) return SetError(serror, SERR_WITNESS_UNEXPECTED);
    }

    return SetSuccess(serror);
}

unsigned int WitnessProgramSigOps(int witversion, const std::vector<unsigned char>& program, const CScriptWitness& witness)
{
    // Taproot adds nothing here, as tapscript limits signature checks through its weight budget.
    if (witversion != 0) return 0;
    if (program.size() == WITNESS_V0_KEYHASH_SIZE) return 1;
    if (program.size() == WITNESS_V0_SCRIPTHASH_SIZE && !witness.stack.empty()) {
        const CScript script(witness.stack.back().begin(), witness.stack.back().end());
        return script.CountSigOps(true);
    }
    return 0;
}

unsigned int WitnessSigOpCount(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness* witness,
                               script_verify_flags flags)
{
    if (!witness) witness = &EmptyWitness();
    if (!(flags & SCRIPT_VERIFY_WITNESS)) return 0;
    Assert((flags & SCRIPT_VERIFY_P2SH) != 0);

    int witversion;
    std::vector<unsigned char> program;
    if (script_pubkey.MatchWitnessProgram(witversion, program)) return WitnessProgramSigOps(witversion, program, *witness);

    if (script_pubkey.IsP2SH() && script_sig.HasOnlyPushes()) {
        CScript::const_iterator pc{script_sig.begin()};
        // Refilled on each step, so after the loop it holds the data of the last push, the redeem
        // script. An empty scriptSig leaves it empty, which matches no witness program.
        std::vector<unsigned char> data;
        opcodetype opcode;
        while (pc < script_sig.end()) script_sig.NextOp(pc, opcode, &data);
        const CScript subscript(data.begin(), data.end());
        if (subscript.MatchWitnessProgram(witversion, program)) return WitnessProgramSigOps(witversion, program, *witness);
    }
    return 0;
}
