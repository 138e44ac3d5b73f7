/*
 * Tests the checking helpers: Assert, which ends the process, CHECK_NONFATAL, which throws, and
 * the locations and report text that go with them. Failures that abort run in death-test children
 * and are matched by their standard error output. The small functions in the unnamed namespace
 * appear in the expected texts by name, signature or expression, so rewording one breaks a test.
 */
#include <util/check.h>
#include <util/source_location.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {
int CheckedPositive(int x)
{
    Assert(x > 0);
    return x;
}

// The macro has to be expanded inside this body, because a source location names the function it
// stands in.
SourceLocation HereFromALongFunctionName_ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789() { return QUENDAL_SOURCE_LOCATION(); }

// Its text must never show up: abort() skips atexit handlers, and the anchors ^ and $ in the
// pattern leave no room for a second line.
void ExitHandler() { std::fputs("exit handler ran\n", stderr); }
} // namespace

TEST(AssertDeathTest, FailedCheckWritesOneLineAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EQ(CheckedPositive(3), 3);
    // The line names file, line, full signature and expression; exit handlers do not run.
    EXPECT_DEATH(
        {
            std::atexit(ExitHandler);
            CheckedPositive(-1);
        },
        "^src/test/check_tests.cpp:[0-9]+ int [{(]anonymous[^:]*::CheckedPositive[(]int[)]: Assertion `x > 0' failed.\n$");
}

TEST(AssertDeathTest, ReportAssertionFailureFormat)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ReportAssertionFailure(std::source_location::current(), "a == b"),
                 "check_tests.cpp:[0-9]+ .*: Assertion `a == b' failed.");
}

TEST(Assert, PassesValueThrough)
{
    auto p = std::make_unique<int>(5);
    // A unique_ptr cannot be copied, so this compiles only because Assert hands its argument on
    // without a copy.
    EXPECT_EQ(*Assert(p), 5);
    EXPECT_EQ(Assume(7), 7);
}

TEST(SourceLocation, KeepsWholeFunctionName)
{
    const SourceLocation loc = HereFromALongFunctionName_ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789();
    EXPECT_EQ(loc.function_name_short(), "HereFromALongFunctionName_ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789");
    EXPECT_EQ(std::string{loc.file_name()}, "src/test/check_tests.cpp");
    EXPECT_GT(loc.line(), 0u);
    EXPECT_NE(std::string{loc.function_name()}.find("HereFromALongFunctionName"), std::string::npos);
}

TEST(InternalBugReport, FourLinesWithLocationAndVersion)
{
    // Taken once and used for the report and the expectation alike, so no line number is written
    // into the test.
    const auto loc = std::source_location::current();
    const std::string report = FormatInternalBugReport("x", loc);
    const std::string expected = "Internal bug detected: x\n" + std::string{loc.file_name()} + ":" + std::to_string(loc.line()) + " (" +
                                 loc.function_name() + ")\nZolta Core v31.1.12\nPlease report this issue here: ";
    // The comparison stops after "here: "; what follows is held only to the final newline and the
    // count of four lines.
    EXPECT_EQ(report.substr(0, expected.size()), expected);
    EXPECT_EQ(report.back(), '\n');
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 4);
}

TEST(CheckNonFatal, ThrowsOnFalseNullAndEmpty)
{
    int* null = nullptr;
    std::optional<int> empty;
    // The pointer and the optional are judged by their conversion to bool, so null and empty count
    // as failed checks.
    EXPECT_THROW(CHECK_NONFATAL(null), NonFatalCheckError);
    EXPECT_THROW(CHECK_NONFATAL(empty), NonFatalCheckError);
    EXPECT_THROW(CHECK_NONFATAL(1 == 2), NonFatalCheckError);

    int value = 4;
    int* p = &value;
    // Equal addresses show that the variable itself comes back, not a copy of it.
    EXPECT_EQ(&CHECK_NONFATAL(p), &p);
    std::optional<int> full{9};
    EXPECT_EQ(*CHECK_NONFATAL(full), 9);
    try {
        CHECK_NONFATAL(empty.has_value());
    } catch (const NonFatalCheckError& e) {
        // rfind with position 0 can match only at the start, which makes it a prefix test and
        // leaves the line number open.
        EXPECT_EQ(std::string{e.what()}.rfind("Internal bug detected: empty.has_value()\nsrc/test/check_tests.cpp:", 0), 0u);
    }
}
