// Runs the graphical program's GuiMain in this process for GuiMainTests and
// acts inside its event loop as QUENDAL_PROBE_SCENARIO asks:
//   quit-before-init  a Quit arrives while "qt-init" is held at the start of
//                     the node's main initialisation; the shutdown job is
//                     slowed, so a GUI thread that waits on it shows;
//   quit-after-init   a Quit arrives once the main window is shown;
//   stop-in-dialog-rpc, stop-in-dialog-sigterm, stop-in-dialog-quit
//                     once the main window is shown the Options dialog is
//                     opened from its menu item and its Reset Options
//                     confirmation closed with Escape; with the dialog still
//                     open the stop RPC, SIGTERM or the session's Quit comes;
//   intro-ok          the data-directory dialog is accepted as it comes up
//                     (OK once the free-space check allows it), a question of
//                     the node's start is answered with Abort, and a Quit
//                     arrives once the main window is shown;
//   prune-again       as quit-after-init, with the start's offer to prune
//                     again accepted (any other question refused);
//   q-on-splash-MS    q is pressed on the splash screen MS milliseconds
//                     after it shows; any message box is reported and closed.
// It reports what it saw as "key=value" lines on stdout, last the threads
// left once GuiMain has returned, and exits with GuiMain's status.

#include <qt/quendal.h>
#include <qt/quendalapplication.h>
#include <qt/quendalgui.h>
#include <qt/translation.h>
#include <test/util/threads.h>
#include <univalue/univalue.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

constexpr auto LATCH_LIMIT{std::chrono::seconds{30}};
constexpr auto SLOW_SHUTDOWN{std::chrono::milliseconds{600}};
constexpr int TICK_MS{20};

std::string g_scenario;
QtMessageHandler g_previous_handler{nullptr};

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_quit_sent{false};
std::map<std::string, std::string> g_report;

std::optional<std::chrono::steady_clock::time_point> g_stop_asked;

std::atomic<bool> g_in_shutdown_job{false};
std::atomic<int> g_ticks_in_shutdown_job{0};

void Report(const std::string& key, const std::string& value)
{
    std::lock_guard lock{g_mutex};
    g_report[key] = value;
}

void Report(const std::string& key, bool value) { Report(key, std::string{value ? "1" : "0"}); }

//! Sees the program's own diagnostics, on whichever thread they come.
void ProbeMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    if (msg.contains("Running initialization in thread") && g_scenario == "quit-before-init") {
        std::unique_lock lock{g_mutex};
        g_report["init_held"] = g_cv.wait_for(lock, LATCH_LIMIT, [] { return g_quit_sent; }) ? "1" : "0";
    } else if (msg.contains("Running Shutdown in thread")) {
        g_in_shutdown_job = true;
        if (g_scenario == "quit-before-init") std::this_thread::sleep_for(SLOW_SHUTDOWN);
    } else if (msg.contains("Shutdown finished")) {
        g_in_shutdown_job = false;
    }
    if (g_previous_handler) g_previous_handler(type, context, msg);
}

QWidget* FindShutdownWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "ShutdownWindow") return w;
    }
    return nullptr;
}

//! Presses OK of the data-directory dialog once the free-space check has enabled it.
void PressIntroOk(QObject* intro)
{
    auto* buttons{intro->findChild<QDialogButtonBox*>("buttonBox")};
    QPushButton* ok{buttons ? buttons->button(QDialogButtonBox::Ok) : nullptr};
    if (!ok) return;
    if (!ok->isEnabled()) {
        QTimer::singleShot(TICK_MS, intro, [intro] { PressIntroOk(intro); });
        return;
    }
    ok->click();
}

class Probe : public QObject
{
public:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        // The main window is built after the node interface and the
        // program's message handler, and before the initialisation starts.
        if (!m_hooked && object->inherits("QuendalGUI")) {
            m_hooked = true;
            g_previous_handler = qInstallMessageHandler(ProbeMessageHandler);
            auto* app{static_cast<QuendalApplication*>(qApp)};
            connect(app, &QuendalApplication::windowShown, this, [this] {
                Report("main_window_shown", true);
                if (g_scenario == "quit-after-init" || g_scenario == "intro-ok" || g_scenario == "prune-again") {
                    QTimer::singleShot(300, this, &Probe::quit);
                }
                if (g_scenario.starts_with("stop-in-dialog-")) QTimer::singleShot(300, this, &Probe::openOptions);
            });
            QMetaObject::invokeMethod(this, &Probe::start, Qt::QueuedConnection);
        }
        if (event->type() == QEvent::Show && object->objectName() == "Intro" && g_scenario == "intro-ok") {
            Report("intro_shown", true);
            QTimer::singleShot(100, object, [object] { PressIntroOk(object); });
        }
        if (event->type() == QEvent::Show && object->inherits("QMessageBox") &&
            (g_scenario == "intro-ok" || g_scenario == "prune-again")) {
            auto* box{static_cast<QMessageBox*>(object)};
            QTimer::singleShot(100, box, [box] {
                // One report line: the line breaks become spaces.
                const std::string seen{box->text().replace('\n', ' ').toStdString()};
                Report("question_seen", seen);
                QAbstractButton* ok{box->button(QMessageBox::Ok)};
                // Only the offer to prune again is taken; anything else is refused.
                if (g_scenario == "prune-again" && ok && seen.find("turn pruning on again") != std::string::npos) {
                    ok->click();
                } else {
                    box->reject();
                }
            });
        }
        if (event->type() == QEvent::Show && object->inherits("SplashScreen") && g_scenario.starts_with("q-on-splash-")) {
            Report("splash_shown", true);
            const int delay{std::atoi(g_scenario.substr(sizeof("q-on-splash-") - 1).c_str())};
            QTimer::singleShot(delay, object, [object] {
                // A start that ended first leaves nothing to press q on.
                if (!static_cast<QWidget*>(object)->isVisible()) return QCoreApplication::quit();
                QKeyEvent press{QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, "q"};
                QApplication::sendEvent(object, &press);
                Report("q_pressed", true);
            });
        }
        if (event->type() == QEvent::Show && object->inherits("QMessageBox") && g_scenario.starts_with("q-on-splash-")) {
            auto* box{static_cast<QMessageBox*>(object)};
            Report("message_box_seen", box->text().replace('\n', ' ').toStdString());
            QTimer::singleShot(0, box, [box] { box->reject(); });
        }
        if (event->type() == QEvent::Show && object->objectName() == "ShutdownWindow") {
            const auto* label{object->findChild<QLabel*>()};
            Report("shutdown_window_text", label ? label->text().toStdString() : std::string{});
        }
        return false;
    }

private:
    void start()
    {
        // Inside the event loop only: before it, nothing could quit it.
        if (QThread::currentThread()->loopLevel() == 0) {
            QMetaObject::invokeMethod(this, &Probe::start, Qt::QueuedConnection);
            return;
        }
        auto* ticker{new QTimer(this)};
        connect(ticker, &QTimer::timeout, this, &Probe::tick);
        ticker->start(TICK_MS);
        if (g_scenario == "quit-before-init") {
            quit();
            std::lock_guard lock{g_mutex};
            g_quit_sent = true;
            g_cv.notify_all();
        }
    }

    void quit()
    {
        auto* app{static_cast<QuendalApplication*>(qApp)};
        Report("client_model_at_quit", app->clientModel() != nullptr);
        QCoreApplication::quit();
        const QWidget* notice{FindShutdownWindow()};
        Report("shutdown_window_after_quit", notice && notice->isVisible());
        Report("main_window_hidden_after_quit", app->mainWindow()->isHidden());
    }

    static QWidget* FindOptionsDialog()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->inherits("OptionsDialog") && w->isVisible()) return w;
        }
        return nullptr;
    }

    void openOptions()
    {
        auto* app{static_cast<QuendalApplication*>(qApp)};
        for (QAction* action : app->mainWindow()->findChildren<QAction*>()) {
            if (action->text() == QString::fromUtf8("&Options…")) action->trigger();
        }
        QWidget* dialog{FindOptionsDialog()};
        Report("options_dialog_opened", dialog != nullptr);
        auto* reset{dialog ? dialog->findChild<QPushButton*>("resetButton") : nullptr};
        if (!reset) return;
        // The confirmation runs an event loop of its own, where Escape closes it.
        QTimer::singleShot(200, this, [] {
            auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
            Report("reset_confirmation_seen", box != nullptr);
            if (!box) return;
            QKeyEvent press{QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier};
            QApplication::sendEvent(box, &press);
        });
        reset->click();
        QTimer::singleShot(200, this, &Probe::stopUnderDialog);
    }

    void stopUnderDialog()
    {
        Report("dialog_open_at_stop", FindOptionsDialog() != nullptr && QApplication::activeModalWidget() == FindOptionsDialog());
        g_stop_asked = std::chrono::steady_clock::now();
        auto* app{static_cast<QuendalApplication*>(qApp)};
        if (g_scenario == "stop-in-dialog-rpc") {
            const UniValue reply{app->nodeInterface().runRpcCommand("stop", UniValue{UniValue::VARR}, "")};
            Report("stop_reply", reply.is_str() ? reply.get_str() : reply.serialize());
        } else if (g_scenario == "stop-in-dialog-sigterm") {
            ::kill(::getpid(), SIGTERM);
        } else {
            QCoreApplication::quit();
        }
    }

    void tick()
    {
        auto* app{static_cast<QuendalApplication*>(qApp)};
        if (app->clientModel()) Report("client_model_seen", true);
        if (!g_in_shutdown_job) return;
        ++g_ticks_in_shutdown_job;
        const QWidget* notice{FindShutdownWindow()};
        if (!notice || !notice->isVisible()) Report("shutdown_window_missing_in_job", true);
    }

    bool m_hooked{false};
};

void InstallProbe()
{
    // Goes with the application object.
    auto* probe{new Probe};
    probe->setParent(qApp);
    qApp->installEventFilter(probe);
}

} // namespace

int main(int argc, char* argv[])
{
    InstallTranslationFunction();
    if (const char* scenario{std::getenv("QUENDAL_PROBE_SCENARIO")}) g_scenario = scenario;
    // Runs when GuiMain constructs its application object.
    qAddPreRoutine(InstallProbe);
    const int status{GuiMain(argc, argv)};
    if (g_stop_asked) {
        const auto waited{std::chrono::steady_clock::now() - *g_stop_asked};
        Report("ms_from_stop_to_end", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    }
    Report("ticks_in_shutdown_job", std::to_string(g_ticks_in_shutdown_job.load()));
    // A thread that is ending may take a moment to leave the list.
    for (int i = 0; i < 300 && ThreadCount() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    Report("threads_left", std::to_string(ThreadCount()));
    std::string names;
    for (const std::string& name : ThreadNames()) names += (names.empty() ? "" : ",") + name;
    Report("thread_names", names);
    Report("guimain_status", std::to_string(status));
    for (const auto& [key, value] : g_report) std::printf("%s=%s\n", key.c_str(), value.c_str());
    std::fflush(stdout);
    return status;
}
