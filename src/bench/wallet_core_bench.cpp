// The wallet object: ownership of a script through the script-owner cache
// beside a bare hash-map lookup with the same hasher, and signing a
// ten-input PSBT through the key managers (anchor: SignTenInputs).

#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <test/util/wallet_test_util.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <unistd.h>

namespace {

using wallet::CWallet;

// Builds throwaway descriptor wallets on SQLite files and times two things over them: telling own
// scripts from foreign ones, and signing a PSBT. Both ownership benchmarks go through one timing
// loop that takes the lookup as a callable, so the wallet's check and the bare map face the same
// kind of load. A wallet's directory is named after its name and the process id, and the
// constructor deletes it first, so two wallets alive at once need different names.
class BenchWallet
{
public:
    BenchWallet(const std::string& name, int64_t lookahead, unsigned char seed)
        : m_dir{fs::temp_directory_path() / ("quendal_bench_" + name + "_" + std::to_string(getpid()))}
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        fs::remove_all(m_dir);
        wallet = std::make_unique<CWallet>(nullptr, name,
                                           std::make_unique<wallet::SQLiteDatabase>(m_dir, m_dir / "wallet.dat",
                                                                                    wallet::DatabaseOptions{}));
        // Set before the key managers are added, so that it already holds when they fill their
        // script ranges.
        wallet->m_lookahead_size = lookahead;
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK);
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(seed));
    }
    ~BenchWallet()
    {
        // The wallet keeps its database open, so it goes before the directory is deleted.
        wallet.reset();
        fs::remove_all(m_dir);
    }

    // Joins the scripts of every key manager into one list of copies, which stays valid after the
    // wallet is gone.
    std::vector<CScript> Scripts() const
    {
        std::vector<CScript> out;
        for (wallet::ScriptPubKeyMan* spkm : wallet->AllScriptPubKeyMans()) {
            for (const CScript& script : spkm->AllScriptPubKeys()) out.push_back(script);
        }
        return out;
    }

    std::unique_ptr<CWallet> wallet;

private:
    fs::path m_dir;
};

//! Times lookup over the scripts of own (hits) alternating with those of
//! another wallet (misses).
template <typename Lookup>
void LookUpHitsAndMisses(benchmark::State& state, const BenchWallet& own, const Lookup& lookup)
{
    const std::vector<CScript> hits{own.Scripts()};
    std::vector<CScript> misses;
    {
        // Another seed gives scripts that own does not hold. This second wallet ends with the
        // block, before timing starts.
        BenchWallet other{"lookup_other", 999, 2};
        misses = other.Scripts();
    }
    size_t i{0}, found{0};
    for (auto _ : state) {
        // Each list wraps at its own length, so the two may differ in size, but neither may be
        // empty. Summing the results keeps the lookups from being optimised away.
        found += lookup(hits[i % hits.size()]);
        found += lookup(misses[i % misses.size()]);
        ++i;
    }
    benchmark::DoNotOptimize(found);
    // One iteration makes two lookups, so the reported rate is per single lookup.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}

//! Eight key managers of about 1,000 scripts each; hits and misses alternate.
void WalletIsMineScript(benchmark::State& state)
{
    BenchWallet own{"ismine", 999, 1};
    // Taken once around the whole run, so this acquisition is not timed.
    MutexLockScope lock{own.wallet->cs_wallet};
    LookUpHitsAndMisses(state, own, [&](const CScript& script) { return own.wallet->IsMineScript(script); });
}
BENCHMARK(WalletIsMineScript);

void ScriptMapLookup(benchmark::State& state)
{
    BenchWallet own{"scriptmap", 999, 1};
    std::unordered_map<CScript, int, wallet::SaltedScriptHasher> map;
    for (const CScript& script : own.Scripts()) map.emplace(script, 1);
    LookUpHitsAndMisses(state, own, [&](const CScript& script) { return map.contains(script); });
}
BENCHMARK(ScriptMapLookup);

//! Ten wallet-owned P2WPKH inputs, filled, signed and finalised.
void WalletSignPsbtTenInputs(benchmark::State& state)
{
    BenchWallet bw{"signpsbt", 20, 3};
    CWallet& w{*bw.wallet};
    CMutableTransaction funding;
    funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    for (int i = 0; i < 10; ++i) {
        funding.vout.emplace_back(100'000, ScriptForDestination(*w.NewReceiveDestination(OutputType::BECH32, "")));
    }
    const CTransactionRef funding_tx{MakeTransactionRef(std::move(funding))};
    {
        MutexLockScope lock{w.cs_wallet};
        // The PSBT below is made from the bare transaction, so what its inputs spend has to come
        // from the wallet's map.
        w.mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(funding_tx->GetHash()),
                            std::forward_as_tuple(funding_tx, wallet::TxStateInMempool{}));
    }
    CMutableTransaction tx;
    for (uint32_t i = 0; i < 10; ++i) tx.vin.emplace_back(COutPoint{funding_tx->GetHash(), i});
    tx.vout.emplace_back(900'000, CScript() << OP_TRUE);
    for (auto _ : state) {
        // Made anew each time, as the call fills it in; a reused one would arrive already signed.
        PartiallySignedTransaction psbt{tx};
        bool complete{false};
        if (w.ProcessPsbtInputs(psbt, complete, std::nullopt, true, false, nullptr, true) || !complete) {
            state.SkipWithError("not signed");
            return;
        }
        benchmark::DoNotOptimize(psbt.inputs.data());
    }
}
BENCHMARK(WalletSignPsbtTenInputs);

} // namespace
