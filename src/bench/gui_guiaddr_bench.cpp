// The receive page's QR codes and the address book's change path, each
// beside the plain operation it builds on.

#include <bench/gui_app.h>
#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <node/context.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/qrimagewidget.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/walletmodel.h>
#include <wallet/context.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QList>
#include <QString>

#include <qrencode.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

//! Widgets need the GUI application object; the other GUI benchmarks make
//! a core one lazily, so this one is made first, at start-up.
bool EnsureGuiApplication()
{
    return bench::EnsureWidgetApplication();
}
// The initialiser runs before main() for its side effect, the creation of the application object;
// the stored result is what HasGuiApplication() reports later. This works at static initialisation
// because EnsureWidgetApplication() keeps its arguments in function-local statics and needs no
// global of another source file.
const bool g_gui_application{EnsureGuiApplication()};

// SkipWithError() only marks the run as failed and does not leave the benchmark, so the caller
// must return on false: Qt aborts when a widget is constructed without a QApplication.
bool HasGuiApplication(benchmark::State& state)
{
    if (!g_gui_application) state.SkipWithError("no GUI application object");
    return g_gui_application;
}

//! A payment URI of the longest length that is still drawn.
QString LongestUri()
{
    // The prefix is 91 characters long, so the first filler letter is 'a' + 91 % 26 = 13, an 'n',
    // and the alphabet cycles from there. All of it is ASCII, so the length in QChars equals the
    // number of UTF-8 bytes the baseline encodes.
    QString uri{"quendal:qdrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080?amount=1.5&label=Invoice%2042&message="};
    while (uri.size() < MAX_QR_DATA_LENGTH) uri += QChar(u'a' + static_cast<char16_t>(uri.size() % 26));
    return uri;
}

void QrImageEncode(benchmark::State& state)
{
    if (!HasGuiApplication(state)) return;
    const QString uri{LongestUri()};
    QRImageWidget widget;
    for (auto _ : state) benchmark::DoNotOptimize(widget.showQRCode(uri, "qdrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080"));
}

void QrImageEncodeBaseline(benchmark::State& state)
{
    const QByteArray uri{LongestUri().toUtf8()};
    for (auto _ : state) {
        // Version 0 lets the library choose the symbol size and the last 1 keeps letter case. The
        // caller owns the result, so its release is timed with the encoding.
        QRcode* code{QRcode_encodeString(uri.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)};
        benchmark::DoNotOptimize(code);
        QRcode_free(code);
    }
}

constexpr int BOOK_ENTRIES{10'000};
constexpr int STORED_REQUESTS{1'000};

//! Distinct address texts, in a fixed random order.
std::vector<QString> ShuffledAddresses()
{
    // Regtest addresses, as the wallet model's benchmarks have them, also when run alone.
    SelectChainParams(ChainKind::REGTEST);
    std::vector<QString> out;
    for (int i = 0; i < BOOK_ENTRIES; ++i) {
        std::vector<uint8_t> hash(20, 0x5a);
        // The index is spread over two bytes to make the hashes distinct: i = 300 gives 44 and 1.
        // This holds up to 65,536 entries; beyond that addresses would repeat.
        hash[0] = static_cast<uint8_t>(i);
        hash[1] = static_cast<uint8_t>(i >> 8);
        out.push_back(QString::fromStdString(FormatAddress(WitnessV0KeyHash{Blob160{hash}})));
    }
    // The fixed seed gives the table and its baseline the same insertion order, and the shuffle
    // makes insertions land throughout the sorted list, not just at its end.
    std::shuffle(out.begin(), out.end(), std::mt19937{42});
    return out;
}

//! A node without components, for the client model; one per process.
interfaces::Node& BareNode()
{
    // No InitContext: the process-wide shutdown signal may be another benchmark's.
    static node::NodeContext context;
    // Lives until the process exits, so the client models that refer to it cannot outlast it.
    static const std::unique_ptr<interfaces::Node> node{interfaces::CreateNodeInterface(&context)};
    return *node;
}

/** A wallet model over an empty descriptor wallet in a file of its own,
 *  and a client model over a node without components. */
struct BenchWalletModel {
    // The process id keeps parallel runs apart. Two objects alive in one process would share the
    // directory, and the second constructor would delete the first one's files, so make one at a
    // time.
    fs::path dir{fs::temp_directory_path() / ("quendal_bench_guiaddr_" + std::to_string(getpid()))};
    std::unique_ptr<ClientModel> client;
    wallet::WalletContext wallet_context;
    std::shared_ptr<wallet::CWallet> wallet;
    std::unique_ptr<WalletModel> model;

    BenchWalletModel()
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        client = std::make_unique<ClientModel>(BareNode(), nullptr);
        // Clears what an interrupted run with the same process id may have left, before the
        // database is opened there.
        fs::remove_all(dir);
        wallet = std::make_shared<wallet::CWallet>(
            nullptr, "bench", std::make_unique<wallet::SQLiteDatabase>(dir, dir / "wallet.dat", wallet::DatabaseOptions{}));
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK);
        model = std::make_unique<WalletModel>(interfaces::WrapWallet(wallet_context, wallet), *client, nullptr);
    }
    // The model goes first because it was built on both the client model and the wallet. The
    // wallet must be gone before the directory is removed, as its database file lies in there.
    ~BenchWalletModel()
    {
        model.reset();
        wallet.reset();
        client.reset();
        fs::remove_all(dir);
    }
};

void AddressTableApplyChange(benchmark::State& state)
{
    if (!HasGuiApplication(state)) return;
    BenchWalletModel bench;
    const std::vector<QString> addresses{ShuffledAddresses()};
    for (auto _ : state) {
        // A fresh table per iteration makes each CT_NEW a first appearance again; its construction
        // over the empty wallet is therefore timed too.
        AddressTableModel table(bench.model.get());
        for (const QString& a : addresses) table.updateEntry(a, "label", false, wallet::AddressPurpose::SEND, wallet::CT_NEW);
        benchmark::DoNotOptimize(table.rowCount());
    }
    state.SetItemsProcessed(state.iterations() * BOOK_ENTRIES);
}

void AddressTableApplyChangeBaseline(benchmark::State& state)
{
    const std::vector<QString> addresses{ShuffledAddresses()};
    for (auto _ : state) {
        QList<QString> sorted;
        // Binary search for the place, then an insertion that shifts the entries behind it: the
        // least work that keeps a list sorted after every change.
        for (const QString& a : addresses) sorted.insert(std::lower_bound(sorted.begin(), sorted.end(), a), a);
        benchmark::DoNotOptimize(sorted.size());
    }
    state.SetItemsProcessed(state.iterations() * BOOK_ENTRIES);
}

//! The wallet model's wallet with STORED_REQUESTS requests in it.
void StoreRequests(BenchWalletModel& bench)
{
    interfaces::Wallet& wallet{bench.model->walletInterface()};
    for (int i = 1; i <= STORED_REQUESTS; ++i) {
        std::vector<uint8_t> hash(20, 0x33);
        hash[0] = static_cast<uint8_t>(i);
        hash[1] = static_cast<uint8_t>(i >> 8);
        const AddressDestination dest{WitnessV0KeyHash{Blob160{hash}}};
        RequestHistoryEntry entry;
        entry.id = i;
        entry.date = QDateTime::fromSecsSinceEpoch(1'800'000'000 + i);
        entry.recipient.address = QString::fromStdString(FormatAddress(dest));
        entry.recipient.label = QString("Invoice %1").arg(i);
        entry.recipient.amount = 1'000 * i;
        entry.recipient.message = "Thank you for your order";
        // Stored under the same number the entry carries as its id. For i = 300 that is key "300",
        // label "Invoice 300" and amount 300,000.
        wallet.putReceiveRequest(dest, std::to_string(i), entry.toStoredBytes());
    }
}

void RecentRequestsLoad(benchmark::State& state)
{
    if (!HasGuiApplication(state)) return;
    BenchWalletModel bench;
    StoreRequests(bench);
    for (auto _ : state) {
        RecentRequestsTableModel requests(bench.model.get());
        benchmark::DoNotOptimize(requests.rowCount());
    }
    state.SetItemsProcessed(state.iterations() * STORED_REQUESTS);
}

void RecentRequestsLoadBaseline(benchmark::State& state)
{
    if (!HasGuiApplication(state)) return;
    BenchWalletModel bench;
    StoreRequests(bench);
    // Read once, outside the loop, so that only deserialising is timed. The strings must stay
    // alive during the loop, since the spans below are views into them and copy nothing.
    const std::vector<std::string> stored{bench.model->walletInterface().getReceiveRequests()};
    for (auto _ : state) {
        for (const std::string& s : stored) {
            benchmark::DoNotOptimize(RequestHistoryEntry::fromStoredBytes(std::as_bytes(std::span{s})));
        }
    }
    state.SetItemsProcessed(state.iterations() * STORED_REQUESTS);
}

} // namespace

BENCHMARK(QrImageEncode);
BENCHMARK(QrImageEncodeBaseline);
// One iteration handles a whole address book or request list, hence milliseconds.
BENCHMARK(AddressTableApplyChange)->Unit(benchmark::kMillisecond);
BENCHMARK(AddressTableApplyChangeBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(RecentRequestsLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(RecentRequestsLoadBaseline)->Unit(benchmark::kMillisecond);
