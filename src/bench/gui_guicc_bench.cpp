// The coin control dialog's tree and summary and the CSV export, each beside
// the plain operation it builds on.

#include <qt/csvmodelwriter.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTextStream>

#include <memory>

namespace {

//! Widgets need an application object of the widget kind, offscreen here.
void EnsureWidgetApplication()
{
    static int argc{1};
    static char arg0[]{"bench"};
    static char* argv[]{arg0, nullptr};
    if (QCoreApplication::instance()) return; // the other GUI benchmarks make a widget application too
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app{new QApplication(argc, argv)};
    (void)app;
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

BENCHMARK(CsvModelWriterWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(CsvModelWriterWriteBaseline)->Unit(benchmark::kMillisecond);
