#ifndef QUENDAL_QT_TRAFFICGRAPHWIDGET_H
#define QUENDAL_QT_TRAFFICGRAPHWIDGET_H

#include <QQueue>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>

class ClientModel;
class QPainterPath;

/** The node's received (green) and sent (red) rates over a chosen range,
 *  800 samples across the width, with a grid labelled in kB/s. GUI thread. */
class TrafficGraphWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr int DESIRED_SAMPLES{800};

    explicit TrafficGraphWidget(QWidget* parent = nullptr);
    //! The first sample after binding counts only later traffic.
    void bindClientModel(ClientModel* model);
    int sampleIntervalMs() const { return m_timer.interval(); }
    float largestSample() const { return m_largest; }
    //! Fills both queues, newest first; for tests and benchmarks.
    void setSamples(const QQueue<float>& received, const QQueue<float>& sent);

protected:
    void paintEvent(QPaintEvent*) override;

public Q_SLOTS:
    void setGraphRange(std::chrono::minutes new_range);
    void clear();
    void updateRates();

private:
    void paintPath(QPainterPath& path, const QQueue<float>& samples) const;
    void readTotals();
    void updateLargest();

    QTimer m_timer;
    float m_largest{0};
    std::chrono::minutes m_range{0};
    QQueue<float> m_received;
    QQueue<float> m_sent;
    uint64_t m_last_received{0};
    uint64_t m_last_sent{0};
    ClientModel* m_client_model{nullptr};
};

#endif // QUENDAL_QT_TRAFFICGRAPHWIDGET_H
