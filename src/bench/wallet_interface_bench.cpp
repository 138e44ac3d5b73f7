// The wallet interface: every transaction record of a wallet with 10,000
// transactions as the transaction list asks for them, beside walking the
// wallet's transaction map alone under its lock (anchor: WalkMapWallet10k).

#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <interfaces/wallet.h>
#include <test/util/wallet_test_util.h>
#include <wallet/context.h>
#include <wallet/walletconstants.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include <unistd.h>

namespace {

using wallet::CWallet;

// Measures fetching all transaction records through the wallet interface, beside a plain walk over
// the wallet's transaction map. InterfaceWallet prepares the same in-memory wallet for both: it
// puts the transactions straight into the map and then wraps the wallet in its interface object.
// Both benchmarks count TX_COUNT items per pass, so their rates are per transaction.
constexpr size_t TX_COUNT{10000};

//! A wallet holding TX_COUNT transactions in memory, each paying one owned
//! and one foreign output, with its interface object.
struct InterfaceWallet {
    fs::path dir{fs::temp_directory_path() / ("quendal_bench_iface_" + std::to_string(getpid()))};
    wallet::WalletContext context;
    std::shared_ptr<CWallet> wallet;
    std::unique_ptr<interfaces::Wallet> iface;

    InterfaceWallet()
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        fs::remove_all(dir);
        wallet = std::make_shared<CWallet>(
            nullptr, "iface", std::make_unique<wallet::SQLiteDatabase>(dir, dir / "wallet.dat", wallet::DatabaseOptions{}));
        wallet->m_lookahead_size = 20;
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK);
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(5), {OutputType::BECH32});
        // A script of the wallet's own BECH32 address; the one below is a version 0 witness
        // program over a fixed 20-byte hash, not taken from the wallet.
        const CScript owned{ScriptForDestination(*wallet->NewReceiveDestination(OutputType::BECH32, ""))};
        const CScript foreign{CScript() << OP_0 << std::vector<unsigned char>(20, 0x11)};
        // Held until the constructor ends, so it covers every change to the map and the wrapping
        // of the wallet as well.
        MutexLockScope lock{wallet->cs_wallet};
        for (size_t i = 0; i < TX_COUNT; ++i) {
            CMutableTransaction mtx;
            uint256 prev;
            // Two bytes of i keep the inputs, and so the txids, distinct: i = 300 gives 2C 01. A
            // repeated txid would make emplace return the existing entry, leaving fewer than
            // TX_COUNT.
            prev.data()[0] = static_cast<uint8_t>(i);
            prev.data()[1] = static_cast<uint8_t>(i >> 8);
            prev.data()[2] = 0xA5;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
            mtx.vout.emplace_back(1000 + static_cast<CAmount>(i), owned);
            mtx.vout.emplace_back(5000, foreign);
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            // Builds the record in place inside the map; first->second is then a reference to the
            // stored record, not to a copy.
            auto& wtx{wallet->mapWallet
                          .emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                   std::forward_as_tuple(tx, wallet::TxStateInactive{}))
                          .first->second};
            wtx.time_received = static_cast<uint32_t>(1700000000 + i);
            // The record was put in by hand, so its owned outputs are worked out by this separate
            // call.
            wallet->RefreshOwnOutputs(wtx);
        }
        iface = interfaces::WrapWallet(context, wallet);
    }
    ~InterfaceWallet()
    {
        // The interface object was made from the shared wallet, so it is dropped first; the files
        // go once both are released.
        iface.reset();
        wallet.reset();
        fs::remove_all(dir);
    }
};

void WalletInterfaceGetTxRecords(benchmark::State& state)
{
    InterfaceWallet iw;
    for (auto _ : state) {
        // The returned records are also destroyed within the pass, so freeing them is part of the
        // time.
        const auto records{iw.iface->getTxRecords()};
        benchmark::DoNotOptimize(records.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(TX_COUNT));
}

void WalkMapWallet10k(benchmark::State& state)
{
    InterfaceWallet iw;
    for (auto _ : state) {
        MutexLockScope lock{iw.wallet->cs_wallet};
        // Two outputs per transaction make 20,000. The sum gives the walk a result that is used,
        // so it cannot be optimised away.
        size_t outputs{0};
        for (const auto& [txid, wtx] : iw.wallet->mapWallet) outputs += wtx.tx->vout.size();
        benchmark::DoNotOptimize(outputs);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(TX_COUNT));
}

} // namespace

BENCHMARK(WalletInterfaceGetTxRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(WalkMapWallet10k)->Unit(benchmark::kMicrosecond);
