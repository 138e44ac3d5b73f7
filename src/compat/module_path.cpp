#include <compat/module_path.h>

#include <unistd.h>

std::string ModuleFileName()
{
    char buf[MAX_MODULE_PATH + 1];
    const ssize_t len = readlink("/proc/self/exe", buf, MAX_MODULE_PATH);
    if (len <= 0) return {};
    return std::string(buf, static_cast<size_t>(len));
}
