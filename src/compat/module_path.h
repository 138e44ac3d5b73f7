#ifndef QUENDAL_COMPAT_MODULE_PATH_H
#define QUENDAL_COMPAT_MODULE_PATH_H

#include <string>

/** Longest program path kept, as the platform's module-file-name query has it. */
inline constexpr size_t MAX_MODULE_PATH = 259;

/** The full path of the running program, cut after MAX_MODULE_PATH bytes;
 *  empty when the system cannot tell it. Read anew on every call. */
std::string ModuleFileName();

#endif // QUENDAL_COMPAT_MODULE_PATH_H
