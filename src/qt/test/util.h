#ifndef QUENDAL_QT_TEST_UTIL_H
#define QUENDAL_QT_TEST_UTIL_H

#ifndef Q_MOC_RUN
#include <node/context.h>
#include <util/fs.h>
#endif

#include <QApplication>
#include <QObject>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace interfaces {
class Node;
}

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

/** A regtest node context over the process's option store, read as the
 *  program reads it (options, configuration file, network, settings file),
 *  with its node interface. Once per process. */
class TestNodeSetup
{
public:
    explicit TestNodeSetup(std::vector<std::string> extra_args = {});
    ~TestNodeSetup();
    interfaces::Node& node() { return *m_node; }
    const fs::path& dataDir() const { return m_datadir; }
    fs::path netDir() const { return m_datadir / "regtest"; }
    node::NodeContext context;

private:
    fs::path m_datadir;
    std::unique_ptr<interfaces::Node> m_node;
};

class QWidget;
//! Saves a picture of the shown window as dir/name.png, taken from the
//! screen where it can be; false when it was never exposed or not saved.
bool SaveWindowPicture(QWidget* window, const QString& dir, const char* name);

//! A loopback port that was free a moment ago.
int FreeLoopbackPort();

//! Polls the event loop until pred holds or timeout_ms passed.
bool WaitFor(const std::function<bool()>& pred, int timeout_ms = 10000);

#endif // QUENDAL_QT_TEST_UTIL_H
