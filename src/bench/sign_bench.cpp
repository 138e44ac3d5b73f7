/*
 * Measures transaction signing for ten key-hash or taproot inputs and for one input with a
 * two-branch witness script. Keys, spent outputs and the unsigned transaction are prepared before
 * the loop. Each round signs a fresh copy, so it never finds signatures left by the round before.
 * For each input the existing data is extracted, completed with a signature from the provider and
 * then written back.
 */
#include <bench/key_context.h>
#include <key.h>
#include <script/sign.h>

#include <benchmark/benchmark.h>


namespace {

// Signs every input of a ten-input transaction whose inputs all pay to keys
// of the provider, as transaction signing does.
void SignTenInputs(benchmark::State& state, bool taproot)
{
    bench::EnsureKeyContext();
    FlatSigningProvider provider;
    CMutableTransaction tx;
    std::vector<CTxOut> spent;
    for (int i = 0; i < 10; ++i) {
        CKey key;
        key.GenerateNew(true);
        const CPubKey pub = key.DerivePubKey();
        provider.keys[pub.GetID()] = key;
        provider.pubkeys[pub.GetID()] = pub;
        CScript script;
        if (taproot) {
            // The builder is finalized with no script leaves, so the output can be spent by key
            // alone. The provider stores it under the output key, which is what the spent script
            // shows, to lead the signer back to the internal key.
            TaprootBuilder builder;
            builder.FinalizeWithKey(XOnlyPubKey(pub));
            provider.tr_trees[builder.OutputKey()] = builder;
            script = ScriptForDestination(WitnessV1Taproot(builder.OutputKey()));
        } else {
            script = ScriptForDestination(WitnessV0KeyHash(pub));
        }
        // The ids start at 1 and differ, so the ten inputs spend ten distinct outputs.
        const COutPoint prevout{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), 0};
        CTxIn in;
        in.prevout = prevout;
        tx.vin.push_back(in);
        spent.emplace_back(100'000, script);
    }
    tx.vout.emplace_back(900'000, CScript() << OP_TRUE);
    for (auto _ : state) {
        CMutableTransaction copy = tx;
        PrecomputedTransactionData txdata;
        // A taproot signature commits to the amounts and scripts of all spent outputs, so the
        // whole list is passed, not just one input's. The result is shared by the ten signatures
        // of the round.
        txdata.Prepare(CTransaction(copy), std::vector<CTxOut>(spent), true);
        for (unsigned int i = 0; i < copy.vin.size(); ++i) {
            SignatureData data = ExtractSignatureData(copy, i, spent[i]);
            // Type 0 is the taproot default and 1 is SIGHASH_ALL, used for the ECDSA inputs.
            ProduceInputSignature(provider, MutableTransactionSignatureCreator(copy, i, spent[i].nValue, &txdata, taproot ? 0 : 1),
                                  spent[i].scriptPubKey, data);
            ApplySignatureData(copy.vin[i], data);
        }
        benchmark::DoNotOptimize(copy.vin.data());
    }
}
BENCHMARK_CAPTURE(SignTenInputs, p2wpkh, false);
BENCHMARK_CAPTURE(SignTenInputs, p2tr, true);

// One P2WSH input of or_d(pk(A),and_v(v:pk(B),older(144))), signed by A.
void SignP2WSHMiniscript(benchmark::State& state)
{
    bench::EnsureKeyContext();
    CKey a, b;
    a.GenerateNew(true);
    b.GenerateNew(true);
    const CPubKey pa = a.DerivePubKey(), pb = b.DerivePubKey();
    // A valid signature by A leaves a true value, which OP_IFDUP doubles. OP_NOTIF consumes one
    // copy and skips B's branch, and the other copy remains as the result.
    const CScript ws = CScript() << std::vector<unsigned char>(pa.begin(), pa.end()) << OP_CHECKSIG << OP_IFDUP << OP_NOTIF
                                 << std::vector<unsigned char>(pb.begin(), pb.end()) << OP_CHECKSIGVERIFY << 144
                                 << OP_CHECKSEQUENCEVERIFY << OP_ENDIF;
    FlatSigningProvider provider;
    // B's key is left out, so the signer can satisfy the first branch only.
    provider.keys[pa.GetID()] = a;
    // The output holds just the hash of the witness script, so the signer must get the script
    // itself from the provider.
    provider.scripts[ScriptIdFromScript(ws)] = ws;
    const CTxOut spent{100'000, ScriptForDestination(WitnessV0ScriptHash(ws))};
    CMutableTransaction tx;
    // Relative lock times, as in B's branch, have effect from transaction version 2 on.
    tx.version = 2;
    CTxIn in;
    in.prevout = COutPoint{Txid::FromUint256(uint256{1}), 0};
    tx.vin.push_back(in);
    tx.vout.emplace_back(90'000, CScript() << OP_TRUE);
    for (auto _ : state) {
        CMutableTransaction copy = tx;
        PrecomputedTransactionData txdata;
        txdata.Prepare(CTransaction(copy), std::vector<CTxOut>{spent}, true);
        SignatureData data = ExtractSignatureData(copy, 0, spent);
        if (!ProduceInputSignature(provider, MutableTransactionSignatureCreator(copy, 0, spent.nValue, &txdata, 1),
                                   spent.scriptPubKey, data)) {
            state.SkipWithError("not signed");
            return;
        }
        ApplySignatureData(copy.vin[0], data);
        benchmark::DoNotOptimize(copy.vin.data());
    }
}
BENCHMARK(SignP2WSHMiniscript);

} // namespace
