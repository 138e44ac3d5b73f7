/*
 * Polls the node's running byte totals on a timer, turns the differences into rates and paints
 * them as two filled curves over a grid. With a client model bound, a tick puts one rate at the
 * front of both queues, trims them, finds the new peak and requests a repaint. The peak is the
 * vertical scale for curves and grid alike, so it must be refreshed whenever the queues change.
 */
#include <qt/trafficgraphwidget.h>

#include <interfaces/node.h>
#include <qt/clientmodel.h>

#include <QColor>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {
constexpr int XMARGIN{10};
constexpr int YMARGIN{10};
} // namespace

TrafficGraphWidget::TrafficGraphWidget(QWidget* parent) : QWidget(parent), m_timer{this}
{
    connect(&m_timer, &QTimer::timeout, this, &TrafficGraphWidget::updateRates);
}

void TrafficGraphWidget::bindClientModel(ClientModel* model)
{
    m_client_model = model;
    readTotals();
}

void TrafficGraphWidget::readTotals()
{
    if (!m_client_model) return;
    m_last_received = static_cast<uint64_t>(m_client_model->node().totalBytesReceived());
    m_last_sent = static_cast<uint64_t>(m_client_model->node().totalBytesSent());
}

void TrafficGraphWidget::setGraphRange(std::chrono::minutes new_range)
{
    m_range = new_range;
    m_timer.stop();
    // 60000 ms per minute over the samples: 75 ms per minute of range.
    m_timer.setInterval(static_cast<int>(std::chrono::milliseconds{new_range}.count() / DESIRED_SAMPLES));
    // Samples taken at the old interval would sit at the wrong times on the new scale, so they are
    // dropped; this call also restarts the timer. A range of 5 minutes gives 300000 / 800 = 375 ms
    // per sample.
    clear();
}

void TrafficGraphWidget::clear()
{
    m_timer.stop();
    m_received.clear();
    m_sent.clear();
    m_largest = 0;
    readTotals();
    m_timer.start();
}

void TrafficGraphWidget::updateRates()
{
    if (!m_client_model) return;
    const auto received{static_cast<uint64_t>(m_client_model->node().totalBytesReceived())};
    const auto sent{static_cast<uint64_t>(m_client_model->node().totalBytesSent())};
    // Bytes per millisecond are kB/s; the nominal interval stands for the real one.
    const float interval{static_cast<float>(m_timer.interval())};
    // The node reports totals, so a rate comes from the difference since the last tick: 30000 more
    // bytes at 375 ms are stored as 80 kB/s.
    m_received.push_front(static_cast<float>(received - m_last_received) / interval);
    m_sent.push_front(static_cast<float>(sent - m_last_sent) / interval);
    m_last_received = received;
    m_last_sent = sent;
    while (m_received.size() > DESIRED_SAMPLES) m_received.pop_back();
    while (m_sent.size() > DESIRED_SAMPLES) m_sent.pop_back();
    updateLargest();
    update();
}

void TrafficGraphWidget::setSamples(const QQueue<float>& received, const QQueue<float>& sent)
{
    m_received = received;
    m_sent = sent;
    while (m_received.size() > DESIRED_SAMPLES) m_received.pop_back();
    while (m_sent.size() > DESIRED_SAMPLES) m_sent.pop_back();
    updateLargest();
    update();
}

// Scans both queues in full instead of comparing just the newest value, so the scale shrinks again
// once an old peak has dropped off the end.
void TrafficGraphWidget::updateLargest()
{
    float largest{0};
    for (float f : m_received) largest = std::max(largest, f);
    for (float f : m_sent) largest = std::max(largest, f);
    m_largest = largest;
}

// Outlines the area under one curve, from the baseline at the right edge, where the newest sample
// sits, leftwards and back down to the baseline so that it can be filled. In a widget 820 pixels
// wide, w is 800 and sample i lands at x = 810 - i. Divides by m_largest, so the caller must have
// ruled out zero.
void TrafficGraphWidget::paintPath(QPainterPath& path, const QQueue<float>& samples) const
{
    const int h{height() - YMARGIN * 2};
    const int w{width() - XMARGIN * 2};
    int x{XMARGIN + w};
    path.moveTo(x, YMARGIN + h);
    for (int i = 0; i < samples.size(); ++i) {
        x = XMARGIN + w - w * i / DESIRED_SAMPLES;
        const int y{YMARGIN + h - static_cast<int>(h * samples.at(i) / m_largest)};
        path.lineTo(x, y);
    }
    path.lineTo(x, YMARGIN + h);
}

void TrafficGraphWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    // With no traffic to scale by, the widget stays black; the logarithm and the divisions below
    // need a peak above zero.
    if (m_largest <= 0.0f) return;

    const QColor axis_col{Qt::gray};
    const int h{height() - YMARGIN * 2};
    painter.setPen(axis_col);
    painter.drawLine(XMARGIN, YMARGIN + h, width() - XMARGIN, YMARGIN + h);

    // The grid step is the largest power of ten not above the peak. A peak of 250 gives base 2 and
    // val 100, with lines at 100 and 200; as 2.5 is within 3, minor lines follow at 10, 20 and so
    // on up to 240.
    const int base{static_cast<int>(std::floor(std::log10(m_largest)))};
    const float val{std::pow(10.0f, static_cast<float>(base))};
    const QString units{tr("kB/s")};
    const auto y_of = [&](float v) { return static_cast<int>(YMARGIN + h - h * v / m_largest); };
    painter.drawText(XMARGIN, y_of(val) - 2, QString("%1 %2").arg(val).arg(units));
    // Multiples rather than running sums, so rounding adds no line at the top.
    for (int k = 1; k * val < m_largest; ++k) painter.drawLine(XMARGIN, y_of(k * val), width() - XMARGIN, y_of(k * val));

    // Few major lines: add the minor ones a decade below.
    if (m_largest / val <= 3.0f) {
        painter.setPen(axis_col.darker(200));
        const float val2{std::pow(10.0f, static_cast<float>(base - 1))};
        painter.drawText(XMARGIN, y_of(val2) - 2, QString("%1 %2").arg(val2).arg(units));
        for (int k = 1; k * val2 < m_largest; ++k) {
            // Each tenth minor line falls on a major one and would paint over it in the darker
            // colour.
            if (k % 10 == 0) continue;
            painter.drawLine(XMARGIN, y_of(k * val2), width() - XMARGIN, y_of(k * val2));
        }
    }

    painter.setRenderHint(QPainter::Antialiasing);
    if (!m_received.empty()) {
        QPainterPath path;
        paintPath(path, m_received);
        painter.fillPath(path, QColor(0, 255, 0, 128));
        painter.setPen(Qt::green);
        painter.drawPath(path);
    }
    if (!m_sent.empty()) {
        QPainterPath path;
        paintPath(path, m_sent);
        painter.fillPath(path, QColor(255, 0, 0, 128));
        painter.setPen(Qt::red);
        painter.drawPath(path);
    }
}
