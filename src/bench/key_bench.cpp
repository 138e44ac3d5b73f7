#include <bench/key_context.h>
#include <key.h>

#include <benchmark/benchmark.h>


namespace {

CKey BenchKey()
{
    bench::EnsureKeyContext();
    CKey key;
    key.GenerateNew(true);
    return key;
}

void EcdsaSignGrind(benchmark::State& state)
{
    const CKey key = BenchKey();
    uint256 hash{1};
    std::vector<unsigned char> sig;
    for (auto _ : state) {
        key.SignEcdsa(hash, sig);
        hash.data()[0]++;
        benchmark::DoNotOptimize(sig.data());
    }
}
BENCHMARK(EcdsaSignGrind);

void Bip340Sign(benchmark::State& state)
{
    const CKey key = BenchKey();
    uint256 hash{1};
    const uint256 aux;
    std::vector<unsigned char> sig(64);
    for (auto _ : state) {
        key.SignBip340(hash, sig, nullptr, aux);
        hash.data()[0]++;
        benchmark::DoNotOptimize(sig.data());
    }
}
BENCHMARK(Bip340Sign);

void Bip32DeriveChild(benchmark::State& state, bool hardened)
{
    bench::EnsureKeyContext();
    CExtPrivKey master;
    const std::vector<std::byte> seed(32, std::byte{1});
    master.FromSeed(seed);
    uint32_t index = hardened ? 0x80000000u : 0;
    CExtPrivKey child;
    for (auto _ : state) {
        master.DeriveChild(child, index++);
        benchmark::DoNotOptimize(child.key.data());
    }
}
BENCHMARK_CAPTURE(Bip32DeriveChild, hardened, true);
BENCHMARK_CAPTURE(Bip32DeriveChild, normal, false);

void Bip32DerivePublicChild(benchmark::State& state)
{
    bench::EnsureKeyContext();
    CExtPrivKey master;
    const std::vector<std::byte> seed(32, std::byte{1});
    master.FromSeed(seed);
    const CExtPubKey xpub = master.ToPublic();
    uint32_t index = 0;
    CExtPubKey child;
    for (auto _ : state) {
        xpub.DeriveChild(child, index++);
        benchmark::DoNotOptimize(child.pubkey.data());
    }
}
BENCHMARK(Bip32DerivePublicChild);

} // namespace
