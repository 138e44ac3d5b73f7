/*
 * Tests the registry of active warnings: what raising and clearing return, when the alert signal
 * fires, in which order messages are listed, and how they turn into JSON. Each test builds its own
 * registry, so no warning carries over from one test to the next. The list order matters beyond
 * display, because the single-string JSON form takes the last entry.
 */
#include <node/warnings.h>

#include <node/interface_ui.h>

#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps only source_text, so order and wording can be compared with plain strings.
std::vector<std::string> Texts(const node::Warnings& warnings)
{
    std::vector<std::string> texts;
    for (const auto& message : warnings.ActiveMessages()) texts.push_back(message.source_text);
    return texts;
}

TEST(NodeWarnings, RaisingTwiceKeepsTheFirstMessageAndSignalsOnce)
{
    node::Warnings warnings;
    // Each signal sees the registry already changed and unlocked.
    std::vector<size_t> alerts;
    // Declared after warnings and alerts, so it disconnects before the objects its lambda refers
    // to are destroyed.
    boost::signals2::scoped_connection slot{
        NodeUiSignals::ConnectNotifyAlertChanged([&] { alerts.push_back(warnings.ActiveMessages().size()); })};

    EXPECT_TRUE(warnings.Raise(node::Warning::ClockOutOfSync, BilingualFromString("first")));
    EXPECT_FALSE(warnings.Raise(node::Warning::ClockOutOfSync, BilingualFromString("second")));
    EXPECT_EQ(Texts(warnings), std::vector<std::string>{"first"});
    EXPECT_EQ(alerts, std::vector<size_t>{1});

    EXPECT_TRUE(warnings.Clear(node::Warning::ClockOutOfSync));
    EXPECT_FALSE(warnings.Clear(node::Warning::ClockOutOfSync));
    EXPECT_FALSE(warnings.Clear(kernel::KernelWarning::LARGE_WORK_INVALID_CHAIN));
    // Only the clear that removed something signalled; its handler saw 0 messages left.
    EXPECT_EQ(alerts, (std::vector<size_t>{1, 0}));
    EXPECT_TRUE(Texts(warnings).empty());
}

TEST(NodeWarnings, KernelWarningsComeBeforeNodeWarnings)
{
    node::Warnings warnings;
    warnings.Raise(node::Warning::FatalInternalError, BilingualFromString("fatal"));
    warnings.Raise(node::Warning::ClockOutOfSync, BilingualFromString("clock"));
    warnings.Raise(kernel::KernelWarning::LARGE_WORK_INVALID_CHAIN, BilingualFromString("fork"));
    warnings.Raise(kernel::KernelWarning::UNKNOWN_NEW_RULES_ACTIVATED, BilingualFromString("rules"));
    // Raised as fatal, clock, fork, rules, so a list in raising order would fail here.
    EXPECT_EQ(Texts(warnings), (std::vector<std::string>{"rules", "fork", "clock", "fatal"}));

    // A kernel and a node warning with the same number are different warnings.
    EXPECT_TRUE(warnings.Clear(kernel::KernelWarning::UNKNOWN_NEW_RULES_ACTIVATED));
    EXPECT_EQ(Texts(warnings), (std::vector<std::string>{"fork", "clock", "fatal"}));
}

TEST(NodeWarnings, JsonFormIsTheListOrTheLastMessage)
{
    node::Warnings warnings;
    EXPECT_EQ(node::WarningsToJson(warnings, true).serialize(), "\"\"");
    EXPECT_EQ(node::WarningsToJson(warnings, false).serialize(), "[]");
    warnings.Raise(node::Warning::ClockOutOfSync, bilingual_str{"clock", "Uhr"});
    warnings.Raise(kernel::KernelWarning::LARGE_WORK_INVALID_CHAIN, BilingualFromString("fork"));
    // Fork was raised later, but clock is last in the list; its source text is used, not "Uhr".
    EXPECT_EQ(node::WarningsToJson(warnings, true).serialize(), "\"clock\"");
    EXPECT_EQ(node::WarningsToJson(warnings, false).serialize(), "[\"fork\",\"clock\"]");
}

} // namespace
