// The transaction list: loading a wallet's 10,000 transactions into the
// table model beside reading their records alone, decomposing one record
// into rows, and a search over 10,000 rows beside a plain fixed-string
// filter on the same model.

#include <bench/gui_app.h>
#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <qt/clientmodel.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <test/util/wallet_test_util.h>
#include <wallet/context.h>
#include <wallet/walletconstants.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSortFilterProxyModel>

#include <memory>
#include <string>
#include <tuple>

#include <unistd.h>

namespace {

using wallet::CWallet;

// HistoryWallet writes its transactions straight into the wallet's map, then puts a node, a client
// model and a wallet model on top. The benchmarks build one before their timed loop and read it
// through the wallet interface or the table model. Loading, reading records and decomposing them
// are timed separately, so the cost of a load can be split into its parts. The search loops work
// on the table model that the wallet model already holds.
constexpr size_t TX_COUNT{10000};

/** A wallet of TX_COUNT transactions that alternate between a payment
 *  received from outside and a payment out of the coin just received, with
 *  change, and a wallet model over it (the node behind it runs nothing). */
struct HistoryWallet {
    fs::path dir{fs::temp_directory_path() / ("quendal_bench_guitx_" + std::to_string(getpid()))};
    wallet::WalletContext context;
    std::shared_ptr<CWallet> wallet;
    node::NodeContext node_context;
    std::unique_ptr<interfaces::Node> node;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<WalletModel> model;

    // Bypasses the wallet's usual intake, so the receive time and the own-output state have to be
    // set here by hand. The caller must hold cs_wallet. The transaction is moved from, so anything
    // needed from it must be read before the call. A repeated txid would not add an entry, because
    // emplace keeps the existing one.
    void add(CMutableTransaction&& mtx, uint32_t time)
    {
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        auto& wtx{wallet->mapWallet
                      .emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                               std::forward_as_tuple(tx, wallet::TxStateInactive{}))
                      .first->second};
        wtx.time_received = time;
        wallet->RefreshOwnOutputs(wtx);
    }

    HistoryWallet()
    {
        bench::EnsureWidgetApplication();
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        fs::remove_all(dir);
        wallet = std::make_shared<CWallet>(
            nullptr, "guitx", std::make_unique<wallet::SQLiteDatabase>(dir, dir / "wallet.dat", wallet::DatabaseOptions{}));
        // Set before the key managers are added, so that they are created with this small
        // lookahead.
        wallet->m_lookahead_size = 20;
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK);
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(7), {OutputType::BECH32});
        const CScript owned{ScriptForDestination(*wallet->NewReceiveDestination(OutputType::BECH32, ""))};
        const CScript change{ScriptForDestination(*wallet->NewChangeDestination(OutputType::BECH32))};
        // A version 0 witness program with a fixed 20-byte hash that does not come from the
        // wallet's keys, so outputs to it count as payments to someone else.
        const CScript foreign{CScript() << OP_0 << std::vector<unsigned char>(20, 0x22)};
        {
            MutexLockScope lock{wallet->cs_wallet};
            for (size_t i = 0; i < TX_COUNT / 2; ++i) {
                CMutableTransaction in;
                uint256 prev;
                // The loop index in the first two bytes makes each previous txid, and so each
                // receiving transaction, distinct; 5,000 rounds fit easily.
                prev.data()[0] = static_cast<uint8_t>(i);
                prev.data()[1] = static_cast<uint8_t>(i >> 8);
                prev.data()[2] = 0x5A;
                in.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
                in.vout.emplace_back(100'000 + static_cast<CAmount>(i), owned);
                in.vout.emplace_back(7000, foreign);
                // Taken before add() moves the transaction away; the payment below needs it to
                // spend output 0, the wallet's own coin.
                const Txid received{in.ComputeTxid()};
                add(std::move(in), static_cast<uint32_t>(1'700'000'000 + 2 * i));

                CMutableTransaction out;
                out.vin.emplace_back(COutPoint{received, 0});
                out.vout.emplace_back(60'000, foreign);
                // The change grows with the coin, so the fee stays at 1,000: for i = 300 the input
                // is 100,300 and the outputs are 60,000 + 39,300 = 99,300.
                out.vout.emplace_back(39'000 + static_cast<CAmount>(i), change);
                add(std::move(out), static_cast<uint32_t>(1'700'000'001 + 2 * i));
            }
        }
        // No InitContext: the shutdown signal is once per process, and other
        // benchmarks claim it; the client model only subscribes to the node.
        node_context.args = &g_option_store;
        node = interfaces::CreateNodeInterface(&node_context);
        client = std::make_unique<ClientModel>(*node, nullptr);
        // A tip the table's status reads can compare against, without a chain.
        client->handleTipUpdate(SynchronizationState::POST_INIT, interfaces::BlockTip{1, 1'700'000'000, uint256{7}}, 1.0,
                                SyncType::Blocks);
        // Made last, when all transactions and the tip are in place for whatever it reads on
        // construction.
        model = std::make_unique<WalletModel>(interfaces::WrapWallet(context, wallet), *client, nullptr);
    }
    // Takes users down before what they use: the wallet model, then the client model, then the
    // node. The wallet goes before the directory that holds its database file.
    ~HistoryWallet()
    {
        model.reset();
        client.reset();
        node.reset();
        wallet.reset();
        fs::remove_all(dir);
    }
};

void TransactionTableModelLoad(benchmark::State& state)
{
    HistoryWallet hw;
    for (auto _ : state) {
        // A second table beside the wallet model's own, built and destroyed in each iteration. The
        // rate counts wallet transactions, not table rows.
        TransactionTableModel table{nullptr, hw.model.get()};
        benchmark::DoNotOptimize(table.rowCount());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(TX_COUNT));
}

void TransactionTableModelLoadGetTxRecords(benchmark::State& state)
{
    HistoryWallet hw;
    for (auto _ : state) {
        const auto records{hw.model->walletInterface().getTxRecords()};
        benchmark::DoNotOptimize(records.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(TX_COUNT));
}

void TransactionRecordDecompose(benchmark::State& state)
{
    HistoryWallet hw;
    // Fetched once before the loop, so the wallet read does not count.
    const auto records{hw.model->walletInterface().getTxRecords()};
    for (auto _ : state) {
        for (const interfaces::WalletTxView& view : records) benchmark::DoNotOptimize(TransactionRecord::decompose(view));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(records.size()));
}

//! Searches alternate between two texts, so each one re-runs the filter.
constexpr const char* SEARCHES[]{"qdrt1q", "qdrt1x"};

void TransactionFilterSearch(benchmark::State& state)
{
    // Declared before the proxy, so the proxy is destroyed while its source model still exists.
    HistoryWallet hw;
    TransactionFilterProxy proxy;
    proxy.setSourceModel(hw.model->transactionTableModel());
    int n{0};
    for (auto _ : state) {
        // The lowest bit of the counter picks the text: 0, 1, 0, 1 and so on. Setting the same
        // text twice could leave nothing to filter again.
        proxy.setSearchText(SEARCHES[n++ & 1]);
        benchmark::DoNotOptimize(proxy.rowCount());
    }
    // Counts source rows, since a search has to consider all of them whether they match or not,
    // and one transaction can give several rows.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * hw.model->transactionTableModel()->rowCount());
}

void TransactionFilterSearchFixedString(benchmark::State& state)
{
    HistoryWallet hw;
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(hw.model->transactionTableModel());
    // Restricts the stock proxy to a single column, so it compares one text per row.
    proxy.setFilterKeyColumn(TransactionTableModel::AddressColumn);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    int n{0};
    for (auto _ : state) {
        proxy.setFilterFixedString(SEARCHES[n++ & 1]);
        benchmark::DoNotOptimize(proxy.rowCount());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * hw.model->transactionTableModel()->rowCount());
}

} // namespace

BENCHMARK(TransactionTableModelLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(TransactionTableModelLoadGetTxRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(TransactionRecordDecompose)->Unit(benchmark::kMillisecond);
BENCHMARK(TransactionFilterSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(TransactionFilterSearchFixedString)->Unit(benchmark::kMillisecond);
