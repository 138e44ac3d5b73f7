#ifndef QUENDAL_UTIL_TIME_H
#define QUENDAL_UTIL_TIME_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/time.h>

/** The node's wall clock: 100-nanosecond ticks since 1970-01-01T00:00:00Z,
 *  replaced by the mock time when one is set. Safe from any thread. */
struct NodeClock {
    using rep = int64_t;
    using period = std::ratio<1, 10'000'000>;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<NodeClock>;
    static constexpr bool is_steady = false;

    /** The current time; ends the process if it is not positive. */
    static time_point now() noexcept;
    /** The current time in whole seconds since the epoch. */
    static int64_t Current() noexcept;
};

using NodeSeconds = std::chrono::time_point<NodeClock, std::chrono::seconds>;

using SteadyTimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

/** The monotonic clock; never mocked. For measuring intervals. */
SteadyTimePoint SteadyNow() noexcept;

/** The monotonic time taken while the program's static data was initialised. */
SteadyTimePoint ProcessStartTime() noexcept;

/** Blocks the calling thread for at least d; not interruptible. */
void SleepFor(std::chrono::nanoseconds d);

/** Whole seconds and the remaining microseconds, both truncated toward zero. */
struct timeval MillisecondsToTimeval(int64_t milliseconds);
struct timeval MillisecondsToTimeval(std::chrono::milliseconds ms);

/** Sets the mock time; zero switches it off. A negative value ends the process. */
void SetMockTime(std::chrono::seconds mock_time_in);
void SetMockTimeSeconds(int64_t seconds);
/** The mock time, zero when none is set. */
std::chrono::seconds CurrentMockTime();

/** "YYYY-MM-DDThh:mm:ssZ" of seconds since the epoch, in UTC. */
std::string FormatIso8601DateTime(int64_t seconds);
/** "YYYY-MM-DD" of seconds since the epoch, in UTC. */
std::string FormatIso8601Date(int64_t seconds);

/** The test-only options, each "name (description)". */
extern const std::vector<std::string> TEST_OPTIONS_DOC;

/** Whether value names one of the test-only options: the part of an entry
 *  before its first " (". */
bool IsTestOptionName(std::string_view value);

#endif // QUENDAL_UTIL_TIME_H
