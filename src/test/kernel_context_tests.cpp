#include <kernel/context.h>

#include <test/util/log_to_stderr.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

TEST(KernelContextDeathTest, SetUpRunsAndLogsOncePerProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child logs to standard error; the second context must add nothing
    // between the last choice and the marker.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            kernel::Context first;
            kernel::Context second;
            std::cerr << "END" << std::endl;
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Using the '[^']+' SHA256 implementation\n.*Using the '[^']+' SHA512 implementation\n"
        ".*Using the '[^']+' ChaCha20 implementation\n.*Using the '[^']+' Poly1305 implementation\nEND");
}
