/*
 * Connects callbacks to the process-wide NodeUiSignals, raises the signals through their static
 * emitters and compares what the callbacks recorded and answered with literal expectations. The
 * tests hold their connections in scoped_connection objects, which disconnect on destruction, so
 * one test's callbacks do not linger into the next. Message and question boxes also return a
 * value, and there the order of connection matters, since the callback connected last decides. The
 * final test connects to eleven signals at once, so a call that reached a foreign signal would be
 * noticed.
 */
#include <node/interface_ui.h>

#include <chain.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using S = NodeUiSignals;

// Owns copies of both texts, because the callback gets the message only by reference for the
// length of the call.
struct Seen {
    std::string text;
    std::string localized;
    unsigned int style;
};

TEST(NodeUiSignalsTest, InitReportsUseTheirStylesAndErrorsAnswerFalse)
{
    // With no callback connected there is no answer to pass on, and both boxes then give false.
    // These calls come before the connections, so they do not count in seen.
    EXPECT_FALSE(S::ThreadSafeMessageBox(BilingualFromString("nobody listens"), 0));
    EXPECT_FALSE(S::ThreadSafeQuestionBox(BilingualFromString("nobody listens"), "", 0));

    // Declared before the connections whose callback writes to it, so it is destroyed only after
    // they have disconnected.
    std::vector<Seen> seen;
    boost::signals2::scoped_connection first{S::ConnectThreadSafeMessageBox(
        [&](const bilingual_str& m, unsigned int style) {
            seen.push_back({m.source_text, m.localized_text, style});
            return false;
        })};
    // Callbacks run in order of connection, so this true replaces the recorder's false as the
    // answer of the plain box.
    boost::signals2::scoped_connection second{
        S::ConnectThreadSafeMessageBox([](const bilingual_str&, unsigned int) { return true; })};

    // The last callback's answer, except that an error report is false whatever they answer.
    EXPECT_TRUE(S::ThreadSafeMessageBox(BilingualFromString("ask"), 0));
    EXPECT_FALSE(S::InitError(BilingualFromString("bad")));
    S::InitWarning(BilingualFromString("careful"));
    EXPECT_FALSE(S::InitErrorWithDetails(bilingual_str{"Failed", "Kaputt"}, {"line one", "line two"}));
    EXPECT_FALSE(S::InitErrorWithDetails(BilingualFromString("bare"), {}));

    // One entry each for ask, bad, careful, Failed and bare.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[1].text, "bad");
    EXPECT_EQ(seen[1].style, 0x10000402u);
    EXPECT_EQ(seen[2].text, "careful");
    EXPECT_EQ(seen[2].style, 0x10000401u);
    // The heading gets a colon and each detail a line of its own; the same details follow the
    // translated heading. An empty list, as in the last call, adds no colon.
    EXPECT_EQ(seen[3].text, "Failed:\nline one\nline two");
    EXPECT_EQ(seen[3].localized, "Kaputt:\nline one\nline two");
    EXPECT_EQ(seen[3].style, 0x10000402u);
    EXPECT_EQ(seen[4].text, "bare");
    EXPECT_EQ(S::StyleButtonMask, 0x7FD4400u);
}

TEST(NodeUiSignalsTest, QuestionBoxAnswersTheLastCallback)
{
    std::vector<std::string> asked;
    boost::signals2::scoped_connection yes{S::ConnectThreadSafeQuestionBox(
        [&](const bilingual_str& m, const std::string& noninteractive, unsigned int style) {
            asked.push_back(m.source_text + "|" + noninteractive + "|" + std::to_string(style));
            return true;
        })};
    boost::signals2::scoped_connection no{S::ConnectThreadSafeQuestionBox(
        [](const bilingual_str&, const std::string&, unsigned int) { return false; })};
    EXPECT_FALSE(S::ThreadSafeQuestionBox(BilingualFromString("Rebuild?"), "rebuilding", 7));
    // With the second callback gone the recorder is the last one left, so its true becomes the
    // answer. It also ran for the first question, but was overruled there.
    no.disconnect();
    EXPECT_TRUE(S::ThreadSafeQuestionBox(BilingualFromString("Again?"), "again", 8));
    EXPECT_EQ(asked, (std::vector<std::string>{"Rebuild?|rebuilding|7", "Again?|again|8"}));
}

// Each emitter reaches its own signal's callbacks with its arguments, and no other.
TEST(NodeUiSignalsTest, EachEmitterRaisesItsOwnSignal)
{
    std::vector<std::string> events;
    std::vector<boost::signals2::scoped_connection> slots;
    auto note = [&](std::string text) { events.push_back(std::move(text)); };
    slots.emplace_back(S::ConnectThreadSafeMessageBox([&](const bilingual_str& m, unsigned int) {
        note("box " + m.source_text);
        return false;
    }));
    slots.emplace_back(S::ConnectThreadSafeQuestionBox([&](const bilingual_str& m, const std::string&, unsigned int) {
        note("question " + m.source_text);
        return false;
    }));
    slots.emplace_back(S::ConnectInitMessage([&](const std::string& m) { note("init " + m); }));
    slots.emplace_back(S::ConnectWalletsLoading([&] { note("wallets"); }));
    slots.emplace_back(S::ConnectPeerCountChanged([&](int n) { note("peers " + std::to_string(n)); }));
    slots.emplace_back(S::ConnectNetworkActiveChanged([&](bool on) { note(on ? "net on" : "net off"); }));
    slots.emplace_back(S::ConnectNotifyAlertChanged([&] { note("alert"); }));
    slots.emplace_back(S::ConnectProgressUpdate(
        [&](const std::string& title, int percent, bool resume) { note(title + std::to_string(percent) + (resume ? "r" : "")); }));
    slots.emplace_back(S::ConnectNotifyBlockTip([&](SynchronizationState state, const CBlockIndex& tip, double progress) {
        // For the tip raised below this gives "tip 12 2 1": the height, the numeric value of
        // POST_INIT, and 1 because 0.5 is greater than 0.4.
        note("tip " + std::to_string(tip.nHeight) + " " + std::to_string(int(state)) + " " + std::to_string(progress > 0.4));
    }));
    slots.emplace_back(S::ConnectNotifyHeaderTip([&](SynchronizationState, int64_t height, int64_t time, bool presync) {
        note("header " + std::to_string(height) + " " + std::to_string(time) + (presync ? " presync" : ""));
    }));
    slots.emplace_back(S::ConnectBanListChanged([&] { note("bans"); }));

    CBlockIndex tip;
    tip.nHeight = 12;
    S::ThreadSafeMessageBox(BilingualFromString("m"), 0);
    S::ThreadSafeQuestionBox(BilingualFromString("q"), "", 0);
    S::InitMessage("loading");
    S::WalletsLoading();
    S::PeerCountChanged(8);
    S::NetworkActiveChanged(false);
    S::NotifyAlertChanged();
    S::ProgressUpdate("verify ", 40, true);
    S::NotifyBlockTip(SynchronizationState::POST_INIT, tip, 0.5);
    S::NotifyHeaderTip(SynchronizationState::INIT_DOWNLOAD, 30, 1700, true);
    S::BanListChanged();
    // Comparing the whole list checks the order and the count as well as the arguments.
    EXPECT_EQ(events, (std::vector<std::string>{"box m", "question q", "init loading", "wallets", "peers 8", "net off",
                                                "alert", "verify 40r", "tip 12 2 1", "header 30 1700 presync",
                                                "bans"}));
}

} // namespace
