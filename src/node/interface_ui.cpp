/*
 * Routes each node event or question to the callbacks registered for it. The public static methods
 * meet in Hub(): a Connect method adds a callback to one signal, the emitter of the same event
 * calls that signal, and neither side knows the other. The two message signals hand a bool back to
 * the emitter; the others return nothing. InitError, InitErrorWithDetails and InitWarning have no
 * signal of their own and go out through the message box with a fixed style. A callback must be
 * connected before an event to receive it, since nothing is stored for later.
 */
#include <node/interface_ui.h>

#include <tinyformat/tinyformat.h>

#include <boost/signals2/optional_last_value.hpp>
#include <boost/signals2/signal.hpp>

namespace {

// The combiner wraps the last callback's result in an optional that is empty when nothing is
// connected, so an emission without listeners still has a defined result for the emitters to
// unwrap.
template <typename Signature>
using AnswerSignal = boost::signals2::signal<Signature, boost::signals2::optional_last_value<bool>>;

// The eleven signals, in one object built on first use so that static
// objects may report during start-up.
struct Signals {
    AnswerSignal<bool(const bilingual_str&, unsigned int)> message_box;
    AnswerSignal<bool(const bilingual_str&, const std::string&, unsigned int)> question_box;
    boost::signals2::signal<void(const std::string&)> init_message;
    boost::signals2::signal<void()> wallets_loading;
    boost::signals2::signal<void(int)> peer_count_changed;
    boost::signals2::signal<void(bool)> network_active_changed;
    boost::signals2::signal<void()> alert_changed;
    boost::signals2::signal<void(const std::string&, int, bool)> progress_update;
    boost::signals2::signal<void(SynchronizationState, const CBlockIndex&, double)> block_tip;
    boost::signals2::signal<void(SynchronizationState, int64_t, int64_t, bool)> header_tip;
    boost::signals2::signal<void()> ban_list_changed;
};

Signals& Hub()
{
    // The language runs this construction once even when several threads make the first call
    // together.
    static Signals signals;
    return signals;
}

} // namespace

bool NodeUiSignals::ThreadSafeMessageBox(const bilingual_str& message, unsigned int style)
{
    // Every connected callback runs, but earlier answers are dropped: answers of true and then
    // false give false.
    return Hub().message_box(message, style).value_or(false);
}

bool NodeUiSignals::ThreadSafeQuestionBox(const bilingual_str& message, const std::string& noninteractive_message,
                                          unsigned int style)
{
    return Hub().question_box(message, noninteractive_message, style).value_or(false);
}

void NodeUiSignals::InitMessage(const std::string& message) { Hub().init_message(message); }
void NodeUiSignals::WalletsLoading() { Hub().wallets_loading(); }
void NodeUiSignals::PeerCountChanged(int connections) { Hub().peer_count_changed(connections); }
void NodeUiSignals::NetworkActiveChanged(bool network_active) { Hub().network_active_changed(network_active); }
void NodeUiSignals::NotifyAlertChanged() { Hub().alert_changed(); }

void NodeUiSignals::ProgressUpdate(const std::string& title, int percent, bool resume_possible)
{
    Hub().progress_update(title, percent, resume_possible);
}

void NodeUiSignals::NotifyBlockTip(SynchronizationState state, const CBlockIndex& tip, double verification_progress)
{
    Hub().block_tip(state, tip, verification_progress);
}

void NodeUiSignals::NotifyHeaderTip(SynchronizationState state, int64_t height, int64_t time, bool presync)
{
    Hub().header_tip(state, height, time, presync);
}

void NodeUiSignals::BanListChanged() { Hub().ban_list_changed(); }

boost::signals2::connection NodeUiSignals::ConnectThreadSafeMessageBox(MessageBoxFn fn)
{
    // As in the connectors below, the returned connection is the handle for ending the
    // subscription. Merely destroying it does not disconnect, because a plain signals2 connection
    // is not a scoped one.
    return Hub().message_box.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectThreadSafeQuestionBox(QuestionBoxFn fn)
{
    return Hub().question_box.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectInitMessage(InitMessageFn fn)
{
    return Hub().init_message.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectWalletsLoading(WalletsLoadingFn fn)
{
    return Hub().wallets_loading.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectPeerCountChanged(PeerCountChangedFn fn)
{
    return Hub().peer_count_changed.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectNetworkActiveChanged(NetworkActiveChangedFn fn)
{
    return Hub().network_active_changed.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectNotifyAlertChanged(AlertChangedFn fn)
{
    return Hub().alert_changed.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectProgressUpdate(ProgressFn fn)
{
    return Hub().progress_update.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectNotifyBlockTip(BlockTipFn fn)
{
    return Hub().block_tip.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectNotifyHeaderTip(HeaderTipFn fn)
{
    return Hub().header_tip.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectBanListChanged(BanListChangedFn fn)
{
    return Hub().ban_list_changed.connect(std::move(fn));
}

bool NodeUiSignals::InitError(const bilingual_str& message)
{
    // The answer is ignored: the style offers only an OK button, so the user has nothing to
    // choose.
    ThreadSafeMessageBox(message, StyleError);
    return false;
}

bool NodeUiSignals::InitErrorWithDetails(const bilingual_str& message, const std::vector<std::string>& details)
{
    // Also guards front() below, which is undefined on an empty vector.
    if (details.empty()) return InitError(message);
    std::string lines{details.front()};
    // Starts at 1 so that newlines fall only between details: "a" and "b" give "a\nb", and the
    // suffix becomes ":\na\nb".
    for (size_t i{1}; i < details.size(); ++i) lines += "\n" + details[i];
    // The details are an argument, not part of the format string, so a percent sign in them stays
    // plain text.
    const std::string suffix{tfm::format(":\n%s", lines)};
    bilingual_str full{message};
    full.source_text += suffix;
    full.localized_text += suffix;
    return InitError(full);
}

void NodeUiSignals::InitWarning(const bilingual_str& message) { ThreadSafeMessageBox(message, StyleWarning); }
