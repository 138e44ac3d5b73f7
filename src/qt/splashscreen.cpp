/*
 * Paints the start-up picture once, in the constructor, and draws the node's latest message over
 * it at each repaint. Attaching a node subscribes callbacks that may run on other threads; they
 * take the lock of the shared Liveness and, if the splash still exists, post a queued showMessage
 * to the GUI thread. When wallets start loading, one more subscription follows, which adds a
 * progress subscription per wallet. A quit asked for before a node is attached is remembered and
 * passed on later.
 */
#include <qt/splashscreen.h>

#include <common/clientversion.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/guiutil.h>
#include <qt/networklook.h>
#include <qt/walletmodel.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QScreen>

namespace {
// Space between the icon and the texts beside it.
constexpr int ICON_CLEARANCE{12};

// Callers hold the liveness lock, so the splash cannot be deleted between the null check and the
// post. The queued call copies its arguments and returns at once. The slot is looked up by name,
// so its name and parameter types must match showMessage or the assert fires.
void PostSplashMessage(SplashScreen* splash, const QString& text)
{
    if (!splash) return;
    [[maybe_unused]] const bool ok{QMetaObject::invokeMethod(splash, "showMessage", Qt::QueuedConnection,
                                                             Q_ARG(QString, text), Q_ARG(int, Qt::AlignBottom | Qt::AlignHCenter),
                                                             Q_ARG(QColor, QColor(55, 55, 55)))};
    assert(ok);
}

} // namespace

// Untranslated, the title "Rescanning" with 42 and true gives three lines: "Rescanning", "(press q
// to shutdown and continue later)" and "42%".
QString SplashProgressText(const QString& title, int percent, bool resume_possible)
{
    return title + "\n" +
           (resume_possible ? SplashScreen::tr("(press q to shutdown and continue later)")
                            : SplashScreen::tr("press q to shutdown")) +
           "\n" + QString::number(percent) + "%";
}

SplashScreen::SplashScreen(const NetworkLook* network_look)
    : QWidget(), m_liveness{std::make_shared<Liveness>(this)}
{
    setObjectName("SplashScreen");
    const float ratio{static_cast<float>(qApp->devicePixelRatio())};
    const QString font_name{QApplication::font().toString()};
    float factor{1.0f};
    const QString title{CLIENT_PRODUCT_NAME};
    const QString version{QString("Version %1").arg(QString::fromStdString(FullVersionString()))};
    const QString copyright{QString::fromUtf8(
        HoldersNotice(strprintf("\xc2\xa9 %u-%u ", 2009, 2026)).c_str())};
    const QString suffix{network_look->titleSuffix()};

    // The pixmap is sized in device pixels but painted in logical ones: at a ratio of 2 it holds
    // 960 by 640 pixels, while the window stays 480 by 320.
    m_pixmap = QPixmap(static_cast<int>(480 * ratio), static_cast<int>(320 * ratio));
    m_pixmap.setDevicePixelRatio(ratio);
    QPainter painter(&m_pixmap);
    painter.setPen(QColor(100, 100, 100));
    const QSize device{m_pixmap.size()};
    QRadialGradient gradient(QPoint(0, 0), device.width() / ratio);
    gradient.setColorAt(0, Qt::white);
    gradient.setColorAt(1, QColor(247, 247, 247));
    painter.fillRect(QRect(QPoint(0, 0), device), gradient);

    painter.setFont(QFont(font_name, 33));
    int title_width{painter.fontMetrics().horizontalAdvance(title)};
    // A title 220 wide gets a factor of 0.8, so its font size becomes 26 (26.4 cut down) and the
    // smaller texts shrink with it. The width is then measured again because x depends on it.
    if (title_width > 176) factor = 176.0f / title_width;
    painter.setFont(QFont(font_name, static_cast<int>(33 * factor)));
    title_width = painter.fontMetrics().horizontalAdvance(title);
    // The title ends 50 short of the right edge. At a width of 176, x is 254 and the icon moves to
    // -188, which puts its right edge at 242; at 130, x is 300 and the icon stays at -150.
    const int x{static_cast<int>(device.width() / ratio - title_width - 50)};
    // The icon's right edge keeps clear of the texts' left edge: with a wide
    // title they would start on the icon.
    const int icon_x{std::min(-150, x - ICON_CLEARANCE - 430)};
    painter.drawPixmap(QRect(QPoint(icon_x, -122), QSize(430, 430)), network_look->appIcon().pixmap(QSize(1024, 1024)));
    painter.drawText(x, 50, title);
    painter.setFont(QFont(font_name, static_cast<int>(15 * factor)));
    int version_y{67};
    if (painter.fontMetrics().horizontalAdvance(version) > title_width + 40) {
        painter.setFont(QFont(font_name, static_cast<int>(10 * factor)));
        version_y = 62;
    }
    painter.drawText(x + 2, version_y, version);
    painter.setFont(QFont(font_name, static_cast<int>(10 * factor)));
    painter.drawText(QRect(x, 90, device.width() - x - 50, device.height() - 90), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                     copyright);
    if (!suffix.isEmpty()) {
        QFont bold{font_name, static_cast<int>(10 * factor)};
        bold.setWeight(QFont::Bold);
        painter.setFont(bold);
        const int suffix_width{painter.fontMetrics().horizontalAdvance(suffix)};
        painter.drawText(static_cast<int>(device.width() / ratio - suffix_width - 10), 15, suffix);
    }
    painter.end();

    setWindowTitle(title + " " + suffix);
    const QSize logical{static_cast<int>(device.width() / ratio), static_cast<int>(device.height() / ratio)};
    resize(logical);
    setFixedSize(logical);
    move(QGuiApplication::primaryScreen()->geometry().center() - rect().center());
    // The widget filters its own events, so eventFilter sees Q before the normal handlers do.
    installEventFilter(this);
    GUIUtil::AddCloseShortcut(this);
}

SplashScreen::~SplashScreen()
{
    {
        // A Quit event can delete the splash while "qt-init" still reports.
        std::lock_guard lock{m_liveness->mutex};
        // From here on callbacks find a null pointer and post nothing, even those already waiting
        // for the lock.
        m_liveness->splash = nullptr;
    }
    if (m_node) {
        m_handler_init_message->unsubscribe();
        m_handler_show_progress->unsubscribe();
    }
    // Unsubscribed before the members go, so no node thread posts to a dead splash.
    if (m_handler_init_wallet) m_handler_init_wallet->unsubscribe();
    if (m_handler_load_wallet) m_handler_load_wallet->unsubscribe();
    // Wallet threads append to these lists under the same lock. The subscriptions end before the
    // wallets they came from are released.
    std::lock_guard lock{m_liveness->mutex};
    for (auto& subscription : m_progress_subscriptions) subscription->unsubscribe();
    m_progress_subscriptions.clear();
    m_seen_wallets.clear();
}

void SplashScreen::attachNode(interfaces::Node& node)
{
    // May be called once per splash. m_node has to be set before subscribing, which uses it.
    Assert(!m_node);
    m_node = &node;
    subscribeToCoreSignals();
    if (m_shutdown_asked) m_node->startShutdown();
}

void SplashScreen::subscribeToCoreSignals()
{
    // The callbacks capture this shared pointer instead of the splash, so the mutex they lock
    // outlives the window.
    std::shared_ptr<Liveness> live{m_liveness};
    m_handler_init_message = m_node->handleInitProgress([live](const std::string& message) {
        std::lock_guard lock{live->mutex};
        PostSplashMessage(live->splash, QString::fromStdString(message));
    });
    m_handler_show_progress =
        m_node->handleProgressUpdate([live](const std::string& title, int progress, bool resume_possible) {
            std::lock_guard lock{live->mutex};
            PostSplashMessage(live->splash,
                              SplashProgressText(QString::fromStdString(title), progress, resume_possible));
        });
    m_handler_init_wallet = m_node->handleWalletsLoading([live] {
        std::lock_guard lock{live->mutex};
        // Called directly, with the lock held, so handleLoadWallet must not take this
        // non-recursive mutex itself.
        if (live->splash) live->splash->handleLoadWallet();
    });
}

void SplashScreen::handleLoadWallet()
{
    // Wallet load reports exist only with the wallet feature.
    if (!WalletModel::walletFeatureEnabled()) return;
    std::shared_ptr<Liveness> live{m_liveness};
    m_handler_load_wallet = m_node->walletLoader().handleWalletLoaded([live](std::unique_ptr<interfaces::Wallet> wallet) {
        auto progress{wallet->handleProgressChanged([live](const std::string& title, int percent) {
            std::lock_guard lock{live->mutex};
            PostSplashMessage(live->splash, SplashProgressText(QString::fromStdString(title), percent, false));
        })};
        // Wallets load on several threads; a splash already gone keeps nothing.
        std::lock_guard lock{live->mutex};
        if (!live->splash) return;
        live->splash->m_progress_subscriptions.push_back(std::move(progress));
        live->splash->m_seen_wallets.push_back(std::move(wallet));
    });
}

void SplashScreen::showMessage(const QString& message, int alignment, const QColor& color)
{
    m_message = message;
    m_message_alignment = alignment;
    m_message_color = color;
    update();
}

void SplashScreen::requestNodeShutdown()
{
    m_shutdown_asked = true;
    if (m_node) m_node->startShutdown();
}

bool SplashScreen::eventFilter(QObject* obj, QEvent* ev)
{
    if (ev->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(ev)->key() == Qt::Key_Q) requestNodeShutdown();
    // The base call returns false, so the key press still reaches the widget.
    return QObject::eventFilter(obj, ev);
}

void SplashScreen::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_pixmap);
    const QRect r{rect().adjusted(5, 5, -5, -5)};
    painter.setPen(m_message_color);
    painter.drawText(r, m_message_alignment, m_message);
}

void SplashScreen::closeEvent(QCloseEvent* event)
{
    requestNodeShutdown();
    // Ignoring the event keeps the window open, so messages can still be shown while the node
    // shuts down.
    event->ignore();
}
