#ifndef QUENDAL_COMPAT_ENTROPY_H
#define QUENDAL_COMPAT_ENTROPY_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The platform's entropy sources, as the random-number generator expects
// them. Every function may be called from any thread.

namespace compat {

//! Fills out from the operating system's cryptographic generator (getrandom,
//! retried on interruption and short reads). False on any failure.
[[nodiscard]] bool ReadSystemRandom(std::span<unsigned char> out) noexcept;

//! The processor's time-stamp counter, or a nanosecond clock where there is none.
uint64_t ReadTimestampCounter() noexcept;

//! The system time as a file time: 100-nanosecond intervals since 1601-01-01 UTC.
uint64_t SystemTimeAsFileTime() noexcept;

//! This machine's host name when it fits in 15 characters (no terminator).
std::optional<std::string> ComputerName();

//! The process id, the kernel's thread id and the thread library's thread id.
uint32_t CurrentProcessId() noexcept;
uint32_t CurrentThreadId() noexcept;
uint32_t CurrentRuntimeThreadId() noexcept;

//! The process's environment table (null-terminated array of "NAME=value").
char** EnvironmentTable() noexcept;

} // namespace compat

#endif // QUENDAL_COMPAT_ENTROPY_H
