// The graphical program's start-up: the command line, translations, the
// first-run data directory, the configuration, the payment-URI hand-off,
// the splash, the node interface and the main window, then the event loop
// while the node initialises on "qt-init".

#include <qt/quendal.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/clientversion.h>
#include <common/init.h>
#include <common/system.h>
#include <init.h>
#include <interfaces/handler.h>
#include <interfaces/init.h>
#include <interfaces/node.h>
#include <logging/logging.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <noui.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/intro.h>
#include <qt/networklook.h>
#include <qt/optionsmodel.h>
#include <qt/paymentserver.h>
#include <qt/platformstyle.h>
#include <qt/quendalapplication.h>
#include <qt/quendalgui.h>
#include <qt/quendalunits.h>
#include <qt/splashscreen.h>
#include <qt/translation.h>
#include <qt/utilitydialog.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/exception.h>
#include <util/threadnames.h>
#include <util/translation.h>

#include <QDebug>
#include <QDialog>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <QTranslator>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <functional>

Q_DECLARE_METATYPE(interfaces::BlockAndHeaderTipInfo)
Q_DECLARE_METATYPE(std::function<void()>)
Q_DECLARE_METATYPE(CAmount)

namespace {

constexpr int SHUTDOWN_POLL_INTERVAL_MS{200};
constexpr int DIALOG_CLOSE_RETRY_MS{20};
// Bounds the wait in requestShutdown: with a retry every 20 ms this allows up to about 250 rounds
// before the shutdown goes on over a dialog that did not close.
constexpr qint64 MAX_DIALOG_CLOSE_WAIT_MS{5000};
constexpr int PAYMENT_SERVER_READY_DELAY_MS{100};

//! Closes the open menus and dialogs (as Escape would); true when there were any.
bool CloseDialogsAndMenus()
{
    bool any{false};
    if (QWidget* popup{QApplication::activePopupWidget()}) {
        popup->close();
        any = true;
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog{qobject_cast<QDialog*>(w)};
        if (!dialog || !dialog->isVisible()) continue;
        // A dialog is rejected rather than deleted, so its exec() returns to the code that opened
        // it and that code can finish its work.
        dialog->reject();
        any = true;
    }
    return any;
}

// The fixed argument vector Qt gets; the real arguments are ours.
int g_qt_argc{1};
char g_qt_arg0[]{"quendal-qt"};
// Qt keeps using argc and argv for as long as the application object lives, hence the static
// storage; the null at the end matches the layout main() gets.
char* g_qt_argv[]{g_qt_arg0, nullptr};

} // namespace

// Runs from the application's constructor, before requestInitialize connects across threads: a
// queued signal whose argument type is not registered is dropped with a warning. The strings give
// the spelling by which Qt looks a type up, which matters for aliases such as CAmount and size_t.
void registerGuiMetaTypes()
{
    qRegisterMetaType<CAmount>("CAmount");
    qRegisterMetaType<size_t>("size_t");
    qRegisterMetaType<std::function<void()>>("std::function<void()>");
    qRegisterMetaType<QMessageBox::Icon>("QMessageBox::Icon");
    qRegisterMetaType<interfaces::BlockAndHeaderTipInfo>("interfaces::BlockAndHeaderTipInfo");
    qRegisterMetaType<QuendalUnit>("QuendalUnit");
    qRegisterMetaType<SyncType>("SyncType");
    qRegisterMetaType<SynchronizationState>("SynchronizationState");
}

bool HeadlessPlatform()
{
    const QString platform{QGuiApplication::platformName()};
    return platform == "offscreen" || platform == "minimal";
}

void ShowStartupBox(QMessageBox::Icon icon, const QString& text)
{
    if (HeadlessPlatform()) {
        std::fprintf(stderr, "%s\n", qPrintable(text));
        return;
    }
    QMessageBox box(icon, CLIENT_PRODUCT_NAME, text, QMessageBox::Ok);
    box.exec();
}

// Qt calls this on whichever thread printed, including the worker thread. Debug output is dropped
// unless the QT category is enabled at debug level; the other types, from qInfo upwards, are
// logged without that check and under ALL.
void DebugMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (type == QtDebugMsg) {
        if (LogCategoryEnabled(QDLog::QT, util::log::Level::Debug)) {
            LogPrintLevel_(QDLog::QT, util::log::Level::Debug, false, "GUI: %s\n", msg.toStdString());
        }
    } else {
        LogPrintLevel_(QDLog::ALL, util::log::Level::Info, true, "GUI: %s\n", msg.toStdString());
    }
}

InitExecutor::InitExecutor(interfaces::Node& node) : QObject(), m_node{node}
{
    // The context has no parent, which moveToThread requires. From here on a call invoked on it
    // runs in the worker's event loop, while the executor itself stays on the GUI thread.
    m_worker_context.moveToThread(&m_worker_thread);
    m_worker_thread.start(QThread::InheritPriority);
}

InitExecutor::~InitExecutor()
{
    qDebug() << __func__ << ": Stopping thread";
    // quit() takes effect once the job in progress has returned to the thread's event loop, so
    // wait() may last as long as that job. The node must still be alive here.
    m_worker_thread.quit();
    m_worker_thread.wait();
    synchronize();
    qDebug() << __func__ << ": Stopped thread";
}

// Called from the catch blocks on the worker thread, with null for something not derived from
// std::exception. The signal carries the node's warning text, not e's own message, and reaches the
// application's handler queued.
void InitExecutor::handleRunawayException(const std::exception* e)
{
    PrintExceptionContinue(e, "Runaway exception");
    Q_EMIT runawayException(QString::fromStdString(m_node.getWarnings().localized_text));
}

void InitExecutor::initialize()
{
    // The context lives on another thread, so the call is posted and this slot returns at once.
    // The job holds the mutex from start to end, the emission included, which lets synchronize()
    // wait for it.
    QMetaObject::invokeMethod(&m_worker_context, [this] {
        std::lock_guard lock{m_job_mutex};
        try {
            util::NameThread("qt-init");
            qDebug() << "Running initialization in thread";
            interfaces::BlockAndHeaderTipInfo tip_info{};
            const bool rv{m_node.runMainInit(&tip_info)};
            Q_EMIT initializeResult(rv, tip_info);
        } catch (const std::exception& e) {
            handleRunawayException(&e);
        } catch (...) {
            handleRunawayException(nullptr);
        }
    });
}

// Shares the worker's one event loop with initialize(), so the jobs run one after the other: a
// shutdown asked for while runMainInit is working starts when that has returned.
void InitExecutor::shutdown()
{
    QMetaObject::invokeMethod(&m_worker_context, [this] {
        std::lock_guard lock{m_job_mutex};
        try {
            qDebug() << "Running Shutdown in thread";
            m_node.runShutdown();
            qDebug() << "Shutdown finished";
            Q_EMIT shutdownResult();
        } catch (const std::exception& e) {
            handleRunawayException(&e);
        } catch (...) {
            handleRunawayException(nullptr);
        }
    });
}

QuendalApplication::QuendalApplication() : QApplication(g_qt_argc, g_qt_argv)
{
    // Hiding the windows, to the tray or at shutdown, must not end the event loop; it ends when
    // shutdownResult calls exit().
    setQuitOnLastWindowClosed(false);
    registerGuiMetaTypes();
}

QuendalApplication::~QuendalApplication()
{
    // The order matters. The executor goes first, joining the worker while the node exists; the
    // window goes before the platform style and node it refers to, and the splash before the node
    // attached to it.
    m_executor.reset();
    delete m_main_window;
    m_main_window = nullptr;
    platformStyle.reset();
    delete m_splash;
    m_node.reset();
    m_shutdown_window.reset();
}

void QuendalApplication::choosePlatformStyle()
{
    const QString name{QString::fromStdString(g_option_store.StringOptionOr("-uiplatform", "windows"))};
    platformStyle.reset(PlatformStyle::forPlatform(name));
    if (!platformStyle) platformStyle.reset(PlatformStyle::forPlatform("other"));
    Assert(platformStyle);
}

void QuendalApplication::showSplash(const NetworkLook* network_look)
{
    Assert(!m_splash);
    m_splash = new SplashScreen(network_look);
    m_splash->show();
}

void QuendalApplication::buildNode(interfaces::Init& init)
{
    Assert(!m_node);
    m_node = init.makeNodeInterface();
    if (m_splash) m_splash->attachNode(*m_node);
}

interfaces::Node& QuendalApplication::nodeInterface() { return *Assert(m_node); }

bool QuendalApplication::makeOptionsModel(bool reset_settings)
{
    m_options_model = new OptionsModel(nodeInterface(), this);
    if (reset_settings) {
        if (const util::Result<void> reset{m_options_model->resetToDefaults()}; !reset) {
            const bilingual_str error{util::ResultErrorText(reset)};
            LogWarning("Options not reset: %s\n", error.source_text);
            ShowStartupBox(QMessageBox::Warning, OptionsModel::resetFailedText() + "\n" +
                                                     QString::fromStdString(error.localized_text));
        }
    }
    bilingual_str error;
    if (m_options_model->loadSettings(error)) return true;
    fs::path settings_path;
    if (g_option_store.SettingsFilePath(&settings_path)) {
        std::string quoted{fs::PathToUtf8(settings_path)};
        std::string escaped;
        for (const char c : quoted) {
            // Puts & before a quote or another &, then wraps the whole in quotes: a&b becomes
            // "a&&b".
            if (c == '"' || c == '&') escaped += '&';
            escaped += c;
        }
        quoted = "\"" + escaped + "\"";
        error.source_text += "\n" + strprintf("Settings file %s might be corrupt or invalid.", quoted);
        error.localized_text +=
            "\n" + tr("Settings file %1 might be corrupt or invalid.").arg(QString::fromStdString(quoted)).toStdString();
    }
    NodeUiSignals::InitError(error);
    ShowStartupBox(QMessageBox::Critical, QString::fromStdString(error.localized_text));
    return false;
}

void QuendalApplication::makeMainWindow(const NetworkLook* network_look)
{
    m_main_window = new QuendalGUI(nodeInterface(), platformStyle.get(), network_look, nullptr);
    connect(m_main_window, &QuendalGUI::quitRequested, this, &QuendalApplication::requestShutdown);
    m_shutdown_poll_timer = new QTimer(m_main_window);
    // Also under a dialog: the shutdown closes it first.
    connect(m_shutdown_poll_timer, &QTimer::timeout, m_main_window, &QuendalGUI::detectShutdown);
}

void QuendalApplication::requestInitialize()
{
    qDebug() << __func__ << ": Requesting initialize";
    Assert(!m_executor);
    m_executor.emplace(nodeInterface());
    connect(&*m_executor, &InitExecutor::initializeResult, this, &QuendalApplication::initializeResult);
    connect(&*m_executor, &InitExecutor::shutdownResult, this, [this] {
        // The signal is emitted with the job's lock still held; taking the lock here waits until
        // that job has let go before the event loop ends.
        m_executor->synchronize();
        QCoreApplication::exit(0);
    });
    connect(&*m_executor, &InitExecutor::runawayException, this, &QuendalApplication::handleRunawayException);
    connect(this, &QuendalApplication::requestedInitialize, &*m_executor, &InitExecutor::initialize);
    connect(this, &QuendalApplication::requestedShutdown, &*m_executor, &InitExecutor::shutdown);
    Q_EMIT requestedInitialize();
}

void QuendalApplication::initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info)
{
    qDebug() << __func__ << ": Initialization result: " << success;
    // A Quit during the initialisation has started the shutdown, whose job
    // may be running now: waiting for it would freeze the shutdown window.
    if (m_shutdown_requested) return;
    m_executor->synchronize();
    // The node may have been told to stop during a successful initialisation; both cases skip the
    // models and go straight to the shutdown.
    if (!success || m_node->shutdownRequested()) {
        requestShutdown();
        return;
    }
    delete m_splash;
    m_splash = nullptr;
    qInfo() << "Platform customization:" << platformStyle->platformName();
    m_client_model = new ClientModel(*m_node, m_options_model);
    m_main_window->attachClientModel(m_client_model, &tip_info);
    const bool minimized{g_option_store.BoolOptionOr("-min", false)};
    if (WalletModel::walletFeatureEnabled()) {
        m_wallet_controller = new WalletController(*m_client_model, platformStyle.get(), this);
        m_main_window->attachWalletController(m_wallet_controller, minimized);
    }
    // Started minimised, the window stays unshown when the tray option is on and the icon is there
    // to bring it back; otherwise it appears minimised.
    if (!minimized) {
        m_main_window->show();
    } else if (!(m_options_model->minimizeToTray() && m_main_window->trayIcon() &&
                 m_main_window->trayIcon()->isVisible())) {
        m_main_window->showMinimized();
    }
    Q_EMIT windowShown(m_main_window);
    if (m_payment_server) {
        connect(m_payment_server, &PaymentServer::receivedPaymentRequest, m_main_window,
                &QuendalGUI::handlePaymentRequest);
        connect(m_main_window, &QuendalGUI::receivedURI, m_payment_server, &PaymentServer::handleURIOrFile);
        connect(m_payment_server, &PaymentServer::message, m_main_window,
                [this](const QString& title, const QString& message, unsigned int style) {
                    m_main_window->message(title, message, style);
                });
        QTimer::singleShot(PAYMENT_SERVER_READY_DELAY_MS, m_payment_server, &PaymentServer::uiReady);
    }
    m_shutdown_poll_timer->start(SHUTDOWN_POLL_INTERVAL_MS);
}

void QuendalApplication::requestShutdown()
{
    // Quit, a close and the shutdown poll may all ask; the node shuts down once.
    if (m_shutdown_requested) return;
    // The models deleted below may be in use under a dialog or menu and its
    // event loop: those are closed first, and the shutdown goes on once
    // their loops have returned (or after a while in any case).
    if (!m_shutdown_wait.isValid()) m_shutdown_wait.start();
    // Level 1 is the program's main loop; a dialog's exec() adds one, so 2 or more means a caller
    // further down the stack may still use the models. Dialogs are closed on each attempt, also
    // after the 5000 ms are over, as that call comes first in the condition.
    if ((CloseDialogsAndMenus() || QThread::currentThread()->loopLevel() > 1) &&
        m_shutdown_wait.elapsed() < MAX_DIALOG_CLOSE_WAIT_MS) {
        // The shutdown poll asks again every 200 ms; the flag keeps a single retry pending however
        // many callers arrive.
        if (!m_shutdown_retry_pending) {
            m_shutdown_retry_pending = true;
            QTimer::singleShot(DIALOG_CLOSE_RETRY_MS, this, [this] {
                m_shutdown_retry_pending = false;
                requestShutdown();
            });
        }
        return;
    }
    // Set only when the wait is over. From here a repeated request returns at once and a late
    // initializeResult builds no models.
    m_shutdown_requested = true;
    for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
    delete m_splash;
    m_splash = nullptr;
    // Made after the loop that hides the top-level windows, which would otherwise hide it too.
    m_shutdown_window.reset(ShutdownWindow::showOver(m_main_window));
    qDebug() << __func__ << ": Requesting shutdown";
    // No node thread may wait on a subscriber of this thread from here on.
    m_main_window->dropCoreSubscriptions();
    m_node->startShutdown();
    // Both users are cut off before the client model is deleted: the model from the node, then the
    // window from the model.
    if (m_client_model) m_client_model->detachFromNode();
    m_main_window->attachClientModel(nullptr);
    m_shutdown_poll_timer->stop();
    // The wallet models go before the client model they refer to.
    delete m_wallet_controller;
    m_wallet_controller = nullptr;
    delete m_client_model;
    m_client_model = nullptr;
    Q_EMIT requestedShutdown();
}

quintptr QuendalApplication::mainWindowId() const
{
    return m_main_window ? static_cast<quintptr>(m_main_window->winId()) : 0;
}

bool QuendalApplication::event(QEvent* e)
{
    // The base class would end the event loop on this event. Handling it here keeps the loop
    // running until the node has shut down.
    if (e->type() == QEvent::Quit) {
        requestShutdown();
        return true;
    }
    return QApplication::event(e);
}

void QuendalApplication::handleRunawayException(const QString& message)
{
    const QString text{tr("A fatal error occurred. %1 can no longer continue safely and will quit.").arg(CLIENT_PRODUCT_NAME) +
                       "<br><br>" + GUIUtil::LinkifyText(message, CLIENT_BUGREPORT)};
    if (HeadlessPlatform()) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(tr("Runaway exception")), qPrintable(text));
    } else {
        QMessageBox::critical(nullptr, tr("Runaway exception"), text);
    }
    // Ends the process without destructors or exit handlers, so neither the node's nor the
    // window's teardown runs on the state the exception left.
    std::_Exit(1);
}

void QuendalApplication::handleNonFatalException(const QString& message)
{
    // A message box may only be used on the GUI thread. In contrast to the fatal case the function
    // returns and the program runs on.
    Assert(QThread::currentThread() == thread());
    const QString text{tr("An internal error occurred. %1 will attempt to continue safely. This is an unexpected bug "
                          "which can be reported as described below.")
                           .arg(CLIENT_PRODUCT_NAME) +
                       "<br><br>" + GUIUtil::LinkifyText(message, CLIENT_BUGREPORT)};
    if (HeadlessPlatform()) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(tr("Internal error")), qPrintable(text));
        return;
    }
    QMessageBox::warning(nullptr, tr("Internal error"), text);
}
