// Signed size estimation: a 100-input transaction over the four default
// types (descriptors inferred per input) beside 100 bare MaxWitnessWeight
// calls on descriptors inferred beforehand.

#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <script/descriptor.h>
#include <test/util/wallet_test_util.h>
#include <wallet/spend.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// A descriptor wallet owning 100 outputs, 25 of each default type, and a
// transaction spending them all.
class SpendBench
{
public:
    // The path depends on the process id alone, so only one SpendBench may be alive in a process
    // at a time; a second would delete the first's database.
    SpendBench() : m_path{fs::temp_directory_path() / ("quendal_bench_spend_" + std::to_string(getpid()))}
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        fs::remove_all(m_path);
        fs::create_directories(m_path);
        wallet = std::make_unique<wallet::CWallet>(
            nullptr, "bench", std::make_unique<wallet::SQLiteDatabase>(m_path, m_path / "wallet.dat", wallet::DatabaseOptions{}));
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK);
        // Each type hands out 25 addresses below, which a look-ahead of 30 covers.
        wallet->m_lookahead_size = 30;
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(3));
        CMutableTransaction funding;
        funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        for (int i = 0; i < 100; ++i) {
            // The types take turns, so outputs 0, 4, 8 and so on share one type and the spending
            // inputs are interleaved, not grouped.
            const auto dest{wallet->NewReceiveDestination(OUTPUT_TYPES[i % 4], "")};
            funding.vout.emplace_back(100000, ScriptForDestination(*dest));
        }
        const CTransactionRef funding_tx{MakeTransactionRef(std::move(funding))};
        MutexLockScope lock{wallet->cs_wallet};
        // The funding transaction goes straight into the map, so RefreshOwnOutputs has to be
        // called by hand afterwards to work out which outputs belong to the wallet.
        auto& wtx{wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(funding_tx->GetHash()),
                                            std::forward_as_tuple(funding_tx, wallet::TxStateInMempool{}))
                      .first->second};
        wallet->RefreshOwnOutputs(wtx);
        spend.version = 2;
        for (uint32_t n = 0; n < 100; ++n) {
            spend.vin.emplace_back(COutPoint{funding_tx->GetHash(), n});
            // Descriptors follow output order, so descriptors[n] belongs to input n. Inferring
            // them here keeps that work out of the MaxWitnessWeight100 timing.
            descriptors.push_back(wallet::InferSpendDescriptor(*wallet, nullptr, funding_tx->vout[n].scriptPubKey));
        }
        spend.vout.emplace_back(9000000, CScript() << OP_TRUE);
    }
    ~SpendBench()
    {
        // The wallet closes its database before the directory goes.
        wallet.reset();
        fs::remove_all(m_path);
    }

    std::unique_ptr<wallet::CWallet> wallet;
    CMutableTransaction spend;
    std::vector<std::unique_ptr<Descriptor>> descriptors;

private:
    fs::path m_path;
};

void MaxSignedTxSize100Inputs(benchmark::State& state)
{
    SpendBench b;
    // Taken once outside the loop, so locking is not timed; declared after b, so it is released
    // before the wallet is destroyed.
    MutexLockScope lock{b.wallet->cs_wallet};
    for (auto _ : state) benchmark::DoNotOptimize(wallet::MaxSignedTxSize(b.spend, *b.wallet, nullptr));
}
BENCHMARK(MaxSignedTxSize100Inputs)->Unit(benchmark::kMicrosecond);

void MaxWitnessWeight100(benchmark::State& state)
{
    SpendBench b;
    for (auto _ : state) {
        // One iteration covers the 100 descriptors, so its time compares directly with one
        // MaxSignedTxSize call.
        for (const auto& desc : b.descriptors) benchmark::DoNotOptimize(desc->MaxWitnessWeight(false));
    }
}
BENCHMARK(MaxWitnessWeight100)->Unit(benchmark::kMicrosecond);

} // namespace
