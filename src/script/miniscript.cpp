/*
 * Works out the type of a miniscript node from its fragment, parameters and children's types, and
 * turns a raw script into the operation list the decoder reads. A node's constructor passes
 * ComputeType's result straight to SanitizeType, so a badly typed expression ends up with the
 * empty type, while parameters that break a fragment's contract throw. On the decoding side,
 * ScriptToOpcodeList normalises and reverses the script, and ReadScriptNumber then interprets
 * single entries of that list. The functions keep no state between calls.
 */
#include <script/miniscript.h>

#include <util/check.h>

namespace miniscript::internal {

namespace {

constexpr Type LOCKS = RelTime | RelHeight | AbsTime | AbsHeight;

/** Whether one satisfaction needing both a and b would mix the units of a lock family. */
constexpr bool Mix(Type a, Type b)
{
    // The operator << asks whether the left set contains the right one, so each family is tested
    // in both orders. Relative and absolute locks are separate families: RelTime with AbsHeight is
    // no mix.
    return (a << RelTime && b << RelHeight) || (a << RelHeight && b << RelTime) || (a << AbsTime && b << AbsHeight) ||
           (a << AbsHeight && b << AbsTime);
}

// Four independent switches check data, k, children and keys. Each default demands zero, so a
// parameter the fragment does not use is rejected rather than ignored. A new fragment that takes a
// parameter needs a case in the matching switch.
void CheckPreconditions(Fragment fragment, uint32_t k, size_t data_size, size_t n_subs, size_t n_keys,
                        MiniscriptContext ms_ctx)
{
    switch (fragment) {
    case Fragment::SHA256:
    case Fragment::HASH256:
        CHECK_NONFATAL(data_size == 32);
        break;
    case Fragment::RIPEMD160:
    case Fragment::HASH160:
        CHECK_NONFATAL(data_size == 20);
        break;
    default:
        CHECK_NONFATAL(data_size == 0);
        break;
    }
    switch (fragment) {
    case Fragment::OLDER:
    case Fragment::AFTER:
        CHECK_NONFATAL(k >= 1 && k < 0x80000000UL);
        break;
    case Fragment::MULTI:
    case Fragment::MULTI_A:
        CHECK_NONFATAL(k >= 1 && k <= n_keys);
        break;
    case Fragment::THRESH:
        CHECK_NONFATAL(k >= 1 && k <= n_subs);
        break;
    default:
        CHECK_NONFATAL(k == 0);
        break;
    }
    switch (fragment) {
    case Fragment::AND_V:
    case Fragment::AND_B:
    case Fragment::OR_B:
    case Fragment::OR_C:
    case Fragment::OR_D:
    case Fragment::OR_I:
        CHECK_NONFATAL(n_subs == 2);
        break;
    case Fragment::ANDOR:
        CHECK_NONFATAL(n_subs == 3);
        break;
    case Fragment::WRAP_A:
    case Fragment::WRAP_S:
    case Fragment::WRAP_C:
    case Fragment::WRAP_D:
    case Fragment::WRAP_V:
    case Fragment::WRAP_J:
    case Fragment::WRAP_N:
        CHECK_NONFATAL(n_subs == 1);
        break;
    // No check is needed here: 1 <= k <= n_subs above already forces at least one child.
    case Fragment::THRESH:
        break;
    default:
        CHECK_NONFATAL(n_subs == 0);
        break;
    }
    switch (fragment) {
    case Fragment::PK_K:
    case Fragment::PK_H:
        CHECK_NONFATAL(n_keys == 1);
        break;
    case Fragment::MULTI:
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTISIG);
        CHECK_NONFATAL(!IsTapscript(ms_ctx));
        break;
    case Fragment::MULTI_A:
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTI_A);
        CHECK_NONFATAL(IsTapscript(ms_ctx));
        break;
    default:
        CHECK_NONFATAL(n_keys == 0);
        break;
    }
}

// Folds the children in script order, counting stack arguments and children that need a signature.
// It relies on k <= n, checked beforehand, because n - k is unsigned.
Type ThreshType(const std::vector<Type>& sub_types, uint32_t k)
{
    const size_t n = sub_types.size();
    bool all_e = true, all_m = true;
    uint32_t args = 0, num_s = 0;
    Type acc = NoLockMix;
    for (size_t i = 0; i < n; ++i) {
        const Type t = sub_types[i];
        // The first child stands alone (B) and later ones run above the running sum (W). Each must
        // be dissatisfiable and leave exactly 1 when satisfied, or the sum compared with k would
        // not count satisfied children.
        if (!(t << (i == 0 ? "Bdu"_mst : "Wdu"_mst))) return {};
        if (!(t << "e"_mst)) all_e = false;
        if (!(t << "m"_mst)) all_m = false;
        if (t << "s"_mst) ++num_s;
        // The 2 stands for any child that is neither z nor o; only totals of 0 and 1 matter below.
        args += t << "z"_mst ? 0 : t << "o"_mst ? 1 : 2;
        // Mix must see the locks gathered so far before the next line adds this child's. With k =
        // 1 a single child suffices, so differing units never have to meet; with k = 2, a
        // block-based and a time-based relative lock clear NoLockMix for good.
        acc = (acc & LOCKS) | NoLockMix.If(acc << NoLockMix && t << NoLockMix && (k <= 1 || !Mix(acc, t)));
        acc = acc | (t & LOCKS);
    }
    // With n = 3 and k = 2, s needs two signature-requiring children: only one is then
    // signature-free, so any two satisfied children include a signature. For m, one such child is
    // enough, provided all children are e and m.
    return "Bdu"_mst | "z"_mst.If(args == 0) | "o"_mst.If(args == 1) | "e"_mst.If(all_e && num_s == n) |
           "m"_mst.If(all_e && all_m && num_s >= n - k) | "s"_mst.If(num_s >= n - k + 1) | acc;
}

} // namespace

// Properties are added independently of the base letter, so a wrongly typed child may leave a
// result with properties but no B, V, K or W; SanitizeType clears that. Absent children come in as
// empty types, which makes the shared values below harmless for leaves.
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx)
{
    CheckPreconditions(fragment, k, data_size, n_subs, n_keys, ms_ctx);
    const Type both_nlm = NoLockMix.If(x << NoLockMix && y << NoLockMix);
    const Type locks_xy = (x | y) & LOCKS;
    // z, o and n of a sequence [X] [Y].
    const Type seq = "z"_mst.If(x << "z"_mst && y << "z"_mst) |
                     "o"_mst.If((x << "z"_mst && y << "o"_mst) || (x << "o"_mst && y << "z"_mst)) |
                     "n"_mst.If(x << "n"_mst || (x << "z"_mst && y << "n"_mst));
    const bool any_s = x << "s"_mst || y << "s"_mst;
    switch (fragment) {
    case Fragment::CONST_0: return "Bzudesm"_mst | VerifyCost | NoLockMix;
    case Fragment::CONST_1: return "Bzufm"_mst | VerifyCost | NoLockMix;
    case Fragment::PK_K: return "Konduesm"_mst | VerifyCost | NoLockMix;
    case Fragment::PK_H: return "Knduesm"_mst | VerifyCost | NoLockMix;
    case Fragment::OLDER:
        // Bit 0x400000 of k selects the unit: older(144) gives RelHeight, older(0x400001) gives
        // RelTime.
        return "Bzfm"_mst | VerifyCost | NoLockMix | ((k & 0x400000) ? RelTime : RelHeight);
    case Fragment::AFTER:
        // The boundary is inclusive: after(499999999) is a height, after(500000000) a time.
        return "Bzfm"_mst | VerifyCost | NoLockMix | (k >= 500000000 ? AbsTime : AbsHeight);
    case Fragment::SHA256:
    case Fragment::HASH256:
    case Fragment::RIPEMD160:
    // VerifyCost is missing here and for both multisig forms because their last opcode has a
    // VERIFY form, so a v wrapper adds no byte. There is no e, since any wrong 32-byte value also
    // dissatisfies a hash check.
    case Fragment::HASH160: return "Bondum"_mst | NoLockMix;
    case Fragment::MULTI: return "Bnduesm"_mst | NoLockMix;
    case Fragment::MULTI_A: return "Bduesm"_mst | NoLockMix;
    case Fragment::WRAP_A: return "W"_mst.If(x << "B"_mst) | (x & ("udfems"_mst | LOCKS | NoLockMix)) | VerifyCost;
    // VerifyCost is inherited because the script still ends with X's last opcode, whereas WRAP_A
    // ends in OP_FROMALTSTACK and always pays. X must take exactly one argument, as OP_SWAP moves
    // just one below the other value.
    case Fragment::WRAP_S: return "W"_mst.If(x << "Bo"_mst) | (x & ("udfems"_mst | VerifyCost | LOCKS | NoLockMix));
    case Fragment::WRAP_C: return "B"_mst.If(x << "K"_mst) | (x & ("ondfem"_mst | LOCKS | NoLockMix)) | "us"_mst;
    case Fragment::WRAP_D:
        // The value left behind is the duplicated OP_IF argument. Tapscript consensus requires
        // that argument to be exactly 1 when true, hence u only there.
        return "B"_mst.If(x << "Vz"_mst) | "o"_mst.If(x << "z"_mst) | "e"_mst.If(x << "f"_mst) |
               (x & ("ms"_mst | LOCKS | NoLockMix)) | "u"_mst.If(IsTapscript(ms_ctx)) | "nd"_mst | VerifyCost;
    case Fragment::WRAP_V: return "V"_mst.If(x << "B"_mst) | (x & ("zonms"_mst | LOCKS | NoLockMix)) | "f"_mst | VerifyCost;
    case Fragment::WRAP_J:
        // X must be n: a zero-length top element skips X, so no satisfaction of X may start with
        // one.
        return "B"_mst.If(x << "Bn"_mst) | "e"_mst.If(x << "f"_mst) | (x & ("ousm"_mst | LOCKS | NoLockMix)) | "nd"_mst |
               VerifyCost;
    case Fragment::WRAP_N: return (x & ("Bzondfems"_mst | LOCKS | NoLockMix)) | "u"_mst | VerifyCost;
    case Fragment::AND_V:
        return (y & "BVK"_mst).If(x << "V"_mst) | seq | (y & ("u"_mst | VerifyCost)) | "s"_mst.If(any_s) |
               "f"_mst.If(y << "f"_mst || x << "s"_mst) | (x & y & "m"_mst) | locks_xy | both_nlm.If(!Mix(x, y));
    case Fragment::AND_B:
        return "B"_mst.If(x << "B"_mst && y << "W"_mst) | seq | "d"_mst.If(x << "d"_mst && y << "d"_mst) | "u"_mst |
               "e"_mst.If(x << "es"_mst && y << "es"_mst) |
               "f"_mst.If((x << "f"_mst && y << "f"_mst) || x << "fs"_mst || y << "fs"_mst) | "s"_mst.If(any_s) |
               (x & y & "m"_mst) | VerifyCost | locks_xy | both_nlm.If(!Mix(x, y));
    case Fragment::OR_B:
        // One satisfied side is enough, so the alternatives here and below keep NoLockMix without
        // calling Mix. Both sides' locks are still passed up for a parent that combines them.
        return "B"_mst.If(x << "Bd"_mst && y << "Wd"_mst) | (seq & "zo"_mst) | "du"_mst | (x & y & "es"_mst) |
               "m"_mst.If(x << "me"_mst && y << "me"_mst && any_s) | VerifyCost | locks_xy | both_nlm;
    case Fragment::OR_C:
        return "V"_mst.If(x << "Bdu"_mst && y << "V"_mst) | (x & y & "z"_mst) | "o"_mst.If(x << "o"_mst && y << "z"_mst) |
               "f"_mst | (x & y & "s"_mst) | "m"_mst.If(x << "me"_mst && y << "m"_mst && any_s) | VerifyCost | locks_xy |
               both_nlm;
    case Fragment::OR_D:
        return "B"_mst.If(x << "Bdu"_mst && y << "B"_mst) | (x & y & "z"_mst) | "o"_mst.If(x << "o"_mst && y << "z"_mst) |
               (y & "udef"_mst) | (x & y & "s"_mst) | "m"_mst.If(x << "me"_mst && y << "m"_mst && any_s) | VerifyCost |
               locks_xy | both_nlm;
    case Fragment::OR_I:
        // Masking with BVK means both branches must share a base type, and W is not allowed. The
        // branch selector is itself one argument, so two z branches give o.
        return (x & y & "BVKufs"_mst) | "m"_mst.If(x << "m"_mst && y << "m"_mst && any_s) |
               "e"_mst.If((x << "e"_mst || y << "e"_mst) && (x << "f"_mst || y << "f"_mst)) |
               "d"_mst.If(x << "d"_mst || y << "d"_mst) | "o"_mst.If(x << "z"_mst && y << "z"_mst) | VerifyCost |
               locks_xy | both_nlm;
    case Fragment::ANDOR:
        // Only X and Y are satisfied together, so Mix skips Z, although Z's locks are still
        // reported upwards.
        return (y & z & "BVK"_mst).If(x << "Bdu"_mst) | (x & y & z & "z"_mst) |
               "o"_mst.If((x << "z"_mst && y << "o"_mst && z << "o"_mst) || (x << "o"_mst && y << "z"_mst && z << "z"_mst)) |
               (y & z & "u"_mst) | (z & "d"_mst) | (z & "ef"_mst).If(x << "s"_mst || y << "f"_mst) |
               "m"_mst.If(x << "me"_mst && y << "m"_mst && z << "m"_mst && (any_s || z << "s"_mst)) |
               "s"_mst.If(z << "s"_mst && any_s) | VerifyCost | ((x | y | z) & LOCKS) |
               NoLockMix.If(x << NoLockMix && y << NoLockMix && z << NoLockMix && !Mix(x, y));
    case Fragment::THRESH: return ThreshType(sub_types, k);
    }
    Assume(false);
    return {};
}

Type SanitizeType(Type e)
{
    // Each test yields a bool, so the sum counts base types. For example, WRAP_C over a child that
    // is not K carries u and s but no base, and becomes empty.
    const int num_types = (e << "K"_mst) + (e << "V"_mst) + (e << "B"_mst) + (e << "W"_mst);
    if (num_types == 0) return {};
    CHECK_NONFATAL(num_types == 1);
    // From here on a failure means the rules in ComputeType contradict each other, not that the
    // expression is bad. Checks of the form !(e << "zo") forbid a combination; those with || state
    // an implication, such as K requires u.
    CHECK_NONFATAL(!(e << "zo"_mst));
    CHECK_NONFATAL(!(e << "nz"_mst));
    CHECK_NONFATAL(!(e << "nW"_mst));
    CHECK_NONFATAL(!(e << "Vd"_mst));
    CHECK_NONFATAL(!(e << "K"_mst) || e << "u"_mst);
    CHECK_NONFATAL(!(e << "Vu"_mst));
    CHECK_NONFATAL(!(e << "ef"_mst));
    CHECK_NONFATAL(!(e << "e"_mst) || e << "d"_mst);
    CHECK_NONFATAL(!(e << "Ve"_mst));
    CHECK_NONFATAL(!(e << "df"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || e << "f"_mst);
    CHECK_NONFATAL(!(e << "K"_mst) || e << "s"_mst);
    CHECK_NONFATAL(!(e << "z"_mst) || e << "m"_mst);
    return e;
}

} // namespace miniscript::internal

namespace miniscript::internal {

std::optional<std::vector<Opcode>> ScriptToOpcodeList(const CScript& script)
{
    // Collected front to back and reversed at the end, because the decoder recognises an
    // expression by its last opcode.
    std::vector<Opcode> out;
    CScript::const_iterator it = script.begin();
    while (it != script.end()) {
        opcodetype opcode;
        std::vector<unsigned char> push;
        if (!script.NextOp(it, opcode, &push)) return std::nullopt;
        // OP_16 becomes the single byte 0x10, so small numbers read like any other push.
        if (opcode >= OP_1 && opcode <= OP_16) {
            push.assign(1, static_cast<unsigned char>(opcode - OP_1 + 1));
        } else if (opcode > OP_0 && opcode <= OP_PUSHDATA4) {
            if (!IsMinimalPush(push, opcode)) return std::nullopt;
        }
        // Splitting makes OP_CHECKSIGVERIFY and OP_CHECKSIG OP_VERIFY look the same, so the longer
        // spelling has to be refused here, while the iterator still points at the next opcode.
        // Otherwise two scripts would decode to one tree.
        const bool checks = opcode == OP_CHECKSIG || opcode == OP_CHECKMULTISIG || opcode == OP_EQUAL || opcode == OP_NUMEQUAL;
        // A check followed by OP_VERIFY must be written in its VERIFY form.
        if (checks && it != script.end() && *it == OP_VERIFY) return std::nullopt;
        switch (opcode) {
        case OP_CHECKSIGVERIFY: out.emplace_back(OP_CHECKSIG, std::vector<unsigned char>{}); break;
        case OP_CHECKMULTISIGVERIFY: out.emplace_back(OP_CHECKMULTISIG, std::vector<unsigned char>{}); break;
        case OP_EQUALVERIFY: out.emplace_back(OP_EQUAL, std::vector<unsigned char>{}); break;
        case OP_NUMEQUALVERIFY: out.emplace_back(OP_NUMEQUAL, std::vector<unsigned char>{}); break;
        // This continue belongs to the while loop and skips the OP_VERIFY appended below; the
        // cases above break to reach it.
        default: out.emplace_back(opcode, std::move(push)); continue;
        }
        out.emplace_back(OP_VERIFY, std::vector<unsigned char>{});
    }
    // After this, OP_CHECKSIGVERIFY appears as OP_VERIFY followed by OP_CHECKSIG.
    std::reverse(out.begin(), out.end());
    return out;
}

std::optional<int64_t> ReadScriptNumber(const Opcode& in)
{
    // OP_0 carries no bytes, so it must be handled before the empty test, which rejects operations
    // that push nothing.
    if (in.first == OP_0) return 0;
    if (in.second.empty()) return std::nullopt;
    if (in.first > OP_0 && in.first <= OP_PUSHDATA4 && !IsMinimalPush(in.second, in.first)) return std::nullopt;
    try {
        // A push longer than four bytes throws, and the handler turns that into no number, so the
        // decoder can try another rule or give up.
        return ScriptNum(in.second, true, 4).GetInt64();
    } catch (const scriptnum_error&) {
        return std::nullopt;
    }
}

} // namespace miniscript::internal
