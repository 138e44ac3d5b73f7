#include <noui.h>

#include <node/interface_ui.h>
#include <test/util/log_to_stderr.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace {

// Runs every case in a death-test child and exits 0 when nothing answered true.
[[noreturn]] void ShowEveryStyle()
{
    StartLoggingToStderr();
    const bilingual_str text{BilingualFromString("plain")};
    const unsigned int styles[]{NodeUiSignals::StyleInformation, NodeUiSignals::StyleWarning,
                                NodeUiSignals::StyleError, 0x10040402,
                                NodeUiSignals::StyleError | NodeUiSignals::StyleSecure};
    bool answered{false};
    for (size_t i{0}; i < std::size(styles); ++i) {
        std::cerr << "M" << i << std::endl;
        answered |= noui_ThreadSafeMessageBox(text, styles[i]);
    }
    std::cerr << "Q" << std::endl;
    answered |= noui_ThreadSafeQuestionBox(BilingualFromString("Rebuild now?"), "no-ui text",
                                           NodeUiSignals::StyleError);
    noui_InitMessage("loading");
    std::cerr << "END" << std::endl;
    std::_Exit(answered ? 1 : 0);
}

// The log goes to stderr too, so each case shows its log line (if any)
// followed by the console line.
TEST(NoUiDeathTest, MessageBoxLogsByStyleAndAlwaysWritesToStderr)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ShowEveryStyle(), ::testing::ExitedWithCode(0),
                "M0\nplain\nInformation: plain\n"
                "M1\n\\[warning\\] plain\nWarning: plain\n"
                "M2\n\\[error\\] plain\nError: plain\n"
                "M3\nplain\nplain\n"
                "M4\nError: plain\n"
                "Q\n\\[error\\] no-ui text\nError: no-ui text\n"
                "init message: loading\nEND");
}

} // namespace
