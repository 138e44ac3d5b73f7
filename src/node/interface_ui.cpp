#include <node/interface_ui.h>

#include <boost/signals2/optional_last_value.hpp>
#include <boost/signals2/signal.hpp>

namespace {

using MessageBoxSignal = boost::signals2::signal<bool(const bilingual_str&, unsigned int),
                                                 boost::signals2::optional_last_value<bool>>;

MessageBoxSignal& MessageBox()
{
    // Built on first use so that static objects may report during start-up.
    static MessageBoxSignal signal;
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
