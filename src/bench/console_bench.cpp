// The node window's console line reader beside reading JSON text of the
// same length, and the traffic graph's painting beside painting its two
// paths alone.

#include <bench/gui_app.h>
#include <banman.h>
#include <interfaces/node.h>
#include <netbase.h>
#include <node/context.h>
#include <qt/bantablemodel.h>
#include <qt/rpcconsole.h>
#include <qt/trafficgraphwidget.h>
#include <rpc/server.h>
#include <univalue/univalue.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const std::string NESTED_LINE{"getblock(getblockhash(getblockcount() 1)[0], 2)[tx][0][vout][1][scriptPubKey][address]"};

// With execute off the line is only parsed, so no node is needed and a null pointer is passed.
void ConsoleParseLine(benchmark::State& state)
{
    for (auto _ : state) {
        std::string result;
        benchmark::DoNotOptimize(RPCConsole::ParseConsoleLine(nullptr, result, NESTED_LINE, /*execute=*/false));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(NESTED_LINE.size()));
}

void ConsoleParseLineJsonBaseline(benchmark::State& state)
{
    std::string json{R"({"method":"getblock","params":[{"method":"getblockhash","params":[1]},2],"q":["tx",0]})"};
    // Trailing spaces are valid after JSON text, so padding evens out the byte counts. The line
    // must not become shorter than the JSON, or resize would cut off its end.
    json.resize(NESTED_LINE.size(), ' ');
    for (auto _ : state) {
        UniValue value;
        benchmark::DoNotOptimize(value.parse_json(json));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}

constexpr int BANS{1'000};

/** A node without chain or network, with a ban manager holding 1,000 bans
 *  of different lengths; built once per process, its file removed at exit. */
struct BanNode {
    // Used as a base path: the ban list is kept under this name with ".json" added, as the
    // destructor's removal shows.
    const fs::path file{fs::temp_directory_path() / ("quendal_bench_bans_" + std::to_string(::getpid()))};
    node::NodeContext context;
    std::unique_ptr<interfaces::Node> node;

    BanNode()
    {
        // No shutdown signal: the process's one may belong to another fixture.
        context.banman = std::make_unique<BanMan>(file, nullptr, 86400);
        for (int i = 0; i < BANS; ++i) {
            const std::string text{"10." + std::to_string(i >> 8) + "." + std::to_string(i & 0xff) + ".1"};
            // The text is a literal address, so no name lookup is needed. The multiplier shares no
            // factor with 100,000, so the 1,000 lengths all differ and come in mixed order: ban 13
            // gives 102,947 % 100,000 = 2,947, which makes 6,547 seconds.
            context.banman->BanAddress(ResolveHost(text, /*allow_lookup=*/false).value(), 3600 + (i * 7919) % 100'000);
        }
        // The interface works on the context by pointer; the context is declared before it and so
        // outlives it.
        node = interfaces::CreateNodeInterface(&context);
        // Commands are refused while the RPC server is in warmup. That state belongs to the whole
        // process and may already have been ended elsewhere, hence the test.
        if (InWarmup()) EndWarmup();
    }
    ~BanNode()
    {
        // The manager can write its list out when destroyed, so it goes before the files are
        // removed.
        context.banman.reset();
        fs::remove(file.string() + ".json");
        fs::remove(file);
    }
};

BanNode& Bans()
{
    // Built on first use. The benchmarks call this ahead of their timed loops, so the setup is not
    // measured.
    static BanNode bans;
    return bans;
}

// The uptime command needs no chain, so the node runs without one.
void ConsoleRunCommand(benchmark::State& state)
{
    interfaces::Node& node{*Bans().node};
    for (auto _ : state) {
        std::string result;
        benchmark::DoNotOptimize(RPCConsole::ParseConsoleLine(&node, result, "uptime", /*execute=*/true));
    }
}

// Runs the same command straight on the node, so the difference to ConsoleRunCommand is the cost
// of reading the console line and turning the result into text.
void ConsoleRunCommandNodeBaseline(benchmark::State& state)
{
    interfaces::Node& node{*Bans().node};
    for (auto _ : state) benchmark::DoNotOptimize(node.runRpcCommand("uptime", UniValue{UniValue::VARR}, ""));
}

void BanTableRefreshSorted(benchmark::State& state)
{
    BanTableModel model{*Bans().node, nullptr};
    // The order is set once, ahead of the loop, so that the timed part is the refresh alone.
    model.sort(BanTableModel::BannedUntil, Qt::DescendingOrder);
    for (auto _ : state) model.refresh();
    state.SetItemsProcessed(state.iterations() * model.rowCount());
}

void BanTableRefreshSortedBaseline(benchmark::State& state)
{
    BanMap map;
    Bans().node->copyBanList(map);
    std::vector<BannedSubnetRow> rows;
    for (const auto& [subnet, entry] : map) rows.push_back({subnet, entry});
    for (auto _ : state) {
        // Sorting a fresh copy gives each iteration the same unsorted input; sorting in place
        // would leave later iterations with rows already in order. Fetching the bans from the node
        // is left out of this figure.
        std::vector<BannedSubnetRow> copy{rows};
        std::stable_sort(copy.begin(), copy.end(), BanTableRowOrder{BanTableModel::BannedUntil, Qt::DescendingOrder});
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}

constexpr int GRAPH_WIDTH{800};
constexpr int GRAPH_HEIGHT{400};

//! Widgets need an application object; none when another kind already exists.
bool HaveWidgetApplication() { return bench::EnsureWidgetApplication(); }

QQueue<float> Wave(float scale)
{
    QQueue<float> q;
    // The sine swings between -1 and 1, so values stay positive: 10 to 50 for a scale of 20, and 4
    // to 20 for a scale of 8.
    for (int i = 0; i < TrafficGraphWidget::DESIRED_SAMPLES; ++i) q.push_back(scale * (1.5f + std::sin(i * 0.05f)));
    return q;
}

void TrafficGraphPaint(benchmark::State& state)
{
    if (!HaveWidgetApplication()) {
        state.SkipWithError("needs a widget application");
        return;
    }
    TrafficGraphWidget graph;
    graph.resize(GRAPH_WIDTH, GRAPH_HEIGHT);
    graph.setSamples(Wave(20), Wave(8));
    QImage image(GRAPH_WIDTH, GRAPH_HEIGHT, QImage::Format_RGB32);
    // Rendering into an image needs no window on screen.
    for (auto _ : state) graph.render(&image);
}

void TrafficGraphPaintPathsBaseline(benchmark::State& state)
{
    if (!HaveWidgetApplication()) {
        state.SkipWithError("needs a widget application");
        return;
    }
    const QQueue<float> received{Wave(20)};
    const QQueue<float> sent{Wave(8)};
    QImage image(GRAPH_WIDTH, GRAPH_HEIGHT, QImage::Format_RGB32);
    const auto path_of = [](const QQueue<float>& samples) {
        QPainterPath path;
        path.moveTo(GRAPH_WIDTH - 10, GRAPH_HEIGHT - 10);
        for (int i = 0; i < samples.size(); ++i) {
            // Samples run from the right edge leftwards in integer steps: sample 400 lands at x =
            // 790 - 780 * 400 / 800 = 400, and a value of 20 at y = 390 - 200 = 190.
            path.lineTo(GRAPH_WIDTH - 10 - (GRAPH_WIDTH - 20) * i / 800, GRAPH_HEIGHT - 10 - static_cast<int>(samples[i] * 10));
        }
        // Ends on the bottom line, so that the fill covers the area between the curve and that
        // line.
        path.lineTo(10, GRAPH_HEIGHT - 10);
        return path;
    };
    for (auto _ : state) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // The queues go in by pointer, so the list does not copy them.
        for (const auto& [samples, color] : {std::pair{&received, QColor(0, 255, 0)}, std::pair{&sent, QColor(255, 0, 0)}}) {
            const QPainterPath path{path_of(*samples)};
            // The fill is half transparent, which lets the first curve show through the second;
            // the outline is drawn opaque.
            painter.fillPath(path, QColor(color.red(), color.green(), 0, 128));
            painter.setPen(color);
            painter.drawPath(path);
        }
    }
}

} // namespace

BENCHMARK(TrafficGraphPaint)->Unit(benchmark::kMicrosecond);
BENCHMARK(TrafficGraphPaintPathsBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(ConsoleRunCommand);
BENCHMARK(ConsoleRunCommandNodeBaseline);
BENCHMARK(BanTableRefreshSorted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BanTableRefreshSortedBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(ConsoleParseLine);
BENCHMARK(ConsoleParseLineJsonBaseline);
