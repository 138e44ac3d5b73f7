#include <bench/gui_app.h>

#include <util/fs.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {
//! A private runtime directory for Qt when the environment names none, removed at exit.
struct RuntimeDir {
    std::string path;
    RuntimeDir()
    {
        if (std::getenv("XDG_RUNTIME_DIR")) return;
        std::string tmpl{fs::PathToUtf8(std::filesystem::temp_directory_path() / "bench_runtime_XXXXXX")};
        if (!mkdtemp(tmpl.data())) return;
        path = tmpl;
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~RuntimeDir()
    {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};
} // namespace

namespace bench {
bool EnsureWidgetApplication()
{
    static int argc{1};
    static char name[]{"bench"};
    static char* argv[]{name, nullptr};
    if (!QCoreApplication::instance()) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Without a runtime directory Qt makes one in the temporary
        // directory and leaves it there; give it a private one that goes at exit.
        static RuntimeDir runtime;
        new QApplication(argc, argv);
    }
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}
} // namespace bench
