// The descriptor key manager: filling a 1,000-index window (wpkh and tr)
// beside 1,000 bare public child derivations (alone and in one run), loading
// a 1,000-index cache beside 1,000 bare cache expansions, and filling and signing a 100-input
// PSBT (to be read beside SignTenInputs).

#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <key.h>
#include <key_io.h>
#include <psbt.h>
#include <script/descriptor.h>
#include <test/util/wallet_storage.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using wallet::DescriptorScriptPubKeyMan;
using wallet::WalletBatch;
using wallet::WalletDescriptor;

// Sets up a throwaway wallet store with a fixed master key, then times key derivation, window
// filling, cache loading and PSBT signing on top of it. A descriptor form becomes a
// WalletDescriptor plus a set of private keys, and Manager joins the two into a key manager that a
// top-up then fills. FilledWindow runs that path once, untimed, and hands its cache to the two
// benchmarks that start from a full window. Managers and batches work on the wallet's storage, so
// the BenchWallet is declared before them and destroyed after them.
class BenchWallet
{
public:
    // The process id keeps concurrent runs apart. Within one process, two live objects of the same
    // name would share a directory, and the second would wipe the first's files.
    explicit BenchWallet(const std::string& name)
        : m_path{fs::temp_directory_path() / ("quendal_bench_" + name + "_" + std::to_string(getpid()))}
    {
        // The key context must exist before the master key is made below, and the regtest choice
        // before any extended key is written as text.
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        fs::remove_all(m_path);
        fs::create_directories(m_path);
        storage = std::make_unique<test::TestWalletStorage>(m_path);
        m_master.FromSeed(std::as_bytes(std::span{"quendal bench seed, 32 bytes long"}));
    }
    ~BenchWallet()
    {
        // The storage is released before its directory is deleted, so no database is still open on
        // the removed files.
        storage.reset();
        fs::remove_all(m_path);
    }

    //! A descriptor over the bench master key with the private key alongside.
    WalletDescriptor Descriptor(const std::string& form, FlatSigningProvider& keys) const
    {
        std::string text{form};
        text.replace(text.find('X'), 1, FormatExtPrivKey(m_master));
        std::string error;
        auto parsed{ParseDescriptorString(text, keys, error)};
        // When parsing fails there is no first element and at() throws, so a malformed form stops
        // the benchmark; the text in error is not reported.
        return WalletDescriptor{std::move(parsed.at(0)), 0, 0, 0, 0};
    }
    std::unique_ptr<DescriptorScriptPubKeyMan> Manager(const WalletDescriptor& wd, const FlatSigningProvider& keys) const
    {
        auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(*storage, wd, 1000)};
        // The hardened steps of the path (84h/1h/0h) can be derived only from a private key, so
        // the keys go in before a top-up is asked for.
        for (const auto& [id, key] : keys.keys) spkm->LoadPlainKey(id, key);
        return spkm;
    }
    const CExtPrivKey& Master() const { return m_master; }

    std::unique_ptr<test::TestWalletStorage> storage;

private:
    fs::path m_path;
    CExtPrivKey m_master;
};

void Bip32DerivePublicChildren1000(benchmark::State& state)
{
    BenchWallet wallet{"bip32"};
    const CExtPubKey xpub{wallet.Master().ToPublic()};
    for (auto _ : state) {
        for (unsigned int i = 0; i < 1000; ++i) {
            CExtPubKey child;
            // Indices 0 to 999 lie below the hardened range, which starts at 2^31, so the public
            // key alone is enough.
            xpub.DeriveChild(child, i);
            benchmark::DoNotOptimize(child);
        }
    }
}
BENCHMARK(Bip32DerivePublicChildren1000)->Unit(benchmark::kMillisecond);

// The load's shape: the same 1,000 children inside one derivation run, which
// derives them together and shares one conversion to affine coordinates.
void Bip32DerivePublicChildren1000InRun(benchmark::State& state)
{
    BenchWallet wallet{"bip32run"};
    const CExtPubKey xpub{wallet.Master().ToPublic()};
    for (auto _ : state) {
        // The run is not passed to DeriveChild; it takes effect by being alive around the loop.
        // Its size matches the loop count, and making it anew in the loop body puts its cost in
        // the measurement.
        const PublicDerivationRun run{1000};
        for (unsigned int i = 0; i < 1000; ++i) {
            CExtPubKey child;
            xpub.DeriveChild(child, i);
            benchmark::DoNotOptimize(child);
        }
    }
}
BENCHMARK(Bip32DerivePublicChildren1000InRun)->Unit(benchmark::kMillisecond);

// A fresh manager fills its window in one transaction: derivation, the
// script and key maps, and the cache records.
void DescriptorTopUp1000(benchmark::State& state, const std::string& form)
{
    BenchWallet wallet{"topup"};
    FlatSigningProvider keys;
    const WalletDescriptor wd{wallet.Descriptor(form, keys)};
    for (auto _ : state) {
        state.PauseTiming();
        // wd is const and stays unfilled, so each manager starts with an empty window. Reusing one
        // manager would leave later iterations nothing to derive.
        auto spkm{wallet.Manager(wd, keys)};
        WalletBatch batch{wallet.storage->Database()};
        batch.TxnBegin();
        state.ResumeTiming();
        if (!spkm->TopUpWithDB(batch, 1000)) state.SkipWithError("top-up failed");
        // The commit is inside the timed part, so the cost of writing the records counts as well
        // as that of deriving them.
        batch.TxnCommit();
    }
}
BENCHMARK_CAPTURE(DescriptorTopUp1000, Wpkh, std::string{"wpkh(X/84h/1h/0h/0/*)"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DescriptorTopUp1000, Tr, std::string{"tr(X/86h/1h/0h/0/*)"})->Unit(benchmark::kMillisecond);

//! The descriptor and cache of a filled 1,000-index window.
WalletDescriptor FilledWindow(BenchWallet& wallet)
{
    FlatSigningProvider keys;
    const WalletDescriptor wd{wallet.Descriptor("wpkh(X/84h/1h/0h/0/*)", keys)};
    const auto spkm{wallet.Manager(wd, keys)};
    WalletBatch batch{wallet.storage->Database()};
    spkm->TopUpWithDB(batch, 1000);
    // CopyWalletDescriptor is called under the manager's lock. The result is built before the
    // locals go, and the lock, declared last, is released before the manager that owns the mutex
    // is destroyed.
    MutexLockScope lock{spkm->cs_desc_man};
    return spkm->CopyWalletDescriptor();
}

void WpkhWindowExpandUsingCache1000(benchmark::State& state)
{
    BenchWallet wallet{"expand"};
    const WalletDescriptor wd{FilledWindow(wallet)};
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            // Fresh outputs for each index keep scripts and keys from piling up over the 1,000
            // expansions.
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            wd.descriptor->ExpandUsingCache(i, wd.cache, scripts, out);
            benchmark::DoNotOptimize(scripts.data());
        }
    }
}
BENCHMARK(WpkhWindowExpandUsingCache1000)->Unit(benchmark::kMillisecond);

// What loading does per manager once its records are read.
void DescriptorLoadCache1000(benchmark::State& state)
{
    BenchWallet wallet{"loadcache"};
    const WalletDescriptor wd{FilledWindow(wallet)};
    for (auto _ : state) {
        // No private keys are loaded here: the public data in the cache is enough to rebuild the
        // window.
        DescriptorScriptPubKeyMan spkm{*wallet.storage, wd, 1000};
        spkm.LoadDescriptorCache(wd.cache);
        benchmark::DoNotOptimize(spkm.CachedRangeEnd());
    }
}
BENCHMARK(DescriptorLoadCache1000)->Unit(benchmark::kMillisecond);

// A 100-input PSBT paying from the manager's first 100 scripts, filled and signed.
void DescriptorFillPSBT100Inputs(benchmark::State& state)
{
    BenchWallet wallet{"fillpsbt"};
    FlatSigningProvider keys;
    const WalletDescriptor wd{wallet.Descriptor("wpkh(X/84h/1h/0h/0/*)", keys)};
    const auto spkm{wallet.Manager(wd, keys)};
    spkm->TopUpKeypool(100);
    CMutableTransaction tx;
    std::vector<CTxOut> spent;
    for (int i = 0; i < 100; ++i) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        MutexLockScope lock{spkm->cs_desc_man};
        // The cache comes from the manager, since the top-up filled its descriptor and not the
        // local wd.
        wd.descriptor->ExpandUsingCache(i, spkm->CopyWalletDescriptor().cache, scripts, out);
        CTxIn in;
        // Outpoints stay distinct: i = 0 gives hash 1 with output 0, i = 99 gives hash 100 with
        // output 99.
        in.prevout = COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), static_cast<uint32_t>(i)};
        tx.vin.push_back(in);
        spent.emplace_back(100'000, scripts.at(0));
    }
    // Inputs total 100 x 100,000 = 10,000,000, which leaves 1,000,000 as the fee.
    tx.vout.emplace_back(9'000'000, CScript() << OP_TRUE);
    PartiallySignedTransaction psbt{tx};
    for (int i = 0; i < 100; ++i) psbt.inputs[i].witness_utxo = spent[i];

    for (auto _ : state) {
        // Signing writes into the PSBT, so each iteration starts from an unsigned copy.
        PartiallySignedTransaction copy{psbt};
        const PrecomputedTransactionData txdata{PrecomputeTxDataForPSBT(copy)};
        int n_signed{0};
        spkm->FillPSBT(copy, txdata, std::nullopt, true, true, &n_signed);
        if (n_signed != 100) state.SkipWithError("not every input signed");
    }
}
BENCHMARK(DescriptorFillPSBT100Inputs)->Unit(benchmark::kMillisecond);

} // namespace
