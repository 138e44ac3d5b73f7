// The graphical program's hot text paths and the tip-update throttle, each
// beside the plain operation it builds on.

#include <bench/gui_app.h>
#include <interfaces/node.h>
#include <node/context.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/quendalunits.h>
#include <qt/sendcoinsrecipient.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <memory>
#include <vector>

namespace {

// Inputs are built before the timed loops, so that only the operation itself is measured, and
// DoNotOptimize keeps the compiler from dropping its result. Amounts() feeds the formatting loops
// directly and the parsing loops as text, so both sides of a pair see the same values. The client
// model loops share one process-wide node through MakeModel() but own their model; the throttle is
// not part of a model and has to be reset separately.
constexpr int AMOUNTS{100'000};

// A xorshift generator with a fixed seed gives the same values on every call, which keeps pairs
// and runs comparable. The seed must not be zero, or x would stay zero.
std::vector<CAmount> Amounts()
{
    std::vector<CAmount> v(AMOUNTS);
    uint64_t x{88172645463325252ULL};
    for (auto& a : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The remainder is taken unsigned, so it lies in 0 to 2.1e15 - 1; the subtraction then
        // gives -1e15 to 1.1e15 - 1, a mix of both signs. A remainder of 5e14 becomes -5e14.
        a = static_cast<CAmount>(x % 2'100'000'000'000'000) - 1'000'000'000'000'000;
    }
    return v;
}

void GuiFormatAmount(benchmark::State& state)
{
    const std::vector<CAmount> amounts{Amounts()};
    for (auto _ : state) {
        for (const QuendalUnit unit : QuendalUnits::AllUnits()) {
            for (const CAmount a : amounts) benchmark::DoNotOptimize(QuendalUnits::FormatAmount(unit, a));
        }
    }
    // The 4 is written out, not taken from AllUnits(), so a change in the number of units must be
    // carried here and into the baseline's loop.
    state.SetItemsProcessed(state.iterations() * AMOUNTS * 4);
}

void GuiFormatAmountBaseline(benchmark::State& state)
{
    const std::vector<CAmount> amounts{Amounts()};
    for (auto _ : state) {
        for (int unit = 0; unit < 4; ++unit) {
            for (const CAmount a : amounts) benchmark::DoNotOptimize(QString::number(a));
        }
    }
    state.SetItemsProcessed(state.iterations() * AMOUNTS * 4);
}

// Digit grouping is always on, so the parser has separators to deal with, which the baseline's
// plain digits lack.
std::vector<QString> AmountTexts()
{
    std::vector<QString> texts;
    for (const CAmount a : Amounts()) {
        texts.push_back(QuendalUnits::FormatAmount(QuendalUnit::QDX, a, false, QuendalUnits::DigitGrouping::Always));
    }
    return texts;
}

void GuiParseAmount(benchmark::State& state)
{
    const std::vector<QString> texts{AmountTexts()};
    CAmount out;
    for (auto _ : state) {
        for (const QString& t : texts) benchmark::DoNotOptimize(QuendalUnits::ParseAmount(QuendalUnit::QDX, t, &out));
    }
    state.SetItemsProcessed(state.iterations() * AMOUNTS);
}

void GuiParseAmountBaseline(benchmark::State& state)
{
    std::vector<QString> texts;
    for (const CAmount a : Amounts()) texts.push_back(QString::number(a));
    bool ok;
    for (auto _ : state) {
        for (const QString& t : texts) benchmark::DoNotOptimize(t.toLongLong(&ok));
    }
    state.SetItemsProcessed(state.iterations() * AMOUNTS);
}

const QString URI{"quendal:qdrt1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqkwy3k0?amount=1.23456789&label=Caf%C3%A9%20bar&"
                  "message=Order%2042"};

void GuiParsePaymentUri(benchmark::State& state)
{
    SendCoinsRecipient r;
    for (auto _ : state) benchmark::DoNotOptimize(GUIUtil::ParsePaymentUri(URI, &r));
}

void GuiParsePaymentUriBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        const QUrl url{URI, QUrl::TolerantMode};
        benchmark::DoNotOptimize(QUrlQuery(url).queryItems());
    }
}

// A client model over a node without components: the tip update itself.
// Each benchmark has its own, so that no model stays subscribed to the
// node's signals when other benchmarks send them.
std::unique_ptr<ClientModel> MakeModel()
{
    // A widget application, so that widget benchmarks can run in the same process.
    bench::EnsureWidgetApplication();
    // Declared before node, so it is destroyed after the interface that was given its address. The
    // lambda runs once per process, however many models are made.
    static node::NodeContext context;
    static std::unique_ptr<interfaces::Node> node{[] {
        node::InitContext(context);
        return interfaces::CreateNodeInterface(&context);
    }()};
    return std::make_unique<ClientModel>(*node, nullptr);
}

void ClientModelTipUpdateDropped(benchmark::State& state)
{
    const auto model_owner{MakeModel()};
    ClientModel& model{*model_owner};
    // Without this, an update passed by an earlier benchmark could make the first one here a
    // dropped one too.
    ResetTipUpdateThrottle();
    const interfaces::BlockTip tip{1, 1'700'000'000, uint256{}};
    // The first passes; all later ones in the interval are dropped.
    for (auto _ : state) model.handleTipUpdate(SynchronizationState::INIT_DOWNLOAD, tip, 0.5, SyncType::Blocks);
}

void ClientModelTipUpdatePassing(benchmark::State& state)
{
    const auto model_owner{MakeModel()};
    ClientModel& model{*model_owner};
    const interfaces::BlockTip tip{1, 1'700'000'000, uint256{}};
    for (auto _ : state) model.handleTipUpdate(SynchronizationState::POST_INIT, tip, 1.0, SyncType::Blocks);
}

void ClientModelTipUpdateBaseline(benchmark::State& state)
{
    std::atomic<int64_t> stamp{0};
    for (auto _ : state) {
        const int64_t v{stamp.load(std::memory_order_relaxed)};
        stamp.store(v + 1, std::memory_order_relaxed);
    }
    benchmark::DoNotOptimize(stamp.load());
}

} // namespace

// One iteration covers the whole set of 100,000 amounts, hence milliseconds; the URI and tip
// benchmarks time a single call and keep the default unit.
BENCHMARK(GuiFormatAmount)->Unit(benchmark::kMillisecond);
BENCHMARK(GuiFormatAmountBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(GuiParseAmount)->Unit(benchmark::kMillisecond);
BENCHMARK(GuiParseAmountBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(GuiParsePaymentUri);
BENCHMARK(GuiParsePaymentUriBaseline);
BENCHMARK(ClientModelTipUpdateDropped);
BENCHMARK(ClientModelTipUpdatePassing);
BENCHMARK(ClientModelTipUpdateBaseline);
