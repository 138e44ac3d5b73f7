#ifndef QUENDAL_UTIL_THREAD_H
#define QUENDAL_UTIL_THREAD_H

#include <functional>
#include <string_view>

namespace util {

/** The thread function of every named node thread: names the calling thread,
 *  logs its start and exit around body, and reports an exception escaping
 *  body before raising it again (which ends the thread and the process). */
void TraceThread(std::string_view thread_name, std::function<void()> thread_func);

} // namespace util

#endif // QUENDAL_UTIL_THREAD_H
