/*
 * Builds and drives a panel that slides up over its parent widget and reports how far the block
 * chain has synced. noteTip turns tip updates into progress samples, a rate and a time left, while
 * noteBestHeader records the best header, whose height and date decide whether a plain count of
 * blocks left can be shown. Showing and hiding go through setLayerHidden, which animates the
 * position and keeps m_shown; m_user_closed then stops automatic reopening. An event filter on the
 * parent keeps the panel's size and stacking in step with it.
 */
#include <qt/modaloverlay.h>

#include <chainparams.h>
#include <common/clientversion.h>
#include <qt/guiutil.h>

#include <QEasingCurve>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace {
// Bounds the sample list; noteTip drops the oldest entries beyond it.
constexpr int MAX_SAMPLES{5000};
// A sample older than this, 500 seconds, ends noteTip's search for the point to measure progress
// from.
constexpr qint64 SAMPLE_WINDOW_MS{500 * 1000};

// Seconds planned between two blocks. Dividing a header's age by it estimates the headers still
// missing: at a spacing of 600, a header one day old leaves 86400 / 600 = 144.
int64_t TargetSpacing() { return CurrentChainParams().GetConsensus().nPowTargetSpacing; }

// Starts from the label's own font, so that only the weight changes.
QLabel* BoldLabel(const QString& name, const QString& text, QWidget* parent)
{
    auto* label{new QLabel(text, parent)};
    label->setObjectName(name);
    QFont font{label->font()};
    font.setBold(true);
    label->setFont(font);
    return label;
}

QLabel* ValueLabel(const QString& name, const QString& text, QWidget* parent)
{
    auto* label{new QLabel(text, parent)};
    label->setObjectName(name);
    return label;
}
} // namespace

// Lays out the panel and hooks it to the parent. m_animation works on this widget's pos property,
// so showing and hiding are moves rather than changes of visibility.
ModalOverlay::ModalOverlay(bool enable_wallet, QWidget* parent) : QWidget(parent), m_animation{this, "pos"}
{
    setObjectName("ModalOverlay");
    auto* vertical{new QVBoxLayout(this)};
    vertical->setObjectName("verticalLayout");
    vertical->setContentsMargins(0, 0, 0, 0);
    auto* bg{new QWidget(this)};
    bg->setObjectName("bgWidget");
    // The style sheets select by object name: bgWidget and contentWidget must keep their names for
    // the colours to apply.
    bg->setStyleSheet("#bgWidget { background: rgba(0,0,0,220); }");
    vertical->addWidget(bg);
    auto* main_layout{new QVBoxLayout(bg)};
    main_layout->setObjectName("verticalLayoutMain");
    main_layout->setContentsMargins(60, 60, 60, 60);
    auto* content{new QWidget(bg)};
    content->setObjectName("contentWidget");
    content->setStyleSheet("#contentWidget { background: rgba(255,255,255,240); border-radius: 6px; }\n\n"
                           "QLabel { color: rgb(40,40,40);  }");
    main_layout->addWidget(content, 1);
    auto* sub{new QVBoxLayout(content)};
    sub->setObjectName("verticalLayoutSub");
    sub->setSpacing(0);
    sub->setContentsMargins(10, 10, 10, 10);

    auto* icon_text{new QHBoxLayout};
    icon_text->setObjectName("horizontalLayoutIconText");
    icon_text->setContentsMargins(-1, 20, -1, -1);
    auto* icon_layout{new QVBoxLayout};
    icon_layout->setObjectName("verticalLayoutIcon");
    auto* warning_icon{new QPushButton(content)};
    warning_icon->setObjectName("warningIcon");
    warning_icon->setEnabled(false);
    warning_icon->setFlat(true);
    QIcon icon;
    icon.addFile(":/icons/warning", QSize(), QIcon::Normal);
    // The button serves as a picture and stays disabled; without an icon for that state Qt would
    // draw a greyed one.
    icon.addFile(":/icons/warning", QSize(), QIcon::Disabled);
    warning_icon->setIcon(icon);
    warning_icon->setIconSize(QSize(48, 48));
    icon_layout->addWidget(warning_icon);
    icon_layout->addStretch();
    icon_text->addLayout(icon_layout);
    auto* info_layout{new QVBoxLayout};
    info_layout->setObjectName("verticalLayoutInfoText");
    m_info_text = ValueLabel("infoText",
                             tr("Recent transactions may not yet be visible, and therefore your wallet's balance might "
                                "be incorrect. This information will be correct once your wallet has finished "
                                "synchronizing with the quendal network, as detailed below."),
                             content);
    m_info_text->setTextFormat(Qt::RichText);
    m_info_text->setWordWrap(true);
    m_info_text_strong = BoldLabel("infoTextStrong",
                                   tr("Attempting to spend quendals that are affected by not-yet-displayed "
                                      "transactions will not be accepted by the network."),
                                   content);
    m_info_text_strong->setTextFormat(Qt::RichText);
    m_info_text_strong->setWordWrap(true);
    info_layout->addWidget(m_info_text);
    info_layout->addWidget(m_info_text_strong);
    info_layout->addStretch();
    icon_text->addLayout(info_layout, 1);
    sub->addLayout(icon_text, 1);
    sub->addStretch();

    auto* form{new QFormLayout};
    form->setObjectName("formLayout");
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    form->setHorizontalSpacing(6);
    form->setVerticalSpacing(6);
    form->setContentsMargins(-1, 10, -1, -1);
    m_blocks_left = ValueLabel("numberOfBlocksLeft", tr("Unknown…"), content);
    m_newest_block_date = ValueLabel("newestBlockDate", tr("Unknown…"), content);
    m_newest_block_date->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    m_percentage = ValueLabel("percentageProgress", "~", content);
    m_rate = ValueLabel("progressIncreasePerH", tr("calculating…"), content);
    m_time_left = ValueLabel("expectedTimeLeft", tr("calculating…"), content);
    form->addRow(BoldLabel("labelNumberOfBlocksLeft", tr("Number of blocks left"), content), m_blocks_left);
    form->addRow(BoldLabel("labelLastBlockTime", tr("Last block time"), content), m_newest_block_date);
    auto* sync_layout{new QHBoxLayout};
    sync_layout->setObjectName("horizontalLayoutSync");
    sync_layout->addWidget(m_percentage);
    form->addRow(BoldLabel("labelSyncDone", tr("Progress"), content), sync_layout);
    form->addRow(BoldLabel("labelProgressIncrease", tr("Progress increase per hour"), content), m_rate);
    form->addRow(BoldLabel("labelEstimatedTimeLeft", tr("Estimated time left until synced"), content), m_time_left);
    sub->addLayout(form);

    auto* buttons{new QHBoxLayout};
    buttons->setObjectName("horizontalLayoutButtons");
    buttons->setContentsMargins(10, 10, -1, -1);
    buttons->addStretch();
    m_close_button = new QPushButton(tr("Hide"), content);
    m_close_button->setObjectName("closeButton");
    m_close_button->setFocusPolicy(Qt::StrongFocus);
    m_close_button->setDefault(true);
    // Esc clicks the button, so it counts as the user closing the panel.
    m_close_button->setShortcut(QKeySequence("Esc"));
    buttons->addWidget(m_close_button);
    sub->addLayout(buttons);
    resize(640, 385);

    connect(m_close_button, &QPushButton::clicked, this, &ModalOverlay::closeClicked);
    if (parent) {
        // The panel adds itself to no layout of the parent, so eventFilter has to pass on the
        // parent's size changes.
        parent->installEventFilter(this);
        raise();
    }
    m_close_button->installEventFilter(this);
    m_samples.clear();
    // Stays invisible until setLayerHidden first shows it.
    setVisible(false);
    if (!enable_wallet) {
        // Without a wallet the balance text does not apply, and the strong label carries a plain
        // sync message instead.
        m_info_text->setVisible(false);
        m_info_text_strong->setText(tr("%1 is currently syncing.  It will download headers and blocks from peers "
                                       "and validate them until reaching the tip of the block chain.")
                                        .arg(CLIENT_PRODUCT_NAME));
    }
    m_animation.setDuration(300);
    m_animation.setEasingCurve(QEasingCurve::OutQuad);
}

// Watches two objects, the parent and the close button, and consumes no event itself: both go on
// to the base class.
bool ModalOverlay::eventFilter(QObject* obj, QEvent* ev)
{
    if (obj == parent()) {
        if (ev->type() == QEvent::Resize) {
            const QSize size{static_cast<QResizeEvent*>(ev)->size()};
            resize(size);
            // A hidden panel waits just below the parent's bottom edge. When the height changes it
            // must be moved along, or a taller parent would uncover its top.
            if (!m_shown) setGeometry(0, height(), width(), height());
            // An end value below the top means the last animation was hiding the panel, so its
            // target follows the new height too.
            if (m_animation.endValue().toPoint().y() > 0) m_animation.setEndValue(QPoint(0, height()));
        } else if (ev->type() == QEvent::ChildAdded) {
            // A child added later would otherwise be stacked above the panel.
            raise();
        }
    }
    // While the panel is shown, keyboard focus returns to its button instead of moving to the
    // widgets beneath.
    if (obj == m_close_button && ev->type() == QEvent::FocusOut && m_shown) m_close_button->setFocus();
    return QWidget::eventFilter(obj, ev);
}

bool ModalOverlay::event(QEvent* ev)
{
    // Qt sends this while parent() still returns the old parent, the last chance to take the
    // filter off it; ParentChange comes once the new one is set.
    if (ev->type() == QEvent::ParentAboutToChange) {
        if (parent()) parent()->removeEventFilter(this);
    } else if (ev->type() == QEvent::ParentChange) {
        if (parent()) {
            parent()->installEventFilter(this);
            raise();
        }
    }
    return QWidget::event(ev);
}

void ModalOverlay::noteTip(int count, const QDateTime& block_date, double verification_progress)
{
    const QDateTime now{QDateTime::currentDateTime()};
    const qint64 now_ms{now.toMSecsSinceEpoch()};
    // Newest first: the front is the current sample and the back the oldest.
    m_samples.push_front({now_ms, verification_progress});
    if (m_samples.size() >= 2) {
        // Falls back to the oldest sample, and otherwise takes the newest one outside the window.
        // With samples 0, 400, 600 and 900 seconds old, the one of 600 is used.
        QPair<qint64, double> reference{m_samples.back()};
        for (int i = 1; i < m_samples.size(); ++i) {
            if (m_samples[i].first < now_ms - SAMPLE_WINDOW_MS) {
                reference = m_samples[i];
                break;
            }
        }
        const double progress_delta{m_samples.front().second - reference.second};
        const qint64 time_delta{m_samples.front().first - reference.first};
        // Progress is a fraction and time is in milliseconds. A gain of 0.01 in 500000 ms gives
        // 0.072 per hour, shown as 7.20%.
        const double per_hour{progress_delta > 0 ? progress_delta / time_delta * 1000 * 3600 : 0};
        // Assumes the same pace to the end: at progress 0.9 with that gain, 0.1 / 0.01 * 500000 is
        // 5000000 ms. With no gain, -1 stands for unknown.
        const qint64 remaining_ms{progress_delta > 0
                                      ? static_cast<qint64>((1 - verification_progress) / progress_delta * time_delta)
                                      : -1};
        m_rate->setText(QString::number(per_hour * 100, 'f', 2) + "%");
        m_time_left->setText(remaining_ms >= 0 ? GUIUtil::FormatRoughDuration(remaining_ms / 1000) : QObject::tr("unknown"));
        while (m_samples.size() > MAX_SAMPLES) m_samples.removeLast();
    }
    m_newest_block_date->setText(block_date.toString(Qt::TextDate));
    m_percentage->setText(QString::number(verification_progress * 100, 'f', 2) + "%");
    // Until noteBestHeader has stored a header there is nothing to count against, and the
    // blocks-left text stays as it is.
    if (!m_best_header_date.isValid()) return;
    const int64_t estimate{m_best_header_date.secsTo(QDateTime::currentDateTime()) / TargetSpacing()};
    // A count is shown only when the best header is fewer than 24 block spacings old and not below
    // the tip, which also keeps the difference from going negative.
    if (estimate < 24 && m_best_header_height >= count) {
        m_blocks_left->setText(QString::number(m_best_header_height - count));
    } else {
        showHeaderSyncText();
        // Replaces the estimate set above, since the end of the chain is not known yet.
        m_time_left->setText(tr("Unknown…"));
    }
}

// Presync reports only change the text; they leave the stored best header alone, so noteTip does
// not count against them.
void ModalOverlay::noteBestHeader(int count, const QDateTime& block_date, bool presync)
{
    if (presync) {
        const int64_t estimate{block_date.secsTo(QDateTime::currentDateTime()) / TargetSpacing()};
        // The share is of the expected total: 300 headers with an estimated 100 to come show
        // 75.0%.
        m_blocks_left->setText(tr("Unknown. Pre-syncing Headers (%1, %2%)…")
                                   .arg(count)
                                   .arg(QString::number(100.0 * count / (count + estimate), 'f', 1)));
        return;
    }
    // Only a higher header replaces the stored one, so late or repeated reports change nothing.
    if (count > m_best_header_height) {
        m_best_header_height = count;
        m_best_header_date = block_date;
        showHeaderSyncText();
    }
}

// Needs a stored header date, which both callers make sure of.
void ModalOverlay::showHeaderSyncText()
{
    const int64_t estimate{m_best_header_date.secsTo(QDateTime::currentDateTime()) / TargetSpacing()};
    m_blocks_left->setText(
        tr("Unknown. Syncing Headers (%1, %2%)…")
            .arg(m_best_header_height)
            .arg(QString::number(100.0 * m_best_header_height / (m_best_header_height + estimate), 'f', 1)));
}

void ModalOverlay::toggleVisibility()
{
    setLayerHidden(m_shown, true);
    // setLayerHidden has updated m_shown by now, so this records a hide and not a show.
    if (!m_shown) m_user_closed = true;
}

// Does nothing when the panel is already in the wanted state. Once the user has closed it, only a
// call with user_requested brings it back.
void ModalOverlay::setLayerHidden(bool hide, bool user_requested)
{
    if ((m_shown && !hide) || (!m_shown && hide)) return;
    if (!hide && m_user_closed && !user_requested) return;
    // Sent before m_shown changes, so a slot called directly still reads the old state from
    // layerShown().
    Q_EMIT triggered(hide);
    if (!hide && !isVisible()) setVisible(true);
    // Position 0 covers the parent and height() lies just below it; showing runs from the second
    // to the first.
    m_animation.setStartValue(QPoint(0, hide ? 0 : height()));
    m_animation.setEndValue(QPoint(0, hide ? height() : 0));
    // The animation is a member, so it must not delete itself when it stops.
    m_animation.start(QAbstractAnimation::KeepWhenStopped);
    m_shown = !hide;
    if (m_shown) m_close_button->setFocus();
}

void ModalOverlay::closeClicked()
{
    setLayerHidden(true);
    // Set after the panel is hidden and cleared nowhere, so later automatic requests to show it
    // are refused.
    m_user_closed = true;
}
