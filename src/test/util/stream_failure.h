#ifndef QUENDAL_TEST_UTIL_STREAM_FAILURE_H
#define QUENDAL_TEST_UTIL_STREAM_FAILURE_H

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <system_error>

namespace test {

/** The message of the stream failure that f raises, or "no failure". */
template <typename F>
std::string StreamFailureMessage(F&& f)
{
    try {
        f();
    } catch (const std::ios_base::failure& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::io_errc::stream));
        return e.what();
    }
    return "no failure";
}

} // namespace test

#define EXPECT_STREAM_FAILURE(expr, msg) EXPECT_EQ(::test::StreamFailureMessage([&] { expr; }), msg)

#endif // QUENDAL_TEST_UTIL_STREAM_FAILURE_H
