/*
 * Pins the exact text of exception reports, with and without a caught exception, and the framed
 * form that goes to stderr.
 */
#include <util/exception.h>

#include <compat/module_path.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

TEST(DescribeException, TypedReportHasThreeLinesUnknownTwo)
{
    const std::string program = ModuleFileName();
    ASSERT_FALSE(program.empty());
    // The expected reports embed this path, so it is checked first on its own.
    EXPECT_NE(program.find("test_quendal"), std::string::npos);

    const std::logic_error e{"bad state"};
    EXPECT_EQ(DescribeException(&e, "net"),
              "EXCEPTION: std::logic_error       \nbad state       \n" + program + " in net       \n");
    const std::string unknown = DescribeException(nullptr, "msghand");
    EXPECT_EQ(unknown, "UNKNOWN EXCEPTION       \n" + program + " in msghand       \n");
    // Without an exception there is no separate message line: the heading and the program line
    // remain.
    EXPECT_EQ(std::count(unknown.begin(), unknown.end(), '\n'), 2);
}

TEST(PrintExceptionContinue, WritesRuleAndReportToStderr)
{
    const std::runtime_error e{"oops"};
    ::testing::internal::CaptureStderr();
    // Capturing is already on here; GetCapturedStderr ends it and returns what was written.
    PrintExceptionContinue(&e, "scheduler");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "\n\n************************\n" + DescribeException(&e, "scheduler") + "\n");
}
