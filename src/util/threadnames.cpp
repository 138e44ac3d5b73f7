#include <util/threadnames.h>

#include <algorithm>
#include <cstring>

namespace {
// A fixed buffer keeps thread exit free of destructors, so a thread may still
// log while thread-local objects are being torn down.
constexpr size_t THREAD_NAME_BUFFER = 128;
thread_local char g_thread_name[THREAD_NAME_BUFFER]{};
} // namespace

namespace util {

void StoreThreadName(std::string_view name)
{
    const size_t len = std::min(name.size(), THREAD_NAME_BUFFER - 1);
    std::memcpy(g_thread_name, name.data(), len);
    g_thread_name[len] = '\0';
}

void NameThread(std::string_view name)
{
    StoreThreadName(name);
}

std::string CurrentThreadName()
{
    return std::string{g_thread_name};
}

} // namespace util
