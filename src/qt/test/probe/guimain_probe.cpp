// Runs the graphical program's GuiMain in this process for GuiMainTests and
// acts inside its event loop as QUENDAL_PROBE_SCENARIO asks:
//   quit-before-init  a Quit arrives while "qt-init" is held at the start of
//                     the node's main initialisation; the shutdown job is
//                     slowed, so a GUI thread that waits on it shows;
//   quit-after-init   a Quit arrives once the main window is shown.
// It reports what it saw as "key=value" lines on stdout, last the threads
// left once GuiMain has returned, and exits with GuiMain's status.

#include <qt/quendal.h>
#include <qt/quendalapplication.h>
#include <qt/quendalgui.h>
#include <qt/translation.h>
#include <test/util/threads.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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
                if (g_scenario == "quit-after-init") QTimer::singleShot(300, this, &Probe::quit);
            });
            QMetaObject::invokeMethod(this, &Probe::start, Qt::QueuedConnection);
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
