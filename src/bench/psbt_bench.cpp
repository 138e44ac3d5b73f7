// Reading, writing, merging, finalizing and analysing partially signed transactions.
#include <addresstype.h>
#include <bench/key_context.h>
#include <key.h>
#include <node/psbt.h>
#include <psbt.h>
#include <script/signingprovider.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t COUNT{100};

// Derives a fixed key from an index, so that every run works on the same data. The index fills the
// last two bytes of the secret, high byte first: 1000 gives 03 e8. Indexes below 65,536 give
// distinct keys, and the leading 0x11 bytes keep the secret from being zero, even for index 0.
CKey BenchKey(size_t i)
{
    std::vector<unsigned char> secret(32, 0x11);
    secret[30] = static_cast<unsigned char>(i >> 8);
    secret[31] = static_cast<unsigned char>(i);
    CKey key;
    key.SetSecret(secret, true);
    return key;
}

/** 100 P2WPKH inputs with witness UTXOs and derivations, 100 outputs with derivations, and the keys. */
struct Fixture {
    PartiallySignedTransaction psbt;
    FlatSigningProvider keys;

    Fixture()
    {
        // The key context has to exist before BenchKey derives the first public key below.
        bench::EnsureKeyContext();
        CMutableTransaction tx;
        tx.version = 2;
        std::vector<CPubKey> pubs;
        for (size_t i = 0; i < COUNT; ++i) {
            const CKey key = BenchKey(i);
            pubs.push_back(key.DerivePubKey());
            keys.keys[pubs.back().GetID()] = key;
            keys.pubkeys[pubs.back().GetID()] = pubs.back();
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), static_cast<uint32_t>(i)});
            // Output keys start at index 1000, so they never coincide with the input keys 0 to 99.
            // Each output is 10,000 below its input, which leaves a fee of 1,000,000 over the
            // whole transaction.
            tx.vout.emplace_back(90'000, ScriptForDestination(WitnessV0KeyHash(BenchKey(i + 1000).DerivePubKey())));
        }
        // Made only once tx is complete: the constructor gives the PSBT one input and one output
        // record per entry of tx, and the loop below indexes into them.
        psbt = PartiallySignedTransaction{tx};
        for (size_t i = 0; i < COUNT; ++i) {
            // As a BIP32 path this reads 84'/0'/0'/0/i: the high bit marks a hardened step, and
            // 0x54 is 84.
            const KeyOrigin origin{{0xde, 0xad, 0xbe, 0xef}, {0x80000054, 0x80000000, 0x80000000, 0, static_cast<uint32_t>(i)}};
            psbt.inputs[i].witness_utxo = CTxOut(100'000, ScriptForDestination(WitnessV0KeyHash(pubs[i])));
            psbt.inputs[i].bip32_derivs[pubs[i]] = origin;
            psbt.outputs[i].bip32_derivs[BenchKey(i + 1000).DerivePubKey()] = origin;
        }
    }

    /** The PSBT with the inputs whose index has the given parity signed, not finalized. */
    PartiallySignedTransaction Signed(int parity) const
    {
        // Signing works on a copy, so the shared fixture stays unsigned for the other benchmarks.
        PartiallySignedTransaction out = psbt;
        // Computed once for all inputs, because the hashes over the whole transaction are the same
        // for each of them.
        const PrecomputedTransactionData txdata = PrecomputeTxDataForPSBT(out);
        for (unsigned int i = 0; i < COUNT; ++i) {
            // Parity 0 signs inputs 0, 2, 4 and so on, parity 1 signs the odd ones, and a negative
            // parity signs all 100.
            if (parity < 0 || static_cast<int>(i % 2) == parity) {
                SignOnePSBTInput(keys, out, i, &txdata, std::nullopt, nullptr, /*finalize=*/false);
            }
        }
        return out;
    }
};

// Built on first use and then shared, so the key derivations are paid for once per process and
// stay outside every timed loop.
const Fixture& TheFixture()
{
    static const Fixture fixture;
    return fixture;
}

std::vector<std::byte> Encode(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.WriteTo(s);
    return {s.data(), s.data() + s.size()};
}

void PsbtDecode100(benchmark::State& state)
{
    const auto bytes = Encode(TheFixture().Signed(-1));
    for (auto _ : state) {
        PartiallySignedTransaction psbt;
        std::string error;
        if (!ParsePSBTBytes(psbt, bytes, error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(psbt);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(PsbtDecode100)->Unit(benchmark::kMicrosecond);

void PsbtEncode100(benchmark::State& state)
{
    const PartiallySignedTransaction psbt = TheFixture().Signed(-1);
    size_t size = 0;
    for (auto _ : state) {
        DataStream s;
        psbt.WriteTo(s);
        size = s.size();
        benchmark::DoNotOptimize(s);
    }
    // The size comes from the last pass. Each pass writes the same PSBT, so it holds for all of
    // them.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(PsbtEncode100)->Unit(benchmark::kMicrosecond);

void PsbtMerge100(benchmark::State& state)
{
    // The halves carry signatures for disjoint inputs, 50 even and 50 odd, so the merge has to
    // take data from both sides.
    const std::vector<PartiallySignedTransaction> halves{TheFixture().Signed(0), TheFixture().Signed(1)};
    for (auto _ : state) {
        PartiallySignedTransaction merged;
        if (!MergeAllPSBTs(merged, halves)) state.SkipWithError("merge failed");
        benchmark::DoNotOptimize(merged);
    }
}
BENCHMARK(PsbtMerge100)->Unit(benchmark::kMicrosecond);

void PsbtFinalizeExtract100(benchmark::State& state)
{
    const PartiallySignedTransaction signed_psbt = TheFixture().Signed(-1);
    for (auto _ : state) {
        // Finalizing changes the PSBT it is given, so every pass needs a signed copy of its own.
        // The copy is part of the measured time.
        PartiallySignedTransaction psbt = signed_psbt;
        CMutableTransaction tx;
        if (!FinalizeAndExtractPSBT(psbt, tx)) state.SkipWithError("not finalized");
        benchmark::DoNotOptimize(tx);
    }
}
BENCHMARK(PsbtFinalizeExtract100)->Unit(benchmark::kMillisecond);

void EvaluatePsbt100(benchmark::State& state)
{
    // The unsigned fixture is used as it stands: evaluation only reads it, and the size has to be
    // estimated without any signatures.
    const PartiallySignedTransaction& psbt = TheFixture().psbt;
    for (auto _ : state) {
        const node::PSBTEvaluation eval = node::EvaluatePSBT(psbt);
        if (!eval.estimated_vsize) state.SkipWithError("no size estimate");
        benchmark::DoNotOptimize(eval);
    }
}
BENCHMARK(EvaluatePsbt100)->Unit(benchmark::kMillisecond);

/** The resident-set peak of the process in KiB (VmHWM). */
long PeakResidentKib()
{
    std::ifstream status{"/proc/self/status"};
    for (std::string line; std::getline(status, line);) {
        // The label takes six characters. stol then skips the blanks after it and stops at the
        // unit, so a line ending in "5120 kB" gives 5120. Without such a line, or without the
        // file, the result is -1.
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

/** Restarts the peak count at the present resident size; false where the system cannot. */
bool ResetPeakResident()
{
    std::ofstream clear{"/proc/self/clear_refs"};
    // On Linux, writing 5 to clear_refs asks the kernel to set the peak back to the present
    // resident size.
    clear << "5";
    return static_cast<bool>(clear);
}

// An output whose taproot tree has 2^22 empty leaves at depth 22: 12.6 MB
// in the binary form. The reader judges the tree from its depths alone.
void PsbtDecodeTaprootTree(benchmark::State& state)
{
    constexpr size_t LEAVES{size_t{1} << 22};
    std::vector<unsigned char> leaves;
    leaves.reserve(3 * LEAVES);
    // Three bytes per leaf: depth 22, leaf version 0xc0 and script length 0. A full binary tree of
    // depth 22 has exactly 2^22 leaves, so these depths form a complete tree.
    for (size_t i = 0; i < LEAVES; ++i) leaves.insert(leaves.end(), {22, 0xc0, 0x00});
    PartiallySignedTransaction psbt{CMutableTransaction{}};
    psbt.tx->vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), 0});
    psbt.tx->vout.emplace_back(1'000, CScript() << OP_TRUE);
    // The PSBT was made from an empty transaction, so its records have to be brought in line with
    // the input and output added since.
    psbt.inputs.resize(1);
    psbt.outputs.resize(1);
    std::vector<std::byte> bytes = Encode(psbt);
    bytes.pop_back(); // reopen the output map
    DataStream record;
    // A record is a key and a value, each with its length in front. The key is the single type
    // byte, and the value is the whole leaf list.
    record << std::vector<unsigned char>{PSBT_OUT_TAP_TREE} << leaves;
    bytes.insert(bytes.end(), record.data(), record.data() + record.size());
    bytes.push_back(std::byte{0});
    // Frees the 12 MiB list before the baseline is taken, since it is no longer needed once copied
    // into bytes.
    leaves = {};

    const bool peak_known = ResetPeakResident();
    // Right after a reset the peak equals the present size, so the difference taken after the loop
    // is what parsing added.
    const long before = PeakResidentKib();
    for (auto _ : state) {
        PartiallySignedTransaction read;
        std::string error;
        if (!ParsePSBTBytes(read, bytes, error)) state.SkipWithError(error.c_str());
        if (read.outputs[0].taproot_tree.size() != LEAVES) state.SkipWithError("leaves lost");
        benchmark::DoNotOptimize(read);
    }
    if (peak_known) state.counters["peak_MiB"] = static_cast<double>(PeakResidentKib() - before) / 1024.0;
    state.counters["input_MiB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
}
// A single pass is enough, as the peak is a high-water mark that further passes would not add up.
BENCHMARK(PsbtDecodeTaprootTree)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
