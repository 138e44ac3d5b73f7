#ifndef QUENDAL_QT_QUENDALAPPLICATION_H
#define QUENDAL_QT_QUENDALAPPLICATION_H

#ifndef Q_MOC_RUN // the node headers use language features moc cannot read
#include <interfaces/node.h>
#endif

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <memory>
#include <mutex>
#include <optional>

class ClientModel;
class NetworkLook;
class OptionsModel;
class PaymentServer;
#include <qt/platformstyle.h>
class PlatformStyle;
class QuendalGUI;
class SplashScreen;
class WalletController;
class QTimer;

namespace interfaces {
class Init;
}

/** Runs the node's main initialisation and its shutdown on the thread
 *  "qt-init" while the GUI thread serves the event loop. Lives on the GUI
 *  thread; its signals arrive there queued. */
class InitExecutor : public QObject
{
    Q_OBJECT

public:
    explicit InitExecutor(interfaces::Node& node);
    ~InitExecutor() override;

    //! Waits until a running job is done with the node. The jobs run under
    //! this lock, so their work is ordered before the caller's next steps
    //! also where Qt's own hand-over cannot be seen (thread checkers).
    void synchronize() { std::lock_guard lock{m_job_mutex}; }

public Q_SLOTS:
    void initialize();
    void shutdown();

Q_SIGNALS:
    void initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info);
    void shutdownResult();
    void runawayException(const QString& message);

private:
    void handleRunawayException(const std::exception* e);

    interfaces::Node& m_node;
    std::mutex m_job_mutex;
    QObject m_worker_context;
    QThread m_worker_thread;
};

/** The program's application object: owns the node interface, the options
 *  model, the main window and the client model, and drives start-up and
 *  shutdown. GUI thread only. */
class QuendalApplication : public QApplication
{
    Q_OBJECT

public:
    QuendalApplication();
    ~QuendalApplication() override;

    void choosePlatformStyle();
    void showSplash(const NetworkLook* network_look);
    void buildNode(interfaces::Init& init);
    interfaces::Node& nodeInterface();
    bool makeOptionsModel(bool reset_settings);
    void makeMainWindow(const NetworkLook* network_look);
    void requestInitialize();
    quintptr mainWindowId() const;

    void setPaymentServer(PaymentServer* server) { m_payment_server = server; }
    PaymentServer* paymentServer() const { return m_payment_server; }
    QuendalGUI* mainWindow() const { return m_main_window; }
    OptionsModel* optionsModel() const { return m_options_model; }
    ClientModel* clientModel() const { return m_client_model; }
    SplashScreen* splash() const { return m_splash; }

    bool event(QEvent* e) override;

Q_SIGNALS:
    void requestedInitialize();
    void requestedShutdown();
    void windowShown(QuendalGUI* window);

public Q_SLOTS:
    void initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info);
    void requestShutdown();
    void handleRunawayException(const QString& message);
    void handleNonFatalException(const QString& message);

private:
    std::optional<InitExecutor> m_executor;
    OptionsModel* m_options_model{nullptr};
    ClientModel* m_client_model{nullptr};
    WalletController* m_wallet_controller{nullptr};
    QuendalGUI* m_main_window{nullptr};
    QTimer* m_shutdown_poll_timer{nullptr};
    PaymentServer* m_payment_server{nullptr};
    std::unique_ptr<PlatformStyle> platformStyle;
    std::unique_ptr<QWidget> m_shutdown_window;
    SplashScreen* m_splash{nullptr};
    std::unique_ptr<interfaces::Node> m_node;
    bool m_shutdown_requested{false};
    //! Since the first request, while open dialogs are closed.
    QElapsedTimer m_shutdown_wait;
    bool m_shutdown_retry_pending{false};
};

//! Routes Qt's own diagnostics into the node's log.
void DebugMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);

//! Whether no window can be seen: the offscreen or minimal platform.
bool HeadlessPlatform();

//! A box without parent before the main window exists; its text goes to
//! standard error instead where no window can be seen.
void ShowStartupBox(QMessageBox::Icon icon, const QString& text);

#endif // QUENDAL_QT_QUENDALAPPLICATION_H
