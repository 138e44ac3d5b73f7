#include <node/interface_ui.h>

#include <boost/signals2/optional_last_value.hpp>
#include <boost/signals2/signal.hpp>

namespace {

using MessageBoxSignal = boost::signals2::signal<bool(const bilingual_str&, unsigned int),
                                                 boost::signals2::optional_last_value<bool>>;

// Each signal is built on first use so that static objects may report
// during start-up.
MessageBoxSignal& MessageBox()
{
    static MessageBoxSignal signal;
    return signal;
}

boost::signals2::signal<void()>& NotifyAlertChanged()
{
    static boost::signals2::signal<void()> signal;
    return signal;
}

boost::signals2::signal<void(SynchronizationState, const CBlockIndex&, double)>& NotifyBlockTip()
{
    static boost::signals2::signal<void(SynchronizationState, const CBlockIndex&, double)> signal;
    return signal;
}

boost::signals2::signal<void(SynchronizationState, int64_t, int64_t, bool)>& NotifyHeaderTip()
{
    static boost::signals2::signal<void(SynchronizationState, int64_t, int64_t, bool)> signal;
    return signal;
}

boost::signals2::signal<void(const std::string&, int, bool)>& ProgressUpdate()
{
    static boost::signals2::signal<void(const std::string&, int, bool)> signal;
    return signal;
}

} // namespace

bool NodeUiSignals::ThreadSafeMessageBox(const bilingual_str& message, unsigned int style)
{
    return MessageBox()(message, style).value_or(false);
}

boost::signals2::connection NodeUiSignals::ConnectThreadSafeMessageBox(MessageBoxFn fn)
{
    return MessageBox().connect(std::move(fn));
}

bool NodeUiSignals::InitError(const bilingual_str& message)
{
    ThreadSafeMessageBox(message, STYLE_INIT_ERROR);
    return false;
}

void NodeUiSignals::InitWarning(const bilingual_str& message)
{
    ThreadSafeMessageBox(message, STYLE_INIT_WARNING);
}

void NodeUiSignals::EmitAlertChanged()
{
    NotifyAlertChanged()();
}

void NodeUiSignals::EmitBlockTip(SynchronizationState state, const CBlockIndex& tip, double verification_progress)
{
    NotifyBlockTip()(state, tip, verification_progress);
}

void NodeUiSignals::EmitHeaderTip(SynchronizationState state, int64_t height, int64_t time, bool presync)
{
    NotifyHeaderTip()(state, height, time, presync);
}

void NodeUiSignals::EmitProgress(const std::string& title, int percent, bool resume_possible)
{
    ProgressUpdate()(title, percent, resume_possible);
}

boost::signals2::connection NodeUiSignals::ConnectNotifyAlertChanged(AlertChangedFn fn)
{
    return NotifyAlertChanged().connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectNotifyBlockTip(BlockTipFn fn)
{
    return NotifyBlockTip().connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectNotifyHeaderTip(HeaderTipFn fn)
{
    return NotifyHeaderTip().connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectProgressUpdate(ProgressFn fn)
{
    return ProgressUpdate().connect(std::move(fn));
}
