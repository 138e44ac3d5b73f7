/*
 * Times the proof-of-work hash, the header check with and without its result cache, the reading of
 * a witness transaction and the merkle root of a large block. Inputs are built before the timed
 * loop as far as possible, and results go to DoNotOptimize so that the compiler cannot drop the
 * measured call. The benchmarks that rest on SHA-256 select its implementation first, either
 * through MainConsensus or directly.
 */
#include <chainparams.h>
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <crypto/yespower/yespower.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

namespace {

void YespowerHash(benchmark::State& state)
{
    YespowerLocal local;
    yespower_init_local(&local);
    uint8_t input[80] = {};
    uint8_t out[32];
    // Threads must not hash the same inputs: the thread index goes into byte 0 and the counter
    // into bytes 76 to 79, where a block header has its nonce. Thread 3 thus starts with 03 and
    // counts on from there.
    input[0] = static_cast<uint8_t>(state.thread_index());
    uint32_t n = 0;
    for (auto _ : state) {
        std::memcpy(input + 76, &n, 4);
        ++n;
        if (yespower(&local, input, sizeof(input), HEADER_YESPOWER_PARAMS, out) != 0) state.SkipWithError("failed");
        benchmark::DoNotOptimize(out);
    }
    yespower_release_local(&local);
    state.SetItemsProcessed(state.iterations());
}
// yespower 1.0, N 2048, r 8: hashes per second on one thread and on all cores.
BENCHMARK(YespowerHash)->Name("Yespower10_N2048_r8/one_thread")->Unit(benchmark::kMillisecond)->UseRealTime();
// hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread. The
// rate is taken against wall time, so it is the throughput of all threads together.
BENCHMARK(YespowerHash)
    ->Name("Yespower10_N2048_r8/all_cores")
    ->Threads(static_cast<int>(std::max(1U, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const Consensus::Params& MainConsensus()
{
    SelectSHA256Implementation(); // as the node does at start-up
    // Static because the reference handed back points into this object, which has to outlive every
    // run.
    static const auto params = CChainParams::ForMain();
    return params->GetConsensus();
}

CBlockHeader BenchHeader()
{
    CBlockHeader h;
    h.nVersion = 0x20000000;
    h.nTime = 1792540800;
    // In compact form this is the target 0x02cbd3 * 256^27, met by about one hash in six million
    // (2^40 / 183,251). The checks therefore nearly always answer false, and only their cost is of
    // interest.
    h.nBits = 0x1e02cbd3;
    return h;
}

void CheckHeaderPowCacheHit(benchmark::State& state)
{
    const auto& c = MainConsensus();
    const CBlockHeader h = BenchHeader();
    CheckHeaderProofOfWork(h, c); // fill the slot
    for (auto _ : state) benchmark::DoNotOptimize(CheckHeaderProofOfWork(h, c));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CheckHeaderPowCacheHit);

void CheckHeaderPowCacheMiss(benchmark::State& state)
{
    const auto& c = MainConsensus();
    CBlockHeader h = BenchHeader();
    // The result cache outlives a run, so the nonce goes on counting across
    // runs: every call hashes a header never seen before.
    static uint32_t next_nonce{1'000'000};
    for (auto _ : state) {
        // Counting from 1,000,000 stays clear of nonce 0, the one that the cache-hit benchmark
        // checks.
        h.nNonce = next_nonce++;
        benchmark::DoNotOptimize(CheckHeaderProofOfWork(h, c));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CheckHeaderPowCacheMiss)->Unit(benchmark::kMillisecond);

CMutableTransaction TwoInTwoOutWitness()
{
    CMutableTransaction mtx;
    for (uint32_t i = 0; i < 2; ++i) {
        uint256 prev;
        prev.data()[0] = static_cast<uint8_t>(i + 1);
        mtx.vin.emplace_back(Txid::FromUint256(prev), i);
        // Only the sizes matter, 72 bytes for a signature and 33 for a public key: reading a
        // transaction does not verify its witness.
        mtx.vin.back().scriptWitness.stack = {std::vector<uint8_t>(72, 0x30), std::vector<uint8_t>(33, 0x02)};
    }
    CScript spk;
    spk << OP_0 << std::vector<uint8_t>(20, 0xab);
    mtx.vout.emplace_back(100000, spk);
    mtx.vout.emplace_back(200000, spk);
    return mtx;
}

void DeserializeWitnessTransaction(benchmark::State& state)
{
    SelectSHA256Implementation();
    DataStream ds;
    ds << TX_WITH_WITNESS(TwoInTwoOutWitness());
    const std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(ds.data()),
                                       reinterpret_cast<const std::byte*>(ds.data()) + ds.size());
    for (auto _ : state) {
        // A new reader over the same bytes makes every pass start at the first byte.
        SpanReader reader{std::span<const std::byte>{bytes}};
        CTransactionRef tx;
        reader >> TX_WITH_WITNESS(tx);
        benchmark::DoNotOptimize(tx->GetWitnessHash());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DeserializeWitnessTransaction);

void MerkleRoot4000(benchmark::State& state)
{
    SelectSHA256Implementation();
    CBlock block;
    // The input index i gives each transaction its own txid. The levels shrink from 4000 to 2000,
    // 1000, 500, 250 and 125, where the odd last hash is paired with itself, giving 63, then 32
    // and so on down to 1.
    for (uint32_t i = 0; i < 4000; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint(Txid{}, i));
        mtx.vout.emplace_back(i, CScript());
        block.vtx.push_back(MakeTransactionRef(std::move(mtx)));
    }
    for (auto _ : state) {
        bool mutated;
        benchmark::DoNotOptimize(ComputeBlockMerkleRoot(block, &mutated));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MerkleRoot4000)->Unit(benchmark::kMicrosecond);

} // namespace
