#ifndef QUENDAL_UTIL_THREADNAMES_H
#define QUENDAL_UTIL_THREADNAMES_H

#include <string>
#include <string_view>

namespace util {

//! Store `name` as the calling thread's name for log lines. The operating
//! system's own thread name is left unchanged. At most 127 bytes are kept.
void NameThread(std::string_view name);

//! Same as NameThread; used by threads that name themselves (e.g. "main").
void StoreThreadName(std::string_view name);

//! The calling thread's stored name, empty when none was stored.
std::string CurrentThreadName();

} // namespace util

#endif // QUENDAL_UTIL_THREADNAMES_H
