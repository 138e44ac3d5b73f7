/*
 * Tests what a fatal error sets off: a message box, an exit status of 1, a shutdown request and a
 * stored warning. The first test swaps in a marking translator and a counting request function,
 * then makes a series of calls whose box and request counts add up, so its steps depend on their
 * order. The second runs its call in a child process, because it ends by exiting.
 */
#include <node/abort.h>

#include <node/interface_ui.h>
#include <node/warnings.h>
#include <test/util/log_to_stderr.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AbortNode, ReportsTranslatedAndUntranslatedMessageAndSetsExitStatus)
{
    const TranslationFunction saved{g_translation_function};
    g_translation_function = [](const char* text) { return std::string{"T:"} + text; };
    std::vector<bilingual_str> boxes;
    boost::signals2::scoped_connection slot{NodeUiSignals::ConnectThreadSafeMessageBox(
        [&](const bilingual_str& message, unsigned int style) {
            EXPECT_EQ(style, NodeUiSignals::STYLE_INIT_ERROR);
            boxes.push_back(message);
            return true;
        })};

    std::atomic<int> exit_status{0};
    node::Warnings warnings;
    int requests{0};
    const std::function<bool()> request{[&] { ++requests; return true; }};
    node::AbortNode(request, exit_status, bilingual_str{"Corrupt block", "Block kaputt"}, &warnings);
    // Put back before the first ASSERT, which returns from the test on failure and would leave the
    // translator in place for later tests.
    g_translation_function = saved;

    const std::string prefix{"A fatal internal error occurred, see debug.log for details: "};
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].source_text, prefix + "Corrupt block");
    EXPECT_EQ(boxes[0].localized_text, "T:" + prefix + "Block kaputt");
    EXPECT_EQ(exit_status.load(), 1);
    EXPECT_EQ(requests, 1);
    ASSERT_EQ(warnings.ActiveMessages().size(), 1u);
    EXPECT_EQ(warnings.ActiveMessages()[0].source_text, "Corrupt block");

    // A second fatal error keeps the first message; without a registry or a
    // request function the rest still happens.
    node::AbortNode(request, exit_status, BilingualFromString("later"), &warnings);
    EXPECT_EQ(warnings.ActiveMessages()[0].source_text, "Corrupt block");
    exit_status = 0;
    node::AbortNode({}, exit_status, BilingualFromString("alone"), nullptr);
    EXPECT_EQ(exit_status.load(), 1);
    EXPECT_EQ(boxes.size(), 3u);

    // The same failure again, as every write on a full disk gives, is told once.
    for (int i = 0; i < 3; ++i) {
        node::AbortNode(request, exit_status, bilingual_str{"Corrupt block", "Block kaputt"}, &warnings);
    }
    EXPECT_EQ(boxes.size(), 3u);
    // Repeats suppress the box but not the request: one each from the first call and from "later",
    // none from "alone", three from the loop.
    EXPECT_EQ(requests, 5);
}

TEST(AbortNodeDeathTest, LogsAFailedShutdownRequest)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code is 0 only if the status became 1 although the request function
    // returned false.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            std::atomic<int> exit_status{0};
            node::AbortNode([] { return false; }, exit_status, BilingualFromString("x"), nullptr);
            std::_Exit(exit_status.load() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "\\[error\\] Failed to send shutdown signal\n");
    GTEST_FLAG_SET(death_test_style, "fast");
}

} // namespace
