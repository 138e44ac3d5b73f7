#include <compat/entropy.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

extern char** environ;

namespace compat {

bool ReadSystemRandom(std::span<unsigned char> out) noexcept
{
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

uint64_t ReadTimestampCounter() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
#endif
}

uint64_t SystemTimeAsFileTime() noexcept
{
    // Seconds from 1601-01-01 to 1970-01-01.
    constexpr uint64_t EPOCH_DIFF = 11644473600ULL;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<uint64_t>(ts.tv_sec) + EPOCH_DIFF) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

std::optional<std::string> ComputerName()
{
    // Room for 16 characters with the terminator; a longer name is a failure.
    char buf[16];
    if (gethostname(buf, sizeof(buf)) != 0) return std::nullopt;
    const void* nul = std::memchr(buf, '\0', sizeof(buf));
    if (!nul) return std::nullopt;
    return std::string(buf, static_cast<const char*>(nul) - buf);
}

uint32_t CurrentProcessId() noexcept
{
    return static_cast<uint32_t>(getpid());
}

uint32_t CurrentThreadId() noexcept
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint32_t CurrentRuntimeThreadId() noexcept
{
    return static_cast<uint32_t>((uintptr_t)pthread_self());
}

char** EnvironmentTable() noexcept
{
    return environ;
}

} // namespace compat
