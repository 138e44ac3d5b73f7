/*
 * Times the verification of three kinds of witness input, the bare signature library, and the
 * digests of a 100-input transaction. Each script benchmark builds a SignedInput, signs it, fills
 * its witness and hands it to RunVerify, which repeats the same check. Prepare must have run by
 * then; the Taproot case needs it even before signing, because its digest reads the prepared data.
 * The digest benchmarks verify nothing and time only hashing, precomputation included.
 */
#include <crypto/sha256.h>
#include <hash.h>
#include <script/verify.h>

#include <test/util/script_test_util.h>
#include <test/util/test_signer.h>

#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Hash160Of(std::span<const unsigned char> data)
{
    Bytes out(20);
    Hash160Hasher().Write(data.data(), data.size()).Finalize(out);
    return out;
}

// One signed input ready to verify again and again.
struct SignedInput {
    // The output in credit is the one tx spends. The witness of tx starts empty, and the benchmark
    // fills it before verifying.
    CMutableTransaction credit, tx;
    PrecomputedTransactionData txdata;
    // Set before the constructor body runs, which uses it for the credited output. Signing and
    // checking use the same value, as the digest commits to it.
    CAmount amount{100000};

    explicit SignedInput(const CScript& spk)
    {
        credit = test::BuildCreditingTransaction(spk, amount);
        tx = test::BuildSpendingTransaction(CScript(), CScriptWitness(), credit);
    }
    // The last argument forces the precomputation even while the witness is still empty, as it is
    // when the Taproot benchmark calls this.
    void Prepare() { txdata.Prepare(tx, {credit.vout[0]}, true); }
    Bytes Ecdsa(const test::TestSigner& key, const CScript& code) const
    {
        // Computed without txdata, so it works before Prepare. The code argument is what the
        // signature commits to: the pay-to-pubkey-hash form for P2WPKH, the witness script for
        // P2WSH.
        Bytes sig{key.SignDer(ComputeSignatureHash(code, tx, 0, SIGHASH_ALL, amount, SigVersion::WITNESS_V0))};
        sig.push_back(SIGHASH_ALL);
        return sig;
    }
};

constexpr script_verify_flags FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT |
                                    SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_NULLFAIL |
                                    SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_CLEANSTACK | SCRIPT_VERIFY_MINIMALDATA};

void RunVerify(benchmark::State& state, const SignedInput& in)
{
    SelectSHA256Implementation();
    for (auto _ : state) {
        // Built inside the loop, so its small cost is part of each verification. It keeps pointers
        // into in, which has to outlive it.
        const MutableTransactionSignatureChecker checker{&in.tx, 0, in.amount, &in.txdata, MissingDataBehavior::ABORT};
        ScriptError_t err;
        const bool ok{VerifyInputScript(in.tx.vin[0].scriptSig, in.credit.vout[0].scriptPubKey, &in.tx.vin[0].scriptWitness, FLAGS, checker, &err)};
        if (!ok) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
    }
    // A rate counter is divided by the elapsed time: 50,000 iterations in 2 seconds show as
    // 25,000.
    state.counters["verifications/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void VerifyP2WPKH(benchmark::State& state)
{
    const test::TestSigner key{1};
    const CPubKey pub{key.PubKey()};
    const Bytes key_bytes(pub.begin(), pub.end());
    const Bytes h{Hash160Of(key_bytes)};
    SignedInput in{CScript() << OP_0 << h};
    const CScript code{CScript() << OP_DUP << OP_HASH160 << h << OP_EQUALVERIFY << OP_CHECKSIG};
    in.tx.vin[0].scriptWitness.stack = {in.Ecdsa(key, code), key_bytes};
    in.Prepare();
    RunVerify(state, in);
}

void VerifyP2TRKeyPath(benchmark::State& state)
{
    const test::TestSigner key{2};
    const XOnlyPubKey internal{key.XOnly()};
    // A null merkle root means there is no script tree, so the key path is the only way to spend.
    // The output holds the tweaked key, and the signer needs the same tweak below or its signature
    // would not match.
    const XOnlyPubKey output{internal.ApplyTapTweak(nullptr)->first};
    const uint256 tweak{internal.TapTweakHash(nullptr)};
    SignedInput in{CScript() << OP_1 << Bytes(output.begin(), output.end())};
    in.Prepare();
    ScriptExecutionContext ctx;
    // The Taproot digest covers whether an annex is present, so that must be marked as settled
    // before it is computed.
    ctx.m_annex_init = true;
    uint256 sighash;
    ComputeTaprootSignatureHash(sighash, ctx, in.tx, 0, SIGHASH_DEFAULT, SigVersion::TAPROOT, in.txdata, MissingDataBehavior::ABORT);
    // With the default hash type the signature stays at 64 bytes and no type byte is appended.
    in.tx.vin[0].scriptWitness.stack = {key.SignSchnorr(sighash, &tweak)};
    RunVerify(state, in);
}

void VerifyP2WSHMultisig2of3(benchmark::State& state)
{
    const test::TestSigner k1{3}, k2{4}, k3{5};
    CScript ws;
    ws << 2;
    for (const auto* k : {&k1, &k2, &k3}) {
        const CPubKey p{k->PubKey()};
        ws << Bytes(p.begin(), p.end());
    }
    ws << 3 << OP_CHECKMULTISIG;
    Bytes hash(32);
    SHA256Hasher().Write(ws.data(), ws.size()).Finalize(hash.data());
    SignedInput in{CScript() << OP_0 << hash};
    // OP_CHECKMULTISIG pops one extra item, which NULLDUMMY requires to be empty. Signatures must
    // follow the order of the keys. Matching starts from the last key: k3 fits, k2 fails against
    // the first signature, then k1 fits, so two signatures cost three checks.
    in.tx.vin[0].scriptWitness.stack = {{}, in.Ecdsa(k1, ws), in.Ecdsa(k3, ws), Bytes(ws.begin(), ws.end())};
    in.Prepare();
    RunVerify(state, in);
}

// The library's own rates, measured in the same run for comparison.
void Secp256k1EcdsaVerify(benchmark::State& state)
{
    const test::TestSigner key{6};
    const uint256 msg{uint8_t{7}};
    const Bytes der{key.SignDer(msg)};
    const CPubKey pub{key.PubKey()};
    secp256k1_pubkey pubkey;
    // Parsing the key and signature happens once here, so the loop times the verification alone.
    // The DER bytes carry no hash type byte, which the library would not accept.
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, pub.data(), pub.size())) state.SkipWithError("bad key");
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, der.data(), der.size())) state.SkipWithError("bad sig");
    for (auto _ : state) benchmark::DoNotOptimize(secp256k1_ecdsa_verify(secp256k1_context_static, &sig, msg.data(), &pubkey));
    state.counters["verifications/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Secp256k1SchnorrVerify(benchmark::State& state)
{
    const test::TestSigner key{8};
    const uint256 msg{uint8_t{9}};
    const Bytes sig{key.SignSchnorr(msg)};
    const XOnlyPubKey x{key.XOnly()};
    secp256k1_xonly_pubkey pubkey;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, x.data())) state.SkipWithError("bad key");
    for (auto _ : state) {
        benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), msg.data(), 32, &pubkey));
    }
    state.counters["verifications/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

CMutableTransaction HundredInputs(bool taproot, std::vector<CTxOut>& spent)
{
    CMutableTransaction tx;
    for (int i = 0; i < 100; ++i) {
        CTxIn in;
        in.prevout = COutPoint(Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), static_cast<uint32_t>(i));
        // Filler bytes, as nothing verifies them. A witness that is not empty, together with the
        // kind of output spent, tells Prepare which shared hashes to compute.
        in.scriptWitness.stack = {Bytes(64, 1)};
        tx.vin.push_back(in);
        // Appended in step with the inputs, so spent[i] belongs to input i.
        spent.emplace_back(1000 + i, taproot ? CScript() << OP_1 << Bytes(32, 2) : CScript() << OP_0 << Bytes(20, 3));
    }
    for (int i = 0; i < 10; ++i) tx.vout.emplace_back(500 + i, CScript() << OP_0 << Bytes(20, 4));
    return tx;
}

// Every input's digest of a 100-input transaction, precomputation included;
// the spent outputs are copied once, outside the timed loop.
void SighashSegwit100Inputs(benchmark::State& state)
{
    std::vector<CTxOut> spent;
    SelectSHA256Implementation();
    const CMutableTransaction tx{HundredInputs(false, spent)};
    const CScript code{CScript() << OP_DUP << OP_HASH160 << Bytes(20, 3) << OP_EQUALVERIFY << OP_CHECKSIG};
    // A second copy to move in and out of txdata, while spent stays in place for the amounts read
    // in the loop.
    std::vector<CTxOut> spent_outputs{spent};
    for (auto _ : state) {
        PrecomputedTransactionData txdata;
        // Hashes the prevouts, sequences and outputs once, so the 100 digests below reuse them
        // instead of each going over the whole transaction. The vector is empty after the move and
        // has to be returned before the next pass.
        txdata.Prepare(tx, std::move(spent_outputs));
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            benchmark::DoNotOptimize(ComputeSignatureHash(code, tx, i, SIGHASH_ALL, spent[i].nValue, SigVersion::WITNESS_V0, &txdata));
        }
        spent_outputs = std::move(txdata.m_spent_outputs); // handed back, not copied
    }
}

void SighashTaproot100Inputs(benchmark::State& state)
{
    std::vector<CTxOut> spent;
    SelectSHA256Implementation();
    const CMutableTransaction tx{HundredInputs(true, spent)};
    std::vector<CTxOut> spent_outputs{spent};
    for (auto _ : state) {
        PrecomputedTransactionData txdata;
        txdata.Prepare(tx, std::move(spent_outputs));
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            // A fresh context per input, so that nothing recorded for one carries over to the
            // next.
            ScriptExecutionContext ctx;
            ctx.m_annex_init = true;
            uint256 hash;
            ComputeTaprootSignatureHash(hash, ctx, tx, i, SIGHASH_DEFAULT, SigVersion::TAPROOT, txdata, MissingDataBehavior::ABORT);
            benchmark::DoNotOptimize(hash);
        }
        spent_outputs = std::move(txdata.m_spent_outputs); // handed back, not copied
    }
}

} // namespace

BENCHMARK(VerifyP2WPKH);
BENCHMARK(VerifyP2TRKeyPath);
BENCHMARK(VerifyP2WSHMultisig2of3);
BENCHMARK(Secp256k1EcdsaVerify);
BENCHMARK(Secp256k1SchnorrVerify);
BENCHMARK(SighashSegwit100Inputs);
BENCHMARK(SighashTaproot100Inputs);
