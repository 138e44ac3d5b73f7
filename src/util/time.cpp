/*
 * Supplies the node's clocks and the text forms of times. NodeClock::now reads one atomic mock
 * value first and uses the system clock when it is zero, so SetMockTime steers everything that
 * goes through it, while the steady clock ignores the mock. Formatting splits seconds into a day
 * count and a time of day, then turns the day count into a date with integer arithmetic.
 */
#include <util/time.h>

#include <tinyformat/tinyformat.h>
#include <util/check.h>

#include <atomic>
#include <cassert>
#include <thread>

namespace {
std::atomic<int64_t> g_mock_time{0};
const SteadyTimePoint g_process_start{std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now())};

struct CivilDate {
    int year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a day count from 1970-01-01: eras of 400 years
// counted from 0000-03-01, so leap days fall at the end of each year.
CivilDate CivilFromDays(int32_t days)
{
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. Day 0 gives era 4, doe 135080,
    // yoe 369, doy 306 and mp 10, hence day 1 of month 1. January still belongs to the year begun
    // in March 1969, so the last line adds one and yields 1970.
    const int64_t z = static_cast<int64_t>(days) + 719468;
    // Subtracting 146096 makes the truncating division round down for negative z, which keeps doe
    // within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{static_cast<int>(y + (m <= 2)), m, d};
}

struct SplitTime {
    CivilDate date;
    int hours, minutes, seconds;
};

SplitTime Split(int64_t seconds)
{
    int64_t days = seconds / 86400;
    // Division truncates toward zero, so times before 1970 need the day before: -1 gives day -1
    // and 86399 seconds, that is 1969-12-31 23:59:59.
    if (seconds % 86400 < 0) --days;
    const int64_t day_seconds = seconds - days * 86400;
    const int hms = static_cast<int>(day_seconds);
    return SplitTime{CivilFromDays(static_cast<int32_t>(days)), hms / 3600, (hms % 3600) / 60, hms % 60};
}
} // namespace

NodeClock::time_point NodeClock::now() noexcept
{
    using namespace std::chrono_literals;
    const int64_t mock = g_mock_time.load(std::memory_order_relaxed);
    const duration ret = mock != 0 ? duration{std::chrono::seconds{mock}}
                                   : std::chrono::duration_cast<duration>(std::chrono::system_clock::now().time_since_epoch());
    assert(ret > 0s);
    return time_point{ret};
}

int64_t NodeClock::Current() noexcept
{
    // The count is in 100-nanosecond ticks, ten million to the second.
    return now().time_since_epoch().count() / 10'000'000;
}

SteadyTimePoint SteadyNow() noexcept
{
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
}

SteadyTimePoint ProcessStartTime() noexcept { return g_process_start; }

void SleepFor(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

struct timeval MillisecondsToTimeval(int64_t milliseconds)
{
    struct timeval tv;
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(milliseconds / 1000);
    // 1500 ms gives 1 s and 500000 us; -1500 ms gives -1 s and -500000 us, as the remainder takes
    // the dividend's sign.
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((milliseconds % 1000) * 1000);
    return tv;
}

struct timeval MillisecondsToTimeval(std::chrono::milliseconds ms) { return MillisecondsToTimeval(ms.count()); }

void SetMockTime(std::chrono::seconds mock_time_in)
{
    using namespace std::chrono_literals;
    Assert(mock_time_in >= 0s);
    g_mock_time.store(mock_time_in.count(), std::memory_order_relaxed);
}

void SetMockTimeSeconds(int64_t seconds) { SetMockTime(std::chrono::seconds{seconds}); }

std::chrono::seconds CurrentMockTime() { return std::chrono::seconds{g_mock_time.load(std::memory_order_relaxed)}; }

std::string FormatIso8601DateTime(int64_t seconds)
{
    const SplitTime t = Split(seconds);
    // Such years do not fit the four digits of the fixed template below.
    if (t.date.year < 0 || t.date.year > 9999) {
        return tinyformat::format("%04i-%02u-%02uT%02i:%02i:%02iZ", t.date.year, t.date.month, t.date.day, t.hours,
                                  t.minutes, t.seconds);
    }
    // Every log line and every new tip carries one: the digits are written
    // directly, as the format above would write them.
    char text[] = "0000-00-00T00:00:00Z";
    const auto put = [&](size_t at, unsigned value, size_t width) {
        // Digits go in from the right with leading zeros, so 7 at width 2 gives "07"; digits
        // beyond the width would be dropped.
        for (size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<unsigned>(t.date.year), 4);
    put(5, t.date.month, 2);
    put(8, t.date.day, 2);
    put(11, static_cast<unsigned>(t.hours), 2);
    put(14, static_cast<unsigned>(t.minutes), 2);
    put(17, static_cast<unsigned>(t.seconds), 2);
    return std::string{text, sizeof(text) - 1};
}

std::string FormatIso8601Date(int64_t seconds)
{
    const SplitTime t = Split(seconds);
    return tinyformat::format("%04i-%02u-%02u", t.date.year, t.date.month, t.date.day);
}

const std::vector<std::string> TEST_OPTIONS_DOC{
    "addrman (use deterministic addrman)",
    "reindex_after_failure_noninteractive_yes (When asked for a reindex after failure interactively, simulate as-if answered with 'yes')",
    "bip94 (enforce BIP94 consensus rules)",
};

bool IsTestOptionName(std::string_view value)
{
    for (const std::string& entry : TEST_OPTIONS_DOC) {
        // An entry without " (" would be compared whole, since find then returns npos.
        if (std::string_view{entry}.substr(0, entry.find(" (")) == value) return true;
    }
    return false;
}
