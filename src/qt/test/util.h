#ifndef QUENDAL_QT_TEST_UTIL_H
#define QUENDAL_QT_TEST_UTIL_H

#ifndef Q_MOC_RUN
#include <interfaces/node.h>
#include <node/context.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#endif

#include <QApplication>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

class ClientModel;
class OptionsModel;
class PlatformStyle;
class QWidget;
class RPCConsole;

//! The test classes by name; each CTest entry runs one class in a process
//! of its own, since the option store and a running node are process-wide.
using QtTestFactory = std::function<QObject*()>;
std::map<std::string, QtTestFactory>& QtTestRegistry();

struct QtTestRegistration {
    QtTestRegistration(const char* name, QtTestFactory factory) { QtTestRegistry().emplace(name, std::move(factory)); }
};
#define QUENDAL_QT_TEST(Class) static QtTestRegistration g_register_##Class{#Class, [] { return new Class; }}

//! The tests' application object; it records what the exception-guarded
//! connections hand to the application instead of ending the process.
class TestApplication : public QApplication
{
    Q_OBJECT
public:
    using QApplication::QApplication;
    QStringList runaway;
    QStringList nonfatal;
public Q_SLOTS:
    void handleRunawayException(const QString& message) { runaway << message; }
    void handleNonFatalException(const QString& message) { nonfatal << message; }
};

//! The process's temporary directory (HOME and XDG_CONFIG_HOME point into it).
fs::path TestTempDir();

/** The Qt store made anew with `content` under a name of `length` bytes, as
 *  QSettings{} while it lives. At UNWRITABLE_STORE bytes no write of it
 *  succeeds, as on a full disk, for root too: its file's name (250 bytes with
 *  ".conf") leaves room for its lock file's, not for the temporary file the
 *  store writes first. */
class GuiStoreUnderTest
{
public:
    GuiStoreUnderTest(qsizetype length, const std::string& content);
    ~GuiStoreUnderTest();
    GuiStoreUnderTest(const GuiStoreUnderTest&) = delete;
    GuiStoreUnderTest& operator=(const GuiStoreUnderTest&) = delete;
    const fs::path& path() const { return m_path; }
    QString text() const { return QString::fromStdString(fs::PathToUtf8(m_path)); }

private:
    QString m_name;
    fs::path m_path;
};
inline constexpr qsizetype UNWRITABLE_STORE{245};

/** A regtest node context over the process's option store, read as the
 *  program reads it (options, configuration file, network, settings file),
 *  with its node interface. Once per process. The data directory is
 *  TestTempDir()/datadir unless one is given. */
class TestNodeSetup
{
public:
    explicit TestNodeSetup(std::vector<std::string> extra_args = {}, fs::path datadir = {});
    ~TestNodeSetup();
    interfaces::Node& node() { return *m_node; }
    const fs::path& dataDir() const { return m_datadir; }
    fs::path netDir() const { return m_datadir / "regtest"; }
    node::NodeContext context;

private:
    fs::path m_datadir;
    std::unique_ptr<interfaces::Node> m_node;
};

/** The node window's test set-up: a node in this process started as the
 *  program starts it, the options and client models over it and one node
 *  window, which start() leaves unbound. stop() undoes it all in the order
 *  the program does; it is safe after a failed start. Once per process. */
class NodeWindowFixture
{
public:
    NodeWindowFixture();
    ~NodeWindowFixture();
    //! False when the node did not start.
    bool start(std::vector<std::string> extra_args = {}, fs::path datadir = {});
    //! Binds the window to the client model at the tip the node started at.
    void bind();
    void stop();

    interfaces::Node& node() { return setup->node(); }
    UniValue rpc(const std::string& method, const std::vector<std::string>& args = {});

    std::unique_ptr<TestNodeSetup> setup;
    std::unique_ptr<OptionsModel> options;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<PlatformStyle> style;
    std::unique_ptr<RPCConsole> console;
    interfaces::BlockAndHeaderTipInfo tip{};
};

/** A child process started with posix_spawn, its output going to ours.
 *  Not QProcess: Qt starts a child through a clone that shares the parent's
 *  memory until it runs the program, which ThreadSanitizer cannot follow (it
 *  takes the test for a forked child and ends it, or reports races on
 *  descriptors the child closed). */
class ChildProcess
{
public:
    //! Starts program with args; env entries ("NAME=value") are added to ours.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {});
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    //! Waits up to timeout_ms for the child to end; its exit status, or
    //! nothing while it runs or when a signal ended it.
    std::optional<int> wait(int timeout_ms);
    //! Terminates the child, kills it if it lingers, and reaps it.
    void stop();

private:
    pid_t m_pid{-1};
    bool m_reaped{false};
    std::optional<int> m_exit_status;
    bool reap(bool block);
};

/** A regtest quendald in a data directory of its own, TestTempDir()/name,
 *  with the RPC server, console log and address seeds off; terminated, and
 *  killed if it lingers, when stopped or destroyed. */
class TestPeerProcess
{
public:
    TestPeerProcess(const QString& name, const QStringList& extra_args);
    bool started() const { return m_process && m_process->started(); }
    void stop() { m_process.reset(); }

private:
    std::unique_ptr<ChildProcess> m_process;
};

/** Runs one test function of a class in a child process of this program,
 *  with env ("NAME=value") added to this process's environment; the child's
 *  output goes to ours. Returns its exit status, or -1 when it did not start, crashed
 *  or did not end within timeout_ms (then it is killed). For tests that
 *  need a node to start twice, since it starts once per process. */
int RunTestInChild(const QString& test_class, const QString& function, const std::vector<std::string>& env,
                   int timeout_ms = 240000);

/** The screenshot classes' common part: pictures of windows on a real X
 *  server for a person to look at, saved as PNG files in the directory
 *  QUENDAL_SCREENSHOT_DIR names; on any other platform every test skips. */
class ScreenshotTestBase : public QObject
{
    Q_OBJECT

protected:
    QString m_dir;
    //! Saves the window's picture as NAME.png, failing the test if it cannot.
    void save(QWidget* window, const char* name);

private Q_SLOTS:
    void initTestCase();
};

//! Saves a picture of the shown window as dir/name.png, taken from the
//! screen where it can be; false when it was never exposed or not saved.
bool SaveWindowPicture(QWidget* window, const QString& dir, const char* name);

//! A loopback port that was free a moment ago.
int FreeLoopbackPort();

//! Polls the event loop until pred holds or timeout_ms passed.
bool WaitFor(const std::function<bool()>& pred, int timeout_ms = 10000);

#endif // QUENDAL_QT_TEST_UTIL_H
