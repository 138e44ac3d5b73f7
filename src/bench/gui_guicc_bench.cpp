// The coin control dialog's tree and summary and the CSV export, each beside
// the plain operation it builds on.

#include <bench/gui_app.h>
#include <bench/key_context.h>
#include <common/args.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <interfaces/chain.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <node/context.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/csvmodelwriter.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/quendalunits.h>
#include <qt/walletmodel.h>
#include <test/util/wallet_test_util.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/walletconstants.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTreeWidget>

#include <memory>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

//! Widgets need an application object of the widget kind, offscreen here.
void EnsureWidgetApplication()
{
    bench::EnsureWidgetApplication();
}

constexpr int COINS{1000};
constexpr int COIN_ADDRESSES{100};

/** A wallet model over an in-memory wallet of COINS confirmed coins, ten to
 *  each of COIN_ADDRESSES addresses, on a node without chain state (its
 *  fee and dust answers are the defaults). */
struct CoinWallet {
    fs::path dir{fs::temp_directory_path() / ("quendal_bench_coins_" + std::to_string(getpid()))};
    node::NodeContext node_context;
    std::unique_ptr<interfaces::Node> node;
    std::unique_ptr<interfaces::Chain> chain;
    wallet::WalletContext wallet_context;
    std::shared_ptr<wallet::CWallet> wallet;
    std::unique_ptr<OptionsModel> options;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform("other")};
    std::unique_ptr<WalletModel> model;
    std::unique_ptr<interfaces::Wallet> iface;
    std::vector<COutPoint> outpoints;

    CoinWallet()
    {
        EnsureWidgetApplication();
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        // Not InitContext: the shutdown signal it makes is once per process and
        // the client-model benchmarks hold it; this node gets one of its own.
        static util::SignalInterrupt interrupt;
        node_context.args = &g_option_store;
        node_context.shutdown_signal = &interrupt;
        node = interfaces::CreateNodeInterface(&node_context);
        chain = interfaces::CreateChainInterface(node_context);
        fs::remove_all(dir);
        wallet = std::make_shared<wallet::CWallet>(
            chain.get(), "coins", std::make_unique<wallet::SQLiteDatabase>(dir, dir / "wallet.dat", wallet::DatabaseOptions{}));
        wallet->m_lookahead_size = 20;
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK);
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(7), {OutputType::BECH32});
        std::vector<CScript> scripts;
        for (int a = 0; a < COIN_ADDRESSES; ++a) {
            scripts.push_back(ScriptForDestination(*wallet->NewReceiveDestination(OutputType::BECH32, "")));
        }
        {
            MutexLockScope lock{wallet->cs_wallet};
            uint256 block;
            block.data()[0] = 0x5A;
            wallet->SetLastBlockProcessed(block, 200, /*save=*/false);
            for (int i = 0; i < COINS; ++i) {
                CMutableTransaction mtx;
                uint256 prev;
                prev.data()[0] = static_cast<uint8_t>(i);
                prev.data()[1] = static_cast<uint8_t>(i >> 8);
                prev.data()[2] = 0xC5;
                mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
                mtx.vout.emplace_back(100000 + static_cast<CAmount>(i) * 1000, scripts[i % COIN_ADDRESSES]);
                const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
                auto& wtx{wallet->mapWallet
                              .emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                       std::forward_as_tuple(tx, wallet::TxStateConfirmed{block, 1 + i % 150, i}))
                              .first->second};
                wtx.time_received = static_cast<uint32_t>(1700000000 + i);
                wallet->RefreshOwnOutputs(wtx);
                outpoints.emplace_back(tx->GetHash(), 0);
            }
        }
        options = std::make_unique<OptionsModel>(*node);
        bilingual_str error;
        options->loadSettings(error);
        client = std::make_unique<ClientModel>(*node, options.get());
        model = std::make_unique<WalletModel>(interfaces::WrapWallet(wallet_context, wallet), *client, style.get());
        iface = interfaces::WrapWallet(wallet_context, wallet);
    }
    ~CoinWallet()
    {
        model.reset();
        iface.reset();
        client.reset();
        options.reset();
        wallet.reset();
        fs::remove_all(dir);
    }
};

//! Building the dialog rebuilds its tree from the wallet in the stored mode.
void CoinControlRebuild(benchmark::State& state)
{
    // One per benchmark: its client model must not outlive it, or it would
    // take the node signals other benchmarks send.
    CoinWallet coins;
    const bool tree_mode{state.range(0) == 1};
    wallet::CCoinControl control;
    CoinControlDialog dialog{control, coins.model.get(), coins.style.get()};
    if (tree_mode) dialog.findChild<QRadioButton*>("radioTreeMode")->click();
    QRadioButton* mode{dialog.findChild<QRadioButton*>(tree_mode ? "radioTreeMode" : "radioListMode")};
    QRadioButton* other{dialog.findChild<QRadioButton*>(tree_mode ? "radioListMode" : "radioTreeMode")};
    for (auto _ : state) {
        // Each switch rebuilds; only the wanted mode's rebuild is timed.
        state.PauseTiming();
        other->click();
        state.ResumeTiming();
        mode->click();
    }
    if (dialog.findChild<QTreeWidget*>("treeWidget")->topLevelItemCount() != (tree_mode ? COIN_ADDRESSES : COINS)) {
        state.SkipWithError("unexpected row count");
    }
    state.SetItemsProcessed(state.iterations() * COINS);
}

//! Anchor: the same 1,000 rows' texts put into a tree widget.
void CoinControlRebuildBaseline(benchmark::State& state)
{
    EnsureWidgetApplication();
    std::vector<QStringList> rows;
    for (int i = 0; i < COINS; ++i) {
        rows.push_back({QString(), QuendalUnits::FormatAmount(QuendalUnit::QDX, 100000 + i * 1000), "(no label)",
                        QString("qdrt1qexampleaddress%1").arg(i % COIN_ADDRESSES),
                        GUIUtil::FormatDateTimeSecs(1700000000 + i), QString::number(200 - i % 150)});
    }
    QTreeWidget tree;
    tree.setColumnCount(6);
    for (auto _ : state) {
        tree.clear();
        for (const QStringList& texts : rows) {
            auto* item = new QTreeWidgetItem(&tree, texts);
            item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            item->setCheckState(0, Qt::Unchecked);
        }
    }
    state.SetItemsProcessed(state.iterations() * COINS);
}

constexpr size_t SELECTED{500};

//! The summary of 500 selected coins, as every tick recomputes it.
void CoinControlSummary(benchmark::State& state)
{
    // One per benchmark: its client model must not outlive it, or it would
    // take the node signals other benchmarks send.
    CoinWallet coins;
    wallet::CCoinControl control;
    for (size_t i = 0; i < SELECTED; ++i) control.AddPresetInput(coins.outpoints[i * 2]);
    CoinControlDialog::recipientAmounts = {50000000};
    CoinControlDialog::subtractFeeFromRecipients = false;
    CoinControlDialog dialog{control, coins.model.get(), coins.style.get()};
    for (auto _ : state) CoinControlDialog::refreshSummaryLabels(control, coins.model.get(), &dialog);
    if (dialog.findChild<QLabel*>("labelCoinControlQuantity")->text() != QString::number(SELECTED)) {
        state.SkipWithError("not every selected coin counted");
    }
    state.SetItemsProcessed(state.iterations() * SELECTED);
}

//! Anchor: reading the same 500 coins from the wallet alone.
void CoinControlSummaryBaseline(benchmark::State& state)
{
    // One per benchmark: its client model must not outlive it, or it would
    // take the node signals other benchmarks send.
    CoinWallet coins;
    wallet::CCoinControl control;
    for (size_t i = 0; i < SELECTED; ++i) control.AddPresetInput(coins.outpoints[i * 2]);
    for (auto _ : state) benchmark::DoNotOptimize(coins.iface->getOutputsFor(control.ListPresetOutpoints()));
    state.SetItemsProcessed(state.iterations() * SELECTED);
}

constexpr int CSV_ROWS{10'000};
constexpr int CSV_COLUMNS{7};

QString CsvText(int row, int column)
{
    // Quotes and commas as labels carry them, so the escaping does real work.
    if (column == 1) return QString("label \"%1\", row").arg(row);
    return QString("qdrt1qfield%1x%2").arg(row).arg(column);
}

std::unique_ptr<QStandardItemModel> CsvModel()
{
    auto model = std::make_unique<QStandardItemModel>(CSV_ROWS, CSV_COLUMNS);
    for (int r = 0; r < CSV_ROWS; ++r) {
        for (int c = 0; c < CSV_COLUMNS; ++c) model->setItem(r, c, new QStandardItem(CsvText(r, c)));
    }
    return model;
}

void CsvModelWriterWrite(benchmark::State& state)
{
    EnsureWidgetApplication();
    const auto model{CsvModel()};
    QTemporaryDir dir;
    const QString path{dir.filePath("export.csv")};
    for (auto _ : state) {
        CSVModelWriter writer{path};
        writer.useModel(model.get());
        for (int c = 0; c < CSV_COLUMNS; ++c) writer.appendColumn(QString("Column %1").arg(c), c, Qt::EditRole);
        if (!writer.writeFile()) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations() * CSV_ROWS);
}

//! Anchor: the same texts written with a text stream, unquoted.
void CsvModelWriterWriteBaseline(benchmark::State& state)
{
    EnsureWidgetApplication();
    const auto model{CsvModel()};
    QTemporaryDir dir;
    const QString path{dir.filePath("plain.csv")};
    for (auto _ : state) {
        QFile file{path};
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) state.SkipWithError("open failed");
        QTextStream out{&file};
        for (int r = 0; r < CSV_ROWS; ++r) {
            for (int c = 0; c < CSV_COLUMNS; ++c) {
                if (c) out << ',';
                out << model->item(r, c)->text();
            }
            out << '\n';
        }
        out.flush();
        file.close();
    }
    state.SetItemsProcessed(state.iterations() * CSV_ROWS);
}

} // namespace

BENCHMARK(CoinControlRebuild)->Arg(0)->Arg(1)->ArgName("tree")->Unit(benchmark::kMillisecond);
BENCHMARK(CoinControlRebuildBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinControlSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinControlSummaryBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(CsvModelWriterWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(CsvModelWriterWriteBaseline)->Unit(benchmark::kMillisecond);
