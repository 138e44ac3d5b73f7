#ifndef QUENDAL_TEST_UTIL_SANITIZER_H
#define QUENDAL_TEST_UTIL_SANITIZER_H

// Which sanitizer instruments the test program, for the few tests whose
// premise an instrumented build cannot meet (they skip with the reason) and
// for time limits.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUENDAL_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define QUENDAL_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QUENDAL_ASAN)
#define QUENDAL_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(QUENDAL_TSAN)
#define QUENDAL_TSAN 1
#endif

namespace test {
#ifdef QUENDAL_ASAN
inline constexpr bool UNDER_ADDRESS_SANITIZER{true};
#else
inline constexpr bool UNDER_ADDRESS_SANITIZER{false};
#endif
#ifdef QUENDAL_TSAN
inline constexpr bool UNDER_THREAD_SANITIZER{true};
#else
inline constexpr bool UNDER_THREAD_SANITIZER{false};
#endif
inline constexpr bool UNDER_SANITIZER{UNDER_ADDRESS_SANITIZER || UNDER_THREAD_SANITIZER};
//! How much a time limit is stretched for instrumented code. Such limits catch
//! blow-ups, not small slowdowns, so a generous factor keeps their point.
inline constexpr double TIME_LIMIT_SCALE{UNDER_THREAD_SANITIZER ? 10.0 : UNDER_ADDRESS_SANITIZER ? 4.0 : 1.0};
} // namespace test

#endif // QUENDAL_TEST_UTIL_SANITIZER_H
