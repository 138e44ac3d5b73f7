/*
 * Runs whole input verifications, from legacy scripts to taproot, against real signatures and
 * compares the exact error code. A test builds a Spend around one output script, asks it for
 * digests or signatures, writes the scriptSig or witness into its transaction and calls Verify,
 * often several times with different flags. Because the flags decide which rules apply, the same
 * input is often shown both passing and failing. The later tests cover lock times, signature
 * operation counts, seeded random input and the flag combinations that end the process.
 */
#include <script/verify.h>

#include <hash.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/util/script_test_util.h>
#include <test/util/test_signer.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

using test::ParseScript;
using test::TestSigner;
using Bytes = std::vector<unsigned char>;

namespace {

// Leaves out MINIMALIF and the DISCOURAGE flags, which tests add where they need them. CLEANSTACK
// may only be set together with P2SH and WITNESS, so a test that removes WITNESS has to remove
// CLEANSTACK as well.
constexpr script_verify_flags STANDARD{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG |
                                       SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_MINIMALDATA |
                                       SCRIPT_VERIFY_CLEANSTACK | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY |
                                       SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_WITNESS |
                                       SCRIPT_VERIFY_NULLFAIL | SCRIPT_VERIFY_WITNESS_PUBKEYTYPE |
                                       SCRIPT_VERIFY_CONST_SCRIPTCODE | SCRIPT_VERIFY_TAPROOT};

Bytes ToBytes(const CScript& s) { return Bytes(s.begin(), s.end()); }

// An empty item becomes OP_0, which pushes an empty element. The multisig dummy and the
// deliberately blank signatures depend on this.
CScript PushAll(std::initializer_list<Bytes> items)
{
    CScript s;
    for (const Bytes& b : items) {
        if (b.empty()) {
            s << OP_0;
        } else {
            s << b;
        }
    }
    return s;
}

// RIPEMD160 over SHA256, as OP_HASH160 computes it. The buffer gets its 20 bytes before Finalize
// writes into it.
Bytes Hash160Of(std::span<const unsigned char> data)
{
    Bytes out(20);
    Hash160Hasher().Write(data.data(), data.size()).Finalize(out);
    return out;
}

Bytes Sha256Of(std::span<const unsigned char> data)
{
    Bytes out(32);
    SHA256Hasher().Write(data.data(), data.size()).Finalize(out.data());
    return out;
}

/** One output and the transaction spending it, for signing and verifying. */
struct Spend {
    // Verify runs this copy, while TxData passes on the output held in credit. Replacing only this
    // field after construction therefore changes the script being run without changing the
    // transaction or the outpoint it spends.
    CScript script_pubkey;
    CAmount amount;
    CMutableTransaction credit, tx;

    // The input starts with an empty scriptSig and witness. Tests sign first and fill them in
    // afterwards, which works because the digests leave the scriptSig out.
    explicit Spend(const CScript& spk, CAmount value = 100000) : script_pubkey{spk}, amount{value}
    {
        credit = test::BuildCreditingTransaction(spk, value);
        tx = test::BuildSpendingTransaction(CScript(), CScriptWitness(), credit);
    }

    // The code argument is the script being signed for, which is the redeem or witness script when
    // the output only holds a hash. The amount enters the digest for WITNESS_V0 but not for BASE.
    uint256 Hash(const CScript& code, SigVersion version, int hash_type = SIGHASH_ALL) const
    {
        return ComputeSignatureHash(code, tx, 0, hash_type, amount, version);
    }

    // The hash type is used twice, inside the digest and as the byte after the DER signature. The
    // verifier reads that byte to rebuild the digest, so the two must agree.
    Bytes EcdsaSig(const TestSigner& key, const CScript& code, SigVersion version, int hash_type = SIGHASH_ALL) const
    {
        Bytes sig{key.SignDer(Hash(code, version, hash_type))};
        sig.push_back(static_cast<unsigned char>(hash_type));
        return sig;
    }

    // Built anew on each call because tests keep editing tx between signing and verifying, and
    // stale hashes would no longer describe it. The spent output is included since taproot digests
    // commit to it.
    PrecomputedTransactionData TxData() const
    {
        PrecomputedTransactionData txdata;
        txdata.Prepare(tx, {credit.vout[0]}, true);
        return txdata;
    }

    // Fills in by hand the context that the verifier would gather while running. A null leaf gives
    // the key-path digest, a leaf hash gives the tapscript one.
    uint256 TapHash(uint8_t hash_type, const uint256* leaf, const Bytes* annex = nullptr) const
    {
        ScriptExecutionContext ctx;
        ctx.m_annex_init = true;
        if (annex) {
            // The annex is serialized with its length in front and hashed once with SHA256, tag
            // byte included. Hashing the bare bytes would give a digest the verifier does not
            // reproduce.
            HashWriter ss;
            ss << *annex;
            ctx.m_annex_sha256 = ss.GetSHA256();
            ctx.m_has_annex = true;
        }
        // Only the script-path digest commits to a leaf, so a signature for one spending path
        // cannot serve the other.
        if (leaf) {
            ctx.m_tapleaf_hash = *leaf;
            ctx.m_tapleaf_hash_init = true;
            ctx.m_codeseparator_pos_init = true;
        }
        uint256 hash;
        EXPECT_TRUE(ComputeTaprootSignatureHash(hash, ctx, tx, 0, hash_type, leaf ? SigVersion::TAPSCRIPT : SigVersion::TAPROOT,
                                                TxData(), MissingDataBehavior::ABORT));
        return hash;
    }

    // Verifies input 0 as it stands now. The checker only points at tx and txdata, so both must
    // outlive the call. The result and the error code are compared on each run, and since err
    // starts as SERR_OK, a failure that sets no error is caught too.
    ScriptError_t Verify(script_verify_flags flags) const
    {
        const PrecomputedTransactionData txdata{TxData()};
        const MutableTransactionSignatureChecker checker{&tx, 0, amount, &txdata, MissingDataBehavior::ABORT};
        ScriptError_t err{SERR_OK};
        const bool ok{VerifyInputScript(tx.vin[0].scriptSig, script_pubkey, &tx.vin[0].scriptWitness, flags, checker, &err)};
        EXPECT_EQ(ok, err == SERR_OK);
        return err;
    }
};

// Lays out the threshold, the keys, the key count and the opcode. Multisig(2, KEYS) gives 2 k1 k2
// k3 3 OP_CHECKMULTISIG. Key order is part of the script, so another order gives another hash and
// demands another signature order.
CScript Multisig(int required, const std::vector<TestSigner>& keys)
{
    CScript s;
    s << required;
    for (const auto& k : keys) {
        const CPubKey pub{k.PubKey()};
        s << Bytes(pub.begin(), pub.end());
    }
    s << static_cast<int64_t>(keys.size()) << OP_CHECKMULTISIG;
    return s;
}

const std::vector<TestSigner> KEYS{TestSigner{1}, TestSigner{2}, TestSigner{3}};

} // namespace

// The signature is pushed below the key because the script duplicates and hashes the top element
// first. Each variant changes only the signature, so the key hash check passes and the outcome
// comes from OP_CHECKSIG.
TEST(VerifyTest, PayToPubKeyHash)
{
    const CPubKey pub{KEYS[0].PubKey()};
    const Bytes key_bytes(pub.begin(), pub.end());
    const CScript spk{CScript() << OP_DUP << OP_HASH160 << Hash160Of(key_bytes) << OP_EQUALVERIFY << OP_CHECKSIG};
    Spend spend{spk};
    spend.tx.vin[0].scriptSig = PushAll({spend.EcdsaSig(KEYS[0], spk, SigVersion::BASE), key_bytes});
    EXPECT_EQ(spend.Verify(STANDARD), SERR_OK);

    // The signature is well formed but belongs to another key. OP_CHECKSIG then yields false, and
    // NULLFAIL turns that into an error of its own because the signature is not empty.
    spend.tx.vin[0].scriptSig = PushAll({spend.EcdsaSig(KEYS[1], spk, SigVersion::BASE), key_bytes});
    EXPECT_EQ(spend.Verify(SCRIPT_VERIFY_P2SH), SERR_EVAL_FALSE);
    EXPECT_EQ(spend.Verify(STANDARD), SERR_NULLFAIL);

    // Type 0x05 is neither NONE nor SINGLE, so without encoding flags the signature still
    // verifies. STRICTENC refuses the byte itself.
    spend.tx.vin[0].scriptSig = PushAll({spend.EcdsaSig(KEYS[0], spk, SigVersion::BASE, 0x05), key_bytes});
    EXPECT_EQ(spend.Verify(SCRIPT_VERIFY_P2SH), SERR_OK) << "undefined hash types act as ALL";
    EXPECT_EQ(spend.Verify(STANDARD), SERR_SIG_HASHTYPE);

    // A signature found in the script code is refused with CONST_SCRIPTCODE.
    const Bytes pub_push(pub.begin(), pub.end());
    const CScript plain{CScript() << pub_push << OP_CHECKSIG};
    Spend self{plain};
    // A signature cannot cover a script that already contains it, so it is made over the plain
    // script and embedded afterwards. It need not verify, since finding it in the script code
    // already stops the run.
    const Bytes own_sig{self.EcdsaSig(KEYS[0], plain, SigVersion::BASE)};
    self.script_pubkey = CScript() << own_sig << OP_DROP << pub_push << OP_CHECKSIG;
    self.tx.vin[0].scriptSig = PushAll({own_sig});
    EXPECT_EQ(self.Verify(SCRIPT_VERIFY_CONST_SCRIPTCODE), SERR_SIG_IN_SCRIPTCODE);
}

TEST(VerifyTest, BareMultisigOrderDummyAndNullFail)
{
    const CScript spk{Multisig(2, KEYS)};
    Spend spend{spk};
    const Bytes s0{spend.EcdsaSig(KEYS[0], spk, SigVersion::BASE)}, s2{spend.EcdsaSig(KEYS[2], spk, SigVersion::BASE)};
    // The leading empty item is the extra element that OP_CHECKMULTISIG removes besides keys,
    // signatures and counts.
    spend.tx.vin[0].scriptSig = PushAll({{}, s0, s2});
    EXPECT_EQ(spend.Verify(STANDARD & ~SCRIPT_VERIFY_CLEANSTACK & ~SCRIPT_VERIFY_WITNESS), SERR_OK);
    // Keys and signatures are walked once in the same direction. A key passed over for one
    // signature is not tried again for the next, so two valid signatures in the wrong order fail.
    spend.tx.vin[0].scriptSig = PushAll({{}, s2, s0});
    EXPECT_EQ(spend.Verify(SCRIPT_VERIFY_P2SH), SERR_EVAL_FALSE) << "signatures out of key order";
    EXPECT_EQ(spend.Verify(SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_NULLFAIL), SERR_NULLFAIL);
    // The value of the dummy element does not matter to the opcode; only NULLDUMMY insists that it
    // is empty.
    spend.tx.vin[0].scriptSig = PushAll({{1}, s0, s2});
    EXPECT_EQ(spend.Verify(SCRIPT_VERIFY_P2SH), SERR_OK);
    EXPECT_EQ(spend.Verify(SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_NULLDUMMY), SERR_NULLDUMMY);
    // NULLFAIL looks at all the signatures once the opcode has failed. The valid s2 is not empty,
    // so it triggers the rule, unlike the all-empty case below.
    spend.tx.vin[0].scriptSig = PushAll({{}, {}, s2});
    EXPECT_EQ(spend.Verify(SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_NULLFAIL), SERR_NULLFAIL) << "one good signature is not enough";
    spend.tx.vin[0].scriptSig = PushAll({{}, {}, {}});
    EXPECT_EQ(spend.Verify(SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_NULLFAIL), SERR_EVAL_FALSE) << "empty signatures may fail";
    // The additional empty item at the bottom is never consumed, so two elements remain where
    // CLEANSTACK allows one.
    spend.tx.vin[0].scriptSig = PushAll({{}, {}, s0, s2});
    EXPECT_EQ(spend.Verify(STANDARD), SERR_CLEANSTACK);
}

TEST(VerifyTest, PayToScriptHash)
{
    const CScript redeem{Multisig(1, {KEYS[1]})};
    const CScript spk{CScript() << OP_HASH160 << Hash160Of(ToBytes(redeem)) << OP_EQUAL};
    Spend spend{spk};
    // The signature covers the redeem script, not the output script. The serialized redeem script
    // is pushed last so that it is on top when OP_HASH160 runs.
    spend.tx.vin[0].scriptSig = PushAll({{}, spend.EcdsaSig(KEYS[1], redeem, SigVersion::BASE), ToBytes(redeem)});
    EXPECT_EQ(spend.Verify(STANDARD), SERR_OK);
    EXPECT_EQ(spend.Verify(0), SERR_OK) << "without P2SH only the hash is checked";

    spend.tx.vin[0].scriptSig = PushAll({{}, {}, ToBytes(redeem)});
    EXPECT_EQ(spend.Verify(SCRIPT_VERIFY_P2SH), SERR_EVAL_FALSE);
    EXPECT_EQ(spend.Verify(0), SERR_OK);

    // The redeem script hash still matches, but P2SH requires a scriptSig made of pushes only.
    // This holds without the SIGPUSHONLY flag.
    spend.tx.vin[0].scriptSig = CScript() << OP_0 << spend.EcdsaSig(KEYS[1], redeem, SigVersion::BASE) << OP_NOP << ToBytes(redeem);
    EXPECT_EQ(spend.Verify(SCRIPT_VERIFY_P2SH), SERR_SIGPUSHONLY);
}

TEST(VerifyTest, WitnessVersionZeroKeyHash)
{
    const CPubKey pub{KEYS[0].PubKey()};
    const Bytes key_bytes(pub.begin(), pub.end());
    const CScript spk{CScript() << OP_0 << Hash160Of(key_bytes)};
    // A version 0 key hash program stands for this pay-to-pubkey-hash script, and the signature
    // must cover it rather than the 22-byte output script.
    const CScript code{CScript() << OP_DUP << OP_HASH160 << Hash160Of(key_bytes) << OP_EQUALVERIFY << OP_CHECKSIG};
    Spend spend{spk};
    const Bytes sig{spend.EcdsaSig(KEYS[0], code, SigVersion::WITNESS_V0)};
    spend.tx.vin[0].scriptWitness.stack = {sig, key_bytes};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_OK);
    // Without WITNESS the output is just two pushes, and the non-zero key hash left on top counts
    // as true. The witness is not looked at.
    EXPECT_EQ(spend.Verify(SCRIPT_VERIFY_P2SH), SERR_OK);

    // A key hash program takes exactly two elements, signature and key; three or none is a
    // mismatch.
    spend.tx.vin[0].scriptWitness.stack = {sig, key_bytes, {}};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_WITNESS_PROGRAM_MISMATCH);
    spend.tx.vin[0].scriptWitness.stack = {};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_WITNESS_PROGRAM_MISMATCH);
    spend.tx.vin[0].scriptWitness.stack = {spend.EcdsaSig(KEYS[0], code, SigVersion::BASE), key_bytes};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_NULLFAIL) << "version 0 signs another digest";
    spend.tx.vin[0].scriptWitness.stack = {sig, key_bytes};
    // A native witness output needs an empty scriptSig, even though the witness itself is valid
    // here.
    spend.tx.vin[0].scriptSig = CScript() << OP_1;
    EXPECT_EQ(spend.Verify(STANDARD), SERR_WITNESS_MALLEATED);

    // Uncompressed keys are refused under WITNESS_PUBKEYTYPE.
    const CPubKey upub{KEYS[0].PubKey(false)};
    const Bytes ukey(upub.begin(), upub.end());
    const CScript ucode{CScript() << OP_DUP << OP_HASH160 << Hash160Of(ukey) << OP_EQUALVERIFY << OP_CHECKSIG};
    Spend uncompressed{CScript() << OP_0 << Hash160Of(ukey)};
    uncompressed.tx.vin[0].scriptWitness.stack = {uncompressed.EcdsaSig(KEYS[0], ucode, SigVersion::WITNESS_V0), ukey};
    EXPECT_EQ(uncompressed.Verify(STANDARD & ~SCRIPT_VERIFY_WITNESS_PUBKEYTYPE), SERR_OK);
    EXPECT_EQ(uncompressed.Verify(STANDARD), SERR_WITNESS_PUBKEYTYPE);

    // Wrapped in P2SH: the scriptSig must be exactly the push of the program.
    const CScript program{spk};
    Spend wrapped{CScript() << OP_HASH160 << Hash160Of(ToBytes(program)) << OP_EQUAL};
    wrapped.tx.vin[0].scriptSig = CScript() << ToBytes(program);
    // The inner program is the same, so the script code is too. The signature must still be new,
    // because the wrapped output lives in another credit transaction and the digest commits to the
    // outpoint.
    wrapped.tx.vin[0].scriptWitness.stack = {wrapped.EcdsaSig(KEYS[0], code, SigVersion::WITNESS_V0), key_bytes};
    EXPECT_EQ(wrapped.Verify(STANDARD), SERR_OK);
    // With the added OP_0 the scriptSig is still push-only and the program is still on top, so the
    // hash check passes and only the exact-match rule refuses it.
    wrapped.tx.vin[0].scriptSig = CScript() << OP_0 << ToBytes(program);
    EXPECT_EQ(wrapped.Verify(STANDARD & ~SCRIPT_VERIFY_CLEANSTACK), SERR_WITNESS_MALLEATED_P2SH);
}

TEST(VerifyTest, WitnessVersionZeroScriptHashMultisig)
{
    const CScript witness_script{Multisig(2, KEYS)};
    // Script hash programs use a single SHA256 of 32 bytes, and that length is what tells them
    // apart from the 20-byte key hash form.
    const CScript spk{CScript() << OP_0 << Sha256Of(ToBytes(witness_script))};
    Spend spend{spk};
    const Bytes s0{spend.EcdsaSig(KEYS[0], witness_script, SigVersion::WITNESS_V0)};
    const Bytes s1{spend.EcdsaSig(KEYS[1], witness_script, SigVersion::WITNESS_V0)};
    spend.tx.vin[0].scriptWitness.stack = {{}, s0, s1, ToBytes(witness_script)};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_OK);

    // Swapping two keys changes the script's hash, so the run ends before a signature is checked.
    spend.tx.vin[0].scriptWitness.stack = {{}, s0, s1, ToBytes(Multisig(2, {KEYS[1], KEYS[0], KEYS[2]}))};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_WITNESS_PROGRAM_MISMATCH);
    spend.tx.vin[0].scriptWitness.stack = {};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_WITNESS_PROGRAM_EMPTY_WITNESS);
    spend.tx.vin[0].scriptWitness.stack = {{}, {}, s0, s1, ToBytes(witness_script)};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_CLEANSTACK) << "witness scripts need a clean stack";
    // Witness elements may hold at most 520 bytes, so 521 is the first size refused. The output
    // script is replaced on the next line to match the new witness script; otherwise the hash
    // mismatch would be reported first.
    spend.tx.vin[0].scriptWitness.stack = {Bytes(521, 1), ToBytes(CScript() << OP_DROP << OP_1)};
    spend.script_pubkey = CScript() << OP_0 << Sha256Of(ToBytes(CScript() << OP_DROP << OP_1));
    EXPECT_EQ(spend.Verify(STANDARD), SERR_PUSH_SIZE);

    // A 2-of-3 witness script with MINIMALIF.
    const CScript branchy{CScript() << OP_IF << OP_1 << OP_ELSE << OP_0 << OP_ENDIF};
    Spend minimal{CScript() << OP_0 << Sha256Of(ToBytes(branchy))};
    // The condition {2} is true but is not the single byte 1. The branch is taken normally, and
    // only MINIMALIF objects.
    minimal.tx.vin[0].scriptWitness.stack = {{2}, ToBytes(branchy)};
    EXPECT_EQ(minimal.Verify(SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS), SERR_OK);
    EXPECT_EQ(minimal.Verify(SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_MINIMALIF), SERR_MINIMALIF);
}

TEST(VerifyTest, WitnessProgramRules)
{
    const Bytes program32(32, 7);
    struct Case {
        CScript spk;
        std::vector<Bytes> witness;
        script_verify_flags flags;
        ScriptError_t expected;
    };
    const CScript v1{CScript() << OP_1 << program32};
    const CScript v2{CScript() << OP_2 << Bytes(20, 1)};
    // This two-byte version 1 program is the pay-to-anchor output. It is spendable with an empty
    // witness and is exempt from the flag that discourages unknown programs.
    const CScript p2a{CScript() << OP_1 << Bytes{0x4e, 0x73}};
    // One element left for a 32-byte version 1 program means a key-path signature of 64 or 65
    // bytes, so 63 fails. With two, the last is the control block, 33 + 32 * n bytes with n at
    // most 128. Thus 33 has a good size and fails on the commitment, 34 fits no n, and 4161 = 33 +
    // 32 * 129 is one step too long.
    const std::vector<Case> cases{
        {v1, {{1, 2, 3}}, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS, SERR_OK},           // taproot not active
        {v2, {{1}}, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS, SERR_OK},
        {v2, {{1}}, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM,
         SERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM},
        {p2a, {}, STANDARD | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM, SERR_OK},
        {CScript() << OP_0 << Bytes(21, 1), {{1}}, STANDARD, SERR_WITNESS_PROGRAM_WRONG_LENGTH},
        {CScript() << OP_1, {{1}}, STANDARD, SERR_WITNESS_UNEXPECTED},
        {CScript() << OP_1, {{1}}, SCRIPT_VERIFY_P2SH, SERR_OK},
        {v1, {}, STANDARD, SERR_WITNESS_PROGRAM_EMPTY_WITNESS},
        {v1, {Bytes(63, 1)}, STANDARD, SERR_SCHNORR_SIG_SIZE},
        {v1, {Bytes(34, 1), Bytes(33, 0xc0)}, STANDARD, SERR_WITNESS_PROGRAM_MISMATCH},
        {v1, {Bytes(1, 1), Bytes(34, 0xc0)}, STANDARD, SERR_TAPROOT_CONTROL_SIZE},
        {v1, {Bytes(1, 1), Bytes(4161, 0xc0)}, STANDARD, SERR_TAPROOT_CONTROL_SIZE},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Spend spend{cases[i].spk};
        spend.tx.vin[0].scriptWitness.stack = cases[i].witness;
        EXPECT_EQ(spend.Verify(cases[i].flags), cases[i].expected) << "case " << i;
    }

    // A version 1 program of 32 bytes inside P2SH is no taproot output.
    Spend wrapped{CScript() << OP_HASH160 << Hash160Of(ToBytes(v1)) << OP_EQUAL};
    wrapped.tx.vin[0].scriptSig = CScript() << ToBytes(v1);
    // Under taproot rules this single byte would fail as a signature of the wrong size. Success
    // shows that the wrapped program is treated as an unknown one, which the DISCOURAGE flag then
    // refuses.
    wrapped.tx.vin[0].scriptWitness.stack = {{1}};
    EXPECT_EQ(wrapped.Verify(STANDARD), SERR_OK);
    EXPECT_EQ(wrapped.Verify(STANDARD | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM), SERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM);
}

namespace {

// The output key is the internal key tweaked with root and is what the output script holds. The
// spender reveals the internal key, and parity records which of two possible points the x-only
// output key stands for.
struct TapTree {
    XOnlyPubKey internal;
    XOnlyPubKey output;
    bool parity;
    uint256 root;
};

// A tree of one leaf, or of the leaf and one sibling hash.
TapTree MakeTree(const TestSigner& key, const uint256& leaf, const uint256* sibling)
{
    TapTree t;
    t.internal = key.XOnly();
    // A lone leaf is its own root. With a sibling the pair is hashed in sorted order, so the
    // control block does not need to say which side the leaf is on.
    t.root = sibling ? TapbranchHash(std::span{leaf.data(), 32}, std::span{sibling->data(), 32}) : leaf;
    const auto tweaked = t.internal.ApplyTapTweak(&t.root);
    t.output = tweaked->first;
    t.parity = tweaked->second;
    return t;
}

// The first byte combines the leaf version with the output key's parity in its lowest bit, so 0xc0
// becomes 0xc1 for odd parity. Leaf versions must be even for this to work. The block is 33 bytes
// for a single leaf and 65 with a sibling.
Bytes ControlBlock(const TapTree& t, uint8_t leaf_version, const uint256* sibling)
{
    Bytes control{static_cast<unsigned char>(leaf_version | (t.parity ? 1 : 0))};
    control.insert(control.end(), t.internal.begin(), t.internal.end());
    if (sibling) control.insert(control.end(), sibling->begin(), sibling->end());
    return control;
}

} // namespace

TEST(VerifyTest, TaprootKeyPath)
{
    const TestSigner key{9};
    const XOnlyPubKey internal{key.XOnly()};
    const auto [output, parity] = *internal.ApplyTapTweak(nullptr);
    const CScript spk{CScript() << OP_1 << Bytes(output.begin(), output.end())};
    // A null root commits to no scripts. The signer needs this same tweak, because the signature
    // has to match the output key, not the internal key.
    const uint256 tweak{internal.TapTweakHash(nullptr)};
    Spend spend{spk};

    // SIGHASH_DEFAULT is expressed by leaving the type byte off, which gives 64 bytes.
    spend.tx.vin[0].scriptWitness.stack = {key.SignSchnorr(spend.TapHash(SIGHASH_DEFAULT, nullptr), &tweak)};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_OK);

    Bytes with_type{key.SignSchnorr(spend.TapHash(SIGHASH_ALL, nullptr), &tweak)};
    with_type.push_back(SIGHASH_ALL);
    spend.tx.vin[0].scriptWitness.stack = {with_type};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_OK);
    // An explicit zero type byte is refused, so a default signature cannot be given a second,
    // 65-byte form. The type 0x04 below is refused outright, unlike undefined types in legacy
    // scripts.
    with_type.back() = SIGHASH_DEFAULT;
    spend.tx.vin[0].scriptWitness.stack = {with_type};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_SCHNORR_SIG_HASHTYPE);
    with_type.back() = 0x04;
    spend.tx.vin[0].scriptWitness.stack = {with_type};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_SCHNORR_SIG_HASHTYPE);

    Bytes bad{key.SignSchnorr(spend.TapHash(SIGHASH_DEFAULT, nullptr), &tweak)};
    bad[10] ^= 1;
    spend.tx.vin[0].scriptWitness.stack = {bad};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_SCHNORR_SIG);

    // With an annex the digest commits to it; a lone 0x50 element is a signature, not an annex.
    const Bytes annex{ANNEX_TAG, 1, 2, 3};
    spend.tx.vin[0].scriptWitness.stack = {key.SignSchnorr(spend.TapHash(SIGHASH_DEFAULT, nullptr, &annex), &tweak), annex};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_OK);
    // This signature was made as if there were no annex, so adding one to the witness invalidates
    // it.
    spend.tx.vin[0].scriptWitness.stack = {key.SignSchnorr(spend.TapHash(SIGHASH_DEFAULT, nullptr), &tweak), annex};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_SCHNORR_SIG);
    spend.tx.vin[0].scriptWitness.stack = {annex};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_SCHNORR_SIG_SIZE);
}

TEST(VerifyTest, TaprootScriptPath)
{
    const TestSigner key{11}, internal_key{12};
    const XOnlyPubKey xkey{key.XOnly()};
    const CScript leaf_script{CScript() << Bytes(xkey.begin(), xkey.end()) << OP_CHECKSIG};
    const uint256 leaf{TapleafHash(TAPROOT_LEAF_TAPSCRIPT, ToBytes(leaf_script))};
    // No script stands behind this hash. The spender only has to supply it as the Merkle path.
    const uint256 sibling{uint8_t{0x42}};
    const TapTree tree{MakeTree(internal_key, leaf, &sibling)};
    const CScript spk{CScript() << OP_1 << Bytes(tree.output.begin(), tree.output.end())};
    Spend spend{spk};
    const Bytes control{ControlBlock(tree, TAPROOT_LEAF_TAPSCRIPT, &sibling)};

    // The witness holds the script's inputs, then the script, then the control block. The key
    // signs without a tweak because it appears unchanged in the leaf script.
    spend.tx.vin[0].scriptWitness.stack = {key.SignSchnorr(spend.TapHash(SIGHASH_DEFAULT, &leaf)), ToBytes(leaf_script), control};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_OK);
    // An empty signature makes OP_CHECKSIG push false instead of raising a signature error.
    spend.tx.vin[0].scriptWitness.stack = {{}, ToBytes(leaf_script), control};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_EVAL_FALSE);
    spend.tx.vin[0].scriptWitness.stack = {key.SignSchnorr(spend.TapHash(SIGHASH_DEFAULT, nullptr)), ToBytes(leaf_script), control};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_SCHNORR_SIG) << "a key-path digest does not fit a leaf";
    Bytes wrong_control{control};
    // Changing the sibling leads to another root and so another output key. The commitment is
    // checked before the script runs, so the empty signature plays no part.
    wrong_control.back() ^= 1;
    spend.tx.vin[0].scriptWitness.stack = {{}, ToBytes(leaf_script), wrong_control};
    EXPECT_EQ(spend.Verify(STANDARD), SERR_WITNESS_PROGRAM_MISMATCH);
}

TEST(VerifyTest, TapscriptLeafRules)
{
    const TestSigner internal_key{21};
    // Wraps the script in a one-leaf tree, pays to it and puts the script and control block on top
    // of the given elements. The leaf version goes into both the leaf hash and the control block,
    // since the commitment fails if they differ.
    auto spend_leaf = [&](const CScript& script, std::vector<Bytes> below, uint8_t version, script_verify_flags flags) {
        const uint256 leaf{TapleafHash(version, ToBytes(script))};
        const TapTree tree{MakeTree(internal_key, leaf, nullptr)};
        Spend spend{CScript() << OP_1 << Bytes(tree.output.begin(), tree.output.end())};
        below.push_back(ToBytes(script));
        below.push_back(ControlBlock(tree, version, nullptr));
        spend.tx.vin[0].scriptWitness.stack = below;
        return spend.Verify(flags);
    };
    // 0x4c is OP_PUSHDATA1 with its length byte cut off, so the script cannot be parsed to the
    // end.
    const CScript truncated{ParseScript("0x4c")};
    EXPECT_EQ(spend_leaf(CScript() << OP_1, {}, TAPROOT_LEAF_TAPSCRIPT, STANDARD), SERR_OK);
    EXPECT_EQ(spend_leaf(ParseScript("0x50 0x4c"), {}, TAPROOT_LEAF_TAPSCRIPT, STANDARD), SERR_OK) << "OP_SUCCESS before a cut push";
    EXPECT_EQ(spend_leaf(truncated, {}, TAPROOT_LEAF_TAPSCRIPT, STANDARD), SERR_BAD_OPCODE);
    EXPECT_EQ(spend_leaf(ParseScript("0x01 0x50"), {}, TAPROOT_LEAF_TAPSCRIPT, STANDARD), SERR_OK) << "0x50 as push data";
    // If the pushed 0x50 were taken for OP_SUCCESS the spend would pass. Instead the script runs
    // and ends with 0 on top.
    EXPECT_EQ(spend_leaf(ParseScript("0x01 0x50 DROP 0"), {}, TAPROOT_LEAF_TAPSCRIPT, STANDARD), SERR_EVAL_FALSE);
    // OP_SUCCESS decides before element sizes are checked, so 600 bytes pass here and fail under
    // the ordinary script below.
    EXPECT_EQ(spend_leaf(ParseScript("0x50"), {Bytes(600, 1)}, TAPROOT_LEAF_TAPSCRIPT, STANDARD), SERR_OK);
    EXPECT_EQ(spend_leaf(ParseScript("0x50"), {}, TAPROOT_LEAF_TAPSCRIPT, STANDARD | SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS),
              SERR_DISCOURAGE_OP_SUCCESS);
    EXPECT_EQ(spend_leaf(CScript() << OP_1, {Bytes(600, 1)}, TAPROOT_LEAF_TAPSCRIPT, STANDARD), SERR_PUSH_SIZE);
    // The initial stack may hold 1000 elements; 1001 fails before OP_DROP could remove one.
    EXPECT_EQ(spend_leaf(CScript() << OP_DROP, std::vector<Bytes>(1001, Bytes{1}), TAPROOT_LEAF_TAPSCRIPT, STANDARD), SERR_STACK_SIZE);
    EXPECT_EQ(spend_leaf(CScript() << OP_RETURN, {}, 0xc2, STANDARD), SERR_OK) << "unknown leaf versions are not run";
    EXPECT_EQ(spend_leaf(CScript() << OP_RETURN, {}, 0xc2, STANDARD | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION),
              SERR_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION);
    EXPECT_EQ(spend_leaf(CScript() << OP_1 << OP_1, {}, TAPROOT_LEAF_TAPSCRIPT, STANDARD), SERR_CLEANSTACK);

    // The signature budget: each non-empty signature costs 50 of witness size + 50.
    CScript checks;
    // Keys of 33 bytes are an unknown type in tapscript, so the filler signatures are accepted
    // without a check but still use up the budget. The four 64-byte ones cost 200, which their own
    // witness bytes already cover.
    for (int i = 0; i < 4; ++i) checks << Bytes(33, 2) << OP_CHECKSIGVERIFY;
    checks << OP_1;
    const std::vector<Bytes> sigs(4, Bytes(64, 1));
    EXPECT_EQ(spend_leaf(checks, sigs, TAPROOT_LEAF_TAPSCRIPT, STANDARD), SERR_OK);
    CScript many;
    for (int i = 0; i < 12; ++i) many << Bytes(33, 2) << OP_CHECKSIGVERIFY;
    many << OP_1;
    // The witness is 24 bytes of signatures, 424 of script, 34 of control block and 1 for the
    // count, all with length prefixes: 483. The budget is 533, so ten signatures leave 33 and the
    // eleventh overdraws it.
    EXPECT_EQ(spend_leaf(many, std::vector<Bytes>(12, Bytes(1, 1)), TAPROOT_LEAF_TAPSCRIPT, STANDARD), SERR_TAPSCRIPT_VALIDATION_WEIGHT);
}

TEST(VerifyTest, LockTimeOpcodesWithTheChecker)
{
    const CScript cltv{CScript() << 100 << OP_CHECKLOCKTIMEVERIFY << OP_DROP << OP_1};
    Spend spend{cltv};
    spend.tx.nLockTime = 100;
    // OP_CHECKLOCKTIMEVERIFY fails when the input is final (0xffffffff), whatever nLockTime says.
    spend.tx.vin[0].nSequence = 0xfffffffe;
    EXPECT_EQ(spend.Verify(STANDARD), SERR_OK);
    spend.tx.nLockTime = 99;
    EXPECT_EQ(spend.Verify(STANDARD), SERR_UNSATISFIED_LOCKTIME);
    // Without its flag the opcode does nothing, so the unmet lock time goes unnoticed.
    EXPECT_EQ(spend.Verify(SCRIPT_VERIFY_P2SH), SERR_OK);

    const CScript csv{CScript() << 10 << OP_CHECKSEQUENCEVERIFY << OP_DROP << OP_1};
    Spend relative{csv};
    // Relative lock times need transaction version 2 or higher.
    relative.tx.version = 2;
    relative.tx.vin[0].nSequence = 10;
    EXPECT_EQ(relative.Verify(STANDARD), SERR_OK);
    relative.tx.vin[0].nSequence = 9;
    EXPECT_EQ(relative.Verify(STANDARD), SERR_UNSATISFIED_LOCKTIME);
    // Bit 22 switches the unit from blocks to time. The low bits still hold 10, but values in
    // different units never satisfy each other.
    relative.tx.vin[0].nSequence = 0x0040000a;
    EXPECT_EQ(relative.Verify(STANDARD), SERR_UNSATISFIED_LOCKTIME) << "blocks against time";
}

TEST(VerifyTest, WitnessSigOpCounts)
{
    const CScript witness_script{Multisig(2, KEYS)};
    const CScript p2wsh{CScript() << OP_0 << Sha256Of(ToBytes(witness_script))};
    CScriptWitness witness;
    witness.stack = {{}, ToBytes(witness_script)};
    const script_verify_flags flags{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS};
    // The count is the number of keys, not of required signatures, so 2-of-3 gives 3. Only the
    // last witness element is read; no signature has to be present.
    EXPECT_EQ(WitnessSigOpCount(CScript(), p2wsh, &witness, flags), 3U);
    EXPECT_EQ(WitnessSigOpCount(CScript(), p2wsh, &witness, SCRIPT_VERIFY_P2SH), 0U);
    const CScript p2wpkh{CScript() << OP_0 << Bytes(20, 1)};
    EXPECT_EQ(WitnessSigOpCount(CScript(), p2wpkh, nullptr, flags), 1U);
    const CScript p2sh{CScript() << OP_HASH160 << Hash160Of(ToBytes(p2wpkh)) << OP_EQUAL};
    EXPECT_EQ(WitnessSigOpCount(CScript() << ToBytes(p2wpkh), p2sh, nullptr, flags), 1U);
    // OP_NOP makes the scriptSig more than pushes, so no program is taken from it.
    EXPECT_EQ(WitnessSigOpCount(CScript() << OP_NOP << ToBytes(p2wpkh), p2sh, nullptr, flags), 0U);
    EXPECT_EQ(WitnessProgramSigOps(1, Bytes(32, 1), witness), 0U);
}

TEST(VerifyTest, RandomScriptsAndWitnessesNeverCrash)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng{12345};
    const Bytes interesting[] = {{}, {1}, {0x80}, Bytes(32, 2), Bytes(33, 2), Bytes(65, 4), Bytes(64, 1), {ANNEX_TAG, 1}, Bytes(520, 3)};
    auto random_bytes = [&](size_t max) {
        Bytes b(rng() % max);
        // One byte in four is drawn from 0x9d up to OP_CHECKSIG (0xac), so that signature and hash
        // opcodes turn up often.
        for (auto& c : b) c = static_cast<unsigned char>(rng() % 4 == 0 ? OP_CHECKSIG - (rng() % 16) : rng());
        return b;
    };
    auto random_script = [&]() {
        CScript s;
        const int ops = rng() % 12;
        for (int i = 0; i < ops; ++i) {
            switch (rng() % 4) {
            case 0: s << static_cast<opcodetype>(rng() % 256); break;
            case 1: s << interesting[rng() % std::size(interesting)]; break;
            case 2: s << static_cast<int64_t>(rng() % 40) - 20; break;
            // Raw bytes go in without a push opcode, which can produce cut-off pushes and stray
            // opcodes.
            default: { const Bytes raw{random_bytes(8)}; s.insert(s.end(), raw.begin(), raw.end()); }
            }
        }
        return s;
    };
    const CScript templates[] = {CScript() << OP_1 << Bytes(32, 2), CScript() << OP_0 << Bytes(20, 1),
                                 CScript() << OP_0 << Bytes(32, 1), CScript() << OP_HASH160 << Bytes(20, 5) << OP_EQUAL};
    for (int i = 0; i < 20000; ++i) {
        // The mask keeps 22 bits, the 21 named flags and one unnamed bit. The two lines below add
        // the flags that others require, since the verifier would otherwise end the process on an
        // assertion.
        script_verify_flags flags = (uint64_t{rng()} | uint64_t{rng()} << 32) & 0x3fffff;
        if (flags & SCRIPT_VERIFY_CLEANSTACK) flags |= SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
        if (flags & SCRIPT_VERIFY_WITNESS) flags |= SCRIPT_VERIFY_P2SH;
        const CScript spk{rng() % 3 == 0 ? templates[rng() % std::size(templates)] : random_script()};
        Spend spend{spk};
        spend.tx.vin[0].scriptSig = random_script();
        const int items = rng() % 5;
        for (int k = 0; k < items; ++k) {
            spend.tx.vin[0].scriptWitness.stack.push_back(rng() % 2 ? interesting[rng() % std::size(interesting)] : random_bytes(80));
        }
        if (rng() % 3 == 0) spend.tx.vin[0].scriptWitness.stack.push_back(ToBytes(random_script()));
        const ScriptError_t err{spend.Verify(flags)};
        EXPECT_LT(static_cast<int>(err), static_cast<int>(SERR_ERROR_COUNT));
        // Each failure must carry a specific code, so SERR_UNKNOWN is not accepted.
        EXPECT_NE(err, SERR_UNKNOWN);
    }
}

TEST(VerifyTest, RandomBytesThroughTheTransactionDecoder)
{
    std::mt19937 rng{99};
    int decoded{0};
    for (int i = 0; i < 3000; ++i) {
        Bytes bytes(rng() % 120);
        // A third of the bytes are 0 to 3, which keeps counts and lengths small enough for some
        // inputs to decode.
        for (auto& b : bytes) b = static_cast<unsigned char>(rng() % 3 == 0 ? rng() % 4 : rng());
        // The fuzz target's body: decoded transactions write out and read back the same.
        if (fuzz::Transaction(bytes)) ++decoded;
    }
    EXPECT_GE(decoded, 0);
}

TEST(VerifyDeathTest, FlagCombinationsAreAsserted)
{
    const BaseSignatureChecker checker;
    // OP_1 succeeds by itself, so no script failure can return before the flag assertion is
    // reached.
    const CScript one{CScript() << OP_1};
    EXPECT_DEATH(VerifyInputScript(CScript(), one, nullptr, SCRIPT_VERIFY_CLEANSTACK | SCRIPT_VERIFY_P2SH, checker), "SCRIPT_VERIFY_WITNESS");
    EXPECT_DEATH(VerifyInputScript(CScript(), one, nullptr, SCRIPT_VERIFY_WITNESS, checker), "SCRIPT_VERIFY_P2SH");
    EXPECT_DEATH(WitnessSigOpCount(CScript(), one, nullptr, SCRIPT_VERIFY_WITNESS), "SCRIPT_VERIFY_P2SH");
}
