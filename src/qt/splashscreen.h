#ifndef QUENDAL_QT_SPLASHSCREEN_H
#define QUENDAL_QT_SPLASHSCREEN_H

#include <QColor>
#include <QPixmap>
#include <QWidget>

#include <memory>
#include <mutex>
#include <vector>

class NetworkLook;

namespace interfaces {
class Handler;
class Node;
class Wallet;
} // namespace interfaces

/** The window shown while the node starts: a picture with the name,
 *  version and copyright, and the node's latest start-up message. Q or
 *  closing it asks the node to shut down. GUI thread; the node's callbacks
 *  only post queued calls. */
class SplashScreen : public QWidget
{
    Q_OBJECT

public:
    explicit SplashScreen(const NetworkLook* network_look);
    ~SplashScreen() override;

    void attachNode(interfaces::Node& node);
    const QString& message() const { return m_message; }

public Q_SLOTS:
    void showMessage(const QString& message, int alignment, const QColor& color);
    void handleLoadWallet();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* obj, QEvent* ev) override;

private:
    void subscribeToCoreSignals();
    void requestNodeShutdown();

    QPixmap m_pixmap;
    QString m_message;
    QColor m_message_color;
    int m_message_alignment{0};
    interfaces::Node* m_node{nullptr};
    bool m_shutdown_asked{false};
    std::unique_ptr<interfaces::Handler> m_handler_init_message;
    std::unique_ptr<interfaces::Handler> m_handler_show_progress;
    std::unique_ptr<interfaces::Handler> m_handler_init_wallet;
    std::unique_ptr<interfaces::Handler> m_handler_load_wallet;
    //! Filled from the threads that load wallets, under the liveness lock.
    std::vector<std::unique_ptr<interfaces::Handler>> m_progress_subscriptions;
    std::vector<std::unique_ptr<interfaces::Wallet>> m_seen_wallets;

    //! Shared with the node's callbacks: they post to the splash only while
    //! it is alive, and the destructor waits for a post in progress.
    struct Liveness {
        explicit Liveness(SplashScreen* s) : splash{s} {}
        std::mutex mutex;
        SplashScreen* splash;
    };
    std::shared_ptr<Liveness> m_liveness;
};

//! The message a progress report shows on the splash.
QString SplashProgressText(const QString& title, int percent, bool resume_possible);

#endif // QUENDAL_QT_SPLASHSCREEN_H
