// Migration of a legacy wallet's 1,000 plain keys to descriptor managers
// (records written in one transaction to a fresh file) beside parsing and
// expanding the same 1,000 combo descriptors without any manager or file.

#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <key.h>
#include <script/descriptor.h>
#include <test/util/wallet_storage.h>
#include <util/strencodings.h>
#include <wallet/legacy_spkm.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace wallet;

// Measures turning legacy keys into descriptor managers, beside just parsing and expanding the
// matching combo descriptors. Keys makes the same fixed set of keys for both sides. The migration
// loads them into a new legacy manager on each pass with the timer paused, because each run needs
// a fresh file to write to; the descriptor texts are made once, before the loop.
constexpr int KEYS{1000};

std::vector<CKey> Keys()
{
    bench::EnsureKeyContext();
    SelectChainParams(ChainKind::REGTEST);
    std::vector<CKey> keys;
    for (int i = 0; i < KEYS; ++i) {
        std::vector<unsigned char> secret(32, 0);
        // The last two bytes hold 256 + i: key 0 is 01 00 and key 999 is 04 E7. No secret is zero,
        // which would not be a valid key, and no two are equal.
        secret[30] = static_cast<unsigned char>(1 + i / 256);
        secret[31] = static_cast<unsigned char>(i % 256);
        CKey key;
        key.SetSecret(secret, /*compressed=*/true);
        keys.push_back(key);
    }
    return keys;
}

void MigrateToDescriptor1000Keys(benchmark::State& state)
{
    const std::vector<CKey> keys{Keys()};
    const fs::path dir{fs::temp_directory_path() / ("quendal_bench_migrate_" + std::to_string(getpid()))};
    for (auto _ : state) {
        // Each run writes its managers' records to a fresh file.
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto storage{std::make_unique<test::TestWalletStorage>(dir, /*flags=*/0)};
        auto spkm{std::make_unique<LegacyDataSPKM>(*storage)};
        for (const CKey& key : keys) spkm->LoadKey(key, key.DerivePubKey());
        state.ResumeTiming();
        auto data{spkm->MigrateToDescriptor()};
        // One manager is expected per key, so 1,000 in all.
        if (!data || data->descriptor_managers.size() != KEYS) state.SkipWithError("migration failed");
        benchmark::DoNotOptimize(data);
        state.PauseTiming();
        // Released in reverse order of creation, with the storage last because the legacy manager
        // was built on it.
        data.reset();
        spkm.reset();
        storage.reset();
        state.ResumeTiming();
    }
    fs::remove_all(dir);
}
BENCHMARK(MigrateToDescriptor1000Keys)->Unit(benchmark::kMillisecond);

void Combo1000ParseAndExpand(benchmark::State& state)
{
    std::vector<std::string> texts;
    for (const CKey& key : Keys()) texts.push_back("combo(" + BytesToHex(key.DerivePubKey().AsBytes()) + ")");
    for (auto _ : state) {
        for (const std::string& text : texts) {
            FlatSigningProvider keys, out;
            std::string error;
            auto descs{ParseDescriptorString(text, keys, error)};
            std::vector<CScript> scripts;
            // A combo descriptor has no range, so position 0 is the one to expand; for a
            // compressed key it yields four scripts. at(0) throws if parsing returned nothing.
            descs.at(0)->ExpandAt(0, keys, scripts, out);
            benchmark::DoNotOptimize(scripts);
        }
    }
}
BENCHMARK(Combo1000ParseAndExpand)->Unit(benchmark::kMillisecond);

} // namespace
