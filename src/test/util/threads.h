#ifndef QUENDAL_TEST_UTIL_THREADS_H
#define QUENDAL_TEST_UTIL_THREADS_H

// The threads of the calling process as the system lists them, for tests
// that check that nothing is left running.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

//! Threads of this process, the calling one included.
inline size_t ThreadCount()
{
    size_t n{0};
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator{"/proc/self/task"}) ++n;
    return n;
}

//! Their names as the system shows them (at most 15 bytes each).
inline std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::string name;
        std::getline(std::ifstream{entry.path() / "comm"}, name);
        names.push_back(name);
    }
    return names;
}

#endif // QUENDAL_TEST_UTIL_THREADS_H
