#include <node/interface_ui.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Seen {
    std::string text;
    unsigned int style;
};

TEST(NodeUiSignalsTest, InitReportsRaiseMessageSignal)
{
    EXPECT_FALSE(NodeUiSignals::ThreadSafeMessageBox(BilingualFromString("nobody listens"), 0));

    std::vector<Seen> seen;
    boost::signals2::scoped_connection first{NodeUiSignals::ConnectThreadSafeMessageBox(
        [&](const bilingual_str& m, unsigned int style) { seen.push_back({m.source_text, style}); return false; })};
    boost::signals2::scoped_connection second{NodeUiSignals::ConnectThreadSafeMessageBox(
        [](const bilingual_str&, unsigned int) { return true; })};

    EXPECT_TRUE(NodeUiSignals::ThreadSafeMessageBox(BilingualFromString("ask"), 0));
    // An error report is false whatever the callbacks answer.
    EXPECT_FALSE(NodeUiSignals::InitError(BilingualFromString("bad")));
    NodeUiSignals::InitWarning(BilingualFromString("careful"));

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].text, "bad");
    EXPECT_EQ(seen[1].style, 0x10000202u);
    EXPECT_EQ(seen[2].text, "careful");
    EXPECT_EQ(seen[2].style, 0x10000201u);
}

} // namespace
