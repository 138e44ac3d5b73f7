// The wallet model's balance poll when nothing is new, beside the one read
// it is made of: the client model's cached tip.

#include <bench/gui_app.h>
#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <qt/clientmodel.h>
#include <qt/walletmodel.h>
#include <test/util/wallet_test_util.h>
#include <wallet/context.h>
#include <wallet/walletconstants.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>

#include <memory>
#include <string>

#include <unistd.h>

namespace {

//! A node interface over a context without components, once per process;
//! the node's own set-up is left to the benchmark that needs it.
interfaces::Node& BenchNode()
{
    bench::EnsureWidgetApplication();
    static node::NodeContext context;
    static std::unique_ptr<interfaces::Node> node{[] {
        context.args = &g_option_store;
        return interfaces::CreateNodeInterface(&context);
    }()};
    return *node;
}

//! An empty descriptor wallet in a temporary directory, with its model.
struct PollSetup {
    fs::path dir{fs::temp_directory_path() / ("quendal_bench_poll_" + std::to_string(getpid()))};
    wallet::WalletContext context;
    std::shared_ptr<wallet::CWallet> wallet;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<WalletModel> model;

    PollSetup()
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        fs::remove_all(dir);
        wallet = std::make_shared<wallet::CWallet>(
            nullptr, "poll", std::make_unique<wallet::SQLiteDatabase>(dir, dir / "wallet.dat", wallet::DatabaseOptions{}));
        wallet->m_lookahead_size = 20;
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK);
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(7), {OutputType::BECH32});
        // The wallet and the client model agree on one tip, as after a block
        // the wallet has read.
        const uint256 tip{uint256::ONE};
        wallet->SetLastBlockProcessed(tip, 1, /*save=*/false);
        client = std::make_unique<ClientModel>(BenchNode(), nullptr);
        client->handleTipUpdate(SynchronizationState::POST_INIT, interfaces::BlockTip{1, 1700000000, tip}, 1.0,
                                SyncType::Blocks);
        model = std::make_unique<WalletModel>(interfaces::WrapWallet(context, wallet), *client, nullptr);
    }
    ~PollSetup()
    {
        model.reset();
        client->detachFromNode();
        client.reset();
        wallet.reset();
        fs::remove_all(dir);
    }
};

void WalletModelPollIdle(benchmark::State& state)
{
    PollSetup setup;
    // The first poll takes the balances; every later one finds nothing new.
    setup.model->updateTransaction();
    setup.model->pollBalanceChanged();
    if (setup.model->lastProcessedBlock() != uint256::ONE) {
        state.SkipWithError("the tips disagree");
        return;
    }
    for (auto _ : state) setup.model->pollBalanceChanged();
}

void WalletModelPollIdleBaseline(benchmark::State& state)
{
    PollSetup setup;
    for (auto _ : state) benchmark::DoNotOptimize(setup.client->tipHash());
}

} // namespace

BENCHMARK(WalletModelPollIdle);
BENCHMARK(WalletModelPollIdleBaseline);
