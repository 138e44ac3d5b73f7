// The node window's console line reader beside reading JSON text of the
// same length, and the traffic graph's painting beside painting its two
// paths alone.

#include <qt/rpcconsole.h>
#include <qt/trafficgraphwidget.h>
#include <univalue/univalue.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

const std::string NESTED_LINE{"getblock(getblockhash(getblockcount() 1)[0], 2)[tx][0][vout][1][scriptPubKey][address]"};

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
    json.resize(NESTED_LINE.size(), ' ');
    for (auto _ : state) {
        UniValue value;
        benchmark::DoNotOptimize(value.parse_json(json));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}

constexpr int GRAPH_WIDTH{800};
constexpr int GRAPH_HEIGHT{400};

//! Widgets need an application object; none when another kind already exists.
bool HaveWidgetApplication()
{
    static int argc{1};
    static char name[]{"bench"};
    static char* argv[]{name, nullptr};
    if (!QCoreApplication::instance()) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        new QApplication(argc, argv);
    }
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

QQueue<float> Wave(float scale)
{
    QQueue<float> q;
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
            path.lineTo(GRAPH_WIDTH - 10 - (GRAPH_WIDTH - 20) * i / 800, GRAPH_HEIGHT - 10 - static_cast<int>(samples[i] * 10));
        }
        path.lineTo(10, GRAPH_HEIGHT - 10);
        return path;
    };
    for (auto _ : state) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        for (const auto& [samples, color] : {std::pair{&received, QColor(0, 255, 0)}, std::pair{&sent, QColor(255, 0, 0)}}) {
            const QPainterPath path{path_of(*samples)};
            painter.fillPath(path, QColor(color.red(), color.green(), 0, 128));
            painter.setPen(color);
            painter.drawPath(path);
        }
    }
}

} // namespace

BENCHMARK(TrafficGraphPaint)->Unit(benchmark::kMicrosecond);
BENCHMARK(TrafficGraphPaintPathsBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(ConsoleParseLine);
BENCHMARK(ConsoleParseLineJsonBaseline);
