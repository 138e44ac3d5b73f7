// The traffic graph painted into an image: grid rows, labels and curves.
#include <qt/test/util.h>

#include <qt/trafficgraphwidget.h>

#include <QImage>
#include <QTest>

namespace {
constexpr int WIDTH{800};
constexpr int HEIGHT{400};
// The plot keeps a margin of 10 rows above and below, so row 390 stands for zero and row 10 for
// the largest sample.
constexpr int H{HEIGHT - 20};
const QRgb BLACK{qRgb(0, 0, 0)};
const QRgb MAJOR{QColor(Qt::gray).rgb()};
const QRgb MINOR{QColor(Qt::gray).darker(200).rgb()};

QQueue<float> Samples(std::initializer_list<float> values)
{
    QQueue<float> q;
    for (float v : values) q.push_back(v);
    return q;
}

int RowOf(float value, float largest) { return static_cast<int>(10 + H - H * value / largest); }

// QWidget::render needs no shown window. The image has the widget's size, so its pixel coordinates
// are widget coordinates.
QImage Paint(const QQueue<float>& received, const QQueue<float>& sent)
{
    TrafficGraphWidget graph;
    graph.resize(WIDTH, HEIGHT);
    graph.setSamples(received, sent);
    QImage image(WIDTH, HEIGHT, QImage::Format_RGB32);
    graph.render(&image);
    return image;
}

//! A column left of the curves and right of the labels.
constexpr int GRID_X{400};
} // namespace

class TrafficGraphTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void withoutTrafficAllIsBlack()
    {
        for (const QImage& image : {Paint({}, {}), Paint(Samples({0, 0, 0}), Samples({0}))}) {
            for (int y = 0; y < HEIGHT; y += 7) {
                for (int x = 0; x < WIDTH; x += 13) QCOMPARE(image.pixel(x, y), BLACK);
            }
        }
    }

    void gridBelowOneDecade()
    {
        // Largest 0.5: major lines every 0.1 up to 0.4; 5 of them is too many for minor lines.
        const QImage image{Paint(Samples({0.5f}), {})};
        QCOMPARE(image.pixel(GRID_X, 10 + H), MAJOR);
        for (float v : {0.1f, 0.2f, 0.3f, 0.4f}) QCOMPARE(image.pixel(GRID_X, RowOf(v, 0.5f)), MAJOR);
        QCOMPARE(image.pixel(GRID_X, RowOf(0.5f, 0.5f)), BLACK);
        // 0.15 lies halfway between two major lines, and 0.01 is where a first minor line would be
        // at a tenth of the major step.
        QCOMPARE(image.pixel(GRID_X, RowOf(0.15f, 0.5f)), BLACK);
        QCOMPARE(image.pixel(GRID_X, RowOf(0.01f, 0.5f)), BLACK);
    }

    void minorLinesForFewMajorOnes()
    {
        // Largest 25: majors at 10 and 20, minors every 1 kB/s except there.
        const QImage image{Paint({}, Samples({25.0f}))};
        for (float v : {10.0f, 20.0f}) QCOMPARE(image.pixel(GRID_X, RowOf(v, 25)), MAJOR);
        for (float v : {1.0f, 5.0f, 9.0f, 11.0f, 19.0f, 24.0f}) QCOMPARE(image.pixel(GRID_X, RowOf(v, 25)), MINOR);
        QCOMPARE(image.pixel(GRID_X, RowOf(25.0f, 25)), BLACK);
        // Minor lines are 380 / 25 = 15.2 rows apart, so 10.5 falls on row 230, clear of the lines
        // on 238 and 222.
        QCOMPARE(image.pixel(GRID_X, RowOf(10.5f, 25)), BLACK);
    }

    void curvesCoverOnlyTheirSamples()
    {
        // 400 samples reach the middle; sent (red) lies on received (green).
        QQueue<float> received, sent;
        for (int i = 0; i < 400; ++i) {
            received.push_back(1.0f);
            sent.push_back(0.5f);
        }
        const QImage image{Paint(received, sent)};
        const QColor low{image.pixel(600, RowOf(0.25f, 1))};
        const QColor high{image.pixel(600, RowOf(0.75f, 1))};
        // At 0.25 both areas overlap and green must still show through the red; at 0.75 only
        // received reaches. Bounds instead of exact colours leave room for the blending.
        QVERIFY(low.red() > 100 && low.green() > 50);
        QVERIFY(high.green() > 100 && high.red() < 50);
        QCOMPARE(image.pixel(200, RowOf(0.75f, 1)), BLACK);
        QCOMPARE(image.pixel(200, RowOf(0.25f, 1)), BLACK);
    }

    void rangeSetsTheSampleInterval()
    {
        TrafficGraphWidget graph;
        // The interval is the range divided by 800 samples: 5 minutes are 300000 ms, and 300000 /
        // 800 = 375.
        for (auto [minutes, interval] : {std::pair{5, 375}, std::pair{30, 2250}, std::pair{1440, 108000}}) {
            graph.setGraphRange(std::chrono::minutes{minutes});
            QCOMPARE(graph.sampleIntervalMs(), interval);
        }
        QQueue<float> many;
        // Rising values tell which end survives the cut: a largest of 799 means that the first 800
        // entries count and those from 800 to 899 do not.
        for (int i = 0; i < 900; ++i) many.push_back(static_cast<float>(i));
        graph.setSamples(many, {});
        QCOMPARE(graph.largestSample(), 799.0f);
        graph.clear();
        QCOMPARE(graph.largestSample(), 0.0f);
        // Without a client model a tick samples nothing.
        graph.updateRates();
        QCOMPARE(graph.largestSample(), 0.0f);
    }
};

QUENDAL_QT_TEST(TrafficGraphTests);
#include "trafficgraph_tests.moc"
