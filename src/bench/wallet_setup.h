// Wallet set-up shared by the wallet benchmarks: a fresh descriptor wallet,
// and the timed loading of a wallet file.
#ifndef QUENDAL_BENCH_WALLET_SETUP_H
#define QUENDAL_BENCH_WALLET_SETUP_H

#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <test/util/wallet_test_util.h>
#include <util/fs.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>

namespace bench {

//! A fresh descriptor wallet at dir with bech32 key managers over seed, each
//! holding lookahead scripts.
inline std::shared_ptr<wallet::CWallet> MakeBechWallet(const fs::path& dir, interfaces::Chain* chain,
                                                       int64_t lookahead, unsigned char seed)
{
    EnsureKeyContext();
    // A scan chain's scripts are made before its chain selects the parameters.
    SelectChainParams(ChainKind::REGTEST);
    fs::remove_all(dir);
    auto w{std::make_shared<wallet::CWallet>(
        chain, "bench", std::make_unique<wallet::SQLiteDatabase>(dir, dir / "wallet.dat", wallet::DatabaseOptions{}))};
    w->m_lookahead_size = lookahead;
    w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    test::AddDefaultKeyManagers(*w, test::MasterKey(seed), {OutputType::BECH32});
    return w;
}

//! Times loading the records of the wallets open() makes, which must hold
//! tx_count transactions; freeing each wallet is not timed.
template <typename Open>
void TimeWalletLoads(benchmark::State& state, const Open& open, size_t tx_count)
{
    for (auto _ : state) {
        auto w{open()};
        const wallet::DBErrors result{wallet::WalletBatch{w->Database()}.LoadWalletRecords(*w)};
        if (result != wallet::DBErrors::LOADED || w->mapWallet.size() != tx_count) {
            state.SkipWithError("the wallet did not load");
            break;
        }
        state.PauseTiming();
        {
            auto done{std::move(w)};
        }
        state.ResumeTiming();
    }
}

} // namespace bench

#endif // QUENDAL_BENCH_WALLET_SETUP_H
