// The graphical program's test runner: `test_quendal-qt CLASS [QtTest args]`
// runs one test class; with no class it runs them all in this process.

#include <qt/test/util.h>

#include <common/args.h>
#include <common/init.h>
#include <init.h>
#include <interfaces/node.h>
#include <noui.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/quendal.h>
#include <qt/rpcconsole.h>
#include <rpc/client.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Set once at the start of main; the node's and the peers' data directories are made below it, and
// it is deleted with main's QTemporaryDir.
fs::path g_temp_dir;
} // namespace

std::map<std::string, QtTestFactory>& QtTestRegistry()
{
    // Made on first use, because registrations run while other source files' static objects are
    // being set up, in no fixed order. The map is sorted, so a run without a class goes by name.
    static std::map<std::string, QtTestFactory> registry;
    return registry;
}

fs::path TestTempDir() { return g_temp_dir; }

GuiStoreUnderTest::GuiStoreUnderTest(qsizetype length, const std::string& content)
    : m_name{QCoreApplication::applicationName()}
{
    // QSettings{} takes its file name from the application name, so renaming the application
    // switches the default store. Each 'u' is one byte, so 245 of them and ".conf" make 250.
    QCoreApplication::setApplicationName(QString(length, 'u'));
    m_path = fs::PathFromUtf8(QSettings{}.fileName().toStdString());
    fs::create_directories(m_path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before a QSettings reads it.
    std::ofstream{m_path} << content;
}

GuiStoreUnderTest::~GuiStoreUnderTest()
{
    fs::remove(m_path);
    // Restores the name found at construction, so nested objects must be destroyed in reverse
    // order.
    QCoreApplication::setApplicationName(m_name);
}

TestNodeSetup::TestNodeSetup(std::vector<std::string> extra_args, fs::path datadir)
    : m_datadir{datadir.empty() ? g_temp_dir / "datadir" : std::move(datadir)}
{
    fs::create_directories(m_datadir);
    // Options are registered before the command line is parsed, and both come before InitConfig,
    // which works on the parsed result. Logging and parameter interaction follow, since they read
    // the finished store.
    node::InitContext(context);
    RegisterNodeOptions(g_option_store, /*can_listen_ipc=*/false);
    std::vector<std::string> words{"quendal-qt", "-regtest", "-datadir=" + fs::PathToUtf8(m_datadir),
                                   "-printtoconsole=0", "-listen=0", "-natpmp=0"};
    words.insert(words.end(), extra_args.begin(), extra_args.end());
    // These pointers borrow from words, which must not change until parsing is done.
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    std::string error;
    if (!g_option_store.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) {
        qFatal("bad test arguments: %s", error.c_str());
    }
    if (auto config_error{common::InitConfig(g_option_store)}) qFatal("test configuration: %s", config_error->text.source_text.c_str());
    noui_connect();
    InitLoggingFromArgs(g_option_store);
    InitParameterInteraction(g_option_store);
    // The interface keeps to this object's context. Members are destroyed in reverse order, so
    // m_node goes before the context.
    m_node = interfaces::CreateNodeInterface(&context);
}

TestNodeSetup::~TestNodeSetup() = default;

// Constructor and destructor are defined here because the header just forward-declares the models
// and the window, and unique_ptr needs their full types to delete them.
NodeWindowFixture::NodeWindowFixture() = default;

NodeWindowFixture::~NodeWindowFixture() { stop(); }

bool NodeWindowFixture::start(std::vector<std::string> extra_args, fs::path datadir)
{
    setup = std::make_unique<TestNodeSetup>(std::move(extra_args), std::move(datadir));
    // On failure setup stays set while the later members are null; stop() checks for that, so it
    // can still shut the node down. runMainInit fills tip, which bind() reads.
    if (!node().baseInitialize() || !node().runMainInit(&tip)) return false;
    options = std::make_unique<OptionsModel>(node());
    bilingual_str error;
    if (!options->loadSettings(error)) return false;
    style.reset(PlatformStyle::forPlatform("other"));
    client = std::make_unique<ClientModel>(node(), options.get());
    console = std::make_unique<RPCConsole>(node(), style.get(), nullptr);
    return true;
}

void NodeWindowFixture::bind()
{
    // Needs a start() that returned true, since console and client are null otherwise.
    console->bindClientModel(client.get(), tip.block_height, tip.block_time, tip.verification_progress);
}

void NodeWindowFixture::stop()
{
    // Makes a second call do nothing, so the destructor may follow an explicit stop().
    if (!setup) return;
    // The window lets go of the client model and is destroyed before it; the client detaches from
    // the node before the node shuts down. node() goes through setup, so setup is released last,
    // after the options model that was built over the node.
    if (console) console->bindClientModel(nullptr);
    console.reset();
    if (client) client->detachFromNode();
    client.reset();
    node().startShutdown();
    node().runShutdown();
    options.reset();
    setup.reset();
}

UniValue NodeWindowFixture::rpc(const std::string& method, const std::vector<std::string>& args)
{
    // Turns the text arguments into the JSON types the method expects, as a command-line client
    // must.
    return node().runRpcCommand(method, ConvertPositionalArguments(method, args), "");
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env)
{
    // posix_spawn wants pointers to non-const characters; they borrow from the parameters, which
    // outlive the call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto overridden = [&](const char* entry) {
        for (const auto& e : env) {
            // The compared prefix includes the '=', so "HOME=/x" replaces HOME but not HOMEPATH.
            // Every env entry must therefore contain one.
            const size_t name_end{e.find('=') + 1};
            if (std::string_view{entry}.substr(0, name_end) == std::string_view{e}.substr(0, name_end)) return true;
        }
        return false;
    };
    std::vector<char*> envp;
    // Inherited entries that are overridden are left out, as with two entries of one name a lookup
    // could find the old value first.
    for (char** e = environ; *e; ++e) {
        if (!overridden(*e)) envp.push_back(*e);
    }
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // posix_spawn returns an error number rather than setting errno, and on failure the pid is not
    // to be relied on, so it is set back to -1.
    if (::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
}

// Returns true when there is nothing left to wait for: never started, already reaped, or reaped
// just now. False means the child still runs.
bool ChildProcess::reap(bool block)
{
    // A pid of -1 must not reach waitpid or kill, where it would mean any child or every process.
    if (m_pid <= 0 || m_reaped) return true;
    int status{0};
    pid_t got;
    do {
        // With WNOHANG the result is 0 while the child runs; a signal that interrupts the call
        // gives EINTR and another try.
        got = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (got == -1 && errno == EINTR);
    if (got == 0) return false;
    // From here on the system may give the pid to another process, so it must not be waited for or
    // signalled again.
    m_reaped = true;
    // A child ended by a signal leaves the status empty, which wait() passes on as no value.
    if (got == m_pid && WIFEXITED(status)) m_exit_status = WEXITSTATUS(status);
    return true;
}

std::optional<int> ChildProcess::wait(int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!reap(/*block=*/false) && timer.elapsed() < timeout_ms) QTest::qSleep(20);
    return m_exit_status;
}

void ChildProcess::stop()
{
    // Also covers a child that never started, so the kill calls below see a real, unreaped pid.
    if (reap(/*block=*/false)) return;
    ::kill(m_pid, SIGTERM);
    wait(20000);
    if (m_reaped) return;
    ::kill(m_pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so a blocking wait is acceptable here.
    reap(/*block=*/true);
}

TestPeerProcess::TestPeerProcess(const QString& name, const QStringList& extra_args)
{
    // The name picks the directory, so a second peer of the same name starts on the data the first
    // one left.
    const fs::path dir{g_temp_dir / fs::PathFromUtf8(name.toStdString())};
    fs::create_directories(dir);
    std::vector<std::string> args{"-regtest", "-datadir=" + fs::PathToUtf8(dir), "-server=0", "-printtoconsole=0",
                                  "-natpmp=0", "-dnsseed=0", "-fixedseeds=0"};
    for (const QString& a : extra_args) args.push_back(a.toStdString());
    m_process = std::make_unique<ChildProcess>(QUENDALD_PATH, args);
}

int RunTestInChild(const QString& test_class, const QString& function, const std::vector<std::string>& env,
                   int timeout_ms)
{
    // The child's main takes the first word as the class and hands the second to QtTest as the
    // function to run.
    ChildProcess child{QCoreApplication::applicationFilePath().toStdString(),
                       {test_class.toStdString(), function.toStdString()}, env};
    if (!child.started()) return -1;
    const std::optional<int> status{child.wait(timeout_ms)};
    // If the time ran out the child is still alive here; its destructor stops it on return.
    return status ? *status : -1;
}

void ScreenshotTestBase::initTestCase()
{
    m_dir = qEnvironmentVariable("QUENDAL_SCREENSHOT_DIR");
    // A skip in initTestCase makes QtTest skip every test of the class.
    if (QGuiApplication::platformName() != "xcb" || m_dir.isEmpty()) QSKIP("needs an X server and a directory");
    QVERIFY(QDir{}.mkpath(m_dir));
}

// QVERIFY returns from this helper alone: the failure is recorded, but the calling test runs on.
void ScreenshotTestBase::save(QWidget* window, const char* name) { QVERIFY(SaveWindowPicture(window, m_dir, name)); }

bool SaveWindowPicture(QWidget* window, const QString& dir, const char* name)
{
    if (!QTest::qWaitForWindowExposed(window)) return false;
    QTest::qWait(500);
    // Takes the pixels from the screen, as the user sees them; where the platform gives none, the
    // widget is drawn into the picture instead.
    QPixmap shot{QGuiApplication::primaryScreen()->grabWindow(window->winId())};
    if (shot.isNull() || shot.size().isEmpty()) shot = window->grab();
    return shot.save(dir + "/" + name + ".png");
}

int FreeLoopbackPort()
{
    QTcpServer server;
    // Port 0 lets the system choose. The server closes on return, so another process could take
    // the port before the caller does.
    if (!server.listen(QHostAddress::LocalHost, 0)) qFatal("no free loopback port");
    return server.serverPort();
}

bool WaitFor(const std::function<bool()>& pred, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so it is checked at least once, and again after
    // the last round of events.
    while (!pred()) {
        if (timer.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qSleep(5);
    }
    return true;
}

namespace {
// Names each skipped test with its reason, on the output and in the file
// QUENDAL_TEST_SKIP_LOG names (the test command lists them), and says so when
// a class ran nothing but skips: CTest then shows the class as skipped.
void ReportSkips(const QString& test_class, const QString& log_path, bool failed)
{
    QFile log{log_path};
    if (!log.open(QIODevice::ReadOnly | QIODevice::Text)) return;
    QStringList skips;
    int passed{0};
    for (const QString& line : QString::fromUtf8(log.readAll()).split('\n')) {
        // This prefix is nine characters long, as is the one for passes; mid(9) drops it.
        if (line.startsWith("SKIP   : ")) {
            // "Class::function(tag) reason"
            const QString rest{line.mid(9)};
            // For "A::b(x) no server", end is 6: the first 7 characters name the test and the text
            // from 8 on is the reason.
            const qsizetype end{rest.indexOf(") ")};
            skips << (end < 0 ? rest + " was skipped"
                              : rest.left(end + 1) + " was skipped: " + rest.mid(end + 2).trimmed());
        } else if (line.startsWith("PASS   : ") && !line.contains("::initTestCase()") &&
                   !line.contains("::cleanupTestCase()")) {
            // The set-up and clean-up slots are not counted, since they can pass in a class whose
            // tests were all skipped.
            ++passed;
        }
    }
    if (skips.isEmpty()) return;
    QString report;
    for (const QString& skip : skips) report += skip + '\n';
    if (passed == 0 && !failed) report += QString("Every test of %1 was skipped\n").arg(test_class);
    std::fputs(qPrintable(report), stdout);
    std::fflush(stdout);
    const QString skip_log{qEnvironmentVariable("QUENDAL_TEST_SKIP_LOG")};
    QFile out{skip_log};
    // One write per class, so that classes run in parallel do not interleave.
    if (!skip_log.isEmpty() && out.open(QIODevice::WriteOnly | QIODevice::Append)) out.write(report.toUtf8());
}
} // namespace

int main(int argc, char* argv[])
{
    // Declared first so that it outlives the application and the tests; its destructor deletes the
    // directory.
    QTemporaryDir temp;
    if (!temp.isValid()) return 1;
    g_temp_dir = fs::PathFromUtf8(temp.path().toStdString());
    // Nothing of the user's own settings or autostart entries is touched.
    qputenv("HOME", (temp.path() + "/home").toLocal8Bit());
    // The environment has to be in place before the application object exists, because Qt reads
    // the platform and the paths from it.
    qputenv("XDG_CONFIG_HOME", (temp.path() + "/config").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (temp.path() + "/runtime").toLocal8Bit());
    QDir{}.mkpath(temp.path() + "/runtime");
    // Qt expects the runtime directory to be accessible to its owner alone and warns otherwise.
    QFile::setPermissions(temp.path() + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A platform chosen by the caller stays, as the screenshot classes need xcb.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    RegisterGuiResources();
    TestApplication app(argc, argv);
    registerGuiMetaTypes();
    QCoreApplication::setOrganizationName("Quendal");
    QCoreApplication::setApplicationName("Quendal-Qt-test");
    // Pictures show the texts a user reads, with the English plural forms the
    // program itself loads.
    QTranslator source_forms;
    if (!qEnvironmentVariableIsEmpty("QUENDAL_SCREENSHOT_DIR") && source_forms.load("en", ":/translations/")) {
        QCoreApplication::installTranslator(&source_forms);
    }

    // QtTest, like main, expects the program name as the first argument.
    std::vector<char*> qt_args{argv[0]};
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        // Only a first word without a dash names a class; later words, such as function names, go
        // to QtTest.
        if (i == 1 && argv[i][0] != '-') {
            if (!QtTestRegistry().count(argv[i])) {
                std::fprintf(stderr, "No test class %s\n", argv[i]);
                return 1;
            }
            names.emplace_back(argv[i]);
        } else {
            qt_args.push_back(argv[i]);
        }
    }
    if (names.empty()) {
        for (const auto& [name, factory] : QtTestRegistry()) names.push_back(name);
    }
    // Unless the caller chose the outputs, a second text log beside the usual
    // one tells which tests were skipped and why.
    const bool own_log{std::none_of(qt_args.begin() + 1, qt_args.end(), [](const char* a) {
        return std::string_view{a}.starts_with("-o");
    })};
    const std::string log_arg{QFile::encodeName(temp.path() + "/log.txt").toStdString() + ",txt"};
    if (own_log) {
        // Naming an output turns off QtTest's default one, so standard output is asked for again
        // as "-". The pointers borrow from log_arg, which must live until the last qExec.
        for (const char* a : {"-o", log_arg.c_str(), "-o", "-,txt"}) qt_args.push_back(const_cast<char*>(a));
    }
    int failures{0};
    for (const auto& name : names) {
        std::unique_ptr<QObject> test{QtTestRegistry().at(name)()};
        const int failed{QTest::qExec(test.get(), static_cast<int>(qt_args.size()), qt_args.data())};
        failures += failed;
        if (own_log) ReportSkips(QString::fromStdString(name), temp.path() + "/log.txt", failed != 0);
    }
    // An exit status keeps just eight bits, so a raw count of 256 failures would read as success.
    return failures == 0 ? 0 : 1;
}
