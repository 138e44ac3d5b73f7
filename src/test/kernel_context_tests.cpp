#include <kernel/context.h>

#include <key.h>
#include <test/util/log_to_stderr.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>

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
        ".*Using the '[^']+' ChaCha20 implementation\n.*Using the '[^']+' Poly1305 implementation\n"
        ".*Using the '[^']+' ChaCha20-Poly1305 implementation\nEND");
}

namespace {

// Exits 0 when a key context signs while it lives and a new one can follow it.
[[noreturn]] void KeyContextLifecycle()
{
    {
        kernel::KeyContext first;
        if (!CheckKeyContext()) std::_Exit(1);
    }
    auto second{std::make_unique<kernel::KeyContext>()};
    if (!CheckKeyContext()) std::_Exit(2);
    second.reset();
    std::_Exit(0);
}

} // namespace

TEST(KernelContextDeathTest, KeyContextOwnsTheSigningContext)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(KeyContextLifecycle(), ::testing::ExitedWithCode(0), "");
    // A second owner while one lives is a programming error.
    EXPECT_DEATH(
        {
            kernel::KeyContext first;
            kernel::KeyContext second;
        },
        "secp256k1_context_sign == nullptr");
}
