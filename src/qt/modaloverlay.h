#ifndef QUENDAL_QT_MODALOVERLAY_H
#define QUENDAL_QT_MODALOVERLAY_H

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QPropertyAnimation>
#include <QWidget>

class QLabel;
class QPushButton;

/** The translucent panel over the central widget while the node catches
 *  up: blocks left, progress, rate and an estimate of the time left.
 *  GUI thread only. */
class ModalOverlay : public QWidget
{
    Q_OBJECT

public:
    explicit ModalOverlay(bool enable_wallet, QWidget* parent);

    void noteTip(int count, const QDateTime& block_date, double verification_progress);
    void noteBestHeader(int count, const QDateTime& block_date, bool presync);
    bool layerShown() const { return m_shown; }

    //! The samples kept for the estimate, newest first.
    int sampleCount() const { return m_samples.size(); }

public Q_SLOTS:
    void toggleVisibility();
    void setLayerHidden(bool hide, bool user_requested = false);
    void closeClicked();

Q_SIGNALS:
    void triggered(bool hidden);

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;
    bool event(QEvent* ev) override;

private:
    void showHeaderSyncText();

    QLabel* m_info_text;
    QLabel* m_info_text_strong;
    QLabel* m_blocks_left;
    QLabel* m_newest_block_date;
    QLabel* m_percentage;
    QLabel* m_rate;
    QLabel* m_time_left;
    QPushButton* m_close_button;
    int m_best_header_height{0};
    QDateTime m_best_header_date;
    QList<QPair<qint64, double>> m_samples;
    bool m_shown{false};
    bool m_user_closed{false};
    QPropertyAnimation m_animation;
};

#endif // QUENDAL_QT_MODALOVERLAY_H
