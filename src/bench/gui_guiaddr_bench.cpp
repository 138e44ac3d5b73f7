// The receive page's QR codes and the address book's change path, each
// beside the plain operation it builds on.

#include <qt/qrimagewidget.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QString>

#include <qrencode.h>

namespace {

//! Widgets need the GUI application object; the other GUI benchmarks make
//! a core one lazily, so this one is made first, at start-up.
bool EnsureGuiApplication()
{
    if (QCoreApplication::instance()) return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
    static int argc{1};
    static char arg0[]{"bench"};
    static char* argv[]{arg0, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(argc, argv);
    return true;
}
const bool g_gui_application{EnsureGuiApplication()};

//! A payment URI of the longest length that is still drawn.
QString LongestUri()
{
    QString uri{"quendal:qdrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080?amount=1.5&label=Invoice%2042&message="};
    while (uri.size() < MAX_QR_DATA_LENGTH) uri += QChar(u'a' + static_cast<char16_t>(uri.size() % 26));
    return uri;
}

void QrImageEncode(benchmark::State& state)
{
    if (!g_gui_application) {
        state.SkipWithError("no GUI application object");
        return;
    }
    const QString uri{LongestUri()};
    QRImageWidget widget;
    for (auto _ : state) benchmark::DoNotOptimize(widget.showQRCode(uri, "qdrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080"));
}

void QrImageEncodeBaseline(benchmark::State& state)
{
    const QByteArray uri{LongestUri().toUtf8()};
    for (auto _ : state) {
        QRcode* code{QRcode_encodeString(uri.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)};
        benchmark::DoNotOptimize(code);
        QRcode_free(code);
    }
}

} // namespace

BENCHMARK(QrImageEncode);
BENCHMARK(QrImageEncodeBaseline);
